#include "vorna/storage/snapshot.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/base/interrupt.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/store_files.h"
#include "small_fs.h"
#include "stale_log_index.h"
#include "temp_dir.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using storage::Connection;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A store in WAL mode whose log is never folded back, so committed rows sit
// in the -wal file while `writer` stays open.
Connection open_wal_store(const fs::path& path) {
  Connection writer = Connection::open(path.string(), 5.0);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
              "CREATE TABLE IF NOT EXISTS nodes (id TEXT PRIMARY KEY, content TEXT)");
  return writer;
}

std::int64_t row_count(const fs::path& db) {
  Connection conn = Connection::open_read_only(db.string(), 5.0);
  return *storage::sql_as_int(*conn.query_value("SELECT COUNT(*) FROM nodes"));
}

int mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 0777);
}

TEST(SnapshotStoreTest, CopiesCommittedRowsStillInTheLogIntoAPrivateFile) {
  TempDir dir;
  fs::path store = dir / "memory.db";
  Connection writer = open_wal_store(store);
  for (int i = 0; i < 50; ++i) {
    writer.run("INSERT INTO nodes VALUES (?, ?)", storage::sql_params("n" + std::to_string(i), "text"));
  }
  ASSERT_GT(fs::file_size(dir / "memory.db-wal"), 0u);
  auto main_size = static_cast<std::int64_t>(fs::file_size(store));

  fs::path snap = dir / "out" / "nested" / "b.vornabak.snapshot-tmp.db";
  SnapshotStats stats = snapshot_store(store, snap);

  EXPECT_EQ(row_count(snap), 50);
  EXPECT_EQ(stats.pages, main_size / 4096);  // the main file only, not the log
  EXPECT_EQ(stats.bytes, static_cast<std::int64_t>(fs::file_size(snap)));
  EXPECT_GE(stats.seconds, 0.0);
  EXPECT_EQ(mode_of(snap), 0600);
  EXPECT_EQ(mode_of(dir / "out" / "nested"), 0700);
  EXPECT_EQ(json_dump(stats.to_json()).substr(0, 9), "{\"pages\":");

  // The live store is untouched and keeps taking writes.
  writer.run("INSERT INTO nodes VALUES ('late', 'text')");
  EXPECT_EQ(row_count(store), 51);
  EXPECT_EQ(row_count(snap), 50);
}

// A writer that keeps committing (and folding its log back into the main
// file, so that the log is often empty) while snapshots are taken: each
// snapshot is a state some commit left, whole, and no older than the last
// commit made before it was asked for.
TEST(SnapshotStoreTest, EachSnapshotOfAStoreBeingWrittenIsACommittedStateAtLeastAsNewAsItsStart) {
  TempDir dir;
  const fs::path store = dir / "memory.db";
  {
    Connection setup = Connection::open(store.string(), 5.0);
    setup.exec("PRAGMA journal_mode=WAL; CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT);"
               "CREATE TABLE tally (rows INTEGER); INSERT INTO tally VALUES (0)");
  }
  // Pages enough that a copy takes a while next to a commit.
  const std::int64_t first = 2400;
  {
    Connection setup = Connection::open(store.string(), 5.0);
    setup.exec("BEGIN");
    for (std::int64_t i = 0; i < first; ++i) {
      setup.run("INSERT INTO nodes VALUES (?, ?)", storage::sql_params("f" + std::to_string(i), std::string(4000, 'f')));
    }
    setup.run("UPDATE tally SET rows = ?", storage::sql_params(first));
    setup.exec("COMMIT");
  }
  std::atomic<std::int64_t> committed{first};
  std::atomic<bool> stop{false};
  std::string writer_failure;
  std::thread writer([&] {
    try {
      Connection con = Connection::open(store.string(), 30.0);
      for (std::int64_t batch = 0; !stop.load() && batch < 5000; ++batch) {
        con.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < 8; ++i) {
          // Rows of a few pages each, so that one commit spans many pages.
          con.run("INSERT INTO nodes VALUES (?, ?)",
                  storage::sql_params("n" + std::to_string(batch * 8 + i), std::string(5000 + i * 700, 'a' + i)));
        }
        con.run("UPDATE tally SET rows = ?", storage::sql_params(first + batch * 8 + 8));
        con.exec("COMMIT");
        committed.store(first + batch * 8 + 8);
        con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      }
    } catch (const std::exception& error) {
      writer_failure = error.what();
    }
  });
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinOnExit() {
      stop.store(true);
      thread.join();
    }
  } join_on_exit{stop, writer};
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("snapshot " + std::to_string(round));
    const std::int64_t before = committed.load();
    const fs::path snap = dir / ("snap-" + std::to_string(round) + ".db");
    try {
      snapshot_store(store, snap);
      Connection copy = Connection::open_read_only(snap.string(), 5.0);
      EXPECT_EQ(*copy.query_value("PRAGMA integrity_check"), SqlValue(std::string("ok")));
      const std::int64_t rows = *storage::sql_as_int(*copy.query_value("SELECT COUNT(*) FROM nodes"));
      EXPECT_EQ(*storage::sql_as_int(*copy.query_value("SELECT rows FROM tally")), rows);
      EXPECT_GE(rows, before);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    discard_snapshot(snap);
  }
  stop.store(true);
  EXPECT_EQ(writer_failure, "");
}

