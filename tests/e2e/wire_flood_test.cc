// The real daemon beside other local users' sockets: a connect flood
// without a token, token-less senders of endless lines, connections that
// send a fragment and stall, floods from several processes, a pool of
// clients that connects before it speaks, and a full set of busy clients.
// The owner's calls and the launcher's commands must go on as without
// them. The floods are scaled down from what one user can open, but each
// still keeps the daemon's places for new connections taken throughout.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_tree.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/launcher/launcher.h"
#include "vorna_daemon.h"
#include "wire_client.h"

namespace vorna {
namespace {

using ::testing::StartsWith;
using testing::ProgramRun;
using testing::RawWireClient;
using testing::TempDir;
using testing::VornaDaemon;

// A generous bound on one owner's ping beside a flood.
constexpr double PING_BOUND_S = 0.5;

UniqueFd connect_to_port(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// Threads that run `body(stop)` until the object ends.
class Crowd {
 public:
  template <class Body>
  Crowd(int threads, Body body) {
    for (int i = 0; i < threads; ++i) _threads.emplace_back([this, body] { body(_stop); });
  }
  ~Crowd() {
    _stop.store(true);
    for (auto& t : _threads) t.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

 private:
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
};

// Each thread keeps up to `sockets` connections open that never send a
// byte, connecting in a loop and closing its oldest to make room.
std::unique_ptr<Crowd> connect_flood(int port, int threads, int sockets) {
  return std::make_unique<Crowd>(threads, [port, sockets](const std::atomic<bool>& stop) {
    std::deque<UniqueFd> open;
    while (!stop.load()) {
      UniqueFd fd = connect_to_port(port);
      if (!fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // refused while the daemon restarts
        continue;
      }
      open.push_back(std::move(fd));
      if (static_cast<int>(open.size()) > sockets) open.pop_front();
    }
  });
}

// Each thread connects, sends a line of 3.9 MiB without a line feed and
// without a token, waits until the daemon closes it, and starts again.
std::unique_ptr<Crowd> long_line_senders(int port, int threads) {
  return std::make_unique<Crowd>(threads, [port](const std::atomic<bool>& stop) {
    const std::string payload(3900 * 1024, 'x');
    while (!stop.load()) {
      UniqueFd fd = connect_to_port(port);
      if (!fd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      timeval tv{2, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::size_t done = 0;
      while (done < payload.size() && !stop.load()) {
        const ssize_t n = ::send(fd.get(), payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // Until the daemon ends it (the first-request deadline at the latest).
      for (int i = 0; i < 70 && !stop.load(); ++i) {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 0) break;
      }
      fd.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

// `count` owner pings, one connection each as the launcher makes them:
// how long each took, or 99 s for one that failed or went unanswered.
std::vector<double> owner_pings(const Json& record, int count) {
  const std::string token = record["auth_token"].get<std::string>();
  const int port = record["port"].get<int>();
  std::vector<double> seconds;
  for (int i = 0; i < count; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    double took = 99.0;
    try {
      const Json answer = launcher::wire_call("127.0.0.1", port, token, "ping", Json::object(), 2.0);
      if (answer.contains("result")) {
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      }
    } catch (const Error&) {
      // counted as unanswered
    }
    seconds.push_back(took);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return seconds;
}

// The pings slower than PING_BOUND_S (the unanswered among them); the
// figures go to the test's output.
std::size_t slow_pings(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  const std::size_t slow = static_cast<std::size_t>(
      std::count_if(seconds.begin(), seconds.end(), [](double s) { return s > PING_BOUND_S; }));
  std::cout << "owner pings: " << seconds.size() << ", median " << seconds[seconds.size() / 2] << " s, p99 "
            << seconds[(seconds.size() * 99) / 100] << " s, over " << PING_BOUND_S << " s: " << slow << std::endl;
  return slow;
}

// What the launcher's commands give beside a crowd: status, then stop,
// then a start on the same port (so the crowd meets the new daemon at
// once), then status again.
void launcher_commands_work(VornaDaemon& daemon, int port) {
  const auto status = daemon.vorna({"status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_THAT(status.out, StartsWith("Vorna is running.\n"));
  EXPECT_THAT(status.out, ::testing::HasSubstr("     Memories 0\n"));
  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "[ok] Vorna is stopped.\n");
  const auto start = daemon.vorna({"start", "--port", std::to_string(port)});
  EXPECT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, ::testing::HasSubstr("[ok] Vorna is running."));
  const auto again = daemon.vorna({"status"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, StartsWith("Vorna is running.\n"));
}

TEST(WireFloodTest, ATokenlessConnectFloodLeavesTheOwnerItsCalls) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const auto flood = connect_flood(port, 6, 400);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the places are all taken by now
  std::size_t slow = slow_pings(owner_pings(record, 200));
  launcher_commands_work(daemon, port);
  const auto restarted = daemon.record();
  ASSERT_TRUE(restarted.has_value());
  slow += slow_pings(owner_pings(*restarted, 100));
  // The 99th percentile within the bound: a client that stalls between its
  // connect and its first byte may be taken for one of the flood.
  EXPECT_LE(slow, 3u);
}

TEST(WireFloodTest, TokenlessSendersOfLongLinesLeaveTheOwnerItsCalls) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const auto senders = long_line_senders(port, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // every sender has sent its line
  EXPECT_LE(slow_pings(owner_pings(record, 200)), 2u);
  // The clients' buffer space is theirs alone: a large request of the
  // owner's, once its connection is past its first request, has room.
  RawWireClient big(port, 10.0);
  ASSERT_TRUE(big.call(Json{{"id", 4}, {"method", "ping"}, {"auth_token", record["auth_token"]}}).contains("result"));
  const Json answer = big.call(Json{{"id", 5},
                                    {"method", "sdk_status"},
                                    {"params", {{"pad", std::string(1 << 20, 'p')}}},
                                    {"auth_token", record["auth_token"]}});
  EXPECT_EQ(answer["result"]["engine"], "vorna") << json_dump(answer).substr(0, 200);
  big.close();
  launcher_commands_work(daemon, port);
}

// A pool of 64 clients with the token that connects up front and sends
// its first lines over the next second: every one is served.
TEST(WireFloodTest, APoolThatConnectsBeforeItSpeaksIsServed) {
  constexpr int POOL = 64;
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const std::string token = record["auth_token"].get<std::string>();
  std::vector<std::unique_ptr<RawWireClient>> pool;
  for (int i = 0; i < POOL; ++i) pool.push_back(std::make_unique<RawWireClient>(port, 10.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < POOL; ++i) {
    pool[static_cast<std::size_t>(i)]->send(json_dump(Json{{"id", i}, {"method", "ping"}, {"auth_token", token}}) +
                                            "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(800 / POOL));
  }
  int served = 0;
  for (auto& client : pool) {
    const auto line = client->read_line();
    served += line.has_value() && json_parse(*line).contains("result");
  }
  EXPECT_EQ(served, POOL);
}

// With every client place taken by clients that stay, the launcher's
// status and stop still get their answers.
TEST(WireFloodTest, StatusAndStopAnswerBesideAFullSetOfBusyClients) {
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const std::string token = record["auth_token"].get<std::string>();
  std::vector<std::unique_ptr<RawWireClient>> busy;
  for (int i = 0; i < 64; ++i) {
    busy.push_back(std::make_unique<RawWireClient>(port, 10.0));
    const Json answer = busy.back()->call(Json{{"id", i}, {"method", "sdk_nodes"}, {"auth_token", token}});
    ASSERT_TRUE(answer.contains("result")) << json_dump(answer);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto status = daemon.vorna({"status"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_THAT(status.out, StartsWith("Vorna is running.\n"));
    EXPECT_THAT(status.out, ::testing::HasSubstr("     Memories 0\n"));
  }
  // A verb beyond the control ones still needs a client place.
  RawWireClient beyond(port, 10.0);
  beyond.send(json_dump(Json{{"id", 1}, {"method", "sdk_nodes"}, {"auth_token", token}}) + "\n");
  EXPECT_TRUE(beyond.closed_by_server());
  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.out, "[ok] Vorna is stopped.\n");
}

// ---- floods from processes of their own ---------------------------------------------------

extern "C" char** environ;

// Processes of vorna-wire-flood, ended (SIGTERM, then waited for) when the
// object ends.
class FloodProcesses {
 public:
  FloodProcesses(int port, const std::string& kind, double rate, int processes) {
    for (int i = 0; i < processes; ++i) {
      std::vector<std::string> args = {testing::built(VORNA_WIRE_FLOOD_PROGRAM), std::to_string(port), kind,
                                       std::to_string(rate), "0"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid = 0;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
        _pids.push_back(pid);
      } else {
        ADD_FAILURE() << "could not start " << argv[0];
      }
    }
  }
  ~FloodProcesses() {
    for (const pid_t pid : _pids) ::kill(pid, SIGTERM);
    for (const pid_t pid : _pids) ::waitpid(pid, nullptr, 0);
  }
  FloodProcesses(const FloodProcesses&) = delete;
  FloodProcesses& operator=(const FloodProcesses&) = delete;

 private:
  std::vector<pid_t> _pids;
};

// A process's resident memory (KiB) and threads, from /proc.
struct ProcessFigures {
  long rss_kib = 0;
  long threads = 0;
};

ProcessFigures figures_of(std::int64_t pid) {
  ProcessFigures figures;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> figures.rss_kib;
    if (key == "Threads:") status >> figures.threads;
    std::string rest;
    std::getline(status, rest);
  }
  return figures;
}

// Seconds of each flood; longer runs for measurements come from the
// environment.
double flood_seconds() {
  const char* given = std::getenv("VORNA_FLOOD_SECONDS");
  const double seconds = given != nullptr ? std::atof(given) : 0.0;
  return seconds > 0 ? seconds : 4.0;
}

// The owner's pings on a new connection every 0.1 s for `seconds`, each
// with a time-out of 5 s: how long each answered one took, and how many
// went unanswered.
struct PingRun {
  std::vector<double> answered;
  int unanswered = 0;
  int total() const { return static_cast<int>(answered.size()) + unanswered; }
  double p99() const {
    if (answered.empty()) return 0;
    std::vector<double> sorted = answered;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, (sorted.size() * 99) / 100)];
  }
};

PingRun owner_pings_for(const Json& record, double seconds) {
  const std::string token = record["auth_token"].get<std::string>();
  const int port = record["port"].get<int>();
  PingRun run;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    const auto due = begin + std::chrono::milliseconds(100 * i);
    if (due > begin + std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(due);
    const auto sent = std::chrono::steady_clock::now();
    try {
      const Json answer = launcher::wire_call("127.0.0.1", port, token, "ping", Json::object(), 5.0);
      if (answer.contains("result")) {
        run.answered.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        continue;
      }
    } catch (const Error&) {
      // counted as unanswered
    }
    ++run.unanswered;
  }
  return run;
}

// Each flood at 1000 connections a second (20 long-line senders), from one
// process and shared among four: the owner's pings are answered, `vorna
// status` and `vorna stop` work in the middle of it, and the daemon's
// memory and threads come back once it ends. The figures go to the output.
TEST(WireFloodTest, TheOwnerIsServedBesideEveryTokenlessFlood) {
  // Resident memory under a sanitizer's allocator, which keeps what was
  // freed, says nothing of the daemon's; its threads still come back there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr bool RESIDENT_MEASURED = false;
#else
  constexpr bool RESIDENT_MEASURED = true;
#endif
  struct Case {
    const char* kind;
    double rate;  // for all processes together
    int processes;
  };
  const Case cases[] = {
      {"silent", 1000, 1},   {"silent", 1000, 4},   {"byte", 1000, 1},     {"byte", 1000, 4},
      {"half", 1000, 1},     {"half", 1000, 4},     {"fragment", 1000, 1}, {"fragment", 1000, 4},
      {"long", 20, 1},       {"long", 20, 4},
  };
  const double seconds = flood_seconds();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " x" + std::to_string(c.processes));
    VornaDaemon daemon(testing::built(VORNA_PROGRAM));
    const Json record = daemon.start();
    ASSERT_TRUE(record.contains("port"));
    const int port = record["port"].get<int>();
    const std::int64_t pid = record["pid"].get<std::int64_t>();
    ASSERT_TRUE(owner_pings_for(record, 0.3).unanswered == 0);
    const ProcessFigures before = figures_of(pid);
    PingRun pings;
    ProgramRun status;
    {
      FloodProcesses flood(port, c.kind, c.rate / c.processes, c.processes);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the places are taken by now
      pings = owner_pings_for(record, seconds);
      status = daemon.vorna({"status"});
    }
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_THAT(status.out, StartsWith("Vorna is running.\n"));
    // At most one in a hundred may miss its 5 s: a client that stalls
    // between its connect and its first byte may be taken for the flood.
    EXPECT_LE(pings.unanswered * 100, pings.total()) << pings.unanswered << " of " << pings.total();

    // Once the flood has gone, memory and threads come back (the deadline
    // of the flood's last first requests is 5 s).
    ProcessFigures after = figures_of(pid);
    for (int i = 0; i < 150; ++i) {
      after = figures_of(pid);
      const bool resident_back = !RESIDENT_MEASURED || after.rss_kib * 10 <= before.rss_kib * 11;
      if (after.threads * 10 <= before.threads * 11 + 10 && resident_back) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(after.threads * 10, before.threads * 11 + 10) << before.threads << " -> " << after.threads;
    if (RESIDENT_MEASURED) {
      EXPECT_LE(after.rss_kib * 10, before.rss_kib * 11) << before.rss_kib << " -> " << after.rss_kib;
    }

    // And the launcher stops the daemon in the middle of a flood.
    FloodProcesses again(port, c.kind, c.rate / c.processes, c.processes);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stop_begin = std::chrono::steady_clock::now();
    const auto stop = daemon.stop();
    const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_begin).count();
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(stop.out, "[ok] Vorna is stopped.\n");
    EXPECT_EQ(stop.err, "");  // asked, not ended by a signal
    std::cout << "flood " << c.kind << " x" << c.processes << " for " << seconds << " s: owner pings "
              << pings.answered.size() << " of " << pings.total() << " answered, p99 " << pings.p99()
              << " s; status rc " << status.status << "; stop " << stop_s << " s; rss " << before.rss_kib
              << " -> " << after.rss_kib << " KiB; threads " << before.threads << " -> " << after.threads
              << std::endl;
  }
}

// The owner's request of 1 MB as the first line of a new connection, its
// token before its parameters as the project's clients write it, sent at
// once or spread over `spread_s` (a slow client, a loaded machine), beside
// token-less senders of long, medium and equal lines that keep the pending
// connections' allowance full. Every one is answered: a connection that
// has shown the token takes no room from the pending ones.
TEST(WireFloodTest, AnOwnersLargeFirstRequestIsAnsweredBesideEveryLineFlood) {
  struct Flood {
    const char* kind;
    int senders;
  };
  const Flood floods[] = {{"long", 20}, {"medium", 100}, {"equal", 20}};
  struct Pace {
    double spread_s;
    int tries;
  };
  const Pace paces[] = {{0.0, 8}, {0.5, 5}, {2.0, 3}};
  for (const auto& f : floods) {
    SCOPED_TRACE(std::string(f.kind) + " x" + std::to_string(f.senders));
    VornaDaemon daemon(testing::built(VORNA_PROGRAM));
    const Json record = daemon.start();
    ASSERT_TRUE(record.contains("port"));
    const int port = record["port"].get<int>();
    FloodProcesses flood(port, f.kind, f.senders, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every sender has sent its line
    for (const auto& pace : paces) {
      SCOPED_TRACE("over " + std::to_string(pace.spread_s) + " s");
      int answered = 0;
      for (int i = 0; i < pace.tries; ++i) {
        RawWireClient owner(port, 20.0);
        Json request = Json::object();
        request["id"] = i;
        request["method"] = "sdk_status";
        request["auth_token"] = record["auth_token"];
        request["params"] = Json{{"pad", std::string(1000 * 1000, 'p')}};
        const std::string line = json_dump(request) + "\n";
        constexpr std::size_t PIECES = 20;
        const std::size_t piece = pace.spread_s > 0 ? line.size() / PIECES + 1 : line.size();
        bool sent = true;
        try {
          for (std::size_t at = 0; at < line.size(); at += piece) {
            if (at > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pace.spread_s / PIECES));
            owner.send(std::string_view(line).substr(at, piece));
          }
        } catch (const Error&) {
          sent = false;  // closed by the daemon before the line was out
        }
        const auto answer = sent ? owner.read_line() : std::nullopt;
        const bool ok = answer.has_value() && json_parse(*answer).contains("result");
        answered += ok;
        EXPECT_TRUE(ok) << "try " << i << ": " << (answer ? answer->substr(0, 200) : "closed unanswered");
      }
      std::cout << "flood " << f.kind << " x" << f.senders << ", owner's 1 MB line over " << pace.spread_s
                << " s: " << answered << " of " << pace.tries << " answered" << std::endl;
    }
  }
}

// A pool of 64 clients with the token that connects at once and speaks a
// second later is served in full beside floods of silent and of one-byte
// connections at 1000 a second.
TEST(WireFloodTest, APoolThatSpeaksASecondLateIsServedBesideAFlood) {
  constexpr int POOL = 64;
  // The daemon holds as many silent connections as half its descriptors
  // allow: a second of a flood at 1000 a second needs a few thousand.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 4096) {
    GTEST_SKIP() << "the descriptor limit (" << limit.rlim_max << ") is too low for the flood";
  }
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const std::string token = record["auth_token"].get<std::string>();
  for (const char* kind : {"silent", "byte"}) {
    SCOPED_TRACE(kind);
    FloodProcesses flood(port, kind, 1000, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::unique_ptr<RawWireClient>> pool;
    for (int i = 0; i < POOL; ++i) pool.push_back(std::make_unique<RawWireClient>(port, 10.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    for (int i = 0; i < POOL; ++i) {
      pool[static_cast<std::size_t>(i)]->send(json_dump(Json{{"id", i}, {"method", "ping"}, {"auth_token", token}}) +
                                              "\n");
    }
    int served = 0;
    for (auto& client : pool) {
      const auto line = client->read_line();
      served += line.has_value() && json_parse(*line).contains("result");
    }
    EXPECT_EQ(served, POOL);
  }
}

// ---- every local port held ----------------------------------------------------------------

// Brings the loopback interface of a fresh network namespace up and gives
// the namespace a small range of local ports, so that one process can hold
// them all in moments. False when either is refused.
bool set_up_own_loopback() {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!sock || ::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) return false;
  std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range << "40000 40511\n";
  range.close();
  return static_cast<bool>(range);
}

// A connect to 127.0.0.1:`port` from the default source: its errno, 0 when
// it connected.
int plain_connect_error(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// A token-less process connects until no local port towards the daemon is
// left and never lets one go: the owner's calls through the launcher's
// client and scripts/wire-call still get in (from other source addresses
// of the loopback network), and `vorna start` still finds a port to listen
// on. The test runs in a network namespace of its own (it starts itself
// again under `unshare`), with a small port range, so that no other
// program on the machine loses a port.
TEST(WireFloodTest, TheOwnerGetsInWhenAnotherProcessHoldsEveryLocalPort) {
  constexpr const char* INSIDE = "VORNA_TEST_OWN_NETWORK";
  if (std::getenv(INSIDE) == nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(INSIDE) + "=1");
    RunOptions options;
    options.env = env;
    options.timeout = std::chrono::milliseconds(300000);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ProcessResult probe;
    try {
      probe = run_process({"unshare", "--user", "--map-root-user", "--net", "true"});
    } catch (const Error& e) {
      GTEST_SKIP() << "no unshare program: " << e.what();
    }
    if (!probe.ok()) GTEST_SKIP() << "no network namespace of its own for the test: " << probe.err;
    const ProcessResult run =
        run_process({"unshare", "--user", "--map-root-user", "--net", self,
                     std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
                    options);
    std::cout << run.out;
    EXPECT_TRUE(run.ok()) << run.out << run.err;
    return;
  }
  ASSERT_TRUE(set_up_own_loopback()) << std::strerror(errno);
  VornaDaemon daemon(testing::built(VORNA_PROGRAM));
  const Json record = daemon.start();
  ASSERT_TRUE(record.contains("port"));
  const int port = record["port"].get<int>();
  const std::string token = record["auth_token"].get<std::string>();

  TempDir scratch;
  const auto held_path = scratch / "held.txt";
  UniqueFd held_out(::open(held_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  SpawnOptions holder_options;
  holder_options.argv = {testing::built(VORNA_WIRE_FLOOD_PROGRAM), std::to_string(port), "hold", "1", "0"};
  holder_options.stdout_fd = held_out.get();
  ChildProcess holder(holder_options);
  for (int i = 0; i < 600 && testing::read_file(held_path).find("held") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_THAT(testing::read_file(held_path), StartsWith("held "));
  std::cout << "the token-less process " << testing::read_file(held_path);
  // The precondition: the system gives no port towards the daemon.
  ASSERT_EQ(plain_connect_error(port), EADDRNOTAVAIL);

  // The launcher's client's answer to a ping, or what failed.
  const auto owner_ping = [](int at, const std::string& with) -> std::string {
    try {
      const Json answer = launcher::wire_call("127.0.0.1", at, with, "ping", Json::object(), 5.0);
      return answer.contains("result") ? "answered" : json_dump(answer);
    } catch (const Error& e) {
      return e.what();
    }
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(owner_ping(port, token), "answered");
  const auto wire_call_script = run_process(
      {(testing::source_tree() / "scripts" / "wire-call").string(), daemon.data_dir().string(), "sdk_status", "{}"});
  EXPECT_EQ(wire_call_script.status, 0) << wire_call_script.out << wire_call_script.err;
  EXPECT_THAT(wire_call_script.out, StartsWith("{\"id\": 1, \"result\": {"));
  const auto status = daemon.vorna({"status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_THAT(status.out, StartsWith("Vorna is running.\n"));

  // A new start asks for any port: the system has none to give in its
  // range, and the daemon listens on one outside it.
  const auto stop = daemon.stop();
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  const Json again = daemon.start();
  ASSERT_TRUE(again.contains("port")) << testing::read_file(daemon.log_path());
  EXPECT_EQ(owner_ping(again["port"].get<int>(), again["auth_token"].get<std::string>()), "answered");
  holder.send_signal(SIGTERM);
}

}  // namespace
}  // namespace vorna
