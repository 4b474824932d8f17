/*
 * Exercises the bus through its public interface: registration, delivery order, failures, closing,
 * history, statistics, the process-wide bus and overlapping use from several threads. Handlers run
 * on pool threads, so the tests synchronize with gates, latches, futures and a log sink instead of
 * sleeping. Where order matters a test uses a pool of one worker, which runs tasks in submission
 * order. Log expectations need the bus logger at debug level, which DebugLogging sets and later
 * restores. Objects that handlers capture by reference must stay alive until the deliveries using
 * them have ended.
 */
#include "vorna/events/bus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"

namespace vorna::events {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kBusLogger = "vorna.events.bus";

// A door that handlers wait at until the test opens it.
class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as it wakes.
  void open() {
    std::lock_guard lock(_m);
    _open = true;
    _cv.notify_all();
  }
  // Returns at once when the gate is already open, since the predicate is checked before sleeping;
  // the gate does not close again.
  void wait() {
    std::unique_lock lock(_m);
    _cv.wait(lock, [&] { return _open; });
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _open = false;
};

// Thread-safe record of handler calls, in the order they happened.
class Calls {
 public:
  void add(std::string call) {
    std::lock_guard lock(_m);
    _calls.push_back(std::move(call));
    _cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can inspect it while handlers are still adding
  // calls.
  std::vector<std::string> get() const {
    std::lock_guard lock(_m);
    return _calls;
  }
  // Needed for deliveries whose futures the test does not hold, such as those a handler starts
  // itself. The test is "at least", so extra calls do not make it hang.
  void wait_for_count(std::size_t count) {
    std::unique_lock lock(_m);
    _cv.wait(lock, [&] { return _calls.size() >= count; });
  }

 private:
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::vector<std::string> _calls;
};

// Records "label:source", for example "k1:e1", so one string shows both which handler ran and for
// which event. The handler keeps a reference to `calls`, which must outlive its deliveries.
EventHandler recording(Calls& calls, const std::string& label) {
  return EventHandler([&calls, label](const Event& e) { calls.add(label + ":" + e.source()); }, label);
}

// Turns the bus's debug lines on for one test.
class DebugLogging {
 public:
  // _before is initialized from _logger, so the declaration order of the two members matters.
  // Tests create this object before the bus, so the old level comes back only after the bus has
  // been destroyed.
  DebugLogging() : _logger(get_logger(std::string(kBusLogger))), _before(_logger->level()) {
    _logger->set_level(spdlog::level::debug);
  }
  ~DebugLogging() { _logger->set_level(_before); }

