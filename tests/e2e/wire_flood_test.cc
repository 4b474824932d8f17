// The real daemon beside other local users' sockets: a connect flood
// without a token, token-less senders of endless lines, a pool of
// clients that connects before it speaks, and a full set of busy clients.
// The owner's calls and the launcher's commands must go on as without
// them. The floods are scaled down from what one user can open, but each
// still keeps the daemon's places for new connections taken throughout.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/launcher/launcher.h"
#include "vorna_daemon.h"
#include "wire_client.h"

namespace vorna {
namespace {

using ::testing::StartsWith;
using testing::RawWireClient;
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
  VornaDaemon daemon(VORNA_PROGRAM);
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
  VornaDaemon daemon(VORNA_PROGRAM);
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
  VornaDaemon daemon(VORNA_PROGRAM);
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
  VornaDaemon daemon(VORNA_PROGRAM);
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

}  // namespace
}  // namespace vorna
