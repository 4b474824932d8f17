#include "vorna/storage/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sqlite3.h>

#include "vorna/base/error.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/storage/private_log_index.h"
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

// Whether a failed copy failed on the snapshot's side: the source is only
// read, so a full disk or a failed write, sync or truncation is the
// snapshot's folder.
bool is_write_failure(const SqliteError& error) {
  switch (error.extended_code()) {
    case SQLITE_IOERR_WRITE:
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
    case SQLITE_IOERR_TRUNCATE:
      return true;
    default:
      break;
  }
  return error.code() == SQLITE_FULL || error.code() == SQLITE_READONLY || error.code() == SQLITE_CANTOPEN;
}

[[noreturn]] void throw_snapshot_write_error(const fs::path& snapshot_path, const SqliteError& error) {
  std::string text = error.code() == SQLITE_FULL
                         ? "no room to write the snapshot " + snapshot_path.string() + " (" + error.what() +
                               "): free space in " + snapshot_path.parent_path().string() + " or choose another output"
                         : "could not write the snapshot " + snapshot_path.string() + ": " + error.what();
  throw SnapshotWriteError(text);
}

// Pages the online copy takes a step, and bytes the file copy a piece:
// some milliseconds each, between two looks at the interrupt.
constexpr int kPagesPerStep = 1024;
constexpr std::size_t kCopyChunk = 4 << 20;

// Ends a read transaction of `source`.
void end_read(storage::Connection& source) noexcept;

// Ends a read of its connection when it goes.
struct EndRead {
  storage::Connection& con;
  ~EndRead() { end_read(con); }
};

// Begins the one read of `source` that a copy of every page is made in: a
// failure here is the store's, never the snapshot's.
void begin_source_read(storage::Connection& source) {
  source.exec("BEGIN");
  try {
    (void)source.query_value("SELECT COUNT(*) FROM sqlite_master");  // the read starts here
  } catch (const SqliteError& error) {
    end_read(source);
    // The store's own disk, not the snapshot's: its log's index could not
    // be made there.
    if (error.code() != SQLITE_FULL) throw;
    throw Error(std::string("no room on the disk of the store to read it (") + error.what() +
                "): free some space beside the store and try again");
  } catch (...) {
    end_read(source);
    throw;
  }
}

// Copies every page of `source`'s main database into `target`, a piece at a
// time inside one read of the source (begin_source_read, ended by the
// caller), so that the copy is of one state (as a single step's would be:
// a write that commits meanwhile is not in it and does not restart it); an
// interrupt is answered between the pieces.
void copy_all_pages(storage::Connection& source, storage::Connection& target) {
  sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
  if (backup == nullptr) storage::throw_sqlite_error(target.get(), sqlite3_errcode(target.get()));
  int step_rc = SQLITE_OK;
  try {
    while ((step_rc = sqlite3_backup_step(backup, kPagesPerStep)) == SQLITE_OK) interruption_point();
  } catch (...) {
    sqlite3_backup_finish(backup);
    throw;
  }
  // finish releases the backup whatever happened; the step's own failure is
  // the one worth reporting, and it is left on the target connection.
  int finish_rc = sqlite3_backup_finish(backup);
  if (step_rc != SQLITE_DONE) {
    storage::throw_sqlite_error(target.get(), finish_rc != SQLITE_OK ? finish_rc : step_rc);
  }
  if (finish_rc != SQLITE_OK) storage::throw_sqlite_error(target.get(), finish_rc);
}

// Ends a read transaction of `source`.
void end_read(storage::Connection& source) noexcept {
  try {
    source.exec("COMMIT");
  } catch (const std::exception&) {
    // Closing the connection ends the read all the same.
  }
}

// Begins a read transaction on `source` (the store at `source_path`) in
// which its main file alone is a consistent state: a store in WAL mode
// whose log holds no frames once the read holds. Such a read reads the main
// file only, and while it lasts no checkpoint may write to that file (the
// checkpoint waits for the readers of the main file), so its bytes are the
// store as committed; what writers commit meanwhile goes to the log. False,
// with no read left open, when the store is not in that state.
bool begin_still_read(storage::Connection& source, const fs::path& source_path) {
  const auto mode = source.query_value("PRAGMA journal_mode");
  const auto* mode_text = mode ? std::get_if<std::string>(&*mode) : nullptr;
  if (mode_text == nullptr || *mode_text != "wal") return false;
  source.exec("BEGIN");
  bool still = false;
  try {
    (void)source.query_value("SELECT COUNT(*) FROM sqlite_master");  // the read starts here
    // Asked only once the read holds: frames written since then are not
    // this read's, and a log that held frames before could not have been
    // emptied while it holds.
    std::error_code ec;
    const auto log_size = fs::file_size(with_suffix(source_path, "-wal"), ec);
    still = ec ? ec == std::errc::no_such_file_or_directory : log_size == 0;
  } catch (const std::exception&) {
    still = false;
  }
  if (!still) end_read(source);
  return still;
}

