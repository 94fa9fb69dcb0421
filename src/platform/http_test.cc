// The HTTP client against the real HTTPS test server and CONNECT proxy on loopback.

#include "platform/http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/format.h"
#include "platform/http_coding.h"
#include "platform/http_messages.h"
#include "tests/support/https/https_server_test.h"

namespace vandril::http {
namespace {

using testing::Certs;
using testing::HttpsServer;
using testing::ScopedEnv;
using json = nlohmann::json;

// "{}" coded whole, in each coding; and a gzip member of nothing.
constexpr char kGzipHex[] = "1f8b0800000000000203abae050043bfa6a302000000";
constexpr char kDeflateHex[] = "789cabae0500017500f9";
constexpr char kBrHex[] = "8b00807b7d03";
constexpr char kZstdHex[] = "28b52ffd20021100007b7d";
constexpr char kEmptyGzipMember[] = "1f8b080000000000020303000000000000000000";

// Runs Get against a local HTTPS server and CONNECT proxy and checks both the Response and what
// the server says it received. A test sets the server's routes from JSON, fetches a path, then
// compares status, body, failure kind and exact error text, and where it matters the recorded
// requests. Trust roots and proxies are chosen through environment variables held by ScopedEnv, so
// their scope decides which fetches they affect. Connections are pooled for the whole process, so
// a test must not assume that a fetch opens a new one.
class HttpTest : public testing::HttpsServerTest {
 protected:
  // Leaves timeout at its 10 seconds and read_body unset, so the body is read; tests that need
  // other values fill a Request and call Get themselves.
  static Response Fetch(std::string url, std::vector<Field> fields = {}, std::string cookie = "") {
    Request req;
    req.url = std::move(url);
    req.fields = std::move(fields);
    req.cookie = std::move(cookie);
    return Get(req);
  }
};

// Each case goes through BodyDecoder::ForAnswer, which walks Content-Encoding from its end and
// stops at the first coding it does not know or did not offer. For "gzip, x-unknown" it stops at
// once, so the gzip below stays and the body still begins with the gzip magic.
TEST_F(HttpTest, RemovesOfferedCodingsAndLeavesOthers) {
  const std::string plain = "{\"code\":\"Success\"}";
  const std::string gzip_magic = "\x1f\x8b";
  struct Case {
    const char* name;
    const char* encoding;  // applied by the server (unknown names only announced)
    const char* offered;   // the request's Accept-Encoding; nullptr for the default
    bool want_plain;
  };
  // "five stacked" sits exactly at kMaxCodings: the limit is tested before each push, so the fifth
  // coding finds four in the list and still gets in.
  const Case cases[] = {
      {"gzip", "gzip", "gzip, deflate, br, zstd", true},
      {"deflate is zlib", "deflate", "gzip, deflate, br, zstd", true},
      {"br", "br", "gzip, deflate, br, zstd", true},
      {"zstd", "zstd", "gzip, deflate, br, zstd", true},
      {"stacked, last applied removed first", "gzip, br", "gzip, deflate, br, zstd", true},
      {"five stacked", "gzip, deflate, br, zstd, gzip", "gzip, deflate, br, zstd", true},
      {"letter case of the coding ignored", "GZIP", "gzip", true},
      {"default offer is gzip", "gzip", nullptr, true},
      {"unknown coding left as it is", "x-unknown", "gzip, deflate, br, zstd", true},
      {"known coding under an unknown one stays", "gzip, x-unknown", "gzip", false},
      {"coding not offered stays", "gzip", "br", false},
  };
  std::string routes = "{";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // dump() turns the body into a quoted JSON string with its inner quotes escaped; pasted in
    // raw, the quotes of {"code":"Success"} would break the route table.
    routes += Sprintf("%s\"/c%zu\": {\"body\": %s, \"encoding\": \"%s\"}", i ? "," : "", i,
                      json(plain).dump(), cases[i].encoding);
  }
  server_->SetRoutes(routes + "}");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<Field> fields;
    // A null offer leaves the field out altogether, which is what makes the client fall back to
    // its own "gzip".
    if (c.offered != nullptr) {
      fields.push_back({"Accept-Encoding", c.offered});
    }
    Response r = Fetch(Url(Sprintf("/c%zu", i)), fields);
    ASSERT_EQ(r.failure, Failure::kNone) << r.err.text();
    EXPECT_EQ(r.status, 200);
    if (c.want_plain) {
      EXPECT_EQ(r.body, plain);
    } else {
      // Two bytes are enough to show that the coding was left on; the rest depends on how the
      // server compresses.
      EXPECT_EQ(r.body.substr(0, 2), gzip_magic);
    }
  }
}

