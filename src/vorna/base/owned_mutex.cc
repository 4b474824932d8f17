#include "vorna/base/owned_mutex.h"

#include <cmath>

namespace vorna {

void OwnedRecursiveMutex::lock() {
  const auto me = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_depth > 0 && _owner == me) {
    ++_depth;
    return;
  }
  _cv.wait(guard, [this] { return _depth == 0; });
  _owner = me;
  _depth = 1;
}

bool OwnedRecursiveMutex::try_lock_for(std::chrono::duration<double> timeout) {
  double seconds = timeout.count();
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
    if (!_cv.wait_until(guard, deadline, [this] { return _depth == 0; })) return false;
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

}  // namespace vorna
