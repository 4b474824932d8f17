#pragma once

// A child process on a pseudo-terminal of its own, for tests of what a user
// at a terminal sees: prompts without echo, Ctrl-C, banners.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::testing {

class PtyChild {
 public:
  // Forks a child whose standard streams are a new pseudo-terminal; it runs
  // `body` and ends with `body`'s result as its exit status (no destructors,
  // no atexit handlers). Keep `body` simple: the child of a threaded process.
  explicit PtyChild(const std::function<int()>& body);
  // Runs `argv` on a new pseudo-terminal with exactly `env` ("NAME=value")
  // in `cwd`.
  PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const std::filesystem::path& cwd);
  // Kills a child that still runs and reaps it.
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // Reads the terminal until `text` has appeared after the last expect
  // (true), or the child closed the terminal or `timeout_s` passed (false).
  bool expect(std::string_view text, double timeout_s = 60.0);
  // Reads the terminal until one of `texts` has appeared after the last
  // expect: the index of the one that came first (the mark moves past it),
  // or -1 when the child closed the terminal or `timeout_s` passed.
  int expect_any(const std::vector<std::string>& texts, double timeout_s = 60.0);
  // Types `bytes` at the terminal ("\x03" is Ctrl-C).
  void send(std::string_view bytes);
  // Reads what is left and waits for the end: the exit code, or minus the
  // signal that ended the child; -1000 when it is still running after
  // `timeout_s` (it is then killed).
  int wait(double timeout_s = 60.0);
  // Everything the terminal showed so far.
  const std::string& output() const { return _output; }
  pid_t pid() const { return _pid; }

 private:
  // 1: bytes read; 0: nothing within `timeout_ms`; -1: the terminal closed.
  int read_some(int timeout_ms);
  pid_t _pid = -1;
  int _master = -1;
  std::string _output;
  std::size_t _mark = 0;
  bool _reaped = false;
  int _status = 0;
};

}  // namespace vorna::testing
