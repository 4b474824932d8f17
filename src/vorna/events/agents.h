#pragma once

// The runtime of the background cognitive agents: the agent base that runs
// one agent on a thread of its own, its statistics and checkpoints, its
// wake-ups and subscriptions, the hook through which a host records the
// agents' decisions as hash-linked cognitive events, a callback agent and a
// manager of a named set of agents. Logs through "vorna.events.agents".

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/event_flag.h"
#include "vorna/base/json.h"
#include "vorna/base/shared_recursive_mutex.h"
#include "vorna/base/shared_slot.h"
#include "vorna/base/time.h"
#include "vorna/events/types.h"

namespace vorna::events {

class EventBus;
class CognitiveAgent;

// ---------------------------------------------------------------------------
// Cognitive events: the host's decision record.

// The kinds of decision the agents record. Members are passed to the host's
// event factory untouched.
enum class CognitiveEventType {
  DECAY,
  CONSOLIDATE,
  DETECT_PATTERN,
};

// The member's name ("DECAY").
std::string to_string(CognitiveEventType type);

// The seven values a cognitive event is built from.
struct CognitiveEventFields {
  std::string creator_agent_id{};                  // the agent's name
  std::optional<std::string> self_parent_hash{};   // hash of the agent's previous event
  std::optional<std::string> other_parent_hash{};  // an event of another agent, or none
  std::optional<std::string> target_node_id{};
  std::optional<std::string> target_edge_id{};
  CognitiveEventType event_type = CognitiveEventType::DECAY;
  Json assessment = Json::object();  // always a map, empty when none was given
};

// One recorded decision, built by the host's factory. The runtime reads
// only its hash, which may throw (the creation then counts as failed).
class CognitiveEvent {
 public:
  virtual ~CognitiveEvent() = default;
  virtual std::string hash() const = 0;
};

// Builds the host's event from the seven values; may throw an ordinary
// error to refuse them.
using CognitiveEventFactory = std::function<std::shared_ptr<CognitiveEvent>(CognitiveEventFields fields)>;

// Installs the process-wide factory of cognitive events; an empty function
// removes it. Without a factory every create_cognitive_event takes its
// failure path (one debug line, nothing recorded). Any thread; a creation
// under way keeps the factory it has read.
void install_cognitive_event_factory(CognitiveEventFactory factory);

// The host's decision record. add_event may throw an ordinary error to
// refuse an event. It is called from the thread that creates the event
// (an agent's thread or a bus worker), possibly from several at once.
class CognitiveDAG {
 public:
  virtual ~CognitiveDAG() = default;
  virtual void add_event(const std::shared_ptr<CognitiveEvent>& event) = 0;
};

// ---------------------------------------------------------------------------
// Host hooks.

// What a host's vital-signs provider reports. A report that cannot judge
// health answers is_healthy() with nothing, which counts as healthy.
class VitalSignsReport {
 public:
  virtual ~VitalSignsReport() = default;
  virtual std::optional<bool> is_healthy() const { return std::nullopt; }
};

// Asked before each cycle of an agent's own loop, on the agent's thread; a
// null report counts as healthy.
using VitalSignsProvider = std::function<std::shared_ptr<const VitalSignsReport>()>;

// A request, thrown from inside an agent (its hooks or callbacks), to end
// the agent's thread at once. Deliberately not an std::exception, so that
// the handlers of ordinary errors let it pass; the thread records
// "system_exit".
struct AgentExitRequest {
  int status = 0;
};

// The construction options of every agent beside its name, bus and
// interval; each derived agent takes the record whole beside its own
// options and hands it to the base unchanged.
struct AgentOptions {
  // Told of failures of setup, process and teardown, on the agent's thread.
  std::function<void(const std::exception& error)> on_error{};
  // Called with the agent after each cycle of its loop that ran process.
  std::function<void(CognitiveAgent& agent)> on_cycle{};
  // Where cognitive events go; none records nothing.
  std::shared_ptr<CognitiveDAG> cognitive_dag{};
  // Run cycle after cycle, min_wake_interval apart, instead of waiting up
  // to the interval for a wake-up.
  bool continuous = false;
  // Least spacing of the loop's cycles, in seconds.
  double min_wake_interval = 1.0;
  VitalSignsProvider vital_signs_provider{};
};

// The fixed steps of the loop's polling waits and the clock it reads. The
// defaults are the production values; tests shrink the steps.
struct AgentTimings {
  double boot_wait_step = 0.5;      // seconds per wait on the boot gate
  double boot_warning_every = 60.0;  // seconds of boot wait between warnings
  double rpc_yield_step = 0.02;      // seconds per sleep of the request-priority yield
  double rpc_yield_limit = 10.0;     // seconds of sleeps after which a yield gives up
  // Wall time of the statistics; monotonic() spaces and times the cycles.
  // Must outlive the agent.
  const Clock* clock = &system_clock();
};

// ---------------------------------------------------------------------------
// Statistics.

// One agent's counters and flags. The agent keeps its own behind a mutex;
// what get_stats hands out is a copy.
struct AgentStats {
  std::string name{};
  std::int64_t cycles_completed = 0;
  std::int64_t cycles_failed = 0;
  std::int64_t cycles_skipped = 0;
  std::int64_t events_emitted = 0;
  std::int64_t cognitive_events_created = 0;
  std::int64_t event_wake_ups = 0;
  double total_duration_ms = 0.0;
  std::optional<Timestamp> last_cycle_time{};
  std::optional<std::string> last_error{};
  std::optional<std::string> exit_reason{};
  bool is_running = false;
  bool is_paused = false;
  bool is_processing = false;
  std::optional<Timestamp> processing_started_at{};
  std::optional<Timestamp> started_at{};
  std::optional<Timestamp> stopped_at{};
  std::optional<std::string> last_driver{};
  std::map<std::string, std::int64_t> cycles_by_driver{};

