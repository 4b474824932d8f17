#include "vorna/server/rpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/encoding.h"
#include "vorna/base/event_flag.h"
#include "vorna/base/fd.h"
#include "vorna/base/heap_trim.h"
#include "vorna/base/log.h"
#include "vorna/base/private_file.h"
#include "vorna/base/thread.h"
#include "vorna/base/uuid.h"

namespace vorna::server {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> rpc_logger() {
  static const auto logger = get_logger("vorna.server.rpc");
  return logger;
}

std::string errno_text(int code) { return std::system_category().message(code); }

void set_socket_timeout(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "no time-out"
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Json error_answer(const Json& id, int code, const std::string& message) {
  return Json{{"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether the request's token is the server's, compared in constant time.
bool token_matches(const Json& given, std::string_view expected) {
  if (!given.is_string()) return false;
  const auto& text = given.get_ref<const std::string&>();
  if (text.size() != expected.size()) return false;
  return CRYPTO_memcmp(text.data(), expected.data(), text.size()) == 0;
}

// Reports a failure that ended a thread, as an uncaught error of a thread
// is reported: on standard error with the thread's name.
void report_thread_failure(std::string_view thread_name, std::string_view what) noexcept {
  try {
    std::cerr << "Exception in thread " << thread_name << ": " << what << std::endl;
  } catch (...) {
  }
}

std::string current_failure() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return exception_trace(e);
  } catch (...) {
    return "unknown error";
  }
}

// The most a connection's receive buffer holds: the limit is tested
// before each receive, so a buffer of exactly MAX_REQUEST_SIZE bytes still
// takes one more chunk (which may bring the line feed).
constexpr std::size_t LINE_BUFFER_LIMIT = MAX_REQUEST_SIZE + RECV_CHUNK;
// A connection whose buffer grew to this size hands free memory back to the
// system when it ends (the allocator would keep it otherwise).
constexpr std::size_t TRIM_AFTER_BYTES = 256 * 1024;
// What the requests leave free on the heap goes back to the system once
// the daemon's resident bytes have grown by this much since the last time.
constexpr std::size_t TRIM_STEP_BYTES = 8 << 20;

HeapTrimmer& heap_trimmer() {
  static HeapTrimmer trimmer(TRIM_STEP_BYTES);
  return trimmer;
}

// A connection's share of the buffer allowance it draws on: the capacity
// its receive buffer holds, less the bytes it may hold free of charge.
// Given back when it ends.
class BufferCharge {
 public:
  BufferCharge() = default;
  BufferCharge(std::atomic<std::size_t>& pool, std::size_t limit, std::size_t free_bytes = 0)
      : _pool(&pool), _limit(limit), _free(free_bytes) {}
  BufferCharge(const BufferCharge&) = delete;
  BufferCharge& operator=(const BufferCharge&) = delete;
  ~BufferCharge() {
    if (_pool != nullptr) _pool->fetch_sub(_held);
  }

  // Charges a buffer of `capacity` bytes instead of the one held; false,
  // with nothing changed, when that would take the pool past its limit.
  bool resize(std::size_t capacity) noexcept {
    const std::size_t charged = capacity > _free ? capacity - _free : 0;
    if (_pool != nullptr && charged > _held) {
      const std::size_t more = charged - _held;
      if (_pool->fetch_add(more) + more > _limit) {
        _pool->fetch_sub(more);
        return false;
      }
    } else if (_pool != nullptr) {
      _pool->fetch_sub(_held - charged);
    }
    _held = charged;
    _peak = std::max(_peak, capacity);
    return true;
  }
  // Charges the buffer of `capacity` bytes to `pool` instead, giving back
  // what this pool held; false, with nothing changed, when `pool` refuses.
  bool move_to(std::atomic<std::size_t>& pool, std::size_t limit, std::size_t free_bytes,
               std::size_t capacity) noexcept {
    BufferCharge next(pool, limit, free_bytes);
    if (!next.resize(capacity)) return false;
    if (_pool != nullptr) _pool->fetch_sub(_held);
    _pool = next._pool;
    _limit = next._limit;
    _free = next._free;
    _held = std::exchange(next._held, 0);
    _peak = std::max(_peak, capacity);
    return true;
  }
  std::size_t peak() const noexcept { return _peak; }

 private:
  std::atomic<std::size_t>* _pool = nullptr;
  std::size_t _limit = 0;
  std::size_t _free = 0;
  std::size_t _held = 0;
  std::size_t _peak = 0;
};

// Allocates blocks of PAGE_ALLOCATION_BYTES and more straight from the
// system and gives them straight back, smaller ones from the heap. The
// heap would keep a large freed block for later (a thread's arena keeps
// its top, and the threshold for such blocks rises with every one freed),
// so a burst of full buffers would stay resident after it ended.
constexpr std::size_t PAGE_ALLOCATION_BYTES = 64 * 1024;

template <class T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() noexcept = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGE_ALLOCATION_BYTES) return std::allocator<T>{}.allocate(n);
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < PAGE_ALLOCATION_BYTES) {
      std::allocator<T>{}.deallocate(p, n);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

// A connection's receive buffer.
using LineBuffer = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

// How a bounded line read ended.
enum class LineEnd { LINE, CLOSED, TOO_LONG, OVER_ALLOWANCE, PAST_DEADLINE };

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` has input or `deadline` passes, `idle_timeout_s` at
// most; false when the time ran out or the wait failed.
bool wait_readable(int fd, SteadyTime deadline, double idle_timeout_s) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto idle_ms = static_cast<std::int64_t>(std::min(idle_timeout_s * 1000.0, 2147483647.0));
    const auto wait_ms = std::max<std::int64_t>(1, std::min<std::int64_t>(left.count(), idle_ms));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    return true;
  }
}

// Asked for room when the allowance a line buffer draws on refuses its
// growth, and told of each growth and of the bytes that arrive. Used on
// the reading thread alone.
class RoomMaker {
 public:
  virtual ~RoomMaker() = default;
  // Tries to free room for a buffer of `held` bytes that needs `capacity`;
  // whether the growth is worth trying again.
  virtual bool make_room(std::size_t held, std::size_t capacity) = 0;
  // The buffer now holds `capacity` bytes.
  virtual void grown(std::size_t capacity) = 0;
  // What the connection is after `bytes` came in (appended to its buffer).
  enum class Received {
    PENDING,         // as before
    OWNER,           // it showed the token: no deadline and no room to make from here on
    ENDED,           // it was closed for another meanwhile
  };
  virtual Received received(std::string_view bytes) = 0;
};

// Makes room in `buf` for `need` bytes: the capacity doubles up to
// LINE_BUFFER_LIMIT and is allocated at that size (a string's own growth
// could double past it). A buffer with a `maker` (a pending connection's)
// starts at the reserve it holds free of charge, taken from the system, so
// that only the pages it fills are resident and none of it is left with
// the heap when a flood of them ends. False when the allowance refuses the
// growth and `maker` (when given) finds no room either.
bool make_room(LineBuffer& buf, std::size_t need, BufferCharge& charge, RoomMaker* maker) {
  if (need <= buf.capacity()) return true;
  const std::size_t least = maker != nullptr ? PENDING_RESERVE_BYTES : 0;
  const std::size_t capacity = std::min(std::max({need, 2 * buf.capacity(), least}), LINE_BUFFER_LIMIT);
  // Each round frees room or ends; the bound only guards against a holder
  // that never gives its buffer back.
  constexpr int MAX_ROUNDS = 64;
  for (int round = 0; !charge.resize(capacity); ++round) {
    if (maker == nullptr || round == MAX_ROUNDS || !maker->make_room(buf.capacity(), capacity)) return false;
  }
  LineBuffer grown;
  grown.reserve(capacity);
  grown.append(buf);
  buf.swap(grown);
  if (maker != nullptr) maker->grown(buf.capacity());
  return true;
}

// Receives into `buf` until it holds a line feed (see
// VornaRpcServer::_read_line), its capacity charged to `charge`. With a
// `deadline`, the whole line must be there by then (each wait also bounded
// by `idle_timeout_s`; the socket's own time-out bounds the others), and
// `maker` is asked for room when the allowance refuses a growth and told
// of every chunk; once it answers OWNER, neither applies. On LINE the line
// is the first `line_size` bytes of `buf`, its line feed next; drop_line
// takes them out once the line was used.
LineEnd read_line_within(int fd, LineBuffer& buf, std::size_t& line_size, BufferCharge& charge,
                         std::optional<SteadyTime> deadline = std::nullopt, double idle_timeout_s = 0,
                         RoomMaker* maker = nullptr) {
  char chunk[RECV_CHUNK];
  std::size_t scanned = 0;  // bytes already searched for a line feed
  for (;;) {
    const auto nl = buf.find('\n', scanned);
    if (nl != LineBuffer::npos) {
      line_size = nl;
      return LineEnd::LINE;
    }
    scanned = buf.size();
    if (buf.size() > MAX_REQUEST_SIZE) return LineEnd::TOO_LONG;
    if (deadline && !wait_readable(fd, *deadline, idle_timeout_s)) return LineEnd::PAST_DEADLINE;
    const std::size_t room = RECV_CHUNK;
    ssize_t n;
    do {
      n = ::recv(fd, chunk, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return LineEnd::CLOSED;
    if (!make_room(buf, buf.size() + static_cast<std::size_t>(n), charge, maker)) return LineEnd::OVER_ALLOWANCE;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (maker != nullptr) {
      switch (maker->received(std::string_view(chunk, static_cast<std::size_t>(n)))) {
        case RoomMaker::Received::PENDING:
          break;
        case RoomMaker::Received::OWNER:
          // Its buffer draws on the clients' allowance now, and the socket's
          // own time-out bounds each wait, as for any client.
          maker = nullptr;
          deadline.reset();
          break;
        case RoomMaker::Received::ENDED:
          return LineEnd::CLOSED;
      }
    }
  }
}

// Takes a used line and its line feed out of `buf`; a large buffer left
// holding little is given back for a small one.
void drop_line(LineBuffer& buf, std::size_t line_size, BufferCharge& charge) {
  buf.erase(0, line_size + 1);
  if (buf.capacity() >= PAGE_ALLOCATION_BYTES && buf.size() < buf.capacity() / 4) {
    LineBuffer smaller(buf.begin(), buf.end());
    buf.swap(smaller);
  }
  charge.resize(buf.capacity());  // never more than before
}

}  // namespace

namespace {

constexpr std::string_view TOKEN_MEMBER = "auth_token";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

FirstLineTokenScan::FirstLineTokenScan(std::string_view token) : _token(token) {}

FirstLineTokenScan::Verdict FirstLineTokenScan::feed(std::string_view bytes) noexcept {
  for (const char c : bytes) {
    if (_verdict != Verdict::LOOKING) break;
    if (c == '\n' || !step(c)) _verdict = Verdict::NO;
  }
  return _verdict;
}

// One byte of the line; false when the line leaves the shapes followed
// here. Sets MATCHED when a token member's value closes on the token.
bool FirstLineTokenScan::step(char c) noexcept {
  switch (_step) {
    case Step::OPEN:
      if (is_json_space(c)) return true;
      _step = Step::KEY_OR_END;
      return c == '{';
    case Step::KEY_OR_END:
      if (is_json_space(c)) return true;
      if (c != '"') return false;  // the object's end, or not an object: no token in it
      _step = Step::KEY;
      _key_is_token = true;
      _key_size = 0;
      return true;
    case Step::KEY:
      if (_escaped) {
        _escaped = false;
        return true;
      }
      if (c == '\\') {
        _escaped = true;
        _key_is_token = false;
        return true;
      }
      if (c == '"') {
        _key_is_token = _key_is_token && _key_size == TOKEN_MEMBER.size();
        _step = Step::COLON;
        return true;
      }
      _key_is_token = _key_is_token && _key_size < TOKEN_MEMBER.size() && TOKEN_MEMBER[_key_size] == c;
      ++_key_size;
      return true;
    case Step::COLON:
      if (is_json_space(c)) return true;
      _step = Step::VALUE;
      return c == ':';
    case Step::VALUE:
      if (is_json_space(c)) return true;
      if (c == '"') {
        _step = _key_is_token ? Step::TOKEN : Step::STRING;
        _value.clear();
        return true;
      }
      if (_key_is_token) return false;  // a token that is not text
      if (c == '{' || c == '[') {
        _step = Step::NESTED;
        _depth = 1;
        return true;
      }
      if (c == ',' || c == '}' || c == ':' || c == ']') return false;
      _step = Step::SCALAR;
      return true;
    case Step::TOKEN:
      if (c == '\\') return false;  // an escaped token is left to the whole line's check
      if (c == '"') {
        const bool same = _value.size() == _token.size() && !_token.empty() &&
                          CRYPTO_memcmp(_value.data(), _token.data(), _token.size()) == 0;
        if (!same) return false;
        _verdict = Verdict::MATCHED;
        return true;
      }
      if (_value.size() > _token.size()) return false;
      _value.push_back(c);
      return true;
    case Step::STRING:
      if (_escaped) {
        _escaped = false;
      } else if (c == '\\') {
        _escaped = true;
      } else if (c == '"') {
        _step = Step::NEXT_OR_END;
      }
      return true;
    case Step::NESTED:
      if (c == '"') {
        _step = Step::NESTED_STRING;
      } else if (c == '{' || c == '[') {
        ++_depth;
      } else if ((c == '}' || c == ']') && --_depth == 0) {
        _step = Step::NEXT_OR_END;
      }
      return true;
    case Step::NESTED_STRING:
      if (_escaped) {
        _escaped = false;
      } else if (c == '\\') {
        _escaped = true;
      } else if (c == '"') {
        _step = Step::NESTED;
      }
      return true;
    case Step::SCALAR:
      if (c == ',') {
        _step = Step::KEY_OR_END;
        return true;
      }
      if (c == '}') return false;
      if (is_json_space(c)) _step = Step::NEXT_OR_END;
      return c != '"' && c != '{' && c != '[' && c != ':' && c != ']';
    case Step::NEXT_OR_END:
      if (is_json_space(c)) return true;
      _step = Step::KEY_OR_END;
      return c == ',';  // at the object's end the token was not among its members
  }
  return false;
}

PendingPlaces::PendingPlaces(std::int64_t places, std::size_t free_bytes)
    : _places(static_cast<std::size_t>(std::max<std::int64_t>(1, places))), _free_bytes(free_bytes) {}

void PendingPlaces::leave(const Entry& entry, bool for_room) {
  _leaving[entry.id] = Leaving{entry.bytes, for_room};
}

std::optional<PendingPlaces::Entry> PendingPlaces::admit(const Entry& entry) {
  std::optional<Entry> evicted;
  if (full()) {
    auto first = std::find_if(_held.begin(), _held.end(), [](const Entry& e) { return !e.line_in; });
    if (first == _held.end()) first = _held.begin();
    evicted = *first;
    _held.erase(first);
    leave(*evicted, false);
  }
  // Kept in the order of `since`: an entry may come in with an earlier one.
  const auto at = std::upper_bound(_held.begin(), _held.end(), entry.since,
                                   [](Clock::time_point since, const Entry& held) { return since < held.since; });
  _held.insert(at, entry);
  return evicted;
}

std::optional<PendingPlaces::Entry> PendingPlaces::take(std::uint64_t id) {
  const auto at = std::find_if(_held.begin(), _held.end(), [id](const Entry& e) { return e.id == id; });
  if (at == _held.end()) return std::nullopt;
  Entry entry = *at;
  _held.erase(at);
  leave(entry, false);
  return entry;
}

void PendingPlaces::set_bytes(std::uint64_t id, std::size_t bytes) {
  const auto at = std::find_if(_held.begin(), _held.end(), [id](const Entry& e) { return e.id == id; });
  if (at != _held.end()) at->bytes = bytes;
}

bool PendingPlaces::set_line_in(std::uint64_t id) {
  const auto at = std::find_if(_held.begin(), _held.end(), [id](const Entry& e) { return e.id == id; });
  if (at == _held.end()) return false;
  at->line_in = true;
  return true;
}

std::optional<PendingPlaces::Entry> PendingPlaces::take_largest(std::uint64_t except, std::size_t at_least) {
  auto largest = _held.end();
  for (auto it = _held.begin(); it != _held.end(); ++it) {
    if (it->id == except || it->line_in || it->bytes < at_least) continue;
    if (largest == _held.end() || it->bytes > largest->bytes) largest = it;
  }
  if (largest == _held.end()) return std::nullopt;
  Entry entry = *largest;
  _held.erase(largest);
  return entry;
}

PendingPlaces::Room PendingPlaces::room_for(std::uint64_t grower, std::size_t held) {
  if (std::none_of(_held.begin(), _held.end(), [grower](const Entry& e) { return e.id == grower; })) {
    return Room{RoomStep::CLOSE, std::nullopt};
  }
  if (std::any_of(_leaving.begin(), _leaving.end(), [](const auto& l) { return l.second.for_room; })) {
    return Room{RoomStep::WAIT, std::nullopt};
  }
  if (auto victim = take_largest(grower, held)) {
    leave(*victim, true);
    return Room{RoomStep::EVICT, std::move(victim)};
  }
  const bool coming_back =
      std::any_of(_leaving.begin(), _leaving.end(), [this](const auto& l) { return l.second.bytes > _free_bytes; }) ||
      std::any_of(_held.begin(), _held.end(), [this](const Entry& e) { return e.line_in && e.bytes > _free_bytes; });
  return Room{coming_back ? RoomStep::WAIT : RoomStep::CLOSE, std::nullopt};
}

void PendingPlaces::returned(std::uint64_t id) { _leaving.erase(id); }

SilentConnections::SilentConnections(const Limits& limits) : _limits(limits) {
  _limits.places = std::max<std::int64_t>(1, _limits.places);
}

std::optional<SilentConnections::Entry> SilentConnections::admit(const Entry& entry) {
  std::optional<Entry> evicted;
  if (static_cast<std::int64_t>(_held.size()) >= _limits.places) {
    evicted = _held.front();
    _by_id.erase(evicted->id);
    _held.pop_front();
    ++_evicted;
  }
  _held.push_back(entry);
  _by_id[entry.id] = std::prev(_held.end());
  return evicted;
}

std::optional<SilentConnections::Entry> SilentConnections::take(std::uint64_t id) {
  const auto found = _by_id.find(id);
  if (found == _by_id.end()) return std::nullopt;
  Entry entry = *found->second;
  _held.erase(found->second);
  _by_id.erase(found);
  return entry;
}

std::vector<SilentConnections::Entry> SilentConnections::expire(Clock::time_point now) {
  std::vector<Entry> expired;
  while (!_held.empty() && _held.front().since + _limits.deadline <= now) {
    expired.push_back(_held.front());
    _by_id.erase(_held.front().id);
    _held.pop_front();
  }
  return expired;
}

std::optional<SilentConnections::Clock::time_point> SilentConnections::next_expiry() const {
  if (_held.empty()) return std::nullopt;
  return _held.front().since + _limits.deadline;
}

struct VornaRpcServer::State {
  std::shared_ptr<WireEngine> engine;
  std::string host;
  std::int64_t requested_port = 0;
  std::atomic<int> port{0};
  bool auth = true;
  std::string auth_token;
  fs::path discovery_dir;
  double idle_timeout_s = KEEPALIVE_IDLE_S;
  double first_request_timeout_s = FIRST_REQUEST_TIMEOUT_S;
  std::int64_t max_connections = DEFAULT_MAX_CONNECTIONS;
  std::int64_t max_pending_connections = DEFAULT_MAX_PENDING_CONNECTIONS;
  std::int64_t max_silent_connections = DEFAULT_MAX_SILENT_CONNECTIONS;
  std::size_t max_buffered_bytes = DEFAULT_MAX_BUFFERED_BYTES;
  std::size_t max_pending_buffered_bytes = DEFAULT_MAX_PENDING_BUFFERED_BYTES;
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::int64_t> control_connections{0};
  std::atomic<std::size_t> buffered{0};          // the clients' buffers
  std::atomic<std::size_t> pending_buffered{0};  // pending connections' buffers beyond their reserve
  // Connections the accept thread watches before their first byte.
  std::atomic<std::int64_t> silent_count{0};
  // Each limit's refusal is logged once.
  std::atomic<bool> connection_refusal_logged{false};
  std::atomic<bool> buffer_refusal_logged{false};
  std::atomic<bool> eviction_logged{false};
  std::atomic<bool> room_eviction_logged{false};
  std::atomic<bool> unanswered_reported{false};

  // Pending connections that read their first line, each on its thread.
  // While an entry is here its thread keeps the descriptor open, so an
  // eviction may shut it down under pending_mutex.
  // Leaf lock: nothing is called under it but shutdown(2) on an entry.
  mutable std::mutex pending_mutex;
  std::optional<PendingPlaces> reading;
  std::uint64_t next_pending_id = 1;
  // Counts the pending connections that gave their buffers back (ended, or
  // moved them to the clients' allowance), so one that waits for room
  // wakes when some may have come. Under pending_mutex.
  std::uint64_t pending_returns = 0;
  std::condition_variable pending_returned;
  // Connections handed to the threads that serve them. A thread that has
  // served one waits a while for the next before it ends, so a burst of
  // connections is served by threads that run already instead of a thread
  // started for each. Leaf lock: held only to queue or take a connection,
  // or to wait for one.
  struct Work {
    int fd = -1;
    std::uint64_t pending_id = 0;
    SteadyTime accepted_at;
  };
  std::mutex workers_mutex;
  std::condition_variable work_arrived;
  std::deque<Work> work;
  std::int64_t idle_workers = 0;  // threads waiting for work
  // The listening socket; taken out exactly once by stop.
  std::atomic<int> sock{-1};
  EventFlag stop_event;
  std::map<std::string, Handler, std::less<>> handlers;

  fs::path discovery_path() const { return discovery_dir / DISCOVERY_FILENAME; }

  void stop() noexcept {
    stop_event.set();
    const int fd = sock.exchange(-1);
    if (fd >= 0) {
      // Wakes the accept thread, which polls its own duplicate of the
      // socket and closes it when it leaves; new connections are refused
      // from here on.
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    std::error_code ec;
    fs::remove(discovery_path(), ec);
    {
      // Under the lock, so that no waiting thread misses the stop.
      std::lock_guard lock(workers_mutex);
    }
    work_arrived.notify_all();
  }

  Json dispatch(const Json& method, const Json& params) {
    if (method.is_string()) {
      const auto found = handlers.find(method.get_ref<const std::string&>());
      if (found != handlers.end()) return found->second(params.is_object() ? params : Json::object());
    }
    const std::string shown = method.is_string() ? python_repr(method) : "'" + python_repr(method) + "'";
    throw InvalidValueError("Unknown method: " + shown + " (Vorna serves the locked 11-verb surface)");
  }

  // Counts a new client in; false (nothing counted, the refusal logged
  // once) when max_connections are served already.
  bool admit_connection() noexcept {
    if (connections.fetch_add(1) < max_connections) return true;
    connections.fetch_sub(1);
    if (!connection_refusal_logged.exchange(true)) {
      rpc_logger()->warn(
          "refusing connections beyond {} at once (--max-connections): they are closed without an answer, "
          "the control verbs excepted; further refusals are not logged",
          max_connections);
    }
    return false;
  }
  void release_connection() noexcept { connections.fetch_sub(1); }
  // Counts a client of the control verbs in on the reserve; false when
  // the reserve is taken too.
  bool admit_control() noexcept {
    if (control_connections.fetch_add(1) < CONTROL_RESERVE) return true;
    control_connections.fetch_sub(1);
    return false;
  }
  void release_control() noexcept { control_connections.fetch_sub(1); }

  // A connection ended unanswered for `reason`: written to standard error
  // as a failure of its thread, the first time only, since connections
  // without a token could otherwise fill the daemon's log.
  void report_unanswered(const std::string& reason) noexcept {
    if (!unanswered_reported.exchange(true)) {
      report_thread_failure("vorna-rpc-conn", reason + " (further ones are not reported)");
    }
  }
  void log_buffer_refusal() noexcept {
    if (!buffer_refusal_logged.exchange(true)) {
      rpc_logger()->warn(
          "closed a connection without an answer: the connections' buffers would hold more than {} bytes ({} "
          "before the token is checked); further ones are not logged",
          max_buffered_bytes, max_pending_buffered_bytes);
    }
  }
  void log_eviction() noexcept {
    if (!eviction_logged.exchange(true)) {
      rpc_logger()->warn(
          "every place for connections before their first request is taken ({} that sent nothing, {} that "
          "send their first line): the one that waited longest is closed for each new one; further ones are "
          "not logged",
          max_silent_connections, max_pending_connections);
    }
  }

  // Gives `fd`, which has sent something, a place to read its first line
  // on; its id. When every place is taken, the connection that took its
  // place first gives it up: shut down, its thread ends it.
  std::uint64_t admit_reading(int fd) {
    std::lock_guard lock(pending_mutex);
    const std::uint64_t id = next_pending_id++;
    const auto evicted = reading->admit(PendingPlaces::Entry{id, fd, std::chrono::steady_clock::now(), 0});
    if (evicted) {
      ::shutdown(evicted->fd, SHUT_RDWR);
      log_eviction();
    }
    return id;
  }
  // Takes the pending connection `id` out of the registry; false when an
  // eviction took it out first (its socket is shut down). Id 0 is a
  // connection that was never registered.
  bool release_pending(std::uint64_t id) noexcept {
    if (id == 0) return true;
    std::lock_guard lock(pending_mutex);
    return reading->take(id).has_value();
  }
  // Pending connection `id` gave its buffer back to the pending allowance
  // (or moved it to the clients').
  void pending_buffer_returned(std::uint64_t id) noexcept {
    {
      std::lock_guard lock(pending_mutex);
      ++pending_returns;
      reading->returned(id);
    }
    pending_returned.notify_all();
  }
  void set_pending_bytes(std::uint64_t id, std::size_t bytes) {
    std::lock_guard lock(pending_mutex);
    reading->set_bytes(id, bytes);
  }
  // Pending connection `id`, its line read, holds a buffer of `bytes`
  // now: what it gave back may be the room another waits for.
  void pending_buffer_shrunk(std::uint64_t id, std::size_t bytes) noexcept {
    {
      std::lock_guard lock(pending_mutex);
      ++pending_returns;
      reading->set_bytes(id, bytes);
    }
    pending_returned.notify_all();
  }
  // Pending connection `id` has its first line whole, in a buffer of
  // `bytes`; false when it was evicted first.
  bool pending_line_in(std::uint64_t id, std::size_t bytes) {
    std::lock_guard lock(pending_mutex);
    reading->set_bytes(id, bytes);
    return reading->set_line_in(id);
  }
  // For pending connection `id`, whose buffer of `held` bytes cannot grow
  // within the pending allowance: what PendingPlaces::room_for decides.
  // Shuts the victim down when there is one, then waits until a pending
  // buffer is given back (a bounded time, and never past `deadline`).
  // False, at once, when `id` is the one to close, and when `deadline`
  // has passed.
  bool make_pending_room(std::uint64_t id, std::size_t held, SteadyTime deadline) {
    constexpr auto RETURN_WAIT = std::chrono::milliseconds(200);
    std::unique_lock lock(pending_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const PendingPlaces::Room room = reading->room_for(id, held);
    if (room.step == PendingPlaces::RoomStep::CLOSE) return false;
    if (room.victim) ::shutdown(room.victim->fd, SHUT_RDWR);
    const std::uint64_t seen = pending_returns;
    pending_returned.wait_until(lock, std::min(now + RETURN_WAIT, deadline), [&] { return pending_returns != seen; });
    lock.unlock();
    if (room.victim && !room_eviction_logged.exchange(true)) {
      rpc_logger()->warn(
          "the buffers of connections before their first request would hold more than {} bytes: the one "
          "with the largest buffer is closed to make room; further ones are not logged",
          max_pending_buffered_bytes);
    }
    return true;
  }
  std::int64_t pending_count() const noexcept {
    std::lock_guard lock(pending_mutex);
    return static_cast<std::int64_t>(reading->size()) + silent_count.load();
  }

  Json answer_request(WireRequest& request);
  std::optional<Json> answer_line(std::string_view line, bool& last);
  void handle_conn(int raw_fd, std::uint64_t pending_id, SteadyTime accepted_at) noexcept;
  void write_discovery();
};

namespace {

void accept_loop(std::shared_ptr<VornaRpcServer::State> state, UniqueFd listener) noexcept;

// Descriptors kept for what is not a silent connection: the store, the
// logs, the models, the worker processes' pipes.
constexpr std::int64_t DESCRIPTOR_RESERVE = 256;
constexpr rlim_t DESCRIPTOR_TARGET = 65536;

// The silent places the process's descriptors allow, `wanted` at most:
// half of those left beyond the reserve and the `others` connections, so
// a flood of silent sockets is closed by the server before the accepts run
// out of descriptors. Raises the soft limit towards the hard one first,
// since each silent connection holds one.
std::int64_t silent_places_within_descriptors(std::int64_t wanted, std::int64_t others) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < DESCRIPTOR_TARGET) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? DESCRIPTOR_TARGET : std::min(limit.rlim_max, DESCRIPTOR_TARGET);
    if (raised.rlim_cur > limit.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto total = static_cast<std::int64_t>(std::min<rlim_t>(limit.rlim_cur, DESCRIPTOR_TARGET));
  return std::clamp<std::int64_t>((total - DESCRIPTOR_RESERVE - others) / 2, 1, wanted);
}

// The ports the system hands out to connects and to binds of port 0.
std::pair<int, int> local_port_range() {
  int low = 32768;
  int high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    int a = 0;
    int b = 0;
    if (std::fscanf(f, "%d %d", &a, &b) == 2 && 0 < a && a <= b && b <= 65535) {
      low = a;
      high = b;
    }
    std::fclose(f);
  }
  return {low, high};
}

// When a bind of port 0 finds every local port taken (another program's
// connections towards this address hold them all), binds `sock` to a free
// port outside the range the system hands out, tried at random: those are
// never taken by connects. Whether one was bound.
bool bind_outside_local_ports(int sock, sockaddr_in addr) {
  constexpr int FIRST_USER_PORT = 1024;
  constexpr int TRIES = 200;
  const auto [low, high] = local_port_range();
  const int below = std::max(0, low - FIRST_USER_PORT);
  const int above = std::max(0, 65535 - high);
  if (below + above == 0) return false;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> any(0, below + above - 1);
  for (int i = 0; i < TRIES; ++i) {
    const int k = any(pick);
    const int port = k < below ? FIRST_USER_PORT + k : high + 1 + (k - below);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EADDRINUSE) return false;
  }
  return false;
}

}  // namespace

VornaRpcServer::VornaRpcServer(std::shared_ptr<WireEngine> engine, RpcServerOptions options)
    : _state(std::make_shared<State>()) {
  State& s = *_state;
  s.engine = std::move(engine);
  s.host = std::move(options.host);
  s.requested_port = json_to_int(options.port);
  s.auth = options.auth;
  s.auth_token = s.auth ? hex_encode(random_bytes(AUTH_TOKEN_BYTES)) : std::string();
  s.discovery_dir = options.discovery_dir && !options.discovery_dir->empty()
                        ? fs::path(*options.discovery_dir)
                        : fs::path("data") / "vorna" / "runtime";
  s.idle_timeout_s = options.idle_timeout_s;
  s.first_request_timeout_s = options.first_request_timeout_s;
  s.max_connections = std::max<std::int64_t>(1, options.max_connections);
  s.max_pending_connections = std::max<std::int64_t>(1, options.max_pending_connections);
  s.max_silent_connections = std::max<std::int64_t>(1, options.max_silent_connections);
  s.max_buffered_bytes = options.max_buffered_bytes;
  s.max_pending_buffered_bytes = options.max_pending_buffered_bytes;
  s.reading.emplace(s.max_pending_connections, PENDING_RESERVE_BYTES);

  // The engine is held through the state, which every thread shares; the
  // table captures the state weakly to avoid a cycle.
  std::weak_ptr<State> weak = _state;
  auto engine_of = [weak]() {
    auto locked = weak.lock();
    if (!locked) throw StateError("the wire server is gone");
    return locked;
  };
  auto get = [](const Json& params, const char* name, Json fallback) {
    const auto it = params.find(name);
    return it == params.end() ? fallback : *it;
  };
  auto& h = s.handlers;
  h["sdk_remember"] = [=](const Json& p) {
    return engine_of()->engine->sdk_remember(get(p, "content", ""), get(p, "context", ""), get(p, "origin", "user"),
                                             get(p, "classification", ""), get(p, "confidence", nullptr),
                                             get(p, "observed_at", ""), get(p, "valid_from", ""),
                                             get(p, "valid_to", ""));
  };
  h["sdk_remember_batch"] = [=](const Json& p) {
    return engine_of()->engine->sdk_remember_batch(get(p, "items", Json::array()));
  };
  h["sdk_recall"] = [=](const Json& p) {
    return engine_of()->engine->sdk_recall(get(p, "query", ""), get(p, "limit", 5), get(p, "as_of", ""));
  };
  h["sdk_show"] = [=](const Json& p) { return engine_of()->engine->sdk_show(get(p, "node_id", "")); };
  h["sdk_search"] = [=](const Json& p) {
    return engine_of()->engine->sdk_search(get(p, "pattern", ""), get(p, "case_sensitive", false),
                                           get(p, "limit", 20));
  };
  h["sdk_retract"] = [=](const Json& p) {
    return engine_of()->engine->sdk_retract(get(p, "node_id", ""), get(p, "reason", ""));
  };
  h["sdk_forget"] = [=](const Json& p) {
    return engine_of()->engine->sdk_forget(get(p, "node_id", ""), get(p, "reason", ""), get(p, "cascade", false));
  };
  h["sdk_supersede"] = [=](const Json& p) {
    return engine_of()->engine->sdk_supersede(get(p, "predecessor_id", ""), get(p, "successor_id", ""));
  };
  h["sdk_connect"] = [=](const Json& p) {
    return engine_of()->engine->sdk_connect(get(p, "source_id", ""), get(p, "target_id", ""),
                                            get(p, "relation", "semantic"));
  };
  h["sdk_status"] = [=](const Json&) {
    Json status = engine_of()->engine->sdk_status();
    if (!status.is_object() || !status.contains("error")) {
      status["memsdk_protocol_version"] = MEMSDK_PROTOCOL_VERSION;
      status["engine"] = "vorna";
    }
    return status;
  };
  h["sdk_nodes"] = [=](const Json& p) {
    return engine_of()->engine->sdk_nodes(get(p, "filter_type", ""), get(p, "limit", 20), get(p, "cursor", nullptr));
  };
  h["bulk_load"] = [=](const Json& p) { return engine_of()->engine->sdk_bulk_load(get(p, "state", "status")); };
  h["ping"] = [](const Json&) {
    return Json{{"alive", true}, {"pid", static_cast<std::int64_t>(::getpid())}, {"engine", "vorna"}};
  };
  h["shutdown"] = [=](const Json&) {
    auto state = engine_of();
    // The timer shares the state, so it may outlive the server object.
    std::thread([state]() noexcept {
      set_thread_name("vorna-rpc-stop");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      state->stop();
    }).detach();
    return Json{{"stopping", true}, {"pid", static_cast<std::int64_t>(::getpid())}, {"engine", "vorna"}};
  };
}

VornaRpcServer::~VornaRpcServer() = default;

int VornaRpcServer::port() const noexcept { return _state->port.load(); }
const std::string& VornaRpcServer::auth_token() const noexcept { return _state->auth_token; }
fs::path VornaRpcServer::discovery_path() const { return _state->discovery_path(); }
bool VornaRpcServer::stopped() const noexcept { return _state->stop_event.is_set(); }
std::int64_t VornaRpcServer::connection_count() const noexcept {
  return _state->connections.load() + _state->control_connections.load();
}
std::int64_t VornaRpcServer::pending_count() const noexcept { return _state->pending_count(); }
std::size_t VornaRpcServer::buffered_bytes() const noexcept {
  return _state->buffered.load() + _state->pending_buffered.load();
}
bool VornaRpcServer::wait_stopped(double timeout_s) const { return _state->stop_event.wait_for(timeout_s); }
std::map<std::string, VornaRpcServer::Handler, std::less<>>& VornaRpcServer::_handlers() { return _state->handlers; }
void VornaRpcServer::stop() noexcept { _state->stop(); }
Json VornaRpcServer::_dispatch(const Json& method, const Json& params) { return _state->dispatch(method, params); }
std::optional<Json> VornaRpcServer::_answer_line(std::string_view line, bool& last) { return _state->answer_line(line, last); }
void VornaRpcServer::_handle_conn(int fd) { _state->handle_conn(fd, 0, std::chrono::steady_clock::now()); }

void VornaRpcServer::start() {
  State& s = *_state;
  s.engine->initialize();

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(s.requested_port));
  if (s.requested_port < 0 || s.requested_port > 65535) {
    throw WireServerError(fmt::format("bind {}:{} failed: port must be 0-65535", s.host, s.requested_port));
  }
  if (s.host.empty()) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(s.host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      throw WireServerError(fmt::format("bind {}:{} failed: {}", s.host, s.requested_port, ::gai_strerror(rc)));
    }
    addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
  }

  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) throw WireServerError("socket failed: " + errno_text(errno));
  const int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw WireServerError("SO_REUSEADDR failed: " + errno_text(errno));
  }
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (s.requested_port != 0 || err != EADDRINUSE || !bind_outside_local_ports(sock.get(), addr)) {
      throw WireServerError(fmt::format("bind {}:{} failed: {}", s.host, s.requested_port, errno_text(err)));
    }
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    throw WireServerError("getsockname failed: " + errno_text(errno));
  }
  s.port.store(ntohs(bound.sin_port));
  // The system's largest backlog: a burst of connects from one fast client
  // must not overflow the queue and wait out a SYN retransmit.
  if (::listen(sock.get(), SOMAXCONN) != 0) throw WireServerError("listen failed: " + errno_text(errno));

  s.max_silent_connections = silent_places_within_descriptors(s.max_silent_connections,
                                                              s.max_pending_connections + s.max_connections);
  // The accept thread works on a duplicate, so the descriptor it polls is
  // never closed under it or reused by another file while it runs.
  UniqueFd accept_fd(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
  if (!accept_fd) throw WireServerError("dup failed: " + errno_text(errno));
  s.sock.store(sock.release());

  s.write_discovery();
  try {
    std::thread(accept_loop, _state, std::move(accept_fd)).detach();
  } catch (const std::system_error& e) {
    throw WireServerError(std::string("could not start the accept thread: ") + e.what());
  }
  rpc_logger()->info("VornaRpcServer listening on {}:{} (auth={}, discovery={})", s.host, s.port.load(),
                     s.auth ? "True" : "False", s.discovery_path().string());
  // A stop that came while starting (a signal) must not leave the socket
  // or the discovery file behind.
  if (s.stop_event.is_set()) s.stop();
}

void VornaRpcServer::serve_forever() {
  start();
  while (!_state->stop_event.wait_for(1.0)) {
  }
  stop();
}

void VornaRpcServer::State::write_discovery() {
  try {
    create_private_directories(discovery_dir);
  } catch (const std::exception& e) {
    throw WireServerError(std::string("could not create the discovery directory: ") + e.what());
  }
  Json record = Json::object();
  record["version"] = DISCOVERY_VERSION;
  record["host"] = host;
  record["port"] = port.load();
  record["pid"] = static_cast<std::int64_t>(::getpid());
  record["auth_token"] = auth ? Json(auth_token) : Json(nullptr);
  record["tls_enabled"] = false;
  record["cert_path"] = nullptr;
  record["engine"] = "vorna";
  const std::string text = json_dump(record);

  const fs::path final_path = discovery_path();
  const fs::path tmp_path = discovery_dir / (std::string(DISCOVERY_FILENAME) + ".tmp");
  // Private before a byte is written: the token must never be readable by
  // others, also when the file existed with wider permissions or is a link.
  UniqueFd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw WireServerError("could not open " + tmp_path.string() + ": " + errno_text(errno));
  if (::fchmod(fd.get(), 0600) != 0) {
    throw WireServerError("could not protect " + tmp_path.string() + ": " + errno_text(errno));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw WireServerError("could not write " + tmp_path.string() + ": " + errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (const int err = fd.close_checked(); err != 0) {
    throw WireServerError("could not write " + tmp_path.string() + ": " + errno_text(err));
  }
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    throw WireServerError("could not replace " + final_path.string() + ": " + errno_text(errno));
  }
}

namespace {

// How long a connection thread waits for the next connection before it ends.
constexpr auto WORKER_IDLE = std::chrono::seconds(3);

// A connection thread: serves the queued connections one after the other,
// and ends once none came for WORKER_IDLE, or at a stop with none queued.
void connection_worker(std::shared_ptr<VornaRpcServer::State> state) noexcept {
  set_thread_name("vorna-rpc-conn");
  std::unique_lock lock(state->workers_mutex);
  for (;;) {
    if (state->work.empty()) {
      ++state->idle_workers;
      state->work_arrived.wait_for(lock, WORKER_IDLE,
                                   [&] { return !state->work.empty() || state->stop_event.is_set(); });
      --state->idle_workers;
      if (state->work.empty()) return;
    }
    const VornaRpcServer::State::Work next = state->work.front();
    state->work.pop_front();
    lock.unlock();
    state->handle_conn(next.fd, next.pending_id, next.accepted_at);
    lock.lock();
  }
}

// Hands `conn`, which has sent something (or ended), to a thread that reads
// its first line: one that waits for work, else one started for it. It
// takes a reading place, for which the one that has read longest may be
// closed.
void hand_off(const std::shared_ptr<VornaRpcServer::State>& state, int conn, SteadyTime accepted_at) {
  // One that ended before a byte needs no thread.
  char probe = 0;
  const ssize_t n = ::recv(conn, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    ::close(conn);
    return;
  }
  // Answers are single writes that the client waits for; without this a
  // pipelining client stalls on the delayed ACK after every batch. Set
  // here rather than at the accept, which a flood of silent sockets keeps
  // busy.
  const int nodelay = 1;
  if (::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0) {
    rpc_logger()->warn("TCP_NODELAY failed: {}", errno_text(errno));
  }
  const std::uint64_t pending_id = state->admit_reading(conn);
  bool start_worker = false;
  {
    std::lock_guard lock(state->workers_mutex);
    state->work.push_back({conn, pending_id, accepted_at});
    // One thread for each connection that no waiting thread will take.
    start_worker = static_cast<std::int64_t>(state->work.size()) > state->idle_workers;
  }
  if (!start_worker) {
    state->work_arrived.notify_one();
    return;
  }
  try {
    std::thread(connection_worker, state).detach();
  } catch (const std::system_error& e) {
    // Unless a thread that finished meanwhile took it, the connection ends.
    bool left = false;
    {
      std::lock_guard lock(state->workers_mutex);
      const auto at = std::find_if(state->work.begin(), state->work.end(),
                                   [pending_id](const auto& w) { return w.pending_id == pending_id; });
      if (at != state->work.end()) {
        state->work.erase(at);
        left = true;
      }
    }
    if (left) {
      state->release_pending(pending_id);
      state->pending_buffer_returned(pending_id);
      ::close(conn);
    }
    rpc_logger()->warn("could not start a connection thread: {}", e.what());
  }
}

// Most connections taken from the accept queue before the others are
// looked at again.
constexpr int ACCEPT_BATCH = 64;
// Most readiness events taken from one wait.
constexpr int EVENT_BATCH = 256;

// Watches descriptors for input with epoll; each is known by itself.
class Watcher {
 public:
  Watcher() : _epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!_epoll) throw WireServerError("epoll_create1 failed: " + errno_text(errno));
  }
  bool add(int fd) noexcept {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void remove(int fd) noexcept { ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, fd, nullptr); }
  // The descriptors with input (or an end) within `wait_ms`; empty when
  // none, also when the wait was interrupted.
  std::vector<int>& wait(int wait_ms) {
    _ready.clear();
    epoll_event events[EVENT_BATCH];
    const int n = ::epoll_wait(_epoll.get(), events, EVENT_BATCH, wait_ms);
    if (n < 0 && errno != EINTR) {
      rpc_logger()->warn("accept wait failed: {}", errno_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int i = 0; i < n; ++i) _ready.push_back(events[i].data.fd);
    return _ready;
  }

 private:
  UniqueFd _epoll;
  std::vector<int> _ready;
};

// The accept thread: takes new connections at full speed and watches those
// that have not sent a byte yet, without a thread each; it never waits for
// a place. After a stop it no longer accepts, and ends once the watched
// connections have spoken or run out of time.
void accept_loop(std::shared_ptr<VornaRpcServer::State> state, UniqueFd listener) noexcept {
  set_thread_name("vorna-rpc-accept");
  try {
    const auto seconds = [](double s) {
      return std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(std::max(0.0, s)));
    };
    SilentConnections::Limits limits;
    limits.places = state->max_silent_connections;
    limits.deadline = seconds(std::min(state->first_request_timeout_s, state->idle_timeout_s));
    SilentConnections silent(limits);
    Watcher watcher;
    if (!watcher.add(listener.get())) throw WireServerError("epoll_ctl failed: " + errno_text(errno));
    // Closing a descriptor takes it out of the epoll set too (none is
    // duplicated), which saves the accept thread a call per eviction.
    const auto drop = [](const SilentConnections::Entry& e) { ::close(e.fd); };
    for (;;) {
      if (state->stop_event.is_set() && listener) {
        watcher.remove(listener.get());
        listener.reset();
      }
      if (!listener && silent.size() == 0) break;
      int wait_ms = 500;
      if (const auto due = silent.next_expiry()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait_ms));
      }
      bool accept_ready = false;
      // Every ready one is handled before any descriptor is closed, so
      // none in the list can have been closed and reused meanwhile.
      for (const int fd : watcher.wait(wait_ms)) {
        if (listener && fd == listener.get()) {
          accept_ready = true;
        } else if (const auto entry = silent.take(static_cast<std::uint64_t>(fd))) {
          watcher.remove(fd);
          hand_off(state, entry->fd, entry->since);
        }
      }
      for (const auto& e : silent.expire(std::chrono::steady_clock::now())) drop(e);

      if (listener && accept_ready) {
        for (int taken = 0; taken < ACCEPT_BATCH && !state->stop_event.is_set(); ++taken) {
          const int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
          if (conn < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EINVAL) break;
            // Out of descriptors or memory: the only way in for new
            // clients, so wait a little and try again.
            rpc_logger()->warn("accept failed: {}", errno_text(err));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
          }
          const SteadyTime now = std::chrono::steady_clock::now();
          // A connection is pending until its first request passed the
          // token check; it counts among the clients only from then on.
          if (const auto evicted = silent.admit({static_cast<std::uint64_t>(conn), conn, now, 0})) {
            drop(*evicted);
            state->log_eviction();
          }
          if (!watcher.add(conn)) {
            rpc_logger()->warn("epoll_ctl failed: {}", errno_text(errno));
            silent.take(static_cast<std::uint64_t>(conn));
            ::close(conn);
          }
        }
      }
      state->silent_count.store(static_cast<std::int64_t>(silent.size()));
    }
  } catch (...) {
    report_thread_failure("vorna-rpc-accept", current_failure());
  }
}

// After a refusal the connection ends, but the client may still be
// sending: closing a socket with unread input makes the kernel reset the
// connection, and the reset can destroy the refusal before the client has
// read it. So the write side is shut first (the client sees the answer and
// then the end), and what is pending is read and dropped for a short,
// bounded time before the close.
void close_after_refusal(int fd) noexcept {
  constexpr auto DRAIN_TIME = std::chrono::milliseconds(1000);
  constexpr std::size_t DRAIN_BYTES = 16u << 20;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + DRAIN_TIME;
  char sink[RECV_CHUNK];
  std::size_t drained = 0;
  while (drained < DRAIN_BYTES) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::pair<std::optional<std::string>, std::string> VornaRpcServer::_read_line(int fd, std::string buf) {
  BufferCharge unlimited;
  LineBuffer held(buf.begin(), buf.end());
  std::size_t line_size = 0;
  if (read_line_within(fd, held, line_size, unlimited) != LineEnd::LINE) {
    return {std::nullopt, std::string(held.begin(), held.end())};
  }
  std::string line(held.data(), line_size);
  return {std::move(line), std::string(held.begin() + static_cast<std::ptrdiff_t>(line_size) + 1, held.end())};
}

WireRequest VornaRpcServer::_read_request(std::string_view line, std::optional<std::string_view> auth_token) {
  WireRequest read;
  Json request;
  try {
    request = json_parse(line);
  } catch (const JsonError& e) {
    read.refusal = error_answer(nullptr, -3, std::string("Invalid JSON: ") + e.what());
    return read;
  }
  if (!request.is_object()) {
    read.refusal = error_answer(nullptr, -3, "request must be an object");
    return read;
  }
  read.id = request.value("id", Json(nullptr));
  read.method = request.value("method", Json(""));
  if (const auto params = request.find("params"); params != request.end() && params->is_object()) {
    read.params = std::move(*params);
  }
  if (auth_token) {
    const Json given = request.value("auth_token", Json(""));
    // The token is compared as ASCII text; other text is no token a client
    // could have been given, and the connection ends without an answer.
    if (given.is_string() && !is_ascii(given.get_ref<const std::string&>())) {
      read.unanswered = true;
      read.unanswered_reason = "TypeError: comparing strings with non-ASCII characters is not supported";
    } else if (!token_matches(given, *auth_token)) {
      read.refusal = error_answer(read.id, AUTH_ERROR_CODE, "Authentication required");
    }
  }
  return read;
}

bool VornaRpcServer::_send(int fd, const Json& response) {
  std::string line = json_dump(response);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Json VornaRpcServer::State::answer_request(WireRequest& request) {
  try {
    Json result = dispatch(request.method, request.params);
    return Json{{"id", request.id}, {"result", std::move(result)}};
  } catch (const std::exception& e) {
    const std::string shown = request.method.is_string() ? request.method.get<std::string>() : json_dump(request.method);
    rpc_logger()->debug("vorna dispatch error for {}: {}", shown, e.what());
    return error_answer(request.id, -1, e.what());
  }
}

std::optional<Json> VornaRpcServer::State::answer_line(std::string_view line, bool& last) {
  WireRequest request = _read_request(line, auth ? std::optional<std::string_view>(auth_token) : std::nullopt);
  if (request.unanswered) {
    last = true;
    return std::nullopt;
  }
  if (request.refusal) {
    last = true;
    return std::move(*request.refusal);
  }
  return answer_request(request);
}

namespace {

bool is_control_verb(const Json& method) {
  if (!method.is_string()) return false;
  const auto& name = method.get_ref<const std::string&>();
  return name == "ping" || name == "sdk_status" || name == "shutdown";
}

}  // namespace

void VornaRpcServer::State::handle_conn(int raw_fd, std::uint64_t pending_id, SteadyTime accepted_at) noexcept {
  set_thread_name("vorna-rpc-conn");
  UniqueFd conn(raw_fd);
  // Leaves the registry before the descriptor closes (members end in
  // reverse order), so an eviction never shuts down a reused descriptor.
  struct PendingPlace {
    State& state;
    std::uint64_t id;
    bool placed = id != 0;  // its entry is in the registry, unless evicted
    bool returned = false;  // its buffer left the pending allowance
    ~PendingPlace() {
      if (placed) state.release_pending(id);
      if (!returned) state.pending_buffer_returned(id);
    }
  } pending_place{*this, pending_id};
  const SteadyTime first_deadline =
      accepted_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(std::max(0.0, first_request_timeout_s)));
  // Room in the pending allowance is made by closing the largest pending
  // buffer; the registry learns this one's size as it grows.
  struct PendingRoom final : RoomMaker {
    PendingPlace& place;
    SteadyTime deadline;
    PendingRoom(PendingPlace& p, SteadyTime d) : place(p), deadline(d) {}
    bool make_room(std::size_t held, std::size_t) override {
      return place.placed && place.state.make_pending_room(place.id, held, deadline);
    }
    void grown(std::size_t capacity) override {
      if (place.placed) place.state.set_pending_bytes(place.id, capacity);
    }
    // Follows the first line for the token: a connection that shows it
    // is the owner's and leaves the pending places and allowance at once,
    // so that no flood of token-less lines can crowd its request out.
    std::optional<FirstLineTokenScan> scan;
    LineBuffer* buf = nullptr;
    BufferCharge* charge = nullptr;
    bool owner = false;
    Received received(std::string_view bytes) override {
      if (!scan || owner || scan->feed(bytes) != FirstLineTokenScan::Verdict::MATCHED) return Received::PENDING;
      State& state = place.state;
      // When the clients' buffers leave no room for it now, it stays
      // pending and is read as any other first line.
      if (!charge->move_to(state.buffered, state.max_buffered_bytes, 0, buf->capacity())) return Received::PENDING;
      const bool was_placed = std::exchange(place.placed, false);
      if (!was_placed || !state.release_pending(place.id)) return Received::ENDED;  // evicted: shut down already
      place.returned = true;
      state.pending_buffer_returned(place.id);
      owner = true;
      return Received::OWNER;
    }
  } pending_room{pending_place, first_deadline};
  if (auth && pending_id != 0) pending_room.scan.emplace(auth_token);
  // Past the first request: counted in `connections`, or on the control
  // reserve while it asks for control verbs only.
  enum class Place { PENDING, CLIENT, CONTROL } place = Place::PENDING;
  std::size_t peak = 0;
  try {
    set_socket_timeout(conn.get(), idle_timeout_s);
    // Until its token checks, the connection draws on the pending allowance.
    BufferCharge charge(pending_buffered, max_pending_buffered_bytes, PENDING_RESERVE_BYTES);
    LineBuffer buf;
    pending_room.buf = &buf;
    pending_room.charge = &charge;
    // The first line is read also after a stop: it was on its way already.
    for (bool first = true; first || !stop_event.is_set(); first = false) {
      std::size_t line_size = 0;
      const LineEnd end = place != Place::PENDING ? read_line_within(conn.get(), buf, line_size, charge)
                                                  : read_line_within(conn.get(), buf, line_size, charge,
                                                                     first_deadline, idle_timeout_s, &pending_room);
      peak = std::max(peak, charge.peak());
      if (end == LineEnd::OVER_ALLOWANCE) log_buffer_refusal();
      if (end != LineEnd::LINE) break;
      // From here its buffer grows no more, and no other's growth closes
      // it: reading a long line takes a while, and the room it holds comes
      // back once it is read.
      if (pending_place.placed && !pending_line_in(pending_place.id, buf.capacity())) break;

      WireRequest request = _read_request(std::string_view(buf.data(), line_size),
                                          auth ? std::optional<std::string_view>(auth_token) : std::nullopt);
      drop_line(buf, line_size, charge);
      if (pending_place.placed) pending_buffer_shrunk(pending_place.id, buf.capacity());
      if (request.unanswered) {
        report_unanswered(request.unanswered_reason);
        break;
      }
      if (request.refusal) {
        // A refused line is answered and ends the connection; a pending
        // one keeps its pending place meanwhile.
        if (_send(conn.get(), *request.refusal)) close_after_refusal(conn.get());
        break;
      }
      if (place == Place::PENDING) {
        // Evicted while its line came in: the socket is shut down already.
        // An owner's connection left the registry when its token showed.
        if (!pending_room.owner) {
          pending_place.placed = false;
          if (!release_pending(pending_place.id)) break;
        }
        if (admit_connection()) {
          place = Place::CLIENT;
        } else if (is_control_verb(request.method) && admit_control()) {
          place = Place::CONTROL;
        } else {
          break;
        }
        // From here on its buffer is a client's (an owner's is already).
        if (!pending_room.owner) {
          if (!charge.move_to(buffered, max_buffered_bytes, 0, buf.capacity())) {
            LineBuffer smaller(buf.begin(), buf.end());
            buf.swap(smaller);
            if (!charge.move_to(buffered, max_buffered_bytes, 0, buf.capacity())) {
              log_buffer_refusal();
              break;
            }
          }
          pending_place.returned = true;
          pending_buffer_returned(pending_place.id);
        }
      } else if (place == Place::CONTROL && !is_control_verb(request.method)) {
        // A client on the reserve that wants more needs a client place.
        if (!admit_connection()) break;
        release_control();
        place = Place::CLIENT;
      }
      {
        const Json answer = answer_request(request);
        if (!_send(conn.get(), answer)) break;
      }
      heap_trimmer().trim_if_grown();
    }
  } catch (...) {
    report_thread_failure("vorna-rpc-conn", current_failure());
  }
  if (place == Place::CLIENT) release_connection();
  if (place == Place::CONTROL) release_control();
  // What a large request left with the heap (its parsed form, its answer)
  // goes back to the system too.
  if (peak >= TRIM_AFTER_BYTES) ::malloc_trim(0);
}

}  // namespace vorna::server
