#pragma once

// Fakes and a fixture for the engine's tests: a store in a temporary
// directory, the mock provider, a scripted retriever and reranker.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/core/graph.h"
#include "vorna/server/engine.h"
#include "vorna/storage/storage.h"

namespace vorna::server::testing {

// Records every retrieval; answers `rows` when set, else one row per
// retrievable node of the graph in node-map order.
class RecordingRetriever final : public RecallRetriever {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<RetrievalContext> contexts;
    std::vector<std::string> queries;
    std::optional<RetrievalRows> rows;
  };
  explicit RecordingRetriever(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

  RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                         const RetrievalContext& context) override {
    std::lock_guard guard(_shared->mutex);
    _shared->contexts.push_back(context);
    _shared->queries.push_back(query);
    if (_shared->rows) return *_shared->rows;
    RetrievalRows rows;
    for (const auto& node : graph.all_nodes()) {
      if (!node->is_retrievable()) continue;
      rows.push_back(Json{{"node_id", node->id}, {"content", node->content}, {"activation", 0.5},
                          {"raw_similarity", 0.7}});
      if (static_cast<std::int64_t>(rows.size()) >= context.max_results) break;
    }
    return rows;
  }

 private:
  std::shared_ptr<Shared> _shared;
};

// A cross-encoder stage whose switch, availability and depth are set by the test.
class ScriptedReranker final : public RecallReranker {
 public:
  struct Shared {
    std::atomic<bool> enabled{false};
    std::atomic<bool> available{false};
    std::atomic<std::int64_t> depth{40};
    std::atomic<int> calls{0};
    std::atomic<bool> reverse{false};
  };
  explicit ScriptedReranker(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}
  bool enabled() override { return _shared->enabled; }
  bool available() override { return _shared->available; }
  void prewarm() override {}
  std::int64_t depth() override { return _shared->depth; }
  std::int64_t superseded_penalty() override { return 4; }
  RetrievalRows rerank_pool(const std::string&, const RetrievalRows& pool, const NodeLookupFn&,
                            std::int64_t) override {
    ++_shared->calls;
    RetrievalRows out = pool;
    if (_shared->reverse) std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  std::shared_ptr<Shared> _shared;
};

// An engine over a file store in a temporary directory with the mock
// provider and the scripted collaborators.
class EngineTest : public ::testing::Test {
 protected:
  vorna::testing::TempDir _dir;
  std::shared_ptr<RecordingRetriever::Shared> _retrieval = std::make_shared<RecordingRetriever::Shared>();
  std::shared_ptr<ScriptedReranker::Shared> _rerank = std::make_shared<ScriptedReranker::Shared>();

  std::string db_path() const { return (_dir / "vorna.db").string(); }

  EngineCollaborators collaborators() {
    EngineCollaborators c;
    auto retrieval = _retrieval;
    auto rerank = _rerank;
    c.retriever = [retrieval](EmbeddingService&) { return std::make_unique<RecordingRetriever>(retrieval); };
    c.reranker = [rerank] { return std::make_unique<ScriptedReranker>(rerank); };
    return c;
  }

  std::unique_ptr<VornaEngine> make_engine(std::shared_ptr<StorageBoot> boot = nullptr) {
    return std::make_unique<VornaEngine>(db_path(), "mock", std::move(boot), collaborators());
  }

  // Adds an ACTIVE node to the engine's graph, store and matrix.
  static NodePtr add_memory(VornaEngine& engine, const std::string& content,
                            const std::function<void(core::MemoryNode&)>& shape = {}) {
    engine.initialize();
    auto node = std::make_shared<core::MemoryNode>();
    node->content = content;
    node->state = core::NodeState::ACTIVE;
    if (shape) shape(*node);
    const auto embedded = engine.service().embed_text(content);
    const std::vector<float> vector(embedded.begin(), embedded.end());
    node->content_embedding = vector;
    std::lock_guard guard(engine.graph().access_mutex());
    engine.graph().add_node(node, true);
    engine.storage()->save_node(node);
    engine.service().embedding_matrix().add(node->id, vector);
    return node;
  }

  // Adds and stores an edge between two nodes.
  static EdgePtr add_edge(VornaEngine& engine, const std::string& from, const std::string& to,
                          core::RelationshipType type = core::RelationshipType::SEMANTIC) {
    auto edge = std::make_shared<core::MemoryEdge>();
    edge->source_node = from;
    edge->target_node = to;
    edge->relationship.type = type;
    std::lock_guard guard(engine.graph().access_mutex());
    engine.graph().add_edge(edge);
    engine.storage()->save_edge(edge);
    return edge;
  }
};

}  // namespace vorna::server::testing
