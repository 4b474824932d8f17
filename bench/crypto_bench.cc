/*
 * Times one crypto call per iteration, with messages, salts and cipher objects built before the
 * loop so their setup stays out of the figures. The free-function and cipher variants share one
 * key and the same plaintext sizes, so their rows compare directly at each size. The two key
 * derivations report time per call and no byte rate.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/symmetric.h"

// AES-256-GCM seal and open through the free functions (a fresh key
// schedule per call) and through one keyed AESCipher (copied context), the
// unlock cost of Argon2id at the default costs, and one HKDF derivation.
namespace {

using vorna::crypto::AESCipher;

// Built once on first use and returned by reference, so calling it inside a timed loop copies no
// string. The 32 bytes give the 256-bit key.
const std::string& key() {
  static const std::string k(32, 'k');
  return k;
}

// Throughput counts plaintext bytes: 1000 iterations at size 1024 report 1,024,000 bytes.
void BM_AesGcmSealFree(benchmark::State& state) {
  std::string pt(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::encrypt_aes_gcm(pt, key()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSealFree)->Arg(64)->Arg(1024)->Arg(65536);

void BM_AesGcmSealCipher(benchmark::State& state) {
  std::string pt(static_cast<std::size_t>(state.range(0)), 'p');
  AESCipher cipher(key());
  for (auto _ : state) benchmark::DoNotOptimize(cipher.encrypt(pt));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmSealCipher)->Arg(64)->Arg(1024)->Arg(65536);

// Sealed once up front; each iteration opens the same message, and the rate still counts
// plaintext, not the sealed length.
void BM_AesGcmOpenFree(benchmark::State& state) {
  std::string sealed = vorna::crypto::encrypt_aes_gcm(std::string(static_cast<std::size_t>(state.range(0)), 'p'), key());
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::decrypt_aes_gcm(sealed, key()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmOpenFree)->Arg(64)->Arg(1024)->Arg(65536);

void BM_AesGcmOpenCipher(benchmark::State& state) {
  AESCipher cipher(key());
  std::string sealed = cipher.encrypt(std::string(static_cast<std::size_t>(state.range(0)), 'p'));
  for (auto _ : state) benchmark::DoNotOptimize(cipher.decrypt(sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesGcmOpenCipher)->Arg(64)->Arg(1024)->Arg(65536);

void BM_Argon2idDefaultCosts(benchmark::State& state) {
  const std::string password = "correct horse battery staple", salt(16, 's');
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::derive_key_argon2(password, salt));
}
// The fixed count of 5 bounds the run, since each derivation is deliberately slow.
BENCHMARK(BM_Argon2idDefaultCosts)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HkdfSha256(benchmark::State& state) {
  const std::string info = "vorna-package-key:package-1";
  for (auto _ : state) benchmark::DoNotOptimize(vorna::crypto::derive_key_hkdf(key(), info));
}
BENCHMARK(BM_HkdfSha256)->Unit(benchmark::kMicrosecond);

}  // namespace
