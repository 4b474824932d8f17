#include "vorna/storage/wal_pages.h"

#include <algorithm>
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

// A reading that goes on from the frames an earlier one found committed
// still meets every page written since, also where a commit writes over
// the frames of a transaction that was rolled back.
TEST(WalPagesTest, AReadingFromTheCommittedFramesOnMeetsEveryPageWrittenSince) {
  TempDir dir;
  const auto db = dir / "s.db";
  const std::string wal = db.string() + "-wal";
  Connection writer = Connection::open(db.string(), 5.0);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA cache_size = 10");
  writer.exec("CREATE TABLE a (x BLOB); CREATE TABLE b (x BLOB)");
  const auto first = read_wal_pages(wal);
  ASSERT_TRUE(first && first->has_header);
  EXPECT_EQ(first->committed_frames, first->frames);

  // A transaction too large for the cache spills its pages into the log,
  // and its rollback leaves them there, past the last commit.
  writer.exec("BEGIN");
  for (int i = 0; i < 200; ++i) writer.run("INSERT INTO a VALUES (?)", sql_params(std::string(1000, 'a')));
  writer.exec("ROLLBACK");
  const auto spilled = read_wal_pages(wal, first->committed_frames);
  ASSERT_TRUE(spilled && spilled->has_header);
  ASSERT_GT(spilled->frames, first->frames);
  EXPECT_EQ(spilled->committed_frames, first->committed_frames);

  // The next commit is written over the rolled-back frames.
  writer.run("INSERT INTO b VALUES (?)", sql_params(std::string(10, 'b')));
  const std::int64_t b_root =
      sql_as_int(*writer.query_value("SELECT rootpage FROM sqlite_master WHERE name = 'b'")).value_or(0);
  const auto after = read_wal_pages(wal, spilled->committed_frames);
  ASSERT_TRUE(after && after->has_header);
  EXPECT_EQ(after->frames, spilled->frames);
  EXPECT_GT(after->committed_frames, spilled->committed_frames);
  EXPECT_TRUE(std::binary_search(after->pages.begin(), after->pages.end(), static_cast<std::uint32_t>(b_root)));
  // Read from where the file ended instead, the commit would go unseen.
  const auto from_end = read_wal_pages(wal, spilled->frames);
  ASSERT_TRUE(from_end);
  EXPECT_TRUE(from_end->pages.empty());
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
