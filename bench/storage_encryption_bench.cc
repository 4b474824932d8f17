/*
 * Times sealing, opening and unlocking with the storage encryption manager. The record and blob
 * cases share one process-wide manager whose data key is set directly, so no key derivation enters
 * their figures, while the fallback and passphrase cases build managers of their own. Sealed input
 * is prepared ahead of each timed loop, and every open must name the same table and id that the
 * seal used. Only the keyed-opener case computes a ratio itself; the others report times or
 * throughput to be compared by hand.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/symmetric.h"
#include "ratio.h"
#include "vorna/storage/encryption.h"

// Record and blob sealing through the storage manager against bare
// AES-256-GCM over the same bytes (the ratio is the manager's overhead:
// associated data, base64, the reader lock), on 1, 4 and 8 threads; the V1
// fallback open against a normal open; and the passphrase unlock at the
// default Argon2id costs, split into its parts.
namespace {

using vorna::storage::EncryptionManagerInternals;
using vorna::storage::StorageEncryptionManager;

// Both statics are initialised on first use. C++ lets one thread run an initialiser while others
// wait, so benchmark threads that arrive together all get a manager whose key is already active.
StorageEncryptionManager& manager() {
  static StorageEncryptionManager m;
  static bool ready = [] {
    EncryptionManagerInternals::activate_dek(m, std::string(32, 'k'));
    return true;
  }();
  (void)ready;
  return m;
}

void BM_SealRecord(benchmark::State& state) {
  std::string json(static_cast<std::size_t>(state.range(0)), 'j');
  for (auto _ : state) benchmark::DoNotOptimize(manager().encrypt_record(json, "nodes", "node-1"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealRecord)->Arg(256)->Arg(1024)->Arg(8192)->Threads(1)->Threads(4)->Threads(8);

void BM_OpenRecord(benchmark::State& state) {
  // Each benchmark thread runs this line for itself and seals its own copy before the loop, so
  // only opening is timed. The id "n" has to match in both calls because it is bound in as
  // associated data.
  std::string sealed = manager().encrypt_record(std::string(static_cast<std::size_t>(state.range(0)), 'j'), "nodes", "n");
  for (auto _ : state) benchmark::DoNotOptimize(manager().decrypt_record(sealed, "nodes", "n"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenRecord)->Arg(256)->Arg(1024)->Arg(8192)->Threads(1)->Threads(4)->Threads(8);

void BM_BareAesGcmOpen(benchmark::State& state) {
  // The same 32 key bytes as the shared manager's, but with no associated data and no base64, so
  // the gap to BM_OpenRecord at an equal size is what the manager adds.
  const std::string key(32, 'k');
  std::string sealed = vorna::crypto::encrypt_aes_gcm(std::string(static_cast<std::size_t>(state.range(0)), 'j'), key);
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::decrypt_aes_gcm(sealed, key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BareAesGcmOpen)->Arg(256)->Arg(1024)->Arg(8192)->Threads(1)->Threads(4)->Threads(8);

void BM_OpenEmbeddingBlob(benchmark::State& state) {
  // 1536 bytes is the size of a 384-dimension vector of 4-byte floats.
  std::string sealed = manager().encrypt_blob(std::string(1536, 'e'), "nodes.embedding", "n");
  for (auto _ : state) benchmark::DoNotOptimize(manager().decrypt_blob(sealed, "nodes.embedding", "n"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1536);
}
BENCHMARK(BM_OpenEmbeddingBlob)->Threads(1)->Threads(4)->Threads(8);

// A boot's opening of many stored vectors: 20,000 sealed 384-d blobs, each
// of its own node, split over `threads` threads, opened through one keyed
// blob opener per thread against decrypt_blob for each (the baseline), in
// alternating rounds of the same run; lower is better.
//
//   vorna_bench --benchmark_filter='BM_OpenEmbeddingBlobsKeyedVsEach'
//
// arg: threads.
void BM_OpenEmbeddingBlobsKeyedVsEach(benchmark::State& state) {
  constexpr std::size_t kBlobs = 20000;
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> ids(kBlobs);
  std::vector<std::string> sealed(kBlobs);
  for (std::size_t i = 0; i < kBlobs; ++i) {
    ids[i] = "node-" + std::to_string(i);
    // The fill letter cycles through the alphabet, so blob 27 is all 'b'. Each blob is sealed
    // under its own id, which the opening threads must pass again.
    sealed[i] = manager().encrypt_blob(std::string(1536, static_cast<char>('a' + i % 26)), "nodes.embedding", ids[i]);
  }
  // Seconds to open every blob, each thread its share, `keyed` through an
  // opener of its own.
  auto run = [&](bool keyed) {
    // The clock starts before the threads are created and is read after they are joined, so both
    // modes carry the same thread cost.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::atomic<std::size_t> opened{0};
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // Made inside the thread, so no opener is shared and its creation counts towards the keyed
        // time. It stays null in the baseline, which never touches it.
        std::unique_ptr<vorna::storage::BlobOpener> opener = keyed ? manager().blob_opener() : nullptr;
        std::size_t mine = 0;
        // Striding by the thread count gives disjoint shares that cover every blob: with 8
        // threads, thread 3 takes 3, 11, 19 and so on. With 15 threads the first five open 1334
        // blobs and the rest 1333.
        for (std::size_t i = t; i < kBlobs; i += threads) {
          const std::string plain = keyed ? opener->open(sealed[i], "nodes.embedding", ids[i])
                                          : manager().decrypt_blob(sealed[i], "nodes.embedding", ids[i]);
          mine += plain.size();
        }
        // Added once per thread, so the shared atomic is not contended inside the loop.
        opened += mine;
      });
    }
    for (std::thread& thread : pool) thread.join();
    // Checked after the join, when the total is final: 20000 blobs of 1536 bytes make 30,720,000.
    if (opened.load() != kBlobs * 1536) state.SkipWithError("a blob did not open");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ours, bare;
  for (auto _ : state) {
    // Taking the two modes in turn spreads drift in machine load over both. One iteration yields
    // seven samples of each.
    for (int r = 0; r < 7; ++r) {
      bare.push_back(run(false));
      ours.push_back(run(true));
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare, "s to open 20,000 vectors, lower is better");
}
// Wall time is used because the work happens in the pool, and the main thread's CPU time would
// miss it.
BENCHMARK(BM_OpenEmbeddingBlobsKeyedVsEach)->Arg(1)->Arg(8)->Arg(15)->Iterations(1)->UseRealTime();

void BM_V1FallbackOpen(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count, and the costly setup should run once.
  static StorageEncryptionManager m;
  static std::string old_record;
  static bool ready = [] {
    auto p = vorna::crypto::PasswordInput::text("bench passphrase");
    const std::string salt(16, 's'), fp(32, 'f');
    auto fb = m.first_boot_setup(p, salt, fp, "off");
    m.unlock_from_password(p, salt, fp, vorna::base64_decode_lenient(fb.wrapped_dek));
    // The record is sealed under a key derived from passphrase and salt rather than under the
    // manager's data key, so the normal open cannot succeed and decrypt_record has to fall back.
    // The associated data must equal what decrypt_record builds for "nodes" and "n".
    auto v1 = StorageEncryptionManager::_derive_v1_key(p, salt);
    std::string aad = StorageEncryptionManager::_build_aad("nodes", "n");
    old_record = vorna::base64_encode(
        vorna::crypto::encrypt_aes_gcm(std::string(1024, 'j'), v1, vorna::ByteView(aad)));
    return true;
  }();
  (void)ready;
  for (auto _ : state) benchmark::DoNotOptimize(m.decrypt_record(old_record, "nodes", "n"));
}
BENCHMARK(BM_V1FallbackOpen);

void BM_UnlockFromPassword(benchmark::State& state) {
  auto p = vorna::crypto::PasswordInput::text("bench passphrase");
  const std::string salt(16, 's'), fp(32, 'f');
  StorageEncryptionManager boot;
  // Setup runs once outside the loop, on a separate manager, only to obtain the wrapped key that
  // each pass unlocks.
  auto fb = boot.first_boot_setup(p, salt, fp, "off");
  std::string wrapped = vorna::base64_decode_lenient(fb.wrapped_dek);
  for (auto _ : state) {
    // A new manager each pass, so every unlock starts with no key held from the pass before.
    StorageEncryptionManager m;
    m.unlock_from_password(p, salt, fp, wrapped);
  }
}
BENCHMARK(BM_UnlockFromPassword)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstBootSetupV2(benchmark::State& state) {
  auto p = vorna::crypto::PasswordInput::text("bench passphrase");
  for (auto _ : state) {
    StorageEncryptionManager m;
    benchmark::DoNotOptimize(m.first_boot_setup(p, std::string(16, 's'), std::string(32, 'f'), "off"));
  }
}
BENCHMARK(BM_FirstBootSetupV2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
