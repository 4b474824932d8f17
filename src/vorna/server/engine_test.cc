/*
 * Exercises the engine apart from its removal verbs: start and close, error replies, id
 * resolution, the extension slot, and the reading verbs status, nodes, show and search. Most tests
 * build an engine through the fixture, add memories with add_memory and compare the JSON reply,
 * often including its key order. Tests about booting first write a store, close it, and open a
 * second engine on the same file, since only then do nodes come from stored records. Where a test
 * touches the graph directly it holds the graph's access mutex, and LogCapture shows what was
 * logged on the way.
 */
#include "vorna/server/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/server/setup.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::server {
namespace {

using testing::EngineTest;
using testing::unlocked_manager;

// Returns the keys in the order the map iterates them, so a test can compare the order of a
// reply's keys and not just which ones it has.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- Lifecycle ------------------------------------------------------------------------------------

TEST_F(EngineTest, InitializesOnFirstUseAndLogsItsSummary) {
  auto engine = make_engine();
  EXPECT_FALSE(engine->is_initialized());
  LogCapture capture;
  // Building the engine does not start it; the first verb does, here status.
  engine->status();
  EXPECT_TRUE(engine->is_initialized());
  const auto lines = capture.messages("vorna.server.engine");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "VornaEngine initialized (0 nodes, provider=mock, extension=off, storage=plaintext)");
  // A second initialize does nothing and logs nothing.
  capture.clear();
  // The capture was cleared first, so a line here could only come from this repeated call.
  engine->initialize();
  EXPECT_TRUE(capture.messages("vorna.server.engine").empty());
}

TEST_F(EngineTest, AFailedStartIsRetriedByTheNextVerb) {
  {
    auto store = storage::SQLiteBackend::open(db_path());
    // Records a model other than the mock provider's as the one that made the stored vectors,
    // which the start refuses.
    store->set_meta_value(storage::SQLiteBackend::EMBEDDING_MODEL_META_KEY, "all-MiniLM-L6-v2");
    store->close();
  }
  auto engine = make_engine();
  // A failed start comes out of the verb as an exception, not as an error map, and leaves the
  // engine uninitialized so that a later verb can try again.
  EXPECT_THROW(engine->status(), InvalidValueError);
  EXPECT_FALSE(engine->is_initialized());
  {
    auto store = storage::SQLiteBackend::open(db_path());
    // Once the recorded model is the mock provider's own, the same engine object starts; no new
    // one has to be built.
    store->set_meta_value(storage::SQLiteBackend::EMBEDDING_MODEL_META_KEY, "mock-384d");
    store->close();
  }
  const Json reply = engine->status();
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_TRUE(engine->is_initialized());
}

// A store whose close always fails.
class FailingCloseBackend : public storage::SQLiteBackend {
 public:
  void close() override {
    // The real close runs first, so the connection is given up properly and only the answer to the
    // caller is a failure.
    SQLiteBackend::close();
    throw Error("close refused");
  }

