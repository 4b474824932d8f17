// The middle stages of a recall: adaptive consensus parameters, seed
// finding and the homeostasis boost, spreading with supralinear
// combination and the volume test, harvest and coverage fusion.

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/graph.h"
#include "vorna/retrieval/gossip_retriever_walk.h"
#include "vorna/retrieval/hubness.h"

namespace vorna::retrieval {

namespace {

// The function-local static is set up once, on first use, and C++ makes that first use
// thread-safe. Later calls return the same pointer by reference.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("vorna.agents.gossip_retriever");
  return log;
}

// Nodes in these states pass no activation on in _spread_activation. They can still sit in the
// activation map, as a HISTORICAL seed does, and be ranked by the later stages.
bool is_terminal(core::NodeState state) {
  return state == core::NodeState::HISTORICAL || state == core::NodeState::RETRACTED ||
         state == core::NodeState::DECAYED || state == core::NodeState::QUARANTINED;
}

// One process-wide slot shared by all retrievers. Read or write fn only with mutex held, since a
// recall may copy it while another thread installs a new one.
struct ConsensusSlot {
  std::mutex mutex;
  ConsensusConfidenceFn fn;
};
ConsensusSlot& consensus_slot() {
  static ConsensusSlot slot;
  return slot;
}

// Edges the graph indexes at the node (its degree for normalisation),
// counted without building the edge list; 0 for an unknown node.
std::size_t indexed_degree(const core::MemoryGraph& graph, const std::string& node_id) {
  return graph.edge_count_at(node_id);
}

}  // namespace

// Replaces the function for recalls on all threads. A lookup already under way keeps the copy it
// took. Installing an empty function turns the lookup off, and _consensus_factor then answers 1.0.
void set_consensus_confidence(ConsensusConfidenceFn fn) {
  auto& slot = consensus_slot();
  std::lock_guard guard(slot.mutex);
  slot.fn = std::move(fn);
}

// ---- Adaptive consensus parameters ---------------------------------------------------

std::optional<AdaptiveRetrievalResult> GossipRetriever::_resolve_adaptive_params(const RetrievalContext& ctx,
                                                                                 const ConsensusDag* consensus_dag,
                                                                                 std::int64_t candidate_count) {
  // No policy means no opinion, and _apply_adaptive_params then falls back to the defaults. The
  // caller's own alpha and floor are handed to the policy as optionals, so it can tell an unset
  // value from a chosen one.
  if (!_adaptive_policy) return std::nullopt;
  return _adaptive_policy->compute(consensus_dag, candidate_count, ctx.consensus_blend_alpha, ctx.consensus_floor);
}

// Works on a copy, so the caller's context keeps its unset fields. A policy result replaces both
// values, even ones the caller chose. Without a result, just the unset ones are filled with
// defaults.
RetrievalContext GossipRetriever::_apply_adaptive_params(
    const RetrievalContext& ctx, const std::optional<AdaptiveRetrievalResult>& adaptive_result) const {
  RetrievalContext out = ctx;
  if (adaptive_result) {
    out.consensus_blend_alpha = adaptive_result->consensus_blend_alpha;
    out.consensus_floor = adaptive_result->consensus_floor;
  } else {
    if (!out.consensus_blend_alpha) out.consensus_blend_alpha = DEFAULT_CONSENSUS_BLEND_ALPHA;
    if (!out.consensus_floor) out.consensus_floor = DEFAULT_CONSENSUS_FLOOR;
  }
  return out;
}

// Maps a confidence in 0..1 onto floor..1, so a node without consensus is dampened but not
// silenced. With floor 0.3 and confidence 0.5 the factor is 0.3 + 0.7 x 0.5 = 0.65.
// _harvest_results inverts this formula, so the two must change together.
double GossipRetriever::_consensus_factor(const std::string& node_id, const ConsensusDag* consensus_dag,
                                          std::optional<double> floor) const {
  try {
    // The function is copied under the lock and called after the lock is released. A slow function
    // then holds up no other recall, and one that itself calls set_consensus_confidence does not
    // deadlock.
    ConsensusConfidenceFn fn;
    {
      auto& slot = consensus_slot();
      std::lock_guard guard(slot.mutex);
      fn = slot.fn;
    }
    // Absent inputs are raised as exceptions so that they take the same way out as a failing
    // function: one debug line and the factor 1.0.
    if (!fn) throw StateError("no consensus-confidence function is installed");
    if (consensus_dag == nullptr || !floor) throw InvalidValueError("no consensus DAG or floor");
    return *floor + (1.0 - *floor) * fn(node_id, *consensus_dag);
  } catch (const std::exception&) {
    logger()->debug("Consensus factor lookup failed for {}, using 1.0", node_id);
    // As a multiplier 1.0 changes nothing, so a failed lookup leaves a spreading contribution as
    // it was. In the harvest it converts back to a full confidence of 1.0.
    return 1.0;
  }
}

// ---- Volume and diminishing returns ----------------------------------------------------

