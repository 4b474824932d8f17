#include "vorna/interchange/importer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/encoding.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/handed_release.h"
#include "vorna/base/id_print_set.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/slices.h"
#include "vorna/base/store_lock.h"
#include "vorna/base/text.h"
#include "vorna/base/thread.h"
#include "vorna/base/uuid.h"
#include "vorna/interchange/export_reader.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/private_log_index.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/snapshot.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage_key_source.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/store_files.h"
#include "vorna/storage/unlock.h"

namespace vorna {

namespace {

namespace fs = std::filesystem;

const char* const NOT_EMPTY_MESSAGE =
    "the target store already has memories in it. Restoring needs an empty one: point --db at a new path. To bring "
    "memories in ALONGSIDE what is there, use 'vorna switch'.";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.interchange.importer");
  return instance;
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

// Whether the store at `db_path` holds a node or an edge: its rows are
// counted as they lie, sealed or not, so no key is needed. Writes nothing.
bool holds_records(const std::string& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec) || fs::file_size(db_path, ec) == 0 || ec) return false;
  try {
    auto conn = storage::open_store_read_only(db_path, 10.0);
    for (const char* table : {"nodes", "edges"}) {
      if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                          storage::SqlParams{table})) {
        continue;
      }
      if (conn.query_one(std::string("SELECT 1 FROM ") + table + " LIMIT 1")) return true;
    }
  } catch (const storage::SqliteError&) {
    storage::rethrow_store_failure(db_path);
  }
  return false;
}

std::string required_text(const Json& record, const char* key, const char* kind) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    throw InvalidValueError(std::string("a ") + kind + " record has no text \"" + key + "\"");
  }
  return it->get<std::string>();
}

// An id as the store keys it: the text of a string id, the JSON of any other.
std::string id_key(const Json& value) { return value.is_string() ? value.get<std::string>() : json_dump(value); }

std::string member_key(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? std::string("null") : id_key(*it);
}

// What the target holds before the import: nothing, a plain store, or a
// store with a key envelope. Read without writing.
struct TargetState {
  bool exists = false;
  bool has_envelope = false;
};

