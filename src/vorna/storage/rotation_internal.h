#pragma once

// What the key rotations share inside storage: their logger, the busy
// timeout of their connections, the rotation id, the readers' connection,
// the installed companion registry and the proof that the providers open
// the store's current key. Internal to the rotation files (and their tests).

#include <memory>
#include <optional>
#include <string>

#include "vorna/base/log.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/rotation_scheduler.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

// "vorna.security.crypto.rotation_scheduler".
std::shared_ptr<spdlog::logger> rotation_logger();

// Seconds every rotation connection waits for a lock (30 unless a test set it).
double rotation_busy_timeout_s();

// 16 lower-case hex digits from 8 random bytes.
std::string new_rotation_id();

// A short-lived connection for the metadata readers: the busy wait, write-
// ahead-log mode and the busy-timeout pragma. Throws SqliteError.
Connection open_rotation_reader(const std::string& db_path);

// The companion registry installed now, if any.
std::optional<SiblingFieldStores> current_sibling_field_stores();

// Throws StorageEncryptionError, having written nothing, unless `password`
// and `fingerprint` open the wrapped data key stored in `conn`'s metadata
// (with its salt and any post-quantum envelope) to exactly `expected_dek`.
// A rotation under a passphrase or fingerprint that does not open the store
// would wrap the key for a passphrase nobody knows. Other errors (a salt
// that is not hex, a damaged envelope, SQLite) pass through.
void prove_current_key(Connection& conn, const crypto::PasswordInput& password, ByteView fingerprint,
                       const SecureBytes& expected_dek);

// The refusal of a manager that no passphrase unlocked: without its envelope
// version a rotation would wrap the key in the classical form beside a
// post-quantum envelope that the store's reader then refuses.
[[noreturn]] void refuse_manager_without_envelope_version();

}  // namespace vorna::storage
