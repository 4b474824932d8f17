// The edge store of MemoryGraph: adding, reading, weighting and removing edges.

#include "vorna/core/graph.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/interrupt.h"
#include "vorna/base/slices.h"
#include "vorna/base/text.h"

namespace vorna::core {

void MemoryGraph::remove_edge_from_sets(const std::string& edge_id) {
  _dirty_edges.erase(edge_id);
  _added_edges.erase(edge_id);
  _blob_changed_edges.erase(edge_id);
  _deleted_edges.insert(edge_id);
}

void MemoryGraph::add_edge(const EdgePtr& edge, bool emit_created) {
  if (!edge) throw InvalidValueError("edge must not be null");
  const std::string& eid = edge->id;
  // Interned before the checks: an id refused below is released by the
  // next reclaim like any id nobody holds.
  const std::uint32_t slot = _edge_names->intern(eid);
  if (_edges.contains_slot(slot)) throw InvalidValueError("Edge with ID " + eid + " already exists");
  const auto source = _nodes.present_slot(edge->source_node);
  if (!source) throw NotFoundError("Source node " + edge->source_node + " not found");
  const auto target = _nodes.present_slot(edge->target_node);
  if (!target) throw NotFoundError("Target node " + edge->target_node + " not found");

  _edges.insert(edge, slot, *source, *target);
  link_and_index_edge(slot);
  _edges.set_committed_weight(slot, edge->weight.current);
  _dirty_edges.insert_slot(slot);
  _added_edges.insert_slot(slot);
  _deleted_edges.erase_slot(slot);
  if (!emit_created || !_event_bus) return;

  Json created = Json::object();
  created["edge_id"] = eid;
  created["source_node"] = edge->source_node;
  created["target_node"] = edge->target_node;
  created["relationship_type"] = std::string(core::to_string(edge->relationship.type));
  created["weight"] = edge->weight.current;
  _emit_event(events::EventType::EDGE_CREATED, std::move(created));

  if (edge->relationship.type == RelationshipType::CONTRADICTS) {
    // The description shows what a reader of the graph may see: the
    // preview, which never opens a sealed content.
    std::vector<std::string> parts;
    for (const std::string* end : {&edge->source_node, &edge->target_node}) {
      if (NodePtr node = get_node(*end)) parts.push_back(utf8_cut(_get_content_preview(*end, *node), 80));
    }
    std::string description;
    if (parts.empty()) {
      description = "unknown";
    } else {
      description = parts.front();
      for (std::size_t i = 1; i < parts.size(); ++i) description += " vs " + parts[i];
    }
    Json data = Json::object();
    data["edge_id"] = eid;
    data["node_ids"] = Json::array({edge->source_node, edge->target_node});
    data["source_node"] = edge->source_node;
    data["target_node"] = edge->target_node;
    data["description"] = description;
    _emit_event(events::EventType::CONTRADICTION_DETECTED, std::move(data));
  }
}

void MemoryGraph::link_and_index_edge(std::uint32_t edge_slot) {
  _graph.add_link_slots(_edges.source_slot(edge_slot), _edges.target_slot(edge_slot), edge_slot);
  _index_edge_add(edge_slot);
}

void MemoryGraph::_index_edge_add(std::uint32_t edge_slot) {
  _edges_by_type[_edges.type(edge_slot)].insert_slot(edge_slot);
  const std::uint32_t source = _edges.source_slot(edge_slot);
  const std::uint32_t target = _edges.target_slot(edge_slot);
  _edges_by_node.add(source, edge_slot);
  if (target != source) _edges_by_node.add(target, edge_slot);
}

void MemoryGraph::_index_edge_remove(std::uint32_t edge_slot) {
  _edges_by_type[_edges.type(edge_slot)].erase_slot(edge_slot);
  _edges_by_node.remove(_edges.source_slot(edge_slot), edge_slot);
  _edges_by_node.remove(_edges.target_slot(edge_slot), edge_slot);
}

void MemoryGraph::_index_edge_retype(std::uint32_t edge_slot, RelationshipType new_type) {
  const RelationshipType old_type = _edges.type(edge_slot);
  if (old_type == new_type) return;
  _edges_by_type[old_type].erase_slot(edge_slot);
  _edges_by_type[new_type].insert_slot(edge_slot);
  _edges.set_type(edge_slot, new_type);
}

std::size_t MemoryGraph::_admit_stored_edges(std::vector<EdgeValues>& edges) {
  std::vector<std::vector<EdgeValues>> parts(1);
  parts.front().swap(edges);
  const std::size_t admitted = _admit_stored_edges(parts);
  edges.swap(parts.front());
  return admitted;
}

std::size_t MemoryGraph::_admit_stored_edges(std::vector<std::vector<EdgeValues>>& parts) {
  // Rows this many are admitted in steps over all rows, most of them on
  // several threads.
  constexpr std::size_t LARGE = 4096;
  std::size_t count = 0;
  for (const auto& part : parts) count += part.size();
  if (count >= LARGE) return admit_large_edge_batch(parts, count);

  std::size_t admitted = 0;
  for (std::vector<EdgeValues>& part : parts) {
    for (EdgeValues& values : part) {
      const auto source = _nodes.present_slot(values.source_node);
      if (!source) continue;
      const auto target = _nodes.present_slot(values.target_node);
      if (!target) continue;
      const std::uint32_t slot = _edge_names->intern(values.id);
      if (_edges.contains_slot(slot)) continue;
      const double weight = values.weight.current;
      _edges.insert(std::move(values), slot, *source, *target);
      link_and_index_edge(slot);
      _edges.set_committed_weight(slot, weight);
      ++admitted;
    }
    std::vector<EdgeValues>().swap(part);
  }
  return admitted;
}

namespace {

// The runs of node slots that step 4 of a large edge batch shares out, for
// each thread.
constexpr std::size_t LIST_RUNS_PER_THREAD = 4;

// Cuts the node slots [0, weights.size()) into at most `slices` runs of
// about equal total weight; the bounds of the runs, first 0 and last the
// size. A slot heavier than a run's share makes a run of its own.
std::vector<std::size_t> balanced_bounds(const std::vector<std::uint32_t>& weights, std::size_t slices) {
  std::uint64_t total = 0;
  for (std::uint32_t w : weights) total += w;
  std::vector<std::size_t> bounds{0};
  const std::uint64_t share = total / std::max<std::size_t>(1, slices) + 1;
  std::uint64_t run = 0;
  for (std::size_t slot = 0; slot < weights.size(); ++slot) {
    run += weights[slot];
    if (run >= share && bounds.size() < slices) {
      bounds.push_back(slot + 1);
      run = 0;
    }
  }
  if (bounds.back() != weights.size()) bounds.push_back(weights.size());
  return bounds;
}

}  // namespace

std::size_t MemoryGraph::admit_large_edge_batch(std::vector<std::vector<EdgeValues>>& parts, std::size_t count) {
  constexpr std::uint32_t ABSENT = 0xFFFFFFFFU;
  // The steps below take every core: at boot they share them only with
  // the read of the nodes' index fields, which waits for nothing of theirs.
  const std::size_t workers = all_core_slice_workers();
  // Where each part's rows start among all rows: the threads take slices
  // of all rows at once, across the parts' bounds.
  std::vector<std::size_t> starts;
  starts.reserve(parts.size() + 1);
  starts.push_back(0);
  for (const auto& part : parts) starts.push_back(starts.back() + part.size());
  // The part that holds row `at`; row_at steps `p`, a part at or before
  // the row's, on to it and answers the row.
  auto part_of = [&](std::size_t at) {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
  };
  auto row_at = [&](std::size_t& p, std::size_t at) -> EdgeValues& {
    while (at >= starts[p + 1]) ++p;
    return parts[p][at - starts[p]];
  };

  // Step 1, on several threads: the node slots of every row's ends (source
  // ABSENT for a row with an end not in the node map) and the hash of the
  // id of every row that has both. The look-ups only read the node map and
  // its interner, and the writer waits for them, so nothing changes either
  // meanwhile. The encrypted node form answers on this thread only. Each
  // end's hash is worked out a few rows ahead, where it starts loading the
  // table bucket its look-up reads, and is kept in the row's place until
  // that look-up. A row whose source is the row before's (a memory's edges
  // are mostly stored together) takes that row's answer: the text compare
  // costs less than a look-up.
  struct Resolved {
    std::uint32_t source;
    std::uint32_t target;
    std::uint32_t hash;
  };
  auto resolved = std::make_unique_for_overwrite<Resolved[]>(count);
  {
    constexpr std::size_t AHEAD = 8;
    auto resolve = [&](std::size_t begin, std::size_t end) {
      std::size_t ahead_part = part_of(begin);
      std::size_t part = ahead_part;
      const std::string* ahead_source = nullptr;  // the source of the row start_row saw last
      auto start_row = [&](std::size_t at) {
        const EdgeValues& row = row_at(ahead_part, at);
        Resolved& r = resolved[at];
        if (ahead_source == nullptr || row.source_node != *ahead_source) {
          r.source = IdInterner::hash(row.source_node);
          _nodes.prefetch(r.source);
        }
        ahead_source = &row.source_node;
        r.target = IdInterner::hash(row.target_node);
        _nodes.prefetch(r.target);
      };
      const std::string* last_source = nullptr;  // the source of the row before, answered by last_slot
      std::optional<std::uint32_t> last_slot;
      step_interruption_point();
      for (std::size_t at = begin; at < std::min(end, begin + AHEAD); ++at) start_row(at);
      for (std::size_t at = begin; at < end; ++at) {
        if (at + AHEAD < end) start_row(at + AHEAD);
        const EdgeValues& row = row_at(part, at);
        Resolved& r = resolved[at];
        if (last_source == nullptr || row.source_node != *last_source) {
          last_slot = _nodes.present_slot(row.source_node, r.source);
        }
        last_source = &row.source_node;
        const std::optional<std::uint32_t> source = last_slot;
        const auto target = source ? _nodes.present_slot(row.target_node, r.target) : std::nullopt;
        if (!target) {
          r = {ABSENT, ABSENT, 0};
          continue;
        }
        r = {*source, *target, IdInterner::hash(row.id)};
      }
    };
    // In chunks taken as threads come free: the look-ups' cost follows the
    // node map's memory, and a slice cut once waits on its slowest thread.
    run_in_chunks(count, _nodes.encrypted() ? 1 : workers, 1 << 15, "vorna-edge-ends", resolve);
  }

  // A start asked to stop ends between the steps (and between chunks of
  // the steps on threads); the graph it was filling is thrown away.
  step_interruption_point();

  // How many rows join each node slot: a bound on what its edge list and
  // links grow by (a held id or a repeated pair takes less), and the weight
  // by which step 4 shares the nodes out. Every end in the node map is a
  // vertex already; each end the rows reach gets its edge list here, so
  // the threads of step 4 only fill lists that exist.
  std::vector<std::uint32_t> joins(_node_names->size(), 0);
  for (std::size_t at = 0; at < count; ++at) {
    const Resolved& r = resolved[at];
    if (r.source == ABSENT) continue;
    ++joins[r.source];
    if (r.target != r.source) ++joins[r.target];
  }
  for (std::uint32_t slot = 0; slot < joins.size(); ++slot) {
    if (joins[slot] == 0) continue;
    _graph.add_vertex_slot(slot);
    _edges_by_node.make(slot);
  }

  // Step 2: the rows' ids interned in row order, as admitting the rows one
  // by one interns them, and the rows that are admitted: those with both
  // ends whose id no held edge nor earlier row has. A slot below the range
  // the interner had before was held before only when the table holds it;
  // one at or above it is new. Into an interner that has handed out no
  // slot, all at once on the threads; else on this thread.
  const std::uint32_t old_range = _edge_names->size();
  std::vector<EdgeTable::NewRow> added_list;
  std::unique_ptr<EdgeTable::NewRow[]> listed;
  std::span<const EdgeTable::NewRow> added;
  if (old_range == 0) {
    // A graph that never held an edge interns all the ids at once, on the
    // threads, with the slots that interning them in row order gives. The
    // rows with both ends are listed first, each slice of rows where the
    // ones before it end. The slices are several for each thread, which
    // take them as they come free.
    const std::size_t slices = std::max<std::size_t>(1, std::min(workers * 8, count / 4096));
    auto slice_begin = [&](std::size_t slice) { return count * slice / slices; };
    std::vector<std::size_t> offsets(slices + 1, 0);
    run_in_chunks(slices, workers, 1, "vorna-edge-ids", [&](std::size_t first, std::size_t last) {
      for (std::size_t slice = first; slice < last; ++slice) {
        std::size_t kept = 0;
        for (std::size_t at = slice_begin(slice); at < slice_begin(slice + 1); ++at) kept += resolved[at].source != ABSENT;
        offsets[slice + 1] = kept;
      }
    });
    for (std::size_t slice = 0; slice < slices; ++slice) offsets[slice + 1] += offsets[slice];
    const std::size_t kept = offsets[slices];
    auto ids = std::make_unique_for_overwrite<std::string_view[]>(kept);
    auto hashes = std::make_unique_for_overwrite<std::uint32_t[]>(kept);
    listed = std::make_unique_for_overwrite<EdgeTable::NewRow[]>(kept);
    run_in_chunks(slices, workers, 1, "vorna-edge-ids", [&](std::size_t first, std::size_t last) {
      for (std::size_t slice = first; slice < last; ++slice) {
        const std::size_t begin = slice_begin(slice);
        std::size_t part = part_of(begin);
        std::size_t k = offsets[slice];
        for (std::size_t at = begin; at < slice_begin(slice + 1); ++at) {
          const Resolved& r = resolved[at];
          if (r.source == ABSENT) continue;
          EdgeValues& values = row_at(part, at);
          ids[k] = values.id;
          hashes[k] = r.hash;
          // The slot the row takes when no id repeats.
          listed[k] = {&values, static_cast<std::uint32_t>(k), r.source, r.target};
          ++k;
        }
      }
    });
    const std::vector<std::uint32_t> slots =
        _edge_names->intern_fresh(std::span(ids.get(), kept), std::span(hashes.get(), kept), workers);
    if (_edge_names->size() == kept) {
      added = std::span(listed.get(), kept);
    } else {
      // An id repeats: only its first row is admitted.
      added_list.reserve(kept);
      std::vector<std::uint8_t> taken(kept, 0);
      for (std::size_t k = 0; k < kept; ++k) {
        const std::uint32_t slot = slots[k];
        if (taken[slot] != 0) continue;
        taken[slot] = 1;
        added_list.push_back(listed[k]);
        added_list.back().slot = slot;
      }
      added = added_list;
    }
  } else {
    // Room first (fresh interning above makes its own, each chunk of names
    // where it fills it).
    _edge_names->reserve(count);
    added_list.reserve(count);
    std::vector<std::uint8_t> taken(std::size_t{old_range} + count, 0);
    IdInterner::Batch batch(*_edge_names);
    // The rows' ids lie all over the table: the loop starts loading the
    // bucket of a later row while it works on this one.
    constexpr std::size_t AHEAD = 32;
    std::size_t part = 0;
    for (std::size_t at = 0; at < count; ++at) {
      if (at + AHEAD < count && resolved[at + AHEAD].source != ABSENT) batch.prefetch(resolved[at + AHEAD].hash);
      const Resolved& r = resolved[at];
      if (r.source == ABSENT) continue;
      EdgeValues& values = row_at(part, at);
      const std::uint32_t slot = batch.intern(values.id, r.hash);
      if (taken[slot] != 0 || (slot < old_range && _edges.contains_slot(slot))) continue;
      taken[slot] = 1;
      added_list.push_back({&values, slot, r.source, r.target});
    }
    added = added_list;
  }
  resolved.reset();
  step_interruption_point();

  // Step 3: the rows filled on several threads, then filed by kind in
  // admission order. Nothing reads the parts once the rows are filled:
  // their memory goes back on a thread of its own (_released_edge_values),
  // and each part is left empty.
  _edges.insert_rows(added, workers);
  {
    std::vector<std::vector<EdgeValues>> taken;
    taken.reserve(parts.size());
    for (std::vector<EdgeValues>& part : parts) taken.push_back(std::exchange(part, {}));
    _released_edge_values.release(std::move(taken));
  }
  // The kinds are read from the rows on the threads. The filing reads only
  // them and the sets by kind, which step 4 does not touch: it runs in
  // order on a thread of its own beside step 4, waited for before the links
  // are settled and on every way out.
  std::vector<RelationshipType> kinds(added.size());
  run_in_chunks(added.size(), workers, 1 << 15, "vorna-edge-kinds", [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) kinds[k] = _edges.type(added[k].slot);
  });
  auto file_kinds = [&] {
    for (std::size_t k = 0; k < added.size(); ++k) _edges_by_type[kinds[k]].insert_slot(added[k].slot);
  };
  std::future<void> filing = run_beside("vorna-kind-file", file_kinds);
  if (added.empty()) return 0;

