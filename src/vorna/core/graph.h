#pragma once

// The in-memory memory graph of one process: every node, edge and cluster
// the process knows, the secondary indexes over them, the snapshots against
// which in-place changes are detected, and the pending-change sets that the
// persisting side drains.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "vorna/base/background_release.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/shared_recursive_mutex.h"
#include "vorna/base/shared_slot.h"
#include "vorna/core/adjacency.h"
#include "vorna/core/change_tracker.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_cluster.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/fingerprint_map.h"
#include "vorna/core/graph_edge_table.h"
#include "vorna/core/graph_node_map.h"
#include "vorna/core/graph_slot_map.h"
#include "vorna/core/graph_storage.h"
#include "vorna/core/graph_derivation_links.h"
#include "vorna/core/graph_supersession_links.h"
#include "vorna/core/hot_cache.h"
#include "vorna/core/id_set.h"
#include "vorna/core/invariants.h"
#include "vorna/core/materialize.h"
#include "vorna/core/ordered_map.h"
#include "vorna/core/projection_hooks.h"
#include "vorna/core/sealing.h"
#include "vorna/events/types.h"

namespace vorna::events {
class EventBus;
}
namespace vorna::clustering {
class ClusterDetector;
}
namespace vorna::embeddings {
class EmbeddingProvider;
class EmbeddingService;
}
namespace vorna::server {
class VornaEngine;
}
namespace vorna::storage {
class AutoPersistManager;
class StorageBackend;
}

namespace vorna::core {

class MaterializationRelease;
class MaterializationReleasePolicy;
struct MemoryGraphTestPeer;

// A node, edge or other record the graph does not hold ("Node x not found").
class NotFoundError : public MissingKeyError {
 public:
  using MissingKeyError::MissingKeyError;
};

// The supersession contract's invariants: dangling_supersessions,
// illegal_supersessions_written, illegal_supersessions_refused and
// unretired_supersessions, each bound 0, reducer "sum".
std::vector<Invariant> SUPERSESSION_INVARIANTS();

// The twelve pending-change sets as copies, under their keys, in the order
// "dirty_nodes", "added_nodes", "dirty_edges", "added_edges",
// "blob_changed_edges", "dirty_clusters", "deleted_nodes", "deleted_edges",
// "deleted_clusters", "classification_changed", "state_changed",
// "blob_changed".
struct PendingChanges {
  std::vector<std::pair<std::string, std::unordered_set<std::string>>> sets;
  // The set under `key`; an unknown key gives an empty set.
  const std::unordered_set<std::string>& at(std::string_view key) const;
};

// The twelve pending-change sets as one hold of the graph mutex takes them,
// in PendingChanges' order: the node and edge sets as copies of their
// slots (a few bytes an id, pinned, so that their names stay readable
// whatever the graph does meanwhile), the cluster sets as texts. Taking it
// costs a copy of the slot lists; to_changes, which makes the texts of
// every id, needs no mutex and runs after the hold, on any thread.
class PendingSnapshot {
 public:
  PendingChanges to_changes() const;
  // Ids held, all sets together.
  std::size_t size() const noexcept;

 private:
  friend class MemoryGraph;
  struct Set {
    std::string key;
    IdSet ids;                              // a node or edge set
    std::unordered_set<std::string> texts;  // a cluster set
    bool of_ids = false;                    // which of the two it is
  };
  std::vector<Set> _sets;
};

// What a persisting caller reports as written: key -> ids.
using PersistedIds = std::unordered_map<std::string, std::vector<std::string>>;

// The memory graph. Nodes and edges are shared records
// (std::shared_ptr): the graph hands out the record it holds, callers change
// it in place and commit it with update_node / update_edge. Paging a stub
// in replaces the map entry, so a holder of the old pointer stays safe.
//
// Ownership: the graph owns its maps, indexes, adjacency, supersession
// contract and hot-node cache. The collaborators (event bus, storage, the
// in-memory encryption manager, change tracker, projection layer) are
// shared with their owners; the graph neither creates nor closes them.
//
// Thread-safety: the graph takes no lock of its own. Every call, reads
// included, runs under access_mutex(), held by the caller: even lookups
// change the hot-node cache, build records and page stubs in, so a call
// needs the mutex held exclusively (std::lock_guard) unless it is one of
// the shared-safe calls: size, node_count, contains, has_node, peek_node,
// retrievable_ids (an IdSet locks itself), retrievable_ids_snapshot,
// peek_edges_for_node, edge_count_at, get_cluster_boundary, graph_storage
// and the reading of the fields of a node record already in hand, and,
// on a thread where a NodeMap::PeekScope lives, get_cluster_for_node,
// is_untouched_stub and the node_map()'s look-ups. Those may run under a shared hold
// (std::shared_lock), beside other shared holders, since they change
// nothing; a shared holder never asks for the exclusive hold (refused with
// LockUpgradeError: let the shared hold go first). The id lists and
// snapshots it hands out (node_ids, retrievable_ids_snapshot,
// get_pending_changes, snapshot_pending_changes) may be used after the
// mutex is released; the nodes
// inside the lists of all_nodes()/all_edges() are the live records, read
// them under the mutex.
//
// Lock order, binding on every component of the process (docs/locking.md):
//   1. the engine's writer lock `_lock`;
//   2. this graph's access_mutex() (exclusive or shared; recall reads
//      its rows under a shared hold);
//   3. component locks (embedding provider, matrix, vector index, lexical
//      index, caches, agents);
//   4. the store's lock (SQLiteBackend::db_lock()), last.
// Never wait for an earlier lock while holding a later one. A bulk-write
// session holds the store's lock on its opening thread until it is left,
// so no thread may wait for the graph mutex while a session is open.
//
// The graph's semantics (supersession, forgetting, clusters, queries) are
// the other half of this class; they share its state.
//
// The state members are private. Collaborators that work on them reach
// them as follows (the only ways in; add a collaborator here, not a public
// member):
//   - cluster detection (clustering::ClusterDetector): friend; reads _graph,
//     _edges and _cluster_boundaries, files members in _node_to_cluster;
//   - materialization release (core::MaterializationReleasePolicy, and
//     core::MaterializationRelease): friends; read
//     and replaces _nodes entries, the change sets, _hot_cache,
//     _storage_backend, the snapshots and _materialized_ids, and calls
//     _index_node_full_remove / _index_node_add;
//   - engine facade (server::VornaEngine): friend; reads
//     _content_fingerprints (also public as content_fingerprints());
//   - persistence driver (storage::AutoPersistManager): friend; takes
//     written ids out of _dirty_nodes, _deleted_nodes and _deleted_edges;
//   - storage boot and spec backfill: node_map(), materialized_ids(),
//     is_untouched_stub() and _batch_materialize(), all public;
//   - recall stages: edge_count_at() and edge_ids_at(), public; recall's
//     page-in beside the mutex: is_untouched_stub() and
//     install_paged_records(), public;
//   - merge engine: _cascades_from(), public;
//   - tests: MemoryGraphTestPeer (core/graph_test_support.h).
// Host slots the graph holds but never calls: embedding_service() and
// embedding_provider(), set by a host for the agents that embed texts.
// Accessors carry the name of the member they return, without the
// underscore.
class MemoryGraph : public NodeLookup {
 public:
  using NodePtr = std::shared_ptr<MemoryNode>;
  using EdgePtr = std::shared_ptr<MemoryEdge>;
  using BoundaryKey = std::pair<std::string, std::string>;
  using BoundaryPtr = std::shared_ptr<ClusterBoundary>;

  // Neighbours paged in with a stub (prefetch bound).
  static constexpr std::size_t PREFETCH_MAX_NEIGHBORS = 5;
  // Seconds between access-counter flushes a host may use; read by no operation.
  static constexpr int BATCH_FLUSH_INTERVAL_S = 60;
  // Characters of stripped content below which content is never fingerprinted.
  static constexpr std::size_t MIN_FINGERPRINT_CHARS = 10;

  // ---- State and lifecycle ----------------------------------------------------------

