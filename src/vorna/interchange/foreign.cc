#include "vorna/interchange/foreign.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "vorna/base/text.h"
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
// first, then by the change (an add before an update before a delete, the
// words cleaned as _normalise_event cleans them; others count as updates),
// and only then by id.
constexpr std::string_view MEM0_HISTORY_SQL =
    "SELECT id, memory_id, old_memory, new_memory, event, created_at, updated_at, is_deleted, actor_id, role "
    "FROM history ORDER BY memory_id, created_at, "
    "CASE WHEN updated_at IS NULL OR updated_at = '' THEN 0 ELSE 1 END, updated_at, "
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

// ---- SQLite sources ----------------------------------------------------------------

// The rows of one query, each an object keyed by column name.
std::vector<Json> query_rows(storage::Connection& conn, std::string_view sql) {
  storage::Statement statement(conn.get(), sql);
  const int columns = statement.column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(statement.get(), i);
    names.emplace_back(name != nullptr ? name : "");
  }
  std::vector<Json> rows;
  while (statement.step()) {
    Json row = Json::object();
    for (int i = 0; i < columns; ++i) row[names[static_cast<std::size_t>(i)]] = column_json(statement.column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> table_names(storage::Connection& conn) {
  std::vector<std::string> names;
  for (const Json& row : query_rows(conn, TABLE_NAMES_SQL)) names.push_back(text_form(member(row, "name")));
  return names;
}

template <std::size_t N>
std::vector<std::string> missing_tables(const std::vector<std::string>& found,
                                        const std::array<std::string_view, N>& wanted) {
  std::vector<std::string> missing;
  for (std::string_view name : wanted) {
    if (std::find(found.begin(), found.end(), name) == found.end()) missing.emplace_back(name);
  }
  return missing;
}

// Whether the file's header says WAL (write and read versions 2).
bool header_says_wal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 20> header{};
  if (!in.read(header.data(), header.size())) return false;
  return header[18] == 2 && header[19] == 2;
}

// A read transaction over an opened source; closing the connection ends it.
void begin_read(storage::Connection& conn) { conn.exec("BEGIN"); }

}  // namespace

std::string _read_only_uri(const fs::path& path, bool immutable) {
  const std::string text = path.string();
  std::string uri = "file:";
  // An absolute path goes behind an empty authority, so that a path that
  // begins with "//" is not read as a host name.
  if (!text.empty() && text.front() == '/') uri += "//";
  for (char c : text) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3f";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  uri += "?mode=ro";
  if (immutable) uri += "&immutable=1";
  return uri;
}

