// The geolocation lookup and its answer log, against the HTTPS test server.

#include "online/curl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "online/messages.h"
#include "platform/format.h"
#include "tests/support/online/online_test_util.h"

namespace vandril::online {
namespace {

using testing::ReadFileForTest;
using testing::ScopedEnv;

// Gives the permission bits, set-id and sticky bits included, without the file type. A failed stat
// gives 0, which no expectation here asks for, so a missing file fails the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The relative file names and the entry count at the end of the second test rely on cwd_ giving
// each test an empty working directory.
class SaveBytesToFileTest : public ::testing::Test {
 protected:
  TempCwd cwd_;
};

TEST_F(SaveBytesToFileTest, CreatesOwnerOnlyAndAppendsToWhatIsThere) {
  ASSERT_FALSE(SaveBytesToFile("one\n", "new.json", true));
  EXPECT_EQ(ModeOf("new.json"), 0600u);
  // The test makes this file itself, so that an append to an existing file can be told from a
  // creation: mode 0600 belongs to creation alone, and 0644 must survive both appends.
  std::ofstream("old.json") << "kept\n";
  // The mode std::ofstream creates with depends on the umask, so it is set outright.
  ASSERT_EQ(chmod("old.json", 0644), 0);
  ASSERT_FALSE(SaveBytesToFile("two\n", "old.json", true));
  // Nothing is put between appends: "two" is followed by a line feed because its data had one, and
  // "three" ends the file without one.
  ASSERT_FALSE(SaveBytesToFile("three", "old.json", false));
  EXPECT_EQ(ModeOf("old.json"), 0644u);
  EXPECT_EQ(ReadFileForTest("old.json"), "kept\ntwo\nthree");
}

TEST_F(SaveBytesToFileTest, ReportsEachStepWithItsCause) {
  std::filesystem::create_directory("dir");
  struct Case {
    const char* name;
    std::string file;
    std::string want;
    int want_errno;
  };
  // In each row the steps before the named one succeed. A directory cannot be opened for writing,
  // /dev/full opens but refuses the write, and /dev/null takes the write but refuses the fsync.
  const Case cases[] = {
      {"empty name", "", msg::kEmptyFilename, 0},
      {"open", "dir", "failed to open file \"dir\": open dir: is a directory", EISDIR},
      {"write", "/dev/full",
       "failed to write to file \"/dev/full\": write /dev/full: no space left on device", ENOSPC},
      {"sync", "/dev/null",
       "failed to sync data to disk for file \"/dev/null\": sync /dev/null: invalid argument",
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = SaveBytesToFile("x", c.file, true);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.sys_errno(), c.want_errno);
    EXPECT_EQ(err.cause() != nullptr, c.want_errno != 0);  // "%w" keeps the cause
  }
  // The one entry is "dir": the empty name must not have created a file, and the device paths lie
  // outside the working directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), {}), 1);
}

class CurlTest : public OnlineTest {};

// Continent "A" and country "B" give the position "AB", with no separator between them.
constexpr char kSuccess[] = R"({"code":"Success","data":{"continent":"A","country":"B"}})";

// Pastes `route` in as raw JSON, so it must be a complete JSON value. The key is the path without
// a query.
std::string Route(const std::string& route) { return Sprintf("{\"%s\": %s}", kGeoPath, route); }

// Every row of the lookup's outcomes: what is logged, printed, appended, returned.
TEST_F(CurlTest, EachOutcomeLogsPrintsAndAppendsAsDocumented) {
  const std::string query = Url(kGeoPath) + "?ip=1.2.3.4";
  const std::string send_failed =
      Sprintf(msg::kSendRequestFailed, Sprintf("Get %s: Failed to connect to 127.0.0.1 port 1",
                                               Quote("https://127.0.0.1:1/x?ip=1.2.3.4")));
  const std::string decode_fault = Sprintf(msg::kWrongKind, "number", "code", "string");
  const std::string empty_fault =
      "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
      "input; expected '[', '{', or a literal";
  const std::string nul_fault =
      "parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
      "last read: '\"Success\"}<U+0000>'; expected end of input";
  struct Case {
    const char* name;
    std::string ip = "1.2.3.4";
    std::string route;                      // the endpoint's route
    std::optional<std::string> geo_url;     // replaces the server's; "" unsets it
    bool log_is_dir = false;                // "response.json" is a directory
    std::string logged;                     // the one logger line, "" for none
    bool logged_is_prefix = false;          // the client's cause has varying words
    std::string printed;                    // the one line on standard output
    std::optional<std::string> answer_log;  // nullopt: no file
    std::string position;
    std::string err;   // "" for none; "=" for the logged line
    bool sent = true;  // the request reached the server
  };
  const std::string success = nlohmann::json{{"body", kSuccess}}.dump();
  const Case cases[] = {
      {.name = "invalid address",
       .ip = "01.2.3.4",
       .route = success,
       .logged = Sprintf(msg::kInvalidIp, "01.2.3.4"),
       .err = "=",
       .sent = false},
      {.name = "url not set",
       .route = success,
       .geo_url = "",
       .logged = Sprintf(msg::kBuildRequestFailed, "GEO_API_URL is not set"),
       .err = "=",
       .sent = false},
      {.name = "url does not parse",
       .route = success,
       .geo_url = "https://[bad/x",
       .logged = Sprintf(msg::kBuildRequestFailed, "parse \"https://[bad/x?ip=1.2.3.4\": "),
       .logged_is_prefix = true,
       .err = "=",
       .sent = false},
      {.name = "no answer",
       .route = success,
       .geo_url = "https://127.0.0.1:1/x",
       .logged = send_failed,
       .logged_is_prefix = true,
       .err = "=",
       .sent = false},
      {.name = "status 404, body left unread",
       .route = R"({"status": 404, "stall_body": 30, "body": "nope"})",
       .logged = Sprintf(msg::kBadStatus, 404),
       .err = "="},
      {.name = "other 2xx fails too",
       .route = R"({"status": 203, "body": "{}"})",
       .logged = Sprintf(msg::kBadStatus, 203),
       .err = "="},
      {.name = "coding cannot be removed",
       .route = R"({"body_hex": "0011", "headers": {"Content-Encoding": "gzip"}})",
       .logged = Sprintf(msg::kReadBodyFailed, "gzip: incorrect header check"),
       .err = "="},
      {.name = "append fails, answer still used",
       .route = success,
       .log_is_dir = true,
       .logged =
           Sprintf(msg::kSaveResponseFailed,
                   "failed to open file \"response.json\": open response.json: is a directory"),
       .position = "AB"},
      {.name = "does not decode",
       .route = R"({"body": "{\"code\":200}"})",
       .printed = Sprintf(msg::kParseJsonLine, decode_fault),
       .answer_log = "{\"code\":200}\n",
       .err = Sprintf(msg::kParseJsonFailed, decode_fault)},
      {.name = "a NUL byte and junk after the value",
       .route = R"({"body_hex": "7b22636f6465223a2253756363657373227d006a756e6b"})",
       .printed = Sprintf(msg::kParseJsonLine, nul_fault),
       .answer_log = std::string("{\"code\":\"Success\"}\0junk\n", 24),
       .err = Sprintf(msg::kParseJsonFailed, nul_fault)},
      {.name = "empty body",
       .route = R"({"body": ""})",
       .printed = Sprintf(msg::kParseJsonLine, empty_fault),
       .answer_log = "\n",
       .err = Sprintf(msg::kParseJsonFailed, empty_fault)},
      {.name = "code differs in letter case",
       .route = R"({"body": "{\"code\":\"SUCCESS\"}"})",
       .logged = Sprintf(msg::kUnexpectedCode, "SUCCESS"),
       .answer_log = "{\"code\":\"SUCCESS\"}\n",
       .err = "="},
      {.name = "no code",
       .route = R"({"body": "null"})",
       .logged = Sprintf(msg::kUnexpectedCode, ""),
       .answer_log = "null\n",
       .err = "="},
      {.name = "success without data",
       .route = R"({"body": "{\"code\":\"Success\",\"data\":null}"})",
       .answer_log = "{\"code\":\"Success\",\"data\":null}\n"},
      {.name = "success, br coded, body ending in a line feed",
       .route =
           R"({"body": "{\"code\":\"Success\",\"data\":{\"continent\":\"亚洲\",\"country\":\"日本\"}}\n", "encoding": "br"})",
       .answer_log =
           "{\"code\":\"Success\",\"data\":{\"continent\":\"亚洲\",\"country\":\"日本\"}}\n\n",
       .position = "亚洲日本"},
      {.name = "success, a NUL inside the continent is kept",
       .route =
           R"({"body": "{\"code\":\"Success\",\"data\":{\"continent\":\"A\\u0000\",\"country\":\"中国\"}}"})",
       .answer_log =
           "{\"code\":\"Success\",\"data\":{\"continent\":\"A\\u0000\",\"country\":\"中国\"}}\n",
       .position = std::string("A\0中国", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all("response.json", ec);
    if (c.log_is_dir) {
      std::filesystem::create_directory("response.json");
    }
    server_->SetRoutes(Route(c.route));
    const size_t before = server_->Requests().size();
    std::optional<ScopedEnv> url;
    if (c.geo_url) {
      url.emplace("GEO_API_URL", c.geo_url->empty() ? std::nullopt : c.geo_url);
    }
    CaptureSink sink;
    Answer got = curl_(c.ip);
    auto logged = sink.Logged();
    if (c.logged.empty()) {
      EXPECT_TRUE(logged.empty()) << logged[0];
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(c.logged_is_prefix ? logged[0].starts_with(c.logged)
                                     : logged[0] == c.logged + "\n")
          << logged[0];
    }
    EXPECT_EQ(sink.Printed(),
              c.printed.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.printed});
    if (c.answer_log) {
      EXPECT_EQ(ReadFileForTest("response.json"), *c.answer_log);
    } else if (!c.log_is_dir) {
      EXPECT_FALSE(std::filesystem::exists("response.json"));
    }
    EXPECT_EQ(got.position, c.position);
    EXPECT_EQ(got.err.text(), c.err == "=" ? logged.at(0).substr(0, logged[0].size() - 1) : c.err);
    EXPECT_EQ(got.err.cause(), nullptr);
    EXPECT_EQ(server_->Requests().size() - before, c.sent ? 1u : 0u);
  }
}

