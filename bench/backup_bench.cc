// One backup run (snapshot, encrypted container, verification, pruning,
// ledger row) of a store of 10k memories with 384-d vectors, beside a plain
// copy of the same store file in the same run; the ratio is the price of a
// verified, encrypted backup over a bare copy.
//
// BM_BackupVsZlib9Seal/memories: the same whole run (what `vorna backup`
// waits for) against compressing the store's own export bytes with zlib
// level 9 and sealing them with AES-256-GCM on one thread, in alternating
// rounds of the same run.

#include <chrono>
#include <filesystem>
#include <map>
#include <vector>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "raw_store.h"
#include "temp_dir.h"
#include "vorna/backup/backup_run.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

namespace fs = std::filesystem;
using vorna::Json;
using Clock = std::chrono::steady_clock;

struct Store {
  vorna::testing::TempDir dir;
  fs::path path;
};

const Store& store_of(std::int64_t n) {
  static std::unique_ptr<Store> built;
  if (built) return *built;
  vorna::configure_logging("WARNING");
  built = std::make_unique<Store>();
  built->path = built->dir.path() / "db" / "vorna_memory.db";
  vorna::bench::fill_raw_store(built->path.string(), n, 384, 5);
  return *built;
}

void BM_BackupRun(benchmark::State& state) {
  const Store& store = store_of(state.range(0));
  vorna::RunBackupOptions options;
  options.keep = 1000;
  options.label = "bench";
  options.passphrase_resolver = [] { return std::string("bench passphrase 123"); };
  double run_seconds = 0;
  double copy_seconds = 0;
  int round = 0;
  bool ok = true;
  for (auto _ : state) {
    // A directory per round: the container's name holds the second it started.
    const fs::path dest = store.dir.path() / ("backups-" + std::to_string(round));
    auto start = Clock::now();
    const Json record = vorna::run_backup_inline(store.path, dest, options);
    run_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ok = ok && record["ok"] == true;

    const fs::path copy = store.dir.path() / ("copy-" + std::to_string(round++) + ".db");
    start = Clock::now();
    fs::copy_file(store.path, copy);
    copy_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["run_ms"] = run_seconds / rounds * 1000.0;
  state.counters["copy_ms"] = copy_seconds / rounds * 1000.0;
  state.counters["run_over_copy"] = run_seconds / copy_seconds;
  state.counters["store_MB"] = static_cast<double>(fs::file_size(store.path)) / 1048576.0;
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_BackupRun)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of `n` memories per size, kept for the whole run.
const Store& sized_store(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<Store>> stores;
  auto& slot = stores[n];
  if (!slot) {
    vorna::configure_logging("WARNING");
    slot = std::make_unique<Store>();
    slot->path = slot->dir.path() / "db" / "vorna_memory.db";
    vorna::bench::fill_raw_store(slot->path.string(), n, 384, 5);
  }
  return *slot;
}

void BM_BackupVsZlib9Seal(benchmark::State& state) {
  const Store& store = sized_store(state.range(0));
  // The export bytes a backup seals, made once outside the timing.
  const fs::path export_path = store.dir.path() / "baseline.export";
  vorna::ExportOptions export_options;
  export_options.compress = false;
  (void)vorna::export_store(store.path.string(), export_path.string(), export_options);
  std::string raw = vorna::read_whole_file(export_path);
  fs::remove(export_path);
  const vorna::SecureBytes key = vorna::SecureBytes::random(32);

  vorna::RunBackupOptions options;
  options.keep = 1;
  options.label = "bench";
  options.passphrase_resolver = [] { return std::string("bench passphrase 123"); };
  std::vector<double> ours;
  std::vector<double> bare;
  bool ok = true;
  int round = 0;
  for (auto _ : state) {
    for (int r = 0; r < 2; ++r) {
      const fs::path dest = store.dir.path() / ("vs-backups-" + std::to_string(round++));
      auto start = Clock::now();
      const Json record = vorna::run_backup_inline(store.path, dest, options);
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ok = ok && record["ok"] == true;
      fs::remove_all(dest);

      start = Clock::now();
      {
        const std::string sealed = vorna::crypto::encrypt_aes_gcm(vorna::gzip_compress(raw, 9), key);
        benchmark::DoNotOptimize(sealed.data());
      }
      bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  vorna::bench::report_ratio(state, vorna::bench::median(ours), vorna::bench::median(bare),
                             "s, lower is better");
  state.counters["export_MB"] = static_cast<double>(raw.size()) / 1048576.0;
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_BackupVsZlib9Seal)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
