// upgrade_to_envelope: a password-keyed store moved to the key envelope.

#include "vorna/base/uuid.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/migration_toolkit.h"

namespace vorna::storage {

namespace {

// One opened record, held in a wiping buffer until the run ends.
struct OpenedRecord {
  std::string id;
  core::SecureContent text;
  std::string_view view() const { return text.view().str(); }
};

// One stored embedding as the upgrade re-seals it: the opened vector, or
// nothing for a sealed BLOB that did not open under the old key.
struct OpenedEmbedding {
  std::string id;
  std::optional<std::vector<float>> vector;
};

std::vector<OpenedRecord> open_records(Connection& conn, const StorageEncryptionManager& manager,
                                       std::string_view table) {
  std::vector<OpenedRecord> out;
  for (const auto& row : conn.execute_uncached("SELECT id, data FROM " + std::string(table))) {
    std::string id = sql_as_text(row.at(0)).value_or(std::string());
    core::SecureContent text = manager.decrypt_record(sql_as_text(row.at(1)).value_or(std::string()), table, id);
    out.push_back({std::move(id), std::move(text)});
  }
  return out;
}

// Every non-empty embedding, opened with the old key where it is sealed.
std::vector<OpenedEmbedding> open_embeddings(Connection& conn, const StorageEncryptionManager& manager) {
  std::vector<OpenedEmbedding> out;
  if (!_has_embedding_column(conn)) return out;
  for (const auto& row : conn.execute_uncached("SELECT id, embedding FROM nodes WHERE embedding IS NOT NULL")) {
    std::string id = sql_as_text(row.at(0)).value_or(std::string());
    auto blob = sql_as_text(row.at(1));
    if (!blob || blob->empty()) continue;
    auto vector = unpack_embedding(blob, is_encrypted_embedding(*blob) ? &manager : nullptr, id);
    out.push_back({std::move(id), std::move(vector)});
  }
  return out;
}

}  // namespace

Json UpgradeToEnvelopeResult::to_dict() const {
  Json out = Json::object();
  out["nodes_upgraded"] = nodes_upgraded;
  out["edges_upgraded"] = edges_upgraded;
  out["recovery_key_display"] = recovery_key_display;
  out["instance_uuid"] = instance_uuid;
  out["from_version"] = from_version;
  out["to_version"] = to_version;
  return out;
}

UpgradeToEnvelopeResult upgrade_to_envelope(const std::string& db_path, const crypto::PasswordInput& password,
                                            ByteView hw_fingerprint, std::string_view instance_uuid) {
  UpgradeToEnvelopeResult result;
  result.instance_uuid = instance_uuid.empty() ? uuid4() : std::string(instance_uuid);

  MigrationRun run(db_path, {"Upgrade failed: ", /*foreign_keys=*/true, /*scrub=*/true});
  return run.guard([&] {
    Connection& conn = run.conn();
    if (!_is_encrypted(conn)) {
      throw StorageEncryptionError("Database is not encrypted. Use encrypt_database() for plaintext databases.");
    }
    result.from_version = _get_encryption_version(conn);
    // A wrapped data key means the records are sealed under it, whatever the
    // stamp says: a new envelope would replace the only copy of that key.
    if (result.from_version == STORAGE_ENCRYPTION_VERSION_V2 || result.from_version == STORAGE_ENCRYPTION_VERSION_V3 ||
        !_get_metadata_value(conn, "wrapped_dek").empty()) {
      throw StorageEncryptionError("Database is already at envelope encryption (version " + result.from_version +
                                   "). No upgrade needed (V2 -> V3 uses upgrade_envelope_to_pq).");
    }
    auto salt = _read_salt(conn);
    if (!salt) throw StorageEncryptionError("No encryption salt found in metadata");

    // Everything is opened under the old record key before anything is written.
    StorageEncryptionManager old_key;
    install_password_key(old_key, password, *salt);
    const std::vector<OpenedRecord> nodes = open_records(conn, old_key, "nodes");
    const std::vector<OpenedRecord> edges = open_records(conn, old_key, "edges");
    const std::vector<OpenedEmbedding> embeddings = open_embeddings(conn, old_key);
    old_key.wipe();

    StorageEncryptionManager manager;
    FirstBootResult boot = manager.first_boot_setup(password, ByteView(*salt), hw_fingerprint);

    run.begin_writes();
    for (const auto& node : nodes) {
      const std::string sealed = manager.encrypt_record(node.view(), "nodes", node.id);
      (void)json_parse(node.view());
      conn.run("UPDATE nodes SET data = ?, content = ? WHERE id = ?",
               sql_params(sealed, core::ENCRYPTED_CONTENT_SENTINEL, node.id));
    }
    for (const auto& edge : edges) {
      conn.run("UPDATE edges SET data = ? WHERE id = ?",
               sql_params(manager.encrypt_record(edge.view(), "edges", edge.id), edge.id));
    }
    // The vectors follow the records to the new data key; without this no
    // sealed vector would open after the upgrade.
    std::int64_t unopened = 0;
    for (const auto& embedding : embeddings) {
      if (!embedding.vector) {
        ++unopened;
        continue;
      }
      conn.run("UPDATE nodes SET embedding = ? WHERE id = ?",
               sql_params(SqlBlob{pack_embedding(std::span<const float>(*embedding.vector), &manager, embedding.id)},
                          embedding.id));
    }
    _store_envelope_metadata(conn, boot, result.instance_uuid);
    run.commit();
    manager.wipe();

    if (unopened > 0) {
      migration_logger()->warn(
          "upgrade_to_envelope: {} embedding(s) did not open under the old key and were left as they are", unopened);
    }
    result.nodes_upgraded = static_cast<std::int64_t>(nodes.size());
    result.edges_upgraded = static_cast<std::int64_t>(edges.size());
    result.recovery_key_display = std::move(boot.recovery_key_display);
    result.to_version = boot.encryption_version;
    return result;
  });
}

}  // namespace vorna::storage
