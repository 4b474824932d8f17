// The store's write-ahead log beside flushes while a host writes through
// the store beside them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

using vorna::testing::file_size_or_zero;
using vorna::testing::TempDir;

// The automatic checkpoint's mark in these tests, in pages, and the log's
// size from which it is copied back beside the writes: the store's own
// (20,000) is more than a small store's whole log.
constexpr int MARK = 1024;

class SmallMarkStore : public SQLiteBackend {
 public:
  SmallMarkStore(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {
    _checkpoint_frames = MARK;
  }
};

NodePtr memory(const std::string& id, const std::string& content, std::mt19937& rng) {
  auto n = std::make_shared<core::MemoryNode>();
  n->id = id;
  n->content = content;
  std::normal_distribution<float> dist;
  std::vector<float> v(384);
  for (auto& x : v) x = dist(rng);
  n->content_embedding = std::move(v);
  n->state = core::NodeState::ACTIVE;
  return n;
}

// A host that writes a new memory through the store every 2 ms, under the
// graph mutex as a write-through remember does, until stopped.
class HostWriter {
 public:
  HostWriter(core::MemoryGraph& graph, SQLiteBackend& store) : _graph(graph), _store(store) {}
  void start() {
    _thread = std::jthread([this](std::stop_token stop) {
      std::mt19937 rng(static_cast<unsigned>(_written.load()));
      while (!stop.stop_requested()) {
        const std::string number = std::to_string(_written.load());
        const NodePtr n = memory("host-" + number, "memory " + number + " that the host writes", rng);
        {
          std::lock_guard guard(_graph.access_mutex());
          _graph.add_node(n);
          if (!_store.save_node(n)) _refused = true;
        }
        ++_written;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  void stop() {
    _thread.request_stop();
    _thread.join();
  }
  int written() const { return _written.load(); }
  bool refused() const { return _refused.load(); }

 private:
  core::MemoryGraph& _graph;
  SQLiteBackend& _store;
  std::atomic<int> _written{0};
  std::atomic<bool> _refused{false};
  std::jthread _thread;
};

struct Kind {
  const char* name;
  std::function<std::shared_ptr<SQLiteBackend>(const std::filesystem::path&)> open;
};

// Both stores, each copying its log back from MARK frames.
std::vector<Kind> store_kinds() {
  return {
      {"plaintext",
       [](const std::filesystem::path& path) {
         return std::shared_ptr<SQLiteBackend>(SQLiteBackend::open<SmallMarkStore>(path));
       }},
      {"encrypted",
       [](const std::filesystem::path& path) {
         std::shared_ptr<EncryptedSQLiteBackend> store =
             EncryptedSQLiteBackend::open(path, enc_testing::passphrase_manager());
         EncryptedSQLiteBackendTestPeer(*store).set_checkpoint_frames(MARK);
         return std::shared_ptr<SQLiteBackend>(store);
       }},
  };
}

// `count` memories m0, m1, ... in the store, its log copied back and emptied.
void fill(SQLiteBackend& store, int count, std::mt19937& rng) {
  store.execute_raw("PRAGMA wal_autocheckpoint = " + std::to_string(MARK));
  std::vector<NodePtr> stored;
  for (int i = 0; i < count; ++i) stored.push_back(memory("m" + std::to_string(i), "memory " + std::to_string(i), rng));
  ASSERT_EQ(store.save_nodes_bulk(stored), count);
  store.execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
}

double log_over_store(const std::filesystem::path& path) {
  return static_cast<double>(file_size_or_zero(path.string() + "-wal")) / static_cast<double>(file_size_or_zero(path));
}

// Whole-store flushes by hand with a host writing through the store beside
// each one and a little after (fewer frames than a mark's worth): each
// round changes every memory (a new text, so each is written again whole,
// and a new accessibility, a counter write). The flush's frames are copied
// back beside the writes, never by a host's commit; that copy must still
// let the log begin again, although the host commits during nearly every
// copy, or the log grows by a whole flush each round. The log is begun
// again once it holds a mark's worth of frames, so from the second round
// on its file stays within 2.5 times the store's; once the host is quiet,
// the next flush (with nothing to write) cuts it back to a quarter of the
// store's at most.
TEST(SQLiteCheckpointTest, TheLogStaysBoundedWhileAHostWritesBesideFlushes) {
  constexpr int COUNT = 2000;
  constexpr int ROUNDS = 5;
  constexpr int WRITTEN_AFTER = 10;
  for (const Kind& kind : store_kinds()) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto path = dir / "store.db";
    std::shared_ptr<SQLiteBackend> store = kind.open(path);
    std::mt19937 rng(11);
    ASSERT_NO_FATAL_FAILURE(fill(*store, COUNT, rng));
    DemandPagedOptions options;
    options.extended_warmup = false;
    std::shared_ptr<core::MemoryGraph> graph(store->load_graph_demand_paged(options));
    auto manager = std::make_unique<AutoPersistManager>(*graph, *store, PersistMode::MANUAL);
    HostWriter host(*graph, *store);

    std::vector<double> ratios;  // the log's file over the store's, per round
    for (int round = 0; round < ROUNDS; ++round) {
      {
        std::lock_guard guard(graph->access_mutex());
        for (int i = 0; i < COUNT; ++i) {
          const std::string id = "m" + std::to_string(i);
          graph->update_node(memory(id, "memory " + std::to_string(i) + " as round " + std::to_string(round) + " left it", rng));
          graph->update_node_accessibility(id, 0.9 - 0.01 * round);
        }
      }
      host.start();
      const FlushResult result = manager->flush();
      const int written_during = host.written();
      while (host.written() < written_during + WRITTEN_AFTER) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      host.stop();
      ASSERT_TRUE(result.success()) << result.to_string();
      ASSERT_FALSE(host.refused());
      ratios.push_back(log_over_store(path));
    }
    std::string seen;
    for (const double ratio : ratios) seen += std::to_string(ratio) + " ";
    for (int round = 1; round < ROUNDS; ++round) {
      EXPECT_LE(ratios[round], 2.5) << "round " << round << "; the log over the store, per round: " << seen;
    }
    ASSERT_TRUE(manager->flush().success());  // the host's memories, which its graph holds pending
    const FlushResult quiet = manager->flush();
    EXPECT_EQ(quiet.total_operations(), 0);
    EXPECT_LE(log_over_store(path), 0.3) << "the log over the store, per round: " << seen;
    manager->close();
    manager.reset();  // before the graph it holds
    graph.reset();
    store->close();
  }
}

// A reader on the log through several flushes keeps every frame they
// write (none can be copied back past the state it reads), so the log's
// file grows by each flush. Once the reader has gone, the next flush
// brings the file back within its bound, whether it writes the whole store
// again or one memory: nothing else would ever make the file smaller.
TEST(SQLiteCheckpointTest, TheLogsFileIsBroughtBackOnceALongReaderHasGone) {
  struct After {
    const char* name;
    int changed;  // memories the flush after the reader writes
  };
  constexpr int COUNT = 1000;
  for (const Kind& kind : store_kinds()) {
    for (const After after : {After{"a whole-store flush", COUNT}, After{"a flush of one memory", 1}}) {
      SCOPED_TRACE(std::string(kind.name) + ", " + after.name);
      TempDir dir;
      const auto path = dir / "store.db";
      std::shared_ptr<SQLiteBackend> store = kind.open(path);
      std::mt19937 rng(5);
      ASSERT_NO_FATAL_FAILURE(fill(*store, COUNT, rng));
      DemandPagedOptions options;
      options.extended_warmup = false;
      std::shared_ptr<core::MemoryGraph> graph(store->load_graph_demand_paged(options));
      auto manager = std::make_unique<AutoPersistManager>(*graph, *store, PersistMode::MANUAL);
      const auto change_and_flush = [&](int changed, int round) {
        {
          std::lock_guard guard(graph->access_mutex());
          for (int i = 0; i < changed; ++i) {
            const std::string id = "m" + std::to_string(i);
            graph->update_node(memory(id, "memory " + std::to_string(i) + " in round " + std::to_string(round), rng));
          }
        }
        const FlushResult result = manager->flush();
        ASSERT_TRUE(result.success()) << result.to_string();
      };
      {
        Connection reader = Connection::open(path.string(), 5.0);
        reader.exec("BEGIN");
        ASSERT_TRUE(reader.query_one("SELECT count(*) FROM nodes"));
        for (int round = 0; round < 4; ++round) ASSERT_NO_FATAL_FAILURE(change_and_flush(COUNT, round));
        ASSERT_GT(log_over_store(path), 2.5) << "the reader did not keep the flushes' frames";
        reader.exec("COMMIT");
      }
      ASSERT_NO_FATAL_FAILURE(change_and_flush(after.changed, 4));
      EXPECT_LE(log_over_store(path), 2.5);
      manager->close();
      manager.reset();  // before the graph it holds
      graph.reset();
      store->close();
    }
  }
}

}  // namespace
}  // namespace vorna::storage
