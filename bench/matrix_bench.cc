// Exact search over the embedding matrix, against a plain sequential read of
// the same bytes, and the HNSW index's build time and recall.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorna/embeddings/ann_index.h"
#include "vorna/embeddings/matrix.h"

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

// The floor for the scan above: summing the same number of float32 bytes in
// one sequential pass on one thread.
void BM_SequentialReadSameBytes(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  std::vector<float> block(rows * kDim, 1.0f);
  for (auto _ : state) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const float* p = block.data();
    const std::size_t n = block.size();
    for (std::size_t j = 0; j + 8 <= n; j += 8) {
      for (int k = 0; k < 8; ++k) acc[k] += p[j + k];
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows * kDim * sizeof(float)));
}
BENCHMARK(BM_SequentialReadSameBytes)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One background-style build of the HNSW index, then recall@10 of its
// answers against the exact scan, as a counter.
void BM_HnswBuildAndRecall(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const EmbeddingMatrix& m = clustered_matrix_of(rows);
  const auto qs = near_queries(m, 100);
  double recall = 0.0;
  double query_seconds = 0.0;
  for (auto _ : state) {
    HNSWIndex index(vorna::embeddings::HNSW_EF_QUERY, 1000);
    if (!index.build(m)) {
      state.SkipWithError("build refused");
      return;
    }
    state.PauseTiming();
    std::size_t hits = 0;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& q : qs) {
      const auto got = index.search(q, m, 10);
      std::set<std::string> found;
      for (const auto& [id, score] : got) found.insert(id);
      for (const auto& [id, score] : m.similarity_to_vector(q, nullptr, 10)) hits += found.count(id);
    }
    query_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    recall = static_cast<double>(hits) / static_cast<double>(qs.size() * 10);
    state.ResumeTiming();
  }
  state.counters["recall@10"] = recall;
  state.counters["ann+exact_queries_per_s"] = static_cast<double>(qs.size()) / query_seconds;
  state.counters["threads"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_HnswBuildAndRecall)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
