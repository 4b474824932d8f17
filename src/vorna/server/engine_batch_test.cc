/*
 * Loads lists of memories through remember_batch and checks that the reply, the in-memory graph,
 * the embedding matrix and the SQLite store agree. BatchTest wires a VornaEngine to a recording
 * provider and to a store that fails on demand; a test sets a fault, runs a batch and reads the
 * outcome back from those two. The flow expected is argument checks, embedding in blocks of 128,
 * formation by the extension, then row writes. A failed call must leave nothing behind, while a
 * refused item or row becomes an error entry in the reply. The final test uses plain engines and
 * runs recalls beside a batch.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"

namespace vorna::server {
namespace {

using testing::EngineTest;

// The mock provider, recording each batch call (its size and the calling
// thread's name) and raising on the call numbered `raise_on_call` (from 1).
class RecordingProvider {
 public:
  struct Call {
    std::size_t texts;
    std::string thread;
  };
  int dimension() const { return _mock.dimension(); }
  std::string model_name() const { return _mock.model_name(); }
  embeddings::Embedding embed(const std::string& text) const { return _mock.embed(text); }
  // Records the call before it can raise, so a failing call still counts. Single embed calls go
  // straight to the mock and are not recorded.
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) {
    int number = 0;
    {
      // Append and size are read under one lock; otherwise two threads could take the same call
      // number and the fault could hit twice or not at all.
      std::lock_guard guard(_mutex);
      calls.push_back({texts.size(), current_thread_name()});
      number = static_cast<int>(calls.size());
    }
    // Numbers start at 1, so the default 0 never matches. The throw sits outside the lock and
    // happens on whichever thread made the call.
    if (number == raise_on_call) throw Error("model fell over");
    return _mock.embed_batch(texts);
  }
  // Returns a copy taken under the lock, so a test can walk the list while the embedding worker
  // may still be appending.
  std::vector<Call> recorded() {
    std::lock_guard guard(_mutex);
    return calls;
  }

  // Atomic because the test thread sets it while the embedding worker may read it.
  std::atomic<int> raise_on_call{0};

 private:
  embeddings::MockEmbeddingProvider _mock;
  std::mutex _mutex;
  std::vector<Call> calls;
};

// A store whose node rows fail on one bulk call or are partly refused.
class BatchBackend : public storage::SQLiteBackend {
 public:
  std::atomic<int> raise_on_rows_call{0};  // from 1; 0: never
  // Number of leading nodes to refuse in the next row write; that write resets it to 0.
  std::atomic<std::size_t> refuse_first{0};
  std::atomic<int> bulk_edge_deletes{0};

 protected:
  // The set in the returned pair holds the ids that did not land. Refused nodes are withheld from
  // the base class and added to that set, so the engine sees a partly failed write while the other
  // rows really are stored.
  std::pair<std::int64_t, std::unordered_set<std::string>> _insert_node_rows(
      storage::Connection& cursor, const std::vector<NodePtr>& nodes) override {
    // Counts row writes over the backend's whole life, not per batch, and throws before the base
    // class has written a row of this call.
    if (++_rows_calls == raise_on_rows_call) throw Error("row write failed");
    // The exchange makes the refusal happen once. The clamp keeps the split inside the list:
    // refusing 2 of 50 nodes cuts at 2, while refusing 5 of 3 would cut at 3 and drop the
    // remaining 2 refusals.
    const std::size_t cut = std::min(refuse_first.exchange(0), nodes.size());
    if (cut == 0) return SQLiteBackend::_insert_node_rows(cursor, nodes);
    std::vector<NodePtr> rest(nodes.begin() + static_cast<std::ptrdiff_t>(cut), nodes.end());
    auto [saved, unsaved] = SQLiteBackend::_insert_node_rows(cursor, rest);
    // The saved value already covers only the nodes after the cut, so just the ids need adding.
    for (std::size_t i = 0; i < cut; ++i) unsaved.insert(nodes[i]->id);
    return {saved, unsaved};
  }

 private:
  // Inherited constructors keep the access they have in the base class; the friendship lets
  // SQLiteBackend::open build this type even where that access is not public.
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
  std::atomic<int> _rows_calls{0};
};

// Links every new node to the node formed just before it and evicts a
// named edge id for each node, so formation, eviction and dropped edges
// can be seen.
class ChainExtension final : public EngineExtension {
 public:
  // A run of n nodes yields n - 1 edges, since the first has nothing to link to. The poison check
  // comes first, so a node that throws adds no edge and does not become the previous node.
  FormationResult on_ingest(core::MemoryGraph& graph, const NodePtr& node) override {
    if (node->content.find("poison") != std::string::npos) throw Error("formation broke");
    FormationResult result;
    if (_previous) {
      auto edge = std::make_shared<core::MemoryEdge>();
      edge->source_node = _previous->id;
      edge->target_node = node->id;
      // The edge goes into the graph and is also reported in the result; the tests compare the
      // reply's connection counts with edges made here.
      graph.add_edge(edge);
      result.created.push_back(edge);
    }
    // The id is made up from the node's id rather than taken from an edge formed here.
    result.evicted_edge_ids.push_back("evicted-" + node->id);
    _previous = node;
    return result;
  }
  void on_forget(const std::vector<std::string>&) override {}

 private:
  // Empty until the first node forms, and kept between batches, so a second batch on the same
  // engine starts by linking to the last node of the one before.
  NodePtr _previous;
};

// Holds the formation of a node whose content says "hold" until the
// provider has been called `calls_wanted` times (or ten seconds pass), and
// keeps the number of calls it saw, so a test can tell which blocks went
// to the embedding worker while the calling thread was busy.
class HoldingExtension final : public EngineExtension {
 public:
  HoldingExtension(std::shared_ptr<RecordingProvider> provider, std::size_t calls_wanted)
      : _provider(std::move(provider)), _calls_wanted(calls_wanted) {}
  FormationResult on_ingest(core::MemoryGraph&, const NodePtr& node) override {
    if (node->content.find("hold") != std::string::npos) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Polls once a millisecond. The deadline turns a worker that never runs ahead into a wrong
      // count in the test instead of a hang.
      while (_provider->recorded().size() < _calls_wanted && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Read again after the wait, so it may exceed the wanted number if the worker went further;
      // that lets the test catch too much running ahead as well as too little.
      calls_seen = _provider->recorded().size();
    }
    return {};
  }
  void on_forget(const std::vector<std::string>&) override {}

  // Static because the engine owns the extension and the test has no pointer to it. The value
  // outlives the engine.
  inline static std::atomic<std::size_t> calls_seen{0};

 private:
  std::shared_ptr<RecordingProvider> _provider;
  std::size_t _calls_wanted;
};

// Fixture whose engines share the current _provider and _backend. Both can be replaced within a
// test: the provider by assignment before an engine is made, the backend by each call to
// make_batch_engine.
class BatchTest : public EngineTest {
 protected:
  std::shared_ptr<BatchBackend> _backend;
  std::shared_ptr<RecordingProvider> _provider = std::make_shared<RecordingProvider>();

  // Builds and initializes an engine on the given path, or on the fixture's own database when the
  // path is empty. A passed extension factory takes effect only when with_extension is true; with
  // true and no factory, ChainExtension is used.
  std::unique_ptr<VornaEngine> make_batch_engine(bool with_extension = false, std::string path = "",
                                                 ExtensionFactory extension = nullptr) {
    if (path.empty()) path = db_path();
    auto boot = std::make_shared<StorageBoot>();
    _backend = std::shared_ptr<BatchBackend>(storage::SQLiteBackend::open<BatchBackend>(path));
    boot->backend = _backend;
    auto c = collaborators();
    // A local copy lets the lambda share ownership of the provider without capturing the fixture.
    // Assigning a new _provider later does not change what this engine uses.
    auto provider = _provider;
    c.provider = [provider] { return embeddings::EmbeddingProvider(provider); };
    ExtensionFactory previous;
    if (with_extension && !extension) {
      extension = [](EmbeddingService&, core::MemoryGraph&) { return std::make_unique<ChainExtension>(); };
    }
    // Must be installed before the engine is constructed and stay until initialize returns. The
    // former factory is put back afterwards, so engines built later do not pick up this extension.
    if (with_extension) previous = set_extension_factory(extension);
    auto engine = std::make_unique<VornaEngine>(path, "mock", boot, c);
    engine->initialize();
    if (with_extension) set_extension_factory(previous);
    return engine;
  }
  // Counts under the graph's access mutex, as other engine threads may touch the graph.
  static std::size_t graph_size(VornaEngine& engine) {
    std::lock_guard guard(engine.graph().access_mutex());
    return engine.graph().node_count();
  }
  // The trailing number keeps the texts of one call distinct, so none is taken as a duplicate.
  // Repeated loads into one engine need different stems for the same reason.
  static Json many(std::size_t n, const std::string& stem = "batch memory number ") {
    Json items = Json::array();
    for (std::size_t i = 0; i < n; ++i) items.push_back(stem + std::to_string(i));
    return items;
  }
};

TEST_F(BatchTest, RefusesBadArgumentsBeforeAnything) {
  auto engine = make_batch_engine();
  // The wire's verb gives the same answer: a client reads it as the reply.
  for (const Json& bad : {Json::object(), Json("text"), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(json_dump(bad));
    EXPECT_EQ(json_dump(engine->remember_batch(bad)),
              R"({"error": "items must be a list", "error_type": "backend_error"})");
    EXPECT_EQ(json_dump(engine->sdk_remember_batch(bad)),
              R"({"error": "items must be a list", "error_type": "backend_error"})");
  }
  EXPECT_EQ(json_dump(engine->remember_batch(Json::array())),
            R"({"error": "items is empty", "error_type": "backend_error"})");
  // One item over the cap; TheWholeCapLandsAndUnreadableContentIsNotEmbedded covers exactly 4096,
  // so the two pin both sides of the limit.
  EXPECT_EQ(json_dump(engine->remember_batch(many(4097))),
            R"({"error": "batch of 4097 items exceeds the 4096-item cap; split the load", )"
            R"("error_type": "backend_error"})");
  // The refusals must come before any work: no node in the graph and no batch call to the model.
  EXPECT_EQ(graph_size(*engine), 0u);
  EXPECT_TRUE(_provider->recorded().empty());
}

TEST_F(BatchTest, TakesEachItemInAndSummarises) {
  auto engine = make_batch_engine();
  // Items 0, 1 and 7 are stored and items 2 to 6 fail, each for its own reason, which gives the 3
  // and 5 expected below. One bad item must not stop those after it.
  const Json items = Json::array({"a plain text memory",
                                  Json{{"content", "a memory from the assistant"}, {"origin", "Assistant"},
                                       {"context", "ignored"}},
                                  42,
                                  Json{{"content", "   "}},
                                  Json{{"content", "dated memory"}, {"valid_from", "someday"}},
                                  Json{{"observed_at", "never"}},
                                  Json{{"content", nullptr}},
                                  Json{{"content", "valid for a year"}, {"classification", "fact"},
                                       {"confidence", 0.8}, {"valid_to", "2024"}}});
  const Json reply = engine->remember_batch(items);
  // Collects the keys in iteration order, so the order of the reply's fields is checked along with
  // their names.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requested", "stored", "deduped", "failed", "connections_created",
                                             "durability", "items"}));
  EXPECT_EQ(reply["requested"], 8);
  EXPECT_EQ(reply["stored"], 3);
  EXPECT_EQ(reply["deduped"], 0);
  EXPECT_EQ(reply["failed"], 5);
  EXPECT_EQ(reply["connections_created"], 0);
  EXPECT_EQ(reply["durability"], "call");
  const Json& rows = reply["items"];
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(json_dump(rows[0]), json_dump(Json{{"node_id", rows[0]["node_id"]}, {"deduped", false},
                                                 {"connections_created", 0}, {"error", nullptr}}));
  // The origin was given as "Assistant" with a capital and must still be recognised.
  EXPECT_EQ(engine->storage()->load_node(rows[1]["node_id"])->provenance.origin_type,
            core::OriginType::LLM_GENERATED);
  EXPECT_EQ(json_dump(rows[2]), R"({"node_id": "", "deduped": false, "connections_created": 0, )"
                                R"("error": "item must be a string or an object with 'content'"})");
  EXPECT_EQ(rows[3]["error"], "content is empty");
  EXPECT_EQ(rows[4]["error"], "valid_from is not an ISO-8601 date: someday");
  EXPECT_EQ(rows[5]["error"], "observed_at is not an ISO-8601 date: never");  // the time before the content
  EXPECT_EQ(rows[6]["error"], "content is empty");
  const auto graded = engine->storage()->load_node(rows[7]["node_id"]);
  EXPECT_EQ(graded->epistemic.classification, core::EpistemicClassification::FACT);
  EXPECT_EQ(graded->epistemic.confidence, 0.8);
  // A bare year as an end date means the last microsecond of that year in UTC, not its first day.
  EXPECT_EQ(format_iso(*graded->temporal.valid_to), "2024-12-31T23:59:59.999999+00:00");
  for (const std::size_t i : {0u, 1u, 7u}) {
    EXPECT_TRUE(engine->service().embedding_matrix().has(rows[i]["node_id"].get<std::string>()));
  }
  EXPECT_EQ(engine->storage()->count_nodes(), 3);
}

TEST_F(BatchTest, DuplicatesPointAtTheirHolderWithoutCorroborating) {
  auto engine = make_batch_engine();
  const std::string held = engine->remember("a memory stored before the call")["node_id"];
  // Rows 0, 2 and 3 are stored. Row 1 repeats row 0 inside the batch and row 4 repeats a memory
  // held before it, so both lookups are exercised.
  const Json reply = engine->remember_batch(
      Json::array({"the same long text", "the same long text", "short", "short", "a memory stored before the call"}));
  EXPECT_EQ(reply["stored"], 3);
  EXPECT_EQ(reply["deduped"], 2);
  const Json& rows = reply["items"];
  EXPECT_EQ(rows[1]["node_id"], rows[0]["node_id"]);
  EXPECT_EQ(rows[1]["deduped"], true);
  EXPECT_NE(rows[3]["node_id"], rows[2]["node_id"]);  // under ten characters: no duplicate check
  EXPECT_EQ(rows[4]["node_id"], held);
  // A duplicate in a batch must not count as a confirmation of the memory it matches.
  EXPECT_EQ(engine->storage()->load_node(held)->epistemic.verification_count, 0);
}

TEST_F(BatchTest, EmbedsInBlocksTheSecondOnTheEmbeddingWorker) {
  auto engine = make_batch_engine();
  // Names the test's own thread so the recorded calls can be told apart from the worker's.
  set_thread_name("batch-caller");
  struct Case {
    std::size_t items;
    std::vector<std::size_t> batch_sizes;
  };
  // Exactly 128 items fill one block, 129 spill one item into a second, and 300 split as 128 + 128
  // + 44.
  const Case cases[] = {{128, {128}}, {129, {128, 1}}, {300, {128, 128, 44}}};
  // The cases share one engine, so graph, matrix and store grow: 128, then 257, then 557.
  std::size_t landed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    // The provider's list also runs on across cases; this offset picks out the calls of the
    // current batch.
    const std::size_t before = _provider->recorded().size();
    const Json reply = engine->remember_batch(many(c.items, "block memory " + std::to_string(c.items) + "/"));
    EXPECT_EQ(reply["stored"], c.items);
    landed += c.items;
    const auto calls = _provider->recorded();
    ASSERT_EQ(calls.size() - before, c.batch_sizes.size());
    for (std::size_t i = 0; i < c.batch_sizes.size(); ++i) {
      EXPECT_EQ(calls[before + i].texts, c.batch_sizes[i]);
      // The first block on the calling thread, each later one on the worker.
      EXPECT_EQ(calls[before + i].thread, i == 0 ? "batch-caller" : "vornaembed_0");
    }
    EXPECT_EQ(graph_size(*engine), landed);
    EXPECT_EQ(engine->service().embedding_matrix().count(), landed);
  }
  EXPECT_EQ(engine->storage()->count_nodes(), static_cast<std::int64_t>(landed));
  set_thread_name("");
}

// While the calling thread still forms the first block, the worker goes
// on from the second block to the third without waiting for it.
TEST_F(BatchTest, TheWorkerRunsAheadOfTheFormingThread) {
  const auto provider = _provider;
  auto engine = make_batch_engine(/*with_extension=*/true, "", [provider](EmbeddingService&, core::MemoryGraph&) {
    return std::make_unique<HoldingExtension>(provider, 3);
  });
  // 500 items make four blocks: three of 128 and a last one of 116.
  Json items = many(500);
  items[0] = "hold the first block's formation";
  const Json reply = engine->remember_batch(items);
  EXPECT_EQ(reply["stored"], 500);
  // The count must be exactly 3: the worker has gone past the second block, but the fourth has not
  // been embedded while the first is still forming.
  EXPECT_EQ(HoldingExtension::calls_seen.load(), 3u);  // blocks 0, 1 and 2
  const auto calls = _provider->recorded();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls.back().texts, 116u);
  EXPECT_EQ(engine->service().embedding_matrix().count(), 500u);
  EXPECT_EQ(engine->storage()->count_nodes(), 500);
}

