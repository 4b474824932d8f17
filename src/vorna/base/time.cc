/*
 * Turns calendar text into microseconds since the Unix epoch and back, and supplies a real and a
 * settable clock. Reading takes text apart into fields, checks them, and folds them into one count
 * through days_from_civil. Writing splits a count with fields_of and prints it with format_with.
 * Counts may be negative, so splitting them uses floor division throughout. Bad text gives an
 * empty optional, while a number of seconds that cannot be held throws Error.
 */
#include "vorna/base/time.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "vorna/base/error.h"

namespace vorna {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kMicrosPerDay = 86400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2;
  // Subtracting 399 first makes the truncating division round down for negative years: -1 gives
  // -400 / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February 11; the -3 wraps in unsigned arithmetic and still lands
  // right. (153 * n + 2) / 5 is the number of days before month n: for April, n = 1 and 155 / 5 =
  // 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 days make 400 years, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, going through the same March-based years and 400-year eras.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On the last day of an era, 146096, a plain
  // division would give year 400; the corrected 145999 / 365 gives 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so their civil year is one higher.
  return {y + (m <= 2), m, d};
}

// The calendar's range, in UTC: 0001-01-01T00:00:00 to
// 9999-12-31T23:59:59.999999.
constexpr std::int64_t kMinMicros = days_from_civil(1, 1, 1) * kMicrosPerDay;
constexpr std::int64_t kMaxMicros = days_from_civil(10000, 1, 1) * kMicrosPerDay - 1;

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, since it indexes the table; both parsers test it
// first.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds toward minus infinity where `/` rounds toward zero. One microsecond before the epoch must
// fall on day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Microseconds in `seconds`, rounded half to even as Python's timedelta and
// fromtimestamp round them.
std::int64_t micros_of_seconds(double seconds) {
  // Tested on its own because a NaN compares false with everything and would pass the range test
  // below.
  if (!std::isfinite(seconds)) throw Error("time value out of range: not a finite number");
  double whole = 0.0;
  // Only the fraction is scaled, so a large whole part costs it no further precision. Both parts
  // carry the sign of `seconds`: -1.5 splits into -1 and -0.5.
  double frac = std::modf(seconds, &whole);
  // nearbyint follows the current rounding mode, which is half to even by default. A fraction that
  // rounds up to 1000000 is carried into the next second by the addition below.
  double us = std::nearbyint(frac * 1e6);
  // 2^63 microseconds is about 292 000 years; stay well inside it.
  if (std::fabs(whole) > 9.2e12) throw Error("time value out of range");
  return static_cast<std::int64_t>(whole) * kMicrosPerSecond + static_cast<std::int64_t>(us);
}

struct Fields {
  std::int64_t year;
  unsigned month, day, hour, minute, second, micro;
};

// With floored days the rest of the day is not negative, so the time fields can be unsigned. For
// -1 microsecond, days is -1 and the rest 86399999999, which reads 23:59:59.999999.
Fields fields_of(Timestamp t) {
  std::int64_t days = floor_div(t.micros(), kMicrosPerDay);
  std::int64_t rest = t.micros() - days * kMicrosPerDay;
  Civil c = civil_from_days(days);
  auto secs = static_cast<unsigned>(rest / kMicrosPerSecond);
  return {c.year,       c.month,     c.day, secs / 3600, (secs / 60) % 60, secs % 60,
          static_cast<unsigned>(rest % kMicrosPerSecond)};
}

// Prints the fields of `t` as they are and appends `zone` unchecked; a caller that wants local
// time must shift the instant itself.
std::string format_with(Timestamp t, char separator, std::string_view zone) {
  Fields f = fields_of(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", f.year, f.month,
                                f.day, separator, f.hour, f.minute, f.second);
  if (f.micro != 0) out += fmt::format(".{:06d}", f.micro);
  out += zone;
  return out;
}

// A cursor over ISO text; every reader returns false without consuming
// anything useful when the expected form is not there.
class IsoReader {
 public:
  explicit IsoReader(std::string_view text) : _text(text) {}
  bool at_end() const { return _pos == _text.size(); }
  bool peek(char c) const { return _pos < _text.size() && _text[_pos] == c; }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++_pos;
    return true;
  }
  // Reads exactly `count` digits. Position and `value` change only once all of them have been
  // seen.
  bool digits(std::size_t count, unsigned& value) {
    // Written as a subtraction because _pos never passes the end, so it cannot wrap.
    if (_text.size() - _pos < count) return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = _text[_pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    _pos += count;
    value = v;
    return true;
  }
  // One or more digits; the first six give the microseconds, the rest are cut.
  bool fraction(unsigned& micro) {
    std::size_t start = _pos;
    unsigned v = 0;
    while (_pos < _text.size() && _text[_pos] >= '0' && _text[_pos] <= '9') {
      if (_pos - start < 6) v = v * 10 + static_cast<unsigned>(_text[_pos] - '0');
      ++_pos;
    }
    std::size_t n = _pos - start;
    if (n == 0) return false;
    // Pads a short fraction to six places: ".5" gives 5, then 500000.
    for (std::size_t i = n; i < 6; ++i) v *= 10;
    micro = v;
    return true;
  }

 private:
  // A view only: the text must outlive the reader.
  std::string_view _text;
  std::size_t _pos = 0;
};

