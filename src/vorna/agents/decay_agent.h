#pragma once

// The decay agent: the system's forgetting. Each cycle it applies the
// expiration policies of expired memories, weakens edges at their adaptive
// rates, lowers the accessibility of memories at rates of their own, lets
// clusters fade and go dormant, and reports the cycle as events and as two
// invariant gauges. Logs through "vorna.events.decay_agent".

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/shared_slot.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/invariants.h"
#include "vorna/events/agents.h"

namespace vorna::core {
class MemoryGraph;
class PolicyRegistry;
class Cluster;
class MemoryNode;
}  // namespace vorna::core

namespace vorna::retrieval {
class HomeostasisEngineProtocol;
}

namespace vorna::agents {

class DomainRegistry;

// ---- Module constants ----------------------------------------------------------------

// States in which a memory decays accelerated_factor times faster.
inline constexpr std::array<core::NodeState, 3> ACCELERATED_DECAY_STATES = {
    core::NodeState::RETRACTED, core::NodeState::HISTORICAL, core::NodeState::DECAYED};
inline constexpr double DEFAULT_CLUSTER_DECAY_RATE = 0.003;
inline constexpr double DEFAULT_CLUSTER_DORMANT_THRESHOLD = 0.1;
inline constexpr double DEFAULT_HIERARCHICAL_DECAY_FACTOR = 1.5;
inline constexpr double MIN_CLUSTER_ACCESSIBILITY = 1e-09;
inline constexpr double MSTH_EDGE_GAIN_MIN = 0.5;
inline constexpr double MSTH_EDGE_GAIN_MAX = 2.0;
inline constexpr double MSTH_SPECULATION_DECAY_MAX = 3.0;
inline constexpr double MSTH_DENSITY_EDGE_GAIN_MIN = 0.7;
inline constexpr double MSTH_DENSITY_EDGE_GAIN_MAX = 1.5;
inline constexpr double MSTH_DENSITY_DRIFT_THRESHOLD = 0.1;
inline constexpr double MAX_STREAMING_MULTIPLIER = 2.0;

// The agent's two guards: "accessibility_fraction_lost" (bound: the
// accessibility ceiling node_decay_rate x MAX_STREAMING_MULTIPLIER x
// MSTH_SPECULATION_DECAY_MAX x max(1, accelerated_factor), reducer "last")
// and "nodes_destroyed" (bound 0, reducer "sum").
std::vector<core::Invariant> _decay_invariants(double node_decay_rate, double accelerated_factor);

// The construction values of a decay agent beside its graph and bus.
struct DecayAgentConfig {
  double interval = 60.0;
  double edge_decay_rate = 0.01;
  double node_decay_rate = 0.005;
  double accelerated_factor = 5.0;
  double min_weight = core::MIN_WEIGHT_THRESHOLD;
  double min_accessibility = core::MIN_ACCESSIBILITY_THRESHOLD;
  double emit_threshold = 0.1;
  std::shared_ptr<DomainRegistry> domain_registry{};
  bool enable_gateway_resistance = true;
  double gateway_decay_resistance = 3.0;
  // Kept only when it holds at least one policy; otherwise the agent makes
  // an empty registry of its own.
  std::shared_ptr<core::PolicyRegistry> spec_policies{};
  double cluster_decay_rate = DEFAULT_CLUSTER_DECAY_RATE;
  double cluster_dormant_threshold = DEFAULT_CLUSTER_DORMANT_THRESHOLD;
  bool enable_hierarchical_decay = true;
  double hierarchical_decay_factor = DEFAULT_HIERARCHICAL_DECAY_FACTOR;
  bool enable_cluster_decay = true;
  // What expiry is judged against; must outlive the agent. The system
  // clock when null.
  const Clock* clock = nullptr;
};

// The background agent named "decay". A host constructs it over its graph
// and bus and starts it through the agent runtime, which calls process()
// once per cycle on the agent's thread.
//
// Ownership: the graph outlives the agent (the host stops the agent before
// dropping the graph); the registry, the engine and the spec policies are
// shared with the host.
//
// Persistence: the agent writes nothing to the store. A paged-out memory
// (a stub) decays in place; the graph marks its counters pending
// (MemoryGraph::update_node_accessibility) only when its accessibility
// changed, and they reach the store with the next write of pending
// counters: the persistence manager's flush (storage::AutoPersistManager),
// the graph's close() or destructor, or a host's flush_access_counters().
// That write sets the counter columns alone, not the memory's body. A
// memory held whole is marked dirty (update_node) and saved whole. A host
// that runs none of these loses the decay of paged-out memories at exit.
//
// Thread-safety: process() and its phases run on one thread at a time (the
// runtime's process lock). The settings are atomics and may be changed from
// any thread; the counters are relaxed atomics (a reader sees each one
// whole, not the set as of one instant); the registry and the engine sit in
// SharedSlots. reactivate_cluster and get_decay_stats may be called from any
// thread. The invariant contract is the cycle's alone.
//
// Locks: every graph stretch holds MemoryGraph::access_mutex(): the id
// snapshot, then each chunk of at most 500 items (released between chunks,
// where the stop flag is read), the cluster pass, reactivate_cluster and the
// graph totals of the statistics. Spec policies, the domain registry and
// the engine's corrections are read inside a chunk, under the graph mutex
// (they must not wait for another thread that needs the graph); the
// cognitive records of a chunk, which reach the host's DAG, are made after
// the chunk's mutex is released. The agent has no lock of its own.
class DecayAgent : public events::CognitiveAgent {
 public:
  DecayAgent(core::MemoryGraph& graph, std::shared_ptr<events::EventBus> bus, DecayAgentConfig config = {},
             events::AgentOptions options = {});

