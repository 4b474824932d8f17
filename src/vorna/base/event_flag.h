#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "vorna/base/error.h"

namespace vorna {

// A flag that threads set and clear and that others wait on, with a time-out:
// a stop request, a wake-up, a completion. Waiting returns as soon as the
// flag is set, at once when it already is.
// Thread-safety: every member from any thread.
class EventFlag {
 public:
  void set() noexcept {
    {
      std::lock_guard guard(_mutex);
      _set.store(true, std::memory_order_release);
    }
    _cv.notify_all();
  }
  void clear() noexcept {
    std::lock_guard guard(_mutex);
    _set.store(false, std::memory_order_release);
  }
  bool is_set() const noexcept { return _set.load(std::memory_order_acquire); }

  // Waits at most `seconds` for the flag; returns whether it is set. Zero
  // or less does not wait. A wait longer than the monotonic clock can
  // count from now (more than about a century), infinity included, waits
  // until the flag is set. Throws InvalidValueError for NaN, which is no
  // length of time; callers refuse such a setting where it is given.
  bool wait_for(double seconds) const {
    if (std::isnan(seconds)) throw InvalidValueError("a wait needs a number of seconds, not nan");
    const auto ready = [this] { return is_set(); };
    std::unique_lock lock(_mutex);
    if (seconds <= 0) return is_set();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // Half of what is left before the clock's end, so that the rounding of
    // the conversion below cannot carry the deadline past it.
    const double room = std::chrono::duration<double>(Clock::time_point::max() - now).count() / 2;
    if (!(seconds < room)) {
      _cv.wait(lock, ready);
      return true;
    }
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    return _cv.wait_until(lock, now + length, ready);
  }

  // Waits without a time-out until the flag is set.
  void wait() const {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [this] { return is_set(); });
  }

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  std::atomic<bool> _set{false};
};

}  // namespace vorna
