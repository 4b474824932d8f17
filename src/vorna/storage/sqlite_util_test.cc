#include "vorna/storage/sqlite_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "temp_dir.h"
#include "vorna/base/interrupt.h"

namespace vorna::storage {
namespace {

// SQLite's allocation statistics (one mutex for the whole process, taken by
// every allocation) are off from the first connection on. The setting only
// holds when it comes before SQLite's first use, so the check runs in a
// fresh process, where nothing else has touched SQLite.
TEST(SqliteConnectionTest, AllocationStatisticsAreOffFromTheFirstConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Connection conn = Connection::open(":memory:", 1.0);
        conn.exec("CREATE TABLE t (x TEXT)");
        conn.exec("INSERT INTO t VALUES ('a value long enough to be allocated')");
        (void)conn.query_value("SELECT x FROM t");
        // With the statistics kept, this counts every live allocation.
        std::exit(sqlite3_memory_used() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A store in WAL mode whose last writer was killed keeps its committed rows
// in its log. A stray journal beside it is rolled back before a read-only
// open, and that leaves the log as it was: nothing of it is folded into the
// main file, and the read sees every row.
TEST(ReadOnlyOpenTest, RollingBackAStrayJournalLeavesTheLogWhereItWas) {
  vorna::testing::TempDir dir;
  const std::string db = (dir / "store.db").string();
  {
    Connection writer = Connection::open(db, 1.0);
    writer.exec("PRAGMA journal_mode = WAL");
    writer.exec("PRAGMA wal_autocheckpoint = 0");
    writer.exec("CREATE TABLE t (x TEXT)");
    for (int i = 0; i < 50; ++i) writer.run("INSERT INTO t VALUES (?)", sql_params(std::string(400, 'a' + i % 26)));
    // Closed as a killed writer leaves it: the rows only in the log.
    ASSERT_EQ(sqlite3_db_config(writer.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  }
  const std::string main_before = vorna::testing::read_file(db);
  const std::string log_before = vorna::testing::read_file(db + "-wal");
  ASSERT_GT(log_before.size(), 20000u);
  vorna::testing::write_file(db + "-journal", std::string(512, '\x01'));
  {
    Connection reader = Connection::open_read_only(db, 1.0);
    EXPECT_EQ(std::get<std::int64_t>(*reader.query_value("SELECT COUNT(*) FROM t")), 50);
  }
  EXPECT_EQ(vorna::testing::read_file(db), main_before);
  ASSERT_TRUE(std::filesystem::exists(db + "-wal"));
  EXPECT_EQ(vorna::testing::read_file(db + "-wal"), log_before);
}

// A long statement ends at an interrupt only inside an InterruptibleSteps,
// and then as InterruptedError; a short one (a commit) always runs to its
// end, so that no transaction is reported cut off after the library made
// it whole.
TEST(InterruptibleStatementTest, ALongStatementEndsAtAnInterruptOnlyInsideTheScope) {
  vorna::testing::TempDir dir;
  auto conn = Connection::open((dir.path() / "s.db").string(), 5.0);
  conn.exec("CREATE TABLE t (x INTEGER)");
  const std::string long_count =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT COUNT(*) FROM c";
  struct Case {
    const char* name;
    bool scope;
    bool interrupt;
    bool ends_interrupted;
  };
  const Case kCases[] = {
      {"no interrupt, inside the scope", true, false, false},
      {"an interrupt, outside the scope", false, true, false},
      {"an interrupt, inside the scope", true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_interrupt_for_testing();
    if (c.interrupt) request_interrupt(SIGINT);
    std::optional<InterruptibleSteps> steps;
    if (c.scope) steps.emplace();
    if (c.ends_interrupted) {
      EXPECT_THROW(conn.query_value(long_count), InterruptedError);
      EXPECT_THROW(conn.exec(long_count), InterruptedError);
    } else {
      EXPECT_EQ(conn.query_value(long_count), SqlValue(std::int64_t{300000}));
    }
    // A transaction's short statements and its commit are never cut off.
    conn.exec("BEGIN IMMEDIATE");
    conn.run("INSERT INTO t VALUES (?)", sql_params(std::int64_t{1}));
    conn.exec("COMMIT");
  }
  reset_interrupt_for_testing();
  EXPECT_EQ(conn.query_value("SELECT COUNT(*) FROM t"), SqlValue(std::int64_t{3}));
}

// A wait for a lock another connection holds gives up at an interrupt
// inside an InterruptibleSteps, as InterruptedError and at once, whether
// the connection waits with its own time-out or through a
// NoticedLockWait; outside the scope it waits its time-out and reports the
// busy store as before.
TEST(InterruptibleStatementTest, ALockWaitEndsAtAnInterruptOnlyInsideTheScope) {
  vorna::testing::TempDir dir;
  const std::string path = (dir.path() / "s.db").string();
  auto holder = Connection::open(path, 5.0);
  holder.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)");
  holder.exec("BEGIN IMMEDIATE");
  auto waiter = Connection::open(path, 0.4);
  struct Case {
    const char* name;
    bool scope;
    bool noticed;
  };
  const Case kCases[] = {
      {"the connection's own time-out, inside the scope", true, false},
      {"a noticed wait, inside the scope", true, true},
      {"the connection's own time-out, outside the scope", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reset_interrupt_for_testing();
    request_interrupt(SIGINT);
    std::optional<InterruptibleSteps> steps;
    if (c.scope) steps.emplace();
    std::optional<NoticedLockWait> noticed;
    if (c.noticed) noticed.emplace(waiter, 60.0, "vorna.storage.sqlite_backend", "a test's write");
    if (c.scope) {
      EXPECT_THROW(waiter.exec("BEGIN IMMEDIATE"), InterruptedError);
    } else {
      try {
        waiter.exec("BEGIN IMMEDIATE");
        ADD_FAILURE() << "the write lock was given while another connection held it";
      } catch (const SqliteError& error) {
        EXPECT_TRUE(error.is_busy()) << error.what();
      }
    }
    EXPECT_FALSE(waiter.in_transaction());
  }
  reset_interrupt_for_testing();
  holder.exec("ROLLBACK");
  waiter.exec("BEGIN IMMEDIATE");
  waiter.exec("COMMIT");
}

}  // namespace
}  // namespace vorna::storage
