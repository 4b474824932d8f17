// Node lookup of MemoryGraph: get_node with paging and the retrievable-id snapshot.

#include "vorna/core/graph.h"

namespace vorna::core {

MemoryGraph::NodePtr MemoryGraph::get_node(std::string_view node_id) {
  if (NodePtr cached = _hot_cache.get(node_id)) return cached;
  NodePtr node = _nodes.get(node_id);
  if (!node) return nullptr;
  if (is_stub(*node)) {
    NodePtr paged = _ensure_materialized_with_prefetch(node_id);
    // A stub whose record is gone from the store is no memory: it is
    // dropped rather than served as a shell.
    if (drop_vanished_stubs() > 0 && !_nodes.contains(node_id)) return nullptr;
    return paged;
  }
  _hot_cache.put(node);
  return node;
}

MemoryGraph::NodePtr MemoryGraph::get_node_or_raise(std::string_view node_id) {
  NodePtr node = get_node(node_id);
  if (!node) throw NotFoundError("Node " + std::string(node_id) + " not found");
  return node;
}

std::shared_ptr<const IdSet> MemoryGraph::retrievable_ids_snapshot() {
  const std::int64_t version = _retrievable_version;
  const std::size_t size = _retrievable_node_ids.size();
  std::lock_guard guard(_snapshot_mutex);
  if (_retrievable_ids_snapshot_cache && _retrievable_ids_snapshot_cache->version == version &&
      _retrievable_ids_snapshot_cache->size == size) {
    return _retrievable_ids_snapshot_cache->ids;
  }
  auto copy = std::make_shared<const IdSet>(_retrievable_node_ids);
  _retrievable_ids_snapshot_cache = RetrievableSnapshot{version, size, copy};
  return copy;
}

}  // namespace vorna::core
