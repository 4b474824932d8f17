// The engine's verbs as the wire server calls them: parameters arrive as the
// JSON values the client sent and are checked here, at the engine's edge.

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

// The text of a parameter that must be text.
std::string text_param(const Json& value, const char* name) {
  if (!value.is_string()) {
    throw WrongTypeError(std::string(name) + " must be text, not '" + python_type_name(value) + "'");
  }
  return value.get<std::string>();
}

// A reason may also be left out as null.
std::string reason_param(const Json& value) { return value.is_null() ? std::string() : text_param(value, "reason"); }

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

Json VornaEngine::sdk_show(const Json& node_id) { return show(text_param(node_id, "node_id")); }

Json VornaEngine::sdk_search(const Json& pattern, const Json& case_sensitive, const Json& limit) {
  return search(pattern, case_sensitive, limit);
}

Json VornaEngine::sdk_retract(const Json& node_id, const Json& reason) {
  return retract(text_param(node_id, "node_id"), reason_param(reason));
}

Json VornaEngine::sdk_forget(const Json& node_id, const Json& reason, const Json& cascade) {
  return forget(text_param(node_id, "node_id"), reason_param(reason), cascade);
}

Json VornaEngine::sdk_supersede(const Json& predecessor_id, const Json& successor_id) {
  return supersede(text_param(predecessor_id, "predecessor_id"), text_param(successor_id, "successor_id"));
}

Json VornaEngine::sdk_connect(const Json& source_id, const Json& target_id, const Json& relation) {
  return connect(text_param(source_id, "source_id"), text_param(target_id, "target_id"),
                 text_param(relation, "relation"));
}

Json VornaEngine::sdk_status() { return status(); }

Json VornaEngine::sdk_nodes(const Json& filter_type, const Json& limit) { return nodes(filter_type, limit); }

Json VornaEngine::sdk_bulk_load(const Json& state) { return bulk_load(state); }

}  // namespace vorna::server
