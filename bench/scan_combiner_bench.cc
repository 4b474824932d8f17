// Concurrent exact scans of one block of rows, as concurrent recalls make
// them: every thread scanning on its own (each scan split across the cores
// as a lone scan splits it) against the same threads going through one
// scan::ScanCombiner; and the multiply-adds of scans scored together, as one
// thread of the combiner scores them, against the core's peak.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "vorna/base/thread.h"
#include "vorna/embeddings/scan_kernels.h"

#include "fma_peak.h"
#include "ratio.h"

namespace {

namespace scan = vorna::embeddings::scan;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDim = 384;
constexpr std::size_t kFetch = 100;  // what a recall of the top 10 fetches: 2 × 10 + 80

// 100k unit rows of 384 floats, drawn once for the process.
const std::vector<float>& block_of(std::size_t rows) {
  static std::vector<float> block;
  if (block.size() != rows * kDim) {
    std::mt19937 rng(0x5ca9);
    std::normal_distribution<float> dist;
    block.assign(rows * kDim, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = block.data() + r * kDim;
      double sum = 0.0;
      for (std::size_t i = 0; i < kDim; ++i) {
        row[i] = dist(rng);
        sum += static_cast<double>(row[i]) * row[i];
      }
      for (std::size_t i = 0; i < kDim; ++i) row[i] = static_cast<float>(row[i] / std::sqrt(sum));
    }
  }
  return block;
}

std::vector<std::vector<float>> unit_queries(std::size_t count) {
  std::mt19937 rng(77);
  std::normal_distribution<float> dist;
  std::vector<std::vector<float>> out(count, std::vector<float>(kDim));
  for (auto& q : out) {
    double sum = 0.0;
    for (auto& x : q) {
      x = dist(rng);
      sum += static_cast<double>(x) * x;
    }
    for (auto& x : q) x = static_cast<float>(x / std::sqrt(sum));
  }
  return out;
}

struct Round {
  double seconds = 0.0;                 // wall time of the whole round
  std::vector<double> latencies_ms;     // of every scan of the round
};

// `threads` threads start together and each makes `scans` scans through
// `scan_one(thread, call)`, pausing `pause_us` after each (the rest of a
// recall, which leaves the cores to others).
template <class F>
Round timed_round(int threads, int scans, int pause_us, F&& scan_one) {
  std::latch start(threads + 1);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int c = 0; c < scans; ++c) {
        const auto t0 = Clock::now();
        scan_one(t, c);
        latencies[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      }
    });
  }
  start.count_down();
  const auto t0 = Clock::now();
  start.wait();
  for (auto& th : pool) th.join();
  Round round;
  round.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& l : latencies) round.latencies_ms.insert(round.latencies_ms.end(), l.begin(), l.end());
  return round;
}

