#pragma once

// The synthesis agent: a background agent that pairs related memories along
// their edges, asks the host's language model whether a pair supports a new
// insight, adds each accepted insight as a derived memory linked to its two
// sources (or hands it to the host's review queue when its confidence is
// low), and remembers which pairs it has synthesized or rejected. Logs
// through "vorna.events.synthesis_agent".

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/agents/attention_allocator.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/workspace.h"
#include "vorna/events/agents.h"
#include "vorna/llm/rate_limiter.h"

namespace vorna::core {
class MemoryGraph;
class MemoryNode;
}  // namespace vorna::core

namespace vorna::llm {
class LLMProvider;
class BatchTicket;
}  // namespace vorna::llm

namespace vorna::agents {

namespace synthesis {
inline constexpr double DEFAULT_MIN_SOURCE_CONFIDENCE = 0.7;
inline constexpr double DEFAULT_MIN_SOURCE_ACCESSIBILITY = 0.3;
inline constexpr std::int64_t DEFAULT_SAMPLE_SIZE = 50;
inline constexpr std::int64_t DEFAULT_MAX_SYNTHESES_PER_CYCLE = 5;
inline constexpr double DEFAULT_SYNTHESIS_CONFIDENCE = 0.6;
inline constexpr double DEFAULT_NOVELTY_THRESHOLD = 0.85;
inline constexpr double DEFAULT_MIN_LLM_CONFIDENCE = 0.4;
// Bounds of the [0, 1] embedding similarity of a candidate pair.
inline constexpr double CANDIDATE_MIN_SIMILARITY = 0.35;
inline constexpr double CANDIDATE_MAX_SIMILARITY = 0.85;
// Hours during which a rejected pair is not offered again.
inline constexpr std::int64_t REJECTED_PAIR_COOLDOWN_HOURS = 24;
// The system prompt of every synthesis call (78 lines, no final line feed).
extern const std::string_view SYNTHESIS_SYSTEM_PROMPT;
// The system prompt of a batch request: the above plus a JSON-only demand.
std::string batch_system_prompt();
}  // namespace synthesis

// A low-confidence synthesis offered to the host's review queue. `id` is a
// fresh UUID4 text.
struct WorkProduct {
  std::string id;
  std::string producer_agent;
  std::string artifact_type;
  Json artifact_data = Json::object();
  std::string task_description;
  double confidence = 0.0;
  std::string review_required_reason;
  std::string target_delivery;

  WorkProduct();
};

// The host's review queue: true when it takes the product, false when full.
class ReviewQueue {
 public:
  virtual ~ReviewQueue() = default;
  virtual bool submit(std::shared_ptr<WorkProduct> product) = 0;
};

// What a host may set when it builds the agent; every field has its default.
struct SynthesisSettings {
  std::shared_ptr<llm::LLMProvider> llm_provider{};
  double interval = 3600.0;
  double min_source_confidence = synthesis::DEFAULT_MIN_SOURCE_CONFIDENCE;
  double min_source_accessibility = synthesis::DEFAULT_MIN_SOURCE_ACCESSIBILITY;
  std::int64_t sample_size = synthesis::DEFAULT_SAMPLE_SIZE;
  std::int64_t max_syntheses_per_cycle = synthesis::DEFAULT_MAX_SYNTHESES_PER_CYCLE;
  double synthesis_confidence = synthesis::DEFAULT_SYNTHESIS_CONFIDENCE;
  double novelty_threshold = synthesis::DEFAULT_NOVELTY_THRESHOLD;
  double min_llm_confidence = synthesis::DEFAULT_MIN_LLM_CONFIDENCE;
  // None: 10 calls and 20000 tokens a minute, 200000 tokens and 1.0 an hour.
  std::optional<llm::RateLimitConfig> rate_limit_config{};
  bool enable_synthesis = true;
  bool allow_speculation_sources = false;
  std::shared_ptr<AttentionAllocator> attention_allocator{};
  std::shared_ptr<ReviewQueue> review_queue{};
  double review_confidence_threshold = 0.75;
  std::optional<std::string> model_hint{};
  bool enable_batch_synthesis = false;
  // The clock of the rate limiter, the pair cooldowns and the trigger; must
  // outlive the agent.
  const Clock* clock = &system_clock();
};

// Turns pairs of related memories into derived memories, one synthesis cycle
// per interval on its own agent thread, and early when conversation input
// arrives (a NODE_CREATED handler on the bus). The pair key of (a, b) is the
// two ids in ascending byte order (code-point order for UTF-8).
//
// Ownership: the host owns the agent through a std::shared_ptr; the agent
// shares the graph, the provider, the allocator and the review queue.
//
// Thread-safety: cycles never overlap (the runtime's cycle gate). The batch
// callback runs on the provider's thread and only fills a result queue of
// its own (it holds that queue, not the agent). save_state, restore_state
// and the statistics may run on host threads meanwhile. Graph stretches run
// under MemoryGraph::access_mutex(), never across a provider call, a batch
// submission, a review submission or an embedding of a text; node creation
// holds it from adding the node to recording its derivation. `_pair_lock`
// guards both pair memories and the pending batch map; the counters are
// atomic; `_trigger_lock` guards the trigger's last time. Both come after
// the graph mutex and nothing is called under them.
class SynthesisAgent : public AttentionAwareMixin, public core::WorkspaceAwareMixin, public events::CognitiveAgent {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;
  using NodePair = std::pair<NodePtr, NodePtr>;
  using PairKey = std::pair<std::string, std::string>;

