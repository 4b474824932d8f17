// Bulk-write sessions and bulk loads of SQLiteBackend.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "vorna/base/fd.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_schema.h"

namespace vorna::storage {

namespace {

// Example lines logged per cause of unsavable edges.
constexpr std::size_t UNSAVABLE_EXAMPLES_PER_CAUSE = 5;

std::shared_ptr<spdlog::logger> sqlite_backend_bulk_logger() { return get_logger("vorna.storage.sqlite_backend"); }

// Causes in the order of their first appearance, each with its edges in list order.
std::vector<std::pair<std::string, std::vector<const EdgePtr*>>> group_by_cause(
    const std::vector<EdgeFailure>& failures) {
  std::vector<std::pair<std::string, std::vector<const EdgePtr*>>> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& [edge, cause] : failures) {
    auto [it, inserted] = index.emplace(cause, groups.size());
    if (inserted) groups.emplace_back(cause, std::vector<const EdgePtr*>{});
    groups[it->second].second.push_back(&edge);
  }
  return groups;
}


// Starts (and with the wait flags waits for) the system's writing of
// `length` bytes of `fd` from `offset`. False where the file system cannot
// write a range out: the file's closing flush then writes all of it.
bool write_out_range(int fd, const std::string& path, off_t offset, off_t length, unsigned flags) {
  while (::sync_file_range(fd, offset, length, flags) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) return false;
    throw Error("could not write " + path + " out to disk: " + std::strerror(errno));
  }
  return true;
}

// Writes the file at `path` out to disk a piece of FILL_WRITE_OUT_PIECE_MB
// at a time, the next piece started while the last is waited for, and
// answers an interrupt between the pieces: a run stopped there has at most
// two pieces on their way, and the file, thrown away, leaves the rest
// unwritten. The caller still flushes the file (and its folder) before it
// relies on it: this writes the pages, not the file's own records.
void write_out_in_pieces(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    throw Error("could not open " + path + " to write it out: " + std::strerror(errno));
  }
  constexpr off_t kPiece = static_cast<off_t>(FILL_WRITE_OUT_PIECE_MB) << 20;
  constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (off_t offset = 0; offset < info.st_size; offset += kPiece) {
    if (offset > 0) interruption_point();
    if (!write_out_range(fd.get(), path, offset, kPiece, SYNC_FILE_RANGE_WRITE)) return;
    if (offset > 0) write_out_range(fd.get(), path, offset - kPiece, kPiece, kWait);
  }
  if (info.st_size > 0) write_out_range(fd.get(), path, (info.st_size - 1) / kPiece * kPiece, kPiece, kWait);
}

