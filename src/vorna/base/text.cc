/*
 * Treats byte strings as UTF-8 text much as Python's str would, and adds ICU case mapping and
 * normalisation, OpenSSL digests, and careful rounding and summing of doubles. One forward decoder
 * gives ill-formed input a length of at least one byte, and the code point walks rely on it, so
 * they agree on where characters begin and always advance. Case mapping and normalisation replace
 * ill-formed input before ICU sees it, while stripping, splitting and cutting keep its bytes. The
 * only state kept between calls is the random key of the query log forms, made at first use and
 * guarded by its mutex.
 */
#include "vorna/base/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include "vorna/base/error.h"

namespace vorna {
namespace {

// Encoded, it takes three bytes (EF BF BD), so replacing a single bad byte makes a text longer.
constexpr char32_t kReplacement = 0xFFFD;

// The validity flag is separate from the code point because a text may hold a well-formed U+FFFD,
// which must not be taken for an error.
struct Decoded {
  char32_t code_point;  // U+FFFD for an ill-formed sequence
  std::size_t length;   // bytes consumed, at least 1
  bool valid;
};

// Decodes the sequence at `pos`. An ill-formed sequence is consumed as its
// maximal subpart (the longest prefix that could start a valid sequence, or
// one byte), the way Python and the Unicode standard replace it.
Decoded decode_at(std::string_view s, std::size_t pos) {
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and fail the
  // range tests below. The caller must pass a position inside the text, since the first byte is
  // read unchecked.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // no overlongs
    if (b0 == 0xED) hi = 0x9F;       // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // no overlongs
    if (b0 == 0xF4) hi = 0x8F;       // nothing past U+10FFFF
  } else {
    // A continuation byte with no lead before it, C0, C1 and F5 to FF can start nothing, so just
    // this byte is consumed.
    return {kReplacement, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // The text ends inside the sequence: the i bytes read so far form one error. E2 82 at the end
    // gives one replacement of length 2.
    if (pos + i >= s.size()) return {kReplacement, i, false};
    unsigned char b = byte(pos + i);
    unsigned char l = i == 1 ? lo : 0x80;
    unsigned char h = i == 1 ? hi : 0xBF;
    // The offending byte is not consumed, since it may start a character itself. E2 41 gives a
    // replacement of length 1, and the next call reads the 'A'.
    if (b < l || b > h) return {kReplacement, i, false};
    // Each continuation byte adds six bits. E2 82 AC starts with 0x2, becomes 0x82 and ends as
    // 0x20AC, the euro sign.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Calls fn(byte offset, decoded) from front to back until it returns false. Ill-formed sequences
// are passed on too, so a callback that treats them differently must look at the valid flag.
template <typename Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    Decoded d = decode_at(s, pos);
    if (!fn(pos, d)) return;
    pos += d.length;
  }
}

// Byte offset of the first code point that is not white space.
std::size_t leading_space_end(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    Decoded d = decode_at(s, pos);
    if (!d.valid || !is_py_whitespace(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

// Byte offset just past the last code point that is not white space.
std::size_t trailing_space_start(std::string_view s) {
  // An ASCII tail is read from the back. An ASCII byte always starts a code
  // point of the forward decoding and ends any sequence before it, so once
  // a non-ASCII byte is met, the forward walk over the text up to there
  // finds what it would find over the whole text.
  std::size_t tail = s.size();
  while (tail > 0 && static_cast<unsigned char>(s[tail - 1]) < 0x80) {
    if (!is_py_whitespace(static_cast<unsigned char>(s[tail - 1]))) return tail;
    --tail;
  }
  s = s.substr(0, tail);
  std::size_t end = 0;
  for_each_code_point(s, [&](std::size_t pos, const Decoded& d) {
    // Ill-formed bytes count as text, so stripping never removes them. The end moves with each
    // non-space, leaving it after the last one. For 61 C2 A0 20 the tail loop drops the 20, and
    // this walk passes over the no-break space and gives 1.
    if (!d.valid || !is_py_whitespace(d.code_point)) end = pos + d.length;
    return true;
  });
  return end;
}

// Gives ICU well-formed input. The check comes first so that valid text, once scanned, is copied
// whole instead of being rebuilt sequence by sequence.
std::string clean_utf8(std::string_view text) {
  return utf8_valid(text) ? std::string(text) : utf8_sanitize(text);
}

// ICU reports through a status value and not by exceptions; its warnings are not failures and pass
// through here.
void check_icu(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw Error(std::string(what) + " failed: " + u_errorName(status));
}

enum class CaseOp { LOWER, UPPER, FOLD };

std::string map_case(std::string_view text, CaseOp op) {
  std::string input = clean_utf8(text);
  std::string out;
  // Only a first guess at the size: a mapping can change the length, and the sink appends to the
  // string as needed.
  out.reserve(input.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(input.data(), static_cast<int32_t>(input.size()));
  // The root locale ("") gives the language-neutral mappings that Python
  // applies, final sigma included; no Turkish or Lithuanian special rules.
  switch (op) {
    case CaseOp::LOWER:
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
      break;
    case CaseOp::UPPER:
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
      break;
    case CaseOp::FOLD:
      icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
      break;
  }
  check_icu(status, "case mapping");
  return out;
}

enum class NormForm { NFC, NFD, NFKC };

std::string normalize(std::string_view text, NormForm form) {
  std::string input = clean_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = nullptr;
  switch (form) {
    case NormForm::NFC:
      norm = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormForm::NFD:
      norm = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormForm::NFKC:
      norm = icu::Normalizer2::getNFKCInstance(status);
      break;
  }
  // Must come before the normaliser is used, because the pointer is not usable when loading
  // failed.
  check_icu(status, "loading Unicode normalisation data");
  std::string out;
  out.reserve(input.size());
  icu::StringByteSink<std::string> sink(&out);
  norm->normalizeUTF8(0, icu::StringPiece(input.data(), static_cast<int32_t>(input.size())),
                      sink, nullptr, status);
  check_icu(status, "Unicode normalisation");
  return out;
}

// The digest's real size comes back in len (16 bytes for MD5, 32 for SHA-256), and only that part
// of the buffer is encoded. A null method and a failed computation raise the same Error.
std::string digest_hex(std::string_view bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    throw Error("digest computation failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Rounds the decimal digit string `digits` (an integer, most significant
// first) to a multiple of 10^drop, halves to even; `more_after` says whether
// anything nonzero follows the dropped digits (which breaks a tie upwards).
std::string round_digits(std::string digits, std::size_t drop, bool more_after) {
  if (drop == 0) return digits;
  // Pads with zeros on the left so that the first dropped digit exists: "7" with drop 2 becomes
  // "07", which rounds to zero.
  if (drop > digits.size()) {
    digits.insert(0, drop - digits.size(), '0');
  }
  std::size_t keep = digits.size() - drop;
  char first = digits[keep];
  // Tells an exact half from more than a half. The scan stops at the first nonzero digit, and is
  // skipped when the caller already knows of a nonzero fraction.
  bool rest_nonzero = more_after;
  for (std::size_t i = keep + 1; i < digits.size() && !rest_nonzero; ++i) {
    rest_nonzero = digits[i] != '0';
  }
  std::string kept = digits.substr(0, keep);
  bool up = false;
  if (first > '5' || (first == '5' && rest_nonzero)) {
    up = true;
  } else if (first == '5') {
    // An exact tie goes to the even neighbour: with drop 2, "1250" gives "1200" and "1350" gives
    // "1400". With nothing kept the neighbour is 0, which is even, so "50" rounds down to zero.
    int last = kept.empty() ? 0 : kept.back() - '0';
    up = (last % 2) == 1;
  }
  if (up) {
    int i = static_cast<int>(kept.size()) - 1;
    // Carries through trailing nines. "996" with drop 1 keeps "99", which turns to "00" and gets a
    // new leading 1, giving "1000".
    while (i >= 0 && kept[static_cast<std::size_t>(i)] == '9') {
      kept[static_cast<std::size_t>(i)] = '0';
      --i;
    }
    if (i < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[static_cast<std::size_t>(i)];
    }
  }
  if (kept.empty()) kept = "0";
  // The zeros put the kept digits back in their places, so the result has the magnitude of the
  // input.
  return kept + std::string(drop, '0');
}

}  // namespace

// ---- UTF-8 ----------------------------------------------------------------

namespace {

// Set in an eight-byte word where one of its bytes is not ASCII.
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

}  // namespace

bool utf8_valid(std::string_view text) {
  const char* const data = text.data();
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case: they are passed sixteen, then eight
    // bytes at a time, and the bytes before a non-ASCII one singly.
    while (text.size() - pos >= 16) {
      std::uint64_t first = 0;
      std::uint64_t second = 0;
      // memcpy reads the word at any alignment without breaking aliasing rules. Byte order does
      // not matter, since the mask tests the top bit of every byte alike.
      std::memcpy(&first, data + pos, 8);
      std::memcpy(&second, data + pos + 8, 8);
      if (((first | second) & HIGH_BITS) != 0) break;
      pos += 16;
    }
    if (text.size() - pos >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + pos, 8);
      if ((word & HIGH_BITS) == 0) {
        pos += 8;
        continue;
      }
    }
    // The sixteen-byte loop may have used up the text, and the single-byte read below needs at
    // least one byte left.
    if (pos == text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t pos, const Decoded& d) {
    if (d.valid) {
      // Well-formed sequences are copied byte for byte, so valid text comes out unchanged. 61 FF
      // 62 becomes 61 EF BF BD 62.
      out.append(text.substr(pos, d.length));
    } else {
      utf8_append(out, kReplacement);
    }
    return true;
  });
  return out;
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // Enough for the whole result, because each code point uses up at least one byte of the text.
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t, const Decoded& d) {
    out.push_back(d.code_point);
    return true;
  });
  return out;
}

void utf8_append(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form. Replacing them here keeps what is
  // appended well-formed for any argument.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) utf8_append(out, cp);
  return out;
}

// The position must be below the text's size. It moves on by at least one byte, also over
// ill-formed input, so a loop on it ends.
char32_t utf8_next(std::string_view text, std::size_t& pos) {
  Decoded d = decode_at(text, pos);
  pos += d.length;
  return d.code_point;
}

// An ill-formed sequence counts as one, so the result equals the length of what utf8_decode
// returns for the same text.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Eight ASCII bytes are eight code points.
    if (text.size() - pos >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + pos, 8);
      if ((word & HIGH_BITS) == 0) {
        pos += 8;
        n += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      pos += decode_at(text, pos).length;
    }
    ++n;
  }
  return n;
}

// Start and count are in code points, and the bytes between the two offsets are copied as they
// are, ill-formed ones included. In "aéb", start 1 and count 1 give bytes 1 to 3, the "é". A start
// at or past the end gives an empty string.
std::string utf8_substr(std::string_view text, std::size_t start, std::size_t count) {
  std::size_t index = 0;
  std::size_t begin = text.size();
  std::size_t end = text.size();
  bool begun = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!begun && index == start) {
      begin = pos;
      begun = true;
    }
    // Comparing the difference avoids adding start and count, which could overflow for a very
    // large count. A count of 0 stops right at the start and gives an empty string.
    if (begun && index - start == count) {
      end = pos;
      break;
    }
    pos += decode_at(text, pos).length;
    ++index;
  }
  if (!begun) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string utf8_cut(std::string_view text, std::size_t max_code_points) {
  return utf8_substr(text, 0, max_code_points);
}

