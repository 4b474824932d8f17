#pragma once

// The cluster record of the graph's fractal hierarchy of groups, the
// boundary between two clusters, and the pluggable cluster class through
// which every component builds clusters.
//
// A cluster holds ids only (children, gateways, connected clusters), never
// references to other records. Clusters and boundaries are plain mutable
// values that take no lock: a holder that lets several threads reach one
// serialises calls to its changing operations. Fields are public and
// assigning them is never checked; validated construction (ClusterClass::create,
// from_dict, ClusterBoundary::create) checks types and ranges.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/record.h"

namespace vorna::core {

// ---- Levels and states -------------------------------------------------------------

// An integer enumeration: maps and comparisons use the integer.
enum class ClusterLevel : std::int64_t {
  LEAF = 0,
  TOPIC = 1,  // children are node ids
  DOMAIN = 2,
  AREA = 3,
  META = 4,
};

constexpr std::int64_t to_int(ClusterLevel level) { return static_cast<std::int64_t>(level); }
// The level whose integer is `value`, or nothing outside 0..4.
constexpr std::optional<ClusterLevel> cluster_level_from_int(std::int64_t value) {
  if (value < 0 || value > 4) return std::nullopt;
  return static_cast<ClusterLevel>(value);
}

enum class ClusterState { ACTIVE, DORMANT, CONSOLIDATING, ARCHIVED };

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::ClusterState> {
  using E = core::ClusterState;
  static constexpr std::string_view type_name = "ClusterState";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::ACTIVE, "active"},
      {E::DORMANT, "dormant"},
      {E::CONSOLIDATING, "consolidating"},
      {E::ARCHIVED, "archived"},
  }};
};
}  // namespace vorna

namespace vorna::core {

// A value of the wrong kind given to the cluster registry or to a cluster
// class's `from_dict`.
class ClusterTypeError : public WrongTypeError {
 public:
  using WrongTypeError::WrongTypeError;
};

// ---- The cluster class plug-in ------------------------------------------------------

class Cluster;
using ClusterPtr = std::shared_ptr<Cluster>;

// A cluster class: how clusters are built. Cluster's own is
// `cluster_record_class()`; a host's derived class declares one with `base`
// pointing at Cluster's (or at another cluster class) and installs it with
// set_cluster_class. Descriptors have static storage duration.
//
// A derived cluster type overrides cluster_class(), clone(), to_dict() and
// read_fields_from() so that construction and the cluster map reach its
// added fields (its fields follow Cluster's in the map).
struct ClusterClass {
  std::string name;
  const ClusterClass* base = nullptr;
  // A blank cluster of this class with every field at its default.
  std::function<ClusterPtr()> factory;

  // True when this class is `other` or derives from it (walks `base`).
  bool derives_from(const ClusterClass& other) const;

  // Validated construction from named values; none is required. Throws
  // ValidationError naming every offending field (nothing is built), and
  // ClusterTypeError when `values` is not a map. The cluster keeps the given
  // names as its fields-set.
  ClusterPtr create(const Json& values = Json::object(), const ReadOptions& options = {}) const;
  // Builds a cluster of this class from its cluster map, validated as
  // `create`. With `options.lenient` (maps the system itself wrote)
  // out-of-range values are clamped with a warning instead of refused.
  ClusterPtr from_dict(const Json& data, const ReadOptions& options = {}) const;
};

// Cluster's own class descriptor.
const ClusterClass& cluster_record_class();
// The installed cluster class; Cluster's until a host installs another.
const ClusterClass& get_cluster_class();
// Installs `cls`. Throws ClusterTypeError ("cluster class must be a Cluster
// subclass, got ...") for nullptr or a class not derived from Cluster's; the
// registry then keeps its class. Install before clusters are built: the
// slot is atomic, but a replacement does not reach clusters already built.
void set_cluster_class(const ClusterClass* cls);

// ---- The cluster --------------------------------------------------------------------

// One group of the hierarchy. Built ACTIVE with accessibility 1.0. Its four
// id lists keep insertion order; the add operations never repeat an entry,
// but a list given at construction is kept as given.
class Cluster : public Model {
 public:
  std::string id;  // a fresh UUID4 unless given
  std::string name;
  std::optional<std::string> description;
  ClusterLevel level = ClusterLevel::TOPIC;
  std::optional<std::string> parent_cluster_id;
  std::vector<std::string> child_ids;
  ClusterState state = ClusterState::ACTIVE;
  std::vector<std::string> gateway_ids;
  std::vector<std::string> connected_cluster_ids;
  double accessibility = 1.0;  // 0.0 .. 1.0
  std::vector<std::string> domain_tags;
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::optional<std::string> centroid_node_id;
  std::int64_t depth = 0;
  double coherence_score = 0.0;  // 0.0 .. 1.0
  Timestamp created_at = record_now();
  std::optional<Timestamp> last_accessed;
  Timestamp last_updated = record_now();  // a second reading, not before created_at
  bool auto_detected = true;
  std::optional<std::string> detection_algorithm;
  std::optional<NodeSpec> spec;

