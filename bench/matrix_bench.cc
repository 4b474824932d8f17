// Exact search over the embedding matrix, against a plain sequential read of
// the same bytes, and the HNSW index's build time and recall against bare
// hnswlib.

#include <benchmark/benchmark.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "build_tree.h"
#include "vorna/base/thread.h"
#include "vorna/base/process.h"
#include "vorna/embeddings/ann_index.h"
#include "vorna/embeddings/matrix.h"
#include "vorna/embeddings/scan_kernels.h"

#include "ratio.h"

namespace {

using vorna::embeddings::EmbeddingMatrix;
using vorna::embeddings::HNSWIndex;

constexpr std::size_t kDim = 384;

// A small fast generator: the data only has to be spread out, not good.
struct XorShift {
  std::uint64_t s;
  float next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
};

std::vector<float> random_unit(XorShift& rng, std::size_t dim) {
  std::vector<float> v(dim);
  double sum = 0.0;
  for (auto& x : v) {
    x = rng.next();
    sum += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

std::string node_id(std::size_t i) { return "node-" + std::to_string(1000000000 + i); }

// One matrix per size, filled once and kept for the process: filling a
// million rows takes longer than searching them many times.
const EmbeddingMatrix& matrix_of(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<EmbeddingMatrix>> matrices;
  auto& slot = matrices[rows];
  if (!slot) {
    slot = std::make_unique<EmbeddingMatrix>();
    XorShift rng{0x9e3779b97f4a7c15ULL + rows};
    for (std::size_t i = 0; i < rows; ++i) slot->add(node_id(i), random_unit(rng, kDim));
  }
  return *slot;
}

// Embeddings of real texts lie in clusters; uniformly random vectors in 384
// dimensions have no near neighbours worth the name, and an approximate index
// cannot tell their top ten from the next ones. The index is measured on
// points around 2,000 random centres, queried with points near the data.
const EmbeddingMatrix& clustered_matrix_of(std::size_t rows) {
  static std::map<std::size_t, std::unique_ptr<EmbeddingMatrix>> matrices;
  auto& slot = matrices[rows];
  if (!slot) {
    slot = std::make_unique<EmbeddingMatrix>();
    XorShift rng{0x51ed270b27a9c3e5ULL + rows};
    std::vector<std::vector<float>> centres;
    for (int c = 0; c < 2000; ++c) centres.push_back(random_unit(rng, kDim));
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<float> v = centres[i % centres.size()];
      for (auto& x : v) x += 0.06f * rng.next();
      slot->add(node_id(i), v);
    }
  }
  return *slot;
}

std::vector<std::vector<float>> near_queries(const EmbeddingMatrix& m, std::size_t count) {
  XorShift rng{7};
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto v = *m.get_vector(node_id((i * 7919) % m.count()));
    for (auto& x : v) x += 0.06f * rng.next();
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(sum));
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::vector<float>> queries(std::size_t count) {
  XorShift rng{42};
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(random_unit(rng, kDim));
  return out;
}

// Top-10 exact search over every row: queries per second (items) and the
// bytes of the row store scanned per second.
void BM_ExactSearchTop10(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const EmbeddingMatrix& m = matrix_of(rows);
  const auto qs = queries(16);
  std::size_t i = 0;
  for (auto _ : state) {
    auto result = m.similarity_to_vector(qs[i++ % qs.size()], nullptr, 10);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * kDim * sizeof(float)));
}
BENCHMARK(BM_ExactSearchTop10)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the scan: summing the same number of float32 bytes in one
// sequential pass, with the widest vectors the processor has, so that the
// baseline is no easier to beat than a good plain read.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) float sum_block_avx2(const float* p, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  std::size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + j));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + j + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + j + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + j + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  float sum = 0.0f;
  for (float x : out) sum += x;
  for (; j < n; ++j) sum += p[j];
  return sum;
}

#endif

float sum_block_portable(const float* p, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += p[j + k];
  }
  float sum = 0.0f;
  for (float x : acc) sum += x;
  for (; j < n; ++j) sum += p[j];
  return sum;
}

float sum_block(const float* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return sum_block_avx2(p, n);
#endif
  return sum_block_portable(p, n);
}