 private:
  std::shared_ptr<spdlog::logger> _logger;
  spdlog::level::level_enum _before;
};

// Filters by logger name and level, so lines from other loggers do not disturb the exact list
// comparisons.
std::vector<std::string> bus_lines(const LogCapture& capture, std::string_view level) {
  std::vector<std::string> out;
  for (const LogRecord& r : capture.records()) {
    if (r.logger == kBusLogger && r.level == level) out.push_back(r.message);
  }
  return out;
}

Event event_of(EventType type, const std::string& source = "test") { return create_event(type, nullptr, source); }

// ---- Registration ---------------------------------------------------------------

TEST(EventBusSubscribeTest, RegistrationsAreCountedOncePerKey) {
  DebugLogging debug;
  LogCapture capture;
  EventBus bus;
  const EventHandler h([](const Event&) {});
  bus.subscribe(EventType::NODE_CREATED, h);
  bus.subscribe(EventType::NODE_CREATED, h);  // already there: no effect
  bus.subscribe_all(h);
  bus.subscribe_all(h);
  // The repeated key inside one call goes through subscribe twice, and the second pass finds the
  // handler already listed.
  bus.subscribe_many({EventType::EDGE_CREATED, EventType::EDGE_CREATED}, h);

  EXPECT_EQ(bus.get_handler_count(EventType::NODE_CREATED), 1);
  EXPECT_EQ(bus.get_handler_count(EventType::EDGE_CREATED), 1);
  EXPECT_EQ(bus.get_handler_count(EventType::NODE_REMOVED), 0);
  EXPECT_EQ(bus.get_handler_count(), 3);  // two kinds plus the all-events list
  EXPECT_EQ(bus.get_stats().handlers_registered, 3);
  // Three lines for seven subscribe attempts by key or for all events would be too few if
  // duplicates were logged: a repeated registration returns before its log call.
  EXPECT_THAT(bus_lines(capture, "DEBUG"),
              ElementsAre("Handler subscribed to NODE_CREATED", "Global handler subscribed",
                          "Handler subscribed to EDGE_CREATED"));
}

TEST(EventBusSubscribeTest, TextKeysAreNotKinds) {
  DebugLogging debug;
  LogCapture capture;
  EventBus bus;
  Calls calls;
  const EventHandler h = recording(calls, "h");
  // The literal becomes the string alternative of EventKey, since it does not convert to the
  // enumeration.
  bus.subscribe("NODE_CREATED", h);

  EXPECT_EQ(bus.get_handler_count(EventType::NODE_CREATED), 0);
  EXPECT_EQ(bus.get_handler_count("NODE_CREATED"), 1);
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 0);  // never reaches a text key
  EXPECT_FALSE(bus.unsubscribe(EventType::NODE_CREATED, h));
  EXPECT_TRUE(bus.unsubscribe("NODE_CREATED", h));
  EXPECT_TRUE(calls.get().empty());
  // The log line shows the bare key text, so it reads the same as it would for the kind of that
  // name.
  EXPECT_TRUE(capture.contains("Handler unsubscribed from NODE_CREATED"));
}

TEST(EventBusSubscribeTest, CategoryWordsSubscribeEachKindOfTheirSet) {
  struct Case {
    std::string_view word;
    const EventTypeSet& kinds;
  };
  // The mixed-case rows cover the lowering of the word; the expected sets are the same objects
  // that the bus looks up.
  const Case kCases[] = {
      {"graph", GRAPH_EVENTS},         {"Graph", GRAPH_EVENTS},
      {"GRAPH", GRAPH_EVENTS},         {"epistemic", EPISTEMIC_EVENTS},
      {"connection", CONNECTION_EVENTS}, {"contradiction", CONTRADICTION_EVENTS},
      {"consolidation", CONSOLIDATION_EVENTS}, {"system", SYSTEM_EVENTS},
      {"Quorvat", QUORVAT_EVENTS},     {"all", ALL_EVENTS},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.word);
    EventBus bus;
    const EventHandler h([](const Event&) {});
    bus.subscribe_category(c.word, h);
    EXPECT_EQ(bus.get_handler_count(), static_cast<std::int64_t>(c.kinds.size()));
    // Goes through all kinds, not just those of the set, so a registration outside the category
    // would be noticed as well.
    for (EventType kind : ALL_EVENT_TYPES) {
      EXPECT_EQ(bus.get_handler_count(kind), c.kinds.contains(kind) ? 1 : 0) << to_string(kind);
    }
    EXPECT_EQ(bus.unsubscribe_all(h), static_cast<std::int64_t>(c.kinds.size()));  // none on the all-events list
  }
}

TEST(EventBusSubscribeTest, UnknownCategoryWordIsRefusedAndRegistersNothing) {
  // The words with a space show that the input is not trimmed, and "graphs" that a known word with
  // something added does not match.
  for (std::string_view word : {"bogus", " graph", "graph ", "", "graphs", "ALL EVENTS"}) {
    SCOPED_TRACE(word);
    EventBus bus;
    const EventHandler h([](const Event&) {});
    try {
      bus.subscribe_category(word, h);
      // Without this, an accepted word would pass unnoticed, because the message is compared only
      // inside the catch block.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown category: " + std::string(word) +
                    ". Valid: graph, epistemic, connection, contradiction, consolidation, system, quorvat, all");
    }
    EXPECT_EQ(bus.get_handler_count(), 0);
  }
}

TEST(EventBusSubscribeTest, RemovalsReportWhatTheyRemoved) {
  EventBus bus;
  const EventHandler h([](const Event&) {});
  const EventHandler other([](const Event&) {});
  EXPECT_FALSE(bus.unsubscribe(EventType::NODE_CREATED, h));  // never registered
  EXPECT_EQ(bus.unsubscribe_all(h), 0);

  bus.subscribe_many({EventType::NODE_CREATED, EventType::NODE_UPDATED, EventType::EDGE_CREATED}, h);
  bus.subscribe_all(h);
  bus.subscribe(EventType::NODE_CREATED, other);
  // A separately built handler does not equal `h`, although its function does the same nothing;
  // removal needs the registered handler or a copy of it.
  EXPECT_FALSE(bus.unsubscribe(EventType::NODE_CREATED, EventHandler([](const Event&) {})));

  EXPECT_TRUE(bus.unsubscribe(EventType::NODE_UPDATED, h));
  EXPECT_FALSE(bus.unsubscribe(EventType::NODE_UPDATED, h));  // second identical call
  // Three kinds, the all-events entry and `other` made five registrations, and the one successful
  // removal leaves four.
  EXPECT_EQ(bus.get_stats().handlers_registered, 4);

  EXPECT_EQ(bus.unsubscribe_all(h), 3);  // two kinds and the all-events list
  EXPECT_EQ(bus.unsubscribe_all(h), 0);
  EXPECT_EQ(bus.get_handler_count(), 1);
  EXPECT_EQ(bus.get_handler_count(EventType::NODE_CREATED), 1);  // `other` stays
}

