#include "vorna/storage/sqlite_range_scan.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vorna/base/slices.h"
#include "vorna/base/thread.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

// How much of the file a part's connection may map (SQLite's own limit is lower).
constexpr std::int64_t MAP_AT_MOST = std::int64_t{1} << 40;
// The fewest rowids a mapped stretch of a part spans, however large the
// rows: each stretch seeks its first row anew and maps the file again.
constexpr __int128 MIN_STRETCH_ROWIDS = 64;

// The first rowid of part `part` of `parts` over [lo, hi] (hi + 1 past the last).
std::int64_t part_start(std::int64_t lo, std::int64_t hi, std::size_t part, std::size_t parts) {
  const __int128 span = static_cast<__int128>(hi) - lo + 1;
  return static_cast<std::int64_t>(lo + span * static_cast<__int128>(part) / static_cast<__int128>(parts));
}

}  // namespace

ExtraReaders::~ExtraReaders() { close(); }

void ExtraReaders::add(std::size_t count) {
  std::lock_guard lock(_mutex);
  if (_closed) return;
  if (!_work) {
    _asked += count;
    return;
  }
  _start_locked(count);
}

void ExtraReaders::open(std::function<void()> work) {
  std::lock_guard lock(_mutex);
  if (_closed) return;
  _work = std::move(work);
  _start_locked(std::exchange(_asked, 0));
}

void ExtraReaders::close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_mutex);
    _closed = true;
    threads = std::move(_threads);
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(_mutex);
  _work = nullptr;
}

void ExtraReaders::_start_locked(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    try {
      _threads.emplace_back([work = _work, i] {
        set_thread_name("vorna-scan+" + std::to_string(i));
        work();
      });
    } catch (const std::system_error&) {
      return;  // no more threads to be had: the read goes on with those it has
    }
  }
}

std::optional<std::int64_t> data_version(Connection& conn) {
  auto value = conn.query_value("PRAGMA data_version");
  if (!value) return std::nullopt;
  return sql_as_int(*value);
}