  core::MemoryGraph& graph;

  // ---- Configuration (read by each phase when it needs it) ----
  std::atomic<double> edge_decay_rate;
  std::atomic<double> node_decay_rate;
  std::atomic<double> accelerated_factor;
  std::atomic<double> min_weight;
  std::atomic<double> min_accessibility;
  std::atomic<double> emit_threshold;
  std::atomic<bool> enable_gateway_resistance;
  std::atomic<double> gateway_decay_resistance;
  std::atomic<double> cluster_decay_rate;
  std::atomic<double> cluster_dormant_threshold;
  std::atomic<bool> enable_hierarchical_decay;
  std::atomic<double> hierarchical_decay_factor;
  std::atomic<bool> enable_cluster_decay;

  // Attaches (or, with null, detaches) the host's domain registry.
  void set_domain_registry(std::shared_ptr<DomainRegistry> registry);
  // Attaches (or detaches) a homeostasis engine, whose corrections scale
  // edge decay and speed up the decay of speculation.
  void set_msth_engine(std::shared_ptr<const retrieval::HomeostasisEngineProtocol> engine);

  // One cycle: counters reset, expirations, edges, nodes, clusters (when
  // enabled), the invariants, AGENT_CYCLE_COMPLETE and the summary lines.
  // A failure outside a single item's guard leaves it to the runtime.
  void process() override;

  // Wakes a DORMANT or ARCHIVED cluster (true, CLUSTER_ACTIVATED); any
  // other held cluster is activated too but answers false. False for an
  // unknown id. Failures reach the caller.
  bool reactivate_cluster(std::string_view cluster_id);

  // The 38 counters, settings and graph totals, in their fixed order.
  // Failures of the graph or of the registry reach the caller.
  Json get_decay_stats();

  // "DecayAgent(running=False, edge_rate=0.01, node_rate=0.005,
  // cluster_rate=0.003, gateway_resistance=True, cluster_decay=True)".
  std::string repr() const override;

  // The ceiling of the fraction of accessibility one cycle may remove,
  // fixed at construction.
  double accessibility_ceiling() const { return _accessibility_ceiling; }
  const core::InvariantContract& contract() const { return _contract; }
  // The registry of per-kind decay policies the agent consults.
  const std::shared_ptr<core::PolicyRegistry>& spec_policies() const { return _spec_policies; }

