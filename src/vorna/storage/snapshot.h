#pragma once

// Online copies of a live store: everything that reads a whole store for
// safekeeping (a backup, a backup run, an export) reads such a copy instead
// of the store the daemon keeps writing.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

// What one snapshot took.
struct SnapshotStats {
  std::int64_t pages = 0;  // source main file size / 4096, rounded down (a nominal page count)
  std::int64_t bytes = 0;  // size of the snapshot file written
  double seconds = 0.0;    // wall time of the copy, rounded to 0.1 s

  // {"pages": ..., "bytes": ..., "seconds": ...}, in that order.
  Json to_json() const;
};

// Copies the live SQLite store at `db_path` (changes held in its write-ahead
// log included) into a fresh database at `snapshot_path` while writers of
// the store go on: a store in WAL mode whose log holds no frames is copied
// as its main file, read whole inside one read transaction (which keeps
// checkpoints off that file); any other through SQLite's online backup in
// one step. A store that no program has open is read without making,
// writing or locking anything beside it (stopped_store_read_uri; a read-only
// folder among them), and read again as below when one of its files
// changed meanwhile. Otherwise the source is opened read-only on its plain
// path (no URI, so no character of the path changes what is opened), each
// connection waiting up to 60 s for a lock.
// Creates the snapshot's directory (0700 for new ones) and removes any
// snapshot, "-wal", "-shm" and "-journal" left at `snapshot_path` first; the new
// snapshot file is created 0600, so the copy and SQLite's side files are
// private. `snapshot_path` must name a file other than the store and its
// side files.
// Throws FileNotFoundError ("store not found: " + db_path) before touching
// anything when nothing exists at `db_path`; std::filesystem::filesystem_error
// for the directory or a leftover; SnapshotWriteError when the snapshot
// cannot be created or written (a full disk at its folder among them);
// storage::SqliteError for a store that cannot be read (Error when the
// store's own disk has no room for its log's index); InterruptedError
// when an interrupt is asked for (between two pieces of the copy). A failed
// or interrupted snapshot may leave a partial file: callers always call
// discard_snapshot on their snapshot path. Runs in the calling thread; two
// snapshots of one store may run at once into different paths.
SnapshotStats snapshot_store(const std::filesystem::path& db_path,
                             const std::filesystem::path& snapshot_path);

// The store's main file held as it stands, for reading in place of a
// snapshot: a read transaction on the store, begun while its write-ahead log
// held no frames, keeps every checkpoint off the main file while it lasts
// (what writers commit meanwhile stays in the log), so the main file's bytes
// are the store as committed when the hold began, as a snapshot would copy
// them. Connections opened on uri() (read-only and immutable: they read the
// main file alone, never the log, and take no lock of their own) read that
// state, and only while the hold lasts; they close before it ends. They are
// SQLite's own connections, which leave the hold's locks in place when they
// close. Holding does not stop the store's writers; its log only grows
// until the hold ends. One owner; not movable.
class HeldMainFile {
 public:
  // The hold, or null when the store is not in that state (not in WAL mode,
  // or its log holds frames), when no program has it open and a log or an
  // index lies beside it (which the hold would rebuild or leave), or when it
  // cannot be opened or read: a snapshot is the way then, and it reports
  // what is wrong with the store.
  static std::unique_ptr<HeldMainFile> hold(const std::filesystem::path& db_path) noexcept;
  ~HeldMainFile();
  HeldMainFile(const HeldMainFile&) = delete;
  HeldMainFile& operator=(const HeldMainFile&) = delete;

  // The SQLite URI that opens the held main file read-only and immutable.
  const std::string& uri() const noexcept { return _uri; }

  // What a snapshot of the held main file would have been: its pages and
  // bytes (those of the main file, as a copy of it holds them) and the
  // seconds the hold took to take, rounded to 0.1 s.
  SnapshotStats stats() const;

  // Whether the store's path still names the file held: false once another
  // file took its place (a connection opened on uri() since may have read
  // that one), or when the path cannot be looked up.
  bool still_in_place() const noexcept;

 private:
  HeldMainFile(Connection source, std::string path, std::string uri, dev_t device, ino_t inode, double seconds)
      : _source(std::move(source)),
        _path(std::move(path)),
        _uri(std::move(uri)),
        _device(device),
        _inode(inode),
        _seconds(seconds) {}

  Connection _source;  // holds the read
  std::string _path;
  std::string _uri;
  dev_t _device;
  ino_t _inode;
  double _seconds;  // taking the hold
};

// The snapshot could not be written: its folder is full, or the file cannot
// be created or written there. The message names the snapshot's path, so
// the user sees that the destination, not the store, failed.
class SnapshotWriteError : public Error {
 public:
  using Error::Error;
};

// Removes the snapshot at `snapshot_path` and its "-wal", "-shm" and
// "-journal" files, in that order, each when it exists. Never throws: a file that cannot be
// tested or removed is left and the next one is still tried (callers that
// must know test for the snapshot file afterwards).
void discard_snapshot(const std::filesystem::path& snapshot_path) noexcept;

// The folder an export or a backup stages its temporaries in, beside its
// output ("<name>.snapshot-tmp.db" with SQLite's side files, an export's
// "<name>.body-tmp"), held from before the first temporary is made until the
// last is gone. Entering a folder that no other command holds first removes
// what runs killed outright left there: every regular file named
// "*.snapshot-tmp.db", "*.snapshot-tmp.db-wal", "-shm" or "-journal", or
// "*.body-tmp", and the temporary of an atomic write whose writer is gone
// (a backup container killed before its rename), except the files of `keep`
// (the store being read). A folder
// held by a running command is swept by nobody, so two commands staging in
// one folder never remove each other's files. Holding is an advisory lock on
// the folder itself, shared among holders and released when the holder goes
// or its process dies. A folder that does not exist or cannot be opened is
// neither swept nor held. Never throws. Move-only; one owner.
class StagingFolder {
 public:
  StagingFolder(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& keep);
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) noexcept = default;

  // The names of the files the entry removed.
  const std::vector<std::string>& removed() const noexcept { return _removed; }

 private:
  UniqueFd _fd;
  std::vector<std::string> _removed;
};

}  // namespace vorna::storage
