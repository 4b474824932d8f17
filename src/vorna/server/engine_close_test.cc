// The daemon's shutdown order (stop the wire server, close the engine, let
// go of it) while a connection thread is still inside a verb: the verb ends
// with its reply or an error map, the connection closes, the engine is
// destroyed by the last connection thread, and the store stays whole.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/base/env.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/server/rpc.h"
#include "vorna/server/setup.h"
#include "vorna/storage/storage.h"
#include "wire_client.h"

namespace vorna::server {
namespace {

using vorna::testing::RawWireClient;
using vorna::testing::TempDir;
using testing::Gate;

// The mock provider, stopping at the gate before it embeds.
class GatedProvider {
 public:
  explicit GatedProvider(std::shared_ptr<Gate> gate) : _gate(std::move(gate)) {}
  int dimension() const { return _mock.dimension(); }
  std::string model_name() const { return _mock.model_name(); }
  embeddings::Embedding embed(const std::string& text) {
    _gate->pass();
    return _mock.embed(text);
  }
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) {
    _gate->pass();
    return _mock.embed_batch(texts);
  }

 private:
  std::shared_ptr<Gate> _gate;
  embeddings::MockEmbeddingProvider _mock;
};

// The engine's own retriever, stopping at the gate before a recall.
class GatedRetriever final : public RecallRetriever {
 public:
  GatedRetriever(std::shared_ptr<Gate> gate, std::unique_ptr<RecallRetriever> inner)
      : _gate(std::move(gate)), _inner(std::move(inner)) {}
  void prepare(const std::string& query, const RetrievalContext& context) override {
    _gate->pass();
    _inner->prepare(query, context);
  }
  RetrievalRows retrieve(const std::string& query, core::MemoryGraph& graph,
                         const RetrievalContext& context) override {
    return _inner->retrieve(query, graph, context);
  }

 private:
  std::shared_ptr<Gate> _gate;
  std::unique_ptr<RecallRetriever> _inner;
};

// Signals once the engine has let go of the booted store, which is the last
// of its members to go.
struct Released {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void signal() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

TEST(EngineCloseTest, CloseWhileAConnectionIsInsideAVerbIsSafe) {
  struct Case {
    const char* name;
    const char* method;
    Json params;
  };
  // The writing verb stops in the provider with the writer lock held, the
  // reading verb in the retriever's preparation.
  const Case cases[] = {
      {"a writing verb holding the writer lock", "sdk_remember", Json{{"content", "written while closing"}}},
      {"a reading verb", "sdk_recall", Json{{"query", "seed memory"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = (dir / "db" / "vorna_memory.db").string();
    ScopedEnv env;
    env.unset("VORNA_STORAGE_KEY_SOURCE").unset("VORNA_STORAGE_KEY_COMMAND").unset("VORNA_RECOVERY_KEY");
    env.unset("KELO_RECOVERY_KEY").unset("VORNA_ALLOW_PLAINTEXT").set("VORNA_STORAGE_PASSWORD", "closing passphrase");
    env.set(retrieval::RERANK_ENV, "0").set("HF_HUB_OFFLINE", "1").set("HF_HOME", (dir / "hf").string());

    auto released = std::make_shared<Released>();
    std::shared_ptr<StorageBoot> booted = open_server_storage(db);
    ASSERT_TRUE(booted->encrypted);
    // The engine's hold on the boot ends in this deleter, on whichever
    // thread drops the engine last.
    std::shared_ptr<StorageBoot> boot(booted.get(), [booted, released](StorageBoot*) mutable {
      booted.reset();
      released->signal();
    });
    booted.reset();

    auto gate = std::make_shared<Gate>();
    EngineCollaborators collaborators;
    collaborators.provider = [gate] { return embeddings::EmbeddingProvider(std::make_shared<GatedProvider>(gate)); };
    collaborators.retriever = [gate](EmbeddingService& service) {
      return std::make_unique<GatedRetriever>(gate, default_retriever(service));
    };
    auto engine = std::make_shared<VornaEngine>(db, "mock", std::move(boot), collaborators);
    engine->initialize();
    ASSERT_FALSE(engine->remember("seed memory").contains("error"));

    RpcServerOptions options;
    options.discovery_dir = (dir / "runtime").string();
    auto server = std::make_unique<VornaRpcServer>(engine, options);
    server->start();
    RawWireClient client(server->port());
    Json request = Json::object();
    request["id"] = 7;
    request["method"] = c.method;
    request["params"] = c.params;
    request["auth_token"] = server->auth_token();
    gate->arm();
    client.send(json_dump(request) + "\n");
    gate->wait_entered();

    // The daemon's shutdown steps, then it lets go of both.
    server->stop();
    engine->close();
    engine.reset();
    server.reset();
    gate->open();

    const Json answer = client.read_json();
    EXPECT_EQ(answer["id"], 7);
    // Either the verb's reply or its error map, never a dropped connection.
    ASSERT_TRUE(answer.contains("result")) << json_dump(answer);
    EXPECT_TRUE(answer["result"].is_object()) << json_dump(answer);
    EXPECT_TRUE(client.closed_by_server());
    released->wait();

    // The store opens again with nothing written before the close lost, and
    // holds the verb's memory exactly when its reply says it was stored.
    std::shared_ptr<StorageBoot> again = open_server_storage(db);
    std::int64_t seeds = 0;
    std::int64_t late = 0;
    for (const auto& node : again->backend->load_all_nodes()) {
      if (node->content == "seed memory") ++seeds;
      if (node->content == "written while closing") ++late;
    }
    EXPECT_EQ(seeds, 1);
    const bool stored = std::string(c.method) == "sdk_remember" && !answer["result"].contains("error");
    EXPECT_EQ(late, stored ? 1 : 0) << json_dump(answer);
    again->backend->close();
  }
}

}  // namespace
}  // namespace vorna::server
