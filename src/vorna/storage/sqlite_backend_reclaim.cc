// Space reclamation of SQLiteBackend: vacuum and incremental reclaim.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
#include <system_error>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/wal_pages.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_reclaim_logger() { return get_logger("vorna.storage.sqlite_backend"); }

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string file_name(const std::filesystem::path& path) { return path.filename().string(); }

}  // namespace

bool SQLiteBackend::vacuum() {
  LockScope lock(*_db_lock);
  try {
    _conn.exec("VACUUM");
    // The rewritten pages sit in the write-ahead log until a checkpoint;
    // truncating it there means no erased content lingers in the log either.
    if (!is_memory() && !checkpoint_without_waiting(_conn)) {
      sqlite_backend_reclaim_logger()->info("vacuum of {} left in its log: a reader holds it", file_name(_path));
      return false;
    }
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
      // A reader that holds the log keeps the freed pages' frames there
      // until a later tick; no write waits for it.
      (void)checkpoint_without_waiting(_conn);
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

namespace {

// The metadata key of the record of erasures whose purge is still owed: a
// JSON array of node ids (ids only; the tombstones name them too).
constexpr const char* PENDING_PURGE_KEY = "pending_purge";

// Beside the pages a rebuild writes, what it must leave free on the disk.
constexpr std::int64_t REBUILD_MARGIN_BYTES = 1 << 20;

// The copies of the log a purge makes at most with the store lock let go
// before it takes the lock for its checkpoint whatever a writer beside has
// committed since the last one, and the copies it makes before it stops
// because they no longer leave less behind.
constexpr int PURGE_LOG_COPIES = 6;
constexpr int PURGE_LOG_COPIES_AT_LEAST = 3;

std::int64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// The bytes of the store as its newest commit holds it, whether in its
// main file or still in its log.
std::int64_t image_bytes(Connection& conn) {
  return pragma_int(conn, "PRAGMA page_count") * pragma_int(conn, "PRAGMA page_size");
}

}  // namespace

bool checkpoint_without_waiting(Connection& conn) {
  const std::int64_t timeout_ms = pragma_int(conn, "PRAGMA busy_timeout");
  conn.exec("PRAGMA busy_timeout = 0");
  struct RestoreTimeout {
    Connection& c;
    std::int64_t ms;
    ~RestoreTimeout() {
      try {
        c.exec("PRAGMA busy_timeout = " + std::to_string(ms));
      } catch (const std::exception&) {
        // A pragma that sets a connection field does not fail once the
        // connection is open.
      }
    }
  } restore{conn, timeout_ms};
  const auto checkpoint = conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  return checkpoint && checkpoint->size() == 3 && sql_as_int(checkpoint->at(0)).value_or(1) == 0;
}

bool SQLiteBackend::_checkpoint_noting_pages(std::int64_t* emptied_version) {
  // Another connection's commit between the log's reading and its emptying
  // would reach the file unnoted: the store's data version tells of one.
  const std::int64_t version = pragma_int(_conn, "PRAGMA data_version");
  // A log a reader keeps from being emptied grows with every write beside
  // it: the frames the last reading took in are not read again.
  const std::uint64_t first_frame = _log_salt ? _log_frames_read : 0;
  const std::optional<WalPages> log = read_wal_pages(_path + "-wal", first_frame);
  const bool emptied = checkpoint_without_waiting(_conn);
  const std::int64_t version_after = pragma_int(_conn, "PRAGMA data_version");
  if (emptied_version != nullptr) *emptied_version = version_after;
  const bool alone = version_after == version;
  const bool framed = log && log->has_header && log->page_size == pragma_int(_conn, "PRAGMA page_size");
  // Each restart of the log adds one to its salt: the salt expected means
  // every frame since the last reading is still in the file, and the pages
  // of the frames read then were noted then.
  if (framed && _log_salt == log->salt1 && log->frames >= first_frame && (alone || !emptied)) {
    std::vector<std::uint32_t> all;
    all.reserve(_pages_written.size() + log->pages.size());
    std::set_union(_pages_written.begin(), _pages_written.end(), log->pages.begin(), log->pages.end(),
                   std::back_inserter(all));
    _pages_written = std::move(all);
  } else {
    _pages_unseen = true;
  }
  _log_frames_read = 0;
  if (!framed) {
    _log_salt.reset();
  } else if (emptied) {
    _log_salt = alone ? std::optional<std::uint32_t>(log->salt1 + 1) : std::nullopt;
  } else {
    _log_salt = log->salt1;
    _log_frames_read = log->committed_frames;
  }
  return emptied;
}

std::vector<std::string> SQLiteBackend::_pending_purge_ids() {
  std::vector<std::string> ids;
  const auto row = _conn.query_one("SELECT value FROM metadata WHERE key = ?", sql_params(PENDING_PURGE_KEY));
  if (!row) return ids;
  const std::string text = sql_as_text(row->at(0)).value_or("");
  try {
    const Json parsed = json_parse(text);
    if (parsed.is_array()) {
      for (const Json& id : parsed) {
        if (id.is_string()) ids.push_back(id.get<std::string>());
      }
      return ids;
    }
  } catch (const std::exception&) {
    // Fall through: a record that cannot be read still says a purge is owed.
  }
  // Counted as one memory whose values are unknown, so the purge rebuilds.
  ids.emplace_back();
  return ids;
}

void SQLiteBackend::_add_pending_purge(Connection& conn, const std::vector<std::string>& ids) {
  std::vector<std::string> all = _pending_purge_ids();
  std::set<std::string> known(all.begin(), all.end());
  for (const std::string& id : ids) {
    if (known.insert(id).second) all.push_back(id);
  }
  Json record = Json::array();
  for (const std::string& id : all) record.push_back(id);
  conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
           sql_params(PENDING_PURGE_KEY, json_dump(record)));
}

std::int64_t SQLiteBackend::pending_purge_count() {
  if (is_memory()) return 0;
  LockScope lock(*_db_lock);
  try {
    return static_cast<std::int64_t>(_pending_purge_ids().size());
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->warn("could not read the record of pending purges: {}", error.what());
    return 0;
  }
}

void SQLiteBackend::_drop_pending_purges(const std::vector<std::string>& ids) {
  const std::set<std::string> done(ids.begin(), ids.end());
  std::vector<std::string> left;
  for (std::string& id : _pending_purge_ids()) {
    if (!done.contains(id)) left.push_back(std::move(id));
  }
  if (left.empty()) {
    _conn.run("DELETE FROM metadata WHERE key = ?", sql_params(PENDING_PURGE_KEY));
    return;
  }
  Json record = Json::array();
  for (const std::string& id : left) record.push_back(id);
  _conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
            sql_params(PENDING_PURGE_KEY, json_dump(record)));
}

