#pragma once
// Helpers shared by the capture unit tests: a log sink that keeps the lines,
// draining the process-wide address queue, reading a file whole.

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cap/address_queue.h"
#include "platform/log.h"
#include "tests/support/log/log_capture.h"

namespace vandril::cap::testing {

/// Keeps every line written to the logger (fd 2) and to standard output (fd 1).
using LineSink = ::vandril::testing::LogCapture;

/// Empties `queue` (by default the process-wide one); returns its addresses in
/// dotted form, oldest first.
inline std::vector<std::string> DrainQueue(AddressQueue& queue = IpList()) {
  std::lock_guard<std::mutex> hold(queue.IpMutex());
  std::vector<std::string> out;
  while (auto front = queue.Front()) {
    out.push_back(IpText(*front));
    queue.RemoveFront();
  }
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vandril::cap::testing
