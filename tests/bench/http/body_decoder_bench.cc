// Removing the content coding of one 64 KiB JSON answer, fed in the 16 KiB
// pieces that libcurl hands on, for each coding the client knows.

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "platform/format.h"
#include "platform/http_coding.h"

namespace {

using namespace vandril;

constexpr size_t kAnswerBytes = 64 * 1024;
constexpr size_t kPiece = 16 * 1024;

// JSON records of the geolocation service's shape, with varying numbers.
std::string Answer() {
  std::string out = "[";
  for (unsigned i = 0; out.size() < kAnswerBytes - 200; ++i) {
    out += Sprintf(R"({"code":"Success","data":{"continent":"亚洲","country":"中国",)"
                   R"("zipcode":"%u","isp":"net %u","adcode":"%u"},"ip":"203.0.113.%u"},)",
                   100000 + i * 7919 % 900000, i % 97, 110000 + i * 31 % 9000, i % 256);
  }
  out.back() = ']';
  out.resize(kAnswerBytes, ' ');
  return out;
}

std::string Zlib(const std::string& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

std::string Coded(std::string_view coding) {
  const std::string answer = Answer();
  if (coding == "gzip") {
    return Zlib(answer, 16 + MAX_WBITS);
  }
  if (coding == "deflate") {
    return Zlib(answer, MAX_WBITS);
  }
  if (coding == "br") {
    return Brotli(answer);
  }
  return Zstd(answer);
}

void BM_Decode(benchmark::State& state, const char* coding) {
  const std::string coded = Coded(coding);
  for (auto _ : state) {
    auto decoder = http::BodyDecoder::ForAnswer(coding, "gzip, deflate, br, zstd");
    if (!decoder.ok()) {
      state.SkipWithError(decoder.error().text().c_str());
      return;
    }
    for (size_t at = 0; at < coded.size(); at += kPiece) {
      if (Error err = (*decoder)->Write(std::string_view(coded).substr(at, kPiece))) {
        state.SkipWithError(err.text().c_str());
        return;
      }
    }
    if (Error err = (*decoder)->Finish(); err || (*decoder)->body().size() != kAnswerBytes) {
      state.SkipWithError("the answer did not come back whole");
      return;
    }
    benchmark::DoNotOptimize((*decoder)->body().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnswerBytes));
}

BENCHMARK_CAPTURE(BM_Decode, gzip, "gzip");
BENCHMARK_CAPTURE(BM_Decode, deflate, "deflate");
BENCHMARK_CAPTURE(BM_Decode, br, "br");
BENCHMARK_CAPTURE(BM_Decode, zstd, "zstd");

}  // namespace

BENCHMARK_MAIN();