  // ---- Counters of the current (or last) cycle ----
  std::atomic<std::int64_t> _edges_decayed{0};
  std::atomic<std::int64_t> _nodes_decayed{0};
  std::atomic<std::int64_t> _edges_at_floor{0};
  std::atomic<std::int64_t> _nodes_at_floor{0};
  std::atomic<std::int64_t> _nodes_expired{0};
  std::atomic<std::int64_t> _nodes_hard_deleted{0};
  std::atomic<std::int64_t> _gateways_protected{0};
  std::atomic<std::int64_t> _nodes_with_spec_policy_decay{0};
  std::atomic<std::int64_t> _nodes_with_streaming_decay{0};
  std::atomic<std::int64_t> _clusters_decayed{0};
  std::atomic<std::int64_t> _clusters_became_dormant{0};
  std::atomic<std::int64_t> _clusters_reactivated{0};
  std::atomic<std::int64_t> _clusters_at_floor{0};
  std::atomic<std::int64_t> _clusters_with_hierarchical_decay{0};
  std::atomic<std::int64_t> _cycle_count{0};
  std::atomic<std::int64_t> _edges_adapted{0};
  std::atomic<std::int64_t> _edges_with_msth_gain{0};
  std::atomic<std::int64_t> _nodes_with_msth_speculation_decay{0};
  // Accessibility before and after node decay, summed over this cycle's
  // decayed memories (the cycle's thread alone).
  double _accessibility_before = 0.0;
  double _accessibility_after = 0.0;

 protected:
  // ---- Phases and their parts (tests reach them through a subclass) ----
  void _process_expirations();
  void _decay_edges();
  void _decay_nodes();
  void _decay_clusters();
  double _get_cluster_decay_rate(const core::Cluster& cluster,
                                 const std::unordered_set<std::string>& dormant_parent_ids);
  void _handle_cluster_dormant_transition(core::Cluster& cluster, double old_accessibility);
  double _get_node_decay_rate(const core::MemoryNode& node);
  double _get_msth_edge_multiplier();
  double _get_msth_speculation_factor();
  bool _is_gateway_node(std::string_view node_id);
  // Whether the two values lie in different bands of width emit_threshold.
  // Throws InvalidValueError for a zero width ("float division by zero") or
  // a quotient that is not finite.
  bool _should_emit_decay_event(double old_value, double new_value) const;

  // Removes one memory the expiry pass found due for a hard delete, under
  // one hold of the graph mutex, and only when under that hold the graph
  // still holds it, due for a hard delete at `at` (the host may have
  // renewed it, removed its expiry or forgotten it since the pass saw it).
  // The supersession links around it are repaired as a forget repairs
  // them. The memories derived from it alone (through a derivation that
  // carries its content, with no other source the graph still holds) are
  // removed with it, each counted, announced and logged as a hard expiry
  // of its own. Returns the data of its NODE_EXPIRED event, or nothing when
  // it was no longer due. A seam through which tests fail a removal.
  virtual std::optional<Json> _remove_expired_node(const std::string& node_id, Timestamp at);
  // Removes, after the expired `node_id`, each of `derived` (its cascade
  // targets, `node_id` first) that declares sources, every one of which the
  // graph no longer holds or is among those removed here (cycles among
  // them included), in an order where each comes after its sources where
  // a cycle leaves one; counted, announced, logged and observed one by one.
  // Requires the graph mutex.
  void _remove_derived_alone(const std::string& node_id, const std::vector<std::string>& derived);
  // The policy under which `node` expires at `at`: nothing when it has no
  // expiry, is not yet due, or was already expired softly. Reads the record
  // as held (a stub carries its stored expiry).
  std::optional<core::ExpirationPolicy> _due_expiration(const core::MemoryNode& node, Timestamp at) const;
  // Called after each chunk of the node ("nodes"), edge ("edges") and
  // expiry ("expirations") passes with the number of items handled so
  // far, without the graph mutex; a seam through which tests change the
  // graph between chunks. Does nothing by default.
  virtual void _after_chunk(std::string_view pass, std::size_t handled) {
    (void)pass;
    (void)handled;
  }

 private:
  Timestamp now() const;

  const Clock* const _clock;
  const std::shared_ptr<core::PolicyRegistry> _spec_policies;
  const double _accessibility_ceiling;
  core::InvariantContract _contract;
  SharedSlot<DomainRegistry> _domain_registry;
  SharedSlot<const retrieval::HomeostasisEngineProtocol> _msth_engine;
};

}  // namespace vorna::agents