double GossipRetriever::_compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                                  double avg_activation) const {
  // Blends how much of the candidate set was reached with how strongly. For 50 of 100 nodes at an
  // average activation of 0.8 this gives 0.6 x 0.5 + 0.4 x 0.8 = 0.62. Both parts are capped at 1,
  // because raised activations can average above 1 and the map can hold more nodes than there are
  // candidates.
  if (total_candidates <= 0) return 0.0;
  const double coverage = std::min(1.0, static_cast<double>(activated_nodes) / static_cast<double>(total_candidates));
  const double depth = std::min(1.0, avg_activation);
  return 0.6 * coverage + 0.4 * depth;
}

double GossipRetriever::_compute_understanding_from_iteration(std::int64_t new_activations,
                                                              std::int64_t remaining_candidates) {
  // Understanding grows with a slope of 1.5 over the share newly reached and is capped at 1. Ten
  // new nodes against 60 remaining give 0.15 x 10/60 x 10 = 0.25, and the cap is met at a share of
  // two thirds.
  if (remaining_candidates <= 0) return 0.0;
  const double coverage = static_cast<double>(new_activations) / static_cast<double>(remaining_candidates);
  return std::min(1.0, 0.15 * coverage * 10);
}

void GossipRetriever::record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations,
                                                std::int64_t total_activated, std::int64_t total_candidates) {
  // total_activated already includes this round's additions, so remaining is what is left after
  // the round. The floor of 1 covers a fully activated set: with 100 of 100 reached and 5 new, the
  // share is 5 and the understanding is capped at 1 instead of falling to 0.
  const std::int64_t remaining = std::max<std::int64_t>(1, total_candidates - total_activated);
  const double understanding = _compute_understanding_from_iteration(new_activations, remaining);
  _learning_monitor->record_simple(understanding, 1.0, "iteration_" + std::to_string(iteration));
}

// Decides against the retriever's own monitor, the one record_retrieval_progress writes to. The
// spreading loop must therefore record a round before it asks.
bool GossipRetriever::_should_continue_retrieving(double current_volume, const RetrievalContext& context) {
  return continue_retrieving(*_learning_monitor, current_volume, context);
}

// Takes the monitor as a parameter, so the same rule can be applied to progress that is kept
// outside the retriever.
bool GossipRetriever::continue_retrieving(const core::LearningRateMonitor& monitor, double current_volume,
                                          const RetrievalContext& context) const {
  // With volume termination off, a walk ends only when its frontier is empty or max_iterations is
  // reached.
  if (!context.use_volume_termination) return true;
  const core::VolumeTarget target(context.volume_target);
  auto [go_on, reason] = core::should_continue_learning(current_volume, target, monitor, _allow_dark_spot_override);
  if (!go_on) logger()->debug("Veroviv'a Vevo termination: {}", reason);
  return go_on;
}

Json GossipRetriever::get_learning_status() const {
  // The rate fields come from one compute_rate result, while the two totals are read by separate
  // calls afterwards.
  const core::LearningRateResult rate = _learning_monitor->compute_rate();
  Json out = Json::object();
  out["rate"] = rate.rate;
  out["should_terminate"] = rate.should_terminate;
  out["reason"] = rate.reason;
  out["total_steps"] = rate.total_steps;
  out["recent_efficiency"] = rate.recent_efficiency;
  out["earlier_efficiency"] = rate.earlier_efficiency;
  out["total_understanding"] = _learning_monitor->get_total_understanding();
  out["total_effort"] = _learning_monitor->get_total_effort();
  return out;
}

void GossipRetriever::reset_learning_session() {
  _learning_monitor->clear();
  logger()->debug("GossipRetriever learning session reset");
}

// ---- Seed finding -------------------------------------------------------------------------

