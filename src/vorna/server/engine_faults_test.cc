// The engine's answers where a verb used to misreport: a store that does not
// take a write, an ambiguous id prefix, ids of the wrong type at the wire,
// a status without the model, and memories that arrive without vectors.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/core/graph.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::server {
namespace {

using testing::EngineTest;

// A store that refuses (false) or fails (throws) the node or edge writes
// the test picks.
class RefusingBackend : public storage::SQLiteBackend {
 public:
  enum class Mode { TAKE, REFUSE, THROW };
  Mode nodes = Mode::TAKE;
  Mode edges = Mode::TAKE;

  bool save_node(const NodePtr& node) override {
    if (nodes == Mode::REFUSE) return false;
    if (nodes == Mode::THROW) throw Error("disk refused the write");
    return SQLiteBackend::save_node(node);
  }
  bool save_edge(const EdgePtr& edge) override {
    if (edges == Mode::REFUSE) return false;
    if (edges == Mode::THROW) throw Error("disk refused the edge");
    return SQLiteBackend::save_edge(edge);
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

class EngineFaultTest : public EngineTest {
 protected:
  std::shared_ptr<RefusingBackend> _store;

  std::unique_ptr<VornaEngine> make_refusing_engine() {
    auto boot = std::make_shared<StorageBoot>();
    _store = std::shared_ptr<RefusingBackend>(storage::SQLiteBackend::open<RefusingBackend>(db_path()));
    boot->backend = _store;
    return make_engine(boot);
  }

  // An engine over the same file, as the next start would open it.
  std::unique_ptr<VornaEngine> reopen() {
    _store->close();
    auto engine = make_engine();
    engine->initialize();
    return engine;
  }
};

// ---- write failures -------------------------------------------------------------------------------

TEST_F(EngineFaultTest, AWriteTheStoreDoesNotTakeIsAnErrorAndIsUndone) {
  for (const auto mode : {RefusingBackend::Mode::REFUSE, RefusingBackend::Mode::THROW}) {
    SCOPED_TRACE(mode == RefusingBackend::Mode::REFUSE ? "refused" : "thrown");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path() + suffix);
    auto engine = make_refusing_engine();
    auto a = add_memory(*engine, "the river runs north through the valley");
    auto b = add_memory(*engine, "the river runs south through the valley");
    const auto before_b = engine->show(b->id);

    _store->nodes = mode;
    const Json retracted = engine->retract(a->id);
    EXPECT_EQ(retracted["error_type"], "backend_error");
    EXPECT_EQ(engine->show(a->id)["state"], "active");

    // The content is held all the same: its holder answers, uncorroborated.
    const Json corroborated = engine->remember("the river runs north through the valley");
    EXPECT_EQ(corroborated.value("node_id", ""), a->id) << json_dump(corroborated);

    const Json contradicted = engine->connect(a->id, b->id, "contradicts");
    EXPECT_EQ(contradicted["error_type"], "backend_error");
    EXPECT_EQ(engine->status()["edge_count"], 0);
    EXPECT_EQ(engine->show(b->id)["confidence"], before_b["confidence"]);

    _store->nodes = RefusingBackend::Mode::TAKE;
    _store->edges = mode;
    EXPECT_EQ(engine->connect(a->id, b->id, "supports")["error_type"], "backend_error");
    EXPECT_EQ(engine->status()["edge_count"], 0);

    // Nothing the client was told failed comes back at the next start.
    auto next = reopen();
    EXPECT_EQ(next->show(a->id)["state"], "active");
    EXPECT_EQ(next->status()["edge_count"], 0);
    for (const char* key : {"classification", "confidence"}) {
      EXPECT_EQ(next->show(a->id)[key], engine->show(a->id)[key]) << key;
      EXPECT_EQ(next->show(b->id)[key], before_b[key]) << key;
    }
  }
}

// ---- ambiguous prefixes ----------------------------------------------------------------------------

TEST_F(EngineFaultTest, ChangingVerbsRefuseAPrefixThatNamesSeveralMemories) {
  auto engine = make_engine();
  const auto shaped = [](const std::string& id) { return [id](core::MemoryNode& n) { n.id = id; }; };
  add_memory(*engine, "first memory of the pair", shaped("abc-1"));
  add_memory(*engine, "second memory of the pair", shaped("abc-2"));
  add_memory(*engine, "a memory whose id is a prefix", shaped("abc"));
  add_memory(*engine, "a lone memory", shaped("zed-1"));

  const std::string message = "Node id prefix 'ab' is ambiguous: it matches 3 memories; give more of the id";
  for (const Json& reply : {engine->forget("ab"), engine->retract("ab"), engine->supersede("ab", "zed"),
                            engine->supersede("zed", "ab"), engine->connect("ab", "zed"),
                            engine->connect("zed", "ab")}) {
    SCOPED_TRACE(json_dump(reply));
    EXPECT_EQ(reply["error"], message);
    EXPECT_EQ(reply["error_type"], "ambiguous_id");
  }
  EXPECT_EQ(engine->status()["node_count"], 4);
  EXPECT_EQ(engine->status()["edge_count"], 0);
  // An exact id wins over the longer ids it begins; a unique prefix resolves.
  EXPECT_EQ(engine->retract("ABC")["node_id"], "abc");
  EXPECT_EQ(engine->retract("abc-2")["node_id"], "abc-2");
  EXPECT_EQ(engine->forget("zed")["erased_node_ids"], Json::array({"zed-1"}));
  // Reading verbs keep taking the first match.
  EXPECT_EQ(engine->show("ab")["id"], "abc-1");
}

TEST_F(EngineFaultTest, AnIdThatDiffersOnlyInCaseNamesItsOwnMemory) {
  auto engine = make_engine();
  const auto shaped = [](const std::string& id) { return [id](core::MemoryNode& n) { n.id = id; }; };
  const std::string upper = "ABCDEF01-0000-4000-8000-00000000000A";
  const std::string lower = "abcdef01-0000-4000-8000-00000000000a";
  add_memory(*engine, "the upper-case memory", shaped(upper));
  add_memory(*engine, "the lower-case memory", shaped(lower));
  add_memory(*engine, "a memory alone in its case", shaped("Lone-0001"));

  // Byte for byte, each id is its own memory, for reading and changing verbs.
  EXPECT_EQ(engine->show(upper)["content"], "the upper-case memory");
  EXPECT_EQ(engine->show(lower)["content"], "the lower-case memory");
  EXPECT_EQ(engine->retract(upper)["node_id"], upper);
  EXPECT_EQ(engine->show(lower)["state"], "active");
  // Matching neither exactly, and both case aside: no guess, and the
  // refusal says what tells them apart (no more of a whole id can be given).
  const std::string mixed = "AbCdEf01-0000-4000-8000-00000000000a";
  for (const Json& reply : {engine->forget(mixed), engine->retract(mixed), engine->supersede(mixed, "Lone-0001"),
                            engine->connect("Lone-0001", mixed)}) {
    SCOPED_TRACE(json_dump(reply));
    EXPECT_EQ(reply["error_type"], "ambiguous_id");
    EXPECT_EQ(reply["error"], "Node id '" + mixed +
                                  "' matches 2 memories whose ids differ only in letter case; give the exact id, in "
                                  "its own case, to name one of them");
  }
  // A whole id in another case names the one memory it matches.
  EXPECT_EQ(engine->retract("lone-0001")["node_id"], "Lone-0001");
  const Json forgotten = engine->forget(upper);
  EXPECT_EQ(forgotten["erased_node_ids"], Json::array({upper}));
  EXPECT_EQ(engine->show(lower)["content"], "the lower-case memory");
  EXPECT_EQ(engine->show(upper)["content"], "the lower-case memory");  // the one left that matches, case aside
}

// ---- wire types ----------------------------------------------------------------------------------------

// A parameter of a type its verb cannot use is refused before the verb
// runs, so that the wire answers it as a failed request; null reads as
// none (an id that names no memory).
TEST_F(EngineFaultTest, ParametersOfTheWrongTypeAreRefusedBeforeTheVerbRuns) {
  auto engine = make_engine();
  auto node = add_memory(*engine, "a memory to point at");
  const Json number = 7;
  const Json list = Json::array({node->id});
  struct Refused {
    const char* name;
    std::function<Json()> call;
    std::string message;
  };
  const Refused refused[] = {
      {"show number", [&] { return engine->sdk_show(number); }, "node_id must be text, not the number 7"},
      {"retract list", [&] { return engine->sdk_retract(list, ""); }, "node_id must be text, not a list"},
      {"retract reason", [&] { return engine->sdk_retract(node->id, number); }, "reason must be text, not the number 7"},
      {"forget number", [&] { return engine->sdk_forget(number, "", false); }, "node_id must be text, not the number 7"},
      {"supersede number", [&] { return engine->sdk_supersede(node->id, number); },
       "successor_id must be text, not the number 7"},
      {"connect list target", [&] { return engine->sdk_connect(node->id, list, "semantic"); },
       "target_id must be text, not a list"},
      {"connect null relation", [&] { return engine->sdk_connect(node->id, node->id, nullptr); },
       "relation must be text, not null"},
      {"connect number relation", [&] { return engine->sdk_connect(node->id, node->id, number); },
       "relation must be text, not the number 7"},
      {"nodes limit text", [&] { return engine->sdk_nodes("", "abc", nullptr); },
       "limit must be a whole number, not the text \"abc\""},
      {"nodes limit null", [&] { return engine->sdk_nodes("", nullptr, nullptr); }, "limit must be a whole number, not null"},
      {"nodes filter", [&] { return engine->sdk_nodes(number, 20, nullptr); }, "filter_type must be text, not the number 7"},
      {"nodes cursor", [&] { return engine->sdk_nodes("retracted", 20, number); }, "cursor must be text, not the number 7"},
      {"recall limit", [&] { return engine->sdk_recall("memory", Json::object(), ""); },
       "limit must be a whole number, not an object"},
      {"recall query", [&] { return engine->sdk_recall(list, 5, ""); }, "query must be text, not a list"},
      {"search limit", [&] { return engine->sdk_search("memory", false, "five"); },
       "limit must be a whole number, not the text \"five\""},
      {"search pattern", [&] { return engine->sdk_search(false, false, 5); }, "pattern must be text, not false"},
      {"remember content", [&] { return engine->sdk_remember(Json(0), "", "user", "", nullptr, "", "", ""); },
       "content must be text, not the number 0"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const WrongTypeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  // Null ids name no memory; values that read as a whole number serve.
  for (const Json& reply : {engine->sdk_show(nullptr), engine->sdk_retract(nullptr, nullptr),
                            engine->sdk_supersede(nullptr, node->id), engine->sdk_connect(nullptr, node->id, "semantic")}) {
    EXPECT_EQ(reply["error_type"], "not_found") << json_dump(reply);
  }
  EXPECT_EQ(engine->sdk_nodes(nullptr, "5", nullptr)["total"], 1);
  EXPECT_EQ(engine->sdk_nodes("all", 2.0, nullptr)["nodes"].size(), 1u);
  EXPECT_EQ(engine->show(node->id)["state"], "active");
  EXPECT_EQ(engine->status()["edge_count"], 0);
}

// ---- status without the model --------------------------------------------------------------------------

// A provider whose model cannot be loaded: it knows its name (the mock's,
// which the stores of these tests were made under), nothing more.
struct ModelMissingProvider {
  int dimension() { throw Error("the embedding model is not in the model cache"); }
  std::string model_name() { return "mock-384d"; }
  embeddings::Embedding embed(const std::string&) { throw Error("the embedding model is not in the model cache"); }
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>&) {
    throw Error("the embedding model is not in the model cache");
  }
};

TEST_F(EngineFaultTest, StatusAnswersWhenTheModelIsMissing) {
  {
    auto engine = make_engine();
    add_memory(*engine, "stored while the model was there");
    engine->close();
  }
  EngineCollaborators c = collaborators();
  c.provider = [] { return embeddings::EmbeddingProvider(std::make_shared<ModelMissingProvider>()); };
  auto boot = std::make_shared<StorageBoot>();
  boot->backend = std::shared_ptr<storage::SQLiteBackend>(storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path()));
  VornaEngine engine(db_path(), "sentence-transformers", boot, c);
  const Json status = engine.status();
  EXPECT_FALSE(status.contains("error")) << json_dump(status);
  EXPECT_EQ(status["node_count"], 1);
  EXPECT_EQ(status["edge_count"], 0);
  EXPECT_EQ(status["embedding_model"], "mock-384d");
  EXPECT_EQ(status["embedding_dimension"], 0);
  EXPECT_EQ(status["embedding_available"], false);
  EXPECT_EQ(status["embedding_error"], "the embedding model is not in the model cache");
}

// ---- memories without vectors -------------------------------------------------------------------------

// Writes `count` memories straight into the store without vectors, as an
// import of an export file leaves them.
std::vector<std::string> store_without_vectors(const std::string& db_path, int count) {
  auto store = std::shared_ptr<storage::SQLiteBackend>(storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path));
  std::vector<NodePtr> nodes;
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    auto node = std::make_shared<core::MemoryNode>();
    node->content = "imported memory number " + std::to_string(i) + " about topic " + std::to_string(i * 7919 % 1000);
    node->state = core::NodeState::ACTIVE;
    texts.push_back(node->content);
    nodes.push_back(std::move(node));
  }
  EXPECT_EQ(store->save_nodes_bulk(nodes), count);
  store->close();
  return texts;
}

