#include "vorna/storage/migration_toolkit.h"

#include <mutex>
#include <utility>

#include "vorna/base/encoding.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

constexpr std::string_view kSelectMeta = "SELECT value FROM metadata WHERE key = ?";
constexpr std::string_view kReplaceMeta = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";

// The row of `key`: nothing when there is none; a NULL value as "".
std::optional<std::string> metadata_row(Connection& conn, std::string_view key) {
  auto row = conn.query_one(kSelectMeta, sql_params(key));
  if (!row) return std::nullopt;
  return sql_as_text(row->at(0)).value_or(std::string());
}

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

testing_hooks::PostEncryptVerifier& hook_slot() {
  static testing_hooks::PostEncryptVerifier slot;
  return slot;
}

}  // namespace

std::shared_ptr<spdlog::logger> migration_logger() { return get_logger("vorna.storage.migration"); }

bool _is_encrypted(Connection& conn) {
  auto row = conn.query_one(kSelectMeta, sql_params("encrypted"));
  return row && !sql_is_null(row->at(0)) && sql_as_text(row->at(0)) == "true";
}

std::string _get_encryption_version(Connection& conn) {
  return metadata_row(conn, "encryption_version").value_or("0");
}

std::string _get_metadata_value(Connection& conn, std::string_view key) {
  return metadata_row(conn, key).value_or(std::string());
}

bool _has_key_hierarchy(Connection& conn) {
  auto encrypted = metadata_row(conn, "encrypted");
  if (encrypted && is_encrypted_marker_value(*encrypted)) return true;
  return !_get_metadata_value(conn, "wrapped_dek").empty();
}

std::optional<std::string> _read_salt(Connection& conn) {
  auto row = metadata_row(conn, "encryption_salt");
  if (!row) return std::nullopt;
  return hex_decode_checked(*row);
}

std::string _get_or_create_salt(Connection& conn, const StorageEncryptionManager& manager) {
  if (auto stored = _read_salt(conn)) return std::move(*stored);
  std::string salt = manager.generate_salt();
  // Committed alone, before any record is touched: a run that fails later
  // keeps the salt, and the next run reuses it.
  conn.run("INSERT INTO metadata (key, value) VALUES (?, ?)", sql_params("encryption_salt", hex_encode(salt)));
  if (conn.in_transaction()) conn.exec("COMMIT");
  return salt;
}

void _store_envelope_metadata(Connection& conn, const FirstBootResult& result, std::string_view instance_uuid) {
  for (const auto& [key, value] : result.metadata_entries()) conn.run(kReplaceMeta, sql_params(key, value));
  conn.run(kReplaceMeta, sql_params("schema_version", MIGRATION_SCHEMA_VERSION));
  conn.run(kReplaceMeta, sql_params("instance_uuid", instance_uuid));
}

bool _has_embedding_column(Connection& conn) {
  for (const auto& row : conn.execute_uncached("PRAGMA table_info(nodes)")) {
    if (row.size() > 1 && sql_as_text(row[1]) == "embedding") return true;
  }
  return false;
}

