// Space reclamation of SQLiteBackend: vacuum and incremental reclaim.

#include <chrono>
#include <system_error>

#include "vorna/base/log.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_reclaim_logger() { return get_logger("vorna.storage.sqlite_backend"); }

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t pragma_int(Connection& conn, std::string_view sql) {
  auto value = conn.query_value(sql);
  if (!value) throw SqliteError(1, 1, std::string(sql) + " answered no row");
  auto number = sql_as_int(*value);
  if (!number) throw SqliteError(1, 1, std::string(sql) + " answered no integer");
  return *number;
}

std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

bool SQLiteBackend::vacuum() {
  LockScope lock(*_db_lock);
  try {
    _conn.exec("VACUUM");
    // The rewritten pages sit in the write-ahead log until a checkpoint;
    // truncating it there means no erased content lingers in the log either.
    if (!is_memory()) _conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->warn("vacuum failed: {}", error.what());
    return false;
  }
}

ReclaimResult SQLiteBackend::incremental_reclaim(std::int64_t max_pages, std::int64_t min_freelist_pages) {
  if (is_memory()) return {false, "memory_db"};
  if (max_pages <= 0) return {false, "disabled"};
  const double start = _clock->monotonic();
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t page_size = 0;
  {
    LockScope lock(*_db_lock);
    try {
      if (pragma_int(_conn, "PRAGMA auto_vacuum") != AUTO_VACUUM_INCREMENTAL) {
        return {false, "not_incremental"};
      }
      before = pragma_int(_conn, "PRAGMA freelist_count");
      if (before < min_freelist_pages) {
        ReclaimResult skipped{false, "below_threshold"};
        skipped.freelist_before = before;
        skipped.freelist_after = before;
        return skipped;
      }
      page_size = pragma_int(_conn, "PRAGMA page_size");
      // Inside a caller's transaction the pragma joins it and the caller
      // decides; a transaction the pragma opened itself is committed here.
      const bool was_open = _conn.in_transaction();
      _conn.execute_uncached("PRAGMA incremental_vacuum(" + std::to_string(max_pages) + ")");
      if (!was_open && _conn.in_transaction()) _conn.exec("COMMIT");
      after = pragma_int(_conn, "PRAGMA freelist_count");
      _conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& error) {
      sqlite_backend_reclaim_logger()->warn("[IBA-2] incremental reclaim failed: {}", error.what());
      return {false, "error"};
    }
  }
  ReclaimResult result{true, "reclaimed"};
  result.pages_freed = std::max<std::int64_t>(0, before - after);
  result.bytes_freed = result.pages_freed * page_size;
  result.freelist_before = before;
  result.freelist_after = after;
  result.duration_s = _clock->monotonic() - start;
  return result;
}

std::int64_t reclaim_file_tail(const std::filesystem::path& path, std::int64_t min_tail_bytes) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return 0;
  try {
    const auto size_before = static_cast<std::int64_t>(std::filesystem::file_size(path));
    Connection conn = Connection::open(path.string(), 30.0);
    conn.exec("PRAGMA busy_timeout=30000");
    auto checkpoint = conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint || checkpoint->size() != 3) throw SqliteError(1, 1, "unexpected checkpoint answer");
    if (sql_as_int(checkpoint->at(0)).value_or(1) != 0) {
      sqlite_backend_reclaim_logger()->info("[i-0076] tail reclaim skipped: WAL busy ({})", file_name(path));
      return 0;
    }
    // The write reservation keeps every other connection from adding pages
    // (and so any checkpoint from extending the file) until the cut is done.
    conn.exec("BEGIN IMMEDIATE");
    struct EndTransaction {
      Connection& c;
      ~EndTransaction() {
        try {
          if (c.in_transaction()) c.exec("ROLLBACK");
        } catch (const std::exception&) {
          // Closing the connection below ends the reservation all the same.
        }
      }
    } end_transaction{conn};
    const std::int64_t image = pragma_int(conn, "PRAGMA page_count") * pragma_int(conn, "PRAGMA page_size");
    const auto size_now = static_cast<std::int64_t>(std::filesystem::file_size(path));
    const std::int64_t tail = size_now - image;
    if (tail < min_tail_bytes) return 0;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(image));
    const auto size_after = static_cast<std::int64_t>(std::filesystem::file_size(path));
    const std::int64_t reclaimed = size_before - size_after;
    sqlite_backend_reclaim_logger()->info("[i-0076] reclaimed {:.0f}MB tail from {} ({:.0f}MB -> {:.0f}MB)",
                                          static_cast<double>(reclaimed) / 1e6, file_name(path),
                                          static_cast<double>(size_before) / 1e6, static_cast<double>(image) / 1e6);
    return reclaimed;
  } catch (const std::filesystem::filesystem_error& error) {
    if (error.code() == std::errc::permission_denied || error.code() == std::errc::operation_not_permitted) {
      sqlite_backend_reclaim_logger()->info("[i-0076] tail reclaim skipped: {} is mapped by another process",
                                            file_name(path));
    } else {
      sqlite_backend_reclaim_logger()->debug("[i-0076] tail reclaim failed: {}", error.what());
    }
    return 0;
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->debug("[i-0076] tail reclaim failed: {}", error.what());
    return 0;
  }
}

