#include "vorna/base/helper_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "vorna/base/thread.h"

namespace vorna {

HelperPool::HelperPool(std::string name) : _name(std::move(name)), _max_threads(usable_cores() - 1) {}

HelperPool& helper_pool() {
  static HelperPool& pool = *new HelperPool("vornahelper");
  return pool;
}

void HelperPool::run(const std::function<void()>& share, std::size_t helpers) {
  Call call;
  call.share = &share;
  helpers = std::min(helpers, _max_threads);
  if (helpers > 0) {
    std::lock_guard lock(_mutex);
    call.helpers_wanted = helpers;
    _calls.push_back(&call);
    const std::size_t wanted = std::min(_max_threads, _busy + helpers_short());
    while (_started < wanted) {
      try {
        std::thread([this] { serve(); }).detach();
        ++_started;
      } catch (const std::system_error&) {
        break;  // no thread to be had: the threads there are, or the caller alone, do the work
      }
    }
  }
  // As many threads as the call wants: a wake-up of every parked thread
  // would have most of them queue for the mutex only to find nothing.
  for (std::size_t i = 0; i < helpers; ++i) _wake.notify_one();
  share();
  if (helpers == 0) return;
  std::unique_lock lock(_mutex);
  std::erase(_calls, &call);
  _left.wait(lock, [&] { return call.helpers_running == 0; });
}

std::size_t HelperPool::helpers_short() const {
  std::size_t short_of = 0;
  for (const Call* call : _calls) short_of += call->helpers_wanted - call->helpers_joined;
  return short_of;
}

void HelperPool::serve() {
  set_thread_name(_name);
  std::unique_lock lock(_mutex);
  for (;;) {
    _wake.wait(lock, [&] { return !_calls.empty(); });
    Call* call = _calls.front();
    if (++call->helpers_joined == call->helpers_wanted) _calls.pop_front();
    ++call->helpers_running;
    ++_busy;
    lock.unlock();
    (*call->share)();
    lock.lock();
    --_busy;
    // Its share returned, so the call's pieces are all taken: a thread
    // that joined it now would find nothing, where a later call has work.
    std::erase(_calls, call);
    if (--call->helpers_running == 0) _left.notify_all();
  }
}

}  // namespace vorna