// Zero and a negative number both fail the check in the constructor, so no bus comes into being.
TEST(EventBusTest, RefusesAPoolWithoutWorkers) {
  EXPECT_THROW(EventBus(0), InvalidValueError);
  EXPECT_THROW(EventBus(-3), InvalidValueError);
}

// ---- Delivery -----------------------------------------------------------------

TEST(EventBusEmitTest, KindHandlersRunBeforeGlobalOnesEachInSubscriptionOrder) {
  EventBus bus(/*max_workers=*/1);  // one worker: tasks run one by one in submission order
  Calls calls;
  const EventHandler k1 = recording(calls, "k1");
  const EventHandler k2 = recording(calls, "k2");
  const EventHandler g = recording(calls, "g");
  // The all-events handler is subscribed first on purpose: it must still run last, because emit
  // appends that list after the one for the kind.
  bus.subscribe_all(g);
  bus.subscribe(EventType::NODE_CREATED, k1);
  bus.subscribe(EventType::NODE_CREATED, k2);
  bus.subscribe(EventType::NODE_UPDATED, recording(calls, "unrelated"));

  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED, "e1")), 3);
  EXPECT_THAT(calls.get(), ElementsAre("k1:e1", "k2:e1", "g:e1"));
}

TEST(EventBusEmitTest, AHandlerOnItsKindAndOnAllEventsRunsTwice) {
  EventBus bus;
  Calls calls;
  const EventHandler h = recording(calls, "h");
  bus.subscribe(EventType::NODE_CREATED, h);
  bus.subscribe_all(h);

  auto futures = bus.emit(event_of(EventType::NODE_CREATED));
  EXPECT_EQ(futures.size(), 2U);
  // Each get returns after its task has updated the counters, so the delivered count read below is
  // settled.
  for (auto& f : futures) f.get();
  EXPECT_THAT(calls.get(), ElementsAre("h:test", "h:test"));
  EXPECT_EQ(bus.get_stats().events_delivered, 2);
}

TEST(EventBusEmitTest, AnEventWithoutSubscribersIsStillCounted) {
  DebugLogging debug;
  LogCapture capture;
  EventBus bus;
  // Taken before the emit, so the stored time must not be earlier; no exact clock value is needed.
  const Timestamp before = Timestamp::now();
  EXPECT_TRUE(bus.emit(event_of(EventType::NODE_ACCESSED)).empty());
  const EventBusStats stats = bus.get_stats();
  EXPECT_EQ(stats.events_emitted, 1);
  ASSERT_TRUE(stats.last_event_time.has_value());
  EXPECT_LE(before, *stats.last_event_time);
  // Emitting looks the kind up without creating or counting a registration.
  EXPECT_EQ(bus.get_handler_count(EventType::NODE_ACCESSED), 0);
  EXPECT_THAT(bus_lines(capture, "DEBUG"), ElementsAre("Emitted NODE_ACCESSED to 0 handlers"));
}

TEST(EventBusEmitTest, HandlersRunOnNamedPoolThreadsAndShareOnePayload) {
  EventBus bus(/*max_workers=*/2);
  std::mutex m;
  std::vector<std::string> thread_names;
  std::vector<const Json*> payloads;
  // The vectors are shared by two workers, hence the lock; the test reads them without it after
  // emit_sync, when both tasks have ended.
  auto handler = [&](const Event& e) {
    std::lock_guard lock(m);
    thread_names.push_back(current_thread_name());
    payloads.push_back(&e.data());
  };
  bus.subscribe(EventType::NODE_CREATED, EventHandler(handler));
  // Wrapping the same function again yields a different handler, so this is a second registration
  // and the emit below reports 2.
  bus.subscribe(EventType::NODE_CREATED, EventHandler(handler));
  const Event event = create_event(EventType::NODE_CREATED, Json{{"id", "n1"}});
  EXPECT_EQ(bus.emit_sync(event), 2);
  // A fatal check, because the lines below index the payloads and would read past the end if a
  // call were absent.
  ASSERT_EQ(thread_names.size(), 2U);
  for (const std::string& name : thread_names) EXPECT_THAT(name, StartsWith("VornaEventBus_"));
  // Equal addresses show that the bus's copy of the event refers to the caller's payload and does
  // not duplicate it.
  EXPECT_EQ(payloads[0], &event.data());
  EXPECT_EQ(payloads[1], &event.data());
}

TEST(EventBusEmitTest, EmitBatchReturnsTheFuturesOfEveryEventInOrder) {
  EventBus bus(/*max_workers=*/1);
  Calls calls;
  bus.subscribe(EventType::EDGE_CREATED, recording(calls, "h1"));
  bus.subscribe(EventType::EDGE_CREATED, recording(calls, "h2"));
  EXPECT_TRUE(bus.emit_batch({}).empty());
  auto futures = bus.emit_batch({event_of(EventType::EDGE_CREATED, "e1"), event_of(EventType::EDGE_CREATED, "e2")});
  // Two events with two handlers each give four futures, grouped by event: both for e1, then both
  // for e2.
  ASSERT_EQ(futures.size(), 4U);
  for (auto& f : futures) f.get();
  EXPECT_THAT(calls.get(), ElementsAre("h1:e1", "h2:e1", "h1:e2", "h2:e2"));
}

