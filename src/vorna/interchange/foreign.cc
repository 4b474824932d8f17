#include "vorna/interchange/foreign.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <random>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "vorna/base/env.h"
#include "vorna/base/heap_trim.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/storage/sqlite_util.h"

namespace vorna::interchange {

namespace fs = std::filesystem;

namespace {

// ---- what each reader expects of its source ----------------------------------------

constexpr std::array<std::string_view, 10> MEM0_HISTORY_COLUMNS = {
    "id", "memory_id", "old_memory", "new_memory", "event", "created_at", "updated_at", "is_deleted", "actor_id",
    "role"};
// mem0 writes every row of one memory with the memory's first created_at
// and random ids; only updated_at moves. Within one created_at the rows
// therefore go by updated_at, the first row (whose updated_at is empty)
// first: by the instant it names (its UTC offset may change between two
// rows, after a clock change or a move to another zone, so its text is no
// order), a text that names no time before one that does, then by the text;
// then by the change (an add before an update before a delete, the words
// cleaned as _normalise_event cleans them; others count as updates), and
// only then by id.
constexpr std::string_view MEM0_HISTORY_SQL =
    "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, actor_id, role "
    "FROM history ORDER BY memory_id, created_at, "
    "CASE WHEN updated_at IS NULL OR updated_at = '' THEN 0 ELSE 1 END, vorna_instant(updated_at), updated_at, "
    "CASE lower(trim(event, char(9, 10, 11, 12, 13, 28, 29, 30, 31, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, "
    "8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))) "
    "WHEN 'add' THEN 0 WHEN 'create' THEN 0 WHEN 'insert' THEN 0 "
    "WHEN 'delete' THEN 2 WHEN 'remove' THEN 2 ELSE 1 END, id";

constexpr std::array<std::string_view, 3> TENCENTDB_TABLES = {"l1_records", "l0_conversations", "memory_audit"};
constexpr std::string_view TENCENTDB_L1_SQL =
    "SELECT record_id, content, type, priority, scene_name, session_key, session_id, team_id, task_id, user_id, "
    "agent_id, version, created_time, updated_time, metadata_json FROM l1_records ORDER BY created_time, record_id";
constexpr std::string_view TENCENTDB_GHOST_SQL =
    "SELECT record_id, MAX(updated_at_ms) AS deleted_at_ms, MAX(version) AS version FROM memory_audit WHERE layer = "
    "'L1' AND action = 'delete' AND record_id NOT IN (SELECT record_id FROM l1_records) GROUP BY record_id ORDER BY "
    "deleted_at_ms, record_id";
constexpr std::string_view TENCENTDB_L0_SQL =
    "SELECT record_id, session_key, session_id, team_id, task_id, user_id, agent_id, role, message_text, "
    "recorded_at, timestamp FROM l0_conversations ORDER BY timestamp, record_id";

constexpr std::array<std::string_view, 4> LETTA_TABLES = {"archival_passages", "messages", "block",
                                                          "block_history"};
constexpr std::string_view LETTA_BLOCK_SQL =
    "SELECT id, label, value, description, is_deleted, created_at, updated_at FROM block ORDER BY created_at, id";
constexpr std::string_view LETTA_HISTORY_SQL =
    "SELECT id, block_id, sequence_number, label, value, actor_type, actor_id, created_at FROM block_history "
    "ORDER BY block_id, sequence_number";
constexpr std::string_view LETTA_MESSAGE_SQL =
    "SELECT id, role, text, content, model, name, agent_id, conversation_id, sequence_id, is_deleted, created_at "
    "FROM messages ORDER BY sequence_id";
constexpr std::string_view LETTA_PASSAGE_SQL =
    "SELECT id, text, metadata_, tags, organization_id, archive_id, _created_by_id, is_deleted, created_at, "
    "updated_at FROM archival_passages ORDER BY created_at, id";

constexpr std::string_view TABLE_NAMES_SQL = "SELECT name FROM sqlite_master WHERE type = 'table'";

constexpr double FOREIGN_BUSY_TIMEOUT_S = 5.0;
constexpr std::string_view SWITCH_COPY_PREFIX = "vorna-switch.tmp-";

// How often, in virtual-machine steps, a running query checks the bound.
constexpr int PROGRESS_STEPS = 4000;
// The most attempts at a consistent copy of a store that is being written.
constexpr int COPY_ATTEMPTS = 3;
constexpr std::int64_t MIB = 1024 * 1024;
constexpr std::int64_t MAX_SWITCH_MB = std::int64_t{1} << 40;
// About how many bytes a parsed JSON document takes per byte of its text
// (a member or element is a value of 16 bytes with its name or slot).
constexpr std::int64_t JSON_DOCUMENT_FACTOR = 8;

// ---- values ------------------------------------------------------------------------

// A column value as the readers carry it. A blob becomes the text of its
// bytes (ill-formed UTF-8 replaced), which keeps its emptiness.
Json column_json(const storage::SqlValue& value) {
  if (std::holds_alternative<std::int64_t>(value)) return std::get<std::int64_t>(value);
  if (std::holds_alternative<double>(value)) return std::get<double>(value);
  if (std::holds_alternative<std::string>(value)) return utf8_sanitize(std::get<std::string>(value));
  if (std::holds_alternative<storage::SqlBlob>(value)) {
    const auto& bytes = std::get<storage::SqlBlob>(value).bytes;
    return utf8_sanitize(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return nullptr;
}

// Present: not null, "", 0, 0.0, false, [] or {}.
bool present(const Json& value) { return json_truthy(value); }

// The text form of a value: text itself, an integer in decimal, a real in
// its shortest round-trip form, "None" for null, anything else as Python
// would print it.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                                                   : std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return python_float_repr(value.get<double>());
  return python_repr(value);
}

std::optional<std::string> text_or_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return text_form(value);
}

std::optional<std::string> text_if_present(const Json& value) {
  if (!present(value)) return std::nullopt;
  return text_form(value);
}

const Json& member(const Json& object, std::string_view key) {
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool has_key(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

// Python's int() of a column, 0 for an empty one.
std::int64_t integer_of(const Json& value) {
  if (!present(value)) return 0;
  return json_to_int(value);
}

// ['a', 'b'] as Python writes a list of texts.
std::string name_list(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& name : names) list.push_back(name);
  return python_repr(list);
}

std::string shown(const fs::path& path) { return path_normal_text(path.string()); }

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// ---- what one parse holds ----------------------------------------------------------

// The heap a value keeps, roughly: what the bound counts for it.
std::size_t text_footprint(const std::string& text) { return text.capacity() > 15 ? text.capacity() + 16 : 0; }

std::size_t json_footprint(const Json& value) {
  std::size_t bytes = sizeof(Json);
  if (value.is_string()) {
    bytes += sizeof(std::string) + text_footprint(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    bytes += 32;
    for (const Json& item : value) bytes += json_footprint(item);
  } else if (value.is_object()) {
    bytes += 32;
    for (auto it = value.begin(); it != value.end(); ++it) {
      bytes += sizeof(std::string) + text_footprint(it.key()) + json_footprint(it.value());
    }
  }
  return bytes;
}

std::size_t record_footprint(const MemoryRecord& record) {
  std::size_t bytes = sizeof(MemoryRecord) + text_footprint(record.record_id) + text_footprint(record.text) +
                      text_footprint(record.source_system) + text_footprint(record.event) +
                      json_footprint(record.metadata);
  for (const auto* field : {&record.created_at, &record.updated_at, &record.supersedes, &record.superseded_text,
                            &record.actor}) {
    if (*field) bytes += text_footprint(**field);
  }
  return bytes;
}

// This process's resident bytes as /proc/self/statm (open at `fd`) gives
// them, or -1 when they cannot be read.
std::int64_t resident_bytes(int fd) {
  const auto bytes = resident_bytes_at(fd);
  return bytes ? static_cast<std::int64_t>(*bytes) : -1;
}

// What one parse holds, against the bound of VORNA_SWITCH_MAX_MB: the rows
// and records the parser keeps (it counts them here) and, while a query
// runs, how far the process has grown since the parse began, which takes
// in SQLite's sorting too (kept in memory, never spilled to disk). SQLite
// keeps no allocation statistics in this process, so the growth is read
// from the process's resident size. One parse, one thread.
class ReadBudget {
 public:
  explicit ReadBudget(const fs::path& source)
      : _limit(_switch_read_limit()),
        _source(shown(source)),
        _statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
        _resident_base(resident_bytes(_statm)) {}
  ~ReadBudget() {
    if (_statm >= 0) ::close(_statm);
  }
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  std::int64_t limit() const { return _limit; }

  // Counts `bytes` more held; throws ForeignStoreTooLarge past the bound.
  void hold(std::size_t bytes) {
    _held += static_cast<std::int64_t>(bytes);
    if (_held > _limit) refuse();
  }

  [[noreturn]] void refuse() const {
    throw ForeignStoreTooLarge(_source + " needs more than the " + std::to_string(_limit / MIB) +
                               " MiB one switch may hold while it reads a store (" + std::string(SWITCH_MAX_MB_ENV) +
                               "); nothing was imported. Raise " + std::string(SWITCH_MAX_MB_ENV) +
                               " to read it whole.");
  }

  // Watches the queries of `db` until it closes: a query that grows the
  // process past the bound is interrupted, and tripped() says why. No
  // single value may be longer than the bound either.
  void watch(sqlite3* db) {
    const int longest = static_cast<int>(std::min<std::int64_t>(_limit, sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1)));
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, longest);
    if (_resident_base >= 0) sqlite3_progress_handler(db, PROGRESS_STEPS, &ReadBudget::on_progress, this);
  }

  bool tripped() const { return _tripped; }

 private:
  static int on_progress(void* self) {
    auto* budget = static_cast<ReadBudget*>(self);
    const std::int64_t resident = resident_bytes(budget->_statm);
    if (resident < 0 || resident - budget->_resident_base <= budget->_limit) return 0;
    budget->_tripped = true;
    return 1;
  }

  std::int64_t _limit;
  std::string _source;
  int _statm;
  std::int64_t _resident_base;
  std::int64_t _held = 0;
  bool _tripped = false;
};

// ---- SQLite sources ----------------------------------------------------------------

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out += suffix;
  return out;
}

// Size and change time of a file, to tell whether it changed meanwhile.
std::pair<std::int64_t, std::int64_t> file_stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Removes the private copies that switches killed outright left under the
// temporary directory: each is a directory of this user's named as
// write_private_file_atomically names its temporaries, so the name tells
// whether its process is gone. A copy of a switch still running stays.
// Never throws.
void sweep_dead_switch_copies() noexcept {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(SWITCH_COPY_PREFIX) || !is_dead_writers_temporary(name)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
  }
}

