#pragma once

// The daemon's wire server: newline-delimited JSON over a loopback TCP port,
// guarded by a bearer token published in a discovery file.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
// Places beyond those for the control verbs ("ping", "sdk_status",
// "shutdown") of clients with the token, so the owner and the launcher are
// answered when every client place is taken.
inline constexpr std::int64_t CONTROL_RESERVE = 4;
// Connections that have not yet completed a first request are held apart
// from the clients above, in two sets. Those that have sent nothing yet
// cost the daemon a descriptor and no thread: DEFAULT_MAX_SILENT_CONNECTIONS
// of them are watched (fewer when the descriptor limit is low). Those whose
// first line is coming in each have a thread:
// DEFAULT_MAX_PENDING_CONNECTIONS of them read at once. When a set is full,
// the connection that has been in it longest is closed to make room: a new
// connection is never the one turned away for places that connections
// without a token hold.
inline constexpr std::int64_t DEFAULT_MAX_PENDING_CONNECTIONS = 128;
inline constexpr std::int64_t DEFAULT_MAX_SILENT_CONNECTIONS = 8192;
// Bytes the receive buffers of the clients hold together; a client whose
// buffer would take them past this is closed unanswered.
inline constexpr std::size_t DEFAULT_MAX_BUFFERED_BYTES = 64 * 1024 * 1024;
// Connections whose token is not checked yet (or not seen in their first
// line so far) draw on an allowance of their own: each may buffer PENDING_RESERVE_BYTES whatever the others hold, and
// beyond that they share DEFAULT_MAX_PENDING_BUFFERED_BYTES. They never
// take buffer space from the clients. When a first line needs more of the
// shared allowance than is free, the pending connection with the largest
// buffer (at least as large as the one that grows, its line still coming
// in) is closed to make room.
inline constexpr std::size_t PENDING_RESERVE_BYTES = 64 * 1024;
inline constexpr std::size_t DEFAULT_MAX_PENDING_BUFFERED_BYTES = 16 * 1024 * 1024;

// The places of connections that read their first line, in the order in
// which they took them, with the buffer each holds, and the buffers of
// those that left and have not been given back yet. Bookkeeping only (no
// socket is touched). Not thread-safe.
//
// An entry whose first line is in is read and answered (or refused) next:
// its buffer grows no more and leaves the pending allowance soon, so it is
// neither taken for room nor made to give its place up; closing it would
// free nothing sooner and lose a line that is whole.
class PendingPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::uint64_t id = 0;
    int fd = -1;
    Clock::time_point since;  // when it took its place
    std::size_t bytes = 0;    // the capacity of its receive buffer
    bool line_in = false;     // its first line is whole in the buffer
  };

  // What a grower whose buffer the allowance refuses does next.
  enum class RoomStep {
    EVICT,  // close `victim`, then try again once a buffer is given back
    WAIT,   // room is on its way back: try again once a buffer is given back
    CLOSE,  // no room is coming: the grower is the one closed
  };
  struct Room {
    RoomStep step = RoomStep::CLOSE;
    std::optional<Entry> victim;  // for EVICT, taken out already
  };

  // `places`: at least 1 (a smaller value counts as 1). `free_bytes`: what
  // each buffer holds free of the shared allowance, so a buffer no larger
  // gives nothing back to it.
  explicit PendingPlaces(std::int64_t places, std::size_t free_bytes = 0);

  // Gives `entry` a place. When every place is taken, the entry that took
  // its place first gives it up (passing over those whose line is in,
  // unless every one's is): that one is returned.
  std::optional<Entry> admit(const Entry& entry);
  // Takes entry `id` out; nothing when it is not here.
  std::optional<Entry> take(std::uint64_t id);
  // Records the buffer capacity of entry `id` (nothing when it is not here).
  void set_bytes(std::uint64_t id, std::size_t bytes);
  // Entry `id`'s first line is whole; false when it is not here (it was
  // taken out: its socket is closed for it).
  bool set_line_in(std::uint64_t id);
  // Takes out the entry other than `except` whose buffer is the largest
  // (of equal ones, the one placed first), when it holds `at_least` bytes
  // and its line is still coming in.
  std::optional<Entry> take_largest(std::uint64_t except, std::size_t at_least);
  // For entry `grower`, whose buffer of `held` bytes the allowance
  // refuses: CLOSE when it is not here (it was taken out itself); WAIT
  // while a buffer taken for room earlier is not back; else EVICT the one
  // take_largest(grower, held) takes; else WAIT while a buffer beyond the
  // free bytes is on its way back (its entry taken out and not given back,
  // or holding a whole line), since that room comes without closing
  // anyone; else CLOSE.
  Room room_for(std::uint64_t grower, std::size_t held);
  // The connection of entry `id` (here or taken out) gave its buffer back
  // to the allowance, or moved it to another.
  void returned(std::uint64_t id);

  bool full() const noexcept { return _held.size() >= _places; }
  std::size_t size() const noexcept { return _held.size(); }
  const std::deque<Entry>& entries() const noexcept { return _held; }

 private:
  struct Leaving {
    std::size_t bytes = 0;
    bool for_room = false;  // taken by room_for
  };
  void leave(const Entry& entry, bool for_room);

  std::size_t _places;
  std::size_t _free_bytes;
  std::deque<Entry> _held;  // by `since`, the first placed first
  // Taken out, buffer not given back yet, by id.
  std::unordered_map<std::uint64_t, Leaving> _leaving;
};

