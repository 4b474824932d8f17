#pragma once

// The abstraction agent: a background agent that finds patterns across
// memories in three phases per cycle. Phase 1 groups similar memories and
// asks the host's language model for one general statement that covers a
// group, stored as an abstract memory derived from the group. Phase 2
// compares the graph neighbourhoods of memories from different domains and
// stores a correlation memory for structurally similar pairs. Phase 3 puts
// each correlation to the model along several reasoning paths and keeps a
// hypothesis when the paths agree. Logs through
// "vorna.events.abstraction_agent".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorna/agents/attention_allocator.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/invariants.h"
#include "vorna/core/record.h"
#include "vorna/events/agents.h"
#include "vorna/llm/rate_limiter.h"

namespace vorna::core {
class MemoryGraph;
class MemoryNode;
}  // namespace vorna::core

namespace vorna::llm {
class LLMProvider;
}

namespace vorna::agents {

// The kind of pattern an abstraction states.
enum class AbstractionType { BEHAVIORAL, FACTUAL, TEMPORAL, RELATIONAL, CAUSAL };

// "behavioral", "factual", "temporal", "relational", "causal".
std::string_view to_string(AbstractionType type);
// This declaration would hide, for every includer in this namespace, the
// value text of the enumerations with a table (base/enum_map.h).
using vorna::to_string;
// The member whose value text is exactly `text` (case-sensitive), or none.
std::optional<AbstractionType> abstraction_type_from(std::string_view text);

// The agent's settings, a validated record: `create` checks every field's
// type and bound (all bounds inclusive) and names every bad field in one
// core::ValidationError. Assigning a field afterwards checks nothing.
struct AbstractionConfig {
  std::int64_t min_instances_for_pattern = 3;     // at least 2
  double instance_similarity_threshold = 0.7;     // 0 .. 1
  double pattern_confidence_threshold = 0.75;     // 0 .. 1
  std::int64_t max_abstractions_per_cycle = 3;    // at least 1
  double volume_target_multiplier = 1.5;          // at least 1.0
  double structural_similarity_threshold = 0.7;   // 0 .. 1
  std::int64_t max_correlations_per_cycle = 5;    // at least 1
  std::int64_t min_edges_for_signature = 2;       // at least 1
  std::int64_t num_reasoning_paths = 5;           // at least 3
  double min_interference_ratio = 0.6;            // 0 .. 1
  double min_hypothesis_confidence = 0.5;         // 0 .. 1
  double outcome_clustering_threshold = 0.8;      // 0 .. 1
  std::int64_t max_hypotheses_per_cycle = 2;      // at least 1
  bool enable_phase1 = true;
  bool enable_phase2 = true;
  bool enable_phase3 = true;
  double min_accessibility = 0.1;                 // 0 .. 1
  std::int64_t sample_size = 100;                 // at least 10

  static const core::RecordSchema<AbstractionConfig>& schema();
  // The description text of a field, empty for a name that is not a field.
  static std::string_view description(std::string_view field_name);
  // Validated construction from named values (a JSON object); the others
  // keep their defaults.
  static AbstractionConfig create(const Json& values = Json::object());

  bool operator==(const AbstractionConfig&) const = default;
};

// A copy of the agent's counters.
struct AbstractionStats {
  std::int64_t cycles_completed = 0;
  std::int64_t clusters_found = 0;
  std::int64_t abstractions_created = 0;
  std::int64_t abstractions_rejected = 0;
  std::int64_t instances_generalised = 0;
  std::int64_t signatures_computed = 0;
  std::int64_t correlations_found = 0;
  std::int64_t hypothesis_triggers_found = 0;
  std::int64_t reasoning_paths_spawned = 0;
  std::int64_t hypotheses_created = 0;
  std::int64_t hypotheses_rejected = 0;
  std::int64_t llm_calls_made = 0;
  std::int64_t llm_calls_skipped = 0;
  std::int64_t budget_gated_cycles = 0;

