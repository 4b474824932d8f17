#pragma once

// A raw TCP client for tests of the wire server: connect to a loopback port,
// send bytes, read answer lines, see whether the server closed.

#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/fd.h"
#include "vorna/base/json.h"

namespace vorna::testing {

class RawWireClient {
 public:
  // Connects to 127.0.0.1:`port`; receives time out after `timeout_s`.
  // Throws vorna::Error when the connection is refused.
  explicit RawWireClient(int port, double timeout_s = 10.0);

  // Whether a connection to 127.0.0.1:`port` is refused now.
  static bool refused(int port);

  void send(std::string_view bytes);
  // The next line (without its line feed), or nothing when the server
  // closed the connection (or the receive failed) first.
  std::optional<std::string> read_line();
  // The next line parsed; throws when the connection closed instead.
  Json read_json();
  // Sends one request line and reads its answer.
  Json call(const Json& request);
  // True when the server has closed the connection (end of stream or
  // reset) with nothing more to read.
  bool closed_by_server();
  // Ends the sending side, as a client that is done writing does.
  void shutdown_write();
  void close() { _fd.reset(); }
  int fd() const { return _fd.get(); }

 private:
  UniqueFd _fd;
  std::string _buf;
};

}  // namespace vorna::testing