// Follows the top-level members of a first request line as its bytes
// arrive, to learn whether it carries the server's token before the whole
// line is in: a client that writes "auth_token" before a large "params" is
// known as the owner at its first bytes. Only a plain member (no escape in
// its name or in its value) at the top level counts; the value is compared
// in constant time once it is whole. It decides nothing about the request:
// the whole line is checked again when it is in. Keeps a few bytes of
// state, whatever the line's length; no recursion. Not thread-safe.
class FirstLineTokenScan {
 public:
  enum class Verdict {
    LOOKING,  // no token member seen yet
    MATCHED,  // a top-level "auth_token" member holds the token
    NO,       // the line is not one this scan follows, or its token differs
  };

  // `token`: the server's token; it must outlive the scan.
  explicit FirstLineTokenScan(std::string_view token);

  // Takes the next bytes of the line (a line feed among them ends the scan
  // as NO unless it MATCHED before); the verdict so far, final once it is
  // not LOOKING.
  Verdict feed(std::string_view bytes) noexcept;
  Verdict verdict() const noexcept { return _verdict; }

 private:
  enum class Step : std::uint8_t {
    OPEN, KEY_OR_END, KEY, COLON, VALUE, TOKEN, STRING, NESTED, NESTED_STRING, SCALAR, NEXT_OR_END,
  };
  bool step(char c) noexcept;

  std::string_view _token;
  Verdict _verdict = Verdict::LOOKING;
  Step _step = Step::OPEN;
  bool _escaped = false;     // the previous byte of a string was a backslash
  bool _key_is_token = false;  // the member's name so far is "auth_token"'s start, no escape
  std::size_t _key_size = 0;
  std::size_t _depth = 0;    // of the value in NESTED
  std::string _value;        // the token member's value so far, at most one byte past the token's size
};

// The accept thread's connections that have not sent a byte yet, in the
// order of their accept, each kept until its first-request deadline. When
// every place is held, the one accepted first is closed for a new one.
// Bookkeeping only; the caller closes what it is handed. Not thread-safe.
class SilentConnections {
 public:
  using Clock = PendingPlaces::Clock;
  using Entry = PendingPlaces::Entry;

  struct Limits {
    std::int64_t places = DEFAULT_MAX_SILENT_CONNECTIONS;  // at least 1
    Clock::duration deadline{};                            // of the first request, from the accept
  };
  explicit SilentConnections(const Limits& limits);

  // Takes the connection accepted at `entry.since` (later than or with all
  // held ones); the one that gave its place up for it, when every place was
  // held. Counts those in `evicted`.
  std::optional<Entry> admit(const Entry& entry);
  // Takes connection `id` out (it has sent something, or ended).
  std::optional<Entry> take(std::uint64_t id);
  // Takes out the connections whose deadline passed by `now`.
  std::vector<Entry> expire(Clock::time_point now);
  // When the next deadline passes; nothing when none waits.
  std::optional<Clock::time_point> next_expiry() const;
  std::size_t size() const noexcept { return _held.size(); }
  std::uint64_t evicted() const noexcept { return _evicted; }

 private:
  Limits _limits;
  std::list<Entry> _held;  // by accept, the first accepted first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> _by_id;
  std::uint64_t _evicted = 0;
};

// A socket or file operation of the wire server's start failed (bind,
// listen, the discovery file). The text names the step and the cause.
class WireServerError : public StateError {
 public:
  using StateError::StateError;
};

