#pragma once
// Removing the content codings of an answer's body while it arrives (RFC 9110
// section 8.4): gzip and deflate (the zlib format) through zlib, br through
// brotli, zstd. The decoded body is bounded, so a small coded answer cannot
// unfold into more than the client keeps.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vandril::http {

/// The most a body may hold once its codings are removed (a body kept as sent
/// counts as it is): a geolocation answer is under 1 KiB, an error page a few KiB.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
/// The most codings one answer may have removed, stacked one over the other.
inline constexpr size_t kMaxCodings = 5;
/// The largest zstd window accepted, as a power of two (8 MiB): RFC 9659 section 3
/// lets a recipient refuse larger ones, which could make the decoder take 128 MiB.
inline constexpr int kMaxZstdWindowLog = 23;

/// True when `a` and `b` are equal but for the letter case of ASCII letters
/// (names of header fields, codings and schemes).
bool EqualFold(std::string_view a, std::string_view b);

class CodingStage;  // one step of a BodyDecoder's chain

/// One body on its way in: each piece goes through the decoders, the last
/// applied coding first, and only the decoded bytes are kept.
class BodyDecoder {
 public:
  /// The decoder for an answer whose Content-Encoding is `content_encoding`: it
  /// removes the codings listed there, the last applied first, as long as each is
  /// in `offered` (an Accept-Encoding value) and known here; the first other
  /// coding, and all before it, stay. An error when more than kMaxCodings would
  /// be removed.
  static Result<std::unique_ptr<BodyDecoder>> ForAnswer(std::string_view content_encoding,
                                                        std::string_view offered);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  /// Takes the next piece of the body as it arrived. Errors name the coding, or
  /// say that the body passed kMaxBodyBytes; after an error the body is lost.
  Error Write(std::string_view piece);
  /// Ends the body: an error when a coded stream stops short. A body that never
  /// had a byte stays empty whatever its codings claim.
  Error Finish();
  /// The decoded body so far (the whole of it after Finish).
  std::string& body() { return body_; }

 private:
  BodyDecoder() = default;
  std::string body_;
  // From the last applied coding to the stage that keeps the body.
  std::vector<std::unique_ptr<CodingStage>> chain_;
};

}  // namespace vandril::http