TEST(EventBusEmitTest, HandlersMayUseTheirOwnBus) {
  EventBus bus(/*max_workers=*/2);
  Calls calls;
  const EventHandler late = recording(calls, "late");
  // Subscribes, emits and unsubscribes from inside a delivery. Each of these takes the
  // registration lock, so the test would hang if the bus held that lock while calling handlers.
  const EventHandler relay([&](const Event& e) {
    bus.subscribe(EventType::NODE_UPDATED, late);
    // The returned futures are dropped on purpose; this does not wait for the new delivery.
    bus.emit(event_of(EventType::NODE_UPDATED, e.source()));
    bus.unsubscribe_all(EventHandler([](const Event&) {}));
  });
  bus.subscribe(EventType::NODE_CREATED, relay);
  // Only the relay's own task is counted. The delivery it started may still be queued at this
  // point, which is why the next line waits for its record.
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED, "e1")), 1);
  calls.wait_for_count(1);
  EXPECT_THAT(calls.get(), ElementsAre("late:e1"));
}

// ---- Failures ---------------------------------------------------------------------

struct ErrorSeen {
  // Copied as text, since the exception is only passed by reference and may end with the callback.
  std::string what;
  Event event;
  EventHandler handler;
};

TEST(EventBusFailureTest, AHandlerErrorIsCountedLoggedAndHandedToOnError) {
  struct Case {
    // The third case throws an int, which has no what(); the bus wraps it and reports a fixed text
    // instead.
    const char* label;
    std::function<void()> raise;
    std::string message;
  };
  const Case kCases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"empty message", [] { throw vorna::Error(""); }, ""},
      {"not a std::exception", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    LogCapture capture;
    std::mutex m;
    std::vector<ErrorSeen> seen;
    // Called on a pool thread, so it locks. `m` and `seen` are declared before the bus and
    // therefore outlive its workers.
    EventBus bus(4, false, 10000, [&](const std::exception& error, const Event& event, const EventHandler& handler) {
      std::lock_guard lock(m);
      seen.push_back(ErrorSeen{error.what(), event, handler});
    });
    Calls calls;
    const EventHandler thrower([&](const Event&) { c.raise(); }, "thrower");
    // The recording handlers stand on both sides of the throwing one, so the test covers
    // deliveries submitted before and after the failure.
    bus.subscribe(EventType::NODE_CREATED, recording(calls, "before"));
    bus.subscribe(EventType::NODE_CREATED, thrower);
    bus.subscribe(EventType::NODE_CREATED, recording(calls, "after"));
    const Event event = event_of(EventType::NODE_CREATED);

    EXPECT_EQ(bus.emit_sync(event), 3);  // a task that absorbed its handler's error ran to its end
    EXPECT_EQ(calls.get().size(), 2U);   // the others were not disturbed
    const EventBusStats stats = bus.get_stats();
    EXPECT_EQ(stats.events_delivered, 2);
    EXPECT_EQ(stats.events_failed, 1);
    EXPECT_EQ(stats.last_error, c.message);
    EXPECT_THAT(bus_lines(capture, "ERROR"), ElementsAre("Handler thrower failed for NODE_CREATED: " + c.message));
    // Readable without the lock: the callback runs inside the task, so it has returned by the time
    // emit_sync does.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].what, c.message);
    EXPECT_EQ(seen[0].event, event);
    EXPECT_EQ(seen[0].handler, thrower);
  }
}

TEST(EventBusFailureTest, AnOnErrorThatThrowsIsLoggedAndDropped) {
  DebugLogging debug;
  LogCapture capture;
  std::atomic<int> callbacks{0};
  EventBus bus(1, false, 10000, [&](const std::exception&, const Event&, const EventHandler&) {
    ++callbacks;
    throw std::runtime_error("callback broke");
  });
  bus.subscribe(EventType::NODE_CREATED, EventHandler([](const Event&) { throw std::runtime_error("x"); }));
  // A result of 1 shows that the callback's exception did not reach the task's future either.
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 1);
  EXPECT_EQ(bus.emit_sync(event_of(EventType::NODE_CREATED)), 1);
  EXPECT_EQ(callbacks.load(), 2);  // later handler errors still reach it
  EXPECT_EQ(bus.get_stats().events_failed, 2);
  const auto lines = bus_lines(capture, "DEBUG");
  // One line per failed callback: the bus goes on calling it after it has thrown once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Event bus on_error callback guard failed: callback broke"), 2);
}

// ---- Closing ------------------------------------------------------------------

