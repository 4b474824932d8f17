// The decay agent's construction, cycle, cluster phase, reactivation,
// statistics and text form. The memory, edge and expiry passes are in
// decay_agent_passes.cc.

#include "vorna/agents/decay_agent.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "vorna/agents/decay_agent_internal.h"
#include "vorna/agents/domain_registry.h"
#include "vorna/agents/graph_walk.h"
#include "vorna/agents/temporal_homeostasis.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/core/policy.h"
#include "vorna/events/bus.h"

namespace vorna::agents {

namespace decay_detail {

// Runs one forgetting cycle from start to finish: process() zeroes the cycle's counters, lets the
// expiry, edge, node and cluster passes fill them, then turns them into an event, an invariant
// check and log lines. The passes report through shared atomic counters, two accessibility sums
// and the contract, so the resets have to come before the first pass and the gauges be read after
// the last. The cluster pass and reactivate_cluster() change the same cluster records and
// therefore both take the graph mutex. The statistics read the live counters, so a call made
// during a cycle sees it partly done.
const std::shared_ptr<spdlog::logger>& logger() {
  // A local static is initialised once, on first use, even when several threads arrive together,
  // so the returned reference stays valid for later callers.
  static const auto log = get_logger("vorna.events.decay_agent");
  return log;
}

}  // namespace decay_detail

using decay_detail::bump;
using decay_detail::logger;

namespace {

const char* py_bool(bool value) { return value ? "True" : "False"; }

// A null or empty registry is replaced by a new one, so _spec_policies is never null and the node
// pass and the statistics use it unchecked. A host that passed an empty registry has to add later
// policies through spec_policies(), since its own object was not kept.
std::shared_ptr<core::PolicyRegistry> kept_policies(const std::shared_ptr<core::PolicyRegistry>& given) {
  if (given && !given->empty()) return given;
  return std::make_shared<core::PolicyRegistry>();
}

// The product of the multipliers at their caps: with the defaults, 0.005 * 2 * 3 * 5 = 0.15. The
// factor is raised to at least 1 because memories outside the accelerated states decay without it.
// Resistance is left out, as it is applied only above 1 and so can only lower a rate.
double ceiling_of(double node_decay_rate, double accelerated_factor) {
  return node_decay_rate * MAX_STREAMING_MULTIPLIER * MSTH_SPECULATION_DECAY_MAX * std::max(1.0, accelerated_factor);
}

}  // namespace

std::vector<core::Invariant> _decay_invariants(double node_decay_rate, double accelerated_factor) {
  std::vector<core::Invariant> out;
  // Has to stay first in the list: process() takes invariants().front() as the accessibility
  // ceiling when it logs that the invariant holds. The fraction is observed at most once a cycle,
  // hence the reducer "last".
  out.emplace_back(
      "accessibility_fraction_lost", ceiling_of(node_decay_rate, accelerated_factor),
      "the share of the graph's total accessibility removed in this one cycle. Accessibility IS how reachable a "
      "memory is, so this number is the forgetting itself -- not `nodes_decayed`, which counts the same nodes "
      "whether the rate is 0.005 or 0.9.",
      "decay_agent_test: a spec policy whose rate escapes the ceiling breaches accessibility_fraction_lost",
      "Past the ceiling the configuration itself declares, some multiplier escaped its cap -- most likely a host "
      "spec policy, whose returned rate the engine does not clamp.",
      "last");
  // Each removal observes 1.0 and the reducer adds them up, so three deletions in a cycle give 3
  // against a bound of 0, and a single one is already a breach.
  out.emplace_back(
      "nodes_destroyed", 0.0,
      "nodes REMOVED from the graph by an autonomous cycle. Kelo's stated law is that its own processes never "
      "destroy -- they mark HISTORICAL, RETRACTED or DECAYED so the belief keeps a history. Expiration with policy "
      "HARD_DELETE is the one autonomous path that actually deletes, and it is irreversible, so it is reported by "
      "name every time it fires.",
      "decay_agent_test: a hard-deleting expiry breaches nodes_destroyed",
      "Deletion here is a real delete, not a state change: nothing downstream can recover the node or notice it is "
      "gone.",
      "sum");
  return out;
}

// The ceiling and the contract's bounds are computed from the config here and do not follow later
// changes to the atomic settings. Raising node_decay_rate from 0.005 to 0.05 at run time leaves
// the default ceiling at 0.15, while a retracted memory may then lose 0.05 * 5 = 0.25 in one
// cycle.
DecayAgent::DecayAgent(core::MemoryGraph& graph_, std::shared_ptr<events::EventBus> bus_, DecayAgentConfig config,
                       events::AgentOptions options)
    : events::CognitiveAgent("decay", std::move(bus_), config.interval, std::move(options)),
      graph(graph_),
      edge_decay_rate(config.edge_decay_rate),
      node_decay_rate(config.node_decay_rate),
      accelerated_factor(config.accelerated_factor),
      min_weight(config.min_weight),
      min_accessibility(config.min_accessibility),
      emit_threshold(config.emit_threshold),
      enable_gateway_resistance(config.enable_gateway_resistance),
      gateway_decay_resistance(config.gateway_decay_resistance),
      cluster_decay_rate(config.cluster_decay_rate),
      cluster_dormant_threshold(config.cluster_dormant_threshold),
      enable_hierarchical_decay(config.enable_hierarchical_decay),
      hierarchical_decay_factor(config.hierarchical_decay_factor),
      enable_cluster_decay(config.enable_cluster_decay),
      _clock(config.clock),
      _spec_policies(kept_policies(config.spec_policies)),
      _accessibility_ceiling(ceiling_of(config.node_decay_rate, config.accelerated_factor)),
      _contract("decay", _decay_invariants(config.node_decay_rate, config.accelerated_factor), logger()),
      _domain_registry(std::move(config.domain_registry)) {
  guard_lock(graph.access_mutex());
}

// The expiry pass and the statistics each call this once and reuse the result, so all memories of
// one walk are judged against the same instant.
Timestamp DecayAgent::now() const { return _clock ? _clock->now() : Timestamp::now(); }

// The node pass loads the slot anew for each memory, so a registry swapped during a cycle applies
// to the memories still to come.
void DecayAgent::set_domain_registry(std::shared_ptr<DomainRegistry> registry) {
  _domain_registry.store(std::move(registry));
}

// The edge pass reads its multiplier once at its start, while the node pass asks the engine again
// for each speculative memory. An engine attached in mid-cycle can therefore affect nodes before
// it affects edges.
void DecayAgent::set_msth_engine(std::shared_ptr<const retrieval::HomeostasisEngineProtocol> engine) {
  _msth_engine.store(std::move(engine));
}

// ---- The cycle ---------------------------------------------------------------------------

void DecayAgent::process() {
  // _cycle_count is left out on purpose, as it runs over the agent's whole life.
  // _clusters_reactivated is included, so a wake-up made between two cycles shows in the
  // statistics only until the next cycle starts.
  for (auto* counter : {&_edges_decayed, &_nodes_decayed, &_edges_at_floor, &_nodes_at_floor, &_nodes_expired,
                        &_nodes_hard_deleted, &_gateways_protected, &_nodes_with_spec_policy_decay,
                        &_nodes_with_streaming_decay, &_clusters_decayed, &_clusters_became_dormant,
                        &_clusters_reactivated, &_clusters_at_floor, &_clusters_with_hierarchical_decay,
                        &_edges_adapted, &_edges_with_msth_gain, &_nodes_with_msth_speculation_decay}) {
    counter->store(0, std::memory_order_relaxed);
  }
  // Raised before the passes because _decay_edges hands this number to the rate adaptation and
  // puts it in its event; the first cycle is number 1.
  bump(_cycle_count);
  // Has to come before the expiry pass, which already observes nodes_destroyed.
  _contract.begin_cycle();
  _accessibility_before = 0.0;
  _accessibility_after = 0.0;

  // Expiry goes first so that a hard-deleted memory is gone before the node pass takes its ids.
  // Its loss then shows in nodes_destroyed and not in the accessibility sums.
  _process_expirations();
  _decay_edges();
  _decay_nodes();
  if (enable_cluster_decay.load()) _decay_clusters();

  // Without a decayed memory there is nothing to divide by and no observation is made. The sums
  // cover the memories decayed in this cycle, not those already at the floor: 0.8 to 0.796 and 0.4
  // to 0.398 give (1.2 - 1.194) / 1.2 = 0.005.
  if (_accessibility_before > 0.0) {
    _contract.observe("accessibility_fraction_lost",
                      (_accessibility_before - _accessibility_after) / _accessibility_before);
  }
  const auto read = [](const std::atomic<std::int64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  std::string expiry_fragment;
  if (read(_nodes_expired) > 0) {
    expiry_fragment = fmt::format(" Expired: {} (deleted: {}).", read(_nodes_expired), read(_nodes_hard_deleted));
  }
  std::string cluster_fragment;
  if (read(_clusters_decayed) > 0) {
    cluster_fragment =
        fmt::format(" Clusters: {} decayed, {} dormant.", read(_clusters_decayed), read(_clusters_became_dormant));
  }

  Json data = Json::object();
  data["agent_name"] = name;
  data["edges_decayed"] = read(_edges_decayed);
  data["edges_adapted"] = read(_edges_adapted);
  data["nodes_decayed"] = read(_nodes_decayed);
  data["nodes_expired"] = read(_nodes_expired);
  data["clusters_decayed"] = read(_clusters_decayed);
  data["edges_with_msth_gain"] = read(_edges_with_msth_gain);
  data["nodes_with_msth_speculation_decay"] = read(_nodes_with_msth_speculation_decay);
  // Kept in a named value because items() refers into it; a temporary could be gone before the
  // loop reads it.
  const Json gauges = _contract.gauges();
  for (const auto& [key, value] : gauges.items()) data[key] = value;
  // Emitted before the check, so a cycle that breaches a bound still announces its completion
  // together with its gauges.
  emit(events::create_event(events::EventType::AGENT_CYCLE_COMPLETE, std::move(data), name));

  const std::int64_t nodes_decayed = read(_nodes_decayed);
  const auto breached = _contract.check(fmt::format("{} nodes decayed this cycle", nodes_decayed));
  // A cycle that decayed no node logs no "holds" line, since it put the accessibility bound to no
  // test.
  if (breached.empty() && nodes_decayed != 0) {
    const Json after = _contract.gauges();
    // A gauge that holds no number is shown as 0 instead of throwing in a log line.
    const auto as_double = [](const Json& value) { return value.is_number() ? value.get<double>() : 0.0; };
    _contract.log_holds(
        "Decay invariant holds: {} nodes, {:.4f}% of accessibility removed (ceiling {:.4f}%), {} nodes destroyed",
        nodes_decayed, 100.0 * as_double(after["accessibility_fraction_lost"]),
        100.0 * _contract.invariants().front().bound(),
        static_cast<std::int64_t>(as_double(after["nodes_destroyed"])));
  }
  logger()->debug("Decay cycle complete: {} edges, {} nodes decayed. Floor: {} edges, {} nodes.{}{}",
                  read(_edges_decayed), nodes_decayed, read(_edges_at_floor), read(_nodes_at_floor),
                  expiry_fragment, cluster_fragment);
}

// ---- Clusters ----------------------------------------------------------------------------

double DecayAgent::_get_cluster_decay_rate(const core::Cluster& cluster,
                                           const std::unordered_set<std::string>& dormant_parent_ids) {
  // The factors multiply: with the defaults a cluster under a dormant parent gets 0.003 * 1.5 =
  // 0.0045, and an archived one there 0.009. The result is not capped here; the caller's floor
  // catches a rate above 1.
  double rate = cluster_decay_rate.load();
  if (enable_hierarchical_decay.load() && cluster.parent_cluster_id && !cluster.parent_cluster_id->empty() &&
      dormant_parent_ids.contains(*cluster.parent_cluster_id)) {
    rate *= hierarchical_decay_factor.load();
    bump(_clusters_with_hierarchical_decay);
  }
  if (cluster.state == core::ClusterState::ARCHIVED) rate *= 2.0;
  return rate;
}

// The caller must already have stored the new accessibility in the cluster, because the event and
// the log line read it from there. It must also hold the graph mutex, as the record is changed in
// place.
void DecayAgent::_handle_cluster_dormant_transition(core::Cluster& cluster, double old_accessibility) {
  cluster.state = core::ClusterState::DORMANT;
  bump(_clusters_became_dormant);
  Json data = Json::object();
  data["cluster_id"] = cluster.id;
  data["cluster_name"] = cluster.name;
  data["old_accessibility"] = old_accessibility;
  data["new_accessibility"] = cluster.accessibility;
  data["node_count"] = cluster.node_count;
  data["level"] = core::to_int(cluster.level);
  data["child_count"] = static_cast<std::int64_t>(cluster.child_ids.size());
  emit(events::create_event(events::EventType::CLUSTER_DORMANT, std::move(data), name));
  // Named by id: a cluster's name can be made of its members' words.
  logger()->info("Cluster {} became dormant (accessibility: {:.3f} -> {:.3f})", short_id(cluster.id),
                 old_accessibility, cluster.accessibility);
}

void DecayAgent::_decay_clusters() {
  // The cluster records are changed in place, so the whole pass holds the
  // graph mutex; it writes nothing to storage and calls no host object.
  std::lock_guard guard(graph.access_mutex());
  const std::vector<core::ClusterPtr> clusters = graph.list_clusters();
  std::unordered_set<std::string> dormant_parent_ids;
  // Collected before any cluster is changed, so the result does not depend on list order: a parent
  // that goes dormant in this pass speeds up its children from the next cycle on.
  if (enable_hierarchical_decay.load()) {
    for (const auto& cluster : clusters) {
      if (cluster->is_dormant() && !cluster->child_ids.empty()) dormant_parent_ids.insert(cluster->id);
    }
  }
  // The only look at the stop flag in this pass. Once the loop below has begun it goes through the
  // whole list, unlike the chunked passes.
  if (_stop_event.is_set()) {
    logger()->info("DecayAgent._decay_clusters skipped (shutdown in progress)");
    return;
  }
  for (const auto& cluster : clusters) {
    try {
      const double old_accessibility = cluster->accessibility;
      const core::ClusterState old_state = cluster->state;
      // Counts clusters that were at the floor when the pass began; one that reaches it now is
      // counted in the next cycle.
      if (old_accessibility <= MIN_CLUSTER_ACCESSIBILITY) {
        bump(_clusters_at_floor);
        continue;
      }
      const double rate = _get_cluster_decay_rate(*cluster, dormant_parent_ids);
      // The loss is proportional to what is left, and the floor keeps the value above zero. At the
      // default rate 0.1002 becomes 0.0998994, which is below the dormant threshold of 0.1.
      const double new_accessibility = std::max(old_accessibility * (1.0 - rate), MIN_CLUSTER_ACCESSIBILITY);
      cluster->accessibility = new_accessibility;
      bump(_clusters_decayed);
      // Testing the old state for ACTIVE announces the transition once; a cluster already dormant
      // or archived goes on fading without another CLUSTER_DORMANT.
      if (new_accessibility < cluster_dormant_threshold.load() && old_state == core::ClusterState::ACTIVE) {
        _handle_cluster_dormant_transition(*cluster, old_accessibility);
      }
      // Keeps small steps silent. With a threshold of 0.1, 0.503 to 0.501 stays in band 5 and
      // emits nothing, while 0.501 to 0.4995 falls into band 4 and does.
      if (_should_emit_decay_event(old_accessibility, new_accessibility)) {
        Json data = Json::object();
        data["cluster_id"] = cluster->id;
        data["cluster_name"] = cluster->name;
        data["old_accessibility"] = old_accessibility;
        data["new_accessibility"] = new_accessibility;
        // Read from the cluster after the transition above, so a cluster that has just gone
        // dormant is reported with its new state.
        data["state"] = std::string(to_string(cluster->state));
        data["level"] = core::to_int(cluster->level);
        data["hierarchical_decay"] =
            cluster->parent_cluster_id.has_value() && dormant_parent_ids.contains(*cluster->parent_cluster_id);
        emit(events::create_event(events::EventType::CLUSTER_DECAYED, std::move(data), name));
      }
    } catch (const std::exception& e) {
      // One failing cluster does not end the pass. A throw from the band test, as with a zero
      // emit_threshold, comes after the new accessibility was stored and counted, so that decay
      // stands.
      logger()->warn("Decay failed for cluster {}: {}", cluster->id, exception_trace(e));
    }
  }
}

bool DecayAgent::reactivate_cluster(std::string_view cluster_id) {
  // Filled under the mutex so that the event and the log line can be made after its release,
  // without touching a record that another thread may be changing.
  std::string id;
  std::string cluster_name;
  core::ClusterState old_state;
  core::ClusterState new_state;
  double old_accessibility = 0.0;
  double new_accessibility = 0.0;
  {
    std::lock_guard guard(graph.access_mutex());
    auto cluster = graph.get_cluster(cluster_id);
    if (!cluster) return false;
    // The old values have to be taken before activate(), which changes the record; the answer and
    // the event depend on them.
    old_state = cluster->state;
    old_accessibility = cluster->accessibility;
    cluster->activate();
    new_state = cluster->state;
    new_accessibility = cluster->accessibility;
    id = cluster->id;
    cluster_name = cluster->name;
  }
  // A cluster in any other state leaves here without being counted or announced, although
  // activate() has run on it.
  if (old_state != core::ClusterState::DORMANT && old_state != core::ClusterState::ARCHIVED) return false;
  bump(_clusters_reactivated);
  Json data = Json::object();
  data["cluster_id"] = id;
  data["cluster_name"] = cluster_name;
  data["old_state"] = std::string(to_string(old_state));
  data["old_accessibility"] = old_accessibility;
  data["new_accessibility"] = new_accessibility;
  emit(events::create_event(events::EventType::CLUSTER_ACTIVATED, std::move(data), name));
  logger()->debug("Cluster {} reactivated: {} -> {}", short_id(id), to_string(old_state), to_string(new_state));
  return true;
}

// ---- Statistics and text form ------------------------------------------------------------

Json DecayAgent::get_decay_stats() {
  const Timestamp at = now();
  std::int64_t with_resistance = 0;
  std::int64_t with_expiration = 0;
  std::int64_t pending_expiration = 0;
  // The mutex is released between chunks, so the three node totals describe the graph over the
  // time of the walk, not at one instant.
  walk_node_ids_in_chunks(graph, {.chunk_size = decay_detail::CHUNK}, [&](const std::string& id) {
    const auto node = graph.get_node_thin(id);
    if (!node) return;  // removed since the ids were taken
    if (node->decay_resistance > 1.0) ++with_resistance;
    if (node->has_expiration()) ++with_expiration;
    // A softly expired memory keeps its past expiry, so without the state test it would be
    // reported as pending in every later call.
    if (node->is_expired(at) && node->state != core::NodeState::DECAYED) ++pending_expiration;
  });
  std::int64_t gateway_total = 0;
  // Loaded once, so that the gateway total and has_domain_registry below speak of the same
  // registry even if it is swapped meanwhile.
  const auto registry = _domain_registry.load();
  if (registry) {
    for (const auto& domain : registry->list_domains()) {
      // A sum over domains: a memory that is a gateway in two of them counts twice.
      gateway_total += static_cast<std::int64_t>(domain->gateway_count());
    }
  }
  std::int64_t goal_total = 0;
  std::int64_t cluster_total = 0;
  std::int64_t dormant_total = 0;
  {
    // One hold covers the goals and the clusters, so dormant_clusters cannot exceed total_clusters
    // through a change made between the two counts.
    std::lock_guard guard(graph.access_mutex());
    goal_total = static_cast<std::int64_t>(graph.get_goal_nodes().size());
    for (const auto& cluster : graph.list_clusters()) {
      ++cluster_total;
      if (cluster->is_dormant()) ++dormant_total;
    }
  }
  // Held in a variable because begin() and end() must come from the same set.
  auto kinds_set = _spec_policies->kinds();
  std::vector<std::string> kinds(kinds_set.begin(), kinds_set.end());
  std::sort(kinds.begin(), kinds.end());  // byte order of UTF-8 is code-point order

  const auto read = [](const std::atomic<std::int64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  Json out = Json::object();
  out["edges_decayed"] = read(_edges_decayed);
  out["nodes_decayed"] = read(_nodes_decayed);
  out["edges_at_floor"] = read(_edges_at_floor);
  out["nodes_at_floor"] = read(_nodes_at_floor);
  out["edge_decay_rate"] = edge_decay_rate.load();
  out["node_decay_rate"] = node_decay_rate.load();
  out["accelerated_factor"] = accelerated_factor.load();
  out["nodes_with_resistance"] = with_resistance;
  out["nodes_expired"] = read(_nodes_expired);
  out["nodes_hard_deleted"] = read(_nodes_hard_deleted);
  out["nodes_with_expiration"] = with_expiration;
  out["nodes_pending_expiration"] = pending_expiration;
  out["gateways_protected"] = read(_gateways_protected);
  out["total_gateway_nodes"] = gateway_total;
  out["enable_gateway_resistance"] = enable_gateway_resistance.load();
  out["gateway_decay_resistance"] = gateway_decay_resistance.load();
  out["has_domain_registry"] = registry != nullptr;
  out["nodes_with_spec_policy_decay"] = read(_nodes_with_spec_policy_decay);
  out["registered_spec_policy_kinds"] = kinds;
  out["total_goal_nodes"] = goal_total;
  out["nodes_with_streaming_decay"] = read(_nodes_with_streaming_decay);
  out["clusters_decayed"] = read(_clusters_decayed);
  out["clusters_became_dormant"] = read(_clusters_became_dormant);
  out["clusters_reactivated"] = read(_clusters_reactivated);
  out["clusters_at_floor"] = read(_clusters_at_floor);
  out["clusters_with_hierarchical_decay"] = read(_clusters_with_hierarchical_decay);
  out["total_clusters"] = cluster_total;
  out["dormant_clusters"] = dormant_total;
  out["cluster_decay_rate"] = cluster_decay_rate.load();
  out["cluster_dormant_threshold"] = cluster_dormant_threshold.load();
  out["enable_hierarchical_decay"] = enable_hierarchical_decay.load();
  out["hierarchical_decay_factor"] = hierarchical_decay_factor.load();
  out["enable_cluster_decay"] = enable_cluster_decay.load();
  out["edges_adapted"] = read(_edges_adapted);
  out["cycle_count"] = read(_cycle_count);
  out["edges_with_msth_gain"] = read(_edges_with_msth_gain);
  out["nodes_with_msth_speculation_decay"] = read(_nodes_with_msth_speculation_decay);
  out["has_msth_engine"] = _msth_engine.load() != nullptr;
  return out;
}

std::string DecayAgent::repr() const {
  // The first py_bool is wrapped in a string because two character pointers cannot be added; the
  // later ones append to the string already built.
  return "DecayAgent(running=" + std::string(py_bool(is_running())) +
         ", edge_rate=" + python_float_repr(edge_decay_rate.load()) +
         ", node_rate=" + python_float_repr(node_decay_rate.load()) +
         ", cluster_rate=" + python_float_repr(cluster_decay_rate.load()) +
         ", gateway_resistance=" + py_bool(enable_gateway_resistance.load()) +
         ", cluster_decay=" + py_bool(enable_cluster_decay.load()) + ")";
}

}  // namespace vorna::agents
