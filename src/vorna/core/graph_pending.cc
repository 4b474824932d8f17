// Pending-change sets of MemoryGraph: the table of the twelve sets and what reads and clears them.

#include "vorna/core/graph.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace vorna::core {

namespace {

// The sets that count as work still to write (the others only qualify it).
constexpr std::string_view kWriteSets[] = {"dirty_nodes",   "dirty_edges",   "dirty_clusters",
                                           "deleted_nodes", "deleted_edges", "deleted_clusters"};

}  // namespace

// Every captured set gets an entry under its own key, empty ones included, so a reader of the
// result can tell an empty set from an unknown key.
PendingChanges PendingSnapshot::to_changes() const {
  PendingChanges out;
  out.sets.reserve(_sets.size());
  for (const Set& set : _sets) {
    // A node or edge set's names are read under the copy's pin, with no
    // graph mutex needed.
    out.sets.emplace_back(set.key, set.of_ids ? set.ids.to_unordered_set() : set.texts);
  }
  return out;
}

// A captured set fills either ids or texts and leaves the other empty, so adding both sizes counts
// each entry once. The same id held in two sets counts twice: a node in both dirty_nodes and
// added_nodes adds 2.
std::size_t PendingSnapshot::size() const noexcept {
  std::size_t total = 0;
  for (const Set& set : _sets) total += set.ids.size() + set.texts.size();
  return total;
}

// Graph is a template parameter so that const readers and the clearing methods share one table.
// The sets are not all of one type, so f has to be a generic callable. The key strings are matched
// against kWriteSets and the keys of PersistedIds; a key renamed here alone would simply stop
// matching there, with no error.
template <class Graph, class F>
void MemoryGraph::for_each_pending_set(Graph& graph, F&& f) {
  f(std::string_view("dirty_nodes"), graph._dirty_nodes);
  f(std::string_view("added_nodes"), graph._added_nodes);
  f(std::string_view("dirty_edges"), graph._dirty_edges);
  f(std::string_view("added_edges"), graph._added_edges);
  f(std::string_view("blob_changed_edges"), graph._blob_changed_edges);
  f(std::string_view("dirty_clusters"), graph._dirty_clusters);
  f(std::string_view("deleted_nodes"), graph._deleted_nodes);
  f(std::string_view("deleted_edges"), graph._deleted_edges);
  f(std::string_view("deleted_clusters"), graph._deleted_clusters);
  f(std::string_view("classification_changed"), graph._classification_changed_nodes);
  f(std::string_view("state_changed"), graph._state_changed_nodes);
  f(std::string_view("blob_changed"), graph._blob_changed_nodes);
}

// Only the six sets in kWriteSets decide the answer. A graph whose only entries are in added_nodes
// or blob_changed reports false.
bool MemoryGraph::has_pending_changes() const {
  bool pending = false;
  for_each_pending_set(*this, [&](std::string_view key, const auto& set) {
    if (std::find(std::begin(kWriteSets), std::end(kWriteSets), key) != std::end(kWriteSets) && !set.empty()) {
      pending = true;
    }
  });
  return pending;
}

PendingChanges MemoryGraph::get_pending_changes() const { return snapshot_pending_changes().to_changes(); }

PendingSnapshot MemoryGraph::snapshot_pending_changes() const {
  PendingSnapshot out;
  out._sets.reserve(12);
  for_each_pending_set(*this, [&](std::string_view key, const auto& set) {
    // The reference is used only inside this call, before the next emplace_back, so it would stay
    // valid even if the table outgrew the reserved capacity.
    PendingSnapshot::Set& taken = out._sets.emplace_back();
    taken.key = std::string(key);
    // The branch is chosen at compile time because an IdSet and a text set go to different
    // members; of_ids records the choice for to_changes.
    if constexpr (std::is_same_v<std::decay_t<decltype(set)>, IdSet>) {
      taken.ids = set;  // a copy of the slots that pins their names
      taken.of_ids = true;
    } else {
      taken.texts = set;
    }
  });
  return out;
}

