#pragma once

// Storage key rotation: replacing the data key of an encrypted store (every
// sealed record and vector opened under the old key and sealed again under
// a new one, in one transaction) or its key-encryption key (the unchanged
// data key wrapped again under a new salt, optionally a new passphrase),
// each with a new recovery key; the key-age timestamps and the bounded
// rotation history kept in the store's own metadata; the judgement of both
// keys' ages against their rotation periods; and the re-keying of companion
// field stores beside the store. Logs through
// "vorna.security.crypto.rotation_scheduler", every line tagged "[SEC-14]".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/time.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/encryption.h"

namespace vorna::storage {

class Connection;

// ---- Constants ----------------------------------------------------------------

inline constexpr std::size_t MAX_ROTATION_HISTORY = 100;
inline constexpr int DEFAULT_DEK_ROTATION_DAYS = 90;
inline constexpr int DEFAULT_KEK_ROTATION_DAYS = 365;
// The data-key rotation's record loops report their progress after every
// this many records: "decrypt_nodes", "decrypt_edges", "reencrypt_nodes"
// and "reencrypt_edges" after their "_begin" report, the vector passes
// without one: "decrypt_embeddings" (rows read, out of the memories, which
// bound the rows with a vector) and "reencrypt_embeddings" (out of the rows
// with a vector that the reading pass met).
inline constexpr std::int64_t PROGRESS_STRIDE = 500;

inline constexpr std::string_view META_DEK_CREATED_AT = "dek_created_at";
inline constexpr std::string_view META_KEK_CREATED_AT = "kek_created_at";
inline constexpr std::string_view META_DEK_ROTATED_AT = "dek_rotated_at";
inline constexpr std::string_view META_KEK_ROTATED_AT = "kek_rotated_at";
inline constexpr std::string_view META_ROTATION_HISTORY = "rotation_history";

// The prefix of a companion field value sealed under the store's data key.
inline constexpr std::string_view SIB_PREFIX = "encv1:";

// ---- The rotation record -------------------------------------------------------

// One completed rotation. A plain value handed to the rotation's caller.
// `recovery_key_display`, the new recovery key to show once, lives in
// memory only: to_dict, the history, the log lines and the events never
// carry it, and the printed form leaves it out.
struct StorageRotationRecord {
  std::string rotation_id;
  std::string key_type;  // "dek" or "kek"
  std::string rotated_at;
  std::string reason;
  std::int64_t records_affected = 0;
  double duration_seconds = 0.0;
  bool success = true;
  std::optional<std::string> error = std::nullopt;
  std::string notes = {};
  std::optional<std::string> recovery_key_display = std::nullopt;