TEST_F(BatchTest, TheWholeCapLandsAndUnreadableContentIsNotEmbedded) {
  auto engine = make_batch_engine();
  Json items = many(4095, "capped memory ");
  items.push_back("[ENCRYPTED]");
  const Json reply = engine->remember_batch(items);
  EXPECT_EQ(reply["stored"], 4096);
  const auto calls = _provider->recorded();
  // 4096 items fill 32 blocks. The sentinel is the last item, so the final block sends 127 texts,
  // and the store ends with one node more than the matrix has vectors.
  ASSERT_EQ(calls.size(), 32u);
  EXPECT_EQ(calls.back().texts, 127u);  // the sentinel is never sent to the model
  EXPECT_EQ(engine->service().embedding_matrix().count(), 4095u);
  EXPECT_EQ(engine->storage()->count_nodes(), 4096);
}

TEST_F(BatchTest, AFailureInThePipelineLandsNothingAndCleansTheGraph) {
  struct Case {
    const char* name;
    std::size_t items;
    int provider_call;  // raises on this embedding call
    int rows_call;      // raises on this node-row write
    std::string error;
  };
  // With 300 items there are 3 blocks, with 700 there are 6 (5 × 128 + 60). In the embedding cases
  // the first block has already been embedded when the second raises, so its work has to be undone
  // too.
  const Case cases[] = {
      {"embedding of block 2 of 3 (on the worker)", 300, 2, 0, "batch ingest failed: model fell over"},
      {"embedding of block 2 of 6, later blocks handed on", 700, 2, 0, "batch ingest failed: model fell over"},
      {"writer fails on block 1 of 3", 300, 0, 1, "batch ingest failed: row write failed"},
  };
  int store = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh provider restarts the call numbers at 1, and a separate database file per case keeps
    // the zero counts below meaningful.
    _provider = std::make_shared<RecordingProvider>();
    auto engine = make_batch_engine(/*with_extension=*/true, (_dir / ("case" + std::to_string(++store) + ".db")).string());
    _provider->raise_on_call = c.provider_call;
    // Set only now because make_batch_engine creates the backend.
    _backend->raise_on_rows_call = c.rows_call;
    LogCapture capture;
    const Json reply = engine->remember_batch(many(c.items));
    EXPECT_EQ(json_dump(reply), json_dump(Json{{"error", c.error}, {"error_type", "backend_error"}}));
    EXPECT_TRUE(capture.contains("vorna remember_batch: batch embed/form/persist failed"));
    EXPECT_EQ(graph_size(*engine), 0u);
    EXPECT_EQ(engine->service().embedding_matrix().count(), 0u);
    EXPECT_EQ(engine->storage()->count_nodes(), 0);
    EXPECT_EQ(engine->storage()->count_edges(), 0);
    // The engine still writes afterwards.
    _provider->raise_on_call = 0;
    _backend->raise_on_rows_call = 0;
    EXPECT_EQ(engine->remember_batch(many(3, "after the failure "))["stored"], 3);
  }
}

