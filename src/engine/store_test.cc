/*
 * Drives the address store against real files and compares the map, the bytes on disk and the log
 * lines with expected values. Tests seed the global map through Replace and the files through Put,
 * call the store, then look at Snapshot, Slurp and TakeLines. The fixture gives them a fresh
 * working directory, an empty map and a clock that moves only on request, so times and sweep
 * intervals are exact. Faults that need another process run in children: death tests for a refused
 * start, a spawned helper killed during saves, and a forked child with a tiny file system of its
 * own.
 */
#include "engine/store.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/store_json.h"
#include "engine/store_messages.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "tests/support/log/log_capture.h"

// Handed to posix_spawn so that the helper inherits this process's environment.
extern char** environ;

namespace vandril::engine {
namespace {

namespace msg = store_msg;
namespace stdfs = std::filesystem;
using clk::Time;
using clk::Zone;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z
// The name a save of cn.json writes to first, cn.json.tmp; finding it after a save has returned
// means that the save left something behind.
const std::string kTmp = std::string(msg::kCnFile) + fs::kTempSuffix;

// The logger's lines so far, less their date and time prefix and line feed,
// which are then forgotten.
std::vector<std::string> TakeLines(testing::LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& w : log.Take()) {
    // Only writes to descriptor 2 have the prefix removed; output on another descriptor is
    // compared whole.
    std::string_view line = w.fd == 2 ? testing::LogCapture::Unprefixed(w.bytes) : w.bytes;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
  }
  return lines;
}

// A clock whose time the test sets, and whose sleeps end only when the test lets them.
class FakeClock : public clk::Clock {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Ignores how long the sleep should last and only records it. The sleep is counted and announced
  // before the wait begins, so WaitForSleeps can return while the sleeper is still blocked here.
  bool SleepFor(nanoseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    ++sleeps_;
    last_sleep_ = d;
    cv_.notify_all();
    // This wait returns the predicate's value, so a stop with no tick pending gives false, while a
    // tick that is already there is consumed and gives true.
    if (!cv_.wait(lock, stop, [&] { return ticks_ > 0; })) {
      return false;
    }
    --ticks_;
    return true;
  }
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Ticks are counted, so one given before the sleep starts is not lost, and one tick ends one
  // sleep.
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    // Sleepers and WaitForSleeps share the condition variable, so waking a single waiter could
    // wake the wrong one.
    cv_.notify_all();
  }
  // Waits (at most five seconds) until `n` sleeps have begun.
  bool WaitForSleeps(int n) {
    std::unique_lock lock(mu_);
    // The count never goes back, so `n` counts from the clock's construction. A loop that sleeps
    // between passes has finished its first pass once the second sleep has begun.
    return cv_.wait_for(lock, seconds(5), [&] { return sleeps_ >= n; });
  }
  nanoseconds last_sleep() {
    std::lock_guard lock(mu_);
    return last_sleep_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  int sleeps_ = 0;
  int ticks_ = 0;
  nanoseconds last_sleep_{0};
};

// What a file keeps of a time: the instant and the offset.
std::tuple<int64_t, int32_t, int32_t> Parts(const Time& t) {
  // The zone kind and the monotonic reading are left out, because the text of an RFC 3339 time
  // holds neither.
  return {t.unix_seconds(), t.nanos(), t.offset_seconds()};
}

// Returns a copy made under the lock, so a test can walk it while the sweeper thread changes the
// store.
std::map<std::string, Time> Snapshot() {
  std::lock_guard lock(ProcessedMutex);
  return ProcessedIPMap;
}

// The argument is complete before the lock is taken, so an expression that itself calls Snapshot
// can be passed without locking the mutex twice.
void Replace(std::map<std::string, Time> m) {
  std::lock_guard lock(ProcessedMutex);
  ProcessedIPMap = std::move(m);
}

// A failed read gives the error text in angle brackets, so a comparison fails with the reason in
// view instead of ending the test.
std::string Slurp(const std::string& path) {
  Result<std::string> r = fs::ReadFile(path);
  return r.ok() ? *r : "<" + r.error().text() + ">";
}

// A failed assertion here leaves only this function; the calling test is marked as failed but runs
// on.
void Put(const std::string& path, const std::string& content) {
  ASSERT_EQ(fs::WriteFileAtomic(path, content, fs::Durability::kNoSync).text(), "");
}

std::vector<std::string> Names(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// An ERE matching `s` literally, for death-test expectations.
std::string Literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Characters with a meaning in the pattern get a backslash: the dot of "cn.json" would
    // otherwise match any character.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// Each test runs in a fresh directory of its own, which is its working directory,
// with the logger captured and the store empty.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "vdl-store-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, which
    // afterwards holds the real path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700. With 0755 the child that runs as nobody can
    // enter it, so its failure to open the store comes from the file's own mode.
    ASSERT_EQ(::chmod(tmpl.c_str(), 0755), 0);
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(dir_);
    Replace({});
    clock_.Set(kNow);
    SetClockForTest(&clock_);
  }
  void TearDown() override {
    // The clock belongs to the fixture and a probe may refer to a test's local variables, so both
    // hooks are taken back before those objects are gone.
    SetClockForTest(nullptr);
    SetProbeForTest(nullptr);
    Replace({});
    // The process leaves the directory before it is removed; otherwise the next test would start
    // in a working directory that no longer exists.
    stdfs::current_path(old_cwd_);
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  // The clock's time: a time read during the run, in a zone of +08:00.
  const Time kNow = Time::FromParts(k2024 + 86400, 250000000, 8 * 3600, Zone::kFixed, 700'000000000);
  stdfs::path dir_;
  stdfs::path old_cwd_;
  FakeClock clock_;
  testing::LogCapture sink_;
};

// Midnight UTC on 31 December 2023, two days before the fixture clock's date, so an untouched
// entry is easily told from one stamped during the run.
const Time kOld = Time::FromParts(k2024 - 86400, 0, 0, Zone::kUtc);

// Loads a file over a store that already holds "keep" and "a". `want` lists only what the file
// contributes, so an empty one means that both seeded entries must come through unchanged, whether
// the load succeeded with nothing to add or failed.
TEST_F(StoreTest, LoadTable) {
  const std::string loaded = "loaded";
  const std::string old_form = loaded + msg::kOldFormSuffix;
  // Filling the format with an empty string leaves just its leading text, to which the cases
  // append the cause.
  const std::string decode = Sprintf(msg::kDecodeFailed, "");
  struct Case {
    const char* name;
    std::string content;  // "<missing>" and "<directory>" make no regular file
    std::map<std::string, std::string> want;  // merged entries: RFC 3339 or "now"
    std::string want_line;
    std::string want_error;
  } cases[] = {
      {"missing file", "<missing>", {}, msg::kFileMissing, ""},
      {"current form, replaces a and keeps the rest",
       R"({"a":"2024-01-01T08:00:00.123456789+08:00","198.51.100.1":"2024-01-01T00:00:00Z"})",
       {{"a", "2024-01-01T08:00:00.123456789+08:00"}, {"198.51.100.1", "2024-01-01T00:00:00Z"}},
       loaded, ""},
      {"null value is the zero time", R"({"x":null})", {{"x", "0001-01-01T00:00:00Z"}}, loaded, ""},
      {"repeated key counts with its last value",
       R"({"x":"2024-01-01T00:00:00Z","x":"2025-01-01T00:00:00Z"})",
       {{"x", "2025-01-01T00:00:00Z"}}, loaded, ""},
      {"only the first value is read", "{\"x\":\"2024-01-01T00:00:00Z\"} {\"y\":1} [garbage",
       {{"x", "2024-01-01T00:00:00Z"}}, loaded, ""},
      {"top-level null", "null", {}, loaded, ""},
      {"empty object", " {}\n", {}, loaded, ""},
      {"old form", R"({"x":"yes","y":null})", {{"x", "now"}, {"y", "now"}}, old_form, ""},
      {"one bad time makes the whole file old form",
       R"({"x":"2024-01-01T00:00:00Z","y":"2024-01-01 00:00:00"})", {{"x", "now"}, {"y", "now"}},
       old_form, ""},
      {"empty file", "", {}, "",
       decode + "parse error at line 1, column 1: syntax error while parsing value - unexpected "
                "end of input; expected '[', '{', or a literal"},
      {"white space only", " \n\t", {}, "",
       decode + "parse error at line 2, column 2: syntax error while parsing value - unexpected "
                "end of input; expected '[', '{', or a literal"},
      {"cut short", R"({"x":"2024-01-01T00:00:00Z")", {}, "",
       decode + "parse error at line 1, column 28: syntax error while parsing object - unexpected "
                "end of input; expected '}'"},
      {"not JSON", "hello", {}, "",
       decode + "parse error at line 1, column 1: syntax error while parsing value - invalid "
                "literal; last read: 'h'"},
      {"array", "[]", {}, "", decode + Sprintf(msg::kNotAnObject, msg::kKindArray)},
      {"string", R"("x")", {}, "", decode + Sprintf(msg::kNotAnObject, msg::kKindString)},
      {"number", "12", {}, "", decode + Sprintf(msg::kNotAnObject, msg::kKindNumber)},
      {"true", "true", {}, "", decode + Sprintf(msg::kNotAnObject, msg::kKindBool)},
      {"number value, after a good member: nothing is added",
       R"({"x":"2024-01-01T00:00:00Z","y\n":1.5})", {}, "",
       decode + Sprintf(msg::kBadValue, "\"y\\n\"", msg::kKindNumber)},
      {"boolean value", R"({"x":false})", {}, "",
       decode + Sprintf(msg::kBadValue, "\"x\"", msg::kKindBool)},
      {"object value", R"({"x":{}})", {}, "",
       decode + Sprintf(msg::kBadValue, "\"x\"", msg::kKindObject)},
      {"array value", R"({"x":["2024-01-01T00:00:00Z"]})", {}, "",
       decode + Sprintf(msg::kBadValue, "\"x\"", msg::kKindArray)},
      {"invalid UTF-8 in a key", "{\"x\xff\":null}", {}, "",
       decode + "parse error at line 1, column 4: syntax error while parsing object key - invalid "
                "string: ill-formed UTF-8 byte; last read: '\"x\xff'; expected string literal"},
      {"a directory by that name", "<directory>", {}, "",
       Sprintf(msg::kOpenFailed, "read f.json: is a directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The name must be free again: the previous case may have left a file, and the directory case
    // cannot create its directory over one.
    stdfs::remove_all("f.json", ec);
    if (c.content == "<directory>") {
      ASSERT_TRUE(stdfs::create_directory("f.json"));
    } else if (c.content != "<missing>") {
      Put("f.json", c.content);
    }
    const std::map<std::string, Time> before = {{"keep", kOld}, {"a", kOld}};
    Replace(before);

    Error err = loadFromFile("f.json", loaded);
    EXPECT_EQ(err.text(), c.want_error);
    std::vector<std::string> want_lines;
    // Cases that expect an error expect no log line, since loadFromFile returns the error and
    // leaves reporting it to the caller.
    if (!c.want_line.empty()) {
      want_lines.push_back(c.want_line);
    }
    EXPECT_EQ(TakeLines(sink_), want_lines);

    std::map<std::string, Time> want = before;
    for (const auto& [key, text] : c.want) {
      // Old-form keys take the clock's time. The assignment overwrites, because a key in the file
      // replaces the stored time, as "a" shows when it moves from kOld to the file's value.
      want.insert_or_assign(key, text == "now" ? kNow : *clk::ParseRfc3339(text));
    }
    const std::map<std::string, Time> got = Snapshot();
    // With equal sizes, finding each wanted key below also proves that there are no extra ones.
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [key, time] : want) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(got.contains(key));
      EXPECT_EQ(Parts(got.at(key)), Parts(time));
      // Old-form keys are times of this run; file times carry no monotonic reading.
      EXPECT_EQ(got.at(key).has_monotonic(), time.has_monotonic());
    }
  }
}

// A death test matches the child's standard error, so the child first detaches the capturing sink
// from the logger; otherwise the fatal line would not be there to match.
TEST_F(StoreTest, UnreadableStoreStopsTheStart) {
  Put(msg::kCnFile, "{}\n");
  ASSERT_EQ(::chmod(msg::kCnFile, 0), 0);
  const std::string want = Sprintf(
      msg::kLoadFailed, Sprintf(msg::kOpenFailed, "open cn.json: permission denied"));
  // As root a mode of 0 does not stop a read, so the start runs as nobody.
  EXPECT_EXIT(
      {
        log::SetSinkForTest(nullptr);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
          // Status 3 differs from the expected 1, so a child that could not change its user is not
          // mistaken for one the store stopped. The group is changed first, because after setuid
          // the process would no longer have the right to do it.
          _exit(3);
        }
        InitMap();
      },
      ::testing::ExitedWithCode(1), Literal(want));
}

// cn.json is good and loads before white.json is found to be an array. The start must end there,
// ahead of the save that would write the merged map.
TEST_F(StoreTest, BadWhiteListStopsTheStartAndWritesNothing) {
  const std::string cn = R"({"192.0.2.1":"2024-01-01T00:00:00Z"})";
  Put(msg::kCnFile, cn);
  Put(msg::kWhiteFile, "[\"192.0.2.2\"]\n");
  const std::string want = Sprintf(
      msg::kLoadFailed,
      Sprintf(msg::kDecodeFailed, Sprintf(msg::kNotAnObject, msg::kKindArray)));
  EXPECT_EXIT(
      {
        log::SetSinkForTest(nullptr);
        InitMap();
      },
      ::testing::ExitedWithCode(1), Literal(want));
  // The seeded text has no closing line feed and a save adds one, so even a rewrite with the same
  // entry would show here.
  EXPECT_EQ(Slurp(msg::kCnFile), cn);
}

TEST_F(StoreTest, InitMapMergesBothFilesIntoCnJson) {
  // kNow is 2 January 00:00:00.25 UTC seen from +08:00, so this is 2024-01-02T08:00:00.25+08:00.
  const std::string now = *clk::FormatRfc3339(kNow);
  struct Case {
    const char* name;
    std::string cn, white;  // "" for a missing file
    std::vector<std::string> want_lines;
    std::string want_cn;
  } cases[] = {
      {"neither file", "", "", {msg::kFileMissing, msg::kFileMissing}, "{}\n"},
      {"old cn.json, current white.json: white's time wins",
       R"({"198.51.100.1":"yes","192.0.2.1":null})",
       R"({"192.0.2.1":"2024-01-01T00:00:00Z","203.0.113.9":"2024-01-02T00:00:00.5+08:00"})",
       {std::string(msg::kCnLoaded) + msg::kOldFormSuffix, msg::kWhiteLoaded},
       R"({"192.0.2.1":"2024-01-01T00:00:00Z","198.51.100.1":")" + now +
           R"(","203.0.113.9":"2024-01-02T00:00:00.5+08:00"})" + "\n"},
      {"current cn.json, old white.json: the load time wins",
       R"({"192.0.2.1":"2024-01-01T00:00:00Z","10.0.0.1":null})", R"({"192.0.2.1":""})",
       {msg::kCnLoaded, std::string(msg::kWhiteLoaded) + msg::kOldFormSuffix},
       R"({"10.0.0.1":"0001-01-01T00:00:00Z","192.0.2.1":")" + now + "\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // InitMap writes cn.json even when neither file exists, so the previous case's result has to
    // go before this one is set up.
    for (const char* f : {msg::kCnFile, msg::kWhiteFile}) {
      ::unlink(f);
    }
    if (!c.cn.empty()) {
      Put(msg::kCnFile, c.cn);
    }
    if (!c.white.empty()) {
      Put(msg::kWhiteFile, c.white);
    }
    Replace({});
    InitMap();
    EXPECT_EQ(TakeLines(sink_), c.want_lines);
    EXPECT_EQ(Slurp(msg::kCnFile), c.want_cn);
    EXPECT_FALSE(stdfs::exists(kTmp));
    // white.json is only read: it keeps its bytes even in the old form, while the merged entries
    // go to cn.json.
    if (!c.white.empty()) {
      EXPECT_EQ(Slurp(msg::kWhiteFile), c.white);
    }
  }
}