  // The seven fixed members, then "error" (when present and not empty) and
  // "notes" (when not empty). Never the recovery key.
  Json to_dict() const;
  // A record from a stored history entry. Throws MissingKeyError when one of
  // "rotation_id", "key_type", "rotated_at", "reason" is missing, and
  // WrongTypeError for an entry that is not an object. Other members are
  // ignored; values of unexpected kinds are taken as their JSON text (text
  // fields) or their defaults (numbers, flags).
  static StorageRotationRecord from_dict(const Json& entry);
  // Fields 1 to 9 by name and value, for debugging.
  std::string repr() const;
};

// The first 8 hex digits of the SHA-256 of the display text exactly as given.
std::string _recovery_key_fingerprint(std::string_view recovery_key_display);

// ---- Stored values (pure; the readers and the appender use them) --------------

// A key-age timestamp as stored: the parsed time with the offset its text
// carries (none for a zone-less text), or nothing for an absent, empty,
// non-text or unparsable value.
std::optional<ZonedTime> parse_key_timestamp(const std::optional<std::string>& stored);

// The stored history as records, newest first; nothing when it counts as
// corrupt (not JSON, not an array of objects, an entry lacking a required
// member).
std::optional<std::vector<StorageRotationRecord>> parse_rotation_history(std::string_view stored);

// The history text after putting `record` first: the stored entries kept as
// they were read, at most MAX_ROTATION_HISTORY in all. A stored value that
// is absent, empty or not JSON counts as no history. Throws InvalidValueError
// when it is JSON but not an array.
std::string prepend_rotation_history(const std::optional<std::string>& stored, const StorageRotationRecord& record);

// ---- Companion field stores ----------------------------------------------------

// The companion values a registry collected, opaque to the rotation, which
// only counts them and hands them back to the registry's writer.
class SiblingItems {
 public:
  virtual ~SiblingItems() = default;
  virtual std::size_t size() const = 0;
};

// One companion store written and not yet committed.
class SiblingConnection {
 public:
  virtual ~SiblingConnection() = default;
  // The store's name, for messages (its file name).
  virtual std::string name() const = 0;
  virtual void commit() = 0;
  // Releases the store; pending changes not committed are discarded.
  virtual void close() noexcept = 0;
};

// (record type, record id, stored value) -> plaintext.
using SiblingDecrypt = std::function<SecureBytes(std::string_view, std::string_view, std::string_view)>;
// (record type, record id, plaintext) -> stored value.
using SiblingEncrypt = std::function<std::string(std::string_view, std::string_view, std::string_view)>;

// The companion field-store registry: collects the companion values beside
// a store and writes them back sealed again. None is installed by the system.
struct SiblingFieldStores {
  std::function<std::unique_ptr<SiblingItems>(const std::filesystem::path& dir, const SiblingDecrypt& decrypt)>
      collect_sibling_ciphertexts;
  std::function<std::vector<std::unique_ptr<SiblingConnection>>(
      const std::filesystem::path& dir, SiblingItems& items, const SiblingEncrypt& encrypt,
      const SiblingDecrypt& verify)>
      write_sibling_ciphertexts;
};

// What a registry's collect throws when something it needs cannot be
// loaded: the rotation then treats the registry as not available.
class SiblingRegistryUnavailable : public StateError {
 public:
  using StateError::StateError;
};

// Installs the registry every later data-key rotation looks up (nothing:
// none). Any thread; the rotation reads it once per call.
void install_sibling_field_stores(std::optional<SiblingFieldStores> registry);

// Counts the values beginning "encv1:" (any case) in every column of every
// table of the other "*.db" files beside `db_path`, each opened read-only as
// exactly that file: "file.db:table.column" -> count, non-zero counts only.
// Never throws: a file, table or column that cannot be read is skipped, any
// other failure is logged and what was found so far is returned.
std::map<std::string, std::int64_t> _scan_for_sibling_ciphertext(const std::filesystem::path& db_path);

// A data-key rotation whose store committed under the new key but one of
// whose companion stores did not commit: the new key is in force, `record`
// (with the new recovery key, the only one that now opens the store) is
// complete, and `stores_left` name the companion stores still on the old key.
class SiblingCommitError : public StorageEncryptionError {
 public:
  SiblingCommitError(const std::string& message, StorageRotationRecord record, std::vector<std::string> stores_left)
      : StorageEncryptionError(message), _record(std::move(record)), _stores_left(std::move(stores_left)) {}
  const StorageRotationRecord& record() const noexcept { return _record; }
  const std::vector<std::string>& stores_left() const noexcept { return _stores_left; }

 private:
  StorageRotationRecord _record;
  std::vector<std::string> _stores_left;
};

// ---- The scheduler -------------------------------------------------------------

// The rotation object of one encrypted store: its path, its unlocked
// manager, the providers of the passphrase and of the machine fingerprint,
// the two rotation periods and an optional event callback. Keeps nothing
// between calls: every check reads the store afresh.
// Thread-safety: none of its own. Every operation runs on the caller's
// thread; while a rotation runs nobody else may write the store or use the
// manager (a data-key rotation switches the manager's key in force).
class RotationScheduler {
 public:
  // The current passphrase's UTF-8 bytes, in a buffer the rotation wipes.
  using PasswordProvider = std::function<SecureBytes()>;
  // This machine's fingerprint, raw bytes.
  using FingerprintProvider = std::function<std::string()>;
  // (event type, data).
  using EventCallback = std::function<void(const std::string&, const Json&)>;
  // (phase, current, total).
  using ProgressCallback = std::function<void(const std::string&, std::int64_t, std::int64_t)>;
  // Given the new recovery key's display text once everything is written
  // and before the commit puts it in force. Must return only once the key
  // is out to the user: what it throws rolls the rotation back.
  using RecoveryKeyNotice = std::function<void(const std::string& recovery_key_display)>;

