/*
 * Runs agents, each a worker thread that repeats process() on a timer or after a wake-up, and
 * manages groups of them. start() makes the thread, which runs setup, waits at the boot gate,
 * loops over cycles and tears down; handlers registered through subscribe() set the wake flag that
 * cuts its wait short. begin_cycle() and end_cycle() bracket the work so that one cycle runs at a
 * time, whoever drives it. _lock guards the thread handle and _stats_mutex the statistics; where
 * both are needed, _lock is taken first. AgentManager holds agents by unique name and starts,
 * stops and reports on them in the order they were added.
 */
#include "vorna/events/agents.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/events/bus.h"

namespace vorna::events {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  // A function-local static is built on first use, under the language's own guard, so callers on
  // several threads share one logger.
  static const std::shared_ptr<spdlog::logger> instance = get_logger("vorna.events.agents");
  return instance;
}

// The kind name of the exception being handled (inside a catch block).
std::string current_kind_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type == nullptr ? std::string("unknown") : kind_name(*type);
}

std::string python_bool(bool value) { return value ? "True" : "False"; }

Json optional_time(const std::optional<Timestamp>& time) {
  return time ? Json(format_iso(*time)) : Json(nullptr);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

struct FactoryRegistry {
  std::mutex mutex;
  std::shared_ptr<const CognitiveEventFactory> factory;
};

FactoryRegistry& factory_registry() {
  // Built on first use, so code that installs a factory during static initialisation of another
  // source finds the mutex ready.
  static FactoryRegistry registry;
  return registry;
}

std::shared_ptr<const CognitiveEventFactory> installed_factory() {
  FactoryRegistry& registry = factory_registry();
  std::lock_guard guard(registry.mutex);
  // Returns a shared copy: the caller runs the factory without holding the mutex, and the factory
  // survives being replaced during that call.
  return registry.factory;
}

// `seconds` when it is a time an agent or its manager can wait: zero or more, infinity
// included. Throws InvalidValueError naming `what` otherwise.
double checked_seconds(std::string_view owner, std::string_view what, double seconds) {
  // NaN needs its own test because NaN < 0 is false and would let it through.
  if (std::isnan(seconds) || seconds < 0) {
    throw InvalidValueError(
        fmt::format("{} {} must be zero or more seconds, got {}", owner, what, python_float_repr(seconds)));
  }
  return seconds;
}

}  // namespace

std::string to_string(CognitiveEventType type) {
  switch (type) {
    case CognitiveEventType::DECAY:
      return "DECAY";
    case CognitiveEventType::CONSOLIDATE:
      return "CONSOLIDATE";
    case CognitiveEventType::DETECT_PATTERN:
      return "DETECT_PATTERN";
  }
  // Reached by a number cast to the enum that matches no enumerator, so 7 gives
  // "CognitiveEventType(7)".
  return "CognitiveEventType(" + std::to_string(static_cast<int>(type)) + ")";
}

void install_cognitive_event_factory(CognitiveEventFactory factory) {
  // An empty function uninstalls the factory; create_cognitive_event() then logs at debug level
  // and returns null.
  auto installed = factory ? std::make_shared<const CognitiveEventFactory>(std::move(factory)) : nullptr;
  FactoryRegistry& registry = factory_registry();
  std::lock_guard guard(registry.mutex);
  // After the swap `installed` holds the old factory. It was declared before the guard, so it is
  // released after the mutex is unlocked, and a factory whose destructor comes back to this
  // registry cannot deadlock.
  registry.factory.swap(installed);
}

Json AgentStats::to_dict() const {
  // Starts as an object so that an agent without completed cycles reports {} rather than null.
  Json by_driver = Json::object();
  for (const auto& [driver, count] : cycles_by_driver) by_driver[driver] = count;
  Json out = Json::object();
  out["name"] = name;
  out["cycles_completed"] = cycles_completed;
  out["cycles_failed"] = cycles_failed;
  out["cycles_skipped"] = cycles_skipped;
  out["events_emitted"] = events_emitted;
  out["cognitive_events_created"] = cognitive_events_created;
  out["event_wake_ups"] = event_wake_ups;
  out["total_duration_ms"] = total_duration_ms;
  out["last_cycle_time"] = optional_time(last_cycle_time);
  out["last_error"] = optional_text(last_error);
  out["exit_reason"] = optional_text(exit_reason);
  out["is_running"] = is_running;
  out["is_paused"] = is_paused;
  out["is_processing"] = is_processing;
  out["processing_started_at"] = optional_time(processing_started_at);
  out["started_at"] = optional_time(started_at);
  out["stopped_at"] = optional_time(stopped_at);
  out["last_driver"] = optional_text(last_driver);
  out["cycles_by_driver"] = std::move(by_driver);
  return out;
}

// One started thread of an agent. `finished` is set as the thread's last
// act, so "alive" is "not finished"; std::thread has no timed join.
struct CognitiveAgent::ThreadState {
  std::thread thread;
  EventFlag finished;
  std::mutex join_mutex;  // two stops may join at once

