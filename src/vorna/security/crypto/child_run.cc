#include "vorna/security/crypto/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vorna::crypto {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

// Reads from the open pipes until both end or `deadline` passes. True when
// both reached their end.
bool drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    if (out.read_end >= 0) fds[n++] = {out.read_end, POLLIN, 0};
    if (err.read_end >= 0) fds[n++] = {err.read_end, POLLIN, 0};
    if (n == 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) return false;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Pipe& p = fds[i].fd == out.read_end ? out : err;
      std::string& text = fds[i].fd == out.read_end ? out_text : err_text;
      ssize_t got = read(p.read_end, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(p.read_end);
        p.read_end = -1;
      } else {
        text.append(buf, static_cast<std::size_t>(got));
      }
    }
  }
}

// Waits for the child until `deadline`; true when it was reaped.
bool reap(pid_t pid, int& status, Clock::time_point deadline) {
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // already gone
    if (Clock::now() >= deadline) return false;
    // The pipes are closed by now; the child is exiting or stuck. Poll the
    // exit status at a short interval rather than block past the deadline.
    usleep(2000);
  }
}

}  // namespace

ChildRunResult run_child_process(const std::vector<std::string>& argv, const ChildRunOptions& options) {
  ChildRunResult result;
  if (argv.empty()) return {ChildRunResult::Kind::START_FAILED, 0, "", "", "empty argument list"};
  Pipe out, err;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {ChildRunResult::Kind::START_FAILED, 0, "", "", std::strerror(errno)};
  out.read_end = fds[0];
  out.write_end = fds[1];
  if (options.capture_stderr) {
    if (pipe2(fds, O_CLOEXEC) != 0) return {ChildRunResult::Kind::START_FAILED, 0, "", "", std::strerror(errno)};
    err.read_end = fds[0];
    err.write_end = fds[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out.write_end);
  out.write_end = -1;
  if (err.write_end >= 0) {
    close(err.write_end);
    err.write_end = -1;
  }
  if (rc != 0) return {ChildRunResult::Kind::START_FAILED, 0, "", "", std::strerror(rc)};

  auto deadline = Clock::now() + options.timeout;
  int status = 0;
  bool ended = drain(out, err, result.out, result.err, deadline) && reap(pid, status, deadline);
  if (!ended) {
    // Kill the child's whole group (its own when it has a session of its
    // own), else the child alone; then give the pipes a grace period.
    pid_t group = getpgid(pid);
    if (!options.new_session || group < 0 || killpg(group, SIGKILL) != 0) kill(pid, SIGKILL);
    auto grace = Clock::now() + options.kill_grace;
    std::string ignored_out, ignored_err;
    drain(out, err, ignored_out, ignored_err, grace);
    if (!reap(pid, status, grace)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    return {ChildRunResult::Kind::TIMED_OUT, 0, "", "", ""};
  }
  result.kind = ChildRunResult::Kind::EXITED;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

}  // namespace vorna::crypto