// A fresh directory of mode 0700 under the temporary directory, named
// "vorna-switch.tmp-<pid>-<8 hex digits>" so that a later switch can tell a
// dead owner's copy from a running one's.
fs::path make_switch_copy_dir() {
  const fs::path tmp = fs::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    const fs::path dir =
        tmp / (std::string(SWITCH_COPY_PREFIX) + std::to_string(static_cast<long>(::getpid())) + "-" + suffix);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot make a private directory under " + tmp.string());
    }
  }
  throw std::system_error(EEXIST, std::generic_category(), "cannot make a private directory under " + tmp.string());
}

// A copy of a WAL store and its log in a fresh directory of mode 0700
// under the temporary directory, for SQLite to read and index there
// instead of beside the store. Removed (the directory and all in it) by
// remove() or at the latest by the destructor; when the process is killed
// first, by the next switch that reads an SQLite store.
class PrivateCopy {
 public:
  explicit PrivateCopy(const fs::path& source) {
    _dir = make_switch_copy_dir();
    _file = _dir / "store.db";
    // In write-ahead mode the store itself changes only when its log is
    // carried into it. A copy taken across such a change could pair the
    // store with a log of another time, so the copy is taken again until
    // the store stayed the same throughout.
    for (int attempt = 0; attempt < COPY_ATTEMPTS; ++attempt) {
      const auto before = file_stamp(source);
      fs::copy_file(source, _file, fs::copy_options::overwrite_existing);
      // A log that went meanwhile (its writer closed) was carried into the
      // store: a copy of it from an earlier attempt must not stay.
      if (fs::exists(with_suffix(source, "-wal"))) {
        fs::copy_file(with_suffix(source, "-wal"), with_suffix(_file, "-wal"), fs::copy_options::overwrite_existing);
      } else {
        fs::remove(with_suffix(_file, "-wal"));
      }
      if (file_stamp(source) == before) return;
    }
    remove();
    throw StateError(shown(source) +
                     " kept changing while it was read: close the program that writes it and run the switch again");
  }
  ~PrivateCopy() { remove(); }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;

