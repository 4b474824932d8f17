#include "vorna/storage/encrypted_sqlite_backend.h"

#include <algorithm>
#include <map>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/sqlite_lock.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.storage.encrypted_sqlite_backend");
  return instance;
}

constexpr std::size_t kBatchChunk = 900;

bool empty_data(const SqlValue& data) {
  if (sql_is_null(data)) return true;
  auto text = sql_as_text(data);
  return !text || text->empty();
}

// A failure that means the record itself does not open (damage, another
// key), as opposed to a store or manager that cannot open anything now.
bool is_record_failure(const std::exception& error) {
  if (const auto* enc = dynamic_cast<const StorageEncryptionError*>(&error)) {
    return enc->kind() == StorageEncryptionErrorKind::RECORD_FAILURE;
  }
  return dynamic_cast<const ParseError*>(&error) != nullptr || dynamic_cast<const InvalidValueError*>(&error) != nullptr ||
         dynamic_cast<const WrongTypeError*>(&error) != nullptr || dynamic_cast<const MissingKeyError*>(&error) != nullptr;
}

}  // namespace

std::unique_ptr<EncryptedSQLiteBackend> EncryptedSQLiteBackend::open(
    const std::filesystem::path& path, std::shared_ptr<StorageEncryptionManager> encryption_manager,
    const SQLiteBackendOptions& options) {
  // Before the object exists: the base constructor creates directories.
  if (!encryption_manager || !encryption_manager->is_unlocked()) {
    throw StorageEncryptionError("StorageEncryptionManager must be unlocked before creating EncryptedSQLiteBackend");
  }
  std::unique_ptr<EncryptedSQLiteBackend> backend(
      new EncryptedSQLiteBackend(path, std::move(encryption_manager), options));
  backend->initialize();
  return backend;
}

EncryptedSQLiteBackend::EncryptedSQLiteBackend(const std::filesystem::path& path,
                                               std::shared_ptr<StorageEncryptionManager> manager,
                                               const SQLiteBackendOptions& options)
    : SQLiteBackend(path, options), _enc(std::move(manager)), _cold_path(path.string() + ".cold") {}

void EncryptedSQLiteBackend::initialize() {
  SQLiteBackend::initialize();
  _store_encryption_metadata();
  // Rows written from here on are sealed: the plain engine's guard would refuse them.
  _refuse_plaintext_records = false;
}

void EncryptedSQLiteBackend::_before_schema_setup() {
  {
    LockScope lock(db_lock());
    conn().exec("PRAGMA secure_delete = ON");
  }
  constexpr int kProbeRows = 16;
  std::vector<std::pair<std::string, std::string>> probes;  // (record type, id) with the sealed text
  std::vector<std::string> sealed;
  {
    LockScope lock(db_lock());
    auto has_table = [this](const char* name) {
      return conn()
          .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", sql_params(name))
          .has_value();
    };
    if (has_table("nodes")) {
      for (const auto& row : conn().execute_uncached(
               "SELECT id, data FROM nodes WHERE content = ? AND substr(CAST(data AS TEXT), 1, 8) <> ? LIMIT ?",
               sql_params(core::ENCRYPTED_CONTENT_SENTINEL, COLD_SENTINEL_PREFIX, kProbeRows))) {
        probes.emplace_back("nodes", sql_as_text(row.at(0)).value_or(""));
        sealed.push_back(sql_as_text(row.at(1)).value_or(""));
      }
    }
    if (has_table("edges")) {
      int taken = 0;
      // Edge rows whose data is a plain JSON object are plaintext, not sealed.
      for (const auto& row : conn().execute_uncached("SELECT id, data FROM edges")) {
        if (taken == kProbeRows) break;
        const std::string data = sql_as_text(row.at(1)).value_or("");
        bool plain = false;
        try {
          plain = json_parse(data).is_object();
        } catch (const ParseError&) {
        }
        if (plain) continue;
        probes.emplace_back("edges", sql_as_text(row.at(0)).value_or(""));
        sealed.push_back(data);
        ++taken;
      }
    }
  }
  if (probes.empty()) return;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    try {
      (void)_enc->decrypt_record(sealed[i], probes[i].first, probes[i].second);
      return;
    } catch (const std::exception& error) {
      if (!is_record_failure(error)) throw;
    }
  }
  throw StorageEncryptionError("None of the " + std::to_string(probes.size()) +
                               " sealed records probed in " + path() +
                               " opens under this data key: the store was sealed under another key. Nothing was "
                               "changed; unlock with the store's own passphrase or recovery key.");
}

