#pragma once

// The daemon's backup scheduler: one background thread that wakes at a
// fixed pause, judges from the backup directory whether a backup is due and,
// when it is, starts one backup run in a detached child. It never takes a
// backup itself; the child's run writes its own ledger row, and the
// scheduler learns the outcome from the ledger on a later pass.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/backup/backup_children.h"
#include "vorna/backup/backup_ledger.h"
#include "vorna/backup/backup_run.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna {

inline constexpr double DEFAULT_FIRST_CHECK_SECONDS = 60.0;

// Starts a detached backup child: (db_path, dest_dir, keep, label) -> the
// start result {"started", "pid", "error"}.
using BackupChildStarter =
    std::function<Json(const std::filesystem::path&, const std::filesystem::path&, std::int64_t, const std::string&)>;

struct BackupSchedulerOptions {
  double interval_hours = DEFAULT_INTERVAL_HOURS;
  std::int64_t keep = DEFAULT_KEEP;
  double check_seconds = DEFAULT_CHECK_SECONDS;
  std::string engine_version;
  double first_check_seconds = DEFAULT_FIRST_CHECK_SECONDS;
  const Clock* clock = nullptr;        // null: the system clock; must outlive the scheduler's thread
  BackupChildStarter start_child;      // empty: run_backup_detached
};

// Owned by the daemon's main, which starts it after the listening line and
// stops it on the way out. `start` and `stop` are for one thread (the
// owner's); `run_once` may be called from any thread (two passes at once may
// each start a child). The thread shares only its state block with this
// object, never the object itself, so `stop` may give up waiting and the
// scheduler may be destroyed while a pass still runs.
class BackupScheduler {
 public:
  BackupScheduler(std::string db_path, std::filesystem::path dest_dir, BackupSchedulerOptions options = {});
  ~BackupScheduler();
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;

  // Starts the "vorna-backup-schedule" thread unless one is still running;
  // its first pass comes `first_check_seconds` later, each next one
  // `check_seconds` after the end of the one before.
  void start();
  // Asks the thread to end and waits at most `timeout_s` for it; a pass under
  // way is not interrupted (the thread then ends after it, on its own).
  void stop(double timeout_s = 5.0);
  // One pass: {"started", ["pid"], "reason", "status", "reaped"}.
  Json run_once();

  const std::string& db_path() const { return _db_path; }
  const std::filesystem::path& dest_dir() const { return _dest_dir; }
  double interval_hours() const { return _options.interval_hours; }
  std::int64_t keep() const { return _options.keep; }
  double check_seconds() const { return _options.check_seconds; }
  double first_check_seconds() const { return _options.first_check_seconds; }
  const std::string& engine_version() const { return _options.engine_version; }
  std::int64_t passes() const;

 private:
  struct State;
  std::string _db_path;
  std::filesystem::path _dest_dir;
  BackupSchedulerOptions _options;
  std::shared_ptr<State> _state;
};

// The number in the variable `name`, or `default_value` when it is unset,
// empty, not a number, or (for a period, an interval or a keep count) not a
// finite positive number; every refusal logs "[BACKUP] NAME is not a number
// ('raw'); using DEFAULT".
double _env_float(const std::string& name, double default_value, bool positive_finite = true);

// The scheduler for the store at `db_path` configured from the environment
// (VORNA_BACKUP_DISABLED, _DIR, _INTERVAL_HOURS, _KEEP, _CHECK_SECONDS,
// _FIRST_CHECK_SECONDS), not started; null when scheduled backups are off.
std::unique_ptr<BackupScheduler> scheduler_from_env(const std::string& db_path,
                                                    const std::filesystem::path& data_dir,
                                                    const std::string& engine_version = "");

// The backup module run as a program. `argv` holds the arguments after the
// program name: --db and --dest (both required), --keep (default 7),
// --label (default "manual"), --json, --status-only. Logs bare
// "[LEVEL] message" lines on standard error. With --status-only prints the
// verdict of `backup_status(dest)` as one sorted JSON line on `out` and
// returns 0 only when it says explicitly not stalled, else 1; otherwise takes
// one run of the store (the configured key source gives the passphrase),
// prints its record as the last line of `out` with --json and returns 0 when
// the run's "ok" is true, else 1. Help goes to `out` with 0; an argument error
// prints the usage and the message on `err` and returns 2 before any work.
// A backup directory that cannot be created throws (no JSON line).
int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The module form of a program's command line ([program, "-m",
// "vorna.backup_schedule", ...]), for the programs' own mains: runs `main`
// on the rest with the process's streams and returns its status, an escaping
// error reported as "[error] <message>" on standard error with status 1.
// Nothing when the arguments do not begin with that pair.
std::optional<int> run_as_module(int argc, char** argv);

}  // namespace vorna