// A writer that keeps committing and folding its log back into the main
// file while the store is held: every connection opened on the hold's URI,
// early or late, reads the state committed when the hold began, whole, and
// the writer never waits on the hold.
TEST(HeldMainFileTest, ReadsTheStateCommittedWhenTheHoldBeganWhileWritersGoOn) {
  TempDir dir;
  const fs::path store = dir / "memory.db";
  {
    Connection setup = Connection::open(store.string(), 5.0);
    setup.exec("PRAGMA journal_mode=WAL; CREATE TABLE nodes (id TEXT PRIMARY KEY, content TEXT);"
               "CREATE TABLE tally (rows INTEGER); INSERT INTO tally VALUES (0); BEGIN");
    for (int i = 0; i < 600; ++i) {
      setup.run("INSERT INTO nodes VALUES (?, ?)", storage::sql_params("f" + std::to_string(i), std::string(4000, 'f')));
    }
    setup.exec("UPDATE tally SET rows = 600; COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::unique_ptr<HeldMainFile> held = HeldMainFile::hold(store);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->still_in_place());
  auto held_state = [&] {
    Connection reader = Connection::open_uri_read_only(held->uri(), 5.0);
    EXPECT_EQ(*reader.query_value("PRAGMA integrity_check"), SqlValue(std::string("ok")));
    const std::int64_t rows = *storage::sql_as_int(*reader.query_value("SELECT COUNT(*) FROM nodes"));
    EXPECT_EQ(*storage::sql_as_int(*reader.query_value("SELECT rows FROM tally")), rows);
    return rows;
  };
  Connection early = Connection::open_uri_read_only(held->uri(), 5.0);
  std::atomic<std::int64_t> committed{600};
  std::string writer_failure;
  std::thread writer([&] {
    try {
      Connection con = Connection::open(store.string(), 0.0);
      for (std::int64_t batch = 0; batch < 40; ++batch) {
        con.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < 8; ++i) {
          con.run("INSERT INTO nodes VALUES (?, ?)",
                  storage::sql_params("n" + std::to_string(batch * 8 + i), std::string(5000 + i * 700, 'a' + i)));
          con.run("UPDATE nodes SET content = ? WHERE id = ?",
                  storage::sql_params(std::string(3000, 'u'), "f" + std::to_string(batch * 8 + i)));
        }
        con.run("UPDATE tally SET rows = ?", storage::sql_params(600 + batch * 8 + 8));
        con.exec("COMMIT");
        committed.store(600 + batch * 8 + 8);
        try {
          con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const SqliteError&) {
          // Busy while the hold lasts.
        }
      }
    } catch (const std::exception& error) {
      writer_failure = error.what();
    }
  });
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("read " + std::to_string(round));
    EXPECT_EQ(held_state(), 600);
    EXPECT_EQ(*storage::sql_as_int(*early.query_value("SELECT COUNT(*) FROM nodes WHERE length(content) = 4000")), 600);
  }
  writer.join();
  EXPECT_EQ(writer_failure, "");
  EXPECT_EQ(held_state(), 600);
  EXPECT_EQ(row_count(store), 600 + 320);
  // Once the hold ends, the log folds back into the main file.
  early.close();
  held.reset();
  Connection con = Connection::open(store.string(), 5.0);
  con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(fs::file_size(dir / "memory.db-wal"), 0u);
  Connection plain = Connection::open_uri_read_only(read_only_uri(store, /*immutable=*/true), 5.0);
  EXPECT_EQ(*storage::sql_as_int(*plain.query_value("SELECT COUNT(*) FROM nodes")), 920);
}

