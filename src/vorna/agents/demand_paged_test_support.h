#pragma once

// A graph booted from a store the way the engine boots one: demand-paged,
// every memory a stub (its summary fields only) until something pages it
// in. The agents' tests run on it where paging decides the outcome.

#include <memory>
#include <vector>

#include "temp_dir.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::testing {

// The store (in a directory of its own) and the graph booted from it. The
// graph shares the store; `dir` outlives both.
struct DemandPagedGraph {
  TempDir dir;
  std::shared_ptr<storage::SQLiteBackend> store;
  std::shared_ptr<core::MemoryGraph> graph;

  // The record the graph holds for `id`, as held (a stub stays a stub), or null.
  std::shared_ptr<core::MemoryNode> thin(const std::string& id) const {
    std::lock_guard guard(graph->access_mutex());
    return graph->get_node_thin(id);
  }
  // Whether the graph holds `id` as a stub.
  bool is_stub(const std::string& id) const {
    const auto node = thin(id);
    return node && !node->is_materialized();
  }
  // Boots a second graph from the same store, as a restart would.
  std::shared_ptr<core::MemoryGraph> reboot() const {
    storage::DemandPagedOptions options;
    options.extended_warmup = false;
    return std::shared_ptr<core::MemoryGraph>(store->load_graph_demand_paged(options));
  }
};

// Stores `nodes` and `edges`, then boots a graph from the store without the
// warm-up, so that every node comes up a stub.
inline std::unique_ptr<DemandPagedGraph> boot_demand_paged(const std::vector<std::shared_ptr<core::MemoryNode>>& nodes,
                                                           const std::vector<std::shared_ptr<core::MemoryEdge>>& edges = {}) {
  auto booted = std::make_unique<DemandPagedGraph>();
  booted->store = storage::SQLiteBackend::open(booted->dir / "store.db");
  booted->store->save_nodes_bulk(nodes);
  booted->store->save_edges_bulk(edges);
  booted->graph = booted->reboot();
  return booted;
}

}  // namespace vorna::testing
