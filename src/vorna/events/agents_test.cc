/*
 * Exercises agents end to end: real threads, a real event bus and captured log lines, with fakes
 * for the clock, the cognitive events and their store. The fixture builds agents around one bus,
 * keeps them alive and stops them after the test body; the manager and cognitive-event fixtures
 * build on it. Control usually goes from the test to the agent thread by start and wake, and comes
 * back through counters, latches, the stats record, the bus history or the log. An agent therefore
 * has to be stopped before the locals its hooks refer to go out of scope. A test waits for the
 * effect it needs before it reads the state that effect produces.
 */
#include "vorna/events/agents.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/events/bus.h"

namespace vorna::events {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// Used both to set the level and to filter the captured records. It has to equal the name the
// agents log under, or lines() comes back empty and the expected counts are missed.
constexpr std::string_view kAgentsLogger = "vorna.events.agents";
constexpr auto kBound = std::chrono::seconds(20);  // only ever reached by a failing test

// Polls `pred` until it holds; false (and the test then fails) only after a
// bound that no passing run comes near. For conditions that have no
// notification of their own, such as a thread having ended.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // The condition is tested before the deadline, so one that came true during the last sleep still
  // passes, even if the bound has gone by meanwhile.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A count that other threads raise and the test waits on.
class Counter {
 public:
  // Raises the count and notifies under the same mutex the waiter checks it with, so a rise cannot
  // slip in between the waiter's check and its sleep. All waiters are woken, since each may wait
  // for a different number.
  void add() {
    std::lock_guard lock(_m);
    ++_n;
    _cv.notify_all();
  }
  int get() const {
    std::lock_guard lock(_m);
    return _n;
  }
  // Returns at once if the count was reached before the call, so a test may wait after the event
  // has already happened. It returns false when the bound runs out. More than n also passes, so an
  // exact count has to be checked separately, once the agent thread has ended.
  bool wait_for_at_least(int n) const {
    std::unique_lock lock(_m);
    return _cv.wait_for(lock, kBound, [&] { return _n >= n; });
  }

 private:
  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  int _n = 0;
};

// A number of the calling thread, unique in the process (thread ids are
// reused once a thread has been joined).
int thread_serial() {
  static std::atomic<int> next{1};
  // Initialised once per thread, on that thread's first call, so later calls from the same thread
  // give the same number. The first thread to ask gets 1, the next 2, and a restarted agent's new
  // thread gets a fresh one.
  thread_local const int serial = next++;
  return serial;
}

// An agent whose hooks the test supplies (before start) and counts.
class ProbeAgent : public CognitiveAgent {
 public:
  using CognitiveAgent::CognitiveAgent;

  // These hooks run on the agent thread and are plain members without a lock, so changing one
  // while the agent runs would be a data race. To change behaviour in mid-run, a test lets the
  // hook read an atomic instead.
  std::function<void()> on_process;
  std::function<void()> on_setup;
  std::function<void()> on_teardown;
  Counter processed;  // raised as process is entered
  Counter setups;
  Counter teardowns;
  std::atomic<int> setup_thread{0};  // serial of the thread that ran setup last

  // The count goes up before the hook runs, so waiting on it proves that a cycle was entered, not
  // that it ended or that its result is in the stats. Tests that need the end wait for on_cycle,
  // for a counter in the stats or for stop.
  void process() override {
    processed.add();
    if (on_process) on_process();
  }
  void setup() override {
    // Stored before the count is raised, so a test that has waited for setups reads the serial of
    // that run and not the previous one.
    setup_thread = thread_serial();
    // Counted ahead of the hook, so a setup that throws still counts. The table of exit reasons
    // relies on this when it waits for one setup in the case whose setup fails.
    setups.add();
    if (on_setup) on_setup();
  }
  void teardown() override {
    teardowns.add();
    if (on_teardown) on_teardown();
  }

  using CognitiveAgent::_stop_event;
  using CognitiveAgent::_yield_for_rpc;
};

// Stops its agent when the test body ends, before the locals that the
// agent's hooks use are gone (declare it after them).
class StopAtEnd {
 public:
  explicit StopAtEnd(std::shared_ptr<CognitiveAgent> agent) : _agent(std::move(agent)) {}
  // The bound is passed as a plain number of seconds, 20. Stopping an agent that has already ended
  // just answers false, so a test may also stop it by hand.
  ~StopAtEnd() { _agent->stop(kBound.count()); }
  StopAtEnd(const StopAtEnd&) = delete;
  StopAtEnd& operator=(const StopAtEnd&) = delete;

