#include "vorna/storage/sqlite_backend.h"

#include <fcntl.h>

#include <cctype>
#include <charconv>
#include <system_error>

#include "vorna/base/interrupt.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/sqlite_schema.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_logger() { return get_logger("vorna.storage.sqlite_backend"); }

std::optional<std::vector<std::int64_t>> parse_version(std::string_view text) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Whether the statement's first word (after white space and comments, which
// SQLite skips too) opens, ends or marks a transaction.
bool is_transaction_control(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
         word == "SAVEPOINT" || word == "RELEASE";
}

}  // namespace

bool _version_is_older(const std::optional<std::string>& stored, std::string_view current) {
  if (!stored || stored->empty()) return true;
  auto a = parse_version(*stored);
  auto b = parse_version(current);
  if (!a || !b) return true;
  return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end());
}

bool is_encrypted_marker_value(std::string_view value) {
  const std::string word = unicode_lower(py_strip(value));
  return word == "true" || word == "1" || word == "yes";
}

// ---- construction ------------------------------------------------------------

SQLiteBackend::SQLiteBackend(const std::filesystem::path& path, const SQLiteBackendOptions& options)
    : _path(path.string() == MEMORY_PATH ? std::string(MEMORY_PATH) : path.string()),
      _timeout(options.timeout),
      _lock_wait_notice(options.lock_wait_notice),
      _check_same_thread(options.check_same_thread),
      _mmap_size(options.mmap_size),
      _db_lock(std::make_unique<InstrumentedRLock>()),
      _clock(options.clock != nullptr ? options.clock : &system_clock()) {
  if (!is_memory()) create_private_directories(std::filesystem::path(_path).parent_path());
}

SQLiteBackend::~SQLiteBackend() = default;

void SQLiteBackend::initialize() {
  // The object is not shared yet: connecting and the schema step take no lock.
  _connect();
  _before_schema_setup();
  _init_schema();
  _refuse_plaintext_records = _detect_encrypted_marker();
  _load_embedding_dimension();
}

// Takes group and other permissions off an existing store file and its
// -wal and -shm companions (SQLite gives new companions the main file's
// mode), logging each file it tightened.
static void tighten_store_file_modes(const std::string& path) {
  namespace fs = std::filesystem;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = path + suffix;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    constexpr fs::perms open_to_others = fs::perms::group_all | fs::perms::others_all;
    if ((status.permissions() & open_to_others) == fs::perms::none) continue;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (!ec) sqlite_backend_logger()->info("Tightened the permissions of {} to 0600", file.string());
  }
}

void SQLiteBackend::_connect() {
  if (!is_memory()) {
    create_private_file(_path);
    tighten_store_file_modes(_path);
  }
  _conn = Connection::open(_path, _timeout);
  // Opened once and kept: closing a descriptor of the file would end this
  // process's SQLite locks on it (see ErasedBytes::found_in_database).
  if (!is_memory()) _file_for_search.reset(::open(_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!is_memory() && _is_new_database()) {
    // Before the first table, so the new file takes the mode without a VACUUM.
    _conn.exec("PRAGMA auto_vacuum = INCREMENTAL");
  }
  _conn.exec("PRAGMA foreign_keys = ON");
  if (!is_memory()) {
    _conn.exec("PRAGMA journal_mode = WAL");
    _conn.exec("PRAGMA busy_timeout = 30000");
    _conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(_autocheckpoint_pages));
  }
  _conn.exec("PRAGMA cache_size = -" + std::to_string(PAGE_CACHE_MB * 1000));
  if (!is_memory() && _mmap_size > 0) {
    _conn.exec("PRAGMA mmap_size = " + std::to_string(_mmap_size));
  }
  _conn.exec("PRAGMA synchronous = NORMAL");
  _conn.exec("PRAGMA temp_store = MEMORY");
}

bool SQLiteBackend::_is_new_database() const {
  std::error_code ec;
  if (!std::filesystem::exists(_path, ec)) return true;
  if (ec) return true;
  auto size = std::filesystem::file_size(_path, ec);
  if (ec) return true;
  return size == 0;
}

bool SQLiteBackend::_schema_is_complete() {
  std::set<std::string> names;
  std::optional<std::string> version;
  std::optional<std::string> created;
  try {
    for (const auto& row : _conn.execute("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')")) {
      if (auto name = sql_as_text(row.at(0))) names.insert(*name);
    }
    for (auto object : schema::SCHEMA_OBJECTS) {
      if (names.count(std::string(object)) == 0) return false;
    }
    for (const auto& row : _conn.execute(
             "SELECT key, value FROM metadata WHERE key IN ('schema_version', 'created_at')")) {
      auto key = sql_as_text(row.at(0));
      if (key == "schema_version") version = sql_as_text(row.at(1));
      if (key == "created_at") created = sql_as_text(row.at(1));
    }
  } catch (const SqliteError&) {
    return false;
  }
  if (!created || created->empty()) return false;
  return !_version_is_older(version, schema_version());
}

