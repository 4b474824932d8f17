#pragma once

// Reading a whole store for an export without changing it: a strictly
// read-only connection, the unlock of an encrypted store from its own
// metadata and the environment (never a prompt), and the rows of the nodes,
// edges and tombstones tables turned into export records one at a time.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna {

// (record id, reason) of every node or edge row left out: its sealed data
// did not open, its data is not a JSON map, or the store file is damaged
// where it lies (an empty id stands for rows past damage that could not even
// be listed), or, for an edge, a node it links was left out; node rows
// first, then edge rows, each in id order.
using SkippedRecords = std::vector<std::pair<std::string, std::string>>;

// How next_lines takes its rows: at most `batch` rows read and held at a
// time, their records built on up to `workers` threads (0: every processor
// the process may run on).
struct LineBatching {
  std::size_t batch = 2048;
  std::size_t workers = 0;
};

// One export record at a time, in id order. The query runs at the first
// call of next() or next_lines(); with next() each row is read, decoded and
// handed out before the next one is read. When the store file is damaged,
// the node and edge cursors go on with the rows the id index still lists
// and report the rest as skipped.
// Owned by the caller; uses the connection it was made over, which must
// outlive it. Not thread-safe. next_lines may read the node and edge tables
// in parts by id, each on a read-only connection of its own to the same
// file, on threads of its own that live until the table is done, reading
// fails or the cursor goes; so the file must be one that nothing writes to
// meanwhile (a snapshot), as every export reads.
class RecordCursor {
 public:
  virtual ~RecordCursor() = default;
  // The next record, or nothing once the table is done. Errors of the
  // database or of a row that does not parse propagate.
  virtual std::optional<Json> next() = 0;
  // Appends the export lines (`_dumps` of the record and "\n") of the next
  // records to `lines` and answers how many, 0 only once the table is done.
  // The records, their order and what is listed as skipped are those that
  // calls of next() give. Throws as next(); when several rows fail at once,
  // which of their errors propagates is not fixed.
  virtual std::size_t next_lines(std::string& lines, const LineBatching& batching);
};

// A store whose first start was cut off before it laid out its tables
// (only its key envelope, or nothing, is in it): it holds no memory yet,
// and the next start of the engine on it completes it.
class UnfinishedStoreError : public StateError {
 public:
  UnfinishedStoreError();
};

// Throws UnfinishedStoreError when the store open on `con` has no nodes
// table; storage::SqliteError when it cannot be asked.
void _require_finished_store(storage::Connection& con);

// A read-only connection to the store at `db_path` (the plain path, so no
// character of it changes which file is opened; busy time-out 30 s).
// Throws FileNotFoundError "source store not found: " + db_path when
// nothing exists there; storage::SqliteError when it cannot be opened.
storage::Connection _open_readonly(const std::string& db_path);
// Opens the SQLite URI `uri` read-only, as _open_readonly opens a path.
storage::Connection _open_readonly_uri(const std::string& uri);

// The column names of `table` (one of the store's own tables).
std::set<std::string> _table_columns(storage::Connection& con, const std::string& table);

// The metadata value of `key`, or nothing when there is no row (or NULL).
std::optional<std::string> _meta(storage::Connection& con, const std::string& key);

// Whether the store holds a wrapped data key ("wrapped_dek" neither absent nor empty).
bool _is_encrypted_source(storage::Connection& con);

// A passphrase the user typed at a terminal for a command that reads a
// store, where no key source gives one: while it lives, _unlock_source
// opens an encrypted store with it in place of the key sources (a recovery
// key in the environment still comes first), on whichever thread the
// command unlocks. One at a time in a process; it keeps its own copy,
// wiped when it goes. Thread-safe.
class TypedSourcePassphrase {
 public:
  explicit TypedSourcePassphrase(std::string_view passphrase);
  ~TypedSourcePassphrase();
  TypedSourcePassphrase(const TypedSourcePassphrase&) = delete;
  TypedSourcePassphrase& operator=(const TypedSourcePassphrase&) = delete;
};

// A manager unlocked for this store: with the recovery key from
// VORNA_RECOVERY_KEY (else KELO_RECOVERY_KEY) when one is set, otherwise with
// the passphrase a TypedSourcePassphrase holds or else the passphrase of the
// key sources, bound to this machine and the store's
// instance UUID, through the post-quantum chain for a complete "3.0"
// envelope. Throws storage::StorageEncryptionError for every refusal, and
// InvalidValueError for a salt that is not hex or a wrapped key that is not
// base64.
std::unique_ptr<storage::StorageEncryptionManager> _unlock_source(storage::Connection& con);

// The map held in a row's data column: parsed directly without `enc`,
// opened through `enc` otherwise (the opened text is parsed straight from
// its wiping holder, which is released at once). Throws
// StorageEncryptionError when a sealed row does not open, JsonError when
// the text is not JSON, WrongTypeError when it is not an object.
Json _decode_data(const storage::SqlValue& raw, const storage::StorageEncryptionManager* enc,
                  const std::string& record_type, const std::string& record_id);

// Node records: the stored map without "content_embedding", "content" from
// the content column when the map has none (never the encrypted-content
// sentinel), "record": "node", then "content_embedding": the row's vector
// when `include_embeddings` (else the stored map's, or null), null otherwise.
// A row that cannot be read (see SkippedRecords) is appended to `skipped`
// and left out.
// `con`, `enc` and `skipped` must outlive the cursor.
std::unique_ptr<RecordCursor> _iter_node_records(storage::Connection& con,
                                                 const storage::StorageEncryptionManager* enc,
                                                 bool include_embeddings, SkippedRecords& skipped);

// Edge records: the stored map and "record": "edge"; skips as above, and
// also leaves out (and lists) an edge whose source or target is a node
// already listed in `skipped` when the first edge is asked for, so a salvage
// export holds no link to a node it lacks.
std::unique_ptr<RecordCursor> _iter_edge_records(storage::Connection& con,
                                                 const storage::StorageEncryptionManager* enc,
                                                 SkippedRecords& skipped);

bool _has_tombstones_table(storage::Connection& con);

// Tombstone records {"record": "tombstone", "id", "forgotten_at"}; none
// when the store has no tombstones table.
std::unique_ptr<RecordCursor> _iter_tombstone_records(storage::Connection& con);

}  // namespace vorna
