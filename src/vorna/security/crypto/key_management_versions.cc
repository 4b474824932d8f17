/*
 * Queries read the registry entry first and turn to the unversioned metadata entry only when there
 * is no registry. A status read loads the whole keypair, while a status change edits one version's
 * metadata JSON in place. When no version is given, the setter resolves it through the
 * current-version query, and revoking is the same setter with a fixed status. The registry itself
 * is not written here, so a status change leaves active_version as it was.
 */
#include <algorithm>
#include <exception>

#include "vorna/base/json.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"

// Which versions of a key exist, which one is current, and the status of
// one version, read from the registry and metadata entries afresh on every
// call. A key kept only in the unversioned layout has the one version 1.
namespace vorna::crypto {

namespace {

// Returns the reference it was given, so an iterator found through it can be compared with the
// caller's registry.end().
const Json& registry_object(const Json& registry) {
  if (!registry.is_object()) throw WrongTypeError("key registry is not a JSON object");
  return registry;
}

// Nothing is converted: a stored "2" or 2.5 throws.
std::int64_t stored_version(const Json& v) {
  if (!v.is_number_integer()) throw WrongTypeError("stored version is not an integer: " + python_repr(v));
  return v.get<std::int64_t>();
}

}  // namespace

std::optional<std::int64_t> KeyManager::get_current_version(std::string_view key_id, std::string_view keypair_type) {
  require_keyring();
  std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, registry_entry(keypair_type, key_id));
  if (!text) {
    std::optional<std::string> legacy = _store->get_password(KEYRING_SERVICE, legacy_entry(keypair_type, key_id, "metadata"));
    // Metadata that exists but is empty counts as no key.
    if (legacy && !legacy->empty()) return 1;
    return std::nullopt;
  }
  const Json registry = json_parse(*text);
  auto active = registry_object(registry).find("active_version");
  // Once a registry exists the unversioned entry is not consulted, so a missing or null
  // active_version means that no version is current.
  if (active == registry.end() || active->is_null()) return std::nullopt;
  return stored_version(*active);
}

std::vector<std::int64_t> KeyManager::get_all_versions(std::string_view key_id, std::string_view keypair_type) {
  require_keyring();
  std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, registry_entry(keypair_type, key_id));
  if (!text) {
    std::optional<std::string> legacy = _store->get_password(KEYRING_SERVICE, legacy_entry(keypair_type, key_id, "metadata"));
    if (legacy && !legacy->empty()) return {1};
    return {};
  }
  const Json registry = json_parse(*text);
  std::vector<std::int64_t> versions;
  auto listed = registry_object(registry).find("versions");
  // A missing list gives an empty result, but a null one is not an array and throws, unlike a null
  // active_version above.
  if (listed == registry.end()) return versions;
  if (!listed->is_array()) throw WrongTypeError("registry \"versions\" is not an array");
  for (const Json& v : *listed) versions.push_back(stored_version(v));
  // The stored order need not be ascending, and duplicates are kept: [3, 1, 1] comes back as 1, 1,
  // 3.
  std::sort(versions.begin(), versions.end());
  return versions;
}

std::optional<KeyStatus> KeyManager::get_key_status(std::string_view key_id, std::optional<std::int64_t> version,
                                                    std::string_view keypair_type) {
  if (keypair_type == SigningTwin::word) {
    std::optional<SigningKeypair> keypair = load_signing_keypair(key_id, version);
    if (!keypair) return std::nullopt;
    return keypair->status;
  }
  std::optional<KEMKeypair> keypair = load_kem_keypair(key_id, version);
  if (!keypair) return std::nullopt;
  return keypair->status;
}

void KeyManager::set_key_status(std::string_view key_id, KeyStatus status, std::optional<std::int64_t> version,
                                std::string_view keypair_type, std::string_view /*notes: not recorded*/) {
  require_keyring();
  if (!version) {
    version = get_current_version(key_id, keypair_type);
    if (!version) throw KeyStorageError("Key not found: " + std::string(key_id));
  }
  // This names the versioned layout only. A key kept unversioned resolves to version 1 above and
  // then ends in "Key version not found: K:v1".
  const std::string entry = key_prefix(keypair_type, key_id, *version) + ":metadata";
  std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, entry);
  if (!text) {
    throw KeyStorageError("Key version not found: " + std::string(key_id) + ":v" + std::to_string(*version));
  }
  Json meta = json_parse(*text);
  if (!meta.is_object()) throw WrongTypeError("keypair metadata is not a JSON object");
  // Copied before the next line overwrites it, because the check for an earlier rotation needs the
  // old value.
  const std::optional<Json> old_status = meta.contains("status") ? std::optional<Json>(meta["status"]) : std::nullopt;
  meta["status"] = to_string(status);
  const Timestamp now = Timestamp::now();
  // Only a change to ROTATED stamps the time; a version already rotated
  // keeps the time it was rotated at.
  if (status == KeyStatus::ROTATED && !(old_status && *old_status == "rotated")) {
    meta["rotated_at"] = format_iso(now);
  }
  // The parsed object is written back whole, so members this function does not touch survive the
  // change.
  _store->set_password(KEYRING_SERVICE, entry, json_dump(meta));
}

void KeyManager::revoke_key(std::string_view key_id, std::optional<std::int64_t> version,
                            std::string_view keypair_type, std::string_view notes) {
  set_key_status(key_id, KeyStatus::REVOKED, version, keypair_type, notes);
}

}  // namespace vorna::crypto
