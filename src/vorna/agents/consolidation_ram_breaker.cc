// The RAM circuit breaker: one process-wide state shared by every
// consolidation agent and optimizer.

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/log.h"
#include "vorna/embeddings/providers.h"

namespace vorna::agents::consolidation {

namespace {

constexpr double MB = 1048576.0;
// The facility the probes read, as the unmeasured warning names it.
constexpr std::string_view MEMORY_FACILITY = "/proc";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.consolidation_agent");
  return instance;
}

// The mutex guards every field, the probes included. The two flags make their log lines appear
// once until the next reset.
struct BreakerState {
  std::mutex mutex;
  RamBreakerProbes probes = proc_ram_breaker_probes();
  std::optional<double> rss_baseline_mb;
  std::int64_t unmeasured_cycles = 0;
  bool alive_logged = false;
  bool rss_fallback_logged = false;
};

BreakerState& state() {
  static BreakerState instance;
  return instance;
}

// Returns a copy, so the probes run without the mutex held: a slow read blocks no other thread,
// and an install during a check does not touch the copy in use.
RamBreakerProbes current_probes() {
  std::lock_guard guard(state().mutex);
  return state().probes;
}

// An empty probe and one that throws a std::exception both count as no reading, which sends the
// breaker on to its next source.
std::optional<std::int64_t> ask(const std::function<std::optional<std::int64_t>()>& probe) {
  if (!probe) return std::nullopt;
  try {
    return probe();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> read_meminfo(std::string_view key) {
  std::ifstream file("/proc/meminfo");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return meminfo_bytes(text.str(), key);
}

}  // namespace

// Finds the line whose name is exactly the key and returns its value in bytes: "MemAvailable:
// 8192 kB" gives 8388608. A missing key, no digits, another unit or a number too large gives no
// value.
std::optional<std::int64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    const std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so "Mem" does not match "MemTotal:".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::size_t i = key.size() + 1;
    while (i < line.size() && line[i] == ' ') ++i;
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i, ++digits) {
      // Keeps value * 10 + 9 within INT64_MAX / 1024, so neither adding the next digit nor the
      // later multiplication by 1024 can overflow.
      if (value > (INT64_MAX / 1024 - 9) / 10) return std::nullopt;
      value = value * 10 + (line[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    const std::string_view unit = line.substr(i);
    if (unit == " kB") return value * 1024;
    if (unit.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

RamBreakerProbes proc_ram_breaker_probes() {
  RamBreakerProbes probes;
  probes.available_bytes = [] { return read_meminfo("MemAvailable"); };
  probes.total_bytes = [] { return read_meminfo("MemTotal"); };
  probes.process_rss_bytes = []() -> std::optional<std::int64_t> {
    const auto probe = embeddings::proc_memory_probe();
    return probe->rss_bytes(probe->handle(static_cast<int>(::getpid())));
  };
  return probes;
}

void install_ram_breaker_probes(RamBreakerProbes probes) {
  std::lock_guard guard(state().mutex);
  state().probes = std::move(probes);
}

// Clears what was measured and logged but leaves the installed probes in place.
void reset_ram_breaker_state() {
  std::lock_guard guard(state().mutex);
  state().rss_baseline_mb.reset();
  state().unmeasured_cycles = 0;
  state().alive_logged = false;
  state().rss_fallback_logged = false;
}

// Needs both figures, since the floor is derived from the total. If either is missing the caller
// falls back to the process size.
std::optional<std::pair<double, double>> _get_system_memory_mb() {
  const RamBreakerProbes probes = current_probes();
  const auto available = ask(probes.available_bytes);
  if (!available) return std::nullopt;
  const auto total = ask(probes.total_bytes);
  if (!total) return std::nullopt;
  return std::pair{static_cast<double>(*available) / MB, static_cast<double>(*total) / MB};
}

std::optional<double> _get_process_rss_mb() {
  const auto rss = ask(current_probes().process_rss_bytes);
  if (!rss) return std::nullopt;
  return static_cast<double>(*rss) / MB;
}

// The absolute minimum governs small hosts and the fraction large ones: 8192 MB gives 512, 16384
// MB gives 819.2.
double _min_available_mb(double total_mb) {
  return std::max(static_cast<double>(MERGE_MIN_AVAILABLE_ABS_MB), total_mb * MERGE_MIN_AVAILABLE_FRAC);
}

// Returns true when the cycle should be skipped. System memory decides alone when readable;
// otherwise growth of this process decides; with neither reading the cycle runs and a warning is
// logged at intervals.
bool _ram_breaker_trips(std::string_view label) {
  BreakerState& breaker = state();
  if (const auto system = _get_system_memory_mb()) {
    const auto [available, total] = *system;
    const double floor = _min_available_mb(total);
    bool first = false;
    {
      std::lock_guard guard(breaker.mutex);
      // Reading and setting the flag in one step under the mutex lets exactly one of several
      // threads log the line, which is written after the release.
      first = !std::exchange(breaker.alive_logged, true);
    }
    if (first) {
      logger()->info("{}: RAM circuit-breaker ACTIVE (avail={:.0f} MB, floor={:.0f} MB, total={:.0f} MB)", label,
                     available, floor, total);
    }
    // Strictly below: a host exactly at its floor still runs the cycle.
    if (available < floor) {
      logger()->warn("{}: low system RAM (avail={:.0f} MB < {:.0f} MB floor, total={:.0f} MB), skipping cycle", label,
                     available, floor, total);
      return true;
    }
    return false;
  }
  if (const auto rss = _get_process_rss_mb()) {
    double baseline = 0.0;
    bool first = false;
    {
      std::lock_guard guard(breaker.mutex);
      // The baseline is the first size seen on this path, not the size at process start, and it
      // stays until a reset.
      if (!breaker.rss_baseline_mb) breaker.rss_baseline_mb = *rss;
      baseline = *breaker.rss_baseline_mb;
      first = !std::exchange(breaker.rss_fallback_logged, true);
    }
    if (first) {
      logger()->warn(
          "{}: system RAM is UNREADABLE -- the breaker has fallen back to the GROWTH guard (RSS={:.0f} MB, "
          "baseline={:.0f} MB, trips above {:.1f}x baseline and {} MB), which measures this process and NOT the "
          "host's OOM headroom.",
          label, *rss, baseline, RAM_GROWTH_TRIP_FACTOR, RAM_CIRCUIT_BREAKER_MB);
    }
    // Both limits must be passed. From a 1000 MB baseline 8000 MB does not trip and 8001 does;
    // from 4000 MB, 11000 is above the floor but only 2.75 times the baseline.
    if (*rss > static_cast<double>(RAM_CIRCUIT_BREAKER_MB) && *rss > baseline * RAM_GROWTH_TRIP_FACTOR) {
      // A baseline of zero is possible if the first reading was zero; the ratio is only for the
      // message.
      const double ratio = baseline == 0.0 ? 0.0 : *rss / baseline;
      logger()->warn(
          "{}: RAM circuit-breaker tripped (RSS={:.0f} MB is {:.1f}x its {:.0f} MB baseline and above the {} MB "
          "floor, no system-mem reading), skipping cycle",
          label, *rss, ratio, baseline, RAM_CIRCUIT_BREAKER_MB);
      return true;
    }
    return false;
  }
  std::int64_t count = 0;
  {
    std::lock_guard guard(breaker.mutex);
    count = ++breaker.unmeasured_cycles;
  }
  // Uses the count taken under the mutex, so each cycle number belongs to one caller and a relog
  // point is neither missed nor logged twice.
  if (count == 1 || count % RAM_BREAKER_UNMEASURED_RELOG_EVERY == 0) {
    logger()->warn(
        "{}: RAM is UNMEASURABLE ({} unavailable) -- the S1425 RAM circuit-breaker is INACTIVE and this cycle "
        "proceeds UNGUARDED against host OOM. Cycle {} in this state. Install {} to re-arm the breaker.",
        label, MEMORY_FACILITY, count, MEMORY_FACILITY);
  }
  return false;
}

}  // namespace vorna::agents::consolidation
