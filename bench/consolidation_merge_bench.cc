// The consolidation merge engine over a large graph of embedded memories
// (the mock provider): one periodic merge pass by the similarity matrix and
// by the neighbour index (candidates capped at 5000), and one optimizer
// increment of 200 changed memories, each against its bare core in the same
// run (the 5000 x 5000 product; one index search per anchor), with the
// longest wait a reader had for the graph mutex while it ran.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/log.h"
#include "vorna/core/change_tracker.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/service.h"
#include "vorna/events/bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorna::core::MemoryGraph;
using vorna::core::MemoryNode;
using NodePtr = std::shared_ptr<MemoryNode>;

constexpr int DIMENSION = 384;
constexpr std::size_t CAP = vorna::agents::consolidation::DEEP_MAX_CANDIDATES;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class BenchAgent : public vorna::agents::ConsolidationAgent {
 public:
  using ConsolidationAgent::ConsolidationAgent;
  using ConsolidationAgent::_get_merge_candidates;
  using ConsolidationAgent::_merge_similar_nodes;
  using ConsolidationAgent::_find_cmo_partner;
  using ConsolidationAgent::_nodes_merged;
  using ConsolidationAgent::_reembed_node;
};

// A reader that takes the graph mutex over and over while the measured
// work runs: its longest wait is the longest single hold it met.
class HoldProbe {
 public:
  explicit HoldProbe(vorna::SharedRecursiveMutex& mutex) : _mutex(mutex), _thread([this] { run(); }) {}
  ~HoldProbe() { stop(); }
  double stop() {
    _done = true;
    if (_thread.joinable()) _thread.join();
    return _longest;
  }

