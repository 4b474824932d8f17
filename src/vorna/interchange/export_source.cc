#include "vorna/interchange/export_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include <sqlite3.h>

#include "vorna/base/encoding.h"
#include "vorna/base/error.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/base/slices.h"
#include "vorna/base/thread.h"
#include "vorna/core/sealing.h"
#include "vorna/interchange/export_format.h"
#include "vorna/base/env_compat.h"
#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/storage/counter_columns.h"
#include "vorna/storage/embedding_crypto.h"
#include "vorna/storage/storage_key_source.h"

namespace vorna {

namespace {

using storage::Connection;
using storage::SqlValue;
using storage::Statement;
using storage::StorageEncryptionError;
using storage::StorageEncryptionManager;

constexpr double READ_BUSY_TIMEOUT_S = 30.0;

// A metadata value that counts as present: a row with non-empty text.
std::optional<std::string> present_meta(Connection& con, const std::string& key) {
  auto value = _meta(con, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string text_of(const SqlValue& value) { return storage::sql_as_text(value).value_or(""); }

// The text a column holds, read in place when it is text.
std::string_view text_view_of(const SqlValue& value, std::string& converted) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  converted = text_of(value);
  return converted;
}

// The map a row's data opens to (see _decode_data).
Json map_of(std::string_view text, const std::string& record_type, const std::string& record_id) {
  Json map = json_parse(text);
  if (!map.is_object()) throw WrongTypeError("the data of " + record_type + " row " + record_id + " is not a map");
  return map;
}

// What a thread that shapes many rows keeps from one row to the next: the
// openers of sealed records and vectors, each keyed once, at its first use.
// Owned by that thread; must not outlive the manager they open for.
struct RowOpeners {
  std::optional<storage::RecordOpener> record;
  std::unique_ptr<storage::BlobOpener> blob;
};

// _decode_data, opening a sealed row through `openers` when there are any:
// the same answers and errors.
Json decode_row_data(const SqlValue& raw, const StorageEncryptionManager* enc, RowOpeners* openers,
                     const std::string& record_type, const std::string& record_id) {
  if (enc == nullptr || openers == nullptr) return _decode_data(raw, enc, record_type, record_id);
  std::string converted;
  const std::string_view text = text_view_of(raw, converted);
  if (!openers->record) openers->record.emplace(*enc);
  core::SecureContent opened = openers->record->open(text, record_type, record_id);
  return map_of(opened.view().str(), record_type, record_id);
}

// The base class of the three cursors: one statement over the connection,
// prepared at the first request, its rows in id order (the id in the first
// column). When the store file turns out damaged (SQLite reports corruption,
// or a row comes back without an id) a cursor that can read one row by id
// goes on with the ids the id index still lists past the last row read;
// those that cannot be read are listed through list_skipped.
class StatementCursor : public RecordCursor {
 public:
  explicit StatementCursor(Connection& con) : _con(con) {}

  std::optional<Json> next() override {
    if (_done) return std::nullopt;
    if (!_started && !start()) return std::nullopt;
    if (_statement) {
      try {
        while (_statement->step()) {
          if (storage::sql_is_null(_statement->column(0))) throw_damage("a row read back without an id");
          _last_id = text_of(_statement->column(0));
          auto record = take(_statement->row());
          if (record) return record;
        }
        _statement.reset();
        _done = true;
        return std::nullopt;
      } catch (const storage::SqliteError& error) {
        if (!storage::is_damage_error(error) || !point_query()) throw;
        _statement.reset();
        start_recovery(error.what());
      }
    }
    return next_recovered();
  }

  // The rows of a batch are read here, one after another, and shaped into
  // lines on the workers; what they leave out is listed afterwards in row
  // order, so the lines and the list are those of next(). Past damage the
  // rows are read one by one by id, as next() reads them.
  //
  // While the workers shape one batch, this cursor reads the next one on a
  // thread of its own (the connection is then used by that thread alone),
  // and hands it out at the next call. A cursor is read either through
  // next() or through next_lines(), never both.
  std::size_t next_lines(std::string& lines, const LineBatching& batching) override {
    const std::size_t batch = std::max<std::size_t>(1, batching.batch);
    const std::size_t workers = batching.workers == 0 ? usable_cores() : batching.workers;
    std::size_t count = 0;
    if (!_started && start() && workers > 1) read_in_parts(batch, workers);
    if (_parts) {
      count = next_parts(lines);
      if (count > 0) return count;
    }
    while (count == 0) {
      if (_ahead_failure) std::rethrow_exception(std::exchange(_ahead_failure, nullptr));
      if (!_ahead) {
        if (_done) break;
        if (!_started && !start()) break;
        if (!_statement) {
          for (std::size_t taken = 0; taken < batch; ++taken) {
            auto record = next_recovered();
            if (!record) break;
            lines += _dumps(*record);
            lines += '\n';
            ++count;
          }
          continue;
        }
        _ahead = read_batch(batch);
      }
      Batch current = std::move(*_ahead);
      _ahead.reset();
      std::function<void()> read_next;
      if (!current.damage && _statement && !current.rows.empty()) {
        read_next = [this, batch] {
          try {
            _ahead = read_batch(batch);
          } catch (...) {
            _ahead_failure = std::current_exception();
          }
        };
      }
      // The rows read before the damage go out before anything the
      // recovery lists.
      count += lay_out(current.rows, lines, workers, read_next);
      if (current.damage) start_recovery(*current.damage);
    }
    return count;
  }

 protected:
  // What one row gives: its record, or the reason it is left out (listed
  // under the row's id), or neither.
  struct Shaped {
    std::optional<Json> record;
    std::optional<std::string> left_out;
  };

  // The query to run, or nothing when the table holds no records.
  virtual std::optional<std::string> query() = 0;
  // What the row (the query's columns) gives. Called from several threads
  // at once: it reads only what query() set up.
  // Rows shaped on one thread share `openers` (null for none).
  virtual Shaped shape(const storage::SqlRow& row, RowOpeners* openers) const = 0;
  // shape() laid out: the row's line (`_dumps` of its record and "\n")
  // appended to `lines` (true), or nothing appended (false), and the reason
  // the row is left out, if it is, in `left_out`. A cursor may lay its
  // records out without building them first, to the same bytes. Called as
  // shape() is; when it throws, `lines` is as it was.
  virtual bool shape_line(const storage::SqlRow& row, std::string& lines, std::optional<std::string>& left_out,
                          RowOpeners* openers) const {
    Shaped shaped = shape(row, openers);
    left_out = std::move(shaped.left_out);
    if (!shaped.record) return false;
    append_line(lines, *shaped.record);
    return true;
  }

  // Appends `_dumps(record)` and "\n" to `lines`; when it throws, `lines`
  // is as it was.
  static void append_line(std::string& lines, const Json& record) {
    const std::size_t at = lines.size();
    try {
      _dumps_append(lines, record);
    } catch (...) {
      lines.resize(at);
      throw;
    }
    lines.push_back('\n');
  }
  // The query of one row by id (the columns of query()) and the one listing
  // the ids after a given one, in order; nothing when this cursor cannot go
  // on past damage (its error then propagates).
  virtual std::optional<std::string> point_query() { return std::nullopt; }
  virtual std::string id_list_query() { return {}; }
  // The queries that let next_lines read the table in parts by id on
  // several connections: `select` is query() without its order (the
  // columns FROM the table, to which a condition on "id" and the order by
  // id are added), `ids` lists every id in order. Nothing when this cursor
  // is read on one connection only. Asked after query().
  struct PartQueries {
    std::string select;
    std::string ids;
  };
  virtual std::optional<PartQueries> part_queries() { return std::nullopt; }
  // Lists a row left out: one that shape() leaves out, or one the damaged
  // file does not give.
  virtual void list_skipped(const std::string& /*id*/, std::string /*reason*/) {}

  // Ends the reading in parts. Every cursor that may read in parts calls it
  // first thing in its destructor: the readers lay rows out through it.
  void stop_parts() noexcept { _parts.reset(); }

  Connection& _con;

 private:
  // Rows a worker takes at a time: enough that taking them costs nothing
  // beside shaping them, few enough that uneven rows even out.
  static constexpr std::size_t ROWS_PER_CHUNK = 32;

  [[noreturn]] static void throw_damage(const char* what) { throw storage::SqliteError(SQLITE_CORRUPT, SQLITE_CORRUPT, what); }

  // Prepares the query; false (and done) when the table holds no records.
  bool start() {
    _started = true;
    auto sql = query();
    if (!sql) {
      _done = true;
      return false;
    }
    _statement.emplace(_con.get(), *sql);
    return true;
  }

  // One batch of rows read in order, and the damage that ended it early.
  struct Batch {
    std::vector<storage::SqlRow> rows;
    std::optional<std::string> damage;
  };

  // Reads up to `batch` rows of the statement; at its end the statement is
  // dropped and the cursor done; damage drops it and is handed back.
  Batch read_batch(std::size_t batch) {
    Batch out;
    out.rows.reserve(batch);
    try {
      while (out.rows.size() < batch && _statement->step()) {
        if (storage::sql_is_null(_statement->column(0))) throw_damage("a row read back without an id");
        _last_id = text_of(_statement->column(0));
        out.rows.push_back(_statement->row());
      }
      if (out.rows.size() < batch) {
        _statement.reset();
        _done = true;
      }
    } catch (const storage::SqliteError& error) {
      if (!storage::is_damage_error(error) || !point_query()) throw;
      _statement.reset();
      out.damage = error.what();
    }
    return out;
  }

  std::optional<Json> take(const storage::SqlRow& row) {
    Shaped shaped = shape(row, nullptr);
    if (shaped.left_out) list_skipped(text_of(row[0]), std::move(*shaped.left_out));
    return std::move(shaped.record);
  }

  // Appends the lines of `rows` in order, shaped on up to `workers`
  // threads; answers how many.
  // `beside`, when given, runs on a thread of its own while the rows are
  // shaped, and has ended before anything is appended.
  std::size_t lay_out(const std::vector<storage::SqlRow>& rows, std::string& lines, std::size_t workers,
                      const std::function<void()>& beside = {}) {
    // Each chunk of rows is laid out into one text of its own, so a line is
    // written once where it is made and copied once more, into `lines`.
    const std::size_t chunks = (rows.size() + ROWS_PER_CHUNK - 1) / ROWS_PER_CHUNK;
    std::vector<std::string> texts(chunks);
    std::vector<std::size_t> counts(chunks, 0);
    std::vector<std::optional<std::string>> left_out(rows.size());
    std::optional<std::jthread> reader;
    if (beside) {
      reader.emplace([&beside] {
        set_thread_name("export-read");
        beside();
      });
    }
    run_in_chunks(rows.size(), workers, ROWS_PER_CHUNK, "export-rows", [&](std::size_t begin, std::size_t end) {
      const std::size_t chunk = begin / ROWS_PER_CHUNK;
      RowOpeners openers;
      for (std::size_t at = begin; at < end; ++at) {
        if (shape_line(rows[at], texts[chunk], left_out[at], &openers)) ++counts[chunk];
      }
    });
    if (reader) reader->join();
    std::size_t size = 0;
    for (const std::string& text : texts) size += text.size();
    lines.reserve(lines.size() + size);
    std::size_t count = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      for (std::size_t at = chunk * ROWS_PER_CHUNK; at < std::min(rows.size(), (chunk + 1) * ROWS_PER_CHUNK); ++at) {
        if (left_out[at]) list_skipped(text_of(rows[at][0]), std::move(*left_out[at]));
      }
      lines += texts[chunk];
      count += counts[chunk];
    }
    return count;
  }

  // ---- The table read in parts on several connections ----
  //
  // The ids are listed first, in order, and cut into parts of consecutive
  // ids; each part is read on a connection of its own and laid out by the
  // thread that read it, and the parts are handed out in order, so the lines
  // and what is listed as skipped are those of one reader. A part that
  // fails in any way (a damaged page, a row without an id, an error of a
  // row) is not handed out: the reading in parts stops there and the cursor
  // goes on from the last row handed out on its own connection, as one
  // reader, where that failure comes again and is met as it would have been
  // (damage by the recovery, anything else propagated).

  // One part of the table: the ids from `first` up to the next part's.
  struct Part {
    bool ready = false;
    std::string text;  // its lines
    std::size_t count = 0;
    std::vector<std::pair<std::string, std::string>> left_out;  // (id, reason), in row order
    std::string last_id;
    bool failed = false;
  };

  // The parts, the threads that read them and what the consumer waits on.
  // Parts are taken in order, no further than `window` ahead of the next
  // one to be handed out, so what waits in memory stays bounded.
  struct Parts {
    std::string db_path;
    bool immutable = false;  // opened as the cursor's connection is: the main file alone, as it stands
    std::string select;
    std::vector<std::string> firsts;  // the first id of each part
    std::vector<Part> parts;
    std::size_t window = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t taken = 0;   // parts begun by a reader
    std::size_t handed = 0;  // parts handed out
    std::atomic<bool> stop = false;  // also read by the readers between rows
    std::vector<std::jthread> readers;
    std::vector<std::string> spare;  // emptied texts of parts handed out, for the next parts

    ~Parts() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      readers.clear();  // joins
    }
  };

