#include "platform/http_coding.h"

#include <brotli/decode.h>
#include <strings.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "platform/format.h"
#include "platform/http_messages.h"

namespace vandril::http {
namespace {

constexpr size_t kChunk = 64 * 1024;

enum class Coding { kGzip, kDeflate, kBrotli, kZstd, kOther };

Coding CodingOf(std::string_view name) {
  if (EqualFold(name, "gzip")) {
    return Coding::kGzip;
  }
  if (EqualFold(name, "deflate")) {
    return Coding::kDeflate;
  }
  if (EqualFold(name, "br")) {
    return Coding::kBrotli;
  }
  if (EqualFold(name, "zstd")) {
    return Coding::kZstd;
  }
  return Coding::kOther;
}

// The comma-separated tokens of a field value, trimmed, empty ones dropped;
// parameters such as ";q=0.8" are cut off.
std::vector<std::string_view> Tokens(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    token = token.substr(0, token.find(';'));
    token = TrimSpace(token);
    if (!token.empty()) {
      out.push_back(token);
    }
  }
  return out;
}

// gzip may hold several members one after the other (RFC 1952 section 2.2);
// deflate is one zlib stream and anything after it is ignored.
Result<std::string> Inflate(const std::string& in, bool gzip) {
  const char* name = gzip ? "gzip" : "deflate";
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
    return Error::New(Sprintf(msg::kCodingError, name, msg::kNoZlib));
  }
  std::string out;
  std::vector<unsigned char> buf(kChunk);
  size_t pos = 0;
  int rc = Z_OK;
  for (;;) {
    if (zs.avail_in == 0 && pos < in.size()) {
      size_t n = std::min<size_t>(in.size() - pos, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
      zs.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (!gzip || (zs.avail_in == 0 && pos == in.size())) {
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && pos == in.size()) {
      inflateEnd(&zs);
      return Error::New(Sprintf(msg::kTruncated, name));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return Error::New(Sprintf(msg::kCodingError, name, why));
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<std::string> Unbrotli(const std::string& in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) {
    return Error::New(Sprintf(msg::kCodingError, "br", msg::kNoBrotli));
  }
  std::string out;
  std::vector<uint8_t> buf(kChunk);
  size_t avail_in = in.size();
  auto next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult rc;
  do {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  Error err;
  if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    err = Error::New(Sprintf(msg::kTruncated, "br"));
  } else if (rc == BROTLI_DECODER_RESULT_ERROR) {
    err = Error::New(
        Sprintf(msg::kCodingError, "br", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st))));
  }
  BrotliDecoderDestroyInstance(st);
  if (err) {
    return err;
  }
  return out;
}

// A zstd body may hold several frames; each must end before the input does.
Result<std::string> Unzstd(const std::string& in) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) {
    return Error::New(Sprintf(msg::kCodingError, "zstd", msg::kNoZstd));
  }
  std::string out;
  std::vector<char> buf(kChunk);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t rc = 0;
  Error err;
  while (input.pos < input.size || rc != 0) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(rc)) {
      err = Error::New(Sprintf(msg::kCodingError, "zstd", ZSTD_getErrorName(rc)));
      break;
    }
    out.append(buf.data(), output.pos);
    if (rc != 0 && input.pos == input.size && output.pos < output.size) {
      err = Error::New(Sprintf(msg::kTruncated, "zstd"));
      break;
    }
  }
  ZSTD_freeDStream(ds);
  if (err) {
    return err;
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RemoveCodings(std::string body, std::string_view content_encoding,
                                  std::string_view offered) {
  std::vector<std::string_view> applied = Tokens(content_encoding);
  std::vector<std::string_view> accepted = Tokens(offered);
  // An empty body stays empty whatever its coding claims (answers without content).
  while (!applied.empty() && !body.empty()) {
    std::string_view name = applied.back();
    if (EqualFold(name, "identity")) {
      applied.pop_back();
      continue;
    }
    Coding coding = CodingOf(name);
    bool was_offered = std::any_of(accepted.begin(), accepted.end(),
                                   [&](std::string_view a) { return EqualFold(a, name); });
    if (coding == Coding::kOther || !was_offered) {
      break;  // an unknown coding stays, and so does every one applied before it
    }
    Result<std::string> plain = coding == Coding::kBrotli ? Unbrotli(body)
                                : coding == Coding::kZstd ? Unzstd(body)
                                                          : Inflate(body, coding == Coding::kGzip);
    if (!plain.ok()) {
      return plain.error();
    }
    body = std::move(*plain);
    applied.pop_back();
  }
  return body;
}

}  // namespace vandril::http