  // An empty graph. With an encryption manager the node map seals the
  // contents the manager seals (the manager outlives the graph).
  explicit MemoryGraph(std::shared_ptr<events::EventBus> event_bus = nullptr,
                       std::shared_ptr<InMemoryEncryptionManager> encryption_manager = nullptr);
  // The same, reading through `storage_backend` (see set_storage_backend).
  template <class Backend>
  MemoryGraph(std::shared_ptr<events::EventBus> event_bus, std::shared_ptr<InMemoryEncryptionManager> encryption_manager,
              std::shared_ptr<Backend> storage_backend)
      : MemoryGraph(std::move(event_bus), std::move(encryption_manager)) {
    if (storage_backend) set_storage_backend(std::move(storage_backend));
  }
  ~MemoryGraph() override;
  MemoryGraph(const MemoryGraph&) = delete;
  MemoryGraph& operator=(const MemoryGraph&) = delete;

  // The graph's logger, "vorna.core.graph".
  static const std::shared_ptr<spdlog::logger>& _logger();

  // The mutex that guards every use of this graph. The graph never takes
  // it itself; its owner (the engine) and every component that reads or
  // changes the graph hold it across the call. Re-entrant, so a component
  // called by the owner under it may take it again. Held exclusively
  // (std::lock_guard) it serialises, as every caller but the ones named in
  // the class comment needs; a shared hold (std::shared_lock) allows only
  // the calls listed there as shared-safe. See docs/locking.md.
  SharedRecursiveMutex& access_mutex() const noexcept { return _access_mutex; }

  // A number that no other graph of this process has had or will have, so
  // a per-graph cache keyed by it never mistakes a later graph for this one.
  std::uint64_t instance_id() const noexcept { return _instance_id; }
  // Resolves while this graph lives and never afterwards; keeps nothing alive.
  std::weak_ptr<const void> liveness_token() const noexcept { return _liveness; }

  const std::shared_ptr<ChangeTracker>& change_tracker() const noexcept { return _change_tracker; }
  void set_change_tracker(std::shared_ptr<ChangeTracker> tracker) { _change_tracker = std::move(tracker); }
  // Host slots for the background agents: the embedding service and the
  // embedding provider a host attaches for them (null: none). The graph
  // never calls either; any thread may set or read them.
  std::shared_ptr<embeddings::EmbeddingService> embedding_service() const { return _embedding_service.load(); }
  void set_embedding_service(std::shared_ptr<embeddings::EmbeddingService> service) {
    _embedding_service.store(std::move(service));
  }
  std::shared_ptr<const embeddings::EmbeddingProvider> embedding_provider() const {
    return _embedding_provider.load();
  }
  void set_embedding_provider(std::shared_ptr<const embeddings::EmbeddingProvider> provider) {
    _embedding_provider.store(std::move(provider));
  }
  const std::shared_ptr<ProjectionHooks>& projection_layer() const noexcept { return _projection_layer; }
  void set_projection_layer(std::shared_ptr<ProjectionHooks> layer) { _projection_layer = std::move(layer); }
  const std::shared_ptr<InMemoryEncryptionManager>& encryption_manager() const noexcept {
    return _encryption_manager;
  }
  HotNodeCache& hot_cache() noexcept { return _hot_cache; }
  const std::shared_ptr<events::EventBus>& event_bus() const noexcept { return _event_bus; }
  const std::optional<std::string>& client_project() const noexcept { return _client_project; }

  // Stores the backend (or nothing); nothing else changes. `Backend` is a
  // storage::StorageBackend, which is itself the graph's view of the store;
  // the view is taken where the caller knows the backend's type, so the
  // graph needs only the storage view declared on its side.
  template <class Backend>
  void set_storage_backend(std::shared_ptr<Backend> backend) {
    std::shared_ptr<GraphStorage> view = backend;
    attach_storage_backend(std::move(backend), std::move(view));
  }
  void set_storage_backend(std::nullptr_t) { attach_storage_backend(nullptr, nullptr); }
  // Stores a storage view of the graph's own (tests, hosts without a backend object).
  void set_graph_storage(std::shared_ptr<GraphStorage> storage);
  // The backend given through the constructor or set_storage_backend, or null.
  const std::shared_ptr<storage::StorageBackend>& storage_backend() const noexcept { return _storage_backend; }
  // What the graph reads through (the backend, or the view set with
  // set_graph_storage), or null.
  const std::shared_ptr<GraphStorage>& graph_storage() const noexcept { return _graph_storage; }
  // From now on events go to `event_bus`; null stops emission.
  void set_event_bus(std::shared_ptr<events::EventBus> event_bus) { _event_bus = std::move(event_bus); }
  // A non-empty text sets the client project; empty or nothing clears it.
  void set_client_project(const std::optional<std::string>& project);

  // Entries of the node map, stubs included.
  std::size_t size() const noexcept { return _nodes.size(); }
  // True when the node map holds the id (stub or full); never pages.
  bool contains(std::string_view node_id) const { return _nodes.contains(node_id); }

  // Empties nodes, edges, their indexes, fingerprints, snapshots and node
  // and edge change sets, the hot-node cache and the projection layer's
  // read models, in memory only: nothing is recorded for deletion. Clusters,
  // boundaries, cluster change sets, the state and classification change
  // sets, the access-counter marks and the collaborators stay.
  void clear();

  // Publishes a graph event (source "memory_graph") when a bus is set.
  // Never throws; without a bus it returns before any work. The name form
  // looks the kind up by member name and drops an unknown name.
  void _emit_event(std::string_view event_type, Json data) noexcept;
  void _emit_event(events::EventType event_type, Json data) noexcept;
  // At most 100 characters of the node's content for node events; with
  // sealed contents, the node map's own preview by id ("[ENCRYPTED]" for a
  // sealed node, "" when the map no longer holds the id).
  std::string _get_content_preview(std::string_view node_id, const MemoryNode& node) const;

  // ---- Node and edge indexes --------------------------------------------------------

  // Enters a node (full or stub) by the values it carries.
  void _index_node_add(const NodePtr& node);
  // The same for a node whose id has the interned slot `slot`.
  void _index_node_add(const NodePtr& node, std::uint32_t slot);
  // The same with the node's index fingerprint (index_fingerprint) already
  // computed.
  void _index_node_add(const NodePtr& node, std::uint32_t slot, std::optional<std::string> fingerprint);
  // The fingerprint a node is filed under: that of an ACTIVE node's
  // content, or nothing (not ACTIVE, or content that has none: too short,
  // sealed, not valid UTF-8). Never throws.
  static std::optional<std::string> index_fingerprint(const MemoryNode& node);
  // The same for a node of `state` holding `content`.
  static std::optional<std::string> index_fingerprint(NodeState state, std::string_view content);
  // Takes a node out by the values it carries now.
  void _index_node_remove(const NodePtr& node);
  // Takes an id out of every index, through the reverse maps, without its
  // node, for a record that replaces the entry (filed by _index_node_add
  // next): its derivation filing stays until then.
  void _index_node_full_remove(std::string_view node_id);
  // Empties the indexes and enters every node and edge again.
  void _rebuild_indexes();
  // The first domain entry exactly as stored, or nothing without domains.
  static std::optional<std::string> _primary_domain(const MemoryNode& node);
  // The non-empty domain entries in order, duplicates included.
  static std::vector<std::string> _all_domains(const MemoryNode& node);
  // Enters the held edge slot into the kind and per-node edge indexes.
  void _index_edge_add(std::uint32_t edge_slot);
  // Takes the held edge slot out of the edge indexes.
  void _index_edge_remove(std::uint32_t edge_slot);
  // Moves the held edge slot to the bucket of `new_type`.
  void _index_edge_retype(std::uint32_t edge_slot, RelationshipType new_type);

  // ---- Node admission ----------------------------------------------------------------

