#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace vorna::storage {

// The files a store at `db_path` owns: the store itself, SQLite's side files
// ("-wal", "-shm", "-journal"), the store lock, the cold archive sidecar
// (".cold") with its own SQLite side files, the sidecar a data-key rotation
// re-sealed (".cold-rekeyed") with its side files, and the store an import or
// restore builds before it puts it in place (".import-tmp", with its SQLite
// side files and its cold sidecar). Each is listed under the path as
// given and, when it differs, under the path with its links resolved
// (SQLite and the lock may name either). None of them need exist.
std::vector<std::filesystem::path> store_owned_files(const std::filesystem::path& db_path);

// Whether `path` names one of the files the store at `db_path` owns:
// compared with links resolved and, when both exist, by identity, so a hard
// link or a second name is caught.
bool names_store_file(const std::filesystem::path& path, const std::filesystem::path& db_path);

// The store that owns `path` as one of its side files (its lock, a SQLite
// side file, the cold sidecar or one of the sidecar's side files, an
// import's staged store or one of its files), when that store exists; nothing when `path` is no such file. A store's own path is
// not a side file: the answer for it is nothing.
std::optional<std::filesystem::path> store_owning_side_file(const std::filesystem::path& path);

// Where an import or restore into the store at `db_path` builds the new
// store, beside it and on its file system: "<db_path>.import-tmp".
std::filesystem::path import_staging_path(const std::filesystem::path& db_path);

// Removes the staged store of an import or restore into the store at
// `db_path`, with its side files, each when it exists. Never throws: a file
// that cannot be removed is left, and the next one is tried.
void remove_import_staging(const std::filesystem::path& db_path) noexcept;

// Removes what an import or restore into the store at `db_path` that is
// gone (killed outright) left staged beside it: sealed rows, or the rows in
// the clear for a plaintext import. An import holds the store's lock for
// its whole run, so the staging is removed only under that lock: with
// `lock_held`, the caller holds it; else it is taken here for the sweep
// alone, and a holder (a running import, or a daemon) leaves everything as
// it is. Taking the lock here drops this process's SQLite locks on the
// store when it is released (see StoreLock): without `lock_held`, call it
// before the store is opened. Answers whether staged files were found and
// removed. Never throws.
bool sweep_dead_import_staging(const std::filesystem::path& db_path, bool lock_held) noexcept;

// Takes away again the write-ahead log and its index ("-wal", "-shm") that
// a command reading a stopped store made beside it. A read-only connection
// to a store in WAL mode makes the two files when they are missing and
// cannot remove them as it closes, so a backup or an export of a stopped
// store would leave an empty log and a 32 KB index beside it. Made before
// the command opens the store; when it goes (every connection of the
// command to the store closed by then), a connection that may write opens
// the store and closes again, which removes the two files as SQLite's last
// connection to a store does: only when it can take the store exclusively,
// that is when no other connection in any process has the store open.
// Nothing is done when either file was there before, when the log holds
// frames by then (a writer came meanwhile), or when the store cannot be
// opened for writing; nothing is written to the store. An empty log and an
// index that no program holds, found beside the store when it is made, are
// what such a command killed before its end left: they are taken away the
// same way first (and again when it goes). Never throws. One owner; not
// copyable.
class ReaderSideFiles {
 public:
  explicit ReaderSideFiles(std::filesystem::path db_path) noexcept;
  ~ReaderSideFiles();
  ReaderSideFiles(const ReaderSideFiles&) = delete;
  ReaderSideFiles& operator=(const ReaderSideFiles&) = delete;

  // Leaves the two files to whoever opened the store for good (a daemon
  // that started on it): nothing is done when this goes.
  void release() noexcept { _were_absent = false; }

 private:
  std::filesystem::path _db_path;
  bool _were_absent = false;  // neither file was there when it was made
};

}  // namespace vorna::storage
