/*
 * Reads and writes JSON text the way Python's json module does, and gives Python's repr, truth
 * value, int() and float() of a value. Parser builds a Json tree from the text, and Writer walks a
 * tree and appends to a string. An integer too large for 64 bits passes between them as its digits
 * in a marked binary value, so code that switches on the type must treat that mark as a number.
 * Reading, writing and repr each count their depth against one limit, which bounds the recursion.
 */
#include "vorna/base/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "vorna/base/numbers.h"
#include "vorna/base/text.h"

namespace vorna {
namespace {

// Binary subtype that marks an integer too large for 64 bits; the bytes are
// its decimal text ("-" and digits). Nothing else in the system makes binary
// values, so the mark cannot be confused with real data.
constexpr std::uint64_t kBigIntegerSubtype = 0x5642494E;  // "VBIN"

// The reader counts the outermost array as 1, the writer counts it as 0: 512 nested arrays are
// read and a 513th is refused, while the innermost items are written at level 512, still within
// bounds. So what was read can be written from level 0.
constexpr int kMaxDepth = 512;

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// ---- Writer ---------------------------------------------------------------

}  // namespace

namespace {

// "00" to "99", two characters each.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 to 10^19.
constexpr std::uint64_t kPowersOfTen[] = {
    1ULL,           10ULL,           100ULL,           1000ULL,           10000ULL,
    100000ULL,      1000000ULL,      10000000ULL,      100000000ULL,      1000000000ULL,
    10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL, 100000000000000ULL,
    1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL, 1000000000000000000ULL,
    10000000000000000000ULL};

// How many decimal digits `n` (at least 1) has.
std::size_t digit_count(std::uint64_t n) {
  // floor(log10(2) * bits) is the count or one less.
  const auto guess = static_cast<std::size_t>((std::bit_width(n) * 1233) >> 12);
  // 999 and 1000 both have ten bits and a guess of 3; the table entry 1000 then tells them apart
  // as 3 and 4 digits. 64 bits give a guess of 19, the last index of the table.
  return guess + 1 - (n < kPowersOfTen[guess] ? 1 : 0);
}

// Writes the decimal digits of `n` so that they end at `end`.
void write_digits_before(char* end, std::uint64_t n) {
  // Takes two digits a turn from the right: 12345 stores 45, then 23, then the single 1. The
  // caller must have counted the digits, since the first one lands that many places before `end`.
  while (n >= 100) {
    end -= 2;
    std::memcpy(end, kDigitPairs + static_cast<std::size_t>(n % 100) * 2, 2);
    n /= 100;
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, kDigitPairs + static_cast<std::size_t>(n) * 2, 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
}

}  // namespace

// `value` must be finite. The sign goes out first and moves `out` on, so the three layouts below
// need not know of it. Returns the place after the last character and writes no terminator; the
// caller takes the length from the difference.
char* write_finite_float_repr(char* out, double value) {
  // signbit also sees the sign of a negative zero, which a comparison with 0 would miss: it comes
  // out as -0.0.
  if (std::signbit(value)) *out++ = '-';
  // Zero leaves early: a significand of 0 would keep the loop that strips zeros below running for
  // ever.
  if (value == 0) {
    *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  // The shortest digits that read back to the same double, the one nearest
  // the value among them (fmt's Dragonbox, which the library builds for
  // double): value = significand * 10^exponent, with no trailing zeros.
  auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(value));
  std::uint64_t significand = decimal.significand;
  int decimal_exponent = decimal.exponent;
  // A zero left at the end would be printed as a digit, so it moves to the exponent: 150 with
  // exponent -2 becomes 15 with exponent -1, and 1.5 is written, not 1.50.
  while (significand % 10 == 0) {
    significand /= 10;
    ++decimal_exponent;
  }
  const std::size_t n = digit_count(significand);
  // The exponent of the first digit, as scientific notation writes it.
  const int exponent = decimal_exponent + static_cast<int>(n) - 1;

  // The digits are written where they go, then moved apart for the point.
  if (exponent < -4 || exponent >= 16) {
    // Written one place to the right to make room for the point: for 1.5e+16 the digits 15 go to
    // out[1] and out[2], the 1 is copied to out[0], and the point takes its old place. A lone
    // digit gets no point, as in 1e+16.
    write_digits_before(out + 1 + n, significand);
    out[0] = out[1];
    if (n > 1) {
      out[1] = '.';
      out += n + 1;
    } else {
      out += 1;
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) *out++ = '0';
    out = std::to_chars(out, out + 8, a).ptr;
  } else if (exponent < 0) {
    *out++ = '0';
    *out++ = '.';
    // 0.0012 has its first digit at 10^-3: two zeros follow the point, then the digits 12.
    out = std::fill_n(out, -exponent - 1, '0');
    write_digits_before(out + n, significand);
    out += n;
  } else {
    // How many digits stand before the point. 1234.5 is 12345 with exponent -1, so its first digit
    // is at 10^3: four digits stay and the last one makes way for the point. For 1200.0 the digits
    // 12 are followed by two zeros and .0 instead.
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    write_digits_before(out + n, significand);
    if (n <= int_len) {
      out += n;
      out = std::fill_n(out, int_len - n, '0');
      *out++ = '.';
      *out++ = '0';
    } else {
      std::memmove(out + int_len + 1, out + int_len, n - int_len);
      out[int_len] = '.';
      out += n + 1;
    }
  }
  return out;
}

namespace {

// Appends the text of a double as Python's repr writes it (see
// write_finite_float_repr), "nan", "inf" or "-inf" for the others.
void append_float_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  char text[FLOAT_REPR_MAX];
  out.append(text, static_cast<std::size_t>(write_finite_float_repr(text, value) - text));
}

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHexDigits[(unit >> 12) & 0xF]);
  out.push_back(kHexDigits[(unit >> 8) & 0xF]);
  out.push_back(kHexDigits[(unit >> 4) & 0xF]);
  out.push_back(kHexDigits[unit & 0xF]);
}

