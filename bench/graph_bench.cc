// The memory graph must hold a million memories: admission of boot stubs
// with their edges and lookups by id must stay fast at that size, and the
// resident memory per node must stay small enough to fit the machine.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "vorna/base/slices.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/boot_warmup.h"
#include "vorna/storage/protocol.h"

namespace {

using vorna::core::MemoryEdge;
using vorna::core::MemoryGraph;
using vorna::core::MemoryNode;

// Resident set size of the process in bytes.
double resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::string node_id(std::int64_t i) { return "0000" + std::to_string(i) + "-node-id-of-uuid-length"; }

// Bytes the allocator has handed out and not taken back, the blocks it
// maps on their own (large arrays) included.
double heap_bytes() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Stubs as the demand-paged boot admits them (index fields only, built by
// the node class from a stub map), each with one domain so that the domain
// indexes are filled as well, unless `with_domain` is false (a stub read
// from an encrypted store's typed columns holds no domain: those come from
// the blob-index completion).
std::shared_ptr<MemoryNode> stub(std::int64_t i, bool with_domain = true) {
  auto node = vorna::core::node_from_stub(vorna::Json{{"id", node_id(i)}, {"state", "active"}});
  if (with_domain) node->context.domain = {"domain-" + std::to_string(i % 50)};
  return node;
}

// Nodes per input batch of BM_GraphAdmitStubsWithEdges; a batch of edges
// holds the edges of as many nodes.
constexpr std::int64_t ADMIT_BATCH = 10000;

// Stubs [first, last) as a batch of inputs.
void stub_batch(std::int64_t first, std::int64_t last, std::vector<std::shared_ptr<MemoryNode>>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(last - first));
  for (std::int64_t i = first; i < last; ++i) out.push_back(stub(i));
}

// The records of the 5 edges of each node [first, last) (to the next five
// ids, wrapping at `count`), made with their ids and values given (no
// random id is drawn only to be replaced).
void edge_batch(std::int64_t first, std::int64_t last, std::int64_t count,
                std::vector<std::shared_ptr<MemoryEdge>>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(last - first) * 5);
  for (std::int64_t i = first; i < last; ++i) {
    for (int k = 1; k <= 5; ++k) {
      out.push_back(std::make_shared<MemoryEdge>("e" + std::to_string(i) + "-" + std::to_string(k), node_id(i),
                                                 node_id((i + k) % count), vorna::core::RelationshipMetadata{},
                                                 vorna::core::WeightMetadata{}, vorna::core::DynamicsMetadata{}));
    }
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Admits N stubs through add_node, then 5 edges per node (to the next five
// ids) through add_edge, and reports the admission rates (stubs alone, and
// stubs with their edges), the resident and heap bytes per node (edges
// included; heap also for the nodes alone) and the lookup rate of
// get_node_thin over all ids.
//
// Timed: only the add_node and add_edge calls (and the hand-over of each
// prebuilt record to the call). The inputs are built in batches of
// ADMIT_BATCH nodes or their edges before each timed span, so neither the
// stub building nor the id texts count, and at a million nodes no five
// million records wait at once; the spans are summed. Each batch is freed
// before the heap and resident readings. The bare baseline puts the same
// prebuilt stubs and edge records into plain hash maps by id in the same
// run, each edge only when both of its ends are held; the ratio is the
// graph's time over the baseline's.
void BM_GraphAdmitStubsWithEdges(benchmark::State& state) {
  using NodePtr = std::shared_ptr<MemoryNode>;
  using EdgePtr = std::shared_ptr<MemoryEdge>;
  const std::int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodePtr> stubs;
    std::vector<EdgePtr> edges;
    ::malloc_trim(0);
    const double before = resident_bytes();
    const double heap_before = heap_bytes();
    auto graph = std::make_unique<MemoryGraph>();
    double node_seconds = 0;
    for (std::int64_t first = 0; first < count; first += ADMIT_BATCH) {
      stub_batch(first, std::min(first + ADMIT_BATCH, count), stubs);
      const auto start = std::chrono::steady_clock::now();
      for (NodePtr& held : stubs) {
        const NodePtr node = std::move(held);
        graph->add_node(node, true, false);
      }
      node_seconds += seconds_since(start);
    }
    std::vector<NodePtr>().swap(stubs);
    const double heap_nodes = heap_bytes();
    double edge_seconds = 0;
    for (std::int64_t first = 0; first < count; first += ADMIT_BATCH) {
      edge_batch(first, std::min(first + ADMIT_BATCH, count), count, edges);
      const auto start = std::chrono::steady_clock::now();
      for (EdgePtr& held : edges) {
        const EdgePtr edge = std::move(held);
        graph->add_edge(edge, false);
      }
      edge_seconds += seconds_since(start);
    }
    std::vector<EdgePtr>().swap(edges);
    const double add_seconds = node_seconds + edge_seconds;
    graph->clear_pending_changes();
    // The freed input batches are given back first, so that the reading
    // holds what the graph keeps.
    ::malloc_trim(0);
    const double after = resident_bytes();
    const double heap_after = heap_bytes();
    if (graph->node_count() != static_cast<std::size_t>(count) ||
        graph->edge_count() != static_cast<std::size_t>(count) * 5) {
      state.SkipWithError("not every node and edge was admitted");
    }

    // The ids are made before the clock starts: the figure is the graph's
    // look-up, not the formatting of its key.
    std::vector<std::string> lookup_ids;
    lookup_ids.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) lookup_ids.push_back(node_id((i * 7919) % count));
    auto start = std::chrono::steady_clock::now();
    std::int64_t found = 0;
    for (const std::string& id : lookup_ids) found += graph->get_node_thin(id) ? 1 : 0;
    const double lookup_seconds = seconds_since(start);
    std::vector<std::string>().swap(lookup_ids);
    benchmark::DoNotOptimize(found);
    graph.reset();
    // The baseline starts as the graph did, from freed memory given back:
    // pages the graph touched first would save it their first-touch faults.
    ::malloc_trim(0);

    std::unordered_map<std::string, NodePtr> plain_nodes;
    std::unordered_map<std::string, EdgePtr> plain_edges;
    double baseline_seconds = 0;
    for (std::int64_t first = 0; first < count; first += ADMIT_BATCH) {
      stub_batch(first, std::min(first + ADMIT_BATCH, count), stubs);
      start = std::chrono::steady_clock::now();
      for (NodePtr& node : stubs) {
        std::string id = node->id;
        plain_nodes.emplace(std::move(id), std::move(node));
      }
      baseline_seconds += seconds_since(start);
    }
    std::vector<NodePtr>().swap(stubs);
    for (std::int64_t first = 0; first < count; first += ADMIT_BATCH) {
      edge_batch(first, std::min(first + ADMIT_BATCH, count), count, edges);
      start = std::chrono::steady_clock::now();
      for (EdgePtr& edge : edges) {
        if (plain_nodes.count(edge->source_node) == 0 || plain_nodes.count(edge->target_node) == 0) continue;
        std::string id = edge->id;
        plain_edges.emplace(std::move(id), std::move(edge));
      }
      baseline_seconds += seconds_since(start);
    }
    std::vector<EdgePtr>().swap(edges);
    benchmark::DoNotOptimize(plain_edges.size());
    plain_nodes.clear();
    plain_edges.clear();
    state.ResumeTiming();

    state.counters["nodes_added_per_s"] = static_cast<double>(count) / add_seconds;
    state.counters["add_s_nodes_and_edges"] = add_seconds;
    state.counters["lookups_per_s"] = static_cast<double>(count) / lookup_seconds;
    state.counters["resident_bytes_per_node"] = (after - before) / static_cast<double>(count);
    state.counters["heap_bytes_per_node"] = (heap_after - heap_before) / static_cast<double>(count);
    state.counters["node_heap_bytes_per_node"] = (heap_nodes - heap_before) / static_cast<double>(count);
    state.counters["stubs_added_per_s"] = static_cast<double>(count) / node_seconds;
    state.counters["baseline_admitted_per_s"] = static_cast<double>(count) / baseline_seconds;
    vorna::bench::report_ratio(state, add_seconds, baseline_seconds, "s to admit, lower is better");
  }
}
BENCHMARK(BM_GraphAdmitStubsWithEdges)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// Admission as the demand-paged boot does it: the stubs and the stored edge
// values are read first (here built before the clock starts), then the
// graph admits the stubs together with admit_stored_nodes and clears its
// pending sets, admits the edges from their values with
// _admit_stored_edges, building no edge record, in the parts the boot's
// ranged edge read hands over, and clears its pending sets again (which
// folds the stub records, let go by then, into rows). The bare
// baseline puts the same stubs and edge values into plain hash maps by id
// in the same run; the ratio is the graph's time over the baseline's.
// Stubs and the values of 5 edges per node (to the next five ids), as a
// store's boot reads them: the edges in the parts the boot's ranged read
// hands over on a machine of 13 cores, runs of rows in row order, each
// made on a thread of its own as the read's threads make them.
constexpr std::size_t EDGE_PARTS = 13;

void boot_inputs(std::int64_t count, std::vector<std::shared_ptr<MemoryNode>>& stubs,
                 std::vector<std::vector<vorna::core::EdgeValues>>& parts) {
  stubs.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    stubs.push_back(stub(i, /*with_domain=*/false));
    // An encrypted store's stub holds the placeholder for its content.
    stubs.back()->content = "[ENCRYPTED]";
  }
  const std::size_t rows = static_cast<std::size_t>(count) * 5;
  const std::size_t per_part = (rows + EDGE_PARTS - 1) / EDGE_PARTS;
  parts.assign(EDGE_PARTS, {});
  vorna::run_in_slices(EDGE_PARTS, EDGE_PARTS, 1, "bench-edges", [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t first = std::min(rows, p * per_part);
      const std::size_t last = std::min(rows, first + per_part);
      parts[p].reserve(last - first);
      for (std::size_t row = first; row < last; ++row) {
        const auto i = static_cast<std::int64_t>(row / 5);
        const auto k = static_cast<std::int64_t>(row % 5) + 1;
        vorna::core::EdgeValues values;
        values.id = "e" + std::to_string(i) + "-" + std::to_string(k);
        values.source_node = node_id(i);
        values.target_node = node_id((i + k) % count);
        parts[p].push_back(std::move(values));
      }
    }
  });
}