  bool operator==(const AbstractionStats&) const = default;
};

// The guard the agent's contract checks each cycle: instances of the
// agent's own products generalised by an abstraction stored this cycle.
extern const std::vector<core::Invariant> ABSTRACTION_INVARIANTS;

extern const std::string_view ABSTRACTION_SYSTEM_PROMPT;
extern const std::string_view HYPOTHESIS_SYSTEM_PROMPT;

// ---- Phase records ------------------------------------------------------------
// Required fields are constructor parameters; the others take their
// defaults (each container a new empty one).

// A group of similar memories that may share one abstraction.
struct PatternCluster {
  PatternCluster(std::vector<std::string> node_ids_, double avg_similarity_,
                 std::optional<std::string> domain_ = std::nullopt)
      : node_ids(std::move(node_ids_)), avg_similarity(avg_similarity_), domain(std::move(domain_)) {}

  std::vector<std::string> node_ids;  // the seed's id first
  double avg_similarity;              // mean similarity of the seed to each member
  std::optional<std::string> domain;  // shared domain if any
};

// The model's proposed abstraction for one cluster.
struct AbstractionCandidate {
  AbstractionCandidate(std::vector<std::string> instance_node_ids_, AbstractionType abstraction_type_,
                       std::string proposed_content_, double confidence_, std::string reasoning_)
      : instance_node_ids(std::move(instance_node_ids_)),
        abstraction_type(abstraction_type_),
        proposed_content(std::move(proposed_content_)),
        confidence(confidence_),
        reasoning(std::move(reasoning_)) {}

  std::vector<std::string> instance_node_ids;
  AbstractionType abstraction_type;
  std::string proposed_content;
  double confidence;
  std::string reasoning;
};

// The structural fingerprint of one memory in the graph.
struct StructuralSignature {
  explicit StructuralSignature(std::string node_id_) : node_id(std::move(node_id_)) {}

  std::string node_id;
  std::map<std::string, std::int64_t> edge_type_counts;
  std::int64_t total_edges = 0;
  double local_density = 0.0;
  std::vector<std::string> chain_patterns;  // 2-hop edge type patterns like 'causal->supports'
  std::vector<std::string> domains;
};

// Two structurally similar memories from different domains.
struct CrossDomainMatch {
  CrossDomainMatch(std::string node_a_id_, std::string node_b_id_, std::string domain_a_, std::string domain_b_,
                   double structural_similarity_, std::vector<std::string> shared_patterns_ = {})
      : node_a_id(std::move(node_a_id_)),
        node_b_id(std::move(node_b_id_)),
        domain_a(std::move(domain_a_)),
        domain_b(std::move(domain_b_)),
        structural_similarity(structural_similarity_),
        shared_patterns(std::move(shared_patterns_)) {}

  std::string node_a_id;
  std::string node_b_id;
  std::string domain_a;
  std::string domain_b;
  double structural_similarity;
  std::vector<std::string> shared_patterns;
};

// One answer of the model about one match, at one temperature.
struct ReasoningPath {
  ReasoningPath(std::int64_t path_index_, double temperature_, std::string outcome_, double confidence_,
                std::string reasoning_, std::optional<std::vector<double>> outcome_embedding_ = std::nullopt)
      : path_index(path_index_),
        temperature(temperature_),
        outcome(std::move(outcome_)),
        confidence(confidence_),
        reasoning(std::move(reasoning_)),
        outcome_embedding(std::move(outcome_embedding_)) {}

  std::int64_t path_index;
  double temperature;
  std::string outcome;
  double confidence;
  std::string reasoning;
  std::optional<std::vector<double>> outcome_embedding;
};

// How far the reasoning paths of one match agree.
struct PathInterferenceResult {
  PathInterferenceResult(std::string predicted_outcome_, double overall_confidence_, double interference_ratio_,
                         std::int64_t constructive_paths_, std::int64_t destructive_paths_,
                         std::int64_t dominant_cluster_size_, std::int64_t total_paths_)
      : predicted_outcome(std::move(predicted_outcome_)),
        overall_confidence(overall_confidence_),
        interference_ratio(interference_ratio_),
        constructive_paths(constructive_paths_),
        destructive_paths(destructive_paths_),
        dominant_cluster_size(dominant_cluster_size_),
        total_paths(total_paths_) {}