void SQLiteBackend::_init_schema() {
  if (!_schema_is_complete()) {
    _conn.exec("BEGIN IMMEDIATE");
    try {
      _tables_made_now =
          !_conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes'").has_value();
      _conn.exec(schema::CREATE_METADATA);
      _conn.exec(schema::CREATE_NODES);
      _conn.exec(schema::CREATE_EDGES);
      _conn.exec(schema::CREATE_IDX_NODES_KIND);
      _conn.exec(schema::CREATE_IDX_NODES_STATE);
      _conn.exec(schema::CREATE_IDX_NODES_CLASSIFICATION);
      for (const auto& index : schema::EDGE_INDEXES) _conn.exec(index.sql);
      _conn.exec(schema::CREATE_STAGING_QUEUE);
      _conn.exec(schema::CREATE_IDX_STAGING_PRIORITY_ORDER);
      _ensure_tombstones(_conn);
      const std::string now = _now_iso();
      // An empty or NULL creation time would make the store incomplete at
      // every open and unreadable at the read-back below: record a new one.
      auto stored_created = _conn.query_one("SELECT value FROM metadata WHERE key = ?",
                                            sql_params("created_at"));
      if (stored_created) {
        auto text = sql_as_text(stored_created->at(0));
        if (!text || text->empty()) {
          sqlite_backend_logger()->warn("metadata created_at was empty; recording a new creation time");
          _conn.run("UPDATE metadata SET value = ? WHERE key = ?", sql_params(now, "created_at"));
        }
      }
      _conn.run("INSERT OR IGNORE INTO metadata (key, value) VALUES (?, ?)", sql_params("created_at", now));
      _conn.run("INSERT OR IGNORE INTO metadata (key, value) VALUES (?, ?)",
                sql_params("schema_version", schema_version()));
      _conn.exec("COMMIT");
    } catch (...) {
      if (_conn.in_transaction()) _conn.exec("ROLLBACK");
      throw;
    }
    _migrate_schema();
    {
      // A store from before these indexes builds them over the whole
      // table: an interrupt ends the build, and the next open builds
      // them again.
      InterruptibleSteps interruptible;
      _conn.exec(schema::CREATE_IDX_NODES_SUPERSEDED_BY);
      _conn.exec(schema::CREATE_IDX_NODES_CREATED_AT);
    }
  }
  // Loaded on both paths, so a reopened store reports its creation time too.
  auto row = _conn.query_one("SELECT value FROM metadata WHERE key = ?", sql_params("created_at"));
  if (row) {
    std::string text = sql_as_text(row->at(0)).value_or("");
    auto parsed = parse_iso(text);
    if (!parsed) throw ParseError("Invalid isoformat string: " + python_repr(Json(text)));
    _created_at = *parsed;
  }
}

std::set<std::string> SQLiteBackend::_get_existing_columns(std::string_view table) {
  bool own = false;
  for (auto name : schema::OWN_TABLES) own = own || name == table;
  if (!own) throw InvalidValueError("not a table of this store: " + std::string(table));
  std::set<std::string> out;
  for (const auto& row : _conn.execute_uncached("PRAGMA table_info(" + std::string(table) + ")")) {
    if (auto name = sql_as_text(row.at(1))) out.insert(*name);
  }
  return out;
}

void SQLiteBackend::_update_last_modified() {
  _record_embedding_dimension();
  // The row exists after the first write: an update of its value touches
  // only the table's page, where a replace would rewrite the key's index too.
  const std::string now = _now_iso();
  if (_conn.run("UPDATE metadata SET value = ? WHERE key = 'last_modified'", sql_params(now)) == 0) {
    _conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", sql_params("last_modified", now));
  }
}

bool SQLiteBackend::_detect_encrypted_marker() {
  try {
    LockScope lock(*_db_lock);
    auto value = _conn.query_value("SELECT value FROM metadata WHERE key = 'encrypted'");
    if (!value) return false;
    auto text = sql_as_text(*value);
    if (!text) return false;
    return is_encrypted_marker_value(*text);
  } catch (const std::exception&) {
    return false;
  }
}

void SQLiteBackend::_guard_plaintext_record_write(std::string_view kind) const {
  if (!_refuse_plaintext_records) return;
  throw PermanentPersistError(
      "Refusing to write a plaintext " + std::string(kind) + " into encrypted DB " +
      python_repr(Json(_path)) +
      " with the PLAIN SQLite backend: the encrypted backend cannot decrypt it and purges "
      "undecryptable rows on boot (WGC ch.187 -- the i-0096 edge-loss cause). Route node/edge "
      "writes through the daemon or the 'encrypted_sqlite' backend with the unlocked "
      "StorageEncryptionManager. (Metadata reads/writes remain allowed.)");
}

