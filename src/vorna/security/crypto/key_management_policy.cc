/*
 * Saves, loads and deletes one serialized PolicyEnforcer, keeps a shared pointer to the last
 * synced one, and builds compliance reports from stored keypairs. get_or_create_policy_enforcer
 * prefers the stored state and otherwise builds a new enforcer in memory; sync_policy_enforcer is
 * what writes an enforcer out and caches it. Storing and loading report failures as
 * KeyStorageError, while deleting and probing swallow them.
 */
#include <exception>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"
#include "vorna/security/crypto/rotation_policy.h"

// The rotation-policy enforcer's state in the credential store (the one
// entry "policy:enforcer:state", shared by every key manager of the
// service), the key manager's cached enforcer, and compliance reports over
// stored keys.
namespace vorna::crypto {

namespace {
constexpr std::string_view kEnforcerEntry = "policy:enforcer:state";
}  // namespace

// require_keyring stands outside the try block, so its own error reaches the caller without the
// "Failed to store" prefix. Later failures are wrapped with the original nested inside.
void KeyManager::store_policy_enforcer(const PolicyEnforcer& enforcer) {
  require_keyring();
  try {
    _store->set_password(KEYRING_SERVICE, kEnforcerEntry, enforcer.to_json());
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string("Failed to store policy enforcer: ") + e.what()));
  }
}

// Returns null only when no entry exists. Text that cannot be parsed throws, so a damaged entry is
// not mistaken for a missing one.
std::shared_ptr<PolicyEnforcer> KeyManager::load_policy_enforcer() {
  require_keyring();
  try {
    std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, kEnforcerEntry);
    if (!text) return nullptr;
    try {
      return std::make_shared<PolicyEnforcer>(PolicyEnforcer::from_json(*text));
    } catch (const JsonError& e) {
      // from_json reports text that is not JSON before anything else.
      std::throw_with_nested(KeyStorageError(std::string("Corrupted policy enforcer data: ") + e.what()));
    }
  } catch (const KeyStorageError&) {
    // The "Corrupted" error thrown above passes through here unchanged; without this handler the
    // next one would wrap it a second time as "Failed to load".
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string("Failed to load policy enforcer: ") + e.what()));
  }
}

void KeyManager::delete_policy_enforcer() {
  if (!key_management::KEYRING_AVAILABLE) return;
  try {
    _store->delete_password(KEYRING_SERVICE, kEnforcerEntry);
  } catch (const std::exception& e) {
    key_store_logger()->debug("Policy enforcer state delete failed (may not exist): {}", e.what());
  }
}

// Tests presence only and does not parse the text, so true does not promise that
// load_policy_enforcer will succeed.
bool KeyManager::has_stored_policies() {
  if (!key_management::KEYRING_AVAILABLE) return false;
  try {
    return _store->get_password(KEYRING_SERVICE, kEnforcerEntry).has_value();
  } catch (const std::exception&) {
    return false;  // an unreachable store holds nothing this manager can use
  }
}

// with_defaults matters only when nothing is stored. A newly built enforcer is neither stored nor
// cached here; the caller passes it to sync_policy_enforcer for that. Load errors propagate
// instead of leading to a fresh enforcer.
std::shared_ptr<PolicyEnforcer> KeyManager::get_or_create_policy_enforcer(bool with_defaults) {
  if (std::shared_ptr<PolicyEnforcer> stored = load_policy_enforcer()) return stored;
  auto enforcer = std::make_shared<PolicyEnforcer>();
  if (with_defaults) {
    enforcer->add_policy(create_default_signing_policy());
    enforcer->add_policy(create_default_kem_policy());
    enforcer->add_policy(create_default_bios_policy());
  }
  return enforcer;
}

// The pointer must not be null. Storing comes first, so a failed write leaves the previous
// enforcer cached. The cache shares the caller's object: later changes to it show through the
// cache but reach the store only with another sync.
void KeyManager::sync_policy_enforcer(const std::shared_ptr<PolicyEnforcer>& enforcer) {
  store_policy_enforcer(*enforcer);
  _cached_policy_enforcer = enforcer;
}

std::shared_ptr<PolicyEnforcer> KeyManager::get_cached_policy_enforcer() const { return _cached_policy_enforcer; }

ComplianceReport KeyManager::generate_compliance_report(const std::vector<std::string>& key_ids,
                                                        const PolicyEnforcer& enforcer) {
  std::vector<ComplianceKeyEntry> keys;
  // A later version counts from its activation, the first from its creation.
  auto entry = [](const auto& record, std::string_view word, KeyType type) {
    ComplianceKeyEntry e;
    // One key id can name both a signing and a KEM keypair; the appended word keeps their report
    // entries apart.
    e.key_id = record.key_id + ":" + std::string(word);
    e.key_type = type;
    e.created_at = record.created_at;
    if (record.version > 1 && record.activated_at) e.last_rotated_at = ZonedTime(*record.activated_at);
    return e;
  };
  // An id adds two entries, one or none, depending on which keypairs load; an id with neither is
  // left out without an error.
  for (const std::string& key_id : key_ids) {
    if (std::optional<SigningKeypair> s = load_signing_keypair(key_id)) {
      keys.push_back(entry(*s, SigningTwin::word, KeyType::SIGNING));
    }
    if (std::optional<KEMKeypair> k = load_kem_keypair(key_id)) keys.push_back(entry(*k, KemTwin::word, KeyType::KEM));
  }
  return enforcer.generate_compliance_report(keys);
}

}  // namespace vorna::crypto
