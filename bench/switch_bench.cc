// The import of other memory products' stores, each against its bare
// baseline in the same run:
// - BM_ParseMem0Store: parse_mem0_store over a 100k-row mem0 history
//   against a plain SELECT of the same rows through storage::Connection.
// - BM_SwitchEngineWriter: switch_ of 10k records through EngineWriter
//   (mock provider) into a new store against direct VornaEngine::remember
//   calls with the same contents into another new store.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/interchange/foreign.h"
#include "vorna/interchange/switch.h"
#include "vorna/interchange/writers.h"
#include "vorna/server/engine.h"
#include "vorna/storage/sqlite_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A mem0 history of `rows` rows: memories of four revisions each.
const fs::path& mem0_history(std::int64_t rows) {
  static std::map<std::int64_t, std::pair<std::unique_ptr<vorna::testing::TempDir>, fs::path>> built;
  auto& slot = built[rows];
  if (slot.first) return slot.second;
  slot.first = std::make_unique<vorna::testing::TempDir>();
  slot.second = slot.first->path() / "history.db";
  auto conn = vorna::storage::Connection::open(slot.second.string(), 5.0);
  conn.exec(
      "CREATE TABLE history (id TEXT PRIMARY KEY, memory_id TEXT, old_memory TEXT, new_memory TEXT, event TEXT, "
      "created_at TEXT, updated_at TEXT, is_deleted INTEGER, actor_id TEXT, role TEXT)");
  conn.exec("BEGIN");
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t memory = i / 4;
    const std::int64_t revision = i % 4;
    conn.run("INSERT INTO history VALUES (?, ?, ?, ?, ?, ?, NULL, 0, ?, 'user')",
             vorna::storage::sql_params(
                 "h" + std::to_string(i), "m" + std::to_string(memory),
                 revision == 0 ? std::string() : "memory " + std::to_string(memory) + " rev " + std::to_string(revision - 1),
                 "memory " + std::to_string(memory) + " rev " + std::to_string(revision), revision == 0 ? "ADD" : "UPDATE",
                 "2024-01-01T00:00:" + std::to_string(revision), "user-" + std::to_string(memory % 17)));
  }
  conn.exec("COMMIT");
  conn.close();
  return slot.second;
}

void BM_ParseMem0Store(benchmark::State& state) {
  const fs::path& history = mem0_history(state.range(0));
  for (auto _ : state) {
    auto start = Clock::now();
    auto records = vorna::interchange::parse_mem0_store(history);
    const double ours = ms_since(start);
    benchmark::DoNotOptimize(records.data());

    start = Clock::now();
    auto conn = vorna::storage::Connection::open_read_only(history.string(), 5.0);
    auto rows = conn.execute(
        "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, actor_id, role "
        "FROM history ORDER BY memory_id, created_at, id");
    conn.close();
    const double baseline = ms_since(start);
    benchmark::DoNotOptimize(rows.data());
    if (static_cast<std::int64_t>(records.size()) != state.range(0)) state.SkipWithError("records lost");
    vorna::bench::report_ratio(state, ours, baseline, "ms");
  }
}
BENCHMARK(BM_ParseMem0Store)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SwitchEngineWriter(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::vector<vorna::interchange::MemoryRecord> records;
  for (std::int64_t i = 0; i < n; ++i) {
    vorna::interchange::MemoryRecord r;
    r.record_id = "r" + std::to_string(i);
    r.text = "imported memory " + std::to_string(i) + " about topic " + std::to_string(i % 97);
    r.source_system = "supermemory";
    records.push_back(std::move(r));
  }
  for (auto _ : state) {
    vorna::testing::TempDir dir;
    auto writer = vorna::interchange::EngineWriter::open((dir / "switch.db").string(), "mock");
    auto start = Clock::now();
    auto report = vorna::interchange::switch_(records, *writer);
    writer->close();
    const double ours = ms_since(start);
    if (report.imported != n) state.SkipWithError("records not imported");

    vorna::server::VornaEngine engine((dir / "direct.db").string(), "mock");
    start = Clock::now();
    for (const auto& r : records) benchmark::DoNotOptimize(engine.remember(vorna::Json(r.text)));
    engine.close();
    const double baseline = ms_since(start);
    vorna::bench::report_ratio(state, ours, baseline, "ms");
  }
}
BENCHMARK(BM_SwitchEngineWriter)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
