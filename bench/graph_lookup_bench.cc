// Look-ups of stubs by id: a graph that holds its stubs as compact rows
// answers get_node_thin by building the record of the row, against a plain
// hash map from id to the same stub records (find and a shared-pointer
// copy) in the same run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"

#include "ratio.h"

namespace {

using vorna::core::MemoryGraph;
using vorna::core::MemoryNode;

// Ids of UUID length, past the small-string buffer as real ids are.
std::string lookup_node_id(std::int64_t i) { return "0000" + std::to_string(i) + "-node-id-of-uuid-length"; }

// A stub as the demand-paged boot admits it, with one domain.
std::shared_ptr<MemoryNode> lookup_stub(std::int64_t i) {
  auto node = vorna::core::node_from_stub(vorna::Json{{"id", lookup_node_id(i)}, {"state", "active"}});
  node->context.domain = {"domain-" + std::to_string(i % 50)};
  return node;
}

constexpr int ROUNDS = 3;

// Seconds of the fastest of ROUNDS passes of `lookup` over `ids`; `found`
// counts the hits of the last pass.
template <class F>
double best_pass(const std::vector<std::string>& ids, F&& lookup, std::int64_t& found) {
  double best = 0.0;
  for (int round = 0; round < ROUNDS; ++round) {
    found = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& id : ids) found += lookup(id) ? 1 : 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(found);
    if (round == 0 || seconds < best) best = seconds;
  }
  return best;
}

// N stubs admitted (and folded into rows, as after a boot), then every id
// looked up once per pass in a scattered order. The baseline map is filled
// after the graph is gone, so the two never share the memory.
void BM_GraphStubLookups(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) ids.push_back(lookup_node_id((i * 7919) % count));

  for (auto _ : state) {
    state.PauseTiming();
    auto graph = std::make_unique<MemoryGraph>();
    for (std::int64_t i = 0; i < count; ++i) graph->add_node(lookup_stub(i), true, false);
    graph->clear_pending_changes();
    state.ResumeTiming();

    std::int64_t found = 0;
    const double seconds = best_pass(ids, [&](const std::string& id) { return graph->get_node_thin(id); }, found);
    if (found != count) state.SkipWithError("a stub was not found");

    state.PauseTiming();
    graph.reset();
    std::unordered_map<std::string, std::shared_ptr<MemoryNode>> plain;
    plain.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      auto node = lookup_stub(i);
      std::string id = node->id;
      plain.emplace(std::move(id), std::move(node));
    }
    state.ResumeTiming();

    const double baseline_seconds = best_pass(
        ids,
        [&](const std::string& id) {
          auto it = plain.find(id);
          return it == plain.end() ? nullptr : std::shared_ptr<MemoryNode>(it->second);
        },
        found);
    if (found != count) state.SkipWithError("a baseline record was not found");

    const double n = static_cast<double>(count);
    state.counters["lookups_per_s"] = n / seconds;
    state.counters["baseline_lookups_per_s"] = n / baseline_seconds;
    vorna::bench::report_ratio(state, seconds * 1e9 / n, baseline_seconds * 1e9 / n, "ns per look-up, lower is better");

    state.PauseTiming();
    plain.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GraphStubLookups)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
