// The recall building blocks alone: causal-intent classification and the
// shape key per call, a lookup in a full result cache, the spread kernel's
// build and one hop against a full-vector product, and the hub tracker's
// factor lookup and detection over a full window. The kernel at a million
// nodes runs only when VORNA_BENCH_1M is set (about 2 GB of edges).

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/retrieval/hubness.h"

namespace {

using vorna::retrieval::RetrievalCache;
using vorna::retrieval::RetrievalContext;
using vorna::retrieval::RetrievalResult;
using vorna::retrieval::SpreadKernel;

// Three queries of differing wording take turns through i++ % 3, so the time per call is an
// average over them and not the cost of one fixed string.
void BM_Classify(benchmark::State& state) {
  const std::vector<std::string> queries = {"what does the new retention policy produce for archived projects",
                                            "notes about the quarterly planning meeting with the design team",
                                            "why did the deployment fail after the database migration"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vorna::retrieval::classify(queries[i++ % queries.size()]));
}
BENCHMARK(BM_Classify);

void BM_ContextShapeKey(benchmark::State& state) {
  RetrievalContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(vorna::retrieval::context_shape_key(ctx));
}
BENCHMARK(BM_ContextShapeKey);

// All 64 entries carry the same shape string as the lookup, so the shape rules none of them out.
// The query is drawn after them from the same generator and matches no stored vector, so the time
// is that of a lookup without an equal entry.
void BM_CacheLookupFull(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  RetrievalCache cache(64, 0.999999, 1e9);
  auto result = std::make_shared<RetrievalResult>();
  for (int e = 0; e < 64; ++e) {
    std::vector<double> v(384);
    for (auto& x : v) x = g(rng);
    cache.store(v, result, "shape");
  }
  std::vector<double> q(384);
  for (auto& x : q) x = g(rng);
  for (auto _ : state) benchmark::DoNotOptimize(cache.lookup(q, "shape"));
}
BENCHMARK(BM_CacheLookupFull);

struct KernelFixture {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<vorna::core::MemoryEdge>> edges;
};

// Builds the graph for n once and keeps it for the life of the process, so later benchmarks of the
// same size share it. References stay valid when another size is added, because std::map does not
// move its elements. n must be at least 1, or the range 0 to n - 1 is empty. Each node gets five
// outgoing edges, so 100,000 nodes give 500,000 edges; targets are drawn at random, so self-loops
// and repeated pairs can occur.
const KernelFixture& fixture(std::int64_t n) {
  static std::map<std::int64_t, KernelFixture> fixtures;
  auto& f = fixtures[n];
  if (f.ids.empty()) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
    for (std::int64_t i = 0; i < n; ++i) f.ids.push_back("node-" + std::to_string(i));
    for (std::int64_t i = 0; i < n; ++i) {
      for (int k = 0; k < 5; ++k) {
        f.edges.push_back(std::make_shared<vorna::core::MemoryEdge>(
            f.ids[static_cast<std::size_t>(i)], f.ids[static_cast<std::size_t>(pick(rng))]));
      }
    }
  }
  return f;
}

// The static map holds a shared_ptr to each kernel, which keeps the returned reference valid after
// the call. The build arguments equal those in BM_KernelBuild, so the hop benchmarks run on the
// same matrix whose build is timed there.
const SpreadKernel& kernel(std::int64_t n) {
  static std::map<std::int64_t, std::shared_ptr<const SpreadKernel>> kernels;
  auto& k = kernels[n];
  if (!k) {
    const auto& f = fixture(n);
    k = SpreadKernel::build_from(f.ids, f.edges, 0.3, 0.7, true, true, 1.0);
  }
  return *k;
}

// Only the presence of the variable counts: an empty value or "0" also enables the large runs.
// Sizes below a million ignore it.
bool allowed(std::int64_t n) { return n < 1'000'000 || std::getenv("VORNA_BENCH_1M") != nullptr; }

void BM_KernelBuild(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  // This has to come before fixture(n), which would otherwise allocate the whole graph for a run
  // that is then skipped.
  if (!allowed(n)) {
    state.SkipWithError("set VORNA_BENCH_1M to run at a million nodes");
    return;
  }
  const auto& f = fixture(n);
  // Declared outside the loop because the counters below read the matrix of the last build once
  // timing is over.
  std::shared_ptr<const SpreadKernel> k;
  for (auto _ : state) {
    k = SpreadKernel::build_from(f.ids, f.edges, 0.3, 0.7, true, true, 1.0);
    benchmark::DoNotOptimize(k.get());
  }
  const auto& csr = k->csr();
  // Row offsets take 8 bytes each, column indices and values 4 each, in units of 10^6 bytes. For
  // 100,000 nodes the 100,001 offsets come to about 0.8 MB, and every million stored entries adds
  // 8 MB.
  state.counters["matrix_MB"] =
      static_cast<double>(csr.indptr.size() * 8 + csr.indices.size() * 4 + csr.data.size() * 4) / 1e6;
  state.counters["nnz"] = static_cast<double>(csr.nnz());
}
BENCHMARK(BM_KernelBuild)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The fixed seed makes the frontier depend on n and size alone, so the kernel hop and its baseline
// get identical input. Nodes are drawn with replacement, so there may be fewer distinct ones than
// size. The ids must keep the "node-" form that fixture gives its nodes.
std::vector<std::pair<std::string, double>> frontier_of(std::int64_t n, std::int64_t size) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
  std::vector<std::pair<std::string, double>> frontier;
  for (std::int64_t i = 0; i < size; ++i) frontier.emplace_back("node-" + std::to_string(pick(rng)), 0.8);
  return frontier;
}