TEST_F(HttpTest, BrokenCodingIsABodyFailure) {
  const std::string gzip = kGzipHex;
  const std::string deflate = kDeflateHex;
  const std::string br = kBrHex;
  const std::string zstd = kZstdHex;
  const std::string junk = "6a756e6b";
  struct Case {
    const char* name;
    const char* coding;
    std::string body_hex;
    std::string want;
  };
  const Case cases[] = {
      {"gzip garbage", "gzip", "00112233445566778899", "gzip: incorrect header check"},
      // The first bytes of a gzip member, cut off.
      {"gzip cut short", "gzip", "1f8b0800000000000003", "gzip: unexpected end of data"},
      {"deflate garbage", "deflate", "ffff", "deflate: incorrect header check"},
      {"deflate cut short", "deflate", deflate.substr(0, deflate.size() - 4),
       "deflate: unexpected end of data"},
      {"zstd garbage", "zstd", "00112233", "zstd: Unknown frame descriptor"},
      {"zstd cut short", "zstd", zstd.substr(0, zstd.size() - 4), "zstd: unexpected end of data"},
      {"br garbage", "br", "ffffffffffff", "br: PADDING_2"},
      {"br cut short", "br", br.substr(0, br.size() - 2), "br: unexpected end of data"},
      // Whatever follows the end of a stream fails it; for gzip it must be a member.
      {"gzip then junk", "gzip", gzip + junk, "gzip: incorrect header check"},
      {"deflate then junk", "deflate", deflate + junk, Sprintf(msg::kTrailingData, "deflate")},
      {"br then junk", "br", br + junk, Sprintf(msg::kTrailingData, "br")},
      {"zstd then junk", "zstd", zstd + junk, "zstd: Unknown frame descriptor"},
      // A frame that asks for a 16 MiB window.
      {"zstd window over 8 MiB", "zstd", "28b52ffd00701100007b7d",
       "zstd: Frame requires too much memory for decoding"},
      {"six stacked", "gzip, gzip, gzip, gzip, gzip, gzip", "7b7d",
       Sprintf(msg::kTooManyCodings, kMaxCodings)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRoutes(
        Sprintf("{\"/b\": {\"body_hex\": \"%s\", \"headers\": {\"Content-Encoding\": \"%s\"}}}",
                c.body_hex, c.coding));
    Response r = Fetch(Url("/b"), {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    EXPECT_EQ(r.failure, Failure::kBody);
    EXPECT_EQ(r.err.text(), c.want);
  }
  // Further gzip members are part of the body.
  server_->SetRoutes(Sprintf(
      R"({"/m": {"body_hex": "%s%s", "headers": {"Content-Encoding": "gzip"}}})", gzip, gzip));
  Response members = Fetch(Url("/m"));
  ASSERT_EQ(members.failure, Failure::kNone) << members.err.text();
  EXPECT_EQ(members.body, "{}{}");
}

TEST_F(HttpTest, BodyIsBoundedAsSentAndOnceItsCodingsAreRemoved) {
  const size_t max = kMaxBodyBytes;
  const std::string too_large = Sprintf(msg::kBodyTooLarge, max);
  const std::string decoded_too_large = Sprintf(msg::kDecodedTooLarge, max);
  // A gzip header that announces a comment, which the fill then never ends.
  const std::string endless_comment = "1f8b0810000000000003";
  const std::string all = "gzip, deflate, br, zstd";
  struct Case {
    const char* name;
    std::string stream;    // the route's generated body (see https_server.py)
    std::string encoding;  // the Content-Encoding announced; "" for none
    std::string want;      // the failure's text; "" for the whole body
    size_t want_size = 0;  // bytes of "x" in the whole body
  };
  auto xs = [](size_t n, const char* coding) {
    return Sprintf(R"({"size": %zu, "fill_hex": "78", "encoding": "%s"})", n, coding);
  };
  auto trailing = [](const char* good_hex) {
    return Sprintf(R"({"prefix_hex": "%s", "size": %zu})", good_hex, size_t{8} << 20);
  };
  const Case cases[] = {
      {"plain at the bound", xs(max, ""), "", "", max},
      {"plain past it", xs(max + 1, ""), "", too_large},
      {"gzip unfolding to the bound", xs(max, "gzip"), "gzip", "", max},
      {"gzip unfolding past it", xs(max + 1, "gzip"), "gzip", decoded_too_large},
      {"twice gzip unfolding past it", xs(max + 1, "gzip, gzip"), "gzip, gzip",
       decoded_too_large},
      // brotli holds its window; one of 16 MiB still decodes what fits the bound.
      {"br with a 16 MiB window, twice, unfolding to the bound", xs(max, "br, br"), "br, br", "",
       max},
      {"br unfolding past it", xs(max + 1, "br"), "br", decoded_too_large},
      {"kept as sent counts as it is", xs(max + 1, ""), "x-unknown", too_large},
      // A zstd frame that ends exactly as the decoder's buffer fills up.
      {"zstd of one whole buffer", R"({"prefix_hex": "28b52ffd6000ff5500001078780100fb7f1d6001",
                                      "size": 0})",
       "zstd", "", 64 * 1024},
      // Stages that unfold into a stage that keeps nothing: each stage's output
      // is bounded too.
      {"a comment without end under zstd twice",
       Sprintf(R"({"prefix_hex": "%s", "size": %zu, "fill_hex": "61", "encoding": "zstd, zstd"})",
               endless_comment, size_t{1} << 30),
       "gzip, zstd, zstd", decoded_too_large},
      {"a comment without end under gzip three times",
       Sprintf(R"({"prefix_hex": "%s", "size": %zu, "fill_hex": "61", "encoding": "gzip, gzip, gzip"})",
               endless_comment, size_t{1} << 30),
       "gzip, gzip, gzip, gzip", decoded_too_large},
      // After a stream's end, only more of the coding may follow (further gzip
      // members, further zstd frames), and every byte of it counts as sent.
      {"gzip then 8 MiB of empty members",
       Sprintf(R"({"prefix_hex": "%s", "size": %zu, "fill_hex": "%s"})", kGzipHex,
               size_t{8} << 20, kEmptyGzipMember),
       "gzip", too_large},
      {"zstd then a skippable frame of 8 MiB",
       Sprintf(R"({"prefix_hex": "%s502a4d1800008000", "size": %zu})", kZstdHex,
               size_t{8} << 20),
       "zstd", too_large},
      {"deflate then 8 MiB", trailing(kDeflateHex), "deflate",
       Sprintf(msg::kTrailingData, "deflate")},
      {"br then 8 MiB", trailing(kBrHex), "br", Sprintf(msg::kTrailingData, "br")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string headers =
        c.encoding.empty() ? "{}" : Sprintf(R"({"Content-Encoding": "%s"})", c.encoding);
    server_->SetRoutes(
        Sprintf(R"({"/": {"stream": %s, "headers": %s}})", c.stream, headers));
    Response r = Fetch(Url("/"), {{"Accept-Encoding", all}});
    if (c.want.empty()) {
      ASSERT_EQ(r.failure, Failure::kNone) << r.err.text();
      EXPECT_EQ(r.body, std::string(c.want_size, 'x'));
    } else {
      EXPECT_EQ(r.failure, Failure::kBody);
      EXPECT_EQ(r.err.text(), c.want);
      EXPECT_TRUE(r.body.empty());
    }
  }
  // A redirect's body counts too: a small one is dropped, a large one fails the read.
  for (size_t size : {size_t{1000}, 3 * max}) {
    SCOPED_TRACE(size);
    server_->SetRoutes(Sprintf(R"({"/r": {"status": 302, "headers": {"Location": "/end"},
                                          "stream": {"size": %zu}},
                                   "/end": {"body": "end"}})",
                               size));
    Response followed = Fetch(Url("/r"));
    if (size < max) {
      ASSERT_EQ(followed.failure, Failure::kNone) << followed.err.text();
      EXPECT_EQ(followed.body, "end");
    } else {
      EXPECT_EQ(followed.failure, Failure::kBody);
      EXPECT_EQ(followed.err.text(), too_large);
    }
  }
  // A request may bound its body more tightly.
  server_->SetRoutes(R"({"/": {"stream": {"size": 1025, "fill_hex": "78", "encoding": "gzip"}}})");
  Request tight;
  tight.url = Url("/");
  tight.max_body = 1024;
  Response r = Get(tight);
  EXPECT_EQ(r.failure, Failure::kBody);
  EXPECT_EQ(r.err.text(), Sprintf(msg::kDecodedTooLarge, size_t{1024}));
}

