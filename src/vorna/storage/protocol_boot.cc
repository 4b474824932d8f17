// The graph-level algorithms of the storage contract: whole-graph load and
// save, the batch fetch, and the demand-paged boot.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/base/thread.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/boot_stubs.h"
#include "vorna/storage/boot_warmup.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_range_scan.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& boot_logger() {
  static const auto& logger = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.protocol"));
  return logger;
}

std::int64_t count_of(const Json& counts, const char* key) {
  auto it = counts.find(key);
  if (it == counts.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

// The dependencies of a node's goal: the spec's "goal" member and the goal's
// "dependencies" list, read through the node's own map form so that a
// host's node class with a richer spec is honoured. A plain spec carries no
// goal, and then there are none.
std::vector<std::string> goal_dependencies(const core::MemoryNode& node) {
  std::vector<std::string> out;
  std::optional<Json> spec = node.get_field("spec");
  if (!spec || !spec->is_object()) return out;
  auto goal = spec->find("goal");
  if (goal == spec->end() || !goal->is_object()) return out;
  auto deps = goal->find("dependencies");
  if (deps == goal->end() || !deps->is_array()) return out;
  for (const Json& dep : *deps) {
    if (dep.is_string()) out.push_back(dep.get<std::string>());
  }
  return out;
}

// ---- The steps of the demand-paged boot, in the order it runs them ----

// What the stub pass learned beyond the stubs themselves.
struct StubPass {
  std::int64_t count = 0;
  // Nodes whose stub says they hold a spec: materialized right after.
  std::vector<std::string> spec_ids;
  // Stubs that carry no last access: the node record fills one in, but such
  // a node was never read and is no warm-up candidate.
  std::unordered_set<std::string> never_accessed;
};

// Admits the stubs in the pass's order. Stubs held as their values are
// admitted together as rows, and so are records from the default stub
// builder (their checks share threads); a host's records one by one, as its
// node class may not be safe to read from other threads. Answers the
// records, which the stubs no longer hold: as long as the caller holds them
// the graph keeps them as they are (StubTable).
std::vector<NodePtr> admit_stub_batch(core::MemoryGraph& graph, StubPass& pass, std::vector<BootStub>& stubs,
                                      bool together) {
  std::vector<NodePtr> records;
  std::vector<core::StoredStub*> values;
  // The records from `first` on, then the values, each run in order.
  auto admit_records = [&](std::size_t first) {
    if (together && first == 0) {
      pass.count += static_cast<std::int64_t>(graph.admit_stored_nodes(records));
      return;
    }
    if (together) {
      const std::vector<NodePtr> run(records.begin() + static_cast<std::ptrdiff_t>(first), records.end());
      pass.count += static_cast<std::int64_t>(graph.admit_stored_nodes(run));
      return;
    }
    for (std::size_t i = first; i < records.size(); ++i) {
      graph.add_node(records[i], /*skip_dedup=*/true, /*emit_created=*/false);
      ++pass.count;
    }
  };
  auto admit_values = [&] {
    pass.count += static_cast<std::int64_t>(graph.admit_stored_stubs(values));
    values.clear();
  };
  std::size_t run_start = 0;  // where the records not admitted yet begin
  for (BootStub& stub : stubs) {
    const std::string* id = stub.id();
    if (id == nullptr) continue;
    if (stub.never_accessed) pass.never_accessed.insert(*id);
    if (stub.has_spec) pass.spec_ids.push_back(*id);
    if (stub.compact) {
      if (run_start < records.size()) {
        admit_records(run_start);
        run_start = records.size();
      }
      values.push_back(&stub.values);
    } else {
      if (!values.empty()) admit_values();
      records.push_back(std::move(stub.node));
    }
  }
  if (!values.empty()) admit_values();
  if (run_start < records.size()) admit_records(run_start);
  return records;
}

// Step 1: every stored node enters the graph as a stub. Duplicate refusal
// stays off: two stored memories with equal content are both real rows
// (their edges refer to both), and refusing one here would drop it and its
// edges from the graph for good.
StubPass admit_stubs(StorageBackend& store, core::MemoryGraph& graph) {
  StubPass pass;
  const core::NodeClass& node_class = core::get_node_class();
  // A class without its own stub builder gets its records straight from the
  // store's typed columns when the store can read them so.
  if (!node_class.custom_from_stub) {
    if (std::optional<std::vector<BootStub>> stubs = store.load_boot_stubs(node_class)) {
      step_interruption_point();
      // The records are let go before the pending changes are cleared, so
      // that clearing them folds the records into rows now, while the
      // edges are still being read, rather than after their admission.
      admit_stub_batch(graph, pass, *stubs, /*together=*/true);
      stubs.reset();
      graph.clear_pending_changes();
      return pass;
    }
  }
  // Stub records are built on several threads a chunk at a time and admitted
  // in row order. A host's own stub builder may not be safe to share between
  // threads: it runs on this one.
  const std::size_t workers = node_class.custom_from_stub ? 1 : default_slice_workers();
  constexpr std::size_t CHUNK = 8192;
  std::vector<Json> chunk;
  std::vector<BootStub> built;
  std::vector<NodePtr> held;  // the records of the chunk admitted last
  chunk.reserve(CHUNK);
  auto admit_chunk = [&] {
    built.clear();
    built.resize(chunk.size());
    run_in_slices(chunk.size(), workers, 512, "vorna-stubs", [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) built[i] = boot_stub_from_map(chunk[i], node_class);
    });
    held = admit_stub_batch(graph, pass, built, /*together=*/!node_class.custom_from_stub);
    chunk.clear();
  };
  auto stubs = store.iter_node_stubs();
  while (std::optional<Json> stub = stubs->next()) {
    chunk.push_back(std::move(*stub));
    if (chunk.size() == CHUNK) {
      step_interruption_point();
      admit_chunk();
    }
  }
  admit_chunk();
  graph.clear_pending_changes();
  return pass;
}

// Step 2: edges whose two ends are present (stubs count), admitted as
// compact rows: their records are built when something asks for them. The
// parts are admitted in order in one pass, each freed once it is in.
void admit_edges(std::vector<std::vector<core::EdgeValues>> parts, core::MemoryGraph& graph) {
  graph._admit_stored_edges(parts);
  graph.clear_pending_changes();
}

// Step 3: the indexes that stubs cannot fill (domains, source project) are
// completed from the stored index fields, as `read` gives them (read there,
// or by a read started before). The one guarded step: a failure leaves
// those indexes partial and the boot goes on.
// `between_batches`, when given, runs between the batches of the rows
// (MemoryGraph::complete_cold_blob_indexes).
void complete_blob_indexes(core::MemoryGraph& graph, const Clock& clock, double started,
                           const std::function<RowCursorPtr<IndexFieldRow>()>& read,
                           const std::function<void()>& between_batches = {}) {
  const auto& log = boot_logger();
  try {
    auto rows = read();
    Json counts = graph.complete_cold_blob_indexes(*rows, between_batches);
    log->info(
        "  [IBA-24] Demand-paged: blob-index completion in {:.2f}s -- {} rows, {} nodes indexed, {} with "
        "domains, {} with a source_project, {} unreadable, {} not in graph",
        clock.monotonic() - started, count_of(counts, "rows_seen"), count_of(counts, "nodes_indexed"),
        count_of(counts, "domains_found"), count_of(counts, "projects_found"), count_of(counts, "failures"),
        count_of(counts, "not_in_graph"));
  } catch (const InterruptedError&) {
    throw;  // a start asked to stop: no failure of the indexes
  } catch (const std::exception& error) {
    log->warn(
        "  [IBA-24] blob-index completion failed; domain and per-project indexes stay partial (pre-S1486 "
        "behaviour)\n{}",
        error.what());
  }
}

// Step 4: nodes holding a spec are materialized in one batch.
std::int64_t materialize_spec_nodes(core::MemoryGraph& graph, const std::vector<std::string>& spec_ids) {
  const std::int64_t materialized = graph._batch_materialize(spec_ids);
  graph.clear_pending_changes();
  return materialized;
}

// Bounds of the warm-up (the backend's constants).
struct WarmupBounds {
  int window_hours;
  std::size_t max_recent;
  std::size_t max_goal_tree;
};

// recent_warmup_candidates of a graph that seals contents in memory, read
// from every record as readers see it.
std::vector<std::string> sealed_recent_candidates(const core::MemoryGraph& graph,
                                                  const std::unordered_set<std::string>& never_accessed,
                                                  Timestamp cutoff, std::size_t limit) {
  std::vector<std::pair<std::string, Timestamp>> candidates;
  graph.node_map().for_each([&](const std::string& id, const NodePtr& node) {
    if (graph.materialized_ids().contains(id) || !node || never_accessed.contains(id)) return;
    const Timestamp last = node->temporal.last_accessed;
    if (last > cutoff) candidates.emplace_back(id, last);
  });
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const std::size_t recent_count = std::min<std::size_t>(candidates.size(), limit);
  std::vector<std::string> out;
  out.reserve(recent_count);
  for (std::size_t i = 0; i < recent_count; ++i) out.push_back(std::move(candidates[i].first));
  return out;
}

// The unread dependencies of active specs' goals, not already among the
// recent ones, up to the goal-tree cap.
std::vector<std::string> goal_tree_candidates(const core::MemoryGraph& graph, const StubPass& stubs,
                                              const std::unordered_set<std::string>& recent,
                                              const WarmupBounds& bounds) {
  std::vector<std::string> goal_tree;
  for (const std::string& spec_id : stubs.spec_ids) {
    NodePtr node = graph.node_map().get(spec_id);
    if (!node || node->state != core::NodeState::ACTIVE) continue;
    for (const std::string& dep : goal_dependencies(*node)) {
      if (graph.has_node(dep) && !graph.materialized_ids().contains(dep) && !recent.contains(dep)) {
        goal_tree.push_back(dep);
        if (goal_tree.size() >= bounds.max_goal_tree) return goal_tree;
      }
    }
  }
  return goal_tree;
}

// Step 5, the choice: recently read nodes and the dependencies of goals,
// each id once.
DeferredWarmup choose_warmup(const core::MemoryGraph& graph, const StubPass& stubs, Timestamp now,
                             const WarmupBounds& bounds) {
  DeferredWarmup chosen;
  const Timestamp cutoff = now.plus_seconds(-3600.0 * bounds.window_hours);
  std::vector<std::string> warmup_ids =
      recent_warmup_candidates(graph, stubs.never_accessed, cutoff, bounds.max_recent);
  chosen.recent = warmup_ids.size();
  const std::unordered_set<std::string> recent_set(warmup_ids.begin(), warmup_ids.end());
  std::vector<std::string> goal_tree = goal_tree_candidates(graph, stubs, recent_set, bounds);
  chosen.goal_tree = goal_tree.size();
  warmup_ids.insert(warmup_ids.end(), goal_tree.begin(), goal_tree.end());

  std::unordered_set<std::string> seen;
  for (std::string& id : warmup_ids) {
    if (seen.insert(id).second) chosen.ids.push_back(std::move(id));
  }
  return chosen;
}

void log_warmup(std::int64_t warmed, double seconds, const DeferredWarmup& chosen) {
  if (warmed <= 0) return;
  boot_logger()->info("  Demand-paged: {} warmup nodes materialized in {:.2f}s ({} recent, {} goal-tree)", warmed,
                      seconds, chosen.recent, chosen.goal_tree);
}

// Step 5, in place: the chosen nodes are materialized.
std::int64_t warm_up(core::MemoryGraph& graph, const DeferredWarmup& chosen) {
  if (chosen.ids.empty()) return 0;
  const std::int64_t warmed = graph._batch_materialize(chosen.ids);
  graph.clear_pending_changes();
  return warmed;
}

void log_left_out(std::int64_t dropped) {
  if (dropped <= 0) return;
  boot_logger()->warn("  Demand-paged: {} node(s) left out: their records did not open and are quarantined",
                      dropped);
}

}  // namespace

