// The embedding backfill: memories that reached the store without a vector
// (an import writes none) are embedded in the background once the engine
// is ready, block by block, so recall finds them.

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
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

// Sealed or critical content is never handed to the provider.
bool is_embeddable(const core::MemoryNode& node) {
  return !(node.sensitivity && *node.sensitivity == "critical") && !core::is_unreadable(node.content);
}

}  // namespace

void VornaEngine::start_embedding_backfill() {
  if (!is_initialized()) throw StateError("the engine is not initialised");
  std::lock_guard guard(_backfill_mutex);
  if (_backfill_thread.joinable()) return;
  _backfill_thread = std::jthread([this](std::stop_token stop) {
    set_thread_name("vorna-backfill");
    try {
      _run_embedding_backfill(stop);
    } catch (...) {
      engine_logger()->warn("vorna embedding backfill failed: {}", describe_current_failure());
    }
  });
}

void VornaEngine::wait_embedding_backfill() {
  std::lock_guard guard(_backfill_mutex);
  if (_backfill_thread.joinable()) _backfill_thread.join();
}

void VornaEngine::_run_embedding_backfill(std::stop_token stop) {
  // Which memories lack a vector is known once the stored ones are in. A
  // fill that failed or was stopped is reported by the verbs and the
  // daemon; the backfill then has nothing to add. Background work itself,
  // it waits for the index completion as that runs, at whatever weight.
  try {
    _wait_fill_and_indexes();
  } catch (...) {
    return;
  }
  std::vector<std::string> waiting;
  {
    std::lock_guard graph_guard(_graph->access_mutex());
    const auto& matrix = _service->embedding_matrix();
    for (auto& id : _graph->node_ids()) {
      if (!matrix.has(id)) waiting.push_back(std::move(id));
    }
  }
  _backfill_waiting.store(static_cast<std::int64_t>(waiting.size()), std::memory_order_relaxed);
  _backfill_listed.store(true, std::memory_order_release);
  if (waiting.empty()) return;
  engine_logger()->info("vorna embedding backfill: {} memories have no vector; embedding them", waiting.size());

  std::int64_t embedded = 0;
  std::int64_t skipped = 0;
  for (std::size_t begin = 0; begin < waiting.size() && !stop.stop_requested(); begin += EMBED_CHUNK) {
    const std::size_t end = std::min(waiting.size(), begin + static_cast<std::size_t>(EMBED_CHUNK));

    // 1. The block's texts, read under the graph mutex (stubs paged in).
    std::vector<NodePtr> nodes;
    std::vector<std::string> texts;
    {
      std::lock_guard graph_guard(_graph->access_mutex());
      std::vector<NodePtr> thin;
      for (std::size_t i = begin; i < end; ++i) {
        if (NodePtr node = _graph->get_node_thin(waiting[i])) thin.push_back(std::move(node));
      }
      for (auto& node : _graph->materialized_nodes(thin)) {
        if (!is_embeddable(*node)) {
          ++skipped;
          continue;
        }
        texts.push_back(node->content);
        nodes.push_back(std::move(node));
      }
    }

    // 2. Embedding under no lock: writers and readers go on meanwhile.
    std::vector<std::vector<float>> vectors;
    if (!texts.empty()) {
      try {
        for (const auto& v : _service->provider.embed_batch(texts)) vectors.emplace_back(v.begin(), v.end());
      } catch (...) {
        engine_logger()->warn("vorna embedding backfill stopped; {} memories still wait for a vector: {}",
                              waiting.size() - begin, describe_current_failure());
        return;
      }
    }

    // 3. Attach what still stands: a node forgotten or rewritten meanwhile
    // is left alone. The writer lock keeps the store writes of the verbs
    // out until the block's vectors are written.
    std::vector<storage::EmbeddingEntry> entries;
    {
      std::lock_guard writer(_lock);
      std::lock_guard graph_guard(_graph->access_mutex());
      auto& matrix = _service->embedding_matrix();
      for (std::size_t i = 0; i < std::min(nodes.size(), vectors.size()); ++i) {
        const NodePtr& node = nodes[i];
        const NodePtr current = _graph->get_node_thin(node->id);
        if (!current || matrix.has(node->id) || node->content != texts[i]) continue;
        // The record the graph holds gets its vector; a node paged out again
        // meanwhile finds it in the store when it is paged back in.
        if (current == node) node->content_embedding = vectors[i];
        matrix.add(node->id, vectors[i]);
        _service->ann_index().notify_added(node->id, vectors[i]);
        entries.emplace_back(node->id, vectors[i]);
      }
      if (!entries.empty()) {
        try {
          const std::int64_t written = _storage->update_embeddings_bulk(entries);
          if (written < static_cast<std::int64_t>(entries.size())) {
            engine_logger()->warn(
                "vorna embedding backfill: the store took {} of {} vectors; the rest are embedded again at the next "
                "start",
                written, entries.size());
          }
        } catch (...) {
          engine_logger()->warn("vorna embedding backfill: vector write-through failed: {}",
                                describe_current_failure());
        }
      }
    }
    embedded += static_cast<std::int64_t>(entries.size());
    _backfill_waiting.store(static_cast<std::int64_t>(waiting.size() - end), std::memory_order_relaxed);
  }
  engine_logger()->info("vorna embedding backfill: {} embedded, {} not embeddable{}", embedded, skipped,
                        stop.stop_requested() ? " (stopped early)" : "");
}

}  // namespace vorna::server
