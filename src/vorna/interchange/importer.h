#pragma once

// Rebuilding a store from an export file, record for record, into a target
// that holds no node and no edge: the whole file is verified first, the
// records are written in one transaction, and when storage encryption is
// configured in the environment the new store is encrypted in place under a
// new instance UUID bound to this machine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/memory_protection.h"

namespace vorna {

struct ImportResult {
  std::int64_t node_count = 0;       // node records written (a repeated id counted again)
  std::int64_t edge_count = 0;
  std::int64_t tombstone_count = 0;  // tombstone rows newly written
  std::string target_backend;        // "sqlite" or "encrypted_sqlite"
  std::optional<std::string> recovery_key;  // only when the target was encrypted

  // The members in the order above; "recovery_key" only when set.
  Json to_json() const;
};

// Imports the export file at `in_path` into the store at `db_path`. Throws
// ExportFileError for a refused file and for a target that already has
// nodes or edges (the target is then untouched, and not created when it did
// not exist); storage::PermanentPersistError for a target marked encrypted;
// storage::StorageEncryptionError when the encryption step fails (the
// imported store then stays an unencrypted store with every record). Any
// other failure of the writes rolls all of them back and propagates, so the
// target is as empty as it was and the import can be retried.
ImportResult import_store(const std::string& db_path, const std::string& in_path);

// Encrypts the plaintext store at `db_path` in place with the storage
// passphrase (required), a new instance UUID and this machine's fingerprint
// for it; returns the new recovery key's display text, or "" when none was
// reported. Throws storage::StorageEncryptionError.
std::string _encrypt_target(const std::string& db_path);

// The offline encryption migration as _encrypt_target calls it: (store path,
// passphrase, machine fingerprint, instance UUID) -> the new recovery key's
// display text. Tests replace it; an empty function restores the real one.
using EncryptDatabaseFn = std::function<std::string(const std::string& db_path, const crypto::PasswordInput& password,
                                                    ByteView hw_fingerprint, const std::string& instance_uuid)>;
void set_encrypt_database_for_testing(EncryptDatabaseFn fn);

}  // namespace vorna
