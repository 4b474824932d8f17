#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_management.h"
#include "vorna/security/crypto/pq_test_support.h"

// A key manager over an in-memory credential store, with liboqs as the test
// double, for the key store's unit tests.
namespace vorna::crypto {

// The key manager's internal operations, for its tests.
class KeyManagerTestPeer {
 public:
  static void set_chunked(KeyManager& km, std::string_view key, std::string_view value) {
    km._keyring_set_chunked(KeyManager::KEYRING_SERVICE, key, value);
  }
  static std::optional<std::string> get_chunked(KeyManager& km, std::string_view key) {
    return km._keyring_get_chunked(KeyManager::KEYRING_SERVICE, key);
  }
  static void delete_chunked(KeyManager& km, std::string_view key) {
    km._keyring_delete_chunked(KeyManager::KEYRING_SERVICE, key);
  }
  static void store(KeyManager& km, const SigningKeypair& k) { km._store_signing_keypair(k); }
  static void store(KeyManager& km, const KEMKeypair& k) { km._store_kem_keypair(k); }
  static bool has_cached_keys(const KeyManager& km) { return !km._package_keys.empty() || !km._session_keys.empty(); }
};

}  // namespace vorna::crypto

namespace vorna::crypto::testing_support {

inline constexpr std::string_view kService = "vorna-memory";
using Op = MemoryCredentialStore::Op;

class KeyStoreFixture : public PqFixture {
 public:
  // The key store's debug lines are part of what these tests check.
  KeyStoreFixture() : _log_level(get_logger(kKeyStoreLogger)->level()) {
    get_logger(kKeyStoreLogger)->set_level(spdlog::level::debug);
  }
  ~KeyStoreFixture() override { get_logger(kKeyStoreLogger)->set_level(_log_level); }

  static constexpr const char* kKeyStoreLogger = "vorna.security.crypto.key_management";
  spdlog::level::level_enum _log_level;
  std::shared_ptr<MemoryCredentialStore> _store = std::make_shared<MemoryCredentialStore>();
  ScopedAvailability _keyring{key_management::KEYRING_AVAILABLE, true};
  KeyManager _km{_store};

  // The entry's text, or "<absent>".
  std::string entry(std::string_view name) const { return _store->peek(kService, name).value_or("<absent>"); }
  bool has(std::string_view name) const { return _store->peek(kService, name).has_value(); }
  Json json_entry(std::string_view name) const { return json_parse(entry(name)); }
  void put(std::string_view name, std::string_view value) { _store->put(kService, name, value); }
  void put_json(std::string_view name, const Json& value) { put(name, json_dump(value)); }
  void erase(std::string_view name) { _store->erase(kService, name); }
  std::map<std::string, std::string> entries() const { return _store->entries(kService); }

  // The names of the calls of one kind made since the log was last cleared.
  std::vector<std::string> calls(Op op) const {
    std::vector<std::string> out;
    for (const auto& c : _store->calls()) {
      if (c.op == op) out.push_back(c.name);
    }
    return out;
  }

  // Makes liboqs absent for the rest of the test.
  void without_liboqs() { use_absent(_empty.path()); }

 private:
  vorna::testing::TempDir _empty;
};

// A signing (KEM) record of fixed bytes derived from `seed`.
inline SigningKeypair sample_signing(std::string key_id, std::int64_t version = 1, unsigned char seed = 1) {
  KeypairLifecycle l;
  l.version = version;
  return SigningKeypair(std::move(key_id), std::string(32, static_cast<char>(seed)), SecretBytes(32, seed + 1),
                        std::string(1952, static_cast<char>(seed + 2)), SecretBytes(4032, seed + 3), l);
}
inline KEMKeypair sample_kem(std::string key_id, std::int64_t version = 1, unsigned char seed = 1) {
  KeypairLifecycle l;
  l.version = version;
  return KEMKeypair(std::move(key_id), std::string(32, static_cast<char>(seed)), SecretBytes(32, seed + 1),
                    std::string(1568, static_cast<char>(seed + 2)), SecretBytes(3168, seed + 3), l);
}

// The text of what `fn` throws ("<no error>" when it returns).
template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

inline bool starts(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace vorna::crypto::testing_support
