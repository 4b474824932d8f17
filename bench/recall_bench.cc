// Recall latency of the gossip retriever over an in-memory graph with the
// mock embedding provider (384 dimensions): the daemon's road (width 20,
// default settings), a wide spread (decay 0.9, threshold 0.02, 10
// iterations, no degree normalisation) edge by edge and through the spread
// kernel, width and seeds of 500, coverage harvest with a fixed lexical
// list, and the first recall after a remember. Each reports p50 and p95 of 200
// recalls (half of them stored texts), the provider embeds per recall, and
// the ratio to the bare exact scan (one EmbeddingMatrix top-k of one query
// vector over every row, one thread). A million memories runs only when
// VORNA_BENCH_1M is set.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/service.h"

namespace {

using vorna::retrieval::GossipRetriever;
using vorna::retrieval::RetrievalContext;
namespace core = vorna::core;

// Counts the provider's embeds on their way through.
class CountingService : public vorna::retrieval::EmbeddingServiceAdapter {
 public:
  using EmbeddingServiceAdapter::EmbeddingServiceAdapter;
  std::int64_t embeds = 0;
  std::vector<double> embed_text(const std::string& text) override {
    ++embeds;
    return EmbeddingServiceAdapter::embed_text(text);
  }
  ScoredNodes search_by_text(const std::string& query, std::span<const NodePtr> candidates, std::int64_t top_k,
                             double threshold, const vorna::embeddings::IdSetView* candidate_ids,
                             const core::NodeMap* node_lookup) override {
    ++embeds;  // every text search embeds its query
    return EmbeddingServiceAdapter::search_by_text(query, candidates, top_k, threshold, candidate_ids, node_lookup);
  }
};

struct Fixture {
  std::unique_ptr<core::MemoryGraph> graph;
  std::unique_ptr<vorna::embeddings::EmbeddingService> service;
  std::shared_ptr<CountingService> counting;
  std::vector<std::string> queries;
  std::shared_ptr<const vorna::retrieval::SpreadKernel> kernel;
};

std::string text_of(std::int64_t i) {
  return "memory " + std::to_string(i) + " about topic " + std::to_string(i / 50) + " and theme " +
         std::to_string(i % 17);
}

Fixture& fixture(std::int64_t n) {
  static std::map<std::int64_t, Fixture> fixtures;
  Fixture& f = fixtures[n];
  if (f.graph) return f;
  vorna::configure_logging("WARNING");
  f.graph = std::make_unique<core::MemoryGraph>();
  f.service = vorna::embeddings::create_embedding_service("mock");
  f.counting = std::make_shared<CountingService>(*f.service);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<core::NodePtr> nodes;
  nodes.reserve(static_cast<std::size_t>(n));
  const std::int64_t clusters = std::max<std::int64_t>(1, n / 50);
  for (std::int64_t c = 0; c < clusters; ++c) {
    auto cluster = std::make_shared<core::Cluster>();
    cluster->id = "cluster-" + std::to_string(c);
    if (c % 10 != 0) cluster->parent_cluster_id = "cluster-" + std::to_string(c - c % 10);
    f.graph->add_cluster(cluster);
  }
  std::lock_guard lock(f.graph->access_mutex());
  for (std::int64_t i = 0; i < n; ++i) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = "node-" + std::to_string(i);
    node->content = text_of(i);
    node->state = i % 100 == 7 ? core::NodeState::HISTORICAL : core::NodeState::ACTIVE;
    node->cluster_id = "cluster-" + std::to_string(i / 50);
    nodes.push_back(node);
  }
  f.service->embed_nodes(nodes, true, 256);
  for (const auto& node : nodes) f.graph->add_node(node, true, false);
  std::uniform_int_distribution<std::int64_t> near(-60, 60);
  std::uniform_int_distribution<std::int64_t> any(0, n - 1);
  auto link = [&](std::int64_t a, std::int64_t b) {
    if (a == b) return;
    auto e = std::make_shared<core::MemoryEdge>("node-" + std::to_string(a), "node-" + std::to_string(b));
    e->weight.current = 0.6 + 0.4 * unit(rng);
    e->weight.structural = e->weight.current;
    e->source_cluster_id = "cluster-" + std::to_string(a / 50);
    e->target_cluster_id = "cluster-" + std::to_string(b / 50);
    e->cross_cluster = e->source_cluster_id != e->target_cluster_id;
    f.graph->add_edge(e, false);
  };
  for (std::int64_t i = 0; i < n; ++i) {
    for (int k = 0; k < 5; ++k) link(i, std::clamp<std::int64_t>(i + near(rng), 0, n - 1));
  }
  for (int h = 0; h < 5; ++h) {
    for (int k = 0; k < 1000; ++k) link(h * (n / 5), any(rng));
  }
  for (int q = 0; q < 200; ++q) {
    f.queries.push_back(q % 2 == 0 ? text_of(any(rng)) : "a question about theme " + std::to_string(q));
  }
  f.kernel = vorna::retrieval::SpreadKernel::build(*f.graph, 0.9, 0.7, true, false);
  return f;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The bare exact scan: one matrix top-k of one query vector over all rows.
double scan_ms(Fixture& f) {
  const auto q = f.service->embed_text(f.queries[1]);
  std::vector<float> qf(q.begin(), q.end());
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.service->embedding_matrix().similarity_to_vector(qf, nullptr, 20));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return percentile(times, 0.5);
}