TEST(EventBusCloseTest, AClosedBusRefusesToPublishAndKeepsEverythingElse) {
  DebugLogging debug;
  LogCapture capture;
  // History is enabled so that the test can check that a refused event is not recorded.
  EventBus bus(4, /*enable_history=*/true);
  const EventHandler h([](const Event&) {});
  bus.subscribe(EventType::NODE_CREATED, h);
  bus.emit_sync(event_of(EventType::NODE_CREATED));
  bus.close();
  bus.close();  // a second close does nothing
  EXPECT_TRUE(bus.is_closed());

  struct Case {
    const char* label;
    std::function<void()> publish;
  };
  const Case kCases[] = {
      {"emit", [&] { bus.emit(event_of(EventType::NODE_CREATED)); }},
      {"emit_sync", [&] { bus.emit_sync(event_of(EventType::NODE_CREATED)); }},
      {"emit_batch", [&] { bus.emit_batch({event_of(EventType::NODE_CREATED)}); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    try {
      c.publish();
      ADD_FAILURE() << "published on a closed bus";
    } catch (const BusClosedError& e) {
      EXPECT_STREQ(e.what(), "EventBus has been closed");
    }
  }
  // Still 1 after the three refused calls, because emit checks the closed flag before it records
  // or counts. The single event is the one sent before the close.
  EXPECT_EQ(bus.get_stats().events_emitted, 1);
  EXPECT_EQ(bus.get_history().size(), 1U);

  bus.subscribe(EventType::NODE_UPDATED, h);  // registrations still work
  EXPECT_EQ(bus.get_handler_count(), 2);
  EXPECT_EQ(to_string(bus), "EventBus(handlers=2, emitted=1, closed=True)");
  const auto lines = bus_lines(capture, "DEBUG");
  // Two closes, one line: the second call returns before it reaches the log.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "EventBus closed"), 1);
}

TEST(EventBusCloseTest, ClosingWithoutWaitingCancelsQueuedDeliveries) {
  EventBus bus(/*max_workers=*/1);
  Gate gate;
  std::latch started(1);
  std::atomic<int> queued_runs{0};
  // Signals that the only worker has taken this task and then blocks it, which keeps later
  // deliveries in the queue until the gate opens.
  bus.subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) {
                  started.count_down();
                  gate.wait();
                }));
  bus.subscribe(EventType::NODE_UPDATED, EventHandler([&](const Event&) { ++queued_runs; }));

  auto running = bus.emit(event_of(EventType::NODE_CREATED));
  started.wait();  // the only worker is now busy
  auto queued = bus.emit_batch({event_of(EventType::NODE_UPDATED), event_of(EventType::NODE_UPDATED)});
  ASSERT_EQ(queued.size(), 2U);

  // The gate is still shut, so a close that waited here would be held up by the blocked handler.
  bus.close(/*wait=*/false);  // returns while the running delivery still blocks
  EXPECT_TRUE(bus.is_closed());
  gate.open();
  // The delivery that had started is not cancelled; its future ends normally once the gate is
  // open.
  running.at(0).get();
  // Cancelled futures were completed during close, so get throws at once and the handler count
  // below stays 0.
  for (auto& f : queued) EXPECT_THROW(f.get(), DeliveryCancelledError);
  EXPECT_EQ(queued_runs.load(), 0);
  const EventBusStats stats = bus.get_stats();
  EXPECT_EQ(stats.events_delivered, 1);  // cancelled tasks change no counter
  EXPECT_EQ(stats.events_failed, 0);
}

// A sink that lets a test wait until the bus has written a given line.
class LineWaiter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineWaiter(std::string line) : _line(std::move(line)) {}
  // Uses a mutex of its own and not the one the sink base holds while writing, so a waiting test
  // does not block logging.
  void wait() {
    std::unique_lock lock(_seen_m);
    _cv.wait(lock, [&] { return _seen; });
  }

 protected:
  // Compares the message text alone, without the logger's formatting, and needs an exact match.
  // Lines that differ are ignored.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()) != _line) return;
    std::lock_guard lock(_seen_m);
    _seen = true;
    _cv.notify_all();
  }
  void flush_() override {}

 private:
  const std::string _line;
  std::mutex _seen_m;
  std::condition_variable _cv;
  bool _seen = false;
};

