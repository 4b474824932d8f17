// The daemon's wire server on loopback, beside a bare line-echo server on
// the same kind of socket, in the same run:
// - BM_DaemonPing/clients: each client holds one connection and makes 2000
//   "ping" round trips; p50 and p99 in microseconds, requests per second,
//   and the ratios to the echo server's p50 and throughput.
// - BM_DaemonConnectPerCall: connect, one "ping", close, 500 times; p50
//   and p99 beside the echo server's connect-echo-close.
// - BM_DaemonPipelined: one client sends 16 "ping" lines at once and then
//   reads the 16 answers, 200 times; microseconds per request beside the
//   echo server doing the same.
// The engine behind those is a stub: "ping" never reaches it, so what is
// measured is the wire (framing, JSON read and write, token check,
// dispatch, the connection thread), not a verb.
// - BM_DaemonVerb/method/clients: "ping", "sdk_recall" and "sdk_remember"
//   against a real engine (mock provider) holding 10k memories, with 1, 4,
//   16 and 64 clients: microseconds per request, requests per second, and
//   the throughput with 16 clients over that with one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "daemon_store.h"
#include "model_fixture.h"
#include "loopback.h"
#include "ratio.h"
#include "stub_wire_engine.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/rerank_model.h"
#include "vorna/embeddings/sentence_model.h"
#include "vorna/embeddings/service.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/server/engine.h"
#include "vorna/server/rpc.h"

