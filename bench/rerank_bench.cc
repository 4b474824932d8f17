// One recall's rerank: QueryReranker::rescore of 40 pairs (20 memories of
// about 30 words, 20 of about 120) on a cross-encoder of
// ms-marco-MiniLM-L-6-v2's exact shapes (6 layers, hidden 384, 12 heads,
// intermediate 1536, vocabulary 30522) with random weights, built once by
// the test fixture script into the system's temporary directory. Runs with
// one compute thread and with all.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/thread.h"
#include "vorna/retrieval/reranker.h"
#include "vorna/base/env.h"
#include "vorna/embeddings/sentence_model.h"

#include "model_fixture.h"

namespace {

namespace fs = std::filesystem;

// An empty path means that no model is available; reranker() turns that into a null pointer.
fs::path cross_fixture() {
  return vorna::bench::fixture_model("minilm-cross", "models--cross-encoder--ms-marco-MiniLM-L-6-v2",
                                     "vorna-bench-minilm-cross-fixture");
}

// The static initializer runs once, on the first call, and its result is kept for the process, so
// both thread settings share one loaded model. A failure is kept too: later calls return null
// without trying again. The caller must not delete the pointer.
vorna::retrieval::QueryReranker* reranker() {
  static const std::unique_ptr<vorna::retrieval::QueryReranker> instance = []() -> std::unique_ptr<vorna::retrieval::QueryReranker> {
    const fs::path snapshot = cross_fixture();
    if (snapshot.empty()) return nullptr;
    vorna::env_set("HF_HUB_OFFLINE", "1");
    auto r = std::make_unique<vorna::retrieval::QueryReranker>(snapshot.string());
    // A reranker that fails to prewarm is destroyed here, so a non-null result has been prewarmed
    // before timing starts.
    return r->prewarm() ? std::move(r) : nullptr;
  }();
  return instance.get();
}

std::string memory(int words, int seed) {
  static const char* const kWords[] = {"the",  "cat",  "user",    "my",    "team",   "server",  "note",
                                       "asked", "fixed", "meeting", "on",   "friday", "dark",    "mode",
                                       "bug",  "in",   "parser",  "lunch", "with",   "sam",     "report"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    // The text depends only on the arguments, so runs score the same input. With seed 1 the
    // indexes go 13, 20, 6, giving "mode report note" and then repeating.
    out += kWords[(i * 7 + seed * 13) % 21];
  }
  return out;
}

void BM_RerankForty(benchmark::State& state) {
  auto* r = reranker();
  if (r == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  // Argument 0 stands for all usable cores; any other value means one thread.
  const int threads = state.range(0) == 0 ? static_cast<int>(vorna::usable_cores()) : 1;
  vorna::embeddings::set_compute_threads(threads);
  vorna::retrieval::RescoreItems items;
  // Even i gives 30 words and odd i 120, so the two lengths alternate.
  for (int i = 0; i < 40; ++i) items.emplace_back("n" + std::to_string(i), memory(i % 2 ? 120 : 30, i));
  for (auto _ : state) benchmark::DoNotOptimize(r->rescore("when is the meeting with sam about the parser bug", items));
  state.counters["ms_per_pair"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 40, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["threads"] = threads;
  // Put back the full thread count, so the one-thread run does not leave its setting behind.
  vorna::embeddings::set_compute_threads(static_cast<int>(vorna::usable_cores()));
}
// Wall time is used because the main thread's CPU time would miss work done on other compute
// threads.
BENCHMARK(BM_RerankForty)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
