/*
 * Speaks the newline-ended JSON protocol over a blocking loopback socket. Bytes received go
 * through `_buf`, which read_line() and closed_by_server() share, so that what arrives beyond one
 * line is kept for the next read.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorna/base/error.h"

namespace vorna::testing {
namespace {

// Throws only when no socket can be made; a failed connect returns -1 with errno telling why,
// which both callers read.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may change errno, so the connect's error is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

RawWireClient::RawWireClient(int port, double timeout_s) {
  const int fd = connect_loopback(port);
  if (fd < 0) throw Error(std::string("connect: ") + std::strerror(errno));
  _fd.reset(fd);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_s);
  // The fraction becomes microseconds: 2.5 gives 2 s and 500000 us. A timeout of 0 means waiting
  // without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout_s - static_cast<double>(tv.tv_sec)) * 1e6);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool RawWireClient::refused(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return errno == ECONNREFUSED;
  ::close(fd);
  return false;
}

void RawWireClient::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(_fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("send: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> RawWireClient::read_line() {
  char chunk[4096];
  for (;;) {
    // The buffer is searched before receiving, since one receive can bring several lines: "a\nb"
    // returns "a" and leaves "b".
    const auto nl = _buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = _buf.substr(0, nl);
      _buf.erase(0, nl + 1);
      return line;
    }
    const ssize_t n = ::recv(_fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    _buf.append(chunk, static_cast<std::size_t>(n));
  }
}

Json RawWireClient::read_json() {
  auto line = read_line();
  if (!line) throw Error("the server closed the connection without an answer");
  return json_parse(*line);
}

Json RawWireClient::call(const Json& request) {
  send(json_dump(request) + "\n");
  return read_json();
}

bool RawWireClient::closed_by_server() {
  // Unread bytes mean there is still something to read, whatever the socket's state.
  if (!_buf.empty()) return false;
  char c;
  for (;;) {
    const ssize_t n = ::recv(_fd.get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A receive that timed out also lands here and gives false: the connection is still open.
    if (n < 0) return errno == ECONNRESET;
    // The probe took a byte of the stream, so it goes back for read_line() to find.
    _buf.push_back(c);
    return false;
  }
}

void RawWireClient::shutdown_write() { ::shutdown(_fd.get(), SHUT_WR); }

}  // namespace vorna::testing
