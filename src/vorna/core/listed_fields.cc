#include "vorna/core/listed_fields.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <exception>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph_storage.h"

namespace vorna::core {

namespace {

// Nesting deeper than the full reader takes is left to it.
constexpr std::size_t MAX_DEPTH = 512;

// A walk over a map's text that finds where its values are without reading
// them: the values kept are cut out whole and read by json_parse, so that
// they read exactly as the record's own reader reads them, while the rest
// (most of a record) is only stepped over. Whatever is not well formed
// where the walk steps stops it.
class MapWalk {
 public:
  explicit MapWalk(std::string_view text) : _text(text) {}

  bool at_end() {
    _skip_space();
    return _at == _text.size();
  }

  // Steps over `c` after any space; false when something else comes.
  bool take(char c) {
    _skip_space();
    if (_at >= _text.size() || _text[_at] != c) return false;
    ++_at;
    return true;
  }

  // The text of the value that starts here, quotes and brackets included,
  // stepped over; nothing when it is not well formed.
  std::optional<std::string_view> value() {
    _skip_space();
    const std::size_t begin = _at;
    std::string open;  // the containers open inside the value: '{' or '['
    while (true) {
      _skip_space();
      if (_at >= _text.size()) return std::nullopt;
      const char c = _text[_at];
      bool ended = true;  // a whole value was just stepped over
      if (c == '{' || c == '[') {
        if (open.size() >= MAX_DEPTH) return std::nullopt;
        ++_at;
        if (!take(c == '{' ? '}' : ']')) {
          open.push_back(c);
          ended = false;
          if (c == '{' && !_key_and_colon()) return std::nullopt;
        }
      } else if (!(c == '"' ? _string() : _scalar())) {
        return std::nullopt;
      }
      // After a whole value: close what it ends, or go on to the next one.
      while (ended) {
        if (open.empty()) return _text.substr(begin, _at - begin);
        if (take(',')) {
          if (open.back() == '{' && !_key_and_colon()) return std::nullopt;
          ended = false;
        } else if (take(open.back() == '{' ? '}' : ']')) {
          open.pop_back();
        } else {
          return std::nullopt;
        }
      }
    }
  }

  // The key that starts here, read, and the colon after it stepped over:
  // valid until the next key is read.
  std::optional<std::string_view> key() {
    _skip_space();
    const std::size_t begin = _at;
    if (!_string()) return std::nullopt;
    const std::string_view quoted = _text.substr(begin, _at - begin);
    std::string_view name = quoted.substr(1, quoted.size() - 2);
    if (name.find('\\') != std::string_view::npos) {
      try {
        _escaped_key = json_parse(quoted).get<std::string>();
      } catch (const std::exception&) {
        return std::nullopt;
      }
      name = _escaped_key;
    }
    if (!take(':')) return std::nullopt;
    return name;
  }

 private:
  static bool _space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

  // Each step below walks a copy of the place and stores it once at its
  // end: a store into the member at every byte costs as much as the walk.
  void _skip_space() {
    std::size_t at = _at;
    while (at < _text.size() && _space(_text[at])) ++at;
    _at = at;
  }

  bool _key_and_colon() {
    _skip_space();
    return _string() && take(':');
  }