// Appends `text` as a quoted JSON string the way Python's json module
// escapes it.
void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A run of printable ASCII that needs no escape goes out whole.
    std::size_t plain = pos;
    while (plain < text.size()) {
      const auto c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > pos) {
      out.append(text.data() + pos, plain - pos);
      pos = plain;
      // Back to the loop's test, since the run may have reached the end and text[pos] would then
      // lie past it.
      continue;
    }
    auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // DEL is outside the printable ASCII range that the ASCII-only
          // form keeps; the raw form escapes control characters only.
          if (byte < 0x20 || (ensure_ascii && byte == 0x7F)) {
            append_u_escape(out, byte);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
      continue;
    }
    std::size_t start = pos;
    char32_t cp = utf8_next(text, pos);
    if (!ensure_ascii) {
      bool valid = cp != 0xFFFD || text.substr(start, pos - start) == "\xEF\xBF\xBD";
      if (valid) {
        out.append(text.substr(start, pos - start));
      } else {
        utf8_append(out, 0xFFFD);
      }
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

// Holds references to the format and the output, so both must outlive it. Text is appended as the
// walk goes: when a value deep inside cannot be written, what came before it is already in the
// output.
class Writer {
 public:
  Writer(const JsonFormat& format, std::string& out) : _f(format), _out(out) {
    // An indent of 0 still breaks lines; only a negative one keeps all on one line. With line
    // breaks the comma ends its line and so takes no space, whatever `python_separators` says.
    if (_f.indent >= 0) {
      _item_sep = ",";
      _key_sep = _f.python_separators ? ": " : ":";
    } else {
      _item_sep = _f.python_separators ? ", " : ",";
      _key_sep = _f.python_separators ? ": " : ":";
    }
  }

  // `level` is the depth of `v` itself, used for the limit and for the indentation; each nested
  // value is written at one more.
  void write(const Json& v, int level) {
    if (level > kMaxDepth) throw JsonError("Maximum nesting depth exceeded while writing JSON");
    switch (v.type()) {
      case Json::value_t::null:
        _out += "null";
        break;
      case Json::value_t::boolean:
        _out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        append_integer(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        append_integer(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        write_float(v.get<double>());
        break;
      case Json::value_t::string:
        append_json_string(_out, v.get_ref<const std::string&>(), _f.ensure_ascii);
        break;
      case Json::value_t::array:
        write_array(v, level);
        break;
      case Json::value_t::object:
        write_object(v, level);
        break;
      case Json::value_t::binary:
        // The digits go out without quotes, so a large integer reads back as a number. Other
        // binary values have no JSON form.
        if (!is_big_integer(v)) throw JsonError("Object of type bytes is not JSON serializable");
        _out += big_integer_text(v);
        break;
      case Json::value_t::discarded:
        throw JsonError("a discarded value is not JSON serializable");
    }
  }

 private:
  const JsonFormat& _f;
  std::string& _out;
  const char* _item_sep;
  const char* _key_sep;

  template <typename Int>
  void append_integer(Int i) {
    // Both 64-bit kinds need at most 20 characters, as -9223372036854775808 does, so to_chars
    // cannot run out of room and its error goes unread.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    _out.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  void write_float(double d) {
    if (std::isfinite(d)) {
      append_float_repr(_out, d);
      return;
    }
    if (!_f.allow_nan) {
      throw JsonError("Out of range float values are not JSON compliant: " + python_float_repr(d));
    }
    _out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  // Call only with an indent of 0 or more: a negative one would turn into a huge count of spaces
  // in the cast.
  void newline(int level) {
    _out.push_back('\n');
    _out.append(static_cast<std::size_t>(_f.indent) * static_cast<std::size_t>(level), ' ');
  }

  void write_array(const Json& v, int level) {
    if (v.empty()) {
      _out += "[]";
      return;
    }
    _out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) _out += _item_sep;
      first = false;
      if (_f.indent >= 0) newline(level + 1);
      write(item, level + 1);
    }
    if (_f.indent >= 0) newline(level);
    _out.push_back(']');
  }

  void write_member(const std::string& key, const Json& value, int level, bool& first) {
    if (!first) _out += _item_sep;
    first = false;
    if (_f.indent >= 0) newline(level + 1);
    append_json_string(_out, key, _f.ensure_ascii);
    _out += _key_sep;
    write(value, level + 1);
  }

  void write_object(const Json& v, int level) {
    if (v.empty()) {
      _out += "{}";
      return;
    }
    _out.push_back('{');
    bool first = true;
    const auto& members = v.get_ref<const Json::object_t&>();
    if (_f.sort_keys) {
      // Byte order of UTF-8 text is code point order.
      std::vector<const Json::object_t::value_type*> sorted;
      // Pointers are sorted, not members, so no value is copied and the object keeps its own
      // order.
      sorted.reserve(members.size());
      for (const auto& m : members) sorted.push_back(&m);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* m : sorted) write_member(m->first, m->second, level, first);
    } else {
      for (const auto& m : members) write_member(m.first, m.second, level, first);
    }
    if (_f.indent >= 0) newline(level);
    _out.push_back('}');
  }
};

// ---- Reader ---------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::string_view text) : _s(text) {}

  Json parse_document() {
    if (_s.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM", 0);
    skip_ws();
    Json result = parse_value(0);
    skip_ws();
    if (_pos != _s.size()) fail("Extra data", _pos);
    return result;
  }

 private:
  std::string_view _s;
  // Counts bytes and only moves forward. Each method that parses a value finds it at the value's
  // first character and leaves it right after the last, so skipping whitespace is left to the
  // callers.
  std::size_t _pos = 0;

  [[noreturn]] void fail(std::string_view message, std::size_t at) const {
    // Line, column and character index count code points, as Python reports them.
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t index = 0;
    std::size_t pos = 0;
    while (pos < at && pos < _s.size()) {
      char32_t cp = utf8_next(_s, pos);
      ++index;
      if (cp == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonError(fmt::format("{}: line {} column {} (char {})", message, line, column, index));
  }

  void skip_ws() {
    while (_pos < _s.size()) {
      char c = _s[_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++_pos;
    }
  }

  // On a mismatch the position stays, which lets -5 go on to parse_number after -Infinity was
  // tried. What follows the word is not looked at: nullx gives null here and fails in the caller
  // at x.
  bool match(std::string_view word) {
    if (_s.substr(_pos, word.size()) != word) return false;
    _pos += word.size();
    return true;
  }

  // The first character decides the kind. `depth` is the number of containers around the value, so
  // an array or object is entered with one more.
  Json parse_value(int depth) {
    if (_pos >= _s.size()) fail("Expecting value", _pos);
    char c = _s[_pos];
    switch (c) {
      case '"':
        return Json(parse_string());
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case 'n':
        if (match("null")) return Json(nullptr);
        break;
      case 't':
        if (match("true")) return Json(true);
        break;
      case 'f':
        if (match("false")) return Json(false);
        break;
      case 'N':
        if (match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (match("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value", _pos);
  }

  // Called before the bracket is passed, so the message points at the one that goes too deep.
  void enter(int depth) const {
    if (depth > kMaxDepth) fail("Maximum nesting depth exceeded", _pos);
  }

  Json parse_array(int depth) {
    enter(depth);
    ++_pos;  // '['
    Json result = Json::array();
    skip_ws();
    // Only here may the bracket close without a value: after a comma one must follow, so [1,]
    // fails at the bracket.
    if (_pos < _s.size() && _s[_pos] == ']') {
      ++_pos;
      return result;
    }
    for (;;) {
      skip_ws();
      result.push_back(parse_value(depth));
      skip_ws();
      if (_pos < _s.size() && _s[_pos] == ']') {
        ++_pos;
        return result;
      }
      if (_pos >= _s.size() || _s[_pos] != ',') fail("Expecting ',' delimiter", _pos);
      ++_pos;
    }
  }

  Json parse_object(int depth) {
    enter(depth);
    ++_pos;  // '{'
    Json result = Json::object();
    // Members are appended straight to the object's storage. emplace_back does not look for the
    // key, so repeats have to be dealt with here.
    auto& members = result.get_ref<Json::object_t&>();
    // A repeated key keeps its first place and takes the last value, as
    // Python's dict does. The first members are checked for a repeat as
    // they come; past them every member is appended, and the repeats of a
    // large object are folded once it is read, so that reading it stays
    // far from quadratic.
    constexpr std::size_t kCheckedAsRead = 16;
    auto member = [&members](std::size_t i) -> Json::object_t::value_type& {
      return *(members.begin() + static_cast<std::ptrdiff_t>(i));
    };
    skip_ws();
    if (_pos < _s.size() && _s[_pos] == '}') {
      ++_pos;
      return result;
    }
    for (;;) {
      skip_ws();
      if (_pos >= _s.size() || _s[_pos] != '"') {
        fail("Expecting property name enclosed in double quotes", _pos);
      }
      std::string key = parse_string();
      skip_ws();
      if (_pos >= _s.size() || _s[_pos] != ':') fail("Expecting ':' delimiter", _pos);
      ++_pos;
      skip_ws();
      Json value = parse_value(depth);

      // The size stands for no match. In {"a":1,"a":2} the second key finds member 0 and replaces
      // its value.
      std::size_t found = members.size();
      if (members.size() < kCheckedAsRead) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (member(i).first == key) {
            found = i;
            break;
          }
        }
      }
      if (found < members.size()) {
        member(found).second = std::move(value);
      } else {
        members.emplace_back(std::move(key), std::move(value));
      }

      skip_ws();
      if (_pos < _s.size() && _s[_pos] == '}') {
        ++_pos;
        // Up to 16 members, each key was compared with those before it. The 17th is the first
        // added without a look, so only a larger object can still hold repeats.
        if (members.size() > kCheckedAsRead) fold_repeated_keys(members);
        return result;
      }
      if (_pos >= _s.size() || _s[_pos] != ',') fail("Expecting ',' delimiter", _pos);
      ++_pos;
    }
  }

  // Folds the members of `members` that repeat a key into the first of
  // them, which takes the last one's value; the others keep their order.
  static void fold_repeated_keys(Json::object_t& members) {
    const std::size_t n = members.size();
    auto key = [&members](std::size_t i) -> const std::string& {
      return (members.begin() + static_cast<std::ptrdiff_t>(i))->first;
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Equal keys come together, in the order they were read: for the keys a, b, a the order is 0,
    // 2, 1. Each group thus begins with the place to keep and ends with the value to keep.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int c = key(a).compare(key(b));
      return c < 0 || (c == 0 && a < b);
    });
    bool repeated = false;
    for (std::size_t i = 1; i < n && !repeated; ++i) repeated = key(order[i]) == key(order[i - 1]);
    if (!repeated) return;
    std::vector<bool> dropped(n, false);
    for (std::size_t first = 0; first < n;) {
      std::size_t end = first + 1;
      while (end < n && key(order[end]) == key(order[first])) ++end;
      if (end - first > 1) {
        (members.begin() + static_cast<std::ptrdiff_t>(order[first]))->second =
            std::move((members.begin() + static_cast<std::ptrdiff_t>(order[end - 1]))->second);
        for (std::size_t at = first + 1; at < end; ++at) dropped[order[at]] = true;
      }
      first = end;
    }
    // Built in the first order of the members, not the sorted one. The key of a stored pair is
    // const, so it is copied while the value is moved.
    Json::object_t kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (dropped[i]) continue;
      auto& m = *(members.begin() + static_cast<std::ptrdiff_t>(i));
      kept.emplace_back(m.first, std::move(m.second));
    }
    members = std::move(kept);
  }

  // Reads without moving the position. 0x110000 is above every 16-bit unit, so the callers' test
  // against 0xFFFF catches both too few characters and a bad digit.
  unsigned read_hex4(std::size_t at) const {
    if (at + 4 > _s.size()) return 0x110000;
    unsigned v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      char c = _s[i];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return 0x110000;
      }
    }
    return v;
  }

  std::string parse_string() {
    const std::size_t start = _pos;
    ++_pos;  // opening quote
    std::string out;
    for (;;) {
      // Copy the plain run up to the next quote, backslash or special byte.
      std::size_t run = _pos;
      while (_pos < _s.size()) {
        auto b = static_cast<unsigned char>(_s[_pos]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++_pos;
      }
      out.append(_s.substr(run, _pos - run));
      if (_pos >= _s.size()) fail("Unterminated string starting at", start);
      auto b = static_cast<unsigned char>(_s[_pos]);
      if (b == '"') {
        ++_pos;
        return out;
      }
      if (b < 0x20) fail("Invalid control character at", _pos);
      if (b >= 0x80) {
        std::size_t at = _pos;
        char32_t cp = utf8_next(_s, _pos);
        std::string_view bytes = _s.substr(at, _pos - at);
        // Broken bytes fail the document, unlike in the writer, which replaces them. The bytes are
        // compared because a real U+FFFD in the text decodes to the same value.
        if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") fail("Invalid UTF-8 sequence", at);
        out.append(bytes);
        continue;
      }
      // Backslash escape.
      std::size_t esc_at = _pos;
      if (_pos + 1 >= _s.size()) fail("Unterminated string starting at", start);
      char e = _s[_pos + 1];
      _pos += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned unit = read_hex4(_pos);
          if (unit > 0xFFFF) fail("Invalid \\uXXXX escape", esc_at);
          _pos += 4;
          char32_t cp = unit;
          if (unit >= 0xD800 && unit <= 0xDBFF && _s.substr(_pos, 2) == "\\u") {
            unsigned low = read_hex4(_pos + 2);
            if (low > 0xFFFF) fail("Invalid \\uXXXX escape", _pos);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
              _pos += 6;
            }
          }
          // A surrogate without its partner has no UTF-8 form; it becomes
          // U+FFFD rather than failing the whole document.
          utf8_append(out, cp);
          break;
        }
        default:
          fail(fmt::format("Invalid \\escape: '{}'", e), esc_at);
      }
    }
  }

  Json parse_number() {
    const std::size_t start = _pos;
    auto digit_at = [&](std::size_t i) { return i < _s.size() && _s[i] >= '0' && _s[i] <= '9'; };
    if (_s[_pos] == '-') ++_pos;
    if (!digit_at(_pos)) fail("Expecting value", start);
    // A leading zero ends the integer part: 01 reads as 0 and the caller then fails at the 1.
    if (_s[_pos] == '0') {
      ++_pos;
    } else {
      while (digit_at(_pos)) ++_pos;
    }
    bool is_float = false;
    // The point counts only with a digit behind it. Otherwise the number ends before it, and 1.
    // fails in the caller at the point.
    if (_pos < _s.size() && _s[_pos] == '.' && digit_at(_pos + 1)) {
      is_float = true;
      ++_pos;
      while (digit_at(_pos)) ++_pos;
    }
    if (_pos < _s.size() && (_s[_pos] == 'e' || _s[_pos] == 'E')) {
      std::size_t exp = _pos + 1;
      if (exp < _s.size() && (_s[exp] == '+' || _s[exp] == '-')) ++exp;
      if (digit_at(exp)) {
        is_float = true;
        _pos = exp;
        while (digit_at(_pos)) ++_pos;
      }
    }
    std::string_view text = _s.substr(start, _pos - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!is_float) {
      // Negative integers are stored signed and the others unsigned, so the full range from
      // -9223372036854775808 to 18446744073709551615 stays a plain number.
      if (text[0] == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Json(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Json(v);
      }
      // Only an overflow is left here, as with 18446744073709551616: the text is kept digit for
      // digit in the marked binary value.
      std::string digits(text);
      return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()),
                          kBigIntegerSubtype);
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    // from_chars gives the same error for too large and too small and leaves `d` alone, so the
    // literal itself must tell which it was.
    if (r.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(text);
    } else if (r.ec != std::errc() || r.ptr != last) {
      fail("Expecting value", start);
    }
    return Json(d);
  }

  // The value Python's float() gives for a literal beyond the double range:
  // an infinity when it is too large, a zero when it is too small.
  static double out_of_range_value(std::string_view text) {
    bool negative = text[0] == '-';
    std::size_t i = negative ? 1 : 0;
    // Decimal exponent of the first nonzero digit.
    long long point = 0;
    // Positions count digits and skip the point. In 0.001e-400 the point is at 1 and the first
    // nonzero digit at 3, which gives 1 - 3 - 400 = -402 and so a zero; 123e400 gives 3 - 0 + 400
    // = 403 and so an infinity.
    long long first_nonzero = 0;
    bool seen = false;
    long long position = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        point = position;
        continue;
      }
      if (!seen && text[i] != '0') {
        seen = true;
        first_nonzero = position;
      }
      ++position;
    }
    if (text.find('.') == std::string_view::npos) point = position;
    long long exponent = 0;
    if (i < text.size()) {
      std::string_view exp = text.substr(i + 1);
      bool exp_negative = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      for (char c : exp) {
        // The cap keeps an exponent of many digits from overflowing the signed type.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
      }
      if (exp_negative) exponent = -exponent;
    }
    long long magnitude = point - first_nonzero + exponent;
    double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
  }
};

