#include <future>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::open_test_store;
using vorna::testing::TempDir;

class TransactionTest : public ::testing::Test {
 protected:
  TempDir _dir;
  std::unique_ptr<testing::EngineTestBackend> _store = open_test_store(_dir / "s.db");
  // A second connection to the same file sees only committed work.
  std::unique_ptr<testing::EngineTestBackend> _observer = open_test_store(_dir / "s.db");

  static void put(Connection& c, const std::string& key) {
    c.run("INSERT INTO metadata (key, value) VALUES (?, 'x')", sql_params(key));
  }
  bool committed(const std::string& key) { return _observer->get_meta_value(key).has_value(); }
};

TEST_F(TransactionTest, OnlyTheOutermostBlockCommits) {
  _store->_transaction([&](Connection& outer) {
    put(outer, "outer");
    _store->_transaction([&](Connection& inner) { put(inner, "inner"); });
    // The inner block ended normally, yet nothing is visible outside.
    EXPECT_FALSE(committed("outer"));
    EXPECT_FALSE(committed("inner"));
    EXPECT_TRUE(_store->conn().in_transaction());
  });
  EXPECT_TRUE(committed("outer"));
  EXPECT_TRUE(committed("inner"));
  EXPECT_FALSE(_store->conn().in_transaction());
}

TEST_F(TransactionTest, AnErrorRollsBackTheWholeTransactionAndPropagates) {
  EXPECT_THROW(_store->_transaction([&](Connection& outer) {
    put(outer, "outer");
    _store->_transaction([&](Connection& inner) { put(inner, "inner"); });
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  EXPECT_FALSE(_store->get_meta_value("outer").has_value());
  EXPECT_FALSE(_store->get_meta_value("inner").has_value());
  EXPECT_FALSE(_store->conn().in_transaction());
}

TEST_F(TransactionTest, AFailedInnerBlockUndoesOnlyItsOwnWork) {
  _store->_transaction([&](Connection& outer) {
    put(outer, "outer");
    try {
      _store->_transaction([&](Connection& inner) {
        put(inner, "inner");
        put(inner, "inner");  // primary key violation
      });
      ADD_FAILURE() << "the duplicate insert did not fail";
    } catch (const SqliteError& error) {
      EXPECT_STREQ(error.kind(), "IntegrityError");
    }
    put(outer, "after");
  });
  EXPECT_TRUE(committed("outer"));
  EXPECT_FALSE(committed("inner"));
  EXPECT_TRUE(committed("after"));
}

TEST_F(TransactionTest, BeginImmediateWaitsForAnotherWriterThenReportsBusy) {
  _observer->execute_raw("PRAGMA busy_timeout = 150");
  _store->_transaction([&](Connection& c) {
    put(c, "held");
    try {
      _observer->_transaction([&](Connection& other) { put(other, "never"); });
      ADD_FAILURE() << "the second writer got in";
    } catch (const SqliteError& error) {
      EXPECT_TRUE(error.is_busy()) << error.what();
    }
    EXPECT_FALSE(_observer->conn().in_transaction());
  });
  EXPECT_TRUE(committed("held"));
  EXPECT_FALSE(committed("never"));
}

TEST_F(TransactionTest, TheLockIsHeldForTheWholeBlock) {
  _store->_transaction([&](Connection&) {
    bool other_got_in = std::async(std::launch::async, [&] {
                          bool ok = _store->db_lock().acquire(false);
                          if (ok) _store->db_lock().release();
                          return ok;
                        }).get();
    EXPECT_FALSE(other_got_in);
  });
  EXPECT_FALSE(_store->db_lock().held_by_current_thread());
}

// The last-modified stamp is one row, updated in place by every stamping
// commit and carrying its time; a rolled-back stamp leaves the last one.
TEST(LastModifiedStampTest, OneRowUpdatedByEachCommitAndKeptOnRollback) {
  TempDir dir;
  FakeClock clock;
  SQLiteBackendOptions options;
  options.clock = &clock;
  auto store = open_test_store(dir / "s.db", options);
  auto stored = [&] { return store->get_meta_value("last_modified"); };
  EXPECT_EQ(stored(), std::nullopt);

  store->_transaction([&](Connection&) { store->_update_last_modified(); });
  EXPECT_EQ(stored(), format_iso(clock.now()));
  clock.advance(5.0);
  store->_transaction([&](Connection&) { store->_update_last_modified(); });
  const std::string second = format_iso(clock.now());
  EXPECT_EQ(stored(), second);
  EXPECT_EQ(store->execute_raw("SELECT COUNT(*) FROM metadata WHERE key = 'last_modified'").at(0).at(0),
            SqlValue(std::int64_t{1}));

  clock.advance(5.0);
  EXPECT_THROW(store->_transaction([&](Connection&) {
    store->_update_last_modified();
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  EXPECT_EQ(stored(), second);
}

NodePtr plain_node(const std::string& id) {
  auto node = std::make_shared<core::MemoryNode>();
  node->id = id;
  node->content = "the memory " + id;
  return node;
}

// Writes made together land at one commit or not at all: a commit the
// store refuses, a transaction the store ends before the body is done and
// an error of the body each leave none of them stored, whatever each write
// answered, and no write after such an end lands on its own. The store
// writes as before afterwards.
TEST(WriteTogetherTest, TheWritesLandTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<const char*> fault;  // statements run before the writes
    bool throws;                     // the body raises after its writes
    bool committed;
    std::vector<bool> answers;  // of the saves of a, b and c
  };
  const Case cases[] = {
      {"no fault", {}, false, true, {true, true, true}},
      {"a commit the store refuses",
       {"CREATE TABLE fault_parent (id TEXT PRIMARY KEY)",
        "CREATE TABLE fault_child (ref TEXT REFERENCES fault_parent (id) DEFERRABLE INITIALLY DEFERRED)",
        "CREATE TRIGGER fault AFTER INSERT ON nodes WHEN NEW.id = 'b' BEGIN "
        "INSERT INTO fault_child VALUES ('missing'); END"},
       false, false, {true, true, true}},
      {"a transaction the store ends midway",
       {"CREATE TRIGGER fault BEFORE INSERT ON nodes WHEN NEW.id = 'b' BEGIN "
        "SELECT RAISE(ROLLBACK, 'the store gave up'); END"},
       false, false, {true, false, false}},
      {"an error of the body", {}, true, false, {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = SQLiteBackend::open(dir / "s.db");
    for (const char* statement : c.fault) store->execute_raw(statement);
    std::vector<bool> answers;
    bool committed = false;
    const auto write = [&] {
      committed = store->write_together([&] {
        for (const char* id : {"a", "b", "c"}) answers.push_back(store->save_node(plain_node(id)));
        if (c.throws) throw std::runtime_error("the body failed");
      });
    };
    if (c.throws) {
      EXPECT_THROW(write(), std::runtime_error);
    } else {
      write();
    }
    EXPECT_EQ(committed, c.committed);
    EXPECT_EQ(answers, c.answers);
    for (const char* id : {"a", "b", "c"}) EXPECT_EQ(store->node_exists(id), c.committed) << id;
    // Nothing is left open: the next write lands on its own.
    EXPECT_TRUE(store->save_node(plain_node("after")));
    EXPECT_TRUE(SQLiteBackend::open(dir / "s.db")->node_exists("after"));
  }
}

}  // namespace
}  // namespace vorna::storage