TargetState target_state(const std::string& db_path) {
  TargetState state;
  std::error_code ec;
  state.exists = fs::exists(db_path, ec) && fs::file_size(db_path, ec) > 0 && !ec;
  if (!state.exists) return state;
  auto conn = storage::open_store_read_only(db_path, 10.0);
  if (!conn.query_one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='metadata'")) return state;
  auto value_of = [&](const char* key) -> std::optional<std::string> {
    auto value = conn.query_value("SELECT value FROM metadata WHERE key = ?", storage::SqlParams{key});
    return value ? storage::sql_as_text(*value) : std::nullopt;
  };
  auto wrapped = value_of("wrapped_dek");
  auto encrypted = value_of("encrypted");
  state.has_envelope = (wrapped && !wrapped->empty()) || (encrypted && storage::is_encrypted_marker_value(*encrypted));
  return state;
}

std::optional<std::string> configured_passphrase(const ImportOptions& options) {
  if (options.passphrase && !options.passphrase->empty()) return options.passphrase;
  auto resolved = storage::resolve_storage_password(std::nullopt, /*required=*/false);
  if (!resolved || resolved->empty()) return std::nullopt;
  return resolved->copy_to_string();
}

// Writes the new key envelope (the rows the daemon's first boot writes) and
// the import mark in one transaction, creating the directory (0700) and the
// file (0600) when missing.
void write_envelope(const std::string& db_path, const storage::FirstBootResult& boot, const std::string& salt,
                    const std::string& instance_uuid) {
  const fs::path path(db_path);
  if (path.has_parent_path()) create_private_directories(path.parent_path());
  create_private_file(path);
  auto conn = storage::Connection::open(db_path, 30.0);
  conn.exec("PRAGMA busy_timeout=30000");
  conn.exec("CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT)");
  conn.exec("BEGIN IMMEDIATE");
  try {
    storage::MetadataEntries rows = boot.metadata_entries();
    rows.emplace_back("encryption_salt", hex_encode(salt));
    rows.emplace_back("instance_uuid", instance_uuid);
    rows.emplace_back(IMPORT_MARK_KEY, IMPORT_MARK_VALUE);
    for (const auto& [key, value] : rows) {
      conn.run("INSERT OR REPLACE INTO metadata (key, value) VALUES (?, ?)", storage::SqlParams{key, value});
    }
    for (const auto& key : storage::envelope_stale_key_deletions(boot.metadata_entries())) {
      conn.run("DELETE FROM metadata WHERE key = ?", storage::SqlParams{key});
    }
    conn.exec("COMMIT");
  } catch (...) {
    try {
      if (conn.in_transaction()) conn.exec("ROLLBACK");
    } catch (...) {
      // The connection closes below; SQLite rolls the transaction back then.
    }
    throw;
  }
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// The staged store of this run: removed however the import ends, unless it
// was put in place.
class StagedStore {
 public:
  // The staging of an import into the store at `target`.
  explicit StagedStore(const fs::path& target) : _target(target), _path(storage::import_staging_path(target)) {}
  ~StagedStore() {
    if (!_placed) throw_away();
  }
  StagedStore(const StagedStore&) = delete;
  StagedStore& operator=(const StagedStore&) = delete;
  const fs::path& path() const noexcept { return _path; }
  void placed() noexcept { _placed = true; }

  // Removes the staged store's files. The main file, which may be GBs by
  // then, is freed by its last close, not by the removal: that close is a
  // helper's, once this object is gone, which is after every connection
  // of the store is closed (they are made after it).
  void throw_away() noexcept {
    if (!_release) {
      UniqueFd file(::open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (file) _release.emplace(std::move(file));
    }
    storage::remove_import_staging(_target);
  }

 private:
  fs::path _target;
  fs::path _path;
  bool _placed = false;
  std::optional<HandedRelease> _release;
};

void fsync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw Error("could not open " + path.string() + " to flush it: " + std::strerror(errno));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) throw Error("could not flush " + path.string() + " to disk: " + std::strerror(saved));
}

// Folds the write-ahead log of the store at `path` into its main file and
// empties it, so the main file alone is the whole store; answers the
// connection, which keeps the log's files while it is open (a read-only
// reader needs them). The caller holds the store's lock.
storage::Connection settle(const fs::path& path) {
  auto conn = storage::Connection::open(path.string(), 30.0);
  conn.exec("PRAGMA busy_timeout=30000");
  conn.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  return conn;
}

// Puts the finished store at `staged` in the place of `db_path`: its log
// folded in and its file flushed, the target's side files (empty once
// settled) removed so none of them is read against the new file, then one
// rename and a flush of the directory. A cold sidecar beside the target is
// kept only with `keep_cold` (the staged store is a copy of the target, on
// its key); else one is left of an older store and goes. Throws Error or
// filesystem_error before the rename, with the target as it was (its stale
// sidecars aside); nothing after it.
void put_in_place(const fs::path& staged, const fs::path& db_path, bool keep_cold) {
  settle(staged).close();
  std::error_code ec;
  const fs::path staged_wal = with_suffix(staged, "-wal");
  if (fs::exists(staged_wal, ec) && fs::file_size(staged_wal, ec) > 0) {
    throw Error("could not fold the write-ahead log of " + staged.string() + " into the store");
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(with_suffix(staged, suffix));
  fsync_path(staged, O_RDONLY);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(with_suffix(db_path, suffix));
  if (fs::exists(with_suffix(staged, ".cold"))) {
    fs::rename(with_suffix(staged, ".cold"), with_suffix(db_path, ".cold"));
  } else if (!keep_cold) {
    fs::remove(with_suffix(db_path, ".cold"));
  }
  fs::rename(staged, db_path);
  // The store is in place now, and the run reports it: a folder that cannot
  // be flushed is only warned about.
  const fs::path folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  try {
    fsync_path(folder, O_RDONLY | O_DIRECTORY);
  } catch (const Error& error) {
    logger()->warn("{}", error.what());
  }
}

// Records a block of the writes holds: `progress` hears of them a block at
// a time, and an interrupt is seen between blocks.
constexpr std::size_t kWriteBlock = 2048;
// Records (and rows) a thread lets go of at a time.
constexpr std::size_t kReleaseChunk = 256;
// Blocks that wait between two stages of the writes: a stage runs this far
// ahead of the next, no farther. A block of parsed records holds several
// times what its rows hold.
constexpr std::size_t kRecordBlocksAhead = 1;
constexpr std::size_t kRowBlocksAhead = 2;

// One block of records read from the export, nodes' or edges'.
struct RecordBlock {
  bool edges = false;
  std::vector<Json> records;
};

// One block of rows built for the store: nodes' or edges', standing for
// `records` records of the export (every row, and the refused one after
// them when there is a refusal).
struct BuiltBlock {
  bool edges = false;
  std::size_t records = 0;
  storage::RawRows rows;
};

// Thrown in a stage once the stage after it has stopped taking.
struct WritingStopped {};

// The blocks between two stages of the writes, in order, with room for
// `room` of them; and the rows already written, handed back to be
// let go of off the writing thread.
template <class Block>
class BlockLine {
 public:
  explicit BlockLine(std::size_t room) : _room(room) {}

  // Waits for room; throws WritingStopped once the taker has stopped.
  void put(Block block) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _stopped || _blocks.size() < _room; });
    if (_stopped) throw WritingStopped{};
    _blocks.push_back(std::move(block));
    _changed.notify_all();
  }
  // The putting is over: `failure` is what ended it, null when it ended well.
  void close(std::exception_ptr failure) {
    std::lock_guard lock(_mutex);
    _closed = true;
    _failure = std::move(failure);
    _changed.notify_all();
  }
  // The next block, or nothing once the putting is over and every block
  // put has been taken, or once the taker has stopped.
  std::optional<Block> take() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _closed || _stopped || !_blocks.empty(); });
    if (_stopped || _blocks.empty()) return std::nullopt;
    Block block = std::move(_blocks.front());
    _blocks.pop_front();
    _changed.notify_all();
    return block;
  }
  // The taker takes no more: a waiting put throws, and so does every later one.
  void stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    _changed.notify_all();
  }
  std::exception_ptr failure() {
    std::lock_guard lock(_mutex);
    return _failure;
  }
  void give_back(storage::RawRows rows) {
    std::lock_guard lock(_mutex);
    _spent.push_back(std::move(rows));
  }
  // Rows written since the last call, to be let go of.
  std::vector<storage::RawRows> spent() {
    std::lock_guard lock(_mutex);
    return std::exchange(_spent, {});
  }

 private:
  const std::size_t _room;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<Block> _blocks;
  std::vector<storage::RawRows> _spent;
  std::exception_ptr _failure;
  bool _closed = false;
  bool _stopped = false;
};