// One received line read as a request: its id, method and params, or the
// error answer that refuses it (after which the connection closes), or
// neither when the connection is to end without an answer.
struct WireRequest {
  Json id = nullptr;
  Json method = "";
  Json params = Json::object();  // always an object
  std::optional<Json> refusal;   // {"id", "error": {"code", "message"}}
  // A token that is text outside ASCII: the connection ends unanswered,
  // with `unanswered_reason` for the daemon's standard error.
  bool unanswered = false;
  std::string unanswered_reason;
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
  // Connections that read their first line at once; at least 1 (a
  // smaller value counts as 1).
  std::int64_t max_pending_connections = DEFAULT_MAX_PENDING_CONNECTIONS;
  // Connections that have sent nothing yet; at least 1, and at most half
  // the descriptors the process may open beyond a reserve for the rest.
  std::int64_t max_silent_connections = DEFAULT_MAX_SILENT_CONNECTIONS;
  std::size_t max_buffered_bytes = DEFAULT_MAX_BUFFERED_BYTES;
  std::size_t max_pending_buffered_bytes = DEFAULT_MAX_PENDING_BUFFERED_BYTES;
};

// Serves one engine to local clients. The daemon owns the server; its
// threads (the accept thread, the detached "vorna-rpc-conn" threads that
// serve one connection at a time and wait a few seconds for the next before
// they end, the one-shot timer of "shutdown") share ownership of the
// server's state and of the engine, so they never meet destroyed objects,
// whichever ends first.
//
// A new connection is pending until its first request line has arrived
// and passed the token check; it must get there within
// `first_request_timeout_s` or it is closed unanswered. Pending connections
// have places of their own, apart from the `max_connections` clients
// served at once: `max_silent_connections` for connections that have not
// sent a byte yet (the accept thread watches them; they have no thread)
// and `max_pending_connections` for those whose first line is coming in
// (each on its thread). The accept thread never waits, and a new
// connection is never refused for those places: when a set is full, the
// one that has been in it longest is closed to make room (of the reading
// ones, the longest whose line is still coming in). A client that
// speaks when it connects is read within moments, and one that connects
// first and speaks later keeps its silent place for as long as it takes
// the connections behind it to fill them all; none of them takes a
// client's place. A client beyond `max_connections` is closed without an
// answer at its first request (logged once), unless that request is a
// control verb: those are served from CONTROL_RESERVE places of their own.
//
// Receive buffers: the clients' together hold at most `max_buffered_bytes`;
// those of pending connections draw on `max_pending_buffered_bytes` beyond
// PENDING_RESERVE_BYTES each, so connections without a token can never take
// the clients' space. A pending connection that needs more than is free
// closes the pending one with the largest buffer whose line is still coming
// in, if that holds at least as much as its own, and takes the room once it
// is given back; with none such, it waits while room is on its way back (a
// buffer whose line is whole, or of a connection that ended), within its
// first-request deadline; else it is the one closed. A pending connection
// whose first line shows the token among its top-level members before its
// end (FirstLineTokenScan) is the owner's from there on: it leaves the
// pending places and allowance, its buffer draws on the clients', and the
// first-request deadline no longer applies; only the token's place in the
// line decides, so a client that writes the token first is never crowded
// out by token-less lines. A client whose buffer would take its allowance
// past the limit is closed unanswered. A connection's buffer never holds more than
// MAX_REQUEST_SIZE + RECV_CHUNK bytes, and memory it grew to is given back
// when it ends.
//
// The registry of pending connections that read a first line has a mutex
// of its own, a leaf: it is held only to admit, evict, size or release one,
// or to wait for an evicted one's release.
// Thread-safety: start is called once; stop may be called any number of
// times from any thread, also concurrently; the accessors are safe from
// any thread.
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
  // socket is released when bind or listen fail). A port of 0 that the
  // system cannot give (every local port held by connections) is taken
  // from outside the range it hands out.
  void start();
  // Sets the stop event, closes the listening socket and removes the
  // discovery file. Never throws; repeatable and safe from several threads.
  void stop() noexcept;
  // start, then wait for the stop event, then stop.
  void serve_forever();

  // Whether the stop event is set.
  bool stopped() const noexcept;
  // Clients being served now (past their first request, on a client or a
  // control place), connections still pending, and the bytes all their
  // buffers hold (counted against the allowances).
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
  // token: text outside ASCII ends the connection unanswered, any other
  // mismatch is -4 "Authentication required". Never throws.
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
  // closes; nothing (and `last` set) when the connection is to end
  // unanswered. Never throws.
  std::optional<Json> _answer_line(std::string_view line, bool& last);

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
