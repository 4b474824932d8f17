#include "vorna/base/background_release.h"

#include <system_error>

#include "vorna/base/thread.h"

namespace vorna {

BackgroundRelease::~BackgroundRelease() {
  const std::lock_guard lock(_mutex);
  if (_last.valid()) _last.wait();
}

void BackgroundRelease::_start(std::function<void()> destroy) {
  const std::lock_guard lock(_mutex);
  // One release at a time: the one before is waited for.
  if (_last.valid()) _last.wait();
  try {
    _last = std::async(std::launch::async, [name = _thread_name, destroy = std::move(destroy)]() mutable {
      set_thread_name(name);
      destroy();
    });
  } catch (const std::system_error&) {
    // No thread to be had: `destroy` (moved into the failed call or still
    // here) frees the value on this thread when it goes.
    if (destroy) destroy();
  }
}

}  // namespace vorna
