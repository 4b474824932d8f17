// The content tag the encrypted store writes with every node: the manager's
// keyed tag of a content fingerprint (32 hex characters) against the bare
// keyed hash it is, HMAC-SHA256 of the same text with the crypto library's
// context keyed once and set to the key again per text, on the same thread.
//
//   vorna_bench --benchmark_filter=BM_ContentTagVsBareHmac
//
// Counters: ours and baseline (median ns per tag over the rounds), ratio and
// its min/median/max over the rounds, and one_shot_ns: the same HMAC made
// by the library's one-call form, which sets the whole HMAC up every time.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ratio.h"
#include "vorna/core/record.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/storage/encryption.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorna::storage::EncryptionManagerInternals;
using vorna::storage::StorageEncryptionManager;

constexpr int ROUNDS = 15;
constexpr int TAGS_PER_ROUND = 20000;

double ns_per(Clock::time_point start, int count) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

void BM_ContentTagVsBareHmac(benchmark::State& state) {
  const std::string dek(32, 'k');
  StorageEncryptionManager manager;
  EncryptionManagerInternals::activate_dek(manager, dek);
  // The subkey the manager keys its tags with, for the bare hash.
  const vorna::SecureBytes key = vorna::crypto::derive_key_hkdf(dek, vorna::storage::STORAGE_CONTENT_TAG_CONTEXT);
  std::vector<std::string> fingerprints;
  for (int i = 0; i < TAGS_PER_ROUND; ++i) {
    fingerprints.push_back(vorna::core::content_fingerprint("memory number " + std::to_string(i)));
  }

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  if (keyed == nullptr || EVP_MAC_init(keyed, key.view().uchar(), key.size(), params) != 1) {
    state.SkipWithError("the crypto library has no HMAC-SHA256");
    EVP_MAC_CTX_free(keyed);
    EVP_MAC_free(mac);
    return;
  }

  std::vector<double> ours, bare, one_shot;
  unsigned char out[EVP_MAX_MD_SIZE];
  {
    // The baseline makes the very bytes the manager does.
    std::size_t len = 0;
    EVP_MAC_init(keyed, nullptr, 0, nullptr);
    EVP_MAC_update(keyed, reinterpret_cast<const unsigned char*>(fingerprints[0].data()), fingerprints[0].size());
    EVP_MAC_final(keyed, out, &len, sizeof out);
    if (manager.content_tag(fingerprints[0]) != std::string(reinterpret_cast<const char*>(out), 16)) {
      state.SkipWithError("the bare HMAC does not make the manager's tag");
      EVP_MAC_CTX_free(keyed);
      EVP_MAC_free(mac);
      return;
    }
  }
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto t = Clock::now();
      for (const std::string& fp : fingerprints) benchmark::DoNotOptimize(manager.content_tag(fp));
      ours.push_back(ns_per(t, TAGS_PER_ROUND));

      t = Clock::now();
      for (const std::string& fp : fingerprints) {
        std::size_t len = 0;
        EVP_MAC_init(keyed, nullptr, 0, nullptr);
        EVP_MAC_update(keyed, reinterpret_cast<const unsigned char*>(fp.data()), fp.size());
        EVP_MAC_final(keyed, out, &len, sizeof out);
        benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(out), 16));
      }
      bare.push_back(ns_per(t, TAGS_PER_ROUND));

      t = Clock::now();
      for (const std::string& fp : fingerprints) {
        unsigned int len = 0;
        HMAC(EVP_sha256(), key.view().data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(fp.data()), fp.size(), out, &len);
        benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(out), 16));
      }
      one_shot.push_back(ns_per(t, TAGS_PER_ROUND));
    }
  }
  EVP_MAC_CTX_free(keyed);
  EVP_MAC_free(mac);
  vorna::bench::report_ratio_rounds(state, ours, bare, "ns per tag");
  state.counters["one_shot_ns"] = vorna::bench::median(one_shot);
}
BENCHMARK(BM_ContentTagVsBareHmac)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