  // Sets up the reading in parts when the table can be read so: a file on
  // disk, every id text, and more than one part. Anything that goes wrong
  // here leaves the one reader as it is.
  void read_in_parts(std::size_t batch, std::size_t workers) {
    const std::optional<PartQueries> queries = part_queries();
    if (!queries) return;
    const char* file = sqlite3_db_filename(_con.get(), "main");
    if (file == nullptr || *file == '\0') return;
    // Small parts even out rows of uneven cost and keep few lines waiting.
    const std::size_t part_rows = std::min<std::size_t>(batch, 128);
    auto parts = std::make_unique<Parts>();
    parts->db_path = file;
    parts->immutable = sqlite3_uri_boolean(file, "immutable", 0) != 0;
    parts->select = queries->select;
    try {
      Statement ids(_con.get(), queries->ids);
      for (std::size_t row = 0; ids.step(); ++row) {
        SqlValue id = ids.column(0);
        // Parts are bounded by text ids; any other id is left to one reader.
        if (!std::holds_alternative<std::string>(id)) return;
        if (row % part_rows == 0) parts->firsts.push_back(std::move(std::get<std::string>(id)));
      }
    } catch (const storage::SqliteError&) {
      return;
    }
    if (parts->firsts.size() < 2) return;
    parts->parts.resize(parts->firsts.size());
    const std::size_t threads = std::min(workers, parts->firsts.size());
    parts->window = 4 * threads;
    Parts* shared = parts.get();
    for (std::size_t at = 0; at < threads; ++at) {
      try {
        parts->readers.emplace_back([this, shared, at] { read_parts(*shared, at); });
      } catch (const std::system_error&) {
        break;  // the readers started take the parts
      }
    }
    if (parts->readers.empty()) return;
    _parts = std::move(parts);
  }

