// Assistant turns in the Anthropic, OpenAI and Gemini response shapes,
// turned into one neutral map of text and tool calls; tool results marked
// as failed.

#include <string_view>
#include <utility>
#include <vector>

#include "vorna/llm/protocol.h"

namespace vorna::llm {

namespace {

constexpr std::string_view OPENAI_MARKER = "__openai__";
constexpr std::string_view GEMINI_MARKER = "__gemini__";
constexpr std::string_view UNPARSED_ARGUMENTS_KEY = "__unparsed_arguments__";

// Set: not null, false, zero, or an empty text, list or map.
bool is_set(const Json& value) { return json_truthy(value); }

// A text as it is, null as the empty text, anything else in compact JSON.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json_dump(value);
}

// The value under `key` of a map, or nothing when the key is absent (a
// present null is a value).
const Json* find_key(const Json& map, std::string_view key) {
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}

// The value under `key` of a map, or `fallback` when the key is absent.
Json get_or(const Json& map, std::string_view key, Json fallback) {
  const Json* value = find_key(map, key);
  return value ? *value : std::move(fallback);
}

// Whether a map's marker key holds a set value.
bool marker_set(const Json& map, std::string_view marker) {
  const Json* value = find_key(map, marker);
  return value != nullptr && is_set(*value);
}

Json neutral_turn(Json text, Json calls) {
  Json turn = Json::object();
  turn["text"] = std::move(text);
  turn["tool_calls"] = std::move(calls);
  return turn;
}

Json neutral_call(Json id, Json name, Json input) {
  Json call = Json::object();
  call["id"] = std::move(id);
  call["name"] = std::move(name);
  call["input"] = std::move(input);
  return call;
}

std::string join_lines(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += '\n';
    out += pieces[i];
  }
  return out;
}

// One Anthropic content block in hand: a JSON value or a provider object.
class BlockRef {
 public:
  explicit BlockRef(const Json& json) : _json(&json) {}
  explicit BlockRef(const FieldObject& object) : _object(&object) {}

  bool is_bare_text() const { return _json != nullptr && _json->is_string(); }
  const Json& json() const { return *_json; }

  // The block's field `name`: by key for a map (a present null gives
  // null), by name for a provider object; `fallback` when there is none.
  Json get(std::string_view name, Json fallback = nullptr) const {
    if (_object != nullptr) {
      if (auto value = _object->field(name)) return std::move(*value);
      return fallback;
    }
    if (_json->is_object()) return get_or(*_json, name, std::move(fallback));
    return fallback;
  }

 private:
  const Json* _json = nullptr;
  const FieldObject* _object = nullptr;
};

Json normalize_anthropic_turn(const std::vector<BlockRef>& blocks) {
  std::vector<std::string> pieces;
  Json calls = Json::array();
  for (const BlockRef& block : blocks) {
    const Json type = block.get("type", "");
    if (type == "text") {
      const Json text = block.get("text");
      if (is_set(text)) pieces.push_back(text_form(text));
    } else if (type == "tool_use") {
      Json id = block.get("id", "");
      Json name = block.get("name", "");
      Json input = block.get("input", Json::object());
      calls.push_back(neutral_call(is_set(id) ? std::move(id) : Json(""), is_set(name) ? std::move(name) : Json(""),
                                   is_set(input) ? std::move(input) : Json::object()));
    } else if (type == "thinking" || type == "redacted_thinking") {
      continue;
    } else if (!is_set(type) && block.is_bare_text()) {
      pieces.push_back(block.json().get<std::string>());
    }
    // Any other type, or an unset type on a map or object: not part of the turn.
  }
  return neutral_turn(join_lines(pieces), std::move(calls));
}

// The entries of a set OpenAI "tool_calls" value. A text or a map would
// walk into characters or keys, none of which is a tool-call map, so every
// value but a list is refused.
const Json& openai_tool_call_list(const Json& value) {
  if (!value.is_array()) throw TurnShapeError("the \"tool_calls\" of an OpenAI message is not a list");
  return value;
}

Json decode_arguments(const Json& arguments) {
  if (!arguments.is_string()) return arguments;
  const auto& text = arguments.get_ref<const std::string&>();
  try {
    return json_parse(text);
  } catch (const JsonError&) {
    Json unparsed = Json::object();
    unparsed[std::string(UNPARSED_ARGUMENTS_KEY)] = text;
    return unparsed;
  }
}

