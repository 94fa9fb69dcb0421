#pragma once
// Every text the region database reader returns. A "%s" that follows a colon
// carries the text of the wrapped cause; the cause itself stays reachable.

namespace vandril::qzv::msg {

// Dotted address parsing. The part number counts from 0; the spelling
// "bettween" and the backquotes are part of the texts.
inline constexpr char kInvalidIp[] = "invalid ip address `%s`";
inline constexpr char kPartNotInteger[] = "the %dth part `%s` is not an integer";
inline constexpr char kPartOutOfRange[] =
    "the %dth part `%s` should be an integer bettween 0 and 255";

// Search steps: file offset of what was wanted, then the cause.
inline constexpr char kReadVectorBlock[] = "read vector index block at %u: %s";
inline constexpr char kReadSegment[] = "read segment index at %u: %s";
inline constexpr char kReadRegion[] = "read region at %u: %s";

// Reads; "readed" is part of the text.
inline constexpr char kIncompleteRead[] = "incomplete read: readed bytes should be %lld";
inline constexpr char kSeekTo[] = "seek to %lld: %s";
inline constexpr char kHandleRead[] = "handle read: %s";

// Loading a whole file.
inline constexpr char kStat[] = "stat: %s";
inline constexpr char kSeekForLength[] = "seek to get qzv file length: %s";
inline constexpr char kOpenQzvFile[] = "open qzv file `%s`: %s";

// Operating-system failures: "OPERATION PATH: REASON", the reason in lower case.
inline constexpr char kFileError[] = "%s %s: %s";
inline constexpr char kOpOpen[] = "open";
inline constexpr char kOpStat[] = "stat";
inline constexpr char kOpSeek[] = "seek";
inline constexpr char kOpRead[] = "read";
// The reason of a read that found the end of the file.
inline constexpr char kEndOfFile[] = "end of file";

}  // namespace vandril::qzv::msg
