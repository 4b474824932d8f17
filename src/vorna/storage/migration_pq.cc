// upgrade_envelope_to_pq: the data key of a classical envelope store
// re-wrapped in the hybrid post-quantum envelope.

#include <map>

#include "vorna/base/encoding.h"
#include "vorna/security/crypto/key_encapsulation.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/migration_toolkit.h"

namespace vorna::storage {

namespace {

// Wipes the two managers, in order, when the upgrade is left on any path.
class WipeOnExit {
 public:
  // Holds references and no copies, so both managers have to outlive this object.
  WipeOnExit(StorageEncryptionManager& first, StorageEncryptionManager& second) : _first(first), _second(second) {}
  ~WipeOnExit() {
    _first.wipe();
    _second.wipe();
  }
  // A copy would wipe the managers at its own end, while the upgrade may still be using them.
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  StorageEncryptionManager& _first;
  StorageEncryptionManager& _second;
};

}  // namespace

Json PQUpgradeReport::to_dict() const {
  Json out = Json::object();
  out["from_version"] = from_version;
  out["to_version"] = to_version;
  out["kem_algorithm"] = kem_algorithm;
  out["records_sampled"] = records_sampled;
  out["verified"] = verified;
  return out;
}

// One data key passes through both managers: `upgrading` unwraps it classically and wraps it anew,
// then `checking` unwraps the new form from rows still held in memory. The stored rows change
// after both agree.
PQUpgradeReport upgrade_envelope_to_pq(const std::string& db_path, const crypto::PasswordInput& password,
                                       ByteView hw_fingerprint) {
  MigrationRun run(db_path, {"PQ envelope upgrade failed: ", /*foreign_keys=*/false, /*scrub=*/false});
  StorageEncryptionManager upgrading;  // opens the current envelope, makes the new one
  StorageEncryptionManager checking;   // proves the new envelope opens before it is stored
  // Declared after the managers, so it is destroyed before them and wipes objects that still
  // exist. Being outside the guarded lambda, it also covers an exception that leaves run.guard.
  WipeOnExit wipe(upgrading, checking);
  return run.guard([&] {
    Connection& conn = run.conn();
    if (!_is_encrypted(conn)) throw StorageEncryptionError("Database is not encrypted");
    const std::string version = _get_encryption_version(conn);
    // Tested before the general refusal to give a finished store its own message. A store without
    // a stamp reads as "0" and falls to the next test, which quotes it as '0'.
    if (version == STORAGE_ENCRYPTION_VERSION_V3) {
      throw StorageEncryptionError("Database is already at the V3 post-quantum envelope");
    }
    if (version != STORAGE_ENCRYPTION_VERSION_V2) {
      throw StorageEncryptionError("V2 -> V3 upgrade requires a V2 store (found version " + python_repr(Json(version)) +
                                   "; V1 stores go through upgrade_to_envelope first)");
    }
    const std::string salt_hex = _get_metadata_value(conn, "encryption_salt");
    const std::string wrapped_b64 = _get_metadata_value(conn, "wrapped_dek");
    // An absent row reads as "", so this covers both a missing and a blank value.
    if (salt_hex.empty() || wrapped_b64.empty()) throw StorageEncryptionError("Missing V2 envelope metadata");
    const std::string salt = hex_decode_checked(salt_hex);

    upgrading.unlock_from_password(password, ByteView(salt), hw_fingerprint,
                                   ByteView(decode_stored_base64(wrapped_b64, "wrapped_dek")), std::nullopt);
    const PQUpgradeResult upgrade = upgrading.upgrade_wrap_to_pq(password, ByteView(salt), hw_fingerprint);
    // std::less<> lets a string_view be looked up without building a string. If a key came twice
    // the last value would win, as it does with INSERT OR REPLACE below.
    std::map<std::string, std::string, std::less<>> entries;
    for (auto& [key, value] : upgrade.metadata_entries()) entries[key] = value;
    auto from_entries = [&entries](std::string_view key) -> std::optional<std::string> {
      auto it = entries.find(key);
      if (it == entries.end()) return std::nullopt;
      return it->second;
    };

    // The whole "3.0" unwrap over the rows about to be written, before any is.
    checking.unlock_from_password(password, ByteView(salt), hw_fingerprint,
                                  ByteView(decode_stored_base64(upgrade.wrapped_dek, "wrapped_dek")),
                                  read_pq_envelope(from_entries));
    // An unwrap that succeeds is not enough: if it gave another key, replacing the rows would
    // leave the records sealed under a key that the passphrase no longer yields.
    if (!(upgrading.get_dek_bytes() == checking.get_dek_bytes())) {
      throw StorageEncryptionError(
          "PQ upgrade verification failed: fresh unlock produced a different DEK -- refusing to persist");
    }
    PQUpgradeReport report;
    // Takes at most three rows, so a store of 3 or more nodes reports 3 and an empty one reports 0
    // and still passes. A record that does not open, or opens to text that is not JSON, stops the
    // upgrade here.
    for (const auto& row : conn.execute_uncached("SELECT id, data FROM nodes LIMIT 3")) {
      const std::string id = sql_as_text(row.at(0)).value_or(std::string());
      core::SecureContent plain = checking.decrypt_record(sql_as_text(row.at(1)).value_or(std::string()), "nodes", id);
      (void)json_parse(plain.get_str());
      ++report.records_sampled;
    }

    // Nothing has been written up to this point, so each refusal above leaves the rows as they
    // were without a rollback of changes.
    run.begin_writes();
    for (const auto& [key, value] : upgrade.metadata_entries()) {
      conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params(key, value));
    }
    run.commit();

    report.from_version = STORAGE_ENCRYPTION_VERSION_V2;
    report.to_version = STORAGE_ENCRYPTION_VERSION_V3;
    report.kem_algorithm = from_entries("kem_algorithm").value_or(std::string());
    report.verified = true;
    return report;
  });
}

