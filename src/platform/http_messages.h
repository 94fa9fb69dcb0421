#pragma once
// Every text the HTTP client returns. Causes from libcurl, zlib, brotli and zstd
// are passed through in their own words after these prefixes.

namespace vandril::http::msg {

// A request error: method, the URL as a quoted literal, the cause.
inline constexpr char kRequestError[] = "Get %s: %s";
// A URL that does not parse: the URL as a quoted literal, the cause.
inline constexpr char kParseError[] = "parse %s: %s";
inline constexpr char kTooManyRedirects[] = "stopped after %d redirects";
// The field's name as a quoted literal; the value is never shown.
inline constexpr char kInvalidFieldName[] = "invalid header field name %s";
inline constexpr char kInvalidFieldValue[] = "invalid header field value for %s";
inline constexpr char kTimedOut[] = "Operation timed out after %lld milliseconds";
inline constexpr char kDefaultUserAgent[] = "vandril/1.0";
// Resources the library could not provide.
inline constexpr char kOutOfMemory[] = "out of memory";
inline constexpr char kNoTransfer[] = "cannot create a transfer";

// Content codings.
inline constexpr char kTruncated[] = "%s: unexpected end of data";
inline constexpr char kTrailingData[] = "%s: data after the end of the stream";
// The deadline passed while the codings were being removed; the client reports
// it as its time-out.
inline constexpr char kDecodeTimedOut[] = "deadline passed while removing the codings";
inline constexpr char kCodingError[] = "%s: %s";
inline constexpr char kNoZlib[] = "cannot initialise zlib";
inline constexpr char kNoBrotli[] = "cannot initialise brotli";
// A br stream whose window would take more than the body's bound allows.
inline constexpr char kBrotliTooMuchMemory[] = "stream requires too much memory for decoding";
inline constexpr char kNoZstd[] = "cannot initialise zstd";
// The bounds of an answer (kMaxBodyBytes, kMaxCodings).
inline constexpr char kBodyTooLarge[] = "body exceeds %zu bytes";
inline constexpr char kDecodedTooLarge[] = "body exceeds %zu bytes once its codings are removed";
inline constexpr char kTooManyCodings[] = "more than %zu content codings";

}  // namespace vandril::http::msg
