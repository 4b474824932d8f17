/*
 * Turns a keypair record into credential store entries and makes new records to feed into that
 * path. A store writes the metadata, then the key parts, then the registry, which is what a later
 * load consults when no version is named. The signing and KEM kinds share one set of templates,
 * and the Twin type supplies the words, part names, error prefixes and key accessors that differ
 * between them.
 */
#include <algorithm>
#include <exception>

#include "vorna/base/json.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"

// Writing keypair versions: the metadata entry, the four key part entries
// (the post-quantum ones chunked) and the key's version registry; and the
// generation of new keypairs, which stores through the same path.
namespace vorna::crypto {

namespace {

// Absent optional members are written as null instead of being left out; the loader takes a null
// time, link or reason as absent. It reads only the creation time, version, status, times, links
// and reason, so the type, ids and fingerprint here do not influence a load.
template <class Twin>
Json metadata_of(const typename Twin::Record& r) {
  Json meta = Json::object();
  meta["type"] = Twin::word;
  meta["key_id"] = r.key_id;
  meta["version"] = r.version;
  meta["full_id"] = r.full_id();
  meta["created_at"] = format_iso(r.created_at);
  meta["status"] = to_string(r.status);
  meta["activated_at"] = stored_time(r.activated_at);
  meta["rotated_at"] = stored_time(r.rotated_at);
  meta["expires_at"] = stored_time(r.expires_at);
  meta["predecessor_id"] = r.predecessor_id ? Json(*r.predecessor_id) : Json(nullptr);
  meta["successor_id"] = r.successor_id ? Json(*r.successor_id) : Json(nullptr);
  meta["rotation_reason"] = r.rotation_reason ? Json(to_string(*r.rotation_reason)) : Json(nullptr);
  meta["fingerprint"] = r.public_key_fingerprint();
  return meta;
}

// The integer members of a registry's "versions"; InvalidValueError for
// any other member (only integers are ever written there).
std::vector<std::int64_t> registry_versions(const Json& versions) {
  if (!versions.is_array()) throw WrongTypeError("registry \"versions\" is not an array");
  std::vector<std::int64_t> out;
  out.reserve(versions.size());
  for (const Json& v : versions) {
    // A float is refused even when it is whole: 2.0 is not an integer member.
    if (!v.is_number_integer()) throw InvalidValueError("registry version is not an integer: " + python_repr(v));
    out.push_back(v.get<std::int64_t>());
  }
  return out;
}

}  // namespace

// Reads the registry, edits it and writes it back as one entry, so members not touched here, such
// as the creation time, survive. With versions [1, 3], storing version 2 gives [1, 2, 3], current
// version 3 and active version 2.
template <class Twin>
void KeyManager::update_registry(std::string_view key_id, std::int64_t version) {
  const std::string entry = registry_entry(Twin::word, key_id);
  try {
    std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, entry);
    Json registry;
    // Empty text counts as no registry, just as it does in load_keypair.
    if (!text || text->empty()) {
      registry = Json::object();
      registry["key_id"] = key_id;
      registry["type"] = Twin::word;
      registry["versions"] = Json::array();
      registry["current_version"] = 0;  // the zeros only fix the member order
      registry["active_version"] = 0;
      registry["created_at"] = format_iso(Timestamp::now());
    } else {
      registry = json_parse(*text);
      if (!registry.is_object()) throw WrongTypeError("key registry is not a JSON object");
      // Checked before the lookup below, because operator[] on a mutable object would insert a
      // null "versions" and the missing member would be reported as a wrong type.
      if (!registry.contains("versions")) throw MissingKeyError("'versions'");
    }
    std::vector<std::int64_t> versions = registry_versions(registry["versions"]);
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
      versions.push_back(version);
      std::sort(versions.begin(), versions.end());
      registry["versions"] = versions;
    }
    // The list holds at least the version being stored, so the maximum exists. It is searched for
    // because a list that already had the version is not sorted above: [3, 1] with version 1 still
    // gives 3.
    registry["current_version"] = *std::max_element(versions.begin(), versions.end());
    // The version written last becomes the active one, even below the current one; a load without
    // a version follows this member.
    registry["active_version"] = version;
    registry["updated_at"] = format_iso(Timestamp::now());
    _store->set_password(KEYRING_SERVICE, entry, json_dump(registry));
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string(Twin::registry_prefix) + e.what()));
  }
}

