// The bare baseline of the time-to-ready benchmark: a fresh process reads
// every column of every row of a store's nodes and edges tables, on every
// core it may run on (each thread its own read-only connection over a
// rowid range), touching one byte of each value so no read can be dropped.
// Nothing is decrypted or parsed: what is measured is reading the rows.
//
// Usage: vorna-bare-read FILE
// Prints the rows read and a checksum of the touched bytes.

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

sqlite3* open_read_only(const char* path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "vorna-bare-read: cannot open %s\n", path);
    std::exit(1);
  }
  // Readers that open a WAL file at the same moment can find its index
  // being set up by another one and get "database is locked": they wait for
  // it, as the daemon's own connections do, instead of reading nothing.
  sqlite3_busy_timeout(db, 10000);
  return db;
}

[[noreturn]] void fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "vorna-bare-read: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

std::int64_t scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::int64_t out = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) {
    fail(db, sql);
  }
  out = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return out;
}

struct Tally {
  std::int64_t rows = 0;
  std::int64_t sum = 0;
};

// Every column of the rows of `table` whose rowid is in [lo, hi).
Tally read_range(sqlite3* db, const char* table, std::int64_t lo, std::int64_t hi) {
  char sql[128];
  std::snprintf(sql, sizeof sql, "SELECT * FROM %s WHERE rowid >= ? AND rowid < ?", table);
  sqlite3_stmt* stmt = nullptr;
  Tally t;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(db, sql);
  sqlite3_bind_int64(stmt, 1, lo);
  sqlite3_bind_int64(stmt, 2, hi);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++t.rows;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      const int n = sqlite3_column_bytes(stmt, c);
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_type(stmt, c) == SQLITE_BLOB
                                                            ? sqlite3_column_blob(stmt, c)
                                                            : static_cast<const void*>(sqlite3_column_text(stmt, c)));
      if (n > 0 && p != nullptr) t.sum += p[n - 1];
    }
  }
  // A read that stopped early would make the baseline look faster than
  // reading the rows is.
  if (rc != SQLITE_DONE) fail(db, sql);
  sqlite3_finalize(stmt);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  // At its best: without the allocation statistics that SQLite keeps under
  // one process-wide mutex by default (the daemon turns them off too).
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  std::atomic<std::int64_t> rows{0};
  std::atomic<std::int64_t> sum{0};
  for (const char* table : {"nodes", "edges"}) {
    sqlite3* db = open_read_only(argv[1]);
    char sql[96];
    std::snprintf(sql, sizeof sql, "SELECT min(rowid) FROM %s", table);
    const std::int64_t first = scalar(db, sql);
    std::snprintf(sql, sizeof sql, "SELECT max(rowid) FROM %s", table);
    const std::int64_t last = scalar(db, sql);
    sqlite3_close(db);
    const std::int64_t span = last - first + 1;
    std::vector<std::thread> threads;
    for (int w = 0; w < cores; ++w) {
      threads.emplace_back([&, w] {
        sqlite3* own = open_read_only(argv[1]);
        const Tally t = read_range(own, table, first + span * w / cores, first + span * (w + 1) / cores);
        sqlite3_close(own);
        rows += t.rows;
        sum += t.sum;
      });
    }
    for (auto& t : threads) t.join();
  }
  std::printf("%lld rows, checksum %lld, %d threads\n", static_cast<long long>(rows.load()),
              static_cast<long long>(sum.load()), cores);
  return 0;
}
