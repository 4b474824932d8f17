/*
 * Serves replies set by path over HTTP on a port the kernel picks, and records the requests it
 * gets. One thread accepts connections and hands each to a worker thread, which reads the request
 * head, looks up the reply, sends it and closes. The routes, the recorded requests, the worker
 * list and the stop flag are shared under one mutex; the condition variable cuts delayed replies
 * short when the stub is destroyed.
 */
#include "http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace vorna::testing {

namespace {

const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that
    // hung up into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

HttpStub::HttpStub(bool all_interfaces) {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (_listen_fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(all_interfaces ? INADDR_ANY : INADDR_LOOPBACK);
  addr.sin_port = 0;
  // A constructor that throws gets no destructor call, so the descriptor is closed by hand here.
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listen_fd, 32) != 0) {
    ::close(_listen_fd);
    throw std::runtime_error("bind/listen");
  }
  // Port 0 was asked for, so the real port is known only after the bind.
  socklen_t len = sizeof addr;
  ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _acceptor = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor is joined first, so no worker can be added after the list is
// taken. The workers are joined outside the lock because serve() needs the mutex to finish.
HttpStub::~HttpStub() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _stopped_cv.notify_all();
  _acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(_mutex);
    workers.swap(_workers);
  }
  for (auto& w : workers) w.join();
  ::close(_listen_fd);
}

std::string HttpStub::url() const { return "http://127.0.0.1:" + std::to_string(_port); }

void HttpStub::set(const std::string& path, Reply reply) {
  std::lock_guard lock(_mutex);
  _routes[path] = std::move(reply);
}

void HttpStub::remove(const std::string& path) {
  std::lock_guard lock(_mutex);
  _routes.erase(path);
}

std::vector<HttpStub::Request> HttpStub::requests() const {
  std::lock_guard lock(_mutex);
  return _requests;
}

std::vector<std::string> HttpStub::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

void HttpStub::accept_loop() {
  while (true) {
    {
      std::lock_guard lock(_mutex);
      if (_stopping) return;
    }
    pollfd p{_listen_fd, POLLIN, 0};
    // Wakes at least every 50 ms to look at the stop flag, as setting it does not interrupt the
    // poll.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(_mutex);
    _workers.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpStub::serve(int fd) {
  std::string head;
  char buffer[4096];
  // Reads up to the blank line that ends the head, and gives up at 64 KiB, on 5 seconds of silence
  // or when the peer closes. What was read by then is still parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  // "GET /a HTTP/1.1" has its blanks at 3 and 6, so the path is the 2 characters from 4. A query
  // string stays part of the path.
  const auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const std::string line = head.substr(at, end - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Names are kept in lower case, so tests must look them up that way; a repeated header keeps
      // its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers[name] = value;
    }
    at = end + 2;
  }
  // The answer for a path without a route.
  Reply reply{404, "not found\n", {}, {}};
  {
    std::unique_lock lock(_mutex);
    // A connection closed before its request line (a client that gave up) is no request.
    if (request.method.empty()) {
      ::close(fd);
      return;
    }
    // Recorded before any delay, so a test can see the request while its reply is still held back.
    _requests.push_back(request);
    if (auto it = _routes.find(request.path); it != _routes.end()) reply = it->second;
    // The wait releases the mutex, so other connections go on meanwhile. The reply is a copy, so
    // changing the route now does not alter it.
    if (reply.delay.count() > 0) _stopped_cv.wait_for(lock, reply.delay, [this] { return _stopping; });
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& h : reply.headers) out += h + "\r\n";
  out += "\r\n" + reply.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vorna::testing
