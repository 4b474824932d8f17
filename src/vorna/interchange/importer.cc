#include "vorna/interchange/importer.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "vorna/base/uuid.h"
#include "vorna/interchange/export_format.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/base/interrupt.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna {

namespace {

namespace fs = std::filesystem;

const char* const NOT_EMPTY_MESSAGE =
    "the target store already has memories in it. Restoring needs an empty one: point --db at a new path. To bring "
    "memories in ALONGSIDE what is there, use 'vorna switch'.";

EncryptDatabaseFn& encrypt_database_slot() {
  static EncryptDatabaseFn fn;
  return fn;
}

std::string run_encrypt_database(const std::string& db_path, const crypto::PasswordInput& password,
                                 ByteView hw_fingerprint, const std::string& instance_uuid) {
  if (auto& fn = encrypt_database_slot()) return fn(db_path, password, hw_fingerprint, instance_uuid);
  return storage::encrypt_database(db_path, password, hw_fingerprint, instance_uuid, /*verify_after=*/true)
      .recovery_key_display;
}

// Closes the store however the scope ends.
struct CloseOnExit {
  storage::SQLiteBackend& backend;
  ~CloseOnExit() {
    try {
      backend.close();
    } catch (...) {
      // A failed close of a store that is going away changes nothing for the caller.
    }
  }
};

void refuse_unless_empty(storage::SQLiteBackend& backend) {
  if (backend.count_nodes() + backend.count_edges() != 0) throw ExportFileError(NOT_EMPTY_MESSAGE);
}

std::string required_text(const Json& record, const char* key, const char* kind) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    throw InvalidValueError(std::string("a ") + kind + " record has no text \"" + key + "\"");
  }
  return it->get<std::string>();
}

}  // namespace

Json ImportResult::to_json() const {
  Json out = Json::object();
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["tombstone_count"] = tombstone_count;
  out["target_backend"] = target_backend;
  if (recovery_key) out["recovery_key"] = *recovery_key;
  return out;
}

void set_encrypt_database_for_testing(EncryptDatabaseFn fn) { encrypt_database_slot() = std::move(fn); }

ImportResult import_store(const std::string& db_path, const std::string& in_path) {
  VerifiedExport content = _read_and_verify(in_path);

  std::error_code ec;
  if (fs::exists(db_path, ec)) {
    auto probe = storage::SQLiteBackend::open(db_path);
    CloseOnExit close_probe{*probe};
    refuse_unless_empty(*probe);
  }

  bool encrypt = storage::storage_encryption_requested();

  std::vector<storage::TombstoneEntry> entries;
  entries.reserve(content.tombstones.size());
  for (const auto& record : content.tombstones) {
    entries.emplace_back(required_text(record, "id", "tombstone"), required_text(record, "forgotten_at", "tombstone"));
  }
  std::optional<std::string> coverage;
  if (auto it = content.header.find("tombstone_coverage_start"); it != content.header.end() && !it->is_null()) {
    coverage = it->is_string() ? it->get<std::string>() : json_dump(*it);
  }

  ImportResult result;
  {
    auto store = storage::SQLiteBackend::open(db_path);
    CloseOnExit close_store{*store};
    refuse_unless_empty(*store);
    // One outer transaction: the raw writers and the tombstones nest in it as
    // savepoints, so a failing edge (an end node missing from the file)
    // leaves the target as empty as it was and the import can be retried.
    store->bulk_write_session([&](storage::BulkWriteSession&) {
      interruption_point();
      result.node_count = store->save_nodes_raw_bulk(content.nodes);
      interruption_point();
      result.edge_count = store->save_edges_raw_bulk(content.edges);
      interruption_point();
      result.tombstone_count = store->restore_tombstones(entries, coverage);
    });
  }
  result.target_backend = "sqlite";

  if (encrypt) {
    result.recovery_key = _encrypt_target(db_path);
    result.target_backend = "encrypted_sqlite";
  }
  return result;
}

std::string _encrypt_target(const std::string& db_path) {
  auto passphrase = storage::resolve_storage_password(std::nullopt, /*required=*/true);
  if (!passphrase) throw storage::StorageEncryptionError("Storage encryption enabled but VORNA_STORAGE_PASSWORD not set");
  std::string instance_uuid = uuid4();
  std::string fingerprint = crypto::collect_and_hash(instance_uuid);
  return run_encrypt_database(db_path, crypto::PasswordInput::text(passphrase->view().str()), fingerprint,
                              instance_uuid);
}

}  // namespace vorna