  // The 19 fields in declaration order under their names; times as ISO text
  // with "+00:00" or null, absent texts null, cycles_by_driver a new map.
  Json to_dict() const;
};

// ---------------------------------------------------------------------------
// The agent base.

// The base of every background agent. A started agent owns one thread,
// named "VornaAgent-" + its name, that runs setup, waits at the boot gate,
// then loops: it waits up to interval() for a wake-up (or, continuous, for
// min_wake_interval), and runs one cycle behind its gates (pause, vital
// signs, stop, request-priority yield, process lock), calling process. No
// error leaves the thread: failures become log lines, statistics, events
// on the bus and calls of on_error.
//
// Ownership: agents are owned by std::shared_ptr (start refuses any other);
// the thread holds one, so an agent outlives its thread. stop waits for the
// thread a bounded time and leaves a thread that outlives it running.
// Hosts stop their agents before leaving main: a thread still running at
// process exit would run on into the destruction of statics.
//
// Thread-safety: every public member may be called from any thread.
// start, stop and is_running are serialised by the agent's own lock. The
// statistics sit behind a mutex of their own, held only to copy or update
// them. Neither is held across process or a host callback, and the runtime
// takes no graph lock. The process lock is only ever tried, never waited
// for, so a process that takes MemoryGraph::access_mutex() closes no cycle
// of waits. But a host must not call stop or restart while it holds the
// graph mutex: stop waits for the agent's thread, which may be waiting for
// that mutex inside process. An agent told of that mutex (guard_lock)
// refuses such a call at once with LockOrderError.
class CognitiveAgent : public std::enable_shared_from_this<CognitiveAgent> {
 public:
  static constexpr double DEFAULT_INTERVAL = 60.0;
  static constexpr double DEFAULT_STOP_TIMEOUT = 10.0;

  // The bus must be given, and `interval` and options.min_wake_interval
  // must be zero or more seconds (InvalidValueError for a negative or NaN
  // one; infinity waits until woken).
  CognitiveAgent(std::string name, std::shared_ptr<EventBus> bus, double interval = DEFAULT_INTERVAL,
                 AgentOptions options = {});
  virtual ~CognitiveAgent();
  CognitiveAgent(const CognitiveAgent&) = delete;
  CognitiveAgent& operator=(const CognitiveAgent&) = delete;