// "Z", "+HH:MM", "+HHMM" or "+HH" (or "-"); the offset in seconds east of UTC.
bool read_zone(IsoReader& r, std::int64_t& offset_seconds) {
  if (r.accept('Z')) {
    offset_seconds = 0;
    return true;
  }
  int sign = 0;
  if (r.accept('+')) {
    sign = 1;
  } else if (r.accept('-')) {
    sign = -1;
  } else {
    return false;
  }
  unsigned hh = 0, mm = 0;
  if (!r.digits(2, hh)) return false;
  // A colon demands minutes; without one, minutes are needed only if text is left. So "+02" and
  // "+0530" pass, while "+020" fails with one digit where two are due.
  if (r.accept(':')) {
    if (!r.digits(2, mm)) return false;
  } else if (!r.at_end()) {
    if (!r.digits(2, mm)) return false;
  }
  if (hh > 23 || mm > 59) return false;
  // Made signed before the sign is applied, as an unsigned product would wrap. "-05:30" gives
  // -19800.
  offset_seconds = sign * static_cast<std::int64_t>(hh * 3600 + mm * 60);
  return true;
}

class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return Timestamp::now(); }
  double monotonic() const override {
    // The starting point of steady_clock is unspecified, so only differences between readings mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

Timestamp Timestamp::from_seconds(double seconds) {
  return Timestamp(micros_of_seconds(seconds));
}

Timestamp Timestamp::now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

int Timestamp::microsecond() const {
  // `%` takes the sign of the count, so a time before 1970 needs the correction: -1 becomes
  // 999999.
  std::int64_t r = _micros % kMicrosPerSecond;
  if (r < 0) r += kMicrosPerSecond;
  return static_cast<int>(r);
}

Timestamp Timestamp::plus_seconds(double seconds) const {
  std::int64_t delta = micros_of_seconds(seconds);
  std::int64_t result = 0;
  // Signed overflow is undefined behavior, so the builtin detects it instead of a check on the sum
  // afterwards.
  if (__builtin_add_overflow(_micros, delta, &result)) throw Error("time value out of range");
  return Timestamp(result);
}

double Timestamp::seconds_since(Timestamp other) const {
  // Exact integer difference first, then one correctly rounded division.
  return static_cast<double>(_micros - other._micros) / 1e6;
}

std::optional<ZonedTime> parse_iso_zoned(std::string_view text) {
  IsoReader r(text);
  unsigned year = 0, month = 0, day = 0;
  if (!r.digits(4, year) || !r.accept('-') || !r.digits(2, month) || !r.accept('-') ||
      !r.digits(2, day)) {
    return std::nullopt;
  }
  // The order matters: the month is checked before days_in_month uses it as an index.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return std::nullopt;
  }
  unsigned hour = 0, minute = 0, second = 0, micro = 0;
  std::int64_t offset = 0;
  bool zoned = false;
  // A date alone leaves the time at midnight with no zone. A zone cannot follow a bare date,
  // because 'T' or a blank must come first.
  if (!r.at_end()) {
    if (!r.accept('T') && !r.accept(' ')) return std::nullopt;
    if (!r.digits(2, hour) || !r.accept(':') || !r.digits(2, minute)) return std::nullopt;
    // A fraction is looked for only after seconds, so "03:04.5" is refused.
    if (r.accept(':')) {
      if (!r.digits(2, second)) return std::nullopt;
      if (r.accept('.') && !r.fraction(micro)) return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (!r.at_end()) {
      if (!read_zone(r, offset)) return std::nullopt;
      zoned = true;
    }
    if (!r.at_end()) return std::nullopt;
  }
  // Clocks east of UTC run ahead, so the offset is subtracted: 05:04:05+02:00 less 7200 seconds is
  // 03:04:05 UTC.
  std::int64_t micros = days_from_civil(year, month, day) * kMicrosPerDay +
                        static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) *
                            kMicrosPerSecond +
                        micro - offset * kMicrosPerSecond;
  // An offset can carry the instant past either end of the calendar
  // ("0001-01-01T00:00:00+01:00"); such a time could be stored but never
  // read again, so it is refused here.
  if (micros < kMinMicros || micros > kMaxMicros) return std::nullopt;
  // Stays empty for text without a zone, which keeps it apart from a written offset of 0. The
  // division is exact, as read_zone takes whole minutes only.
  std::optional<int> offset_minutes;
  if (zoned) offset_minutes = static_cast<int>(offset / 60);
  return ZonedTime(Timestamp::from_micros(micros), offset_minutes);
}

