#pragma once

// The SQLite store whose node and edge records and embeddings are sealed
// under the storage data key, with its parallel decryption pool, its purge of
// damaged records and its cold archive.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/base/background_release.h"
#include "vorna/base/call_site.h"
#include "vorna/base/error.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/cold_tier.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

class BootStubScan;
class PlaintextHealScan;

// How many quarantined nodes are named one by one between two summaries,
// and how many deletions of archived nodes are announced in a process.
inline constexpr std::int64_t PURGE_LOUD_LIMIT = 20;

// The table of rows whose sealed record did not open: moved out of nodes
// and edges with their raw bytes, so nothing is lost to one flipped byte and
// nothing damaged is served. Columns: kind ("node" or "edge"), id, data,
// embedding, source_node, target_node, reason, quarantined_at.
inline constexpr std::string_view QUARANTINE_TABLE = "quarantine";
inline constexpr std::string_view CREATE_QUARANTINE_SQL =
    "CREATE TABLE IF NOT EXISTS quarantine (kind TEXT NOT NULL, id TEXT NOT NULL, data BLOB, embedding BLOB, "
    "source_node TEXT, target_node TEXT, reason TEXT NOT NULL, quarantined_at TEXT NOT NULL, PRIMARY KEY (kind, id))";

// The index of the keyed content tags (content_tag.h), which the
// encrypted store's migration adds with their column.
inline constexpr std::string_view CREATE_IDX_NODES_CONTENT_TAG =
    "CREATE INDEX IF NOT EXISTS idx_nodes_content_tag ON nodes(content_tag)";
// Stored in the schema, so that it fires for every writer of the file, a
// build that knows nothing of the tags included: a statement that changes a
// row's record (data) or content column and leaves its tag as it was sets
// the tag back to NULL, not entered, so that the look-up refuses until the
// walk enters the row again. Every write of this build changes the tag with
// the record (stored_content_tag's fresh bytes), and the walk writes only
// the tag: neither sets it off. Only the statements of SQLite itself, so
// that any build can still write the file.
inline constexpr std::string_view NODES_CONTENT_TAG_STALE_TRIGGER = "nodes_content_tag_stale";
inline constexpr std::string_view CREATE_TRIGGER_NODES_CONTENT_TAG_STALE =
    "CREATE TRIGGER IF NOT EXISTS nodes_content_tag_stale AFTER UPDATE OF data, content ON nodes "
    "WHEN NEW.content_tag IS NOT NULL AND NEW.content_tag IS OLD.content_tag "
    "AND (NEW.data IS NOT OLD.data OR NEW.content IS NOT OLD.content) "
    "BEGIN UPDATE nodes SET content_tag = NULL WHERE rowid = NEW.rowid; END";

// The tags the walk enters for rows that have none in `nodes` (a store
// written before the column, or by a writer without tags): kept beside the
// rows in a narrow table of their own, keyed by the node row's rowid and
// filled in rowid order, so that entering a store's tags writes about the
// tags' own bytes and never rewrites a node row (a row whose size changes
// is written again whole, and random tags dirty the leaves of the tag
// index all over). A row's entered tag is the bare keyed hash (no fresh
// bytes) and counts only while the row's own column is NULL: a write of
// this build puts its tag in the column. The tag index of the table is
// built once, by the walk that first completes it.
inline constexpr std::string_view ENTERED_CONTENT_TAGS_TABLE = "entered_content_tags";
inline constexpr std::string_view CREATE_ENTERED_CONTENT_TAGS =
    "CREATE TABLE IF NOT EXISTS entered_content_tags (node_rowid INTEGER PRIMARY KEY, tag BLOB NOT NULL)";
inline constexpr std::string_view IDX_ENTERED_CONTENT_TAGS = "idx_entered_content_tags_tag";
inline constexpr std::string_view CREATE_IDX_ENTERED_CONTENT_TAGS =
    "CREATE INDEX IF NOT EXISTS idx_entered_content_tags_tag ON entered_content_tags(tag)";
