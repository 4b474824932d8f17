// The import of other memory products' stores, each against its bare
// baseline in the same run:
// - BM_ParseMem0Store: parse_mem0_store over a 100k-row mem0 history
//   against a plain SELECT of the same rows through storage::Connection.
// - BM_SwitchEngineWriter: switch_ of 10k records through EngineWriter
//   (mock provider) into a new store against direct VornaEngine::remember
//   calls with the same contents into another new store.
// - BM_SwitchLogPeak: the log's peak size and the time of a switch of a
//   mem0 history of 10k and 100k rows, against the log left at the
//   daemon's mark (see there).
// - BM_WireHeldListingVsBareRead: a wire switch's look-up of what the
//   daemon holds not current (its "retracted" and "historical" listings
//   read page by page through the real wire server and client) over a
//   store of N retracted memories, for a run of 10,000 records, against a
//   bare streamed SELECT of the same rows' ids and contents. Also the
//   process's peak resident growth while it reads (server and client are
//   both in it) and the pages read. 10k quick; 100k and 1M with --full.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/launcher/memory_client.h"
#include "vorna/server/rpc.h"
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

// The largest size the file at `path` reached while it was watched, every
// millisecond, from its construction to stop().
class PeakSize {
 public:
  explicit PeakSize(fs::path path) : _path(std::move(path)), _watch([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      const auto size = fs::file_size(_path, ec);
      if (!ec) _peak = std::max(_peak.load(), static_cast<std::uintmax_t>(size));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  double stop_mb() {
    _watch.request_stop();
    _watch.join();
    return static_cast<double>(_peak.load()) / (1024.0 * 1024.0);
  }

 private:
  fs::path _path;
  std::atomic<std::uintmax_t> _peak{0};
  std::jthread _watch;
};

// A switch of an N-row mem0 history (memories of four revisions each,
// carried across as supersession chains) through EngineWriter into a new
// store, as `vorna switch --data-dir` runs it (mock provider): the log's
// peak size ("log_peak_mb", looked at every millisecond) and the run's
// time, against the same run with the log left at the daemon's mark, as
// before the writer kept it within its own ("log_peak_mb_before"), round
// by round in this process. A new store is encrypted: run with
// VORNA_STORAGE_PASSWORD set. 5 rounds at 10k, 3 at 100k.
void BM_SwitchLogPeak(benchmark::State& state) {
  const fs::path& history = mem0_history(state.range(0));
  const auto records = vorna::interchange::parse_mem0_store(history);
  const int rounds = state.range(0) >= 100000 ? 3 : 5;
  for (auto _ : state) {
    std::vector<double> ours, baseline, ours_peak, baseline_peak;
    for (int round = 0; round < rounds; ++round) {
      for (const bool bounded : {true, false}) {
        vorna::testing::TempDir dir;
        const fs::path db = dir / "switch.db";
        auto writer = vorna::interchange::EngineWriter::open(
            db.string(), "mock",
            bounded ? std::optional<std::int64_t>(vorna::interchange::EngineWriter::LOG_PAGES) : std::nullopt);
        PeakSize peak(db.string() + "-wal");
        const auto start = Clock::now();
        const auto report = vorna::interchange::switch_(records, *writer, false, state.range(0));
        writer->close();
        const double ms = ms_since(start);
        const double mb = peak.stop_mb();
        if (report.imported + report.already_held == 0 || !report.failures.empty()) {
          state.SkipWithError("records not carried across");
        }
        (bounded ? ours : baseline).push_back(ms);
        (bounded ? ours_peak : baseline_peak).push_back(mb);
      }
    }
    vorna::bench::report_ratio_rounds(state, ours, baseline, "ms");
    state.counters["log_peak_mb"] = vorna::bench::median(ours_peak);
    state.counters["log_peak_mb_before"] = vorna::bench::median(baseline_peak);
    state.counters["log_peak_mb_max"] = *std::max_element(ours_peak.begin(), ours_peak.end());
  }
}
BENCHMARK(BM_SwitchLogPeak)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The peak resident bytes of this process since the last reset_peak_rss.
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}
// Starts the peak over from the resident bytes now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A plaintext store of `n` retracted memories of about 80 characters,
// written through the engine's batch verb as the switch stores them.
const fs::path& retracted_store(std::int64_t n) {
  static std::map<std::int64_t, std::pair<std::unique_ptr<vorna::testing::TempDir>, fs::path>> built;
  auto& slot = built[n];
  if (slot.first) return slot.second;
  slot.first = std::make_unique<vorna::testing::TempDir>();
  slot.second = slot.first->path() / "db" / "vorna_memory.db";
  fs::create_directories(slot.second.parent_path());
  vorna::server::VornaEngine engine(slot.second.string(), "mock");
  engine.initialize();
  for (std::int64_t begin = 0; begin < n; begin += vorna::server::MAX_BATCH_ITEMS) {
    vorna::Json items = vorna::Json::array();
    for (std::int64_t i = begin; i < std::min(n, begin + vorna::server::MAX_BATCH_ITEMS); ++i) {
      items.push_back(vorna::Json{{"content", "a memory the user withdrew, number " + std::to_string(i) +
                                                  ", kept as history of what was once said"},
                                  {"state", "retracted"}});
    }
    engine.remember_batch(items);
  }
  engine.close();
  return slot.second;
}

void BM_WireHeldListingVsBareRead(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  vorna::ScopedEnv plaintext("VORNA_ALLOW_PLAINTEXT", "1");
  const fs::path& store = retracted_store(n);
  // A run of 10,000 records: one in a hundred held retracted.
  std::vector<std::string> wanted;
  for (std::int64_t i = 0; i < 10000; ++i) {
    wanted.push_back(i % 100 == 0 ? "a memory the user withdrew, number " + std::to_string(i * (n / 10000)) +
                                        ", kept as history of what was once said"
                                  : "a record of the run, number " + std::to_string(i));
  }
  vorna::testing::TempDir runtime;
  auto engine = std::make_shared<vorna::server::VornaEngine>(store.string(), "mock");
  vorna::server::RpcServerOptions options;
  options.discovery_dir = runtime.path().string();
  vorna::server::VornaRpcServer server(engine, options);
  server.start();
  std::vector<double> ours, baseline;
  double growth = 0.0;
  std::int64_t found = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      const double before = rss_mb();
      reset_peak_rss();
      auto start = Clock::now();
      auto client = std::make_unique<vorna::launcher::MemoryClient>(runtime.path().string());
      client->connect();
      vorna::interchange::WireWriter writer(std::move(client));
      writer.expect_contents(wanted);
      ours.push_back(ms_since(start));
      growth = std::max(growth, peak_rss_mb() - before);
      if (writer.cannot_tell_held()) state.SkipWithError(writer.cannot_tell_held()->c_str());
      found = 0;
      for (const std::string& content : wanted) found += writer.find_held(content).has_value() ? 1 : 0;
      writer.close();

      start = Clock::now();
      auto conn = vorna::storage::Connection::open_read_only(store.string(), 5.0);
      std::size_t bytes = 0;
      conn.execute_each("SELECT id, content FROM nodes WHERE state = 'retracted'", {},
                        [&](vorna::storage::SqlRow&& row) { bytes += std::get<std::string>(row[1]).size(); });
      conn.close();
      baseline.push_back(ms_since(start));
      benchmark::DoNotOptimize(bytes);
    }
  }
  server.stop();
  engine->close();
  if (found != 100) state.SkipWithError("the held memories were not all found");
  state.counters["peak_growth_mb"] = growth;
  state.counters["pages"] = static_cast<double>((n + vorna::interchange::WireWriter::DEFAULT_PAGE_SIZE - 1) /
                                                vorna::interchange::WireWriter::DEFAULT_PAGE_SIZE + 1);
  vorna::bench::report_ratio_rounds(state, ours, baseline, "ms");
}
BENCHMARK(BM_WireHeldListingVsBareRead)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
