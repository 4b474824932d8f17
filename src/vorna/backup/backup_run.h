#pragma once

// One backup run of a live store: resolve the passphrase, snapshot the
// store, write a container from the snapshot, verify it, prune old
// containers, discard the snapshot and append the run's record to the
// ledger. Runs in the calling thread and takes no lock; callers keep to one
// run per backup directory at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "vorna/backup/backup_ledger.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna {

inline constexpr double DEFAULT_INTERVAL_HOURS = 24.0;
inline constexpr double DEFAULT_CHECK_SECONDS = 300.0;

// The storage passphrase of the configured key sources, or "" when none is
// configured. A failing key source is logged at ERROR ("[BACKUP] the
// configured key source failed: ...") and rethrown; a passphrase that is not
// UTF-8 throws ParseError.
std::string resolve_passphrase();

// Logging of a process that runs one backup and exits (the scheduled-run
// command, the backup module's program entry): INFO and above as bare
// "[LEVEL] message" lines on standard error. Meant for such a process alone:
// it changes the line form of every logger.
void configure_backup_child_logging();

struct RunBackupOptions {
  std::int64_t keep = DEFAULT_KEEP;
  std::string engine_version;
  std::string label;
  std::function<std::string()> passphrase_resolver;  // empty: resolve_passphrase
  std::string container_prefix = std::string(DEFAULT_CONTAINER_PREFIX);
  const Clock* clock = nullptr;  // null: the system clock
};

// Takes one run of the store at `db_path` into `dest_dir` and returns its
// record (also appended to the ledger): "started_at", "label", "db_path",
// "container", "ok", then the keys of the steps it completed, "error" (kind
// ": " message) and "container_removed" for a failure, "finished_at" and
// "seconds". No step's failure escapes; only a backup directory that cannot
// be created throws (std::filesystem::filesystem_error, before any record),
// and an interrupt (InterruptedError) passes after the snapshot is discarded,
// without a ledger row.
Json run_backup_inline(const std::filesystem::path& db_path, const std::filesystem::path& dest_dir,
                       const RunBackupOptions& options);

// The run's verifier, replaceable by tests (an empty function restores the
// real one): (container path, passphrase) -> the verification report.
using BackupVerifier = std::function<Json(const std::filesystem::path&, const std::string&)>;
void set_backup_verifier_for_testing(BackupVerifier verifier);

}  // namespace vorna