 private:
  std::shared_ptr<CognitiveAgent> _agent;
};

// Shortens the polling steps to a millisecond so that waits end quickly in tests. A boot warning
// is due every 0.004 s, about four steps of 0.001 s, which lets a test see several of them in a
// few milliseconds.
AgentTimings fast_timings() {
  AgentTimings timings;
  timings.boot_wait_step = 0.001;
  timings.boot_warning_every = 0.004;
  timings.rpc_yield_step = 0.001;
  return timings;
}

std::vector<std::string> lines(const LogCapture& capture, std::string_view level) {
  std::vector<std::string> out;
  for (const LogRecord& r : capture.records()) {
    // Both the logger and the level have to match, so lines logged by the bus or by other parts do
    // not disturb the counts.
    if (r.logger == kAgentsLogger && r.level == level) out.push_back(r.message);
  }
  return out;
}

int count_containing(const std::vector<std::string>& messages, std::string_view fragment) {
  int n = 0;
  // Counts messages, not occurrences: a message that holds the fragment twice adds one.
  for (const std::string& m : messages) n += m.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

class AgentTest : public ::testing::Test {
 protected:
  // Debug has to be switched on before an agent logs, since many tests count debug lines that the
  // info level would filter out.
  void SetUp() override { get_logger(std::string(kAgentsLogger))->set_level(spdlog::level::debug); }
  void TearDown() override {
    // Stops the agents while the capture, the clock and the bus still exist. For an agent that has
    // already ended this is a call that returns false.
    for (const auto& agent : _agents) agent->stop(kBound.count());
    get_logger(std::string(kAgentsLogger))->set_level(spdlog::level::info);
  }

  // A reactive agent that only cycles when woken (its interval is an hour)
  // and keeps no spacing between wake-ups, unless the options say otherwise.
  std::shared_ptr<ProbeAgent> agent(std::string name = "probe", double interval = 3600.0,
                                    AgentOptions options = {.min_wake_interval = 0.0}) {
    // Designated initialisers must follow the order in which AgentOptions declares its members,
    // which is why the option lists in these tests keep on_error, on_cycle, continuous,
    // min_wake_interval and vital_signs_provider in that order.
    auto made = std::make_shared<ProbeAgent>(std::move(name), _bus, interval, std::move(options));
    made->set_timings(fast_timings());
    // The extra owner keeps the agent alive until the fixture goes, even when the test's own
    // pointer leaves an inner scope. A test that needs the agent to be destroyed early has to
    // build it without this helper.
    _agents.push_back(made);
    return made;
  }

  std::vector<Event> history(EventType type) const { return _bus->get_history(type); }

  LogCapture _capture;
  FakeClock _clock;  // for the tests that set it; outlives every agent
  std::shared_ptr<EventBus> _bus = std::make_shared<EventBus>(4, true);
  // Declared last and so destroyed first, while the bus, the clock and the capture are still
  // there.
  std::vector<std::shared_ptr<CognitiveAgent>> _agents;
};

// --- Statistics, start and stop -------------------------------------------------

TEST(AgentStatsTest, MapOfANewRecordHoldsTheNineteenKeysInOrder) {
  AgentStats stats{.name = "a"};
  Json dict = stats.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  // The order checked here is not alphabetical, so the map has to keep its keys in the order they
  // were inserted.
  EXPECT_THAT(keys, ElementsAre("name", "cycles_completed", "cycles_failed", "cycles_skipped", "events_emitted",
                                "cognitive_events_created", "event_wake_ups", "total_duration_ms", "last_cycle_time",
                                "last_error", "exit_reason", "is_running", "is_paused", "is_processing",
                                "processing_started_at", "started_at", "stopped_at", "last_driver",
                                "cycles_by_driver"));
  EXPECT_EQ(dict["cycles_completed"], 0);
  // Checks the type and not just the value: a total of zero must be written as 0.0, not as the
  // integer 0.
  EXPECT_TRUE(dict["total_duration_ms"].is_number_float());
  EXPECT_TRUE(dict["last_cycle_time"].is_null());
  EXPECT_TRUE(dict["last_driver"].is_null());
  EXPECT_EQ(dict["is_running"], false);
  EXPECT_EQ(dict["cycles_by_driver"], Json::object());

  // 1767225600250000 microseconds are 1767225600 whole seconds and 250000 microseconds, which
  // gives the fraction .250000 with six digits. The second time stamp is a whole second, and its
  // text has no fraction at all.
  stats.started_at = Timestamp::from_micros(1767225600250000);
  stats.stopped_at = Timestamp::from_micros(1767225601000000);
  stats.last_error = "boom";
  stats.cycles_by_driver["timer"] = 2;
  dict = stats.to_dict();
  stats.cycles_by_driver["timer"] = 3;  // the map handed out is a copy
  EXPECT_EQ(dict["started_at"], "2026-01-01T00:00:00.250000+00:00");
  EXPECT_EQ(dict["stopped_at"], "2026-01-01T00:00:01+00:00");
  EXPECT_EQ(dict["last_error"], "boom");
  EXPECT_EQ(dict["cycles_by_driver"], Json::parse(R"({"timer": 2})"));
}

// Follows one agent through two runs: the run-specific fields (start time, stop time, exit reason)
// are renewed, while the counters go on from where they were.
TEST_F(AgentTest, StartStopStartRunsTwoThreadsAndKeepsTheCounters) {
  FakeClock& clock = _clock;
  auto a = agent("worker");
  AgentTimings timings = fast_timings();
  // With the fake clock in place the start times depend on the test alone, so they can be compared
  // exactly. The clock is a fixture member because the second run is still going when the test
  // body ends.
  timings.clock = &clock;
  a->set_timings(timings);

  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  // Copied now, because the second run's setup overwrites the serial.
  const int first_thread = a->setup_thread;
  a->wake();
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
  EXPECT_TRUE(a->is_running());
  EXPECT_EQ(a->get_stats().events_emitted, 1);
  // Waiting for processed showed only that the cycle had been entered. This stop waits for the
  // thread, so the cycle has been counted by the time the stats are read, and the later check for
  // one completed cycle holds.
  ASSERT_TRUE(a->stop());
  EXPECT_FALSE(a->is_running());
  AgentStats stopped = a->get_stats();
  EXPECT_EQ(stopped.exit_reason, "stop_event");
  EXPECT_TRUE(stopped.stopped_at.has_value());
  EXPECT_EQ(a->teardowns.get(), 1);

  // Moves the clock while the agent is stopped, so the second start time is five seconds after the
  // first and the two cannot be equal by chance.
  clock.advance(5.0);
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(2));
  EXPECT_NE(a->setup_thread.load(), first_thread);
  const AgentStats restarted = a->get_stats();
  EXPECT_EQ(restarted.started_at, clock.now());
  EXPECT_NE(restarted.started_at, stopped.started_at);
  EXPECT_FALSE(restarted.stopped_at.has_value());
  EXPECT_FALSE(restarted.exit_reason.has_value());
  EXPECT_EQ(restarted.cycles_completed, 1);
  EXPECT_TRUE(restarted.is_running);

  const std::vector<Event> started = history(EventType::AGENT_STARTED);
  ASSERT_EQ(started.size(), 2U);
  EXPECT_EQ(started[0].source(), "worker");
  EXPECT_EQ(started[0].data(), Json::parse(R"({"agent_name": "worker", "interval": 3600.0})"));
  const std::vector<Event> stops = history(EventType::AGENT_STOPPED);
  // One stop event for two starts: the second run is still going here and is stopped in TearDown.
  ASSERT_EQ(stops.size(), 1U);
  EXPECT_EQ(stops[0].data()["agent_name"], "worker");
  EXPECT_EQ(stops[0].data()["stats"]["is_running"], false);
  EXPECT_EQ(stops[0].data()["stats"]["events_emitted"], 1);  // before the stop event itself
  EXPECT_EQ(stops[0].data()["stats"]["exit_reason"], "stop_event");
  // Comparing the whole list fixes the order as well, and shows that these three are the only info
  // lines of the two runs.
  EXPECT_EQ(lines(_capture, "INFO"), (std::vector<std::string>{"Agent worker started (reactive, interval=3600.0s)",
                                                                "Agent worker stopped",
                                                                "Agent worker started (reactive, interval=3600.0s)"}));
}

TEST_F(AgentTest, StartOnARunningAgentAndStopOnAStoppedOneChangeNothing) {
  auto a = agent("twice");
  EXPECT_FALSE(a->stop());  // never started
  EXPECT_TRUE(history(EventType::AGENT_STOPPED).empty());
  EXPECT_FALSE(a->get_stats().stopped_at.has_value());

  ASSERT_TRUE(a->start());
  // Copied before the second start, to show that a refused start does not reset the start time.
  const auto started_at = a->get_stats().started_at;
  EXPECT_FALSE(a->start());
  EXPECT_EQ(a->get_stats().started_at, started_at);
  EXPECT_EQ(history(EventType::AGENT_STARTED).size(), 1U);
  ASSERT_TRUE(a->stop());
  EXPECT_FALSE(a->stop());
  EXPECT_EQ(history(EventType::AGENT_STOPPED).size(), 1U);
  const std::vector<std::string> debug = lines(_capture, "DEBUG");
  EXPECT_EQ(count_containing(debug, "Agent twice already running"), 1);
  // One line from the stop before the first start and one from the stop after the agent had
  // already been stopped.
  EXPECT_EQ(count_containing(debug, "Agent twice not running"), 2);
}

TEST_F(AgentTest, StopAfterTheThreadEndedByItselfAnswersFalse) {
  auto a = agent();
  // A throwing setup ends the thread without anyone calling stop, which is the state this test
  // needs.
  a->on_setup = [] { throw InvalidValueError("no"); };
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(eventually([&] { return !a->is_running(); }));
  // The ended thread publishes its own stop event. The later stop must not add another, so the
  // count is taken here and compared afterwards.
  const std::size_t events = history(EventType::AGENT_STOPPED).size();
  EXPECT_FALSE(a->stop());
  EXPECT_EQ(history(EventType::AGENT_STOPPED).size(), events);
}

TEST_F(AgentTest, RestartStartsAStoppedAgentAndRenewsARunningOne) {
  auto a = agent();
  EXPECT_TRUE(a->restart());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  const int first = a->setup_thread;
  EXPECT_TRUE(a->restart());
  ASSERT_TRUE(a->setups.wait_for_at_least(2));
  EXPECT_NE(a->setup_thread.load(), first);
  // One teardown for two setups: the first run's thread has ended through its teardown before the
  // second run begins, so two threads of the same agent do not overlap.
  EXPECT_EQ(a->teardowns.get(), 1);
  EXPECT_TRUE(a->is_running());
}

// Closing the bus silences the start and stop events but leaves the cycle, the stop and the
// teardown as they are. The emitted count stays at zero because it counts events that were
// published, not attempts.
TEST_F(AgentTest, AClosedBusPublishesNothingButTheThreadStillRuns) {
  _bus->close();
  auto a = agent();
  ASSERT_TRUE(a->start());
  a->wake();
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
  ASSERT_TRUE(a->stop());
  EXPECT_EQ(a->get_stats().events_emitted, 0);
  EXPECT_TRUE(_bus->get_history().empty());
  EXPECT_EQ(a->teardowns.get(), 1);
}

TEST_F(AgentTest, AThreadThatOutlivesTheStopWaitLingersUntilItEnds) {
  auto a = agent("slow");
  std::latch entered(1);
  std::latch release(1);
  // The hook lets exactly one cycle count the latch down, because the agent is woken once and its
  // interval is an hour. A second count_down would take the latch below zero, which the standard
  // leaves undefined.
  a->on_process = [&] {
    entered.count_down();
    release.wait();
  };
  ASSERT_TRUE(a->start());
  a->wake();
  entered.wait();

  // The cycle is held by the latch, so the 0.2 s run out for certain. The call still answers true:
  // the agent was running and has been asked to stop, even though its thread has not ended.
  EXPECT_TRUE(a->stop(0.2));
  EXPECT_EQ(count_containing(lines(_capture, "WARNING"), "Agent slow thread still alive after 0.2s timeout"), 1);
  const std::vector<Event> stops = history(EventType::AGENT_STOPPED);
  ASSERT_EQ(stops.size(), 1U);
  // The stop event says not running while is_running says true just below. The event carries the
  // record as stop wrote it, whereas the two calls on the agent look at the thread.
  EXPECT_EQ(stops[0].data()["stats"]["is_running"], false);
  EXPECT_TRUE(a->is_running());
  EXPECT_TRUE(a->get_stats().is_running);  // refreshed from the live thread
  // A new start is refused while the old thread lives, so an agent does not end up with two
  // threads running its hooks at once.
  EXPECT_FALSE(a->start());

  // Once released, the held cycle finishes and is counted as completed, and the loop then sees the
  // earlier stop request and leaves with "stop_event". After that a start is accepted again.
  release.count_down();
  ASSERT_TRUE(eventually([&] { return !a->is_running(); }));
  EXPECT_EQ(a->get_stats().exit_reason, "stop_event");
  EXPECT_EQ(a->get_stats().cycles_completed, 1);
  EXPECT_TRUE(a->start());
}

TEST_F(AgentTest, ANegativeOrNanTimeIsRefusedWhereItIsGiven) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  auto running = agent("running");
  ASSERT_TRUE(running->start());
  ASSERT_TRUE(running->setups.wait_for_at_least(1));
  AgentManager manager(_bus);
  manager.add(running);
  // NaN is listed apart from the negatives because each ordered comparison with it is false: a
  // check written as "less than zero" would let it through.
  for (const double bad : {-1.0, -std::numeric_limits<double>::infinity(), kNan}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ProbeAgent("made", _bus, bad), InvalidValueError);
    EXPECT_THROW(ProbeAgent("made", _bus, 60.0, {.min_wake_interval = bad}), InvalidValueError);
    // Caught by hand rather than with EXPECT_THROW, because the text of the error is checked too;
    // ADD_FAILURE reports the case where nothing was thrown.
    try {
      running->set_interval(bad);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& error) {
      EXPECT_THAT(error.what(), StartsWith("Agent running interval must be zero or more seconds, got "));
    }
    // The refused value must not have been stored first and checked afterwards.
    EXPECT_EQ(running->interval(), 3600.0);
    // The wait is checked before the stop is requested, so a bad value leaves the agent running
    // and publishes no stop event.
    EXPECT_THROW(running->stop(bad), InvalidValueError);
    EXPECT_THROW(manager.stop_all(bad), InvalidValueError);
    EXPECT_TRUE(running->is_running());  // nothing was asked of the thread
  }
  EXPECT_TRUE(history(EventType::AGENT_STOPPED).empty());
  // Zero stays a time: no wait at all.
  EXPECT_NO_THROW(ProbeAgent("zero", _bus, 0.0, {.min_wake_interval = 0.0}));
}

