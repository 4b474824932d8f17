#include "vorna/export_source.h"

#include <filesystem>
#include <system_error>

#include "vorna/base/encoding.h"
#include "vorna/base/error.h"
#include "vorna/core/sealing.h"
#include "vorna/env_compat.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna {

namespace {

using storage::Connection;
using storage::SqlValue;
using storage::Statement;
using storage::StorageEncryptionError;
using storage::StorageEncryptionManager;

constexpr double READ_BUSY_TIMEOUT_S = 30.0;

// A metadata value that counts as present: a row with non-empty text.
std::optional<std::string> present_meta(Connection& con, const std::string& key) {
  auto value = _meta(con, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string text_of(const SqlValue& value) { return storage::sql_as_text(value).value_or(""); }

// The base class of the three cursors: one statement over the connection,
// prepared at the first request.
class StatementCursor : public RecordCursor {
 public:
  explicit StatementCursor(Connection& con) : _con(con) {}

  std::optional<Json> next() override {
    if (_done) return std::nullopt;
    if (!_started) {
      _started = true;
      auto sql = query();
      if (!sql) {
        _done = true;
        return std::nullopt;
      }
      _statement.emplace(_con.get(), *sql);
    }
    while (_statement->step()) {
      auto record = on_row(*_statement);
      if (record) return record;
    }
    _statement.reset();
    _done = true;
    return std::nullopt;
  }

 protected:
  // The query to run, or nothing when the table holds no records.
  virtual std::optional<std::string> query() = 0;
  // The record of the current row, or nothing when the row is skipped.
  virtual std::optional<Json> on_row(const Statement& row) = 0;

  Connection& _con;

 private:
  bool _started = false;
  bool _done = false;
  std::optional<Statement> _statement;
};

class NodeCursor final : public StatementCursor {
 public:
  NodeCursor(Connection& con, const StorageEncryptionManager* enc, bool include_embeddings, SkippedRecords& skipped)
      : StatementCursor(con), _enc(enc), _include_embeddings(include_embeddings), _skipped(skipped) {}

 protected:
  std::optional<std::string> query() override {
    bool has_embedding = _table_columns(_con, "nodes").count("embedding") > 0;
    return std::string("SELECT ") + (has_embedding ? "id, data, embedding, content" : "id, data, NULL, content") +
           " FROM nodes ORDER BY id";
  }

  std::optional<Json> on_row(const Statement& row) override {
    std::string id = text_of(row.column(0));
    Json map;
    try {
      map = _decode_data(row.column(1), _enc, "nodes", id);
    } catch (const StorageEncryptionError& error) {
      _skipped.emplace_back(id, error.what());
      return std::nullopt;
    }
    SqlValue content = row.column(3);
    if (!map.contains("content") && !storage::sql_is_null(content)) {
      std::string text = text_of(content);
      if (text != core::ENCRYPTED_CONTENT_SENTINEL) map["content"] = std::move(text);
    }
    Json stored_vector = nullptr;
    if (auto it = map.find("content_embedding"); it != map.end()) {
      stored_vector = std::move(*it);
      map.erase(it);
    }
    Json vector = nullptr;
    if (_include_embeddings) {
      SqlValue blob = row.column(2);
      std::optional<std::string> bytes;
      if (const auto* b = std::get_if<storage::SqlBlob>(&blob)) {
        bytes = b->bytes;
      } else if (const auto* t = std::get_if<std::string>(&blob)) {
        bytes = *t;
      }
      auto unpacked = storage::unpack_embedding(bytes, _enc, id);
      if (unpacked) {
        vector = Json::array();
        for (float value : *unpacked) vector.push_back(static_cast<double>(value));
      } else {
        vector = std::move(stored_vector);
      }
    }
    map["record"] = "node";
    map["content_embedding"] = std::move(vector);
    return map;
  }

 private:
  const StorageEncryptionManager* _enc;
  bool _include_embeddings;
  SkippedRecords& _skipped;
};

class EdgeCursor final : public StatementCursor {
 public:
  EdgeCursor(Connection& con, const StorageEncryptionManager* enc, SkippedRecords& skipped)
      : StatementCursor(con), _enc(enc), _skipped(skipped) {}

 protected:
  std::optional<std::string> query() override { return "SELECT id, data FROM edges ORDER BY id"; }

  std::optional<Json> on_row(const Statement& row) override {
    std::string id = text_of(row.column(0));
    Json map;
    try {
      map = _decode_data(row.column(1), _enc, "edges", id);
    } catch (const StorageEncryptionError& error) {
      _skipped.emplace_back(id, error.what());
      return std::nullopt;
    }
    map["record"] = "edge";
    return map;
  }

 private:
  const StorageEncryptionManager* _enc;
  SkippedRecords& _skipped;
};

class TombstoneCursor final : public StatementCursor {
 public:
  using StatementCursor::StatementCursor;

 protected:
  std::optional<std::string> query() override {
    if (!_has_tombstones_table(_con)) return std::nullopt;
    return "SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id";
  }

  std::optional<Json> on_row(const Statement& row) override {
    Json record = Json::object();
    record["record"] = "tombstone";
    record["id"] = text_of(row.column(0));
    record["forgotten_at"] = text_of(row.column(1));
    return record;
  }
};

std::string decode_or_throw(std::optional<std::string> decoded, const char* what) {
  if (!decoded) throw InvalidValueError(std::string("stored ") + what + " is not valid");
  return std::move(*decoded);
}

}  // namespace

Connection _open_readonly(const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) throw FileNotFoundError("source store not found: " + db_path);
  return Connection::open_read_only(db_path, READ_BUSY_TIMEOUT_S);
}

std::set<std::string> _table_columns(Connection& con, const std::string& table) {
  std::set<std::string> names;
  // PRAGMA arguments cannot be bound; the name is only ever one of the
  // store's fixed table names, quoted as an identifier all the same.
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  for (const auto& row : con.execute_uncached("PRAGMA table_info(" + quoted + ")")) {
    if (row.size() > 1) names.insert(text_of(row[1]));
  }
  return names;
}

std::optional<std::string> _meta(Connection& con, const std::string& key) {
  auto value = con.query_value("SELECT value FROM metadata WHERE key = ?", storage::sql_params(key));
  if (!value) return std::nullopt;
  return storage::sql_as_text(*value);
}

bool _is_encrypted_source(Connection& con) { return present_meta(con, "wrapped_dek").has_value(); }

std::unique_ptr<StorageEncryptionManager> _unlock_source(Connection& con) {
  auto salt_hex = present_meta(con, "encryption_salt");
  auto instance_uuid = present_meta(con, "instance_uuid");
  auto wrapped_dek = present_meta(con, "wrapped_dek");
  auto wrapped_dek_recovery = present_meta(con, "wrapped_dek_recovery");
  if (!salt_hex || !wrapped_dek) {
    throw StorageEncryptionError(
        "source store looks encrypted but is missing its key envelope (salt / wrapped key), so it cannot be "
        "unlocked");
  }
  auto manager = std::make_unique<StorageEncryptionManager>();

  std::string recovery_key = read_env("VORNA_RECOVERY_KEY", std::string()).value_or("");
  if (recovery_key.empty()) recovery_key = read_env("KELO_RECOVERY_KEY", std::string()).value_or("");
  if (!recovery_key.empty()) {
    if (!wrapped_dek_recovery) {
      throw StorageEncryptionError("a recovery key was supplied but this store has no recovery-wrapped key");
    }
    manager->unlock_from_recovery(recovery_key,
                                  decode_or_throw(base64_decode(*wrapped_dek_recovery), "wrapped_dek_recovery"));
    return manager;
  }

  if (!instance_uuid) {
    throw StorageEncryptionError(
        "source store is missing its instance identifier; unlocking needs either the original machine or a "
        "recovery key");
  }
  std::string fingerprint = crypto::collect_and_hash(*instance_uuid);
  auto passphrase = storage::resolve_storage_password(std::nullopt, /*required=*/true);
  if (!passphrase) throw StorageEncryptionError("Storage encryption enabled but VORNA_STORAGE_PASSWORD not set");
  auto envelope = storage::read_pq_envelope([&con](std::string_view key) { return _meta(con, std::string(key)); });
  std::string salt = decode_or_throw(hex_decode(*salt_hex), "encryption_salt");
  std::string wrapped = decode_or_throw(base64_decode(*wrapped_dek), "wrapped_dek");
  manager->unlock_from_password(crypto::PasswordInput::text(passphrase->view().str()), salt, fingerprint, wrapped,
                                envelope);
  return manager;
}

Json _decode_data(const SqlValue& raw, const StorageEncryptionManager* enc, const std::string& record_type,
                  const std::string& record_id) {
  Json map;
  if (enc == nullptr) {
    map = json_parse(text_of(raw));
  } else {
    core::SecureContent opened = enc->decrypt_record(text_of(raw), record_type, record_id);
    map = json_parse(opened.view().str());
  }
  if (!map.is_object()) throw WrongTypeError("the data of " + record_type + " row " + record_id + " is not a map");
  return map;
}

std::unique_ptr<RecordCursor> _iter_node_records(Connection& con, const StorageEncryptionManager* enc,
                                                 bool include_embeddings, SkippedRecords& skipped) {
  return std::make_unique<NodeCursor>(con, enc, include_embeddings, skipped);
}

std::unique_ptr<RecordCursor> _iter_edge_records(Connection& con, const StorageEncryptionManager* enc,
                                                 SkippedRecords& skipped) {
  return std::make_unique<EdgeCursor>(con, enc, skipped);
}

bool _has_tombstones_table(Connection& con) {
  return con.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'").has_value();
}

std::unique_ptr<RecordCursor> _iter_tombstone_records(Connection& con) {
  return std::make_unique<TombstoneCursor>(con);
}

}  // namespace vorna
