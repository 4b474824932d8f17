// The cost of one committed node save against a bare insert of the same row
// with the same connection settings, measured side by side in one run.
//
//   vorna_bench --benchmark_filter=BM_SaveNodeVsBareInsert
//
// Counters: ours_us and bare_us (mean wall time per commit), ratio (ours /
// bare), the same in thread CPU time (steadier on a busy machine), and
// load1 (the one-minute load average when the run ended).
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <variant>

#include <benchmark/benchmark.h>

#include "temp_dir.h"
#include "vorna/core/engine_node.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

using vorna::storage::NodePtr;
using vorna::storage::SqlParams;
using vorna::storage::SQLiteBackend;
using vorna::storage::SQLiteBackendOptions;
using Clock = std::chrono::steady_clock;

// The store with its row builder in reach, so that the baseline inserts the
// very row the store writes.
class RowBuildingStore : public SQLiteBackend {
 public:
  RowBuildingStore(const std::filesystem::path& path, const SQLiteBackendOptions& options)
      : SQLiteBackend(path, options) {}
  SqlParams row_of(const vorna::core::MemoryNode& node) { return _node_row(node); }
};

// A memory with a 384-d vector and a body of about 1.5 KB: about 3.4 KB per row.
NodePtr write_bench_node(std::int64_t i, std::mt19937& rng) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = "node-" + std::to_string(1000000000 + i);
  n->content = "memory " + std::to_string(i) + " " + std::string(300, 'c');
  n->context.domain = {"home", "garden"};
  n->context.entities = {"tomatoes", "rain", "saturday"};
  n->context.session_id = "session-2026-12-17-garden";
  n->provenance.derived_from = {"a-source-memory-id-0001", "a-source-memory-id-0002"};
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(384);
  for (auto& x : v) x = dist(rng);
  n->content_embedding = std::move(v);
  return n;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// A plain connection with the store's settings and one prepared upsert.
class BareWriter {
 public:
  explicit BareWriter(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr), _db);
    const std::string pragmas =
        "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 30000; "
        "PRAGMA wal_autocheckpoint = " + std::to_string(vorna::storage::WAL_AUTOCHECKPOINT_PAGES) +
        "; PRAGMA cache_size = -" + std::to_string(vorna::storage::PAGE_CACHE_MB * 1000) +
        "; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY";
    check(sqlite3_exec(_db, pragmas.c_str(), nullptr, nullptr, nullptr), _db);
    check(sqlite3_prepare_v2(_db, SQLiteBackend::_NODE_UPSERT_SQL, -1, &_insert, nullptr), _db);
    check(sqlite3_prepare_v2(_db, "BEGIN IMMEDIATE", -1, &_begin, nullptr), _db);
    check(sqlite3_prepare_v2(_db, "COMMIT", -1, &_commit, nullptr), _db);
  }
  ~BareWriter() {
    sqlite3_finalize(_insert);
    sqlite3_finalize(_begin);
    sqlite3_finalize(_commit);
    sqlite3_close(_db);
  }
  BareWriter(const BareWriter&) = delete;
  BareWriter& operator=(const BareWriter&) = delete;

  void insert(const SqlParams& row) {
    run(_begin);
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int slot = static_cast<int>(i + 1);
      const auto& value = row[i];
      if (const auto* text = std::get_if<std::string>(&value)) {
        sqlite3_bind_text(_insert, slot, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
      } else if (const auto* blob = std::get_if<vorna::storage::SqlBlob>(&value)) {
        sqlite3_bind_blob(_insert, slot, blob->bytes.data(), static_cast<int>(blob->bytes.size()), SQLITE_STATIC);
      } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        sqlite3_bind_int64(_insert, slot, *integer);
      } else if (const auto* real = std::get_if<double>(&value)) {
        sqlite3_bind_double(_insert, slot, *real);
      } else {
        sqlite3_bind_null(_insert, slot);
      }
    }
    run(_insert);
    sqlite3_clear_bindings(_insert);
    run(_commit);
  }

 private:
  void run(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    check(rc, _db);
  }

  sqlite3* _db = nullptr;
  sqlite3_stmt* _insert = nullptr;
  sqlite3_stmt* _begin = nullptr;
  sqlite3_stmt* _commit = nullptr;
};

// CPU time of the calling thread, in seconds (user and system).
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double load1() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// One committed save_node of a new memory against one committed bare upsert
// of the same row into a second store file, alternating so that both see
// the same machine load.
void BM_SaveNodeVsBareInsert(benchmark::State& state) {
  const auto count = static_cast<std::int64_t>(state.range(0));
  vorna::testing::TempDir dir;
  auto ours = SQLiteBackend::open<RowBuildingStore>(dir / "ours.db");
  SQLiteBackend::open(dir / "bare.db")->close();
  BareWriter bare((dir / "bare.db").string());

  std::mt19937 rng(11);
  std::vector<NodePtr> nodes;
  std::vector<SqlParams> rows;
  for (std::int64_t i = 0; i < count; ++i) {
    nodes.push_back(write_bench_node(i, rng));
    rows.push_back(ours->row_of(*nodes.back()));
  }
  // Warm both files and statement caches with rows outside the measured set.
  {
    auto warm = write_bench_node(count + 1, rng);
    ours->save_node(warm);
    bare.insert(ours->row_of(*warm));
  }

  double ours_s = 0.0;
  double bare_s = 0.0;
  double ours_cpu = 0.0;
  double bare_cpu = 0.0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < count; ++i) {
      const double c0 = thread_cpu_s();
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(ours->save_node(nodes[static_cast<std::size_t>(i)]));
      auto t1 = Clock::now();
      const double c1 = thread_cpu_s();
      bare.insert(rows[static_cast<std::size_t>(i)]);
      auto t2 = Clock::now();
      const double c2 = thread_cpu_s();
      ours_s += std::chrono::duration<double>(t1 - t0).count();
      bare_s += std::chrono::duration<double>(t2 - t1).count();
      ours_cpu += c1 - c0;
      bare_cpu += c2 - c1;
    }
  }
  const double n = static_cast<double>(count * state.iterations());
  state.counters["ours_us"] = ours_s / n * 1e6;
  state.counters["bare_us"] = bare_s / n * 1e6;
  state.counters["ratio"] = ours_s / bare_s;
  state.counters["ours_cpu_us"] = ours_cpu / n * 1e6;
  state.counters["bare_cpu_us"] = bare_cpu / n * 1e6;
  state.counters["cpu_ratio"] = ours_cpu / bare_cpu;
  state.counters["load1"] = load1();
  std::size_t row_bytes = 0;
  for (const auto& value : rows.front()) {
    if (const auto* text = std::get_if<std::string>(&value)) row_bytes += text->size();
    if (const auto* blob = std::get_if<vorna::storage::SqlBlob>(&value)) row_bytes += blob->bytes.size();
  }
  state.counters["row_bytes"] = static_cast<double>(row_bytes);
}
BENCHMARK(BM_SaveNodeVsBareInsert)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