// ---- repr ---------------------------------------------------------------------

bool py_printable(char32_t cp) {
  // The plain space is the only separator that repr leaves as it is; a no-break space falls under
  // the separators below and gets escaped.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_repr_string(std::string& out, std::string_view text) {
  // Double quotes are used only when the text has a single quote and no double one: it's needs no
  // escape then. With both kinds present the quotes are single and the single ones inside are
  // escaped.
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_next(text, pos);
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (py_printable(cp)) {
      utf8_append(out, cp);
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    }
  }
  out.push_back(quote);
}

void append_repr_bytes(std::string& out, const Json::binary_t& bytes) {
  // Same choice of quotes as for strings, but by the byte: there is no decoding, so all from 0x7F
  // up are escaped and the bytes 61 FF give b'a\xff'.
  bool has_single = std::find(bytes.begin(), bytes.end(), '\'') != bytes.end();
  bool has_double = std::find(bytes.begin(), bytes.end(), '"') != bytes.end();
  char quote = has_single && !has_double ? '"' : '\'';
  out += 'b';
  out.push_back(quote);
  for (std::uint8_t b : bytes) {
    if (b == static_cast<std::uint8_t>(quote) || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(b));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(quote);
}

void append_repr(std::string& out, const Json& v, int depth) {
  // Cuts off instead of throwing, so that an error message can quote a value of any depth.
  if (depth > kMaxDepth) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_float_repr(out, v.get<double>());
      break;
    case Json::value_t::string:
      append_repr_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        out += big_integer_text(v);
      } else {
        append_repr_bytes(out, v.get_binary());
      }
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item, depth + 1);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : v.get_ref<const Json::object_t&>()) {
        if (!first) out += ", ";
        first = false;
        append_repr_string(out, m.first);
        out += ": ";
        append_repr(out, m.second, depth + 1);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

// Throws JsonError for a value nested too deep, a non-finite float while `allow_nan` is off, a
// discarded value and a binary value that is no large integer.
std::string json_dump(const Json& value, const JsonFormat& format) {
  std::string out;
  Writer(format, out).write(value, 0);
  return out;
}

// For a value placed inside text already written: `depth` is its level there and counts towards
// the limit. With an indent of 2 and a depth of 1, its items stand at 4 spaces and its closing
// bracket at 2; the opening one goes where the text ends, without indentation.
void json_dump_append(std::string& out, const Json& value, const JsonFormat& format, int depth) {
  Writer(format, out).write(value, depth);
}

void json_append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  append_json_string(out, text, ensure_ascii);
}

