#include "vorna/storage/edge_body.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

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
    double* target = nullptr;
    double lo = 0.0;
    double hi = 1.0;
    switch (_member) {
      case CURRENT: target = &values.weight.current; break;
      case INITIAL: target = &values.weight.initial; break;
      case PEAK: target = &values.weight.peak; break;
      case STRUCTURAL: target = &values.weight.structural; break;
      case META: target = &values.weight.meta, lo = -0.5, hi = 0.5; break;
      case DECAY: target = &values.dynamics.decay_rate; break;
      case ADAPTIVE: target = &values.dynamics.adaptive_decay_rate, lo = 0.001, hi = 0.5; break;
      case CONSISTENCY: target = &values.dynamics.access_consistency; break;
      default: return false;
    }
    if (!(value >= lo && value <= hi)) return false;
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
    _member = member_of(name);
    return _member != 0;
  }

  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::uint32_t member_of(std::string_view name) const {
    switch (_scope) {
      case Scope::TOP:
        if (name == "id") return ID;
        if (name == "source_node") return SOURCE;
        if (name == "target_node") return TARGET;
        if (name == "relationship") return RELATIONSHIP;
        if (name == "weight") return WEIGHT;
        if (name == "dynamics") return DYNAMICS;
        if (name == "cross_cluster") return CROSS;
        if (name == "source_cluster_id") return SOURCE_CLUSTER;
        if (name == "target_cluster_id") return TARGET_CLUSTER;
        return 0;
      case Scope::RELATIONSHIP:
        if (name == "type") return TYPE;
        if (name == "subtype") return SUBTYPE;
        if (name == "bidirectional") return BIDIRECTIONAL;
        return 0;
      case Scope::WEIGHT:
        if (name == "current") return CURRENT;
        if (name == "initial") return INITIAL;
        if (name == "peak") return PEAK;
        if (name == "structural") return STRUCTURAL;
        if (name == "meta") return META;
        return 0;
      case Scope::DYNAMICS:
        if (name == "created_at") return CREATED;
        if (name == "last_activated") return ACTIVATED;
        if (name == "activation_count") return COUNT;
        if (name == "decay_rate") return DECAY;
        if (name == "adaptive_decay_rate") return ADAPTIVE;
        if (name == "access_consistency") return CONSISTENCY;
        return 0;
      default:
        return 0;
    }
  }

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

// The outcome of the quick lexer: the reader's verdict, or that the text
// left the plain form the lexer knows and the full lexer must read it.
enum class Quick { ACCEPTED, REFUSED, UNKNOWN };

// A lexer for the plain form this system writes (ASCII strings without
// escapes, numbers that fit their kind, no trailing text) that feeds the
// reader exactly the events the full SAX lexer would feed it for that text.
// Anything else answers UNKNOWN before the reader has refused anything the
// full lexer would not also have shown it, so that lexer then decides.
class QuickLexer {
 public:
  QuickLexer(std::string_view text, EdgeBodyReader& reader) : _s(text), _reader(reader) {}

  Quick run() {
    skip_ws();
    const Quick verdict = value();
    if (verdict != Quick::ACCEPTED) return verdict;
    skip_ws();
    return _pos == _s.size() ? Quick::ACCEPTED : Quick::UNKNOWN;
  }