void EncryptedSQLiteBackend::_store_encryption_metadata() {
  std::optional<std::string> version = _enc->envelope_version();
  LockScope lock(db_lock());
  std::map<std::string, std::string> stored;
  for (const auto& row : conn().execute(
           "SELECT key, value FROM metadata WHERE key IN ('encrypted', 'encryption_version', 'schema_version')")) {
    auto key = sql_as_text(row.at(0));
    auto value = sql_as_text(row.at(1));
    if (key && value) stored[*key] = *value;
  }
  if (!version || version->empty()) {
    auto it = stored.find("encryption_version");
    version = it != stored.end() && !it->second.empty() ? it->second : std::string(STORAGE_ENCRYPTION_VERSION_V2);
  }
  auto same = [&](const char* key, const std::string& value) {
    auto it = stored.find(key);
    return it != stored.end() && it->second == value;
  };
  if (same("encrypted", "true") && same("encryption_version", *version) && same("schema_version", SCHEMA_VERSION)) {
    return;
  }
  _transaction([&](Connection& cursor) {
    const char* sql = "INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)";
    cursor.run(sql, sql_params("encrypted", "true"));
    cursor.run(sql, sql_params("encryption_version", *version));
    cursor.run(sql, sql_params("schema_version", SCHEMA_VERSION));
  });
}

StorageMetadata EncryptedSQLiteBackend::get_metadata() {
  StorageMetadata out = SQLiteBackend::get_metadata();
  out.extra["encrypted"] = "true";
  auto version = _enc->envelope_version();
  out.extra["encryption_version"] =
      version && !version->empty() ? *version : std::string(STORAGE_ENCRYPTION_VERSION_V2);
  out.version = SCHEMA_VERSION;
  return out;
}

bool EncryptedSQLiteBackend::is_encrypted_database() {
  std::optional<SqlValue> value;
  {
    LockScope lock(db_lock());
    value = conn().query_value("SELECT value FROM metadata WHERE key = ?", sql_params("encrypted"));
  }
  return value && sql_as_text(*value) == std::optional<std::string>("true");
}

void EncryptedSQLiteBackend::close() {
  LockScope lock(db_lock());
  try {
    _enc->wipe();
  } catch (const std::exception& error) {
    logger()->debug("Encryption manager wipe on close failed: {}", error.what());
  }
  SQLiteBackend::close();
}

// ---- sealed rows ------------------------------------------------------------------

SqlParams EncryptedSQLiteBackend::_node_row(const core::MemoryNode& node) {
  Json map = node.to_dict();
  if (map.is_object()) map.erase("content_embedding");
  const std::string sealed = _enc->encrypt_record(json_dump(map), "nodes", node.id);
  SqlParams row = _node_column_values(node, sealed);
  row.at(1) = std::string(core::ENCRYPTED_CONTENT_SENTINEL);
  return row;
}

SqlParams EncryptedSQLiteBackend::_edge_row(const core::MemoryEdge& edge) {
  const std::string sealed = _enc->encrypt_record(json_dump(edge.to_dict()), "edges", edge.id);
  return sql_params(edge.id, edge.source_node, edge.target_node, std::string(core::to_string(edge.relationship.type)),
                    edge.weight.current, sealed);
}

bool EncryptedSQLiteBackend::save_edge(const EdgePtr& edge) {
  if (!edge) return false;
  try {
    _transaction([&](Connection& cursor) {
      cursor.run(_EDGE_UPSERT_SQL, _edge_row(*edge));
      _update_last_modified();
    });
    return true;
  } catch (const std::exception& error) {
    logger()->debug("Encrypted edge save failed: {}", error.what());
    return false;
  }
}

// ---- counters ---------------------------------------------------------------------