  const fs::path& file() const { return _file; }

  void remove() noexcept {
    if (_dir.empty()) return;
    std::error_code ec;
    fs::remove_all(_dir, ec);
    _dir.clear();
  }

 private:
  fs::path _dir;
  fs::path _file;
};

// vorna_instant(text): the microseconds since the epoch of the UTC instant
// that an ISO-8601 time names, offset applied; NULL for anything else.
void sql_instant(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int size = sqlite3_value_bytes(argv[0]);
  const std::optional<Timestamp> instant =
      text != nullptr ? parse_iso(std::string_view(text, static_cast<std::size_t>(size))) : std::nullopt;
  if (instant) {
    sqlite3_result_int64(context, instant->micros());
  } else {
    sqlite3_result_null(context);
  }
}

void register_instant_function(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "vorna_instant", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                            &sql_instant, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw StateError(std::string("cannot set up the time order: ") + sqlite3_errstr(rc));
}

// One row of a query: its values, read by column name.
class ForeignRow {
 public:
  explicit ForeignRow(const std::vector<std::string>& names) : _names(names), _values(names.size()) {}
  const Json& operator[](std::string_view name) const {
    static const Json null_value = nullptr;
    for (std::size_t i = 0; i < _names.size(); ++i) {
      if (_names[i] == name) return _values[i];
    }
    return null_value;
  }
  Json object() const {
    Json row = Json::object();
    for (std::size_t i = 0; i < _names.size(); ++i) row[_names[i]] = _values[i];
    return row;
  }
  std::vector<Json>& values() { return _values; }

 private:
  const std::vector<std::string>& _names;
  std::vector<Json> _values;
};

// An outside SQLite file open for one read: read-only through its encoded
// URI, SQLite's temporary data kept in memory and every query watched by
// `budget` (which must outlive it). A WAL-mode file opens immutable when no
// log lies beside it (nothing is pending then, and nothing is created), and
// through a PrivateCopy when one does: a read-only open beside the store
// would create its -shm, or write to the one there. begin() starts the read
// transaction that all its queries share; closing ends it.
class ForeignDb {
 public:
  ForeignDb(const fs::path& path, ReadBudget& budget) : _budget(budget) {
    sweep_dead_switch_copies();
    fs::path target = path;
    bool immutable = false;
    if (storage::header_says_wal(path)) {
      std::error_code ec;
      if (fs::exists(with_suffix(path, "-wal"), ec)) {
        _copy = std::make_unique<PrivateCopy>(path);
        target = _copy->file();
      } else {
        immutable = true;
      }
    }
    _conn = storage::Connection::open_uri_read_only(storage::read_only_uri(target, immutable), FOREIGN_BUSY_TIMEOUT_S);
    _budget.watch(_conn.get());
    register_instant_function(_conn.get());
  }

  // Starts the read transaction. The first read opens the copy's log and
  // index, so the copy can leave the disk at once: SQLite keeps reading
  // the files it holds open.
  void begin() {
    _conn.exec("PRAGMA temp_store = MEMORY");
    _conn.exec("BEGIN");
    guarded([&] { _conn.query_value("SELECT count(*) FROM sqlite_master"); });
    if (_copy) _copy->remove();
  }

