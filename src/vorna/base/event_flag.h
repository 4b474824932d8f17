#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

  // Waits at most `seconds` (0 or less: does not wait) for the flag; returns
  // whether it is set.
  bool wait_for(double seconds) const {
    std::unique_lock lock(_mutex);
    if (seconds <= 0) return is_set();
    return _cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return is_set(); });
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