Json normalize_openai_turn(const Json& raw) {
  Json calls = Json::array();
  if (const Json* tool_calls = find_key(raw, "tool_calls"); tool_calls != nullptr && is_set(*tool_calls)) {
    for (const Json& entry : openai_tool_call_list(*tool_calls)) {
      if (!entry.is_object()) throw TurnShapeError("an OpenAI tool call is not a map");
      Json function = get_or(entry, "function", nullptr);
      if (!is_set(function)) {
        function = Json::object();
      } else if (!function.is_object()) {
        throw TurnShapeError("the \"function\" of an OpenAI tool call is not a map");
      }
      Json arguments = decode_arguments(get_or(function, "arguments", nullptr));
      calls.push_back(neutral_call(get_or(entry, "id", ""), get_or(function, "name", ""),
                                   arguments.is_object() ? std::move(arguments) : Json::object()));
    }
  }
  Json content = get_or(raw, "content", nullptr);
  return neutral_turn(is_set(content) ? std::move(content) : Json(""), std::move(calls));
}

// A name used to look up a call identifier: a list or a map cannot be one.
void require_name_key(const Json& name) {
  if (name.is_array() || name.is_object()) throw TurnShapeError("a Gemini function name is a list or a map");
}

Json normalize_gemini_turn(const Json& raw) {
  // Function name -> the first call identifier "call_id_map" lists for it.
  // Looked up by value: names need not be texts.
  std::vector<std::pair<Json, Json>> id_by_name;
  auto lookup = [&](const Json& name) -> const Json* {
    for (const auto& [known, id] : id_by_name) {
      if (known == name) return &id;
    }
    return nullptr;
  };
  if (const Json* map = find_key(raw, "call_id_map"); map != nullptr && is_set(*map)) {
    if (!map->is_object()) throw TurnShapeError("the \"call_id_map\" of a Gemini turn is not a map");
    for (const auto& [call_id, name] : map->items()) {
      require_name_key(name);
      if (lookup(name) == nullptr) id_by_name.emplace_back(name, Json(call_id));
    }
  }

  std::vector<std::string> pieces;
  Json calls = Json::array();
  if (const Json* parts = find_key(raw, "parts"); parts != nullptr && is_set(*parts)) {
    // A text or a map walks into characters or keys, which are no parts.
    if (parts->is_string() || parts->is_object()) return neutral_turn("", std::move(calls));
    if (!parts->is_array()) throw TurnShapeError("the \"parts\" of a Gemini turn is not a list");
    for (const Json& part : *parts) {
      if (!part.is_object()) continue;
      if (const Json* text = find_key(part, "text"); text != nullptr && is_set(*text)) {
        pieces.push_back(text_form(*text));
      }
      const Json* call = find_key(part, "function_call");
      if (call == nullptr || !call->is_object()) continue;
      Json name = get_or(*call, "name", "");
      require_name_key(name);
      const Json* known_id = lookup(name);
      Json id = known_id ? *known_id : name;
      Json args = get_or(*call, "args", nullptr);
      calls.push_back(neutral_call(std::move(id), std::move(name), is_set(args) ? std::move(args) : Json::object()));
    }
  }
  return neutral_turn(join_lines(pieces), std::move(calls));
}

// Steps 4 to 7 of the normalisation: the head of a non-empty list decides
// the shape.
Json normalize_list(const Json* head, const std::vector<BlockRef>& blocks) {
  if (head != nullptr && head->is_object()) {
    if (marker_set(*head, OPENAI_MARKER)) return normalize_openai_turn(*head);
    if (marker_set(*head, GEMINI_MARKER)) return normalize_gemini_turn(*head);
  }
  return normalize_anthropic_turn(blocks);
}

}  // namespace

Json normalize_assistant_turn(const Json& content) {
  if (content.is_string()) return neutral_turn(content, Json::array());
  if (content.is_object()) return normalize_list(&content, {BlockRef(content)});
  if (!content.is_array() || content.empty()) return neutral_turn(text_form(content), Json::array());
  std::vector<BlockRef> blocks;
  blocks.reserve(content.size());
  for (const Json& block : content) blocks.emplace_back(block);
  return normalize_list(&content.front(), blocks);
}

Json normalize_assistant_turn(const std::vector<TurnBlock>& content) {
  if (content.empty()) return neutral_turn(text_form(Json::array()), Json::array());
  std::vector<BlockRef> blocks;
  blocks.reserve(content.size());
  for (const TurnBlock& block : content) {
    if (const auto* json = std::get_if<Json>(&block)) {
      blocks.emplace_back(*json);
    } else {
      const auto& object = std::get<std::shared_ptr<const FieldObject>>(block);
      if (!object) throw TurnShapeError("an assistant turn holds a null provider object");
      blocks.emplace_back(*object);
    }
  }
  const Json* head = std::get_if<Json>(&content.front());
  return normalize_list(head, blocks);
}

std::string mark_tool_result_error(const Json& content, bool is_error) {
  std::string text = text_form(content);
  if (is_error && !std::string_view(text).starts_with(TOOL_ERROR_PREFIX)) {
    return std::string(TOOL_ERROR_PREFIX) + text;
  }
  return text;
}

}  // namespace vorna::llm