 private:
  void skip_ws() {
    while (_pos < _s.size()) {
      const char c = _s[_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++_pos;
    }
  }

  static Quick verdict(bool accepted) { return accepted ? Quick::ACCEPTED : Quick::REFUSED; }

  // A string without escapes, other than its quotes printable ASCII.
  bool plain_string(std::string& out) {
    ++_pos;  // the opening quote
    const std::size_t start = _pos;
    while (_pos < _s.size()) {
      const auto b = static_cast<unsigned char>(_s[_pos]);
      if (b == '"') {
        out.assign(_s.data() + start, _pos - start);
        ++_pos;
        return true;
      }
      if (b < 0x20 || b >= 0x7f || b == '\\') return false;
      ++_pos;
    }
    return false;
  }

  Quick number() {
    const std::size_t start = _pos;
    auto digit_at = [&](std::size_t i) { return i < _s.size() && _s[i] >= '0' && _s[i] <= '9'; };
    const bool negative = _s[_pos] == '-';
    if (negative) ++_pos;
    if (!digit_at(_pos)) return Quick::UNKNOWN;
    if (_s[_pos] == '0') {
      ++_pos;
    } else {
      while (digit_at(_pos)) ++_pos;
    }
    bool is_float = false;
    if (_pos < _s.size() && _s[_pos] == '.') {
      if (!digit_at(_pos + 1)) return Quick::UNKNOWN;
      is_float = true;
      ++_pos;
      while (digit_at(_pos)) ++_pos;
    }
    if (_pos < _s.size() && (_s[_pos] == 'e' || _s[_pos] == 'E')) {
      std::size_t exp = _pos + 1;
      if (exp < _s.size() && (_s[exp] == '+' || _s[exp] == '-')) ++exp;
      if (!digit_at(exp)) return Quick::UNKNOWN;
      is_float = true;
      _pos = exp;
      while (digit_at(_pos)) ++_pos;
    }
    const char* first = _s.data() + start;
    const char* last = _s.data() + _pos;
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last) return Quick::UNKNOWN;
        return verdict(_reader.number_integer(v));
      }
      std::uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return Quick::UNKNOWN;
      return verdict(_reader.number_unsigned(v));
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return Quick::UNKNOWN;
    // The reader takes the number, never its text.
    static const std::string no_token;
    return verdict(_reader.number_float(d, no_token));
  }

  bool word(std::string_view w) {
    if (_s.substr(_pos, w.size()) != w) return false;
    _pos += w.size();
    return true;
  }

  Quick value() {
    if (_pos >= _s.size()) return Quick::UNKNOWN;
    const char c = _s[_pos];
    switch (c) {
      case '{':
        return object();
      case '[':
        ++_pos;
        return verdict(_reader.start_array(static_cast<std::size_t>(-1)));
      case '"': {
        // One buffer for every value: the reader moves out what it keeps.
        if (!plain_string(_text)) return Quick::UNKNOWN;
        return verdict(_reader.string(_text));
      }
      case 't':
        return word("true") ? verdict(_reader.boolean(true)) : Quick::UNKNOWN;
      case 'f':
        return word("false") ? verdict(_reader.boolean(false)) : Quick::UNKNOWN;
      case 'n':
        return word("null") ? verdict(_reader.null()) : Quick::UNKNOWN;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return Quick::UNKNOWN;
    }
  }

  Quick object() {
    ++_pos;  // '{'
    if (!_reader.start_object(static_cast<std::size_t>(-1))) return Quick::REFUSED;
    skip_ws();
    if (_pos < _s.size() && _s[_pos] == '}') {
      ++_pos;
      return verdict(_reader.end_object());
    }
    for (;;) {
      skip_ws();
      if (_pos >= _s.size() || _s[_pos] != '"') return Quick::UNKNOWN;
      if (!plain_string(_name)) return Quick::UNKNOWN;
      skip_ws();
      if (_pos >= _s.size() || _s[_pos] != ':') return Quick::UNKNOWN;
      ++_pos;
      if (!_reader.key(_name)) return Quick::REFUSED;
      skip_ws();
      const Quick member = value();
      if (member != Quick::ACCEPTED) return member;
      skip_ws();
      if (_pos >= _s.size()) return Quick::UNKNOWN;
      if (_s[_pos] == '}') {
        ++_pos;
        return verdict(_reader.end_object());
      }
      if (_s[_pos] != ',') return Quick::UNKNOWN;
      ++_pos;
    }
  }

  std::string_view _s;
  EdgeBodyReader& _reader;
  std::size_t _pos = 0;
  // Reused across members, so that long names and times cost no allocation each.
  std::string _name;
  std::string _text;
};

}  // namespace

bool read_edge_body(std::string_view body, core::EdgeValues& out) noexcept {
  try {
    {
      // Bodies in the plain written form are read by the quick lexer; the
      // full one reads the rest (and the text the quick one stood aside from).
      EdgeBodyReader reader(out);
      const Quick quick = QuickLexer(body, reader).run();
      if (quick == Quick::REFUSED) return false;
      if (quick == Quick::ACCEPTED) return reader.complete();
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
