#pragma once
// The two processes of a run: relaunching this program in the background,
// starting the idle child beside the main process, the child's own run, and
// the parent's last step, which passes signals on and stops the child in order.

#include <memory>
#include <string>
#include <vector>

#include "main/command_line.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace vandril::cli {

/// Which copy of the program a command line is built for.
enum class CopyKind {
  kBackground,  // -d: a main process that outlives the one that starts it
  kChild,       // the idle companion of the main process
};

/// The copy's arguments after its program path: this process's arguments less
/// those that begin with "-d" (kBackground only) or with "-child", values of
/// text options excepted, with the run-mode markers in front of the argument at
/// which the option parser stopped (or last). Pure.
std::vector<std::string> CopyArgs(const CommandLine& cl, CopyKind kind);

/// Starts the background copy, prints its line and ends the process with 0;
/// a start failure ends it with the fatal line "无法启动新实例: ..." and 1.
[[noreturn]] void StartDaemon(const CommandLine& cl);

/// Starts the child copy and prints its pid line on standard output; on a start
/// failure prints nothing and returns "启动子进程失败: ..." wrapping the cause.
Result<proc::Child> StartChildProcess(const CommandLine& cl);

/// A new channel subscribed to the four signals of both processes: SIGHUP,
/// SIGINT, SIGTERM and SIGQUIT. From here on none of them ends the process by
/// its default effect.
std::shared_ptr<sig::Channel> SubscribeSigChan();

/// The child's whole run: idles until SIGHUP, SIGINT, SIGTERM or SIGQUIT
/// arrives, prints one line naming it and returns.
void RunChildProcess();

/// The parent's signal loop over `sigChan` (from SubscribeSigChan, made before
/// the child and the tasks start, so that no signal falls between the two
/// processes' subscriptions): reports every signal, passes it on to the child
/// (nullptr or an invalid handle: no child), and on SIGINT or SIGTERM stops the
/// child and prints the last line. A failed stop ends the process with the
/// fatal line "清理子进程时遇到错误: ..." and status 1.
void waitForSignalAndCleanUp(proc::Child* cmd, sig::Channel& sigChan);

/// Sends SIGTERM, waits up to 5 seconds for the child's end, then sends SIGKILL
/// without waiting for it; prints the stop lines on standard output. Errors:
/// "子进程无效", and the failures to signal or of the child's own end (any
/// status but 0). The child is collected by a task of its own; `cmd` must not
/// be waited for afterwards.
Error StopChildProcess(proc::Child* cmd);

}  // namespace vandril::cli
