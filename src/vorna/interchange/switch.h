#pragma once

// Bringing the memories of another memory product in: the record every
// outside-store parser yields, the deletion and skip rules, the report of
// one run, and the services the `vorna switch` command runs through.
//
// This build carries no outside-store parser and no writer yet:
// default_switch_services() says so (`available` false) and the command
// reports that it is not available. The command itself is complete and
// runs over any SwitchServices it is given.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorna/base/json.h"

namespace vorna::interchange {

// The record cap of one switch run.
inline constexpr std::int64_t DEFAULT_MAX_RECORDS = 10000;

// One record of an outside store. A plain value.
struct MemoryRecord {
  std::string record_id;
  std::string text;
  std::string source_system;
  std::string event = "add";  // "add", "update" or "delete"
  std::optional<std::string> created_at{};
  std::optional<std::string> updated_at{};
  std::optional<std::string> supersedes{};  // record_id of the record it revises
  std::optional<std::string> superseded_text{};
  bool deleted = false;
  std::optional<std::string> actor{};
  Json metadata = Json::object();  // "content_absent": true marks a record listed without its text
};

// The record ids that end deleted in the source: every record with the
// delete event or the deleted flag, and every record such a record revises,
// followed back along the supersedes links.
std::set<std::string> effective_deletions(const std::vector<MemoryRecord>& records);

// Why `record` would not be imported: "content_absent", "deleted" or
// "empty", decided in that order; nothing when it would be imported.
std::optional<std::string> _should_skip(const MemoryRecord& record, bool include_deleted,
                                        const std::set<std::string>& gone);

// The outcome of one switch run.
struct SwitchReport {
  std::string source_system;
  std::int64_t records_read = 0;
  std::int64_t imported = 0;
  std::int64_t superseded = 0;
  std::int64_t retracted = 0;
  std::int64_t skipped_deleted = 0;
  std::int64_t skipped_content_absent = 0;
  std::int64_t skipped_empty = 0;
  std::int64_t unresolved_predecessors = 0;
  bool cap_binding = false;
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
  // The report's lines, in order, without indentation.
  std::vector<std::string> lines() const;
};

// Where a switch run writes its memories: a store opened in this process or
// the running engine over its wire. Owned by the command for one run.
class MemoryWriter {
 public:
  virtual ~MemoryWriter() = default;
  // Releases what the writer opened; called once, however the run ended.
  virtual void close() {}
};

// Called after every record of a run's first pass with (done, total).
using SwitchProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// What `vorna switch` runs through. Every member is set when `available`.
struct SwitchServices {
  bool available = false;
  // The records of the store at `path`, read by the parser named
  // `parser_name`. Throws FileNotFoundError when the source does not exist,
  // another Error when it cannot be understood.
  std::function<std::vector<MemoryRecord>(const std::string& parser_name, const std::string& path)> parse;
  // A writer over a new in-process engine on the store `db_path`.
  std::function<std::unique_ptr<MemoryWriter>(const std::string& db_path)> open_engine_writer;
  // A writer over the running engine found through `discovery_dir`.
  std::function<std::unique_ptr<MemoryWriter>(const std::optional<std::string>& discovery_dir)> connect_wire_writer;
  // The run itself: skips, writes, revision links, retractions; never
  // closes the writer.
  std::function<SwitchReport(const std::vector<MemoryRecord>& records, MemoryWriter& writer, bool include_deleted,
                             std::int64_t max_records, const SwitchProgress& progress)>
      run;
};

// The services of this build.
SwitchServices default_switch_services();

}  // namespace vorna::interchange
