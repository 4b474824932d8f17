#include "vorna/server/rpc.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "wire_client.h"

namespace vorna::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vorna::testing::RawWireClient;
using vorna::testing::TempDir;

// Records every verb call with its arguments as received; "sdk_show" fails,
// "sdk_search" blocks until released.
class FakeEngine final : public WireEngine {
 public:
  struct Call {
    std::string verb;
    Json args;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Call> calls;
  int initialize_calls = 0;
  bool release_search = false;
  bool search_entered = false;
  Json status_answer = Json{{"node_count", 3}, {"edge_count", 1}};

  std::vector<Call> recorded() {
    std::lock_guard guard(mutex);
    return calls;
  }
  void release() {
    {
      std::lock_guard guard(mutex);
      release_search = true;
    }
    cv.notify_all();
  }
  void wait_search_entered() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return search_entered; });
  }

  void initialize() override {
    std::lock_guard guard(mutex);
    ++initialize_calls;
  }
  Json record(std::string verb, Json args) {
    std::lock_guard guard(mutex);
    calls.push_back({verb, args});
    return Json{{"verb", verb}, {"args", args}};
  }
  Json sdk_remember(const Json& a, const Json& b, const Json& c, const Json& d, const Json& e, const Json& f,
                    const Json& g, const Json& h) override {
    return record("remember", Json::array({a, b, c, d, e, f, g, h}));
  }
  Json sdk_remember_batch(const Json& items) override { return record("remember_batch", Json::array({items})); }
  Json sdk_recall(const Json& q, const Json& l, const Json& a) override {
    return record("recall", Json::array({q, l, a}));
  }
  Json sdk_show(const Json&) override { throw InvalidValueError("show broke: caf\xc3\xa9"); }
  Json sdk_search(const Json& p, const Json& c, const Json& l) override {
    {
      std::unique_lock lock(mutex);
      search_entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release_search; });
    }
    return record("search", Json::array({p, c, l}));
  }
  Json sdk_retract(const Json& n, const Json& r) override { return record("retract", Json::array({n, r})); }
  Json sdk_forget(const Json& n, const Json& r, const Json& c) override {
    return record("forget", Json::array({n, r, c}));
  }
  Json sdk_supersede(const Json& p, const Json& s) override { return record("supersede", Json::array({p, s})); }
  Json sdk_connect(const Json& s, const Json& t, const Json& r) override {
    return record("connect", Json::array({s, t, r}));
  }
  Json sdk_status() override {
    std::lock_guard guard(mutex);
    return status_answer;
  }
  Json sdk_nodes(const Json& f, const Json& l, const Json&) override { return record("nodes", Json::array({f, l})); }
  Json sdk_bulk_load(const Json& s) override { return record("bulk_load", Json::array({s})); }
};

class RpcServerTest : public ::testing::Test {
 protected:
  TempDir _dir;
  std::shared_ptr<FakeEngine> _engine = std::make_shared<FakeEngine>();
  std::unique_ptr<VornaRpcServer> _server;

