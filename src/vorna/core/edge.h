#pragma once

// The typed, weighted, directed link between two memories (MemoryEdge), its
// three nested records (relationship, weight, dynamics), the edge map that
// every store keeps, and the factories of the four common kinds of edge.
//
// Edges live in the graph as std::shared_ptr<MemoryEdge> (EdgePtr). An edge
// and its nested records are plain mutable values that take no lock:
// `activate`, `apply_decay` and the weight and dynamics operations change them
// in place, so whoever shares an edge between threads serialises changes to
// it. Fields are public and assigning them is never checked; validated
// construction (`MemoryEdge::create`, `from_dict`, `validate<...>`) checks
// types and ranges.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/constants.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/record.h"

namespace vorna::core {

// ---- Relationship -------------------------------------------------------------------

enum class RelationshipType {
  SEMANTIC,
  TEMPORAL,
  CAUSAL,
  CONTRADICTS,
  SUPPORTS,
  DERIVES_FROM,
  SIMILAR_TO,
  PART_OF,
  CONTEXTUAL_LOCATION,
  CONTEXTUAL_PARTICIPANT,
  CONTEXTUAL_EMOTIONAL,
  IS_VARIANT_OF,
};

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::RelationshipType> {
  using E = core::RelationshipType;
  static constexpr std::string_view type_name = "RelationshipType";
  static constexpr std::array<std::pair<E, std::string_view>, 12> values = {{
      {E::SEMANTIC, "semantic"},
      {E::TEMPORAL, "temporal"},
      {E::CAUSAL, "causal"},
      {E::CONTRADICTS, "contradicts"},
      {E::SUPPORTS, "supports"},
      {E::DERIVES_FROM, "derives_from"},
      {E::SIMILAR_TO, "similar_to"},
      {E::PART_OF, "part_of"},
      {E::CONTEXTUAL_LOCATION, "contextual_location"},
      {E::CONTEXTUAL_PARTICIPANT, "contextual_participant"},
      {E::CONTEXTUAL_EMOTIONAL, "contextual_emotional"},
      {E::IS_VARIANT_OF, "is_variant_of"},
  }};
};
}  // namespace vorna

namespace vorna::core {

// What kind of link an edge is. Validated construction accepts the kind's
// value text only ("contradicts", not "CONTRADICTS").
struct RelationshipMetadata {
  RelationshipType type = RelationshipType::SEMANTIC;
  std::optional<std::string> subtype;  // e.g. "sequence", "co_access"
  bool bidirectional = true;

  bool operator==(const RelationshipMetadata&) const = default;
  static const RecordSchema<RelationshipMetadata>& schema();
};

// ---- Weight -----------------------------------------------------------------------------

// The floor of edge decay: `decay` and `decay_structural` never go below it
// with their default floor.
inline constexpr double MIN_WEIGHT_THRESHOLD = 1e-09;

// How strong an edge is: five components and the arithmetic that learning,
// forgetting and recall apply to them.
//
// Validated construction (`validate<WeightMetadata>(map)`) first repairs its
// input: a missing "structural" is seeded from "current" (when that is a
// number), every numeric weight is clamped into 0..1 and "meta" into
// -0.5..0.5, a NaN going to the upper bound. Values that are not numbers are
// left to the field checks, which accept numeric text. Plain C++
// construction (aggregate or member assignment) is unchecked and unrepaired.
struct WeightMetadata {
  double current = 0.5;     // the live weight
  double initial = 0.5;     // the weight given at creation; never changed
  double peak = 0.5;        // the highest live weight `strengthen` reached
  double structural = 0.5;  // slow weight: decays at a tenth of the live rate
  double meta = 0.0;        // learned bias, -0.5 .. 0.5

  // The context-mixed weight in 0..1 ("retrieval", "session", "sleep",
  // "default"; any other context mixes as "default"). Changes nothing.
  double effective(std::string_view context = "default") const;
  // current = min(1, current + amount); peak follows when exceeded. Returns current.
  double strengthen(double amount = 0.1);
  // current = max(0, current - amount). Returns current.
  double weaken(double amount = 0.05);
  // One decay step: current = max(min_threshold, current * (1 - rate)). Returns current.
  double decay(double rate = 0.01, double min_threshold = MIN_WEIGHT_THRESHOLD);
  // structural = max(min_threshold, structural * (1 - rate)). Returns structural.
  double decay_structural(double rate = 0.005, double min_threshold = MIN_WEIGHT_THRESHOLD);
  // structural = alpha * structural + (1 - alpha) * current, unclamped. Returns structural.
  double update_structural_ema(double alpha = 0.95);
  // meta += learning_rate * (connection_quality - 0.5), clamped to -0.5..0.5. Returns meta.
  double update_meta(double connection_quality, double learning_rate = 0.02);

  bool operator==(const WeightMetadata&) const = default;
  static const RecordSchema<WeightMetadata>& schema();
};

// ---- Dynamics -------------------------------------------------------------------------

// An edge's activation history and its adaptive decay rate. Times come from
// the records' clock (`record_now`). Default construction, and validated
// construction given neither time, reads the clock once for both times.
struct DynamicsMetadata {
  Timestamp created_at = record_now();
  Timestamp last_activated = created_at;  // the same instant by default
  std::int64_t activation_count = 1;      // >= 0; creation is the first activation
  double decay_rate = 0.01;               // 0.0 .. 1.0; carried, never used here
  double adaptive_decay_rate = 0.01;      // 0.001 .. 0.5
  double access_consistency = 0.5;        // 0.0 .. 1.0