// The stored index fields of every node, as an encrypted store's walk hands
// them out in row order: most with two domains, a third with one, a fifth
// with a source project, and a content fingerprint each (one in a thousand
// the same as the node's before it, which that node keeps).
std::vector<vorna::storage::IndexFieldRow> index_field_rows(std::int64_t count) {
  std::vector<vorna::storage::IndexFieldRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  char fingerprint[33];
  for (std::int64_t i = 0; i < count; ++i) {
    vorna::storage::IndexFieldRow row;
    row.node_id = node_id(i);
    const std::string garden = "garden-" + std::to_string(i % 40);
    row.domains = i % 3 == 0 ? std::vector<std::string>{garden} : std::vector<std::string>{"home", garden};
    if (i % 5 == 0) row.source_project = "project-" + std::to_string(i % 7);
    const auto mixed = static_cast<std::uint64_t>(i % 1000 == 999 ? i - 1 : i) * 0x9E3779B97F4A7C15ULL;
    std::snprintf(fingerprint, sizeof fingerprint, "%016llx%016llx", static_cast<unsigned long long>(mixed),
                  static_cast<unsigned long long>(~mixed));
    row.content_fingerprint = fingerprint;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Hands out prebuilt rows as a store's walk does, one at a time.
class RowsCursor final : public vorna::storage::RowCursor<vorna::storage::IndexFieldRow> {
 public:
  explicit RowsCursor(std::vector<vorna::storage::IndexFieldRow>& rows) : _rows(rows) {}
  std::optional<vorna::storage::IndexFieldRow> next() override {
    if (_pos == _rows.size()) return std::nullopt;
    return std::move(_rows[_pos++]);
  }

 private:
  std::vector<vorna::storage::IndexFieldRow>& _rows;
  std::size_t _pos = 0;
};

// Reports, beside the ratio, the seconds of each step: the stubs'
// admission, the clear of the pending sets after it, the release of the
// held stub records, the edges' admission, and the clear after the edges
// (the fold of the stub records into rows); and, outside the ratio, the
// blob-index completion from the nodes' stored index fields that the boot
// runs next (blob_index_s). The heap per node is read after the admission
// and again after the completion (indexed_heap_bytes_per_node: the domain,
// project and fingerprint indexes it fills included).
void BM_GraphBootAdmission(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    const double heap_before = heap_bytes();
    std::vector<std::shared_ptr<MemoryNode>> stubs;
    std::vector<std::vector<vorna::core::EdgeValues>> parts;
    boot_inputs(count, stubs, parts);
    state.ResumeTiming();

    auto graph = std::make_unique<MemoryGraph>();
    auto start = std::chrono::steady_clock::now();
    const std::size_t nodes_admitted = graph->admit_stored_nodes(stubs);
    const double node_seconds = seconds_since(start);
    // As in the boot, the stub records are held across the first clear of
    // the pending sets and let go before the edges; the clear after the
    // edges folds them into rows.
    auto step = std::chrono::steady_clock::now();
    graph->clear_pending_changes();
    const double clear_seconds = seconds_since(step);
    step = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<MemoryNode>>().swap(stubs);
    const double drop_seconds = seconds_since(step);
    step = std::chrono::steady_clock::now();
    const std::size_t admitted = graph->_admit_stored_edges(parts);
    const double edge_seconds = seconds_since(step);
    step = std::chrono::steady_clock::now();
    graph->clear_pending_changes();
    const double fold_seconds = seconds_since(step);
    const double seconds = seconds_since(start);
    if (nodes_admitted != static_cast<std::size_t>(count) || admitted != static_cast<std::size_t>(count) * 5) {
      state.SkipWithError("not every node and edge was admitted");
    }

    state.PauseTiming();
    parts.clear();
    // Another clear waits for the folded records to be let go.
    graph->clear_pending_changes();
    const double heap_after = heap_bytes();
    std::vector<vorna::storage::IndexFieldRow> index_rows = index_field_rows(count);
    RowsCursor index_cursor(index_rows);
    step = std::chrono::steady_clock::now();
    const vorna::Json blob_counts = graph->complete_cold_blob_indexes(index_cursor);
    const double blob_seconds = seconds_since(step);
    if (blob_counts["nodes_indexed"].get<std::int64_t>() != count) {
      state.SkipWithError("not every node's index fields were filled");
    }
    std::vector<vorna::storage::IndexFieldRow>().swap(index_rows);
    const double heap_indexed = heap_bytes();
    graph.reset();
    boot_inputs(count, stubs, parts);
    state.ResumeTiming();

    start = std::chrono::steady_clock::now();
    std::unordered_map<std::string, std::shared_ptr<MemoryNode>> plain_nodes;
    std::unordered_map<std::string, vorna::core::EdgeValues> plain_edges;
    for (auto& node : stubs) plain_nodes.emplace(node->id, std::move(node));
    for (auto& part : parts) {
      for (auto& values : part) {
        if (plain_nodes.count(values.source_node) == 0 || plain_nodes.count(values.target_node) == 0) continue;
        std::string id = values.id;
        plain_edges.emplace(std::move(id), std::move(values));
      }
    }
    const double baseline_seconds = seconds_since(start);
    benchmark::DoNotOptimize(plain_edges.size());

    state.counters["boot_admitted_per_s"] = static_cast<double>(count) / seconds;
    state.counters["boot_stubs_added_per_s"] = static_cast<double>(count) / node_seconds;
    state.counters["node_admission_s"] = node_seconds;
    state.counters["node_clear_s"] = clear_seconds;
    state.counters["stub_drop_s"] = drop_seconds;
    state.counters["edge_admission_s"] = edge_seconds;
    state.counters["node_fold_s"] = fold_seconds;
    state.counters["blob_index_s"] = blob_seconds;
    state.counters["baseline_admitted_per_s"] = static_cast<double>(count) / baseline_seconds;
    vorna::bench::report_ratio(state, seconds, baseline_seconds, "s to admit, lower is better");
    state.counters["heap_bytes_per_node"] = (heap_after - heap_before) / static_cast<double>(count);
    state.counters["indexed_heap_bytes_per_node"] = (heap_indexed - heap_before) / static_cast<double>(count);
    state.PauseTiming();
    plain_nodes.clear();
    plain_edges.clear();
    parts.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GraphBootAdmission)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// The boot's choice of the 500 most recently read nodes to page in first,
// on a graph whose stubs (each with a text of a typical memory's length)
// were admitted and folded into rows as the boot leaves them: read in map
// order, a pair of nodes a second, the newest fifth inside the day's
// window (so that later nodes keep displacing earlier ones from the
// choice), every 997th stored without a last access.
// The bare baseline makes the same choice from a plain array of the same
// ids and times in the same run. Each figure is the median of three runs.
void BM_GraphBootWarmupChoice(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  constexpr std::size_t LIMIT = 500;
  const vorna::Timestamp now = vorna::Timestamp::from_micros(1767225600000000);
  const vorna::Timestamp cutoff = now.plus_seconds(-24 * 3600.0);
  const double span = 5 * 24 * 3600.0;  // the oldest read, five days before now
  auto read_at = [&](std::int64_t i) {
    return now.plus_seconds(-span + std::floor(span * static_cast<double>(i / 2 * 2) / static_cast<double>(count)));
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<MemoryGraph>();
    std::unordered_set<std::string> never_accessed;
    std::vector<std::pair<std::string, vorna::Timestamp>> plain;
    plain.reserve(static_cast<std::size_t>(count));
    {
      std::vector<std::shared_ptr<MemoryNode>> stubs;
      stubs.reserve(static_cast<std::size_t>(count));
      for (std::int64_t i = 0; i < count; ++i) {
        stubs.push_back(stub(i));
        stubs.back()->content = "the remembered text of memory " + std::to_string(i) + std::string(120, '.');
        stubs.back()->temporal.last_accessed = read_at(i);
        if (i % 997 == 0) never_accessed.insert(stubs.back()->id);
        plain.emplace_back(stubs.back()->id, read_at(i));
      }
      graph->admit_stored_nodes(stubs);
    }
    graph->clear_pending_changes();
    state.ResumeTiming();

    std::vector<double> ours;
    std::vector<std::string> chosen;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      chosen = vorna::storage::recent_warmup_candidates(*graph, never_accessed, cutoff, LIMIT);
      ours.push_back(seconds_since(start));
    }

    std::vector<double> baseline;
    std::vector<std::string> bare;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::size_t> picks;
      for (std::size_t i = 0; i < plain.size(); ++i) {
        if (plain[i].second > cutoff && !never_accessed.contains(plain[i].first)) picks.push_back(i);
      }
      const std::size_t kept = std::min(picks.size(), LIMIT);
      std::partial_sort(picks.begin(), picks.begin() + static_cast<std::ptrdiff_t>(kept), picks.end(),
                        [&](std::size_t a, std::size_t b) {
                          return plain[a].second != plain[b].second ? plain[a].second > plain[b].second : a < b;
                        });
      bare.clear();
      for (std::size_t k = 0; k < kept; ++k) bare.push_back(plain[picks[k]].first);
      baseline.push_back(seconds_since(start));
    }
    if (chosen != bare) state.SkipWithError("the graph's choice differs from the plain one");

    state.counters["warmup_choice_s"] = vorna::bench::median(ours);
    vorna::bench::report_ratio(state, vorna::bench::median(ours), vorna::bench::median(baseline),
                               "s to choose, lower is better");
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GraphBootWarmupChoice)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// get_node of full nodes answered by the hot-node cache and by the node map.
void BM_GraphGetNode(benchmark::State& state) {
  MemoryGraph graph;
  const std::int64_t count = 100000;
  for (std::int64_t i = 0; i < count; ++i) {
    auto node = stub(i);
    node->_materialized = true;
    node->content = "memory text " + std::to_string(i);
    graph.add_node(node, true, false);
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(graph.get_node(node_id((i * 7919) % count)));
    ++i;
  }
}
BENCHMARK(BM_GraphGetNode);

}  // namespace
