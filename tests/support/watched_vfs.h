#pragma once

// SQLite's default file system, wrapped while a WatchedVfs lives: every
// file a connection opens meanwhile tells the watcher of each write, cut
// and sync it is asked for, on the asking thread, before it is made. A
// watcher that ends the process there (SIGKILL) leaves the files as a death
// just before that step leaves them.

#include <sqlite3.h>

#include <functional>
#include <string_view>

namespace vorna::testing {

class WatchedVfs {
 public:
  enum class Op { WRITE, TRUNCATE, SYNC };
  struct FileOp {
    Op op;
    const void* file;     // the same for every step of one open file
    bool log;             // the file is a write-ahead log
    sqlite3_int64 offset;  // where a write begins (0 for the others)
  };
  using Watcher = std::function<void(const FileOp&)>;

  explicit WatchedVfs(Watcher watcher) : _real(sqlite3_vfs_find(nullptr)) {
    watcher_slot() = std::move(watcher);
    _vfs.iVersion = 2;
    _vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + _real->szOsFile;
    _vfs.mxPathname = _real->mxPathname;
    _vfs.zName = "vorna-test-watched-vfs";
    _vfs.pAppData = _real;
    _vfs.xOpen = open_file;
    _vfs.xDelete = [](sqlite3_vfs* v, const char* n, int d) { return real(v)->xDelete(real(v), n, d); };
    _vfs.xAccess = [](sqlite3_vfs* v, const char* n, int f, int* o) { return real(v)->xAccess(real(v), n, f, o); };
    _vfs.xFullPathname = [](sqlite3_vfs* v, const char* n, int s, char* o) {
      return real(v)->xFullPathname(real(v), n, s, o);
    };
    _vfs.xDlOpen = [](sqlite3_vfs* v, const char* n) { return real(v)->xDlOpen(real(v), n); };
    _vfs.xDlError = [](sqlite3_vfs* v, int s, char* o) { real(v)->xDlError(real(v), s, o); };
    _vfs.xDlSym = [](sqlite3_vfs* v, void* h, const char* n) { return real(v)->xDlSym(real(v), h, n); };
    _vfs.xDlClose = [](sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); };
    _vfs.xRandomness = [](sqlite3_vfs* v, int s, char* o) { return real(v)->xRandomness(real(v), s, o); };
    _vfs.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
    _vfs.xCurrentTime = [](sqlite3_vfs* v, double* o) { return real(v)->xCurrentTime(real(v), o); };
    _vfs.xGetLastError = [](sqlite3_vfs* v, int s, char* o) { return real(v)->xGetLastError(real(v), s, o); };
    _vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* o) {
      return real(v)->xCurrentTimeInt64(real(v), o);
    };
    _registered = sqlite3_vfs_register(&_vfs, /*makeDflt=*/1) == SQLITE_OK;
  }
  // Files opened meanwhile must be closed first.
  ~WatchedVfs() {
    if (_registered) {
      sqlite3_vfs_register(_real, /*makeDflt=*/1);
      sqlite3_vfs_unregister(&_vfs);
    }
    watcher_slot() = nullptr;
  }
  WatchedVfs(const WatchedVfs&) = delete;
  WatchedVfs& operator=(const WatchedVfs&) = delete;
  bool registered() const { return _registered; }

 private:
  // SQLite allocates szOsFile bytes and runs no constructor: the real
  // file lies right behind this header.
  struct WatchedFile {
    sqlite3_file base;
    sqlite3_file* inner;
    bool log;
  };
  static sqlite3_vfs* real(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }
  static sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file)->inner; }
  static Watcher& watcher_slot() {
    static Watcher watcher;
    return watcher;
  }
  static void tell(sqlite3_file* file, Op op, sqlite3_int64 offset) {
    if (watcher_slot()) watcher_slot()(FileOp{op, file, reinterpret_cast<WatchedFile*>(file)->log, offset});
  }
  static int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    static const sqlite3_io_methods methods = {
        2,
        [](sqlite3_file* f) {
          const int rc = inner(f)->pMethods->xClose(inner(f));
          f->pMethods = nullptr;
          return rc;
        },
        [](sqlite3_file* f, void* o, int n, sqlite3_int64 at) { return inner(f)->pMethods->xRead(inner(f), o, n, at); },
        [](sqlite3_file* f, const void* d, int n, sqlite3_int64 at) {
          tell(f, Op::WRITE, at);
          return inner(f)->pMethods->xWrite(inner(f), d, n, at);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
          tell(f, Op::TRUNCATE, 0);
          return inner(f)->pMethods->xTruncate(inner(f), size);
        },
        [](sqlite3_file* f, int flags) {
          tell(f, Op::SYNC, 0);
          return inner(f)->pMethods->xSync(inner(f), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
        [](sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); },
        [](sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); },
        [](sqlite3_file* f, int* o) { return inner(f)->pMethods->xCheckReservedLock(inner(f), o); },
        [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
        [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
        [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
        [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
          return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
          return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
        },
        [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
        [](sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); },
        nullptr,
        nullptr,
    };
    auto* watched = reinterpret_cast<WatchedFile*>(file);
    watched->base.pMethods = nullptr;
    watched->inner = reinterpret_cast<sqlite3_file*>(watched + 1);
    watched->inner->pMethods = nullptr;
    watched->log = name != nullptr && std::string_view(name).ends_with("-wal");
    const int rc = real(vfs)->xOpen(real(vfs), name, watched->inner, flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    if (watched->inner->pMethods != nullptr) watched->base.pMethods = &methods;
    return rc;
  }

  sqlite3_vfs* _real;
  sqlite3_vfs _vfs{};
  bool _registered = false;
};

}  // namespace vorna::testing
