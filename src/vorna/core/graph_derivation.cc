// Derivation links: a derived node's provenance and its DERIVES_FROM edges.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"

namespace vorna::core {

std::vector<MemoryGraph::EdgePtr> MemoryGraph::record_derivation(const NodePtr& derived_node,
                                                                 const std::vector<std::string>& source_ids,
                                                                 DerivationMethod method, OriginType origin_type) {
  const bool held = _nodes.contains(derived_node->id);
  // The store writes nothing for a stub: a derivation stamped on one would
  // be lost at its next page-in.
  if (held && is_stub(*derived_node)) {
    throw InvalidValueError("Node " + derived_node->id +
                            " is not materialized; page it in (get_node) before recording its derivation");
  }
  std::vector<std::string> sources;
  sources.reserve(source_ids.size());
  bool self_cited = false;
  for (const std::string& id : source_ids) {
    if (id == derived_node->id) {
      self_cited = true;
    } else {
      sources.push_back(id);
    }
  }
  if (self_cited) {
    _logger()->warn("record_derivation: dropping self-citation for {} -- a node cannot be derived from itself",
                    short_id(derived_node->id));
  }

  derived_node->set_derived_provenance(sources, method);
  if (origin_type != OriginType::SYSTEM_DERIVED) derived_node->provenance.origin_type = origin_type;

  std::vector<EdgePtr> added;
  if (!held) return added;
  // Committed as any change of a held record is: filed for the cascade,
  // kept across a page-out and written by the next flush.
  update_node(derived_node);
  for (const std::string& source_id : sources) {
    if (!_nodes.contains(source_id)) continue;
    // Any existing link between the two (of any type, either direction)
    // already says they belong together; a duplicate source finds the edge
    // made for its first mention.
    if (get_edge_between(derived_node->id, source_id)) continue;
    RelationshipMetadata relationship;
    relationship.type = RelationshipType::DERIVES_FROM;
    relationship.subtype = std::string(core::to_string(method));
    relationship.bidirectional = false;
    auto edge = std::make_shared<MemoryEdge>(derived_node->id, source_id, relationship);
    try {
      add_edge(edge);
    } catch (const InvalidValueError&) {
      continue;
    } catch (const NotFoundError&) {
      continue;
    }
    added.push_back(edge);
  }
  return added;
}

}  // namespace vorna::core
