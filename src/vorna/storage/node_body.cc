/*
 * Builds a node's body text along two paths that must agree byte for byte, so the separators
 * written by hand have to match those of `json_dump`.
 */
#include "vorna/storage/node_body.h"

#include <typeinfo>

#include "vorna/base/json.h"

namespace vorna::storage {

std::string node_body_json(const core::MemoryNode& node, bool with_content) {
  // `typeid` compares the exact dynamic type; a `dynamic_cast` would also accept derived classes,
  // whose added `to_dict()` members the schema loop would miss.
  if (typeid(node) != typeid(core::MemoryNode)) {
    Json map = node.to_dict();
    if (map.is_object()) {
      map.erase("content_embedding");
      if (!with_content) map.erase("content");
    }
    return json_dump(map);
  }
  std::string out;
  out.reserve(2048);
  out.push_back('{');
  bool first = true;
  for (const auto& f : core::MemoryNode::schema().fields) {
    if (f.name == "content_embedding" || (!with_content && f.name == "content")) continue;
    if (!first) out += ", ";
    first = false;
    // Field names are plain ASCII identifiers: they need no escaping.
    out.push_back('"');
    out += f.name;
    out += "\": ";
    out += json_dump(f.get(node));
  }
  out.push_back('}');
  return out;
}

}  // namespace vorna::storage