// Where the main file alone is not the store, or there is no store to read,
// there is no hold: a snapshot is taken instead.
TEST(HeldMainFileTest, IsRefusedWhereTheMainFileAloneIsNotTheStore) {
  TempDir dir;
  const fs::path logged = dir / "logged.db";
  Connection writer = open_wal_store(logged);
  writer.run("INSERT INTO nodes VALUES ('a', 'text')");
  ASSERT_GT(fs::file_size(dir / "logged.db-wal"), 0u);
  const fs::path journaled = dir / "journaled.db";
  {
    Connection con = Connection::open(journaled.string(), 5.0);
    con.exec("PRAGMA journal_mode=DELETE; CREATE TABLE nodes (id TEXT)");
  }
  write_file(dir / "text.db", std::string(8192, 'x'));
  for (const fs::path& path : {logged, journaled, dir / "text.db", dir / "missing.db"}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_EQ(HeldMainFile::hold(path), nullptr);
  }
  // A refused hold leaves no read behind: the log still folds back.
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(fs::file_size(dir / "logged.db-wal"), 0u);
}

TEST(HeldMainFileTest, KnowsWhenAnotherFileTookTheStoresPlace) {
  TempDir dir;
  const fs::path store = dir / "memory.db";
  { Connection writer = open_wal_store(store); }
  { Connection other = open_wal_store(dir / "other.db"); }
  std::unique_ptr<HeldMainFile> held = HeldMainFile::hold(store);
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->still_in_place());
  fs::rename(dir / "other.db", store);
  EXPECT_FALSE(held->still_in_place());
  fs::remove(store);
  EXPECT_FALSE(held->still_in_place());
}

