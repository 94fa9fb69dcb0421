#pragma once
// Starting outside programs: the tools the firewall operations run (Run) and
// the copies of this program (Start). Standard input is always the null
// device; the environment, working directory and process group are inherited;
// signal mask and dispositions are reset to the defaults in the new process,
// which gets descriptors 0, 1 and 2 and no other descriptor of this process.

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace vandril::proc {

/// Resolves a program name as a start would: a name holding "/" is returned as
/// it stands; a bare name is looked up in the directories of PATH in order.
/// Errors: "exec: \"NAME\": executable file not found in $PATH", and
/// "exec: \"NAME\": cannot run executable found relative to current directory"
/// for a hit in a relative PATH entry (an empty entry counts as ".").
Result<std::string> LookPath(const std::string& name);

/// The run error of a wait status: none for a normal exit with 0, "exit status N",
/// or "signal: NAME" with " (core dumped)" when the system reports a core dump.
Error WaitStatusError(int wait_status);

/// waitpid(pid, status, 0) retried on EINTR: the pid, or -1 with errno set.
pid_t WaitForPid(pid_t pid, int* status);

enum class Stream { kCapture, kDiscard };

struct RunResult {
  /// None, an exit or signal error (see WaitStatusError), or a start failure.
  Error err;
  /// True when a process ran and `wait_status` holds its waitpid status.
  bool started = false;
  int wait_status = 0;
  /// The captured streams, complete (empty when discarded).
  std::string out;
  std::string err_text;
};

/// Runs argv[0], found through LookPath, with `argv`; blocks until it has ended
/// and both captured streams are closed. No time-out. A start failure reads
/// "fork/exec PATH: REASON" when the system refuses to run the program.
RunResult Run(const std::vector<std::string>& argv, Stream out, Stream err);

/// A started copy of a program. Signals can be sent to it; its end can be
/// waited for once.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  /// Sends `sig`; an error with the system's reason when that fails.
  Error Signal(int sig) const;
  /// Waits for the end (once): none for exit status 0, else the run error.
  Error Wait();

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

/// Starts `program` (resolved through LookPath) with `argv` (argv[0] included);
/// standard output and error are this process's own, handed over directly.
/// Returns as soon as the copy runs.
Result<Child> Start(const std::string& program, const std::vector<std::string>& argv);

}  // namespace vandril::proc