  // Steps `sql`, handing each row to `on_row` as it comes. Throws
  // ForeignStoreTooLarge when the bound stopped the query, else SQLite's
  // error; what `on_row` throws passes.
  template <class OnRow>
  void each_row(std::string_view sql, OnRow&& on_row) {
    guarded([&] {
      storage::Statement statement(_conn.get(), sql);
      const int columns = statement.column_count();
      std::vector<std::string> names;
      names.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(statement.get(), i);
        names.emplace_back(name != nullptr ? name : "");
      }
      ForeignRow row(names);
      while (statement.step()) {
        for (int i = 0; i < columns; ++i) row.values()[static_cast<std::size_t>(i)] = column_json(statement.column(i));
        on_row(static_cast<const ForeignRow&>(row));
      }
    });
  }

  // Every row of `sql` as an object keyed by column name, each counted as
  // held.
  std::vector<Json> rows(std::string_view sql) {
    std::vector<Json> out;
    each_row(sql, [&](const ForeignRow& row) {
      out.push_back(row.object());
      _budget.hold(json_footprint(out.back()));
    });
    return out;
  }

  std::vector<std::string> table_names() {
    std::vector<std::string> names;
    each_row(TABLE_NAMES_SQL, [&](const ForeignRow& row) { names.push_back(text_form(row["name"])); });
    return names;
  }

 private:
  template <class Body>
  void guarded(Body&& body) {
    try {
      body();
    } catch (const storage::SqliteError&) {
      if (_budget.tripped()) _budget.refuse();
      throw;
    }
  }

  ReadBudget& _budget;
  std::unique_ptr<PrivateCopy> _copy;  // declared before the connection, so it outlives it
  storage::Connection _conn;
};

template <std::size_t N>
std::vector<std::string> missing_tables(const std::vector<std::string>& found,
                                        const std::array<std::string_view, N>& wanted) {
  std::vector<std::string> missing;
  for (std::string_view name : wanted) {
    if (std::find(found.begin(), found.end(), name) == found.end()) missing.emplace_back(name);
  }
  return missing;
}

}  // namespace

std::int64_t _switch_read_limit() {
  const std::string raw = py_strip(env_get(SWITCH_MAX_MB_ENV).value_or(""));
  if (raw.empty()) return DEFAULT_SWITCH_MAX_MB * MIB;
  std::int64_t mb = 0;
  const bool digits = std::all_of(raw.begin(), raw.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && raw.size() <= 14) mb = std::stoll(raw);
  if (mb < 1 || mb > MAX_SWITCH_MB) {
    throw InvalidValueError(std::string(SWITCH_MAX_MB_ENV) + " must be a whole number of MiB from 1 to " +
                            std::to_string(MAX_SWITCH_MB) + " (got '" + raw + "')");
  }
  return mb * MIB;
}

// ---- mem0 --------------------------------------------------------------------------

std::string _normalise_event(const Json& raw) {
  std::string word = present(raw) ? text_form(raw) : std::string();
  word = unicode_lower(py_strip(word));
  if (word == "add" || word == "create" || word == "insert") return std::string(EVENT_ADD);
  if (word == "update" || word == "edit") return std::string(EVENT_UPDATE);
  if (word == "delete" || word == "remove") return std::string(EVENT_DELETE);
  return word;
}

std::vector<MemoryRecord> parse_mem0_store(const fs::path& db_path) {
  if (!regular_file_at(db_path)) throw ForeignStoreNotFound("no mem0 store at " + shown(db_path));
  ReadBudget budget(db_path);
  std::vector<MemoryRecord> records;
  std::unordered_map<std::string, std::string> previous_by_memory;
  // Each row becomes its record as it is read: the rows themselves are
  // never held. Building a record cannot fail, so the outcome is the one
  // a read of all rows first would give.
  auto add_row = [&](const ForeignRow& row) {
    std::string event = _normalise_event(row["event"]);
    bool deleted = present(row["is_deleted"]) || event == EVENT_DELETE;
    const Json& new_memory = row["new_memory"];
    std::string text = present(new_memory) ? text_form(new_memory) : std::string();
    if (text.empty() && !deleted) return;
    const Json& memory_id = row["memory_id"];
    std::string key = present(memory_id) ? text_form(memory_id) : std::string();

    MemoryRecord record;
    record.record_id = text_form(row["id"]);
    record.text = std::move(text);
    record.source_system = "mem0";
    record.event = std::move(event);
    record.created_at = text_or_none(row["created_at"]);
    record.updated_at = text_or_none(row["updated_at"]);
    if (auto it = previous_by_memory.find(key); it != previous_by_memory.end()) record.supersedes = it->second;
    record.superseded_text = text_if_present(row["old_memory"]);
    record.deleted = deleted;
    record.actor = text_if_present(row["actor_id"]);
    if (!record.actor) record.actor = text_if_present(row["role"]);
    record.metadata = Json::object();
    record.metadata["memory_id"] = key;
    record.metadata["role"] = row["role"];
    auto [slot, fresh] = previous_by_memory.try_emplace(std::move(key));
    if (fresh) budget.hold(sizeof(*slot) + 64 + text_footprint(slot->first) + text_footprint(record.record_id));
    slot->second = record.record_id;
    budget.hold(record_footprint(record));
    records.push_back(std::move(record));
  };

  ForeignDb db(db_path, budget);
  try {
    db.begin();
    db.each_row(MEM0_HISTORY_SQL, add_row);
  } catch (const storage::SqliteError& error) {
    if (std::string_view(error.kind()) != "OperationalError") throw;
    std::string columns = "(";
    for (std::size_t i = 0; i < MEM0_HISTORY_COLUMNS.size(); ++i) {
      if (i != 0) columns += ", ";
      columns += "'" + std::string(MEM0_HISTORY_COLUMNS[i]) + "'";
    }
    columns += ")";
    std::throw_with_nested(ForeignStoreInvalid(shown(db_path) +
                                               " does not carry a mem0 'history' table with the expected columns " +
                                               columns + ": " + error.what()));
  }
  return records;
}

// ---- Letta -------------------------------------------------------------------------

Json _letta_json(const Json& raw) {
  if (!raw.is_string()) return raw;
  try {
    return json_parse(raw.get<std::string>());
  } catch (const JsonError&) {
    return raw;
  }
}