  // Admits the node: true when stored, false when refused as a duplicate
  // (an ACTIVE node with dedup-eligible content that an ACTIVE node with the
  // same domain set already holds). Throws InvalidValueError ("Node with
  // ID x already exists") when the id is present, and InvalidValueError when
  // its id or content is not valid UTF-8, before anything changes.
  bool add_node(const NodePtr& node, bool skip_dedup = false, bool emit_created = true);
  // Admits stored records in order, each as add_node(node, true, false)
  // would, and answers how many; null entries are passed over. What needs
  // no graph state (the text checks, fingerprints) is worked out on several
  // threads first, so the nodes must not change during the call. Throws as
  // add_node does, at the first node it refuses: the nodes before it stay.
  std::size_t admit_stored_nodes(const std::vector<NodePtr>& nodes);
  // Admits stored stubs in order, each as admit_stored_nodes admits its
  // record (StubTable::record_of), and answers how many. A plain node map
  // takes each stub's values as its row, so no record is made for it (its
  // content and texts are taken; its id stays). Throws as
  // admit_stored_nodes does.
  std::size_t admit_stored_stubs(const std::vector<StoredStub*>& stubs);
  // The ACTIVE node that holds `node`'s content under the same domain set
  // (a stub holder is paged in first), or null.
  NodePtr find_active_duplicate(const MemoryNode& node);
  // content_fingerprint of `content`.
  static std::string _content_fingerprint(std::string_view content);
  // Throws InvalidValueError when the node's id or content is not valid
  // UTF-8; every operation that takes a node from outside calls it before
  // it changes anything.
  static void _require_valid_text(const MemoryNode& node);

  // ---- Lookup and enumeration --------------------------------------------------------

  // The node, from the hot-node cache when held there; a stub is paged in
  // (with up to PREFETCH_MAX_NEIGHBORS stub neighbours). Null when absent.
  // Storage errors while paging reach the caller.
  NodePtr get_node(std::string_view node_id) override;
  // As get_node; throws NotFoundError ("Node x not found") when absent.
  NodePtr get_node_or_raise(std::string_view node_id);
  // The map entry unchanged (a stub stays a stub), or null.
  NodePtr get_node_thin(std::string_view node_id) const { return _nodes.get(node_id); }
  // The node as get_node_thin hands it out, changing nothing the graph
  // holds (a stub kept as a compact row comes out as a record of the
  // caller's own, not kept; nothing is paged in or cached), or null. Safe
  // under a shared hold of access_mutex().
  NodePtr peek_node(std::string_view node_id) const { return _nodes.peek(node_id); }
  bool has_node(std::string_view node_id) const { return _nodes.contains(node_id); }
  std::size_t node_count() const noexcept { return _nodes.size(); }
  // A copy of the nodes in map order. May hand out stubs (records holding
  // only index fields): never change one in place; use materialized_nodes or
  // get_node for full records.
  std::vector<NodePtr> all_nodes() const { return _nodes.values(); }
  // Full records of the given nodes, each stub paged in first (one storage
  // call); a stub storage cannot fill is left out. Ids not held are skipped.
  std::vector<NodePtr> materialized_nodes(const std::vector<NodePtr>& nodes);
  std::vector<std::string> node_ids() const { return _nodes.keys(); }
  // The live node map; callers only read it.
  const NodeMap& node_map() const noexcept { return _nodes; }
  // The live retrievable set; callers only read it.
  const IdSet& retrievable_ids() const noexcept { return _retrievable_node_ids; }
  std::int64_t retrievable_version() const noexcept { return _retrievable_version; }
  // An immutable copy of the retrievable set, shared between reads until
  // the set's version or size changes. Safe under a shared hold.
  std::shared_ptr<const IdSet> retrievable_ids_snapshot();

  // ---- Update, state transition and removal -------------------------------------------

  // Commits a node the graph holds (changed in place or replaced under the
  // same id): re-indexes it, records it as dirty (and blob-changed when
  // `blob_changed`), tells the change tracker and emits NODE_UPDATED, then
  // NODE_STATE_CHANGED / CLASSIFICATION_CHANGED against the last committed
  // values. `content_rewritten` raises ownership.version by one and forces
  // `blob_changed`. A retirement to HISTORICAL is audited against the
  // supersession contract. Throws NotFoundError ("Node x not found"), and
  // InvalidValueError, before anything changes, for text that is not valid
  // UTF-8 or for a stub (the store cannot save a stub: page the node in with
  // get_node and change that record).
  void update_node(const NodePtr& node, bool blob_changed = true, bool content_rewritten = false);
  // update_node, with NODE_UPDATED emitted only when `announce`: a change
  // that another event already tells of (a derivation stamped on a memory
  // just created) is not told twice.
  void _commit_node(const NodePtr& node, bool blob_changed, bool content_rewritten, bool announce);
  // Sets the state and commits it (not blob-changed); returns the node.
  // Throws NotFoundError.
  NodePtr transition_node_state(std::string_view node_id, NodeState new_state);
  // Removes the node and every edge at it, records the deletions and emits
  // EDGE_REMOVED per edge, then NODE_REMOVED. Null when the id is not held.
  NodePtr remove_node(std::string_view node_id);

  // ---- Edge store -----------------------------------------------------------------------

  // Stores the edge and links its endpoints. Throws InvalidValueError
  // ("Edge with ID x already exists") or NotFoundError ("Source node x not
  // found" / "Target node x not found") before anything changes.
  void add_edge(const EdgePtr& edge, bool emit_created = true);
  EdgePtr get_edge(std::string_view edge_id) const;
  // An edge joining the two nodes in either direction (never a self-loop), or null.
  EdgePtr get_edge_between(std::string_view node_a_id, std::string_view node_b_id) const;
  // Commits an edge the graph holds. Throws NotFoundError ("Edge x not found").
  void update_edge(const EdgePtr& edge, bool blob_changed = true, bool emit_events = true);
  // Sets weight.current (unclamped) and raises weight.peak to it, then
  // update_edge. Throws NotFoundError.
  EdgePtr set_edge_weight(std::string_view edge_id, double new_weight);
  // Removes the edge; null when it is not held.
  EdgePtr remove_edge(std::string_view edge_id);
  bool has_edge(std::string_view edge_id) const { return _edges.contains(edge_id); }
  std::size_t edge_count() const noexcept { return _edges.size(); }
  // The edges in admission order. Edges are held as compact rows; a record
  // is built for each edge that has none and kept until
  // _compact_edge_records finds nobody else holding it.
  std::vector<EdgePtr> all_edges() const { return _edges.values(); }
  // The edge ids in admission order (the order of all_edges), without
  // building a record for any edge.
  std::vector<std::string> edge_ids() const { return _edges.keys(); }
  // Admits stored edges from their values without building records: an
  // edge whose id is held or whose ends are not both in the node map is
  // skipped. Nothing is marked pending and no event is emitted. Answers
  // the number admitted.
  std::size_t _admit_stored_edges(std::vector<EdgeValues>& edges);
  // As _admit_stored_edges of each part in turn, in one pass: the graph
  // ends as those calls leave it. Each part is emptied once its rows are in.
  std::size_t _admit_stored_edges(std::vector<std::vector<EdgeValues>>& parts);
  // Folds the edge records that only the graph holds back into compact
  // rows; the number folded. Runs where the pending sets are cleared.
  std::size_t _compact_edge_records() { return _edges.compact_records(); }
  // Folds the stub records that only the graph holds back into compact
  // rows; the number folded. Runs where the pending sets are cleared.
  std::size_t _compact_node_records() { return _nodes.compact_records(); }
  // The nodes linked to the node (held records, stubs as held).
  std::vector<NodePtr> get_neighbors(std::string_view node_id) const;
  // The edges at the node, either direction.
  std::vector<EdgePtr> get_edges_for_node(std::string_view node_id) const;
  // The same edges, each the record held when one exists, else a record of
  // the caller's own built from its row and not kept: nothing the graph
  // holds changes. Safe under a shared hold.
  std::vector<EdgePtr> peek_edges_for_node(std::string_view node_id) const;
  // The node's degree in the adjacency (a self-link counts twice).
  std::size_t get_connection_count(std::string_view node_id) const { return _graph.degree(node_id); }

  // ---- Demand paging --------------------------------------------------------------------

