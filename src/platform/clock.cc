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
  static const int64_t start = MonotonicNowNs();
  return start;
}
[[maybe_unused]] const int64_t kStartFixedAtLoad = ProcessStartNs();

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

struct Date {
  int64_t year;
  int month, day;
};

Date DateFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

Civil CivilFromSeconds(int64_t wall) {
  const int64_t days = FloorDiv(wall, kSecondsPerDay);
  const int sod = static_cast<int>(wall - days * kSecondsPerDay);
  // A save writes thousands of times of the same few days; the date's 64-bit
  // divisions are worth skipping for them.
  thread_local int64_t cached_days = std::numeric_limits<int64_t>::min();
  thread_local Date cached{};
  if (days != cached_days) {
    cached = DateFromDays(days);
    cached_days = days;
  }
  return Civil{cached.year, cached.month, cached.day, sod / 3600, sod / 60 % 60, sod % 60};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The local zone's offset and abbreviation at an instant.
struct LocalZone {
  int32_t offset = 0;
  const char* abbrev = nullptr;
};

LocalZone LocalZoneAt(int64_t unix_seconds) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  time_t t = static_cast<time_t>(unix_seconds);
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) {
    return {};
  }
  return LocalZone{static_cast<int32_t>(parts.tm_gmtoff), parts.tm_zone};
}

char* PutDigits(char* p, int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// "." and the nanoseconds without trailing zeros; nothing for a whole second.
char* PutFraction(char* p, int32_t nanos) {
  if (nanos == 0) {
    return p;
  }
  int digits = 9;
  while (nanos % 10 == 0) {
    nanos /= 10;
    --digits;
  }
  *p++ = '.';
  return PutDigits(p, nanos, digits);
}

// Parses exactly `n` decimal digits at `s[pos]`.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int& out) {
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
    cv.wait_for(lock, stop, d, [] { return false; });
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
  return Time::FromParts(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec),
                         LocalZoneAt(ts.tv_sec).offset, Zone::kLocal, mono);
}

std::chrono::nanoseconds Since(const Time& later, const Time& earlier) {
  using Ns = std::chrono::nanoseconds;
  if (later.has_monotonic() && earlier.has_monotonic()) {
    return Ns(later.monotonic_ns() - earlier.monotonic_ns());
  }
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

bool AppendRfc3339(std::string& out, const Time& t) {
  const int32_t offset = t.offset_seconds();
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) {
    return false;
  }
  const Civil c = CivilFromSeconds(t.unix_seconds() + offset);
  if (c.year < 0 || c.year > 9999) {
    return false;
  }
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
  if (s.size() < 20 || !ReadDigits(s, 0, 4, year) || s[4] != '-' ||
      !ReadDigits(s, 5, 2, month) || s[7] != '-' || !ReadDigits(s, 8, 2, day) || s[10] != 'T' ||
      !ReadDigits(s, 11, 2, hour) || s[13] != ':' || !ReadDigits(s, 14, 2, minute) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    for (; digits < 9; ++digits) {
      nanos *= 10;
    }
  }
  const int64_t wall = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 +
                       minute * 60 + second;
  const std::string_view zone = s.substr(std::min(pos, s.size()));
  if (zone == "Z") {
    return Time::FromParts(wall, nanos, 0, Zone::kUtc);
  }
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, oh) ||
      zone[3] != ':' || !ReadDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
    return std::nullopt;
  }
  const int32_t offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  const int64_t unix_seconds = wall - offset;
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
    if (z.offset == offset && z.abbrev != nullptr && z.abbrev[0] != '\0') {
      abbrev = z.abbrev;
    }
  }
  std::string out =
      Sprintf("%04lld-%02d-%02d %02d:%02d:%02d%s %s %s", static_cast<long long>(c.year), c.month,
              c.day, c.hour, c.minute, c.second, frac, numeric, abbrev);
  if (t.has_monotonic()) {
    const int64_t m = t.monotonic_ns();
    const uint64_t mag = m < 0 ? -static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    out += Sprintf(" m=%c%llu.%09llu", m < 0 ? '-' : '+',
                   static_cast<unsigned long long>(mag / kNanosPerSecond),
                   static_cast<unsigned long long>(mag % kNanosPerSecond));
  }
  return out;
}

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace vandril::clk
