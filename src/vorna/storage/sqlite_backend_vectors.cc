// Embedding and access-counter batches of SQLiteBackend.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "vorna/base/heap_trim.h"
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

// Where each stored node's vector goes in a read in rowid parts: the ids in
// id order, read from the id index before the rows, and each row's place
// among them by rowid. With them every part opens its vectors straight into
// their rows of one block, in id order, as the paged walk hands them out.
struct VectorPlaces {
  std::vector<std::string> ids;  // in id order
  // (rowid, place in `ids`), by rowid.
  std::vector<std::pair<std::int64_t, std::size_t>> by_rowid;

  std::optional<std::size_t> place_of(std::int64_t rowid) const {
    const auto at = std::lower_bound(by_rowid.begin(), by_rowid.end(), rowid,
                                     [](const auto& entry, std::int64_t key) { return entry.first < key; });
    if (at == by_rowid.end() || at->first != rowid) return std::nullopt;
    return at->second;
  }
};

// The places of every node of `db`'s nodes table, from its id index (rowid
// and id alone, which the index holds); nothing when an id is not a text
// (the index's order is then not the ids' byte order) or the read fails.
std::optional<VectorPlaces> read_vector_places(Connection& db) {
  VectorPlaces places;
  try {
    Statement stmt(db.get(), "SELECT rowid, id FROM nodes ORDER BY id");
    while (stmt.step()) {
      sqlite3_stmt* row = stmt.get();
      if (sqlite3_column_type(row, 1) != SQLITE_TEXT) return std::nullopt;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 1));
      places.by_rowid.emplace_back(sqlite3_column_int64(row, 0), places.ids.size());
      places.ids.emplace_back(text, size);
    }
  } catch (const SqliteError&) {
    return std::nullopt;
  }
  std::sort(places.by_rowid.begin(), places.by_rowid.end());
  return places;
}

// What a read in rowid parts found at each place.
enum class Found : std::uint8_t {
  NOTHING,   // no row with a vector (or an empty blob, passed over)
  IN_BLOCK,  // opened into its row of the block
  ASIDE,     // kept aside: a vector of another length, or a blob that did not open quietly
};

// A vector kept aside by a part, at its place.
struct AsideVector {
  std::size_t place = 0;
  std::optional<std::vector<float>> opened;  // what opening it gave quietly
  std::string blob;                          // kept only when it did not open quietly
};

// The bytes of column `index` of `stmt` as the paged walk reads them (as
// text): a text or blob in place, in `copy` otherwise.
std::string_view column_bytes(sqlite3_stmt* stmt, int index, std::string& copy) {
  const int type = sqlite3_column_type(stmt, index);
  if (type == SQLITE_BLOB || type == SQLITE_TEXT) {
    const void* bytes = sqlite3_column_blob(stmt, index);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
    return size == 0 ? std::string_view() : std::string_view(static_cast<const char*>(bytes), size);
  }
  copy = sql_as_text(column_value(stmt, index)).value_or("");
  return copy;
}

// Hands out a table's vectors one by one, the block's rows and the others
// merged by id, for a taker that does not adopt the table whole.
class TableEmbeddingCursor final : public EmbeddingTableCursor {
 public:
  TableEmbeddingCursor(EmbeddingTable table, std::stop_token stop)
      : _table(std::move(table)), _stop(std::move(stop)) {}

  std::optional<EmbeddingTable> take_table() override {
    if (_taken || _row > 0 || _other > 0) return std::nullopt;
    _taken = true;
    return std::move(_table);
  }

  std::optional<EmbeddingEntry> next() override {
    if (_taken || _stop.stop_requested()) return std::nullopt;
    const bool rows_left = _row < _table.ids.size();
    const bool others_left = _other < _table.others.size();
    if (!rows_left && !others_left) {
      _table = EmbeddingTable();
      _taken = true;
      return std::nullopt;
    }
    if (others_left && (!rows_left || _table.others[_other].first < _table.ids[_row])) {
      return std::move(_table.others[_other++]);
    }
    const float* row = _table.rows.get() + _row * _table.dimension;
    EmbeddingEntry entry{std::move(_table.ids[_row]), std::vector<float>(row, row + _table.dimension)};
    ++_row;
    return entry;
  }

