#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vorna {

// One shared pointer that threads replace and read whole: a reader gets
// either the previous object or the new one, never a torn pointer, and
// keeps what it loaded alive for as long as it holds it. The mutex guards
// only the pointer copy (a few nanoseconds), never the pointee.
//
// Used instead of std::atomic<std::shared_ptr<T>>: libstdc++ 12 unlocks
// that type's internal lock with relaxed order after a load, which leaves
// the load and a later store unordered for ThreadSanitizer.
// Thread-safety: every member from any thread.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : _value(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard guard(_mutex);
    return _value;
  }
  void store(std::shared_ptr<T> value) {
    std::shared_ptr<T> previous;
    {
      std::lock_guard guard(_mutex);
      previous = std::exchange(_value, std::move(value));
    }
    // `previous` is released here, outside the lock.
  }
  // Stores `desired` only when the slot still holds `expected` (the same
  // object, or both empty) and answers true; otherwise copies the present
  // pointer into `expected` and answers false.
  bool compare_exchange(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> previous;
    {
      std::lock_guard guard(_mutex);
      if (_value != expected) {
        expected = _value;
        return false;
      }
      previous = std::exchange(_value, std::move(desired));
    }
    return true;
  }

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<T> _value;
};

}  // namespace vorna
