#include "platform/process_spawn.h"

#include <signal.h>
#include <unistd.h>

extern char** environ;

namespace vandril::proc::spawn {
namespace {

// Spawn attributes for the clean signal state of the new process.
class SignalReset {
 public:
  SignalReset() : rc_(posix_spawnattr_init(&attr_)), ready_(rc_ == 0) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setsigmask(&attr_, &none);
    }
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setsigdefault(&attr_, &all);
    }
    if (rc_ == 0) {
      rc_ = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
  }
  SignalReset(const SignalReset&) = delete;
  SignalReset& operator=(const SignalReset&) = delete;
  ~SignalReset() {
    if (ready_) {
      posix_spawnattr_destroy(&attr_);
    }
  }

  /// 0, or the error number of the step that failed.
  int rc() const { return rc_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
  bool ready_;
};

}  // namespace

int Spawn(const std::string& path, const std::vector<std::string>& argv, FileActions& actions,
          pid_t* pid) {
  // Descriptors without close-on-exec (libpcap's packet socket and eventfd,
  // pooled HTTPS connections, whatever a library opens) must not reach the
  // program either; this runs after the standard descriptors are in place.
  actions.CloseFrom(STDERR_FILENO + 1);
  if (actions.rc() != 0) {
    return actions.rc();
  }
  const SignalReset attr;
  if (attr.rc() != 0) {
    return attr.rc();
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  return ::posix_spawn(pid, path.c_str(), actions.get(), attr.get(), args.data(), environ);
}

}  // namespace vandril::proc::spawn
