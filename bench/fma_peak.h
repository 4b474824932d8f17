#pragma once

// The figures a compute kernel's benchmark sets it against: how long a call
// takes on this thread when the core runs it, and the core's multiply-add
// peak, timed in the same rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorna::bench {

// Seconds per call of `work` on this thread as the core runs it: the best of
// ten windows of about 5 ms each, so a window in which the machine's other
// work took the core does not count.
template <typename F>
inline double seconds_per_call(F&& work) {
  using Clock = std::chrono::steady_clock;
  work();  // warm: caches, pages, the library's first-call set-up
  std::size_t calls = 1;
  for (;;) {  // calls per window
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) work();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s >= 0.004) break;
    calls *= s > 0.0004 ? static_cast<std::size_t>(0.005 / s) + 1 : 10;
  }
  double best = std::numeric_limits<double>::infinity();
  for (int window = 0; window < 10; ++window) {
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(calls));
  }
  return best;
}

#if defined(__x86_64__) || defined(__i386__)
// Twelve independent chains of 8-lane multiply-adds, more than the latency
// times the pipes of any core has in flight, so the loop runs at the rate the
// core issues them. a·b + c with b just below 1 settles, so nothing overflows
// or turns subnormal. Returns floating-point operations per second of one
// pass of the loop.
__attribute__((target("avx2,fma"), noinline)) inline double fma_loop_flops() {
  constexpr int kChains = 12;
  constexpr std::size_t kSteps = 1 << 19;  // about 1 ms
  volatile float seed = 0.999999f;
  const __m256 b = _mm256_set1_ps(seed);
  const __m256 c = _mm256_set1_ps(seed * 1e-6f);
  __m256 acc[kChains];
  for (int j = 0; j < kChains; ++j) acc[j] = _mm256_set1_ps(static_cast<float>(j));
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t s = 0; s < kSteps; ++s) {
#pragma GCC unroll 12
    for (int j = 0; j < kChains; ++j) acc[j] = _mm256_fmadd_ps(acc[j], b, c);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  __m256 sum = acc[0];
  for (int j = 1; j < kChains; ++j) sum = _mm256_add_ps(sum, acc[j]);
  float lanes[8];
  _mm256_storeu_ps(lanes, sum);
  benchmark::DoNotOptimize(lanes[0]);
  return static_cast<double>(kSteps) * kChains * 8 * 2 / seconds;
}

// The core's multiply-add peak: the best of twenty passes of the loop, as
// seconds_per_call takes the best of its windows.
inline double fma_peak_flops() {
  double best = 0.0;
  for (int pass = 0; pass < 20; ++pass) best = std::max(best, fma_loop_flops());
  return best;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// fma_loop_flops with sixteen-lane multiply-adds: on a core whose AVX-512
// units are as wide as their registers this doubles the eight-lane figure,
// on one that splits them it matches it.
__attribute__((target("avx512f"), noinline)) inline double fma512_loop_flops() {
  constexpr int kChains = 12;
  constexpr std::size_t kSteps = 1 << 18;
  volatile float seed = 0.999999f;
  const __m512 b = _mm512_set1_ps(seed);
  const __m512 c = _mm512_set1_ps(seed * 1e-6f);
  __m512 acc[kChains];
  for (int j = 0; j < kChains; ++j) acc[j] = _mm512_set1_ps(static_cast<float>(j));
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t s = 0; s < kSteps; ++s) {
#pragma GCC unroll 12
    for (int j = 0; j < kChains; ++j) acc[j] = _mm512_fmadd_ps(acc[j], b, c);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  __m512 sum = acc[0];
  for (int j = 1; j < kChains; ++j) sum = _mm512_add_ps(sum, acc[j]);
  float lanes[16];
  _mm512_storeu_ps(lanes, sum);
  benchmark::DoNotOptimize(lanes[0]);
  return static_cast<double>(kSteps) * kChains * 16 * 2 / seconds;
}

// The best of twenty passes of fma512_loop_flops. Requires AVX-512F.
inline double fma512_peak_flops() {
  double best = 0.0;
  for (int pass = 0; pass < 20; ++pass) best = std::max(best, fma512_loop_flops());
  return best;
}
#endif

}  // namespace vorna::bench
