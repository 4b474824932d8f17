// The batch write: intake of many items, embedding in blocks, formation,
// one bulk-write session written by a writer thread, and reconciliation
// with what the store took.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/server/engine.h"
#include "vorna/server/engine_internal.h"
#include "vorna/storage/storage.h"

namespace vorna::server {

using detail::describe_current_failure;
using detail::engine_logger;

namespace {

using Vectors = std::vector<std::vector<float>>;

// Blocks waiting for the embedding pool at most, beyond the one in hand.
constexpr std::size_t EMBED_AHEAD = 2;

// One worker thread running the jobs handed to it one after another, in
// the order given: the next blocks' embeddings run there while the calling
// thread handles the current one. An error of a job comes back through its
// future on the calling thread; jobs not yet begun when the pool goes are
// dropped, and the running one is waited for.
class EmbedPool {
 public:
  EmbedPool()
      : _worker([this](std::stop_token stop) { run(stop); }) {}
  ~EmbedPool() {
    {
      // Under the mutex, so that the request cannot fall between the
      // worker's check of it and its wait, where the wake-up would be lost
      // and the join below would wait for ever.
      std::lock_guard guard(_mutex);
      _worker.request_stop();
    }
    _wake.notify_all();
  }
  EmbedPool(const EmbedPool&) = delete;
  EmbedPool& operator=(const EmbedPool&) = delete;

  std::future<Vectors> submit(std::function<Vectors()> job) {
    std::packaged_task<Vectors()> task(std::move(job));
    auto future = task.get_future();
    {
      std::lock_guard guard(_mutex);
      _jobs.push_back(std::move(task));
    }
    _wake.notify_all();
    return future;
  }

 private:
  void run(std::stop_token stop) {
    set_thread_name("vornaembed_0");
    while (true) {
      std::packaged_task<Vectors()> task;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [&] { return !_jobs.empty() || stop.stop_requested(); });
        if (stop.stop_requested()) return;
        task = std::move(_jobs.front());
        _jobs.pop_front();
      }
      task();  // the packaged task keeps an error for the future
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::packaged_task<Vectors()>> _jobs;
  std::jthread _worker;  // last: started after the members it uses
};

// A block as the writer takes it; an empty optional is the end marker.
struct WriteItem {
  std::vector<NodePtr> nodes;
  std::vector<EdgePtr> edges;
};

// A first-in first-out queue of at most `depth` items between the calling
// thread and the writer.
class WriteQueue {
 public:
  explicit WriteQueue(std::size_t depth) : _depth(depth) {}
  void put(std::optional<WriteItem> item) {
    std::unique_lock lock(_mutex);
    _not_full.wait(lock, [&] { return _items.size() < _depth; });
    _items.push_back(std::move(item));
    _not_empty.notify_one();
  }
  std::optional<WriteItem> take() {
    std::unique_lock lock(_mutex);
    _not_empty.wait(lock, [&] { return !_items.empty(); });
    auto item = std::move(_items.front());
    _items.pop_front();
    _not_full.notify_one();
    return item;
  }