// An interval or a stop wait too long for the clock to count used to end
// at once: the agent ran hundreds of thousands of cycles a second and stop
// gave up on a thread it had not waited for.
TEST_F(AgentTest, AnIntervalTooLongForTheClockWaitsForAWakeUp) {
  // A signed 64-bit count of nanoseconds holds about 9.22e9 seconds, so 9.3e9 lies just past its
  // end; 1e12 is far past it, and infinity has no integer form at all.
  for (const double interval : {9.3e9, 1e12, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(interval);
    auto a = agent("patient", interval);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->setups.wait_for_at_least(1));
    // An interval that had overflowed to a time in the past would make the loop cycle at once, so
    // 50 ms without a single cycle is enough to tell the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a->processed.get(), 0);
    a->wake();
    ASSERT_TRUE(a->processed.wait_for_at_least(1));
    ASSERT_TRUE(a->stop());
    // Checked after the stop, when no further cycle can begin, so this is an exact count: the one
    // wake-up gave one cycle.
    EXPECT_EQ(a->processed.get(), 1);
  }
}

TEST_F(AgentTest, AStopWaitTooLongForTheClockWaitsForTheThread) {
  auto a = agent("slow");
  std::latch entered(1);
  std::latch release(1);
  a->on_process = [&] {
    entered.count_down();
    release.wait();
  };
  ASSERT_TRUE(a->start());
  a->wake();
  entered.wait();
  std::atomic<bool> returned{false};
  // The stop runs on a thread of its own because it is expected to block for as long as the cycle
  // is held, while this thread has to watch it and then release the latch.
  std::thread stopper([&] {
    EXPECT_TRUE(a->stop(1e12));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The cycle is still held, so a stop that had already returned would have given up on its wait.
  EXPECT_FALSE(returned.load());
  release.count_down();
  // Joined before the checks, so they see the state that the finished stop left behind.
  stopper.join();
  EXPECT_FALSE(a->is_running());
  EXPECT_EQ(count_containing(lines(_capture, "WARNING"), "still alive"), 0);
  EXPECT_EQ(a->get_stats().exit_reason, "stop_event");
}

TEST_F(AgentTest, TextFormAndStartLineNameTheMode) {
  auto reactive = agent("r", 0.5);
  // The text names the derived class although ProbeAgent does not override repr, so the base finds
  // the name from the object's actual type.
  EXPECT_EQ(reactive->repr(), "ProbeAgent(name='r', interval=0.5, running=False)");
  auto continuous = agent("c", 60.0, {.continuous = true, .min_wake_interval = 3600.0});
  ASSERT_TRUE(continuous->start());
  EXPECT_EQ(to_string(*continuous), "ProbeAgent(name='c', interval=60.0, running=True)");
  ASSERT_TRUE(reactive->start());
  const std::vector<std::string> info = lines(_capture, "INFO");
  EXPECT_EQ(count_containing(info, "Agent c started (continuous)"), 1);
  EXPECT_EQ(count_containing(info, "Agent r started (reactive, interval=0.5s)"), 1);
}

TEST_F(AgentTest, AnAgentNotOwnedByASharedPointerIsRefused) {
  // Lives on the stack, so no shared pointer owns it. Both start and subscribe need shared
  // ownership and refuse before anything has begun. The fixture does not know this agent and does
  // not have to stop it.
  SimpleAgent loose([] {}, "loose", _bus);
  EXPECT_THROW(loose.start(), StateError);
  EXPECT_THROW(loose.subscribe(EventType::NODE_CREATED, [](const Event&) {}), StateError);
  EXPECT_FALSE(loose.is_running());
  // A missing bus is refused in the constructor, so an agent without one cannot come into being.
  EXPECT_THROW(SimpleAgent([] {}, "busless", nullptr), InvalidValueError);
}

// --- Failures and exit reasons ----------------------------------------------------

struct ExitCase {
  // Also used as the agent's name, which is why the log lines checked at the end read "Agent setup
  // fails setup failed: ...".
  std::string label;
  std::function<void(ProbeAgent&)> arrange;  // hooks that fail
  bool wake = false;                         // the failure needs a cycle
  bool stop = false;                         // the thread ends only when stopped
  std::string exit_reason;
  // Empty means that the record must hold no error at all, not that the value is ignored.
  std::optional<std::string> last_error;
  bool running_in_stats;  // what the thread leaves in the record (before get_stats refreshes it)
  int teardowns;
  int errors_reported;  // on_error calls
};

TEST_F(AgentTest, EachWayOutOfTheThreadRecordsItsReason) {
  // The rows are filled by position. Teardown is expected when the loop was left by a stop, and
  // its count is 1 even where it throws, since the probe counts before it runs the hook. A request
  // to exit is recorded without an error. A thrown int carries no message, so the text after "int:
  // " stays empty.
  const std::vector<ExitCase> cases = {
      {"normal stop", [](ProbeAgent&) {}, false, true, "stop_event", std::nullopt, false, 1, 0},
      {"setup fails", [](ProbeAgent& a) { a.on_setup = [] { throw InvalidValueError("no config"); }; }, false, false,
       "setup_failed", "Setup failed: no config", false, 0, 1},
      {"teardown fails", [](ProbeAgent& a) { a.on_teardown = [] { throw StateError("half closed"); }; }, false, true,
       "teardown_failed", "Teardown failed: half closed", false, 1, 1},
      {"process asks to exit", [](ProbeAgent& a) { a.on_process = [] { throw AgentExitRequest{3}; }; }, true, false,
       "system_exit", std::nullopt, false, 0, 0},
      {"process throws a non-exception", [](ProbeAgent& a) { a.on_process = [] { throw 42; }; }, true, false,
       "uncaught_exception", "int: ", false, 0, 0},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Belongs to one case, and on_error refers to it. Each case waits until its thread has ended
    // before the next one begins, so the callback does not run after this counter is gone, though
    // the fixture still holds the agent.
    Counter errors;
    auto a = agent(c.label, 3600.0,
                   {.on_error = [&](const std::exception&) { errors.add(); }, .min_wake_interval = 0.0});
    c.arrange(*a);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->setups.wait_for_at_least(1));
    // Sent after the setup has been seen, because a wake-up sent before the start would be
    // dropped.
    if (c.wake) a->wake();
    if (c.stop) {
      ASSERT_TRUE(a->stop());
    } else {
      ASSERT_TRUE(eventually([&] { return !a->is_running(); }));
    }
    const AgentStats stats = a->get_stats();
    EXPECT_EQ(stats.exit_reason, c.exit_reason);
    EXPECT_EQ(stats.last_error, c.last_error);
    EXPECT_FALSE(stats.is_running);
    EXPECT_TRUE(stats.stopped_at.has_value());
    EXPECT_EQ(a->teardowns.get(), c.teardowns);
    EXPECT_EQ(errors.get(), c.errors_reported);
  }
  EXPECT_EQ(count_containing(lines(_capture, "ERROR"), "Agent setup fails setup failed: no config"), 1);
  EXPECT_EQ(count_containing(lines(_capture, "ERROR"), "Agent teardown fails teardown failed: half closed"), 1);
  EXPECT_EQ(count_containing(lines(_capture, "ERROR"), "Agent process throws a non-exception thread died with int: "),
            1);
}

TEST_F(AgentTest, AFailedSetupPublishesItsStopAndSkipsTeardown) {
  auto a = agent("fragile");
  a->on_setup = [] { throw InvalidValueError("no config"); };
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(eventually([&] { return !a->is_running(); }));
  const std::vector<Event> stops = history(EventType::AGENT_STOPPED);
  ASSERT_EQ(stops.size(), 1U);
  // The event for a failed setup has its own form: a reason and an error instead of the full stats
  // map that stop sends.
  EXPECT_EQ(stops[0].data(),
            Json::parse(R"({"agent_name": "fragile", "reason": "setup_failed", "error": "no config"})"));
  EXPECT_EQ(a->processed.get(), 0);
}

// During setup the on_error callback has no guard around it, so its own exception replaces the
// setup error and ends the thread as uncaught. During a cycle the same kind of failure is dropped
// with a debug line.
TEST_F(AgentTest, AnOnErrorThatThrowsDuringSetupEndsTheThreadUncaught) {
  auto a = agent("fragile", 3600.0, {.on_error = [](const std::exception&) { throw StateError("callback broke"); }});
  a->on_setup = [] { throw InvalidValueError("no config"); };
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(eventually([&] { return !a->is_running(); }));
  const AgentStats stats = a->get_stats();
  EXPECT_EQ(stats.exit_reason, "uncaught_exception");
  EXPECT_EQ(stats.last_error, "StateError: callback broke");
  EXPECT_EQ(count_containing(lines(_capture, "ERROR"), "Agent fragile thread died with StateError: callback broke"), 1);
}

TEST_F(AgentTest, AFailedProcessIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> reported;
  Counter cycles;
  // Guards the list of reported texts, which the agent thread appends to and the test thread
  // reads.
  std::mutex m;
  auto a = agent("flaky", 3600.0,
                 {.on_error =
                      [&](const std::exception& e) {
                        std::lock_guard lock(m);
                        reported.push_back(e.what());
                      },
                  .on_cycle = [&](CognitiveAgent&) { cycles.add(); },
                  .min_wake_interval = 0.0});
  std::atomic<bool> fail{true};
  a->on_process = [&] {
    if (fail) throw InvalidValueError("bad input 7");
  };
  const StopAtEnd stop_at_end(a);
  ASSERT_TRUE(a->start());
  a->wake();
  // Waits for on_cycle and not for processed: the callback follows a failed cycle too, and by then
  // the failure is in the stats. Waiting for the entry alone could read the record too early.
  ASSERT_TRUE(cycles.wait_for_at_least(1));
  AgentStats stats = a->get_stats();
  EXPECT_EQ(stats.cycles_failed, 1);
  EXPECT_EQ(stats.cycles_completed, 0);
  EXPECT_EQ(stats.last_error, "bad input 7");
  // A failed cycle sets the cycle time but neither the last driver nor the count by driver; those
  // two are kept for completed cycles.
  EXPECT_FALSE(stats.last_driver.has_value());
  EXPECT_TRUE(stats.cycles_by_driver.empty());
  EXPECT_TRUE(stats.last_cycle_time.has_value());
  EXPECT_FALSE(stats.is_processing);
  {
    std::lock_guard lock(m);
    EXPECT_THAT(reported, ElementsAre("bad input 7"));
  }
  const std::vector<Event> errors = history(EventType::ERROR_OCCURRED);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].source(), "flaky");
  EXPECT_EQ(errors[0].data(),
            Json::parse(R"({"agent_name": "flaky", "error": "bad input 7", "error_type": "InvalidValueError"})"));
  EXPECT_EQ(count_containing(lines(_capture, "ERROR"), "Agent flaky process failed: bad input 7"), 1);

  fail = false;
  a->wake();
  ASSERT_TRUE(cycles.wait_for_at_least(2));
  stats = a->get_stats();
  EXPECT_EQ(stats.cycles_completed, 1);
  // A cycle that succeeds clears the error of the one before, so last_error speaks of the latest
  // cycle while cycles_failed keeps the history.
  EXPECT_FALSE(stats.last_error.has_value());
  EXPECT_TRUE(a->is_running());
}