  // Step 4: each thread fills the edge lists and links of its own run of
  // node slots, and takes the references of the rows' ends there, taking
  // the edges in admission order as admitting them one by one would: every
  // list and link ends as add_link_slots and the edge index leave them. The
  // runs hold about equal numbers of joins. Each thread first gathers the
  // ends in its run node by node, each node's in admission order, then
  // files them a node at a time: each node's list, links and count are
  // then written while they are loaded. The threads touch only their own
  // vertices, lists and reference counts; the references the links take
  // are counted once they are joined. The runs are several for each
  // thread, which take them as they come free, and each run's rows are
  // sorted out first, in admission order, so that no thread reads them all.
  const std::vector<std::size_t> bounds = balanced_bounds(joins, workers * LIST_RUNS_PER_THREAD);
  const std::size_t runs = bounds.size() - 1;
  std::vector<std::uint32_t> run_of(joins.size());
  for (std::size_t run = 0; run < runs; ++run) {
    std::fill(run_of.begin() + static_cast<std::ptrdiff_t>(bounds[run]),
              run_of.begin() + static_cast<std::ptrdiff_t>(bounds[run + 1]), static_cast<std::uint32_t>(run));
  }
  // A row is listed once in the run of each of its ends.
  const RunSort by_run = sort_into_runs(added.size(), runs, workers, "vorna-edge-lists", [&](std::size_t k, auto&& add) {
    const EdgeTable::NewRow& row = added[k];
    const std::uint32_t source_run = run_of[row.source];
    add(source_run);
    if (row.target != row.source && run_of[row.target] != source_run) add(run_of[row.target]);
  });
  std::mutex pending_mutex;
  std::vector<Adjacency::PendingLinks> pending;
  run_in_chunks(runs, workers, 1, "vorna-edge-lists", [&](std::size_t first, std::size_t last) {
    for (std::size_t run = first; run < last; ++run) {
      step_interruption_point();
      const std::size_t begin = bounds[run];
      const std::size_t end = bounds[run + 1];
      // An end of a row at a node of the run: the row's edge and its other
      // end (the node itself for a row from a node to itself).
      struct End {
        std::uint32_t edge;
        std::uint32_t other;
      };
      // Where each node's ends start: a node has at most its joins.
      std::vector<std::size_t> start(end - begin + 1, 0);
      for (std::size_t slot = begin; slot < end; ++slot) start[slot - begin + 1] = start[slot - begin] + joins[slot];
      auto ends = std::make_unique_for_overwrite<End[]>(start.back());
      std::vector<std::uint32_t> gathered(end - begin, 0);
      auto gather = [&](std::uint32_t at, std::uint32_t edge, std::uint32_t other) {
        const std::size_t i = at - begin;
        ends[start[i] + gathered[i]++] = {edge, other};
      };
      // Each end filed below takes a reference to its edge once the links are
      // settled (the filing notes one per end, unless a link already named
      // the edge). They are noted here in admission order too, as the edges'
      // slots go, so that settling them reads the counts in order rather than
      // node by node: the same references, when the filing noted one per end.
      Adjacency::PendingLinks mine;
      for (std::size_t i = by_run.begin[run]; i < by_run.begin[run + 1]; ++i) {
        const EdgeTable::NewRow& row = added[by_run.items[i]];
        if (row.source >= begin && row.source < end) {
          gather(row.source, row.slot, row.target);
          mine.held.push_back(row.slot);
        }
        if (row.target != row.source && row.target >= begin && row.target < end) {
          gather(row.target, row.slot, row.source);
          mine.held.push_back(row.slot);
        }
      }
      Adjacency::PendingLinks filed;
      for (std::size_t slot = begin; slot < end; ++slot) {
        if (joins[slot] == 0) continue;
        const auto at = static_cast<std::uint32_t>(slot);
        _edges_by_node.reserve(at, joins[slot]);
        _graph.reserve_links(at, joins[slot]);
        const std::size_t i = slot - begin;
        for (std::size_t e = start[i]; e < start[i] + gathered[i]; ++e) {
          const End& one = ends[e];
          _node_names->add_ref(at);
          // A row from the node to itself holds it at both ends.
          if (one.other == at) _node_names->add_ref(at);
          _edges_by_node.add(at, one.edge);
          _graph.link_end(at, one.other, one.edge, filed);
        }
      }
      if (filed.held.size() != mine.held.size()) mine.held = std::move(filed.held);
      mine.released = std::move(filed.released);
      mine.made = filed.made;
      const std::lock_guard lock(pending_mutex);
      pending.push_back(std::move(mine));
    }
  });
  if (filing.valid()) filing.get();
  _graph.settle_all(pending, workers);
  return added.size();
}

