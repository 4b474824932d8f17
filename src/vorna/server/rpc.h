#pragma once

// The daemon's wire server: newline-delimited JSON over a loopback TCP port,
// guarded by a bearer token published in a discovery file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/server/wire_engine.h"

namespace vorna::server {

inline constexpr std::string_view MEMSDK_PROTOCOL_VERSION = "2.3";
inline constexpr std::string_view DISCOVERY_FILENAME = ".vorna_daemon.json";
inline constexpr int DISCOVERY_VERSION = 2;
inline constexpr int AUTH_ERROR_CODE = -4;
inline constexpr std::size_t AUTH_TOKEN_BYTES = 32;
inline constexpr std::size_t MAX_REQUEST_SIZE = 4194304;
inline constexpr std::size_t RECV_CHUNK = 4096;
inline constexpr double KEEPALIVE_IDLE_S = 120.0;
// Seconds a new connection has to complete its first request line (and so
// present its token); then it is closed unanswered.
inline constexpr double FIRST_REQUEST_TIMEOUT_S = 5.0;
// Clients served at once, counted from their first request that passed the
// token check; one more is closed unanswered.
inline constexpr std::int64_t DEFAULT_MAX_CONNECTIONS = 64;
// Connections that have not yet completed a first request, held apart from
// the clients above. When all places are taken, a new connection takes the
// place of the one that has waited longest (once that one had
// PENDING_EVICTION_GRACE_S to send its line).
inline constexpr std::int64_t DEFAULT_MAX_PENDING_CONNECTIONS = 32;
inline constexpr double PENDING_EVICTION_GRACE_S = 0.1;
// Bytes all connections may hold in their receive buffers together; a
// connection whose buffer would take it past this is closed unanswered.
inline constexpr std::size_t DEFAULT_MAX_BUFFERED_BYTES = 64 * 1024 * 1024;

// A socket or file operation of the wire server's start failed (bind,
// listen, the discovery file). The text names the step and the cause.
class WireServerError : public StateError {
 public:
  using StateError::StateError;
};

// One received line read as a request: its id, method and params, or the
// error answer that refuses it (after which the connection closes).
struct WireRequest {
  Json id = nullptr;
  Json method = "";
  Json params = Json::object();  // always an object
  std::optional<Json> refusal;   // {"id", "error": {"code", "message"}}
};

// The constructor's named options.
struct RpcServerOptions {
  std::string host = "127.0.0.1";
  // An integer, or integer text; anything else fails the construction.
  Json port = 0;
  // Empty or absent: data/vorna/runtime under the working directory.
  std::optional<std::string> discovery_dir = std::nullopt;
  bool auth = true;
  // Time-out of each receive and each send on a connection. Tests shorten it.
  double idle_timeout_s = KEEPALIVE_IDLE_S;
  // Deadline of a connection's whole first request line, from its accept.
  double first_request_timeout_s = FIRST_REQUEST_TIMEOUT_S;
  // At least 1 (a smaller value counts as 1).
  std::int64_t max_connections = DEFAULT_MAX_CONNECTIONS;
  // At least 1 (a smaller value counts as 1).
  std::int64_t max_pending_connections = DEFAULT_MAX_PENDING_CONNECTIONS;
  std::size_t max_buffered_bytes = DEFAULT_MAX_BUFFERED_BYTES;
};

// Serves one engine to local clients. The daemon owns the server; its
// threads (the accept thread, one detached "vorna-rpc-conn" thread per
// connection, the one-shot timer of "shutdown") share ownership of the
// server's state and of the engine, so they never meet destroyed objects,
// whichever ends first.
//
// A new connection is pending until its first request line has arrived
// and passed the token check; it must get there within
// `first_request_timeout_s` or it is closed unanswered. Pending connections
// have `max_pending_connections` places of their own: when they are all
// taken, the connection that has waited longest is closed for the new one,
// so silent sockets can never keep the owner out, nor take the places of
// the `max_connections` clients served at once. A client beyond that limit
// is closed without an answer at its first request (logged once). All
// receive buffers together hold at most `max_buffered_bytes`: a connection
// whose buffer would take them past it is closed unanswered, so clients
// without a token cannot exhaust the daemon's memory. A connection's buffer
// never holds more than MAX_REQUEST_SIZE + RECV_CHUNK bytes, and memory it
// grew to is given back when it ends.
//
// The pending connections' registry has a mutex of its own, a leaf: it is
// held only to admit, evict or release a pending connection. Thread-safety:
// start is called once; stop may be called any number of times from any
// thread, also concurrently; the accessors are safe from any thread.
class VornaRpcServer {
 public:
  // A handler takes the request's params (always an object) and answers the
  // result; it reports failure by throwing.
  using Handler = std::function<Json(const Json& params)>;

