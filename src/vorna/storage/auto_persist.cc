#include "vorna/storage/auto_persist.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> auto_persist_logger() { return get_logger("vorna.storage.auto_persist"); }

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `report(error)` with the error held in `failure`.
void with_error(const std::exception_ptr& failure, const std::function<void(const std::exception&)>& report) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    report(error);
  } catch (...) {
    report(Error("unknown error"));
  }
}

// "1 memory", "3 memories".
std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Records written per hold of the graph mutex: a recall or an agent waits
// behind one slice at most, never behind a whole flush.
constexpr std::size_t SLICE = 256;
// Steps of the node walk per hold at most, writes or not: a walk up a long
// chain to its newest link looks up one memory per step.
constexpr std::size_t WALK_STEPS = 4 * SLICE;
// Access counters copied, written (one store call) and settled per step:
// the copy and the settle each hold the mutex for a few milliseconds. The
// store call holds the store's lock, not the mutex; a host or an agent
// that writes a memory waits for that lock while it holds the graph mutex,
// with every other graph user behind it, so the store lets such a waiter
// in between rows (batch_update_counters) rather than after the call.
constexpr std::size_t COUNTER_SLICE = 4096;

// The pending sets a node's save or an edge's save settles. Never
// destroyed: a manager held in a global flushes while the process's statics
// are destroyed.
const std::vector<std::string>& node_keys() {
  static const std::vector<std::string>* const keys = new std::vector<std::string>{
      "dirty_nodes", "added_nodes", "classification_changed", "state_changed", "blob_changed"};
  return *keys;
}
const std::vector<std::string>& edge_keys() {
  static const std::vector<std::string>* const keys =
      new std::vector<std::string>{"dirty_edges", "added_edges", "blob_changed_edges"};
  return *keys;
}

