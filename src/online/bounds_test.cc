// What a hostile answer may cost: bodies that unfold without end, codings that
// unfold into a stage that keeps nothing, a proxy that never ends its refusal
// and a TLS peer that never ends its handshake. Each request runs in a process of
// its own (lookup_probe), so the peak resident memory it reports is that
// request's alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "online/local_addr.h"
#include "online/messages.h"
#include "platform/format.h"
#include "platform/http_coding.h"
#include "platform/http_messages.h"
#include "platform/process.h"
#include "tests/support/online/online_test_util.h"

namespace vandril::online {
namespace {

constexpr char kLookupProbe[] = VANDRIL_BINARY_DIR "/tests/support/online/lookup_probe";
constexpr long long kGiB = 1LL << 30;
// Far below what the answers would take if held whole (a GiB and more); the
// client itself needs about 15 MB.
constexpr long long kPeakBoundKb = 64 * 1024;
// A bounded answer fails at once; these show that it did not wait for the deadline.
constexpr long long kWellInsideMs = 5000;
// The ten-second time-out, with the margin the other ten-second checks allow; the
// peers here would keep a client without a hard deadline for a minute.
constexpr long long kDeadlineMs = 25000;
// A gzip header that announces a comment, which the fill then never ends.
constexpr char kEndlessComment[] = "1f8b0810000000000003";
// Five brotli layers in 177 bytes, each declaring a 16 MiB window: every layer
// holds the next one followed by 17 MiB of zeros, so a stage that decodes into
// its whole window before handing anything on holds 16 MiB.
constexpr char kBrotliWindows[] =
    "cfffff7f00448171b5335f60121211e14624331b894a7033e3d0009e94fbffadffff5cc447b726f9051eaa2b34d5"
    "17cf8ccc8c5cb1eb5d473e85974ba64507bfff37ff2ee48788dee07adef67ab5731ea3afe16c9ae964fb44aea8bb"
    "f51d3a4f7eefa04c04246428bb65d65e5a1aec764f5c2c86ed8c857f753daa579dea5c973d67ddf4975e7b16c98d"
    "8b905608eb05c84ee51b7ca7019531e043131703b07d50010000a90800014002200e0ba008ff01";

struct ProbeRun {
  std::vector<std::string> printed;  // standard output, the report excepted, each with "\n"
  std::vector<std::string> logged;   // logger lines without their prefix
  long long elapsed_ms = -1;
  long long vmhwm_kb = -1;
  long long keys = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line + "\n");
  }
  return lines;
}

ProbeRun RunLookupProbe(const std::vector<std::string>& args) {
  // Under AddressSanitizer, freed blocks wait in a quarantine of 256 MiB, which a
  // request that allocates and frees per record fills; kept small, the peak is
  // the request's own again. Without the sanitizer nothing reads the setting.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::ScopedEnv quarantine(
      "ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4");
  std::vector<std::string> argv = {kLookupProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  proc::RunResult run = proc::Run(argv, proc::Stream::kCapture, proc::Stream::kCapture);
  EXPECT_FALSE(run.err) << run.err.text() << " " << run.err_text;
  ProbeRun out;
  for (const std::string& line : Lines(run.out)) {
    long long* field = line.starts_with("elapsed_ms ") ? &out.elapsed_ms
                       : line.starts_with("vmhwm_kb ") ? &out.vmhwm_kb
                       : line.starts_with("keys ")     ? &out.keys
                                                       : nullptr;
    if (field != nullptr) {
      *field = std::atoll(line.c_str() + line.find(' ') + 1);
    } else {
      out.printed.push_back(line);
    }
  }
  for (const std::string& line : Lines(run.err_text)) {
    out.logged.emplace_back(testing::LogCapture::Unprefixed(line));
  }
  return out;
}

class BoundsTest : public OnlineTest {};

