/*
 * Delivers each emitted event to its handlers as separate tasks on a lazily grown worker pool.
 * emit copies the handler lists under the registration lock, releases it and submits one task per
 * handler; a worker then runs _invoke_handler, which turns a handler's exception into a counter, a
 * log line and a callback call. Workers hold the queue state and tasks hold the shared counters,
 * so both can outlive the bus. close sets the closed flag before it shuts the pool down, and the
 * destructor goes on to join the workers. The registration, history and last-event locks are not
 * nested in one another.
 */
#include "vorna/events/bus.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"

namespace vorna::events {
namespace {

constexpr std::string_view kLoggerName = "vorna.events.bus";
constexpr std::string_view kThreadPrefix = "VornaEventBus";
constexpr std::string_view kClosedMessage = "EventBus has been closed";

struct CategoryWord {
  std::string_view word;
  const EventTypeSet* kinds;
};

// The order is visible to callers: the refusal in subscribe_category lists the words in this
// order, so adding or moving a row changes that message.
constexpr CategoryWord kCategories[] = {
    {"graph", &GRAPH_EVENTS},
    {"epistemic", &EPISTEMIC_EVENTS},
    {"connection", &CONNECTION_EVENTS},
    {"contradiction", &CONTRADICTION_EVENTS},
    {"consolidation", &CONSOLIDATION_EVENTS},
    {"system", &SYSTEM_EVENTS},
    {"quorvat", &QUORVAT_EVENTS},
    {"all", &ALL_EVENTS},
};

std::string key_name(const EventKey& key) {
  if (const auto* kind = std::get_if<EventType>(&key)) return to_string(*kind);
  return std::get<std::string>(key);
}

// The pool whose worker is running on this thread, if any.
thread_local const void* tls_current_pool = nullptr;

}  // namespace

// Owned jointly by the bus and its submitted tasks. The logger and the callback are set in the bus
// constructor, before a task can exist, and are read without a lock from then on.
struct EventBus::Shared {
  std::shared_ptr<spdlog::logger> logger;
  ErrorCallback on_error;
  std::atomic<std::int64_t> events_emitted{0};
  std::atomic<std::int64_t> events_delivered{0};
  std::atomic<std::int64_t> events_failed{0};
  // The two optional fields are replaced whole by publishers and pool
  // threads at once; this lock makes each replacement indivisible.
  mutable std::mutex last_lock;
  std::optional<Timestamp> last_event_time;
  std::optional<std::string> last_error;
};

// A fixed-size pool of worker threads, started lazily up to `max_workers`,
// taking tasks in submission order. Each task has a future. Once shut down
// it refuses tasks; it can cancel the queued ones. Workers keep the queue
// state alive, so a worker that outlives the pool object (detached because
// the pool was destroyed on that very worker) stays safe.
class EventBus::Pool {
 public:
  Pool(int max_workers, std::string_view prefix)
      : _max_workers(static_cast<std::size_t>(max_workers)), _prefix(prefix) {}

