/*
 * Times the conversions a memory node passes through: built from a stub, built from a full map,
 * rendered back to JSON text, and its content fingerprinted. Inputs are prepared before each timed
 * loop, so their construction stays out of the figures.
 */
#include <benchmark/benchmark.h>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"

namespace {

using vorna::Json;
using namespace vorna::core;

// Absent values are explicit nulls, flags are 0 or 1, and the timestamps come both with and
// without microseconds.
Json sample_stub(int i) {
  return Json{{"id", "node-" + std::to_string(i)},
              {"content", "a memory of moderate length about something that happened"},
              {"memory_kind", "episodic"},
              {"state", "active"},
              {"epistemic_classification", "fact"},
              {"created_at", "2026-01-02 03:04:05.123456+00:00"},
              {"last_accessed", "2026-01-03 03:04:05+00:00"},
              {"consolidated_at", nullptr},
              {"access_count", 4},
              {"salience_score", 0.6},
              {"accessibility", 0.9},
              {"decay_resistance", 1.0},
              {"cluster_id", "c1"},
              {"is_gateway", 0},
              {"superseded_by", nullptr},
              {"supersedes", nullptr},
              {"significant", 0},
              {"sensitivity", nullptr},
              {"has_spec", 0}};
}

// The map comes from a real node's to_dict, so its keys follow the node class instead of a
// handwritten list.
Json sample_node_map() {
  auto node = get_node_class().create(
      {{"content", "a memory of moderate length about something that happened"},
       {"state", "active"},
       {"context", {{"domain", {"work"}}, {"entities", {"Ana", "Bo"}}}}});
  // 0.125 is a power of two, so widening it from float to double adds no stray digits.
  node->content_embedding = std::vector<float>(384, 0.125f);
  return node->to_dict();
}

// Demand-paged boot turns every stored row into a stub.
void BM_FromStub(benchmark::State& state) {
  const Json stub = sample_stub(1);
  for (auto _ : state) benchmark::DoNotOptimize(node_from_stub(stub));
}
BENCHMARK(BM_FromStub);

// A full load validates every node map.
void BM_FromDict(benchmark::State& state) {
  const Json map = sample_node_map();
  for (auto _ : state) benchmark::DoNotOptimize(node_from_dict(map, ReadOptions{.lenient = true}));
}
BENCHMARK(BM_FromDict);

// A save renders every node map as stored JSON text.
void BM_ToDictAndDump(benchmark::State& state) {
  auto node = node_from_dict(sample_node_map());
  // Both to_dict and the dump run in every iteration, so the figure is their sum.
  for (auto _ : state) benchmark::DoNotOptimize(vorna::json_dump(node->to_dict()));
}
BENCHMARK(BM_ToDictAndDump);

void BM_ContentFingerprint(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(content_fingerprint(content));
}
// The lengths are 64 times apart, which separates fixed cost per call from cost per byte.
BENCHMARK(BM_ContentFingerprint)->Arg(64)->Arg(4096);

}  // namespace