enum Road { DAEMON = 0, WIDE_EDGE = 1, WIDE_KERNEL = 2, WIDTH_500 = 3, COVERAGE = 4, AFTER_REMEMBER = 5 };

// A retriever whose lexical arm answers a fixed list (the coverage road).
class FakeLexicalRetriever : public GossipRetriever {
 public:
  using GossipRetriever::GossipRetriever;
  std::vector<std::string> ids;

 protected:
  std::vector<std::string> lexical_ids(core::MemoryGraph&, const std::string&, std::int64_t top_k) override {
    return {ids.begin(), ids.begin() + std::min<std::ptrdiff_t>(top_k, static_cast<std::ptrdiff_t>(ids.size()))};
  }
};

void BM_Recall(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  if (n >= 1'000'000 && std::getenv("VORNA_BENCH_1M") == nullptr) {
    state.SkipWithError("set VORNA_BENCH_1M to run at a million memories");
    return;
  }
  Fixture& f = fixture(n);
  FakeLexicalRetriever retriever(f.counting);
  for (int i = 0; i < 40; ++i) retriever.ids.push_back("node-" + std::to_string((i * 7919) % n));
  RetrievalContext ctx;
  const auto road = static_cast<Road>(state.range(1));
  if (road == WIDE_EDGE || road == WIDE_KERNEL) {
    ctx.decay_factor = 0.9;
    ctx.activation_threshold = 0.02;
    ctx.max_iterations = 10;
    ctx.set_degree_normalization(false);
    if (road == WIDE_KERNEL) retriever.set_spread_kernel(f.kernel);
  } else if (road == COVERAGE) {
    ctx.coverage_harvest = true;
  } else if (road == WIDTH_500) {
    ctx.max_results = 500;
    ctx.seed_count = 500;
  }
  std::vector<double> times;
  std::int64_t embeds_before = f.counting->embeds;
  for (auto _ : state) {
    times.clear();
    std::int64_t added = 0;
    for (const auto& query : f.queries) {
      std::lock_guard lock(f.graph->access_mutex());
      if (road == AFTER_REMEMBER) {
        // A write first: the recall then meets a changed retrievable set.
        auto node = std::make_shared<core::MemoryNode>();
        node->id = "remembered-" + std::to_string(n) + "-" + std::to_string(added++) + "-" +
                   std::to_string(f.graph->node_count());
        node->content = query;
        node->state = core::NodeState::ACTIVE;
        f.service->embed_node(*node, true);
        f.graph->add_node(node, true, false);
      }
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(retriever.retrieve(query, *f.graph, &ctx));
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const double scan = scan_ms(f);
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  state.counters["scan_ms"] = scan;
  state.counters["p50_over_scan"] = percentile(times, 0.5) / scan;
  state.counters["embeds_per_recall"] =
      static_cast<double>(f.counting->embeds - embeds_before) /
      static_cast<double>(f.queries.size() * static_cast<std::size_t>(state.iterations()));
}
BENCHMARK(BM_Recall)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {DAEMON, WIDE_EDGE, WIDE_KERNEL, WIDTH_500, COVERAGE, AFTER_REMEMBER}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