ActivationMap GossipRetriever::_find_seeds(const std::string& query, std::span<const NodePtr> candidates,
                                           const RetrievalContext& context,
                                           const embeddings::IdSetView* candidate_ids,
                                           const core::NodeMap* node_lookup, const ScoredNodes* prescored) {
  ScoredNodes searched;
  std::vector<std::pair<NodePtr, double>> ranked;
  // Without prescored pairs the embedding service does the search and applies the count and the
  // threshold itself. With them no search is made, and the same two limits are applied here.
  if (prescored == nullptr) {
    const std::size_t candidate_count = candidate_ids != nullptr ? candidate_ids->size() : candidates.size();
    logger()->debug("[_find_seeds] calling search_by_text ({} candidates)...", candidate_count);
    searched = embedding_service->search_by_text(query, candidates, context.seed_count, context.seed_threshold,
                                                 candidate_ids, node_lookup);
    logger()->debug("[_find_seeds] search_by_text returned {} results", searched.size());
    ranked = std::move(searched);
  } else {
    // Takes the pairs in the order given and does not sort them, so the caller's order decides
    // which ones fill the seed count. A pair below the threshold is passed over without using up a
    // place, and one exactly at the threshold is kept.
    for (const auto& pair : *prescored) {
      if (static_cast<std::int64_t>(ranked.size()) >= context.seed_count) break;
      if (pair.second >= context.seed_threshold) ranked.push_back(pair);
    }
  }

  ActivationMap seeds;
  std::int64_t rescues_used = 0;
  for (const auto& [node, similarity] : ranked) {
    if (!node) continue;
    // Accessibility scales similarity, so a faded memory starts weaker: similarity 0.8 at
    // accessibility 0.1 gives 0.08.
    double activation = similarity * node->accessibility;
    bool rescued = false;
    // Rescue keeps a strong match from being lost to low accessibility. With an activation
    // threshold of 0.1 and a strong cue of 0.7, the 0.08 above is below the threshold while 0.8 is
    // a strong cue, so the seed starts at 0.8. An activation equal to the threshold is not
    // rescued. The budget is spent in list order, so later matches stay at their low value once it
    // is gone.
    if (activation < context.activation_threshold && similarity >= context.strong_cue_similarity &&
        rescues_used < context.rescue_max_per_query) {
      activation = similarity;
      rescued = true;
      ++rescues_used;
    }
    // Applied after the rescue, so a rescued superseded node is still damped, and the damping
    // itself cannot trigger a rescue. A rescue to 0.9 with factor 0.5 ends at 0.45.
    if (node->state == core::NodeState::HISTORICAL) activation *= context.superseded_seed_factor;
    ActivatedNode entry;
    entry.node = node;
    entry.activation = activation;
    entry.is_seed = true;
    entry.activation_sources = rescued ? std::vector<std::string>{"query", "query_rescue"}
                                       : std::vector<std::string>{"query"};
    entry.rescued = rescued;
    // If a node id occurs twice in the list, the later entry replaces the earlier one.
    seeds.insert_or_assign(node->id, std::move(entry));
  }

  if (_msth_engine.load() && !seeds.empty()) {
    // The boost is an optional refinement. An exception in it costs a debug line, and the recall
    // goes on with the seeds as they stand.
    try {
      _apply_msth_domain_boost(seeds);
    } catch (const std::exception& e) {
      logger()->debug("MSTH domain boost failed (non-critical): {}", e.what());
    }
  }
  return seeds;
}

// Raises seeds whose domain is rare among the seeds, in proportion to how far that domain lags
// behind the most frequent one. Seeds of the leading domain, and those without a domain, keep
// their activation.
void GossipRetriever::_apply_msth_domain_boost(ActivationMap& seeds) const {
  // The local pointer keeps this engine alive and the same for the whole method, even if another
  // thread swaps the arm meanwhile.
  const auto engine = _msth_engine.load();
  if (!engine) return;
  const auto corrections = engine->get_corrections();
  auto fast = corrections.find(HomeostasisScale::FAST);
  if (fast == corrections.end()) return;
  const double magnitude = fast->second.at("magnitude").get<double>();
  // A missing FAST correction or a magnitude under 0.05 leaves the seeds untouched.
  if (magnitude < 0.05) return;
  const Json details = engine->fast_state_details();
  // The raw_gini value is used just for the log line, yet a state without it means no boost.
  if (!details.is_object() || !details.contains("raw_gini")) return;
  const double raw_gini = details.at("raw_gini").get<double>();

  auto primary_domain = [](const ActivatedNode& entry) -> std::optional<std::string> {
    // The first listed domain stands for the node. The node pointer can be read unchecked because
    // _find_seeds drops null nodes.
    const auto& domains = entry.node->context.domain;
    if (domains.empty()) return std::nullopt;
    return domains.front();
  };
  std::unordered_map<std::string, std::int64_t> domain_counts;
  for (const auto& [id, entry] : seeds) {
    if (auto domain = primary_domain(entry)) ++domain_counts[*domain];
  }
  if (domain_counts.empty()) return;
  // At least one domain has been counted by now, so max_count is 1 or more and the division below
  // never meets zero.
  std::int64_t max_count = 0;
  for (const auto& [domain, count] : domain_counts) max_count = std::max(max_count, count);

  std::int64_t boosted = 0;
  for (auto& [id, entry] : seeds) {
    auto domain = primary_domain(entry);
    if (!domain) continue;
    const auto it = domain_counts.find(*domain);
    const std::int64_t count = it == domain_counts.end() ? 0 : it->second;
    // With two seeds in alpha and one in beta, max_count is 2: alpha gets 1 - 2/2 = 0 and is
    // skipped, and beta gets 1 - 1/2 = 0.5. Its activation is then multiplied by 1 + 0.5 x
    // magnitude x MSTH_DOMAIN_BOOST_MAX.
    const double fraction = 1.0 - static_cast<double>(count) / static_cast<double>(max_count);
    if (fraction < 0.01) continue;
    const double boost = fraction * magnitude * MSTH_DOMAIN_BOOST_MAX;
    ActivatedNode replacement = entry;
    replacement.activation = entry.activation * (1.0 + boost);
    entry = std::move(replacement);
    ++boosted;
  }
  if (boosted > 0) {
    logger()->debug("MSTH domain boost: {} seeds boosted (magnitude={:.2f}, gini={:.2f})", boosted, magnitude,
                    raw_gini);
  }
}

// ---- Supralinear combination ----------------------------------------------------------