 private:
  EmbeddingTable _table;
  std::stop_token _stop;
  std::size_t _row = 0;
  std::size_t _other = 0;
  bool _taken = false;
};

// A cursor that hands out nothing: for a read given up at its caller's stop.
class NoEmbeddingCursor final : public RowCursor<EmbeddingEntry> {
 public:
  std::optional<EmbeddingEntry> next() override { return std::nullopt; }
};

}  // namespace

RowCursorPtr<EmbeddingEntry> SQLiteBackend::_embeddings_by_range(const WalkOptions& options) {
  const std::stop_token stop = options.stop;
  if (!_can_scan_ranges()) return nullptr;
  // The places come from a read before the rows': the same state of the
  // file only when nothing was committed from its start to the rows' end.
  Connection control;
  std::optional<std::int64_t> version_before;
  std::optional<VectorPlaces> places;
  try {
    control = Connection::open_read_only(_path, _timeout);
    version_before = data_version(control);
    if (version_before) places = read_vector_places(control);
  } catch (const SqliteError&) {
    return nullptr;
  }
  if (!places) return nullptr;
  std::vector<std::string>& ids = places->ids;
  const std::size_t room = ids.size();
  // Rows past the stored ones, as a matrix that grows leaves ahead: the
  // first memories written after the boot go in beside the searches,
  // instead of the first of them copying every vector into a larger block
  // under the matrix's lock. They stay zeros that take no memory until a
  // vector is written there.
  const std::size_t ahead = room / 8 + 64;

  // The block of rows, made once the vectors' length is known: the store's
  // when it has one, else the first vector's that a part opens. Its pages
  // are taken as the parts write their rows.
  std::mutex block_mutex;
  std::unique_ptr<float[]> block;
  std::atomic<float*> rows{nullptr};
  std::size_t dimension = 0;
  auto make_block = [&](std::size_t length) {
    block = std::make_unique_for_overwrite<float[]>((room + ahead) * length);
    dimension = length;
    rows.store(block.get(), std::memory_order_release);
  };
  if (const std::int64_t bound = _embedding_dimension.load(); bound > 0) make_block(static_cast<std::size_t>(bound));

  struct Part {
    std::vector<AsideVector> aside;  // in rowid order
    std::int64_t plaintext = 0;
    std::int64_t rows = 0;
    std::unique_ptr<BlobOpener> opener;  // for the part's thread
  };
  std::vector<Found> found(room, Found::NOTHING);
  const bool sealing = _embedding_enc() != nullptr;
  RangeScan scan{"nodes", "id, embedding, rowid"};
  scan.where = "embedding IS NOT NULL";
  read_balanced(scan, options.threads);
  std::vector<PartState<Part>> parts(scan.parts);
  std::atomic<bool> met_vector{false};
  scan.on_part = [&](std::size_t at, std::int64_t) {
    if (sealing && !parts[at]->opener) parts[at]->opener = _embedding_enc()->blob_opener();
  };
  const bool read = _scan_ranges(scan, [&](std::size_t at, sqlite3_stmt* stmt) {
    if (stop.stop_requested()) return false;
    // A row without an id is a damaged page, and one the id index does
    // not place as the row says a damaged index: the paged walk takes over.
    if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return false;
    const auto place = places->place_of(sqlite3_column_int64(stmt, 2));
    if (!place) return false;
    const std::string& id = ids[*place];
    const auto* id_text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (std::string_view(id_text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))) != id) return false;
    Part& part = *parts[at];
    ++part.rows;
    std::string copy;
    const std::string_view blob = column_bytes(stmt, 1, copy);
    if (blob.empty()) return true;
    if (options.on_first_vector && !met_vector.load(std::memory_order_relaxed) && !met_vector.exchange(true)) {
      options.on_first_vector();
    }
    if (sealing && !is_encrypted_embedding(blob)) ++part.plaintext;
    AsideVector aside;
    aside.place = *place;
    float* into = rows.load(std::memory_order_acquire);
    if (into == nullptr) {
      aside.opened = open_embedding_quietly(blob, part.opener.get(), id);
      std::lock_guard guard(block_mutex);
      if (!block && aside.opened && !aside.opened->empty()) make_block(aside.opened->size());
      into = block.get();
      if (into != nullptr && aside.opened && aside.opened->size() == dimension) {
        std::copy(aside.opened->begin(), aside.opened->end(), into + *place * dimension);
        found[*place] = Found::IN_BLOCK;
        return true;
      }
    } else {
      OpenedInto opened = open_embedding_into(blob, part.opener.get(), id,
                                              std::span<float>(into + *place * dimension, dimension));
      if (opened.written) {
        found[*place] = Found::IN_BLOCK;
        return true;
      }
      aside.opened = std::move(opened.other);
    }
    if (!aside.opened) aside.blob = std::string(blob);
    found[*place] = Found::ASIDE;
    part.aside.push_back(std::move(aside));
    return true;
  });
  if (stop.stop_requested()) return std::make_unique<NoEmbeddingCursor>();
  if (!read) return nullptr;
  try {
    if (data_version(control) != version_before) return nullptr;
  } catch (const SqliteError&) {
    return nullptr;
  }
  control = Connection();
  places->by_rowid = {};

  std::int64_t plaintext = 0;
  std::int64_t read_rows = 0;
  for (const PartState<Part>& part : parts) {
    plaintext += part->plaintext;
    read_rows += part->rows;
  }
  std::vector<AsideVector> aside =
      join_parts(parts, [](PartState<Part>& part) -> std::vector<AsideVector>& { return part->aside; });
  std::sort(aside.begin(), aside.end(), [](const AsideVector& a, const AsideVector& b) { return a.place < b.place; });

  // In id order, as the paged walk hands them out: the store's dimension
  // is bound and each unreadable vector reported in that order. The rows
  // kept close up towards the block's start.
  EmbeddingTable table;
  table.dimension = dimension;
  std::size_t kept = 0;
  auto keep_row = [&](std::size_t place, const float* values) {
    float* row = block.get() + kept * dimension;
    if (values != row) std::memmove(row, values, dimension * sizeof(float));
    if (kept != place) ids[kept] = std::move(ids[place]);
    ++kept;
  };
  auto next_aside = aside.begin();
  for (std::size_t place = 0; place < room; ++place) {
    if (found[place] == Found::NOTHING) continue;
    if (stop.stop_requested()) return std::make_unique<NoEmbeddingCursor>();
    std::optional<std::vector<float>> vector;
    if (found[place] == Found::IN_BLOCK) {
      if (_bound_to_dimension(dimension, ids[place])) {
        keep_row(place, block.get() + place * dimension);
        continue;
      }
    } else {
      AsideVector& held = *next_aside++;
      vector = held.opened ? _bind_embedding_dimension(std::move(*held.opened), ids[place])
                           : _unpack_embedding(held.blob, ids[place]);
      held = AsideVector();
      if (vector && block && vector->size() == dimension) {
        keep_row(place, vector->data());
        continue;
      }
      if (vector) {
        table.others.emplace_back(std::move(ids[place]), std::move(*vector));
        continue;
      }
    }
    sqlite_backend_vectors_logger()->debug("Unreadable embedding blob for node {}", ids[place]);
  }
  if (plaintext > 0) {
    sqlite_backend_vectors_logger()->warn(
        "[i-0118] {} of {} stored embeddings are still PLAINTEXT on an encrypted store -- a readable "
        "semantic index of encrypted content. Run: vorna maintenance seal-embeddings",
        plaintext, read_rows);
  }
  // Rows past the kept ones hold zeros, as a matrix's spare rows do.
  if (block) zero_untouched(block.get() + kept * dimension, block.get() + (room + ahead) * dimension);
  ids.resize(kept);
  table.ids = std::move(ids);
  table.rows = std::move(block);
  table.capacity = table.rows ? room + ahead : 0;
  return std::make_unique<TableEmbeddingCursor>(std::move(table), stop);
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
int keep_wal_frames(void* state, sqlite3*, const char*, int count) {
  auto& log = *static_cast<SQLiteBackend::CommitLog*>(state);
  log.unchecked_frames.store(count, std::memory_order_relaxed);
  log.frames = count;
  return SQLITE_OK;
}