// A gzip member whose content is a gzip header that announces a comment, then
// `mib` MiB of "a" that never end it: removing "gzip, gzip" swallows them all.
std::string GzipOfAnEndlessComment(size_t mib) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  auto feed = [&](std::string_view in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      char buf[65536];
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_in > 0 || zs.avail_out == 0);
  };
  feed(std::string_view("\x1f\x8b\x08\x10\0\0\0\0\0\x03", 10), Z_NO_FLUSH);
  const std::string chunk(size_t{1} << 20, 'a');
  for (size_t i = 0; i < mib; ++i) {
    feed(chunk, Z_NO_FLUSH);
  }
  feed("", Z_SYNC_FLUSH);  // the member stays open, as its comment does
  deflateEnd(&zs);
  return out;
}

// Removing codings stops at the deadline: before a piece enters the chain, and
// between two buffers of the work one piece makes.
TEST_F(HttpTest, DecoderStopsAtItsDeadline) {
  auto late = BodyDecoder::ForAnswer("gzip", "gzip", kMaxBodyBytes,
                                     std::chrono::steady_clock::now());
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE((*late)->Write("\x1f\x8b"));
  EXPECT_TRUE((*late)->timed_out());

  // With a bound this large, only the deadline ends the work of this one piece,
  // a quarter of a second of inflating or more.
  const std::string piece = GzipOfAnEndlessComment(256);
  auto decoder = BodyDecoder::ForAnswer("gzip, gzip", "gzip", size_t{1} << 30,
                                        std::chrono::steady_clock::now() +
                                            std::chrono::milliseconds(20));
  ASSERT_TRUE(decoder.ok());
  EXPECT_TRUE((*decoder)->Write(piece));
  EXPECT_TRUE((*decoder)->timed_out());
  EXPECT_TRUE((*decoder)->body().empty());
}