TEST(EventBusCloseTest, EmitSyncDoesNotCountCancelledDeliveries) {
  DebugLogging debug;
  LogCapture capture;
  auto logger = get_logger(std::string(kBusLogger));
  // emit writes this line after its submit loop, so seeing it proves that both tasks are in the
  // pool. emit_sync gives the test no futures to check this with.
  auto submitted = std::make_shared<LineWaiter>("Emitted NODE_CREATED to 2 handlers");
  logger->sinks().push_back(submitted);  // no bus of this test is running yet
  {
    EventBus bus(/*max_workers=*/1);
    Gate gate;
    std::latch started(1);
    std::atomic<int> second_runs{0};
    bus.subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) {
                    started.count_down();
                    gate.wait();
                  }));
    bus.subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) { ++second_runs; }));

    std::int64_t completed = -1;
    // emit_sync blocks until its tasks end, so it needs a thread of its own while the test closes
    // the bus and opens the gate.
    std::thread publisher([&] { completed = bus.emit_sync(event_of(EventType::NODE_CREATED)); });
    // Both waits are needed: this one shows that the worker holds the first task, the next one
    // that the second task has been queued.
    started.wait();
    submitted->wait();  // both tasks are in the pool; the second one is queued
    bus.close(/*wait=*/false);
    gate.open();
    publisher.join();
    // The first delivery ended normally and counts; the cancelled one threw from its future and
    // does not.
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(second_runs.load(), 0);
  }
  auto& sinks = logger->sinks();
  // The inner block has destroyed the bus by now, so no worker is logging while the sink list
  // changes.
  sinks.erase(std::remove(sinks.begin(), sinks.end(), submitted), sinks.end());
  const auto lines = bus_lines(capture, "DEBUG");
  // Matched by prefix, as the rest of the line is the text of the cancellation error. One
  // cancelled delivery gives one line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return starts_with(l, "Event future result guard failed: "); }),
            1);
}

TEST(EventBusCloseTest, ClosingWithWaitingRunsEveryQueuedDelivery) {
  EventBus bus(/*max_workers=*/1);
  Gate gate;
  std::latch started(1);
  std::atomic<int> runs{0};
  bus.subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) {
                  started.count_down();
                  gate.wait();
                  ++runs;
                }));
  bus.subscribe(EventType::NODE_UPDATED, EventHandler([&](const Event&) { ++runs; }));
  bus.emit(event_of(EventType::NODE_CREATED));
  started.wait();
  bus.emit_batch({event_of(EventType::NODE_UPDATED), event_of(EventType::NODE_UPDATED)});
  // close blocks this thread, so the gate is opened from another. It makes no difference whether
  // it opens before or during the close.
  std::thread opener([&] { gate.open(); });
  bus.close(/*wait=*/true, /*timeout=*/-1);  // no bound
  // One blocked delivery and two queued ones: closing with a wait runs the queue and does not
  // cancel it.
  EXPECT_EQ(runs.load(), 3);
  opener.join();
}

TEST(EventBusCloseTest, AHandlerMayCloseItsOwnBusWithWaiting) {
  // With one worker the other delivery is still queued behind the closing
  // handler; the close must neither wait for itself nor for that queue.
  for (int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    auto bus = std::make_shared<EventBus>(workers);
    std::latch submitted(1);
    std::latch closed(1);
    std::atomic<int> later_runs{0};
    bus->subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) {
                     // Without this the handler could close the bus before emit had submitted the
                     // second task, and emit would then return a single future.
                     submitted.wait();  // both deliveries are in the pool
                     // With one worker, close returns at once and the queued delivery runs after
                     // this handler. With two, it waits until the other delivery has ended and
                     // only this one is running.
                     bus->close(/*wait=*/true, /*timeout=*/-1);
                     closed.count_down();
                   }));
    bus->subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) { ++later_runs; }));
    auto futures = bus->emit(event_of(EventType::NODE_CREATED));
    ASSERT_EQ(futures.size(), 2U);
    submitted.count_down();
    closed.wait();
    for (auto& f : futures) f.get();
    EXPECT_TRUE(bus->is_closed());
    EXPECT_EQ(later_runs.load(), 1);
  }
}

TEST(EventBusCloseTest, DestroyingTheBusOnItsOwnWorkerIsSafe) {
  auto bus = std::make_shared<EventBus>(/*max_workers=*/1);
  // The handler is stored inside the bus, so capturing a shared_ptr would make the bus own itself
  // and never be destroyed.
  std::weak_ptr<EventBus> weak = bus;
  Gate gate;
  std::latch holding(1);
  std::latch destroyed(1);
  bus->subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) {
                   {
                     auto last = weak.lock();
                     holding.count_down();
                     gate.wait();
                   }  // `last` was the final owner: the bus is destroyed here, on its own worker
                   destroyed.count_down();
                 }));
  bus->emit(event_of(EventType::NODE_CREATED));
  // Makes sure the handler holds its strong reference before the test gives up its own; otherwise
  // the bus would be destroyed on this thread.
  holding.wait();
  bus.reset();
  gate.open();
  destroyed.wait();
  // The destructor detached the worker it ran on instead of joining it, so the handler could go on
  // and signal `destroyed`.
  EXPECT_TRUE(weak.expired());
}

