#pragma once

// Fakes and a fixture for the engine's tests: a store in a temporary
// directory, the mock provider, a recording retriever and a cross-encoder
// runtime that never reaches for a model file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/base/env.h"
#include "vorna/core/graph.h"
#include "vorna/server/engine.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encryption.h"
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
    std::function<void()> beside_embed;  // called as the query is embedded; set before the recall
  };
  explicit RecordingRetriever(std::shared_ptr<Shared> shared) : _shared(std::move(shared)) {}

  void embed_query(const std::string& /*query*/) override {
    if (_shared->beside_embed) _shared->beside_embed();
  }

  RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                         const RetrievalContext& context) override {
    std::lock_guard graph_guard(graph.access_mutex());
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

// A cross-encoder runtime for tests: present or not as the test says; its
// network scores a text by its length, so longer texts rank first.
class FakeCrossEncoderRuntime final : public retrieval::CrossEncoderRuntime {
 public:
  class Network final : public retrieval::CrossEncoderNetwork {
   public:
    explicit Network(FakeCrossEncoderRuntime& owner) : _owner(owner) {}
    std::string device_kind() const override { return "cpu"; }
    void to_half() override {}
    std::vector<double> predict(const std::vector<std::pair<std::string, std::string>>& pairs) override {
      ++_owner.predictions;
      if (_owner.beside_predict) _owner.beside_predict();
      std::vector<double> scores;
      for (const auto& pair : pairs) scores.push_back(static_cast<double>(pair.second.size()));
      return scores;
    }

   private:
    FakeCrossEncoderRuntime& _owner;
  };

  bool probe() const override { return present; }
  std::unique_ptr<retrieval::CrossEncoderNetwork> load(const std::string& model_id, bool) override {
    if (!present) throw StateError("no cross-encoder " + model_id);
    return std::make_unique<Network>(*this);
  }

  std::atomic<bool> present{false};
  std::atomic<int> predictions{0};
  std::function<void()> beside_predict;  // called as each prediction starts; set before the recall
};

// An engine over a file store in a temporary directory with the mock
// provider, the recording retriever and the fake cross-encoder runtime.
// Where a test double stops, once armed, until the test lets it go: the
// first pass() after arm() waits there; every other pass() goes through.
class Gate {
 public:
  explicit Gate(bool armed = false) : _armed(armed) {}
  void arm() {
    std::lock_guard lock(_mutex);
    _armed = true;
  }
  void pass() {
    std::unique_lock lock(_mutex);
    if (!_armed) return;
    _armed = false;
    _entered = true;
    _cv.notify_all();
    _cv.wait(lock, [this] { return _open; });
  }
  void wait_entered() {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [this] { return _entered; });
  }
  // wait_entered for `limit` at most; whether a pass() got there.
  bool wait_entered_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, limit, [this] { return _entered; });
  }
  void open() {
    {
      std::lock_guard lock(_mutex);
      _open = true;
    }
    _cv.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _armed = false;
  bool _entered = false;
  bool _open = false;
};

// A store encryption manager unlocked with a fixed test key.
inline std::shared_ptr<storage::StorageEncryptionManager> unlocked_manager() {
  auto manager = std::make_shared<storage::StorageEncryptionManager>();
  storage::EncryptionManagerInternals::activate_dek(*manager, std::string(32, '\x11'));
  EXPECT_EQ(manager->state(), storage::StorageEncryptionState::UNLOCKED);
  return manager;
}

// The boot of an encrypted store at `path`, unlocked with the test key.
inline std::shared_ptr<StorageBoot> encrypted_boot(const std::string& path) {
  auto manager = unlocked_manager();
  auto boot = std::make_shared<StorageBoot>();
  boot->backend = storage::EncryptedSQLiteBackend::open(path, manager);
  boot->encryption_manager = manager;
  boot->encrypted = true;
  return boot;
}

class EngineTest : public ::testing::Test {
 protected:
  vorna::testing::TempDir _dir;
  std::shared_ptr<RecordingRetriever::Shared> _retrieval = std::make_shared<RecordingRetriever::Shared>();
  std::shared_ptr<FakeCrossEncoderRuntime> _cross_encoder = std::make_shared<FakeCrossEncoderRuntime>();
  ScopedEnv _rerank_env;

  void SetUp() override {
    // Reranking stays off unless a test switches it on.
    retrieval::set_cross_encoder_runtime(_cross_encoder);
    _rerank_env.set(retrieval::RERANK_ENV, "0");
  }
  void TearDown() override { retrieval::set_cross_encoder_runtime(nullptr); }

  // Switches reranking on with the fake cross-encoder present or absent.
  void rerank_on(bool present) {
    _rerank_env.set(retrieval::RERANK_ENV, "1");
    _cross_encoder->present = present;
  }

  std::string db_path() const { return (_dir / "vorna.db").string(); }

  EngineCollaborators collaborators() {
    EngineCollaborators c;
    auto retrieval = _retrieval;
    c.retriever = [retrieval](EmbeddingService&) { return std::make_unique<RecordingRetriever>(retrieval); };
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