  std::string predicted_outcome;
  double overall_confidence;
  double interference_ratio;
  std::int64_t constructive_paths;
  std::int64_t destructive_paths;
  std::int64_t dominant_cluster_size;
  std::int64_t total_paths;
};

// A match whose paths agree well enough to be put forward.
struct HypothesisCandidate {
  HypothesisCandidate(std::vector<std::string> source_node_ids_, std::string correlation_description_,
                      PathInterferenceResult interference_result_, std::string domain_a_, std::string domain_b_)
      : source_node_ids(std::move(source_node_ids_)),
        correlation_description(std::move(correlation_description_)),
        interference_result(std::move(interference_result_)),
        domain_a(std::move(domain_a_)),
        domain_b(std::move(domain_b_)) {}

  std::vector<std::string> source_node_ids;
  std::string correlation_description;
  PathInterferenceResult interference_result;
  std::string domain_a;
  std::string domain_b;
};

// What the host's hypothesis emitter receives.
struct HypothesisPayload {
  std::string content;
  std::optional<std::vector<double>> content_embedding;
  std::string prediction;
  std::string rationale;
  double confidence = 0.0;
  std::vector<std::string> source_node_ids;
  std::string domain_a;
  std::string domain_b;
};

// The host's callables. Both run on the agent's thread with no lock of the
// agent's and no graph mutex held.
// Builds the node of an accepted hypothesis (not yet in the graph), or
// answers null to drop it; its errors fail the cycle.
using HypothesisEmitter = std::function<std::shared_ptr<core::MemoryNode>(const HypothesisPayload&)>;
// Whether this cycle's model phases may run; a thrown std::exception
// counts as permission.
using BudgetGate = std::function<bool()>;

// What a host may set when it builds the agent besides graph and bus.
struct AbstractionAgentOptions {
  std::shared_ptr<llm::LLMProvider> llm_provider{};
  std::optional<AbstractionConfig> config{};  // none: every default
  // None: 10 calls and 20000 tokens per minute, 200000 tokens and a cost
  // of 1.0 per hour.
  std::optional<llm::RateLimitConfig> rate_limit_config{};
  double interval = 7200.0;
  std::shared_ptr<AttentionAllocator> attention_allocator{};
  HypothesisEmitter hypothesis_emitter{};
  BudgetGate budget_gate{};
  // The rate limiter's clock; must outlive the agent.
  const Clock* clock = &system_clock();
};

// Finds patterns across memories, one cycle per interval on its own agent
// thread (the runtime's loop).
//
// Ownership: the host owns the agent through a std::shared_ptr (the
// runtime's rule); the agent shares the graph, the provider, the allocator
// and the callables with it.
//
// Thread-safety: process runs on the agent's thread (or a host-driven
// cycle), one cycle at a time; get_abstraction_stats may be called from
// any thread meanwhile (the counters are atomics). The cycle holds
// MemoryGraph::access_mutex() for each graph stretch and releases it around
// every model call, embedding and host callable. The signature cache, the
// cycle's correlations and the contract belong to the cycle thread alone.
class AbstractionAgent : public AttentionAwareMixin, public events::CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;

