// The engine's background vector fill: reading verbs answer while the
// stored vectors are still being filled in, the verbs that need them wait
// and then answer as after a full boot, a failed fill is raised by them,
// and close during the fill stops it cleanly.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "small_fs.h"
#include "vorna/base/log.h"
#include "vorna/core/coverage.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/server/engine_test_support.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"

namespace vorna::server {
namespace {

using testing::EngineTest;
using testing::Gate;
using testing::encrypted_boot;
using namespace std::chrono_literals;

// A store whose vector walk stops at row `hold_at` (counted from 1) until
// the gate opens, and then throws when `fail` is set; and whose read of the
// index fields stops, once armed, until its own gate opens.
class SlowVectorsBackend : public storage::SQLiteBackend {
 public:
  Gate gate{/*armed=*/true};
  std::size_t hold_at = 1;
  bool fail = false;
  // Stops the first large batch read (the warm-up's) once armed.
  Gate batch_gate;
  Gate index_gate;
  // Each read of the index fields: the thread it ran on, that thread's
  // nice value, and whether it had been asked to stop once past the gate.
  struct IndexRead {
    pid_t thread = 0;
    int nice = 0;
    bool stopped = false;
  };

  storage::RowCursorPtr<storage::IndexFieldRow> iter_node_index_fields(const storage::WalkOptions& options) override {
    IndexRead read{::gettid(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), false};
    index_gate.pass();
    read.stopped = options.stop.stop_requested();
    {
      std::lock_guard guard(_batch_mutex);
      _index_reads.push_back(read);
    }
    return SQLiteBackend::iter_node_index_fields(options);
  }

  std::vector<IndexRead> index_reads() {
    std::lock_guard guard(_batch_mutex);
    return _index_reads;
  }

  storage::NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override {
    const bool large = node_ids.size() >= LARGE_BATCH;
    if (large) batch_gate.pass();
    storage::NodeBatch out = SQLiteBackend::load_nodes_batch(node_ids);
    if (large) {
      std::lock_guard guard(_batch_mutex);
      ++_large_batches;
      _batch_done.notify_all();
    }
    return out;
  }

  // Waits until a large batch read has returned.
  void wait_large_batch() {
    std::unique_lock guard(_batch_mutex);
    _batch_done.wait(guard, [this] { return _large_batches > 0; });
  }

  storage::RowCursorPtr<storage::EmbeddingEntry> load_node_embeddings(const storage::WalkOptions& options) override {
    class Cursor final : public storage::RowCursor<storage::EmbeddingEntry> {
     public:
      Cursor(SlowVectorsBackend& owner, storage::RowCursorPtr<storage::EmbeddingEntry> inner)
          : _owner(owner), _inner(std::move(inner)) {}
      std::optional<storage::EmbeddingEntry> next() override {
        if (++_rows == _owner.hold_at) {
          _owner.gate.pass();
          if (_owner.fail) throw InvalidValueError("the vector walk broke");
        }
        return _inner->next();
      }

     private:
      SlowVectorsBackend& _owner;
      storage::RowCursorPtr<storage::EmbeddingEntry> _inner;
      std::size_t _rows = 0;
    };
    return std::make_unique<Cursor>(*this, SQLiteBackend::load_node_embeddings(options));
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;

  static constexpr std::size_t LARGE_BATCH = 100;
  std::mutex _batch_mutex;
  std::condition_variable _batch_done;
  int _large_batches = 0;
  std::vector<IndexRead> _index_reads;
};

// A store whose boot waits, up to a bound, inside its read of the stubs
// until the vector walk has handed out its first vector, and says whether
// it came; when `fail_boot` is set, the boot then fails.
class BootBesideFillBackend : public storage::SQLiteBackend {
 public:
  bool fail_boot = false;
  std::atomic<bool> saw_fill_during_boot{false};

  std::optional<std::vector<storage::BootStub>> load_boot_stubs(const core::NodeClass& node_class) override {
    {
      std::unique_lock guard(_mutex);
      saw_fill_during_boot = _walked.wait_for(guard, 10s, [this] { return _vectors_out; });
    }
    if (fail_boot) throw InvalidValueError("the stub read broke");
    return SQLiteBackend::load_boot_stubs(node_class);
  }

  storage::RowCursorPtr<storage::EmbeddingEntry> load_node_embeddings(const storage::WalkOptions& options) override {
    class Cursor final : public storage::RowCursor<storage::EmbeddingEntry> {
     public:
      Cursor(BootBesideFillBackend& owner, storage::RowCursorPtr<storage::EmbeddingEntry> inner)
          : _owner(owner), _inner(std::move(inner)) {}
      std::optional<storage::EmbeddingEntry> next() override {
        auto entry = _inner->next();
        {
          std::lock_guard guard(_owner._mutex);
          _owner._vectors_out = true;
        }
        _owner._walked.notify_all();
        return entry;
      }

     private:
      BootBesideFillBackend& _owner;
      storage::RowCursorPtr<storage::EmbeddingEntry> _inner;
    };
    return std::make_unique<Cursor>(*this, SQLiteBackend::load_node_embeddings(options));
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;

  std::mutex _mutex;
  std::condition_variable _walked;
  bool _vectors_out = false;
};

class EngineFillTest : public EngineTest {
 protected:
  // Stores `count` memories with vectors the mock provider would give and
  // a few edges; returns their ids in order.
  // `read_ago(i)`, when given, says how many seconds before now the i-th
  // was last read.
  std::vector<std::string> seed(int count, const std::function<double(int)>& read_ago = {}, bool domains = false) {
    std::vector<std::string> ids;
    auto engine = make_engine();
    engine->initialize();
    std::vector<NodePtr> nodes;
    for (int i = 0; i < count; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::to_string(100000 + i);
      node->content = "a stored memory about topic " + std::to_string(i % 7) + " number " + std::to_string(i);
      node->state = core::NodeState::ACTIVE;
      if (read_ago) node->temporal.last_accessed = Timestamp::now().plus_seconds(-read_ago(i));
      if (domains) node->context.domain = {"topic " + std::to_string(i % 7), "stored"};
      const auto embedded = engine->service().embed_text(node->content);
      node->content_embedding = std::vector<float>(embedded.begin(), embedded.end());
      ids.push_back(node->id);
      nodes.push_back(std::move(node));
    }
    EXPECT_EQ(engine->storage()->save_nodes_bulk(nodes), count);
    std::vector<EdgePtr> edges;
    for (int i = 0; i + 1 < std::min(count, 6); ++i) {
      edges.push_back(std::make_shared<core::MemoryEdge>(ids[static_cast<std::size_t>(i)],
                                                         ids[static_cast<std::size_t>(i + 1)]));
    }
    EXPECT_EQ(engine->storage()->save_edges_bulk(edges), static_cast<std::int64_t>(edges.size()));
    engine->close();
    return ids;
  }

  // A copy of the store's files under `name` in the test directory.
  std::string copy_store(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path target = _dir / name;
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(_dir.path())) {
      const std::string file = entry.path().filename().string();
      if (entry.is_regular_file() && file.starts_with("vorna.db")) fs::copy_file(entry.path(), target / file);
    }
    return (target / "vorna.db").string();
  }

  // An engine over the store at `path` with the default retriever, so that
  // recall reads the embedding matrix.
  std::unique_ptr<VornaEngine> vector_engine(const std::string& path, std::shared_ptr<StorageBoot> boot = nullptr) {
    return std::make_unique<VornaEngine>(path, "mock", std::move(boot));
  }

  // An engine over this test's store, its vectors free to fill, initialised
  // in the background and held inside the read of the index fields.
  std::unique_ptr<VornaEngine> held_at_index_read(SlowVectorsBackend*& store, std::string path = {}) {
    if (path.empty()) path = db_path();
    auto engine = vector_engine(path, slow_boot(path, store));
    store->gate.open();
    store->index_gate.arm();
    engine->initialize(VectorFill::BACKGROUND);
    store->index_gate.wait_entered();
    return engine;
  }

  // A verb called on an engine, named for the trace.
  struct VerbCase {
    const char* verb;
    std::function<Json(VornaEngine&)> call;
  };

  // A verb under way on a thread of its own: that thread, its nice value,
  // and the answer to come.
  struct CalledVerb {
    std::atomic<pid_t> thread{0};
    std::atomic<int> nice{0};
    std::future<Json> answer;
  };
  static std::unique_ptr<CalledVerb> call_on_thread(VornaEngine& engine, const VerbCase& c) {
    auto called = std::make_unique<CalledVerb>();
    CalledVerb* out = called.get();
    out->answer = std::async(std::launch::async, [out, &engine, &c] {
      out->thread = ::gettid();
      out->nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      return c.call(engine);
    });
    return called;
  }

  // The active nodes of the domain "topic 3", as its index holds them.
  static std::unordered_set<std::string> in_domain(VornaEngine& engine) {
    std::lock_guard guard(engine.graph().access_mutex());
    return engine.graph().get_active_node_ids_in_domains({"topic 3"});
  }