TEST_F(BatchTest, UnsavedRowsBecomeErrorEntriesAndTheirEdgesAreDropped) {
  auto engine = make_batch_engine(/*with_extension=*/true);
  _backend->refuse_first = 2;
  LogCapture capture;
  const Json reply = engine->remember_batch(many(50));
  // Nodes 0 and 1 are refused. The chain edges 0-1 and 1-2 touch them, so 49 - 2 = 47 edges
  // remain.
  EXPECT_EQ(reply["stored"], 48);
  EXPECT_EQ(reply["failed"], 2);
  EXPECT_EQ(json_dump(reply["items"][0]), R"({"node_id": "", "deduped": false, "connections_created": 0, )"
                                          R"("error": "node persist failed"})");
  EXPECT_EQ(reply["items"][1]["error"], "node persist failed");
  // 49 chain edges formed; the two that touch the first two nodes are dropped.
  EXPECT_EQ(reply["connections_created"], 47);
  EXPECT_TRUE(capture.contains(
      "vorna remember_batch: dropped 2 formed edge(s) touching 2 node(s) that failed to persist"));
  // Refused nodes must also leave the graph and the matrix, or memory would hold entries the store
  // lacks.
  EXPECT_EQ(graph_size(*engine), 48u);
  EXPECT_EQ(engine->service().embedding_matrix().count(), 48u);
}