  // Throws StorageEncryptionError "RotationScheduler requires an unlocked
  // encryption manager" for a manager that is not unlocked.
  RotationScheduler(std::string db_path, std::shared_ptr<StorageEncryptionManager> encryption_manager,
                    PasswordProvider password_provider, FingerprintProvider hw_fingerprint_provider,
                    int dek_rotation_days = DEFAULT_DEK_ROTATION_DAYS,
                    int kek_rotation_days = DEFAULT_KEK_ROTATION_DAYS, EventCallback event_callback = nullptr,
                    const Clock& clock = system_clock());

  // {"key_type", "status", "days_since_rotation", "rotation_due_in",
  // "last_rotation", "message"}. Throws InvalidValueError when the stored
  // time carries no offset (it cannot be compared with now); store errors
  // pass through.
  Json check_dek_compliance() const;
  Json check_kek_compliance() const;
  // {"dek", "kek", "overall_status", "dek_rotation_days", "kek_rotation_days"}.
  Json check_all_compliance() const;
  Json _evaluate_compliance(const std::optional<ZonedTime>& last_rotation, int rotation_days,
                            const std::string& key_type) const;

  // A new data key for every sealed record and vector of the store (and its
  // companion stores), a new recovery key, one commit. Returns the record;
  // throws StorageEncryptionError when it did not complete (the store and
  // the manager's key as before), SiblingCommitError when only a companion
  // store failed after the store's commit. Set-up errors (a locked manager,
  // a store that cannot be opened) pass unchanged.
  StorageRotationRecord rotate_dek(const std::string& reason = "scheduled",
                                   const ProgressCallback& progress_callback = nullptr);
  // The data key wrapped again under a new salt with the current passphrase.
  StorageRotationRecord rotate_kek(const std::string& reason = "scheduled");
  // The same under `new_password`, kept byte for byte as every unlock takes
  // it. Throws InvalidValueError, before anything is opened, for a new
  // passphrase that is not UTF-8 text, is empty or white space only, is
  // shorter than `min_password_len` (8 when absent or lower) once white
  // space around it is left out, or equals the current one so compared.
  StorageRotationRecord rotate_kek_with_new_password(const crypto::PasswordInput& new_password,
                                                     const std::string& reason = "operator-elected-standard",
                                                     std::optional<int> min_password_len = std::nullopt);

  // The rotations of the keys that are overdue or critical, the KEK's
  // first; a failing rotation is logged and left out.
  std::vector<StorageRotationRecord> rotate_if_due();

  // Newest first; empty when there is none or it is corrupt (warned).
  std::vector<StorageRotationRecord> get_rotation_history() const;
  // {"compliance", "config", "history"}.
  Json get_status() const;

  std::optional<ZonedTime> _read_metadata_timestamp(std::string_view key) const;
  // Puts `record` at the front of the stored history, inside the open
  // write transaction of `conn`; throws StateError (i-0124) without one.
  static void _append_rotation_history(Connection& conn, const StorageRotationRecord& record);
  void _emit_event(const std::string& event_type, const Json& data) const;

  const std::string& db_path() const noexcept { return _db_path; }

  // The notice every later rotation of this scheduler gives before its
  // commit (none: no notice). An InterruptedError it throws passes to the
  // caller unchanged after the rollback; any other error fails the
  // rotation as a failed write does.
  void set_recovery_key_notice(RecoveryKeyNotice notice) { _recovery_key_notice = std::move(notice); }

 private:
  static constexpr int STANDARD_MIN_PASSWORD_LEN = 8;

  StorageRotationRecord rotate_kek_impl(const std::optional<SecureBytes>& new_password, const std::string& reason);

  std::string _db_path;
  std::shared_ptr<StorageEncryptionManager> _enc;
  PasswordProvider _password_provider;
  FingerprintProvider _hw_fingerprint_provider;
  int _dek_rotation_days;
  int _kek_rotation_days;
  EventCallback _event_callback;
  RecoveryKeyNotice _recovery_key_notice;
  const Clock* _clock;
};

namespace testing_hooks {
// Tests only: the busy timeout of the rotations' and readers' connections
// (nothing: the 30 s default).
void set_rotation_busy_timeout(std::optional<double> seconds);
}  // namespace testing_hooks

}  // namespace vorna::storage
