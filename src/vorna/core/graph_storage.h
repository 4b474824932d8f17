#pragma once

// The storage operations the memory graph reads through: paging nodes in,
// flushing access counters and picking up other processes' writes. The
// graph never writes nodes or edges to storage itself. Declared here, on
// the graph's side; the storage contract (storage::StorageBackend) provides
// them, so the core library neither includes nor links the storage layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/core/listed_fields.h"

namespace vorna::core {

class MemoryNode;
class MemoryEdge;

// (node id, access count, last-accessed time as ISO-8601 text, and the
// accessibility when it is written too).
struct CounterUpdate {
  std::string node_id;
  std::int64_t access_count = 0;
  std::string last_accessed;
  std::optional<double> accessibility = std::nullopt;
};

// One row of iter_node_index_fields: the index fields harvested from one
// stored node. `domains` is absent when the stored record could not be read.
// `expires_at` and `expiration_policy` are the stored texts of the node's
// expiry, so that a stub can expire without being paged in, and
// `streaming_decay_rate` its stored rate, so that a stub decays at it.
struct IndexFieldRow {
  std::string node_id;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> source_project;
  std::optional<std::string> content_fingerprint;
  std::optional<std::string> expires_at = std::nullopt;
  std::optional<std::string> expiration_policy = std::nullopt;
  std::optional<double> streaming_decay_rate = std::nullopt;
  // The sources the stored record declares (provenance.derived_from).
  std::vector<std::string> derived_from = {};
};

// A pull cursor over rows that are read while the store is being walked. The
// caller may stop early by dropping it. Errors of the store propagate from next().
// A cursor may read ahead of the rows it has handed out: it is dropped before
// its store is destroyed.
template <class T>
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  // The next row, or nothing once the walk has ended.
  virtual std::optional<T> next() = 0;
};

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

// The graph's view of a store. Every storage backend is one (the storage
// contract derives from it); tests give the graph a fake. Every error an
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
  // The listed fields of the stored nodes, in the order asked, read
  // without building their records where the store can; a node whose
  // fields it cannot read so is left out (its full record then decides),
  // and so is a node not stored. By default, from load_nodes_batch.
  virtual std::vector<ListedFields> load_listed_fields(const std::vector<std::string>& node_ids);
  virtual std::int64_t count_nodes() = 0;
  // Ids of at most `limit` most recently created stored nodes.
  virtual std::unordered_set<std::string> get_recent_node_ids(std::int64_t limit) = 0;
  // Stored edges whose source or target is the node.
  virtual std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string& node_id) = 0;
  virtual bool node_exists(const std::string& node_id) = 0;
  // Writes access counts and last-access times; the number of rows updated.
  virtual std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates) = 0;
  // The store's predecessor lookup, or null when it has none. By default a
  // view that implements the lookup itself offers it.
  virtual SupersessionPredecessorLookup* supersession_predecessor_lookup() {
    return dynamic_cast<SupersessionPredecessorLookup*>(this);
  }
};

}  // namespace vorna::core
