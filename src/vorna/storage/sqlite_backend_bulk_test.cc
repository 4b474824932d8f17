#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <thread>

#include "file_pages.h"
#include "temp_dir.h"
#include "vorna/base/fd.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::make_edge;
using testing::make_node;
using testing::open_test_store;
using vorna::testing::TempDir;

class BulkSessionTest : public ::testing::Test {
 protected:
  TempDir _dir;
  FakeClock _clock;
  std::unique_ptr<testing::EngineTestBackend> _store = [&] {
    SQLiteBackendOptions o;
    o.clock = &_clock;
    return open_test_store(_dir / "s.db", o);
  }();

  static std::vector<NodePtr> nodes(int n, const std::string& prefix = "n") {
    std::vector<NodePtr> out;
    for (int i = 0; i < n; ++i) out.push_back(make_node(prefix + std::to_string(i)));
    return out;
  }
};

TEST_F(BulkSessionTest, AFailedBlockRollsBackEveryRowAndReportsAll) {
  BulkWriteSession session(*_store);
  LogCapture capture;
  EXPECT_THROW(_store->bulk_write_session(session, [&](BulkWriteSession& s) {
    s.write_nodes(nodes(3));
    s.write_nodes({make_node("n3"), make_node("n4"), make_node("n0")});  // n0 again: counted once
    EXPECT_EQ(s.saved_nodes, 5);
    throw std::invalid_argument("caller gave up");
  }),
               std::invalid_argument);
  EXPECT_EQ(session.saved_nodes, 0);
  EXPECT_EQ(session.unsaved_node_ids, (std::unordered_set<std::string>{"n0", "n1", "n2", "n3", "n4"}));
  EXPECT_EQ(session.rolled_back, "ValueError: caller gave up");
  EXPECT_EQ(_store->count_nodes(), 0);
  EXPECT_TRUE(capture.contains(
      "[S1551] bulk write session failed, 5 node(s) and 0 edge(s) rolled back and RETAINED dirty: ValueError: caller gave up"));
  EXPECT_FALSE(_store->conn().in_transaction());

  session.write_nodes({make_node("late")});  // after the end: nothing written
  EXPECT_EQ(session.unsaved_node_ids.count("late"), 1u);
  EXPECT_EQ(_store->count_nodes(), 0);
}

TEST_F(BulkSessionTest, RefusedRowsDoNotEndTheSession) {
  _store->refuse_node_ids = {"n1"};
  auto stub = make_node("stub");
  stub->_materialized = false;
  _clock.advance(7);
  auto session = _store->bulk_write_session([&](BulkWriteSession& s) {
    s.write_nodes(nodes(3));
    s.write_nodes({stub});
    s.write_edges({make_edge("e1", "n0", "n2"), make_edge("e2", "n0", "missing"), make_edge("e3", "n2", "n0")});
  });
  EXPECT_EQ(session->saved_nodes, 2);
  EXPECT_EQ(session->unsaved_node_ids, (std::unordered_set<std::string>{"n1"}));  // the stub is in no set
  EXPECT_EQ(session->saved_edges, 2);
  EXPECT_EQ(session->unsaved_edge_ids, (std::unordered_set<std::string>{"e2"}));
  ASSERT_EQ(session->edge_failures.size(), 1u);
  EXPECT_EQ(session->edge_failures[0].second, "IntegrityError: FOREIGN KEY constraint failed");
  EXPECT_EQ(session->rolled_back, std::nullopt);
  EXPECT_EQ(_store->count_nodes(), 2);
  EXPECT_EQ(_store->count_edges(), 2);
  EXPECT_EQ(_store->get_meta_value("last_modified"), "2026-01-01T00:00:07+00:00");
}