TEST_F(BoundsTest, HostileAnswersFailFastInLittleMemory) {
  const std::string decoded_too_large = Sprintf(http::msg::kDecodedTooLarge, http::kMaxBodyBytes);
  const std::string too_large = Sprintf(http::msg::kBodyTooLarge, http::kMaxBodyBytes);
  const std::string echo_decoded_too_large = Sprintf(http::msg::kDecodedTooLarge, kMaxEchoBytes);
  auto flood = testing::TlsFlood::Start();
  ASSERT_TRUE(flood.ok()) << flood.error().text();
  const std::string flood_geo = (*flood)->Url(kGeoPath);
  const std::string geo_url = Quote(Url(kGeoPath) + "?ip=192.0.2.1");
  const std::string timed_out = Sprintf(msg::kSendRequestFailed,
                                        Sprintf("Get %s: Operation timed out after ", geo_url));
  const std::string echo_too_large = Sprintf(http::msg::kBodyTooLarge, kMaxEchoBytes);
  auto endless_comment = [](const char* layers) {
    return Sprintf(R"({"prefix_hex": "%s", "size": %lld, "fill_hex": "61", "encoding": "%s"})",
                   kEndlessComment, kGiB, layers);
  };
  using Mode = testing::ConnectProxy::Mode;
  struct Case {
    const char* name;
    bool probe;          // the public-address probe, recorded through the store; else a lookup
    std::string stream;  // the answer's generated body
    std::string encoding;  // its Content-Encoding when the stream's own is not all of it
    std::string want;      // its one line: logged for a lookup, printed for the probe
    bool want_is_prefix = false;
    std::optional<Mode> proxy;    // the request goes through such a proxy
    std::string url;              // the endpoint, when not the test server
    long long within_ms = kWellInsideMs;
  };
  const Case cases[] = {
      {"gzip of 1 GiB of zeros", false, Sprintf(R"({"size": %lld, "encoding": "gzip"})", kGiB),
       "", Sprintf(msg::kReadBodyFailed, decoded_too_large)},
      {"the same gzipped twice", false,
       Sprintf(R"({"size": %lld, "encoding": "gzip, gzip"})", kGiB), "",
       Sprintf(msg::kReadBodyFailed, decoded_too_large)},
      {"the same to the probe", true, Sprintf(R"({"size": %lld, "encoding": "gzip"})", kGiB), "",
       Sprintf(msg::kProbeReadFailed, echo_too_large)},
      {"300 MiB of \"[\" without codings", false,
       Sprintf(R"({"size": %lld, "fill_hex": "5b"})", 300LL << 20), "",
       Sprintf(msg::kReadBodyFailed, too_large)},
      {"a gzip comment without end under zstd twice", false, endless_comment("zstd, zstd"),
       "gzip, zstd, zstd", Sprintf(msg::kReadBodyFailed, decoded_too_large)},
      {"a gzip comment without end under gzip three times", false,
       endless_comment("gzip, gzip, gzip"), "gzip, gzip, gzip, gzip",
       Sprintf(msg::kReadBodyFailed, decoded_too_large)},
      {"the same to the probe", true, endless_comment("gzip, gzip, gzip"),
       "gzip, gzip, gzip, gzip", Sprintf(msg::kProbeReadFailed, echo_decoded_too_large)},
      {"five brotli layers that each fill a 16 MiB window", false,
       Sprintf(R"({"prefix_hex": "%s", "size": 0})", kBrotliWindows), "br, br, br, br, br",
       Sprintf(msg::kReadBodyFailed,
               Sprintf(http::msg::kCodingError, "br", http::msg::kBrotliTooMuchMemory))},
      {"32 MiB of trailer fields after the last chunk, then silence", false,
       R"({"size": 1, "trailer_flood": true})", "", Sprintf(msg::kReadBodyFailed, too_large)},
      {"a proxy that refuses with a body without end", false, R"({"size": 1})", "", timed_out,
       true, Mode::kRefuse, "", kDeadlineMs},
      {"a TLS handshake without end", false, R"({"size": 1})", "",
       Sprintf(msg::kSendRequestFailed,
               Sprintf("Get %s: Operation timed out after ", Quote(flood_geo + "?ip=192.0.2.1"))),
       true, std::nullopt, flood_geo, kDeadlineMs},
      {"the same through a tunnel", false, R"({"size": 1})", "", timed_out, true, Mode::kFlood, "",
       kDeadlineMs},
      {"the same to the probe", true, R"({"size": 1})", "",
       Sprintf(msg::kProbeRequestFailed,
               Sprintf("Get %s: Operation timed out after ", Quote((*flood)->Url(kEchoPath)))),
       true, std::nullopt, (*flood)->Url(kEchoPath), kDeadlineMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string headers =
        c.encoding.empty() ? "{}" : Sprintf(R"({"Content-Encoding": "%s"})", c.encoding);
    server_->SetRoutes(Sprintf(R"({"%s": {"stream": %s, "headers": %s}})",
                               c.probe ? kEchoPath : kGeoPath, c.stream, headers));
    std::optional<testing::ScopedEnv> via;
    std::unique_ptr<testing::ConnectProxy> proxy;
    if (c.proxy) {
      auto started = testing::ConnectProxy::Start(*c.proxy);
      ASSERT_TRUE(started.ok()) << started.error().text();
      proxy = std::move(*started);
      via.emplace("HTTPS_PROXY", proxy->Url());
    }
    std::optional<testing::ScopedEnv> endpoint;
    if (!c.url.empty()) {
      endpoint.emplace(c.probe ? "PUBLIC_ADDR_URL" : "GEO_API_URL", c.url);
    }
    std::error_code ec;
    std::filesystem::remove("cn.json", ec);
    ProbeRun run = RunLookupProbe(c.probe ? std::vector<std::string>{"probe"}
                                          : std::vector<std::string>{"geo", "192.0.2.1"});
    const std::vector<std::string>& lines = c.probe ? run.printed : run.logged;
    ASSERT_EQ(lines.size(), 1u);
    if (c.want_is_prefix) {
      std::string_view want = c.want;  // a printed format's line feed ends the line, not the prefix
      if (want.ends_with('\n')) {
        want.remove_suffix(1);
      }
      EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.want + (c.probe ? "" : "\n"));
    }
    EXPECT_TRUE((c.probe ? run.logged : run.printed).empty());
    EXPECT_GE(run.elapsed_ms, 0);
    EXPECT_LT(run.elapsed_ms, c.within_ms);
    EXPECT_GT(run.vmhwm_kb, 0);
    EXPECT_LT(run.vmhwm_kb, kPeakBoundKb);
    EXPECT_FALSE(std::filesystem::exists("response.json"));
    if (c.probe) {
      EXPECT_EQ(run.keys, 0);
      EXPECT_EQ(testing::ReadFileForTest("cn.json"), "{}\n");
    }
    std::printf("[ measured ] %s: %lld ms, VmHWM %lld kB\n", c.name, run.elapsed_ms, run.vmhwm_kb);
  }
}

}  // namespace
}  // namespace vandril::online