  // Sets the fields only: no socket, no directory, no file. Throws
  // InvalidValueError or WrongTypeError for a port that does not convert to
  // an integer, and the error of the system's random source.
  explicit VornaRpcServer(std::shared_ptr<WireEngine> engine, RpcServerOptions options = {});
  // Does not stop the server: a started server keeps serving until stop.
  ~VornaRpcServer();
  VornaRpcServer(const VornaRpcServer&) = delete;
  VornaRpcServer& operator=(const VornaRpcServer&) = delete;

  // The bound port after start; 0 before.
  int port() const noexcept;
  // 64 lower-case hexadecimal characters, or "" when auth is off.
  const std::string& auth_token() const noexcept;
  std::filesystem::path discovery_path() const;

  // Initialises the engine, binds and listens, writes the discovery file,
  // starts the accept thread and logs the listening line. Throws the
  // engine's error, or WireServerError for a socket or file failure (the
  // socket is released when bind or listen fail).
  void start();
  // Sets the stop event, closes the listening socket and removes the
  // discovery file. Never throws; repeatable and safe from several threads.
  void stop() noexcept;
  // start, then wait for the stop event, then stop.
  void serve_forever();

  // Whether the stop event is set.
  bool stopped() const noexcept;
  // Clients being served now (past their first request), connections
  // still pending, and the bytes all their buffers hold.
  std::int64_t connection_count() const noexcept;
  std::int64_t pending_count() const noexcept;
  std::size_t buffered_bytes() const noexcept;
  // Waits until the stop event is set or `timeout_s` passed; whether it is set.
  bool wait_stopped(double timeout_s) const;

  // ---- Protocol pieces (static: usable on any socket) --------------------------------------

  // The next line of `buf`, receiving chunks from `fd` as needed (the limit
  // is tested before each receive): (line, remainder), or (nothing, _) when
  // the peer ended its stream, a receive failed or timed out, or more than
  // MAX_REQUEST_SIZE bytes are held without a line feed. `buf` never grows
  // past MAX_REQUEST_SIZE + RECV_CHUNK bytes of capacity.
  static std::pair<std::optional<std::string>, std::string> _read_line(int fd, std::string buf);
  // Reads one line (without its line feed) as a request, in the order of
  // the wire's checks: JSON (else -3 "Invalid JSON: ..."), an object (else
  // -3 "request must be an object"), then, when `auth_token` is given, its
  // token (else -4 "Authentication required"). Never throws.
  static WireRequest _read_request(std::string_view line, std::optional<std::string_view> auth_token);
  // Writes `response` as one ASCII JSON line. False when the socket failed
  // or timed out; throws JsonError for a value that cannot be written.
  static bool _send(int fd, const Json& response);
  // The handler's result for `method`. Throws InvalidValueError "Unknown
  // method: ..." for a method the table lacks; the handler's error unchanged.
  Json _dispatch(const Json& method, const Json& params);

  // The answer to one received line (without its line feed): the
  // handler's result, the -1 answer of a failing or unknown method, or the
  // refusal of _read_request, after which `last` is set and the connection
  // closes. Never throws.
  Json _answer_line(std::string_view line, bool& last);

  // Serves one accepted connection until it ends, then closes it. Runs on
  // the connection's thread; nothing escapes it.
  void _handle_conn(int fd);

  // The method table, for tests that serve a hand-made one.
  std::map<std::string, Handler, std::less<>>& _handlers();

  struct State;

 private:
  std::shared_ptr<State> _state;
};

}  // namespace vorna::server