// Copies the main file of `source` to the empty private file at
// `snapshot_path` as it stands, through the source's own file handle (a
// descriptor of this process's own would drop the process's SQLite locks
// on the store when it closes). False when the copy fails (it is to be
// discarded then); throws InterruptedError.
bool copy_main_file(storage::Connection& source, const fs::path& snapshot_path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(source.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return false;
  }
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) return false;
  UniqueFd out(::open(snapshot_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!out) return false;
  std::string chunk(kCopyChunk, '\0');
  for (sqlite3_int64 at = 0; at < size;) {
    interruption_point();
    const int length = static_cast<int>(std::min<sqlite3_int64>(kCopyChunk, size - at));
    if (file->pMethods->xRead(file, chunk.data(), length, at) != SQLITE_OK) return false;
    std::string_view piece(chunk.data(), static_cast<std::size_t>(length));
    while (!piece.empty()) {
      const ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    at += length;
  }
  return out.close_checked() == 0;
}

// Copies the main file of `source` (copy_main_file) inside a still read
// (begin_still_read). False, with nothing copied or the copy to be
// discarded, when the store is not in that state or the copy fails; the
// online backup is the way then.
bool copy_still_main_file(storage::Connection& source, const fs::path& source_path, const fs::path& snapshot_path) {
  try {
    if (!begin_still_read(source, source_path)) return false;
    EndRead end_read_on_exit{source};
    return copy_main_file(source, snapshot_path);
  } catch (const InterruptedError&) {
    throw;  // no reason to try the other way
  } catch (const std::exception&) {
    return false;
  }
}

// Copies every page of `source` into the snapshot at `snapshot_path`,
// made anew (whatever an earlier try wrote there goes first), through
// SQLite's online backup in one read of the source.
void copy_to_snapshot(storage::Connection& source, const fs::path& snapshot_path) {
  fs::remove(snapshot_path);
  create_private_file(snapshot_path);
  begin_source_read(source);
  EndRead end_read_on_exit{source};
  // Declared after the read so that it closes first, on every path.
  std::optional<storage::Connection> target;
  try {
    target.emplace(storage::Connection::open(snapshot_path.string(), kBusyTimeoutS));
    // The copy is a scratch file that its caller discards, also after a
    // crash: it needs no journal of its own and no flush to the disk
    // (which took most of the copy's time).
    target->exec("PRAGMA journal_mode = OFF");
    target->exec("PRAGMA synchronous = OFF");
    copy_all_pages(source, *target);
    target->close();
  } catch (const SqliteError& error) {
    if (is_write_failure(error)) throw_snapshot_write_error(snapshot_path, error);
    throw;
  }
}

// What the store's main file, its log and the log's index are, as far as
// a write to any of them shows: whether each is there, its file, size and
// last modification. Equal states mean nothing wrote any of them in
// between. (Not the inode's change time: SQLite gives a log it opens its
// store's owner again, which changes that time when it runs as root.)
struct StoreFilesState {
  struct File {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const File&) const = default;
  };
  std::array<File, 3> files;
  bool operator==(const StoreFilesState&) const = default;

  static StoreFilesState of(const fs::path& db_path) {
    StoreFilesState state;
    const char* suffixes[] = {"", "-wal", "-shm"};
    for (std::size_t i = 0; i < state.files.size(); ++i) {
      struct stat st {};
      if (::stat(with_suffix(db_path, suffixes[i]).c_str(), &st) != 0) continue;
      File& file = state.files[i];
      file.present = true;
      file.device = st.st_dev;
      file.inode = st.st_ino;
      file.size = st.st_size;
      file.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    }
    return state;
  }
};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether `name` is one of the staged temporaries a killed run leaves.
bool is_staged_leftover(std::string_view name) {
  for (std::string_view suffix : {".snapshot-tmp.db", ".snapshot-tmp.db-wal", ".snapshot-tmp.db-shm",
                                  ".snapshot-tmp.db-journal", ".body-tmp"}) {
    if (name.size() > suffix.size() && ends_with(name, suffix)) return true;
  }
  return false;
}

