#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vorna {

// A shared pointer that threads may load and replace concurrently: a reader
// gets either the old or the new pointee, never a torn pointer, and keeps it
// alive for as long as it holds the copy. Stands in for
// std::atomic<std::shared_ptr<T>>, whose libstdc++ 12 form releases its
// internal lock with relaxed order after a load, which leaves that load
// unordered with a later store (ThreadSanitizer reports it). A small mutex
// guards each copy; the pointee is never touched under it, and a replaced
// pointee is released after the mutex.
template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> value) : _value(std::move(value)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(_mutex);
    return _value;
  }

  void store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(_mutex);
      _value.swap(value);
    }
    // `value` now holds the replaced pointee, released here.
  }

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<T> _value;
};

}  // namespace vorna