// The triggers that keep the entered tags true for every writer of the
// file, a build without tags included: a row inserted, deleted or whose
// record or content changes loses its entered tag (a rowid may be given
// again to a new row), and the completeness row (CONTENT_TAG_ENTRIES_KEY)
// goes wherever a row is left with no tag at all, so that the look-up
// refuses until a walk has entered it. A row inserted with a tag of its own
// (every insert of this build) sets nothing off: the look-up reads an
// entered tag only for a row without one, and a rowid is given again only
// after its row's deletion took its entered tag with it; so a bulk write
// pays no trigger a row, while a writer without tags still clears both.
inline constexpr std::string_view ENTERED_CONTENT_TAGS_TRIGGER_NAMES[] = {
    "entered_content_tags_insert", "entered_content_tags_update", "entered_content_tags_cleared",
    "entered_content_tags_delete"};
inline constexpr std::string_view CREATE_ENTERED_CONTENT_TAGS_TRIGGERS[] = {
    "CREATE TRIGGER IF NOT EXISTS entered_content_tags_insert AFTER INSERT ON nodes "
    "WHEN NEW.content_tag IS NULL BEGIN "
    "DELETE FROM entered_content_tags WHERE node_rowid = NEW.rowid; "
    "DELETE FROM metadata WHERE key = 'content_tag_entries'; END",
    // Whatever order the triggers run in: a changed record whose tag stayed
    // as it was has its tag set back to NULL by nodes_content_tag_stale.
    "CREATE TRIGGER IF NOT EXISTS entered_content_tags_update AFTER UPDATE OF data, content ON nodes "
    "WHEN NEW.data IS NOT OLD.data OR NEW.content IS NOT OLD.content BEGIN "
    "DELETE FROM entered_content_tags WHERE node_rowid = NEW.rowid; "
    "DELETE FROM metadata WHERE key = 'content_tag_entries' "
    "AND (NEW.content_tag IS NULL OR NEW.content_tag IS OLD.content_tag); END",
    "CREATE TRIGGER IF NOT EXISTS entered_content_tags_cleared AFTER UPDATE OF content_tag ON nodes "
    "WHEN NEW.content_tag IS NULL AND OLD.content_tag IS NOT NULL BEGIN "
    "DELETE FROM metadata WHERE key = 'content_tag_entries' "
    "AND NOT EXISTS (SELECT 1 FROM entered_content_tags WHERE node_rowid = NEW.rowid); END",
    "CREATE TRIGGER IF NOT EXISTS entered_content_tags_delete AFTER DELETE ON nodes BEGIN "
    "DELETE FROM entered_content_tags WHERE node_rowid = OLD.rowid; END",
};
// Text of the insert trigger's guard, by which an open finds a store made
// before it (whose trigger ran for every insert) and makes the trigger again.
inline constexpr std::string_view ENTERED_CONTENT_TAGS_INSERT_GUARD = "WHEN NEW.content_tag IS NULL";

namespace detail {
// Node ids per statement of the batch node load.
inline constexpr std::size_t BATCH_MATERIALIZE_CHUNK = 1000;
// Rows per page of the bulk edge load.
inline constexpr std::int64_t EDGE_LOAD_CHUNK = 5000;
// Upper bound of the default decryption worker count (not of an explicit one).
inline constexpr std::int64_t DEFAULT_DECRYPT_WORKERS_CAP = 8;
// Fewest rows for which the decryption pool is used.
inline constexpr std::size_t DECRYPT_PARALLEL_THRESHOLD = 64;
}  // namespace detail

// A call on a backend that has been closed (or is closing).
class BackendClosedError : public StateError {
 public:
  using StateError::StateError;
};

// ---- parallel decryption ------------------------------------------------------

// (record id, sealed text) of one stored row.
using SealedRow = std::pair<std::string, std::string>;

// What opening one sealed row gave: the plaintext holder, or the
// StorageEncryptionError that opening raised. Exactly one is present.
struct DecryptOutcome {
  std::string id;
  std::optional<core::SecureContent> opened;
  std::optional<StorageEncryptionError> error;
};