TEST_F(BulkSessionTest, ANestedTransactionDoesNotEndTheSession) {
  auto observer = open_test_store(_dir / "s.db");
  BulkWriteSession session(*_store);
  EXPECT_THROW(_store->bulk_write_session(session, [&](BulkWriteSession& s) {
    s.write_nodes(nodes(2));
    _store->record_tombstones({{"gone", "t"}});  // a nested transaction of its own
    _store->set_meta_value("k", "v");
    EXPECT_EQ(observer->count_nodes(), 0);
    EXPECT_TRUE(observer->load_tombstones().empty());
    EXPECT_TRUE(_store->conn().in_transaction());
    throw std::runtime_error("late failure");
  }),
               std::runtime_error);
  EXPECT_EQ(observer->count_nodes(), 0);
  EXPECT_TRUE(observer->load_tombstones().empty());
  EXPECT_EQ(observer->get_meta_value("k"), std::nullopt);
}

TEST_F(BulkSessionTest, AWriteLockedStoreHandsOutASessionThatWritesNothing) {
  _store->set_incident_write_lock(true);
  _store->_refuse_plaintext_records = true;  // the write lock is tested first
  BulkWriteSession session(*_store);
  EXPECT_THROW(_store->bulk_write_session(session, [&](BulkWriteSession& s) {
    EXPECT_FALSE(_store->db_lock().held_by_current_thread());
    s.write_nodes(nodes(3));
    throw std::runtime_error("passes through");
  }),
               std::runtime_error);
  EXPECT_TRUE(session.write_locked);
  EXPECT_EQ(session.unsaved_node_ids.size(), 3u);
  EXPECT_EQ(session.rolled_back, std::nullopt);
  EXPECT_EQ(_store->count_nodes(), 0);
  EXPECT_EQ(_store->get_meta_value("last_modified"), std::nullopt);
}

TEST_F(BulkSessionTest, APlaintextRefusalComesBeforeAnySession) {
  _store->_refuse_plaintext_records = true;
  bool entered = false;
  EXPECT_THROW(_store->bulk_write_session([&](BulkWriteSession&) { entered = true; }), PermanentPersistError);
  EXPECT_FALSE(entered);
  EXPECT_FALSE(_store->conn().in_transaction());
}

// A row the store itself refuses, on a real file: a trigger aborts only
// the statement (the batch is retried row by row and only that row is
// left out), or rolls the whole transaction back (nothing of the session
// may land, not even rows written before, and the session reports it).
TEST(RealBulkSessionTest, ARowTheStoreRefusesIsLeftOutAndALostTransactionLandsNothing) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "s.db");
  store->execute_raw(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON nodes WHEN NEW.id = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the store'); END");
  store->execute_raw(
      "CREATE TRIGGER lose_transaction BEFORE INSERT ON nodes WHEN NEW.id = 'doomed' "
      "BEGIN SELECT RAISE(ROLLBACK, 'transaction lost'); END");

  auto kept = store->bulk_write_session([&](BulkWriteSession& s) {
    s.write_nodes({make_node("a0"), make_node("refused"), make_node("a1")});
  });
  EXPECT_EQ(kept->saved_nodes, 2);
  EXPECT_EQ(kept->unsaved_node_ids, (std::unordered_set<std::string>{"refused"}));
  EXPECT_EQ(kept->rolled_back, std::nullopt);
  EXPECT_EQ(store->count_nodes(), 2);

  BulkWriteSession lost(*store);
  EXPECT_ANY_THROW(store->bulk_write_session(lost, [&](BulkWriteSession& s) {
    s.write_nodes({make_node("b0"), make_node("b1")});
    s.write_nodes({make_node("b2"), make_node("doomed"), make_node("b3")});
  }));
  ASSERT_TRUE(lost.rolled_back.has_value());
  EXPECT_EQ(lost.saved_nodes, 0);
  EXPECT_EQ(lost.unsaved_node_ids,
            (std::unordered_set<std::string>{"b0", "b1", "b2", "doomed", "b3"}));
  EXPECT_TRUE(store->save_node(make_node("after")));  // no transaction was left open
  std::vector<std::string> stored;
  for (const auto& row : store->execute_raw("SELECT id FROM nodes ORDER BY id")) {
    stored.push_back(std::get<std::string>(row.at(0)));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"a0", "a1", "after"}));
}

