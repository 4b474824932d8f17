#pragma once

// The cluster detector: divides a memory graph into clusters of densely
// linked nodes, each with a centroid, gateway nodes, boundaries towards the
// other clusters and a place in a cluster hierarchy, and writes them into
// the graph. Reached through the graph's clustering entry:
//
//   #include "vorna/core/graph_collaborators.h"
//   graph.auto_cluster<clustering::ClusterDetector, clustering::ClusterDetectorConfig>(&config);

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/clustering/communities.h"
#include "vorna/core/engine_cluster.h"
#include "vorna/core/ordered_map.h"
#include "vorna/core/record.h"

namespace vorna::core {
class MemoryGraph;
}

namespace vorna::clustering {

// The community algorithm a detector runs.
enum class DetectionAlgorithm { LOUVAIN, LABEL_PROPAGATION, GREEDY_MODULARITY };

}  // namespace vorna::clustering

namespace vorna {
template <>
struct EnumTraits<clustering::DetectionAlgorithm> {
  using E = clustering::DetectionAlgorithm;
  static constexpr std::string_view type_name = "DetectionAlgorithm";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::LOUVAIN, "louvain"},
      {E::LABEL_PROPAGATION, "label_propagation"},
      {E::GREEDY_MODULARITY, "greedy_modularity"},
  }};
};
}  // namespace vorna

namespace vorna::clustering {

using core::to_string;

// The settings of a detector: plain public fields, stored as given and never
// checked or clamped.
struct ClusterDetectorConfig {
  DetectionAlgorithm algorithm = DetectionAlgorithm::LOUVAIN;
  std::int64_t min_nodes_for_detection = 5;
  std::int64_t min_cluster_size = 2;
  double resolution = 1.0;  // Louvain only: above 1 more, smaller communities
  std::int64_t gateway_threshold = 2;
  double permeability_base = 0.5;
  bool enable_hierarchy = true;
  std::int64_t max_level = 4;  // a ClusterLevel value, 0 to 4
};

// One detector over one memory graph. Its three insertion-ordered maps
// (clusters, boundaries, node assignments) are its working state; a
// detection pass fills them and writes them into the graph, after which the
// graph and the detector share the same cluster and boundary records.
//
// Ownership: the caller owns the graph, which must outlive the detector.
// Thread-safety: a detector must not be used by two threads at once. The
// operations that read or change the graph (detect, incremental_update,
// and the steps they run) hold the graph's access_mutex() for their whole
// run (it is re-entrant, so a caller may hold it already); the process-wide
// igraph lock is taken inside it, after it. The read operations of the
// detector's own maps take no lock.
class ClusterDetector {
 public:
  using BoundaryKey = std::pair<std::string, std::string>;
  using BoundaryPtr = std::shared_ptr<core::ClusterBoundary>;

  // A detector with `config` (copied; null for the defaults) and empty maps.
  // Nothing is read from the graph.
  explicit ClusterDetector(core::MemoryGraph& graph, const ClusterDetectorConfig* config = nullptr);

  core::MemoryGraph& graph;
  ClusterDetectorConfig config;

  // The detection pass. Returns the number of clusters the detector holds
  // at its end, or 0 when the graph is below min_nodes_for_detection or no
  // community reaches min_cluster_size (nothing is then written). Errors of
  // the graph or of a record propagate; what the steps wrote before stays.
  std::int64_t detect(bool clear_existing = true);

  // The clusters in insertion order (a new list of the live records).
  std::vector<core::ClusterPtr> clusters() const { return _clusters.values(); }
  // The boundaries in insertion order (a new list of the live records).
  std::vector<BoundaryPtr> boundaries() const { return _boundaries.values(); }
  // The cluster the node was assigned to, or null.
  core::ClusterPtr get_cluster_for_node(std::string_view node_id) const;
  // The boundary of the two clusters, in either order, or null.
  BoundaryPtr get_boundary(std::string_view cluster_a_id, std::string_view cluster_b_id) const;

  // Places each given node (in order) in the cluster most of its clustered
  // neighbours belong to (ties: the cluster met first) and returns the ids
  // assigned. A detector without clusters runs detect() instead and returns
  // every node that pass clustered.
  std::vector<std::string> incremental_update(const std::vector<std::string>& new_node_ids);
  // (cluster a, cluster b, affinity) of every boundary with an affinity
  // above 0.7, highest first (stable).
  std::vector<std::tuple<std::string, std::string, double>> suggest_merge() const;
  // (cluster id, coherence) of every cluster of 10 or more nodes with a
  // coherence below 0.3, lowest first (stable).
  std::vector<std::pair<std::string, double>> suggest_split() const;

 private:
  friend struct ClusterDetectorTestPeer;

  // ---- Pass steps (run under the graph mutex) ----
  void _clear();
  std::vector<Community> _detect_communities();
  std::vector<Community> _detect_louvain();
  std::vector<Community> _detect_label_propagation();
  std::vector<Community> _detect_greedy_modularity();
  std::vector<Community> _detect_connected_components();
  // Runs `algorithm` on the graph's adjacency; any error inside gives the
  // connected components instead.
  std::vector<Community> run_with_fallback(DetectionAlgorithm algorithm,
                                           const std::function<std::vector<Community>()>& run);

  core::ClusterPtr _create_cluster_from_community(const Community& community, std::int64_t index);
  std::optional<std::string> _find_centroid(const Community& community);
  void _calculate_statistics();
  std::int64_t _calculate_depth(const std::string& cluster_id,
                                std::optional<std::unordered_set<std::string>> visited = std::nullopt) const;

  std::string _generate_cluster_name(const Community& community, std::int64_t index);
  std::vector<std::string> _extract_domain_tags(const Community& community);
  // Word -> count, in first-counted order.
  core::OrderedMap<std::string, std::int64_t> _extract_key_terms(const Community& community);
  core::OrderedMap<std::string, std::int64_t> count_domains(const Community& community);

  void _identify_gateways();
  void _create_boundaries();
  void _detect_hierarchy();
  void _apply_to_graph();

  // A cluster id that neither this detector nor the graph holds.
  std::string new_cluster_id() const;
  // Sets the node's gateway mark, on the record readers see and on the held
  // record (they differ for a sealed node).
  void mark_gateway(const std::string& node_id);
  // Sets the node's cluster, on both records as mark_gateway; false when
  // the graph does not hold the node.
  bool set_node_cluster(const std::string& node_id, const std::string& cluster_id);
  // Edges between members of `members` in the graph's adjacency.
  std::int64_t induced_edge_count(const std::vector<std::string>& members) const;

  core::OrderedMap<std::string, core::ClusterPtr> _clusters;
  core::OrderedMap<BoundaryKey, BoundaryPtr, core::StringPairHash> _boundaries;
  core::OrderedMap<std::string, std::string> _node_to_cluster;

  // Test seams: the draw of a raw cluster id, and a hook run inside the
  // protected region of a community algorithm (a throw there exercises
  // the fallback). Empty in production.
  std::function<std::string()> _id_source_for_tests;
  std::function<void(DetectionAlgorithm)> _before_algorithm_for_tests;
};

// "ClusterDetector(clusters=3, boundaries=2, algorithm=louvain)".
std::string to_string(const ClusterDetector& detector);

}  // namespace vorna::clustering