namespace {

using vorna::Json;
using Clock = std::chrono::steady_clock;

using vorna::bench::connect_to;

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// Keeps a server made for the run until the process exits, then destroys
// it: its daemon stops, its engine closes and its temporary directory goes,
// so that no run leaves a store behind. Those of one type go in reverse
// order of making.
template <typename T>
T* keep_until_exit(std::unique_ptr<T> server) {
  static std::vector<std::unique_ptr<T>> kept;
  static const bool registered = std::atexit([] {
    while (!kept.empty()) kept.pop_back();
  }) == 0;
  (void)registered;
  kept.push_back(std::move(server));
  return kept.back().get();
}

// Reads up to and including the next line feed; false at the end of stream.
bool read_line(int fd, std::string& buf, std::string& line) {
  char chunk[4096];
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      line.assign(buf, 0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// The baseline: answers every line with a fixed line of the size of a
// ping's answer, one thread per connection, as the wire server does.
class EchoServer {
 public:
  explicit EchoServer(std::string answer) : _answer(std::move(answer)) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listener, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    _port = ntohs(addr.sin_port);
    std::thread([listener = _listener, answer = _answer] {
      for (;;) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        std::thread([conn, answer] {
          std::string buf;
          std::string line;
          while (read_line(conn, buf, line)) send_all(conn, answer);
          ::close(conn);
        }).detach();
      }
    }).detach();
  }
  // The accepting thread ends with the listener; open connections are left
  // to their threads.
  ~EchoServer() {
    ::shutdown(_listener, SHUT_RDWR);
    ::close(_listener);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return _port; }

 private:
  std::string _answer;
  int _listener = -1;
  int _port = 0;
};

struct Servers {
  vorna::testing::TempDir dir;
  std::unique_ptr<vorna::server::VornaRpcServer> daemon;
  std::unique_ptr<EchoServer> echo;
  std::string ping_line;
};

// Started once for the whole run; they serve until the process ends.
Servers& servers() {
  static Servers* s = [] {
    vorna::configure_logging("WARNING");
    auto* built = keep_until_exit(std::make_unique<Servers>());
    vorna::server::RpcServerOptions options;
    options.discovery_dir = (built->dir.path() / "runtime").string();
    built->daemon = std::make_unique<vorna::server::VornaRpcServer>(std::make_shared<vorna::bench::StubWireEngine>(), options);
    built->daemon->start();
    Json request = Json::object();
    request["id"] = 1;
    request["method"] = "ping";
    request["auth_token"] = built->daemon->auth_token();
    built->ping_line = vorna::json_dump(request) + "\n";
    // The echo answers with a line as long as the daemon's answer.
    const int fd = connect_to(built->daemon->port());
    send_all(fd, built->ping_line);
    std::string buf;
    std::string answer;
    if (!read_line(fd, buf, answer)) std::abort();
    ::close(fd);
    built->echo = std::make_unique<EchoServer>(answer + "\n");
    return built;
  }();
  return *s;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Every call sends the same line.
std::function<std::string(int, int)> fixed(const std::string& line) {
  return [line](int, int) { return line; };
}

struct Round {
  std::vector<double> micros;  // every request's round trip
  double seconds = 0;          // wall time of the whole round
};

// `clients` threads, each on its own connection (or a new one per call),
// each making `calls` requests.
Round run_clients(int port, const std::function<std::string(int client, int call)>& line_of, int clients, int calls,
                  bool connect_per_call, int depth = 1) {
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto& times = per_client[static_cast<std::size_t>(c)];
      times.reserve(static_cast<std::size_t>(calls));
      int fd = connect_per_call ? -1 : connect_to(port);
      std::string buf;
      std::string answer;
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        if (connect_per_call) fd = connect_to(port);
        std::string lines;
        for (int d = 0; d < depth; ++d) lines += line_of(c, i * depth + d);
        send_all(fd, lines);
        for (int d = 0; d < depth; ++d) {
          if (!read_line(fd, buf, answer)) std::abort();
        }
        if (connect_per_call) {
          ::close(fd);
          buf.clear();
        }
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
      if (!connect_per_call) ::close(fd);
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  Round round;
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& times : per_client) round.micros.insert(round.micros.end(), times.begin(), times.end());
  return round;
}

void report(benchmark::State& state, const Round& daemon, const Round& echo) {
  const double n = static_cast<double>(daemon.micros.size());
  state.counters["p50_us"] = percentile(daemon.micros, 0.5);
  state.counters["p99_us"] = percentile(daemon.micros, 0.99);
  state.counters["echo_p50_us"] = percentile(echo.micros, 0.5);
  state.counters["echo_p99_us"] = percentile(echo.micros, 0.99);
  state.counters["p50_over_echo"] = percentile(daemon.micros, 0.5) / percentile(echo.micros, 0.5);
  state.counters["req_per_s"] = n / daemon.seconds;
  state.counters["echo_req_per_s"] = static_cast<double>(echo.micros.size()) / echo.seconds;
  state.counters["throughput_over_echo"] = (n / daemon.seconds) / (static_cast<double>(echo.micros.size()) / echo.seconds);
}

// arg: concurrent clients, each on one connection
void BM_DaemonPing(benchmark::State& state) {
  Servers& s = servers();
  const int clients = static_cast<int>(state.range(0));
  Round daemon;
  Round echo;
  for (auto _ : state) {
    daemon = run_clients(s.daemon->port(), fixed(s.ping_line), clients, 2000, false);
    echo = run_clients(s.echo->port(), fixed(s.ping_line), clients, 2000, false);
  }
  report(state, daemon, echo);
}
BENCHMARK(BM_DaemonPing)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonConnectPerCall(benchmark::State& state) {
  Servers& s = servers();
  Round daemon;
  Round echo;
  for (auto _ : state) {
    daemon = run_clients(s.daemon->port(), fixed(s.ping_line), 1, 500, true);
    echo = run_clients(s.echo->port(), fixed(s.ping_line), 1, 500, true);
  }
  report(state, daemon, echo);
}
BENCHMARK(BM_DaemonConnectPerCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonPipelined(benchmark::State& state) {
  constexpr int kDepth = 16;
  Servers& s = servers();
  Round daemon;
  Round echo;
  for (auto _ : state) {
    daemon = run_clients(s.daemon->port(), fixed(s.ping_line), 1, 200, false, kDepth);
    echo = run_clients(s.echo->port(), fixed(s.ping_line), 1, 200, false, kDepth);
  }
  state.counters["us_per_request"] = daemon.seconds * 1e6 / (200.0 * kDepth);
  state.counters["echo_us_per_request"] = echo.seconds * 1e6 / (200.0 * kDepth);
  state.counters["over_echo"] = daemon.seconds / echo.seconds;
}
BENCHMARK(BM_DaemonPipelined)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A wire server over a real engine (mock provider) holding 10k memories,
// started once; its store lives in a temporary directory.
struct EngineServer {
  vorna::testing::TempDir dir;
  std::shared_ptr<vorna::server::VornaEngine> engine;
  std::unique_ptr<vorna::server::VornaRpcServer> daemon;
};

EngineServer& engine_server() {
  static EngineServer* s = [] {
    vorna::configure_logging("WARNING");
    ::setenv("VORNA_RERANK", "0", 1);
    auto* built = keep_until_exit(std::make_unique<EngineServer>());
    built->engine = std::make_shared<vorna::server::VornaEngine>((built->dir.path() / "bench.db").string(), "mock");
    built->engine->initialize();
    for (int i = 0; i < 10'000; ++i) {
      built->engine->remember("memory " + std::to_string(i) + " about topic " + std::to_string(i / 50) +
                              " and theme " + std::to_string(i % 17));
    }
    vorna::server::RpcServerOptions options;
    options.discovery_dir = (built->dir.path() / "runtime").string();
    built->daemon = std::make_unique<vorna::server::VornaRpcServer>(built->engine, options);
    built->daemon->start();
    return built;
  }();
  return *s;
}

const char* const kVerbs[] = {"ping", "sdk_recall", "sdk_remember"};

// args: verb (index into kVerbs), concurrent clients
void BM_DaemonVerb(benchmark::State& state) {
  EngineServer& s = engine_server();
  const std::string method = kVerbs[state.range(0)];
  const int clients = static_cast<int>(state.range(1));
  const int calls = method == "ping" ? 1000 : 100;
  static int round = 0;
  const std::string stem = "round " + std::to_string(++round);
  const std::string token = s.daemon->auth_token();
  auto line_of = [&](int client, int call) {
    Json request = Json::object();
    request["id"] = call;
    request["method"] = method;
    request["auth_token"] = token;
    Json params = Json::object();
    if (method == "sdk_recall") params["query"] = "topic " + std::to_string((client * 31 + call) % 200);
    if (method == "sdk_remember") {
      params["content"] = stem + " client " + std::to_string(client) + " wrote note " + std::to_string(call);
    }
    request["params"] = params;
    return vorna::json_dump(request) + "\n";
  };
  Round daemon;
  for (auto _ : state) daemon = run_clients(s.daemon->port(), line_of, clients, calls, false);
  const double requests = static_cast<double>(daemon.micros.size());
  const double per_second = requests / daemon.seconds;
  state.counters["p50_us"] = percentile(daemon.micros, 0.5);
  state.counters["p99_us"] = percentile(daemon.micros, 0.99);
  state.counters["us_per_request"] = daemon.seconds * 1e6 / requests;
  state.counters["req_per_s"] = per_second;
  static std::map<std::string, double> one_client;
  if (clients == 1) one_client[method] = per_second;
  if (clients == 16 && one_client.count(method) != 0) state.counters["throughput_16_over_1"] = per_second / one_client[method];
}
BENCHMARK(BM_DaemonVerb)
    ->ArgsProduct({{0, 1, 2}, {1, 4, 16, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// ---- Concurrent use with the sentence encoder ------------------------------------------------
// A wire server over an engine whose provider runs the embedding worker on
// the MiniLM-shaped fixture model, holding `memories` memories, against
// in-process baselines of the same work in the same run. The store is the
// one a user's daemon serves: written through the daemon's storage boot
// (sealed with a passphrase) and the engine's batch remember, then booted
// again by a fresh engine that pages memories in as they are read. The
// cross-encoder stage runs as it does by default, on the fixture
// cross-encoder of ms-marco-MiniLM-L-6-v2's shapes; "cross_encoder" says
// whether it ran.

namespace {

const char* const kFixtureModel = "sentence-transformers/all-MiniLM-L6-v2";

std::filesystem::path minilm_snapshot() {
  return vorna::bench::fixture_model("minilm", "models--sentence-transformers--all-MiniLM-L6-v2",
                                     "vorna-bench-minilm-fixture");
}

// A model-hub cache holding both fixture models (links to where they were
// generated), made once for the run; empty when either cannot be generated.
std::filesystem::path fixture_hub() {
  namespace fs = std::filesystem;
  static const fs::path hub = []() -> fs::path {
    static vorna::testing::TempDir dir;
    const fs::path made = dir.path() / "hub";
    fs::create_directories(made);
    const fs::path cross = vorna::bench::fixture_model(
        "minilm-cross", "models--cross-encoder--ms-marco-MiniLM-L-6-v2", "vorna-bench-minilm-cross-fixture");
    for (const auto& snapshot : {minilm_snapshot(), cross}) {
      if (snapshot.empty()) return {};
      // <hub>/<entry>/snapshots/<revision>
      const fs::path entry = snapshot.parent_path().parent_path();
      fs::create_directory_symlink(entry, made / entry.filename());
    }
    return made;
  }();
  return hub;
}

// The recall settings as a user's daemon has them for the scope of one
// benchmark: reranking at its default, whatever another benchmark of the
// run set.
class RerankAtDefault {
 public:
  RerankAtDefault() { _env.unset("VORNA_RERANK"); }

 private:
  vorna::ScopedEnv _env;
};

struct FixtureServer {
  vorna::testing::TempDir dir;
  std::shared_ptr<vorna::server::VornaEngine> engine;
  std::unique_ptr<vorna::server::VornaRpcServer> daemon;
  std::string token;
};

std::string fixture_memory(std::int64_t i) {
  return "memory " + std::to_string(i) + " about topic " + std::to_string(i / 50) + " and theme " +
         std::to_string(i % 17);
}

// The process's cross-encoder runtime with a count of what the daemon's
// recalls hand it: the bare baselines then score as many pairs per recall
// as the daemon's recalls did (a recall scores the pool it retrieved,
// which may hold fewer rows than the rerank depth). Installed once; loads
// through it give networks that count and then predict as ours do.
class CountingCrossEncoderRuntime final : public vorna::retrieval::CrossEncoderRuntime {
 public:
  explicit CountingCrossEncoderRuntime(std::shared_ptr<vorna::retrieval::CrossEncoderRuntime> inner)
      : _inner(std::move(inner)) {}

  bool probe() const override { return _inner->probe(); }
  std::unique_ptr<vorna::retrieval::CrossEncoderNetwork> load(const std::string& model_id, bool local_only) override {
    return std::make_unique<Network>(_inner->load(model_id, local_only), *this);
  }
  const std::shared_ptr<vorna::retrieval::CrossEncoderRuntime>& inner() const { return _inner; }

  std::atomic<std::int64_t> predictions{0};
  std::atomic<std::int64_t> pairs{0};

 private:
  class Network final : public vorna::retrieval::CrossEncoderNetwork {
   public:
    Network(std::unique_ptr<vorna::retrieval::CrossEncoderNetwork> inner, CountingCrossEncoderRuntime& owner)
        : _inner(std::move(inner)), _owner(owner) {}
    std::string device_kind() const override { return _inner->device_kind(); }
    void to_half() override { _inner->to_half(); }
    std::vector<double> predict(const std::vector<std::pair<std::string, std::string>>& pairs) override {
      _owner.predictions.fetch_add(1);
      _owner.pairs.fetch_add(static_cast<std::int64_t>(pairs.size()));
      return _inner->predict(pairs);
    }

   private:
    std::unique_ptr<vorna::retrieval::CrossEncoderNetwork> _inner;
    CountingCrossEncoderRuntime& _owner;
  };

  std::shared_ptr<vorna::retrieval::CrossEncoderRuntime> _inner;
};

CountingCrossEncoderRuntime& counting_runtime() {
  static const std::shared_ptr<CountingCrossEncoderRuntime> runtime = [] {
    auto made = std::make_shared<CountingCrossEncoderRuntime>(vorna::retrieval::cross_encoder_runtime());
    vorna::retrieval::set_cross_encoder_runtime(made);
    return made;
  }();
  return *runtime;
}

// The cross-encoder's predictions and pairs so far.
struct PairCount {
  std::int64_t predictions = 0;
  std::int64_t pairs = 0;
};

PairCount pair_count() { return {counting_runtime().predictions.load(), counting_runtime().pairs.load()}; }

// Pairs per prediction between `before` and now (rounded), 0 when the
// cross-encoder did not run.
std::size_t pairs_per_recall_since(const PairCount& before) {
  const PairCount now = pair_count();
  const std::int64_t calls = now.predictions - before.predictions;
  if (calls <= 0) return 0;
  return static_cast<std::size_t>((now.pairs - before.pairs + calls / 2) / calls);
}

// Started once per size for the whole run (0: an empty store for the
// writing figures); nullptr when the fixture models cannot be generated.
// The stored vectors are all in before it returns.
FixtureServer* fixture_server(std::size_t memories) {
  static std::map<std::size_t, FixtureServer*> servers;
  if (auto it = servers.find(memories); it != servers.end()) return it->second;
  const auto hub = fixture_hub();
  if (hub.empty()) return nullptr;
  vorna::configure_logging("WARNING");
  ::setenv("HUGGINGFACE_HUB_CACHE", hub.c_str(), 1);
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  RerankAtDefault rerank;
  (void)counting_runtime();  // before the engine loads its cross-encoder
  auto* built = keep_until_exit(std::make_unique<FixtureServer>());
  vorna::server::EngineCollaborators collaborators;
  collaborators.provider = [] {
    return vorna::embeddings::EmbeddingProvider(
        std::make_shared<vorna::embeddings::SentenceTransformersProvider>(kFixtureModel, "cpu"));
  };
  const std::filesystem::path db = built->dir.path() / "data" / "db" / "vorna_memory.db";
  if (memories > 0) {
    const std::string failure = vorna::bench::write_daemon_store(
        db, static_cast<std::int64_t>(memories), "sentence-transformers", collaborators, fixture_memory);
    if (!failure.empty()) {
      std::fprintf(stderr, "daemon_bench: writing the store of %zu memories failed: %s\n", memories, failure.c_str());
      std::abort();
    }
  }
  built->engine = vorna::bench::boot_daemon_engine(db, "sentence-transformers", collaborators);
  built->engine->wait_vectors_filled();
  vorna::server::RpcServerOptions options;
  options.discovery_dir = (built->dir.path() / "runtime").string();
  built->daemon = std::make_unique<vorna::server::VornaRpcServer>(built->engine, options);
  built->daemon->start();
  built->token = built->daemon->auth_token();
  // The worker starts with the first embedding, not inside a measurement.
  (void)built->engine->service().embed_text("warm up the worker");
  servers[memories] = built;
  return built;
}

// What the store under the figure is: "encrypted" (1 when sealed) and
// "embedded" (the vectors the engine holds).
void report_store(benchmark::State& state, FixtureServer& s, const vorna::Json& status) {
  state.counters["encrypted"] = s.engine->storage_boot && s.engine->storage_boot->encrypted ? 1.0 : 0.0;
  state.counters["embedded"] = status.value("embedded_count", 0.0);
}

// report_store, and "cross_encoder": 1 when the engine's cross-encoder ran.
// After a recall the reranker reports "on" only once its model is loaded,
// and recall hands every pool to it then.
void report_recall_store(benchmark::State& state, FixtureServer& s) {
  const vorna::Json status = s.engine->status();
  report_store(state, s, status);
  state.counters["cross_encoder"] = status.value("rerank", "") == "on" ? 1.0 : 0.0;
}

std::string wire_line(const std::string& token, const std::string& method, Json params, int id) {
  Json request = Json::object();
  request["id"] = id;
  request["method"] = method;
  request["auth_token"] = token;
  request["params"] = std::move(params);
  return vorna::json_dump(request) + "\n";
}

// Each query text is new, so no cache answers it; its numbers are spelt
// digit by digit (vorna::bench::spelt) so that every query embeds apart.
using vorna::bench::spelt;

// The serials of the recall queries, one run-wide count: no two queries of
// a run are the same text.
std::atomic<int> query_serial{0};

// A recall query of `client`'s call `call`. The in-process baselines embed
// queries of this form too, so that both sides encode as many tokens: the
// encoder's time grows with the tokens of the text.
std::string recall_query(int client, int call) {
  return "what about topic " + spelt(client) + " question " + spelt(call) + " serial " +
         spelt(query_serial.fetch_add(1));
}

std::function<std::string(int, int)> recall_lines(const std::string& token) {
  return [token](int client, int call) {
    Json params = Json::object();
    params["query"] = recall_query(client, call);
    return wire_line(token, "sdk_recall", params, call);
  };
}

const vorna::embeddings::SentenceModel* in_process_model() {
  static const std::unique_ptr<vorna::embeddings::SentenceModel> model = [] {
    const auto snapshot = minilm_snapshot();
    return snapshot.empty() ? nullptr : vorna::embeddings::SentenceModel::load_dir(snapshot);
  }();
  return model.get();
}

// args: memories, clients. Requests per second with that many clients
// against one client, in five alternating rounds after a warm-up.
void BM_DaemonRecallClientsVsOne(benchmark::State& state) {
  RerankAtDefault rerank;
  FixtureServer* s = fixture_server(static_cast<std::size_t>(state.range(0)));
  if (s == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const int clients = static_cast<int>(state.range(1));
  const int calls = std::max(4, 256 / clients);
  std::vector<double> many, one;
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {
      const Round a = run_clients(s->daemon->port(), recall_lines(s->token), clients, calls, false);
      const Round b = run_clients(s->daemon->port(), recall_lines(s->token), 1, 48, false);
      if (r == 0) continue;  // warm-up
      many.push_back(static_cast<double>(a.micros.size()) / a.seconds);
      one.push_back(static_cast<double>(b.micros.size()) / b.seconds);
    }
  }
  vorna::bench::report_ratio_rounds(state, many, one, "recalls/s, higher is better");
  report_recall_store(state, *s);
  vorna::bench::report_model_shapes(state, fixture_hub());
}
BENCHMARK(BM_DaemonRecallClientsVsOne)
    ->ArgsProduct({{10000, 100000}, {1, 4, 16, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The fixture cross-encoder in process, as the model runtime loads it
// without the reranker around it (and without the count); null when it
// cannot be loaded. Requires the fixture hub in place (fixture_server sets
// it).
vorna::retrieval::CrossEncoderNetwork* in_process_cross_encoder() {
  static const std::unique_ptr<vorna::retrieval::CrossEncoderNetwork> network =
      []() -> std::unique_ptr<vorna::retrieval::CrossEncoderNetwork> {
    try {
      return counting_runtime().inner()->load(std::string(vorna::embeddings::RERANK_MODEL), true);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return network.get();
}

// The bare work of one recall in process, with no graph and no lock of the
// engine's: one embedding of `query` (the same model, every core), an
// exact scan of the engine's matrix for `pairs` rows (10 when 0), and,
// with `cross` and `pairs` above 0, its scores of that many (query,
// memory) pairs spread over every core. `salt` picks the memories' texts.
void bare_recall(const vorna::embeddings::SentenceModel& model, FixtureServer& s,
                 vorna::retrieval::CrossEncoderNetwork* cross, std::size_t pairs_count, const std::string& query,
                 std::int64_t salt) {
  if (pairs_count == 0) cross = nullptr;
  const std::size_t rows = cross != nullptr ? pairs_count : 10;
  const auto q = model.encode({query}, true);
  const auto top = s.engine->service().embedding_matrix().similarity_to_vector(q.at(0), nullptr, rows);
  if (cross != nullptr) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t k = 0; k < top.size(); ++k) {
      pairs.emplace_back(query, fixture_memory(static_cast<std::int64_t>(k * 97) + salt));
    }
    benchmark::DoNotOptimize(cross->predict(pairs));
  }
  benchmark::DoNotOptimize(top);
}

// arg: memories. One client's recall p50 against the bare work of one
// recall: one embedding of a query of the same form (the same model in
// process, every core), an exact scan of the engine's own matrix for as
// many rows as recall hands the cross-encoder, and, when reranking is on,
// the cross-encoder's scores of that many (query, memory) pairs. Five
// rounds of 40 of each after a warm-up; each round's figures are its p50s.
void BM_DaemonRecallP50VsEmbedAndScan(benchmark::State& state) {
  RerankAtDefault rerank;
  FixtureServer* s = fixture_server(static_cast<std::size_t>(state.range(0)));
  const auto* model = in_process_model();
  if (s == nullptr || model == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  auto* cross = vorna::retrieval::rerank_enabled() ? in_process_cross_encoder() : nullptr;
  std::size_t pairs_seen = 0;
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {
      const PairCount before = pair_count();
      const Round a = run_clients(s->daemon->port(), recall_lines(s->token), 1, 40, false);
      const std::size_t pairs = pairs_per_recall_since(before);
      pairs_seen = pairs;
      std::vector<double> bare_round;
      for (int i = 0; i < 40; ++i) {
        // The client's call i, with a serial of its own.
        const std::string query = recall_query(0, i);
        const auto start = Clock::now();
        bare_recall(*model, *s, cross, pairs, query, i);
        bare_round.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (r == 0) continue;  // warm-up
      ours.push_back(percentile(a.micros, 0.5) / 1000.0);
      bare.push_back(percentile(bare_round, 0.5));
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare, "ms p50, lower is better");
  report_recall_store(state, *s);
  state.counters["baseline_cross_encoder"] = cross != nullptr && pairs_seen > 0 ? 1.0 : 0.0;
  // The pairs the daemon's recalls handed the cross-encoder (last round).
  state.counters["pairs_per_recall"] = static_cast<double>(pairs_seen);
  state.counters["target"] = 1.5;
  vorna::bench::report_model_shapes(state, fixture_hub());
}
BENCHMARK(BM_DaemonRecallP50VsEmbedAndScan)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// arg: memories. Recalls per second of 16 clients against a bare loop of
// 16 threads, each doing bare_recall one after another: five alternating
// rounds of 6 recalls per client (or thread) after a warm-up.
void BM_DaemonRecall16ClientsVsBareLoop(benchmark::State& state) {
  constexpr int kThreads = 16;
  constexpr int kCalls = 6;
  RerankAtDefault rerank;
  FixtureServer* s = fixture_server(static_cast<std::size_t>(state.range(0)));
  const auto* model = in_process_model();
  if (s == nullptr || model == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  auto* cross = vorna::retrieval::rerank_enabled() ? in_process_cross_encoder() : nullptr;
  std::size_t pairs_seen = 0;
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {
      const PairCount before = pair_count();
      const Round a = run_clients(s->daemon->port(), recall_lines(s->token), kThreads, kCalls, false);
      const std::size_t pairs = pairs_per_recall_since(before);
      pairs_seen = pairs;
      std::vector<std::thread> threads;
      const auto start = Clock::now();
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCalls; ++i) bare_recall(*model, *s, cross, pairs, recall_query(t, i), t * kCalls + i);
        });
      }
      for (auto& t : threads) t.join();
      const double bare_seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (r == 0) continue;  // warm-up
      ours.push_back(static_cast<double>(a.micros.size()) / a.seconds);
      bare.push_back(kThreads * kCalls / bare_seconds);
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare, "recalls/s at 16 clients, higher is better");
  report_recall_store(state, *s);
  state.counters["baseline_cross_encoder"] = cross != nullptr && pairs_seen > 0 ? 1.0 : 0.0;
  // The pairs the daemon's recalls handed the cross-encoder (last round).
  state.counters["pairs_per_recall"] = static_cast<double>(pairs_seen);
  state.counters["target"] = 0.6;
  vorna::bench::report_model_shapes(state, fixture_hub());
}
BENCHMARK(BM_DaemonRecall16ClientsVsBareLoop)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// arg: memories. One client's recall p95 while another connection runs
// remember after remember, against the same without the writer: five
// alternating rounds of 60 recalls each after a warm-up, each round's
// figures its p95s.
void BM_DaemonRecallP95WithWriterVsWithout(benchmark::State& state) {
  RerankAtDefault rerank;
  FixtureServer* s = fixture_server(static_cast<std::size_t>(state.range(0)));
  if (s == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  std::vector<double> with_writer, alone;
  static std::atomic<int> written{0};
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {
      std::atomic<bool> stop{false};
      std::thread writer([&] {
        const int fd = connect_to(s->daemon->port());
        std::string buf, answer;
        while (!stop.load()) {
          Json params = Json::object();
          params["content"] = "a note the writer loop keeps adding, number " + std::to_string(written.fetch_add(1));
          send_all(fd, wire_line(s->token, "sdk_remember", params, 1));
          if (!read_line(fd, buf, answer)) break;
        }
        ::close(fd);
      });
      const Round a = run_clients(s->daemon->port(), recall_lines(s->token), 1, 60, false);
      stop.store(true);
      writer.join();
      const Round b = run_clients(s->daemon->port(), recall_lines(s->token), 1, 60, false);
      if (r == 0) continue;
      with_writer.push_back(percentile(a.micros, 0.95) / 1000.0);
      alone.push_back(percentile(b.micros, 0.95) / 1000.0);
    }
  }
  vorna::bench::report_ratio_rounds(state, with_writer, alone, "ms p95, lower is better");
  report_recall_store(state, *s);
}
BENCHMARK(BM_DaemonRecallP95WithWriterVsWithout)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<std::string> batch_texts(int n, int round) {
  std::vector<std::string> texts;
  for (int i = 0; i < n; ++i) {
    texts.push_back("round " + std::to_string(round) + " batch note " + std::to_string(i) + " about project " +
                    std::to_string(i % 37) + " and its deadline on day " + std::to_string(i % 29));
  }
  return texts;
}

// Sends `texts` as sdk_remember_batch requests of at most 1000 items;
// seconds of the whole.
double remember_batches(FixtureServer& s, const std::vector<std::string>& texts) {
  const int fd = connect_to(s.daemon->port());
  std::string buf, answer;
  const auto start = Clock::now();
  for (std::size_t at = 0; at < texts.size(); at += 1000) {
    Json items = Json::array();
    for (std::size_t i = at; i < std::min(texts.size(), at + 1000); ++i) items.push_back(texts[i]);
    Json params = Json::object();
    params["items"] = items;
    send_all(fd, wire_line(s.token, "sdk_remember_batch", params, 1));
    if (!read_line(fd, buf, answer)) std::abort();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return seconds;
}

// arg: items. Memories stored per second by batch remember through the
// daemon against the in-process encoder on every core, same texts, in five
// rounds.
void BM_DaemonBatchRememberVsEncoder(benchmark::State& state) {
  RerankAtDefault rerank;
  FixtureServer* s = fixture_server(0);
  const auto* model = in_process_model();
  if (s == nullptr || model == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  static int round = 0;
  std::vector<double> ours, bare;
  for (auto _ : state) {
    for (int r = 0; r < 5; ++r) {
      const auto texts = batch_texts(n, ++round);
      ours.push_back(n / remember_batches(*s, texts));
      const auto start = Clock::now();
      benchmark::DoNotOptimize(model->encode(texts, true));
      bare.push_back(n / std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare, "memories/s, higher is better");
  report_store(state, *s, s->engine->status());
}
BENCHMARK(BM_DaemonBatchRememberVsEncoder)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// arg: items. Time per memory of one batch remember through the daemon
// against that of 100 single remembers, in five rounds after a warm-up.
void BM_DaemonBatchRememberPerMemoryVsSingle(benchmark::State& state) {
  RerankAtDefault rerank;
  FixtureServer* s = fixture_server(0);
  if (s == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const int n = static_cast<int>(state.range(0));
  static int round = 1000;
  std::vector<double> batched, single;
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {  // the first round warms up
      const double batch_ms = remember_batches(*s, batch_texts(n, ++round)) * 1000.0 / n;
      const auto texts = batch_texts(100, ++round);
      const Round one = run_clients(
          s->daemon->port(),
          [&](int, int call) {
            Json params = Json::object();
            params["content"] = texts[static_cast<std::size_t>(call)];
            return wire_line(s->token, "sdk_remember", params, call);
          },
          1, 100, false);
      if (r == 0) continue;
      batched.push_back(batch_ms);
      single.push_back(one.seconds * 1000.0 / 100.0);
    }
  }
  vorna::bench::report_ratio_rounds(state, batched, single, "ms per memory, lower is better");
  report_store(state, *s, s->engine->status());
}
BENCHMARK(BM_DaemonBatchRememberPerMemoryVsSingle)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