MemoryGraph::EdgePtr MemoryGraph::get_edge(std::string_view edge_id) const { return _edges.get(edge_id); }

std::vector<std::uint32_t> MemoryGraph::edge_slots_at(std::string_view node_id) const {
  auto slot = _node_names->find(node_id);
  if (!slot) return {};
  const auto list = _edges_by_node.at(*slot);
  return {list.begin(), list.end()};
}

std::size_t MemoryGraph::edge_count_at(std::string_view node_id) const {
  auto slot = _node_names->find(node_id);
  return slot ? _edges_by_node.count(*slot) : 0;
}

std::vector<std::string> MemoryGraph::edge_ids_at(std::string_view node_id) const {
  std::vector<std::string> out;
  auto slot = _node_names->find(node_id);
  if (!slot) return out;
  const auto list = _edges_by_node.at(*slot);
  out.reserve(list.size());
  for (std::uint32_t edge_slot : list) out.emplace_back(_edges.id(edge_slot));
  return out;
}

namespace {

// The first slot of the smaller sorted list that the other holds too.
std::optional<std::uint32_t> first_common_slot(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const auto smaller = a.size() <= b.size() ? a : b;
  const auto larger = a.size() <= b.size() ? b : a;
  for (std::uint32_t slot : smaller) {
    if (std::binary_search(larger.begin(), larger.end(), slot)) return slot;
  }
  return std::nullopt;
}

}  // namespace

