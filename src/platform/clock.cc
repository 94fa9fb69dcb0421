/*
 * Reads the system clocks and turns times into text and back. Now() pairs the wall clock with a
 * monotonic reading counted from the process start, and Since() prefers that reading, so that
 * setting the clock does not distort an elapsed time. The writers add a time's offset to its UTC
 * seconds and split the sum into calendar fields; the parser goes the other way and subtracts the
 * offset. RFC 3339 text leaves the monotonic reading out, while the status form shows it.
 */
#include "platform/clock.h"

#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/format.h"

namespace vandril::clk {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;

int64_t MonotonicNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

// Monotonic readings count from the start of the process, so that the status line's
// "m=" tells how long the process had been running when the time was read.
int64_t ProcessStartNs() {
  // Initialised by the first call and fixed from then on; the language makes this safe between
  // threads.
  static const int64_t start = MonotonicNowNs();
  return start;
}
// Makes that first call while the program loads. Without it the first Now() would fix the start,
// and "m=" would begin near zero however long the process had been running.
[[maybe_unused]] const int64_t kStartFixedAtLoad = ProcessStartNs();

namespace chr = std::chrono;

// The wall-clock seconds of the first and after the last instant that the RFC 3339
// form can hold (years 0000 to 9999).
constexpr int64_t kFirstWritable =
    chr::sys_seconds(chr::sys_days(chr::year(0) / chr::January / 1)).time_since_epoch().count();
constexpr int64_t kPastWritable =
    chr::sys_seconds(chr::sys_days(chr::year(10000) / chr::January / 1)).time_since_epoch().count();

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The calendar date and time of day of `wall` seconds since 1970-01-01T00:00:00,
// read on the proleptic Gregorian calendar.
Civil CivilFromSeconds(int64_t wall) {
  const chr::sys_seconds at{chr::seconds(wall)};
  // Rounds down, also before 1970: -1 second gives the day 1969-12-31 and 86399 seconds into it,
  // 23:59:59. Rounding toward zero would give a negative time of day.
  const chr::sys_days days = chr::floor<chr::days>(at);
  // A save writes thousands of times of the same few days; the date's conversion
  // is worth skipping for them.
  thread_local chr::sys_days cached_days = chr::sys_days::min();
  // Each thread has its own pair, so no lock is needed.
  thread_local chr::year_month_day cached{};
  if (days != cached_days) {
    cached = chr::year_month_day(days);
    cached_days = days;
  }
  const chr::hh_mm_ss<chr::seconds> time(at - days);
  return Civil{static_cast<int>(cached.year()),
               static_cast<int>(static_cast<unsigned>(cached.month())),
               static_cast<int>(static_cast<unsigned>(cached.day())),
               static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
               static_cast<int>(time.seconds().count())};
}

// The local zone's offset and abbreviation at an instant.
struct LocalZone {
  int32_t offset = 0;
  // Points into the C library's zone data and is not owned; null when the instant could not be
  // converted.
  const char* abbrev = nullptr;
};

LocalZone LocalZoneAt(int64_t unix_seconds) {
  static std::once_flag once;
  // localtime_r, unlike localtime, is not required to set up the zone from TZ, so this is done
  // once before its first use.
  std::call_once(once, [] { tzset(); });
  time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) {
    // An instant that cannot be converted reads as offset 0 without an abbreviation.
    return {};
  }
  return LocalZone{static_cast<int32_t>(parts.tm_gmtoff), parts.tm_zone};
}

// Fills the field from its right end with leading zeros, so 7 at width 2 gives "07", and returns
// the position after it. The value must not be negative; digits beyond the width are dropped, and
// no NUL is written.
char* PutDigits(char* p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "." and the nanoseconds without trailing zeros; nothing for a whole second.
char* PutFraction(char* p, int32_t nanos) {
  // Zero has to leave here, since the loop below would never end for it.
  if (nanos == 0) {
    return p;
  }
  int digits = 9;
  // Each zero removed narrows the field by one place, which keeps the leading zeros right: 5000000
  // becomes 5 at width 3, ".005".
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  *p++ = '.';
  return PutDigits(p, nanos, digits);
}

// Parses exactly `n` decimal digits at `s[pos]`.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // Comes before any indexing. On failure `out` is left unassigned, so callers must not read it.
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

class RealClock final : public Clock {
 public:
  Time Now() override { return clk::Now(); }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so a spurious wake-up does not end the sleep; only the elapsed
    // time or a stop request does.
    cv.wait_for(lock, stop, d, [] { return false; });
    // False also when the stop request arrives just as the time runs out.
    return !stop.stop_requested();
  }
};

}  // namespace

Time Time::FromParts(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds, Zone zone,
                     std::optional<int64_t> monotonic_ns) {
  Time t;
  t.sec_ = unix_seconds;
  t.nsec_ = nanos;
  t.offset_ = offset_seconds;
  t.zone_ = zone;
  t.has_mono_ = monotonic_ns.has_value();
  // The 0 is a filler; has_mono_ tells it from a real reading of 0.
  t.mono_ = monotonic_ns.value_or(0);
  return t;
}

Time Time::WithoutMonotonic() const noexcept {
  Time t = *this;
  t.has_mono_ = false;
  t.mono_ = 0;
  return t;
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const int64_t mono = MonotonicNowNs() - ProcessStartNs();
  // The offset is looked up for this very instant, so it follows daylight saving time.
  return Time::FromParts(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                         LocalZoneAt(ts.tv_sec).offset, Zone::kLocal, mono);
}

