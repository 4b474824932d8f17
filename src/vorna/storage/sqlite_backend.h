#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/time.h"
#include "vorna/core/graph_storage.h"
#include "vorna/storage/erase_residue.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/sqlite_lock.h"
#include "vorna/storage/sqlite_range_scan.h"
#include "vorna/storage/sqlite_scan.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

struct BootStubRead;

class BlobCipher;

// ---- Module constants -------------------------------------------------------

inline constexpr std::int64_t WAL_AUTOCHECKPOINT_PAGES = 20000;
inline constexpr std::int64_t PAGE_CACHE_MB = 32;
// The page cache a fill session may grow to: it holds the node table's
// indexes as they are kept up (about 130 MB at a million memories) beside
// the pages being written, and the edge table of a store of some hundred
// thousand memories, which is read again for each edge index made at the
// end. A larger store's pages go to the file as the cache fills (its
// rollback journal holds next to nothing: a new store's pages are all new),
// so that a restore or import of a million memories needs no more memory
// than one of a hundred thousand.
inline constexpr std::int64_t FILL_PAGE_CACHE_MB = 512;
// The pieces a filled store's file is written out in after its commit: an
// interrupt waits for at most two of them.
inline constexpr std::int64_t FILL_WRITE_OUT_PIECE_MB = 8;
// How far a fill's file may grow in the page cache before the cache's
// changed pages are written to the file, between two of the session's
// writes: the commit, which no interrupt stops, then has at most about this
// much of new pages (and the index pages changed since) left to write,
// instead of the whole store. The pages stay in the cache, clean.
inline constexpr std::int64_t FILL_CACHE_WRITE_OUT_MB = 32;
// What "PRAGMA auto_vacuum" answers for INCREMENTAL (0 is NONE, 1 FULL).
inline constexpr std::int64_t AUTO_VACUUM_INCREMENTAL = 2;
inline constexpr std::int64_t DEFAULT_AUTOVACUUM_CONVERT_MAX_BYTES = 4294967296;  // 4 GiB
inline constexpr std::int64_t DEFAULT_RECLAIM_PAGES_PER_TICK = 20000;
inline constexpr std::int64_t DEFAULT_RECLAIM_MIN_FREELIST_PAGES = 1000;
inline constexpr std::int64_t DEFAULT_MIN_TAIL_BYTES = 67108864;  // 64 MiB
inline constexpr const char* DEFAULT_STORE_PATH = "data/db/kelo_memory.db";
inline constexpr const char* MEMORY_PATH = ":memory:";

// Connection settings of a store.
struct SQLiteBackendOptions {
  double timeout = 30.0;          // busy wait of the connection when it opens, seconds
  // Seconds a write waits for the store's write lock, held by another
  // connection, before the wait is logged (once) as it goes on.
  double lock_wait_notice = 5.0;
  bool check_same_thread = false;  // kept for callers; the connection is always usable from any thread
  std::int64_t mmap_size = 0;     // memory-map size of a file store; <= 0: none
  const Clock* clock = nullptr;   // time source of the store's stamps; the system clock when null
};

// Outcome of one incremental_reclaim step.
struct ReclaimResult {
  bool ran = false;
  std::string reason;  // "memory_db", "disabled", "not_incremental", "below_threshold", "error", "reclaimed"
  std::int64_t pages_freed = 0;
  std::int64_t bytes_freed = 0;
  std::int64_t freelist_before = 0;
  std::int64_t freelist_after = 0;
  double duration_s = 0.0;
  bool operator==(const ReclaimResult&) const = default;
};

// Outcome of ensure_incremental_autovacuum.
struct AutoVacuumConversion {
  bool converted = false;
  std::int64_t mode = 0;
  std::string reason;  // "missing", "already_incremental", "over_budget", "conversion_failed", "converted", "error"
  std::int64_t bytes_before = 0;
  std::int64_t bytes_after = 0;
  double duration_s = 0.0;
  bool operator==(const AutoVacuumConversion&) const = default;
};

// Whether the dotted version `stored` is older than `current`, comparing the
// integer parts in order (a proper prefix is older). An absent or empty
// `stored`, or any part of either that is not a decimal integer, counts as
// older. Never throws.
bool _version_is_older(const std::optional<std::string>& stored, std::string_view current);

// The store's "encrypted" marker test: whether the metadata value of
// "encrypted", stripped and lower-cased, is "true", "1" or "yes".
bool is_encrypted_marker_value(std::string_view value);

// (edge, cause text) of an edge whose row was refused.
using EdgeFailure = std::pair<EdgePtr, std::string>;

// Logs refused edges grouped by cause (at most five examples per cause, a
// count of the rest) and one summary line with `label`, the number of
// failures, `attempted` and the per-cause tally. Never throws.
void log_unsavable_edges(const std::vector<EdgeFailure>& failures, std::int64_t attempted,
                         std::string_view label);

// The per-cause tally of refused edges: "2x A; 1x B", causes in the order of
// their first appearance.
std::string unsavable_edge_tally(const std::vector<EdgeFailure>& failures);

// Converts a store file to incremental auto-vacuum with one VACUUM when it is
// not already in that mode and is at most `max_convert_bytes` long. Opens its
// own connection and takes no store lock. Every outcome is a result; only an
// error in testing whether the file exists reaches the caller.
AutoVacuumConversion ensure_incremental_autovacuum(
    const std::filesystem::path& path,
    std::int64_t max_convert_bytes = DEFAULT_AUTOVACUUM_CONVERT_MAX_BYTES);

// Cuts the bytes past the last database page off a store file when there are
// at least `min_tail_bytes` of them; answers the bytes cut (0 when it did
// nothing). Runs on its own connection and cuts only while it holds the
// store's write reservation, after a truncating checkpoint. Never throws.
std::int64_t reclaim_file_tail(const std::filesystem::path& path,
                               std::int64_t min_tail_bytes = DEFAULT_MIN_TAIL_BYTES);

// A truncating checkpoint of `conn`'s store that waits for no reader (its
// busy time-out is 0 for the checkpoint and set back after): true when the
// log was emptied, false when a reader kept frames in it. Throws
// SqliteError when the checkpoint fails (a full disk).
bool checkpoint_without_waiting(Connection& conn);

class SQLiteBackend;

// A store whose vectors another embedding model made than the one a start
// runs (SQLiteBackend::assert_embedding_model). The message names both.
class EmbeddingModelMismatch : public InvalidValueError {
 public:
  EmbeddingModelMismatch(const std::string& message, std::string recorded, std::string running)
      : InvalidValueError(message), _recorded(std::move(recorded)), _running(std::move(running)) {}
  // The model the store's vectors were made by.
  const std::string& recorded() const noexcept { return _recorded; }
  // The model of the start that met the store.
  const std::string& running() const noexcept { return _running; }