std::optional<Connection> SQLiteBackend::_copy_log_back_before_purge(std::optional<std::uint64_t>* in_file) {
  std::optional<Connection> reader;
  if (in_file != nullptr) in_file->reset();
  try {
    // A read begun before the copy: until it ends the log cannot begin
    // again, so every frame it held when read below stays there to be
    // counted by the purge's own checkpoint.
    reader = Connection::open_read_only(_path, 0.0);
    reader->exec("BEGIN");
    (void)reader->query_one("SELECT COUNT(*) FROM sqlite_schema");
    Connection copier = Connection::open(_path, 0.0);
    copier.exec("PRAGMA busy_timeout = 0");
    // Answers (busy, frames in the log, frames in the file): a reader on an
    // older state (this one's included, for what was committed since it
    // began) keeps the frames after it out of the file.
    const auto checkpoint = copier.query_one("PRAGMA wal_checkpoint(PASSIVE)");
    if (in_file != nullptr && checkpoint && checkpoint->size() == 3) {
      if (const std::int64_t frames = sql_as_int(checkpoint->at(2)).value_or(-1); frames >= 0) {
        *in_file = static_cast<std::uint64_t>(frames);
      }
    }
    // The frames the copy brought into the file are noted now, as the
    // purge's checkpoint would note them.
    const std::uint64_t first_frame = _log_salt ? _log_frames_read : 0;
    const std::optional<WalPages> log = read_wal_pages(_path + "-wal", first_frame);
    if (log && log->has_header && log->page_size == pragma_int(*reader, "PRAGMA page_size")) {
      if (_log_salt != log->salt1 || log->frames < first_frame) _pages_unseen = true;
      std::vector<std::uint32_t> all;
      all.reserve(_pages_written.size() + log->pages.size());
      std::set_union(_pages_written.begin(), _pages_written.end(), log->pages.begin(), log->pages.end(),
                     std::back_inserter(all));
      _pages_written = std::move(all);
      _log_salt = log->salt1;
      _log_frames_read = log->committed_frames;
    }
  } catch (const std::exception& error) {
    // The purge's own checkpoint copies it all then.
    sqlite_backend_reclaim_logger()->debug("the log of {} was not copied back before the purge: {}",
                                           file_name(_path), error.what());
  }
  return reader;
}