bool is_one_of(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// `ids` under each of `keys`.
core::PersistedIds under_keys(const std::vector<std::string>& keys, const std::vector<std::string>& ids) {
  core::PersistedIds out;
  for (const auto& key : keys) out[key] = ids;
  return out;
}

std::vector<std::string> as_vector(const std::unordered_set<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Runs `step` over `items` in slices of at most `size`.
template <class Step>
void in_slices(const std::vector<std::string>& items, std::size_t size, Step step) {
  for (std::size_t start = 0; start < items.size(); start += size) {
    const std::size_t end = std::min(items.size(), start + size);
    step(std::vector<std::string>(items.begin() + static_cast<std::ptrdiff_t>(start),
                                  items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

// The flush thread's flush given up because its owner is destroyed under
// the graph mutex.
class FlushAbandoned : public StateError {
 public:
  using StateError::StateError;
};

// A hold of the graph mutex: a plain lock, or with `abandon` one that gives
// up once it is requested: FlushAbandoned for the flush thread's own
// waits, or, for `call` (a manager call a callback made on that thread), a
// StateError that names the call and says that it did nothing.
class GraphHold {
 public:
  GraphHold(SharedRecursiveMutex& mutex, const std::stop_token* abandon, std::string_view call = {})
      : _mutex(mutex) {
    if (abandon == nullptr) {
      _mutex.lock();
      return;
    }
    if (_mutex.lock_unless_stopped(*abandon)) return;
    if (call.empty()) throw FlushAbandoned("the manager was destroyed under the graph mutex");
    const std::string message = fmt::format(
        "AutoPersistManager.{}() called from a callback on the flush thread while the manager is destroyed by a "
        "thread that holds the graph mutex: it gave up its wait for that mutex and did nothing",
        call);
    auto_persist_logger()->warn("{}", message);
    throw StateError(message);
  }
  ~GraphHold() { _mutex.unlock(); }
  GraphHold(const GraphHold&) = delete;
  GraphHold& operator=(const GraphHold&) = delete;

 private:
  SharedRecursiveMutex& _mutex;
};

// The manager whose flush thread the calling thread is, and that thread's
// abandon token: a callback's call back into its manager waits for the
// graph mutex with that token, so that it gives up, as the thread's own
// waits do, when the manager is destroyed under that mutex.
thread_local const AutoPersistManager* flush_thread_of = nullptr;
thread_local const std::stop_token* flush_thread_abandon = nullptr;

const std::stop_token* abandon_on_own_thread(const AutoPersistManager* manager) {
  return flush_thread_of == manager ? flush_thread_abandon : nullptr;
}

// A callback of a manager running on this thread, the innermost first. The
// manager's destructor, called from inside one (a callback that drops its
// manager), marks the frames of its manager, so that the code that called
// the callback touches nothing of the manager once it returns.
struct CallbackFrame {
  const AutoPersistManager* manager;
  CallbackFrame* outer;
  bool dropped = false;
};
thread_local CallbackFrame* callback_frames = nullptr;

// Runs the manager's callback `member` inside a frame; false when the
// manager was destroyed meanwhile. The call holds the callback's function
// itself (not a copy), which outlives the manager if the callback drops
// it. The frame is left however the callback ends.
template <class Callback, class... Args>
bool call_in_frame(const AutoPersistManager* manager, const Callback& member, Args&&... args) {
  const auto callback = member.held();
  if (!callback) return true;
  CallbackFrame frame{manager, callback_frames};
  callback_frames = &frame;
  struct Leave {
    CallbackFrame& frame;
    ~Leave() { callback_frames = frame.outer; }
  } leave{frame};
  (*callback)(std::forward<Args>(args)...);
  return !frame.dropped;
}

// Marks the calling thread's frames of `manager` as dropped; whether there
// were any.
bool drop_frames_of(const AutoPersistManager* manager) {
  bool any = false;
  for (CallbackFrame* frame = callback_frames; frame != nullptr; frame = frame->outer) {
    if (frame->manager != manager) continue;
    frame->dropped = true;
    any = true;
  }
  return any;
}

}  // namespace

// Turns the graph's log of removals (begun at a flush's snapshot) off
// once the flush's node pass ends, however it ends.
class AutoPersistManager::RemovalLog {
 public:
  RemovalLog(AutoPersistManager& manager, const std::stop_token* abandon) : _manager(manager), _abandon(abandon) {}
  ~RemovalLog() {
    try {
      GraphHold hold(_manager.graph.access_mutex(), _abandon);
      end(_manager.graph);
    } catch (const FlushAbandoned&) {
      // The manager is destroyed under the mutex: its destructor ends the
      // log under that hold, once this thread has ended.
      _manager._removal_log_left_on.store(true);
    }
  }
  RemovalLog(const RemovalLog&) = delete;
  RemovalLog& operator=(const RemovalLog&) = delete;

  // Under the graph mutex.
  static void end(core::MemoryGraph& graph) {
    graph._logging_removals = false;
    graph._removals_logged.clear();
    graph._removals_logged.shrink_to_fit();
  }

 private:
  AutoPersistManager& _manager;
  const std::stop_token* _abandon;
};

// ---- records ------------------------------------------------------------------------

std::string FlushResult::to_string() const {
  if (error && !error->empty()) return "FlushResult(error=" + python_repr(Json(*error)) + ")";
  // printf rounds the exact binary value, an exact tie to the even digit.
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.1f", duration_ms);
  return "FlushResult(saved=" + std::to_string(nodes_saved) + "n/" + std::to_string(edges_saved) +
         "e, deleted=" + std::to_string(nodes_deleted) + "n/" + std::to_string(edges_deleted) +
         "e, duration=" + duration + "ms)";
}

Json AutoPersistStats::to_dict() const {
  Json out = Json::object();
  out["mode"] = std::string(core::to_string(mode));
  out["flush_count"] = flush_count;
  out["total_nodes_saved"] = total_nodes_saved;
  out["total_edges_saved"] = total_edges_saved;
  out["total_nodes_deleted"] = total_nodes_deleted;
  out["total_edges_deleted"] = total_edges_deleted;
  out["total_duration_ms"] = total_duration_ms;
  out["last_flush"] = last_flush ? Json(format_iso(*last_flush)) : Json(nullptr);
  out["last_error"] = last_error ? Json(*last_error) : Json(nullptr);
  out["flush_interval"] = flush_interval ? Json(*flush_interval) : Json(nullptr);
  out["is_running"] = is_running;
  out["halted_reason"] = halted_reason ? Json(*halted_reason) : Json(nullptr);
  return out;
}

// ---- the interval ----------------------------------------------------------------------

double FlushInterval::checked(double seconds) {
  // A wait of NaN, of nothing or less, or of more than the clock can count
  // returns at once: the flush thread would spin a whole core.
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > MAX_SECONDS) {
    throw InvalidValueError(fmt::format(
        "flush_interval must be a number of seconds above 0 and at most {}, got {}", MAX_SECONDS, seconds));
  }
  return seconds;
}

// ---- the manager ----------------------------------------------------------------------

AutoPersistManager::AutoPersistManager(core::MemoryGraph& graph_, StorageBackend& backend_, PersistMode mode_,
                                       double flush_interval_, FlushCallback on_flush_, ErrorCallback on_error_)
    : graph(graph_),
      backend(backend_),
      mode(mode_),
      flush_interval(flush_interval_, /*check=*/mode_ == PersistMode::WRITE_BEHIND),
      on_flush(std::move(on_flush_)),
      on_error(std::move(on_error_)),
      _stats(mode_) {
  _join_live_managers();
  if (mode_ == PersistMode::WRITE_BEHIND) {
    _stats.flush_interval = flush_interval_;
    _start_background_thread();
  }
}

AutoPersistManager::~AutoPersistManager() {
  _leave_live_managers();
  // Dropped from inside one of its callbacks: what called the callback
  // returns without touching the manager. On the flush thread, the thread
  // cannot join itself: it is told to stop and let go, and ends once the
  // callback has returned.
  drop_frames_of(this);
  const bool on_own_thread = flush_thread_of == this;
  bool written_at_exit = false;
  bool said_at_exit = false;
  {
    std::lock_guard state(_state_mutex);
    written_at_exit = _written_at_exit;
    said_at_exit = _reported_at_exit;
  }
  if (written_at_exit && said_at_exit) {
    // What the exit's write left unwritten was said then.
    _stop_background_thread(/*let_go_of_own=*/true);
  } else {
    _last_write(nullptr, written_at_exit);
  }
  _end_take_over();
  if (on_own_thread) flush_thread_of = nullptr;  // the loop ends at once, touching nothing of it
}

void AutoPersistManager::_last_write(const std::stop_token* stop, bool report_only) {
  auto& mutex = graph.access_mutex();
  const bool held = mutex.held();
  const bool exclusive = mutex.held_exclusively();
  // A thread that holds the graph mutex would wait for ever for a flush
  // thread waiting for that mutex: the thread is told to give such waits up.
  if (held) {
    std::lock_guard state(_state_mutex);
    _abandon.request_stop();
  }
  _stop_background_thread(/*let_go_of_own=*/true);
  // A flush the thread cut short left the graph logging the ids it
  // removes, for slices that will not come: ended here, under the caller's
  // hold. A shared hold is enough, since only a thread that holds the
  // mutex exclusively (a removal, a flush's slice) reads or changes the
  // log, and none can while this thread holds it.
  if (held && _removal_log_left_on.exchange(false)) RemovalLog::end(graph);
  if (report_only) {
    // The exit's own write was made (see _write_live_managers_at_exit):
    // what came after it is only reported, since the state the write path
    // needs (OpenSSL's, for an encrypted store) may be gone by now.
    _report_unwritten(false, std::string("the process was ending: its last write was made as the exit began"));
    return;
  }
  // Then what is pending is written here, as close() writes it. Under an
  // exclusive hold the flush's holds are this thread's own, taken again;
  // it does not wait for the flush turn either, which only a flush on
  // another thread could hold, waiting for this hold in its turn. Under a
  // shared hold nothing can be written (a flush changes the graph's
  // pending sets): what stays is reported below.
  std::optional<std::string> failure;
  const auto why_not_all = [&](const FlushResult& last) {
    if (last.error) {
      failure = last.error;
    } else if (last.nodes_unsaved > 0 || last.edges_unsaved > 0) {
      failure = "the store refused " + counted(last.nodes_unsaved, "memory", "memories") + " and " +
                counted(last.edges_unsaved, "edge", "edges");
    }
  };
  // A callback of the last flush may drop the manager (the exit's write
  // runs before the host's own drop): then nothing more of it is touched.
  CallbackFrame frame{this, callback_frames};
  callback_frames = &frame;
  struct Leave {
    CallbackFrame& frame;
    ~Leave() { callback_frames = frame.outer; }
  } leave{frame};
  try {
    if (!held) {
      why_not_all(_flush(stop));
    } else if (exclusive) {
      std::stop_source no_waits;
      no_waits.request_stop();
      const std::stop_token token = no_waits.get_token();
      why_not_all(_flush(&token));
    }
  } catch (const std::exception& error) {
    failure = cause_text(error);
  } catch (...) {
    failure = "unknown error";
  }
  if (frame.dropped) return;
  // The exit's write gave its waits up for the host's own drop, which
  // writes in its place.
  if (stop != nullptr && stop->stop_requested()) return;
  try {
    _report_unwritten(held && !exclusive, failure, stop);
  } catch (const FlushAbandoned&) {
    // As above: the drop reports.
  } catch (const std::exception& error) {
    auto_persist_logger()->error("AutoPersistManager could not report what it left unwritten: {}", cause_text(error));
  } catch (...) {
    auto_persist_logger()->error("AutoPersistManager could not report what it left unwritten");
  }
}

// ---- the process's exit --------------------------------------------------------------

namespace {

// The managers alive in the process, for the exit's last write. Never
// destroyed: it is read while the process's statics are destroyed.
struct LiveManagers {
  std::mutex mutex;
  std::condition_variable released;
  std::vector<AutoPersistManager*> managers;
  // The manager the exit's write is writing now, on `writer`; a drop of it
  // on another thread asks `stop` and waits for the write to let it go.
  AutoPersistManager* at_exit = nullptr;
  std::thread::id writer;
  std::stop_source stop;
  // That drop, writing in the exit's place: the exit waits for it to end,
  // since the process would end the drop's write with it.
  AutoPersistManager* taken_over = nullptr;
};

LiveManagers& live_managers() {
  static LiveManagers& live = *new LiveManagers;
  return live;
}

}  // namespace

void AutoPersistManager::_join_live_managers() {
  LiveManagers& live = live_managers();
  {
    std::lock_guard lock(live.mutex);
    live.managers.push_back(this);
  }
  // Registered after OpenSSL's own exit handler, if a host set that one up
  // by using OpenSSL before the library (the library's own set-up asks for
  // none): exit handlers run last registered first, so the exit's write
  // comes before OpenSSL frees its state, and before every static made
  // since the first manager (the host's globals' destructors come after).
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit([] { _write_live_managers_at_exit(); }); });
}

void AutoPersistManager::_leave_live_managers() noexcept {
  LiveManagers& live = live_managers();
  std::unique_lock lock(live.mutex);
  if (live.at_exit == this && live.writer != std::this_thread::get_id()) {
    // The exit's write of this manager runs on another thread: its waits
    // give up, and this drop writes what it left. Under the graph mutex
    // the flush thread, which that write joins, gives its waits up too.
    if (graph.access_mutex().held()) {
      std::lock_guard state(_state_mutex);
      _abandon.request_stop();
    }
    live.stop.request_stop();
    live.taken_over = this;
    live.released.wait(lock, [&] { return live.at_exit != this; });
  }
  std::erase(live.managers, this);
}

void AutoPersistManager::_end_take_over() noexcept {
  LiveManagers& live = live_managers();
  std::lock_guard lock(live.mutex);
  if (live.taken_over != this) return;
  live.taken_over = nullptr;
  live.released.notify_all();
}

void AutoPersistManager::_write_live_managers_at_exit() noexcept {
  LiveManagers& live = live_managers();
  std::unique_lock lock(live.mutex);
  std::vector<AutoPersistManager*> written;
  while (true) {
    AutoPersistManager* manager = nullptr;
    for (AutoPersistManager* candidate : live.managers) {
      if (std::find(written.begin(), written.end(), candidate) == written.end()) {
        manager = candidate;
        break;
      }
    }
    if (manager == nullptr) return;
    written.push_back(manager);
    live.at_exit = manager;
    live.writer = std::this_thread::get_id();
    live.stop = std::stop_source();
    const std::stop_token stop = live.stop.get_token();
    lock.unlock();
    try {
      manager->_last_write(&stop, /*report_only=*/false);
    } catch (...) {
      // _last_write reports what it could not do itself; nothing leaves
      // an exit handler.
    }
    lock.lock();
    // A manager its last flush's callback dropped is gone from the list;
    // one whose drop on another thread waits writes in the exit's place.
    if (!stop.stop_requested() && std::find(live.managers.begin(), live.managers.end(), manager) != live.managers.end()) {
      std::lock_guard state(manager->_state_mutex);
      manager->_written_at_exit = true;
    }
    live.at_exit = nullptr;
    live.released.notify_all();
    live.released.wait(lock, [&] { return live.taken_over != manager; });
  }
}

void AutoPersistManager::_report_unwritten(bool shared_hold, const std::optional<std::string>& failure,
                                           const std::stop_token* stop) {
  std::int64_t memories = 0;
  std::int64_t edges = 0;
  std::int64_t counters = 0;
  {
    // The destroying thread's own hold, taken again, or a plain one: the
    // flush thread has ended, and no other thread holds the mutex for a
    // call to this manager. The exit's write waits for it in a way that
    // gives up (FlushAbandoned) when a drop on another thread takes over.
    auto& mutex = graph.access_mutex();
    std::optional<GraphHold> until_stopped;
    std::shared_lock<SharedRecursiveMutex> hold;
    if (stop != nullptr && !mutex.held()) {
      until_stopped.emplace(mutex, stop);
    } else {
      hold = std::shared_lock(mutex);
    }
    const Json counts = graph.get_pending_change_counts();
    memories = counts.value("dirty_nodes", std::int64_t{0}) + counts.value("deleted_nodes", std::int64_t{0});
    edges = counts.value("dirty_edges", std::int64_t{0}) + counts.value("deleted_edges", std::int64_t{0});
    counters = static_cast<std::int64_t>(graph.pending_access_counter_count());
  }
  std::string cut;
  {
    std::lock_guard state(_state_mutex);
    cut = _abandoned;
  }
  if (memories == 0 && edges == 0 && counters == 0) return;
  if (stop != nullptr) {
    // Said once: the host's drop after the exit's write does not say it again.
    std::lock_guard state(_state_mutex);
    _reported_at_exit = true;
  }
  std::string why = shared_hold ? "it was destroyed by a thread that holds the graph mutex shared, and a flush needs "
                                  "it exclusively"
                                : "its last flush did not write them";
  if (failure && !failure->empty() && !shared_hold) why += " (" + *failure + ")";
  if (!cut.empty()) why += "; its flush thread's flush stopped between two slices (" + cut + ")";
  std::string message = "AutoPersistManager dropped with " + counted(memories, "memory", "memories") + " and " +
                        counted(edges, "edge", "edges") + " unwritten";
  if (counters > 0) message += ", and the access counters of " + counted(counters, "memory", "memories");
  message += ": " + why + "; they stay pending in the graph for a flush by another manager";
  auto_persist_logger()->warn("{}", message);
  try {
    call_in_frame(this, on_error, StateError(message));
  } catch (const std::exception& error) {
    auto_persist_logger()->error("on_error raised {} in the manager's destructor", cause_text(error));
  } catch (...) {
    auto_persist_logger()->error("on_error raised in the manager's destructor");
  }
}

void AutoPersistManager::_refuse_under_graph_mutex(std::string_view call) const {
  if (!graph.access_mutex().held()) return;
  throw LockOrderError(fmt::format(
      "AutoPersistManager.{}() called by a thread that holds the graph mutex: it waits for the flush thread, whose "
      "flush takes the graph mutex after the flush lock, so it would wait for ever; release the graph mutex "
      "(MemoryGraph::access_mutex()) before calling it",
      call));
}

FlushResult AutoPersistManager::flush() {
  _refuse_under_graph_mutex("flush");
  return _flush(abandon_on_own_thread(this));
}

FlushResult AutoPersistManager::_flush(const std::stop_token* abandon) {
  const double start = monotonic_seconds();
  const std::uint64_t lock_waits_noticed = NoticedLockWait::noticed_lock_waits();
  FlushResult result;
  std::exception_ptr failure;
  bool permanent = false;
  {
    std::unique_lock turn(_turn_mutex);
    if (abandon == nullptr) {
      _turn_free.wait(turn, [&] { return !_flushing; });
    } else if (!_turn_free.wait(turn, *abandon, [&] { return !_flushing; })) {
      return result;  // nothing begun
    }
    _flushing = true;
  }
  const auto end_turn = [&] {
    {
      std::lock_guard turn(_turn_mutex);
      _flushing = false;
    }
    _turn_free.notify_all();
  };
  try {
    if (!_write_pending(result, abandon)) {
      end_turn();
      // Nothing to write: the host may be quiet now, the moment to cut a
      // log the writes before left long back to its working size.
      backend.checkpoint_beside_writes();
      return result;
    }
    // Slices whose commit failed: the flush wrote what it could and tells
    // the rest as any failure of the store.
    if (result.error) failure = std::make_exception_ptr(StateError(*result.error));
  } catch (const FlushAbandoned& cut) {
    end_turn();
    result.error = cut.what();
    std::lock_guard state(_state_mutex);
    _abandoned = fmt::format("{} nodes and {} edges saved, {} nodes and {} edges deleted", result.nodes_saved,
                             result.edges_saved, result.nodes_deleted, result.edges_deleted);
    return result;
  } catch (const PermanentPersistError&) {
    failure = std::current_exception();
    permanent = true;
  } catch (...) {
    failure = std::current_exception();
    // A later write failed after slices that were not committed: both are
    // told, in one report.
    if (result.error) {
      std::string then;
      with_error(failure, [&](const std::exception& error) { then = error.what(); });
      failure = std::make_exception_ptr(StateError(*result.error + "; then: " + then));
    }
  }
  end_turn();

  if (failure) {
    bool dropped = false;
    with_error(failure, [&](const std::exception& error) {
      result.error = error.what();
      {
        std::lock_guard state(_state_mutex);
        _stats.last_error = error.what();
        if (permanent) {
          _fatal_error = failure;
          _fatal_message = error.what();
        }
      }
      dropped = !call_in_frame(this, on_error, error);
    });
    if (dropped) return result;  // the callback dropped the manager
  } else if (NoticedLockWait::noticed_lock_waits() != lock_waits_noticed) {
    // The flush wrote everything, but waited long for the store's write
    // lock on the way (logged as it waited): the host hears of it once.
    const StateError waited(
        "AutoPersistManager's flush waited long for the store's write lock, which another connection (another "
        "process writing to the same store?) held, as the store logged while it waited; it wrote what was pending "
        "once the lock was let go");
    if (!call_in_frame(this, on_error, waited)) return result;
  }
  result.duration_ms = (monotonic_seconds() - start) * 1000.0;
  result.timestamp = Timestamp::now();
  {
    std::lock_guard state(_state_mutex);
    _stats.flush_count += 1;
    _stats.total_nodes_saved += result.nodes_saved;
    _stats.total_edges_saved += result.edges_saved;
    _stats.total_nodes_deleted += result.nodes_deleted;
    _stats.total_edges_deleted += result.edges_deleted;
    _stats.total_duration_ms += result.duration_ms;
    _stats.last_flush = result.timestamp;
  }
  call_in_frame(this, on_flush, result);  // which may drop the manager: nothing of it is touched after
  return result;
}

// The node pass's work list, kept for the whole flush: the snapshot's
// deletions and dirty nodes still to take, and the frames of the saves and
// deletions under way, top last. A frame waits on the stack for the frames
// above it (a memory for the pending successor it names, a deletion for the
// stored memories that name it), so a chain of any length is walked without
// recursion, and a slice may end between any two steps unless a frame asks
// to end whole.
struct AutoPersistManager::NodeWalk {
  enum class Kind { SAVE, DELETE };
  struct Frame {
    std::string id;
    Kind kind;
    int stage = 0;
    // The frame and every frame above it end in the slice under way: the
    // restored versions of the memories that named a deleted one go with
    // its deletion, and a correction with the belief it retired.
    bool whole = false;
    // A save made again although this slice saved the memory already: a
    // deletion's namer changed since (a forget restored it).
    bool force = false;
    std::vector<std::string> namers;  // a deletion's stored predecessors
  };

  explicit NodeWalk(const std::unordered_set<std::string>& snapshot_deleted_)
      : snapshot_deleted(snapshot_deleted_) {}

  bool done() const { return next >= queue.size() && stack.empty(); }

  const std::unordered_set<std::string>& snapshot_deleted;
  std::vector<std::pair<std::string, Kind>> queue;  // the snapshot's ids, deletions first
  std::size_t next = 0;
  std::vector<Frame> stack;
  std::unordered_set<std::string> saving;    // ids of the save frames on the stack
  std::unordered_set<std::string> deleting;  // ids whose deletion frame was pushed in this flush
  std::size_t whole_frames = 0;
  std::unordered_set<std::string> written;   // saved by the committed slices of this flush
  // Refused by the store, left pending behind a refusal, or in a slice whose
  // commit failed: what names them waits for the next flush too.
  std::unordered_set<std::string> given_up;
};

// What one slice of a flush has written, under one hold of the graph
// mutex; it counts only once the slice's transaction is committed.
struct AutoPersistManager::NodeSlice {
  std::unordered_set<std::string> written_here;
  std::int64_t nodes_saved = 0;
  std::int64_t nodes_deleted = 0;
  std::size_t writes = 0;  // store writes made
  std::size_t steps = 0;   // walk steps made (lookups included)
  std::vector<std::string> taken;    // the snapshot's ids taken up in this slice
  std::vector<std::string> refused;  // saves the store refused
  std::vector<std::string> saved;    // their pending marks come off
  std::vector<std::string> deleted;  // their pending deletions come off
};

bool AutoPersistManager::_write_pending(FlushResult& result, const std::stop_token* abandon) {
  auto& mutex = graph.access_mutex();
  core::PendingChanges snapshot;
  std::vector<std::string> counter_ids;
  // Turns the graph's log of removals off once the node pass is over, or
  // however the flush ends before.
  std::optional<RemovalLog> removal_log;
  {
    // The hold copies the pending sets' slots and nothing more, whatever
    // their size; the texts of their ids (hundreds of milliseconds for a
    // few hundred thousand) are made once it is let go, under the copies'
    // pins. Everything pending is taken at one instant, so the order the
    // passes below keep holds for the graph as it stood then.
    core::PendingSnapshot taken;
    core::IdSet counters_taken;
    bool pending = false;
    {
      GraphHold hold(mutex, abandon);
      pending = graph.has_pending_changes();
      taken = graph.snapshot_pending_changes();
      counters_taken = graph._dirty_access_counters;
      if (!pending && counters_taken.empty()) return false;
      // From this snapshot on, the graph logs the ids it removes, for the
      // node pass's slices (see _node_slice).
      graph._removals_logged.clear();
      graph._logging_removals = true;
      removal_log.emplace(*this, abandon);
    }
    snapshot = taken.to_changes();
    counter_ids = counters_taken.to_vector();
  }

  // Each slice looks its records up, writes them and takes their marks off
  // under one hold, so a change made between slices is never cleared
  // unwritten: it is either in a later slice or pending for the next flush.
  // What a slice found gone from the graph leaves the pending sets as well.
  std::unordered_set<std::string> unsaved_nodes;
  std::unordered_set<std::string> unsaved_edges;
  // The store's automatic checkpoint is held back for the whole write
  // phase, so that no commit made meanwhile copies back the log this flush
  // grows: neither a slice's (under the graph mutex) nor a counter write's
  // (under the store lock) nor one a host makes under the graph mutex
  // between them, such as a write-through remember, which otherwise paid
  // for copying back the frames of the flush's last writes (up to hundreds
  // of milliseconds, with every graph user waiting). The log is copied back
  // beside the writes after each slice and each counter write, with no
  // lock held, and once more when the flush's writes are done.
  std::optional<CheckpointHold> held_back(backend.hold_checkpoints());
  // Runs one slice under the graph mutex: `write` makes its store writes,
  // all in one transaction (one commit for the slice, where one per record
  // held the mutex several times as long), then `settle` takes off, under
  // the same hold, the marks of what that commit stored. A commit that
  // failed stored nothing of the slice, so its whole slice stays pending,
  // whatever each write answered. The commit does not copy the store's log
  // back into the file (a second or more on a large store, with every
  // graph user waiting): that is done once the mutex is let go.
  // A store whose transaction cannot begin ends the flush with its error:
  // a slice whose body never ran takes nothing off the walk, and trying it
  // again would try it for ever. A store that answers false for that
  // instead of raising ends it the same way.
  // A slice whose commit failed (a full disk) is told once for the whole
  // flush, in its result and to on_error, with the first slice's cause:
  // the store logs each such failure at debug level only.
  std::int64_t uncommitted_slices = 0;
  std::string uncommitted_cause;
  const auto slice_under_hold = [&](const auto& write, const auto& settle) {
    bool committed = false;
    {
      GraphHold hold(mutex, abandon);
      bool ran = false;
      committed = backend.write_together([&] {
        ran = true;
        write();
      });
      if (!committed && !ran) {
        throw StateError("the store could not begin the transaction of a flush's writes; nothing more was written");
      }
      settle(committed);
    }
    if (!committed && uncommitted_slices++ == 0) uncommitted_cause = backend.write_together_failure();
    backend.checkpoint_beside_writes();
  };
  const auto add_all = [](std::unordered_set<std::string>& to, const std::vector<std::string>& ids) {
    to.insert(ids.begin(), ids.end());
  };
  // The snapshot's deletions go first, each with the stored memories that
  // named the deleted one written in the versions the graph holds (a
  // forget restored them) in the same transaction: a belief restored by a
  // forget made before the flush never reaches the store beside the
  // correction the forget took away. Then the dirty nodes, each as the
  // graph holds it now, after the pending successor it names: the store
  // never holds a pointer to a memory it lacks, however the flush ends.
  {
    NodeWalk walk(snapshot.at("deleted_nodes"));
    walk.queue.reserve(snapshot.at("deleted_nodes").size() + snapshot.at("dirty_nodes").size());
    for (const auto& id : snapshot.at("deleted_nodes")) walk.queue.emplace_back(id, NodeWalk::Kind::DELETE);
    for (const auto& id : snapshot.at("dirty_nodes")) walk.queue.emplace_back(id, NodeWalk::Kind::SAVE);
    while (!walk.done()) {
      NodeSlice slice;
      slice_under_hold([&] { _node_slice(walk, slice); },
                       [&](bool committed) { _settle_node_slice(walk, slice, committed, result, unsaved_nodes); });
    }
    removal_log.reset();
  }
  // The edges the graph still holds; a refused one stays pending.
  in_slices(as_vector(snapshot.at("dirty_edges")), SLICE, [&](const std::vector<std::string>& ids) {
    std::vector<std::string> done;
    std::vector<std::string> refused;
    std::int64_t saved = 0;
    slice_under_hold(
        [&] {
          for (const auto& id : ids) {
            const EdgePtr edge = graph.get_edge(id);
            if (edge && !backend.save_edge(edge)) {
              refused.push_back(id);
              continue;
            }
            if (edge) ++saved;
            done.push_back(id);
          }
        },
        [&](bool committed) {
          if (!committed) return add_all(unsaved_edges, ids);
          add_all(unsaved_edges, refused);
          result.edges_saved += saved;
          graph.clear_persisted_changes(under_keys(edge_keys(), done), /*compact=*/false);
        });
  });
  in_slices(as_vector(snapshot.at("deleted_edges")), SLICE, [&](const std::vector<std::string>& ids) {
    std::int64_t deleted = 0;
    slice_under_hold(
        [&] {
          for (const auto& id : ids) {
            if (!graph.has_edge(id) && backend.delete_edge(id)) ++deleted;
          }
        },
        [&](bool committed) {
          if (!committed) return add_all(unsaved_edges, ids);
          result.edges_deleted += deleted;
          graph.clear_persisted_changes(core::PersistedIds{{"deleted_edges", ids}}, /*compact=*/false);
        });
  });
  result.nodes_unsaved = static_cast<std::int64_t>(unsaved_nodes.size());
  result.edges_unsaved = static_cast<std::int64_t>(unsaved_edges.size());
  if (uncommitted_slices > 0) {
    result.error = fmt::format(
        "the store did not commit {} of this flush's writes ({}); {} and {} stay pending for the next flush",
        counted(uncommitted_slices, "slice", "slices"),
        uncommitted_cause.empty() ? std::string("it gave no cause") : uncommitted_cause,
        counted(result.nodes_unsaved, "memory", "memories"), counted(result.edges_unsaved, "edge", "edges"));
    auto_persist_logger()->error("{}", *result.error);
  }

  // The access counters of memories not otherwise saved (a paged-out
  // memory's decay, an access): COUNTER_SLICE of them at a time, copied
  // under one hold of the mutex, written in one store call without it, and
  // taken off under one hold only where they did not change meanwhile.
  in_slices(counter_ids, COUNTER_SLICE, [&](const std::vector<std::string>& ids) {
    std::vector<CounterUpdate> updates;
    {
      GraphHold hold(mutex, abandon);
      updates = graph.access_counter_updates(ids);
    }
    if (!updates.empty()) backend.batch_update_counters(updates);
    GraphHold hold(mutex, abandon);
    graph.settle_access_counters(ids, updates);
  });

  held_back.reset();
  backend.checkpoint_beside_writes();

  // The rest of the snapshot: the side sets of what no pass above settled
  // and the cluster changes the manager does not write. Only what this flush
  // saw leaves them; what was not saved stays.
  core::PersistedIds rest;
  const auto& dirty_nodes = snapshot.at("dirty_nodes");
  const auto& dirty_edges = snapshot.at("dirty_edges");
  for (const auto& [key, ids] : snapshot.sets) {
    if (key == "dirty_nodes" || key == "dirty_edges" || key == "deleted_nodes" || key == "deleted_edges") continue;
    const bool of_nodes = is_one_of(node_keys(), key);
    const bool of_edges = is_one_of(edge_keys(), key);
    std::vector<std::string>& out = rest[key];
    for (const auto& id : ids) {
      if (of_nodes && (dirty_nodes.count(id) || unsaved_nodes.count(id))) continue;
      if (of_edges && (dirty_edges.count(id) || unsaved_edges.count(id))) continue;
      out.push_back(id);
    }
  }
  // Taken off COUNTER_SLICE ids a hold: a flush after a long chain was
  // forgotten finds hundreds of thousands here (the restored beliefs'
  // marks), and one hold for all of them held the graph for tens of
  // milliseconds. A mark set again between two holds came with a dirty
  // mark this flush does not take off, as one set during a slice does: the
  // memory or edge is saved whole by the next flush. The last hold folds
  // the records built meanwhile back and lets the released ids go.
  core::PersistedIds part;
  std::size_t in_part = 0;
  for (auto& [key, ids] : rest) {
    for (auto& id : ids) {
      part[key].push_back(std::move(id));
      if (++in_part < COUNTER_SLICE) continue;
      GraphHold hold(mutex, abandon);
      graph.clear_persisted_changes(part, /*compact=*/false);
      part.clear();
      in_part = 0;
    }
  }
  GraphHold hold(mutex, abandon);
  graph.clear_persisted_changes(part);
  return true;
}

void AutoPersistManager::_node_slice(NodeWalk& walk, NodeSlice& slice) {
  // A slice ends after SLICE writes, or after WALK_STEPS steps of a walk
  // that writes little (up a long chain to its newest link, down one
  // being deleted), but never inside a frame that must end whole.
  while (walk.whole_frames > 0 || (slice.writes < SLICE && slice.steps < WALK_STEPS)) {
    if (!_node_step(walk, slice)) break;
  }
  // A memory forgotten since the snapshot goes now, together with the
  // versions of the memories that no longer name it: otherwise a memory
  // restored by the forget, written in this slice, would be stored active
  // beside the correction that retired it. The graph logs the ids it
  // removed since the last slice, so the slice looks at those alone, not
  // over every pending deletion (hundreds of thousands after a long chain
  // was forgotten, each made into text and looked up, with every graph
  // user waiting).
  if (graph._removals_logged.empty()) return;
  std::vector<std::string> removed;
  removed.swap(graph._removals_logged);
  std::vector<std::string> fresh;
  for (auto& id : removed) {
    if (!walk.snapshot_deleted.count(id) && !walk.deleting.count(id) && !graph.has_node(id) &&
        graph._deleted_nodes.contains(id)) {
      fresh.push_back(std::move(id));
    }
  }
  for (auto& id : fresh) {
    if (!walk.deleting.insert(id).second) continue;  // removed twice since the last slice
    walk.stack.push_back(NodeWalk::Frame{std::move(id), NodeWalk::Kind::DELETE, 0, true, false, {}});
    ++walk.whole_frames;
    while (walk.whole_frames > 0 && _node_step(walk, slice)) {
    }
  }
}

bool AutoPersistManager::_node_step(NodeWalk& walk, NodeSlice& slice) {
  using Kind = NodeWalk::Kind;
  const auto push = [&](const std::string& id, Kind kind, bool whole, bool force) {
    if (kind == Kind::SAVE ? !walk.saving.insert(id).second : !walk.deleting.insert(id).second) return false;
    walk.stack.push_back(NodeWalk::Frame{id, kind, 0, whole, force, {}});
    if (whole) ++walk.whole_frames;
    return true;
  };
  const auto pop = [&] {
    const NodeWalk::Frame& top = walk.stack.back();
    if (top.whole) --walk.whole_frames;
    if (top.kind == Kind::SAVE) walk.saving.erase(top.id);
    walk.stack.pop_back();
  };
  const auto make_whole = [&](NodeWalk::Frame& frame) {
    if (frame.whole) return;
    frame.whole = true;
    ++walk.whole_frames;
  };
  const auto refuse = [&](const std::string& id) {
    slice.refused.push_back(id);
    walk.given_up.insert(id);
  };
  ++slice.steps;

  if (walk.stack.empty()) {
    if (walk.next >= walk.queue.size()) return false;
    const auto& [id, kind] = walk.queue[walk.next++];
    slice.taken.push_back(id);
    // Saved earlier in this flush as a memory another one named, and not
    // changed since.
    if (kind == Kind::SAVE && walk.written.count(id) && !graph._dirty_nodes.contains(id)) return true;
    push(id, kind, /*whole=*/false, /*force=*/false);
    return true;
  }

  NodeWalk::Frame& frame = walk.stack.back();
  const std::string id = frame.id;
  if (frame.kind == Kind::SAVE) {
    if (walk.given_up.count(id)) {
      refuse(id);
      pop();
      return true;
    }
    if (slice.written_here.count(id) && !frame.force) {
      pop();
      return true;
    }
    const NodePtr node = graph.get_node(id);
    if (!node) {
      slice.saved.push_back(id);  // gone from the graph: it leaves the pending sets
      pop();
      return true;
    }
    const auto pending = [&](const std::optional<std::string>& other) {
      return other && !other->empty() && *other != id && graph._dirty_nodes.contains(*other) &&
             graph.has_node(*other) && !slice.written_here.count(*other);
    };
    // A pending successor goes to the store before the memory that names
    // it, so that no moment of the store holds the pointer without its
    // target. One already on the stack is a cycle of pointers, ended here.
    if (pending(node->superseded_by)) {
      if (walk.given_up.count(*node->superseded_by)) {
        refuse(id);
        pop();
        return true;
      }
      if (push(*node->superseded_by, Kind::SAVE, /*whole=*/false, /*force=*/false)) return true;
    }
    if (!backend.save_node(node)) {
      refuse(id);
      pop();
      return true;
    }
    ++slice.writes;
    ++slice.nodes_saved;
    slice.written_here.insert(id);
    slice.saved.push_back(id);
    pop();
    // The predecessor it retired follows. Behind a correction that is not
    // itself retired, it follows in the same slice: otherwise a commit
    // would hold the correction beside a belief still active.
    if (pending(node->supersedes) && !walk.given_up.count(*node->supersedes)) {
      const bool whole = node->state != core::NodeState::HISTORICAL;
      if (!push(*node->supersedes, Kind::SAVE, whole, /*force=*/false) && whole && !walk.stack.empty() &&
          walk.stack.back().id == *node->supersedes && walk.stack.back().kind == Kind::SAVE) {
        make_whole(walk.stack.back());  // it waited below for this save
      }
    }
    return true;
  }

  // A deletion of an id the graph holds again (removed and added back
  // since) is not made: the store keeps the record the graph has.
  const auto settled = [&] {
    if (graph._deleted_nodes.contains(id)) slice.deleted.push_back(id);
    pop();
  };
  if (frame.stage == 0) {
    if (graph.has_node(id)) {
      settled();
      return true;
    }
    // The stored memories that name it as their successor: deleted first
    // when they are gone too (a predecessor may go before its successor),
    // otherwise written first in the versions the graph holds.
    frame.stage = 1;
    if (core::SupersessionPredecessorLookup* lookup = backend.supersession_predecessor_lookup()) {
      frame.namers = lookup->find_supersession_predecessors(id);
      std::erase(frame.namers, id);
    }
    const std::vector<std::string> namers = frame.namers;  // the pushes below may move the frame
    for (const auto& named_by : namers) {
      if (!graph.has_node(named_by)) push(named_by, Kind::DELETE, /*whole=*/false, /*force=*/false);
    }
    return true;
  }
  if (frame.stage == 1) {
    frame.stage = 2;
    bool any = false;
    const std::vector<std::string> namers = frame.namers;
    for (const auto& named_by : namers) {
      if (!graph.has_node(named_by) || !graph._dirty_nodes.contains(named_by) || walk.given_up.count(named_by)) {
        continue;
      }
      if (!any) make_whole(walk.stack.back());
      any = true;
      if (push(named_by, Kind::SAVE, /*whole=*/false, /*force=*/true)) continue;
      // Its save frame waits lower on the stack for a successor of its
      // own: written now as it stands unless that successor is still
      // unwritten, which leaves the deletion for the next flush.
      const NodePtr held = graph.get_node(named_by);
      const auto& successor = held ? held->superseded_by : std::optional<std::string>();
      const bool waits = successor && !successor->empty() && graph._dirty_nodes.contains(*successor) &&
                         graph.has_node(*successor) && !slice.written_here.count(*successor);
      if (!held || waits || !backend.save_node(held)) {
        refuse(named_by);
        continue;
      }
      ++slice.writes;
      ++slice.nodes_saved;
      slice.written_here.insert(named_by);
      slice.saved.push_back(named_by);
    }
    return true;
  }
  // A deletion whose namer the store refused (or could not delete) waits for
  // the next flush: the namer would be left naming a memory the store lacks.
  for (const auto& named_by : frame.namers) {
    if (walk.given_up.count(named_by)) {
      walk.given_up.insert(id);
      pop();
      return true;
    }
  }
  if (backend.delete_node(id)) ++slice.nodes_deleted;
  ++slice.writes;
  settled();
  return true;
}

void AutoPersistManager::_settle_node_slice(NodeWalk& walk, NodeSlice& slice, bool committed, FlushResult& result,
                                            std::unordered_set<std::string>& unsaved) {
  if (!committed) {
    // Nothing of the slice reached the store: every record it reached
    // stays pending, the ones whose writes answered true as well, and what
    // names them waits with them.
    for (const auto* ids : {&slice.taken, &slice.saved, &slice.deleted, &slice.refused}) {
      unsaved.insert(ids->begin(), ids->end());
      walk.given_up.insert(ids->begin(), ids->end());
    }
    return;
  }
  walk.written.insert(slice.written_here.begin(), slice.written_here.end());
  result.nodes_saved += slice.nodes_saved;
  result.nodes_deleted += slice.nodes_deleted;
  unsaved.insert(slice.refused.begin(), slice.refused.end());
  graph.clear_persisted_changes(under_keys(node_keys(), slice.saved), /*compact=*/false);
  if (!slice.deleted.empty()) {
    graph.clear_persisted_changes(core::PersistedIds{{"deleted_nodes", slice.deleted}}, /*compact=*/false);
  }
}

FlushResult AutoPersistManager::close() {
  _refuse_under_graph_mutex("close");
  _stop_background_thread();
  return flush();
}

void AutoPersistManager::pause() {
  _refuse_under_graph_mutex("pause");
  if (!is_running()) return;
  _stop_background_thread();
}

void AutoPersistManager::resume() {
  _refuse_under_graph_mutex("resume");
  if (mode.load() != PersistMode::WRITE_BEHIND || is_running()) return;
  FlushInterval::checked(flush_interval.load());  // the wait must hold it
  _stop_background_thread();  // joins a thread that halted on its own
  _start_background_thread();
}

bool AutoPersistManager::is_running() const { return _thread_alive.load(); }

AutoPersistStats AutoPersistManager::get_stats() const {
  std::lock_guard state(_state_mutex);
  AutoPersistStats copy = _stats;
  copy.is_running = is_running();
  return copy;
}

std::int64_t AutoPersistManager::get_pending_count() {
  GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "get_pending_count");
  Json counts = graph.get_pending_change_counts();
  return counts.value("total", std::int64_t{0});
}

std::string AutoPersistManager::to_string() {
  const std::int64_t pending = get_pending_count();
  return "AutoPersistManager(mode=" + std::string(core::to_string(mode.load())) +
         ", pending=" + std::to_string(pending) + ", running=" + (is_running() ? "True" : "False") + ")";
}

// ---- the flush thread ------------------------------------------------------------------

void AutoPersistManager::_start_background_thread() {
  std::lock_guard state(_state_mutex);
  _thread_alive.store(true);
  _abandon = std::stop_source();
  _abandoned.clear();
  _thread = std::jthread(
      [this, abandon = _abandon.get_token()](std::stop_token stop) { _flush_loop(std::move(stop), abandon); });
  _stats.is_running = true;
}

void AutoPersistManager::_stop_background_thread(bool let_go_of_own) {
  std::jthread thread;
  {
    std::lock_guard state(_state_mutex);
    thread = std::move(_thread);
  }
  if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
    // Called from a callback on the flush thread itself: ask it to stop and
    // leave the join to the next stop from another thread, or, for the
    // destructor, let the thread go: it ends once the callback returns.
    thread.request_stop();
    if (let_go_of_own) {
      thread.detach();
      _thread_alive.store(false);
    }
    std::lock_guard state(_state_mutex);
    if (!let_go_of_own) _thread = std::move(thread);
    _stats.is_running = false;
    return;
  }
  if (thread.joinable()) {
    thread.request_stop();
    {
      // Taken so the request cannot fall between the loop's check and its wait.
      std::lock_guard wait(_wait_mutex);
    }
    _wake.notify_all();
    thread.join();
  }
  std::lock_guard state(_state_mutex);
  _stats.is_running = false;
}

