#include "vorna/storage/edge_body.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::storage {

namespace {

using core::EdgeValues;

// Members of the edge map and of its three nested maps, one bit each.
enum Member : std::uint32_t {
  ID = 1U << 0,
  SOURCE = 1U << 1,
  TARGET = 1U << 2,
  RELATIONSHIP = 1U << 3,
  WEIGHT = 1U << 4,
  DYNAMICS = 1U << 5,
  CROSS = 1U << 6,
  SOURCE_CLUSTER = 1U << 7,
  TARGET_CLUSTER = 1U << 8,
  TYPE = 1U << 9,
  SUBTYPE = 1U << 10,
  BIDIRECTIONAL = 1U << 11,
  CURRENT = 1U << 12,
  INITIAL = 1U << 13,
  PEAK = 1U << 14,
  STRUCTURAL = 1U << 15,
  META = 1U << 16,
  CREATED = 1U << 17,
  ACTIVATED = 1U << 18,
  COUNT = 1U << 19,
  DECAY = 1U << 20,
  ADAPTIVE = 1U << 21,
  CONSISTENCY = 1U << 22,
  ALL = (1U << 23) - 1,
};

enum class Scope { NONE, TOP, RELATIONSHIP, WEIGHT, DYNAMICS, DONE };

// `member` where `name`, of the length of `known`, is `known`; else 0. The
// length is fixed, so the comparison is a few loads.
template <std::size_t N>
std::uint32_t is(std::string_view name, const char (&known)[N], std::uint32_t member) {
  return std::memcmp(name.data(), known, N - 1) == 0 ? member : 0;
}

// The member `name` names within `scope`, or 0: by its length first, then
// its bytes.
std::uint32_t member_in(Scope scope, std::string_view name) {
  switch (scope) {
    case Scope::TOP:
      switch (name.size()) {
        case 2: return is(name, "id", ID);
        case 6: return is(name, "weight", WEIGHT);
        case 8: return is(name, "dynamics", DYNAMICS);
        case 11: return is(name, "source_node", SOURCE) | is(name, "target_node", TARGET);
        case 12: return is(name, "relationship", RELATIONSHIP);
        case 13: return is(name, "cross_cluster", CROSS);
        case 17: return is(name, "source_cluster_id", SOURCE_CLUSTER) | is(name, "target_cluster_id", TARGET_CLUSTER);
        default: return 0;
      }
    case Scope::RELATIONSHIP:
      switch (name.size()) {
        case 4: return is(name, "type", TYPE);
        case 7: return is(name, "subtype", SUBTYPE);
        case 13: return is(name, "bidirectional", BIDIRECTIONAL);
        default: return 0;
      }
    case Scope::WEIGHT:
      switch (name.size()) {
        case 4: return is(name, "peak", PEAK) | is(name, "meta", META);
        case 7: return is(name, "current", CURRENT) | is(name, "initial", INITIAL);
        case 10: return is(name, "structural", STRUCTURAL);
        default: return 0;
      }
    case Scope::DYNAMICS:
      switch (name.size()) {
        case 10: return is(name, "created_at", CREATED) | is(name, "decay_rate", DECAY);
        case 14: return is(name, "last_activated", ACTIVATED);
        case 16: return is(name, "activation_count", COUNT);
        case 18: return is(name, "access_consistency", CONSISTENCY);
        case 19: return is(name, "adaptive_decay_rate", ADAPTIVE);
        default: return 0;
      }
    default:
      return 0;
  }
}

// Where the float `member` goes in `values`, with its range in [lo, hi];
// null for a member that holds no float.
double* float_member(EdgeValues& values, std::uint32_t member, double& lo, double& hi) {
  lo = 0.0;
  hi = 1.0;
  switch (member) {
    case CURRENT: return &values.weight.current;
    case INITIAL: return &values.weight.initial;
    case PEAK: return &values.weight.peak;
    case STRUCTURAL: return &values.weight.structural;
    case META: lo = -0.5, hi = 0.5; return &values.weight.meta;
    case DECAY: return &values.dynamics.decay_rate;
    case ADAPTIVE: lo = 0.001, hi = 0.5; return &values.dynamics.adaptive_decay_rate;
    case CONSISTENCY: return &values.dynamics.access_consistency;
    default: return nullptr;
  }
}

// A SAX reader that stops (returns false) at the first thing outside the
// written form.
class EdgeBodyReader : public nlohmann::json_sax<Json> {
 public:
  explicit EdgeBodyReader(EdgeValues& out) : values(out) {}

