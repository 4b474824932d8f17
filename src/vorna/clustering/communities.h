#pragma once

// Community detection over the memory graph's undirected adjacency, for the
// cluster detector. Louvain and greedy modularity run on a throw-away igraph
// snapshot of the adjacency (vertices in adjacency order, one undirected
// edge per link, no weights); label propagation and connected components
// walk the adjacency itself.
//
// Every result lists its communities in the order of their first vertex and
// the members of each community in vertex order (the order in which the
// graph first saw each id). Communities are disjoint and cover every vertex.
//
// Thread-safety: the functions read the adjacency without a lock of their
// own; the caller holds the graph's access mutex. The igraph library built
// here is not thread-safe, so every igraph call runs under one process-wide
// mutex (a component lock: taken after the graph mutex, never before).

#include <string>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/core/adjacency.h"

namespace vorna::clustering {

// One community: distinct node ids in vertex order.
using Community = std::vector<std::string>;

// A failure reported by the graph library (igraph's own message).
class CommunityAlgorithmError : public StateError {
 public:
  using StateError::StateError;
};

// Louvain modularity optimisation with `resolution`, unweighted, the
// library's generator seeded with 42 before the call: the same adjacency
// always gives the same partition (that of the final level). Throws
// CommunityAlgorithmError when the library fails.
std::vector<Community> louvain_communities(const core::Adjacency& graph, double resolution);

// Clauset-Newman-Moore greedy modularity maximisation, unweighted, cut at
// the greatest modularity. Throws CommunityAlgorithmError when the library
// fails.
std::vector<Community> greedy_modularity_communities(const core::Adjacency& graph);

// Semi-synchronous label propagation (Cordasco and Gargano): vertices are
// coloured greedily, largest degree first, and each colour class updates its
// labels together until every vertex carries one of its most frequent
// neighbour labels; ties keep the present label or take the greatest.
// Deterministic. Throws CommunityAlgorithmError when it has not settled
// after LABEL_PROPAGATION_MAX_ROUNDS rounds.
std::vector<Community> label_propagation_communities(const core::Adjacency& graph);
inline constexpr int LABEL_PROPAGATION_MAX_ROUNDS = 10000;

// Connected components of the adjacency.
std::vector<Community> connected_components(const core::Adjacency& graph);

}  // namespace vorna::clustering