std::pair<double, std::int64_t> GossipRetriever::_supralinear_combine(
    const std::vector<std::pair<std::string, double>>& sources, core::MemoryGraph& graph,
    const RetrievalContext& context,
    std::unordered_map<std::string, std::optional<std::string>>& cluster_cache) const {
  // The ordinary result, used when the feature is off, when there are fewer than two sources and
  // when no cluster qualifies.
  auto plain_sum = [&] {
    double total = 0.0;
    for (const auto& s : sources) total += s.second;
    return total;
  };
  if (!context.supralinear_enabled || sources.size() < 2) return {plain_sum(), 0};

  // The contributions that come from one cluster. Sources without a cluster share a single group
  // with an empty key, which never qualifies for amplification.
  struct Group {
    std::optional<std::string> key;
    double sum = 0.0;
    std::int64_t count = 0;
  };
  std::vector<Group> groups;
  for (const auto& [source_id, activation] : sources) {
    auto it = cluster_cache.find(source_id);
    if (it == cluster_cache.end()) {
      // An absent cluster is cached as well, so an unclustered source is looked up once per walk
      // and not on each round.
      auto cluster = graph.get_cluster_for_node(source_id);
      it = cluster_cache.emplace(source_id, cluster ? std::optional<std::string>(cluster->id) : std::nullopt).first;
    }
    const auto& key = it->second;
    // A linear search over a vector keeps the groups in the order their first source appeared,
    // which makes the order of the additions below repeatable.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (group == groups.end()) {
      groups.push_back(Group{key, activation, 1});
    } else {
      group->sum += activation;
      ++group->count;
    }
  }
  const double gamma = context.supralinear_gamma;
  const double threshold = context.insight_threshold;
  const std::int64_t min_sources = context.insight_min_sources;
  // A cluster qualifies when enough of its members point at the same target and their sum is
  // strictly above the threshold.
  auto qualifies = [&](const Group& g) { return g.key && g.count >= min_sources && g.sum > threshold; };
  // Adding in source order here gives exactly the figure of the disabled case, free of rounding
  // differences from regrouping.
  if (std::none_of(groups.begin(), groups.end(), qualifies)) return {plain_sum(), 0};
  double total = 0.0;
  std::int64_t insights = 0;
  for (const auto& g : groups) {
    if (qualifies(g)) {
      // The group's sum is raised as a whole, not each contribution. An exponent below 1 lifts
      // sums under 1: with gamma 0.5, two contributions adding up to 0.25 count as 0.5. Groups
      // that do not qualify are added as they are.
      total += std::pow(g.sum, gamma);
      ++insights;
    } else {
      total += g.sum;
    }
  }
  return {total, insights};
}

// ---- Spreading ------------------------------------------------------------------------------

RetrievalContext GossipRetriever::_cold_start_ctx(const RetrievalContext& ctx, std::int64_t total_candidates) {
  // Turns degree normalisation off for a graph that is still small, unless the caller set the
  // field, which is_set reports. A default context at 49 candidates loses it and at 50 keeps it,
  // while an explicit true is honoured at 10.
  if (!ctx.degree_normalization) return ctx;
  if (ctx.is_set("degree_normalization")) return ctx;
  if (total_candidates >= COLD_START_MIN_NODES_FOR_DEGREE_NORM) return ctx;
  RetrievalContext out = ctx;
  out.degree_normalization = false;
  return out;
}

SpreadOutcome GossipRetriever::_spread_activation_kernel(const ActivationMap& seeds, core::MemoryGraph& graph,
                                                         const RetrievalContext& context,
                                                         std::int64_t total_candidates) {
  // The local shared pointer keeps the kernel alive through the walk even if the arm is replaced
  // meanwhile.
  const auto kernel = _spread_kernel.load();
  return spread_activation_kernel(kernel.get(), seeds, graph, context, total_candidates, *this);
}

