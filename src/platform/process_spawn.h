#pragma once
// What Run and Start share when they spawn: the clean signal state of the new
// process, the argument vector in the form posix_spawn takes, and the texts of
// a failed start or wait. Private to the process unit.

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace vandril::proc::spawn {

// The program path and the system's reason.
inline constexpr char kStartFailed[] = "fork/exec %s: %s";
// The system's reason.
inline constexpr char kWaitFailed[] = "wait: %s";

// Spawn attributes under which the new process starts with nothing blocked and
// every disposition at its default: this process's subscriptions (and the
// signals its threads block) must not decide how a tool or a copy reacts to
// SIGTERM or SIGINT.
class SignalReset {
 public:
  SignalReset() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc_ = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setsigdefault(&attr_, &all);
    }
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
  }
  SignalReset(const SignalReset&) = delete;
  SignalReset& operator=(const SignalReset&) = delete;
  ~SignalReset() { posix_spawnattr_destroy(&attr_); }

  /// 0, or the error number of the step that failed.
  int rc() const { return rc_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_ = 0;
};

// File actions released on every path out of a spawn.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// `argv` as the null-terminated vector posix_spawn takes; it points into `argv`.
inline std::vector<char*> ArgVector(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  return args;
}

}  // namespace vandril::proc::spawn