// ^C during a snapshot of a large store is answered between two pieces of
// the copy, not once the whole store is copied: both the copy of a still
// main file and the page copy of a store with rows in its log. The store
// stays as it was, and a snapshot asked for again is whole.
TEST(SnapshotStoreTest, AnInterruptEndsTheCopyBeforeItIsWhole) {
  struct Case {
    const char* name;
    bool rows_in_log;
  };
  for (const Case& c : {Case{"a still main file", false}, Case{"rows in the log", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir / "memory.db";
    std::optional<Connection> writer = open_wal_store(store);
    const std::string text(3000, 'x');
    writer->exec("BEGIN");
    for (int i = 0; i < 8000; ++i) {
      writer->run("INSERT INTO nodes VALUES (?, ?)", storage::sql_params("n" + std::to_string(i), text));
    }
    writer->exec("COMMIT");
    if (!c.rows_in_log) {
      writer->execute_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
      writer.reset();
      ASSERT_FALSE(fs::exists(dir / "memory.db-wal") && fs::file_size(dir / "memory.db-wal") > 0);
    } else {
      ASSERT_GT(fs::file_size(dir / "memory.db-wal"), 0u);
    }
    const fs::path snap = dir / "out" / "s.snapshot-tmp.db";
    int checks = 0;
    set_interruption_hook_for_testing([&] {
      if (++checks == 2) request_interrupt(SIGINT);
    });
    EXPECT_THROW(snapshot_store(store, snap), InterruptedError);
    reset_interrupt_for_testing();
    EXPECT_EQ(checks, 2);
    discard_snapshot(snap);
    EXPECT_EQ(row_count(store), 8000);
    snapshot_store(store, snap);
    EXPECT_EQ(row_count(snap), 8000);
  }
}

TEST(SnapshotStoreTest, StartsFromNoFileWhenAnEarlierRunLeftItsFilesBehind) {
  TempDir dir;
  fs::path store = dir / "memory.db";
  {
    Connection writer = open_wal_store(store);
    writer.run("INSERT INTO nodes VALUES ('a', 'text')");
  }
  fs::path snap = dir / ".snapshot-20260101T000000Z.db";
  write_file(snap, "not a database at all");
  write_file(dir / ".snapshot-20260101T000000Z.db-wal", "stale log");
  write_file(dir / ".snapshot-20260101T000000Z.db-shm", "stale index");

  snapshot_store(store, snap);

  EXPECT_EQ(row_count(snap), 1);
  for (const char* side : {"-wal", "-shm"}) {
    fs::path file = snap;
    file += side;
    if (fs::exists(file)) {
      EXPECT_NE(read_file(file).substr(0, 5), "stale");
    }
  }
}

TEST(SnapshotStoreTest, ReadsTheFileNamedEvenWhenThePathLooksLikeAUri) {
  // "x#y.db" as a URI would address "x" with a fragment: the decoy must not be copied.
  TempDir dir;
  {
    Connection decoy = open_wal_store(dir / "x");
    decoy.run("INSERT INTO nodes VALUES ('decoy', 'text')");
    Connection real = open_wal_store(dir / "x#y.db");
    for (const char* id : {"r1", "r2", "r3"}) real.run("INSERT INTO nodes VALUES (?, 'text')", storage::sql_params(id));
  }
  fs::path snap = dir / "snap.db";
  snapshot_store(dir / "x#y.db", snap);
  EXPECT_EQ(row_count(snap), 3);
}

TEST(SnapshotStoreTest, AMissingStoreChangesNothingOnDisk) {
  TempDir dir;
  fs::path snap = dir / "newdir" / "snap.db";
  fs::path leftover = dir / "left.db";
  write_file(leftover, "keep");
  for (const fs::path& target : {snap, leftover}) {
    SCOPED_TRACE(target.string());
    try {
      snapshot_store(dir / "absent.db", target);
      ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& error) {
      EXPECT_EQ(std::string(error.what()), "store not found: " + (dir / "absent.db").string());
    }
  }
  EXPECT_FALSE(fs::exists(dir / "newdir"));
  EXPECT_EQ(read_file(leftover), "keep");
}

TEST(SnapshotStoreTest, ASourceThatIsNotADatabaseIsReportedBySqlite) {
  TempDir dir;
  write_file(dir / "junk.db", std::string(8192, 'x'));
  EXPECT_THROW(snapshot_store(dir / "junk.db", dir / "snap.db"), storage::SqliteError);
}

// Every file of `dir` with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// A store no program has open is copied whole without a thing beside it
// made, written or rebuilt: beside its log alone (the rows only there),
// beside a log and an index a killed program left, and as its main file
// alone; in its own folder, and in a read-only one. The main file is not
// held in place beside such files (the hold's connection would rebuild the
// index or leave a log).
TEST(SnapshotStoreTest, AStoppedStoreIsCopiedWithoutATraceAlsoFromAReadOnlyFolder) {
  TempDir dir;
  const fs::path store_dir = dir / "store";
  const fs::path db = store_dir / "s.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool held;
  };
  const auto rows_in_log_alone = [&] {
    const fs::path live = dir / "live";
    fs::create_directories(live);
    Connection writer = open_wal_store(live / "s.db");
    for (int i = 0; i < 30; ++i) writer.run("INSERT INTO nodes VALUES (?, 'c')", sql_params("n" + std::to_string(i)));
    for (const char* suffix : {"", "-wal"}) fs::copy_file(live.string() + "/s.db" + suffix, db.string() + suffix);
    writer.close();
    fs::remove_all(live);
  };
  const auto rows_in_main_file = [&] {
    Connection writer = open_wal_store(db);
    for (int i = 0; i < 30; ++i) writer.run("INSERT INTO nodes VALUES (?, 'c')", sql_params("n" + std::to_string(i)));
    writer.close();
  };
  const Case cases[] = {
      {"its log without the log's index", rows_in_log_alone, false},
      {"an index of another log, left by a killed program",
       [&] {
         rows_in_main_file();
         testing::leave_stale_log_index(db, testing::StaleIndex::OTHER_SALTS);
       },
       false},
      {"an index of more frames than its log holds",
       [&] {
         rows_in_main_file();
         testing::leave_stale_log_index(db, testing::StaleIndex::MORE_FRAMES);
       },
       false},
      {"its main file alone", rows_in_main_file, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_dir);
    fs::create_directories(store_dir);
    c.make();
    const auto before = files_of(store_dir);
    const fs::path snapshot = dir / "out" / "snap.db";
    {
      // As a command holds it: what the hold makes beside a store that had
      // nothing there goes again once it ends.
      const ReaderSideFiles side_files(db);
      EXPECT_EQ(HeldMainFile::hold(db) != nullptr, c.held);
    }
    ASSERT_NO_THROW(snapshot_store(db, snapshot));
    EXPECT_EQ(row_count(snapshot), 30);
    discard_snapshot(snapshot);
    EXPECT_TRUE(files_of(store_dir) == before) << "a file beside the store was made or changed";

    testing::ReadOnlyView read_only(store_dir);
    if (read_only.unavailable()) {
      std::cerr << "the read-only half is skipped: " << *read_only.unavailable() << "\n";
      continue;
    }
    EXPECT_EQ(HeldMainFile::hold(read_only.path() / "s.db"), nullptr);
    ASSERT_NO_THROW(snapshot_store(read_only.path() / "s.db", snapshot));
    EXPECT_EQ(row_count(snapshot), 30);
    discard_snapshot(snapshot);
    EXPECT_TRUE(files_of(store_dir) == before);
  }
}

// A reader killed before its end leaves an empty log and an index beside a
// store that had neither; the next reader takes them away before it reads,
// as SQLite's last connection would. A log with frames (a killed writer's)
// and an index an open connection holds stay, and that connection goes on.
TEST(ReaderSideFilesTest, TakesAwayOnlyAnEmptyLogAndAnIndexNoConnectionHolds) {
  struct Case {
    const char* name;
    bool frames_in_log;  // the killed program's log holds frames
    bool kept_open;      // a connection still has the store open
    bool taken_away;
  };
  const Case kCases[] = {
      {"left by a killed reader", false, false, true},
      {"left by a killed writer, its log holding frames", true, false, false},
      {"an empty log of a connection still open", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir / "s.db";
    std::optional<Connection> writer(open_wal_store(db));
    writer->run("INSERT INTO nodes VALUES (?, ?)", storage::sql_params("n1", "text"));
    writer->exec(c.frames_in_log ? "INSERT INTO nodes VALUES ('n2', 'more')" : "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(fs::file_size(dir / "s.db-wal") == 0, !c.frames_in_log);
    if (!c.kept_open) {
      // What the killed program left, laid back after a clean close took it away.
      const std::string log = read_file(dir / "s.db-wal");
      const std::string index = read_file(dir / "s.db-shm");
      writer.reset();
      write_file(dir / "s.db-wal", log);
      write_file(dir / "s.db-shm", index);
    }
    const std::string main_file = read_file(db);
    {
      const ReaderSideFiles side_files(db);
      EXPECT_EQ(!fs::exists(dir / "s.db-wal") && !fs::exists(dir / "s.db-shm"), c.taken_away);
    }
    EXPECT_EQ(read_file(db), main_file);
    if (c.kept_open) {
      writer->run("INSERT INTO nodes VALUES (?, ?)", storage::sql_params("n3", "after"));
      EXPECT_EQ(row_count(db), 2);
    } else {
      EXPECT_EQ(row_count(db), c.frames_in_log ? 2 : 1);
    }
  }
}

TEST(DiscardSnapshotTest, RemovesWhatExistsAndPassesOverTheRest) {
  struct Case {
    const char* name;
    bool main, wal, shm;
  };
  const Case kCases[] = {
      {"all three", true, true, true},
      {"main only", true, false, false},
      {"side files only", false, true, true},
      {"nothing", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path snap = dir / "s.db";
    if (c.main) write_file(snap, "m");
    if (c.wal) write_file(dir / "s.db-wal", "w");
    if (c.shm) write_file(dir / "s.db-shm", "s");
    write_file(dir / "s.db-other", "o");
    discard_snapshot(snap);
    EXPECT_FALSE(fs::exists(snap));
    EXPECT_FALSE(fs::exists(dir / "s.db-wal"));
    EXPECT_FALSE(fs::exists(dir / "s.db-shm"));
    EXPECT_TRUE(fs::exists(dir / "s.db-other"));
  }
}

TEST(DiscardSnapshotTest, AFileThatCannotGoDoesNotStopTheOthers) {
  TempDir dir;
  fs::path snap = dir / "s.db";
  fs::create_directories(snap / "child");  // a non-empty directory cannot be removed
  write_file(dir / "s.db-wal", "w");
  write_file(dir / "s.db-shm", "s");
  discard_snapshot(snap);
  EXPECT_TRUE(fs::exists(snap));
  EXPECT_FALSE(fs::exists(dir / "s.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "s.db-shm"));
}

}  // namespace
}  // namespace vorna::storage