// Drops every index of the edge table that has a definition of its own
// (the key's automatic index stays, the writes need it) and answers their
// definitions in the order the schema lists them. Runs on `cursor`'s open
// transaction.
std::vector<std::string> drop_edge_indexes(Connection& cursor) {
  std::vector<std::pair<std::string, std::string>> indexes;
  cursor.execute_each(
      "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND tbl_name = 'edges' "
      "ORDER BY rowid",
      {}, [&](SqlRow&& row) {
        indexes.emplace_back(sql_as_text(row.at(0)).value_or(""), sql_as_text(row.at(1)).value_or(""));
      });
  std::vector<std::string> definitions;
  definitions.reserve(indexes.size());
  for (auto& [name, definition] : indexes) {
    std::string quoted;
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    cursor.exec("DROP INDEX \"" + quoted + "\"");
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

// The file methods of a store thrown away while its transaction is open:
// as the file's own, except that nothing is written, cut off or flushed any
// more. Its rollback then puts no page back and does not cut the file back
// to its old size, a freeing of everything the transaction added that
// would hold the one who throws it away for as long as the disk takes; the
// file, which no name reaches by then, is freed whole by its last close.
// One table for each table of the files' own, kept for the process's life.
const sqlite3_io_methods* written_off_methods(const sqlite3_io_methods* own) {
  static std::mutex mutex;
  static std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> tables;
  std::lock_guard lock(mutex);
  auto& table = tables[own];
  if (!table) {
    table = std::make_unique<sqlite3_io_methods>(*own);
    table->xWrite = [](sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_OK; };
    table->xTruncate = [](sqlite3_file*, sqlite3_int64) { return SQLITE_OK; };
    table->xSync = [](sqlite3_file*, int) { return SQLITE_OK; };
  }
  return table.get();
}

}  // namespace

std::string unsavable_edge_tally(const std::vector<EdgeFailure>& failures) {
  std::string out;
  for (const auto& [cause, edges] : group_by_cause(failures)) {
    if (!out.empty()) out += "; ";
    out += std::to_string(edges.size()) + "x " + cause;
  }
  return out;
}

void log_unsavable_edges(const std::vector<EdgeFailure>& failures, std::int64_t attempted,
                         std::string_view label) {
  auto log = sqlite_backend_bulk_logger();
  for (const auto& [cause, edges] : group_by_cause(failures)) {
    for (std::size_t i = 0; i < edges.size() && i < UNSAVABLE_EXAMPLES_PER_CAUSE; ++i) {
      const auto& edge = *edges[i];
      log->warn("[i-0096] skipping unsavable edge {} ({} -> {}): {}", short_id(edge ? edge->id : ""),
                short_id(edge ? edge->source_node : ""), short_id(edge ? edge->target_node : ""), cause);
    }
    if (edges.size() > UNSAVABLE_EXAMPLES_PER_CAUSE) {
      log->warn("[i-0096] ... and {} further edge(s) with the same cause: {}",
                edges.size() - UNSAVABLE_EXAMPLES_PER_CAUSE, cause);
    }
  }
  log->warn("[i-0096] {}: {}/{} edge(s) unsavable, retained dirty for the next flush (by cause: {})", label,
            failures.size(), attempted, unsavable_edge_tally(failures));
}

// ---- BulkWriteSession -----------------------------------------------------------

BulkWriteSession::BulkWriteSession(SQLiteBackend& backend) : _backend(backend) {}

void BulkWriteSession::write_nodes(const std::vector<NodePtr>& nodes) {
  for (const auto& node : nodes) {
    if (node) _all_node_ids.insert(node->id);
  }
  if (_cursor == nullptr) {
    for (const auto& node : nodes) {
      if (node) unsaved_node_ids.insert(node->id);
    }
    return;
  }
  auto [saved, unsaved] = _backend._insert_node_rows(*_cursor, nodes);
  saved_nodes += saved;
  unsaved_node_ids.insert(unsaved.begin(), unsaved.end());
  _write_out_as_it_grows();
}

void BulkWriteSession::write_edges(const std::vector<EdgePtr>& edges) {
  for (const auto& edge : edges) {
    if (edge) _all_edge_ids.insert(edge->id);
  }
  if (_cursor == nullptr) {
    for (const auto& edge : edges) {
      if (edge) unsaved_edge_ids.insert(edge->id);
    }
    return;
  }
  auto [saved, failures] = _backend._insert_edge_rows(*_cursor, edges);
  saved_edges += saved;
  for (auto& failure : failures) {
    if (failure.first) unsaved_edge_ids.insert(failure.first->id);
    edge_failures.push_back(std::move(failure));
  }
  _write_out_as_it_grows();
}

std::int64_t BulkWriteSession::write_raw_node_rows(const RawRows& rows) {
  if (_cursor == nullptr) return 0;
  _backend._guard_plaintext_record_write("node");
  const std::int64_t written = _backend._insert_raw_node_rows(*_cursor, rows);
  _write_out_as_it_grows();
  return written;
}

std::int64_t BulkWriteSession::write_raw_edge_rows(const RawRows& rows) {
  if (_cursor == nullptr) return 0;
  _backend._guard_plaintext_record_write("edge");
  const std::int64_t written = _backend._insert_raw_rows(*_cursor, SQLiteBackend::_EDGE_UPSERT_SQL, rows);
  _write_out_as_it_grows();
  return written;
}

void BulkWriteSession::_write_out_as_it_grows() {
  if (_cursor == nullptr || _write_out_pages <= 0) return;
  // The store's pages, those the open transaction added included.
  const std::int64_t pages = pragma_int(*_cursor, "PRAGMA page_count");
  if (pages - _written_out_at < _write_out_pages) return;
  // Busy only where another connection holds a lock this one would need
  // to write: the pages are then left to the commit, as without this.
  const int rc = sqlite3_db_cacheflush(_cursor->get());
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) throw_sqlite_error(_cursor->get(), rc);
  _written_out_at = pages;
}