  // The node's record, paged in when it is a stub and storage has it; null
  // when the graph holds no such node.
  NodePtr _ensure_materialized(std::string_view node_id);
  // As _ensure_materialized, paging up to PREFETCH_MAX_NEIGHBORS stub
  // neighbours in with the node in one storage call.
  NodePtr _ensure_materialized_with_prefetch(std::string_view node_id);
  // Pages the stubs among `node_ids` in with one storage call; the number
  // of records installed.
  std::int64_t _batch_materialize(const std::vector<std::string>& node_ids);
  // Whether the node is a stub that nothing has written, deleted or counted
  // an access on since the pending changes were last cleared: paging its
  // stored record in then sets nothing the graph holds back. False for an
  // absent id and for a record already paged in.
  bool is_untouched_stub(std::string_view node_id) const;
  // Installs stored records of stubs read with the mutex let go (a recall
  // reads and opens them outside it): each record of `loaded` whose id is
  // among `asked` and still an untouched stub (is_untouched_stub) is
  // installed as _batch_materialize installs it. One forgotten, written,
  // counted or paged in meanwhile is left out: its caller pages it in
  // under the mutex as before, if it still wants it. Returns the number
  // installed. Requires the mutex held exclusively.
  std::int64_t install_paged_records(const std::vector<std::string>& asked,
                                     const std::vector<std::pair<std::string, NodePtr>>& loaded);
  // Reads the stored records of the untouched stubs among `node_ids`
  // (is_untouched_stub) as a page-in would install them, without
  // installing them or changing anything else the graph holds: for a
  // reader under a shared hold of the mutex, which hands them to
  // install_paged_records under the exclusive hold later. An id that is
  // not an untouched stub, or whose record the store does not hold, is
  // left out. Storage errors reach the caller. Safe under a shared hold.
  std::vector<std::pair<std::string, NodePtr>> read_stubs_beside(const std::vector<std::string>& node_ids) const;
  // As read_stubs_beside, the listed fields alone (content, confidence,
  // domains): from the store's cheap read of them where it gives them, else
  // from the full record. Keyed by id.
  std::unordered_map<std::string, ListedFields> read_listed_beside(const std::vector<std::string>& node_ids) const;
  // Removes, with the edges at them, the stubs that a page-in did not find
  // and whose row the store no longer holds (a record that did not open and
  // was moved aside, or a row deleted by another process), recording no
  // deletion; a stub whose row is still stored stays. Returns how many
  // went. get_node and the demand-paged boot call it; a stub the store
  // cannot answer for now stays for the next call. Never throws a storage error.
  std::int64_t drop_vanished_stubs();
  // Fills the domain, project and fingerprint indexes of nodes from stored
  // index rows where a node has none; returns the counters "rows_seen",
  // "nodes_indexed", "domains_found", "projects_found",
  // "fingerprints_found", "failures", "not_in_graph".
  // With `between_batches`, the rows are taken a batch at a time, each
  // batch planned from the graph as it then is, and `between_batches` is
  // called after each batch but the last: a caller that lets the graph's
  // mutex go in it and takes it back lets other work in between batches,
  // which the next batch then finds (a node filed, paged in or gone
  // meanwhile is left as it is). The counters cover every batch.
  Json complete_cold_blob_indexes(RowCursor<IndexFieldRow>& rows,
                                  const std::function<void()>& between_batches = {});
  Json complete_cold_blob_indexes(const std::vector<IndexFieldRow>& rows);
  // Files `fingerprint` as the completion of those indexes would file it
  // from the rows of `holder_ids` (the stored nodes whose content has it,
  // ascending): under each of them that is an ACTIVE node here filed under
  // no fingerprint yet. For a write that checks one content before the
  // completion has run; the completion then leaves them as they are.
  // Whether it filed any.
  bool claim_stored_fingerprint(std::string_view fingerprint, const std::vector<std::string>& holder_ids);
  // Ids recorded as holding a full record.
  std::size_t materialized_count() const noexcept { return _materialized_ids.size(); }
  // The hot-node cache's statistics.
  Json cache_stats() const { return _hot_cache.stats(); }

  // ---- Pending changes --------------------------------------------------------------------

  // True when a primary set (dirty or deleted nodes, edges, clusters) holds an id.
  bool has_pending_changes() const;
  // The sets as texts; the same as snapshot_pending_changes().to_changes().
  PendingChanges get_pending_changes() const;
  // The sets as slot copies, for a caller that lets the mutex go before it
  // makes their texts (a flush of hundreds of thousands of pending ids).
  PendingSnapshot snapshot_pending_changes() const;
  // "dirty_nodes", "dirty_edges", "dirty_clusters", "deleted_nodes",
  // "deleted_edges", "deleted_clusters" and "total".
  Json get_pending_change_counts() const;
  void clear_pending_changes();
  // Removes exactly the reported ids from the sets named by the keys. With
  // `compact` false the records built meanwhile are not folded back yet (a
  // caller clearing in many small steps compacts once at the end).
  void clear_persisted_changes(const PersistedIds& persisted, bool compact = true);
  void clear_persisted_changes(const PendingChanges& persisted);
  void mark_node_for_persist(std::string_view node_id);
  void mark_edge_for_persist(std::string_view edge_id);
  // The held records of the dirty ids (stubs as held).
  std::vector<NodePtr> get_dirty_nodes() const;
  std::vector<EdgePtr> get_dirty_edges() const;

  // ---- Access counters ----------------------------------------------------------------------

  // Records an access on the node in memory (count, time, accessibility
  // boost) and marks its counters for the next flush; nothing for an
  // absent id. Never pages.
  void record_node_access(std::string_view node_id);
  // Sets the held node's accessibility without paging it in or storing its
  // record, and marks its counters for the next flush, which writes the
  // accessibility with them; a page-in before that flush keeps the value.
  // For a stub, whose record cannot be stored (a paged-in node is stored
  // with update_node). Throws NotFoundError ("Node x not found") for an id
  // the graph does not hold.
  void update_node_accessibility(std::string_view node_id, double accessibility);
  std::unordered_set<std::string> get_dirty_access_counter_ids() const {
    return _dirty_access_counters.to_unordered_set();
  }
  // How many ids have counters pending.
  std::size_t pending_access_counter_count() const noexcept { return _dirty_access_counters.size(); }
  // The ids removed since a persistence flush began that the graph keeps
  // for that flush; 0 when no flush is under way. Requires the graph mutex.
  std::size_t removal_log_size() const noexcept { return _removals_logged.size(); }
  // Writes the pending counters (access count, last access, accessibility)
  // in one storage call; returns the number of ids taken off the pending set. A storage error reaches the caller and
  // leaves the pending set as it was. Without a graph storage nothing is
  // written and the marks stay.
  std::int64_t flush_access_counters();
  // The counters of the given ids as they stand now, for a caller that
  // writes them itself (the persistence manager, in slices under short
  // holds); ids the graph no longer holds are left out.
  std::vector<CounterUpdate> access_counter_updates(const std::vector<std::string>& node_ids) const;
  // After `written` reached the store: takes off the pending set each of
  // `node_ids` whose node is gone or still holds the values written, and
  // keeps the ones changed meanwhile (their newer values go with the next
  // flush). Returns how many were taken off.
  std::int64_t settle_access_counters(const std::vector<std::string>& node_ids,
                                      const std::vector<CounterUpdate>& written);
  // Closes the graph for its owner: writes the pending access counters
  // (flush_access_counters), so that decay and accesses recorded on memories
  // never saved otherwise outlive the process. The graph stays usable. A
  // storage error reaches the caller. The destructor does the same and logs
  // a failure instead; call close() first, while the store is open, to see it.
  void close();

  // ---- Cross-process synchronisation -------------------------------------------------------

  // Admits nodes that other processes created recently and this graph lacks.
  std::int64_t sync_external_writes(std::int64_t recent_window = 1000, bool heal_edges = false,
                                    bool cheap_gate = false);
  // Adds stored edges of the given nodes that the graph lacks, walking on
  // along incoming edges of type `expand_via` when given.
  std::int64_t sync_external_edges(const std::vector<std::string>& node_ids,
                                   std::optional<RelationshipType> expand_via = std::nullopt,
                                   std::int64_t max_nodes = 10000);
  // Removes the given nodes that storage no longer has (never a dirty one).
  std::int64_t sync_external_deletes(const std::vector<std::string>& node_ids);
  // Removes every held node that storage no longer lists, unless their
  // number exceeds max(min_abort_floor, max_evict_fraction * held).
  std::int64_t reconcile_external_deletes(double max_evict_fraction = 0.02, std::int64_t min_abort_floor = 200);