storage::Connection _open_foreign_sqlite(const fs::path& path) {
  // A read-only open of a WAL file creates its -wal and -shm when they are
  // missing. With no -wal nothing is pending, so an immutable open reads
  // the same rows and creates nothing; with a -wal the plain read-only open
  // is needed to see what it holds.
  std::error_code ec;
  fs::path wal = path;
  wal += "-wal";
  const bool immutable = header_says_wal(path) && !fs::exists(wal, ec);
  return storage::Connection::open_uri_read_only(_read_only_uri(path, immutable), FOREIGN_BUSY_TIMEOUT_S);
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
  std::vector<Json> rows;
  {
    storage::Connection conn = _open_foreign_sqlite(db_path);
    try {
      begin_read(conn);
      rows = query_rows(conn, MEM0_HISTORY_SQL);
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
  }

  std::vector<MemoryRecord> records;
  std::map<std::string, std::string> previous_by_memory;
  for (const Json& row : rows) {
    std::string event = _normalise_event(member(row, "event"));
    bool deleted = present(member(row, "is_deleted")) || event == EVENT_DELETE;
    const Json& new_memory = member(row, "new_memory");
    std::string text = present(new_memory) ? text_form(new_memory) : std::string();
    if (text.empty() && !deleted) continue;
    const Json& memory_id = member(row, "memory_id");
    std::string key = present(memory_id) ? text_form(memory_id) : std::string();

    MemoryRecord record;
    record.record_id = text_form(member(row, "id"));
    record.text = std::move(text);
    record.source_system = "mem0";
    record.event = std::move(event);
    record.created_at = text_or_none(member(row, "created_at"));
    record.updated_at = text_or_none(member(row, "updated_at"));
    if (auto it = previous_by_memory.find(key); it != previous_by_memory.end()) record.supersedes = it->second;
    record.superseded_text = text_if_present(member(row, "old_memory"));
    record.deleted = deleted;
    record.actor = text_if_present(member(row, "actor_id"));
    if (!record.actor) record.actor = text_if_present(member(row, "role"));
    record.metadata = Json::object();
    record.metadata["memory_id"] = key;
    record.metadata["role"] = member(row, "role");
    previous_by_memory[key] = record.record_id;
    records.push_back(std::move(record));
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

  std::vector<Json> blocks, history, messages, passages;
  {
    storage::Connection conn = _open_foreign_sqlite(path);
    begin_read(conn);
    std::vector<std::string> found = table_names(conn);
    std::vector<std::string> missing = missing_tables(found, LETTA_TABLES);
    if (!missing.empty()) {
      std::sort(found.begin(), found.end());
      throw ForeignStoreInvalid(shown(path) + " is not a letta store this parser understands: missing table(s) " +
                                name_list(missing) + "; found " + name_list(found));
    }
    blocks = query_rows(conn, LETTA_BLOCK_SQL);
    history = query_rows(conn, LETTA_HISTORY_SQL);
    messages = query_rows(conn, LETTA_MESSAGE_SQL);
    passages = query_rows(conn, LETTA_PASSAGE_SQL);
  }

  std::map<std::string, std::vector<const Json*>> history_by_block;
  for (const Json& row : history) history_by_block[text_form(member(row, "block_id"))].push_back(&row);

  std::vector<MemoryRecord> records;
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
        records.push_back(std::move(record));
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
    records.push_back(std::move(record));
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
    records.push_back(std::move(record));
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
    records.push_back(std::move(record));
  }
  return records;
}

// ---- TencentDB Agent Memory --------------------------------------------------------

std::vector<MemoryRecord> _read_tencentdb_vectors(const fs::path& db_path) {
  std::vector<Json> l1, ghosts, l0;
  {
    storage::Connection conn = _open_foreign_sqlite(db_path);
    begin_read(conn);
    std::vector<std::string> missing = missing_tables(table_names(conn), TENCENTDB_TABLES);
    if (!missing.empty()) {
      throw ForeignStoreInvalid(shown(db_path) + " lacks expected table(s) " + name_list(missing) +
                                " -- schema drift against MemoryCore@4dca55c; re-verify before importing.");
    }
    l1 = query_rows(conn, TENCENTDB_L1_SQL);
    ghosts = query_rows(conn, TENCENTDB_GHOST_SQL);
    l0 = query_rows(conn, TENCENTDB_L0_SQL);
  }

  std::vector<MemoryRecord> records;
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
    records.push_back(std::move(record));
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
    records.push_back(std::move(record));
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
    records.push_back(std::move(record));
  }
  return records;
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
  std::vector<MemoryRecord> records;
  for (const auto& [instance, file] : candidates) {
    for (MemoryRecord& record : _read_tencentdb_vectors(file)) {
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
  const std::string text = read_whole_file(path);
  if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw InvalidValueError("'utf-8' codec can't decode byte " + std::string(byte) + " in position " +
                            std::to_string(bad) + ": invalid utf-8");
  }

  std::vector<Json> values;
  try {
    values.push_back(json_parse(text));
  } catch (const JsonError&) {
    std::size_t number = 0;
    for (const std::string& line : py_splitlines(text)) {
      ++number;
      if (py_strip(line).empty()) continue;
      try {
        values.push_back(json_parse(line));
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
  for (const Json* object : objects) {
    if (_supermemory_classify(*object) == "v4") {
      for (MemoryRecord& record : _supermemory_v4_entry(*object)) records.push_back(std::move(record));
    } else {
      records.push_back(_supermemory_v3_document(*object));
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
