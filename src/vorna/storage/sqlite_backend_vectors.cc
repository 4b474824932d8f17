// Embedding and access-counter batches of SQLiteBackend.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <limits>

#include "vorna/base/log.h"
#include "vorna/base/slices.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_range_scan.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::storage {

namespace {

std::shared_ptr<spdlog::logger> sqlite_backend_vectors_logger() { return get_logger("vorna.storage.sqlite_backend"); }

// Walks the stored vectors page by page, unpacking them as the consumer
// pulls. Counts plaintext vectors on a store that seals them, for the
// warning after the last one.
class EmbeddingCursor final : public RowCursor<EmbeddingEntry> {
 public:
  using Fetch = std::function<ScannedRows(const std::string& last_id)>;
  using Unpack = std::function<std::optional<std::vector<float>>(const std::string& blob, const std::string& id)>;
  // What Unpack reads from a blob it reads without a word; nothing for
  // every other blob. Run on several threads at once.
  using OpenQuietly = std::function<std::optional<std::vector<float>>(const std::string& blob, const std::string& id)>;
  // The rest of Unpack for a vector OpenQuietly gave, run in row order.
  using Bind = std::function<std::optional<std::vector<float>>(std::vector<float> vector, const std::string& id)>;

  EmbeddingCursor(Fetch fetch, Unpack unpack, OpenQuietly open_quietly, Bind bind, bool sealing_store,
                  std::shared_ptr<DamageReport> damage)
      : _fetch(std::move(fetch)),
        _unpack(std::move(unpack)),
        _open_quietly(std::move(open_quietly)),
        _bind(std::move(bind)),
        _sealing_store(sealing_store),
        _damage(std::move(damage)) {}

  std::optional<EmbeddingEntry> next() override {
    while (true) {
      if (_pos < _page.size()) {
        const std::size_t at = _pos++;
        const SqlRow& row = _page[at];
        std::string id = sql_as_text(row.at(0)).value_or("");
        std::string blob = sql_as_text(row.at(1)).value_or("");
        if (blob.empty()) continue;
        if (_sealing_store && !is_encrypted_embedding(blob)) ++_plaintext;
        // A blob opened ahead skips the opening; every other one is read
        // here, with its warning in row order.
        auto vector = _opened[at] ? _bind(std::move(*_opened[at]), id) : _unpack(blob, id);
        if (!vector) {
          sqlite_backend_vectors_logger()->debug("Unreadable embedding blob for node {}", id);
          continue;
        }
        return EmbeddingEntry{std::move(id), std::move(*vector)};
      }
      if (_done) return std::nullopt;
      ScannedRows page;
      // A page that did not move past the id before it (a damaged id index
      // can answer so) was the last: the walk must end.
      if (!_stalled) page = _fetch(_last_id);
      const bool any = page.any();
      _stalled = page.last_id <= _last_id;
      _page = std::move(page.rows);
      _pos = 0;
      _open_ahead();
      if (!any) {
        _done = true;
        _damage->report();
        if (_plaintext > 0) {
          sqlite_backend_vectors_logger()->warn(
              "[i-0118] {} of {} stored embeddings are still PLAINTEXT on an encrypted store -- a readable "
              "semantic index of encrypted content. Run: vorna maintenance seal-embeddings",
              _plaintext, _rows);
        }
        return std::nullopt;
      }
      _rows += static_cast<std::int64_t>(_page.size());
      _last_id = std::move(page.last_id);
    }
  }

 private:
  // Opens the page's blobs on several threads (decryption is most of a
  // walk's time), each vector kept in its row's place.
  void _open_ahead() {
    _opened.assign(_page.size(), std::nullopt);
    run_in_slices(_page.size(), default_slice_workers(), 128, "vorna-vectors", [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::string blob = sql_as_text(_page[i].at(1)).value_or("");
        if (!blob.empty()) _opened[i] = _open_quietly(blob, sql_as_text(_page[i].at(0)).value_or(""));
      }
    });
  }

  Fetch _fetch;
  Unpack _unpack;
  OpenQuietly _open_quietly;
  Bind _bind;
  std::vector<std::optional<std::vector<float>>> _opened;  // per row of _page
  bool _sealing_store;
  std::shared_ptr<DamageReport> _damage;
  std::string _last_id;
  std::vector<SqlRow> _page;
  std::size_t _pos = 0;
  bool _stalled = false;
  bool _done = false;
  std::int64_t _plaintext = 0;
  std::int64_t _rows = 0;
};