void AutoPersistManager::_flush_loop(std::stop_token stop, std::stop_token abandon) {
  set_thread_name(THREAD_NAME);
  flush_thread_of = this;
  flush_thread_abandon = &abandon;
  // A flush waiting for the store's write lock, which another process
  // holds, gives the wait up when the thread is asked to stop, so that a
  // pause or a drop does not wait out the store's busy wait (the drop's
  // own flush then waits for the lock itself).
  const LockWaitStop lock_waits(stop);
  while (true) {
    {
      std::unique_lock wait(_wait_mutex);
      const auto interval = std::chrono::duration<double>(flush_interval.load());  // checked when set
      _wake.wait_for(wait, stop, interval, [] { return false; });
      if (stop.stop_requested()) break;
    }
    try {
      bool pending;
      {
        GraphHold hold(graph.access_mutex(), &abandon);
        pending = graph.has_pending_changes() || graph.pending_access_counter_count() > 0;
      }
      if (pending) {
        _flush(&abandon);
      } else {
        backend.checkpoint_beside_writes();  // a quiet moment: a long log is cut back
      }
      if (flush_thread_of != this) return;  // a callback dropped the manager
      if (abandon.stop_requested()) break;
    } catch (const FlushAbandoned&) {
      break;
    } catch (const std::exception& error) {
      if (flush_thread_of != this) return;  // a callback dropped the manager, then raised
      {
        std::lock_guard state(_state_mutex);
        _stats.last_error = error.what();
      }
      try {
        if (!call_in_frame(this, on_error, error)) return;
      } catch (const std::exception& escaped) {
        if (flush_thread_of != this) return;
        auto_persist_logger()->error("AutoPersist thread ended: on_error raised {}", cause_text(escaped));
        break;
      } catch (...) {
        if (flush_thread_of != this) return;
        auto_persist_logger()->error("AutoPersist thread ended: on_error raised");
        break;
      }
    } catch (...) {
      if (flush_thread_of != this) return;
      std::lock_guard state(_state_mutex);
      _stats.last_error = "unknown error";
    }

    std::lock_guard state(_state_mutex);
    if (_fatal_error) {
      _stats.halted_reason = _fatal_message;
      _stats.is_running = false;
      auto_persist_logger()->error(
          "AutoPersist HALTED (permanent persist error -- retrying cannot succeed; pending changes remain in "
          "RAM only): {}",
          _fatal_message);
      break;
    }
  }
  flush_thread_of = nullptr;
  flush_thread_abandon = nullptr;
  _thread_alive.store(false);
}