int flock_retrying(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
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
  for (const fs::path& leftover : {snapshot_path, with_suffix(snapshot_path, "-wal"), with_suffix(snapshot_path, "-shm"),
                                   with_suffix(snapshot_path, "-journal")}) {
    fs::remove(leftover);  // throws filesystem_error; a missing file is fine
  }
  // A copy of the store holds every memory: it is private from its first byte.
  create_private_file(snapshot_path);

  fs::path source_path = fs::canonical(db_path);
  auto started = std::chrono::steady_clock::now();
  auto finish_stats = [&] {
    SnapshotStats stats;
    stats.pages = static_cast<std::int64_t>(fs::file_size(db_path)) / kNominalPageSize;
    stats.bytes = static_cast<std::int64_t>(fs::file_size(snapshot_path));
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    stats.seconds = round_half_even(elapsed.count(), 1);
    return stats;
  };
  // A store no program has open is read without a trace: nothing is made,
  // written or locked beside it (its folder may be read-only, and a log's
  // index that a killed program left is neither trusted nor rebuilt). Such a
  // read cannot keep a program that opens the store meanwhile from
  // checkpointing under it, so the copy counts only when none of the
  // store's files changed while it was made; else it is made again as the
  // store's writers share it.
  if (const auto uri = stopped_store_read_uri(source_path)) {
    const StoreFilesState before = StoreFilesState::of(source_path);
    {
      storage::Connection source = storage::Connection::open_uri_read_only(*uri, kBusyTimeoutS);
      sqlite3_db_config(source.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      const bool main_file_alone = uri->find("&immutable=1") != std::string::npos;
      if (!main_file_alone || !copy_main_file(source, snapshot_path)) copy_to_snapshot(source, snapshot_path);
      source.close();
    }
    if (StoreFilesState::of(source_path) == before && !log_index_in_use(source_path)) return finish_stats();
  }
  storage::Connection source = storage::Connection::open_read_only(source_path.string(), kBusyTimeoutS);
  // A store whose main file alone holds it is copied as a file (several
  // times quicker than page by page); any other goes through the backup.
  if (!copy_still_main_file(source, source_path, snapshot_path)) copy_to_snapshot(source, snapshot_path);
  source.close();
  return finish_stats();
}

std::unique_ptr<HeldMainFile> HeldMainFile::hold(const fs::path& db_path) noexcept {
  const auto started = std::chrono::steady_clock::now();
  try {
    const fs::path source_path = fs::canonical(db_path);
    // The file the path names before the connection opens and once its read
    // holds is the one read: the file the connections on the URI open.
    struct stat opened {};
    if (::stat(source_path.c_str(), &opened) != 0) return nullptr;
    // The hold's connection takes a read mark in the log's index, making
    // the index (and an empty log) when they are missing. Beside a log or an
    // index that no program holds (a killed one's, or a refused command's)
    // it would rebuild that index or leave the log: such a store is read
    // through a snapshot, which reads it without a trace. Files the hold
    // makes beside a store that had none are taken away by the command
    // (ReaderSideFiles).
    std::error_code ec;
    if (!log_index_in_use(source_path) &&
        (fs::exists(with_suffix(source_path, "-wal"), ec) || fs::exists(with_suffix(source_path, "-shm"), ec) || ec)) {
      return nullptr;
    }
    storage::Connection source = storage::Connection::open_read_only(source_path.string(), kBusyTimeoutS);
    if (!begin_still_read(source, source_path)) return nullptr;
    struct stat file {};
    if (::stat(source_path.c_str(), &file) != 0 || file.st_dev != opened.st_dev || file.st_ino != opened.st_ino) {
      end_read(source);
      return nullptr;
    }
    return std::unique_ptr<HeldMainFile>(new HeldMainFile(std::move(source), source_path.string(),
                                                          read_only_uri(source_path, /*immutable=*/true),
                                                          file.st_dev, file.st_ino,
                                                          std::chrono::duration<double>(
                                                              std::chrono::steady_clock::now() - started)
                                                              .count()));
  } catch (const std::exception&) {
    return nullptr;
  }
}

SnapshotStats HeldMainFile::stats() const {
  SnapshotStats stats;
  stats.bytes = static_cast<std::int64_t>(fs::file_size(_path));
  stats.pages = stats.bytes / kNominalPageSize;
  stats.seconds = round_half_even(_seconds, 1);
  return stats;
}

bool HeldMainFile::still_in_place() const noexcept {
  struct stat file {};
  return ::stat(_path.c_str(), &file) == 0 && file.st_dev == _device && file.st_ino == _inode;
}

HeldMainFile::~HeldMainFile() { end_read(_source); }

void discard_snapshot(const fs::path& snapshot_path) noexcept {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(with_suffix(snapshot_path, suffix), ec);  // a file that cannot go stays; the next is still tried
  }
}

StagingFolder::StagingFolder(const fs::path& dir, const std::vector<fs::path>& keep) {
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  _fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!_fd) return;
  // Only a command alone in the folder may sweep it; the others wait for a
  // sweep under way to end and then hold it beside each other.
  if (flock_retrying(_fd.get(), LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!is_staged_leftover(name) && !is_dead_writers_temporary(name)) continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(fs::symlink_status(path, type_ec)) || type_ec) continue;
      bool kept = false;
      for (const fs::path& file : keep) {
        std::error_code same_ec;
        if (fs::equivalent(path, file, same_ec) && !same_ec) kept = true;
      }
      if (kept) continue;
      std::error_code remove_ec;
      if (fs::remove(path, remove_ec) && !remove_ec) _removed.push_back(path.filename().string());
    }
  }
  if (flock_retrying(_fd.get(), LOCK_SH) != 0) _fd.reset();
}

}  // namespace vorna::storage
