#pragma once

// Test helpers of the attention allocator: a peer that opens its stages and
// lets a test fail its graph seams, a fake affective state manager and a
// recording agent.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/agents/attention_allocator.h"
#include "vorna/core/engine_node.h"

namespace vorna::agents::testing {

class AllocatorPeer : public AttentionAllocator {
 public:
  using AttentionAllocator::AttentionAllocator;

  using AttentionAllocator::_apply_affect_urgency_escalation;
  using AttentionAllocator::_apply_damping;
  using AttentionAllocator::_compute_active_goal_domains;
  using AttentionAllocator::_compute_affect_domain_signal;
  using AttentionAllocator::_compute_recent_event_domains;
  using AttentionAllocator::_compute_urgency;
  using AttentionAllocator::_compute_working_memory_domains;
  using AttentionAllocator::_contract_view;
  using AttentionAllocator::_emit_attention_events;
  using AttentionAllocator::_focus_domain_sizes_view;
  using AttentionAllocator::_identify_focus_nodes;
  using AttentionAllocator::_install_context;
  using AttentionAllocator::_learning_monitor_view;
  using AttentionAllocator::_merge_domain_signals;
  using AttentionAllocator::_modulate_agents;
  using AttentionAllocator::_on_event;
  using AttentionAllocator::_recent_events_copy;
  using AttentionAllocator::_registered_agent_count;
  using AttentionAllocator::_restore_all_intervals;
  using AttentionAllocator::_select_focus_domains;
  using AttentionAllocator::_urgency_to_multiplier;
  using AttentionAllocator::_wake_relevant_agents;
  using AttentionAllocator::DomainScores;
  using AttentionAllocator::DomainSignal;
  using AttentionAllocator::ESCALATION_MAP;
  using AttentionAllocator::EVENT_TO_AFFECT_DIMENSION;
  using AttentionAllocator::SENSORIAL_BOOST_EVENT_TYPES;
  using AttentionAllocator::URGENCY_ORDINAL;

  // When set, replace the graph seams.
  std::function<std::vector<std::shared_ptr<core::MemoryNode>>()> hot_cache;
  std::function<std::unordered_set<std::string>(const std::string&)> domain_ids;
  std::vector<std::string> domain_queries;  // every domain asked for, in order
  // When set, replaces the context snapshot (the mixin's read).
  std::function<std::shared_ptr<const AttentionContext>()> snapshot;

  std::shared_ptr<const AttentionContext> context_snapshot() const override {
    return snapshot ? snapshot() : AttentionAllocator::context_snapshot();
  }

 protected:
  std::vector<std::shared_ptr<core::MemoryNode>> _hot_cache_snapshot() override {
    return hot_cache ? hot_cache() : AttentionAllocator::_hot_cache_snapshot();
  }
  std::unordered_set<std::string> _active_node_ids_in_domain(const std::string& domain) override {
    domain_queries.push_back(domain);
    return domain_ids ? domain_ids(domain) : AttentionAllocator::_active_node_ids_in_domain(domain);
  }
};

// Affect levels by dimension name; a dimension mapped to nothing has no readable value.
class FakeAffectVector : public AffectVector {
 public:
  explicit FakeAffectVector(std::map<std::string, std::optional<double>> levels) : levels(std::move(levels)) {}
  std::optional<AffectDimension> dimension(std::string_view name) const override {
    auto it = levels.find(std::string(name));
    if (it == levels.end()) return std::nullopt;
    return it->second ? AffectDimension(*it->second) : AffectDimension();
  }
  std::map<std::string, std::optional<double>> levels;
};

class FakeAffect : public AffectiveStateManager {
 public:
  std::shared_ptr<const AffectVector> vector;
  double urgency = 0.0;
  bool fail_vector = false;
  bool fail_dimension = false;
  int vector_calls = 0;
  std::vector<std::string> dimension_calls;
  std::function<void()> on_call;  // runs inside each call (a clock move, say)

  std::shared_ptr<const AffectVector> get_affect_vector() override {
    ++vector_calls;
    if (on_call) on_call();
    if (fail_vector) throw std::runtime_error("affect offline");
    return vector;
  }
  double get_dimension(std::string_view name) override {
    dimension_calls.emplace_back(name);
    if (fail_dimension) throw std::runtime_error("affect offline");
    return urgency;
  }
};

// An agent that never runs a cycle of its own: the allocator steers its
// interval and wakes it.
class RecordingAgent : public events::CognitiveAgent {
 public:
  RecordingAgent(std::string name, std::shared_ptr<events::EventBus> bus, double interval)
      : CognitiveAgent(std::move(name), std::move(bus), interval) {}
  void process() override {}
};

}  // namespace vorna::agents::testing