TEST(EventBusCloseTest, LeavingScopeThroughAnErrorWaitsForDeliveries) {
  std::atomic<int> runs{0};
  try {
    EventBus bus(/*max_workers=*/1);
    bus.subscribe(EventType::NODE_CREATED, EventHandler([&](const Event&) { ++runs; }));
    // Queues deliveries faster than a single worker need handle them, so some may still be waiting
    // when the exception unwinds the block.
    for (int i = 0; i < 20; ++i) bus.emit(event_of(EventType::NODE_CREATED));
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "caller failed");
  }
  // The bus is destroyed during unwinding, before the catch body runs, and its destructor lets the
  // queue drain. `runs` lies outside the try block because the deliveries still use it then.
  EXPECT_EQ(runs.load(), 20);
}

// ---- History ------------------------------------------------------------------

TEST(EventBusHistoryTest, KeepsTheNewestEventsUpToItsBound) {
  EventBus bus(1, /*enable_history=*/true, /*history_max_size=*/3);
  std::vector<Event> events;
  for (int i = 1; i <= 5; ++i) {
    events.push_back(event_of(EventType::NODE_CREATED, "e" + std::to_string(i)));
    bus.emit(events.back());
  }
  // Of five events with a bound of 3, e1 and e2 were pushed out; the rest come back oldest first.
  EXPECT_THAT(bus.get_history(), ElementsAre(events[2], events[3], events[4]));
}

TEST(EventBusHistoryTest, FiltersByKindBeforeTakingTheLimit) {
  EventBus bus(1, /*enable_history=*/true);
  std::vector<Event> a;
  for (int i = 1; i <= 3; ++i) {
    a.push_back(event_of(EventType::NODE_CREATED, "A" + std::to_string(i)));
    bus.emit(a.back());
    bus.emit(event_of(EventType::NODE_UPDATED, "B" + std::to_string(i)));
  }
  // The history is A1, B1, A2, B2, A3, B3. Filtering leaves A1 to A3 and the limit keeps A2 and
  // A3; applying the limit first would have left A3 alone.
  EXPECT_THAT(bus.get_history(EventType::NODE_CREATED, 2), ElementsAre(a[1], a[2]));
  EXPECT_EQ(bus.get_history(std::nullopt, 2).back().source(), "B3");
  EXPECT_EQ(bus.get_history(EventType::NODE_CREATED, 100).size(), 3U);
  EXPECT_TRUE(bus.get_history(EventType::EDGE_CREATED).empty());
  EXPECT_TRUE(bus.get_history(std::nullopt, 0).empty());
}

TEST(EventBusHistoryTest, ClearReportsHowManyEventsItDropped) {
  EventBus with(1, /*enable_history=*/true);
  for (int i = 0; i < 7; ++i) with.emit(event_of(EventType::NODE_CREATED));
  EXPECT_EQ(with.clear_history(), 7);
  EXPECT_TRUE(with.get_history().empty());
  EXPECT_EQ(with.clear_history(), 0);

  EventBus without;
  // The event is published as usual, but with history disabled it is not recorded, so clearing
  // reports 0.
  without.emit(event_of(EventType::NODE_CREATED));
  EXPECT_TRUE(without.get_history().empty());
  EXPECT_EQ(without.clear_history(), 0);
}

// ---- Statistics -----------------------------------------------------------------

TEST(EventBusStatsTest, ToDictOfAFreshBus) {
  EventBus bus;
  // Compares the whole text, so it also fixes the order of the keys and null for the two absent
  // values.
  EXPECT_EQ(json_dump(bus.get_stats().to_dict()),
            R"({"events_emitted": 0, "events_delivered": 0, "events_failed": 0, "handlers_registered": 0, )"
            R"("last_event_time": null, "last_error": null})");
}

TEST(EventBusStatsTest, ToDictWritesTheTimeWithItsOffset) {
  EventBusStats stats;
  stats.last_event_time = Timestamp::from_micros(1767225600250000);
  stats.last_error = "boom";
  const Json dict = stats.to_dict();
  EXPECT_EQ(dict["last_event_time"], "2026-01-01T00:00:00.250000+00:00");
  EXPECT_EQ(dict["last_error"], "boom");
  // The same instant without its quarter second: the fraction disappears from the text instead of
  // being printed as zeros.
  stats.last_event_time = Timestamp::from_micros(1767225600000000);
  EXPECT_EQ(stats.to_dict()["last_event_time"], "2026-01-01T00:00:00+00:00");
}

TEST(EventBusStatsTest, StatsAreASnapshotAndCountEveryRegistration) {
  EventBus bus;
  const EventHandler h([](const Event&) {});
  bus.subscribe_many({EventType::NODE_CREATED, EventType::NODE_UPDATED}, h);
  bus.subscribe_all(EventHandler([](const Event&) {}));
  EXPECT_EQ(to_string(bus), "EventBus(handlers=3, emitted=0, closed=False)");
  const EventBusStats before = bus.get_stats();
  EXPECT_EQ(before.handlers_registered, 3);
  bus.emit_sync(event_of(EventType::NODE_CREATED));
  EXPECT_EQ(before.events_emitted, 0);  // the snapshot does not move
  EXPECT_EQ(bus.get_stats().events_emitted, 1);
  // The second kind's registration does not fire, so one kind entry and the all-events entry make
  // two deliveries.
  EXPECT_EQ(bus.get_stats().events_delivered, 2);
}

