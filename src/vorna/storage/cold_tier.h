#pragma once

// The cold archive tier of a store: a sidecar SQLite file that holds the
// stored payloads of archived nodes, the sentinel that stands in an archived
// node's hot row, and the optional in-database delete guard and delete audit
// of the main store.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/storage/erase_residue.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

// Raised when the payload of an archived node cannot be produced.
class ColdPayloadMissing : public Error {
 public:
  using Error::Error;
};

// How long a tier's connection waits for another connection's lock.
inline constexpr double COLD_TIER_BUSY_TIMEOUT_S = 30.0;

// What `ColdTier::stats` reports.
struct ColdTierStats {
  std::int64_t nodes = 0;
  std::int64_t bytes = 0;
  std::string path;
  // {"nodes": ..., "bytes": ..., "path": ...}
  Json to_dict() const;
};

// The sidecar store of one store's archived payloads (the store path with
// ".cold" appended). Payloads are opaque text, stored and returned unchanged.
// The tier opens its one connection on first use (creating the file, 0600,
// and its directory, 0700) and keeps it until `close`, after which the next
// use opens it again. Thread-safety: every operation holds the tier's own
// re-entrant lock for its database work, so any thread may use the tier; the
// lock sits last in the process lock order (callers may hold the store's lock).
class ColdTier {
 public:
  // Opens nothing and touches no file. `busy_timeout_s` is how long the
  // connection waits for a lock held by another connection.
  explicit ColdTier(std::string path, double busy_timeout_s = COLD_TIER_BUSY_TIMEOUT_S);
  ~ColdTier();
  ColdTier(const ColdTier&) = delete;
  ColdTier& operator=(const ColdTier&) = delete;

  // The sidecar path as given to the constructor.
  const std::string& path() const { return _path; }

  // Stores (or replaces) the payload of `node_id` with the current UTC time
  // and returns its length in code points. Throws InvalidValueError for an
  // empty id ("cold tier requires a node id") or an absent payload ("refusing
  // to archive a null payload") before touching the file; SqliteError or
  // std::filesystem::filesystem_error from the database or the directory.
  std::int64_t put(std::string_view node_id, std::optional<std::string_view> payload);
  // The stored payload, exactly as put. Throws ColdPayloadMissing when the id
  // has no row; SqliteError on database failure.
  std::string get(std::string_view node_id);
  bool has(std::string_view node_id);
  // True when a row was deleted; a missing id is false, not an error.
  bool drop(std::string_view node_id);
  // Rewrites the sidecar and truncates its write-ahead log. A failure of
  // either statement is logged as a warning and answered with false, and so
  // is a log that a reader keeps from being emptied (the checkpoint does not
  // wait for readers); a failure to open the sidecar propagates.
  bool vacuum();
  // After drops: truncates the write-ahead log without waiting for readers,
  // then searches the sidecar for `erased` and rewrites it (vacuum) only
  // when some of it is found. False when the log could not be emptied, the
  // search failed or the rewrite failed: the caller tries again later.
  bool purge(const ErasedBytes& erased);
  ColdTierStats stats();
  // Closes the connection if one is open; idempotent.
  void close();

 private:
  // The open connection, opened and set up on first use. Requires `_lock`.
  Connection& _connect();

  std::string _path;
  double _busy_timeout_s;
  std::recursive_mutex _lock;
  // A descriptor of the sidecar's file that its search for dropped payloads
  // reads through, opened with the connection and closed only after it
  // (declared first, it is destroyed last): closing a descriptor of the
  // file would end this process's SQLite locks on it.
  UniqueFd _file_for_search;
  Connection _conn;
};

// ---- sentinels -------------------------------------------------------------

inline constexpr std::string_view COLD_SENTINEL_PREFIX = "VCOLDv1:";
inline constexpr std::string_view COLD_DELETE_PERMIT_TABLE = "cold_delete_permit";
inline constexpr std::string_view COLD_DELETE_AUDIT_TABLE = "cold_delete_audit";