 private:
  std::string _recorded;
  std::string _running;
};

// The rows of exported records, built (serialised and, by an encrypted
// store, sealed) ahead of their write: one per record in record order, up
// to the first record that cannot be stored.
struct RawRows {
  std::vector<SqlParams> rows;
  // Why the record after `rows` cannot be stored; null when every one can.
  std::exception_ptr refusal;
};

// The report of one bulk-write session: what landed, what did not and why.
// Filled by write_nodes / write_edges while its session is open; readable
// after it ended, also when it ended in an error. Not thread-safe: it is
// written by one thread at a time, the one the session's opener lets write.
class BulkWriteSession {
 public:
  explicit BulkWriteSession(SQLiteBackend& backend);

  // Writes the rows on the session's transaction. Once the session has ended
  // (or when it was write-locked) nothing is written and every id handed in
  // counts as unsaved. Refused rows do not end the session.
  void write_nodes(const std::vector<NodePtr>& nodes);
  void write_edges(const std::vector<EdgePtr>& edges);
  // Writes rows that raw_node_rows / raw_edge_rows built, in order, on the
  // session's transaction and with no savepoint of their own, then raises
  // their refusal when there is one; a row the store refuses raises too.
  // Either error ends the session, which rolls everything back. Answers the
  // rows written: 0 once the session has ended or while it is write-locked.
  // Throws PermanentPersistError when the store refuses plaintext records.
  std::int64_t write_raw_node_rows(const RawRows& rows);
  std::int64_t write_raw_edge_rows(const RawRows& rows);

  bool write_locked = false;
  std::int64_t saved_nodes = 0;
  std::int64_t saved_edges = 0;
  std::unordered_set<std::string> unsaved_node_ids;
  std::unordered_set<std::string> unsaved_edge_ids;
  std::vector<EdgeFailure> edge_failures;
  std::optional<std::string> rolled_back;  // "<error kind>: <message>" after a failed session

 private:
  friend class SQLiteBackend;
  // Records that the session's transaction failed with `error`; never throws.
  void _rollback(const std::exception& error);
  // In a fill: writes the page cache's changed pages to the file once the
  // store has grown by _write_out_pages since they were last written.
  void _write_out_as_it_grows();

  SQLiteBackend& _backend;
  Connection* _cursor = nullptr;  // the open transaction's connection, null otherwise
  std::int64_t _write_out_pages = 0;  // 0: the cache is left to the commit
  std::int64_t _written_out_at = 0;   // the store's pages when the cache was last written out
  std::unordered_set<std::string> _all_node_ids;
  std::unordered_set<std::string> _all_edge_ids;
};

// The SQLite store of one memory graph: nodes, edges, a metadata table, a
// persistent staging queue and forget tombstones in one database file (or a
// private in-memory database for ":memory:").
//
// Built through open(), which connects and completes the schema before the
// object is shared. One autocommit connection (serialized mode, busy timeout
// 30000 ms for file stores) and one re-entrant lock, _db_lock, per store:
// every statement on it after construction runs while the calling thread
// holds _db_lock, directly or through _transaction(); the node reads of a
// page-in go to read-only connections of their own instead, taking no lock
// (_scan_beside_writes). Thread-safety: every public member may be called
// from any thread.
// Also the graph's supersession predecessor lookup: the graph's storage
// adapter offers it, so erasure asks the store's indexed column.
class SQLiteBackend : public StorageBackend, public core::SupersessionPredecessorLookup {
 public:
  static constexpr const char* SCHEMA_VERSION = "2.0.0";
  static constexpr const char* EMBEDDING_MODEL_META_KEY = "embedding_model";
  // The number of values every stored vector holds, recorded with the first
  // vector written.
  static constexpr const char* EMBEDDING_DIMENSION_META_KEY = "embedding_dimension";
  static constexpr const char* RECENT_IDS_SQL = "SELECT id FROM nodes ORDER BY created_at DESC LIMIT ?";

  // Opens (creating when needed) the store at `path`: makes missing parent
  // directories (mode 0700), opens the connection, applies the connection
  // settings and completes the schema. A store class derived from this one
  // passes itself as `Backend` (its constructor must be reachable from here).
  // Throws SqliteError, std::filesystem::filesystem_error or ParseError.
  template <class Backend = SQLiteBackend>
  static std::unique_ptr<Backend> open(const std::filesystem::path& path = DEFAULT_STORE_PATH,
                                       const SQLiteBackendOptions& options = {}) {
    std::unique_ptr<Backend> backend(new Backend(path, options));
    backend->initialize();
    return backend;
  }

  ~SQLiteBackend() override;
  SQLiteBackend(const SQLiteBackend&) = delete;
  SQLiteBackend& operator=(const SQLiteBackend&) = delete;

  // The version this store class writes and expects; a derived store answers its own.
  virtual const char* schema_version() const { return SCHEMA_VERSION; }

  const std::string& path() const { return _path; }
  bool is_memory() const { return _path == MEMORY_PATH; }
  InstrumentedRLock& db_lock() { return *_db_lock; }

  // ---- write guards and raw statements ----
  void set_incident_write_lock(bool locked) { _incident_write_locked.store(locked); }
  bool is_write_locked() const { return _incident_write_locked.load(); }
  // Runs one caller-supplied statement with `params` under the lock and
  // answers its rows. It joins an open transaction; with none open it runs
  // in autocommit, and a statement that would leave a transaction open
  // behind it is rolled back and refused. Errors propagate.
  std::vector<SqlRow> execute_raw(std::string_view sql, const SqlParams& params = {});

  // ---- metadata ----
  // Creates or replaces one metadata value (no last-modified stamp, no guard).
  void set_meta_value(const std::string& key, const std::string& value);
  // The stored value; nothing when there is no row or its value is NULL.
  std::optional<std::string> get_meta_value(const std::string& key);
  // Binds the store to one embedding model: records `model_name` the first
  // time, answers it when it matches, throws EmbeddingModelMismatch on a
  // mismatch. An empty name answers nothing and records nothing.
  std::optional<std::string> assert_embedding_model(const std::string& model_name);
  StorageMetadata get_metadata() override;
  // get_metadata with node_count and edge_count 0, counting no table.
  StorageMetadata get_metadata_uncounted() override;
  // The number of values this store's vectors hold: recorded in the store,
  // else taken from the first vector read or written; 0 while unknown.
  std::int64_t embedding_dimension() const noexcept { return _embedding_dimension.load(); }
  // Stored vectors left out since open because they did not hold
  // embedding_dimension() values (their rows were read without them).
  std::int64_t unreadable_vectors_skipped() const noexcept { return _unreadable_vectors.load(); }
  // Deletes every node, edge and tombstone, and unbinds the vector dimension.
  bool clear_all() override;
  void close() override;