// The number of decryption threads: VORNA_DECRYPT_WORKERS (stripped) when it
// is an integer, raised to at least 0 and not capped; otherwise (unset,
// blank, or not an integer, which logs "VORNA_DECRYPT_WORKERS=%r is not an
// integer; falling back") min(processor count, 8), with 4 processors
// assumed when the count is unknown. Read afresh at every call; never throws.
std::int64_t _decrypt_worker_count();
// As above with the processor count given (0: unknown).
std::int64_t _decrypt_worker_count_for(unsigned processors);

// The slice sizes the pool cuts `n` rows into for `workers` threads:
// consecutive slices of ceil(n / workers), the last one shorter.
std::vector<std::size_t> _decrypt_slice_sizes(std::size_t n, std::int64_t workers);

// Applies `one` to every row and returns the outcomes in row order. With
// `workers` > 1 and at least `threshold` rows, the rows are cut into
// _decrypt_slice_sizes slices, each run on a thread of its own (named
// "vorna-decrypt<i>") created for this call and joined before it returns;
// otherwise every row runs on the calling thread. An exception that `one`
// lets out is raised here once every slice has finished.
std::vector<DecryptOutcome> _run_decrypt_slices(const std::vector<SealedRow>& rows,
                                                const std::function<DecryptOutcome(const SealedRow&)>& one,
                                                std::int64_t workers, std::size_t threshold);

// Opens every row with `enc.decrypt_record(text, record_type, id)`: one
// outcome per row, in row order, a StorageEncryptionError captured in its
// outcome. `workers` absent means _decrypt_worker_count() (asked only when
// there are rows). Other errors propagate after every slice has finished.
// The manager is only read; no lock is taken.
std::vector<DecryptOutcome> _parallel_decrypt_rows(const StorageEncryptionManager& enc,
                                                   const std::vector<SealedRow>& rows, std::string_view record_type,
                                                   std::optional<std::int64_t> workers = std::nullopt,
                                                   std::size_t threshold = detail::DECRYPT_PARALLEL_THRESHOLD);

// ---- purge bookkeeping --------------------------------------------------------

// The process-wide purge counters since the last summary.
struct PurgeCounts {
  std::int64_t nodes = 0;
  std::int64_t edges = 0;
  bool operator==(const PurgeCounts&) const = default;
};

// A copy of the counters (for reports and tests).
PurgeCounts _purge_stats_snapshot();
// Deletions of archived nodes announced so far in this process.
std::int64_t _cold_delete_seen();
// Takes one announcement of an archived-node deletion from the process's
// budget of PURGE_LOUD_LIMIT: its number, or 0 once the budget is spent.
std::int64_t _cold_delete_announce();
// Clears both counters and the announcement count (tests only).
void _reset_purge_bookkeeping_for_tests();

// Where a deletion was asked for: "<file base name>:<line> in <function>",
// "(caller not identifiable)" when `where` names no usable function (or only
// the purge itself). Never throws.
std::string _purge_caller(const CallSite& where);

// The encrypted store: the plain engine's file, schema, lock, transactions
// and row layout, with the whole node record (less its vector) sealed into
// `data` under record type "nodes" and the node id, "[ENCRYPTED]" in
// `content`, the vector sealed in `embedding` ("nodes.embedding"), and the
// whole edge record sealed into the edge row's `data` ("edges"). The other
// columns stay readable so that indexes, filters and stubs work without
// the key. An archived node keeps its hot row with a cold sentinel in `data`
// while its sealed body lives in the cold sidecar (the store path + ".cold").
//
// Reads hold the store lock only for their statements; cold resolution,
// decryption (on a pool for large batches), parsing and record building run
// after it is released. A record that does not open under the data key is
// quarantined (with its edges) unless the manager holds no master key (first
// boot, recovery unlock) or the row is plaintext; such rows are kept and
// read as absent. Writes seal inside their write transaction.
//
// Owns its connection and its cold tier; shares the key manager with the
// caller and wipes it on close. Thread-safety: every public member may be
// called from any thread. close() waits for calls in flight (a thread's own
// nested calls excepted), and every later call fails with BackendClosedError.
// Lock order: the store lock, then the cold tier's lock; the close guard's
// mutex and the stub read's mutex are never held while waiting for either.
class EncryptedSQLiteBackend : public SQLiteBackend {
 public:
  static constexpr const char* SCHEMA_VERSION = "2.1.0";