// The names are compared as a complete, ordered list, so a field that libcurl adds by itself, such
// as its usual Accept, would fail the test.
TEST_F(HttpTest, SendsOnlyItsDefaultsWhenGivenNoFields) {
  server_->SetRoutes(R"({"/": {"body": "ok"}})");
  Response r = Fetch(Url("/"));
  ASSERT_EQ(r.failure, Failure::kNone) << r.err.text();
  auto reqs = NewRequests();
  ASSERT_EQ(reqs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [k, v] : reqs[0].headers) {
    names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  EXPECT_EQ(reqs[0].Header("User-Agent"), msg::kDefaultUserAgent);
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
  // The server would take HTTP/2 first, were it offered.
  EXPECT_EQ(reqs[0].alpn, "http/1.1");
}

TEST_F(HttpTest, FollowsAtMostTenRedirects) {
  std::string routes = "{\"/r11\": {\"body\": \"end\"}";
  // Builds the chain /r0 to /r10, each pointing at the next, with /r11 as its end. Starting at /r1
  // takes ten redirects, the most allowed; starting at /r0 takes eleven.
  for (int i = 0; i <= 10; ++i) {
    routes += Sprintf(", \"/r%d\": {\"location\": \"/r%d\"}", i, i + 1);
  }
  server_->SetRoutes(routes + "}");
  Response ten = Fetch(Url("/r1"));
  ASSERT_EQ(ten.failure, Failure::kNone) << ten.err.text();
  EXPECT_EQ(ten.body, "end");
  Response eleven = Fetch(Url("/r0"));
  EXPECT_EQ(eleven.failure, Failure::kSend);
  // The error names /r11, the target of the refused eleventh redirect, and not the URL first asked
  // for or the last one fetched.
  EXPECT_EQ(eleven.err.text(), Sprintf(msg::kRequestError, Quote(Url("/r11")),
                                       Sprintf(msg::kTooManyRedirects, kMaxRedirects)));
}

TEST_F(HttpTest, CookieFollowsOnlyToTheSameHostOrASubdomain) {
  const std::string port = std::to_string(server_->port());
  server_->SetRoutes(R"({
    "/same": {"location": "/same2"}, "/same2": {"location": "https://sub.localhost:{port}/sub"},
    "/sub": {"location": "https://127.0.0.1:{port}/other"},
    "/other": {"location": "https://localhost:{port}/back"}, "/back": {"body": "end"}})");
  Response r = Fetch(Url("/same"), {{"X-Kept", "yes"}}, "sid=secret");
  ASSERT_EQ(r.failure, Failure::kNone) << r.err.text();
  EXPECT_EQ(r.body, "end");
  struct Want {
    const char* path;
    const char* host;
    bool cookie;
  };
  const Want want[] = {{"/same", "localhost", true},
                       {"/same2", "localhost", true},
                       {"/sub", "sub.localhost", true},
                       {"/other", "127.0.0.1", false},
                       {"/back", "localhost", false}};  // once dropped, never sent again
  auto reqs = NewRequests();
  // Has to be an ASSERT, since the loop below indexes want by the position in reqs.
  ASSERT_EQ(reqs.size(), std::size(want));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(reqs[i].path, want[i].path);
    EXPECT_EQ(reqs[i].Header("Host"), std::string(want[i].host) + ":" + port);
    EXPECT_EQ(reqs[i].Header("Cookie").has_value(), want[i].cookie);
    EXPECT_EQ(reqs[i].Header("X-Kept"), "yes");
  }
}

