/*
 * Replaces a keypair's current version with freshly generated keys and keeps a readable log of the
 * replacements. The signing and KEM entry points share the rotate_keypair template, which loads
 * the current version, generates the next, marks and links the old one, stores the new one and
 * then calls _record_rotation. emergency_rotate revokes the current version first and then takes
 * the same path. get_rotation_history parses the log back into records and checks the members
 * strictly.
 */
#include <algorithm>
#include <exception>

#include "vorna/base/json.h"
#include "vorna/security/crypto/credential_store.h"
#include "vorna/security/crypto/key_store_twins.h"

// Rotation: a key's active version is replaced by a new version linked to
// it both ways, and every rotation is appended to the key's history entry
// ("<word>:<key id>:history", a JSON array, oldest first, never shortened).
namespace vorna::crypto {

// Twin supplies the record type, key generators, label and entry word, so both kinds of keypair
// follow the same order of steps. Throws KeyStorageError when the key id has no current keypair.
template <class Twin>
typename Twin::Record KeyManager::rotate_keypair(std::string_view key_id, RotationReason reason,
                                                 std::string_view notes, std::optional<Timestamp> expires_at) {
  std::optional<typename Twin::Record> current = load_keypair<Twin>(key_id, std::nullopt);
  if (!current) throw KeyStorageError(std::string(Twin::label) + " not found: " + std::string(key_id));
  const std::int64_t old_version = current->version;
  // One past the highest listed version: after a keypair was generated or
  // imported again as version 1, "active + 1" can name a version that
  // exists, and its entries must not be written over.
  std::int64_t new_version = old_version;
  // With versions 1, 2 and 3 listed and version 1 active, the maximum is 3 and the new version
  // becomes 4. Starting from old_version keeps the result above the active version even if the
  // listing is empty.
  for (std::int64_t listed : get_all_versions(key_id, Twin::word)) new_version = std::max(new_version, listed);
  ++new_version;
  const std::string id(key_id);

  // The new keys come first: without the post-quantum library, or when a
  // generator fails, nothing has been written and the current version
  // still signs.
  KeyHalves classical = Twin::generate_classical();
  KeyHalves pq = Twin::generate_pq();
  KeypairLifecycle lifecycle;
  lifecycle.created_at = Timestamp::now();
  // Copied from created_at instead of reading the clock again, so the two times are identical.
  lifecycle.activated_at = lifecycle.created_at;
  lifecycle.version = new_version;
  lifecycle.status = KeyStatus::ACTIVE;
  lifecycle.expires_at = expires_at;
  // For key id "sig" at version 2 this gives "sig:v2"; the successor link below has the same form.
  lifecycle.predecessor_id = id + ":v" + std::to_string(old_version);
  lifecycle.rotation_reason = reason;
  typename Twin::Record next = Twin::make(id, std::move(classical.public_key), std::move(classical.secret_key),
                                          std::move(pq.public_key), std::move(pq.secret_key), lifecycle);

  // A revoked version keeps that status. Without this check, the rotation that emergency_rotate
  // starts would turn REVOKED into ROTATED.
  if (current->status != KeyStatus::REVOKED) set_key_status(key_id, KeyStatus::ROTATED, old_version, Twin::word);
  const std::string old_entry = key_prefix(Twin::word, key_id, old_version) + ":metadata";
  // Read after the status change, so the links are added to the metadata as that call left it.
  // Missing or empty metadata skips the link without stopping the rotation.
  if (std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, old_entry); text && !text->empty()) {
    Json meta = json_parse(*text);
    if (!meta.is_object()) throw WrongTypeError("keypair metadata is not a JSON object");
    meta["successor_id"] = id + ":v" + std::to_string(new_version);
    meta["rotated_at"] = format_iso(Timestamp::now());
    _store->set_password(KEYRING_SERVICE, old_entry, json_dump(meta));
  }
  store_keypair<Twin>(next);
  // Recorded only after the new keypair is stored, so a failed store adds no history record. The
  // old fingerprint comes from the record loaded at the start.
  _record_rotation(key_id, Twin::word, old_version, new_version, reason, notes, current->public_key_fingerprint(),
                   next.public_key_fingerprint());
  return next;
}

SigningKeypair KeyManager::rotate_signing_keypair(std::string_view key_id, RotationReason reason,
                                                  std::string_view notes, std::optional<Timestamp> expires_at) {
  return rotate_keypair<SigningTwin>(key_id, reason, notes, expires_at);
}

KEMKeypair KeyManager::rotate_kem_keypair(std::string_view key_id, RotationReason reason, std::string_view notes,
                                          std::optional<Timestamp> expires_at) {
  return rotate_keypair<KemTwin>(key_id, reason, notes, expires_at);
}

