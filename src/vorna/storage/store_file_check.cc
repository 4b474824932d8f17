#include "vorna/storage/store_file_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <exception>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorna/storage/private_log_index.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::string_view kGzipMagic{"\x1f\x8b", 2};
constexpr std::string_view kBackupMagic{"VORNABAK"};
constexpr std::size_t kTablesNamed = 5;
// The tables a store makes; a first start cut off early leaves some of them
// without the nodes table.
constexpr std::array<std::string_view, 6> kStoreTables = {"metadata", "nodes",      "edges",
                                                          "staging_queue", "tombstones", "quarantine"};
constexpr double kBusyTimeoutS = 10.0;
// Reads of the list of tables that meet the store's files or its log's
// index changing under them, before the last one's error is the answer.
constexpr int kReadAttempts = 5;

constexpr std::string_view kWhereTheStoreIs =
    "give the path of your store file (a data directory keeps it at <data-dir>/db/vorna_memory.db).";

std::string folder_message(const fs::path& path) {
  // A folder bearing the store file's own name stands where a data
  // directory keeps its store: a path inside it would only repeat the name.
  if (path.filename() == "vorna_memory.db") {
    return path.string() + " is a folder, in the place where a data directory keeps its store file: move or rename "
                           "that folder, then try again.";
  }
  return path.string() + " is a folder: give the path of the store file (in a data directory, " +
         (path / "db" / "vorna_memory.db").string() + ").";
}

std::string not_a_database_message(const fs::path& path, std::string_view head) {
  std::string what = "it is not a database file";
  if (head.starts_with(kGzipMagic)) {
    what += "; it looks like an export, which 'vorna import' reads";
  } else if (head.starts_with(kBackupMagic)) {
    what += "; it is a backup, which 'vorna verify' checks and 'vorna restore' reads";
  }
  return path.string() + " is not a Vorna store (" + what + "): " + std::string(kWhereTheStoreIs);
}

std::string foreign_database_message(const fs::path& path, const std::vector<std::string>& tables) {
  std::string named;
  for (std::size_t i = 0; i < tables.size() && i < kTablesNamed; ++i) named += (i ? ", " : "") + tables[i];
  if (tables.size() > kTablesNamed) named += ", ...";
  return path.string() + " is not a Vorna store (it is the database of another program, with the table" +
         (tables.size() == 1 ? " " : "s ") + named + "): " + std::string(kWhereTheStoreIs);
}

std::string damaged_message(const fs::path& path) {
  return path.string() +
         " is damaged (part of the file is missing or overwritten), so it cannot be read. Restore your latest "
         "backup into a new data directory: vorna restore --in <backup file> --data-dir <new folder>.";
}

std::string unreadable_message(const fs::path& path) {
  return path.string() + " could not be read from the disk (an input/output error): check the disk and the file, "
                         "then try again.";
}

