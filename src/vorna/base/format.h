#pragma once

// Numbers and labels as the text replies write them (thousands separators
// and percentages are in numbers.h).

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

// `value` with `decimals` places, correctly rounded with ties to even on the
// exact binary value: 12.5 -> "12", 0.8734 -> "0.873" at 3 places.
std::string format_fixed(double value, int decimals = 0);
// Each run of cased letters starts upper case and continues lower case
// ("content too long" -> "Content Too Long", "x2y" -> "X2Y").
std::string title_case(std::string_view text);

}  // namespace vorna
