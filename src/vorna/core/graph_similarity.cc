// Similarity search over the embeddings held in memory, embedding
// coverage, and the most-connected ranking of the adjacency.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorna/core/graph.h"

#include <limits>
#include "vorna/base/vector_math.h"

namespace vorna::core {

namespace {

// Cuts the list to its first `count` entries and never lengthens it; zero or a negative count
// empties it. The callers sort best first, so what is cut is the lowest ranked.
template <class T>
void keep_first(std::vector<T>& items, std::int64_t count) {
  const std::size_t keep = count <= 0 ? 0 : static_cast<std::size_t>(count);
  if (items.size() > keep) items.resize(keep);
}

}  // namespace

// Scans every indexed embedding, scores it against the query, then sorts and trims. One vector of
// another dimension throws and abandons the whole search, while `threshold` is inclusive and
// applies to the rescaled score, not the raw cosine.
std::vector<std::pair<MemoryGraph::NodePtr, double>> MemoryGraph::search_by_similarity(
    const std::vector<double>& query_embedding, std::int64_t top_k, double threshold, bool retrievable_only) const {
  std::vector<std::pair<NodePtr, double>> hits;
  std::vector<double> candidate;  // reused for each record's vector in double precision
  for (const std::string& id : _nodes_with_embeddings.to_vector()) {
    if (retrievable_only && !_retrievable_node_ids.contains(id)) continue;
    NodePtr node = _nodes.get(id);
    // An id in the index is not enough: the node must also be found and hold its vector, or it is
    // passed over.
    if (!node || !node->content_embedding) continue;
    const std::vector<float>& embedding = *node->content_embedding;
    if (embedding.size() != query_embedding.size()) {
      throw InvalidValueError(
          fmt::format("Embedding dimensions don't match: {} vs {}", query_embedding.size(), embedding.size()));
    }
    candidate.assign(embedding.begin(), embedding.end());
    const double cosine = cosine_similarity(query_embedding, candidate);
    // Maps the cosine from [-1, 1] onto [0, 1]: opposite vectors score 0, orthogonal ones 0.5, so
    // a threshold of 0.5 still admits unrelated directions.
    const double similarity = (cosine + 1) / 2;
    if (similarity >= threshold) hits.emplace_back(std::move(node), similarity);
  }
  // Stable, so equal scores keep the order in which the index listed them.
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  keep_first(hits, top_k);
  return hits;
}

std::vector<std::pair<MemoryGraph::NodePtr, double>> MemoryGraph::find_similar_to_node(std::string_view node_id,
                                                                                      std::int64_t top_k,
                                                                                      double threshold,
                                                                                      bool exclude_self,
                                                                                      bool retrievable_only) {
  NodePtr node = get_node_or_raise(node_id);
  if (!node->content_embedding) {
    throw InvalidValueError("Node " + std::string(node_id) + " has no embedding");
  }
  const std::vector<double> query(node->content_embedding->begin(), node->content_embedding->end());
  // One more hit makes room for the node itself, which is dropped below.
  // Saturated: the largest top_k asks for every hit, never a wrapped count.
  const std::int64_t asked =
      exclude_self && top_k < std::numeric_limits<std::int64_t>::max() ? top_k + 1 : top_k;
  auto hits = search_by_similarity(query, asked, threshold, retrievable_only);
  if (exclude_self) {
    std::erase_if(hits, [&](const auto& hit) { return hit.first->id == node_id; });
  }
  // The node itself may be missing from the hits, for example when only retrievable nodes are
  // asked for and it is not one. With `top_k` 3, four other nodes can then come back, and this
  // trims them to three.
  keep_first(hits, top_k);
  return hits;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_with_embeddings() const {
  return nodes_of_bucket(_nodes_with_embeddings);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_without_embeddings() const {
  // A stub is held without its embedding, so its absence from the index
  // says nothing about the stored node: stubs are left out.
  std::vector<NodePtr> nodes;
  _nodes.for_each([&](std::string_view id, const NodePtr& node) {
    if (node && node->_materialized && !_nodes_with_embeddings.contains(id)) nodes.push_back(node);
  });
  return nodes;
}

// Counts the stubs outside the embedding index, the ones get_nodes_without_embeddings leaves out.
// A held node that is not indexed falls under exactly one of the two methods; an indexed stub
// falls under neither.
std::int64_t MemoryGraph::count_nodes_unjudged_for_embedding() const {
  std::int64_t count = 0;
  _nodes.for_each([&](std::string_view id, const NodePtr& node) {
    if (node && !node->_materialized && !_nodes_with_embeddings.contains(id)) ++count;
  });
  return count;
}

std::vector<std::pair<std::string, std::int64_t>> MemoryGraph::get_most_connected_nodes(std::int64_t limit) const {
  std::vector<std::pair<std::string, std::int64_t>> ranked;
  for (std::string& id : _graph.vertices()) {
    // Read before the move below, which may leave `id` empty.
    const auto degree = static_cast<std::int64_t>(_graph.degree(id));
    ranked.emplace_back(std::move(id), degree);
  }
  // Vertices of equal degree keep the order the adjacency gave them, and those with degree zero
  // are ranked too, at the end.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  keep_first(ranked, limit);
  return ranked;
}

}  // namespace vorna::core
