// The parent's side of the embedding worker: starting it, one exchange of a
// request line for a reply frame (tried again on a fresh worker when it
// breaks), and the orderly stop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "vorna/embeddings/rerank_model.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/private_file.h"
#include "vorna/base/text.h"
#include "vorna/embeddings/hf_egress.h"
#include "vorna/embeddings/providers.h"
#include "vorna/base/secure_bytes.h"
#include "vorna/embeddings/providers_internal.h"

namespace vorna::embeddings {

namespace {

struct WorkerLogDir {
  std::mutex mutex;
  std::filesystem::path dir;
};

WorkerLogDir& worker_log_setting() {
  static WorkerLogDir setting;
  return setting;
}

std::filesystem::path worker_log_dir() {
  WorkerLogDir& s = worker_log_setting();
  std::lock_guard lock(s.mutex);
  return s.dir;
}

}  // namespace

void set_worker_log_dir(const std::filesystem::path& dir) {
  WorkerLogDir& s = worker_log_setting();
  std::lock_guard lock(s.mutex);
  s.dir = dir;
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkerProgram = "vorna-embed-worker";
constexpr auto kShutdownWait = std::chrono::seconds(5);

[[noreturn]] void throw_errno(const std::string& what) {
  const int code = errno;
  throw ProcessError(code, what + ": " + std::system_category().message(code));
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The header member `value` as an integer, read as int() would read it.
std::int64_t header_int(const Json& value, std::string_view name) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw EmbeddingProtocolError(fmt::format("Embedding subprocess header member \"{}\" is out of range", name));
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw EmbeddingProtocolError(fmt::format("Embedding subprocess header member \"{}\" is not an integer", name));
    }
    return static_cast<std::int64_t>(d);
  }
  throw EmbeddingProtocolError(fmt::format("Embedding subprocess header member \"{}\" is not a number: {}", name,
                                           python_repr(value)));
}

// The whole of the log at `path`; empty when it cannot be read.
std::string read_log(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return "";
  return content.str();
}

// The whole of the file open on `fd`, from its start whatever its offset;
// what could be read when a read fails.
std::string read_from_start(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A new file in `dir` with no name, open for reading and writing, owner
// only: made nameless where the file system can (O_TMPFILE), else made
// with a fresh name that is removed at once.
UniqueFd nameless_log(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd) return fd;
  for (int attempt = 0;; ++attempt) {
    const fs::path path = dir / fmt::format("vorna_embed_worker_{}_{}.stderr.log", ::getpid(), attempt);
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      ::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST || attempt >= 100) throw_errno(fmt::format("cannot open a log in {}", dir.string()));
  }
}

// The last 8 lines of a log's text (UTF-8 made valid), joined by "\n".
std::string last_lines(const std::string& content) {
  const std::string text = utf8_sanitize(content);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  const std::size_t first = lines.size() > 8 ? lines.size() - 8 : 0;
  std::string tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) tail += '\n';
    tail += lines[i];
  }
  return tail;
}

}  // namespace

std::string find_worker_program(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && is_executable_file(self.parent_path() / kWorkerProgram)) {
    return (self.parent_path() / kWorkerProgram).string();
  }
#ifdef VORNA_WORKER_IN_BUILD_TREE
  // A program in a build tree (a test) runs the worker of that build: the
  // tree is the nearest folder above the program that holds CMake's cache.
  // An installed program has none above it.
  if (!ec) {
    for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      std::error_code missing;
      if (fs::is_regular_file(dir / "CMakeCache.txt", missing)) {
        const fs::path worker = dir / VORNA_WORKER_IN_BUILD_TREE;
        if (is_executable_file(worker)) return worker.lexically_normal().string();
        break;
      }
      if (dir == dir.root_path()) break;
    }
  }
#endif
  const std::string path = env_get("PATH").value_or("");
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (is_executable_file(fs::path(dir) / kWorkerProgram)) return (fs::path(dir) / kWorkerProgram).string();
  }
  throw ProcessError(ENOENT, fmt::format("{} not found next to the executable, in the build tree or on PATH",
                                      kWorkerProgram));
}


// ---- WorkerProcess ------------------------------------------------------------------

