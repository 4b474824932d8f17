#pragma once

// What the offline migrations share: the metadata probes, the passphrase
// salt, the writer of the envelope rows, the sealing of the embedding
// column, and the migration run that owns one connection and one
// transaction. Internal to the migrations (and their tests).

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/migration.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

// "vorna.storage.migration".
std::shared_ptr<spdlog::logger> migration_logger();

// The "schema_version" the envelope writer stamps.
inline constexpr std::string_view MIGRATION_SCHEMA_VERSION = "1.2.0";
// The "schema_version" a decrypted store gets.
inline constexpr std::string_view DECRYPTED_SCHEMA_VERSION = "1.0.0";
// How long a migration's connection waits for a store another connection holds.
inline constexpr double MIGRATION_BUSY_TIMEOUT_S = 30.0;

// ---- Probes (SqliteError passes through; nothing is written) ----

// "encrypted" is exactly "true".
bool _is_encrypted(Connection& conn);
// The stored "encryption_version", "0" when there is no row.
std::string _get_encryption_version(Connection& conn);
// The stored value of `key`, "" when there is no row (or its value is NULL).
std::string _get_metadata_value(Connection& conn, std::string_view key);
// Whether the store already carries a key hierarchy that a new one would
// replace: "encrypted" passes the engine's marker test, or a non-empty
// "wrapped_dek" row exists.
bool _has_key_hierarchy(Connection& conn);

// The stored "encryption_salt" decoded from hex; nothing when there is no
// row. Throws EncodingError when it is not hex text.
std::optional<std::string> _read_salt(Connection& conn);

// The store's salt; when it has none, a new one from `manager` inserted and
// committed at once, on its own, before any record is touched. Throws
// EncodingError for a stored salt that is not hex text, StorageEncryptionError
// from the manager, SqliteError.
std::string _get_or_create_salt(Connection& conn, const StorageEncryptionManager& manager);

// Writes `result`'s rows in its order, then "schema_version" "1.2.0", then
// "instance_uuid", each by INSERT OR REPLACE, into the open transaction
// (nothing is committed).
void _store_envelope_metadata(Connection& conn, const FirstBootResult& result, std::string_view instance_uuid);

// Whether `nodes` has an `embedding` column.
bool _has_embedding_column(Connection& conn);

// Seals every plain, non-empty embedding BLOB in place; sealed and empty
// ones are left. Returns how many were sealed. The manager must be unlocked;
// its errors pass through. Does not commit.
std::int64_t _encrypt_embedding_column(Connection& conn, const StorageEncryptionManager& manager);

// Opens every sealed embedding BLOB in place; others are left. Returns how
// many were opened. The first one that does not open throws the manager's
// error. Does not commit.
std::int64_t _decrypt_embedding_column(Connection& conn, const StorageEncryptionManager& manager);

// The base64 text of a stored key decoded; throws EncodingError naming `what`.
std::string decode_stored_base64(std::string_view text, std::string_view what);

// Installs the password-keyed store's record key (derived from `password`
// and `salt`) as `manager`'s data key and marks it unlocked.
void install_password_key(StorageEncryptionManager& manager, const crypto::PasswordInput& password,
                          std::string_view salt);

// A getter over the migration's connection for read_pq_envelope.
std::function<std::optional<std::string>(std::string_view)> metadata_getter(Connection& conn);

// ---- The migration run ----

// How a migration run opens and reports.
struct MigrationRunSettings {
  std::string failure_prefix;  // "Migration failed: ", ...
  bool foreign_keys = true;
  // Overwrite replaced content in the file, and truncate the WAL after the
  // commit, so no replaced plaintext stays behind.
  bool scrub = false;
  // How long each statement waits for a lock another connection holds.
  double busy_timeout_s = MIGRATION_BUSY_TIMEOUT_S;
  // Put the file in write-ahead-log mode (and state the busy timeout as a
  // pragma too), as the store engine keeps it.
  bool wal = false;
  // Open the write transaction with BEGIN IMMEDIATE: the store's write lock
  // is taken at once, so a writer arriving later waits for the commit.
  bool immediate = false;
};

// One migration against one store file: owns the connection (opened by the
// constructor, closed by the destructor) and the one write transaction
// (opened by begin_writes, ended by commit; rolled back when the run ends
// without a commit). Not copyable; one thread.
class MigrationRun {
 public:
  // Opens `db_path` (an absent file is created, as SQLite does) and applies
  // the settings. Throws SqliteError.
  MigrationRun(const std::string& db_path, MigrationRunSettings settings);
  ~MigrationRun();
  MigrationRun(const MigrationRun&) = delete;
  MigrationRun& operator=(const MigrationRun&) = delete;

  Connection& conn() { return _conn; }
  // Opens the write transaction unless one is open (BEGIN IMMEDIATE with
  // `immediate`). Throws SqliteError, a busy store once the timeout ran out.
  void begin_writes();
  // Commits (SqliteError when the commit fails); with `scrub`, then
  // truncates the WAL, where a failure is only logged.
  void commit();
  void rollback() noexcept;

  // Runs `body`. On an exception the transaction is rolled back; a
  // StorageEncryptionError and an InterruptedError pass unchanged,
  // anything else becomes a StorageEncryptionError with the failure prefix
  // and the cause nested.
  template <class F>
  auto guard(F&& body) -> decltype(body()) {
    try {
      return body();
    } catch (const StorageEncryptionError&) {
      rollback();
      throw;
    } catch (const InterruptedError&) {
      rollback();
      throw;  // a stop asked for, no failure of the migration
    } catch (const std::exception& error) {
      rollback();
      std::throw_with_nested(StorageEncryptionError(_settings.failure_prefix + error.what()));
    }
  }

 private:
  MigrationRunSettings _settings;
  Connection _conn;
};

namespace testing_hooks {
// Tests only: replaces the verification that encrypt_database runs after
// its commit (an empty function restores verify_database).
using PostEncryptVerifier =
    std::function<VerifyDatabaseResult(const std::string&, const crypto::PasswordInput&, ByteView)>;
void set_post_encrypt_verifier(PostEncryptVerifier verifier);
}  // namespace testing_hooks

// The verification encrypt_database runs (the hook when one is set).
VerifyDatabaseResult run_post_encrypt_verification(const std::string& db_path, const crypto::PasswordInput& password,
                                                   ByteView hw_fingerprint);

}  // namespace vorna::storage