TEST_F(StoreTest, SaveWritesTheGoldenBytesAndLoadsThemBack) {
  const Time utc = Time::FromParts(k2024, 0, 0, Zone::kUtc);
  const std::map<std::string, Time> store = {
      {"", Time()},
      {"\b\f\n\r\t\x01\x1f\x7f", utc},
      {"1.2.3.4", Time::FromParts(k2024, 500000000, 0, Zone::kUtc, 5)},
      {"10.0.0.1", Time::FromParts(k2024, 123456789, 8 * 3600, Zone::kLocal)},
      {"9.9.9.9", Time::FromParts(k2024, 1000, -(5 * 3600 + 30 * 60), Zone::kFixed)},
      {"<>&", Time::FromParts(253402300799, 999999999, 0, Zone::kUtc)},
      {"a\"b\\c", Time::FromParts(k2024, 0, 5 * 3600 + 45 * 60, Zone::kFixed)},
      {"x\xffy\xc0\xafz", utc},
      {"\xe2\x80\xa8\xe2\x80\xa9", utc},
      {"中国", utc},
      {"\xed\xa0\x80", utc},
  };
  Replace(store);
  ASSERT_EQ(saveMapToFile(msg::kCnFile).text(), "");
  // Compares bytes rather than decoded entries, which also fixes the key order, the escapes and
  // the closing line feed.
  EXPECT_EQ(Slurp(msg::kCnFile),
            Slurp(std::string(VANDRIL_SOURCE_DIR) + "/tests/support/store/save_golden.json"));
  EXPECT_EQ(Snapshot(), store);  // a save never changes the store

  // The store is emptied first, so what is found after the load can only have come from the file.
  Replace({});
  ASSERT_EQ(loadFromFile(msg::kCnFile, "x").text(), "");
  std::map<std::string, Time> got = Snapshot();
  // Bytes that are no UTF-8 were written as U+FFFD and come back as such.
  const std::map<std::string, std::string> replaced = {
      {"x\xffy\xc0\xafz", "x\uFFFDy\uFFFD\uFFFDz"}, {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"}};
  // Equal sizes also show that replacing invalid bytes did not turn two keys into one.
  ASSERT_EQ(got.size(), store.size());
  for (const auto& [key, time] : store) {
    const std::string k = replaced.contains(key) ? replaced.at(key) : key;
    SCOPED_TRACE(Quote(k));
    ASSERT_TRUE(got.contains(k));
    EXPECT_EQ(Parts(got.at(k)), Parts(time));
    EXPECT_FALSE(got.at(k).has_monotonic());
  }

  // An empty store is still written, as an empty object, and replaces the earlier content.
  Replace({});
  ASSERT_EQ(saveMapToFile(msg::kCnFile).text(), "");
  EXPECT_EQ(Slurp(msg::kCnFile), "{}\n");
  EXPECT_EQ(Names("."), std::vector<std::string>{msg::kCnFile});
}

// The first two cases fail while encoding and the third while creating the file. 253402300800 is
// the first second of year 10000, and -86400 s is an offset of a full 24 hours, just past what can
// be written. In the first case "a" sorts before "k", so a good entry precedes the bad one and
// must not reach the file either.
TEST_F(StoreTest, FailedSaveKeepsFileAndStore) {
  struct Case {
    const char* name;
    std::string path;
    std::map<std::string, Time> store;
    std::string want;
  } cases[] = {
      {"year 10000", msg::kCnFile,
       {{"a", kOld}, {"k", Time::FromParts(253402300800, 0, 0, Zone::kUtc)}},
       Sprintf(msg::kEncodeFailed, Sprintf(msg::kUnencodableTime, "\"k\""))},
      {"offset of a day", msg::kCnFile, {{"k", Time::FromParts(k2024, 0, -86400, Zone::kFixed)}},
       Sprintf(msg::kEncodeFailed, Sprintf(msg::kUnencodableTime, "\"k\""))},
      {"no such directory", "none/cn.json", {{"a", kOld}},
       Sprintf(msg::kCreateFailed, "open none/cn.json.tmp: no such file or directory")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(msg::kCnFile, "{}\n");
    Replace(c.store);
    EXPECT_EQ(saveMapToFile(c.path).text(), c.want);
    EXPECT_EQ(Slurp(msg::kCnFile), "{}\n");
    EXPECT_EQ(Names("."), std::vector<std::string>{msg::kCnFile});
    EXPECT_EQ(Snapshot(), c.store);
  }
}

// Only the exact text "NULL" counts as a failed probe; an empty answer is recorded under the empty
// key.
TEST_F(StoreTest, WriteLocalAddrRecordsAndSavesEveryTime) {
  struct Case {
    const char* probe;
    bool recorded;
  } cases[] = {{"203.0.113.7", true}, {msg::kProbeFailed, false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    // This is no store text, so finding the encoded map afterwards proves that the save ran, even
    // in the case where nothing was recorded.
    Put(msg::kCnFile, "stale");
    Replace({{"a", kOld}});
    SetProbeForTest([&] { return std::string(c.probe); });
    WriteLocalAddr();
    std::map<std::string, Time> want = {{"a", kOld}};
    if (c.recorded) {
      want.emplace(c.probe, kNow);
    }
    EXPECT_EQ(Snapshot(), want);
    EXPECT_EQ(Slurp(msg::kCnFile), *EncodeStore(want));
    EXPECT_EQ(TakeLines(sink_), std::vector<std::string>{});
  }
}

TEST_F(StoreTest, MarkTestAndListing) {
  EXPECT_EQ(ListForStatus().text, "map[]");
  EXPECT_EQ(ListForStatus().size, 0u);
  MarkProcessed("9.9.9.9");
  EXPECT_TRUE(IsProcessed("9.9.9.9"));
  // A leading part of a stored key is not a match; keys are compared whole.
  EXPECT_FALSE(IsProcessed("9.9.9"));
  const Time later = Time::FromParts(k2024 + 86400, 0, 3600, Zone::kFixed, 702'500000000);
  clock_.Set(later);
  MarkProcessed("9.9.9.9");  // refreshed
  // Snapshot takes and releases the mutex inside the lambda before Replace takes it for the
  // assignment.
  Replace([&] {
    auto m = Snapshot();
    m.emplace("10.0.0.1", Time::FromParts(k2024, 5, 9 * 3600, Zone::kFixed));
    return m;
  }());
  const StoreListing listing = ListForStatus();
  EXPECT_EQ(listing.text,
            "map[10.0.0.1:2024-01-01 09:00:00.000000005 +0900 +0900 "
            "9.9.9.9:2024-01-02 01:00:00 +0100 +0100 m=+702.500000000]");
  EXPECT_EQ(listing.size, 2u);
}

// Entries with a monotonic reading are aged by it, the others by the wall clock. An age of exactly
// 600 s stays and one nanosecond more goes; a file time in the future stays, and the zero time
// goes.
TEST_F(StoreTest, SweepDropsWhatIsOlderThanTenMinutes) {
  const int64_t wall = k2024 + 86400;
  const int64_t mono = 2000'000000000;
  clock_.Set(Time::FromParts(wall, 0, 0, Zone::kLocal, mono));
  auto run = [](int64_t w, int64_t m) { return Time::FromParts(w, 0, 0, Zone::kLocal, m); };
  // A time without a monotonic reading, as a file gives it. The seconds wall - 601 with 999999999
  // ns lie 600.000000001 s before the clock, one nanosecond over the limit.
  auto file = [](int64_t w, int32_t ns = 0) { return Time::FromParts(w, ns, 3600, Zone::kFixed); };
  const int64_t s = 1'000000000;
  Replace({
      {"run: exactly 600 s", run(wall - 600, mono - 600 * s)},
      {"run: 600 s and 1 ns", run(wall - 600, mono - 600 * s - 1)},
      // The wall clock was set back after this entry: by the wall it is in the future,
      // by the monotonic clock it is 700 s old.
      {"run: wall clock set back", run(wall + 100000, mono - 700 * s)},
      // The wall clock was set forward: the wall says a day, the monotonic clock 5 s.
      {"run: wall clock set forward", run(wall - 86400, mono - 5 * s)},
      {"file: exactly 600 s", file(wall - 600)},
      {"file: 600 s and 1 ns", file(wall - 601, 999999999)},
      {"file: in the future", file(wall + 3600)},
      {"file: zero time", Time()},
  });
  // If an assertion below returns early, the jthread's destructor requests a stop and joins; the
  // fake sleep ends on that request, so the test does not hang.
  std::jthread sweeper([](std::stop_token st) { RunExpirySweep(st); });
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  EXPECT_EQ(clock_.last_sleep(), seconds(60));
  EXPECT_EQ(Snapshot().size(), 8u);  // nothing goes before the first interval
  clock_.Tick();
  // The second sleep begins only after the first pass is done, so the store can be examined
  // without racing the sweeper.
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  std::vector<std::string> kept;
  for (const auto& [key, time] : Snapshot()) {
    kept.push_back(key);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"file: exactly 600 s", "file: in the future",
                                            "run: exactly 600 s", "run: wall clock set forward"}));
  // A pass that deletes nothing still logs its line.
  clock_.Tick();
  ASSERT_TRUE(clock_.WaitForSleeps(3));
  EXPECT_EQ(Snapshot().size(), 4u);
  EXPECT_EQ(TakeLines(sink_), (std::vector<std::string>{msg::kSwept, msg::kSwept}));
  sweeper.request_stop();
  sweeper.join();
}

// Starts the saver helper writing into the current directory; its standard output
// comes back through `out_fd`.
pid_t StartSaver(int entries, int& out_fd) {
  int fds[2];
  // Both ends close in the helper when it starts, except for the copy made on descriptor 1, since
  // dup2 does not carry the flag over. The helper's death therefore closes its last write end and
  // the reader sees the end of the stream.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string helper = std::string(VANDRIL_BINARY_DIR) + "/tests/support/store/store_saver";
  const std::string count = std::to_string(entries);
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>("."),
                  const_cast<char*>(count.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, environ) != 0) {
    // The value of pid is unspecified after a failed spawn, so it is set back to the failure mark
    // that callers test for.
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The caller owns the read end and has to close it.
  out_fd = fds[0];
  return pid;
}

// Reads what `fd` delivers within `timeout`, up to EOF or until `until` returns true.
std::string ReadFor(int fd, std::chrono::milliseconds timeout,
                    const std::function<bool(const std::string&)>& until) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the first read and after each piece. One that never holds makes
  // this read until EOF or the deadline, and the result does not tell which of the two ended it.
  while (!until(out)) {
    // The remaining time is worked out anew each round, so the timeout bounds the whole call and
    // not a single wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The helper prints a generation's number once its save has returned. A kill can fall after the
// new file is in place but before the number is printed, so with 41 printed last, the file may
// hold 41 or 42, but nothing older, newer or mixed.
TEST_F(StoreTest, SaverKilledMidSaveLeavesTheOldOrTheNewStore) {
  constexpr int kEntries = 3000;
  constexpr int kRounds = 300;
  constexpr int64_t kBase = 1700000000;  // the helper's first generation's time
  // The fixed seed repeats the same delays in each run; where a kill lands within a save still
  // depends on scheduling.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int temps_left = 0;
  for (int rounds = 0; rounds < kRounds; ++rounds) {
    int out = -1;
    const pid_t pid = StartSaver(kEntries, out);
    ASSERT_GT(pid, 0);
    // Waiting for one full line ensures that a complete save exists before the kill, so cn.json
    // must be readable in every round.
    const std::string first =
        ReadFor(out, std::chrono::seconds(10), [](const std::string& s) { return s.find('\n') != s.npos; });
    ASSERT_NE(first.find('\n'), std::string::npos) << "helper wrote no generation";
    // Kill at a random instant while it saves one generation after another.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // kill also succeeds on a child that has exited but has not been waited for, so only the
    // status shows whether the signal ended it.
    ASSERT_TRUE(WIFSIGNALED(status)) << "helper ended by itself with " << status;
    const std::string all = first + ReadFor(out, std::chrono::seconds(10), [](auto&) { return false; });
    ::close(out);
    // The last generation whose save returned.
    const size_t end = all.rfind('\n');
    // Finds the start of the last complete line. In "41\n42\n4" the last line feed is at index 5
    // and the one before it at 2, so parsing starts at 3 and stops at the line feed with 42. With
    // a single line there is no earlier one, and parsing starts at 0.
    const size_t begin = all.rfind('\n', end - 1);
    const int64_t last = std::stoll(all.substr(begin == std::string::npos ? 0 : begin + 1));

    Result<DecodedStore> file = DecodeStore(Slurp(msg::kCnFile));
    ASSERT_TRUE(file.ok()) << "round " << rounds << ": " << file.error().text();
    ASSERT_FALSE(file->old_form);
    ASSERT_FALSE(file->entries.empty());
    const int64_t gen = file->entries.front().second.unix_seconds() - kBase;
    ASSERT_TRUE(gen == last || gen == last + 1) << "file holds " << gen << ", last saved " << last;
    // The entry count changes with the generation: 8 has 3001 entries and 13 has 3006. Together
    // with the equal times checked below, this exposes a file that is cut short or mixes two
    // saves.
    ASSERT_EQ(file->entries.size(), static_cast<size_t>(kEntries + gen % 7));
    for (const auto& [key, time] : file->entries) {
      ASSERT_EQ(time.unix_seconds(), kBase + gen) << key;
    }
    // A temporary file of the killed instant goes with the next save.
    temps_left += stdfs::exists(kTmp) ? 1 : 0;
    // This save must succeed over whatever the kill left, and leave cn.json as the only file for
    // the next round.
    Replace({});
    ASSERT_EQ(saveMapToFile(msg::kCnFile).text(), "");
    ASSERT_EQ(Names("."), std::vector<std::string>{msg::kCnFile});
  }
  // Recorded and not judged, because whether a kill lands while the temporary file exists is a
  // matter of chance.
  RecordProperty("temporary_files_left_by_kills", temps_left);
}

// Runs `body` in a forked child (single-threaded, so it may enter a mount namespace of
// its own) and returns what it returns: "" when all is well, "skip: ..." when the
// machine cannot run it, else a description of the fault.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return "pipe failed";
  }
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string r = body();
    [[maybe_unused]] ssize_t n = ::write(fds[1], r.data(), r.size());
    // _exit skips destructors and exit handlers, so the child does not run the fixture's TearDown
    // and delete the directory the parent still uses.
    _exit(0);
  }
  ::close(fds[1]);
  // The result is read before the child is waited for, so a long one cannot leave the child
  // blocked on a full pipe while the parent waits for it to exit.
  std::string out = ReadFor(fds[0], std::chrono::seconds(60), [](auto&) { return false; });
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally: " + std::to_string(status) + " " + out;
  }
  return out;
}

