#pragma once

// Bringing the memories of another memory product in: the deletion and
// skip rules, the run that replays a parser's records through a writer,
// the report of one run, and the services the `vorna switch` command runs
// through. A run keeps nothing between calls and runs on its caller's
// thread, calling the writer one operation at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/interchange/foreign.h"

namespace vorna::interchange {

// The record cap of one switch run.
inline constexpr std::int64_t DEFAULT_MAX_RECORDS = 10000;

// The record ids that end deleted in the source: every record with the
// delete event or the deleted flag, and, followed back along the supersedes
// links, every record such a record revises. Where several records share
// an id, the first of them in input order is the one whose link is
// followed.
std::set<std::string> effective_deletions(const std::vector<MemoryRecord>& records);

// Why `record` would not be imported: "content_absent", "deleted" or
// "empty", decided in that order; nothing when it would be imported.
// `gone` is the set from effective_deletions (empty: only the record's own
// marks count).
std::optional<std::string> _should_skip(const MemoryRecord& record, bool include_deleted,
                                        const std::set<std::string>& gone = {});

// The context line a switched memory is stored with: "imported_from=<source>
// source_id=<id>", then the source's times and actor when it has them.
std::string _context_line(const MemoryRecord& record);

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
  // Records whose memory the target already held (the engine corroborated
  // it instead of storing it again, or an earlier run of one switch carried
  // it across as a revision): not counted as imported.
  std::int64_t already_held = 0;
  std::int64_t unresolved_predecessors = 0;
  // Records the source marks deleted that were not brought in because the
  // target could not tell whether it holds them already (the writer's
  // cannot_tell_held), and that reason.
  std::int64_t skipped_unchecked = 0;
  std::optional<std::string> cannot_tell;
  bool cap_binding = false;
  std::vector<std::string> failures;

  bool ok() const { return failures.empty(); }
  // The report's lines, in order, without indentation.
  std::vector<std::string> lines() const;
};

// A memory a writer found held: its node id, and whether it is retracted.
struct HeldMemory {
  std::string id;
  bool retracted = false;
  bool operator==(const HeldMemory&) const = default;
};

// A memory the disk had no room for: the run ends at it, what it wrote
// before stays, and the command says so.
class DiskFullError : public Error {
 public:
  using Error::Error;
};