 private:
  std::size_t _depth;
  std::mutex _mutex;
  std::condition_variable _not_full;
  std::condition_variable _not_empty;
  std::deque<std::optional<WriteItem>> _items;
};

Json entry(const std::string& node_id, bool deduped, const Json& error) {
  Json e = Json::object();
  e["node_id"] = node_id;
  e["deduped"] = deduped;
  e["connections_created"] = 0;
  e["error"] = error;
  return e;
}

Json error_map(const std::string& text) {
  Json e = Json::object();
  e["error"] = text;
  e["error_type"] = "backend_error";
  return e;
}

bool is_embeddable(const core::MemoryNode& node) {
  return !(node.sensitivity && *node.sensitivity == "critical") && !core::is_unreadable(node.content);
}

}  // namespace

Json VornaEngine::remember_batch(const Json& items) {
  const PurgeRetryAfterWrite after_write{*this};
  _ensure();
  if (!items.is_array()) return error_map("items must be a list");
  if (items.empty()) return error_map("items is empty");
  if (static_cast<std::int64_t>(items.size()) > MAX_BATCH_ITEMS) {
    return error_map("batch of " + std::to_string(items.size()) + " items exceeds the " +
                     std::to_string(MAX_BATCH_ITEMS) + "-item cap; split the load");
  }
  // The contents the duplicate check looks up; an item the intake refuses
  // is looked up for nothing.
  std::vector<std::string> contents;
  contents.reserve(items.size());
  for (const Json& item : items) {
    if (item.is_string()) {
      contents.push_back(item.get<std::string>());
    } else if (item.is_object()) {
      if (const auto it = item.find("content"); it != item.end() && it->is_string()) {
        contents.push_back(it->get<std::string>());
      }
    }
  }
  const std::vector<StoredHolders> stored = _ensure_for_new_contents(contents);

  std::vector<std::pair<std::size_t, NodePtr>> new_nodes;
  // Takes every node the call added out of the graph, the matrix and the
  // index again, so an error answer leaves nothing of the call recallable.
  auto undo_new_nodes = [&] {
    std::lock_guard graph_guard(_graph->access_mutex());
    for (const auto& [index, node] : new_nodes) {
      try {
        _graph->remove_node(node->id);
        _service->notify_node_removed(node->id);
      } catch (...) {
        // One failed removal does not stop the others.
      }
    }
  };

  try {
    std::lock_guard writer(_lock);
    Json results = Json::array();

    // ---- Intake ----
    try {
      std::lock_guard graph_guard(_graph->access_mutex());
      _claim_stored_holders(stored);
      const core::NodeClass& node_class = core::get_node_class();
      for (const Json& item : items) {
        std::string content;
        Json classification = "";
        Json confidence = nullptr;
        Json origin = "user";
        ValidTimes times;
        // The state the item asks for; nothing: active, and the entry says
        // no state, as before items could ask.
        std::optional<core::NodeState> asked_state;
        if (item.is_string()) {
          content = item.get<std::string>();
        } else if (item.is_object()) {
          const auto value_or = [&](const char* key, const Json& fallback) {
            const auto it = item.find(key);
            return it != item.end() && json_truthy(*it) ? *it : fallback;
          };
          const Json raw_content = value_or("content", "");
          if (!raw_content.is_string()) throw WrongTypeError("item content must be text");
          content = raw_content.get<std::string>();
          classification = value_or("classification", "");
          confidence = item.contains("confidence") ? item.at("confidence") : Json(nullptr);
          origin = value_or("origin", "user");
          const auto raw = [&](const char* key) { return item.contains(key) ? item.at(key) : Json(nullptr); };
          auto [parsed, time_error] = _parse_valid_time(raw("observed_at"), raw("valid_from"), raw("valid_to"));
          if (time_error) {
            results.push_back(entry("", false, (*time_error)["error"]));
            continue;
          }
          times = std::move(parsed);
          if (const Json state = value_or("state", ""); json_truthy(state)) {
            const std::string word = state.is_string() ? py_strip(unicode_lower(state.get<std::string>())) : "";
            if (word == "active") {
              asked_state = core::NodeState::ACTIVE;
            } else if (word == "retracted") {
              asked_state = core::NodeState::RETRACTED;
            } else {
              results.push_back(entry("", false, "item state must be \"active\" or \"retracted\""));
              continue;
            }
          }
        } else {
          results.push_back(entry("", false, "item must be a string or an object with 'content'"));
          continue;
        }
        if (py_strip(content).empty()) {
          results.push_back(entry("", false, "content is empty"));
          continue;
        }
        NodePtr node = node_class.create(Json{{"content", content}, {"state", "active"}});
        core::share_node_fields_set(node);
        if (!origin.is_string()) throw WrongTypeError("item origin must be text");
        node->provenance.origin_type = core::origin_type_for(origin);
        core::apply_classified_write(*node, detail::grade_write(content, classification, confidence));
        for (const auto& [field, value] : times) {
          if (field == "observed_at") node->temporal.observed_at = value;
          if (field == "valid_from") node->temporal.valid_from = value;
          if (field == "valid_to") node->temporal.valid_to = value;
        }
        // A memory stored retracted is withdrawn from its first commit on,
        // so no moment shows it current; an active memory of the same
        // content is named instead, as for any duplicate, and kept as it is.
        if (asked_state == core::NodeState::RETRACTED) {
          if (const NodePtr holder = _graph->find_active_duplicate(*node)) {
            results.push_back(entry(holder->id, true, nullptr));
            results.back()["state"] = to_string(holder->state);
            continue;
          }
          node->retract();
        }
        if (_graph->add_node(node)) {
          new_nodes.emplace_back(results.size(), node);
          results.push_back(entry(node->id, false, nullptr));
        } else if (const NodePtr holder = _graph->find_active_duplicate(*node)) {
          results.push_back(entry(holder->id, true, nullptr));
          node = holder;
        } else {
          results.push_back(entry("", false, "duplicate content"));
          continue;
        }
        if (asked_state) results.back()["state"] = to_string(node->state);
      }
    } catch (...) {
      undo_new_nodes();
      throw;
    }

    // ---- Pipeline ----
    std::vector<EdgePtr> created_edges;
    std::vector<std::string> evicted_ids;
    std::optional<storage::BulkWriteSession> session_slot;
    // Taken before the session opens (and so before the store's lock) and
    // held through reconciliation: while the session holds the store's lock
    // no thread of this call may wait for the graph mutex.
    std::unique_lock graph_hold(_graph->access_mutex(), std::defer_lock);
    try {
      auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get());
      // Checked before anything is embedded.
      if (!sqlite) throw StateError("this store offers no bulk-write session");

      // Stretch 1, no session open: embed block by block (never under the
      // graph mutex), then attach, index and form under it.
      const std::size_t block_count = (new_nodes.size() + EMBED_CHUNK - 1) / EMBED_CHUNK;
      std::optional<EmbedPool> pool;
      if (block_count >= 2) pool.emplace();
      const auto block_range = [&](std::size_t b) {
        const std::size_t begin = b * EMBED_CHUNK;
        return std::make_pair(begin, std::min(new_nodes.size(), begin + EMBED_CHUNK));
      };
      // The embeddable nodes of a block and a job embedding their contents,
      // read under the graph mutex on the calling thread.
      const auto prepare = [&](std::size_t b) {
        std::vector<NodePtr> embeddable;
        std::vector<std::string> texts;
        // A writer without a model stores the memories without vectors, as
        // remember does, for the backfill of a later start.
        const bool deferred = _vectors_deferred.load(std::memory_order_relaxed);
        std::lock_guard graph_guard(_graph->access_mutex());
        const auto [begin, end] = block_range(b);
        for (std::size_t i = begin; i < end; ++i) {
          const NodePtr& node = new_nodes[i].second;
          if (deferred || !is_embeddable(*node)) continue;
          embeddable.push_back(node);
          texts.push_back(node->content);
        }
        const embeddings::EmbeddingProvider provider = _service->provider;
        std::function<Vectors()> job = [provider, texts = std::move(texts)] {
          Vectors vectors;
          if (texts.empty()) return vectors;
          for (const auto& v : provider.embed_batch(texts)) vectors.emplace_back(v.begin(), v.end());
          return vectors;
        };
        return std::make_pair(std::move(embeddable), std::move(job));
      };

      std::vector<WriteItem> finished;
      // Blocks handed to the pool and not yet taken, in block order. Up to
      // EMBED_AHEAD of them wait there, so the pool goes from one block
      // straight to the next without waiting for this thread.
      std::deque<std::pair<std::vector<NodePtr>, std::future<Vectors>>> pending;
      std::size_t submitted = 1;  // blocks [0, submitted) are embedded or handed on
      for (std::size_t b = 0; b < block_count; ++b) {
        std::vector<NodePtr> embeddable;
        Vectors vectors;
        if (!pending.empty()) {
          vectors = pending.front().second.get();
          embeddable = std::move(pending.front().first);
          pending.pop_front();
        } else {
          auto [nodes, job] = prepare(b);
          embeddable = std::move(nodes);
          vectors = job();
        }
        while (pool && submitted < block_count && submitted <= b + EMBED_AHEAD) {
          auto [nodes, job] = prepare(submitted++);
          pending.emplace_back(std::move(nodes), pool->submit(std::move(job)));
        }
        std::lock_guard graph_guard(_graph->access_mutex());
        for (std::size_t i = 0; i < std::min(embeddable.size(), vectors.size()); ++i) {
          embeddable[i]->content_embedding = vectors[i];
        }
        WriteItem item;
        const auto [begin, end] = block_range(b);
        for (std::size_t i = begin; i < end; ++i) {
          const auto& [index, node] = new_nodes[i];
          if (node->content_embedding) {
            _service->embedding_matrix().add(node->id, *node->content_embedding);
            _service->ann_index().notify_added(node->id, *node->content_embedding);
          }
          // A withdrawn memory forms no links.
          const bool forms = _extension && node->state == core::NodeState::ACTIVE;
          if (forms && _bulk_cm) {
            _bulk_pending_form.push_back(node->id);
          } else if (forms) {
            try {
              const FormationResult formed = _extension->on_ingest(*_graph, node);
              created_edges.insert(created_edges.end(), formed.created.begin(), formed.created.end());
              item.edges.insert(item.edges.end(), formed.created.begin(), formed.created.end());
              evicted_ids.insert(evicted_ids.end(), formed.evicted_edge_ids.begin(), formed.evicted_edge_ids.end());
              results[index]["connections_created"] = formed.created.size();
            } catch (...) {
              engine_logger()->warn("vorna remember_batch: extension formation failed: {}",
                                    describe_current_failure());
            }
          }
          item.nodes.push_back(node);
        }
        finished.push_back(std::move(item));
      }
      pool.reset();

      // Stretch 2: the graph mutex is taken before the session takes the
      // store's lock, and held until reconciliation is done, so no thread
      // waits for the mutex while the session is open.
      graph_hold.lock();
      session_slot.emplace(*sqlite);
      storage::BulkWriteSession& session = *session_slot;
      sqlite->bulk_write_session(session, [&](storage::BulkWriteSession& open) {
        WriteQueue queue(static_cast<std::size_t>(WRITE_QUEUE_DEPTH));
        std::vector<std::exception_ptr> writer_errors;
        {
          std::jthread writer_thread([&] {
            set_thread_name("vornawrite");
            while (auto item = queue.take()) {
              try {
                if (!item->nodes.empty()) open.write_nodes(item->nodes);
                if (!item->edges.empty()) open.write_edges(item->edges);
              } catch (...) {
                writer_errors.push_back(std::current_exception());
              }
            }
          });
          // The end marker goes on the queue however feeding ends, so the
          // writer is always joined.
          struct EndMarker {
            WriteQueue& queue;
            ~EndMarker() { queue.put(std::nullopt); }
          } end_marker{queue};
          for (auto& item : finished) queue.put(std::move(item));
        }
        if (!writer_errors.empty()) std::rethrow_exception(writer_errors.front());
      });
    } catch (...) {
      if (graph_hold.owns_lock()) graph_hold.unlock();
      undo_new_nodes();
      const std::string details = describe_current_failure();
      engine_logger()->warn("vorna remember_batch: batch embed/form/persist failed: {}", details);
      try {
        throw;
      } catch (const std::exception& error) {
        return error_map(std::string("batch ingest failed: ") + error.what());
      }
    }

    // ---- Reconciliation (still under the graph mutex) ----
    const storage::BulkWriteSession& session = *session_slot;
    if (!new_nodes.empty()) {
      if (session.saved_nodes == 0) {
        undo_new_nodes();
        return error_map("bulk node persist failed; nothing landed (see server log)");
      }
      const auto& unsaved = session.unsaved_node_ids;
      if (!unsaved.empty()) {
        std::vector<std::pair<std::size_t, NodePtr>> kept;
        for (const auto& [index, node] : new_nodes) {
          if (!unsaved.contains(node->id)) {
            kept.emplace_back(index, node);
            continue;
          }
          try {
            _graph->remove_node(node->id);
            _service->notify_node_removed(node->id);
          } catch (...) {
            // The entry still says the node did not land.
          }
          results[index] = entry("", false, "node persist failed");
        }
        new_nodes = std::move(kept);
        std::vector<EdgePtr> kept_edges;
        for (const auto& edge : created_edges) {
          if (!unsaved.contains(edge->source_node) && !unsaved.contains(edge->target_node)) kept_edges.push_back(edge);
        }
        if (kept_edges.size() < created_edges.size()) {
          engine_logger()->warn(
              "vorna remember_batch: dropped {} formed edge(s) touching {} node(s) that failed to persist",
              created_edges.size() - kept_edges.size(), unsaved.size());
          created_edges = std::move(kept_edges);
        }
      }
    }
    if (!created_edges.empty() && !session.unsaved_edge_ids.empty()) {
      engine_logger()->warn("vorna remember_batch: {} of {} formed edge(s) were refused by the store and did NOT land",
                            session.unsaved_edge_ids.size(), created_edges.size());
    }
    bool evictions_flushed = false;
    if (!evicted_ids.empty()) {
      try {
        if (auto* sqlite = dynamic_cast<storage::SQLiteBackend*>(_storage.get())) {
          sqlite->delete_edges_bulk(evicted_ids);
        } else {
          for (const auto& id : evicted_ids) _storage->delete_edge(id);
        }
        evictions_flushed = true;
      } catch (...) {
        engine_logger()->warn("vorna remember_batch: edge eviction write-through failed: {}",
                              describe_current_failure());
      }
    }
    std::vector<std::string> landed_nodes;
    for (const auto& [index, node] : new_nodes) landed_nodes.push_back(node->id);
    std::vector<std::string> landed_edges;
    for (const auto& edge : created_edges) {
      if (!session.unsaved_edge_ids.contains(edge->id)) landed_edges.push_back(edge->id);
    }
    core::PersistedIds persisted;
    persisted["added_nodes"] = landed_nodes;
    persisted["dirty_nodes"] = landed_nodes;
    persisted["blob_changed"] = landed_nodes;
    persisted["added_edges"] = landed_edges;
    persisted["dirty_edges"] = landed_edges;
    persisted["blob_changed_edges"] = landed_edges;
    persisted["deleted_edges"] = evictions_flushed ? evicted_ids : std::vector<std::string>{};
    _graph->clear_persisted_changes(persisted);

    std::int64_t stored = 0;
    std::int64_t deduped = 0;
    std::int64_t failed = 0;
    for (const Json& e : results) {
      if (!e["error"].is_null()) {
        ++failed;
      } else if (e["deduped"].get<bool>()) {
        ++deduped;
      } else if (!e["node_id"].get<std::string>().empty()) {
        ++stored;
      }
    }
    Json summary = Json::object();
    summary["requested"] = items.size();
    summary["stored"] = stored;
    summary["deduped"] = deduped;
    summary["failed"] = failed;
    summary["connections_created"] = created_edges.size();
    summary["durability"] = "call";
    summary["items"] = std::move(results);
    return summary;
  } catch (const std::exception& error) {
    engine_logger()->warn("vorna remember_batch failed: {}", detail::describe_failure(error));
    return _backend_error(error);
  }
}

}  // namespace vorna::server