  // The agent is named "synthesis" whatever the options say. Throws
  // InvalidValueError for a null graph or bus. Calls nothing, starts nothing.
  SynthesisAgent(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                 SynthesisSettings settings = {}, events::AgentOptions options = {});
  ~SynthesisAgent() override;

  static PairKey pair_key(std::string_view a, std::string_view b);

  const std::shared_ptr<core::MemoryGraph> graph;
  const std::shared_ptr<llm::LLMProvider> llm_provider;
  const std::optional<std::string> model_hint;
  const double min_source_confidence;
  const double min_source_accessibility;
  const std::int64_t sample_size;
  const std::int64_t max_syntheses_per_cycle;
  const double synthesis_confidence;
  const double novelty_threshold;
  const double min_llm_confidence;
  const bool enable_synthesis;
  const bool allow_speculation_sources;
  llm::RateLimiter rate_limiter;
  core::LearningRateMonitor learning_monitor;
  const core::VolumeTarget synthesis_target;

  // The base's checkpoint plus "synthesis_pairs" {"synthesized": [[a, b]],
  // "rejected": [[a, b, ISO time]]}.
  Json save_state() const override;
  // Restores the base's statistics, then adds the stored pairs; rejections
  // whose cooldown has passed are left out. Throws WrongTypeError for a
  // section that is not a map, lists that are numbers, booleans or null,
  // and ids that are lists or maps (what came before stays).
  void restore_state(const Json& state) override;
  // Subscribes the conversation trigger to NODE_CREATED on the bus (once).
  void setup() override;
  // One synthesis cycle.
  void process() override;
  // "SynthesisAgent(running=False, llm=no, max_syntheses=5)".
  std::string repr() const override;

  void record_synthesis_progress(bool synthesis_created, double confidence, double novelty_score,
                                 std::optional<std::string> context = std::nullopt, double cost_usd = 0.0);
  Json get_learning_status() const;
  void reset_learning_session();
  Json get_synthesis_stats() const;

  // Counter and memory reads, for hosts and tests.
  std::int64_t nodes_scanned() const { return _nodes_scanned.load(); }
  std::int64_t pairs_considered() const { return _pairs_considered.load(); }
  std::int64_t attention_focused_count() const { return _attention_focused_count.load(); }
  std::int64_t syntheses_created() const { return _syntheses_created.load(); }
  std::int64_t syntheses_rejected() const { return _syntheses_rejected.load(); }
  std::int64_t llm_calls_made() const { return _llm_calls_made.load(); }
  std::int64_t llm_calls_skipped() const { return _llm_calls_skipped.load(); }
  std::set<PairKey> synthesized_pairs() const;
  std::map<PairKey, Timestamp> rejected_pairs() const;
  std::size_t pending_batch_count() const;

