#pragma once

// Attention allocation: the records of a focus (urgency levels, settings,
// focus entries, the attention context, agent profiles, statistics), the
// affective state a host may supply, the allocator agent that works out the
// focus once per cycle and steers other agents by it, and the mixin through
// which agents order their work by the current focus. Logs through
// "vorna.events.attention_allocator".

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/record.h"
#include "vorna/events/agents.h"
#include "vorna/events/types.h"

namespace vorna::core {
class Invariant;
class InvariantContract;
class LearningRateMonitor;
class MemoryGraph;
class MemoryNode;
}  // namespace vorna::core

namespace vorna::agents {

// The four urgency levels of a focus, in rising order.
enum class AttentionUrgency { AMBIENT, INTERESTED, FOCUSED, URGENT };

}  // namespace vorna::agents

namespace vorna {
template <>
struct EnumTraits<agents::AttentionUrgency> {
  using E = agents::AttentionUrgency;
  static constexpr std::string_view type_name = "AttentionUrgency";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::AMBIENT, "ambient"},
      {E::INTERESTED, "interested"},
      {E::FOCUSED, "focused"},
      {E::URGENT, "urgent"},
  }};
};
}  // namespace vorna

namespace vorna::agents {

// ---------------------------------------------------------------------------
// Constants.

inline constexpr double DEFAULT_ATTENTION_INTERVAL = 120.0;  // seconds
inline constexpr std::int64_t DEFAULT_MAX_FOCUS_DOMAINS = 3;
inline constexpr double DEFAULT_WORKING_MEMORY_WEIGHT = 0.43;
inline constexpr double DEFAULT_RECENT_EVENTS_WEIGHT = 0.255;
inline constexpr double DEFAULT_ACTIVE_GOALS_WEIGHT = 0.17;
inline constexpr double DEFAULT_AFFECT_WEIGHT = 0.145;
inline constexpr double DEFAULT_URGENCY_AFFECT_THRESHOLD = 0.7;
inline constexpr double DEFAULT_CAUTION_DAMPING_FACTOR = 0.5;
inline constexpr double DEFAULT_CONTEXT_WINDOW_SECONDS = 300.0;
inline constexpr double DEFAULT_DAMPING_FACTOR = 0.3;
inline constexpr double DEFAULT_ATTENTION_BIAS = 0.7;
inline constexpr double DEFAULT_MIN_INTERVAL_MULTIPLIER = 0.25;
inline constexpr double DEFAULT_MAX_INTERVAL_MULTIPLIER = 4.0;
inline constexpr double DEFAULT_FOCUS_STRENGTH_THRESHOLD = 0.15;
// The least domain relevance of an agent woken because new domains entered the focus.
inline constexpr double MIN_DOMAIN_RELEVANCE_FOR_WAKE = 0.3;
// Bound of the focus-set size invariant: node ids in one cycle's focus set.
inline constexpr std::int64_t MAX_FOCUS_NODES_BEFORE_ALARM = 10000;
// A cycle that takes at least this long (milliseconds) is logged.
inline constexpr double ATTENTION_CYCLE_LOG_THRESHOLD_MS = 250.0;
// Events the allocator keeps for its event signals.
inline constexpr std::size_t RECENT_EVENT_BUFFER_SIZE = 500;

// The allocator's one invariant, "focus_set_size", reduced by "max".
extern const std::vector<core::Invariant> FOCUS_INVARIANTS;

// ---------------------------------------------------------------------------
// Records.

// The allocator's settings, a validated record: `create` checks every
// field's type and range, then brings the four signal weights to a sum of
// about 1. Assigning a field afterwards checks nothing.
struct AttentionConfig {
  std::int64_t max_focus_domains = DEFAULT_MAX_FOCUS_DOMAINS;             // 1 .. 7
  double working_memory_weight = DEFAULT_WORKING_MEMORY_WEIGHT;          // 0 .. 1
  double recent_events_weight = DEFAULT_RECENT_EVENTS_WEIGHT;            // 0 .. 1
  double active_goals_weight = DEFAULT_ACTIVE_GOALS_WEIGHT;              // 0 .. 1
  double affect_weight = DEFAULT_AFFECT_WEIGHT;                          // 0 .. 0.3
  double urgency_affect_threshold = DEFAULT_URGENCY_AFFECT_THRESHOLD;    // 0.3 .. 1
  double caution_damping_factor = DEFAULT_CAUTION_DAMPING_FACTOR;        // 0 .. 1
  double context_window_seconds = DEFAULT_CONTEXT_WINDOW_SECONDS;        // at least 30
  double damping_factor = DEFAULT_DAMPING_FACTOR;                        // 0 .. 1
  double attention_bias = DEFAULT_ATTENTION_BIAS;                        // 0 .. 1; carried, unread
  double min_interval_multiplier = DEFAULT_MIN_INTERVAL_MULTIPLIER;      // 0.1 .. 1
  double max_interval_multiplier = DEFAULT_MAX_INTERVAL_MULTIPLIER;      // 1 .. 10
  double focus_strength_threshold = DEFAULT_FOCUS_STRENGTH_THRESHOLD;    // 0 .. 1