TEST_F(BatchTest, AWriteLockedStoreLandsNothing) {
  auto engine = make_batch_engine();
  _backend->set_incident_write_lock(true);
  const Json reply = engine->remember_batch(many(3));
  // The raw string needs the x delimiter because its text contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(json_dump(reply),
            R"x({"error": "bulk node persist failed; nothing landed (see server log)", "error_type": "backend_error"})x");
  EXPECT_EQ(graph_size(*engine), 0u);
  EXPECT_EQ(engine->service().embedding_matrix().count(), 0u);
}

TEST_F(BatchTest, FormsEdgesWritesEvictionsAndContainsAFailingHook) {
  auto engine = make_batch_engine(/*with_extension=*/true);
  LogCapture capture;
  Json items = many(9, "chained memory ");
  items.push_back("a poison memory that breaks formation");
  const Json reply = engine->remember_batch(items);
  // The poison node is stored although its formation throws: 9 good nodes give 8 edges, and the
  // tenth lands with none.
  EXPECT_EQ(reply["stored"], 10);
  EXPECT_EQ(reply["connections_created"], 8);
  EXPECT_EQ(reply["items"][0]["connections_created"], 0);
  EXPECT_EQ(reply["items"][1]["connections_created"], 1);
  EXPECT_EQ(reply["items"][9]["connections_created"], 0);
  EXPECT_TRUE(capture.contains("vorna remember_batch: extension formation failed"));
  EXPECT_EQ(engine->storage()->count_edges(), 8);
  // The landed nodes and edges carry no pending change marks.
  std::lock_guard guard(engine->graph().access_mutex());
  // Taken under the graph mutex. A mark left here would mean that data the batch has already
  // written is still queued as a change.
  const auto pending = engine->graph().get_pending_changes();
  for (const char* kind : {"added_nodes", "dirty_nodes", "blob_changed", "added_edges", "dirty_edges"}) {
    EXPECT_TRUE(pending.at(kind).empty()) << kind;
  }
}