  void join() {
    std::lock_guard guard(join_mutex);
    // After the first join the thread is no longer joinable, so a second stop passes straight
    // through. The id test keeps a thread from joining itself, which std::thread reports by
    // throwing.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  ~ThreadState() {
    // Destroying a std::thread that is still joinable ends the program, so each path below has to
    // join or detach it.
    if (!thread.joinable()) return;
    // The last holder is the thread itself (the agent went with it) or a
    // thread that saw it finish: only the former must let it go.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

// Takes the name and bus, checks both times and leaves the agent idle until start(). The checks
// build their messages from the member `name`, because name_ has been moved from by then; `name`
// must therefore stay declared ahead of _interval and _min_wake_interval.
CognitiveAgent::CognitiveAgent(std::string name_, std::shared_ptr<EventBus> bus_, double interval,
                               AgentOptions options)
    : name(std::move(name_)),
      bus(std::move(bus_)),
      on_error(std::move(options.on_error)),
      on_cycle(std::move(options.on_cycle)),
      cognitive_dag(std::move(options.cognitive_dag)),
      _interval(checked_seconds("Agent " + name, "interval", interval)),
      _vital_signs_provider(std::move(options.vital_signs_provider)),
      _continuous(options.continuous),
      _min_wake_interval(checked_seconds("Agent " + name, "min_wake_interval", options.min_wake_interval)) {
  if (!bus) throw InvalidValueError("Agent " + name + " needs an event bus");
  _stats.name = name;
  // The gate starts open, so an agent nobody holds back goes from setup straight into its loop. To
  // make it wait, the gate has to be cleared before the thread reaches the boot check.
  _boot_gate.set();
}

// Needs no stop: a running thread owns a shared_ptr to the agent, so this cannot run before that
// thread has left its loop. It is defined here, where ThreadState is a complete type.
CognitiveAgent::~CognitiveAgent() = default;

void CognitiveAgent::set_interval(double seconds) {
  // Relaxed order is enough because no other data is published along with the number. The loop
  // asks for the interval at each wait, so a wait already begun runs out its old length.
  _interval.store(checked_seconds("Agent " + name, "interval", seconds), std::memory_order_relaxed);
}

// The caller must hold _lock. A thread that ended by itself still sits in _thread until the next
// start(), but its finished flag makes it count as none.
std::shared_ptr<CognitiveAgent::ThreadState> CognitiveAgent::_live_thread_locked() const {
  if (_thread && !_thread->finished.is_set()) return _thread;
  return nullptr;
}

void CognitiveAgent::_count(std::int64_t AgentStats::*counter) {
  std::lock_guard guard(_stats_mutex);
  ++(_stats.*counter);
}

// --- Checkpoints -----------------------------------------------------------

Json CognitiveAgent::save_state() const {
  // Copies the counters under one lock, so they belong to the same moment. Fields not listed here,
  // such as cycles_skipped and the per-driver counts, are left alone by restore_state().
  Json stats = Json::object();
  {
    std::lock_guard guard(_stats_mutex);
    stats["cycles_completed"] = _stats.cycles_completed;
    stats["cycles_failed"] = _stats.cycles_failed;
    stats["events_emitted"] = _stats.events_emitted;
    stats["cognitive_events_created"] = _stats.cognitive_events_created;
    stats["event_wake_ups"] = _stats.event_wake_ups;
    stats["total_duration_ms"] = _stats.total_duration_ms;
    stats["last_error"] = optional_text(_stats.last_error);
  }
  Json state = Json::object();
  state["_agent_name"] = name;
  state["_checkpoint_version"] = 1;
  state["stats"] = std::move(stats);
  return state;
}

// Replaces the counters that save_state() writes. A null state and missing, null or empty "stats"
// change nothing, but once "stats" has an entry, absent keys count as zero: {"stats":
// {"cycles_completed": 5}} sets that counter to 5, the other restored numbers to 0 and clears
// last_error.
void CognitiveAgent::restore_state(const Json& state) {
  if (state.is_null()) return;
  if (!state.is_object()) throw WrongTypeError("agent checkpoint must be a map");
  const auto found = state.find("stats");
  if (found == state.end() || found->is_null()) return;
  const Json& stats = *found;
  if (!stats.is_object()) throw WrongTypeError("agent checkpoint \"stats\" must be a map");
  if (stats.empty()) return;

  // Every value is checked before the first is set, so a refused
  // checkpoint changes nothing.
  std::vector<std::string> bad;
  // Reads one counter. A bad value is noted in `bad` rather than thrown at once, so that the final
  // error names all offending fields together.
  auto integer = [&](const char* key) -> std::int64_t {
    const auto it = stats.find(key);
    if (it == stats.end()) return 0;
    if (it->is_number_integer() && json_big_integer(*it).empty()) {
      // A value above the signed 64-bit maximum, such as 9223372036854775808, would turn negative
      // in the conversion below.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        bad.emplace_back(key);
        return 0;
      }
      return it->get<std::int64_t>();
    }
    bad.emplace_back(key);
    return 0;
  };
  const std::int64_t cycles_completed = integer("cycles_completed");
  const std::int64_t cycles_failed = integer("cycles_failed");
  const std::int64_t events_emitted = integer("events_emitted");
  const std::int64_t cognitive_events_created = integer("cognitive_events_created");
  const std::int64_t event_wake_ups = integer("event_wake_ups");
  double total_duration_ms = 0.0;
  if (const auto it = stats.find("total_duration_ms"); it != stats.end()) {
    // Whole numbers are accepted too, so a duration stored as 12 reads as 12.0.
    if (it->is_number() && json_big_integer(*it).empty()) {
      total_duration_ms = it->get<double>();
    } else {
      bad.emplace_back("total_duration_ms");
    }
  }
  std::optional<std::string> last_error;
  if (const auto it = stats.find("last_error"); it != stats.end() && !it->is_null()) {
    if (it->is_string()) {
      last_error = it->get<std::string>();
    } else {
      bad.emplace_back("last_error");
    }
  }
  if (!bad.empty()) {
    std::string fields;
    for (const std::string& key : bad) fields += (fields.empty() ? "" : ", ") + key;
    throw WrongTypeError("agent checkpoint \"stats\" has values of the wrong type: " + fields);
  }

  // Taken once for the whole set, so get_stats() sees either the old numbers or the new ones,
  // never a mixture.
  std::lock_guard guard(_stats_mutex);
  _stats.cycles_completed = cycles_completed;
  _stats.cycles_failed = cycles_failed;
  _stats.events_emitted = events_emitted;
  _stats.cognitive_events_created = cognitive_events_created;
  _stats.event_wake_ups = event_wake_ups;
  _stats.total_duration_ms = total_duration_ms;
  _stats.last_error = std::move(last_error);
}

// --- Lifecycle ---------------------------------------------------------------

bool CognitiveAgent::start() {
  // The thread will hold this shared_ptr to keep the agent alive. The lock yields null for an
  // agent on the stack or in a unique_ptr, and such an agent is refused.
  std::shared_ptr<CognitiveAgent> self = weak_from_this().lock();
  if (!self) throw StateError("Agent " + name + " can only be started when owned by a std::shared_ptr");

  // Held until return, so two callers cannot both find no live thread and each make one.
  std::lock_guard guard(_lock);
  if (_live_thread_locked()) {
    logger()->debug("Agent {} already running", name);
    return false;
  }
  // The last stop left both flags set, and the new loop would leave at once on seeing them. They
  // are cleared before the thread exists and under _lock, so a later stop() cannot have its
  // request wiped.
  _stop_event.clear();
  _wake_event.clear();

  // The statistics are set before the thread runs, so a thread that fails
  // at once is not overwritten by them; they are put back if no thread
  // can be made.
  AgentStats before;
  {
    std::lock_guard stats_guard(_stats_mutex);
    before = _stats;
    _stats.is_running = true;
    _stats.started_at = _timings.clock->now();
    _stats.stopped_at.reset();
    _stats.exit_reason.reset();
  }
  auto state = std::make_shared<ThreadState>();
  try {
    // The lambda's copies of `self` and `state` last until the thread function is gone. If they
    // are the last owners, the agent and its ThreadState are destroyed on this very thread, which
    // is the detach case in ~ThreadState.
    state->thread = std::thread([self, state] {
      set_thread_name("VornaAgent-" + self->name);
      self->_run_loop();
      state->finished.set();
    });
  } catch (...) {
    std::lock_guard stats_guard(_stats_mutex);
    _stats.is_running = before.is_running;
    _stats.started_at = before.started_at;
    _stats.stopped_at = before.stopped_at;
    _stats.exit_reason = before.exit_reason;
    throw;
  }
  // Drops the state of an earlier thread, if there was one. That thread has finished, so the join
  // in its destructor has nothing left to wait for.
  _thread = state;

  const double seconds = interval();
  const std::string mode = _continuous ? "continuous" : "reactive, interval=" + python_float_repr(seconds) + "s";
  logger()->info("Agent {} started ({})", name, mode);
  Json data = Json::object();
  data["agent_name"] = name;
  data["interval"] = seconds;
  emit(create_event(EventType::AGENT_STARTED, std::move(data), name));
  return true;
}

namespace {

// Shared by the calls that wait for an agent's thread. They come here before they change anything,
// so a refused call leaves agents and manager as they were.
[[noreturn]] void refuse_under_guarded_lock(const std::string& agent, std::string_view call) {
  throw LockOrderError(fmt::format(
      "Agent {} {}() called by a thread that holds the graph mutex: it waits for the agent's thread, which may be "
      "waiting for that mutex inside process, so it would wait it out and leave the agent running; release the "
      "graph mutex (MemoryGraph::access_mutex()) before calling it",
      agent, call));
}

}  // namespace

// Sets the flags and returns without waiting, joining, touching the statistics or emitting
// AGENT_STOPPED. That is why ~AgentManager can use it while the caller holds the graph mutex,
// where stop() refuses. False means there was no live thread.
bool CognitiveAgent::ask_to_stop() {
  std::lock_guard guard(_lock);
  if (!_live_thread_locked()) return false;
  _stop_event.set();
  _wake_event.set();
  return true;
}

// Asks the thread to end, waits up to `timeout` seconds, records the stop and emits AGENT_STOPPED
// with the final statistics. The result is true whenever there was a live thread to ask, even if
// it outlasts the timeout. In that case it stays in _thread, and start() returns false until it
// has finished.
bool CognitiveAgent::stop(double timeout) {
  checked_seconds("Agent " + name, "stop timeout", timeout);
  if (caller_holds_guarded_lock()) refuse_under_guarded_lock(name, "stop");
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard guard(_lock);
    state = _live_thread_locked();
    if (!state) {
      logger()->debug("Agent {} not running", name);
      return false;
    }
    // Both flags are needed: a continuous agent sleeps on the stop flag, a reactive one on the
    // wake flag. Stop goes first, since a loop woken before it was set would find nothing to stop
    // for and run another cycle.
    _stop_event.set();
    _wake_event.set();
  }

