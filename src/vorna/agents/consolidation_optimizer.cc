// The continuous memory optimizer: small merge increments between the
// consolidation agent's cycles.

#include <array>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/error.h"
#include "vorna/core/graph.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/env_compat.h"

namespace vorna::agents {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.consolidation_agent");
  return instance;
}

// Entries must stay lower case, because the value is lower-cased before it is compared with them.
constexpr std::array<std::string_view, 4> CMO_TRUTHY = {"yes", "true", "1", "on"};

// A missing key or a non-integer value counts as 0, so a sparse result such as {"reason": "ok"}
// cannot make the tick throw while it decides whether to log.
std::int64_t count_of(const Json& stats, const char* key) {
  const auto it = stats.find(key);
  return it != stats.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool flag_of(const Json& stats, const char* key) {
  const auto it = stats.find(key);
  return it != stats.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// A null env reads the process environment, while a given map replaces it entirely. The value is
// stripped and lower-cased first, so " On " matches "on"; unset, empty or unlisted values such as
// "y" give false.
bool cmo_enabled_from_env(const std::map<std::string, std::string>* env) {
  ReadEnvOptions options;
  options.default_value = "";
  options.source = env;
  const std::string value = unicode_lower(py_strip(read_env(std::string(consolidation::CMO_ENV_FLAG), options).value_or("")));
  for (const std::string_view truthy : CMO_TRUTHY) {
    if (value == truthy) return true;
  }
  return false;
}

ContinuousMemoryOptimizer::ContinuousMemoryOptimizer(std::shared_ptr<ConsolidationAgent> consolidation_agent,
                                                     std::shared_ptr<events::EventBus> bus_, double interval,
                                                     events::AgentOptions options)
    : CognitiveAgent("cmo", std::move(bus_), interval, std::move(options)),
      _consolidation(std::move(consolidation_agent)),
      _last_stats(std::make_shared<const Json>(Json::object())) {
  if (!_consolidation) throw InvalidValueError("ContinuousMemoryOptimizer needs a consolidation agent");
  if (_consolidation->graph) guard_lock(_consolidation->graph->access_mutex());
}

ContinuousMemoryOptimizer::~ContinuousMemoryOptimizer() = default;

// Runs one increment and keeps its result. If the increment throws, the exception leaves before
// the store, so the previous stats remain readable.
void ContinuousMemoryOptimizer::process() {
  if (std::shared_ptr<EventFlag> own = rpc_yield_event()) {
    // Only an agent without an event of its own gets ours.
    std::shared_ptr<EventFlag> expected;
    // The swap happens only while the agent's slot is still null, in one step, so an event set
    // there in the meantime is not overwritten.
    _consolidation->compare_exchange_rpc_yield_event(expected, std::move(own));
  }
  auto stats = std::make_shared<const Json>(_consolidation->run_cmo_increment(&_stop_event));
  // The new object is published whole through one pointer swap, so a concurrent get_cmo_stats sees
  // either the old result or the new one, not a mixture.
  _last_stats.store(stats);
  if (count_of(*stats, "merges") != 0 || flag_of(*stats, "ram_skipped") || count_of(*stats, "skipped_overflow") != 0) {
    logger()->info("CMO tick: merges={} dirty={} candidates={} overflow={} ram_skipped={}", count_of(*stats, "merges"),
                   count_of(*stats, "dirty"), count_of(*stats, "candidates"), count_of(*stats, "skipped_overflow"),
                   flag_of(*stats, "ram_skipped") ? "True" : "False");
  }
}

// Returns a copy, so callers may edit it without changing the stored stats.
Json ContinuousMemoryOptimizer::get_cmo_stats() const { return *_last_stats.load(); }

std::string ContinuousMemoryOptimizer::repr() const {
  return "ContinuousMemoryOptimizer(running=" + std::string(is_running() ? "True" : "False") +
         ", interval=" + python_float_repr(interval()) + "s)";
}

}  // namespace vorna::agents