// Mounts a small tmpfs at "m" in a private mount namespace and enters it; the mount
// goes away with the child.
std::string EnterSmallTmpfs() {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) {
    return "skip: needs root and mount namespaces";
  }
  // The private setting has to come before the tmpfs mount, or that mount could propagate out of
  // the new namespace. "m" may already exist, because the cases run their children in the same
  // directory.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || (mkdir("m", 0755) != 0 && errno != EEXIST) ||
      mount("tmpfs", "m", "tmpfs", 0, "size=64k,mode=0755") != 0 || chdir("m") != 0) {
    // The chain stops at the first step that fails, so errno still belongs to that step.
    return "skip: cannot mount a tmpfs: " + ErrnoText(errno);
  }
  return "";
}

// A full tmpfs still lets an empty file be created, so that save fails at the write, with the
// encode message; on a read-only one it already fails at the open. In both cases the new address
// must stay in memory while cn.json keeps its old bytes.
TEST_F(StoreTest, SaveOnFullOrReadOnlyDiskKeepsFileAndStore) {
  struct Case {
    const char* name;
    bool read_only;  // else the disk is full
    std::string want;
  } cases[] = {
      {"full disk", false,
       Sprintf(msg::kLiveSaveFailed,
               Sprintf(msg::kEncodeFailed, "write cn.json.tmp: no space left on device"))},
      {"read-only", true,
       Sprintf(msg::kLiveSaveFailed,
               Sprintf(msg::kCreateFailed, "open cn.json.tmp: read-only file system"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TakeLines(sink_);
    // Inside the child faults are returned as text, since a failed expectation there would be
    // recorded only in the child's copy of the test state.
    const std::string result = InChild([&]() -> std::string {
      if (std::string e = EnterSmallTmpfs(); !e.empty()) {
        return e;
      }
      Replace({{"192.0.2.1", kOld}});
      if (Error e = saveMapToFile(msg::kCnFile); e) {
        return "first save: " + e.text();
      }
      const std::string before = Slurp(msg::kCnFile);
      if (c.read_only) {
        if (mount(nullptr, ".", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
          return "remount: " + ErrnoText(errno);
        }
      } else {
        const int fd = ::open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const std::string block(4096, 'x');
        // Sixteen blocks of 4096 bytes make up the 64 KiB, so the limit of 1000 is never the
        // reason to stop; the failing write is.
        for (int i = 0; i < 1000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
        }
        // Single bytes use up a remainder smaller than a block; 5000 of them are more than one
        // block could hold.
        for (int i = 0; i < 5000 && ::write(fd, "x", 1) > 0; ++i) {
        }
        ::close(fd);
      }
      SetProbeForTest([] { return std::string("203.0.113.5"); });
      WriteLocalAddr();
      std::vector<std::string> lines = TakeLines(sink_);
      if (lines != std::vector<std::string>{c.want}) {
        return "lines: " + (lines.empty() ? "none" : lines[0]);
      }
      if (Slurp(msg::kCnFile) != before) {
        return "cn.json changed: " + Slurp(msg::kCnFile);
      }
      if (stdfs::exists(kTmp)) {
        return "temporary file left";
      }
      if (Snapshot() != std::map<std::string, Time>{{"192.0.2.1", kOld}, {"203.0.113.5", kNow}}) {
        return "store changed";
      }
      if (c.read_only) {
        // The save that ends the start-up only logs its failure.
        InitMap();
        lines = TakeLines(sink_);
        const std::string init = Sprintf(
            msg::kInitSaveFailed,
            Sprintf(msg::kCreateFailed, "open cn.json.tmp: read-only file system"));
        // The order shows the course of the start: cn.json from before the remount loads,
        // white.json is absent from the tmpfs, and the closing save fails without ending the
        // process.
        if (lines != std::vector<std::string>{msg::kCnLoaded, msg::kFileMissing, init}) {
          return "InitMap lines: " + (lines.empty() ? "none" : lines.back());
        }
      }
      return "";
    });
    if (result.starts_with("skip:")) {
      // Skipping returns from the whole test, so the remaining cases do not run either.
      GTEST_SKIP() << result;
    }
    EXPECT_EQ(result, "");
  }
}

}  // namespace
}  // namespace vandril::engine