std::vector<std::string> recent_warmup_candidates(const core::MemoryGraph& graph,
                                                  const std::unordered_set<std::string>& never_accessed,
                                                  Timestamp cutoff, std::size_t limit) {
  const core::NodeMap& nodes = graph.node_map();
  if (nodes.encrypted()) return sealed_recent_candidates(graph, never_accessed, cutoff, limit);
  if (limit == 0) return {};
  // The newest `limit` candidates, and of equal times the first in map
  // order, picked in runs of the map order on several threads: each run
  // keeps its own newest `limit`, and the newest `limit` of those are the
  // ones a walk of the whole map keeps.
  struct Pick {
    std::int64_t last;
    std::size_t place;
    std::uint32_t slot;
  };
  const auto before = [](const Pick& a, const Pick& b) {
    return a.last != b.last ? a.last > b.last : a.place < b.place;
  };
  // One run, as a heap whose front is the one that goes first: the oldest,
  // and of equal times the latest in map order. The walk meets entries in
  // map order, so an entry no newer than that front comes after every kept
  // one and cannot enter: most entries cost one read of their time, and
  // only those that enter are looked up among the never-read stubs.
  auto pick_run = [&](std::size_t begin, std::size_t end) {
    std::vector<Pick> kept;
    std::string id;
    nodes.for_each_slot_at(begin, end, [&](std::size_t place, std::uint32_t slot) {
      const std::optional<Timestamp> last = nodes.last_accessed_at(slot);
      if (!last || *last <= cutoff) return;
      const std::int64_t micros = last->micros();
      if (kept.size() == limit && micros <= kept.front().last) return;
      if (graph.materialized_ids().contains_slot(slot)) return;
      if (!never_accessed.empty()) {
        id.assign(nodes.id_at(slot));
        if (never_accessed.contains(id)) return;
      }
      if (kept.size() == limit) {
        std::pop_heap(kept.begin(), kept.end(), before);
        kept.back() = Pick{micros, place, slot};
      } else {
        kept.push_back(Pick{micros, place, slot});
      }
      std::push_heap(kept.begin(), kept.end(), before);
    });
    return kept;
  };
  std::vector<Pick> kept;
  std::mutex kept_mutex;
  run_in_slices(nodes.order_places(), all_core_slice_workers(), std::size_t{1} << 16, "vorna-warm-pick",
                [&](std::size_t begin, std::size_t end) {
                  std::vector<Pick> run = pick_run(begin, end);
                  const std::lock_guard lock(kept_mutex);
                  kept.insert(kept.end(), run.begin(), run.end());
                });
  std::sort(kept.begin(), kept.end(), before);
  if (kept.size() > limit) kept.resize(limit);
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const Pick& pick : kept) out.emplace_back(nodes.id_at(pick.slot));
  return out;
}

