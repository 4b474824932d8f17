// The removing verbs: retract (withdraw, keep) and forget (erase for good).

#include <string>
#include <vector>

#include "vorna/base/thread.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_internal.h"
#include "vorna/storage/storage.h"

namespace vorna::server {

using detail::describe_current_failure;
using detail::engine_logger;
using detail::short_node_id;

Json VornaEngine::retract(const std::string& node_id, const std::string& /*reason*/) {
  _ensure_unfailed();
  try {
    std::lock_guard writer(_lock);
    const UniqueId resolved = _resolve_unique_node_id(node_id);
    if (!resolved.id) return resolved.matches > 1 ? _ambiguous(node_id, resolved) : _not_found(node_id);
    std::lock_guard graph_guard(_graph->access_mutex());
    const NodePtr node = _graph->get_node(*resolved.id);
    if (!node) return _not_found(node_id);
    const core::NodeState previous = node->state;
    const std::string previous_state(to_string(previous));
    const std::string content_preview = detail::preview(node->content, 50);
    node->retract();
    _graph->update_node(node);
    // A retraction the store did not take would be undone by the next
    // start: the client hears of it and the node keeps its state.
    const auto undo = [&] {
      node->state = previous;
      _graph->update_node(node);
    };
    try {
      if (!_storage->save_node(node)) {
        undo();
        Json error = Json::object();
        error["error"] = "node persist failed";
        error["error_type"] = "backend_error";
        return error;
      }
    } catch (const std::exception& error) {
      engine_logger()->warn("vorna retract write-through failed (node {}): {}", short_node_id(*resolved.id),
                            detail::describe_failure(error));
      undo();
      return _backend_error(error);
    }
    Json reply = Json::object();
    reply["node_id"] = *resolved.id;
    reply["content_preview"] = content_preview;
    reply["previous_state"] = previous_state;
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna retract failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

namespace {

// The backend error of a forget that the store refused: which memory it
// kept, and how many memories of a cascade were kept with it.
Json refused_forget(const core::ErasureResult& result) {
  std::string text = "node delete failed: the store refused to delete " + result.refused_node_ids.front() +
                     ", so it was not forgotten";
  if (result.refused_node_ids.size() > 1) {
    text += ", nor " + std::to_string(result.refused_node_ids.size() - 1) + " memory(ies) of the cascade with it";
  }
  Json error = Json::object();
  error["error"] = text;
  error["error_type"] = "backend_error";
  return error;
}

}  // namespace

Json VornaEngine::forget(const std::string& node_id, const std::string& /*reason*/, const Json& cascade) {
  _ensure_unfailed();
  try {
    Json reply = _erase_under_writer_lock(node_id, cascade);
    if (reply.contains("error")) return reply;
    // The purge makes sure no copy of the erased rows is left in the store's
    // files, their log or their free pages, rebuilding the file only when it
    // finds one. It runs with the writer lock let go: its search of the file
    // is long, and the store takes its own lock only around its checkpoint
    // and its record, so writes go on beside it. One it cannot do yet stays
    // recorded in the store, is answered as pending, and is retried.
    bool purged = false;
    try {
      purged = _storage->purge_erased();
    } catch (...) {
      engine_logger()->warn("vorna forget: purge of the erased rows failed: {}", describe_current_failure());
    }
    const Json& erased = reply["erased_node_ids"];
    if (!purged && !erased.empty()) {
      const std::string first = erased.front().get<std::string>();
      engine_logger()->warn("vorna forget: {} erased, its purge from the store's files is pending",
                            short_node_id(first));
      _nudge_purge_retry();
      // The memories are gone from the graph and their rows deleted, but
      // their bytes may still be read from the store's files until the
      // purge is done.
      reply["purge_pending"] = true;
    }
    return reply;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna forget failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

Json VornaEngine::_erase_under_writer_lock(const std::string& node_id, const Json& cascade) {
  std::lock_guard writer(_lock);
  const UniqueId unique = _resolve_unique_node_id(node_id);
  if (!unique.id) return unique.matches > 1 ? _ambiguous(node_id, unique) : _not_found(node_id);
  const std::optional<std::string>& resolved = unique.id;
  core::ErasureResult result;
  std::int64_t storage_deletions = 0;
  // The rows, their edges, the nodes whose supersession links the erasure
  // repairs and the forget's tombstones go to the store in one write before
  // the graph lets the memories go: a store that refuses it (a full disk)
  // keeps all of it with no tombstone, the graph is left as it was, and the
  // client is told; a death at any point leaves the memories whole and
  // unrecorded, or gone with their tombstones.
  const auto erase_stored = [&](const std::vector<std::string>& ids, const std::vector<NodePtr>& repaired) {
    try {
      if (const auto deleted = _storage->erase_nodes(ids, repaired, storage::forget_tombstone_entries(ids))) {
        storage_deletions = *deleted;
        return true;
      }
    } catch (...) {
      engine_logger()->warn("vorna forget: storage delete failed for {}: {}", short_node_id(ids.front()),
                            describe_current_failure());
    }
    return false;
  };
  {
    std::lock_guard graph_guard(_graph->access_mutex());
    // Known is enough: forget pages the record in itself and reports one it
    // cannot read instead of erasing it.
    if (!_graph->has_node(*resolved)) return _not_found(node_id);
    result = _graph->forget(*resolved, json_truthy(cascade), erase_stored);
  }
  if (!result.refused_node_ids.empty()) {
    engine_logger()->warn("vorna forget: the store refused to delete {}; {} memory(ies) kept",
                          short_node_id(result.refused_node_ids.front()), result.refused_node_ids.size());
    return refused_forget(result);
  }

  for (const auto& id : result.erased_node_ids) {
    try {
      _service->embedding_matrix().remove(id);
    } catch (...) {
      // The vector is gone from the graph with its node; a matrix that
      // cannot drop it only keeps a row no recall resolves.
    }
  }
  {
    // A fill still running may add a row read before the erasure: it
    // drops these again before it ends.
    std::lock_guard fill_guard(_fill_mutex);
    if (_fill_running) {
      _erased_during_fill.insert(_erased_during_fill.end(), result.erased_node_ids.begin(),
                                 result.erased_node_ids.end());
    }
  }

  if (_extension) {
    try {
      _extension->on_forget(result.erased_node_ids);
    } catch (...) {
      engine_logger()->debug("vorna forget: extension notify failed: {}", describe_current_failure());
    }
  }

  Json previews = Json::object();
  for (const auto& [id, text] : result.content_previews) previews[id] = text;
  Json reply = Json::object();
  reply["erased_node_ids"] = result.erased_node_ids;
  reply["erased_edge_count"] = result.erased_edge_ids.size();
  reply["blocked_node_ids"] = result.blocked_node_ids;
  // Kept because their stored record could not be read: the caller must
  // know these were not erased.
  reply["unreadable_node_ids"] = result.unreadable_node_ids;
  reply["content_previews"] = std::move(previews);
  reply["storage_deletions"] = storage_deletions;
  return reply;
}

// ---- Pending purges ---------------------------------------------------------------------------

bool VornaEngine::retry_pending_purge() {
  _ensure();
  try {
    if (_storage->purge_erased()) return _storage->pending_purge_count() == 0;
  } catch (...) {
    engine_logger()->warn("vorna forget: retried purge failed: {}", describe_current_failure());
  }
  return false;
}

void VornaEngine::_nudge_purge_retry() {
  std::lock_guard guard(_purge_mutex);
  _purge_nudged = true;
  if (_purge_retrying) {
    _purge_wake.notify_all();
    return;
  }
  // A thread that ended on its own is joined before the next one starts.
  if (_purge_thread.joinable()) _purge_thread.join();
  _purge_retrying = true;
  try {
    _purge_thread = std::jthread([this](std::stop_token stop) { _run_purge_retry(stop); });
  } catch (...) {
    _purge_retrying = false;
    engine_logger()->warn("vorna forget: no thread for the retry of pending purges: {}", describe_current_failure());
  }
}

void VornaEngine::_after_write() noexcept {
  std::lock_guard guard(_purge_mutex);
  if (!_purge_retrying) return;
  _purge_nudged = true;
  _purge_wake.notify_all();
}

void VornaEngine::_run_purge_retry(std::stop_token stop) {
  set_thread_name("purge-retry");
  std::unique_lock guard(_purge_mutex);
  while (!stop.stop_requested()) {
    _purge_wake.wait_for(guard, stop, PURGE_RETRY_INTERVAL, [this] { return _purge_nudged; });
    if (stop.stop_requested()) break;
    _purge_nudged = false;
    guard.unlock();
    const bool done = retry_pending_purge();
    guard.lock();
    // A forget that left a purge pending meanwhile has nudged: try again.
    if (done && !_purge_nudged) {
      engine_logger()->info("vorna forget: pending purges done");
      break;
    }
  }
  _purge_retrying = false;
}

void VornaEngine::_stop_purge_retry() noexcept {
  std::jthread thread;
  {
    std::lock_guard guard(_purge_mutex);
    thread = std::move(_purge_thread);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

}  // namespace vorna::server
