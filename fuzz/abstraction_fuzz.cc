// The abstraction agent's readers of outside data: a model's answers. Any
// JSON text, given as the data of every proposal answer and every
// reasoning-path answer, runs the agent's cycle over a small graph
// without an error escaping it, and whatever it stores is a valid node:
// confidences within 0..1 and the agent's own source.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "scripted_llm_provider.h"
#include "vorna/agents/abstraction_agent.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/events/bus.h"

namespace {

using vorna::Json;

using vorna::fuzz::ScriptedProvider;

std::shared_ptr<vorna::core::MemoryNode> memory(const std::string& id, std::vector<float> embedding,
                                                const std::string& domain) {
  auto node = std::make_shared<vorna::core::MemoryNode>();
  node->id = id;
  node->content = "Odalie walked to the lake again, note " + id;
  node->state = vorna::core::NodeState::ACTIVE;
  node->context.domain = {domain};
  node->content_embedding = std::move(embedding);
  return node;
}

// Three similar memories (one cluster) and two of different domains with
// the same structure (one correlation), in a fresh graph per input.
std::shared_ptr<vorna::core::MemoryGraph> small_graph() {
  auto graph = std::make_shared<vorna::core::MemoryGraph>();
  graph->set_embedding_provider(std::make_shared<const vorna::embeddings::EmbeddingProvider>(
      std::make_shared<vorna::embeddings::MockEmbeddingProvider>(8)));
  std::lock_guard guard(graph->access_mutex());
  for (const char* id : {"a", "b", "c"}) graph->add_node(memory(id, {1, 0, 0, 0, 0, 0, 0, 0}, "walks"));
  graph->add_node(memory("x", {0, 1, 0, 0, 0, 0, 0, 0}, "cooking"));
  graph->add_node(memory("y", {0, 0, 1, 0, 0, 0, 0, 0}, "physics"));
  for (const char* id : {"x", "y"}) {
    auto leaf = memory(std::string(id) + "-leaf", {}, "none");
    leaf->content_embedding.reset();
    graph->add_node(leaf);
    for (int i = 0; i < 2; ++i) {
      graph->add_edge(std::make_shared<vorna::core::MemoryEdge>(id, leaf->id));
    }
  }
  for (int i = 0; i < 12; ++i) {
    auto filler = memory("filler" + std::to_string(i), {}, "none");
    filler->content_embedding.reset();
    graph->add_node(filler);
  }
  return graph;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value;
  try {
    value = vorna::json_parse(vorna::fuzz::as_text(data, size));
  } catch (const vorna::JsonError&) {
    return 0;
  }
  static const auto bus = std::make_shared<vorna::events::EventBus>(1);
  auto provider = std::make_shared<ScriptedProvider>();
  provider->answer.data = value;
  vorna::agents::AbstractionAgentOptions options;
  options.llm_provider = provider;
  options.rate_limit_config = vorna::llm::RateLimitConfig{0, 0, 0, 0.0};
  auto graph = small_graph();
  auto agent = std::make_shared<vorna::agents::AbstractionAgent>(graph, bus, options);
  agent->process();

  std::lock_guard guard(graph->access_mutex());
  for (const auto& node : graph->all_nodes()) {
    if (node->provenance.derivation_method != vorna::core::DerivationMethod::ABSTRACTION) continue;
    const double confidence = node->epistemic.confidence;
    if (!(confidence >= 0.0 && confidence <= 1.0)) std::abort();
    if (node->epistemic.source != vorna::core::SourceType::SYSTEM_INFERRED) std::abort();
  }
  return 0;
}
