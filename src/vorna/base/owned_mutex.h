#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "vorna/base/error.h"

namespace vorna {

// Thrown when a thread releases a lock it does not hold.
class LockOwnershipError : public StateError {
 public:
  using StateError::StateError;
};

// A re-entrant mutex that knows its owner and depth, so that a release by a
// thread that does not hold it is refused (LockOwnershipError) instead of
// being undefined behaviour, as it is for std::recursive_timed_mutex.
// Thread-safety: all members may be called from any thread.
class OwnedRecursiveMutex {
 public:
  void lock();
  // False when the lock could not be taken within `timeout` (a negative
  // timeout waits forever; zero only tries).
  bool try_lock_for(std::chrono::duration<double> timeout);
  bool try_lock() { return try_lock_for(std::chrono::duration<double>(0)); }
  // Throws LockOwnershipError when the calling thread does not hold it.
  void unlock();

  bool held_by_current_thread() const;
  bool is_locked() const;
  // Acquisitions of the current owner not yet released (0 when free).
  std::size_t depth() const;

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::thread::id _owner;
  std::size_t _depth = 0;
};

}  // namespace vorna