  // ---- Graph JSON document -------------------------------------------------------------------

  // {"nodes", "edges", "clusters", "cluster_boundaries", "metadata"}.
  // Throws InvalidValueError when a node is a stub that cannot be paged
  // in (it would be written without its content).
  Json to_dict();
  // A new graph built from such a document. Throws the records' validation
  // errors and InvalidValueError for a malformed document. With
  // `options.lenient` a ranged field that drifted is clamped with a warning,
  // as the store reads its own records back.
  static std::unique_ptr<MemoryGraph> from_dict(const Json& data, const ReadOptions& options = {});
  // Writes the document (ASCII-only JSON, `indent` spaces) through a
  // temporary sibling renamed into place, mode 0600; returns `file_path`.
  std::filesystem::path save_to_file(const std::filesystem::path& file_path, int indent = 2, bool ensure_dir = true);
  static std::unique_ptr<MemoryGraph> load_from_file(const std::filesystem::path& file_path);

  // ---- Supersession contract (shared with the semantics) ------------------------------------

  // False exactly when the child (as the node map holds it; nothing is
  // paged in) lists `parent_id` among its derivation sources by a method
  // other than NONE that does not carry the parent's content.
  bool _cascades_from(std::string_view child_id, std::string_view parent_id) const;

  // ---- Semantics ----
  // The graph's semantic half. Its records (ErasureResult, ConnectionResult,
  // ClusterWalk) are defined in "vorna/core/graph_semantics.h"; the members
  // that take a connector, a cluster detector or a retriever are templates
  // whose bodies are in "vorna/core/graph_collaborators.h". None of these
  // members writes to storage: changes are left in the pending-change sets.

  // -- Derivation --
  // Stamps `derived_node`'s provenance with `source_ids` (self-citations
  // dropped, with one warning) and `method`, and links the node to each
  // source the graph holds by a DERIVES_FROM edge unless an edge already
  // joins the two. A node the graph holds is committed as update_node
  // commits it, without NODE_UPDATED (its creation was told), so the
  // derivation reaches the store with the next flush. A derivation recorded
  // again takes back the DERIVES_FROM edges from the node to the sources
  // the earlier one named and this one does not, so that what the node
  // declares and what its edges say stay one. Returns the
  // edges added, in source order. An edge that add_edge refuses is skipped;
  // other errors propagate. Throws InvalidValueError, changing nothing,
  // for a stub the graph holds.
  std::vector<EdgePtr> record_derivation(const NodePtr& derived_node, const std::vector<std::string>& source_ids,
                                         DerivationMethod method,
                                         OriginType origin_type = OriginType::SYSTEM_DERIVED);

  // -- Supersession --
  // Retires `predecessor_id` behind `successor_id`: the predecessor becomes
  // HISTORICAL pointing forward, the successor points back unless it
  // already names a predecessor, and the predecessor's validity window is
  // closed; both are stored through update_node. False for an empty id, a
  // self-supersession, an unknown predecessor, or a successor that declares
  // a derivation from the predecessor that does not carry its content.
  // Throws InvalidValueError when the successor is not in the graph.
  bool supersede(std::string_view predecessor_id, std::string_view successor_id);
  // Ends the predecessor's validity where the successor's begins
  // (observed_at, else created_at) unless it already ends. Stores nothing.
  static void _close_valid_window(MemoryNode& predecessor, const MemoryNode& successor);
  // Closes the supersession contract's window: the names of the breached
  // invariants, in declaration order; the gauges start again at 0.
  std::vector<std::string> check_supersession_invariant();
  // Counts, in the contract's window, every retired (historical) memory
  // whose `superseded_by` names a memory the graph does not hold
  // (dangling_supersessions), and every active memory whose `supersedes`
  // names an active memory with no `superseded_by` that was never retired,
  // its validity window still open (unretired_supersessions), logging each
  // by id: the loaders call it once the store's memories are in, so a torn
  // pair read back from a store is reported, and a memory given back when
  // its latest successor was forgotten (active again beside the earlier
  // ones, which still name it) is not. Reads the stored record of a stub
  // predecessor in such a pair, pages nothing in. The number found.
  // Requires the graph mutex, as every read does.
  std::size_t observe_loaded_supersessions();
  // Whether the memory held as `held` under `node_id` shows a retirement it
  // was given back from: its validity window (a stub's from its stored
  // record, read and not kept) is closed.
  bool _was_retired(const std::string& node_id, const MemoryNode& held) const;
  // Ids of the nodes whose `superseded_by` names `node_id`: from the store
  // when it offers the lookup (a failing lookup gives an empty list),
  // otherwise from the node map in map order. The graph finds a node's
  // pointers by what it filed when the node was added, admitted, paged or
  // last stored through update_node: a pointer changed in place counts once
  // update_node has stored it.
  std::vector<std::string> get_supersession_predecessors(std::string_view node_id);
  // Ids of the nodes whose `supersedes` names `node_id`, in map order, found
  // as get_supersession_predecessors finds them in the node map.
  std::vector<std::string> get_supersession_successors(std::string_view node_id) const;
  // Repairs the supersession links around `node_id` before it is removed
  // other than by forget (a hard expiry), as forget repairs them: the
  // predecessors it retired become ACTIVE again, and the pointers of other
  // nodes that name it are cleared, all stored through update_node. Returns
  // the restored ids. Requires the graph mutex, held on to the removal.
  std::vector<std::string> repair_supersessions_before_removal(std::string_view node_id);

  // -- Cascade and erasure --
  // The node and every node derived from it through content-carrying
  // derivations, breadth first in order of discovery; the given id first.
  // A node's children are found through its DERIVES_FROM edges, then
  // through the derivations the graph filed under its id (in map order):
  // a derivation declared by add_node, update_node, record_derivation or a
  // page-in, and kept while the record is paged out, or by the stored
  // record of a stub, once the boot's index completion has read it
  // (complete_cold_blob_indexes); one changed in place counts once one of
  // those has filed it. Pages stub children in before
  // judging them. Costs what the cascade reaches, not the graph's size,
  // with a plain and with a sealed node map.
  std::vector<std::string> collect_cascade_targets(std::string_view node_id);
  // Erases the stored rows of the nodes and writes the repaired nodes, all or
  // nothing; false when the store refused (and still holds all of it as it
  // was). Called under the graph's access_mutex().
  using StoredErasure =
      std::function<bool(const std::vector<std::string>& node_ids, const std::vector<NodePtr>& repaired)>;
  // Erases the node (and, with `cascade`, its content-carrying derivations)
  // from the graph: crime evidence is kept and reported, supersession links
  // around each erased node are repaired through update_node, and the
  // retrievable-nodes cache is dropped. An unknown id gives an empty result.
  // With `erase_stored`, the erasable targets and the nodes whose links
  // their erasure repairs go to the store through it in one call before any
  // node leaves the graph; when it refuses, the repairs are undone, every
  // erasable target stays in the graph as it was and is listed in
  // `refused_node_ids`.
  struct ErasureResult forget(std::string_view node_id, bool cascade = false,
                              const StoredErasure& erase_stored = {});
  // Whether `data_type_tags` holds the entry "crime_evidence".
  static bool _is_crime_evidence(const MemoryNode& node);

