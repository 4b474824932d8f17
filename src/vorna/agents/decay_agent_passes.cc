// The decay agent's passes over memories, edges and expirations, and the
// rates and factors they compose.

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vorna/agents/decay_agent.h"
#include "vorna/agents/decay_agent_internal.h"
#include "vorna/agents/graph_walk.h"
#include "vorna/agents/domain_registry.h"
#include "vorna/agents/temporal_homeostasis.h"
#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/core/policy.h"

namespace vorna::agents {

using decay_detail::bump;
using decay_detail::CHUNK;
using decay_detail::logger;

namespace {

bool is_accelerated(core::NodeState state) {
  return std::find(ACCELERATED_DECAY_STATES.begin(), ACCELERATED_DECAY_STATES.end(), state) !=
         ACCELERATED_DECAY_STATES.end();
}

// A number of a correction's details map; `fallback` when the key is
// missing or null. A details value that is not a map throws.
double detail_number(const Json& details, const char* key, double fallback) {
  if (!details.is_object()) throw WrongTypeError("correction details is not a map");
  auto it = details.find(key);
  if (it == details.end() || it->is_null()) return fallback;
  return it->get<double>();
}

// The band of `value`: the integer part of value / width, as a double (an
// integer conversion of a huge quotient would be undefined).
double band_of(double value, double width) {
  if (width == 0.0) throw InvalidValueError("float division by zero");
  const double quotient = value / width;
  if (std::isnan(quotient)) throw InvalidValueError("cannot convert float NaN to integer");
  if (std::isinf(quotient)) throw InvalidValueError("cannot convert float infinity to integer");
  return std::trunc(quotient);
}

}  // namespace

// ---- Rates and factors -------------------------------------------------------------------

bool DecayAgent::_should_emit_decay_event(double old_value, double new_value) const {
  const double width = emit_threshold.load();
  return band_of(old_value, width) != band_of(new_value, width);
}

bool DecayAgent::_is_gateway_node(std::string_view node_id) {
  const auto registry = _domain_registry.load();
  if (!registry) return false;
  for (const auto& domain : registry->list_domains()) {
    if (!domain) throw InvalidValueError("domain registry listed an absent domain");
    if (domain->contains_gateway(node_id)) return true;
  }
  return false;
}

double DecayAgent::_get_msth_speculation_factor() {
  const auto engine = _msth_engine.load();
  if (!engine) return 1.0;
  try {
    const auto corrections = engine->get_corrections();
    const auto slow = corrections.find(retrieval::HomeostasisScale::SLOW);
    if (slow == corrections.end()) return 1.0;
    const double spec_drift = detail_number(slow->second.at("details"), "speculation_drift", 0.0);
    if (spec_drift <= 0.0) return 1.0;
    const double threshold = SLOW_SPECULATION_GROWTH_THRESHOLD;
    const double factor =
        threshold > 0.0 ? 1.0 + (spec_drift / threshold) * (MSTH_SPECULATION_DECAY_MAX - 1.0) : 1.0;
    // The cap first: a factor equal to it, or one that is not a number, gives the cap.
    return factor < MSTH_SPECULATION_DECAY_MAX ? factor : MSTH_SPECULATION_DECAY_MAX;
  } catch (const std::exception& e) {
    logger()->debug("MSTH speculation factor failed (non-critical): {}", e.what());
    return 1.0;
  }
}

double DecayAgent::_get_node_decay_rate(const core::MemoryNode& node) {
  const double base_rate = node_decay_rate.load();
  const auto kind = node.resolved_spec_kind();
  if (auto policy = _spec_policies->get(kind ? std::optional<std::string_view>(*kind) : std::nullopt)) {
    if (auto answered = policy->decay_rate(node, base_rate)) {
      bump(_nodes_with_spec_policy_decay);
      double rate = *answered;
      if (node.decay_resistance > 1.0) rate = rate / node.decay_resistance;
      return rate;
    }
  }
  double rate = base_rate;
  if (node.temporal.streaming_decay_rate) {
    const double streaming_multiplier = *node.temporal.streaming_decay_rate / 0.5;
    rate = rate * streaming_multiplier;
    bump(_nodes_with_streaming_decay);
  }
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION && _msth_engine.load()) {
    const double spec_factor = _get_msth_speculation_factor();
    if (spec_factor > 1.0) {
      rate = rate * spec_factor;
      bump(_nodes_with_msth_speculation_decay);
    }
  }
  if (is_accelerated(node.state)) rate = rate * accelerated_factor.load();
  double gateway_factor = 1.0;
  if (enable_gateway_resistance.load() && _domain_registry.load() && _is_gateway_node(node.id)) {
    gateway_factor = gateway_decay_resistance.load();
    bump(_gateways_protected);
  }
  const double total_resistance = node.decay_resistance * gateway_factor;
  if (total_resistance > 1.0) rate = rate / total_resistance;
  return rate;
}