  // Opens (creating when needed) the store at `path` with an unlocked
  // manager: checks that existing sealed rows open under its key, migrates
  // the schema, stamps the encryption metadata, switches the plain engine's
  // plaintext-write guard off and seals the plain rows left in the store.
  // Throws StorageEncryptionError "StorageEncryptionManager must be unlocked
  // before creating EncryptedSQLiteBackend" before touching any file when
  // the manager is missing or locked; StorageEncryptionError when the store
  // was sealed under another key (nothing changed); SqliteError and the like
  // from the open. `heal_scan`, when given, is a read of this file started
  // earlier (PlaintextHealScan): the plain rows are taken from it when the
  // file has not changed since, instead of being read again. `stub_scan`,
  // when given, is the boot's read of this file's stubs started earlier
  // (BootStubScan): the first load_boot_stubs takes them likewise, and
  // close() gives an untaken read up.
  static std::unique_ptr<EncryptedSQLiteBackend> open(const std::filesystem::path& path,
                                                      std::shared_ptr<StorageEncryptionManager> encryption_manager,
                                                      const SQLiteBackendOptions& options = {},
                                                      std::shared_ptr<PlaintextHealScan> heal_scan = nullptr,
                                                      std::shared_ptr<BootStubScan> stub_scan = nullptr);

  const char* schema_version() const override { return SCHEMA_VERSION; }
  const std::shared_ptr<StorageEncryptionManager>& encryption_manager() const { return _enc; }
  // The sidecar path of the cold tier: the store path followed by ".cold".
  const std::string& cold_path() const { return _cold_path; }

  // The plain report with extra "encrypted" = "true" and "encryption_version"
  // (the manager's envelope version, "2.0" when it has none), version "2.1.0".
  StorageMetadata get_metadata() override;
  // The same report with node_count and edge_count 0, counting no table.
  StorageMetadata get_metadata_uncounted() override;
  // Whether the "encrypted" metadata value is exactly "true".
  bool is_encrypted_database();
  // Waits for calls in flight, then wipes the manager (a failure is logged
  // at debug level) and closes the connection, both under the store lock.
  // Idempotent. The cold tier stays open until the backend is destroyed.
  void close() override;
  // The hot store's VACUUM and, when the cold tier is open or its file
  // exists, the sidecar's; true only when both succeeded.
  bool vacuum() override;
  // The base erasure, with the sidecar payloads of archived nodes kept for
  // purge_erased.
  std::optional<std::int64_t> erase_nodes(const std::vector<std::string>& node_ids,
                                          const std::vector<NodePtr>& repaired,
                                          const std::vector<TombstoneEntry>& tombstones = {}) override;

  // Seals and writes one edge in one transaction; false on any failure
  // (logged at debug level), never throws.
  bool save_edge(const EdgePtr& edge) override;
  // Drops the node's cold payload (refusing with false, the hot row kept,
  // when that fails), then deletes the node and its edges under a one-shot
  // delete permit. True when the node row was deleted.
  bool delete_node(const std::string& node_id) override;

