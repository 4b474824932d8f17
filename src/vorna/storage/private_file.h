#pragma once

// Writing files that hold memories: private permissions and a whole-file
// replace that a crash cannot tear.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::storage {

// Creates `dir` and every missing ancestor, each new directory with mode
// 0700; directories that exist are left as they are. Throws
// std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Creates an empty file at `path` with mode 0600 when none exists, so that a
// database opened on it afterwards, and the -wal and -shm files SQLite derives
// from it, are private. An existing file keeps its mode; every failure is
// left to the open that follows, which reports it in its own words.
void create_private_file(const std::filesystem::path& path) noexcept;

// Replaces the content of `path` with `bytes`: the missing parent
// directories are created (0700), the bytes go to a temporary sibling
// created with mode 0600, which is flushed to disk and then renamed over
// `path`. A failure at any step leaves a file already at `path` as it was
// and removes the temporary file. Throws std::filesystem::filesystem_error.
void write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of the file at `path`. Throws
// std::filesystem::filesystem_error when it cannot be opened or read
// (a directory included).
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace vorna::storage
