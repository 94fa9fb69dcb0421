// Starting copies of this program (Start) and the handle through which they
// are signalled and collected (Child).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/process.h"

extern char** environ;

namespace vandril::proc {
namespace {

constexpr char kStartFailed[] = "fork/exec %s: %s";
constexpr char kNotStarted[] = "process not started";
constexpr char kAlreadyFinished[] = "process already finished";
constexpr char kWaitFailed[] = "wait: %s";

// The spawn's attributes and file actions, released on every path out of Start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }

  // The copy starts with nothing blocked and every disposition at its
  // default: this process's subscriptions (and the signals its threads
  // block) must not decide how the copy reacts to SIGTERM or SIGINT.
  // Standard input is the null device; output and error stay this
  // process's own descriptors, handed over as they are.
  int Prepare() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<Child> Start(const std::string& program, const std::vector<std::string>& argv) {
  Result<std::string> path = LookPath(program);
  if (!path.ok()) {
    return path.error();
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 2);
  if (argv.empty()) {
    args.push_back(const_cast<char*>(program.c_str()));
  }
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  SpawnSetup setup;
  int rc = setup.Prepare();
  pid_t pid = -1;
  if (rc == 0) {
    // glibc's posix_spawn reports a failed exec itself, so a zero result
    // means the copy runs the program.
    rc = ::posix_spawn(&pid, path->c_str(), setup.actions(), setup.attr(), args.data(), environ);
  }
  if (rc != 0) {
    return Error::Errno(Sprintf(kStartFailed, path->c_str(), ErrnoText(rc).c_str()), rc);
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
    return Error::Errno(Sprintf(kWaitFailed, ErrnoText(err).c_str()), err);
  }
  waited_ = true;
  return WaitStatusError(status);
}

}  // namespace vandril::proc