TEST_F(AgentTest, FailingCallbacksAreDroppedWithADebugLine) {
  Counter processed;
  auto a = agent("noisy", 3600.0,
                 {.on_error = [](const std::exception&) { throw StateError("on_error broke"); },
                  .on_cycle = [](CognitiveAgent&) { throw StateError("on_cycle broke"); },
                  .min_wake_interval = 0.0});
  a->on_process = [] { throw InvalidValueError("cycle broke"); };
  ASSERT_TRUE(a->start());
  // Two rounds, because the second failed cycle proves that the loop survived both throwing
  // callbacks in the first.
  for (int i = 1; i <= 2; ++i) {
    a->wake();
    ASSERT_TRUE(eventually([&] { return a->get_stats().cycles_failed == i; }));
  }
  ASSERT_TRUE(a->stop());
  const std::vector<std::string> debug = lines(_capture, "DEBUG");
  EXPECT_GE(count_containing(debug, "Agent on_error callback guard failed: on_error broke"), 1);
  EXPECT_GE(count_containing(debug, "Agent on_cycle callback guard failed: on_cycle broke"), 1);
  EXPECT_EQ(a->get_stats().exit_reason, "stop_event");
}

// --- The loop's waits and gates ------------------------------------------------------

TEST_F(AgentTest, WakesDuringOneLongCycleMergeIntoOneFurtherCycle) {
  auto a = agent("merge");
  std::latch entered(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  a->on_process = [&] {
    // Blocks in the first cycle alone. The merged second cycle has to pass straight through, and
    // must not count the latch down again.
    if (calls++ == 0) {
      entered.count_down();
      release.wait();
    }
  };
  ASSERT_TRUE(a->start());
  a->wake();
  entered.wait();
  // Five wake-ups while the first cycle is held leave one pending. With the one that began the
  // cycle, six calls to wake make two counted wake-ups and two cycles.
  for (int i = 0; i < 5; ++i) a->wake();
  release.count_down();
  ASSERT_TRUE(eventually([&] { return a->get_stats().cycles_completed == 2; }));
  ASSERT_TRUE(a->stop());
  // Read again after the stop. The poll above showed that two cycles were reached, and with the
  // thread ended this shows that there was no third.
  const AgentStats stats = a->get_stats();
  EXPECT_EQ(stats.cycles_completed, 2);
  EXPECT_EQ(stats.event_wake_ups, 2);
  EXPECT_EQ(a->processed.get(), 2);
}

TEST_F(AgentTest, AWakeBeforeStartIsDropped) {
  auto a = agent();
  a->wake();
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  ASSERT_TRUE(a->stop());
  // Setup has run and the agent was stopped without a cycle, so the early wake-up was not kept for
  // the loop, nor was it counted.
  EXPECT_EQ(a->processed.get(), 0);
  EXPECT_EQ(a->get_stats().event_wake_ups, 0);
}

// An agent told of the lock its cycle takes (the graph mutex) refuses, at
// once and changing nothing, a stop or a restart from a thread that holds
// that lock, as its manager's stop_all and remove do: the wait would
// otherwise run out behind a cycle waiting for that lock and leave the
// agent running (and a stop with no time-out would never end). A manager
// dropped under the lock asks its agents to stop and returns at once; they
// end once the lock is let go.
TEST_F(AgentTest, CallsThatWaitForTheThreadRefuseACallerHoldingTheGuardedLock) {
  SharedRecursiveMutex graph_mutex;
  std::atomic<int> cycles{0};
  // Not added to the fixture's list, so TearDown does not stop it; the end of the manager is what
  // ends it. The interval of zero keeps it cycling without wake-ups, so that it often wants the
  // lock.
  auto agent = std::make_shared<SimpleAgent>(
      [&] {
        std::lock_guard hold(graph_mutex);
        cycles.fetch_add(1);
      },
      "guarded", _bus, 0.0);
  agent->guard_lock(graph_mutex);
  auto manager = std::make_unique<AgentManager>(_bus);
  manager->add(agent);
  ASSERT_EQ(manager->start_all(), 1);
  // One cycle has to be seen first, to show that the callback can take the lock while nobody else
  // holds it. The loop gives up after 10000 steps of a millisecond, and the assertion below then
  // reports it.
  for (int i = 0; i < 10000 && cycles.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(cycles.load(), 0) << "the agent must cycle";
  {
    std::lock_guard hold(graph_mutex);
    struct Call {
      const char* name;
      std::function<void()> run;
    };
    // Each name is also the start of the expected message, so a stop through the manager has to
    // report "stop_all" or "remove" and not the inner stop.
    const Call calls[] = {
        {"stop", [&] { agent->stop(); }},
        {"stop", [&] { agent->stop(std::numeric_limits<double>::infinity()); }},
        {"restart", [&] { agent->restart(); }},
        {"stop_all", [&] { manager->stop_all(); }},
        {"remove", [&] { manager->remove("guarded"); }},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      EXPECT_THROW(
          {
            try {
              call.run();
            } catch (const LockOrderError& error) {
              // The message is checked here and the error is thrown on, so that the outer
              // EXPECT_THROW sees it as well. An error of another type passes this handler and
              // fails the outer check.
              EXPECT_THAT(error.what(), HasSubstr(std::string(call.name) + "() called by a thread that holds the "
                                                                              "graph mutex"));
              throw;
            }
          },
          LockOrderError);
      // Checked after each call: a refused stop must not have left a stop request behind, and a
      // refused remove must not have taken the agent out of the manager.
      EXPECT_TRUE(agent->is_running());
      EXPECT_EQ(manager->size(), 1u);
    }
    manager.reset();  // returns at once under the hold
  }
  // Comes after the block that held the lock, because a cycle waiting for that lock cannot end
  // before it is released. The test's own pointer keeps the agent alive after the manager is gone.
  for (int i = 0; i < 10000 && agent->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(agent->is_running());
}

TEST_F(AgentTest, WhilePausedEveryAttemptIsSkipped) {
  Counter cycles;
  auto a = agent("private", 3600.0,
                 {.on_cycle = [&](CognitiveAgent&) { cycles.add(); }, .continuous = true, .min_wake_interval = 0.001});
  const StopAtEnd stop_at_end(a);
  // Pausing before the start works and lasts into the run. The result tells whether the state
  // changed, so the second call answers false and logs nothing.
  EXPECT_TRUE(a->pause());
  EXPECT_FALSE(a->pause());
  EXPECT_TRUE(a->is_paused());
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(eventually([&] { return a->get_stats().cycles_skipped >= 3; }));
  // A skipped attempt runs neither process nor on_cycle, yet the thread stays alive and goes on
  // trying.
  EXPECT_EQ(a->processed.get(), 0);
  EXPECT_EQ(cycles.get(), 0);
  EXPECT_TRUE(a->get_stats().is_paused);
  EXPECT_TRUE(a->is_running());

  EXPECT_TRUE(a->resume());
  EXPECT_FALSE(a->resume());
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
  EXPECT_FALSE(a->get_stats().is_paused);
  const std::vector<std::string> debug = lines(_capture, "DEBUG");
  EXPECT_EQ(count_containing(debug, "Agent private paused (private mode)"), 1);
  EXPECT_EQ(count_containing(debug, "Agent private resumed (private mode off)"), 1);
}

TEST_F(AgentTest, ResumeWakesAReactiveAgent) {
  auto a = agent("sleeper");
  a->pause();
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  a->resume();
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
  // No wake is sent by the test, so the one counted here comes from resume itself. Without it a
  // reactive agent would sleep out its hour after the pause.
  EXPECT_EQ(a->get_stats().event_wake_ups, 1);
}

class Report : public VitalSignsReport {
 public:
  explicit Report(std::optional<bool> healthy) : _healthy(healthy) {}
  std::optional<bool> is_healthy() const override {
    // An empty value hands the question to the base class, which stands for a report that does not
    // answer it. True and false are given as they are.
    if (!_healthy.has_value()) return VitalSignsReport::is_healthy();
    return _healthy;
  }

 private:
  std::optional<bool> _healthy;
};

TEST_F(AgentTest, VitalSignsThatCannotJudgeLetEveryCycleRun) {
  struct Case {
    std::string label;
    VitalSignsProvider provider;
  };
  // The provider that throws needs its return type spelled out: with no return statement the
  // lambda's type would be deduced as void, which does not fit the provider.
  const std::vector<Case> cases = {
      {"no report", [] { return nullptr; }},
      {"report without is_healthy", [] { return std::make_shared<const Report>(std::nullopt); }},
      {"healthy report", [] { return std::make_shared<const Report>(true); }},
      {"provider throws", []() -> std::shared_ptr<const VitalSignsReport> { throw StateError("no sensors"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = agent(c.label, 3600.0, {.min_wake_interval = 0.0, .vital_signs_provider = c.provider});
    ASSERT_TRUE(a->start());
    a->wake();
    ASSERT_TRUE(a->processed.wait_for_at_least(1));
    ASSERT_TRUE(a->stop());
    EXPECT_EQ(a->get_stats().cycles_skipped, 0);
  }
}

TEST_F(AgentTest, UnhealthyVitalSignsSkipEveryAttemptAndWarnEveryTenth) {
  Counter asked;
  auto a = agent("weak", 3600.0,
                 {.continuous = true, .min_wake_interval = 0.0, .vital_signs_provider = [&] {
                    asked.add();
                    return std::make_shared<const Report>(false);
                  }});
  ASSERT_TRUE(a->start());
  // Waits for the twelfth question, not the eleventh: once it is asked, the eleventh attempt has
  // been skipped and its warning logged, so both lines expected below are there.
  ASSERT_TRUE(asked.wait_for_at_least(12));
  ASSERT_TRUE(a->stop());
  EXPECT_EQ(a->processed.get(), 0);
  const AgentStats stats = a->get_stats();
  const std::vector<std::string> warnings = lines(_capture, "WARNING");
  EXPECT_EQ(count_containing(warnings, "Agent weak skipping cycle: vital signs unhealthy (skipped 1 total)"), 1);
  EXPECT_EQ(count_containing(warnings, "Agent weak skipping cycle: vital signs unhealthy (skipped 11 total)"), 1);
  // The first skip warns and then each tenth after it, which is the number of skips divided by ten
  // and rounded up. For 12 skips, (12 + 9) / 10 gives 2, for numbers 1 and 11; for 21 it gives 3.
  EXPECT_EQ(count_containing(warnings, "skipping cycle"), static_cast<int>((stats.cycles_skipped + 9) / 10));
}

TEST_F(AgentTest, AHostCycleAndATimerCycleNeverOverlap) {
  Counter cycles;
  auto a = agent("shared", 3600.0, {.on_cycle = [&](CognitiveAgent&) { cycles.add(); }, .min_wake_interval = 0.0});
  std::latch entered(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  a->on_process = [&] {
    if (calls++ == 0) {
      entered.count_down();
      release.wait();
    }
  };
  const StopAtEnd stop_at_end(a);
  ASSERT_TRUE(a->start());

  // A host's cycle during a timer cycle is refused and counted.
  a->wake();
  entered.wait();
  EXPECT_FALSE(a->begin_cycle("host"));
  EXPECT_EQ(a->get_stats().cycles_skipped, 1);
  EXPECT_TRUE(a->get_stats().is_processing);
  release.count_down();
  // on_cycle is called once the timer's cycle has been closed, so the host's begin_cycle below can
  // be expected to succeed. Waiting for processed would leave a race between the two.
  ASSERT_TRUE(cycles.wait_for_at_least(1));

  // A timer attempt during a host's cycle is refused and counted, without
  // process or on_cycle.
  ASSERT_TRUE(a->begin_cycle("host"));
  a->wake();
  ASSERT_TRUE(eventually([&] { return a->get_stats().cycles_skipped == 2; }));
  EXPECT_EQ(a->processed.get(), 1);
  EXPECT_EQ(cycles.get(), 1);
  // The host hands its cycle to another thread, which closes it.
  std::thread([&] { a->end_cycle(); }).join();

  a->wake();
  ASSERT_TRUE(cycles.wait_for_at_least(2));
  ASSERT_TRUE(a->begin_cycle("host"));
  a->end_cycle();
  ASSERT_TRUE(a->begin_cycle("host"));
  // True marks the cycle as failed: it adds to cycles_failed and leaves the count for "host" as it
  // is.
  a->end_cycle(true);
  // A driver without a name is recorded as "unknown".
  ASSERT_TRUE(a->begin_cycle(""));
  a->end_cycle();

  const AgentStats stats = a->get_stats();
  // The host opened three cycles and one of them failed, which leaves 2; the timer completed 2 and
  // the nameless driver 1. Together they make the 5 completed cycles checked below.
  EXPECT_THAT(stats.cycles_by_driver, ElementsAre(Pair("host", 2), Pair("timer", 2), Pair("unknown", 1)));
  EXPECT_EQ(stats.last_driver, "unknown");
  EXPECT_EQ(stats.cycles_completed, 5);
  EXPECT_EQ(stats.cycles_failed, 1);
  EXPECT_FALSE(stats.is_processing);
  EXPECT_FALSE(stats.processing_started_at.has_value());
}

TEST_F(AgentTest, AnEndCycleWithoutAnOpenCycleIsRefused) {
  // Not started at all: a host can open and close cycles on an agent that has no thread.
  auto a = agent("strict");
  a->end_cycle();
  EXPECT_EQ(count_containing(lines(_capture, "ERROR"), "Agent strict end_cycle called without an open cycle"), 1);
  ASSERT_TRUE(a->begin_cycle("host"));
  a->end_cycle();
  a->end_cycle();  // the second one releases nothing
  ASSERT_TRUE(a->begin_cycle("host"));
  // The pair of calls shows that the extra end_cycle released nothing. A gate that simply counted
  // releases would now let in two cycles at once.
  EXPECT_FALSE(a->begin_cycle("host"));
  a->end_cycle();
  const AgentStats stats = a->get_stats();
  EXPECT_EQ(stats.cycles_completed, 2);
  EXPECT_EQ(stats.cycles_skipped, 1);
  EXPECT_EQ(stats.cycles_by_driver.at("host"), 2);
}

TEST_F(AgentTest, TheBootGateHoldsTheLoopAfterSetup) {
  auto a = agent("booting");
  // Has to be closed before the start. The other tests run without touching the gate, so it is
  // open by default.
  a->boot_gate().clear();
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  // Two warnings rather than one, to show that the warning repeats for as long as the wait goes
  // on.
  ASSERT_TRUE(eventually([&] {
    return count_containing(lines(_capture, "WARNING"), "Agent booting still waiting for boot complete after") >= 2;
  }));
  a->wake();
  EXPECT_EQ(a->processed.get(), 0);
  a->boot_gate().set();
  // The interval is an hour, so this cycle comes from the wake-up sent while the gate was closed:
  // it was kept during the boot wait and not lost.
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
  EXPECT_EQ(count_containing(lines(_capture, "INFO"), "Agent booting waiting for boot to complete..."), 1);
}

TEST_F(AgentTest, AStopDuringTheBootWaitCancelsTheBoot) {
  auto a = agent("cancelled");
  a->boot_gate().clear();
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  ASSERT_TRUE(a->stop());
  EXPECT_EQ(a->get_stats().exit_reason, "boot_cancelled");
  // Setup has run, but teardown is skipped when the agent is stopped before its loop begins. A
  // derived agent cannot count on teardown to undo its setup in this case.
  EXPECT_EQ(a->teardowns.get(), 0);
  EXPECT_EQ(count_containing(lines(_capture, "INFO"), "Agent cancelled exiting: stop event set during boot wait"), 1);
}

// The vital-signs provider runs just before the yield: it tells the test
// that the loop is about to yield.
TEST_F(AgentTest, ACycleWaitsWhileTheRequestPriorityFlagIsSet) {
  Counter about_to_yield;
  auto a = agent("polite", 3600.0, {.min_wake_interval = 0.0, .vital_signs_provider = [&] {
                                      about_to_yield.add();
                                      return nullptr;
                                    }});
  const StopAtEnd stop_at_end(a);
  auto rpc = std::make_shared<EventFlag>();
  rpc->set();
  a->set_rpc_yield_event(rpc);
  ASSERT_TRUE(a->start());
  a->wake();
  ASSERT_TRUE(about_to_yield.wait_for_at_least(1));
  EXPECT_EQ(a->processed.get(), 0);  // the yield's limit is ten seconds
  // The cycle that was held back now runs without a second wake-up.
  rpc->clear();
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
}

TEST_F(AgentTest, AYieldGivesUpAtItsLimitAndEndsOnStop) {
  auto rpc = std::make_shared<EventFlag>();
  rpc->set();
  {
    auto a = agent("limited");
    AgentTimings timings = fast_timings();
    // The limit of 0.005 s is what the log line reports as "5ms".
    timings.rpc_yield_limit = 0.005;
    a->set_timings(timings);
    a->set_rpc_yield_event(rpc);
    ASSERT_TRUE(a->start());
    a->wake();
    ASSERT_TRUE(a->processed.wait_for_at_least(1));
    // Giving up on the wait does not clear the flag, which belongs to whoever set it.
    EXPECT_TRUE(rpc->is_set());
    EXPECT_EQ(count_containing(lines(_capture, "DEBUG"), "Agent limited yielded 5ms for RPC"), 1);
  }
  {
    // The yield that a derived agent runs inside its own phases.
    auto a = agent("stopped");
    a->set_rpc_yield_event(rpc);
    ASSERT_TRUE(a->start());
    // Runs the yield on a thread other than the agent's own. Its limit is the default one here,
    // and the flag stays set, so it is the stop that ends the wait early. If the stop comes first,
    // the yield finds it already requested.
    std::thread yielding([&] { a->_yield_for_rpc(); });
    ASSERT_TRUE(a->stop());
    yielding.join();
    EXPECT_TRUE(rpc->is_set());
  }
}

TEST_F(AgentTest, TheRequestPriorityFlagIsExchangedOnlyWhileItIsTheExpectedOne) {
  auto a = agent();
  auto mine = std::make_shared<EventFlag>();
  auto theirs = std::make_shared<EventFlag>();
  std::shared_ptr<EventFlag> expected;
  EXPECT_TRUE(a->compare_exchange_rpc_yield_event(expected, mine));
  EXPECT_EQ(a->rpc_yield_event(), mine);
  // Set back to empty so that the second exchange expects no flag while one is in place. It fails,
  // and like a standard compare-exchange it writes the current flag into expected.
  expected = nullptr;
  EXPECT_FALSE(a->compare_exchange_rpc_yield_event(expected, theirs));
  EXPECT_EQ(expected, mine);
  EXPECT_EQ(a->rpc_yield_event(), mine);
}

TEST_F(AgentTest, ANewIntervalTakesEffectFromAnotherThread) {
  auto a = agent("retimed");
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  std::thread([&] {
    a->set_interval(0.001);
    a->wake();  // the hour-long wait under way keeps its length unless woken
  }).join();
  // The single wake-up accounts for one cycle. Reaching four within the bound takes the new
  // interval of a millisecond, since the old one would wait an hour for each.
  ASSERT_TRUE(a->processed.wait_for_at_least(4));  // the later ones on the timer
  EXPECT_EQ(a->interval(), 0.001);
  ASSERT_TRUE(a->stop());
}

TEST_F(AgentTest, AWakeUpCloserThanTheMinimumSpacingWaitsAndAStopEndsThatWait) {
  auto a = agent("spaced", 3600.0, {.min_wake_interval = 3600.0});
  AgentTimings timings = fast_timings();
  timings.clock = &_clock;
  a->set_timings(timings);
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(a->setups.wait_for_at_least(1));
  // An hour after the (never made) previous attempt: the first wake-up runs at once.
  _clock.advance(3600.0);
  a->wake();
  ASSERT_TRUE(a->processed.wait_for_at_least(1));
  a->wake();  // now held back for an hour
  // A wake-up is counted when it is taken up, before the spacing is waited out, so this number
  // shows that the loop has reached the held-back attempt.
  ASSERT_TRUE(eventually([&] { return a->get_stats().event_wake_ups == 2; }));
  // The fake clock is not moved again, so the hour does not pass; the stop has to break into the
  // wait.
  ASSERT_TRUE(a->stop());
  EXPECT_EQ(a->processed.get(), 1);
  EXPECT_EQ(a->get_stats().exit_reason, "stop_event");
}

// --- Checkpoints ---------------------------------------------------------------------------

TEST_F(AgentTest, SaveStateHoldsTheSevenLifetimeCounters) {
  auto a = agent("saver");
  // Compared as text, since that also tells 0.0 from 0 and fixes the order of the keys.
  EXPECT_EQ(a->save_state().dump(), Json::parse(R"({"_agent_name": "saver", "_checkpoint_version": 1, "stats": {
      "cycles_completed": 0, "cycles_failed": 0, "events_emitted": 0, "cognitive_events_created": 0,
      "event_wake_ups": 0, "total_duration_ms": 0.0, "last_error": null}})")
                                        .dump());
}

TEST_F(AgentTest, RestoreStateAppliesTheCheckpointTable) {
  const Json earlier = Json::parse(R"({"stats": {"cycles_completed": 9, "cycles_failed": 8, "events_emitted": 7,
      "cognitive_events_created": 6, "event_wake_ups": 5, "total_duration_ms": 4.5, "last_error": "old"}})");
  // Each case first loads counters that are all different from zero, so a field that is kept can
  // be told from one that is reset. Without any stats entries the old values stay. With at least
  // one, the keys left out go back to their defaults.
  struct Case {
    std::string label;
    std::string checkpoint;
    std::string expected_stats;  // save_state()["stats"] afterwards
  };
  const std::string unchanged = earlier["stats"].dump();
  const std::vector<Case> cases = {
      {"empty map", "{}", unchanged},
      {"null", "null", unchanged},
      {"no stats", R"({"_agent_name": "x"})", unchanged},
      {"empty stats", R"({"stats": {}})", unchanged},
      {"null stats", R"({"stats": null})", unchanged},
      {"one key resets the others", R"({"stats": {"cycles_completed": 5}})",
       R"({"cycles_completed": 5, "cycles_failed": 0, "events_emitted": 0, "cognitive_events_created": 0,
           "event_wake_ups": 0, "total_duration_ms": 0.0, "last_error": null})"},
      {"another agent and version", R"({"_agent_name": "other", "_checkpoint_version": 2,
           "stats": {"cycles_failed": 2, "total_duration_ms": 3, "last_error": "e", "unknown": 1}})",
       R"({"cycles_completed": 0, "cycles_failed": 2, "events_emitted": 0, "cognitive_events_created": 0,
           "event_wake_ups": 0, "total_duration_ms": 3.0, "last_error": "e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = agent("restorer");
    a->restore_state(earlier);
    // The last row shows what is ignored or converted: the other agent's name, the other version
    // and the unknown key have no effect, and the integer 3 becomes the duration 3.0.
    a->restore_state(Json::parse(c.checkpoint));
    EXPECT_EQ(a->save_state()["stats"].dump(), Json::parse(c.expected_stats).dump());
    EXPECT_EQ(a->save_state()["_agent_name"], "restorer");
  }
}

TEST_F(AgentTest, RestoreStateRefusesValuesOfTheWrongTypeAndChangesNothing) {
  // The fourth entry has a good value ahead of a bad one. Checking and storing field by field
  // would leave cycles_completed at 1, so the whole map has to be checked before anything is
  // written. The long number is beyond 64 bits, and 1.5 is refused rather than cut to 1.
  const std::vector<std::string> bad = {
      R"([1, 2])",
      R"({"stats": [1]})",
      R"({"stats": "text"})",
      R"({"stats": {"cycles_completed": 1, "cycles_failed": "2"}})",
      R"({"stats": {"cycles_completed": 1.5}})",
      R"({"stats": {"events_emitted": 99999999999999999999999}})",
      R"({"stats": {"total_duration_ms": "fast"}})",
      R"({"stats": {"last_error": 3}})",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    auto a = agent("strict");
    a->restore_state(Json::parse(R"({"stats": {"cycles_completed": 4, "last_error": "kept"}})"));
    EXPECT_THROW(a->restore_state(json_parse(text)), WrongTypeError);
    // 4 and "kept" come from the valid checkpoint loaded just before, so a reset to the defaults
    // would show up as well as a partial update.
    EXPECT_EQ(a->get_stats().cycles_completed, 4);
    EXPECT_EQ(a->get_stats().last_error, "kept");
  }
}

TEST_F(AgentTest, ACheckpointCarriesTheCountersToANewAgentAndNothingElse) {
  auto a = agent("first");
  ASSERT_TRUE(a->begin_cycle("host"));
  a->end_cycle(true);
  ASSERT_TRUE(a->begin_cycle("host"));
  a->end_cycle();
  const Json checkpoint = a->save_state();

  auto b = agent("second");
  // Paused before the restore, to show that a checkpoint does not carry or clear the pause.
  b->pause();
  b->restore_state(checkpoint);
  const AgentStats restored = b->get_stats();
  const AgentStats original = a->get_stats();
  EXPECT_EQ(restored.cycles_completed, original.cycles_completed);
  EXPECT_EQ(restored.cycles_failed, 1);
  // Exact equality of two doubles is meant here: the checkpoint holds the number itself, not a
  // rounded text.
  EXPECT_EQ(restored.total_duration_ms, original.total_duration_ms);
  // Skips, counts by driver and the last cycle time are not among the saved counters, so a
  // restored agent starts with none of them.
  EXPECT_EQ(restored.cycles_skipped, 0);
  EXPECT_TRUE(restored.cycles_by_driver.empty());
  EXPECT_FALSE(restored.last_cycle_time.has_value());
  EXPECT_TRUE(b->is_paused());
  EXPECT_EQ(b->name, "second");
}

// --- Subscriptions ------------------------------------------------------------------------------

TEST_F(AgentTest, ASubscribedHandlerWakesTheAgentWhateverItDid) {
  struct Case {
    std::string label;
    std::function<void()> handler;
    int error_lines;
  };
  const std::vector<Case> cases = {
      {"returns", [] {}, 0},
      {"bus closed", [] { throw BusClosedError("EventBus has been closed"); }, 0},
      {"other error", [] { throw InvalidValueError("boom"); }, 1},
      {"state error without the word", [] { throw StateError("busy"); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the lines of the earlier cases, because the error lines are counted for each case from
    // zero.
    _capture.clear();
    // A bus for each case, so that its delivery counts start at zero and no handler of an earlier
    // case is still subscribed. The agent is built by hand for the same reason: the helper uses
    // the fixture's bus.
    auto bus = std::make_shared<EventBus>();
    auto a = std::make_shared<ProbeAgent>("listener", bus, 3600.0, AgentOptions{.min_wake_interval = 0.0});
    _agents.push_back(a);
    Counter handled;
    a->subscribe(EventType::NODE_CREATED, [&](const Event&) {
      handled.add();
      c.handler();
    });
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->setups.wait_for_at_least(1));
    EXPECT_EQ(bus->emit_sync(create_event(EventType::NODE_CREATED)), 1);
    ASSERT_TRUE(a->processed.wait_for_at_least(1));
    EXPECT_EQ(handled.get(), 1);
    // The exception is dealt with before it reaches the bus, which counts the delivery as a
    // success even where the handler threw.
    EXPECT_EQ(bus->get_stats().events_failed, 0);
    EXPECT_EQ(bus->get_stats().events_delivered, 1);
    const std::vector<std::string> errors = lines(_capture, "ERROR");
    EXPECT_EQ(static_cast<int>(errors.size()), c.error_lines);
    // Guards the access to the first entry, which does not exist in the cases that expect no line.
    // A closed bus is such a case: it ends the handler without an error line.
    if (c.error_lines == 1) {
      EXPECT_THAT(errors[0], StartsWith("Agent listener handler for NODE_CREATED failed: "));
    }
    a->stop();
  }
}

TEST_F(AgentTest, SubscribingOneHandlerTwiceRegistersTwoWakingHandlers) {
  auto a = agent("double");
  Counter handled;
  const auto handler = [&](const Event&) { handled.add(); };
  a->subscribe(EventType::NODE_UPDATED, handler);
  a->subscribe(EventType::NODE_UPDATED, handler);
  EXPECT_EQ(_bus->get_handler_count(EventType::NODE_UPDATED), 2);
  // The agent has not been started, yet both registrations deliver: handlers run with the emit and
  // do not need the agent's thread.
  EXPECT_EQ(_bus->emit_sync(create_event(EventType::NODE_UPDATED)), 2);
  EXPECT_EQ(handled.get(), 2);
}

TEST_F(AgentTest, AHandlerDeliveredAfterTheAgentIsGoneIsNotCalled) {
  Counter handled;
  {
    // Made without the helper, whose extra owner would keep the agent alive past this block.
    auto a = std::make_shared<ProbeAgent>("gone", _bus, 3600.0);
    a->subscribe(EventType::NODE_CREATED, [&](const Event&) { handled.add(); });
  }
  // The bus still holds the registration and counts the delivery, but the user's handler is not
  // run. The registration therefore does not own the agent; otherwise the agent would still be
  // there and the handler would be called.
  EXPECT_EQ(_bus->emit_sync(create_event(EventType::NODE_CREATED)), 1);
  EXPECT_EQ(handled.get(), 0);
}

// --- Cognitive events --------------------------------------------------------------------------

class FakeCognitiveEvent : public CognitiveEvent {
 public:
  // The hash is handed in by the factory rather than computed from the fields, so a test can
  // predict it. In the initialiser, the inner name is the parameter and the outer one the member.
  FakeCognitiveEvent(CognitiveEventFields fields, std::string hash) : fields(std::move(fields)), _hash(std::move(hash)) {}
  std::string hash() const override { return _hash; }
  const CognitiveEventFields fields;

 private:
  std::string _hash;
};

// Records accepted events in the order they come, with no lock of its own. Refusing throws before
// the event is stored, so a refused event leaves no trace in the list.
class FakeDag : public CognitiveDAG {
 public:
  void add_event(const std::shared_ptr<CognitiveEvent>& event) override {
    if (refuse) throw StateError("dag full");
    // The cast gives null for an event of another type; the fixture's factory makes only the fake
    // type.
    events.push_back(std::dynamic_pointer_cast<FakeCognitiveEvent>(event));
  }
  bool refuse = false;
  std::vector<std::shared_ptr<FakeCognitiveEvent>> events;
};

class CognitiveEventTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The factory is installed for the process and not for one agent, and it captures this
    // fixture, so it must be taken out again before the fixture is destroyed.
    install_cognitive_event_factory([this](CognitiveEventFields fields) {
      return std::make_shared<FakeCognitiveEvent>(std::move(fields), "h" + std::to_string(++_built));
    });
  }
  void TearDown() override {
    install_cognitive_event_factory(nullptr);
    AgentTest::TearDown();
  }
  // Numbers the hashes h1, h2 and so on, including events that the store refuses later. Atomic,
  // because one test creates events from four threads.
  std::atomic<int> _built{0};
};

