// The embedding service over the mock provider: text search on the exact
// path with the caller's candidate set against one built from the
// candidates, similar-node search by exact scan against the index, and the
// service's own cost per node in batch embedding.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph_node_map.h"
#include "vorna/core/id_set.h"
#include "vorna/embeddings/service.h"

namespace vorna::embeddings {

// Services whose index library can be switched off, so that the exact path
// can be measured at sizes where the index would otherwise be built.
struct EmbeddingServicePeer {
  static std::unique_ptr<EmbeddingService> without_index(EmbeddingProvider provider) {
    EmbeddingService::Tuning tuning;
    tuning.probe = [] { return static_cast<const AnnLibrary*>(nullptr); };
    return std::unique_ptr<EmbeddingService>(new EmbeddingService(std::move(provider), std::move(tuning)));
  }
};

}  // namespace vorna::embeddings

namespace {

using vorna::core::MemoryNode;
using vorna::core::NodePtr;
using vorna::embeddings::EmbeddingProvider;
using vorna::embeddings::EmbeddingService;
using vorna::embeddings::EmbeddingServicePeer;
using vorna::embeddings::IdSetView;
using vorna::embeddings::MockEmbeddingProvider;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 384;

struct XorShift {
  std::uint64_t s;
  float next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
};

std::vector<float> unit(std::vector<float> v) {
  double sum = 0.0;
  for (float x : v) sum += static_cast<double>(x) * x;
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

std::vector<float> random_unit(XorShift& rng) {
  std::vector<float> v(kDim);
  for (auto& x : v) x = rng.next();
  return unit(std::move(v));
}

EmbeddingProvider mock() { return EmbeddingProvider(std::make_shared<MockEmbeddingProvider>(kDim)); }

void quiet_service_log() { vorna::get_logger("vorna.embeddings.service")->set_level(spdlog::level::warn); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- search_by_text, exact path ---------------------------------------------------------

// N candidates, all in the matrix. Per query: the given form (the graph's
// compact id set and node map, as the retriever hands them in), the built
// form (from the candidate list), and the bare matrix scan over the same
// ids. Counters: p50/p95 in ms, built over given, and the time per
// candidate spent outside the scan in ns (p50 of the form minus p50 of the
// scan, over N).
void BM_SearchByTextExact(benchmark::State& state) {
  quiet_service_log();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto service = EmbeddingServicePeer::without_index(mock());
  std::vector<NodePtr> candidates;
  candidates.reserve(n);
  vorna::core::IdSet ids(std::make_shared<vorna::core::IdInterner>());
  vorna::core::NodeMap map;
  XorShift rng{0x9e3779b97f4a7c15ULL + n};
  for (std::size_t i = 0; i < n; ++i) {
    auto node = std::make_shared<MemoryNode>();
    node->id = "node-" + std::to_string(1000000000 + i);
    node->content = "memory " + std::to_string(i);
    service->embedding_matrix().add(node->id, random_unit(rng));
    ids.insert(node->id);
    map.set(node->id, node);
    candidates.push_back(std::move(node));
  }
  const IdSetView view(ids);
  constexpr int kQueries = 40;
  std::vector<double> given, built, scan;
  for (auto _ : state) {
    for (int q = 0; q < kQueries; ++q) {
      const std::string text = "query " + std::to_string(q);
      auto start = Clock::now();
      benchmark::DoNotOptimize(service->search_by_text(text, candidates, 10, 0.0, &view, &map));
      given.push_back(seconds_since(start));
      start = Clock::now();
      benchmark::DoNotOptimize(service->search_by_text(text, candidates, 10));
      built.push_back(seconds_since(start));
      const auto embedding = service->embed_text(text);
      start = Clock::now();
      const std::vector<float> query = unit(std::vector<float>(embedding.begin(), embedding.end()));
      benchmark::DoNotOptimize(service->embedding_matrix().similarity_to_vector(query, view, 10));
      scan.push_back(seconds_since(start));
    }
  }
  // The query's embedding is part of both forms; time it once to take it out.
  std::vector<double> embed;
  for (int q = 0; q < kQueries; ++q) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(service->embed_text("query " + std::to_string(q)));
    embed.push_back(seconds_since(start));
  }
  const double scan50 = percentile(scan, 0.5) + percentile(embed, 0.5);
  state.counters["given_p50_ms"] = percentile(given, 0.5) * 1e3;
  state.counters["given_p95_ms"] = percentile(given, 0.95) * 1e3;
  state.counters["built_p50_ms"] = percentile(built, 0.5) * 1e3;
  state.counters["built_p95_ms"] = percentile(built, 0.95) * 1e3;
  state.counters["scan_p50_ms"] = percentile(scan, 0.5) * 1e3;
  state.counters["built_over_given"] = percentile(built, 0.5) / percentile(given, 0.5);
  state.counters["given_outside_ns_per_cand"] = (percentile(given, 0.5) - scan50) * 1e9 / static_cast<double>(n);
  state.counters["built_outside_ns_per_cand"] = (percentile(built, 0.5) - scan50) * 1e9 / static_cast<double>(n);
}
BENCHMARK(BM_SearchByTextExact)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- find_similar: exact scan against the index ---------------------------------------------

// Clustered vectors (embeddings of real texts lie in clusters), all nodes
// candidates, queries from the matrix. Counters: p50 latency of the exact
// path and of the index path (ef 128), and recall@10 of the index path
// against the exact answers.
void BM_FindSimilarExactVsIndex(benchmark::State& state) {
  quiet_service_log();
  const auto n = static_cast<std::size_t>(state.range(0));
  XorShift rng{0x51ed270b27a9c3e5ULL + n};
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 2000; ++c) centres.push_back(random_unit(rng));
  std::vector<NodePtr> nodes;
  nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto node = std::make_shared<MemoryNode>();
    node->id = "node-" + std::to_string(1000000000 + i);
    std::vector<float> v = centres[i % centres.size()];
    for (auto& x : v) x += 0.06f * rng.next();
    node->content_embedding = unit(std::move(v));
    nodes.push_back(std::move(node));
  }
  auto exact = EmbeddingServicePeer::without_index(mock());
  auto indexed = vorna::embeddings::create_embedding_service("mock", std::nullopt, {.dimension = kDim});
  exact->build_matrix_from_nodes(nodes);
  indexed->build_matrix_from_nodes(nodes);
  if (!indexed->ann_index().build(indexed->embedding_matrix())) {
    state.SkipWithError("index build declined");
    return;
  }
  constexpr std::size_t kQueries = 100;
  std::vector<double> exact_s, index_s;
  std::size_t hits = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      const MemoryNode& query = *nodes[(q * 7919) % n];
      auto start = Clock::now();
      const auto truth = exact->find_similar(query, nodes, 10);
      exact_s.push_back(seconds_since(start));
      start = Clock::now();
      const auto approx = indexed->find_similar(query, nodes, 10);
      index_s.push_back(seconds_since(start));
      std::set<std::string> found;
      for (const auto& [node, sim] : approx) found.insert(node->id);
      for (const auto& [node, sim] : truth) hits += found.count(node->id);
    }
  }
  state.counters["exact_p50_ms"] = percentile(exact_s, 0.5) * 1e3;
  state.counters["index_p50_ms"] = percentile(index_s, 0.5) * 1e3;
  state.counters["exact_over_index"] = percentile(exact_s, 0.5) / percentile(index_s, 0.5);
  state.counters["recall@10"] = static_cast<double>(hits) / static_cast<double>(kQueries * 10);
}
BENCHMARK(BM_FindSimilarExactVsIndex)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- embed_nodes: the service's own cost per node ---------------------------------------------