  // A reader's loop: takes the next part, reads it and lays it out.
  void read_parts(Parts& parts, std::size_t number) const {
    set_thread_name("export-part" + std::to_string(number));
    std::optional<Connection> con;
    std::optional<Statement> middle;
    std::optional<Statement> last;
    RowOpeners openers;
    for (;;) {
      std::size_t at = 0;
      Part part;
      {
        std::unique_lock lock(parts.mutex);
        parts.changed.wait(lock, [&] { return parts.stop || parts.taken < parts.handed + parts.window; });
        if (parts.stop || parts.taken == parts.parts.size()) return;
        at = parts.taken++;
        if (!parts.spare.empty()) {
          part.text = std::move(parts.spare.back());
          parts.spare.pop_back();
        }
      }
      std::size_t read = 0;
      try {
        if (!con) {
          con.emplace(parts.immutable ? Connection::open_uri_read_only_one_thread(
                                            storage::read_only_uri(parts.db_path, /*immutable=*/true), READ_BUSY_TIMEOUT_S)
                                      : Connection::open_read_only_one_thread(parts.db_path, READ_BUSY_TIMEOUT_S));
        }
        const bool is_last = at + 1 == parts.firsts.size();
        std::optional<Statement>& statement = is_last ? last : middle;
        if (!statement) {
          statement.emplace(con->get(), parts.select + (is_last ? " WHERE id >= ? ORDER BY id"
                                                                  : " WHERE id >= ? AND id < ? ORDER BY id"));
        }
        statement->reset();
        statement->bind_all(is_last ? storage::sql_params(parts.firsts[at])
                                    : storage::sql_params(parts.firsts[at], parts.firsts[at + 1]));
        while (statement->step()) {
          if (storage::sql_is_null(statement->column(0))) throw_damage("a row read back without an id");
          const storage::SqlRow row = statement->row();
          ++read;
          part.last_id = text_of(row[0]);
          std::optional<std::string> left_out;
          if (shape_line(row, part.text, left_out, &openers)) ++part.count;
          if (left_out) part.left_out.emplace_back(part.last_id, std::move(*left_out));
          if (parts.stop) return;
        }
        statement->reset();
        if (read == 0) part.failed = true;  // its first id is gone: the table is not as it was listed
      } catch (...) {
        part.failed = true;
        if (middle) middle->reset();
        if (last) last->reset();
      }
      {
        std::lock_guard lock(parts.mutex);
        part.ready = true;
        parts.parts[at] = std::move(part);
      }
      parts.changed.notify_all();
    }
  }

