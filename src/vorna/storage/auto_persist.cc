#include "vorna/storage/auto_persist.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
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

// The ids of one pending set of the snapshot less the ones that were not written.
std::vector<std::string> ids_less(const std::unordered_set<std::string>& ids,
                                  const std::unordered_set<std::string>& keep_pending) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    if (keep_pending.count(id) == 0) out.push_back(id);
  }
  return out;
}

}  // namespace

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

// ---- the manager ----------------------------------------------------------------------

AutoPersistManager::AutoPersistManager(core::MemoryGraph& graph_, StorageBackend& backend_, PersistMode mode_,
                                       double flush_interval_, FlushCallback on_flush_, ErrorCallback on_error_)
    : graph(graph_),
      backend(backend_),
      mode(mode_),
      flush_interval(flush_interval_),
      on_flush(std::move(on_flush_)),
      on_error(std::move(on_error_)),
      _stats(mode_) {
  if (mode_ == PersistMode::WRITE_BEHIND) {
    _stats.flush_interval = flush_interval_;
    _start_background_thread();
  }
}

AutoPersistManager::~AutoPersistManager() { _stop_background_thread(); }

FlushResult AutoPersistManager::flush() {
  const double start = monotonic_seconds();
  FlushResult result;
  std::exception_ptr failure;
  bool permanent = false;
  {
    std::lock_guard lock(_lock);
    try {
      core::PendingChanges snapshot = graph.get_pending_changes();
      if (!graph.has_pending_changes()) return result;

      std::unordered_set<std::string> unsaved_nodes;
      std::unordered_set<std::string> unsaved_edges;
      for (const auto& id : snapshot.at("dirty_nodes")) {
        NodePtr node = graph.get_node(id);
        if (!node) continue;
        if (backend.save_node(node)) {
          ++result.nodes_saved;
        } else {
          unsaved_nodes.insert(id);
        }
      }
      for (const auto& id : snapshot.at("dirty_edges")) {
        EdgePtr edge = graph.get_edge(id);
        if (!edge) continue;
        if (backend.save_edge(edge)) {
          ++result.edges_saved;
        } else {
          unsaved_edges.insert(id);
        }
      }
      for (const auto& id : snapshot.at("deleted_nodes")) {
        if (backend.delete_node(id)) ++result.nodes_deleted;
      }
      for (const auto& id : snapshot.at("deleted_edges")) {
        if (backend.delete_edge(id)) ++result.edges_deleted;
      }
      result.nodes_unsaved = static_cast<std::int64_t>(unsaved_nodes.size());
      result.edges_unsaved = static_cast<std::int64_t>(unsaved_edges.size());

      // Only what this flush saw and the store took leaves the pending sets:
      // a save answered false stays pending, and so does a change made after
      // the snapshot.
      static const std::unordered_set<std::string> node_keys = {
          "dirty_nodes", "added_nodes", "classification_changed", "state_changed", "blob_changed"};
      static const std::unordered_set<std::string> edge_keys = {"dirty_edges", "added_edges",
                                                                "blob_changed_edges"};
      static const std::unordered_set<std::string> none;
      core::PersistedIds written;
      for (const auto& [key, ids] : snapshot.sets) {
        const auto& keep = node_keys.count(key) ? unsaved_nodes : edge_keys.count(key) ? unsaved_edges : none;
        written[key] = ids_less(ids, keep);
      }
      graph.clear_persisted_changes(written);
    } catch (const PermanentPersistError&) {
      failure = std::current_exception();
      permanent = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }

  if (failure) {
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
      if (on_error) on_error(error);
    });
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
  if (on_flush) on_flush(result);
  return result;
}

FlushResult AutoPersistManager::close() {
  _stop_background_thread();
  return flush();
}

void AutoPersistManager::pause() {
  if (!is_running()) return;
  _stop_background_thread();
}

void AutoPersistManager::resume() {
  if (mode.load() != PersistMode::WRITE_BEHIND || is_running()) return;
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
  std::lock_guard lock(_lock);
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
  _thread = std::jthread([this](std::stop_token stop) { _flush_loop(std::move(stop)); });
  _stats.is_running = true;
}