// ---- tracked graph operations ------------------------------------------------------------

// Each change and its write-through write are made under one hold of the
// graph mutex, so the record written is the one the change left (nothing
// changes it between); what went wrong is reported after the hold.

void AutoPersistManager::add_node(const NodePtr& node) {
  std::optional<std::string> failed;
  {
    GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "add_node");
    if (!graph.add_node(node) || mode.load() != PersistMode::WRITE_THROUGH) return;
    failed = _persist_node(node);
  }
  if (failed) _fail_write("node", node->id, *failed);
}

void AutoPersistManager::update_node(const NodePtr& node) {
  std::optional<std::string> failed;
  {
    GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "update_node");
    graph.update_node(node);
    if (mode.load() != PersistMode::WRITE_THROUGH) return;
    failed = _persist_node(node);
  }
  if (failed) _fail_write("node", node->id, *failed);
}

NodePtr AutoPersistManager::remove_node(const std::string& node_id) {
  NodePtr removed;
  std::optional<std::string> failed;
  {
    GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "remove_node");
    removed = graph.remove_node(node_id);
    if (!removed || mode.load() != PersistMode::WRITE_THROUGH) return removed;
    failed = _delete_node(node_id);
  }
  if (failed) _fail_write("node deletion", node_id, *failed);
  return removed;
}