Json MemoryGraph::get_pending_change_counts() const {
  Json counts = Json::object();
  std::int64_t total = 0;
  // Walking kWriteSets on the outside inserts the counts in that order, and all six keys appear
  // even at zero. With 3 dirty_nodes and 1 deleted_edges, total is 4.
  for (std::string_view wanted : kWriteSets) {
    for_each_pending_set(*this, [&](std::string_view key, const auto& set) {
      if (key != wanted) return;
      counts[std::string(key)] = static_cast<std::int64_t>(set.size());
      total += static_cast<std::int64_t>(set.size());
    });
  }
  counts["total"] = total;
  return counts;
}

// True only for a held stub that appears in none of the twelve sets, including those
// has_pending_changes ignores. An id with no record gives false, not an error.
bool MemoryGraph::is_untouched_stub(std::string_view node_id) const {
  if (_materialized_ids.contains(node_id) || _dirty_access_counters.contains(node_id)) return false;
  NodePtr record = _nodes.get_raw(node_id);
  if (!record || !is_stub(*record)) return false;
  const std::string id(node_id);
  bool pending = false;
  for_each_pending_set(*this, [&](std::string_view, const auto& set) { pending = pending || set.contains(id); });
  return !pending;
}

void MemoryGraph::clear_pending_changes() {
  // The sets are emptied before the compaction and release steps, so those steps run with no
  // pending entry left. _stub_admission_dirty is outside the table and needs its own clear.
  for_each_pending_set(*this, [](std::string_view, auto& set) { set.clear(); });
  _stub_admission_dirty.clear();
  _compact_edge_records();
  _compact_node_records();
  _release_unused_ids();
}

// Removes just the listed ids, so changes recorded under other ids stay pending. Matching is by
// set key and id alone.
void MemoryGraph::clear_persisted_changes(const PersistedIds& persisted, bool compact) {
  for_each_pending_set(*this, [&](std::string_view key, auto& set) {
    auto it = persisted.find(std::string(key));
    // This leaves the lambda, not the method: a set without a key in persisted is kept whole, and
    // the walk goes on to the next one.
    if (it == persisted.end()) return;
    for (const std::string& id : it->second) set.erase(id);
  });
  if (!compact) return;
  _compact_edge_records();
  _compact_node_records();
  _release_unused_ids();
}

void MemoryGraph::clear_persisted_changes(const PendingChanges& persisted) {
  PersistedIds ids;
  for (const auto& [key, set] : persisted.sets) ids[key] = std::vector<std::string>(set.begin(), set.end());
  clear_persisted_changes(ids);
}

void MemoryGraph::mark_node_for_persist(std::string_view node_id) {
  _dirty_nodes.insert(node_id);
  // An explicit mark takes the node out of the stub-admission set, so it no longer counts as dirty
  // merely through admission.
  _stub_admission_dirty.erase(node_id);
  _blob_changed_nodes.insert(node_id);
}

void MemoryGraph::mark_edge_for_persist(std::string_view edge_id) {
  _dirty_edges.insert(edge_id);
  _blob_changed_edges.insert(edge_id);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_dirty_nodes() const {
  std::vector<NodePtr> out;
  for (const IdText& id : _dirty_nodes) {
    // A dirty id for which the node map gives no record is skipped, so the list can be shorter
    // than the set.
    if (NodePtr node = _nodes.get(id)) out.push_back(std::move(node));
  }
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_dirty_edges() const {
  std::vector<EdgePtr> out;
  _dirty_edges.for_each_slot([&](std::uint32_t slot) {
    // The slot is tested first because a dirty entry can outlive its edge record.
    if (_edges.contains_slot(slot)) out.push_back(_edges.get(slot));
  });
  return out;
}

}  // namespace vorna::core