  // Queued tasks are not cancelled here and workers leave only when the queue is empty, so the
  // joins last until the remaining tasks have run, without a time limit. Once shutdown has
  // returned, submit can add no thread, which is why the loop may read _threads without the lock.
  ~Pool() {
    shutdown(/*wait=*/false, /*cancel_pending=*/false, 0.0);
    for (std::jthread& thread : _threads) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // cannot join itself; it exits once the queue is empty
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `task`; nothing when the pool has been shut down.
  std::optional<std::future<void>> submit(std::function<void()> task) {
    std::unique_lock lock(_state->mutex);
    if (_state->shut_down) return std::nullopt;
    _state->queue.push_back(Task{std::move(task), {}});
    // Taken while the lock is held: after the unlock a worker may pop the task, and back() would
    // no longer refer to it.
    std::future<void> future = _state->queue.back().done.get_future();
    // A notified worker counts as idle until it wakes, so idle is compared with the whole queue.
    // With one idle worker, a first task gives 1 > 1 and starts nothing; a second one queued
    // before that worker wakes gives 2 > 1 and starts a thread if the limit allows.
    if (_state->queue.size() > _state->idle && _threads.size() < _max_workers) {
      try {
        const std::string name = fmt::format("{}_{}", _prefix, _threads.size());
        _threads.emplace_back([state = _state, name] { worker_loop(state, name); });
      } catch (...) {
        // With no worker at all the task would never run: refuse it.
        if (_threads.empty()) {
          // The lock has been held since push_back, so the last element is still this task. When a
          // worker does exist, the error is swallowed and that worker takes the task later.
          _state->queue.pop_back();
          throw;
        }
      }
    }
    lock.unlock();
    _state->work_cv.notify_one();
    return future;
  }

  // Refuses further tasks. `cancel_pending` cancels the queued tasks that
  // have not started. With `wait`, returns once the queue is empty and no
  // task runs (apart from the caller's own, on a worker) or after
  // `timeout_s` seconds (negative or infinite: no bound).
  void shutdown(bool wait, bool cancel_pending, double timeout_s) {
    std::deque<Task> cancelled;
    {
      std::lock_guard lock(_state->mutex);
      _state->shut_down = true;
      if (cancel_pending) cancelled.swap(_state->queue);
    }
    _state->work_cv.notify_all();
    for (Task& task : cancelled) {
      task.done.set_exception(
          std::make_exception_ptr(DeliveryCancelledError("delivery cancelled: the bus was closed before it started")));
    }
    if (!wait) return;

    const bool on_own_worker = tls_current_pool == _state.get();
    std::unique_lock lock(_state->mutex);
    // The caller's own delivery cannot end while it waits; when it is the
    // only worker, nobody else can drain the queue either, and the worker
    // does so after the caller returns.
    if (on_own_worker && _threads.size() <= 1) return;
    const std::size_t own = on_own_worker ? 1 : 0;
    // On one of the pool's own workers the caller's task is included in `running`, so a value of 1
    // counts as drained there; for an outside thread it must be 0.
    auto drained = [&] { return _state->queue.empty() && _state->running == own; };
    // NaN is not finite either, so it also waits without a bound.
    if (!std::isfinite(timeout_s) || timeout_s < 0) {
      _state->idle_cv.wait(lock, drained);
    } else {
      // The cap keeps the conversion to integer clock ticks in range: 1e9 seconds are 1e18
      // nanoseconds, below the signed 64-bit limit of about 9.2e18.
      _state->idle_cv.wait_for(lock, std::chrono::duration<double>(std::min(timeout_s, 1e9)), drained);
    }
  }

 private:
  struct Task {
    std::function<void()> run;
    std::promise<void> done;
  };

  struct State {
    std::mutex mutex;
    std::condition_variable work_cv;  // a task was queued, or shut down
    std::condition_variable idle_cv;  // a task ended
    std::deque<Task> queue;
    std::size_t idle = 0;
    std::size_t running = 0;
    bool shut_down = false;
  };

  static void worker_loop(const std::shared_ptr<State>& state, const std::string& name) {
    set_thread_name(name);
    tls_current_pool = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
      ++state->idle;
      state->work_cv.wait(lock, [&] { return !state->queue.empty() || state->shut_down; });
      --state->idle;
      // Shutdown alone does not end the loop: as long as tasks are queued the worker goes on
      // taking them, which is how a closing bus still delivers what it accepted.
      if (state->queue.empty()) break;  // shut down and drained
      {
        Task task = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        lock.unlock();
        try {
          task.run();
          task.done.set_value();
        } catch (abi::__forced_unwind&) {
          throw;  // thread cancellation must unwind
        } catch (...) {
          task.done.set_exception(std::current_exception());
        }
      }  // the task (and what it holds) is released outside the lock
      lock.lock();
      // Runs after the task has been destroyed, so whoever sees the pool drained also knows that
      // the handler and event copies held by its tasks are gone.
      --state->running;
      state->idle_cv.notify_all();
    }
  }