  // ---- tombstones ----
  std::int64_t record_tombstones(const std::vector<TombstoneEntry>& entries) override;
  std::int64_t restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                  const std::optional<std::string>& coverage_start) override;
  std::vector<Tombstone> load_tombstones() override;
  std::int64_t drop_tombstones(const std::vector<std::string>& node_ids) override;
  std::optional<std::string> tombstone_coverage_start() override;

  // ---- space reclaim ----
  // VACUUM, then (file stores) a truncating checkpoint so that erased
  // content does not linger in free pages or the write-ahead log. False when
  // it failed (logged) or when a reader kept the checkpoint from emptying
  // the log (the checkpoint does not wait for readers).
  bool vacuum() override;
  // One transaction: the rows and their edges go, the repaired nodes are
  // written, the purge is recorded as owed and the tombstones are recorded,
  // or nothing changes. An error other than a refusal propagates after the
  // roll-back. The deleted rows' stored values are kept for purge_erased.
  std::optional<std::int64_t> erase_nodes(const std::vector<std::string>& node_ids,
                                          const std::vector<NodePtr>& repaired,
                                          const std::vector<TombstoneEntry>& tombstones = {}) override;
  // A truncating checkpoint (erase_nodes deletes with secure_delete, so the
  // rows and the pages they freed are zeroed), then a search of the file for
  // the erased values where page rebuilds may have left copies of them: the
  // unused space of the b-tree pages and the free list. Only when some are
  // found, or when the values of a pending erasure are not known (it was
  // made before this store was opened), the whole file is rebuilt (vacuum).
  // erase_nodes records the erased ids in the store in the transaction of
  // the delete; a purge that succeeds removes that record. The purge waits
  // for no reader: when one keeps the log from being emptied, when the disk
  // has no room for the checkpoint to grow the file or for a rebuild, or
  // when a step fails, it answers false, leaves the store as it found it
  // and keeps the record and the values for the next call. One purge runs
  // at a time (_purge_turn, taken before _db_lock): it copies the log back
  // beside the writes (again while a write came between a copy and the
  // lock), takes _db_lock for its checkpoint, which then has nothing left
  // to copy and so waits for no sync of the log or the file,
  // lets it go for the search (which reads each page's
  // header and unused space) while a read on a connection of its own keeps
  // every checkpoint from copying into the file, and takes it again to
  // finish, and empties the log once more the same way; writes and
  // erasures go on meanwhile, and what was erased after
  // its checkpoint is left to the next purge. A caller that holds _db_lock
  // searches under it, and is answered false when another purge is under
  // way.
  bool purge_erased() override;
  // The ids in the store's record of erasures whose purge has not been done.
  std::int64_t pending_purge_count() override;
  ReclaimResult incremental_reclaim(std::int64_t max_pages = DEFAULT_RECLAIM_PAGES_PER_TICK,
                                    std::int64_t min_freelist_pages = DEFAULT_RECLAIM_MIN_FREELIST_PAGES);

  // ---- staging queue ----
  bool staging_enqueue(const std::string& task_id, std::int64_t priority,
                       std::int64_t insertion_order, const std::string& task_json,
                       const std::string& created_at) override;
  std::vector<StagedTask> staging_drain(std::int64_t max_items = 10) override;
  std::int64_t staging_count() override;
  std::int64_t staging_clear() override;

  // ---- bulk writes ----
  // Runs `body` with a bulk-write session: all its row writes land in one
  // transaction, committed (with the last-modified stamp) when the body
  // returns. On a write-locked store the session writes nothing and holds no
  // lock. A failure of the body, the stamp or the commit rolls everything
  // back, is recorded in the session (rolled_back) and propagates. Throws
  // PermanentPersistError before anything when the store refuses plaintext
  // records. The session is the caller's, so it stays readable after an error.
  void bulk_write_session(BulkWriteSession& session,
                          const std::function<void(BulkWriteSession&)>& body);
  // As above with a session made here; answers it when the body succeeded.
  std::unique_ptr<BulkWriteSession> bulk_write_session(
      const std::function<void(BulkWriteSession&)>& body);

  // A bulk-write session on a store that is being built beside its place: no
  // other connection opens it, and its file is thrown away unless the session
  // ends well. Its rollback journal is kept in memory instead of the
  // write-ahead log for the session, so each page is written to the file once
  // (not to the log and again by a checkpoint), and its page cache may grow to
  // FILL_PAGE_CACHE_MB. The edge table's own indexes are dropped before the
  // body and made again from their definitions after it, in the same
  // transaction; the node table's are kept up as its rows go in. The
  // cache's changed pages are written to the file whenever the store has
  // grown by FILL_CACHE_WRITE_OUT_MB since they last were (after a write of
  // the session or an index made), so that the commit has little left to
  // write. What a session's body writes and how it ends are as with
  // bulk_write_session. Its commit does not flush the file: the file is
  // written out after it a piece at a time (FILL_WRITE_OUT_PIECE_MB), with
  // an interrupt answered between the pieces by InterruptedError (the rows
  // are then committed but the file is not all written, and is to be thrown
  // away). A caller that keeps the
  // file flushes it before relying on it. The log, the cache and the flushing
  // of later commits come back however the session ends; throws StateError
  // when the log cannot be restored after a session that ended well (the store
  // is then not to be used). A store that another connection holds open is
  // filled on its log, with its indexes kept.
  //
  // `throw_away`, when given, is called when the body (or the indexes made
  // after it) fails on a file of our own, before the transaction is rolled
  // back: it takes every name of the store's files away (and keeps what it
  // needs of them, see HandedRelease). The rollback then writes nothing:
  // no page is put back and the file is not cut back to its old size, so
  // the file, unreachable and never to be opened again, is freed whole by
  // its last close; the log is not put back either. The store is then only
  // to be closed.
  void bulk_fill_session(const std::function<void(BulkWriteSession&)>& body,
                         const std::function<void()>& throw_away = {});

  // A bulk-load window: drops the edge indexes, runs `body` and rebuilds them
  // however it ends (a failed rebuild is logged, never raised; the next open
  // recreates them). The body's error propagates.
  void bulk_load(const std::function<void()>& body);
  // The same window split in two calls, for a window opened by one request
  // and closed by another: begin answers the names it dropped, end rebuilds
  // them. Neither holds a lock in between.
  std::vector<std::string> begin_bulk_load();
  void end_bulk_load(const std::vector<std::string>& dropped);

  // Ids of the nodes that the last bulk node / edge save did not store.
  std::unordered_set<std::string> last_unsaved_node_ids;
  std::unordered_set<std::string> last_unsaved_edge_ids;

  // ---- Row operations ---------------------------------------------------------
  // Node and edge rows (sqlite_backend_rows.cc), reads, lookups, streams and
  // counts (sqlite_backend_reads.cc), embedding and counter batches
  // (sqlite_backend_vectors.cc).
  //
  // A node row is 21 columns: the node's map less "content" and
  // "content_embedding" as one-line ASCII JSON in `data`, the content and the
  // packed vector in their own columns, and copies of the fields that
  // queries filter on. An edge row is its whole map in `data` plus five
  // copied columns. Every write runs in one _transaction and stamps
  // "last_modified" in it.

  static const char* const _NODE_UPSERT_SQL;
  static const char* const _EDGE_UPSERT_SQL;
  // The statement every node row (_node_row, raw_node_rows) is written
  // with: _NODE_UPSERT_SQL here; a store whose rows carry more columns
  // gives its own, whose values follow the 21 in the same order.
  virtual const char* _node_upsert_sql() const { return _NODE_UPSERT_SQL; }
  // _NODE_UPSERT_SQL with `column` as a 22nd column, written and replaced with the row.
  static std::string _node_upsert_sql_with(std::string_view column);
  // A node upsert as two statements that bind the same values: an insert
  // that leaves a row whose id is stored (or that a constraint refuses)
  // alone, and an update of the row with that id that fails rather than
  // aborts. A constraint refuses a row of either before anything of it is
  // written, so neither has anything of its own to undo, and SQLite keeps
  // no journal of the statement beside the transaction's.
  struct NodeRowStatements {
    std::string insert;
    std::string update;
  };
  static NodeRowStatements _node_row_statements_of(std::string_view upsert);
  // The two statements node rows are written with, or null where they are
  // written with _node_upsert_sql alone. On a table with triggers, an
  // upsert inside a transaction first copies every page it touches into a
  // journal of its own, in case it must undo its row and the triggers'
  // writes: a store whose node table has triggers writes its rows with these.
  virtual const NodeRowStatements* _node_row_statements() const { return nullptr; }
  // Writes one node row (values as _node_upsert_sql binds them) on the
  // open transaction; a refused row raises the upsert's own error.
  void _write_node_row(Connection& cursor, const SqlParams& row) const;
  // The 19 node columns a stub holds: every column but `data` and `embedding`.
  static const std::array<const char*, 19> _STUB_COLUMNS;

  // ---- node writes ----
  // Writes one node. True when written and also for an unmaterialized stub
  // (nothing is written); false while write-locked or when the write failed.
  // Throws PermanentPersistError when the store refuses plaintext records.
  bool save_node(const NodePtr& node) override;
  // Writes the nodes in one transaction; answers the rows written and leaves
  // the ids not stored in last_unsaved_node_ids. Throws only the guard's refusal.
  std::int64_t save_nodes_bulk(const std::vector<NodePtr>& nodes) override;
  // Writes exported node maps as they are (all or nothing); answers the
  // count. The guard's refusal and the first failing record propagate.
  std::int64_t save_nodes_raw_bulk(const std::vector<nlohmann::ordered_json>& records);
  // The rows of exported node maps, as save_nodes_raw_bulk stores them,
  // built on every core; a refused record is reported in the answer, not
  // raised. Takes no lock and writes nothing, so it may run beside a write
  // of this store (not beside close()). Throws only what starting threads
  // or allocating throws.
  RawRows raw_node_rows(std::span<const nlohmann::ordered_json> records) const;

  // ---- edge writes and deletions ----
  bool save_edge(const EdgePtr& edge) override;
  std::int64_t save_edges_bulk(const std::vector<EdgePtr>& edges) override;
  std::int64_t save_edges_raw_bulk(const std::vector<nlohmann::ordered_json>& records);
  // The same for exported edge maps.
  RawRows raw_edge_rows(std::span<const nlohmann::ordered_json> records) const;
  // True when a row was deleted; false when none matched or on an error.
  bool delete_edge(const std::string& edge_id) override;
  // The number of ids whose row was deleted; 0 while write-locked or when
  // the transaction failed.
  std::int64_t delete_edges_bulk(const std::vector<std::string>& edge_ids);
  // Deletes the node's edge rows and its row together; true when the node
  // row was deleted.
  bool delete_node(const std::string& node_id) override;

  // ---- node reads ----
  // The stored node, or null. Decoding and validation errors propagate.
  NodePtr load_node(const std::string& node_id) override;
  // The decoded `data` of the row, or nothing (no row, empty or not JSON).
  virtual std::optional<nlohmann::ordered_json> load_node_raw_dict(const std::string& node_id);
  std::vector<NodePtr> load_all_nodes() override;
  // At most `limit` nodes whose content contains `query` (ASCII letters
  // without regard to case; "%" and "_" in the query match themselves).
  std::vector<NodePtr> search_nodes_by_content(const std::string& query, std::int64_t limit = 100) override;
  // Ids of the nodes whose superseded_by is `node_id` (one step).
  std::vector<std::string> find_supersession_predecessors(const std::string& node_id) override;
  core::SupersessionPredecessorLookup* supersession_predecessor_lookup() override { return this; }
  // The stored nodes of the given ids; ids without a readable row are
  // absent (unreadable rows are logged by id and skipped).
  NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override;
  // The content column and the map's listed fields, without building the
  // records or reading their vectors; rows whose map does not plainly give
  // them (or whose content is not UTF-8) are left to load_nodes_batch.
  std::vector<core::ListedFields> load_listed_fields(const std::vector<std::string>& node_ids) override;
  std::vector<std::string> list_spec_node_ids();
  // Every stub map (the 19 stub columns as stored), in SQLite's order.
  std::vector<nlohmann::ordered_json> load_node_stubs() override;
  // Stub maps in ascending id order, read in keyset pages.
  RowCursorPtr<nlohmann::ordered_json> iter_node_stubs(const WalkOptions& options = {}) override;
  // Read in rowid parts on several threads (see _scan_ranges), each stub
  // built from the row's typed columns; a row holding a kind of value the
  // store does not write goes through its stub map.
  std::optional<std::vector<BootStub>> load_boot_stubs(const core::NodeClass& node_class) override;
  RowCursorPtr<IndexFieldRow> iter_node_index_fields(const WalkOptions& options = {}) override;
  std::unordered_set<std::string> get_recent_node_ids(std::int64_t limit = 1000) override;

  // ---- edge reads ----
  EdgePtr load_edge(const std::string& edge_id) override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;
  // Every readable edge; unreadable rows are logged by id and skipped.
  std::vector<EdgePtr> load_all_edges() override;
  // The same rows as values, as the rowid read gathered them in parts (one
  // list when it gave up): a body in the written form is read straight into
  // values without a record; any other body as load_all_edges reads it.
  std::vector<std::vector<core::EdgeValues>> load_edge_value_parts() override;

  // ---- counts and existence ----
  std::int64_t count_nodes() override;
  std::int64_t count_edges() override;
  // Whether the nodes table holds a row: count_nodes() > 0, without
  // walking the table.
  bool has_any_node();
  bool node_exists(const std::string& node_id) override;
  bool edge_exists(const std::string& edge_id) override;

  // ---- embeddings and counters ----
  // (id, vector) for every stored vector that unpacks, in id order, read in
  // keyset pages of `options.batch_size`.
  RowCursorPtr<EmbeddingEntry> load_node_embeddings(const WalkOptions& options = {}) override;
  // Frees the connection's unused cached pages (sqlite3_db_release_memory).
  std::int64_t release_read_cache() override;
  // The bytes the connection's page cache holds now; 0 once it is closed.
  std::int64_t read_cache_bytes();
  // Rewrites the vectors in one transaction; the rows matched, or 0 when
  // write-locked or when anything failed (then nothing is changed).
  std::int64_t update_embeddings_bulk(const std::vector<EmbeddingEntry>& embeddings) override;
  // Sets the counter columns (access count, last access, accessibility
  // when given) of each node; the rows matched. An empty last_accessed
  // stores NULL. One transaction, unless another thread waits for the
  // store's lock meanwhile: then the rows so far are committed and the
  // waiter goes in (every COUNTER_ROWS_BEFORE_HAND_OVER rows at most)
  // before the rest follow in a transaction of their own. A failure rolls
  // back the transaction it met and propagates; rows committed before it
  // stay written (the caller keeps every counter of the batch pending, and
  // writes them again). Inside a transaction the caller has open, the rows
  // join it whole.
  std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates) override;
  // On a file store: the connection's automatic checkpoint is off while a
  // hold lives (whichever thread commits meanwhile), and the log's size
  // after each commit is kept for checkpoint_beside_writes, which copies a
  // log of _checkpoint_frames frames or more back by passive checkpoints
  // on a read-write connection of its own, taking no lock of this process.
  // Once the log holds a mark's worth of frames it is begun again under
  // _db_lock (waited for briefly, never for a reader) when no reader is on
  // it: a host that writes beside every copy otherwise keeps it from
  // beginning again, and it grows by every frame written. The file and the
  // log are synced before the lock is taken, so under it only the few
  // frames committed since are copied and synced (none at a quiet moment).
  // A log's file longer than a quarter of the store's is cut back to
  // nothing at a quiet moment (an empty flush's call finds one once the
  // host is quiet), and
  // one left larger than 2.5 times the store's (by a long reader) is cut
  // back once the reader has gone.
  // A log left past the automatic checkpoint's mark when the last hold
  // ends is not copied back by the next commit: see CommitLog.
  CheckpointHold hold_checkpoints() override;
  void checkpoint_beside_writes() override;
  // Keeps the log of a file store within about `pages` pages from now on:
  // the mark of the connection's automatic checkpoint (a passive copy of
  // the log into the file at the commit that reaches it, after which the
  // log begins again from its start) and of checkpoint_beside_writes. For
  // a long command that writes record after record through an engine of its
  // own (a switch): the daemon's mark (WAL_AUTOCHECKPOINT_PAGES) lets the
  // log grow to tens of megabytes before its first copy, which a small disk
  // may not have beside the store. Takes _db_lock; throws what SQLite raises.
  void keep_log_within(std::int64_t pages);
  // One transaction under _db_lock for the whole body (its writes nest in
  // it as savepoints), so no other thread's statement comes between them.
  // Its wait for the store's write lock is logged once it lasts
  // lock_wait_notice seconds, and gives up at once when the calling
  // thread's LockWaitStop is requested (a flush thread asked to stop):
  // either way a wait that ends without the lock raises StateError, naming
  // the other connection's lock, with nothing written.
  bool write_together(const std::function<void()>& body) override;
  std::string write_together_failure() override;

 protected:
  // Runs `write` (one store call's transaction, counter writes) under
  // _db_lock with the connection's automatic checkpoint held back, so that
  // its commit does not copy the write-ahead log back while the lock is
  // held: such a copy takes a second or more, and a write under the graph
  // mutex may wait for the lock. Once the lock is let go, the log is copied
  // back beside the writes (checkpoint_beside_writes). Inside a transaction
  // already open on this thread the commit is not this call's: `write`
  // just runs.
  std::int64_t _write_beside_checkpoint(const std::function<std::int64_t()>& write);
  // batch_update_counters' rows, under _db_lock; `stamp` stamps
  // last_modified in each transaction, and `hands_over` lets a waiting
  // thread in between rows as batch_update_counters says (for a call that
  // held no level of the lock before).
  std::int64_t _write_counters(const std::vector<CounterUpdate>& updates, bool stamp, bool hands_over);
  static constexpr std::size_t COUNTER_ROWS_BEFORE_HAND_OVER = 64;
  static constexpr const char* TOMBSTONE_COVERAGE_KEY = "tombstone_coverage_start";

  SQLiteBackend(const std::filesystem::path& path, const SQLiteBackendOptions& options);

  // Connects, completes the schema and reads the encrypted marker. Called
  // once by open() on the fully built object, so derived hooks take effect;
  // a derived store that overrides it calls this first.
  virtual void initialize();
  // Runs between connecting and the schema set-up, before anything is
  // written: a derived store checks here that it may open this file. Empty
  // in the plain store; its error propagates out of initialize().
  virtual void _before_schema_setup() {}

  // ---- schema ----
  virtual void _migrate_schema();
  void _connect();
  bool _is_new_database() const;
  bool _schema_is_complete();
  void _init_schema();
  // Column names of one of the store's own tables ("nodes", "edges",
  // "metadata", "staging_queue", "tombstones"). Throws std::invalid_argument
  // for any other name: the name is never placed into SQL from outside.
  std::set<std::string> _get_existing_columns(std::string_view table);
  // Stamps "last_modified" on the open transaction; the caller holds _db_lock.
  void _update_last_modified();
  // Makes the store's main file write, cut off and flush nothing from now
  // on (a file thrown away, see bulk_fill_session). Takes _db_lock.
  void _write_off_main_file();
  bool _detect_encrypted_marker();
  // Throws PermanentPersistError when this store refuses plaintext records.
  void _guard_plaintext_record_write(std::string_view kind) const;

  // ---- tombstone helpers (callers hold _db_lock) ----
  // Creates the tombstones table when missing; stamps the coverage start
  // unless `coverage_start` is absent: the given text, or now when it is empty.
  void _ensure_tombstones(Connection& cursor, const std::optional<std::string>& coverage_start = std::string());
  bool _tombstones_table_exists();
  // Inserts each pair unless its id has a tombstone already (the first
  // forget time stays); the number inserted. The table must exist.
  static std::int64_t _insert_tombstones(Connection& cursor, const std::vector<TombstoneEntry>& entries);

  // ---- embeddings ----
  // The cipher that seals stored embeddings; none in this store.
  virtual const BlobCipher* _embedding_enc() const { return nullptr; }
  // The stored bytes of `embedding`. A store's vectors all hold one number
  // of values: the first one written binds it (recorded in the metadata by
  // the write's transaction); one of another length throws InvalidValueError.
  std::optional<std::string> _pack_embedding(const std::optional<std::vector<float>>& embedding,
                                             const std::string& node_id = "") const;
  // The stored vector, or nothing: what unpack_embedding refuses, and a
  // vector that does not hold embedding_dimension() values (logged by id at
  // WARNING and counted). The first vector read binds an unknown dimension.
  std::optional<std::vector<float>> _unpack_embedding(const std::optional<std::string>& blob,
                                                      const std::string& node_id = "") const;
  // The dimension step of _unpack_embedding for a vector already unpacked.
  std::optional<std::vector<float>> _bind_embedding_dimension(std::optional<std::vector<float>> vector,
                                                              const std::string& node_id) const;
  // The same step for node_id's vector of `length` values (above 0), kept
  // elsewhere: whether it is readable.
  bool _bound_to_dimension(std::size_t length, const std::string& node_id) const;
  // Reads the recorded vector dimension; a missing or malformed value leaves
  // it unknown. Called by initialize().
  void _load_embedding_dimension();
  // Writes a newly bound dimension on the open transaction; the caller holds _db_lock.
  void _record_embedding_dimension();

  // ---- transactions ----
  // Runs `body(connection)` as one write transaction under _db_lock. With no
  // transaction open it begins one with BEGIN IMMEDIATE and commits it when
  // the body returns; nested on the same thread it runs inside a savepoint,
  // so only the outermost block commits and an inner failure undoes only
  // the inner work. An error of the body or of the commit rolls back and
  // propagates unchanged.
  template <class Body>
  auto _transaction(Body&& body) {
    LockScope lock(*_db_lock);
    const bool outermost = _begin_transaction();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&, Connection&>>) {
        body(_conn);
        _commit_transaction(outermost);
      } else {
        auto result = body(_conn);
        _commit_transaction(outermost);
        return result;
      }
    } catch (...) {
      _rollback_transaction(outermost);
      throw;
    }
  }

  // Row inserters of the bulk-write session: write on the open transaction's
  // connection, take no lock and commit nothing.
  // (rows written, ids of nodes not written); unmaterialized stubs are skipped.
  virtual std::pair<std::int64_t, std::unordered_set<std::string>> _insert_node_rows(
      Connection& cursor, const std::vector<NodePtr>& nodes);
  // (rows written, refused edges with their causes, in the order found).
  virtual std::pair<std::int64_t, std::vector<EdgeFailure>> _insert_edge_rows(
      Connection& cursor, const std::vector<EdgePtr>& edges);

  // Writes `rows` with `sql` on the open transaction, in order, then raises
  // their refusal; a failing row raises. Takes no lock and commits nothing.
  std::int64_t _insert_raw_rows(Connection& cursor, const char* sql, const RawRows& rows);
  // _insert_raw_rows of node rows, written as _write_node_row writes one
  // (through _node_row_statements where the store has them).
  std::int64_t _insert_raw_node_rows(Connection& cursor, const RawRows& rows);

  // ---- row building (row operations) ----
  // The 21 values of a node's row; the encrypted store replaces the body.
  // Throws for a node that cannot be stored. Called from several threads
  // at once by _insert_node_rows, each on nodes of its own.
  virtual SqlParams _node_row(const core::MemoryNode& node);
  // The 21 values with `data` as the body.
  SqlParams _node_column_values(const core::MemoryNode& node, const std::string& data) const;
  // The 6 values of an edge's row; the encrypted store replaces the body.
  virtual SqlParams _edge_row(const core::MemoryEdge& edge);
  // The 21 values of an exported node map with `data` as the body. Throws
  // for a record without "id" or with members of the wrong shape.
  SqlParams _raw_node_columns(const nlohmann::ordered_json& record, const std::string& data) const;
  // The raw writers' last step before a row is stored: the plain store keeps
  // an exported node row (its body `data`, its `content` column) and an
  // edge body as they are; the encrypted store seals the bodies. Throws what
  // sealing throws.
  virtual void _seal_raw_node_row(SqlParams& row) const { (void)row; }
  virtual std::string _seal_raw_edge_body(const std::string& edge_id, std::string body) const {
    (void)edge_id;
    return body;
  }
  // A node from its row's columns (validated; content column wins).
  NodePtr _node_from_row(const SqlValue& data, const SqlValue& embedding, const SqlValue& content) const;
  NodePtr _reattach_embedding(NodePtr node, const SqlValue& blob) const;

  // ---- reads of a damaged file ----
  // A report for one read: its warning names this store and goes to
  // `logger`; the rows it lost count as skipped (unreadable_rows_skipped).
  std::shared_ptr<DamageReport> _damage_report(std::shared_ptr<spdlog::logger> logger);
  // Every edge row's (id, data), past damage as _scan reads it.
  std::vector<SqlRow> _scan_edge_rows();
  // decode(data) of every row on several threads, in row order; an empty or
  // failing body is skipped, counted and logged by id.
  template <class T, class Decode>
  std::vector<T> _decode_edge_rows(const std::vector<SqlRow>& rows, Decode decode);
  // Reads a whole table in rowid parts on their own connections (see
  // scan_rowid_ranges), holding _db_lock only to check that no transaction
  // is open on this thread; false when such a read cannot stand for one on
  // the store's connection (in-memory store, a transaction open on this
  // thread, damage, a commit while it ran): the caller then reads through _scan.
  bool _scan_ranges(RangeScan scan, const RangeRowSink& on_row);
  // Whether _scan_ranges would read now (a file store whose ranged reads are
  // on, no transaction open on this thread's connection).
  bool _can_scan_ranges();
  // The stubs of a read of the stub columns, its unreadable rows logged and
  // counted as load_boot_stubs does.
  std::vector<BootStub> _boot_stubs_of(BootStubRead read);
  // load_node_embeddings over _scan_ranges on options.threads threads, the
  // vectors opened on them and handed out in id order; nothing when
  // _scan_ranges gave up, an empty cursor when options.stop ended it.
  RowCursorPtr<EmbeddingEntry> _embeddings_by_range(const WalkOptions& options);
  // load_all_edge_values over _scan_ranges, decoding in the same pass, as
  // the lists of the parts in rowid order; nothing when _scan_ranges gave up.
  std::optional<std::vector<std::vector<core::EdgeValues>>> _edge_values_by_range();
  // load_all_edge_values through _scan, for when the rowid read gave up.
  std::vector<core::EdgeValues> _edge_values_by_scan();
  // iter_node_index_fields' rows over _scan_ranges, in id order, with the
  // number of unreadable bodies among them in `unreadable`; nothing when
  // _scan_ranges gave up or `stop` was requested while it ran.
  std::optional<std::vector<IndexFieldRow>> _index_fields_by_range(std::int64_t& unreadable,
                                                                   const std::stop_token& stop);
  // Every read may run beside another (each takes the lock it needs).
  bool _reads_edges_ahead_at_boot() const override { return _boot_reads_ahead; }
  // Runs `scan` under _db_lock and adds the damage it met to `damage`.
  ScannedRows _scan(const RowScan& scan, DamageReport& damage);
  // As _scan, on a read-only connection of its own where it can, so that
  // neither the read nor a write on the store's connection waits for the
  // other: on a file store, unless the calling thread has a transaction
  // open on the store's connection, the read takes no lock of this process
  // and sees every write committed before it (and no part of one another
  // thread has not committed yet). A read there that meets damage or fails
  // is made again through _scan, which reports it; so is every read when
  // no such connection can be had.
  ScannedRows _scan_beside_writes(const RowScan& scan, DamageReport& damage);
  // The rows of `columns` of the stored nodes among `node_ids` (empty ids
  // skipped), in no set order, read beside the writes in statements of at
  // most `chunk` ids each.
  std::vector<SqlRow> _node_rows_of_ids(const std::vector<std::string>& node_ids, const std::string& columns,
                                        std::size_t chunk, DamageReport& damage);
  // As _scan_beside_writes for one row of `sql`; `on_store` reads it under
  // the store's lock instead (and reports damage) where that read would.
  std::optional<SqlRow> _row_beside_writes(const std::string& sql, const SqlParams& params,
                                           const std::function<std::optional<SqlRow>()>& on_store);
  // Whether a read may go to a read-only connection of its own: a file
  // store, and no transaction of the calling thread open on the store's
  // connection. Waits for no lock.
  bool _may_read_beside_writes();
  // Tells, in the one warning of a damaged read, that the row `id` of
  // `table` could not be read because of `error`.
  void _report_damaged_row(std::string_view table, const std::string& id, const SqliteError& error);

  std::string _now_iso() const;
  const Clock& clock() const { return *_clock; }
  // What purge_erased must also purge beside the store's own file (the
  // encrypted store's cold sidecar): false when it could not yet. Called
  // under _db_lock once the file itself is clean, before the record goes.
  virtual bool _purge_beside_store() { return true; }
  // A checkpoint of the log into the file, as checkpoint_without_waiting,
  // that first notes the pages the log's frames carry, for the next search
  // for erased rows to read again. When pages may have reached the file
  // without being noted (a log restarted by another checkpoint, or written
  // by another connection meanwhile), the next search reads every page.
  // When `emptied_version` is given it is set to the store's data version
  // read right after the checkpoint. Requires _db_lock.
  bool _checkpoint_noting_pages(std::int64_t* emptied_version = nullptr);
  // purge_erased once the turn is taken.
  bool _purge_in_turn();
  // Copies the log back into the file passively, on a connection of its
  // own with no busy handler (waiting for no reader or writer), and notes
  // the pages its frames carry; the read it answers (nothing when none
  // could be begun) keeps the log from beginning again until it is let go,
  // which the purge does under _db_lock. `in_file`, when given, is set to
  // how many of the log's frames are in the file once the copy is made
  // (nothing when it could not be made).
  // Requires _purge_turn, not _db_lock.
  std::optional<Connection> _copy_log_back_before_purge(std::optional<std::uint64_t>* in_file = nullptr);
  // _db_lock, taken once the log is all in the file, so that a checkpoint
  // under it copies nothing and waits for no sync: the log is copied back
  // with the lock let go (_copy_log_back_before_purge), and again while a
  // commit came between a copy and the lock or a reader kept frames out
  // of the file, `most_copies` times at most, and from the third copy on
  // no more once a copy left no less behind than the one before (writers
  // that commit all the time); after the last the lock is taken whatever
  // is left.
  // `all_in_file`, when given, tells whether the log was all in the file
  // when the lock was taken. A caller that holds the lock already only
  // takes it again (and is told false). Requires _purge_turn.
  std::unique_lock<InstrumentedRLock> _lock_with_log_copied(int most_copies, bool* all_in_file = nullptr);
  // A read of the store begun on a connection of its own (a reader of
  // _scan_beside_writes) right after the log was emptied: while it lives no
  // checkpoint copies a frame into the main file, since SQLite copies none
  // back while a reader reads the file alone, so the file stays as the
  // checkpoint left it. Nothing when that cannot be made sure of: no reader
  // to be had, or another connection committed since the data version
  // `emptied_version` was read (its frames may reach the file). Requires
  // _db_lock.
  std::optional<Connection> _hold_main_file(std::int64_t emptied_version);
  // Ends that read and gives the reader back; takes no lock of the store.
  void _let_main_file_go(std::optional<Connection>& held) noexcept;
  // Rewrites the record of pending purges without `ids` (removing it when
  // none is left). Requires _db_lock.
  void _drop_pending_purges(const std::vector<std::string>& ids);
  // The ids of the store's record of pending purges. Requires _db_lock.
  std::vector<std::string> _pending_purge_ids();
  // Adds `ids` to that record, on `conn`'s open transaction.
  void _add_pending_purge(Connection& conn, const std::vector<std::string>& ids);
  // The connection for code that already holds _db_lock.
  Connection& conn() { return _conn; }

  std::string _path;
  double _timeout;
  double _lock_wait_notice;
  bool _check_same_thread;
  std::int64_t _mmap_size;
  // A descriptor of the store's file that the search for erased rows reads
  // through, opened with the connection and closed only after it: declared
  // before the connection, so that it also outlives it on destruction.
  UniqueFd _file_for_search;
  Connection _conn;
  ErasedBytes _erased;  // values of rows erased since the last purge; under _db_lock
  std::set<std::string> _erased_ids;  // the ids whose values _erased holds; under _db_lock
  // The ids whose purge was done but whose record could not be rewritten:
  // the next purge only removes them from it. Under _db_lock.
  std::set<std::string> _purged_unrecorded;
  // One purge at a time, across its search with _db_lock let go: taken
  // before _db_lock (never waited for by a thread that holds it), and held
  // only by purge_erased.
  std::mutex _purge_turn;
  // Why the purge last waited, as its line said it; said once until the
  // purge is done or waits for another reason. Under _purge_turn.
  std::string _purge_wait_said;
  // Logs `line` (why the purge waits) unless it was the last one said.
  // Requires _purge_turn.
  void _say_purge_waits(const std::string& line);
  // Called by a purge right before its search of the file, on its thread
  // (with _db_lock let go, unless its caller holds it); tests hold the
  // search there.
  std::function<void()> _before_erased_search;
  // Called by a purge after each of its copies of the log with no lock
  // held, on its thread; tests write there.
  std::function<void()> _after_log_copied;
  // What the last search for erased rows learnt of the file's pages, the
  // pages written into the file since (ascending), and whether others may
  // have been written unseen. Under _purge_turn (only a purge touches them
  // or the two below).
  PageMemo _page_memo;
  std::vector<std::uint32_t> _pages_written;
  bool _pages_unseen = true;
  // The salt the log's frames are written under when the log has not been
  // restarted since it was last read (checkpoint_noting_pages), and how many
  // of its first frames, all committed, that reading took in.
  std::optional<std::uint32_t> _log_salt;
  std::uint64_t _log_frames_read = 0;
  std::optional<Timestamp> _created_at;
  // This open made the store's tables: the content-tag column and the
  // plaintext heal's indexes are part of making a new store then, not a
  // migration of one, and are not logged as one. (The column migration's
  // two lines are logged for a new store too: its log has always said so.)
  bool _tables_made_now = false;
  std::atomic<bool> _incident_write_locked{false};
  std::unique_ptr<InstrumentedRLock> _db_lock;
  bool _refuse_plaintext_records = false;
  // The boot's whole-table reads in rowid parts (_scan_ranges); tests turn
  // them off to compare with the keyset walks, or cut small tables finer.
  bool _ranged_reads = true;
  std::int64_t _range_min_rowids_per_part = 4096;
  // The log's size in frames from which checkpoint_beside_writes copies it
  // back; tests make it small.
  std::int64_t _checkpoint_frames = WAL_AUTOCHECKPOINT_PAGES;
  // The mark of the connection's automatic checkpoint (keep_log_within).
  std::int64_t _autocheckpoint_pages = WAL_AUTOCHECKPOINT_PAGES;
  // How checkpoint_beside_writes begins the log again: as described there;
  // never (it only copies the log back); or as an earlier build did (at
  // each mark, the last frames copied and synced under the store's lock
  // with no sync before it). Benchmarks measure beside the last two.
  enum class LogRestarts { AS_DESCRIBED, NEVER, EARLIER };
  LogRestarts _log_restarts = LogRestarts::AS_DESCRIBED;
  void _checkpoint_beside_writes_as_earlier();
  // The store's page size as the last checkpoint beside the writes read it
  // (SQLite's default until then); that call's threads may run at once.
  std::atomic<int> _page_bytes{4096};
  // The holds of hold_checkpoints that live, under _db_lock, the
  // connection whose automatic checkpoint they turned off and the mark it
  // had.
  int _checkpoint_holds = 0;
  sqlite3* _held_connection = nullptr;
  int _held_autocheckpoint_pages = static_cast<int>(WAL_AUTOCHECKPOINT_PAGES);
 public:
  // What the connection's commit hook keeps while the automatic checkpoint
  // is held back, and once the last hold is let go while the log is still
  // longer than the automatic checkpoint's mark: then the hook stands in
  // for the automatic checkpoint until the log begins again, and copies
  // the log back only once a mark's worth of frames was written after the
  // hold (the frames written under the hold were copied back beside the
  // writes, and the commit that follows a hold does not pay for them
  // again). Written by the committing thread under _db_lock.
  struct CommitLog {
    // The log's size in frames after the last commit; set to 0 by
    // checkpoint_beside_writes, which copies the log back from a size.
    std::atomic<int> unchecked_frames{0};
    int frames = 0;           // the log's size after the last commit since the hold began
    bool after_hold = false;  // the hook stands in for the automatic checkpoint
    int pages = 0;            // the automatic checkpoint's mark, given back after
    int base = 0;             // the log's size when the hold ended, or at the last copy back since
    sqlite3* connection = nullptr;  // the connection the hook stands in on
  };

 protected:
  CommitLog _commit_log;
  // Tests turn the reads beside the writes (_scan_beside_writes) off.
  bool _reads_beside_writes = true;
  // The boot's reads started at its start (the edges; the index fields of
  // the encrypted store); tests turn them off to compare with the boot that
  // reads step by step.
  bool _boot_reads_ahead = true;

 private:
  friend class BulkWriteSession;

  // get_metadata, with the row counts when `counted`.
  StorageMetadata _metadata(bool counted);

  bool _begin_transaction();
  void _commit_transaction(bool outermost);
  void _rollback_transaction(bool outermost);
  // Throws StateError when a write_together body is running and its
  // transaction has ended (SQLite rolled it back): a transaction of a
  // write's own would commit it apart from the body's others. Requires
  // _db_lock.
  void _refuse_after_lost_transaction() const;
  // Rolls back whatever transaction is still open; logs a failure.
  // Requires _db_lock.
  void _end_lost_transaction() noexcept;
  // Logs a record write that failed (`what`: "node save refused for X") at
  // error level; inside a write_together body whose transaction the store
  // ended, at debug level only, keeping the first such cause for
  // write_together_failure(): every later write of the body fails alike,
  // and write_together's caller reports the body's failure once.
  void _log_failed_write(std::string_view what, const std::exception& error);
  // BEGIN IMMEDIATE on the store's connection, whose wait for another
  // connection's write lock is logged past lock_wait_notice seconds and
  // gives up when the calling thread's LockWaitStop is requested. A wait
  // that ends without the lock raises StateError saying what (`what`)
  // waited for it, with nothing written. Requires _db_lock.
  void _begin_immediate_noting_waits(const char* what);

  // A read-only connection for _scan_beside_writes, kept for the next read;
  // nothing when none is to be had (an in-memory store, a closed one).
  std::optional<Connection> _take_reader();
  void _give_back_reader(Connection reader) noexcept;
  // Closes the kept readers once none is in use, and lends none after.
  void _close_readers() noexcept;

  const Clock* _clock;
  int _savepoint_depth = 0;  // nested _transaction blocks open on the connection
  // A write_together body runs on the thread that holds _db_lock; under it.
  bool _writing_together = false;
  // Why the last write_together that answered false failed; under _db_lock.
  std::string _together_failure;
  // The readers of _scan_beside_writes. The mutex is a leaf lock, held only
  // to take, give back or count them, never while one reads; close()
  // waits, holding _db_lock, for those lent out (their reads take no lock).
  std::mutex _readers_mutex;
  std::condition_variable _readers_back;
  std::vector<Connection> _idle_readers;
  std::size_t _readers_out = 0;
  bool _readers_closed = false;
  // Bound by the metadata, the first vector written or the first read.
  mutable std::atomic<std::int64_t> _embedding_dimension{0};
  // Whether the metadata holds the dimension.
  std::atomic<bool> _embedding_dimension_recorded{false};
  // Set when a vector was packed for writing while the metadata does not
  // hold the dimension: the write's transaction records it.
  mutable std::atomic<bool> _embedding_dimension_unrecorded{false};
  mutable std::atomic<std::int64_t> _unreadable_vectors{0};
};

}  // namespace vorna::storage