// The store's lock serialises whole sessions: threads that open sessions
// on one store at the same time each get their own transaction, and every
// row of every session lands.
TEST(RealBulkSessionTest, SessionsOnManyThreadsTakeTurns) {
  TempDir dir;
  auto store = SQLiteBackend::open(dir / "s.db");
  constexpr int kThreads = 4;
  constexpr int kSessions = 15;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kSessions; ++k) {
        try {
          auto session = store->bulk_write_session([&](BulkWriteSession& s) {
            for (int i = 0; i < 3; ++i) {
              s.write_nodes({make_node("t" + std::to_string(t) + "-" + std::to_string(k) + "-" + std::to_string(i))});
              std::this_thread::yield();  // invite another thread into the open transaction
            }
          });
          if (!session || session->saved_nodes != 3) ++failed;
        } catch (...) {
          ++failed;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(store->count_nodes(), kThreads * kSessions * 3);
}

TEST(UnsavableEdgesTest, TallyAndLinesGroupByCause) {
  std::vector<EdgeFailure> failures;
  for (int i = 0; i < 7; ++i) failures.emplace_back(make_edge("edge-id-" + std::to_string(i), "src-0123456789", "tgt"), "A");
  failures.emplace_back(make_edge("e", "s", "t"), "B");
  EXPECT_EQ(unsavable_edge_tally(failures), "7x A; 1x B");
  EXPECT_EQ(unsavable_edge_tally({failures[0], failures[7], failures[1]}), "2x A; 1x B");
  EXPECT_EQ(unsavable_edge_tally({failures[7]}), "1x B");

  LogCapture capture;
  log_unsavable_edges(failures, 20, "bulk edge save");
  auto lines = capture.messages("vorna.storage.sqlite_backend");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "[i-0096] skipping unsavable edge edge-id- (src-0123 -> tgt): A");
  EXPECT_EQ(lines[5], "[i-0096] ... and 2 further edge(s) with the same cause: A");
  EXPECT_EQ(lines[6], "[i-0096] skipping unsavable edge e (s -> t): B");
  EXPECT_EQ(lines[7],
            "[i-0096] bulk edge save: 8/20 edge(s) unsavable, retained dirty for the next flush (by cause: 7x A; 1x B)");
}

TEST(BulkLoadTest, EdgeIndexesAreDroppedForTheWindowAndRebuilt) {
  auto store = open_test_store(":memory:");
  auto edge_indexes = [&] {
    return store->count("sqlite_master WHERE type = 'index' AND name LIKE 'idx_edges_%'");
  };
  store->execute_raw("DROP INDEX idx_edges_type");  // counted as dropped all the same
  EXPECT_THROW(store->bulk_load([&] {
    EXPECT_EQ(edge_indexes(), 0);
    EXPECT_FALSE(store->db_lock().held_by_current_thread());
    throw std::runtime_error("load failed");
  }),
               std::runtime_error);
  EXPECT_EQ(edge_indexes(), 3);
}

