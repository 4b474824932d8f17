#include "vorna/storage/wal_pages.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

using vorna::testing::TempDir;

// The pages a log's frames carry are the pages its commits wrote, and each
// restart of the log, by any connection, adds one to its first salt.
TEST(WalPagesTest, ALogNamesThePagesItsCommitsWroteAndARestartMovesItsSalt) {
  TempDir dir;
  const auto db = dir / "s.db";
  const std::string wal = db.string() + "-wal";
  Connection writer = Connection::open(db.string(), 5.0);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0");
  writer.exec("CREATE TABLE t (x BLOB)");
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(read_wal_pages(wal)->has_header, false);  // emptied

  writer.exec("BEGIN");
  for (int i = 0; i < 40; ++i) writer.run("INSERT INTO t VALUES (?)", sql_params(std::string(1000, 'a' + i % 26)));
  writer.exec("COMMIT");
  const std::int64_t pages = sql_as_int(*writer.query_value("PRAGMA page_count")).value_or(0);
  const auto log = read_wal_pages(wal);
  ASSERT_TRUE(log && log->has_header);
  EXPECT_EQ(log->page_size, 4096U);
  // Every page: the first with the new count, the table's and its new ones.
  EXPECT_EQ(static_cast<std::int64_t>(log->pages.size()), pages);
  EXPECT_EQ(log->pages.front(), 1U);
  EXPECT_EQ(static_cast<std::int64_t>(log->pages.back()), pages);

  Connection other = Connection::open(db.string(), 5.0);
  for (const char* restart : {"PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA wal_checkpoint(RESTART)"}) {
    SCOPED_TRACE(restart);
    const std::uint32_t salt = read_wal_pages(wal)->salt1;
    other.exec(restart);
    writer.run("INSERT INTO t VALUES (?)", sql_params(std::string(10, 'z')));
    const auto after = read_wal_pages(wal);
    ASSERT_TRUE(after && after->has_header);
    EXPECT_EQ(after->salt1, salt + 1);
  }
}

TEST(WalPagesTest, BytesThatAreNoLogAreRefused) {
  TempDir dir;
  EXPECT_EQ(read_wal_pages(dir / "missing-wal")->has_header, false);
  const auto db = dir / "s.db";
  {
    Connection writer = Connection::open(db.string(), 5.0);
    writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; CREATE TABLE t (x)");
    std::ifstream in(db.string() + "-wal", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(log.size(), 32U);
    struct Case {
      const char* name;
      std::string bytes;
    } cases[] = {
        {"a header cut short", log.substr(0, 20)},
        {"another magic number", "XXXX" + log.substr(4)},
        {"a page size that is no power of two", log.substr(0, 8) + std::string("\0\0\x0f\xff", 4) + log.substr(12)},
        {"text", std::string(100, 't')},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::ofstream(dir / "log", std::ios::binary) << c.bytes;
      EXPECT_FALSE(read_wal_pages(dir / "log"));
    }
    // A frame cut short is none.
    std::ofstream(dir / "log", std::ios::binary) << log.substr(0, log.size() - 1);
    EXPECT_EQ(read_wal_pages(dir / "log")->pages.size(), read_wal_pages(db.string() + "-wal")->pages.size() - 1);
  }
}

}  // namespace
}  // namespace vorna::storage
