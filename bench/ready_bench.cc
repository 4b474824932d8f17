// Time to ready of the daemon as a user starts it: a fresh vorna-server
// process (mock provider) on an encrypted store made beforehand, from its
// start until it has answered its first "sdk_recall" on its port, against a
// fresh process reading every node and edge row of the same file on every
// core (vorna-bare-read), in alternating rounds of the same run.
//
//   vorna_bench --benchmark_filter='BM_DaemonTimeToReadyVsBareRead/100000'
//
// The store (N memories with 384-d vectors, two domains and three entities
// each, 5 edges each) is written once per size through the daemon's own
// storage boot with VORNA_STORAGE_PASSWORD (a bench passphrase when unset).
// Both start on a cold file: before each run the store's files are dropped
// from the page cache (posix_fadvise DONTNEED on the database, its WAL and
// its shared-memory index, each synced first so every page is clean and can
// go). "cached_pct" is the share of the database's pages the cache still
// held right after the last drop (mincore): near 0 when the drop worked.
// BM_DaemonTimeToReadyOnDaemonStoreVsBareRead does the same on the store a
// user has: the same memories written through the daemon's batch remember
// verb (sdk_remember_batch) on an engine booted as vorna-server boots, with
// only the edges the engine forms itself, by the default embedding provider
// (its worker on a model of the default model's shape), which the daemon
// then runs too: its first recall embeds the query.
// Counters beside the ratio: the seconds to the first answered "ping"
// (ping_s, the daemon listening) from the last round, and the daemon's own
// boot phases as it logs them (stubs_s, indexes_s, edges_s, graph_s,
// matrix_s) from its last round.
// BM_DaemonResidentPerMemoryVsVectors, BM_DaemonRecallDuringIndexBuild,
// BM_DaemonForgetAt1MVs100k and BM_DaemonFirstWriteBusyVsIdle run the daemon
// on that store a user has too (see each below; the last two on copies of
// it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "build_tree.h"
#include "daemon_store.h"
#include "ratio.h"
#include "temp_dir.h"
#include "model_fixture.h"
#include "vorna_daemon.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/process.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/embeddings/ann_index.h"
#include "vorna/embeddings/providers.h"
#include "vorna/server/setup.h"
#include "vorna/server/storage_boot.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEdgesPerNode = 5;
// The daemon's default embedding provider.
constexpr const char* kDefaultProvider = "sentence-transformers";

std::string bench_passphrase() {
  if (auto set = vorna::env_get("VORNA_STORAGE_PASSWORD"); set && !set->empty()) return *set;
  return "time-to-ready bench passphrase";
}

std::string ready_content(std::int64_t i) {
  return "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
}

// A memory as the daemon would have stored it: its vector is the mock
// provider's embedding of its content, so a recall of that content finds it
// and spreads from it through its edges, paging its neighbours in.
vorna::storage::NodePtr ready_node(std::int64_t i, const vorna::embeddings::MockEmbeddingProvider& provider) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = "node-" + std::to_string(1000000000 + i);
  n->content = ready_content(i);
  n->context.domain = {"home", "garden-" + std::to_string(i % 40)};
  n->context.entities = {"tomatoes", "rain", "saturday"};
  n->state = vorna::core::NodeState::ACTIVE;
  const auto v = provider.embed(n->content);
  n->content_embedding = std::vector<float>(v.begin(), v.end());
  return n;
}

// A data directory whose encrypted store holds `count` memories, made once
// per size for the process.
// With VORNA_BENCH_READY_DIR set the stores are made there and kept, and a
// store already there is used as it is (for profiling the daemon by hand).
// The data directory `name`-`count` in VORNA_BENCH_READY_DIR when set, else
// in a temporary directory of the process.
fs::path ready_dir_path(const std::string& name, std::int64_t count) {
  static vorna::testing::TempDir temp;
  const auto kept = vorna::env_get("VORNA_BENCH_READY_DIR");
  const fs::path dir = kept && !kept->empty() ? fs::path(*kept) : temp.path();
  return dir / (name + "-" + std::to_string(count));
}

// With `edges_per_node` 0 the memories have no edges, in "data-noedges-N".
const fs::path& ready_data_dir(std::int64_t count, int edges_per_node = kEdgesPerNode) {
  static std::map<std::pair<std::int64_t, int>, fs::path> made;
  if (auto it = made.find({count, edges_per_node}); it != made.end()) return it->second;
  const fs::path data = ready_dir_path(edges_per_node == 0 ? "data-noedges" : "data", count);
  const fs::path db = data / "db" / "vorna_memory.db";
  if (fs::exists(db)) return made.emplace(std::pair{count, edges_per_node}, data).first->second;
  fs::create_directories(db.parent_path());
  vorna::ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", bench_passphrase());
  auto boot = vorna::server::open_server_storage(db.string(), nullptr, [](std::string_view, bool) {});
  auto* store = dynamic_cast<vorna::storage::SQLiteBackend*>(boot->backend.get());
  if (store == nullptr || !boot->encrypted) std::abort();
  const vorna::embeddings::MockEmbeddingProvider provider(384);
  constexpr std::int64_t kChunk = 5000;
  std::int64_t edge_no = 0;
  for (std::int64_t start = 0; start < count; start += kChunk) {
    const std::int64_t end = std::min(count, start + kChunk);
    std::vector<vorna::storage::NodePtr> nodes;
    for (std::int64_t i = start; i < end; ++i) nodes.push_back(ready_node(i, provider));
    std::vector<vorna::storage::EdgePtr> edges;
    for (std::int64_t i = start; i < end; ++i) {
      for (int k = 1; k <= edges_per_node; ++k) {
        const std::int64_t target = (i * 2654435761LL + k * 40503LL) % end;
        auto e = std::make_shared<vorna::core::MemoryEdge>(nodes[static_cast<std::size_t>(i - start)]->id,
                                                          "node-" + std::to_string(1000000000 + target));
        e->id = "edge-" + std::to_string(1000000000 + edge_no++);
        e->weight.current = 0.25 + 0.5 * static_cast<double>(k) / edges_per_node;
        edges.push_back(std::move(e));
      }
    }
    store->bulk_write_session([&](vorna::storage::BulkWriteSession& s) {
      s.write_nodes(nodes);
      s.write_edges(edges);
    });
  }
  store->close();
  if (boot->encryption_manager) boot->encryption_manager->lock();
  return made.emplace(std::pair{count, edges_per_node}, data).first->second;
}

