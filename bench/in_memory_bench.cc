/*
 * Times sealing and opening through InMemoryEncryptionManager against direct encrypt_aes_gcm and
 * decrypt_aes_gcm calls. Each manager benchmark builds its own manager and sets the session key
 * before it seals anything; the baselines pass the same key themselves. Keys, contents and sealed
 * inputs are prepared ahead of the timed loops, so only the call under test is measured.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "vorna/security/crypto/in_memory.h"
#include "vorna/security/crypto/symmetric.h"

// In-memory sealing: one seal and one opening (re-sealed at once, no event
// loop) at three content sizes, each beside the bare AES-GCM call of the
// same size (the baseline), and one opening in tables of 1k to 100k
// entries (flat: the open-entry count is kept, not recounted).
namespace {

using vorna::crypto::InMemoryEncryptionManager;

const std::string& key() {
  // 32 bytes is the AES-256 key length; the static makes the returned reference outlive the call.
  static const std::string k(32, 'k');
  return k;
}

void BM_InMemorySeal(benchmark::State& state) {
  InMemoryEncryptionManager manager;
  manager.set_session_key(key());
  const std::string content(static_cast<std::size_t>(state.range(0)), 'p');
  // The id stays the same on every pass, so the loop does not add new ids as it runs.
  for (auto _ : state) manager.encrypt_content("node-1", content);
  // Counts plaintext bytes only: 1000 iterations at 1024 give 1,024,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InMemorySeal)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_InMemorySealBaseline(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'p');
  const std::string node_id = "node-1";
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::encrypt_aes_gcm(content, key(), node_id));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Keep these sizes equal to those of BM_InMemorySeal, or the pairs no longer compare.
BENCHMARK(BM_InMemorySealBaseline)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_InMemoryOpen(benchmark::State& state) {
  InMemoryEncryptionManager manager;
  manager.set_session_key(key());
  manager.encrypt_content("node-1", std::string(static_cast<std::size_t>(state.range(0)), 'p'));
  for (auto _ : state) benchmark::DoNotOptimize(manager.decrypt_content("node-1", "bench"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InMemoryOpen)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_InMemoryOpenBaseline(benchmark::State& state) {
  const std::string node_id = "node-1";
  // Sealed once up front, with the key and node_id that the loop passes again to open it.
  const std::string sealed = vorna::crypto::encrypt_aes_gcm(
      std::string(static_cast<std::size_t>(state.range(0)), 'p'), key(), node_id);
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::decrypt_aes_gcm(sealed, key(), node_id));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InMemoryOpenBaseline)->Arg(100)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_InMemoryOpenInTable(benchmark::State& state) {
  InMemoryEncryptionManager manager;
  manager.set_session_key(key());
  const std::string content(1024, 'p');
  // Ids run from node-0 to node-(n-1), so an argument below 8 would leave the node-7 opened below
  // unsealed.
  for (std::int64_t i = 0; i < state.range(0); ++i) manager.encrypt_content("node-" + std::to_string(i), content);
  for (auto _ : state) benchmark::DoNotOptimize(manager.decrypt_content("node-7", "bench"));
}
BENCHMARK(BM_InMemoryOpenInTable)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
