/*
 * Runs the string-enumeration helpers over a three-member enumeration declared here, then checks
 * lookups by string_view in the string-keyed containers. The texts, names and positions the tests
 * expect all follow from the one table below.
 */
#include "vorna/base/enum_map.h"

#include <string>

#include <gtest/gtest.h>

#include "vorna/base/string_hash.h"

namespace vorna::testing_enums {
enum class Color { RED, DARK_GREEN, BLUE };
}  // namespace vorna::testing_enums

namespace vorna {
// Must come before the first use of a helper with Color, since the primary template is only
// declared and StringEnum needs both members.
template <>
struct EnumTraits<testing_enums::Color> {
  using E = testing_enums::Color;
  static constexpr std::string_view type_name = "Color";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::RED, "red"}, {E::DARK_GREEN, "dark_green"}, {E::BLUE, "blue"}}};
};
}  // namespace vorna

namespace vorna {
namespace {

using testing_enums::Color;

TEST(EnumMapTest, TextsNamesAndPositionsComeFromTheOneTable) {
  struct Case {
    Color color;
    std::string_view text;
    std::string_view name;
    std::size_t index;
  };
  constexpr Case kCases[] = {
      {Color::RED, "red", "RED", 0}, {Color::DARK_GREEN, "dark_green", "DARK_GREEN", 1}, {Color::BLUE, "blue", "BLUE", 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.color), c.text);
    EXPECT_EQ(parse<Color>(c.text), c.color);
    EXPECT_EQ(enum_name(c.color), c.name);
    EXPECT_EQ(parse_name<Color>(c.name), c.color);
    EXPECT_EQ(enum_index(c.color), c.index);
  }
  EXPECT_EQ(enum_value_list<Color>(), "red, dark_green, blue");
  // No entry matches 42, so the loop in to_string runs out and returns an empty view.
  EXPECT_EQ(to_string(static_cast<Color>(42)), "");
}

TEST(EnumMapTest, UnknownTextsAreRefused) {
  for (std::string_view bad : {"Red", "RED", "", " red", "green"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse<Color>(bad).has_value());
  }
  try {
    enum_from_value<Color>("Red");
    // Reached only if nothing was thrown; without it an accepted text would pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "'Red' is not a valid Color");
  }
}

TEST(EnumMapTest, HoldsOneValuePerMemberInTableOrder) {
  EnumMap<Color, int> counts;
  // The array is value-initialised, so += starts from 0 and the untouched DARK_GREEN is still
  // walked, as 0.
  counts[Color::BLUE] += 2;
  counts[Color::RED] += 1;
  std::string walked;
  counts.for_each([&](Color c, int n) { walked += std::string(to_string(c)) + "=" + std::to_string(n) + " "; });
  EXPECT_EQ(walked, "red=1 dark_green=0 blue=2 ");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((EnumMap<Color, int>::size()), 3u);
}

TEST(StringHashTest, LooksUpWithoutBuildingAString) {
  StringMap<int> map{{"alpha", 1}, {"beta", 2}};
  // The view cut from this key covers "beta" with no NUL behind it, so a lookup that ignored the
  // length would miss.
  const std::string_view key = "beta-long";
  EXPECT_EQ(map.find(key.substr(0, 4))->second, 2);
  EXPECT_EQ(map.find("alpha")->second, 1);
  EXPECT_EQ(map.find(std::string_view("gamma")), map.end());
  StringSet set{"x"};
  EXPECT_TRUE(set.contains(std::string_view("x")));
}

}  // namespace
}  // namespace vorna
