#pragma once
// Every text the online address services print, log or return. Formats take
// their "%v" values already rendered as text, hence "%s" throughout.

namespace vandril::online::msg {

// Geolocation lookup: logger lines, and the error texts of the same words.
inline constexpr char kInvalidIp[] = "无效的 IP 地址: %s";
inline constexpr char kBuildRequestFailed[] = "创建请求时出错: %s";
inline constexpr char kSendRequestFailed[] = "发送请求时出错: %s";
// The comma after "失败" is the full-width "，" (U+FF0C).
inline constexpr char kBadStatus[] = "HTTP 请求失败，状态码: %d";
inline constexpr char kReadBodyFailed[] = "读取响应体时出错: %s";
inline constexpr char kSaveResponseFailed[] = "failed to save HTTP response to file: %s";
inline constexpr char kUnexpectedCode[] = "返回数据不符合预期: %s";
// An answer that does not decode: a line on standard output, and the error.
inline constexpr char kParseJsonLine[] = "Error parsing JSON: %s\n";
inline constexpr char kParseJsonFailed[] = "解析 JSON 失败: %s";
inline constexpr char kSuccessCode[] = "Success";

// The answer log.
inline constexpr char kAnswerLog[] = "response.json";
inline constexpr char kEmptyFilename[] = "filename cannot be empty";
// The file name as a quoted literal, then the cause.
inline constexpr char kOpenFailed[] = "failed to open file %s: %s";
inline constexpr char kWriteFailed[] = "failed to write to file %s: %s";
inline constexpr char kSyncFailed[] = "failed to sync data to disk for file %s: %s";
inline constexpr char kShortWrite[] = "short write";
// An operation's failure: operation, path, the system's reason.
inline constexpr char kFileOpError[] = "%s %s: %s";

// Decoding the answer: the reader's descriptions. The path names the field, for
// instance "code" or "data.country"; the kinds are JSON's.
inline constexpr char kWrongKind[] = "cannot decode %s into field %s of type %s";
inline constexpr char kWrongTopKind[] = "cannot decode %s into the answer record";
// An answer that begins with byte 0xEF (a byte-order mark, say), in the reader's
// words for any other byte that cannot begin a value.
inline constexpr char kInvalidFirstByte[] =
    "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
    "last read: '\xEF'";

// Public-address probe, on standard output.
inline constexpr char kProbeRequestFailed[] = "请求失败: %s\n";
inline constexpr char kProbeReadFailed[] = "读取响应失败: %s\n";
inline constexpr char kProbeAddress[] = "%s %d\n";  // the text and its length in bytes
inline constexpr char kNoAddress[] = "NULL";

// Settings, read from the environment.
inline constexpr char kGeoApiUrlVar[] = "GEO_API_URL";
inline constexpr char kGeoApiCookieVar[] = "GEO_API_COOKIE";
inline constexpr char kPublicAddrUrlVar[] = "PUBLIC_ADDR_URL";
inline constexpr char kNotSet[] = "%s is not set";  // the variable's name

}  // namespace vandril::online::msg