  // Hands out the next part, waiting for it, and the ones after it while
  // they give no line; a part's text is taken over whole when `lines` is
  // empty, not copied. At the last part's end the cursor is done. A failed
  // part ends the reading in parts, and the one reader goes on from there.
  std::size_t next_parts(std::string& lines) {
    Parts& parts = *_parts;
    std::size_t count = 0;
    for (;;) {
      if (parts.handed == parts.parts.size()) {
        _parts.reset();
        _statement.reset();
        _done = true;
        return count;
      }
      Part part;
      {
        std::unique_lock lock(parts.mutex);
        if (count > 0 && !parts.parts[parts.handed].ready) return count;
        parts.changed.wait(lock, [&] { return parts.parts[parts.handed].ready; });
        part = std::move(parts.parts[parts.handed]);
        parts.parts[parts.handed] = Part{};
        if (!part.failed) ++parts.handed;
      }
      if (part.failed) {
        go_on_alone(parts.handed);
        return count;
      }
      parts.changed.notify_all();
      for (auto& [id, reason] : part.left_out) list_skipped(id, std::move(reason));
      if (lines.empty()) {
        lines.swap(part.text);
      } else {
        lines += part.text;
      }
      count += part.count;
      _last_id = part.last_id;
      // What `lines` held before goes back to the readers, emptied.
      part.text.clear();
      {
        std::lock_guard lock(parts.mutex);
        parts.spare.push_back(std::move(part.text));
      }
      if (count > 0) return count;
    }
  }

