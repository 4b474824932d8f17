#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "store_fixture.h"
#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/unlock.h"

// The offline migrations at store size: encrypt_database (with its
// verification, as the import runs it) and decrypt_database over N nodes of
// about 1 KB of JSON, a 384-d vector each and 5 edges per node. The
// Argon2id stretches (two for encrypting, one for decrypting) are timed on
// their own and taken out of the records/s figure. The baseline rewrites
// the same rows unchanged in one transaction (the SQLite share of the work).
// One unlock_from_db_metadata of the sealed store, in ms.
namespace {

using vorna::bench::fingerprint;
using vorna::bench::kUuid;
using vorna::bench::password;
using vorna::bench::Stores;
using vorna::storage::Connection;
using vorna::storage::sql_params;
namespace fs = std::filesystem;

// One passphrase stretch at the default costs, in seconds.
double stretch_seconds() {
  static const double seconds = [] {
    auto start = std::chrono::steady_clock::now();
    (void)vorna::storage::StorageEncryptionManager::_derive_master_key(password(), std::string(16, 's'));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }();
  return seconds;
}

void report(benchmark::State& state, double total_s, int stretches, std::int64_t records) {
  const double work_s = total_s - stretches * stretch_seconds();
  state.counters["records_per_s"] = static_cast<double>(records) / work_s;
  state.counters["kdf_ms"] = stretch_seconds() * 1000.0;
  state.counters["stretches"] = stretches;
}

void BM_EncryptDatabase(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  const fs::path& plain = Stores::plain(nodes);
  const fs::path run = Stores::scratch();
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(plain, run, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto result = vorna::storage::encrypt_database(run.string(), password(), fingerprint(), kUuid, true);
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.verified) state.SkipWithError("verification failed");
  }
  report(state, total_s / static_cast<double>(state.iterations()), 2, nodes * 6);
}
BENCHMARK(BM_EncryptDatabase)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_DecryptDatabase(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  const fs::path& sealed = Stores::sealed(nodes);
  const fs::path run = Stores::scratch();
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(sealed, run, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vorna::storage::decrypt_database(run.string(), password(), fingerprint()));
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total_s / static_cast<double>(state.iterations()), 1, nodes * 6);
}
BENCHMARK(BM_DecryptDatabase)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Baseline: the same rows read and written back unchanged, one transaction.
void BM_RewriteRowsBaseline(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  const fs::path& plain = Stores::plain(nodes);
  const fs::path run = Stores::scratch();
  double total_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(plain, run, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    Connection conn = Connection::open(run.string(), 30.0);
    conn.exec("BEGIN");
    for (const auto& row : conn.execute_uncached("SELECT id, content, data FROM nodes")) {
      conn.run("UPDATE nodes SET data = ?, content = ? WHERE id = ?", sql_params(row[2], row[1], row[0]));
    }
    for (const auto& row : conn.execute_uncached("SELECT id, embedding FROM nodes")) {
      conn.run("UPDATE nodes SET embedding = ? WHERE id = ?", sql_params(row[1], row[0]));
    }
    for (const auto& row : conn.execute_uncached("SELECT id, data FROM edges")) {
      conn.run("UPDATE edges SET data = ? WHERE id = ?", sql_params(row[1], row[0]));
    }
    conn.exec("COMMIT");
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  report(state, total_s / static_cast<double>(state.iterations()), 0, nodes * 6);
}
BENCHMARK(BM_RewriteRowsBaseline)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_UnlockFromDbMetadata(benchmark::State& state) {
  const fs::path& sealed = Stores::sealed(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorna::storage::unlock_from_db_metadata(sealed.string(), password()));
  }
}
BENCHMARK(BM_UnlockFromDbMetadata)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
