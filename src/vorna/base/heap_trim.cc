/*
 * Measures the process's resident memory and returns memory to the system, either as page ranges
 * inside a block or as the heap's free pages. The trimmer keeps one atomic baseline, lowered by
 * smaller readings and replaced after each trim. A call compares a fresh reading with it before
 * taking the lock, then reads again under the lock, so callers racing on the same growth trim
 * once.
 */
#include "vorna/base/heap_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace vorna {

void zero_untouched(void* begin, void* end) noexcept {
  auto* const from = static_cast<unsigned char*>(begin);
  auto* const to = static_cast<unsigned char*>(end);
  if (to <= from) return;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const auto page = static_cast<std::uintptr_t>(page_size > 0 ? page_size : 4096);
  const auto first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) / page * page;
  const auto last = reinterpret_cast<std::uintptr_t>(to) / page * page;
  // No whole page lies inside. With 4096-byte pages, addresses 10 to 100 give first 4096 and last
  // 0.
  if (first >= last) {
    std::memset(from, 0, static_cast<std::size_t>(to - from));
    return;
  }
  auto* const inner_begin = reinterpret_cast<unsigned char*>(first);
  auto* const inner_end = reinterpret_cast<unsigned char*>(last);
  std::memset(from, 0, static_cast<std::size_t>(inner_begin - from));
  // Private anonymous pages given back read as zeros from then on.
  if (::madvise(inner_begin, last - first, MADV_DONTNEED) != 0) {
    std::memset(inner_begin, 0, last - first);
  }
  std::memset(inner_end, 0, static_cast<std::size_t>(to - inner_end));
}

std::optional<std::size_t> resident_bytes_at(int statm_fd) {
  if (statm_fd < 0) return std::nullopt;
  char text[128];
  // Reading at offset 0 leaves the descriptor's own position alone. The text gets no terminating
  // zero, so `end` bounds the parsing.
  const ssize_t got = ::pread(statm_fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  // "size resident shared text lib data dt", in pages.
  const char* const end = text + got;
  const char* at = text;
  while (at < end && *at != ' ') ++at;
  if (at == end) return std::nullopt;
  ++at;
  std::size_t pages = 0;
  const auto [stop, error] = std::from_chars(at, end, pages);
  if (error != std::errc() || stop == at) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  return pages * static_cast<std::size_t>(page > 0 ? page : 4096);
}

std::optional<std::size_t> resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  const auto bytes = resident_bytes_at(fd);
  if (fd >= 0) ::close(fd);
  return bytes;
}

void HeapTrimmer::default_trim() { ::malloc_trim(0); }

// The baseline is read through `_resident`, so that member must stay declared before
// `_after_last`. An unreadable start counts as 0.
HeapTrimmer::HeapTrimmer(std::size_t step, Resident resident, Trim trim)
    : _step(step), _resident(std::move(resident)), _trim(std::move(trim)), _after_last(_resident().value_or(0)) {}

bool HeapTrimmer::trim_if_grown() {
  const auto now = _resident();
  if (!now) return false;
  // The growth counts from the least seen since the last trim: the bytes
  // may fall after it (or after construction) as memory is let go.
  std::size_t low = _after_last.load(std::memory_order_relaxed);
  // A failed exchange reloads `low`, so a lower value from another thread is kept. After a
  // successful one `low` still holds the old, higher value, and the test below returns false.
  while (*now < low && !_after_last.compare_exchange_weak(low, *now, std::memory_order_relaxed)) {
  }
  if (*now < low + _step) return false;
  std::unique_lock lock(_trimming, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Another caller may have trimmed since the reading above.
  const auto before = _resident();
  if (!before || *before < _after_last.load(std::memory_order_relaxed) + _step) return false;
  _trim();
  // If the new reading fails, the one from before the trim becomes the baseline.
  _after_last.store(_resident().value_or(*before), std::memory_order_relaxed);
  return true;
}

}  // namespace vorna
