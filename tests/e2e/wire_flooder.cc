// A local user without the daemon's token, as one process of a flood:
//   vorna-wire-flood PORT KIND RATE SECONDS
// connects to 127.0.0.1:PORT at RATE connections a second for SECONDS
// (until killed when SECONDS is 0) and, by KIND:
//   silent    sends nothing;
//   byte      sends one byte;
//   half      alternates silent and byte;
//   fragment  sends 65,000 bytes without a line feed (just under the free
//             reserve of a connection before its token);
//   long      (RATE senders, not connects a second) each sends 3.9 MiB of a
//             ping line without a line feed, waits until the daemon ends it,
//             and starts again;
//   medium    the same with 200,000 bytes;
//   equal     the same with 1,000,000 bytes;
//   dribble   (RATE sockets) each sends one byte a second and is opened
//             again as soon as the daemon closes it, at most
//             MAX_CONNECTS_PER_S (an optional fifth argument) connects a
//             second in all;
//   hold      connects until no local port towards the daemon is left,
//             never closing one (not even after the daemon closed its
//             end), writes "held N" on standard output and keeps them
//             until killed.
// Every connection of the paced kinds is then held open, up to 8,000 at
// once (the oldest closed first), so that the flood keeps the daemon's
// places taken.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t HELD_AT_MOST = 8000;

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends what the socket takes now, without waiting for the daemon.
void send_now(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void paced_connects(int port, std::string_view kind, double rate, double seconds) {
  const std::string fragment(65000, 'z');
  std::deque<int> held;
  const auto begin = std::chrono::steady_clock::now();
  const auto end = begin + std::chrono::duration<double>(seconds > 0 ? seconds : 1e9);
  for (std::uint64_t k = 0; !g_stop.load(); ++k) {
    const auto due = begin + std::chrono::duration<double>(static_cast<double>(k) / rate);
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    const int fd = connect_to(port);
    if (fd < 0) continue;  // the daemon is not listening (stopped, or restarting)
    if (kind == "byte" || (kind == "half" && k % 2 == 1)) send_now(fd, "{");
    if (kind == "fragment") send_now(fd, fragment);
    held.push_back(fd);
    if (held.size() > HELD_AT_MOST) {
      ::close(held.front());
      held.pop_front();
    }
  }
  for (const int fd : held) ::close(fd);
}

void long_line_senders(int port, int senders, double seconds, std::size_t bytes) {
  const std::string payload = "{\"id\":1,\"method\":\"ping\",\"pad\":\"" + std::string(bytes, 'z');
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds > 0 ? seconds : 1e9);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      while (!g_stop.load() && std::chrono::steady_clock::now() < end) {
        const int fd = connect_to(port);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::size_t done = 0;
        while (done < payload.size() && !g_stop.load()) {
          const ssize_t n = ::send(fd, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        // Until the daemon ends it (the first-request deadline at the latest).
        for (int t = 0; t < 70 && !g_stop.load(); ++t) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) != 0) break;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Each of `threads` threads keeps its share of `sockets` connections, sends
// one byte on each every second and opens a new one for each the daemon
// closed, within the shared connect rate.
void dribblers(int port, int sockets, double seconds, double max_connects_per_s) {
  constexpr int THREADS = 4;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds > 0 ? seconds : 1e9);
  const double per_thread_rate = max_connects_per_s / THREADS;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> total_connects{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, share = sockets / THREADS] {
      std::vector<pollfd> open;
      const auto begin = std::chrono::steady_clock::now();
      std::uint64_t connects = 0;
      auto next_byte = begin;
      while (!g_stop.load() && std::chrono::steady_clock::now() < end) {
        // New connections for the closed ones, paced.
        while (static_cast<int>(open.size()) < share && !g_stop.load()) {
          const auto due = begin + std::chrono::duration<double>(static_cast<double>(connects) / per_thread_rate);
          if (std::chrono::steady_clock::now() < due) break;
          ++connects;
          const int fd = connect_to(port);
          if (fd < 0) break;
          send_now(fd, "{");
          open.push_back(pollfd{fd, POLLIN, 0});
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_byte) {
          for (const auto& p : open) send_now(p.fd, " ");
          next_byte = now + std::chrono::seconds(1);
        }
        if (::poll(open.data(), open.size(), 2) > 0) {
          for (auto& p : open) {
            if (p.revents == 0) continue;
            char sink[256];
            const ssize_t n = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
            ::close(p.fd);
            p.fd = -1;
          }
          std::erase_if(open, [](const pollfd& p) { return p.fd < 0; });
        }
      }
      for (const auto& p : open) ::close(p.fd);
      total_connects.fetch_add(connects);
    });
  }
  for (auto& t : threads) t.join();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "dribble: %llu connects in %.1f s\n", static_cast<unsigned long long>(total_connects.load()), ran);
}

// Connects until the system has no local port left towards the daemon,
// holding every socket, then reports and waits.
void hold_every_port(int port) {
  std::vector<int> held;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EADDRNOTAVAIL) break;
      continue;
    }
    held.push_back(fd);
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const int fd : held) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s PORT silent|byte|half|fragment|long|medium|equal|dribble|hold RATE SECONDS "
                 "[MAX_CONNECTS_PER_S]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string_view kind = argv[2];
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (port <= 0 || rate <= 0) return 2;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // As many descriptors as a user may hold.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (kind == "long") {
    long_line_senders(port, static_cast<int>(rate), seconds, 3900 * 1024);
  } else if (kind == "medium") {
    long_line_senders(port, static_cast<int>(rate), seconds, 200000);
  } else if (kind == "equal") {
    long_line_senders(port, static_cast<int>(rate), seconds, 1000000);
  } else if (kind == "dribble") {
    dribblers(port, static_cast<int>(rate), seconds, argc == 6 ? std::atof(argv[5]) : 1e9);
  } else if (kind == "hold") {
    hold_every_port(port);
  } else if (kind == "silent" || kind == "byte" || kind == "half" || kind == "fragment") {
    paced_connects(port, kind, rate, seconds);
  } else {
    return 2;
  }
  return 0;
}
