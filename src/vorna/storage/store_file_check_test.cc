#include "vorna/storage/store_file_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "file_damage.h"
#include "small_fs.h"
#include "stale_log_index.h"
#include "temp_dir.h"
#include "torn_checkpoint.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// Every file in `dir` with its bytes. Of a log's index, the slots in which
// readers of the log mark the part of it they read are left out: a read
// through the index that a connection of this process shares takes a mark
// there, as any reader of the store does; nothing else of it may change.
std::map<std::string, std::string> listing(const fs::path& dir) {
  constexpr std::size_t kReadMarksAt = 100;  // after the index's two headers and its backfill count
  constexpr std::size_t kReadMarksSize = 20;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    std::string bytes = fs::is_regular_file(entry) ? testing::read_file(entry.path()) : "/";
    if (name.ends_with("-shm") && bytes.size() >= kReadMarksAt + kReadMarksSize) {
      bytes.replace(kReadMarksAt, kReadMarksSize, kReadMarksSize, '\0');
    }
    files[name] = std::move(bytes);
  }
  return files;
}

// A store of ours in any of its states passes, and nothing beside it is
// made or changed by the look: a store whose first start was cut off, and
// one whose newest rows lie only in its write-ahead log.
TEST(CheckStoreFileTest, PassesEveryStateOfAStoreOfOursAndWritesNothing) {
  TempDir dir;
  const fs::path db = dir / "store.db";
  std::optional<Connection> writer;
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"nothing there", [] {}},
      {"an empty file", [&] { testing::write_file(db, ""); }},
      {"the key envelope alone",
       [&] { Connection::open(db.string(), 5.0).exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)"); }},
      {"a store",
       [&] {
         auto store = SQLiteBackend::open(db.string());
         store->close();
       }},
      {"a store whose tables lie in its log alone",
       [&] {
         writer.emplace(Connection::open(db.string(), 5.0));
         writer->exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
         writer->exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT); CREATE TABLE nodes (id TEXT); "
                      "CREATE TABLE edges (id TEXT); INSERT INTO nodes VALUES ('n1');");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writer.reset();
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    c.make();
    const auto before = listing(dir.path());
    EXPECT_NO_THROW(check_store_file(db));
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// What is not a store of ours is named as such, and left as it was.
TEST(CheckStoreFileTest, RefusesWhatIsNoStoreOfOursInOneSentenceThatNamesIt) {
  TempDir dir;
  const fs::path db = dir / "store.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string says;
    fs::path at = {};  // the path checked, when not `db`
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(db); },
       db.string() + " is a folder: give the path of the store file (in a data directory, " +
           (db / "db" / "vorna_memory.db").string() + ")."},
      {"a folder where a data directory keeps its store file",
       [&] { fs::create_directories(dir / "db" / "vorna_memory.db"); },
       (dir / "db" / "vorna_memory.db").string() +
           " is a folder, in the place where a data directory keeps its store file: move or rename that folder, "
           "then try again.",
       dir / "db" / "vorna_memory.db"},
      {"a text file", [&] { testing::write_file(db, "notes\n"); },
       db.string() + " is not a Vorna store (it is not a database file): give the path of your store file"},
      {"an export", [&] { testing::write_file(db, "\x1f\x8b\x08 and more"); },
       "it looks like an export, which 'vorna import' reads"},
      {"another program's database",
       [&] { Connection::open(db.string(), 5.0).exec("CREATE TABLE metadata (k); CREATE TABLE history (x);"); },
       db.string() + " is not a Vorna store (it is the database of another program, with the table history)"},
      {"a store file cut inside its first bytes", [&] { testing::write_file(db, "SQLite for"); },
       db.string() + " is damaged (part of the file is missing or overwritten)"},
      {"a database whose header names a file format no reader knows",
       [&] {
         Connection::open(db.string(), 5.0).exec("CREATE TABLE metadata (k);");
         std::string bytes = testing::read_file(db);
         bytes[47] = '\x05';  // the schema format: 1 to 4 are the only ones
         testing::write_file(db, bytes);
       },
       db.string() + " is damaged (part of the file is missing or overwritten)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    c.make();
    const auto before = listing(dir.path());
    try {
      check_store_file(c.at.empty() ? db : c.at);
      ADD_FAILURE() << "not refused";
    } catch (const StoreFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.says));
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// Lays out at `db` a database in WAL mode with a metadata table and the
// tables `tables`, whose schema spans many pages, written after the log's last
// checkpoint, and leaves its files as a program killed with it open leaves
// them: the files of a connection still writing it are copied as they lie.
// Its main file alone then holds none of those tables; its log holds them.
void lay_out_in_log_alone(const fs::path& db, const std::vector<std::string>& tables) {
  const fs::path live = db.parent_path() / "live";
  fs::create_directories(live);
  const fs::path live_db = live / db.filename();
  auto writer = Connection::open(live_db.string(), 5.0);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  writer.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT); PRAGMA wal_checkpoint(TRUNCATE);");
  writer.exec("BEGIN");
  for (const std::string& table : tables) {
    writer.exec("CREATE TABLE " + table + " (id TEXT, c1, c2, c3)");
    // Indexes of long definitions spread the schema over many pages.
    for (int i = 0; i < 40; ++i) {
      const std::string name = table + "_by_" + std::to_string(i) + "_" + std::string(60, 'x');
      writer.exec("CREATE INDEX " + name + " ON " + table + " (c1, c2, c3, id)");
    }
    writer.exec("INSERT INTO " + table + " (id) VALUES ('a row')");
  }
  writer.exec("COMMIT");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::copy_file(live_db.string() + suffix, db.string() + suffix, fs::copy_options::overwrite_existing);
  }
  writer.close();
  fs::remove_all(live);
}

