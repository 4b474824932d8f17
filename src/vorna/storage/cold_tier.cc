/*
 * Stores archived payloads in a sidecar SQLite database and installs triggers in the main store
 * that react when a row pointing to such a payload is deleted. The tier's database operations take
 * its lock and go through `_connect`, so the first one to run creates the file, even if it only
 * reads. Dropping a payload deletes just its row; `vacuum` or `purge` then clears the bytes from
 * the file and its log. The guard, permit and audit functions work on a connection passed in,
 * write through `write_unit` and recognise archived rows by the sentinel prefix. For a key
 * rotation, one function builds a second sidecar and another later renames it into place or
 * removes it.
 */
#include "vorna/storage/cold_tier.h"
#include "vorna/storage/sqlite_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"

namespace vorna::storage {

namespace {

// The shared pointer is allocated once and never destroyed, so code that logs during static
// destruction still finds a live logger.
const std::shared_ptr<spdlog::logger>& cold_tier_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.cold_tier"));
  return instance;
}

// Shared by the sidecar and its re-sealed successor, so that either file can serve as the other.
// The `bytes` column holds the length `put` computed, which counts code points.
constexpr const char* kCreateColdNodes =
    "CREATE TABLE IF NOT EXISTS cold_nodes ("
    "id TEXT PRIMARY KEY, "
    "data TEXT NOT NULL, "
    "bytes INTEGER NOT NULL, "
    "archived_at TEXT NOT NULL)";

// Separate from the guard's SQL because granting or withdrawing a permit also needs the table,
// whether or not the guard was ever installed.
const std::string& create_permit_table_sql() {
  static const std::string sql =
      "CREATE TABLE IF NOT EXISTS " + std::string(COLD_DELETE_PERMIT_TABLE) + " (node_id TEXT PRIMARY KEY)";
  return sql;
}

std::string trigger_name(std::string_view table) { return "trg_" + std::string(table); }

// Built once from the table names and the sentinel prefix. The abort message
// is one SQL literal: SQL does not join adjacent literals.
const std::string& install_guard_sql() {
  // Dropping the trigger first lets a repeated install replace an earlier definition. The cast
  // makes a sentinel stored as a BLOB match too. ABORT undoes the whole DELETE statement, so one
  // archived row without a permit keeps all the rows of that statement. The trigger only reads the
  // permit, which therefore still stands after the deletion.
  static const std::string sql = [] {
    const std::string table(COLD_DELETE_PERMIT_TABLE);
    const std::string trigger = trigger_name(COLD_DELETE_PERMIT_TABLE);
    return create_permit_table_sql() + ";\n" +
           "DROP TRIGGER IF EXISTS " + trigger + ";\n" +
           "CREATE TRIGGER " + trigger + "\n"
           "BEFORE DELETE ON nodes\n"
           "WHEN CAST(OLD.data AS TEXT) LIKE '" + std::string(COLD_SENTINEL_PREFIX) + "%'\n"
           "  AND NOT EXISTS (SELECT 1 FROM " + table + " WHERE node_id = OLD.id)\n"
           "BEGIN\n"
           "  SELECT RAISE(ABORT, 'refusing to delete an archived node: the payload is in the cold "
           "sidecar, so a row that will not decrypt here means a read path that did not resolve the "
           "pointer, not a corrupt belief');\n"
           "END;";
  }();
  return sql;
}

const std::string& install_audit_sql() {
  // The audit row is written inside the deleting statement, so it disappears if that statement is
  // aborted by the guard or its transaction is rolled back. `node_id` is not unique here: a node
  // deleted, stored and deleted again while archived has two rows.
  static const std::string sql = [] {
    const std::string table(COLD_DELETE_AUDIT_TABLE);
    const std::string trigger = trigger_name(COLD_DELETE_AUDIT_TABLE);
    return "CREATE TABLE IF NOT EXISTS " + table +
           " (node_id TEXT NOT NULL, deleted_at TEXT NOT NULL DEFAULT (datetime('now')));\n" +
           "DROP TRIGGER IF EXISTS " + trigger + ";\n" +
           "CREATE TRIGGER " + trigger + "\n"
           "BEFORE DELETE ON nodes\n"
           "WHEN CAST(OLD.data AS TEXT) LIKE '" + std::string(COLD_SENTINEL_PREFIX) + "%'\n"
           "BEGIN\n"
           "  INSERT INTO " + table + " (node_id) VALUES (OLD.id);\n"
           "END;";
  }();
  return sql;
}

// Runs `body` as one unit of work: in a transaction of its own, committed at
// the end, when the connection is in autocommit; as part of the caller's
// transaction otherwise, which is left open. On failure the own transaction
// is rolled back and the error passes on.
template <class Body>
void write_unit(Connection& conn, Body&& body) {
  // SQLite refuses a BEGIN inside an open transaction. An error from `body` passes straight to the
  // caller, who decides whether to roll back.
  if (conn.in_transaction()) {
    body();
    return;
  }
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not halfway through `body`.
  conn.exec("BEGIN IMMEDIATE");
  try {
    body();
    conn.exec("COMMIT");
  } catch (...) {
    // Some SQLite errors end the transaction by themselves, and a ROLLBACK would then fail. A
    // COMMIT that fails as busy leaves it open, so the rollback is needed there.
    if (conn.in_transaction()) {
      try {
        conn.exec("ROLLBACK");
      } catch (const std::exception&) {
        // The original failure is the one to report.
      }
    }
    throw;
  }
}

bool trigger_exists(Connection& conn, std::string_view table) {
  return conn
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                 sql_params(trigger_name(table)))
      .has_value();
}

}  // namespace