  void start(bool auth = true, double idle_timeout_s = KEEPALIVE_IDLE_S) {
    RpcServerOptions options;
    options.auth = auth;
    options.idle_timeout_s = idle_timeout_s;
    start_with(options);
  }
  void start_with(RpcServerOptions options) {
    options.discovery_dir = (_dir / "runtime").string();
    _server = std::make_unique<VornaRpcServer>(_engine, options);
    _server->start();
  }
  // Waits (at most a minute) until `done` holds; whether it does.
  template <class Done>
  static bool eventually(Done&& done) {
    for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  }
  // A ping request padded to `size` bytes, without its line feed.
  std::string padded_ping(std::size_t size) {
    const std::string text = json_dump(request("ping"));
    const std::string head = text.substr(0, text.size() - 1) + ", \"pad\": \"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  }
  void TearDown() override {
    if (_server) _server->stop();
  }
  Json request(const std::string& method, Json params = Json::object(), Json id = 1) {
    Json r = Json::object();
    r["id"] = id;
    r["method"] = method;
    r["params"] = std::move(params);
    r["auth_token"] = _server->auth_token();
    return r;
  }
  std::string line(const std::string& method, Json id = 1) { return json_dump(request(method, {}, id)) + "\n"; }
};

TEST_F(RpcServerTest, FramingServesEveryCompleteLineInOrder) {
  start();
  RawWireClient client(_server->port());
  // Two lines in one send, the second with CR LF, then an unfinished third.
  client.send(line("ping", 1) + json_dump(request("ping", {}, 2)) + "\r\n" + "{\"id\": 3, \"meth");
  EXPECT_EQ(client.read_json()["id"], 1);
  const Json second = client.read_json();
  EXPECT_EQ(second["id"], 2);
  EXPECT_EQ(second["result"]["alive"], true);
  EXPECT_EQ(second["result"]["pid"], static_cast<std::int64_t>(::getpid()));
  client.shutdown_write();
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(RpcServerTest, ABadLineIsAnsweredThenTheConnectionCloses) {
  start();
  struct Case {
    std::string bytes;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"\n", "Invalid JSON: "},
      {"\xff\n", "Invalid JSON: "},
      {"\xef\xbb\xbf{\"method\": \"ping\"}\n", "Invalid JSON: "},
      {"{\"method\": \"ping\"} x\n", "Invalid JSON: "},
      {"{\"params\": " + std::string(513, '[') + std::string(513, ']') + "}\n", "Invalid JSON: "},
      {"[1]\n", "request must be an object"},
      {"3\n", "request must be an object"},
      {"\"x\"\n", "request must be an object"},
      {"null\n", "request must be an object"},
      {"true\n", "request must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(c.bytes));
    RawWireClient client(_server->port());
    client.send(c.bytes + line("ping"));  // never answered
    const Json answer = client.read_json();
    EXPECT_EQ(answer["id"], nullptr);
    EXPECT_EQ(answer["error"]["code"], -3);
    EXPECT_THAT(answer["error"]["message"].get<std::string>(), StartsWith(c.message_prefix));
    EXPECT_EQ(answer.begin().key(), "id");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST_F(RpcServerTest, EveryRequestMustCarryTheToken) {
  start();
  std::string upper = _server->auth_token();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Json token;  // null: member left out
    std::string method;
    Json id;
  };
  const Case cases[] = {
      {"absent", nullptr, "ping", 7},
      {"a number", 12, "ping", "seven"},
      {"wrong", std::string(64, 'a'), "ping", nullptr},
      {"other case", upper, "ping", 7},
      {"unknown method, wrong token", "nope", "no_such_method", 7},
      {"shutdown without token", nullptr, "shutdown", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWireClient client(_server->port());
    Json r = Json{{"id", c.id}, {"method", c.method}};
    if (!c.token.is_null()) r["auth_token"] = c.token;
    client.send(json_dump(r) + "\n" + line("ping"));
    const Json answer = client.read_json();
    EXPECT_EQ(answer, (Json{{"id", c.id}, {"error", {{"code", -4}, {"message", "Authentication required"}}}}));
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_FALSE(_server->stopped());
  RawWireClient fresh(_server->port());
  EXPECT_EQ(fresh.call(request("ping"))["result"]["engine"], "vorna");
}

// A token that is text outside ASCII is no token a client was given: the
// connection ends without an answer (reported on standard error once),
// and the server goes on.
TEST_F(RpcServerTest, ANonAsciiTokenEndsTheConnectionUnanswered) {
  start();
  ::testing::internal::CaptureStderr();
  const std::string cases[] = {
      "{\"id\": 7, \"method\": \"ping\", \"auth_token\": \"caf\xc3\xa9\"}\n",
      "{\"id\": 7, \"method\": \"no_such_method\", \"auth_token\": \"caf\\u00e9\"}\n",
      "{\"id\": 7, \"method\": \"ping\", \"auth_token\": \"" + std::string(63, 'a') + "\xc3\xa9\"}\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    RawWireClient client(_server->port());
    client.send(bytes + line("ping"));
    EXPECT_FALSE(client.read_line().has_value());
    EXPECT_TRUE(client.closed_by_server());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Exception in thread vorna-rpc-conn: TypeError: comparing strings with non-ASCII"));
  EXPECT_EQ(err.find("Exception in thread"), err.rfind("Exception in thread")) << err;
  RawWireClient fresh(_server->port());
  EXPECT_EQ(fresh.call(request("ping"))["result"]["engine"], "vorna");
  // Without auth the member is not read at all.
  bool last = false;
  VornaRpcServer open_server(_engine, RpcServerOptions{.auth = false});
  const auto answer = open_server._answer_line(cases[0].substr(0, cases[0].size() - 1), last);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["alive"], true);
  EXPECT_FALSE(last);
}

TEST_F(RpcServerTest, WithoutAuthTheTokenIsIgnored) {
  start(/*auth=*/false);
  EXPECT_EQ(_server->auth_token(), "");
  RawWireClient client(_server->port());
  EXPECT_EQ(client.call(Json{{"method", "ping"}, {"auth_token", 5}})["result"]["alive"], true);
}

TEST_F(RpcServerTest, MethodErrorsKeepTheConnectionOpen) {
  start();
  RawWireClient client(_server->port());
  Json no_method = request("x");
  no_method.erase("method");
  EXPECT_EQ(client.call(no_method)["error"],
            (Json{{"code", -1}, {"message", "Unknown method: '' (Vorna serves the locked 11-verb surface)"}}));
  EXPECT_EQ(client.call(request("Ping"))["error"]["message"],
            "Unknown method: 'Ping' (Vorna serves the locked 11-verb surface)");
  EXPECT_EQ(client.call(request("sdk_show", {{"node_id", "abc"}}, 9)),
            (Json{{"id", 9}, {"error", {{"code", -1}, {"message", "show broke: caf\xc3\xa9"}}}}));
  EXPECT_EQ(client.call(request("ping"))["result"]["alive"], true);
}

TEST_F(RpcServerTest, AnswersAreOneAsciiLineAndEchoTheId) {
  start();
  RawWireClient client(_server->port());
  const std::string big = "1234567890123456789012345";
  client.send("{\"id\": " + big + ", \"method\": \"ping\", \"auth_token\": \"" + _server->auth_token() + "\"}\n");
  const auto raw = client.read_line();
  ASSERT_TRUE(raw.has_value());
  EXPECT_THAT(*raw, StartsWith("{\"id\": " + big + ", \"result\": {\"alive\": true, \"pid\": "));
  for (const Json& id : {Json("text"), Json{{"a", Json::array({1, 2.5})}}, Json(nullptr)}) {
    EXPECT_EQ(client.call(request("ping", {}, id))["id"], id);
  }
  client.send(json_dump(request("sdk_show", {}, 1)) + "\n");
  const auto shown = client.read_line();
  ASSERT_TRUE(shown.has_value());
  EXPECT_THAT(*shown, HasSubstr("caf\\u00e9"));
}

TEST_F(RpcServerTest, ParametersReachTheEngineAsSent) {
  start();
  _engine->release();
  RawWireClient client(_server->port());
  struct Case {
    std::string method;
    Json params;
    std::string verb;
    Json args;
  };
  const Case cases[] = {
      {"sdk_recall", nullptr, "recall", {"", 5, ""}},
      {"sdk_recall", Json::array({1}), "recall", {"", 5, ""}},
      {"sdk_recall", {{"query", "q"}, {"limit", "5"}, {"auth_token", "x"}}, "recall", {"q", "5", ""}},
      {"sdk_remember", {{"content", nullptr}}, "remember", {nullptr, "", "user", "", nullptr, "", "", ""}},
      {"sdk_remember", {{"content", "c"}, {"confidence", 0.5}}, "remember", {"c", "", "user", "", 0.5, "", "", ""}},
      {"sdk_remember_batch", Json::object(), "remember_batch", {Json::array()}},
      {"sdk_search", {{"case_sensitive", "false"}}, "search", {"", "false", 20}},
      {"sdk_retract", {{"node_id", 5}}, "retract", {5, ""}},
      {"sdk_forget", {{"cascade", nullptr}}, "forget", {"", "", nullptr}},
      {"sdk_supersede", 3, "supersede", {"", ""}},
      {"sdk_connect", Json::object(), "connect", {"", "", "semantic"}},
      {"sdk_nodes", Json::object(), "nodes", {"", 20}},
      {"bulk_load", Json::object(), "bulk_load", {"status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + json_dump(c.params));
    Json r = request(c.method);
    r["params"] = c.params;
    const Json answer = client.call(r);
    EXPECT_EQ(answer["result"], (Json{{"verb", c.verb}, {"args", c.args}}));
  }
}

TEST_F(RpcServerTest, StatusGetsTheProtocolMembersUnlessItFailed) {
  start();
  RawWireClient client(_server->port());
  EXPECT_EQ(json_dump(client.call(request("sdk_status"))["result"]),
            "{\"node_count\": 3, \"edge_count\": 1, \"memsdk_protocol_version\": \"2.3\", \"engine\": \"vorna\"}");
  _engine->status_answer = Json{{"error", nullptr}, {"error_type", "backend_error"}};
  EXPECT_EQ(client.call(request("sdk_status"))["result"], _engine->status_answer);
}

// The server's end, in this process, of the connection `client_fd` made.
int server_end_of(int client_fd);

// Waits until every byte `client_fd` sent has been read by the server's
// socket `server_fd`: nothing left in the client's send queue, nothing
// unread on the server's side.
bool all_read_by_server(int client_fd, int server_fd) {
  for (int i = 0; i < 6000; ++i) {
    int unsent = 0;
    int unread = 0;
    if (::ioctl(client_fd, SIOCOUTQ, &unsent) != 0 || ::ioctl(server_fd, FIONREAD, &unread) != 0) return false;
    if (unsent == 0 && unread == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The limit is tested before each receive: a buffer of exactly the limit
// still takes one more chunk, and a line feed in it is served.
TEST_F(RpcServerTest, LineLimitCountsBufferedBytes) {
  start();
  struct Case {
    const char* name;
    std::size_t after_pause;  // bytes sent once the server holds exactly the limit, the line feed last
    bool served;
  };
  const Case cases[] = {
      {"only the line feed", 1, true},
      {"a whole chunk ending in the line feed", RECV_CHUNK, true},
      {"one byte more than a chunk", RECV_CHUNK + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWireClient client(_server->port());
    const std::string text = padded_ping(MAX_REQUEST_SIZE + c.after_pause - 1) + "\n";
    client.send(std::string_view(text).substr(0, MAX_REQUEST_SIZE));
    ASSERT_TRUE(all_read_by_server(client.fd(), server_end_of(client.fd())));
    client.send(std::string_view(text).substr(MAX_REQUEST_SIZE));
    if (c.served) {
      EXPECT_EQ(client.read_json()["result"]["alive"], true);
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
    client.close();
    ASSERT_TRUE(eventually([&] { return _server->connection_count() == 0 && _server->pending_count() == 0; }));
  }
  // One byte more than the limit without a line feed: closed without an
  // answer, although the client keeps its side open.
  RawWireClient client(_server->port());
  client.send(std::string(MAX_REQUEST_SIZE + 1, ' '));
  EXPECT_TRUE(client.closed_by_server());
}

// Beyond the connection limit a client is closed unanswered, the refusal
// logged once; those admitted are served, and a slot that frees is reused.
// The control verbs are served beyond the limit from a small reserve.
TEST_F(RpcServerTest, ConnectionsBeyondTheLimitAreClosedUnanswered) {
  RpcServerOptions options;
  options.max_connections = 3;
  start_with(options);
  LogCapture capture;
  std::vector<std::unique_ptr<RawWireClient>> admitted;
  for (int i = 0; i < 3; ++i) {
    admitted.push_back(std::make_unique<RawWireClient>(_server->port()));
    EXPECT_EQ(admitted.back()->call(request("sdk_nodes"))["result"]["verb"], "nodes");
  }
  // Counted at their first request: one beyond the limit is closed then.
  for (int i = 0; i < 2; ++i) {
    RawWireClient beyond(_server->port());
    beyond.send(line("sdk_nodes"));
    EXPECT_TRUE(beyond.closed_by_server());
  }
  int logged = 0;
  for (const auto& message : capture.messages()) logged += message.find("refusing connections beyond 3") == 0;
  EXPECT_EQ(logged, 1);

  // The control verbs have places of their own, and those only.
  std::vector<std::unique_ptr<RawWireClient>> control;
  for (const char* verb : {"ping", "sdk_status", "ping", "ping"}) {
    control.push_back(std::make_unique<RawWireClient>(_server->port()));
    EXPECT_TRUE(control.back()->call(request(verb)).contains("result")) << verb;
  }
  ASSERT_EQ(static_cast<std::int64_t>(control.size()), CONTROL_RESERVE);
  EXPECT_EQ(_server->connection_count(), 3 + CONTROL_RESERVE);
  RawWireClient past_reserve(_server->port());
  past_reserve.send(line("ping"));
  EXPECT_TRUE(past_reserve.closed_by_server());
  // One on the reserve that asks for more needs a client place.
  control.back()->send(line("sdk_nodes"));
  EXPECT_TRUE(control.back()->closed_by_server());
  EXPECT_EQ(control.front()->call(request("ping"))["result"]["alive"], true);

  EXPECT_EQ(admitted[0]->call(request("ping"))["result"]["alive"], true);
  admitted[0]->close();
  ASSERT_TRUE(eventually([&] { return _server->connection_count() == 2 + CONTROL_RESERVE - 1; }));
  RawWireClient next(_server->port());
  EXPECT_EQ(next.call(request("sdk_nodes"))["result"]["verb"], "nodes");
}

// Connections that never send a request cannot keep the owner out: they
// have places of their own, and when those are full the one that waited
// longest is closed for the newcomer. A client past its first request is
// never displaced by them.
TEST_F(RpcServerTest, SilentConnectionsNeverKeepTheOwnerOut) {
  RpcServerOptions options;
  options.max_connections = 2;
  options.max_silent_connections = 4;
  options.first_request_timeout_s = 600;  // nothing here waits for the deadline
  start_with(options);
  LogCapture capture;
  RawWireClient owner(_server->port());
  EXPECT_EQ(owner.call(request("ping"))["result"]["alive"], true);
  std::vector<std::unique_ptr<RawWireClient>> silent;
  for (int i = 0; i < 80; ++i) silent.push_back(std::make_unique<RawWireClient>(_server->port()));
  ASSERT_TRUE(eventually([&] { return silent[75]->closed_by_server(); }));

  RawWireClient second(_server->port());
  EXPECT_EQ(second.call(request("ping"))["result"]["alive"], true);
  EXPECT_EQ(owner.call(request("ping"))["result"]["alive"], true);
  EXPECT_EQ(_server->connection_count(), 2);
  EXPECT_LE(_server->pending_count(), 4);
  // The newest silent connections keep their places, and one that speaks
  // late is served in its place.
  for (std::size_t i = 77; i < 80; ++i) {
    pollfd waiting{silent[i]->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << i;
  }
  EXPECT_EQ(silent[79]->call(request("ping"))["result"]["alive"], true);
  int logged = 0;
  for (const auto& message : capture.messages()) {
    logged += message.find("every place for connections before their first request is taken (4 that sent nothing") == 0;
  }
  EXPECT_EQ(logged, 1);
}

// Connections that sent a fragment of a line and stall hold the places of
// those that read a first line. A newcomer is never the one refused for
// them: the one that took its place first is closed, whatever the flood.
TEST_F(RpcServerTest, StalledFirstLinesGiveTheirPlacesToNewcomers) {
  RpcServerOptions options;
  options.max_pending_connections = 2;
  options.first_request_timeout_s = 600;
  start_with(options);
  struct Case {
    const char* name;
    std::string fragment;
  };
  const Case cases[] = {
      {"one byte", "{"},
      {"just under the reserve", std::string(65000, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<RawWireClient>> stalled;
    for (int i = 0; i < 2; ++i) {
      stalled.push_back(std::make_unique<RawWireClient>(_server->port()));
      stalled.back()->send(c.fragment);
    }
    ASSERT_TRUE(eventually([&] { return _server->pending_count() == 2; }));
    RawWireClient owner(_server->port());
    EXPECT_EQ(owner.call(request("ping"))["result"]["alive"], true);
    EXPECT_TRUE(stalled[0]->closed_by_server());
    // The other one still has its place and is served when its line ends.
    stalled[1]->send("\n" + line("ping"));
    EXPECT_EQ(stalled[1]->read_json()["error"]["code"], -3);
    owner.close();
    ASSERT_TRUE(eventually([&] { return _server->pending_count() == 0 && _server->connection_count() == 0; }));
  }
}

// A new connection must complete its first request line by the deadline,
// however it trickles in; a client past its first request may take its
// time with the next one (the idle time-out still applies to each byte).
TEST_F(RpcServerTest, TheFirstRequestHasADeadline) {
  RpcServerOptions options;
  options.first_request_timeout_s = 0.5;
  start_with(options);
  struct Case {
    const char* name;
    std::string trickle;  // sent a byte at a time, 50 ms apart, until the server closes
  };
  const Case cases[] = {
      {"silent", ""},
      {"a request a byte at a time", line("ping")},
      {"bytes without a line feed", std::string(400, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawWireClient slow(_server->port());
    bool closed = false;
    for (std::size_t i = 0; i < 200 && !closed; ++i) {
      pollfd p{slow.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        closed = slow.closed_by_server();
        break;
      }
      if (i < c.trickle.size()) {
        try {
          slow.send(c.trickle.substr(i, 1));
        } catch (const Error&) {
          closed = true;
        }
      }
    }
    EXPECT_TRUE(closed);
  }
  ASSERT_TRUE(eventually([&] { return _server->pending_count() == 0; }));

  RawWireClient owner(_server->port());
  EXPECT_EQ(owner.call(request("ping"))["result"]["alive"], true);
  const std::string next = line("ping", 2);
  for (char ch : next) {
    owner.send(std::string(1, ch));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 / static_cast<int>(next.size()) + 1));
  }
  EXPECT_EQ(owner.read_json()["id"], 2);
}

// The clients' buffers share one allowance: a client that would take them
// past it is closed unanswered, the others are served. Connections whose
// token is not checked yet draw on an allowance of their own, beyond a
// small reserve each, and never on the clients'.
TEST_F(RpcServerTest, BufferedBytesAreCappedAcrossConnections) {
  RpcServerOptions options;
  options.max_buffered_bytes = 300 * 1024;
  options.max_pending_buffered_bytes = 256 * 1024;
  start_with(options);
  LogCapture capture;
  const auto client = [&] {
    auto c = std::make_unique<RawWireClient>(_server->port());
    EXPECT_EQ(c->call(request("ping"))["result"]["alive"], true);
    return c;
  };
  const auto refused = [](RawWireClient& c, std::size_t bytes) {
    try {
      c.send(std::string(bytes, ' '));
    } catch (const Error&) {
      // Closed while sending: the refusal is what is tested.
    }
    return c.closed_by_server();
  };
  auto holding = client();
  auto greedy = client();
  holding->send(padded_ping(200 * 1024));
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() >= 200 * 1024; }));
  EXPECT_TRUE(refused(*greedy, 100 * 1024));
  EXPECT_TRUE(capture.contains("closed a connection without an answer: the connections' buffers would hold more "
                               "than 307200 bytes (262144 before the token is checked)"));

  // Without a token: the first fills the pending allowance. A first line
  // that needs more closes the largest pending buffer, if that is at least
  // as large as its own (so a large first request of the owner's is read
  // beside them), else it is closed itself. Neither keeps the clients'
  // requests out.
  RawWireClient tokenless(_server->port());
  tokenless.send(std::string(200 * 1024, ' '));
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() >= 400 * 1024; }));
  RawWireClient large_first(_server->port());
  large_first.send(padded_ping(200 * 1024) + "\n");
  EXPECT_EQ(large_first.read_json()["result"]["alive"], true);
  EXPECT_TRUE(tokenless.closed_by_server());
  RawWireClient small(_server->port());
  small.send(std::string(100 * 1024, ' '));
  RawWireClient greedier(_server->port());
  greedier.send(std::string(200 * 1024, ' '));
  ASSERT_TRUE(eventually([&] { return _server->pending_count() == 2; }));
  EXPECT_TRUE(refused(greedier, 100 * 1024));
  small.send("\n");
  EXPECT_EQ(small.read_json()["error"]["code"], -3);
  RawWireClient owner(_server->port());
  EXPECT_EQ(owner.call(request("ping"))["result"]["alive"], true);
  RawWireClient owner_request(_server->port());
  owner_request.send(padded_ping(40 * 1024) + "\n");
  EXPECT_EQ(owner_request.read_json()["result"]["alive"], true);

  holding->send("\n");
  EXPECT_EQ(holding->read_json()["result"]["alive"], true);
  tokenless.close();
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() < 1024; }));
}

// Token-less first lines fill the pending allowance, each smaller than the
// owner's large first request. Sent with its token before its parameters,
// even slowly, the owner's request leaves the pending allowance once the
// token shows, is answered, and closes none of them; with its token after
// them it is one more pending line, and there is no room for it.
TEST_F(RpcServerTest, AFirstLineThatShowsTheTokenTakesNoPendingRoom) {
  RpcServerOptions options;
  options.max_pending_buffered_bytes = 200 * 1024;  // three buffers of 128 KiB and 8 KiB more
  start_with(options);
  std::vector<std::unique_ptr<RawWireClient>> tokenless;
  for (int i = 0; i < 3; ++i) {
    tokenless.push_back(std::make_unique<RawWireClient>(_server->port()));
    tokenless.back()->send(std::string(100 * 1024, ' '));
  }
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() >= 3 * 64 * 1024; }));
  const auto large_line = [&](bool token_first) {
    Json line = Json::object();
    line["id"] = 1;
    line["method"] = "ping";
    if (token_first) line["auth_token"] = _server->auth_token();
    line["params"] = Json{{"pad", std::string(600 * 1024, 'p')}};
    if (!token_first) line["auth_token"] = _server->auth_token();
    return json_dump(line) + "\n";
  };
  {
    RawWireClient owner(_server->port());
    const std::string line = large_line(true);
    for (std::size_t at = 0; at < line.size(); at += 64 * 1024) {
      owner.send(std::string_view(line).substr(at, 64 * 1024));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(owner.read_json()["result"]["alive"], true);
  }
  for (auto& client : tokenless) {
    client->send("\n");
    EXPECT_EQ(client->read_json()["error"]["code"], -3);  // still read: none was closed for the owner
  }
  for (int i = 0; i < 3; ++i) {
    tokenless[static_cast<std::size_t>(i)] = std::make_unique<RawWireClient>(_server->port());
    tokenless[static_cast<std::size_t>(i)]->send(std::string(100 * 1024, ' '));
  }
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() >= 3 * 64 * 1024; }));
  RawWireClient late_token(_server->port());
  try {
    late_token.send(large_line(false));
  } catch (const Error&) {
    // Closed while sending: the refusal is what is tested.
  }
  EXPECT_TRUE(late_token.closed_by_server());
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// 200 clients without a token, each sending half a MiB without a line
// feed: none becomes a client, their buffers stay within the pending
// allowance, and the memory goes back once they leave.
TEST_F(RpcServerTest, ManyTokenlessConnectionsHoldBoundedMemoryAndGiveItBack) {
  // Resident memory under a sanitizer's allocator says nothing; the limits still hold there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr bool MEASURED = false;
#else
  constexpr bool MEASURED = true;
#endif
  constexpr std::size_t SENT = 512 * 1024;
  constexpr std::size_t BOUND =
      DEFAULT_MAX_PENDING_BUFFERED_BYTES + static_cast<std::size_t>(DEFAULT_MAX_PENDING_CONNECTIONS) * PENDING_RESERVE_BYTES;
  RpcServerOptions options;
  options.first_request_timeout_s = 600;  // the figures are read while they still wait
  start_with(options);
  {
    RawWireClient warm(_server->port());
    EXPECT_EQ(warm.call(request("ping"))["result"]["alive"], true);
  }
  ASSERT_TRUE(eventually([&] { return _server->connection_count() == 0; }));
  const long before = resident_kib();
  std::vector<std::unique_ptr<RawWireClient>> clients;
  const std::string payload(SENT, 'x');
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<RawWireClient>(_server->port()));
    try {
      clients.back()->send(payload);
    } catch (const Error&) {
      // A client beyond the allowance is closed while it sends.
    }
  }
  // The pending allowance is (nearly) used up, and nothing more.
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() >= DEFAULT_MAX_PENDING_BUFFERED_BYTES - SENT; }))
      << _server->buffered_bytes();
  EXPECT_EQ(_server->connection_count(), 0);
  EXPECT_LE(_server->pending_count(), 2 * DEFAULT_MAX_PENDING_CONNECTIONS);
  EXPECT_LE(_server->buffered_bytes(), DEFAULT_MAX_PENDING_BUFFERED_BYTES);
  const long during = resident_kib();
  if (MEASURED) {
    EXPECT_LT(during - before, static_cast<long>(BOUND / 1024) + 48 * 1024);
  }
  clients.clear();
  ASSERT_TRUE(eventually([&] { return _server->connection_count() == 0 && _server->pending_count() == 0; }));
  ASSERT_TRUE(eventually([&] { return _server->buffered_bytes() == 0; }));
  const long after = resident_kib();
  if (MEASURED) {
    // Most of it is given back; on a loaded machine some stays with the
    // allocator's caches (17 MiB seen once on two busy cores).
    EXPECT_LT(after - before, 20 * 1024) << "before " << before << " KiB, during " << during << " KiB, after "
                                         << after << " KiB";
  }
}

