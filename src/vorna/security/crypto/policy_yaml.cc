// The YAML side of the policy file, through libyaml's event parser and
// emitter.

#include <yaml.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "vorna/security/crypto/policy_config.h"

namespace vorna::crypto {
namespace {

// Bounds of one document once aliases are expanded: every alias copies the
// value it names, so a few lines can otherwise stand for billions of nodes,
// or one long anchored text for gigabytes. The bytes count every scalar's
// text (map keys included) and a fixed share per node for what holding it
// costs; a real policy file stays far below both bounds.
constexpr std::size_t kMaxNodes = 100'000;
// 16 MiB. The node shares alone come to at most 100,000 * 32 = 3.2 million bytes, so this bound is
// reached only through long or often copied text.
constexpr std::size_t kMaxExpandedBytes = 16u << 20;
constexpr std::size_t kNodeBytes = 32;
// Counted in lists and maps open at the same time: the 512th still opens, the 513th is refused.
constexpr std::size_t kMaxDepth = 512;

// libyaml hands over the short form of a tag already expanded, so "!!int" arrives as this prefix
// followed by "int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// ---- Plain scalars as YAML 1.1 types them --------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text. Callers that need at least one character check for that themselves; the
// fraction in "1:30." relies on empty being accepted.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// The underscore counts as a digit in all of these classes, so a text of nothing but underscores
// passes. plain_int and plain_float therefore look again after the underscores are gone.
bool bin_char(char c) { return c == '0' || c == '1' || c == '_'; }
bool oct_char(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool dec_char(char c) { return is_digit(c) || c == '_'; }
bool hex_char(char c) { return dec_char(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// ":" followed by one or two base-60 digits, repeated at least once.
bool sexagesimal_tail(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i]) && i - start < 2) ++i;
    const std::size_t n = i - start;
    if (n == 0) return false;
    // A group of two digits must stay below 60: ":59" passes and ":60" does not. A single digit
    // may be anything up to 9.
    if (n == 2 && s[start] > '5') return false;
  }
  return true;
}

// Accumulates `digits` in `base`; false on overflow.
bool accumulate(std::string_view digits, int base, std::int64_t sign, std::int64_t& out) {
  std::int64_t value = 0;
  for (char c : digits) {
    // Relies on the caller having checked the characters: whatever is not a digit or a lower-case
    // letter is taken for A to F.
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    // The sign goes into every step and not onto the final result, so the lowest 64-bit integer,
    // whose positive counterpart does not fit, can be read. For "1F" in base 16 with sign -1 the
    // value runs -1, then -16 - 15 = -31.
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, sign * d, &value)) {
      return false;
    }
  }
  out = value;
  return true;
}