  static const core::RecordSchema<AttentionConfig>& schema();
  // The description text of a field, empty for a name that is not a field.
  static std::string_view description(std::string_view field_name);

  // Validated construction from named values (a JSON object); the others
  // keep their defaults. Throws core::ValidationError naming every field
  // that fails its check, or, after the checks, carrying the weight-sum
  // refusal of _normalize_signal_weights.
  static AttentionConfig create(const Json& values = Json::object());

  // Leaves weights summing to within 0.001 of 1.0 alone; refuses a sum
  // below 0.5 or above 1.5 (core::ValidationError "Signal weights sum to
  // 0.400, expected ~1.0. WM=0.1, Events=0.1, Goals=0.1, Affect=0.1");
  // otherwise divides each weight by the sum, unchecked against its range.
  void _normalize_signal_weights();

  bool operator==(const AttentionConfig&) const = default;
};

// One focus domain of a context, a validated record.
struct DomainFocus {
  std::string domain;       // required
  double weight = 0.0;      // required, 0 .. 1
  std::string source = "combined";

  static const core::RecordSchema<DomainFocus>& schema();
  // Validated construction from named values; core::ValidationError names
  // a missing `domain` or `weight` and a weight outside 0 .. 1.
  static DomainFocus create(const Json& values);

  bool operator==(const DomainFocus&) const = default;
};

// What one allocator cycle found: the focus domains (highest weight first),
// the urgency, the ids of the nodes in focus and the totals of the signals
// behind them. A validated record; the allocator replaces its context
// whole and never changes one in place. A value: any thread may read a
// context nobody writes.
struct AttentionContext {
  std::vector<DomainFocus> focus_domains;
  AttentionUrgency urgency = AttentionUrgency::AMBIENT;
  std::unordered_set<std::string> focus_node_ids;
  Timestamp computed_at = Timestamp::now();
  std::int64_t working_memory_node_count = 0;
  std::int64_t recent_event_count = 0;
  std::int64_t active_goal_count = 0;
  std::int64_t affect_event_count = 0;

  static const core::RecordSchema<AttentionContext>& schema();
  // Validated construction from named values ("focus_node_ids" a list of texts).
  static AttentionContext create(const Json& values = Json::object());

  // The weight of the first focus entry named `domain` (exact text), 0.0 when none is.
  double get_domain_weight(std::string_view domain) const;
  // Urgency above AMBIENT and at least one focus domain.
  bool is_focused() const;
  bool is_domain_in_focus(std::string_view domain) const;
  // The first focus entry's domain, or nothing.
  std::optional<std::string> get_top_domain() const;
  // {"focus_domains": [{"domain", "weight", "source"}...], "urgency",
  // "focus_node_count", "computed_at" (ISO text with "+00:00"),
  // "working_memory_node_count", "recent_event_count", "active_goal_count",
  // "affect_event_count"}, in that order; the ids themselves are left out.
  Json to_event_data() const;

  bool operator==(const AttentionContext&) const = default;
};

// How a registered agent is treated, a validated record.
struct AgentAttentionProfile {
  std::string agent_name;             // required; the registry key
  double base_interval = 0.0;         // required, at least 1.0 seconds
  double domain_relevance = 0.5;      // 0 .. 1
  bool interval_modulatable = true;
  bool content_filterable = false;    // carried for the host, unread here

  static const core::RecordSchema<AgentAttentionProfile>& schema();
  static std::string_view description(std::string_view field_name);
  static AgentAttentionProfile create(const Json& values);

  bool operator==(const AgentAttentionProfile&) const = default;
};

// The allocator's counters, a plain record.
struct AttentionAllocatorStats {
  std::int64_t cycles_processed = 0;
  std::int64_t focus_shifts = 0;
  std::int64_t urgency_changes = 0;
  std::int64_t agents_modulated = 0;
  std::int64_t agents_woken = 0;
  std::int64_t total_domain_scores_computed = 0;
  std::int64_t event_wake_ups = 0;            // stays 0
  std::int64_t cognitive_events_created = 0;  // stays 0
  std::vector<std::string> current_focus_domains;
  std::string current_urgency = "ambient";