  // The agent is named "abstraction". Throws InvalidValueError for a null
  // graph or bus. Subscribes to nothing and starts nothing.
  AbstractionAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                   AbstractionAgentOptions options = {}, events::AgentOptions agent_options = {});
  ~AbstractionAgent() override;

  const std::shared_ptr<core::MemoryGraph> graph;
  const std::shared_ptr<llm::LLMProvider> llm_provider;
  const HypothesisEmitter hypothesis_emitter;
  const AbstractionConfig config;
  llm::RateLimiter rate_limiter;
  const core::VolumeTarget abstraction_target;

  // One cycle: the start event, the budget gate, the three phases, the
  // completion event and the invariant check.
  void process() override;

  // A copy of the counters taken now.
  AbstractionStats get_abstraction_stats() const;

 protected:
  // ---- Cycle (atomic counters; the rest is the cycle thread's) ----
  struct Counters {
    std::atomic<std::int64_t> cycles_completed{0};
    std::atomic<std::int64_t> clusters_found{0};
    std::atomic<std::int64_t> abstractions_created{0};
    std::atomic<std::int64_t> abstractions_rejected{0};
    std::atomic<std::int64_t> instances_generalised{0};
    std::atomic<std::int64_t> signatures_computed{0};
    std::atomic<std::int64_t> correlations_found{0};
    std::atomic<std::int64_t> hypothesis_triggers_found{0};
    std::atomic<std::int64_t> reasoning_paths_spawned{0};
    std::atomic<std::int64_t> hypotheses_created{0};
    std::atomic<std::int64_t> hypotheses_rejected{0};
    std::atomic<std::int64_t> llm_calls_made{0};
    std::atomic<std::int64_t> llm_calls_skipped{0};
    std::atomic<std::int64_t> budget_gated_cycles{0};
  };

  bool _budget_permits_llm();
  // The embedding of `content` from the graph's embedding provider; none
  // without a provider or when embedding fails (a debug line).
  std::optional<std::vector<double>> _get_embedding(const std::string& content);

  // ---- Volume and learning ----
  bool _should_continue_abstracting();
  double _compute_abstraction_volume();
  void _record_learning_progress(bool created, double confidence = 0.0);

  // ---- Clusters (take the graph mutex themselves) ----
  std::vector<NodePtr> _get_abstraction_candidates();
  std::vector<PatternCluster> _find_similar_clusters();
  // Call under the graph mutex.
  static double _node_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b);
  // Call under the graph mutex.
  std::optional<std::string> _get_shared_domain(const std::vector<std::string>& node_ids);

  // ---- Phase 1 ----
  std::int64_t _run_phase1_abstraction();
  std::optional<AbstractionCandidate> _propose_abstraction(const PatternCluster& cluster);
  NodePtr _create_abstract_node(const AbstractionCandidate& candidate);
  void _count_machine_generated_instances(const std::vector<std::string>& instance_ids);

  // ---- Signatures (call under the graph mutex) ----
  const StructuralSignature& _compute_structural_signature(const core::MemoryNode& node);
  static bool _are_different_domains(const StructuralSignature& sig_a, const StructuralSignature& sig_b);
  static double _structural_similarity(const StructuralSignature& sig_a, const StructuralSignature& sig_b);
  static double _edge_type_cosine(const std::map<std::string, std::int64_t>& counts_a,
                                  const std::map<std::string, std::int64_t>& counts_b);
  static double _jaccard_similarity(const std::set<std::string>& set_a, const std::set<std::string>& set_b);
  // Ascending.
  static std::vector<std::string> _find_shared_patterns(const StructuralSignature& sig_a,
                                                        const StructuralSignature& sig_b);

  // ---- Phase 2 ----
  std::int64_t _run_phase2_correlation();
  NodePtr _create_correlation_node(const CrossDomainMatch& match);

  // ---- Phase 3 ----
  std::int64_t _run_phase3_hypothesis();
  std::vector<CrossDomainMatch> _find_hypothesis_triggers() const;
  NodePtr _create_hypothesis_node(const HypothesisCandidate& candidate);
  std::vector<ReasoningPath> _spawn_reasoning_paths(const CrossDomainMatch& trigger);
  PathInterferenceResult _evaluate_interference(const std::vector<ReasoningPath>& paths) const;

  Counters _stats;
  core::LearningRateMonitor learning_monitor;
  const bool _allow_dark_spot_override = true;
  std::int64_t _attention_focused_count = 0;
  std::unordered_map<std::string, StructuralSignature> _signature_cache;
  std::vector<CrossDomainMatch> _cycle_correlations;
  core::InvariantContract _contract;

 private:
  BudgetGate _budget_gate;
};

}  // namespace vorna::agents