WorkerProcess::WorkerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                             int stderr_fd) {
  // The input is a socket pair rather than a pipe so that the parent can
  // write with MSG_NOSIGNAL: a worker that died must give EPIPE, not a
  // SIGPIPE that ends the whole process.
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) throw_errno("socketpair");
  UniqueFd parent_in(input[0]);
  UniqueFd child_in(input[1]);
  ::shutdown(parent_in.get(), SHUT_RD);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw_errno("pipe2");
  UniqueFd parent_out(output[0]);
  UniqueFd child_out(output[1]);

  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.stdin_fd = child_in.get();
  options.stdout_fd = child_out.get();
  options.stderr_fd = stderr_fd;
  _child.emplace(options);
  _stdin_fd = std::move(parent_in);
  _stdout_fd = std::move(parent_out);
}

WorkerProcess::~WorkerProcess() {
  // Its streams close first; a worker still running then was abandoned after
  // a failure or did not stop when asked. It holds nothing worth keeping,
  // and waiting for it here would stall every caller behind the provider's
  // lock, so the child's owner kills and reaps it.
  _stdin_fd.reset();
  _stdout_fd.reset();
  _child.reset();
}

std::optional<int> WorkerProcess::poll() { return _child->poll(); }

bool WorkerProcess::wait_for(std::chrono::milliseconds timeout) { return _child->wait_for(timeout); }

void WorkerProcess::terminate() noexcept { _child->send_signal(SIGTERM); }

