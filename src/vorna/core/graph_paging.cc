// Demand paging of MemoryGraph: materializing stubs, singly, with prefetch and in batches.

#include "vorna/core/graph.h"

#include <unordered_set>

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {

void _apply_stub_authority(const MemoryNode& stub, MemoryNode& full_node) {
  if (stub.state != full_node.state) full_node.state = stub.state;
  if (stub.superseded_by != full_node.superseded_by) full_node.superseded_by = stub.superseded_by;
  if (stub.supersedes != full_node.supersedes) full_node.supersedes = stub.supersedes;
  if (stub.epistemic.classification != full_node.epistemic.classification) {
    full_node.epistemic.classification = stub.epistemic.classification;
  }
}

void MemoryGraph::install_loaded(const std::string& node_id, const NodePtr& stub, const NodePtr& loaded) {
  if (stub) _apply_stub_authority(*stub, *loaded);
  _index_node_full_remove(node_id);
  _nodes.set(node_id, loaded);
  _index_node_add(loaded);
  _node_state_snapshot.insert_or_assign(node_id, loaded->state);
  _node_classification_snapshot.insert_or_assign(node_id, loaded->epistemic.classification);
  loaded->_materialized = true;
  _materialized_ids.insert(node_id);
  // Paging in is no change; but a write made to the stub since it was
  // admitted must survive it, so only the admission's own mark goes.
  if (_stub_admission_dirty.erase(node_id)) _dirty_nodes.erase(node_id);
  _hot_cache.put(loaded);
}

MemoryGraph::NodePtr MemoryGraph::_ensure_materialized(std::string_view node_id) {
  if (_materialized_ids.contains(node_id)) return _nodes.get(node_id);
  NodePtr node = _nodes.get(node_id);
  if (!node) return nullptr;
  if (!is_stub(*node)) {
    _materialized_ids.insert(node_id);
    return node;
  }
  if (!_graph_storage) return node;
  NodePtr loaded = _graph_storage->load_node(std::string(node_id));
  if (!loaded) {
    _missed_stub_ids.emplace(node_id);
    return node;
  }
  install_loaded(std::string(node_id), node, loaded);
  return loaded;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::materialized_nodes(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> stubs;
  for (const NodePtr& node : nodes) {
    if (node && is_stub(*node) && _nodes.contains(node->id)) stubs.push_back(node->id);
  }
  if (!stubs.empty()) _batch_materialize(stubs);
  std::vector<NodePtr> out;
  out.reserve(nodes.size());
  for (const NodePtr& node : nodes) {
    if (!node) continue;
    if (!is_stub(*node)) {
      out.push_back(node);
      continue;
    }
    NodePtr held = _nodes.get(node->id);
    if (held && !is_stub(*held)) out.push_back(std::move(held));
  }
  return out;
}

MemoryGraph::NodePtr MemoryGraph::_ensure_materialized_with_prefetch(std::string_view node_id) {
  if (_materialized_ids.contains(node_id)) return _nodes.get(node_id);
  NodePtr node = _nodes.get(node_id);
  if (!node) return nullptr;
  if (!is_stub(*node)) {
    _materialized_ids.insert(node_id);
    return node;
  }
  if (!_graph_storage) return node;

  std::vector<std::string> ids{std::string(node_id)};
  for (const std::string& neighbor : _graph.neighbors(node_id)) {
    if (ids.size() - 1 >= PREFETCH_MAX_NEIGHBORS) break;
    if (_materialized_ids.contains(neighbor)) continue;
    NodePtr record = _nodes.get_raw(neighbor);
    if (!record || !is_stub(*record)) continue;
    ids.push_back(neighbor);
  }
  _batch_materialize(ids);
  return _nodes.get(node_id);
}

std::int64_t MemoryGraph::_batch_materialize(const std::vector<std::string>& node_ids) {
  if (node_ids.empty() || !_graph_storage) return 0;
  std::vector<std::string> kept;
  for (const std::string& id : node_ids) {
    if (_materialized_ids.contains(id)) continue;
    NodePtr record = _nodes.get_raw(id);
    if (!record || !is_stub(*record)) continue;
    kept.push_back(id);
  }
  if (kept.empty()) return 0;
  auto loaded = _graph_storage->load_nodes_batch(kept);
  // Only ids that were asked for are installed: a store that answers more
  // must not bring nodes into the graph that nobody admitted.
  const std::unordered_set<std::string> asked(kept.begin(), kept.end());
  std::int64_t count = 0;
  for (auto& [id, record] : loaded) {
    if (!record || !asked.contains(id)) continue;
    NodePtr stub = _nodes.get(id);
    if (stub && !is_stub(*stub)) continue;  // installed by an earlier entry of this answer
    install_loaded(id, stub, record);
    ++count;
  }
  for (const std::string& id : kept) {
    NodePtr held = _nodes.get_raw(id);
    if (held && is_stub(*held)) _missed_stub_ids.insert(id);
  }
  return count;
}

std::int64_t MemoryGraph::drop_vanished_stubs() {
  if (_missed_stub_ids.empty() || !_graph_storage) return 0;
  std::vector<std::string> missed(_missed_stub_ids.begin(), _missed_stub_ids.end());
  std::int64_t dropped = 0;
  for (const std::string& id : missed) {
    NodePtr held = _nodes.get_raw(id);
    if (!held || !is_stub(*held) || _dirty_nodes.contains(id)) {
      _missed_stub_ids.erase(id);
      continue;
    }
    bool stored = true;
    try {
      stored = _graph_storage->node_exists(id);
    } catch (const std::exception& error) {
      // The stub stays, and is asked about again by the next call.
      _logger()->debug("drop_vanished_stubs: node_exists failed for {}: {}", short_id(id), error.what());
      continue;
    }
    if (stored) {
      _missed_stub_ids.erase(id);
      continue;
    }
    evict_ghost(id);
    _missed_stub_ids.erase(id);
    ++dropped;
  }
  if (dropped > 0) {
    _logger()->warn("dropped {} node(s) whose stored record is gone (moved to quarantine or deleted elsewhere); "
                    "they are no longer served or counted", dropped);
  }
  return dropped;
}

void MemoryGraph::complete_cold_blob_row(const storage::IndexFieldRow& row, Json& counters) {
  counters["rows_seen"] = counters["rows_seen"].get<std::int64_t>() + 1;
  if (!row.domains) {
    counters["failures"] = counters["failures"].get<std::int64_t>() + 1;
    return;
  }
  const std::string& nid = row.node_id;
  if (!_nodes.contains(nid)) {
    counters["not_in_graph"] = counters["not_in_graph"].get<std::int64_t>() + 1;
    return;
  }
  const std::uint32_t slot = _node_names->intern(nid);
  bool filled = false;
  const auto& domains = *row.domains;
  if (!domains.empty() && !_primary_domain_by_node.contains(nid)) {
    _nodes_by_primary_domain.try_emplace(domains.front(), IdSet(_node_names)).first->second.insert_slot(slot);
    _primary_domain_by_node.insert_or_assign(nid, domains.front());
    filled = true;
  }
  if (!_domains_by_node.contains(nid)) {
    std::vector<std::string> kept;
    for (const std::string& domain : domains) {
      if (!domain.empty()) kept.push_back(domain);
    }
    if (!kept.empty()) {
      for (const std::string& domain : kept) {
        _nodes_by_any_domain.try_emplace(domain, IdSet(_node_names)).first->second.insert_slot(slot);
      }
      _domains_by_node.insert_or_assign(nid, std::move(kept));
      counters["domains_found"] = counters["domains_found"].get<std::int64_t>() + 1;
      filled = true;
    }
  }
  if (row.source_project && !row.source_project->empty() && !_source_project_by_node.contains(nid)) {
    _nodes_by_source_project.try_emplace(*row.source_project, IdSet(_node_names)).first->second.insert_slot(slot);
    _source_project_by_node.insert_or_assign(nid, *row.source_project);
    counters["projects_found"] = counters["projects_found"].get<std::int64_t>() + 1;
    filled = true;
  }
  if (row.content_fingerprint && !_fingerprint_by_node.contains(nid) &&
      !_content_fingerprints.contains(*row.content_fingerprint)) {
    NodePtr node = _nodes.get_raw(nid);
    if (node && node->state == NodeState::ACTIVE) {
      _content_fingerprints.insert_or_assign(*row.content_fingerprint, nid);
      _fingerprint_by_node.insert_or_assign(nid, *row.content_fingerprint);
      counters["fingerprints_found"] = counters["fingerprints_found"].get<std::int64_t>() + 1;
      filled = true;
    }
  }
  if (filled) counters["nodes_indexed"] = counters["nodes_indexed"].get<std::int64_t>() + 1;
}

namespace {
Json cold_blob_counters() {
  Json counters = Json::object();
  for (const char* key :
       {"rows_seen", "nodes_indexed", "domains_found", "projects_found", "fingerprints_found", "failures",
        "not_in_graph"}) {
    counters[key] = 0;
  }
  return counters;
}
}  // namespace

Json MemoryGraph::complete_cold_blob_indexes(storage::RowCursor<storage::IndexFieldRow>& rows) {
  Json counters = cold_blob_counters();
  while (auto row = rows.next()) complete_cold_blob_row(*row, counters);
  return counters;
}

Json MemoryGraph::complete_cold_blob_indexes(const std::vector<storage::IndexFieldRow>& rows) {
  Json counters = cold_blob_counters();
  for (const auto& row : rows) complete_cold_blob_row(row, counters);
  return counters;
}

}  // namespace vorna::core
