#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorna/base/error.h"

namespace vorna {

// Every "plain map" whose member order is visible is one of these.
using Json = nlohmann::ordered_json;

// How json_dump writes a value. The defaults give the compact form that
// stores and the wire write: {"a": 1, "b": [1.0, NaN]} with ASCII-only text.
struct JsonFormat {
  int indent = -1;             // < 0: one line; >= 0: that many spaces per level
  bool python_separators = true;  // ", " and ": " (one line) / "," and ": " (indented)
                                  // false: "," and ":" (the tightest form)
  bool ensure_ascii = true;    // non-ASCII as lower-case \uXXXX (surrogate pairs past the BMP)
  bool sort_keys = false;      // object members sorted by key (code point order)
  bool allow_nan = true;       // NaN, Infinity, -Infinity as bare tokens; false: throw JsonError
};

class JsonError : public ParseError {
 public:
  using ParseError::ParseError;
};

// Writes `value` as JSON text. Floats use the shortest text that reads back
// to the same double, always with a fraction or exponent ("1.0", "1e-09",
// "1.5e+20"), as Python writes them. A string that is not valid UTF-8 is
// written with U+FFFD for the bad bytes. Integers that were read too large
// for 64 bits (see json_parse) are written back digit for digit. Throws
// JsonError for a non-finite float when `allow_nan` is false, for any other
// binary value, and for nesting deeper than 512 arrays and objects.
std::string json_dump(const Json& value, const JsonFormat& format = {});

// Appends json_dump(value, format) to `out`, the value written as if it
// stood `depth` arrays and objects deep inside another (the nesting limit
// counts from there).
void json_dump_append(std::string& out, const Json& value, const JsonFormat& format, int depth = 0);

// Appends the JSON string json_dump writes for `text` with `ensure_ascii`.
void json_append_string(std::string& out, std::string_view text, bool ensure_ascii);

// Indented with two spaces (",", ": " separators), ASCII-only.
std::string json_dump_pretty(const Json& value);

// Reads JSON text. Accepts the bare tokens NaN, Infinity and -Infinity.
// Integers outside the 64-bit range are kept exactly: they come back as a
// value that json_dump writes with the same digits and json_big_integer
// recognises. A key given twice keeps its first place and its last value.
// Throws JsonError on malformed text, trailing garbage, invalid UTF-8 or
// nesting deeper than 512 arrays and objects; the message ends with the
// place as "line L column C (char N)", counted in characters.
Json json_parse(std::string_view text);

// When `value` holds an integer read too large for 64 bits: its digits.
// Empty otherwise.
std::string json_big_integer(const Json& value);

// Python's truth test of a JSON value: null, false, 0, 0.0, "", [] and {}
// are false; everything else (a big integer included) is true.
bool json_truthy(const Json& value);

// The text of a double as Python's repr writes it: "1.0", "0.1", "1e-09",
// "1.5e+20", "nan", "inf", "-inf", "-0.0".
std::string python_float_repr(double value);

// Appends python_float_repr(value) to `out`, for a finite `value` (what
// json_dump writes for it).
void append_python_float_repr(std::string& out, double value);

// The most characters python_float_repr gives for a finite double.
inline constexpr std::size_t FLOAT_REPR_MAX = 32;

// Writes python_float_repr(value) for a finite `value` at `out`, which has
// room for FLOAT_REPR_MAX characters, and answers the end of what it wrote.
// The digits are the shortest that read back to the same double (the
// nearest to it among those); repr lays them out positionally for decimal
// exponents from -4 to 15 and in scientific form ("d.ddde+XX", an exponent
// of at least two digits) outside that range.
char* write_finite_float_repr(char* out, double value);

// The text of a JSON value as Python's repr of the equivalent object writes
// it ("None", "True", "'text'", "[1, 2.0]", "{'a': 1}"). Used as the text
// fallback for values that have no JSON form and for messages.
std::string python_repr(const Json& value);

// Python's int() of a client value: an integer as it is, a float cut toward
// zero, a boolean as 1 or 0, a text by parse_python_int (base/numbers.h). Throws
// InvalidValueError ("invalid literal for int() with base 10: 'x'") for
// unreadable text or a non-finite float, WrongTypeError ("int() argument must
// be a string, a bytes-like object or a real number, not 'NoneType'") for
// null, lists and maps.
std::int64_t json_to_int(const Json& value);

// Python's float() of a client value: a number as it is (a big integer by
// its digits), a boolean as 1.0 or 0.0, a text by parse_python_float
// (base/numbers.h). Throws InvalidValueError ("could not convert string to
// float: 'x'") for unreadable text, WrongTypeError ("float() argument must
// be a string or a real number, not 'NoneType'") for null, lists and maps.
double json_to_float(const Json& value);

// Where the slice [:stop] of a sequence of `size` items ends: `stop` items
// (at most all) for stop >= 0, all but the last |stop| (at least none) below.
std::size_t py_slice_stop(std::int64_t stop, std::size_t size) noexcept;

}  // namespace vorna
