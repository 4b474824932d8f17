/*
 * Adds per-thread timing to a re-entrant lock. Both acquire and release first look up the calling
 * thread's record under the registry mutex, let go of that mutex, and only then work on the
 * wrapped lock, so a long wait for the lock never blocks the registry. Only the outermost measured
 * level touches the times and the count; nested levels just move the depth.
 */
#include "vorna/storage/sqlite_lock.h"

#include <chrono>
#include <mutex>

namespace vorna::storage {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void InstrumentedRLock::measure_current_thread() {
  std::unique_lock guard(_registry_mutex);
  auto id = std::this_thread::get_id();
  // The record exists before the id counts as measured.
  if (_state.find(id) == _state.end()) _state.emplace(id, std::make_unique<ThreadLockStats>());
  _measured.insert(id);
}

ThreadLockStats* InstrumentedRLock::measured_record() const {
  std::shared_lock guard(_registry_mutex);
  auto id = std::this_thread::get_id();
  if (_measured.find(id) == _measured.end()) return nullptr;
  // The pointer stays valid after the guard is gone: the record is held by a unique_ptr, so growth
  // of the map does not move it, and no member erases it.
  return _state.at(id).get();
}

bool InstrumentedRLock::acquire(bool blocking, double timeout) {
  auto take = [&] {
    if (!blocking) return _lock.try_lock();
    if (timeout < 0) {
      _lock.lock();
      return true;
    }
    return _lock.try_lock_for(std::chrono::duration<double>(timeout));
  };
  ThreadLockStats* record = measured_record();
  if (record == nullptr) return take();
  if (record->depth != 0) {
    bool ok = take();
    if (ok) ++record->depth;
    return ok;
  }
  std::int64_t start = now_ns();
  if (!take()) return false;
  std::int64_t entered = now_ns();
  record->depth = 1;
  record->entered_ns = entered;
  // Added only after success: a wait from 100 to 130 ns adds 30, a timed-out one nothing.
  record->wait_ns += entered - start;
  ++record->acquisitions;
  return true;
}

void InstrumentedRLock::release() {
  ThreadLockStats* record = measured_record();
  // A thread that does not hold the lock has depth 0 here, so its statistics
  // stay as they are when the wrapped lock refuses the release below.
  if (record != nullptr && _lock.held_by_current_thread()) {
    if (record->depth == 1) record->hold_ns += now_ns() - record->entered_ns;
    // A holder has depth 0 for levels taken before it opted in; these go unrecorded.
    if (record->depth != 0) --record->depth;
  }
  _lock.unlock();
}

std::tuple<double, double, std::int64_t> InstrumentedRLock::thread_totals() const {
  std::shared_lock guard(_registry_mutex);
  auto it = _state.find(std::this_thread::get_id());
  if (it == _state.end()) return {0.0, 0.0, 0};
  const ThreadLockStats& s = *it->second;
  return {static_cast<double>(s.wait_ns) / 1e9, static_cast<double>(s.hold_ns) / 1e9,
          s.acquisitions};
}

}  // namespace vorna::storage