TEST_F(EngineFaultTest, MemoriesWithoutVectorsAreEmbeddedAfterTheStartAndRecalledByTheirText) {
  const std::vector<std::string> texts = store_without_vectors(db_path(), 1000);
  {
    VornaEngine engine(db_path(), "mock");
    engine.initialize();
    EXPECT_EQ(engine.status()["embedded_count"], 0);
    EXPECT_EQ(engine.recall(texts[3], 1)["returned"], 0);
    engine.start_embedding_backfill();
    engine.wait_embedding_backfill();
    const Json status = engine.status();
    EXPECT_EQ(status["embedded_count"], 1000);
    EXPECT_EQ(status["embedding_backlog"], 0);
    for (const auto& text : texts) {
      const Json reply = engine.recall(text, 1);
      ASSERT_EQ(reply["returned"], 1) << text;
      ASSERT_EQ(reply["nodes"][0]["content"], text);
    }
    engine.close();
  }
  // The vectors were stored: the next start has them without embedding.
  VornaEngine again(db_path(), "mock");
  again.initialize();
  EXPECT_EQ(again.status()["embedded_count"], 1000);
  again.start_embedding_backfill();
  again.wait_embedding_backfill();
  EXPECT_EQ(again.status()["embedding_backlog"], 0);
}

