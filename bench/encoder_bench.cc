// Sentence-encoder throughput, against the NumPy float32 reference and
// every core against one, on a model of all-MiniLM-L6-v2's exact shapes
// (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary 30522) with
// random weights, built once by the test fixture script into the system's
// temporary directory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/process.h"
#include "vorna/embeddings/sentence_model.h"

#include "model_fixture.h"
#include "ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path minilm_fixture() {
  return vorna::bench::fixture_model("minilm", "models--sentence-transformers--all-MiniLM-L6-v2",
                                     "vorna-bench-minilm-fixture");
}

const vorna::embeddings::SentenceModel* model() {
  static const std::unique_ptr<vorna::embeddings::SentenceModel> instance = [] {
    const fs::path snapshot = minilm_fixture();
    return snapshot.empty() ? nullptr : vorna::embeddings::SentenceModel::load_dir(snapshot);
  }();
  return instance.get();
}

std::vector<std::string> short_sentences(int n) {
  static const char* const kSubjects[] = {"the cat", "a user", "my team", "the server", "this note"};
  static const char* const kVerbs[] = {"remembers", "prefers", "asked about", "fixed", "scheduled"};
  static const char* const kObjects[] = {"the meeting on friday", "dark mode", "a bug in the parser",
                                         "lunch with sam", "the quarterly report"};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::string(kSubjects[i % 5]) + " " + kVerbs[(i / 5) % 5] + " " + kObjects[(i / 25) % 5] +
                  " (" + std::to_string(i) + ")");
  }
  return out;
}

// Throughput of one encode of `texts` in sentences per second.
double encode_rate(const vorna::embeddings::SentenceModel& m, const std::vector<std::string>& texts) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(m.encode(texts, true));
  return static_cast<double>(texts.size()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int all_cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// One compute thread against the NumPy float32 reference of the same
// weights, texts and batching (bench/encoder_reference.py), run on one
// thread under this process's BLAS settings, with glibc's malloc told to
// keep freed memory rather than map and unmap every temporary array.
void BM_EncoderVsNumpy(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const auto texts = short_sentences(1000);
  vorna::embeddings::set_compute_threads(1);
  std::vector<double> ours;
  double reference = 0.0;
  for (auto _ : state) {
    encode_rate(*m, texts);  // warm-up
    for (int r = 0; r < 3; ++r) ours.push_back(encode_rate(*m, texts));
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.emplace_back("OPENBLAS_NUM_THREADS=1");
    env.emplace_back("OMP_NUM_THREADS=1");
    env.emplace_back("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824:"
                     "glibc.malloc.top_pad=67108864");
    vorna::RunOptions options;
    options.env = env;
    options.timeout = std::chrono::minutes(10);
    const auto run = vorna::run_process({"/usr/bin/python3", (vorna::bench::source_dir() / "bench/encoder_reference.py").string(),
                                         minilm_fixture().string(), vorna::bench::source_dir().string(), "3"},
                                        options);
    if (!run.ok() || std::sscanf(run.out.c_str(), "sentences_per_s=%lf", &reference) != 1) {
      state.SkipWithError(("the NumPy reference failed: " + run.err).c_str());
      return;
    }
    for (int r = 0; r < 3; ++r) ours.push_back(encode_rate(*m, texts));
  }
  vorna::embeddings::set_compute_threads(all_cores());
  vorna::bench::report_ratio(state, vorna::bench::median(ours), reference, "sentences/s, higher is better");
}
BENCHMARK(BM_EncoderVsNumpy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Every core against one thread, in alternating rounds: batches run side by
// side, each on its own thread.
void BM_EncoderAllCoresVsOne(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const auto texts = short_sentences(1000);
  std::vector<double> all, one;
  for (auto _ : state) {
    for (int r = 0; r < 4; ++r) {
      vorna::embeddings::set_compute_threads(all_cores());
      const double a = encode_rate(*m, texts);
      vorna::embeddings::set_compute_threads(1);
      const double o = encode_rate(*m, texts);
      if (r == 0) continue;  // warm-up
      all.push_back(a);
      one.push_back(o);
    }
  }
  vorna::embeddings::set_compute_threads(all_cores());
  vorna::bench::report_ratio(state, vorna::bench::median(all), vorna::bench::median(one),
                             "sentences/s, all cores over one, higher is better");
  state.counters["threads"] = all_cores();
}
BENCHMARK(BM_EncoderAllCoresVsOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