 private:
  // Lets SQLiteBackend::open<FailingCloseBackend>() reach the private constructors taken over
  // below.
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

TEST_F(EngineTest, CloseAlwaysLocksTheKeyAndNeverThrows) {
  auto boot = std::make_shared<StorageBoot>();
  boot->backend = storage::SQLiteBackend::open<FailingCloseBackend>(db_path());
  boot->encryption_manager = unlocked_manager();
  boot->encrypted = true;
  auto engine = make_engine(boot);
  LogCapture capture;
  const auto logger = get_logger("vorna.server.engine");
  const auto level = logger->level();
  // Lowered so that the line about the failed close is not filtered out before the capture sees
  // it, and put back further down for later tests.
  logger->set_level(spdlog::level::debug);
  engine->initialize();
  EXPECT_TRUE(capture.contains("storage=encrypted"));
  engine->close();
  // The key is locked although closing the store raised: a failure in the first step must not skip
  // the second.
  EXPECT_TRUE((boot->encryption_manager->state() == storage::StorageEncryptionState::LOCKED));
  EXPECT_TRUE(capture.contains("VornaEngine storage close failed"));
  logger->set_level(level);
  engine->close();  // twice: both steps again, no failure
  EXPECT_TRUE((boot->encryption_manager->state() == storage::StorageEncryptionState::LOCKED));
  // Closing does not reset the started state, so a later verb does not quietly open the store
  // again.
  EXPECT_TRUE(engine->is_initialized());

  // Never initialised: close still locks the boot's manager.
  auto boot2 = std::make_shared<StorageBoot>();
  boot2->encryption_manager = unlocked_manager();
  // No verb is called on this engine, so close has no started store to deal with and still has to
  // lock the manager it was given.
  VornaEngine idle("unused.db", "mock", boot2);
  idle.close();
  EXPECT_TRUE((boot2->encryption_manager->state() == storage::StorageEncryptionState::LOCKED));
}

TEST_F(EngineTest, VerbsAfterCloseAnswerBackendErrors) {
  auto engine = make_engine();
  add_memory(*engine, "the store is closed after this");
  engine->close();
  // The engine counts as started after close, so the failure comes back as an error map and not as
  // an exception, unlike a start that fails.
  EXPECT_EQ(engine->status()["error_type"], "backend_error");
}

TEST_F(EngineTest, BootKeepsEqualContentsOfDifferentDomainsWithTheirEdges) {
  std::string a_id;
  std::string b_id;
  {
    auto engine = make_engine();
    // The two memories share their text and differ only in domain. A boot that merged equal
    // contents would drop one of them and the edge between them.
    auto a = add_memory(*engine, "the deploy runs on fridays", [](auto& n) { n.context.domain = {"work"}; });
    auto b = add_memory(*engine, "the deploy runs on fridays", [](auto& n) { n.context.domain = {"home"}; });
    add_edge(*engine, a->id, b->id);
    a_id = a->id;
    b_id = b->id;
    engine->close();
  }
  auto engine = make_engine();
  LogCapture capture;
  engine->initialize();
  std::lock_guard guard(engine->graph().access_mutex());
  EXPECT_TRUE(engine->graph().has_node(a_id));
  EXPECT_TRUE(engine->graph().has_node(b_id));
  EXPECT_NE(engine->graph().get_edge_between(a_id, b_id), nullptr);
  // Loading must not mark anything as changed, or the next save would write back a store nobody
  // had edited.
  EXPECT_FALSE(engine->graph().has_pending_changes());
  EXPECT_EQ(engine->service().embedding_matrix().count(), 2u);
  EXPECT_TRUE(capture.contains("VornaEngine: loaded 2 nodes, 2 embeddings from " + db_path()));
  // The boot's phases are logged with their durations.
  EXPECT_TRUE(capture.contains("VornaEngine: graph admitted in "));
  EXPECT_TRUE(capture.contains("VornaEngine: 2 embeddings filled in "));
}

TEST_F(EngineTest, AnEncryptedBootHoldsWhatWasStoredWithOneDecryptionWorkerOrMany) {
  ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", "engine test passphrase");
  // Enough records to give several workers something to share: 1200 nodes and 6000 edges.
  constexpr int kNodes = 1200;
  std::map<std::string, std::vector<float>> written;
  {
    auto boot = open_server_storage(db_path(), nullptr, [](std::string_view, bool) {});
    ASSERT_TRUE(boot->encrypted);
    std::vector<NodePtr> nodes;
    std::vector<EdgePtr> edges;
    for (int i = 0; i < kNodes; ++i) {
      auto n = std::make_shared<core::MemoryNode>();
      n->id = "node-" + std::to_string(10000 + i);
      n->content = "stored memory " + std::to_string(i);
      n->context.domain = {"domain " + std::to_string(i % 5)};
      std::vector<float> v(384);
      // The running index i * 384 + k gives each node its own stretch of the curve, so a vector
      // attached to the wrong node would not match.
      for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::sin(0.37f * static_cast<float>(i * 384 + k));
      n->content_embedding = v;
      written[n->id] = v;
      nodes.push_back(n);
    }
    for (int i = 0; i < kNodes; ++i) {
      for (int k = 1; k <= 5; ++k) {
        // Node i links to the nodes 7, 14, 21, 28 and 35 places on, wrapping at the end: node 0
        // reaches 7 to 35, and node 1199 begins at 6. No node links to itself.
        auto e = std::make_shared<core::MemoryEdge>(nodes[static_cast<std::size_t>(i)]->id,
                                                    nodes[static_cast<std::size_t>((i + 7 * k) % kNodes)]->id);
        // With k from 1 to 5 the ids never collide: node 0 takes 100001 to 100005 and node 1 goes
        // on from 100006.
        e->id = "edge-" + std::to_string(100000 + i * 5 + k);
        e->weight.current = 0.1 + 0.15 * k;
        edges.push_back(e);
      }
    }
    ASSERT_EQ(boot->backend->save_nodes_bulk(nodes), kNodes);
    ASSERT_EQ(boot->backend->save_edges_bulk(edges), kNodes * 5);
    boot->backend->close();
  }
  // What a booted engine holds: every edge as a map, every vector's bits.
  auto holdings = [&](const char* workers) {
    ScopedEnv workers_env;
    // Set before the storage is opened and put back when the lambda ends, so one boot's worker
    // count does not leak into the next.
    workers_env.set("VORNA_DECRYPT_WORKERS", workers);
    auto engine = make_engine(open_server_storage(db_path(), nullptr, [](std::string_view, bool) {}));
    engine->initialize();
    std::vector<std::string> held;
    {
      std::lock_guard guard(engine->graph().access_mutex());
      EXPECT_EQ(engine->graph().node_count(), static_cast<std::size_t>(kNodes));
      for (const auto& e : engine->graph().all_edges()) held.push_back(json_dump(e->to_dict()));
      // The matrix holds each vector as adding the written one makes it.
      embeddings::EmbeddingMatrix reference;
      for (const auto& [id, vector] : written) {
        reference.add(id, vector);
        const auto want = reference.get_vector(id);
        const auto got = engine->service().embedding_matrix().get_vector(id);
        // The order of the tests matters: both vectors must be there and equally long before
        // memcmp reads them.
        EXPECT_TRUE(want && got && got->size() == want->size() &&
                    std::memcmp(got->data(), want->data(), want->size() * sizeof(float)) == 0)
            << id;
      }
      EXPECT_EQ(engine->service().embedding_matrix().count(), static_cast<std::size_t>(kNodes));
    }
    engine->close();
    // Sorting takes the edge order out of the comparison, so only what is held can make two boots
    // differ.
    std::sort(held.begin(), held.end());
    return held;
  };
  const auto alone = holdings("1");
  EXPECT_EQ(alone.size(), static_cast<std::size_t>(kNodes * 5));
  EXPECT_EQ(holdings("6"), alone);
}

TEST_F(EngineTest, AStoredVectorOfAnotherLengthIsSkippedNotFatal) {
  std::string odd_id;
  {
    auto engine = make_engine();
    add_memory(*engine, "a normal memory with a normal vector");
    auto odd = add_memory(*engine, "a memory whose stored vector is short");
    odd_id = odd->id;
    engine->close();
  }
  {
    // The store refuses to write such a vector; only the file can hold one.
    auto store = storage::SQLiteBackend::open(db_path());
    // Two floats, 8 bytes, in place of the 384 values the mock provider makes.
    const float two[] = {0.5f, 0.5f};
    store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = ?",
                       storage::sql_params(storage::SqlBlob{std::string(reinterpret_cast<const char*>(two), 8)},
                                           odd_id));
  }
  auto engine = make_engine();
  LogCapture capture;
  engine->initialize();
  EXPECT_TRUE(engine->is_initialized());
  // The odd memory loses only its place in the matrix: the start succeeds and the other vector is
  // loaded.
  EXPECT_EQ(engine->service().embedding_matrix().count(), 1u);
  EXPECT_FALSE(engine->service().embedding_matrix().has(odd_id));
  EXPECT_TRUE(capture.contains("embedding of node " + odd_id + " holds 2 values"));
}