AutoVacuumConversion ensure_incremental_autovacuum(const std::filesystem::path& path,
                                                   std::int64_t max_convert_bytes) {
  if (!std::filesystem::exists(path)) return {false, 0, "missing"};
  try {
    const auto before = static_cast<std::int64_t>(std::filesystem::file_size(path));
    std::int64_t mode_after = 0;
    double duration = 0.0;
    {
      Connection conn = Connection::open(path.string(), 30.0);
      conn.exec("PRAGMA busy_timeout=30000");
      const std::int64_t mode = pragma_int(conn, "PRAGMA auto_vacuum");
      if (mode == AUTO_VACUUM_INCREMENTAL) return {false, mode, "already_incremental"};
      if (before > max_convert_bytes) {
        sqlite_backend_reclaim_logger()->warn(
            "[IBA-2] store {} is {:.1f} GB, above the {:.1f} GB one-time conversion budget -- staying "
            "at auto_vacuum={}. Freed pages will NOT return to the OS. Run VACUUM in a maintenance "
            "window, or raise the budget.",
            file_name(path), static_cast<double>(before) / 1e9, static_cast<double>(max_convert_bytes) / 1e9, mode);
        AutoVacuumConversion over{false, mode, "over_budget"};
        over.bytes_before = before;
        return over;
      }
      const double start = monotonic_seconds();
      conn.exec("PRAGMA auto_vacuum = INCREMENTAL");
      conn.exec("VACUUM");
      conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      duration = monotonic_seconds() - start;
      mode_after = pragma_int(conn, "PRAGMA auto_vacuum");
    }
    const auto after = static_cast<std::int64_t>(std::filesystem::file_size(path));
    if (mode_after != AUTO_VACUUM_INCREMENTAL) {
      sqlite_backend_reclaim_logger()->warn(
          "[IBA-2] conversion of {} did NOT take: auto_vacuum still {} after pragma+VACUUM. Store "
          "cannot reclaim space incrementally.",
          file_name(path), mode_after);
      return {false, mode_after, "conversion_failed", before, after, duration};
    }
    sqlite_backend_reclaim_logger()->info(
        "[IBA-2] {} converted to auto_vacuum=INCREMENTAL in {:.1f}s ({:.0f}MB -> {:.0f}MB, {:.0f}MB reclaimed)",
        file_name(path), duration, static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6,
        static_cast<double>(before - after) / 1e6);
    return {true, mode_after, "converted", before, after, duration};
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->warn("[IBA-2] auto_vacuum conversion failed: {}", error.what());
    return {false, 0, "error"};
  }
}

}  // namespace vorna::storage

namespace vorna::storage {

bool SQLiteBackend::purge_erased() {
  LockScope lock(*_db_lock);
  if (is_memory() || _erased.empty()) {
    _erased.clear();
    return true;
  }
  bool clean = false;
  try {
    // A reader still on an older snapshot keeps the log from being emptied,
    // and the log may hold frames of the erased rows: the file is rebuilt
    // then, as it was after every forget before.
    const auto checkpoint = _conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    const bool log_emptied = checkpoint && !checkpoint->empty() && sql_as_int(checkpoint->at(0)).value_or(1) == 0;
    clean = log_emptied && !_erased.found_in_database(_path);
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->warn("search for erased rows failed: {}", error.what());
  }
  _erased.clear();
  if (clean) return true;
  sqlite_backend_reclaim_logger()->debug("erased rows may have left copies in {}; rebuilding it", file_name(_path));
  return vacuum();
}

}  // namespace vorna::storage
