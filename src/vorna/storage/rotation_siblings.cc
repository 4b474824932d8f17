// The companion field stores of a data-key rotation: the registry slot, the
// read-only safety scan beside the store, and the proof that a rotation's
// providers open the store's current key.

#include <fnmatch.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "vorna/storage/migration_toolkit.h"
#include "vorna/storage/rotation_internal.h"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

// Keeps one process-wide, optional set of sibling field stores behind a mutex, counts prefixed
// values in the databases lying beside a store, and checks that a passphrase and fingerprint
// unwrap the data key a store carries now. Installing and reading the set share the slot and its
// lock; the scan and the key check touch neither. The scan narrows from folder to file to table to
// column and passes over what it cannot read, while the key check ends in an exception unless
// everything matches.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a bare reference without locking, so callers must hold registry_mutex() for as long as
// they use it.
std::optional<SiblingFieldStores>& registry_slot() {
  static std::optional<SiblingFieldStores> slot;
  return slot;
}

// The name as a quoted SQL identifier.
std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled: a"b becomes "a""b", so a name read from a scanned file cannot
    // end the identifier early.
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Seconds a scanned file may keep the scan waiting for a lock.
constexpr double kScanBusyTimeoutS = 5.0;

void scan_one(const fs::path& candidate, std::map<std::string, std::int64_t>& found) {
  Connection conn;
  try {
    conn = Connection::open_read_only(candidate.string(), kScanBusyTimeoutS);
  } catch (const SqliteError&) {
    return;
  }
  std::vector<std::string> tables;
  try {
    for (const auto& row : conn.execute_uncached("SELECT name FROM sqlite_master WHERE type='table'")) {
      if (auto name = sql_as_text(row.at(0))) tables.push_back(*name);
    }
  } catch (const SqliteError&) {
    return;  // not a database, or unreadable
  }
  const std::string file_name = candidate.filename().string();
  for (const auto& table : tables) {
    std::vector<std::string> columns;
    try {
      for (const auto& row : conn.execute_uncached("PRAGMA table_info(" + quoted_identifier(table) + ")")) {
        // Column 1 of a table_info row is the column's name; column 0 is its position.
        if (auto name = sql_as_text(row.at(1))) columns.push_back(*name);
      }
    } catch (const SqliteError&) {
      continue;
    }
    for (const auto& column : columns) {
      try {
        // Identifiers cannot be bound as parameters, so they are quoted into the text, while the
        // prefix is bound. The cast lets blob columns be matched as text too.
        const auto count = conn.query_value("SELECT COUNT(*) FROM " + quoted_identifier(table) + " WHERE CAST(" +
                                                quoted_identifier(column) + " AS TEXT) LIKE ?",
                                            sql_params(std::string(SIB_PREFIX) + "%"));
        const std::int64_t n = count ? sql_as_int(*count).value_or(0) : 0;
        // Only columns with matches get an entry: three hits in column body of table nodes in a.db
        // give "a.db:nodes.body" = 3.
        if (n != 0) found[file_name + ":" + table + "." + column] = n;
      } catch (const SqliteError&) {
        continue;
      }
    }
  }
}

}  // namespace

void install_sibling_field_stores(std::optional<SiblingFieldStores> registry) {
  std::lock_guard lock(registry_mutex());
  registry_slot() = std::move(registry);
}

std::optional<SiblingFieldStores> current_sibling_field_stores() {
  std::lock_guard lock(registry_mutex());
  // The copy is made before the lock is released, so a later install does not alter what the
  // caller holds.
  return registry_slot();
}

std::map<std::string, std::int64_t> _scan_for_sibling_ciphertext(const fs::path& db_path) {
  std::map<std::string, std::int64_t> found;
  try {
    fs::path dir = db_path.parent_path();
    // A bare "store.db" has an empty parent path, which cannot be iterated.
    if (dir.empty()) dir = ".";
    std::vector<fs::path> candidates;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (::fnmatch("*.db", name.c_str(), 0) == 0) candidates.push_back(entry.path());
    }
    std::sort(candidates.begin(), candidates.end());
    const fs::path own_name = db_path.filename();
    for (const auto& candidate : candidates) {
      if (candidate.filename() == own_name) continue;
      scan_one(candidate, found);
    }
  } catch (const std::exception& error) {
    // The failure is logged, not thrown; counts gathered before it are still returned.
    rotation_logger()->warn("[SEC-14] sibling-ciphertext safety scan failed\n{}", exception_trace(error));
  }
  return found;
}

// Returns normally only if the unwrapped key equals expected_dek. The unwrapping happens in a
// throwaway manager, which is wiped on each path once unlocking was tried.
void prove_current_key(Connection& conn, const crypto::PasswordInput& password, ByteView fingerprint,
                       const SecureBytes& expected_dek) {
  static constexpr std::string_view kRefusal =
      "the rotation's passphrase and machine fingerprint do not open this store's current data key; nothing was "
      "changed";
  const auto salt = _read_salt(conn);
  const std::string wrapped_text = _get_metadata_value(conn, "wrapped_dek");
  if (!salt || wrapped_text.empty()) {
    throw StorageEncryptionError(std::string(kRefusal) + " (the store carries no salt or wrapped data key)");
  }
  const std::string wrapped = decode_stored_base64(wrapped_text, "wrapped_dek");
  const auto pq = read_pq_envelope(metadata_getter(conn));
  StorageEncryptionManager probe;
  try {
    probe.unlock_from_password(password, ByteView(*salt), fingerprint, ByteView(wrapped), pq);
  } catch (const InterruptedError&) {
    probe.wipe();
    throw;  // a stop asked for: no finding about the key
  } catch (const Error& error) {
    probe.wipe();
    throw StorageEncryptionError(std::string(kRefusal) + " (" + error.what() + ")");
  }
  // Compared before the wipe, which clears the probe's key. Unlocking alone is not enough, since
  // the envelope may hold a different key from the one expected.
  const bool same = EncryptionManagerInternals::dek_bytes(probe) == expected_dek;
  probe.wipe();
  if (!same) throw StorageEncryptionError(std::string(kRefusal) + " (it opens to another key)");
}

void refuse_manager_without_envelope_version() {
  throw StorageEncryptionError(
      "the encryption manager was not unlocked with the passphrase (it has no envelope version); unlock it with "
      "the passphrase before rotating");
}

}  // namespace vorna::storage