// One stored vector of a read in rowid parts, opened on the part's thread.
struct RangedVector {
  std::string id;
  std::optional<std::vector<float>> opened;  // what opening it gave quietly
  std::string blob;                          // kept only when it did not open quietly
  bool empty = false;                        // an empty blob, passed over
};

// The first eight bytes of `id` as one number whose order is the ids'
// order (bytes compared unsigned, a shorter id padded with zeros, which
// sorts it first among those it begins).
std::uint64_t id_prefix(const std::string& id) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key = (key << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0U);
  }
  return key;
}

// Puts `rows` in id order (rows of equal ids in the order they came). The
// ids are compared through their first bytes, kept beside each row's place
// in one small array, and whole only where those are equal: a sort that
// compared the rows' own ids would fetch two of them from scattered memory
// at every comparison, which was most of its time on a large store.
void sort_by_id(std::vector<RangedVector>& rows) {
  auto by_id = [](const RangedVector& a, const RangedVector& b) { return a.id < b.id; };
  if (std::is_sorted(rows.begin(), rows.end(), by_id)) return;
  if (rows.size() > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(rows.begin(), rows.end(), by_id);
    return;
  }
  struct Key {
    std::uint64_t prefix;
    std::uint32_t at;
  };
  std::vector<Key> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys[i] = Key{id_prefix(rows[i].id), static_cast<std::uint32_t>(i)};
  std::sort(keys.begin(), keys.end(), [&rows](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int order = rows[a.at].id.compare(rows[b.at].id);
    return order != 0 ? order < 0 : a.at < b.at;
  });
  std::vector<RangedVector> sorted;
  sorted.reserve(rows.size());
  for (const Key& key : keys) sorted.push_back(std::move(rows[key.at]));
  rows = std::move(sorted);
}

// Hands out the vectors of a read in rowid parts in id order, as the paged
// walk does: what is left of unpacking (the dimension's check, the warning
// of a blob that does not open) runs here in that order, so the warnings
// and the store's dimension come out as that walk's.
class RangedEmbeddingCursor final : public RowCursor<EmbeddingEntry> {
 public:
  using Unpack = std::function<std::optional<std::vector<float>>(const std::string& blob, const std::string& id)>;
  using Bind = std::function<std::optional<std::vector<float>>(std::vector<float> vector, const std::string& id)>;

  RangedEmbeddingCursor(std::vector<RangedVector> rows, Unpack unpack, Bind bind, std::int64_t plaintext,
                        std::stop_token stop)
      : _rows(std::move(rows)),
        _unpack(std::move(unpack)),
        _bind(std::move(bind)),
        _plaintext(plaintext),
        _stop(std::move(stop)) {}

  std::optional<EmbeddingEntry> next() override {
    while (_pos < _rows.size() && !_stop.stop_requested()) {
      RangedVector& row = _rows[_pos++];
      if (row.empty) continue;
      auto vector = row.opened ? _bind(std::move(*row.opened), row.id) : _unpack(row.blob, row.id);
      row.opened.reset();
      row.blob = std::string();
      if (!vector) {
        sqlite_backend_vectors_logger()->debug("Unreadable embedding blob for node {}", row.id);
        continue;
      }
      return EmbeddingEntry{std::move(row.id), std::move(*vector)};
    }
    if (!_done && _pos == _rows.size()) {
      _done = true;
      if (_plaintext > 0) {
        sqlite_backend_vectors_logger()->warn(
            "[i-0118] {} of {} stored embeddings are still PLAINTEXT on an encrypted store -- a readable "
            "semantic index of encrypted content. Run: vorna maintenance seal-embeddings",
            _plaintext, _rows.size());
      }
    }
    _rows = std::vector<RangedVector>();
    _pos = 0;
    return std::nullopt;
  }

 private:
  std::vector<RangedVector> _rows;  // in id order
  std::size_t _pos = 0;
  Unpack _unpack;
  Bind _bind;
  std::int64_t _plaintext;
  std::stop_token _stop;
  bool _done = false;
};

// A cursor that hands out nothing: for a read given up at its caller's stop.
class NoEmbeddingCursor final : public RowCursor<EmbeddingEntry> {
 public:
  std::optional<EmbeddingEntry> next() override { return std::nullopt; }
};

}  // namespace

