// The bare-library baseline of the HNSW build benchmark: hnswlib as its
// makers ship it, compiled at -O3 -march=native, building the same graph
// (same vectors in the same order, M, construction breadth, seed, capacity
// and threads) as the embedding index does. Reads the vectors and queries
// from a file that the benchmark writes; prints the build's wall seconds
// and recall@10 of the queries at the index's query breadth.
//
// Usage: vorna-hnsw-bare FILE THREADS M EF_CONSTRUCTION EF_QUERY SEED
// FILE: three little-endian u64 (rows, dim, queries), then rows*dim and
// queries*dim float32.

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s FILE THREADS M EF_CONSTRUCTION EF_QUERY SEED\n", argv[0]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::uint64_t head[3];
  if (std::fread(head, sizeof head, 1, f) != 1) return 1;
  const std::size_t n = head[0], dim = head[1], nq = head[2];
  std::vector<float> data(n * dim), queries(nq * dim);
  if (std::fread(data.data(), sizeof(float), data.size(), f) != data.size() ||
      std::fread(queries.data(), sizeof(float), queries.size(), f) != queries.size()) {
    std::fprintf(stderr, "%s: short file\n", argv[1]);
    return 1;
  }
  std::fclose(f);
  const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
  const std::size_t m = std::strtoull(argv[3], nullptr, 10);
  const std::size_t ef_construction = std::strtoull(argv[4], nullptr, 10);
  const std::size_t ef_query = std::strtoull(argv[5], nullptr, 10);
  const std::size_t seed = std::strtoull(argv[6], nullptr, 10);

  const auto t0 = std::chrono::steady_clock::now();
  hnswlib::InnerProductSpace space(dim);
  hnswlib::HierarchicalNSW<float> index(&space, n + std::max<std::size_t>(n / 4, 1024), m, ef_construction, seed);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) index.addPoint(data.data() + i * dim, i);
    });
  }
  for (auto& t : pool) t.join();
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  index.setEf(ef_query);
  std::size_t hits = 0;
  for (std::size_t q = 0; q < nq; ++q) {
    const float* query = queries.data() + q * dim;
    std::vector<std::pair<float, std::size_t>> exact(n);
    for (std::size_t r = 0; r < n; ++r) {
      float s = 0.0f;
      for (std::size_t j = 0; j < dim; ++j) s += data[r * dim + j] * query[j];
      exact[r] = {-s, r};
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::set<std::size_t> truth;
    for (int i = 0; i < 10; ++i) truth.insert(exact[i].second);
    auto found = index.searchKnn(query, 10);
    for (; !found.empty(); found.pop()) hits += truth.count(found.top().second);
  }
  std::printf("build_s=%.6f recall=%.6f\n", build_s, nq == 0 ? 0.0 : static_cast<double>(hits) / (nq * 10.0));
  return 0;
}
