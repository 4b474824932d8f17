/*
 * Keeps delayed tasks in a heap guarded by one mutex and runs them one at a time on the thread
 * that called `run`. Posting pushes an item and wakes the loop; the loop takes the earliest item,
 * drops the lock and calls its function. Each item shares an atomic state with its handle, and a
 * compare-exchange from PENDING settles whether a cancellation or the loop gets the task, so
 * handles need no access to the loop or its mutex.
 */
#include "vorna/base/event_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/log.h"

namespace vorna {

namespace {

// A task leaves PENDING once, for RUNNING or CANCELLED; FINISHED and CANCELLED are final.
enum Status : int { PENDING, RUNNING, FINISHED, CANCELLED };

thread_local EventLoop* tl_current = nullptr;

std::shared_ptr<spdlog::logger> logger() { return get_logger("vorna.base.event_loop"); }

}  // namespace

struct TaskHandle::State {
  std::atomic<int> status{PENDING};
  std::atomic<bool> cancel_requested{false};
};

bool TaskHandle::cancel() noexcept {
  if (!_state) return false;
  int status = _state->status.load();
  if (status == FINISHED || status == CANCELLED) return false;
  _state->cancel_requested.store(true);
  int expected = PENDING;
  // A failed exchange puts the status it found into `expected`, so a task that ended since the
  // check above still answers false.
  _state->status.compare_exchange_strong(expected, CANCELLED);
  // Either it will never start, or it is running and sees the request.
  return expected != FINISHED && expected != CANCELLED;
}

bool TaskHandle::done() const noexcept {
  if (!_state) return true;
  const int status = _state->status.load();
  return status == FINISHED || status == CANCELLED;
}

bool TaskHandle::cancelled() const noexcept {
  // A request that lost the race with the task's end does not count.
  return _state && _state->cancel_requested.load() && _state->status.load() != FINISHED;
}

EventLoop::EventLoop(const Clock& clock) : _clock(clock) {}

EventLoop::~EventLoop() {
  for (const Item& item : _queue) {
    int expected = PENDING;
    item.state->status.compare_exchange_strong(expected, CANCELLED);
  }
}

EventLoop* EventLoop::current() noexcept { return tl_current; }

TaskHandle EventLoop::call_later(double seconds, std::function<void()> fn) {
  auto state = std::make_shared<TaskHandle::State>();
  // NaN fails the comparison too and counts as zero, so it cannot upset the heap's order.
  const double due = _clock.monotonic() + (seconds > 0 ? seconds : 0.0);
  {
    std::lock_guard lock(_mutex);
    _queue.push_back(Item{due, _next_seq++, std::move(fn), state});
    std::push_heap(_queue.begin(), _queue.end(), Later{});
  }
  _wake.notify_all();
  return TaskHandle(std::move(state));
}

void EventLoop::stop() {
  {
    std::lock_guard lock(_mutex);
    _stop_requested = true;
  }
  _wake.notify_all();
}

void EventLoop::run() {
  std::unique_lock lock(_mutex);
  if (_running) throw StateError("EventLoop is already running");
  _running = true;
  EventLoop* const previous = tl_current;
  tl_current = this;
  while (!_stop_requested) {
    if (_queue.empty()) {
      _wake.wait(lock, [this] { return _stop_requested || !_queue.empty(); });
      continue;
    }
    // A cancelled item is dropped without waiting for its due time, but only once it is at the
    // front: `cancel` does not wake the loop, so until then the queue keeps its function alive.
    const bool cancelled = _queue.front().state->status.load() == CANCELLED;
    const double now = _clock.monotonic();
    if (!cancelled && _queue.front().due > now) {
      // Woken early by a new task or by stop; the loop then looks again.
      _wake.wait_for(lock, std::chrono::duration<double>(_queue.front().due - now));
      continue;
    }
    std::pop_heap(_queue.begin(), _queue.end(), Later{});
    Item item = std::move(_queue.back());
    _queue.pop_back();
    // The task runs unlocked because it may itself call `call_later` or `stop`, which take this
    // mutex.
    lock.unlock();
    // A cancelled task ends here, quietly: it never reaches RUNNING.
    int expected = PENDING;
    if (item.state->status.compare_exchange_strong(expected, RUNNING)) {
      try {
        item.fn();
      } catch (const std::exception& e) {
        logger()->error("Task of an event loop failed: {}", exception_trace(e));
      } catch (...) {
        logger()->error("Task of an event loop failed with an unknown error");
      }
      item.state->status.store(item.state->cancel_requested.load() ? CANCELLED : FINISHED);
    }
    item.fn = nullptr;  // what the task holds is released on this thread, outside the lock
    lock.lock();
  }
  // The stop is used up here; left set, it would end the next `run` at once.
  _stop_requested = false;
  _running = false;
  tl_current = previous;
}

}  // namespace vorna
