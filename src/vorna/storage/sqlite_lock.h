#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "vorna/base/owned_mutex.h"

namespace vorna::storage {

// Timing of one thread's use of an InstrumentedRLock, in nanoseconds of the
// monotonic clock. Written and read only by the thread it belongs to.
struct ThreadLockStats {
  std::int64_t depth = 0;         // measured levels currently held
  std::int64_t entered_ns = 0;    // when the current outermost hold began
  std::int64_t wait_ns = 0;       // waiting in outermost acquisitions that succeeded
  std::int64_t hold_ns = 0;       // outermost acquisition to matching release
  std::int64_t acquisitions = 0;  // outermost acquisitions that succeeded
};

// The re-entrant lock that serialises all work on one SQLite store's
// connection. For every thread it behaves as a plain re-entrant lock; a thread
// that opts in with measure_current_thread() additionally accumulates, for
// itself alone, its wait and hold times and its outermost acquisitions.
// A release by a thread that does not hold the lock throws LockOwnershipError.
// Owned by its store; every member may be called from any thread.
class InstrumentedRLock {
 public:
  InstrumentedRLock() = default;
  InstrumentedRLock(const InstrumentedRLock&) = delete;
  InstrumentedRLock& operator=(const InstrumentedRLock&) = delete;

  // Opts the calling thread in to timing; a second call keeps the totals.
  void measure_current_thread();

  // Takes one level. `blocking` false tries once; otherwise waits at most
  // `timeout` seconds (negative: no limit). True when the level was taken; a
  // failed attempt changes no statistics.
  bool acquire(bool blocking = true, double timeout = -1);
  // Gives back one level. Throws LockOwnershipError when the calling thread
  // does not hold the lock (its statistics stay unchanged).
  void release();

  // (wait seconds, hold seconds, acquisitions) of the calling thread;
  // (0.0, 0.0, 0) for a thread that never opted in.
  std::tuple<double, double, std::int64_t> thread_totals() const;

  bool held_by_current_thread() const { return _lock.held_by_current_thread(); }
  // OwnedRecursiveMutex::others_waiting and hand_over; a hand-over counts
  // as one hold in the calling thread's timing.
  bool others_waiting() const { return _lock.others_waiting(); }
  bool hand_over() { return _lock.hand_over(); }

  // Lockable, so std::unique_lock / std::scoped_lock can guard a scope.
  void lock() { acquire(); }
  void unlock() { release(); }
  bool try_lock() { return acquire(false); }

 private:
  // The calling thread's record, or null when it is not measured. Lookups
  // and opt-ins are safe against each other through _registry_mutex, held
  // only for the container operation.
  ThreadLockStats* measured_record() const;

  OwnedRecursiveMutex _lock;
  mutable std::shared_mutex _registry_mutex;
  std::unordered_set<std::thread::id> _measured;
  std::unordered_map<std::thread::id, std::unique_ptr<ThreadLockStats>> _state;
};

// Holds one level of an InstrumentedRLock for a scope.
class LockScope {
 public:
  explicit LockScope(InstrumentedRLock& lock) : _lock(lock) { _lock.acquire(); }
  ~LockScope() { _lock.release(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  InstrumentedRLock& _lock;
};

}  // namespace vorna::storage
