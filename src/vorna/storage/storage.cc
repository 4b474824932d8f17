/*
 * Builds a storage backend from its type name and settings, and opens an existing encrypted store
 * for command-line tooling. The tooling path reads the key metadata over short-lived read-only
 * connections, fills key variables from a nearby .env, unlocks a manager, and can probe a few
 * records before the backend is built. Only then does it go through the same factory as other
 * callers, handing over the unlocked manager. The helpers share no state except the process
 * environment, which the .env step changes and the password lookup after it depends on.
 */
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/materialize.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna::storage {
namespace fs = std::filesystem;

namespace {

// The shared_ptr is allocated once and never freed, so the returned reference stays valid even for
// code that logs while static objects are being destroyed.
const std::shared_ptr<spdlog::logger>& storage_logger() {
  static const auto& logger = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage"));
  return logger;
}

constexpr const char* kDefaultSqlitePath = "data/db/kelo_memory.db";
// Seconds a read-only open here waits on another connection's lock before the read fails as busy.
constexpr double kMetadataBusyTimeoutS = 30.0;

// Builds a bracketed, quoted list for the error text: names a and b give "['a', 'b']", and an
// empty list gives "[]".
std::string supported_types_text() {
  std::string out = "[";
  bool first = true;
  for (std::string_view name : SUPPORTED_BACKEND_TYPES) {
    if (!first) out += ", ";
    first = false;
    out += "'" + std::string(name) + "'";
  }
  return out + "]";
}

// The value of one metadata row, or nothing when there is no row.
std::optional<std::string> read_meta(Connection& db, const std::string& key) {
  auto value = db.query_value("SELECT value FROM metadata WHERE key=?", sql_params(key));
  // A missing row and a stored NULL both come back as nothing, while an empty text comes back as a
  // present, empty string. Callers that need a usable value must test for both.
  if (!value || sql_is_null(*value)) return std::nullopt;
  return sql_as_text(*value);
}

bool is_line_break(char c) { return c == '\n' || c == '\r'; }

// Lines split at "\n", "\r\n" and "\r".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_break(text[i])) continue;
    lines.push_back(text.substr(start, i - start));
    // Steps over the "\n" of a "\r\n" pair so that it does not yield an extra empty line: "a\r\nb"
    // gives "a" and "b", while "a\n\nb" keeps its empty middle line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text after the last break is a line of its own; a text that ends in a break adds no empty
  // line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Whether a `.env` may fill key-source variables: it can name a command that
// runs through the shell, so only a file the current user (or root) owns
// and nobody else can write is trusted.
// The opened record of node `id` read over read-only connections (the
// store's, and the cold sidecar's when the row is archived and the sidecar
// exists); nothing when the row is missing or its record does not open.
std::optional<Json> open_node_record_read_only(const std::string& db_path, const StorageEncryptionManager& manager,
                                               const std::string& id) {
  std::optional<SqlValue> data;
  bool rekeyed = false;
  {
    Connection db = open_store_read_only(db_path, kMetadataBusyTimeoutS);
    data = db.query_value("SELECT data FROM nodes WHERE id = ?", sql_params(id));
    // The marker is looked up only for an archived row, and on the same connection as the row,
    // before the block closes it.
    rekeyed = data && is_cold_sentinel(*data) &&
              db.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(std::string(COLD_REKEYED_KEY)))
                  .has_value();
  }
  if (!data) return std::nullopt;
  std::string sealed = sql_as_text(*data).value_or(std::string());
  if (is_cold_sentinel(*data)) {
    // A rotation's re-sealed sidecar not yet put in place holds the
    // payloads under the key in force.
    std::string sidecar = db_path + ".cold";
    std::error_code exists_ec;
    // Both the marker in the metadata and the file itself are required; with either one absent the
    // ordinary sidecar is read.
    if (rekeyed && fs::exists(rekeyed_cold_path(sidecar), exists_ec)) sidecar = rekeyed_cold_path(sidecar);
    std::error_code ec;
    // The sentinel must name the very row it was read from, so a sentinel copied from another node
    // yields nothing. The existence test comes first because a read-only open of a missing file
    // throws instead of answering nothing.
    if (sentinel_node_id(sealed) != id || !fs::exists(sidecar, ec)) return std::nullopt;
    Connection cold = Connection::open_read_only(sidecar, kMetadataBusyTimeoutS);
    auto payload = cold.query_value("SELECT data FROM cold_nodes WHERE id = ?", sql_params(id));
    if (!payload) return std::nullopt;
    sealed = sql_as_text(*payload).value_or(std::string());
  }
  try {
    // The record is opened under the table name "nodes" and the node's id even when its payload
    // came from cold_nodes.
    return json_parse(manager.decrypt_record(sealed, "nodes", id).get_str());
  } catch (const StorageEncryptionError&) {
    // A record that fails to decrypt or parse counts as absent, which lets the decrypt gate go on
    // to its next probe. Database errors arise before this try and reach the caller.
    return std::nullopt;
  } catch (const ParseError&) {
    return std::nullopt;
  } catch (const core::SecureContentError&) {
    return std::nullopt;
  }
}

bool env_file_is_trusted(const fs::path& file) {
  struct stat st {};
  // stat follows symbolic links, so owner and mode are those of the target; a dangling link fails
  // here and is refused.
  if (::stat(file.c_str(), &st) != 0) return false;
  const bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool mode_ok = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return owner_ok && mode_ok;
}

}  // namespace

