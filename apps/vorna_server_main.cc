#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "vorna/backup/backup_schedule.h"
#include "vorna/server/daemon.h"
#include "vorna/server/setup.h"

namespace {

// The daemon's view of the backup scheduler.
class ScheduledBackups final : public vorna::server::DaemonScheduler {
 public:
  explicit ScheduledBackups(std::unique_ptr<vorna::BackupScheduler> scheduler) : _scheduler(std::move(scheduler)) {}
  void start() override { _scheduler->start(); }
  void stop(double timeout_s) override { _scheduler->stop(timeout_s); }

 private:
  std::unique_ptr<vorna::BackupScheduler> _scheduler;
};

}  // namespace

int main(int argc, char** argv) {
  // The daemon holds the data key: no core dump of it, and no tracing by
  // processes of the same user that are not its parent.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The backup child's module form ([this program, "-m", "vorna.backup_schedule", ...]).
  if (const auto status = vorna::run_as_module(argc, argv)) return *status;
  const std::vector<std::string> args(argv + 1, argv + argc);
  int status;
  try {
    status = vorna::server::daemon_main(args, [](const std::string& db_path, const std::filesystem::path& data_dir) {
      std::unique_ptr<vorna::BackupScheduler> scheduler = vorna::scheduler_from_env(db_path, data_dir);
      if (!scheduler) return std::unique_ptr<vorna::server::DaemonScheduler>();
      return std::unique_ptr<vorna::server::DaemonScheduler>(std::make_unique<ScheduledBackups>(std::move(scheduler)));
    });
  } catch (const vorna::server::ExitRequest& request) {
    status = request.status;
  } catch (const std::exception& error) {
    // What the daemon's own steps do not report, in one line.
    std::cerr << "vorna-server: error: " << error.what() << std::endl;
    status = 1;
  }
  // Detached server threads may still hold the engine: end without running
  // destructors, after everything written has left the process.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  ::_exit(status);
}