std::unique_lock<InstrumentedRLock> SQLiteBackend::_lock_with_log_copied(int most_copies, bool* all_in_file) {
  if (all_in_file != nullptr) *all_in_file = false;
  if (_db_lock->held_by_current_thread()) return std::unique_lock(*_db_lock);
  std::optional<std::uint64_t> left_before;
  for (int copies = 1;; ++copies) {
    std::optional<std::uint64_t> in_file;
    std::optional<Connection> copied = _copy_log_back_before_purge(&in_file);
    if (_after_log_copied) _after_log_copied();
    std::unique_lock lock(*_db_lock);
    // Let go before the checkpoint, which begins the log again only with
    // no reader on it.
    copied.reset();
    // No write of this process commits while the lock is held: when the
    // log has no frame committed after those the copy left in the file,
    // the checkpoint has nothing to copy. Only the frames after the copy's
    // reading of the log are read.
    const std::optional<WalPages> log = in_file ? read_wal_pages(_path + "-wal", _log_frames_read) : std::nullopt;
    const bool same_log = log && log->has_header && _log_salt == log->salt1;
    const bool nothing_since = log && (!log->has_header || (same_log && log->committed_frames == *in_file));
    if (all_in_file != nullptr) *all_in_file = nothing_since;
    if (nothing_since || copies >= most_copies) return lock;
    // A commit came between the copy and the lock, or a reader kept frames
    // out of the file (reads are short; one held for long leaves the
    // checkpoint under the lock to answer that the log cannot be emptied):
    // what is left is copied with the lock let go, and the writes beside
    // go on. Writers that commit all the time leave as much after each
    // copy as after the one before: once a copy no longer leaves less,
    // another would only make the caller wait as long again for the same.
    const std::optional<std::uint64_t> left =
        same_log && log->committed_frames >= *in_file ? std::optional(log->committed_frames - *in_file) : std::nullopt;
    if (copies >= PURGE_LOG_COPIES_AT_LEAST && left && left_before && *left >= *left_before) return lock;
    left_before = left;
  }
}

std::optional<Connection> SQLiteBackend::_hold_main_file(std::int64_t emptied_version) {
  std::optional<Connection> held = _take_reader();
  if (!held) return std::nullopt;
  try {
    held->exec("BEGIN");
    (void)held->query_one("SELECT COUNT(*) FROM sqlite_schema");
    // Nothing committed since the log was emptied: the read began on an
    // empty log, so it reads the main file alone.
    if (pragma_int(_conn, "PRAGMA data_version") == emptied_version) return held;
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->debug("no read to hold {} for the purge's search: {}", file_name(_path),
                                           error.what());
  }
  _let_main_file_go(held);
  return std::nullopt;
}