// ---- White space ------------------------------------------------------------

bool is_py_alpha(char32_t code_point) {
  // Only the five letter categories count, so digits, combining marks and letter-like numbers such
  // as the Roman numeral U+2160 are not alphabetic.
  switch (u_charType(static_cast<UChar32>(code_point))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_py_whitespace(char32_t c) {
  // The control characters 0x1C to 0x1F count as white space here, which C's isspace denies in the
  // "C" locale.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at U+200A: the zero width space U+200B is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's text and must not outlive it. Text of white space alone
// leaves an empty rest, for which the second step gives 0.
std::string_view py_strip_view(std::string_view text) {
  std::string_view rest = text.substr(leading_space_end(text));
  return rest.substr(0, trailing_space_start(rest));
}

std::string py_strip(std::string_view text) { return std::string(py_strip_view(text)); }

std::string py_lstrip(std::string_view text) {
  return std::string(text.substr(leading_space_end(text)));
}

std::string py_rstrip(std::string_view text) {
  return std::string(text.substr(0, trailing_space_start(text)));
}

// Runs of white space separate words and never yield empty parts: "  a b " gives "a" and "b", and
// blank text gives an empty list. Ill-formed bytes belong to words.
std::vector<std::string> py_split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t word_start = std::string_view::npos;
  for_each_code_point(text, [&](std::size_t pos, const Decoded& d) {
    bool space = d.valid && is_py_whitespace(d.code_point);
    if (space && word_start != std::string_view::npos) {
      parts.emplace_back(text.substr(word_start, pos - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = pos;
    }
    return true;
  });
  // A word that reaches the end of the text has no white space after it to close it in the walk.
  if (word_start != std::string_view::npos) parts.emplace_back(text.substr(word_start));
  return parts;
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::size_t pos, const Decoded& d) {
    if (!d.valid || !is_py_whitespace(d.code_point)) out.append(text.substr(pos, d.length));
    return true;
  });
  return out;
}

// ---- Unicode case and normalisation ----------------------------------------

std::string unicode_lower(std::string_view text) { return map_case(text, CaseOp::LOWER); }
std::string unicode_upper(std::string_view text) { return map_case(text, CaseOp::UPPER); }
std::string unicode_casefold(std::string_view text) { return map_case(text, CaseOp::FOLD); }
std::string unicode_nfc(std::string_view text) { return normalize(text, NormForm::NFC); }
std::string unicode_nfd(std::string_view text) { return normalize(text, NormForm::NFD); }
std::string unicode_nfkc(std::string_view text) { return normalize(text, NormForm::NFKC); }

// ---- Digests -----------------------------------------------------------------

std::string md5_hex(std::string_view bytes) { return digest_hex(bytes, EVP_md5()); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes, EVP_sha256()); }

namespace {

// The constructor draws the key, so no form can be made with the all-zero initial bytes. The
// destructor wipes it with a call the compiler will not drop as a dead store.
struct QueryLogKey {
  std::mutex mutex;
  std::array<unsigned char, 32> bytes{};
  QueryLogKey() { draw(); }
  ~QueryLogKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  // Takes no lock itself: after construction the caller must hold the mutex, as the bytes are
  // overwritten in place.
  void draw() {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw Error("could not draw the key for query log forms");
    }
  }
};

QueryLogKey& query_log_key() {
  // Initialised once, even when threads race for the first call. If drawing the key throws, the
  // object does not exist and the next call tries again.
  static QueryLogKey key;
  return key;
}

}  // namespace

