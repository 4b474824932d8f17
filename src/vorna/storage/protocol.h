#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorna/base/error.h"
#include "vorna/base/time.h"
#include "vorna/core/graph_storage.h"
#include "vorna/core/graph_stub_table.h"

namespace vorna {
class Clock;
}

namespace vorna::core {
class MemoryNode;
class MemoryEdge;
struct EdgeValues;
class MemoryGraph;
struct NodeClass;
}  // namespace vorna::core

namespace vorna::storage {

using NodePtr = std::shared_ptr<core::MemoryNode>;
using EdgePtr = std::shared_ptr<core::MemoryEdge>;

// The records the graph reads through its view of a store, declared on the
// graph's side.
using core::CounterUpdate;
using core::IndexFieldRow;
using core::RowCursor;

// A write that can never succeed however often it is repeated (for example a
// plaintext record aimed at an encrypted store). A persistence driver that
// receives it halts instead of retrying; the changes stay pending in memory.
class PermanentPersistError : public StateError {
 public:
  using StateError::StateError;
};

// The fewest characters of stripped content for which a content fingerprint
// is harvested into an IndexFieldRow.
inline constexpr std::size_t MIN_FINGERPRINT_CONTENT_LEN = 10;

// What get_metadata answers: a snapshot of the store at the moment of the
// call. A plain record; each call builds a new one.
struct StorageMetadata {
  std::string backend_type;  // "sqlite" or "json"
  std::optional<std::string> path;
  std::int64_t node_count = 0;
  std::int64_t edge_count = 0;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> last_modified;
  std::string version = "1.0.0";
  std::map<std::string, std::string> extra;  // backend-specific facts, e.g. "journal_mode"

  // The eight keys "backend_type", "path", "node_count", "edge_count",
  // "created_at", "last_modified", "version", "extra", in that order; times
  // as ISO-8601 text with "+00:00", absent values as null.
  nlohmann::ordered_json to_dict() const;
};

// One node of the boot's stub pass: its stub record, or the values that
// stand for it, and what the pass learns beside it.
struct BootStub {
  NodePtr node;  // null when `values` stand for the record, or when the node class refused the stub
  // When `compact`: the stub's values, which the graph takes as its row
  // without a record being made (StubTable::record_of gives the record).
  core::StoredStub values;
  bool compact = false;
  bool never_accessed = false;  // the stored row holds no last access
  bool has_spec = false;        // the stored row says the node holds a spec

