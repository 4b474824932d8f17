#pragma once

// The records of one recall: its settings (RetrievalContext), the working
// entries of its activation map (ActivatedNode) and its outcome
// (RetrievalResult with its typed rows), beside the recall tunables.
// Part of the gossip retriever module; include "vorna/retrieval/gossip_retriever.h".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/retrieval/causal_intent.h"
#include "vorna/base/json.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/ordered_map.h"
#include "vorna/core/record.h"

namespace vorna::retrieval {

// ---- Recall tunables ------------------------------------------------------------

inline constexpr std::int64_t DEFAULT_SEED_COUNT = 5;
inline constexpr double DEFAULT_SEED_THRESHOLD = 0.3;
inline constexpr std::int64_t DEFAULT_MAX_ITERATIONS = 3;
inline constexpr double DEFAULT_DECAY_FACTOR = 0.3;
inline constexpr double DEFAULT_ACTIVATION_THRESHOLD = 0.1;
inline constexpr double DEFAULT_STRONG_CUE_SIMILARITY = 0.7;
inline constexpr double DEFAULT_SUPERSEDED_SEED_FACTOR = 1.0;
inline constexpr std::int64_t DEFAULT_SUPERSEDED_RANK_PENALTY = 25;
inline constexpr std::int64_t DEFAULT_RERANK_SUPERSEDED_PENALTY = 4;
inline constexpr std::int64_t DEFAULT_RESCUE_MAX_PER_QUERY = 3;
inline constexpr double DEFAULT_RESCUE_RESTORE_BOOST = 0.3;
inline constexpr std::int64_t DEFAULT_MAX_RESULTS = 20;
inline constexpr std::int64_t MAX_RESULTS_CEILING = 500;
inline constexpr std::int64_t SEED_COUNT_CEILING = 500;
inline constexpr double DEFAULT_STRENGTHEN_AMOUNT = 0.05;
inline constexpr double DEFAULT_SHORT_TERM_BOOST = 0.15;
inline constexpr double DEFAULT_RETRIEVAL_VOLUME_TARGET = 0.6;
inline constexpr double DEFAULT_CROSS_CLUSTER_DAMPENING = 0.7;
inline constexpr bool DEFAULT_USE_BOUNDARY_PERMEABILITY = true;
inline constexpr bool DEFAULT_PHASE_GATING_ENABLED = true;
inline constexpr std::array<double, 5> DEFAULT_PHASE_GATES = {1.0, 0.8, 0.5, 0.3, 0.15};
inline constexpr double DEFAULT_CONSENSUS_FLOOR = 0.3;
inline constexpr double DEFAULT_CONSENSUS_BLEND_ALPHA = 0.5;
inline constexpr std::int64_t MAX_DOMAIN_SCOPE_SIZE = 10000;
inline constexpr double DEFAULT_SOURCE_TRUST_WEIGHT = 0.15;
inline constexpr double MSTH_DOMAIN_BOOST_MAX = 0.3;
inline constexpr bool DEFAULT_SUPRALINEAR_ENABLED = true;
inline constexpr double INSIGHT_THRESHOLD = 0.15;
inline constexpr std::int64_t INSIGHT_MIN_SOURCES = 2;
inline constexpr double SUPRALINEAR_GAMMA = 0.77;
inline constexpr bool DEFAULT_DEGREE_NORMALIZATION = true;
inline constexpr std::int64_t COLD_START_MIN_NODES_FOR_DEGREE_NORM = 50;
inline constexpr double DEFAULT_DEGREE_NORM_EXPONENT = 1.0;
inline constexpr bool DEFAULT_COVERAGE_HARVEST = false;
inline constexpr std::int64_t COVERAGE_RRF_K = 60;
inline constexpr double DEFAULT_COVERAGE_GOSSIP_WEIGHT = 1.0;
inline constexpr bool DEFAULT_COVERAGE_LEXICAL = true;
inline constexpr double DEFAULT_COVERAGE_LEXICAL_WEIGHT = 1.0;

// A map from text to number whose entries keep their insertion order
// (aux_seeds, edge_type_weights).
using WeightMap = core::OrderedMap<std::string, double>;

// ---- RetrievalContext -------------------------------------------------------------

// The validated settings of one recall: 45 fields with defaults and
// inclusive bounds checked at validated construction (`create`). Fields are
// public; assigning one directly is unchecked and does not enter the
// fields-set, so readers assign through the typed setters (`set_<field>`),
// which do. A copy keeps the fields-set; a copy with updates is a copy plus
// setters and is not validated again (the seed-width coupling does not run
// again either).
// Thread-safety: a plain value, owned by the recall that built or copied it.
class RetrievalContext : public core::Model {
 public:
  std::int64_t seed_count = DEFAULT_SEED_COUNT;
  double seed_threshold = DEFAULT_SEED_THRESHOLD;
  std::int64_t max_iterations = DEFAULT_MAX_ITERATIONS;
  double decay_factor = DEFAULT_DECAY_FACTOR;
  double activation_threshold = DEFAULT_ACTIVATION_THRESHOLD;
  double strong_cue_similarity = DEFAULT_STRONG_CUE_SIMILARITY;
  double superseded_seed_factor = DEFAULT_SUPERSEDED_SEED_FACTOR;
  std::int64_t superseded_rank_penalty = DEFAULT_SUPERSEDED_RANK_PENALTY;
  std::int64_t rescue_max_per_query = DEFAULT_RESCUE_MAX_PER_QUERY;
  double rescue_restore_boost = DEFAULT_RESCUE_RESTORE_BOOST;
  std::int64_t max_results = DEFAULT_MAX_RESULTS;
  bool include_seeds_in_results = true;
  bool strengthen_on_retrieval = true;
  double strengthen_amount = DEFAULT_STRENGTHEN_AMOUNT;
  bool retrievable_only = true;
  double short_term_boost = DEFAULT_SHORT_TERM_BOOST;
  std::optional<core::MemoryScope> scope_filter;
  double volume_target = DEFAULT_RETRIEVAL_VOLUME_TARGET;
  bool use_volume_termination = true;
  bool cluster_aware = true;
  double cross_cluster_dampening = DEFAULT_CROSS_CLUSTER_DAMPENING;
  bool use_boundary_permeability = DEFAULT_USE_BOUNDARY_PERMEABILITY;
  std::optional<double> consensus_floor;
  std::optional<double> consensus_blend_alpha;
  double source_trust_weight = DEFAULT_SOURCE_TRUST_WEIGHT;
  bool phase_gating_enabled = DEFAULT_PHASE_GATING_ENABLED;
  std::vector<double> phase_gates{DEFAULT_PHASE_GATES.begin(), DEFAULT_PHASE_GATES.end()};
  bool hub_dampening_enabled = true;
  std::optional<std::set<std::string>> domain_scope_node_ids;
  std::optional<WeightMap> aux_seeds;
  bool supralinear_enabled = DEFAULT_SUPRALINEAR_ENABLED;
  double insight_threshold = INSIGHT_THRESHOLD;
  std::int64_t insight_min_sources = INSIGHT_MIN_SOURCES;
  double supralinear_gamma = SUPRALINEAR_GAMMA;
  CausalIntent causal_intent = CausalIntent::NEUTRAL;
  double causal_direction_boost = 1.5;
  double causal_direction_penalty = 0.7;
  WeightMap edge_type_weights;
  bool degree_normalization = DEFAULT_DEGREE_NORMALIZATION;
  double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT;
  bool coverage_harvest = DEFAULT_COVERAGE_HARVEST;
  std::int64_t coverage_rank_limit = 0;
  double coverage_gossip_weight = DEFAULT_COVERAGE_GOSSIP_WEIGHT;
  bool coverage_lexical = DEFAULT_COVERAGE_LEXICAL;
  double coverage_lexical_weight = DEFAULT_COVERAGE_LEXICAL_WEIGHT;

