// verify_database: a read-only check that a sealed store opens.

#include <algorithm>
#include <iterator>
#include <random>

#include "vorna/storage/migration.h"
#include "vorna/storage/migration_toolkit.h"

namespace vorna::storage {

namespace {

// Each picked row adds one to either `ok` or `failed`, so ok + failed == sampled, and sampled
// never exceeds total.
struct SampleCount {
  std::int64_t total = 0;
  std::int64_t sampled = 0;
  std::int64_t ok = 0;
  std::int64_t failed = 0;
};

// Opens up to `sample_size` records of `table`, drawn uniformly without
// replacement; a record passes when it opens, is UTF-8 and parses as JSON.
SampleCount sample_table(Connection& conn, const StorageEncryptionManager& manager, std::string_view table,
                         std::int64_t sample_size, std::mt19937_64& random) {
  // The table is held in full, because its row count becomes `total`; memory use follows the
  // table, not `sample_size`.
  auto rows = conn.execute_uncached("SELECT id, data FROM " + std::string(table));
  SampleCount count;
  count.total = static_cast<std::int64_t>(rows.size());
  std::vector<SqlRow> picked;
  // The cap is the row count: a `sample_size` of 50 over 3 rows checks all 3, and 0 checks none.
  std::sample(rows.begin(), rows.end(), std::back_inserter(picked),
              std::min<std::int64_t>(sample_size, count.total), random);
  count.sampled = static_cast<std::int64_t>(picked.size());
  for (const auto& row : picked) {
    // The handler sits inside the loop so that one damaged record is counted and the rest are
    // still tried.
    try {
      // `decrypt_record` gets the table and id that the record was sealed with; a NULL id or body
      // is passed on as empty text.
      const std::string id = sql_as_text(row.at(0)).value_or(std::string());
      auto data = sql_as_text(row.at(1));
      core::SecureContent plain = manager.decrypt_record(data.value_or(std::string()), table, id);
      (void)json_parse(plain.get_str());
      ++count.ok;
    } catch (const std::exception&) {
      ++count.failed;
    }
  }
  return count;
}

// Serves the refused-unlock path, where no rows are loaded; an absent or non-integer result counts
// as 0.
std::int64_t count_rows(Connection& conn, std::string_view table) {
  auto value = conn.query_value("SELECT COUNT(*) FROM " + std::string(table));
  return value ? sql_as_int(*value).value_or(0) : 0;
}

}  // namespace

Json VerifyDatabaseResult::to_dict() const {
  Json out = Json::object();
  out["total_nodes"] = total_nodes;
  out["total_edges"] = total_edges;
  out["nodes_sampled"] = nodes_sampled;
  out["edges_sampled"] = edges_sampled;
  out["nodes_ok"] = nodes_ok;
  out["nodes_failed"] = nodes_failed;
  out["edges_ok"] = edges_ok;
  out["edges_failed"] = edges_failed;
  out["all_passed"] = all_passed;
  out["encryption_version"] = encryption_version;
  return out;
}

VerifyDatabaseResult verify_database(const std::string& db_path, const crypto::PasswordInput& password,
                                     ByteView hw_fingerprint, std::int64_t sample_size) {
  // Checked before the store is opened, so a bad argument fails without touching the file.
  if (sample_size < 0) throw InvalidValueError("Sample larger than population or is negative");
  // Read-only: the verification never changes the store, and a wrong path
  // is an error rather than a new empty file.
  Connection conn = Connection::open_read_only(db_path, MIGRATION_BUSY_TIMEOUT_S);
  if (!_is_encrypted(conn)) throw StorageEncryptionError("Database is not encrypted");
  VerifyDatabaseResult result;
  result.encryption_version = _get_encryption_version(conn);
  auto salt = _read_salt(conn);
  if (!salt) throw StorageEncryptionError("No encryption salt found in metadata");

  StorageEncryptionManager manager;
  const std::string& version = result.encryption_version;
  // Any other stamp, including the "0" given for a missing row, takes the password-keyed branch
  // below.
  if (version == STORAGE_ENCRYPTION_VERSION_V2 || version == STORAGE_ENCRYPTION_VERSION_V3) {
    if (hw_fingerprint.empty()) {
      throw StorageEncryptionError("Envelope-encrypted database requires hw_fingerprint for verification");
    }
    const std::string wrapped_b64 = _get_metadata_value(conn, "wrapped_dek");
    // This throw stays outside the `try`: a missing key is an error for the caller, while a key
    // that does not unlock is a finding.
    if (wrapped_b64.empty()) throw StorageEncryptionError("No wrapped_dek found in metadata");
    try {
      auto pq = read_pq_envelope(metadata_getter(conn));
      manager.unlock_from_password(password, ByteView(*salt), hw_fingerprint,
                                   ByteView(decode_stored_base64(wrapped_b64, "wrapped_dek")), pq);
    } catch (const StorageEncryptionError&) {
      // A refused unlock is the verification's finding, not an error:
      // every record counts as failed.
      result.total_nodes = count_rows(conn, "nodes");
      result.total_edges = count_rows(conn, "edges");
      // With 120 nodes this path reports 120 failed although none was sampled, so failed may
      // exceed sampled here.
      result.nodes_failed = result.total_nodes;
      result.edges_failed = result.total_edges;
      // Set outright, because a store without records has 0 failures and would otherwise look
      // passed.
      result.all_passed = false;
      return result;
    }
  } else {
    install_password_key(manager, password, *salt);
  }

  std::random_device seed;
  // A fresh seed lets repeated runs draw different rows; both tables draw from the one generator
  // in turn.
  std::mt19937_64 random(seed());
  const SampleCount nodes = sample_table(conn, manager, "nodes", sample_size, random);
  const SampleCount edges = sample_table(conn, manager, "edges", sample_size, random);
  manager.wipe();

  result.total_nodes = nodes.total;
  result.total_edges = edges.total;
  result.nodes_sampled = nodes.sampled;
  result.edges_sampled = edges.sampled;
  result.nodes_ok = nodes.ok;
  result.nodes_failed = nodes.failed;
  result.edges_ok = edges.ok;
  result.edges_failed = edges.failed;
  // Speaks for the sampled records only: 50 good ones out of 10,000 give true, and so does a
  // `sample_size` of 0.
  result.all_passed = nodes.failed == 0 && edges.failed == 0;
  return result;
}

}  // namespace vorna::storage
