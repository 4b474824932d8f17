#include "vorna/storage/index_body.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "vorna/base/json.h"

namespace vorna::storage {

namespace {

// Nesting kept well below the JSON reader's own limit: deeper bodies go to it.
constexpr int MAX_DEPTH = 64;

// A checking walk over the accepted form. Every method answers false when
// the text leaves that form; the position is then of no further use.
class Walk {
 public:
  explicit Walk(std::string_view text) : _s(text) {}

  bool at_end() {
    skip_ws();
    return _pos == _s.size();
  }

  void skip_ws() {
    while (_pos < _s.size()) {
      const char c = _s[_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++_pos;
    }
  }

  bool peek(char c) {
    skip_ws();
    return _pos < _s.size() && _s[_pos] == c;
  }

  bool take(char c) {
    if (!peek(c)) return false;
    ++_pos;
    return true;
  }

  // A list of strings without escapes, each added to `texts`; false for a
  // list that holds anything else. The caller has peeked its '['.
  bool plain_texts(std::vector<std::string>& texts) {
    take('[');
    if (take(']')) return true;
    for (;;) {
      std::string_view raw;
      bool escaped = false;
      if (!string(raw, escaped) || escaped) return false;
      texts.emplace_back(raw);
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // A string; `raw` gets its text between the quotes, `escaped` whether it
  // holds a backslash escape.
  bool string(std::string_view& raw, bool& escaped) {
    if (!take('"')) return false;
    const std::size_t start = _pos;
    escaped = false;
    while (_pos < _s.size()) {
      const auto b = static_cast<unsigned char>(_s[_pos]);
      if (b == '"') {
        raw = _s.substr(start, _pos - start);
        ++_pos;
        return true;
      }
      if (b < 0x20 || b >= 0x80) return false;
      if (b == '\\') {
        escaped = true;
        if (_pos + 1 >= _s.size()) return false;
        const char e = _s[_pos + 1];
        _pos += 2;
        if (e == 'u') {
          if (_pos + 4 > _s.size()) return false;
          for (std::size_t i = _pos; i < _pos + 4; ++i) {
            const char h = _s[i];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
          }
          _pos += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      ++_pos;
    }
    return false;
  }

  bool number() {
    auto digit_at = [&](std::size_t i) { return i < _s.size() && _s[i] >= '0' && _s[i] <= '9'; };
    if (_pos < _s.size() && _s[_pos] == '-') ++_pos;
    if (!digit_at(_pos)) return false;
    if (_s[_pos] == '0') {
      ++_pos;
    } else {
      while (digit_at(_pos)) ++_pos;
    }
    if (_pos < _s.size() && _s[_pos] == '.') {
      if (!digit_at(_pos + 1)) return false;
      ++_pos;
      while (digit_at(_pos)) ++_pos;
    }
    if (_pos < _s.size() && (_s[_pos] == 'e' || _s[_pos] == 'E')) {
      std::size_t exp = _pos + 1;
      if (exp < _s.size() && (_s[exp] == '+' || _s[exp] == '-')) ++exp;
      if (!digit_at(exp)) return false;
      _pos = exp;
      while (digit_at(_pos)) ++_pos;
    }
    return true;
  }

  // Whether a number starts here (after white space).
  bool peek_number() {
    skip_ws();
    return _pos < _s.size() && (_s[_pos] == '-' || (_s[_pos] >= '0' && _s[_pos] <= '9'));
  }

  // A number starting here (after white space); `raw` gets its text.
  bool number_text(std::string_view& raw) {
    if (!peek_number()) return false;
    const std::size_t start = _pos;
    if (!number()) return false;
    raw = _s.substr(start, _pos - start);
    return true;
  }

  bool word(std::string_view w) {
    if (_s.substr(_pos, w.size()) != w) return false;
    _pos += w.size();
    return true;
  }

  // Any value, checked and passed over.
  bool skip_value(int depth) {
    skip_ws();
    if (_pos >= _s.size()) return false;
    const char c = _s[_pos];
    std::string_view raw;
    bool escaped = false;
    switch (c) {
      case '"':
        return string(raw, escaped);
      case '{':
        return skip_container(depth + 1, '}', true);
      case '[':
        return skip_container(depth + 1, ']', false);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return (c == '-' || (c >= '0' && c <= '9')) && number();
    }
  }

  bool skip_container(int depth, char close, bool keyed) {
    if (depth > MAX_DEPTH) return false;
    ++_pos;  // the opening bracket
    if (take(close)) return true;
    for (;;) {
      if (keyed) {
        std::string_view key;
        bool escaped = false;
        if (!string(key, escaped) || !take(':')) return false;
      }
      if (!skip_value(depth)) return false;
      if (take(close)) return true;
      if (!take(',')) return false;
    }
  }

  // Walks a map's members: `on_member(name)` is called positioned on each
  // value and must pass over it. A member name with an escape leaves the
  // form (it could spell any name).
  template <class OnMember>
  bool members(int depth, OnMember on_member) {
    if (depth > MAX_DEPTH || !take('{')) return false;
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || escaped || !take(':')) return false;
      if (!on_member(key)) return false;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // A text without escapes, or null (`text` left empty then).
  bool plain_text_or_null(std::optional<std::string_view>& text) {
    skip_ws();
    if (word("null")) return true;
    std::string_view raw;
    bool escaped = false;
    if (!string(raw, escaped) || escaped) return false;
    text = raw;
    return true;
  }

 private:
  std::string_view _s;
  std::size_t _pos = 0;
};

}  // namespace

std::optional<HarvestedIndexFields> read_index_fields(std::string_view body, ContentMember content) noexcept {
  try {
    Walk walk(body);
    HarvestedIndexFields out;
    bool seen_context = false;
    bool seen_provenance = false;
    bool seen_content = false;
    bool seen_temporal = false;
    const bool read = walk.members(1, [&](std::string_view name) {
      if (name == "content") {
        if (content == ContentMember::REFUSED || seen_content) return false;
        seen_content = true;
        // Content of another kind than text gives no fingerprint.
        if (!walk.peek('"')) return walk.skip_value(1);
        std::string_view raw;
        bool escaped = false;
        if (!walk.string(raw, escaped)) return false;
        if (!escaped) {
          out.content_fingerprint = harvested_content_fingerprint(std::string(raw));
          return true;
        }
        // Escapes are read by the JSON reader itself, so the text is the
        // one a parse of the whole body holds.
        std::string quoted;
        quoted.reserve(raw.size() + 2);
        quoted.append(1, '"').append(raw).append(1, '"');
        const Json text = json_parse(quoted);
        out.content_fingerprint = harvested_content_fingerprint(text.get_ref<const std::string&>());
        return true;
      }
      if (name == "context") {
        if (seen_context) return false;
        seen_context = true;
        // A context that is not a map holds no domain.
        if (!walk.peek('{')) return walk.skip_value(1);
        bool seen_domain = false;
        return walk.members(2, [&](std::string_view inner) {
          if (inner != "domain") return walk.skip_value(2);
          if (seen_domain) return false;
          seen_domain = true;
          if (walk.peek('[')) {
            return walk.plain_texts(out.domains);
          }
          std::optional<std::string_view> text;
          if (!walk.plain_text_or_null(text)) return false;
          if (text && !text->empty()) out.domains.emplace_back(*text);
          return true;
        });
      }
      if (name == "provenance") {
        if (seen_provenance) return false;
        seen_provenance = true;
        if (!walk.peek('{')) return walk.skip_value(1);
        bool seen_project = false;
        bool seen_sources = false;
        return walk.members(2, [&](std::string_view inner) {
          if (inner == "derived_from") {
            if (seen_sources) return false;
            seen_sources = true;
            // Only a list is taken, of texts without escapes; a value of
            // another kind is as if absent.
            if (!walk.peek('[')) return walk.skip_value(2);
            return walk.plain_texts(out.derived_from);
          }
          if (inner != "source_project") return walk.skip_value(2);
          if (seen_project) return false;
          seen_project = true;
          std::optional<std::string_view> text;
          if (!walk.plain_text_or_null(text)) return false;
          if (text && !text->empty()) out.source_project = std::string(*text);
          return true;
        });
      }
      if (name == "temporal") {
        if (seen_temporal) return false;
        seen_temporal = true;
        if (!walk.peek('{')) return walk.skip_value(1);
        bool seen_expires = false;
        bool seen_policy = false;
        bool seen_rate = false;
        return walk.members(2, [&](std::string_view inner) {
          if (inner == "streaming_decay_rate") {
            if (seen_rate) return false;
            seen_rate = true;
            // Only a number is taken; a value of another kind is as if absent.
            if (!walk.peek_number()) return walk.skip_value(2);
            std::string_view raw;
            if (!walk.number_text(raw)) return false;
            // An integer too long for 64 bits is kept exactly by the full
            // reader, not as a double: that body is left to it.
            if (raw.find_first_of(".eE") == std::string_view::npos && raw.size() > 18) return false;
            double value = 0.0;
            const auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
            if (error != std::errc() || end != raw.data() + raw.size() || !std::isfinite(value)) return false;
            out.streaming_decay_rate = value;
            return true;
          }
          const bool expires = inner == "expires_at";
          if (!expires && inner != "expiration_policy") return walk.skip_value(2);
          bool& seen = expires ? seen_expires : seen_policy;
          if (seen) return false;
          seen = true;
          // Only a text is taken; a value of another kind is as if absent.
          if (!walk.peek('"')) return walk.skip_value(2);
          std::string_view raw;
          bool escaped = false;
          if (!walk.string(raw, escaped) || escaped) return false;
          (expires ? out.expires_at : out.expiration_policy) = std::string(raw);
          return true;
        });
      }
      return walk.skip_value(1);
    });
    if (!read || !walk.at_end()) return std::nullopt;
    return out;
  } catch (...) {
    // Only an allocation (or the reading of a text the walk let pass) can
    // fail here; the caller's reading then decides.
    return std::nullopt;
  }
}

}  // namespace vorna::storage
