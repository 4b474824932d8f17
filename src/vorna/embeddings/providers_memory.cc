// The workers' memory ceiling: after each exchange the resident memory of
// the worker that served it and all that worker's descendants is added up,
// and a worker whose tree reached the ceiling is recycled. Each worker is
// measured and recycled on its own; the ceiling applies to each.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "vorna/base/heap_trim.h"
#include "vorna/base/json.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/providers_internal.h"

namespace vorna::embeddings {

namespace {

constexpr const char* kRssSourceProcess = "process_rss";
constexpr const char* kRssSourceUnmeasured = "unmeasured";
constexpr std::int64_t kRssUnmeasuredRelogEvery = 500;
constexpr int kGuardTreeRelistEvery = 100;

double gib(std::int64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

struct StatLine {
  char state = '?';
  int ppid = 0;
  std::uint64_t start_ticks = 0;
};

// The whole of a small /proc file, or nothing when it cannot be read (the
// process is gone). One read: the kernel builds these files afresh at each
// read, and after every exchange three of them are read.
std::optional<std::string_view> read_proc_file(const char* path, std::array<char, 4096>& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = -1;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

// /proc/<pid>/stat, or nothing when the process does not exist (any more).
std::optional<StatLine> read_stat(int pid) {
  std::array<char, 4096> buffer;
  const auto line = read_proc_file(fmt::format("/proc/{}/stat", pid).c_str(), buffer);
  if (!line) return std::nullopt;
  // The command name is in parentheses and may itself hold blanks and
  // parentheses: the fields proper start after the last ')'.
  const auto close = line->rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // fields[0] is field 3 (state), fields[1] field 4 (ppid), fields[19]
  // field 22 (starttime).
  std::array<std::string_view, 20> fields;
  std::size_t count = 0;
  std::string_view rest = line->substr(close + 1);
  while (count < fields.size()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < fields.size()) return std::nullopt;
  StatLine out;
  out.state = fields[0].empty() ? '?' : fields[0][0];
  (void)std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), out.ppid);
  (void)std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), out.start_ticks);
  return out;
}

class ProcMemoryProbe final : public ProcessMemoryProbe {
 public:
  ProcessHandle handle(int pid) const override {
    const auto stat = read_stat(pid);
    if (!stat) throw ProcessProbeError(fmt::format("process no longer exists (pid={})", pid));
    return ProcessHandle{pid, stat->start_ticks};
  }

  bool is_running(const ProcessHandle& process) const override {
    const auto stat = read_stat(process.pid);
    return stat && stat->start_ticks == process.start_ticks && stat->state != 'Z' && stat->state != 'X';
  }

  std::int64_t rss_bytes(const ProcessHandle& process) const override {
    if (!is_running(process)) throw ProcessProbeError(fmt::format("process no longer exists (pid={})", process.pid));
    const int fd = ::open(fmt::format("/proc/{}/statm", process.pid).c_str(), O_RDONLY | O_CLOEXEC);
    const auto resident = resident_bytes_at(fd);
    if (fd >= 0) ::close(fd);
    if (!resident) throw ProcessProbeError(fmt::format("cannot read the memory of pid={}", process.pid));
    return static_cast<std::int64_t>(*resident);
  }

