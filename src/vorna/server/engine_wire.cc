// The engine's verbs as the wire server calls them: parameters arrive as the
// JSON values the client sent and are checked here, at the engine's edge.

#include <optional>
#include <string>

#include "vorna/base/error.h"
#include "vorna/server/engine.h"

namespace vorna::server {
namespace {

const char* python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "str";
  }
}

// A parameter that must be text, or the verb's answer when it is not: a
// null id names no node (the verb answers not-found for the empty text);
// any other value is refused with the backend-error map, as a failure
// inside the verb would be.
struct TextParam {
  std::string text;
  std::optional<Json> refusal;
};

TextParam text_param(const Json& value, const char* name, bool null_is_empty = true) {
  if (value.is_string()) return {value.get<std::string>(), std::nullopt};
  if (value.is_null() && null_is_empty) return {std::string(), std::nullopt};
  const WrongTypeError error(std::string(name) + " must be text, not '" + python_type_name(value) + "'");
  return {std::string(), VornaEngine::_backend_error(error)};
}

// A reason may also be left out as null; another value is thrown as
// WrongTypeError.
std::string reason_param(const Json& value) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) {
    throw WrongTypeError(std::string("reason must be text, not '") + python_type_name(value) + "'");
  }
  return value.get<std::string>();
}

}  // namespace

Json VornaEngine::sdk_remember(const Json& content, const Json& context, const Json& origin,
                               const Json& classification, const Json& confidence, const Json& observed_at,
                               const Json& valid_from, const Json& valid_to) {
  return remember(content, context, origin, classification, confidence, observed_at, valid_from, valid_to);
}

Json VornaEngine::sdk_remember_batch(const Json& items) { return remember_batch(items); }

Json VornaEngine::sdk_recall(const Json& query, const Json& limit, const Json& as_of) {
  return recall(query, limit, as_of);
}

Json VornaEngine::sdk_show(const Json& node_id) {
  _ensure();
  auto id = text_param(node_id, "node_id");
  return id.refusal ? *id.refusal : show(id.text);
}

Json VornaEngine::sdk_search(const Json& pattern, const Json& case_sensitive, const Json& limit) {
  return search(pattern, case_sensitive, limit);
}

Json VornaEngine::sdk_retract(const Json& node_id, const Json& reason) {
  _ensure();
  auto id = text_param(node_id, "node_id");
  return id.refusal ? *id.refusal : retract(id.text, reason_param(reason));
}

Json VornaEngine::sdk_forget(const Json& node_id, const Json& reason, const Json& cascade) {
  _ensure();
  auto id = text_param(node_id, "node_id");
  return id.refusal ? *id.refusal : forget(id.text, reason_param(reason), cascade);
}

Json VornaEngine::sdk_supersede(const Json& predecessor_id, const Json& successor_id) {
  _ensure();
  auto pred = text_param(predecessor_id, "predecessor_id");
  if (pred.refusal) return *pred.refusal;
  auto succ = text_param(successor_id, "successor_id");
  if (succ.refusal) return *succ.refusal;
  return supersede(pred.text, succ.text);
}

Json VornaEngine::sdk_connect(const Json& source_id, const Json& target_id, const Json& relation) {
  _ensure();
  auto source = text_param(source_id, "source_id");
  if (source.refusal) return *source.refusal;
  auto target = text_param(target_id, "target_id");
  if (target.refusal) return *target.refusal;
  // A relation has no empty reading: null is refused like any other non-text.
  auto kind = text_param(relation, "relation", false);
  if (kind.refusal) return *kind.refusal;
  return connect(source.text, target.text, kind.text);
}

Json VornaEngine::sdk_status() { return status(); }

Json VornaEngine::sdk_nodes(const Json& filter_type, const Json& limit) { return nodes(filter_type, limit); }

Json VornaEngine::sdk_bulk_load(const Json& state) { return bulk_load(state); }

}  // namespace vorna::server