// ---- Error maps and resolution -------------------------------------------------------------------

TEST_F(EngineTest, ErrorMapsHaveTheirShapes) {
  EXPECT_EQ(json_dump(VornaEngine::_not_found("abc")), R"({"error": "Node not found: abc", "error_type": "not_found"})");
  // An empty message still gives both keys, so a client can read error_type in every case.
  EXPECT_EQ(json_dump(VornaEngine::_backend_error(Error(""))), R"({"error": "", "error_type": "backend_error"})");
}

// A value of a request that a verb refuses is answered with its reason,
// and logged as a refusal without the client's text.
TEST_F(EngineTest, ARefusedValueIsLoggedWithoutTheClientsText) {
  auto engine = make_engine();
  // Gives the search something to match. A search without a match does not look at its limit, and
  // the bad value would then not be refused.
  engine->remember(Json("The heron nests by the old mill."), Json(""));
  struct Case {
    const char* verb;
    std::function<Json()> call;
  };
  const Case cases[] = {
      {"nodes", [&] { return engine->nodes("all", "client-text-1"); }},
      {"recall", [&] { return engine->recall("heron", "client-text-2"); }},
      {"search", [&] { return engine->search("heron", false, "client-text-3"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    LogCapture capture;
    const Json reply = c.call();
    ASSERT_TRUE(reply.contains("error")) << json_dump(reply);
    // The client does get its own text back in the reason; it is the log that must stay free of
    // it.
    EXPECT_NE(reply["error"].get<std::string>().find("client-text-"), std::string::npos) << json_dump(reply);
    for (const std::string& message : capture.messages()) EXPECT_EQ(message.find("client-text-"), std::string::npos) << message;
  }
}

TEST_F(EngineTest, ResolvesLeadingPartsOfIdsInAnyCase) {
  auto engine = make_engine();
  // This id and the next one differ only in their last digit, so a short leading part fits both.
  auto first = add_memory(*engine, "first memory", [](auto& n) { n.id = "abc12345-0000-4000-8000-000000000001"; });
  add_memory(*engine, "second memory", [](auto& n) { n.id = "abc12345-0000-4000-8000-000000000002"; });
  auto retracted = add_memory(*engine, "withdrawn", [](auto& n) {
    n.id = "fed00000-0000-4000-8000-000000000003";
    // A retracted memory can still be addressed by its id, as the case below expects.
    n.state = core::NodeState::RETRACTED;
  });
  struct Case {
    std::string partial;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"ABC1", first->id},  // two match: the one that entered first
      {"  abc12345-0000-4000-8000-000000000002 ", "abc12345-0000-4000-8000-000000000002"},
      {retracted->id, retracted->id},
      {"zzz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    // Blank input resolves to nothing instead of matching every id as an empty prefix, and
    // surrounding spaces and letter case are ignored.
    EXPECT_EQ(engine->_resolve_node_id(c.partial), c.expected);
  }
}

// ---- Extension loading ---------------------------------------------------------------------------------

class CountingExtension final : public EngineExtension {
 public:
  // Answers an empty result: these tests ask only whether an extension gets built, not what it
  // does.
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr&) override { return {}; }
  void on_forget(const std::vector<std::string>& ids) override { forgotten.push_back(ids); }
  std::vector<std::vector<std::string>> forgotten;
};

// Holds a factory in the extension slot for one scope. The destructor puts the former one back
// even when an assertion leaves the test early, so no test inherits another's extension.
class ExtensionSlotGuard {
 public:
  // set_extension_factory returns the factory it replaces, which is what makes the later restore
  // possible.
  explicit ExtensionSlotGuard(ExtensionFactory factory) : _previous(set_extension_factory(std::move(factory))) {}
  ~ExtensionSlotGuard() { set_extension_factory(std::move(_previous)); }

 private:
  ExtensionFactory _previous;
};

TEST_F(EngineTest, LoadsTheRegisteredExtensionUnlessDisabled) {
  struct Case {
    const char* name;
    ExtensionFactory factory;
    // No value leaves the variable unset, while an empty string sets it to nothing; the extension
    // loads in both cases.
    std::optional<std::string> disable;
    bool loaded;
    bool warned;
  };
  const ExtensionFactory builds = [](EmbeddingService&, core::MemoryGraph&) {
    return std::make_unique<CountingExtension>();
  };
  const ExtensionFactory throws = [](EmbeddingService&, core::MemoryGraph&) -> std::unique_ptr<EngineExtension> {
    throw Error("no model");
  };
  const ExtensionFactory null = [](EmbeddingService&, core::MemoryGraph&) { return nullptr; };
  const Case cases[] = {
      {"none registered", {}, std::nullopt, false, false},
      {"builds", builds, std::nullopt, true, false},
      {"builds, empty disable", builds, "", true, false},
      {"disabled by 0", builds, "0", false, false},
      {"throws", throws, std::nullopt, false, true},
      {"answers null", null, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop and before the engine, so it is destroyed after the engine and before
    // the next case fills the slot.
    ExtensionSlotGuard slot(c.factory);
    ScopedEnv env;
    if (c.disable) {
      env.set(EXTENSION_DISABLE_ENV, *c.disable);
    } else {
      env.unset(EXTENSION_DISABLE_ENV);
    }
    vorna::testing::TempDir dir;
    VornaEngine engine((dir / "x.db").string(), "mock", nullptr, collaborators());
    LogCapture capture;
    engine.initialize();
    EXPECT_EQ(engine.extension() != nullptr, c.loaded);
    // A factory that throws is warned about and the engine runs on without it. One that answers
    // null counts as having no extension, with no warning.
    EXPECT_EQ(capture.contains("VornaEngine: extension vorna_quill failed to build; running without it"), c.warned);
    EXPECT_TRUE(capture.contains(c.loaded ? "extension=on" : "extension=off"));
  }
}

// ---- status, nodes, show, search --------------------------------------------------------------------------

TEST_F(EngineTest, StatusReportsInItsKeyOrder) {
  auto engine = make_engine();
  const Json empty = engine->status();
  EXPECT_EQ(keys_of(empty), (std::vector<std::string>{"node_count", "edge_count", "contradiction_count",
                                                       "storage_backend", "storage_path", "embedding_model",
                                                       "embedding_dimension", "embedded_count", "facts",
                                                       "assumptions", "speculations", "rerank", "retrieval_path",
                                                       "embedding_backlog", "embedding_available", "pending_purges",
                                                       "loading"}));
  EXPECT_EQ(empty["node_count"], 0);
  EXPECT_EQ(json_dump(empty["loading"]), "[]");
  EXPECT_EQ(empty["storage_backend"], "sqlite");
  EXPECT_EQ(empty["storage_path"], db_path());
  EXPECT_EQ(empty["embedding_model"], "mock-384d");
  EXPECT_EQ(empty["embedding_dimension"], 384);
  // No recall has run yet, so there is no path to report.
  EXPECT_TRUE(empty["retrieval_path"].is_null());
  EXPECT_EQ(empty["rerank"], "off");

  auto a = add_memory(*engine, "water boils at 100 C", [](auto& n) {
    n.epistemic.classification = core::EpistemicClassification::FACT;
  });
  auto b = add_memory(*engine, "it may rain", [](auto& n) {
    n.epistemic.classification = core::EpistemicClassification::SPECULATION;
  });
  // A contradicting edge is counted twice over: as one of the edges and as a contradiction.
  add_edge(*engine, a->id, b->id, core::RelationshipType::CONTRADICTS);
  // Reranking is asked for while its model is missing, which has to read differently from being
  // off.
  rerank_on(/*present=*/false);
  const Json filled = engine->status();
  EXPECT_EQ(filled["node_count"], 2);
  EXPECT_EQ(filled["edge_count"], 1);
  EXPECT_EQ(filled["contradiction_count"], 1);
  EXPECT_EQ(filled["facts"], 1);
  EXPECT_EQ(filled["speculations"], 1);
  EXPECT_EQ(filled["embedded_count"], 2);
  EXPECT_EQ(filled["rerank"], "unavailable");
  // The same engine reports the change at once, so availability is looked up for each status and
  // not fixed at the start.
  _cross_encoder->present = true;
  EXPECT_EQ(engine->status()["rerank"], "on");
}

// The class counts of a demand-paged store come from the class index: the
// status pages no memory in, and its counts follow every change of class.
TEST_F(EngineTest, StatusCountsClassesWithoutPagingMemoriesIn) {
  using core::EpistemicClassification;
  const std::vector<EpistemicClassification> classes = {EpistemicClassification::FACT, EpistemicClassification::ASSUMPTION,
                                                        EpistemicClassification::SPECULATION};
  std::vector<std::string> ids;
  {
    auto first = make_engine();
    // More than a boot pages in ahead of use.
    for (int i = 0; i < 660; ++i) {
      ids.push_back(add_memory(*first, "stored memory number " + std::to_string(i), [&](auto& n) {
                      // Classes go round in threes, so 660 memories make 220 of each. Positions 0
                      // and 3 are facts, 1 and 4 assumptions, 2 and 5 speculations.
                      n.epistemic.classification = classes[static_cast<std::size_t>(i) % classes.size()];
                    })->id);
    }
    first->close();
  }
  auto engine = make_engine();
  engine->initialize();
  // The counts below must not move on their own, so the test first waits until the vectors are
  // filled.
  engine->wait_vectors_filled();
  // What each class holds, counted by listing it (which pages in); taken
  // only once the status has answered.
  const auto listed = [&] {
    std::lock_guard guard(engine->graph().access_mutex());
    return std::vector<std::size_t>{engine->graph().get_facts().size(), engine->graph().get_assumptions().size(),
                                    engine->graph().get_speculations().size()};
  };
  // Brings the status numbers into the same order as the listing, facts, assumptions,
  // speculations, so the two vectors compare directly.
  const auto counted = [](const Json& status) {
    return std::vector<std::size_t>{status["facts"].get<std::size_t>(), status["assumptions"].get<std::size_t>(),
                                    status["speculations"].get<std::size_t>()};
  };
  std::size_t records_before = 0;
  std::size_t materialized_before = 0;
  {
    std::lock_guard guard(engine->graph().access_mutex());
    // Two measures of how much is in memory, taken under the mutex. If status paged anything in,
    // either would rise.
    records_before = engine->graph().node_map().record_count();
    materialized_before = engine->graph().materialized_count();
  }
  ASSERT_LT(records_before, ids.size());  // the boot left stubs to page in
  const Json booted = engine->status();
  {
    std::lock_guard guard(engine->graph().access_mutex());
    EXPECT_EQ(engine->graph().node_map().record_count(), records_before);
    EXPECT_EQ(engine->graph().materialized_count(), materialized_before);
  }
  EXPECT_EQ(counted(booted), (std::vector<std::size_t>{220, 220, 220}));

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  std::string remembered;
  const std::vector<Step> steps = {
      {"remember a fact",
       [&] { remembered = engine->remember("a newly remembered fact", "", "user", "fact")["node_id"]; }},
      {"supersede", [&] { EXPECT_FALSE(engine->supersede(ids[0], ids[3]).contains("error")); }},
      {"retract", [&] { EXPECT_FALSE(engine->retract(ids[1]).contains("error")); }},
      {"forget", [&] { EXPECT_FALSE(engine->forget(ids[2]).contains("error")); }},
      {"forget a stub never paged in", [&] { EXPECT_FALSE(engine->forget(ids[5]).contains("error")); }},
      {"change class",
       [&] {
         // There is no verb behind this step, so it takes the mutex itself and edits the node in
         // place.
         std::lock_guard guard(engine->graph().access_mutex());
         auto node = engine->graph().get_node(ids[4]);
         ASSERT_TRUE(node);
         node->epistemic.classification = EpistemicClassification::SPECULATION;
         // Reports the edit to the graph. The class index cannot see a field being assigned, and
         // without this call the memory would still count as an assumption.
         engine->graph().update_node(node);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const Json status = engine->status();
    // The steps build on one another, so each comparison covers the changes before it too. The
    // status is taken first, since listing pages memories in.
    EXPECT_EQ(counted(status), listed());
  }
}

// A cross-encoder whose model takes a while to load, as a real one does.
class SlowLoadingCrossEncoder final : public retrieval::CrossEncoderRuntime {
 public:
  bool probe() const override { return true; }
  // Signals that loading has begun, takes 300 ms and then fails. The test needs the slow stretch,
  // not a usable network.
  std::unique_ptr<retrieval::CrossEncoderNetwork> load(const std::string& model_id, bool) override {
    {
      std::lock_guard lock(_mutex);
      // Set under the mutex that the waiting side holds when it checks the flag, so the wake-up
      // cannot slip between its check and its wait.
      _entered = true;
    }
    _cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the throw, so it tells that the load ran to its end and was not cut short.
    finished = true;
    throw StateError("no cross-encoder " + model_id);
  }
  // True once a load has begun, even if that was before this call, because the flag is checked
  // before waiting. After 10 seconds it gives up and answers false instead of hanging the test.
  bool until_entered() {
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _entered; });
  }
  // Written on the loading thread and read by the test, hence atomic.
  std::atomic<bool> finished{false};

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _entered = false;
};

// How many of this process's threads carry `name` (as cut to 15 bytes).
int threads_named(const std::string& name) {
  int count = 0;
  // Linux lists a process's threads here, one directory each, and keeps their names cut to 15
  // bytes. A name of 14 characters such as rerank-prewarm comes through whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends meanwhile leaves no name to read.
    std::ifstream file(task.path() / "comm");
    std::string comm;
    if (!std::getline(file, comm)) continue;
    if (comm == name.substr(0, 15)) ++count;
  }
  return count;
}

TEST_F(EngineTest, CloseEndsTheRerankModelsPrewarmThread) {
  auto runtime = std::make_shared<SlowLoadingCrossEncoder>();
  // The runtime and the switch are both in place before the engine starts, since starting it is
  // what launches the prewarm.
  retrieval::set_cross_encoder_runtime(runtime);
  _rerank_env.set(retrieval::RERANK_ENV, "1");
  auto engine = make_engine();
  engine->initialize();
  // Makes sure that close meets a load in progress. Without the wait it might run before the
  // thread had reached the model.
  ASSERT_TRUE(runtime->until_entered());
  EXPECT_EQ(threads_named("rerank-prewarm"), 1);
  engine->close();
  // The load was let finish, and its thread is gone before the engine is.
  EXPECT_TRUE(runtime->finished);
  EXPECT_EQ(threads_named("rerank-prewarm"), 0);
}

TEST_F(EngineTest, NodesListsPreviewsWithPythonSlicing) {
  auto engine = make_engine();
  for (int i = 0; i < 5; ++i) {
    add_memory(*engine, "memory number " + std::to_string(i) + std::string(i == 0 ? 60 : 0, 'x'), [i](auto& n) {
      if (i < 2) n.epistemic.classification = core::EpistemicClassification::FACT;
    });
  }
  struct Case {
    // Filter and limit are JSON values because clients may send null, text or fractions, and the
    // cases cover each of these.
    Json filter;
    Json limit;
    std::string filter_type;
    std::size_t total;
    std::size_t listed;
  };
  const Case cases[] = {
      {"", 20, "all", 5, 5},        {" FACTS ", 20, "facts", 2, 2}, {"fact", 20, "all", 5, 5},
      {nullptr, -2, "all", 5, 3},   {"all", -10, "all", 5, 0},      {"all", 7.9, "all", 5, 5},
      {"all", "3", "all", 5, 3},    {"all", 0, "all", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(c.filter) + " " + json_dump(c.limit));
    // The total is taken before the limit applies. A limit of -2 leaves off the last two of five
    // and lists 3, -10 lists none, 7.9 counts as 7, and the text 3 is read as a number. An unknown
    // filter such as fact falls back to all.
    const Json reply = engine->nodes(c.filter, c.limit);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"filter_type", "total", "nodes"}));
    EXPECT_EQ(reply["filter_type"], c.filter_type);
    EXPECT_EQ(reply["total"], c.total);
    EXPECT_EQ(reply["nodes"].size(), c.listed);
  }
  const Json first = engine->nodes("all", 1)["nodes"][0];
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"node_id", "classification", "confidence", "content_preview"}));
  // The start of the text takes 15 characters and 45 of its 60 x's follow, so a listing preview
  // holds 60 characters, not the 50 that retract shows.
  EXPECT_EQ(first["content_preview"], "memory number 0" + std::string(45, 'x') + "...");
  for (const Json& bad : {Json(nullptr), Json("seven")}) {
    EXPECT_EQ(engine->nodes("all", bad)["error_type"], "backend_error");
  }
}

