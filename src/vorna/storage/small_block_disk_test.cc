// Stores on a full disk whose blocks are smaller than a memory page (an
// ext4 of 1 KB blocks). The log's index is mapped into memory; a write
// through the mapping into a hole the disk cannot fill ends the process
// with SIGBUS unless the index's blocks are allocated before it is mapped.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "self_spawn.h"
#include "small_fs.h"
#include "vorna/base/log.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_test_support.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* CHILD_STORE = "VORNA_SMALL_BLOCK_STORE";
constexpr const char* CHILD_WRITES = "VORNA_SMALL_BLOCK_WRITES";
constexpr int ROWS = 700;

// A store whose writes all wait in its log, with no index beside it: what
// a stop leaves whose last checkpoint the disk had no room for.
void write_store_with_unfolded_log(const fs::path& db) {
  auto writer = Connection::open(db.string(), 5.0);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  writer.exec("CREATE TABLE nodes (id INTEGER PRIMARY KEY, body BLOB)");
  writer.exec("BEGIN");
  for (int i = 0; i < ROWS; ++i) writer.exec("INSERT INTO nodes (body) VALUES (randomblob(3000))");
  writer.exec("COMMIT");
  sqlite3_db_config(writer.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  writer.close();
  fs::remove(db.string() + "-shm");
}

// Leaves `kib` KB free on a full file system: room for the index's first
// byte of each page, none for the rest of its blocks.
void leave_free(const vorna::testing::SmallBlockFs& small, std::uintmax_t kib) {
  small.fill();
  const fs::path filler = small.path() / "filler";
  fs::resize_file(filler, fs::file_size(filler) - kib * 1024);
  ::sync();
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's side: reads the store (and writes one row with writes set)
// and says what it met; the parent judges it.
TEST(SmallBlockDiskTest, ChildOpensTheStore) {
  const char* store = std::getenv(CHILD_STORE);
  if (store == nullptr) GTEST_SKIP() << "run by the test below in a child process";
  const bool writes = std::getenv(CHILD_WRITES) != nullptr;
  try {
    auto conn = writes ? Connection::open(store, 1.0) : Connection::open_read_only(store, 1.0);
    const auto count = conn.query_value("SELECT COUNT(*) FROM nodes");
    if (writes) conn.exec("INSERT INTO nodes (body) VALUES (randomblob(3000))");
    std::cout << "read " << (count ? sql_as_int(*count).value_or(-1) : -1) << " rows\n";
  } catch (const SqliteError& error) {
    std::cout << "refused: code " << error.code() << ": " << error.what() << "\n";
  }
}

// A reader and a writer of a store whose log waits unfolded on a full disk
// of 1 KB blocks: each is refused with the full disk's own error and lives
// (before, both died of SIGBUS while rebuilding the log's index), and once
// there is room again every row is read.
TEST(SmallBlockDiskTest, AFullDiskRefusesTheLogsIndexInsteadOfASignal) {
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "a writer" : "a reader");
    vorna::testing::SmallBlockFs small(16u << 20);
    if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
    const fs::path db = small.path() / "store.db";
    write_store_with_unfolded_log(db);
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 1u << 20);
    leave_free(small, 12);

    vorna::testing::TempDir logs;
    const fs::path log = logs / "child.log";
    std::vector<std::string> variables{std::string(CHILD_STORE) + "=" + db.string()};
    if (writes) variables.push_back(std::string(CHILD_WRITES) + "=1");
    const pid_t child = vorna::testing::spawn_this_test("SmallBlockDiskTest.ChildOpensTheStore", variables, log);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string said = text_of(log);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "; the child said:\n" << said;
    EXPECT_NE(said.find("refused: code 13: database or disk is full"), std::string::npos) << said;

    fs::remove(small.path() / "filler");
    auto reader = Connection::open_read_only(db.string(), 5.0);
    EXPECT_EQ(sql_as_int(*reader.query_value("SELECT COUNT(*) FROM nodes")), ROWS);
  }
}

// A snapshot of such a store into a folder with room: a stopped store is
// read without a file made beside it, so its full disk does not stop the
// copy, and the snapshot's folder is never blamed for the store's disk.
TEST(SmallBlockDiskTest, ASnapshotOfAStoreOnAFullDiskIsMadeWithoutBlamingItsFolder) {
  vorna::testing::SmallBlockFs small(16u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path db = small.path() / "store.db";
  write_store_with_unfolded_log(db);
  leave_free(small, 12);
  vorna::testing::TempDir out;
  try {
    snapshot_store(db, out / "snapshot.db");
    auto copy = Connection::open_read_only((out / "snapshot.db").string(), 5.0);
    EXPECT_EQ(sql_as_int(*copy.query_value("SELECT COUNT(*) FROM nodes")), ROWS);
  } catch (const SnapshotWriteError& error) {
    ADD_FAILURE() << "the snapshot's folder was blamed: " << error.what();
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()).rfind("no room on the disk of the store to read it", 0), 0u) << error.what();
  }
  discard_snapshot(out / "snapshot.db");
}

// A stop on a disk with no room left for the store to take in its log says
// that it could not, and the memories wait whole in the log for the next
// start (before, the close's own fold failed without a word).
TEST(SmallBlockDiskTest, AStopWhoseFoldTheDiskRefusesSaysSo) {
  vorna::testing::SmallBlockFs small(16u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path db = small.path() / "store.db";
  constexpr int MEMORIES = 300;
  auto store = SQLiteBackend::open(db.string());
  std::vector<NodePtr> nodes;
  for (int i = 0; i < MEMORIES; ++i) {
    nodes.push_back(testing::make_node("node-" + std::to_string(i), std::string(2000, 'a' + i % 26)));
  }
  ASSERT_EQ(store->save_nodes_bulk(nodes), MEMORIES);
  ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
  small.fill();
  LogCapture capture;
  store->close();
  const auto lines = capture.messages("vorna.storage.sqlite_backend");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("The stop could not fold the store's log into " + db.string() + " (database or disk is full)", 0),
            0u)
      << lines[0];

  fs::remove(small.path() / "filler");
  auto reopened = SQLiteBackend::open(db.string());
  EXPECT_EQ(reopened->count_nodes(), MEMORIES);
  reopened->close();
}

}  // namespace
}  // namespace vorna::storage
