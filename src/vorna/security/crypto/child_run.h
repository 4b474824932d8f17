#pragma once

#include <chrono>
#include <string>
#include <vector>

// One child process run to its end against a deadline: started from an
// argument list with posix_spawn (no shell unless argv names one), other
// descriptors closed, standard output (and optionally standard error)
// collected from pipes that are drained together, killed with its whole
// process group and reaped at the deadline. Used by the hardware probes,
// the library lookup and the storage key command. Thread-safe.
namespace vorna::crypto {

struct ChildRunOptions {
  std::chrono::milliseconds timeout{10000};
  bool new_session = false;     // setsid: a session and process group of its own
  bool stdin_null = false;      // else inherited
  bool capture_stderr = false;  // else discarded
  // After a time-out: how long to wait for the pipes to close and the
  // child to be reaped once the group was killed.
  std::chrono::milliseconds kill_grace{10000};
};

struct ChildRunResult {
  enum class Kind { EXITED, TIMED_OUT, START_FAILED };
  Kind kind = Kind::EXITED;
  int status = 0;       // exit code, or minus the signal that ended it
  std::string out;
  std::string err;
  std::string failure;  // the reason for START_FAILED
};

ChildRunResult run_child_process(const std::vector<std::string>& argv, const ChildRunOptions& options);

}  // namespace vorna::crypto