// Covers both ways to a plain server: asked directly, and through a redirect from https. The host
// is localhost in both, so only the scheme can be the reason for withholding the cookie.
TEST_F(HttpTest, CookieNeverGoesInTheClear) {
  auto plain = HttpsServer::Start(R"({"/": {"body": "ok"}})", true);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  server_->SetRoutes(Sprintf(R"({"/": {"location": "%s"}})", (*plain)->Url("localhost", "/")));
  for (const std::string& url : {(*plain)->Url("localhost", "/"), Url("/")}) {
    SCOPED_TRACE(url);
    Response r = Fetch(url, {}, "sid=secret");
    ASSERT_EQ(r.failure, Failure::kNone) << r.err.text();
    EXPECT_EQ(r.body, "ok");
  }
  auto reqs = (*plain)->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& req : reqs) {
    EXPECT_FALSE(req.Header("Cookie").has_value());
  }
  ASSERT_EQ(NewRequests().size(), 1u);
  // Shows that the cookie did go out on the https hop; without this, a client that never sent
  // cookies would pass too.
  EXPECT_EQ(NewRequests()[0].Header("Cookie"), "sid=secret");
}

// OpenSSL finds certificates in such a folder by file names made from a hash of the subject, so
// copying the CA file is not enough and "openssl rehash" must add those names.
TEST_F(HttpTest, RootsComeFromTheEnvironmentOrTheSystem) {
  server_->SetRoutes(R"({"/": {"body": "ok"}})");
  // A hashed folder, as SSL_CERT_DIR names one.
  const std::string dir = Certs().dir + "/hashed";
  ASSERT_EQ(system(("mkdir -p " + dir + " && cp " + Certs().ca_file + " " + dir +
                    " && openssl rehash " + dir)
                       .c_str()),
            0);
  {
    // Cleared so that the folder alone can supply the test CA.
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv with_dir("SSL_CERT_DIR", dir);
    Response r = Fetch(Url("/"));
    EXPECT_EQ(r.failure, Failure::kNone) << r.err.text();
  }
  // The system's roots do not hold the test CA.
  ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  // Must fail although the fetch above succeeded, so a connection pooled under the earlier roots
  // may not serve this request.
  EXPECT_EQ(Fetch(Url("/")).failure, Failure::kSend);
}