// The prefix followed by the id; the id is not checked (empty gives the prefix).
std::string make_cold_sentinel(std::string_view node_id);
// Whether a text begins with the prefix, letter case significant.
bool is_cold_sentinel(std::string_view value);
bool is_cold_sentinel(const std::string& value);
bool is_cold_sentinel(const char* value);
// Whether a column value is a text value that is a sentinel: NULL, numbers
// and BLOBs (even ones that begin with the prefix's bytes) are not.
bool is_cold_sentinel(const SqlValue& value);
// The value less its first 8 code points; the prefix is not checked.
std::string sentinel_node_id(std::string_view value);

// ---- re-sealed sidecar of a data-key rotation ---------------------------------
//
// The sidecar is a file of its own, outside the main store's transaction, so
// a rotation of the data key writes the archived payloads sealed under the
// new key into a second sidecar beside the first and names it in the main
// store's metadata in the transaction that commits the new key; the second
// file then takes the first one's place. A store whose metadata names one has
// its sidecar under the new key at `rekeyed_cold_path`, whatever point a
// kill came at; a second sidecar that no metadata row names is what a
// rotation rolled back left.

// The metadata row, its value "1", of a store whose re-sealed sidecar may
// not be in place yet.
inline constexpr std::string_view COLD_REKEYED_KEY = "cold_tier_rekeyed";

// Where a rotation writes the re-sealed sidecar of the sidecar `cold_path`.
std::string rekeyed_cold_path(const std::string& cold_path);

// Flushes the folder holding `path`, so that a file made or renamed there
// stays through a power loss. Throws Error naming the folder.
void flush_folder_of(const std::string& path);

// Builds the re-sealed sidecar of `cold_path` afresh: a file (0600) with the
// sidecar's table, in rollback-journal mode so that no log of its own is left
// beside it once closed, and every write made durable at its commit. Any file
// left there before is replaced. Throws SqliteError.
Connection create_rekeyed_cold_tier(const std::string& cold_path);

// Settles what a rotation left beside `cold_path`: with `pending` (the main
// store names a re-sealed sidecar), puts it in place of the sidecar, whose
// log and shared-memory files go first so that neither is read against the
// new file, and flushes the folder; without, removes a re-sealed sidecar left
// by a rotation rolled back. Nothing there is no error. Requires that no
// connection of this process has either file open. Throws
// std::filesystem::filesystem_error, or what flush_folder_of throws after
// the rename.
void settle_rekeyed_cold_tier(const std::string& cold_path, bool pending);

// ---- delete guard, permits and audit on the main store's connection ---------
//
// None of these takes a lock: the caller serialises use of `conn`. A function
// that writes runs in a transaction of its own and commits it when the
// connection is in autocommit; inside a transaction the caller opened, it
// runs its statements and leaves that transaction open for the caller to end.
// Database errors propagate as SqliteError.

// Creates the permit table if missing and (re)creates the trigger that
// refuses to delete an archived node row unless a permit names it.
void install_delete_guard(Connection& conn);
// Drops the guard trigger; the permit table and its rows stay.
void uninstall_delete_guard(Connection& conn);
bool delete_guard_is_installed(Connection& conn);
// Grants a standing permit to delete the archived row of `node_id`.
void permit_delete(Connection& conn, std::string_view node_id);
// Withdraws the permit of `node_id`; a missing permit is no error.
void revoke_delete_permit(Connection& conn, std::string_view node_id);
// Creates the audit table if missing and (re)creates the trigger that records
// every deletion of an archived node row.
void install_delete_audit(Connection& conn);
// Drops the audit trigger; the audit rows stay.
void uninstall_delete_audit(Connection& conn);
bool delete_audit_is_installed(Connection& conn);
// (node id, deletion time) pairs, oldest first. Empty when the audit table is
// missing or the database is busy; other errors propagate.
std::vector<std::pair<std::string, std::string>> read_delete_audit(Connection& conn);

}  // namespace vorna::storage
