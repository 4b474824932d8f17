#pragma once

// Writing files that hold memories or secrets: private permissions and a
// whole-file replace that a crash cannot tear.

#include <filesystem>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// Creates `dir` and every missing ancestor, each new directory with mode
// 0700; directories that exist are left as they are. Throws
// std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

// Narrows an existing directory of this system's own to mode 0700: only
// when `dir` is a real directory (not a link) owned by this process's user
// whose every entry is a file or directory owned by that user and named as
// one of ours (`ours(name)`). A directory that holds anything else, or that
// another user owns, is left as it is: it may be one the user shares.
// True when the mode was changed. Never throws.
bool tighten_private_directory(const std::filesystem::path& dir,
                               const std::function<bool(std::string_view name)>& ours) noexcept;

// Creates an empty file at `path` with mode 0600 when none exists, so that a
// database opened on it afterwards, and the -wal and -shm files SQLite derives
// from it, are private. An existing file keeps its mode; every failure is
// left to the open that follows, which reports it in its own words.
void create_private_file(const std::filesystem::path& path) noexcept;

// Replaces the content of `path` with `bytes`: the bytes go to a temporary
// sibling created exclusively (O_EXCL) with mode 0600, which is written,
// flushed to disk and renamed over `path`; then the directory is flushed, so
// the rename survives a crash. Missing parent directories are created
// (0700) when `create_parents` is true. A failure at any step leaves a file
// already at `path` as it was and removes the temporary file. Throws
// std::filesystem::filesystem_error naming the step and the path.
// Thread-safe: concurrent writers of one path each leave a whole file (the
// last rename wins).
void write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   bool create_parents = true);

// Whether `name` is a temporary that write_private_file_atomically leaves
// when its writer is killed mid-write ("<file>.tmp-<pid>-<8 hex digits>")
// and that writer's process is gone. A temporary of a process that may still
// run is not.
bool is_dead_writers_temporary(std::string_view name);

// The whole content of the file at `path`. Throws
// std::filesystem::filesystem_error when it cannot be opened or read
// (a directory included).
std::string read_whole_file(const std::filesystem::path& path);

// The whole content of the file at `path` when it holds at most `max_bytes`,
// nothing when it holds more; at most `max_bytes` + 1 bytes are ever read,
// so a huge or endless file costs no more than that. Throws
// std::filesystem::filesystem_error when it cannot be opened or read (a
// directory included).
std::optional<std::string> read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace vorna
