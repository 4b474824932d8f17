/*
 * Runs a deep recall on a two-node graph through core::run_recall_deep and the registered factory,
 * with embeddings fixed so that both nodes match every query equally. Host supplies the graph and
 * the retriever, which may be null for the failure case. The factory setting outlives a single
 * run, so the test resets it after each use.
 */
#include "vorna/retrieval/recall_deep_retriever.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/base/vector_math.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::retrieval {
namespace {

using NodePtr = std::shared_ptr<core::MemoryNode>;

// Every text embeds to one fixed vector; nodes carry their own.
class FixedEmbeddings : public EmbeddingServiceProtocol {
 public:
  std::vector<double> embed_text(const std::string&) override { return {1, 0, 0, 0}; }
  ScoredNodes search_by_text(const std::string& query, std::span<const NodePtr> candidates, std::int64_t top_k,
                             double threshold, const embeddings::IdSetView* candidate_ids,
                             const core::NodeMap* node_lookup) override {
    const auto q = embed_text(query);
    std::vector<NodePtr> pool;
    // The id set can be used only together with the lookup that turns ids into nodes; if either is
    // null, the candidate span is searched.
    if (candidate_ids && node_lookup) {
      candidate_ids->for_each([&](const std::string& id) {
        if (auto n = node_lookup->get_raw(id)) pool.push_back(n);
      });
    } else {
      pool.assign(candidates.begin(), candidates.end());
    }
    ScoredNodes out;
    for (const auto& n : pool) {
      if (!n->content_embedding) continue;
      std::vector<double> v(n->content_embedding->begin(), n->content_embedding->end());
      // Maps the cosine from -1..1 to 0..1: equal directions give 1, orthogonal ones 0.5.
      const double sim = (cosine_similarity(q, v) + 1.0) / 2.0;
      if (sim >= threshold) out.emplace_back(n, sim);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // Cuts after the sort, so the lowest scores go; among equal scores the later ones in the pool
    // go.
    if (static_cast<std::int64_t>(out.size()) > top_k) out.resize(static_cast<std::size_t>(top_k));
    return out;
  }
};

class Host : public core::ViewHost {
 public:
  explicit Host(GossipRetriever* retriever) : _retriever(retriever) {}
  core::MemoryGraph graph_;
  core::MemoryGraph& graph() override { return graph_; }
  NodePtr get_node(const std::string& id) override { return graph_.get_node_thin(id); }
  std::int64_t node_count() override { return static_cast<std::int64_t>(graph_.all_nodes().size()); }
  GossipRetriever* retriever() override { return _retriever; }

 private:
  GossipRetriever* _retriever;
};

TEST(PassRecallRetrieverTest, StopsAfterAPassWithNoNewNode) {
  GossipRetriever gossip(std::make_shared<FixedEmbeddings>());
  Host host(&gossip);
  for (const char* id : {"a", "b"}) {
    auto node = core::graph_testing::make_node(id, std::string("content of ") + id);
    node->content_embedding = std::vector<float>{1, 0, 0, 0};
    host.graph_.add_node(node, true, false);
  }
  register_default_recall_deep_retriever();
  // Declared after host, so the mutex is released before the graph is destroyed.
  std::lock_guard lock(host.graph_.access_mutex());
  const auto result = core::run_recall_deep(host, "query", 4, 15);
  // Reset before the checks, because a failing ASSERT_EQ leaves the test at once and would keep
  // the factory registered.
  core::set_recursive_retriever_factory(nullptr);
  ASSERT_EQ(result.nodes.size(), 2U);
  // Pass 1 finds a and b, and pass 2 finds the same two, which makes two duplicates and no new
  // node. The run therefore ends at 2 nodes, well below the limit of 15.
  EXPECT_EQ(result.total_passes, 2);
  EXPECT_EQ(result.total_unique_nodes, 2);
  EXPECT_EQ(result.termination_reason, "no_new_nodes");
  EXPECT_EQ(result.passes[0].new_node_ids.size(), 2U);
  EXPECT_EQ(result.passes[1].duplicate_count, 2);
  EXPECT_FALSE(result.passes[1].llm_used);
  EXPECT_EQ(result.nodes[0].found_in_passes, (std::vector<std::int64_t>{1, 2}));
  EXPECT_DOUBLE_EQ(result.volume_achieved, 2.0 / 15.0);

  Host no_retriever(nullptr);
  register_default_recall_deep_retriever();
  EXPECT_THROW(core::run_recall_deep(no_retriever, "query"), StateError);
  core::set_recursive_retriever_factory(nullptr);
}

}  // namespace
}  // namespace vorna::retrieval