  EdgeValues& values;
  std::uint32_t seen = 0;
  bool complete() const { return _scope == Scope::DONE && seen == ALL; }

  bool null() override {
    if (_scope != Scope::TOP && _scope != Scope::RELATIONSHIP) return false;
    switch (_member) {
      case SOURCE_CLUSTER: values.source_cluster_id.reset(); break;
      case TARGET_CLUSTER: values.target_cluster_id.reset(); break;
      case SUBTYPE: values.relationship.subtype.reset(); break;
      default: return false;
    }
    return take();
  }

  bool boolean(bool value) override {
    if (_member == CROSS) {
      values.cross_cluster = value;
    } else if (_member == BIDIRECTIONAL) {
      values.relationship.bidirectional = value;
    } else {
      return false;
    }
    return take();
  }

  bool number_integer(std::int64_t value) override {
    if (_member != COUNT || value < 0) return false;
    values.dynamics.activation_count = value;
    return take();
  }

  bool number_unsigned(std::uint64_t value) override {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return number_integer(static_cast<std::int64_t>(value));
  }

  bool number_float(double value, const std::string&) override {
    // A negative zero is left to validated reading, whose repair may write
    // it as 0.
    if (!std::isfinite(value) || (value == 0.0 && std::signbit(value))) return false;
    double lo = 0.0;
    double hi = 1.0;
    double* target = float_member(values, _member, lo, hi);
    if (target == nullptr || !(value >= lo && value <= hi)) return false;
    *target = value;
    return take();
  }

  bool string(std::string& value) override {
    switch (_member) {
      case ID: values.id = std::move(value); break;
      case SOURCE: values.source_node = std::move(value); break;
      case TARGET: values.target_node = std::move(value); break;
      case SOURCE_CLUSTER: values.source_cluster_id = std::move(value); break;
      case TARGET_CLUSTER: values.target_cluster_id = std::move(value); break;
      case SUBTYPE: values.relationship.subtype = std::move(value); break;
      case TYPE: {
        auto type = parse<core::RelationshipType>(value);
        if (!type) return false;
        values.relationship.type = *type;
        break;
      }
      case CREATED:
      case ACTIVATED: {
        auto time = parse_iso(value);
        if (!time) return false;
        (_member == CREATED ? values.dynamics.created_at : values.dynamics.last_activated) = *time;
        break;
      }
      default: return false;
    }
    return take();
  }

  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (_scope == Scope::NONE) {
      _scope = Scope::TOP;
      return true;
    }
    // A nested map given twice replaces the first whole: left to validated reading.
    if (_scope != Scope::TOP || (seen & _member) != 0) return false;
    switch (_member) {
      case RELATIONSHIP: _scope = Scope::RELATIONSHIP; break;
      case WEIGHT: _scope = Scope::WEIGHT; break;
      case DYNAMICS: _scope = Scope::DYNAMICS; break;
      default: return false;
    }
    return true;
  }

  bool end_object() override {
    if (_scope == Scope::TOP) {
      _scope = Scope::DONE;
      return true;
    }
    if (_scope == Scope::RELATIONSHIP || _scope == Scope::WEIGHT || _scope == Scope::DYNAMICS) {
      seen |= _scope == Scope::RELATIONSHIP ? RELATIONSHIP : _scope == Scope::WEIGHT ? WEIGHT : DYNAMICS;
      _scope = Scope::TOP;
      _member = 0;
      return true;
    }
    return false;
  }