// The hook after a hold, while the log the hold left is long: it copies
// the log back (as the automatic checkpoint does, passively) only once a
// mark's worth of frames was written since, and gives the automatic
// checkpoint back once the log begins again from its start.
int checkpoint_after_hold(void* state, sqlite3* db, const char* name, int count) {
  auto& log = *static_cast<SQLiteBackend::CommitLog*>(state);
  log.unchecked_frames.store(count, std::memory_order_relaxed);
  log.frames = count;
  if (count < log.base) {
    log.after_hold = false;
    sqlite3_wal_autocheckpoint(db, log.pages);  // in place of this hook from the next commit on
    if (count >= log.pages) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }
  if (count - log.base >= log.pages) {
    sqlite3_wal_checkpoint(db, name);
    log.base = count;
  }
  return SQLITE_OK;
}

// The passes of checkpoint_beside_writes with no lock held at most, and
// the frames committed during the last of them that it copies under the
// store's lock, with the wait for that lock at most.
constexpr int BESIDE_CHECKPOINT_PASSES = 6;
constexpr int LOG_FRAMES_FINISHED_UNDER_LOCK = 256;
constexpr double LOG_RESTART_LOCK_WAIT_S = 0.05;
// A log's file larger than LOG_FILE_BOUND_HALVES halves of the store's file
// (a reader kept the log from beginning again for a while) is cut back to
// nothing once the reader has gone, at a quiet moment or not.
constexpr std::uintmax_t LOG_FILE_BOUND_HALVES = 5;
// A log's file is kept to a quarter of the store's file, or this many
// pages on a small store, once the host is quiet.
constexpr std::uintmax_t LOG_FILE_KEPT_PAGES = 256;
// The earlier policy, kept for the benchmark that measures beside it.
constexpr int EARLIER_BESIDE_CHECKPOINT_PASSES = 4;
constexpr int EARLIER_LOG_FRAMES_FINISHED_UNDER_LOCK = 1024;

