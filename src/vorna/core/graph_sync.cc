// Cross-process synchronisation of MemoryGraph: picking up other writers' nodes, edges and deletes.

#include "vorna/core/graph.h"

#include <algorithm>
#include <unordered_set>

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {

// Loads rows that other processes stored: lists recent ids, keeps those neither held nor deleted
// here, loads them in one batch and admits each through admit_node. With cheap_gate, an unchanged
// stored row count ends the call before the listing. Returns the number of nodes admitted.
std::int64_t MemoryGraph::sync_external_writes(std::int64_t recent_window, bool heal_edges, bool cheap_gate) {
  if (!_graph_storage) return 0;
  std::optional<std::int64_t> gate_count;
  if (cheap_gate) {
    try {
      gate_count = _graph_storage->count_nodes();
    } catch (const std::exception&) {
      gate_count.reset();  // an unreadable count leaves the gate open
    }
    // The gate closes only on two known, equal counts; without a recorded count, or when counting
    // failed, the call goes on to the listing.
    if (gate_count && _sync_disk_count && *gate_count == *_sync_disk_count) return 0;
  }
  std::unordered_set<std::string> recent;
  try {
    recent = _graph_storage->get_recent_node_ids(recent_window);
  } catch (const std::exception& error) {
    _logger()->debug("sync_external_writes: get_recent_node_ids failed: {}", error.what());
    return 0;
  }
  // A stored row this process has deleted but not yet flushed is not an
  // external write: picking it up would undo the deletion.
  std::vector<std::string> missing;
  for (const std::string& id : recent) {
    if (!_nodes.contains(id) && !_deleted_nodes.contains(id)) missing.push_back(id);
  }
  std::sort(missing.begin(), missing.end());
  if (missing.empty()) {
    // Finding nothing to load is also a success, so the count is recorded and the next gated call
    // can stop early.
    if (gate_count) _sync_disk_count = gate_count;
    return 0;
  }
  std::vector<std::pair<std::string, NodePtr>> loaded;
  try {
    loaded = _graph_storage->load_nodes_batch(missing);
  } catch (const std::exception& error) {
    _logger()->warn("sync_external_writes: load_nodes_batch failed: {}", error.what());
    return 0;
  }
  // The count is recorded only once the pick-up succeeded, so a failed
  // listing or load is tried again by the next gated call.
  if (gate_count) _sync_disk_count = gate_count;

  std::int64_t added = 0;
  std::vector<std::string> added_ids;
  for (auto& [id, record] : loaded) {
    // A record may be null, and the id is checked again because the list of missing ids was made
    // before the load.
    if (!record || _nodes.contains(id) || _deleted_nodes.contains(id)) continue;
    try {
      // The duplicate check is skipped: a row with the same content as a held node is still a row
      // of its own in the store.
      admit_node(record, /*skip_dedup=*/true, /*emit_created=*/true, /*stamp_project=*/false);
    } catch (const InvalidValueError&) {
      continue;
    } catch (const std::exception& error) {
      _logger()->warn("sync_external_writes: add_node failed for {}: {}", short_id(id), error.what());
      continue;
    }
    // Another process's row is now held as stored: it is not this
    // process's change to write back, and it keeps its own project.
    _dirty_nodes.erase(id);
    _added_nodes.erase(id);
    ++added;
    added_ids.push_back(id);
  }
  if (added > 0) {
    _logger()->info("[eco-sync] materialized {} external write(s) into warm graph (window={}, warm now={})", added,
                    recent_window, _nodes.size());
  }
  if (heal_edges && !added_ids.empty()) {
    try {
      // Edges come after all nodes of the batch, so an edge between two new nodes finds both ends.
      // A failure here leaves the admitted nodes in place.
      sync_external_edges(added_ids);
    } catch (const std::exception& error) {
      _logger()->debug("sync_external_writes: edge heal failed: {}", error.what());
    }
  }
  return added;
}

// Walks outward from the given ids level by level and adds stored edges that the graph lacks.
// Without expand_via the walk ends after the first level, since only edges of that kind put ids
// into the next frontier. An edge that add_edge refuses, such as one with an absent end, is logged
// and skipped.
std::int64_t MemoryGraph::sync_external_edges(const std::vector<std::string>& node_ids,
                                              std::optional<RelationshipType> expand_via, std::int64_t max_nodes) {
  if (!_graph_storage) return 0;
  std::unordered_set<std::string> seen;
  std::vector<std::string> frontier;
  {
    std::unordered_set<std::string> unique;
    for (const std::string& id : node_ids) {
      if (!id.empty() && unique.insert(id).second) frontier.push_back(id);
    }
  }
  std::int64_t added = 0;
  // The bound is tested between levels: with max_nodes 10, 9 ids seen and a frontier of 30, all 30
  // are still read.
  while (!frontier.empty() && static_cast<std::int64_t>(seen.size()) < max_nodes) {
    seen.insert(frontier.begin(), frontier.end());
    std::vector<std::string> next;
    std::unordered_set<std::string> next_seen;
    for (const std::string& id : frontier) {
      std::vector<EdgePtr> edges;
      try {
        edges = _graph_storage->load_edges_for_node(id);
      } catch (const std::exception& error) {
        _logger()->debug("sync_external_edges: load_edges_for_node failed for {}: {}", short_id(id), error.what());
        continue;
      }
      for (const EdgePtr& edge : edges) {
        if (!edge) continue;
        // The walk goes against the edge's direction, from target to source. This test comes
        // before those on held edges, so the walk also passes through edges the graph already has.
        if (expand_via && edge->target_node == id && edge->relationship.type == *expand_via &&
            !seen.contains(edge->source_node) && next_seen.insert(edge->source_node).second) {
          next.push_back(edge->source_node);
        }
        if (_edges.contains(edge->id)) continue;
        // Deleted here and not yet flushed: the stored row is stale.
        if (_deleted_edges.contains(edge->id)) continue;
        try {
          add_edge(edge, /*emit_created=*/false);
        } catch (const InvalidValueError& error) {
          _logger()->debug("sync_external_edges: skipped edge {} ({} -> {}): {}", short_id(edge->id),
                           short_id(edge->source_node), short_id(edge->target_node), error.what());
          continue;
        } catch (const NotFoundError& error) {
          _logger()->debug("sync_external_edges: skipped edge {} ({} -> {}): {}", short_id(edge->id),
                           short_id(edge->source_node), short_id(edge->target_node), error.what());
          continue;
        }
        // The stored row is the other process's write, not ours to repeat.
        _dirty_edges.erase(edge->id);
        _added_edges.erase(edge->id);
        ++added;
      }
    }
    std::erase_if(next, [&](const std::string& id) { return seen.contains(id); });
    frontier = std::move(next);
  }
  if (added > 0) {
    _logger()->info("[eco-sync] materialized {} external edge(s) into graph (seed nodes={}, edges now={})", added,
                    seen.size(), _edges.size());
  }
  return added;
}

// Asks the store about the given ids only and evicts those whose row is gone. A dirty node is
// passed over, as its row may be absent only because it is not yet written; a failed check keeps
// the node.
std::int64_t MemoryGraph::sync_external_deletes(const std::vector<std::string>& node_ids) {
  if (!_graph_storage) return 0;
  std::int64_t removed = 0;
  for (const std::string& id : node_ids) {
    if (id.empty() || !_nodes.contains(id) || _dirty_nodes.contains(id)) continue;
    bool exists = true;
    try {
      exists = _graph_storage->node_exists(id);
    } catch (const std::exception& error) {
      _logger()->debug("sync_external_deletes: node_exists failed for {}: {}", short_id(id), error.what());
      continue;
    }
    if (exists) continue;
    evict_ghost(id);
    ++removed;
  }
  if (removed > 0) {
    _logger()->info("[eco-sync] evicted {} externally-deleted ghost(s) from warm graph (targeted, warm now={})",
                    removed, _nodes.size());
  }
  return removed;
}

// Compares the held ids with the store's whole id list and evicts those it lacks. An empty list or
// too many ghosts is taken for a bad read, and nothing is evicted.
std::int64_t MemoryGraph::reconcile_external_deletes(double max_evict_fraction, std::int64_t min_abort_floor) {
  if (!_graph_storage) return 0;
  std::unordered_set<std::string> stored;
  try {
    // The window of 2^62 stands for no limit: an id cut off by a smaller window would look like a
    // deletion.
    stored = _graph_storage->get_recent_node_ids(std::int64_t{1} << 62);
  } catch (const std::exception& error) {
    _logger()->warn("reconcile_external_deletes: get_recent_node_ids failed; skipping (no eviction): {}",
                    error.what());
    return 0;
  }
  const std::vector<std::string> warm = _nodes.keys();
  if (warm.empty()) return 0;
  if (stored.empty()) {
    _logger()->warn(
        "reconcile_external_deletes: storage returned 0 ids while warm graph holds {} -- treating as a storage read "
        "anomaly, NOT reconciling (would mass-evict live state)",
        warm.size());
    return 0;
  }
  std::vector<std::string> ghosts;
  for (const std::string& id : warm) {
    if (!stored.contains(id) && !_dirty_nodes.contains(id)) ghosts.push_back(id);
  }
  if (ghosts.empty()) return 0;
  // The larger limit counts. With 1000 held nodes, a fraction of 0.1 and a floor of 20, 100 ghosts
  // are evicted and 101 stop the call; with 50 held nodes the floor of 20 replaces 5.
  const auto ceiling = std::max<std::int64_t>(
      min_abort_floor, static_cast<std::int64_t>(max_evict_fraction * static_cast<double>(warm.size())));
  if (static_cast<std::int64_t>(ghosts.size()) > ceiling) {
    _logger()->warn(
        "reconcile_external_deletes: ghost set {} exceeds ceiling {} (warm={}, storage={}) -- anomalous, ABORTING "
        "reconcile to avoid mass eviction; investigate storage read integrity",
        ghosts.size(), ceiling, warm.size(), stored.size());
    return 0;
  }
  std::int64_t removed = 0;
  for (const std::string& id : ghosts) {
    evict_ghost(id);
    ++removed;
  }
  if (removed > 0) {
    _logger()->info("[eco-sync] full reconcile evicted {} externally-deleted ghost(s) from warm graph (warm now={})",
                    removed, _nodes.size());
  }
  return removed;
}

// Removes a node with its edges, then withdraws the deletion marks. The edge ids must be read
// first, as remove_node takes the edges along.
void MemoryGraph::evict_ghost(const std::string& node_id) {
  std::vector<std::string> edge_ids;
  edge_ids = edge_ids_at(node_id);
  remove_node(node_id);
  // Storage already lost these rows: the eviction is not a deletion this
  // process must write.
  _deleted_nodes.erase(node_id);
  for (const std::string& edge_id : edge_ids) _deleted_edges.erase(edge_id);
}

}  // namespace vorna::core
