#pragma once
// Every text of the relaunch, the child and the parent's signal loop, byte for
// byte. Formats take their "%v" values already rendered as text, hence "%s".

namespace vandril::cli::supervise_msg {

// The marker arguments that decide a copy's run mode.
inline constexpr char kDaemonOff[] = "-d=false";
inline constexpr char kChildOff[] = "-child=false";
inline constexpr char kChildOn[] = "-child=true";

// The prefixes by which arguments are dropped from a copy's command line.
inline constexpr char kDaemonPrefix[] = "-d";
inline constexpr char kChildPrefix[] = "-child";

// Background relaunch. The comma of kDaemonStarted is full-width (U+FF0C).
inline constexpr char kDaemonStartFailed[] = "无法启动新实例: %s";
inline constexpr char kDaemonStarted[] = "新实例已启动，当前进程将退出\n";

// Child start; the comma of kChildStarted is plain ASCII.
inline constexpr char kChildStartFailed[] = "启动子进程失败: %s";
inline constexpr char kChildStarted[] = "子进程已启动, PID: %d\n";

// The child's one line, with the signal's name; the comma is plain ASCII.
inline constexpr char kChildGotSignal[] = "子进程收到信号: %s, 准备退出...\n";

// The parent's signal loop.
inline constexpr char kParentGotSignal[] = "主进程收到信号: %s\n";
inline constexpr char kCleanUpFailed[] = "清理子进程时遇到错误: %s";
inline constexpr char kParentExit[] = "主进程退出\n";

// The stop of the child. The comma of kStopTimedOut is full-width (U+FF0C).
inline constexpr char kInvalidChild[] = "子进程无效";
inline constexpr char kSigtermFailed[] = "发送 SIGTERM 信号失败: %s";
inline constexpr char kWaitChildFailed[] = "等待子进程退出时出错: %s";
inline constexpr char kStopTimedOut[] = "子进程未在规定时间内退出，尝试强制终止...\n";
inline constexpr char kSigkillFailed[] = "强制终止子进程失败: %s";
inline constexpr char kChildStopped[] = "子进程已停止, PID: %d\n";

}  // namespace vandril::cli::supervise_msg
