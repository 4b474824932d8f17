/*
 * Runs the writing verbs against a real engine on a temporary SQLite store and compares three
 * things: the reply, the stored rows and the graph in memory. The store can be told to raise or
 * refuse, a small extension forms edges by a fixed rule, and an embedding provider can be held or
 * made to fail, so each failure path is reached on purpose. The fixture keeps handles to the store
 * and the extension, which the tests switch after the engine has booted. Tests that read the graph
 * directly take its access mutex first.
 */
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_test_support.h"
#include "small_fs.h"

namespace vorna::server {
namespace {

using testing::EngineTest;

// Returns the keys in the order the object holds them, so a comparison also fixes the order of the
// fields in a reply, not just their presence.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A store whose node and edge writes fail or are refused on demand.
class RefusingBackend : public storage::SQLiteBackend {
 public:
  // The store has two ways to fail and the engine treats them apart: an exception carries its own
  // text to the client, while a plain false gives "node persist failed". When both flags are set,
  // raising wins because it is checked first.
  bool raise_on_node = false;
  bool refuse_node = false;
  std::string raise_on_edge_id;

  bool save_node(const NodePtr& node) override {
    if (raise_on_node) throw Error("disk full");
    if (refuse_node) return false;
    return SQLiteBackend::save_node(node);
  }
  bool save_edge(const EdgePtr& edge) override {
    if (edge && edge->id == raise_on_edge_id) throw Error("edge write failed");
    return SQLiteBackend::save_edge(edge);
  }

 private:
  // open builds the object from within SQLiteBackend's own code, which is why the base is made a
  // friend and its constructors are inherited.
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

// Forms one edge to every earlier node it was handed, in write order.
class LinkingExtension final : public EngineExtension {
 public:
  // Read at every on_ingest call, so a test can let some memories link normally and then make the
  // next one fail.
  bool raise = false;
  bool batch = false;
  // Filled by the per-node hook only; the batch hook keeps what it was handed in batches instead,
  // one entry per call.
  std::vector<NodePtr> seen;
  std::vector<std::vector<NodePtr>> batches;

  FormationResult on_ingest(core::MemoryGraph& graph, const NodePtr& node) override {
    // Thrown before the node is noted in seen, so a node whose formation failed is not linked to
    // by later ones either.
    if (raise) throw Error("formation broke");
    FormationResult result;
    // The nth node gets n - 1 edges: three memories make 0 + 1 + 2 = 3 in all.
    for (const auto& earlier : seen) result.created.push_back(link(graph, earlier, node));
    seen.push_back(node);
    return result;
  }
  bool has_on_ingest_batch() const override { return batch; }
  FormationResult on_ingest_batch(core::MemoryGraph& graph, const std::vector<NodePtr>& nodes) override {
    batches.push_back(nodes);
    FormationResult result;
    // Links neighbours only, so three nodes give 2 edges where the per-node hook would give 3. The
    // count alone thus shows which hook ran. Starting at 1 makes an empty or single-node batch
    // yield no edge.
    for (std::size_t i = 1; i < nodes.size(); ++i) result.created.push_back(link(graph, nodes[i - 1], nodes[i]));
    return result;
  }
  void on_forget(const std::vector<std::string>&) override {}

 private:
  // The edge goes into the graph here, as the engine expects of an extension: the engine itself
  // only writes the returned edges to the store.
  static EdgePtr link(core::MemoryGraph& graph, const NodePtr& from, const NodePtr& to) {
    auto edge = std::make_shared<core::MemoryEdge>();
    edge->source_node = from->id;
    edge->target_node = to->id;
    graph.add_edge(edge);
    return edge;
  }
};

// Builds engines whose store, and optionally whose extension, the test can steer from outside.
class WriteTest : public EngineTest {
 protected:
  // Shared with the engine, not a second connection: flags set here act on the engine's next
  // write.
  std::shared_ptr<RefusingBackend> _refusing;
  // A borrowed pointer: the extension is owned by whoever received it from the factory. It stays
  // null unless the engine was made with an extension, and must not be used once the engine is
  // gone.
  LinkingExtension* _extension = nullptr;