  // Steps over a quoted text; its escapes are read only where it is kept.
  bool _string() {
    const char* const text = _text.data();
    const std::size_t size = _text.size();
    std::size_t at = _at;
    if (at >= size || text[at] != '"') return false;
    ++at;
    while (at < size) {
      const char c = text[at];
      if (c == '"') {
        _at = at + 1;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      at += c == '\\' ? 2 : 1;
    }
    return false;
  }

  // Steps over a number or a bare word (true, null, NaN, ...).
  bool _scalar() {
    const std::size_t begin = _at;
    std::size_t at = begin;
    while (at < _text.size()) {
      const char c = _text[at];
      if (_space(c) || c == ',' || c == ']' || c == '}' || c == ':' || c == '"' || c == '{' || c == '[') break;
      ++at;
    }
    _at = at;
    return at > begin;
  }

  std::string_view _text;
  std::size_t _at = 0;
  std::string _escaped_key;
};

// Whether `text` is a number as JSON writes one: -?(0|[1-9][0-9]*)
// (.[0-9]+)?([eE][+-]?[0-9]+)?
bool plain_number(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - begin;
  };
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t first = at;
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && text[first] == '0')) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

// Whether the quoted text holds printable ASCII alone, no escape: its
// inside is then the text itself.
bool plain_text(std::string_view quoted) {
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    const auto c = static_cast<unsigned char>(quoted[i]);
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return true;
}

// The value `text` reads as, or nothing when it does not read. The common
// shapes (a plain text, a plain number, an empty list) are read on the spot
// as json_parse reads them; the rest by json_parse.
std::optional<Json> read_value(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && plain_text(text)) {
    return Json(std::string(text.substr(1, text.size() - 2)));
  }
  if (text == "[]") return Json::array();
  if (plain_number(text) && text.find_first_of(".eE") != std::string_view::npos) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) return Json(value);
  }
  try {
    return json_parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Walks the members of the object whose '{' comes next, handing each key
// to `member`, which steps over its value (false: the walk stops).
template <class Member>
bool walk_object(MapWalk& walk, Member&& member) {
  if (!walk.take('{')) return false;
  if (walk.take('}')) return true;
  do {
    const std::optional<std::string_view> name = walk.key();
    if (!name || !member(*name)) return false;
  } while (walk.take(','));
  return walk.take('}');
}

// Marks a kept field seen; false when it was seen before.
bool first_time(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

}  // namespace

std::optional<ListedFields> read_listed_fields(std::string_view map_text, bool content_given) {
  ListedFields fields;
  bool seen_content = false, seen_epistemic = false, seen_context = false;
  bool seen_confidence = false, seen_domain = false;
  MapWalk walk(map_text);
  // The value of a kept field, read; nothing when it is there twice.
  const auto kept = [&](bool& seen) -> std::optional<Json> {
    const std::optional<std::string_view> text = walk.value();
    if (!text || !first_time(seen)) return std::nullopt;
    return read_value(*text);
  };
  const auto epistemic = [&](std::string_view name) {
    if (name != "confidence") return walk.value().has_value();
    const std::optional<Json> value = kept(seen_confidence);
    if (!value || !value->is_number()) return false;
    fields.confidence = value->get<double>();
    return std::isfinite(fields.confidence) && fields.confidence >= 0.0 && fields.confidence <= 1.0;
  };
  const auto context = [&](std::string_view name) {
    if (name != "domain") return walk.value().has_value();
    const std::optional<Json> value = kept(seen_domain);
    if (!value || !value->is_array()) return false;
    for (const Json& entry : *value) {
      if (!entry.is_string()) return false;
      fields.domain.push_back(entry.get<std::string>());
    }
    return true;
  };
  const auto top = [&](std::string_view name) {
    if (name == "content" && !content_given) {
      const std::optional<Json> value = kept(seen_content);
      if (!value || !value->is_string()) return false;
      fields.content = value->get<std::string>();
      return true;
    }
    if (name == "epistemic") return first_time(seen_epistemic) && walk_object(walk, epistemic);
    if (name == "context") return first_time(seen_context) && walk_object(walk, context);
    return walk.value().has_value();
  };
  if (!walk_object(walk, top) || !walk.at_end()) return std::nullopt;
  if (!seen_confidence || !seen_domain || (!content_given && !seen_content)) return std::nullopt;
  return fields;
}

ListedFields listed_fields_of(const std::string& node_id, const MemoryNode& record) {
  return ListedFields{node_id, record.content, record.epistemic.confidence, record.context.domain};
}

std::vector<ListedFields> listed_in_asked_order(const std::vector<std::string>& asked,
                                                std::unordered_map<std::string, ListedFields>& found) {
  std::vector<ListedFields> out;
  out.reserve(found.size());
  for (const std::string& id : asked) {
    const auto it = found.find(id);
    if (it == found.end()) continue;
    out.push_back(std::move(it->second));
    found.erase(it);
  }
  return out;
}

std::vector<ListedFields> GraphStorage::load_listed_fields(const std::vector<std::string>& node_ids) {
  std::vector<ListedFields> out;
  for (auto& [id, record] : load_nodes_batch(node_ids)) {
    if (!record) continue;
    out.push_back(listed_fields_of(id, *record));
  }
  return out;
}

}  // namespace vorna::core