void SQLiteBackend::_let_main_file_go(std::optional<Connection>& held) noexcept {
  if (!held) return;
  try {
    if (held->in_transaction()) held->exec("ROLLBACK");
  } catch (const std::exception&) {
    // A reader whose read cannot be ended is closed instead.
    held->close();
  }
  _give_back_reader(std::move(*held));
  held.reset();
}

void SQLiteBackend::_say_purge_waits(const std::string& line) {
  // The purge is tried again after every write and every second: a wait
  // for room or for a reader is said when it begins, not at each try.
  if (line == _purge_wait_said) return;
  sqlite_backend_reclaim_logger()->info("{}", line);
  _purge_wait_said = line;
}

bool SQLiteBackend::purge_erased() {
  if (is_memory()) {
    LockScope lock(*_db_lock);
    _erased.clear();
    _erased_ids.clear();
    return true;
  }
  // The turn sits above the store lock: a thread that holds that lock (and
  // so could not let it go for the search anyway) only tries the turn,
  // since the purge that has it waits for the store lock to finish.
  std::unique_lock turn(_purge_turn, std::defer_lock);
  if (_db_lock->held_by_current_thread()) {
    if (!turn.try_lock()) return false;
  } else {
    turn.lock();
  }
  try {
    const bool done = _purge_in_turn();
    if (done) _purge_wait_said.clear();
    return done;
  } catch (const std::exception& error) {
    sqlite_backend_reclaim_logger()->warn("purge of erased rows failed, left pending: {}", error.what());
    return false;
  }
}