// 10,000 fresh nodes through embed_nodes, against the provider's embed_batch
// of the same texts in the same slices. Counter: the difference per node.
void BM_EmbedNodesOverhead(benchmark::State& state) {
  constexpr std::size_t kNodes = 10000;
  std::vector<NodePtr> nodes;
  for (std::size_t i = 0; i < kNodes; ++i) {
    auto node = std::make_shared<MemoryNode>();
    node->id = "node-" + std::to_string(1000000000 + i);
    node->content = "a memory worth keeping, number " + std::to_string(i);
    nodes.push_back(std::move(node));
  }
  EmbeddingProvider provider = mock();
  double service_s = 0.0;
  double provider_s = 0.0;
  for (auto _ : state) {
    EmbeddingService service(provider);
    for (auto& node : nodes) node->content_embedding.reset();
    auto start = Clock::now();
    benchmark::DoNotOptimize(service.embed_nodes(nodes));
    service_s += seconds_since(start);
    start = Clock::now();
    for (std::size_t from = 0; from < kNodes; from += 32) {
      std::vector<std::string> texts;
      for (std::size_t i = from; i < std::min(kNodes, from + 32); ++i) texts.push_back(nodes[i]->content);
      benchmark::DoNotOptimize(provider.embed_batch(texts));
    }
    provider_s += seconds_since(start);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["service_us_per_node"] = service_s / runs / kNodes * 1e6;
  state.counters["provider_us_per_node"] = provider_s / runs / kNodes * 1e6;
  state.counters["overhead_us_per_node"] = (service_s - provider_s) / runs / kNodes * 1e6;
}
BENCHMARK(BM_EmbedNodesOverhead)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
