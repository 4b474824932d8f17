/*
 * Turns doubles into fixed-point text and changes letter case one code point at a time.
 */
#include "vorna/base/format.h"

#include <cstdio>

#include "vorna/base/text.h"

namespace vorna {

std::string format_fixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n <= 0) return {};
  // `snprintf` returns the full length even when it had to cut the text, so a result too long for
  // the stack buffer is written again at its exact size.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string title_case(std::string_view text) {
  std::string out;
  bool previous_cased = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string one;
    utf8_append(one, utf8_next(text, pos));
    const std::string upper = unicode_upper(one);
    const std::string lower = unicode_lower(one);
    // Digits, spaces and punctuation have equal forms and so restart a word: "don't" becomes
    // "Don'T".
    const bool cased = upper != lower;
    out += cased ? (previous_cased ? lower : upper) : one;
    previous_cased = cased;
  }
  return out;
}

}  // namespace vorna