  // Waits without _lock, so is_running() and a second stop() can proceed meanwhile.
  const bool still_alive = !state->finished.wait_for(timeout);
  if (!still_alive) state->join();

  Json stats;
  {
    std::lock_guard guard(_lock);
    {
      std::lock_guard stats_guard(_stats_mutex);
      _stats.is_running = false;
      _stats.stopped_at = _timings.clock->now();
      stats = _stats.to_dict();
    }
    // While this call waited, another stop() may have cleared _thread and a start() may have put a
    // new thread there; that one must not be dropped.
    if (!still_alive && _thread == state) _thread.reset();
  }

  if (still_alive) {
    logger()->warn("Agent {} thread still alive after {:.1f}s timeout", name, timeout);
  } else {
    logger()->info("Agent {} stopped", name);
  }
  Json data = Json::object();
  data["agent_name"] = name;
  data["stats"] = std::move(stats);
  emit(create_event(EventType::AGENT_STOPPED, std::move(data), name));
  return true;
}

bool CognitiveAgent::restart() {
  if (caller_holds_guarded_lock()) refuse_under_guarded_lock(name, "restart");
  // If the old thread outlives the default timeout, start() still finds it live and returns false,
  // so the agent is not restarted. An agent that was not running is simply started.
  stop();
  return start();
}

