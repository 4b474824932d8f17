#pragma once

// The persistence driver a host may run over a memory graph: it carries the
// graph's pending changes into a storage backend write-through, write-behind
// on a thread of its own, or on demand.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/shared_recursive_mutex.h"
#include "vorna/base/time.h"
#include "vorna/core/record.h"
#include "vorna/storage/protocol.h"

namespace vorna::core {
class MemoryGraph;
}  // namespace vorna::core

namespace vorna::storage {

// A write-through write the store did not take (it answered false or
// raised). Raised by a tracked operation after its graph change: the change
// stands in the graph and stays pending for the next flush.
class PersistError : public StateError {
 public:
  using StateError::StateError;
};

// A call that waits for the flush thread, made by a thread that holds the
// graph mutex: it would wait for ever behind a flush that waits for that
// mutex. Raised at once, before anything is done.
using LockOrderError = vorna::LockOrderError;

// How a manager persists the graph's changes.
enum class PersistMode { WRITE_THROUGH, WRITE_BEHIND, MANUAL };

}  // namespace vorna::storage

namespace vorna {
template <>
struct EnumTraits<storage::PersistMode> {
  using E = storage::PersistMode;
  static constexpr std::string_view type_name = "PersistMode";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::WRITE_THROUGH, "write_through"},
      {E::WRITE_BEHIND, "write_behind"},
      {E::MANUAL, "manual"},
  }};
};
}  // namespace vorna

namespace vorna::storage {

// The outcome of one flush. Made by the flush it describes, then the
// receiver's. Not thread-safe.
struct FlushResult {
  std::int64_t nodes_saved = 0;
  std::int64_t edges_saved = 0;
  std::int64_t nodes_deleted = 0;
  std::int64_t edges_deleted = 0;
  double duration_ms = 0.0;
  Timestamp timestamp = Timestamp::now();  // each record reads the clock itself
  std::optional<std::string> error;
  // Saves the store answered false for (busy, disk full, write-locked): those
  // items stay pending for the next flush.
  std::int64_t nodes_unsaved = 0;
  std::int64_t edges_unsaved = 0;

  std::int64_t total_operations() const { return nodes_saved + edges_saved + nodes_deleted + edges_deleted; }
  // No error and nothing left unsaved.
  bool success() const { return !error && nodes_unsaved == 0 && edges_unsaved == 0; }
  // "FlushResult(saved=3n/2e, deleted=0n/1e, duration=12.3ms)", or
  // "FlushResult(error='...')" when the error is not empty.
  std::string to_string() const;
};

// A manager's running totals and status. Not thread-safe by itself: the
// manager guards its own copy and hands out copies.
struct AutoPersistStats {
  PersistMode mode;
  std::int64_t flush_count = 0;
  std::int64_t total_nodes_saved = 0;
  std::int64_t total_edges_saved = 0;
  std::int64_t total_nodes_deleted = 0;
  std::int64_t total_edges_deleted = 0;
  double total_duration_ms = 0.0;
  std::optional<Timestamp> last_flush;
  std::optional<std::string> last_error;
  std::optional<double> flush_interval;
  bool is_running = false;
  std::optional<std::string> halted_reason;

  explicit AutoPersistStats(PersistMode mode_) : mode(mode_) {}
  // The twelve keys "mode" ... "halted_reason", in declaration order, absent
  // values as null.
  Json to_dict() const;
};

// The write-behind flush interval, in seconds: a finite number above 0 and
// at most MAX_SECONDS. Setting any other value (NaN, 0, a negative or an
// infinite number, or one past the bound, which the wait could not hold)
// throws InvalidValueError and keeps the value it had. Only the first value
// of a manager that does not write behind goes unchecked: that manager
// never waits on it (resume() checks it before a thread would). Lock-free;
// any thread may read or set it.
class FlushInterval {
 public:
  static constexpr double MAX_SECONDS = 365.0 * 24.0 * 3600.0;

  explicit FlushInterval(double seconds) : _seconds(checked(seconds)) {}
  // With `check` false, the value is held as given.
  FlushInterval(double seconds, bool check) : _seconds(check ? checked(seconds) : seconds) {}
  FlushInterval& operator=(double seconds) {
    store(seconds);
    return *this;
  }
  void store(double seconds) { _seconds.store(checked(seconds)); }
  double load() const { return _seconds.load(); }
  operator double() const { return load(); }  // NOLINT: reads as the number it holds
  // The value itself, or InvalidValueError for one the manager refuses.
  static double checked(double seconds);

 private:
  std::atomic<double> _seconds;
};

// A manager's callback, assigned like the std::function it holds (a
// callable, or nullptr for none). The function sits behind a shared
// pointer: a call runs that one object, whose state carries from call to
// call, and holds it for the call's length, so a callback that drops its
// manager, or puts another callback in its place, ends its call safely
// without the function being copied for each call. Not thread-safe to
// assign (see AutoPersistManager).
template <class Signature>
class ManagerCallback {
 public:
  using Function = std::function<Signature>;

