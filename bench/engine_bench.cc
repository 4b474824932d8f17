// The engine facade over booted file-backed stores (mock provider, 384
// dimensions, five random edges per memory, reranking off):
// - BM_EngineRecall: p50 and p95 of 200 recalls through VornaEngine::recall
//   (limit 5; half the queries are stored texts), and their ratio to the
//   bare exact scan (one EmbeddingMatrix top-k of one query vector over
//   every row of the engine's matrix, one thread).
// - BM_EngineInitialize: one initialize of a fresh engine on the stored
//   store (demand-paged boot, the matrix filled from the stored vectors).
// - BM_EngineRemember: remember into a file-backed store, empty or holding
//   100k memories: memories per second and microseconds per call, with the
//   three parts of a write measured alone on like nodes (graph add, embed,
//   save) beside it.
// - BM_EngineRememberBatch: remember_batch of 128 and 4096 items into an
//   empty store: microseconds per memory, the longest wait of a thread
//   that takes the graph mutex meanwhile (the write stretch, during which
//   recalls wait), and the batch's cost per memory over remember's.
// The stores are written once per size into a temporary directory, removed
// at exit.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/service.h"
#include "vorna/server/engine.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

namespace core = vorna::core;
namespace fs = std::filesystem;

std::string text_of(std::int64_t i) {
  return "memory " + std::to_string(i) + " about topic " + std::to_string(i / 50) + " and theme " +
         std::to_string(i % 17);
}