std::vector<std::vector<core::EdgeValues>> StorageBackend::load_edge_value_parts() {
  std::vector<core::EdgeValues> values;
  std::vector<EdgePtr> edges = load_all_edges();
  values.reserve(edges.size());
  for (EdgePtr& edge : edges) {
    if (edge) values.push_back(core::EdgeValues::of(*edge));
    edge.reset();
  }
  std::vector<std::vector<core::EdgeValues>> out;
  out.push_back(std::move(values));
  return out;
}

std::vector<core::EdgeValues> StorageBackend::load_all_edge_values() {
  std::vector<std::vector<core::EdgeValues>> parts = load_edge_value_parts();
  if (parts.size() == 1) return std::move(parts.front());
  return join_parts(parts);
}

NodeBatch StorageBackend::load_nodes_batch(const std::vector<std::string>& node_ids) {
  NodeBatch out;
  std::unordered_set<std::string> seen;
  for (const auto& id : node_ids) {
    NodePtr node = load_node(id);
    if (!node) continue;
    if (seen.insert(id).second) {
      out.emplace_back(id, std::move(node));
    } else {
      // An id asked twice keeps its first place and the later load.
      for (auto& entry : out) {
        if (entry.first == id) entry.second = std::move(node);
      }
    }
  }
  return out;
}

