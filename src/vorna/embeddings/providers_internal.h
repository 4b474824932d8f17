#pragma once

// Shared by the providers' source files only; not part of the module's interface.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "vorna/base/fd.h"
#include "vorna/base/json.h"
#include "vorna/base/process.h"
#include "vorna/embeddings/providers.h"

namespace vorna::embeddings {

// The providers module's one logger, "vorna.embeddings.providers.subprocess".
std::shared_ptr<spdlog::logger> subprocess_logger();

// One reply frame as the parent read it: the header's members and, when it
// carried a payload, rows x dim float32 values, row-major.
struct SentenceTransformersProvider::Reply {
  Json header;
  bool has_vectors = false;
  int rows = 0;
  int dim = 0;
  std::vector<float> vectors;
};

// A reply frame's header line as the parent reads it, checked against the
// request and the model before anything is computed from it or allocated
// for its payload: `bytes` is 0, or exactly rows x dim x 4 with rows equal
// to `expected_rows` and dim equal to `known_dim` (when known, that is
// >= 0) and within (0, 2^31). A header that fails leaves the rest of the
// stream unreadable, so every failure is an EmbeddingProtocolError, which
// discards the worker; that includes a header without a payload to a
// request that asked for rows (the worker answers every embedding request
// with rows, so such a worker is stuck).
struct ReplyHeader {
  Json header;
  std::int64_t rows = 0;
  std::int64_t dim = 0;
  std::int64_t bytes = 0;
};
ReplyHeader read_reply_header(std::string_view line, std::size_t expected_rows, int known_dim);

// A running worker child: its pid, the writing end of its standard input,
// the reading end of its standard output. Owns all three: destroying it
// closes both streams and collects the exit status, killing the worker when
// it has not ended by then, so that no zombie and no descriptor is left.
// Not thread-safe; the provider uses it under its _proc_lock.
class WorkerProcess {
 public:
  // Starts `argv[0]` with `argv` and the environment `env` ("NAME=value"
  // entries), its standard error on `stderr_fd`. Never through a shell.
  // Throws vorna::ProcessError when the program cannot be started.
  WorkerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stderr_fd);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t pid() const { return _child->pid(); }
  // The exit status once the worker has ended: the exit code, or minus the
  // number of the signal that ended it. Nothing while it runs.
  std::optional<int> poll();
  // True when the worker ended within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);
  // Sends SIGTERM; a failure is ignored.
  void terminate() noexcept;

  // Writes all of `bytes` to the worker's input. Throws vorna::ProcessError
  // (EPIPE when the worker is gone); never raises SIGPIPE.
  void write_all(std::string_view bytes);
  // One line of output with its newline, or the last unterminated piece;
  // nothing at end of output. Throws vorna::ProcessError on a read error.
  std::optional<std::string> read_line();
  // Reads up to `count` bytes into `out`; fewer only at end of output.
  std::size_t read_exact(char* out, std::size_t count);

 private:
  std::size_t read_some(char* out, std::size_t count);

  UniqueFd _stdin_fd;
  UniqueFd _stdout_fd;
  std::optional<ChildProcess> _child;  // set by the constructor
  std::string _buffer;  // output read but not yet handed out
  std::size_t _buffer_pos = 0;
};

// One worker slot of the provider: the process when it runs, the lock all
// traffic with it runs under, and its own memory-ceiling bookkeeping.
struct SentenceTransformersProvider::Worker {
  explicit Worker(std::size_t slot) : index(slot) {}

  const std::size_t index;  // 0 for the first worker
  // The worker lock. A component lock after the provider's _queue_lock,
  // never held while another worker's lock or the queue lock is awaited;
  // only the provider's leaf _memory_lock is taken under it.
  std::mutex lock;
  std::unique_ptr<WorkerProcess> proc;  // guarded by lock
  std::filesystem::path stderr_path;    // guarded by lock; set at every start, empty for a nameless log
  UniqueFd stderr_log;                  // guarded by lock; a nameless log's own descriptor, else none
  // Memory ceiling state of this worker, guarded by lock.
  int requests_since_check = 0;
  std::vector<ProcessHandle> guard_tree;
  int guard_tree_checks = 0;

  // A carrier holds this worker for its group, of `carrying` texts. Both
  // guarded by the provider's _queue_lock.
  bool busy = false;
  std::size_t carrying = 0;
  // Whether a process ran at the end of the last use of this worker: lets
  // the choice of an idle worker, made under the queue lock, prefer one that
  // needs no start without taking this worker's lock. Only a hint.
  std::atomic<bool> running{false};
};

}  // namespace vorna::embeddings
