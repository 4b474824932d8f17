/*
 * Exercises parsing, formatting, arithmetic and the clocks, mostly by running tables of cases
 * through a loop. Parsed times are usually compared through format_iso, so one expected string
 * checks the reader and the writer together. SCOPED_TRACE names the case at hand when a check
 * fails.
 */
#include "vorna/base/time.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/error.h"

namespace vorna {
namespace {

// The expected text is always the UTC form with "+00:00", whatever zone or separator the input
// had.
TEST(ParseIsoTest, AcceptsTheFormsStoresWrite) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The rows cover each zone spelling, times without seconds, short and overlong fractions, leap
  // days, an instant before 1970 and both ends of the calendar. For "-05:00", 22:04:05 on January
  // 1 plus five hours is 03:04:05 on January 2.
  constexpr Case kCases[] = {
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02 03:04:05.250000Z", "2026-01-02T03:04:05.250000+00:00"},
      {"2026-01-02 03:04:05.250000+00:00", "2026-01-02T03:04:05.250000+00:00"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05+00:00"},
      {"2026-01-01T22:04:05-05:00", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T08:34:05+0530", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T05:04:05+02", "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05", "2026-01-02T03:04:05+00:00"},  // no zone: UTC
      {"2026-01-02T03:04", "2026-01-02T03:04:00+00:00"},
      {"2026-01-02T03:04Z", "2026-01-02T03:04:00+00:00"},
      {"2026-01-02", "2026-01-02T00:00:00+00:00"},  // a date alone is midnight UTC
      {"2026-01-02T03:04:05.5", "2026-01-02T03:04:05.500000+00:00"},
      {"2026-01-02T03:04:05.000001", "2026-01-02T03:04:05.000001+00:00"},
      {"2026-01-02T03:04:05.1234567", "2026-01-02T03:04:05.123456+00:00"},  // digits cut
      {"2024-02-29T23:59:59.999999Z", "2024-02-29T23:59:59.999999+00:00"},
      {"2000-02-29", "2000-02-29T00:00:00+00:00"},
      {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999+00:00"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59", "9999-12-31T23:59:59+00:00"},
      {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00+00:00"},  // crosses the year
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = parse_iso(c.text);
    // ASSERT rather than EXPECT, because the optional is dereferenced next.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_iso(*t), c.expected);
  }
}

TEST(ParseIsoTest, RefusesTextThatIsNotATime) {
  // Many entries are one step from a valid form: February 29 in 2026 and in 1900, a century year
  // without a leap day; hour 24; a zone straight after a date; a fraction without seconds; a zone
  // with an odd digit left over; a blank before or after.
  for (std::string_view bad :
       {"", "yesterday", "2026-13-01", "2026-00-10", "2026-01-00", "2026-02-29", "1900-02-29",
        "2026-04-31", "0000-01-01", "2026-1-02", "26-01-02", "2026/01/02", "20260102",
        "2026-01-02T25:00", "2026-01-02T24:00", "2026-01-02T03:60", "2026-01-02T03:04:60",
        "2026-01-02T03", "2026-01-02T", "2026-01-02 ", " 2026-01-02", "2026-01-02Z",
        "2026-01-02X03:04", "2026-01-02T03:04:05.", "2026-01-02T03:04.5",
        "2026-01-02T03:04:05+", "2026-01-02T03:04:05+2", "2026-01-02T03:04:05+24:00",
        "2026-01-02T03:04:05+02:60", "2026-01-02T03:04:05+02:00 ", "2026-01-02T03:04:05Zjunk",
        "2026-01-02T03:04:05+02:0", "2026-01-02T03:04:05+020"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_iso(bad).has_value());
  }
}

// The form this program writes is read at fixed places; every such text,
// and every near miss, reads to what the general reading of a zoned time
// gives (or to nothing where it gives nothing).
TEST(ParseIsoTest, TheWrittenFormReadsAsAnyZonedTime) {
  // Some of these have the length of the written form and fail on one detail, such as a comma for
  // the point or a letter among the digits. Others differ in length or offset and reach parse_iso
  // only through the general reader.
  for (std::string_view text :
       {"2026-01-02 03:04:05+00:00", "2026-01-02T03:04:05+00:00", "2026-01-02 03:04:05.123456+00:00",
        "2024-02-29 23:59:59.999999+00:00", "2000-02-29 00:00:00+00:00", "1900-02-29 00:00:00+00:00",
        "2023-02-29 00:00:00+00:00", "2026-04-31 00:00:00+00:00", "2026-12-31 23:59:59+00:00",
        "0001-01-01 00:00:00+00:00", "9999-12-31 23:59:59.999999+00:00", "0000-01-01 00:00:00+00:00",
        "1969-12-31 23:59:59.999999+00:00", "2026-13-01 00:00:00+00:00", "2026-00-01 00:00:00+00:00",
        "2026-01-00 00:00:00+00:00", "2026-01-02 24:00:00+00:00", "2026-01-02 03:60:00+00:00",
        "2026-01-02 03:04:60+00:00", "2026-01-02 03:04:05+01:00", "2026-01-02 03:04:05-00:00",
        "2026-01-02X03:04:05+00:00", "2026-01-02 03:04:05,123456+00:00", "2026-01-02 03:04:05.12345a+00:00",
        "2026-01-02 03:04:05.1234567+00:00", "2026-01-02 03:04:05.12345+00:00", "2026-01-0a 03:04:05+00:00",
        "+026-01-02 03:04:05+00:00", "2026-01-02 03:04:05+0000", "2026-01-02 03:04:05Z+00:00"}) {
    SCOPED_TRACE(text);
    const std::optional<ZonedTime> zoned = parse_iso_zoned(text);
    const std::optional<Timestamp> read = parse_iso(text);
    // Presence has to match before the values are compared, since both optionals are dereferenced
    // below.
    ASSERT_EQ(read.has_value(), zoned.has_value());
    if (read) {
      EXPECT_EQ(read->micros(), zoned->instant.micros());
    }
  }
}

// An offset must not carry the instant past either end of the calendar:
// such a time formats as text (year 0 or 10000) that nothing reads back.
TEST(ParseIsoTest, TheInstantStaysInsideTheCalendar) {
  // Each text has valid fields and fails only after the offset is applied. 00:59:59.999999+01:00
  // is one microsecond before the start, and 23:59:59-00:01 becomes 00:00:59 in year 10000.
  for (std::string_view outside :
       {"0001-01-01T00:00:00+01:00", "0001-01-01T00:59:59.999999+01:00", "9999-12-31T23:59:59-00:01",
        "9999-12-31T23:00:00-01:00", "9999-12-31T23:59:59.9999999-00:01"}) {
    SCOPED_TRACE(outside);
    EXPECT_FALSE(parse_iso(outside).has_value());
  }
  struct Case {
    std::string_view text, expected;
  };
  // Both limits are themselves valid: 01:00:00+01:00 on the first day is exactly the first
  // microsecond, and an offset pointing inward is accepted.
  constexpr Case kEnds[] = {
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00+00:00"},
      {"0001-01-01T01:00:00+01:00", "0001-01-01T00:00:00+00:00"},
      {"0001-01-01T00:00:00-01:00", "0001-01-01T01:00:00+00:00"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999+00:00"},
      // More than six digits are cut, never rounded past the end.
      {"9999-12-31T23:59:59.99999999Z", "9999-12-31T23:59:59.999999+00:00"},
      {"9999-12-31T23:59:59+01:00", "9999-12-31T22:59:59+00:00"},
  };
  for (const auto& c : kEnds) {
    SCOPED_TRACE(c.text);
    auto t = parse_iso(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(format_iso(*t), c.expected);
    // The blank form has the fixed layout parse_written_utc takes, so this also carries the ends
    // of the calendar through that path.
    EXPECT_EQ(parse_iso(format_iso_blank(*t)), t);
  }
}

TEST(FormatIsoTest, TheFourForms) {
  struct Case {
    std::int64_t micros;
    std::string_view iso, blank, z;
  };
  // 1767322800 is 97200 seconds, or 27 hours, after 2026-01-01, hence 03:00 on January 2. The row
  // for -1 checks that a count before the epoch borrows from the day before.
  constexpr Case kCases[] = {
      {1767322800250000, "2026-01-02T03:00:00.250000+00:00", "2026-01-02 03:00:00.250000+00:00",
       "2026-01-02T03:00:00.250000Z"},
      {1767322800000000, "2026-01-02T03:00:00+00:00", "2026-01-02 03:00:00+00:00",
       "2026-01-02T03:00:00Z"},
      {0, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00+00:00", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999+00:00", "1969-12-31 23:59:59.999999+00:00",
       "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.micros);
    Timestamp t = Timestamp::from_micros(c.micros);
    EXPECT_EQ(format_iso(t), c.iso);
    EXPECT_EQ(format_iso_blank(t), c.blank);
    EXPECT_EQ(format_iso_z(t), c.z);
    EXPECT_EQ(parse_iso(c.blank), t);
  }
  Timestamp t = Timestamp::from_micros(1767322800250000);
  EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M:%S"), "2026-01-02 03:00:00");
  // "%f" is filled in with the microseconds, while "%%f" must come out as a literal "%f".
  EXPECT_EQ(format_utc(t, "%Y%m%dT%H%M%S.%f %%f"), "20260102T030000.250000 %f");
  // strftime also returns 0 for an empty result, so this would not finish without the marker
  // format_utc appends.
  EXPECT_EQ(format_utc(t, ""), "");
}

TEST(TimestampTest, SecondsRoundToTheMicrosecondHalfToEven) {
  struct Case {
    double seconds;
    std::int64_t micros;
  };
  // 1.5 and 2.5 microseconds both give 2, the even neighbour, and half a microsecond below zero
  // gives 0.
  constexpr Case kCases[] = {
      {0.0, 0},
      {1.0000005, 1000001},  // just above the half
      {1.5e-6, 2},
      {2.5e-6, 2},
      {-1.5e-6, -2},
      {-5e-7, 0},
      {1e-7, 0},
      {1767225600.123456, 1767225600123456},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Timestamp::from_seconds(c.seconds).micros(), c.micros);
  }
  // NaN and infinity are stopped by the finite test; 1e300 is finite and has to be caught by the
  // range test.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Timestamp::from_seconds(bad), Error);
    EXPECT_THROW(Timestamp().plus_seconds(bad), Error);
  }
  // Here the added second is valid by itself and only the sum overflows, which is a separate check
  // from the one above.
  EXPECT_THROW(Timestamp::from_micros(std::numeric_limits<std::int64_t>::max()).plus_seconds(1.0),
               Error);
}

TEST(TimestampTest, Arithmetic) {
  Timestamp a = parse_iso("2026-01-02T00:00:00Z").value();
  // One microsecond past midnight, so the distance to `a` is a day less one microsecond.
  Timestamp b = parse_iso("2026-01-01T00:00:00.000001Z").value();
  // Exact comparison of doubles works because the difference is taken in integers and divided
  // once, which gives the double nearest to the decimal literal.
  EXPECT_EQ(a.seconds_since(b), 86399.999999);
  EXPECT_EQ(b.seconds_since(a), -86399.999999);
  EXPECT_EQ(b.plus_seconds(86399.999999), a);
  // A quarter second before midnight falls in the previous second, at 750000 microseconds.
  EXPECT_EQ(a.plus_seconds(-0.25).microsecond(), 750000);
  EXPECT_EQ(Timestamp::from_micros(-1).microsecond(), 999999);
  EXPECT_EQ(Timestamp::from_micros(-1).seconds(), -1e-06);
  EXPECT_LT(b, a);
  EXPECT_EQ(parse_iso("2026-01-01").value().seconds(), 1767225600.0);
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock;
  // Relies on the default start time of FakeClock.
  EXPECT_EQ(format_iso(clock.now()), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(clock.monotonic(), 0.0);
  clock.advance(1.5);
  EXPECT_EQ(format_iso(clock.now()), "2026-01-01T00:00:01.500000+00:00");
  EXPECT_EQ(clock.monotonic(), 1.5);
  // Turning the wall time back leaves the monotonic reading where it was.
  clock.advance(-10.0);
  EXPECT_EQ(clock.monotonic(), 1.5);
  // set() may move the wall time by any distance, here back to 1970, without touching the
  // monotonic reading.
  clock.set(Timestamp::from_micros(0));
  EXPECT_EQ(clock.now().micros(), 0);
  EXPECT_EQ(clock.monotonic(), 1.5);
}

TEST(ClockTest, FakeClockIsSafeAcrossThreads) {
  // Starts at zero so that the final wall time is the sum of the advances alone.
  FakeClock clock(Timestamp::from_micros(0));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&clock] {
      for (int j = 0; j < 1000; ++j) {
        // Each call adds 1000 whole microseconds, so 4 threads of 1000 calls give exactly 4000000;
        // a lost update would show as a smaller total.
        clock.advance(0.001);
        (void)clock.now();
      }
    });
  }
  // All threads must have finished before the totals are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now().micros(), 4000000);
  EXPECT_EQ(clock.monotonic(), 4.0);
}

TEST(ClockTest, SystemClockReadsTheTime) {
  const Clock& clock = system_clock();
  // Compares addresses: repeated calls must return the same instance.
  EXPECT_EQ(&clock, &system_clock());
  Timestamp before = Timestamp::now();
  Timestamp read = clock.now();
  // Not a strict comparison, since two readings can fall in the same microsecond.
  EXPECT_LE(before, read);
  EXPECT_GT(read, parse_iso("2024-01-01").value());
  double m1 = clock.monotonic();
  EXPECT_LE(m1, clock.monotonic());
}

TEST(ZonedTimeTest, KeepsTheOffsetOfTheText) {
  struct Case {
    std::string_view text;
    std::string_view written;
    // Minutes east of UTC, empty for text without a zone: "-05:30" is -(5 * 60 + 30) = -330.
    std::optional<int> offset;
    std::string_view instant;  // format_iso of the UTC instant
  };
  const Case cases[] = {
      {"2026-01-02T05:04:05+02:00", "2026-01-02T05:04:05+02:00", 120, "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00", 0, "2026-01-02T03:04:05+00:00"},
      {"2026-01-02T03:04:05.000100-05:30", "2026-01-02T03:04:05.000100-05:30", -330,
       "2026-01-02T08:34:05.000100+00:00"},
      // Text without a zone is the same reading in UTC, and is written back without one.
      {"2026-01-02T03:04:05", "2026-01-02T03:04:05", std::nullopt, "2026-01-02T03:04:05+00:00"},
      {"2026-01-02", "2026-01-02T00:00:00", std::nullopt, "2026-01-02T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_iso_zoned(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->offset_minutes, c.offset);
    // Written back at its own offset, whereas the next check formats the bare instant in UTC.
    EXPECT_EQ(format_iso(*t), c.written);
    EXPECT_EQ(format_iso(t->instant), c.instant);
    EXPECT_EQ(parse_iso(c.text), t->instant);
  }
  EXPECT_FALSE(parse_iso_zoned("0001-01-01T00:00:00+01:00").has_value());
  EXPECT_FALSE(parse_iso_zoned("2026-01-02T03:04:05+2").has_value());
  // A UTC instant converts implicitly and is written with "+00:00".
  const ZonedTime utc = Timestamp::from_micros(0);
  EXPECT_EQ(format_iso(utc), "1970-01-01T00:00:00+00:00");
  // Same instant, but an offset of 0 and an absent offset are not equal, as they are written
  // differently.
  EXPECT_NE(utc, ZonedTime(Timestamp::from_micros(0), std::nullopt));
}

}  // namespace
}  // namespace vorna
