// The fact-digestion agent's two readers of outside data: a model's answer
// and a host's checkpoint. Any JSON text, given as the answer's data, yields
// only cleaned fact texts; given as a checkpoint (whole, or as its
// "fact_digestion" section), it is either restored or refused with
// WrongTypeError, changing nothing, and what was restored survives
// save_state and restore_state unchanged.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "scripted_llm_provider.h"
#include "vorna/agents/fact_digestion_agent.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/events/bus.h"

namespace {

using vorna::Json;

using vorna::fuzz::ScriptedProvider;

class Agent : public vorna::agents::FactDigestionAgent {
 public:
  using FactDigestionAgent::_extract_facts;
  using FactDigestionAgent::FactDigestionAgent;
};

struct World {
  std::shared_ptr<vorna::events::EventBus> bus = std::make_shared<vorna::events::EventBus>(1);
  std::shared_ptr<vorna::core::MemoryGraph> graph = std::make_shared<vorna::core::MemoryGraph>();
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<vorna::core::MemoryNode> source;

  World() {
    source = vorna::core::get_node_class().create(
        Json{{"content", "Odalie told us at length where she was born and raised."}, {"state", "active"}});
    std::lock_guard guard(graph->access_mutex());
    graph->add_node(source);
  }
  std::shared_ptr<Agent> agent() {
    vorna::agents::FactDigestionSettings settings;
    settings.llm_provider = provider;
    return std::make_shared<Agent>(graph, bus, settings);
  }
};

World& world() {
  static World instance;
  return instance;
}

bool is_marker(char32_t c) { return c == U'-' || c == U'*' || c == U' ' || c == U'\t'; }

void check_answer(const Json& data) {
  World& w = world();
  w.provider->answer = vorna::llm::LLMResponse("");
  w.provider->answer.data = data;
  auto agent = w.agent();
  for (const std::string& fact : agent->_extract_facts(w.source)) {
    if (!vorna::utf8_valid(fact) || vorna::utf8_length(fact) <= 8) std::abort();
    const std::u32string points = vorna::utf8_decode(fact);
    if (is_marker(points.front()) || is_marker(points.back())) std::abort();
  }
}

void check_checkpoint(const Json& state) {
  World& w = world();
  auto agent = w.agent();
  const std::string before = vorna::json_dump(agent->save_state());
  try {
    agent->restore_state(state);
  } catch (const vorna::WrongTypeError&) {
    if (vorna::json_dump(agent->save_state()) != before) std::abort();
    return;
  }
  const Json saved = agent->save_state();
  auto copy = w.agent();
  copy->restore_state(saved);
  // Compared as text: a restored NaN is not equal to itself.
  if (vorna::json_dump(copy->save_state()) != vorna::json_dump(saved)) std::abort();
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
  check_answer(value);
  check_checkpoint(value);
  check_checkpoint(Json{{"fact_digestion", value}});
  return 0;
}