TEST_F(RpcServerTest, AnIdleConnectionIsClosed) {
  start(/*auth=*/true, /*idle_timeout_s=*/0.2);
  RawWireClient client(_server->port());
  client.send("{\"id\": 1");  // half a line, then silence
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(RpcServerTest, APeerThatLeavesBeforeItsAnswerHarmsNobody) {
  start();
  {
    RawWireClient client(_server->port());
    client.send(json_dump(request("sdk_search")) + "\n");
    _engine->wait_search_entered();
    client.close();
  }
  _engine->release();
  // The failed send did not end the process (no SIGPIPE) nor the server.
  RawWireClient other(_server->port());
  EXPECT_EQ(other.call(request("ping"))["result"]["alive"], true);
}

TEST_F(RpcServerTest, DiscoveryFileIsPrivateAndComplete) {
  start();
  const fs::path path = _server->discovery_path();
  EXPECT_EQ(path, _dir / "runtime" / ".vorna_daemon.json");
  const std::string text = vorna::testing::read_file(path);
  EXPECT_EQ(text, "{\"version\": 2, \"host\": \"127.0.0.1\", \"port\": " + std::to_string(_server->port()) +
                      ", \"pid\": " + std::to_string(::getpid()) + ", \"auth_token\": \"" + _server->auth_token() +
                      "\", \"tls_enabled\": false, \"cert_path\": null, \"engine\": \"vorna\"}");
  EXPECT_NE(_server->port(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((_dir / "runtime").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(_dir / "runtime" / ".vorna_daemon.json.tmp"));
  EXPECT_EQ(_engine->initialize_calls, 1);
  EXPECT_EQ(_server->auth_token().size(), 64u);
  EXPECT_EQ(_server->auth_token().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RpcServerTest, NoAuthPublishesANullToken) {
  start(/*auth=*/false);
  EXPECT_EQ(json_parse(vorna::testing::read_file(_server->discovery_path()))["auth_token"], nullptr);
}

TEST_F(RpcServerTest, StopLeavesOpenConnectionsServingOnce) {
  start();
  const int port = _server->port();
  RawWireClient client(port);
  client.send(json_dump(request("sdk_search")) + "\n");
  _engine->wait_search_entered();
  std::thread a([&] { _server->stop(); });
  std::thread b([&] { _server->stop(); });
  a.join();
  b.join();
  EXPECT_TRUE(_server->stopped());
  EXPECT_FALSE(fs::exists(_server->discovery_path()));
  EXPECT_TRUE(RawWireClient::refused(port));
  // The request in progress is still answered; then the connection closes.
  _engine->release();
  EXPECT_EQ(client.read_json()["result"]["verb"], "search");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(RpcServerTest, ShutdownIsAnsweredBeforeThePortCloses) {
  start();
  const int port = _server->port();
  RawWireClient client(port);
  const Json answer = client.call(request("shutdown"));
  EXPECT_EQ(answer["result"], (Json{{"stopping", true}, {"pid", ::getpid()}, {"engine", "vorna"}}));
  ASSERT_TRUE(_server->wait_stopped(10.0));
  _server->stop();  // as the daemon's shutdown steps do; the timer's own stop may still be finishing
  EXPECT_FALSE(fs::exists(_server->discovery_path()));
  EXPECT_TRUE(RawWireClient::refused(port));
}

TEST(RpcServerConstructionTest, PortsTokensAndDefaults) {
  auto engine = std::make_shared<FakeEngine>();
  VornaRpcServer a(engine);
  VornaRpcServer b(engine);
  EXPECT_NE(a.auth_token(), b.auth_token());
  EXPECT_EQ(a.port(), 0);
  EXPECT_EQ(a.discovery_path(), fs::path("data/vorna/runtime/.vorna_daemon.json"));
  RpcServerOptions empty_dir;
  empty_dir.discovery_dir = "";
  EXPECT_EQ(VornaRpcServer(engine, empty_dir).discovery_path(), fs::path("data/vorna/runtime/.vorna_daemon.json"));
  RpcServerOptions text_port;
  text_port.port = "abc";
  EXPECT_THROW(VornaRpcServer(engine, text_port), InvalidValueError);
  EXPECT_EQ(engine->initialize_calls, 0);
}

TEST(RpcServerConstructionTest, PortGivenAsTextIsBound) {
  TempDir dir;
  auto engine = std::make_shared<FakeEngine>();
  // Find a free port, then ask for it as text.
  int free_port;
  {
    RpcServerOptions probe;
    probe.discovery_dir = (dir / "a").string();
    VornaRpcServer server(engine, probe);
    server.start();
    free_port = server.port();
    server.stop();
  }
  RpcServerOptions options;
  options.discovery_dir = (dir / "b").string();
  options.port = std::to_string(free_port);
  VornaRpcServer server(engine, options);
  server.start();
  EXPECT_EQ(server.port(), free_port);
  server.stop();
}

TEST(RpcServerConstructionTest, StartFailsCleanlyWhenThePortIsTaken) {
  TempDir dir;
  auto engine = std::make_shared<FakeEngine>();
  RpcServerOptions first_options;
  first_options.discovery_dir = (dir / "a").string();
  VornaRpcServer first(engine, first_options);
  first.start();
  RpcServerOptions options;
  options.discovery_dir = (dir / "b").string();
  options.port = first.port();
  VornaRpcServer second(engine, options);
  EXPECT_THROW(second.start(), WireServerError);
  EXPECT_FALSE(fs::exists(dir / "b" / ".vorna_daemon.json"));
  second.stop();
  first.stop();
}

// The server's sockets in this process, found by their local port:
// the listening one and every accepted connection.
struct ServerSockets {
  std::vector<int> listening;
  std::vector<int> accepted;
};

ServerSockets sockets_on_port(int port) {
  ServerSockets found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    int listening = 0;
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) continue;
    (listening != 0 ? found.listening : found.accepted).push_back(fd);
  }
  return found;
}

int server_end_of(int client_fd) {
  sockaddr_in client{};
  socklen_t len = sizeof client;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &len) != 0) return -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    len = sizeof peer;
    if (fd != client_fd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == client.sin_port) {
      return fd;
    }
  }
  ADD_FAILURE() << "no server end for the client's port " << ntohs(client.sin_port);
  return -1;
}

