// Import and restore of a daemon-written encrypted store against their bare
// work: inflating the export, parsing its records, sealing them on every
// core and inserting the sealed rows in one SQLite transaction.

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bare_import.h"
#include "daemon_store.h"
#include "ratio.h"
#include "temp_dir.h"
#include "vorna/backup/backup.h"
#include "vorna/base/env.h"
#include "vorna/base/gzip.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/slices.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/interchange/export_writer.h"
#include "vorna/interchange/importer.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/sqlite_util.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ImportSource {
  vorna::testing::TempDir dir;
  fs::path store;
  fs::path exported;   // what `vorna export` writes: gzip, no vectors
  fs::path container;  // what `vorna backup` writes
};

const ImportSource& import_source_of(std::int64_t n) {
  static std::map<std::int64_t, std::unique_ptr<ImportSource>> sources;
  auto& slot = sources[n];
  if (!slot) {
    vorna::configure_logging("WARNING");
    auto made = std::make_unique<ImportSource>();
    made->store = made->dir.path() / "db" / "vorna_memory.db";
    const std::string failure = vorna::bench::write_random_unit_daemon_store(made->store, n);
    if (!failure.empty()) {
      std::fprintf(stderr, "import_bench: writing the store failed: %s\n", failure.c_str());
      std::abort();
    }
    vorna::ScopedEnv env;
    env.set("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase());
    made->exported = made->dir.path() / "export.jsonl.gz";
    vorna::export_store(made->store.string(), made->exported.string(), {.include_embeddings = false});
    made->container = made->dir.path() / "backup.vornabak";
    vorna::write_backup(made->store, made->container, vorna::bench::daemon_store_passphrase());
    slot = std::move(made);
  }
  return *slot;
}

void remove_store(const fs::path& db) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) fs::remove(db.string() + suffix);
}

// arg: memories. `vorna import` of the export `vorna export` writes of a
// daemon-written encrypted store (into a new encrypted store) against its
// bare work (bare_import on every core), in alternating rounds; `vorna
// restore` of the same store's backup container is timed beside them in
// each round ("restore_s"), the container's opening included.
void BM_ImportVsBareInsert(benchmark::State& state) {
  const ImportSource& source = import_source_of(state.range(0));
  vorna::ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", vorna::bench::daemon_store_passphrase());
  const std::string gz = vorna::read_whole_file(source.exported);
  const vorna::SecureBytes key = vorna::SecureBytes::random(32);
  const std::size_t threads = vorna::all_core_slice_workers();
  const fs::path target = source.dir.path() / "imported" / "vorna_memory.db";
  const fs::path restored = source.dir.path() / "restored" / "vorna_memory.db";
  const fs::path bare_db = source.dir.path() / "bare.db";
  fs::create_directories(target.parent_path());
  fs::create_directories(restored.parent_path());
  vorna::ImportOptions options;
  options.passphrase = vorna::bench::daemon_store_passphrase();
  std::vector<double> ours, bare, restore_s, restore_open_s, restore_verify_s, restore_write_s;
  bool ok = true;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      remove_store(target);
      auto start = Clock::now();
      const vorna::ImportResult imported = vorna::import_store(target.string(), source.exported.string(), options);
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ok = ok && imported.node_count == state.range(0);

      start = Clock::now();
      vorna::bench::bare_import(gz, bare_db, threads, key);
      bare.push_back(std::chrono::duration<double>(Clock::now() - start).count());

      remove_store(restored);
      start = Clock::now();
      vorna::BackupContents contents = vorna::read_backup(source.container, vorna::bench::daemon_store_passphrase());
      const auto opened = Clock::now();
      vorna::VerifiedExport verified = vorna::_verify_export_bytes(std::move(contents.raw), "bench");
      const auto checked = Clock::now();
      const vorna::ImportResult restored_result = vorna::import_verified(restored.string(), std::move(verified), options);
      const auto end = Clock::now();
      restore_s.push_back(std::chrono::duration<double>(end - start).count());
      restore_open_s.push_back(std::chrono::duration<double>(opened - start).count());
      restore_verify_s.push_back(std::chrono::duration<double>(checked - opened).count());
      restore_write_s.push_back(std::chrono::duration<double>(end - checked).count());
      ok = ok && restored_result.node_count == state.range(0);
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare,
                                    std::string("s, lower is better; ") + vorna::bench::random_unit_store_label());
  state.counters["restore_s"] = vorna::bench::median(restore_s);
  // The restore's pieces: opening the container, reading and checking the
  // export in it, and writing the store.
  state.counters["restore_open_s"] = vorna::bench::median(restore_open_s);
  state.counters["restore_verify_s"] = vorna::bench::median(restore_verify_s);
  state.counters["restore_write_s"] = vorna::bench::median(restore_write_s);
  state.counters["restore_over_bare"] = vorna::bench::median(restore_s) / vorna::bench::median(bare);
  state.counters["export_MB"] = static_cast<double>(gz.size()) / 1048576.0;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["ok"] = ok ? 1 : 0;
}
BENCHMARK(BM_ImportVsBareInsert)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