  static const core::RecordSchema<RetrievalContext>& schema();

  // A context with every default and an empty fields-set (seed_count 20,
  // from the seed-width coupling).
  RetrievalContext();

  // Validated construction from named values (a JSON object). Names the
  // record does not have are ignored; every conversion or bounds fault is
  // reported in one core::ValidationError; an empty `phase_gates` is
  // refused. Then the seed-width coupling runs.
  static RetrievalContext create(const Json& values);

  // Assigns a field by name, without conversion checks, and adds the name
  // to the fields-set. Throws InvalidValueError for a name the record does
  // not have.
  void assign(std::string_view name, const Json& value);

  // Whether the builder or a setter set the field explicitly.
  bool is_set(std::string_view name) const { return fields_set().contains(std::string(name)); }

  // The plain form: all 45 fields in declaration order (enumerations as
  // their value texts, the id set as a sorted list, absent as null).
  Json to_plain() const;

  // Typed setters: store the value unchecked and add the field to the
  // fields-set. Each returns the context, so updates chain on a copy.
#define VORNA_CONTEXT_SETTER(type, name) \
  RetrievalContext& set_##name(type value) { \
    name = std::move(value);                  \
    mark_set(#name);                          \
    return *this;                             \
  }
  VORNA_CONTEXT_SETTER(std::int64_t, seed_count)
  VORNA_CONTEXT_SETTER(double, seed_threshold)
  VORNA_CONTEXT_SETTER(std::int64_t, max_iterations)
  VORNA_CONTEXT_SETTER(double, decay_factor)
  VORNA_CONTEXT_SETTER(double, activation_threshold)
  VORNA_CONTEXT_SETTER(double, strong_cue_similarity)
  VORNA_CONTEXT_SETTER(double, superseded_seed_factor)
  VORNA_CONTEXT_SETTER(std::int64_t, superseded_rank_penalty)
  VORNA_CONTEXT_SETTER(std::int64_t, rescue_max_per_query)
  VORNA_CONTEXT_SETTER(double, rescue_restore_boost)
  VORNA_CONTEXT_SETTER(std::int64_t, max_results)
  VORNA_CONTEXT_SETTER(bool, include_seeds_in_results)
  VORNA_CONTEXT_SETTER(bool, strengthen_on_retrieval)
  VORNA_CONTEXT_SETTER(double, strengthen_amount)
  VORNA_CONTEXT_SETTER(bool, retrievable_only)
  VORNA_CONTEXT_SETTER(double, short_term_boost)
  VORNA_CONTEXT_SETTER(std::optional<core::MemoryScope>, scope_filter)
  VORNA_CONTEXT_SETTER(double, volume_target)
  VORNA_CONTEXT_SETTER(bool, use_volume_termination)
  VORNA_CONTEXT_SETTER(bool, cluster_aware)
  VORNA_CONTEXT_SETTER(double, cross_cluster_dampening)
  VORNA_CONTEXT_SETTER(bool, use_boundary_permeability)
  VORNA_CONTEXT_SETTER(std::optional<double>, consensus_floor)
  VORNA_CONTEXT_SETTER(std::optional<double>, consensus_blend_alpha)
  VORNA_CONTEXT_SETTER(double, source_trust_weight)
  VORNA_CONTEXT_SETTER(bool, phase_gating_enabled)
  VORNA_CONTEXT_SETTER(std::vector<double>, phase_gates)
  VORNA_CONTEXT_SETTER(bool, hub_dampening_enabled)
  VORNA_CONTEXT_SETTER(std::optional<std::set<std::string>>, domain_scope_node_ids)
  VORNA_CONTEXT_SETTER(std::optional<WeightMap>, aux_seeds)
  VORNA_CONTEXT_SETTER(bool, supralinear_enabled)
  VORNA_CONTEXT_SETTER(double, insight_threshold)
  VORNA_CONTEXT_SETTER(std::int64_t, insight_min_sources)
  VORNA_CONTEXT_SETTER(double, supralinear_gamma)
  VORNA_CONTEXT_SETTER(CausalIntent, causal_intent)
  VORNA_CONTEXT_SETTER(double, causal_direction_boost)
  VORNA_CONTEXT_SETTER(double, causal_direction_penalty)
  VORNA_CONTEXT_SETTER(WeightMap, edge_type_weights)
  VORNA_CONTEXT_SETTER(bool, degree_normalization)
  VORNA_CONTEXT_SETTER(double, degree_norm_exponent)
  VORNA_CONTEXT_SETTER(bool, coverage_harvest)
  VORNA_CONTEXT_SETTER(std::int64_t, coverage_rank_limit)
  VORNA_CONTEXT_SETTER(double, coverage_gossip_weight)
  VORNA_CONTEXT_SETTER(bool, coverage_lexical)
  VORNA_CONTEXT_SETTER(double, coverage_lexical_weight)
#undef VORNA_CONTEXT_SETTER