 protected:
  // ---- Candidates (cycle thread; take the graph mutex themselves).
  std::vector<NodePtr> _get_eligible_nodes();
  std::vector<NodePair> _get_candidate_pairs();
  double _compose_candidate_assessment(const core::MemoryNode& node_a, const core::MemoryNode& node_b);
  double _get_edge_strength(const std::string& node_a_id, const std::string& node_b_id);
  static double _calculate_similarity(const std::vector<float>& a, const std::vector<float>& b);

  // ---- Duplicates.
  bool _is_duplicate(const std::string& content, const std::vector<std::string>& exclude_ids);
  std::optional<std::vector<float>> _get_embedding(const std::string& content);

  // ---- The model.
  std::string _create_synthesis_prompt(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const;
  bool _is_llm_available() const;
  NodePtr _attempt_synthesis(const NodePtr& node_a, const NodePtr& node_b);
  NodePtr _process_llm_response(const NodePtr& node_a, const NodePtr& node_b, const Json& data);

  // ---- Batches.
  bool _can_batch() const;
  void _attempt_synthesis_batched(const NodePtr& node_a, const NodePtr& node_b);
  void _collect_batch_results();

  // ---- Outcomes.
  // `reason_from_model`: the reason is the model's own reasoning, which the
  // log shows only by its length.
  void _reject_synthesis(const NodePtr& node_a, const NodePtr& node_b, const std::string& reason,
                         bool reason_from_model = false);
  std::string _sanitize_for_logging(const core::MemoryNode& node) const;
  NodePtr _create_synthesized_node(const std::string& content, const std::vector<NodePtr>& source_nodes,
                                   double confidence, const std::string& reasoning, const std::string& synthesis_type);
  bool _submit_for_review(const std::string& content, const std::vector<NodePtr>& source_nodes, double confidence,
                          const std::string& reasoning, const std::string& synthesis_type);

  // ---- Learning.
  static double _compute_understanding_from_synthesis(bool synthesis_created, double confidence, double novelty_score);
  double _compute_synthesis_volume() const;
  bool _should_continue_synthesizing() const;

  // ---- Trigger (bus workers).
  void _on_conversation_node_created(const events::Event& event);

  // State the cycle owns.
  std::optional<std::unordered_set<std::string>> _cycle_dirty_ids;
  bool _cycle_is_incremental = false;
  bool _last_failure_is_llm_error = false;
  double _min_event_trigger_interval = 5.0;
  const bool _allow_dark_spot_override = true;
  const bool _enable_batch_synthesis;
  const std::shared_ptr<ReviewQueue> _review_queue;
  const double _review_confidence_threshold;
  const Clock& _clock;

  // Hand-over from the provider's batch thread; shared with every callback,
  // so a callback that outlives the agent is harmless.
  struct BatchResultQueue {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::shared_ptr<llm::BatchTicket>>> items;
  };
  const std::shared_ptr<BatchResultQueue> _batch_result_queue = std::make_shared<BatchResultQueue>();

 private:
  // The current UTC time as the pair memory stores it.
  Timestamp _now() const { return _clock.now(); }

  std::atomic<std::int64_t> _nodes_scanned{0};
  std::atomic<std::int64_t> _pairs_considered{0};
  std::atomic<std::int64_t> _attention_focused_count{0};
  std::atomic<std::int64_t> _syntheses_created{0};
  std::atomic<std::int64_t> _syntheses_rejected{0};
  std::atomic<std::int64_t> _llm_calls_made{0};
  std::atomic<std::int64_t> _llm_calls_skipped{0};

  mutable std::mutex _pair_lock;  // after the graph mutex; a leaf
  std::set<PairKey> _synthesized_pairs;
  std::map<PairKey, Timestamp> _rejected_pairs;
  std::unordered_map<std::string, NodePair> _pending_syntheses;

  mutable std::mutex _trigger_lock;  // a leaf
  std::optional<Timestamp> _last_conversation_synthesis_time;
  std::once_flag _subscribed;
};

}  // namespace vorna::agents
