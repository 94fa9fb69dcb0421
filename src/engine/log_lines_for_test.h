#pragma once
// For the engine's tests: captures the logger's lines while in scope, without
// their date and time prefix, so they compare against the message constants.

#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace vandril::engine {

class LogLines : public log::Sink {
 public:
  LogLines() { log::SetSinkForTest(this); }
  ~LogLines() override { log::SetSinkForTest(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  /// Standard error lines lose their "YYYY/MM/DD HH:MM:SS " prefix; standard
  /// output lines stay as written.
  void Write(int fd, std::string_view bytes) override {
    lines.emplace_back(fd == 2 ? bytes.substr(kPrefixLength) : bytes);
  }

  std::vector<std::string> lines;

 private:
  static constexpr size_t kPrefixLength = sizeof("2006/01/02 15:04:05 ") - 1;
};

}  // namespace vandril::engine
