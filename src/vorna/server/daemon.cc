#include "vorna/server/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "vorna/embeddings/rerank_model.h"
#include "vorna/base/cli_options.h"
#include "vorna/base/env.h"
#include "vorna/base/fd.h"
#include "vorna/base/interrupt.h"
#include "vorna/base/log.h"
#include "vorna/base/numbers.h"
#include "vorna/base/private_file.h"
#include "vorna/base/process.h"
#include "vorna/base/store_lock.h"
#include "vorna/base/thread.h"
#include "vorna/embeddings/blas_threads.h"
#include "vorna/embeddings/hf_egress.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/engine.h"
#include "vorna/server/lock_holder.h"
#include "vorna/server/rpc.h"
#include "vorna/server/setup.h"
#include "vorna/storage/plaintext_gate.h"
#include "vorna/storage/sqlite_backend.h"
#include "vorna/storage/sqlite_util.h"
#include "vorna/storage/storage.h"
#include "vorna/storage/store_file_check.h"
#include "vorna/storage/store_files.h"

namespace vorna::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "[vorna.server] ";

// The line that ends a start or a serve cut off by `error`: a full disk in
// our words, with the folder to free space in; any other error as
// error_words gives it.
void say_fatal(const std::exception& error, const fs::path& data_dir) {
  if (storage::is_disk_full(error)) {
    std::cerr << "vorna-server: fatal error: the disk is full where the data directory " << data_dir.string()
              << " is; free some space there and start it again" << std::endl;
  } else {
    std::cerr << "vorna-server: fatal error: " << error_words(error) << std::endl;
  }
}
constexpr std::string_view kLibraryProvider = "sentence-transformers";

std::shared_ptr<spdlog::logger> daemon_logger() {
  static const auto logger = get_logger("vorna.server.daemon");
  return logger;
}

// A log rotation setting from the environment: a whole number of at least
// 1, else the default (with a warning for a value that is not one).
std::int64_t _log_setting(std::string_view name, std::int64_t fallback) {
  const auto raw = env_get(name);
  if (!raw || raw->empty()) return fallback;
  const auto value = parse_python_int(*raw);
  if (!value || *value < 1) {
    daemon_logger()->warn("{} is not a whole number of at least 1; using {}", name, fallback);
  }
  return value && *value >= 1 ? *value : fallback;
}

// The write end of the pipe on which the signal handler wakes the thread
// that stops the server; -1 when no one listens.
std::atomic<int> g_stop_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// SIGINT and SIGTERM: the process's interrupt request (which a key
// derivation and every step that looks at it answer at once), and a byte
// for the stop thread. Async-signal-safe: an atomic store and a write.
extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  request_interrupt(signal_number);
  if (const int fd = g_stop_pipe.load(); fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);  // a full pipe already wakes the thread
  }
  errno = saved_errno;
}

// Makes SIGINT and SIGTERM the daemon's stop request from the moment it is
// made, so that one sent while the daemon starts (its key derivation, the
// boot's steps between) ends the start at the next step instead of
// killing the process part-way, and one sent while it serves stops the
// server at once rather than at the main loop's next turn. Owned by
// daemon_main, on its thread; the handlers stay installed after it (the
// process ends there), without the stop thread.
class StopRequests {
 public:
  StopRequests() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw StateError("could not make the stop pipe");
    _read.reset(fds[0]);
    _write.reset(fds[1]);
    g_stop_pipe.store(_write.get());
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
      throw StateError("could not install the signal handlers");
    }
  }
  ~StopRequests() { stop_answering(); }
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Runs `stop` once, on a thread of its own, at the first stop request
  // (one that came before this call included). Call at most once.
  void answer_with(std::function<void()> stop) {
    _watcher = std::jthread([this, stop = std::move(stop)](std::stop_token token) {
      set_thread_name("vorna-stop");
      for (;;) {
        if (token.stop_requested()) return;
        if (interrupt_requested() != 0) {
          stop();
          return;
        }
        pollfd p{_read.get(), POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
        char drained[64];
        while (::read(_read.get(), drained, sizeof drained) > 0) {
        }
      }
    });
  }

  // Ends the thread of answer_with (a stop request from here on only sets
  // the interrupt request): before what its `stop` uses goes away.
  void stop_answering() {
    g_stop_pipe.store(-1);
    if (_watcher.joinable()) {
      _watcher.request_stop();
      const char byte = 0;
      [[maybe_unused]] const ssize_t written = ::write(_write.get(), &byte, 1);
      _watcher.join();
    }
  }

 private:
  UniqueFd _read;
  UniqueFd _write;
  std::jthread _watcher;
};

