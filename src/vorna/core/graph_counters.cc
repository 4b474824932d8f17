// Access counters of MemoryGraph: recording node accesses and flushing them to the store.

#include "vorna/core/graph.h"

#include "vorna/base/time.h"

namespace vorna::core {

void MemoryGraph::record_node_access(std::string_view node_id) {
  NodePtr node = _nodes.get_raw(node_id);
  if (!node) return;
  node->temporal.record_access();
  node->boost_accessibility();
  _dirty_access_counters.insert(node_id);
}

void MemoryGraph::update_node_accessibility(std::string_view node_id, double accessibility) {
  // The held object itself: in the sealed form a reader's copy would not
  // be the record the map keeps.
  NodePtr node = _nodes.get_raw(node_id);
  if (!node) throw NotFoundError("Node " + std::string(node_id) + " not found");
  node->accessibility = accessibility;
  _dirty_access_counters.insert(node_id);
}

std::int64_t MemoryGraph::flush_access_counters() {
  // Without a store nothing can be written: the marks stay for a flush
  // that has one.
  if (_dirty_access_counters.empty() || !_graph_storage) return 0;
  const std::vector<std::string> snapshot = _dirty_access_counters.to_vector();
  std::vector<CounterUpdate> updates;
  updates.reserve(snapshot.size());
  for (const std::string& id : snapshot) {
    NodePtr node = _nodes.get_raw(id);
    if (!node) continue;  // gone from the graph: nothing left to write
    updates.push_back({id, node->temporal.access_count, format_iso(node->temporal.last_accessed), node->accessibility});
  }
  // An error leaves every pending id pending for the next flush.
  if (!updates.empty()) _graph_storage->batch_update_counters(updates);
  for (const std::string& id : snapshot) _dirty_access_counters.erase(id);
  return static_cast<std::int64_t>(snapshot.size());
}

}  // namespace vorna::core