bool CognitiveAgent::is_running() const {
  std::lock_guard guard(_lock);
  return _live_thread_locked() != nullptr;
}

bool CognitiveAgent::pause() {
  // The exchange tells the caller who made the change: of several simultaneous calls just one
  // returns true. The thread keeps running while paused, and _run_cycle() counts each turn as
  // skipped.
  if (_paused.exchange(true, std::memory_order_acq_rel)) return false;
  logger()->debug("Agent {} paused (private mode)", name);
  return true;
}

bool CognitiveAgent::resume() {
  if (!_paused.exchange(false, std::memory_order_acq_rel)) return false;
  // Lets a reactive agent take its next cycle now instead of sleeping out its interval.
  _wake_event.set();
  logger()->debug("Agent {} resumed (private mode off)", name);
  return true;
}

// --- The thread ----------------------------------------------------------------

void CognitiveAgent::_run_loop() {
  // Outer boundary of the thread: an ordinary exception leaving a std::thread function would end
  // the program, so it is recorded as the exit reason here.
  try {
    _run_loop_inner();
    std::lock_guard guard(_stats_mutex);
    // Keeps a reason already set inside, such as "setup_failed", "boot_cancelled" or
    // "teardown_failed".
    if (!_stats.exit_reason) _stats.exit_reason = "stop_event";
  } catch (const AgentExitRequest&) {
    std::lock_guard guard(_stats_mutex);
    _stats.is_running = false;
    _stats.stopped_at = _timings.clock->now();
    _stats.exit_reason = "system_exit";
  } catch (abi::__forced_unwind&) {
    // This is how glibc unwinds a cancelled thread. A handler that swallows it makes the runtime
    // abort the process.
    throw;
  } catch (...) {
    std::string kind = current_kind_name();
    std::string text;
    std::string trace;
    try {
      // Rethrown so that the nested handlers can get at what(), which catch (...) does not give.
      throw;
    } catch (const std::exception& error) {
      text = error.what();
      trace = exception_trace(error);
    } catch (...) {
      trace = kind;
    }
    logger()->error("Agent {} thread died with {}: {}\n{}", name, kind, text, trace);
    std::lock_guard guard(_stats_mutex);
    _stats.is_running = false;
    _stats.stopped_at = _timings.clock->now();
    _stats.last_error = kind + ": " + text;
    _stats.exit_reason = "uncaught_exception";
  }
}