  const std::size_t _max_workers;
  const std::string _prefix;
  std::shared_ptr<State> _state = std::make_shared<State>();
  // Grows under _state->mutex until shutdown, fixed afterwards.
  std::vector<std::jthread> _threads;
};

Json EventBusStats::to_dict() const {
  Json out = Json::object();
  out["events_emitted"] = events_emitted;
  out["events_delivered"] = events_delivered;
  out["events_failed"] = events_failed;
  out["handlers_registered"] = handlers_registered;
  out["last_event_time"] = last_event_time ? Json(format_iso(*last_event_time)) : Json(nullptr);
  out["last_error"] = last_error ? Json(*last_error) : Json(nullptr);
  return out;
}

// A history size of zero or less becomes 0, so nothing is kept even with history enabled. A bad
// worker count throws before _executor is set; the destructor, which dereferences it through
// close, does not run for an object whose constructor threw.
EventBus::EventBus(int max_workers, bool enable_history, std::int64_t history_max_size, ErrorCallback on_error)
    : _enable_history(enable_history),
      _history_max_size(history_max_size > 0 ? static_cast<std::size_t>(history_max_size) : 0),
      _stats(std::make_shared<Shared>()) {
  if (max_workers < 1) throw InvalidValueError("max_workers must be greater than 0");
  _executor = std::make_unique<Pool>(max_workers, kThreadPrefix);
  _stats->logger = get_logger(std::string(kLoggerName));
  _stats->on_error = std::move(on_error);
}

// close waits for at most its default 10 seconds, but resetting the pool joins without a bound, so
// a longer delivery still holds up destruction. After an earlier close, the join is the only wait.
EventBus::~EventBus() {
  close();
  _executor.reset();  // joins the workers
}

// The search keeps a handler at most once in a list. unsubscribe and unsubscribe_all rely on that
// when they erase a single match per list.
void EventBus::subscribe(const EventKey& event_type, const EventHandler& handler) {
  std::lock_guard lock(_lock);
  std::vector<EventHandler>& list = _handlers[event_type];
  if (std::find(list.begin(), list.end(), handler) != list.end()) return;
  list.push_back(handler);
  ++_handlers_registered;
  _stats->logger->debug("Handler subscribed to {}", key_name(event_type));
}

void EventBus::subscribe_category(std::string_view category, const EventHandler& handler) {
  // Lowered for the comparison only; the refusal below quotes the word as the caller passed it.
  const std::string word = unicode_lower(category);
  for (const CategoryWord& entry : kCategories) {
    if (entry.word == word) {
      subscribe_many(*entry.kinds, handler);
      return;
    }
  }
  std::string valid;
  for (const CategoryWord& entry : kCategories) {
    if (!valid.empty()) valid += ", ";
    valid += entry.word;
  }
  throw InvalidValueError(fmt::format("Unknown category: {}. Valid: {}", category, valid));
}

void EventBus::subscribe_all(const EventHandler& handler) {
  std::lock_guard lock(_lock);
  if (std::find(_global_handlers.begin(), _global_handlers.end(), handler) != _global_handlers.end()) return;
  _global_handlers.push_back(handler);
  ++_handlers_registered;
  _stats->logger->debug("Global handler subscribed");
}

// Uses find so that a miss creates no list. A list that becomes empty stays in the table and adds
// 0 to the counts.
bool EventBus::unsubscribe(const EventKey& event_type, const EventHandler& handler) {
  std::lock_guard lock(_lock);
  const auto it = _handlers.find(event_type);
  if (it == _handlers.end()) return false;
  std::vector<EventHandler>& list = it->second;
  const auto pos = std::find(list.begin(), list.end(), handler);
  if (pos == list.end()) return false;
  list.erase(pos);
  --_handlers_registered;
  _stats->logger->debug("Handler unsubscribed from {}", key_name(event_type));
  return true;
}

// Counts entries, so a handler under two kinds and on the all-events list gives 3. One lock covers
// the whole sweep, so a concurrent emit cannot see it half done.
std::int64_t EventBus::unsubscribe_all(const EventHandler& handler) {
  std::lock_guard lock(_lock);
  std::int64_t removed = 0;
  for (auto& [key, list] : _handlers) {
    const auto pos = std::find(list.begin(), list.end(), handler);
    if (pos != list.end()) {
      list.erase(pos);
      ++removed;
    }
  }
  const auto pos = std::find(_global_handlers.begin(), _global_handlers.end(), handler);
  if (pos != _global_handlers.end()) {
    _global_handlers.erase(pos);
    ++removed;
  }
  _handlers_registered -= removed;
  return removed;
}

// The caller must hold _lock, which is not recursive and so cannot be taken again here.
std::int64_t EventBus::count_handlers_locked() const {
  std::int64_t total = static_cast<std::int64_t>(_global_handlers.size());
  for (const auto& [key, list] : _handlers) total += static_cast<std::int64_t>(list.size());
  return total;
}

std::int64_t EventBus::get_handler_count() const {
  std::lock_guard lock(_lock);
  return count_handlers_locked();
}

std::int64_t EventBus::get_handler_count(const EventKey& event_type) const {
  std::lock_guard lock(_lock);
  const auto it = _handlers.find(event_type);
  return it == _handlers.end() ? 0 : static_cast<std::int64_t>(it->second.size());
}

void EventBus::close(bool wait, double timeout) {
  // The exchange lets one caller through; another returns at once, even while the first is still
  // waiting. Because the flag is set before the pool shuts down, later emits are refused up front,
  // and an emit already past its check meets the pool's refusal instead.
  if (_closed.exchange(true, std::memory_order_acq_rel)) return;
  // A wait that times out cancels nothing: the workers carry on with the queue.
  _executor->shutdown(wait, /*cancel_pending=*/!wait, timeout);
  _stats->logger->debug("EventBus closed");
}

// A subscription change made after the lists are copied affects later events, not this one. The
// event is recorded and counted before its tasks are submitted, so it stays in the history and in
// events_emitted even when a concurrent close refuses some of them.
std::vector<std::future<void>> EventBus::emit(const Event& event) {
  if (is_closed()) throw BusClosedError(std::string(kClosedMessage));
  if (_enable_history) _record_history(event);

  std::vector<EventHandler> delivery;
  {
    std::lock_guard lock(_lock);
    if (const auto it = _handlers.find(EventKey(event.type())); it != _handlers.end()) delivery = it->second;
    delivery.insert(delivery.end(), _global_handlers.begin(), _global_handlers.end());
  }

  _stats->events_emitted.fetch_add(1, std::memory_order_relaxed);
  {
    const Timestamp now = Timestamp::now();
    std::lock_guard lock(_stats->last_lock);
    _stats->last_event_time = now;
  }

  std::vector<std::future<void>> futures;
  futures.reserve(delivery.size());
  // One copy of the event for all of its tasks (the payload is shared anyway).
  auto shared_event = std::make_shared<const Event>(event);
  for (const EventHandler& handler : delivery) {
    // The task captures the counters, a handler copy and the shared event, but no pointer to the
    // bus, so it can still run after the handler is unsubscribed or the bus is gone.
    auto future = _executor->submit([stats = _stats, handler, shared_event] {
      _invoke_handler(*stats, handler, *shared_event);
    });
    if (!future) break;  // closed meanwhile by another thread
    futures.push_back(std::move(*future));
  }

  if (_stats->logger->should_log(spdlog::level::debug)) {
    _stats->logger->debug("Emitted {} to {} handlers", to_string(event.type()), delivery.size());
  }
  return futures;
}

// Absorbs what the handler throws, so the task's future still gets a value after a handler
// failure; emit_sync relies on this to count such tasks.
void EventBus::_invoke_handler(Shared& shared, const EventHandler& handler, const Event& event) {
  auto report = [&](const std::exception& error) {
    // The failure is counted and its message stored before the callback runs, and last_lock is
    // released by then, so a callback may call get_stats and find this failure in it.
    shared.events_failed.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(shared.last_lock);
      shared.last_error = error.what();
    }
    shared.logger->error("Handler {} failed for {}: {}", handler.name(), to_string(event.type()), error.what());
    if (!shared.on_error) return;
    try {
      shared.on_error(error, event, handler);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (const std::exception& callback_error) {
      shared.logger->debug("Event bus on_error callback guard failed: {}", callback_error.what());
    } catch (...) {
      shared.logger->debug("Event bus on_error callback guard failed: {}", "unknown exception");
    }
  };

  try {
    handler(event);
  } catch (abi::__forced_unwind&) {
    // glibc cancels a thread by unwinding it with this exception, and swallowing it in the general
    // catch below would abort the process.
    throw;
  } catch (const std::exception& error) {
    report(error);
    return;
  } catch (...) {
    report(vorna::Error("unknown exception"));
    return;
  }
  shared.events_delivered.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t EventBus::emit_sync(const Event& event) {
  std::vector<std::future<void>> futures = emit(event);
  std::int64_t completed = 0;
  // Handler errors do not arrive here, so an exception from get points to a delivery cancelled by
  // a close without waiting. It is logged and left uncounted: two handlers with the second
  // cancelled give 1.
  for (std::future<void>& future : futures) {
    try {
      future.get();
      ++completed;
    } catch (const std::exception& error) {
      _stats->logger->debug("Event future result guard failed: {}", error.what());
    } catch (...) {
      _stats->logger->debug("Event future result guard failed: {}", "unknown exception");
    }
  }
  return completed;
}

std::vector<std::future<void>> EventBus::emit_batch(const std::vector<Event>& events) {
  // If emit throws midway, the futures collected so far are dropped, but their tasks still run:
  // destroying a future obtained from a promise neither blocks nor cancels.
  std::vector<std::future<void>> all;
  for (const Event& event : events) {
    std::vector<std::future<void>> futures = emit(event);
    std::move(futures.begin(), futures.end(), std::back_inserter(all));
  }
  return all;
}

// Appends first and trims from the front afterwards: with a bound of 3, e1 to e5 leave e3, e4 and
// e5, and with a bound of 0 the new event is dropped at once.
void EventBus::_record_history(const Event& event) {
  std::lock_guard lock(_history_lock);
  _history.push_back(event);
  while (_history.size() > _history_max_size) _history.pop_front();
}

std::vector<Event> EventBus::get_history(std::optional<EventType> event_type, std::int64_t limit) const {
  if (!_enable_history || limit < 1) return {};
  std::vector<Event> copy;
  {
    std::lock_guard lock(_history_lock);
    copy.assign(_history.begin(), _history.end());
  }
  if (event_type) {
    std::erase_if(copy, [&](const Event& event) { return event.type() != *event_type; });
  }
  const auto keep = static_cast<std::size_t>(limit);
  // With 3 matches and a limit of 2, one element goes from the front and the newest two stay. The
  // size check keeps the subtraction from reaching before the beginning.
  if (copy.size() > keep) copy.erase(copy.begin(), copy.end() - static_cast<std::ptrdiff_t>(keep));
  return copy;
}

std::int64_t EventBus::clear_history() {
  std::lock_guard lock(_history_lock);
  const auto count = static_cast<std::int64_t>(_history.size());
  _history.clear();
  return count;
}

EventBusStats EventBus::get_stats() const {
  // The fields are read in steps, not at one instant, so a delivery may finish between two of the
  // loads.
  EventBusStats snapshot;
  {
    std::lock_guard lock(_lock);
    snapshot.handlers_registered = count_handlers_locked();
  }
  snapshot.events_emitted = _stats->events_emitted.load(std::memory_order_relaxed);
  snapshot.events_delivered = _stats->events_delivered.load(std::memory_order_relaxed);
  snapshot.events_failed = _stats->events_failed.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(_stats->last_lock);
    snapshot.last_event_time = _stats->last_event_time;
    snapshot.last_error = _stats->last_error;
  }
  return snapshot;
}

std::string to_string(const EventBus& bus) {
  const EventBusStats stats = bus.get_stats();
  return fmt::format("EventBus(handlers={}, emitted={}, closed={})", stats.handlers_registered, stats.events_emitted,
                     bus.is_closed() ? "True" : "False");
}

namespace {

struct DefaultBus {
  std::mutex lock;
  std::shared_ptr<EventBus> bus;
};

DefaultBus& default_bus() {
  static DefaultBus instance;
  return instance;
}

}  // namespace

std::shared_ptr<EventBus> get_default_bus() {
  DefaultBus& state = default_bus();
  std::shared_ptr<EventBus> replaced;  // a closed bus, dropped after the lock is released
  std::lock_guard lock(state.lock);
  if (!state.bus || state.bus->is_closed()) {
    // Dropping the last reference to the closed bus joins its workers, and one of their handlers
    // may be waiting for this lock in get_default_bus; hence the old bus is handed to `replaced`.
    replaced = std::exchange(state.bus, std::make_shared<EventBus>());
  }
  return state.bus;
}

void reset_default_bus() {
  std::shared_ptr<EventBus> old;
  {
    DefaultBus& state = default_bus();
    std::lock_guard lock(state.lock);
    old = std::exchange(state.bus, nullptr);
  }
  // Closed outside the lock: the close waits for the bus's deliveries, whose
  // handlers may themselves reach for the default bus.
  if (old) old->close();
}

}  // namespace vorna::events