std::string json_dump_pretty(const Json& value) {
  JsonFormat format;
  format.indent = 2;
  return json_dump(value, format);
}

Json json_parse(std::string_view text) { return Parser(text).parse_document(); }

// An empty result means the value is no large integer: the text of one that was read has digits.
std::string json_big_integer(const Json& value) {
  return is_big_integer(value) ? big_integer_text(value) : std::string();
}

void append_python_float_repr(std::string& out, double value) { append_float_repr(out, value); }

std::string python_float_repr(double value) {
  std::string out;
  append_float_repr(out, value);
  return out;
}

std::string python_repr(const Json& value) {
  std::string out;
  append_repr(out, value, 0);
  return out;
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // As in Python, NaN is true because it differs from 0, and -0.0 is false.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:  // an integer read too large for 64 bits
      return true;
  }
  return true;
}

// Follows Python's int() but only within 64 bits signed. A type that int() does not take throws
// WrongTypeError; a value that cannot be turned or does not fit throws InvalidValueError.
std::int64_t json_to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw InvalidValueError("integer out of range: " + std::to_string(u));
      }
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) throw InvalidValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw InvalidValueError("cannot convert float infinity to integer");
      const double cut = std::trunc(d);
      // The constant is 2^63 as a double. 2^63 itself does not fit and -2^63 does, hence >= on one
      // side and < on the other. Without the test the cast would be undefined behaviour.
      if (cut >= 9.2233720368547758e18 || cut < -9.2233720368547758e18) {
        throw InvalidValueError("integer out of range: " + python_float_repr(d));
      }
      return static_cast<std::int64_t>(cut);
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (auto parsed = parse_python_int(text)) return *parsed;
      throw InvalidValueError("invalid literal for int() with base 10: " + python_repr(value));
    }
    case Json::value_t::null:
      throw WrongTypeError("int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
    case Json::value_t::array:
      throw WrongTypeError("int() argument must be a string, a bytes-like object or a real number, not 'list'");
    case Json::value_t::object:
      throw WrongTypeError("int() argument must be a string, a bytes-like object or a real number, not 'dict'");
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw InvalidValueError("integer out of range");
}