void CognitiveAgent::_run_loop_inner() {
  // Setup.
  try {
    // Runs on the agent's own thread. If it throws a standard exception, the agent ends here
    // without a cycle or a teardown.
    setup();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    logger()->error("Agent {} setup failed: {}\n{}", name, text, exception_trace(error));
    {
      std::lock_guard guard(_stats_mutex);
      _stats.last_error = "Setup failed: " + text;
      _stats.exit_reason = "setup_failed";
      _stats.is_running = false;
      _stats.stopped_at = _timings.clock->now();
    }
    try {
      Json data = Json::object();
      data["agent_name"] = name;
      data["reason"] = "setup_failed";
      data["error"] = text;
      emit(create_event(EventType::AGENT_STOPPED, std::move(data), name));
    } catch (const std::exception&) {
      // The stop is already recorded; a bus that refuses it changes nothing.
    }
    if (on_error) on_error(error);
    return;
  }

  // Boot gate.
  if (!_boot_gate.is_set()) {
    logger()->info("Agent {} waiting for boot to complete...", name);
    double waited = 0.0;
    double next_warning = _timings.boot_warning_every;
    // Waits in short steps because the gate and the stop flag are separate events: a stop is
    // noticed after one step at most. `waited` adds a full step per pass, so with steps of 1 s and
    // a warning every 30 s the first warning comes after 30 passes.
    while (!_boot_gate.is_set()) {
      if (_stop_event.is_set()) {
        logger()->info("Agent {} exiting: stop event set during boot wait", name);
        std::lock_guard guard(_stats_mutex);
        _stats.exit_reason = "boot_cancelled";
        return;
      }
      _boot_gate.wait_for(_timings.boot_wait_step);
      waited += _timings.boot_wait_step;
      if (waited >= next_warning) {
        logger()->warn("Agent {} still waiting for boot complete after {:.0f}s", name, waited);
        next_warning += _timings.boot_warning_every;
      }
    }
  }

  // Main loop.
  const Clock& clock = *_timings.clock;
  while (!_stop_event.is_set()) {
    if (_continuous) {
      // Continuous agents wait on the stop flag alone, so a wake-up does not shorten the pause
      // between cycles.
      _stop_event.wait_for(_min_wake_interval);
    } else {
      _wake_event.wait_for(interval());
    }
    if (_stop_event.is_set()) break;
    const bool woke_by_event = _wake_event.is_set();
    // Cleared before the cycle, not after it: a wake-up that arrives during process() stays set
    // and brings on the next cycle. Several wake-ups before this point merge into one.
    _wake_event.clear();
    if (woke_by_event) {
      _count(&AgentStats::event_wake_ups);
      if (!_continuous) {
        const double elapsed = clock.monotonic() - _last_cycle_monotonic;
        // Spaces out cycles caused by bursts of events, measured from the start of the previous
        // cycle. With a minimum of 5 s and a cycle begun 2 s ago, the agent waits 3 s more. It
        // waits on the stop flag, so a stop ends the delay at once.
        if (elapsed < _min_wake_interval) {
          if (_stop_event.wait_for(_min_wake_interval - elapsed)) break;
        }
      }
    }
    _last_cycle_monotonic = clock.monotonic();
    _run_cycle();
  }

  // Exit.
  logger()->debug("Agent {} exiting main loop (stop_event={})", name, python_bool(_stop_event.is_set()));
  try {
    teardown();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    logger()->error("Agent {} teardown failed: {}\n{}", name, text, exception_trace(error));
    {
      std::lock_guard guard(_stats_mutex);
      _stats.last_error = "Teardown failed: " + text;
      // Set here so that _run_loop() does not record a plain "stop_event".
      _stats.exit_reason = "teardown_failed";
    }
    if (on_error) on_error(error);
  }
}

