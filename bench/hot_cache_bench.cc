// The hot-node cache lies on every node lookup of the graph: lookups and
// puts must stay constant-time at full size, with and without protected
// entries at the least-recent end.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/core/engine_node.h"
#include "vorna/core/hot_cache.h"
#include "vorna/core/materialize.h"

namespace {

using vorna::core::HotNodeCache;
using vorna::core::MemoryNode;

std::vector<std::shared_ptr<MemoryNode>> make_nodes(std::size_t count) {
  std::vector<std::shared_ptr<MemoryNode>> nodes;
  nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto node = std::make_shared<MemoryNode>();
    node->id = "node-" + std::to_string(i);
    node->content = "memory text number " + std::to_string(i);
    node->content_embedding = std::vector<float>(384, 0.01f);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Hits on a full cache of 10k entries.
void BM_HotCacheGetHit(benchmark::State& state) {
  auto nodes = make_nodes(10000);
  HotNodeCache cache(10000, 200);
  for (const auto& n : nodes) cache.put(n);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(nodes[i]->id));
    i = (i + 7919) % nodes.size();
  }
}
BENCHMARK(BM_HotCacheGetHit);

// Puts of new ids into a full cache: one eviction each. With `range(0)`
// protected entries at the least-recent end, each eviction walks past them.
void BM_HotCachePutEvicting(benchmark::State& state) {
  const auto protected_count = static_cast<std::size_t>(state.range(0));
  auto nodes = make_nodes(20000);
  HotNodeCache cache(10000, 1000);
  for (std::size_t i = 0; i < 10000; ++i) {
    cache.put(nodes[i], i < protected_count ? vorna::core::PROTECT_USER : 0);
  }
  std::size_t i = 10000;
  for (auto _ : state) {
    cache.put(nodes[i]);
    i = (i + 1) % nodes.size();
  }
  state.counters["evictions"] = static_cast<double>(cache.evictions());
}
BENCHMARK(BM_HotCachePutEvicting)->Arg(0)->Arg(100)->Arg(1000);

void BM_IsUnreadable(benchmark::State& state) {
  const std::vector<std::string> contents = {"plain memory text", "[ENCRYPTED]",
                                             "[ENCRYPTED:node-1]", ""};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorna::core::is_unreadable(contents[i]));
    i = (i + 1) % contents.size();
  }
}
BENCHMARK(BM_IsUnreadable);

}  // namespace
