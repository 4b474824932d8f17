#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vorna/base/time.h"

namespace vorna {

// The handle of one delayed task of an EventLoop. A copy refers to the same
// task; a default-made handle refers to none (done, not cancelled).
// Thread-safety: every operation may run on any thread at any time.
class TaskHandle {
 public:
  TaskHandle() = default;

  // Asks the task not to run. False when it has already finished (or there
  // is no task); true otherwise. A task that has not started yet never
  // starts; one whose function is already running sees `cancelled()` turn
  // true and may stop early.
  bool cancel() noexcept;
  // True once the task has finished running or was cancelled before it started.
  bool done() const noexcept;
  // True once a cancellation was asked before the task finished.
  bool cancelled() const noexcept;
  // Whether this handle refers to a task.
  explicit operator bool() const noexcept { return static_cast<bool>(_state); }

  friend bool operator==(const TaskHandle& a, const TaskHandle& b) noexcept { return a._state == b._state; }

 private:
  friend class EventLoop;
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : _state(std::move(state)) {}
  std::shared_ptr<State> _state;
};

// A single-threaded loop of delayed tasks: `run` executes them on the
// calling thread, in order of due time (then of posting), until `stop`.
// While `run` executes, `EventLoop::current()` on that thread is this loop.
// Due times are readings of the given clock's monotonic seconds; with a
// FakeClock, a test that moves the clock from another thread posts a task
// (call_later(0, ...)) to make a waiting loop look again. A task that throws
// is logged ("vorna.base.event_loop") and the loop goes on.
// Owned by its creator; it must outlive the thread running it.
// Thread-safety: call_later, stop and handles may be used from any thread;
// run on one thread at a time.
class EventLoop {
 public:
  explicit EventLoop(const Clock& clock = system_clock());
  // Cancels the tasks still pending.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs tasks on the calling thread until `stop` is called; pending tasks
  // stay for a later `run`. A `stop` that came before `run` makes it return
  // at once. Throws StateError when the loop is already running.
  void run();
  // Makes `run` return once the task it is running (if any) has finished.
  void stop();

  // Schedules `fn` to run `seconds` from now (at once when not positive)
  // on the thread that runs the loop.
  TaskHandle call_later(double seconds, std::function<void()> fn);

  // The loop `run` is executing on the calling thread, or null.
  static EventLoop* current() noexcept;

  const Clock& clock() const noexcept { return _clock; }

 private:
  struct Item {
    double due;
    std::uint64_t seq;
    std::function<void()> fn;
    std::shared_ptr<TaskHandle::State> state;
  };
  struct Later {
    bool operator()(const Item& a, const Item& b) const noexcept {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };

  const Clock& _clock;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::vector<Item> _queue;  // a heap under Later; guarded by _mutex
  std::uint64_t _next_seq = 0;  // guarded by _mutex
  bool _stop_requested = false;  // guarded by _mutex
  bool _running = false;  // guarded by _mutex
};

}  // namespace vorna