// Wall seconds of `threads` threads each running `work(thread)` once, all
// released together.
template <typename F>
double timed_round(int threads, F&& work) {
  std::latch start(threads + 1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      work(t);
    });
  }
  start.count_down();
  const auto t0 = std::chrono::steady_clock::now();
  start.wait();
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The exact top-10 scan of the whole matrix against a sequential read of as
// many bytes, each on 1 thread and on every core: every thread runs its own
// query (or its own read) at the same time. Rounds of both alternate, so a
// change of load hits both; the medians and their ratio are reported.
void BM_ScanVsSequentialRead(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : static_cast<int>(vorna::usable_cores());
  const EmbeddingMatrix& m = matrix_of(rows);
  const auto qs = queries(16);
  std::vector<float> block(rows * kDim, 1.0f);
  const int rounds = rows >= 1000000 ? 5 : 15;
  std::vector<double> scan_s, read_s;
  std::atomic<std::size_t> sink{0};
  for (auto _ : state) {
    scan_s.clear();
    read_s.clear();
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms both up
      const double s = timed_round(threads, [&](int t) {
        sink += m.similarity_to_vector(qs[(r * threads + t) % qs.size()], nullptr, 10).size();
      });
      const double b = timed_round(threads, [&](int) {
        sink += static_cast<std::size_t>(sum_block(block.data(), block.size()) > 0.0f);
      });
      if (r == 0) continue;
      scan_s.push_back(s);
      read_s.push_back(b);
    }
  }
  benchmark::DoNotOptimize(sink.load());
  const double ours = vorna::bench::median(scan_s) * 1000.0;
  const double baseline = vorna::bench::median(read_s) * 1000.0;
  state.SetIterationTime(ours / 1000.0);
  vorna::bench::report_ratio(state, ours, baseline, "ms per round");
  state.counters["threads"] = threads;
  state.counters["isa"] = static_cast<double>(vorna::embeddings::scan::active_isa());
}
// Args: rows, threads (0: every core).
BENCHMARK(BM_ScanVsSequentialRead)
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Args({1000000, 1})
    ->Args({1000000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Seconds for `cores` threads to sum a share of `block` each: the memory
// traffic of one pass over it, spread as a split scan spreads it.
double parallel_read_round(const std::vector<float>& block, int cores, std::atomic<std::size_t>& sink) {
  return timed_round(cores, [&](int t) {
    const std::size_t begin = block.size() * static_cast<std::size_t>(t) / static_cast<std::size_t>(cores);
    const std::size_t end = block.size() * static_cast<std::size_t>(t + 1) / static_cast<std::size_t>(cores);
    sink += static_cast<std::size_t>(sum_block(block.data() + begin, end - begin) > 0.0f);
  });
}

// One query's exact top-10 scan of the whole matrix, split across every
// core, against every core summing its share of a block of as many bytes:
// the same memory traffic spread the same way. Rounds alternate; medians.
void BM_OneScanAllCoresVsParallelRead(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const int cores = static_cast<int>(vorna::usable_cores());
  const EmbeddingMatrix& m = matrix_of(rows);
  const auto qs = queries(16);
  std::vector<float> block(rows * kDim, 1.0f);
  const int rounds = rows >= 1000000 ? 9 : 21;
  std::vector<double> scan_s, read_s;
  std::atomic<std::size_t> sink{0};
  for (auto _ : state) {
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms both up
      const double s = timed_round(1, [&](int) { sink += m.similarity_to_vector(qs[r % qs.size()], nullptr, 10).size(); });
      const double b = parallel_read_round(block, cores, sink);
      if (r == 0) continue;
      scan_s.push_back(s);
      read_s.push_back(b);
    }
  }
  benchmark::DoNotOptimize(sink.load());
  const double ours = vorna::bench::median(scan_s) * 1000.0;
  const double baseline = vorna::bench::median(read_s) * 1000.0;
  state.SetIterationTime(ours / 1000.0);
  vorna::bench::report_ratio(state, ours, baseline, "ms per query");
  state.counters["threads"] = cores;
  state.counters["parts"] = static_cast<double>(vorna::embeddings::scan::scan_parts(rows, kDim));
}
BENCHMARK(BM_OneScanAllCoresVsParallelRead)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A shared pass, as concurrent recalls get it: `queries` top-10 scans of
// the whole block together on every core, against every core summing its
// share of a block of as many bytes once (the memory traffic of one pass).
// Rounds alternate; medians. The ratio over one query's figure
// (BM_OneScanAllCoresVsParallelRead) is what the queries beyond the first
// cost.
void BM_SharedScanVsParallelRead(benchmark::State& state) {
  namespace scan = vorna::embeddings::scan;
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto m = static_cast<std::size_t>(state.range(1));
  const int cores = static_cast<int>(vorna::usable_cores());
  XorShift rng{0x5eed};
  std::vector<float> block(rows * kDim);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto v = random_unit(rng, kDim);
    std::copy(v.begin(), v.end(), block.begin() + static_cast<std::ptrdiff_t>(r * kDim));
  }
  const auto qs = queries(m);
  std::vector<scan::SharedQuery> shared;
  for (const auto& q : qs) shared.push_back({scan::active_isa(), q.data(), 10, nullptr});
  const int rounds = 21;
  std::vector<double> pass_s, read_s;
  std::atomic<std::size_t> sink{0};
  for (auto _ : state) {
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms both up
      const double s = timed_round(1, [&](int) {
        sink += scan::top_k_rows_together(block.data(), rows, kDim, shared).size();
      });
      const double b = parallel_read_round(block, cores, sink);
      if (r == 0) continue;
      pass_s.push_back(s);
      read_s.push_back(b);
    }
  }
  benchmark::DoNotOptimize(sink.load());
  const double ours = vorna::bench::median(pass_s) * 1000.0;
  const double baseline = vorna::bench::median(read_s) * 1000.0;
  state.SetIterationTime(ours / 1000.0);
  vorna::bench::report_ratio(state, ours, baseline, "ms per pass");
  state.counters["queries"] = static_cast<double>(m);
  state.counters["parts"] = static_cast<double>(scan::scan_parts(rows, kDim));
}
// Args: rows, queries in the pass.
BENCHMARK(BM_SharedScanVsParallelRead)
    ->Args({100000, 4})
    ->Args({100000, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Where splitting one query's exact scan across threads pays, the figure
// PARALLEL_SCAN_BYTES is set from: one top-10 pass over a block of
// `parts` × part_kib KiB of 384-d rows against the same block split into
// `parts` ranges on as many threads (the kernels' own split), in
// alternating rounds; ratio = split over one pass (below 1: the split pays).
void BM_ScanSplitVsOnePass(benchmark::State& state) {
  namespace scan = vorna::embeddings::scan;
  const auto part_bytes = static_cast<std::size_t>(state.range(0)) * 1024;
  const auto parts = static_cast<std::size_t>(state.range(1));
  const std::size_t n = part_bytes * parts / (kDim * sizeof(float));
  std::mt19937 rng(11);
  std::normal_distribution<float> dist;
  std::vector<float> block(n * kDim);
  for (auto& x : block) x = dist(rng);
  const auto qs = queries(8);
  // Each timing covers about 64 MiB of scanning, so a small block is
  // timed over many passes.
  const std::size_t passes = std::max<std::size_t>(1, (std::size_t{64} << 20) / (n * kDim * sizeof(float)));
  auto timed = [&](std::size_t split, int round) {
    std::size_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < passes; ++p) {
      const auto& q = qs[(static_cast<std::size_t>(round) + p) % qs.size()];
      sink += scan::top_k_rows_in_parts(scan::active_isa(), block.data(), n, kDim, q.data(), 10, split).size();
    }
    benchmark::DoNotOptimize(sink);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
           static_cast<double>(passes);
  };
  std::vector<double> split_us, one_us;
  for (auto _ : state) {
    for (int r = 0; r < 12; ++r) {  // the first round warms both up
      const double a = timed(parts, r);
      const double b = timed(1, r);
      if (r == 0) continue;
      split_us.push_back(a);
      one_us.push_back(b);
    }
  }
  vorna::bench::report_ratio(state, vorna::bench::median(split_us), vorna::bench::median(one_us),
                             "us per query, lower is better");
  state.counters["block_mib"] = static_cast<double>(n * kDim * sizeof(float)) / (1 << 20);
}
// Args: KiB per part, parts.
BENCHMARK(BM_ScanSplitVsOnePass)
    ->ArgsProduct({{256, 512, 1024, 2048, 4096, 8192, 16384}, {2, 4, 8}})
    // Around the figure: 24 MiB blocks, and 32 MiB in 12 parts.
    ->Args({12288, 2})
    ->Args({6144, 4})
    ->Args({3072, 8})
    ->Args({2731, 12})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Recall@10 of the index's answers against the exact scan.
double recall_at_10(HNSWIndex& index, const EmbeddingMatrix& m, const std::vector<std::vector<float>>& qs) {
  std::size_t hits = 0;
  for (const auto& q : qs) {
    std::set<std::string> found;
    for (const auto& [id, score] : index.search(q, m, 10)) found.insert(id);
    for (const auto& [id, score] : m.similarity_to_vector(q, nullptr, 10)) hits += found.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(qs.size() * 10);
}

// One background-style build of the HNSW index against bare hnswlib compiled
// at -O3 -march=native (vorna-hnsw-bare, a separate program so that its
// native code cannot stand in for ours) building the same graph from the
// same vectors in the same order with as many threads; recall@10 of both.
void BM_HnswBuildVsBare(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const EmbeddingMatrix& m = clustered_matrix_of(rows);
  const auto qs = near_queries(m, 100);
  const unsigned threads = static_cast<unsigned>(vorna::usable_cores());

  // The index inserts in id order, which is row order here.
  const std::string file = "/tmp/vorna-hnsw-bench-" + std::to_string(getpid()) + ".bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) {
      state.SkipWithError("cannot write the vectors for the baseline");
      return;
    }
    const std::uint64_t head[3] = {rows, kDim, qs.size()};
    std::fwrite(head, sizeof head, 1, f);
    for (std::size_t i = 0; i < rows; ++i) {
      const auto v = *m.get_vector(node_id(i));
      std::fwrite(v.data(), sizeof(float), v.size(), f);
    }
    for (const auto& q : qs) std::fwrite(q.data(), sizeof(float), q.size(), f);
    std::fclose(f);
  }

  // Builds of both in alternating rounds (several for the small size), so
  // that a change of load falls on both; medians are compared.
  const int rounds = rows <= 20000 ? 3 : 1;
  std::vector<double> ours_times, bare_times;
  double recall = 0.0;
  double bare_recall = 0.0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      HNSWIndex index(vorna::embeddings::HNSW_EF_QUERY, 1000);
      const auto t0 = std::chrono::steady_clock::now();
      if (!index.build(m)) {
        state.SkipWithError("build refused");
        return;
      }
      ours_times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      recall = recall_at_10(index, m, qs);

      vorna::RunOptions options;
      options.timeout = std::chrono::minutes(30);
      const auto bare = vorna::run_process(
          {vorna::testing::built(VORNA_HNSW_BARE), file, std::to_string(threads),
           std::to_string(vorna::embeddings::HNSW_M), std::to_string(vorna::embeddings::HNSW_EF_CONSTRUCTION),
           std::to_string(vorna::embeddings::HNSW_EF_QUERY), std::to_string(vorna::embeddings::HNSW_SEED)},
          options);
      double bare_s = 0.0;
      if (!bare.ok() || std::sscanf(bare.out.c_str(), "build_s=%lf recall=%lf", &bare_s, &bare_recall) != 2) {
        std::remove(file.c_str());
        state.SkipWithError(("the bare baseline failed: " + bare.err).c_str());
        return;
      }
      bare_times.push_back(bare_s);
    }
  }
  std::remove(file.c_str());
  const double ours_s = vorna::bench::median(ours_times);
  const double bare_s = vorna::bench::median(bare_times);
  state.SetIterationTime(ours_s);
  vorna::bench::report_ratio(state, ours_s, bare_s, "s per build");
  state.counters["recall@10"] = recall;
  state.counters["bare_recall@10"] = bare_recall;
  state.counters["threads"] = threads;
  state.counters["isa"] = static_cast<double>(vorna::embeddings::scan::active_isa());
}
BENCHMARK(BM_HnswBuildVsBare)->Arg(20000)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A kB figure of /proc/self/status, in bytes; -1 when it cannot be read.
double own_status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return 1024.0 * std::atof(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Node ids of the daemon's shape (36 characters, so not held inline).
std::string uuid_like(std::size_t i) {
  const std::uint64_t a = (i + 1) * 0x9E3779B97F4A7C15ULL;
  const std::uint64_t b = (i + 7) * 0xC2B2AE3D27D4EB4FULL;
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(a >> 32), static_cast<unsigned long long>((a >> 16) & 0xFFFF),
                static_cast<unsigned long long>(a & 0xFFFF), static_cast<unsigned long long>(b >> 48),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

// The memory of one background index build as the embedding service runs
// it (the matrix's narrow copy kept while it builds, dropped after), over a
// matrix of `rows` clustered vectors with ids of the daemon's shape, in a
// process of its own so that its peak (VmHWM) is the build's: the resident
// bytes of the matrix alone, the peak from the build's start to its end, and
// the resident bytes once the build is done and the heap trimmed. Nothing
// when the process failed.
struct BuildMemory {
  double matrix = 0;
  double peak = 0;
  double settled = 0;
  double narrow = 0;  // the narrow copy's resident bytes, kept at the build's start
};
std::optional<BuildMemory> build_memory(std::size_t rows) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    BuildMemory out;
    {
      EmbeddingMatrix m;
      XorShift rng{0x51ed270b27a9c3e5ULL + rows};
      std::vector<std::vector<float>> centres;
      for (int c = 0; c < 2000; ++c) centres.push_back(random_unit(rng, kDim));
      m.reserve(rows, kDim);
      std::vector<float> v(kDim);
      for (std::size_t i = 0; i < rows; ++i) {
        v = centres[i % centres.size()];
        for (auto& x : v) x += 0.06f * rng.next();
        m.add(uuid_like(i), v);
      }
      centres.clear();
      centres.shrink_to_fit();
      ::malloc_trim(0);
      out.matrix = own_status_bytes("VmRSS");
      // The peak from here on ("5": the kernel sets VmHWM to VmRSS).
      std::ofstream("/proc/self/clear_refs") << "5";
      HNSWIndex index(vorna::embeddings::HNSW_EF_QUERY, 1000);
      m.keep_narrow_rows(true);
      out.narrow = own_status_bytes("VmRSS") - out.matrix;
      const bool built = index.build(m);
      m.keep_narrow_rows(false);
      out.peak = own_status_bytes("VmHWM");
      ::malloc_trim(0);
      out.settled = own_status_bytes("VmRSS");
      if (!built) out.peak = -1;
    }
    const bool written = ::write(fds[1], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
    ::_exit(written && out.peak > 0 ? 0 : 1);
  }
  ::close(fds[1]);
  BuildMemory got;
  const bool read = ::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

// The background index build's peak resident bytes over the daemon's
// resident bytes once it is done, in-process (build_memory), 3 rounds each
// in a process of its own: "ratio" the peak over the settled resident
// (min/median/max over the rounds), "peak_over_matrix_per_vector" the bytes
// per vector the build's peak adds to the matrix alone (the narrow copy it
// keeps, "narrow_per_vector", among them) and "index_per_vector" the bytes
// per vector that stay (the graph and its id map).
//
//   vorna_bench --benchmark_filter='BM_HnswBuildPeakVsSettled/100000'
//
// arg: vectors.
void BM_HnswBuildPeakVsSettled(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  std::vector<double> peaks, settled, over_matrix, index_bytes, narrow;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      const auto got = build_memory(rows);
      if (!got) {
        state.SkipWithError("the build's process failed");
        return;
      }
      peaks.push_back(got->peak);
      settled.push_back(got->settled);
      over_matrix.push_back((got->peak - got->matrix) / static_cast<double>(rows));
      index_bytes.push_back((got->settled - got->matrix) / static_cast<double>(rows));
      narrow.push_back(got->narrow / static_cast<double>(rows));
    }
  }
  vorna::bench::report_ratio_rounds(state, peaks, settled, "resident bytes, build peak over after the build");
  state.counters["peak_over_matrix_per_vector"] = vorna::bench::median(over_matrix);
  state.counters["peak_over_matrix_per_vector_min"] = *std::min_element(over_matrix.begin(), over_matrix.end());
  state.counters["peak_over_matrix_per_vector_max"] = *std::max_element(over_matrix.begin(), over_matrix.end());
  state.counters["index_per_vector"] = vorna::bench::median(index_bytes);
  state.counters["narrow_per_vector"] = vorna::bench::median(narrow);
}
BENCHMARK(BM_HnswBuildPeakVsSettled)->Arg(20000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