  // A record equal to this one with a list of its own.
  AttentionAllocatorStats copy() const { return *this; }

  bool operator==(const AttentionAllocatorStats&) const = default;
};

// ---------------------------------------------------------------------------
// Affective state, supplied by a host.

// One dimension of an affect vector: a level on a 0-to-1 scale, or none.
class AffectDimension {
 public:
  AffectDimension() = default;  // a dimension without a readable value
  explicit AffectDimension(double value) : _value(value) {}
  // The level; throws MissingKeyError for a dimension without one.
  double value() const;

 private:
  std::optional<double> _value;
};

// The affect levels of one moment, read by dimension name ("curiosity",
// "engagement", "urgency", "caution"). Immutable once handed out; read
// on the allocator's cycle thread.
class AffectVector {
 public:
  virtual ~AffectVector() = default;
  // The named dimension, or nothing when the vector has none (or holds it as absent).
  virtual std::optional<AffectDimension> dimension(std::string_view name) const = 0;
};

// The host's source of affect. Each call is made once per allocator cycle
// on the allocator's thread, with no allocator lock held; ordinary errors
// are absorbed by the allocator.
class AffectiveStateManager {
 public:
  virtual ~AffectiveStateManager() = default;
  // The current affect vector; null: none.
  virtual std::shared_ptr<const AffectVector> get_affect_vector() = 0;
  // The current level of one dimension (the allocator asks for "urgency").
  virtual double get_dimension(std::string_view name) = 0;
};

// ---------------------------------------------------------------------------
// The allocator.

// The background agent "attention_allocator": each cycle scores knowledge
// domains from four signals (hot-cache nodes, recent events, goal events,
// affect-weighted events), keeps the strongest few as the focus, derives
// the urgency, resolves the focus to node ids, smooths it against the
// previous focus, publishes it, and wakes and re-paces the agents
// registered with it.
//
// Ownership: owned by std::shared_ptr like every agent; holds the graph and
// the affective state manager by shared pointer, the registered agents by
// weak pointer. The attention-aware agents hold their allocator, so a
// registry that held them too would keep both alive for ever; an agent its
// host has let go of is passed over by wake-ups and modulation.
//
// Thread-safety: the cycle runs on the agent's own thread; `_on_event` on
// the bus's workers; registration and the queries on any thread. Four
// plain mutexes, never two held at once: `_context_lock` (the current
// context, held only to copy or replace its pointer), `_agents_lock` (the
// registry and the wake times), `_events_lock` (the recent-event buffer)
// and `_stats_lock` (the statistics, innermost). No allocator lock is held
// while an agent is woken, an event is published, the affective state
// manager is called or the graph is read. The graph is read under
// MemoryGraph::access_mutex(), taken before any allocator lock and never
// held across a wait, a host callback or a publication.
class AttentionAllocator : public events::CognitiveAgent {
 public:
  // Name "attention_allocator". Without `config` the default settings. The
  // graph must be given (InvalidValueError). `clock` (monotonic for wake
  // floors and durations, now for the event window and computed_at) must
  // outlive the allocator.
  AttentionAllocator(std::shared_ptr<core::MemoryGraph> graph, std::shared_ptr<events::EventBus> bus,
                     std::optional<AttentionConfig> config = std::nullopt,
                     double interval = DEFAULT_ATTENTION_INTERVAL,
                     std::shared_ptr<AffectiveStateManager> affective_state_manager = nullptr,
                     events::AgentOptions options = {}, const Clock& clock = system_clock());
  ~AttentionAllocator() override;

  const std::shared_ptr<core::MemoryGraph> graph;
  const AttentionConfig config;

  // Subscribes `_on_event` to the nine followed kinds, at the thread's
  // first start only (a restart would otherwise deliver each event twice).
  void setup() override;
  // One attention cycle; see the .cc for its order of stages.
  void process() override;

  // Enters `agent` and `profile` under profile.agent_name, replacing any
  // earlier entries of that name (their place in the order stays). A null
  // agent, and a base interval that is not a number or is negative (every
  // cycle would fail on it), are refused (InvalidValueError) and change
  // nothing. The agent is not kept alive by its registration: once it is
  // gone, the next cycle drops its entries and wake time.
  void register_agent(std::shared_ptr<events::CognitiveAgent> agent, AgentAttentionProfile profile);
  // Removes the name's entries and wake time; when both a profile and an
  // agent were registered (and the agent still exists), sets the agent's
  // interval back to the base one.
  // An unknown name changes nothing.
  void unregister_agent(std::string_view agent_name);

