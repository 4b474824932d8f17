// Connection learning: strengthening an edge, co-access write-back after
// a recall, and the fixed-step decay of every connection.

#include <algorithm>
#include <string>
#include <vector>

#include "vorna/core/graph.h"

namespace vorna::core {

namespace {

Json weight_change(const std::string& edge_id, double old_weight, double new_weight) {
  Json data = Json::object();
  data["edge_id"] = edge_id;
  data["old_weight"] = old_weight;
  data["new_weight"] = new_weight;
  return data;
}

}  // namespace

bool MemoryGraph::strengthen_connection(std::string_view node_a_id, std::string_view node_b_id, double amount,
                                        bool create_if_missing) {
  if (node_a_id == node_b_id) return false;
  EdgePtr edge = get_edge_between(node_a_id, node_b_id);
  if (!edge) {
    if (!create_if_missing) return false;
    // SEMANTIC, bidirectional, subtype "co_access"; the weight record
    // clamps `amount` into 0..1 for current, initial, peak and structural.
    add_edge(create_semantic_edge(std::string(node_a_id), std::string(node_b_id), amount, "co_access"));
    return true;
  }
  // Changed in place on the held record: no edge-updated event, and the
  // weight snapshot that update_edge compares against is left as it was.
  const double old_weight = edge->weight.current;
  edge->weight.strengthen(amount);
  const double new_weight = edge->weight.current;
  if (new_weight != old_weight) {
    _dirty_edges.insert(edge->id);
    _blob_changed_edges.insert(edge->id);
    _emit_event(events::EventType::EDGE_STRENGTHENED, weight_change(edge->id, old_weight, new_weight));
  }
  return true;
}

std::int64_t MemoryGraph::record_co_access(const std::vector<std::string>& node_ids, double amount,
                                           bool create_if_missing) {
  if (node_ids.size() < 2) return 0;
  std::int64_t count = 0;
  for (std::size_t i = 0; i < node_ids.size(); ++i) {
    for (std::size_t j = i + 1; j < node_ids.size(); ++j) {
      if (strengthen_connection(node_ids[i], node_ids[j], amount, create_if_missing)) ++count;
    }
  }
  return count;
}

std::pair<std::int64_t, std::int64_t> MemoryGraph::decay_unused_connections(double decay_amount,
                                                                            double minimum_weight,
                                                                            bool remove_below_minimum) {
  std::vector<std::string> to_remove;
  std::int64_t decayed = 0;
  // The walk reads a copy; removals wait until it is over.
  // Compact rows are changed in place: no record is built for the walk.
  for (std::uint32_t slot : _edges.slots()) {
    const double old_weight = _edges.current_weight(slot);
    const double new_weight = std::max(minimum_weight, old_weight - decay_amount);
    if (old_weight < minimum_weight && remove_below_minimum) {
      to_remove.emplace_back(_edges.id(slot));
      continue;
    }
    if (new_weight != old_weight) {
      _edges.set_current_weight(slot, new_weight);
      _dirty_edges.insert_slot(slot);
      _emit_event(events::EventType::EDGE_DECAYED, weight_change(std::string(_edges.id(slot)), old_weight, new_weight));
      ++decayed;
    }
  }
  for (const std::string& edge_id : to_remove) remove_edge(edge_id);
  return {decayed, static_cast<std::int64_t>(to_remove.size())};
}

}  // namespace vorna::core