// The request on the wire: path, query and exactly the browser's fields, the
// Cookie included; checked against a golden copy kept apart from the code.
TEST_F(CurlTest, SendsTheBrowserFieldsAndTheAddressUnescaped) {
  server_->SetRoutes(Sprintf(R"({"%s": {"body": %s}})", kGeoPath, nlohmann::json(kSuccess).dump()));
  // The colons of the IPv6 forms must arrive as they are, not as %3A.
  for (const char* ip : {"1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4"}) {
    SCOPED_TRACE(ip);
    const size_t before = server_->Requests().size();
    Answer got = curl_(ip);
    EXPECT_EQ(got.err.text(), "");
    EXPECT_EQ(got.position, "AB");
    auto reqs = server_->Requests();
    // Guards reqs.back() and shows that one lookup sends one request.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, std::string(kGeoPath) + "?ip=" + ip);
    std::string fields;
    for (const auto& [name, value] : req.headers) {
      // The server's port varies and the Cookie's value stays out of the golden copy, so both are
      // replaced. The Cookie's value is compared separately below. The other fields are compared
      // by name, value and the order in which req.headers gives them.
      fields += name == "Host"     ? "Host: localhost:PORT"
                : name == "Cookie" ? "Cookie: COOKIE"
                                   : name + ": " + value;
      fields += "\n";
    }
    EXPECT_EQ(fields,
              ReadFileForTest(VANDRIL_SOURCE_DIR "/src/online/testdata/geo_request.golden"));
    EXPECT_EQ(req.Header("Cookie"), kCookie);
  }
  // Without the variable the Cookie field must be absent altogether, not sent empty, and the
  // lookup must still succeed.
  ScopedEnv no_cookie("GEO_API_COOKIE", std::nullopt);
  EXPECT_EQ(curl_("1.2.3.4").position, "AB");
  EXPECT_FALSE(server_->Requests().back().Header("Cookie").has_value());
}

