// The public address recorded through the real echo request, against the HTTPS
// test server: what the probe answers is what the store and "cn.json" get.

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store.h"
#include "engine/store_json.h"
#include "tests/support/https/https_server_test.h"
#include "tests/support/log/log_capture.h"

namespace vandril::engine {
namespace {

namespace stdfs = std::filesystem;

// Copies the keys under the lock; they come out in map order, so tests can compare whole vectors.
std::vector<std::string> Keys() {
  std::lock_guard<std::mutex> lock(ProcessedMutex);
  std::vector<std::string> keys;
  for (const auto& [key, time] : ProcessedIPMap) {
    keys.push_back(key);
  }
  return keys;
}

// Runs each test in its own temporary directory, because the store saves to a relative path, and
// empties the process-wide map before and after so that no entry leaks between tests.
class WriteLocalAddrEchoTest : public testing::HttpsServerTest {
 protected:
  void SetUp() override {
    HttpsServerTest::SetUp();
    std::string tmpl = (stdfs::temp_directory_path() / "vdl-echo-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(dir_);
    std::lock_guard<std::mutex> lock(ProcessedMutex);
    ProcessedIPMap.clear();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(ProcessedMutex);
      ProcessedIPMap.clear();
    }
    // Step out of the directory before removing it; some platforms refuse to delete the current
    // one.
    stdfs::current_path(old_cwd_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    stdfs::remove_all(dir_, ec);
  }

  std::string CnJson() const { return testing::ReadFileForTest("cn.json"); }

  stdfs::path dir_;
  stdfs::path old_cwd_;
  testing::LogCapture log_;  // keeps the probe's line off the console
};

TEST_F(WriteLocalAddrEchoTest, RecordsWhatTheEchoServiceAnswers) {
  struct Case {
    const char* name;
    const char* routes;
    std::vector<std::string> want_keys;
  } cases[] = {
      {"address and line feed", R"({"/": {"body": "203.0.113.7\n"}})", {"203.0.113.7"}},
      {"error page is still an answer", R"({"/": {"status": 500, "body": "198.51.100.9"}})",
       {"198.51.100.9"}},
      {"empty body gives the empty key", R"({"/": {"body": "\n\n"}})", {""}},
  };
  testing::ScopedEnv url("PUBLIC_ADDR_URL", Url("/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(ProcessedMutex);
      // Without this, addresses from earlier cases would still be listed by Keys.
      ProcessedIPMap.clear();
    }
    server_->SetRoutes(c.routes);
    WriteLocalAddr();
    EXPECT_EQ(Keys(), c.want_keys);
    // Taken only after WriteLocalAddr and Keys have returned, as both lock this mutex. Encoding
    // the live map gives the expected text without knowing the recorded time.
    std::lock_guard<std::mutex> lock(ProcessedMutex);
    EXPECT_EQ(CnJson(), *EncodeStore(ProcessedIPMap));
  }
}

TEST_F(WriteLocalAddrEchoTest, FailedRequestRecordsNothingButStillSaves) {
  // A port nobody listens on: the request fails and the probe gives "NULL".
  testing::ScopedEnv url("PUBLIC_ADDR_URL", "https://127.0.0.1:1/");
  // Shows that the file checked below was made by WriteLocalAddr.
  ASSERT_FALSE(stdfs::exists("cn.json"));
  WriteLocalAddr();
  EXPECT_EQ(Keys(), std::vector<std::string>{});
  // An empty map encodes as the two braces and a line feed.
  EXPECT_EQ(CnJson(), "{}\n");
}

}  // namespace
}  // namespace vandril::engine