  // The agent's name: thread name, log texts, event source, statistics key.
  const std::string name;
  // Where the agent publishes and subscribes.
  const std::shared_ptr<EventBus> bus;

  // Seconds between timer cycles of a reactive agent, read afresh for each
  // wait; a wait already under way keeps its length. Zero runs cycle after
  // cycle; infinity waits for wake-ups alone. Any thread.
  double interval() const { return _interval.load(std::memory_order_relaxed); }
  // Throws InvalidValueError, changing nothing, for a negative or NaN time.
  void set_interval(double seconds);

  // --- Hooks of the concrete agent.

  // One cycle's work; called by the loop between begin_cycle("timer") and
  // end_cycle. An ordinary error fails that cycle only.
  virtual void process() = 0;
  // Called once on the agent's thread before its first cycle; an ordinary
  // error ends the thread ("setup_failed").
  virtual void setup() {}
  // Called once on the agent's thread on its way out.
  virtual void teardown() {}

  // --- Checkpoints. A subclass that adds state calls the base first.

  // {"_agent_name", "_checkpoint_version": 1, "stats": {"cycles_completed",
  // "cycles_failed", "events_emitted", "cognitive_events_created",
  // "event_wake_ups", "total_duration_ms", "last_error"}}, a new map.
  virtual Json save_state() const;
  // Sets those seven counters from state["stats"] (a missing key resets its
  // counter); does nothing when "stats" is missing, null or empty. Throws
  // WrongTypeError, changing nothing, when state is neither a map nor null,
  // when "stats" is not a map, or when a counter has the wrong type.
  virtual void restore_state(const Json& state);

  // --- Lifecycle.

  // Starts a new thread; false (and a debug line) when the thread is alive.
  // Clears the stop and wake flags, resets started_at, stopped_at and
  // exit_reason and publishes AGENT_STARTED. Throws StateError for an agent
  // not owned by a std::shared_ptr.
  bool start();
  // Asks the thread to finish and waits up to `timeout` seconds for it
  // (infinity: until it ends); publishes AGENT_STOPPED. A negative or NaN
  // `timeout` is refused (InvalidValueError) before anything changes. True when a live thread was asked, also when it
  // outlived the wait (it then stays, is_running() stays true and start
  // refuses until it ends); false when no thread was alive. Not from the
  // agent's own thread with a wait that matters: it cannot end while it
  // waits for itself.
  bool stop(double timeout = DEFAULT_STOP_TIMEOUT);
  // stop() with its default wait, then start(); what start returned.
  bool restart();
  // Asks the thread to finish and returns at once, without waiting for it
  // (stop with no wait, and no AGENT_STOPPED). False when no thread was
  // alive. Any thread, under any lock.
  bool ask_to_stop();
  // The lock process() may wait for (the graph mutex of the graph the agent
  // tends): stop and restart raise LockOrderError, changing nothing, when
  // the calling thread holds it. Set by the concrete agent's constructor,
  // before the agent is shared; the lock must outlive the agent.
  void guard_lock(const SharedRecursiveMutex& lock) { _guarded_lock = &lock; }
  // Whether the calling thread holds that lock (false when none was set).
  bool caller_holds_guarded_lock() const { return _guarded_lock != nullptr && _guarded_lock->held(); }
  // Whether the agent has a thread and that thread has not ended.
  bool is_running() const;

  // Suspend and resume the cycles of the agent's own loop (host-driven
  // cycles are not affected). Each answers false when it changes nothing.
  bool pause();
  bool resume();
  bool is_paused() const { return _paused.load(std::memory_order_acquire); }

  // --- Cycles. A host that drives a cycle itself calls begin_cycle with a
  // driver name; on true it does the work and then calls end_cycle, from
  // any thread, with `failed` when the work failed.

  // Takes the process lock without waiting: false (one skip counted) when a
  // cycle is already in progress.
  bool begin_cycle(std::string_view driver);
  // Closes the open cycle: its duration, its count (by driver when it did
  // not fail), and releases the process lock. Without an open cycle it
  // logs an error and changes nothing.
  void end_cycle(bool failed = false);

