// The daemon's wire reader: bytes received on a connection, cut into lines
// as a connection cuts them, each answered as a connection answers it (over
// an engine that echoes its arguments). Nothing escapes, and every answer
// can be sent as one wire line. "@token@" in an input stands for the
// server's bearer token, so inputs reach the methods of a guarded server.
// The same bytes go through the look for the token that a first line gets
// as it arrives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/server/rpc.h"
#include "vorna/server/wire_engine.h"

namespace {

using vorna::Json;
using vorna::server::RpcServerOptions;
using vorna::server::VornaRpcServer;

class EchoEngine final : public vorna::server::WireEngine {
 public:
  void initialize() override {}
  Json sdk_remember(const Json& a, const Json& b, const Json& c, const Json& d, const Json& e, const Json& f,
                    const Json& g, const Json& h) override {
    return Json::array({a, b, c, d, e, f, g, h});
  }
  Json sdk_remember_batch(const Json& items) override { return Json::array({items}); }
  Json sdk_recall(const Json& q, const Json& l, const Json& a) override { return Json::array({q, l, a}); }
  Json sdk_show(const Json& n) override { return Json::array({n}); }
  Json sdk_search(const Json& p, const Json& c, const Json& l) override { return Json::array({p, c, l}); }
  Json sdk_retract(const Json& n, const Json& r) override { return Json::array({n, r}); }
  Json sdk_forget(const Json& n, const Json& r, const Json& c) override { return Json::array({n, r, c}); }
  Json sdk_supersede(const Json& p, const Json& s) override { return Json::array({p, s}); }
  Json sdk_connect(const Json& s, const Json& t, const Json& r) override { return Json::array({s, t, r}); }
  Json sdk_status() override { return Json::object(); }
  Json sdk_nodes(const Json& f, const Json& l, const Json&) override { return Json::array({f, l}); }
  Json sdk_bulk_load(const Json& s) override { return Json::array({s}); }
};

std::unique_ptr<VornaRpcServer> make_server(bool auth) {
  RpcServerOptions options;
  options.auth = auth;
  auto server = std::make_unique<VornaRpcServer>(std::make_shared<EchoEngine>(), options);
  // The real "shutdown" starts the server's stop timer; its answer is all
  // that matters here.
  server->_handlers()["shutdown"] = [](const Json&) { return Json{{"stopping", true}}; };
  return server;
}

void answer_every_line(VornaRpcServer& server, const std::string& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fds[0], bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  std::string buf;
  for (;;) {
    auto [line, rest] = VornaRpcServer::_read_line(fds[1], std::move(buf));
    buf = std::move(rest);
    if (!line) break;
    bool last = false;
    const auto answered = server._answer_line(*line, last);
    // Ends unanswered: only the last line may.
    if (!answered) {
      if (!last) std::abort();
      break;
    }
    const Json& answer = *answered;
    if (!answer.is_object() || !answer.contains("id") || answer.contains("result") == answer.contains("error")) {
      std::abort();
    }
    // What _send writes; a value it cannot write would end the connection
    // without an answer.
    const std::string sent = vorna::json_dump(answer);
    if (sent.find('\n') != std::string::npos) std::abort();
    if (last) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Larger inputs would fill the socket pair's buffer before it is read.
  if (size > 65536) return 0;
  static const std::unique_ptr<VornaRpcServer> guarded = make_server(true);
  static const std::unique_ptr<VornaRpcServer> open = make_server(false);
  std::string bytes(vorna::fuzz::as_text(data, size));
  for (std::size_t at = bytes.find("@token@"); at != std::string::npos; at = bytes.find("@token@", at)) {
    bytes.replace(at, 7, guarded->auth_token());
  }
  answer_every_line(*guarded, bytes);
  answer_every_line(*open, bytes);
  // The streaming look for the token in a first line: where the bytes are
  // cut never changes its verdict.
  vorna::server::FirstLineTokenScan whole(guarded->auth_token());
  const auto verdict = whole.feed(bytes);
  const std::size_t cut = bytes.empty() ? 0 : static_cast<std::size_t>(data[0]) * 257 % (bytes.size() + 1);
  vorna::server::FirstLineTokenScan split(guarded->auth_token());
  split.feed(std::string_view(bytes).substr(0, cut));
  if (split.feed(std::string_view(bytes).substr(cut)) != verdict) std::abort();
  return 0;
}