void WorkerProcess::write_all(std::string_view bytes) {
  if (!_stdin_fd) throw ProcessError(EPIPE, "worker input closed");
  while (!bytes.empty()) {
    const ssize_t n = ::send(_stdin_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write to embedding worker");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t WorkerProcess::read_some(char* out, std::size_t count) {
  if (_buffer_pos < _buffer.size()) {
    const std::size_t n = std::min(count, _buffer.size() - _buffer_pos);
    std::memcpy(out, _buffer.data() + _buffer_pos, n);
    _buffer_pos += n;
    return n;
  }
  for (;;) {
    const ssize_t n = ::read(_stdout_fd.get(), out, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno("read from embedding worker");
  }
}

std::optional<std::string> WorkerProcess::read_line() {
  std::string line;
  for (;;) {
    if (_buffer_pos >= _buffer.size()) {
      _buffer.resize(65536);
      _buffer_pos = 0;
      std::size_t n = 0;
      for (;;) {
        const ssize_t r = ::read(_stdout_fd.get(), _buffer.data(), _buffer.size());
        if (r >= 0) {
          n = static_cast<std::size_t>(r);
          break;
        }
        if (errno != EINTR) {
          _buffer.clear();
          throw_errno("read from embedding worker");
        }
      }
      _buffer.resize(n);
      if (n == 0) {
        if (line.empty()) return std::nullopt;
        return line;
      }
    }
    const std::size_t nl = _buffer.find('\n', _buffer_pos);
    if (nl == std::string::npos) {
      line.append(_buffer, _buffer_pos);
      _buffer_pos = _buffer.size();
    } else {
      line.append(_buffer, _buffer_pos, nl + 1 - _buffer_pos);
      _buffer_pos = nl + 1;
      return line;
    }
  }
}

std::size_t WorkerProcess::read_exact(char* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n = read_some(out + got, count - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// ---- Worker start, exchange, stop ------------------------------------------------------

void SentenceTransformersProvider::_ensure_subprocess(Worker& worker) {
  auto& proc = worker.proc;
  if (proc) {
    const auto rc = proc->poll();
    if (!rc) return;
    subprocess_logger()->warn("Embedding subprocess died (rc={}) -- restarting", *rc);
    proc.reset();
  }
  subprocess_logger()->info("Starting embedding subprocess: {} (device={})...", _model_name, _device);

  // One log per worker slot, so that a start empties only its own worker's.
  UniqueFd log;
  worker.stderr_log.reset();
  if (const fs::path dir = worker_log_dir(); !dir.empty()) {
    create_private_directories(dir);
    worker.stderr_path = dir / (worker.index == 0 ? std::string("vorna_embed_worker.stderr.log")
                                                  : fmt::format("vorna_embed_worker_{}.stderr.log", worker.index));
    // Emptied when present, owner-only when new, and never through a link.
    log.reset(::open(worker.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log) throw_errno(fmt::format("cannot open {}", worker.stderr_path.string()));
  } else {
    // Without a folder of its own, the log is a file of the temporary
    // folder that has no name: it goes with the last descriptor on it, so
    // no run leaves one behind, whether it ends or is killed. The provider
    // keeps one, to read the tail of a failed start.
    worker.stderr_path.clear();
    log = nameless_log(fs::temp_directory_path());
    worker.stderr_log.reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!worker.stderr_log) throw_errno("cannot keep the embedding worker's log");
  }

  // The worker needs no secret: the storage passphrase and the recovery key
  // stay out of its environment (readable in /proc/<pid>/environ).
  std::map<std::string, std::string> env = env_snapshot_without_secrets();
  for (const auto& [name, value] :
       offline_env_if_cached({_model_name, std::string(embeddings::RERANK_MODEL)})) {
    env[name] = value;
  }
  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);

  const std::vector<std::string> argv{find_worker_program(_worker_program), _model_name, _device};
  proc = std::make_unique<WorkerProcess>(argv, env_entries, log.get());
  log.reset();  // the worker keeps its own descriptor on the log

  // Waits for the model to load and warm up, however long that takes.
  const auto ready = proc->read_line();
  if (!ready) {
    // Its output is closed, so it is on its way out: collect its status now,
    // so that the next start sees it ended rather than mistaking it for a
    // live worker without a ready frame.
    if (!proc->wait_for(kShutdownWait)) {
      proc->terminate();
      proc->wait_for(kShutdownWait);
    }
    const std::string tail =
        last_lines(worker.stderr_log ? read_from_start(worker.stderr_log.get()) : read_log(worker.stderr_path));
    if (!py_strip(tail).empty()) {
      throw EmbeddingWorkerError("Embedding subprocess failed to start; its stderr ends:\n" + tail);
    }
    if (worker.stderr_log) throw EmbeddingWorkerError("Embedding subprocess failed to start and wrote no stderr");
    throw EmbeddingWorkerError("Embedding subprocess failed to start and wrote no stderr (" +
                               worker.stderr_path.string() + ")");
  }
  std::int64_t dim = 0;
  try {
    Json header;
    try {
      if (!utf8_valid(*ready)) throw EmbeddingProtocolError("Embedding subprocess ready line is not UTF-8");
      header = json_parse(*ready);
    } catch (const JsonError& e) {
      throw EmbeddingProtocolError(e.what());
    }
    if (!header.is_object() || !header.contains("dim")) {
      throw EmbeddingProtocolError("Embedding subprocess ready line has no \"dim\"");
    }
    dim = header_int(header["dim"], "dim");
    if (dim < 0 || dim > INT32_MAX) throw EmbeddingProtocolError(fmt::format("Embedding subprocess dim={}", dim));
  } catch (const EmbeddingProtocolError&) {
    // Kept, such a worker would answer each request with the frame meant for
    // the one before: it is discarded like one whose reply cannot be read.
    proc->terminate();
    proc.reset();
    throw;
  }
  _dimension.store(static_cast<int>(dim));
  subprocess_logger()->info("Embedding subprocess ready: {} (device={}, dim={})", _model_name, _device, dim);
}

SentenceTransformersProvider::Reply SentenceTransformersProvider::_send_recv(Worker& worker, const Json& request,
                                                                            std::size_t expected_rows) {
  const std::string line = json_dump(request) + "\n";
  std::lock_guard guard(worker.lock);
  // However the exchange ends, the hint tells whether a process is left.
  struct NoteRunning {
    Worker& worker;
    ~NoteRunning() { worker.running.store(worker.proc != nullptr); }
  } note{worker};
  for (int attempt = 0;; ++attempt) {
    // A start failure is not retried: it reaches the caller as it is.
    _ensure_subprocess(worker);
    try {
      return _exchange_locked(worker, line, expected_rows);
    } catch (const EmbeddingProtocolError&) {
      // The position in the worker's output is lost; its next reply could
      // not be told from the rest of this one. Not retried, but the worker
      // is not kept either.
      worker.proc.reset();
      throw;
    } catch (const EmbeddingWorkerError&) {
      if (attempt > 0) throw;
    } catch (const ProcessError&) {
      if (attempt > 0) throw;
    }
    subprocess_logger()->warn("Embedding subprocess broken -- restarting");
    worker.proc.reset();
  }
}

ReplyHeader read_reply_header(std::string_view line, std::size_t expected_rows, int known_dim) {
  ReplyHeader read;
  try {
    if (!utf8_valid(line)) throw EmbeddingProtocolError("Embedding subprocess header is not UTF-8");
    read.header = json_parse(line);
  } catch (const JsonError& e) {
    throw EmbeddingProtocolError(e.what());
  }
  if (!read.header.is_object()) throw EmbeddingProtocolError("Embedding subprocess header is not a JSON object");

  if (auto it = read.header.find("bytes"); it != read.header.end() && !it->is_null()) {
    read.bytes = header_int(*it, "bytes");
  }
  if (read.bytes == 0) {
    if (expected_rows > 0) {
      throw EmbeddingProtocolError(
          fmt::format("Embedding subprocess returned no rows for a request of {}", expected_rows));
    }
    return read;
  }
  for (const char* name : {"rows", "dim"}) {
    if (!read.header.contains(name)) {
      throw EmbeddingProtocolError(fmt::format("Embedding subprocess header has no \"{}\"", name));
    }
  }
  read.rows = header_int(read.header["rows"], "rows");
  read.dim = header_int(read.header["dim"], "dim");
  if (read.rows != static_cast<std::int64_t>(expected_rows)) {
    throw EmbeddingProtocolError(
        fmt::format("Embedding subprocess returned rows={} for a request of {}", read.rows, expected_rows));
  }
  if ((known_dim >= 0 && read.dim != known_dim) || read.dim <= 0 || read.dim > INT32_MAX) {
    throw EmbeddingProtocolError(
        fmt::format("Embedding subprocess returned dim={}, expected {}", read.dim, known_dim));
  }
  // Both factors are bounded now: rows by the request, dim by 2^31.
  const std::int64_t expected = read.rows * read.dim * 4;
  if (expected != read.bytes) {
    throw EmbeddingProtocolError(fmt::format(
        "Embedding subprocess frame is inconsistent: rows={} dim={} bytes={} (expected {})", read.rows, read.dim,
        read.bytes, expected));
  }
  return read;
}

SentenceTransformersProvider::Reply SentenceTransformersProvider::_exchange_locked(Worker& worker,
                                                                                  const std::string& line,
                                                                                  std::size_t expected_rows) {
  WorkerProcess& proc = *worker.proc;
  proc.write_all(line);
  const auto header_line = proc.read_line();
  if (!header_line) throw EmbeddingWorkerError("Embedding subprocess EOF");

  ReplyHeader read = read_reply_header(*header_line, expected_rows, _dimension.load());
  Reply reply;
  reply.header = std::move(read.header);
  if (read.bytes != 0) {
    reply.rows = static_cast<int>(read.rows);
    reply.dim = static_cast<int>(read.dim);
    reply.vectors.resize(static_cast<std::size_t>(read.rows * read.dim));
    const std::size_t got =
        proc.read_exact(reinterpret_cast<char*>(reply.vectors.data()), static_cast<std::size_t>(read.bytes));
    if (got != static_cast<std::size_t>(read.bytes)) {
      throw EmbeddingWorkerError(fmt::format("Embedding subprocess short read: {} of {} bytes", got, read.bytes));
    }
    reply.has_vectors = true;
  }
  _recycle_if_bloated_locked(worker);
  return reply;
}

void SentenceTransformersProvider::_stop_worker_locked(Worker& worker) noexcept {
  WorkerProcess& proc = *worker.proc;
  try {
    proc.write_all(json_dump(Json{{"cmd", "shutdown"}}) + "\n");
    if (!proc.wait_for(kShutdownWait)) proc.terminate();
  } catch (...) {
    // The worker is gone or its input is broken: make sure it ends.
    proc.terminate();
  }
  worker.proc.reset();
  worker.running.store(false);
}

void SentenceTransformersProvider::shutdown() noexcept {
  // One worker lock at a time: a worker busy with an exchange is stopped
  // once it is done, and the others meanwhile keep serving.
  for (const auto& worker : _workers) {
    std::lock_guard guard(worker->lock);
    if (!worker->proc) continue;
    _stop_worker_locked(*worker);
  }
}

SentenceTransformersProvider::~SentenceTransformersProvider() = default;

}  // namespace vorna::embeddings
