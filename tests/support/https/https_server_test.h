#pragma once
// A GoogleTest base for suites that share one HTTPS test server: the server
// starts once per suite; each test trusts its CA, runs without proxies and sees
// only the requests it caused.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/https/https_server.h"

namespace vandril::testing {

class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = HttpsServer::Start("{}");
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  /// "https://HOST:PORT" + path for the suite's server.
  static std::string Url(std::string_view path, std::string_view host = "localhost") {
    return server_ != nullptr ? server_->Url(host, path) : "";
  }
  /// Requests recorded since the test began.
  std::vector<RecordedRequest> NewRequests() const {
    auto all = server_->Requests();
    return {all.begin() + static_cast<long>(seen_), all.end()};
  }

  static inline HttpsServer* server_ = nullptr;
  size_t seen_ = server_ != nullptr ? server_->Requests().size() : 0;
  ScopedEnv ca_{"SSL_CERT_FILE", Certs().ca_file};
  ScopedEnv ca_dir_{"SSL_CERT_DIR", std::nullopt};
  ScopedEnv proxy_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv proxy_lower_{"https_proxy", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv no_proxy_{"NO_PROXY", std::nullopt};
};

}  // namespace vandril::testing
