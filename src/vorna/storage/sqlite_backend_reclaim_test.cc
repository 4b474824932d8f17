/*
 * Exercises giving disk space back from SQLite stores: budgeted incremental reclaim, full vacuum,
 * cutting a file's tail, and the one-time switch to incremental auto-vacuum. Each test works in
 * its own temporary directory, on files shaped by small helpers that build a plain database or
 * leave a store with many free pages. Outcomes are checked by the returned reason and by page
 * counts, file sizes or captured log lines.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::open_test_store;
using vorna::testing::TempDir;

// A database file in auto-vacuum mode NONE with some content, as stores
// made before incremental mode were.
void build_plain_db(const std::filesystem::path& path) {
  Connection c = Connection::open(path.string(), 5.0);
  c.exec("CREATE TABLE t (x BLOB); INSERT INTO t VALUES (randomblob(100000));");
}

// The rows are committed first and then cleared, so their pages land on the freelist. One row's
// hex text is 4000 characters, nearly a 4096-byte page, so 1500 rows leave well over 1000 free
// pages.
void fill_and_free(testing::EngineTestBackend& store, int rows) {
  store._transaction([&](Connection& c) {
    for (int i = 0; i < rows; ++i) {
      c.run("INSERT INTO staging_queue (id, insertion_order, task_json, created_at) VALUES (?, ?, hex(randomblob(2000)), 't')",
            sql_params("t" + std::to_string(i), i));
    }
  });
  store.staging_clear();
}

std::int64_t size_of(const std::filesystem::path& p) { return static_cast<std::int64_t>(std::filesystem::file_size(p)); }

TEST(IncrementalReclaimTest, SkipsWithoutTouchingTheStore) {
  TempDir dir;
  auto memory = open_test_store(":memory:");
  EXPECT_EQ(memory->incremental_reclaim(), (ReclaimResult{false, "memory_db"}));
  auto file = open_test_store(dir / "s.db");
  EXPECT_EQ(file->incremental_reclaim(0), (ReclaimResult{false, "disabled"}));
  EXPECT_EQ(file->incremental_reclaim(-3), (ReclaimResult{false, "disabled"}));
  auto result = file->incremental_reclaim();
  EXPECT_EQ(result.reason, "below_threshold");
  EXPECT_EQ(result.freelist_before, result.freelist_after);

  // Built through a bare connection before the store opens it: once tables exist, SQLite needs a
  // VACUUM to leave mode NONE, so opening alone does not convert it.
  build_plain_db(dir / "plain.db");
  auto plain = open_test_store(dir / "plain.db");
  EXPECT_EQ(plain->incremental_reclaim(), (ReclaimResult{false, "not_incremental"}));
}

TEST(IncrementalReclaimTest, FreesAtMostTheBudgetPerStep) {
  TempDir dir;
  auto store = open_test_store(dir / "s.db");
  fill_and_free(*store, 1500);
  auto result = store->incremental_reclaim(200, 100);
  ASSERT_EQ(result.reason, "reclaimed");
  EXPECT_TRUE(result.ran);
  EXPECT_GE(result.freelist_before, 1000);
  EXPECT_EQ(result.pages_freed, 200);
  EXPECT_EQ(result.freelist_after, result.freelist_before - 200);
  // Holds only for 4096-byte pages: 200 pages are 819200 bytes.
  EXPECT_EQ(result.bytes_freed, 200 * 4096);
}

TEST(VacuumTest, RefusedInsideATransactionWhichStaysOpen) {
  TempDir dir;
  auto store = open_test_store(dir / "s.db");
  LogCapture capture;
  // SQLite refuses VACUUM inside a transaction. The refusal must come back as false plus a log
  // line, leaving the caller's transaction open.
  store->_transaction([&](Connection& c) {
    EXPECT_FALSE(store->vacuum());
    EXPECT_TRUE(c.in_transaction());
  });
  EXPECT_TRUE(capture.contains("vacuum failed"));
}

TEST(VacuumTest, LeavesNoFreePagesAndAnEmptyLog) {
  TempDir dir;
  auto store = open_test_store(dir / "s.db");
  fill_and_free(*store, 300);
  EXPECT_TRUE(store->vacuum());
  EXPECT_EQ(store->execute_raw("PRAGMA freelist_count").at(0).at(0), SqlValue(std::int64_t{0}));
  // The store is still open, so the log file exists but must have been truncated to zero bytes.
  EXPECT_EQ(size_of(dir / "s.db-wal"), 0);
}

TEST(ReclaimFileTailTest, CutsOnlyATailOfAtLeastTheMinimum) {
  TempDir dir;
  EXPECT_EQ(reclaim_file_tail(dir / "missing.db"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

  // Closed before measuring, so the size is that of the settled database image.
  open_test_store(dir / "s.db")->close();
  const std::int64_t image = size_of(dir / "s.db");
  auto append = [&](std::size_t n) {
    std::ofstream out(dir / "s.db", std::ios::binary | std::ios::app);
    out << std::string(n, '\0');
  };
  // One byte short of the 4096 minimum, so nothing is cut; the single byte appended later
  // completes the tail, and all 4096 bytes go.
  append(4095);
  EXPECT_EQ(reclaim_file_tail(dir / "s.db", 4096), 0);
  EXPECT_EQ(size_of(dir / "s.db"), image + 4095);
  append(1);
  EXPECT_EQ(reclaim_file_tail(dir / "s.db", 4096), 4096);
  EXPECT_EQ(size_of(dir / "s.db"), image);
  EXPECT_NO_THROW(open_test_store(dir / "s.db"));
}

TEST(AutoVacuumConversionTest, OutcomesByStore) {
  TempDir dir;
  auto missing = ensure_incremental_autovacuum(dir / "none.db");
  EXPECT_EQ(missing, (AutoVacuumConversion{false, 0, "missing"}));
  EXPECT_FALSE(std::filesystem::exists(dir / "none.db"));

  build_plain_db(dir / "plain.db");
  const std::int64_t size = size_of(dir / "plain.db");
  auto over = ensure_incremental_autovacuum(dir / "plain.db", 0);
  EXPECT_EQ(over, (AutoVacuumConversion{false, 0, "over_budget", size}));
  // The budget is inclusive: a file exactly as large as the budget is converted. Mode 2 is
  // SQLite's INCREMENTAL.
  auto exact = ensure_incremental_autovacuum(dir / "plain.db", size);
  EXPECT_EQ(exact.reason, "converted");
  EXPECT_TRUE(exact.converted);
  EXPECT_EQ(exact.mode, 2);
  EXPECT_EQ(exact.bytes_before, size);
  EXPECT_EQ(ensure_incremental_autovacuum(dir / "plain.db"), (AutoVacuumConversion{false, 2, "already_incremental"}));

  // These bytes lack the SQLite header, so the failure is returned as a reason and logged, not
  // thrown.
  vorna::testing::write_file(dir / "junk.db", std::string(4096, 'j'));
  LogCapture capture;
  EXPECT_EQ(ensure_incremental_autovacuum(dir / "junk.db"), (AutoVacuumConversion{false, 0, "error"}));
  EXPECT_TRUE(capture.contains("[IBA-2] auto_vacuum conversion failed: file is not a database"));
}

TEST(AutoVacuumConversionTest, OverBudgetWarningShowsDecimalGigabytes) {
  TempDir dir;
  build_plain_db(dir / "plain.db");
  LogCapture capture;
  // The file holds little more than a 100000-byte blob, about 0.0001 GB, which prints as 0.0.
  ensure_incremental_autovacuum(dir / "plain.db", 0);
  EXPECT_TRUE(capture.contains("[IBA-2] store plain.db is 0.0 GB, above the 0.0 GB one-time conversion budget -- "
                               "staying at auto_vacuum=0."));
}

}  // namespace
}  // namespace vorna::storage
