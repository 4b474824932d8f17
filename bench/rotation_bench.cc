/*
 * Times two key rotations on working copies of a sealed store, each beside a bare yardstick
 * measured with the same steady clock. The fixture supplies the sealed store, which is copied to a
 * scratch path, unlocked into a manager and handed to a scheduler that performs the rotation.
 * Seconds for the rotation and for the yardstick are summed separately, and their means per
 * iteration go to report_ratio. The data-key benchmark needs a new copy before each side, because
 * both rewrite the file they work on.
 */
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ratio.h"
#include "store_fixture.h"
#include "vorna/base/encoding.h"
#include "vorna/cli/rotate_key.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/symmetric.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/rotation_scheduler.h"
#include "vorna/storage/unlock.h"

// The key rotations at store size. rotate_dek over N sealed memories (a
// 384-d sealed vector and 5 edges each) against a bare baseline in the same
// run: the same rows opened and sealed again with bare AES-GCM under one
// key and rewritten in one transaction. Also records/s against the
// rotate-key command's estimate (RECORDS_PER_SECOND), the peak resident
// size per record, and rotate_kek beside one bare Argon2id derivation.
namespace {

using vorna::bench::fingerprint;
using vorna::bench::password;
using vorna::bench::report_ratio;
using vorna::bench::Stores;
using vorna::storage::Connection;
using vorna::storage::sql_params;
using vorna::storage::SqlBlob;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the factor. It is a high-water mark for the whole process
  // and does not fall when memory is freed.
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

std::shared_ptr<vorna::storage::StorageEncryptionManager> unlock(const fs::path& path) {
  return vorna::storage::unlock_from_db_metadata(path.string(), password());
}

vorna::storage::RotationScheduler scheduler(const fs::path& path,
                                            std::shared_ptr<vorna::storage::StorageEncryptionManager> m) {
  return vorna::storage::RotationScheduler(
      path.string(), std::move(m),
      [] {
        std::string p = "bench passphrase 1";
        return vorna::SecureBytes::take(p);
      },
      [] { return fingerprint(); });
}

// The bare work: every record and vector opened and sealed again under
// `key` with AES-GCM and written back, one transaction.
void bare_reseal(const fs::path& path, const vorna::SecureBytes& key) {
  using vorna::storage::StorageEncryptionManager;
  Connection conn = Connection::open(path.string(), 30.0);
  // One transaction covers all the updates. Left to commit one by one, each row would pay for its
  // own journal write, and that would outweigh the encryption being measured.
  conn.exec("BEGIN IMMEDIATE");
  for (const char* table : {"nodes", "edges"}) {
    for (const auto& row : conn.execute_uncached(std::string("SELECT id, data FROM ") + table)) {
      const std::string id = *vorna::storage::sql_as_text(row[0]);
      // The associated data is built from the table and the row id, so a ciphertext opens only
      // with the pair it was sealed for. Opening and sealing must both use this same value.
      const std::string aad = StorageEncryptionManager::_build_aad(table, id);
      auto plain = vorna::crypto::decrypt_aes_gcm(vorna::base64_decode(*vorna::storage::sql_as_text(row[1])).value(),
                                                  key, vorna::ByteView(aad));
      conn.run(std::string("UPDATE ") + table + " SET data = ? WHERE id = ?",
               sql_params(vorna::base64_encode(vorna::crypto::encrypt_aes_gcm(plain, key, vorna::ByteView(aad))), id));
    }
  }
  for (const auto& row : conn.execute_uncached("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL")) {
    const std::string id = *vorna::storage::sql_as_text(row[0]);
    const std::string blob = *vorna::storage::sql_as_text(row[1]);
    const std::string aad = StorageEncryptionManager::_build_aad(vorna::storage::EMBEDDING_AAD_RECORD_TYPE, id);
    // The first 8 bytes are the envelope magic and not ciphertext, so they are skipped here and
    // put back in front of the new ciphertext below. The 8 must stay equal to the length of that
    // constant.
    auto plain = vorna::crypto::decrypt_aes_gcm(vorna::ByteView(blob).subview(8), key, vorna::ByteView(aad));
    std::string sealed(vorna::storage::EMBEDDING_ENVELOPE_MAGIC);
    sealed += vorna::crypto::encrypt_aes_gcm(plain, key, vorna::ByteView(aad));
    // Vectors are raw bytes and are bound as a blob, unlike the base64 text in the data columns.
    conn.run("UPDATE nodes SET embedding = ? WHERE id = ?", sql_params(SqlBlob{std::move(sealed)}, id));
  }
  conn.exec("COMMIT");
}

void BM_RotateDek(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  const fs::path& sealed = Stores::sealed(nodes);
  const fs::path run = Stores::scratch();
  const std::int64_t records = nodes * 7;  // record, vector and 5 edges per memory
  double ours_s = 0, bare_s = 0;
  double rss_before = 0, rss_after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(sealed, run, fs::copy_options::overwrite_existing);
    auto manager = unlock(run);
    // Taken before the rotation, since the bare pass later works on a second copy of the sealed
    // store, which is still under this key.
    auto key = vorna::storage::EncryptionManagerInternals::dek_bytes(*manager);
    auto s = scheduler(run, manager);
    rss_before = peak_rss_bytes();
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto record = s.rotate_dek("scheduled");
    ours_s += seconds_since(start);
    state.PauseTiming();
    // Read before the bare pass, so that memory used there is not charged to the rotation. If the
    // rotation stays below an earlier peak of the process, the growth comes out as 0.
    rss_after = peak_rss_bytes();
    // A rotation that missed rows would look fast, so the count must match: 10,000 memories make
    // 70,000 records.
    if (record.records_affected != records) state.SkipWithError("unexpected record count");
    fs::copy_file(sealed, run, fs::copy_options::overwrite_existing);
    start = std::chrono::steady_clock::now();
    bare_reseal(run, key);
    bare_s += seconds_since(start);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  report_ratio(state, ours_s / n, bare_s / n, "s");
  state.counters["records_per_s"] = static_cast<double>(records) / (ours_s / n);
  state.counters["estimate_records_per_s"] = static_cast<double>(vorna::rotate_key::RECORDS_PER_SECOND);
  // The two readings are overwritten in each iteration, so this describes the last one, while the
  // times above are means.
  state.counters["peak_rss_growth_per_record"] = (rss_after - rss_before) / static_cast<double>(records);
}
BENCHMARK(BM_RotateDek)->Arg(10000)->Arg(100000)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The store is copied and unlocked once, so each iteration rotates the file as the previous one
// left it, through the same manager and scheduler.
void BM_RotateKek(benchmark::State& state) {
  const fs::path& sealed = Stores::sealed(state.range(0));
  const fs::path run = Stores::scratch();
  fs::copy_file(sealed, run, fs::copy_options::overwrite_existing);
  auto manager = unlock(run);
  auto s = scheduler(run, manager);
  double ours_s = 0, bare_s = 0;
  const std::string salt(16, 's');
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.rotate_kek("scheduled"));
    ours_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    // The temporary string lives until the end of the full expression, so the view into it stays
    // valid during the derivation. The salt is a fixed 16 bytes, as only the time matters here.
    benchmark::DoNotOptimize(vorna::crypto::derive_key_argon2(vorna::ByteView(std::string("bench passphrase 1")), salt));
    bare_s += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  report_ratio(state, ours_s / n, bare_s / n, "s");
}
BENCHMARK(BM_RotateKek)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