double DecayAgent::_get_msth_edge_multiplier() {
  const auto engine = _msth_engine.load();
  if (!engine) return 1.0;
  try {
    const auto corrections = engine->get_corrections();
    double multiplier = 1.0;
    if (auto medium = corrections.find(retrieval::HomeostasisScale::MEDIUM); medium != corrections.end()) {
      const double gain = medium->second.at("magnitude").get<double>();
      if (gain > 0.01) multiplier *= 1.0 / gain;
    }
    if (auto slow = corrections.find(retrieval::HomeostasisScale::SLOW); slow != corrections.end()) {
      const double density_drift = detail_number(slow->second.at("details"), "density_drift", 0.0);
      if (std::fabs(density_drift) > MSTH_DENSITY_DRIFT_THRESHOLD) {
        const double density_mult =
            density_drift > 0.0 ? 1.0 + std::min(density_drift, MSTH_DENSITY_EDGE_GAIN_MAX - 1.0)
                                : std::max(MSTH_DENSITY_EDGE_GAIN_MIN, 1.0 + density_drift);
        multiplier *= density_mult;
      }
    }
    return std::max(MSTH_EDGE_GAIN_MIN, std::min(MSTH_EDGE_GAIN_MAX, multiplier));
  } catch (const std::exception& e) {
    logger()->debug("MSTH edge multiplier failed (non-critical): {}", e.what());
    return 1.0;
  }
}

// ---- Node pass ---------------------------------------------------------------------------

void DecayAgent::_decay_nodes() {
  struct Announced {
    std::string node_id;
    Json assessment;
  };
  // Filled under the mutex for one chunk, announced after it.
  std::vector<Announced> announced;
  const auto walk = walk_node_ids_in_chunks(
      graph, {.chunk_size = CHUNK, .stop = &_stop_event, .stop_before_first = false},
      [&](const std::string& id) {
        // A stub decays on what it holds (accessibility, resistance, state,
        // classification), and is never paged in for it: its accessibility
        // reaches the store with its counters.
        auto node = graph.node_map().get_raw(id);
        if (!node) return;  // gone since the snapshot
        const bool stub = !node->is_materialized();
        if (!stub) node = graph.get_node_thin(id);
        try {
          const double old_accessibility = node->accessibility;
          const double floor = min_accessibility.load();
          if (old_accessibility <= floor) {
            bump(_nodes_at_floor);
            return;
          }
          double decay_rate = _get_node_decay_rate(*node);
          if (std::isnan(decay_rate)) throw InvalidValueError("decay rate is not a number");
          // A negative rate would raise the memory past its bounds.
          if (decay_rate < 0.0) decay_rate = 0.0;
          const double new_accessibility = node->decay_accessibility(decay_rate, floor);
          _accessibility_before += old_accessibility;
          _accessibility_after += new_accessibility;
          bump(_nodes_decayed);
          if (new_accessibility <= floor) bump(_nodes_at_floor);
          // Only a changed value is marked: each mark is a store write at
          // the next flush.
          if (new_accessibility != old_accessibility) {
            if (stub) {
              graph.update_node_accessibility(node->id, new_accessibility);
            } else {
              graph.update_node(node, false);
            }
          }
          if (!_should_emit_decay_event(old_accessibility, new_accessibility)) return;
          const bool accelerated = is_accelerated(node->state);
          Json data = Json::object();
          data["node_id"] = node->id;
          data["old_accessibility"] = old_accessibility;
          data["new_accessibility"] = new_accessibility;
          data["state"] = std::string(to_string(node->state));
          data["accelerated"] = accelerated;
          emit(events::create_event(events::EventType::NODE_DECAYED, std::move(data), name));
          Json assessment = Json::object();
          assessment["old_accessibility"] = old_accessibility;
          assessment["new_accessibility"] = new_accessibility;
          assessment["accelerated"] = accelerated;
          announced.push_back({node->id, std::move(assessment)});
        } catch (const std::exception& e) {
          logger()->warn("Decay failed for node {}: {}", node->id, exception_trace(e));
        }
      },
      [&](std::size_t walked) {
        // The cognitive records reach the host's DAG: made outside the mutex.
        for (auto& entry : announced) {
          try {
            create_cognitive_event(events::CognitiveEventType::DECAY, entry.node_id, std::nullopt,
                                   std::move(entry.assessment));
          } catch (const std::exception& e) {
            logger()->warn("Decay failed for node {}: {}", entry.node_id, exception_trace(e));
          }
        }
        announced.clear();
        _after_chunk("nodes", walked);
      });
  if (walk.stopped) {
    logger()->info("DecayAgent._decay_nodes interrupted by shutdown (processed {} nodes)", walk.walked);
  }
}

