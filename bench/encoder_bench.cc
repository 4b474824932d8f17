// Sentence-encoder throughput on a model of all-MiniLM-L6-v2's exact shapes
// (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary 30522) with
// random weights, built once by the test fixture script into the system's
// temporary directory.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/env.h"
#include "vorna/embeddings/sentence_model.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  if (auto dir = vorna::env_get("VORNA_SOURCE_DIR"); dir && !dir->empty()) return *dir;
  return fs::path(__FILE__).parent_path().parent_path();
}

// The fixture's snapshot directory, generating it on first use.
fs::path minilm_fixture() {
  const fs::path out = fs::temp_directory_path() / "vorna-bench-minilm-fixture";
  const fs::path snapshot = out / "hub" / "models--sentence-transformers--all-MiniLM-L6-v2" / "snapshots" /
                            "0123456789abcdef0123456789abcdef01234567";
  if (fs::exists(snapshot / "model.safetensors")) return snapshot;
  fs::remove_all(out);
  std::vector<std::string> args{"/usr/bin/python3",
                                (source_dir() / "src/vorna/embeddings/testdata/make_fixture.py").string(),
                                "--out", out.string(), "--kind", "minilm"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fs::remove_all(out);
    return {};
  }
  return snapshot;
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

void BM_EncodeShortSentences(benchmark::State& state) {
  const auto* m = model();
  if (m == nullptr) {
    state.SkipWithError("the fixture model could not be generated (/usr/bin/python3 with NumPy needed)");
    return;
  }
  const int threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  vorna::embeddings::set_compute_threads(threads);
  const auto texts = short_sentences(1000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->encode(texts, true));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
  state.counters["compute_threads"] = threads;
  vorna::embeddings::set_compute_threads(1);
}
// Arg 1: one compute thread (the worker's setting); Arg 0: every core.
BENCHMARK(BM_EncodeShortSentences)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
