// Recording model calls into the limiter at the pace of a busy host (20,000
// calls inside one minute, so every entry stays in its windows), against
// the same appends to four bare deques under one mutex.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "ratio.h"
#include "vorna/base/time.h"
#include "vorna/llm/rate_limiter.h"

namespace {

constexpr int kRecords = 20000;
constexpr double kStep = 60.0 / (kRecords + 1);  // all of them within the minute

double seconds_of(const auto& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

// ours: kRecords record_usage calls; baseline: kRecords appends of the same
// entries to bare deques. Both in milliseconds per run of kRecords.
void BM_RateLimiterRecordUsage(benchmark::State& state) {
  std::vector<double> ours;
  std::vector<double> baseline;
  for (auto _ : state) {
    vorna::FakeClock clock;
    vorna::llm::RateLimiter limiter(vorna::llm::RateLimitConfig{0, 0, 0, 0.0}, clock);
    const double o = seconds_of([&] {
      for (int i = 0; i < kRecords; ++i) {
        limiter.record_usage(100, 50);
        clock.advance(kStep);
      }
    });
    vorna::FakeClock bare_clock;
    std::mutex mutex;
    std::deque<double> calls;
    std::deque<std::pair<double, std::int64_t>> minute_tokens;
    std::deque<std::pair<double, std::int64_t>> hour_tokens;
    std::deque<std::pair<double, double>> hour_costs;
    const double b = seconds_of([&] {
      for (int i = 0; i < kRecords; ++i) {
        std::lock_guard guard(mutex);
        const double now = bare_clock.now().seconds();
        calls.push_back(now);
        minute_tokens.emplace_back(now, 150);
        hour_tokens.emplace_back(now, 150);
        hour_costs.emplace_back(now, 0.00525);
        bare_clock.advance(kStep);
      }
    });
    benchmark::DoNotOptimize(limiter.get_status());
    benchmark::DoNotOptimize(calls.size() + minute_tokens.size() + hour_tokens.size() + hour_costs.size());
    ours.push_back(o * 1e3);
    baseline.push_back(b * 1e3);
  }
  vorna::bench::report_ratio_rounds(state, ours, baseline, "ms per 20000 records");
}
BENCHMARK(BM_RateLimiterRecordUsage)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
