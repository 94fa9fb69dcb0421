/*
 * Checks the two text forms, the strict parser, elapsed time and the interruptible sleep with
 * tables of fixed instants, random round trips and the real clock. The fixture pins TZ because the
 * parser and the status form depend on the process's local zone; the elapsed-time and sleep tests
 * do without it. Time::FromParts builds inputs and expected values alike, and comparing whole Time
 * values covers the zone kind and monotonic reading as well as the instant. Status cases go
 * through ParseRfc3339 first, so they also rely on its choice between a local time and a bare
 * offset.
 */
#include "platform/clock.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vandril::clk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Runs a test in a fixed local zone (POSIX TZ rules, so no zone files are needed) and
// puts the process's zone back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) {
      saved_ = tz;
    }
    // POSIX TZ counts hours west of UTC as positive, so "CST-8" is eight hours east: the +08:00
    // that the tables expect for local times.
    UseZone("CST-8");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the environment alone does not refresh the C library's zone data; without this call
    // the test's zone could outlast the fixture.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty when TZ was unset, which TearDown must restore by unsetting it: a TZ set to an empty
  // string is a different state.
  std::optional<std::string> saved_;
};

constexpr int64_t k2024 = 1704067200;  // 2024-01-01T00:00:00Z

// The limits apply to the year as written. 253402300799 is the last second of year 9999 and the
// next one fails; -62167219201 is one second before year 0 begins. For the -07:30 row, midnight
// less seven and a half hours gives 16:30 on the previous day.
TEST_F(ZoneTest, Rfc3339Form) {
  struct Case {
    const char* name;
    Time t;
    std::optional<std::string> want;
  } cases[] = {
      {"zero time", Time(), "0001-01-01T00:00:00Z"},
      {"whole second", Time::FromParts(k2024, 0, 0, Zone::kUtc), "2024-01-01T00:00:00Z"},
      {"half second", Time::FromParts(k2024, 500000000, 0, Zone::kUtc), "2024-01-01T00:00:00.5Z"},
      {"nine digits", Time::FromParts(k2024, 123456789, 0, Zone::kUtc),
       "2024-01-01T00:00:00.123456789Z"},
      {"leading zeros kept", Time::FromParts(k2024, 1000, 0, Zone::kUtc),
       "2024-01-01T00:00:00.000001Z"},
      {"east offset", Time::FromParts(k2024, 0, 8 * 3600, Zone::kLocal),
       "2024-01-01T08:00:00+08:00"},
      {"west offset crosses the date", Time::FromParts(k2024, 0, -(7 * 3600 + 30 * 60), Zone::kFixed),
       "2023-12-31T16:30:00-07:30"},
      {"bare zero offset is Z", Time::FromParts(k2024, 0, 0, Zone::kFixed), "2024-01-01T00:00:00Z"},
      {"leap day", Time::FromParts(k2024 + 59 * 86400 + 3723, 0, 0, Zone::kUtc),
       "2024-02-29T01:02:03Z"},
      {"last instant", Time::FromParts(253402300799, 999999999, 0, Zone::kUtc),
       "9999-12-31T23:59:59.999999999Z"},
      {"year 10000", Time::FromParts(253402300800, 0, 0, Zone::kUtc), std::nullopt},
      {"year -1", Time::FromParts(-62167219201, 0, 0, Zone::kUtc), std::nullopt},
      {"offset of 24 hours", Time::FromParts(k2024, 0, 86400, Zone::kFixed), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a nullopt row passes only when formatting fails, and a failure
    // in another row is reported without dereferencing anything.
    EXPECT_EQ(FormatRfc3339(c.t), c.want);
  }
}

TEST_F(ZoneTest, Rfc3339ParseAcceptsOnlyTheStrictForm) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_seconds = 0;
    int32_t nanos = 0;
    int32_t offset = 0;
    Zone zone = Zone::kUtc;
  } cases[] = {
      {"2024-01-01T00:00:00Z", true, k2024, 0, 0, Zone::kUtc},
      {"2024-01-01T08:00:00.5+08:00", true, k2024, 500000000, 28800, Zone::kLocal},
      {"2024-01-01T09:00:00+09:00", true, k2024, 0, 32400, Zone::kFixed},
      {"2024-01-01T00:00:00+00:00", true, k2024, 0, 0, Zone::kFixed},
      {"2023-12-31T23:00:00-01:00", true, k2024, 0, -3600, Zone::kFixed},
      {"2024-01-01T00:00:00.1234567891Z", true, k2024, 123456789, 0, Zone::kUtc},
      {"0000-01-01T00:00:00Z", true, -62167219200, 0, 0, Zone::kUtc},
      {"2024-02-29T00:00:00Z", true, k2024 + 59 * 86400, 0, 0, Zone::kUtc},
      {"2023-02-29T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:60Z", false},
      {"2024-01-01t00:00:00Z", false},
      {"2024-01-01T00:00:00z", false},
      {"2024-01-01 00:00:00Z", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00,5Z", false},
      {"2024-01-01T00:00:00+0800", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+08:60", false},
      {"2024-01-01T00:00:00Z ", false},
      {" 2024-01-01T00:00:00Z", false},
      {"+2024-01-01T00:00:00Z", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Time> t = ParseRfc3339(c.text);
    // Must stop the test on a mismatch, because the comparison below dereferences the optional.
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, Time::FromParts(c.unix_seconds, c.nanos, c.offset, c.zone));
    }
  }
}