  // ---- reads ----
  // One node with its vector; null when there is no row or its record does
  // not open (the row is then purged or, when spared, kept). Throws
  // ColdPayloadMissing, ParseError and validation errors (nothing purged),
  // StorageEncryptionError when the manager cannot open anything now.
  NodePtr load_node(const std::string& node_id) override;
  // The opened stored map (no node built, no vector attached); nothing when
  // the row is absent or empty or its body does not open or parse. Nothing
  // is purged. ColdPayloadMissing and database errors propagate.
  std::optional<nlohmann::ordered_json> load_node_raw_dict(const std::string& node_id) override;
  // Nodes whose content contains `query` (Unicode lower-cased on both
  // sides), in load order, at most `limit` (at least one match is kept when
  // `limit` is below 1). Opens every node of the store.
  std::vector<NodePtr> search_nodes_by_content(const std::string& query, std::int64_t limit = 100) override;
  // Every node (one statement, opened on the pool); damaged rows purged,
  // then a forced purge summary; phase "load_all_nodes" of the boot profile.
  std::vector<NodePtr> load_all_nodes() override;
  // Nodes by id in chunks of 1000 ids per statement, each chunk opened on
  // the pool; damaged rows purged; a record that opens but does not parse
  // or validate is logged by id and skipped. Phase "load_nodes_batch".
  NodeBatch load_nodes_batch(const std::vector<std::string>& node_ids) override;
  // The listed fields from each record opened on the pool, neither built
  // nor with its vector opened; a record that does not open, is archived
  // or does not plainly give them is left to load_nodes_batch.
  std::vector<core::ListedFields> load_listed_fields(const std::vector<std::string>& node_ids) override;
  EdgePtr load_edge(const std::string& edge_id) override;
  std::vector<EdgePtr> load_edges_for_node(const std::string& node_id) override;
  // Every edge in ascending id order, read in pages of 5000 and opened page
  // by page; damaged rows purged after the last page, then a forced summary.
  // Phase "load_all_edges".
  std::vector<EdgePtr> load_all_edges() override;
  // The values of load_all_edges in one list: each opened record in the
  // form this system writes is read straight into values (as the plain
  // store reads its bodies), any other through validated reading.
  std::vector<std::vector<core::EdgeValues>> load_edge_value_parts() override;
  // The stubs of the read begun before the open when it still stands for a
  // read now, else the plain store's read.
  std::optional<std::vector<BootStub>> load_boot_stubs(const core::NodeClass& node_class) override;
  // A lazy keyset walk over the node rows: each record opened once, its
  // index fields harvested; unreadable rows give absent fields, are counted
  // in one warning and are never purged. A page's records are opened on the
  // decryption workers (_decrypt_worker_count) when it is read; rows and
  // their errors still come in row order.
  RowCursorPtr<IndexFieldRow> iter_node_index_fields(const WalkOptions& options = {}) override;

  // ---- content look-up ----
  // The ids of the nodes whose content has `fingerprint`, in id order, read
  // from their keyed tags (content_tag.h), their own or entered beside them
  // (ENTERED_CONTENT_TAGS_TABLE), in one statement. Nothing while a row has
  // no tag yet, while the stored check is not the current key's,
  // and when the store or the manager cannot answer (closed, locked, a
  // database error, logged at debug level). Never throws.
  std::optional<std::vector<std::string>> stored_content_holders(std::string_view fingerprint) override;
  // Enters the tags the rows lack, or every row's when the stored check is
  // not the current key's (resuming a walk under the same key where it
  // stopped), in batches of a few thousand rows each opened with no lock
  // held and written in one short transaction: a row without a tag of its
  // own gets an entered one, and is not written itself. Then, when every
  // row has a tag and the key did not change meanwhile, builds the entered
  // tags' index (once) and writes the check and the completeness row.
  // Returns the rows entered. Stops within one batch of `stop` or of a close (which
  // waits for it meanwhile); refuses to write
  // (returning what it entered) on a write-locked store, a manager that
  // cannot seal, or a database error (logged). Never throws.
  std::int64_t complete_content_lookup(std::stop_token stop) override;
  // True from when complete_content_lookup finds rows to enter or tags to
  // check until a call of it has made the look-up whole: still true after
  // a call that was cut off (a full disk, a close).
  bool entering_content_lookup() const override { return _entering_content_lookup.load(); }
  // True after a call cut off by a full disk, until a later call ends
  // otherwise; the cut is logged once until a call makes the look-up whole.
  bool content_lookup_waits_for_room() const override { return _content_lookup_waits_for_room.load(); }
  // CONTENT_LOOKUP_ROOM_BYTES free beside the store file (or no telling).
  bool content_lookup_has_room() const override;