SpreadOutcome GossipRetriever::_spread_activation(const ActivationMap& seeds, core::MemoryGraph& graph,
                                                  const RetrievalContext& context, std::int64_t total_candidates,
                                                  const ConsensusDag* consensus_dag, SharedWalk* walk) {
  // Both arms are read once at the start, so a swap by another thread takes effect on the next
  // walk and not in the middle of this one.
  const auto kernel = _spread_kernel.load();
  const auto tracker = _hubness_tracker.load();
  // Progress and the stop decision go through the host. With a shared walk that is the walk
  // object, otherwise the retriever and its own monitor.
  SpreadProgressHost& host = walk != nullptr ? static_cast<SpreadProgressHost&>(*walk) : *this;
  // The prebuilt kernel is used only when consensus, hub tracking, causal direction and edge type
  // weights are all out of play and it agrees with the context on degree normalisation. Otherwise
  // the loop below applies these factors edge by edge. A new per-edge factor needs its own
  // condition here, or recalls on the kernel path could miss it.
  if (kernel && consensus_dag == nullptr && !tracker && !is_directional(context.causal_intent) &&
      context.edge_type_weights.empty() && kernel->matches_degree_normalization(context)) {
    core::NodeLookup& lookup = walk != nullptr ? static_cast<core::NodeLookup&>(*walk) : graph;
    return spread_activation_kernel(kernel.get(), seeds, lookup, context, total_candidates, host);
  }
  auto node_of = [&](const std::string& id) { return walk != nullptr ? walk->get_node(id) : graph.get_node(id); };
  // One hub map for the whole walk; factors come from it without locks.
  std::shared_ptr<const retrieval::HubMap> hubs;
  if (context.hub_dampening_enabled && tracker) hubs = tracker->hub_snapshot();

  SpreadOutcome out;
  // The walk starts from a copy, so the caller's seeds stay as they were and can be compared with
  // the result at harvest.
  out.activation_map = seeds;
  ActivationMap& activated = out.activation_map;
  std::unordered_map<std::string, std::size_t> degree_cache;
  // Keyed by the ordered pair of cluster ids, each written as "-" when
  // absent or as its length, ":" and the id (unambiguous for any text).
  std::unordered_map<std::string, std::int64_t> distance_cache;
  // The pair c1 and c2 becomes "2:c12:c2", and an absent first id with c2 becomes "-2:c2".
  // Swapping the two ids gives another key, so each direction is cached by itself.
  auto distance_key = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    std::string key;
    for (const auto* id : {&a, &b}) {
      if (*id) {
        key += std::to_string((*id)->size()) + ":" + **id;
      } else {
        key += "-";
      }
    }
    return key;
  };
  std::unordered_map<std::string, double> consensus_cache;
  std::unordered_map<std::string, std::optional<std::string>> cluster_cache;
  std::int64_t supralinear_total = 0;
  std::vector<std::string> frontier = activated.keys();
  const bool directional = is_directional(context.causal_intent);
  const std::size_t gate_count = context.phase_gates.size();

  // Each round has two phases. First all frontier nodes send along their edges into to_spread,
  // then the sums are applied. No activation changes while contributions are gathered, so their
  // sizes do not depend on the frontier's order.
  for (std::int64_t i = 0; i < context.max_iterations; ++i) {
    if (frontier.empty()) break;
    TraceRow row;
    row.iteration = i + 1;
    row.spreading_from = static_cast<std::int64_t>(frontier.size());
    core::OrderedMap<std::string, std::vector<std::pair<std::string, double>>> to_spread;

    for (const auto& source_id : frontier) {
      const ActivatedNode* record = activated.get(source_id);
      if (record == nullptr || !record->node) continue;
      // A terminal node stays in the map with its activation but sends nothing on.
      if (is_terminal(record->node->state)) continue;
      const double w_s = core::stamp_retrieval_weight(*record->node);
      const auto edges = walk != nullptr ? graph.peek_edges_for_node(source_id) : graph.get_edges_for_node(source_id);
      // Stored before the edge loop, which reads degree_cache[source_id] while it holds an
      // iterator into the same map. As the key already exists, that read inserts nothing and the
      // iterator stays valid.
      if (context.degree_normalization) degree_cache[source_id] = edges.size();
      for (const auto& edge : edges) {
        const auto neighbour = edge->other_node(source_id);
        if (!neighbour) continue;
        const std::string& n = *neighbour;
        // The base contribution: the source's activation times edge weight, decay and the source's
        // retrieval weight. An activation of 1.0 over a full-weight edge with decay 0.5 and weight
        // 1.0 sends 0.5.
        double out_act = record->activation * edge->weight.effective("retrieval") * context.decay_factor * w_s;
        if (directional && edge->relationship.type == core::RelationshipType::CAUSAL) {
          // An upstream question asks for causes, so the matching direction there runs from the
          // edge's target back to its source. Downstream matches the other way. CAUSAL edges
          // walked against the intent are scaled by the penalty, and other edge types are left
          // alone.
          const bool forward = edge->source_node == source_id;
          const bool matches = context.causal_intent == CausalIntent::UPSTREAM ? !forward : forward;
          out_act *= matches ? context.causal_direction_boost : context.causal_direction_penalty;
        }
        if (!context.edge_type_weights.empty()) {
          // A type without an entry in the map keeps its contribution unchanged.
          if (const double* w = context.edge_type_weights.get(core::to_string(edge->relationship.type))) out_act *= *w;
        }
        if (context.degree_normalization) {
          auto it = degree_cache.find(n);
          if (it == degree_cache.end()) it = degree_cache.emplace(n, indexed_degree(graph, n)).first;
          // A degree of 0 (the graph changed under the walk) counts as 1.
          const double deg_s = static_cast<double>(std::max<std::size_t>(1, degree_cache[source_id]));
          const double deg_n = static_cast<double>(std::max<std::size_t>(1, it->second));
          // Divides by the geometric mean of both degrees when the exponent is 1: degrees 4 and 9
          // give 36 to the power -0.5, or 1/6. Well-connected nodes thus neither flood their
          // neighbours nor collect from everywhere.
          out_act *= std::pow(deg_s * deg_n, -context.degree_norm_exponent / 2.0);
        }
        if (context.cluster_aware && edge->cross_cluster) {
          if (context.phase_gating_enabled && gate_count > 0) {
            const std::string key = distance_key(edge->source_cluster_id, edge->target_cluster_id);
            auto it = distance_cache.find(key);
            if (it == distance_cache.end()) {
              it = distance_cache
                       .emplace(key, cluster_hierarchical_distance(graph, edge->source_cluster_id,
                                                                   edge->target_cluster_id))
                       .first;
            }
            // The distance picks the gate. Distances beyond the list use the last gate and
            // negative ones the first, so the index stays within the list.
            const auto index = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, it->second)),
                                                     gate_count - 1);
            out_act *= context.phase_gates[index];
          } else {
            // Phase gating off, or no gate to read (an unvalidated copy with
            // empty gates): the flat dampening.
            out_act *= context.cross_cluster_dampening;
          }
          // Permeability comes on top of the gate or the flat dampening and does not replace it.
          // Without both cluster ids, or without a recorded boundary, nothing more is applied.
          if (context.use_boundary_permeability && edge->source_cluster_id && !edge->source_cluster_id->empty() &&
              edge->target_cluster_id && !edge->target_cluster_id->empty()) {
            if (auto boundary = graph.get_cluster_boundary(*edge->source_cluster_id, *edge->target_cluster_id)) {
              out_act *= boundary->permeability;
            }
          }
          // Counts the crossing itself, even if the contribution is then dropped for being under
          // the threshold.
          ++row.cross_cluster;
        }
        if (consensus_dag != nullptr) {
          auto it = consensus_cache.find(n);
          if (it == consensus_cache.end()) {
            // The factor belongs to the target, so it is looked up once per target and walk.
            // consensus_lookups therefore counts distinct targets, not edges.
            it = consensus_cache.emplace(n, _consensus_factor(n, consensus_dag, context.consensus_floor)).first;
            ++out.consensus_lookups;
          }
          out_act *= it->second;
        }
        if (hubs) out_act *= hubs->factor(n);
        // The threshold is applied to each contribution before they are summed. At a threshold of
        // 0.1, two contributions of 0.06 are both dropped although together they would reach 0.12.
        if (out_act >= context.activation_threshold) to_spread[n].emplace_back(source_id, out_act);
      }
    }

    std::vector<std::string> next;
    for (auto& [target_id, contributions] : to_spread) {
      double total = 0.0;
      try {
        auto [sum, insights] = _supralinear_combine(contributions, graph, context, cluster_cache);
        total = sum;
        supralinear_total += insights;
        row.supralinear_insights += insights;
      } catch (const std::exception&) {
        // If the cluster lookup throws, the target still gets the ordinary sum of its
        // contributions.
        total = 0.0;
        for (const auto& c : contributions) total += c.second;
      }
      if (ActivatedNode* existing = activated.get(target_id)) {
        const double raised = existing->activation + total;
        // A known node is raised only by more than a tenth of its activation, which keeps
        // neighbours from passing ever smaller amounts back and forth. A node at 1.0 that receives
        // 0.1 stays at 1.0 and does not rejoin the frontier. A raise leaves hops_from_seed as it
        // was.
        if (raised > existing->activation * 1.1) {
          // The map holds its own copies of the records (the seeds map is
          // never shared), so raising in place is the same as replacing.
          existing->activation = raised;
          for (const auto& c : contributions) existing->activation_sources.push_back(c.first);
          next.push_back(target_id);
          ++row.updates;
        }
        continue;
      }
      auto node = node_of(target_id);
      // An edge may name a node that cannot be resolved, and its contributions are then dropped.
      if (!node) continue;
      std::int64_t min_hops = 0;
      bool found = false;
      std::vector<std::string> source_ids;
      source_ids.reserve(contributions.size());
      for (const auto& c : contributions) {
        source_ids.push_back(c.first);
        if (const ActivatedNode* src = activated.get(c.first)) {
          // A new node is one hop further than its nearest contributor: sources at 0 and 2 hops
          // give 1.
          const std::int64_t hops = src->hops_from_seed + 1;
          if (!found || hops < min_hops) min_hops = hops;
          found = true;
        }
      }
      ActivatedNode entry;
      // This must come before the next statement, which moves the node pointer away. Accessibility
      // scales the sum just here, when a node first enters the map.
      entry.activation = total * node->accessibility;
      entry.node = std::move(node);
      entry.hops_from_seed = min_hops;
      entry.activation_sources = std::move(source_ids);
      activated.insert_or_assign(target_id, std::move(entry));
      next.push_back(target_id);
      ++row.new_activations;
    }
    // The next round spreads from nodes that were added or raised, so the walk ends by itself once
    // a round changes nothing.
    frontier = std::move(next);

    if (total_candidates > 0) {
      const auto size = static_cast<std::int64_t>(activated.size());
      // Recorded before the stop question below, because that decision reads the progress just
      // written. With no candidate total there is no volume, and this whole step is skipped.
      host.record_retrieval_progress(i + 1, row.new_activations, size, total_candidates);
      double sum = 0.0;
      for (const auto& [id, entry] : activated) sum += entry.activation;
      const double avg = size > 0 ? sum / static_cast<double>(size) : 0.0;
      row.volume = _compute_retrieval_volume(size, total_candidates, avg);
      if (!host._should_continue_retrieving(row.volume, context)) {
        // The break skips the shared bookkeeping after this block, so the last round is added
        // here. Otherwise it would be absent from the trace and from out.iterations, which is the
        // trace's length.
        out.cross_cluster_spreads += row.cross_cluster;
        out.trace.push_back(row);
        logger()->debug("Veroviv'a Vevo: stopping at iteration {}, volume={:.3f}", i + 1, row.volume);
        break;
      }
    }
    out.cross_cluster_spreads += row.cross_cluster;
    out.trace.push_back(row);
  }
  out.iterations = static_cast<std::int64_t>(out.trace.size());
  if (supralinear_total > 0) {
    logger()->debug("NP-E supralinear: {} insight amplifications across {} iterations", supralinear_total,
                    out.iterations);
  }
  return out;
}

