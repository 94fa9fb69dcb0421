#pragma once
// The store files' text: the current form that every save writes (a JSON object of
// address to RFC 3339 time, keys in byte order) and the decoder of both forms.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace vandril::engine {

/// The whole current-form text of `entries` with its closing line feed. Error (a root
/// error naming the key) for a time outside what RFC 3339 in four-digit years holds.
Result<std::string> EncodeStore(const std::map<std::string, clk::Time>& entries);

/// Appends `key` to `out` as a JSON string: quotes, backslashes and controls escaped,
/// "<" ">" "&" U+2028 U+2029 as \u escapes, each byte of invalid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view key);

struct DecodedStore {
  // In file order; a key that stands twice counts with its later value.
  std::vector<std::pair<std::string, clk::Time>> entries;
  // True when a value is a string that is no RFC 3339 time: the keys alone count.
  bool old_form = false;
};

/// Decodes the first JSON value of `text` (what follows it is not looked at): null, or
/// an object whose values are strings or null (null is the zero time). Error (a root
/// error describing the fault) for anything else.
Result<DecodedStore> DecodeStore(std::string_view text);

}  // namespace vandril::engine