  // A deep copy of the current context.
  AttentionContext get_context() const;
  // The current context itself, shared and never changed; never null.
  // What the mixin reads: no copy of the focus ids per sort.
  virtual std::shared_ptr<const AttentionContext> context_snapshot() const;
  double get_domain_weight(std::string_view domain) const;
  // True without focus; otherwise whether one of the node's domains is in
  // focus. Reads the node's domain list: pass a live graph record only
  // under the graph mutex.
  bool is_in_focus(const core::MemoryNode& node) const;
  AttentionAllocatorStats get_attention_stats() const;

 protected:
  // A domain signal: domain name -> strength; a missing name reads as 0.
  using DomainSignal = std::unordered_map<std::string, double>;
  // Merged scores in the order the domains were walked (ascending names).
  using DomainScores = std::vector<std::pair<std::string, double>>;
  using AgentList = std::vector<std::pair<std::string, std::weak_ptr<events::CognitiveAgent>>>;
  using ProfileList = std::vector<std::pair<std::string, AgentAttentionProfile>>;

  // Ordinals of the urgency levels, indexed by level: AMBIENT 0 .. URGENT 3.
  static constexpr std::array<int, 4> URGENCY_ORDINAL = {0, 1, 2, 3};
  // One step up, URGENT a fixed point; indexed by level.
  static constexpr std::array<AttentionUrgency, 4> ESCALATION_MAP = {
      AttentionUrgency::INTERESTED, AttentionUrgency::FOCUSED, AttentionUrgency::URGENT, AttentionUrgency::URGENT};
  // The kinds whose "domain" mentions weigh ATTENTION_SENSORIAL_DOMAIN_BOOST.
  static constexpr events::EventTypeSet SENSORIAL_BOOST_EVENT_TYPES = {
      events::EventType::SENSORIAL_DELTA_SIGNIFICANT, events::EventType::SENSORIAL_CROSS_MODAL_CONFLICT,
      events::EventType::SENSORIAL_TEMPORAL_PATTERN};
  // The nine followed kinds, in subscription order, each with the affect
  // dimension that weighs its domains.
  static constexpr std::array<std::pair<events::EventType, std::string_view>, 9> EVENT_TO_AFFECT_DIMENSION = {{
      {events::EventType::NODE_CREATED, "curiosity"},
      {events::EventType::NODE_UPDATED, "curiosity"},
      {events::EventType::CONVERSATION_MESSAGE, "engagement"},
      {events::EventType::CONVERSATION_TURN_COMPLETE, "engagement"},
      {events::EventType::GOAL_CREATED, "urgency"},
      {events::EventType::GOAL_ACCEPTED, "urgency"},
      {events::EventType::SENSORIAL_DELTA_SIGNIFICANT, "urgency"},
      {events::EventType::SENSORIAL_CROSS_MODAL_CONFLICT, "caution"},
      {events::EventType::SENSORIAL_TEMPORAL_PATTERN, "curiosity"},
  }};
  static constexpr int ordinal_of(AttentionUrgency urgency) {
    return URGENCY_ORDINAL.at(static_cast<std::size_t>(urgency));
  }

  // Replaces the current context whole (the cycle's store).
  void _install_context(std::shared_ptr<const AttentionContext> context);

  // Event intake: appends to the buffer, dropping the oldest beyond 500.
  void _on_event(const events::Event& event);

  // --- Graph seams; tests override them to fail a query. Each takes the
  // graph mutex itself (the recursive mutex may already be held).

  // The hot-node cache's nodes as they stand (no reordering). Called under
  // the graph mutex, which stays held while the caller reads the nodes.
  virtual std::vector<std::shared_ptr<core::MemoryNode>> _hot_cache_snapshot();
  // Ids of the active nodes listing `domain`.
  virtual std::unordered_set<std::string> _active_node_ids_in_domain(const std::string& domain);

  // --- Stages of the cycle, in cycle order.

  DomainSignal _compute_working_memory_domains();
  DomainSignal _compute_recent_event_domains();
  DomainSignal _compute_active_goal_domains();
  DomainSignal _compute_affect_domain_signal();
  DomainScores _merge_domain_signals(const DomainSignal& wm_domains, const DomainSignal& event_domains,
                                     const DomainSignal& goal_domains, const DomainSignal& affect_domains);
  std::vector<DomainFocus> _select_focus_domains(const DomainScores& combined) const;
  AttentionUrgency _compute_urgency(const std::vector<DomainFocus>& focus_domains) const;
  AttentionUrgency _apply_affect_urgency_escalation(AttentionUrgency urgency);
  std::unordered_set<std::string> _identify_focus_nodes(const std::vector<DomainFocus>& focus_domains);
  // `new_context` itself when no damping applies, else a damped copy.
  std::shared_ptr<const AttentionContext> _apply_damping(std::shared_ptr<const AttentionContext> new_context) const;
  void _emit_attention_events(const AttentionContext& old_context, const AttentionContext& new_context);
  void _wake_relevant_agents(const AttentionContext& old_context, const AttentionContext& new_context);
  void _modulate_agents(const AttentionContext& context);
  static double _urgency_to_multiplier(AttentionUrgency urgency, double relevance);
  // Every registered, modulatable agent back on its base interval.
  void _restore_all_intervals();
  // Drops the entries and wake times of registered agents that no longer
  // exist; run at the start of every cycle.
  void _prune_dropped_agents();
  // How many agents are registered (test seam).
  std::size_t _registered_agent_count() const;