  ManagerCallback() = default;
  ManagerCallback(std::nullptr_t) noexcept {}  // NOLINT: assigned like a std::function
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, ManagerCallback> &&
                                              std::is_constructible_v<Function, F&&>>>
  ManagerCallback(F&& callback) {  // NOLINT: assigned like a std::function
    Function function(std::forward<F>(callback));
    if (function) _held = std::make_shared<const Function>(std::move(function));
  }

  explicit operator bool() const noexcept { return _held != nullptr; }
  template <class... Args>
  void operator()(Args&&... args) const {
    (*_held)(std::forward<Args>(args)...);
  }
  // The function, held for a call; null when there is none.
  std::shared_ptr<const Function> held() const noexcept { return _held; }

 private:
  std::shared_ptr<const Function> _held;
};

// Carries one graph's pending changes into one backend. Holds the graph and
// the backend, owns neither (and never closes the backend); both must
// outlive the manager.
//
// Thread-safety: every member may be called from any thread, beside the
// background agents and any other user of the graph. Every graph read and
// change, the flush's included, is made under the graph mutex
// (`MemoryGraph::access_mutex()`), so the host and the agents may change the
// graph directly as well as through the tracked operations. A flush works
// in slices: each holds the graph mutex for a few hundred records (their
// lookup, their store write and the clearing of their marks, so that no
// change falls between a write and its clear). A slice's writes are one
// transaction of the store (StorageBackend::write_together): a slice whose
// commit fails leaves every one of its records pending, and none is
// marked written that the store lacks. The access counters are copied
// under the mutex and written without it. `_lock` (plain, not
// re-entrant) only serialises flushes; it comes before the graph mutex (see
// docs/locking.md). So a thread that holds the graph mutex (exclusively or
// shared) must not call flush(), close(), pause() or resume(), which wait
// for a flush in progress or for the flush thread to end: each raises
// LockOrderError at once when called so. Such a thread may destroy a
// manager: the flush thread waits for the flush lock and the graph mutex in
// a way that gives up when its owner goes under that hold, so the join
// always ends (see the destructor). No callback runs under either lock,
// except those of the last flush a destructor makes under the caller's
// own hold. Callbacks may call back into the manager: on the flush thread
// such a call waits for the graph mutex in the same way, and raises
// StateError, having done nothing, when it gives up. A callback must not
// wait for the graph mutex by itself (a lock_guard of its own): the drop
// of its manager under that mutex would wait for it for ever. A callback
// may drop its own manager: the drop writes or reports what is pending as
// any drop does, the call that ran the callback touches nothing of the
// manager once it returns, and a flush thread so dropped ends by itself
// then. Each call runs the one callback the manager holds, so a
// callback's own state (a mutable lambda's) carries from call to call as
// in a std::function; a callback may run on the flush thread and on a
// host's thread at once (a flush of each), and guards its own state. The
// callbacks themselves are set before the manager is shared.
class AutoPersistManager {
 public:
  using FlushCallback = std::function<void(const FlushResult&)>;
  using ErrorCallback = std::function<void(const std::exception&)>;

  static constexpr const char* THREAD_NAME = "VornaAutoPersist";

  // In write-behind mode the flush thread starts here; its first flush
  // comes one interval later. Throws InvalidValueError for an interval
  // FlushInterval refuses in write-behind mode; the other modes never wait
  // on it and take any value.
  AutoPersistManager(core::MemoryGraph& graph, StorageBackend& backend,
                     PersistMode mode = PersistMode::WRITE_BEHIND, double flush_interval = 5.0,
                     FlushCallback on_flush = nullptr, ErrorCallback on_error = nullptr);
  // Stops the flush thread and writes what is pending, as close() does (a
  // flush under way on the thread ends first). Called by a thread that
  // holds the graph mutex, it neither waits for ever nor ends the process:
  // the flush thread gives up where it would wait for that mutex (a flush
  // under way stops between two slices, each committed slice whole), and
  // the rest is written on the destroying thread under its own hold. Under
  // a hold that is only shared nothing can be written. Whatever stays
  // unwritten (that, a store error, a save the store refused) is logged as
  // a warning and handed to on_error, on the destroying thread, as a
  // StateError that counts the memories and edges left pending in the
  // graph. A flush thread waiting for the store's write lock, which another
  // connection holds, gives that wait up at once (its flush's error goes to
  // on_error); the destructor's own flush then waits for the lock as any
  // flush does, up to the store's busy wait. A manager still alive when the
  // process exits (held in a host's global, or never dropped) is written
  // this way by an exit handler as the exit begins, before the statics made
  // during main and OpenSSL's own exit handler go, whatever order the host
  // built them in; its drop after that writes nothing and reports only what
  // came since. Raises nothing: errors of the callbacks are logged.
  ~AutoPersistManager();
  AutoPersistManager(const AutoPersistManager&) = delete;
  AutoPersistManager& operator=(const AutoPersistManager&) = delete;