void AutoPersistManager::add_edge(const EdgePtr& edge) {
  std::optional<std::string> failed;
  {
    GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "add_edge");
    graph.add_edge(edge);
    if (mode.load() != PersistMode::WRITE_THROUGH) return;
    failed = _persist_edge(edge);
  }
  if (failed) _fail_write("edge", edge->id, *failed);
}

void AutoPersistManager::update_edge(const EdgePtr& edge) {
  std::optional<std::string> failed;
  {
    GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "update_edge");
    graph.update_edge(edge);
    if (mode.load() != PersistMode::WRITE_THROUGH) return;
    failed = _persist_edge(edge);
  }
  if (failed) _fail_write("edge", edge->id, *failed);
}

EdgePtr AutoPersistManager::remove_edge(const std::string& edge_id) {
  EdgePtr removed;
  std::optional<std::string> failed;
  {
    GraphHold hold(graph.access_mutex(), abandon_on_own_thread(this), "remove_edge");
    removed = graph.remove_edge(edge_id);
    if (!removed || mode.load() != PersistMode::WRITE_THROUGH) return removed;
    failed = _delete_edge(edge_id);
  }
  if (failed) _fail_write("edge deletion", edge_id, *failed);
  return removed;
}

void AutoPersistManager::_report_write_error(const std::exception& error) {
  {
    std::lock_guard state(_state_mutex);
    _stats.last_error = error.what();
  }
  call_in_frame(this, on_error, error);  // raised by the caller, which touches nothing of the manager after
}