  // -- Index-backed queries (stubs are returned as held; nothing is paged in) --
  // These may hand out stubs; pass their answer to materialized_nodes for
  // full records before changing any of them.
  // Throw NotFoundError for a value outside the enumeration.
  std::vector<NodePtr> get_nodes_by_state(NodeState state) const;
  // A page of that listing: the ids of at most `limit` nodes in `state`,
  // each with its node slot, in ascending slot order from slot `from` on.
  // A node that stays in the state keeps its slot, so pages that resume
  // after the last slot they gave list it exactly once, whatever changes
  // between them. Reads the index only; safe under a shared hold.
  std::vector<std::pair<std::uint32_t, std::string>> state_ids_from(NodeState state, std::uint32_t from,
                                                                    std::size_t limit) const;
  std::vector<NodePtr> get_nodes_by_classification(EpistemicClassification classification) const;
  std::vector<NodePtr> get_active_nodes() const;
  std::vector<NodePtr> get_goal_nodes() const;
  std::vector<NodePtr> get_expectation_nodes() const;
  std::vector<NodePtr> get_capability_nodes() const;
  std::int64_t count_unconsolidated_nodes() const;
  // Ids of that class, stubs included, read from the class index without
  // building or paging in a record. Throws NotFoundError for a value
  // outside the enumeration.
  std::int64_t count_nodes_by_classification(EpistemicClassification classification) const;
  // The same for a state.
  std::int64_t count_nodes_by_state(NodeState state) const;
  // Primary domain -> number of ids, for non-empty buckets, in bucket order.
  std::vector<std::pair<std::string, std::int64_t>> count_nodes_by_primary_domain() const;
  // Ids of the ACTIVE nodes the graph holds that carry one of `domains`.
  std::unordered_set<std::string> get_active_node_ids_in_domains(const std::unordered_set<std::string>& domains) const;
  // A negative or absent `limit` gives the whole list.
  std::vector<NodePtr> get_nodes_by_source_project(std::string_view project,
                                                   std::optional<std::int64_t> limit = std::nullopt) const;
  // Source project -> number of ids, for non-empty buckets, in bucket order.
  std::vector<std::pair<std::string, std::int64_t>> list_source_projects() const;
  // Every retrievable node the graph holds. The same list object is handed
  // out while the retrievable set's version and size stay unchanged.
  std::shared_ptr<const std::vector<NodePtr>> get_retrievable_nodes();
  std::vector<EdgePtr> get_edges_by_type(RelationshipType relationship_type) const;
  std::vector<NodePtr> get_nodes_by_memory_kind(MemoryKind kind) const;
  std::vector<NodePtr> get_episodic_nodes() const;
  std::vector<NodePtr> get_semantic_nodes() const;
  std::vector<NodePtr> get_procedural_nodes() const;
  // Every procedural node.
  std::vector<NodePtr> get_skills() const;
  // Semantic, then procedural nodes whose own spec kinds include "design".
  std::vector<NodePtr> get_design_nodes() const;

  // -- Cluster registry --
  // Throws InvalidValueError ("Cluster with ID x already exists").
  void add_cluster(const ClusterPtr& cluster);
  ClusterPtr get_cluster(std::string_view cluster_id) const;
  // Replaces a registered cluster in place. Throws NotFoundError ("Cluster x not found").
  void update_cluster(const ClusterPtr& cluster);
  bool has_cluster(std::string_view cluster_id) const;
  std::vector<ClusterPtr> list_clusters() const;
  std::size_t cluster_count() const noexcept { return _clusters.size(); }
  // Moves the node into the cluster (out of the cluster its `cluster_id`
  // named). Throws NotFoundError for an unknown node, then an unknown cluster.
  void assign_node_to_cluster(std::string_view node_id, std::string_view cluster_id, bool update_cluster_stats = true);
  // The registered cluster of the node (its registry entry first, else its
  // own cluster_id), or null. Never pages.
  ClusterPtr get_cluster_for_node(std::string_view node_id) const;
  // The held gateway nodes of one registered cluster, or (no or empty id)
  // of the whole graph's gateway index.
  std::vector<NodePtr> get_gateway_nodes(std::optional<std::string_view> cluster_id = std::nullopt) const;
  // Throws InvalidValueError ("Boundary between a and b already exists").
  void add_cluster_boundary(const BoundaryPtr& boundary);
  BoundaryPtr get_cluster_boundary(std::string_view cluster_a, std::string_view cluster_b) const;
  std::vector<BoundaryPtr> list_cluster_boundaries() const;
  // A lazy walk of the live registry (see ClusterWalk).
  class ClusterWalk all_clusters() const;
  // Runs a new `Detector(*this, config)` and returns its detect(clear_existing).
  template <class Detector, class Config = void>
  std::int64_t auto_cluster(const Config* config = nullptr, bool clear_existing = true);
  // Connected components of the adjacency, one id set per component.
  std::vector<std::unordered_set<std::string>> get_clusters() const;

  // -- Connection strengthening, co-access and decay --
  // Strengthens the edge joining the two nodes (either direction, any
  // type) by `amount`, or creates a SEMANTIC "co_access" edge when there is
  // none and `create_if_missing`. True when an edge was found or created.
  bool strengthen_connection(std::string_view node_a_id, std::string_view node_b_id, double amount = 0.1,
                             bool create_if_missing = false);
  // strengthen_connection for every pair (i < j) of the list, in order; the
  // number of pairs for which it returned true.
  std::int64_t record_co_access(const std::vector<std::string>& node_ids, double amount = 0.05,
                                bool create_if_missing = false);
  // Lowers every edge's weight by `decay_amount` down to `minimum_weight`
  // (an edge below the floor is raised to it), or removes the edges below
  // the floor when asked. Returns (edges decayed, edges removed).
  std::pair<std::int64_t, std::int64_t> decay_unused_connections(double decay_amount = 0.01,
                                                                 double minimum_weight = 0.1,
                                                                 bool remove_below_minimum = false);

  // -- Connect-on-add and the retrieve entries (bodies in graph_collaborators.h) --
  // Asks the connector for new edges of the node against every other node
  // and adds them. Throws NotFoundError for an unknown node.
  template <class Connector, class Context = void>
  struct ConnectionResult connect_node(std::string_view node_id, Connector& connector,
                                       const Context* context = nullptr);
  // Adds the node and connects it; a node refused as a duplicate yields
  // the active holder (or the node) with an empty result.
  template <class Connector, class Context = void>
  std::pair<NodePtr, struct ConnectionResult> add_and_connect_node(const NodePtr& node, Connector& connector,
                                                                   const Context* context = nullptr);
  // One recall of `query` over this graph.
  template <class Retriever, class Context = void>
  auto retrieve(const std::string& query, Retriever& retriever, const Context* context = nullptr);
  // One recall seeded from the node. Throws NotFoundError for an unknown id.
  template <class Retriever, class Context = void>
  auto retrieve_related(const std::string& node_id, Retriever& retriever, const Context* context = nullptr);

  // -- Search (records as held; nothing is paged in) --
  std::vector<NodePtr> search_by_content(std::string_view query, bool case_sensitive = false,
                                         bool retrievable_only = true) const;
  std::vector<NodePtr> search_by_domain(std::string_view domain, bool retrievable_only = true) const;
  std::vector<NodePtr> search_by_entities(const std::vector<std::string>& entities, bool match_all = false,
                                          bool retrievable_only = true) const;
  std::vector<NodePtr> search_by_session(std::string_view session_id, bool retrievable_only = true) const;
  // Skills whose `capability` field (a host node class's) has a matching name.
  std::vector<NodePtr> get_skills_by_name(std::string_view name_query, bool case_sensitive = false) const;

  // -- Similarity, embedding coverage and degree --
  // Exact scan of the held embeddings: (node, (cosine + 1) / 2) at or above
  // `threshold`, best first, at most `top_k`. Throws InvalidValueError
  // ("Embedding dimensions don't match: a vs b") for a candidate of
  // another length.
  std::vector<std::pair<NodePtr, double>> search_by_similarity(const std::vector<double>& query_embedding,
                                                               std::int64_t top_k = 10, double threshold = 0.0,
                                                               bool retrievable_only = true) const;
  // The same search with the node's own embedding (paged in when a stub).
  // Throws NotFoundError for an unknown node and InvalidValueError
  // ("Node x has no embedding").
  std::vector<std::pair<NodePtr, double>> find_similar_to_node(std::string_view node_id, std::int64_t top_k = 10,
                                                               double threshold = 0.0, bool exclude_self = true,
                                                               bool retrievable_only = true);
  std::vector<NodePtr> get_nodes_with_embeddings() const;
  // Materialized nodes without an embedding in memory.
  std::vector<NodePtr> get_nodes_without_embeddings() const;
  // Stubs outside the embedding index: whether they have one is unknown.
  std::int64_t count_nodes_unjudged_for_embedding() const;
  // (node id, degree), highest first (ties in adjacency order), at most `limit`.
  std::vector<std::pair<std::string, std::int64_t>> get_most_connected_nodes(std::int64_t limit = 10) const;

