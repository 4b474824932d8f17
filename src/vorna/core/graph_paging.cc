// Demand paging of MemoryGraph: materializing stubs, singly, with prefetch and in batches.

#include "vorna/core/graph.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"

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
  // Counters not yet flushed are newer than the stored ones: an access or a
  // decay recorded on the stub survives its page-in.
  if (stub && _dirty_access_counters.contains(node_id)) {
    loaded->accessibility = stub->accessibility;
    loaded->temporal.access_count = stub->temporal.access_count;
    loaded->temporal.last_accessed = stub->temporal.last_accessed;
  }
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

std::int64_t MemoryGraph::install_paged_records(const std::vector<std::string>& asked,
                                               const std::vector<std::pair<std::string, NodePtr>>& loaded) {
  const std::unordered_set<std::string> wanted(asked.begin(), asked.end());
  std::int64_t count = 0;
  for (const auto& [id, record] : loaded) {
    if (!record || !wanted.contains(id) || !is_untouched_stub(id)) continue;
    install_loaded(id, _nodes.get(id), record);
    ++count;
  }
  return count;
}

std::vector<std::string> MemoryGraph::_untouched_stubs_among(const std::vector<std::string>& node_ids) const {
  std::vector<std::string> wanted;
  for (const std::string& id : node_ids) {
    if (is_untouched_stub(id)) wanted.push_back(id);
  }
  return wanted;
}

std::vector<std::pair<std::string, MemoryGraph::NodePtr>> MemoryGraph::read_stubs_beside(
    const std::vector<std::string>& node_ids) const {
  std::vector<std::pair<std::string, NodePtr>> out;
  if (!_graph_storage) return out;
  NodeMap::PeekScope peeking;
  const std::vector<std::string> wanted = _untouched_stubs_among(node_ids);
  if (wanted.empty()) return out;
  std::vector<std::pair<std::string, NodePtr>> loaded = _graph_storage->load_nodes_batch(wanted);
  const std::unordered_set<std::string> asked(wanted.begin(), wanted.end());
  out.reserve(loaded.size());
  for (auto& [id, record] : loaded) {
    if (!record || !asked.contains(id)) continue;
    const NodePtr stub = _nodes.peek(id);
    if (!stub) continue;
    // As install_loaded leaves it; its counters are the stored ones, since
    // an untouched stub has none pending.
    _apply_stub_authority(*stub, *record);
    record->_materialized = true;
    out.emplace_back(id, std::move(record));
  }
  return out;
}

