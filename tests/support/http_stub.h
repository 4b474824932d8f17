#pragma once

// A stand-in HTTP server on a loopback port chosen by the system: a table of
// paths with their replies (status, body, extra headers, a delay), and a
// record of every request it was sent. Serves each connection on a thread of
// its own; the destructor stops and joins them. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::testing {

class HttpStub {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds delay{0};  // before anything is sent
  };
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
  };

  // Listens on 127.0.0.1, or on every address of this machine with
  // `all_interfaces` (for tests that reach it by a non-loopback address).
  explicit HttpStub(bool all_interfaces = false);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // "http://127.0.0.1:<port>" without a trailing "/".
  std::string url() const;
  int port() const { return _port; }

  // Serves `reply` at `path` (exact, with the leading "/"); other paths
  // get 404.
  void set(const std::string& path, Reply reply);
  void set(const std::string& path, std::string body) { set(path, Reply{200, std::move(body), {}, {}}); }
  void remove(const std::string& path);

  std::vector<Request> requests() const;
  // The paths requested so far, in order.
  std::vector<std::string> paths() const;

 private:
  void accept_loop();
  void serve(int fd);

  int _listen_fd = -1;
  int _port = 0;
  mutable std::mutex _mutex;
  std::condition_variable _stopped_cv;
  bool _stopping = false;
  std::map<std::string, Reply> _routes;
  std::vector<Request> _requests;
  std::vector<std::thread> _workers;
  std::thread _acceptor;
};

}  // namespace vorna::testing
