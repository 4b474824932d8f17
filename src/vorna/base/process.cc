/*
 * Starts programs with posix_spawnp, follows each child until it is reaped, and runs one-shot
 * commands against a deadline. A child counts as ended once waitpid has settled _status; after
 * that no method waits on or signals the pid again. Destruction and move assignment kill and reap
 * a running child unless it is detached. run_process builds on this: it spawns with pipes, closes
 * its own write ends, drains the output, then waits for the child or kills it.
 */
#include "vorna/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

// POSIX leaves this declaration to the program. It is what the child gets when the options name no
// environment.
extern char** environ;

namespace vorna {
namespace {

// The C views of a list of strings, ended by a null pointer.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  // The pointers lead into `items`, which must outlive the result unchanged. The cast only
  // satisfies the C signature.
  for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives -9; exit codes are never negative, so the
// sign tells them apart. The last return is for stopped or continued children, which waitpid
// reports only on request, and no call here requests it.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return 0;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) throw InvalidValueError("no program to start");
  UniqueFd dev_null;
  if (options.stdin_fd < 0 || options.stdout_fd < 0 || options.stderr_fd < 0) {
    // Opened for reading and writing, so one descriptor can stand in for any of the three streams.
    dev_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!dev_null) throw ProcessError(errno, "cannot open /dev/null");
  }
  const auto stream = [&](int fd) { return fd >= 0 ? fd : dev_null.get(); };