// Covers the two checks separately: first a wrong CA with the right host name, then, once the
// inner scope has ended, the right CA with a host the certificate does not name.
TEST_F(HttpTest, UntrustedOrMismatchedCertificateGivesNoAnswer) {
  server_->SetRoutes(R"({"/": {"body": "ok"}})");
  {
    ScopedEnv other("SSL_CERT_FILE", Certs().other_ca_file);
    Response r = Fetch(Url("/"));
    EXPECT_EQ(r.failure, Failure::kSend);
    EXPECT_EQ(r.err.text(),
              Sprintf(msg::kRequestError, Quote(Url("/")),
                      "SSL certificate problem: unable to get local issuer certificate"));
  }
  // The certificate does not name this host, though it resolves to loopback.
  Response r = Fetch(Url("/", "other.localhost"));
  EXPECT_EQ(r.failure, Failure::kSend);
  EXPECT_EQ(r.err.text(),
            Sprintf(msg::kRequestError, Quote(Url("/", "other.localhost")),
                    "SSL: no alternative certificate subject name matches target host name "
                    "'other.localhost'"));
  // Both handshakes failed before the GET was written, so the server has no request to show.
  EXPECT_TRUE(NewRequests().empty());
}

TEST_F(HttpTest, UsesTheProxyUnlessNoProxyExemptsTheHost) {
  server_->SetRoutes(R"({"/": {"body": "ok"}})");
  const std::string target = "localhost:" + std::to_string(server_->port());
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(var);
    // A proxy of its own, so that no tunnel kept from before can serve the request.
    auto proxy = testing::ConnectProxy::Start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    ScopedEnv via(var, (*proxy)->Url());
    Response r = Fetch(Url("/"));
    ASSERT_EQ(r.failure, Failure::kNone) << r.err.text();
    EXPECT_EQ(r.body, "ok");
    // Exactly one tunnel, asked for by host name and port.
    EXPECT_EQ((*proxy)->Targets(), std::vector<std::string>{target});
  }
  // A proxy that refuses every connection: only a direct request can succeed.
  ScopedEnv dead("HTTPS_PROXY", "http://127.0.0.1:1");
  // Establishes that the dead proxy really is used; only then do the successes below prove that
  // the exemption works.
  EXPECT_EQ(Fetch(Url("/")).failure, Failure::kSend);
  for (const char* exempt : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(exempt);
    ScopedEnv no(exempt, "localhost");
    Response direct = Fetch(Url("/"));
    EXPECT_EQ(direct.failure, Failure::kNone) << direct.err.text();
    EXPECT_EQ(direct.body, "ok");
  }
}

// Peers that never stop sending keep libcurl, or OpenSSL inside it, reading:
// a proxy that refuses the tunnel with a body it never ends, and a TLS peer that
// feeds the handshake records it skips, directly or through a tunnel. Only the
// client's own hard deadline ends the request.
TEST_F(HttpTest, PeersThatNeverStopEndAtTheTimeOut) {
  constexpr auto kTimeout = std::chrono::seconds(3);
  // Far below the minute that the peers keep sending for.
  constexpr auto kMargin = std::chrono::seconds(3);
  auto flood = testing::TlsFlood::Start();
  ASSERT_TRUE(flood.ok()) << flood.error().text();
  using Mode = testing::ConnectProxy::Mode;
  struct Case {
    const char* name;
    std::optional<Mode> proxy;
    std::string url;
  };
  const Case cases[] = {
      {"a proxy that refuses without end", Mode::kRefuse, Url("/")},
      {"a TLS handshake without end", std::nullopt, (*flood)->Url("/")},
      {"the same through a tunnel", Mode::kFlood, Url("/")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::ConnectProxy> proxy;
    std::optional<ScopedEnv> via;
    if (c.proxy) {
      auto started = testing::ConnectProxy::Start(*c.proxy);
      ASSERT_TRUE(started.ok()) << started.error().text();
      proxy = std::move(*started);
      via.emplace("HTTPS_PROXY", proxy->Url());
    }
    Request req;
    req.url = c.url;
    req.timeout = kTimeout;
    const auto start = std::chrono::steady_clock::now();
    Response r = Get(req);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.failure, Failure::kSend);
    EXPECT_TRUE(r.err.text().starts_with(
        Sprintf("Get %s: Operation timed out after ", Quote(req.url))))
        << r.err.text();
    EXPECT_LT(took, kTimeout + kMargin);
    if (proxy != nullptr) {
      EXPECT_EQ(proxy->Targets(),
                std::vector<std::string>{"localhost:" + std::to_string(server_->port())});
    }
  }
  EXPECT_TRUE(NewRequests().empty());
}

