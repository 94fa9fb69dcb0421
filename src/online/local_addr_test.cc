// The public-address probe against the HTTPS test server.

#include "online/local_addr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "online/curl.h"
#include "online/messages.h"
#include "platform/format.h"
#include "platform/http_messages.h"
#include "tests/support/online/online_test_util.h"

namespace vandril::online {
namespace {

using testing::ScopedEnv;

class LocalAddrTest : public OnlineTest {};

TEST_F(LocalAddrTest, ReturnsTheBodyLessTrailingLineFeeds) {
  struct Case {
    const char* name;
    std::string route;
    std::string want;
  };
  const Case cases[] = {
      {"one line feed", R"({"body": "203.0.113.7\n"})", "203.0.113.7"},
      {"several line feeds", R"({"body": "203.0.113.7\n\n\n"})", "203.0.113.7"},
      {"carriage return stays", R"({"body": "203.0.113.7\r\n"})", "203.0.113.7\r"},
      {"blanks and leading line feeds stay", R"({"body": "\n 203.0.113.7\t\n"})",
       "\n 203.0.113.7\t"},
      {"empty body", R"({"body": ""})", ""},
      {"line feeds only", R"({"body": "\n\n"})", ""},
      {"status not examined", R"({"status": 500, "body": "oops\n"})", "oops"},
      {"NULL itself", R"({"body": "NULL"})", "NULL"},
      {"a NUL byte and what follows stay", R"({"body": "203.0.113.254\u0000<html>\n"})",
       std::string("203.0.113.254\0<html>", 20)},
      {"gzip removed", R"({"body": "203.0.113.7\n", "encoding": "gzip"})", "203.0.113.7"},
      {"redirect followed", R"({"location": "/b"})", "198.51.100.9"},
      {"at the bound", Sprintf(R"({"body": "%s"})", std::string(kMaxEchoBytes, 'a')),
       std::string(kMaxEchoBytes, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRoutes(Sprintf(R"({"/": %s, "/b": {"body": "198.51.100.9\n"}})", c.route));
    CaptureSink sink;
    EXPECT_EQ(GetLocalIpv4Addr(), c.want);
    EXPECT_EQ(sink.Printed(), std::vector<std::string>{Sprintf(msg::kProbeAddress, c.want,
                                                               static_cast<int>(c.want.size()))});
    EXPECT_TRUE(sink.Logged().empty());
  }
}

TEST_F(LocalAddrTest, SendsNoFieldsOfItsOwn) {
  server_->SetRoutes(R"({"/": {"body": "203.0.113.7"}})");
  ASSERT_EQ(GetLocalIpv4Addr(), "203.0.113.7");
  auto reqs = NewRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/");
  // The count makes a fourth field fail the test, which the three lookups below would not notice.
  ASSERT_EQ(reqs[0].headers.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Host"), "localhost:" + std::to_string(server_->port()));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "vandril/1.0");
  EXPECT_EQ(reqs[0].Header("Accept-Encoding"), "gzip");
}

TEST_F(LocalAddrTest, FailuresPrintTheirLineAndGiveNull) {
  const std::string at_bound(kMaxEchoBytes, 'a');
  server_->SetRoutes(Sprintf(R"({"/head": {"head_delay": 20, "body": "x"},
                                 "/body": {"stall_body": 20, "body": "203.0.113.7\n"},
                                 "/long": {"body": "%sa"},
                                 "/long-lf": {"body": "%s\n"},
                                 "/long-gzip": {"body": "%sa", "encoding": "gzip"}})",
                             at_bound, at_bound, at_bound));
  const std::string too_long = Sprintf(http::msg::kBodyTooLarge, kMaxEchoBytes);
  const std::string refused = "https://127.0.0.1:1/";
  struct Case {
    const char* name;
    std::optional<std::string> url;  // nullopt unsets it
    std::string want;                // the printed line starts so
    std::optional<std::string> ca;   // replaces the trusted roots
  };
  const Case cases[] = {
      {"not set", std::nullopt, Sprintf(msg::kProbeRequestFailed, "PUBLIC_ADDR_URL is not set")},
      {"refused", refused,
       Sprintf("请求失败: Get %s: Failed to connect to 127.0.0.1 port 1", Quote(refused))},
      {"unusable url", "not a url", "请求失败: parse \"not a url\": "},
      {"untrusted certificate", Url("/"),
       Sprintf("请求失败: Get %s: SSL certificate problem", Quote(Url("/"))),
       testing::Certs().other_ca_file},
      {"head never comes", Url("/head"),
       Sprintf("请求失败: Get %s: Operation timed out after ", Quote(Url("/head")))},
      {"body stalls", Url("/body"), "读取响应失败: Operation timed out after "},
      {"one byte past the bound", Url("/long"), Sprintf(msg::kProbeReadFailed, too_long)},
      {"past it with the line feed", Url("/long-lf"), Sprintf(msg::kProbeReadFailed, too_long)},
      {"past it once gzip is removed", Url("/long-gzip"),
       Sprintf(msg::kProbeReadFailed, Sprintf(http::msg::kDecodedTooLarge, kMaxEchoBytes))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv url("PUBLIC_ADDR_URL", c.url);
    std::optional<ScopedEnv> ca;
    if (c.ca) {
      ca.emplace("SSL_CERT_FILE", c.ca);
    }
    CaptureSink sink;
    EXPECT_EQ(GetLocalIpv4Addr(std::chrono::seconds(3)), msg::kNoAddress);
    auto printed = sink.Printed();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with(c.want)) << printed[0];
    EXPECT_TRUE(printed[0].ends_with("\n"));
    EXPECT_TRUE(sink.Logged().empty());
  }
}

}  // namespace
}  // namespace vandril::online
