// Node and edge rows of the SQLite store: bulk-session inserts, single-save
// commits, keyset paging, reopening and the demand-paged boot of a large
// store written through the bulk path.
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "temp_dir.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

using vorna::storage::BulkWriteSession;
using vorna::storage::EdgePtr;
using vorna::storage::NodePtr;
using vorna::storage::SQLiteBackend;

constexpr int DIM = 384;

// A node of about 1 KB of body JSON with a 384-d vector.
NodePtr bench_node(std::int64_t i, std::mt19937& rng) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  // The offset gives every number ten digits, so text order equals numeric order: node-1000000002
  // sorts before node-1000000010, while unpadded node-10 would sort before node-2. The `id > ?`
  // paging in BM_KeysetStubPage relies on this, and fill_store and large_store's callers rebuild
  // ids from the same offset.
  n->id = "node-" + std::to_string(1000000000 + i);
  n->content = "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
  n->context.domain = {"home", "garden"};
  n->context.entities = {"tomatoes", "rain", "saturday"};
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(DIM);
  for (auto& x : v) x = dist(rng);
  n->content_embedding = std::move(v);
  return n;
}

EdgePtr bench_edge(std::int64_t i, const std::string& source, const std::string& target) {
  auto e = std::make_shared<vorna::core::MemoryEdge>(source, target);
  // The id comes from `i` alone, so callers must pass a different number for each edge of one
  // store, even when the endpoints repeat.
  e->id = "edge-" + std::to_string(1000000000 + i);
  return e;
}

std::int64_t rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) starts just past "VmRSS:"; stoll skips the padding and stops at the unit. A
    // missing file or line ends in the 0 below.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

std::int64_t peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in kilobytes and is the high-water mark of the whole process: it never falls,
  // so it also covers whatever ran earlier, such as building the large store.
  return usage.ru_maxrss;
}

// Writes `count` nodes with `edges_per_node` edges each through bulk sessions.
void fill_store(SQLiteBackend& store, std::int64_t count, int edges_per_node) {
  std::mt19937 rng(7);
  const std::int64_t chunk = 5000;
  for (std::int64_t start = 0; start < count; start += chunk) {
    std::vector<NodePtr> nodes;
    for (std::int64_t i = start; i < std::min(count, start + chunk); ++i) nodes.push_back(bench_node(i, rng));
    // Targets among the nodes already written or in this chunk (the foreign
    // keys refuse anything else).
    const std::int64_t end = std::min(count, start + chunk);
    std::vector<EdgePtr> edges;
    for (std::int64_t i = start; i < end; ++i) {
      for (int k = 1; k <= edges_per_node; ++k) {
        // The modulus is `end`, not `count`, so a target is never a node of a later chunk. In the
        // first chunk (end 5000), i = 1 and k = 1 give 2654476264 % 5000 = 1264. The 64-bit
        // factors keep the product from overflowing at these sizes.
        const std::int64_t target = (i * 2654435761LL + k * 40503LL) % end;
        // k runs from 1 to edges_per_node, so the ids do not collide: with 5 edges, node 0 takes 1
        // to 5 and node 1 takes 6 to 10. `nodes` holds this chunk alone, hence the index i -
        // start.
        edges.push_back(bench_edge(i * edges_per_node + k, nodes[i - start]->id,
                                   "node-" + std::to_string(1000000000 + target)));
      }
    }
    store.bulk_write_session([&](BulkWriteSession& s) {
      // Nodes go first because edges may point at nodes of this same chunk.
      s.write_nodes(nodes);
      s.write_edges(edges);
    });
  }
}

