// Forget tombstones of SQLiteBackend.

#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_schema.h"

namespace vorna::storage {

// Returns how many ids were new, since an ignored duplicate adds 0: {b, t1}, {a, t2}, {b, t3} on
// an empty table gives 2, and b keeps t1. The table must exist, so callers run _ensure_tombstones
// first in the same transaction.
std::int64_t SQLiteBackend::_insert_tombstones(Connection& cursor, const std::vector<TombstoneEntry>& entries) {
  std::int64_t written = 0;
  for (const auto& [node_id, forgotten_at] : entries) {
    // OR IGNORE: the first forget time of an id is the one an export reports.
    written += cursor.run("INSERT OR IGNORE INTO tombstones (node_id, forgotten_at) VALUES (?, ?)",
                          sql_params(node_id, forgotten_at));
  }
  return written;
}

// With nullopt this creates the table only; an empty string stamps the current time, and other
// text is stored as given.
void SQLiteBackend::_ensure_tombstones(Connection& cursor, const std::optional<std::string>& coverage_start) {
  cursor.exec(schema::CREATE_TOMBSTONES);
  if (!coverage_start) return;
  const std::string stamp = coverage_start->empty() ? _now_iso() : *coverage_start;
  // OR IGNORE keeps a stamp already there, so the call made by each later record does not move the
  // start.
  cursor.run("INSERT OR IGNORE INTO metadata (key, value) VALUES (?, ?)",
             sql_params(TOMBSTONE_COVERAGE_KEY, stamp));
}

bool SQLiteBackend::_tombstones_table_exists() {
  return _conn
      .query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'")
      .has_value();
}

// An empty list returns before the transaction, so it creates no table and sets no stamp.
// Otherwise table, coverage stamp, rows and last-modified stamp commit or roll back together.
std::int64_t SQLiteBackend::record_tombstones(const std::vector<TombstoneEntry>& entries) {
  if (entries.empty()) return 0;
  return _transaction([&](Connection& cursor) {
    _ensure_tombstones(cursor);
    std::int64_t written = _insert_tombstones(cursor, entries);
    _update_last_modified();
    return written;
  });
}

std::int64_t SQLiteBackend::restore_tombstones(const std::vector<TombstoneEntry>& entries,
                                               const std::optional<std::string>& coverage_start) {
  // There is no early return for empty entries, because the coverage start must still be set or
  // removed.
  return _transaction([&](Connection& cursor) {
    // Passing nullopt avoids a stamp of the current time; the branch below alone decides the key
    // and, unlike _ensure_tombstones, replaces an existing value.
    _ensure_tombstones(cursor, std::nullopt);
    if (!coverage_start) {
      cursor.run("DELETE FROM metadata WHERE key = ?", sql_params(TOMBSTONE_COVERAGE_KEY));
    } else {
      cursor.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
                 sql_params(TOMBSTONE_COVERAGE_KEY, *coverage_start));
    }
    std::int64_t written = _insert_tombstones(cursor, entries);
    _update_last_modified();
    return written;
  });
}

std::int64_t SQLiteBackend::drop_tombstones(const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return 0;
  return _transaction([&](Connection& cursor) -> std::int64_t {
    // A DELETE on a missing table would fail. Returning here also leaves the last-modified stamp
    // alone.
    if (!_tombstones_table_exists()) return 0;
    std::int64_t dropped = 0;
    for (const auto& id : node_ids) {
      dropped += cursor.run("DELETE FROM tombstones WHERE node_id = ?", sql_params(id));
    }
    _update_last_modified();
    return dropped;
  });
}

std::vector<Tombstone> SQLiteBackend::load_tombstones() {
  // Filled under the lock but converted after its release, so other threads wait for the query
  // only.
  std::vector<SqlRow> rows;
  {
    LockScope lock(*_db_lock);
    if (!_tombstones_table_exists()) return {};
    rows = _conn.execute("SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id");
  }
  std::vector<Tombstone> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({sql_as_text(row.at(0)).value_or(""), sql_as_text(row.at(1)).value_or("")});
  }
  return out;
}

std::optional<std::string> SQLiteBackend::tombstone_coverage_start() {
  std::optional<SqlValue> value;
  {
    LockScope lock(*_db_lock);
    value = _conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(TOMBSTONE_COVERAGE_KEY));
  }
  if (!value) return std::nullopt;
  return sql_as_text(*value);
}

}  // namespace vorna::storage
