#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace vorna {

// The process's resident bytes (from /proc/self/statm); nothing when they
// cannot be read.
std::optional<std::size_t> resident_bytes();
// The same, read from /proc/self/statm already open at `statm_fd` (read
// from its start, so one descriptor serves every reading).
std::optional<std::size_t> resident_bytes_at(int statm_fd);

// Sets the bytes [begin, end) of a block this process allocated to zero,
// handing the whole pages among them back to the system (they read as
// zeros and take no memory until written again) and writing zeros only
// into the parts of pages at either end. For room kept ahead in a large
// block that may never be used. Where the system refuses, the bytes are
// written.
void zero_untouched(void* begin, void* end) noexcept;

// Hands the heap's free pages back to the system (malloc_trim) once the
// process's resident bytes have grown by `step` since the last trim. The
// allocator keeps the pages of what a request allocated and freed among
// blocks still in use, however long the process then waits: a daemon
// that trims only at set points holds the leftovers of every request since
// the last one. Growth that is live data makes one trim that returns
// little, and the next trim waits for `step` more. `resident` and `trim`
// stand in for the process's own in tests.
// Thread-safe: callers that find a trim under way go on without one.
class HeapTrimmer {
 public:
  using Resident = std::function<std::optional<std::size_t>()>;
  using Trim = std::function<void()>;

  explicit HeapTrimmer(std::size_t step, Resident resident = resident_bytes, Trim trim = default_trim);

  // Trims when the resident bytes grew by `step` or more from the least
  // they were seen at since the last trim (since construction, before the
  // first); whether it trimmed.
  bool trim_if_grown();

 private:
  static void default_trim();

  const std::size_t _step;
  const Resident _resident;
  const Trim _trim;
  std::mutex _trimming;
  std::atomic<std::size_t> _after_last;  // the least resident bytes seen since the last trim
};

}  // namespace vorna