TEST_F(CognitiveEventTest, EventsOfOneAgentFormAChain) {
  auto dag = std::make_shared<FakeDag>();
  auto a = agent("decay", 60.0, {.cognitive_dag = dag});
  const Json assessment = Json::parse(R"({"old_accessibility": 0.5, "new_accessibility": 0.4})");
  ASSERT_NE(a->create_cognitive_event(CognitiveEventType::DECAY, "n1", std::nullopt, assessment), nullptr);
  ASSERT_NE(a->create_cognitive_event(CognitiveEventType::CONSOLIDATE, std::nullopt, "e1", Json::object(), "x9"),
            nullptr);
  // The refused event is built and uses up h3, but the agent's last hash stays h2. The next event
  // accepted is h4 and has h2 as its parent, so the chain holds only events that were stored.
  dag->refuse = true;
  EXPECT_EQ(a->create_cognitive_event(CognitiveEventType::DETECT_PATTERN), nullptr);
  EXPECT_EQ(a->last_cognitive_event_hash(), "h2");
  dag->refuse = false;
  ASSERT_NE(a->create_cognitive_event(CognitiveEventType::DETECT_PATTERN, std::nullopt, std::nullopt,
                                      Json::array({1, 2})),
            nullptr);

  ASSERT_EQ(dag->events.size(), 3U);
  const CognitiveEventFields& first = dag->events[0]->fields;
  EXPECT_EQ(first.creator_agent_id, "decay");
  EXPECT_FALSE(first.self_parent_hash.has_value());
  EXPECT_EQ(first.target_node_id, "n1");
  EXPECT_EQ(first.event_type, CognitiveEventType::DECAY);
  EXPECT_EQ(first.assessment, assessment);
  const CognitiveEventFields& second = dag->events[1]->fields;
  EXPECT_EQ(second.self_parent_hash, "h1");
  EXPECT_EQ(second.other_parent_hash, "x9");
  EXPECT_EQ(second.target_edge_id, "e1");
  EXPECT_EQ(second.assessment, Json::object());
  // The refused event (h3) is not the self-parent of the next one.
  EXPECT_EQ(dag->events[2]->fields.self_parent_hash, "h2");
  // The assessment passed in was an array; a value that is not a map is replaced by an empty map.
  EXPECT_EQ(dag->events[2]->fields.assessment, Json::object());
  EXPECT_EQ(a->get_stats().cognitive_events_created, 3);
  EXPECT_EQ(a->last_cognitive_event_hash(), "h4");
  EXPECT_EQ(count_containing(lines(_capture, "DEBUG"), "Agent decay: cognitive event creation failed: dag full"), 1);
}