// A paged listing of a state shows each memory's content, confidence and
// domains as its stored record holds them, for stubs never paged in, in an
// encrypted store and a plaintext one, and leaves the graph as it found it.
// A record whose map gives a field twice is read by the record's own reader
// (which keeps the last), not from the first one found.
TEST_F(EngineTest, APagedListingShowsWhatEachStoredRecordHolds) {
  constexpr int kNodes = 800;
  // An odd position, so the node is written without a domain. The value expected later can then
  // come only from the second context added by hand.
  constexpr int kTwice = 7;  // the node whose map gives its context twice
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plaintext");
    vorna::testing::TempDir dir;
    const std::string db = (dir / "vorna.db").string();
    ScopedEnv env;
    if (encrypted) {
      env.set("VORNA_STORAGE_PASSWORD", "engine test passphrase");
    } else {
      env.unset("VORNA_STORAGE_PASSWORD");
      // Without a password the plaintext store has to be allowed explicitly.
      env.set("VORNA_ALLOW_PLAINTEXT", "1");
    }
    struct Want {
      std::string content;
      double confidence;
      std::vector<std::string> domain;
    };
    std::map<std::string, Want> want;
    {
      auto boot = open_server_storage(db, nullptr, [](std::string_view, bool) {});
      ASSERT_EQ(boot->encrypted, encrypted);
      std::vector<NodePtr> nodes;
      for (int i = 0; i < kNodes; ++i) {
        auto n = std::make_shared<core::MemoryNode>();
        n->id = "node-" + std::to_string(10000 + i);
        // Every third text has quotes, a backslash, a line break and characters outside ASCII, so
        // that a listing which read the stored JSON without undoing its escapes would show the
        // wrong content.
        n->content = i % 3 == 0 ? "caf\u00e9 \"quoted\" \\ back\nslash \U0001F600 " + std::to_string(i)
                                : "withdrawn memory " + std::to_string(i);
        n->state = core::NodeState::RETRACTED;
        // Runs through 0.0, 0.1 and on to 1.0, so a confidence taken from a neighbouring record
        // would show.
        n->epistemic.confidence = (i % 11) / 10.0;
        if (i % 2 == 0) n->context.domain = {"work", "d\u00f8main " + std::to_string(i % 5)};
        want[n->id] = Want{n->content, n->epistemic.confidence, n->context.domain};
        nodes.push_back(n);
      }
      ASSERT_EQ(boot->backend->save_nodes_bulk(nodes), kNodes);
      boot->backend->close();
    }
    // Only the plaintext record can be edited as JSON text in the file.
    if (!encrypted) {
      const std::string id = "node-" + std::to_string(10000 + kTwice);
      auto conn = storage::Connection::open(db, 5.0);
      std::string data = *storage::sql_as_text(*conn.query_value("SELECT data FROM nodes WHERE id = ?", storage::sql_params(id)));
      ASSERT_EQ(data.back(), '}');
      // Drops the closing brace so that a second context can be appended behind the first and the
      // object closed again. The reader keeps the last one, so the expected domain changes with
      // it.
      data.pop_back();
      data += ", \"context\": {\"session_id\": null, \"domain\": [\"kept\"], \"entities\": [], \"sequence\": 0}}";
      conn.run("UPDATE nodes SET data = ? WHERE id = ?", storage::sql_params(data, id));
      want[id].domain = {"kept"};
    }
    auto engine = make_engine(open_server_storage(db, nullptr, [](std::string_view, bool) {}));
    engine->initialize();
    std::size_t records_before = 0;
    {
      std::lock_guard guard(engine->graph().access_mutex());
      records_before = engine->graph().node_map().record_count();
    }
    ASSERT_LT(records_before, want.size());  // the boot left stubs
    std::map<std::string, Want> listed;
    Json cursor = "";
    int pages = 0;
    // A null cursor ends the listing. 800 memories in pages of 64 take 13 pages, so the bound of
    // 100 is there only to stop a cursor that never ends.
    while (!cursor.is_null() && pages++ < 100) {
      const Json page = engine->sdk_nodes("retracted", 64, cursor);
      ASSERT_FALSE(page.contains("error")) << json_dump(page);
      for (const Json& entry : page.at("nodes")) {
        EXPECT_EQ(entry.at("state"), "retracted");
        listed[entry.at("node_id")] = Want{entry.at("content"), entry.at("confidence"), entry.at("domain")};
      }
      cursor = page.at("next_cursor");
    }
    // The map holds each id once, so equal sizes together with the lookups below mean that no
    // memory was left out.
    EXPECT_EQ(listed.size(), want.size());
    for (const auto& [id, expected] : want) {
      SCOPED_TRACE(id);
      const auto it = listed.find(id);
      ASSERT_NE(it, listed.end());
      EXPECT_EQ(it->second.content, expected.content);
      // Compared exactly: the listing has to give back the very number that was stored, not a
      // rounded one.
      EXPECT_EQ(it->second.confidence, expected.confidence);
      EXPECT_EQ(it->second.domain, expected.domain);
    }
    {
      std::lock_guard guard(engine->graph().access_mutex());
      // An unchanged record count shows that the pages were read without bringing any stub into
      // the graph.
      EXPECT_EQ(engine->graph().node_map().record_count(), records_before);
    }
    engine->close();
  }
}

