#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"
#include "vorna/events/types.h"

namespace vorna::events {


// Publishing on a bus that has been closed: a refusal in the bus's state.
class BusClosedError : public vorna::StateError {
 public:
  using StateError::StateError;
};

// What the future of a delivery reports when the bus was closed without
// waiting before the delivery started: its handler was never called.
class DeliveryCancelledError : public vorna::Error {
 public:
  using Error::Error;
};

// The key under which handlers are registered: a kind, or a text. A text key
// is never converted to a kind: a handler under the text "NODE_CREATED" is
// not one under EventType::NODE_CREATED, and events (whose type is a kind)
// never reach it.
using EventKey = std::variant<EventType, std::string>;

// Called on a pool thread when a handler throws: the error, the event and
// the handler. What it throws in turn is logged and dropped.
using ErrorCallback = std::function<void(const std::exception&, const Event&, const EventHandler&)>;

// A snapshot of a bus's counters.
struct EventBusStats {
  std::int64_t events_emitted = 0;       // events accepted for delivery
  std::int64_t events_delivered = 0;     // handler calls that returned normally
  std::int64_t events_failed = 0;        // handler calls that threw
  std::int64_t handlers_registered = 0;  // registrations held, one per table entry
  std::optional<Timestamp> last_event_time;
  std::optional<std::string> last_error;  // message of the latest handler error

  // {"events_emitted", "events_delivered", "events_failed",
  // "handlers_registered", "last_event_time" (ISO text with "+00:00", or
  // null), "last_error" (text or null)}, in that order.
  Json to_dict() const;
};

// In-process publish and subscribe hub. Handlers register for single kinds
// (or text keys), for the kinds of a category, or for every event; each
// emitted event is handed to each of its handlers as one task on a small
// thread pool that the bus owns (threads named "VornaEventBus_<n>").
// A publisher never waits for a handler and never sees a handler's failure:
// failures are counted, logged to "vorna.events.bus" and passed to the
// optional error callback.
//
// Thread-safety: every member may be called from any thread, including from
// a handler running on the bus's own pool (a handler may subscribe,
// unsubscribe, emit, and even close its own bus). Handlers are called with
// no lock of the bus held. Destroying the bus closes it, waits for queued
// and running deliveries and joins the pool (a destructor that runs on one
// of the pool's own threads leaves that thread to finish by itself).
class EventBus {
 public:
  // `max_workers` below 1 is refused (InvalidValueError): such a pool
  // would never run a delivery. A `history_max_size` below 1 keeps no history.
  explicit EventBus(int max_workers = 4, bool enable_history = false, std::int64_t history_max_size = 10000,
                    ErrorCallback on_error = nullptr);
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registers `handler` under `event_type`; a handler already registered
  // under that exact key is left as it is.
  void subscribe(const EventKey& event_type, const EventHandler& handler);

  // subscribe for each key in turn (not atomic as a whole).
  template <std::ranges::input_range Keys>
    requires std::convertible_to<std::ranges::range_reference_t<Keys>, EventKey>
  void subscribe_many(const Keys& event_types, const EventHandler& handler) {
    for (auto&& key : event_types) subscribe(EventKey(key), handler);
  }
  void subscribe_many(std::initializer_list<EventKey> event_types, const EventHandler& handler) {
    for (const EventKey& key : event_types) subscribe(key, handler);
  }

  // Registers `handler` under each kind of the set that the category word
  // names (case-insensitive, not trimmed): "graph", "epistemic",
  // "connection", "contradiction", "consolidation", "system", "quorvat", or
  // "all" (every kind, each as its own registration). Throws
  // InvalidValueError for any other word; nothing is registered then.
  void subscribe_category(std::string_view category, const EventHandler& handler);

  // Registers `handler` for every event (the all-events list), once.
  void subscribe_all(const EventHandler& handler);

  // Removes `handler` from the list of that exact key; false when it was not
  // there. The all-events list is never touched.
  bool unsubscribe(const EventKey& event_type, const EventHandler& handler);

  // Removes `handler` from every key's list and from the all-events list;
  // the number of entries removed.
  std::int64_t unsubscribe_all(const EventHandler& handler);

  // Entries of every key's list plus the all-events list.
  std::int64_t get_handler_count() const;
  // Entries under `event_type` alone (the all-events list not counted).
  std::int64_t get_handler_count(const EventKey& event_type) const;

  bool is_closed() const { return _closed.load(std::memory_order_acquire); }

  // Closes the bus for publishing; registrations, history and counters stay.
  // With `wait`, queued deliveries still run and close returns once every
  // queued and running delivery has finished or `timeout` seconds have
  // passed (a negative or infinite timeout waits without a bound); called
  // from one of the bus's own pool threads it does not wait for the delivery
  // it runs in. Without `wait`, queued deliveries that have not started are
  // cancelled and close returns at once. A second close does nothing.
  void close(bool wait = true, double timeout = 10.0);

  // Hands `event` to the handlers of its kind, then to the all-events
  // handlers, each in subscription order, as one pool task each; returns
  // their futures in that order. A handler on both lists runs twice. Never
  // waits for a task. Throws BusClosedError("EventBus has been closed") on
  // a closed bus, recording and counting nothing. If the bus is closed by
  // another thread meanwhile, the handlers not yet submitted get no task.
  std::vector<std::future<void>> emit(const Event& event);

  // emit, then waits (without a bound) for each task; the number of tasks
  // that ran to their end, including those whose handler threw (cancelled
  // tasks are not counted).
  std::int64_t emit_sync(const Event& event);

  // emit for each event in order; all their futures in one list. A failure
  // (closed bus) passes to the caller; events before it stay published.
  std::vector<std::future<void>> emit_batch(const std::vector<Event>& events);

  // The newest `limit` recorded events (of `event_type` only, when given;
  // the filter applies before the limit), oldest first. Empty when history
  // is disabled or `limit` is below 1.
  std::vector<Event> get_history(std::optional<EventType> event_type = std::nullopt,
                                 std::int64_t limit = 100) const;

  // Empties the history; the number of events it held.
  std::int64_t clear_history();

  // A snapshot of the counters, with handlers_registered recounted from the
  // handler tables.
  EventBusStats get_stats() const;

 private:
  struct Shared;
  class Pool;

  void _record_history(const Event& event);
  static void _invoke_handler(Shared& shared, const EventHandler& handler, const Event& event);
  std::int64_t count_handlers_locked() const;

  mutable std::mutex _lock;  // guards _handlers, _global_handlers, _handlers_registered
  std::unordered_map<EventKey, std::vector<EventHandler>> _handlers;
  std::vector<EventHandler> _global_handlers;
  std::int64_t _handlers_registered = 0;

  std::unique_ptr<Pool> _executor;
  const bool _enable_history;
  mutable std::mutex _history_lock;  // guards _history
  std::deque<Event> _history;
  const std::size_t _history_max_size;

  // Counters, error callback and logger; shared with queued tasks so that a
  // task finishing after the bus is gone still has them.
  std::shared_ptr<Shared> _stats;
  std::atomic<bool> _closed{false};
};

// "EventBus(handlers=3, emitted=0, closed=False)".
std::string to_string(const EventBus& bus);

// The process-wide bus, built with every default on first use and rebuilt
// when the current one has been closed.
std::shared_ptr<EventBus> get_default_bus();

// Closes the process-wide bus (waiting for its deliveries) and forgets it;
// does nothing when there is none. The bus is closed after the default-bus
// lock is released, so its handlers may call get_default_bus meanwhile.
void reset_default_bus();

}  // namespace vorna::events