struct DaemonOptions {
  std::string data_dir = "data/vorna";
  std::string host = "127.0.0.1";
  std::int64_t port = 0;
  std::string embedding_provider = std::string(kLibraryProvider);
  bool no_auth = false;
  bool allow_plaintext = false;
  std::string log_level = "INFO";
  std::int64_t max_connections = DEFAULT_MAX_CONNECTIONS;
  double first_request_timeout_s = FIRST_REQUEST_TIMEOUT_S;
};

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The command line of process `pid` as /proc records it; empty when it
// cannot be read (the process is gone, or another user's is hidden).
std::vector<std::string> command_line_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string recorded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return split_command_line(recorded);
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

bool _is_embedding_provider_name(const std::string& name) {
  // "mock_embedding" is the engine's other name for the mock.
  return name == kLibraryProvider || name == "mock" || name == "mock_embedding";
}

std::string _embedding_provider_problem(const std::string& provider) {
  if (provider != kLibraryProvider) return {};
  try {
    if (is_executable_file(embeddings::find_worker_program(env_get("VORNA_EMBED_WORKER")))) return {};
  } catch (const ProcessError&) {
  }
  return std::string(kPrefix) +
         "REFUSING TO START: the default embedding provider 'sentence-transformers' is not installed, so this "
         "engine could accept your memories and then fail to store any of them.\n"
         "  Install it:  scripts/start\n"
         "  (this installs the build dependencies and builds every program, the embedding worker "
         "vorna-embed-worker included)\n"
         "  Or run without it for a smoke test, with NO real retrieval quality:  vorna-server "
         "--embedding-provider mock";
}

// While the daemon starts, glibc's heap grows in large steps. The boot fills
// the heap from many threads at once, and a thread's arena otherwise grows a
// page at a time, with one mprotect per page: each takes the process's
// memory-map lock for writing and stalls every other thread's page faults
// (some 60,000 of them in a boot of 100k memories). A thread's arena is made
// of heaps of at most 64 MiB, and only a new heap takes the pad: with a pad
// of a whole heap, each is opened for writing once, where a smaller pad
// leaves the rest of the heap to grow a page at a time again (at 1M
// memories the boot's threads then spent much of their time waiting on that
// lock). Pages are still taken only when written. Once the daemon is about
// to serve, the pad goes back to glibc's default, so that freed memory leaves
// the heap as before. Setting the pad also ends glibc's moving threshold for
// mapping large blocks on their own: from here on, every block of 128 KiB or
// more is mapped, and unmapped when freed, which keeps the peak lower too.
class BootHeapSteps {
 public:
  BootHeapSteps() { ::mallopt(M_TOP_PAD, GROWTH_STEP); }
  ~BootHeapSteps() { end(); }
  BootHeapSteps(const BootHeapSteps&) = delete;
  BootHeapSteps& operator=(const BootHeapSteps&) = delete;

  void end() {
    if (std::exchange(_growing, false)) ::mallopt(M_TOP_PAD, DEFAULT_PAD);
  }

 private:
  static constexpr int GROWTH_STEP = 64 << 20;
  static constexpr int DEFAULT_PAD = 128 << 10;  // glibc's own
  bool _growing = true;
};