// Converts the setting by its kind: an integer passes unchanged, a real loses its fraction toward
// zero (4096.9 gives 4096), and text must be an optional sign followed by decimal digits, with
// surrounding whitespace ignored. Anything else throws ParseError, as does a value that does not
// fit.
std::int64_t mmap_size_to_int(const MmapSizeSetting& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (const auto* number = std::get_if<double>(&value)) {
    // NaN needs its own test: every ordered comparison with it is false, so it would pass the
    // range check below and reach the cast.
    if (std::isnan(*number)) throw ParseError("cannot convert float NaN to integer");
    const double truncated = std::trunc(*number);
    // The bounds are -2^63, which fits and is accepted, and 2^63, which is one past the largest
    // int64 and is refused. Casting a double outside this range is undefined behaviour.
    if (std::isinf(truncated) || truncated < -9.2233720368547758e18 || truncated >= 9.2233720368547758e18) {
      throw ParseError("cannot convert float infinity to integer");
    }
    return static_cast<std::int64_t>(truncated);
  }
  const std::string& text = std::get<std::string>(value);
  const std::string stripped = py_strip(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < stripped.size() && (stripped[pos] == '+' || stripped[pos] == '-')) negative = stripped[pos++] == '-';
  const auto refuse = [&] { return ParseError("invalid literal for int() with base 10: " + python_repr(Json(text))); };
  // Catches empty text and a lone sign, which would otherwise skip the loop and come out as 0.
  if (pos == stripped.size()) throw refuse();
  std::int64_t result = 0;
  for (; pos < stripped.size(); ++pos) {
    const char c = stripped[pos];
    if (c < '0' || c > '9') throw refuse();
    const int digit = c - '0';
    // Tested before multiplying, since signed overflow is undefined. With 922337203685477580
    // gathered, a next digit 7 gives the limit 922337203685477580 and passes; a digit 8 gives the
    // limit 922337203685477579 and throws.
    if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
      throw ParseError("mmap_size out of range: " + python_repr(Json(text)));
    }
    result = result * 10 + digit;
  }
  return negative ? -result : result;
}

