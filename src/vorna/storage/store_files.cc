#include "vorna/storage/store_files.h"

#include "vorna/storage/cold_tier.h"

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "vorna/base/store_lock.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> SQLITE_SIDE_SUFFIXES = {"-wal", "-shm", "-journal"};
constexpr std::string_view COLD_SUFFIX = ".cold";
constexpr std::string_view IMPORT_STAGING_SUFFIX = ".import-tmp";

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

void add_database_files(const fs::path& base, std::vector<fs::path>& files) {
  files.push_back(base);
  for (std::string_view suffix : SQLITE_SIDE_SUFFIXES) files.push_back(with_suffix(base, suffix));
}

// Whether `path` is a file that starts as every SQLite database does.
bool is_sqlite_database(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> header{};
  in.read(header.data(), header.size());
  return in.gcount() == static_cast<std::streamsize>(header.size()) &&
         std::string_view(header.data(), header.size()) == std::string_view("SQLite format 3\0", 16);
}

}  // namespace

std::vector<fs::path> store_owned_files(const fs::path& db_path) {
  std::vector<fs::path> bases = {fs::absolute(db_path).lexically_normal()};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(db_path, ec);
  if (!ec && resolved != bases.front()) bases.push_back(resolved);
  std::vector<fs::path> files;
  for (const fs::path& base : bases) {
    add_database_files(base, files);
    files.push_back(StoreLock::lock_path(base));
    add_database_files(with_suffix(base, COLD_SUFFIX), files);
    add_database_files(rekeyed_cold_path(with_suffix(base, COLD_SUFFIX).string()), files);
    const fs::path staged = with_suffix(base, IMPORT_STAGING_SUFFIX);
    add_database_files(staged, files);
    files.push_back(with_suffix(staged, COLD_SUFFIX));
  }
  return files;
}

bool names_store_file(const fs::path& path, const fs::path& db_path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) resolved = fs::absolute(path).lexically_normal();
  const bool exists = fs::exists(path, ec);
  for (const fs::path& file : store_owned_files(db_path)) {
    fs::path other = fs::weakly_canonical(file, ec);
    if (!ec && other == resolved) return true;
    if (exists && fs::exists(file, ec) && fs::equivalent(file, path, ec) && !ec) return true;
  }
  return false;
}

std::optional<fs::path> store_owning_side_file(const fs::path& path) {
  const std::string text = path.string();
  auto strip = [&](std::string_view suffix) -> std::optional<fs::path> {
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return std::nullopt;
    }
    return fs::path(text.substr(0, text.size() - suffix.size()));
  };
  std::vector<fs::path> candidates;
  for (std::string_view suffix : SQLITE_SIDE_SUFFIXES) {
    // The sidecar's own side files belong to the store beside it.
    if (auto store = strip(std::string(COLD_SUFFIX) + std::string(suffix))) candidates.push_back(*store);
    if (auto base = strip(suffix)) candidates.push_back(*base);
  }
  if (auto base = strip(COLD_SUFFIX)) candidates.push_back(*base);
  // The sidecar a data-key rotation re-sealed, and its SQLite side files.
  const std::string rekeyed_suffix = rekeyed_cold_path(std::string(COLD_SUFFIX));
  for (std::string_view suffix : {std::string_view(""), std::string_view("-wal"), std::string_view("-shm"),
                                  std::string_view("-journal")}) {
    if (auto store = strip(rekeyed_suffix + std::string(suffix))) candidates.push_back(*store);
  }
  // An import's staged store, its SQLite side files and its cold sidecar.
  for (std::string_view suffix : {std::string_view(""), std::string_view("-wal"), std::string_view("-shm"),
                                  std::string_view("-journal"), COLD_SUFFIX}) {
    if (auto store = strip(std::string(IMPORT_STAGING_SUFFIX) + std::string(suffix))) candidates.push_back(*store);
  }
  if (auto base = strip(".lock"); base && StoreLock::lock_path(*base) == path) candidates.push_back(*base);
  for (const fs::path& base : candidates) {
    if (is_sqlite_database(base)) return base;
  }
  return std::nullopt;
}

fs::path import_staging_path(const fs::path& db_path) { return with_suffix(db_path, IMPORT_STAGING_SUFFIX); }

namespace {

std::vector<fs::path> import_staging_files(const fs::path& db_path) {
  const fs::path staged = import_staging_path(db_path);
  std::vector<fs::path> files;
  add_database_files(staged, files);
  files.push_back(with_suffix(staged, COLD_SUFFIX));
  return files;
}

}  // namespace

void remove_import_staging(const fs::path& db_path) noexcept {
  try {
    for (const fs::path& file : import_staging_files(db_path)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } catch (...) {
    // A path that cannot even be formed names no file to remove.
  }
}

bool sweep_dead_import_staging(const fs::path& db_path, bool lock_held) noexcept {
  try {
    if (db_path.empty()) return false;
    bool found = false;
    for (const fs::path& file : import_staging_files(db_path)) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(file, ec))) found = true;
    }
    if (!found) return false;
    // A store that is not there has no lock to ask: the staging of an
    // import into a new path is swept by the next import into it.
    std::error_code ec;
    if (!lock_held && !fs::exists(db_path, ec)) return false;
    std::optional<StoreLock> lock;
    if (!lock_held) lock.emplace(StoreLock::acquire(db_path));
    remove_import_staging(db_path);
    return true;
  } catch (...) {
    // Held by another (a running import, or a daemon), or not lockable:
    // nothing is removed.
    return false;
  }
}

namespace {

// Removes the empty log and its index beside the store at `db_path`, as
// SQLite's last connection to a store does: a connection that may write
// opens it, reads, and closes, which folds nothing into the main file (the
// log holds no frames) and removes both files only when it gets the store
// alone. Nothing is done when the log is missing or holds anything, or the
// store is not in WAL mode or cannot be opened for writing.
void remove_empty_side_files(const fs::path& db_path) noexcept {
  std::error_code ec;
  const fs::path log = with_suffix(db_path, "-wal");
  const bool log_there = fs::exists(log, ec);
  if (ec) return;
  const bool index_there = fs::exists(with_suffix(db_path, "-shm"), ec);
  if (ec || (!log_there && !index_there)) return;
  if (log_there && (fs::file_size(log, ec) != 0 || ec)) return;
  if (!header_says_wal(db_path)) return;
  // No SQLITE_OPEN_CREATE: a store that went meanwhile is not made again.
  configure_sqlite_once();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

}  // namespace

ReaderSideFiles::ReaderSideFiles(fs::path db_path) noexcept : _db_path(std::move(db_path)) {
  std::error_code ec;
  const fs::path log_path = with_suffix(_db_path, "-wal");
  bool log = fs::exists(log_path, ec) || ec;
  bool index = fs::exists(with_suffix(_db_path, "-shm"), ec) || ec;
  // An empty log and an index that no program holds are what a reader
  // killed before its end left (a daemon's log holds frames, or it holds
  // the index): they are taken away first, so the store is read, and left,
  // as it was before that reader came.
  if (log && fs::file_size(log_path, ec) == 0 && !ec && !log_index_in_use(_db_path)) {
    remove_empty_side_files(_db_path);
    log = fs::exists(log_path, ec) || ec;
    index = fs::exists(with_suffix(_db_path, "-shm"), ec) || ec;
  }
  _were_absent = !log && !index;
}

ReaderSideFiles::~ReaderSideFiles() {
  if (_were_absent) remove_empty_side_files(_db_path);
}

}  // namespace vorna::storage