// One turn of the loop. A paused agent, an unhealthy host, a stop request or a cycle already open
// elsewhere each end it before process(). Once begin_cycle() has succeeded, every way out must
// pass through end_cycle() exactly once; otherwise _process_lock stays taken and later cycles are
// all skipped.
void CognitiveAgent::_run_cycle() {
  if (is_paused()) {
    _count(&AgentStats::cycles_skipped);
    return;
  }

  if (_vital_signs_provider) {
    try {
      const std::shared_ptr<const VitalSignsReport> report = _vital_signs_provider();
      const std::optional<bool> healthy = report ? report->is_healthy() : std::nullopt;
      // Only an explicit "not healthy" skips the cycle; no report, or a report without a verdict,
      // lets it run.
      if (healthy.has_value() && !*healthy) {
        std::int64_t skipped = 0;
        {
          std::lock_guard guard(_stats_mutex);
          skipped = ++_stats.cycles_skipped;
        }
        // Warns when the total stands at 1, 11, 21 and so on. Paused and busy turns raise the same
        // counter, so the spacing follows all skips, not just unhealthy ones.
        if (skipped % 10 == 1) {
          logger()->warn("Agent {} skipping cycle: vital signs unhealthy (skipped {} total)", name, skipped);
        }
        return;
      }
    } catch (const std::exception&) {
      // A host that cannot report its vital signs does not hold its agents.
    }
  }

  // A stop may have come in while the vital signs were being read.
  if (_stop_event.is_set()) return;
  // Done before begin_cycle(), so the process lock is not held during the wait.
  _yield_for_rpc();
  if (!begin_cycle("timer")) return;

  bool failed = false;
  try {
    process();
    std::lock_guard guard(_stats_mutex);
    // A good cycle clears whatever error was recorded before, including one brought back by
    // restore_state().
    _stats.last_error.reset();
  } catch (const std::exception& error) {
    failed = true;
    const std::string text = error.what();
    {
      std::lock_guard guard(_stats_mutex);
      _stats.last_error = text;
    }
    try {
      logger()->error("Agent {} process failed: {}\n{}", name, text, exception_trace(error));
      Json data = Json::object();
      data["agent_name"] = name;
      data["error"] = text;
      // typeid on a reference to a polymorphic object gives the thrown type, not std::exception.
      data["error_type"] = kind_name(typeid(error));
      emit(create_event(EventType::ERROR_OCCURRED, std::move(data), name));
    } catch (const std::exception& emit_error) {
      logger()->error("Failed to emit ERROR_OCCURRED event: {}\n{}", emit_error.what(), exception_trace(emit_error));
    } catch (...) {
      end_cycle(failed);
      throw;
    }
    if (on_error) {
      try {
        // The callback gets its own guard so that its failure cannot end the thread or hide the
        // error of process().
        on_error(error);
      } catch (const std::exception& callback_error) {
        logger()->debug("Agent on_error callback guard failed: {}", callback_error.what());
      } catch (...) {
        end_cycle(failed);
        throw;
      }
    }
  } catch (...) {
    // Not an ordinary error: the cycle still ends, then the thread does.
    end_cycle(failed);
    throw;
  }
  end_cycle(failed);

  if (on_cycle) {
    try {
      // Called after the cycle is closed, so the callback sees its final counts and another driver
      // can already begin the next one.
      on_cycle(*this);
    } catch (const std::exception& callback_error) {
      logger()->debug("Agent on_cycle callback guard failed: {}", callback_error.what());
    }
  }
}

// Opens a cycle for `driver`, the key under which end_cycle() counts it, and never blocks: if one
// is already open, the attempt is counted as skipped and false returned. A caller that gets true
// owes exactly one end_cycle().
bool CognitiveAgent::begin_cycle(std::string_view driver) {
  if (!_process_lock.try_acquire()) {
    _count(&AgentStats::cycles_skipped);
    return false;
  }
  std::lock_guard guard(_stats_mutex);
  _cycle_open = true;
  _cycle_driver = std::string(driver);
  // The monotonic reading is for the duration, which a change of the wall clock must not distort;
  // now() below is the time shown to readers.
  _cycle_start_perf = _timings.clock->monotonic();
  _stats.is_processing = true;
  _stats.processing_started_at = _timings.clock->now();
  return true;
}

void CognitiveAgent::end_cycle(bool failed) {
  {
    std::lock_guard guard(_stats_mutex);
    if (!_cycle_open) {
      // Releasing here would let two cycles run at once.
      logger()->error("Agent {} end_cycle called without an open cycle", name);
      return;
    }
    const std::string driver = _cycle_driver && !_cycle_driver->empty() ? *_cycle_driver : "unknown";
    // Seconds to milliseconds: a cycle from 12.5 to 12.75 adds 250.
    const double duration_ms = (_timings.clock->monotonic() - _cycle_start_perf) * 1000.0;
    _stats.total_duration_ms += duration_ms;
    _stats.last_cycle_time = _timings.clock->now();
    // A failed cycle still adds its duration and sets last_cycle_time, but only a completed one is
    // credited to its driver.
    if (failed) {
      ++_stats.cycles_failed;
    } else {
      ++_stats.cycles_completed;
      _stats.last_driver = driver;
      ++_stats.cycles_by_driver[driver];
    }
    _stats.is_processing = false;
    _stats.processing_started_at.reset();
    _cycle_driver.reset();
    _cycle_open = false;
  }
  // Released last, after _cycle_open is cleared. The other way round, a new begin_cycle() could
  // open its cycle and have the flag wiped by this one.
  _process_lock.release();
}

void CognitiveAgent::_yield_for_rpc() {
  // Loaded once, so the loop keeps watching the same flag, and keeps it alive, even if another is
  // installed meanwhile.
  const std::shared_ptr<EventFlag> event = _rpc_yield_event.load();
  if (!event || !event->is_set()) return;
  const auto step = std::chrono::duration<double>(_timings.rpc_yield_step);
  double waited = 0.0;
  // The wait is bounded, so a flag that stays set delays a cycle but cannot block it. With a step
  // of 0.25 s and a limit of 1 s there are at most four sleeps.
  while (event->is_set() && waited < _timings.rpc_yield_limit && !_stop_event.is_set()) {
    std::this_thread::sleep_for(step);
    waited += _timings.rpc_yield_step;
  }
  if (waited > 0) logger()->debug("Agent {} yielded {:.0f}ms for RPC", name, waited * 1000.0);
}

// --- Publishing, wake-ups, subscriptions, cognitive events ----------------------

void CognitiveAgent::emit(const Event& event) {
  // On a closed bus the event is dropped and not counted. The count below is reached only when the
  // bus has accepted the call without throwing.
  if (bus->is_closed()) return;
  bus->emit(event);
  _count(&AgentStats::events_emitted);
}

