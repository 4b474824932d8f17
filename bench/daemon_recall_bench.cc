// Recall as clients of the daemon see it when many of them ask at once:
// the wire server over an engine that booted, demand-paged, the encrypted
// store it wrote itself through remember_batch, as vorna-server does, with
// the models a user's daemon has by default at their real shapes (random
// weights): the MiniLM-shaped embedder in its embedding worker and
// reranking at its default with a cross-encoder of
// ms-marco-MiniLM-L-6-v2's shape. "cross_layers"/"cross_hidden"/
// "cross_inner" and "embed_*" name the shapes that ran, "cross_encoder" is
// 1 when the cross-encoder ran.
//
// - BM_DaemonRecall16ClientsVsOne/memories: recalls per second with 16
//   clients on connections of their own, against one client, in
//   alternating rounds of the same run (a warm-up round, then 5 measured
//   ones); "ratio" is 16 clients' median rate over one client's, with the
//   rounds' own ratios (min, median, max) beside it, and "usable_cores"
//   (the cores the process may run on) and "target" (half of them), and
//   "cores_16"/"cores_1": the cores the process and its embedding worker
//   kept busy in each kind of round (median), CPU time over wall time, and
//   "cpu_ms_16"/"cpu_ms_1" the CPU time of one recall (median of the
//   rounds), "worker_cpu_ms_16"/"worker_cpu_ms_1" the embedding workers'
//   part of it: on a loaded machine, where the cores a round gets vary, the
//   work a recall costs at each concurrency.
//   "rows" is the rows of one recall's answer (with the reranker on, the
//   pairs the cross-encoder scored).
//
//   vorna_bench --benchmark_filter='BM_DaemonRecall16ClientsVsOne/100000/1'
//   (/100000/0: the same with the reranker off)
// - BM_DaemonRecallFillingRerankDepth16ClientsVsOne/memories: the same with
//   the reranker on and each recall asking for RERANK_DEPTH (40) rows, so
//   the cross-encoder scores the whole depth, 40 pairs, for every recall.
// - BM_DaemonForgetAndRememberBesideRecall/memories: the p95 of a client's
//   sdk_forget and of its sdk_remember while 16 other clients recall without
//   pause, against their p95 with no recall running, in alternating rounds
//   (a warm-up round, then 5 measured ones of 60 of each); "ratio" is the
//   forget p95's, "remember_ratio" the remember p95's, and "forget_p95_*_s",
//   "remember_p95_*_s" the p95s themselves (medians of the rounds). Over
//   every measured call of a side: "forget_p50_*_s"/"remember_p50_*_s" the
//   median, "forget_tail_*_s"/"remember_tail_*_s" the p95, and
//   "forget_p50_ratio"/"remember_p50_ratio" the medians' ratio, busy over
//   alone.
//
//   vorna_bench --benchmark_filter='BM_DaemonForgetAndRememberBesideRecall/100000/1'
//   (/100000/0: the same with the reranker off)
// - BM_DaemonForgetAndRememberBesideBackup/memories: the p95 of a client's
//   sdk_forget and of its sdk_remember sent from 1 s into a `vorna backup`
//   of the daemon's store (the real program, in a process of its own),
//   against their p95 with no backup, in alternating rounds (a warm-up,
//   then 5 measured ones of 20 of each); counters as above, and
//   "calls_beside_backup": the measured calls answered while a backup ran,
//   and "forgets_pending_beside_backup" ("forgets_pending_alone") the
//   measured forgets answered with their purge pending, beside a backup (with
//   none).
//
//   vorna_bench --benchmark_filter='BM_DaemonForgetAndRememberBesideBackup/100000'
// - BM_DaemonRecallP50RerankedVsNot/memories: the median time of one
//   client's recall of 5 with reranking at its default, against the same
//   recalls with VORNA_RERANK=0, in alternating rounds (a warm-up, then 5
//   measured ones of 30 recalls each); "p50_reranked_ms" and
//   "p50_not_reranked_ms" are the medians of the rounds.
//
//   vorna_bench --benchmark_filter='BM_DaemonRecallP50RerankedVsNot/5880'
// - BM_DaemonEmbeddingAfterImportVsBareEmbed/memories: the daemon's
//   background embedding of a store's memories that have no vectors (as an
//   import leaves them), from its start to its end on a freshly booted copy
//   of the store, against the bare embedding of the same texts in blocks of
//   the same size by a worker of the same model, in 5 rounds;
//   "memories_per_s" is the daemon's rate.
//
//   vorna_bench --benchmark_filter='BM_DaemonEmbeddingAfterImportVsBareEmbed/10000'
//
// With VORNA_BENCH_READY_DIR set, the stores the recall benchmarks write are
// kept there ("recall-data-<memories>") and each run recalls from a copy.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "build_tree.h"
#include "daemon_store.h"
#include "loopback.h"
#include "model_fixture.h"
#include "ratio.h"
#include "temp_dir.h"
#include "vorna_daemon.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/thread.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/service.h"
#include "vorna/server/engine.h"
#include "vorna/server/rpc.h"
#include "vorna/storage/protocol.h"