// Gives a short tag in place of the text: equal texts get equal tags while the key stays the same,
// so log lines can be matched within one run but not across runs. With only eight hex characters
// kept, different texts can share a tag.
std::string query_log_form(std::string_view text) {
  QueryLogKey& key = query_log_key();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  {
    // Keeps a redraw from changing the key halfway through the HMAC. The encoding below needs no
    // lock, since it works on local data.
    std::lock_guard guard(key.mutex);
    if (HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len) == nullptr) {
      throw Error("digest computation failed");
    }
  }
  return "#" + hex_encode(std::string_view(reinterpret_cast<const char*>(out), len)).substr(0, 8);
}

// After this the same text gets a different form, bar a chance match, so forms made before and
// after cannot be compared.
void reset_query_log_key_for_tests() {
  QueryLogKey& key = query_log_key();
  std::lock_guard guard(key.mutex);
  key.draw();
}

// ---- Numbers -------------------------------------------------------------------

double round_half_even(double value, int digits) {
  // NaN, infinities and zeros come back unchanged, which keeps the sign of a negative zero.
  if (!std::isfinite(value) || value == 0.0) return value;
  // Past these bounds Python returns the value itself, or a zero of its sign.
  if (digits > 323) return value;
  if (digits < -308) return std::copysign(0.0, value);
  // Room for 309 integer digits, the point and 323 decimals.
  char buf[700];
  if (digits >= 0) {
    // glibc prints the exact decimal value of the double rounded to
    // `digits` places, ties to even under the default rounding mode: the
    // correctly rounded decimal that Python's round produces.
    int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return value;
    // The exact binary value decides, not its short printed form: 2.675 is stored slightly below
    // that number, so two digits give 2.67. A true tie such as 2.5 with 0 digits gives 2.
    return std::copysign(std::strtod(buf, nullptr), value);
  }
  // Rounding to tens, hundreds, ...: take the exact integer part and round
  // its digit string, with any fraction breaking a tie upwards.
  double whole = std::trunc(std::fabs(value));
  // The cut-off fraction is remembered because it can settle a tie: with digits -2, 1250.0 gives
  // 1200 but 1250.5 gives 1300.
  bool fraction = whole != std::fabs(value);
  int n = std::snprintf(buf, sizeof buf, "%.0f", whole);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return value;
  std::string rounded =
      round_digits(std::string(buf, static_cast<std::size_t>(n)), static_cast<std::size_t>(-digits),
                   fraction);
  // The digits were taken from the absolute value, so the sign is put back here, also on a result
  // of zero.
  return std::copysign(std::strtod(rounded.c_str(), nullptr), value);
}

