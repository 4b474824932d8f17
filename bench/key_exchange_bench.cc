#include <benchmark/benchmark.h>

#include <string>

#include "vorna/base/env.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/security/crypto/pq_runtime.h"

// The machine fingerprint as every unlock computes it (up to six probe
// children), X25519 alone, and the hybrid KEM over whatever liboqs the
// loader finds (set OQS_INSTALL_PATH to the test double's directory to
// measure the classical cost of the hybrid path).
namespace {

void BM_CollectAndHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::collect_and_hash("bench-instance"));
}
BENCHMARK(BM_CollectAndHash)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_X25519Exchange(benchmark::State& state) {
  auto a = vorna::crypto::generate_x25519_keypair();
  auto b = vorna::crypto::generate_x25519_keypair();
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::x25519_key_exchange(a.secret_key, b.public_key));
}
BENCHMARK(BM_X25519Exchange)->Unit(benchmark::kMicrosecond);

void BM_HybridEncapsulate(benchmark::State& state) {
  if (!vorna::crypto::is_hybrid_kem_available("ML-KEM-1024")) {
    state.SkipWithError("no liboqs: set OQS_INSTALL_PATH");
    return;
  }
  auto x = vorna::crypto::generate_x25519_keypair();
  auto k = vorna::crypto::generate_kyber_keypair("ML-KEM-1024");
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorna::crypto::hybrid_encapsulate(x.public_key, k.public_key, "ML-KEM-1024"));
  }
}
BENCHMARK(BM_HybridEncapsulate)->Unit(benchmark::kMicrosecond);

void BM_HybridDecapsulate(benchmark::State& state) {
  if (!vorna::crypto::is_hybrid_kem_available("ML-KEM-1024")) {
    state.SkipWithError("no liboqs: set OQS_INSTALL_PATH");
    return;
  }
  auto x = vorna::crypto::generate_x25519_keypair();
  auto k = vorna::crypto::generate_kyber_keypair("ML-KEM-1024");
  auto r = vorna::crypto::hybrid_encapsulate(x.public_key, k.public_key, "ML-KEM-1024");
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorna::crypto::hybrid_decapsulate(r.kyber_ciphertext, r.x25519_ephemeral_public,
                                                               x.secret_key, k.secret_key, "ML-KEM-1024"));
  }
}
BENCHMARK(BM_HybridDecapsulate)->Unit(benchmark::kMicrosecond);

}  // namespace