// What a checkpoint of the log answered: SQLite's result, the log's size
// in frames and how many of them are in the file (fewer when a reader
// kept some out).
struct LogCheckpoint {
  int rc = SQLITE_ERROR;
  int log = 0;
  int copied = 0;
};

// A checkpoint of `mode` on `db`. Through the pragma, not
// sqlite3_wal_checkpoint_v2: a connection that has read nothing yet does
// not know the file is in WAL mode, and that call then copies nothing;
// the pragma reads the file first.
LogCheckpoint checkpoint_log(sqlite3* db, const char* mode) {
  LogCheckpoint answer;
  const std::string sql = std::string("PRAGMA wal_checkpoint(") + mode + ")";
  sqlite3_stmt* prepared = nullptr;
  answer.rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(prepared, &sqlite3_finalize);
  if (answer.rc != SQLITE_OK) return answer;
  answer.rc = sqlite3_step(statement.get());
  if (answer.rc != SQLITE_ROW) return answer;
  answer.rc = SQLITE_OK;
  answer.log = sqlite3_column_int(statement.get(), 1);
  answer.copied = sqlite3_column_int(statement.get(), 2);
  return answer;
}

// The page size of the store `db` is open on; 0 when it cannot tell.
int page_size_of(sqlite3* db) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &prepared, nullptr) != SQLITE_OK) return 0;
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(prepared, &sqlite3_finalize);
  return sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_int(statement.get(), 0) : 0;
}

// Syncs the store's main file through the handle `db` has on it: a
// descriptor of this process's own on the file, once closed, would let go
// of the locks SQLite holds on it.
void sync_main_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods) {
    return;
  }
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// The store's data version as `db` reads it: it changes whenever another
// connection commits. Nothing when it cannot be read.
std::optional<std::int64_t> data_version_of(sqlite3* db) {
  sqlite3_stmt* prepared = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &prepared, nullptr) != SQLITE_OK) return std::nullopt;
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(prepared, &sqlite3_finalize);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(statement.get(), 0);
}

// Syncs the store's log through the handle `db` has on it (once it read it).
void sync_log_file(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods) {
    return;
  }
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

}  // namespace