// The tables of `db` as its main file alone holds them.
std::vector<std::string> tables_of_main_file_alone(const fs::path& db) {
  auto con = Connection::open_uri_read_only(read_only_uri(db, /*immutable=*/true), 5.0);
  std::vector<std::string> tables;
  for (const SqlRow& row : con.execute_uncached("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    tables.push_back(sql_as_text(row.at(0)).value_or(""));
  }
  return tables;
}

const std::vector<std::string> kStoreTables = {"nodes", "edges", "staging_queue", "tombstones"};

// What SQLite reads of a database in WAL mode is its main file with the
// pages of its log: after a checkpoint cut off half way the main file alone
// is torn, and the store is whole. It is judged as it is read, with its log,
// with or without the log's index beside it; nothing is made or changed.
TEST(CheckStoreFileTest, JudgesAStoreWhoseCheckpointWasCutOffByWhatItsLogHolds) {
  TempDir dir;
  const fs::path db = dir / "store.db";
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    bool keep_index;
    std::string says;  // nothing: it passes
  };
  const std::string foreign = db.string() + " is not a Vorna store (it is the database of another program, with the "
                                            "tables history, jobs)";
  const Case cases[] = {
      {"a store of ours beside its log and the log's index", kStoreTables, true, ""},
      {"a store of ours beside its log alone", kStoreTables, false, ""},
      {"another program's database beside its log and the log's index", {"history", "jobs"}, true, foreign},
      {"another program's database beside its log alone", {"history", "jobs"}, false, foreign},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    lay_out_in_log_alone(db, c.tables);
    if (!c.keep_index) fs::remove(db.string() + "-shm");
    ASSERT_GT(testing::cut_checkpoint_short(db), 1u);
    // The fixture is what it says: the main file alone cannot be read.
    ASSERT_THROW(tables_of_main_file_alone(db), SqliteError);
    const auto before = listing(dir.path());
    if (c.says.empty()) {
      EXPECT_NO_THROW(check_store_file(db));
    } else {
      try {
        check_store_file(db);
        ADD_FAILURE() << "not refused";
      } catch (const StoreFileError& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.says));
      }
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// A disk that fills while a checkpoint copies the log into the main file
// stops it at the first page the main file must grow for: the pages before
// are copied, the rest not. Once there is room again the store is whole,
// read with its log, and is judged so.
TEST(CheckStoreFileTest, AStoreWhoseCheckpointAFullDiskCutOffPasses) {
  testing::SmallFs small(8u << 20);
  if (small.unavailable()) GTEST_SKIP() << *small.unavailable();
  const fs::path db = small.path() / "store.db";
  auto writer = Connection::open(db.string(), 5.0);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  writer.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
  for (const std::string& table : kStoreTables) writer.exec("CREATE TABLE " + table + " (id TEXT, body BLOB)");
  writer.exec("INSERT INTO nodes VALUES ('first', randomblob(200000)); PRAGMA wal_checkpoint(TRUNCATE);");
  // An upgrade's rewrite: the schema grows, every row is rewritten and the
  // store grows past the main file's end, all in the log.
  writer.exec("BEGIN");
  for (int i = 0; i < 60; ++i) {
    writer.exec("CREATE INDEX nodes_by_" + std::to_string(i) + "_" + std::string(80, 'z') + " ON nodes (id)");
  }
  writer.exec("UPDATE nodes SET body = randomblob(200000)");
  writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
              "INSERT INTO nodes SELECT 'n' || i, randomblob(3000) FROM n");
  writer.exec("COMMIT");
  const auto main_before = fs::file_size(db);
  small.fill();
  EXPECT_THROW(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SqliteError);
  sqlite3_db_config(writer.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The files as the killed program leaves them.
  const fs::path kept = small.path() / "kept";
  fs::create_directories(kept);
  fs::remove(small.path() / "filler");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::copy_file(db.string() + suffix, (kept / "store.db").string() + suffix);
  writer.close();
  const fs::path torn = kept / "store.db";
  ASSERT_GE(fs::file_size(torn), main_before);
  ASSERT_GT(fs::file_size(torn.string() + "-wal"), 0u);
  // The fixture is what it says: the main file alone cannot be read.
  ASSERT_THROW(tables_of_main_file_alone(torn), SqliteError);
  const auto before = listing(kept);
  EXPECT_NO_THROW(check_store_file(torn));
  EXPECT_EQ(listing(kept), before);
  auto reader = Connection::open(torn.string(), 5.0);
  EXPECT_EQ(reader.query_value("PRAGMA integrity_check"), SqlValue(std::string("ok")));
  EXPECT_EQ(reader.query_value("SELECT COUNT(*) FROM nodes"), SqlValue(std::int64_t{601}));
}

// A log does not hide damage it does not cover: a store whose main file
// lost pages its log does not hold is damaged, log or not, index or not.
TEST(CheckStoreFileTest, AStoreCutShortIsDamagedWhateverLogLiesBesideIt) {
  TempDir dir;
  const fs::path db = dir / "store.db";
  for (bool keep_index : {true, false}) {
    SCOPED_TRACE(keep_index ? "beside its log and the log's index" : "beside its log alone");
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    lay_out_in_log_alone(db, kStoreTables);
    if (!keep_index) fs::remove(db.string() + "-shm");
    // The log folded in, then a new commit of one row; the main file loses
    // its end, which the log does not hold.
    {
      auto con = Connection::open(db.string(), 5.0);
      con.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      sqlite3_db_config(con.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      const fs::path kept = dir / "kept";
      fs::create_directories(kept);
      con.exec("INSERT INTO nodes (id) VALUES ('another')");
      for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::copy_file(db.string() + suffix, (kept / db.filename()).string() + suffix);
      }
      con.close();
      for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::remove(db.string() + suffix);
        fs::rename((kept / db.filename()).string() + suffix, db.string() + suffix);
      }
      fs::remove_all(kept);
    }
    if (!keep_index) fs::remove(db.string() + "-shm");
    ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
    testing::cut_file_short(db, fs::file_size(db) - 4096);
    const auto before = listing(dir.path());
    try {
      check_store_file(db);
      ADD_FAILURE() << "not refused";
    } catch (const StoreFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(db.string() + " is damaged (part of the file is missing or overwritten)"));
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// A store whose writer checkpoints its log while the check reads: each
// read is one state of the store, never a main file half rewritten.
TEST(CheckStoreFileTest, AStoreBeingCheckpointedIsReadAsOneStateOfIt) {
  TempDir dir;
  const fs::path db = dir / "store.db";
  auto writer = Connection::open(db.string(), 5.0);
  writer.exec("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;");
  writer.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
  for (const std::string& table : kStoreTables) writer.exec("CREATE TABLE " + table + " (id TEXT, c1, c2)");
  std::atomic<bool> stop = false;
  std::atomic<int> rounds = 0;
  std::jthread writing([&] {
    // Each round rewrites the schema's pages and copies them into the main
    // file, cutting the log back to nothing every other round.
    for (int round = 0; !stop; ++round) {
      writer.exec("BEGIN");
      writer.exec("CREATE TABLE churn_" + std::to_string(round) + " (a, b, c)");
      for (int i = 0; i < 8; ++i) {
        writer.exec("CREATE INDEX churn_" + std::to_string(round) + "_" + std::to_string(i) + "_" +
                    std::string(80, 'y') + " ON churn_" + std::to_string(round) + " (a, b, c)");
      }
      if (round >= 3) writer.exec("DROP TABLE churn_" + std::to_string(round - 3));
      writer.exec("COMMIT");
      writer.exec(round % 2 ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
      ++rounds;
    }
  });
  // Generous: the writer gets on however busy the cores are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int checks = 0;
  while ((rounds < 200 || checks < 200) && std::chrono::steady_clock::now() < deadline) {
    try {
      check_store_file(db);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "check " << checks << " after " << rounds << " rounds: " << error.what();
      break;
    }
    ++checks;
  }
  stop = true;
  writing.join();
  EXPECT_GE(checks, 200);
}

// A program killed just after it first wrote the store leaves a log of its
// header alone and an index that names another log, which no program
// holds. The look reads the store as it stands at once (a reader trusting
// that index waits ten seconds a read for a writer to rebuild it) and
// leaves every file as it was: the store passes, a first start cut off
// included.
TEST(CheckStoreFileTest, AStoreBesideAnIndexAKilledProgramLeftIsReadAtOnceAndLeftAsItWas) {
  TempDir dir;
  const fs::path db = dir / "store.db";
  struct Store {
    const char* name;
    std::function<void()> make;
  };
  const Store stores[] = {
      {"a first start cut off",
       [&] {
         auto con = Connection::open(db.string(), 5.0);
         con.exec("PRAGMA journal_mode = WAL; CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT)");
         con.close();
       }},
      {"a store",
       [&] {
         auto store = SQLiteBackend::open(db.string());
         store->close();
       }},
  };
  for (const Store& store : stores) {
    for (const testing::StaleIndex kind : {testing::StaleIndex::OTHER_SALTS, testing::StaleIndex::MORE_FRAMES}) {
      SCOPED_TRACE(std::string(store.name) + ", " + testing::to_string(kind));
      fs::remove_all(dir.path());
      fs::create_directories(dir.path());
      store.make();
      ASSERT_FALSE(fs::exists(db.string() + "-shm"));
      testing::leave_stale_log_index(db, kind);
      const auto every_file = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
          files[entry.path().filename().string()] = testing::read_file(entry.path());
        }
        return files;
      };
      const auto before = every_file();
      const auto started = std::chrono::steady_clock::now();
      EXPECT_NO_THROW(check_store_file(db));
      // Far below the ten seconds one read through that index waits.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
      EXPECT_TRUE(every_file() == before) << "the look changed a file beside the store";
    }
  }
}

}  // namespace
}  // namespace vorna::storage
