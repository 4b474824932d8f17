// The boot's reader of stored edge bodies over bodies as the store writes
// them, against validated reading (parse to a JSON tree, then the edge
// record) of the same bodies in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ratio.h"
#include "vorna/base/json.h"
#include "vorna/core/edge.h"
#include "vorna/storage/edge_body.h"

namespace {

// Written bodies: plain edges as the boot benchmarks' stores hold them
// (a weight set, the default dynamics at a time with microseconds) and
// kinds made by the factories with weights of full precision.
std::vector<std::string> written_bodies() {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::string> bodies;
  for (int i = 0; i < 256; ++i) {
    const std::string source = "node-" + std::to_string(1000000000 + i);
    const std::string target = "node-" + std::to_string(1000000000 + (i * 7919) % 100000);
    vorna::core::EdgePtr edge;
    switch (i % 4) {
      case 0: edge = vorna::core::create_semantic_edge(source, target, unit(rng), "co_access"); break;
      case 1: edge = vorna::core::create_temporal_edge(source, target, unit(rng)); break;
      default:
        edge = std::make_shared<vorna::core::MemoryEdge>(source, target);
        edge->weight.current = 0.25 + 0.5 * static_cast<double>(i % 5 + 1) / 5.0;
        break;
    }
    edge->id = "edge-" + std::to_string(1000000000 + i);
    edge->dynamics.created_at = vorna::Timestamp::from_micros(1765000000000000 + i * 1000003);
    edge->dynamics.last_activated = edge->dynamics.created_at;
    bodies.push_back(vorna::json_dump(edge->to_dict()));
  }
  return bodies;
}

template <typename Read>
double seconds_per_body(const std::vector<std::string>& bodies, int rounds, Read read) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const std::string& body : bodies) read(body);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(rounds * bodies.size());
}

// ours: read_edge_body per written body; baseline: validated reading of the
// same body. Both in nanoseconds per body.
void BM_EdgeBodyRead(benchmark::State& state) {
  const std::vector<std::string> bodies = written_bodies();
  for (const std::string& body : bodies) {
    if (!vorna::storage::read_edge_body(body)) state.SkipWithError("a written body was declined");
  }
  std::vector<double> ours;
  std::vector<double> baseline;
  for (auto _ : state) {
    ours.push_back(seconds_per_body(bodies, 200, [](const std::string& body) {
      vorna::core::EdgeValues values;
      benchmark::DoNotOptimize(vorna::storage::read_edge_body(body, values));
      benchmark::DoNotOptimize(values);
    }));
    baseline.push_back(seconds_per_body(bodies, 20, [](const std::string& body) {
      auto edge = vorna::core::MemoryEdge::from_dict(vorna::json_parse(body), vorna::core::ReadOptions{true});
      benchmark::DoNotOptimize(edge);
    }));
  }
  vorna::bench::report_ratio(state, vorna::bench::median(ours) * 1e9, vorna::bench::median(baseline) * 1e9,
                             "ns per body");
}
BENCHMARK(BM_EdgeBodyRead)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