  // ---- bulk column writes ----
  // Writes access counters: the two columns by SQL, then each sealed body
  // opened, its "temporal" counters set and sealed again, all in one
  // transaction stamped "last_modified". A body that does not sync keeps its
  // sealed text (logged by id at debug level); an archived node keeps its
  // sentinel and is not counted. Returns the updates whose row exists and is
  // not archived. A failure of the batch rolls it back, is logged and
  // propagates, so that the caller keeps the counters for its next flush.
  std::int64_t batch_update_counters(const std::vector<CounterUpdate>& updates) override;

  // (node id, state, superseded-by id or null, epistemic classification or
  // null: keeps the stored one).
  using StateUpdate = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
  // Sets the state, superseded_by and (where given) epistemic_classification
  // columns of many rows in one transaction; the sealed bodies are not
  // touched. Returns the list's length, or 0 when empty or when the batch
  // failed and was rolled back (logged at debug level). Never throws.
  std::int64_t update_node_states_bulk(const std::vector<StateUpdate>& updates);

  // ---- cold archive ----
  // The cold tier of this store, created on first use (opening no file).
  ColdTier& cold();
  // Moves the node's sealed `data` into the sidecar (written and read back
  // first) and leaves its cold sentinel in the row. The payload's length in
  // code points; 0 when there is no row, `data` is null or already a
  // sentinel, or the row changed meanwhile (the sidecar copy is dropped).
  std::int64_t archive_node(const std::string& node_id);
  // Puts an archived node's payload back into its row and drops the sidecar
  // copy; its length, or 0 when the row is absent, not archived, or changed
  // meanwhile. ColdPayloadMissing when the sidecar lacks the payload.
  std::int64_t restore_node(const std::string& node_id);
  // Whether the node's row exists and holds a cold sentinel.
  bool is_archived(const std::string& node_id);

  // Reports and clears the process-wide purge counters: "[AUTO-CLEANUP]
  // Purged %d corrupt nodes and %d orphaned edges" at info level when at
  // least 10 nodes were purged or `force`, else at debug; nothing when both
  // are 0.
  static void _log_purge_summary(bool force = false);

 protected:
  friend class EncryptedSQLiteBackendTestPeer;

  EncryptedSQLiteBackend(const std::filesystem::path& path, std::shared_ptr<StorageEncryptionManager> manager,
                         const SQLiteBackendOptions& options);

  void initialize() override;
  // Its index-field read opens every row before the walk and reports what
  // it met only as the walk reaches it.
  bool _reads_index_fields_ahead_at_boot() const override { return _boot_reads_ahead; }
  // Before the schema set-up: turns secure_delete on for the connection, so
  // replaced sealed and plain text is overwritten in the file. Then, when the
  // store holds sealed node rows (not archived) or sealed edge rows, at
  // least one of the first 16 of each must open under the data key. Throws
  // StorageEncryptionError otherwise, having changed nothing.
  void _before_schema_setup() override;
  // The sealed form of the column migration, under the store lock.
  void _migrate_schema() override;
  void _migrate_schema_locked();
  // Adds the content_tag column, its index and the trigger that sets a tag
  // a writer left behind back to NULL, when the file lacks any, in one
  // transaction, after the schema set-up and its migration (which a
  // complete store skips), so that a store from before the column gets it
  // with NULL in every row.
  void _add_content_tag_column();
  // Drops a content-tag check row that is not this build's stamp (an older
  // build's), before this build writes a row. Throws what the store's write
  // throws, but for a store that cannot be written.
  void _set_aside_older_content_tag_check();
  // One walk of complete_content_lookup over the rows after rowid `after`
  // (every row, or those without a tag), adding the rows it wrote to
  // `entered`: false when it stopped early (`stop`, or the key is no longer
  // the one of `check`).
  bool _enter_content_tags(const std::stop_token& stop, const std::string& check, bool every_row, std::int64_t after,
                           std::int64_t& entered);
  // Writes a completeness row (CONTENT_TAG_ENTRIES_KEY) of its own for a
  // walk over every row that is about to begin, and returns its value.
  std::string _begin_content_tag_walk();
  // The stored tag (stored_content_tag) of the node record `sealed` of
  // `node_id`, for a write that moves the record without changing its
  // content (archive, restore); nothing when it does not open (logged at
  // debug level), and the write then leaves the tag for the trigger to set
  // back to NULL.
  std::optional<std::string> _stored_tag_of_sealed(const std::string& node_id, const std::string& sealed) const;
  std::atomic<bool> _entering_content_lookup{false};
  std::atomic<bool> _content_lookup_waits_for_room{false};
  // Set once a cut for want of room was logged, until the look-up is whole
  // (only complete_content_lookup touches it, one call at a time).
  std::atomic<bool> _content_lookup_room_said{false};
  // Writes the current key's check into a store without node rows, which
  // then answers the look-up at once; a failure is logged at debug level.
  void _stamp_content_tag_check_when_empty();
  // Writes the three stamp rows when any of them differs; nothing otherwise.
  void _store_encryption_metadata();
  // Seals node rows whose content is not the sentinel and edge rows whose
  // data is a JSON object; a TRUNCATE checkpoint when anything changed.
  void _auto_encrypt_plaintext_nodes();
  // The heal's read of both tables (PLAINTEXT_NODE_COLUMNS and
  // PLAINTEXT_EDGE_COLUMNS of the plain rows, in rowid order), and its
  // writes of what the read found.
  void _read_plaintext_rows(std::vector<SqlRow>& nodes, std::vector<SqlRow>& edges);
  void _seal_plaintext_rows(const std::vector<SqlRow>& nodes, const std::vector<SqlRow>& edges);
  // Creates the partial indexes of the plain rows (plaintext_heal_scan.h)
  // that the file lacks, so that later heals read only those rows. A file
  // that cannot take them (read-only, damaged) keeps being read whole.
  void _ensure_plaintext_indexes();