// One hop through the kernel for a frontier of range(1) nodes.
void BM_KernelSpread(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  if (!allowed(n)) {
    state.SkipWithError("set VORNA_BENCH_1M to run at a million nodes");
    return;
  }
  const auto& k = kernel(n);
  const auto frontier = frontier_of(n, state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(k.spread(frontier, 0.0));
}
BENCHMARK(BM_KernelSpread)
    ->ArgsProduct({{100'000, 1'000'000}, {20, 200, 2000}})
    ->Unit(benchmark::kMicrosecond);

// The baseline: the full-vector product (a zeroed dense vector of n, every
// row scattered, a scan of n results), as a dense-vector library computes it.
void BM_KernelFullProductBaseline(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  if (!allowed(n)) {
    state.SkipWithError("set VORNA_BENCH_1M to run at a million nodes");
    return;
  }
  const auto& k = kernel(n);
  const auto& csr = k.csr();
  const auto frontier = frontier_of(n, state.range(1));
  for (auto _ : state) {
    // Allocated inside the loop on purpose: zeroing n floats for each product is part of the cost
    // being compared.
    std::vector<float> v(static_cast<std::size_t>(n), 0.0f);
    // The lookup result is used without a check, which relies on frontier_of drawing only from 0
    // to n - 1, all of them ids of the fixture. A node drawn twice is assigned again, not summed.
    for (const auto& [id, a] : frontier) v[static_cast<std::size_t>(k.node_index().find(id)->second)] = static_cast<float>(a);
    std::vector<float> r(static_cast<std::size_t>(n), 0.0f);
    // Rows whose x is zero are walked as well. With a frontier of 20 in 100,000 nodes, at least
    // 99,980 rows add nothing but still cost their memory reads.
    for (std::size_t row = 0; row < static_cast<std::size_t>(n); ++row) {
      const float x = v[row];
      for (auto i = csr.indptr[row]; i < csr.indptr[row + 1]; ++i) {
        r[static_cast<std::size_t>(csr.indices[static_cast<std::size_t>(i)])] += csr.data[static_cast<std::size_t>(i)] * x;
      }
    }
    std::size_t nonzero = 0;
    for (float x : r) nonzero += x != 0.0f;
    benchmark::DoNotOptimize(nonzero);
  }
}
BENCHMARK(BM_KernelFullProductBaseline)
    ->ArgsProduct({{100'000, 1'000'000}, {20, 200, 2000}})
    ->Unit(benchmark::kMicrosecond);

void BM_HubDampeningFactor(benchmark::State& state) {
  vorna::retrieval::HubnessTracker tracker(nullptr, 10000, 3.0, 0.2, 50, 30, 0.0);
  // Multiples of 4 taken modulo 40 give ten hub ids, hub-0 to hub-36 in steps of 4, each recorded
  // 250 times. The other 7,500 ids appear once each. The looked-up ids below therefore mix two
  // frequent and two single entries, all of them recorded.
  for (int i = 0; i < 10000; ++i) tracker.record_retrieval({i % 4 == 0 ? "hub-" + std::to_string(i % 40) : "n-" + std::to_string(i)});
  tracker.detect_hubs(true);
  std::size_t i = 0;
  const std::string ids[] = {"hub-0", "n-17", "hub-4", "n-99"};
  for (auto _ : state) benchmark::DoNotOptimize(tracker.get_dampening_factor(ids[i++ % 4]));
}
BENCHMARK(BM_HubDampeningFactor);

void BM_DetectHubsFullWindow(benchmark::State& state) {
  vorna::retrieval::HubnessTracker tracker(nullptr, 10000, 3.0, 0.2, 50, 30, 0.0);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 2999);
  for (int i = 0; i < 10000; ++i) {
    // Multiples of 5 modulo 20 leave four hub ids, 500 records each. The remaining 8,000 records
    // spread over 3,000 ids, under three apiece on average, so the counts have a clear head and a
    // long tail.
    tracker.record_retrieval({i % 5 == 0 ? "hub-" + std::to_string(i % 20) : "n-" + std::to_string(pick(rng))});
  }
  for (auto _ : state) benchmark::DoNotOptimize(tracker.detect_hubs(true));
}
BENCHMARK(BM_DetectHubsFullWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
