// Starting copies of this program (Start) and the handle through which they
// are signalled and collected (Child).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/process.h"
#include "platform/process_spawn.h"

namespace vandril::proc {
namespace {

constexpr char kNotStarted[] = "process not started";
constexpr char kAlreadyFinished[] = "process already finished";

}  // namespace

Result<Child> Start(const std::string& program, const std::vector<std::string>& argv) {
  Result<std::string> path = LookPath(program);
  if (!path.ok()) {
    return path.error();
  }
  // Standard input is the null device; output and error stay this process's
  // own descriptors, handed over as they are.
  spawn::FileActions actions;
  actions.Open(STDIN_FILENO, "/dev/null", O_RDONLY);
  pid_t pid = -1;
  // Without arguments the copy still gets its program as argv[0].
  const int rc = spawn::Spawn(*path, argv.empty() ? std::vector<std::string>{program} : argv,
                              actions, &pid);
  if (rc != 0) {
    return Error::Errno(Sprintf(spawn::kStartFailed, *path, ErrnoText(rc)), rc);
  }
  return Child(pid);
}

Error Child::Signal(int sig) const {
  if (!valid()) {
    return Error::New(kNotStarted);
  }
  // After the wait the pid may belong to another process.
  if (waited_) {
    return Error::New(kAlreadyFinished);
  }
  if (::kill(pid_, sig) != 0) {
    const int err = errno;
    return Error::Errno(ErrnoText(err), err);
  }
  return Error();
}

Error Child::Wait() {
  if (!valid()) {
    return Error::New(kNotStarted);
  }
  if (waited_) {
    return Error::New(kAlreadyFinished);
  }
  int status = 0;
  if (WaitForPid(pid_, &status) < 0) {
    const int err = errno;
    // ECHILD: someone else collected it; its pid is no longer ours to signal.
    waited_ = err == ECHILD;
    return Error::Errno(Sprintf(spawn::kWaitFailed, ErrnoText(err)), err);
  }
  waited_ = true;
  return WaitStatusError(status);
}

}  // namespace vandril::proc
