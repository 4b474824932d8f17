#pragma once

// A stand-in for a running daemon, for tests of what probes and talks to one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/fd.h"
#include "vorna/base/json.h"

namespace vorna::testing {

// A socket listening on 127.0.0.1 at a port the kernel picks; `port` gets it.
inline UniqueFd listen_on_loopback(int& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return listener;
}

// A stand-in daemon on a loopback port: one thread accepts connections in
// turn, reads one request line from each and answers what `answer` gives
// for it (the bytes to send, then the connection is closed), or keeps the
// connection open without a word when `answer` gives nothing.
class FakeDaemon {
 public:
  using Answer = std::function<std::optional<std::string>(const Json& request)>;

  explicit FakeDaemon(Answer answer) : _answer(std::move(answer)) {
    _listener = listen_on_loopback(_port);
    _thread = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    ::shutdown(_listener.get(), SHUT_RDWR);
    _thread.join();
  }

  // An answer line: {"id": 1, "result": result}.
  static std::string result(const Json& result) {
    return json_dump(Json{{"id", 1}, {"result", result}}) + "\n";
  }
  int port() const { return _port; }
  // The request lines received so far, as sent.
  std::vector<std::string> lines() {
    std::lock_guard lock(_mutex);
    return _lines;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(json_parse(line).value("method", ""));
    return out;
  }

 private:
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      timeval tv{5, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string buf;
      char chunk[4096];
      while (buf.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string line = buf.substr(0, buf.find('\n'));
      {
        std::lock_guard lock(_mutex);
        _lines.push_back(line);
      }
      Json request = Json::object();
      try {
        request = json_parse(line);
      } catch (const Error&) {
      }
      auto reply = _answer(request);
      if (!reply) {
        _held.push_back(std::move(conn));
        continue;
      }
      ::send(conn.get(), reply->data(), reply->size(), MSG_NOSIGNAL);
    }
  }

  Answer _answer;
  UniqueFd _listener;
  int _port = 0;
  std::thread _thread;
  std::mutex _mutex;
  std::vector<std::string> _lines;
  std::vector<UniqueFd> _held;
};

// A listener that answers every connection with bytes and never a line
// feed, until the peer goes or `limit` bytes were sent.
class EndlessAnswer {
 public:
  explicit EndlessAnswer(std::size_t limit = std::size_t{1} << 30) {
    _listener = listen_on_loopback(_port);
    _thread = std::thread([this, limit] {
      UniqueFd conn(::accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      const std::string chunk(65536, 'x');
      while (_sent < limit) {
        const ssize_t n = ::send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        _sent += static_cast<std::size_t>(n);
      }
    });
  }
  ~EndlessAnswer() {
    ::shutdown(_listener.get(), SHUT_RDWR);
    _thread.join();
  }
  int port() const { return _port; }
  std::size_t sent() const { return _sent; }

 private:
  UniqueFd _listener;
  int _port = 0;
  std::atomic<std::size_t> _sent{0};
  std::thread _thread;
};

}  // namespace vorna::testing
