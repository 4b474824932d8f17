#pragma once

// Records that the memory graph's semantic operations hand out (the erasure
// result, the connection result, the lazy walk over the cluster registry)
// and the interfaces through which the graph reaches collaborators that
// live in later layers: a store's supersession lookup, a thought connector,
// a cluster detector and a spreading-activation retriever.
//
// The graph's members that take a connector, a detector or a retriever are
// templates over these requirements; their bodies are in
// "vorna/core/graph_collaborators.h", which a caller of those members
// includes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_cluster.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/ordered_map.h"

namespace vorna::core {

class MemoryGraph;

// ---- Erasure ------------------------------------------------------------------------

// What one `forget` call did. Built empty and filled by that call; the
// engine deletes `erased_node_ids` from storage and saves the nodes listed
// in `restored_node_ids` and `cleared_node_ids`, whose supersession links
// the erasure repaired in memory. A plain value.
struct ErasureResult {
  // Nodes removed from the graph, in the order of removal.
  std::vector<std::string> erased_node_ids;
  // Edges that touched each erased node when it was removed, node after node.
  std::vector<std::string> erased_edge_ids;
  // Targets kept because they carry the crime-evidence tag, in processing order.
  std::vector<std::string> blocked_node_ids;
  // Targets kept because their stored record could not be read (a stub that
  // paging could not fill), so the crime-evidence test could not be made.
  std::vector<std::string> unreadable_node_ids;
  // Node id -> short content preview for every target processed (erased and
  // blocked), in processing order.
  OrderedMap<std::string, std::string> content_previews;
  // Retired predecessors made active again, in the order of restoring.
  std::vector<std::string> restored_node_ids;
  // Nodes whose `supersedes` pointer named an erased node and was cleared.
  std::vector<std::string> cleared_node_ids;
  // Targets kept because the store refused their erasure: every erasable
  // target, in processing order (the store takes them all or none).
  std::vector<std::string> refused_node_ids;

  std::int64_t total_erased() const noexcept { return static_cast<std::int64_t>(erased_node_ids.size()); }
  std::int64_t total_restored() const noexcept { return static_cast<std::int64_t>(restored_node_ids.size()); }
  std::int64_t total_blocked() const noexcept { return static_cast<std::int64_t>(blocked_node_ids.size()); }

  bool operator==(const ErasureResult& other) const;
};

// The tag that keeps a memory from being erased (compared as a whole, case-sensitive entry).
inline constexpr std::string_view CRIME_EVIDENCE_TAG = "crime_evidence";

// Characters of content that an erasure preview keeps before "...".
inline constexpr std::size_t ERASURE_PREVIEW_CHARS = 50;

// ---- Store lookups ------------------------------------------------------------------

// ---- Thought connection ----------------------------------------------------------------

// The outcome of one connection pass of a thought connector. The graph
// builds an empty one (only `source_node_id` set) when it does not call
// the connector.
struct ConnectionResult {
  std::string source_node_id;
  std::int64_t candidates_found = 0;
  std::int64_t edges_created = 0;
  std::int64_t edges_strengthened = 0;
  std::int64_t edges_already_existed = 0;
  std::vector<std::string> created_edge_ids;
  std::vector<std::string> strengthened_edge_ids;
  std::vector<Json> candidate_details;
  std::string reasoning;
  double processing_time_ms = 0.0;

  bool operator==(const ConnectionResult&) const = default;
};

// A connector: given a node, the candidate nodes and the node's existing
// edges, it proposes new edges (which it does not add anywhere) and
// reports what it did. `Context` is its settings type; the graph passes a
// caller's settings through untouched, or a null pointer for the
// connector's defaults.
template <class C, class Context>
concept ThoughtConnectorFor = requires(C& connector, const std::shared_ptr<MemoryNode>& node,
                                       const std::vector<std::shared_ptr<MemoryNode>>& candidates,
                                       const std::vector<std::shared_ptr<MemoryEdge>>& existing_edges,
                                       const Context* context) {
  {
    connector.connect(node, candidates, existing_edges, context)
  } -> std::convertible_to<std::pair<ConnectionResult, std::vector<std::shared_ptr<MemoryEdge>>>>;
};

// ---- Cluster detection -------------------------------------------------------------------

// A cluster detector bound to one graph at construction (with a
// configuration, or a null pointer for its defaults); `detect` fills the
// graph's cluster registry and returns the number of clusters it formed.
template <class D, class Config>
concept ClusterDetectorFor = std::constructible_from<D, MemoryGraph&, const Config*> &&
                             requires(D& detector, bool clear_existing) {
                               { detector.detect(clear_existing) } -> std::convertible_to<std::int64_t>;
                             };

// ---- Retrieval ------------------------------------------------------------------------------

// A spreading-activation retriever: one recall over a graph from a query
// text, or seeded from one of its nodes, with optional settings.
template <class R, class Context>
concept GossipRetrieverFor = requires(R& retriever, const std::string& text, MemoryGraph& graph,
                                      const Context* context) {
  retriever.retrieve(text, graph, context);
  retriever.retrieve_from_node(text, graph, context);
};

// ---- Cluster walk ---------------------------------------------------------------------------

// A change to the cluster registry made while a walk over it was going on.
class ClusterRegistryChangedError : public StateError {
 public:
  using StateError::StateError;
};

// The lazy walk of `MemoryGraph::all_clusters`: it reads the live registry
// in registry order, without a copy. Replacing a cluster through
// `update_cluster` during the walk is allowed (the walk sees the new
// record); adding a cluster during the walk makes the next step throw
// ClusterRegistryChangedError. The walk must not outlive its graph.
class ClusterWalk {
 public:
  using Map = OrderedMap<std::string, ClusterPtr>;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ClusterPtr;
    using difference_type = std::ptrdiff_t;
    using pointer = const ClusterPtr*;
    using reference = const ClusterPtr&;

    iterator() = default;
    reference operator*() const {
      check();
      return _it->second;
    }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      check();
      ++_it;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const {
      check();
      return _it == other._it;
    }

   private:
    friend class ClusterWalk;
    iterator(const ClusterWalk* walk, Map::const_iterator it) : _walk(walk), _it(it) {}
    void check() const {
      if (_walk != nullptr) _walk->check();
    }
    const ClusterWalk* _walk = nullptr;
    Map::const_iterator _it;
  };

  ClusterWalk(const Map& clusters, const std::uint64_t& additions)
      : _clusters(&clusters), _additions(&additions), _expected_additions(additions), _expected_size(clusters.size()) {}

  iterator begin() const { return iterator(this, _clusters->begin()); }
  iterator end() const { return iterator(nullptr, _clusters->end()); }

 private:
  // Throws when a cluster was added (or the registry otherwise grew or
  // shrank) since the walk began.
  void check() const;

  const Map* _clusters;
  const std::uint64_t* _additions;
  std::uint64_t _expected_additions;
  std::size_t _expected_size;
};

}  // namespace vorna::core
