#pragma once

// Child processes: started with posix_spawn from an argument vector (never
// through a shell), owned by an RAII handle that kills and reaps what it
// started, and a one-shot runner that collects the output against a deadline.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/fd.h"

namespace vorna {

// A child process could not be started, or an operating-system call about it
// failed. `code()` is the errno value (ENOENT for a missing program).
class ProcessError : public StateError {
 public:
  ProcessError(int code, const std::string& message) : StateError(message), _code(code) {}
  int code() const noexcept { return _code; }

 private:
  int _code;
};

// Where the child runs relative to this process's process group.
enum class ProcessGroup {
  INHERIT,      // stays in ours: a terminal's Ctrl-C reaches both
  NEW_GROUP,    // its own process group (signals to the group reach its children)
  NEW_SESSION,  // its own session and group (setsid): detached from our terminal
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; nothing means this process's environment.
  std::optional<std::vector<std::string>> env;
  ProcessGroup group = ProcessGroup::INHERIT;
  // The child's standard streams; -1 means /dev/null. The descriptors stay
  // the caller's (the child gets copies). Every other descriptor is closed in
  // the child, whether or not it is close-on-exec.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child's working directory; nothing means ours.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // A detached child outlives its handle: the destructor leaves it running
  // (and unreaped) instead of killing it. Meant for daemons, with
  // NEW_SESSION.
  bool detached = false;
};

// One started child. Owned by whoever started it; not thread-safe (one
// owner at a time, which may move it). The destructor kills a child that is
// still running (its whole group when it has one of its own) and reaps it,
// so that no zombie is left behind; a detached child is left running.
class ChildProcess {
 public:
  // Starts the child. Throws ProcessError ("cannot start <argv[0]>") when it
  // cannot be started, and InvalidValueError when `argv` is empty.
  explicit ChildProcess(const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return _pid; }

  // The exit status once the child has ended: its exit code, or minus the
  // number of the signal that ended it. Nothing while it runs. Reaps it.
  std::optional<int> poll();

  // True when the child ended within `timeout` (reaped).
  bool wait_for(std::chrono::milliseconds timeout);

  // Waits as long as it takes; the exit status as poll() gives it.
  int wait();

  // Sends `signal` to the child, or to its whole group when it has one of
  // its own. Nothing once it has ended; a failure is ignored.
  void send_signal(int signal) noexcept;

  // SIGKILL (to the group when it has one of its own), then reaps. The exit
  // status as poll() gives it.
  int kill_and_reap() noexcept;

 private:
  void release_all() noexcept;

  pid_t _pid = -1;
  bool _own_group = false;
  bool _detached = false;
  UniqueFd _pidfd;  // for waiting without polling; empty on kernels without pidfd_open
  std::optional<int> _status;
};

// What a finished run gave.
struct ProcessResult {
  // The exit status as ChildProcess::poll() gives it (after a time-out, the
  // status of the killed child, usually -SIGKILL).
  int status = 0;
  bool timed_out = false;
  std::string out;  // standard output, at most `max_output_bytes`
  std::string err;  // standard error, at most `max_output_bytes`
  bool output_truncated = false;

  bool ok() const { return !timed_out && status == 0; }
};

struct RunOptions {
  std::optional<std::vector<std::string>> env;  // nothing: this process's environment
  // NEW_GROUP or NEW_SESSION: the deadline kills the child's whole group.
  // INHERIT: the child stays in ours (it may read our terminal) and the
  // deadline kills the child alone.
  ProcessGroup group = ProcessGroup::NEW_GROUP;
  // The child's standard input: -1 is /dev/null; STDIN_FILENO passes ours on.
  int stdin_fd = -1;
  bool capture_stderr = true;                   // else the child's standard error is /dev/null
  std::chrono::milliseconds timeout{30000};     // one deadline for the whole run
  std::size_t max_output_bytes = 16 * 1024 * 1024;  // per stream; the rest is read and dropped
};

// Runs `argv` to the end: standard input /dev/null, standard output and
// error collected until both close and the child has ended, all against one
// deadline. At the deadline the child's process group is killed and reaped
// and the result says `timed_out`. Throws ProcessError when the program
// cannot be started (a missing program included).
ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace vorna
