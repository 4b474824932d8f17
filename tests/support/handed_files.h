#pragma once

// What tests look at of a file handed to a helper process (HandedRelease):
// which descriptors the helper holds, and its end.

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorna::testing {

// What the descriptors of the process `pid` refer to, as (device, inode)
// pairs; empty when the process is gone.
inline std::vector<std::pair<dev_t, ino_t>> files_held_by(pid_t pid) {
  std::vector<std::pair<dev_t, ino_t>> held;
  std::error_code ec;
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0) held.emplace_back(info.st_dev, info.st_ino);
  }
  return held;
}

// Whether the process `pid` holds a descriptor of the file `fd` refers to.
inline bool holds_file_of(pid_t pid, int fd) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return false;
  for (const auto& [dev, ino] : files_held_by(pid)) {
    if (dev == mine.st_dev && ino == mine.st_ino) return true;
  }
  return false;
}

// A descriptor that becomes readable once the process `pid` has ended;
// -1 when it is gone already or cannot be watched.
inline int watch_end_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the end `watch` reports, at most `limit_ms` (a bound for a
// helper that never ends, not a measure); true once it ended.
inline bool ended(int watch, int limit_ms = 120000) {
  struct pollfd entry {watch, POLLIN, 0};
  return ::poll(&entry, 1, limit_ms) == 1;
}

}  // namespace vorna::testing
