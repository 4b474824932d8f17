// encrypt_database: a plaintext store sealed in place under a new key hierarchy.

#include "vorna/base/encoding.h"
#include "vorna/base/env_compat.h"
#include "vorna/base/text.h"
#include "vorna/base/uuid.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/migration_toolkit.h"

namespace vorna::storage {

namespace {

constexpr std::string_view kAlreadyEncrypted = "Database is already encrypted. Use decrypt_database() first.";

// The passphrase's length as the operator typed it: code points of text,
// bytes of a byte passphrase.
std::size_t password_length(const crypto::PasswordInput& password) {
  return password.is_text() ? utf8_length(password.view().str()) : password.view().size();
}

// Refuses a passphrase that differs from a set VORNA_STORAGE_PASSWORD: the
// store would be sealed under a passphrase the configuration cannot give.
void check_password_against_env(const crypto::PasswordInput& password) {
  std::string from_env = read_env("VORNA_STORAGE_PASSWORD", std::string()).value_or(std::string());
  SecureBytes held = SecureBytes::take(from_env);  // wiped on every way out
  if (held.empty()) return;
  const std::string_view env_text = held.view().str();
  if (env_text == password.view().str()) return;
  throw StorageEncryptionError(
      "Password mismatch: the provided password (" + std::to_string(password_length(password)) +
      " chars) differs from VORNA_STORAGE_PASSWORD env var (" + std::to_string(utf8_length(env_text)) +
      " chars). This may indicate shell escape corruption (e.g. bash history expansion turning '!' into '\\!'). "
      "Aborting to prevent encrypting with a password that configs cannot reproduce.");
}

// The stored `content` column as a JSON member value.
Json content_member(const SqlValue& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&content)) return *integer;
  if (const auto* real = std::get_if<double>(&content)) return *real;
  throw InvalidValueError("Object of type bytes is not JSON serializable");
}

// The text sealed for one node row: its `data`, with the `content` column
// added as the member "content" when `data` is a JSON object without one
// and the column is not NULL; otherwise `data` exactly as stored.
std::string node_record_text(const std::string& id, const SqlValue& content, const SqlValue& data) {
  auto stored = sql_as_text(data);
  if (!stored) throw InvalidValueError("node " + id + " has no data");
  if (sql_is_null(content)) return std::move(*stored);
  Json parsed;
  try {
    parsed = json_parse(*stored);
  } catch (const JsonError&) {
    return std::move(*stored);
  }
  if (!parsed.is_object() || parsed.contains("content")) return std::move(*stored);
  parsed["content"] = content_member(content);
  return json_dump(parsed);
}

}  // namespace

Json EncryptDatabaseResult::to_dict() const {
  Json out = Json::object();
  out["nodes_encrypted"] = nodes_encrypted;
  out["embeddings_encrypted"] = embeddings_encrypted;
  out["edges_encrypted"] = edges_encrypted;
  out["salt_hex"] = salt_hex;
  out["recovery_key_display"] = recovery_key_display;
  out["instance_uuid"] = instance_uuid;
  out["verified"] = verified;
  return out;
}

EncryptDatabaseResult encrypt_database(const std::string& db_path, const crypto::PasswordInput& password,
                                       ByteView hw_fingerprint, std::string_view instance_uuid, bool verify_after) {
  EncryptDatabaseResult result;
  result.instance_uuid = instance_uuid.empty() ? uuid4() : std::string(instance_uuid);
  check_password_against_env(password);
  // Before the store is opened: a short passphrase leaves no salt row behind.
  if (password_length(password) < STORAGE_MIN_PASSWORD_LENGTH) {
    throw StorageEncryptionError("Password must be at least " + std::to_string(STORAGE_MIN_PASSWORD_LENGTH) +
                                 " characters");
  }
  // Unlocking recomputes the fingerprint and never yields an empty one, so
  // a store bound to one could never be opened again.
  if (hw_fingerprint.empty()) {
    throw StorageEncryptionError(
        "Refusing to encrypt with an empty hw_fingerprint: the store could never be unlocked on any machine");
  }

  MigrationRun run(db_path, {"Migration failed: ", /*foreign_keys=*/true, /*scrub=*/true});
  return run.guard([&] {
    Connection& conn = run.conn();
    // A store with a key hierarchy of any kind is never given a second one:
    // sealing sealed rows under a new key loses the old key and every record.
    if (_is_encrypted(conn) || _has_key_hierarchy(conn)) throw StorageEncryptionError(std::string(kAlreadyEncrypted));

    StorageEncryptionManager manager;
    const std::string salt = _get_or_create_salt(conn, manager);
    FirstBootResult boot = manager.first_boot_setup(password, ByteView(salt), hw_fingerprint);

    run.begin_writes();
    for (const auto& row : conn.execute_uncached("SELECT id, content, data FROM nodes")) {
      const std::string id = sql_as_text(row.at(0)).value_or(std::string());
      const std::string sealed = manager.encrypt_record(node_record_text(id, row.at(1), row.at(2)), "nodes", id);
      conn.run("UPDATE nodes SET data = ?, content = ? WHERE id = ?",
               sql_params(sealed, core::ENCRYPTED_CONTENT_SENTINEL, id));
      ++result.nodes_encrypted;
    }
    result.embeddings_encrypted = _encrypt_embedding_column(conn, manager);
    for (const auto& row : conn.execute_uncached("SELECT id, data FROM edges")) {
      const std::string id = sql_as_text(row.at(0)).value_or(std::string());
      auto data = sql_as_text(row.at(1));
      if (!data) throw InvalidValueError("edge " + id + " has no data");
      conn.run("UPDATE edges SET data = ? WHERE id = ?", sql_params(manager.encrypt_record(*data, "edges", id), id));
      ++result.edges_encrypted;
    }
    _store_envelope_metadata(conn, boot, result.instance_uuid);
    run.commit();

    result.salt_hex = hex_encode(salt);
    result.recovery_key_display = std::move(boot.recovery_key_display);
    if (verify_after && result.nodes_encrypted > 0) {
      // The store is sealed now and the recovery key exists only in the
      // result: a verification that throws must not take it away.
      try {
        result.verified = run_post_encrypt_verification(db_path, password, hw_fingerprint).all_passed;
      } catch (const std::exception& error) {
        migration_logger()->warn("Verification after encrypting {} failed: {}", db_path, exception_trace(error));
      }
    }
    manager.wipe();
    return result;
  });
}

}  // namespace vorna::storage
