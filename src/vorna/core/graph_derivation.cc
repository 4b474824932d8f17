// Derivation links: a derived node's provenance and its DERIVES_FROM edges.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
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

  // The sources the node declared until now, as the graph holds it and as
  // the caller's record says (the same record, most often).
  std::vector<std::string> earlier = derived_node->provenance.derived_from;
  if (held) {
    if (const NodePtr stored = _nodes.get_raw(derived_node->id); stored && stored != derived_node) {
      earlier.insert(earlier.end(), stored->provenance.derived_from.begin(), stored->provenance.derived_from.end());
    }
  }

  derived_node->set_derived_provenance(sources, method);
  if (origin_type != OriginType::SYSTEM_DERIVED) derived_node->provenance.origin_type = origin_type;

  std::vector<EdgePtr> added;
  if (!held) return added;
  // Committed as any change of a held record is: filed for the cascade,
  // kept across a page-out and written by the next flush. Its creation was
  // announced already: no NODE_UPDATED for the stamp.
  _commit_node(derived_node, /*blob_changed=*/true, /*content_rewritten=*/false, /*announce=*/false);
  // An edge of the earlier derivation to a source this one no longer names
  // would still carry the node off with that source (a cascade follows
  // DERIVES_FROM edges): it goes. Edges of other kinds, and derivation edges
  // to nodes the node never declared, are not the derivation's to take back.
  std::unordered_set<std::string> dropped;
  for (const std::string& id : earlier) {
    if (std::find(sources.begin(), sources.end(), id) == sources.end()) dropped.insert(id);
  }
  if (!dropped.empty()) {
    std::vector<std::string> stale;
    for (const std::uint32_t slot : edge_slots_at(derived_node->id)) {
      if (!_edges.contains_slot(slot) || _edges.type(slot) != RelationshipType::DERIVES_FROM) continue;
      if (_edges.source_id(slot) != derived_node->id) continue;
      if (dropped.contains(_edges.target_id(slot).str())) stale.push_back(_edges.id(slot).str());
    }
    for (const std::string& edge_id : stale) remove_edge(edge_id);
  }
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