// ---- ColdTier --------------------------------------------------------------

Json ColdTierStats::to_dict() const {
  Json out = Json::object();
  out["nodes"] = nodes;
  out["bytes"] = bytes;
  out["path"] = path;
  return out;
}

ColdTier::ColdTier(std::string path, double busy_timeout_s)
    : _path(std::move(path)), _busy_timeout_s(busy_timeout_s) {}

ColdTier::~ColdTier() = default;

Connection& ColdTier::_connect() {
  if (_conn.is_open()) return _conn;
  create_private_directories(std::filesystem::path(_path).parent_path());
  // SQLite gives the -wal and -shm files the database file's mode.
  create_private_file(_path);
  // Kept only once its set-up succeeded: a failure here (a busy database)
  // closes it, and the next use repeats the whole set-up.
  Connection conn = Connection::open(_path, _busy_timeout_s);
  conn.exec("PRAGMA journal_mode=WAL");
  conn.exec(kCreateColdNodes);
  // Opened only after the set-up succeeded. A failed open raises nothing here: the connection
  // stays usable, and `purge` is the one to report the missing descriptor. While the connection is
  // open this line is not reached again, so the next attempt follows a `close`.
  if (!_file_for_search) _file_for_search.reset(::open(_path.c_str(), O_RDONLY | O_CLOEXEC));
  _conn = std::move(conn);
  return _conn;
}

std::int64_t ColdTier::put(std::string_view node_id, std::optional<std::string_view> payload) {
  // Both checks come before the lock and `_connect`, so a refused call creates no file. A payload
  // that is present but empty is accepted, with size 0.
  if (node_id.empty()) throw InvalidValueError("cold tier requires a node id");
  if (!payload) throw InvalidValueError("refusing to archive a null payload");
  // Counts code points, not encoded bytes: "é" takes two bytes in UTF-8 and counts as 1.
  const auto size = static_cast<std::int64_t>(utf8_length(*payload));
  std::lock_guard lock(_lock);
  // A single upsert replaces payload, size and time together, so archiving a node again never
  // leaves the old size beside the new payload.
  _connect().run(
      "INSERT INTO cold_nodes (id, data, bytes, archived_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET data = excluded.data, bytes = excluded.bytes, "
      "archived_at = excluded.archived_at",
      sql_params(node_id, *payload, size, format_iso(Timestamp::now())));
  return size;
}

std::string ColdTier::get(std::string_view node_id) {
  std::optional<SqlValue> value;
  {
    std::lock_guard lock(_lock);
    value = _connect().query_value("SELECT data FROM cold_nodes WHERE id = ?", sql_params(node_id));
  }
  // An empty stored payload is a value and is returned as an empty string; only an absent one
  // throws.
  if (!value) {
    throw ColdPayloadMissing("node " + std::string(node_id) + " is marked archived but has no payload in " +
                             _path +
                             ". The hot stub is intact and was NOT purged; restore the sidecar or "
                             "re-archive from a backup.");
  }
  return sql_as_text(*value).value_or(std::string());
}