// Any type word other than the signing one takes the KEM branch. The version is looked up first so
// that the revocation names exactly the version that was current, and a missing keypair throws
// before anything is changed.
std::variant<SigningKeypair, KEMKeypair> KeyManager::emergency_rotate(std::string_view key_id,
                                                                      std::string_view keypair_type,
                                                                      std::string_view notes) {
  const bool signing = keypair_type == SigningTwin::word;
  std::optional<std::int64_t> version;
  if (signing) {
    if (std::optional<SigningKeypair> k = load_signing_keypair(key_id)) version = k->version;
  } else if (std::optional<KEMKeypair> k = load_kem_keypair(key_id)) {
    version = k->version;
  }
  if (!version) {
    throw KeyStorageError(ascii_title(keypair_type) + " keypair not found: " + std::string(key_id));
  }
  // Revocation is written before the replacement is made. If the rotation then fails, nothing here
  // undoes it, and the old version stays revoked.
  set_key_status(key_id, KeyStatus::REVOKED, version, keypair_type);
  if (signing) return rotate_signing_keypair(key_id, RotationReason::COMPROMISE, notes);
  return rotate_kem_keypair(key_id, RotationReason::COMPROMISE, notes);
}

// ---- History ------------------------------------------------------------------

void KeyManager::_record_rotation(std::string_view key_id, std::string_view keypair_type, std::int64_t old_version,
                                  std::int64_t new_version, RotationReason reason, std::string_view notes,
                                  std::string_view old_fingerprint, std::string_view new_fingerprint) {
  // Appending rewrites the whole array: read, parse, add one record, store. Missing or empty text
  // starts a new array.
  const std::string entry = history_entry(keypair_type, key_id);
  Json history = Json::array();
  if (std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, entry); text && !text->empty()) {
    history = json_parse(*text);
    // Throwing here keeps an entry of an unexpected shape from being overwritten by a new history.
    if (!history.is_array()) throw WrongTypeError("rotation history is not a JSON array");
  }
  Json record = Json::object();
  // Sixteen random bytes become an id of 32 hex digits.
  record["rotation_id"] = hex_encode(generate_salt(16));
  record["key_id"] = key_id;
  record["old_version"] = old_version;
  record["new_version"] = new_version;
  record["rotated_at"] = format_iso(Timestamp::now());
  record["reason"] = to_string(reason);
  record["notes"] = notes;
  record["old_fingerprint"] = old_fingerprint;
  record["new_fingerprint"] = new_fingerprint;
  history.push_back(std::move(record));
  _store->set_password(KEYRING_SERVICE, entry, json_dump(history));
}

namespace {

// Returns a reference into the given object, so the object must outlive its use.
const Json& required(const Json& object, const char* member) {
  auto it = object.find(member);
  if (it == object.end()) throw MissingKeyError(std::string("'") + member + "'");
  return *it;
}

// An absent optional member reads as empty text, but one that is present with another type throws
// even when it is optional.
std::string text_member(const Json& object, const char* member, bool required_member) {
  auto it = object.find(member);
  if (it == object.end()) {
    if (required_member) throw MissingKeyError(std::string("'") + member + "'");
    return {};
  }
  if (!it->is_string()) throw WrongTypeError(std::string(member) + " is not text: " + python_repr(*it));
  return it->get<std::string>();
}

std::int64_t integer_member(const Json& object, const char* member) {
  const Json& v = required(object, member);
  if (!v.is_number_integer()) throw WrongTypeError(std::string(member) + " is not an integer: " + python_repr(v));
  return v.get<std::int64_t>();
}

}  // namespace

// No entry means an empty list. One malformed record makes the whole call throw, so a caller does
// not get a partial history.
std::vector<RotationRecord> KeyManager::get_rotation_history(std::string_view key_id, std::string_view keypair_type) {
  require_keyring();
  std::optional<std::string> text = _store->get_password(KEYRING_SERVICE, history_entry(keypair_type, key_id));
  if (!text) return {};
  const Json history = json_parse(*text);
  if (!history.is_array()) throw WrongTypeError("rotation history is not a JSON array");
  std::vector<RotationRecord> records;
  records.reserve(history.size());
  for (const Json& h : history) {
    if (!h.is_object()) throw WrongTypeError("rotation history entry is not a JSON object");
    RotationRecord r;
    r.rotation_id = text_member(h, "rotation_id", true);
    r.key_id = text_member(h, "key_id", true);
    r.old_version = integer_member(h, "old_version");
    r.new_version = integer_member(h, "new_version");
    const std::string at = text_member(h, "rotated_at", true);
    std::optional<Timestamp> when = parse_iso(at);
    if (!when) throw InvalidValueError("Invalid isoformat string: " + python_repr(Json(at)));
    r.rotated_at = *when;
    const Json& reason = required(h, "reason");
    // A reason that is not text becomes nullopt here, so it ends in the same error as an unknown
    // word.
    std::optional<RotationReason> parsed =
        reason.is_string() ? parse<RotationReason>(reason.get<std::string>()) : std::nullopt;
    if (!parsed) throw InvalidValueError(python_repr(reason) + " is not a valid RotationReason");
    r.reason = *parsed;
    // Notes and fingerprints may be absent and then read as empty; the ids, versions, time and
    // reason are required.
    r.notes = text_member(h, "notes", false);
    r.old_fingerprint = text_member(h, "old_fingerprint", false);
    r.new_fingerprint = text_member(h, "new_fingerprint", false);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace vorna::crypto