// The real 10-second limit, once: a head that never comes and a body that stalls,
// side by side, each ending with its own line.
TEST_F(CurlTest, TenSecondLimitEndsAStalledHeadOrBody) {
  // The keys carry the query, so the two addresses get different answers from one path. Both
  // stalls last 30 seconds, well past the limit, so it is the client that gives up.
  server_->SetRoutes(Sprintf(R"({"%s?ip=192.0.2.1": {"head_delay": 30, "body": "{}"},
                                 "%s?ip=192.0.2.2": {"stall_body": 30, "body": %s}})",
                             kGeoPath, kGeoPath, nlohmann::json(kSuccess).dump()));
  // Each thread writes an Answer of its own, and both are read only after the joins, so no lock is
  // needed. Side by side the two waits cost about ten seconds and not twenty.
  Answer head, body;
  std::thread a([&head] { head = curl_("192.0.2.1"); });
  std::thread b([&body] { body = curl_("192.0.2.2"); });
  a.join();
  b.join();
  // The client reports when it gave up, in milliseconds: ten seconds in, or a
  // little later on a busy machine (the stalled answers would end at 30 s).
  auto ends_at_ten_seconds = [](const std::string& text, const std::string& before) {
    const std::string lead = before + "Operation timed out after ";
    if (!text.starts_with(lead)) {
      return false;
    }
    // strtol stops at the first character that is not a digit: "10001 milliseconds" gives 10001.
    const long ms = std::strtol(text.c_str() + lead.size(), nullptr, 10);
    // The lower bound forgives a timer that fires a little early; the upper one stays clear of the
    // 30-second stalls.
    return ms >= 9900 && ms < 25000;
  };
  const std::string head_url = Quote(Url(kGeoPath) + "?ip=192.0.2.1");
  // A send failure names the quoted URL before the client's reason; the read failure below does
  // not, so formatting it with "" gives the whole text before the reason.
  EXPECT_TRUE(ends_at_ten_seconds(head.err.text(),
                                  Sprintf(msg::kSendRequestFailed, "Get " + head_url + ": ")))
      << head.err.text();
  EXPECT_TRUE(ends_at_ten_seconds(body.err.text(), Sprintf(msg::kReadBodyFailed, "")))
      << body.err.text();
  // One line for each failed lookup, from both threads together.
  EXPECT_EQ(sink_.Logged().size(), 2u);
  // Neither lookup got a whole body, so neither may append anything.
  EXPECT_FALSE(std::filesystem::exists("response.json"));
}

}  // namespace
}  // namespace vandril::online