bool ColdTier::has(std::string_view node_id) {
  std::lock_guard lock(_lock);
  return _connect().query_one("SELECT 1 FROM cold_nodes WHERE id = ?", sql_params(node_id)).has_value();
}

// The deleted payload's bytes can remain in free pages and in the write-ahead log until `purge` or
// `vacuum` runs.
bool ColdTier::drop(std::string_view node_id) {
  std::lock_guard lock(_lock);
  return _connect().run("DELETE FROM cold_nodes WHERE id = ?", sql_params(node_id)) > 0;
}

bool ColdTier::vacuum() {
  std::lock_guard lock(_lock);
  Connection& conn = _connect();
  try {
    conn.exec("VACUUM");
    // In WAL mode VACUUM writes the rebuilt database to the log. Until a checkpoint moves it over,
    // the main file still holds the old pages, so success depends on both steps.
    if (!checkpoint_without_waiting(conn)) {
      cold_tier_logger()->info("[cold-tier] VACUUM of {} left in its log: a reader holds it", _path);
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    cold_tier_logger()->warn("[cold-tier] VACUUM failed on {} -- rows are gone but their pages are NOT reclaimed: {}",
                             _path, cause_text(error));
    return false;
  }
}

bool ColdTier::purge(const ErasedBytes& erased) {
  std::lock_guard lock(_lock);
  Connection& conn = _connect();
  // The log is emptied before the search because the search reads only the database file and would
  // miss pages still in the log. Finding nothing returns true without the cost of a rewrite.
  // Otherwise `vacuum` locks again while this call holds the lock, which works only because the
  // mutex is recursive.
  try {
    // A reader that keeps the log from being emptied would keep a rebuild
    // there too: the purge is tried again later instead.
    if (!checkpoint_without_waiting(conn)) return false;
    if (!_file_for_search) throw Error("the sidecar's file is not open for the search");
    if (!erased.found_in_database(_file_for_search.get())) return true;
  } catch (const std::exception& error) {
    cold_tier_logger()->warn("[cold-tier] search for dropped payloads in {} failed: {}", _path, cause_text(error));
    return false;
  }
  return vacuum();
}

ColdTierStats ColdTier::stats() {
  std::optional<SqlRow> row;
  {
    std::lock_guard lock(_lock);
    // SUM over no rows is NULL, so COALESCE makes an empty tier report 0. Two payloads of lengths
    // 3 and 5 give 2 nodes and 8 bytes.
    row = _connect().query_one("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM cold_nodes");
  }
  ColdTierStats out;
  if (row && row->size() >= 2) {
    out.nodes = sql_as_int((*row)[0]).value_or(0);
    out.bytes = sql_as_int((*row)[1]).value_or(0);
  }
  out.path = _path;
  return out;
}

void ColdTier::close() {
  std::lock_guard lock(_lock);
  // The connection must close first: closing any descriptor of the file drops the POSIX locks this
  // process holds on it.
  _conn.close();
  _file_for_search.reset();
}

// ---- sentinels -------------------------------------------------------------

std::string make_cold_sentinel(std::string_view node_id) {
  return std::string(COLD_SENTINEL_PREFIX) + std::string(node_id);
}

bool is_cold_sentinel(std::string_view value) { return starts_with(value, COLD_SENTINEL_PREFIX); }
// Without this overload a `std::string` could convert equally well to a `string_view` or to a
// `SqlValue`, and the call would be ambiguous.
bool is_cold_sentinel(const std::string& value) { return is_cold_sentinel(std::string_view(value)); }
bool is_cold_sentinel(const char* value) {
  return value != nullptr && is_cold_sentinel(std::string_view(value));
}

bool is_cold_sentinel(const SqlValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr && is_cold_sentinel(std::string_view(*text));
}

std::string sentinel_node_id(std::string_view value) {
  // The prefix is plain ASCII, so its size in bytes equals its code points: "VCOLDv1:n17" gives
  // "n17".
  return utf8_substr(value, COLD_SENTINEL_PREFIX.size());
}

// ---- re-sealed sidecar of a data-key rotation ---------------------------------

std::string rekeyed_cold_path(const std::string& cold_path) { return cold_path + "-rekeyed"; }

void flush_folder_of(const std::string& path) {
  const std::filesystem::path file(path);
  // A bare file name has no parent path; its folder is the current directory.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = fd >= 0 && ::fsync(fd) == 0;
  // Saved before `close`, which may overwrite `errno`. It comes from `open` if that failed,
  // otherwise from `fsync`.
  const int cause = errno;
  if (fd >= 0) ::close(fd);
  if (!flushed) throw Error("could not flush the folder " + folder.string() + ": " + std::strerror(cause));
}

Connection create_rekeyed_cold_tier(const std::string& cold_path) {
  const std::string path = rekeyed_cold_path(cold_path);
  // A journal left from an earlier build could be rolled back into the new file, so the side files
  // go too. Removing a file that does not exist is no error.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  create_private_file(path);
  Connection conn = Connection::open(path, COLD_TIER_BUSY_TIMEOUT_S);
  conn.exec("PRAGMA journal_mode=DELETE");
  conn.exec("PRAGMA synchronous=FULL");
  conn.exec(kCreateColdNodes);
  return conn;
}

void settle_rekeyed_cold_tier(const std::string& cold_path, bool pending) {
  namespace fs = std::filesystem;
  const std::string rekeyed = rekeyed_cold_path(cold_path);
  if (!pending) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(rekeyed + suffix);
    return;
  }
  if (!fs::exists(rekeyed)) return;  // put in place already
  // The re-sealed file was committed and closed in full before the new key
  // was: a journal beside it could only be of that build, never needed.
  fs::remove(rekeyed + "-journal");
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(cold_path + suffix);
  // The rename replaces the sidecar in one step, so `cold_path` names either the old file or the
  // complete new one. After a kill before this point the re-sealed file is still there, and
  // calling again repeats the steps.
  fs::rename(rekeyed, cold_path);
  flush_folder_of(cold_path);
}