// The first bytes of `path`, as many as the magic numbers need.
std::string head_of(const fs::path& path) {
  std::array<char, 16> bytes{};
  std::ifstream in(path, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return std::string(bytes.data(), static_cast<std::size_t>(in.gcount()));
}

// The damaged-store or unreadable-file error for an error of the database
// library, or nothing when `error` says something else.
std::optional<StoreFileError> store_error_for(const fs::path& path, const SqliteError& error) {
  if (is_damage_error(error)) return StoreFileError(damaged_message(path));
  // Only a failed read: a failed write is of whatever the command writes.
  if (error.extended_code() == SQLITE_IOERR_READ || error.extended_code() == SQLITE_IOERR_SHORT_READ) {
    return StoreFileError(unreadable_message(path));
  }
  return std::nullopt;
}

// How the list of tables is read. What SQLite reads of a store in WAL mode
// is its main file with the newest pages its write-ahead log holds: after a
// checkpoint cut off (a kill, a full disk) the main file alone is torn while
// the store is whole, and a daemon's checkpoint rewrites the main file while
// it is read. So the main file alone is read only where no program has the
// store open and no log with anything in it lies beside it.
enum class TableRead {
  MAIN_FILE_ALONE,  // as it lies: no journal is rolled back and no file is made beside it
  SHARED_INDEX,     // with its log, through the log's index beside it, as the store's writers share it
  PRIVATE_INDEX,    // with its log, through an index of the log kept in memory
};

TableRead table_read_for(const fs::path& db_path) {
  if (!header_says_wal(db_path)) return TableRead::MAIN_FILE_ALONE;
  std::error_code ec;
  const fs::path log = fs::path(db_path.string() + "-wal");
  if (!fs::exists(log, ec)) return TableRead::MAIN_FILE_ALONE;
  // A program that has the store open keeps the index beside it, also
  // while its log is empty after a checkpoint that cut it back: its next
  // checkpoint may rewrite the main file at any moment. A read through the
  // index is one consistent state of the store whatever it does meanwhile,
  // and opens neither file anew (both are there).
  if (log_index_in_use(db_path)) return TableRead::SHARED_INDEX;
  // No program has it open. An empty log holds nothing beyond the main
  // file; a log with frames is read through an index of this process's
  // own, since SQLite would make the missing index file beside a file that
  // may not be ours, and an index that a killed program left may name
  // another log than the one beside it (read through it, every read waits
  // for a writer that never comes to rebuild it).
  const auto size = fs::file_size(log, ec);
  if (ec || size == 0) return TableRead::MAIN_FILE_ALONE;
  return TableRead::PRIVATE_INDEX;
}

std::vector<std::string> table_names(const fs::path& db_path, TableRead how) {
  std::string uri = read_only_uri(db_path, /*immutable=*/how == TableRead::MAIN_FILE_ALONE);
  // The shared index is read as a reader without write access to it reads
  // it: nothing is written to it either (no read mark, no rebuilding of an
  // index a killed program left), and where no program has it open the log
  // itself is read into memory.
  if (how == TableRead::SHARED_INDEX) uri += "&readonly_shm=1";
  if (how == TableRead::PRIVATE_INDEX) uri += std::string("&vfs=") + private_log_index_vfs();
  Connection con = Connection::open_uri_read_only(uri, kBusyTimeoutS);
  // A read-only connection cannot fold the log into the main file as it
  // closes; this says so to the library as well.
  sqlite3_db_config(con.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  std::vector<std::string> tables;
  for (const SqlRow& row : con.execute_uncached(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
           "ORDER BY name")) {
    if (auto name = sql_as_text(row.at(0))) tables.push_back(std::move(*name));
  }
  return tables;
}

// Whether `error` is a reader of the shared index finding it in the middle
// of a writer's change (SQLite gives up after its own retries, or finds no
// mark for its read that it may use without writing one).
bool met_index_mid_change(const SqliteError& error) {
  return error.code() == SQLITE_PROTOCOL || error.extended_code() == SQLITE_READONLY_CANTINIT;
}

// Whether `error`, met reading the list of tables, says the file is
// damaged rather than that it could not be read now: a lock or a read
// whose turn did not come (a writer in the middle of recovering the log),
// a file that cannot be opened, or the log's index failing to open or map.
bool is_damage_of_the_file(const SqliteError& error) {
  if (error.is_busy() || error.code() == SQLITE_PROTOCOL || error.code() == SQLITE_READONLY) return false;
  if (error.code() == SQLITE_CANTOPEN || error.code() == SQLITE_PERM) return false;
  switch (error.extended_code()) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMLOCK:
    case SQLITE_IOERR_SHMMAP:
    case SQLITE_IOERR_LOCK:
      return false;
    default:
      return true;
  }
}

}  // namespace

