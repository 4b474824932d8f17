#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// A point in time, UTC, to the microsecond. Ordering and arithmetic are on
// the microsecond count since the Unix epoch.
class Timestamp {
 public:
  constexpr Timestamp() = default;
  static constexpr Timestamp from_micros(std::int64_t micros) { return Timestamp(micros); }
  // Rounded to the microsecond, halves to even. Throws vorna::Error for a NaN,
  // an infinity or a time outside the representable range.
  static Timestamp from_seconds(double seconds);
  static Timestamp now();                          // the system clock

  constexpr std::int64_t micros() const { return _micros; }
  double seconds() const { return static_cast<double>(_micros) / 1e6; }  // Python's timestamp()
  int microsecond() const;  // 0..999999 within the second

  // Throws vorna::Error as from_seconds does when the result cannot be held.
  Timestamp plus_seconds(double seconds) const;
  // (this - other) in seconds, as Python's (a - b).total_seconds().
  double seconds_since(Timestamp other) const;

  constexpr auto operator<=>(const Timestamp&) const = default;

 private:
  constexpr explicit Timestamp(std::int64_t micros) : _micros(micros) {}
  std::int64_t _micros = 0;
};

// Reads an ISO-8601 time: "YYYY-MM-DD", optionally followed by " " or "T",
// "HH:MM" or "HH:MM:SS", an optional fraction of 1 to 6 digits (more digits
// are cut), and an optional zone: "Z", "+HH:MM", "+HHMM" or "+HH". A time
// without a zone is read as UTC. Returns nothing for text that is not such
// a time (including out-of-range fields) and for a time whose UTC instant
// falls outside 0001-01-01T00:00:00 to 9999-12-31T23:59:59.999999, which
// no formatter here could write back in a form this reader takes.
std::optional<Timestamp> parse_iso(std::string_view text);

// "2026-01-02T03:04:05.250000+00:00", the fraction omitted when the
// microseconds are zero (Python's isoformat() of an aware UTC datetime).
std::string format_iso(Timestamp t);

// As format_iso with a blank between date and time:
// "2026-01-02 03:04:05.250000+00:00" (Python's str() of an aware datetime).
std::string format_iso_blank(Timestamp t);

// "2026-01-02T03:04:05.250000Z" / "2026-01-02T03:04:05Z": the "T…Z" form.
std::string format_iso_z(Timestamp t);

// Formats with strftime-style fields of the UTC time ("%Y-%m-%d %H:%M:%S").
std::string format_utc(Timestamp t, const char* strftime_format);

// A time as it was written: the instant, and the offset east of UTC in
// minutes that its text carried (absent for text without a zone, which is
// read as UTC without any shift). Only records that must write a time back
// with the offset it was read with hold one; everything else uses Timestamp.
// Comparisons and durations go by `instant`; equality also compares the
// offset, so "+02:00" and "+00:00" forms of one instant differ.
struct ZonedTime {
  Timestamp instant;
  std::optional<int> offset_minutes;

  constexpr ZonedTime() : offset_minutes(0) {}
  // A UTC instant, written back with "+00:00".
  constexpr ZonedTime(Timestamp t) : instant(t), offset_minutes(0) {}  // NOLINT: implicit on purpose
  constexpr ZonedTime(Timestamp t, std::optional<int> offset) : instant(t), offset_minutes(offset) {}

  constexpr bool operator==(const ZonedTime&) const = default;
};

// Reads an ISO-8601 time as parse_iso does, keeping the offset of the text
// ("Z" is an offset of 0; no zone leaves the offset absent).
std::optional<ZonedTime> parse_iso_zoned(std::string_view text);

// The clock reading at the time's own offset followed by that offset
// ("2026-01-02T05:04:05+02:00"; "+00:00" for UTC), the fraction omitted when
// the microseconds are zero; no offset at all when it is absent.
std::string format_iso(const ZonedTime& t);

// A clock that can be replaced in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
  // Seconds from an arbitrary fixed point, never going back.
  virtual double monotonic() const = 0;
};

// The system clock; a process-wide instance.
const Clock& system_clock();

// A clock that stands still until a test moves it. advance() moves both
// readings; set() moves the wall time only. Thread-safety: any thread may read
// or move it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Timestamp start = Timestamp::from_micros(1767225600000000));  // 2026-01-01
  Timestamp now() const override;
  double monotonic() const override;
  void advance(double seconds);
  void set(Timestamp t);

 private:
  std::atomic<std::int64_t> _micros;
  std::atomic<std::int64_t> _mono_micros{0};
};

}  // namespace vorna