namespace {

namespace fs = std::filesystem;
using vorna::Json;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 16;
constexpr int kRounds = 5;

std::string memory_text(std::int64_t i) {
  return "memory " + std::to_string(i) + " about topic " + std::to_string(i / 50) + " and theme " +
         std::to_string(i % 17) + ", kept for the garden plans of week " + std::to_string(i % 52);
}

// Stopped and closed when let go, while the process's libraries (the
// crypto library's state above all) are still up: a close left to the
// process's exit would run after they are torn down.
struct RecallServer {
  vorna::testing::TempDir dir;
  std::shared_ptr<vorna::server::VornaEngine> engine;
  std::unique_ptr<vorna::server::VornaRpcServer> daemon;
  std::string token;
  std::string rerank;

  RecallServer() = default;
  RecallServer(const RecallServer&) = delete;
  RecallServer& operator=(const RecallServer&) = delete;
  ~RecallServer() {
    if (daemon) daemon->stop();
    if (engine) engine->close();
  }
};

const char* const kEmbeddingModel = "sentence-transformers/all-MiniLM-L6-v2";

// The engine's collaborators as a user's daemon has them: the embedding
// worker on the MiniLM-shaped model of the model cache.
vorna::server::EngineCollaborators default_collaborators() {
  vorna::server::EngineCollaborators collaborators;
  collaborators.provider = [] {
    return vorna::embeddings::EmbeddingProvider(
        std::make_shared<vorna::embeddings::SentenceTransformersProvider>(kEmbeddingModel, "cpu"));
  };
  return collaborators;
}

// Writes the store of `count` memories at `db` (see recall_server), or
// aborts. With VORNA_BENCH_READY_DIR set, the store is written once into
// "recall-data-<count>" there and kept, and each run copies it (the copy's
// file, closed, is the store as written), so that the recalls of one run
// change nothing another run meets.
void write_recall_store(const fs::path& db, std::int64_t count) {
  const auto write = [count](const fs::path& at) {
    const std::string failure =
        vorna::bench::write_daemon_store(at, count, "sentence-transformers", default_collaborators(), memory_text);
    if (!failure.empty()) {
      std::fprintf(stderr, "daemon_recall_bench: writing the store failed: %s\n", failure.c_str());
      std::abort();
    }
  };
  const auto kept = vorna::env_get("VORNA_BENCH_READY_DIR");
  if (!kept || kept->empty()) {
    write(db);
    return;
  }
  const fs::path data = fs::path(*kept) / ("recall-data-" + std::to_string(count));
  // A store is whole once its writer has left this mark beside it.
  const fs::path written = data / "written";
  if (!fs::exists(written)) {
    std::error_code cleared;
    fs::remove_all(data, cleared);
    write(data / "db" / "vorna_memory.db");
    std::ofstream(written) << count << "\n";
  }
  fs::create_directories(db.parent_path());
  fs::copy(data / "db", db.parent_path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A server for `count` memories: the store is written through an engine
// over the daemon's storage boot, in batches as a client's remember_batch
// sends them, closed, and booted again by another engine with the vector
// fill in the background, as a restarted daemon boots it.
// `rerank` false runs it with the reranker off (VORNA_RERANK=0).
std::unique_ptr<RecallServer> recall_server(std::int64_t count, bool rerank) {
  vorna::configure_logging("WARNING");
  ::setenv("VORNA_BACKUP_DISABLED", "1", 1);
  // Reranking at its default (or off), with both models in the model cache
  // where a user's daemon finds its own.
  if (rerank) {
    ::unsetenv("VORNA_RERANK");
  } else {
    ::setenv("VORNA_RERANK", "0", 1);
  }
  ::setenv("HF_HOME", vorna::testing::default_shape_hf_home().c_str(), 1);
  ::unsetenv("HUGGINGFACE_HUB_CACHE");
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  auto s = std::make_unique<RecallServer>();
  const fs::path db = s->dir.path() / "db" / "vorna_memory.db";
  write_recall_store(db, count);
  s->engine = vorna::bench::boot_daemon_engine(db, "sentence-transformers", default_collaborators());
  s->engine->wait_vectors_filled();
  (void)s->engine->service().embed_text("warm up the worker");
  s->rerank = s->engine->status().value("rerank", std::string("?"));
  vorna::server::RpcServerOptions options;
  options.discovery_dir = (s->dir.path() / "runtime").string();
  s->daemon = std::make_unique<vorna::server::VornaRpcServer>(s->engine, options);
  s->daemon->start();
  s->token = s->daemon->auth_token();
  return s;
}

using vorna::bench::connect_to;

// Sends one request line and reads its answer line into `answer`; false
// when the connection failed.
bool exchange_line(int fd, const std::string& line, std::string& buf, std::string& answer) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  char chunk[8192];
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      answer.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// One request; true when it was answered with a result.
bool exchange(int fd, const std::string& line, std::string& buf) {
  std::string answer;
  return exchange_line(fd, line, buf, answer) && answer.find("\"result\"") != std::string::npos;
}

// A new query text at every call, so no cache answers it; its numbers are
// spelt digit by digit (vorna::bench::spelt) so that every query embeds apart.
std::atomic<int> query_serial{0};
using vorna::bench::spelt;

// The number of rows each recall asks for: 0 leaves the default.
std::atomic<int> recall_limit{0};

// The next unique recall query of client `c`.
Json recall_request(const RecallServer& s, int c, int id) {
  const int serial = query_serial.fetch_add(1);
  Json request = Json::object();
  request["id"] = id;
  request["method"] = "sdk_recall";
  request["auth_token"] = s.token;
  request["params"] = {{"query", "what about topic " + spelt(serial % 2000) + " and theme " + spelt(c) +
                                     " serial " + spelt(serial)}};
  if (const int limit = recall_limit.load(); limit > 0) request["params"]["limit"] = limit;
  return request;
}

// The CPU time so far, all threads, in seconds, of the process and of its
// running children (the model's embedding worker, which embeds every
// recall's query), each read from its /proc/<pid>/stat.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  double total = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const pid_t self = ::getpid();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    if (stat == nullptr) continue;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    if (!read) continue;
    // pid (comm) state ppid ... utime (14th) stime (15th); comm may hold
    // spaces, so the fields are read after its closing parenthesis.
    const char* rest = std::strrchr(line, ')');
    if (rest == nullptr) continue;
    char state = 0;
    long ppid = 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(rest + 1, " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &ppid, &utime,
                    &stime) != 4) {
      continue;
    }
    if (ppid == self) total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

// The CPU time so far, all threads, of the process alone, in seconds.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Round {
  double recalls_per_second = 0.0;  // 0 when a recall was not answered
  double cores_busy = 0.0;          // the process's CPU time over the wall time
  double cpu_ms = 0.0;              // CPU time a recall, the workers' included
  double worker_cpu_ms = 0.0;       // the workers' part of it
};

// `clients` clients making `calls` recalls each.
Round recall_round(const RecallServer& s, int clients, int calls) {
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connect_to(s.daemon->port());
      std::string buf;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        if (!exchange(fd, vorna::json_dump(recall_request(s, c, i)) + "\n", buf)) failed = true;
      }
      ::close(fd);
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const auto start = Clock::now();
  const double own_start = own_cpu_seconds();
  const double cpu_start = process_cpu_seconds();
  go.store(true);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double own = own_cpu_seconds() - own_start;
  const double cpu = process_cpu_seconds() - cpu_start;
  if (failed.load()) return {};
  const double recalls = static_cast<double>(clients) * calls;
  return {recalls / seconds, cpu / seconds, 1e3 * cpu / recalls, 1e3 * (cpu - own) / recalls};
}