bool SQLiteBackend::_purge_in_turn() {
  // What this purge searches the file for and makes final: the erasures
  // made before its checkpoint. One made while it searches stays in
  // _erased and the record for the next purge.
  ErasedBytes searching;
  std::set<std::string> searching_ids;
  std::vector<std::string> done_ids;
  PageMemo memo;
  std::vector<std::uint32_t> written;
  bool values_known = true;
  bool found = false;
  bool searched = false;
  int search_fd = -1;
  std::optional<Connection> held;
  // Hands back what a purge that stopped short took for its search.
  // Requires _db_lock.
  const auto give_back = [&] {
    for (const std::string& value : searching.values()) _erased.add(value);
    _erased_ids.insert(searching_ids.begin(), searching_ids.end());
    searching.clear();
    searching_ids.clear();
  };
  // The log is copied back into the file with the store lock let go, so
  // that the checkpoint under it has nothing to copy and syncs nothing.
  // Not by a caller that holds the store lock: its own transaction may be
  // open.
  {
    const std::unique_lock lock = _lock_with_log_copied(PURGE_LOG_COPIES);
    // Inside a caller's transaction nothing of it can be checkpointed yet.
    if (_conn.in_transaction()) return false;
    const std::vector<std::string> pending = _pending_purge_ids();
    std::vector<std::string> owed;
    for (const std::string& id : pending) {
      if (!_purged_unrecorded.contains(id)) owed.push_back(id);
    }
    if (owed.empty() && _erased.empty()) {
      if (!pending.empty()) _drop_pending_purges(pending);
      _purged_unrecorded.clear();
      return true;
    }
    // A checkpoint that must grow the main file and meets a full disk
    // fails part way, leaving the file grown: it is not tried without room.
    const std::int64_t growth = image_bytes(_conn) - size_of(_path);
    const auto room = free_bytes_beside(_path);
    if (growth > 0 && room && *room < growth) {
      _say_purge_waits(fmt::format("purge of erased rows pending: no room to checkpoint {}", file_name(_path)));
      return false;
    }
    // A reader still on an older state of the store keeps the log, which
    // may hold frames of the erased rows, from being emptied: the purge
    // waits for no reader and is tried again once it has gone.
    std::int64_t emptied_version = 0;
    if (!_checkpoint_noting_pages(&emptied_version)) {
      _say_purge_waits(
          fmt::format("purge of erased rows pending: the log of {} could not be emptied", file_name(_path)));
      return false;
    }
    for (const std::string& id : owed) values_known = values_known && _erased_ids.contains(id);
    if (values_known && !_file_for_search) throw Error("the store's file is not open for the search");
    done_ids = pending;
    searching = std::exchange(_erased, ErasedBytes{});
    searching_ids = std::exchange(_erased_ids, {});
    // Only the pages written since the last search can hold new copies;
    // the rest are searched in what that search kept of them.
    if (_pages_unseen) _page_memo.clear();
    memo = std::exchange(_page_memo, PageMemo{});
    written = std::exchange(_pages_written, {});
    _pages_unseen = true;
    if (values_known) {
      search_fd = _file_for_search.get();
      held = _hold_main_file(emptied_version);
      if (!held) {
        // The file could change under a search with the lock let go: it
        // is searched under the lock, as the caller's hold makes it anyway.
        try {
          if (_before_erased_search) _before_erased_search();
          found = searching.found_in_database(search_fd, memo, written);
        } catch (...) {
          give_back();
          throw;
        }
        searched = true;
      }
    }
  }
  if (values_known && !searched) {
    // The store lock is let go: writes go to the log and stay there while
    // the read is held, and the file searched is the one the checkpoint
    // left, which holds everything erased before it.
    try {
      if (_before_erased_search) _before_erased_search();
      found = searching.found_in_database(search_fd, memo, written);
    } catch (...) {
      // Given back before the store lock: close waits for it holding that lock.
      _let_main_file_go(held);
      LockScope lock(*_db_lock);
      give_back();
      throw;
    }
    _let_main_file_go(held);
  }
  std::unique_lock lock(*_db_lock);
  // A store closed during the search is left as it is: its record keeps
  // the purge owed to the next start.
  if (!_conn.is_open()) {
    give_back();
    return false;
  }
  try {
    // What the search learnt of the file as the checkpoint left it; the
    // pages written into it since are in the log, noted by the next
    // checkpoint (the log cannot begin again unseen while the read is held).
    _page_memo = std::move(memo);
    _pages_unseen = !values_known;
    if (!values_known || found) {
      // The rebuild writes every page in use to the log before the
      // checkpoint folds it back in a file no larger than now.
      const std::int64_t needed = image_bytes(_conn) + REBUILD_MARGIN_BYTES;
      const auto free_now = free_bytes_beside(_path);
      if (free_now && *free_now < needed) {
        _say_purge_waits(fmt::format("purge of erased rows pending: no room to rebuild {}", file_name(_path)));
        give_back();
        return false;
      }
      sqlite_backend_reclaim_logger()->info("erased rows may have left copies in {}; rebuilding it",
                                             file_name(_path));
      if (!vacuum()) {
        give_back();
        return false;
      }
    }
    if (!_purge_beside_store()) {
      give_back();
      return false;
    }
  } catch (...) {
    give_back();
    throw;
  }
  searching.clear();
  searching_ids.clear();
  _purged_unrecorded.insert(done_ids.begin(), done_ids.end());
  _drop_pending_purges(done_ids);
  _purged_unrecorded.clear();
  lock.unlock();
  // The record's rewrite, and what was written beside the search, are all
  // the log holds; nothing of the erased rows, so a reader that keeps it
  // there, or a log left to the store's own checkpoints, is no harm. It is
  // copied back once with the store lock let go, and emptied only where
  // nothing was committed since, so that the forget waiting for this
  // purge waits for no further copy and no write waits for a sync.
  bool all_in_file = false;
  const std::unique_lock emptying = _lock_with_log_copied(1, &all_in_file);
  if (_conn.is_open() && all_in_file) (void)_checkpoint_noting_pages();
  return true;
}

}  // namespace vorna::storage