  std::unique_ptr<VornaEngine> make_write_engine(bool with_extension = false) {
    auto boot = std::make_shared<StorageBoot>();
    _refusing = std::shared_ptr<RefusingBackend>(storage::SQLiteBackend::open<RefusingBackend>(db_path()));
    boot->backend = _refusing;
    ExtensionFactory previous;
    if (with_extension) {
      // The factory is a global setting, so the former one is kept and put back once initialize
      // has run; otherwise engines of other tests would get this extension, and its captured
      // fixture pointer would dangle.
      previous = set_extension_factory([this](EmbeddingService&, core::MemoryGraph&) {
        auto built = std::make_unique<LinkingExtension>();
        _extension = built.get();
        return built;
      });
    }
    auto engine = make_engine(boot);
    engine->initialize();
    if (with_extension) set_extension_factory(previous);
    return engine;
  }
};

// ---- valid times ----------------------------------------------------------------------------------

TEST_F(WriteTest, ParsesTheThreeTimesOrNamesTheFirstUnusable) {
  auto engine = make_write_engine();
  struct Case {
    Json observed_at;
    Json valid_from;
    Json valid_to;
    std::vector<std::pair<std::string, std::string>> expected;  // field, ISO time
    std::string error;
  };
  // The cases fix how coarse dates are read. "2024-02" as valid_to ends on the 29th because 2024
  // is a leap year, a full date stays at midnight, 10:00 at +02:00 becomes 08:00 UTC, and a time
  // without a zone is taken as UTC. The number 2024 reads like its text. The last case shows that
  // a valid_to before valid_from is kept as given.
  const Case cases[] = {
      {"", "", "", {}, ""},
      {nullptr, nullptr, nullptr, {}, ""},
      {"  ", "", "", {}, ""},
      {"2024", "", "2024", {{"observed_at", "2024-01-01T00:00:00+00:00"}, {"valid_to", "2024-12-31T23:59:59.999999+00:00"}}, ""},
      {"", "2024-02", "2024-02", {{"valid_from", "2024-02-01T00:00:00+00:00"}, {"valid_to", "2024-02-29T23:59:59.999999+00:00"}}, ""},
      {"", "", "2024-05-01", {{"valid_to", "2024-05-01T00:00:00+00:00"}}, ""},
      {" 2024-05-01T10:00:00Z ", "2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00",
       {{"observed_at", "2024-05-01T10:00:00+00:00"}, {"valid_from", "2024-05-01T08:00:00+00:00"},
        {"valid_to", "2024-05-01T10:00:00+00:00"}}, ""},
      {2024, "", "", {{"observed_at", "2024-01-01T00:00:00+00:00"}}, ""},
      {"", "", "2024-13", {}, "valid_to is not an ISO-8601 date: 2024-13"},
      {"2024", "next week", "", {}, "valid_from is not an ISO-8601 date: next week"},
      {"bad", "", "worse", {}, "observed_at is not an ISO-8601 date: bad"},
      {"", " soon", "", {}, "valid_from is not an ISO-8601 date:  soon"},
      {"", "2025-01-01", "2024-01-01", {{"valid_from", "2025-01-01T00:00:00+00:00"}, {"valid_to", "2024-01-01T00:00:00+00:00"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(Json::array({c.observed_at, c.valid_from, c.valid_to})));
    const auto [values, error] = engine->_parse_valid_time(c.observed_at, c.valid_from, c.valid_to);
    if (c.error.empty()) {
      EXPECT_FALSE(error.has_value());
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& [field, t] : values) got.emplace_back(field, format_iso(t));
      EXPECT_EQ(got, c.expected);
    } else {
      // Compared as dumped text, which covers the message, the error type and their order. The
      // empty list matters for "2024" with "next week": observed_at had already been parsed when
      // valid_from failed, and must not be handed back.
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(json_dump(*error), json_dump(Json{{"error", c.error}, {"error_type", "invalid_param"}}));
      EXPECT_TRUE(values.empty());
    }
  }
}

// ---- remember -----------------------------------------------------------------------------------------

TEST_F(WriteTest, RememberStoresEmbedsAndDescribesTheMemory) {
  auto engine = make_write_engine();
  // Origin and time are sent in loose form, and the checks below look for their stored reading:
  // "assistant" becomes llm_generated and "2024" the first instant of that year.
  const Json reply = engine->remember("the cat sleeps on the mat", "", "assistant", "fact", 0.9, "2024");
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"node_id", "classification", "confidence", "memory_kind",
                                                       "connections_created", "origin", "trust_score",
                                                       "validation_flags", "enrichment_pending"}));
  EXPECT_EQ(reply["classification"], "fact");
  EXPECT_EQ(reply["confidence"], 0.9);
  EXPECT_EQ(reply["origin"], "llm_generated");
  EXPECT_EQ(reply["connections_created"], 0);
  EXPECT_EQ(reply["enrichment_pending"], false);
  const std::string id = reply["node_id"];
  // One write has to arrive in several places: the vector matrix, the store and, through recall,
  // the search. Each is asked separately, since a correct reply alone would not prove any of them.
  EXPECT_TRUE(engine->service().embedding_matrix().has(id));
  const auto stored = engine->storage()->load_node(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->content, "the cat sleeps on the mat");
  EXPECT_EQ(format_iso(*stored->temporal.observed_at), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(engine->recall("the cat sleeps on the mat", 1)["nodes"][0]["node_id"], id);
}

TEST_F(WriteTest, RememberRefusesBeforeTakingTheLock) {
  auto engine = make_write_engine();
  // Blank text and null are both empty content and get an ordinary error reply, while the list
  // further down is a wrong type and throws.
  for (const Json& empty : {Json(""), Json("   "), Json(nullptr)}) {
    EXPECT_EQ(json_dump(engine->remember(empty)), R"({"error": "content is empty", "error_type": "backend_error"})");
  }
  EXPECT_EQ(engine->remember("x", "", "user", "", nullptr, "", "", "2024-13")["error"],
            "valid_to is not an ISO-8601 date: 2024-13");
  EXPECT_THROW(engine->remember(Json::array({1})), WrongTypeError);
  std::lock_guard guard(engine->graph().access_mutex());
  // None of the refused calls may have left a node behind, the one with the bad date included.
  EXPECT_EQ(engine->graph().node_count(), 0u);
}

TEST_F(WriteTest, ADuplicateCorroboratesItsHolder) {
  auto engine = make_write_engine();
  // "ten chars!" has exactly ten characters, the shortest text this test expects to be recognised
  // as a duplicate.
  const Json first = engine->remember("ten chars!", "", "user", "assumption", 0.8);
  const Json again = engine->remember("ten chars!");
  EXPECT_EQ(again["node_id"], first["node_id"]);
  {
    // The guard has its own block, so the mutex is free again before the verbs below run.
    std::lock_guard guard(engine->graph().access_mutex());
    EXPECT_EQ(engine->graph().node_count(), 1u);
  }
  const auto stored = engine->storage()->load_node(first["node_id"]);
  // The first write does not count as a check of itself: the count is 1 after two calls, and it is
  // read from the store to show that the corroboration was saved.
  EXPECT_EQ(stored->epistemic.verification_count, 1);
  EXPECT_EQ(engine->nodes()["total"], 1);

  // Nine characters are below the fingerprint floor: two memories.
  engine->remember("nine char");
  engine->remember("nine char");
  std::lock_guard guard(engine->graph().access_mutex());
  // One node for the ten-character text written twice, plus two for the nine-character text: 3.
  EXPECT_EQ(engine->graph().node_count(), 3u);
}

// For such texts the service yields no vector and no error, so remember must skip the matrix and
// still save the node.
TEST_F(WriteTest, AnUnreadableMemoryIsStoredWithoutAVector) {
  auto engine = make_write_engine();
  for (const char* sentinel : {"[ENCRYPTED]", "[ENCRYPTED:v1:abc]"}) {
    SCOPED_TRACE(sentinel);
    const Json reply = engine->remember(sentinel);
    ASSERT_FALSE(reply.contains("error"));
    const std::string id = reply["node_id"];
    EXPECT_FALSE(engine->service().embedding_matrix().has(id));
    EXPECT_NE(engine->storage()->load_node(id), nullptr);
  }
}

TEST_F(WriteTest, RememberGradesWhatTheWriteDeclares) {
  auto engine = make_write_engine();
  struct Case {
    std::string content;
    Json origin;
    Json classification;
    Json confidence;
    std::string expected_origin;
    std::string expected_class;
    double expected_confidence;
  };
  // The first two cases declare class and confidence loosely: " Fact " is trimmed and lower-cased,
  // 1.5 is capped at 1.0 and the text "0.2" is read as a number. The others declare nothing, so
  // the content decides: correct arithmetic is a fact at 0.95, wrong arithmetic a speculation at
  // 0.1, a question a speculation at 0.35, and a plain statement an assumption at 0.65. An origin
  // nobody knows becomes "unknown".
  const Case cases[] = {
      {"the tower is 300 metres tall", "user", " Fact ", 1.5, "user", "fact", 1.0},
      {"the bridge opened in 1932", "ASSISTANT", "speculation", "0.2", "llm_generated", "speculation", 0.2},
      {"2 + 2 = 4", "system", "", nullptr, "system_derived", "fact", 0.95},
      {"2 + 2 = 5", "external", "", nullptr, "external_url", "speculation", 0.1},
      {"will the river flood next spring?", "nobody", "", nullptr, "unknown", "speculation", 0.35},
      {"the library closes at six", "user", "", nullptr, "user", "assumption", 0.65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const Json reply = engine->remember(c.content, "", c.origin, c.classification, c.confidence);
    ASSERT_FALSE(reply.contains("error")) << json_dump(reply);
    EXPECT_EQ(reply["origin"], c.expected_origin);
    EXPECT_EQ(reply["classification"], c.expected_class);
    EXPECT_DOUBLE_EQ(reply["confidence"].get<double>(), c.expected_confidence);
  }
}

// The mock's vectors, except that one text's embedding can be held until
// released and another's fails.
class HeldProvider {
 public:
  std::string hold_text;
  std::string fail_text;

  int dimension() const { return _mock.dimension(); }
  std::string model_name() const { return _mock.model_name(); }
  embeddings::Embedding embed(const std::string& text) {
    std::unique_lock lock(_mutex);
    // The failure is tested before the hold, so a text set for both would fail at once without
    // blocking.
    if (text == fail_text) throw Error("the model broke");
    if (text == hold_text) {
      // The arrival is announced first, then the call blocks. Waiting gives _mutex up, which lets
      // release, fail and the embedding of other texts go on meanwhile. _released is never reset,
      // so after one release the held text passes straight through.
      _entered = true;
      _changed.notify_all();
      _changed.wait(lock, [&] { return _released; });
    }
    return _mock.embed(text);
  }
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) {
    std::vector<embeddings::Embedding> out;
    // Goes through embed text by text, so holding and failing work in batches too. _mutex must not
    // be taken here, since embed locks it itself and it is not recursive.
    for (const auto& text : texts) out.push_back(embed(text));
    return out;
  }
  void wait_entered() {
    std::unique_lock lock(_mutex);
    // Waits on the flag and not on the bare signal, so it also returns when the embedding began
    // before this call.
    _changed.wait(lock, [&] { return _entered; });
  }
  void release() {
    std::lock_guard guard(_mutex);
    _released = true;
    _changed.notify_all();
  }
  void fail(std::string text) {
    // Locked because embed reads fail_text under the same mutex, possibly on another thread.
    // hold_text has no such setter and is to be set before the provider is in use.
    std::lock_guard guard(_mutex);
    fail_text = std::move(text);
  }

 private:
  embeddings::MockEmbeddingProvider _mock{384};
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _entered = false;
  bool _released = false;
};

// Readers do not wait for a writer's embedding, and the memory, its vector
// and the answers to a failing embedding stay what they were.
TEST_F(WriteTest, RememberEmbedsBeforeItTakesTheGraphMutex) {
  auto engine = make_write_engine();
  auto held = std::make_shared<HeldProvider>();
  const std::string text = "a memory that takes long to embed";
  held->hold_text = text;
  // Replaced after the engine has booted, so only the embeddings asked for from here on can be
  // held.
  engine->service().provider = embeddings::EmbeddingProvider(held);

  // Declared before the thread that fills it, so it outlives that thread, and read only after the
  // join.
  Json reply;
  std::jthread writer([&] { reply = engine->remember(text); });
  // From here the writer is known to be inside the embedding. Without this wait the reader could
  // finish before the writer had started, and the test would prove nothing.
  held->wait_entered();
  auto reader = std::async(std::launch::async, [&] { return engine->nodes(); });
  // Far beyond any read; only a reader stuck behind the writer stays out.
  const bool read_while_embedding = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Must come before the join: the writer cannot finish while its embedding is held. The result of
  // the wait is checked only afterwards, so a failing check does not leave a thread blocked.
  held->release();
  writer.join();
  EXPECT_TRUE(read_while_embedding);
  // The reader saw no memory, which shows that the node is added only after its embedding is done.
  EXPECT_EQ(reader.get()["total"], 0);

  ASSERT_TRUE(reply.contains("node_id")) << json_dump(reply);
  const std::string id = reply["node_id"];
  const auto stored = engine->storage()->load_node(id);
  ASSERT_NE(stored, nullptr);
  // A second mock gives the same vector for the same text, so the stored embedding can be compared
  // value by value.
  const auto expected = embeddings::MockEmbeddingProvider(384).embed(text);
  EXPECT_EQ(stored->content_embedding, std::vector<float>(expected.begin(), expected.end()));
  EXPECT_TRUE(engine->service().embedding_matrix().has(id));

  // A failed embedding fails a new memory and undoes it, and leaves a
  // duplicate's corroboration alone, as when it ran under the mutex.
  held->fail("ten chars!");
  EXPECT_EQ(json_dump(engine->remember("ten chars!")),
            R"({"error": "the model broke", "error_type": "backend_error"})");
  held->fail("");
  const Json first = engine->remember("ten chars!");
  ASSERT_TRUE(first.contains("node_id"));
  held->fail("ten chars!");
  // The embedding fails here too, but add_node finds the duplicate first, so the kept failure is
  // never raised and the holder is answered.
  EXPECT_EQ(engine->remember("ten chars!")["node_id"], first["node_id"]);
  EXPECT_EQ(engine->storage()->load_node(first["node_id"])->epistemic.verification_count, 1);
  std::lock_guard guard(engine->graph().access_mutex());
  // The long memory and one "ten chars!": the attempt whose embedding failed has left nothing.
  EXPECT_EQ(engine->graph().node_count(), 2u);
}

TEST_F(WriteTest, AFailedSaveUndoesTheMemory) {
  for (const bool raise : {true, false}) {
    SCOPED_TRACE(raise ? "store raises" : "store refuses");
    // Each round has a store and an engine of its own, so nothing left by the first failure can
    // hide the second.
    vorna::testing::TempDir dir;
    auto boot = std::make_shared<StorageBoot>();
    auto backend = std::shared_ptr<RefusingBackend>(
        storage::SQLiteBackend::open<RefusingBackend>((dir / "x.db").string()));
    boot->backend = backend;
    VornaEngine engine((dir / "x.db").string(), "mock", boot, collaborators());
    engine.initialize();
    // Set only after the boot, so that no write made while the engine starts is affected.
    backend->raise_on_node = raise;
    backend->refuse_node = !raise;
    LogCapture capture;
    const Json reply = engine.remember("this memory will not land");
    EXPECT_EQ(reply["error_type"], "backend_error");
    EXPECT_EQ(reply["error"], raise ? "disk full" : "node persist failed");
    std::lock_guard guard(engine.graph().access_mutex());
    EXPECT_EQ(engine.graph().node_count(), 0u);
    // The vector was put in the matrix before the save was tried, so it has to be gone again along
    // with the node.
    EXPECT_EQ(engine.service().embedding_matrix().count(), 0u);
  }
}

// A remember of a content the store holds, whose corroboration the store
// cannot take (a full disk, a refusal, a raise): the answer is the holder,
// and its corroboration is neither stored nor kept in memory only.
TEST_F(WriteTest, AHeldContentIsAnsweredByItsHolderWhenItsCorroborationCannotBeSaved) {
  enum class Failure { FULL_DISK, REFUSED, RAISED };
  for (const Failure failure : {Failure::FULL_DISK, Failure::REFUSED, Failure::RAISED}) {
    SCOPED_TRACE(failure == Failure::FULL_DISK ? "a full disk" : failure == Failure::REFUSED ? "refused" : "raised");
    // 4 MiB, small enough to fill quickly. Only the full-disk round keeps its store there; the
    // other two use an ordinary temporary directory and switch the backend's flags.
    vorna::testing::SmallFs small(4u << 20);
    if (failure == Failure::FULL_DISK && small.unavailable()) GTEST_SKIP() << *small.unavailable();
    vorna::testing::TempDir dir;
    const std::string path = ((failure == Failure::FULL_DISK ? small.path() : dir.path()) / "x.db").string();
    auto boot = std::make_shared<StorageBoot>();
    auto backend = std::shared_ptr<RefusingBackend>(storage::SQLiteBackend::open<RefusingBackend>(path));
    boot->backend = backend;
    VornaEngine engine(path, "mock", boot, collaborators());
    engine.initialize();
    const Json first = engine.remember("a memory held before the disk filled");
    ASSERT_TRUE(first.contains("node_id")) << json_dump(first);
    const std::string id = first["node_id"];
    // Taken before the failure begins; at the end both the store and the memory are compared with
    // it.
    const int stored_before = backend->load_node(id)->epistemic.verification_count;
    // Filled only after the first memory has been stored, since the test needs a holder that is
    // already on disk.
    if (failure == Failure::FULL_DISK) small.fill();
    backend->refuse_node = failure == Failure::REFUSED;
    backend->raise_on_node = failure == Failure::RAISED;

    LogCapture capture;
    const Json again = engine.remember("a memory held before the disk filled");
    EXPECT_EQ(again.value("node_id", ""), id) << json_dump(again);
    EXPECT_FALSE(again.contains("error")) << json_dump(again);
    EXPECT_TRUE(capture.contains("vorna remember: corroboration write-through failed"));
    backend->refuse_node = false;
    backend->raise_on_node = false;
    // Store and graph are checked apart: a corroboration kept in memory only would pass the first
    // check and fail the second.
    EXPECT_EQ(backend->load_node(id)->epistemic.verification_count, stored_before);
    std::lock_guard guard(engine.graph().access_mutex());
    EXPECT_EQ(engine.graph().get_node(id)->epistemic.verification_count, stored_before);
    EXPECT_EQ(engine.graph().node_count(), 1u);
  }
}

TEST_F(WriteTest, TheExtensionFormsEdgesAndFailuresAreContained) {
  auto engine = make_write_engine(true);
  ASSERT_NE(_extension, nullptr);
  engine->remember("first memory of the chain");
  engine->remember("second memory of the chain");
  const Json third = engine->remember("third memory of the chain");
  // The third memory links to both earlier ones, so its reply says 2, while the store holds the
  // sum over all three writes: 0 + 1 + 2 = 3.
  EXPECT_EQ(third["connections_created"], 2);
  EXPECT_EQ(engine->storage()->count_edges(), 3);

  LogCapture capture;
  _extension->raise = true;
  const Json failed = engine->remember("fourth memory of the chain");
  // The memory itself is kept: a broken extension costs the edges and a line in the log, not the
  // write.
  EXPECT_EQ(failed["connections_created"], 0);
  EXPECT_TRUE(capture.contains("vorna remember: extension formation failed"));
  EXPECT_FALSE(failed.contains("error"));
}

// ---- supersede ------------------------------------------------------------------------------------------

TEST_F(WriteTest, SupersedeLinksAndWritesBothNodes) {
  auto engine = make_write_engine();
  const std::string old_id = engine->remember("the office is on floor two")["node_id"];
  const std::string new_id = engine->remember("the office is on floor five")["node_id"];
  // The predecessor is given as its first eight characters in upper case with a trailing blank,
  // and the reply must still carry the full id.
  const Json reply = engine->supersede(unicode_upper(old_id.substr(0, 8)) + " ", new_id);
  EXPECT_EQ(json_dump(reply), json_dump(Json{{"predecessor_id", old_id}, {"successor_id", new_id},
                                             {"linked", true}, {"persisted", true}}));
  EXPECT_EQ(engine->storage()->load_node(old_id)->state, core::NodeState::HISTORICAL);

  EXPECT_EQ(json_dump(engine->supersede("", new_id)), R"({"error": "Node not found: ", "error_type": "not_found"})");
  EXPECT_EQ(engine->supersede("nope", "nada")["error"], "Node not found: nope");
  // A node cannot replace itself. This is the refusal made by a plain false, so the reply repeats
  // both resolved ids after the error.
  const Json same = engine->supersede(new_id, new_id);
  EXPECT_EQ(same["error_type"], "refused");
  EXPECT_EQ(keys_of(same), (std::vector<std::string>{"error", "error_type", "predecessor_id", "successor_id"}));

  const std::string third = engine->remember("the office is on floor nine")["node_id"];
  // Switched on only after the third memory is stored, so the failure strikes the write-through of
  // supersede and nothing before it.
  _refusing->raise_on_node = true;
  LogCapture capture;
  const Json unsaved = engine->supersede(new_id, third);
  // The link stands in memory although neither node could be written; the second field is what
  // tells the client.
  EXPECT_EQ(unsaved["linked"], true);
  EXPECT_EQ(unsaved["persisted"], false);
  EXPECT_TRUE(capture.contains("vorna supersede write-through failed (" + new_id.substr(0, 8) + " -> " +
                               third.substr(0, 8) + ")"));
}

// ---- connect -----------------------------------------------------------------------------------------------

TEST_F(WriteTest, ConnectParsesTheRelationAndUpdatesEpistemics) {
  auto engine = make_write_engine();
  const std::string a = engine->remember("the sky is green today", "", "user", "fact", 0.9)["node_id"];
  const std::string b = engine->remember("the sky is blue today", "", "user", "", 0.2)["node_id"];
  struct Case {
    std::string relation;
    std::string expected;
  };
  // Case is ignored but blanks are not: " supports" is no known relation and falls back to
  // semantic, just as "whatever" does.
  for (const Case& c : {Case{"SUPPORTS", "supports"}, Case{" supports", "semantic"}, Case{"whatever", "semantic"},
                        Case{"causal", "causal"}}) {
    SCOPED_TRACE(c.relation);
    EXPECT_EQ(engine->connect(a, b, c.relation)["relation"], c.expected);
  }
  const Json contradiction = engine->connect(a.substr(0, 6), b, "contradicts");
  EXPECT_EQ(contradiction["source_id"], a);
  const auto stored_a = engine->storage()->load_node(a);
  const auto stored_b = engine->storage()->load_node(b);
  // 0.9 falls to 0.6 by the one contradiction, which is no longer enough for a fact. Both nodes
  // are read from the store, so this also shows that connect saved the two ends and not just the
  // edge.
  EXPECT_NEAR(stored_a->epistemic.confidence, 0.6, 1e-9);
  EXPECT_EQ(stored_a->epistemic.contradiction_count, 1);
  EXPECT_EQ(stored_a->epistemic.classification, core::EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(stored_b->epistemic.classification, core::EpistemicClassification::SPECULATION);
  EXPECT_EQ(engine->nodes("facts")["total"], 0);  // re-indexed under its new class
  EXPECT_EQ(engine->connect("zzz", "yyy")["error"], "Node not found: zzz");
  EXPECT_EQ(engine->connect(a, "yyy")["error"], "Node not found: yyy");
}

// ---- bulk-load window ------------------------------------------------------------------------------------

TEST_F(WriteTest, BulkLoadWindowDefersFormationToItsEnd) {
  auto engine = make_write_engine(true);
  // Chooses the batch hook, which the engine asks about at the window's end and not when the
  // memories are written.
  _extension->batch = true;
  EXPECT_EQ(json_dump(engine->bulk_load()), R"({"bulk_load": "closed", "changed": false})");
  EXPECT_EQ(json_dump(engine->bulk_load("end")),
            R"({"bulk_load": "closed", "changed": false, "note": "no window was open"})");
  EXPECT_EQ(json_dump(engine->bulk_load(" BEGIN ")), R"({"bulk_load": "open", "changed": true})");
  EXPECT_EQ(json_dump(engine->bulk_load("begin")),
            R"({"bulk_load": "open", "changed": false, "note": "a window was already open"})");
  // While the window is open the edge indexes are gone from the database itself; after the end,
  // the source index is looked for again.
  const auto indexes = _refusing->execute_raw("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_edges_%'");
  EXPECT_TRUE(indexes.empty());

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(engine->remember("windowed memory number " + std::to_string(i))["connections_created"], 0);
  }
  // Null counts as empty and therefore as status, the same as a call with no argument. The three
  // writes above have each queued one node.
  EXPECT_EQ(json_dump(engine->bulk_load(nullptr)),
            R"({"bulk_load": "open", "changed": false, "pending_formation": 3})");
  const Json closed = engine->bulk_load("end");
  EXPECT_EQ(closed["changed"], true);
  const Json& report = closed["formation"];
  EXPECT_EQ(keys_of(report), (std::vector<std::string>{"pending_nodes", "formed_nodes", "edges_created",
                                                        "edges_evicted", "edges_refused", "wall_s"}));
  EXPECT_EQ(report["pending_nodes"], 3);
  // The batch hook links neighbours: 0 to 1 and 1 to 2, hence 2 edges for 3 nodes, formed in a
  // single call.
  EXPECT_EQ(report["edges_created"], 2);
  EXPECT_EQ(engine->storage()->count_edges(), 2);
  EXPECT_EQ(_extension->batches.size(), 1u);
  EXPECT_FALSE(_refusing->execute_raw("SELECT name FROM sqlite_master WHERE name = 'idx_edges_source'").empty());

  const Json unknown = engine->bulk_load("pause");
  EXPECT_EQ(json_dump(unknown),
            R"({"error": "unknown bulk_load state 'pause'; expected begin, end or status", "error_type": "backend_error"})");
}

TEST_F(WriteTest, AFailingWindowFormationStillClosesTheWindow) {
  auto engine = make_write_engine(true);
  _extension->batch = true;
  engine->bulk_load("begin");
  engine->remember("a memory written in the window");
  // Without the batch hook, per node, and every node's formation fails.
  _extension->batch = false;
  // The failure is switched on after the memory was written, so it meets only the deferred
  // formation.
  _extension->raise = true;
  LogCapture capture;
  const Json closed = engine->bulk_load("end");
  // The per-node branch catches the exception itself, so the window ends in the usual way and the
  // failure shows up in the log.
  EXPECT_EQ(closed["changed"], true);
  EXPECT_TRUE(capture.contains("vorna bulk_load end: formation failed for"));
  EXPECT_TRUE(capture.contains("extension has no on_ingest_batch"));
  EXPECT_EQ(engine->bulk_load()["bulk_load"], "closed");
}

}  // namespace
}  // namespace vorna::server
