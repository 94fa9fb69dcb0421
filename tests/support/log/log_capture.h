#pragma once
// For tests: captures the console log while in scope, so what the system printed
// compares against its message constants. Logger lines (standard error) keep or
// lose their "YYYY/MM/DD HH:MM:SS " prefix as the caller asks; standard output
// stays as written. Safe when several threads log.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace vandril::testing {

class LogCapture : public log::Sink {
 public:
  /// One write: 1 for standard output, 2 for the logger.
  struct Chunk {
    int fd;
    std::string bytes;
  };

  LogCapture() { log::SetSinkForTest(this); }
  ~LogCapture() override { log::SetSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The logger's date and time prefix, which has the same width on every line.
  static constexpr size_t kPrefixLength = sizeof("2006/01/02 15:04:05 ") - 1;

  /// A logger line without its prefix.
  static std::string_view Unprefixed(std::string_view line) {
    return line.size() >= kPrefixLength ? line.substr(kPrefixLength) : line;
  }

  void Write(int fd, std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    writes_.push_back({fd, std::string(bytes)});
  }

  /// Every write so far, in order.
  std::vector<Chunk> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  /// Every write so far, which are then forgotten.
  std::vector<Chunk> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(writes_, {});
  }
  /// The logger's lines, without their prefix.
  std::vector<std::string> Logged() const { return Lines(2); }
  /// The writes to standard output.
  std::vector<std::string> Printed() const { return Lines(1); }
  /// Everything written to `fd`, joined (logger lines keep their prefix).
  std::string Joined(int fd) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& w : writes_) {
      if (w.fd == fd) {
        out += w.bytes;
      }
    }
    return out;
  }
  /// Both channels in order, logger lines without their prefix.
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& w : writes_) {
      out.emplace_back(w.fd == 2 ? Unprefixed(w.bytes) : w.bytes);
    }
    return out;
  }

 private:
  std::vector<std::string> Lines(int fd) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& w : writes_) {
      if (w.fd == fd) {
        out.emplace_back(fd == 2 ? Unprefixed(w.bytes) : w.bytes);
      }
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<Chunk> writes_;
};

}  // namespace vandril::testing
