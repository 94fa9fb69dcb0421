#include "main/supervise.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "main/supervise_messages.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/signals.h"

namespace vandril::cli {
namespace {

namespace msg = supervise_msg;

constexpr std::chrono::seconds kChildTick{3};
constexpr std::chrono::seconds kStopTimeout{5};

// Byte-wise prefix tests only: "--d" and "--child" stay, "-debug" goes.
bool Dropped(std::string_view arg, CopyKind kind) {
  return arg.starts_with(msg::kChildPrefix) ||
         (kind == CopyKind::kBackground && arg.starts_with(msg::kDaemonPrefix));
}

void AppendMarkers(std::vector<std::string>& out, CopyKind kind) {
  if (kind == CopyKind::kBackground) {
    out.emplace_back(msg::kDaemonOff);
    out.emplace_back(msg::kChildOff);
  } else {
    out.emplace_back(msg::kChildOn);
  }
}

Result<proc::Child> StartCopy(const CommandLine& cl, CopyKind kind) {
  std::vector<std::string> argv;
  argv.push_back(cl.program);
  for (std::string& a : CopyArgs(cl, kind)) {
    argv.push_back(std::move(a));
  }
  return proc::Start(cl.program, argv);
}

// The one result of the wait for the child. It has room for that result, so
// the waiter never blocks on delivering it, also when the stop has given up.
struct ExitChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;  // Guarded by mu.
};

// The waiter task: the only one that collects the child. It first waits
// without collecting (WNOWAIT), then collects under the channel's lock. The
// stop sends SIGKILL under the same lock, so it never signals a pid that has
// already been collected and could have been reused.
void waitForChildExit(proc::Child child, std::shared_ptr<ExitChannel> done) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // On any other failure of waitid, Wait meets the same failure and reports it.
  std::lock_guard<std::mutex> lock(done->mu);
  done->result = child.Wait();
  done->cv.notify_one();
}

}  // namespace

std::vector<std::string> CopyArgs(const CommandLine& cl, CopyKind kind) {
  std::vector<std::string> out;
  out.reserve(cl.args.size() + 2);
  for (size_t i = 0; i < cl.args.size(); ++i) {
    if (i == cl.options_end) {
      AppendMarkers(out, kind);
    }
    const bool text_value = i < cl.text_values.size() && cl.text_values[i];
    if (text_value || !Dropped(cl.args[i], kind)) {
      out.push_back(cl.args[i]);
    }
  }
  if (cl.options_end >= cl.args.size()) {
    AppendMarkers(out, kind);
  }
  return out;
}

void StartDaemon(const CommandLine& cl) {
  Result<proc::Child> copy = StartCopy(cl, CopyKind::kBackground);
  if (!copy.ok()) {
    log::Fatalf(msg::kDaemonStartFailed, copy.error().text());
  }
  log::Out(msg::kDaemonStarted);
  log::Exit(0);
}

Result<proc::Child> StartChildProcess(const CommandLine& cl) {
  Result<proc::Child> child = StartCopy(cl, CopyKind::kChild);
  if (!child.ok()) {
    const Error& cause = child.error();
    return Error::Wrap(Sprintf(msg::kChildStartFailed, cause.text()), cause);
  }
  log::Outf(msg::kChildStarted, static_cast<int>(child->pid()));
  return child;
}

std::shared_ptr<sig::Channel> SubscribeSigChan() {
  return sig::Subscribe({SIGHUP, SIGINT, SIGTERM, SIGQUIT});
}

void RunChildProcess() {
  std::shared_ptr<sig::Channel> signals = SubscribeSigChan();
  for (;;) {
    // A tick changes nothing; only a signal ends the child's run.
    std::optional<int> s = signals->WaitFor(kChildTick);
    if (s.has_value()) {
      log::Outf(msg::kChildGotSignal, SignalName(*s));
      return;
    }
  }
}

void waitForSignalAndCleanUp(proc::Child* cmd, sig::Channel& sigChan) {
  for (;;) {
    const int s = sigChan.Wait();
    log::Outf(msg::kParentGotSignal, SignalName(s));
    if (cmd != nullptr && cmd->valid()) {
      // A child that cannot be reached is the stop's concern, not the loop's.
      Error ignored = cmd->Signal(s);
      (void)ignored;
    }
    if (s == SIGINT || s == SIGTERM) {
      break;
    }
  }
  if (Error err = StopChildProcess(cmd)) {
    log::Fatalf(msg::kCleanUpFailed, err.text());
  }
  log::Out(msg::kParentExit);
}

Error StopChildProcess(proc::Child* cmd) {
  if (cmd == nullptr || !cmd->valid()) {
    return Error::New(msg::kInvalidChild);
  }
  if (Error err = cmd->Signal(SIGTERM)) {
    return Error::Wrap(Sprintf(msg::kSigtermFailed, err.text()), err);
  }
  auto done = std::make_shared<ExitChannel>();
  try {
    // Detached: after a SIGKILL the stop does not wait for the end, and the
    // waiter owns everything it touches.
    std::thread(waitForChildExit, *cmd, done).detach();
  } catch (const std::system_error& e) {
    const int code = e.code().value();
    Error cause = Error::Errno(ErrnoText(code), code);
    return Error::Wrap(Sprintf(msg::kWaitChildFailed, cause.text()), cause);
  }
  {
    std::unique_lock<std::mutex> lock(done->mu);
    if (done->cv.wait_for(lock, kStopTimeout, [&] { return done->result.has_value(); })) {
      if (*done->result) {
        const Error& cause = *done->result;
        return Error::Wrap(Sprintf(msg::kWaitChildFailed, cause.text()), cause);
      }
    } else {
      log::Out(msg::kStopTimedOut);
      if (Error err = cmd->Signal(SIGKILL)) {
        return Error::Wrap(Sprintf(msg::kSigkillFailed, err.text()), err);
      }
    }
  }
  log::Outf(msg::kChildStopped, static_cast<int>(cmd->pid()));
  return Error();
}

}  // namespace vandril::cli
