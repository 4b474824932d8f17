/*
 * Turns the key rows of a store's metadata table into an unlocked encryption manager, and judges
 * from such rows which ones go stale or whether the store predates the wrapped data key. Unlocking
 * runs in two stages: the whole table is read into a map and decoded into a plain value, then that
 * value feeds the manager while a second thread works out this machine's fingerprint. Functions
 * that open a store do so read-only with one shared busy timeout, and stale keys are only named
 * here, for the caller to delete.
 */
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/unlock.h"

#include <future>
#include <system_error>
#include <unordered_map>

#include "vorna/base/encoding.h"
#include "vorna/base/thread.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

// How long a read of the metadata waits for a store another process writes.
constexpr double kUnlockBusyTimeoutS = 30.0;

// An empty value counts as absent, so a blanked row is treated like one that was never written.
bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

std::optional<std::string> lookup(const std::map<std::string, std::optional<std::string>>& rows,
                                  std::string_view key) {
  // The map's default comparison takes no string_view, hence the temporary string.
  auto it = rows.find(std::string(key));
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

}  // namespace

UnlockMetadata read_unlock_metadata(const std::string& db_path) {
  std::map<std::string, std::optional<std::string>> rows;
  {
    // The connection lives only in this inner block, so it is gone before any decoding starts.
    Connection conn = open_store_read_only(db_path, kUnlockBusyTimeoutS);
    for (const auto& row : conn.execute_uncached("SELECT key, value FROM metadata")) {
      auto key = sql_as_text(row.at(0));
      if (!key) continue;
      // A NULL value still gets an entry, so `raw` can tell it from an absent row, though lookup
      // answers nothing for both.
      rows[*key] = sql_is_null(row.at(1)) ? std::nullopt : sql_as_text(row.at(1));
    }
  }
  const auto salt_hex = lookup(rows, "encryption_salt");
  const auto wrapped_b64 = lookup(rows, "wrapped_dek");
  if (missing(salt_hex) || missing(wrapped_b64)) {
    throw StorageEncryptionError(
        "DB metadata missing encryption_salt / wrapped_dek -- this store is not envelope-encrypted (or the "
        "metadata table is damaged).");
  }
  UnlockMetadata out;
  out.salt = hex_decode_checked(*salt_hex);
  out.wrapped_dek = base64_decode_lenient(*wrapped_b64);
  out.instance_uuid = lookup(rows, "instance_uuid").value_or(std::string());
  out.pq = read_pq_envelope([&rows](std::string_view key) { return lookup(rows, key); });
  const auto recovery = lookup(rows, "wrapped_dek_recovery");
  if (!missing(recovery)) out.wrapped_dek_recovery = base64_decode_lenient(*recovery);
  // Moved last, because the lookups above, the envelope reader's callback among them, still read
  // `rows`.
  out.raw = std::move(rows);
  return out;
}

std::shared_ptr<StorageEncryptionManager> unlock_from_db_metadata(const std::string& db_path,
                                                                  const crypto::PasswordInput& secret,
                                                                  std::shared_ptr<StorageEncryptionManager> manager) {
  const UnlockMetadata meta = read_unlock_metadata(db_path);
  // The hardware probes (commands it runs) go beside the key derivation,
  // which does not need their answer.
  std::future<std::string> probed;
  try {
    // The task borrows `meta`. That holds even if the unlock throws, since a future from
    // std::async waits for its task when destroyed, and `probed` is destroyed before `meta`.
    probed = std::async(std::launch::async, [&meta] {
      set_thread_name("vorna-hw-probe");
      return crypto::collect_and_hash(meta.instance_uuid);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the probes run when their answer is needed.
  }
  // get() rethrows what the probe threw and leaves the future invalid, so a further call would
  // collect again instead of touching a spent future.
  auto fingerprint = [&] { return probed.valid() ? probed.get() : crypto::collect_and_hash(meta.instance_uuid); };
  if (manager == nullptr) manager = std::make_shared<StorageEncryptionManager>();
  manager->unlock_from_password(secret, ByteView(meta.salt), fingerprint, ByteView(meta.wrapped_dek), meta.pq);
  return manager;
}

std::vector<std::string> envelope_stale_key_deletions(const MetadataEntries& entries) {
  std::unordered_map<std::string, std::string> map;
  for (const auto& [key, value] : entries) map[key] = value;
  auto version = map.find("encryption_version");
  // The comparison is exact: "3.0 " with a trailing blank is not a 3.0 envelope, and the absent
  // keys are then listed.
  if (version != map.end() && version->second == STORAGE_ENCRYPTION_VERSION_V3) return {};
  std::vector<std::string> out;
  for (std::string_view key : PQEnvelope::METADATA_KEYS) {
    if (map.count(std::string(key)) == 0) out.emplace_back(key);
  }
  return out;
}

bool is_password_keyed_store(const std::optional<std::string>& encrypted,
                             const std::optional<std::string>& wrapped_dek) {
  return encrypted && is_encrypted_marker_value(*encrypted) && missing(wrapped_dek);
}

bool is_password_keyed_store(const std::string& db_path) {
  Connection conn = open_store_read_only(db_path, kUnlockBusyTimeoutS);
  // Without this check the queries below would fail on a store that has no such table.
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) return false;
  auto read = [&conn](std::string_view key) -> std::optional<std::string> {
    auto value = conn.query_value("SELECT value FROM metadata WHERE key=?", sql_params(key));
    if (!value || sql_is_null(*value)) return std::nullopt;
    return sql_as_text(*value);
  };
  return is_password_keyed_store(read("encrypted"), read("wrapped_dek"));
}

void refuse_password_keyed_store(const std::string& db_path) {
  throw StorageEncryptionError(
      "'" + db_path +
      "' is encrypted under the older password-keyed scheme (no wrapped data key). It must first be upgraded "
      "with upgrade_to_envelope; setting it up again would replace its salt and lose every record.");
}

}  // namespace vorna::storage