// Bounds glibc's thread arenas to two for each core the process may run on,
// unless the user chose their own bound (MALLOC_ARENA_MAX, or
// glibc.malloc.arena_max in GLIBC_TUNABLES). By default glibc gives up to
// eight arenas a core to threads that allocate at once, and every arena
// keeps what its threads freed. Too few arenas cost more: the boot's
// threads all allocate at once, and past the bound they share arenas and
// queue on their locks. Measured on a daemon of 100k memories booting its
// store (AMD EPYC, 15 cores): with four arenas about a quarter of the boot's
// processor time went to waiting on those locks and waking their waiters,
// and its first recall was answered after 0.85-0.98 s; with 15 arenas after
// 0.74-0.75 s, with 30 after 0.63 s.
// After its boot and 200 recalls the daemon held about as much with 15 or
// 30 arenas as with glibc's bound, and less than with four: 3.39-3.40 KB a
// memory against 3.47-3.50 with 5 edges a memory, 2.73-2.76 against
// 2.99-3.02 without edges. On 6 cores, 4, 6 and 15 arenas held within
// 0.1 KB a memory of each other. (Earlier, jemalloc, mimalloc and tcmalloc
// preloaded in glibc's place held more than glibc with four arenas.) Set
// before the daemon starts a thread: a thread is given its arena at its
// first allocation.
void _bound_malloc_arenas() {
  if (env_get("MALLOC_ARENA_MAX")) return;
  const auto tunables = env_get("GLIBC_TUNABLES");
  if (tunables && tunables->find("glibc.malloc.arena_max") != std::string::npos) return;
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(2 * usable_cores(), 1024)));
}

void _apply_offline_decision(const std::string& provider) {
  std::vector<std::string> needed{std::string(embeddings::RERANK_MODEL)};
  if (provider == kLibraryProvider) {
    needed.emplace_back(embeddings::SentenceTransformersProvider::DEFAULT_MODEL);
  }
  embeddings::apply_offline_decision(needed);
}

namespace {

// The end of a start that a stop request cut off: returns the exit status.
int stopped_while_starting(const InterruptedError& stop, const std::shared_ptr<VornaEngine>& engine,
                           const std::shared_ptr<StorageBoot>& boot, const fs::path& data_dir) {
  // What the start opened is closed as at a stop: the engine with its store,
  // or the store alone when the engine was not made yet; the store's log
  // is left for the next open to fold in.
  const storage::CloseWithoutCheckpointAfterInterrupt leave_the_log;
  try {
    if (engine) {
      engine->close();
    } else if (boot && boot->backend) {
      boot->backend->close();
    }
  } catch (const std::exception& e) {
    say_fatal(e, data_dir);
    return EXIT_FAILURE_STATUS;
  }
  std::cerr << kPrefix << "asked to stop (signal " << stop.signal_number() << ") while starting; stopped before "
            << "serving." << std::endl;
  return EXIT_STOPPED_WHILE_STARTING;
}

// What a start refused for a store whose vectors another model made says:
// what happened and the two ways on, with the data directory given.
std::string model_mismatch_refusal(const storage::EmbeddingModelMismatch& mismatch, const fs::path& data_dir) {
  const std::string dir = data_dir.string();
  std::string text = "the memories in " + dir + " were embedded by the model '" + mismatch.recorded() +
                     "', and this start runs '" + mismatch.running() +
                     "': vectors of two models cannot be compared, so it did not start and changed nothing. Start "
                     "it with the model that made them";
  if (mismatch.recorded().starts_with("mock-")) {
    text += " (vorna-server --data-dir " + dir + " --embedding-provider mock)";
  }
  return text + ", or bring its memories into a new store, which this model embeds again: vorna export --data-dir " +
         dir + " --out memories.jsonl.gz, then vorna import --data-dir <new folder> --in memories.jsonl.gz.";
}

}  // namespace

