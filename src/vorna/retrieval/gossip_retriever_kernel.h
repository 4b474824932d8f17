#pragma once

// The retriever's collaborator interfaces, the hierarchical distance of two
// clusters, the sparse spread kernel and kernel-driven spreading.
// Part of the gossip retriever module; include "vorna/retrieval/gossip_retriever.h".

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/retrieval/gossip_retriever_records.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/id_set.h"
#include "vorna/core/materialize.h"
#include "vorna/core/ordered_map.h"
#include "vorna/embeddings/id_set_view.h"

namespace vorna::core {
class NodeMap;
}

namespace vorna::retrieval {

// ---- Collaborator interfaces ------------------------------------------------------

// What the retriever needs of its embedding service; the engine's
// embeddings::EmbeddingService is adapted to it.
// Thread-safety: as the implementation says; the retriever calls it from
// the recalling thread, under the graph mutex.
class EmbeddingServiceProtocol {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;
  using ScoredNodes = std::vector<std::pair<NodePtr, double>>;

  virtual ~EmbeddingServiceProtocol() = default;

  // The embedding of `text`. Provider failures reach the caller.
  virtual std::vector<double> embed_text(const std::string& text) = 0;

  // At most `top_k` (node, similarity) pairs, most similar first, with
  // similarity ((cosine + 1) / 2) at least `threshold`. With
  // `candidate_ids` the search covers only those ids, resolved through
  // `node_lookup`, and `candidates` may be empty. Both pointers may be null
  // and are only read during the call.
  virtual ScoredNodes search_by_text(const std::string& query, std::span<const NodePtr> candidates,
                                     std::int64_t top_k = 10, double threshold = 0.0,
                                     const embeddings::IdSetView* candidate_ids = nullptr,
                                     const core::NodeMap* node_lookup = nullptr) = 0;

  // True when a search given candidate ids finds every candidate that has a
  // vector, so the candidate nodes need not be listed; false (the default)
  // when it may scan the given nodes instead, as a service without a vector
  // matrix does, and the caller must pass the candidates themselves.
  virtual bool searches_by_id_alone() const { return false; }
};

// What the retriever's stages need of a graph; the memory graph meets it.
template <class G>
concept MemoryGraphProtocol = requires(G& graph, const std::string& id, const std::vector<std::string>& ids) {
  { graph.get_node(id) } -> std::convertible_to<std::shared_ptr<core::MemoryNode>>;
  graph.get_retrievable_nodes();
  graph.get_edges_for_node(id);
  { graph.record_co_access(ids, 0.05, false) } -> std::convertible_to<std::int64_t>;
  graph.get_cluster_for_node(id);
  graph.get_cluster_boundary(id, id);
  graph.get_cluster(id);
};

// ---- Cluster distance ---------------------------------------------------------------

// The distance of two clusters through a parent lookup: `parent_of(id)`
// gives the parent id of a known cluster (empty when the cluster is
// unknown or has no parent). See cluster_hierarchical_distance.
std::int64_t cluster_distance_by_parents(const std::function<std::string(const std::string&)>& parent_of,
                                         std::string_view cluster_a_id, std::string_view cluster_b_id,
                                         std::int64_t max_depth = 5);

// How far apart two clusters sit in the cluster hierarchy: the parent
// steps from each up to their nearest common ancestor, added together;
// `max_depth` when either id is absent or empty or no common ancestor lies
// within `max_depth` steps of both; 0 for equal ids (nothing looked up).
// Only `get_cluster` is called on the graph; its failures propagate.
template <class Graph>
std::int64_t cluster_hierarchical_distance(Graph& graph, const std::optional<std::string>& cluster_a_id,
                                           const std::optional<std::string>& cluster_b_id,
                                           std::int64_t max_depth = 5) {
  return cluster_distance_by_parents(
      [&graph](const std::string& id) -> std::string {
        auto cluster = graph.get_cluster(id);
        if (!cluster || !cluster->parent_cluster_id) return {};
        return *cluster->parent_cluster_id;
      },
      cluster_a_id ? std::string_view(*cluster_a_id) : std::string_view(),
      cluster_b_id ? std::string_view(*cluster_b_id) : std::string_view(), max_depth);
}

// ---- Sparse spread kernel -------------------------------------------------------------

// The whole graph as one symmetric sparse matrix in compressed sparse rows,
// so that one hop of spreading is one sparse product. The per-edge factors
// that do not depend on the recall (blended retrieval weight, decay,
// cross-cluster dampening, degree normalisation) are folded into the
// values at build time. A snapshot: later graph changes are not reflected.
// Thread-safety: immutable after construction; any number of threads may
// spread through one kernel at once.
class SpreadKernel {
 public:
  // Compressed sparse rows: row r's entries are [indptr[r], indptr[r+1])
  // of `indices` (columns, ascending) and `data`.
  struct Csr {
    std::int64_t n = 0;
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> indices;
    std::vector<float> data;
    std::int64_t nnz() const { return static_cast<std::int64_t>(data.size()); }
  };
  using NodeIndex = std::unordered_map<std::string, std::int32_t, core::TransparentStringHash, std::equal_to<>>;

