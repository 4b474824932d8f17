// The owner's calls beside a dribbling flood of token-less connections:
// four processes of 2,000 sockets each, every socket sending one byte a
// second and opened again as soon as the server closes it (at most 1,500
// connects a second per process). The owner pings on a new connection
// every 0.1 s through the launcher's client, as `vorna` does. The same
// flood against a bare loop on the same port that accepts each connection
// and closes it at once is the baseline: what the kernel's accept queue
// alone gives the owner's connects beside that flood. Figures: the p99 of
// the owner's calls (a call that failed counts as its 5 s time-out), ours
// over the bare loop's, per round.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "ratio.h"
#include "stub_wire_engine.h"
#include "temp_dir.h"
#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/log.h"
#include "vorna/launcher/launcher.h"
#include "vorna/server/rpc.h"

extern "C" char** environ;

namespace {

using vorna::Json;
using Clock = std::chrono::steady_clock;

constexpr int FLOOD_PROCESSES = 4;
constexpr int SOCKETS_PER_PROCESS = 2000;
constexpr int CONNECTS_PER_S_PER_PROCESS = 1500;
constexpr double WARM_UP_S = 1.5;
constexpr double CALL_TIMEOUT_S = 5.0;

double measured_seconds() {
  const char* given = std::getenv("VORNA_FLOOD_BENCH_SECONDS");
  const double seconds = given != nullptr ? std::atof(given) : 0.0;
  return seconds > 0 ? seconds : 10.0;
}

// The flood's processes, ended when the object ends.
class DribblingFlood {
 public:
  explicit DribblingFlood(int port) {
    for (int i = 0; i < FLOOD_PROCESSES; ++i) {
      std::vector<std::string> args = {vorna::testing::built(VORNA_WIRE_FLOOD_PROGRAM), std::to_string(port),
                                       "dribble", std::to_string(SOCKETS_PER_PROCESS), "0",
                                       std::to_string(CONNECTS_PER_S_PER_PROCESS)};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
      _pids.push_back(pid);
    }
  }
  ~DribblingFlood() {
    for (const pid_t pid : _pids) ::kill(pid, SIGTERM);
    for (const pid_t pid : _pids) ::waitpid(pid, nullptr, 0);
  }
  DribblingFlood(const DribblingFlood&) = delete;
  DribblingFlood& operator=(const DribblingFlood&) = delete;

 private:
  std::vector<pid_t> _pids;
};

// Calls `call` every 0.1 s for `seconds`; the seconds each took.
template <class Call>
std::vector<double> owner_calls(double seconds, Call call) {
  std::vector<double> took;
  const auto begin = Clock::now();
  for (int i = 0;; ++i) {
    const auto due = begin + std::chrono::milliseconds(100 * i);
    if (due > begin + std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    const auto sent = Clock::now();
    const bool ok = call();
    took.push_back(ok ? std::chrono::duration<double>(Clock::now() - sent).count() : CALL_TIMEOUT_S);
  }
  return took;
}

double p99(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[std::min(values.size() - 1, (values.size() * 99) / 100)];
}

// The server beside the flood: the p99 of the owner's pings; `port` is the
// one it listened on.
double server_round(double seconds, int& port, int& failed) {
  vorna::testing::TempDir dir;
  vorna::server::RpcServerOptions options;
  options.discovery_dir = (dir / "runtime").string();
  vorna::server::VornaRpcServer server(std::make_shared<vorna::bench::StubWireEngine>(), options);
  server.start();
  port = server.port();
  const std::string token = server.auth_token();
  std::vector<double> took;
  {
    DribblingFlood flood(port);
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_S));
    took = owner_calls(seconds, [&] {
      try {
        return vorna::launcher::wire_call("127.0.0.1", port, token, "ping", Json::object(), CALL_TIMEOUT_S)
            .contains("result");
      } catch (const vorna::Error&) {
        return false;
      }
    });
  }
  server.stop();
  failed = static_cast<int>(std::count(took.begin(), took.end(), CALL_TIMEOUT_S));
  return p99(took);
}

// A bare loop on `port` that accepts every connection and closes it at
// once, beside the same flood: the p99 of the owner's connect, request and
// the close that answers it.
double bare_round(double seconds, int port, int& failed) {
  vorna::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++i) {
    if (i == 100) std::abort();  // the server's port did not come free
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) std::abort();
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    vorna::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener.get();
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &ev);
    while (!stop.load()) {
      epoll_event ready[1];
      if (::epoll_wait(epoll.get(), ready, 1, 100) <= 0) continue;
      for (;;) {
        const int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) break;
        ::close(conn);
      }
    }
  });
  std::vector<double> took;
  {
    DribblingFlood flood(port);
    std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_S));
    const std::string ping = "{\"id\": 1, \"method\": \"ping\", \"auth_token\": \"x\", \"params\": {}}\n";
    took = owner_calls(seconds, [&] {
      vorna::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      timeval tv{static_cast<time_t>(CALL_TIMEOUT_S), 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
      ::send(fd.get(), ping.data(), ping.size(), MSG_NOSIGNAL);
      char sink[64];
      // The close (or a reset) is the bare loop's answer.
      const ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
      return n == 0 || (n < 0 && errno == ECONNRESET);
    });
  }
  stop.store(true);
  loop.join();
  failed = static_cast<int>(std::count(took.begin(), took.end(), CALL_TIMEOUT_S));
  return p99(took);
}

void BM_OwnerCallsBesideADribblingFloodVsBareAcceptLoop(benchmark::State& state) {
  vorna::configure_logging("WARNING");
  const double seconds = measured_seconds();
  constexpr int ROUNDS = 3;
  std::vector<double> ours;
  std::vector<double> bare;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      int port = 0;
      int ours_failed = 0;
      int bare_failed = 0;
      ours.push_back(server_round(seconds, port, ours_failed));
      bare.push_back(bare_round(seconds, port, bare_failed));
      std::cout << "round " << round << ": owner p99 " << ours.back() << " s (" << ours_failed
                << " failed), bare accept loop p99 " << bare.back() << " s (" << bare_failed << " failed), load "
                << vorna::bench::load_average() << std::endl;
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, bare, "p99 s of the owner's calls");
  state.counters["ours_min"] = *std::min_element(ours.begin(), ours.end());
  state.counters["ours_max"] = *std::max_element(ours.begin(), ours.end());
  state.counters["bare_min"] = *std::min_element(bare.begin(), bare.end());
  state.counters["bare_max"] = *std::max_element(bare.begin(), bare.end());
}
BENCHMARK(BM_OwnerCallsBesideADribblingFloodVsBareAcceptLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