// ---- Harvest and ranking ---------------------------------------------------------------

namespace {

// Pushes HISTORICAL nodes `penalty` keys down the list (stable).
std::vector<ActivatedNode> demote_superseded(std::vector<ActivatedNode> ranked, std::int64_t penalty) {
  if (penalty <= 0 || ranked.empty()) return ranked;
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const bool historical = ranked[i].node && ranked[i].node->state == core::NodeState::HISTORICAL;
    // With penalty 3, a HISTORICAL node in front gets key 3 and ties with the node at index 3. The
    // pair compares the index next, so the demoted node goes first and ends in third place. The
    // index also makes the pairs unique, so a plain sort is enough.
    keys.emplace_back(static_cast<std::int64_t>(i) + (historical ? penalty : 0), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ActivatedNode> out;
  out.reserve(ranked.size());
  for (const auto& [key, index] : keys) out.push_back(std::move(ranked[index]));
  return out;
}

}  // namespace

std::vector<ActivatedNode> GossipRetriever::_harvest_results(const ActivationMap& activation_map,
                                                             const ActivationMap& seeds,
                                                             const RetrievalContext& context,
                                                             const ConsensusDag* consensus_dag,
                                                             const core::IdSet* retrievable) const {
  std::vector<ActivatedNode> listed;
  const double b = context.short_term_boost;
  const double w = context.source_trust_weight;
  for (const auto& [id, record] : activation_map) {
    if (!context.include_seeds_in_results && seeds.contains(id)) continue;
    // The threshold is tested on the activation from the walk, before the adjustments below. A
    // boost cannot bring a node in, and low trust cannot push one out.
    if (record.activation < context.activation_threshold) continue;
    if (retrievable != nullptr && !retrievable->contains(id)) continue;
    const core::MemoryNode& node = *record.node;
    if (context.scope_filter && node.temporal.scope() != *context.scope_filter) continue;
    ActivatedNode entry = record;
    // These adjustments change a copy of the record, so the activation map keeps the raw values.
    // The retrieval weight below can only lower the activation.
    if (b > 0 && node.temporal.is_short_term()) entry.activation *= (1.0 + b);
    const double s = core::stamp_retrieval_weight(node);
    if (s < 1.0) entry.activation *= s;
    // Trust moves the activation by at most the share w. With w 0.2 and trust 0.5 the multiplier
    // is 0.8 + 0.2 x 0.5 = 0.9.
    if (w > 0) entry.activation *= (1.0 - w) + w * node.provenance.calculate_trust_score();
    listed.push_back(std::move(entry));
  }
  if (consensus_dag == nullptr) {
    // A stable sort keeps nodes of equal activation in the map's order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const ActivatedNode& a, const ActivatedNode& b2) { return a.activation > b2.activation; });
  } else {
    const double alpha = context.consensus_blend_alpha.value_or(DEFAULT_CONSENSUS_BLEND_ALPHA);
    const double floor = context.consensus_floor.value_or(DEFAULT_CONSENSUS_FLOOR);
    std::vector<std::pair<double, std::size_t>> keyed;
    keyed.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const double f = _consensus_factor(listed[i].node->id, consensus_dag, context.consensus_floor);
      // Turns the factor back into a confidence: at floor 0.3, a factor of 0.65 gives 0.35 / 0.7 =
      // 0.5. A floor of 1 would divide by zero, so the confidence is then taken as 0.
      const double c = floor < 1.0 ? (f - floor) / (1.0 - floor) : 0.0;
      // The blend is a sorting key and is not written to the entry. With alpha 0.7, activation 0.8
      // and confidence 0.5 the key is 0.56 + 0.15 = 0.71.
      keyed.emplace_back(alpha * listed[i].activation + (1.0 - alpha) * c, i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b2) { return a.first > b2.first; });
    std::vector<ActivatedNode> ordered;
    ordered.reserve(listed.size());
    for (const auto& [key, index] : keyed) ordered.push_back(std::move(listed[index]));
    listed = std::move(ordered);
  }
  // Demotion comes last, so it shifts places in the final order whichever sort was used.
  return demote_superseded(std::move(listed), context.superseded_rank_penalty);
}