  // The stub's id; null when the node class refused it.
  const std::string* id() const noexcept;
};

// One task handed out by staging_drain.
struct StagedTask {
  std::string task_id;
  std::int64_t priority = 0;
  std::int64_t insertion_order = 0;
  std::string task_json;
  bool operator==(const StagedTask&) const = default;
};

// (node id, forgotten-at time text), as written.
using TombstoneEntry = std::pair<std::string, std::string>;

// A tombstone as read back.
struct Tombstone {
  std::string id;
  std::string forgotten_at;
  bool operator==(const Tombstone&) const = default;
};

// (node id, vector).
using EmbeddingEntry = std::pair<std::string, std::vector<float>>;

// The stored vectors a walk holds, as one block of rows: the vectors of
// `dimension` values in `rows` (row i is ids[i]'s, ids.size() rows of room
// `capacity` rows; rows past the last id hold zeros), and in `others` every
// vector of another length, each in the walk's order among those. Together
// they are what the walk would hand out entry by entry, in its order once
// both are merged by id.
struct EmbeddingTable {
  std::vector<std::string> ids;
  std::size_t dimension = 0;
  std::unique_ptr<float[]> rows;
  std::size_t capacity = 0;
  std::vector<EmbeddingEntry> others;
};

// Nodes fetched by id, in the order the ids were asked for; an id that is not
// stored is absent, an id asked twice appears once.
using NodeBatch = std::vector<std::pair<std::string, NodePtr>>;

template <class T>
using RowCursorPtr = std::unique_ptr<RowCursor<T>>;

// A walk over the stored vectors that holds them in one block of rows: its
// taker adopts that block where it would copy each vector handed out.
class EmbeddingTableCursor : public RowCursor<EmbeddingEntry> {
 public:
  // What next() has still to hand out, once, as a table; next() hands out
  // nothing after. Nothing once next() has handed out a vector.
  virtual std::optional<EmbeddingTable> take_table() = 0;
};

// A cursor that yields nothing.
template <class T>
class EmptyCursor final : public RowCursor<T> {
 public:
  std::optional<T> next() override { return std::nullopt; }
};

// Options of the whole-store walks.
// Hands each row of a set of index-field rows to the function it is given,
// once, in no set order, during the call.
using IndexRowVisit = std::function<void(const std::function<void(const IndexFieldRow&)>&)>;

struct WalkOptions {
  std::int64_t batch_size = 2000;  // rows read per page
  // For a walk over every stored vector: above 0, a store that can read
  // its file in rowid parts on connections of their own reads and opens
  // the vectors there on that many threads, and hands them out in the
  // order the paged walk gives. 0 for the paged walk alone.
  std::size_t threads = 0;
  // Asked between rows by a read on several threads: once stop is
  // requested it gives up and hands out nothing more.
  std::stop_token stop = {};
  // Optional: called once by a read on several threads, on the thread that
  // met it, at the first stored vector it reads, before anything is handed
  // out. Must not throw.
  std::function<void()> on_first_vector = nullptr;
  // Optional, for a walk over the index fields: a store that opens every
  // row before it hands the first out (the encrypted store's ranged read)
  // hands them here first, once they are all opened and none failed, each
  // once and in no set order, on the walk's thread with no lock held; the
  // rows are valid during the call only. Not called by a walk that opens
  // its rows as it goes. Must not throw.
  std::function<void(const IndexRowVisit&)> on_rows_opened = nullptr;
};

// The warm-up a demand-paged boot chose and left to its caller: the stubs
// it would have paged in, each once, the recently read ones first.
struct DeferredWarmup {
  std::vector<std::string> ids;
  std::size_t recent = 0;     // how many of `ids` were chosen as recently read
  std::size_t goal_tree = 0;  // how many as dependencies of goals
};

// Options of the demand-paged boot.
struct DemandPagedOptions {
  // False skips the warm-up of recently used nodes and goal dependencies.
  bool extended_warmup = true;
  // When set (and extended_warmup is true) the boot chooses the warm-up's
  // nodes, at its own clock reading, into this and pages none of them in:
  // the caller runs run_deferred_warmup once the graph is its own.
  DeferredWarmup* deferred_warmup = nullptr;
  // When set, the boot leaves the completion of the domain, source-project
  // and content-fingerprint indexes from the stored index fields to its
  // caller and says here whether there is one to run: the caller then runs
  // complete_deferred_blob_indexes before anything reads or changes those
  // indexes or pages a node in. A boot that pages spec nodes in completes
  // them itself (false here), before those nodes, as without the option.
  bool* deferred_blob_indexes = nullptr;
  // Wall time (the warm-up cutoff) and the monotonic phase timings; the
  // system clock when null.
  const Clock* clock = nullptr;
};

// The index fields of one stored node payload (see harvest_index_fields).
struct HarvestedIndexFields {
  std::vector<std::string> domains;
  std::optional<std::string> source_project;
  std::optional<std::string> content_fingerprint;
  // The "temporal" map's "expires_at" and "expiration_policy" when they are texts.
  std::optional<std::string> expires_at = std::nullopt;
  std::optional<std::string> expiration_policy = std::nullopt;
  // The "temporal" map's "streaming_decay_rate" when it is a number (an
  // integer too large for 64 bits excepted).
  std::optional<double> streaming_decay_rate = std::nullopt;
  // The texts of the "provenance" map's "derived_from" when it is a list.
  std::vector<std::string> derived_from = {};
  bool operator==(const HarvestedIndexFields&) const = default;
};

// Pages in the stubs of a warm-up that the boot of `graph` deferred, in one
// storage call, leaving out every node that is no longer an untouched stub
// (MemoryGraph::is_untouched_stub): one a client has read, written, counted
// an access on or removed keeps what the graph holds. A stub whose record
// does not open leaves the graph, as at boot. Logs the boot's warm-up line.
// Requires the graph's access_mutex() held, and that no writer changes a
// node between its graph and its store write meanwhile. Returns the number
// of records paged in; storage errors pass. `clock` times it (the system
// clock when null).
std::int64_t run_deferred_warmup(core::MemoryGraph& graph, const DeferredWarmup& warmup,
                                 const Clock* clock = nullptr);

// Throws InvalidValueError when the node's id or content is not UTF-8: a
// store takes no text it could not read back. Every node write of a store
// calls it before anything is written.
void require_storable_text(const core::MemoryNode& node);

// A store's automatic checkpoint held back (StorageBackend::hold_checkpoints)
// until this is destroyed. Move-only; an empty one holds nothing back.
class CheckpointHold {
 public:
  CheckpointHold() = default;
  explicit CheckpointHold(std::function<void()> release) : _release(std::move(release)) {}
  ~CheckpointHold() {
    if (_release) _release();
  }
  CheckpointHold(CheckpointHold&& other) noexcept : _release(std::exchange(other._release, nullptr)) {}
  CheckpointHold& operator=(CheckpointHold&&) = delete;
  CheckpointHold(const CheckpointHold&) = delete;
  CheckpointHold& operator=(const CheckpointHold&) = delete;