MemoryGraph::EdgePtr MemoryGraph::get_edge_between(std::string_view node_a_id, std::string_view node_b_id) const {
  if (node_a_id == node_b_id) return nullptr;
  auto a = _node_names->find(node_a_id);
  auto b = _node_names->find(node_b_id);
  if (!a || !b) return nullptr;
  auto common = first_common_slot(_edges_by_node.at(*a), _edges_by_node.at(*b));
  return common ? _edges.get(*common) : nullptr;
}

void MemoryGraph::update_edge(const EdgePtr& edge, bool blob_changed, bool emit_events) {
  if (!edge) throw InvalidValueError("edge must not be null");
  const std::string eid = edge->id;
  const auto slot = _edges.slot_of(eid);
  if (!slot) throw NotFoundError("Edge " + eid + " not found");
  const double old_weight = _edges.committed_weight(*slot);
  _index_edge_retype(*slot, edge->relationship.type);
  _edges.replace_record(*slot, edge);
  _edges.set_committed_weight(*slot, edge->weight.current);
  _dirty_edges.insert_slot(*slot);
  if (blob_changed) _blob_changed_edges.insert(eid);
  if (!emit_events || !_event_bus) return;

  Json updated = Json::object();
  updated["edge_id"] = eid;
  updated["source_node"] = edge->source_node;
  updated["target_node"] = edge->target_node;
  updated["weight"] = edge->weight.current;
  _emit_event(events::EventType::EDGE_UPDATED, std::move(updated));
  const double new_weight = edge->weight.current;
  if (new_weight != old_weight) {
    Json data = Json::object();
    data["edge_id"] = eid;
    data["old_weight"] = old_weight;
    data["new_weight"] = new_weight;
    _emit_event(new_weight > old_weight ? events::EventType::EDGE_STRENGTHENED : events::EventType::EDGE_DECAYED,
                std::move(data));
  }
}

