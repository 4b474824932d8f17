#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vorna::storage {

// The pages a database's write-ahead log holds frames of, read from the
// log's file: every page a checkpoint of it can write into the database.
struct WalPages {
  // False for an empty or missing log, which holds no frame.
  bool has_header = false;
  std::uint32_t page_size = 0;
  // The first of the log's salts: each restart of the log adds one to it,
  // so a log whose salt is the one expected was not restarted meanwhile.
  std::uint32_t salt1 = 0;
  // The page numbers of every frame in the file from the first one asked
  // for, whether or not a commit covers it yet, each once, in ascending
  // order.
  std::vector<std::uint32_t> pages;
  // The frames the file holds, counted from its first.
  std::uint64_t frames = 0;
  // The frames up to the log's last commit under its present salt. Until
  // the log is restarted these stay as they are; the frames after them (a
  // transaction under way or rolled back, or an older log's) are written
  // over, so a later reading starts here.
  std::uint64_t committed_frames = 0;
};

// Reads `size` bytes of a log from `read(offset, into, count)` (false when
// they could not be read), its header and the frames from `first_frame` on,
// which must be no later than the committed_frames of an earlier reading of
// the same log: its committed frames stay as they are until the log is
// restarted, so such a reader reads only what was written since. Nothing when the bytes are no
// log: a bad magic number, version or page size, or a header cut short.
std::optional<WalPages> wal_pages(std::uint64_t size,
                                  const std::function<bool(std::uint64_t, unsigned char*, std::size_t)>& read,
                                  std::uint64_t first_frame = 0);

// wal_pages of the log file at `path`; a missing or empty file is a log
// without a header. Nothing when the file cannot be read or is no log.
std::optional<WalPages> read_wal_pages(const std::filesystem::path& path, std::uint64_t first_frame = 0);

}  // namespace vorna::storage