RowCursorPtr<EmbeddingEntry> SQLiteBackend::_embeddings_by_range(const WalkOptions& options) {
  struct Part {
    std::vector<RangedVector> rows;
    std::int64_t plaintext = 0;
    std::unique_ptr<BlobOpener> opener;  // for the part's thread
  };
  const std::stop_token stop = options.stop;
  const bool sealing = _embedding_enc() != nullptr;
  RangeScan scan{"nodes", "id, embedding"};
  scan.where = "embedding IS NOT NULL";
  read_balanced(scan, options.threads);
  std::vector<PartState<Part>> parts(scan.parts);
  std::atomic<bool> met_vector{false};
  scan.on_part = [&](std::size_t at, std::int64_t rowids) {
    reserve_for_part(parts[at]->rows, rowids);
    if (sealing) parts[at]->opener = _embedding_enc()->blob_opener();
  };
  const bool read = _scan_ranges(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
    if (stop.stop_requested()) return false;
    // A row without an id is a damaged page: the paged walk takes over.
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return false;
    Part& part = *parts[at];
    RangedVector row;
    row.id = sql_as_text(column_value(stmt, 0)).value_or("");
    std::string blob = sql_as_text(column_value(stmt, 1)).value_or("");
    if (blob.empty()) {
      row.empty = true;
    } else {
      if (options.on_first_vector && !met_vector.load(std::memory_order_relaxed) && !met_vector.exchange(true)) {
        options.on_first_vector();
      }
      if (sealing && !is_encrypted_embedding(blob)) ++part.plaintext;
      row.opened = open_embedding_quietly(blob, part.opener.get(), row.id);
      if (!row.opened) row.blob = std::move(blob);
    }
    part.rows.push_back(std::move(row));
    return true;
  });
  if (stop.stop_requested()) return std::make_unique<NoEmbeddingCursor>();
  if (!read) return nullptr;
  std::int64_t plaintext = 0;
  for (const PartState<Part>& part : parts) plaintext += part->plaintext;
  std::vector<RangedVector> rows = join_parts(parts, [](PartState<Part>& part) -> std::vector<RangedVector>& {
    return part->rows;
  });
  // In id order, as the paged walk gives them: the order of the matrix's
  // rows, and with it the order of equal scores.
  sort_by_id(rows);
  return std::make_unique<RangedEmbeddingCursor>(
      std::move(rows), [this](const std::string& blob, const std::string& id) { return _unpack_embedding(blob, id); },
      [this](std::vector<float> vector, const std::string& id) {
        return _bind_embedding_dimension(std::move(vector), id);
      },
      plaintext, stop);
}

RowCursorPtr<EmbeddingEntry> SQLiteBackend::load_node_embeddings(const WalkOptions& options) {
  if (options.threads > 0) {
    if (auto ranged = _embeddings_by_range(options)) return ranged;
  }
  const std::int64_t batch = options.batch_size;
  auto damage = _damage_report(sqlite_backend_vectors_logger());
  return std::make_unique<EmbeddingCursor>(
      [this, batch, damage](const std::string& last_id) {
        RowScan scan;
        scan.table = "nodes";
        scan.columns = "id, embedding";
        scan.filter = " WHERE embedding IS NOT NULL AND id > ? ORDER BY id LIMIT ?";
        // After damage the ids come from the id index alone; rows without a
        // vector among them are passed over like an empty one.
        scan.id_filter = " WHERE id > ? ORDER BY id LIMIT ?";
        scan.params = sql_params(last_id, batch);
        return _scan(scan, *damage);
      },
      [this](const std::string& blob, const std::string& id) { return _unpack_embedding(blob, id); },
      [this](const std::string& blob, const std::string& id) {
        return open_embedding_quietly(blob, _embedding_enc(), id);
      },
      [this](std::vector<float> vector, const std::string& id) {
        return _bind_embedding_dimension(std::move(vector), id);
      },
      _embedding_enc() != nullptr, damage);
}

std::int64_t SQLiteBackend::update_embeddings_bulk(const std::vector<EmbeddingEntry>& embeddings) {
  if (embeddings.empty() || _incident_write_locked.load()) return 0;
  try {
    return _transaction([&](Connection& cursor) {
      std::int64_t updated = 0;
      for (const auto& [node_id, vector] : embeddings) {
        auto packed = _pack_embedding(vector, node_id);
        SqlValue blob = packed ? SqlValue(SqlBlob{std::move(*packed)}) : SqlValue(std::monostate{});
        updated += cursor.run("UPDATE nodes SET embedding = ? WHERE id = ?", SqlParams{std::move(blob), node_id});
      }
      _update_last_modified();
      return updated;
    });
  } catch (const std::exception& error) {
    // All or nothing: the transaction was rolled back, so no row changed.
    sqlite_backend_vectors_logger()->debug("Bulk embedding update failed: {}", error.what());
    return 0;
  }
}