  // -- Contradictions and epistemic integrity --
  std::vector<NodePtr> get_facts() const;
  std::vector<NodePtr> get_assumptions() const;
  std::vector<NodePtr> get_speculations() const;
  std::vector<NodePtr> get_contested_nodes() const;
  std::vector<EdgePtr> get_contradiction_edges() const;
  // (source node, target node, edge) of every contradiction edge between
  // two facts. Pages the ends in.
  std::vector<std::tuple<NodePtr, NodePtr, EdgePtr>> find_fact_contradictions();
  // {"valid": bool, "violations": [...]}; changes nothing but paging.
  Json validate_epistemic_integrity();
  // Settles a contradiction edge for `winner_id`: the loser is superseded
  // by the winner and records a contradiction (when `demote_loser`), the
  // winner's contradiction count returns to 0, both are stored and the edge
  // is removed. False, changing nothing, for an unknown or non-contradiction
  // edge, a winner that is neither end or an end the graph does not hold.
  bool resolve_contradiction(std::string_view edge_id, std::string_view winner_id, bool demote_loser = true);
  // Demotes both ends of every fact-versus-fact contradiction to
  // assumptions with one more recorded contradiction; an ACTIVE or
  // CONTESTED end becomes CONTESTED, other states are kept. Returns the
  // ids, two per contradiction.
  std::vector<std::string> demote_contradicted_facts();
  // Retrievable nodes never verified, or verified more than
  // `max_age_hours` ago (facts only when `include_facts`).
  std::vector<NodePtr> get_nodes_needing_verification(double max_age_hours = 24.0, bool include_facts = true) const;

  // -- Deduplication sweep --
  // Groups the ACTIVE nodes by content fingerprint and, unless `dry_run`,
  // retracts every copy but the best connected of each group. Returns
  // {"groups_found", "nodes_retracted", "would_retract", "dry_run", "details"}.
  Json deduplicate_sweep(bool dry_run = true);
  // ---- end semantics ----

  // ---- Read access for collaborators ----------------------------------------------------

  // Ids whose node record is held in full (paged in or admitted full).
  const IdSet& materialized_ids() const noexcept { return _materialized_ids; }
  // Number of edges indexed at the node (either end, a self-loop once).
  std::size_t edge_count_at(std::string_view node_id) const;
  // Ids of the edges indexed at the node, in edge slot order.
  std::vector<std::string> edge_ids_at(std::string_view node_id) const;
  // Content fingerprint -> the node that holds that content.
  const FingerprintMap& content_fingerprints() const noexcept { return _content_fingerprints; }

 private:
  friend class clustering::ClusterDetector;
  friend class MaterializationRelease;
  friend class MaterializationReleasePolicy;
  friend class server::VornaEngine;
  friend class storage::AutoPersistManager;
  friend struct MemoryGraphTestPeer;

  // Runs `f(key, set)` for each of the twelve pending-change sets in the
  // order get_pending_changes lists them. The one list of those sets.
  template <class Graph, class F>
  static void for_each_pending_set(Graph& graph, F&& f);
  // Empties every node and edge index (not the maps themselves) and moves
  // the retrievable set's version on.
  void _clear_indexes();
  // Lets the interners release the ids no index, pending set or adjacency
  // holds any more. Called where no operation is half done.
  void _release_unused_ids();

  // ---- State -------------------------------------------------------------------------------

  IdInternerPtr _node_names;  // slots of node ids for every node IdSet
  IdInternerPtr _edge_names;  // slots of edge ids for every edge IdSet

  Adjacency _graph;
  std::shared_ptr<InMemoryEncryptionManager> _encryption_manager;
  NodeMap _nodes;
  // Edges as compact rows by edge slot (records built on demand).
  mutable EdgeTable _edges;
  OrderedMap<std::string, ClusterPtr> _clusters;
  OrderedMap<BoundaryKey, BoundaryPtr, StringPairHash> _cluster_boundaries;
  OrderedMap<std::string, std::string> _node_to_cluster;
  InvariantContract _supersession_contract;

  IdSet _dirty_nodes;
  IdSet _added_nodes;
  IdSet _dirty_edges;
  IdSet _added_edges;
  IdSet _blob_changed_edges;
  std::unordered_set<std::string> _dirty_clusters;
  IdSet _classification_changed_nodes;
  IdSet _state_changed_nodes;
  IdSet _blob_changed_nodes;
  IdSet _deleted_nodes;
  IdSet _deleted_edges;
  std::unordered_set<std::string> _deleted_clusters;
  // While a flush of the persistence driver runs (from its snapshot of the
  // pending sets to the end of its node pass), the ids removed since its
  // last slice, oldest first: the slice takes the forgets made meanwhile
  // from here instead of looking over every pending deletion. Set, read
  // and emptied by that flush under the graph mutex; a flush cut short
  // leaves it to the next one, which empties it at its snapshot.
  bool _logging_removals = false;
  std::vector<std::string> _removals_logged;

  EnumMap<NodeState, IdSet> _nodes_by_state;
  EnumMap<EpistemicClassification, IdSet> _nodes_by_classification;
  EnumMap<MemoryKind, IdSet> _nodes_by_kind;
  EnumMap<RelationshipType, IdSet> _edges_by_type;
  // The nodes whose supersession pointers name each id, filed as the node
  // indexes are: a forget finds the links around a memory without walking
  // every node.
  SupersessionLinks _supersession_links;
  // The nodes whose declared derivation names each id, filed as the node
  // indexes are: a cascade finds what was derived from a memory without
  // walking every node.
  DerivationLinks _derivation_links;
  // Edge slots at each node slot.
  EdgesByNode _edges_by_node;
  IdSet _retrievable_node_ids;
  std::int64_t _retrievable_version = 0;
  IdSet _nodes_with_embeddings;
  IdSet _gateway_node_ids;
  OrderedMap<std::string, IdSet> _nodes_by_spec_kind;
  OrderedMap<std::string, IdSet> _nodes_by_source_project;
  IdSet _unconsolidated_node_ids;
  OrderedMap<std::string, IdSet> _nodes_by_primary_domain;
  OrderedMap<std::string, IdSet> _nodes_by_any_domain;
  // Per-node values by node slot.
  SharedNodeSlotMap<std::vector<std::string>, TextListHash> _domains_by_node;
  SharedNodeSlotMap<std::string> _primary_domain_by_node;
  SharedNodeSlotMap<std::string> _source_project_by_node;
  NodeSlotMap<NodeState> _node_state_snapshot;
  NodeSlotMap<EpistemicClassification> _node_classification_snapshot;

  std::shared_ptr<ChangeTracker> _change_tracker;
  SharedSlot<embeddings::EmbeddingService> _embedding_service;
  SharedSlot<const embeddings::EmbeddingProvider> _embedding_provider;
  std::optional<std::string> _client_project;
  std::shared_ptr<events::EventBus> _event_bus;
  // The ids among `node_ids` that are untouched stubs (is_untouched_stub).
  std::vector<std::string> _untouched_stubs_among(const std::vector<std::string>& node_ids) const;
  std::shared_ptr<GraphStorage> _graph_storage;
  IdSet _materialized_ids;
  HotNodeCache _hot_cache;
  std::shared_ptr<ProjectionHooks> _projection_layer;
  // Every ACTIVE node whose content has a fingerprint is filed under it,
  // beside the other nodes holding the same content (a stub once its
  // fingerprint is known: from its row, its stored index fields or the
  // store's look-up by content).
  FingerprintMap _content_fingerprints;
  // The fingerprint each node in _content_fingerprints is filed under.
  NodeSlotMap<Fingerprint> _fingerprint_by_node;
  IdSet _dirty_access_counters;