// Chooses the backend by exact, case-sensitive name; an unknown name throws InvalidValueError
// listing the supported ones. An mmap_size that is not set becomes 0, and one that does not
// convert throws before any database is opened.
std::shared_ptr<StorageBackend> create_storage_backend(std::string_view backend_type,
                                                       const StorageSettings& settings) {
  if (backend_type == "sqlite") {
    SQLiteBackendOptions options;
    options.mmap_size = settings.mmap_size ? mmap_size_to_int(*settings.mmap_size) : 0;
    return SQLiteBackend::open(fs::path(settings.path.value_or(kDefaultSqlitePath)), options);
  }
  if (backend_type == "memory") {
    // The path and mmap_size settings have no effect for this type.
    return SQLiteBackend::open(fs::path(MEMORY_PATH));
  }
  if (backend_type == "json") {
    return std::make_shared<JSONBackend>(fs::path(settings.path.value_or(JSONBackend::DEFAULT_PATH)));
  }
  if (backend_type == "encrypted_sqlite") {
    // Refuses a manager that was never set as well as one set to null, so the dereference below
    // has an object.
    if (!settings.encryption_manager || !*settings.encryption_manager) {
      throw InvalidValueError(
          "encrypted_sqlite backend requires 'encryption_manager' kwarg (a StorageEncryptionManager instance)");
    }
    SQLiteBackendOptions options;
    options.mmap_size = settings.mmap_size ? mmap_size_to_int(*settings.mmap_size) : 0;
    return EncryptedSQLiteBackend::open(fs::path(settings.path.value_or(kDefaultSqlitePath)),
                                        *settings.encryption_manager, options, settings.plaintext_heal_scan,
                                        settings.boot_stub_scan);
  }
  throw InvalidValueError(fmt::format("Unsupported backend type: {}. Supported types: {}", backend_type,
                                               supported_types_text()));
}

// Walks from the database's folder up to the root and stops at the first .env, returning its path
// once it has been read. A file refused for its owner or mode ends the search with nothing; no
// folder further up is tried.
std::optional<fs::path> apply_tooling_env_file(const fs::path& db_path) {
  // Links are resolved first, so the walk starts in the folder where the database really lies; the
  // database itself need not exist.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(db_path));
  fs::path dir = resolved.parent_path();
  std::optional<fs::path> found;
  while (true) {
    const fs::path candidate = dir / ".env";
    std::error_code ec;
    // symlink_status does not follow the link, so even a dangling .env link counts as found and
    // ends the walk.
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      found = candidate;
      break;
    }
    const fs::path parent = dir.parent_path();
    // The root is its own parent, which ends the loop.
    if (parent == dir || dir.empty()) break;
    dir = parent;
  }
  if (!found) return std::nullopt;
  if (!env_file_is_trusted(*found)) {
    storage_logger()->warn(
        "ignoring {}: a .env that may set storage key sources must be owned by the current user and not "
        "writable by group or others",
        found->string());
    return std::nullopt;
  }
  const std::string text = read_whole_file(*found);
  if (!utf8_valid(text)) throw ParseError(found->string() + " is not UTF-8 text");
  storage_logger()->info("tooling: reading storage key settings from {}", found->string());
  for (const std::string& raw : split_lines(text)) {
    const std::string line = py_strip(raw);
    for (std::string_view name : TOOLING_ENV_NAMES) {
      const std::string prefix = std::string(name) + "=";
      // The name must start the line and touch the "=": "export NAME=x" and "NAME = x" are passed
      // over. Quotes around a value stay part of it.
      if (!starts_with(line, prefix)) continue;
      // A variable that already has a value wins over the file.
      if (env_get(name).has_value()) continue;
      env_set(name, py_strip(std::string_view(line).substr(prefix.size())));
    }
  }
  return found;
}

// Passes as soon as one probed record has a readable string "content", and throws when none of the
// first DECRYPT_GATE_PROBES does. One bad record therefore does not block a good key. A store
// without nodes passes, having nothing to test the key against.
void run_decrypt_gate(const std::vector<std::string>& node_ids,
                      const std::function<std::optional<Json>(const std::string&)>& open_record) {
  if (node_ids.empty()) return;
  const std::size_t probes = std::min(node_ids.size(), DECRYPT_GATE_PROBES);
  for (std::size_t i = 0; i < probes; ++i) {
    std::optional<Json> record = open_record(node_ids[i]);
    if (!record || !record->is_object()) continue;
    auto content = record->find("content");
    if (content == record->end() || !content->is_string()) continue;
    if (!core::is_unreadable(content->get_ref<const std::string&>())) return;
  }
  throw Error(
      "decrypt gate FAILED: could not decrypt any node to real plaintext -- the DEK is wrong; refusing to write "
      "edges under a key the daemon cannot read");
}

