/*
 * Searches PATH for a program and turns waitpid results into errors. LookPath judges candidates by
 * file type and mode bits alone, so whether the system will run the file shows only at the start.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/format.h"
#include "platform/process.h"

namespace vandril::proc {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // One execute bit of owner, group or others is enough.
  return (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  // An unset or empty PATH has no entries; inside the loop it would count as ".".
  if (!path.empty()) {
    for (;;) {
      const size_t colon = path.find(':');
      std::string dir(path.substr(0, colon));
      if (dir.empty()) dir = ".";
      const std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) {
        // A relative hit ends the search, even if a later absolute entry holds the name too.
        if (dir[0] != '/') {
          return Error::New("exec: " + Quote(name) +
                            ": cannot run executable found relative to current directory");
        }
        return candidate;
      }
      // Stopping at the last colon, not at an empty rest, keeps the final empty entry of "/bin:".
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
}

pid_t WaitForPid(pid_t pid, int* status) {
  pid_t got;
  do {
    got = ::waitpid(pid, status, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

Error WaitStatusError(int wait_status) {
  if (WIFEXITED(wait_status)) {
    const int code = WEXITSTATUS(wait_status);
    if (code == 0) return Error();
    return Error::New(Sprintf("exit status %d", code));
  }
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  return Error::New(Sprintf("wait status %d", wait_status));
}

}  // namespace vandril::proc