  std::vector<ProcessHandle> descendants(const ProcessHandle& process) const override {
    if (!is_running(process)) throw ProcessProbeError(fmt::format("process no longer exists (pid={})", process.pid));
    std::multimap<int, ProcessHandle> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      int pid = 0;
      const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (err != std::errc() || ptr != name.data() + name.size()) continue;
      if (const auto stat = read_stat(pid)) children.emplace(stat->ppid, ProcessHandle{pid, stat->start_ticks});
    }
    if (ec) throw ProcessProbeError(fmt::format("cannot list /proc: {}", ec.message()));
    std::vector<ProcessHandle> out;
    std::vector<int> pending{process.pid};
    while (!pending.empty()) {
      const int parent = pending.back();
      pending.pop_back();
      const auto [first, last] = children.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        out.push_back(it->second);
        pending.push_back(it->second.pid);
      }
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<ProcessMemoryProbe> proc_memory_probe() {
  static const auto probe = std::make_shared<ProcMemoryProbe>();
  return probe;
}

void SentenceTransformersProvider::use_memory_probe(std::shared_ptr<ProcessMemoryProbe> probe) {
  std::lock_guard guard(_memory_lock);
  _probe = std::move(probe);
}

int SentenceTransformersProvider::recycle_count() {
  std::lock_guard guard(_memory_lock);
  return _recycle_count;
}

std::optional<std::string> SentenceTransformersProvider::rss_last_source() {
  std::lock_guard guard(_memory_lock);
  return _rss_last_source;
}

void SentenceTransformersProvider::_recycle_if_bloated_locked(Worker& worker) {
  worker.requests_since_check += 1;
  if (worker.requests_since_check < _rss_check_every) return;
  worker.requests_since_check = 0;
  if (!worker.proc || _rss_ceiling_bytes <= 0) return;

  std::shared_ptr<ProcessMemoryProbe> probe;
  {
    std::lock_guard guard(_memory_lock);
    probe = _probe;
  }
  // The probe reads /proc without the memory lock: only this worker's own
  // tree, under this worker's lock, is touched meanwhile.
  std::int64_t total = 0;
  std::optional<std::string> unmeasured;
  try {
    if (!probe) throw vorna::Error("no process memory probe");
    worker.guard_tree_checks += 1;
    const int worker_pid = static_cast<int>(worker.proc->pid());
    auto& tree = worker.guard_tree;
    if (tree.empty() || tree.front().pid != worker_pid || !probe->is_running(tree.front()) ||
        worker.guard_tree_checks >= kGuardTreeRelistEvery) {
      worker.guard_tree_checks = 0;
      const ProcessHandle root = probe->handle(worker_pid);
      std::vector<ProcessHandle> listed{root};
      for (const auto& child : probe->descendants(root)) listed.push_back(child);
      tree = std::move(listed);
    }
    bool stale = false;
    for (const auto& member : tree) {
      try {
        total += probe->rss_bytes(member);
      } catch (const ProcessProbeError&) {
        // It ended or cannot be read since the listing: counted out, and the
        // tree is listed afresh at the next check.
        stale = true;
      }
    }
    if (stale) tree.clear();
  } catch (const std::exception& e) {
    unmeasured = e.what();
  }

  std::int64_t unmeasured_checks = 0;
  bool log_unmeasured = false;
  bool log_first = false;
  bool recycle = false;
  int recycle_number = 0;
  {
    std::lock_guard guard(_memory_lock);
    if (unmeasured) {
      _rss_last_source = kRssSourceUnmeasured;
      _rss_unmeasured_checks += 1;
      unmeasured_checks = _rss_unmeasured_checks;
      log_unmeasured = _rss_unmeasured_checks % kRssUnmeasuredRelogEvery == 1;
    } else {
      _rss_last_source = kRssSourceProcess;
      log_first = !_rss_first_check_logged;
      _rss_first_check_logged = true;
      recycle = total >= _rss_ceiling_bytes;
      if (recycle) recycle_number = ++_recycle_count;
    }
  }
  if (log_unmeasured) {
    subprocess_logger()->warn(
        "Embedding worker RSS is UNMEASURABLE ({}) -- the S1480 memory ceiling is INACTIVE for this process. The "
        "worker can grow without bound. Check {} in this state. Make /proc readable to this process (the process "
        "memory probe) to re-arm the ceiling.",
        *unmeasured, unmeasured_checks);
  }
  if (log_first) {
    subprocess_logger()->info("Embedding worker memory ceiling ACTIVE: {:.2f}GB observed, ceiling {:.2f}GB.",
                              gib(total), gib(_rss_ceiling_bytes));
  }
  if (!recycle) return;

  subprocess_logger()->warn(
      "Embedding subprocess RSS {:.2f}GB exceeded the {:.2f}GB ceiling -- recycling (recycle #{}). Set "
      "VORNA_EMBED_WORKER_RSS_MAX_MB to change the ceiling; 0 disables. The worker is stateless between requests, "
      "so this costs a model reload and nothing else.",
      gib(total), gib(_rss_ceiling_bytes), recycle_number);
  _stop_worker_locked(worker);
}

}  // namespace vorna::embeddings
