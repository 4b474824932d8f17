#include "vorna/base/helper_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "vorna/base/thread.h"

namespace vorna {

namespace {

// The pool whose thread this is, if any.
thread_local const HelperPool* serving_pool = nullptr;

}  // namespace

HelperPool::HelperPool(std::string name) : _name(std::move(name)), _max_threads(usable_cores() - 1) {}

HelperPool& helper_pool() {
  static HelperPool& pool = *new HelperPool("vornahelper");
  return pool;
}

void HelperPool::start_threads() {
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

void HelperPool::run(const std::function<void()>& share, std::size_t helpers) {
  Call call;
  call.share = &share;
  helpers = std::min(helpers, _max_threads);
  if (helpers > 0) {
    std::lock_guard lock(_mutex);
    call.helpers_wanted = helpers;
    _calls.push_back(&call);
    start_threads();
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

void HelperPool::run_on_helpers(const std::function<void()>& share, std::size_t helpers) {
  helpers = std::min(helpers, _max_threads);
  if (helpers == 0 || serving_pool == this) {
    share();
    return;
  }
  Call call;
  call.share = &share;
  call.helpers_wanted = helpers;
  std::unique_lock lock(_mutex);
  _calls.push_back(&call);
  start_threads();
  if (_started == 0) {
    std::erase(_calls, &call);
    lock.unlock();
    share();
    return;
  }
  for (std::size_t i = 0; i < helpers; ++i) _wake.notify_one();
  // Once a helper's share has returned the call is off the queue, so no
  // thread joins it after the last one that joined has left.
  _left.wait(lock, [&] { return call.helpers_joined > 0 && call.helpers_running == 0; });
}

std::size_t HelperPool::helpers_short() const {
  std::size_t short_of = 0;
  for (const Call* call : _calls) short_of += call->helpers_wanted - call->helpers_joined;
  return short_of;
}

void HelperPool::serve() {
  set_thread_name(_name);
  serving_pool = this;
  // The pool's nice value is added to the one this thread started with.
  lower_thread_priority(_nice);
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
