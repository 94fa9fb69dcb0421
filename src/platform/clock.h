#pragma once
// Points in time as the system keeps them: wall-clock time with the offset of its
// zone and, for a time read from the clock during this run, a monotonic reading.
// Also the two text forms (RFC 3339 for files, the status line's form) and a Clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vandril::clk {

/// Which zone a time is in: UTC ("Z"), the local zone, or a bare offset with no name.
enum class Zone : uint8_t { kUtc, kLocal, kFixed };

class Time {
 public:
  /// The zero time, 0001-01-01T00:00:00Z, without a monotonic reading.
  Time() = default;

  /// A time from its parts. `offset_seconds` is the zone's offset east of UTC;
  /// `monotonic_ns` is the monotonic reading since the process started, if any.
  static Time FromParts(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds, Zone zone,
                        std::optional<int64_t> monotonic_ns = std::nullopt);

  int64_t unix_seconds() const noexcept { return sec_; }
  int32_t nanos() const noexcept { return nsec_; }
  int32_t offset_seconds() const noexcept { return offset_; }
  Zone zone() const noexcept { return zone_; }
  bool has_monotonic() const noexcept { return has_mono_; }
  /// Nanoseconds on the monotonic clock since the process started; 0 without a reading.
  int64_t monotonic_ns() const noexcept { return mono_; }
  /// The same instant and zone without the monotonic reading (what a file keeps).
  Time WithoutMonotonic() const noexcept;

  /// Same instant, same zone offset and kind, same monotonic reading.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = -62135596800;  // 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  Zone zone_ = Zone::kUtc;
  bool has_mono_ = false;
  int64_t mono_ = 0;
};

/// The current time in the local zone, with a monotonic reading.
Time Now();

/// `later` less `earlier`: on the monotonic clock when both carry a reading, else the
/// difference of the wall-clock times; saturates at the limits of nanoseconds.
std::chrono::nanoseconds Since(const Time& later, const Time& earlier);

/// RFC 3339 in the time's own zone: fraction only when not zero, trailing zeros dropped;
/// "Z" for offset 0, else "+hh:mm"/"-hh:mm". Fails (nullopt) for a year outside 0..9999
/// or an offset of 24 hours or more.
std::optional<std::string> FormatRfc3339(const Time& t);
/// Appends the RFC 3339 text to `out`; false (nothing appended) when FormatRfc3339 would fail.
bool AppendRfc3339(std::string& out, const Time& t);

/// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)" (upper-case T and Z, fraction of
/// one or more digits, kept to the nanosecond). An offset equal to the local zone's at
/// that instant gives a local time, another a bare offset; "Z" gives UTC. No monotonic
/// reading. nullopt for anything else.
std::optional<Time> ParseRfc3339(std::string_view text);

/// The status line's form: "2006-01-02 15:04:05.999999999 -0700 MST", the fraction with
/// trailing zeros dropped, the zone's abbreviation or the offset again when it has none,
/// then " m=+S.NNNNNNNNN" when the time carries a monotonic reading.
std::string FormatStatus(const Time& t);

/// The source of time for tasks that wait: tests replace it to run in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  /// The current time, as Now() gives it.
  virtual Time Now() = 0;
  /// Sleeps for `d`; returns false at once when `stop` is requested, before or during.
  virtual bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

/// The real clock: Now() above, and a sleep that a stop request interrupts.
Clock& SystemClock();

}  // namespace vandril::clk
