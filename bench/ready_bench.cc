// Time to ready of the daemon as a user starts it: a fresh vorna-server
// process (mock provider) on an encrypted store made beforehand, from its
// start until it answers a "ping" on its port, against a fresh process
// reading every node and edge row of the same file on every core
// (vorna-bare-read), in alternating rounds of the same run.
//
//   vorna_bench --benchmark_filter='BM_DaemonTimeToReadyVsBareRead/100000'
//
// The store (N memories with 384-d vectors, two domains and three entities
// each, 5 edges each) is written once per size through the daemon's own
// storage boot with VORNA_STORAGE_PASSWORD (a bench passphrase when unset).
// Both read a file the page cache holds: the baseline runs first in every
// round. Counters beside the ratio: the daemon's own boot phases as it logs
// them (stubs_s, indexes_s, edges_s, graph_s, matrix_s) from its last round.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/base/process.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/server/setup.h"
#include "vorna/server/storage_boot.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEdgesPerNode = 5;

std::string bench_passphrase() {
  if (auto set = vorna::env_get("VORNA_STORAGE_PASSWORD"); set && !set->empty()) return *set;
  return "time-to-ready bench passphrase";
}

vorna::storage::NodePtr ready_node(std::int64_t i, std::mt19937& rng) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = "node-" + std::to_string(1000000000 + i);
  n->content = "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
  n->context.domain = {"home", "garden-" + std::to_string(i % 40)};
  n->context.entities = {"tomatoes", "rain", "saturday"};
  std::normal_distribution<float> dist;
  std::vector<float> v(384);
  double norm = 0;
  for (auto& x : v) {
    x = dist(rng);
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  n->content_embedding = std::move(v);
  return n;
}