// Lets go of the parsed records of a block whose rows are built (each is
// held once more in its row) and of rows already written. Letting go of
// them costs as much as building the rows, so it is spread over every core
// as well.
void release(std::span<Json> records, std::vector<storage::RawRows>& spent) {
  std::size_t spent_rows = 0;
  for (const storage::RawRows& rows : spent) spent_rows += rows.rows.size();
  run_in_chunks(std::max(records.size(), spent_rows), all_core_slice_workers(), kReleaseChunk, "import-release",
                [&](std::size_t begin, std::size_t stop) {
                  for (std::size_t i = begin; i < stop; ++i) {
                    if (i < records.size()) Json().swap(records[i]);
                    if (i >= spent_rows) continue;
                    std::size_t row = i;
                    for (storage::RawRows& rows : spent) {
                      if (row < rows.rows.size()) {
                        storage::SqlParams().swap(rows.rows[row]);
                        break;
                      }
                      row -= rows.rows.size();
                    }
                  }
                });
  spent.clear();
}

// The records of an export as they stream in, written into the store in
// blocks: nodes as they come, an edge once both its ends have come (the
// store's foreign key needs them first), and edges whose ends had not come
// by then once the whole export is read, the ones to a node the export does
// not hold (a salvage export that skipped a damaged node keeps its edges)
// dropped then. Tombstones are kept for the end.
// The writes run in three stages, each on a thread of its own: the export
// is read (and parsed) on one, the rows of its blocks are built (serialised
// and sealed on every core) on another, and the thread that opened the
// session writes them, in order; so the store's writes wait neither for
// the reading nor for the building, and the first record the store refuses
// is still the one reported.
class StreamedWrites {
 public:
  StreamedWrites(storage::SQLiteBackend& store, storage::BulkWriteSession& session, ProgressSink* progress)
      : _store(store), _session(session), _progress(progress) {}