std::string _letta_message_text(const Json& text, const Json& content) {
  if (present(text)) return text_form(text);
  const Json parts = _letta_json(content);
  if (!parts.is_array()) return "";
  std::string joined;
  bool first = true;
  std::size_t index = 0;
  for (const Json& part : parts) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get<std::string>() != "text") continue;
    const Json& value = member(part, "text");
    if (!present(value)) continue;
    if (!value.is_string()) {
      throw WrongTypeError("sequence item " + std::to_string(index) + ": expected str instance, " +
                           std::string(value.type_name()) + " found");
    }
    if (!first) joined += '\n';
    joined += value.get<std::string>();
    first = false;
    ++index;
  }
  return joined;
}

std::vector<MemoryRecord> parse_letta_store(const fs::path& root) {
  fs::path path = root;
  if (directory_at(root)) {
    fs::path inside = root / "sqlite.db";
    if (!regular_file_at(inside)) {
      throw ForeignStoreNotFound(shown(root) +
                                 " is a directory with no sqlite.db inside -- pass the letta sqlite file itself or "
                                 "the directory that holds it");
    }
    path = inside;
  }
  if (!regular_file_at(path)) throw ForeignStoreNotFound("no letta store at " + shown(path));

  ReadBudget budget(path);
  std::vector<Json> blocks, history, messages, passages;
  {
    ForeignDb db(path, budget);
    db.begin();
    std::vector<std::string> found = db.table_names();
    std::vector<std::string> missing = missing_tables(found, LETTA_TABLES);
    if (!missing.empty()) {
      std::sort(found.begin(), found.end());
      throw ForeignStoreInvalid(shown(path) + " is not a letta store this parser understands: missing table(s) " +
                                name_list(missing) + "; found " + name_list(found));
    }
    blocks = db.rows(LETTA_BLOCK_SQL);
    history = db.rows(LETTA_HISTORY_SQL);
    messages = db.rows(LETTA_MESSAGE_SQL);
    passages = db.rows(LETTA_PASSAGE_SQL);
  }

  std::map<std::string, std::vector<const Json*>> history_by_block;
  for (const Json& row : history) history_by_block[text_form(member(row, "block_id"))].push_back(&row);

  std::vector<MemoryRecord> records;
  auto keep = [&](MemoryRecord&& record) {
    budget.hold(record_footprint(record));
    records.push_back(std::move(record));
  };
  for (const Json& block : blocks) {
    const std::string block_id = text_form(member(block, "id"));
    const bool deleted = present(member(block, "is_deleted"));
    std::optional<std::string> previous_id;
    std::optional<std::string> previous_text;
    auto chain = history_by_block.find(block_id);
    std::size_t revisions = 0;
    if (chain != history_by_block.end()) {
      for (const Json* row : chain->second) {
        MemoryRecord record;
        record.record_id = text_form(member(*row, "id"));
        const Json& value = member(*row, "value");
        record.text = present(value) ? text_form(value) : std::string();
        record.source_system = "letta";
        record.event = std::string(revisions == 0 ? EVENT_ADD : EVENT_UPDATE);
        record.created_at = text_or_none(member(*row, "created_at"));
        record.supersedes = previous_id;
        record.superseded_text = previous_text;
        record.deleted = deleted;
        record.actor = text_if_present(member(*row, "actor_id"));
        record.metadata = Json::object();
        record.metadata["table"] = "block_history";
        record.metadata["block_id"] = block_id;
        record.metadata["label"] = member(*row, "label");
        record.metadata["sequence_number"] = member(*row, "sequence_number");
        record.metadata["actor_type"] = member(*row, "actor_type");
        record.metadata["is_current"] = false;
        previous_id = record.record_id;
        previous_text = record.text;
        keep(std::move(record));
        ++revisions;
      }
    }
    const Json& value = member(block, "value");
    std::string head_text = present(value) ? text_form(value) : std::string();
    if (revisions > 0 && previous_text && head_text == *previous_text) {
      records.back().metadata["is_current"] = true;
      continue;
    }
    MemoryRecord record;
    record.record_id = block_id;
    record.text = std::move(head_text);
    record.source_system = "letta";
    record.event = std::string(revisions == 0 ? EVENT_ADD : EVENT_UPDATE);
    record.created_at = text_or_none(member(block, "created_at"));
    record.updated_at = text_or_none(member(block, "updated_at"));
    record.supersedes = previous_id;
    record.superseded_text = previous_text;
    record.deleted = deleted;
    record.metadata = Json::object();
    record.metadata["table"] = "block";
    record.metadata["block_id"] = block_id;
    record.metadata["label"] = member(block, "label");
    record.metadata["description"] = member(block, "description");
    record.metadata["is_current"] = true;
    keep(std::move(record));
  }

  for (const Json& row : messages) {
    MemoryRecord record;
    record.record_id = text_form(member(row, "id"));
    record.text = _letta_message_text(member(row, "text"), member(row, "content"));
    record.source_system = "letta";
    record.created_at = text_or_none(member(row, "created_at"));
    record.deleted = present(member(row, "is_deleted"));
    record.actor = text_if_present(member(row, "role"));
    record.metadata = Json::object();
    record.metadata["table"] = "messages";
    for (const char* key : {"agent_id", "conversation_id", "model", "name", "sequence_id"}) {
      record.metadata[key] = member(row, key);
    }
    keep(std::move(record));
  }

  for (const Json& row : passages) {
    MemoryRecord record;
    record.record_id = text_form(member(row, "id"));
    const Json& text = member(row, "text");
    record.text = present(text) ? text_form(text) : std::string();
    record.source_system = "letta";
    record.created_at = text_or_none(member(row, "created_at"));
    record.updated_at = text_or_none(member(row, "updated_at"));
    record.deleted = present(member(row, "is_deleted"));
    record.actor = text_if_present(member(row, "_created_by_id"));
    record.metadata = Json::object();
    record.metadata["table"] = "archival_passages";
    record.metadata["archive_id"] = member(row, "archive_id");
    record.metadata["organization_id"] = member(row, "organization_id");
    record.metadata["tags"] = _letta_json(member(row, "tags"));
    record.metadata["passage_metadata"] = _letta_json(member(row, "metadata_"));
    keep(std::move(record));
  }
  return records;
}

