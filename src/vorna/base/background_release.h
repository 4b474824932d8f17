#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vorna {

// Gives memory back on a thread of its own: a value handed to release() is
// destroyed there, once the value handed before it is. For large containers
// whose freeing takes the kernel long enough to show on the thread that is
// done with them, and that nobody needs to wait for. With no thread to be
// had the value is destroyed in release() itself. The owner's destruction
// waits for the last release. Thread-safe; a released value's destruction
// must touch nothing but the value.
class BackgroundRelease {
 public:
  explicit BackgroundRelease(std::string thread_name) : _thread_name(std::move(thread_name)) {}
  ~BackgroundRelease();
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  template <class T>
  void release(T value) {
    auto held = std::make_shared<T>(std::move(value));
    _start([held = std::move(held)]() mutable { held.reset(); });
  }

 private:
  void _start(std::function<void()> destroy);

  const std::string _thread_name;
  std::mutex _mutex;
  std::future<void> _last;  // guarded by _mutex
};

}  // namespace vorna
