#pragma once
// Removing the content codings of an answer's body while it arrives (RFC 9110
// section 8.4): gzip and deflate (the zlib format) through zlib, br through
// brotli, zstd. The output of every stage is bounded and the exchange's
// deadline is checked between buffers, so however an answer is made, removing
// its codings costs a few MiB of work at most and ends with the deadline.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vandril::http {

/// The most a body may hold by default, as sent and once its codings are removed:
/// a geolocation answer is under 1 KiB, an error page a few KiB.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
/// The most codings one answer may have removed, stacked one over the other.
inline constexpr size_t kMaxCodings = 5;
/// What a stage inside the chain may hand on beyond the body's bound: the
/// framing of the codings still to be removed after it.
inline constexpr size_t kFramingAllowance = 64 * 1024;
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
  /// be removed. The kept body holds at most `max_body` bytes, and each stage
  /// before it hands on at most `max_body` + kFramingAllowance; once `deadline`
  /// has passed, the next buffer fails the body.
  static Result<std::unique_ptr<BodyDecoder>> ForAnswer(
      std::string_view content_encoding, std::string_view offered,
      size_t max_body = kMaxBodyBytes,
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  /// Takes the next piece of the body as it arrived. Errors name the coding, or
  /// say that the body passed its bound, or that the deadline passed (then
  /// timed_out() is true); after an error the body is lost.
  Error Write(std::string_view piece);
  /// Ends the body: an error when a coded stream stops short. A body that never
  /// had a byte stays empty whatever its codings claim.
  Error Finish();
  /// The decoded body so far (the whole of it after Finish).
  std::string& body() { return body_; }
  /// True once a piece was refused because the deadline had passed.
  bool timed_out() const { return timed_out_; }

 private:
  friend class CodingStage;
  BodyDecoder(size_t max_body, std::chrono::steady_clock::time_point deadline);
  // The error for a deadline that has passed, or none.
  Error CheckDeadline();

  const size_t max_body_;
  const std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  std::string body_;
  // From the last applied coding to the stage that keeps the body.
  std::vector<std::unique_ptr<CodingStage>> chain_;
};

}  // namespace vandril::http