  // Runs `feed` on a reading thread, builds the rows of what it hands on on
  // a building one and writes them here; answers the export's header. What
  // the reading or the building throws comes after every block before it
  // was written; what the writing throws (an interrupt included) stops the
  // other stages first.
  Json read(const ExportFeed& feed) {
    BlockLine<RecordBlock> unbuilt(kRecordBlocksAhead);
    BlockLine<BuiltBlock> built(kRowBlocksAhead);
    Json header;
    std::thread reader;
    std::thread builder;
    const auto stop = [&] {
      built.stop();
      unbuilt.stop();
      if (reader.joinable()) reader.join();
      if (builder.joinable()) builder.join();
      _unbuilt = nullptr;
    };
    _unbuilt = &unbuilt;
    try {
      builder = std::thread([&] {
        set_thread_name("import-build");
        build_stage(unbuilt, built);
      });
      reader = std::thread([&] {
        set_thread_name("import-read");
        try {
          header = feed([this](std::vector<ExportRecord>& batch, const Json& stated) {
            take(batch, stated);
            interruption_point();
          });
          unbuilt.close(nullptr);
        } catch (...) {
          unbuilt.close(std::current_exception());
        }
      });
    } catch (const std::system_error&) {
      stop();
      // No threads to be had: the reading builds and writes its blocks itself.
      return feed([this](std::vector<ExportRecord>& batch, const Json& stated) {
        take(batch, stated);
        interruption_point();
      });
    }
    try {
      while (std::optional<BuiltBlock> block = built.take()) {
        write_block(*block);
        built.give_back(std::move(block->rows));
      }
    } catch (...) {
      stop();
      throw;
    }
    stop();
    if (std::exception_ptr failure = built.failure()) std::rethrow_exception(failure);
    return header;
  }

  // Writes what is still held once the export has been read and checked
  // whole; answers the edges dropped. On the writing thread, after read.
  std::int64_t finish(ImportResult& result, const Json& header) {
    announce();
    write_nodes();
    std::int64_t dropped = 0;
    for (Json& edge : _waiting_edges) {
      if (ends_known(edge)) {
        _edges.push_back(std::move(edge));
        if (_edges.size() >= kWriteBlock) write_edges();
        continue;
      }
      if (dropped < 5) logger()->warn("skipping edge {}: one of its ends is not in the import", member_key(edge, "id"));
      ++dropped;
    }
    _waiting_edges.clear();
    if (dropped > 0) {
      logger()->warn("skipped {} edge(s) whose source or target is not in the import (a salvage export leaves such "
                     "nodes out)",
                     dropped);
    }
    write_edges();
    interruption_point();
    std::optional<std::string> coverage;
    if (auto it = header.find("tombstone_coverage_start"); it != header.end() && !it->is_null()) {
      coverage = it->is_string() ? it->get<std::string>() : json_dump(*it);
    }
    result.node_count = _written_nodes;
    result.edge_count = _written_edges;
    result.tombstone_count = _store.restore_tombstones(_tombstones, coverage);
    _done += static_cast<std::int64_t>(_tombstones.size());
    progress_advance(_progress, _done);
    return dropped;
  }

 private:
  // On the reading thread.
  void take(std::vector<ExportRecord>& batch, const Json& header) {
    if (!_begun) {
      _begun = true;
      for (const char* key : {"node_count", "edge_count", "tombstone_count"}) {
        auto it = header.find(key);
        if (it != header.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
          _stated += it->get<std::int64_t>();
          if (std::string_view(key) == "node_count") _node_ids = IdPrintSet(it->get<std::uint64_t>());
        }
      }
    }
    for (ExportRecord& record : batch) {
      switch (record.kind) {
        case ExportRecordKind::NODE:
          _node_ids.insert(id_print(member_key(record.value, "id")));
          _nodes.push_back(std::move(record.value));
          if (_nodes.size() >= kWriteBlock) write_nodes();
          break;
        case ExportRecordKind::EDGE:
          if (ends_known(record.value)) {
            _edges.push_back(std::move(record.value));
            if (_edges.size() >= kWriteBlock) write_edges();
          } else {
            _waiting_edges.push_back(std::move(record.value));
          }
          break;
        case ExportRecordKind::TOMBSTONE:
          _tombstones.emplace_back(required_text(record.value, "id", "tombstone"),
                                   required_text(record.value, "forgotten_at", "tombstone"));
          break;
      }
    }
  }