void CognitiveAgent::wake() { _wake_event.set(); }

void CognitiveAgent::_waking_handler_error(EventType event_type, const std::exception& error) const {
  // A handler that publishes on a bus closing under it has nothing to report.
  if (dynamic_cast<const StateError*>(&error) != nullptr &&
      std::string_view(error.what()).find("closed") != std::string_view::npos) {
    // Needs both the error type and the word "closed" in its text; any other StateError is logged
    // below.
    return;
  }
  logger()->error("Agent {} handler for {} failed: {}", name, to_string(event_type), error.what());
}

void CognitiveAgent::subscribe(EventType event_type, std::function<void(const Event& event)> handler) {
  // A strong pointer in the handler would keep the agent alive for as long as the bus, and agent
  // and bus would own each other.
  std::weak_ptr<CognitiveAgent> weak = weak_from_this();
  if (weak.expired()) {
    throw StateError("Agent " + name + " can only subscribe when owned by a std::shared_ptr");
  }
  auto waking_handler = [weak = std::move(weak), event_type, handler = std::move(handler)](const Event& event) {
    // The bus keeps this handler for its own lifetime, which may be longer
    // than the agent's: an agent that is gone is neither called nor woken.
    std::shared_ptr<CognitiveAgent> agent = weak.lock();
    if (!agent) return;
    try {
      // Runs wherever the bus calls it, not in the agent's loop; only the wake flag passes from
      // here to that loop. It is set on every outcome, failures included.
      handler(event);
    } catch (abi::__forced_unwind&) {
      agent->_wake_event.set();
      throw;
    } catch (const std::exception& error) {
      agent->_waking_handler_error(event_type, error);
    } catch (...) {
      agent->_wake_event.set();
      throw;
    }
    agent->_wake_event.set();
  };
  bus->subscribe(event_type, EventHandler(std::move(waking_handler), "Agent " + name + " handler"));
}

std::shared_ptr<CognitiveEvent> CognitiveAgent::create_cognitive_event(CognitiveEventType event_type,
                                                                       std::optional<std::string> target_node_id,
                                                                       std::optional<std::string> target_edge_id,
                                                                       std::optional<Json> assessment,
                                                                       std::optional<std::string> other_parent_hash) {
  // Without a DAG the feature is off and null is the normal answer. Standard exceptions below also
  // end in null, so a cycle does not fail because its event could not be recorded.
  if (!cognitive_dag) return nullptr;
  try {
    const std::shared_ptr<const CognitiveEventFactory> factory = installed_factory();
    if (!factory) throw StateError("no cognitive event factory is installed");
    CognitiveEventFields fields;
    fields.creator_agent_id = name;
    // Links this agent's events into a chain: if the last one recorded has hash A, the new event
    // names A as its self parent. Before the first there is none.
    fields.self_parent_hash = last_cognitive_event_hash();
    fields.other_parent_hash = std::move(other_parent_hash);
    fields.target_node_id = std::move(target_node_id);
    fields.target_edge_id = std::move(target_edge_id);
    fields.event_type = event_type;
    // Anything but a map with entries (none, an empty map, another value)
    // gives the event a new empty map.
    if (assessment && assessment->is_object() && !assessment->empty()) fields.assessment = std::move(*assessment);
    std::shared_ptr<CognitiveEvent> event = (*factory)(std::move(fields));
    if (!event) throw StateError("the cognitive event factory built no event");
    // Comes before the hash is remembered, so an event the DAG refuses by throwing never becomes a
    // parent.
    cognitive_dag->add_event(event);
    std::string hash = event->hash();
    {
      std::lock_guard guard(_hash_mutex);
      _last_cognitive_event_hash = std::move(hash);
    }
    _count(&AgentStats::cognitive_events_created);
    return event;
  } catch (const std::exception& error) {
    logger()->debug("Agent {}: cognitive event creation failed: {}", name, error.what());
    return nullptr;
  }
}

std::optional<std::string> CognitiveAgent::last_cognitive_event_hash() const {
  std::lock_guard guard(_hash_mutex);
  return _last_cognitive_event_hash;
}

// --- Statistics and text form ----------------------------------------------------

AgentStats CognitiveAgent::get_stats() const {
  // Asked before _stats_mutex is taken, because is_running() takes _lock and start() and stop()
  // nest the two the other way. The answer overrides the stored flag, so a thread that outlived a
  // stop() timeout shows as running.
  const bool running = is_running();
  std::lock_guard guard(_stats_mutex);
  _stats.is_running = running;
  _stats.is_paused = is_paused();
  return _stats;
}

std::string CognitiveAgent::repr() const {
  // typeid(*this) gives the derived class, so subclasses print their own kind without overriding
  // this.
  return kind_name(typeid(*this)) + "(name='" + name + "', interval=" + python_float_repr(interval()) +
         ", running=" + python_bool(is_running()) + ")";
}

std::string to_string(const CognitiveAgent& agent) { return agent.repr(); }