  bool key(std::string& name) override {
    _member = member_in(_scope, name);
    return _member != 0;
  }

  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Records the scalar just read for the current member.
  bool take() {
    if (_member == 0 || _member == RELATIONSHIP || _member == WEIGHT || _member == DYNAMICS) return false;
    seen |= _member;
    _member = 0;
    return true;
  }

  Scope _scope = Scope::NONE;
  std::uint32_t _member = 0;
};

// The outcome of the direct reader: the body's verdict, or that the text
// left the plain form it knows and the SAX reader must read it.
enum class Quick { ACCEPTED, REFUSED, UNKNOWN };

// The double nearest the decimal number in [first, last) (JSON syntax,
// already checked), as std::from_chars reads it. A number of at most 19
// significant digits whose integer of them fits a double exactly, scaled by
// an exactly held power of ten, takes one correctly rounded multiplication
// or division, which is the nearest double; from_chars reads every other one.
// False where from_chars does not read it (out of range).
bool read_double(const char* first, const char* last, double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const char* p = first;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int significant = 0;
  int exponent = 0;
  bool fast = true;
  for (; p < last && *p >= '0' && *p <= '9'; ++p) {
    if (mantissa != 0 || *p != '0') ++significant;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (p < last && *p == '.') {
    for (++p; p < last && *p >= '0' && *p <= '9'; ++p) {
      if (mantissa != 0 || *p != '0') ++significant;
      if (significant > 19) {
        fast = false;
        break;
      }
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
      --exponent;
    }
  }
  if (fast && significant <= 19 && p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool down = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int value = 0;
    for (; p < last && value < 1000; ++p) value = value * 10 + (*p - '0');
    if (p != last) {
      fast = false;
    } else {
      exponent += down ? -value : value;
    }
  }
  if (fast && significant <= 19 && mantissa <= (std::uint64_t{1} << 53) && exponent >= -22 && exponent <= 22) {
    double value = static_cast<double>(mantissa);
    value = exponent < 0 ? value / kPowers[-exponent] : value * kPowers[exponent];
    out = negative ? -value : value;
    return true;
  }
  const auto r = std::from_chars(first, last, out);
  return r.ec == std::errc() && r.ptr == last;
}

// A reader of the plain form this system writes (ASCII strings without
// escapes, numbers that fit their kind) straight into the values, taking
// exactly what the SAX reader takes from the same text. Anything else
// answers UNKNOWN before it has refused anything the SAX reader would have
// taken, so that reader then decides.
class DirectReader {
 public:
  DirectReader(std::string_view text, EdgeValues& out) : _p(text.data()), _end(text.data() + text.size()), _v(out) {}

  Quick run() {
    skip_ws();
    // Every event the SAX reader could take first opens the map.
    if (_p == _end || *_p != '{') return Quick::REFUSED;
    const Quick verdict = object(Scope::TOP);
    if (verdict != Quick::ACCEPTED) return verdict;
    skip_ws();
    if (_p != _end) return Quick::UNKNOWN;
    return _seen == ALL ? Quick::ACCEPTED : Quick::REFUSED;
  }

 private:
  void skip_ws() {
    while (_p != _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r')) ++_p;
  }

  // A string without escapes, other than its quotes printable ASCII; `_p`
  // is at its opening quote.
  bool plain_string(std::string_view& out) {
    const char* start = ++_p;
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the first that ends the plain form: the
    // quote, a backslash, a control byte, DEL, or any byte from 0x80 (below
    // 0x20 as a signed byte); the loop below decides on it.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    const __m128i space = _mm_set1_epi8(0x20);
    while (_end - _p >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_p));
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                        _mm_or_si128(_mm_cmplt_epi8(bytes, space), _mm_cmpeq_epi8(bytes, del)));
      const int found = _mm_movemask_epi8(stop);
      if (found != 0) {
        _p += __builtin_ctz(static_cast<unsigned>(found));
        break;
      }
      _p += 16;
    }
#endif
    while (_p != _end) {
      const auto b = static_cast<unsigned char>(*_p);
      if (b == '"') {
        out = std::string_view(start, static_cast<std::size_t>(_p - start));
        ++_p;
        return true;
      }
      if (b < 0x20 || b >= 0x7f || b == '\\') return false;
      ++_p;
    }
    return false;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(_end - _p) < w.size() || std::string_view(_p, w.size()) != w) return false;
    _p += w.size();
    return true;
  }

  // The extent of a JSON number at `_p` into [first, last); false where it
  // is not one.
  bool number(const char*& first, bool& is_float) {
    first = _p;
    auto digit = [&](const char* at) { return at < _end && *at >= '0' && *at <= '9'; };
    if (*_p == '-') ++_p;
    if (!digit(_p)) return false;
    if (*_p == '0') {
      ++_p;
    } else {
      while (digit(_p)) ++_p;
    }
    is_float = false;
    if (_p < _end && *_p == '.') {
      if (!digit(_p + 1)) return false;
      is_float = true;
      ++_p;
      while (digit(_p)) ++_p;
    }
    if (_p < _end && (*_p == 'e' || *_p == 'E')) {
      const char* exp = _p + 1;
      if (exp < _end && (*exp == '+' || *exp == '-')) ++exp;
      if (!digit(exp)) return false;
      is_float = true;
      _p = exp;
      while (digit(_p)) ++_p;
    }
    return true;
  }

  Quick object(Scope scope) {
    ++_p;  // '{'
    skip_ws();
    if (_p != _end && *_p == '}') {
      ++_p;
      return close(scope);
    }
    for (;;) {
      skip_ws();
      if (_p == _end || *_p != '"') return Quick::UNKNOWN;
      std::string_view name;
      if (!plain_string(name)) return Quick::UNKNOWN;
      skip_ws();
      if (_p == _end || *_p != ':') return Quick::UNKNOWN;
      ++_p;
      const std::uint32_t member = member_in(scope, name);
      if (member == 0) return Quick::REFUSED;
      skip_ws();
      const Quick verdict = value(member);
      if (verdict != Quick::ACCEPTED) return verdict;
      skip_ws();
      if (_p == _end) return Quick::UNKNOWN;
      if (*_p == '}') {
        ++_p;
        return close(scope);
      }
      if (*_p != ',') return Quick::UNKNOWN;
      ++_p;
    }
  }

  Quick close(Scope scope) {
    switch (scope) {
      case Scope::RELATIONSHIP: _seen |= RELATIONSHIP; break;
      case Scope::WEIGHT: _seen |= WEIGHT; break;
      case Scope::DYNAMICS: _seen |= DYNAMICS; break;
      default: break;
    }
    return Quick::ACCEPTED;
  }

  Quick value(std::uint32_t member) {
    if (_p == _end) return Quick::UNKNOWN;
    const char c = *_p;
    switch (member) {
      case RELATIONSHIP:
      case WEIGHT:
      case DYNAMICS:
        // A nested map given twice replaces the first whole: left to validated reading.
        if (c != '{' || (_seen & member) != 0) return Quick::REFUSED;
        return object(member == RELATIONSHIP ? Scope::RELATIONSHIP
                      : member == WEIGHT     ? Scope::WEIGHT
                                             : Scope::DYNAMICS);
      case CROSS:
      case BIDIRECTIONAL: {
        bool flag = false;
        if (word("true")) {
          flag = true;
        } else if (!word("false")) {
          return c == 't' || c == 'f' ? Quick::UNKNOWN : Quick::REFUSED;
        }
        (member == CROSS ? _v.cross_cluster : _v.relationship.bidirectional) = flag;
        return take(member);
      }
      case COUNT:
      case CURRENT:
      case INITIAL:
      case PEAK:
      case STRUCTURAL:
      case META:
      case DECAY:
      case ADAPTIVE:
      case CONSISTENCY:
        if (c != '-' && (c < '0' || c > '9')) return Quick::REFUSED;
        return number_value(member);
      default:
        break;
    }
    // The members whose values are strings (three may also be null).
    if (c == 'n' && (member == SOURCE_CLUSTER || member == TARGET_CLUSTER || member == SUBTYPE)) {
      if (!word("null")) return Quick::UNKNOWN;
      (member == SOURCE_CLUSTER   ? _v.source_cluster_id
       : member == TARGET_CLUSTER ? _v.target_cluster_id
                                  : _v.relationship.subtype)
          .reset();
      return take(member);
    }
    if (c != '"') return c == 'n' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9') || c == '{' || c == '['
                             ? Quick::REFUSED
                             : Quick::UNKNOWN;
    std::string_view text;
    if (!plain_string(text)) return Quick::UNKNOWN;
    switch (member) {
      case ID: _v.id.assign(text); break;
      case SOURCE: _v.source_node.assign(text); break;
      case TARGET: _v.target_node.assign(text); break;
      case SOURCE_CLUSTER: assign(_v.source_cluster_id, text); break;
      case TARGET_CLUSTER: assign(_v.target_cluster_id, text); break;
      case SUBTYPE: assign(_v.relationship.subtype, text); break;
      case TYPE: {
        const auto type = parse<core::RelationshipType>(text);
        if (!type) return Quick::REFUSED;
        _v.relationship.type = *type;
        break;
      }
      case CREATED:
      case ACTIVATED: {
        const auto time = parse_iso(text);
        if (!time) return Quick::REFUSED;
        (member == CREATED ? _v.dynamics.created_at : _v.dynamics.last_activated) = *time;
        break;
      }
      default: return Quick::REFUSED;
    }
    return take(member);
  }

  Quick number_value(std::uint32_t member) {
    const char* first = nullptr;
    bool is_float = false;
    if (!number(first, is_float)) return Quick::UNKNOWN;
    const char* last = _p;
    if (member == COUNT) {
      // A count is an integer at or above 0 that fits a signed 64 bits.
      if (is_float) return Quick::REFUSED;
      if (*first == '-') {
        std::int64_t v = 0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last) return Quick::UNKNOWN;
        if (v < 0) return Quick::REFUSED;
        _v.dynamics.activation_count = v;
        return take(member);
      }
      std::uint64_t v = 0;
      const auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return Quick::UNKNOWN;
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Quick::REFUSED;
      _v.dynamics.activation_count = static_cast<std::int64_t>(v);
      return take(member);
    }
    // Only a number written as a float is a float; an integer is refused,
    // as the SAX reader refuses it (one too large for 64 bits reads as a
    // float outside every field's range).
    if (!is_float) return Quick::REFUSED;
    double value = 0.0;
    if (!read_double(first, last, value) || !std::isfinite(value)) return Quick::UNKNOWN;
    // A negative zero is left to validated reading, whose repair may write
    // it as 0.
    if (value == 0.0 && std::signbit(value)) return Quick::REFUSED;
    double lo = 0.0;
    double hi = 1.0;
    double* target = float_member(_v, member, lo, hi);
    if (target == nullptr || !(value >= lo && value <= hi)) return Quick::REFUSED;
    *target = value;
    return take(member);
  }

  static void assign(std::optional<std::string>& to, std::string_view text) {
    if (to) {
      to->assign(text);
    } else {
      to.emplace(text);
    }
  }

  Quick take(std::uint32_t member) {
    _seen |= member;
    return Quick::ACCEPTED;
  }

  const char* _p;
  const char* _end;
  EdgeValues& _v;
  std::uint32_t _seen = 0;
};

}  // namespace

bool read_edge_body(std::string_view body, core::EdgeValues& out) noexcept {
  try {
    {
      // Bodies in the plain written form are read directly; the SAX reader
      // reads the rest (and the text the direct one stood aside from).
      const Quick quick = DirectReader(body, out).run();
      if (quick != Quick::UNKNOWN) return quick == Quick::ACCEPTED;
    }
    out = EdgeValues{};
    EdgeBodyReader reader(out);
    const bool read = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json,
                                      /*strict=*/true);
    return read && reader.complete();
  } catch (...) {
    return false;
  }
}

std::optional<core::EdgeValues> read_edge_body(std::string_view body) noexcept {
  try {
    std::optional<core::EdgeValues> out(std::in_place);
    if (!read_edge_body(body, *out)) return std::nullopt;
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorna::storage