CheckpointHold SQLiteBackend::hold_checkpoints() {
  LockScope lock(*_db_lock);
  sqlite3* db = _conn.get();
  if (is_memory() || !db) return {};
  if (_checkpoint_holds++ == 0) {
    // The mark the connection's automatic checkpoint had, to set it back
    // (the one to give back still, when an earlier hold's hook stands in
    // for it: the connection then tells none).
    _held_autocheckpoint_pages = static_cast<int>(
        sql_as_int(_conn.query_value("PRAGMA wal_autocheckpoint").value_or(SqlValue(std::monostate{})))
            .value_or(WAL_AUTOCHECKPOINT_PAGES));
    if (_held_autocheckpoint_pages == 0 && _commit_log.after_hold && _commit_log.connection == db) {
      _held_autocheckpoint_pages = _commit_log.pages;
    }
    _commit_log.after_hold = false;
    _commit_log.frames = 0;
    _held_connection = db;
    sqlite3_wal_hook(db, &keep_wal_frames, &_commit_log);
  }
  return CheckpointHold([this] {
    LockScope lock(*_db_lock);
    if (--_checkpoint_holds != 0) return;
    // A connection closed (or opened again) since keeps its own settings.
    if (_held_connection != nullptr && _held_connection == _conn.get()) {
      const int log = _commit_log.frames;
      if (_held_autocheckpoint_pages > 0 && log >= _held_autocheckpoint_pages) {
        // The automatic checkpoint given back now would copy the log back
        // at the next commit, often one made under the graph mutex, which
        // then waits for the copy and its sync (hundreds of milliseconds
        // after a large flush), on every commit until the log begins
        // again. The frames written under the hold are copied back beside
        // the writes; the hook copies back only what comes after.
        _commit_log.after_hold = true;
        _commit_log.pages = _held_autocheckpoint_pages;
        _commit_log.base = log;
        _commit_log.connection = _held_connection;
        sqlite3_wal_hook(_held_connection, &checkpoint_after_hold, &_commit_log);
      } else {
        sqlite3_wal_autocheckpoint(_held_connection, _held_autocheckpoint_pages);
      }
    }
    _held_connection = nullptr;
  });
}

void SQLiteBackend::keep_log_within(std::int64_t pages) {
  if (is_memory()) return;
  LockScope lock(*_db_lock);
  pages = std::max<std::int64_t>(pages, 1);
  _autocheckpoint_pages = pages;
  _checkpoint_frames = pages;
  if (_checkpoint_holds > 0) {
    // The hold gives the connection this mark back as it ends.
    _held_autocheckpoint_pages = static_cast<int>(pages);
  } else {
    _conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages));
  }
}

