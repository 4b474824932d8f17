#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/encoding.h"  // hex_encode, kept reachable from here

namespace vorna {

// ---- UTF-8 ----------------------------------------------------------------

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool utf8_valid(std::string_view text);

// `text` with every ill-formed byte sequence replaced by U+FFFD.
std::string utf8_sanitize(std::string_view text);

// The code points of `text`; each ill-formed sequence (the unit utf8_next
// skips) gives one U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view code_points);
void utf8_append(std::string& out, char32_t code_point);

// The code point that starts at byte `pos` of `text` (which must be inside
// it); moves `pos` past it. An ill-formed sequence gives U+FFFD and is
// skipped as one unit (its longest prefix that could begin a valid
// sequence, or one byte), the same unit the functions above count.
char32_t utf8_next(std::string_view text, std::size_t& pos);

// Number of code points (what Python's len gives for the same str).
std::size_t utf8_length(std::string_view text);

// The first `max_code_points` code points of `text` (text[:n] in Python).
std::string utf8_cut(std::string_view text, std::size_t max_code_points);

// Code points [start, start+count) (text[start:start+count] in Python).
std::string utf8_substr(std::string_view text, std::size_t start,
                        std::size_t count = static_cast<std::size_t>(-1));

// ---- White space (Python's str.isspace set, 29 code points) --------------

bool is_py_whitespace(char32_t code_point);

// A letter as Python's str.isalpha counts one: general category Lu, Ll,
// Lt, Lm or Lo.
bool is_py_alpha(char32_t code_point);

// Python's str.strip(), lstrip(), rstrip() with no argument.
std::string py_strip(std::string_view text);
// The part of `text` that py_strip keeps, as a view into `text`.
std::string_view py_strip_view(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);

// Python's str.split() with no argument: runs of white space separate,
// leading and trailing white space give no empty pieces.
std::vector<std::string> py_split(std::string_view text);

// Python's str.splitlines() with no argument: breaks at LF, CR, CR LF, VT,
// FF, U+001C..U+001E, U+0085, U+2028 and U+2029; the breaks are dropped
// and a final break gives no empty last line.
std::vector<std::string> py_splitlines(std::string_view text);

// The text of a file-system path in the normal form of a path value:
// doubled separators and "." components removed, no trailing separator
// ("." for an empty path). ".." components and the first one or two
// leading separators stay as written.
std::string path_normal_text(std::string_view path);

// `text` with every white-space code point removed.
std::string remove_whitespace(std::string_view text);

// ---- Unicode case and normalisation (ICU) --------------------------------

// Full Unicode lower-casing (Python's str.lower(): "İ" -> "i̇", "ẞ" -> "ß").
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);
// Case folding (Python's str.casefold()).
std::string unicode_casefold(std::string_view text);
std::string unicode_nfc(std::string_view text);
std::string unicode_nfd(std::string_view text);
std::string unicode_nfkc(std::string_view text);

// ---- Digests (OpenSSL EVP), lower-case hex --------------------------------

std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// How a log line names a query text without carrying it: "#" + the first 8
// hex digits of its HMAC-SHA256 under a random key drawn once per process.
// Lines of one run that name the same query correlate; without the key,
// which never leaves the process, a form cannot be tested against a guess
// at the text (nor does it give the text's length). Thread-safe.
std::string query_log_form(std::string_view text);
// Draws a new key for query_log_form, so later forms differ from earlier
// ones. For tests.
void reset_query_log_key_for_tests();

// ---- Numbers as Python computes them -------------------------------------

// round(value, digits) with round-half-even on the decimal value, as Python's
// round does for floats.
double round_half_even(double value, int digits = 0);

// math.fsum: the correctly rounded sum. An infinity among the values gives
// that infinity (NaN when both signs meet, or a NaN is among them); finite
// values whose partial sums overflow give an infinity of that sign.
double exact_sum(const std::vector<double>& values);

// Bounds `value` to [lo, hi]; a NaN goes to the upper bound (the records'
// clamping rule). Use this, not std::clamp, for every ranged record field.
double clamp(double value, double lo, double hi);

// ---- Misc ------------------------------------------------------------------

// `word` as a POSIX shell reads it back as one word: unchanged when it is
// made only of letters, digits and "_./:=@%+,-" (and not empty), else in
// single quotes, each quote in it written '\''.
std::string shell_word(std::string_view word);

std::string ascii_lower(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace vorna