TEST_F(ZoneTest, EveryWrittenTimeParsesBackExactly) {
  std::mt19937_64 rng(20240101);
  // Both ends stay a day inside years 0 to 9999. Offsets reach 23:59 either way, so without that
  // margin the local year could leave the range and formatting would fail.
  std::uniform_int_distribution<int64_t> secs(-62167219200 + 86400, 253402300799 - 86400);
  std::uniform_int_distribution<int32_t> nanos(0, 999999999);
  std::uniform_int_distribution<int32_t> minutes(-(23 * 60 + 59), 23 * 60 + 59);
  for (int i = 0; i < 20000; ++i) {
    const int32_t offset = minutes(rng) * 60;
    // Every third time has no fraction; of the others, even rounds keep whole microseconds
    // (123456789 becomes 123456000) to exercise dropped trailing zeros, and odd rounds keep all
    // nine digits.
    const int32_t ns = i % 3 == 0 ? 0 : nanos(rng) / (i % 2 == 0 ? 1000 : 1) * (i % 2 == 0 ? 1000 : 1);
    const Time t = Time::FromParts(secs(rng), ns, offset, offset == 0 ? Zone::kUtc : Zone::kFixed);
    const std::optional<std::string> text = FormatRfc3339(t);
    ASSERT_TRUE(text.has_value());
    const std::optional<Time> back = ParseRfc3339(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    ASSERT_EQ(back->unix_seconds(), t.unix_seconds()) << *text;
    ASSERT_EQ(back->nanos(), t.nanos()) << *text;
    // The zone kind is left out on purpose: a drawn offset of 480 minutes is built as kFixed but
    // parses back as kLocal, because it equals the fixture's zone.
    ASSERT_EQ(back->offset_seconds(), t.offset_seconds()) << *text;
  }
}

TEST_F(ZoneTest, StatusFormNamesTheZoneWhereKnown) {
  struct Case {
    const char* zone;
    const char* rfc3339;
    const char* want;
  } cases[] = {
      {"CST-8", "2024-05-01T10:00:00+08:00", "2024-05-01 10:00:00 +0800 CST"},
      {"CST-8", "2024-05-01T10:00:00.25+09:00", "2024-05-01 10:00:00.25 +0900 +0900"},
      {"CST-8", "2024-05-01T10:00:00.000000001-02:30", "2024-05-01 10:00:00.000000001 -0230 -0230"},
      {"CST-8", "2024-05-01T10:00:00Z", "2024-05-01 10:00:00 +0000 UTC"},
      {"CST-8", "2024-05-01T10:00:00+00:00", "2024-05-01 10:00:00 +0000 +0000"},
      // A zone with summer time: the offset must be the one in force at that instant.
      {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01T12:00:00-04:00", "2024-07-01 12:00:00 -0400 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-07-01T12:00:00-05:00", "2024-07-01 12:00:00 -0500 -0500"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-01-01T12:00:00-05:00", "2024-01-01 12:00:00 -0500 EST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    // Must come before the parse, which compares the offset with the zone in force. In July the
    // EST5EDT rules give -04:00, so -05:00 becomes a bare offset and is printed twice instead of
    // as EST.
    UseZone(c.zone);
    std::optional<Time> t = ParseRfc3339(c.rfc3339);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatStatus(*t), c.want);
  }
  // The last row left the process in EST5EDT, and the expected texts below name CST.
  UseZone("CST-8");
  EXPECT_EQ(FormatStatus(Time()), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatStatus(Time::FromParts(k2024, 0, 28800, Zone::kLocal, 1500000000)),
            "2024-01-01 08:00:00 +0800 CST m=+1.500000000");
  // 123000000000007 ns is 123000 s and 7 ns, so the fraction needs its leading zeros and the
  // seconds are not split into hours.
  EXPECT_EQ(FormatStatus(Time::FromParts(k2024, 0, 28800, Zone::kLocal, 123000000000007)),
            "2024-01-01 08:00:00 +0800 CST m=+123000.000000007");
}

TEST_F(ZoneTest, NowIsLocalWithAMonotonicReading) {
  const Time a = Now();
  const Time b = Now();
  EXPECT_EQ(a.zone(), Zone::kLocal);
  EXPECT_EQ(a.offset_seconds(), 8 * 3600);
  ASSERT_TRUE(a.has_monotonic());
  EXPECT_GE(a.monotonic_ns(), 0);
  // Both times carry a reading, so this holds even if the wall clock is set back between the two
  // calls.
  EXPECT_GE(Since(b, a).count(), 0);
  // "YYYY-MM-DD HH:MM:SS[.fraction] +0800 CST m=+S.NNNNNNNNN"
  const std::string status = FormatStatus(a);
  const size_t zone = status.find(" +0800 CST m=+");
  ASSERT_NE(zone, std::string::npos) << status;
  // The same second without fraction or reading; its first 19 characters are exactly the date and
  // time, which the status text must share.
  const Time whole = Time::FromParts(a.unix_seconds(), 0, a.offset_seconds(), Zone::kLocal);
  EXPECT_EQ(status.substr(0, 19), FormatStatus(whole).substr(0, 19));
  // The searched text is 14 characters long, so this starts at the first digit of the seconds.
  const std::string mono = status.substr(zone + 14);
  const size_t dot = mono.find('.');
  ASSERT_NE(dot, std::string::npos) << status;
  EXPECT_EQ(mono.size() - dot - 1, 9u) << status;
  EXPECT_EQ(mono.find_first_not_of("0123456789."), std::string::npos) << status;
  EXPECT_EQ(*FormatRfc3339(a), *FormatRfc3339(a.WithoutMonotonic()));
  EXPECT_TRUE(FormatRfc3339(a)->ends_with("+08:00")) << *FormatRfc3339(a);
  EXPECT_FALSE(a.WithoutMonotonic().has_monotonic());
}

// In the first row the wall clock went back an hour, yet 605 s less 5 s gives 600 s. In the second
// only one side has a reading, so 10 s and 5 ns less 10 ns gives 9.999999995 s, whatever the
// offsets. Year 1 to 2024 far exceeds the roughly 292 years that 64-bit nanoseconds hold, hence
// the saturated rows.
TEST(Since, MonotonicWhenBothCarryAReading) {
  struct Case {
    const char* name;
    Time later, earlier;
    nanoseconds want;
  } cases[] = {
      {"both monotonic: the wall clock's jump is ignored",
       Time::FromParts(k2024 - 3600, 0, 0, Zone::kLocal, 605'000000000),
       Time::FromParts(k2024, 0, 0, Zone::kLocal, 5'000000000), seconds(600)},
      {"one without: wall clock", Time::FromParts(k2024 + 10, 5, 0, Zone::kLocal, 1),
       Time::FromParts(k2024, 10, 3600, Zone::kFixed), nanoseconds(9'999999995)},
      {"future entry: negative", Time::FromParts(k2024, 0, 0, Zone::kUtc),
       Time::FromParts(k2024 + 1, 0, 0, Zone::kUtc), seconds(-1)},
      {"zero time saturates", Time::FromParts(k2024, 0, 0, Zone::kUtc), Time(), nanoseconds::max()},
      {"and the other way", Time(), Time::FromParts(k2024, 0, 0, Zone::kUtc), nanoseconds::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Since(c.later, c.earlier), c.want);
  }
}

TEST(SystemClockSleep, StopEndsTheSleep) {
  std::stop_source already;
  already.request_stop();
  // A stop requested beforehand must win over the duration; if it were ignored, the test would
  // hang for an hour.
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::hours(1), already.get_token()));

  std::stop_source later;
  // Declared after the stop source it captures by reference, so the thread is joined before that
  // source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later.request_stop();
  });
  EXPECT_FALSE(SystemClock().SleepFor(std::chrono::hours(1), later.get_token()));

  // The temporary stop source lives until the call returns, and nobody requests a stop, so the
  // sleep runs its full length and gives true.
  EXPECT_TRUE(SystemClock().SleepFor(std::chrono::milliseconds(1), std::stop_source().get_token()));
}

}  // namespace
}  // namespace vandril::clk
