/*
 * Pins the rounding of exact ties and the casing of words, digits and multi-byte letters.
 */
#include "vorna/base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace vorna {
namespace {

TEST(TextFormattingTest, NumbersAndTitles) {
  // 12.5 and 13.5 are exact in binary, so both are true ties and go to the even neighbour.
  EXPECT_EQ(format_fixed(12.5), "12");
  EXPECT_EQ(format_fixed(13.5), "14");
  EXPECT_EQ(format_fixed(0.8734, 3), "0.873");
  EXPECT_EQ(format_fixed(87.5), "88");
  EXPECT_EQ(title_case("instruction override"), "Instruction Override");
  EXPECT_EQ(title_case("CODE inJECTION x2y"), "Code Injection X2Y");
  EXPECT_EQ(title_case("\xc3\xa9t\xc3\xa9 \xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\xa9 \xc3\x89t\xc3\xa9");
}

}  // namespace
}  // namespace vorna
