#include "vorna/base/shared_recursive_mutex.h"

#include <algorithm>
#include <vector>

#include "vorna/base/owned_mutex.h"

namespace vorna {

namespace {

// The shared holds of the calling thread, one entry per mutex it holds
// shared. Kept per thread so that a nested lock_shared never waits (a
// waiting writer would otherwise stop a reader that already holds the
// mutex) and so that lock can tell an upgrade from a first hold.
struct SharedHold {
  const SharedRecursiveMutex* mutex = nullptr;
  std::size_t depth = 0;
  // Taken while the thread held the mutex exclusively: it then counts as
  // part of that hold, not among the readers.
  bool inside_exclusive = false;
};

std::vector<SharedHold>& shared_holds() {
  thread_local std::vector<SharedHold> holds;
  return holds;
}

SharedHold* find_hold(const SharedRecursiveMutex* mutex) {
  auto& holds = shared_holds();
  auto it = std::find_if(holds.begin(), holds.end(), [mutex](const SharedHold& h) { return h.mutex == mutex; });
  return it == holds.end() ? nullptr : &*it;
}

void drop_hold(const SharedRecursiveMutex* mutex) {
  auto& holds = shared_holds();
  std::erase_if(holds, [mutex](const SharedHold& h) { return h.mutex == mutex; });
}

}  // namespace

void SharedRecursiveMutex::enter_exclusive(std::thread::id self) {
  _owner = self;
  _depth = 1;
}

void SharedRecursiveMutex::lock() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_owner == self) {
    ++_depth;
    return;
  }
  if (find_hold(this) != nullptr) {
    throw LockUpgradeError("a thread holding the lock shared asked for it exclusively; release the shared hold first");
  }
  ++_writers_waiting;
  _changed.wait(guard, [&] { return exclusive_free(); });
  --_writers_waiting;
  enter_exclusive(self);
}

bool SharedRecursiveMutex::try_lock() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard guard(_m);
  if (_owner == self) {
    ++_depth;
    return true;
  }
  if (find_hold(this) != nullptr || !exclusive_free()) return false;
  enter_exclusive(self);
  return true;
}

void SharedRecursiveMutex::unlock() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard guard(_m);
  if (_owner != self || _depth == 0) throw LockOwnershipError("unlock of a lock the calling thread does not hold exclusively");
  if (--_depth > 0) return;
  _owner = std::thread::id();
  // Shared holds taken inside the exclusive one outlive it as a reader's.
  if (SharedHold* hold = find_hold(this); hold != nullptr && hold->inside_exclusive) {
    hold->inside_exclusive = false;
    ++_readers;
  }
  _changed.notify_all();
}

void SharedRecursiveMutex::lock_shared() {
  if (SharedHold* hold = find_hold(this)) {
    ++hold->depth;
    return;
  }
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_owner == self) {
    shared_holds().push_back({this, 1, true});
    return;
  }
  _changed.wait(guard, [&] { return _owner == std::thread::id() && _writers_waiting == 0; });
  ++_readers;
  shared_holds().push_back({this, 1, false});
}

bool SharedRecursiveMutex::try_lock_shared() {
  if (SharedHold* hold = find_hold(this)) {
    ++hold->depth;
    return true;
  }
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard guard(_m);
  if (_owner == self) {
    shared_holds().push_back({this, 1, true});
    return true;
  }
  if (_owner != std::thread::id() || _writers_waiting != 0) return false;
  ++_readers;
  shared_holds().push_back({this, 1, false});
  return true;
}

void SharedRecursiveMutex::unlock_shared() {
  SharedHold* hold = find_hold(this);
  if (hold == nullptr) throw LockOwnershipError("unlock_shared of a lock the calling thread does not hold shared");
  if (--hold->depth > 0) return;
  const bool inside_exclusive = hold->inside_exclusive;
  drop_hold(this);
  if (inside_exclusive) return;
  std::lock_guard guard(_m);
  if (--_readers == 0) _changed.notify_all();
}

bool SharedRecursiveMutex::held_exclusively() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard guard(_m);
  return _owner == self;
}

bool SharedRecursiveMutex::held() const { return find_hold(this) != nullptr || held_exclusively(); }

}  // namespace vorna
