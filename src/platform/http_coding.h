#pragma once
// Removing the content codings of an answer's body (RFC 9110 section 8.4):
// gzip and deflate (the zlib format) through zlib, br through brotli, zstd.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace vandril::http {

/// True when `a` and `b` are equal but for the letter case of ASCII letters
/// (names of header fields, codings and schemes).
bool EqualFold(std::string_view a, std::string_view b);

/// Removes from `body` the codings that `content_encoding` lists, the last applied
/// first, as long as each is in `offered` (an Accept-Encoding value) and known here;
/// the first other coding, and all before it, stay. Errors name the coding.
Result<std::string> RemoveCodings(std::string body, std::string_view content_encoding,
                                  std::string_view offered);

}  // namespace vandril::http