  // --- Publishing, wake-ups, subscriptions, cognitive events.

  // Publishes `event` on the agent's bus and counts it; does nothing on a
  // closed bus. A failure of the bus's emit passes to the caller, uncounted.
  void emit(const Event& event);
  // Asks the loop for a cycle now; wake-ups before the loop looks merge.
  void wake();
  // Registers on the bus, for `event_type`, a new handler that calls
  // `handler` and then wakes the agent, whatever the handler did. Its
  // ordinary errors are logged (a closed-bus StateError silently) and
  // never reach the bus. The registration lasts as long as the bus; a
  // handler delivered after the agent is gone is not called. Throws
  // StateError for an agent not owned by a std::shared_ptr (so not from a
  // constructor).
  void subscribe(EventType event_type, std::function<void(const Event& event)> handler);
  // Records one decision in the host's DAG, linked to the agent's previous
  // event. Nothing (silently) without a DAG; nothing and a debug line when
  // no factory is installed or the factory, the DAG or the event's hash
  // fails. An assessment that is not a map with entries becomes an empty
  // map.
  std::shared_ptr<CognitiveEvent> create_cognitive_event(
      CognitiveEventType event_type, std::optional<std::string> target_node_id = std::nullopt,
      std::optional<std::string> target_edge_id = std::nullopt, std::optional<Json> assessment = std::nullopt,
      std::optional<std::string> other_parent_hash = std::nullopt);
  // The hash of the last event created, none before the first.
  std::optional<std::string> last_cognitive_event_hash() const;

  // --- Statistics and text form.

  // A copy of the statistics with is_running and is_paused refreshed.
  AgentStats get_stats() const;
  // "ClassName(name='n', interval=60.0, running=False)"; derived agents may
  // replace it.
  virtual std::string repr() const;

  // --- Host hooks.

  // Clear to hold the loop after setup until the host's boot completes;
  // open from construction.
  EventFlag& boot_gate() { return _boot_gate; }
  // The host's request-priority flag: while it is set, a cycle about to
  // begin waits (for at most the yield limit). None by default.
  std::shared_ptr<EventFlag> rpc_yield_event() const { return _rpc_yield_event.load(); }
  void set_rpc_yield_event(std::shared_ptr<EventFlag> event) { _rpc_yield_event.store(std::move(event)); }
  // Installs `desired` only while the flag is still `expected`; on failure
  // `expected` receives the present one.
  bool compare_exchange_rpc_yield_event(std::shared_ptr<EventFlag>& expected, std::shared_ptr<EventFlag> desired) {
    return _rpc_yield_event.compare_exchange(expected, std::move(desired));
  }
  // Replaces the loop's polling steps and clock. Call before start.
  void set_timings(const AgentTimings& timings) { _timings = timings; }

 protected:
  // While the request-priority flag is set, sleeps in steps (up to the
  // yield limit) unless the agent is asked to stop. On the calling thread.
  void _yield_for_rpc();

  // Set to make the thread finish; derived agents poll it in long phases.
  EventFlag _stop_event;

  const std::function<void(const std::exception& error)> on_error;
  const std::function<void(CognitiveAgent& agent)> on_cycle;
  const std::shared_ptr<CognitiveDAG> cognitive_dag;

 private:
  struct ThreadState;

  void _run_loop();
  void _run_loop_inner();
  void _run_cycle();
  void _waking_handler_error(EventType event_type, const std::exception& error) const;
  std::shared_ptr<ThreadState> _live_thread_locked() const;
  // Adds one to a counter of the statistics under their mutex.
  void _count(std::int64_t AgentStats::*counter);

  std::atomic<double> _interval;
  const VitalSignsProvider _vital_signs_provider;
  const bool _continuous;
  const double _min_wake_interval;
  AgentTimings _timings;

  mutable std::mutex _lock;  // guards _thread and the start and stop transitions
  std::shared_ptr<ThreadState> _thread;

  // Held from a successful begin_cycle to its end_cycle; owned by no thread.
  std::binary_semaphore _process_lock{1};
  // Under _stats_mutex: whether a cycle is open, its driver and start.
  bool _cycle_open = false;
  std::optional<std::string> _cycle_driver;
  double _cycle_start_perf = 0.0;

