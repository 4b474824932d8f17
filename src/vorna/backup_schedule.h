#pragma once

// Scheduled backups of the daemon's store. Not built yet: scheduler_from_env
// returns no scheduler, so the daemon runs without scheduled backups.

#include <filesystem>
#include <memory>
#include <string>

#include "vorna/server/daemon.h"

namespace vorna {

// The background job that backs the store up on a schedule. Owned by the
// daemon's main, which starts it after listening and stops it on the way out.
class BackupScheduler : public server::DaemonScheduler {
 public:
  void start() override {}
  void stop(double /*timeout_s*/ = 5.0) override {}
};

// The scheduler for the store at `db_path` in `data_dir`, not yet started,
// or null when scheduled backups are off. This build has none: always null.
inline std::unique_ptr<BackupScheduler> scheduler_from_env(const std::string& /*db_path*/,
                                                           const std::filesystem::path& /*data_dir*/) {
  return nullptr;
}

}  // namespace vorna