  core::MemoryGraph& graph;
  StorageBackend& backend;
  std::atomic<PersistMode> mode;
  FlushInterval flush_interval;  // read before every wait of the flush thread
  ManagerCallback<void(const FlushResult&)> on_flush;
  ManagerCallback<void(const std::exception&)> on_error;

  // Writes every pending change now, in any mode: dirty nodes and edges,
  // deletions, and the access counters (access count, last access,
  // accessibility) the graph holds for memories it did not otherwise
  // change, such as a paged-out memory's decay. Backend errors are reported
  // in the result (and to on_error), never raised; what the store did not
  // take stays pending. A store whose transaction cannot begin (a closed
  // one) ends the flush there, with its error in the result. A wait for
  // the store's write lock, held by another connection (another process),
  // is logged by the store once it lasts a few seconds, and on_error hears
  // once that the flush waited (or the wait's error, when the lock never
  // came within the store's busy wait). Errors of the callbacks propagate.
  // Throws LockOrderError, writing nothing, when the caller holds the graph
  // mutex.
  FlushResult flush();
  // Stops the flush thread, then flushes one last time. The manager stays
  // usable afterwards. LockOrderError as flush().
  FlushResult close();
  // Stops a running flush thread (waits for a flush in progress); no flush.
  // LockOrderError as flush().
  void pause();
  // Write-behind only: starts a new flush thread when none is running.
  // LockOrderError as flush() (it joins a thread that halted on its own);
  // InvalidValueError, starting nothing, for an interval FlushInterval
  // refuses (one a manager made in another mode was given).
  void resume();
  bool is_running() const;
  // A copy of the statistics, with is_running as of now.
  AutoPersistStats get_stats() const;
  // Pending changes the graph holds for the store (dirty and deleted nodes,
  // edges and clusters; pending access counters are not counted).
  std::int64_t get_pending_count();
  // "AutoPersistManager(mode=write_behind, pending=3, running=True)".
  std::string to_string();

  // ---- tracked graph operations ----
  // Each changes the graph under the graph mutex; in write-through mode the
  // change is then written at once, under the same hold, and its pending
  // mark taken off when the store took it. Graph errors propagate. A write the store refused
  // (false) or failed (an error) is logged at error level, recorded in
  // last_error, handed to on_error, and then raised as PersistError: the
  // graph change stands and stays pending for the next flush, so the caller
  // never takes an unsaved change for a saved one. A deletion the store
  // answers false for (nothing stored) is not an error. A node the graph
  // refused as a duplicate is not written.
  void add_node(const NodePtr& node);
  void update_node(const NodePtr& node);
  NodePtr remove_node(const std::string& node_id);
  void add_edge(const EdgePtr& edge);
  void update_edge(const EdgePtr& edge);
  EdgePtr remove_edge(const std::string& edge_id);

 private:
  // flush(), or with `abandon` the flush thread's: it waits for the flush
  // turn and the graph mutex only until `abandon` is requested, and then
  // stops where it is, with no callback, noting the cut in _abandoned.
  FlushResult _flush(const std::stop_token* abandon);
  // Writes the pending changes in slices (flush's write phase, in the flush
  // turn); false when nothing was pending. Raises what the store raised,
  // and FlushAbandoned (in the .cc) when `abandon` stops it.
  bool _write_pending(FlushResult& result, const std::stop_token* abandon);
  // The immediate writers, called under the graph mutex: each answers
  // nothing when the store took the write (or, for a deletion, had nothing
  // to delete), and otherwise the store's error text, empty when it
  // answered false; the caller raises after the hold (_fail_write).
  std::optional<std::string> _persist_node(const NodePtr& node);
  std::optional<std::string> _persist_edge(const EdgePtr& edge);
  std::optional<std::string> _delete_node(const std::string& node_id);
  std::optional<std::string> _delete_edge(const std::string& edge_id);
  // The node pass of a flush: the snapshot's deletions, then its dirty
  // nodes, walked with an explicit work list (NodeWalk) that carries over
  // from slice to slice, so that a chain of revisions of any length is cut
  // across slices instead of written in one hold. _node_slice makes one
  // slice's writes, under one hold of the graph mutex and inside one
  // transaction of the store (write_together), and notes them in `slice`;
  // _settle_node_slice, under the same hold, then takes the marks off what
  // the store took, or, when the slice's commit failed, leaves every record
  // of the slice pending and named in `unsaved`.
  struct NodeSlice;
  struct NodeWalk;
  // Turns the graph's log of the ids it removes, which a flush's node pass
  // reads, off when the pass ends.
  class RemovalLog;
  void _node_slice(NodeWalk& walk, NodeSlice& slice);
  // One step of the walk's top frame; false when the walk has no work left.
  bool _node_step(NodeWalk& walk, NodeSlice& slice);
  void _settle_node_slice(NodeWalk& walk, NodeSlice& slice, bool committed, FlushResult& result,
                          std::unordered_set<std::string>& unsaved);
  void _count_written(std::int64_t AutoPersistStats::*total);
  // Records a failed write (last_error) and hands it to on_error.
  void _report_write_error(const std::exception& error);
  // Logs, records and reports a write-through write that did not happen,
  // then raises PersistError. `cause` is the store's error, or empty when
  // the store answered false.
  [[noreturn]] void _fail_write(std::string_view kind, const std::string& id, const std::string& cause);