void check_store_file(const fs::path& db_path) {
  std::error_code ec;
  const fs::file_status status = fs::status(db_path, ec);
  if (!fs::exists(status)) return;
  if (fs::is_directory(status)) throw StoreFileError(folder_message(db_path));
  if (fs::is_regular_file(status) && fs::file_size(db_path, ec) == 0 && !ec) return;
  const std::string head = head_of(db_path);
  if (!head.starts_with(kSqliteMagic)) {
    // Cut off inside the magic number itself: a store file, damaged.
    if (!head.empty() && head.size() < kSqliteMagic.size() && kSqliteMagic.starts_with(head)) {
      throw StoreFileError(damaged_message(db_path));
    }
    throw StoreFileError(not_a_database_message(db_path, head));
  }
  std::vector<std::string> tables;
  // An index that a reader without write access cannot use, read after
  // read (a killed writer left it to be rebuilt, which only a writer may
  // do), is set aside: the log itself is read into an index of our own.
  bool index_set_aside = false;
  for (int attempt = 1;; ++attempt) {
    const TableRead found = table_read_for(db_path);
    const TableRead how = found == TableRead::SHARED_INDEX && index_set_aside ? TableRead::PRIVATE_INDEX : found;
    try {
      tables = table_names(db_path, how);
      break;
    } catch (const SqliteError& error) {
      // Read again where another read may go otherwise: a program began or
      // ended writing the store meanwhile (its log or the log's index came
      // or went, so the read no longer fits the files), or the read met the
      // index in the middle of a writer's change to it.
      if (how == TableRead::SHARED_INDEX && met_index_mid_change(error) && attempt + 2 >= kReadAttempts) {
        index_set_aside = true;
      }
      if (attempt < kReadAttempts && (table_read_for(db_path) != found || met_index_mid_change(error))) continue;
      if (auto refusal = store_error_for(db_path, error)) throw *refusal;
      // A file that begins as a database and whose list of tables cannot be
      // read for another reason than a lock, being unopenable or its log's
      // index (a file format no reader knows, a schema that does not parse)
      // is damaged.
      if (!is_damage_of_the_file(error)) throw;
      throw StoreFileError(damaged_message(db_path));
    }
  }
  bool has_nodes = false;
  std::vector<std::string> foreign;
  for (const std::string& table : tables) {
    if (table == "nodes") has_nodes = true;
    if (std::find(kStoreTables.begin(), kStoreTables.end(), table) == kStoreTables.end()) foreign.push_back(table);
  }
  if (!has_nodes && !foreign.empty()) throw StoreFileError(foreign_database_message(db_path, foreign));
}

bool starts_as_database_file(const fs::path& path) { return head_of(path).starts_with(kSqliteMagic); }

void rethrow_store_failure(const fs::path& db_path) {
  try {
    throw;
  } catch (const SqliteError& error) {
    if (auto refusal = store_error_for(db_path, error)) throw *refusal;
    throw;
  }
}

std::optional<std::string> data_dir_problem(const fs::path& data_dir) {
  // The nearest of the folder and its parents that exists must be a folder.
  for (fs::path dir = data_dir; !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (fs::exists(status)) {
      if (fs::is_directory(status)) break;
      if (dir == data_dir) {
        return data_dir.string() +
               " is a file, not a folder: give --data-dir the folder your memory lives in (it is made when "
               "missing, and keeps the store at <data-dir>/db/vorna_memory.db).";
      }
      return "--data-dir " + data_dir.string() + " cannot be made: " + dir.string() +
             " is a file, not a folder. Give --data-dir a folder your memory lives in.";
    }
    if (dir == dir.parent_path()) break;
  }
  for (const char* name : {"db", "runtime"}) {
    const fs::path dir = data_dir / name;
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (!fs::exists(status) || fs::is_directory(status)) continue;
    return dir.string() + " is a file, not a folder: the data directory " + data_dir.string() + " keeps its " +
           name + " files in a folder of that name. Move that file away, or give another --data-dir.";
  }
  return std::nullopt;
}

}  // namespace vorna::storage