  Cluster();
  Cluster(const Cluster&) = default;
  Cluster& operator=(const Cluster&) = default;
  ~Cluster() override = default;

  static const RecordSchema<Cluster>& schema();
  // Through Cluster's own class (a derived class has its own descriptor).
  static ClusterPtr from_dict(const Json& data, const ReadOptions& options = {}) {
    return cluster_record_class().from_dict(data, options);
  }

  // ---- Class plumbing (overridden by derived cluster classes) ----
  virtual const ClusterClass& cluster_class() const { return cluster_record_class(); }
  // A deep copy of the same class.
  virtual ClusterPtr clone() const;
  // The cluster map: every field in declaration order, defaults included,
  // JSON-ready (level as its integer, state as its value text, times as
  // "2026-01-02T03:04:05.678901Z"). A new value each call.
  virtual Json to_dict() const;
  // Validated read of the given values into this cluster (defaults in place).
  virtual void read_fields_from(const Json& values, FieldReader& reader);

  // ---- Spec ----
  std::optional<std::string> resolved_spec_kind() const;
  const std::optional<NodeSpec>& resolved_spec() const { return spec; }

  // ---- Membership (exact text comparison) ----
  // Add: appends and touches unless already present. Remove: drops the first
  // occurrence and touches when present. Test: changes nothing.
  void add_child(const std::string& child_id);
  void remove_child(std::string_view child_id);
  bool has_child(std::string_view child_id) const;
  void add_gateway(const std::string& node_id);
  void remove_gateway(std::string_view node_id);
  bool is_gateway(std::string_view node_id) const;
  void connect_to(const std::string& cluster_id);
  void disconnect_from(std::string_view cluster_id);
  bool is_connected_to(std::string_view cluster_id) const;
  void add_tag(const std::string& tag);
  void remove_tag(std::string_view tag);
  bool has_tag(std::string_view tag) const;

  // ---- Activation ----
  // Accessibility 1.0, state ACTIVE, last_accessed stamped, then touched.
  void activate();
  // accessibility *= factor (kept within 0..1); below 0.01 (strictly) the
  // state becomes DORMANT whatever it was. Always touches.
  void decay(double factor = 0.95);
  bool is_active() const { return state == ClusterState::ACTIVE; }
  // DORMANT or ARCHIVED.
  bool is_dormant() const { return state == ClusterState::DORMANT || state == ClusterState::ARCHIVED; }

  // Replaces each given statistic (nothing given leaves the field as it is),
  // then touches. A coherence score is kept within 0..1.
  void update_statistics(std::optional<std::int64_t> node_count = std::nullopt,
                         std::optional<std::int64_t> edge_count = std::nullopt,
                         const std::optional<std::string>& centroid_node_id = std::nullopt,
                         std::optional<std::int64_t> depth = std::nullopt,
                         std::optional<double> coherence_score = std::nullopt);

  // Field-by-field equality of Cluster's fields (the fields-set is not compared).
  bool operator==(const Cluster& other) const;

 protected:
  // last_updated becomes now.
  void _touch();
};

// ---- Boundaries ---------------------------------------------------------------------

// The border between two clusters. Its holders write it as the map of its
// six fields (`dump(boundary)`) and rebuild it with `create`.
class ClusterBoundary : public Model {
 public:
  std::string cluster_a_id;
  std::string cluster_b_id;
  std::vector<std::string> gateway_node_ids;
  std::int64_t crossing_edge_count = 0;
  double permeability = 0.5;    // 0.0 .. 1.0
  double affinity_score = 0.0;  // 0.0 .. 1.0

  ClusterBoundary() = default;
  // Unchecked, between two clusters given in either order.
  ClusterBoundary(std::string cluster_a_id, std::string cluster_b_id);

  // Validated construction from named values (both ids required); other
  // keys are ignored. Throws ValidationError naming every offending field.
  static ClusterBoundary create(const Json& values, const ReadOptions& options = {});

  // The two ids in ascending code-point order: the same key for both orders
  // of construction.
  std::pair<std::string, std::string> get_boundary_key() const;
  // Appends `node_id` unless present.
  void add_gateway(const std::string& node_id);
  // Removes the first occurrence of `node_id` when present.
  void remove_gateway(std::string_view node_id);
  // The id on the other side. Throws InvalidValueError ("Cluster <id> is
  // not part of this boundary") for an id that is neither side.
  const std::string& get_other_cluster(std::string_view cluster_id) const;

  bool operator==(const ClusterBoundary& o) const {
    return cluster_a_id == o.cluster_a_id && cluster_b_id == o.cluster_b_id &&
           gateway_node_ids == o.gateway_node_ids && crossing_edge_count == o.crossing_edge_count &&
           permeability == o.permeability && affinity_score == o.affinity_score;
  }
  static const RecordSchema<ClusterBoundary>& schema();
};

}  // namespace vorna::core