// The rows of one more recall's answer: with the reranker on, the pairs
// the cross-encoder scored for it.
double rows_of_one_recall(const RecallServer& s) {
  const int fd = connect_to(s.daemon->port());
  std::string buf;
  std::string answer;
  const bool ok = exchange_line(fd, vorna::json_dump(recall_request(s, 0, 0)) + "\n", buf, answer);
  ::close(fd);
  if (!ok) return 0.0;
  const Json reply = vorna::json_parse(answer);
  const Json& nodes = reply.value("result", Json::object()).value("nodes", Json::array());
  return static_cast<double>(nodes.size());
}

// args: memories, and 0 to run with the reranker off (1: at its default).
// `limit`: the rows each recall asks for (0: the default).
void recall_clients_vs_one(benchmark::State& state, bool rerank, int limit) {
  recall_limit = limit;
  const std::unique_ptr<RecallServer> server = recall_server(state.range(0), rerank);
  const RecallServer& s = *server;
  std::vector<double> many, one, many_cores, one_cores, many_cpu, one_cpu, many_worker, one_worker;
  for (auto _ : state) {
    for (int r = 0; r <= kRounds; ++r) {
      const Round many_round = recall_round(s, kClients, 8);
      const Round one_round = recall_round(s, 1, 16);
      const double a = many_round.recalls_per_second;
      const double b = one_round.recalls_per_second;
      if (r == 0) continue;  // warm-up: the first recalls page their nodes in
      if (a <= 0.0 || b <= 0.0) {
        state.SkipWithError("a recall was not answered");
        return;
      }
      many.push_back(a);
      one.push_back(b);
      many_cores.push_back(many_round.cores_busy);
      one_cores.push_back(one_round.cores_busy);
      many_cpu.push_back(many_round.cpu_ms);
      one_cpu.push_back(one_round.cpu_ms);
      many_worker.push_back(many_round.worker_cpu_ms);
      one_worker.push_back(one_round.worker_cpu_ms);
    }
  }
  vorna::bench::report_ratio_rounds(state, many, one,
                                    "recalls/s, 16 clients over 1, higher is better; rerank " + s.rerank);
  const auto cores = static_cast<double>(vorna::usable_cores());
  state.counters["usable_cores"] = cores;
  state.counters["target"] = 0.5 * cores;
  // The cores the process and its worker kept busy (the clients' own
  // threads included):
  // one client's recall already spreads its matrix scan over helper
  // threads, so the ratio can reach at most about cores_16 / cores_1.
  state.counters["cores_16"] = vorna::bench::median(many_cores);
  state.counters["cores_1"] = vorna::bench::median(one_cores);
  state.counters["cpu_ms_16"] = vorna::bench::median(many_cpu);
  state.counters["cpu_ms_1"] = vorna::bench::median(one_cpu);
  state.counters["worker_cpu_ms_16"] = vorna::bench::median(many_worker);
  state.counters["worker_cpu_ms_1"] = vorna::bench::median(one_worker);
  state.counters["cross_encoder"] = s.engine->status().value("rerank", std::string()) == "on" ? 1.0 : 0.0;
  state.counters["rows"] = rows_of_one_recall(s);
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}

