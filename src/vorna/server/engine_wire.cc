// The engine's verbs as the wire server calls them: parameters arrive as the
// JSON values the client sent and their types are checked here, at the
// engine's edge; a value of the wrong type is a failed request.

#include <optional>
#include <string>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/server/engine.h"

namespace vorna::server {
namespace {

// The value as a refusal names it: "null", "true", "the number 7", "the
// text \"abc\"", "a list", "an object".
std::string described(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
      return json_dump(value);
    case Json::value_t::string:
      return "the text " + json_dump(value);
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "the number " + json_dump(value);
  }
}

// The parameters a verb can use only in one JSON type are checked here,
// before the verb runs: a value of another type is thrown as
// WrongTypeError, which the wire server answers as a failed request (-1)
// with this text. Parameters every value of which a verb reads (a flag, an
// origin, a time it answers invalid_param for) are not checked.

// Text, or null for none (the verb reads it as the empty text).
void require_text(const Json& value, const char* name) {
  if (value.is_string() || value.is_null()) return;
  throw WrongTypeError(std::string(name) + " must be text, not " + described(value));
}

// Text, null not allowed.
void require_some_text(const Json& value, const char* name) {
  if (value.is_string()) return;
  throw WrongTypeError(std::string(name) + " must be text, not " + described(value));
}

// A whole number, or what reads as one ("5", 5.0).
void require_whole_number(const Json& value, const char* name) {
  try {
    (void)json_to_int(value);
    return;
  } catch (const Error&) {
  }
  throw WrongTypeError(std::string(name) + " must be a whole number, not " + described(value));
}

// A node id: text, or null, which names no node.
std::string id_param(const Json& value, const char* name) {
  require_text(value, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A reason: text, or null for none.
std::string reason_param(const Json& value) {
  require_text(value, "reason");
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

Json VornaEngine::sdk_remember(const Json& content, const Json& context, const Json& origin,
                               const Json& classification, const Json& confidence, const Json& observed_at,
                               const Json& valid_from, const Json& valid_to) {
  require_text(content, "content");
  return remember(content, context, origin, classification, confidence, observed_at, valid_from, valid_to);
}

Json VornaEngine::sdk_remember_batch(const Json& items) {
  // The verb answers items that are no list itself, as an error map: the
  // client hears which parameter was wrong in the reply it reads for a batch.
  return remember_batch(items);
}

Json VornaEngine::sdk_recall(const Json& query, const Json& limit, const Json& as_of) {
  require_text(query, "query");
  require_whole_number(limit, "limit");
  return recall(query, limit, as_of);
}

Json VornaEngine::sdk_show(const Json& node_id) {
  const std::string id = id_param(node_id, "node_id");
  _ensure();
  return show(id);
}

Json VornaEngine::sdk_search(const Json& pattern, const Json& case_sensitive, const Json& limit) {
  require_text(pattern, "pattern");
  require_whole_number(limit, "limit");
  return search(pattern, case_sensitive, limit);
}

Json VornaEngine::sdk_retract(const Json& node_id, const Json& reason) {
  const std::string id = id_param(node_id, "node_id");
  const std::string why = reason_param(reason);
  _ensure();
  return retract(id, why);
}

Json VornaEngine::sdk_forget(const Json& node_id, const Json& reason, const Json& cascade) {
  const std::string id = id_param(node_id, "node_id");
  const std::string why = reason_param(reason);
  _ensure();
  return forget(id, why, cascade);
}

Json VornaEngine::sdk_supersede(const Json& predecessor_id, const Json& successor_id) {
  const std::string pred = id_param(predecessor_id, "predecessor_id");
  const std::string succ = id_param(successor_id, "successor_id");
  _ensure();
  return supersede(pred, succ);
}

Json VornaEngine::sdk_connect(const Json& source_id, const Json& target_id, const Json& relation) {
  const std::string source = id_param(source_id, "source_id");
  const std::string target = id_param(target_id, "target_id");
  // A relation has no empty reading: null is refused like any other non-text.
  require_some_text(relation, "relation");
  _ensure();
  return connect(source, target, relation.get<std::string>());
}

Json VornaEngine::sdk_status() { return status(); }

Json VornaEngine::sdk_nodes(const Json& filter_type, const Json& limit, const Json& cursor) {
  require_text(filter_type, "filter_type");
  require_whole_number(limit, "limit");
  require_text(cursor, "cursor");
  return nodes(filter_type, limit, cursor);
}

Json VornaEngine::sdk_bulk_load(const Json& state) { return bulk_load(state); }

}  // namespace vorna::server
