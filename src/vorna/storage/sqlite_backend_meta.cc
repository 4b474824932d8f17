// The metadata table, the embedding-model check, clear_all and close of SQLiteBackend.

#include <stdexcept>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/storage/sqlite_backend.h"

namespace vorna::storage {

namespace {

// A name in single quotes, as the mismatch message shows it.
std::string single_quoted(const std::string& text) { return python_repr(Json(text)); }

// Folds the store's log into the store before its last close, which would
// try the same and say nothing when it fails: a stop whose fold fails (no
// room on the disk for the store to grow) says so. A reader elsewhere that
// keeps part of the log in use is no failure: the fold is passive and
// waits for no one.
void fold_log_at_stop(Connection& conn, const std::string& path) noexcept {
  try {
    conn.exec("PRAGMA wal_checkpoint(PASSIVE)");
  } catch (const std::exception& error) {
    // Another connection's fold under way folds the same log.
    const auto* sql = dynamic_cast<const SqliteError*>(&error);
    if (sql != nullptr && sql->is_busy()) return;
    get_logger("vorna.storage.sqlite_backend")
        ->warn("The stop could not fold the store's log into {} ({}): its writes stay whole in the log, "
               "read from it at the next start, which folds them once the disk has room",
               path, error.what());
  }
}

}  // namespace

void SQLiteBackend::set_meta_value(const std::string& key, const std::string& value) {
  _transaction([&](Connection& cursor) {
    cursor.run(
        "INSERT INTO metadata (key, value) VALUES (?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        sql_params(key, value));
  });
}

std::optional<std::string> SQLiteBackend::get_meta_value(const std::string& key) {
  LockScope lock(*_db_lock);
  auto value = _conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params(key));
  if (!value) return std::nullopt;
  return sql_as_text(*value);
}

std::optional<std::string> SQLiteBackend::assert_embedding_model(const std::string& model_name) {
  if (model_name.empty()) return std::nullopt;
  auto recorded = get_meta_value(EMBEDDING_MODEL_META_KEY);
  if (!recorded) {
    set_meta_value(EMBEDDING_MODEL_META_KEY, model_name);
    return std::nullopt;
  }
  if (*recorded != model_name) {
    throw EmbeddingModelMismatch(
        "embedding model mismatch: this store's vectors were produced by " + single_quoted(*recorded) +
        " and the running service is " + single_quoted(model_name) +
        ". Vectors from two models are not comparable, and a dimension check CANNOT catch this "
        "when the dimensions match -- every cosine would return a plausible, meaningless number. "
        "Re-embed the store under one model, or point the service back at " +
        single_quoted(*recorded) + ".",
        *recorded, model_name);
  }
  return recorded;
}

StorageMetadata SQLiteBackend::get_metadata() { return _metadata(/*counted=*/true); }

StorageMetadata SQLiteBackend::get_metadata_uncounted() { return _metadata(/*counted=*/false); }

StorageMetadata SQLiteBackend::_metadata(bool counted) {
  std::optional<Timestamp> last_modified;
  {
    LockScope lock(*_db_lock);
    auto value = _conn.query_value("SELECT value FROM metadata WHERE key = ?", sql_params("last_modified"));
    if (value && !sql_is_null(*value)) {
      std::string text = sql_as_text(*value).value_or("");
      last_modified = parse_iso(text);
      if (!last_modified) throw ParseError("Invalid isoformat string: " + python_repr(Json(text)));
    }
  }
  StorageMetadata meta;
  meta.backend_type = "sqlite";
  if (!is_memory()) meta.path = _path;
  if (counted) {
    // Counting reads every page of each table's smallest index, pages no
    // later read asks for: on a store of 100k memories and 500k edges they
    // kept ~10 MB in the page cache after every call. What the counts
    // brought in goes again (with the other pages no statement holds; the
    // cache fills again as reads need).
    LockScope lock(*_db_lock);
    const std::int64_t cached = read_cache_bytes();
    meta.node_count = count_nodes();
    meta.edge_count = count_edges();
    if (read_cache_bytes() > cached) release_read_cache();
  }
  meta.created_at = _created_at;
  meta.last_modified = last_modified;
  meta.version = schema_version();
  meta.extra["journal_mode"] = is_memory() ? "memory" : "WAL";
  return meta;
}

bool SQLiteBackend::clear_all() {
  try {
    _transaction([&](Connection& cursor) {
      cursor.run("DELETE FROM edges");
      cursor.run("DELETE FROM nodes");
      if (_tombstones_table_exists()) cursor.run("DELETE FROM tombstones");
      // No vector is left to hold the store to a length.
      cursor.run("DELETE FROM metadata WHERE key = ?", sql_params(EMBEDDING_DIMENSION_META_KEY));
      _embedding_dimension.store(0);
      _embedding_dimension_unrecorded.store(false);
      _embedding_dimension_recorded.store(false);
      _update_last_modified();
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void SQLiteBackend::close() {
  LockScope lock(*_db_lock);
  // The readers go first, so that the store's connection is the file's last
  // and takes its log and shared-memory files with it.
  _close_readers();
  // Every write commits its own transaction; one still open here is abandoned.
  if (_conn.get() != nullptr && !is_memory() && !_conn.in_transaction()) fold_log_at_stop(_conn, _path);
  _conn.close();
  _file_for_search.reset();
}

}  // namespace vorna::storage
