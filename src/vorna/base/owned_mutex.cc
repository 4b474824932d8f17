/*
 * Implements a re-entrant lock as an owner and a depth guarded by a short-lived inner mutex, so
 * that mutex is never held while the caller does its work. A depth of zero means free, and the
 * owner counts only while the depth is above zero. Blocked threads sleep on `_cv`, while `_taken`
 * tells a thread in hand_over that a waiter got in or gave up.
 */
#include "vorna/base/owned_mutex.h"

#include <cmath>

namespace vorna {

bool OwnedRecursiveMutex::wait_free(std::unique_lock<std::mutex>& guard,
                                    const std::chrono::steady_clock::time_point* deadline) {
  if (_depth == 0) return true;
  ++_waiting;
  const auto free = [this] { return _depth == 0; };
  const bool got = deadline ? _cv.wait_until(guard, *deadline, free) : (_cv.wait(guard, free), true);
  --_waiting;
  // `guard` stays locked from here until the caller has set owner and depth, so a thread woken by
  // `_taken` finds the new owner already in place.
  if (got) ++_taken_by_waiters;
  _taken.notify_all();
  return got;
}

void OwnedRecursiveMutex::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_depth > 0 && _owner == me) {
    ++_depth;
    return;
  }
  wait_free(guard);
  _owner = me;
  _depth = 1;
}

bool OwnedRecursiveMutex::try_lock_for(std::chrono::duration<double> timeout) {
  double seconds = timeout.count();
  // NaN fails every comparison and would slip past the checks below, so it becomes a plain try.
  if (std::isnan(seconds)) seconds = 0.0;
  // A wait of more than a few decades is a wait forever; capping it here
  // also keeps the deadline arithmetic from overflowing.
  if (seconds < 0.0 || seconds > 1e9) {
    lock();
    return true;
  }
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_depth > 0 && _owner == me) {
    ++_depth;
    return true;
  }
  if (_depth > 0) {
    if (seconds == 0.0) return false;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    if (!wait_free(guard, &deadline)) return false;
  }
  _owner = me;
  _depth = 1;
  return true;
}

void OwnedRecursiveMutex::unlock() {
  const auto me = std::this_thread::get_id();
  {
    std::lock_guard guard(_m);
    if (_depth == 0 || _owner != me) {
      throw LockOwnershipError("cannot release un-acquired lock");
    }
    if (--_depth > 0) return;
    _owner = std::thread::id();
  }
  // Notified after the inner mutex is released, so the woken thread need not block on it at once.
  _cv.notify_one();
}

bool OwnedRecursiveMutex::held_by_current_thread() const {
  std::lock_guard guard(_m);
  return _depth > 0 && _owner == std::this_thread::get_id();
}

bool OwnedRecursiveMutex::is_locked() const {
  std::lock_guard guard(_m);
  return _depth > 0;
}

std::size_t OwnedRecursiveMutex::depth() const {
  std::lock_guard guard(_m);
  return _depth;
}

bool OwnedRecursiveMutex::others_waiting() const {
  std::lock_guard guard(_m);
  return _waiting > 0;
}

bool OwnedRecursiveMutex::hand_over() {
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_depth == 0 || _owner != me) throw LockOwnershipError("cannot hand over an un-acquired lock");
  if (_waiting == 0) return false;
  const std::size_t depth = _depth;
  // A count rather than a flag: the waiter may take and release the lock before this thread runs
  // again, and the changed count still shows it.
  const std::uint64_t taken_before = _taken_by_waiters;
  _owner = std::thread::id();
  _depth = 0;
  _cv.notify_all();
  _taken.wait(guard, [&] { return _taken_by_waiters != taken_before || _waiting == 0; });
  // The waiter may still hold the lock, so this thread now queues like any other. A depth of 2 is
  // then restored in one step.
  wait_free(guard);
  _owner = me;
  _depth = depth;
  return true;
}

}  // namespace vorna