// A data directory whose encrypted store holds the same `count` memories
// written through the engine's batch remember verb (see daemon_store.h),
// made once per size for the process (kept as above with
// VORNA_BENCH_READY_DIR). Empty when the writing failed.
// Its vectors are the default embedding model's (of its shape, from the
// model cache), as the daemon's default provider writes them.
const fs::path& daemon_ready_data_dir(std::int64_t count) {
  static std::map<std::int64_t, fs::path> made;
  static const fs::path none;
  if (auto it = made.find(count); it != made.end()) return it->second;
  const fs::path data = ready_dir_path("daemon-model-data", count);
  const fs::path db = data / "db" / "vorna_memory.db";
  // A store is whole once its writer has left this mark beside it.
  const fs::path written = data / "written";
  if (fs::exists(written)) return made.emplace(count, data).first->second;
  std::error_code cleared;
  fs::remove_all(data, cleared);
  const fs::path& hf_home = vorna::testing::default_shape_hf_home();
  // Written in a process of its own, so that what the writing engine held
  // (some GB at a million memories) is given back before the daemons the
  // benchmark starts run beside this process.
  const pid_t writer = ::fork();
  if (writer == 0) {
    vorna::ScopedEnv env;
    env.set("HF_HOME", hf_home.string());
    env.unset("HUGGINGFACE_HUB_CACHE");
    env.set("HF_HUB_OFFLINE", "1");
    const std::string failure = vorna::bench::write_daemon_store(db, count, kDefaultProvider, {}, ready_content);
    if (!failure.empty()) std::fprintf(stderr, "ready_bench: writing the store failed: %s\n", failure.c_str());
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = -1;
  while (writer > 0 && ::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
  }
  if (writer < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return none;
  std::ofstream(written) << count << "\n";
  return made.emplace(count, data).first->second;
}

std::vector<std::string> child_env(const fs::path& data, const std::string& passphrase) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Reranking stays at its default, with a cross-encoder of the default
  // model's shape in the model cache, as a user's daemon loads one.
  for (const std::string& set : {"VORNA_STORAGE_PASSWORD=" + passphrase,
                                 "HF_HOME=" + vorna::testing::default_shape_hf_home().string(), std::string("HF_HUB_OFFLINE=1"), std::string("VORNA_BACKUP_DISABLED=1"),
                                 "VORNA_BACKUP_DIR=" + (data / "backups").string()}) {
    env.push_back(set);
  }
  return env;
}

// One line from `fd`, without its line feed; nothing at the end of stream.
std::optional<std::string> next_line(int fd, std::string& buf) {
  char chunk[4096];
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The answer line to `method` (with `params`, a JSON object text) sent to
// `port` on loopback; nothing when none came.
std::optional<std::string> ask(int port, const std::string& method, const std::string& params) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = "{\"id\": 1, \"method\": \"" + method + "\", \"params\": " + params + "}\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::string buf;
      answer = next_line(fd, buf);
    }
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

// Drops `file` from the page cache. A file that is not there is nothing to
// drop.
void drop_from_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Only clean pages can go: what the last writer left dirty is written out
  // first.
  ::fsync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The store's database with its WAL and shared-memory index, cold.
void drop_store_from_cache(const fs::path& data) {
  const fs::path db = data / "db" / "vorna_memory.db";
  for (const char* suffix : {"", "-wal", "-shm"}) drop_from_cache(db.string() + suffix);
}

// The share (percent) of `file`'s pages the page cache holds; -1 when it
// cannot be told.
double cached_percent(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  double percent = -1;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> in_core((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
      if (::mincore(map, size, in_core.data()) == 0) {
        std::size_t held = 0;
        for (unsigned char c : in_core) held += c & 1;
        percent = 100.0 * static_cast<double>(held) / static_cast<double>(in_core.size());
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return percent;
}

struct Boot {
  double seconds = 0;       // to the first answered recall
  double ping_seconds = 0;  // to the first answered ping
  // After the further recalls: the daemon's resident and peak resident
  // bytes (VmRSS, VmHWM), and whether each recall found its memory.
  double resident_bytes = 0;
  double peak_bytes = 0;
  // The resident bytes of the daemon's children (its embedding worker).
  double worker_resident_bytes = 0;
  bool all_found = true;
  bool cross_encoder = false;  // whether the daemon said reranking is on
  // When asked to wait for the background vector index: whether the daemon
  // logged its build as complete, and the seconds waited for it after the
  // first recall.
  bool index_built = false;
  double index_wait_seconds = 0;
  // The daemon's exit status (minus the signal that ended it) when it ended
  // before it was told to stop: a daemon the system killed for want of
  // memory answers no further recall.
  std::optional<int> ended;
  std::string log;  // the daemon's standard error
};

using vorna::testing::read_file_or_empty;

// What a daemon's log tells of its background index build: 1 once it
// logged the build complete, -1 once it logged it failed or stopped before
// its end (no index then), 0 while it runs.
int logged_build_end(const std::string& log) {
  if (log.find("Background ANN build complete") != std::string::npos) return 1;
  if (log.find("Background ANN build failed") != std::string::npos) return -1;
  if (log.find("Background ANN build stopped") != std::string::npos) return -1;
  return 0;
}

// Whether a daemon's status answer shows that it has answered a text
// search through its vector index: it names the approximate path (alone or
// beside the exact one). A build that declined logs its end as one that
// built, so the log alone does not show an index.
bool names_index_path(const std::optional<std::string>& status) {
  return status && (status->find("\"retrieval_path\": \"mixed\"") != std::string::npos ||
                    status->find("\"retrieval_path\": \"approximate\"") != std::string::npos);
}
// The same of the daemon on `port`, asked now.
bool index_served(int port) { return names_index_path(ask(port, "sdk_status", "{}")); }

// Waits until `daemon`, whose standard error goes to `log_path`, has logged
// the end of its background index build, or has ended, or for `limit`;
// whether the build completed.
bool wait_for_index_build(vorna::ChildProcess& daemon, const fs::path& log_path, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const int end = logged_build_end(read_file_or_empty(log_path));
    if (end != 0) return end > 0;
    if (Clock::now() > until) return false;
    if (daemon.wait_for(std::chrono::milliseconds(500))) return false;
  }
}

// A figure of /proc/<pid>/status as written there; 0 when it cannot be read.
double status_number(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atof(line.c_str() + key.size() + 1);
  }
  return 0;
}

// A kB figure of /proc/<pid>/status, in bytes; 0 when it cannot be read.
double status_bytes(pid_t pid, const std::string& key) { return 1024.0 * status_number(pid, key); }

// The resident bytes (VmRSS) of the running children of `parent`, added up.
double children_resident_bytes(pid_t parent) {
  double total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (status_number(pid, "PPid") == static_cast<double>(parent)) total += status_bytes(pid, "VmRSS");
  }
  return total;
}

// Whether `answer` to a recall holds the memory `probe` among its rows (the
// cross-encoder may reorder the seeds, the exact match among them), told
// by its content: the daemon's own writes give their memories ids of its
// own.
bool found(const std::optional<std::string>& answer, std::int64_t probe) {
  const std::string content = "\"content\": \"" + ready_content(probe) + "\"";
  return answer && answer->find(content) != std::string::npos;
}

std::optional<std::string> recall_of(int port, std::int64_t probe) {
  return ask(port, "sdk_recall", "{\"query\": \"" + ready_content(probe) + "\", \"limit\": 5}");
}

// A daemon started on `data`: its log's path, the port its stdout named
// once it listened (0 when it never said), and the read end of that stdout.
struct BenchDaemon {
  vorna::ChildProcess process;
  fs::path log_path;
  int port = 0;
  int out = -1;

  // Asks it to stop, and kills it after a minute.
  void stop() {
    process.send_signal(SIGTERM);
    if (!process.wait_for(std::chrono::seconds(60))) process.kill_and_reap();
    ::close(out);
  }
};

// `program` is the daemon's executable: this build's vorna-server when empty.
BenchDaemon start_daemon(const fs::path& data, const std::string& provider, const std::string& passphrase,
                         const std::string& program = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const fs::path log_path = data / "bench-daemon.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  vorna::SpawnOptions options;
  options.argv = {program.empty() ? vorna::testing::built(VORNA_SERVER_PROGRAM) : program, "--data-dir", data.string(),
                  "--embedding-provider",
                  provider, "--no-auth", "--port", "0"};
  options.env = child_env(data, passphrase);
  options.stdout_fd = out[1];
  options.stderr_fd = log_fd;
  options.group = vorna::ProcessGroup::NEW_GROUP;
  BenchDaemon daemon{vorna::ChildProcess(options), log_path, 0, out[0]};
  ::close(out[1]);
  ::close(log_fd);
  std::string buf;
  while (auto line = next_line(out[0], buf)) {
    if (const auto at = line->find("listening on "); at != std::string::npos) {
      daemon.port = std::atoi(line->c_str() + line->find(':', at) + 1);
      break;
    }
  }
  return daemon;
}

// Starts vorna-server on `data` of `count` memories; seconds until it
// answered a ping, and until it answered its first recall (asked right
// after the ping) of the content of memory `probe`, with that memory among its rows.
// Then `further` recalls of other memories, one after another, and the
// daemon's resident bytes after them. With `wait_for_index` the further
// recalls wait until the daemon's background vector index, which its first
// recall of a large store starts, is built (they then search it).
Boot time_to_ready(const fs::path& data, std::int64_t count, std::int64_t probe, int further = 0,
                   const std::string& passphrase = bench_passphrase(), bool wait_for_index = false,
                   const std::string& provider = "mock") {
  const auto start = Clock::now();
  BenchDaemon started = start_daemon(data, provider, passphrase);
  vorna::ChildProcess& daemon = started.process;
  const fs::path& log_path = started.log_path;
  const int port = started.port;
  Boot boot;
  const auto pong = port > 0 ? ask(port, "ping", "{}") : std::nullopt;
  boot.ping_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto recall = pong ? recall_of(port, probe) : std::nullopt;
  boot.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The probe is among the rows: a recall that answered before it could
  // see the stored vectors would not find it. A random-weight model of the
  // default model's shape gives these memories, which differ by a number
  // alone, all but the same vector: the probe ties with others there, so a
  // recall on the model's vectors is taken when it answered with as many
  // rows as it was asked for.
  const bool recalled = provider == "mock" ? found(recall, probe)
                                           : recall && recall->find("\"returned\": 5,") != std::string::npos;
  if (recalled && wait_for_index) {
    const auto wait_start = Clock::now();
    boot.index_built = wait_for_index_build(daemon, log_path, std::chrono::minutes(30));
    boot.index_wait_seconds = std::chrono::duration<double>(Clock::now() - wait_start).count();
  }
  for (int i = 1; recalled && i <= further; ++i) {
    const std::int64_t other = (probe + static_cast<std::int64_t>(i) * 7919) % count;
    const auto answer = recall_of(port, other);
    const bool hit = provider == "mock" ? found(answer, other)
                                        : answer && answer->find("\"returned\": 5,") != std::string::npos;
    boot.all_found = hit && boot.all_found;
  }
  if (recalled) {
    const auto status = ask(port, "sdk_status", "{}");
    boot.cross_encoder = status && status->find("\"rerank\": \"on\"") != std::string::npos;
    // The further recalls searched the index: a build that logged its end
    // without one does not count as built.
    if (boot.index_built && further > 0) boot.index_built = names_index_path(status);
  }
  boot.ended = daemon.poll();
  boot.resident_bytes = boot.ended ? 0 : status_bytes(daemon.pid(), "VmRSS");
  boot.peak_bytes = boot.ended ? 0 : status_bytes(daemon.pid(), "VmHWM");
  boot.worker_resident_bytes = boot.ended ? 0 : children_resident_bytes(daemon.pid());
  started.stop();
  boot.log = read_file_or_empty(log_path);
  if (!recalled) boot.seconds = -1;
  return boot;
}

double bare_read(const fs::path& data) {
  vorna::RunOptions options;
  options.timeout = std::chrono::minutes(20);
  const auto start = Clock::now();
  const auto run =
      vorna::run_process({vorna::testing::built(VORNA_BARE_READ), (data / "db" / "vorna_memory.db").string()}, options);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run.ok() ? seconds : -1;
}

// The seconds written right after `marker` in the last line of `log` that
// holds it.
std::optional<double> logged_seconds(const std::string& log, const std::string& marker) {
  const auto at = log.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(log.substr(at + marker.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The rounds of a time-to-ready benchmark on `data` (of `count` memories,
// sealed with `passphrase`), with their counters.
void run_time_to_ready(benchmark::State& state, const fs::path& data, std::int64_t count,
                       const std::string& passphrase, const std::string& provider = "mock") {
  std::vector<double> ours, bare;
  Boot last;
  double cached = -1;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      drop_store_from_cache(data);
      const double b = bare_read(data);
      drop_store_from_cache(data);
      cached = cached_percent(data / "db" / "vorna_memory.db");
      last = time_to_ready(data, count, count / 2, 0, passphrase, false, provider);
      if (b < 0 || last.seconds < 0) {
        static std::string why;
        why = "the daemon, its recall or the bare read did not finish; see " + (data / "bench-daemon.log").string();
        state.SkipWithError(why.c_str());
        return;
      }
      bare.push_back(b);
      ours.push_back(last.seconds);
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare, "s to the first answered recall, lower is better");
  state.counters["ping_s"] = last.ping_seconds;
  state.counters["cross_encoder"] = last.cross_encoder ? 1.0 : 0.0;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
  state.counters["cached_pct"] = cached;
  std::error_code size_error;
  const auto file_bytes = fs::file_size(data / "db" / "vorna_memory.db", size_error);
  if (!size_error) state.counters["store_mb"] = static_cast<double>(file_bytes) / 1e6;
  for (const auto& [marker, counter] : {std::pair{std::string(" stubs loaded in "), "stubs_s"},
                                        std::pair{std::string("blob-index completion in "), "indexes_s"},
                                        std::pair{std::string(" edges loaded in "), "edges_s"},
                                        std::pair{std::string("graph admitted in "), "graph_s"},
                                        std::pair{std::string("embeddings filled in "), "matrix_s"}}) {
    if (auto seconds = logged_seconds(last.log, marker)) state.counters[counter] = *seconds;
  }
}

// arg: memories.
void BM_DaemonTimeToReadyVsBareRead(benchmark::State& state) {
  run_time_to_ready(state, ready_data_dir(state.range(0)), state.range(0), bench_passphrase());
}
BENCHMARK(BM_DaemonTimeToReadyVsBareRead)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// arg: memories.
void BM_DaemonTimeToReadyOnDaemonStoreVsBareRead(benchmark::State& state) {
  const fs::path& data = daemon_ready_data_dir(state.range(0));
  if (data.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  run_time_to_ready(state, data, state.range(0), vorna::bench::daemon_store_passphrase(), kDefaultProvider);
}
BENCHMARK(BM_DaemonTimeToReadyOnDaemonStoreVsBareRead)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Resident bytes per memory of the daemon a user runs: a fresh vorna-server
// on the store a user has (daemon_ready_data_dir: written through the
// daemon's batch remember with the MiniLM-shaped embedder, which the daemon
// runs too, in its embedding worker), after its boot, its first recall and
// 200 recalls more (each of another memory's content, answered with the
// rows asked for), the daemon's resident bytes and its worker's together,
// against the bytes of the stored vectors alone (dimension x 4 per memory).
// Figures: the median of 5 daemons, with the least, median and most ratio
// over them; "server_per_memory" and "worker_per_memory" the two parts
// (last daemon), "peak_per_memory" the daemon's peak resident bytes
// (VmHWM) of the last, "target_bytes" the bytes per memory aimed at,
// "peak_over_settled" the daemon's peak resident bytes over its whole life
// (VmHWM: its boot, its first recall and, on a store that has one, its
// vector index build included) over its resident bytes after the 200
// recalls (median of the 5 daemons, with peak_over_settled_min and _max
// beside it; "peak_target" 1.5): that peak is what a machine must have
// free to run the daemon.
// A store of ANN_MIN_POOL_SEEDS memories or more is searched through the
// background vector index that its first recall starts: the further
// recalls wait until the daemon has logged the build as complete
// ("index_built" 1, "index_wait_s" the seconds waited in the last round),
// so the figure holds the finished index; a build that failed or took
// longer than 30 minutes fails the run.
//
//   vorna_bench --benchmark_filter='BM_DaemonResidentPerMemoryVsVectors/100000'
//
// arg: memories.
void BM_DaemonResidentPerMemoryVsVectors(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const fs::path& data = daemon_ready_data_dir(count);
  if (data.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  const bool wait_for_index = count >= vorna::embeddings::ANN_MIN_POOL_SEEDS;
  constexpr double kVectorBytes = 384.0 * sizeof(float);
  std::vector<double> per_memory;
  std::vector<double> peak_over_settled;
  Boot last;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      last = time_to_ready(data, count, (count / 3 + r * 104729) % count, 200,
                           vorna::bench::daemon_store_passphrase(), wait_for_index, kDefaultProvider);
      if (last.ended) {
        static std::string why;
        why = "the daemon ended with status " + std::to_string(*last.ended) +
              " before it was told to stop (-9: killed, as the system does when memory runs out); see " +
              (data / "bench-daemon.log").string();
        state.SkipWithError(why.c_str());
        return;
      }
      if (wait_for_index && !last.index_built) {
        static std::string why;
        why = "the daemon's vector index was not built; see " + (data / "bench-daemon.log").string();
        state.SkipWithError(why.c_str());
        return;
      }
      if (last.seconds < 0 || !last.all_found || last.resident_bytes <= 0 || last.worker_resident_bytes <= 0) {
        static std::string why;
        why = "the daemon or its embedding worker did not answer every recall; see " +
              (data / "bench-daemon.log").string();
        state.SkipWithError(why.c_str());
        return;
      }
      per_memory.push_back((last.resident_bytes + last.worker_resident_bytes) / static_cast<double>(count));
      peak_over_settled.push_back(last.peak_bytes / last.resident_bytes);
    }
  }
  vorna::bench::report_ratio_rounds(state, per_memory, std::vector<double>(per_memory.size(), kVectorBytes),
                                    "resident bytes per memory of the daemon and its worker after boot and 200 "
                                    "recalls, lower is better");
  state.counters["server_per_memory"] = last.resident_bytes / static_cast<double>(count);
  state.counters["worker_per_memory"] = last.worker_resident_bytes / static_cast<double>(count);
  state.counters["peak_per_memory"] = last.peak_bytes / static_cast<double>(count);
  state.counters["target_bytes"] = wait_for_index ? 4000 : 3500;
  std::sort(peak_over_settled.begin(), peak_over_settled.end());
  state.counters["peak_over_settled"] = peak_over_settled[peak_over_settled.size() / 2];
  state.counters["peak_over_settled_min"] = peak_over_settled.front();
  state.counters["peak_over_settled_max"] = peak_over_settled.back();
  state.counters["peak_target"] = 1.5;
  state.counters["cross_encoder"] = last.cross_encoder ? 1.0 : 0.0;
  if (wait_for_index) {
    state.counters["index_built"] = last.index_built ? 1.0 : 0.0;
    state.counters["index_wait_s"] = last.index_wait_seconds;
  }
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonResidentPerMemoryVsVectors)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();


// One client's recalls while the daemon builds its background vector index,
// against the same client's after the build: a fresh vorna-server on the
// store a user has (daemon_ready_data_dir: written through the daemon's
// batch remember with the MiniLM-shaped embedder, which the daemon runs
// too), whose first recall starts the build (a store of ANN_MIN_POOL_SEEDS
// memories or more). The client then recalls one memory's content after
// another, each as soon as the last answered, until the daemon logs the
// build complete, and 100 more after it. "ratio" is the p95 of the recalls
// during the build over the p95 of those after it ("target" 3), with the
// rounds' own ratios (min, median, max) beside it; "p50_during_s",
// "p95_during_s", "p50_after_s", "p95_after_s" the medians of the rounds'
// figures. "build_s" is the build's own logged time with the client
// recalling beside it, "build_alone_s" that of a daemon left alone
// meanwhile (one more boot each round), and "build_ratio" the first over
// the second ("build_target" 2).
//
//   vorna_bench --benchmark_filter='BM_DaemonRecallDuringIndexBuild/1000000'
//
// arg: memories.
struct BuildRound {
  std::vector<double> during, after;
  double build_seconds = -1;
  std::string why;  // empty when the round ran
};

BuildRound recall_beside_build(const fs::path& data, std::int64_t count, bool recall_during) {
  BuildRound round;
  BenchDaemon started = start_daemon(data, kDefaultProvider, vorna::bench::daemon_store_passphrase());
  vorna::ChildProcess& daemon = started.process;
  const fs::path& log_path = started.log_path;
  const int port = started.port;
  const auto timed_recall = [&](std::int64_t probe) {
    const auto start = Clock::now();
    const auto answer = recall_of(port, probe);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return answer && answer->find("\"result\"") != std::string::npos ? seconds : -1.0;
  };
  const auto done = [&] { return logged_build_end(read_file_or_empty(log_path)); };
  if (port <= 0 || timed_recall(count / 2) < 0) {
    round.why = "the daemon did not answer its first recall";
  } else if (recall_during) {
    const auto until = Clock::now() + std::chrono::minutes(60);
    int state = 0;
    for (std::int64_t i = 1; (state = done()) == 0 && Clock::now() < until; ++i) {
      const double seconds = timed_recall((count / 3 + i * 7919) % count);
      if (seconds < 0) {
        round.why = "a recall during the build was not answered";
        break;
      }
      round.during.push_back(seconds);
    }
    if (round.why.empty() && state != 1) round.why = "the vector index was not built";
    for (int i = 0; round.why.empty() && i < 100; ++i) {
      const double seconds = timed_recall((count / 5 + i * 104729) % count);
      if (seconds < 0) round.why = "a recall after the build was not answered";
      round.after.push_back(seconds);
    }
    if (round.why.empty() && !index_served(port)) round.why = "the recalls after the build did not use the index";
  } else if (!wait_for_index_build(daemon, log_path, std::chrono::minutes(60))) {
    round.why = "the vector index was not built";
  } else if (timed_recall(count / 7) < 0 || !index_served(port)) {
    round.why = "a recall after the build did not use the index";
  }
  started.stop();
  if (auto seconds = logged_seconds(read_file_or_empty(log_path), "Background ANN build complete: ")) {
    round.build_seconds = *seconds;
  }
  if (round.why.empty() && round.build_seconds < 0) round.why = "the build's time was not logged";
  return round;
}

void BM_DaemonRecallDuringIndexBuild(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  if (count < vorna::embeddings::ANN_MIN_POOL_SEEDS) {
    state.SkipWithError("below ANN_MIN_POOL_SEEDS the daemon builds no vector index");
    return;
  }
  const fs::path& data = daemon_ready_data_dir(count);
  if (data.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  std::vector<double> p95_during, p95_after, p50_during, p50_after, build, build_alone;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      const BuildRound beside = recall_beside_build(data, count, true);
      const BuildRound alone = beside.why.empty() ? recall_beside_build(data, count, false) : BuildRound{};
      for (const BuildRound* round : {&beside, &alone}) {
        if (!round->why.empty()) {
          static std::string why;
          why = round->why + "; see " + (data / "bench-daemon.log").string();
          state.SkipWithError(why.c_str());
          return;
        }
      }
      p95_during.push_back(vorna::bench::p95(beside.during));
      p95_after.push_back(vorna::bench::p95(beside.after));
      p50_during.push_back(vorna::bench::median(beside.during));
      p50_after.push_back(vorna::bench::median(beside.after));
      build.push_back(beside.build_seconds);
      build_alone.push_back(alone.build_seconds);
      // A round takes two builds of some minutes each: each is told as it ends.
      std::fprintf(stderr,
                   "BM_DaemonRecallDuringIndexBuild/%lld round %d: %zu recalls during the build, p50 %.3f s, p95 "
                   "%.3f s; after it p50 %.3f s, p95 %.3f s (ratio %.2f); build %.1f s beside the client, %.1f s "
                   "alone (ratio %.2f); load %.2f\n",
                   static_cast<long long>(count), r + 1, beside.during.size(), p50_during.back(), p95_during.back(),
                   p50_after.back(), p95_after.back(), p95_during.back() / p95_after.back(), build.back(),
                   build_alone.back(), build.back() / build_alone.back(), vorna::bench::load_average());
      std::fflush(stderr);
    }
  }
  vorna::bench::report_ratio_rounds(state, p95_during, p95_after,
                                    "s, one client's recall p95 during the index build over after it, lower is better");
  state.counters["target"] = 3.0;
  state.counters["p50_during_s"] = vorna::bench::median(p50_during);
  state.counters["p95_during_s"] = vorna::bench::median(p95_during);
  state.counters["p50_after_s"] = vorna::bench::median(p50_after);
  state.counters["p95_after_s"] = vorna::bench::median(p95_after);
  const double alone_s = vorna::bench::median(build_alone);
  state.counters["build_s"] = vorna::bench::median(build);
  state.counters["build_alone_s"] = alone_s;
  state.counters["build_ratio"] = alone_s > 0 ? vorna::bench::median(build) / alone_s : 0.0;
  vorna::bench::report_round_ratios(state, "build_ratio", build, build_alone);
  state.counters["build_target"] = 2.0;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonRecallDuringIndexBuild)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

namespace {

// The daemon's forget at a million memories against at 100k: a fresh
// vorna-server on a copy of each store a user has (daemon_ready_data_dir:
// written through the daemon's batch remember with the MiniLM-shaped
// embedder, which the daemon runs too), both started together and both
// done with their boot (each status shows nothing loading and no purge
// pending), then one client sends sdk_forget of a memory spread through the
// store, one after another, alternating between the two daemons. Both are
// timed in the same phase of their lives, so the two sizes are compared
// alike: a forget beside a boot's reads waits for them or leaves its purge
// pending, as many as the race gives, and a boot at 1M reads ten times as
// long.
// Second argument 0, settled: after one forget on each (the first of its
// life, which searches the whole file), a warm-up round, then 5 measured
// rounds of 8 forgets on each, on the same two daemons.
// Second argument 1, right after a boot: 3 rounds, each on two daemons of
// their own, whose first 8 forgets (the first of the life, which searches
// the whole file, among them) are timed as soon as both boots are done.
// "ratio" is the median forget at 1M over the median at 100k, with the
// rounds' own ratios (min, median, max) beside it ("target" 1.5);
// "p95_ratio" is the same of the rounds' p95s, "purge_pending_<size>" the
// timed forgets answered with their purge pending (the sizes are compared
// alike only where both are 0), "p50_<size>_s", "p95_<size>_s" the medians
// of the rounds' figures, and, right after a boot, "first_<size>_s" the
// median of the rounds' first forgets. Each copy goes once its daemon has
// stopped: the store in VORNA_BENCH_READY_DIR is never changed.
//
//   VORNA_BENCH_READY_DIR=... vorna_bench --benchmark_filter='BM_DaemonForgetAt1MVs100k/1000000/'
constexpr int kForgetRounds = 5;
constexpr int kForgetsPerRound = 8;
constexpr int kAfterBootRounds = 3;

struct ForgetDaemon {
  vorna::testing::TempDir dir;
  std::optional<BenchDaemon> daemon;
  std::vector<std::string> ids;  // memories not forgotten yet, spread through the store
  std::size_t next = 0;
  int pending = 0;  // forgets answered with their purge pending
};

// A daemon on a copy of the store of `data` (of `count` memories), with
// `wanted` memories' ids to forget; nothing when it could not be started.
// `program` as for start_daemon.
std::unique_ptr<ForgetDaemon> forget_daemon(const fs::path& data, std::int64_t count, int wanted,
                                            const std::string& program = {}) {
  auto made = std::make_unique<ForgetDaemon>();
  std::error_code ec;
  fs::copy(data / "db", made->dir.path() / "db", fs::copy_options::recursive, ec);
  if (ec) return nullptr;
  {
    // Ids only: the store keeps them in the clear, its records sealed.
    auto con = vorna::storage::Connection::open_read_only((made->dir.path() / "db" / "vorna_memory.db").string(), 30.0);
    const std::int64_t stride = std::max<std::int64_t>(1, count / wanted);
    for (const auto& row : con.execute("SELECT id FROM nodes WHERE rowid % ? = 0 LIMIT ?",
                                       vorna::storage::sql_params(stride, static_cast<std::int64_t>(wanted)))) {
      if (auto id = vorna::storage::sql_as_text(row.at(0))) made->ids.push_back(*id);
    }
  }
  // Forgotten in an order that walks the whole file, not from its start on.
  std::mt19937 shuffle(static_cast<unsigned>(count));
  std::shuffle(made->ids.begin(), made->ids.end(), shuffle);
  made->daemon.emplace(
      start_daemon(made->dir.path(), kDefaultProvider, vorna::bench::daemon_store_passphrase(), program));
  if (made->daemon->port <= 0 || static_cast<int>(made->ids.size()) < wanted) {
    made->daemon->stop();
    return nullptr;
  }
  return made;
}

// The seconds of one sdk_forget of the next memory of `d`, or -1 when it
// was not answered with that memory erased.
double timed_forget(ForgetDaemon& d) {
  if (d.next >= d.ids.size()) return -1;
  const std::string& id = d.ids[d.next++];
  const auto start = Clock::now();
  const auto answer = ask(d.daemon->port, "sdk_forget", "{\"node_id\": \"" + id + "\"}");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!answer || answer->find("\"erased_node_ids\": [\"" + id + "\"]") == std::string::npos) return -1;
  if (answer->find("\"purge_pending\": true") != std::string::npos) ++d.pending;
  return seconds;
}

// Asks the daemon on `port` for its status until it shows nothing loading
// and no purge pending, for `limit` at most; whether it did.
bool wait_settled(int port, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    const auto status = ask(port, "sdk_status", "{}");
    if (status && status->find("\"loading\": []") != std::string::npos &&
        status->find("\"pending_purges\": 0") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The two daemons of BM_DaemonForgetAt1MVs100k, stopped (and their copies
// removed) when it goes.
struct ForgetPair {
  std::unique_ptr<ForgetDaemon> large, small;
  ForgetPair() = default;
  ForgetPair(const ForgetPair&) = delete;
  ForgetPair& operator=(const ForgetPair&) = delete;
  ~ForgetPair() { stop(); }
  void stop() {
    for (std::unique_ptr<ForgetDaemon>* d : {&large, &small}) {
      if (*d && (*d)->daemon) {
        (*d)->daemon->stop();
        (*d)->daemon.reset();
      }
      d->reset();
    }
  }
};

// Starts a daemon on a copy of each store, both at once, with `wanted`
// memories' ids to forget each, and waits until both have finished their
// boot; false when either did not start or did not finish it.
bool start_forget_pair(ForgetPair& pair, const fs::path& large_data, std::int64_t large_count,
                       const fs::path& small_data, std::int64_t small_count, int wanted) {
  pair.large = forget_daemon(large_data, large_count, wanted);
  pair.small = pair.large ? forget_daemon(small_data, small_count, wanted) : nullptr;
  return pair.small && wait_settled(pair.large->daemon->port, std::chrono::minutes(30)) &&
         wait_settled(pair.small->daemon->port, std::chrono::minutes(30));
}

// kForgetsPerRound forgets on each daemon of `pair`, alternating, their
// seconds appended to `at_large` and `at_small`; false when one was not
// answered with its memory erased.
bool forget_round(ForgetPair& pair, std::vector<double>& at_large, std::vector<double>& at_small) {
  for (int i = 0; i < kForgetsPerRound; ++i) {
    const double a = timed_forget(*pair.large);
    const double b = timed_forget(*pair.small);
    if (a < 0 || b < 0) return false;
    at_large.push_back(a);
    at_small.push_back(b);
  }
  return true;
}

void BM_DaemonForgetAt1MVs100k(benchmark::State& state) {
  const std::int64_t large_count = state.range(0);
  const std::int64_t small_count = large_count / 10;
  const bool after_boot = state.range(1) != 0;
  const fs::path& large_data = daemon_ready_data_dir(large_count);
  const fs::path& small_data = daemon_ready_data_dir(small_count);
  if (large_data.empty() || small_data.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  std::vector<double> p50_large, p50_small, p95_large, p95_small, first_large, first_small;
  int pending_large = 0;
  int pending_small = 0;
  const char* phase = after_boot ? "right after a boot" : "settled";
  // Tells the round just measured.
  const auto told = [&](int round) {
    std::fprintf(stderr,
                 "BM_DaemonForgetAt1MVs100k %s, round %d: median %.1f ms against %.1f ms (%.2f), p95 %.1f ms "
                 "against %.1f ms; purge pending %d and %d so far; load %.2f\n",
                 phase, round, 1000 * p50_large.back(), 1000 * p50_small.back(),
                 p50_large.back() / p50_small.back(), 1000 * p95_large.back(), 1000 * p95_small.back(),
                 pending_large, pending_small, vorna::bench::load_average());
    std::fflush(stderr);
  };
  const auto keep = [&](const std::vector<double>& at_large, const std::vector<double>& at_small) {
    p50_large.push_back(vorna::bench::median(at_large));
    p50_small.push_back(vorna::bench::median(at_small));
    p95_large.push_back(vorna::bench::p95(at_large));
    p95_small.push_back(vorna::bench::p95(at_small));
  };
  for (auto _ : state) {
    if (after_boot) {
      for (int r = 1; r <= kAfterBootRounds; ++r) {
        ForgetPair pair;
        std::vector<double> at_large, at_small;
        if (!start_forget_pair(pair, large_data, large_count, small_data, small_count, kForgetsPerRound)) {
          state.SkipWithError("a daemon did not start or did not finish its boot");
          return;
        }
        if (!forget_round(pair, at_large, at_small)) {
          state.SkipWithError("a forget was not answered with its memory erased");
          return;
        }
        pending_large += pair.large->pending;
        pending_small += pair.small->pending;
        first_large.push_back(at_large.front());
        first_small.push_back(at_small.front());
        keep(at_large, at_small);
        told(r);
      }
      continue;
    }
    // One more per store for the first forget of the daemon's life, which
    // searches the whole file.
    const int wanted = (kForgetRounds + 1) * kForgetsPerRound + 1;
    ForgetPair pair;
    if (!start_forget_pair(pair, large_data, large_count, small_data, small_count, wanted) ||
        timed_forget(*pair.large) < 0 || timed_forget(*pair.small) < 0) {
      state.SkipWithError("a daemon did not start, did not finish its boot or did not forget");
      return;
    }
    pair.large->pending = 0;
    pair.small->pending = 0;
    for (int r = 0; r <= kForgetRounds; ++r) {
      std::vector<double> at_large, at_small;
      if (!forget_round(pair, at_large, at_small)) {
        state.SkipWithError("a forget was not answered with its memory erased");
        return;
      }
      if (r == 0) continue;  // warm-up: the first forgets page their neighbourhoods in
      pending_large = pair.large->pending;
      pending_small = pair.small->pending;
      keep(at_large, at_small);
      told(r);
    }
  }
  vorna::bench::report_ratio_rounds(state, p50_large, p50_small,
                                    std::string("s, the daemon's sdk_forget at 1M memories over at 100k (median), ") +
                                        phase + ", lower is better");
  state.counters["target"] = 1.5;
  state.counters["p50_1M_s"] = vorna::bench::median(p50_large);
  state.counters["p50_100k_s"] = vorna::bench::median(p50_small);
  state.counters["p95_1M_s"] = vorna::bench::median(p95_large);
  state.counters["p95_100k_s"] = vorna::bench::median(p95_small);
  const double small_p95 = vorna::bench::median(p95_small);
  state.counters["p95_ratio"] = small_p95 > 0 ? vorna::bench::median(p95_large) / small_p95 : 0.0;
  vorna::bench::report_round_ratios(state, "p95_ratio", p95_large, p95_small);
  if (after_boot) {
    state.counters["first_1M_s"] = vorna::bench::median(first_large);
    state.counters["first_100k_s"] = vorna::bench::median(first_small);
  }
  // None expected: no reader holds either store once its boot is done; a
  // forget that leaves its purge pending skips the search.
  state.counters["purge_pending_1M"] = pending_large;
  state.counters["purge_pending_100k"] = pending_small;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonForgetAt1MVs100k)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

namespace {

// The first write after a restart with every core the daemon may use busy
// at normal priority, against the same write with those cores idle: a
// fresh vorna-server on a copy of the store a user has
// (daemon_ready_data_dir: written through the daemon's batch remember with
// the MiniLM-shaped embedder, which the daemon runs too, its worker
// included), asked "ping" as soon as it listens and then, at once, one
// write: sdk_remember of a new memory, sdk_remember of a stored memory's
// content ("remember_held", answered with that memory), sdk_forget of a
// stored one, or sdk_supersede of one stored memory by another; and, the same way, the
// first sdk_status. Only the write (or the status) is timed.
// For a busy round, one busy loop per core of this process's affinity mask
// (which the daemon inherits), each pinned to its core, runs at the nice
// value of this process from before the daemon starts until it has
// stopped, as a user's build would. Rounds alternate idle and busy, 3 of
// each per write. "ratio" is the median busy write over the median idle
// one, with the rounds' own ratios (min, median, max) beside it ("target"
// 3); "<write>_ratio" the same for each write, "<write>_idle_s" and
// "<write>_busy_s" their medians, "<write>_{idle,busy}_{min,max}_s" their
// extremes (the status among them, outside the overall ratio, with its
// bound beside it: "status_target_s" 0.1); "index_busy_s" the daemon's logged index
// completion of the last busy round, and "taken_over" the busy rounds whose
// write found that completion still reading and ran it itself. The copy
// goes once the benchmark ends: the store in VORNA_BENCH_READY_DIR is never
// changed. Arguments: memories, and 0 for the store as written or 1 for the
// first remember on a store whose content tags are cleared
// (first_remember_before_tags, below).
//
//   VORNA_BENCH_READY_DIR=... vorna_bench --benchmark_filter='BM_DaemonFirstWriteBusyVsIdle/100000/'
constexpr int kFirstWriteRounds = 3;

// Busy loops at normal priority, one pinned to each core this process may
// run on, until the value goes.
class BusyCores {
 public:
  BusyCores() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (::sched_getaffinity(0, sizeof usable, &usable) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &usable)) continue;
      const pid_t child = ::fork();
      if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        (void)::sched_setaffinity(0, sizeof one, &one);
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      if (child > 0) _children.push_back(child);
    }
  }
  ~BusyCores() {
    for (const pid_t child : _children) ::kill(child, SIGKILL);
    for (const pid_t child : _children) {
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  // The cores it keeps busy.
  static std::size_t usable() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    return ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? static_cast<std::size_t>(CPU_COUNT(&usable)) : 0;
  }

 private:
  std::vector<pid_t> _children;
};

struct FirstWrite {
  double seconds = -1;  // -1 when the write was not answered as done
  std::string log;      // the daemon's standard error
};

// Starts vorna-server on `data`, busy cores beside it when `busy`, and times
// its first write `method` with `params` once it has answered a ping; the
// answer must hold `expect`.
FirstWrite first_write(const fs::path& data, bool busy, const std::string& method, const std::string& params,
                       const std::string& expect) {
  std::optional<BusyCores> loops;
  if (busy) loops.emplace();
  BenchDaemon started = start_daemon(data, kDefaultProvider, vorna::bench::daemon_store_passphrase());
  FirstWrite out;
  if (started.port > 0 && ask(started.port, "ping", "{}")) {
    const auto start = Clock::now();
    const auto answer = ask(started.port, method, params);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer && answer->find(expect) != std::string::npos && answer->find("\"error\"") == std::string::npos) {
      out.seconds = seconds;
    } else {
      std::fprintf(stderr, "BM_DaemonFirstWriteBusyVsIdle: %s answered %s\n", method.c_str(),
                   answer ? answer->c_str() : "nothing");
    }
  }
  started.stop();
  loops.reset();
  out.log = read_file_or_empty(started.log_path);
  return out;
}

// A store as it is before its first start after the upgrade that brought
// the content look-up: no content tag and no check of its key (the tag
// walk of an earlier round entered some; they go again).
void clear_content_tags(const fs::path& data) {
  auto con = vorna::storage::Connection::open((data / "db" / "vorna_memory.db").string(), 30.0);
  con.run("UPDATE nodes SET content_tag = NULL WHERE content_tag IS NOT NULL");
  con.run("DELETE FROM metadata WHERE key IN ('content_tag_check', 'content_tag_progress', 'content_tag_entries')");
  if (con.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'entered_content_tags'")) {
    con.run("DELETE FROM entered_content_tags");
  }
}

// The first remember after a restart on a store whose content look-up
// cannot tell yet (see BM_DaemonFirstWriteBusyVsIdle, second argument 1):
// sdk_remember of a new memory ("remember") and of a stored memory's
// content ("remember_held", answered with that memory), idle and with a
// busy loop on every usable core, on a copy of the store a user has whose
// content tags are cleared as a store from before them has none (once in
// set-up, and what the tag walk of a round entered before the next), against
// the same write at the same load on a copy as written, whose look-up
// answers without opening a record (the baseline: the write alone). Rounds
// alternate the two copies. "ratio" is the median over both writes and
// loads of the cleared store's write over the written one's, with the
// rounds' own ratios; "<write>_{idle,busy}_s" with their min and max the
// cleared store's, "<write>_{idle,busy}_base_s" the baseline's,
// "idle_bound_s" and "busy_bound_s" the bounds aimed at (0.3 and 0.9 s up
// to 100k memories, 1 and 3 s above), "index_idle_s" and "index_busy_s"
// the median of the daemon's logged index completions on the cleared
// store, which the write lifts as it starts (of the rounds where it ended
// before the daemon was stopped), and "answered_first" the rounds on it
// whose write took less than that completion or was answered before it
// ended.
void first_remember_before_tags(benchmark::State& state, std::int64_t count, const fs::path& source) {
  vorna::testing::TempDir cleared;
  vorna::testing::TempDir written;
  std::error_code ec;
  fs::copy(source / "db", cleared.path() / "db", fs::copy_options::recursive, ec);
  if (!ec) fs::copy(source / "db", written.path() / "db", fs::copy_options::recursive, ec);
  if (ec) {
    state.SkipWithError("the store could not be copied");
    return;
  }
  clear_content_tags(cleared.path());
  struct Write {
    const char* name;
    std::vector<double> idle, busy, idle_base, busy_base;
  };
  std::vector<Write> writes = {{"remember", {}, {}, {}, {}}, {"remember_held", {}, {}, {}, {}}};
  std::vector<double> ours, baseline;
  std::vector<double> index_idle, index_busy;  // the cleared store's logged index completions
  const std::size_t loops = BusyCores::usable();
  int answered_first = 0;
  for (auto _ : state) {
    for (int r = 0; r < kFirstWriteRounds; ++r) {
      for (Write& write : writes) {
        for (const bool busy : {false, true}) {
          const std::string which(write.name);
          const std::string content =
              which == "remember"
                  ? "the first note after the upgrade " + std::to_string(r) + (busy ? " busy" : " idle") +
                        " about the pond and the frogs"
                  : ready_content(count / 3 + 1 + 2 * r + (busy ? 1 : 0));
          const std::string params = "{\"content\": \"" + content + "\"}";
          double seconds[2] = {-1, -1};
          for (const bool tagged : {false, true}) {
            const fs::path& data = tagged ? written.path() : cleared.path();
            if (!tagged) clear_content_tags(data);
            const FirstWrite timed = first_write(data, busy, "sdk_remember", params, "\"node_id\"");
            if (timed.seconds < 0) {
              static std::string why;
              why = std::string("the first ") + write.name + " was not answered as done; see the daemon's log in " +
                    data.string();
              state.SkipWithError(why.c_str());
              return;
            }
            seconds[tagged ? 1 : 0] = timed.seconds;
            if (!tagged) {
              // The completion, lifted by the write, starts about when
              // the write does: a shorter write did not wait for its end,
              // nor one answered before it ended (the daemon stops right
              // after the answer, so it logged none).
              const auto index = logged_seconds(timed.log, "blob-index completion in ");
              if (index) (busy ? index_busy : index_idle).push_back(*index);
              answered_first += timed.log.find("index completion is run beside a waiting request") !=
                                    std::string::npos &&
                                (!index || timed.seconds < *index);
            }
          }
          (busy ? write.busy : write.idle).push_back(seconds[0]);
          (busy ? write.busy_base : write.idle_base).push_back(seconds[1]);
          ours.push_back(seconds[0]);
          baseline.push_back(seconds[1]);
          std::fprintf(stderr,
                       "BM_DaemonFirstWriteBusyVsIdle/%lld/1 round %d: first %s %.3f s before the content tags, %.3f "
                       "s with them, %s (%zu busy loops); load %.2f\n",
                       static_cast<long long>(count), r + 1, write.name, seconds[0], seconds[1],
                       busy ? "busy" : "idle", busy ? loops : 0, vorna::bench::load_average());
          std::fflush(stderr);
        }
      }
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, baseline,
                                    "s, the first remember after a restart before the content tags over with them, "
                                    "lower is better");
  state.counters["busy_loops"] = static_cast<double>(loops);
  state.counters["idle_bound_s"] = count > 100000 ? 1.0 : 0.3;
  state.counters["busy_bound_s"] = count > 100000 ? 3.0 : 0.9;
  for (const Write& write : writes) {
    const std::string name(write.name);
    for (const auto& [side, seconds] : {std::pair{"idle", &write.idle}, std::pair{"busy", &write.busy}}) {
      state.counters[name + "_" + side + "_s"] = vorna::bench::median(*seconds);
      state.counters[name + "_" + side + "_min_s"] = *std::min_element(seconds->begin(), seconds->end());
      state.counters[name + "_" + side + "_max_s"] = *std::max_element(seconds->begin(), seconds->end());
    }
    state.counters[name + "_idle_base_s"] = vorna::bench::median(write.idle_base);
    state.counters[name + "_busy_base_s"] = vorna::bench::median(write.busy_base);
  }
  if (!index_idle.empty()) state.counters["index_idle_s"] = vorna::bench::median(index_idle);
  if (!index_busy.empty()) state.counters["index_busy_s"] = vorna::bench::median(index_busy);
  state.counters["answered_first"] = answered_first;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}

void BM_DaemonFirstWriteBusyVsIdle(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const fs::path& source = daemon_ready_data_dir(count);
  if (source.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  if (state.range(1) != 0) {
    first_remember_before_tags(state, count, source);
    return;
  }
  vorna::testing::TempDir copy;
  std::error_code ec;
  fs::copy(source / "db", copy.path() / "db", fs::copy_options::recursive, ec);
  if (ec) {
    state.SkipWithError("the store could not be copied");
    return;
  }
  // Stored memories to forget and to supersede, spread through the store:
  // one forgotten and one pair linked each round.
  const int wanted = 2 * kFirstWriteRounds * 3;
  std::vector<std::string> ids;
  {
    auto con = vorna::storage::Connection::open_read_only((copy.path() / "db" / "vorna_memory.db").string(), 30.0);
    const std::int64_t stride = std::max<std::int64_t>(1, count / wanted);
    for (const auto& row : con.execute("SELECT id FROM nodes WHERE rowid % ? = 0 LIMIT ?",
                                       vorna::storage::sql_params(stride, static_cast<std::int64_t>(wanted)))) {
      if (auto id = vorna::storage::sql_as_text(row.at(0))) ids.push_back(*id);
    }
  }
  if (static_cast<int>(ids.size()) < wanted) {
    state.SkipWithError("the store holds too few memories");
    return;
  }
  struct Write {
    const char* name;
    std::vector<double> idle, busy;
  };
  std::vector<Write> writes = {{"remember", {}, {}},
                               {"remember_held", {}, {}},
                               {"forget", {}, {}},
                               {"supersede", {}, {}},
                               {"status", {}, {}}};
  std::vector<double> all_idle, all_busy;
  std::size_t next_id = 0;
  const std::size_t loops = BusyCores::usable();
  std::string last_log;
  int taken_over = 0;  // busy rounds whose write ran the index completion itself
  for (auto _ : state) {
    for (int r = 0; r < kFirstWriteRounds; ++r) {
      for (Write& write : writes) {
        for (const bool busy : {false, true}) {
          std::string method, params, expect;
          const std::string which(write.name);
          if (which == "remember") {
            method = "sdk_remember";
            params = "{\"content\": \"the first note after restart " + std::to_string(r) + (busy ? " busy" : " idle") +
                     " about the pond and the frogs\"}";
            expect = "\"node_id\"";
          } else if (which == "remember_held") {
            // The content of a stored memory, none of those forgotten: the
            // answer names it and the store keeps its count (the status
            // round after it checks that).
            method = "sdk_remember";
            params = "{\"content\": \"" + ready_content(count / 2 + 1 + 2 * r + (busy ? 1 : 0)) + "\"}";
            expect = "\"node_id\"";
          } else if (which == "forget") {
            const std::string& id = ids[next_id++];
            method = "sdk_forget";
            params = "{\"node_id\": \"" + id + "\"}";
            expect = "\"erased_node_ids\": [\"" + id + "\"]";
          } else if (which == "status") {
            method = "sdk_status";
            params = "{}";
            expect = "\"node_count\": " + std::to_string(count);
          } else {
            const std::string& older = ids[next_id++];
            const std::string& newer = ids[next_id++];
            method = "sdk_supersede";
            params = "{\"predecessor_id\": \"" + older + "\", \"successor_id\": \"" + newer + "\"}";
            expect = "\"result\"";
          }
          const FirstWrite timed = first_write(copy.path(), busy, method, params, expect);
          if (timed.seconds < 0) {
            static std::string why;
            why = std::string("the first ") + write.name + " was not answered as done; see the daemon's log in " +
                  copy.path().string();
            state.SkipWithError(why.c_str());
            return;
          }
          (busy ? write.busy : write.idle).push_back(timed.seconds);
          if (which != "status") (busy ? all_busy : all_idle).push_back(timed.seconds);
          if (busy) {
            last_log = timed.log;
            taken_over += timed.log.find("index completion is run for a waiting request") != std::string::npos;
          }
        }
        std::fprintf(stderr,
                     "BM_DaemonFirstWriteBusyVsIdle/%lld round %d: first %s %.3f s with %zu cores busy, %.3f s idle "
                     "(%.2f); load %.2f\n",
                     static_cast<long long>(count), r + 1, write.name, write.busy.back(), loops, write.idle.back(),
                     write.busy.back() / write.idle.back(), vorna::bench::load_average());
        std::fflush(stderr);
      }
    }
  }
  vorna::bench::report_ratio_rounds(state, all_busy, all_idle,
                                    "s, the first write after a restart with every usable core busy over idle, lower "
                                    "is better");
  state.counters["target"] = 3.0;
  state.counters["busy_loops"] = static_cast<double>(loops);
  for (const Write& write : writes) {
    const std::string name(write.name);
    const double idle = vorna::bench::median(write.idle);
    state.counters[name + "_idle_s"] = idle;
    state.counters[name + "_busy_s"] = vorna::bench::median(write.busy);
    state.counters[name + "_ratio"] = idle > 0 ? vorna::bench::median(write.busy) / idle : 0.0;
    vorna::bench::report_round_ratios(state, name + "_ratio", write.busy, write.idle);
    for (const auto& [side, seconds] : {std::pair{"idle", &write.idle}, std::pair{"busy", &write.busy}}) {
      state.counters[name + "_" + side + "_min_s"] = *std::min_element(seconds->begin(), seconds->end());
      state.counters[name + "_" + side + "_max_s"] = *std::max_element(seconds->begin(), seconds->end());
    }
  }
  state.counters["status_target_s"] = 0.1;
  if (auto seconds = logged_seconds(last_log, "blob-index completion in ")) state.counters["index_busy_s"] = *seconds;
  state.counters["taken_over"] = taken_over;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonFirstWriteBusyVsIdle)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

namespace {

// The remembers a client makes beside the daemon's forgets, against beside
// none: a fresh vorna-server on a copy of the store a user has
// (daemon_ready_data_dir: written through the daemon's batch remember with
// the MiniLM-shaped embedder, which the daemon runs too, its embedding
// worker embedding each remember), left to finish its boot (its status
// shows nothing loading and no purge pending) and 3 s more; then one
// client sends sdk_remember of a new memory every 20 ms while, after 2 s of
// remembers beside nothing, another sends three sdk_forget of memories
// spread through the store, one after another, half a second apart: the
// first forget of the daemon's life, which searches the whole file for
// what the erasure left, and two after it. A round is one daemon; 3 rounds
// for each argument. Second argument 1: one busy loop per core of this
// process's affinity mask (which the daemon inherits), each pinned to its
// core at this process's nice value, from before the daemon starts until
// it has stopped. "ours" is the slowest remember whose call overlapped a
// forget, "baseline" the slowest of the remembers made before the first
// forget, taken as at least a third of 0.1 s, so that "target" 3 is the
// bound max(3 x the slowest beside none, 0.1 s); "ratio" with its rounds'
// ratios (min, median, max). Beside it: "first_forget_s" and
// "later_forget_s" (medians of the first forgets and of the two after
// them), "first_beside_s" (median of the slowest remember beside each
// first forget) and its most, "none_s" (median of the baselines before
// their floor), "purge_pending" the forgets answered with their purge
// pending, and "busy_loops". The copy goes once each round ends: the store
// in VORNA_BENCH_READY_DIR is never changed.
//
//   VORNA_BENCH_READY_DIR=... vorna_bench --benchmark_filter='BM_DaemonRememberBesideForget/100000/'
constexpr int kBesideForgetRounds = 3;
constexpr int kBesideForgets = 3;

// One sdk_remember of a new memory every `pace` (20 ms by default; with 0
// one right after another) on a thread of its own, each call's start and
// end kept, until stopped.
class RememberingClient {
 public:
  struct Call {
    Clock::time_point start, end;
    bool ok = false;
  };
  RememberingClient(int port, std::string tag, std::chrono::milliseconds pace = std::chrono::milliseconds(20))
      : _thread([this, port, pace, tag = std::move(tag)](std::stop_token stop) {
          for (int i = 0; !stop.stop_requested(); ++i) {
            const std::string params = "{\"content\": \"a note beside the forgets " + tag + " " + std::to_string(i) +
                                       " about the pond and the frogs\"}";
            Call call;
            call.start = Clock::now();
            const auto answer = ask(port, "sdk_remember", params);
            call.end = Clock::now();
            call.ok = answer && answer->find("\"node_id\"") != std::string::npos &&
                      answer->find("\"error\"") == std::string::npos;
            _calls.push_back(call);
            std::this_thread::sleep_until(call.start + pace);
          }
        }) {}
  // Stops the client and hands over its calls.
  std::vector<Call> stop() {
    _thread.request_stop();
    _thread.join();
    return std::move(_calls);
  }

 private:
  std::vector<Call> _calls;  // the client's thread's alone until stop() has joined it
  std::jthread _thread;
};

// The seconds of the slowest call of `calls` that overlapped [from, to], or
// -1 when none did.
double slowest_within(const std::vector<RememberingClient::Call>& calls, Clock::time_point from,
                      Clock::time_point to) {
  double slowest = -1;
  for (const auto& call : calls) {
    if (call.end < from || call.start > to) continue;
    slowest = std::max(slowest, std::chrono::duration<double>(call.end - call.start).count());
  }
  return slowest;
}

void BM_DaemonRememberBesideForget(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool busy = state.range(1) != 0;
  const fs::path& data = daemon_ready_data_dir(count);
  if (data.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  std::vector<double> ours, floored, none, first_forget, later_forget, first_beside;
  int pending = 0;
  const std::size_t loops = busy ? BusyCores::usable() : 0;
  for (auto _ : state) {
    for (int r = 0; r < kBesideForgetRounds; ++r) {
      std::optional<BusyCores> busy_loops;
      if (busy) busy_loops.emplace();
      std::unique_ptr<ForgetDaemon> d = forget_daemon(data, count, kBesideForgets);
      if (!d || !wait_settled(d->daemon->port, std::chrono::minutes(30))) {
        if (d) d->daemon->stop();
        state.SkipWithError("the daemon did not start or did not finish its boot");
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
      RememberingClient client(d->daemon->port, std::to_string(r));
      const auto client_start = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::vector<std::pair<Clock::time_point, Clock::time_point>> forgets;
      std::vector<double> forget_seconds;
      for (int f = 0; f < kBesideForgets; ++f) {
        const auto start = Clock::now();
        const double seconds = timed_forget(*d);
        forgets.emplace_back(start, Clock::now());
        forget_seconds.push_back(seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      const std::vector<RememberingClient::Call> calls = client.stop();
      pending += d->pending;
      d->daemon->stop();
      d.reset();
      busy_loops.reset();
      const bool all_done =
          std::all_of(calls.begin(), calls.end(), [](const auto& call) { return call.ok; }) &&
          std::none_of(forget_seconds.begin(), forget_seconds.end(), [](double s) { return s < 0; });
      const double alone = slowest_within(calls, client_start, forgets.front().first);
      double beside = -1;
      for (const auto& [from, to] : forgets) beside = std::max(beside, slowest_within(calls, from, to));
      if (!all_done || alone < 0 || beside < 0) {
        state.SkipWithError("a remember or a forget was not answered as done");
        return;
      }
      ours.push_back(beside);
      none.push_back(alone);
      floored.push_back(std::max(alone, 0.1 / 3));
      first_forget.push_back(forget_seconds.front());
      later_forget.insert(later_forget.end(), forget_seconds.begin() + 1, forget_seconds.end());
      first_beside.push_back(slowest_within(calls, forgets.front().first, forgets.front().second));
      std::fprintf(stderr,
                   "BM_DaemonRememberBesideForget/%lld/%d round %d: forgets %.3f %.3f %.3f s; slowest remember "
                   "beside them %.3f s (beside the first %.3f s), beside none %.3f s, %zu remembers; load %.2f\n",
                   static_cast<long long>(count), busy ? 1 : 0, r + 1, forget_seconds[0], forget_seconds[1],
                   forget_seconds[2], beside, first_beside.back(), alone, calls.size(),
                   vorna::bench::load_average());
      std::fflush(stderr);
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, floored,
                                    "s, the slowest remember beside a forget over beside none (at least 0.1/3 s), "
                                    "lower is better");
  state.counters["target"] = 3.0;
  state.counters["first_forget_s"] = vorna::bench::median(first_forget);
  state.counters["later_forget_s"] = vorna::bench::median(later_forget);
  state.counters["first_beside_s"] = vorna::bench::median(first_beside);
  state.counters["first_beside_max_s"] = *std::max_element(first_beside.begin(), first_beside.end());
  state.counters["none_s"] = vorna::bench::median(none);
  state.counters["purge_pending"] = pending;
  state.counters["busy_loops"] = static_cast<double>(loops);
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonRememberBesideForget)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A forget beside two busy writers, this build's daemon against an older
// build's (VORNA_BENCH_OLD_SERVER names its vorna-server; skipped without
// it): a fresh daemon on a copy of the store a user has
// (daemon_ready_data_dir), left to finish its boot and 2 s more; then two
// clients each send sdk_remember of a new memory one right after another
// while, after 1 s, a third sends kBesideWritersForgets sdk_forget of
// memories spread through the store, 100 ms apart, the first of the
// daemon's life among them. A round is one daemon of each build, the two
// run one after the other, their order alternating; kBesideWritersRounds
// rounds. "ratio" is the median forget of this build over the older one's,
// with the rounds' own ratios (min, median, max) beside it ("target" 1.5);
// "forget_p50_{ours,old}_s" their medians over every forget,
// "remember_{p50,p95,max}_{ours,old}_s" those of the writers' remembers
// whose calls overlapped a forget, and "remember_ratio" the older build's
// median over this one's (higher: this build's remembers are faster), with
// its rounds' ratios. "purge_pending_{ours,old}" the forgets answered with their purge
// pending.
//
//   VORNA_BENCH_OLD_SERVER=.../vorna-server VORNA_BENCH_READY_DIR=... vorna_bench
//     --benchmark_filter='BM_DaemonForgetBesideWritersVsOldBuild'
constexpr int kBesideWritersRounds = 3;
constexpr int kBesideWritersForgets = 12;

struct BesideWriters {
  std::vector<double> forgets;    // seconds of each forget
  std::vector<double> remembers;  // seconds of each remember that overlapped a forget
  int pending = 0;
};

// One daemon of `program` on a copy of `data`, timed as above; nothing when
// a daemon, a forget or a remember failed.
std::optional<BesideWriters> forget_beside_writers(const fs::path& data, std::int64_t count,
                                                   const std::string& program, const std::string& tag) {
  std::unique_ptr<ForgetDaemon> d = forget_daemon(data, count, kBesideWritersForgets, program);
  if (!d) return std::nullopt;
  if (!wait_settled(d->daemon->port, std::chrono::minutes(30))) {
    d->daemon->stop();
    return std::nullopt;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  BesideWriters out;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
  {
    RememberingClient first(d->daemon->port, tag + "a", std::chrono::milliseconds(0));
    RememberingClient second(d->daemon->port, tag + "b", std::chrono::milliseconds(0));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int f = 0; f < kBesideWritersForgets; ++f) {
      const auto start = Clock::now();
      const double seconds = timed_forget(*d);
      spans.emplace_back(start, Clock::now());
      if (seconds < 0) break;
      out.forgets.push_back(seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (RememberingClient* client : {&first, &second}) {
      for (const auto& call : client->stop()) {
        if (!call.ok) out.forgets.clear();
        for (const auto& [from, to] : spans) {
          if (call.end < from || call.start > to) continue;
          out.remembers.push_back(std::chrono::duration<double>(call.end - call.start).count());
          break;
        }
      }
    }
  }
  out.pending = d->pending;
  d->daemon->stop();
  if (static_cast<int>(out.forgets.size()) != kBesideWritersForgets || out.remembers.empty()) return std::nullopt;
  return out;
}

void BM_DaemonForgetBesideWritersVsOldBuild(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const auto old_server = vorna::env_get("VORNA_BENCH_OLD_SERVER");
  if (!old_server || old_server->empty() || !fs::exists(*old_server)) {
    state.SkipWithError("VORNA_BENCH_OLD_SERVER does not name the older build's vorna-server");
    return;
  }
  const fs::path& data = daemon_ready_data_dir(count);
  if (data.empty()) {
    state.SkipWithError("the daemon's batch remember did not store every memory");
    return;
  }
  std::vector<double> ours, old, ours_remember, old_remember, all_ours, all_old, all_ours_remember, all_old_remember;
  int pending_ours = 0;
  int pending_old = 0;
  for (auto _ : state) {
    for (int r = 0; r < kBesideWritersRounds; ++r) {
      std::optional<BesideWriters> mine, theirs;
      for (int side = 0; side < 2; ++side) {
        const bool ours_now = (side + r) % 2 == 0;
        auto& slot = ours_now ? mine : theirs;
        slot = forget_beside_writers(data, count, ours_now ? std::string() : *old_server,
                                     std::to_string(r) + (ours_now ? "n" : "o"));
        if (!slot) {
          state.SkipWithError(ours_now ? "a daemon, a forget or a remember of this build failed"
                                       : "a daemon, a forget or a remember of the older build failed");
          return;
        }
      }
      ours.push_back(vorna::bench::median(mine->forgets));
      old.push_back(vorna::bench::median(theirs->forgets));
      ours_remember.push_back(vorna::bench::median(mine->remembers));
      old_remember.push_back(vorna::bench::median(theirs->remembers));
      all_ours.insert(all_ours.end(), mine->forgets.begin(), mine->forgets.end());
      all_old.insert(all_old.end(), theirs->forgets.begin(), theirs->forgets.end());
      all_ours_remember.insert(all_ours_remember.end(), mine->remembers.begin(), mine->remembers.end());
      all_old_remember.insert(all_old_remember.end(), theirs->remembers.begin(), theirs->remembers.end());
      pending_ours += mine->pending;
      pending_old += theirs->pending;
      std::fprintf(stderr,
                   "BM_DaemonForgetBesideWritersVsOldBuild/%lld round %d: forget p50 %.1f ms against %.1f ms "
                   "(%.2f); remember p50 beside them %.1f ms against %.1f ms; load %.2f\n",
                   static_cast<long long>(count), r + 1, 1000 * ours.back(), 1000 * old.back(),
                   ours.back() / old.back(), 1000 * ours_remember.back(), 1000 * old_remember.back(),
                   vorna::bench::load_average());
      std::fflush(stderr);
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, old,
                                    "s, the daemon's sdk_forget beside two busy writers (median), this build over "
                                    "the older one, lower is better");
  state.counters["target"] = 1.5;
  state.counters["forget_p50_ours_s"] = vorna::bench::median(all_ours);
  state.counters["forget_p50_old_s"] = vorna::bench::median(all_old);
  state.counters["forget_p95_ours_s"] = vorna::bench::p95(all_ours);
  state.counters["forget_p95_old_s"] = vorna::bench::p95(all_old);
  state.counters["remember_p50_ours_s"] = vorna::bench::median(all_ours_remember);
  state.counters["remember_p50_old_s"] = vorna::bench::median(all_old_remember);
  state.counters["remember_p95_ours_s"] = vorna::bench::p95(all_ours_remember);
  state.counters["remember_p95_old_s"] = vorna::bench::p95(all_old_remember);
  state.counters["remember_max_ours_s"] = *std::max_element(all_ours_remember.begin(), all_ours_remember.end());
  state.counters["remember_max_old_s"] = *std::max_element(all_old_remember.begin(), all_old_remember.end());
  const double ours_remembers = vorna::bench::median(all_ours_remember);
  state.counters["remember_ratio"] = ours_remembers > 0 ? vorna::bench::median(all_old_remember) / ours_remembers : 0;
  vorna::bench::report_round_ratios(state, "remember_ratio", old_remember, ours_remember);
  state.counters["purge_pending_ours"] = pending_ours;
  state.counters["purge_pending_old"] = pending_old;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonForgetBesideWritersVsOldBuild)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The first start after the upgrade of a store written before the content
// tags: a fresh vorna-server on a copy of the store a user has
// (daemon_ready_data_dir: written through the daemon's batch remember with
// the MiniLM-shaped embedder) made old the way a store of a build before
// the column is (no content_tag column, index, trigger or check rows),
// copied anew for each of 3 rounds. One client recalls one memory's content
// after another from the daemon's start until it logs the store's look-up
// by content entered, then 100 more. The walk runs from the end of the
// boot's index completion (logged) to that line; its writes are the
// daemon's write_bytes (/proc/<pid>/io) over that span plus the log's size
// at its end (pages a checkpoint still copies back). "ratio" is those
// bytes over the store's size ("target" 1), with the rounds' own ratios
// (min, median, max) beside it; "walk_s" the walk's logged time;
// "recall_ratio" the recall p95 during the walk over the p95 after it
// ("recall_target" 1.5), with its rounds; "p95_during_s", "p95_after_s"
// the medians of the rounds' p95s; "loading_named" the rounds whose status
// during the walk named "content tags" in its "loading". The old copy is
// kept beside the store in VORNA_BENCH_READY_DIR; neither is changed.
//
//   VORNA_BENCH_READY_DIR=... vorna_bench --benchmark_filter='BM_DaemonContentTagEntryOfOldStore/1000000'
constexpr int kTagEntryRounds = 3;

// The bytes process `pid` has had written to storage so far (write_bytes
// of /proc/<pid>/io); -1 when it cannot be read.
double written_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("write_bytes:", 0) == 0) return std::atof(line.c_str() + 12);
  }
  return -1;
}

double file_bytes(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0.0 : static_cast<double>(size);
}

// The daemon-written store of `count` memories without its content tags,
// made once per size (kept with VORNA_BENCH_READY_DIR); empty when it could
// not be made.
const fs::path& untagged_ready_data_dir(std::int64_t count) {
  static std::map<std::int64_t, fs::path> made;
  static const fs::path none;
  if (auto it = made.find(count); it != made.end()) return it->second;
  const fs::path& source = daemon_ready_data_dir(count);
  if (source.empty()) return none;
  const fs::path data = ready_dir_path("daemon-model-data-untagged", count);
  const fs::path written = data / "written";
  if (fs::exists(written)) return made.emplace(count, data).first->second;
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data, ec);
  fs::copy(source / "db", data / "db", fs::copy_options::recursive, ec);
  if (ec) return none;
  try {
    auto conn = vorna::storage::Connection::open((data / "db" / "vorna_memory.db").string(), 600.0);
    for (const char* sql : {"DROP TRIGGER IF EXISTS nodes_content_tag_stale", "DROP INDEX IF EXISTS idx_nodes_content_tag",
                            "DROP TRIGGER IF EXISTS entered_content_tags_insert",
                            "DROP TRIGGER IF EXISTS entered_content_tags_update",
                            "DROP TRIGGER IF EXISTS entered_content_tags_cleared",
                            "DROP TRIGGER IF EXISTS entered_content_tags_delete",
                            "DROP TABLE IF EXISTS entered_content_tags",
                            "ALTER TABLE nodes DROP COLUMN content_tag",
                            "DELETE FROM metadata WHERE key LIKE 'content_tag%'", "VACUUM",
                            "PRAGMA wal_checkpoint(TRUNCATE)"}) {
      conn.exec(sql);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ready_bench: the store could not be made old: %s\n", error.what());
    return none;
  }
  std::ofstream(written) << count << "\n";
  return made.emplace(count, data).first->second;
}

struct TagEntryRound {
  std::vector<double> during, after;
  double walk_seconds = -1;
  double written = -1;  // bytes, the log's pending pages included
  bool loading_named = false;
  std::string why;  // empty when the round ran
};

TagEntryRound tag_entry_round(const fs::path& old_data, std::int64_t count) {
  TagEntryRound round;
  vorna::testing::TempDir copy;
  std::error_code ec;
  fs::copy(old_data / "db", copy.path() / "db", fs::copy_options::recursive, ec);
  if (ec) {
    round.why = "the store could not be copied";
    return round;
  }
  const fs::path db = copy.path() / "db" / "vorna_memory.db";
  BenchDaemon started = start_daemon(copy.path(), kDefaultProvider, vorna::bench::daemon_store_passphrase());
  const int port = started.port;
  const pid_t pid = started.process.pid();
  const auto timed_recall = [&](std::int64_t probe) {
    const auto start = Clock::now();
    const auto answer = recall_of(port, probe);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return answer && answer->find("\"result\"") != std::string::npos ? seconds : -1.0;
  };
  const std::string begun = "blob-index completion in ";
  const std::string ended = " stored memories entered in the store's look-up by content in ";
  double at_start = -1;
  if (port <= 0) {
    round.why = "the daemon did not start";
  } else {
    const auto until = Clock::now() + std::chrono::minutes(60);
    for (std::int64_t i = 0; Clock::now() < until; ++i) {
      const std::string log = read_file_or_empty(started.log_path);
      if (at_start < 0 && log.find(begun) != std::string::npos) at_start = written_bytes(pid);
      if (log.find(ended) != std::string::npos) {
        round.written = written_bytes(pid) - at_start + file_bytes(db.string() + "-wal");
        round.walk_seconds = logged_seconds(log, ended).value_or(-1);
        break;
      }
      if (at_start >= 0 && i % 10 == 0 && !round.loading_named) {
        const auto status = ask(port, "sdk_status", "{}");
        round.loading_named = status && status->find("\"content tags\"") != std::string::npos;
      }
      const double seconds = timed_recall((count / 3 + i * 7919) % count);
      if (seconds < 0) {
        round.why = "a recall was not answered";
        break;
      }
      if (at_start >= 0) round.during.push_back(seconds);
    }
    if (round.why.empty() && round.walk_seconds < 0) round.why = "the daemon did not log the look-up entered";
    for (int i = 0; round.why.empty() && i < 100; ++i) {
      const double seconds = timed_recall((count / 5 + i * 104729) % count);
      if (seconds < 0) round.why = "a recall after the walk was not answered";
      round.after.push_back(seconds);
    }
  }
  started.stop();
  if (round.why.empty() && round.during.empty()) round.why = "no recall was answered during the walk";
  if (!round.why.empty()) round.why += "; the daemon's log: " + read_file_or_empty(started.log_path).substr(0, 4000);
  return round;
}

void BM_DaemonContentTagEntryOfOldStore(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const fs::path& data = untagged_ready_data_dir(count);
  if (data.empty()) {
    state.SkipWithError("the old store could not be made");
    return;
  }
  const double store_bytes = file_bytes(data / "db" / "vorna_memory.db");
  std::vector<double> written, store, walk, p95_during, p95_after;
  int named = 0;
  for (auto _ : state) {
    for (int r = 0; r < kTagEntryRounds; ++r) {
      const TagEntryRound round = tag_entry_round(data, count);
      if (!round.why.empty()) {
        static std::string why;
        why = round.why;
        state.SkipWithError(why.c_str());
        return;
      }
      written.push_back(round.written);
      store.push_back(store_bytes);
      walk.push_back(round.walk_seconds);
      p95_during.push_back(vorna::bench::p95(round.during));
      p95_after.push_back(vorna::bench::p95(round.after));
      named += round.loading_named ? 1 : 0;
      std::fprintf(stderr,
                   "BM_DaemonContentTagEntryOfOldStore/%lld round %d: walk %.1f s, wrote %.0f MB (%.2f x the %.0f MB "
                   "store); %zu recalls during it, p95 %.3f s; after it p95 %.3f s (ratio %.2f); loading named: %s; "
                   "load %.2f\n",
                   static_cast<long long>(count), r + 1, round.walk_seconds, round.written / 1e6,
                   round.written / store_bytes, store_bytes / 1e6, round.during.size(), p95_during.back(),
                   p95_after.back(), p95_during.back() / p95_after.back(), round.loading_named ? "yes" : "no",
                   vorna::bench::load_average());
      std::fflush(stderr);
    }
  }
  vorna::bench::report_ratio_rounds(state, written, store,
                                    "bytes the first start's content tag entry wrote over the store's size, lower is "
                                    "better");
  state.counters["target"] = 1.0;
  state.counters["walk_s"] = vorna::bench::median(walk);
  state.counters["walk_min_s"] = *std::min_element(walk.begin(), walk.end());
  state.counters["walk_max_s"] = *std::max_element(walk.begin(), walk.end());
  state.counters["p95_during_s"] = vorna::bench::median(p95_during);
  state.counters["p95_after_s"] = vorna::bench::median(p95_after);
  const double after = vorna::bench::median(p95_after);
  state.counters["recall_ratio"] = after > 0 ? vorna::bench::median(p95_during) / after : 0.0;
  vorna::bench::report_round_ratios(state, "recall_ratio", p95_during, p95_after);
  state.counters["recall_target"] = 1.5;
  state.counters["loading_named"] = named;
  state.counters["store_mb"] = store_bytes / 1e6;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonContentTagEntryOfOldStore)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
