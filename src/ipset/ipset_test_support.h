#pragma once
// Test helpers for the set and rule operations: a log sink that keeps the
// logger's lines (date prefix removed) apart from standard output.

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace vandril::ipset {

class CapturedLog : public log::Sink {
 public:
  CapturedLog() { log::SetSinkForTest(this); }
  ~CapturedLog() override { log::SetSinkForTest(nullptr); }

  void Write(int fd, std::string_view bytes) override {
    if (fd == 1) {
      out.append(bytes);
      return;
    }
    // "YYYY/MM/DD HH:MM:SS " is the same width on every line.
    constexpr size_t kPrefix = 20;
    lines.emplace_back(bytes.size() >= kPrefix ? bytes.substr(kPrefix) : bytes);
  }

  std::vector<std::string> lines;  // logger lines, as formatted
  std::string out;                 // standard output, as written
};

}  // namespace vandril::ipset
