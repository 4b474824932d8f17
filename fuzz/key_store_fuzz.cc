// The key store's readers of stored and handed-in bytes. An input is a
// selector line, "=====", then the bytes:
//   backup          the bytes are a decrypted export blob's backup object
//   metadata | registry | history | chunks | ed25519_public | enforcer
//                   the bytes replace that entry of a stored signing keypair
//                   (version 1 of key "F", in an in-memory credential store),
//                   which is then loaded, listed and queried
// Every reader must give a result or a vorna::Error, never crash or hang.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/encoding.h"
#include "vorna/base/json.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_management.h"

namespace {

using namespace vorna;
using namespace vorna::crypto;

constexpr std::string_view kService = "vorna-memory";

// Version 1 of signing key "F" as the key store writes it.
void store_keypair(MemoryCredentialStore& store) {
  const std::string prefix = "signing:F:v1:";
  store.put(kService, prefix + "metadata",
            R"({"type": "signing", "key_id": "F", "version": 1, "full_id": "F:v1", "created_at": "2026-01-02T03:04:05+00:00", "status": "active", "activated_at": "2026-01-02T03:04:05+00:00", "rotated_at": null, "expires_at": null, "predecessor_id": null, "successor_id": null, "rotation_reason": null, "fingerprint": "0011223344556677"})");
  store.put(kService, prefix + "ed25519_public", hex_encode(std::string(32, 'a')));
  store.put(kService, prefix + "ed25519_secret", hex_encode(std::string(32, 'b')));
  const std::pair<const char*, std::size_t> pq[] = {{"mldsa_public", 1952}, {"mldsa_secret", 4032}};
  for (const auto& [part, size] : pq) {
    const std::string hex = hex_encode(std::string(size, 'c'));
    const std::size_t parts = (hex.size() + 511) / 512;
    store.put(kService, prefix + part + ":chunks", std::to_string(parts));
    for (std::size_t i = 0; i < parts; ++i) {
      store.put(kService, prefix + part + ":chunk:" + std::to_string(i), hex.substr(i * 512, 512));
    }
  }
  store.put(kService, "signing:F:registry",
            R"({"key_id": "F", "type": "signing", "versions": [1], "current_version": 1, "active_version": 1, "created_at": "2026-01-02T03:04:05+00:00", "updated_at": "2026-01-02T03:04:05+00:00"})");
}

template <class Fn>
void attempt(Fn&& fn) {
  try {
    fn();
  } catch (const vorna::Error&) {
  } catch (const nlohmann::json::exception&) {
    // Not ours to throw: a reader let the JSON library's own error out.
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  key_management::KEYRING_AVAILABLE.override_for_tests(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> parts = vorna::fuzz::split_parts(vorna::fuzz::as_text(data, size), 2);
  if (parts.size() != 2) return 0;
  const std::string_view selector = parts[0], bytes = parts[1];
  if (selector == "backup") {
    attempt([&] { (void)read_keypair_backup(bytes); });
    return 0;
  }
  auto store = std::make_shared<MemoryCredentialStore>();
  store_keypair(*store);
  if (selector == "metadata") {
    store->put(kService, "signing:F:v1:metadata", bytes);
  } else if (selector == "registry") {
    store->put(kService, "signing:F:registry", bytes);
  } else if (selector == "history") {
    store->put(kService, "signing:F:history", bytes);
  } else if (selector == "chunks") {
    store->put(kService, "signing:F:v1:mldsa_public:chunks", bytes);
  } else if (selector == "ed25519_public") {
    store->put(kService, "signing:F:v1:ed25519_public", bytes);
  } else if (selector == "enforcer") {
    store->put(kService, "policy:enforcer:state", bytes);
  } else {
    return 0;
  }
  KeyManager km(store);
  attempt([&] { (void)km.load_signing_keypair("F"); });
  attempt([&] { (void)km.load_signing_keypair("F", 1); });
  attempt([&] { (void)km.get_current_version("F"); });
  attempt([&] { (void)km.get_all_versions("F"); });
  attempt([&] { (void)km.get_rotation_history("F"); });
  attempt([&] { (void)km.load_policy_enforcer(); });
  attempt([&] { km.set_key_status("F", KeyStatus::EXPIRED); });
  return 0;
}