std::vector<std::string> list_node_ids_read_only(const std::string& db_path, std::size_t limit) {
  Connection db = open_store_read_only(db_path, kMetadataBusyTimeoutS);
  // Declared after the connection, so it is finalized before the connection closes. Without an
  // ORDER BY, which ids come first is left to SQLite.
  Statement stmt(db.get(), "SELECT id FROM nodes");
  std::vector<std::string> ids;
  // The limit is tested before stepping, so a limit of 0 reads no row; a NULL id is skipped and
  // does not count toward it.
  while (ids.size() < limit && stmt.step()) {
    if (auto id = sql_as_text(stmt.column(0))) ids.push_back(std::move(*id));
  }
  return ids;
}

// Opens an existing encrypted store with the password from the environment. Every step up to the
// final factory call only reads the database, so a missing key, malformed metadata or a failed
// gate throws before the backend touches the store.
std::shared_ptr<StorageBackend> open_encrypted_backend_for_tooling(const std::string& db_path,
                                                                   const ToolingOpenOptions& options) {
  std::optional<std::string> salt_hex;
  std::optional<std::string> instance_uuid;
  std::optional<std::string> wrapped_b64;
  {
    Connection db = open_store_read_only(db_path, kMetadataBusyTimeoutS);
    salt_hex = read_meta(db, "encryption_salt");
    instance_uuid = read_meta(db, "instance_uuid");
    wrapped_b64 = read_meta(db, "wrapped_dek");
  }
  const auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  if (missing(salt_hex) || missing(instance_uuid) || missing(wrapped_b64)) {
    throw Error("'" + db_path +
                "' is missing SEC-3 metadata (salt/uuid/wrapped_dek) -- not an initialized encrypted store");
  }
  // Must run before the password is resolved, since it may supply the variables that lookup reads;
  // its result is not needed, as having no .env is fine.
  apply_tooling_env_file(db_path);

  const std::string fingerprint = crypto::collect_and_hash(*instance_uuid);
  std::optional<PQEnvelope> pq;
  {
    Connection db = open_store_read_only(db_path, kMetadataBusyTimeoutS);
    pq = read_pq_envelope([&db](std::string_view key) { return read_meta(db, std::string(key)); });
  }
  auto manager = std::make_shared<StorageEncryptionManager>();
  const std::optional<SecureBytes> password = resolve_storage_password(std::nullopt, /*required=*/true);
  if (!password) throw StorageEncryptionError("Storage encryption enabled but VORNA_STORAGE_PASSWORD not set");
  // A view into the password's own buffer, not a copy: `password` must outlive the unlock call.
  const std::string_view password_text(reinterpret_cast<const char*>(password->data()), password->size());
  if (!utf8_valid(password_text)) throw ParseError("the storage passphrase is not UTF-8 text");
  const std::optional<std::string> salt = hex_decode(*salt_hex);
  if (!salt) throw EncodingError("encryption_salt is not hexadecimal text");
  const std::optional<std::string> wrapped = base64_decode(*wrapped_b64);
  if (!wrapped) throw EncodingError("wrapped_dek is not base64 text");
  manager->unlock_from_password(crypto::PasswordInput::text(password_text), ByteView(*salt), ByteView(fingerprint),
                                ByteView(*wrapped), pq);
  if (!manager->is_unlocked()) throw Error("encryption manager did not unlock (wrong password?)");

  // The gate runs before the backend exists: building it stamps, migrates
  // and heals, which must never happen under a key that opens nothing.
  if (options.verify_decrypt) {
    // The lambda borrows the manager and path, which is enough because the gate calls it only
    // before returning.
    run_decrypt_gate(list_node_ids_read_only(db_path, DECRYPT_GATE_PROBES),
                     [&](const std::string& id) { return open_node_record_read_only(db_path, *manager, id); });
  }
  StorageSettings settings;
  settings.path = db_path;
  settings.encryption_manager = manager;
  return create_storage_backend("encrypted_sqlite", settings);
}

}  // namespace vorna::storage