void SQLiteBackend::checkpoint_beside_writes() {
  if (is_memory()) return;
  if (_log_restarts == LogRestarts::EARLIER) return _checkpoint_beside_writes_as_earlier();
  // The log is measured against the mark (the automatic checkpoint's, in
  // bytes); its file's own size tells of a log that grew past it (a reader
  // kept it long, or writes beside outran the copies), which no commit
  // reports once the frames have been copied.
  std::error_code unknown;
  const std::uintmax_t store_bytes = std::filesystem::file_size(_path, unknown);
  if (unknown) return;
  const std::uintmax_t log_file_bytes = std::filesystem::file_size(_path + "-wal", unknown);
  if (unknown) return;
  const auto page_bytes = static_cast<std::uintmax_t>(_page_bytes.load(std::memory_order_relaxed));
  const std::uintmax_t mark_bytes = static_cast<std::uintmax_t>(std::max<std::int64_t>(_checkpoint_frames, 1)) * page_bytes;
  const bool file_overgrown = 2 * log_file_bytes > LOG_FILE_BOUND_HALVES * std::max(mark_bytes, store_bytes);
  // A file past a quarter of the store's (or a few pages, on a small
  // store) is cut back at a quiet moment, when that costs a write beside
  // nothing but the file's truncation.
  const bool file_long = log_file_bytes > std::max<std::uintmax_t>(store_bytes / 4, LOG_FILE_KEPT_PAGES * page_bytes);
  if (_commit_log.unchecked_frames.load(std::memory_order_relaxed) < _checkpoint_frames && !file_overgrown &&
      !file_long) {
    return;
  }
  _commit_log.unchecked_frames.store(0, std::memory_order_relaxed);  // the next commit tells the log's size again
  // A connection that may not create the file: a store removed meanwhile is
  // not made again. It has no busy handler: it waits for no reader, writer
  // or other checkpoint; what it cannot copy now (a reader still on it) the
  // next call copies, or the store connection's own checkpoint.
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(_path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> beside(opened, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return;
  sqlite3_busy_timeout(beside.get(), 0);
  const auto failed = [&](const LogCheckpoint& pass) {
    if (pass.rc == SQLITE_OK) return false;
    sqlite_backend_vectors_logger()->debug("Checkpoint beside the writes failed: {}", sqlite3_errmsg(beside.get()));
    return true;
  };
  // Copying back is not enough: the log begins again from its start only
  // once all of it is in the file, and a host that writes beside (every few
  // milliseconds, under the graph mutex) commits during nearly every copy,
  // so a log copied back beside the writes alone grows by every frame
  // written, flush after flush. Once the log holds a mark's worth of
  // frames, the passes below copy with no lock held, each what was
  // committed during the one before, until one met few commits; the file
  // and the log are then synced, still with no lock held, and the store's
  // lock is taken (where no write of this process comes between the copy
  // and the log's new start) to copy the few frames committed since and
  // begin the log again. That copy syncs only what came after the syncs
  // before the lock, so a write beside waits for little; when nothing came
  // (a quiet moment) it copies and syncs nothing.
  // The store's data version before each pass: the same under the lock
  // means nothing was committed since the last pass began, so that pass
  // copied and synced the whole log.
  std::optional<std::int64_t> version = data_version_of(beside.get());
  LogCheckpoint pass = checkpoint_log(beside.get(), "PASSIVE");
  if (failed(pass)) return;
  // The pass read the file, so the connection knows its pages' size now.
  if (const int page = page_size_of(beside.get()); page > 0) _page_bytes.store(page, std::memory_order_relaxed);
  const auto bytes_of = [&](const LogCheckpoint& of) {
    return static_cast<std::uintmax_t>(std::max(of.log, 0)) *
           static_cast<std::uintmax_t>(_page_bytes.load(std::memory_order_relaxed));
  };
  if (_log_restarts == LogRestarts::NEVER) return;
  // A log short of a mark whose file is long only is cut back at a quiet
  // moment, never at a write beside's cost.
  const bool due = bytes_of(pass) >= mark_bytes || file_overgrown;
  if (!due && !file_long) return;
  bool few_met = false;
  for (int more = 1; more < BESIDE_CHECKPOINT_PASSES && !few_met; ++more) {
    if (pass.copied < pass.log) return;  // a reader keeps frames in the log: no new start now
    version = data_version_of(beside.get());
    const LogCheckpoint next = checkpoint_log(beside.get(), "PASSIVE");
    if (failed(next)) return;
    // The log began again since (another connection's writer) when it is shorter.
    few_met = next.log <= pass.log + LOG_FRAMES_FINISHED_UNDER_LOCK;
    pass = next;
  }
  // Writes beside that outpace the copies are not held up for the rest:
  // the next call tries again.
  if (!few_met || pass.copied < pass.log) return;
  // A copy that met a commit during it leaves the file unsynced (SQLite
  // syncs the file only at a copy that reaches the log's end), so the copy
  // under the lock would sync every page the passes wrote: that is done
  // here, with no lock held, and the log's frames too.
  if (due) {
    sync_log_file(beside.get());
    sync_main_file(beside.get());
  }
  // The store's lock is taken briefly and only to begin the log again: a
  // long holder (a bulk session) is not waited for, its own commits follow.
  if (!_db_lock->acquire(true, LOG_RESTART_LOCK_WAIT_S)) return;
  const std::unique_lock<InstrumentedRLock> held(*_db_lock, std::adopt_lock);
  // This thread's own open transaction keeps the log as it is; a closed
  // store's file is no longer this store's to change.
  if (!_conn.is_open() || _conn.in_transaction()) return;
  const bool quiet = version && data_version_of(beside.get()) == version;
  if (!due && !quiet) return;
  // RESTART without a busy handler: it copies what is left, then begins the
  // log again if no reader is on it; with one there it answers busy at once
  // and a later call begins the log again once the reader is gone. A long
  // file is cut back to nothing the same way (TRUNCATE): at a quiet moment
  // that costs only the truncation, and a file a long reader made overgrown
  // is cut back whatever it costs, so the room it took is given back.
  const bool truncate = file_overgrown || (quiet && file_long);
  (void)failed(checkpoint_log(beside.get(), truncate ? "TRUNCATE" : "RESTART"));
}

void SQLiteBackend::_checkpoint_beside_writes_as_earlier() {
  if (_commit_log.unchecked_frames.load(std::memory_order_relaxed) < _checkpoint_frames) return;
  _commit_log.unchecked_frames.store(0, std::memory_order_relaxed);
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(_path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> beside(opened, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return;
  sqlite3_busy_timeout(beside.get(), 0);
  LogCheckpoint pass = checkpoint_log(beside.get(), "PASSIVE");
  if (pass.rc != SQLITE_OK) return;
  bool few_met = false;
  for (int more = 1; more < EARLIER_BESIDE_CHECKPOINT_PASSES && !few_met; ++more) {
    if (pass.copied < pass.log) return;
    const LogCheckpoint next = checkpoint_log(beside.get(), "PASSIVE");
    if (next.rc != SQLITE_OK) return;
    few_met = next.log <= pass.log + EARLIER_LOG_FRAMES_FINISHED_UNDER_LOCK;
    pass = next;
  }
  if (!few_met || pass.copied < pass.log) return;
  if (!_db_lock->acquire(true, LOG_RESTART_LOCK_WAIT_S)) return;
  const std::unique_lock<InstrumentedRLock> held(*_db_lock, std::adopt_lock);
  if (_conn.in_transaction()) return;
  (void)checkpoint_log(beside.get(), "RESTART");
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
  const bool hands_over = !_db_lock->held_by_current_thread();
  return _write_beside_checkpoint([&] { return _write_counters(updates, /*stamp=*/false, hands_over); });
}

std::int64_t SQLiteBackend::_write_counters(const std::vector<CounterUpdate>& updates, bool stamp,
                                            bool hands_over) {
  LockScope lock(*_db_lock);
  // Inside a caller's open transaction the batch joins it and leaves the
  // commit to its owner; otherwise it is one transaction of its own, cut
  // where another thread waits for the lock.
  const bool own_transaction = !_conn.in_transaction();
  // A wait for another connection's write lock is said and given up at a
  // stop as a record write's is (a flush thread asked to stop waits no
  // longer for it).
  const auto begin = [&] {
    _refuse_after_lost_transaction();
    _begin_immediate_noting_waits("Access counter writes");
  };
  const auto commit = [&] {
    if (stamp) _update_last_modified();
    _conn.exec("COMMIT");
  };
  if (own_transaction) begin();
  try {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < updates.size(); ++i) {
      // A thread waiting for the lock may hold the graph mutex (a host's
      // write), with every graph user behind it: it goes in after at most
      // COUNTER_ROWS_BEFORE_HAND_OVER rows, not after the whole batch.
      if (hands_over && own_transaction && i > 0 && i % COUNTER_ROWS_BEFORE_HAND_OVER == 0 &&
          _db_lock->others_waiting()) {
        commit();
        _db_lock->hand_over();
        begin();
      }
      const CounterUpdate& update = updates[i];
      SqlValue last = update.last_accessed.empty() ? SqlValue(std::monostate{}) : SqlValue(update.last_accessed);
      // The counter columns only: the readers take them over the body's
      // copy (counter_columns.h), so the body is neither rewritten (nor,
      // sealed, opened) for a decay or an access, and the next save of the
      // node brings it up to date.
      if (update.accessibility) {
        count += _conn.run("UPDATE nodes SET access_count = ?, last_accessed = ?, accessibility = ? WHERE id = ?",
                           SqlParams{update.access_count, last, *update.accessibility, update.node_id});
        continue;
      }
      count += _conn.run("UPDATE nodes SET access_count = ?, last_accessed = ? WHERE id = ?",
                         SqlParams{update.access_count, last, update.node_id});
    }
    if (own_transaction) {
      commit();
    } else if (stamp) {
      _update_last_modified();
    }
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
