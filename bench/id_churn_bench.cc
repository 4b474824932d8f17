// Resident memory of a graph that churns: a million memories added (each
// with an edge to a node that stays) and removed again, their deletions
// written every thousand, must leave the process no larger than after the
// first hundred thousand. The baseline runs the same churn with the
// deletions never written, so every id must stay known: that is the
// growth the release of ids saves.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "vorna/core/graph.h"
#include "vorna/core/graph_test_support.h"

namespace {

using vorna::core::MemoryGraph;

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void churn(MemoryGraph& graph, std::int64_t from, std::int64_t to, bool write_deletions) {
  for (std::int64_t i = from; i < to; ++i) {
    const std::string id = "00000000-churn-" + std::to_string(i);
    graph.add_node(vorna::core::graph_testing::make_node(id, "churned memory " + std::to_string(i)), true, false);
    graph.add_edge(vorna::core::graph_testing::make_edge("edge-" + std::to_string(i), "base", id));
    graph.remove_node(id);
    if (write_deletions && i % 1000 == 999) graph.clear_pending_changes();
  }
  if (write_deletions) graph.clear_pending_changes();
}

// range(0): adds and removes; range(1): 1 writes the deletions, 0 is the
// baseline that keeps them pending.
void BM_GraphChurnResidentMemory(benchmark::State& state) {
  const std::int64_t total = state.range(0);
  const bool write_deletions = state.range(1) != 0;
  for (auto _ : state) {
    auto graph = std::make_unique<MemoryGraph>();
    graph->add_node(vorna::core::graph_testing::make_node("base", "the memory that stays"), true, false);
    const double before = resident_mb();
    churn(*graph, 0, total / 10, write_deletions);
    const double warm = resident_mb();
    churn(*graph, total / 10, total, write_deletions);
    const double after = resident_mb();
    std::printf("%s: resident %.1f MB before, %.1f MB after %lld churned, %.1f MB after %lld (growth over the last %lld: %.1f MB)\n",
                write_deletions ? "deletions written" : "baseline, deletions pending", before, warm,
                static_cast<long long>(total / 10), after, static_cast<long long>(total),
                static_cast<long long>(total - total / 10), after - warm);
    state.counters["rss_before_mb"] = before;
    state.counters["rss_warm_mb"] = warm;
    state.counters["rss_after_mb"] = after;
    state.counters["growth_after_warm_mb"] = after - warm;
    graph.reset();
    state.counters["rss_after_release_mb"] = resident_mb();
  }
}
BENCHMARK(BM_GraphChurnResidentMemory)
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