  static std::shared_ptr<StorageBoot> slow_boot(const std::string& path, SlowVectorsBackend*& store) {
    auto boot = std::make_shared<StorageBoot>();
    auto backend = storage::SQLiteBackend::open<SlowVectorsBackend>(path);
    store = backend.get();
    boot->backend = std::move(backend);
    return boot;
  }

};

TEST_F(EngineFillTest, ReadingVerbsAnswerDuringTheFillAndTheOthersWaitForIt) {
  const std::vector<std::string> ids = seed(40);
  const std::string reference_path = copy_store("reference");
  const std::string query = "a stored memory about topic 3";

  // After a full boot.
  Json want_recall;
  Json want_show;
  {
    auto engine = vector_engine(reference_path);
    engine->initialize();
    want_show = engine->show(ids[2]);
    engine->nodes("", 100);
    engine->search("topic 3", false, 100);
    want_recall = engine->recall(query, 5);
    engine->close();
  }
  ASSERT_FALSE(want_recall.contains("error")) << json_dump(want_recall);
  ASSERT_FALSE(want_recall["nodes"].empty()) << json_dump(want_recall);

  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->hold_at = 10;
  LogCapture capture;
  engine->initialize(VectorFill::BACKGROUND);
  store->gate.wait_entered();
  EXPECT_TRUE(engine->is_initialized());
  EXPECT_TRUE(engine->vectors_filling());
  // The backfill, started meanwhile, must not take the stored vectors for missing ones.
  engine->start_embedding_backfill();

  // Reading verbs answer at once.
  EXPECT_EQ(engine->show(ids[2]), want_show);
  EXPECT_EQ(engine->nodes("", 100)["total"], 40);
  EXPECT_FALSE(engine->search("topic 3", false, 100).contains("error"));

  // The status answers with the counts as they stand and names the fill;
  // no memory is said to wait for a vector while the stored ones load.
  auto asked = std::async(std::launch::async, [&] { return engine->status(); });
  const bool answered = asked.wait_for(30s) == std::future_status::ready;
  if (!answered) store->gate.open();  // so that the test ends
  ASSERT_TRUE(answered);
  const Json early = asked.get();
  EXPECT_EQ(early["node_count"], 40) << json_dump(early);
  EXPECT_LT(early["embedded_count"].get<std::int64_t>(), 40);
  EXPECT_EQ(early["embedding_backlog"], 0);
  EXPECT_EQ(json_dump(early["loading"]), R"(["embeddings"])");

  // The verbs that need the vectors wait.
  auto recall = std::async(std::launch::async, [&] { return engine->recall(query, 5); });
  EXPECT_EQ(recall.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(capture.contains("embeddings filled in"));

  store->gate.open();
  EXPECT_EQ(recall.get(), want_recall);
  const Json counted = engine->status();
  EXPECT_EQ(counted["embedded_count"], 40) << json_dump(counted);
  EXPECT_EQ(counted["node_count"], 40);
  EXPECT_EQ(json_dump(counted["loading"]), "[]");
  engine->wait_vectors_filled();
  engine->wait_embedding_backfill();
  EXPECT_FALSE(engine->vectors_filling());
  EXPECT_EQ(engine->service().embedding_matrix().count(), 40u);
  EXPECT_FALSE(capture.contains("have no vector"));

  // The boot's lines, the summary after the fill.
  const std::vector<std::string> lines = capture.messages("vorna.server.engine");
  auto position = [&](std::string_view fragment) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(fragment) != std::string::npos) return static_cast<std::ptrdiff_t>(i);
    }
    return std::ptrdiff_t{-1};
  };
  const auto initialized = position("VornaEngine initialized (40 nodes");
  const auto filled = position("VornaEngine: 40 embeddings filled in ");
  const auto loaded = position("VornaEngine: loaded 40 nodes, 40 embeddings from " + db_path());
  ASSERT_GE(initialized, 0);
  EXPECT_GT(filled, initialized);
  EXPECT_GT(loaded, filled);
  engine->close();
}

// The stored vectors are read while the graph boots, not after it, and the
// engine answers as after a boot that read them inline; a boot that fails
// meanwhile stops the fill, and the next start begins afresh.
TEST_F(EngineFillTest, TheFillRunsBesideTheBootAndAFailedBootStopsIt) {
  const std::vector<std::string> ids = seed(4200);
  const std::string reference_path = copy_store("reference");
  const std::string query = "a stored memory about topic 5 number 2605";
  Json want_recall;
  {
    auto engine = vector_engine(reference_path);
    engine->initialize();
    want_recall = engine->recall(query, 5);
    engine->close();
  }
  ASSERT_FALSE(want_recall["nodes"].empty()) << json_dump(want_recall);

  auto boot = std::make_shared<StorageBoot>();
  auto backend = storage::SQLiteBackend::open<BootBesideFillBackend>(db_path());
  BootBesideFillBackend* store = backend.get();
  boot->backend = std::move(backend);
  auto engine = vector_engine(db_path(), boot);

  store->fail_boot = true;
  LogCapture capture;
  EXPECT_THROW(engine->initialize(VectorFill::BACKGROUND), InvalidValueError);
  EXPECT_TRUE(store->saw_fill_during_boot);
  EXPECT_FALSE(engine->is_initialized());
  EXPECT_FALSE(engine->vectors_filling());  // stopped and joined before the failure left
  EXPECT_FALSE(capture.contains("embeddings filled in"));

  store->fail_boot = false;
  store->saw_fill_during_boot = false;
  engine->initialize(VectorFill::BACKGROUND);
  EXPECT_TRUE(store->saw_fill_during_boot);
  EXPECT_EQ(engine->recall(query, 5), want_recall);
  EXPECT_EQ(engine->service().embedding_matrix().count(), ids.size());
  // Sized once for the stored nodes rather than doubled past them.
  EXPECT_EQ(engine->service().embedding_matrix().capacity(), ids.size());
  EXPECT_TRUE(capture.contains("VornaEngine: loaded 4200 nodes, 4200 embeddings from "));
  // Once the boot is in, the store's page cache no longer holds the pages
  // of the walk over every vector (6 MB of them and more). The boot's last
  // step (the index completion) runs at the lowest scheduling weight, so
  // on a busy machine it may take a good while to come.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!capture.contains(" read cache let go after the boot") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(capture.contains(" read cache let go after the boot"));
  EXPECT_LT(store->read_cache_bytes(), 1'000'000);
  engine->close();
}

TEST_F(EngineFillTest, AFailedFillIsRaisedByTheVerbsThatNeedTheVectors) {
  const std::vector<std::string> ids = seed(5);
  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->hold_at = 3;
  store->fail = true;
  store->gate.open();
  engine->initialize(VectorFill::BACKGROUND);
  EXPECT_THROW(engine->wait_vectors_filled(), InvalidValueError);
  ASSERT_NE(engine->vector_fill_failure(), nullptr);
  EXPECT_TRUE(engine->is_initialized());
  EXPECT_THROW(engine->recall("a stored memory"), InvalidValueError);
  EXPECT_THROW(engine->status(), InvalidValueError);
  EXPECT_THROW(engine->forget(ids[0]), InvalidValueError);
  // What needs no vector still answers, and nothing was erased.
  EXPECT_EQ(engine->show(ids[0])["id"], ids[0]);
  engine->close();

  // The inline fill raises the same failure from initialize, as before.
  auto inline_engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->hold_at = 3;
  store->fail = true;
  store->gate.open();
  EXPECT_THROW(inline_engine->initialize(), InvalidValueError);
  EXPECT_FALSE(inline_engine->is_initialized());
}

// The read holds the stored vectors in rows of its own, which the matrix
// takes as they are: while the read holds them the matrix makes no room of
// its own beside them, and a fill that fails before its first vector keeps
// none, in the background as inline.
TEST_F(EngineFillTest, TheMatrixMakesNoRoomBesideTheReadsVectorsAndAFailedFillKeepsNone) {
  const std::vector<std::string> ids = seed(300);
  struct Case {
    const char* name;
    VectorFill fill;
  };
  for (const Case& c : {Case{"background", VectorFill::BACKGROUND}, Case{"inline", VectorFill::INLINE}}) {
    SCOPED_TRACE(c.name);
    SlowVectorsBackend* store = nullptr;
    auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
    store->hold_at = 1;
    store->fail = true;
    std::thread boot([&] {
      try {
        engine->initialize(c.fill);
      } catch (const InvalidValueError&) {
        // The inline fill raises the walk's failure from initialize.
      }
    });
    store->gate.wait_entered();  // the read is done; no vector handed out yet
    const auto& matrix = engine->service().embedding_matrix();
    // Time for the provider's start, which the read's first vector asked for.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(matrix.capacity(), 0u);
    EXPECT_EQ(matrix.count(), 0u);
    store->gate.open();
    boot.join();
    if (c.fill == VectorFill::BACKGROUND) {
      EXPECT_THROW(engine->wait_vectors_filled(), InvalidValueError);
    }
    EXPECT_EQ(matrix.capacity(), 0u);
    EXPECT_EQ(matrix.dimension(), std::nullopt);
    engine->close();
  }
}

// Stored vectors of another length than the provider's are each skipped
// with a warning, whether the read hands them over as one block of rows or
// one by one, and a boot on them keeps no room for them.
TEST_F(EngineFillTest, StoredVectorsOfAnotherLengthAreSkippedOneByOne) {
  {
    auto store = storage::SQLiteBackend::open(db_path());
    std::vector<NodePtr> nodes;
    for (int i = 0; i < 30; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::to_string(100000 + (i * 7) % 30);
      node->content = "memory " + std::to_string(i);
      node->state = core::NodeState::ACTIVE;
      node->content_embedding = std::vector<float>(8, 0.5f + static_cast<float>(i));
      nodes.push_back(std::move(node));
    }
    ASSERT_EQ(store->save_nodes_bulk(nodes), 30);
    store->close();
  }
  struct Case {
    const char* name;
    bool one_by_one;  // a store whose walk hides its table
  };
  for (const Case& c : {Case{"as one block", false}, Case{"one by one", true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<StorageBoot> boot;
    if (c.one_by_one) {
      SlowVectorsBackend* store = nullptr;
      boot = slow_boot(db_path(), store);
      store->gate.open();
    }
    LogCapture capture;
    auto engine = vector_engine(db_path(), boot);
    engine->initialize(VectorFill::INLINE);
    EXPECT_EQ(engine->service().embedding_matrix().count(), 0u);
    EXPECT_EQ(engine->service().embedding_matrix().capacity(), 0u);
    int skipped = 0;
    for (const auto& record : capture.records()) {
      // Named by the id's first eight characters.
      if (record.message == "VornaEngine: skipped stored embedding of node-100 (length 8, provider dimension 384)") {
        ++skipped;
      }
    }
    EXPECT_EQ(skipped, 30);
    EXPECT_TRUE(capture.contains("VornaEngine: 30 stored embedding(s) skipped for their length"));
    engine->close();
  }
}

TEST_F(EngineFillTest, CloseDuringTheFillStopsItBeforeTheStoreCloses) {
  // More vectors than the fill reads per block, held inside the second block.
  const std::vector<std::string> ids = seed(4200);
  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->hold_at = 4100;
  LogCapture capture;
  engine->initialize(VectorFill::BACKGROUND);
  store->gate.wait_entered();
  auto recall = std::async(std::launch::async, [&] { return engine->recall("a stored memory"); });
  EXPECT_EQ(recall.wait_for(100ms), std::future_status::timeout);
  // A remember waits for no vector but its own (no extension reads the
  // others): it is stored beside the fill.
  const Json remembered = engine->remember("written while closing");
  EXPECT_TRUE(remembered.contains("node_id")) << json_dump(remembered);
  auto closing = std::async(std::launch::async, [&] { engine->close(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);  // it joins the fill first
  store->gate.open();
  closing.get();
  EXPECT_THROW(recall.get(), StateError);
  EXPECT_THROW(engine->remember("written after the close"), StateError);
  EXPECT_THROW(engine->wait_vectors_filled(), StateError);
  EXPECT_FALSE(capture.contains("embeddings filled in"));
  EXPECT_FALSE(capture.contains("warmup"));  // a stopped fill leaves the warm-up out
  EXPECT_LT(engine->service().embedding_matrix().count(), ids.size());
  // Reading verbs still answer from the graph.
  EXPECT_EQ(engine->nodes("", 1)["total"], 4201);
  engine->close();  // again: nothing left to stop
}

TEST_F(EngineFillTest, TheIndexCompletionRunsBesideTheFillRecallAndStatusAndTheWarmUpWaitsForIt) {
  // All read lately: the boot's warm-up takes them all.
  const std::vector<std::string> ids = seed(40, [](int i) { return 60.0 * i; }, /*domains=*/true);
  const std::string reference_path = copy_store("reference");
  const std::string query = "a stored memory about topic 3";

  Json want_recall;
  Json want_status;
  std::unordered_set<std::string> want_in_domain;
  {
    auto engine = vector_engine(reference_path);
    engine->initialize();
    want_recall = engine->recall(query, 5);
    want_status = engine->status();
    want_in_domain = in_domain(*engine);
    engine->close();
  }
  ASSERT_EQ(want_in_domain.size(), 6u);
  ASSERT_FALSE(want_recall["nodes"].empty()) << json_dump(want_recall);

  SlowVectorsBackend* store = nullptr;
  LogCapture capture;
  auto engine = held_at_index_read(store);
  EXPECT_TRUE(engine->is_initialized());
  EXPECT_TRUE(in_domain(*engine).empty());

  // Recall needs the vectors, not those indexes: it answers meanwhile, as
  // after a full boot, and the nodes it pages in keep the completion right.
  auto recall = std::async(std::launch::async, [&] { return engine->recall(query, 5); });
  const bool answered = recall.wait_for(30s) == std::future_status::ready;
  if (!answered) store->index_gate.open();  // so that the test ends
  EXPECT_TRUE(answered);
  EXPECT_EQ(recall.get(), want_recall);
  // Nor does the status, which `vorna start` asks right after the start:
  // its counts are those of a full boot.
  auto status = std::async(std::launch::async, [&] { return engine->status(); });
  const bool counted = status.wait_for(30s) == std::future_status::ready;
  if (!counted) store->index_gate.open();
  EXPECT_TRUE(counted);
  const Json got_status = status.get();
  for (const char* key : {"node_count", "edge_count", "embedded_count", "facts", "assumptions", "speculations"}) {
    EXPECT_EQ(got_status.at(key), want_status.at(key)) << key;
  }
  // The vectors go in meanwhile; the warm-up waits for the completion.
  while (engine->vectors_filling()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(capture.contains("warmup"));

  store->index_gate.open();
  // Then the warm-up runs, once the completion has filled the indexes in.
  for (int waited = 0; waited < 10000 && !capture.contains("warmup"); ++waited) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(capture.contains(" warmup nodes materialized in "));
  EXPECT_TRUE(capture.contains("blob-index completion in "));
  EXPECT_EQ(in_domain(*engine), want_in_domain);
  engine->close();
  // Only the background thread read the fields: recall, the status and the
  // engine's own threads (the fill's, which waits for it) never take the
  // completion over.
  ASSERT_EQ(store->index_reads().size(), 1u);
  EXPECT_EQ(store->index_reads().front().nice, 19);
}

// A verb that needs the indexes does not wait for a background read that
// yields to every other program: it stops that read and completes the
// indexes itself, at its own weight, and answers as after a full boot while
// the background read is still held.
TEST_F(EngineFillTest, AVerbThatNeedsTheIndexesCompletesThemAtItsOwnWeight) {
  const std::vector<std::string> ids = seed(40, [](int i) { return 60.0 * i; }, /*domains=*/true);
  const std::vector<VerbCase> cases = {
      {"remember", [](VornaEngine& e) { return e.remember("a memory written first after the restart"); }},
      // This store keeps no look-up by content: a duplicate check of
      // contents long enough to have a fingerprint needs the completion.
      {"remember_batch",
       [](VornaEngine& e) { return e.remember_batch(Json::array({"one written after it", "two written after it"})); }},
      {"show", [&](VornaEngine& e) { return e.show(ids[3]); }},
      {"nodes", [](VornaEngine& e) { return e.nodes("", 100); }},
      {"search", [](VornaEngine& e) { return e.search("topic 3", false, 100); }},
  };
  std::vector<std::string> paths;
  for (const VerbCase& c : cases) paths.push_back(copy_store(c.verb));
  // What each verb answers and leaves in a domain's index after a full boot.
  std::vector<std::unordered_set<std::string>> want_in_domain;
  std::vector<Json> want;
  for (const VerbCase& c : cases) {
    auto engine = vector_engine(copy_store(std::string("reference-") + c.verb));
    engine->initialize();
    ASSERT_EQ(in_domain(*engine).size(), 6u);
    want.push_back(c.call(*engine));
    want_in_domain.push_back(in_domain(*engine));
    engine->close();
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const VerbCase& c = cases[i];
    SCOPED_TRACE(c.verb);
    SlowVectorsBackend* store = nullptr;
    LogCapture capture;
    auto engine = held_at_index_read(store, paths[i]);
    const auto called = call_on_thread(*engine, c);
    std::future<Json>& answer = called->answer;
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    store->index_gate.open();  // the background read, still held when the verb answered
    EXPECT_TRUE(answered);
    const Json reply = answer.get();
    EXPECT_FALSE(reply.contains("error")) << json_dump(reply);
    // The reading verbs answer exactly so; the writing ones with ids of their own.
    if (std::string_view(c.verb) == "show" || std::string_view(c.verb) == "nodes" ||
        std::string_view(c.verb) == "search") {
      EXPECT_EQ(reply, want[i]);
    }
    // A write waits for the completion's rows alone: its filling in may
    // still run.
    const bool writes = std::string_view(c.verb).starts_with("remember");
    if (writes) engine->wait_vectors_filled();
    EXPECT_EQ(in_domain(*engine), want_in_domain[i]);
    engine->close();  // joins the background thread, which was told to stop

    const auto reads = store->index_reads();
    ASSERT_EQ(reads.size(), 2u);
    // A reading verb reads on its own thread; a write hands the read to a
    // thread started at its weight.
    const auto own = std::find_if(reads.begin(), reads.end(), [&](const auto& r) {
      return writes ? r.thread != called->thread.load() && !r.stopped : r.thread == called->thread.load();
    });
    ASSERT_NE(own, reads.end());
    EXPECT_EQ(own->nice, called->nice.load());
    EXPECT_FALSE(own->stopped);
    const auto& background = own == reads.begin() ? reads.back() : reads.front();
    EXPECT_EQ(background.nice, 19);
    EXPECT_TRUE(background.stopped);
    // Filled in once, by the verb: the stopped read fills nothing in.
    std::size_t completions = 0;
    for (const std::string& line : capture.messages()) completions += line.find("blob-index completion in ") != std::string::npos;
    EXPECT_EQ(completions, 1u);
  }
}

// The writes that name their memories by id need nothing of the indexes
// the boot completes: they answer while every read of the index fields is
// held, the background one (stopped, at the lowest weight) and the one a
// thread at the write's weight takes over, which the write does not wait
// for. The completion that follows leaves the
// indexes as after a full boot and the write: a memory forgotten,
// superseded or retracted meanwhile is not put back among a domain's
// active memories, and each is written once.
TEST_F(EngineFillTest, WritesByIdAnswerDuringTheIndexCompletionWhichThenMergesThem) {
  // ids[i] is in the domain "topic <i % 7>".
  const std::vector<std::string> ids = seed(40, [](int i) { return 60.0 * i; }, /*domains=*/true);
  const std::vector<VerbCase> cases = {
      {"forget", [&](VornaEngine& e) { return e.forget(ids[3]); }},
      {"supersede", [&](VornaEngine& e) { return e.supersede(ids[10], ids[17]); }},
      {"retract", [&](VornaEngine& e) { return e.retract(ids[24], "wrong"); }},
      {"connect", [&](VornaEngine& e) { return e.connect(ids[31], ids[1], "semantic"); }},
  };
  for (const VerbCase& c : cases) {
    SCOPED_TRACE(c.verb);
    Json want;
    std::unordered_set<std::string> want_in_domain;
    {
      auto engine = vector_engine(copy_store(std::string("reference-") + c.verb));
      engine->initialize();
      ASSERT_EQ(in_domain(*engine).size(), 6u);
      want = c.call(*engine);
      want_in_domain = in_domain(*engine);
      engine->close();
    }
    ASSERT_FALSE(want.contains("error")) << json_dump(want);

    SlowVectorsBackend* store = nullptr;
    LogCapture capture;
    auto engine = held_at_index_read(store, copy_store(c.verb));
    const auto called = call_on_thread(*engine, c);
    std::future<Json>& answer = called->answer;
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    store->index_gate.open();  // every read of the fields, held until the write answered
    ASSERT_TRUE(answered);
    Json reply = answer.get();
    // A forget that comes while the completion reads the file may find its
    // purge kept from it: it says so, and the purge is done after the read.
    const bool purge_pending = reply.contains("purge_pending");
    if (purge_pending) reply.erase("purge_pending");
    EXPECT_EQ(reply, want);
    for (int waited = 0; purge_pending && waited < 10000 && !capture.contains("pending purges done"); ++waited) {
      std::this_thread::sleep_for(1ms);
    }
    if (purge_pending) {
      EXPECT_TRUE(capture.contains("pending purges done"));
    }
    for (int waited = 0; waited < 10000 && !capture.contains("blob-index completion in "); ++waited) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(capture.contains("blob-index completion in "));
    EXPECT_EQ(in_domain(*engine), want_in_domain);
    EXPECT_EQ(engine->status()["node_count"], std::string_view(c.verb) == "forget" ? 39 : 40);
    engine->close();
    // The background read was stopped and the completion read again on a
    // thread at the write's weight, not the write's own: the write did not
    // wait for it, nor for a read that yields to every other program.
    const auto reads = store->index_reads();
    ASSERT_EQ(reads.size(), 2u);
    const auto background = std::find_if(reads.begin(), reads.end(), [](const auto& r) { return r.nice == 19; });
    ASSERT_NE(background, reads.end());
    EXPECT_TRUE(background->stopped);
    const auto& lifted = background == reads.begin() ? reads.back() : reads.front();
    EXPECT_EQ(lifted.nice, called->nice.load());
    EXPECT_NE(lifted.thread, called->thread.load());
    EXPECT_FALSE(lifted.stopped);
  }
}

// Nor do they wait for the stored vectors: they answer while the fill is
// held, and a memory forgotten meanwhile keeps no row in the matrix once
// the fill is in, though the fill read its vector before the forget.
TEST_F(EngineFillTest, WritesByIdAnswerDuringTheFillAndAForgottenVectorStaysOut) {
  const std::vector<std::string> ids = seed(40);
  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->hold_at = 30;  // the vectors of ids[0] to ids[28] are read by then
  engine->initialize(VectorFill::BACKGROUND);
  store->gate.wait_entered();
  auto writes = std::async(std::launch::async, [&] {
    std::vector<Json> replies;
    replies.push_back(engine->forget(ids[3]));
    replies.push_back(engine->supersede(ids[10], ids[17]));
    replies.push_back(engine->retract(ids[24], "wrong"));
    replies.push_back(engine->connect(ids[31], ids[1], "semantic"));
    return replies;
  });
  const bool answered = writes.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(engine->vectors_filling());
  store->gate.open();
  ASSERT_TRUE(answered);
  for (const Json& reply : writes.get()) EXPECT_FALSE(reply.contains("error")) << json_dump(reply);
  engine->wait_vectors_filled();
  const auto& matrix = engine->service().embedding_matrix();
  EXPECT_FALSE(matrix.has(ids[3]));
  EXPECT_EQ(matrix.count(), 39u);
  EXPECT_EQ(engine->status()["node_count"], 39);
  EXPECT_EQ(engine->show(ids[10])["state"], "historical");
  engine->close();
}

// A remember of the content of a stored memory, while the boot's index
// completion still reads, answers with that memory, as after a full boot:
// no second memory holds the content.
TEST_F(EngineFillTest, ARememberDuringTheIndexCompletionFindsTheStoredDuplicate) {
  const std::vector<std::string> ids = seed(40);
  SlowVectorsBackend* store = nullptr;
  auto engine = held_at_index_read(store);
  auto answer = std::async(std::launch::async,
                           [&] { return engine->remember("a stored memory about topic 5 number 5"); });
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  store->index_gate.open();
  ASSERT_TRUE(answered);
  const Json reply = answer.get();
  EXPECT_EQ(reply["node_id"], ids[5]) << json_dump(reply);
  EXPECT_EQ(engine->status()["node_count"], 40);
  engine->close();
}

// A store that answers the look-up by content from its plain content
// column (when `answers`), holds every read of its vectors and of its index
// fields until `release` opens, and records its entries into the look-up,
// which wait for their stop once `hold_entry` is set.
class ContentLookUpBackend : public storage::SQLiteBackend {
 public:
  bool answers = true;
  bool hold_entry = false;
  std::atomic<int> look_ups{0};
  std::atomic<int> entries{0};
  std::atomic<bool> entry_stopped{false};

  void release() {
    {
      std::lock_guard guard(_mutex);
      _released = true;
    }
    _changed.notify_all();
  }

  std::optional<std::vector<std::string>> stored_content_holders(std::string_view fingerprint) override {
    ++look_ups;
    if (!answers) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& row : conn().execute("SELECT id, content FROM nodes ORDER BY id")) {
      const auto content = storage::sql_as_text(row.at(1));
      if (content && storage::harvested_content_fingerprint(*content) == std::string(fingerprint)) {
        ids.push_back(storage::sql_as_text(row.at(0)).value_or(""));
      }
    }
    return ids;
  }

  std::int64_t complete_content_lookup(std::stop_token stop) override {
    ++entries;
    if (hold_entry) {
      entering = true;
      std::unique_lock guard(_mutex);
      std::condition_variable_any waiting;
      waiting.wait(guard, stop, [] { return false; });
      entry_stopped = stop.stop_requested();
      entering = false;
    }
    return 0;
  }
  bool entering_content_lookup() const override { return entering.load(); }
  std::atomic<bool> entering{false};

  storage::RowCursorPtr<storage::IndexFieldRow> iter_node_index_fields(const storage::WalkOptions& options) override {
    wait_released();
    return SQLiteBackend::iter_node_index_fields(options);
  }

  storage::RowCursorPtr<storage::EmbeddingEntry> load_node_embeddings(const storage::WalkOptions& options) override {
    wait_released();
    return SQLiteBackend::load_node_embeddings(options);
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;

  void wait_released() {
    std::unique_lock guard(_mutex);
    _changed.wait(guard, [this] { return _released; });
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _released = false;
};

// While the stored vectors and the index fields are still being read, a
// remember asks the store which memories hold its content instead of
// waiting for both: a stored memory's content answers with that memory
// (corroborated), a new one is stored, and once the reads are in, nothing
// differs from a full boot. A store that cannot tell has the remember wait
// for the completion, which then finds the duplicate all the same.
TEST_F(EngineFillTest, ARememberBeforeTheBootsReadsEndAsksTheStoreForItsOneContent) {
  const std::vector<std::string> ids = seed(40);
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the store answers" : "the store cannot tell");
    const std::string path = copy_store(answers ? "answers" : "cannot-tell");
    auto boot = std::make_shared<StorageBoot>();
    auto backend = storage::SQLiteBackend::open<ContentLookUpBackend>(path);
    ContentLookUpBackend* store = backend.get();
    store->answers = answers;
    boot->backend = std::move(backend);
    auto engine = vector_engine(path, boot);
    engine->initialize(VectorFill::BACKGROUND);
    auto remembered = std::async(std::launch::async, [&] {
      std::vector<Json> replies;
      replies.push_back(engine->remember("a stored memory about topic 5 number 5"));
      replies.push_back(engine->remember("  a stored memory about topic 2 number 9  "));
      replies.push_back(engine->remember("a new memory about the pond and the frogs"));
      replies.push_back(engine->remember("a new memory about the pond and the frogs"));
      replies.push_back(engine->remember("short"));
      replies.push_back(engine->remember_batch(
          Json::array({"a stored memory about topic 3 number 3", "a new batch memory about the heron"})));
      return replies;
    });
    const bool answered_held = remembered.wait_for(answers ? 30s : 300ms) == std::future_status::ready;
    EXPECT_EQ(answered_held, answers);
    EXPECT_TRUE(engine->vectors_filling());
    store->release();
    ASSERT_EQ(remembered.wait_for(30s), std::future_status::ready);
    const std::vector<Json> replies = remembered.get();
    ASSERT_EQ(replies.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(replies[i].contains("node_id")) << json_dump(replies[i]);
    EXPECT_EQ(replies[0]["node_id"], ids[5]);
    EXPECT_EQ(replies[1]["node_id"], ids[9]);
    EXPECT_EQ(replies[3]["node_id"], replies[2]["node_id"]);
    const Json& batch = replies[5];
    ASSERT_EQ(batch["items"].size(), 2u) << json_dump(batch);
    EXPECT_EQ(batch["items"][0]["node_id"], ids[3]) << json_dump(batch);
    EXPECT_EQ(batch["stored"], 1) << json_dump(batch);
    EXPECT_GE(store->look_ups.load(), answers ? 5 : 1);
    engine->wait_vectors_filled();
    EXPECT_EQ(engine->status()["node_count"], 43);
    EXPECT_EQ(engine->show(ids[5])["confidence"], engine->show(ids[9])["confidence"]);
    EXPECT_GT(engine->show(ids[5])["confidence"].get<double>(), engine->show(ids[6])["confidence"].get<double>());
    // After the completion, the same contents find the same memories.
    EXPECT_EQ(engine->remember("a stored memory about topic 5 number 5")["node_id"], ids[5]);
    EXPECT_EQ(engine->remember("a new memory about the pond and the frogs")["node_id"], replies[2]["node_id"]);
    EXPECT_EQ(engine->remember("a new batch memory about the heron")["node_id"], batch["items"][1]["node_id"]);
    EXPECT_EQ(engine->status()["node_count"], 43);
    const auto& matrix = engine->service().embedding_matrix();
    EXPECT_TRUE(matrix.has(replies[2]["node_id"].get<std::string>()));
    EXPECT_TRUE(matrix.has(batch["items"][1]["node_id"].get<std::string>()));
    EXPECT_EQ(matrix.count(), 43u);
    engine->close();
  }
}

// Holds every call until it is let go, and counts the calls that came.
class Latch {
 public:
  void pass() {
    std::unique_lock lock(_mutex);
    ++_entered;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
  }
  void open() {
    {
      std::lock_guard lock(_mutex);
      _open = true;
    }
    _changed.notify_all();
  }
  int entered() {
    std::lock_guard lock(_mutex);
    return _entered;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  int _entered = 0;
  bool _open = false;
};

// On a store whose look-up by content cannot tell yet (an encrypted store
// written before its content tags, or a plain one, which keeps none), a
// remember waits for the boot's index completion to have read the stored
// rows, not for it to fill them in: with every completion held once it has
// answered from its rows, a stored memory's content answers with that
// memory (of two that hold it, the first active one, as the completion
// files it), and a batch stores a new content once and finds a stored one.
// Once the completion is let go, the indexes give the same answers.
TEST_F(EngineFillTest, ARememberOnAStoreThatCannotTellWaitsForTheCompletionsReadAlone) {
  const std::string twin = "the twin note about the old mill and its wheel";
  struct Case {
    const char* name;
    std::function<Json(VornaEngine&)> write;
    // The node ids the answer names, in order: "" for one stored anew.
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"a stored memory's content", [](VornaEngine& e) { return e.remember("a stored memory about topic 5 number 5"); },
       {"node-100005"}},
      {"the content of two stored memories", [&](VornaEngine& e) { return e.remember(twin); }, {"node-twin-b"}},
      {"a batch", [](VornaEngine& e) {
         return e.remember_batch(Json::array({"a stored memory about topic 3 number 3",
                                              "a new batch memory about the heron",
                                              "a new batch memory about the heron"}));
       },
       {"node-100003", "", ""}},
  };
  for (const bool encrypted : {true, false}) {
    const std::string kind = encrypted ? "sealed" : "plain";
    const std::string path = (_dir / (kind + ".db")).string();
    auto boot_of = [&](const std::string& at) {
      if (encrypted) return encrypted_boot(at);
      auto boot = std::make_shared<StorageBoot>();
      boot->backend = storage::SQLiteBackend::open(at);
      return boot;
    };
    {
      auto writer = vector_engine(path, boot_of(path));
      writer->initialize();
      std::vector<NodePtr> nodes;
      for (int i = 0; i < 40; ++i) {
        auto node = std::make_shared<core::MemoryNode>();
        node->id = "node-" + std::to_string(100000 + i);
        node->content = "a stored memory about topic " + std::to_string(i % 7) + " number " + std::to_string(i);
        node->state = core::NodeState::ACTIVE;
        nodes.push_back(std::move(node));
      }
      // Two stored memories of one content: the first is retracted, so
      // the completion files the content under the second.
      for (const auto& [id, state] : {std::pair{"node-twin-a", core::NodeState::RETRACTED},
                                      std::pair{"node-twin-b", core::NodeState::ACTIVE}}) {
        auto node = std::make_shared<core::MemoryNode>();
        node->id = id;
        node->content = twin;
        node->state = state;
        nodes.push_back(std::move(node));
      }
      ASSERT_EQ(writer->storage()->save_nodes_bulk(nodes), 42);
      writer->close();
    }
    if (encrypted) {
      // As a store written before the look-up has them: no tags, no check.
      auto conn = storage::Connection::open(path, 30.0);
      conn.run("UPDATE nodes SET content_tag = NULL");
      conn.run("DELETE FROM metadata WHERE key = 'content_tag_check'");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(kind + ": " + c.name);
      const std::string copy = (_dir / (kind + "-" + std::to_string(&c - cases.data()) + ".db")).string();
      std::filesystem::copy_file(path, copy);
      Latch held;
      EngineCollaborators collaborators;
      collaborators.index_rows_answered = [&held] { held.pass(); };
      auto engine = std::make_unique<VornaEngine>(copy, "mock", boot_of(copy), collaborators);
      LogCapture capture;
      engine->initialize(VectorFill::BACKGROUND);
      auto written = std::async(std::launch::async, [&] { return c.write(*engine); });
      const bool answered = written.wait_for(60s) == std::future_status::ready;
      // Every completion that read the rows is still held before it
      // fills them in: none has ended.
      const bool completed = capture.contains("blob-index completion in");
      // The boot's warm-up pages the recent memories in under the writer
      // lock; one that ran before the write leaves the holder in memory,
      // where the write finds it without the store's look-up.
      const bool warmed_first = capture.contains("warmup nodes materialized");
      const int holds = held.entered();
      held.open();
      ASSERT_TRUE(answered);
      EXPECT_FALSE(completed);
      if (!warmed_first) {
        EXPECT_GE(holds, 1);
      }
      const Json reply = written.get();
      std::vector<Json> items;
      if (reply.contains("items")) {
        for (const Json& item : reply["items"]) items.push_back(item);
      } else {
        items.push_back(reply);
      }
      ASSERT_EQ(items.size(), c.named.size()) << json_dump(reply);
      for (std::size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(items[i].contains("node_id")) << json_dump(reply);
        if (!c.named[i].empty()) {
          EXPECT_EQ(items[i]["node_id"], c.named[i]) << json_dump(reply);
        }
      }
      // The new content of a batch went in once.
      if (items.size() == 3) {
        EXPECT_EQ(items[2]["node_id"], items[1]["node_id"]) << json_dump(reply);
      }
      const std::int64_t count = items.size() == 3 ? 43 : 42;

      engine->wait_vectors_filled();
      EXPECT_TRUE(capture.contains("blob-index completion in"));
      EXPECT_EQ(engine->status()["node_count"], count);
      // The indexes, whole now, give what the rows gave.
      EXPECT_EQ(engine->remember("a stored memory about topic 5 number 5")["node_id"], "node-100005");
      EXPECT_EQ(engine->remember(twin)["node_id"], "node-twin-b");
      if (items.size() == 3) {
        EXPECT_EQ(engine->remember("a new batch memory about the heron")["node_id"], items[1]["node_id"]);
      }
      EXPECT_EQ(engine->status()["node_count"], count);
      engine->close();
    }
  }
}

// A store that keeps no look-up by content and whose every read of the
// index fields waits until it is asked to stop, counting the reads that
// came.
class StoppedIndexReadBackend : public storage::SQLiteBackend {
 public:
  storage::RowCursorPtr<storage::IndexFieldRow> iter_node_index_fields(const storage::WalkOptions& options) override {
    {
      std::unique_lock guard(_mutex);
      ++_reads;
      _changed.notify_all();
      _changed.wait(guard, options.stop, [] { return false; });
    }
    return SQLiteBackend::iter_node_index_fields(options);
  }
  void wait_reads(int reads) {
    std::unique_lock guard(_mutex);
    _changed.wait(guard, [&] { return _reads >= reads; });
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;

  std::mutex _mutex;
  std::condition_variable_any _changed;
  int _reads = 0;
};

// A close while a remember waits for the index completion's read stops
// that read, and the remember, which then cannot tell whether a stored
// memory holds its content, is refused and writes nothing.
TEST_F(EngineFillTest, ARememberWaitingForTheCompletionsReadIsRefusedByAClose) {
  seed(40);
  auto boot = std::make_shared<StorageBoot>();
  auto backend = storage::SQLiteBackend::open<StoppedIndexReadBackend>(db_path());
  StoppedIndexReadBackend* store = backend.get();
  boot->backend = std::move(backend);
  auto engine = vector_engine(db_path(), boot);
  engine->initialize(VectorFill::BACKGROUND);
  auto remembered =
      std::async(std::launch::async, [&] { return engine->remember("a stored memory about topic 5 number 5"); });
  // The background read and the one the remember lifted.
  store->wait_reads(2);
  engine->close();
  EXPECT_THROW(remembered.get(), StateError);
  auto conn = storage::Connection::open_read_only(db_path(), 30.0);
  EXPECT_EQ(storage::sql_as_int(conn.query_value("SELECT COUNT(*) FROM nodes").value()), 40);
}

// The fill leaves room ahead of the stored vectors: the first memory
// written afterwards goes in beside a search that holds the vectors,
// instead of waiting for it to copy every vector into a larger block.
TEST_F(EngineFillTest, TheFirstRememberAfterTheFillGoesInBesideASearch) {
  seed(300);
  auto engine = vector_engine(db_path());
  engine->initialize(VectorFill::BACKGROUND);
  engine->wait_vectors_filled();
  auto& matrix = engine->service().embedding_matrix();
  ASSERT_EQ(matrix.count(), 300u);
  EXPECT_GT(matrix.capacity(), 300u);
  std::promise<void> held;
  std::promise<void> let_go;
  std::thread search([&] {
    const auto view = matrix.read_rows();
    held.set_value();
    let_go.get_future().wait();
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async,
                           [&] { return engine->remember("a memory written while a search holds the vectors"); });
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  let_go.set_value();
  search.join();
  ASSERT_TRUE(answered);
  const Json reply = answer.get();
  ASSERT_TRUE(reply.contains("node_id")) << json_dump(reply);
  EXPECT_TRUE(matrix.has(reply["node_id"].get<std::string>()));
  engine->close();
}

// A store holding one content twice (under "work" on the lower id, under
// no domain on the other) and another content under "work" alone: a
// remember (which carries no domain) of either stores no copy beside the
// one held under no domain, however often it is sent, whether the boot
// read everything first, the store's look-up answers before the boot's
// reads are in, or the remember must wait for the completion; and again
// after a restart.
TEST_F(EngineFillTest, ARememberStoresNoCopyOfAContentHeldUnderItsDomainsOnEveryBootRoad) {
  const std::string twice = "a stored memory held under two domain sets";
  const std::string once = "a stored memory held under the work domain";
  {
    auto engine = make_engine();
    engine->initialize();
    std::vector<NodePtr> nodes;
    for (const auto& [id, content, domains] :
         std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
             {"node-1", twice, {"work"}}, {"node-2", twice, {}}, {"node-3", once, {"work"}}}) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = id;
      node->content = content;
      node->state = core::NodeState::ACTIVE;
      node->context.domain = domains;
      const auto embedded = engine->service().embed_text(content);
      node->content_embedding = std::vector<float>(embedded.begin(), embedded.end());
      nodes.push_back(std::move(node));
    }
    ASSERT_EQ(engine->storage()->save_nodes_bulk(nodes), 3);
    engine->close();
  }
  enum class Road { FULL_BOOT, STORE_ANSWERS, STORE_CANNOT_TELL };
  for (const auto& [road, name] : {std::pair{Road::FULL_BOOT, "the boot reads everything first"},
                                   std::pair{Road::STORE_ANSWERS, "the store's look-up answers"},
                                   std::pair{Road::STORE_CANNOT_TELL, "the store cannot tell"}}) {
    SCOPED_TRACE(name);
    const std::string path = copy_store(std::to_string(static_cast<int>(road)));
    std::string once_holder;  // the memory the first remember of `once` stores
    for (const int sends : {3, 2}) {
      SCOPED_TRACE(sends == 3 ? "the first start" : "after a restart");
      auto boot = std::make_shared<StorageBoot>();
      auto backend = storage::SQLiteBackend::open<ContentLookUpBackend>(path);
      ContentLookUpBackend* store = backend.get();
      store->answers = road == Road::STORE_ANSWERS;
      if (road == Road::FULL_BOOT) store->release();
      boot->backend = std::move(backend);
      auto engine = vector_engine(path, boot);
      engine->initialize(road == Road::FULL_BOOT ? VectorFill::INLINE : VectorFill::BACKGROUND);
      auto remembered = std::async(std::launch::async, [&] {
        std::vector<std::pair<Json, Json>> replies;
        for (int i = 0; i < sends; ++i) replies.emplace_back(engine->remember(twice), engine->remember(once));
        return replies;
      });
      // The reads are let go however the checks below end.
      struct ReleaseOnExit {
        ContentLookUpBackend* store;
        ~ReleaseOnExit() { store->release(); }
      } release_on_exit{store};
      // Answered while the boot's reads are held, when the store tells;
      // else once they are in, by the completion the remember waits for.
      if (road == Road::STORE_ANSWERS) {
        ASSERT_EQ(remembered.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(engine->vectors_filling());
      }
      store->release();
      ASSERT_EQ(remembered.wait_for(60s), std::future_status::ready);
      for (const auto& [again, other] : remembered.get()) {
        EXPECT_EQ(again["node_id"], "node-2") << json_dump(again);
        ASSERT_TRUE(other.contains("node_id")) << json_dump(other);
        EXPECT_NE(other["node_id"], "node-3");
        if (once_holder.empty()) once_holder = other["node_id"].get<std::string>();
        EXPECT_EQ(other["node_id"], once_holder);
      }
      engine->wait_vectors_filled();
      EXPECT_EQ(engine->remember(twice)["node_id"], "node-2");
      EXPECT_EQ(engine->remember(once)["node_id"], once_holder);
      EXPECT_EQ(engine->status()["node_count"], 4);
      engine->close();
    }
  }
}

// Once the completion has ended the store's look-up is brought up to date
// on a thread of its own, which the status names among what is loading;
// close stops that, waits for it, and the log says it stopped short.
TEST_F(EngineFillTest, TheLookUpIsEnteredAfterTheCompletionAndCloseStopsIt) {
  LogCapture capture;
  seed(10);
  auto boot = std::make_shared<StorageBoot>();
  auto backend = storage::SQLiteBackend::open<ContentLookUpBackend>(db_path());
  ContentLookUpBackend* store = backend.get();
  store->hold_entry = true;
  store->release();
  boot->backend = std::move(backend);
  auto engine = vector_engine(db_path(), boot);
  engine->initialize(VectorFill::BACKGROUND);
  engine->wait_vectors_filled();
  for (int waited = 0; waited < 10000 && store->entries.load() == 0; ++waited) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store->entries.load(), 1);
  EXPECT_EQ(engine->status()["loading"], Json::array({"content tags"}));
  engine->close();
  EXPECT_TRUE(store->entry_stopped.load());
  EXPECT_EQ(store->entries.load(), 1);
  EXPECT_TRUE(capture.contains("look-up by content stopped short at the close"));
  EXPECT_FALSE(capture.contains("stored memories entered in the store's look-up by content in"));
}

// A full disk that cuts the entry of the store's look-up off after its
// first batch: in the same life, once there is room again, the entry goes
// on from where it stopped (the batch written is not written again), the
// status names "content tags" until it has finished, and the cut, the wait
// and the end are each logged once, however long the disk stays full. A
// close while it waits stops it at once.
TEST_F(EngineFillTest, ALookUpCutOffByAFullDiskGoesOnInTheSameLifeOnceThereIsRoom) {
  constexpr int kNodes = 4500;       // batches of 2000, 2000 and 500 rows
  constexpr int kFirstBatch = 2000;  // the disk fills at the first row of the second
  struct Case {
    std::string name;
    bool check_stored;  // else a walk over every row
    bool close_while_full;
  };
  const std::vector<Case> cases = {{"the rows without a tag", true, false},
                                   {"every row, under no stored check", false, false},
                                   {"closed while the disk is full", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorna::testing::SmallFs small(64u << 20);
    if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
    const std::string path = (small.path() / "vorna.db").string();
    {
      // Stored memories whose tags were never entered, as a store written
      // before them.
      auto store = storage::EncryptedSQLiteBackend::open(path, testing::unlocked_manager());
      std::vector<NodePtr> nodes;
      for (int i = 0; i < kNodes; ++i) {
        auto node = std::make_shared<core::MemoryNode>();
        node->id = "node-" + std::to_string(100000 + i);
        node->content = "a stored memory about topic " + std::to_string(i % 50) + " number " + std::to_string(i);
        node->state = core::NodeState::ACTIVE;
        nodes.push_back(std::move(node));
      }
      ASSERT_EQ(store->save_nodes_bulk(nodes), kNodes);
      store->execute_raw("UPDATE nodes SET content_tag = NULL");
      store->execute_raw("DELETE FROM entered_content_tags");
      store->execute_raw("DELETE FROM metadata WHERE key = 'content_tag_entries'");
      if (!c.check_stored) store->execute_raw("DELETE FROM metadata WHERE key = 'content_tag_check'");
      store->close();
    }
    const auto unentered = [&] {
      storage::Connection db = storage::Connection::open(path, 5.0);
      return storage::sql_as_int(db.query_value("SELECT COUNT(*) FROM nodes AS n WHERE n.content_tag IS NULL AND "
                                                "NOT EXISTS (SELECT 1 FROM entered_content_tags AS e "
                                                "WHERE e.node_rowid = n.rowid)")
                                     .value())
          .value_or(-1);
    };

    LogCapture capture;
    const auto lines = [&](std::string_view fragment) {
      int found = 0;
      for (const std::string& message : capture.messages()) found += message.find(fragment) != std::string::npos;
      return found;
    };
    const auto within = [](std::chrono::seconds bound, const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + bound;
      while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      return done();
    };
    auto boot = encrypted_boot(path);
    auto* store = dynamic_cast<storage::EncryptedSQLiteBackend*>(boot->backend.get());
    ASSERT_NE(store, nullptr);
    // Counts the walk's writes of entered tags; the disk fills under the
    // first of its second batch.
    struct Writes {
      std::atomic<int> entered{0};
      const vorna::testing::SmallFs* disk = nullptr;
    } writes;
    writes.disk = &small;
    sqlite3_update_hook(
        storage::EncryptedSQLiteBackendTestPeer(*store).conn().get(),
        [](void* state, int, const char*, const char* table, sqlite3_int64) {
          auto& counted = *static_cast<Writes*>(state);
          if (std::string_view(table) == "entered_content_tags" && ++counted.entered == kFirstBatch + 1) {
            counted.disk->fill();
          }
        },
        &writes);
    auto engine = vector_engine(path, boot);
    engine->initialize();
    ASSERT_TRUE(within(60s, [&] { return lines("waits for room on the disk") > 0; })) << "the entry was not cut off";
    EXPECT_EQ(unentered(), kNodes - kFirstBatch);
    EXPECT_EQ(engine->status()["loading"], Json::array({"content tags"}));
    // Looked at, never tried, while the disk stays full.
    const int tried = writes.entered.load();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(writes.entered.load(), tried);
    EXPECT_EQ(engine->status()["loading"], Json::array({"content tags"}));

    if (c.close_while_full) {
      const auto closing = std::chrono::steady_clock::now();
      engine->close();
      // A hang, not a speed, is what this bounds: the wait wakes at the stop.
      EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
      EXPECT_EQ(lines("look-up by content stopped short at the close, 2000 stored memories entered"), 1);
      EXPECT_EQ(unentered(), kNodes - kFirstBatch);
    } else {
      std::filesystem::remove(small.path() / "filler");
      // The finished line comes just after the status lets "content tags"
      // go: both are waited for.
      ASSERT_TRUE(within(120s, [&] {
        return engine->status()["loading"] == Json::array() &&
               lines("stored memories entered in the store's look-up by content in") > 0;
      })) << json_dump(engine->status());
      EXPECT_EQ(unentered(), 0);
      // Resumed: only the rows the first batch had not entered.
      EXPECT_EQ(writes.entered.load() - tried, kNodes - kFirstBatch);
      EXPECT_EQ(lines("stored memories entered in the store's look-up by content in"), 1);
      EXPECT_EQ(lines("4500 stored memories entered in the store's look-up by content in"), 1);
      EXPECT_EQ(lines("look-up by content stopped short"), 0);
      const auto held = store->stored_content_holders(
          storage::harvested_content_fingerprint("a stored memory about topic 7 number 7").value());
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(*held, std::vector<std::string>{"node-100007"});
      engine->close();
    }
    // Each with what it had entered by then.
    EXPECT_EQ(lines("content look-up left incomplete"), 1);
    EXPECT_EQ(lines("content look-up left incomplete (2000 row(s) entered): database or disk is full"), 1);
    EXPECT_EQ(lines("waits for room on the disk"), 1);
    EXPECT_EQ(lines("waits for room on the disk, 2000 stored memories entered so far"), 1);
  }
}

// A store whose memories have no vector yet (an import writes none): from
// the first answer on, the status counts them, and a recall that finds
// nothing says it cannot tell, instead of telling the store holds nothing.
TEST_F(EngineFillTest, MemoriesWaitingForVectorsAreCountedAndMakeANoneUnknown) {
  {
    auto engine = make_engine();
    engine->initialize();
    std::vector<NodePtr> nodes;
    for (int i = 0; i < 30; ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "imported-" + std::to_string(i);
      node->content = "an imported note on beekeeping number " + std::to_string(i);
      node->state = core::NodeState::ACTIVE;
      // The first ten carry their vector, the rest wait for one.
      if (i < 10) {
        const auto embedded = engine->service().embed_text(node->content);
        node->content_embedding = std::vector<float>(embedded.begin(), embedded.end());
      }
      nodes.push_back(std::move(node));
    }
    ASSERT_EQ(engine->storage()->save_nodes_bulk(nodes), 30);
    engine->close();
  }
  auto engine = vector_engine(db_path());
  // As the daemon starts it, the backfill not yet under way. The stored
  // vectors are read in first: until that read ends the status names
  // "embeddings" as loading and counts no backlog yet.
  engine->initialize(VectorFill::BACKGROUND);
  engine->wait_vectors_filled();
  const Json status = engine->status();
  EXPECT_EQ(status["embedding_backlog"], 20) << json_dump(status);
  EXPECT_EQ(status["node_count"], 30);
  for (const char* query : {"quantum chromodynamics lecture", "an imported note on beekeeping"}) {
    SCOPED_TRACE(query);
    const Json recalled = engine->recall(query, 5);
    ASSERT_TRUE(recalled.contains("coverage")) << json_dump(recalled);
    const std::string verdict = recalled["coverage"]["verdict"];
    // Found with a vector: covered; else the waiting memories may hold it.
    if (recalled["coverage"]["best_match_strength"].is_number() &&
        recalled["coverage"]["best_match_strength"].get<double>() >= core::match_gate_threshold()) {
      EXPECT_EQ(verdict, "covered");
    } else {
      EXPECT_EQ(verdict, "unknown") << json_dump(recalled);
    }
  }
  // Once the backfill has embedded them, nothing waits and "none" is said again.
  engine->start_embedding_backfill();
  engine->wait_embedding_backfill();
  EXPECT_EQ(engine->status()["embedding_backlog"], 0);
  EXPECT_EQ(engine->service().embedding_matrix().count(), 30u);
  const Json after = engine->recall("quantum chromodynamics lecture", 5);
  EXPECT_NE(after["coverage"]["verdict"], "unknown") << json_dump(after);
  engine->close();
}

TEST_F(EngineFillTest, CloseDuringTheIndexCompletionJoinsItAndFillsNothingIn) {
  seed(40, {}, /*domains=*/true);
  SlowVectorsBackend* store = nullptr;
  LogCapture capture;
  auto engine = held_at_index_read(store);
  auto closing = std::async(std::launch::async, [&] { engine->close(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);  // held inside the read
  store->index_gate.open();
  closing.get();
  EXPECT_FALSE(capture.contains("blob-index completion"));
  EXPECT_FALSE(capture.contains("warmup"));
  engine->close();  // again: nothing left to stop
}

// Most of them read in the warm-up window, more than it takes, in an order
// of their own; every seventh long ago.
double warmup_read_ago(int i) { return i % 7 == 0 ? 3 * 86400.0 : 60.0 * ((i * 37) % 613); }

TEST_F(EngineFillTest, TheBackgroundWarmUpPagesInWhatTheInlineBootDoes) {
  const std::vector<std::string> ids = seed(640, warmup_read_ago);
  const std::string reference_path = copy_store("reference");

  std::unordered_set<std::string> want;
  {
    auto engine = vector_engine(reference_path);
    LogCapture capture;
    engine->initialize();
    EXPECT_TRUE(capture.contains("  Demand-paged: 500 warmup nodes materialized in "));
    want = engine->graph().materialized_ids().to_unordered_set();
    engine->close();
  }
  ASSERT_EQ(want.size(), 500u);

  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->gate.open();
  LogCapture capture;
  engine->initialize(VectorFill::BACKGROUND);
  // Nothing is paged in before the engine answers.
  const std::vector<std::string> boot_lines = capture.messages("vorna.storage.protocol");
  EXPECT_EQ(std::count_if(boot_lines.begin(), boot_lines.end(),
                          [](const std::string& line) { return line.find("warmup") != std::string::npos; }),
            0);
  store->wait_large_batch();
  {
    std::lock_guard writer(engine->writer_lock());  // held by the warm-up until it is done
    std::lock_guard guard(engine->graph().access_mutex());
    EXPECT_EQ(engine->graph().materialized_ids().to_unordered_set(), want);
    EXPECT_FALSE(engine->graph().has_pending_changes());
  }
  EXPECT_TRUE(capture.contains("  Demand-paged: 500 warmup nodes materialized in "));
  EXPECT_TRUE(capture.contains("(500 recent, 0 goal-tree)"));
  engine->close();
}

TEST_F(EngineFillTest, WhatClientsReachedBeforeTheWarmUpKeepsItsRecords) {
  const std::vector<std::string> ids = seed(640, [](int i) { return 60.0 * i; });
  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  engine->initialize(VectorFill::BACKGROUND);
  store->gate.wait_entered();

  // The writer lock keeps the warm-up back once the fill is done.
  std::unique_lock writer(engine->writer_lock());
  store->gate.open();
  engine->wait_vectors_filled();
  // All among the latest read, so all chosen by the boot.
  const std::string& successor = ids[0];
  const std::string& predecessor = ids[1];
  const std::string& forgotten = ids[2];
  const std::string& shown = ids[3];
  ASSERT_FALSE(engine->supersede(predecessor, successor).contains("error"));
  ASSERT_FALSE(engine->forget(forgotten).contains("error"));
  const Json show_before = engine->show(shown);
  NodePtr held_predecessor;
  NodePtr held_shown;
  {
    std::lock_guard guard(engine->graph().access_mutex());
    held_predecessor = engine->graph().get_node_thin(predecessor);
    held_shown = engine->graph().get_node_thin(shown);
  }
  ASSERT_EQ(held_predecessor->state, core::NodeState::HISTORICAL);
  writer.unlock();

  store->wait_large_batch();
  writer.lock();
  {
    std::lock_guard guard(engine->graph().access_mutex());
    auto& graph = engine->graph();
    EXPECT_EQ(graph.get_node_thin(predecessor), held_predecessor);
    EXPECT_EQ(graph.get_node_thin(predecessor)->superseded_by, successor);
    EXPECT_EQ(graph.get_node_thin(shown), held_shown);
    EXPECT_FALSE(graph.has_node(forgotten));
    EXPECT_TRUE(graph.node_map().get_raw(ids[4])->is_materialized());
    EXPECT_TRUE(graph.node_map().get_raw(ids[499])->is_materialized());
    EXPECT_FALSE(graph.node_map().get_raw(ids[500])->is_materialized());
  }
  writer.unlock();
  EXPECT_EQ(engine->show(shown), show_before);
  EXPECT_EQ(engine->show(predecessor)["superseded_by"], successor);
  EXPECT_TRUE(engine->show(forgotten).contains("error"));
  engine->close();
}

TEST_F(EngineFillTest, CloseDuringTheWarmUpWaitsForItsReadAndThenClosesTheStore) {
  const std::vector<std::string> ids = seed(640, [](int i) { return 60.0 * i; });
  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->gate.open();
  store->batch_gate.arm();
  LogCapture capture;
  engine->initialize(VectorFill::BACKGROUND);
  store->batch_gate.wait_entered();
  engine->wait_vectors_filled();
  // Close joins the warm-up, held inside its read, before the store closes.
  auto closing = std::async(std::launch::async, [&] { engine->close(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  store->batch_gate.open();
  closing.get();
  EXPECT_TRUE(capture.contains("  Demand-paged: 500 warmup nodes materialized in "));
  EXPECT_FALSE(capture.contains("warm-up failed"));
  engine->close();  // again: nothing left to stop
}

TEST_F(EngineFillTest, CloseWaitsForTheWarmUpThatAReadingVerbRuns) {
  seed(640, [](int i) { return 60.0 * i; });
  SlowVectorsBackend* store = nullptr;
  auto engine = vector_engine(db_path(), slow_boot(db_path(), store));
  store->batch_gate.arm();
  LogCapture capture;
  // The vectors stay held: the fill's thread never comes to the warm-up.
  engine->initialize(VectorFill::BACKGROUND);
  auto search = std::async(std::launch::async, [&] { return engine->search("topic 3", false, 5); });
  store->batch_gate.wait_entered();
  auto closing = std::async(std::launch::async, [&] { engine->close(); });
  store->gate.open();
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);  // held inside the verb's read
  store->batch_gate.open();
  closing.get();
  EXPECT_EQ(search.get()["total_matches"], 5);
  EXPECT_TRUE(capture.contains("  Demand-paged: 500 warmup nodes materialized in "));
  EXPECT_FALSE(capture.contains("warm-up failed"));
}

// An encrypted store's stub holds no readable content, so what show, nodes
// and search answer depends on what the boot paged in: a background boot
// must answer them as an inline one does, even before its fill's thread
// comes to the warm-up.
TEST_F(EngineFillTest, AnEncryptedStoresReadingVerbsSeeTheWarmUpBeforeTheFillsThreadDoes) {
  std::string shown;
  {
    auto engine = vector_engine(db_path(), encrypted_boot(db_path()));
    engine->initialize();
    for (int i = 0; i < 6; ++i) {
      const Json stored = engine->remember("the heron nests by mill " + std::to_string(i));
      ASSERT_TRUE(stored.contains("node_id")) << json_dump(stored);
      if (i == 0) shown = stored["node_id"].get<std::string>();
    }
    engine->close();
  }
  const std::string reference_path = copy_store("reference");

  Json want_search, want_nodes, want_show;
  {
    auto engine = vector_engine(reference_path, encrypted_boot(reference_path));
    engine->initialize();
    want_search = engine->search("heron", false, 100);
    want_nodes = engine->nodes("", 100);
    want_show = engine->show(shown);
    engine->close();
  }
  ASSERT_EQ(want_search["total_matches"], 6) << json_dump(want_search);

  auto engine = vector_engine(db_path(), encrypted_boot(db_path()));
  // The writer lock keeps the fill's thread from the warm-up.
  std::unique_lock writer(engine->writer_lock());
  LogCapture capture;
  engine->initialize(VectorFill::BACKGROUND);
  auto search = std::async(std::launch::async, [&] { return engine->search("heron", false, 100); });
  auto nodes = std::async(std::launch::async, [&] { return engine->nodes("", 100); });
  auto show = std::async(std::launch::async, [&] { return engine->show(shown); });
  engine->wait_vectors_filled();
  EXPECT_EQ(search.wait_for(100ms), std::future_status::timeout);
  for (auto* waiting : {&nodes, &show}) EXPECT_EQ(waiting->wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(capture.contains("warmup"));
  writer.unlock();
  EXPECT_EQ(search.get(), want_search);
  EXPECT_EQ(nodes.get(), want_nodes);
  EXPECT_EQ(show.get(), want_show);
  engine->close();
  // Once: by whichever came first.
  const std::vector<std::string> lines = capture.messages("vorna.storage.protocol");
  auto warmed = [](const std::string& line) { return line.find(" warmup nodes materialized") != std::string::npos; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), warmed), 1);
}

// The fill reads an encrypted store's vectors on several threads and fills
// the matrix as the one-connection walk would: the same rows in the same
// order (equal scores rank by row, so answers keep their order), the same
// vectors, past rows stored out of id order, rows without a vector, a
// vector that does not open and one of another length.
TEST_F(EngineFillTest, TheFillOnSeveralThreadsFillsTheMatrixAsTheOneConnectionWalk) {
  // More rows than one part of a parted read holds.
  constexpr int N = 9000;
  {
    auto engine = vector_engine(db_path(), encrypted_boot(db_path()));
    engine->initialize();
    const auto dimension = static_cast<std::size_t>(engine->service().dimension());
    std::vector<NodePtr> nodes;
    for (int k = 0; k < N; ++k) {
      const int i = (k * 4099) % N;  // stored far from id order
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::to_string(100000 + i);
      node->content = "memory " + std::to_string(i);
      node->state = core::NodeState::ACTIVE;
      // Few distinct vectors: many rows tie.
      std::vector<float> v(dimension, 0.0f);
      v[static_cast<std::size_t>(i % 5)] = 1.0f;
      v[static_cast<std::size_t>(5 + i % 3)] = 0.5f;
      node->content_embedding = std::move(v);
      nodes.push_back(std::move(node));
    }
    ASSERT_EQ(engine->storage()->save_nodes_bulk(nodes), N);
    auto* store = dynamic_cast<storage::SQLiteBackend*>(engine->storage().get());
    ASSERT_NE(store, nullptr);
    for (const char* none : {"node-100000", "node-104321", "node-108999"}) {
      store->execute_raw("UPDATE nodes SET embedding = NULL WHERE id = ?", storage::sql_params(none));
    }
    store->execute_raw("UPDATE nodes SET embedding = substr(embedding, 1, 30) WHERE id = ?",
                       storage::sql_params("node-102500"));
    const float short_vector[4] = {1, 2, 3, 4};
    const std::string short_blob(reinterpret_cast<const char*>(short_vector), sizeof short_vector);
    store->execute_raw("UPDATE nodes SET embedding = ? WHERE id = ?",
                       storage::SqlParams{storage::SqlValue(storage::SqlBlob{short_blob}), std::string("node-106001")});
    engine->close();
  }

  // The matrix as the one-connection walk fills it.
  embeddings::EmbeddingMatrix want;
  {
    auto boot = encrypted_boot(db_path());
    auto cursor = boot->backend->load_node_embeddings();
    while (auto entry = cursor->next()) want.add(entry->first, entry->second);
    boot->backend->close();
  }
  ASSERT_EQ(want.count(), static_cast<std::size_t>(N - 3 - 1 - 1));

  auto engine = vector_engine(db_path(), encrypted_boot(db_path()));
  engine->initialize(VectorFill::BACKGROUND);
  engine->wait_vectors_filled();
  const embeddings::EmbeddingMatrix& got = engine->service().embedding_matrix();
  ASSERT_EQ(got.count(), want.count());
  // A zero query ties every row: the answer lists the rows in order.
  const std::vector<float> zero(*want.dimension(), 0.0f);
  const embeddings::ScoredPairs got_rows = got.similarity_to_vector(zero);
  const embeddings::ScoredPairs want_rows = want.similarity_to_vector(zero);
  ASSERT_EQ(got_rows, want_rows);
  for (const auto& [id, score] : want_rows) {
    ASSERT_EQ(got.get_vector(id), want.get_vector(id)) << id;
  }
  engine->close();
}

// A provider whose dimension, which may start a worker that loads a model,
// is asked by the fill: it counts the asks.
class CountingProvider {
 public:
  int dimension() {
    {
      std::lock_guard guard(_mutex);
      ++_asks;
    }
    _asked.notify_all();
    return _mock.dimension();
  }
  const std::string& model_name() const { return _mock.model_name(); }
  embeddings::Embedding embed(const std::string& text) const { return _mock.embed(text); }
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) const {
    return _mock.embed_batch(texts);
  }
  // Whether the dimension was asked within `wait`.
  bool asked_within(std::chrono::milliseconds wait) {
    std::unique_lock guard(_mutex);
    return _asked.wait_for(guard, wait, [this] { return _asks > 0; });
  }
  int asks() {
    std::lock_guard guard(_mutex);
    return _asks;
  }

 private:
  embeddings::MockEmbeddingProvider _mock;
  std::mutex _mutex;
  std::condition_variable _asked;
  int _asks = 0;
};

// A store that notes, once its read of every vector has returned and before
// any is handed out, whether the provider had been asked for its dimension
// (it waits a little for the ask).
class AskedDuringReadBackend : public storage::SQLiteBackend {
 public:
  std::shared_ptr<CountingProvider> provider;
  std::chrono::milliseconds wait{0};
  std::optional<bool> asked_during_read;

  storage::RowCursorPtr<storage::EmbeddingEntry> load_node_embeddings(const storage::WalkOptions& options) override {
    auto cursor = SQLiteBackend::load_node_embeddings(options);
    asked_during_read = provider->asked_within(wait);
    return cursor;
  }

 private:
  friend class storage::SQLiteBackend;
  using SQLiteBackend::SQLiteBackend;
};

// The fill asks the provider for its dimension (which starts an embedding
// worker) as soon as its read meets a stored vector, so the model loads
// while the vectors are read; a store without a stored vector does not ask.
TEST_F(EngineFillTest, TheFillStartsTheProviderWhileItReadsAStoredVector) {
  struct Case {
    const char* name;
    bool vectors;
  };
  for (const Case& c : {Case{"with stored vectors", true}, Case{"without a stored vector", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (_dir / (std::string(c.vectors ? "with" : "without") + ".db")).string();
    {
      auto engine = vector_engine(path);
      engine->initialize();
      std::vector<NodePtr> nodes;
      for (int i = 0; i < 50; ++i) {
        auto node = std::make_shared<core::MemoryNode>();
        node->id = "node-" + std::to_string(100000 + i);
        node->content = "memory " + std::to_string(i);
        node->state = core::NodeState::ACTIVE;
        if (c.vectors) {
          const auto embedded = engine->service().embed_text(node->content);
          node->content_embedding = std::vector<float>(embedded.begin(), embedded.end());
        }
        nodes.push_back(std::move(node));
      }
      ASSERT_EQ(engine->storage()->save_nodes_bulk(nodes), 50);
      engine->close();
    }
    auto provider = std::make_shared<CountingProvider>();
    auto boot = std::make_shared<StorageBoot>();
    auto backend = storage::SQLiteBackend::open<AskedDuringReadBackend>(path);
    AskedDuringReadBackend* store = backend.get();
    store->provider = provider;
    store->wait = c.vectors ? std::chrono::milliseconds(5s) : std::chrono::milliseconds(0);
    boot->backend = std::move(backend);
    EngineCollaborators collaborators;
    collaborators.provider = [provider] { return embeddings::EmbeddingProvider(provider); };
    VornaEngine engine(path, "mock", boot, collaborators);
    engine.initialize(VectorFill::BACKGROUND);
    engine.wait_vectors_filled();
    if (c.vectors) {
      EXPECT_EQ(store->asked_during_read, std::optional<bool>(true));
      EXPECT_EQ(provider->asks(), 1);
      EXPECT_EQ(engine.service().embedding_matrix().count(), 50u);
    } else {
      EXPECT_EQ(provider->asks(), 0);
    }
    engine.close();
  }
}

}  // namespace
}  // namespace vorna::server
