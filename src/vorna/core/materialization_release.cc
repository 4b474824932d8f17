/*
 * Turns full node records in a graph back into light stubs and reports how much heap that gave
 * back. A run first counts how many nodes released by the previous run have been paged in again,
 * then walks a slice of the node ids from a stored cursor. A node that passes the guards in
 * _consider is swapped for its stub by _release, which also brings the graph's indexes and
 * snapshots in line. The cursor and the set of released ids carry over between runs, and both are
 * written after the slice is done.
 */
#include "vorna/core/materialization_release.h"

#include <algorithm>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"

namespace vorna::core {
namespace {

const std::shared_ptr<spdlog::logger>& materialization_release_logger() {
  // The pointer is allocated once and never deleted, so the logger can still be used while other
  // static objects are being destroyed.
  static const auto& log = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.core.materialization_release"));
  return log;
}

// An absent value becomes a JSON null rather than a missing key, so the stub map has the same keys
// for every node.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json optional_time(const std::optional<Timestamp>& value) { return value ? Json(format_iso(*value)) : Json(nullptr); }

// Heap bytes of a string beyond its in-place buffer.
std::int64_t heap_of(const std::string& text) {
  // Up to 15 characters count as stored inside the string object, whose size the caller counts
  // already. Beyond that the terminator is added: capacity 15 gives 0, capacity 30 gives 31.
  return text.capacity() > 15 ? static_cast<std::int64_t>(text.capacity()) + 1 : 0;
}

std::int64_t heap_of(const std::optional<std::string>& text) { return text ? heap_of(*text) : 0; }

std::int64_t heap_of(const std::vector<std::string>& list) {
  // Capacity, not size, is counted, since reserved but unused slots occupy heap as well.
  std::int64_t total = static_cast<std::int64_t>(list.capacity() * sizeof(std::string));
  for (const auto& item : list) total += heap_of(item);
  return total;
}

// A JSON value: one node per value, plus its texts, members and elements.
std::int64_t heap_of(const Json& value) {
  // Numbers, truth values and null leave this at 0: they sit inside the Json object itself, which
  // the enclosing object or array counts for its children.
  std::int64_t total = 0;
  if (value.is_string()) return heap_of(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      total += static_cast<std::int64_t>(sizeof(Json) + sizeof(std::string)) + heap_of(key) + heap_of(member);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) total += static_cast<std::int64_t>(sizeof(Json)) + heap_of(element);
  }
  return total;
}

}  // namespace

// The reduce mode follows how each gauge is fed. The percentage is observed once a run, so "last"
// keeps it; the unpersisted count is observed as 1 per node, so "sum" makes two such nodes read 2.
// A value equal to its bound does not breach: 25.0 percent passes.
std::vector<Invariant> RELEASE_INVARIANTS() {
  return {
      Invariant("release_reentry_pct", MAX_REENTRY_PCT,
                "percent of the nodes this policy released that were paged back in before the next check -- wasted "
                "SQLite reads, decrypts and index churn under the graph lock, in exchange for bytes that did not "
                "stay freed. Not `nodes_released`, which reads high precisely when the policy is working.",
                "materialization_release_test: ReentryAboveTheBoundIsBreached releases four nodes, pages two back "
                "in and sees the gauge read 50.0 and breach",
                "S1482a: HotNodeCache held its DECLARED bound (10,000 entries) while the quantity that actually "
                "hurt -- cost per eviction -- went 1.2us to 585us. A release policy that hits its byte target by "
                "thrashing the page-in path would read green the same way.",
                "last"),
      Invariant("released_unpersisted_nodes", 0,
                "nodes released while the graph still owed storage their content. Re-materialization reads the row "
                "that IS on disk, so the unpersisted change is gone -- with no error and no log line, because the "
                "node still exists and still answers.",
                "materialization_release_test: AReleaseOfAPendingChangeIsObserved lets a pending change reach the "
                "release and sees the gauge count it and breach",
                "S1468: 44,189 beliefs were lost by exactly this shape -- a replacement that never reached disk "
                "while the graph acted as though it had. Nothing reported it for roughly four months.",
                "sum"),
  };
}