 private:
  std::function<void()> _release;  // noexcept
};

// The one interface through which the graph, the engine, the persistence
// driver and the store tools reach a store. A backend is open from its
// construction until close(). The contract keeps no state and takes no
// lock: a backend shared between threads serialises its own work. The
// operations with a body here are defaults that a minimal backend inherits;
// they answer a constant, never fail and touch no shared state. The
// algorithms written once here (graph load and save, the demand-paged boot,
// JSON export and import, the searches) use only the contract's own
// operations and catch nothing.
//
// A graph booted from a backend keeps the backend for paging: when the
// backend is owned by a std::shared_ptr the graph shares that ownership;
// otherwise the caller keeps the backend alive while the graph lives. The
// contract is also the graph's view of the store (core::GraphStorage): its
// node reads, counter writes and predecessor lookup are that view's.
class StorageBackend : public std::enable_shared_from_this<StorageBackend>, public core::GraphStorage {
 public:
  virtual ~StorageBackend() = default;

  // ---- nodes ----
  // Stores the node under its id, replacing a stored node with that id.
  // False when the backend refuses the write; PermanentPersistError when the
  // write can never succeed.
  virtual bool save_node(const NodePtr& node) = 0;
  // The stored node, or null when no node has that id.
  virtual NodePtr load_node(const std::string& node_id) = 0;
  // Removes the node and every edge touching it; false when none was stored.
  virtual bool delete_node(const std::string& node_id) = 0;
  virtual bool node_exists(const std::string& node_id) = 0;
  // One load_node per id, in the order given; ids not stored are left out,
  // an id given twice appears once. A backend may fetch them in one query.
  virtual NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids);
  // Sets stored access counts and last-access times; the number of nodes updated.
  virtual std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates);
  // The store's one-query lookup of supersession predecessors, or null when
  // it has none (the graph then scans its node map). The graph's storage
  // adapter forwards it.
  virtual core::SupersessionPredecessorLookup* supersession_predecessor_lookup() { return nullptr; }
  // While the returned hold lives, no commit of the store copies its log
  // back into its file (the automatic checkpoint, a second or more on a
  // large store); the copy is left to checkpoint_beside_writes. For a caller
  // that writes under a lock other threads wait for (a flush's slice under
  // the graph mutex). Holds nest. By default nothing is held back.
  virtual CheckpointHold hold_checkpoints() { return {}; }
  // Copies back the log that commits made under a hold grew past the
  // automatic checkpoint's mark, beside the store's reads and writes (it
  // waits for none of them), and lets the log begin again: the last few
  // frames are copied under the store's own lock, taken briefly. Called
  // holding no lock that others wait for.
  // By default nothing to do.
  virtual void checkpoint_beside_writes() {}
  // Runs `body` on the calling thread with the node and edge writes it
  // makes through this backend (saves and deletions) landing together: one
  // commit once it returns, in place of one per write, for a caller that
  // writes many records under a lock other threads wait for. True when
  // that commit was made. False when it failed, or when the store ended
  // the transaction before the body was done (a full disk): then nothing
  // the body wrote is stored, whatever each write answered, and the writes
  // made after such an end answer false rather than land on their own.
  // Raises what the store raised, having run nothing of the body, when the
  // transaction cannot begin (a closed store, a write lock another
  // connection held past the busy wait). An error of the body undoes its
  // writes and propagates. Inside a
  // transaction the calling thread already has open, the writes join it
  // and the commit is its owner's (true). By default the body just runs,
  // each write landing on its own, and the answer is true.
  virtual bool write_together(const std::function<void()>& body) {
    body();
    return true;
  }
  // Why the last write_together that answered false failed, in the store's
  // words (a full disk: "database or disk is full"); empty when the store
  // cannot tell. The store logs such a failure only at debug level: the
  // caller reports it, once for however many bodies failed alike. Any
  // thread's last such call. By default empty.
  virtual std::string write_together_failure() { return {}; }

  // ---- staging queue: a persistent priority queue offered to hosts ----
  virtual bool staging_enqueue(const std::string& task_id, std::int64_t priority,
                               std::int64_t insertion_order, const std::string& task_json,
                               const std::string& created_at);
  // Removes and answers up to `max_items` tasks, ascending priority, ties by
  // ascending insertion order.
  virtual std::vector<StagedTask> staging_drain(std::int64_t max_items = 10);
  virtual std::int64_t staging_count();
  virtual std::int64_t staging_clear();

  virtual std::vector<NodePtr> load_all_nodes() = 0;
  virtual std::int64_t count_nodes() = 0;
  // Ids of the at most `limit` most recently created nodes.
  virtual std::unordered_set<std::string> get_recent_node_ids(std::int64_t limit = 1000);

  // ---- edges ----
  virtual bool save_edge(const EdgePtr& edge) = 0;
  virtual EdgePtr load_edge(const std::string& edge_id) = 0;
  virtual bool delete_edge(const std::string& edge_id) = 0;
  virtual bool edge_exists(const std::string& edge_id) = 0;
  virtual std::vector<EdgePtr> load_all_edges() = 0;
  // Every edge load_all_edges gives, in the same order, as values without
  // records (the boot's form), cut into consecutive lists, so that a reader
  // that gathers them in parts hands them over without joining them into
  // one. The default reads load_all_edges into one list.
  virtual std::vector<std::vector<core::EdgeValues>> load_edge_value_parts();
  // The values of load_edge_value_parts joined into one list.
  std::vector<core::EdgeValues> load_all_edge_values();
  virtual std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) = 0;
  virtual std::int64_t count_edges() = 0;

  // ---- bulk and whole-store ----
  virtual std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) = 0;
  virtual std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) = 0;
  // Removes every node and edge; false when the store failed.
  virtual bool clear_all() = 0;
  // Compacts the store; false when compaction failed.
  virtual bool vacuum();

  // ---- erasure ----
  // Deletes the stored rows of `node_ids` (each with every edge touching it),
  // writes `repaired`, the nodes whose links the erasure changes, and records
  // `tombstones` (as record_tombstones does). Answers the number of node rows
  // deleted, or nothing when the store refused; a backend with transactions
  // makes all of it one transaction, so that a refusal or a death at any
  // point keeps every row as it was with no tombstone, or leaves the rows
  // gone with their tombstones. An id the store never held is no refusal.
  // The default deletes and writes one call at a time, stops at the first
  // refusal, and then records the tombstones (a failure of that last write
  // is logged as record_forget_tombstones logs it, and the erasure stands).
  virtual std::optional<std::int64_t> erase_nodes(const std::vector<std::string>& node_ids,
                                                  const std::vector<NodePtr>& repaired,
                                                  const std::vector<TombstoneEntry>& tombstones = {});
  // Leaves nothing of the rows erase_nodes deleted readable in the store's
  // files, their log or their free pages; false when it could not make sure
  // yet (the purge then stays pending: pending_purge_count counts it and a
  // later call tries again). The default compacts the store (vacuum).
  virtual bool purge_erased();
  // The memories whose rows were erased but whose purge has not been done
  // yet (a full disk, or a reader that keeps the log from being emptied).
  // The record survives a restart. The default keeps no record: 0.
  virtual std::int64_t pending_purge_count();

  // ---- forget tombstones ----
  // Records each pair unless its id already has a tombstone; the number newly recorded.
  virtual std::int64_t record_tombstones(const std::vector<TombstoneEntry>& entries);
  // As record_tombstones, and sets the coverage start to `coverage_start`
  // (removes it when absent).
  virtual std::int64_t restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                          const std::optional<std::string>& coverage_start);
  // Every tombstone, ordered by node id.
  virtual std::vector<Tombstone> load_tombstones();
  virtual std::int64_t drop_tombstones(const std::vector<std::string>& node_ids);
  // The moment from which the store has been recording tombstones.
  virtual std::optional<std::string> tombstone_coverage_start();

  // ---- whole graph ----
  // (The graph-returning operations need vorna/core/graph.h at the call site.)
  // A new graph (no event bus, no encryption manager, no backend) holding
  // every stored node the graph admits (duplicate refusal on) and every
  // stored edge whose two ends it holds. Its pending changes are left as the
  // adds recorded them. Store and graph errors propagate.
  std::unique_ptr<core::MemoryGraph> load_graph();
  // Writes every node (stubs included) with one save_nodes_bulk call, then
  // every edge with one save_edges_bulk call; (nodes saved, edges saved).
  std::pair<std::int64_t, std::int64_t> save_graph(const core::MemoryGraph& graph);

  // Stores each vector as its node's embedding; the number of nodes updated.
  virtual std::int64_t update_embeddings_bulk(const std::vector<EmbeddingEntry>& embeddings);

  // ---- streaming views of the stored nodes ----
  // One stub map per stored node (the keys that the node class's from_stub
  // reads). The default is built on load_all_nodes, in its order.
  virtual std::vector<nlohmann::ordered_json> load_node_stubs();
  // The stubs one by one; the default walks load_node_stubs.
  virtual RowCursorPtr<nlohmann::ordered_json> iter_node_stubs(const WalkOptions& options = {});
  // The boot's stub pass in one read: one entry per stored node that
  // iter_node_stubs yields, in its order (ascending id), each record as
  // `node_class.from_stub` builds it from that stub map. For a node class
  // without its own stub builder. Nothing when this store has no such read
  // or cannot use it now: the boot then walks iter_node_stubs. The default
  // answers nothing.
  virtual std::optional<std::vector<BootStub>> load_boot_stubs(const core::NodeClass& node_class);
  // (id, embedding) of every stored node that has one; the default walks
  // load_all_nodes.
  virtual RowCursorPtr<EmbeddingEntry> load_node_embeddings(const WalkOptions& options = {});
  // Lets go of what the store keeps in memory only to read faster (pages
  // of its file that a read left cached), for after a read of every row
  // that nothing reads again soon; later reads fetch what they need anew.
  // Changes nothing stored. The bytes let go; the default keeps nothing
  // and answers 0.
  virtual std::int64_t release_read_cache() { return 0; }
  // One row per stored node, read in pages of `options.batch_size`. The
  // default yields nothing.
  virtual RowCursorPtr<IndexFieldRow> iter_node_index_fields(const WalkOptions& options = {});
  // The ids, in ascending order, of the stored nodes whose content has
  // `fingerprint` (the text harvested_content_fingerprint gives for it),
  // whatever their state: a look-up by content that reads no record. Nothing
  // when this store cannot answer it now (it keeps no such look-up, or not
  // every stored node is in it yet): the caller then reads the records. The
  // default answers nothing.
  virtual std::optional<std::vector<std::string>> stored_content_holders(std::string_view fingerprint) {
    (void)fingerprint;
    return std::nullopt;
  }
  // Brings the look-up stored_content_holders answers from up to date with
  // every stored node it lacks, reading their records, in short
  // transactions, until done or `stop` is requested. The number of nodes it
  // entered; the default has no look-up and enters none. Safe beside the
  // store's other writers.
  virtual std::int64_t complete_content_lookup(std::stop_token stop) {
    (void)stop;
    return 0;
  }
  // Whether the look-up lacks nodes that a call of complete_content_lookup
  // began to enter (it is entering them now, or was cut off before the
  // look-up was whole). Any thread may ask; it
  // takes no lock. The default keeps no look-up.
  virtual bool entering_content_lookup() const { return false; }
  // Whether the last call of complete_content_lookup was cut off for want
  // of room on the disk: a later call goes on from where it stopped once
  // there is room (content_lookup_has_room). Any thread may ask; it takes
  // no lock. The default keeps no look-up.
  virtual bool content_lookup_waits_for_room() const { return false; }
  // Whether the disk under the store has room for the look-up to go on
  // (a batch of its writes), or cannot tell. Reads no row and takes no
  // lock: cheap enough to ask every second.
  virtual bool content_lookup_has_room() const { return true; }

  // Builds a graph whose nodes are stubs paged in on demand through this
  // backend: the stored index rows complete the graph's domain, project and
  // fingerprint indexes, spec nodes and a warm-up set (recently accessed
  // nodes, dependencies of active goals) are materialized, and every edge
  // whose ends are present is added. The graph reports no pending changes.
  // Only a failure of the index completion is caught (logged as a warning).
  std::unique_ptr<core::MemoryGraph> load_graph_demand_paged(const DemandPagedOptions& options = {});

  // ---- JSON export and import ----
  // Writes every node and edge, with a metadata block, to one JSON file
  // (two-space indent, ASCII only). The document is built before the file is
  // touched, and the file is replaced atomically with mode 0600. Returns
  // `file_path` unchanged.
  std::filesystem::path export_json(const std::filesystem::path& file_path);
  // Reads a file written by export_json: every node is rebuilt (validated)
  // before anything is stored, then all nodes are saved with one bulk call
  // and then all edges with one. With `clear_existing` the store is cleared
  // after every record was rebuilt and before the first save; a failed clear
  // ends the import. (nodes imported, edges imported) as the bulk saves report.
  std::pair<std::int64_t, std::int64_t> import_json(const std::filesystem::path& file_path,
                                                     bool clear_existing = false);

  virtual StorageMetadata get_metadata() = 0;
  // get_metadata for a caller that needs what the store is and where, not
  // how many rows it holds: a backend that counts its tables on each call
  // may leave node_count and edge_count 0 here and read no table for them.
  virtual StorageMetadata get_metadata_uncounted() { return get_metadata(); }
  // Releases connections and files, first writing out anything still unwritten.
  virtual void close() = 0;

  // ---- searches ----
  // Stored nodes whose content holds `query` as a substring, both
  // lower-cased with the full Unicode mapping, in load_all_nodes order. The
  // limit is tested after each append, so a limit below 1 still answers the
  // first match.
  virtual std::vector<NodePtr> search_nodes_by_content(const std::string& query, std::int64_t limit = 100);
  // Stored nodes listing `domain` exactly (case-sensitive, whole text); same limit rule.
  std::vector<NodePtr> search_nodes_by_domain(const std::string& domain, std::int64_t limit = 100);

  // ---- scoped use ----
  // Entering yields the backend itself.
  virtual StorageBackend& enter() { return *this; }
  // Leaving calls close() once. `error` is the error that ends the scope (or
  // null); it is never suppressed here: use_scoped rethrows it after close().
  // An error of close() itself propagates.
  virtual void exit(std::exception_ptr error);

  // Stored rows the reads of this backend have skipped as unreadable since
  // it was opened (each is also logged by id). Thread-safe.
  std::int64_t unreadable_rows_skipped() const noexcept { return _unreadable_rows_skipped.load(); }

 protected:
  // Whether the demand-paged boot may read the edges on a thread of its own
  // while it admits the nodes: only a backend whose reads may run at the
  // same time as each other answers true. The default answers false.
  virtual bool _reads_edges_ahead_at_boot() const { return false; }
  // Whether the demand-paged boot may also read the nodes' index fields on
  // a thread of its own, after the edges when it reads those so too: a
  // backend answering true reads them beside the boot's admission and logs
  // nothing before they are walked.
  // The default answers false.
  virtual bool _reads_index_fields_ahead_at_boot() const { return false; }

  // Counts `count` stored rows a read skipped as unreadable.
  void _count_unreadable_rows(std::int64_t count) noexcept { _unreadable_rows_skipped.fetch_add(count); }

  // Bounds of the warm-up at a demand-paged boot: a node is recent when
  // accessed within the window; at most MAX_RECENT recent nodes; the
  // goal-dependency list stops growing at MAX_GOAL_TREE entries.
  static constexpr int WARMUP_WINDOW_HOURS = 24;
  static constexpr int WARMUP_MAX_RECENT = 500;
  static constexpr int WARMUP_MAX_GOAL_TREE = 200;

 private:
  std::atomic<std::int64_t> _unreadable_rows_skipped{0};
};