void BM_DaemonRecall16ClientsVsOne(benchmark::State& state) { recall_clients_vs_one(state, state.range(1) != 0, 0); }
BENCHMARK(BM_DaemonRecall16ClientsVsOne)->Args({10000, 1})->Args({100000, 1})->Args({100000, 0})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// args: memories. Reranking on, each recall asking for RERANK_DEPTH rows.
void BM_DaemonRecallFillingRerankDepth16ClientsVsOne(benchmark::State& state) {
  recall_clients_vs_one(state, true, static_cast<int>(vorna::retrieval::RERANK_DEPTH));
}
BENCHMARK(BM_DaemonRecallFillingRerankDepth16ClientsVsOne)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

constexpr int kWritesPerRound = 60;

// One writer's step over its connection `fd`: an sdk_forget of the last of
// `ids` (taken off it), then an sdk_remember of `content`, each timed into
// `forgets` and `remembers`. True when the forget erased that one memory and
// the remember answered with a node id.
bool forget_then_remember(const RecallServer& s, int fd, std::vector<std::string>& ids, int i,
                          const std::string& content, std::string& buf, std::string& answer,
                          std::vector<double>& forgets, std::vector<double>& remembers, int* pending = nullptr) {
  bool ok = true;
  Json forget = Json::object();
  forget["id"] = 2 * i;
  forget["method"] = "sdk_forget";
  forget["auth_token"] = s.token;
  forget["params"] = {{"node_id", ids.back()}};
  ids.pop_back();
  auto start = Clock::now();
  ok = exchange_line(fd, vorna::json_dump(forget) + "\n", buf, answer);
  forgets.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  if (ok) {
    const Json reply = vorna::json_parse(answer);
    const Json& result = reply.value("result", Json::object());
    ok = result.contains("erased_node_ids") && result["erased_node_ids"].size() == 1;
    if (pending != nullptr && result.value("purge_pending", false)) ++*pending;
  }
  Json remember = Json::object();
  remember["id"] = 2 * i + 1;
  remember["method"] = "sdk_remember";
  remember["auth_token"] = s.token;
  remember["params"] = {{"content", content}};
  start = Clock::now();
  ok = ok && exchange_line(fd, vorna::json_dump(remember) + "\n", buf, answer);
  remembers.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  ok = ok && answer.find("\"node_id\"") != std::string::npos && answer.find("\"error\"") == std::string::npos;
  return ok;
}