// A directory removed when the process ends.
struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "vorna-engine-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// The path of a store holding `n` embedded memories and five edges each;
// written on first use.
std::string store_of(std::int64_t n) {
  static std::map<std::int64_t, std::string> stores;
  auto& path = stores[n];
  if (!path.empty()) return path;
  vorna::configure_logging("WARNING");
  ::setenv("VORNA_RERANK", "0", 1);
  path = (bench_dir().path / ("store-" + std::to_string(n) + ".db")).string();
  auto service = vorna::embeddings::create_embedding_service("mock");
  auto store = vorna::storage::SQLiteBackend::open(path);
  store->assert_embedding_model(service->model_name());
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int64_t> any(0, n - 1);
  constexpr std::int64_t kBlock = 4096;
  for (std::int64_t begin = 0; begin < n; begin += kBlock) {
    std::vector<core::NodePtr> nodes;
    for (std::int64_t i = begin; i < std::min(n, begin + kBlock); ++i) {
      auto node = std::make_shared<core::MemoryNode>();
      node->id = "node-" + std::to_string(i);
      node->content = text_of(i);
      node->state = core::NodeState::ACTIVE;
      nodes.push_back(node);
    }
    service->embed_nodes(nodes, true, 256);
    store->save_nodes_bulk(nodes);
  }
  for (std::int64_t begin = 0; begin < n; begin += kBlock) {
    std::vector<core::EdgePtr> edges;
    for (std::int64_t i = begin; i < std::min(n, begin + kBlock); ++i) {
      for (int k = 0; k < 5; ++k) {
        std::int64_t j = any(rng);
        if (j == i) j = (i + 1) % n;
        edges.push_back(std::make_shared<core::MemoryEdge>("node-" + std::to_string(i), "node-" + std::to_string(j)));
      }
    }
    store->save_edges_bulk(edges);
  }
  store->close();
  return path;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_EngineRecall(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  vorna::server::VornaEngine engine(store_of(n), "mock");
  engine.initialize();
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::int64_t> any(0, n - 1);
  std::vector<std::string> queries;
  for (int q = 0; q < 200; ++q) {
    queries.push_back(q % 2 == 0 ? text_of(any(rng)) : "a question about theme " + std::to_string(q));
  }
  std::vector<double> times;
  std::int64_t failures = 0;
  for (auto _ : state) {
    times.clear();
    for (const auto& query : queries) {
      const auto start = std::chrono::steady_clock::now();
      const vorna::Json reply = engine.recall(query, 5);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (reply.contains("error")) ++failures;
      benchmark::DoNotOptimize(reply);
    }
  }
  // The bare baseline: one exact top-k over the same matrix.
  std::vector<double> scans;
  auto& matrix = engine.service().embedding_matrix();
  for (int i = 0; i < 40; ++i) {
    const auto q = engine.service().embed_text(queries[static_cast<std::size_t>(i) % queries.size()]);
    const std::vector<float> qf(q.begin(), q.end());
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(matrix.similarity_to_vector(qf, nullptr, 20));
    scans.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const double scan = percentile(scans, 0.5);
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p95_ms"] = percentile(times, 0.95);
  state.counters["scan_ms"] = scan;
  state.counters["p50_over_scan"] = percentile(times, 0.5) / scan;
  state.counters["p95_over_scan"] = percentile(times, 0.95) / scan;
  state.counters["failed"] = static_cast<double>(failures);
  engine.close();
}
BENCHMARK(BM_EngineRecall)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EngineInitialize(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::string path = store_of(n);
  for (auto _ : state) {
    auto engine = std::make_unique<vorna::server::VornaEngine>(path, "mock");
    engine->initialize();
    state.PauseTiming();
    engine->close();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EngineInitialize)->Arg(10'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A copy of the stored store of `n` memories (0: a fresh path), for a run
// that writes into it.
std::string writable_store(std::int64_t n, const std::string& name) {
  const fs::path path = bench_dir().path / (name + ".db");
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix, ignored);
  if (n > 0) fs::copy_file(store_of(n), path);
  return path.string();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Microseconds per remember, over 2000 calls.
double remember_us(vorna::server::VornaEngine& engine, const std::string& stem) {
  constexpr int kCalls = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    benchmark::DoNotOptimize(engine.remember(stem + " remembered memory " + std::to_string(i)));
  }
  return seconds_since(start) * 1e6 / kCalls;
}

void BM_EngineRemember(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  ::setenv("VORNA_RERANK", "0", 1);
  vorna::configure_logging("WARNING");
  vorna::server::VornaEngine engine(writable_store(n, "remember-" + std::to_string(n)), "mock");
  engine.initialize();
  double per_call = 0;
  for (auto _ : state) per_call = remember_us(engine, "single");

  // The parts alone, on like nodes outside the engine's graph and store
  // files: add to a graph, embed, save to a store of its own.
  constexpr int kParts = 2000;
  core::MemoryGraph graph;
  auto service = vorna::embeddings::create_embedding_service("mock");
  auto store = vorna::storage::SQLiteBackend::open((bench_dir().path / "parts.db").string());
  std::vector<core::NodePtr> nodes;
  for (int i = 0; i < kParts; ++i) {
    auto node = std::make_shared<core::MemoryNode>();
    node->content = "a part of a write number " + std::to_string(i) + " " + std::to_string(n);
    node->state = core::NodeState::ACTIVE;
    nodes.push_back(node);
  }
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(graph.access_mutex());
    for (const auto& node : nodes) graph.add_node(node);
  }
  const double add_us = seconds_since(start) * 1e6 / kParts;
  start = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(graph.access_mutex());
    for (const auto& node : nodes) service->embed_node(*node);
  }
  const double embed_us = seconds_since(start) * 1e6 / kParts;
  start = std::chrono::steady_clock::now();
  for (const auto& node : nodes) store->save_node(node);
  const double save_us = seconds_since(start) * 1e6 / kParts;
  store->close();
  std::error_code ignored;
  fs::remove(bench_dir().path / "parts.db", ignored);

  state.counters["us_per_call"] = per_call;
  state.counters["per_second"] = 1e6 / per_call;
  state.counters["graph_add_us"] = add_us;
  state.counters["embed_us"] = embed_us;
  state.counters["save_us"] = save_us;
  engine.close();
}
BENCHMARK(BM_EngineRemember)->Arg(0)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_EngineRememberBatch(benchmark::State& state) {
  const std::int64_t items = state.range(0);
  ::setenv("VORNA_RERANK", "0", 1);
  vorna::configure_logging("WARNING");
  vorna::server::VornaEngine engine(writable_store(0, "batch-" + std::to_string(items)), "mock");
  engine.initialize();
  // The single-write baseline on the same engine.
  const double single_us = remember_us(engine, "baseline");

  constexpr int kRounds = 4;
  double total_us = 0;
  double longest_wait_us = 0;
  int round = 0;
  for (auto _ : state) {
    for (; round < kRounds; ++round) {
      vorna::Json batch = vorna::Json::array();
      for (std::int64_t i = 0; i < items; ++i) {
        batch.push_back("batched memory " + std::to_string(round) + "/" + std::to_string(i) + " of " +
                        std::to_string(items));
      }
      // A thread that takes the graph mutex over and over, as a recall
      // does: its longest wait is the batch's longest stretch under it.
      std::atomic<bool> done{false};
      double longest = 0;
      std::thread prober([&] {
        while (!done.load()) {
          const auto asked = std::chrono::steady_clock::now();
          std::lock_guard guard(engine.graph().access_mutex());
          longest = std::max(longest, seconds_since(asked) * 1e6);
        }
      });
      const auto start = std::chrono::steady_clock::now();
      const vorna::Json reply = engine.remember_batch(batch);
      total_us += seconds_since(start) * 1e6;
      done = true;
      prober.join();
      longest_wait_us = std::max(longest_wait_us, longest);
      if (reply.value("stored", 0) != items) state.SkipWithError("the batch did not store every item");
    }
  }
  const double per_memory = total_us / static_cast<double>(kRounds * items);
  state.counters["us_per_memory"] = per_memory;
  state.counters["write_stretch_us"] = longest_wait_us;
  state.counters["write_stretch_us_per_memory"] = longest_wait_us / static_cast<double>(items);
  state.counters["single_us"] = single_us;
  state.counters["batch_over_single"] = per_memory / single_us;
  engine.close();
}
BENCHMARK(BM_EngineRememberBatch)->Arg(128)->Arg(4096)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