  // Stops the reading in parts before part `at` and lets the one reader go
  // on after the last row handed out (from the start when none was).
  void go_on_alone(std::size_t at) {
    const std::string select = _parts->select;
    _parts.reset();
    if (at > 0) {
      _statement.emplace(_con.get(), select + " WHERE id > ? ORDER BY id");
      _statement->bind_all(storage::sql_params(_last_id));
    }
  }

  void start_recovery(const std::string& damage) {
    _damage = damage;
    try {
      _con.execute_each_uncached(id_list_query(), storage::sql_params(_last_id), [this](storage::SqlRow&& row) {
        if (!row.empty() && !storage::sql_is_null(row[0])) _pending.push_back(text_of(row[0]));
      });
    } catch (const storage::SqliteError& error) {
      if (!storage::is_damage_error(error)) throw;
      // The ids past this point cannot even be listed: the export ends
      // with what it read, and an entry without an id tells of the rest.
      list_skipped("", "the store file is damaged: " + _damage + "; the rows after " +
                           (_last_id.empty() ? std::string("the start") : _last_id) + " could not be listed");
    }
  }

  std::optional<Json> next_recovered() {
    while (_next_pending < _pending.size()) {
      const std::string id = _pending[_next_pending++];
      std::optional<Json> record;
      bool read = false;
      try {
        Statement point(_con.get(), *point_query());
        point.bind_all(storage::sql_params(id));
        if (point.step() && !storage::sql_is_null(point.column(0))) {
          read = true;
          record = take(point.row());
        }
      } catch (const storage::SqliteError& error) {
        if (!storage::is_damage_error(error)) throw;
      }
      if (!read) list_skipped(id, "the store file is damaged: " + _damage);
      if (record) return record;
    }
    _done = true;
    return std::nullopt;
  }

  bool _started = false;
  bool _done = false;
  std::optional<Statement> _statement;
  std::unique_ptr<Parts> _parts;        // the reading in parts, while it goes on
  std::optional<Batch> _ahead;          // the batch read while the last one was shaped
  std::exception_ptr _ahead_failure;    // what reading it threw, for the next call
  std::string _last_id;
  std::string _damage;
  std::vector<std::string> _pending;  // ids listed after damage, read one by one
  std::size_t _next_pending = 0;
};

class NodeCursor final : public StatementCursor {
 public:
  NodeCursor(Connection& con, const StorageEncryptionManager* enc, bool include_embeddings, SkippedRecords& skipped)
      : StatementCursor(con), _enc(enc), _include_embeddings(include_embeddings), _skipped(skipped) {}
  ~NodeCursor() override { stop_parts(); }

 protected:
  std::optional<std::string> query() override {
    const std::set<std::string> columns = _table_columns(_con, "nodes");
    _columns = columns.count("embedding") > 0 ? "id, data, embedding, content" : "id, data, NULL, content";
    // The counter write-back writes these columns only; a store older than
    // them reads NULLs, and the body's values stand.
    for (const char* counter : {"accessibility", "access_count", "last_accessed"}) {
      _columns += columns.count(counter) > 0 ? std::string(", ") + counter : std::string(", NULL");
    }
    return "SELECT " + _columns + " FROM nodes ORDER BY id";
  }
  std::optional<std::string> point_query() override { return "SELECT " + _columns + " FROM nodes WHERE id = ?"; }
  std::string id_list_query() override { return "SELECT id FROM nodes WHERE id > ? ORDER BY id"; }
  std::optional<PartQueries> part_queries() override {
    return PartQueries{"SELECT " + _columns + " FROM nodes", "SELECT id FROM nodes ORDER BY id"};
  }
  void list_skipped(const std::string& id, std::string reason) override { _skipped.emplace_back(id, std::move(reason)); }

  // The manager opens records from several threads at once (it takes its
  // key under a shared lock and each opening keys a cipher context of its
  // own), and so does unpack_embedding through it.
  Shaped shape(const storage::SqlRow& row, RowOpeners* openers) const override {
    NodeParts parts = parts_of(row, openers);
    if (parts.left_out) return {std::nullopt, std::move(parts.left_out)};
    Json vector = nullptr;
    if (_include_embeddings) {
      if (parts.unpacked) {
        vector = Json::array();
        for (float value : *parts.unpacked) vector.push_back(static_cast<double>(value));
      } else {
        vector = std::move(parts.stored_vector);
      }
    }
    parts.map["content_embedding"] = std::move(vector);
    return {std::move(parts.map), std::nullopt};
  }

  // A node's vector is most of its line: its numbers are written straight
  // from the row's floats, without a JSON array of them made and thrown
  // away for each node.
  bool shape_line(const storage::SqlRow& row, std::string& lines, std::optional<std::string>& left_out,
                  RowOpeners* openers) const override {
    NodeParts parts = parts_of(row, openers);
    if (parts.left_out) {
      left_out = std::move(parts.left_out);
      return false;
    }
    if (!_include_embeddings || !parts.unpacked) {
      parts.map["content_embedding"] = _include_embeddings ? std::move(parts.stored_vector) : Json(nullptr);
      append_line(lines, parts.map);
      return true;
    }
    const std::size_t at = lines.size();
    try {
      append_node_line(lines, parts.map, *parts.unpacked);
    } catch (...) {
      lines.resize(at);
      throw;
    }
    return true;
  }