TEST_F(RpcServerTest, ListensWithTheSystemBacklogAndAnswersWithoutDelay) {
  start();
  RawWireClient client(_server->port());
  EXPECT_EQ(client.call(request("ping"))["result"]["alive"], true);
  const ServerSockets sockets = sockets_on_port(_server->port());

  ASSERT_FALSE(sockets.listening.empty());
  // A listening socket's TCP_INFO carries its accept backlog; the kernel
  // caps what listen() asks for at net.core.somaxconn.
  int system_cap = SOMAXCONN;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_cap;
  for (int fd : sockets.listening) {
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(static_cast<int>(info.tcpi_sacked), std::min(SOMAXCONN, system_cap));
  }
  ASSERT_EQ(sockets.accepted.size(), 1u);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(sockets.accepted[0], IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
}

TEST(RpcServerConstructionTest, ListeningIsLogged) {
  TempDir dir;
  LogCapture capture;
  RpcServerOptions options;
  options.discovery_dir = (dir / "r").string();
  options.auth = false;
  VornaRpcServer server(std::make_shared<FakeEngine>(), options);
  server.start();
  server.stop();
  EXPECT_TRUE(capture.contains("VornaRpcServer listening on 127.0.0.1:" + std::to_string(server.port()) +
                               " (auth=False, discovery=" + (dir / "r" / ".vorna_daemon.json").string() + ")"));
}

// ---- the places of connections before their first request, on a clock of the test's own ----

using Clock = PendingPlaces::Clock;

Clock::time_point at_ms(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

PendingPlaces::Entry entry(std::uint64_t id, int ms, std::size_t bytes = 0) {
  return {id, static_cast<int>(id), at_ms(ms), bytes};
}

std::vector<std::uint64_t> ids_of(const std::deque<PendingPlaces::Entry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.id);
  return ids;
}

// A full set of places never refuses: the one placed first gives its place
// up, however short a time it held it.
TEST(PendingPlacesTest, TheFirstPlacedGivesItsPlaceUpToANewcomer) {
  PendingPlaces places(2);
  EXPECT_FALSE(places.admit(entry(1, 0)).has_value());
  EXPECT_FALSE(places.admit(entry(2, 1)).has_value());
  EXPECT_TRUE(places.full());
  EXPECT_EQ(places.admit(entry(3, 2))->id, 1u);
  EXPECT_EQ(ids_of(places.entries()), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(places.take(3)->id, 3u);
  EXPECT_FALSE(places.take(3).has_value());
  // An entry placed earlier than those held is kept in that order.
  EXPECT_FALSE(places.admit(entry(9, 0)).has_value());
  EXPECT_EQ(ids_of(places.entries()), (std::vector<std::uint64_t>{9, 2}));
}

// Room in the buffer allowance is taken from the largest buffer, and only
// from one at least as large as the grower's.
TEST(PendingPlacesTest, TheLargestBufferGivesWayOnlyToOneAsLarge) {
  PendingPlaces places(8);
  places.admit(entry(1, 0, 4096));
  places.admit(entry(2, 1, 1 << 20));
  places.admit(entry(3, 2, 1 << 20));
  places.admit(entry(4, 3, 1 << 18));
  places.set_bytes(4, 1 << 19);
  places.set_bytes(99, 1);  // not here: nothing changes
  struct Case {
    const char* name;
    std::uint64_t grower;
    std::size_t held;
    std::optional<std::uint64_t> taken;
  };
  const Case cases[] = {
      {"larger than every other", 2, 2 << 20, std::nullopt},
      {"of equal ones, the first placed", 4, 1 << 19, 2},
      {"the grower itself is never taken", 3, 1 << 19, 4},
      {"the next largest", 1, 4096, 3},
      {"nothing as large is left", 1, 8192, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto taken = places.take_largest(c.grower, c.held);
    ASSERT_EQ(taken.has_value(), c.taken.has_value());
    if (taken) {
      EXPECT_EQ(taken->id, *c.taken);
    }
  }
  EXPECT_EQ(ids_of(places.entries()), (std::vector<std::uint64_t>{1}));
}

// Room for a grower comes from the largest buffer whose line is still
// coming in. A whole line is spared (it is read next, and its room comes
// back then); while room is on its way back the grower waits; only when
// none is coming is the grower itself closed.
TEST(PendingPlacesTest, AGrowerWaitsForRoomOnItsWayBackAndSparesWholeLines) {
  using Step = PendingPlaces::RoomStep;
  constexpr std::size_t FREE = 64 * 1024;
  PendingPlaces places(8, FREE);
  places.admit(entry(1, 0, 1 << 20));  // a whole line, read next
  ASSERT_TRUE(places.set_line_in(1));
  places.admit(entry(2, 1, 1 << 20));
  places.admit(entry(3, 2, 1 << 19));
  places.admit(entry(4, 3, 1 << 19));
  places.admit(entry(5, 4, FREE));
  EXPECT_FALSE(places.set_line_in(99));
  // Before each row's question: nothing, an entry taken out (its line
  // read, or ended), or a taken one's buffer given back.
  enum class Before { NOTHING, TAKE, RETURNED };
  struct Row {
    const char* name;
    Before before;
    std::uint64_t subject;
    std::uint64_t grower;
    std::size_t held;
    Step step;
    std::optional<std::uint64_t> victim;
  };
  const Row rows[] = {
      {"the largest still coming in, not the whole line", Before::NOTHING, 0, 3, 1 << 19, Step::EVICT, 2},
      {"room taken for another is not back yet", Before::NOTHING, 0, 4, 1 << 19, Step::WAIT, std::nullopt},
      {"once it is back, the next largest", Before::RETURNED, 2, 4, 1 << 19, Step::EVICT, 3},
      {"only a whole line is as large: its room is coming", Before::RETURNED, 3, 4, 1 << 19, Step::WAIT,
       std::nullopt},
      {"the line is read: its buffer is on its way", Before::TAKE, 1, 4, 1 << 19, Step::WAIT, std::nullopt},
      {"nothing is coming: the grower is closed", Before::RETURNED, 1, 4, 1 << 19, Step::CLOSE, std::nullopt},
      {"one that holds only its free bytes brings no room", Before::TAKE, 5, 4, 1 << 19, Step::CLOSE,
       std::nullopt},
      {"a grower taken out itself is closed", Before::NOTHING, 0, 5, FREE, Step::CLOSE, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.before == Before::TAKE) {
      ASSERT_TRUE(places.take(r.subject).has_value());
    }
    if (r.before == Before::RETURNED) places.returned(r.subject);
    const auto room = places.room_for(r.grower, r.held);
    EXPECT_EQ(room.step, r.step);
    ASSERT_EQ(room.victim.has_value(), r.victim.has_value());
    if (room.victim) {
      EXPECT_EQ(room.victim->id, *r.victim);
    }
  }
  EXPECT_EQ(ids_of(places.entries()), (std::vector<std::uint64_t>{4}));
}

// A newcomer takes the place of the first placed whose line is still
// coming in; only when every held line is whole does the first placed go.
TEST(PendingPlacesTest, AWholeLineKeepsItsPlaceAgainstNewcomers) {
  PendingPlaces places(2);
  places.admit(entry(1, 0));
  places.admit(entry(2, 1));
  ASSERT_TRUE(places.set_line_in(1));
  EXPECT_EQ(places.admit(entry(3, 2))->id, 2u);
  ASSERT_TRUE(places.set_line_in(3));
  EXPECT_EQ(places.admit(entry(4, 3))->id, 1u);
  EXPECT_EQ(ids_of(places.entries()), (std::vector<std::uint64_t>{3, 4}));
}

SilentConnections::Limits silent_limits(std::int64_t places) {
  SilentConnections::Limits limits;
  limits.places = places;
  limits.deadline = std::chrono::milliseconds(4000);
  return limits;
}

// A flood of silent connections turns the places over oldest first; one
// that speaks leaves, and the rest go at their deadline.
TEST(SilentConnectionsTest, AFloodTurnsThePlacesOverOldestFirst) {
  SilentConnections silent(silent_limits(3));
  std::vector<int> closed;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    if (const auto evicted = silent.admit(entry(id, static_cast<int>(id)))) closed.push_back(evicted->fd);
  }
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(silent.size(), 3u);
  EXPECT_EQ(silent.evicted(), 5u);
  EXPECT_EQ(silent.next_expiry(), at_ms(6 + 4000));

  EXPECT_EQ(silent.take(7)->id, 7u);
  EXPECT_FALSE(silent.take(7).has_value());
  EXPECT_FALSE(silent.take(1).has_value());
  EXPECT_FALSE(silent.admit(entry(9, 9)).has_value());  // the freed place
  EXPECT_TRUE(silent.expire(at_ms(6 + 3999)).empty());
  std::vector<std::uint64_t> expired;
  for (const auto& e : silent.expire(at_ms(8 + 4000))) expired.push_back(e.id);
  EXPECT_EQ(expired, (std::vector<std::uint64_t>{6, 8}));
  EXPECT_EQ(silent.next_expiry(), at_ms(9 + 4000));
  EXPECT_EQ(silent.take(9)->id, 9u);
  EXPECT_EQ(silent.size(), 0u);
  EXPECT_FALSE(silent.next_expiry().has_value());
}


// The scan's verdict on each line, fed whole and fed in two pieces cut at
// every byte, and fed one byte at a time: where the bytes are cut never
// changes what it sees.
TEST(FirstLineTokenScanTest, FindsATopLevelTokenWhereverTheLineIsCut) {
  using Verdict = FirstLineTokenScan::Verdict;
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string line;
    Verdict verdict;  // once all of it is in
  };
  const Case cases[] = {
      {R"({"id": 1, "method": "ping", "auth_token": "0123456789abcdef", "params": {"pad": "xxxx"}})", Verdict::MATCHED},
      {R"({"auth_token":"0123456789abcdef")", Verdict::MATCHED},  // known before the line ends
      {R"( { "id" : [1, {"a": "}]\""}], "n": -1.5e3, "t": true, "auth_token" : "0123456789abcdef")",
       Verdict::MATCHED},
      {R"({"id": 1, "params": {"auth_token": "0123456789abcdef"}, "method": "ping")", Verdict::LOOKING},
      {R"({"id": 1, "auth_token": "0123456789abcdeX"})", Verdict::NO},
      {R"({"id": 1, "auth_token": "0123456789abcdef0"})", Verdict::NO},
      {R"({"id": 1, "auth_token": "0123456789abcde"})", Verdict::NO},
      {R"({"id": 1, "auth_token": "\u0030123456789abcdef"})", Verdict::NO},  // escaped: the whole line decides
      {R"({"auth\u005ftoken": "0123456789abcdef", "pad": "x)", Verdict::LOOKING},
      {R"({"auth_tokens": "0123456789abcdef", "pad": "x)", Verdict::LOOKING},
      {R"({"auth_token": 5})", Verdict::NO},
      {R"({"id": 1, "pad": "abc\"auth_token\": \"0123456789abcdef)", Verdict::LOOKING},  // inside a string
      {R"({"id": 1})", Verdict::NO},
      {R"([{"auth_token": "0123456789abcdef"}])", Verdict::NO},
      {"{\"id\": 1,\n\"auth_token\": \"0123456789abcdef\"}", Verdict::NO},  // the line ended first
      {"not json", Verdict::NO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FirstLineTokenScan whole(token);
    EXPECT_EQ(whole.feed(c.line), c.verdict);
    for (std::size_t cut = 0; cut <= c.line.size(); ++cut) {
      FirstLineTokenScan split(token);
      split.feed(std::string_view(c.line).substr(0, cut));
      EXPECT_EQ(split.feed(std::string_view(c.line).substr(cut)), c.verdict) << "cut at " << cut;
    }
    FirstLineTokenScan bytes(token);
    for (const char ch : c.line) bytes.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytes.verdict(), c.verdict);
  }
}

}  // namespace
}  // namespace vorna::server