// A fill writes the store's file without its write-ahead log and leaves
// the file on its log again, with the usual page cache, however it ends;
// a file another connection holds open is filled on its log. The edge
// table's own indexes are away while the body runs, the node table's stay,
// and all of them are as they were after it (the same definitions, every
// row in them) however it ends.
TEST(FillSessionTest, AFillWritesWithoutTheLogAndPutsTheLogBackHoweverItEnds) {
  enum class Ending { WELL, BODY_FAILS, A_ROW_FAILS };
  struct Case {
    const char* name;
    Ending ending;
    bool other_connection;
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"ends well", Ending::WELL, false, 3000},
      {"the body fails", Ending::BODY_FAILS, false, 0},
      {"a row fails", Ending::A_ROW_FAILS, false, 0},
      {"another connection holds the file", Ending::WELL, true, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "f.db";
    auto store = SQLiteBackend::open(path);
    std::optional<Connection> other;
    if (c.other_connection) {
      other = Connection::open(path.string(), 5.0);
      other->query_one("SELECT count(*) FROM nodes");
    }
    auto pragma = [&](const char* name) { return store->execute_raw(std::string("PRAGMA ") + name).at(0).at(0); };
    const auto indexes_of = [&](const std::string& tables) {
      return store->execute_raw(
          "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name IN (" +
          tables + ") ORDER BY name");
    };
    const auto record_indexes = [&] { return indexes_of("'nodes', 'edges'"); };
    const auto indexes_before = record_indexes();
    const auto node_indexes_before = indexes_of("'nodes'");
    ASSERT_GE(node_indexes_before.size(), 8u);
    const auto edge_indexes_before = indexes_of("'edges'");
    ASSERT_GE(edge_indexes_before.size(), 3u);
    std::vector<Json> records;
    for (int i = 0; i < 3000; ++i) records.push_back(Json{{"id", "r" + std::to_string(i)}, {"content", "text"}});
    if (c.ending == Ending::A_ROW_FAILS) records[2000]["content"] = nullptr;
    const RawRows rows = store->raw_node_rows(records);
    auto fill = [&] {
      store->bulk_fill_session([&](BulkWriteSession& session) {
        EXPECT_EQ(std::get<std::string>(pragma("journal_mode")), c.other_connection ? "wal" : "memory");
        EXPECT_EQ(std::get<std::int64_t>(pragma("cache_size")), -FILL_PAGE_CACHE_MB * 1000);
        EXPECT_EQ(std::get<std::int64_t>(pragma("synchronous")), c.other_connection ? 1 : 0);
        EXPECT_EQ(indexes_of("'nodes'"), node_indexes_before);
        EXPECT_EQ(indexes_of("'edges'").size(), c.other_connection ? edge_indexes_before.size() : 0u);
        session.write_raw_node_rows(rows);
        if (c.ending == Ending::BODY_FAILS) throw std::runtime_error("caller gave up");
      });
    };
    if (c.ending == Ending::WELL) {
      fill();
    } else {
      EXPECT_ANY_THROW(fill());
    }
    EXPECT_EQ(std::get<std::string>(pragma("journal_mode")), "wal");
    EXPECT_EQ(std::get<std::int64_t>(pragma("cache_size")), -PAGE_CACHE_MB * 1000);
    EXPECT_EQ(std::get<std::int64_t>(pragma("synchronous")), 1);
    EXPECT_EQ(store->count_nodes(), c.stored);
    EXPECT_EQ(record_indexes(), indexes_before);
    // The check reads every index against its table: a row missing from
    // one, or one too many, fails it.
    EXPECT_EQ(std::get<std::string>(pragma("integrity_check")), "ok");
    EXPECT_EQ(store->execute_raw("SELECT count(*) FROM nodes INDEXED BY idx_nodes_state WHERE state IS NULL")
                  .at(0)
                  .at(0),
              SqlValue(c.stored));
    EXPECT_TRUE(store->save_node(make_node("after")));
    if (other) other->close();
    store->close();
    // The file's header names the log (read and write versions 2).
    const std::string header = vorna::testing::read_file(path).substr(18, 2);
    EXPECT_EQ(header, std::string("\x02\x02", 2));
    auto reopened = SQLiteBackend::open(path);
    EXPECT_EQ(reopened->count_nodes(), c.stored + 1);
    reopened->close();
  }
}