 private:
  // A node row before its vector goes into its record: the stored map with
  // "record" set and without "content_embedding", the vector the row's
  // column holds, and the map's own vector, which stands in when the column
  // gives none; or the reason the row is left out.
  struct NodeParts {
    Json map;
    std::optional<std::vector<float>> unpacked;
    Json stored_vector = nullptr;
    std::optional<std::string> left_out;
  };

  NodeParts parts_of(const storage::SqlRow& row, RowOpeners* openers) const {
    NodeParts parts;
    std::string id = text_of(row[0]);
    try {
      parts.map = decode_row_data(row[1], _enc, openers, "nodes", id);
    } catch (const StorageEncryptionError& error) {
      parts.left_out = error.what();
      return parts;
    } catch (const Error& error) {
      // A stored body that is not a JSON map: left out and listed, so the
      // rest of the store still exports.
      parts.left_out = error.what();
      return parts;
    }
    Json& map = parts.map;
    const SqlValue& content = row[3];
    if (!map.contains("content") && !storage::sql_is_null(content)) {
      std::string text = text_of(content);
      if (text != core::ENCRYPTED_CONTENT_SENTINEL) map["content"] = std::move(text);
    }
    if (auto it = map.find("content_embedding"); it != map.end()) {
      parts.stored_vector = std::move(*it);
      map.erase(it);
    }
    storage::take_counter_columns(map, row[4], row[5], row[6]);
    if (_include_embeddings) parts.unpacked = vector_of(row[2], openers, id);
    map["record"] = "node";
    return parts;
  }

  // The vector in the row's embedding column, as unpack_embedding reads it.
  // With `openers`, it is opened through their blob opener; a vector that
  // does not open so is read again by unpack_embedding, for its answer and
  // its warning.
  std::optional<std::vector<float>> vector_of(const SqlValue& blob, RowOpeners* openers, const std::string& id) const {
    std::string_view bytes;
    bool present = true;
    if (const auto* b = std::get_if<storage::SqlBlob>(&blob)) {
      bytes = b->bytes;
    } else if (const auto* t = std::get_if<std::string>(&blob)) {
      bytes = *t;
    } else {
      present = false;
    }
    if (openers != nullptr && present) {
      if (_enc != nullptr && !openers->blob) openers->blob = _enc->blob_opener();
      auto opened = storage::open_embedding_quietly(bytes, openers->blob.get(), id);
      if (opened) return opened;
    }
    return storage::unpack_embedding(present ? std::optional<std::string>(bytes) : std::nullopt, _enc, id);
  }

  // Appends the line `_dumps` gives for `map` with "content_embedding" set to
  // `vector` (as doubles): members in key order, each value written as it
  // would be inside the record (at the same depth, so that the depth limit
  // holds alike), the vector's numbers as json_dump writes them.
  static void append_node_line(std::string& out, Json& map, const std::vector<float>& vector) {
    map["content_embedding"] = nullptr;  // its place among the sorted keys
    auto& members = map.get_ref<Json::object_t&>();
    std::vector<Json::object_t::value_type*> sorted;
    sorted.reserve(members.size());
    for (auto& member : members) sorted.push_back(&member);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    out.push_back('{');
    for (std::size_t at = 0; at < sorted.size(); ++at) {
      const auto& [key, value] = *sorted[at];
      if (at > 0) out.push_back(',');
      _dumps_string_append(out, key);
      out.push_back(':');
      if (key == "content_embedding") {
        append_vector(out, vector);
      } else {
        _dumps_append(out, value, /*depth=*/1);
      }
    }
    out += "}\n";
  }

  // Appends the numbers of `vector` as doubles, as json_dump writes them, in
  // brackets: written in blocks on the stack, each appended whole.
  static void append_vector(std::string& out, const std::vector<float>& vector) {
    char block[4096];
    char* end = block;
    *end++ = '[';
    for (std::size_t i = 0; i < vector.size(); ++i) {
      if (end + FLOAT_REPR_MAX + 2 > block + sizeof block) {
        out.append(block, static_cast<std::size_t>(end - block));
        end = block;
      }
      if (i > 0) *end++ = ',';
      const double number = static_cast<double>(vector[i]);
      if (std::isfinite(number)) {
        end = write_finite_float_repr(end, number);
      } else {
        const std::string_view word = std::isnan(number) ? "NaN" : (number > 0 ? "Infinity" : "-Infinity");
        end = std::copy(word.begin(), word.end(), end);
      }
    }
    *end++ = ']';
    out.append(block, static_cast<std::size_t>(end - block));
  }