// The integer of a plain scalar, nothing when it is not one. Throws YamlError
// for an integer outside 64 bits.
std::optional<std::int64_t> plain_int(std::string_view text) {
  std::string_view s = text;
  std::int64_t sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.remove_prefix(1);
  }
  // A lone sign, as in "a: -x" without the rest, is not a number.
  if (s.empty()) return std::nullopt;
  std::string digits;
  int base = 10;
  // The size check demands something after the prefix. Only the lower-case prefixes 0b and 0x
  // count, so "0X1F" stays text.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b' && all_of(s.substr(2), bin_char)) {
    digits = without_underscores(s.substr(2));
    base = 2;
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), hex_char)) {
    digits = without_underscores(s.substr(2));
    base = 16;
  } else if (s == "0") {
    return 0;
  } else if (s.size() > 1 && s[0] == '0' && all_of(s.substr(1), oct_char)) {
    // "012" gives 1*8 + 2 = 10. With an 8 or 9 in it, as in "08", the text is not octal, matches
    // no later branch either and stays text.
    digits = without_underscores(s.substr(1));
    base = 8;
  } else if (is_digit(s[0]) && s[0] != '0') {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) {
      if (!all_of(s, dec_char)) return std::nullopt;
      digits = without_underscores(s);
    } else {
      // "1:30" splits into the head "1" and the tail ":30". The head may have any number of
      // digits, while the groups in the tail are limited to 0 to 59.
      if (!all_of(s.substr(0, colon), dec_char) || !sexagesimal_tail(s.substr(colon))) return std::nullopt;
      std::int64_t value = 0;
      std::size_t start = 0;
      bool ok = true;
      std::string_view rest = s;
      while (ok) {
        const auto next = rest.find(':', start);
        // For the last group `next` is npos; npos - start is still larger than what is left, and
        // substr cuts it to the end.
        const std::string part = without_underscores(rest.substr(start, next - start));
        std::int64_t piece = 0;
        // Each group multiplies what came before by 60: "1:30:15" runs 1, then 90, then 90*60 + 15
        // = 5415.
        ok = accumulate(part, 10, 1, piece) && !__builtin_mul_overflow(value, 60, &value) &&
             !__builtin_add_overflow(value, piece, &value);
        if (next == std::string_view::npos) break;
        start = next + 1;
      }
      if (!ok) throw YamlError(fmt::format("integer out of range: {}", text));
      // `value` was built without the sign and is never negative, so applying the sign here cannot
      // overflow.
      return sign * value;
    }
  } else {
    return std::nullopt;
  }
  // Reached for texts such as "0b_" or "0_", which passed the character check but hold no digit.
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  // An integer that does not fit is an error. Giving "no integer" back instead would let it slip
  // through as text.
  if (!accumulate(digits, base, sign, value)) throw YamlError(fmt::format("integer out of range: {}", text));
  return value;
}

