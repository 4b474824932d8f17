// Construction, the key probe, metadata stamps, the close guard, sealed row building, edge saves and the cold tier accessor of the encrypted store.

#include "vorna/storage/encrypted_sqlite_backend.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/boot_stub_scan.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/node_body.h"
#include "vorna/storage/sqlite_lock.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& encrypted_sqlite_backend_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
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
    const SQLiteBackendOptions& options, std::shared_ptr<PlaintextHealScan> heal_scan,
    std::shared_ptr<BootStubScan> stub_scan) {
  // Before the object exists: the base constructor creates directories.
  if (!encryption_manager || !encryption_manager->is_unlocked()) {
    throw StorageEncryptionError("StorageEncryptionManager must be unlocked before creating EncryptedSQLiteBackend");
  }
  std::unique_ptr<EncryptedSQLiteBackend> backend(
      new EncryptedSQLiteBackend(path, std::move(encryption_manager), options));
  backend->_heal_scan_ahead = std::move(heal_scan);
  backend->_stub_scan_ahead = std::move(stub_scan);
  backend->initialize();
  return backend;
}

EncryptedSQLiteBackend::EncryptedSQLiteBackend(const std::filesystem::path& path,
                                               std::shared_ptr<StorageEncryptionManager> manager,
                                               const SQLiteBackendOptions& options)
    : SQLiteBackend(path, options), _enc(std::move(manager)), _cold_path(path.string() + ".cold") {}

void EncryptedSQLiteBackend::initialize() {
  SQLiteBackend::initialize();
  _settle_rekeyed_cold_tier();
  _add_content_tag_column();
  _store_encryption_metadata();
  // Rows written from here on are sealed: the plain engine's guard would refuse them.
  _refuse_plaintext_records = false;
  _auto_encrypt_plaintext_nodes();
  _ensure_plaintext_indexes();
  _stamp_content_tag_check_when_empty();
}

void EncryptedSQLiteBackend::_settle_rekeyed_cold_tier() {
  LockScope lock(db_lock());
  const std::string key(COLD_REKEYED_KEY);
  const bool pending = conn().query_value("SELECT value FROM metadata WHERE key = ?", sql_params(key)).has_value();
  // Before the sidecar's first use: its connection opens on demand only.
  settle_rekeyed_cold_tier(_cold_path, pending);
  if (pending) _transaction([&](Connection& cursor) { cursor.run("DELETE FROM metadata WHERE key = ?", sql_params(key)); });
}

// ---- close guard ------------------------------------------------------------------

EncryptedSQLiteBackend::CallScope::CallScope(EncryptedSQLiteBackend& backend) : _backend(backend) {
  std::lock_guard lock(_backend._calls_mutex);
  const auto self = std::this_thread::get_id();
  auto it = _backend._calls.find(self);
  // A thread already inside a call may nest (a search runs a whole load).
  if (_backend._closing && it == _backend._calls.end()) {
    throw BackendClosedError("backend is closed: " + _backend.path());
  }
  ++_backend._calls[self];
}

