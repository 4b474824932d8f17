#pragma once

// The storage operations the memory graph reads through: paging nodes in,
// flushing access counters and picking up other processes' writes. The
// graph never writes nodes or edges to storage itself.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/storage/protocol.h"

namespace vorna::core {

class MemoryNode;
class MemoryEdge;

// Offered by a store that can list, with one indexed query, the stored
// nodes whose `superseded_by` names a node. A store without it is served by
// a scan of the graph's node map.
class SupersessionPredecessorLookup {
 public:
  virtual ~SupersessionPredecessorLookup() = default;
  // Ids of the stored nodes whose `superseded_by` equals `node_id`, in the
  // order the store yields them. Store errors propagate.
  virtual std::vector<std::string> find_supersession_predecessors(const std::string& node_id) = 0;
};

// The graph's view of a store. The storage backend is adapted to it by
// `graph_storage_for`; tests give the graph a fake. Every error an
// operation raises reaches the graph operation that called it, unless that
// operation says otherwise.
// Thread-safety: as the store behind it; the graph calls it under its own
// caller's serialisation.
class GraphStorage {
 public:
  virtual ~GraphStorage() = default;
  // The full stored record, or null when no such node is stored.
  virtual std::shared_ptr<MemoryNode> load_node(const std::string& node_id) = 0;
  // The records found, in the order the ids were asked for; absent ids are left out.
  virtual std::vector<std::pair<std::string, std::shared_ptr<MemoryNode>>> load_nodes_batch(
      const std::vector<std::string>& node_ids) = 0;
  virtual std::int64_t count_nodes() = 0;
  // Ids of at most `limit` most recently created stored nodes.
  virtual std::unordered_set<std::string> get_recent_node_ids(std::int64_t limit) = 0;
  // Stored edges whose source or target is the node.
  virtual std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string& node_id) = 0;
  virtual bool node_exists(const std::string& node_id) = 0;
  // Writes access counts and last-access times; the number of rows updated.
  virtual std::int64_t batch_update_counters(const std::vector<storage::CounterUpdate>& updates) = 0;
  // The store's predecessor lookup, or null when it has none. By default a
  // view that implements the lookup itself offers it.
  virtual SupersessionPredecessorLookup* supersession_predecessor_lookup() {
    return dynamic_cast<SupersessionPredecessorLookup*>(this);
  }
};

// Adapts a storage backend. Only the backend's virtual operations are
// called, so the core library needs no link to the storage library.
class StorageBackendGraphStorage final : public GraphStorage {
 public:
  explicit StorageBackendGraphStorage(std::shared_ptr<storage::StorageBackend> backend)
      : _backend(std::move(backend)) {}
  std::shared_ptr<MemoryNode> load_node(const std::string& node_id) override { return _backend->load_node(node_id); }
  std::vector<std::pair<std::string, std::shared_ptr<MemoryNode>>> load_nodes_batch(
      const std::vector<std::string>& node_ids) override {
    return _backend->load_nodes_batch(node_ids);
  }
  std::int64_t count_nodes() override { return _backend->count_nodes(); }
  std::unordered_set<std::string> get_recent_node_ids(std::int64_t limit) override {
    return _backend->get_recent_node_ids(limit);
  }
  std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string& node_id) override {
    return _backend->load_edges_for_node(node_id);
  }
  bool node_exists(const std::string& node_id) override { return _backend->node_exists(node_id); }
  std::int64_t batch_update_counters(const std::vector<storage::CounterUpdate>& updates) override {
    return _backend->batch_update_counters(updates);
  }
  // The backend's own lookup when it has one (the SQLite store does).
  SupersessionPredecessorLookup* supersession_predecessor_lookup() override {
    return _backend->supersession_predecessor_lookup();
  }
  const std::shared_ptr<storage::StorageBackend>& backend() const noexcept { return _backend; }

 private:
  std::shared_ptr<storage::StorageBackend> _backend;
};

}  // namespace vorna::core