// N threads each making top-100 scans of a 100k × 384 block through one
// combiner, against the same threads each scanning alone; rounds of both
// alternate. Ratio: the combiner's round time over the bare round's (below
// 1: the combiner serves the same scans sooner); the medians of the scans'
// own latencies beside it.
void BM_CombinedScansVsEachAlone(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int pause_us = static_cast<int>(state.range(2));
  const int scans = 8;
  const int rounds = 7;
  const std::vector<float>& block = block_of(rows);
  const auto qs = unit_queries(64);
  const scan::Isa isa = scan::active_isa();
  std::atomic<std::size_t> sink{0};
  std::vector<double> ours_s, bare_s, ours_lat, bare_lat;
  for (auto _ : state) {
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms both up
      scan::ScanCombiner combiner;
      const Round ours = timed_round(threads, scans, pause_us, [&](int t, int c) {
        const auto& q = qs[static_cast<std::size_t>(t * scans + c) % qs.size()];
        sink += combiner.top_k_rows(isa, block.data(), rows, kDim, q.data(), kFetch).size();
      });
      const Round bare = timed_round(threads, scans, pause_us, [&](int t, int c) {
        const auto& q = qs[static_cast<std::size_t>(t * scans + c) % qs.size()];
        sink += scan::top_k_rows(isa, block.data(), rows, kDim, q.data(), kFetch).size();
      });
      if (r == 0) continue;
      ours_s.push_back(ours.seconds * 1000.0);
      bare_s.push_back(bare.seconds * 1000.0);
      ours_lat.push_back(vorna::bench::median(ours.latencies_ms));
      bare_lat.push_back(vorna::bench::median(bare.latencies_ms));
    }
  }
  benchmark::DoNotOptimize(sink.load());
  state.SetIterationTime(vorna::bench::median(ours_s) / 1000.0);
  vorna::bench::report_ratio_rounds(state, ours_s, bare_s, "ms per round");
  state.counters["scan_ms_p50"] = vorna::bench::median(ours_lat);
  state.counters["bare_scan_ms_p50"] = vorna::bench::median(bare_lat);
  state.counters["threads"] = threads;
  state.counters["cores"] = static_cast<double>(vorna::usable_cores());
}
// Args: rows, threads, pause after each scan in microseconds.
BENCHMARK(BM_CombinedScansVsEachAlone)
    ->ArgsProduct({{100000}, {1, 2, 4, 16}, {0, 5000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The multiply-adds of a shared pass against the core's peak: `queries`
// top-100 scans of 25,000 rows of 384 floats (more than the last-level cache
// holds, as the store's rows are) scored together on one thread in the form
// `isa` (1: AVX2, 2: AVX-512), as one thread of the combiner's ring scores
// its shares, in rounds with the peak loop of the same width timed in each
// (the sixteen-lane loop for the AVX-512 form, else the eight-lane one).
// The ratio is the pass's GFLOP/s (two a row, a query and a float) over
// that peak; "ms_per_query" is a query's share of a pass,
// "avx2_peak_GFLOPs" the eight-lane peak.
void BM_TogetherScanVsFmaPeak(benchmark::State& state) {
#if defined(__x86_64__) || defined(__i386__)
  const auto isa = static_cast<scan::Isa>(state.range(1));
  if (isa == scan::Isa::PORTABLE || !scan::isa_available(isa)) {
    state.SkipWithError("this processor lacks the form, or the peak loop's AVX2 with FMA");
    return;
  }
  const auto m = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kRows = 25000;
  const std::vector<float>& block = block_of(kRows);
  const auto qs = unit_queries(m);
  std::vector<scan::SharedQuery> shared;
  for (const auto& q : qs) shared.push_back({isa, q.data(), kFetch, nullptr});
  const double flops = 2.0 * static_cast<double>(kRows * kDim * m);
  std::size_t sink = 0;
  std::vector<double> ours, peak, narrow_peak, ms;
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {  // the first round warms up
      const double p8 = vorna::bench::fma_peak_flops();
      const double p = isa == scan::Isa::AVX512 ? vorna::bench::fma512_peak_flops() : p8;
      const double s = vorna::bench::seconds_per_call([&] {
        sink += scan::top_k_rows_together_in_parts(block.data(), kRows, kDim, shared, 1).size();
      });
      if (r == 0) continue;
      peak.push_back(p / 1e9);
      narrow_peak.push_back(p8 / 1e9);
      ours.push_back(flops / s / 1e9);
      ms.push_back(1e3 * s / static_cast<double>(m));
    }
  }
  benchmark::DoNotOptimize(sink);
  vorna::bench::report_ratio_rounds(state, ours, peak,
                                    "GFLOP/s of " + std::to_string(m) +
                                        " scan(s) together on one thread over the FMA peak, higher is better; " +
                                        std::string(scan::isa_name(isa)));
  state.counters["ms_per_query"] = vorna::bench::median(ms);
  state.counters["avx2_peak_GFLOPs"] = vorna::bench::median(narrow_peak);
#else
  state.SkipWithError("the peak loop is written for x86 processors");
#endif
}
BENCHMARK(BM_TogetherScanVsFmaPeak)
    ->ArgNames({"queries", "isa"})
    ->ArgsProduct({{1, 2, 4, 8, 16}, {static_cast<int>(scan::Isa::AVX2), static_cast<int>(scan::Isa::AVX512)}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