TEST_F(CognitiveEventTest, WithoutADagOrAFactoryNothingIsRecorded) {
  auto no_dag = agent("plain");
  EXPECT_EQ(no_dag->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  EXPECT_TRUE(lines(_capture, "DEBUG").empty());
  // Without a store the call returns before the factory is asked, and logs nothing. A store
  // without a factory is treated as a failure instead, with a debug line for each call.
  EXPECT_EQ(_built, 0);

  install_cognitive_event_factory(nullptr);
  auto dag = std::make_shared<FakeDag>();
  auto a = agent("orphan", 60.0, {.cognitive_dag = dag});
  EXPECT_EQ(a->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  EXPECT_EQ(a->create_cognitive_event(CognitiveEventType::DECAY), nullptr);
  EXPECT_EQ(count_containing(lines(_capture, "DEBUG"), "Agent orphan: cognitive event creation failed: "), 2);
  EXPECT_EQ(a->get_stats().cognitive_events_created, 0);
  EXPECT_FALSE(a->last_cognitive_event_hash().has_value());
  EXPECT_TRUE(dag->events.empty());
}

TEST_F(CognitiveEventTest, ConcurrentCreationsCountEachEventOnce) {
  auto dag = std::make_shared<FakeDag>();
  std::mutex dag_mutex;
  // Adds the lock that the fake store lacks. A class defined inside a function cannot use the
  // function's locals directly, so both come in by reference, and the threads have to be joined
  // before those locals go.
  class LockedDag : public CognitiveDAG {
   public:
    LockedDag(FakeDag& dag, std::mutex& m) : _dag(dag), _m(m) {}
    void add_event(const std::shared_ptr<CognitiveEvent>& event) override {
      std::lock_guard lock(_m);
      _dag.add_event(event);
    }

   private:
    FakeDag& _dag;
    std::mutex& _m;
  };
  auto a = agent("busy", 60.0, {.cognitive_dag = std::make_shared<LockedDag>(*dag, dag_mutex)});
  std::vector<std::thread> threads;
  // Four threads with 25 creations each make the 100 events expected below. An unprotected counter
  // could lose some of them.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) a->create_cognitive_event(CognitiveEventType::DECAY);
    });
  }
  // After the joins no thread touches the store, so its list can be read without the lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(a->get_stats().cognitive_events_created, 100);
  EXPECT_EQ(dag->events.size(), 100U);
  EXPECT_TRUE(a->last_cognitive_event_hash().has_value());
}

