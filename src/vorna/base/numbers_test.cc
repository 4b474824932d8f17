#include "vorna/base/numbers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vorna {
namespace {

TEST(ParsePyIntTest, ReadsWhatPythonsIntReads) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::optional<std::int64_t> expected;
  };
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

}  // namespace
}  // namespace vorna