// The same time-out gives two kinds of failure, depending on whether the head has arrived: kSend
// with the "Get URL" prefix before it, kBody with the bare cause after it.
TEST_F(HttpTest, TimeOutTellsNoAnswerFromABrokenBody) {
  server_->SetRoutes(R"({"/head": {"head_delay": 20, "body": "late"},
                         "/body": {"stall_body": 20, "body": "0123456789"}})");
  Request req;
  req.timeout = std::chrono::seconds(3);
  req.url = Url("/head");
  Response head = Get(req);
  EXPECT_EQ(head.failure, Failure::kSend);
  EXPECT_TRUE(
      head.err.text().starts_with(Sprintf("Get %s: Operation timed out after ", Quote(req.url))))
      << head.err.text();
  req.url = Url("/body");
  Response body = Get(req);
  EXPECT_EQ(body.failure, Failure::kBody);
  EXPECT_TRUE(body.err.text().starts_with("Operation timed out after ")) << body.err.text();
  EXPECT_TRUE(body.body.empty());
}

TEST_F(HttpTest, DeclinedBodyIsNotRead) {
  server_->SetRoutes(R"({"/": {"status": 404, "stall_body": 30, "body": "0123456789"}})");
  Request req;
  req.url = Url("/");
  // The body stalls, so a client that went on reading after read_body returned false would run
  // into this time-out and report kBody instead of kNone.
  req.timeout = std::chrono::seconds(20);
  // Starts at 0, which is no HTTP status, so finding 404 later proves that the callback was
  // called.
  int asked = 0;
  req.read_body = [&asked](int status) {
    asked = status;
    return false;
  };
  Response r = Get(req);
  EXPECT_EQ(r.failure, Failure::kNone) << r.err.text();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(asked, 404);
  EXPECT_TRUE(r.body.empty());
}

// A line break inside a value would end the field and start a new one, here X-Evil. The URL itself
// parses, so the refusal counts as kSend and not kBuild, and its text names the field but never
// shows the value.
TEST_F(HttpTest, RefusesFieldsThatWouldSplitTheHead) {
  server_->SetRoutes(R"({"/": {"body": "ok"}})");
  struct Case {
    const char* name;
    std::vector<Field> fields;
    std::string cookie;
    std::string want;
  };
  const std::string url = Url("/");
  const Case cases[] = {
      {"line feed in the cookie",
       {},
       "a=b\r\nX-Evil: 1",
       "invalid header field value for \"Cookie\""},
      {"line feed in a value",
       {{"X-A", "1\nX-Evil: 1"}},
       "",
       "invalid header field value for \"X-A\""},
      {"blank in a name", {{"X A", "1"}}, "", "invalid header field name \"X A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Fetch(url, c.fields, c.cookie);
    EXPECT_EQ(r.failure, Failure::kSend);
    EXPECT_EQ(r.err.text(), Sprintf(msg::kRequestError, Quote(url), c.want));
  }
  // The refusal has to come before anything is sent.
  EXPECT_TRUE(NewRequests().empty());
}

TEST_F(HttpTest, UnparsableUrlIsABuildFailure) {
  Response r = Fetch("no scheme here");
  EXPECT_EQ(r.failure, Failure::kBuild);
  // The cause after the prefix is left open, as its wording is not the client's own.
  EXPECT_TRUE(r.err.text().starts_with("parse \"no scheme here\": ")) << r.err.text();
}

// Several tasks share the pool; under ASan this also checks the handle hand-over.
TEST_F(HttpTest, ServesSeveralThreadsAtOnce) {
  server_->SetRoutes(R"({"/": {"body": "ok", "encoding": "gzip"}})");
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  // One counter per thread, sized before the threads start, so they write to separate elements
  // without a lock. The elements are int because std::vector<bool> packs its flags into shared
  // words, and writing those at the same time would be a data race.
  std::vector<int> good(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < kEach; ++i) {
        Response r = Fetch(Url("/"));
        // Adds 1 for each whole, decoded answer, so a thread without failures ends at kEach, 5.
        good[t] += r.failure == Failure::kNone && r.body == "ok";
      }
    });
  }
  for (auto& th : threads) {
    // All threads must be joined before good is read, and before it goes out of scope, since they
    // hold it by reference.
    th.join();
  }
  EXPECT_EQ(good, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace vandril::http