  // Seed-width coupling: unless seed_count is in the fields-set, it becomes
  // max(DEFAULT_SEED_COUNT, min(max_results, SEED_COUNT_CEILING)), written
  // directly (no check, not added to the fields-set).
  void _couple_seed_width_to_output_width();

 private:
  void mark_set(std::string_view name);
};

// ---- Activation entries -------------------------------------------------------------

// One memory made active during a recall. Entries are replaced, never
// changed in place, once they are in an activation map.
struct ActivatedNode {
  std::shared_ptr<core::MemoryNode> node{};
  double activation = 0.0;
  bool is_seed = false;
  std::int64_t hops_from_seed = 0;
  std::vector<std::string> activation_sources{};
  bool rescued = false;
};

// A recall's activation map: node id to entry, in insertion order.
using ActivationMap = core::OrderedMap<std::string, ActivatedNode>;

// ---- Outcome rows -------------------------------------------------------------------

// One returned memory. A text recall writes every key up to
// "raw_similarity"; a node-started recall (`node_started`) leaves out
// "origin_type", "source_trust" and "raw_similarity". "consensus_confidence"
// is present only when a consensus store took part. Numbers are rounded to
// 4 places when the row is made (see make_result_row).
struct ResultRow {
  std::string node_id{};
  std::string content{};
  double activation = 0.0;
  bool is_seed = false;
  bool rescued = false;
  std::int64_t hops_from_seed = 0;
  std::vector<std::string> sources{};  // at most five
  core::MemoryScope scope = core::MemoryScope::SHORT_TERM;
  std::optional<std::string> cluster_id{};
  bool node_started = false;
  std::string origin_type{};
  double source_trust = 0.0;
  std::optional<double> raw_similarity{};  // null when unknown
  std::optional<double> consensus_confidence{};

