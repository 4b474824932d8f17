// The page numbers of a write-ahead log's frames.

#include "vorna/storage/wal_pages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vorna/base/fd.h"

namespace vorna::storage {

namespace {

constexpr std::uint64_t HEADER_BYTES = 32;
constexpr std::uint64_t FRAME_HEADER_BYTES = 24;
// The two values differ in the last bit, which gives the byte order of the log's checksums. The
// header fields are big-endian under both, so be32 reads either kind.
constexpr std::uint32_t MAGIC_LITTLE = 0x377f0682;
constexpr std::uint32_t MAGIC_BIG = 0x377f0683;
constexpr std::uint32_t FORMAT_VERSION = 3007000;

std::uint32_t be32(const unsigned char* at) noexcept {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

}  // namespace

std::optional<WalPages> wal_pages(std::uint64_t size,
                                  const std::function<bool(std::uint64_t, unsigned char*, std::size_t)>& read,
                                  std::uint64_t first_frame) {
  WalPages log;
  // No bytes at all is a valid log without a header, whereas 1 to 31 bytes are refused below.
  if (size == 0) return log;
  unsigned char header[HEADER_BYTES];
  if (size < HEADER_BYTES || !read(0, header, sizeof header)) return std::nullopt;
  const std::uint32_t magic = be32(header);
  const std::uint32_t page_size = be32(header + 8);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 4095 & 4094 is
  // not. The range test also keeps out 0, which would pass the bit test.
  if ((magic != MAGIC_LITTLE && magic != MAGIC_BIG) || be32(header + 4) != FORMAT_VERSION || page_size < 512 ||
      page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    return std::nullopt;
  }
  log.has_header = true;
  log.page_size = page_size;
  log.salt1 = be32(header + 16);
  const std::uint64_t frame_bytes = FRAME_HEADER_BYTES + page_size;
  // Rounds down, so a frame cut short is not counted: with 4096-byte pages a frame takes 4120
  // bytes, and a file of 8372 bytes holds 2.
  const std::uint64_t frames = (size - HEADER_BYTES) / frame_bytes;
  log.frames = frames;
  log.committed_frames = std::min(first_frame, frames);
  if (first_frame >= frames) return log;
  // The cap keeps a huge log from claiming memory up front; the list can still grow past it.
  log.pages.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(frames - first_frame, 1 << 20)));
  const std::uint32_t salt2 = be32(header + 20);
  bool present = true;
  for (std::uint64_t i = first_frame; i < frames; ++i) {
    unsigned char frame[FRAME_HEADER_BYTES];
    if (!read(HEADER_BYTES + i * frame_bytes, frame, sizeof frame)) return std::nullopt;
    // The frames of the present log carry its salts; the first that does
    // not is an older log's, and so is every frame after it.
    present = present && be32(frame + 8) == log.salt1 && be32(frame + 12) == salt2;
    // A nonzero second word marks a commit frame, which commits the frames before it as well.
    if (present && be32(frame + 4) != 0) log.committed_frames = i + 1;
    // A frame of page 0 is none SQLite wrote; it ends what a checkpoint
    // would read, but the frames after it are counted all the same.
    if (const std::uint32_t page = be32(frame); page != 0) log.pages.push_back(page);
  }
  // unique drops only neighbouring repeats, so the sort comes first: 5, 2, 5 becomes 2, 5, 5 and
  // then 2, 5.
  std::sort(log.pages.begin(), log.pages.end());
  log.pages.erase(std::unique(log.pages.begin(), log.pages.end()), log.pages.end());
  return log;
}

std::optional<WalPages> read_wal_pages(const std::filesystem::path& path, std::uint64_t first_frame) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno == ENOENT ? std::optional<WalPages>(WalPages{}) : std::nullopt;
  const int fd = file.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return wal_pages(static_cast<std::uint64_t>(info.st_size), [fd](std::uint64_t offset, unsigned char* into,
                                                                   std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd, into + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended early, as when it was truncated after fstat; the whole reading
      // then gives nothing.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }, first_frame);
}

}  // namespace vorna::storage
