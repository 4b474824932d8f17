#pragma once

// Offline migrations of one store file: encrypting a plaintext store in
// place, verifying a sealed store, decrypting it back, moving a
// password-keyed ("1.0") store to the key envelope and a classical envelope
// ("2.0") to the post-quantum envelope ("3.0"). Each opens its own SQLite
// connection to the file and works on it with no backend in between; the
// caller runs them on a store that nothing else has open. A migration that
// rewrites records commits once or leaves the store as it was. Logs through
// "vorna.storage.migration" (the post-quantum upgrade only). Every function
// runs on the caller's thread; nothing is shared between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/memory_protection.h"

namespace vorna::storage {

// What encrypt_database did. `recovery_key_display` is the new recovery
// key's display text: it is stored nowhere else and reaches the user only
// through this value.
struct EncryptDatabaseResult {
  std::int64_t nodes_encrypted = 0;
  std::int64_t embeddings_encrypted = 0;
  std::int64_t edges_encrypted = 0;
  std::string salt_hex;
  std::string recovery_key_display;
  std::string instance_uuid;
  bool verified = false;

  // The keys in the order above.
  Json to_dict() const;
};

struct DecryptDatabaseResult {
  std::int64_t nodes_decrypted = 0;
  std::int64_t embeddings_decrypted = 0;
  std::int64_t edges_decrypted = 0;

  Json to_dict() const;
};

struct UpgradeToEnvelopeResult {
  std::int64_t nodes_upgraded = 0;
  std::int64_t edges_upgraded = 0;
  std::string recovery_key_display;
  std::string instance_uuid;
  std::string from_version;
  std::string to_version;

  Json to_dict() const;
};

struct VerifyDatabaseResult {
  std::int64_t total_nodes = 0;
  std::int64_t total_edges = 0;
  std::int64_t nodes_sampled = 0;
  std::int64_t edges_sampled = 0;
  std::int64_t nodes_ok = 0;
  std::int64_t nodes_failed = 0;
  std::int64_t edges_ok = 0;
  std::int64_t edges_failed = 0;
  bool all_passed = false;
  std::string encryption_version;

  Json to_dict() const;
};

struct PQUpgradeReport {
  std::string from_version;
  std::string to_version;
  std::string kem_algorithm;
  std::int64_t records_sampled = 0;
  bool verified = false;

  Json to_dict() const;
};

// Seals the plaintext store at `db_path` in place under a new key hierarchy
// made from `password` and `hw_fingerprint` (the machine fingerprint computed
// over `instance_uuid`; a new UUID4 is made when it is empty): every node
// record (its "content" column folded into the record when the record lacks
// one), every embedding and every edge record, then the envelope rows, in one
// commit; replaced plaintext is overwritten in the file and the WAL. Then,
// with `verify_after` and at least one node, verifies a sample through a
// fresh unlock; a verification that throws leaves `verified` false (the store
// is sealed and its recovery key must still reach the caller).
// Refusals (StorageEncryptionError), before the store is opened: a
// VORNA_STORAGE_PASSWORD that is set and differs from `password`, an empty
// `hw_fingerprint`. After: a store that already carries a key hierarchy
// ("Database is already encrypted. Use decrypt_database() first."), and every
// failure of the key set-up or the sealing, passed on unchanged; any other
// failure as "Migration failed: <cause>" with the cause nested. A failure
// leaves the store as it was, but for a salt row this call created. Opening
// the file (an absent file is created) and enabling foreign keys throw
// SqliteError.
EncryptDatabaseResult encrypt_database(const std::string& db_path, const crypto::PasswordInput& password,
                                       ByteView hw_fingerprint, std::string_view instance_uuid = "",
                                       bool verify_after = true);

// Opens every sealed node record, embedding and edge record of the store at
// `db_path` and writes them back in plain form, marks the store unencrypted
// ("encrypted" "false", "schema_version" "1.0.0") and deletes its key rows,
// in one commit. `hw_fingerprint` is required for an envelope store ("2.0",
// "3.0") and ignored for a password-keyed one. Throws StorageEncryptionError
// for every refusal and for a record that does not open (unchanged), and
// "Decryption migration failed: <cause>" for anything else; the store is
// then as it was. SqliteError from the open.
DecryptDatabaseResult decrypt_database(const std::string& db_path, const crypto::PasswordInput& password,
                                       ByteView hw_fingerprint = {});

// Moves a password-keyed store to the envelope: every record opened under
// the old record key, a new data key and envelope made from the same
// passphrase and salt (bound to `hw_fingerprint`, computed over
// `instance_uuid`; a new UUID4 when empty), every record and embedding sealed
// again under the new key, and the envelope rows written, in one commit.
// Throws StorageEncryptionError for the refusals (not encrypted, already an
// envelope store, no salt) and key or record failures (unchanged), and
// "Upgrade failed: <cause>" for anything else; the store is then as it was.
// SqliteError from the open.
UpgradeToEnvelopeResult upgrade_to_envelope(const std::string& db_path, const crypto::PasswordInput& password,
                                            ByteView hw_fingerprint, std::string_view instance_uuid = "");

// Read-only check that the sealed store at `db_path` opens with `password`:
// a fresh unlock from the stored rows, then up to `sample_size` node records
// and as many edge records, drawn at random, opened and parsed. A refused
// unlock of an envelope store is reported as every record failed. Throws
// StorageEncryptionError for a store that is not encrypted, has no salt, or
// (envelope store) is given no fingerprint or has no wrapped key; every other
// error (SQLite, a salt that is not hex, a wrapped key that is not base64, a
// negative `sample_size`: InvalidValueError) passes unchanged.
VerifyDatabaseResult verify_database(const std::string& db_path, const crypto::PasswordInput& password,
                                     ByteView hw_fingerprint = {}, std::int64_t sample_size = 10);

// Re-wraps the data key of a classical envelope store ("2.0") in the hybrid
// post-quantum envelope ("3.0"); no record is touched and the recovery key
// stays valid. The new envelope is opened by a second unlock and checked
// against a sample of records before its rows are written in one commit.
// Throws StorageEncryptionError for every failure (unchanged, or as "PQ
// envelope upgrade failed: <cause>"); the store is then as it was.
// SqliteError from the open.
PQUpgradeReport upgrade_envelope_to_pq(const std::string& db_path, const crypto::PasswordInput& password,
                                       ByteView hw_fingerprint);

// upgrade_envelope_to_pq for an encrypted "2.0" store where the hybrid key
// exchange is available; nothing otherwise. Never throws: a failure is
// logged as a warning and answers nothing, the store unchanged.
std::optional<PQUpgradeReport> maybe_upgrade_envelope_to_pq(const std::string& db_path,
                                                            const crypto::PasswordInput& password,
                                                            ByteView hw_fingerprint) noexcept;

}  // namespace vorna::storage
