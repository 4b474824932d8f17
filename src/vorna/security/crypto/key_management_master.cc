/*
 * Keeps one master key and hands out keys derived from it by package id and by session id.
 * derive_master_key or set_master_key has to succeed first; the getters then derive a key on its
 * first request and answer later requests from a map. wipe_all clears the master key and both
 * maps, after which the getters throw until a master key is set again.
 */
#include "vorna/security/crypto/key_store_twins.h"
#include "vorna/security/crypto/memory_protection.h"

// The key store's master key and the package and session keys derived from
// it. All of it lives in memory only and never reaches the credential store.
namespace vorna::crypto {

// A wiped key object counts as no key, which is the state a failed derivation leaves behind: the
// pointer is set but its contents are gone.
bool KeyManager::has_master_key() const { return _master_key != nullptr && !_master_key->wiped(); }

void KeyManager::derive_master_key(ByteView password, ByteView salt, std::uint32_t memory_cost,
                                   std::uint32_t time_cost) {
  // The old key is gone before the derivation runs: a failed derivation
  // leaves no usable master key.
  if (_master_key) _master_key->wipe();
  SecureBytes key = derive_key_argon2(password, salt, MASTER_KEY_SIZE, memory_cost, time_cost);
  _master_key = std::make_unique<ProtectedKeyMaterial>(key);
}

void KeyManager::set_master_key(ByteView key) {
  if (key.size() != MASTER_KEY_SIZE) {
    throw KeyDerivationError("Master key must be " + std::to_string(MASTER_KEY_SIZE) + " bytes");
  }
  if (_master_key) _master_key->wipe();
  _master_key = std::make_unique<ProtectedKeyMaterial>(key);
}

SecureBytes KeyManager::_get_master_key_bytes() const {
  if (!has_master_key()) throw KeyDerivationError("Master key not set");
  return _master_key->as_bytes();
}

// The master key is checked before the map is searched, so a cached key is not handed out once the
// master key has been wiped.
SecureBytes KeyManager::get_package_key(std::string_view package_id) {
  if (!has_master_key()) throw KeyDerivationError("Master key not set");
  if (auto it = _package_keys.find(package_id); it != _package_keys.end()) return it->second.key();
  DerivedKey derived = derive_package_key(_get_master_key_bytes(), package_id);
  auto [it, inserted] = _package_keys.emplace(std::string(package_id), std::move(derived));
  return it->second.key();
}

SecureBytes KeyManager::get_session_key(std::string_view session_id) {
  if (!has_master_key()) throw KeyDerivationError("Master key not set");
  if (auto it = _session_keys.find(session_id); it != _session_keys.end()) return it->second.key();
  DerivedKey derived = derive_session_key(_get_master_key_bytes(), session_id);
  auto [it, inserted] = _session_keys.emplace(std::string(session_id), std::move(derived));
  return it->second.key();
}

// An unknown id is ignored. Derivation is deterministic, so asking for the same session id again
// under the same master key gives the same key bytes.
void KeyManager::invalidate_session_key(std::string_view session_id) {
  auto it = _session_keys.find(session_id);
  if (it == _session_keys.end()) return;
  it->second.secure_wipe();
  _session_keys.erase(it);
}

void KeyManager::wipe_all() noexcept {
  if (_master_key) {
    _master_key->wipe();
    _master_key.reset();
  }
  // Wiping comes before clear(), because afterwards the entries can no longer be reached.
  for (auto& [id, key] : _package_keys) key.secure_wipe();
  _package_keys.clear();
  for (auto& [id, key] : _session_keys) key.secure_wipe();
  _session_keys.clear();
}

}  // namespace vorna::crypto
