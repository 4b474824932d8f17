// The real machine behind the probes and the library lookup: child
// processes started from an argument list (no shell), standard output
// collected against one deadline, killed and reaped when it passes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "vorna/security/crypto/hardware_fingerprint.h"
#include "vorna/security/crypto/platform.h"
#include "vorna/security/crypto/pq_system_lookup.h"

extern char** environ;

namespace vorna::crypto {

namespace {

// Runs `argv` with standard input inherited, standard error discarded and
// standard output collected until the child ends or `timeout` passes.
ProbeRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return ProbeRun{ProbeRun::Kind::START_FAILED, 0, "", "empty argument list"};
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ProbeRun{ProbeRun::Kind::START_FAILED, 0, "", std::strerror(errno)};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return ProbeRun{ProbeRun::Kind::START_FAILED, 0, "", std::strerror(rc)};
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out = true;
      break;
    }
    ssize_t n = read(pipe_fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (timed_out) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::ostringstream why;
    why << "timed out after " << timeout.count() / 1000.0 << " seconds";
    return ProbeRun{ProbeRun::Kind::TIMED_OUT, 0, "", why.str()};
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return ProbeRun{ProbeRun::Kind::EXITED, code, std::move(out), ""};
}

}  // namespace

ProbeEnv ProbeEnv::system() {
  ProbeEnv env;
  env.run = &run_child;
  env.platform = [] { return platform_name(); };
  return env;
}

std::vector<std::filesystem::path> ldconfig_lookup(const std::vector<std::string>& file_names) {
  std::vector<std::filesystem::path> found;
  for (const char* program : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
    ProbeRun r = run_child({program, "-p"}, std::chrono::milliseconds(10000));
    if (r.kind != ProbeRun::Kind::EXITED || r.status != 0) continue;
    // Lines read "\tliboqs.so (libc6,x86-64) => /usr/lib/liboqs.so".
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::size_t arrow = line.find(" => ");
      if (arrow == std::string::npos) continue;
      std::string name = line.substr(0, line.find(' ', line.find_first_not_of(" \t")));
      name.erase(0, name.find_first_not_of(" \t"));
      for (const auto& wanted : file_names) {
        if (name == wanted) found.emplace_back(line.substr(arrow + 4));
      }
    }
    break;
  }
  return found;
}

}  // namespace vorna::crypto