// ---- TencentDB Agent Memory --------------------------------------------------------

namespace {

// The records of one vectors.db, counted in `budget`.
std::vector<MemoryRecord> read_tencentdb_vectors(const fs::path& db_path, ReadBudget& budget) {
  std::vector<Json> l1, ghosts, l0;
  {
    ForeignDb db(db_path, budget);
    db.begin();
    std::vector<std::string> missing = missing_tables(db.table_names(), TENCENTDB_TABLES);
    if (!missing.empty()) {
      throw ForeignStoreInvalid(shown(db_path) + " lacks expected table(s) " + name_list(missing) +
                                " -- schema drift against MemoryCore@4dca55c; re-verify before importing.");
    }
    l1 = db.rows(TENCENTDB_L1_SQL);
    ghosts = db.rows(TENCENTDB_GHOST_SQL);
    l0 = db.rows(TENCENTDB_L0_SQL);
  }

  std::vector<MemoryRecord> records;
  auto keep = [&](MemoryRecord&& record) {
    budget.hold(record_footprint(record));
    records.push_back(std::move(record));
  };
  for (const Json& row : l1) {
    const Json& raw_metadata = member(row, "metadata_json");
    Json parsed;
    try {
      parsed = json_parse(present(raw_metadata) ? text_form(raw_metadata) : std::string("{}"));
    } catch (const JsonError&) {
      parsed = Json::object();
      parsed["metadata_json_unparsed"] = raw_metadata;
    }
    const std::int64_t version = integer_of(member(row, "version"));
    MemoryRecord record;
    record.record_id = text_form(member(row, "record_id"));
    const Json& content = member(row, "content");
    record.text = present(content) ? text_form(content) : std::string();
    record.source_system = "tencentdb";
    record.event = std::string(version > 0 ? EVENT_UPDATE : EVENT_ADD);
    record.created_at = text_if_present(member(row, "created_time"));
    record.updated_at = text_if_present(member(row, "updated_time"));
    record.actor = text_if_present(member(row, "user_id"));
    record.metadata = Json::object();
    record.metadata["layer"] = "L1";
    for (const char* key :
         {"type", "priority", "scene_name", "session_key", "session_id", "team_id", "task_id", "agent_id"}) {
      record.metadata[key] = member(row, key);
    }
    record.metadata["version"] = version;
    if (present(parsed)) record.metadata["extra"] = std::move(parsed);
    keep(std::move(record));
  }
  for (const Json& row : ghosts) {
    MemoryRecord record;
    record.record_id = text_form(member(row, "record_id"));
    record.source_system = "tencentdb";
    record.event = std::string(EVENT_DELETE);
    record.deleted = true;
    record.metadata = Json::object();
    record.metadata["layer"] = "L1";
    record.metadata["version"] = integer_of(member(row, "version"));
    record.metadata["deleted_at_ms"] = integer_of(member(row, "deleted_at_ms"));
    record.metadata["from_audit"] = true;
    keep(std::move(record));
  }
  for (const Json& row : l0) {
    MemoryRecord record;
    record.record_id = text_form(member(row, "record_id"));
    const Json& message = member(row, "message_text");
    record.text = present(message) ? text_form(message) : std::string();
    record.source_system = "tencentdb";
    record.created_at = text_if_present(member(row, "recorded_at"));
    record.actor = text_if_present(member(row, "role"));
    record.metadata = Json::object();
    record.metadata["layer"] = "L0";
    for (const char* key : {"session_key", "session_id", "team_id", "task_id", "user_id", "agent_id", "timestamp"}) {
      record.metadata[key] = member(row, key);
    }
    keep(std::move(record));
  }
  return records;
}

}  // namespace

std::vector<MemoryRecord> _read_tencentdb_vectors(const fs::path& db_path) {
  ReadBudget budget(db_path);
  return read_tencentdb_vectors(db_path, budget);
}

std::vector<MemoryRecord> parse_tencentdb_store(const fs::path& root) {
  if (!directory_at(root)) throw ForeignStoreNotFound("no TencentDB store directory at " + shown(root));
  std::vector<std::pair<Json, fs::path>> candidates;
  if (regular_file_at(root / "vectors.db")) candidates.emplace_back(nullptr, root / "vectors.db");
  const fs::path instances = root / "instances";
  if (directory_at(instances)) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(instances)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      fs::path file = instances / name / "vectors.db";
      if (regular_file_at(file)) candidates.emplace_back(name, file);
    }
  }
  if (candidates.empty()) {
    throw ForeignStoreInvalid(shown(root) +
                              " has no vectors.db (root or instances/*) -- not a TencentDB-Agent-Memory data "
                              "directory (or a pre-sqlite layout this parser does not guess at). An empty result "
                              "here would be indistinguishable from an empty store.");
  }
  ReadBudget budget(root);
  std::vector<MemoryRecord> records;
  for (const auto& [instance, file] : candidates) {
    for (MemoryRecord& record : read_tencentdb_vectors(file, budget)) {
      record.metadata["instance"] = instance;
      records.push_back(std::move(record));
    }
  }
  return records;
}

