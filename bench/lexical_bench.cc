// The lexical index at 100k and 1M synthetic memories: 20 to 60 tokens each
// from a Zipf vocabulary of 100k words. Reports build time and heap bytes per
// document, top_ids latency (p50/p95) for 1, 3 and 8 query terms at k 10
// and 50 against a dense scoring of the same query (the ratio is the
// pruning's gain), and the maintenance cost of 1,000 new documents.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorna/retrieval/lexical_recall_internal.h"

namespace {

using vorna::retrieval::lexical::BM25;
using Clock = std::chrono::steady_clock;

constexpr int kVocab = 100'000;

class Zipf {
 public:
  explicit Zipf(std::uint32_t seed) : _rng(seed) {
    _cdf.reserve(kVocab);
    double sum = 0;
    for (int r = 1; r <= kVocab; ++r) _cdf.push_back(sum += 1.0 / r);
    for (double& c : _cdf) c /= sum;
  }
  int rank() {
    const double u = std::uniform_real_distribution<double>(0, 1)(_rng);
    return static_cast<int>(std::lower_bound(_cdf.begin(), _cdf.end(), u) - _cdf.begin());
  }
  std::string word() { return "w" + std::to_string(rank()); }
  std::vector<std::string> doc() {
    std::vector<std::string> out;
    const int len = std::uniform_int_distribution<int>(20, 60)(_rng);
    for (int i = 0; i < len; ++i) out.push_back(word());
    return out;
  }
  // Query words of middling frequency (ranks 50 to 5000), as real queries
  // mix a few common words with rarer ones.
  std::string query(int terms) {
    std::string q;
    for (int i = 0; i < terms; ++i) {
      q += (i ? " w" : "w") + std::to_string(std::uniform_int_distribution<int>(50, 5000)(_rng));
    }
    return q;
  }

 private:
  std::mt19937 _rng;
  std::vector<double> _cdf;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Built {
  std::unique_ptr<BM25> index;
  double build_us_per_doc = 0;
  double bytes_per_doc = 0;
  int docs = 0;
};

Built& built(int docs) {
  static std::vector<std::unique_ptr<Built>> cache;
  for (auto& b : cache) {
    if (b->docs == docs) return *b;
  }
  cache.clear();  // one index at a time: a million documents is large
  auto b = std::make_unique<Built>();
  b->docs = docs;
  Zipf zipf(7);
  std::vector<std::vector<std::string>> corpus;
  corpus.reserve(static_cast<std::size_t>(docs));
  for (int i = 0; i < docs; ++i) corpus.push_back(zipf.doc());
  const std::size_t before = heap_in_use();
  const auto start = Clock::now();
  b->index = std::make_unique<BM25>();
  for (int i = 0; i < docs; ++i) b->index->add("node-" + std::to_string(i), corpus[static_cast<std::size_t>(i)]);
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  b->build_us_per_doc = elapsed / docs;
  b->bytes_per_doc = static_cast<double>(heap_in_use() - before) / docs;
  cache.push_back(std::move(b));
  return *cache.back();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The dense baseline: every posting scored, then the k best selected.
std::size_t dense_top(BM25& index, const std::string& query, std::size_t k) {
  const auto acc = index._score_array(query);
  if (!acc) return 0;
  std::vector<std::pair<double, std::int32_t>> hits;
  for (std::size_t s = 0; s < acc->size(); ++s) {
    if ((*acc)[s] != 0.0) hits.emplace_back(-(*acc)[s], static_cast<std::int32_t>(s));
  }
  const std::size_t n = std::min(k, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end());
  return n;
}

void BM_LexicalTopIds(benchmark::State& state) {
  const int docs = static_cast<int>(state.range(0));
  const int terms = static_cast<int>(state.range(1));
  const auto k = static_cast<std::size_t>(state.range(2));
  Built& b = built(docs);
  Zipf zipf(99);
  std::vector<std::string> queries;
  for (int i = 0; i < 200; ++i) queries.push_back(zipf.query(terms));
  std::vector<double> pruned, dense;
  for (auto _ : state) {
    for (const auto& q : queries) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(b.index->top_ids(q, static_cast<std::int64_t>(k)));
      auto t1 = Clock::now();
      benchmark::DoNotOptimize(dense_top(*b.index, q, k));
      auto t2 = Clock::now();
      pruned.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      dense.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  state.counters["pruned_p50_us"] = percentile(pruned, 0.5);
  state.counters["pruned_p95_us"] = percentile(pruned, 0.95);
  state.counters["dense_p50_us"] = percentile(dense, 0.5);
  state.counters["dense_p95_us"] = percentile(dense, 0.95);
  state.counters["dense_over_pruned_p50"] = percentile(dense, 0.5) / percentile(pruned, 0.5);
  state.counters["build_us_per_doc"] = b.build_us_per_doc;
  state.counters["bytes_per_doc"] = b.bytes_per_doc;
}
BENCHMARK(BM_LexicalTopIds)
    ->ArgsProduct({{100'000, 1'000'000}, {1, 3, 8}, {10, 50}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 1,000 new documents (each maintenance pass of the cache adds what became
// retrievable), then removed again so every iteration starts alike.
void BM_LexicalMaintainPer1000(benchmark::State& state) {
  Built& b = built(static_cast<int>(state.range(0)));
  Zipf zipf(5);
  std::vector<std::vector<std::string>> fresh;
  for (int i = 0; i < 1000; ++i) fresh.push_back(zipf.doc());
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) b.index->add("fresh-" + std::to_string(i), fresh[static_cast<std::size_t>(i)]);
    state.PauseTiming();
    for (int i = 0; i < 1000; ++i) b.index->remove("fresh-" + std::to_string(i));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LexicalMaintainPer1000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