  // The destructor's write, and the exit's: stops the flush thread, writes
  // what is pending as close() does (under the caller's hold, when it holds
  // the graph mutex) and reports what stays unwritten. `stop`, the exit's,
  // ends its waits when a drop on another thread takes over. With
  // `report_only` (the exit's write was made) it writes nothing and reports
  // what is pending.
  void _last_write(const std::stop_token* stop, bool report_only);
  // The process's list of live managers, whose pending changes an exit
  // handler writes as the process begins to exit: before the statics made
  // during main and before OpenSSL's own exit handler, when a host set
  // that up, are gone. Joined by the constructor, left first by the
  // destructor (which waits for an exit's write of this manager on another
  // thread to give up).
  void _join_live_managers();
  void _leave_live_managers() noexcept;
  // The end of a drop that wrote in the place of the exit's write, which
  // waits for it.
  void _end_take_over() noexcept;
  static void _write_live_managers_at_exit() noexcept;
  // The destructor's report of what its last flush left pending: a
  // warning and on_error, nothing when nothing is left. `failure` is that
  // flush's error; `shared_hold` tells that it could not be made.
  // `stop`, the exit's write's, ends its wait for the graph mutex
  // (FlushAbandoned).
  void _report_unwritten(bool shared_hold, const std::optional<std::string>& failure,
                         const std::stop_token* stop = nullptr);
  // Raises LockOrderError naming `call` when the calling thread holds the
  // graph mutex.
  void _refuse_under_graph_mutex(std::string_view call) const;
  void _start_background_thread();
  // Joins the flush thread. Called on that thread (from a callback), it
  // asks the thread to stop, and with `let_go_of_own` (the destructor)
  // detaches it, which then ends once the callback returns.
  void _stop_background_thread(bool let_go_of_own = false);
  void _flush_loop(std::stop_token stop, std::stop_token abandon);

  // The flush turn: serialises flushes; taken before the graph mutex.
  // A plain flag under a mutex, so the flush thread can wait for it in a
  // way that gives up (the flush lock of docs/locking.md).
  std::mutex _turn_mutex;
  std::condition_variable_any _turn_free;
  bool _flushing = false;  // under _turn_mutex
  // Guards _stats, _fatal_error, the exit's flags and _thread (never held
  // across a callback, a backend call or _lock).
  mutable std::mutex _state_mutex;
  AutoPersistStats _stats;
  std::exception_ptr _fatal_error;
  std::string _fatal_message;
  bool _written_at_exit = false;   // the exit's write was made
  bool _reported_at_exit = false;  // and it said what it left unwritten
  // The flush thread; each has its own stop token, so a stopped thread and
  // a newly started one never share a stop request.
  std::jthread _thread;
  std::atomic<bool> _thread_alive{false};
  // Asked by a destructor called under the graph mutex: the flush thread
  // then gives up its waits for the flush turn and that mutex. One per
  // thread, under _state_mutex.
  std::stop_source _abandon;
  // Why the flush thread cut a flush short, empty when it did not; under
  // _state_mutex.
  std::string _abandoned;
  // A flush cut short left the graph's log of removed ids on, for the
  // destructor to end under its caller's hold of the graph mutex.
  std::atomic<bool> _removal_log_left_on{false};
  std::mutex _wait_mutex;
  std::condition_variable_any _wake;
};

// Builds a manager from a mode name ("write_through", "write_behind",
// "manual", any letter case). Throws std::invalid_argument ("Invalid mode:
// X. Valid modes: write_through, write_behind, manual") for any other name.
std::unique_ptr<AutoPersistManager> create_auto_persist_manager(
    core::MemoryGraph& graph, StorageBackend& backend, std::string_view mode = "write_behind",
    double flush_interval = 5.0, AutoPersistManager::FlushCallback on_flush = nullptr,
    AutoPersistManager::ErrorCallback on_error = nullptr);

}  // namespace vorna::storage