std::unique_ptr<core::MemoryGraph> StorageBackend::load_graph() {
  auto graph = std::make_unique<core::MemoryGraph>();
  for (const NodePtr& node : load_all_nodes()) {
    graph->add_node(node, /*skip_dedup=*/false, /*emit_created=*/false);
  }
  for (const EdgePtr& edge : load_all_edges()) {
    if (graph->has_node(edge->source_node) && graph->has_node(edge->target_node)) {
      graph->add_edge(edge, /*emit_created=*/false);
    }
  }
  graph->observe_loaded_supersessions();
  return graph;
}

std::pair<std::int64_t, std::int64_t> StorageBackend::save_graph(const core::MemoryGraph& graph) {
  const std::int64_t nodes = save_nodes_bulk(graph.all_nodes());
  const std::int64_t edges = save_edges_bulk(graph.all_edges());
  return {nodes, edges};
}

std::unique_ptr<core::MemoryGraph> StorageBackend::load_graph_demand_paged(const DemandPagedOptions& options) {
  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock();
  const auto& log = boot_logger();
  const double t0 = clock.monotonic();

  // The graph shares ownership of a backend held by a shared_ptr; a backend
  // owned otherwise must outlive the graph (see the class comment).
  std::shared_ptr<StorageBackend> self = weak_from_this().lock();
  if (!self) self = std::shared_ptr<StorageBackend>(std::shared_ptr<void>(), this);
  auto graph = std::make_unique<core::MemoryGraph>(nullptr, nullptr, self);

  // A store whose reads may overlap reads its edges on a thread of its own
  // meanwhile, and then its nodes' index fields when it can: the edges are
  // read beside the stubs and the nodes' admission, the fields beside the
  // edges' admission, which takes one core for most of its time. Their rows
  // wait, opened, until the stubs (for the fields) and the nodes they join
  // (for the edges) are in.
  std::future<std::vector<std::vector<core::EdgeValues>>> edges_ahead;
  std::future<RowCursorPtr<IndexFieldRow>> index_fields_ahead;
  // Index fields left to the caller are not read here at all.
  const bool defer_indexes = options.deferred_blob_indexes != nullptr;
  if (defer_indexes) *options.deferred_blob_indexes = false;
  const bool edges = _reads_edges_ahead_at_boot();
  const bool fields = !defer_indexes && _reads_index_fields_ahead_at_boot();
  try {
    if (edges && fields) {
      auto edges_read = std::make_shared<std::promise<std::vector<std::vector<core::EdgeValues>>>>();
      edges_ahead = edges_read->get_future();
      index_fields_ahead = std::async(std::launch::async, [this, edges_read] {
        set_thread_name("vorna-boot-reads");
        try {
          edges_read->set_value(load_edge_value_parts());
        } catch (...) {
          edges_read->set_exception(std::current_exception());
        }
        return iter_node_index_fields();
      });
    } else if (edges) {
      edges_ahead = std::async(std::launch::async, [this] {
        set_thread_name("vorna-boot-edges");
        return load_edge_value_parts();
      });
    } else if (fields) {
      index_fields_ahead = std::async(std::launch::async, [this] {
        set_thread_name("vorna-boot-index");
        return iter_node_index_fields();
      });
    }
  } catch (const std::system_error&) {
    // No thread to be had: each is read in its step.
    edges_ahead = {};
    index_fields_ahead = {};
  }

  // Inside an InterruptibleSteps (a daemon's start) each step below, and
  // the reads and admissions within them, end at an interrupt: the graph is
  // thrown away, and the edges' read ahead, which its future waits for on
  // the way out, ends at its next statement too.
  const StubPass stubs = admit_stubs(*this, *graph);
  step_interruption_point();
  double t1 = clock.monotonic();
  log->info("  Demand-paged: {} stubs loaded in {:.2f}s ({} with specs)", stubs.count, t1 - t0,
            stubs.spec_ids.size());

  // The edges go in before the index fields are walked, so that the fields'
  // read runs beside their admission; neither depends on the other.
  admit_edges(edges_ahead.valid() ? edges_ahead.get() : load_edge_value_parts(), *graph);
  step_interruption_point();
  const double edges_seconds = clock.monotonic() - t1;
  t1 = clock.monotonic();

  if (stubs.count > 0) {
    // Spec nodes are paged in below: their indexes are filled in from
    // their records, after the stored fields, as always.
    if (defer_indexes && stubs.spec_ids.empty()) {
      *options.deferred_blob_indexes = true;
    } else {
      complete_blob_indexes(*graph, clock, t1, [&] {
        return index_fields_ahead.valid() ? index_fields_ahead.get() : iter_node_index_fields();
      });
      t1 = clock.monotonic();
    }
  }

  step_interruption_point();
  double t2 = t1;
  if (!stubs.spec_ids.empty()) {
    const std::int64_t materialized = materialize_spec_nodes(*graph, stubs.spec_ids);
    t2 = clock.monotonic();
    log->info("  Demand-paged: {} spec nodes materialized in {:.2f}s (batch)", materialized, t2 - t1);
  }

  step_interruption_point();
  if (options.extended_warmup) {
    const WarmupBounds bounds{WARMUP_WINDOW_HOURS, WARMUP_MAX_RECENT, WARMUP_MAX_GOAL_TREE};
    DeferredWarmup chosen = choose_warmup(*graph, stubs, clock.now(), bounds);
    if (options.deferred_warmup != nullptr) {
      *options.deferred_warmup = std::move(chosen);
    } else {
      const std::int64_t warmed = warm_up(*graph, chosen);
      log_warmup(warmed, clock.monotonic() - t2, chosen);
    }
  }

  // A stub whose record did not open while it was paged in above has been
  // moved aside by the store: it leaves the graph with its edges, so it is
  // neither served nor counted.
  log_left_out(graph->drop_vanished_stubs());
  graph->observe_loaded_supersessions();
  const double t4 = clock.monotonic();
  log->info("  Demand-paged: {} edges loaded in {:.2f}s. Total boot: {:.2f}s", graph->edge_count(), edges_seconds,
            t4 - t0);
  return graph;
}

