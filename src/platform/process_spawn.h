#pragma once
// What Run and Start share when they spawn: the file actions that set up the
// new process's standard descriptors, the spawn itself, and the texts of a
// failed start or wait. Private to the process unit.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vandril::proc::spawn {

// The program path and the system's reason.
inline constexpr char kStartFailed[] = "fork/exec %s: %s";
// The system's reason.
inline constexpr char kWaitFailed[] = "wait: %s";

// The file actions of one spawn, released on every path out of it. Each step's
// result is kept: after the first failure the later steps are not added, and
// rc() tells why, so that the spawn is refused instead of starting the program
// with descriptors it was not meant to get.
class FileActions {
 public:
  FileActions() : rc_(posix_spawn_file_actions_init(&fa_)), ready_(rc_ == 0) {}
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ready_) {
      posix_spawn_file_actions_destroy(&fa_);
    }
  }

  /// The new process gets `fd` as `target`.
  void Dup2(int fd, int target) {
    if (rc_ == 0) {
      rc_ = posix_spawn_file_actions_adddup2(&fa_, fd, target);
    }
  }
  /// The new process gets `path`, opened with `flags`, as `target`.
  void Open(int target, const char* path, int flags) {
    if (rc_ == 0) {
      rc_ = posix_spawn_file_actions_addopen(&fa_, target, path, flags, 0);
    }
  }

  /// Every descriptor from `lowest` up is closed in the new process.
  void CloseFrom(int lowest) {
    if (rc_ == 0) {
      rc_ = posix_spawn_file_actions_addclosefrom_np(&fa_, lowest);
    }
  }

  /// 0, or the error number of the first step that failed.
  int rc() const { return rc_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int rc_;
  bool ready_;
};

/// Starts `path` with `argv` (argv[0] included) and this process's environment.
/// After `actions`, every descriptor from 3 up is closed in the new process, so
/// that it holds its standard descriptors and nothing else of this process; its
/// signal mask is empty and every disposition is the default, so that this
/// process's subscriptions (and the signals its threads block) do not decide how
/// a tool or a copy reacts to SIGTERM or SIGINT. Returns 0 with `*pid` set, or
/// the error number of the step that failed; glibc reports a failed exec here
/// too, so 0 means the new process runs the program.
int Spawn(const std::string& path, const std::vector<std::string>& argv, FileActions& actions,
          pid_t* pid);

}  // namespace vandril::proc::spawn