std::vector<SqlRow> SQLiteBackend::execute_raw(std::string_view sql, const SqlParams& params) {
  // Transaction control through here would end or leave open a transaction
  // that the store's own blocks own (a bulk session among them).
  if (is_transaction_control(sql)) {
    throw InvalidValueError(
        "execute_raw does not run transaction control statements; use the store's operations");
  }
  LockScope lock(*_db_lock);
  const bool was_open = _conn.in_transaction();
  auto rows = _conn.execute_uncached(sql, params);
  if (!was_open && _conn.in_transaction()) {
    _conn.exec("ROLLBACK");
    throw InvalidValueError("execute_raw statement left a transaction open; rolled back");
  }
  return rows;
}

std::string SQLiteBackend::_now_iso() const { return format_iso(_clock->now()); }

// ---- transactions ---------------------------------------------------------------

namespace {

// BEGIN IMMEDIATE on `conn`, whose wait for another connection's write
// lock is logged past `notice_s` and gives up when the thread is asked to
// stop (NoticedLockWait). A wait that ends without the lock raises the
// store's busy error, or with `in_our_words` a StateError that says what
// it waited for.
void begin_noting_lock_waits(Connection& conn, double notice_s, const char* what, bool in_our_words) {
  try {
    const NoticedLockWait noticed(conn, notice_s, "vorna.storage.sqlite_backend", what);
    conn.exec("BEGIN IMMEDIATE");
  } catch (const SqliteError& error) {
    if (!error.is_busy() || !in_our_words) throw;
    if (LockWaitStop::requested()) {
      throw StateError(fmt::format("{} gave up waiting for the store's write lock, which another connection holds, "
                                   "since their thread was asked to stop; nothing was written",
                                   what));
    }
    throw StateError(fmt::format("{} waited for the store's write lock for the whole busy wait, and another "
                                 "connection (another process writing to the same store?) held it throughout; "
                                 "nothing was written",
                                 what));
  }
}

}  // namespace

void SQLiteBackend::_begin_immediate_noting_waits(const char* what) {
  begin_noting_lock_waits(_conn, _lock_wait_notice, what, /*in_our_words=*/true);
}

bool SQLiteBackend::_begin_transaction() {
  if (!_conn.in_transaction()) {
    _refuse_after_lost_transaction();
    begin_noting_lock_waits(_conn, _lock_wait_notice, "A write", /*in_our_words=*/false);
    _savepoint_depth = 0;
    return true;
  }
  ++_savepoint_depth;
  try {
    _conn.exec("SAVEPOINT vorna_txn_" + std::to_string(_savepoint_depth));
  } catch (...) {
    --_savepoint_depth;
    throw;
  }
  return false;
}

void SQLiteBackend::_commit_transaction(bool outermost) {
  if (outermost) {
    _conn.exec("COMMIT");
    return;
  }
  _conn.exec("RELEASE vorna_txn_" + std::to_string(_savepoint_depth));
  --_savepoint_depth;
}

void SQLiteBackend::_refuse_after_lost_transaction() const {
  if (!_writing_together) return;
  // A write on its own now would be committed at once, though the writes
  // before it in the same body were undone: a record could then name one
  // the store lost.
  throw StateError("the store ended the transaction these writes belong to; nothing more is written in it");
}

bool SQLiteBackend::write_together(const std::function<void()>& body) {
  LockScope lock(*_db_lock);
  if (_conn.in_transaction()) {
    body();
    return true;
  }
  // A transaction that cannot begin (a closed store, a write lock another
  // connection held past the busy wait) raises to the caller, with nothing
  // run: a false answer would tell a caller that the body ran and its
  // commit failed, and one that retries what it has left would try the
  // same writes for ever.
  _begin_immediate_noting_waits("Writes made together");
  _writing_together = true;
  _together_failure.clear();
  try {
    body();
  } catch (...) {
    _writing_together = false;
    _end_lost_transaction();
    throw;
  }
  _writing_together = false;
  // Each failure is the caller's to report (a flush says it once for all
  // its slices that failed alike): logged here at debug level only, so that
  // a full disk does not log a line per slice, flush after flush.
  if (!_conn.in_transaction()) {
    if (_together_failure.empty()) _together_failure = "a write of theirs failed";
    _together_failure = "the store ended the transaction of writes made together before their commit (" +
                        _together_failure + "); none of them is stored";
    sqlite_backend_logger()->debug("{}", _together_failure);
    return false;
  }
  try {
    _conn.exec("COMMIT");
    return true;
  } catch (const std::exception& error) {
    _together_failure = "the commit of writes made together failed; none of them is stored: " + cause_text(error);
    sqlite_backend_logger()->debug("{}", _together_failure);
    _end_lost_transaction();
    return false;
  }
}