TEST_F(BatchTest, AnOpenWindowDefersFormationToItsEnd) {
  auto engine = make_batch_engine(/*with_extension=*/true);
  // While the window is open, nodes are stored but formation is only queued: 5 pending and no
  // edges. Ending it forms the 5 nodes in a chain, which gives 4 edges.
  engine->bulk_load("begin");
  const Json reply = engine->remember_batch(many(5, "windowed memory "));
  EXPECT_EQ(reply["stored"], 5);
  EXPECT_EQ(reply["connections_created"], 0);
  EXPECT_EQ(engine->bulk_load("status")["pending_formation"], 5);
  EXPECT_EQ(engine->storage()->count_edges(), 0);
  const Json closed = engine->bulk_load("end");
  EXPECT_EQ(closed["formation"]["formed_nodes"], 5);
  EXPECT_EQ(closed["formation"]["edges_created"], 4);
  EXPECT_EQ(engine->storage()->count_edges(), 4);
}

// A three-block batch beside recalls that page stubs in: the batch holds the
// graph mutex across its write session, so readers wait and nothing
// deadlocks (run under ThreadSanitizer too).
TEST_F(BatchTest, ABatchRunsBesideRecallsThatPageStubsIn) {
  std::vector<std::string> stored;
  {
    // The inner scope closes and destroys this engine before the second one opens the same file,
    // so the later recalls start from what the store holds.
    VornaEngine first(db_path(), "mock");
    const Json reply = first.remember_batch(many(200, "stored before the restart "));
    for (const auto& row : reply["items"]) stored.push_back(row["node_id"]);
    first.close();
  }
  VornaEngine engine(db_path(), "mock");  // the spreading-activation retriever over a demand-paged boot
  engine.initialize();
  std::atomic<bool> done{false};
  std::atomic<int> recalls{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // The reader number is captured by value because the loop variable changes and ends while the
    // thread runs. The rest is captured by reference and outlives the threads, which are joined
    // below.
    readers.emplace_back([&, r] {
      std::size_t i = static_cast<std::size_t>(r);
      while (!done.load()) {
        engine.recall("stored before the restart " + std::to_string(i % 200), 5);
        // 13 and 200 share no factor, so steps of 13 reach every stored id in turn: 0, 13, 26 and
        // so on, wrapping at 200.
        engine.show(stored[(i * 13) % stored.size()]);
        ++recalls;
        ++i;
      }
    });
  }
  const Json reply = engine.remember_batch(many(300, "written while recalls run "));
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(reply["stored"], 300);
  EXPECT_GT(recalls.load(), 0);
  // 200 nodes from the first engine plus 300 from the batch.
  EXPECT_EQ(engine.status()["node_count"], 500);
}

}  // namespace
}  // namespace vorna::server