// Keeps the running sum as partials that together equal it exactly, from smallest to largest, and
// rounds only at the end. For 1e16, 1, -1e16 the partials go {1e16}, {1, 1e16}, {1}, so the result
// is 1 where plain addition gives 0. No values give 0.
double exact_sum(const std::vector<double>& values) {
  // Shewchuk's algorithm with the final half-way correction, as math.fsum.
  std::vector<double> partials;
  double special_sum = 0.0;
  for (double x : values) {
    const double xsave = x;
    std::size_t i = 0;
    for (double y : partials) {
      // With the larger magnitude in x, lo below is exactly the part lost when hi was rounded.
      // Without the swap that error could be wrong.
      if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
      double hi = x + y;
      double yr = hi - x;
      double lo = y - yr;
      // Writing into the vector being read is sound, because i never passes the element the loop
      // has just copied into y.
      if (lo != 0.0) partials[i++] = lo;
      x = hi;
    }
    partials.resize(i);
    if (x != 0.0) {
      if (!std::isfinite(x)) {
        // An infinity or NaN among the inputs decides the result alone; an
        // overflow of finite partial sums gives an infinity of its sign.
        if (std::isfinite(xsave)) return x;
        special_sum += xsave;
        partials.clear();
      } else {
        partials.push_back(x);
      }
    }
  }
  if (special_sum != 0.0) return special_sum;  // NaN when +inf and -inf met
  std::size_t n = partials.size();
  double hi = 0.0;
  if (n > 0) {
    double lo = 0.0;
    // Adds from the largest partial down and stops at the first inexact step, as the smaller ones
    // can then matter only through a tie.
    hi = partials[--n];
    while (n > 0) {
      double x = hi;
      double y = partials[--n];
      hi = x + y;
      double yr = hi - x;
      lo = y - yr;
      if (lo != 0.0) break;
    }
    // If lo is exactly half a unit in the last place, the addition rounded to even without seeing
    // the partials below. When the next one has the same sign, the true sum lies past the half.
    // The partials 1e-16, 1 and 1e16 first give 1e16 with lo 1, and are corrected to 1e16 + 2.
    if (n > 0 && ((lo < 0.0 && partials[n - 1] < 0.0) || (lo > 0.0 && partials[n - 1] > 0.0))) {
      double y = lo * 2.0;
      double x = hi + y;
      double yr = x - hi;
      // Equality holds only if doubling lo lands exactly on a neighbouring double, which means
      // that lo was a true half.
      if (y == yr) hi = x;
    }
  }
  return hi;
}

