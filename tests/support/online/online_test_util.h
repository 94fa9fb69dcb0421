#pragma once
// Shared by the online unit's tests: captured console lines, a private working
// folder for the answer log, and the geolocation and echo settings pointed at
// the HTTPS test server.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/https/https_server_test.h"
#include "tests/support/log/log_capture.h"

namespace vandril::online {

// Logger lines (date prefix cut off) and standard output lines.
using CaptureSink = testing::LogCapture;

// Runs the scope in a fresh temporary working folder, removed afterwards.
class TempCwd {
 public:
  TempCwd() {
    std::string tmpl = "/tmp/vdl-online-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      dir_ = tmpl;
      old_ = std::filesystem::current_path();
      std::filesystem::current_path(dir_);
    }
  }
  ~TempCwd() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::current_path(old_, ec);
      std::filesystem::remove_all(dir_, ec);
    }
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::filesystem::path old_;
};

// A 459-character cookie of seven pairs, like a signed-in visit's; no output
// and no file may ever show any of it.
inline const std::string kCookie =
    "token=" + std::string(402, 'T') + "; uid=u1; vid=v2; sid=s3; lang=zh; tz=8; sig=Zz9Yy8";
// Its longest distinctive part, searched for in everything written.
inline const std::string kCookieMark = std::string(402, 'T');
inline constexpr char kGeoPath[] = "/ip/geo/v1/district";
inline constexpr char kEchoPath[] = "/";

// Starts one HTTPS server for the suite; each test gets a fresh working folder,
// captured console lines and the three settings pointed at the server.
class OnlineTest : public testing::HttpsServerTest {
 protected:
  // The cookie shows in no line and no file, whatever the test did.
  void TearDown() override {
    for (const auto& line : sink_.Logged()) {
      EXPECT_EQ(line.find(kCookieMark), std::string::npos) << "logged";
    }
    for (const auto& line : sink_.Printed()) {
      EXPECT_EQ(line.find(kCookieMark), std::string::npos) << "printed";
    }
    EXPECT_EQ(testing::ReadFileForTest("response.json").find(kCookieMark), std::string::npos);
  }

  TempCwd cwd_;
  CaptureSink sink_;
  testing::ScopedEnv geo_url_{"GEO_API_URL", Url(kGeoPath)};
  testing::ScopedEnv cookie_{"GEO_API_COOKIE", kCookie};
  testing::ScopedEnv addr_url_{"PUBLIC_ADDR_URL", Url(kEchoPath)};
};

}  // namespace vandril::online