  const StorageEncryptionManager* _enc;
  bool _include_embeddings;
  SkippedRecords& _skipped;
  std::string _columns;
};

class EdgeCursor final : public StatementCursor {
 public:
  EdgeCursor(Connection& con, const StorageEncryptionManager* enc, SkippedRecords& skipped)
      : StatementCursor(con), _enc(enc), _skipped(skipped) {}
  ~EdgeCursor() override { stop_parts(); }

 protected:
  std::optional<std::string> query() override {
    // Every entry listed so far is a node row left out (edges are read
    // after nodes): a link to one of them would dangle in the file.
    for (const auto& [id, reason] : _skipped) {
      if (!id.empty()) _skipped_nodes.insert(id);
    }
    return "SELECT id, data FROM edges ORDER BY id";
  }
  std::optional<std::string> point_query() override { return "SELECT id, data FROM edges WHERE id = ?"; }
  std::string id_list_query() override { return "SELECT id FROM edges WHERE id > ? ORDER BY id"; }
  std::optional<PartQueries> part_queries() override {
    return PartQueries{"SELECT id, data FROM edges", "SELECT id FROM edges ORDER BY id"};
  }
  void list_skipped(const std::string& id, std::string reason) override { _skipped.emplace_back(id, std::move(reason)); }

  Shaped shape(const storage::SqlRow& row, RowOpeners* openers) const override {
    std::string id = text_of(row[0]);
    Json map;
    try {
      map = decode_row_data(row[1], _enc, openers, "edges", id);
    } catch (const StorageEncryptionError& error) {
      return {std::nullopt, error.what()};
    } catch (const Error& error) {
      return {std::nullopt, error.what()};
    }
    for (const char* end : {"source_node", "target_node"}) {
      const auto it = map.find(end);
      if (it == map.end() || !it->is_string() || !_skipped_nodes.contains(it->get_ref<const std::string&>())) continue;
      return {std::nullopt, "links to node " + it->get<std::string>() + ", which was left out"};
    }
    map["record"] = "edge";
    return {std::move(map), std::nullopt};
  }

 private:
  const StorageEncryptionManager* _enc;
  SkippedRecords& _skipped;
  std::unordered_set<std::string> _skipped_nodes;  // filled by query(), read only after
};

class TombstoneCursor final : public StatementCursor {
 public:
  using StatementCursor::StatementCursor;

 protected:
  std::optional<std::string> query() override {
    if (!_has_tombstones_table(_con)) return std::nullopt;
    return "SELECT node_id, forgotten_at FROM tombstones ORDER BY node_id";
  }

  Shaped shape(const storage::SqlRow& row, RowOpeners* /*openers*/) const override {
    Json record = Json::object();
    record["record"] = "tombstone";
    record["id"] = text_of(row[0]);
    record["forgotten_at"] = text_of(row[1]);
    return {std::move(record), std::nullopt};
  }
};

std::string decode_or_throw(std::optional<std::string> decoded, const char* what) {
  if (!decoded) throw InvalidValueError(std::string("stored ") + what + " is not valid");
  return std::move(*decoded);
}

}  // namespace

std::size_t RecordCursor::next_lines(std::string& lines, const LineBatching& batching) {
  std::size_t count = 0;
  for (const std::size_t batch = std::max<std::size_t>(1, batching.batch); count < batch; ++count) {
    auto record = next();
    if (!record) break;
    lines += _dumps(*record);
    lines += '\n';
  }
  return count;
}

UnfinishedStoreError::UnfinishedStoreError()
    : StateError("the store's first start did not finish, so it holds no memories yet") {}

void _require_finished_store(Connection& con) {
  if (!con.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'nodes'")) {
    throw UnfinishedStoreError();
  }
}

Connection _open_readonly(const std::string& db_path) {
  std::error_code ec;
  if (!std::filesystem::exists(db_path, ec)) throw FileNotFoundError("source store not found: " + db_path);
  return Connection::open_read_only(db_path, READ_BUSY_TIMEOUT_S);
}

Connection _open_readonly_uri(const std::string& uri) { return Connection::open_uri_read_only(uri, READ_BUSY_TIMEOUT_S); }

std::set<std::string> _table_columns(Connection& con, const std::string& table) {
  std::set<std::string> names;
  // PRAGMA arguments cannot be bound; the name is only ever one of the
  // store's fixed table names, quoted as an identifier all the same.
  std::string quoted = "\"";
  for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  quoted += "\"";
  for (const auto& row : con.execute_uncached("PRAGMA table_info(" + quoted + ")")) {
    if (row.size() > 1) names.insert(text_of(row[1]));
  }
  return names;
}

std::optional<std::string> _meta(Connection& con, const std::string& key) {
  auto value = con.query_value("SELECT value FROM metadata WHERE key = ?", storage::sql_params(key));
  if (!value) return std::nullopt;
  return storage::sql_as_text(*value);
}