  bool ends_known(const Json& edge) const {
    return _node_ids.contains(id_print(member_key(edge, "source_node"))) &&
           _node_ids.contains(id_print(member_key(edge, "target_node")));
  }

  // The writing thread's first word to `progress`, with the records the
  // header states.
  void announce() {
    if (_announced) return;
    _announced = true;
    progress_begin(_progress, "writing the new store", _stated);
  }

  void write_nodes() {
    if (_nodes.empty()) return;
    send_blocks(_nodes, false);
  }

  void write_edges() {
    if (_edges.empty()) return;
    // An edge's ends are written before it.
    write_nodes();
    send_blocks(_edges, true);
  }

  // Hands `records` to the building stage a block at a time, or builds
  // and writes each block here when there is no such stage. `records` is
  // consumed.
  void send_blocks(std::vector<Json>& records, bool edges) {
    for (std::size_t at = 0; at < records.size(); at += kWriteBlock) {
      const std::size_t end = std::min(records.size(), at + kWriteBlock);
      if (_unbuilt != nullptr) {
        RecordBlock block{edges, {}};
        block.records.reserve(end - at);
        std::move(records.begin() + static_cast<std::ptrdiff_t>(at), records.begin() + static_cast<std::ptrdiff_t>(end),
                  std::back_inserter(block.records));
        _unbuilt->put(std::move(block));
        continue;
      }
      const std::span<Json> block(records.data() + at, end - at);
      BuiltBlock built{edges, block.size(), build(edges, block)};
      release(block, _spent);
      write_block(built);
      _spent.push_back(std::move(built.rows));
    }
    records.clear();
  }

  storage::RawRows build(bool edges, std::span<const Json> records) const {
    return edges ? _store.raw_edge_rows(records) : _store.raw_node_rows(records);
  }

  // The building stage: the rows of each block the reading hands on, built
  // in order and handed to the writing thread.
  void build_stage(BlockLine<RecordBlock>& unbuilt, BlockLine<BuiltBlock>& built) {
    try {
      while (std::optional<RecordBlock> block = unbuilt.take()) {
        BuiltBlock rows{block->edges, block->records.size(), build(block->edges, block->records)};
        std::vector<storage::RawRows> spent = built.spent();
        release(block->records, spent);
        built.put(std::move(rows));
      }
      built.close(unbuilt.failure());
    } catch (const WritingStopped&) {
      unbuilt.stop();
    } catch (...) {
      unbuilt.stop();
      built.close(std::current_exception());
    }
  }

  // On the writing thread.
  void write_block(const BuiltBlock& block) {
    announce();
    const std::int64_t written =
        block.edges ? _session.write_raw_edge_rows(block.rows) : _session.write_raw_node_rows(block.rows);
    (block.edges ? _written_edges : _written_nodes) += written;
    _done += static_cast<std::int64_t>(block.records);
    progress_advance(_progress, _done);
    interruption_point();
  }

  storage::SQLiteBackend& _store;
  storage::BulkWriteSession& _session;
  ProgressSink* _progress;
  BlockLine<RecordBlock>* _unbuilt = nullptr;  // while the export is read on a thread of its own
  bool _begun = false;
  bool _announced = false;
  std::int64_t _stated = 0;
  std::int64_t _done = 0;
  std::int64_t _written_nodes = 0;
  std::int64_t _written_edges = 0;
  IdPrintSet _node_ids;  // as prints, so that a million are not held as text
  std::vector<Json> _nodes;
  std::vector<Json> _edges;
  std::vector<Json> _waiting_edges;
  std::vector<storage::TombstoneEntry> _tombstones;
  std::vector<storage::RawRows> _spent;  // written here, to be let go of with the next block
};

}  // namespace

