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

namespace vandril::cap::testing {

/// Keeps every line written to the logger (fd 2) and to standard output (fd 1).
class LineSink : public log::Sink {
 public:
  void Write(int fd, std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.emplace_back(fd, std::string(bytes));
  }
  /// The lines so far, which are then forgotten.
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> lines_;
};

/// Empties the process-wide queue; returns its addresses in dotted form, oldest first.
inline std::vector<std::string> DrainQueue() {
  std::lock_guard<std::mutex> hold(IpList().IpMutex());
  std::vector<std::string> out;
  while (auto front = IpList().Front()) {
    out.push_back(IpText(*front));
    IpList().RemoveFront();
  }
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vandril::cap::testing
