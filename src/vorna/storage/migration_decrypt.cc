// decrypt_database: a sealed store turned back into a plaintext store in place.

#include "vorna/storage/content_tag.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/migration_toolkit.h"

namespace vorna::storage {

namespace {

// The key rows a plaintext store must not keep, deleted in this order.
std::vector<std::string> key_rows_to_delete() {
  // The salt and the "encryption_version" row are not listed, so they outlive the decryption. A
  // "wrapped_dek" row must go: encrypt_database refuses a store that still has one, whatever its
  // "encrypted" row says.
  std::vector<std::string> keys = {"wrapped_dek", "wrapped_dek_recovery", "hw_fingerprint_hash", "instance_uuid"};
  keys.insert(keys.end(), PQEnvelope::METADATA_KEYS.begin(), PQEnvelope::METADATA_KEYS.end());
  keys.emplace_back(CONTENT_TAG_CHECK_KEY);
  keys.emplace_back(CONTENT_TAG_PROGRESS_KEY);
  keys.emplace_back(CONTENT_TAG_ENTRIES_KEY);
  return keys;
}

// Whether the node table has the encrypted store's content tags.
bool has_content_tags(Connection& conn) {
  // table_info answers one row per column with the column's name at index 1. A table that does not
  // exist gives no rows, so the answer is then false.
  for (const auto& row : conn.execute_uncached("PRAGMA table_info(nodes)")) {
    if (row.size() > 1 && sql_as_text(row[1]) == "content_tag") return true;
  }
  return false;
}

// The `content` column value of an opened node record: its member
// "content", "" when it has none.
SqlValue content_column(const std::string& record_text) {
  // Throws for a record that is not a JSON object, which ends the whole decryption before its
  // commit. An object without the member gives empty text, while an explicit null gives SQL NULL.
  Json parsed = json_parse(record_text);
  if (!parsed.is_object()) throw InvalidValueError("opened node record is not a JSON object");
  auto it = parsed.find("content");
  if (it == parsed.end()) return std::string();
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return std::monostate{};
  // SQLite has no boolean type, so true is stored as 1 and false as 0.
  if (it->is_boolean()) return std::int64_t{it->get<bool>() ? 1 : 0};
  // Must come before the is_number test, which holds for integers too: 7 would otherwise go back
  // as 7.0.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return it->get<double>();
  throw InvalidValueError("opened node record has a \"content\" that is neither text nor a number");
}

}  // namespace

Json DecryptDatabaseResult::to_dict() const {
  Json out = Json::object();
  out["nodes_decrypted"] = nodes_decrypted;
  out["embeddings_decrypted"] = embeddings_decrypted;
  out["edges_decrypted"] = edges_decrypted;
  return out;
}

DecryptDatabaseResult decrypt_database(const std::string& db_path, const crypto::PasswordInput& password,
                                       ByteView hw_fingerprint) {
  MigrationRun run(db_path, {"Decryption migration failed: ", /*foreign_keys=*/true, /*scrub=*/false});
  return run.guard([&] {
    Connection& conn = run.conn();
    if (!_is_encrypted(conn)) throw StorageEncryptionError("Database is not encrypted. Nothing to decrypt.");
    const std::string version = _get_encryption_version(conn);
    auto salt = _read_salt(conn);
    if (!salt) throw StorageEncryptionError("No encryption salt found in metadata");

    StorageEncryptionManager manager;
    if (version == STORAGE_ENCRYPTION_VERSION_V2 || version == STORAGE_ENCRYPTION_VERSION_V3) {
      if (hw_fingerprint.empty()) {
        throw StorageEncryptionError("Envelope-encrypted database requires hw_fingerprint for decryption");
      }
      const std::string wrapped_b64 = _get_metadata_value(conn, "wrapped_dek");
      if (wrapped_b64.empty()) throw StorageEncryptionError("No wrapped_dek found in metadata");
      // Read for both envelope versions; upgrade_envelope_to_pq passes std::nullopt in this place
      // for its "2.0" store.
      auto pq = read_pq_envelope(metadata_getter(conn));
      manager.unlock_from_password(password, ByteView(*salt), hw_fingerprint,
                                   ByteView(decode_stored_base64(wrapped_b64, "wrapped_dek")), pq);
    } else {
      // Taken for any stamp other than "2.0" and "3.0". A store without a stamp reads as "0" and
      // lands here too.
      install_password_key(manager, password, *salt);
    }

    DecryptDatabaseResult result;
    // Starts after the unlock, so a wrong passphrase or fingerprint ends the run before a row is
    // touched.
    run.begin_writes();
    for (const auto& row : conn.execute_uncached("SELECT id, data FROM nodes")) {
      const std::string id = sql_as_text(row.at(0)).value_or(std::string());
      // The table name and the row id go into the opening: a sealed text copied over from another
      // row does not open here.
      const std::string text =
          manager.decrypt_record(sql_as_text(row.at(1)).value_or(std::string()), "nodes", id).get_str();
      // Sealing put a fixed marker into `content`, so the column is rebuilt from the opened
      // record.
      conn.run("UPDATE nodes SET data = ?, content = ? WHERE id = ?", sql_params(text, content_column(text), id));
      ++result.nodes_decrypted;
    }
    // The tags were keyed by the data key that goes with the key rows: a
    // store sealed again later enters its own.
    if (has_content_tags(conn)) conn.run("UPDATE nodes SET content_tag = NULL WHERE content_tag IS NOT NULL");
    // Looked up first because a DELETE on a table that does not exist is an SQL error and would
    // undo the whole run.
    if (conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'entered_content_tags'")) {
      conn.run("DELETE FROM entered_content_tags");
    }
    result.embeddings_decrypted = _decrypt_embedding_column(conn, manager);
    for (const auto& row : conn.execute_uncached("SELECT id, data FROM edges")) {
      const std::string id = sql_as_text(row.at(0)).value_or(std::string());
      const std::string text =
          manager.decrypt_record(sql_as_text(row.at(1)).value_or(std::string()), "edges", id).get_str();
      conn.run("UPDATE edges SET data = ? WHERE id = ?", sql_params(text, id));
      ++result.edges_decrypted;
    }
    constexpr std::string_view replace = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";
    // Marker, schema stamp and key deletions share the transaction with the records. A failure up
    // to the commit therefore leaves sealed records together with the keys that open them.
    conn.run(replace, sql_params("encrypted", "false"));
    conn.run(replace, sql_params("schema_version", DECRYPTED_SCHEMA_VERSION));
    for (const auto& key : key_rows_to_delete()) conn.run("DELETE FROM metadata WHERE key = ?", sql_params(key));
    run.commit();
    manager.wipe();
    return result;
  });
}

}  // namespace vorna::storage
