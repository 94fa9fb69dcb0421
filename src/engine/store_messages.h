#pragma once
// Every text the address store logs or returns. Formats take their "%v"/"%w" values
// already rendered as text, hence "%s" throughout.

namespace vandril::engine::store_msg {

// The store files, in the working directory, and the success lines InitMap passes.
inline constexpr char kCnFile[] = "cn.json";
inline constexpr char kWhiteFile[] = "white.json";
inline constexpr char kCnLoaded[] = "Map 已成功从文件加载";
// The three exclamation marks are full-width.
inline constexpr char kWhiteLoaded[] = "白名单 Map 已成功从文件加载！！！";
// Follows the success line in the same line for a file in the old form; full-width brackets.
inline constexpr char kOldFormSuffix[] = "（从旧格式转换）";
// A store file that does not exist; the comma is full-width. The line names no file.
inline constexpr char kFileMissing[] = "文件不存在，跳过加载 Map";

// Log lines.
inline constexpr char kLoadFailed[] = "加载 Map 失败: %s";      // fatal, at start-up
inline constexpr char kInitSaveFailed[] = "保存 Map 失败: %s";  // the save ending InitMap
inline constexpr char kLiveSaveFailed[] = "实时保存 Map 失败: %s";
inline constexpr char kSwept[] = "已清理过期 ProcessedIPMap 项";

// The store as the status line shows it: "map[", entries "KEY:TIME" joined by one
// blank, "]".
inline constexpr char kListingOpen[] = "map[";
inline constexpr char kListingClose[] = "]";

// Errors of the load and the save, each wrapping its cause.
inline constexpr char kOpenFailed[] = "打开文件失败: %s";
inline constexpr char kDecodeFailed[] = "解码 Map 失败: %s";
inline constexpr char kCreateFailed[] = "创建文件失败: %s";
inline constexpr char kEncodeFailed[] = "编码 ProcessedIPMap 失败: %s";

// The public-address probe's sign of failure: nothing is recorded then.
inline constexpr char kProbeFailed[] = "NULL";

// The decoder's descriptions of a file it cannot read as a store.
// The JSON kind of the top-level value ("an array", "a string", ...).
inline constexpr char kNotAnObject[] = "the top-level JSON value is %s, not an object";
// The key, as a quoted literal, and the JSON kind of its value.
inline constexpr char kBadValue[] = "the value of key %s is %s, not a string or null";
inline constexpr char kKindArray[] = "an array";
inline constexpr char kKindObject[] = "an object";
inline constexpr char kKindString[] = "a string";
inline constexpr char kKindNumber[] = "a number";
inline constexpr char kKindBool[] = "a boolean";
inline constexpr char kKindBinary[] = "binary data";
// The reader stopped without saying why (not expected to happen).
inline constexpr char kUnreadable[] = "the text is not a store";
// A time the current form cannot hold (year outside 0..9999, offset of 24 h or more);
// the key as a quoted literal.
inline constexpr char kUnencodableTime[] = "the time of key %s cannot be written in RFC 3339";

}  // namespace vandril::engine::store_msg
