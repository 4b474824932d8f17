// Column writes of the encrypted store: counter write-back, bulk state updates, cold archive and restore, and node deletion.

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/sealing.h"
#include "vorna/storage/content_tag.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace vorna::storage {

namespace {

const std::shared_ptr<spdlog::logger>& encrypted_sqlite_backend_writes_logger() {
  static const auto& instance = *new std::shared_ptr<spdlog::logger>(get_logger("vorna.storage.encrypted_sqlite_backend"));
  return instance;
}

SqlValue optional_text(const std::optional<std::string>& value) {
  return value ? SqlValue(*value) : SqlValue(std::monostate{});
}

}  // namespace

// ---- counters and states --------------------------------------------------------

std::int64_t EncryptedSQLiteBackend::batch_update_counters(const std::vector<CounterUpdate>& updates) {
  if (updates.empty()) return 0;
  CallScope scope(*this);
  try {
    // The columns only, as in the plain store: the sealed body is neither
    // opened nor re-sealed (the readers take the columns over its copy,
    // counter_columns.h).
    const bool hands_over = !db_lock().held_by_current_thread();
    return _write_beside_checkpoint([&] { return _write_counters(updates, /*stamp=*/true, hands_over); });
  } catch (const std::exception& error) {
    // Raised, not answered: the caller keeps the counters pending only when
    // the write raises, so a count here would drop them.
    encrypted_sqlite_backend_writes_logger()->debug("Batch counter update (encrypted) failed: {}", error.what());
    throw;
  }
}

std::int64_t EncryptedSQLiteBackend::update_node_states_bulk(const std::vector<StateUpdate>& updates) {
  if (updates.empty()) return 0;
  try {
    CallScope scope(*this);
    _transaction([&](Connection& cursor) {
      for (const auto& [node_id, state, superseded_by, classification] : updates) {
        cursor.run(
            "UPDATE nodes SET state = ?, superseded_by = ?, epistemic_classification = "
            "COALESCE(?, epistemic_classification) WHERE id = ?",
            SqlParams{state, optional_text(superseded_by), optional_text(classification), node_id});
      }
    });
    return static_cast<std::int64_t>(updates.size());
  } catch (const std::exception& error) {
    encrypted_sqlite_backend_writes_logger()->debug("State-only bulk update failed: {}", error.what());
    return 0;
  }
}

// ---- cold archive -------------------------------------------------------------------

bool EncryptedSQLiteBackend::is_archived(const std::string& node_id) {
  CallScope scope(*this);
  std::optional<SqlValue> data;
  {
    LockScope lock(db_lock());
    data = conn().query_value("SELECT data FROM nodes WHERE id = ?", sql_params(node_id));
  }
  return data && is_cold_sentinel(*data);
}

std::int64_t EncryptedSQLiteBackend::archive_node(const std::string& node_id) {
  CallScope scope(*this);
  std::optional<SqlValue> data;
  {
    LockScope lock(db_lock());
    data = conn().query_value("SELECT data FROM nodes WHERE id = ?", sql_params(node_id));
  }
  if (!data || sql_is_null(*data) || is_cold_sentinel(*data)) return 0;
  const std::string payload = sql_as_text(*data).value_or(std::string());
  // The sidecar copy is written and read back before the hot row gives up its payload.
  cold().put(node_id, payload);
  if (cold().get(node_id) != payload) {
    cold().drop(node_id);
    throw ColdPayloadMissing("sidecar did not return what it was given for " + node_id + "; hot row left untouched");
  }
  // Only while the row still holds what was archived: a write that landed
  // in between is never replaced by a sentinel to an older payload.
  const std::optional<std::string> tag = _stored_tag_of_sealed(node_id, payload);
  const std::int64_t changed = _transaction([&](Connection& cursor) {
    if (tag) {
      return cursor.run("UPDATE nodes SET data = ?, content_tag = ? WHERE id = ? AND data = ?",
                        sql_params(make_cold_sentinel(node_id), SqlBlob{*tag}, node_id, *data));
    }
    return cursor.run("UPDATE nodes SET data = ? WHERE id = ? AND data = ?",
                      sql_params(make_cold_sentinel(node_id), node_id, *data));
  });
  if (changed == 0) {
    LockScope lock(db_lock());
    // Another archive of the same node may have won meanwhile: its sentinel
    // needs the copy.
    auto now = conn().query_value("SELECT data FROM nodes WHERE id = ?", sql_params(node_id));
    if (!now || !is_cold_sentinel(*now)) cold().drop(node_id);
    return 0;
  }
  return static_cast<std::int64_t>(utf8_length(payload));
}

std::int64_t EncryptedSQLiteBackend::restore_node(const std::string& node_id) {
  CallScope scope(*this);
  std::optional<SqlValue> data;
  {
    LockScope lock(db_lock());
    data = conn().query_value("SELECT data FROM nodes WHERE id = ?", sql_params(node_id));
  }
  if (!data || !is_cold_sentinel(*data)) return 0;
  const std::string payload = cold().get(node_id);
  const std::optional<std::string> tag = _stored_tag_of_sealed(node_id, payload);
  const std::int64_t changed = _transaction([&](Connection& cursor) {
    if (tag) {
      return cursor.run("UPDATE nodes SET data = ?, content_tag = ? WHERE id = ? AND data = ?",
                        sql_params(payload, SqlBlob{*tag}, node_id, *data));
    }
    return cursor.run("UPDATE nodes SET data = ? WHERE id = ? AND data = ?", sql_params(payload, node_id, *data));
  });
  if (changed == 0) return 0;
  cold().drop(node_id);
  return static_cast<std::int64_t>(utf8_length(payload));
}

std::optional<std::string> EncryptedSQLiteBackend::_stored_tag_of_sealed(const std::string& node_id,
                                                                         const std::string& sealed) const {
  try {
    RecordOpener opener(*_enc);
    const core::SecureContent opened = opener.open(sealed, "nodes", node_id);
    return stored_content_tag(content_tag_of_record(*_enc, opened.text()));
  } catch (const std::exception& error) {
    encrypted_sqlite_backend_writes_logger()->debug("content tag of node {} not made: {}", node_id, error.what());
    return std::nullopt;
  }
}

// ---- node deletion ------------------------------------------------------------------

bool EncryptedSQLiteBackend::delete_node(const std::string& node_id) {
  CallScope scope(*this);
  if (_cold_delete_seen() < PURGE_LOUD_LIMIT && is_archived(node_id) && _cold_delete_announce() > 0) {
    // The contract's virtual call carries no call site of its own.
    encrypted_sqlite_backend_writes_logger()->warn(
        "[HNA-1] deleting ARCHIVED node {}, called from {}. The hot stub and the sidecar payload both go. This is "
        "irreversible without a backup.",
        node_id, "(caller not identifiable)");
  }
  try {
    cold().drop(node_id);
  } catch (const std::exception& error) {
    encrypted_sqlite_backend_writes_logger()->error(
        "[HNA-1] could not drop the cold payload for {}; NOT deleting the hot row, because reporting a forget that "
        "left a readable copy behind is worse than reporting a failure ({})",
        node_id, error.what());
    return false;
  }
  bool deleted = false;
  try {
    {
      LockScope lock(db_lock());
      permit_delete(conn(), node_id);
    }
    deleted = SQLiteBackend::delete_node(node_id);
  } catch (...) {
    LockScope lock(db_lock());
    revoke_delete_permit(conn(), node_id);
    throw;
  }
  LockScope lock(db_lock());
  revoke_delete_permit(conn(), node_id);
  return deleted;
}

}  // namespace vorna::storage
