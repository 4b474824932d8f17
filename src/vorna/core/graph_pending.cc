#include "vorna/core/graph.h"

namespace vorna::core {

bool MemoryGraph::has_pending_changes() const {
  return !_dirty_nodes.empty() || !_dirty_edges.empty() || !_dirty_clusters.empty() || !_deleted_nodes.empty() ||
         !_deleted_edges.empty() || !_deleted_clusters.empty();
}

PendingChanges MemoryGraph::get_pending_changes() const {
  PendingChanges out;
  out.sets.reserve(12);
  out.sets.emplace_back("dirty_nodes", _dirty_nodes.to_unordered_set());
  out.sets.emplace_back("added_nodes", _added_nodes.to_unordered_set());
  out.sets.emplace_back("dirty_edges", _dirty_edges.to_unordered_set());
  out.sets.emplace_back("added_edges", _added_edges.to_unordered_set());
  out.sets.emplace_back("blob_changed_edges", _blob_changed_edges.to_unordered_set());
  out.sets.emplace_back("dirty_clusters", _dirty_clusters);
  out.sets.emplace_back("deleted_nodes", _deleted_nodes.to_unordered_set());
  out.sets.emplace_back("deleted_edges", _deleted_edges.to_unordered_set());
  out.sets.emplace_back("deleted_clusters", _deleted_clusters);
  out.sets.emplace_back("classification_changed", _classification_changed_nodes.to_unordered_set());
  out.sets.emplace_back("state_changed", _state_changed_nodes.to_unordered_set());
  out.sets.emplace_back("blob_changed", _blob_changed_nodes.to_unordered_set());
  return out;
}

Json MemoryGraph::get_pending_change_counts() const {
  Json counts = Json::object();
  const std::int64_t sizes[] = {
      static_cast<std::int64_t>(_dirty_nodes.size()),   static_cast<std::int64_t>(_dirty_edges.size()),
      static_cast<std::int64_t>(_dirty_clusters.size()), static_cast<std::int64_t>(_deleted_nodes.size()),
      static_cast<std::int64_t>(_deleted_edges.size()), static_cast<std::int64_t>(_deleted_clusters.size()),
  };
  const char* keys[] = {"dirty_nodes", "dirty_edges", "dirty_clusters", "deleted_nodes", "deleted_edges",
                        "deleted_clusters"};
  std::int64_t total = 0;
  for (int i = 0; i < 6; ++i) {
    counts[keys[i]] = sizes[i];
    total += sizes[i];
  }
  counts["total"] = total;
  return counts;
}

void MemoryGraph::clear_pending_changes() {
  _dirty_nodes.clear();
  _added_nodes.clear();
  _blob_changed_nodes.clear();
  _dirty_edges.clear();
  _added_edges.clear();
  _blob_changed_edges.clear();
  _dirty_clusters.clear();
  _classification_changed_nodes.clear();
  _state_changed_nodes.clear();
  _deleted_nodes.clear();
  _deleted_edges.clear();
  _deleted_clusters.clear();
  _stub_admission_dirty.clear();
}

void MemoryGraph::clear_persisted_changes(const PersistedIds& persisted) {
  auto take = [&](const char* key, auto& set) {
    auto it = persisted.find(key);
    if (it == persisted.end()) return;
    for (const std::string& id : it->second) set.erase(id);
  };
  take("dirty_nodes", _dirty_nodes);
  take("added_nodes", _added_nodes);
  take("dirty_edges", _dirty_edges);
  take("added_edges", _added_edges);
  take("blob_changed_edges", _blob_changed_edges);
  take("dirty_clusters", _dirty_clusters);
  take("classification_changed", _classification_changed_nodes);
  take("state_changed", _state_changed_nodes);
  take("blob_changed", _blob_changed_nodes);
  take("deleted_nodes", _deleted_nodes);
  take("deleted_edges", _deleted_edges);
  take("deleted_clusters", _deleted_clusters);
}

void MemoryGraph::clear_persisted_changes(const PendingChanges& persisted) {
  PersistedIds ids;
  for (const auto& [key, set] : persisted.sets) ids[key] = std::vector<std::string>(set.begin(), set.end());
  clear_persisted_changes(ids);
}

void MemoryGraph::mark_node_for_persist(std::string_view node_id) {
  _dirty_nodes.insert(node_id);
  _stub_admission_dirty.erase(node_id);
  _blob_changed_nodes.insert(node_id);
}

void MemoryGraph::mark_edge_for_persist(std::string_view edge_id) {
  _dirty_edges.insert(edge_id);
  _blob_changed_edges.insert(edge_id);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_dirty_nodes() const {
  std::vector<NodePtr> out;
  for (const std::string& id : _dirty_nodes) {
    if (NodePtr node = _nodes.get(id)) out.push_back(std::move(node));
  }
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_dirty_edges() const {
  std::vector<EdgePtr> out;
  for (const std::string& id : _dirty_edges) {
    if (const EdgePtr* edge = _edges.get(id)) out.push_back(*edge);
  }
  return out;
}

}  // namespace vorna::core
