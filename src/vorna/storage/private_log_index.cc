#include "vorna/storage/private_log_index.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

constexpr const char* kVfsName = "vorna-private-log-index";

// One open file. SQLite allocates szOsFile bytes for it and never runs a
// constructor: the fields are plain, and the file of the VFS underneath
// lies in the same allocation, right behind this header.
struct IndexedFile {
  sqlite3_file base;     // what SQLite sees; pMethods is ours while open
  sqlite3_file* real;    // the underlying VFS's file
  void** regions;        // the log index's regions, in this connection's memory
  int region_count;
};
static_assert(sizeof(IndexedFile) % 8 == 0, "the underlying file behind the header must stay aligned");

sqlite3_vfs* underlying(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<IndexedFile*>(file)->real; }

// ---- The file's methods: everything but the index goes to the real file.

void free_regions(IndexedFile* file) {
  for (int i = 0; i < file->region_count; ++i) sqlite3_free(file->regions[i]);
  sqlite3_free(file->regions);
  file->regions = nullptr;
  file->region_count = 0;
}

int file_close(sqlite3_file* file) {
  auto* indexed = reinterpret_cast<IndexedFile*>(file);
  free_regions(indexed);
  const int rc = indexed->real->pMethods->xClose(indexed->real);
  file->pMethods = nullptr;
  return rc;
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xRead(real_of(file), out, amount, offset);
}

int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real_of(file)->pMethods->xWrite(real_of(file), data, amount, offset);
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  return real_of(file)->pMethods->xTruncate(real_of(file), size);
}

int file_sync(sqlite3_file* file, int flags) { return real_of(file)->pMethods->xSync(real_of(file), flags); }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real_of(file)->pMethods->xFileSize(real_of(file), size);
}

int file_lock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xLock(real_of(file), level); }

int file_unlock(sqlite3_file* file, int level) { return real_of(file)->pMethods->xUnlock(real_of(file), level); }

int file_check_reserved(sqlite3_file* file, int* out) {
  return real_of(file)->pMethods->xCheckReservedLock(real_of(file), out);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  return real_of(file)->pMethods->xFileControl(real_of(file), op, arg);
}

int file_sector_size(sqlite3_file* file) { return real_of(file)->pMethods->xSectorSize(real_of(file)); }

int file_device_characteristics(sqlite3_file* file) {
  return real_of(file)->pMethods->xDeviceCharacteristics(real_of(file));
}

// The index's region `number`, made (zeroed, as a new index file would
// read) when it does not exist yet and `extend` asks for it.
int index_map(sqlite3_file* file, int number, int size, int extend, void volatile** out) {
  auto* indexed = reinterpret_cast<IndexedFile*>(file);
  *out = nullptr;
  if (number >= indexed->region_count) {
    if (!extend) return SQLITE_OK;
    auto** grown = static_cast<void**>(sqlite3_realloc64(indexed->regions, sizeof(void*) * (number + 1)));
    if (grown == nullptr) return SQLITE_NOMEM;
    for (int i = indexed->region_count; i <= number; ++i) grown[i] = nullptr;
    indexed->regions = grown;
    indexed->region_count = number + 1;
  }
  if (indexed->regions[number] == nullptr) {
    if (!extend) return SQLITE_OK;
    void* region = sqlite3_malloc64(static_cast<sqlite3_uint64>(size));
    if (region == nullptr) return SQLITE_NOMEM;
    std::memset(region, 0, static_cast<std::size_t>(size));
    indexed->regions[number] = region;
  }
  *out = indexed->regions[number];
  return SQLITE_OK;
}

// The index is this connection's alone: no other connection shares it, so
// every lock on it is granted at once.
int index_lock(sqlite3_file*, int, int, int) { return SQLITE_OK; }

// Nothing to order: the index is only ever touched by its connection,
// under that connection's own mutex.
void index_barrier(sqlite3_file*) {}

int index_unmap(sqlite3_file* file, int) {
  free_regions(reinterpret_cast<IndexedFile*>(file));
  return SQLITE_OK;
}

// Version 2: no memory-mapped reads, which would bypass the methods above
// on the underlying file's own mapping.
const sqlite3_io_methods kMethods = {
    2,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    index_map,
    index_lock,
    index_barrier,
    index_unmap,
    nullptr,
    nullptr,
};