// Where a switch run writes its memories: a store opened in this process or
// the running engine over its wire. Owned by the command for one run; one
// thread at a time.
class MemoryWriter {
 public:
  virtual ~MemoryWriter() = default;
  // Stores one memory; returns its node id. Throws when it cannot be
  // written (WriteFailed, or the engine's or client's own error).
  virtual std::string remember(const std::string& content, const std::string& context) = 0;
  // Whether the memory the last remember() answered with was held before
  // that call (the engine corroborated a memory of the same content instead
  // of storing a new one). False when the writer cannot tell.
  virtual bool last_remember_was_held() const { return false; }
  // The node id of the current memory of `content` that remember() would
  // corroborate instead of storing anew, or nothing: none is held, or the
  // writer cannot tell. Writes nothing.
  virtual std::optional<std::string> find_current(const std::string& /*content*/) { return std::nullopt; }
  // The node id of a memory of `content` that the memory `successor_id`
  // supersedes (a revision an earlier run carried across), or nothing:
  // none is held, or the writer cannot tell. Writes nothing.
  virtual std::optional<HeldMemory> find_revision(const std::string& /*content*/,
                                                  const std::string& /*successor_id*/) {
    return std::nullopt;
  }
  // Stores one memory of `content` retracted from its first write on, so
  // that no moment of a run, cut off or not, shows it current; returns its
  // node id. When remember() would corroborate a current memory of that
  // content instead, that memory is named, left as it is, and
  // last_remember_was_held() answers true. last_remember_retracted() says
  // whether the memory named is retracted now; false when the writer could
  // only store it as remember() stores it (the caller retracts it then).
  virtual std::string remember_retracted(const std::string& content, const std::string& context) {
    return remember(content, context);
  }
  virtual bool last_remember_retracted() const { return false; }
  // The contents a run may look up with find_held, handed over once before
  // its first look-up: a writer that finds held memories by reading the
  // target's listings reads them here, keeping only what it may be asked.
  virtual void expect_contents(const std::vector<std::string>& /*contents*/) {}
  // The node id of a memory of `content`, held as remember() would have
  // stored it (the same content and domains), that is not current: one a
  // user or an earlier run retracted, or superseded, or one in any other
  // state but active. Nothing when none is held. Writes nothing.
  virtual std::optional<HeldMemory> find_held(const std::string& /*content*/) { return std::nullopt; }
  // Why find_held cannot tell which memories are held outside the current
  // ones (the target cannot list them), or nothing when it can. Known once
  // expect_contents has run.
  virtual std::optional<std::string> cannot_tell_held() const { return std::nullopt; }
  // Whether find_current answers before a memory is remembered. A writer
  // that cannot look memories up by their content (the daemon's wire has no
  // such verb) answers false: a run then remembers each revision after the
  // records that supersede it, and finds it below the memories they landed
  // on.
  virtual bool looks_up_content() const { return true; }
  // Whether the link "successor supersedes predecessor" was made.
  virtual bool supersede(const std::string& predecessor_id, const std::string& successor_id) = 0;
  // Whether this call retracted the memory: false when it was refused, and
  // when the memory was retracted already.
  virtual bool retract(const std::string& node_id, const std::string& reason) = 0;
  // Releases what the writer opened; the command calls it once, however
  // the run ended. Not part of a run.
  virtual void close() {}
  // Why the memories are stored without their vectors (no embedding model
  // could be loaded), to be embedded by the daemon at its next start; or
  // nothing when each is embedded as it is written.
  virtual std::optional<std::string> embedding_deferred() const { return std::nullopt; }
};

// How far a run came: the records handled of those it walks, then the
// revision links made (or refused) of those its link pass makes.
struct SwitchStep {
  std::int64_t records_done = 0;
  std::int64_t records_total = 0;
  std::int64_t links_done = 0;
  // In the link pass, the links it makes; before, as many as the records so
  // far foretell (those naming a predecessor that were stored new, and of
  // the rest to come the share of records stored new so far).
  std::int64_t links_total = 0;
};

// Called after every record of a run's first pass, and after every link of
// its link pass.
using SwitchProgress = std::function<void(const SwitchStep& step)>;

// Replays `records` through `writer`: the remembers (at most `max_records`
// records walked), then the revision links. A record the source marks
// deleted (brought in with `include_deleted`) is stored retracted in the
// same write that stores it, and one that a link makes the revision of
// another is retracted again at once, so a run cut off at any moment
// leaves no such memory current. A record whose memory the target holds
// already in any state is not remembered again: a revision an earlier run
// carried across (when the memory its successor record lands on, found
// through the writer, up the chain to its current revision, or the one it
// landed on in this run, is held as superseding a memory of the record's
// content, that memory is the record's, and the link between them is not
// made again), a current memory (the writer's remember corroborates it),
// and one retracted, superseded or otherwise not current (find_held): that
// memory is the record's, counted as already held, and keeps its state (a
// current one that a deleted record lands on is retracted). When the
// writer cannot tell which memories it holds outside the current ones, no
// record the source marks deleted is brought in (skipped_unchecked). The
// records are remembered in input order, except with a writer that does
// not look memories up by content: there each record that a later revision
// supersedes comes after the records that supersede it (in input order
// otherwise); `progress` is told of each record handled and each link of
// the link pass (SwitchStep). A failed
// write becomes one line of the report's failures and the run goes on.
// What `progress` throws ends the run (no report); so does an interrupt,
// which is also looked for before each link. `max_records` must not be
// negative.
SwitchReport switch_(const std::vector<MemoryRecord>& records, MemoryWriter& writer, bool include_deleted = false,
                     std::int64_t max_records = DEFAULT_MAX_RECORDS, const SwitchProgress& progress = {});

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

}  // namespace vorna::interchange