void BulkWriteSession::_rollback(const std::exception& error) {
  rolled_back = cause_text(error);
  saved_nodes = 0;
  saved_edges = 0;
  unsaved_node_ids = _all_node_ids;
  unsaved_edge_ids = _all_edge_ids;
  sqlite_backend_bulk_logger()->error(
      "[S1551] bulk write session failed, {} node(s) and {} edge(s) rolled back and RETAINED dirty: {}",
      unsaved_node_ids.size(), unsaved_edge_ids.size(), *rolled_back);
}

// ---- sessions and bulk-load windows -------------------------------------------

void SQLiteBackend::bulk_write_session(BulkWriteSession& session,
                                       const std::function<void(BulkWriteSession&)>& body) {
  if (_incident_write_locked.load()) {
    session.write_locked = true;
    body(session);
    return;
  }
  _guard_plaintext_record_write("node");
  try {
    _transaction([&](Connection& cursor) {
      session._cursor = &cursor;
      body(session);
      _update_last_modified();
    });
  } catch (const std::exception& error) {
    session._cursor = nullptr;
    session._rollback(error);
    throw;
  } catch (...) {
    session._cursor = nullptr;
    session._rollback(Error("unknown error"));
    throw;
  }
  session._cursor = nullptr;
}

std::unique_ptr<BulkWriteSession> SQLiteBackend::bulk_write_session(
    const std::function<void(BulkWriteSession&)>& body) {
  auto session = std::make_unique<BulkWriteSession>(*this);
  bulk_write_session(*session, body);
  return session;
}