namespace {

// Keeps the log's size in frames after each commit, in place of the
// automatic checkpoint's hook.
int keep_wal_frames(void* frames, sqlite3*, const char*, int count) {
  static_cast<std::atomic<int>*>(frames)->store(count, std::memory_order_relaxed);
  return SQLITE_OK;
}

}  // namespace

CheckpointHold SQLiteBackend::hold_checkpoints() {
  LockScope lock(*_db_lock);
  sqlite3* db = _conn.get();
  if (is_memory() || !db) return {};
  if (_checkpoint_holds++ == 0) {
    // The mark the connection's automatic checkpoint had, to set it back.
    _held_autocheckpoint_pages = static_cast<int>(
        sql_as_int(_conn.query_value("PRAGMA wal_autocheckpoint").value_or(SqlValue(std::monostate{})))
            .value_or(WAL_AUTOCHECKPOINT_PAGES));
    _held_connection = db;
    sqlite3_wal_hook(db, &keep_wal_frames, &_held_log_frames);
  }
  return CheckpointHold([this] {
    LockScope lock(*_db_lock);
    if (--_checkpoint_holds != 0) return;
    // A connection closed (or opened again) since keeps its own settings.
    if (_held_connection != nullptr && _held_connection == _conn.get()) {
      sqlite3_wal_autocheckpoint(_held_connection, _held_autocheckpoint_pages);
    }
    _held_connection = nullptr;
  });
}

void SQLiteBackend::checkpoint_beside_writes() {
  if (_held_log_frames.load(std::memory_order_relaxed) < _checkpoint_frames) return;
  _held_log_frames.store(0, std::memory_order_relaxed);  // the next commit tells the log's size again
  // A connection that may not create the file: a store removed meanwhile is
  // not made again. PASSIVE waits for no reader or writer; what it cannot
  // copy now (a reader still on it) the next call copies, or the store
  // connection's own checkpoint.
  sqlite3* beside = nullptr;
  if (sqlite3_open_v2(_path.c_str(), &beside, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_exec(beside, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      sqlite_backend_vectors_logger()->debug("Checkpoint beside the writes failed: {}", sqlite3_errmsg(beside));
    }
  }
  sqlite3_close_v2(beside);
}

std::int64_t SQLiteBackend::_write_beside_checkpoint(const std::function<std::int64_t()>& write) {
  std::int64_t result = 0;
  {
    LockScope lock(*_db_lock);
    if (is_memory() || !_conn.get() || _conn.in_transaction()) return write();
    const CheckpointHold held = hold_checkpoints();
    result = write();
  }
  checkpoint_beside_writes();
  return result;
}

std::int64_t SQLiteBackend::batch_update_counters(const std::vector<CounterUpdate>& updates) {
  if (updates.empty()) return 0;
  return _write_beside_checkpoint([&] { return _write_counters(updates); });
}

std::int64_t SQLiteBackend::_write_counters(const std::vector<CounterUpdate>& updates) {
  LockScope lock(*_db_lock);
  // Inside a caller's open transaction the batch joins it and leaves the
  // commit to its owner; otherwise it is one transaction of its own.
  const bool own_transaction = !_conn.in_transaction();
  if (own_transaction) _conn.exec("BEGIN");
  try {
    std::int64_t count = 0;
    // The counter columns only: the readers take them over the body's copy
    // (counter_columns.h), so the body is not rewritten for a decay or an
    // access, and the next save of the node brings it up to date.
    for (const auto& update : updates) {
      SqlValue last = update.last_accessed.empty() ? SqlValue(std::monostate{}) : SqlValue(update.last_accessed);
      if (update.accessibility) {
        count += _conn.run("UPDATE nodes SET access_count = ?, last_accessed = ?, accessibility = ? WHERE id = ?",
                           SqlParams{update.access_count, last, *update.accessibility, update.node_id});
        continue;
      }
      count += _conn.run("UPDATE nodes SET access_count = ?, last_accessed = ? WHERE id = ?",
                         SqlParams{update.access_count, last, update.node_id});
    }
    if (own_transaction) _conn.exec("COMMIT");
    return count;
  } catch (...) {
    if (own_transaction && _conn.is_open() && _conn.in_transaction()) {
      try {
        _conn.exec("ROLLBACK");
      } catch (const std::exception& error) {
        sqlite_backend_vectors_logger()->error("counter batch rollback failed: {}", error.what());
      }
    }
    throw;
  }
}

}  // namespace vorna::storage
