/*
 * Turns user-style number text into integers and doubles and writes numbers back with separators
 * or a percent sign. parse_python_int and parse_python_float first reduce the text to ASCII, then
 * walk it with one position that read_digits moves forward; text left over at the end means
 * refusal. parse_py_int has its own loop, takes ASCII digits only and clamps instead of refusing
 * when the value is too large. Nothing is thrown for bad text here: the parsers return an empty
 * optional. The only state kept between calls is the cached C locale.
 */
#include "vorna/base/numbers.h"

#include <locale.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "vorna/base/text.h"

namespace vorna {
namespace {

// `text` stripped of Python white space, with every Unicode decimal digit
// replaced by its ASCII digit; nothing when a non-ASCII character that is
// not a decimal digit remains (it could not be part of a number).
std::optional<std::string> ascii_number_text(std::string_view text) {
  // Only the ends are stripped. White space inside, as in "1 2", and ASCII letters pass through
  // here and are refused later by the digit reading.
  const std::string stripped = py_strip(text);
  std::string out;
  out.reserve(stripped.size());
  std::size_t pos = 0;
  while (pos < stripped.size()) {
    const char32_t cp = utf8_next(stripped, pos);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single underscores between them from `pos`; appends the
// digits to `out`. False when no digit is there or an underscore is
// misplaced.
bool read_digits(std::string_view text, std::size_t& pos, std::string& out) {
  // Leaves `pos` at the first character it cannot use and still returns true once one digit was
  // read. For "1__0" it stops at position 1 with "1" in `out`, so callers must compare `pos` with
  // the end of the text to refuse the rest.
  if (pos >= text.size() || !is_digit(text[pos])) return false;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out.push_back(text[pos++]);
    } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

// Only `a` is lowered, so `b` must be given in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) { return ascii_lower(a) == b; }

// strtod in the C locale, whatever locale the process runs in.
double strtod_c(const std::string& text) {
  // Created once on first use and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would stop at the point in "1.5". No end pointer is asked for because the
  // caller has already checked the whole text.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(text.c_str(), nullptr, c_locale);
}

std::string group_thousands(std::string_view digits) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the count of digits from it to the end is a multiple of
    // three: in "1234567" that is at index 1 (six left) and index 4 (three left). `digits` must
    // carry no sign, which would be counted as a digit.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_python_int(std::string_view text) {
  const auto ascii = ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  bool negative = false;
  std::size_t pos = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    ++pos;
  }
  std::string digits;
  if (!read_digits(s, pos, digits) || pos != s.size()) return std::nullopt;
  // Accumulated as a negative number, whose range is one larger.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With value
    // -922337203685477580, digit 8 passes and gives exactly the minimum, while digit 9 makes the
    // limit -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign is
  // refused here rather than negated.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

std::optional<double> parse_python_float(std::string_view text) {
  const auto ascii = ascii_number_text(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  // Collects the sign, digits, point and exponent without underscores, so "+1_000.5" reaches
  // strtod_c as "+1000.5".
  std::string clean;
  std::size_t pos = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    clean.push_back(s[0]);
    ++pos;
  }
  const std::string_view word = s.substr(pos);
  const double sign = !clean.empty() && clean[0] == '-' ? -1.0 : 1.0;
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // copysign sets the sign bit directly; the sign of a NaN that comes out of a multiplication is
  // not dependable.
  if (equals_ignoring_case(word, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  const bool int_part = read_digits(s, pos, clean);
  bool frac_part = false;
  if (pos < s.size() && s[pos] == '.') {
    clean.push_back('.');
    ++pos;
    frac_part = read_digits(s, pos, clean);
  }
  // One side of the point is enough: "1." and ".5" pass, "." and "e3" do not.
  if (!int_part && !frac_part) return std::nullopt;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    clean.push_back('e');
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) clean.push_back(s[pos++]);
    if (!read_digits(s, pos, clean)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return strtod_c(clean);
}

std::string format_thousands(std::int64_t value) {
  const std::string text = fmt::format("{}", value);
  // The minus sign is cut from the text instead of negating the value, which would overflow for
  // the 64-bit minimum.
  if (value < 0) return "-" + group_thousands(std::string_view(text).substr(1));
  return group_thousands(text);
}

std::string format_thousands(double value, int digits) {
  const std::string text = fmt::format("{:.{}f}", value, digits);
  if (!std::isfinite(value)) return text;
  std::string_view body = text;
  std::string out;
  if (!body.empty() && body[0] == '-') {
    out.push_back('-');
    body.remove_prefix(1);
  }
  const std::size_t point = body.find('.');
  // With zero decimals there is no point, and substr up to npos then takes the whole body.
  out += group_thousands(body.substr(0, point));
  if (point != std::string_view::npos) out += body.substr(point);
  return out;
}

std::string format_percent(double ratio, int digits) { return fmt::format("{:.{}f}%", ratio * 100.0, digits); }

std::optional<std::int64_t> parse_py_int(std::string_view text) {
  const std::string stripped = py_strip(text);
  std::string_view s = stripped;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  // Accumulate as a negative number, whose range is one larger.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  char previous = 0;
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous = c;
    const int digit = c - '0';
    // Goes on checking characters after the bound is hit, so a long digit string with a letter at
    // its end is still refused, not clamped.
    if (saturated) continue;
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
  if (negative) return value;
  // Exactly one past the maximum fits the negative accumulator without setting `saturated`, so it
  // is clamped here.
  if (value == kMin) return std::numeric_limits<std::int64_t>::max();
  return -value;
}

}  // namespace vorna