TEST(FillSessionTest, AFillIsWrittenOutInPiecesWithAnInterruptAnsweredBetweenThem) {
  // Rows of about 12 KiB: a store of several pieces.
  const std::int64_t piece_pages = (FILL_WRITE_OUT_PIECE_MB << 20) / 4096;
  std::vector<Json> records;
  for (int i = 0; i < 4000; ++i) {
    records.push_back(Json{{"id", "r" + std::to_string(i)}, {"content", std::string(12000, 'a' + i % 26)}});
  }
  struct Case {
    const char* name;
    int interrupt_at;  // the interruption point that raises one, 0 for none
  };
  for (const Case& c : {Case{"left to finish", 0}, Case{"interrupted at the second piece", 1},
                        Case{"interrupted at a later piece", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "f.db";
    auto store = SQLiteBackend::open(path);
    const RawRows rows = store->raw_node_rows(records);
    int points = 0;
    std::int64_t most_unwritten = -1;
    set_interruption_hook_for_testing([&] {
      ++points;
      const auto now = vorna::testing::unwritten_pages(path);
      most_unwritten = std::max(most_unwritten, now ? now->all() : -1);
      if (points == c.interrupt_at) request_interrupt(SIGINT);
    });
    const auto fill = [&] {
      store->bulk_fill_session([&](BulkWriteSession& session) { session.write_raw_node_rows(rows); });
    };
    if (c.interrupt_at == 0) {
      fill();
    } else {
      EXPECT_THROW(fill(), InterruptedError);
    }
    reset_interrupt_for_testing();
    const auto counted = vorna::testing::unwritten_pages(path);
    if (!counted) GTEST_SKIP() << "this kernel does not count a file's unwritten pages";
    const std::int64_t unwritten = counted->all();
    std::cout << "[fill] " << c.name << ": " << std::filesystem::file_size(path) / 4096 << " pages, " << points
              << " interruption points while written out, at most " << most_unwritten
              << " unwritten at one of them, " << unwritten << " unwritten after it" << std::endl;
    // The commit left the file to be written out, and an interrupt was
    // looked at while most of it still was.
    EXPECT_GE(points, c.interrupt_at == 0 ? 3 : c.interrupt_at);
    EXPECT_GT(most_unwritten, 2 * piece_pages);
    if (c.interrupt_at == 0) {
      // Written out to the end: the store's closing flush has next to nothing left.
      EXPECT_LT(unwritten, piece_pages);
    }
    // However it ended, the log and the flushing of commits are back.
    EXPECT_EQ(std::get<std::string>(store->execute_raw("PRAGMA journal_mode").at(0).at(0)), "wal");
    EXPECT_EQ(std::get<std::int64_t>(store->execute_raw("PRAGMA synchronous").at(0).at(0)), 1);
    store->close();
  }
}

// The commit of a fill is not stopped by an interrupt, so it must find
// little left to write: the store's pages reach its file as the fill goes,
// however large the fill, and a fill that fails afterwards still leaves
// nothing behind in the file it wrote to.
TEST(FillSessionTest, AFillLeavesItsCommitLittleToWriteHoweverLargeItIs) {
  struct Case {
    const char* name;
    int rows;  // of about 24 KiB each in the file
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a fill a little over the bound", 1800, false},
      {"a fill of several times the bound", 5000, false},
      {"a large fill that then fails", 5000, true},
  };
  constexpr int kBatch = 250;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "f.db";
    auto store = SQLiteBackend::open(path);
    const auto pragma = [&](const char* name) {
      return std::get<std::int64_t>(store->execute_raw(std::string("PRAGMA ") + name).at(0).at(0));
    };
    std::vector<RawRows> batches;
    for (int first = 0; first < c.rows; first += kBatch) {
      std::vector<Json> records;
      for (int i = first; i < std::min(c.rows, first + kBatch); ++i) {
        records.push_back(Json{{"id", "r" + std::to_string(i)}, {"content", std::string(12000, 'a' + i % 26)}});
      }
      batches.push_back(store->raw_node_rows(records));
    }
    std::int64_t store_bytes = 0;
    std::int64_t in_the_file = 0;
    std::int64_t batch_bytes = 0;
    const auto fill = [&] {
      store->bulk_fill_session([&](BulkWriteSession& session) {
        for (const RawRows& batch : batches) {
          const std::int64_t before = pragma("page_count");
          session.write_raw_node_rows(batch);
          batch_bytes = std::max(batch_bytes, (pragma("page_count") - before) * pragma("page_size"));
        }
        // Where the last interrupt is looked at before the commit.
        store_bytes = pragma("page_count") * pragma("page_size");
        in_the_file = static_cast<std::int64_t>(std::filesystem::file_size(path));
        if (c.fails) throw std::runtime_error("caller gave up");
      });
    };
    if (c.fails) {
      EXPECT_THROW(fill(), std::runtime_error);
    } else {
      fill();
    }
    std::cout << "[fill] " << c.name << ": " << store_bytes / 1024 << " KiB, " << (store_bytes - in_the_file) / 1024
              << " KiB of it not in the file before the commit" << std::endl;
    ASSERT_GT(store_bytes, FILL_CACHE_WRITE_OUT_MB << 20);
    EXPECT_LE(store_bytes - in_the_file, (FILL_CACHE_WRITE_OUT_MB << 20) + batch_bytes);
    EXPECT_EQ(store->count_nodes(), c.fails ? 0 : c.rows);
    EXPECT_EQ(std::get<std::string>(store->execute_raw("PRAGMA integrity_check").at(0).at(0)), "ok");
    EXPECT_EQ(std::get<std::string>(store->execute_raw("PRAGMA journal_mode").at(0).at(0)), "wal");
    store->close();
    auto reopened = SQLiteBackend::open(path);
    EXPECT_EQ(reopened->count_nodes(), c.fails ? 0 : c.rows);
    reopened->close();
  }
}

}  // namespace
}  // namespace vorna::storage

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;