void AutoPersistManager::_stop_background_thread() {
  std::jthread thread;
  {
    std::lock_guard state(_state_mutex);
    thread = std::move(_thread);
  }
  if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) {
    // Called from a callback on the flush thread itself: ask it to stop and
    // leave the join to the next stop from another thread.
    thread.request_stop();
    std::lock_guard state(_state_mutex);
    _thread = std::move(thread);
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

void AutoPersistManager::_flush_loop(std::stop_token stop) {
  set_thread_name(THREAD_NAME);
  while (true) {
    {
      std::unique_lock wait(_wait_mutex);
      const auto interval = std::chrono::duration<double>(flush_interval.load());
      _wake.wait_for(wait, stop, interval, [] { return false; });
      if (stop.stop_requested()) break;
    }
    try {
      bool pending;
      {
        // The graph holds no lock of its own; its readers share the manager's.
        std::lock_guard lock(_lock);
        pending = graph.has_pending_changes();
      }
      if (pending) flush();
    } catch (const std::exception& error) {
      {
        std::lock_guard state(_state_mutex);
        _stats.last_error = error.what();
      }
      try {
        if (on_error) on_error(error);
      } catch (const std::exception& escaped) {
        auto_persist_logger()->error("AutoPersist thread ended: on_error raised {}", cause_text(escaped));
        break;
      } catch (...) {
        auto_persist_logger()->error("AutoPersist thread ended: on_error raised");
        break;
      }
    } catch (...) {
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
  _thread_alive.store(false);
}

// ---- tracked graph operations ------------------------------------------------------------

void AutoPersistManager::add_node(const NodePtr& node) {
  bool admitted;
  {
    std::lock_guard lock(_lock);
    admitted = graph.add_node(node);
  }
  if (admitted && mode.load() == PersistMode::WRITE_THROUGH) _persist_node(node);
}

void AutoPersistManager::update_node(const NodePtr& node) {
  {
    std::lock_guard lock(_lock);
    graph.update_node(node);
  }
  if (mode.load() == PersistMode::WRITE_THROUGH) _persist_node(node);
}

NodePtr AutoPersistManager::remove_node(const std::string& node_id) {
  NodePtr removed;
  {
    std::lock_guard lock(_lock);
    removed = graph.remove_node(node_id);
  }
  if (removed && mode.load() == PersistMode::WRITE_THROUGH) _delete_node(node_id);
  return removed;
}

void AutoPersistManager::add_edge(const EdgePtr& edge) {
  {
    std::lock_guard lock(_lock);
    graph.add_edge(edge);
  }
  if (mode.load() == PersistMode::WRITE_THROUGH) _persist_edge(edge);
}

void AutoPersistManager::update_edge(const EdgePtr& edge) {
  {
    std::lock_guard lock(_lock);
    graph.update_edge(edge);
  }
  if (mode.load() == PersistMode::WRITE_THROUGH) _persist_edge(edge);
}

EdgePtr AutoPersistManager::remove_edge(const std::string& edge_id) {
  EdgePtr removed;
  {
    std::lock_guard lock(_lock);
    removed = graph.remove_edge(edge_id);
  }
  if (removed && mode.load() == PersistMode::WRITE_THROUGH) _delete_edge(edge_id);
  return removed;
}

void AutoPersistManager::_report_write_error(const std::exception& error) {
  {
    std::lock_guard state(_state_mutex);
    _stats.last_error = error.what();
  }
  if (on_error) on_error(error);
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

// Each writer calls the backend without the manager's lock and takes it
// only to clear the item's pending mark once the store has the item.
void AutoPersistManager::_persist_node(const NodePtr& node) {
  std::string cause;
  try {
    if (backend.save_node(node)) {
      {
        std::lock_guard lock(_lock);
        graph._dirty_nodes.erase(node->id);
      }
      std::lock_guard state(_state_mutex);
      _stats.total_nodes_saved += 1;
      return;
    }
  } catch (const std::exception& error) {
    cause = cause_text(error);
  }
  _fail_write("node", node->id, cause);
}

void AutoPersistManager::_persist_edge(const EdgePtr& edge) {
  std::string cause;
  try {
    if (backend.save_edge(edge)) {
      {
        std::lock_guard lock(_lock);
        graph.clear_persisted_changes(core::PersistedIds{
            {"dirty_edges", {edge->id}}, {"added_edges", {edge->id}}, {"blob_changed_edges", {edge->id}}});
      }
      std::lock_guard state(_state_mutex);
      _stats.total_edges_saved += 1;
      return;
    }
  } catch (const std::exception& error) {
    cause = cause_text(error);
  }
  _fail_write("edge", edge->id, cause);
}

// A deletion the store answers false for had nothing stored; the id stays
// pending and the next flush asks again. Only a raised error is a failure.
void AutoPersistManager::_delete_node(const std::string& node_id) {
  std::string cause;
  try {
    if (backend.delete_node(node_id)) {
      {
        std::lock_guard lock(_lock);
        graph._deleted_nodes.erase(node_id);
      }
      std::lock_guard state(_state_mutex);
      _stats.total_nodes_deleted += 1;
    }
    return;
  } catch (const std::exception& error) {
    cause = cause_text(error);
  }
  _fail_write("node deletion", node_id, cause);
}

void AutoPersistManager::_delete_edge(const std::string& edge_id) {
  std::string cause;
  try {
    if (backend.delete_edge(edge_id)) {
      {
        std::lock_guard lock(_lock);
        graph._deleted_edges.erase(edge_id);
      }
      std::lock_guard state(_state_mutex);
      _stats.total_edges_deleted += 1;
    }
    return;
  } catch (const std::exception& error) {
    cause = cause_text(error);
  }
  _fail_write("edge deletion", edge_id, cause);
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
