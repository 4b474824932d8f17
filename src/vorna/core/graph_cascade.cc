// Cascade target collection: which memories go with a memory that is
// erased with cascade.

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/core/graph.h"

namespace vorna::core {

std::vector<std::string> MemoryGraph::collect_cascade_targets(std::string_view node_id) {
  const std::string start(node_id);
  std::unordered_set<std::string> visited{start};
  std::vector<std::string> order{start};
  std::deque<std::string> queue{start};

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

  // The nodes filed as derived from `parent` that declare it, in map order.
  // The filing answers by a hash of the id, and a stub is filed under what
  // its record declared: each is paged in and its declaration decides.
  // Both forms of the node map place a filed slot in map order with one
  // look-up, so the cost follows what the cascade reaches.
  std::vector<std::uint32_t> filed;
  std::vector<std::pair<std::uint64_t, std::string>> by_place;
  auto admit_declared = [&](const std::string& parent) {
    filed.clear();
    by_place.clear();
    _derivation_links.holders_derived_from(parent, filed);
    for (const std::uint32_t slot : filed) {
      if (const std::optional<std::uint64_t> place = _nodes.place_at(slot)) {
        by_place.emplace_back(*place, _nodes.id_at(slot).str());
      }
    }
    std::sort(by_place.begin(), by_place.end());
    for (const auto& [place, child] : by_place) {
      if (visited.contains(child)) continue;
      NodePtr held = _nodes.get_raw(child);
      if (held && !held->_materialized) {
        _ensure_materialized(child);
        held = _nodes.get_raw(child);
      }
      if (!held) continue;
      const auto& sources = held->provenance.derived_from;
      if (std::find(sources.begin(), sources.end(), parent) != sources.end()) admit(child, parent);
    }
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
    admit_declared(current);
  }
  return order;
}

}  // namespace vorna::core
