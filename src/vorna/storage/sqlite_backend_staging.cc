// The persistent staging queue of SQLiteBackend.

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

bool SQLiteBackend::staging_enqueue(const std::string& task_id, std::int64_t priority,
                                    std::int64_t insertion_order, const std::string& task_json,
                                    const std::string& created_at) {
  try {
    // Inside a transaction the caller owns, the task joins it (a savepoint)
    // instead of committing the caller's work midway.
    _transaction([&](Connection& cursor) {
      cursor.run(
          "INSERT OR REPLACE INTO staging_queue (id, priority, insertion_order, task_json, created_at) "
          "VALUES (?, ?, ?, ?, ?)",
          sql_params(task_id, priority, insertion_order, task_json, created_at));
    });
    return true;
  } catch (const SqliteError& error) {
    get_logger("vorna.storage.sqlite_backend")
        ->warn("staging_enqueue failed for {}: {}", short_id(task_id), error.what());
    return false;
  }
}

std::vector<StagedTask> SQLiteBackend::staging_drain(std::int64_t max_items) {
  // BEGIN IMMEDIATE reserves the file for writing before the select, so the
  // select and the delete are one step against every other connection: no
  // two drains hand out the same task.
  auto rows = _transaction([&](Connection& cursor) {
    auto taken = cursor.execute(
        "SELECT id, priority, insertion_order, task_json FROM staging_queue "
        "ORDER BY priority ASC, insertion_order ASC LIMIT ?",
        sql_params(max_items));
    if (!taken.empty()) {
      std::string sql = "DELETE FROM staging_queue WHERE id IN (";
      SqlParams ids;
      for (std::size_t i = 0; i < taken.size(); ++i) {
        sql += i == 0 ? "?" : ",?";
        ids.push_back(taken[i].at(0));
      }
      sql += ")";
      cursor.execute_uncached(sql, ids);
    }
    return taken;
  });
  std::vector<StagedTask> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({sql_as_text(row.at(0)).value_or(""), sql_as_int(row.at(1)).value_or(0),
                   sql_as_int(row.at(2)).value_or(0), sql_as_text(row.at(3)).value_or("")});
  }
  return out;
}

std::int64_t SQLiteBackend::staging_count() {
  LockScope lock(*_db_lock);
  auto value = _conn.query_value("SELECT COUNT(*) FROM staging_queue");
  return value ? sql_as_int(*value).value_or(0) : 0;
}

std::int64_t SQLiteBackend::staging_clear() {
  {
    // An empty queue needs no write: no write lock is taken, nothing commits.
    LockScope lock(*_db_lock);
    auto value = _conn.query_value("SELECT COUNT(*) FROM staging_queue");
    if ((value ? sql_as_int(*value).value_or(0) : 0) == 0) return 0;
  }
  return _transaction([&](Connection& cursor) -> std::int64_t {
    auto value = cursor.query_value("SELECT COUNT(*) FROM staging_queue");
    std::int64_t count = value ? sql_as_int(*value).value_or(0) : 0;
    if (count > 0) cursor.run("DELETE FROM staging_queue");
    return count;
  });
}

}  // namespace vorna::storage