TEST(CognitiveEventTypeTest, NamesItsMembers) {
  EXPECT_EQ(to_string(CognitiveEventType::DECAY), "DECAY");
  EXPECT_EQ(to_string(CognitiveEventType::CONSOLIDATE), "CONSOLIDATE");
  EXPECT_EQ(to_string(CognitiveEventType::DETECT_PATTERN), "DETECT_PATTERN");
}

// --- SimpleAgent and AgentManager -----------------------------------------------------------

TEST_F(AgentTest, ASimpleAgentRunsItsCallbackOncePerCycle) {
  Counter calls;
  std::atomic<bool> fail{false};
  // Built by hand because the fixture's helper makes probe agents, then added to the list so that
  // TearDown stops it as well.
  auto a = std::make_shared<SimpleAgent>(
      [&] {
        calls.add();
        if (fail) throw InvalidValueError("callback failed");
      },
      "simple", _bus, 3600.0, AgentOptions{.min_wake_interval = 0.0});
  _agents.push_back(a);
  const StopAtEnd stop_at_end(a);
  ASSERT_TRUE(a->start());
  a->wake();
  // Waits for the completed count and not for calls, which is raised before the callback reads
  // fail. Setting fail after that earlier signal could make the first cycle throw.
  ASSERT_TRUE(eventually([&] { return a->get_stats().cycles_completed == 1; }));
  fail = true;
  a->wake();
  ASSERT_TRUE(eventually([&] { return a->get_stats().cycles_failed == 1; }));
  EXPECT_EQ(calls.get(), 2);
  EXPECT_EQ(a->get_stats().last_error, "callback failed");
  EXPECT_THAT(a->repr(), StartsWith("SimpleAgent(name='simple', interval=3600.0, running=True"));
}