void BM_BulkSessionNodes(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = SQLiteBackend::open(dir / "bench.db");
  std::mt19937 rng(1);
  const auto batch = state.range(0);
  // Counts on across iterations, so each batch inserts new ids into a table that keeps growing.
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodePtr> nodes;
    for (std::int64_t i = 0; i < batch; ++i) nodes.push_back(bench_node(next++, rng));
    state.ResumeTiming();
    store->bulk_write_session([&](BulkWriteSession& s) { s.write_nodes(nodes); });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BulkSessionNodes)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_BulkSessionEdges(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = SQLiteBackend::open(dir / "bench.db");
  std::mt19937 rng(2);
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 1000; ++i) nodes.push_back(bench_node(i, rng));
  store->save_nodes_bulk(nodes);
  const auto batch = state.range(0);
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<EdgePtr> edges;
    for (std::int64_t i = 0; i < batch; ++i, ++next) {
      // Edge 5 joins nodes 5 and 156. The endpoint pairs repeat every 1000 edges under new ids,
      // and no edge joins a node to itself, since 30 * next + 1 is never a multiple of 1000.
      edges.push_back(bench_edge(next, nodes[next % 1000]->id, nodes[(next * 31 + 1) % 1000]->id));
    }
    state.ResumeTiming();
    store->bulk_write_session([&](BulkWriteSession& s) { s.write_edges(edges); });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BulkSessionEdges)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_SingleSaveNodeCommit(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = SQLiteBackend::open(dir / "bench.db");
  std::mt19937 rng(3);
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto n = bench_node(next++, rng);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->save_node(n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleSaveNodeCommit)->Unit(benchmark::kMicrosecond);

// A store of 100k memories (384-d vectors, 5 edges each), built once.
struct LargeStore {
  // Must stay declared before `path`, whose initializer reads it: members are initialized in
  // declaration order.
  vorna::testing::TempDir dir;
  std::filesystem::path path = dir / "large.db";
  static constexpr std::int64_t NODES = 100000;
  double build_seconds = 0;
  LargeStore() {
    auto start = std::chrono::steady_clock::now();
    auto store = SQLiteBackend::open(path);
    fill_store(*store, NODES, 5);
    store->close();
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// Built on the first call and shared by the benchmarks below, which call it before their timed
// loops. A run that filters them all out never pays for the build.
LargeStore& large_store() {
  static LargeStore store;
  return store;
}

void BM_KeysetStubPage(benchmark::State& state) {
  auto& large = large_store();
  auto store = SQLiteBackend::open(large.path);
  // Start page, or the page after the last id but one (the end of the table).
  const std::string from = state.range(0) == 0 ? "" : "node-" + std::to_string(1000000000 + LargeStore::NODES - 2001);
  for (auto _ : state) {
    // The end page starts after node-1000097999 and the last id is node-1000099999, so it still
    // returns a full 2000 rows.
    auto rows = store->execute_raw(
        "SELECT id, content, memory_kind FROM nodes WHERE id > ? ORDER BY id LIMIT 2000",
        vorna::storage::sql_params(from));
    benchmark::DoNotOptimize(rows.size());
  }
  state.SetLabel(state.range(0) == 0 ? "start" : "end");
}
BENCHMARK(BM_KeysetStubPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ReopenLargeStore(benchmark::State& state) {
  auto& large = large_store();
  for (auto _ : state) {
    // The store goes out of scope inside the loop, so its teardown is timed along with opening and
    // counting.
    auto store = SQLiteBackend::open(large.path);
    benchmark::DoNotOptimize(store->count_nodes());
  }
}
BENCHMARK(BM_ReopenLargeStore)->Unit(benchmark::kMillisecond);

// The demand-paged boot of the 100k store, then the engine's embedding load,
// with the resident memory after each phase.
void BM_DemandPagedBoot100k(benchmark::State& state) {
  auto& large = large_store();
  state.counters["build_s"] = large.build_seconds;
  for (auto _ : state) {
    // Taken after large_store() has returned, so memory still held from the build is not counted
    // as the graph's.
    const auto rss0 = rss_kb();
    auto t0 = std::chrono::steady_clock::now();
    auto store = std::shared_ptr<SQLiteBackend>(SQLiteBackend::open(large.path));
    auto graph = store->load_graph_demand_paged();
    auto t1 = std::chrono::steady_clock::now();
    const auto rss_graph = rss_kb();
    std::int64_t vectors = 0;
    auto cursor = store->load_node_embeddings();
    std::vector<float> sink;
    while (auto entry = cursor->next()) {
      ++vectors;
      // Each vector replaces the one before, so the loop times reading them all without keeping
      // them in memory.
      sink = std::move(entry->second);
    }
    auto t2 = std::chrono::steady_clock::now();
    state.counters["graph_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["embeddings_s"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["graph_rss_mb"] = static_cast<double>(rss_graph - rss0) / 1024.0;
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024.0;
    state.counters["nodes"] = static_cast<double>(graph->node_count());
    state.counters["edges"] = static_cast<double>(graph->edge_count());
    state.counters["vectors"] = static_cast<double>(vectors);
  }
}
BENCHMARK(BM_DemandPagedBoot100k)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
