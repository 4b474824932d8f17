// The chronological view runs on recall threads for every chronological
// query. Its worst path is the lexical fallback: no structural link among
// the rows, so every pair of rows has its content tokens compared.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/valid_time.h"

namespace {

using vorna::Json;
using vorna::core::MemoryNode;

// Rows whose nodes share no supersession, cluster or edge, with contents of
// 16 words drawn so that pairs overlap little.
struct Fixture {
  std::unordered_map<std::string, std::shared_ptr<MemoryNode>> nodes;
  std::vector<Json> rows;

  explicit Fixture(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto node = std::make_shared<MemoryNode>();
      node->id = "node-" + std::to_string(i);
      std::string content;
      for (std::size_t w = 0; w < 16; ++w) content += "word" + std::to_string((i * 16 + w * 7) % 4001) + " ";
      node->content = content;
      node->temporal.created_at = vorna::Timestamp::from_micros(1700000000000000 + static_cast<std::int64_t>(i));
      nodes[node->id] = node;
      rows.push_back(Json{{"node_id", node->id}, {"score", 0.5}});
    }
  }
  vorna::core::RowNodeLookup lookup() const {
    return [this](const std::string& id) -> std::shared_ptr<const MemoryNode> {
      auto it = nodes.find(id);
      return it == nodes.end() ? nullptr : it->second;
    };
  }
};

void BM_ChronologicalViewLexical(benchmark::State& state) {
  Fixture fixture(static_cast<std::size_t>(state.range(0)));
  auto lookup = fixture.lookup();
  for (auto _ : state) {
    auto result = vorna::core::chronological_view(fixture.rows, lookup);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel("rows=" + std::to_string(state.range(0)));
}
BENCHMARK(BM_ChronologicalViewLexical)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
