// Sentence-encoder throughput, against the NumPy float32 reference and
// every core against one, on a model of all-MiniLM-L6-v2's exact shapes
// (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary 30522) with
// random weights, built once by the test fixture script into the system's
// temporary directory.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/thread.h"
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

int all_cores() { return static_cast<int>(vorna::usable_cores()); }

// One run of the NumPy reference: its rate, its vectors and the kernel
// OpenBLAS chose (OPENBLAS_VERBOSE=2 names it on standard error).
struct NumpyRun {
  double rate = 0.0;
  std::vector<float> vectors;
  std::string kernel;
  std::string error;
};

// `pinned`: under this process's BLAS settings; otherwise with
// OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE left out of the reference's own
// environment (and of nothing else), so that OpenBLAS picks the kernels it
// would pick on this processor by itself.
NumpyRun run_numpy(bool pinned) {
  NumpyRun result;
  const fs::path vectors_path =
      fs::temp_directory_path() / ("vorna-bench-numpy-" + std::to_string(::getpid()) + (pinned ? "-pinned" : "-own"));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!pinned && (entry.starts_with("OPENBLAS_CORETYPE=") || entry.starts_with("OPENBLAS_L2_SIZE="))) continue;
    if (entry.starts_with("OPENBLAS_VERBOSE=")) continue;
    env.push_back(entry);
  }
  env.emplace_back("OPENBLAS_VERBOSE=2");
  env.emplace_back("OPENBLAS_NUM_THREADS=1");
  env.emplace_back("OMP_NUM_THREADS=1");
  env.emplace_back("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824:"
                   "glibc.malloc.top_pad=67108864");
  vorna::RunOptions options;
  options.env = env;
  options.timeout = std::chrono::minutes(10);
  const auto run = vorna::run_process({"/usr/bin/python3", (vorna::bench::source_dir() / "bench/encoder_reference.py").string(),
                                       minilm_fixture().string(), vorna::bench::source_dir().string(), "3",
                                       vectors_path.string()},
                                      options);
  if (!run.ok() || std::sscanf(run.out.c_str(), "sentences_per_s=%lf", &result.rate) != 1) {
    result.error = "the NumPy reference failed: " + run.err;
    return result;
  }
  if (const auto at = run.err.find("Core: "); at != std::string::npos) {
    result.kernel = run.err.substr(at + 6, run.err.find('\n', at) - at - 6);
  }
  std::ifstream in(vectors_path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  result.vectors.resize(bytes.size() / sizeof(float));
  std::memcpy(result.vectors.data(), bytes.data(), result.vectors.size() * sizeof(float));
  std::error_code ec;
  fs::remove(vectors_path, ec);
  return result;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  return worst;
}

// One compute thread against the NumPy float32 reference of the same
// weights, texts and batching (bench/encoder_reference.py), run on one
// thread, with glibc's malloc told to keep freed memory rather than map and
// unmap every temporary array. NumPy runs twice: under this process's BLAS
// settings and with OpenBLAS choosing its own kernels. Its own choice is the
// baseline when its vectors agree with the pinned run's (within float
// rounding of a different summation order) and it is the faster; otherwise
// the pinned run is, and "numpy_own_sound" says 0.
void BM_EncoderVsNumpy(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const auto texts = short_sentences(1000);
  vorna::embeddings::set_compute_threads(1);
  std::vector<double> ours;
  NumpyRun pinned, own;
  for (auto _ : state) {
    encode_rate(*m, texts);  // warm-up
    for (int r = 0; r < 3; ++r) ours.push_back(encode_rate(*m, texts));
    pinned = run_numpy(true);
    for (int r = 0; r < 2; ++r) ours.push_back(encode_rate(*m, texts));
    own = run_numpy(false);
    for (int r = 0; r < 2; ++r) ours.push_back(encode_rate(*m, texts));
  }
  vorna::embeddings::set_compute_threads(all_cores());
  if (!pinned.error.empty() || !own.error.empty()) {
    state.SkipWithError((pinned.error.empty() ? own.error : pinned.error).c_str());
    return;
  }
  constexpr double kTolerance = 1e-4;  // unit vectors; summation order moves the last bits only
  const double diff = max_abs_diff(pinned.vectors, own.vectors);
  const bool own_sound = diff <= kTolerance;
  const double baseline = own_sound ? std::max(own.rate, pinned.rate) : pinned.rate;
  vorna::bench::report_ratio(state, vorna::bench::median(ours), baseline,
                             "sentences/s, higher is better; NumPy kernels: pinned " + pinned.kernel + ", own " +
                                 own.kernel);
  state.counters["numpy_pinned"] = pinned.rate;
  state.counters["numpy_own"] = own.rate;
  state.counters["numpy_own_sound"] = own_sound ? 1.0 : 0.0;
  state.counters["numpy_max_abs_diff"] = diff;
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
