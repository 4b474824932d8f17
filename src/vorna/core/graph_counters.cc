// Access counters of MemoryGraph: recording node accesses and flushing them to the store.

#include "vorna/core/graph.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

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
  const std::vector<CounterUpdate> updates = access_counter_updates(snapshot);
  // An error leaves every pending id pending for the next flush.
  if (!updates.empty()) _graph_storage->batch_update_counters(updates);
  for (const std::string& id : snapshot) _dirty_access_counters.erase(id);
  return static_cast<std::int64_t>(snapshot.size());
}

std::vector<CounterUpdate> MemoryGraph::access_counter_updates(const std::vector<std::string>& node_ids) const {
  std::vector<CounterUpdate> updates;
  updates.reserve(node_ids.size());
  for (const std::string& id : node_ids) {
    NodePtr node = _nodes.get_raw(id);
    if (!node) continue;  // gone from the graph: nothing left to write
    updates.push_back({id, node->temporal.access_count, format_iso(node->temporal.last_accessed), node->accessibility});
  }
  return updates;
}

namespace {

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

std::int64_t MemoryGraph::settle_access_counters(const std::vector<std::string>& node_ids,
                                                 const std::vector<CounterUpdate>& written) {
  std::unordered_map<std::string_view, const CounterUpdate*> by_id;
  by_id.reserve(written.size());
  for (const CounterUpdate& update : written) by_id.emplace(update.node_id, &update);
  std::int64_t settled = 0;
  for (const std::string& id : node_ids) {
    if (!_dirty_access_counters.contains(id)) continue;
    NodePtr node = _nodes.get_raw(id);
    bool done = !node;
    if (node) {
      auto it = by_id.find(id);
      done = it != by_id.end() && it->second->access_count == node->temporal.access_count &&
             it->second->accessibility && same_value(*it->second->accessibility, node->accessibility) &&
             it->second->last_accessed == format_iso(node->temporal.last_accessed);
    }
    if (!done) continue;
    _dirty_access_counters.erase(id);
    ++settled;
  }
  return settled;
}

void MemoryGraph::close() { flush_access_counters(); }

}  // namespace vorna::core