// The scheduling weight of a background completion's read: the lowest.
constexpr int BACKGROUND_READ_NICE = 19;

void complete_deferred_blob_indexes(StorageBackend& store, core::MemoryGraph& graph, std::stop_token stop,
                                    const Clock* clock, bool background, const std::function<bool()>& may_fill_in,
                                    const std::function<void(const IndexRowVisit&)>& rows_read) noexcept {
  const Clock& timer = clock != nullptr ? *clock : system_clock();
  const double started = timer.monotonic();
  // The rows, read whole before the graph is locked: their reading and
  // opening is most of the work, and readers of the graph go on meanwhile.
  // A row the walk fails on ends it there; the rows before it are filled
  // in, then the failure is logged, as at boot.
  class ReadRows final : public RowCursor<IndexFieldRow> {
   public:
    // Once `stop` is requested the read ends at the next row. `opened`,
    // when given, is handed the rows as the store opens them all, where
    // it can (WalkOptions::on_rows_opened).
    using Opened = std::function<void(const IndexRowVisit&)>;
    ReadRows(StorageBackend& store, std::stop_token stop, const Opened& opened) {
      try {
        WalkOptions walk;
        walk.stop = stop;
        if (opened) {
          walk.on_rows_opened = [this, &opened](const IndexRowVisit& rows) {
            try {
              opened(rows);
            } catch (const std::exception& error) {
              boot_logger()->warn("  the index completion's rows were not handed on: {}", error.what());
            }
            _handed_on = true;
          };
        }
        RowCursorPtr<IndexFieldRow> rows = store.iter_node_index_fields(walk);
        while (!stop.stop_requested()) {
          std::optional<IndexFieldRow> row = rows->next();
          if (!row) break;
          _rows.push_back(std::move(*row));
        }
      } catch (...) {
        _error = std::current_exception();
      }
    }
    std::optional<IndexFieldRow> next() override {
      if (_at < _rows.size()) return std::move(_rows[_at++]);
      if (_error) std::rethrow_exception(std::exchange(_error, nullptr));
      return std::nullopt;
    }
    // Whether the walk failed on no row (the caller checks that it was
    // not stopped).
    bool whole() const { return !_error; }
    // The rows not handed out yet.
    void visit_rest(const std::function<void(const IndexFieldRow&)>& each) const {
      for (std::size_t i = _at; i < _rows.size(); ++i) each(_rows[i]);
    }
    // Whether the store handed the rows on as it opened them.
    bool handed_on() const { return _handed_on; }

   private:
    bool _handed_on = false;
    std::vector<IndexFieldRow> _rows;
    std::size_t _at = 0;
    std::exception_ptr _error;
  };
  try {
    RowCursorPtr<IndexFieldRow> rows;
    if (background) {
      try {
        std::thread reader([&] {
          set_thread_name("vorna-index-read");
          // The weight is the thread's own, and the threads it starts
          // take it on. A refusal leaves the read at the caller's weight.
          (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), BACKGROUND_READ_NICE);
          try {
            rows = std::make_unique<ReadRows>(store, stop, rows_read);
          } catch (...) {
            // Only memory: the rows are read below, on this thread.
          }
        });
        reader.join();
      } catch (const std::system_error&) {
        // No thread to be had: the rows are read below.
      }
    }
    if (stop.stop_requested()) return;
    if (!rows) rows = std::make_unique<ReadRows>(store, stop, rows_read);
    if (stop.stop_requested()) return;
    const ReadRows& read = static_cast<const ReadRows&>(*rows);
    // A read stopped part of the way holds only some rows: those who wait
    // on it are told nothing and wait for the end. Else they are told of
    // the rows still to be filled in, with no lock held.
    const auto hand_on_rest = [&] {
      if (!rows_read || !read.whole()) return;
      try {
        rows_read([&read](const std::function<void(const IndexFieldRow&)>& each) { read.visit_rest(each); });
      } catch (const std::exception& error) {
        boot_logger()->warn("  the index completion's rows were not handed on: {}", error.what());
      }
    };
    if (!read.handed_on()) hand_on_rest();
    if (may_fill_in && !may_fill_in()) return;
    // Filled in a batch at a time, the graph's mutex let go between them:
    // a write waits for one batch, not for the whole completion.
    hand_on_rest();
    std::unique_lock guard(graph.access_mutex());
    complete_blob_indexes(graph, timer, started, [&] { return std::move(rows); }, [&] {
      guard.unlock();
      hand_on_rest();
      guard.lock();
    });
  } catch (...) {
    // What the walk raised that is no std::exception (a host's store may
    // raise anything), or memory or a lock: the indexes stay partial.
    std::string what = "an unknown failure";
    try {
      throw;
    } catch (const std::exception& error) {
      what = error.what();
    } catch (...) {
    }
    boot_logger()->warn(
        "  [IBA-24] blob-index completion failed; domain and per-project indexes stay partial (pre-S1486 "
        "behaviour)\n{}",
        what);
  }
}

std::int64_t run_deferred_warmup(core::MemoryGraph& graph, const DeferredWarmup& warmup, const Clock* clock) {
  const Clock& timer = clock != nullptr ? *clock : system_clock();
  const double started = timer.monotonic();
  // A node a client reached since the boot holds what the client saw or
  // wrote; its stored record may be older, and is not paged over it.
  std::vector<std::string> untouched;
  untouched.reserve(warmup.ids.size());
  for (const std::string& id : warmup.ids) {
    if (graph.is_untouched_stub(id)) untouched.push_back(id);
  }
  if (untouched.empty()) return 0;
  // Paging in records no change, so the pending sets stay the clients' own.
  const std::int64_t warmed = graph._batch_materialize(untouched);
  log_warmup(warmed, timer.monotonic() - started, warmup);
  log_left_out(graph.drop_vanished_stubs());
  return warmed;
}

}  // namespace vorna::storage
