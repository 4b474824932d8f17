/*
 * Runs the staging queue against real SQLite databases and checks what enqueue, drain, count and
 * clear return and leave behind. Tests that need one connection open ":memory:", whose data is
 * private to that connection. Those about visibility or locking open one file in a TempDir through
 * two connections, since only a file can be shared that way here.
 */
#include <algorithm>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_test_support.h"

namespace vorna::storage {
namespace {

using testing::open_test_store;
using vorna::testing::TempDir;

TEST(StagingQueueTest, DrainsByPriorityThenInsertionOrder) {
  auto store = open_test_store(":memory:");
  ASSERT_TRUE(store->staging_enqueue("p5", 5, 1, "{\"a\": 1}", "t"));
  ASSERT_TRUE(store->staging_enqueue("p0-7", 0, 7, "{}", "t"));
  // Enqueued after order 7 but drained before it: priority decides first, so p5 goes last despite
  // its order 1, and equal priorities fall back to the insertion order.
  ASSERT_TRUE(store->staging_enqueue("p0-3", 0, 3, "{}", "t"));
  const std::vector<StagedTask> expected = {{"p0-3", 0, 3, "{}"}, {"p0-7", 0, 7, "{}"}, {"p5", 5, 1, "{\"a\": 1}"}};
  EXPECT_EQ(store->staging_drain(), expected);
  EXPECT_TRUE(store->staging_drain().empty());
}

TEST(StagingQueueTest, DrainTakesAtMostTheLimitAndEverythingForANegativeOne) {
  struct Case {
    std::int64_t max_items;
    std::size_t taken;
  };
  // SQLite reads a negative LIMIT as no limit, so -1 takes all 12 rows, while 0 selects none and
  // the drain skips its delete.
  for (const Case c : {Case{0, 0}, Case{2, 2}, Case{-1, 12}, Case{10, 10}}) {
    SCOPED_TRACE(c.max_items);
    auto store = open_test_store(":memory:");
    for (int i = 0; i < 12; ++i) store->staging_enqueue("t" + std::to_string(i), 0, i, "{}", "t");
    EXPECT_EQ(store->staging_drain(c.max_items).size(), c.taken);
    EXPECT_EQ(store->staging_count(), 12 - static_cast<std::int64_t>(c.taken));
  }
}

TEST(StagingQueueTest, EnqueueReplacesAndClearCounts) {
  auto store = open_test_store(":memory:");
  store->staging_enqueue("a", 9, 1, "old", "t");
  store->staging_enqueue("b", 5, 2, "{}", "t");
  // The same id replaces the whole row, priority included: "a" moves from 9 to 0 and so overtakes
  // "b" at 5.
  store->staging_enqueue("a", 0, 3, "new", "t");
  EXPECT_EQ(store->staging_count(), 2);
  EXPECT_EQ(store->staging_drain(1), (std::vector<StagedTask>{{"a", 0, 3, "new"}}));
  EXPECT_EQ(store->staging_clear(), 1);
  EXPECT_EQ(store->staging_clear(), 0);
}

TEST(StagingQueueTest, AFailedEnqueueWarnsWithTheShortIdAndAnswersFalse) {
  auto store = open_test_store(":memory:");
  // The trigger aborts the insert with the text "full", which enqueue catches, logs and turns into
  // false.
  store->execute_raw(
      "CREATE TRIGGER refuse BEFORE INSERT ON staging_queue BEGIN SELECT RAISE(ABORT, 'full'); END");
  LogCapture capture;
  EXPECT_FALSE(store->staging_enqueue("0123456789", 0, 1, "{}", "t"));
  EXPECT_TRUE(capture.contains("staging_enqueue failed for 01234567: full"));
  EXPECT_EQ(store->staging_count(), 0);
}

TEST(StagingQueueTest, AnEnqueueInsideATransactionDoesNotCommitIt) {
  TempDir dir;
  auto store = open_test_store(dir / "s.db");
  auto observer = open_test_store(dir / "s.db");
  store->_transaction([&](Connection& c) {
    c.run("INSERT INTO metadata (key, value) VALUES ('outer', 'x')");
    // This opens a savepoint within the outer transaction, so the task and the metadata row become
    // visible to the observer together, at the outer commit.
    store->staging_enqueue("t", 0, 1, "{}", "t");
    EXPECT_EQ(observer->staging_count(), 0);
    EXPECT_FALSE(observer->get_meta_value("outer").has_value());
  });
  EXPECT_EQ(observer->staging_count(), 1);
}

TEST(StagingQueueTest, TwoStoresOnOneFileNeverHandOutTheSameTask) {
  TempDir dir;
  constexpr int kTasks = 300;
  {
    auto store = open_test_store(dir / "s.db");
    for (int i = 0; i < kTasks; ++i) store->staging_enqueue("t" + std::to_string(i), i % 7, i, "{}", "t");
  }
  auto drain_all = [&] {
    auto store = open_test_store(dir / "s.db");
    std::vector<std::string> got;
    while (true) {
      // Batches of 7 out of 300 make the two threads come back for the write lock many times, so
      // their drains can interleave.
      auto batch = store->staging_drain(7);
      if (batch.empty()) break;
      for (auto& task : batch) got.push_back(task.task_id);
    }
    return got;
  };
  auto a = std::async(std::launch::async, drain_all);
  auto b = std::async(std::launch::async, drain_all);
  auto got_a = a.get();
  auto got_b = b.get();
  // The multiset keeps duplicates. One task lost and another handed out twice would still total
  // 300 here, but the set below would hold 299.
  std::multiset<std::string> all(got_a.begin(), got_a.end());
  all.insert(got_b.begin(), got_b.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kTasks));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kTasks));
}

TEST(StagingQueueTest, ClearAllLeavesTheQueue) {
  auto store = open_test_store(":memory:");
  store->staging_enqueue("t", 0, 1, "{}", "t");
  store->set_incident_write_lock(true);
  EXPECT_TRUE(store->clear_all());
  EXPECT_EQ(store->staging_count(), 1);
  EXPECT_TRUE(store->staging_enqueue("u", 0, 2, "{}", "t"));  // the queue ignores the write lock
}

// Clearing an empty queue writes nothing: it does not even wait for the
// write lock another connection holds.
TEST(StagingQueueTest, ClearingAnEmptyQueueTakesNoWriteLock) {
  TempDir dir;
  SQLiteBackendOptions options;
  options.timeout = 0.05;
  auto store = open_test_store(dir / "store.db", options);
  Connection other = Connection::open((dir / "store.db").string(), 0.05);
  // In WAL mode a held write lock leaves readers free, so the count in staging_clear still runs
  // and returns 0 early.
  other.exec("BEGIN IMMEDIATE");
  EXPECT_EQ(store->staging_clear(), 0);
  other.exec("ROLLBACK");

  // With a row queued, clearing does need the write lock, so the other connection has to roll back
  // first.
  ASSERT_TRUE(store->staging_enqueue("t", 1, 1, "{}", "t"));
  EXPECT_EQ(store->staging_clear(), 1);
  EXPECT_EQ(store->staging_count(), 0);
}

}  // namespace
}  // namespace vorna::storage
