// The key-encryption-key rotations: the unchanged data key wrapped again
// under a new salt, with the current passphrase or a new one.

#include <algorithm>
#include <utility>

#include "vorna/base/interrupt.h"
#include "vorna/base/text.h"
#include "vorna/storage/migration_toolkit.h"
#include "vorna/storage/rotation_internal.h"

namespace vorna::storage {

using crypto::PasswordInput;

// Passing no new passphrase is what selects the plain mode in rotate_kek_impl: the data key is
// wrapped again under the passphrase the provider returns, and the checks on a new passphrase do
// not apply.
StorageRotationRecord RotationScheduler::rotate_kek(const std::string& reason) {
  return rotate_kek_impl(std::nullopt, reason);
}

// Every check here runs before rotate_kek_impl opens the store, so a refused passphrase throws
// InvalidValueError with nothing written, no failure event and no rotation id.
StorageRotationRecord RotationScheduler::rotate_kek_with_new_password(const PasswordInput& new_password,
                                                                      const std::string& reason,
                                                                      std::optional<int> min_password_len) {
  const std::string_view given = new_password.view().str();
  if (!new_password.is_text() || !utf8_valid(given)) throw InvalidValueError("new_password must be a string");
  std::string stripped_text = py_strip(given);
  SecureBytes stripped = SecureBytes::take(stripped_text);
  if (stripped.empty()) throw InvalidValueError("new_password must not be empty or whitespace-only");
  // No lower minimum: a shorter passphrase would never unlock the store again.
  const int threshold = std::max(min_password_len.value_or(STANDARD_MIN_PASSWORD_LEN), STANDARD_MIN_PASSWORD_LEN);
  // The length counts characters of the trimmed text, not bytes: two spaces followed by ten
  // two-byte letters count as 10, although the passphrase holds 22 bytes.
  const std::size_t length = utf8_length(stripped.view().str());
  if (length < static_cast<std::size_t>(threshold)) {
    throw InvalidValueError("new_password must be at least " + std::to_string(threshold) + " characters (received " +
                            std::to_string(length) + ")");
  }
  SecureBytes current = _password_provider();
  std::string current_text = py_strip(current.view().str());
  const SecureBytes current_stripped = SecureBytes::take(current_text);
  // Both sides are trimmed, so a new passphrase that differs from the current one only by spaces
  // around it is refused as identical.
  if (current_stripped == stripped) {
    throw InvalidValueError(
        "new_password must differ from the current password (received identical value -- would be a no-op "
        "rotation that still costs a recovery-key regeneration)");
  }
  // The trimmed text only measures and compares: the passphrase itself is
  // what was typed, since first boot, unlock and the prompt keep every byte.
  return rotate_kek_impl(SecureBytes(new_password.view()), reason);
}

// Both modes share this path: a present new_password changes which passphrase wraps the key, the
// wording of logs and notes, and the mode field of the events. The new wrapping, its timestamps
// and the history entry go into one transaction, so they take effect together or not at all.
StorageRotationRecord RotationScheduler::rotate_kek_impl(const std::optional<SecureBytes>& new_password,
                                                         const std::string& reason) {
  const bool standard = new_password.has_value();
  const std::string rotation_id = new_rotation_id();
  const double start_time = _clock->monotonic();
  const std::string now = format_iso(_clock->now());
  MigrationRunSettings settings;
  settings.failure_prefix = standard ? "Standard-mode KEK rotation failed: " : "KEK rotation failed: ";
  settings.foreign_keys = false;
  settings.scrub = true;
  settings.busy_timeout_s = rotation_busy_timeout_s();
  settings.wal = true;
  settings.immediate = true;
  // Declared outside the try block so that the handlers below can roll it back; an error while
  // constructing it reaches the caller unwrapped and without a failure event.
  MigrationRun run(_db_path, settings);

  try {
    Connection& conn = run.conn();
    SecureBytes current = _password_provider();
    const std::string fingerprint = _hw_fingerprint_provider();
    const PasswordInput current_input = PasswordInput::text(current.view().str());
    // The key derivation runs before the write lock is taken.
    KEKRotationResult result =
        _enc->rotate_kek(standard ? PasswordInput::text(new_password->view().str()) : current_input, fingerprint);
    if (!_enc->envelope_version()) refuse_manager_without_envelope_version();
    // A key derivation ends at an interrupt itself; one that came just
    // after the first is answered before the second starts.
    interruption_point();
    // The proof takes the current passphrase in both modes, never the new one. It comes before the
    // first write, so a failure here leaves the metadata as it was.
    prove_current_key(conn, current_input, fingerprint, EncryptionManagerInternals::dek_bytes(*_enc));
    current.wipe();

    run.begin_writes();
    MetadataEntries rows = result.metadata_entries();
    rows.emplace_back(std::string(META_KEK_ROTATED_AT), now);
    rows.emplace_back(std::string(META_KEK_CREATED_AT), now);
    for (const auto& [key, value] : rows) {
      conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(key, value));
    }
    // Measured before the commit because the record that carries it is written in the same
    // transaction; the time covers the key derivations but not the commit.
    const double duration = _clock->monotonic() - start_time;
    StorageRotationRecord record;
    record.rotation_id = rotation_id;
    record.key_type = "kek";
    record.rotated_at = now;
    record.reason = reason;
    // Zero because the data key stays the same, so no stored record is sealed again.
    record.records_affected = 0;
    record.duration_seconds = round_half_even(duration, 3);
    record.success = true;
    record.notes = std::string(standard ? "Standard mode (new password). " : "") +
                   "Recovery key fingerprint (SHA-256[:8]): " + _recovery_key_fingerprint(result.recovery_key_display);
    record.recovery_key_display = result.recovery_key_display;
    _append_rotation_history(conn, record);
    // The notice runs before the commit: if it throws, the rotation is rolled back and the old
    // wrapping stays in force.
    if (_recovery_key_notice) _recovery_key_notice(result.recovery_key_display);
    run.commit();

    if (standard) {
      rotation_logger()->info(
          "[SEC-14] Standard-mode KEK rotation complete in {:.3f}s (rotation_id={}, new password + new recovery key "
          "issued)",
          duration, rotation_id);
    } else {
      rotation_logger()->info("[SEC-14] KEK rotation complete in {:.3f}s (rotation_id={}, new recovery key issued)",
                              duration, rotation_id);
    }
    // The event leaves out the recovery key and its fingerprint; the caller gets both in the
    // returned record.
    Json data = Json::object();
    data["rotation_id"] = rotation_id;
    data["duration_seconds"] = record.duration_seconds;
    data["reason"] = reason;
    if (standard) data["mode"] = "standard";
    _emit_event("STORAGE_KEK_ROTATED", data);
    // This handler must stand before the general one, which would log an interrupt as a failure,
    // emit an event and wrap it.
    return record;
  } catch (const InterruptedError&) {
    run.rollback();
    throw;
  } catch (const std::exception& error) {
    run.rollback();
    const std::string text = error.what();
    if (standard) {
      rotation_logger()->error("[SEC-14] Standard-mode KEK rotation FAILED (rolled back): {}", text);
    } else {
      rotation_logger()->error("[SEC-14] KEK rotation FAILED (rolled back): {}", text);
    }
    Json data = Json::object();
    data["rotation_id"] = rotation_id;
    data["key_type"] = "kek";
    data["error"] = text;
    data["reason"] = reason;
    if (standard) data["mode"] = "standard";
    _emit_event("STORAGE_ROTATION_FAILED", data);
    // A StorageEncryptionError keeps its own type and text. Anything else is nested in a new one
    // with the mode's prefix, so "disk full" becomes "KEK rotation failed: disk full" in the plain
    // mode.
    if (dynamic_cast<const StorageEncryptionError*>(&error)) throw;
    std::throw_with_nested(StorageEncryptionError(settings.failure_prefix + text));
  }
}

}  // namespace vorna::storage