bool _is_encrypted_source(Connection& con) { return present_meta(con, "wrapped_dek").has_value(); }

namespace {

// The passphrase a TypedSourcePassphrase holds, under its mutex.
struct TypedPassphraseSlot {
  std::mutex mutex;
  std::optional<SecureBytes> passphrase;
};

TypedPassphraseSlot& typed_passphrase_slot() {
  // Never destroyed: an unlock on another thread may outlive the statics.
  static auto& slot = *new TypedPassphraseSlot();
  return slot;
}

// A copy of the typed passphrase, when one is held.
std::optional<SecureBytes> typed_passphrase() {
  TypedPassphraseSlot& slot = typed_passphrase_slot();
  std::lock_guard guard(slot.mutex);
  if (!slot.passphrase) return std::nullopt;
  return slot.passphrase->clone();
}

}  // namespace

TypedSourcePassphrase::TypedSourcePassphrase(std::string_view passphrase) {
  TypedPassphraseSlot& slot = typed_passphrase_slot();
  std::lock_guard guard(slot.mutex);
  slot.passphrase.emplace(ByteView(passphrase));
}

TypedSourcePassphrase::~TypedSourcePassphrase() {
  TypedPassphraseSlot& slot = typed_passphrase_slot();
  std::lock_guard guard(slot.mutex);
  slot.passphrase.reset();  // wipes it
}

std::unique_ptr<StorageEncryptionManager> _unlock_source(Connection& con) {
  auto salt_hex = present_meta(con, "encryption_salt");
  auto instance_uuid = present_meta(con, "instance_uuid");
  auto wrapped_dek = present_meta(con, "wrapped_dek");
  auto wrapped_dek_recovery = present_meta(con, "wrapped_dek_recovery");
  if (!salt_hex || !wrapped_dek) {
    throw StorageEncryptionError(
        "source store looks encrypted but is missing its key envelope (salt / wrapped key), so it cannot be "
        "unlocked");
  }
  auto manager = std::make_unique<StorageEncryptionManager>();

  std::string recovery_key = read_env("VORNA_RECOVERY_KEY", std::string()).value_or("");
  if (recovery_key.empty()) recovery_key = read_env("KELO_RECOVERY_KEY", std::string()).value_or("");
  if (!recovery_key.empty()) {
    if (!wrapped_dek_recovery) {
      throw StorageEncryptionError("a recovery key was supplied but this store has no recovery-wrapped key");
    }
    manager->unlock_from_recovery(recovery_key,
                                  decode_or_throw(base64_decode(*wrapped_dek_recovery), "wrapped_dek_recovery"));
    return manager;
  }

  if (!instance_uuid) {
    throw StorageEncryptionError(
        "source store is missing its instance identifier; unlocking needs either the original machine or a "
        "recovery key");
  }
  std::string fingerprint = crypto::collect_and_hash(*instance_uuid);
  std::optional<SecureBytes> passphrase = typed_passphrase();
  if (!passphrase) passphrase = storage::resolve_storage_password(std::nullopt, /*required=*/true);
  if (!passphrase) throw StorageEncryptionError("Storage encryption enabled but VORNA_STORAGE_PASSWORD not set");
  auto envelope = storage::read_pq_envelope([&con](std::string_view key) { return _meta(con, std::string(key)); });
  std::string salt = decode_or_throw(hex_decode(*salt_hex), "encryption_salt");
  std::string wrapped = decode_or_throw(base64_decode(*wrapped_dek), "wrapped_dek");
  manager->unlock_from_password(crypto::PasswordInput::text(passphrase->view().str()), salt, fingerprint, wrapped,
                                envelope);
  return manager;
}

Json _decode_data(const SqlValue& raw, const StorageEncryptionManager* enc, const std::string& record_type,
                  const std::string& record_id) {
  std::string converted;
  const std::string_view text = text_view_of(raw, converted);
  if (enc == nullptr) return map_of(text, record_type, record_id);
  core::SecureContent opened = enc->decrypt_record(text, record_type, record_id);
  return map_of(opened.view().str(), record_type, record_id);
}

std::unique_ptr<RecordCursor> _iter_node_records(Connection& con, const StorageEncryptionManager* enc,
                                                 bool include_embeddings, SkippedRecords& skipped) {
  return std::make_unique<NodeCursor>(con, enc, include_embeddings, skipped);
}

std::unique_ptr<RecordCursor> _iter_edge_records(Connection& con, const StorageEncryptionManager* enc,
                                                 SkippedRecords& skipped) {
  return std::make_unique<EdgeCursor>(con, enc, skipped);
}

bool _has_tombstones_table(Connection& con) {
  return con.query_one("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'tombstones'").has_value();
}

std::unique_ptr<RecordCursor> _iter_tombstone_records(Connection& con) {
  return std::make_unique<TombstoneCursor>(con);
}

}  // namespace vorna
