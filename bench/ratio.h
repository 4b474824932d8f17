#pragma once

// The common form of every benchmark that measures a figure against a bare
// baseline in the same run: counters "ours", "baseline", "ratio" (ours over
// baseline), "load_avg" (the one-minute load average when the figure was
// taken) and, where /proc/stat counts it, "steal_pct" (of the time the
// machine's cores ran or wanted to run while the figure was taken, the
// share a virtual machine's host gave to others), and the unit of the two
// figures as the label.
// scripts/bench gathers every benchmark that reports a "ratio" into one
// table.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vorna::bench {

inline double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// What the machine's cores (all of them) have asked of the host so far,
// from the first line of /proc/stat: the time they ran or wanted to run
// (every count but idle and waiting for I/O), and the part of it stolen,
// when the host ran something else instead. `known` is false where there
// is no such line.
struct CpuTime {
  double wanted = 0.0;
  double stolen = 0.0;
  bool known = false;
};

inline CpuTime cpu_time() {
  std::ifstream in("/proc/stat");
  std::string name;
  CpuTime t;
  if (!(in >> name) || name != "cpu") return t;
  // user nice system idle iowait irq softirq steal; the guest times after
  // them are counted in user and nice already.
  constexpr int IDLE = 3, IOWAIT = 4, STEAL = 7;
  double value = 0.0;
  for (int field = 0; field <= STEAL && in >> value; ++field) {
    if (field != IDLE && field != IOWAIT) t.wanted += value;
    if (field == STEAL) {
      t.stolen = value;
      t.known = true;
    }
  }
  return t;
}

// When the program started, then when the last figure was reported:
// benchmarks run one after another, so the time since covers the figure's
// own run.
inline CpuTime cpu_time_at_last_report = cpu_time();

inline void report_ratio(benchmark::State& state, double ours, double baseline, const std::string& unit) {
  state.counters["ours"] = ours;
  state.counters["baseline"] = baseline;
  state.counters["ratio"] = baseline > 0.0 ? ours / baseline : 0.0;
  state.counters["load_avg"] = load_average();
  const CpuTime now = cpu_time();
  const CpuTime& then = cpu_time_at_last_report;
  if (now.known && then.known && now.wanted > then.wanted) {
    state.counters["steal_pct"] = 100.0 * (now.stolen - then.stolen) / (now.wanted - then.wanted);
  }
  cpu_time_at_last_report = now;
  state.SetLabel(unit);
}

// report_ratio over rounds that each timed ours and the baseline side by
// side: the figures are the medians, and "ratio_min", "ratio_median" and
// "ratio_max" are those of the rounds' own ratios, so one odd round shows.
inline void report_ratio_rounds(benchmark::State& state, const std::vector<double>& ours,
                                const std::vector<double>& baseline, const std::string& unit);

// The median of a list of timings.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// The 95th percentile of a list of timings: of 60, the third slowest.
inline double p95(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(0.95 * static_cast<double>(values.size())))];
}

// The rounds' own ratios, ours over the baseline, as "<prefix>_min",
// "<prefix>_median" and "<prefix>_max"; the number of rounds.
inline std::size_t report_round_ratios(benchmark::State& state, const std::string& prefix,
                                       const std::vector<double>& ours, const std::vector<double>& baseline) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size() && i < baseline.size(); ++i) {
    if (baseline[i] > 0.0) ratios.push_back(ours[i] / baseline[i]);
  }
  if (ratios.empty()) return 0;
  state.counters[prefix + "_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters[prefix + "_median"] = median(ratios);
  state.counters[prefix + "_max"] = *std::max_element(ratios.begin(), ratios.end());
  return ratios.size();
}

inline void report_ratio_rounds(benchmark::State& state, const std::vector<double>& ours,
                                const std::vector<double>& baseline, const std::string& unit) {
  report_ratio(state, median(ours), median(baseline), unit);
  if (const std::size_t rounds = report_round_ratios(state, "ratio", ours, baseline); rounds > 0) {
    state.counters["rounds"] = static_cast<double>(rounds);
  }
}

}  // namespace vorna::bench
