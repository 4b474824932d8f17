/*
 * Runs a child on a pseudo-terminal and lets a test hold a conversation with it through the master
 * side. Whatever is read gathers in _output, and _mark is where the next search starts, so the
 * expect calls consume the text in order and do not match the same bytes twice. wait() keeps
 * reading while it polls for the child's end, then stores the status and sets _reaped, which also
 * tells the destructor to leave the pid alone.
 */
#include "pty_child.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vorna::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings' storage, so items must outlive the result unchanged. The
// closing null is the end mark execve needs.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

PtyChild::PtyChild(const std::function<int()>& body) {
  _pid = ::forkpty(&_master, nullptr, nullptr, nullptr);
  if (_pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (_pid == 0) ::_exit(body());
}

PtyChild::PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& cwd) {
  // Built before the fork: in the child of a threaded process another thread may have held the
  // allocator's lock, and allocating there could hang.
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  const std::string dir = cwd.string();
  _pid = ::forkpty(&_master, nullptr, nullptr, nullptr);
  if (_pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (_pid == 0) {
    // wait() reports this 126 when the directory could not be entered.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

PtyChild::~PtyChild() {
  if (!_reaped && _pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  if (_master >= 0) ::close(_master);
}

int PtyChild::read_some(int timeout_ms) {
  pollfd p{_master, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready == 0) return 0;
  // An interrupted poll counts as nothing read, so callers go round again and check their own
  // deadline.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  char buf[4096];
  const ssize_t n = ::read(_master, buf, sizeof buf);
  if (n <= 0) return -1;  // EIO once the child's side is closed
  _output.append(buf, static_cast<std::size_t>(n));
  return 1;
}

bool PtyChild::expect(std::string_view text, double timeout_s) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  for (;;) {
    // Searches before looking at the clock, so text already read is found even with no time left.
    // Starting at _mark each time also finds a text split over two reads.
    const auto found = _output.find(text, _mark);
    if (found != std::string::npos) {
      _mark = found + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (read_some(static_cast<int>(std::min<long>(left, 200))) < 0) return false;
  }
}

int PtyChild::expect_any(const std::vector<std::string>& texts, double timeout_s) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  for (;;) {
    int first = -1;
    std::size_t first_at = std::string::npos;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto found = _output.find(texts[i], _mark);
      // npos is the largest value, so a text not found never wins. On a tie the lower index stays:
      // with "foo" and "foobar" at the same place the result is 0.
      if (found < first_at) {
        first_at = found;
        first = static_cast<int>(i);
      }
    }
    if (first >= 0) {
      _mark = first_at + texts[static_cast<std::size_t>(first)].size();
      return first;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    if (read_some(static_cast<int>(std::min<long>(left, 200))) < 0) return -1;
  }
}

void PtyChild::send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(_master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to terminal: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

int PtyChild::wait(double timeout_s) {
  if (_reaped) return _status;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  for (;;) {
    // Draining comes first because a child blocked on writing to a full terminal would never exit.
    while (read_some(0) > 0 && Clock::now() < deadline) {
    }
    int status = 0;
    const pid_t done = ::waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
      // The child's last output can still be in the terminal after its exit; this reads on until
      // 50 ms pass in silence or the terminal closes.
      while (read_some(50) > 0) {
      }
      _reaped = true;
      // An exit with 3 gives 3, an end by SIGKILL gives -9.
      _status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return _status;
    }
    if (Clock::now() > deadline) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
      _reaped = true;
      _status = -1000;
      return _status;
    }
    read_some(50);
  }
}

}  // namespace vorna::testing
