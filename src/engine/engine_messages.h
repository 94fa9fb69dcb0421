#pragma once
// Every text the current set, the roll-over, the decision loop and the start of
// the run print, byte for byte. The blanks just inside the colour escapes, the
// full-width punctuation and the doubled line feed of the online answer line are
// part of the texts. The escapes are those of platform/term.h (red, yellow,
// reset), written out so that each line stays one checked printf literal.

#include <cinttypes>

namespace vandril::engine::msg {

// The name of the set with a given number.
inline constexpr char kSetNameFormat[] = "root%" PRId64;

// Roll-over: the current set has reached the fill threshold (name, count).
inline constexpr char kSetFull[] = "\x1b[31m ipset %s 列表已满 %" PRId64 " \x1b[0m\n";
// Roll-over: the last set that the drop rules cover is full (MAX_IPSET_NAME).
inline constexpr char kSetLimit[] = "\x1b[31m 已创建 %" PRId64 " 个集合!!! \x1b[0m\n";

// Decision loop, in the order in which a pass may print them.
// Skipped: the store holds the address (address).
inline constexpr char kProcessedSkip[] = "\x1b[33m %s 已经标记为国内，跳过！！！ \x1b[0m\n";
// A set lists the address already (address).
inline constexpr char kInIpset[] = "\x1b[31m %s 在 ipset 集合中 \x1b[0m\n";
// The region database places it abroad (address, region text).
inline constexpr char kOfflineAbroad[] = "\x1b[33m [%s %s] 离线库为国外, 进一步API判断\x1b[0m\n";
// The online lookup failed (error text); the logger adds the line feed.
inline constexpr char kGeoLookupFailed[] = "获取IP地域出错: %s";
// The online answer (address, position), followed by an empty line.
inline constexpr char kOnlineAnswer[] = "\x1b[31m [%s %s]\x1b[0m\n\n";
// The online service places it at home: recorded as processed (address).
inline constexpr char kOnlineDomestic[] =
    "\x1b[33m %s 离线库为国外, API 判断为国内, 标记为已处理\x1b[0m\n";
// The status line of every pass: queue length, set name, its member count, the
// store's "map[...]" listing inside the brackets, the store's size.
inline constexpr char kStatusLine[] =
    " 当前Ip链表长度:%zu, Ipset名:%s, 长:%" PRId64 ", ProcessedIPMap:[%s]当前长度:%zu\n";

// The two words that make a region text or an online answer domestic.
inline constexpr char kChina[] = "中国";
inline constexpr char kPrivateNetwork[] = "内网";

// Start of the run: the first line on standard output, and the fatal line of a
// failed child start (error text).
inline constexpr char kMainStarting[] = "主进程启动...\n";
inline constexpr char kChildStartFailed[] = "子进程启动失败: %s";

}  // namespace vandril::engine::msg