// A fill whose store is thrown away when it fails: its names are taken
// away first and its rollback then leaves the file whole (no page put back,
// nothing cut off), to be freed by its last close; a fill whose store is
// kept is rolled back into its file as before.
TEST(FillSessionTest, AFailedFillOfAStoreThrownAwayLeavesItsFileUncutAndNoNameBehind) {
  std::vector<Json> records;
  // Rows of about 12 KiB: the file grows past the write-out bound.
  for (int i = 0; i < 3000; ++i) {
    records.push_back(Json{{"id", "r" + std::to_string(i)}, {"content", std::string(12000, 'a' + i % 26)}});
  }
  for (const bool thrown_away : {true, false}) {
    SCOPED_TRACE(thrown_away ? "thrown away" : "kept");
    TempDir dir;
    const auto path = dir / "f.db";
    auto store = SQLiteBackend::open(path);
    const RawRows rows = store->raw_node_rows(records);
    // Opened before the fill, closed after the store: this test's view of
    // the file, whatever its names.
    UniqueFd watched(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(watched);
    const auto size_of_file = [&] {
      struct stat info {};
      EXPECT_EQ(::fstat(watched.get(), &info), 0);
      return std::pair<std::int64_t, nlink_t>{info.st_size, info.st_nlink};
    };
    const std::int64_t before = size_of_file().first;
    std::int64_t at_failure = 0;
    int names_taken = 0;
    const auto take_names = [&] {
      ++names_taken;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path.string() + suffix);
    };
    EXPECT_ANY_THROW(store->bulk_fill_session(
        [&](BulkWriteSession& session) {
          session.write_raw_node_rows(rows);
          at_failure = size_of_file().first;
          throw std::runtime_error("caller gave up");
        },
        thrown_away ? std::function<void()>(take_names) : std::function<void()>()));
    ASSERT_GT(at_failure, before + (FILL_CACHE_WRITE_OUT_MB << 20));
    if (thrown_away) {
      EXPECT_EQ(names_taken, 1);
      EXPECT_GE(size_of_file().first, at_failure);
      EXPECT_EQ(size_of_file().second, 0u);
      store->close();
      // Nothing was made beside it again: no log, no shared memory.
      EXPECT_TRUE(fs::is_empty(dir.path()));
      EXPECT_GE(size_of_file().first, at_failure);
    } else {
      EXPECT_LT(size_of_file().first, before + (FILL_CACHE_WRITE_OUT_MB << 20));
      EXPECT_EQ(std::get<std::string>(store->execute_raw("PRAGMA journal_mode").at(0).at(0)), "wal");
      EXPECT_EQ(store->count_nodes(), 0);
      store->close();
    }
  }
}

}  // namespace
}  // namespace vorna::storage