class AgentManagerTest : public AgentTest {
 protected:
  std::shared_ptr<ProbeAgent> managed(const std::string& name) {
    auto a = agent(name);
    _manager.add(a);
    return a;
  }
  // The base fixture's members are built first, so the bus exists when the manager is made from
  // it. The manager shares its agents with the fixture's list, and they outlive it.
  AgentManager _manager{_bus};
};

TEST_F(AgentManagerTest, AddRefusesATakenNameAndKeepsTheFirstAgent) {
  auto first = managed("a");
  auto second = agent("a");
  try {
    _manager.add(second);
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Agent a already exists");
  }
  // Even the same agent is refused a second time, because the name is what has to be unique.
  EXPECT_THROW(_manager.add(first), InvalidValueError);
  EXPECT_EQ(_manager.size(), 1U);
  EXPECT_EQ(_manager.get("a"), first);
  EXPECT_EQ(_manager.get("b"), nullptr);
  EXPECT_EQ(_manager.remove("b"), nullptr);
  EXPECT_EQ(_manager.bus, _bus);
}

TEST_F(AgentManagerTest, StartAllAndStopAllCountWhatTheyChanged) {
  EXPECT_EQ(_manager.start_all(), 0);
  EXPECT_EQ(_manager.stop_all(), 0);
  EXPECT_EQ(_manager.repr(), "AgentManager(agents=0, running=0)");
  EXPECT_TRUE(_manager.get_all_stats().empty());

  auto a = managed("a");
  auto b = managed("b");
  auto c = managed("c");
  std::latch entered(1);
  std::latch release(1);
  c->on_process = [&] {
    entered.count_down();
    release.wait();
  };
  ASSERT_TRUE(b->start());
  EXPECT_EQ(to_string(_manager), "AgentManager(agents=3, running=1)");
  // b is already running, so only a and c are counted. The next call finds all three running and
  // gives 0.
  EXPECT_EQ(_manager.start_all(), 2);
  EXPECT_EQ(_manager.start_all(), 0);

  // c's thread outlives the stop's wait: it counts and stays running.
  c->wake();
  // c has to be inside its cycle before the stop is sent, or it could end at once like a and b.
  entered.wait();
  // Without a wait every stop counts, ended or not; a and b end soon after.
  EXPECT_EQ(_manager.stop_all(0.0), 3);
  ASSERT_TRUE(eventually([&] { return !a->is_running() && !b->is_running(); }));
  EXPECT_TRUE(c->is_running());
  EXPECT_EQ(_manager.repr(), "AgentManager(agents=3, running=1)");
  // a and b have ended and start again; c's old thread still lives, so its start is refused and
  // not counted.
  EXPECT_EQ(_manager.start_all(), 2);
  release.count_down();
  ASSERT_TRUE(eventually([&] { return !c->is_running(); }));  // out of the latches before they go

  const auto stats = _manager.get_all_stats();
  ASSERT_EQ(stats.size(), 3U);
  // The stats come in the order in which the agents were added.
  EXPECT_EQ(stats[0].first, "a");
  EXPECT_EQ(stats[1].first, "b");
  EXPECT_EQ(stats[2].first, "c");
  EXPECT_TRUE(stats[0].second.is_running);
}

TEST_F(AgentManagerTest, RemoveStopsARunningAgentUnlessToldNotTo) {
  auto a = managed("a");
  auto b = managed("b");
  auto idle = managed("idle");
  ASSERT_EQ(_manager.start_all(), 3);
  // Ended before the count is taken, so removing this agent later finds nothing to stop and adds
  // no event.
  ASSERT_TRUE(idle->stop());
  const std::size_t stops = history(EventType::AGENT_STOPPED).size();

  EXPECT_EQ(_manager.remove("a"), a);
  EXPECT_FALSE(a->is_running());
  // Taken out of the manager but left running, with its ownership passing to the caller's pointer.
  // The fixture's list still stops it at the end.
  EXPECT_EQ(_manager.remove("b", false), b);
  EXPECT_TRUE(b->is_running());
  EXPECT_EQ(_manager.remove("idle"), idle);
  EXPECT_EQ(history(EventType::AGENT_STOPPED).size(), stops + 1);  // only a's
  EXPECT_EQ(_manager.size(), 0U);

  // An agent added again goes to the end.
  _manager.add(b);
  _manager.add(a);
  const auto stats = _manager.get_all_stats();
  EXPECT_EQ(stats[0].first, "b");
  EXPECT_EQ(stats[1].first, "a");
}

}  // namespace
}  // namespace vorna::events
