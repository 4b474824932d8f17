#pragma once

// The daemon `vorna-server`: options, the start-up order (logging, paths,
// environment, the embedding check, the storage boot, the engine, the wire
// server, the backup scheduler) and the shutdown steps.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::server {

// A background job the daemon starts after it listens and stops on its way
// out (the backup scheduler). Owned by the daemon's main.
class DaemonScheduler {
 public:
  virtual ~DaemonScheduler() = default;
  // Starts the job's thread; throws when it cannot.
  virtual void start() = 0;
  // Ends the job, waiting at most `timeout_s` for its thread.
  virtual void stop(double timeout_s) = 0;
};

// Builds the scheduler for the store at `db_path` in `data_dir`, or returns
// null when scheduled backups are switched off.
using SchedulerFactory = std::function<std::unique_ptr<DaemonScheduler>(const std::string& db_path,
                                                                        const std::filesystem::path& data_dir)>;

// The daemon's log rotation: the size at which vorna-server.log is moved
// aside, and how many moved-aside files are kept.
inline constexpr std::string_view LOG_MAX_BYTES_ENV = "VORNA_LOG_MAX_BYTES";
inline constexpr std::string_view LOG_KEEP_ENV = "VORNA_LOG_KEEP";
inline constexpr std::int64_t DEFAULT_LOG_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::int64_t DEFAULT_LOG_KEEP = 3;

// Exit statuses of the daemon.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;
inline constexpr int EXIT_OPTION_ERROR = 2;
inline constexpr int EXIT_STORAGE_REFUSED = 3;
inline constexpr int EXIT_EMBEDDING_MISSING = 4;
inline constexpr int EXIT_ALREADY_RUNNING = 5;  // another process holds the data directory's store
inline constexpr int EXIT_STOPPED_WHILE_STARTING = 130;  // SIGINT or SIGTERM came before it served

// Runs the daemon with `args` (without the program name) until it is told
// to stop, and returns the exit status: 0 after an orderly stop (also -h),
// 1 after an error it reported on standard error, 2 for an option error,
// 3 when storage refused (a passphrase that does not open the store, the
// plaintext gate, and a path where no store of ours can be read: a folder,
// another program's file, a store cut short or overwritten), 4 when the embedding worker program is missing,
// 5 when another daemon (or an offline tool writing the store) holds the
// data directory: the store's lock is held for the daemon's whole life,
// 130 when SIGINT or SIGTERM came while it started (a prompt and a key
// derivation end at once, a boot step at its end; what was opened is
// closed, and a first boot whose envelope was committed has shown its key).
// From its option check on, the two signals are its stop request, also
// set as the process's interrupt request (vorna::interrupt_requested).
// `scheduler_from_env` may be empty (no scheduler). An ExitRequest from
// the passphrase prompt passes to the caller.
int daemon_main(const std::vector<std::string>& args, const SchedulerFactory& scheduler_from_env = {});

// Whether `name` is a provider the daemon offers: "sentence-transformers",
// "mock", or the engine's other name for the mock, "mock_embedding".
bool _is_embedding_provider_name(const std::string& name);

// The refusal text when `provider` is "sentence-transformers" and the
// embedding worker program cannot be found; empty otherwise.
std::string _embedding_provider_problem(const std::string& provider);

// Sets HF_HUB_OFFLINE=1 when it is absent and every model `provider` needs
// (always the rerank model) is in the local model-hub cache.
void _apply_offline_decision(const std::string& provider);

// Whether `host` is a loopback address: IPv4 in 127.0.0.0/8, or "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace vorna::server