std::int64_t _deep_size(const MemoryNode& node) {
  // sizeof covers the record's inline members, so the lines below add just what those members hold
  // on the heap. It is the size of a MemoryNode, also when the node is of a derived class.
  std::int64_t total = static_cast<std::int64_t>(sizeof(node));
  total += heap_of(node.id) + heap_of(node.content);
  if (node.content_embedding) total += static_cast<std::int64_t>(node.content_embedding->capacity() * sizeof(float));
  total += heap_of(node.epistemic.evidence_node_ids);
  total += heap_of(node.context.session_id) + heap_of(node.context.domain) + heap_of(node.context.entities);
  total += heap_of(node.associations.emotional_valence) + heap_of(node.associations.importance_markers);
  if (node.episodic_context) {
    const auto& e = *node.episodic_context;
    total += heap_of(e.session_id) + heap_of(e.participants) + heap_of(e.location) + heap_of(e.conversation_id);
  }
  if (node.spec) total += heap_of(node.spec->kind) + heap_of(node.spec->data);
  const auto& p = node.provenance;
  total += heap_of(p.origin_id) + heap_of(p.derived_from) + heap_of(p.external_author) +
           heap_of(p.external_publication) + heap_of(p.provenance_chain) + heap_of(p.ingestion_stamp) +
           heap_of(p.source_project);
  total += heap_of(node.ownership.owner) + heap_of(node.validation.flags) + heap_of(node.validation.max_severity) +
           heap_of(node.validation.summary);
  total += heap_of(node.significant_reason) + heap_of(node.superseded_by) + heap_of(node.supersedes) +
           heap_of(node.cluster_id) + heap_of(node.sensitivity) + heap_of(node.data_type_tags);
  return total;
}

MaterializationReleasePolicy::MaterializationReleasePolicy(MemoryGraph& graph, const ReleaseOptions& options)
    : enabled(options.enabled),
      _graph(graph),
      _budget(options.budget),
      _scan_limit(options.scan_limit),
      _measure_bytes(options.measure_bytes),
      _contract("release", RELEASE_INVARIANTS(), materialization_release_logger()) {
  // The budget is checked first, so options with both values at 0 report the budget.
  if (options.budget < 1) throw InvalidValueError(fmt::format("budget must be >= 1, got {}", options.budget));
  if (options.scan_limit < 1) {
    throw InvalidValueError(fmt::format("scan_limit must be >= 1, got {}", options.scan_limit));
  }
}