  // ---- Semantics ----
  // The retrievable-node list handed out under one (version, size) key.
  struct RetrievableNodesCache {
    std::int64_t version = 0;
    std::size_t size = 0;
    std::shared_ptr<const std::vector<NodePtr>> nodes;
  };
  std::optional<RetrievableNodesCache> _retrievable_cache;
  // Clusters added through add_cluster; a cluster walk fails when it moves.
  std::uint64_t _cluster_additions = 0;

  // Makes the retired predecessors of `erased_id` (outside `also_erasing`)
  // active again and clears its successor's back pointer, both through
  // update_node. Returns the restored ids; appends the cleared successor
  // to `cleared_ids`.
  // Ids of the nodes the map holds whose `superseded_by` (`successors`
  // false) or `supersedes` (`successors` true) is `target`, in map order,
  // from the link index (the sealed map form is walked).
  std::vector<std::string> _nodes_pointing_at(std::string_view target, bool successors) const;
  std::vector<std::string> _repair_inbound_supersessions(const std::string& erased_id,
                                                         const std::unordered_set<std::string>& also_erasing,
                                                         std::vector<std::string>& cleared_ids);
  // Clears the `supersedes` pointers that still name `erased_id`; the ids changed.
  std::vector<std::string> _clear_outbound_supersedes(const std::string& erased_id,
                                                      const std::unordered_set<std::string>& also_erasing);
  // The nodes held under the ids of `bucket` (a copy is walked), in its order.
  std::vector<NodePtr> nodes_of_bucket(const IdSet& bucket) const;
  // The nodes of the spec-kind bucket `kind` (none without a bucket).
  std::vector<NodePtr> nodes_of_spec_kind(std::string_view kind) const;
  // Node, candidates and existing edges of one connection pass.
  struct ConnectionInputs {
    NodePtr node;
    std::vector<NodePtr> candidates;
    std::vector<EdgePtr> existing_edges;
  };
  ConnectionInputs connection_inputs(std::string_view node_id);
  // Adds the connector's proposed edges in order; the first failure propagates.
  void add_connection_edges(const std::vector<EdgePtr>& edges);
  // Throws NotFoundError ("Node x not found") unless the node map holds the id.
  void require_node_held(std::string_view node_id) const;
  // ---- end semantics ----

  // Installs a record loaded for `node_id` in place of `stub` (null when the
  // map holds none).
  void install_loaded(const std::string& node_id, const NodePtr& stub, const NodePtr& loaded);
  // Stub test: a record whose materialized flag is false.
  static bool is_stub(const MemoryNode& node) noexcept { return !node._materialized; }
  // The ACTIVE node holding `stripped` (the node's stripped content) under
  // the node's domain set, among every node filed under its fingerprint
  // (each paged in when a stub), or null. With several, the one of the
  // lowest slot.
  NodePtr duplicate_holder(const MemoryNode& node, const std::string& stripped);
  // Files the node at `slot` under `fingerprint` in _content_fingerprints
  // and _fingerprint_by_node, in place of another fingerprint it was filed
  // under; whether its entry is new. A text that is no fingerprint files
  // nothing.
  bool _file_fingerprint(std::uint32_t slot, std::string_view fingerprint);
  // Takes the node at `slot` out of both fingerprint maps.
  void _unfile_fingerprint(std::uint32_t slot);
  // The counters of a blob-index completion (graph_paging.cc).
  struct ColdBlobCounts;
  // Fills what the row adds for the node held at `slot` (ColdBlobCounts'
  // ABSENT for a row whose node is not held); `active` tells whether that
  // node is ACTIVE. The texts it keeps are moved out of the row.
  void complete_cold_blob_row(IndexFieldRow& row, std::uint32_t slot, bool active, ColdBlobCounts& counts);
  // Gives the stub held for the row's node the row's expiry (time and
  // policy) and streaming decay rate, which a stub row does not carry;
  // nothing for a paged-in node, and neither for a stub that has one, a time
  // that does not read or a rate outside 0.0 .. 1.0.
  void apply_stored_expiry(const IndexFieldRow& row);
  // Files the stub held for the row's node under the sources its stored
  // record declares; nothing for a paged-in node or one filed already.
  void file_stored_derivation(const IndexFieldRow& row);
  // apply_stored_expiry and complete_cold_blob_row for each row in order;
  // the rows are left empty.
  void complete_cold_blob_rows(std::vector<IndexFieldRow>& rows, ColdBlobCounts& counts);
  // complete_cold_blob_rows of a batch large enough that its steps pay for
  // threads; it fills what the rows in order one by one would.
  void complete_large_cold_blob_batch(std::vector<IndexFieldRow>& rows, ColdBlobCounts& counts);
  void reset_projection_read_models();
  void remove_edge_from_sets(const std::string& edge_id);
  // The edge slots at the node (a copy), or none for an unknown id.
  std::vector<std::uint32_t> edge_slots_at(std::string_view node_id) const;
  // Links the held edge slot's ends in the adjacency and files it in the indexes.
  void link_and_index_edge(std::uint32_t edge_slot);
  // _admit_stored_edges of a batch of `count` rows, large enough that its
  // steps pay for threads.
  std::size_t admit_large_edge_batch(std::vector<std::vector<EdgeValues>>& parts, std::size_t count);
  // add_node; `stamp_project` false keeps the node's own source project.
  bool admit_node(const NodePtr& node, bool skip_dedup, bool emit_created, bool stamp_project);
  // The admission's changes after its checks, for a node whose id has the
  // interned slot `slot` and that the node map holds already.
  void enter_admitted(const NodePtr& node, std::uint32_t slot, std::optional<std::string> fingerprint);
  // enter_admitted of a stub the node map holds as a row of `values`.
  void enter_admitted_stub(std::string_view id, const StubTable::Row& values, std::uint32_t slot,
                           std::optional<std::string> fingerprint);
  // Removes a node that storage no longer holds, recording no deletion.
  void evict_ghost(const std::string& node_id);

  // Keeps the backend and reads through `view` (both null, or the same store).
  void attach_storage_backend(std::shared_ptr<storage::StorageBackend> backend, std::shared_ptr<GraphStorage> view);
  std::shared_ptr<storage::StorageBackend> _storage_backend;
  // (version, size) of the retrievable set and its copy.
  struct RetrievableSnapshot {
    std::int64_t version = 0;
    std::size_t size = 0;
    std::shared_ptr<const IdSet> ids;
  };
  std::optional<RetrievableSnapshot> _retrievable_ids_snapshot_cache;
  // Guards the snapshot cache, which readers under a shared hold fill; a
  // leaf, held only to read or replace it.
  mutable std::mutex _snapshot_mutex;
  std::optional<std::int64_t> _sync_disk_count;
  // Stubs whose only pending write is their admission: paging them in
  // replaces that write; any later write keeps them dirty.
  IdSet _stub_admission_dirty;
  // Stubs a page-in asked for and did not get, for drop_vanished_stubs.
  std::unordered_set<std::string> _missed_stub_ids;
  mutable SharedRecursiveMutex _access_mutex;
  // Taken from a process-wide counter at construction.
  static std::uint64_t next_instance_id() noexcept;
  const std::uint64_t _instance_id = next_instance_id();
  std::shared_ptr<const char> _liveness = std::make_shared<const char>('\0');
  // Frees a large edge batch's values once its rows are in: the admission's
  // caller has no use for them and need not wait for the kernel to take
  // their pages back.
  BackgroundRelease _released_edge_values{"vorna-edge-free"};
};

// "MemoryGraph(nodes=N, edges=M)".
std::string to_string(const MemoryGraph& graph);

// The graph's retrievable-id snapshot.
inline std::shared_ptr<const IdSet> retrievable_id_snapshot(MemoryGraph& graph) {
  return graph.retrievable_ids_snapshot();
}

// Stub authority: the loaded record takes the stub's state, supersession
// links and (both records carry one) epistemic classification.
void _apply_stub_authority(const MemoryNode& stub, MemoryNode& full_node);

}  // namespace vorna::core
