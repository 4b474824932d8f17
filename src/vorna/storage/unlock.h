#pragma once

// Opening an encrypted store with a passphrase: its key-hierarchy rows read
// without writing, this machine's fingerprint bound to the store, and the
// storage encryption manager unlocked with them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/encryption.h"

namespace vorna::storage {

// The decoded unlock inputs of one store. A plain value.
struct UnlockMetadata {
  std::string salt;         // "encryption_salt", decoded from hex
  std::string wrapped_dek;  // "wrapped_dek", decoded from base64
  std::string instance_uuid;  // "" when the row is absent or empty
  std::optional<PQEnvelope> pq;  // a complete "3.0" envelope, or nothing
  std::optional<std::string> wrapped_dek_recovery = std::nullopt;  // decoded; nothing when absent or empty
  // Every metadata row as read (a NULL value as nothing).
  std::map<std::string, std::optional<std::string>> raw = {};
};

// Reads the store's metadata through a read-only open that never creates or
// changes the file. Throws SqliteError when the store cannot be opened or
// has no metadata table; StorageEncryptionError "DB metadata missing
// encryption_salt / wrapped_dek -- ..." when either is absent or empty;
// EncodingError for a salt that is not hex or a wrapped key that is not base64
// (decoded in the order salt, wrapped key, envelope, recovery key); the
// StorageEncryptionError of an inconsistent envelope.
UnlockMetadata read_unlock_metadata(const std::string& db_path);

// Unlocks `manager` (a new one when none is given) with `secret` and the
// store's stored key rows, bound to this machine's fingerprint for the
// store's instance UUID, and returns it. Errors of reading come before any
// manager is created or touched. The fingerprint's probes run on a thread of
// their own beside the key derivation, which does not need them; their
// errors propagate unchanged. A failed unlock leaves a given manager as it
// was (StorageEncryptionError). The secret is not copied or wiped here: its
// owner wipes it.
std::shared_ptr<StorageEncryptionManager> unlock_from_db_metadata(
    const std::string& db_path, const crypto::PasswordInput& secret,
    std::shared_ptr<StorageEncryptionManager> manager = nullptr);

// The envelope rows that go stale when `entries` (an envelope about to be
// written, as metadata_entries gives it; a later pair replaces an earlier
// one) is written over a store: none for a "3.0" envelope, else the
// envelope keys the entries do not carry, in PQEnvelope::METADATA_KEYS order.
std::vector<std::string> envelope_stale_key_deletions(const MetadataEntries& entries);

// Whether a store's metadata says it is sealed under the older
// password-keyed scheme: its "encrypted" value passes the engine's marker
// test while "wrapped_dek" is absent or empty. Such a store must never get a
// first boot (which would replace its salt and lose every record).
bool is_password_keyed_store(const std::optional<std::string>& encrypted, const std::optional<std::string>& wrapped_dek);

// As above, reading the two rows from the store at `db_path` read-only.
// False for a store without a metadata table. Throws SqliteError when the
// store cannot be opened.
bool is_password_keyed_store(const std::string& db_path);

// The refusal to open a password-keyed store through the envelope scheme:
// a StorageEncryptionError telling the operator to run upgrade_to_envelope.
[[noreturn]] void refuse_password_keyed_store(const std::string& db_path);

}  // namespace vorna::storage