Json ImportResult::to_json() const {
  Json out = Json::object();
  out["node_count"] = node_count;
  out["edge_count"] = edge_count;
  out["tombstone_count"] = tombstone_count;
  if (dangling_edges_skipped != 0) out["dangling_edges_skipped"] = dangling_edges_skipped;
  out["target_backend"] = target_backend;
  if (recovery_key) out["recovery_key"] = *recovery_key;
  return out;
}

ImportResult import_store(const std::string& db_path, const std::string& in_path, const ImportOptions& options) {
  // A file that is refused is refused before anything is created; the
  // writing read checks it once more, so a file changed between the two
  // leaves nothing either.
  _stream_export_file(in_path, {}, options.progress);
  return import_streamed_file(db_path, in_path, options);
}

ImportResult import_streamed_file(const std::string& db_path, const std::string& in_path,
                                  const ImportOptions& options) {
  return import_streamed(
      db_path, [&in_path](const ExportStreamReader::Sink& sink) { return _stream_export_file(in_path, sink); },
      options);
}

ImportResult import_file_in_one_pass(const std::string& db_path, const std::string& in_path,
                                     const ImportOptions& options) {
  try {
    return import_streamed_file(db_path, in_path, options);
  } catch (const InterruptedError&) {
    throw;
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // The file's own refusal, when it has one, is the one to report.
    _stream_export_file(in_path, {});
    std::rethrow_exception(failure);
  }
}

ImportResult import_verified(const std::string& db_path, VerifiedExport content, const ImportOptions& options) {
  return import_streamed(
      db_path,
      [&content](const ExportStreamReader::Sink& sink) {
        for (auto [kind, records] : {std::pair{ExportRecordKind::NODE, &content.nodes},
                                     std::pair{ExportRecordKind::EDGE, &content.edges},
                                     std::pair{ExportRecordKind::TOMBSTONE, &content.tombstones}}) {
          for (std::size_t at = 0; at < records->size(); at += kWriteBlock) {
            std::vector<ExportRecord> batch;
            const std::size_t end = std::min(records->size(), at + kWriteBlock);
            batch.reserve(end - at);
            for (std::size_t i = at; i < end; ++i) batch.push_back({kind, std::move((*records)[i])});
            sink(batch, content.header);
          }
          records->clear();
        }
        return content.header;
      },
      options);
}

void check_import_target(const std::string& db_path) {
  if (const auto owner = storage::store_owning_side_file(db_path)) {
    throw ImportRefused(db_path + " is one of the files of the store " + owner->string() +
                        ": a store written there would damage that one. Restoring needs a store of its own: point "
                        "--db at a new path. Nothing was written.");
  }
  storage::check_store_file(db_path);
  if (holds_records(db_path)) throw ExportFileError(NOT_EMPTY_MESSAGE);
}