  // The cycle's "[ATTENTION] cycle ..." domains text and contract context
  // text come from this map (domain -> ids found), filled in name order.
  const std::vector<std::pair<std::string, std::int64_t>>& _focus_domain_sizes_view() const {
    return _focus_domain_sizes;
  }
  core::InvariantContract& _contract_view() { return *_contract; }
  core::LearningRateMonitor& _learning_monitor_view() { return *_learning_monitor; }
  std::deque<events::Event> _recent_events_copy() const;
  const Clock& _clock;

 private:
  // The buffered events stamped at or after now - context_window_seconds.
  std::vector<events::Event> _events_in_window() const;
  // Adds to one counter of the statistics under `_stats_lock`.
  void _count(std::int64_t AttentionAllocatorStats::*counter, std::int64_t by = 1);

  const std::shared_ptr<AffectiveStateManager> _affective_state_manager;

  mutable std::mutex _context_lock;  // guards the _context pointer
  std::shared_ptr<const AttentionContext> _context;

  mutable std::mutex _agents_lock;  // guards the registry and _last_wake_monotonic
  ProfileList _agent_profiles;      // registration order
  AgentList _managed_agents;        // registration order
  std::unordered_map<std::string, double> _last_wake_monotonic;

  // The cycle thread alone: domain -> ids found, ascending names.
  std::vector<std::pair<std::string, std::int64_t>> _focus_domain_sizes;

  mutable std::mutex _events_lock;  // guards _recent_events
  std::deque<events::Event> _recent_events;

  mutable std::mutex _stats_lock;  // innermost
  AttentionAllocatorStats _attention_stats;

  std::unique_ptr<core::LearningRateMonitor> _learning_monitor;  // the cycle thread alone
  std::unique_ptr<core::InvariantContract> _contract;            // the cycle thread alone
  bool _subscribed = false;  // the agent's thread alone (setup)
};

// ---------------------------------------------------------------------------
// The attention-aware mixin.

// Lets a background agent work first on the nodes that matter to the
// current focus. Derive from it first ("class X : public
// AttentionAwareMixin, ..., public events::CognitiveAgent") and set
// `_attention_allocator` in the constructor from the agent's
// `attention_allocator` argument (null: none). Without an allocator every
// node is fully relevant and lists keep their order.
//
// Holds no state beyond that pointer and no lock; every operation runs on
// the calling agent's thread against one snapshot of the allocator's
// context, which nobody changes. The operations read each node's id and
// domain list: for live graph records, call them under the graph mutex.
class AttentionAwareMixin {
 protected:
  using NodeList = std::vector<std::shared_ptr<core::MemoryNode>>;

  AttentionAwareMixin() = default;
  ~AttentionAwareMixin() = default;

  // The allocator's current context, or null without an allocator (or when
  // reading it fails). Never throws; logs nothing.
  std::shared_ptr<const AttentionContext> _get_attention_context() const;

  // The node's relevance to the current focus, fetching the context.
  double _attention_relevance(const core::MemoryNode& node) const;
  // The node's relevance under `context` (null: no context): 1.0 without
  // focus; otherwise the largest of 0.0, the focus weights of the node's
  // domains and, for a focus node, 0.8.
  double _attention_relevance(const core::MemoryNode& node, const AttentionContext* context) const;

  // The same nodes, most relevant first (a stable sort); unchanged without
  // focus. `bias` is accepted and does not change the order.
  NodeList _prioritize_by_attention(const NodeList& nodes, std::optional<double> bias = std::nullopt) const;
  // The nodes whose relevance is at least `min_weight`, in their order;
  // all of them without focus or for a `min_weight` of at most 0.0.
  NodeList _filter_by_attention(const NodeList& nodes, double min_weight = 0.0) const;

  std::shared_ptr<AttentionAllocator> _attention_allocator;
};

}  // namespace vorna::agents