  // The row map, keys in the order above.
  Json to_json() const;
};

// Builds the row of `entry` as a text recall writes it (or, with
// `node_started`, as a node-started recall does): activation, trust and
// similarity rounded to 4 places (ties to even), the first five sources.
ResultRow make_result_row(const ActivatedNode& entry, std::optional<double> raw_similarity,
                          std::optional<double> consensus_confidence, bool node_started = false);

// One spreading iteration.
struct TraceRow {
  std::int64_t iteration = 0;
  std::int64_t spreading_from = 0;
  std::int64_t new_activations = 0;
  std::int64_t updates = 0;
  double volume = 0.0;
  std::int64_t cross_cluster = 0;
  std::int64_t supralinear_insights = 0;

  // The row map: "iteration", "spreading_from", "new_activations",
  // "updates", "volume", "cross_cluster", "supralinear_insights".
  Json to_json() const;
  bool operator==(const TraceRow&) const = default;
};

// What one recall returns. Never changed once the retriever has returned
// it: the caches hand the same record to later callers.
struct RetrievalResult {
  std::string query{};
  bool query_embedding_generated = true;
  std::vector<ResultRow> nodes{};
  std::int64_t total_activated = 0;
  std::int64_t seeds_found = 0;
  std::int64_t iterations_run = 0;
  double processing_time_ms = 0.0;
  std::int64_t edges_strengthened = 0;
  std::vector<std::string> clusters_activated{};
  std::int64_t cross_cluster_spreads = 0;
  bool consensus_enabled = false;
  std::int64_t consensus_lookups = 0;
  std::int64_t hub_dampening_applied = 0;
  bool domain_scoped_seeds = false;
  bool coverage_harvest_applied = false;
  std::int64_t coverage_only_added = 0;
  bool lexical_channel_applied = false;
  std::int64_t lexical_only_added = 0;
  std::int64_t rescued_count = 0;
  std::optional<Json> adaptive_params{};
  std::vector<TraceRow> activation_trace{};
};

// The form in which results are handed out and cached.
using RetrievalResultPtr = std::shared_ptr<const RetrievalResult>;

}  // namespace vorna::retrieval