// The index fields of one stored node payload (its node map): the domains
// of context.domain (a list turned into texts, one other non-empty value
// into a one-element list), the non-empty provenance.source_project as
// text, the texts of a provenance.derived_from list, and the content fingerprint of the stripped content when that is at
// least MIN_FINGERPRINT_CONTENT_LEN characters and not the encrypted-content
// sentinel. Never throws on unexpected shapes.
HarvestedIndexFields harvest_index_fields(const nlohmann::ordered_json& payload);
// The content fingerprint harvest_index_fields takes of a stored content
// text, or nothing (text that is not UTF-8, too short, or the sentinel).
std::optional<std::string> harvested_content_fingerprint(const std::string& text);

// One forget tombstone per id, all stamped with the same current UTC time
// (of `clock`, else the system's), in the order of `node_ids`.
std::vector<TombstoneEntry> forget_tombstone_entries(const std::vector<std::string>& node_ids,
                                                     const Clock* clock = nullptr);

// Records one forget tombstone per id (forget_tombstone_entries) through
// `storage`; the number the backend reports as newly recorded. Null
// `storage` or no ids: 0, nothing called. A failed write is logged as one
// warning and answers 0: the erasure it follows stands. (A forget records
// its tombstones with its erasure, through erase_nodes.)
std::int64_t record_forget_tombstones(StorageBackend* storage, const std::vector<std::string>& node_ids,
                                      const Clock* clock = nullptr);