// ---- delete guard, permits and audit ------------------------------------------

void install_delete_guard(Connection& conn) {
  // One transaction covers the drop and the creation, so no other connection can delete archived
  // rows while the trigger is absent.
  write_unit(conn, [&] { conn.exec(install_guard_sql()); });
}

void uninstall_delete_guard(Connection& conn) {
  write_unit(conn, [&] { conn.exec("DROP TRIGGER IF EXISTS " + trigger_name(COLD_DELETE_PERMIT_TABLE)); });
}

bool delete_guard_is_installed(Connection& conn) { return trigger_exists(conn, COLD_DELETE_PERMIT_TABLE); }

void permit_delete(Connection& conn, std::string_view node_id) {
  // Granting a permit twice leaves one row. Inside a caller's transaction, the permit is undone if
  // that transaction rolls back.
  write_unit(conn, [&] {
    conn.exec(create_permit_table_sql());
    conn.run("INSERT OR IGNORE INTO " + std::string(COLD_DELETE_PERMIT_TABLE) + " (node_id) VALUES (?)",
             sql_params(node_id));
  });
}

void revoke_delete_permit(Connection& conn, std::string_view node_id) {
  // Creating the table first makes withdrawing a permit harmless in a store that never had one.
  write_unit(conn, [&] {
    conn.exec(create_permit_table_sql());
    conn.run("DELETE FROM " + std::string(COLD_DELETE_PERMIT_TABLE) + " WHERE node_id = ?",
             sql_params(node_id));
  });
}

void install_delete_audit(Connection& conn) {
  write_unit(conn, [&] { conn.exec(install_audit_sql()); });
}

void uninstall_delete_audit(Connection& conn) {
  write_unit(conn, [&] { conn.exec("DROP TRIGGER IF EXISTS " + trigger_name(COLD_DELETE_AUDIT_TABLE)); });
}

bool delete_audit_is_installed(Connection& conn) { return trigger_exists(conn, COLD_DELETE_AUDIT_TABLE); }

std::vector<std::pair<std::string, std::string>> read_delete_audit(Connection& conn) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<SqlRow> rows;
  try {
    // `deleted_at` has a resolution of one second, so `rowid` puts deletions within the same
    // second in the order they were recorded.
    rows = conn.execute("SELECT node_id, deleted_at FROM " + std::string(COLD_DELETE_AUDIT_TABLE) +
                        " ORDER BY deleted_at, rowid");
  } catch (const SqliteError& error) {
    // A missing table and a busy database share this kind, so an empty result does not prove that
    // nothing was deleted.
    if (std::string_view(error.kind()) == "OperationalError") return out;
    throw;
  }
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.emplace_back(sql_as_text(row.at(0)).value_or(std::string()), sql_as_text(row.at(1)).value_or(std::string()));
  }
  return out;
}

}  // namespace vorna::storage
