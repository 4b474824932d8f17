/*
 * Runs the tombstone calls against a real SQLite file in a temporary directory, with a fake clock
 * that makes the stamps exact. Tests start either from a fresh store or from one whose tombstones
 * table and coverage stamp were removed before reopening. They check which forget time survives,
 * when the table and the two metadata stamps appear, and that a failed record leaves nothing
 * behind.
 */
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::open_test_store;
using vorna::testing::TempDir;

class TombstoneTest : public ::testing::Test {
 protected:
  TempDir _dir;
  FakeClock _clock;
  // Every call opens the same file with the same clock, so a later store sees what an earlier one
  // left.
  std::unique_ptr<testing::EngineTestBackend> open() {
    SQLiteBackendOptions o;
    o.clock = &_clock;
    return open_test_store(_dir / "s.db", o);
  }
  // A store whose schema is complete without the tombstones table, as
  // stores made before the table existed are.
  std::unique_ptr<testing::EngineTestBackend> open_without_table() {
    {
      // The inner scope closes this store before the file is opened again. The stamp goes along
      // with the table, or the coverage checks would find the old one.
      auto store = open();
      store->execute_raw("DROP TABLE tombstones");
      store->execute_raw("DELETE FROM metadata WHERE key = 'tombstone_coverage_start'");
    }
    return open();
  }
};

TEST_F(TombstoneTest, TheFirstForgetTimeWins) {
  auto store = open();
  EXPECT_EQ(store->record_tombstones({{"b", "t1"}, {"a", "t2"}, {"b", "t3"}}), 2);
  EXPECT_EQ(store->record_tombstones({{"a", "t4"}, {"c", "t5"}}), 1);
  // The id c is already stored, so only d counts, and c keeps t5 although this is a restore.
  EXPECT_EQ(store->restore_tombstones({{"c", "t6"}, {"d", "t7"}}, std::string("t0")), 1);
  const std::vector<Tombstone> expected = {{"a", "t2"}, {"b", "t1"}, {"c", "t5"}, {"d", "t7"}};
  EXPECT_EQ(store->load_tombstones(), expected);
}

TEST_F(TombstoneTest, AnEmptyRecordTouchesNothing) {
  auto store = open_without_table();
  EXPECT_EQ(store->record_tombstones({}), 0);
  EXPECT_FALSE(store->_tombstones_table_exists());
  EXPECT_EQ(store->get_meta_value("last_modified"), std::nullopt);
}

TEST_F(TombstoneTest, AStoreWithoutTheTableGetsItAtItsFirstRecord) {
  auto store = open_without_table();
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
  EXPECT_TRUE(store->load_tombstones().empty());
  EXPECT_EQ(store->drop_tombstones({"x"}), 0);
  EXPECT_FALSE(store->_tombstones_table_exists());  // reads and drops never create it

  _clock.advance(5);
  // The store was opened at second 0 and records at second 5, so the expected stamp shows that
  // coverage starts at the first record and not at the open.
  EXPECT_EQ(store->record_tombstones({{"x", "t"}}), 1);
  EXPECT_EQ(store->tombstone_coverage_start(), "2026-01-01T00:00:05+00:00");
  _clock.advance(5);
  store->record_tombstones({{"y", "t"}});
  EXPECT_EQ(store->tombstone_coverage_start(), "2026-01-01T00:00:05+00:00");
}

TEST_F(TombstoneTest, RestoreSetsOrRemovesTheCoverageStart) {
  auto store = open();
  // No entries are written, hence 0, yet the coverage start is replaced.
  EXPECT_EQ(store->restore_tombstones({}, std::string("2020-01-01T00:00:00+00:00")), 0);
  EXPECT_EQ(store->tombstone_coverage_start(), "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(store->restore_tombstones({}, std::nullopt), 0);
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
  _clock.advance(1);
  // With the key removed, the next record counts as a first one and stamps its own time, second 1.
  store->record_tombstones({{"x", "t"}});
  EXPECT_EQ(store->tombstone_coverage_start(), "2026-01-01T00:00:01+00:00");
}

TEST_F(TombstoneTest, EnsureWithAGivenStartNeverMovesAnExistingStamp) {
  auto store = open_without_table();
  store->_transaction([&](Connection& c) { store->_ensure_tombstones(c, std::nullopt); });
  EXPECT_TRUE(store->_tombstones_table_exists());
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
  store->_transaction([&](Connection& c) { store->_ensure_tombstones(c, std::string("2025-05-05 x")); });
  EXPECT_EQ(store->tombstone_coverage_start(), "2025-05-05 x");  // stored as given
  // Without a second argument the helper would stamp the current time, but the existing row wins.
  store->_transaction([&](Connection& c) { store->_ensure_tombstones(c); });
  EXPECT_EQ(store->tombstone_coverage_start(), "2025-05-05 x");
}

TEST_F(TombstoneTest, DropCountsRemovedRowsAndStamps) {
  auto store = open();
  store->record_tombstones({{"a", "t"}, {"b", "t"}});
  _clock.advance(2);
  // The unknown id zzz adds 0 to the count.
  EXPECT_EQ(store->drop_tombstones({"a", "zzz"}), 1);
  // Second 2 is the time of the drop; the record before it stamped second 0.
  EXPECT_EQ(store->get_meta_value("last_modified"), "2026-01-01T00:00:02+00:00");
  EXPECT_EQ(store->load_tombstones(), (std::vector<Tombstone>{{"b", "t"}}));
}

TEST_F(TombstoneTest, AFailedRecordLeavesNoTableAndNoStamp) {
  auto store = open_without_table();
  // The last statement of the call fails: table, stamp and rows go with it.
  store->execute_raw(
      "CREATE TRIGGER refuse_stamp BEFORE INSERT ON metadata WHEN NEW.key = 'last_modified' "
      "BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
  // The trigger lets the coverage stamp through and refuses only last_modified, which is written
  // after the rows. SQLite rolls back CREATE TABLE like any other write, so the table goes too.
  EXPECT_THROW(store->record_tombstones({{"x", "t"}}), SqliteError);
  EXPECT_FALSE(store->_tombstones_table_exists());
  EXPECT_EQ(store->tombstone_coverage_start(), std::nullopt);
}

}  // namespace
}  // namespace vorna::storage