std::chrono::nanoseconds Since(const Time& later, const Time& earlier) {
  using Ns = std::chrono::nanoseconds;
  // Both readings are needed, and they compare only within one process, as each counts from that
  // process's start.
  if (later.has_monotonic() && earlier.has_monotonic()) {
    return Ns(later.monotonic_ns() - earlier.monotonic_ns());
  }
  // Beyond about 292 years the nanoseconds overflow 64 bits, hence the wider type and the clamping
  // below. The nanosecond part may be negative: 5.1 s less 3.9 s is 2000000000 - 800000000 =
  // 1200000000.
  const __int128 d = static_cast<__int128>(later.unix_seconds() - earlier.unix_seconds()) *
                         kNanosPerSecond +
                     (later.nanos() - earlier.nanos());
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) {
    return Ns(kMax);
  }
  if (d < kMin) {
    return Ns(kMin);
  }
  return Ns(static_cast<int64_t>(d));
}

// Every check comes before the append, so `out` is unchanged when this returns false.
bool AppendRfc3339(std::string& out, const Time& t) {
  const int32_t offset = t.offset_seconds();
  // Keeps the offset's hours within 23.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) {
    return false;
  }
  // The year limits apply to the local date that is written, not to the UTC one.
  const int64_t wall = t.unix_seconds() + offset;
  if (wall < kFirstWritable || wall >= kPastWritable) {
    return false;
  }
  const Civil c = CivilFromSeconds(wall);
  // The longest text takes 35 characters: 19 for date and time, 10 for the fraction, 6 for the
  // offset.
  char buf[48];
  char* p = PutDigits(buf, c.year, 4);
  *p++ = '-';
  p = PutDigits(p, c.month, 2);
  *p++ = '-';
  p = PutDigits(p, c.day, 2);
  *p++ = 'T';
  p = PutDigits(p, c.hour, 2);
  *p++ = ':';
  p = PutDigits(p, c.minute, 2);
  *p++ = ':';
  p = PutDigits(p, c.second, 2);
  p = PutFraction(p, t.nanos());
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written separately, so the digits come from the absolute value: -12600 gives 210
    // minutes, "-03:30".
    const int32_t minutes = std::abs(offset) / 60;
    *p++ = offset < 0 ? '-' : '+';
    p = PutDigits(p, minutes / 60, 2);
    *p++ = ':';
    p = PutDigits(p, minutes % 60, 2);
  }
  out.append(buf, p);
  return true;
}

std::optional<std::string> FormatRfc3339(const Time& t) {
  std::string out;
  if (!AppendRfc3339(out, t)) {
    return std::nullopt;
  }
  return out;
}

std::optional<Time> ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Twenty characters are the shortest form, 19 and a "Z"; checking this first makes the fixed
  // positions here and s[19] below valid.
  if (s.size() < 20 || !ReadDigits(s, 0, 4, year) || s[4] != '-' ||
      !ReadDigits(s, 5, 2, month) || s[7] != '-' || !ReadDigits(s, 8, 2, day) || s[10] != 'T' ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  const chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as February 30. A leap second written as 60 is refused
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are read but dropped, so the value is cut off, not rounded, and
      // cannot overflow.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  const int64_t wall = chr::sys_seconds(chr::sys_days(date)).time_since_epoch().count() +
                       hour * 3600 + minute * 60 + second;
  const std::string_view zone = s.substr(std::min(pos, s.size()));
  if (zone == "Z") {
    return Time::FromParts(wall, nanos, 0, Zone::kUtc);
  }
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, oh) ||
      zone[3] != ':' || !ReadDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  // "+09:00" gives 32400, which is subtracted from the wall seconds, so 09:00:00 there becomes
  // 00:00:00 UTC.
  const int32_t offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  const int64_t unix_seconds = wall - offset;
  // A time whose offset matches the local zone's at that instant counts as local, so FormatStatus
  // can show the zone's abbreviation for it.
  const Zone kind = LocalZoneAt(unix_seconds).offset == offset ? Zone::kLocal : Zone::kFixed;
  return Time::FromParts(unix_seconds, nanos, offset, kind);
}

std::string FormatStatus(const Time& t) {
  const int32_t offset = t.offset_seconds();
  const Civil c = CivilFromSeconds(t.unix_seconds() + offset);
  char frac[16];
  *PutFraction(frac, t.nanos()) = '\0';
  const int32_t minutes = std::abs(offset) / 60;
  const std::string numeric =
      Sprintf("%c%02d%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  std::string abbrev = numeric;
  if (t.zone() == Zone::kUtc) {
    abbrev = "UTC";
  } else if (t.zone() == Zone::kLocal) {
    const LocalZone z = LocalZoneAt(t.unix_seconds());
    // The abbreviation is used only while the local zone still gives the time's own offset;
    // otherwise the numeric offset appears twice, as it does for a fixed zone.
    if (z.offset == offset && z.abbrev != nullptr && z.abbrev[0] != '\0') {
      abbrev = z.abbrev;
    }
  }
  std::string out =
      Sprintf("%04lld-%02d-%02d %02d:%02d:%02d%s %s %s", static_cast<long long>(c.year), c.month,
              c.day, c.hour, c.minute, c.second, frac, numeric, abbrev);
  if (t.has_monotonic()) {
    const int64_t m = t.monotonic_ns();
    // Negated as unsigned, because the lowest int64_t has no positive counterpart. A reading of
    // 1500000000 prints as "m=+1.500000000".
    const uint64_t mag = m < 0 ? -static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    out += Sprintf(" m=%c%llu.%09llu", m < 0 ? '-' : '+',
                   static_cast<unsigned long long>(mag / kNanosPerSecond),
                   static_cast<unsigned long long>(mag % kNanosPerSecond));
  }
  return out;
}

Clock& SystemClock() {
  // Never deleted, so the reference stays valid even for code that runs while the program's static
  // objects are destroyed.
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace vandril::clk
