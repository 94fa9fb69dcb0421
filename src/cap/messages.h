#pragma once
// Every text the capture unit prints, logs or returns. Formats take their "%v"
// values already rendered as text, hence "%s" throughout.

namespace vandril::cap::msg {

// Device listing (-l), on standard output.
inline constexpr char kInterfacesHeading[] = "可用的网络接口:\n";
// Name, description, the rendered address records. Each block ends with an empty line.
inline constexpr char kDeviceBlock[] = "名称: %s\n描述: %s\n地址: %s\n\n";
inline constexpr char kNil[] = "<nil>";

// Capture set-up failures: fatal log lines.
inline constexpr char kOpenInterfaceFailed[] = "打开网络接口 %s 出错: %s";
inline constexpr char kSetFilterFailed[] = "设置 BPF 过滤器出错: %s";
inline constexpr char kCreateOutputFailed[] = "创建输出文件出错: %s";
inline constexpr char kWriteHeaderFailed[] = "写入全局头部出错: %s";

// Progress lines on standard output. kStopping starts with a line feed so that an
// empty line comes first.
inline constexpr char kListening[] = "正在监听网络接口 %s, 使用过滤器 '%s'...\n";
inline constexpr char kStopping[] = "\n停止抓包...\n";
inline constexpr char kCleaningUp[] = "清理资源...\n";

// The packet loop's log line for a record that could not be written.
inline constexpr char kWritePacketFailed[] = "写入数据包出错: %s";

// Capture file errors. A file error reads "OPERATION PATH: REASON".
inline constexpr char kFileError[] = "%s %s: %s";
inline constexpr char kOpOpen[] = "open";
inline constexpr char kOpWrite[] = "write";
inline constexpr char kOpClose[] = "close";
inline constexpr char kWritePacketHeader[] = "error writing packet header: %s";
inline constexpr char kFileAlreadyClosed[] = "file already closed";
inline constexpr char kRecordWriteStalled[] = "a record write did not end in time";

// The logger's line when the final close gave up on a record write; the close's
// error names the file.
inline constexpr char kFinalCloseGaveUp[] = "%s; the file's last record may be cut";

// The producer's line for a newly queued address: colour, address, reset. The
// blanks inside the colour escapes are part of the text.
inline constexpr char kAddedSourceIp[] = "%s 已添加源 IP: %s 到链表 %s\n";

}  // namespace vandril::cap::msg
