// The backup status report of the `vorna` command line and the directory of
// automatic backups it and the scheduled run use.

#include <filesystem>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "vorna/backup/backup_ledger.h"
#include "vorna/base/log.h"
#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"

namespace vorna::cli {

namespace fs = std::filesystem;

namespace {

// A value as the report prints it: text unchanged, an absent value "None".
std::string shown(const Json& map, const char* key) {
  if (!map.is_object()) return "None";
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return python_repr(*it);
}

}  // namespace

// An empty `--backup-dir` or `--data-dir` value counts as not given. The result need not exist
// yet.
std::string _backup_dest_dir(const CommandArgs& args) {
  if (args.backup_dir && !args.backup_dir->empty()) return *args.backup_dir;
  if (args.data_dir && !args.data_dir->empty()) return default_dest_dir(*args.data_dir).string();
  // Made absolute first, because weakly_canonical leaves a relative path relative when no part of
  // it exists, and the two parent steps below could then run out of components.
  // `/d/db/vorna_memory.db` leads to the default directory under `/d`.
  fs::path store = fs::weakly_canonical(fs::absolute(args.db.value_or("")));
  return default_dest_dir(store.parent_path().parent_path()).string();
}

int _print_backup_status(const std::string& dest, std::ostream& out, std::optional<Timestamp> now) {
  Json status;
  {
    // The report below tells a stall itself: the verdict's warning of the
    // same news would only say it a second time, on the other stream.
    constexpr const char* kVerdictLogger = "vorna.backup_schedule";
    // The earlier floor is read before it is changed and put back on both ways out, so the
    // quieting ends with this one call.
    const spdlog::level::level_enum before = log_floor(kVerdictLogger);
    set_log_floor(kVerdictLogger, spdlog::level::err);
    try {
      status = backup_status(dest, STALE_AFTER_HOURS, now);
    } catch (...) {
      set_log_floor(kVerdictLogger, before);
      throw;
    }
    set_log_floor(kVerdictLogger, before);
  }
  out << "Backups   " << dest << "\n";
  const Json& stalled = status["stalled"];
  // Null has to be tested first: `get<bool>()` throws on it.
  if (stalled.is_null()) {
    out << "     UNKNOWN -- the record of your backups could not be read.\n";
    out << "     (" << shown(status, "reason") << ")\n";
    out << "     Treat this as 'no backup' until you have checked by hand.\n";
  } else if (stalled.get<bool>()) {
    out << "     NO RECENT BACKUP.\n";
    out << "     " << shown(status, "reason") << "\n";
  } else {
    out << "     Last good backup " << fmt::format("{:.1f}", status["last_success_age_hours"].get<double>())
        << " hours ago.\n";
  }
  // Independent of the verdict, so a stale backup is still named under NO RECENT BACKUP.
  if (!status["last_success_at"].is_null()) out << "     Newest   " << shown(status, "newest_container") << "\n";
  out << "     Kept     " << status["container_count"].get<std::int64_t>() << " file(s), "
      << fmt::format("{:.0f}", static_cast<double>(status["total_bytes"].get<std::int64_t>()) / 1048576.0) << " MB\n";
  const Json& running = status["in_progress"];
  // A run judged abandoned gets no line, as it would read as a backup still under way.
  if (running.is_object() && !running["likely_abandoned"].get<bool>()) {
    out << "     A backup is running now (" << fmt::format("{:.0f}", running["age_seconds"].get<double>())
        << "s in).\n";
  }
  std::vector<Json> failed;
  try {
    for (auto& row : read_ledger(dest, 5)) {
      // Anything but a boolean true counts as failed, a row without "ok" included. Five rows are
      // read and at most three failures printed, so a failure older than the five newest runs
      // drops out of the report.
      auto ok = row.find("ok");
      if (ok == row.end() || !(ok->is_boolean() && ok->get<bool>())) failed.push_back(std::move(row));
    }
  } catch (const LedgerUnreadableError&) {
    // This list is extra detail: losing it changes neither the verdict above nor the exit status.
    failed.clear();
  }
  for (std::size_t i = 0; i < failed.size() && i < 3; ++i) {
    out << "     [failed] " << shown(failed[i], "finished_at") << ": " << shown(failed[i], "error") << "\n";
  }
  // The type test makes an unknown verdict exit with 1, like a stall.
  return stalled.is_boolean() && !stalled.get<bool>() ? 0 : 1;
}

int _print_backup_status(const std::string& dest_dir) {
  int status = _print_backup_status(dest_dir, std::cout, std::nullopt);
  std::cout.flush();
  return status;
}

}  // namespace vorna::cli