// ---- Edge pass ---------------------------------------------------------------------------

void DecayAgent::_decay_edges() {
  const double msth_edge_multiplier = _get_msth_edge_multiplier();
  std::int64_t edges_weight_dropped = 0;
  std::vector<std::string> ids;
  {
    std::lock_guard guard(graph.access_mutex());
    ids = graph.edge_ids();
  }
  const std::int64_t cycle = _cycle_count.load(std::memory_order_relaxed);
  const auto walk = walk_ids_in_chunks(
      graph, ids, {.chunk_size = CHUNK, .stop = &_stop_event, .stop_before_first = false},
      [&](const std::string& id) {
        const auto edge = graph.get_edge(id);
        if (!edge) return;  // removed since the ids were taken
        try {
          const double old_weight = edge->weight.current;
          const double floor = min_weight.load();
          if (old_weight <= floor && edge->weight.structural <= floor) {
            bump(_edges_at_floor);
            return;
          }
          // The rate apply_decay uses, read before the adaptation below moves it.
          const double rate = edge->dynamics.adaptive_decay_rate;
          double new_weight = edge->apply_decay();
          if (msth_edge_multiplier != 1.0 && new_weight > floor) {
            const double effective_rate = std::max(0.001, std::min(0.5, rate * msth_edge_multiplier));
            const double denom = 1.0 - rate;
            if (denom > 1e-9) {
              const double correction = (1.0 - effective_rate) / denom;
              new_weight = std::max(floor, new_weight * correction);
              edge->weight.current = new_weight;
            }
            bump(_edges_with_msth_gain);
          }
          edge->dynamics.adapt_decay_rate(cycle);
          bump(_edges_adapted);
          bump(_edges_decayed);
          if (new_weight <= floor) bump(_edges_at_floor);
          graph.update_edge(edge, false, false);
          if (edge->weight.current < old_weight) ++edges_weight_dropped;
        } catch (const std::exception& e) {
          logger()->warn("Decay failed for edge {}: {}", edge->id, exception_trace(e));
        }
      },
      [&](std::size_t walked) { _after_chunk("edges", walked); });
  if (walk.stopped) {
    logger()->info("DecayAgent._decay_edges interrupted by shutdown (processed {} edges)", walk.walked);
  }
  if (edges_weight_dropped > 0) {
    Json data = Json::object();
    data[std::string(events::AGGREGATE_MARKER_KEY)] = true;
    data[std::string(events::AGGREGATE_COUNT_KEY)] = edges_weight_dropped;
    data["edges_decayed"] = edges_weight_dropped;
    data["cycle"] = cycle;
    emit(events::create_event(events::EventType::EDGE_DECAYED, std::move(data), name));
  }
}

// ---- Expirations -------------------------------------------------------------------------

namespace {

// The data of a NODE_EXPIRED event about `node`, read under the graph mutex.
Json expired_event_data(const core::MemoryGraph& graph, const core::MemoryNode& node, core::ExpirationPolicy policy,
                        std::string_view old_state, std::string_view new_state, bool hard) {
  Json data = Json::object();
  data["node_id"] = node.id;
  data["content_preview"] = graph.node_map().content_preview(node.id, 100);
  data["expires_at"] = node.temporal.expires_at ? Json(format_iso(*node.temporal.expires_at)) : Json(nullptr);
  data["policy"] = std::string(to_string(policy));
  data["old_state"] = std::string(old_state);
  data["new_state"] = std::string(new_state);
  data["hard_deleted"] = hard;
  return data;
}

}  // namespace