TEST_F(EngineTest, ShowReturnsTheWholeMemoryAndItsConnections) {
  auto engine = make_engine();
  auto node = add_memory(*engine, "the main memory", [](auto& n) {
    n.context.entities = {"Ada"};
    n.validation.flags = {"pii"};
    n.temporal.observed_at = parse_iso("2025-03-04T05:06:07.25Z");
    // The same moment goes into both fields to show their different forms: created_at is written
    // with a space between date and time, observed_at with a T.
    n.temporal.created_at = *parse_iso("2025-03-04T05:06:07.25Z");
  });
  auto near = add_memory(*engine, std::string(41, 'n'));
  add_edge(*engine, node->id, near->id, core::RelationshipType::CAUSAL);
  const Json reply = engine->show(node->id.substr(0, 6));
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"id", "content", "classification", "confidence", "memory_kind", "state",
                                      "superseded_by", "supersedes", "trust_score", "origin_type", "created_at",
                                      "observed_at", "valid_from", "valid_to", "access_count", "connections",
                                      "entities", "domain", "validation_flags"}));
  EXPECT_EQ(reply["id"], node->id);
  EXPECT_EQ(reply["created_at"], "2025-03-04 05:06:07.250000+00:00");
  EXPECT_EQ(reply["observed_at"], "2025-03-04T05:06:07.250000+00:00");
  EXPECT_TRUE(reply["valid_from"].is_null());
  // A memory with no successor shows an empty string here, while a missing valid_from is null.
  EXPECT_EQ(reply["superseded_by"], "");
  EXPECT_EQ(reply["entities"], Json::array({"Ada"}));
  EXPECT_EQ(reply["validation_flags"], Json::array({"pii"}));
  ASSERT_EQ(reply["connections"].size(), 1u);
  // A connection carries the other end of the edge. Its 41 characters are cut to 40 and dots,
  // shorter than the previews of the listing.
  EXPECT_EQ(json_dump(reply["connections"][0]),
            json_dump(Json{{"node_id", near->id}, {"content_preview", std::string(40, 'n') + "..."},
                           {"relation", "causal"}}));
  EXPECT_EQ(json_dump(engine->show("")), R"({"error": "Node not found: ", "error_type": "not_found"})");
  EXPECT_EQ(engine->show("nope")["error"], "Node not found: nope");
}

