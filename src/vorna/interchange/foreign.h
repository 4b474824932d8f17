#pragma once

// Readers of other memory products' stores: the record every reader yields,
// the change words, and one parser per product (the mem0 history file, the
// Letta SQLite store, the TencentDB Agent Memory data directory and the
// supermemory JSON export), named by source in PARSERS.
//
// Every parser reads its source completely and returns the whole list or
// throws; it never writes to what it reads, nor creates or changes a file
// beside it. An SQLite source is opened read-only through an encoded URI
// (one in write-ahead mode with a log beside it through a private copy),
// its queries run in one read transaction, and the connection is closed
// before the parser returns. What one parse may hold in memory (the rows
// and records it keeps and SQLite's sorting of them, which never spills to
// disk) is bounded by VORNA_SWITCH_MAX_MB.
// The parsers keep no state: separate calls may run on separate threads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/json.h"

namespace vorna::interchange {

// The change words of a record.
inline constexpr std::string_view EVENT_ADD = "add";
inline constexpr std::string_view EVENT_UPDATE = "update";
inline constexpr std::string_view EVENT_DELETE = "delete";

// One record of an outside store: a revision, message, passage or deletion
// in the source's own terms. A plain value.
struct MemoryRecord {
  std::string record_id;
  std::string text;
  std::string source_system;
  std::string event = std::string(EVENT_ADD);
  std::optional<std::string> created_at{};
  std::optional<std::string> updated_at{};
  std::optional<std::string> supersedes{};  // record_id of the record it revises
  std::optional<std::string> superseded_text{};
  bool deleted = false;
  std::optional<std::string> actor{};
  Json metadata = Json::object();  // "content_absent": true marks a record listed without its text
};

// The source path is missing or of the wrong kind. The message names the
// path and is shown alone.
class ForeignStoreNotFound : public FileNotFoundError {
 public:
  using FileNotFoundError::FileNotFoundError;
};

// The source is not a store this reader understands (missing tables or
// columns, no JSON, a record of unknown shape, nesting too deep).
class ForeignStoreInvalid : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The records of a mem0 history file: one chain per mem0 memory. Throws
// ForeignStoreNotFound, ForeignStoreInvalid (with the SQLite error nested
// as its cause) for a file without the history table, or
// storage::SqliteError for a file that is no database.
std::vector<MemoryRecord> parse_mem0_store(const std::filesystem::path& db_path);

// The records of every vectors.db of a TencentDB Agent Memory data
// directory (the top one, then instances/* by name).
std::vector<MemoryRecord> parse_tencentdb_store(const std::filesystem::path& root);

// The records of a Letta SQLite file, or of the "sqlite.db" in a directory.
std::vector<MemoryRecord> parse_letta_store(const std::filesystem::path& root);

// The records of a supermemory JSON or JSON-lines export.
std::vector<MemoryRecord> parse_supermemory_export(const std::filesystem::path& path);

// ---- helpers of the parsers, public for their tests ------------------------------

// The change word of a mem0 row: "add", "update" or "delete" for the words
// mem0 writes, else the word trimmed and lower-cased (the empty text for
// an empty value).
std::string _normalise_event(const Json& raw);

// The JSON value that `raw` holds when it is text holding one JSON
// document; `raw` itself otherwise.
Json _letta_json(const Json& raw);

// A Letta message's text from its `text` column or the text parts of its
// `content` list, joined by line feeds. Throws WrongTypeError for a text
// part whose text is neither empty nor text.
std::string _letta_message_text(const Json& text, const Json& content);

// The records of one TencentDB vectors.db, without the "instance" key.
std::vector<MemoryRecord> _read_tencentdb_vectors(const std::filesystem::path& db_path);

// Appends every record object found in `obj` (arrays and the
// "memoryEntries"/"memories" containers walked, depth first) to `out`.
// Throws ForeignStoreInvalid for a scalar in the walk.
void _flatten(const Json& obj, std::vector<const Json*>& out);

// "v4" or "v3". Throws ForeignStoreInvalid for another shape.
std::string _supermemory_classify(const Json& obj);

std::vector<MemoryRecord> _supermemory_v4_entry(const Json& entry);
MemoryRecord _supermemory_v3_document(const Json& doc);

// The most one parse may hold in memory, in MiB, and its default.
inline constexpr std::string_view SWITCH_MAX_MB_ENV = "VORNA_SWITCH_MAX_MB";
inline constexpr std::int64_t DEFAULT_SWITCH_MAX_MB = 2048;

// The source holds more than one parse may hold (VORNA_SWITCH_MAX_MB).
// The message names the path, the bound and the setting.
class ForeignStoreTooLarge : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// The bound of one parse in bytes, read from VORNA_SWITCH_MAX_MB at each
// call: absent or blank gives the default. Throws InvalidValueError for a
// value that is not a whole number of MiB from 1 to 2^40.
std::int64_t _switch_read_limit();

// ---- the parser table ----------------------------------------------------------------

using ForeignParser = std::vector<MemoryRecord> (*)(const std::filesystem::path&);

struct ParserEntry {
  std::string_view source;
  ForeignParser parse;
};

// The parsers by source name, in this order.
inline constexpr ParserEntry PARSERS[] = {
    {"mem0", &parse_mem0_store},
    {"tencentdb", &parse_tencentdb_store},
    {"letta", &parse_letta_store},
    {"supermemory", &parse_supermemory_export},
};

// The parser of `source`, or nothing.
ForeignParser find_parser(std::string_view source);

}  // namespace vorna::interchange