std::optional<core::ExpirationPolicy> DecayAgent::_due_expiration(const core::MemoryNode& node, Timestamp at) const {
  if (!node.has_expiration() || !node.is_expired(at)) return std::nullopt;
  const core::ExpirationPolicy policy = node.get_expiration_policy();
  // Already expired: DECAYED at the floor, or a retracted or quarantined
  // memory at the floor, whose state a soft expiry keeps (it would be
  // expired and announced again every cycle).
  if (node.accessibility <= min_accessibility.load() &&
      (node.state == core::NodeState::DECAYED ||
       (policy == core::ExpirationPolicy::MARK_DECAYED &&
        (node.state == core::NodeState::RETRACTED || node.state == core::NodeState::QUARANTINED)))) {
    return std::nullopt;
  }
  return policy;
}

std::optional<Json> DecayAgent::_remove_expired_node(const std::string& node_id, Timestamp at) {
  std::lock_guard guard(graph.access_mutex());
  // The walk let the mutex go after it saw the memory: what the host did
  // since (a renewal, an expiry removed, a forget) decides, and a deletion
  // cannot be undone.
  const auto node = graph.get_node_thin(node_id);
  if (!node || _due_expiration(*node, at) != core::ExpirationPolicy::HARD_DELETE) return std::nullopt;
  Json data = expired_event_data(graph, *node, core::ExpirationPolicy::HARD_DELETE, to_string(node->state), "deleted",
                                 true);
  // What was derived from it alone carries its content on: it goes with it,
  // whatever expiry of its own it was given when it was made (the source's
  // may have been set after). One derived from another source the graph
  // still holds stays.
  const std::vector<std::string> derived = graph.collect_cascade_targets(node_id);
  graph.repair_supersessions_before_removal(node_id);
  if (!graph.remove_node(node_id)) return std::nullopt;
  _remove_derived_alone(node_id, derived);
  return data;
}

void DecayAgent::_remove_derived_alone(const std::string& node_id, const std::vector<std::string>& derived) {
  // A memory the cascade reached goes when every source it declares that
  // the graph still holds is itself one that goes: what was derived from
  // the expired memory and from others derived from it alone carries
  // nothing but its content, whatever order the derivations were recorded
  // in, cycles among them included. One with a source that is no target of
  // the cascade keeps it (and, through it, what was derived from it) for
  // good, and so does one that declares no source, or one whose declared
  // sources do not lead back to the expired memory (it was derived again
  // from others since, which are gone now: the cascade found it through an
  // older link). So every target that declares the expired memory, or a
  // target that does, starts as going, and one found to stay makes each
  // target that names it stay too. Work lists, not recursion: chains can
  // be long.
  const std::size_t count = derived.size();
  std::unordered_map<std::string, std::size_t> place;
  for (std::size_t i = 1; i < count; ++i) place.emplace(derived[i], i);
  std::vector<bool> stays(count, false);
  std::vector<bool> leads(count, false);
  std::vector<std::vector<std::size_t>> sources_of(count);
  std::vector<std::vector<std::size_t>> dependents(count);
  std::deque<std::size_t> staying;
  std::deque<std::size_t> leading;
  for (std::size_t i = 1; i < count; ++i) {
    const auto held = graph.get_node(derived[i]);
    if (!held || held->provenance.derived_from.empty()) {
      stays[i] = true;
      staying.push_back(i);
      continue;
    }
    std::unordered_set<std::string> sources(held->provenance.derived_from.begin(),
                                            held->provenance.derived_from.end());
    for (const std::string& source : sources) {
      if (source == node_id && !leads[i]) {
        leads[i] = true;
        leading.push_back(i);
      }
      if (source == derived[i] || !graph.has_node(source)) continue;
      const auto found = place.find(source);
      if (found == place.end()) {
        stays[i] = true;
        staying.push_back(i);
        break;
      }
      sources_of[i].push_back(found->second);
      dependents[found->second].push_back(i);
    }
  }
  // Marks every target that names a marked one, through the work list.
  const auto spread = [&dependents](std::vector<bool>& marked, std::deque<std::size_t>& work) {
    while (!work.empty()) {
      const std::size_t i = work.front();
      work.pop_front();
      for (const std::size_t dependent : dependents[i]) {
        if (marked[dependent]) continue;
        marked[dependent] = true;
        work.push_back(dependent);
      }
    }
  };
  spread(leads, leading);
  for (std::size_t i = 1; i < count; ++i) {
    if (stays[i] || leads[i]) continue;
    stays[i] = true;
    staying.push_back(i);
  }
  spread(stays, staying);

  // Removed in an order where each comes after the sources it waits for;
  // in a cycle, where each waits for another, the first in the cascade's
  // order goes first.
  std::vector<std::size_t> waiting(count, 0);
  std::deque<std::size_t> ready;
  for (std::size_t i = 1; i < count; ++i) {
    if (stays[i]) continue;
    waiting[i] = sources_of[i].size();
    if (waiting[i] == 0) ready.push_back(i);
  }
  std::vector<bool> judged(count, false);
  std::size_t next_in_order = 1;
  for (;;) {
    if (ready.empty()) {
      while (next_in_order < count && (stays[next_in_order] || judged[next_in_order])) ++next_in_order;
      if (next_in_order == count) break;
      ready.push_back(next_in_order);
    }
    const std::size_t i = ready.front();
    ready.pop_front();
    if (judged[i]) continue;
    judged[i] = true;
    for (const std::size_t dependent : dependents[i]) {
      if (!stays[dependent] && !judged[dependent] && --waiting[dependent] == 0) ready.push_back(dependent);
    }
    const auto held = graph.get_node(derived[i]);
    if (!held) continue;
    Json derived_data =
        expired_event_data(graph, *held, core::ExpirationPolicy::HARD_DELETE, to_string(held->state), "deleted", true);
    graph.repair_supersessions_before_removal(derived[i]);
    if (!graph.remove_node(derived[i])) continue;
    bump(_nodes_hard_deleted);
    emit(events::create_event(events::EventType::NODE_EXPIRED, std::move(derived_data), name));
    logger()->info("Node {} derived from expired {} alone: removed with it", short_id(derived[i]), short_id(node_id));
    _contract.observe("nodes_destroyed", 1.0);
  }
}