// A data directory whose encrypted store holds `count` memories, made once
// per size for the process.
// With VORNA_BENCH_READY_DIR set the stores are made there and kept, and a
// store already there is used as it is (for profiling the daemon by hand).
const fs::path& ready_data_dir(std::int64_t count) {
  static vorna::testing::TempDir temp;
  static std::map<std::int64_t, fs::path> made;
  if (auto it = made.find(count); it != made.end()) return it->second;
  const auto kept = vorna::env_get("VORNA_BENCH_READY_DIR");
  const fs::path dir = kept && !kept->empty() ? fs::path(*kept) : temp.path();
  const fs::path data = dir / ("data-" + std::to_string(count));
  const fs::path db = data / "db" / "vorna_memory.db";
  if (fs::exists(db)) return made.emplace(count, data).first->second;
  fs::create_directories(db.parent_path());
  vorna::ScopedEnv env;
  env.set("VORNA_STORAGE_PASSWORD", bench_passphrase());
  auto boot = vorna::server::open_server_storage(db.string(), nullptr, [](std::string_view, bool) {});
  auto* store = dynamic_cast<vorna::storage::SQLiteBackend*>(boot->backend.get());
  if (store == nullptr || !boot->encrypted) std::abort();
  std::mt19937 rng(7);
  constexpr std::int64_t kChunk = 5000;
  std::int64_t edge_no = 0;
  for (std::int64_t start = 0; start < count; start += kChunk) {
    const std::int64_t end = std::min(count, start + kChunk);
    std::vector<vorna::storage::NodePtr> nodes;
    for (std::int64_t i = start; i < end; ++i) nodes.push_back(ready_node(i, rng));
    std::vector<vorna::storage::EdgePtr> edges;
    for (std::int64_t i = start; i < end; ++i) {
      for (int k = 1; k <= kEdgesPerNode; ++k) {
        const std::int64_t target = (i * 2654435761LL + k * 40503LL) % end;
        auto e = std::make_shared<vorna::core::MemoryEdge>(nodes[static_cast<std::size_t>(i - start)]->id,
                                                          "node-" + std::to_string(1000000000 + target));
        e->id = "edge-" + std::to_string(1000000000 + edge_no++);
        e->weight.current = 0.25 + 0.5 * static_cast<double>(k) / kEdgesPerNode;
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
  return made.emplace(count, data).first->second;
}

std::vector<std::string> child_env(const fs::path& data) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& set : {"VORNA_STORAGE_PASSWORD=" + bench_passphrase(), std::string("VORNA_RERANK=0"),
                                 std::string("HF_HUB_OFFLINE=1"), std::string("VORNA_BACKUP_DISABLED=1"),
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

// True once a "ping" to `port` on loopback was answered.
bool ping(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = "{\"id\": 1, \"method\": \"ping\"}\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      std::string buf;
      auto answer = next_line(fd, buf);
      answered = answer && answer->find("\"result\"") != std::string::npos;
    }
  }
  if (fd >= 0) ::close(fd);
  return answered;
}

struct Boot {
  double seconds = 0;
  std::string log;  // the daemon's standard error
};

// Starts vorna-server on `data`; seconds until it answered a ping.
Boot time_to_ready(const fs::path& data) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const fs::path log_path = data / "bench-daemon.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  vorna::SpawnOptions options;
  options.argv = {VORNA_SERVER_PROGRAM, "--data-dir", data.string(), "--embedding-provider", "mock", "--no-auth",
                  "--port", "0"};
  options.env = child_env(data);
  options.stdout_fd = out[1];
  options.stderr_fd = log_fd;
  options.group = vorna::ProcessGroup::NEW_GROUP;
  const auto start = Clock::now();
  vorna::ChildProcess daemon(options);
  ::close(out[1]);
  ::close(log_fd);
  std::string buf;
  int port = 0;
  while (auto line = next_line(out[0], buf)) {
    if (const auto at = line->find("listening on "); at != std::string::npos) {
      const auto colon = line->find(':', at);
      port = std::atoi(line->c_str() + colon + 1);
      break;
    }
  }
  const bool answered = port > 0 && ping(port);
  Boot boot;
  boot.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  daemon.send_signal(SIGTERM);
  if (!daemon.wait_for(std::chrono::seconds(60))) daemon.kill_and_reap();
  ::close(out[0]);
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  boot.log = text.str();
  if (!answered) boot.seconds = -1;
  return boot;
}

double bare_read(const fs::path& data) {
  vorna::RunOptions options;
  options.timeout = std::chrono::minutes(20);
  const auto start = Clock::now();
  const auto run = vorna::run_process({VORNA_BARE_READ, (data / "db" / "vorna_memory.db").string()}, options);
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

// arg: memories.
void BM_DaemonTimeToReadyVsBareRead(benchmark::State& state) {
  const fs::path& data = ready_data_dir(state.range(0));
  std::vector<double> ours, bare;
  Boot last;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      const double b = bare_read(data);
      last = time_to_ready(data);
      if (b < 0 || last.seconds < 0) {
        static std::string why;
        why = "the daemon or the bare read did not finish; see " + (data / "bench-daemon.log").string();
        state.SkipWithError(why.c_str());
        return;
      }
      bare.push_back(b);
      ours.push_back(last.seconds);
    }
  }
  vorna::bench::report_ratio(state, vorna::bench::median(ours), vorna::bench::median(bare),
                             "s to ready, lower is better");
  for (const auto& [marker, counter] : {std::pair{std::string(" stubs loaded in "), "stubs_s"},
                                        std::pair{std::string("blob-index completion in "), "indexes_s"},
                                        std::pair{std::string(" edges loaded in "), "edges_s"},
                                        std::pair{std::string("graph admitted in "), "graph_s"},
                                        std::pair{std::string("embeddings filled in "), "matrix_s"}}) {
    if (auto seconds = logged_seconds(last.log, marker)) state.counters[counter] = *seconds;
  }
}
BENCHMARK(BM_DaemonTimeToReadyVsBareRead)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