// One round: kWritesPerRound forgets, each followed by a remember, sent by
// one client while `recallers` other clients recall without pause. The
// latencies go into the lists; false when a call failed or a forget erased
// nothing.
bool write_round(const RecallServer& s, std::vector<std::string>& ids, int recallers, int round,
                 std::vector<double>& forgets, std::vector<double>& remembers) {
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < recallers; ++c) {
    threads.emplace_back([&, c] {
      const int fd = connect_to(s.daemon->port());
      std::string buf;
      connected.fetch_add(1);
      for (int i = 0; !done.load(); ++i) {
        if (!exchange(fd, vorna::json_dump(recall_request(s, c, i)) + "\n", buf)) failed = true;
      }
      ::close(fd);
    });
  }
  while (connected.load() < recallers) std::this_thread::yield();
  if (recallers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int fd = connect_to(s.daemon->port());
  std::string buf;
  std::string answer;
  bool ok = true;
  for (int i = 0; i < kWritesPerRound && ok && !ids.empty(); ++i) {
    ok = forget_then_remember(s, fd, ids, i,
                              "a new memory of round " + spelt(round) + " number " + spelt(i) + " with " +
                                  spelt(recallers) + " clients recalling beside it",
                              buf, answer, forgets, remembers);
  }
  ::close(fd);
  done = true;
  for (auto& t : threads) t.join();
  return ok && !failed.load() && static_cast<int>(forgets.size()) == kWritesPerRound;
}

// args: memories, and 0 to run with the reranker off (1: at its default).
void BM_DaemonForgetAndRememberBesideRecall(benchmark::State& state) {
  const std::unique_ptr<RecallServer> server = recall_server(state.range(0), state.range(1) != 0);
  const RecallServer& s = *server;
  const auto recent = s.engine->storage()->get_recent_node_ids(2 * (kRounds + 1) * kWritesPerRound);
  std::vector<std::string> ids(recent.begin(), recent.end());
  std::vector<double> forget_busy, forget_alone, remember_busy, remember_alone;
  // Every measured call of each side, for its median and tail over all rounds.
  std::vector<double> all_fb, all_fa, all_mb, all_ma;
  for (auto _ : state) {
    for (int r = 0; r <= kRounds; ++r) {
      std::vector<double> fb, fa, mb, ma;
      if (!write_round(s, ids, kClients, r, fb, mb) || !write_round(s, ids, 0, r, fa, ma)) {
        state.SkipWithError("a forget, a remember or a recall failed");
        return;
      }
      if (r == 0) continue;  // warm-up
      forget_busy.push_back(vorna::bench::p95(fb));
      forget_alone.push_back(vorna::bench::p95(fa));
      remember_busy.push_back(vorna::bench::p95(mb));
      remember_alone.push_back(vorna::bench::p95(ma));
      all_fb.insert(all_fb.end(), fb.begin(), fb.end());
      all_fa.insert(all_fa.end(), fa.begin(), fa.end());
      all_mb.insert(all_mb.end(), mb.begin(), mb.end());
      all_ma.insert(all_ma.end(), ma.begin(), ma.end());
    }
  }
  vorna::bench::report_ratio_rounds(state, forget_busy, forget_alone,
                                    "s, forget p95 beside 16 recalling clients over none, lower is better; rerank " +
                                        s.rerank);
  state.counters["target"] = 3.0;
  state.counters["forget_p95_busy_s"] = vorna::bench::median(forget_busy);
  state.counters["forget_p95_alone_s"] = vorna::bench::median(forget_alone);
  const double alone = vorna::bench::median(remember_alone);
  state.counters["remember_p95_busy_s"] = vorna::bench::median(remember_busy);
  state.counters["remember_p95_alone_s"] = alone;
  state.counters["remember_ratio"] = alone > 0.0 ? vorna::bench::median(remember_busy) / alone : 0.0;
  vorna::bench::report_round_ratios(state, "remember_ratio", remember_busy, remember_alone);
  // The median and the tail (p95) of each side over every measured call,
  // so a round whose few slowest calls fell either way does not decide it.
  const auto side = [&state](const std::string& name, const std::vector<double>& busy, const std::vector<double>& idle) {
    const double busy_p50 = vorna::bench::median(busy);
    const double idle_p50 = vorna::bench::median(idle);
    state.counters[name + "_p50_busy_s"] = busy_p50;
    state.counters[name + "_p50_alone_s"] = idle_p50;
    state.counters[name + "_tail_busy_s"] = vorna::bench::p95(busy);
    state.counters[name + "_tail_alone_s"] = vorna::bench::p95(idle);
    state.counters[name + "_p50_ratio"] = idle_p50 > 0.0 ? busy_p50 / idle_p50 : 0.0;
  };
  side("forget", all_fb, all_fa);
  side("remember", all_mb, all_ma);
  state.counters["cross_encoder"] = s.rerank == "on" ? 1.0 : 0.0;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonForgetAndRememberBesideRecall)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- Writes beside a backup ------------------------------------------------------------------