int daemon_main(const std::vector<std::string>& args, const SchedulerFactory& scheduler_from_env) {
  _bound_malloc_arenas();
  // The daemon's start (key derivation, the store's boot) runs no matrix
  // product: the BLAS pool would only spin beside it.
  embeddings::park_blas_threads();
  // 1-2. Options.
  DaemonOptions opts;
  auto app = make_command_line("vorna-server");
  app->add_option("--data-dir", opts.data_dir,
                  "Engine data directory (holds db/ and runtime/). Default: data/vorna")
      ->type_name("DIR");
  app->add_option("--host", opts.host, "Bind host (default: loopback)")->type_name("HOST");
  // Checked here, with every other option, before the store is touched.
  app->add_option("--port", opts.port, "Bind port, 0 to 65535 (0 = OS-assigned)")
      ->transform(decimal_integer())
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{65535}).description(""))
      ->type_name("INT");
  // Refused here rather than read as the default: a misspelt provider
  // would otherwise start an engine on a model nobody asked for.
  app->add_option("--embedding-provider", opts.embedding_provider,
                  "'sentence-transformers' (default) or 'mock'")
      ->type_name("PROVIDER")
      ->check(one_of_words(_is_embedding_provider_name, "an embedding provider", "sentence-transformers or mock"));
  app->add_flag("--no-auth", opts.no_auth, "Disable the bearer-token check (loopback-only convenience).");
  app->add_flag("--allow-plaintext", opts.allow_plaintext,
                "Explicitly run WITHOUT storage encryption (ALB-5: encryption is on by default; this is the loud "
                "opt-out, equivalent to VORNA_ALLOW_PLAINTEXT=1).");
  app->add_option("--log-level", opts.log_level,
                  "How much the log says: DEBUG, INFO (default), WARNING, ERROR or CRITICAL")
      ->type_name("LEVEL")
      ->check(one_of_words(is_log_level_name, "a log level", std::string(LOG_LEVEL_CHOICES)));
  app->add_option("--max-connections", opts.max_connections,
                  "Connections served at once; more are closed without an answer, except for an owner's ping, "
                  "status and shutdown, served from a small reserve (default 64, at most 1048576)")
      ->transform(decimal_integer())
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{1} << 20).description(""))
      ->type_name("INT");
  app->add_option("--first-request-timeout", opts.first_request_timeout_s,
                  "Seconds a new connection has to send its first request (with its token) before it is closed "
                  "(default 5; 0.01 to 3600)")
      ->check(CLI::Range(0.01, 3600.0).description(""))
      ->type_name("SECONDS");
  if (const auto status = parse_command_line(*app, args, std::cout, std::cerr)) return *status;
  if (opts.no_auth && !is_loopback_host(opts.host)) {
    return report_command_line_error(
        *app, "--no-auth is accepted only with a loopback bind host (127.0.0.0/8 or localhost)", std::cerr);
  }

  // Held until the daemon returns (declared before everything that uses the
  // store): a second daemon on this data directory would serve a diverging
  // graph and remove this one's discovery file when it stops.
  std::optional<StoreLock> store_lock;
  // What the start makes, declared before the stop requests' thread, which
  // is thus ended on every way out before the server it stops goes.
  std::shared_ptr<StorageBoot> boot;
  std::shared_ptr<VornaEngine> engine;
  std::unique_ptr<VornaRpcServer> server;
  // From here a SIGINT or SIGTERM is a stop request, answered at the next
  // step of the start, and at once while serving.
  StopRequests stop_requests;
  const auto answer_stop_request = [] {
    if (const int signal_number = interrupt_requested()) throw InterruptedError(signal_number);
  };

  // 3-4. Logging and paths.
  configure_logging(opts.log_level);
  const fs::path data_dir(opts.data_dir);
  const std::string db_path = (data_dir / "db" / "vorna_memory.db").string();
  const std::string discovery_dir = (data_dir / "runtime").string();
  if (const auto problem = storage::data_dir_problem(data_dir)) {
    std::cerr << kPrefix << "REFUSING TO START: " << *problem << std::endl;
    return EXIT_FAILURE_STATUS;
  }

  if (!is_loopback_host(opts.host)) {
    // The wire protocol has no transport encryption of its own.
    daemon_logger()->warn(
        "--host {} listens beyond this machine: the wire protocol is not encrypted, so bearer tokens and memories "
        "travel in clear. Bind to loopback, or reach it through an encrypted tunnel.",
        opts.host);
    std::cerr << kPrefix << "WARNING: --host " << opts.host
              << " listens beyond this machine; tokens and memories then travel in clear (the wire protocol is not "
                 "encrypted). Bind to loopback or use an encrypted tunnel."
              << std::endl;
  }

  // A path where no store of ours can be read is refused before the lock,
  // whose taking would otherwise meet a folder or another program's file
  // first: the storage step refuses it, with that step's status.
  try {
    storage::check_store_file(db_path);
  } catch (const storage::StoreFileError& e) {
    std::cerr << kPrefix << "REFUSING TO START: " << e.what() << std::endl;
    return EXIT_STORAGE_REFUSED;
  } catch (const storage::SqliteError&) {
    // Not readable now: the storage boot below meets it again and says so.
  }

  try {
    store_lock.emplace(StoreLock::acquire(db_path));
  } catch (const StoreLockedError& e) {
    std::cerr << kPrefix << "REFUSING TO START: " << e.what() << ". "
              << _store_holder_advice(e.holder_pid() ? command_line_of(*e.holder_pid()) : std::vector<std::string>{})
              << std::endl;
    return EXIT_ALREADY_RUNNING;
  } catch (const std::exception& e) {
    say_fatal(e, data_dir);
    return EXIT_FAILURE_STATUS;
  }
  // The embedding workers' logs stay with this data directory, as its own
  // log does, rather than one more file per start in the temporary folder.
  embeddings::set_worker_log_dir(discovery_dir);
  // Under the lock, a store an import was building beside this one was left
  // by a run that is gone.
  storage::sweep_dead_import_staging(db_path, /*lock_held=*/true);

  try {
    // 5-7. Environment for the components, then the embedding check.
    if (opts.allow_plaintext) env_set(storage::ENV_ALLOW_PLAINTEXT, "1");
    _apply_offline_decision(opts.embedding_provider);
    if (const std::string problem = _embedding_provider_problem(opts.embedding_provider); !problem.empty()) {
      std::cerr << problem << std::endl;
      return EXIT_EMBEDDING_MISSING;
    }

    BootHeapSteps heap_steps;
    // Until the engine is made, a stop request ends the start at the
    // statement or the step of the boot under way, not at the boot's next
    // step: the store's migrations (in their transactions, rolled back and
    // redone at the next start), its reads and the graph's admission are
    // all cut off at once. Ended before anything serves or closes: the
    // close of a start cut off writes, and must run to its end.
    std::optional<InterruptibleSteps> boot_steps(std::in_place);
    // 8-9. The store (a new recovery key is shown once, inside the boot).
    // A start refused or cut off in the boot leaves the store's folder as it
    // found it: the boot's readers make the log and its index beside a
    // stopped store, and cannot take them away as they close.
    storage::ReaderSideFiles refused_start_files(db_path);
    try {
      boot = open_server_storage(db_path, tty_passphrase_prompt);
    } catch (const storage::StorageEncryptionError& e) {
      std::cerr << storage::unlock_refusal_words(e) << std::endl;
      return EXIT_STORAGE_REFUSED;
    } catch (const storage::PlaintextRefused& e) {
      std::cerr << e.what() << std::endl;
      return EXIT_STORAGE_REFUSED;
    } catch (const storage::StoreFileError& e) {
      std::cerr << kPrefix << "REFUSING TO START: " << e.what() << std::endl;
      return EXIT_STORAGE_REFUSED;
    }
    refused_start_files.release();
    // A new recovery key was shown by the boot, once its envelope was committed.
    // The store's and the runtime directories made by an earlier version
    // with wider modes are narrowed, when they hold only this system's files.
    const auto starts = [](std::string_view name, std::string_view prefix) { return name.starts_with(prefix); };
    tighten_private_directory(data_dir / "db",
                              [&](std::string_view name) { return starts(name, "vorna_memory"); });
    tighten_private_directory(discovery_dir, [&](std::string_view name) {
      return starts(name, DISCOVERY_FILENAME) || starts(name, "vorna-server.log");
    });

    // 10-11. The graph is loaded before anything listens; the stored
    // vectors are filled in meanwhile, and the verbs that need them wait
    // for the fill.
    answer_stop_request();
    engine = std::make_shared<VornaEngine>(db_path, opts.embedding_provider, boot);
    engine->initialize(VectorFill::BACKGROUND);
    boot_steps.reset();
    heap_steps.end();
    answer_stop_request();
    RpcServerOptions server_options;
    server_options.host = opts.host;
    server_options.port = opts.port;
    server_options.discovery_dir = discovery_dir;
    server_options.auth = !opts.no_auth;
    server_options.max_connections = opts.max_connections;
    server_options.first_request_timeout_s = opts.first_request_timeout_s;
    server = std::make_unique<VornaRpcServer>(engine, server_options);

    // 12-14. From here a stop request stops the server (one that came
    // while it started included).
    answer_stop_request();
    server->start();
    stop_requests.answer_with([&server] { server->stop(); });
    std::cout << kPrefix << "listening on " << opts.host << ":" << server->port()
              << " (discovery=" << server->discovery_path().string()
              << ", auth=" << (opts.no_auth ? "False" : "True") << ")" << std::endl;
    // Memories without a vector (an imported store) are embedded in the
    // background while the daemon serves.
    engine->start_embedding_backfill();
  } catch (const InterruptedError& stop) {
    return stopped_while_starting(stop, engine, boot, data_dir);
  } catch (const storage::EmbeddingModelMismatch& mismatch) {
    std::cerr << kPrefix << "REFUSING TO START: " << model_mismatch_refusal(mismatch, data_dir) << std::endl;
    return EXIT_FAILURE_STATUS;
  } catch (const std::exception& e) {
    say_fatal(e, data_dir);
    return EXIT_FAILURE_STATUS;
  }

  // 15. Scheduled backups; the daemon serves without them if need be.
  std::unique_ptr<DaemonScheduler> schedule;
  if (scheduler_from_env) {
    try {
      schedule = scheduler_from_env(db_path, data_dir);
      if (schedule) schedule->start();
    } catch (const std::exception& e) {
      daemon_logger()->error(
          "[BACKUP] scheduled backups could NOT be started, so nothing will back this store up on its own: {}\n{}",
          e.what(), exception_trace(e));
    }
  }

  // 16-18. Wait, then shut down in order. Meanwhile the log is rotated by
  // size once a second.
  const std::string log_path = (data_dir / "runtime" / "vorna-server.log").string();
  const std::int64_t log_max_bytes = _log_setting(LOG_MAX_BYTES_ENV, DEFAULT_LOG_MAX_BYTES);
  const int log_keep = static_cast<int>(_log_setting(LOG_KEEP_ENV, DEFAULT_LOG_KEEP));
  int status = EXIT_OK;
  try {
    while (!server->stopped()) {
      if (interrupt_requested() != 0) server->stop();
      server->wait_stopped(1.0);
      rotate_stdio_log(log_path, log_max_bytes, log_keep);
      // A store whose vectors could not be loaded fails the daemon, as a
      // failed start does.
      if (const std::exception_ptr failure = engine->vector_fill_failure()) {
        server->stop();
        std::rethrow_exception(failure);
      }
    }
  } catch (const std::exception& e) {
    say_fatal(e, data_dir);
    status = EXIT_FAILURE_STATUS;
  }
  stop_requests.stop_answering();
  try {
    if (schedule) schedule->stop(5.0);
    server->stop();
    engine->close();
  } catch (const std::exception& e) {
    say_fatal(e, data_dir);
    status = EXIT_FAILURE_STATUS;
  }
  return status;
}

}  // namespace vorna::server
