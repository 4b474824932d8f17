// One materialization-release run at the defaults (budget 2000, scan limit
// 20000) over 100k and 1M materialized, persisted nodes, as a host runs it
// under the graph mutex: the whole run against its first step, the copy of
// the node map's ids (the baseline), and bytes freed per released node,
// with the byte estimate on and off.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "vorna/core/graph.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/core/materialization_release.h"

namespace {

using vorna::core::MaterializationReleasePolicy;
using vorna::core::MemoryGraph;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::unique_ptr<MemoryGraph> graph;
  std::shared_ptr<vorna::testing::FakeGraphStorage> storage;
  std::int64_t size = 0;
};

Fixture& fixture(std::int64_t size) {
  static Fixture f;
  if (f.size == size) return f;
  f.graph.reset();
  f.graph = std::make_unique<MemoryGraph>();
  f.storage = std::make_shared<vorna::testing::FakeGraphStorage>();
  f.graph->set_graph_storage(f.storage);
  for (std::int64_t i = 0; i < size; ++i) {
    auto node = vorna::core::graph_testing::make_node("node-" + std::to_string(i),
                                                      "memory number " + std::to_string(i) + " about the project",
                                                      vorna::core::NodeState::ACTIVE, {"work"});
    node->content_embedding = std::vector<float>(384, 0.01f);
    if (i < 25000) f.storage->nodes[node->id] = node->clone();
    f.graph->add_node(node, true, false);
  }
  f.graph->clear_pending_changes();
  f.graph->hot_cache().clear();
  f.size = size;
  return f;
}

void BM_ReleaseRun(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  const bool measure = state.range(1) != 0;
  std::lock_guard guard(f.graph->access_mutex());
  double snapshot_ms = 0, run_ms = 0;
  std::int64_t released = 0, bytes = 0, runs = 0;
  for (auto _ : state) {
    MaterializationReleasePolicy policy(*f.graph, {.enabled = true, .measure_bytes = measure});
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(f.graph->node_ids());
    const auto t1 = Clock::now();
    const auto report = policy.run();
    const auto t2 = Clock::now();
    snapshot_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    run_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    released += report.released;
    bytes += report.bytes_released;
    ++runs;
    state.PauseTiming();
    // Page the released nodes back in so the next run finds them materialized.
    for (std::int64_t i = 0; i < f.size && i < 25000; ++i) {
      const std::string id = "node-" + std::to_string(i);
      auto node = f.graph->get_node_thin(id);
      if (node && !node->_materialized) f.graph->get_node(id);
    }
    f.graph->hot_cache().clear();
    f.graph->clear_pending_changes();
    state.ResumeTiming();
  }
  state.counters["run_ms"] = run_ms / static_cast<double>(runs);
  state.counters["id_snapshot_ms"] = snapshot_ms / static_cast<double>(runs);
  state.counters["snapshot_share"] = snapshot_ms / run_ms;
  state.counters["released"] = static_cast<double>(released) / static_cast<double>(runs);
  state.counters["bytes_per_node"] = released ? static_cast<double>(bytes) / static_cast<double>(released) : 0.0;
}
BENCHMARK(BM_ReleaseRun)
    ->Args({100'000, 1})
    ->Args({100'000, 0})
    ->Args({1'000'000, 1})
    ->Args({1'000'000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