#ifdef VORNA_CLI_PROGRAM

constexpr int kWritesBesideBackup = 20;

// `vorna backup` of the store at `db` into `out`, started as a user starts
// it, with its output let go; its process id, or -1.
pid_t start_backup(const fs::path& db, const fs::path& out) {
  const std::string program = vorna::testing::built(VORNA_CLI_PROGRAM);
  std::vector<std::string> args = {program, "backup", "--db", db.string(), "--out", out.string()};
  std::vector<std::string> env = {"VORNA_STORAGE_PASSWORD=" + vorna::bench::daemon_store_passphrase(),
                                  "VORNA_BACKUP_DISABLED=1", "HOME=" + out.parent_path().string(),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Whether the child `pid` has ended (its exit status in `status`).
bool child_ended(pid_t pid, int& status) { return ::waitpid(pid, &status, WNOHANG) == pid; }

// One round: a forget and then a remember, kWritesBesideBackup times, sent
// by one client; with `backup`, starting 1 s into a `vorna backup` of the
// store. Latencies go into the lists; `beside` counts the calls answered
// while the backup still ran. False when a call or the backup failed.
bool backup_round(const RecallServer& s, const fs::path& db, std::vector<std::string>& ids, bool backup, int round,
                  std::vector<double>& forgets, std::vector<double>& remembers, int& beside, int& pending) {
  pid_t child = -1;
  int status = 0;
  bool child_done = false;
  const fs::path out = s.dir.path() / "backups" / ("round-" + std::to_string(round) + ".vbak");
  if (backup) {
    fs::create_directories(out.parent_path());
    child = start_backup(db, out);
    if (child < 0) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const int fd = connect_to(s.daemon->port());
  std::string buf;
  std::string answer;
  bool ok = true;
  for (int i = 0; i < kWritesBesideBackup && ok && !ids.empty(); ++i) {
    ok = forget_then_remember(s, fd, ids, i,
                              "a new memory of round " + spelt(round) + " number " + spelt(i) +
                                  (backup ? " beside a backup" : " with no backup"),
                              buf, answer, forgets, remembers, &pending);
    if (backup && !child_done) {
      child_done = child_ended(child, status);
      if (!child_done) beside += 2;
    }
  }
  ::close(fd);
  if (backup && !child_done) ok = ::waitpid(child, &status, 0) == child && ok;
  if (backup) ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  fs::remove(out, ec);
  return ok && static_cast<int>(forgets.size()) == kWritesBesideBackup;
}

// args: memories.
void BM_DaemonForgetAndRememberBesideBackup(benchmark::State& state) {
  const std::unique_ptr<RecallServer> server = recall_server(state.range(0), true);
  const RecallServer& s = *server;
  const fs::path db = s.dir.path() / "db" / "vorna_memory.db";
  const auto recent = s.engine->storage()->get_recent_node_ids(2 * (kRounds + 1) * kWritesBesideBackup);
  std::vector<std::string> ids(recent.begin(), recent.end());
  std::vector<double> forget_busy, forget_alone, remember_busy, remember_alone;
  int beside = 0;
  int pending_beside = 0;
  int pending_alone = 0;
  for (auto _ : state) {
    for (int r = 0; r <= kRounds; ++r) {
      std::vector<double> fb, fa, mb, ma;
      int round_beside = 0;
      int unused = 0;
      int round_pending_beside = 0;
      int round_pending_alone = 0;
      if (!backup_round(s, db, ids, true, r, fb, mb, round_beside, round_pending_beside) ||
          !backup_round(s, db, ids, false, r, fa, ma, unused, round_pending_alone)) {
        state.SkipWithError("a forget, a remember or the backup failed");
        return;
      }
      if (r == 0) continue;  // warm-up
      beside += round_beside;
      pending_beside += round_pending_beside;
      pending_alone += round_pending_alone;
      forget_busy.push_back(vorna::bench::p95(fb));
      forget_alone.push_back(vorna::bench::p95(fa));
      remember_busy.push_back(vorna::bench::p95(mb));
      remember_alone.push_back(vorna::bench::p95(ma));
    }
  }
  vorna::bench::report_ratio_rounds(state, forget_busy, forget_alone,
                                    "s, forget p95 beside a running vorna backup over none, lower is better");
  state.counters["target"] = 2.0;
  state.counters["forget_p95_busy_s"] = vorna::bench::median(forget_busy);
  state.counters["forget_p95_alone_s"] = vorna::bench::median(forget_alone);
  const double alone = vorna::bench::median(remember_alone);
  state.counters["remember_p95_busy_s"] = vorna::bench::median(remember_busy);
  state.counters["remember_p95_alone_s"] = alone;
  state.counters["remember_ratio"] = alone > 0.0 ? vorna::bench::median(remember_busy) / alone : 0.0;
  vorna::bench::report_round_ratios(state, "remember_ratio", remember_busy, remember_alone);
  // How many of the measured calls were answered while a backup still ran.
  state.counters["calls_beside_backup"] = beside;
  // The measured forgets answered with their purge still pending: beside a
  // backup that reads the store in place, its purge waits for the backup.
  state.counters["forgets_pending_beside_backup"] = pending_beside;
  state.counters["forgets_pending_alone"] = pending_alone;
  state.counters["calls_per_side"] = kRounds * 2 * kWritesBesideBackup;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonForgetAndRememberBesideBackup)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

#endif  // VORNA_CLI_PROGRAM

constexpr int kLatencyRecalls = 30;

// The median time of `calls` recalls of `limit` rows by one client, one
// after the other; 0 when one was not answered.
double recall_p50(const RecallServer& s, int calls, int limit) {
  recall_limit = limit;
  const int fd = connect_to(s.daemon->port());
  std::string buf;
  std::vector<double> times;
  bool ok = true;
  for (int i = 0; i < calls && ok; ++i) {
    const auto start = Clock::now();
    ok = exchange(fd, vorna::json_dump(recall_request(s, 0, i)) + "\n", buf);
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(fd);
  recall_limit = 0;
  return ok ? vorna::bench::median(times) : 0.0;
}

// args: memories. One client's recall of 5 with reranking at its default
// against the same recalls with VORNA_RERANK=0, which the engine reads at
// every recall, in alternating rounds on one daemon (between rounds, so no
// recall is running while the environment changes).
void BM_DaemonRecallP50RerankedVsNot(benchmark::State& state) {
  const std::unique_ptr<RecallServer> server = recall_server(state.range(0), true);
  const RecallServer& s = *server;
  std::vector<double> reranked, plain;
  for (auto _ : state) {
    for (int r = 0; r <= kRounds; ++r) {
      ::unsetenv("VORNA_RERANK");
      const double on = recall_p50(s, kLatencyRecalls, 5);
      ::setenv("VORNA_RERANK", "0", 1);
      const double off = recall_p50(s, kLatencyRecalls, 5);
      ::unsetenv("VORNA_RERANK");
      if (r == 0) continue;  // warm-up: the first recalls page their nodes in
      if (on <= 0.0 || off <= 0.0) {
        state.SkipWithError("a recall was not answered");
        return;
      }
      reranked.push_back(on);
      plain.push_back(off);
    }
  }
  vorna::bench::report_ratio_rounds(state, reranked, plain,
                                    "s, p50 of a recall of 5 reranked over not reranked, lower is better");
  state.counters["p50_reranked_ms"] = 1000.0 * vorna::bench::median(reranked);
  state.counters["p50_not_reranked_ms"] = 1000.0 * vorna::bench::median(plain);
  state.counters["cross_encoder"] = s.engine->status().value("rerank", std::string()) == "on" ? 1.0 : 0.0;
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonRecallP50RerankedVsNot)->Arg(5880)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// args: memories. The daemon's embedding of memories that reached its
// store without vectors, as an import (or a switch with no model) leaves
// them: each round boots a fresh copy of such a store of `memories`
// memories with the MiniLM-shaped model in its worker and times its
// background embedding from its start to its end. The bare baseline in the
// same round embeds the same texts in blocks of the same size through a
// worker of the same model and nothing else. "memories_per_s" is the
// daemon's rate (median of the rounds).
void BM_DaemonEmbeddingAfterImportVsBareEmbed(benchmark::State& state) {
  const std::int64_t memories = state.range(0);
  vorna::configure_logging("WARNING");
  ::setenv("VORNA_BACKUP_DISABLED", "1", 1);
  ::setenv("VORNA_RERANK", "0", 1);
  ::setenv("HF_HOME", vorna::testing::default_shape_hf_home().c_str(), 1);
  ::unsetenv("HUGGINGFACE_HUB_CACHE");
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  vorna::testing::TempDir dir;
  const fs::path source = dir.path() / "source" / "db" / "vorna_memory.db";
  {
    auto engine = vorna::bench::boot_daemon_engine(source, "sentence-transformers", default_collaborators());
    engine->defer_vectors();
    for (std::int64_t i = 0; i < memories; ++i) {
      const Json reply = engine->remember(Json(memory_text(i)));
      if (reply.contains("error")) {
        state.SkipWithError(("writing the store failed: " + vorna::json_dump(reply)).c_str());
        return;
      }
    }
    engine->close();
  }
  std::vector<std::string> texts;
  for (std::int64_t i = 0; i < memories; ++i) texts.push_back(memory_text(i));
  const vorna::embeddings::EmbeddingProvider bare = default_collaborators().provider();
  (void)bare.embed_batch({"warm up the worker"});

  std::vector<double> ours, baseline;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const fs::path copy = dir.path() / ("round" + std::to_string(r));
      fs::copy(source.parent_path().parent_path(), copy, fs::copy_options::recursive);
      auto engine = vorna::bench::boot_daemon_engine(copy / "db" / "vorna_memory.db", "sentence-transformers",
                                                     default_collaborators());
      engine->wait_vectors_filled();
      (void)engine->service().embed_text("warm up the worker");
      auto start = Clock::now();
      engine->start_embedding_backfill();
      engine->wait_embedding_backfill();
      ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      const std::size_t embedded = engine->service().embedding_matrix().count();
      engine->close();
      engine.reset();
      fs::remove_all(copy);
      if (embedded != static_cast<std::size_t>(memories)) {
        state.SkipWithError(("the backfill embedded " + std::to_string(embedded) + " memories").c_str());
        return;
      }

      start = Clock::now();
      for (std::size_t at = 0; at < texts.size(); at += vorna::server::EMBED_CHUNK) {
        const auto end = std::min(texts.size(), at + static_cast<std::size_t>(vorna::server::EMBED_CHUNK));
        benchmark::DoNotOptimize(bare.embed_batch(std::vector<std::string>(texts.begin() + static_cast<long>(at),
                                                                           texts.begin() + static_cast<long>(end))));
      }
      baseline.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, baseline,
                                    "s, the daemon's embedding of an import over the bare embedding, lower is better");
  state.counters["memories_per_s"] = static_cast<double>(memories) / vorna::bench::median(ours);
  state.counters["bare_memories_per_s"] = static_cast<double>(memories) / vorna::bench::median(baseline);
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_DaemonEmbeddingAfterImportVsBareEmbed)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
