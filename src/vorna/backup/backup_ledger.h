#pragma once

// The backup directory's record: the ledger of runs ("backup_ledger.jsonl",
// one JSON object per line, appended and never rewritten), the pruning that
// keeps a bounded number of containers, the health verdict computed from
// both, and the reaping of runs that were killed and left their snapshot.
// Several processes share one directory without a lock: each row reaches
// the file in one write to a descriptor opened for appending, and readers
// skip a line that does not parse. Every function runs in its caller's
// thread and keeps no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna {

inline constexpr int DEFAULT_KEEP = 7;
inline constexpr double STALE_AFTER_HOURS = 54.0;
inline constexpr double SUBPROCESS_TIMEOUT_S = 1800.0;
inline constexpr std::string_view LEDGER_NAME = "backup_ledger.jsonl";
inline constexpr std::string_view CONTAINER_GLOB = "*.vornabak";
inline constexpr std::string_view DEFAULT_CONTAINER_PREFIX = "vorna-memories";

// <data_dir>/backups; touches no file.
std::filesystem::path default_dest_dir(const std::filesystem::path& data_dir);

// The current UTC time of `clock`.
Timestamp _utc_now(const Clock& clock = system_clock());

// "%Y%m%dT%H%M%SZ" of `moment` (the current UTC time when absent).
std::string _stamp(std::optional<Timestamp> moment = std::nullopt);

std::filesystem::path _ledger_path(const std::filesystem::path& dest_dir);

// Appends `row` as one line (keys sorted, ", " and ": ", ASCII with \u
// escapes), creating the directory and the ledger when needed; after a row
// that was cut short it starts a fresh line, and a write cut short itself is
// taken back when nothing followed it. Never
// throws: a failure is logged at ERROR ("[BACKUP] could not append to the
// ledger: ...") and the row is lost.
void append_ledger(const std::filesystem::path& dest_dir, const Json& row) noexcept;

// A ledger that exists but cannot be opened or read.
class LedgerUnreadableError : public Error {
 public:
  using Error::Error;
};

// The newest `limit` rows, newest first. A missing ledger is empty; blank
// lines, lines that are not UTF-8 or not JSON (counted in one warning) and
// JSON values that are not objects are skipped. Throws LedgerUnreadableError
// when the file cannot be opened or read.
std::vector<Json> read_ledger(const std::filesystem::path& dest_dir, std::int64_t limit = 50);

// Removes all but the newest `keep` (at least 1) containers by name order;
// returns the removed names, oldest first. A file that cannot be removed is
// logged at WARNING and kept. Never throws for a missing directory.
std::vector<std::string> prune(const std::filesystem::path& dest_dir, std::int64_t keep);

// The health verdict: {"stalled", "reason", "last_success_at",
// "last_success_age_hours", "container_count", "newest_container",
// "total_bytes", "runs_recorded", "in_progress"} in that order. Logs its
// "*** [BACKUP STALL] ..." warnings. A successful row whose "finished_at"
// does not read is skipped with a warning. Throws for a file gone between
// listing and measuring (the file system's error as vorna::Error).
Json backup_status(const std::filesystem::path& dest_dir, double stale_after_hours = STALE_AFTER_HOURS,
                   std::optional<Timestamp> now = std::nullopt);

// Whether `name` is a staging file of a backup run in the backup folder:
// "<container>.vornabak." followed by "tmp-..." (the container before its
// rename), "snapshot-tmp.db" (with its -wal, -shm, -journal), or the
// "export-tmp", "export-tmp.body-tmp" and "body-tmp" of earlier versions,
// which held the export in the clear.
bool _is_staging_name(const std::string& name);

// Removes the regular staging files in `dest_dir` last changed more than
// SUBPROCESS_TIMEOUT_S ago (each logged by name); returns their names.
// Never throws.
std::vector<std::string> _reap_stale_staging(const std::filesystem::path& dest_dir,
                                             const Clock& clock = system_clock()) noexcept;

// Removes stale staging files first (_reap_stale_staging). Then records the
// newest left-over snapshot older than SUBPROCESS_TIMEOUT_S as an abandoned
// run (once) and removes it; returns the appended row, or nothing. Never
// throws.
std::optional<Json> reap_abandoned_run(const std::filesystem::path& dest_dir,
                                       const Clock& clock = system_clock()) noexcept;

}  // namespace vorna