void SQLiteBackend::bulk_fill_session(const std::function<void(BulkWriteSession&)>& body,
                                      const std::function<void()>& throw_away) {
  if (is_memory()) {
    bulk_write_session(body);
    return;
  }
  const auto journal_mode = [this](const char* mode) {
    const auto rows = _conn.execute_uncached(std::string("PRAGMA journal_mode = ") + mode);
    return rows.empty() || rows.front().empty() ? std::string() : sql_as_text(rows.front().front()).value_or("");
  };
  bool off_log = false;
  {
    LockScope lock(*_db_lock);
    // Refused while another connection has the file open: the session then
    // runs on the log, as any other.
    try {
      off_log = journal_mode("MEMORY") == "memory";
    } catch (const SqliteError& error) {
      sqlite_backend_bulk_logger()->debug("{} is filled on its log: {}", _path, error.what());
    }
    _conn.exec("PRAGMA cache_size = -" + std::to_string(FILL_PAGE_CACHE_MB * 1000));
    // Off the log, the commit leaves its pages to the system and they are
    // written out below a piece at a time: one flush of the whole file at the
    // commit would hold an interrupt for as long as the disk takes.
    if (off_log) _conn.exec("PRAGMA synchronous = OFF");
  }
  const auto restore = [&] {
    LockScope lock(*_db_lock);
    _conn.exec("PRAGMA cache_size = -" + std::to_string(PAGE_CACHE_MB * 1000));
    if (off_log && journal_mode("WAL") != "wal") {
      throw StateError("could not put the write-ahead log of " + _path + " back after filling it");
    }
    // Only once the log is back: the switch to it is a commit of its own,
    // which would flush whatever of the file is still unwritten.
    if (off_log) _conn.exec("PRAGMA synchronous = NORMAL");
  };
  bool thrown_away = false;
  try {
    auto session = bulk_write_session([&](BulkWriteSession& filling) {
      // A file of our own is filled with the edge table's secondary indexes
      // dropped and made again from their own definitions at the end, in the
      // same transaction: edge rows are small, many to a page, so each index is
      // built from one sorted pass over a table that reads little, instead of
      // one search and insertion a row. The node table keeps its indexes up as
      // the rows go in: a node row (its whole record, sealed) fills most of a
      // page, so a pass for each index would read the whole table again, page
      // by page, on this one thread after the writes; filing each row in the
      // indexes, which stay in the page cache, costs less and is done while the
      // next rows are still being read and sealed.
      const std::vector<std::string> deferred =
          off_log ? drop_edge_indexes(*filling._cursor) : std::vector<std::string>{};
      // A file of our own is written as it grows, so that the commit finds
      // little in the cache to write; on the log the cache is the log's.
      if (off_log) {
        const std::int64_t page_bytes = pragma_int(*filling._cursor, "PRAGMA page_size");
        filling._write_out_pages = page_bytes > 0 ? (FILL_CACHE_WRITE_OUT_MB << 20) / page_bytes : 0;
        filling._written_out_at = pragma_int(*filling._cursor, "PRAGMA page_count");
      }
      try {
        body(filling);
        for (const auto& definition : deferred) {
          filling._cursor->exec(definition);
          filling._write_out_as_it_grows();
        }
      } catch (...) {
        if (off_log && throw_away) {
          throw_away();
          _write_off_main_file();
          thrown_away = true;
        }
        throw;
      }
    });
    if (off_log) write_out_in_pieces(_path);
  } catch (...) {
    // A store thrown away is closed as it is: the log would be a file of
    // its own made beside it again.
    if (thrown_away) throw;
    try {
      restore();
    } catch (const std::exception& error) {
      // The session's own error is the one the caller needs; this store is thrown away.
      sqlite_backend_bulk_logger()->warn("after a failed fill of {}: {}", _path, error.what());
    }
    throw;
  }
  restore();
}

void SQLiteBackend::_write_off_main_file() {
  LockScope lock(*_db_lock);
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(_conn.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return;
  }
  file->pMethods = written_off_methods(file->pMethods);
}

std::vector<std::string> SQLiteBackend::begin_bulk_load() {
  std::vector<std::string> dropped;
  try {
    _transaction([&](Connection& cursor) {
      for (const auto& index : schema::EDGE_INDEXES) {
        cursor.exec("DROP INDEX IF EXISTS " + std::string(index.name));
        dropped.emplace_back(index.name);
      }
    });
    sqlite_backend_bulk_logger()->info("[bulk-load] deferred {} edge index(es): {}", dropped.size(), [&] {
      std::string names;
      for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + n;
      return names;
    }());
  } catch (...) {
    // The drops were rolled back; recreating is then a no-op that still
    // leaves every index in place.
    end_bulk_load(dropped);
    throw;
  }
  return dropped;
}

void SQLiteBackend::end_bulk_load(const std::vector<std::string>& dropped) {
  if (dropped.empty()) return;
  try {
    _transaction([&](Connection& cursor) {
      for (const auto& name : dropped) {
        for (const auto& index : schema::EDGE_INDEXES) {
          if (index.name == name) cursor.exec(index.sql);
        }
      }
    });
    sqlite_backend_bulk_logger()->info("[bulk-load] rebuilt {} edge index(es)", dropped.size());
  } catch (const std::exception& error) {
    sqlite_backend_bulk_logger()->error(
        "[bulk-load] REBUILD FAILED -- the store is correct but unindexed and queries will scan. "
        "The next open repairs it via _init_schema. ({})",
        error.what());
  }
}

void SQLiteBackend::bulk_load(const std::function<void()>& body) {
  auto dropped = begin_bulk_load();
  try {
    body();
  } catch (...) {
    end_bulk_load(dropped);
    throw;
  }
  end_bulk_load(dropped);
}

}  // namespace vorna::storage