TEST_F(EngineTest, SearchScansReadableMemoriesInGraphOrder) {
  auto engine = make_engine();
  add_memory(*engine, "Apple pie recipe");
  add_memory(*engine, "apple juice");
  add_memory(*engine, "apple retracted", [](auto& n) { n.state = core::NodeState::RETRACTED; });
  // Content that is just this marker stands for text that could not be read, so the search passes
  // over it.
  add_memory(*engine, "[ENCRYPTED]");
  add_memory(*engine, "banana bread");

  const Json all = engine->search("apple");
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"pattern", "total_matches", "matches"}));
  // Only the pie and the juice count. The retracted memory also contains the word but is left out.
  EXPECT_EQ(all["total_matches"], 2);
  EXPECT_EQ(all["matches"][0]["matched_text"], "Apple");
  EXPECT_EQ(keys_of(all["matches"][0]), (std::vector<std::string>{"node_id", "content", "classification",
                                                                   "matched_text"}));
  EXPECT_EQ(engine->search("apple", true)["total_matches"], 1);
  EXPECT_EQ(engine->search("apple", false, 0)["total_matches"], 1);  // the first match is always kept
  EXPECT_EQ(engine->search("apple", false, -3)["total_matches"], 1);
  EXPECT_EQ(engine->search("ENCRYPTED")["total_matches"], 0);
  // A null pattern matches every readable memory with an empty match: pie, juice and banana bread.
  const Json everything = engine->search(nullptr);
  EXPECT_TRUE(everything["pattern"].is_null());
  EXPECT_EQ(everything["total_matches"], 3);
  EXPECT_EQ(everything["matches"][0]["matched_text"], "");
  EXPECT_EQ(engine->search("apple", false, "5")["total_matches"], 2);
  // The limit is looked at once a memory has matched. The bad value is therefore an error here,
  // while the search for cherry, which matches nothing, answers normally.
  EXPECT_EQ(engine->search("apple", false, "five")["error_type"], "backend_error");
  EXPECT_EQ(engine->search("cherry", false, "five")["total_matches"], 0);

  LogCapture capture;
  const Json bad = engine->search("(");
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("Invalid regex: "));
  EXPECT_EQ(bad["error_type"], "backend_error");
  // A bad pattern is the client's mistake and leaves no line in the engine's log.
  EXPECT_TRUE(capture.messages("vorna.server.engine").empty());
}

TEST_F(EngineTest, SearchThatHitsTheMatchLimitFailsInsteadOfHanging) {
  auto engine = make_engine();
  // The closing exclamation mark keeps the pattern from matching, and the nested repeats can split
  // the 40 letters in a huge number of ways, so plain backtracking would run practically without
  // end.
  add_memory(*engine, std::string(40, 'a') + "!");
  LogCapture capture;
  const Json reply = engine->search("(a+)+$");
  // Either PCRE2's own optimisations find no match quickly or the match
  // limit ends it; both answer.
  if (reply.contains("error")) {
    EXPECT_EQ(reply["error_type"], "backend_error");
    EXPECT_TRUE(capture.contains("vorna search failed"));
  } else {
    EXPECT_EQ(reply["total_matches"], 0);
  }
}

}  // namespace
}  // namespace vorna::server