std::int64_t EncryptedSQLiteBackend::batch_update_counters(const std::vector<CounterUpdate>& updates) {
  if (updates.empty()) return 0;
  try {
    return _transaction([&](Connection& cursor) {
      std::int64_t count = 0;
      for (const auto& update : updates) {
        const SqlValue last =
            update.last_accessed.empty() ? SqlValue(std::monostate{}) : SqlValue(update.last_accessed);
        if (cursor.run("UPDATE nodes SET access_count = ?, last_accessed = ? WHERE id = ?",
                       SqlParams{update.access_count, last, update.node_id}) == 0) {
          continue;
        }
        auto data = cursor.query_value("SELECT data FROM nodes WHERE id = ?", sql_params(update.node_id));
        if (data && !empty_data(*data)) {
          if (is_cold_sentinel(*data)) continue;
          try {
            const core::SecureContent opened =
                _enc->decrypt_record(sql_as_text(*data).value_or(""), "nodes", update.node_id);
            Json map = json_parse(opened.get_str());
            if (!map.is_object()) throw InvalidValueError("node body is not a map");
            if (!map.contains("temporal")) map["temporal"] = Json::object();
            Json& temporal = map["temporal"];
            if (!temporal.is_object()) throw InvalidValueError("temporal is not a map");
            temporal["access_count"] = update.access_count;
            temporal["last_accessed"] = update.last_accessed.empty() ? Json(nullptr) : Json(update.last_accessed);
            cursor.run("UPDATE nodes SET data = ? WHERE id = ?",
                       sql_params(_enc->encrypt_record(json_dump(map), "nodes", update.node_id), update.node_id));
          } catch (const std::exception&) {
            logger()->debug("Counter data sync failed for node {} (columns updated OK)", update.node_id);
          }
        }
        ++count;
      }
      _update_last_modified();
      return count;
    });
  } catch (const std::exception& error) {
    logger()->debug("Batch counter update (encrypted) failed: {}", error.what());
    throw;
  }
}

// ---- reads ------------------------------------------------------------------------

ColdTier& EncryptedSQLiteBackend::cold() {
  std::lock_guard lock(_cold_mutex);
  if (!_cold) _cold = std::make_unique<ColdTier>(_cold_path);
  return *_cold;
}

std::string EncryptedSQLiteBackend::_resolve_node_data(const std::string& node_id, const SqlValue& data) {
  if (is_cold_sentinel(data)) return cold().get(node_id);
  return sql_as_text(data).value_or(std::string());
}

NodePtr EncryptedSQLiteBackend::_open_node(const std::string& node_id, const SqlValue& data,
                                           const SqlValue& embedding) {
  if (empty_data(data)) {
    logger()->warn("Skipping node {}: empty data", node_id);
    return nullptr;
  }
  const std::string sealed = _resolve_node_data(node_id, data);
  try {
    const core::SecureContent opened = _enc->decrypt_record(sealed, "nodes", node_id);
    Json map = json_parse(opened.get_str());
    core::ReadOptions options;
    options.lenient = true;
    NodePtr node = core::get_node_class().from_dict(map, options);
    return _reattach_embedding(std::move(node), embedding);
  } catch (const std::exception& error) {
    if (!is_record_failure(error)) throw;
    logger()->warn("Node {} does not open under the data key and is skipped", node_id);
    return nullptr;
  }
}

EdgePtr EncryptedSQLiteBackend::_open_edge(const std::string& edge_id, const SqlValue& data) {
  if (empty_data(data)) return nullptr;
  try {
    const core::SecureContent opened =
        _enc->decrypt_record(sql_as_text(data).value_or(std::string()), "edges", edge_id);
    return core::MemoryEdge::from_dict(json_parse(opened.get_str()), core::ReadOptions{true});
  } catch (const std::exception& error) {
    if (!is_record_failure(error)) throw;
    logger()->warn("Edge {} does not open under the data key and is skipped", edge_id);
    return nullptr;
  }
}

NodePtr EncryptedSQLiteBackend::load_node(const std::string& node_id) {
  std::optional<SqlRow> row;
  {
    LockScope lock(db_lock());
    row = conn().query_one("SELECT data, embedding FROM nodes WHERE id = ?", sql_params(node_id));
  }
  if (!row) return nullptr;
  return _open_node(node_id, row->at(0), row->at(1));
}

