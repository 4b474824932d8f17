/*
 * Sends the same query to the gossip retriever pass after pass and sorts the rows by a map from
 * node id to position in the result. A known node gains the pass number, a new one is appended
 * while there is room, and the ratios are computed once after the loop. The registered factory
 * builds one such object from the retriever, graph and config it is given.
 */
#include "vorna/retrieval/recall_deep_retriever.h"

#include <map>
#include <set>

#include "vorna/retrieval/gossip_retriever.h"

namespace vorna::retrieval {

PassRecallRetriever::PassRecallRetriever(GossipRetriever* gossip_retriever, core::MemoryGraph& graph,
                                         const core::RecursiveRetrievalConfig& config)
    : _gossip(gossip_retriever), _graph(graph), _config(config) {
  if (_gossip == nullptr) throw StateError("deep recall needs the host's retriever");
}

core::RecursiveRetrievalResult PassRecallRetriever::retrieve(const std::string& query) {
  core::RecursiveRetrievalResult result;
  // Holds positions and not pointers, because result.nodes may move its elements as it grows.
  std::map<std::string, std::size_t> index;
  std::set<std::string> clusters;
  // A limit of zero or less becomes 1, which keeps the cast from wrapping and the division for
  // volume_achieved from dividing by zero.
  const auto max_results = static_cast<std::size_t>(std::max<std::int64_t>(_config.max_total_results, 1));
  result.termination_reason = "max_passes";
  for (std::int64_t pass = 1; pass <= _config.max_passes; ++pass) {
    const auto found = _gossip->retrieve(query, _graph);
    core::RecursiveRetrievalPass record;
    record.pass_number = pass;
    record.query = query;
    for (const auto& row : found->nodes) {
      auto it = index.find(row.node_id);
      if (it != index.end()) {
        ++record.duplicate_count;
        auto& passes = result.nodes[it->second].found_in_passes;
        // A node can come up twice within one pass; the check keeps its list at {1} instead of {1,
        // 1}.
        if (passes->empty() || passes->back() != pass) passes->push_back(pass);
        continue;
      }
      // Goes on instead of leaving the loop, so that later rows for known nodes still count as
      // duplicates.
      if (result.nodes.size() >= max_results) continue;
      index.emplace(row.node_id, result.nodes.size());
      result.nodes.push_back({row.node_id, row.content, row.activation, std::vector<std::int64_t>{pass}});
      record.new_node_ids.push_back(row.node_id);
      if (row.cluster_id) clusters.insert(*row.cluster_id);
    }
    result.passes.push_back(record);
    result.total_passes = pass;
    // Tested first, so a pass that fills the result ends the run as "max_results".
    if (result.nodes.size() >= max_results) {
      result.termination_reason = "max_results";
      break;
    }
    if (record.new_node_ids.empty()) {
      result.termination_reason = "no_new_nodes";
      break;
    }
  }
  result.total_unique_nodes = static_cast<std::int64_t>(result.nodes.size());
  result.clusters_covered.assign(clusters.begin(), clusters.end());
  std::set<std::string> graph_clusters;
  for (const auto& node : _graph.all_nodes()) {
    if (node->cluster_id) graph_clusters.insert(*node->cluster_id);
  }
  result.cluster_coverage =
      graph_clusters.empty() ? 0.0 : static_cast<double>(clusters.size()) / static_cast<double>(graph_clusters.size());
  result.topic_diversity =
      result.nodes.empty() ? 0.0 : static_cast<double>(clusters.size()) / static_cast<double>(result.nodes.size());
  result.volume_achieved = static_cast<double>(result.nodes.size()) / static_cast<double>(max_results);
  return result;
}

void register_default_recall_deep_retriever() {
  core::set_recursive_retriever_factory([](GossipRetriever* gossip, core::MemoryGraph& graph, llm::LLMProvider*,
                                           const core::RecursiveRetrievalConfig& config, llm::RateLimiter*) {
    return std::make_unique<PassRecallRetriever>(gossip, graph, config);
  });
}

}  // namespace vorna::retrieval