std::optional<PQUpgradeReport> maybe_upgrade_envelope_to_pq(const std::string& db_path,
                                                            const crypto::PasswordInput& password,
                                                            ByteView hw_fingerprint) noexcept {
  try {
    auto log = migration_logger();
    bool encrypted = false;
    std::string version;
    {
      // The inner block closes this connection before upgrade_envelope_to_pq opens its own on the
      // same file.
      Connection conn = Connection::open_read_only(db_path, MIGRATION_BUSY_TIMEOUT_S);
      encrypted = _is_encrypted(conn);
      version = _get_encryption_version(conn);
    }
    // Returns without a log line, so repeated calls on a plaintext or already upgraded store stay
    // quiet.
    if (!encrypted || version != STORAGE_ENCRYPTION_VERSION_V2) return std::nullopt;
    // Asked before the upgrade so that an absent library gives an information line and not the
    // warning of a failed upgrade, and no key is derived for nothing.
    if (!crypto::is_hybrid_kem_available(STORAGE_PQ_KEM_ALGORITHM)) {
      log->info(
          "[SEC-PQ] store is V2 and PQ backend unavailable -- staying classical (install liboqs for the V3 hybrid "
          "envelope)");
      return std::nullopt;
    }
    PQUpgradeReport report = upgrade_envelope_to_pq(db_path, password, hw_fingerprint);
    log->warn(
        "[SEC-PQ] Storage envelope upgraded V2 -> V3 (hybrid X25519+ML-KEM-1024). Records untouched; recovery key "
        "UNCHANGED (your saved key still works).");
    return report;
  } catch (const std::exception& error) {
    migration_logger()->warn("[SEC-PQ] V2 -> V3 envelope upgrade skipped (store stays V2): {}", error.what());
  } catch (...) {
    // The function is noexcept: an exception not derived from std::exception would end the process
    // if it were not caught here.
    migration_logger()->warn("[SEC-PQ] V2 -> V3 envelope upgrade skipped (store stays V2): unknown error");
  }
  return std::nullopt;
}

}  // namespace vorna::storage
