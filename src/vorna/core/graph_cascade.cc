// Cascade target collection: which memories go with a memory that is
// erased with cascade.

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorna/core/graph.h"

namespace vorna::core {

std::vector<std::string> MemoryGraph::collect_cascade_targets(std::string_view node_id) {
  const std::string start(node_id);
  std::unordered_set<std::string> visited{start};
  std::vector<std::string> order{start};
  std::deque<std::string> queue{start};

  // Reverse derivation map from the declared sources, in node-map order.
  // Stubs declare no sources; they are found through their edges only.
  std::unordered_map<std::string, std::vector<std::string>> derived_by;
  _nodes.for_each([&](std::string_view id, const NodePtr& node) {
    for (const std::string& source : node->provenance.derived_from) derived_by[source].emplace_back(id);
  });

  // A child refused for one parent is not marked visited: another parent
  // may still take it along.
  auto admit = [&](const std::string& child, const std::string& parent) {
    if (visited.contains(child)) return;
    // The rule reads the child's declaration, which a stub lacks.
    if (NodePtr held = _nodes.get_raw(child); held && !held->_materialized) _ensure_materialized(child);
    if (!_cascades_from(child, parent)) return;
    visited.insert(child);
    queue.push_back(child);
    order.push_back(child);
  };

  while (!queue.empty()) {
    const std::string current = queue.front();
    queue.pop_front();

    for (std::uint32_t edge_slot : edge_slots_at(current)) {
      if (!_edges.contains_slot(edge_slot)) continue;
      if (_edges.target_id(edge_slot) == current && _edges.type(edge_slot) == RelationshipType::DERIVES_FROM) {
        admit(std::string(_edges.source_id(edge_slot)), current);
      }
    }
    if (auto it = derived_by.find(current); it != derived_by.end()) {
      // admit() never adds to derived_by, so the list stays valid.
      for (const std::string& child : it->second) admit(child, current);
    }
  }
  return order;
}

}  // namespace vorna::core
