#pragma once
// The start of the run: turns the parent process into the running system. It
// starts the child, names root0 (creating it when missing), starts the four tasks
// and hands the main thread to the signal loop until the orderly stop.

#include <functional>
#include <memory>

#include "cap/capture.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace vandril::engine {

/// What the run needs from the entry, which the engine may not include.
struct RunHooks {
  /// Subscribes the main thread's channel to the signals of the signal loop.
  std::function<std::shared_ptr<sig::Channel>()> SubscribeSigChan;
  /// Starts the idle child copy of the program.
  std::function<Result<proc::Child>()> StartChildProcess;
  /// The signal loop over that channel: returns after SIGINT or SIGTERM once the
  /// child is stopped.
  std::function<void(proc::Child*, sig::Channel&)> waitForSignalAndCleanUp;
  /// The interface, filter and capture file of the capture task.
  cap::CaptureOptions capture;
};

/// Runs the main process: subscribes the main thread's signal channel before
/// anything else, so that a signal sent at any moment of the start reaches the
/// signal loop, prints "主进程启动...", starts the child (a failure is
/// the fatal line "子进程启动失败: ..."), makes root0 current and creates it when
/// its existence test gives 1, starts the capture, decision loop, expiry sweep and
/// roll-over tasks in that order, then runs the signal loop. When that returns it
/// closes the capture file between two records and ends the process with status 0
/// without running destructors under the tasks, which are never joined.
[[noreturn]] void RunMainProcess(const RunHooks& hooks);

}  // namespace vandril::engine
