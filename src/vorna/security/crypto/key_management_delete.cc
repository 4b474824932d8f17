/*
 * Removes a key's entries from the credential store through one template body, to which the twin
 * type supplies the entry word, the log label and the part names. The registry is read and
 * interpreted in full before the first removal, because it names the versions to walk. It is
 * removed only after those versions, so an exception that escapes the version loop leaves the list
 * in place for another call.
 */
#include <exception>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"

// Deleting a key: every version its registry lists, the registry, then the
// unversioned entries. Best effort: each refused removal is logged at debug
// level and passed over; the rotation history is kept.
namespace vorna::crypto {

namespace {

// The versions a delete walks: [1] without a readable registry. Throws
// WrongTypeError for a "versions" member that cannot be walked (nothing is
// deleted then).
template <class Twin>
std::vector<std::int64_t> versions_to_delete(const std::optional<std::string>& text, std::string_view key_id) {
  // This default also serves a registry without a "versions" member, so the entries of version 1
  // are still tried.
  std::vector<std::int64_t> versions{1};
  if (!text || text->empty()) return versions;
  Json registry;
  try {
    registry = json_parse(*text);
    if (!registry.is_object()) throw WrongTypeError("the key registry is not a JSON object");
  } catch (const std::exception& e) {
    key_store_logger()->debug("{} registry parse for {} failed: {}", Twin::label, key_id, e.what());
    return versions;
  }
  auto listed = registry.find("versions");
  if (listed == registry.end()) return versions;
  if (!listed->is_array()) throw WrongTypeError("registry \"versions\" cannot be walked: " + python_repr(*listed));
  // Drops the default, so [2,3] yields 2 and 3 without 1, and an empty array yields no versions at
  // all.
  versions.clear();
  for (const Json& v : *listed) {
    if (!v.is_number_integer()) throw WrongTypeError("registry version is not an integer: " + python_repr(v));
    versions.push_back(v.get<std::int64_t>());
  }
  return versions;
}

}  // namespace

template <class Twin>
void KeyManager::delete_keypair(std::string_view key_id) {
  if (!key_management::KEYRING_AVAILABLE) return;
  const std::string registry = registry_entry(Twin::word, key_id);
  // Stands outside any try block: a failing read reaches the caller before anything is removed.
  const std::vector<std::int64_t> versions =
      versions_to_delete<Twin>(_store->get_password(KEYRING_SERVICE, registry), key_id);
  for (std::int64_t version : versions) {
    const std::string prefix = key_prefix(Twin::word, key_id, version);
    for (std::string_view component : {std::string_view("metadata"), Twin::parts[0], Twin::parts[1]}) {
      // One try per component, so a refused removal does not keep the remaining ones from being
      // tried.
      try {
        _store->delete_password(KEYRING_SERVICE, prefix + ":" + std::string(component));
      } catch (const std::exception& e) {
        key_store_logger()->debug("{} component delete {}:{} failed: {}", Twin::label, prefix, component, e.what());
      }
    }
    // These two parts go through the chunked helper, since a value longer than KEYRING_CHUNK_SIZE
    // does not fit in one entry.
    for (std::string_view component : {Twin::parts[2], Twin::parts[3]}) {
      _keyring_delete_chunked(KEYRING_SERVICE, prefix + ":" + std::string(component));
    }
  }
  try {
    _store->delete_password(KEYRING_SERVICE, registry);
  } catch (const std::exception& e) {
    key_store_logger()->debug("{} registry delete for {} failed: {}", Twin::label, key_id, e.what());
  }
  // Loading version 1 falls back to these entries, so leaving them would keep the deleted key
  // loadable.
  for (std::string_view component :
       {std::string_view("metadata"), Twin::parts[0], Twin::parts[1], Twin::parts[2], Twin::parts[3]}) {
    try {
      _store->delete_password(KEYRING_SERVICE, legacy_entry(Twin::word, key_id, component));
    } catch (const std::exception& e) {
      key_store_logger()->debug("{} legacy delete {}:{} failed: {}", Twin::label, key_id, component, e.what());
    }
  }
}

void KeyManager::delete_signing_keypair(std::string_view key_id) { delete_keypair<SigningTwin>(key_id); }
void KeyManager::delete_kem_keypair(std::string_view key_id) { delete_keypair<KemTwin>(key_id); }

}  // namespace vorna::crypto