// ---- supermemory -------------------------------------------------------------------

namespace {

// A key is set when present with a value Python counts as true.
bool is_set(const Json& object, std::string_view key) { return present(member(object, key)); }

// A text field as the record carries it: text as it is, another JSON kind
// as its compact JSON text.
std::string field_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_dump(value);
}

std::optional<std::string> field_or_none(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return field_text(value);
}

// The number a version value compares as. Throws WrongTypeError for a
// value that is no number (Python cannot order it against one).
double version_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  std::string digits = json_big_integer(value);
  if (!digits.empty()) return std::stod(digits);
  std::string type = value.is_string() ? "str" : value.is_array() ? "list" : value.is_object() ? "dict" : "NoneType";
  throw WrongTypeError("'<' not supported between instances of '" + type + "' and 'int'");
}

// The "version" of `object` when set, else `fallback`.
double version_or(const Json& object, double fallback) {
  return is_set(object, "version") ? version_number(member(object, "version")) : fallback;
}

std::string json_type_name(const Json& value) {
  if (value.is_string()) return "str";
  if (value.is_boolean()) return "bool";
  if (value.is_number_float()) return "float";
  if (value.is_number()) return "int";
  if (value.is_null()) return "NoneType";
  if (!json_big_integer(value).empty()) return "int";
  return "object";
}

// Where the text stops being UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = utf8_next(text, pos);
    if (cp == 0xFFFD && text.substr(start, 3) != "\xEF\xBF\xBD") return start;
  }
  return std::string_view::npos;
}

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + shown(path));
  // Only what the file held when it was checked: a file that grows while
  // it is read is not followed.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string bytes(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

void _flatten(const Json& obj, std::vector<const Json*>& out) {
  // An explicit stack: the walk's depth does not depend on the call stack.
  std::vector<const Json*> stack{&obj};
  auto push_reversed = [&stack](const Json& array) {
    for (auto it = array.rbegin(); it != array.rend(); ++it) stack.push_back(&*it);
  };
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      push_reversed(*node);
    } else if (node->is_object()) {
      const Json& entries = member(*node, "memoryEntries");
      const Json& memories = member(*node, "memories");
      if (entries.is_array()) {
        push_reversed(entries);
      } else if (memories.is_array()) {
        push_reversed(memories);
      } else {
        out.push_back(node);
      }
    } else {
      throw ForeignStoreInvalid("unexpected JSON node of type " + json_type_name(*node) + " in a supermemory export");
    }
  }
}

std::string _supermemory_classify(const Json& obj) {
  if (member(obj, "memory").is_string()) return "v4";
  for (const char* key : {"content", "summary", "status", "title"}) {
    if (has_key(obj, key)) return "v3";
  }
  std::vector<std::string> keys;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  if (keys.size() > 8) keys.resize(8);
  throw ForeignStoreInvalid("unrecognised supermemory record shape (keys: " + name_list(keys) +
                            ") -- neither a v4 memory entry (a 'memory' string) nor a v3 document "
                            "('content'/'summary'/'title'/'status')");
}

std::vector<MemoryRecord> _supermemory_v4_entry(const Json& entry) {
  const std::string head_id = is_set(entry, "id") ? text_form(member(entry, "id")) : std::string();

  std::vector<const Json*> kept;
  if (is_set(entry, "history")) {
    const Json& history = member(entry, "history");
    if (history.is_number() || history.is_boolean()) {
      throw WrongTypeError("'" + json_type_name(history) + "' object is not iterable");
    }
    // A text or an object in place of the list walks into texts, which are
    // no versions.
    if (history.is_array()) {
      for (const Json& version : history) {
        if (!version.is_object()) continue;
        std::string own = is_set(version, "id") ? text_form(member(version, "id")) : std::string();
        if (own == head_id) continue;
        kept.push_back(&version);
      }
    }
  }
  std::vector<std::pair<double, const Json*>> sorted;
  sorted.reserve(kept.size());
  for (const Json* version : kept) sorted.emplace_back(version_or(*version, 0.0), version);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<MemoryRecord> records;
  for (const auto& [key, version_ptr] : sorted) {
    const Json& version = *version_ptr;
    MemoryRecord record;
    record.record_id = text_form(member(version, "id"));
    record.text = is_set(version, "memory") ? field_text(member(version, "memory")) : std::string();
    record.source_system = "supermemory";
    record.event = std::string(version_or(version, 1.0) > 1.0 ? EVENT_UPDATE : EVENT_ADD);
    record.created_at = field_or_none(member(version, "createdAt"));
    record.updated_at = field_or_none(member(version, "updatedAt"));
    if (is_set(version, "parentMemoryId")) record.supersedes = field_text(member(version, "parentMemoryId"));
    record.deleted = is_set(version, "isForgotten");
    record.metadata = Json::object();
    record.metadata["shape"] = "v4_memory";
    record.metadata["version"] = member(version, "version");
    record.metadata["is_latest"] = member(version, "isLatest");
    record.metadata["root_memory_id"] = member(version, "rootMemoryId");
    record.metadata["from_history"] = true;
    records.push_back(std::move(record));
  }

  const Json head_version_value = is_set(entry, "version") ? member(entry, "version") : Json(1);
  const double head_version = version_number(head_version_value);
  std::optional<std::string> parent_id;
  for (const auto& [key, version_ptr] : sorted) {
    if (key < head_version) parent_id = text_form(member(*version_ptr, "id"));
  }

  static constexpr std::array<std::string_view, 12> READ = {
      "id",       "memory",   "version",   "history",     "isForgotten", "createdAt",
      "updatedAt", "isLatest", "isStatic", "isInference", "sourceCount", "documentIds"};
  Json extra = Json::object();
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    if (std::find(READ.begin(), READ.end(), it.key()) == READ.end()) extra[it.key()] = it.value();
  }

  MemoryRecord record;
  record.record_id = head_id;
  record.text = is_set(entry, "memory") ? field_text(member(entry, "memory")) : std::string();
  record.source_system = "supermemory";
  record.event = std::string(head_version > 1.0 ? EVENT_UPDATE : EVENT_ADD);
  record.created_at = field_or_none(member(entry, "createdAt"));
  record.updated_at = field_or_none(member(entry, "updatedAt"));
  record.supersedes = parent_id;
  record.deleted = is_set(entry, "isForgotten");
  record.metadata = Json::object();
  record.metadata["shape"] = "v4_memory";
  record.metadata["version"] = head_version_value;
  record.metadata["is_latest"] = member(entry, "isLatest");
  record.metadata["is_static"] = member(entry, "isStatic");
  record.metadata["is_inference"] = member(entry, "isInference");
  record.metadata["source_count"] = member(entry, "sourceCount");
  record.metadata["document_ids"] = member(entry, "documentIds");
  if (!extra.empty()) record.metadata["extra"] = std::move(extra);
  records.push_back(std::move(record));
  return records;
}

