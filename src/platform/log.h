#pragma once
// The process-wide console log. Logger lines go to standard error, prefixed with
// the local "YYYY/MM/DD HH:MM:SS "; Out lines go to standard output unprefixed.
// Each call is one whole write, serialised by one mutex, so lines of several
// threads (and of the child, which shares the descriptors) never interleave.

#include <string_view>

#include "platform/format.h"

namespace vandril::log {

/// Logs `text` with the date and time prefix; adds a line feed only when `text` lacks one.
void Print(std::string_view text);
/// Print of Sprintf(fmt, args...): every byte of a std::string argument, NULs included.
template <class... Args>
void Printf(Format<Args...> fmt, const Args&... args) {
  Print(Sprintf(fmt, args...));
}

/// Logs like Print, then ends the process with status 1 at once, from any thread,
/// without running static destructors.
[[noreturn]] void Fatal(std::string_view text);
template <class... Args>
[[noreturn]] void Fatalf(Format<Args...> fmt, const Args&... args) {
  Fatal(Sprintf(fmt, args...));
}

/// Writes `text` to standard output as it stands, in one write.
void Out(std::string_view text);
template <class... Args>
void Outf(Format<Args...> fmt, const Args&... args) {
  Out(Sprintf(fmt, args...));
}

/// Writes `text` to standard error as it stands (no prefix), in one write.
void Err(std::string_view text);

/// Ends the process with `status` at once, without static destructors.
[[noreturn]] void Exit(int status);

/// Where the two channels go; tests replace it to capture lines.
class Sink {
 public:
  virtual ~Sink() = default;
  /// `fd` is 1 for standard output, 2 for standard error; `bytes` is one whole line.
  virtual void Write(int fd, std::string_view bytes) = 0;
};

/// Routes output to `sink` (nullptr restores the descriptors). Not for production code.
void SetSinkForTest(Sink* sink);

/// Replaces the exit used by Fatal and Exit (nullptr restores _Exit); the hook may throw
/// to unwind a test. Not for production code.
using ExitHook = void (*)(int status);
void SetExitHookForTest(ExitHook hook);

}  // namespace vandril::log
