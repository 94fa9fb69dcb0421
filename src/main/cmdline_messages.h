#pragma once
// Every text of the command line, byte for byte: the option table's usage texts,
// the help banner and the two fatal lines. The notes beside a text say where
// its punctuation is full-width, since the two forms look alike.

namespace vandril::cli::msg {

// Option names, without dashes.
inline constexpr char kDaemonName[] = "d";
inline constexpr char kChildName[] = "child";
inline constexpr char kInterfaceName[] = "i";
inline constexpr char kListName[] = "l";
inline constexpr char kFilterName[] = "f";
inline constexpr char kOutputName[] = "o";
inline constexpr char kInstructionName[] = "s";
inline constexpr char kHelpShortName[] = "h";
inline constexpr char kHelpName[] = "help";

// The default packet filter of -f.
inline constexpr char kDefaultFilter[] = "tcp";

// Usage texts.
inline constexpr char kDaemonUsage[] = "守护进程模式";
// The comma and the parentheses are plain ASCII; the three exclamation marks are
// full-width (U+FF01).
inline constexpr char kChildUsage[] = "子进程模式, (不要使用！！！)";
inline constexpr char kInterfaceUsage[] = "指定要使用的网络接口";
inline constexpr char kListUsage[] = "列出可用的网络接口";
inline constexpr char kFilterUsage[] = "指定 BPF 过滤器";
// The parentheses are full-width (U+FF08, U+FF09).
inline constexpr char kOutputUsage[] = "保存捕获数据的输出文件（可选）";
// Three lines: one blank after "start", two after "stop" and "list", so that the
// descriptions line up.
inline constexpr char kInstructionUsage[] =
    "-s start 启动 Iptables 规则\n"
    "-s stop  停止 Iptables 规则\n"
    "-s list  打印 Iptables 规则";
inline constexpr char kHelpShortUsage[] = "";
inline constexpr char kHelpUsage[] = "帮助信息";

// The help banner, printed on standard output as it stands.
inline constexpr char kBanner[] =
    "\t\tVandril firewall\n"
    "\tVersion 0.1\n"
    "\tE-mail: vandril@example.org\n"
    "\tDate: 20250102\n";

// The -s values.
inline constexpr char kStart[] = "start";
inline constexpr char kStop[] = "stop";
inline constexpr char kList[] = "list";
inline constexpr char kListShort[] = "l";

// Fatal: an -s value other than the four above (the value).
inline constexpr char kUnknownInstruction[] = "未知的操作: %s. 请使用 'start' 或 'stop'.";
// Fatal: no interface. The comma (U+FF0C) and the closing full stop (U+3002) are
// full-width.
inline constexpr char kNeedInterface[] = "请使用 -i 标志指定网络接口，或者使用 -l 列出接口。";

}  // namespace vandril::cli::msg
