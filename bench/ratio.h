#pragma once

// The common form of every benchmark that measures a figure against a bare
// baseline in the same run: counters "ours", "baseline", "ratio" (ours over
// baseline) and "load_avg" (the one-minute load average when the figure was
// taken), and the unit of the two figures as the label. scripts/bench
// gathers every benchmark that reports a "ratio" into one table.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorna::bench {

inline double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

inline void report_ratio(benchmark::State& state, double ours, double baseline, const std::string& unit) {
  state.counters["ours"] = ours;
  state.counters["baseline"] = baseline;
  state.counters["ratio"] = baseline > 0.0 ? ours / baseline : 0.0;
  state.counters["load_avg"] = load_average();
  state.SetLabel(unit);
}

// The median of a list of timings.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

}  // namespace vorna::bench