bool scan_rowid_ranges(const std::string& path, const RangeScan& scan, const RangeRowSink& on_row) {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
  Connection control;
  std::optional<std::int64_t> version_before;
  try {
    control = Connection::open_read_only(path, scan.busy_timeout_s);
    version_before = data_version(control);
    // Two subqueries, not one min() and max() pair: SQLite answers a lone
    // min() or max() of the rowid from the b-tree's edge, but a query with
    // both aggregates walks the whole table (or an index of it).
    auto bounds = control.query_one("SELECT (SELECT min(rowid) FROM " + scan.table + "), (SELECT max(rowid) FROM " +
                                    scan.table + ")");
    if (!version_before || !bounds) return false;
    if (sql_is_null(bounds->at(0))) return data_version(control) == version_before;  // an empty table
    lo = sql_as_int(bounds->at(0)).value_or(0);
    hi = sql_as_int(bounds->at(1)).value_or(-1);
  } catch (const SqliteError&) {
    return false;
  }
  if (hi < lo) return false;

  const __int128 span = static_cast<__int128>(hi) - lo + 1;
  std::size_t parts = std::max<std::size_t>(1, scan.parts);
  const std::int64_t per_part = std::max<std::int64_t>(1, scan.min_rowids_per_part);
  if (span / per_part < static_cast<__int128>(parts)) {
    parts = static_cast<std::size_t>(std::max<__int128>(1, span / per_part));
  }
  // Parts beyond those used stay empty: the caller numbers its outputs by
  // scan.parts.
  // The rowids of one mapped stretch: the file's bytes over the rowid range
  // give about the bytes a rowid takes (more where the table is only a part
  // of the file, so the stretch errs on the small side).
  std::int64_t stretch = std::numeric_limits<std::int64_t>::max();
  {
    std::error_code size_error;
    const auto file_bytes = std::filesystem::file_size(path, size_error);
    if (!size_error && file_bytes > 0 && scan.map_window_bytes > 0) {
      const __int128 per_rowid = std::max<__int128>(1, static_cast<__int128>(file_bytes) / span);
      stretch = static_cast<std::int64_t>(
          std::clamp<__int128>(scan.map_window_bytes / per_rowid, MIN_STRETCH_ROWIDS, std::numeric_limits<std::int64_t>::max()));
    }
  }
  const std::string sql =
      "SELECT " + scan.columns + " FROM " + scan.table + " WHERE rowid >= ? AND rowid <= ?" +
      (scan.where.empty() ? std::string() : " AND (" + scan.where + ")") + " ORDER BY rowid";
  std::vector<char> finished(parts, 0);
  const std::size_t workers = scan.threads == 0 ? parts : std::min(parts, scan.threads);
  std::atomic<std::size_t> next_part{0};
  std::atomic<bool> failed{false};
  // One reader: parts one after another, until none is left.
  auto read_parts = [&] {
    // The reader's own connection: SQLite serialises the statements of
    // one connection, so readers that shared one would not overlap. Only
    // this thread ever uses it, for one part after another.
    std::optional<Connection> conn;
    std::optional<Statement> stmt;
    // Once a part has failed the read answers false: no part is begun after.
    for (std::size_t part = next_part.fetch_add(1); part < parts && !failed.load(std::memory_order_relaxed);
         part = next_part.fetch_add(1)) {
      const std::int64_t first = part_start(lo, hi, part, parts);
      const std::int64_t last = part + 1 == parts ? hi : part_start(lo, hi, part + 1, parts) - 1;
      try {
        if (!stmt) {
          conn.emplace(Connection::open_read_only_one_thread(path, scan.busy_timeout_s));
          // The reader reads its pages where the file cache holds them,
          // not through a read call and a copy each: that halves a large
          // read and takes most of its kernel time away. SQLite lowers
          // the size to its own limit and reads past it as before; its
          // locks keep the mapped pages in place while a statement runs.
          conn->exec("PRAGMA mmap_size=" + std::to_string(MAP_AT_MOST));
          stmt.emplace(conn->get(), sql);
        }
        if (scan.on_part) scan.on_part(part, last - first + 1);
        bool kept = true;
        // Every page a mapping touched stays resident in this process until
        // it is unmapped: a reader that kept its map over the whole read
        // would hold the table's pages as well as the rows made of them,
        // and readers of two tables at once held twice the file. So the
        // part is read a stretch of rowids at a time, and once its
        // statement holds no page the reader unmaps what the stretch
        // touched; the next stretch maps the file again as it reads. Each
        // stretch is a read of its own, as each part is: the check of the
        // file's version at the end covers them all.
        for (std::int64_t from = first; kept;) {
          const std::int64_t to = last - from < stretch ? last : from + (stretch - 1);
          stmt->reset();
          stmt->bind_all(sql_params(from, to));
          while (kept && stmt->step()) kept = on_row(part, stmt->get());
          stmt->reset();
          conn->exec("PRAGMA mmap_size=0");
          conn->exec("PRAGMA mmap_size=" + std::to_string(MAP_AT_MOST));
          if (to == last) break;
          from = to + 1;
        }
        finished[part] = kept ? 1 : 0;
      } catch (const SqliteError&) {
        finished[part] = 0;
      }
      if (finished[part] == 0) failed.store(true, std::memory_order_relaxed);
    }
  };
  // What a thread added later lets out: the first is rethrown once all are
  // joined, as run_in_slices does for its own.
  std::mutex extra_error_mutex;
  std::exception_ptr extra_error;
  if (scan.extra) {
    scan.extra->open([&] {
      try {
        read_parts();
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        std::lock_guard lock(extra_error_mutex);
        if (!extra_error) extra_error = std::current_exception();
      }
    });
  }
  try {
    run_in_slices(workers, workers, 1, "vorna-scan", [&](std::size_t begin, std::size_t end) {
      for (std::size_t worker = begin; worker < end; ++worker) read_parts();
    });
  } catch (...) {
    if (scan.extra) scan.extra->close();
    throw;
  }
  if (scan.extra) scan.extra->close();
  if (extra_error) std::rethrow_exception(extra_error);
  if (std::find(finished.begin(), finished.end(), 0) != finished.end()) return false;
  try {
    // No commit by another connection between the first reading and this
    // one: every part read the same state of the file.
    return data_version(control) == version_before;
  } catch (const SqliteError&) {
    return false;
  }
}

}  // namespace vorna::storage