ReleaseReport MaterializationReleasePolicy::run() {
  ReleaseReport report;
  // Both early returns come before begin_cycle, so a run that does nothing leaves the gauges of
  // the last real run readable.
  if (!enabled) return report;
  if (!_graph.graph_storage()) {
    materialization_release_logger()->debug("[IBA-22] release skipped: graph has no storage backend");
    return report;
  }
  // Must come before the loop below, because _consider may already observe a released unpersisted
  // node in this cycle.
  _contract.begin_cycle();
  report.tracked = static_cast<std::int64_t>(_released_ids.size());
  // Counted before the pass, which may release the same nodes again and hide that they came back.
  // An id since removed from the graph stays in `tracked` but is not resident: with 4 tracked and
  // 1 back the share is 25.0 percent.
  for (const auto& id : _released_ids) {
    if (_is_resident(id)) ++report.reentered;
  }
  report.reentry_pct = report.tracked > 0 ? 100.0 * static_cast<double>(report.reentered) /
                                                static_cast<double>(report.tracked)
                                          : 0.0;

  // The graph's cached retrievable-node list holds every retrievable record
  // until the set changes; counted as a holder it would make every node
  // look referenced after any recall, and nothing would ever be released.
  _graph._retrievable_cache.reset();

  // Collected in a local set, like the cursor below, so that an exception during the pass leaves
  // the members untouched.
  std::unordered_set<std::string> released_now;
  // The node map has no positional access: the cursor is a position in
  // this copy of its ids, taken in map order (a release keeps an id's place).
  const std::vector<std::string> ids = _graph._nodes.keys();
  const auto total = static_cast<std::int64_t>(ids.size());
  std::int64_t cursor = _cursor;
  if (total > 0) {
    // The map may have shrunk since the last run: a cursor of 12 over 10 ids starts again at 0.
    if (cursor >= total) cursor = 0;
    // Capping at the number of ids keeps one run from wrapping round to an id it has already
    // examined.
    const std::int64_t limit = std::min(_scan_limit, total);
    for (std::int64_t offset = 0; offset < limit; ++offset) {
      // Tested before `scanned` grows, so the id that did not fit the budget is the first one of
      // the next run. With a budget of 4 over ten releasable nodes, ids 0 to 3 are examined and
      // the cursor becomes 4.
      if (report.released >= _budget) break;
      ++report.scanned;
      _consider(ids[static_cast<std::size_t>((cursor + offset) % total)], report, released_now);
    }
    // Advances by the ids really examined, not by the limit: from 8, five ids out of 10 lead to 13
    // % 10 = 3.
    cursor = (cursor + report.scanned) % total;
  }
  _cursor = cursor;
  // Replaces the old set instead of adding to it, so the next run measures re-entry against this
  // run's releases alone.
  _released_ids = std::move(released_now);

  _contract.observe("release_reentry_pct", report.reentry_pct);
  report.breached = _contract.check(fmt::format("{} released, {} B, {}/{} back", report.released,
                                                report.bytes_released, report.reentered, report.tracked));
  return report;
}

void MaterializationReleasePolicy::_consider(const std::string& node_id, ReleaseReport& report,
                                             std::unordered_set<std::string>& released_now) {
  // This copy is one of the holders counted below, and it keeps the record alive after _release
  // has put the stub in its place in the map.
  std::shared_ptr<MemoryNode> node = _graph._nodes.get_raw(node_id);
  if (!node || !node->_materialized) return;
  // The first guard that applies decides the counter: a node both hot and pending counts as hot.
  if (_graph._hot_cache.contains(node_id)) {
    ++report.skipped_hot;
    return;
  }
  // Paging the node in again reads the stored row, so a change not yet written would be lost with
  // the record.
  if (_is_unpersisted(node_id)) {
    ++report.skipped_unpersisted;
    return;
  }
  // The stub map says has_spec 0 and has no place for an episodic context, so a stub of such a
  // node would misdescribe it.
  if (node_carries_spec(*node) || node->episodic_context) {
    ++report.skipped_spec;
    return;
  }
  if (_is_store_encrypted(*node)) {
    ++report.skipped_encrypted;
    return;
  }
  // The node map and `node` hold it; the probe of the count is the third.
  const std::int64_t holders = static_cast<std::int64_t>(node.use_count()) + 1;
  if (holders > RELEASE_REFCOUNT_BASELINE) {
    ++report.skipped_referenced;
    return;
  }
  const auto freed = _release(node_id, node);
  // Tests for a missing value, not for zero: with byte measuring off a successful release returns
  // 0 and must still be counted.
  if (!freed) return;
  ++report.released;
  report.bytes_released += *freed;
  released_now.insert(node_id);
  // The guard above found the id in none of these sets, so a hit here means the release itself
  // left a pending change behind, for instance through a hook called while the stub was indexed.
  if (_graph._added_nodes.contains(node_id) || _graph._blob_changed_nodes.contains(node_id) ||
      _graph._dirty_nodes.contains(node_id)) {
    _contract.observe("released_unpersisted_nodes", 1);
  }
}

bool MaterializationReleasePolicy::_is_resident(const std::string& nid) const {
  const auto node = _graph._nodes.get_raw(nid);
  return node && node->_materialized;
}

bool MaterializationReleasePolicy::_is_unpersisted(const std::string& node_id) const {
  return _graph._dirty_nodes.contains(node_id) || _graph._added_nodes.contains(node_id) ||
         _graph._blob_changed_nodes.contains(node_id);
}