  // Holds exactly the given values; nothing is validated.
  SpreadKernel(NodeIndex node_index, std::vector<std::string> idx_to_id, Csr csr, bool degree_normalization = false,
               double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT);

  // Builds a kernel over a graph that lists its node ids (`node_ids()`, or
  // `all_nodes()`) and its edges (`all_edges()`). Null when the graph has
  // no node or no edge with both ends listed. Errors reading the graph
  // propagate. Logs one info line on success.
  template <class Graph>
  static std::shared_ptr<const SpreadKernel> build(Graph& graph, double decay_factor, double cross_cluster_dampening,
                                                   bool cluster_aware, bool degree_normalization = false,
                                                   double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT) {
    std::vector<std::string> ids;
    if constexpr (requires { graph.node_ids(); }) {
      ids = graph.node_ids();
    } else {
      for (const auto& node : graph.all_nodes()) ids.push_back(node->id);
    }
    if (ids.empty()) return nullptr;
    return build_from(std::move(ids), graph.all_edges(), decay_factor, cross_cluster_dampening, cluster_aware,
                      degree_normalization, degree_norm_exponent);
  }

  // As `build`, from the listed node ids (rows in this order) and edges.
  static std::shared_ptr<const SpreadKernel> build_from(std::vector<std::string> node_ids,
                                                        const std::vector<std::shared_ptr<core::MemoryEdge>>& edges,
                                                        double decay_factor, double cross_cluster_dampening,
                                                        bool cluster_aware, bool degree_normalization = false,
                                                        double degree_norm_exponent = DEFAULT_DEGREE_NORM_EXPONENT);

  // Whether the context's degree-normalisation settings are the ones baked
  // into the values (the exponent compared exactly, only when both are on).
  bool matches_degree_normalization(const RetrievalContext& context) const;

  // One hop: r = Mᵀv for the frontier vector v (single precision), values
  // strictly below `threshold` dropped, zeros never returned. Returns
  // (node id, value) in ascending row order. Ids the kernel does not know
  // are ignored; a later duplicate id overrides an earlier one.
  std::vector<std::pair<std::string, double>> spread(std::span<const std::pair<std::string, double>> frontier,
                                                     double threshold) const;

  // Rows, nodes without edges included.
  std::int64_t node_count() const noexcept { return static_cast<std::int64_t>(_idx_to_id.size()); }

  const NodeIndex& node_index() const noexcept { return _node_index; }
  const std::vector<std::string>& idx_to_id() const noexcept { return _idx_to_id; }
  const Csr& csr() const noexcept { return _csr; }
  bool degree_normalization() const noexcept { return _degree_normalization; }
  double degree_norm_exponent() const noexcept { return _degree_norm_exponent; }

 private:
  NodeIndex _node_index;
  std::vector<std::string> _idx_to_id;
  Csr _csr;
  bool _degree_normalization;
  double _degree_norm_exponent;
};

// ---- Kernel-driven spreading --------------------------------------------------------

// What kernel-driven spreading asks of its retriever: the progress record,
// the volume and the stop test of the diminishing-returns control.
class SpreadProgressHost {
 public:
  virtual ~SpreadProgressHost() = default;
  virtual void record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations,
                                         std::int64_t total_activated, std::int64_t total_candidates) = 0;
  virtual double _compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                           double avg_activation) const = 0;
  virtual bool _should_continue_retrieving(double current_volume, const RetrievalContext& context) = 0;
};

// The five parts of a spread: the activation map, the iteration count (the
// trace's length), the trace, the cross-cluster spreads and the consensus
// lookups.
struct SpreadOutcome {
  ActivationMap activation_map;
  std::int64_t iterations = 0;
  std::vector<TraceRow> trace;
  std::int64_t cross_cluster_spreads = 0;
  std::int64_t consensus_lookups = 0;
};

// Spreads from `seeds` (copied, never changed) through `kernel`, one
// product per iteration, for at most the context's max_iterations. Nodes
// in a terminal state (HISTORICAL, RETRACTED, DECAYED, QUARANTINED) never
// spread; a reached entry is raised only when the sum exceeds 1.1 times
// its activation; a new entry gets incoming × accessibility. With
// `total_candidates` > 0 each iteration records progress on `host` and
// may stop on its volume test. Throws StateError when `kernel` is null;
// every other error propagates. New nodes are looked up through `graph`.
SpreadOutcome spread_activation_kernel(const SpreadKernel* kernel, const ActivationMap& seeds, core::NodeLookup& graph,
                                       const RetrievalContext& context, std::int64_t total_candidates,
                                       SpreadProgressHost& host);

}  // namespace vorna::retrieval