// The verbs go on while the backfill runs: nothing a verb erased gets a
// vector back, and every memory that stands ends with one, in memory and in
// the store.
TEST_F(EngineFaultTest, VerbsRunBesideTheBackfillAndNothingErasedComesBack) {
  const std::vector<std::string> texts = store_without_vectors(db_path(), 600);
  std::vector<std::string> forgotten;
  {
    VornaEngine engine(db_path(), "mock");
    engine.initialize();
    std::vector<std::string> ids;
    {
      std::lock_guard guard(engine.graph().access_mutex());
      ids = engine.graph().node_ids();
    }
    ASSERT_EQ(ids.size(), 600u);
    engine.start_embedding_backfill();
    for (int i = 0; i < 20; ++i) {
      const std::string& id = ids[static_cast<std::size_t>(i) * 29];
      ASSERT_FALSE(engine.forget(id).contains("error"));
      forgotten.push_back(id);
      ASSERT_FALSE(engine.remember("written while the backfill runs, number " + std::to_string(i)).contains("error"));
      (void)engine.recall(texts[static_cast<std::size_t>(i) * 31], 3);
    }
    engine.wait_embedding_backfill();
    const Json status = engine.status();
    EXPECT_EQ(status["node_count"], 600);
    EXPECT_EQ(status["embedded_count"], 600);
    EXPECT_EQ(status["embedding_backlog"], 0);
    for (const auto& id : forgotten) EXPECT_FALSE(engine.service().embedding_matrix().has(id)) << id;
    engine.close();
  }
  VornaEngine again(db_path(), "mock");
  again.initialize();
  EXPECT_EQ(again.status()["node_count"], 600);
  EXPECT_EQ(again.status()["embedded_count"], 600);
  for (const auto& id : forgotten) EXPECT_EQ(again.show(id)["error_type"], "not_found") << id;
}

TEST_F(EngineFaultTest, ABackfillWhoseModelFailsLeavesTheMemoriesWaiting) {
  store_without_vectors(db_path(), 10);
  EngineCollaborators c = collaborators();
  c.provider = [] { return embeddings::EmbeddingProvider(std::make_shared<ModelMissingProvider>()); };
  auto boot = std::make_shared<StorageBoot>();
  boot->backend = std::shared_ptr<storage::SQLiteBackend>(storage::SQLiteBackend::open<storage::SQLiteBackend>(db_path()));
  VornaEngine engine(db_path(), "sentence-transformers", boot, c);
  engine.initialize();
  engine.start_embedding_backfill();
  engine.wait_embedding_backfill();
  const Json status = engine.status();
  EXPECT_EQ(status["embedding_backlog"], 10);
  EXPECT_EQ(status["embedded_count"], 0);
  EXPECT_EQ(status["node_count"], 10);
}

}  // namespace
}  // namespace vorna::server
