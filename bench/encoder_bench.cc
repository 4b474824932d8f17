// Sentence-encoder throughput, against the NumPy float32 reference and
// every core against one, on a model of all-MiniLM-L6-v2's exact shapes
// (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary 30522) with
// random weights, built once by the test fixture script into the system's
// temporary directory. Also the encoder's four matrix products on one
// thread against the core's measured multiply-add peak, beside OpenBLAS's
// sgemm at the same shapes, and one recall query's pass (alone, and 16
// encoded together) on one thread against that peak, and a lone query's
// pass shared by several threads against its pass on one.

#include <benchmark/benchmark.h>
#include <cblas.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <sys/resource.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/thread.h"
#include "vorna/base/process.h"
#include "vorna/embeddings/matmul_kernels.h"
#include "vorna/embeddings/scan_kernels.h"
#include "vorna/embeddings/sentence_model.h"
#include "vorna/embeddings/tokenizer.h"

#include "model_fixture.h"
#include "fma_peak.h"
#include "ratio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorna::bench::fma_peak_flops;
using vorna::bench::seconds_per_call;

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
// would pick on this processor by itself. The rate is the median of `timed`
// encodes after the reference's warm-up; the vectors are read back only
// when `vectors` asks for them.
NumpyRun run_numpy(bool pinned, int timed, bool vectors) {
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
  std::vector<std::string> argv = {"/usr/bin/python3", (vorna::bench::source_dir() / "bench/encoder_reference.py").string(),
                                   minilm_fixture().string(), vorna::bench::source_dir().string(),
                                   std::to_string(timed)};
  if (vectors) argv.push_back(vectors_path.string());
  const auto run = vorna::run_process(argv, options);
  if (!run.ok() || std::sscanf(run.out.c_str(), "sentences_per_s=%lf", &result.rate) != 1) {
    result.error = "the NumPy reference failed: " + run.err;
    return result;
  }
  if (const auto at = run.err.find("Core: "); at != std::string::npos) {
    result.kernel = run.err.substr(at + 6, run.err.find('\n', at) - at - 6);
  }
  if (!vectors) return result;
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
// unmap every temporary array. NumPy first runs twice: under this process's
// BLAS settings and with OpenBLAS choosing its own kernels. Its own choice
// is the baseline when its vectors agree with the pinned run's (within float
// rounding of a different summation order) and it is the faster; otherwise
// the pinned settings are, and "numpy_own_sound" says 0. Then five rounds
// each time one encode of ours and one of the baseline (a run of the
// reference with one timed encode after its warm-up).
void BM_EncoderVsNumpy(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const auto texts = short_sentences(1000);
  vorna::embeddings::set_compute_threads(1);
  std::vector<double> ours, numpy;
  NumpyRun pinned, own;
  constexpr double kTolerance = 1e-4;  // unit vectors; summation order moves the last bits only
  double diff = 0.0;
  bool own_sound = false;
  std::string error;
  for (auto _ : state) {
    encode_rate(*m, texts);  // warm-up
    pinned = run_numpy(true, 3, true);
    own = run_numpy(false, 3, true);
    error = pinned.error.empty() ? own.error : pinned.error;
    diff = max_abs_diff(pinned.vectors, own.vectors);
    own_sound = diff <= kTolerance;
    const bool use_own = own_sound && own.rate > pinned.rate;
    for (int r = 0; r < 5 && error.empty(); ++r) {
      ours.push_back(encode_rate(*m, texts));
      const NumpyRun reference = run_numpy(!use_own, 1, false);
      error = reference.error;
      numpy.push_back(reference.rate);
    }
  }
  vorna::embeddings::set_compute_threads(all_cores());
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  vorna::bench::report_ratio_rounds(state, ours, numpy,
                                    "sentences/s, higher is better; NumPy kernels: pinned " + pinned.kernel +
                                        ", own " + own.kernel);
  state.counters["numpy_pinned"] = pinned.rate;
  state.counters["numpy_own"] = own.rate;
  state.counters["numpy_own_sound"] = own_sound ? 1.0 : 0.0;
  state.counters["numpy_max_abs_diff"] = diff;
}
BENCHMARK(BM_EncoderVsNumpy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Every core against one thread, in five alternating rounds after a
// warm-up: batches run side by side, each on its own thread.
void BM_EncoderAllCoresVsOne(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const auto texts = short_sentences(1000);
  std::vector<double> all, one;
  for (auto _ : state) {
    for (int r = 0; r < 6; ++r) {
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
  vorna::bench::report_ratio_rounds(state, all, one, "sentences/s, all cores over one, higher is better");
  state.counters["threads"] = all_cores();
}
BENCHMARK(BM_EncoderAllCoresVsOne)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The products against the core's peak --------------------------------------------------

// The rows of one batch of the benchmark's short sentences (32 of about 11.5
// tokens, laid end to end), and the four products of an encoder layer at
// MiniLM's widths: queries, keys and values together; the attention output
// and the second feed-forward product, both added onto the residual rows;
// the first feed-forward product.
constexpr std::size_t kBatchRows = 370;

struct ProductShape {
  int in;
  int out;
  bool adds;  // onto the residual rows, as the encoder runs it
};
constexpr ProductShape kProducts[] = {{384, 1152, false}, {384, 384, true}, {384, 1536, false}, {1536, 384, true}};

std::vector<float> random_floats(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// arg: the product (index into kProducts). One thread: ours as the encoder
// runs it (kernels::linear, or linear_add onto the residual) and OpenBLAS's
// sgemm of the same rows and weights (beta 1 onto the residual where ours
// adds, else 0, and no bias), in rounds with the peak loop timed in each.
// The ratio is ours over the peak; "openblas_of_peak" and "ours_over_openblas"
// are the medians of the rounds' own. Each figure of a round is the best of
// several short windows (seconds_per_call, fma_peak_flops): on a shared
// machine that is what the core does while it runs this thread.
void BM_EncoderProductVsFmaPeak(benchmark::State& state) {
#if defined(__x86_64__) || defined(__i386__)
  namespace kernels = vorna::embeddings::kernels;
  namespace scan = vorna::embeddings::scan;
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("the peak loop needs AVX2 with FMA");
    return;
  }
  const ProductShape shape = kProducts[state.range(0)];
  const std::size_t n = kBatchRows;
  const auto x = random_floats(n * static_cast<std::size_t>(shape.in), 1);
  const auto w = random_floats(static_cast<std::size_t>(shape.out) * static_cast<std::size_t>(shape.in), 2);
  const auto bias = random_floats(static_cast<std::size_t>(shape.out), 3);
  const kernels::PackedWeights packed(w.data(), shape.out, shape.in);
  std::vector<float> y(n * static_cast<std::size_t>(shape.out));
  std::vector<float> scratch(y.size());
  std::vector<float> residual = random_floats(y.size(), 4);
  const double flops = 2.0 * static_cast<double>(n) * shape.in * shape.out;

  const int blas_threads = openblas_get_num_threads();
  openblas_set_num_threads(1);
  std::vector<double> ours, peak, blas;
  for (auto _ : state) {
    for (int r = 0; r < 8; ++r) {  // the first round warms up
      const double p = fma_peak_flops();
      const double o = flops / seconds_per_call([&] {
        if (shape.adds) {
          kernels::linear_add(x.data(), n, packed, bias.data(), residual.data(), scratch.data());
        } else {
          kernels::linear(x.data(), n, packed, bias.data(), y.data());
        }
        benchmark::ClobberMemory();
      });
      const double b = flops / seconds_per_call([&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), shape.out, shape.in, 1.0f, x.data(),
                    shape.in, w.data(), shape.in, shape.adds ? 1.0f : 0.0f,
                    shape.adds ? residual.data() : y.data(), shape.out);
        benchmark::ClobberMemory();
      });
      if (r == 0) continue;
      peak.push_back(p / 1e9);
      ours.push_back(o / 1e9);
      blas.push_back(b / 1e9);
    }
  }
  openblas_set_num_threads(blas_threads);
  std::vector<double> blas_of_peak, ours_over_blas;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    blas_of_peak.push_back(blas[i] / peak[i]);
    ours_over_blas.push_back(ours[i] / blas[i]);
  }
  vorna::bench::report_ratio_rounds(state, ours, peak,
                                    "GFLOP/s on one thread, " + std::to_string(kBatchRows) + " rows, " +
                                        std::to_string(shape.in) + "->" + std::to_string(shape.out) +
                                        (shape.adds ? " added" : "") + ", higher is better; " +
                                        std::string(scan::isa_name(scan::active_isa())));
  state.counters["openblas_GFLOPs"] = vorna::bench::median(blas);
  state.counters["openblas_of_peak"] = vorna::bench::median(blas_of_peak);
  state.counters["ours_over_openblas"] = vorna::bench::median(ours_over_blas);
#else
  state.SkipWithError("the peak loop is written for x86 processors");
#endif
}
BENCHMARK(BM_EncoderProductVsFmaPeak)->ArgName("shape")->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- One query's pass against the core's peak ----------------------------------------------

// 64 calls of `together` queries each, as the recall benchmarks send them:
// a serial spelt digit by digit, so that each embeds apart. `flops_per_call`
// (the products' and attention's multiply-adds, counted as two operations
// each) and `tokens` (all the calls' tokens) are set.
std::vector<std::vector<std::string>> query_calls(const vorna::embeddings::SentenceModel& m, std::size_t together,
                                                  double& flops_per_call, double& tokens) {
  const auto tokenizer = vorna::embeddings::WordPieceTokenizer::load_dir(minilm_fixture());
  std::vector<std::vector<std::string>> calls;
  flops_per_call = 0.0;
  tokens = 0.0;
  constexpr double kLayers = 6, kHidden = 384, kInner = 1536;
  for (int c = 0; c < 64; ++c) {
    std::vector<std::string> texts;
    double flops = 0.0;
    for (std::size_t q = 0; q < together; ++q) {
      const int serial = c * static_cast<int>(together) + static_cast<int>(q);
      texts.push_back("what about topic " + vorna::bench::spelt(serial % 2000) + " and theme " +
                      vorna::bench::spelt(serial % 16) + " serial " + vorna::bench::spelt(serial));
      const auto len = static_cast<double>(tokenizer.encode(texts.back(), m.max_seq_length()).ids.size());
      tokens += len;
      flops += 2.0 * kLayers * (len * (4 * kHidden * kHidden + 2 * kHidden * kInner) + 2 * len * len * kHidden);
    }
    flops_per_call += flops;
    calls.push_back(std::move(texts));
  }
  flops_per_call /= static_cast<double>(calls.size());
  return calls;
}

// What a recall asks of the embedder: the vector of one short query, whose
// 13 to 15 tokens (its two special ones included) meet every weight of the
// model once, 42 MB of them at MiniLM's shapes, more than the last-level
// cache holds. arg: the queries encoded together as one call (1: a lone
// recall; 16: what 16 clients waiting together send as one batch). One
// thread; the ratio is the pass's GFLOP/s (the products' and attention's
// multiply-adds over the tokens it ran) over the core's multiply-add peak,
// timed in the same rounds; "ms_per_query" is the median time of a query's
// share of the call, "tokens" a query's tokens.
void BM_QueryEncodeVsFmaPeak(benchmark::State& state) {
#if defined(__x86_64__) || defined(__i386__)
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    state.SkipWithError("the peak loop needs AVX2 with FMA");
    return;
  }
  const auto together = static_cast<std::size_t>(state.range(0));
  double flops_per_call = 0.0;
  double tokens = 0.0;
  const std::vector<std::vector<std::string>> calls = query_calls(*m, together, flops_per_call, tokens);
  vorna::embeddings::set_compute_threads(1);
  std::vector<double> ours, peak, ms;
  for (auto _ : state) {
    for (int r = 0; r < 8; ++r) {  // the first round warms up
      const double p = fma_peak_flops();
      std::size_t next = 0;
      const double s = seconds_per_call([&] {
        benchmark::DoNotOptimize(m->encode(calls[next], true));
        next = (next + 1) % calls.size();
      });
      if (r == 0) continue;
      peak.push_back(p / 1e9);
      ours.push_back(flops_per_call / s / 1e9);
      ms.push_back(1e3 * s / static_cast<double>(together));
    }
  }
  vorna::embeddings::set_compute_threads(all_cores());
  vorna::bench::report_ratio_rounds(state, ours, peak,
                                    "GFLOP/s of " + std::to_string(together) +
                                        " query(ies) encoded together on one thread over the FMA peak, higher is "
                                        "better; " + std::string(vorna::embeddings::scan::isa_name(
                                                         vorna::embeddings::scan::active_isa())));
  state.counters["ms_per_query"] = vorna::bench::median(ms);
  state.counters["tokens"] = tokens / static_cast<double>(calls.size() * together);
#else
  state.SkipWithError("the peak loop is written for x86 processors");
#endif
}
BENCHMARK(BM_QueryEncodeVsFmaPeak)->ArgName("together")->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A lone recall's query on a machine otherwise idle, as the embedding
// worker gets it (no thread count given: every core is the call's), whose
// pass the threads share, against the same query's pass on one thread,
// in alternating rounds (a warm-up, then 7 measured). "ratio" is the time
// on one thread over the shared pass's (higher is better),
// "ms_shared"/"ms_one_thread" the medians, and "cpu_ratio" the CPU time of
// a shared pass (all its threads) over one thread's: what the shorter wait
// costs the cores.
void BM_QueryEncodeSharedVsOneThread(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  double flops_per_call = 0.0;
  double tokens = 0.0;
  const std::vector<std::vector<std::string>> calls = query_calls(*m, 1, flops_per_call, tokens);
  const auto cpu_seconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  vorna::embeddings::set_compute_threads(all_cores());
  std::vector<double> shared, alone, shared_ms, alone_ms, cpu_ratio;
  for (auto _ : state) {
    for (int r = 0; r < 8; ++r) {  // the first round warms up
      std::size_t next = 0;
      const auto timed = [&](int threads, double& cpu_per_call) {
        const double c0 = cpu_seconds();
        std::size_t n = 0;
        const double s = seconds_per_call([&] {
          benchmark::DoNotOptimize(m->encode(calls[next], true, threads));
          next = (next + 1) % calls.size();
          ++n;
        });
        cpu_per_call = (cpu_seconds() - c0) / static_cast<double>(std::max<std::size_t>(1, n));
        return s;
      };
      double cpu_shared = 0.0, cpu_alone = 0.0;
      const double a = timed(0, cpu_shared);
      const double b = timed(1, cpu_alone);
      if (r == 0) continue;
      shared.push_back(1.0 / a);
      alone.push_back(1.0 / b);
      shared_ms.push_back(1e3 * a);
      alone_ms.push_back(1e3 * b);
      if (cpu_alone > 0.0) cpu_ratio.push_back(cpu_shared / cpu_alone);
    }
  }
  vorna::bench::report_ratio_rounds(state, shared, alone,
                                    "queries/s of a lone query's shared pass over its pass on one thread, higher "
                                    "is better; " + std::to_string(all_cores()) + " usable cores");
  state.counters["ms_shared"] = vorna::bench::median(shared_ms);
  state.counters["ms_one_thread"] = vorna::bench::median(alone_ms);
  state.counters["cpu_ratio"] = vorna::bench::median(cpu_ratio);
  state.counters["tokens"] = tokens / static_cast<double>(calls.size());
}
BENCHMARK(BM_QueryEncodeSharedVsOneThread)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
