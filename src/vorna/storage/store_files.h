#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace vorna::storage {

// The files a store at `db_path` owns: the store itself, SQLite's side files
// ("-wal", "-shm", "-journal"), the store lock, and the cold archive sidecar
// (".cold") with its own SQLite side files. Each is listed under the path as
// given and, when it differs, under the path with its links resolved
// (SQLite and the lock may name either). None of them need exist.
std::vector<std::filesystem::path> store_owned_files(const std::filesystem::path& db_path);

// Whether `path` names one of the files the store at `db_path` owns:
// compared with links resolved and, when both exist, by identity, so a hard
// link or a second name is caught.
bool names_store_file(const std::filesystem::path& path, const std::filesystem::path& db_path);

// The store that owns `path` as one of its side files (its lock, a SQLite
// side file, the cold sidecar or one of the sidecar's side files), when that
// store exists; nothing when `path` is no such file. A store's own path is
// not a side file: the answer for it is nothing.
std::optional<std::filesystem::path> store_owning_side_file(const std::filesystem::path& path);

}  // namespace vorna::storage