double clamp(double value, double lo, double hi) {
  // NaN compares false with both bounds and would otherwise come back unchanged.
  if (std::isnan(value)) return hi;
  if (value < lo) return lo;
  if (value > hi) return hi;
  return value;
}

// ---- Misc ---------------------------------------------------------------------------

std::vector<std::string> py_splitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool pending = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = utf8_next(text, pos);
    bool brk = cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x1c || cp == 0x1d ||
               cp == 0x1e || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (brk) {
      // A CR LF pair ends one line, not two: "a\r\nb" gives "a" and "b".
      if (cp == U'\r' && pos < text.size() && text[pos] == '\n') ++pos;
      lines.push_back(std::move(current));
      // A moved-from string has no specified content, so it must be emptied before the next line
      // is collected.
      current.clear();
      pending = false;
    } else {
      current.append(text.substr(start, pos - start));
      pending = true;
    }
  }
  // Text after the last break forms a line, but a break at the very end adds no empty one: "a\n"
  // gives "a", while "\n\n" gives two empty lines.
  if (pending) lines.push_back(std::move(current));
  return lines;
}

std::string path_normal_text(std::string_view path) {
  // A POSIX path keeps exactly two leading separators; one or three and
  // more become one.
  std::string out;
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  if (leading == 2) {
    out = "//";
  } else if (leading > 0) {
    out = "/";
  }
  const std::string root = out;
  std::size_t pos = leading;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // Empty parts and "." are dropped, while ".." is kept, since resolving it by text could go
    // wrong across a symbolic link. "a//./b/" becomes "a/b".
    if (!part.empty() && part != ".") {
      // The root already ends in a separator, so one is added only once a component follows it.
      if (out.size() > root.size()) out += '/';
      out.append(part);
    }
    pos = end + 1;
  }
  if (out.empty()) return ".";
  return out;
}

// Changes only A to Z, whatever the locale. Bytes of multi-byte characters are never in that
// range, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of a shorter text, which then compares unequal. An empty prefix
  // matches everything.
  return text.substr(0, prefix.size()) == prefix;
}

std::string shell_word(std::string_view word) {
  // An empty word must be quoted, or it would vanish from the command line.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: the unsigned subtraction would wrap for a longer suffix, and
  // substr would throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace vorna
