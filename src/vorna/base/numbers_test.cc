/*
 * Checks the number parsers and formatters through tables of text and expected result, looping
 * over the rows with the row's input as trace so that a failure names it. Accepted and refused
 * texts mostly sit in separate tests for parse_python_int and parse_python_float, while later
 * tables mix both by expecting an empty optional. parse_py_int has a table of its own, since it
 * differs at the 64-bit bounds.
 */
#include "vorna/base/numbers.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vorna {
namespace {

// The last two rows are the exact ends of the 64-bit range; the minimum is only reachable because
// digits are accumulated as a negative number.
TEST(NumbersTest, IntAcceptsWhatPythonIntAccepts) {
  struct Case {
    std::string_view text;
    std::int64_t expected;
  };
  constexpr Case kCases[] = {
      {"0", 0},
      {"  42\n", 42},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"1_000_000", 1000000},
      {"\u00a012\u3000", 12},                    // Unicode white space
      {"\u0661\u0662", 12},                      // Arabic-Indic digits
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_python_int(c.text), c.expected);
  }
}

TEST(NumbersTest, IntRefusesWhatPythonIntRefuses) {
  // The rows leave the parser at different points: non-ASCII characters that are not digits stop
  // the ASCII conversion, "+" and "_1" have no leading digit, "1_" and "1.5" leave text unread,
  // and the two long rows are one past either bound.
  for (std::string_view bad : {"", " ", "1.5", "1e3", "_1", "1_", "1__0", "+", "- 1", "0x10", "1 2", "١٢a",
                               "9223372036854775808", "-9223372036854775809", "٫"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_python_int(bad).has_value());
  }
}

TEST(NumbersTest, FloatAcceptsWhatPythonFloatAccepts) {
  struct Case {
    std::string_view text;
    double expected;
  };
  // Values are compared exactly, not within a tolerance, so each result must be the very double
  // the compiler makes of the literal. Overflow to infinity and underflow to zero count as
  // accepted input.
  const Case kCases[] = {
      {"1", 1.0},
      {" 2.5 ", 2.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-1e-3", -0.001},
      {"1E3", 1000.0},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"\u0661.\u0665", 1.5},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"InFiNiTy", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"0.1", 0.1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_python_float(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
  }
  // NaN is unequal to itself, so these rows need isnan and cannot join the table above. The sign
  // of the result is not checked.
  for (std::string_view nan : {"nan", " NaN ", "-nan", "+NAN"}) {
    SCOPED_TRACE(nan);
    const auto value = parse_python_float(nan);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(std::isnan(*value));
  }
}

TEST(NumbersTest, FloatRefusesWhatPythonFloatRefuses) {
  // "0x1p3" matters because strtod itself would read it as hexadecimal; the parser stops at the
  // "x" after reading "0". "1e+" fails after its sign is taken, and "infinit" because only whole
  // words match.
  for (std::string_view bad : {"", ".", "e3", "1e", "1e+", "1.e_1", "_1.0", "1._0", "1,5", "0x1p3", "infinit",
                               "nan1", "1 .5", "--1", "1.5f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_python_float(bad).has_value());
  }
}

TEST(NumbersTest, NumberTextMatchesPythonFormatting) {
  struct IntCase {
    std::int64_t value;
    std::string_view expected;
  };
  constexpr IntCase kInts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234567, "-1,234,567"}, {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : kInts) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_thousands(c.value), c.expected);
  }
  struct FloatCase {
    double value;
    int digits;
    std::string_view thousands;
    std::string_view percent;
  };
  // Each row feeds both formatters with the same number of decimals. Percentages get no thousands
  // separators, as the rows with "123450.00%" and "-123456789%" show.
  const FloatCase kFloats[] = {
      {0.125, 1, "0.1", "12.5%"},
      {1234.5, 2, "1,234.50", "123450.00%"},
      {-1234567.891, 0, "-1,234,568", "-123456789%"},
      {0.0, 1, "0.0", "0.0%"},
      {2.675, 2, "2.67", "267.50%"},  // the binary value lies below 2.675
      {std::numeric_limits<double>::infinity(), 2, "inf", "inf%"},
  };
  for (const auto& c : kFloats) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_thousands(c.value, c.digits), c.thousands);
    EXPECT_EQ(format_percent(c.value, c.digits), c.percent);
  }
}

TEST(ParsePyIntTest, ReadsWhatPythonsIntReads) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
  // "9223372036854775808" and "-99999999999999999999" reach their bounds by different paths: the
  // first fits the negative accumulator exactly and is clamped at the end, the second saturates at
  // its nineteenth digit.
  const Case cases[] = {
      {"0", 0},
      {" 25 ", 25},
      {"\t+7\n", 7},
      {"-3", -3},
      {"007", 7},
      {"1_000", 1000},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},  // beyond the range: the nearest bound
      {"-99999999999999999999", kMin},
      {"\u00a012\u2003", 12},  // Python's white space beyond ASCII
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"40.5", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"+-1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_py_int(c.text), c.expected);
  }
}

TEST(PyNumberTextTest, ReadsIntegersAsPythonsIntDoes) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> expected;
  };
  // An empty pair of braces is an empty optional, so that row expects refusal. Unlike
  // parse_py_int, one past the maximum gives nothing here.
  const Case cases[] = {
      {"7", 7},          {"  -3 ", -3},      {"+12", 12},         {"1_000", 1000},
      {"2.5", {}},       {"seven", {}},      {"", {}},            {"_1", {}},
      {"1__0", {}},      {"9223372036854775807", INT64_MAX},     {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},            {"\t42\n", 42},     {"- 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_python_int(c.text), c.expected);
  }
}

TEST(PyNumberTextTest, ReadsFloatsAsPythonsFloatDoes) {
  struct Case {
    std::string_view text;
    std::optional<double> expected;
  };
  // "nan(1)" and "0x10" are forms strtod would take, so they show that the parser's own grammar
  // decides first.
  const Case cases[] = {
      {" 0.25 ", 0.25}, {"1e-3", 0.001}, {".5", 0.5},  {"5.", 5.0},      {"-0.1", -0.1},
      {"+1", 1.0},      {"abc", {}},     {"", {}},     {"nan(1)", {}},   {"0x10", {}},
      {"1e400", std::numeric_limits<double>::infinity()},                {"1e-400", 0.0},
      {"-Infinity", -std::numeric_limits<double>::infinity()},           {"1_0.5", 10.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_python_float(c.text), c.expected);
  }
  // Kept out of the table because comparing two optionals that hold NaN gives false.
  EXPECT_TRUE(std::isnan(*parse_python_float("NaN")));
}

}  // namespace
}  // namespace vorna