  SpawnSetup setup;
  // The child performs these actions in the order they are added. The copies must come before the
  // closefrom below, which would otherwise close their sources first.
  posix_spawn_file_actions_adddup2(&setup.actions, stream(options.stdin_fd), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, stream(options.stdout_fd), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, stream(options.stderr_fd), STDERR_FILENO);
  // Descriptors some library opened without close-on-exec must not leak
  // into the child either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  // The child starts with default signal handling and nothing blocked,
  // whatever this thread blocks or this process ignores.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // An attribute is ignored unless its flag is set, so both setters above depend on these bits.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.group == ProcessGroup::NEW_SESSION) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.group == ProcessGroup::NEW_GROUP) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's pid. setsid gives the same id, and
    // send_signal relies on it when it negates _pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv = c_strings(options.argv);
  // An empty list differs from no list: it gives an array with just the null pointer, so the child
  // starts with no variables.
  std::vector<char*> env = options.env ? c_strings(*options.env) : std::vector<char*>{};
  char** envp = options.env ? env.data() : environ;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw ProcessError(rc, fmt::format("cannot start {}", options.argv[0]));
  _pid = pid;
  _own_group = options.group != ProcessGroup::INHERIT;
  _detached = options.detached;
  // -1 on kernels without it: waiting then falls back to short naps.
  _pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

ChildProcess::~ChildProcess() { release_all(); }

// Taking the pid leaves `other` with -1, so its destructor neither signals nor reaps. Its two
// flags can stay, as they have no effect without a pid.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : _pid(std::exchange(other._pid, -1)),
      _own_group(other._own_group),
      _detached(other._detached),
      _pidfd(std::move(other._pidfd)),
      _status(std::exchange(other._status, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Must come before _pid is overwritten, or the child held until now could no longer be killed
    // or reaped.
    release_all();
    _pid = std::exchange(other._pid, -1);
    _own_group = other._own_group;
    _detached = other._detached;
    _pidfd = std::move(other._pidfd);
    _status = std::exchange(other._status, std::nullopt);
  }
  return *this;
}

void ChildProcess::release_all() noexcept {
  // The order counts: a detached child is neither polled nor killed, and a child that has already
  // ended is reaped by poll() without a signal.
  if (_pid > 0 && !_detached && !poll()) kill_and_reap();
  _pidfd.reset();
  _pid = -1;
}

std::optional<int> ChildProcess::poll() {
  if (_status || _pid <= 0) return _status;
  int status = 0;
  const pid_t r = ::waitpid(_pid, &status, WNOHANG);
  if (r == _pid) {
    _status = decode_status(status);
  } else if (r < 0 && errno == ECHILD) {
    _status = 0;  // reaped elsewhere; it has ended all the same
  }
  return _status;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polling before looking at the clock makes a timeout of 0 a plain check for whether the child
  // has ended.
  while (!poll()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The pidfd turns readable when the child ends, which wakes the wait at once. One wait lasts
    // at most 60000 ms, keeping the value within int; longer timeouts go round again.
    if (_pidfd) {
      pollfd p{_pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
  return true;
}

int ChildProcess::wait() {
  if (_status || _pid <= 0) return _status.value_or(0);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(_pid, &status, 0);
    if (r == _pid) {
      _status = decode_status(status);
      break;
    }
    // An interrupted wait is repeated. Any other error means no status can be had, so 0 is stored
    // and the loop ends.
    if (r < 0 && errno != EINTR) {
      _status = 0;
      break;
    }
  }
  return *_status;
}

void ChildProcess::send_signal(int signal) noexcept {
  if (_pid <= 0 || _status) return;
  // Until reaped the pid (and the group id) cannot be reused, so this never
  // reaches a stranger.
  if (_own_group) {
    ::kill(-_pid, signal);
  } else {
    ::kill(_pid, signal);
  }
}

int ChildProcess::kill_and_reap() noexcept {
  send_signal(SIGKILL);
  return wait();
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  // Taken before the pipes and the spawn, so starting the program uses up the same time budget.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw ProcessError(errno, "cannot create a pipe");
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  UniqueFd err_read;
  UniqueFd err_write;
  if (options.capture_stderr) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw ProcessError(errno, "cannot create a pipe");
    err_read.reset(err_pipe[0]);
    err_write.reset(err_pipe[1]);
  }

  SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = options.env;
  spawn.group = options.group;
  spawn.stdin_fd = options.stdin_fd;
  spawn.stdout_fd = out_write.get();
  spawn.stderr_fd = options.capture_stderr ? err_write.get() : -1;
  ChildProcess child(spawn);
  // Our copies of the write ends go, so that end of output is seen once the
  // child (and whatever it left running) has closed them.
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  };
  // The pointers let a reset through a Stream empty out_read or err_read, which the loop condition
  // tests.
  Stream streams[2] = {{&out_read, &result.out}, {&err_read, &result.err}};
  char buffer[65536];
  const auto millis_left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  // Both pipes are drained together: reading one to its end first could hang while the child
  // blocks on the other, full one.
  while (out_read || err_read) {
    const long long left = millis_left();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (auto& s : streams) {
      if (!*s.fd) continue;
      fds[count] = pollfd{s.fd->get(), POLLIN, 0};
      // Entries without a descriptor are skipped, so `polled` records which stream each slot of
      // `fds` belongs to: with output closed, slot 0 is standard error.
      polled[count++] = &s;
    }
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      child.kill_and_reap();
      throw ProcessError(errno, fmt::format("cannot read the output of {}", argv[0]));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Not a test for POLLIN alone: a hang-up without data must also reach read(), whose 0 then
      // closes the stream.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        polled[i]->fd->reset();
        continue;
      }
      std::string& text = *polled[i]->text;
      // With a cap of 10, 4 bytes held and 16 read, room is 6: six are appended and the result is
      // marked truncated. Reading goes on at room 0, so the child never blocks on a full pipe.
      const std::size_t room = options.max_output_bytes - std::min(options.max_output_bytes, text.size());
      if (static_cast<std::size_t>(n) > room) result.output_truncated = true;
      text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  if (!result.timed_out) {
    const long long left = millis_left();
    // A child can close its output and keep running, so the end of output still needs a wait.
    if (left <= 0 || !child.wait_for(std::chrono::milliseconds(left))) result.timed_out = true;
  }
  // On a time-out the child has not been reaped, even if it has ended, so its group id is still
  // held and the kill reaches what it left running.
  result.status = result.timed_out ? child.kill_and_reap() : child.wait();
  return result;
}

}  // namespace vorna