// ---- The VFS: opening wraps the file; everything else is the default's.

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* indexed = reinterpret_cast<IndexedFile*>(file);
  indexed->base.pMethods = nullptr;
  indexed->real = reinterpret_cast<sqlite3_file*>(indexed + 1);
  indexed->real->pMethods = nullptr;
  indexed->regions = nullptr;
  indexed->region_count = 0;
  sqlite3_vfs* real = underlying(vfs);
  const int rc = real->xOpen(real, name, indexed->real, flags, out_flags);
  // SQLite closes a file whose methods are set, even after a failed open:
  // the wrapper is open exactly when the real file is.
  if (indexed->real->pMethods != nullptr) indexed->base.pMethods = &kMethods;
  return rc;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return underlying(vfs)->xDelete(underlying(vfs), name, sync_dir);
}

int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return underlying(vfs)->xAccess(underlying(vfs), name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return underlying(vfs)->xFullPathname(underlying(vfs), name, size, out);
}

void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return underlying(vfs)->xDlOpen(underlying(vfs), name); }

void vfs_dl_error(sqlite3_vfs* vfs, int size, char* out) { underlying(vfs)->xDlError(underlying(vfs), size, out); }

void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return underlying(vfs)->xDlSym(underlying(vfs), handle, symbol);
}

void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { underlying(vfs)->xDlClose(underlying(vfs), handle); }

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
  return underlying(vfs)->xRandomness(underlying(vfs), size, out);
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) { return underlying(vfs)->xSleep(underlying(vfs), microseconds); }

int vfs_current_time(sqlite3_vfs* vfs, double* out) { return underlying(vfs)->xCurrentTime(underlying(vfs), out); }

int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
  return underlying(vfs)->xGetLastError(underlying(vfs), size, out);
}

int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* real = underlying(vfs);
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr) return real->xCurrentTimeInt64(real, out);
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs* make_vfs() {
  // Before the library's first use in the process, which looking up its
  // default file system would be.
  configure_sqlite_once();
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) throw StateError("the database library has no default file system to read stores through");
  static sqlite3_vfs vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = static_cast<int>(sizeof(IndexedFile)) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = kVfsName;
  vfs.pAppData = real;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_randomness;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_current_time;
  vfs.xGetLastError = vfs_last_error;
  vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  const int rc = sqlite3_vfs_register(&vfs, /*makeDflt=*/0);
  if (rc != SQLITE_OK) {
    throw StateError(std::string("the database library refused the store reader's file system: ") + sqlite3_errstr(rc));
  }
  return &vfs;
}

}  // namespace

const char* private_log_index_vfs() {
  static sqlite3_vfs* const vfs = make_vfs();
  return vfs->zName;
}

bool log_index_in_use(const std::filesystem::path& db_path) noexcept {
  try {
    struct stat index {};
    if (::stat((db_path.string() + "-shm").c_str(), &index) != 0) return errno != ENOENT;
    std::ifstream locks("/proc/locks");
    if (!locks) return true;
    // "1: POSIX  ADVISORY  READ 1234 fe:00:10954723 128 128": the third
    // field from the end is the locked file, as "major:minor:inode". Only
    // the inode is compared: on a layered file system the device the lock
    // names may not be the one stat gives, and a lock on another file with
    // the same inode number only keeps the shared index in use.
    const std::string inode = ":" + std::to_string(index.st_ino);
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      if (words.size() < 3) continue;
      const std::string& file = words[words.size() - 3];
      if (file.size() > inode.size() && file.compare(file.size() - inode.size(), inode.size(), inode) == 0) {
        return true;
      }
    }
    return !locks.eof();
  } catch (...) {
    return true;
  }
}

std::optional<std::string> stopped_store_read_uri(const std::filesystem::path& db_path) {
  if (!header_says_wal(db_path) || log_index_in_use(db_path)) return std::nullopt;
  std::error_code ec;
  const auto log_size = std::filesystem::file_size(db_path.string() + "-wal", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec || log_size == 0) return read_only_uri(db_path, /*immutable=*/true);
  return read_only_uri(db_path, /*immutable=*/false) + "&vfs=" + private_log_index_vfs();
}

Connection open_store_read_only(const std::filesystem::path& db_path, double busy_timeout_s) {
  if (const auto uri = stopped_store_read_uri(db_path)) {
    Connection con = Connection::open_uri_read_only(*uri, busy_timeout_s);
    sqlite3_db_config(con.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return con;
  }
  return Connection::open_read_only(db_path.string(), busy_timeout_s);
}

}  // namespace vorna::storage