std::optional<Json> EncryptedSQLiteBackend::load_node_raw_dict(const std::string& node_id) {
  std::optional<SqlRow> row;
  {
    LockScope lock(db_lock());
    row = conn().query_one("SELECT id, data FROM nodes WHERE id = ?", sql_params(node_id));
  }
  if (!row || empty_data(row->at(1))) return std::nullopt;
  const std::string id = sql_as_text(row->at(0)).value_or(node_id);
  const std::string sealed = _resolve_node_data(id, row->at(1));
  try {
    return json_parse(_enc->decrypt_record(sealed, "nodes", id).get_str());
  } catch (const StorageEncryptionError&) {
    return std::nullopt;
  } catch (const ParseError&) {
    return std::nullopt;
  } catch (const InvalidValueError&) {
    return std::nullopt;
  }
}

std::vector<NodePtr> EncryptedSQLiteBackend::search_nodes_by_content(const std::string& query, std::int64_t limit) {
  const std::string needle = unicode_lower(query);
  std::vector<NodePtr> out;
  for (auto& node : load_all_nodes()) {
    if (unicode_lower(node->content).find(needle) == std::string::npos) continue;
    out.push_back(std::move(node));
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
  }
  return out;
}

std::vector<NodePtr> EncryptedSQLiteBackend::load_all_nodes() {
  std::vector<SqlRow> rows;
  {
    LockScope lock(db_lock());
    rows = conn().execute("SELECT id, data, embedding FROM nodes");
  }
  std::vector<NodePtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto node = _open_node(sql_as_text(row.at(0)).value_or(""), row.at(1), row.at(2))) {
      out.push_back(std::move(node));
    }
  }
  return out;
}

NodeBatch EncryptedSQLiteBackend::load_nodes_batch(const std::vector<std::string>& node_ids) {
  std::vector<std::string> kept;
  for (const auto& id : node_ids) {
    if (!id.empty()) kept.push_back(id);
  }
  std::unordered_map<std::string, NodePtr> found;
  for (std::size_t start = 0; start < kept.size(); start += kBatchChunk) {
    const std::size_t end = std::min(kept.size(), start + kBatchChunk);
    std::string sql = "SELECT id, data, embedding FROM nodes WHERE id IN (";
    SqlParams params;
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "?" : ",?";
      params.emplace_back(kept[i]);
    }
    sql += ")";
    std::vector<SqlRow> rows;
    {
      LockScope lock(db_lock());
      rows = conn().execute_uncached(sql, params);
    }
    for (const auto& row : rows) {
      std::string id = sql_as_text(row.at(0)).value_or("");
      if (auto node = _open_node(id, row.at(1), row.at(2))) found[id] = std::move(node);
    }
  }
  NodeBatch out;
  for (const auto& id : kept) {
    auto it = found.find(id);
    if (it == found.end() || !it->second) continue;
    out.emplace_back(id, std::move(it->second));
    it->second = nullptr;  // an id asked twice appears once
  }
  return out;
}

EdgePtr EncryptedSQLiteBackend::load_edge(const std::string& edge_id) {
  std::optional<SqlValue> data;
  {
    LockScope lock(db_lock());
    data = conn().query_value("SELECT data FROM edges WHERE id = ?", sql_params(edge_id));
  }
  if (!data) return nullptr;
  return _open_edge(edge_id, *data);
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_edges_for_node(const std::string& node_id) {
  std::vector<SqlRow> rows;
  {
    LockScope lock(db_lock());
    rows = conn().execute("SELECT id, data FROM edges WHERE source_node = ? OR target_node = ?",
                          sql_params(node_id, node_id));
  }
  std::vector<EdgePtr> out;
  for (const auto& row : rows) {
    if (auto edge = _open_edge(sql_as_text(row.at(0)).value_or(""), row.at(1))) out.push_back(std::move(edge));
  }
  return out;
}

std::vector<EdgePtr> EncryptedSQLiteBackend::load_all_edges() {
  std::vector<SqlRow> rows;
  {
    LockScope lock(db_lock());
    rows = conn().execute("SELECT id, data FROM edges");
  }
  std::vector<EdgePtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto edge = _open_edge(sql_as_text(row.at(0)).value_or(""), row.at(1))) out.push_back(std::move(edge));
  }
  return out;
}

}  // namespace vorna::storage