ImportResult import_streamed(const std::string& db_path, const ExportFeed& feed, const ImportOptions& options) {
  // Every refusal comes before anything is created or written, and those of
  // the target before any key is derived or asked for.
  check_import_target(db_path);
  const TargetState target = target_state(db_path);
  std::optional<std::string> passphrase = configured_passphrase(options);
  SecureBytes wipe_passphrase;  // takes the text once it is used, so it is wiped however this ends
  const bool allow_plaintext = options.allow_plaintext || storage::_truthy(env_get(storage::ENV_ALLOW_PLAINTEXT));
  if (!passphrase) {
    if (target.has_envelope) {
      throw ImportRefused(db_path + " is encrypted: its passphrase is needed to write into it. Set "
                          "VORNA_STORAGE_PASSWORD (or a key command) and run this again.");
    }
    if (!allow_plaintext) {
      throw ImportRefused(std::string(NEEDS_PASSPHRASE_MESSAGE));
    }
  } else if (utf8_length(*passphrase) < storage::STORAGE_MIN_PASSWORD_LENGTH) {
    secure_zero(passphrase->data(), passphrase->size());
    throw ImportRefused("the passphrase must be at least " + std::to_string(storage::STORAGE_MIN_PASSWORD_LENGTH) +
                        " characters. Nothing was written.");
  }
  // A daemon serving this store (or a second import) holds its lock.
  StoreLock store_lock = [&] {
    try {
      return StoreLock::acquire(db_path);
    } catch (const StoreLockedError& error) {
      throw ImportRefused(std::string(error.what()) + ". Stop it first; nothing was written.");
    }
  }();
  // Again under the lock: a daemon may have written into it meanwhile.
  if (target.exists && holds_records(db_path)) throw ExportFileError(NOT_EMPTY_MESSAGE);

  ImportResult result;

  // The new store is built under another name and put in place at the end,
  // so a run that stops anywhere before leaves the target as it was and
  // shows no key. Holding the target's lock, this run is its only writer:
  // a staged store found now was left by a run that is gone. Through a
  // link, the file it names is the one replaced (and locked).
  std::error_code link_error;
  const fs::path target_path =
      fs::is_symlink(db_path, link_error) ? fs::canonical(db_path) : fs::path(db_path);
  StagedStore staged(target_path);
  storage::sweep_dead_import_staging(target_path, /*lock_held=*/true);
  const std::string staged_path = staged.path().string();
  if (target.exists) {
    // An empty store is filled as it is (its own key, its tombstones and
    // metadata): the copy starts from all of it.
    storage::Connection settled = settle(target_path);
    storage::snapshot_store(target_path, staged.path());
    settled.close();
  }

  std::unique_ptr<storage::SQLiteBackend> store;
  std::optional<std::string> new_recovery_key;
  if (passphrase) {
    wipe_passphrase = SecureBytes::take(*passphrase);
    const auto password = crypto::PasswordInput::text(wipe_passphrase.view().str());
    std::shared_ptr<storage::StorageEncryptionManager> manager;
    if (target.has_envelope) {
      // An empty encrypted store (a first boot): its own key opens it, and
      // it keeps its recovery key.
      manager = storage::unlock_from_db_metadata(staged_path, password);
    } else {
      manager = std::make_shared<storage::StorageEncryptionManager>();
      const std::string salt = manager->generate_salt();
      const std::string instance_uuid = uuid4();
      const std::string fingerprint = crypto::collect_and_hash(instance_uuid);
      storage::FirstBootResult boot = manager->first_boot_setup(password, salt, fingerprint);
      write_envelope(staged_path, boot, salt, instance_uuid);
      new_recovery_key = boot.recovery_key_display;
    }
    store = storage::EncryptedSQLiteBackend::open(staged_path, std::move(manager));
    result.target_backend = "encrypted_sqlite";
  } else {
    create_private_file(staged.path());
    store = storage::SQLiteBackend::open(staged_path);
    result.target_backend = "sqlite";
  }

  {
    CloseOnExit close_store{*store};
    refuse_unless_empty(*store);
    // One outer transaction: the records are written straight on it and the
    // tombstones nest in it as a savepoint, so a failing record leaves
    // nothing to put in place.
    store->bulk_fill_session(
        [&](storage::BulkWriteSession& session) {
          interruption_point();
          StreamedWrites writes(*store, session, options.progress);
          const Json header = writes.read(feed);
          result.dangling_edges_skipped = writes.finish(result, header);
          store->set_meta_value(std::string(IMPORT_MARK_KEY), std::string(IMPORT_MARK_VALUE));
          // A plaintext store written here was asked for explicitly: the gate
          // records that choice, never an inherited default.
          if (!passphrase) store->set_meta_value(std::string(storage::PLAINTEXT_ACK_KEY), "1");
        },
        [&staged] { staged.throw_away(); });
    store->close();
  }
  // The last point where an interrupt ends the import: past it the store
  // is put in place and the run reports it.
  interruption_point();
  put_in_place(staged.path(), target_path, /*keep_cold=*/target.has_envelope);
  staged.placed();
  // Only now does the key open a store at the path the caller reports.
  if (new_recovery_key) {
    result.recovery_key = new_recovery_key;
    if (options.show_recovery_key) options.show_recovery_key(*new_recovery_key);
  }
  return result;
}

}  // namespace vorna
