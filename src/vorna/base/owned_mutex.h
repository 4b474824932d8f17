#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
  // Whether another thread waits for it now (a snapshot).
  bool others_waiting() const;
  // For the owning thread, between two steps of a long hold: when another
  // thread waits for it, lets every level the caller holds go, waits until
  // a waiting thread has taken it (or none waits any more), and takes it
  // back at the depth it had; true then. False at once, changing nothing,
  // when none waits. Throws LockOwnershipError when the caller does not
  // hold it. (A plain release and re-take would most often take it straight
  // back before the woken waiter runs.)
  bool hand_over();

 private:
  // Waits, under `guard`, for the lock to be free, counting the caller
  // among the waiters meanwhile; false when `deadline` passed first.
  bool wait_free(std::unique_lock<std::mutex>& guard,
                 const std::chrono::steady_clock::time_point* deadline = nullptr);

  mutable std::mutex _m;
  std::condition_variable _cv;
  std::condition_variable _taken;  // a waiter took the lock, or one stopped waiting
  std::thread::id _owner;
  std::size_t _depth = 0;
  std::size_t _waiting = 0;            // under _m
  std::uint64_t _taken_by_waiters = 0;  // under _m
};

}  // namespace vorna