  EventFlag _wake_event;
  EventFlag _boot_gate;
  SharedSlot<EventFlag> _rpc_yield_event;
  double _last_cycle_monotonic = 0.0;  // the agent's thread alone
  std::atomic<bool> _paused{false};
  const SharedRecursiveMutex* _guarded_lock = nullptr;  // set before the agent is shared

  mutable std::mutex _stats_mutex;  // innermost: held only to copy or update _stats
  mutable AgentStats _stats;        // get_stats refreshes two of its flags

  mutable std::mutex _hash_mutex;  // guards _last_cognitive_event_hash
  std::optional<std::string> _last_cognitive_event_hash;
};

// agent.repr().
std::string to_string(const CognitiveAgent& agent);

// ---------------------------------------------------------------------------
// Conveniences.

// An agent whose cycle is one host function, called with no arguments on
// the agent's thread; what it throws fails that cycle.
class SimpleAgent : public CognitiveAgent {
 public:
  SimpleAgent(std::function<void()> callback, std::string name, std::shared_ptr<EventBus> bus,
              double interval = DEFAULT_INTERVAL, AgentOptions options = {});

  void process() override;

 private:
  const std::function<void()> _callback;
};

// A host's agents under unique names, started, stopped and reported on
// together, in the order they were added. Holds each agent by a shared
// pointer; starts no thread of its own and never closes the bus. Dropping
// the manager stops the agents it still holds (see the destructor).
// Thread-safety: every member from any thread. Each operation holds the
// manager's lock for its whole body, calls into the agents included, so
// the manager's lock comes before each agent's own lock; nothing called
// under it may call back into the same manager.
class AgentManager {
 public:
  explicit AgentManager(std::shared_ptr<EventBus> bus);
  // Stops every agent it still holds that runs, each with the default wait,
  // before letting go of them: a running agent's thread keeps the agent
  // (and what it holds: its graph, its allocator) alive and cycling, and
  // nothing else would stop it once the manager is gone. An agent the host
  // wants to keep running is taken out first with remove(name, false).
  // Run on one of its agents' threads, it waits out that agent's time-out
  // (a thread cannot wait for its own end). A failing stop is not
  // passed on (a destructor does not throw); the other agents are still
  // stopped.
  // Called by a thread that holds a lock an agent's process may wait for
  // (guard_lock: the graph mutex), it cannot wait for any of them: it asks
  // each to stop and returns at once (ask_to_stop), logging the rule; the
  // threads end once that lock is let go.
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // Given at construction; the manager itself does not use it.
  const std::shared_ptr<EventBus> bus;

  // Enters `agent` under its name; InvalidValueError "Agent <name> already
  // exists" when the name is taken (nothing changes). Starts nothing.
  void add(std::shared_ptr<CognitiveAgent> agent);
  // Takes the agent out (null when the name is unknown); with `stop`, a
  // running agent is stopped with the default wait before this returns
  // (LockOrderError as its stop, the agent staying in).
  std::shared_ptr<CognitiveAgent> remove(std::string_view name, bool stop = true);
  std::shared_ptr<CognitiveAgent> get(std::string_view name) const;
  // How many start() calls returned true.
  int start_all();
  // How many stop(timeout) calls returned true. A negative or NaN
  // `timeout` is refused (InvalidValueError), and a caller holding an
  // agent's guarded lock (LockOrderError), before any agent is asked.
  int stop_all(double timeout = CognitiveAgent::DEFAULT_STOP_TIMEOUT);
  // Each agent's get_stats(), under its name, in order.
  std::vector<std::pair<std::string, AgentStats>> get_all_stats() const;
  std::size_t size() const;
  // "AgentManager(agents=3, running=1)".
  std::string repr() const;

 private:
  mutable std::mutex _lock;  // guards _agents; not re-entrant
  std::vector<std::pair<std::string, std::shared_ptr<CognitiveAgent>>> _agents;
};

std::string to_string(const AgentManager& manager);

}  // namespace vorna::events
