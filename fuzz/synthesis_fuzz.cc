// The synthesis agent's readers of outside data: a batch result's text, a
// model's answer and a host's checkpoint. Any bytes as a finished batch
// result leave no request pending and give at most one outcome for the
// pair; any JSON text as an answer either yields an outcome or fails with
// an ordinary error; as a checkpoint (whole, or as its "synthesis_pairs"
// section) it is restored or refused with WrongTypeError, and what was
// restored survives save_state and restore_state unchanged.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "scripted_llm_provider.h"
#include "vorna/agents/synthesis_agent.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/events/bus.h"
#include "vorna/llm/batch_types.h"

namespace {

using vorna::Json;

// Answers every completion with nothing and keeps the last batch callback.
class BatchingProvider : public vorna::fuzz::ScriptedProvider, public vorna::llm::BatchSubmitter {
 public:
  vorna::llm::BatchCallback callback;
  std::shared_ptr<vorna::llm::BatchTicket> submit_batch(const vorna::llm::BatchRequest& request,
                                                        vorna::llm::BatchCallback done) override {
    callback = std::move(done);
    return std::make_shared<vorna::llm::BatchTicket>(request.custom_id);
  }
};

class Agent : public vorna::agents::SynthesisAgent {
 public:
  using SynthesisAgent::_attempt_synthesis_batched;
  using SynthesisAgent::_collect_batch_results;
  using SynthesisAgent::_process_llm_response;
  using SynthesisAgent::SynthesisAgent;
};

std::shared_ptr<vorna::events::EventBus> bus() {
  static auto instance = std::make_shared<vorna::events::EventBus>(1);
  return instance;
}

struct World {
  std::shared_ptr<vorna::core::MemoryGraph> graph = std::make_shared<vorna::core::MemoryGraph>();
  std::shared_ptr<BatchingProvider> provider = std::make_shared<BatchingProvider>();
  std::shared_ptr<vorna::core::MemoryNode> a;
  std::shared_ptr<vorna::core::MemoryNode> b;

  World() {
    a = vorna::core::get_node_class().create(
        Json{{"content", "Learning requires neural plasticity"}, {"state", "active"}});
    b = vorna::core::get_node_class().create(Json{{"content", "Sleep enables neural plasticity"}, {"state", "active"}});
    std::lock_guard guard(graph->access_mutex());
    graph->add_node(a);
    graph->add_node(b);
  }
  std::shared_ptr<Agent> agent() {
    vorna::agents::SynthesisSettings settings;
    settings.llm_provider = provider;
    return std::make_shared<Agent>(graph, bus(), settings);
  }
};

void check_batch_result(std::string_view bytes) {
  World w;
  auto agent = w.agent();
  agent->_attempt_synthesis_batched(w.a, w.b);
  auto ticket = std::make_shared<vorna::llm::BatchTicket>("fuzz");
  ticket->complete(vorna::llm::BatchStatus::COMPLETED, vorna::llm::LLMResponse(std::string(bytes)), std::nullopt);
  w.provider->callback(ticket);
  agent->_collect_batch_results();
  if (agent->pending_batch_count() != 0) std::abort();
  if (agent->syntheses_rejected() + agent->syntheses_created() > 1) std::abort();
  if (agent->syntheses_created() != static_cast<std::int64_t>(agent->synthesized_pairs().size())) std::abort();
}

void check_answer(const Json& data) {
  World w;
  auto agent = w.agent();
  try {
    agent->_process_llm_response(w.a, w.b, data);
  } catch (const std::exception&) {
    return;
  }
  if (agent->syntheses_rejected() + agent->syntheses_created() > 1) std::abort();
}

void check_checkpoint(const Json& state) {
  World w;
  auto agent = w.agent();
  try {
    agent->restore_state(state);
  } catch (const vorna::WrongTypeError&) {
    return;
  }
  const Json saved = agent->save_state();
  auto copy = w.agent();
  copy->restore_state(saved);
  if (vorna::json_dump(copy->save_state()) != vorna::json_dump(saved)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorna::fuzz::as_text(data, size);
  check_batch_result(text);
  Json value;
  try {
    value = vorna::json_parse(text);
  } catch (const vorna::JsonError&) {
    return 0;
  }
  check_answer(value);
  if (value.is_object()) check_checkpoint(value);
  check_checkpoint(Json{{"synthesis_pairs", value}});
  return 0;
}