std::unordered_map<std::string, ListedFields> MemoryGraph::read_listed_beside(
    const std::vector<std::string>& node_ids) const {
  std::unordered_map<std::string, ListedFields> out;
  if (!_graph_storage) return out;
  NodeMap::PeekScope peeking;
  const std::vector<std::string> wanted = _untouched_stubs_among(node_ids);
  if (wanted.empty()) return out;
  for (ListedFields& fields : _graph_storage->load_listed_fields(wanted)) {
    std::string id = fields.node_id;
    out.insert_or_assign(std::move(id), std::move(fields));
  }
  std::vector<std::string> rest;
  for (const std::string& id : wanted) {
    if (!out.contains(id)) rest.push_back(id);
  }
  if (rest.empty()) return out;
  for (auto& [id, record] : read_stubs_beside(rest)) {
    out.insert_or_assign(id, listed_fields_of(id, *record));
  }
  return out;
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

void MemoryGraph::complete_cold_blob_row(IndexFieldRow& row, std::uint32_t slot, bool active,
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
  // Every ACTIVE node is filed under its stored content's fingerprint,
  // beside the other nodes holding the same content; a node filed already
  // (from its own record, or by an earlier row) keeps its filing.
  if (row.content_fingerprint && active && !_fingerprint_by_node.find_slot(slot)) {
    if (_file_fingerprint(slot, *row.content_fingerprint)) {
      ++counts.fingerprints_found;
      filled = true;
    }
  }
  if (filled) ++counts.nodes_indexed;
}

bool MemoryGraph::claim_stored_fingerprint(std::string_view fingerprint, const std::vector<std::string>& holder_ids) {
  bool filed = false;
  for (const std::string& id : holder_ids) {
    const auto slot = _nodes.present_slot(id);
    if (!slot || !_nodes.active_at(*slot)) continue;
    // A node filed under a fingerprint is filed under its own content's,
    // from its record or by the completion: it keeps that filing.
    if (_fingerprint_by_node.find_slot(*slot)) continue;
    if (_file_fingerprint(*slot, fingerprint)) filed = true;
  }
  return filed;
}

namespace {

// From this many rows on, a batch's steps run on threads.
constexpr std::size_t LARGE_COLD_BLOB_BATCH = 4096;

// What one row of a large batch brings, worked out on threads from the
// graph as the batch found it, and what its filling decided.
struct ColdBlobPlan {
  std::uint32_t slot = 0xFFFFFFFFU;  // the node's slot, or ABSENT
  bool primary = false;              // the row has a first domain and the node no primary domain
  bool fingerprint = false;          // the row has a fingerprint, and its node is ACTIVE and holds none
  bool filled = false;               // the row filled a per-node entry other than the fingerprint
  std::optional<Fingerprint> claimed;  // the fingerprint the row claimed
  std::string first_domain;          // a copy of the first domain, when `primary`
};

}  // namespace

void MemoryGraph::apply_stored_expiry(const IndexFieldRow& row) {
  NodePtr held = _nodes.get_raw(row.node_id);
  // A paged-in record carries its own; a stub given them already keeps them.
  if (!held || !is_stub(*held)) return;
  // A rate out of the record's range is left to the record's own reading
  // when paged in.
  if (row.streaming_decay_rate && !held->temporal.streaming_decay_rate && *row.streaming_decay_rate >= 0.0 &&
      *row.streaming_decay_rate <= 1.0) {
    held->temporal.streaming_decay_rate = *row.streaming_decay_rate;
  }
  if (!row.expires_at || held->temporal.expires_at) return;
  const std::optional<Timestamp> at = parse_iso(*row.expires_at);
  if (!at) return;  // a text that is no time: the record's own reading decides when paged in
  held->temporal.expires_at = *at;
  if (row.expiration_policy) {
    if (auto policy = parse<ExpirationPolicy>(*row.expiration_policy)) held->temporal.expiration_policy = *policy;
  }
}

void MemoryGraph::file_stored_derivation(const IndexFieldRow& row) {
  const std::optional<std::uint32_t> slot = _nodes.present_slot(row.node_id);
  // A node filed already (from a record the graph held of it, or by an
  // earlier row) keeps its filing: that record is the later word.
  if (!slot || _derivation_links.filed(*slot)) return;
  NodePtr held = _nodes.get_raw(row.node_id);
  if (!held || !is_stub(*held)) return;
  _derivation_links.set(*slot, row.derived_from);
}

void MemoryGraph::complete_cold_blob_rows(std::vector<IndexFieldRow>& rows, ColdBlobCounts& counts) {
  // Few nodes expire, decay at a rate of their own or declare sources:
  // their stubs take the expiry and the rate, and are filed under their
  // sources (a stub declares none, so the cascade of an expiry would not
  // find them otherwise), here, before the rows are filled in (on threads
  // for a large batch).
  for (const IndexFieldRow& row : rows) {
    if (row.domains && (row.expires_at || row.streaming_decay_rate)) apply_stored_expiry(row);
    if (row.domains && !row.derived_from.empty()) file_stored_derivation(row);
  }
  if (rows.size() >= LARGE_COLD_BLOB_BATCH) {
    complete_large_cold_blob_batch(rows, counts);
    return;
  }
  for (IndexFieldRow& row : rows) {
    std::uint32_t slot = ColdBlobCounts::ABSENT;
    bool active = false;
    // Only a row whose record was read needs its node.
    if (row.domains) {
      if (const auto found = _nodes.present_slot(row.node_id)) {
        slot = *found;
        active = row.content_fingerprint && _nodes.active_at(*found);
      }
    }
    complete_cold_blob_row(row, slot, active, counts);
  }
  rows.clear();
}

void MemoryGraph::complete_large_cold_blob_batch(std::vector<IndexFieldRow>& rows, ColdBlobCounts& counts) {
  const std::size_t count = rows.size();
  const std::size_t workers = default_slice_workers();
  const std::size_t per_slice = LARGE_COLD_BLOB_BATCH / 4;
  std::vector<ColdBlobPlan> plans(count);

  // Step 1, on threads: each row's node and what the row may add, read from
  // the graph as it is before the batch (nothing changes it meanwhile: the
  // threads only read the node map, its interner and the per-node maps).
  // The first domain's copy is made here, and the row's empty domains are
  // dropped. The encrypted node form answers on this thread only.
  auto plan_rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      IndexFieldRow& row = rows[i];
      if (!row.domains) continue;
      const auto slot = _nodes.present_slot(row.node_id);
      if (!slot) continue;
      ColdBlobPlan& plan = plans[i];
      plan.slot = *slot;
      std::vector<std::string>& domains = *row.domains;
      if (!domains.empty() && !_primary_domain_by_node.find_slot(*slot)) {
        plan.primary = true;
        plan.first_domain = domains.front();
      }
      std::erase_if(domains, [](const std::string& domain) { return domain.empty(); });
      plan.fingerprint =
          row.content_fingerprint && !_fingerprint_by_node.find_slot(*slot) && _nodes.active_at(*slot);
    }
  };
  if (_nodes.encrypted()) {
    plan_rows(0, count);
  } else {
    run_in_slices(count, workers, per_slice, "vorna-blob-plan", plan_rows);
  }
  std::vector<std::size_t> candidates;  // rows that may claim a fingerprint, in order
  std::uint32_t top_slot = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!plans[i].fingerprint) continue;
    candidates.push_back(i);
    top_slot = std::max(top_slot, plans[i].slot);
  }

  // Step 2, on two threads at once. One files the fingerprints in row
  // order: a row files its node under its fingerprint, unless a row before
  // it filed the same node. The other fills, in row order, every
  // other index; they hold node slots and so take references on the node
  // interner, which only that thread touches.
  auto claim_fingerprints = [&] {
    // Room for as many more fingerprints as the rest of the walk is likely
    // to bring at this batch's rate, so that the map does not grow by steps.
    const std::size_t rest = std::max(count, _nodes.size() - std::min<std::size_t>(_nodes.size(), counts.rows_seen));
    _content_fingerprints.reserve(_content_fingerprints.size() + candidates.size() * (rest / count));
    std::vector<bool> holders(candidates.empty() ? 0 : std::size_t{top_slot} + 1);  // nodes that claimed in this batch
    for (std::size_t i : candidates) {
      ColdBlobPlan& plan = plans[i];
      if (holders[plan.slot]) continue;
      // The entry's reference on the holder is taken once the other thread
      // has ended (ClaimedRefs below): it adds references to these slots.
      auto [key, claimed] = _content_fingerprints.insert(*rows[i].content_fingerprint, plan.slot,
                                                         /*take_ref=*/false);
      if (!claimed) continue;
      plan.claimed = key;
      holders[plan.slot] = true;
    }
  };
  auto fill_slots = [&] {
    for (std::size_t i = 0; i < count; ++i) {
      IndexFieldRow& row = rows[i];
      ColdBlobPlan& plan = plans[i];
      if (!row.domains || plan.slot == ColdBlobCounts::ABSENT) continue;
      const std::uint32_t slot = plan.slot;
      // A row before this one in the batch may have filled the node's entry.
      if (plan.primary && !_primary_domain_by_node.find_slot(slot)) {
        file_in_bucket(_nodes_by_primary_domain, plan.first_domain, _node_names, slot);
        _primary_domain_by_node.insert_or_assign_slot(slot, std::move(plan.first_domain));
        plan.filled = true;
      }
      std::vector<std::string>& domains = *row.domains;
      if (!domains.empty() && !_domains_by_node.find_slot(slot)) {
        for (const std::string& domain : domains) file_in_bucket(_nodes_by_any_domain, domain, _node_names, slot);
        _domains_by_node.insert_or_assign_slot(slot, std::move(domains));
        ++counts.domains_found;
        plan.filled = true;
      }
      if (row.source_project && !row.source_project->empty() && !_source_project_by_node.find_slot(slot)) {
        file_in_bucket(_nodes_by_source_project, *row.source_project, _node_names, slot);
        _source_project_by_node.insert_or_assign_slot(slot, std::move(*row.source_project));
        ++counts.projects_found;
        plan.filled = true;
      }
    }
  };
  std::exception_ptr error;
  {
    // The references of the fingerprints claimed, taken once the other
    // thread has ended (it is joined first), however the step ends: every
    // entry of the map holds its holder's.
    struct ClaimedRefs {
      FingerprintMap& map;
      const std::vector<std::size_t>& candidates;
      const std::vector<ColdBlobPlan>& plans;
      ~ClaimedRefs() {
        for (std::size_t i : candidates) {
          if (plans[i].claimed) map.take_ref(plans[i].slot);
        }
      }
    } claimed_refs{_content_fingerprints, candidates, plans};
    std::jthread other;
    try {
      other = std::jthread([&] {
        set_thread_name("vorna-blob-fill");
        try {
          fill_slots();
        } catch (...) {
          error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the other indexes are filled here after.
    }
    claim_fingerprints();
    if (!other.joinable()) fill_slots();
  }
  if (error) std::rethrow_exception(error);

  // Step 3: the claimed fingerprints' entries per node, and the counts.
  for (std::size_t i : candidates) {
    if (plans[i].claimed) {
      _fingerprint_by_node.insert_or_assign_slot(plans[i].slot, *plans[i].claimed);
      ++counts.fingerprints_found;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    ++counts.rows_seen;
    if (!rows[i].domains) {
      ++counts.failures;
    } else if (plans[i].slot == ColdBlobCounts::ABSENT) {
      ++counts.not_in_graph;
    } else if (plans[i].filled || plans[i].claimed) {
      ++counts.nodes_indexed;
    }
  }

  // Step 4: what the rows and plans still hold is freed on threads.
  run_in_slices(count, workers, per_slice, "vorna-blob-free", [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      rows[i] = {};
      plans[i] = {};
    }
  });
  rows.clear();
}

Json MemoryGraph::complete_cold_blob_indexes(RowCursor<IndexFieldRow>& rows,
                                             const std::function<void()>& between_batches) {
  // Rows are taken a batch at a time, so that their node look-ups can share
  // threads. A row the walk fails on ends it there, as it would one row at
  // a time: the rows before it are filled in, then the error goes on. A
  // caller that lets others in between batches gets shorter ones, each
  // still large enough to share threads.
  const std::size_t BATCH = between_batches ? 16384 : 65536;
  ColdBlobCounts counts;
  std::vector<IndexFieldRow> batch;
  batch.reserve(BATCH);
  for (bool first = true;; first = false) {
    if (!first && between_batches) between_batches();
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

Json MemoryGraph::complete_cold_blob_indexes(const std::vector<IndexFieldRow>& rows) {
  ColdBlobCounts counts;
  std::vector<IndexFieldRow> copy = rows;
  complete_cold_blob_rows(copy, counts);
  return counts.to_json();
}

}  // namespace vorna::core