double json_to_float(const Json& value) {
  // Asked before the switch, which would refuse it as a binary value.
  if (const std::string digits = json_big_integer(value); !digits.empty()) {
    return parse_python_float(digits).value_or(0.0);
  }
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string: {
      if (auto parsed = parse_python_float(value.get_ref<const std::string&>())) return *parsed;
      throw InvalidValueError("could not convert string to float: " + python_repr(value));
    }
    case Json::value_t::null:
      throw WrongTypeError("float() argument must be a string or a real number, not 'NoneType'");
    case Json::value_t::array:
      throw WrongTypeError("float() argument must be a string or a real number, not 'list'");
    case Json::value_t::object:
      throw WrongTypeError("float() argument must be a string or a real number, not 'dict'");
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw WrongTypeError("float() argument must be a string or a real number");
}

// The end index of Python's seq[:stop] for `size` items: -2 of 5 gives 3, and stops past either
// end are brought to 0 or to `size`.
std::size_t py_slice_stop(std::int64_t stop, std::size_t size) noexcept {
  if (stop >= 0) return std::min(static_cast<std::size_t>(stop), size);
  // Not simply -stop, since the smallest 64-bit value has no positive counterpart. For -2 it is 1
  // + 1 = 2.
  const auto drop = static_cast<std::uint64_t>(-(stop + 1)) + 1;
  return drop >= size ? 0 : size - static_cast<std::size_t>(drop);
}

}  // namespace vorna