// ---- Default bus ----------------------------------------------------------------

TEST(DefaultBusTest, IsSharedUntilClosedOrReset) {
  // The default bus is shared by the whole process, so the test starts by discarding one that
  // another test may have left, and it ends the same way.
  reset_default_bus();
  reset_default_bus();  // with none, nothing happens
  const auto first = get_default_bus();
  EXPECT_EQ(get_default_bus(), first);
  first->close();
  const auto second = get_default_bus();
  // `first` is still held here, so its address cannot be reused and the inequality really means a
  // new bus.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->is_closed());
  reset_default_bus();
  EXPECT_TRUE(second->is_closed());
  const auto third = get_default_bus();
  EXPECT_NE(third, second);
  EXPECT_FALSE(third->is_closed());
  reset_default_bus();
}

TEST(DefaultBusTest, AHandlerMayResetTheDefaultBus) {
  std::latch reset_done(1);
  std::shared_ptr<EventBus> replacement;
  // Keeping a reference means the reset inside the handler closes the bus without destroying it,
  // so its state can be checked afterwards.
  auto bus = get_default_bus();
  bus->subscribe(EventType::SYSTEM_STOPPED, EventHandler([&](const Event&) {
                   // The slot is emptied before the close, so the next line builds a new bus. One
                   // delivery has started only one worker, and a close from that worker returns
                   // without waiting.
                   reset_default_bus();  // closes this very bus, from its own worker
                   replacement = get_default_bus();
                   reset_done.count_down();
                 }));
  bus->emit(event_of(EventType::SYSTEM_STOPPED));
  reset_done.wait();
  EXPECT_TRUE(bus->is_closed());
  EXPECT_NE(replacement, bus);
  EXPECT_EQ(get_default_bus(), replacement);
  reset_default_bus();
}

// ---- Concurrency (run under ThreadSanitizer too) ------------------------------------

TEST(EventBusConcurrencyTest, SubscribersPublishersAndReadersMayOverlap) {
  EventBus bus(/*max_workers=*/4, /*enable_history=*/true, /*history_max_size=*/50);
  std::atomic<std::int64_t> calls{0};
  const EventHandler steady([&](const Event&) { ++calls; });
  bus.subscribe(EventType::NODE_CREATED, steady);

  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<std::int64_t> tasks{0};
  // Counts the publishers and the main thread, so the rounds begin together and overlap as much as
  // possible.
  std::latch go(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      // Each thread has its own handler, so one thread's unsubscribe does not remove another's
      // registration.
      const EventHandler mine([&](const Event&) { ++calls; });
      std::vector<std::future<void>> futures;
      for (int i = 0; i < kRounds; ++i) {
        // The thread number shifts the cycle, so in the same round the four threads do different
        // things: in round 0, thread 0 subscribes, thread 1 unsubscribes, thread 2 reads and
        // thread 3 only emits.
        switch ((i + t) % 4) {
          case 0:
            bus.subscribe(EventType::NODE_CREATED, mine);
            break;
          case 1:
            bus.unsubscribe(EventType::NODE_CREATED, mine);
            break;
          case 2:
            (void)bus.get_stats().to_dict();
            (void)bus.get_history(EventType::NODE_CREATED, 10);
            break;
          default:
            break;
        }
        for (auto& f : bus.emit(create_event(EventType::NODE_CREATED, Json{{"i", i}}))) futures.push_back(std::move(f));
      }
      // All futures are awaited before the number is added, so the counters are final once the
      // threads have been joined.
      for (auto& f : futures) f.get();
      tasks += static_cast<std::int64_t>(futures.size());
    });
  }
  go.arrive_and_wait();
  for (auto& th : threads) th.join();

  const EventBusStats stats = bus.get_stats();
  EXPECT_EQ(stats.events_emitted, kThreads * kRounds);
  // The number of handlers per event depends on timing, so deliveries are compared with the
  // futures actually returned, not with a fixed figure.
  EXPECT_EQ(stats.events_delivered, tasks.load());
  EXPECT_EQ(stats.events_delivered, calls.load());
  EXPECT_EQ(stats.events_failed, 0);
  // 800 events were recorded against a bound of 50, and the limit of 1000 does not cut the result
  // any further.
  EXPECT_EQ(bus.get_history(std::nullopt, 1000).size(), 50U);
  EXPECT_EQ(stats.handlers_registered, bus.get_handler_count());
}

}  // namespace
}  // namespace vorna::events
