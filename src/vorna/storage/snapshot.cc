#include "vorna/storage/snapshot.h"

#include <chrono>
#include <string>
#include <system_error>

#include <sqlite3.h>

#include "vorna/base/error.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

constexpr double kBusyTimeoutS = 60.0;
constexpr std::int64_t kNominalPageSize = 4096;

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Copies every page of `source`'s main database into `target` in one step.
void copy_all_pages(storage::Connection& source, storage::Connection& target) {
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (backup == nullptr) storage::throw_sqlite_error(target.get(), sqlite3_errcode(target.get()));
  int step_rc = sqlite3_backup_step(backup, -1);
  // finish releases the backup whatever happened; the step's own failure is
  // the one worth reporting, and it is left on the target connection.
  int finish_rc = sqlite3_backup_finish(backup);
  if (step_rc != SQLITE_DONE) {
    storage::throw_sqlite_error(target.get(), finish_rc != SQLITE_OK ? finish_rc : step_rc);
  }
  if (finish_rc != SQLITE_OK) storage::throw_sqlite_error(target.get(), finish_rc);
}

}  // namespace

Json SnapshotStats::to_json() const {
  Json out = Json::object();
  out["pages"] = pages;
  out["bytes"] = bytes;
  out["seconds"] = seconds;
  return out;
}

SnapshotStats snapshot_store(const fs::path& db_path, const fs::path& snapshot_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) throw FileNotFoundError("store not found: " + db_path.string());

  fs::path directory = snapshot_path.parent_path();
  if (!directory.empty()) create_private_directories(directory);
  for (const fs::path& leftover :
       {snapshot_path, with_suffix(snapshot_path, "-wal"), with_suffix(snapshot_path, "-shm")}) {
    fs::remove(leftover);  // throws filesystem_error; a missing file is fine
  }
  // A copy of the store holds every memory: it is private from its first byte.
  create_private_file(snapshot_path);

  fs::path source_path = fs::canonical(db_path);
  auto started = std::chrono::steady_clock::now();
  {
    storage::Connection source = storage::Connection::open_read_only(source_path.string(), kBusyTimeoutS);
    // Declared second so that it closes first, on every path.
    storage::Connection target = storage::Connection::open(snapshot_path.string(), kBusyTimeoutS);
    copy_all_pages(source, target);
    target.close();
    source.close();
  }
  SnapshotStats stats;
  stats.pages = static_cast<std::int64_t>(fs::file_size(db_path)) / kNominalPageSize;
  stats.bytes = static_cast<std::int64_t>(fs::file_size(snapshot_path));
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  stats.seconds = round_half_even(elapsed.count(), 1);
  return stats;
}

void discard_snapshot(const fs::path& snapshot_path) noexcept {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(with_suffix(snapshot_path, suffix), ec);  // a file that cannot go stays; the next is still tried
  }
}

}  // namespace vorna::storage
