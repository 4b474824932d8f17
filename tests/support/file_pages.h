#pragma once

// What the system's page cache holds of one file and has not yet written to
// disk, from the kernel's own count (the cachestat call).

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vorna/base/fd.h"

namespace vorna::testing {

struct UnwrittenPages {
  std::int64_t dirty = 0;      // changed and not yet handed to the disk
  std::int64_t writeback = 0;  // on their way to the disk
  std::int64_t all() const { return dirty + writeback; }
};

// The pages of `path` not yet written; nullopt where the kernel does not
// count them for a file (older than 6.5) or the file cannot be opened.
inline std::optional<UnwrittenPages> unwritten_pages(const std::filesystem::path& path) {
#ifdef __NR_cachestat
  constexpr long kCachestat = __NR_cachestat;
#else
  constexpr long kCachestat = 451;
#endif
  struct Range {
    std::uint64_t off = 0, len = 0;
  } range;
  struct Stat {
    std::uint64_t cache = 0, dirty = 0, writeback = 0, evicted = 0, recently_evicted = 0;
  } stat;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || ::syscall(kCachestat, fd.get(), &range, &stat, 0) != 0) return std::nullopt;
  return UnwrittenPages{static_cast<std::int64_t>(stat.dirty), static_cast<std::int64_t>(stat.writeback)};
}

}  // namespace vorna::testing
