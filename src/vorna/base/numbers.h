#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna {

// The integer that Python's int() reads from `text`: surrounding white space
// (Python's set), an optional "+" or "-", decimal digits (ASCII), single
// underscores allowed between digits. Nothing for any other text ("40.5",
// "abc", "", "1__0", "_1"). A value beyond the 64-bit range is read as the
// nearest 64-bit bound, which no caller's range accepts.
std::optional<std::int64_t> parse_py_int(std::string_view text);

}  // namespace vorna
