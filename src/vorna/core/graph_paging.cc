// Demand paging of MemoryGraph: materializing stubs, singly, with prefetch and in batches.

#include "vorna/core/graph.h"

#include <exception>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/slices.h"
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

struct MemoryGraph::ColdBlobCounts {
  static constexpr std::uint32_t ABSENT = 0xFFFFFFFFU;
  std::int64_t rows_seen = 0;
  std::int64_t nodes_indexed = 0;
  std::int64_t domains_found = 0;
  std::int64_t projects_found = 0;
  std::int64_t fingerprints_found = 0;
  std::int64_t failures = 0;
  std::int64_t not_in_graph = 0;

  Json to_json() const {
    Json counters = Json::object();
    counters["rows_seen"] = rows_seen;
    counters["nodes_indexed"] = nodes_indexed;
    counters["domains_found"] = domains_found;
    counters["projects_found"] = projects_found;
    counters["fingerprints_found"] = fingerprints_found;
    counters["failures"] = failures;
    counters["not_in_graph"] = not_in_graph;
    return counters;
  }
};

namespace {

// Files the slot in the bucket of `key`, made (counted over `names`) when
// absent; an existing bucket costs no new set.
void file_in_bucket(OrderedMap<std::string, IdSet>& map, const std::string& key, const IdInternerPtr& names,
                    std::uint32_t slot) {
  if (IdSet* bucket = map.get(key)) {
    bucket->insert_slot(slot);
    return;
  }
  map.try_emplace(key, IdSet(names)).first->second.insert_slot(slot);
}

}  // namespace

void MemoryGraph::complete_cold_blob_row(storage::IndexFieldRow& row, std::uint32_t slot, bool active,
                                         ColdBlobCounts& counts) {
  ++counts.rows_seen;
  if (!row.domains) {
    ++counts.failures;
    return;
  }
  if (slot == ColdBlobCounts::ABSENT) {
    ++counts.not_in_graph;
    return;
  }
  bool filled = false;
  auto& domains = *row.domains;
  if (!domains.empty() && !_primary_domain_by_node.find_slot(slot)) {
    file_in_bucket(_nodes_by_primary_domain, domains.front(), _node_names, slot);
    _primary_domain_by_node.insert_or_assign_slot(slot, domains.front());
    filled = true;
  }
  if (!_domains_by_node.find_slot(slot)) {
    std::vector<std::string> kept;
    for (std::string& domain : domains) {
      if (!domain.empty()) kept.push_back(std::move(domain));
    }
    if (!kept.empty()) {
      for (const std::string& domain : kept) file_in_bucket(_nodes_by_any_domain, domain, _node_names, slot);
      _domains_by_node.insert_or_assign_slot(slot, std::move(kept));
      ++counts.domains_found;
      filled = true;
    }
  }
  if (row.source_project && !row.source_project->empty() && !_source_project_by_node.find_slot(slot)) {
    file_in_bucket(_nodes_by_source_project, *row.source_project, _node_names, slot);
    _source_project_by_node.insert_or_assign_slot(slot, std::move(*row.source_project));
    ++counts.projects_found;
    filled = true;
  }
  // The first node to claim a fingerprint keeps it; only ACTIVE nodes claim.
  if (row.content_fingerprint && active && !_fingerprint_by_node.find_slot(slot)) {
    if (auto [entry, claimed] = _content_fingerprints.try_emplace(std::move(*row.content_fingerprint),
                                                                   std::move(row.node_id));
        claimed) {
      _fingerprint_by_node.insert_or_assign_slot(slot, entry->first);
      ++counts.fingerprints_found;
      filled = true;
    }
  }
  if (filled) ++counts.nodes_indexed;
}

void MemoryGraph::complete_cold_blob_rows(std::vector<storage::IndexFieldRow>& rows, ColdBlobCounts& counts) {
  // Below this many rows the look-ups run on this thread.
  constexpr std::size_t LARGE = 4096;
  const std::size_t count = rows.size();
  const bool parallel = count >= LARGE && !_nodes.encrypted();
  // Each row's node slot and whether that node is ACTIVE, looked up first:
  // the look-ups only read the node map and its interner, and the filling
  // below waits for them, so nothing changes either meanwhile. The
  // encrypted node form answers on this thread only. Only a row whose
  // record was read needs its node.
  std::vector<std::pair<std::uint32_t, bool>> targets(count, {ColdBlobCounts::ABSENT, false});
  auto resolve = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!rows[i].domains) continue;
      if (const auto slot = _nodes.present_slot(rows[i].node_id)) {
        targets[i] = {*slot, rows[i].content_fingerprint && _nodes.active_at(*slot)};
      }
    }
  };
  if (parallel) {
    run_in_slices(count, default_slice_workers(), LARGE / 4, "vorna-blob-ids", resolve);
  } else {
    resolve(0, count);
  }
  for (std::size_t i = 0; i < count; ++i) complete_cold_blob_row(rows[i], targets[i].first, targets[i].second, counts);
  rows.clear();
}

Json MemoryGraph::complete_cold_blob_indexes(storage::RowCursor<storage::IndexFieldRow>& rows) {
  // Rows are taken a batch at a time, so that their node look-ups can share
  // threads. A row the walk fails on ends it there, as it would one row at
  // a time: the rows before it are filled in, then the error goes on.
  constexpr std::size_t BATCH = 65536;
  ColdBlobCounts counts;
  std::vector<storage::IndexFieldRow> batch;
  batch.reserve(BATCH);
  while (true) {
    std::exception_ptr error;
    bool done = false;
    try {
      while (batch.size() < BATCH) {
        auto row = rows.next();
        if (!row) {
          done = true;
          break;
        }
        batch.push_back(std::move(*row));
      }
    } catch (...) {
      error = std::current_exception();
    }
    complete_cold_blob_rows(batch, counts);
    if (error) std::rethrow_exception(error);
    if (done) break;
  }
  return counts.to_json();
}

Json MemoryGraph::complete_cold_blob_indexes(const std::vector<storage::IndexFieldRow>& rows) {
  ColdBlobCounts counts;
  std::vector<storage::IndexFieldRow> copy = rows;
  complete_cold_blob_rows(copy, counts);
  return counts.to_json();
}

}  // namespace vorna::core
