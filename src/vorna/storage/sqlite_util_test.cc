#include "vorna/storage/sqlite_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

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

}  // namespace
}  // namespace vorna::storage