void DecayAgent::_process_expirations() {
  const Timestamp at = now();
  std::vector<std::string> deletion_ids;
  const auto walk = walk_node_ids_in_chunks(
      graph, {.chunk_size = CHUNK, .stop = &_stop_event, .stop_before_first = false},
      [&](const std::string& id) {
        auto node = graph.get_node_thin(id);
        if (!node) return;  // removed: nothing to expire
        // A stub carries its stored expiry (the boot gives it one); only a
        // stub that expires now is paged in, to be stored with its new state.
        std::optional<core::ExpirationPolicy> policy = _due_expiration(*node, at);
        if (!policy) return;
        if (*policy == core::ExpirationPolicy::HARD_DELETE) {
          // Removed after the walk, each under the hold that checks it again.
          deletion_ids.push_back(node->id);
          return;
        }
        if (!node->is_materialized() && *policy == core::ExpirationPolicy::MARK_DECAYED) {
          // This record alone: none of its neighbours is paged in with it.
          const auto paged = graph.materialized_nodes({node});
          node = paged.empty() ? nullptr : paged.front();
          if (!node) {
            logger()->warn("Expiry of node {} deferred: its record could not be paged in", short_id(id));
            return;
          }
          // Judged again on the record itself, which may say otherwise than
          // the stub did.
          policy = _due_expiration(*node, at);
          if (!policy) return;
        }
        bump(_nodes_expired);
        if (*policy == core::ExpirationPolicy::MARK_DECAYED) {
          const core::NodeState old_state = node->state;
          node->apply_expiration(at);
          graph.update_node(node, false);
          emit(events::create_event(
              events::EventType::NODE_EXPIRED,
              expired_event_data(graph, *node, *policy, to_string(old_state), to_string(node->state), false), name));
          logger()->debug("Node {} expired (soft): {} -> {}", short_id(node->id), to_string(old_state),
                          to_string(node->state));
        }
      },
      [&](std::size_t walked) { _after_chunk("expirations", walked); });
  if (walk.stopped) {
    logger()->info("DecayAgent._process_expirations interrupted by shutdown (scanned {} nodes)", walk.walked);
  }
  // Only what is removed is counted, announced and observed.
  for (const auto& id : deletion_ids) {
    try {
      std::optional<Json> removed = _remove_expired_node(id, at);
      if (!removed) {
        logger()->debug("Node {} no longer due for its hard delete: kept", short_id(id));
        continue;
      }
      bump(_nodes_expired);
      bump(_nodes_hard_deleted);
      emit(events::create_event(events::EventType::NODE_EXPIRED, std::move(*removed), name));
      logger()->info("Node {} expired (hard delete): removing from graph", short_id(id));
      _contract.observe("nodes_destroyed", 1.0);
    } catch (const std::exception& e) {
      logger()->error("Failed to delete expired node {}: {}", short_id(id), e.what());
    }
  }
}

}  // namespace vorna::agents
