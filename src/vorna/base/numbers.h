#pragma once

// Numbers read and written as the engine's settings and clients expect:
// Python's int()/float() text rules, thousands separators, percentages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// The integer `text` spells under Python's int(text) rules: surrounding
// white space (Python's set) ignored, an optional sign, decimal digits
// (any Unicode decimal digit) with single underscores allowed between
// digits. Nothing for anything else ("1.5", "", "1__0", "_1", "0x10") and for
// values outside the 64-bit range.
std::optional<std::int64_t> parse_python_int(std::string_view text);

// The number `text` spells under Python's float(text) rules: surrounding
// white space ignored, an optional sign, then "inf", "infinity" or "nan" in
// any case, or digits with an optional fraction and exponent ("1.", ".5",
// "1e-3", "1_000.5"; underscores only between digits). Too large a value is
// an infinity and too small a one zero, as float() gives. Nothing for
// anything else ("", ".", "1e", "0x1p3", "1,5").
std::optional<double> parse_python_float(std::string_view text);

// `value` with a comma between groups of three digits ("-1,234,567"), as
// Python's format(value, ",") writes an integer.
std::string format_thousands(std::int64_t value);

// `value` with `digits` decimals and thousands separators ("1,234.50"), as
// format(value, ",.2f") writes it; "inf", "-inf" and "nan" as Python writes
// them.
std::string format_thousands(double value, int digits);

// `ratio` as a percentage with `digits` decimals ("12.5%" for 0.125 and 1),
// as format(ratio, ".1%") writes it.
std::string format_percent(double ratio, int digits);

// As parse_python_int, for settings whose range check must see an
// out-of-range value: surrounding white space (Python's set), an optional "+" or "-", decimal digits (ASCII), single
// underscores allowed between digits. Nothing for any other text ("40.5",
// "abc", "", "1__0", "_1"). A value beyond the 64-bit range is read as the
// nearest 64-bit bound, which no caller's range accepts.
std::optional<std::int64_t> parse_py_int(std::string_view text);

}  // namespace vorna