bool MaterializationReleasePolicy::_is_store_encrypted(const MemoryNode& node) const {
  // Without encryption on the node map, or without a manager to ask, no node counts as sealed.
  if (!_graph._nodes.encrypted() || !_graph._encryption_manager) return false;
  try {
    return _graph._encryption_manager->should_encrypt(node.sensitivity);
  } catch (...) {
    return true;  // when in doubt the node is sealed: leave it alone
  }
}

std::optional<std::int64_t> MaterializationReleasePolicy::_release(const std::string& node_id,
                                                                   const std::shared_ptr<MemoryNode>& node) {
  std::shared_ptr<MemoryNode> stub;
  try {
    // The node's own class builds the stub, so a derived class gets one of its kind. Building it
    // before the graph is touched means a failure here leaves the node fully in place.
    stub = node->node_class().from_stub(_project_stub(*node));
    // A null stub is turned into an exception so that it takes the same path as a throwing class:
    // one warning and no release.
    if (!stub) throw InvalidValueError("the node class built no stub");
  } catch (const std::exception& e) {
    materialization_release_logger()->warn("[IBA-22] could not project a stub for {}; left materialized\n{}",
                                           utf8_cut(node_id, 8), exception_trace(e));
    return std::nullopt;
  }
  // These fields are not in the stub map, so they are copied by hand. It must happen before
  // _index_node_add below, or the node would be missing from its domain and source project
  // indexes.
  stub->context.domain = node->context.domain;
  stub->provenance.source_project = node->provenance.source_project;
  // The decay agent decays a stub at its own rate, as it did the record.
  stub->temporal.streaming_decay_rate = node->temporal.streaming_decay_rate;
  const std::int64_t before = _measure_bytes ? _deep_size(*node) : 0;

  // The order matters: the old index entries go while the map still holds the full record, then
  // the stub takes its place, and last the stub is indexed.
  _graph._index_node_full_remove(node_id);
  _graph._nodes.set(node_id, stub);
  _graph._index_node_add(stub);
  _graph._node_state_snapshot.insert_or_assign(node_id, stub->state);
  _graph._node_classification_snapshot.insert_or_assign(node_id, stub->epistemic.classification);
  _graph._materialized_ids.erase(node_id);
  // _consider let the node through without a dirty mark, so this can only clear one set during the
  // swap.
  _graph._dirty_nodes.erase(node_id);

  if (!_measure_bytes) return 0;
  // Both sides are estimates, so a stub that measures larger than the record is reported as 0
  // rather than as a negative gain.
  return std::max<std::int64_t>(0, before - _deep_size(*stub));
}

Json MaterializationReleasePolicy::_project_stub(const MemoryNode& node) {
  // The embedding is left out. The content is kept, so a stub can still show its text without a
  // read from storage.
  Json stub = Json::object();
  stub["id"] = node.id;
  stub["content"] = node.content;
  stub["memory_kind"] = std::string(to_string(node.memory_kind));
  stub["epistemic_classification"] = std::string(to_string(node.epistemic.classification));
  stub["state"] = std::string(to_string(node.state));
  stub["created_at"] = format_iso(node.temporal.created_at);
  stub["accessibility"] = node.accessibility;
  stub["salience_score"] = node.salience.score;
  stub["cluster_id"] = optional_text(node.cluster_id);
  stub["is_gateway"] = node.is_gateway ? 1 : 0;
  stub["last_accessed"] = format_iso(node.temporal.last_accessed);
  stub["access_count"] = node.temporal.access_count;
  stub["superseded_by"] = optional_text(node.superseded_by);
  stub["supersedes"] = optional_text(node.supersedes);
  stub["significant"] = node.significant ? 1 : 0;
  stub["decay_resistance"] = node.decay_resistance;
  // Fixed at 0, which holds because _consider turns away nodes that carry a spec before a stub is
  // made.
  stub["has_spec"] = 0;
  stub["sensitivity"] = optional_text(node.sensitivity);
  stub["consolidated_at"] = optional_time(node.temporal.consolidated_at);
  return stub;
}

}  // namespace vorna::core