MemoryRecord _supermemory_v3_document(const Json& doc) {
  static constexpr std::array<std::string_view, 21> KNOWN = {
      "id",     "content",  "createdAt",     "updatedAt",    "userId",      "type",     "status",
      "title",  "summary",  "url",           "source",       "customId",    "containerTags",
      "connectionId", "metadata", "contentHash", "raw", "orgId", "chunkCount", "tokenCount", "ogImage"};
  MemoryRecord record;
  record.record_id = text_form(member(doc, "id"));
  record.text = is_set(doc, "content") ? field_text(member(doc, "content")) : std::string();
  record.source_system = "supermemory";
  const bool changed = is_set(doc, "createdAt") && is_set(doc, "updatedAt") &&
                       member(doc, "createdAt") != member(doc, "updatedAt");
  record.event = std::string(changed ? EVENT_UPDATE : EVENT_ADD);
  record.created_at = field_or_none(member(doc, "createdAt"));
  record.updated_at = field_or_none(member(doc, "updatedAt"));
  if (is_set(doc, "userId")) record.actor = field_text(member(doc, "userId"));
  record.metadata = Json::object();
  record.metadata["shape"] = "v3_document";
  for (const char* key : {"type", "status", "title", "summary", "url", "source"}) record.metadata[key] = member(doc, key);
  record.metadata["custom_id"] = member(doc, "customId");
  record.metadata["container_tags"] = member(doc, "containerTags");
  record.metadata["connection_id"] = member(doc, "connectionId");
  if (member(doc, "content").is_null()) record.metadata["content_absent"] = true;
  if (is_set(doc, "metadata")) record.metadata["source_metadata"] = member(doc, "metadata");
  Json extra = Json::object();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (std::find(KNOWN.begin(), KNOWN.end(), it.key()) == KNOWN.end()) extra[it.key()] = it.value();
  }
  if (!extra.empty()) record.metadata["extra"] = std::move(extra);
  return record;
}

std::vector<MemoryRecord> parse_supermemory_export(const fs::path& path) {
  if (!regular_file_at(path)) throw ForeignStoreNotFound("no supermemory export at " + shown(path));
  ReadBudget budget(path);
  {
    // The text is held whole and then as a parsed document, several times
    // its size: an export whose text alone could not be held with its
    // document is refused before it is read.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > static_cast<std::uintmax_t>(budget.limit() / JSON_DOCUMENT_FACTOR)) budget.refuse();
  }
  const std::string text = read_whole_file(path);
  budget.hold(text.capacity());
  if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw InvalidValueError("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                            std::to_string(bad) + ": invalid utf-8");
  }

  std::vector<Json> values;
  try {
    values.push_back(json_parse(text));
    budget.hold(json_footprint(values.back()));
  } catch (const JsonError&) {
    std::size_t number = 0;
    for (const std::string& line : py_splitlines(text)) {
      ++number;
      if (py_strip(line).empty()) continue;
      try {
        values.push_back(json_parse(line));
        budget.hold(json_footprint(values.back()));
      } catch (const JsonError& error) {
        throw ForeignStoreInvalid(shown(path) + ": line " + std::to_string(number) +
                                  " is neither part of a JSON document nor a JSONL record: " + error.what());
      }
    }
  }
  if (values.empty()) throw ForeignStoreInvalid(shown(path) + " holds no JSON at all");

  std::vector<const Json*> objects;
  for (const Json& value : values) _flatten(value, objects);
  std::vector<MemoryRecord> records;
  auto keep = [&](MemoryRecord&& record) {
    budget.hold(record_footprint(record));
    records.push_back(std::move(record));
  };
  for (const Json* object : objects) {
    if (_supermemory_classify(*object) == "v4") {
      for (MemoryRecord& record : _supermemory_v4_entry(*object)) keep(std::move(record));
    } else {
      keep(_supermemory_v3_document(*object));
    }
  }
  return records;
}

ForeignParser find_parser(std::string_view source) {
  for (const auto& entry : PARSERS) {
    if (entry.source == source) return entry.parse;
  }
  return nullptr;
}

}  // namespace vorna::interchange