// "[0-9][0-9_]*" at the start of `s`; its length.
std::size_t dec_run(std::string_view s) {
  // An underscore may follow but not lead: "1_0" gives 3, "_1" gives 0.
  if (s.empty() || !is_digit(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && dec_char(s[i])) ++i;
  return i;
}

// "[eE][-+][0-9]+" exactly.
bool exponent(std::string_view s) {
  // The sign is required, so "1.5e+3" is a float and "1.5e3" is text.
  if (s.size() < 3 || (s[0] != 'e' && s[0] != 'E') || (s[1] != '-' && s[1] != '+')) return false;
  return all_of(s.substr(2), is_digit);
}

// The float of a plain scalar, nothing when it is not one.
std::optional<double> plain_float(std::string_view text) {
  // Tested before a sign is taken off, so "-.nan" is text, while infinity is tested after it and
  // may carry one.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  std::string_view s = text;
  double sign = 1.0;
  bool signed_text = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1.0;
    s.remove_prefix(1);
    signed_text = true;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return sign * std::numeric_limits<double>::infinity();
  bool matched = false;
  bool base60 = false;
  if (!s.empty() && s[0] == '.') {
    // ".5": no sign allowed before it.
    const std::string_view rest = s.substr(1);
    std::size_t i = 0;
    while (i < rest.size() && dec_char(rest[i])) ++i;
    // "-.5" therefore stays text, while "-0.5" is a float through the branch below.
    matched = !signed_text && i > 0 && (i == rest.size() || exponent(rest.substr(i)));
  } else if (const std::size_t run = dec_run(s); run > 0) {
    std::string_view rest = s.substr(run);
    if (!rest.empty() && rest[0] == '.') {
      std::size_t i = 1;
      while (i < rest.size() && dec_char(rest[i])) ++i;
      // "1." counts, as the fraction may be empty. Without a dot nothing matches here, so "1e+5"
      // is text, and the emitter has to write a fraction before each exponent.
      matched = i == rest.size() || exponent(rest.substr(i));
    } else if (!rest.empty() && rest[0] == ':') {
      // The dot is what makes a base 60 number a float: "1:30.5" matches, while "1:30" has already
      // been taken by plain_int.
      const auto dot = rest.find('.');
      if (dot != std::string_view::npos && sexagesimal_tail(rest.substr(0, dot)) &&
          all_of(rest.substr(dot + 1), dec_char)) {
        matched = true;
        base60 = true;
      }
    }
  }
  if (!matched) return std::nullopt;
  // strtod would stop at the first underscore.
  std::string clean = without_underscores(s);
  if (base60) {
    double value = 0.0;
    std::size_t start = 0;
    while (true) {
      const auto next = clean.find(':', start);
      const std::string part = clean.substr(start, next == std::string::npos ? std::string::npos : next - start);
      // For "1:30.5" this runs 1, then 1*60 + 30.5 = 90.5. Only the last group can have a
      // fraction, because the tail was checked up to the dot and no colon may follow it.
      value = value * 60.0 + std::strtod(part.c_str(), nullptr);
      if (next == std::string::npos) break;
      start = next + 1;
    }
    return sign * value;
  }
  // "._" matched above because the underscore counts as a digit, but nothing is left of it except
  // the dot.
  if (clean == ".") return std::nullopt;
  return sign * std::strtod(clean.c_str(), nullptr);
}

// Types an untagged, unquoted scalar; what matches no other form is text. The emitter asks the
// same function whether a text needs quotes, so a form added here is quoted on writing without a
// change there.
Json resolve_plain(std::string_view text) {
  // A key with nothing after it has an empty scalar as its value and so becomes null.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  static constexpr std::string_view kTrue[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  if (auto i = plain_int(text)) return *i;
  if (auto d = plain_float(text)) return *d;
  return std::string(text);
}

// The text is typed as if it were plain, even when it was quoted, and the result must then agree
// with the tag: !!int '7' gives 7, while !!int 1.5 throws.
Json resolve_tagged(std::string_view tag, std::string_view text) {
  // The bare "!" asks for text, so "! 12" gives "12". A timestamp keeps its text, as a date
  // without a tag does.
  if (tag == "!" || tag == std::string(kTagPrefix) + "str" || tag == std::string(kTagPrefix) + "timestamp") {
    return std::string(text);
  }
  Json plain = resolve_plain(text);
  if (tag == std::string(kTagPrefix) + "int" && plain.is_number_integer()) return plain;
  if (tag == std::string(kTagPrefix) + "float") {
    // An integer is accepted and widened, so !!float 3 gives 3.0.
    if (plain.is_number()) return plain.get<double>();
  }
  if (tag == std::string(kTagPrefix) + "bool" && plain.is_boolean()) return plain;
  if (tag == std::string(kTagPrefix) + "null" && plain.is_null()) return plain;
  // Ends here for unknown tags as well as for known ones whose text does not fit.
  throw YamlError(fmt::format("could not construct a value for the tag '{}'", tag));
}

// ---- Parser ------------------------------------------------------------------------------

struct ParserHandle {
  yaml_parser_t parser;
  ParserHandle() {
    if (yaml_parser_initialize(&parser) == 0) throw YamlError("cannot start the YAML parser");
  }
  ~ParserHandle() { yaml_parser_delete(&parser); }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  // Set after yaml_parser_parse has succeeded, so that the destructor frees just those events
  // libyaml has filled.
  bool filled = false;
  ~EventHandle() {
    if (filled) yaml_event_delete(&event);
  }
};

// A value with the facts alias expansion needs.
struct Built {
  Json value;
  // Covers the value and all that lies below it, with aliases expanded, so an alias can be charged
  // in full without walking the value again.
  std::size_t nodes = 1;
  std::size_t bytes = kNodeBytes;        // text and node shares, as counted against kMaxExpandedBytes
  std::size_t depth = 0;                 // nesting below this value
  std::optional<std::string> key_text;   // the scalar's own text, for use as a map key
};

// A list or map whose end has not been read yet. The counts start with its own share and grow with
// each child. The depth includes the collection itself: for [[1]] the inner list has 1 and the
// outer one 2.
struct Frame {
  Json value;
  bool is_map = false;
  // Set between a key and its value; in a map, this is what tells place() which of the two comes
  // next.
  std::optional<std::string> pending_key;
  std::size_t nodes = 1;
  std::size_t bytes = kNodeBytes;
  std::size_t depth = 1;
  std::optional<std::string> anchor;
};

// Builds one document from libyaml's events without recursion. Scalars and aliases go straight to
// place(), while a collection waits on the stack from open() to close() and is then placed in its
// parent. The totals are not reset between calls, so an instance serves for one parse.
class DocumentBuilder {
 public:
  Json parse(std::string_view text) {
    ParserHandle p;
    yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // Set explicitly so that libyaml does not try to detect another encoding from the first bytes.
    yaml_parser_set_encoding(&p.parser, YAML_UTF8_ENCODING);
    int documents = 0;
    std::optional<Json> root;
    while (true) {
      EventHandle e;
      if (yaml_parser_parse(&p.parser, &e.event) == 0) throw YamlError(error_text(p.parser));
      e.filled = true;
      switch (e.event.type) {
        case YAML_STREAM_END_EVENT:
          // Without a document `root` was never filled, and the empty stream reads as null.
          return root ? std::move(*root) : Json(nullptr);
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) throw YamlError("expected a single document in the stream");
          _anchors.clear();
          break;
        case YAML_DOCUMENT_END_EVENT:
          break;
        case YAML_SCALAR_EVENT:
          place(scalar(e.event), anchor_of(e.event.data.scalar.anchor), root);
          break;
        case YAML_ALIAS_EVENT:
          place(alias(e.event), std::nullopt, root);
          // An alias cannot carry an anchor of its own, hence the nullopt.
          break;
        case YAML_SEQUENCE_START_EVENT:
          check_collection_tag(e.event.data.sequence_start.tag, "seq");
          open(false, anchor_of(e.event.data.sequence_start.anchor));
          break;
        case YAML_MAPPING_START_EVENT:
          check_collection_tag(e.event.data.mapping_start.tag, "map");
          open(true, anchor_of(e.event.data.mapping_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close(root);
          break;
        default:
          // The start of the stream arrives here and carries no value.
          break;
      }
    }
  }

 private:
  static std::string error_text(const yaml_parser_t& parser) {
    std::string out = parser.problem != nullptr ? parser.problem : "malformed YAML";
    if (parser.context != nullptr) out = std::string(parser.context) + ": " + out;
    // libyaml counts lines and columns from zero.
    return fmt::format("{} (line {}, column {})", out, parser.problem_mark.line + 1, parser.problem_mark.column + 1);
  }

  static std::optional<std::string> anchor_of(const yaml_char_t* anchor) {
    if (anchor == nullptr) return std::nullopt;
    // A copy is needed because the event, and the anchor's text with it, is freed at the end of
    // each pass of the loop.
    return std::string(reinterpret_cast<const char*>(anchor));
  }

  static void check_collection_tag(const yaml_char_t* tag, std::string_view kind) {
    if (tag == nullptr) return;
    const std::string text(reinterpret_cast<const char*>(tag));
    // Only the plain list and map tags are accepted, so !!set or !!omap is refused and not read as
    // a map.
    if (text == "!" || text == std::string(kTagPrefix) + std::string(kind)) return;
    throw YamlError(fmt::format("could not construct a value for the tag '{}'", text));
  }

  Built scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    Built b;
    // The text as written, before typing: a key `yes` stays "yes" and a key `1` becomes "1",
    // though as values they would be a boolean and a number.
    b.key_text = std::string(text);
    if (s.tag != nullptr) {
      b.value = resolve_tagged(reinterpret_cast<const char*>(s.tag), text);
    } else if (s.plain_implicit != 0 && s.style == YAML_PLAIN_SCALAR_STYLE) {
      b.value = resolve_plain(text);
    } else {
      // Quoted and block scalars are text whatever they look like, so "12" in quotes is not a
      // number.
      b.value = std::string(text);
    }
    b.bytes = kNodeBytes + text.size();
    count(1, b.bytes);
    return b;
  }

  Built alias(const yaml_event_t& event) {
    const std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
    auto it = _anchors.find(name);
    if (it == _anchors.end()) throw YamlError(fmt::format("found undefined alias '{}'", name));
    // Charged before the value is copied on return, so an expansion that is too large is refused
    // before it takes up memory.
    count(it->second.nodes, it->second.bytes);
    // The copied value brings its own levels along: below 3 open collections, a value of depth 510
    // makes 513 and is refused.
    if (_stack.size() + it->second.depth > kMaxDepth) throw YamlError("YAML document nested too deeply");
    return it->second;
  }

  // The totals only grow. Every scalar, map key, collection and alias passes through here once,
  // with an alias charged for all it stands for.
  void count(std::size_t nodes, std::size_t bytes) {
    _nodes += nodes;
    _bytes += bytes;
    if (_nodes > kMaxNodes) throw YamlError("YAML document too large once its aliases are expanded");
    if (_bytes > kMaxExpandedBytes) {
      throw YamlError(fmt::format("YAML document too large once its aliases are expanded (more than {} bytes)",
                                  kMaxExpandedBytes));
    }
  }

  void open(bool is_map, std::optional<std::string> anchor) {
    if (_stack.size() + 1 > kMaxDepth) throw YamlError("YAML document nested too deeply");
    count(1, kNodeBytes);
    Frame f;
    f.value = is_map ? Json::object() : Json::array();
    f.is_map = is_map;
    f.anchor = std::move(anchor);
    _stack.push_back(std::move(f));
  }

  void close(std::optional<Json>& root) {
    // libyaml reports an end only for a collection it has reported as started, so the stack is not
    // empty here.
    Frame f = std::move(_stack.back());
    _stack.pop_back();
    if (f.is_map && f.pending_key) throw YamlError("a map key without a value");
    Built b{std::move(f.value), f.nodes, f.bytes, f.depth, std::nullopt};
    // The anchor is registered only now that the collection is complete. An alias inside it to its
    // own anchor, as in "&a [*a]", is therefore undefined, and no value can contain itself.
    place(std::move(b), std::move(f.anchor), root);
  }

  void place(Built b, std::optional<std::string> anchor, std::optional<Json>& root) {
    // Has to come before `b` is moved from below. An anchor that is used again replaces the
    // earlier one for the aliases that follow.
    if (anchor) _anchors.insert_or_assign(*anchor, b);
    if (_stack.empty()) {
      root = std::move(b.value);
      return;
    }
    Frame& top = _stack.back();
    // Keys pass through here too, so the counts of a map include them.
    top.nodes += b.nodes;
    top.bytes += b.bytes;
    top.depth = std::max(top.depth, b.depth + 1);
    if (!top.is_map) {
      top.value.push_back(std::move(b.value));
      return;
    }
    if (!top.pending_key) {
      // Only scalars have a key text. An alias to a scalar copies it along and so can serve as a
      // key.
      if (!b.key_text) throw YamlError("a map or list used as a map key");
      top.pending_key = std::move(b.key_text);
      return;
    }
    // When a key occurs twice in a map, the later value replaces the earlier one.
    top.value[*top.pending_key] = std::move(b.value);
    top.pending_key.reset();
  }

  // The open collections, the innermost last.
  std::vector<Frame> _stack;
  std::map<std::string, Built> _anchors;
  std::size_t _nodes = 0;
  std::size_t _bytes = 0;
};

// ---- Emitter -------------------------------------------------------------------------------

struct EmitterHandle {
  yaml_emitter_t emitter;
  std::string out;
  EmitterHandle() {
    if (yaml_emitter_initialize(&emitter) == 0) throw Error("cannot start the YAML writer");
    // libyaml keeps this pointer and writes through it, so the handle must stay at its address.
    // The deleted copy operations also rule out a move.
    yaml_emitter_set_output(&emitter, &EmitterHandle::write, this);
    // Characters outside ASCII are written as they are and not as escapes.
    yaml_emitter_set_unicode(&emitter, 1);
    yaml_emitter_set_indent(&emitter, 2);
    // A negative width means no limit, so long texts are not folded over several lines.
    yaml_emitter_set_width(&emitter, -1);
  }
  ~EmitterHandle() { yaml_emitter_delete(&emitter); }
  EmitterHandle(const EmitterHandle&) = delete;
  EmitterHandle& operator=(const EmitterHandle&) = delete;

  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<EmitterHandle*>(data)->out.append(reinterpret_cast<const char*>(buffer), size);
    // 1 tells libyaml that the write succeeded.
    return 1;
  }

  // libyaml takes over the event's content and frees it even when the call fails, so callers have
  // nothing to release.
  void emit(yaml_event_t& event) {
    if (yaml_emitter_emit(&emitter, &event) == 0) {
      throw Error(std::string("cannot write YAML: ") + (emitter.problem != nullptr ? emitter.problem : "unknown"));
    }
  }

  // An unquoted text leaves the choice of style to libyaml, which adds quotes where a plain scalar
  // would be bad syntax, as with "a: b". `quoted` is for texts that are good syntax but would be
  // read back as another type.
  void scalar(const std::string& text, bool quoted) {
    yaml_event_t event;
    yaml_scalar_event_initialize(&event, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                 static_cast<int>(text.size()), quoted ? 0 : 1, 1,
                                 quoted ? YAML_DOUBLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE);
    emit(event);
  }

  void value(const Json& v) {
    yaml_event_t event;
    if (v.is_object()) {
      yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
      emit(event);
      for (const auto& [key, item] : v.items()) {
        // Keys take the same route as text values, so a key such as "yes" is quoted too.
        text(key);
        value(item);
      }
      yaml_mapping_end_event_initialize(&event);
      emit(event);
    } else if (v.is_array()) {
      yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
      emit(event);
      for (const auto& item : v) value(item);
      yaml_sequence_end_event_initialize(&event);
      emit(event);
    } else if (v.is_string()) {
      text(v.get_ref<const std::string&>());
    } else if (v.is_null()) {
      scalar("null", false);
    } else if (v.is_boolean()) {
      scalar(v.get<bool>() ? "true" : "false", false);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      if (std::isnan(d)) {
        scalar(".nan", false);
      } else if (std::isinf(d)) {
        scalar(d > 0 ? ".inf" : "-.inf", false);
      } else {
        // YAML 1.1 reads an exponent without a fraction ("1e-09") as text.
        std::string repr = python_float_repr(d);
        if (repr.find('.') == std::string::npos) {
          const auto e = repr.find('e');
          // "1e-09" becomes "1.0e-09", and a repr without an exponent gets ".0" at its end. Both
          // then match the float form of plain_float.
          repr.insert(e == std::string::npos ? repr.size() : e, ".0");
        }
        scalar(repr, false);
      }
    } else if (v.is_number()) {
      scalar(json_dump(v), false);
    } else {
      throw WrongTypeError("a value without a YAML form");
    }
  }

  // A text that would read back as another type (or that is empty) is quoted.
  void text(const std::string& t) { scalar(t, !resolve_plain(t).is_string()); }
};

}  // namespace

Json yaml_parse(std::string_view text) { return DocumentBuilder().parse(text); }

std::string yaml_dump(const Json& value) {
  EmitterHandle e;
  yaml_event_t event;
  yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
  e.emit(event);
  // The last argument makes the start of the document implicit, so no "---" line is written.
  yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
  e.emit(event);
  e.value(value);
  yaml_document_end_event_initialize(&event, 1);
  e.emit(event);
  yaml_stream_end_event_initialize(&event);
  e.emit(event);
  // libyaml collects output in a buffer of its own, so `out` is complete only after this.
  if (yaml_emitter_flush(&e.emitter) == 0) throw Error("cannot write YAML");
  // A member of a local object is not moved on return by itself, and without the explicit move the
  // whole text would be copied.
  return std::move(e.out);
}

}  // namespace vorna::crypto
