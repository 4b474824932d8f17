// Model replies and assistant turns from outside: any JSON value goes
// through turn normalisation in each vendor shape and through the default
// operations' reading of a JSON answer. Each call gives its result or one of
// the system's own errors; anything else (a crash, a library exception, a
// malformed neutral turn) is a finding.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/llm/fake_provider_for_tests.h"
#include "vorna/llm/protocol.h"

namespace {

using vorna::Json;

void check_turn(const Json& turn) {
  if (!turn.is_object() || turn.size() != 2 || !turn.contains("text") || !turn.contains("tool_calls") ||
      !turn.at("tool_calls").is_array()) {
    std::abort();
  }
  for (const Json& call : turn.at("tool_calls")) {
    if (!call.is_object() || call.size() != 3 || !call.contains("id") || !call.contains("name") ||
        !call.contains("input")) {
      std::abort();
    }
  }
}

template <class Content>
void normalize(const Content& content) {
  try {
    check_turn(vorna::llm::normalize_assistant_turn(content));
  } catch (const vorna::llm::TurnShapeError&) {
  }
}

// A block object whose fields are those of a map.
class MapBlock : public vorna::llm::FieldObject {
 public:
  explicit MapBlock(Json fields) : _fields(std::move(fields)) {}
  std::optional<Json> field(std::string_view name) const override {
    if (!_fields.is_object()) return std::nullopt;
    auto it = _fields.find(std::string(name));
    if (it == _fields.end()) return std::nullopt;
    return *it;
  }

 private:
  Json _fields;
};

void normalize_every_shape(const Json& value) {
  normalize(value);
  normalize(Json::array({value}));
  if (value.is_object()) {
    for (const char* marker : {"__openai__", "__gemini__"}) {
      Json marked = value;
      marked[marker] = true;
      normalize(marked);
    }
  }
  if (value.is_array()) {
    std::vector<vorna::llm::TurnBlock> blocks;
    for (const Json& item : value) {
      if (item.is_object()) {
        blocks.emplace_back(std::make_shared<MapBlock>(item));
      } else {
        blocks.emplace_back(item);
      }
    }
    normalize(blocks);
  }
  const std::string marked = vorna::llm::mark_tool_result_error(value, true);
  if (!std::string_view(marked).starts_with(vorna::llm::TOOL_ERROR_PREFIX)) std::abort();
}

void read_as_answer(const Json& value) {
  vorna::llm::RecordingProvider provider;
  vorna::llm::LLMResponse reply("");
  reply.data = value;
  provider.set_default_answer(reply);
  try {
    (void)provider.classify_epistemic("content");
  } catch (const vorna::Error&) {
  }
  try {
    (void)provider.extract_entities("content");
  } catch (const vorna::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = vorna::json_parse(vorna::fuzz::as_text(data, size));
  } catch (const vorna::JsonError&) {
    return 0;
  }
  normalize_every_shape(value);
  read_as_answer(value);
  return 0;
}