std::int64_t _encrypt_embedding_column(Connection& conn, const StorageEncryptionManager& manager) {
  if (!_has_embedding_column(conn)) return 0;
  auto rows = conn.execute_uncached("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
  std::int64_t count = 0;
  for (const auto& row : rows) {
    const std::string id = sql_as_text(row.at(0)).value_or(std::string());
    const std::string blob = sql_as_text(row.at(1)).value_or(std::string());
    if (blob.empty() || is_encrypted_embedding(blob)) continue;
    std::string sealed(EMBEDDING_ENVELOPE_MAGIC);
    sealed += manager.encrypt_blob(blob, EMBEDDING_AAD_RECORD_TYPE, id);
    conn.run("UPDATE nodes SET embedding = ? WHERE id = ?", sql_params(SqlBlob{std::move(sealed)}, id));
    ++count;
  }
  return count;
}

std::int64_t _decrypt_embedding_column(Connection& conn, const StorageEncryptionManager& manager) {
  if (!_has_embedding_column(conn)) return 0;
  auto rows = conn.execute_uncached("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL");
  std::int64_t count = 0;
  for (const auto& row : rows) {
    const std::string id = sql_as_text(row.at(0)).value_or(std::string());
    const std::string blob = sql_as_text(row.at(1)).value_or(std::string());
    if (!is_encrypted_embedding(blob)) continue;
    std::string plain = manager.decrypt_blob(std::string_view(blob).substr(EMBEDDING_ENVELOPE_MAGIC.size()),
                                             EMBEDDING_AAD_RECORD_TYPE, id);
    conn.run("UPDATE nodes SET embedding = ? WHERE id = ?", sql_params(SqlBlob{std::move(plain)}, id));
    ++count;
  }
  return count;
}

std::string decode_stored_base64(std::string_view text, std::string_view what) {
  auto bytes = base64_decode(text);
  if (!bytes) throw EncodingError(std::string(what) + " is not valid base64 text");
  return std::move(*bytes);
}

void install_password_key(StorageEncryptionManager& manager, const crypto::PasswordInput& password,
                          std::string_view salt) {
  SecureBytes v1_key = StorageEncryptionManager::_derive_v1_key(password, ByteView(salt));
  EncryptionManagerInternals::install_v1_record_key(manager, v1_key.view());
}

std::function<std::optional<std::string>(std::string_view)> metadata_getter(Connection& conn) {
  return [&conn](std::string_view key) -> std::optional<std::string> {
    std::string value = _get_metadata_value(conn, key);
    if (value.empty()) return std::nullopt;
    return value;
  };
}

// ---- MigrationRun ----

MigrationRun::MigrationRun(const std::string& db_path, MigrationRunSettings settings)
    : _settings(std::move(settings)), _conn(Connection::open(db_path, _settings.busy_timeout_s)) {
  if (_settings.wal) {
    _conn.exec("PRAGMA journal_mode=WAL");
    _conn.exec("PRAGMA busy_timeout=" + std::to_string(static_cast<std::int64_t>(_settings.busy_timeout_s * 1000)));
  }
  if (_settings.foreign_keys) _conn.exec("PRAGMA foreign_keys = ON");
  if (_settings.scrub) _conn.exec("PRAGMA secure_delete = ON");
}

MigrationRun::~MigrationRun() {
  rollback();
  _conn.close();
}

void MigrationRun::begin_writes() {
  if (!_conn.in_transaction()) _conn.exec(_settings.immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

void MigrationRun::commit() {
  if (_conn.in_transaction()) _conn.exec("COMMIT");
  if (_settings.scrub) {
    // The replaced plaintext may still sit in WAL frames: fold them into the
    // file (where secure_delete overwrote it) and cut the WAL to nothing.
    // A reader that keeps the checkpoint from finishing only delays that,
    // and a failure here must not turn a committed migration into a failed one.
    try {
      _conn.execute_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& error) {
      migration_logger()->warn("WAL checkpoint after the migration's commit failed: {}", error.what());
    }
  }
}

void MigrationRun::rollback() noexcept {
  if (!_conn.is_open() || !_conn.in_transaction()) return;
  try {
    _conn.exec("ROLLBACK");
  } catch (const std::exception& error) {
    // Closing the connection discards the transaction anyway.
    migration_logger()->debug("Rollback failed: {}", error.what());
  }
}

// ---- Test seam ----

void testing_hooks::set_post_encrypt_verifier(PostEncryptVerifier verifier) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(verifier);
}

VerifyDatabaseResult run_post_encrypt_verification(const std::string& db_path, const crypto::PasswordInput& password,
                                                   ByteView hw_fingerprint) {
  testing_hooks::PostEncryptVerifier hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) return hook(db_path, password, hw_fingerprint);
  return verify_database(db_path, password, hw_fingerprint);
}

}  // namespace vorna::storage