// ---- Coverage fusion ---------------------------------------------------------------------

GossipRetriever::CoverageUnion GossipRetriever::_coverage_union(const std::vector<ActivatedNode>& gossip_ranked,
                                                                const ScoredNodes& coverage_scored,
                                                                const RetrievalContext& context,
                                                                const std::unordered_set<std::string>* seed_ids,
                                                                const ScoredNodes* lexical_scored,
                                                                const core::IdSet* retrievable) const {
  const double w_g = context.coverage_gossip_weight;
  // A rank limit of 0 means that the lists are read as deep as max_results.
  const std::int64_t limit = context.coverage_rank_limit != 0 ? context.coverage_rank_limit : context.max_results;
  const double k = static_cast<double>(COVERAGE_RRF_K);
  core::OrderedMap<std::string, double> fused;
  std::unordered_map<std::string, ActivatedNode> by_id;
  CoverageUnion out;

  for (std::size_t r = 0; r < gossip_ranked.size(); ++r) {
    const auto& record = gossip_ranked[r];
    // Each list contributes weight / (k + rank), so ranks are compared and not scores of different
    // scales. The harvest has already demoted superseded nodes, so the gossip ranks are used
    // without a further penalty.
    fused.insert_or_assign(record.node->id, w_g / (k + static_cast<double>(r)));
    by_id.insert_or_assign(record.node->id, record);
  }

  // Runs before the rank is counted, so a node it refuses leaves no gap in the ranks of the nodes
  // after it.
  auto admit = [&](const core::MemoryNode& node) {
    if (!context.include_seeds_in_results && seed_ids != nullptr && seed_ids->contains(node.id)) return false;
    if (context.scope_filter && node.temporal.scope() != *context.scope_filter) return false;
    return true;
  };

  std::int64_t cov_rank = -1;
  std::int64_t rescues = 0;
  // The depth counts list entries, including those skipped below. Clamping a negative limit to 0
  // before the cast keeps it from turning into a huge unsigned number.
  const std::size_t cov_depth = std::min<std::size_t>(coverage_scored.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
  for (std::size_t i = 0; i < cov_depth; ++i) {
    const auto& [node, similarity] = coverage_scored[i];
    if (!node || !admit(*node)) continue;
    ++cov_rank;
    const bool historical = node->state == core::NodeState::HISTORICAL;
    // A superseded node is set back twice, by rank and by factor. With k 60, a penalty of 4 and a
    // factor of 0.8, the first place scores 0.8 / 64 = 1/80 where a current node gets 1/60.
    const std::int64_t effective = cov_rank + (historical ? context.superseded_rank_penalty : 0);
    double contribution = 1.0 / (k + static_cast<double>(effective));
    if (historical) contribution *= context.superseded_seed_factor;
    // A node already in the fused list gains score and keeps its gossip record, including its
    // activation and sources.
    if (double* score = fused.get(node->id)) {
      *score += contribution;
      continue;
    }
    // A node a recall may not return enters no output (it still used up rank).
    if (retrievable != nullptr && !retrievable->contains(node->id)) continue;
    fused.insert_or_assign(node->id, contribution);
    double activation = similarity * node->accessibility;
    bool rescued = false;
    // The same rescue rule as in _find_seeds, with a budget of its own for nodes found by coverage
    // alone.
    if (activation < context.activation_threshold && similarity >= context.strong_cue_similarity &&
        rescues < context.rescue_max_per_query) {
      activation = similarity;
      rescued = true;
      ++rescues;
    }
    if (historical) activation *= context.superseded_seed_factor;
    ActivatedNode entry;
    entry.node = node;
    entry.activation = activation;
    entry.activation_sources = rescued ? std::vector<std::string>{"coverage", "query_rescue"}
                                       : std::vector<std::string>{"coverage"};
    entry.rescued = rescued;
    by_id.insert_or_assign(node->id, std::move(entry));
    ++out.coverage_only;
  }

  if (lexical_scored != nullptr && !lexical_scored->empty()) {
    const double w_l = context.coverage_lexical_weight;
    std::int64_t lex_rank = -1;
    const std::size_t lex_depth = std::min<std::size_t>(lexical_scored->size(), static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
    for (std::size_t i = 0; i < lex_depth; ++i) {
      const auto& [node, similarity] = (*lexical_scored)[i];
      if (!node || !admit(*node)) continue;
      ++lex_rank;
      const bool historical = node->state == core::NodeState::HISTORICAL;
      const std::int64_t effective = lex_rank + (historical ? context.superseded_rank_penalty : 0);
      double contribution = w_l / (k + static_cast<double>(effective));
      if (historical) contribution *= context.superseded_seed_factor;
      // By now the fused list also holds the coverage nodes, so lexical_only counts nodes that
      // neither of the other two lists supplied. Nodes added here get no rescue.
      if (double* score = fused.get(node->id)) {
        *score += contribution;
        continue;
      }
      if (retrievable != nullptr && !retrievable->contains(node->id)) continue;
      fused.insert_or_assign(node->id, contribution);
      double activation = similarity * node->accessibility;
      if (historical) activation *= context.superseded_seed_factor;
      ActivatedNode entry;
      entry.node = node;
      entry.activation = activation;
      entry.activation_sources = {"lexical"};
      by_id.insert_or_assign(node->id, std::move(entry));
      ++out.lexical_only;
    }
  }

  std::vector<std::pair<std::string, double>> order(fused.begin(), fused.end());
  // On equal scores the insertion order decides: gossip first, then coverage, then lexical.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  out.fused.reserve(order.size());
  for (const auto& [id, score] : order) {
    // The gossip list is harvested already; a node a recall may not return
    // leaves the fused list here.
    if (retrievable != nullptr && !retrievable->contains(id)) continue;
    // Each id was put into by_id together with its entry in the fused map, so at() finds it, and
    // ids are unique, so no record is moved twice. The fused score sets the order alone and is not
    // copied into the record.
    out.fused.push_back(std::move(by_id.at(id)));
  }
  return out;
}

}  // namespace vorna::retrieval