  const BlobCipher* _embedding_enc() const override { return _enc.get(); }
  // The plain store's node upsert with a 22nd column, content_tag (see
  // content_tag.h), written and replaced with the row.
  const char* _node_upsert_sql() const override;
  // The node table's triggers (the tags' staleness and the entered tags)
  // would make every upsert keep a journal of its pages: its rows are
  // written with the two statements of that upsert.
  const NodeRowStatements* _node_row_statements() const override;
  // The 21 values of the plain row with the body sealed, followed by the
  // content's tag.
  SqlParams _node_row(const core::MemoryNode& node) override;
  SqlParams _edge_row(const core::MemoryEdge& edge) override;
  // Raw (exported) records are sealed as the engine's own writes are: the
  // whole body, the content sentinel in `content`, the body's content tag
  // appended as the 22nd value.
  void _seal_raw_node_row(SqlParams& row) const override;
  std::string _seal_raw_edge_body(const std::string& edge_id, std::string body) const override;

  // The sealed text a node row's data stands for: the value itself, or an
  // archived node's payload from the cold tier. Throws ColdPayloadMissing
  // ("archive pointer mismatch: row <id> points at <other>" when the
  // sentinel names another node).
  std::string _resolve_node_data(const std::string& node_id, const SqlValue& raw);
  // Puts in place the sidecar a data-key rotation re-sealed and committed
  // the new key of, or removes one a rotation rolled back left
  // (settle_rekeyed_cold_tier), before the sidecar is first used.
  void _settle_rekeyed_cold_tier();
  // The sealed texts of (node id, stored data) rows, in their order, each
  // archived row's payload fetched from the cold tier (one sidecar query per
  // archived row). ColdPayloadMissing propagates; nothing is purged.
  std::vector<SealedRow> _resolve_node_rows(const std::vector<std::pair<std::string, SqlValue>>& rows);

  // Moves a node whose record does not open, with its edges, into the
  // quarantine table (raw bytes kept; see QUARANTINE_TABLE) while its row
  // still holds `seen_data` (when given), counts and reports it by id. The
  // node is no memory any more: it is counted and served nowhere. Never throws.
  void _quarantine_node(const std::string& node_id, const std::optional<SqlValue>& seen_data = std::nullopt,
                        const CallSite& where = CallSite::current());
  // The same for an edge whose record does not open. Never throws.
  void _quarantine_edge(const std::string& edge_id, const std::optional<SqlValue>& seen_data = std::nullopt);

