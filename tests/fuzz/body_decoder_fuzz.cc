// fuzz-deps: vandril_platform
// Removing content codings from arbitrary bodies. The first byte gives the number
// of codings (up to 6, one past the most that is removed), the next bytes name
// them in the order they were applied (gzip, deflate, br, zstd, or one the client
// does not know), the next one the size of the pieces the body arrives in, and
// the rest is the body as sent. The body's bound is small, so that the harness
// reaches it often.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_coding.h"

namespace {

constexpr size_t kMaxBody = 4096;
constexpr const char* kNames[] = {"gzip", "deflate", "br", "zstd", "x-other"};
constexpr char kOffered[] = "gzip, deflate, br, zstd";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t codings = data[0] % 7;
  if (size < 2 + codings) {
    return 0;
  }
  std::string content_encoding;
  bool kept_as_sent = true;  // no coding, or the last applied is unknown: none is removed
  for (size_t i = 0; i < codings; ++i) {
    const size_t pick = data[1 + i] % std::size(kNames);
    content_encoding += (i > 0 ? ", " : "") + std::string(kNames[pick]);
    kept_as_sent = pick == std::size(kNames) - 1;
  }
  const size_t piece = size_t{data[1 + codings]} + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2 + codings,
                              size - 2 - codings);
  auto decoder = vandril::http::BodyDecoder::ForAnswer(content_encoding, kOffered, kMaxBody);
  if (!decoder.ok()) {
    if (codings <= vandril::http::kMaxCodings || decoder.error().text().empty()) {
      __builtin_trap();  // only a sixth coding to remove is refused, with a reason
    }
    return 0;
  }
  bool failed = false;
  for (size_t at = 0; at < body.size() && !failed; at += piece) {
    vandril::Error err = (*decoder)->Write(body.substr(at, piece));
    failed = static_cast<bool>(err);
    if ((failed && err.text().empty()) || (*decoder)->body().size() > kMaxBody) {
      __builtin_trap();
    }
  }
  if (failed) {
    return 0;
  }
  vandril::Error err = (*decoder)->Finish();
  if (err ? err.text().empty() : (*decoder)->body().size() > kMaxBody) {
    __builtin_trap();
  }
  // A body whose codings all stay is kept as it was sent, when it fits.
  if (kept_as_sent && (body.size() <= kMaxBody) != (!err && (*decoder)->body() == body)) {
    __builtin_trap();
  }
  return 0;
}