// Runs `body(backend)` as a scoped use: close() runs exactly once however the
// body ends; the body's error continues unchanged after it, and an error of
// close() itself propagates (replacing one already passing).
template <class Body>
auto use_scoped(StorageBackend& backend, Body&& body) {
  StorageBackend& entered = backend.enter();
  if constexpr (std::is_void_v<decltype(body(entered))>) {
    try {
      body(entered);
    } catch (...) {
      backend.exit(std::current_exception());
      throw;
    }
    backend.exit(nullptr);
  } else {
    auto result = [&] {
      try {
        return body(entered);
      } catch (...) {
        backend.exit(std::current_exception());
        throw;
      }
    }();
    backend.exit(nullptr);
    return result;
  }
}

// The same scoped use under its customary name.
template <class Body>
auto with_backend(StorageBackend& backend, Body&& body) {
  return use_scoped(backend, std::forward<Body>(body));
}

// Completes the indexes that a demand-paged boot of `graph` left to its
// caller (DemandPagedOptions::deferred_blob_indexes), with what the boot
// would have filled in: every node's index fields are read and opened with
// no lock held, then filled in under the graph's access_mutex(), which this
// takes itself (the caller holds no lock of the graph or the store).
// Nothing is filled in once `stop` is requested. Logs the boot's completion
// line; a failure is logged and leaves those indexes partial, as at boot.
// `clock` times it (the system clock when null). With `background` the
// rows are read on a thread of its own at the lowest scheduling weight
// (which the threads it starts for the read take on), so that work of the
// process that someone waits for, a first recall above all, gets the cores
// first; the indexes are filled in at the caller's own weight, as they hold
// the graph's mutex meanwhile. A thread cannot lift a weight it gave up
// (that takes a privilege a user's daemon lacks), so one who must not wait
// for a background completion stops it and runs one of its own instead:
// `stop` also ends the read at its next row. `may_fill_in`, when given, is
// asked once the rows are read, before the graph's mutex is taken: false
// leaves the indexes as they are (another completion has taken them over).
// `rows_read`, when given, is handed the rows still to be filled in, with
// no lock held (what it throws is logged): every row the store holds, as
// soon as a read that was not stopped has them all without a failure
// (WalkOptions::on_rows_opened, before they are sorted, where the store
// can), else once they are read, before `may_fill_in` is asked; then
// again before each batch is filled in, those not filled in yet (what the
// batches before filled in is in the graph's indexes by then). The
// rows are filled in a batch at a time, the graph's mutex let go between
// batches, so that a write waiting for it waits for one batch. Never
// throws.
void complete_deferred_blob_indexes(StorageBackend& store, core::MemoryGraph& graph, std::stop_token stop = {},
                                    const Clock* clock = nullptr, bool background = false,
                                    const std::function<bool()>& may_fill_in = {},
                                    const std::function<void(const IndexRowVisit&)>& rows_read = {}) noexcept;

}  // namespace vorna::storage