MemoryGraph::EdgePtr MemoryGraph::set_edge_weight(std::string_view edge_id, double new_weight) {
  EdgePtr edge = get_edge(edge_id);
  if (!edge) throw NotFoundError("Edge " + std::string(edge_id) + " not found");
  edge->weight.current = new_weight;
  edge->weight.peak = std::max(edge->weight.peak, new_weight);
  update_edge(edge);
  return edge;
}

MemoryGraph::EdgePtr MemoryGraph::remove_edge(std::string_view edge_id) {
  const std::string eid(edge_id);
  const auto slot = _edges.slot_of(eid);
  if (!slot) return nullptr;
  EdgePtr edge = _edges.get(*slot);
  const std::uint32_t source = _edges.source_slot(*slot);
  const std::uint32_t target = _edges.target_slot(*slot);
  _index_edge_remove(*slot);
  _edges.drop(*slot);
  if (_graph.remove_link_slots(source, target)) {
    if (source != target) {
      // A parallel edge between the same pair keeps the pair linked.
      if (auto other = first_common_slot(_edges_by_node.at(source), _edges_by_node.at(target))) {
        _graph.add_link_slots(_edges.source_slot(*other), _edges.target_slot(*other), *other);
      }
    } else {
      // A second self-loop of the same node keeps the self-link.
      for (std::uint32_t other : _edges_by_node.at(source)) {
        if (_edges.source_slot(other) == _edges.target_slot(other)) {
          _graph.add_link_slots(source, source, other);
          break;
        }
      }
    }
  }
  remove_edge_from_sets(eid);
  if (_event_bus) {
    Json data = Json::object();
    data["edge_id"] = eid;
    data["source_node"] = edge->source_node;
    data["target_node"] = edge->target_node;
    _emit_event(events::EventType::EDGE_REMOVED, std::move(data));
  }
  _release_unused_ids();
  return edge;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_neighbors(std::string_view node_id) const {
  std::vector<NodePtr> out;
  for (const std::string& id : _graph.neighbors(node_id)) {
    if (NodePtr node = _nodes.get(id)) out.push_back(std::move(node));
  }
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_edges_for_node(std::string_view node_id) const {
  std::vector<EdgePtr> out;
  auto slot = _node_names->find(node_id);
  if (!slot) return out;
  const auto list = _edges_by_node.at(*slot);
  out.reserve(list.size());
  for (std::uint32_t edge_slot : list) out.push_back(_edges.get(edge_slot));
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::peek_edges_for_node(std::string_view node_id) const {
  std::vector<EdgePtr> out;
  auto slot = _node_names->find(node_id);
  if (!slot) return out;
  const auto list = _edges_by_node.at(*slot);
  out.reserve(list.size());
  for (std::uint32_t edge_slot : list) out.push_back(_edges.peek(edge_slot));
  return out;
}

}  // namespace vorna::core