void AutoPersistManager::_fail_write(std::string_view kind, const std::string& id, const std::string& cause) {
  std::string message = "The store did not take the " + std::string(kind) + " " + short_id(id) +
                        (cause.empty() ? std::string(" (refused)") : ": " + cause) +
                        "; it stays pending for the next flush";
  auto_persist_logger()->error("{}", message);
  PersistError error(message);
  _report_write_error(error);
  throw error;
}

void AutoPersistManager::_count_written(std::int64_t AutoPersistStats::*total) {
  std::lock_guard state(_state_mutex);
  _stats.*total += 1;
}

// Each writer runs under the caller's hold of the graph mutex and takes the
// item's pending mark off once the store has it.
std::optional<std::string> AutoPersistManager::_persist_node(const NodePtr& node) {
  try {
    if (!backend.save_node(node)) return std::string();
  } catch (const std::exception& error) {
    return cause_text(error);
  }
  graph._dirty_nodes.erase(node->id);
  _count_written(&AutoPersistStats::total_nodes_saved);
  return std::nullopt;
}

std::optional<std::string> AutoPersistManager::_persist_edge(const EdgePtr& edge) {
  try {
    if (!backend.save_edge(edge)) return std::string();
  } catch (const std::exception& error) {
    return cause_text(error);
  }
  graph.clear_persisted_changes(core::PersistedIds{
      {"dirty_edges", {edge->id}}, {"added_edges", {edge->id}}, {"blob_changed_edges", {edge->id}}});
  _count_written(&AutoPersistStats::total_edges_saved);
  return std::nullopt;
}