// --- SimpleAgent -------------------------------------------------------------------

SimpleAgent::SimpleAgent(std::function<void()> callback, std::string name, std::shared_ptr<EventBus> bus,
                         double interval, AgentOptions options)
    : CognitiveAgent(std::move(name), std::move(bus), interval, std::move(options)), _callback(std::move(callback)) {}

void SimpleAgent::process() {
  // Without a callback the cycle does nothing, yet counts as completed.
  if (_callback) _callback();
}

// --- AgentManager ------------------------------------------------------------------

AgentManager::AgentManager(std::shared_ptr<EventBus> bus_) : bus(std::move(bus_)) {}

AgentManager::~AgentManager() {
  // If the caller holds the graph mutex for even one agent, none is waited for.
  const bool cannot_wait = std::any_of(_agents.begin(), _agents.end(),
                                       [](const auto& entry) { return entry.second->caller_holds_guarded_lock(); });
  if (cannot_wait) {
    logger()->warn(
        "AgentManager destroyed by a thread that holds the graph mutex: its agents are asked to stop without being "
        "waited for (their threads may be waiting for that mutex) and end once it is released");
  }
  for (const auto& entry : _agents) {
    // An exception must not leave a destructor, where it would end the program, nor keep the
    // remaining agents from being stopped.
    try {
      if (cannot_wait) {
        entry.second->ask_to_stop();
      } else {
        entry.second->stop();
      }
    } catch (const std::exception&) {
      // Already logged by the agent where it could; the rest still stop.
    }
  }
}

void AgentManager::add(std::shared_ptr<CognitiveAgent> agent) {
  if (!agent) throw InvalidValueError("AgentManager.add needs an agent");
  std::lock_guard guard(_lock);
  for (const auto& entry : _agents) {
    if (entry.first == agent->name) throw InvalidValueError("Agent " + agent->name + " already exists");
  }
  // Copied first: in a single call the order in which arguments are evaluated is not fixed, and
  // `agent` might be moved from before its name is read.
  std::string key = agent->name;
  _agents.emplace_back(std::move(key), std::move(agent));
}

// Takes the agent out and hands it to the caller, or returns null for an unknown name. With `stop`
// false its thread runs on, kept alive by its own shared_ptr.
std::shared_ptr<CognitiveAgent> AgentManager::remove(std::string_view name, bool stop) {
  std::lock_guard guard(_lock);
  for (auto it = _agents.begin(); it != _agents.end(); ++it) {
    if (it->first != name) continue;
    // Checked before the erase, so a refused call leaves the agent in the manager.
    if (stop && it->second->caller_holds_guarded_lock()) refuse_under_guarded_lock(it->first, "remove");
    std::shared_ptr<CognitiveAgent> agent = std::move(it->second);
    _agents.erase(it);
    if (stop && agent->is_running()) agent->stop();
    return agent;
  }
  return nullptr;
}

std::shared_ptr<CognitiveAgent> AgentManager::get(std::string_view name) const {
  std::lock_guard guard(_lock);
  for (const auto& entry : _agents) {
    if (entry.first == name) return entry.second;
  }
  return nullptr;
}

int AgentManager::start_all() {
  std::lock_guard guard(_lock);
  int started = 0;
  for (const auto& entry : _agents) {
    // Agents already running return false and are not counted.
    if (entry.second->start()) ++started;
  }
  return started;
}

// Stops the agents one after another, each with the full `timeout`: three stuck agents and 5 s can
// take 15 s. Agents that outlast it are still counted, as stop() returns true for them.
int AgentManager::stop_all(double timeout) {
  checked_seconds("AgentManager", "stop timeout", timeout);
  std::lock_guard guard(_lock);
  // A separate pass over all agents, so a refusal comes before the first one is stopped.
  for (const auto& entry : _agents) {
    if (entry.second->caller_holds_guarded_lock()) refuse_under_guarded_lock(entry.first, "stop_all");
  }
  int stopped = 0;
  for (const auto& entry : _agents) {
    if (entry.second->stop(timeout)) ++stopped;
  }
  return stopped;
}

std::vector<std::pair<std::string, AgentStats>> AgentManager::get_all_stats() const {
  std::lock_guard guard(_lock);
  std::vector<std::pair<std::string, AgentStats>> out;
  out.reserve(_agents.size());
  // Each snapshot is consistent in itself, but they are taken one after another while the agents
  // go on working.
  for (const auto& entry : _agents) out.emplace_back(entry.first, entry.second->get_stats());
  return out;
}

std::size_t AgentManager::size() const {
  std::lock_guard guard(_lock);
  return _agents.size();
}

std::string AgentManager::repr() const {
  std::lock_guard guard(_lock);
  std::size_t running = 0;
  for (const auto& entry : _agents) {
    if (entry.second->is_running()) ++running;
  }
  return "AgentManager(agents=" + std::to_string(_agents.size()) + ", running=" + std::to_string(running) + ")";
}

std::string to_string(const AgentManager& manager) { return manager.repr(); }

}  // namespace vorna::events