  // last_activated becomes now; activation_count grows by one.
  void record_activation();
  // Judges how regularly the edge is used (activations per decay cycle and
  // the hours since the last activation), updates the running average
  // `access_consistency` and moves `adaptive_decay_rate` towards a logistic
  // target between 0.001 and 0.1 (low for regular use). `cycle_count` is the
  // caller's count of decay cycles run so far. Returns the new rate, always
  // within 0.001 .. 0.5. Reads the clock at most once.
  double adapt_decay_rate(std::int64_t cycle_count);

  bool operator==(const DynamicsMetadata&) const = default;
  static const RecordSchema<DynamicsMetadata>& schema();
};

// ---- The edge -------------------------------------------------------------------------

class MemoryEdge;
using EdgePtr = std::shared_ptr<MemoryEdge>;

// The link from `source_node` to `target_node`. An edge owns its three nested
// records. An edge built directly keeps a fields-set of its own; edges made
// by `from_dict` and by the factories share SHARED_FIELDS_SET.
class MemoryEdge : public Model {
 public:
  std::string id;  // a fresh UUID4 unless given
  std::string source_node;
  std::string target_node;
  RelationshipMetadata relationship;
  WeightMetadata weight;
  DynamicsMetadata dynamics;
  bool cross_cluster = false;  // set by the builder; never derived
  std::optional<std::string> source_cluster_id;
  std::optional<std::string> target_cluster_id;

  // An edge with a fresh id, no ends and default records (the blank that
  // validated construction fills).
  MemoryEdge();
  // An edge between two nodes, unchecked, with default records unless given.
  MemoryEdge(std::string source_node, std::string target_node, RelationshipMetadata relationship = {},
             WeightMetadata weight = {});
  // An edge with every value given, unchecked; draws no id and reads no clock.
  MemoryEdge(std::string id, std::string source_node, std::string target_node, RelationshipMetadata relationship,
             WeightMetadata weight, DynamicsMetadata dynamics);

  // Validated construction from named values ("source_node" and
  // "target_node" required). Throws ValidationError naming every offending
  // field; nothing is built. The edge keeps the given names as its fields-set.
  static EdgePtr create(const Json& values, const ReadOptions& options = {});
  // Builds an edge from its edge map, validated exactly as `create`, and
  // gives it the shared fields-set. Throws ValidationError.
  static EdgePtr from_dict(const Json& data, const ReadOptions& options = {});

  // The edge map: every field in declaration order; nested records as maps
  // of all their fields, the kind as its value text, times as
  // "2026-01-02 03:04:05.678901+00:00". A new value each call.
  Json to_dict() const;

  // Records one activation, then strengthens the weight by `strengthen_amount`.
  void activate(double strengthen_amount = 0.05);
  // One decay step at the adaptive rate (the structural weight at a tenth of
  // it), floored at MIN_WEIGHT_THRESHOLD. Returns the current weight.
  double apply_decay();

  // Current weight strictly above STRONG_CONNECTION_THRESHOLD.
  bool is_strong() const { return weight.current > STRONG_CONNECTION_THRESHOLD; }
  // Current weight strictly below WEAK_CONNECTION_THRESHOLD.
  bool is_weak() const { return weight.current < WEAK_CONNECTION_THRESHOLD; }
  bool is_contradiction() const { return relationship.type == RelationshipType::CONTRADICTS; }
  bool is_support() const { return relationship.type == RelationshipType::SUPPORTS; }
  // The stored flag; the cluster ids are not compared.
  bool is_cross_cluster() const { return cross_cluster; }
  // Whether `node_id` is either end (direction plays no part).
  bool connects(std::string_view node_id) const { return node_id == source_node || node_id == target_node; }
  // The id at the other end; the source is tested first (a self-loop answers
  // its own node); nothing when `node_id` is neither end.
  std::optional<std::string> other_node(std::string_view node_id) const;

  // Field-by-field equality (the fields-set is not compared).
  bool operator==(const MemoryEdge& other) const;

  static const RecordSchema<MemoryEdge>& schema();
};

// One edge's values without its record, as a store reads them from a row.
struct EdgeValues {
  std::string id;
  std::string source_node;
  std::string target_node;
  RelationshipMetadata relationship;
  WeightMetadata weight;
  DynamicsMetadata dynamics{Timestamp{}, Timestamp{}};
  bool cross_cluster = false;
  std::optional<std::string> source_cluster_id;
  std::optional<std::string> target_cluster_id;

  // The values of a record.
  static EdgeValues of(const MemoryEdge& edge);
};

// Makes `edge` hold SHARED_FIELDS_SET as its fields-set (its nested records
// are untouched) and returns the same edge.
MemoryEdge& share_edge_fields_set(MemoryEdge& edge);
inline const EdgePtr& share_edge_fields_set(const EdgePtr& edge) {
  if (edge) share_edge_fields_set(*edge);
  return edge;
}

// ---- Factories ------------------------------------------------------------------------
// Each builds a new edge with the kind's defaults and the shared fields-set.
// The weight sets `current`, `initial` and `peak` through the weight record's
// repair step, so it is clamped into 0..1 and seeds `structural`. Nothing
// is stored and no graph is told.

// SEMANTIC, bidirectional.
EdgePtr create_semantic_edge(const std::string& source_id, const std::string& target_id, double weight = 0.5,
                             const std::optional<std::string>& subtype = std::nullopt);
// CONTRADICTS, bidirectional, at full weight 1.0.
EdgePtr create_contradiction_edge(const std::string& source_id, const std::string& target_id);
// SUPPORTS, one direction.
EdgePtr create_support_edge(const std::string& source_id, const std::string& target_id, double weight = 0.7);
// TEMPORAL with subtype "sequence", from the earlier to the later memory, one direction.
EdgePtr create_temporal_edge(const std::string& earlier_id, const std::string& later_id, double weight = 0.6);

}  // namespace vorna::core