// A deletion the store answers false for had nothing stored; the id stays
// pending and the next flush asks again. Only a raised error is a failure.
std::optional<std::string> AutoPersistManager::_delete_node(const std::string& node_id) {
  try {
    if (!backend.delete_node(node_id)) return std::nullopt;
  } catch (const std::exception& error) {
    return cause_text(error);
  }
  graph._deleted_nodes.erase(node_id);
  _count_written(&AutoPersistStats::total_nodes_deleted);
  return std::nullopt;
}

std::optional<std::string> AutoPersistManager::_delete_edge(const std::string& edge_id) {
  try {
    if (!backend.delete_edge(edge_id)) return std::nullopt;
  } catch (const std::exception& error) {
    return cause_text(error);
  }
  graph._deleted_edges.erase(edge_id);
  _count_written(&AutoPersistStats::total_edges_deleted);
  return std::nullopt;
}

// ---- factory ---------------------------------------------------------------------------

std::unique_ptr<AutoPersistManager> create_auto_persist_manager(core::MemoryGraph& graph, StorageBackend& backend,
                                                                std::string_view mode, double flush_interval,
                                                                AutoPersistManager::FlushCallback on_flush,
                                                                AutoPersistManager::ErrorCallback on_error) {
  auto member = parse<PersistMode>(ascii_lower(mode));
  if (!member) {
    throw InvalidValueError("Invalid mode: " + std::string(mode) + ". Valid modes: " + enum_value_list<PersistMode>());
  }
  return std::make_unique<AutoPersistManager>(graph, backend, *member, flush_interval, std::move(on_flush),
                                              std::move(on_error));
}

}  // namespace vorna::storage