  // What a read does with a record that did not open.
  enum class FailureAction { QUARANTINE, KEEP_PLAINTEXT, KEEP_NO_MASTER_KEY };
  // QUARANTINE for a damaged sealed record; KEEP_* for a plaintext row
  // (`data` a JSON object) or while the manager holds no master key.
  // Rethrows an error that is not a record failure (manager not unlocked,
  // crypto unavailable).
  FailureAction _failure_action(const StorageEncryptionError& error, const SqlValue& seen_data) const;
  // Counts of rows a load kept although they did not open.
  struct SpareCounts {
    std::int64_t plaintext = 0;
    std::int64_t no_master_key = 0;
  };
  // The one step every read takes for a record that did not open (`table`
  // "nodes" or "edges"): quarantines it or counts it as spared; returns what
  // was done.
  FailureAction _dispose_failed_row(std::string_view table, const std::string& id, const StorageEncryptionError& error,
                                    const SqlValue& seen_data, SpareCounts& spared,
                                    const CallSite& where = CallSite::current());
  // The one warning of a read that kept unreadable rows; nothing when none.
  static void _report_spared(std::string_view operation, const SpareCounts& spared);
  // The walk of load_all_edges, each opened record made into a T by
  // `build` (see build_opened_edges in the reads file); `here` names the
  // read in the quarantine. The records in id order, in parts: those of
  // the ranged read none empty, the walk's one.
  template <class T, class Build>
  std::vector<std::vector<T>> _load_every_edge(Build build, const CallSite& here);

  // A node built from an opened record and its row's embedding.
  NodePtr _build_node(const core::SecureContent& opened, const SqlValue& embedding);
  // The same from the opened record's parsed map (leniently validated).
  NodePtr _node_from_opened_map(const nlohmann::ordered_json& map, const SqlValue& embedding) const;
  // The same for a row of "id, data, embedding" followed by the counter
  // columns (counter_columns.h), which it takes over the body's copy.
  NodePtr _node_with_counters(const nlohmann::ordered_json& map, const SqlRow& row) const;

  // The close guard: an in-flight call count, re-entrant per thread.
  class CallScope {
   public:
    explicit CallScope(EncryptedSQLiteBackend& backend);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    EncryptedSQLiteBackend& _backend;
  };

  std::shared_ptr<StorageEncryptionManager> _enc;
  std::string _cold_path;
  // The heal's read started before the open, until the open takes its rows.
  std::shared_ptr<PlaintextHealScan> _heal_scan_ahead;
  // The boot's read of the stubs started before the open, until the first
  // load_boot_stubs takes it or close() gives it up. Guarded by
  // _stub_scan_mutex, which is held for nothing else.
  std::shared_ptr<BootStubScan> _stub_scan_ahead;
  std::mutex _stub_scan_mutex;
  // Hands the read over (once; null after), under _stub_scan_mutex.
  std::shared_ptr<BootStubScan> _take_stub_scan_ahead();
  // Runs inside a purge's transaction before the row is compared (tests).
  std::function<void(const std::string&)> _before_purge_hook;

 private:
  // `out` with the encrypted store's extras and version.
  StorageMetadata _encrypted_metadata(StorageMetadata out);

  std::mutex _cold_mutex;
  std::unique_ptr<ColdTier> _cold;
  // The sidecar's purge when a payload was dropped from it; what it could
  // not purge yet is kept for the next purge.
  bool _purge_beside_store() override;
  ErasedBytes _cold_erased;  // payloads dropped from the sidecar since the last purge; under _cold_mutex

  std::mutex _calls_mutex;
  std::condition_variable _calls_cv;
  std::unordered_map<std::thread::id, int> _calls;  // calls in flight per thread
  bool _closing = false;
  // Frees the rows of a whole-table edge read once their edges are out.
  BackgroundRelease _released_rows{"vorna-edge-free"};
};

}  // namespace vorna::storage
