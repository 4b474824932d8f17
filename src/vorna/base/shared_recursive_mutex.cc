#include "vorna/base/shared_recursive_mutex.h"

#include <algorithm>
#include <utility>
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

// The list lives in a thread_local slot that has nothing to destroy, so
// the list outlasts the thread's other thread_locals: a thread that ends
// the process destroys its thread_locals before the process's statics,
// and a persistence manager held in a host's global still takes the graph
// mutex as it goes. The list is let go with the thread's thread_locals;
// one asked for after that (only while the process ends) is made again
// and left to the process's end.
struct HoldsSlot {
  std::vector<SharedHold>* list = nullptr;
};
thread_local HoldsSlot holds_slot;

struct HoldsRelease {
  ~HoldsRelease() { delete std::exchange(holds_slot.list, nullptr); }
};

std::vector<SharedHold>& shared_holds() {
  if (holds_slot.list == nullptr) {
    holds_slot.list = new std::vector<SharedHold>;
    thread_local HoldsRelease release;
    (void)release;
  }
  return *holds_slot.list;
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

void SharedRecursiveMutex::wake_a_writer() {
  if (_writers_waiting > _yielders_waiting) {
    _writer_free.notify_one();
  } else if (_yielders_waiting > 0) {
    _yielder_free.notify_one();
  }
}

void SharedRecursiveMutex::lock() { lock_exclusive(false); }

void SharedRecursiveMutex::lock_yielding() { lock_exclusive(true); }

bool SharedRecursiveMutex::lock_unless_stopped(std::stop_token stop) {
  // Made before _m is taken, and gone after it is let go: a callback that
  // runs at once, or on the stopping thread meanwhile, takes _m itself.
  std::stop_callback wake(stop, [this] {
    std::lock_guard guard(_m);
    _writer_free.notify_all();
    _turn_over.notify_all();
  });
  return lock_exclusive(false, &stop);
}

bool SharedRecursiveMutex::lock_exclusive(bool yielding, const std::stop_token* stop) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock guard(_m);
  if (_owner == self) {
    ++_depth;
    return true;
  }
  if (find_hold(this) != nullptr) {
    throw LockUpgradeError("a thread holding the lock shared asked for it exclusively; release the shared hold first");
  }
  const auto stopped = [stop] { return stop != nullptr && stop->stop_requested(); };
  if (_turn != Turn::NONE && (yielding || _turn_giver == self)) {
    // The waiters of the last exclusive hold go first: before the thread
    // that let it go and before every yielding caller. Another plain
    // caller queues as a waiting writer at once; the waiters of a turn may
    // not be running yet on a busy machine, and a write would otherwise
    // wait for them to be scheduled as well as for their holds.
    ++_writers_held_back;
    _turn_over.wait(guard, [&] { return _turn == Turn::NONE || stopped(); });
    --_writers_held_back;
    if (_turn != Turn::NONE) return false;
  }
  // A yielding caller also waits while a plain one does.
  const auto free_for_me = [&] { return exclusive_free() && (!yielding || _writers_waiting == _yielders_waiting); };
  if (!free_for_me()) {
    ++_writers_waiting;
    if (yielding) ++_yielders_waiting;
    (yielding ? _yielder_free : _writer_free).wait(guard, [&] { return free_for_me() || stopped(); });
    --_writers_waiting;
    if (yielding) --_yielders_waiting;
    if (!free_for_me()) {
      // Given up. A turn handed to the waiting writers when this one was
      // the only one passes on, so that no one waits for it.
      if (_turn == Turn::WRITERS && _writers_waiting == 0) {
        if (_readers_waiting > 0) {
          _turn = Turn::READERS;
          _reader_free.notify_all();
        } else {
          _turn = Turn::NONE;
        }
        _turn_over.notify_all();
      }
      return false;
    }
  }
  enter_exclusive(self);
  if (_turn == Turn::WRITERS) {
    _turn = Turn::NONE;
    _turn_over.notify_all();
  }
  return true;
}

bool SharedRecursiveMutex::try_lock() {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard guard(_m);
  if (_owner == self) {
    ++_depth;
    return true;
  }
  if (find_hold(this) != nullptr || !exclusive_free() || _turn != Turn::NONE) return false;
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
  // Held back writers came after the turn began, so a turn is never given
  // to them here. _turn is NONE when an exclusive hold ends, or READERS
  // when a lock caller went in during the readers' turn: those readers are
  // still waiting, and have their turn again unless a writer waits.
  if (_writers_waiting > 0) {
    _turn = Turn::WRITERS;
    _turn_giver = self;
    wake_a_writer();
  } else if (_readers_waiting > 0) {
    _turn = Turn::READERS;
    _turn_giver = self;
    _reader_free.notify_all();
  }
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
  const auto readable = [&] { return _owner == std::thread::id() && _writers_waiting == 0; };
  if (!readable()) {
    ++_readers_waiting;
    _reader_free.wait(guard, readable);
    --_readers_waiting;
    // The readers' turn ends with the last of them in (no reader starts
    // waiting during it: nothing can keep one out then).
    if (_turn == Turn::READERS && _readers_waiting == 0) {
      _turn = Turn::NONE;
      _turn_over.notify_all();
    }
  }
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
  if (--_readers == 0) wake_a_writer();
}

bool SharedRecursiveMutex::held_exclusively() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard guard(_m);
  return _owner == self;
}

bool SharedRecursiveMutex::held() const { return find_hold(this) != nullptr || held_exclusively(); }

std::size_t SharedRecursiveMutex::waiting() const {
  std::lock_guard guard(_m);
  return _writers_waiting + _readers_waiting + _writers_held_back;
}

}  // namespace vorna