EncryptedSQLiteBackend::CallScope::~CallScope() {
  std::lock_guard lock(_backend._calls_mutex);
  auto it = _backend._calls.find(std::this_thread::get_id());
  if (it != _backend._calls.end() && --it->second == 0) _backend._calls.erase(it);
  _backend._calls_cv.notify_all();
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
      try {
        conn().execute_each_uncached(
            "SELECT id, data FROM nodes WHERE content = ? AND substr(CAST(data AS TEXT), 1, 8) <> ? LIMIT ?",
            sql_params(core::ENCRYPTED_CONTENT_SENTINEL, COLD_SENTINEL_PREFIX, kProbeRows), [&](SqlRow&& row) {
              probes.emplace_back("nodes", sql_as_text(row.at(0)).value_or(""));
              sealed.push_back(sql_as_text(row.at(1)).value_or(""));
            });
      } catch (const SqliteError& error) {
        if (!is_damage_error(error)) throw;
      }
    }
    if (has_table("edges")) {
      int taken = 0;
      // Edge rows whose data is a plain JSON object are plaintext, not sealed.
      // A damaged file ends the probe with what it found so far: the reads
      // report the damage; here it must not keep the store from opening.
      // The rows are read in table order a few at a time, so the probe stops
      // once it has its rows instead of reading every edge.
      constexpr std::int64_t kProbeStep = 64;
      try {
        std::optional<std::int64_t> after;
        bool more = true;
        while (more && taken < kProbeRows) {
          more = false;
          const char* sql = after ? "SELECT rowid, id, data FROM edges WHERE rowid > ? ORDER BY rowid LIMIT ?"
                                  : "SELECT rowid, id, data FROM edges ORDER BY rowid LIMIT ?";
          const SqlParams params = after ? sql_params(*after, kProbeStep) : sql_params(kProbeStep);
          conn().execute_each_uncached(sql, params, [&](SqlRow&& row) {
            more = true;
            after = sql_as_int(row.at(0));
            if (taken == kProbeRows) return;
            const std::string data = sql_as_text(row.at(2)).value_or("");
            bool plain = false;
            try {
              plain = json_parse(data).is_object();
            } catch (const ParseError&) {
            }
            if (plain) return;
            probes.emplace_back("edges", sql_as_text(row.at(1)).value_or(""));
            sealed.push_back(data);
            ++taken;
          });
          if (!after) break;
        }
      } catch (const SqliteError& error) {
        if (!is_damage_error(error)) throw;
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

StorageMetadata EncryptedSQLiteBackend::get_metadata() { return _encrypted_metadata(SQLiteBackend::get_metadata()); }

StorageMetadata EncryptedSQLiteBackend::get_metadata_uncounted() {
  return _encrypted_metadata(SQLiteBackend::get_metadata_uncounted());
}

StorageMetadata EncryptedSQLiteBackend::_encrypted_metadata(StorageMetadata out) {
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

std::shared_ptr<BootStubScan> EncryptedSQLiteBackend::_take_stub_scan_ahead() {
  std::lock_guard guard(_stub_scan_mutex);
  return std::exchange(_stub_scan_ahead, nullptr);
}

void EncryptedSQLiteBackend::close() {
  {
    // An untaken read of the stubs ends here, unused (its destructor waits
    // for its threads, with no lock held).
    std::shared_ptr<BootStubScan> stub_scan = _take_stub_scan_ahead();
  }
  {
    // No lock of the store is held while waiting: the calls need it to finish.
    std::unique_lock lock(_calls_mutex);
    _closing = true;
    const auto self = std::this_thread::get_id();
    _calls_cv.wait(lock, [&] {
      for (const auto& [thread, depth] : _calls) {
        if (thread != self && depth > 0) return false;
      }
      return true;
    });
  }
  LockScope lock(db_lock());
  try {
    _enc->wipe();
  } catch (const std::exception& error) {
    encrypted_sqlite_backend_logger()->debug("Encryption manager wipe on close failed: {}", error.what());
  }
  SQLiteBackend::close();
}

// ---- sealed rows ------------------------------------------------------------------

const char* EncryptedSQLiteBackend::_node_upsert_sql() const {
  static const std::string& sql = *new std::string(_node_upsert_sql_with("content_tag"));
  return sql.c_str();
}

const SQLiteBackend::NodeRowStatements* EncryptedSQLiteBackend::_node_row_statements() const {
  static const NodeRowStatements& statements = *new NodeRowStatements(_node_row_statements_of(_node_upsert_sql()));
  return &statements;
}

SqlParams EncryptedSQLiteBackend::_node_row(const core::MemoryNode& node) {
  std::string sealed = _enc->encrypt_record(node_body_json(node, /*with_content=*/true), "nodes", node.id);
  SqlParams row = _node_column_values(node, sealed);
  row.at(1) = std::string(core::ENCRYPTED_CONTENT_SENTINEL);
  row.emplace_back(SqlBlob{stored_content_tag(content_tag_of_content(*_enc, node.content))});
  return row;
}

SqlParams EncryptedSQLiteBackend::_edge_row(const core::MemoryEdge& edge) {
  const std::string sealed = _enc->encrypt_record(json_dump(edge.to_dict()), "edges", edge.id);
  return sql_params(edge.id, edge.source_node, edge.target_node, std::string(core::to_string(edge.relationship.type)),
                    edge.weight.current, sealed);
}

void EncryptedSQLiteBackend::_seal_raw_node_row(SqlParams& row) const {
  // Columns as _raw_node_columns lays them out: 0 id, 1 content, 6 data.
  const std::string id = sql_as_text(row.at(0)).value_or("");
  const std::string body = sql_as_text(row.at(6)).value_or("");
  // The body is the record less its vector, with its content: the tag is
  // that content's, read as the index completion reads a sealed body.
  std::string tag = stored_content_tag(content_tag_of_record(*_enc, body));
  row.at(6) = _enc->encrypt_record(body, "nodes", id);
  row.at(1) = std::string(core::ENCRYPTED_CONTENT_SENTINEL);
  row.emplace_back(SqlBlob{std::move(tag)});
}

std::string EncryptedSQLiteBackend::_seal_raw_edge_body(const std::string& edge_id, std::string body) const {
  return _enc->encrypt_record(body, "edges", edge_id);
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
    encrypted_sqlite_backend_logger()->debug("Encrypted edge save failed: {}", error.what());
    return false;
  }
}

// ---- cold tier and space reclaim -----------------------------------------------

ColdTier& EncryptedSQLiteBackend::cold() {
  std::lock_guard lock(_cold_mutex);
  if (!_cold) _cold = std::make_unique<ColdTier>(_cold_path);
  return *_cold;
}

std::optional<std::int64_t> EncryptedSQLiteBackend::erase_nodes(const std::vector<std::string>& node_ids,
                                                                const std::vector<NodePtr>& repaired,
                                                                const std::vector<TombstoneEntry>& tombstones) {
  CallScope scope(*this);
  ErasedBytes payloads;
  for (const std::string& id : node_ids) {
    if (!is_archived(id)) continue;
    try {
      payloads.add(cold().get(id));
    } catch (const ColdPayloadMissing&) {
      // Nothing of it is in the sidecar to be left behind.
    }
  }
  auto deleted = SQLiteBackend::erase_nodes(node_ids, repaired, tombstones);
  if (!payloads.empty()) {
    // Kept also after a refusal: the delete drops a payload before the hot
    // row's transaction.
    std::lock_guard lock(_cold_mutex);
    for (const std::string& value : payloads.values()) _cold_erased.add(value);
  }
  return deleted;
}

bool EncryptedSQLiteBackend::_purge_beside_store() {
  ErasedBytes dropped;
  {
    std::lock_guard lock(_cold_mutex);
    std::swap(dropped, _cold_erased);
  }
  if (dropped.empty()) return true;
  if (cold().purge(dropped)) return true;
  // Kept for the next purge, beside what was dropped meanwhile.
  std::lock_guard lock(_cold_mutex);
  for (const std::string& value : dropped.values()) _cold_erased.add(value);
  return false;
}

bool EncryptedSQLiteBackend::vacuum() {
  const bool hot_ok = SQLiteBackend::vacuum();
  bool has_tier = false;
  {
    std::lock_guard lock(_cold_mutex);
    has_tier = _cold != nullptr;
  }
  std::error_code ec;
  if (!has_tier && !std::filesystem::exists(_cold_path, ec)) return hot_ok;
  // Runs even when the hot side failed.
  const bool cold_ok = cold().vacuum();
  return hot_ok && cold_ok;
}

}  // namespace vorna::storage