// The registry is updated last: if an earlier write throws, it still names the version it named
// before.
template <class Twin>
void KeyManager::store_keypair(const typename Twin::Record& keypair) {
  require_keyring();
  try {
    const std::string prefix = key_prefix(Twin::word, keypair.key_id, keypair.version);
    _store->set_password(KEYRING_SERVICE, prefix + ":metadata", json_dump(metadata_of<Twin>(keypair)));
    _store->set_password(KEYRING_SERVICE, prefix + ":" + std::string(Twin::parts[0]),
                         hex_encode(Twin::classical_public(keypair)));
    // The temporary holding the hex lives until the end of the whole statement, so its view stays
    // valid throughout the call.
    _store->set_password(KEYRING_SERVICE, prefix + ":" + std::string(Twin::parts[1]),
                         secret_hex(Twin::classical_secret(keypair)).view().str());
    // The loader reads these two parts through _keyring_get_chunked and the classical ones
    // directly, so each part must keep its way of writing.
    _keyring_set_chunked(KEYRING_SERVICE, prefix + ":" + std::string(Twin::parts[2]),
                         hex_encode(Twin::pq_public(keypair)));
    _keyring_set_chunked(KEYRING_SERVICE, prefix + ":" + std::string(Twin::parts[3]),
                         secret_hex(Twin::pq_secret(keypair)).view().str());
    update_registry<Twin>(keypair.key_id, keypair.version);
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyStorageError(std::string(Twin::store_prefix) + e.what()));
  }
}

void KeyManager::_store_signing_keypair(const SigningKeypair& keypair) { store_keypair<SigningTwin>(keypair); }
void KeyManager::_store_kem_keypair(const KEMKeypair& keypair) { store_keypair<KemTwin>(keypair); }
void KeyManager::_update_signing_registry(std::string_view key_id, std::int64_t version) {
  update_registry<SigningTwin>(key_id, version);
}
void KeyManager::_update_kem_registry(std::string_view key_id, std::int64_t version) {
  update_registry<KemTwin>(key_id, version);
}

// ---- Generation ---------------------------------------------------------------

template <class Twin>
typename Twin::Record KeyManager::generate_keypair(std::string_view key_id, bool store_in_keyring) {
  try {
    KeyHalves classical = Twin::generate_classical();
    // Without post-quantum support generation fails outright; a keypair with only its classical
    // half is not returned.
    if (!Twin::pq_available()) {
      throw KeyDerivationError(std::string(Twin::refusal) + std::string(kLiboqsHint));
    }
    KeyHalves pq = Twin::generate_pq();
    typename Twin::Record record =
        Twin::make(std::string(key_id), std::move(classical.public_key), std::move(classical.secret_key),
                   std::move(pq.public_key), std::move(pq.secret_key), KeypairLifecycle{});
    if (store_in_keyring) store_keypair<Twin>(record);
    return record;
  } catch (const KeyStorageError&) {
    // This handler must stay ahead of the broader one, which would relabel a storage failure as a
    // key derivation error.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(KeyDerivationError(std::string(Twin::generate_prefix) + e.what()));
  }
}

SigningKeypair KeyManager::generate_signing_keypair(std::string_view key_id, bool store_in_keyring) {
  return generate_keypair<SigningTwin>(key_id, store_in_keyring);
}

KEMKeypair KeyManager::generate_kem_keypair(std::string_view key_id, bool store_in_keyring) {
  return generate_keypair<KemTwin>(key_id, store_in_keyring);
}

}  // namespace vorna::crypto

namespace vorna::crypto {
// The template's body is visible only in this source file, while the backup import calls it from
// another one; these instantiations give the linker both versions.
template void KeyManager::store_keypair<SigningTwin>(const SigningKeypair&);
template void KeyManager::store_keypair<KemTwin>(const KEMKeypair&);
}  // namespace vorna::crypto
