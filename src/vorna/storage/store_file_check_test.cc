#include "vorna/storage/store_file_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "temp_dir.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

// Every file in `dir` with its bytes.
std::map<std::string, std::string> listing(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = fs::is_regular_file(entry) ? testing::read_file(entry.path()) : "/";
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
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(db); },
       db.string() + " is a folder: give the path of the store file (in a data directory, " +
           (db / "db" / "vorna_memory.db").string() + ")."},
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
      check_store_file(db);
      ADD_FAILURE() << "not refused";
    } catch (const StoreFileError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.says));
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
}

}  // namespace
}  // namespace vorna::storage