 private:
  void run() {
    while (!_done) {
      const auto start = Clock::now();
      { std::lock_guard guard(_mutex); }
      _longest = std::max(_longest, seconds_since(start));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  vorna::SharedRecursiveMutex& _mutex;
  std::atomic<bool> _done{false};
  double _longest = 0.0;
  std::thread _thread;
};

// `count` embedded memories two days old; every 100th is a near-duplicate
// of the one before it (its vector nudged), so a pass has merges to make.
struct World {
  std::shared_ptr<MemoryGraph> graph = std::make_shared<MemoryGraph>();
  std::shared_ptr<vorna::events::EventBus> bus = std::make_shared<vorna::events::EventBus>(1);
  std::shared_ptr<vorna::embeddings::EmbeddingService> service;
  std::shared_ptr<BenchAgent> agent;
  std::vector<std::string> ids;

  World(std::int64_t count, bool index) {
    service = std::make_shared<vorna::embeddings::EmbeddingService>(vorna::embeddings::EmbeddingProvider(
        std::make_shared<vorna::embeddings::MockEmbeddingProvider>(DIMENSION)));
    service->attach_graph(graph.get());
    std::mt19937_64 gen(17);
    std::normal_distribution<float> noise(0.0F, 0.01F);
    const vorna::Timestamp created = vorna::Timestamp::from_seconds(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 48 * 3600.0);
    std::lock_guard guard(graph->access_mutex());
    std::vector<NodePtr> nodes;
    nodes.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      auto node = std::make_shared<MemoryNode>();
      node->id = "node-" + std::to_string(i) + "-of-the-merge-benchmark";
      node->content = "memory number " + std::to_string(i) + " of the merge benchmark";
      node->state = vorna::core::NodeState::ACTIVE;
      node->temporal.created_at = created;
      nodes.push_back(node);
    }
    service->embed_nodes(nodes);
    for (std::size_t i = 99; i < nodes.size(); i += 100) {
      std::vector<float> v = *nodes[i - 1]->content_embedding;
      for (float& x : v) x += noise(gen);
      service->store_content_vector(*nodes[i], std::move(v));
    }
    for (const auto& node : nodes) {
      graph->add_node(node, true, false);
      ids.push_back(node->id);
    }
    graph->clear_pending_changes();
    if (index) service->ann_index().build(service->embedding_matrix());
    vorna::agents::ConsolidationSettings settings;
    settings.embedding_service = service;
    settings.enable_corroboration = false;
    agent = std::make_shared<BenchAgent>(graph, bus, settings);
  }
};

// The first 5000 candidates' vectors, as the matrix route copies them.
std::vector<std::vector<double>> capped_vectors(World& world, std::vector<NodePtr>& candidates) {
  candidates = world.agent->_get_merge_candidates();
  if (candidates.size() > CAP) candidates.resize(CAP);
  std::vector<std::vector<double>> vectors;
  std::lock_guard guard(world.graph->access_mutex());
  for (const auto& node : candidates) vectors.emplace_back(node->content_embedding->begin(), node->content_embedding->end());
  return vectors;
}

// Args: memories, route (0 the matrix, 1 the neighbour index).
void BM_MergePassVsBareCore(benchmark::State& state) {
  vorna::get_logger("vorna.events.consolidation_agent")->set_level(spdlog::level::warn);
  const std::int64_t count = state.range(0);
  const bool pairs = state.range(1) == 1;
  World world(count, pairs);
  if (pairs && !world.service->ann_index().is_usable()) {
    state.SkipWithError("the neighbour index did not build");
    return;
  }

  // The bare core: the product over the same 5000 vectors, or one index
  // search per candidate among them.
  std::vector<NodePtr> candidates;
  const std::vector<std::vector<double>> vectors = capped_vectors(world, candidates);
  double bare = 0.0;
  if (pairs) {
    vorna::embeddings::NodeIdSet cand_ids;
    for (const auto& node : candidates) cand_ids.insert(node->id);
    const auto start = Clock::now();
    for (const auto& node : candidates) {
      const auto query = world.service->embedding_matrix().get_vector(node->id);
      benchmark::DoNotOptimize(world.service->ann_index().search(*query, world.service->embedding_matrix(), 8, &cand_ids));
    }
    bare = seconds_since(start);
  } else {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(vorna::embeddings::batch_pairwise_similarity(vectors));
    bare = seconds_since(start);
  }

  double pass = 0.0;
  double longest_hold = 0.0;
  for (auto _ : state) {
    HoldProbe probe(world.graph->access_mutex());
    const auto start = Clock::now();
    world.agent->_merge_similar_nodes();
    pass = seconds_since(start);
    longest_hold = probe.stop();
  }
  vorna::bench::report_ratio(state, pass * 1e3, bare * 1e3, "ms per pass");
  state.counters["merges"] = static_cast<double>(world.agent->_nodes_merged.load() / 2);
  state.counters["longest_hold_ms"] = longest_hold * 1e3;
}
BENCHMARK(BM_MergePassVsBareCore)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Args: memories. One optimizer increment over 200 changed memories, every
// one a near-duplicate's partner or a plain memory, against one index
// search per anchor.
void BM_CmoIncrementVsSearches(benchmark::State& state) {
  vorna::get_logger("vorna.events.consolidation_agent")->set_level(spdlog::level::warn);
  const std::int64_t count = state.range(0);
  World world(count, true);
  auto tracker = std::make_shared<vorna::core::ChangeTracker>();
  {
    std::lock_guard guard(world.graph->access_mutex());
    world.graph->set_change_tracker(tracker);
  }
  world.agent->run_cmo_increment();  // registers "cmo"
  std::vector<std::string> dirty;
  for (std::size_t i = 0; i < 200; ++i) dirty.push_back(world.ids[i * 50 + 49]);  // half are near-duplicates
  {
    std::lock_guard guard(world.graph->access_mutex());
    for (const auto& id : dirty) world.graph->update_node(world.graph->get_node(id), false);
  }

  double bare = 0.0;
  {
    const auto start = Clock::now();
    for (const auto& id : dirty) {
      const auto query = world.service->embedding_matrix().get_vector(id);
      benchmark::DoNotOptimize(world.service->ann_index().search(*query, world.service->embedding_matrix(), 8));
    }
    bare = seconds_since(start);
  }
  double tick = 0.0;
  double longest_hold = 0.0;
  vorna::Json result;
  for (auto _ : state) {
    HoldProbe probe(world.graph->access_mutex());
    const auto start = Clock::now();
    result = world.agent->run_cmo_increment();
    tick = seconds_since(start);
    longest_hold = probe.stop();
  }
  vorna::bench::report_ratio(state, tick * 1e3, bare * 1e3, "ms per increment");
  // Where a hold goes: one partner search (under the graph mutex) and one
  // re-embedding (its store under the graph mutex), on a plain memory.
  NodePtr plain;
  {
    std::lock_guard guard(world.graph->access_mutex());
    plain = world.graph->get_node(world.ids[7]);
  }
  auto start = Clock::now();
  benchmark::DoNotOptimize(world.agent->_find_cmo_partner(plain, {}));
  state.counters["partner_search_ms"] = seconds_since(start) * 1e3;
  start = Clock::now();
  world.agent->_reembed_node(plain);
  state.counters["reembed_ms"] = seconds_since(start) * 1e3;
  state.counters["merges"] = result.value("merges", 0);
  state.counters["dirty"] = result.value("dirty", 0);
  state.counters["longest_hold_ms"] = longest_hold * 1e3;
}
BENCHMARK(BM_CmoIncrementVsSearches)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