namespace {

// The value of the `count` ASCII digits at `p`, or -1 where one is not a digit.
int digits_at(const char* p, int count) {
  int v = 0;
  for (int i = 0; i < count; ++i) {
    // A character below '0' wraps to a large unsigned value, so one comparison refuses both sides
    // of the digit range.
    const unsigned d = static_cast<unsigned char>(p[i]) - static_cast<unsigned>('0');
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

// A time in the form this program writes, "YYYY-MM-DD HH:MM:SS+00:00" (or
// with "T"), with or without six fraction digits, read at fixed places;
// nothing for every other text and every field out of range, which
// parse_iso_zoned then reads (to the same instant where it reads one).
std::optional<Timestamp> parse_written_utc(std::string_view text) {
  const std::size_t n = text.size();
  const char* p = text.data();
  // The length test must come first, since it keeps the fixed positions inside the text. 25 is the
  // form without a fraction; a point and six digits make 32.
  if ((n != 25 && n != 32) || p[4] != '-' || p[7] != '-' || (p[10] != ' ' && p[10] != 'T') || p[13] != ':' ||
      p[16] != ':' || std::string_view(p + n - 6, 6) != "+00:00" || (n == 32 && p[19] != '.')) {
    return std::nullopt;
  }
  const int year = digits_at(p, 4);
  const int month = digits_at(p + 5, 2);
  const int day = digits_at(p + 8, 2);
  const int hour = digits_at(p + 11, 2);
  const int minute = digits_at(p + 14, 2);
  const int second = digits_at(p + 17, 2);
  const int micro = n == 32 ? digits_at(p + 20, 6) : 0;
  // digits_at gives -1 for a non-digit, so the lower bounds refuse bad characters as well as low
  // values.
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || micro < 0) {
    return std::nullopt;
  }
  if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  // With a zero offset and a year of 1 to 9999 the instant cannot leave the calendar, so the range
  // test of parse_iso_zoned is not needed here.
  return Timestamp::from_micros(
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kMicrosPerDay +
      static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) * kMicrosPerSecond + micro);
}

}  // namespace

std::optional<Timestamp> parse_iso(std::string_view text) {
  if (std::optional<Timestamp> written = parse_written_utc(text)) return written;
  auto zoned = parse_iso_zoned(text);
  if (!zoned) return std::nullopt;
  return zoned->instant;
}

std::string format_iso(const ZonedTime& t) {
  if (!t.offset_minutes) return format_with(t.instant, 'T', "");
  const int offset = *t.offset_minutes;
  // Hours and minutes are split from the magnitude, as dividing a negative offset would put a sign
  // on both. -330 gives 330, then 5 and 30, written "-05:30".
  const int magnitude = offset < 0 ? -offset : offset;
  const std::string zone = fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  // Shifted only so that the UTC fields show the local clock; the result is not the real instant
  // and goes no further than the formatter.
  const Timestamp local = Timestamp::from_micros(t.instant.micros() + std::int64_t{offset} * 60 * kMicrosPerSecond);
  return format_with(local, 'T', zone);
}

std::string format_iso(Timestamp t) { return format_with(t, 'T', "+00:00"); }

std::string format_iso_blank(Timestamp t) { return format_with(t, ' ', "+00:00"); }

std::string format_iso_z(Timestamp t) { return format_with(t, 'T', "Z"); }

std::string format_utc(Timestamp t, const char* strftime_format) {
  if (strftime_format == nullptr) return {};
  // strftime has no microseconds: "%f" (Python's) is replaced up front.
  std::string pattern;
  for (const char* p = strftime_format; *p != '\0'; ++p) {
    // "%%" is consumed as a pair, so the "f" in "%%f" is not taken for a microsecond field.
    if (p[0] == '%' && p[1] == '%') {
      pattern += "%%";
      ++p;
    } else if (p[0] == '%' && p[1] == 'f') {
      pattern += fmt::format("{:06d}", t.microsecond());
      ++p;
    } else {
      pattern += *p;
    }
  }
  // A trailing marker tells an empty result from a buffer that was too small.
  pattern += '\x01';
  // Floored to agree with microsecond(): for -1 the second is -1 and the fraction 999999.
  std::time_t secs = static_cast<std::time_t>(floor_div(t.micros(), kMicrosPerSecond));
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) throw Error("time value out of range");
  std::string buf(pattern.size() * 4 + 64, '\0');
  for (;;) {
    // strftime returns 0 when the buffer is too small, and the buffer is then doubled. The marker
    // keeps a fitting result above 0 and is dropped by the n - 1.
    std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &tm);
    if (n > 0) {
      buf.resize(n - 1);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

const Clock& system_clock() {
  // Created once on first use and never destroyed, so the reference stays valid even while other
  // static objects are torn down.
  static const SystemClock& clock = *new SystemClock;
  return clock;
}

FakeClock::FakeClock(Timestamp start) : _micros(start.micros()) {}

Timestamp FakeClock::now() const { return Timestamp::from_micros(_micros.load()); }

double FakeClock::monotonic() const { return static_cast<double>(_mono_micros.load()) / 1e6; }

void FakeClock::advance(double seconds) {
  // Rounded once, so both readings move by the same count; a value that throws here has changed
  // neither.
  std::int64_t delta = micros_of_seconds(seconds);
  _micros += delta;
  // The monotonic reading never goes back, even when a test turns the wall
  // clock back.
  if (delta > 0) _mono_micros += delta;
}

void FakeClock::set(Timestamp t) { _micros = t.micros(); }

}  // namespace vorna