std::string SQLiteBackend::write_together_failure() {
  LockScope lock(*_db_lock);
  return _together_failure;
}

void SQLiteBackend::_log_failed_write(std::string_view what, const std::exception& error) {
  {
    LockScope lock(*_db_lock);
    if (_writing_together && !_conn.in_transaction()) {
      if (_together_failure.empty()) _together_failure = cause_text(error);
      sqlite_backend_logger()->debug("{}: {}", what, cause_text(error));
      return;
    }
  }
  sqlite_backend_logger()->error("{}: {}", what, cause_text(error));
}

void SQLiteBackend::_end_lost_transaction() noexcept {
  try {
    if (_conn.is_open() && _conn.in_transaction()) _conn.exec("ROLLBACK");
  } catch (const std::exception& error) {
    sqlite_backend_logger()->error("rollback of writes made together failed: {}", cause_text(error));
  }
}

void SQLiteBackend::_rollback_transaction(bool outermost) {
  if (outermost) {
    if (_conn.is_open() && _conn.in_transaction()) _conn.exec("ROLLBACK");
    return;
  }
  const std::string name = "vorna_txn_" + std::to_string(_savepoint_depth);
  --_savepoint_depth;
  if (_conn.is_open() && _conn.in_transaction()) {
    _conn.exec("ROLLBACK TO " + name);
    _conn.exec("RELEASE " + name);
  }
}

// ---- embeddings --------------------------------------------------------------------

std::optional<std::string> SQLiteBackend::_pack_embedding(
    const std::optional<std::vector<float>>& embedding, const std::string& node_id) const {
  if (!embedding) return std::nullopt;
  if (const auto n = static_cast<std::int64_t>(embedding->size()); n > 0) {
    std::int64_t bound = 0;
    if (!_embedding_dimension.compare_exchange_strong(bound, n) && bound != n) {
      // Written, it could never be read back as this store's vector.
      throw InvalidValueError(fmt::format("the embedding of node {} holds {} values; this store's vectors hold {}",
                                          short_id(node_id), n, bound));
    }
    if (!_embedding_dimension_recorded.load()) _embedding_dimension_unrecorded.store(true);
  }
  return pack_embedding(std::span<const float>(*embedding), _embedding_enc(), node_id);
}

std::optional<std::vector<float>> SQLiteBackend::_unpack_embedding(
    const std::optional<std::string>& blob, const std::string& node_id) const {
  return _bind_embedding_dimension(unpack_embedding(blob, _embedding_enc(), node_id), node_id);
}

std::optional<std::vector<float>> SQLiteBackend::_bind_embedding_dimension(std::optional<std::vector<float>> vector,
                                                                           const std::string& node_id) const {
  if (!vector || vector->empty()) return vector;
  if (_bound_to_dimension(vector->size(), node_id)) return vector;
  return std::nullopt;
}

bool SQLiteBackend::_bound_to_dimension(std::size_t length, const std::string& node_id) const {
  const auto n = static_cast<std::int64_t>(length);
  std::int64_t bound = 0;
  if (_embedding_dimension.compare_exchange_strong(bound, n) || bound == n) return true;
  _unreadable_vectors.fetch_add(1);
  sqlite_backend_logger()->warn("embedding of node {} holds {} values, not this store's {} -- its vector is unreadable",
                                utf8_sanitize(node_id.empty() ? "<unknown>" : node_id), n, bound);
  return false;
}

void SQLiteBackend::_load_embedding_dimension() {
  std::optional<std::string> recorded = get_meta_value(EMBEDDING_DIMENSION_META_KEY);
  if (!recorded) return;
  std::int64_t value = 0;
  const char* end = recorded->data() + recorded->size();
  const auto [at, ec] = std::from_chars(recorded->data(), end, value);
  if (ec != std::errc() || at != end || value <= 0) {
    sqlite_backend_logger()->warn("{}: stored {} {} is not a positive integer; it is taken from the vectors instead",
                                  _path, EMBEDDING_DIMENSION_META_KEY, python_repr(Json(utf8_sanitize(*recorded))));
    return;
  }
  _embedding_dimension.store(value);
  _embedding_dimension_recorded.store(true);
}

void SQLiteBackend::_record_embedding_dimension() {
  if (!_embedding_dimension_unrecorded.exchange(false)) return;
  const std::int64_t dimension = _embedding_dimension.load();
  if (dimension <= 0) return;
  _conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)",
            sql_params(EMBEDDING_DIMENSION_META_KEY, std::to_string(dimension)));
  _embedding_dimension_recorded.store(true);
}

}  // namespace vorna::storage
