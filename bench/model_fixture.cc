/*
 * Makes model snapshots on disk for the benchmarks by running a Python script, and turns the model
 * configs in a hub directory into benchmark counters. fixture_model locates the script through
 * source_dir and keeps its output in the temp directory, so a later call with an unchanged script
 * returns at once. When the script fails or cannot be started, the result is an empty path.
 */
#include "model_fixture.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build_tree.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/base/error.h"
#include "vorna/base/process.h"
#include "vorna/base/text.h"

namespace vorna::bench {

namespace fs = std::filesystem;

fs::path source_dir() {
  // A variable set to an empty string counts as unset.
  if (auto dir = env_get("VORNA_SOURCE_DIR"); dir && !dir->empty()) return *dir;
  return vorna::testing::source_tree();
}

fs::path fixture_model(std::string_view kind, std::string_view hub_entry, std::string_view dir_name) {
  const fs::path script = source_dir() / "src/vorna/embeddings/testdata/make_fixture.py";
  // A model made by another version of the script is never reused: the cache
  // is named by a digest of the script that makes it.
  std::ifstream in(script, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The digest covers the script but not kind, so each kind needs its own dir_name or it would get
  // another kind's snapshot.
  const fs::path out = fs::temp_directory_path() / (std::string(dir_name) + "-" + sha256_hex(text.str()).substr(0, 16));
  const fs::path snapshot = out / "hub" / hub_entry / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
  if (fs::exists(snapshot / "model.safetensors")) return snapshot;
  // A directory without the weights file is left from an incomplete run, so the script starts
  // afresh.
  fs::remove_all(out);
  RunOptions options;
  options.timeout = std::chrono::minutes(10);
  try {
    const auto run =
        run_process({"/usr/bin/python3", script.string(), "--out", out.string(), "--kind", std::string(kind)}, options);
    if (run.ok()) return snapshot;
  } catch (const Error&) {
    // no interpreter: no fixture
  }
  fs::remove_all(out);
  return {};
}

void report_model_shapes(benchmark::State& state, const fs::path& hub) {
  const auto report = [&](const std::string& entry, const std::string& prefix) {
    double layers = 0, hidden = 0, inner = 0;
    std::error_code ec;
    // With ec passed, a missing directory yields an empty range instead of throwing, and the three
    // counters are reported as 0.
    for (const auto& snapshot : fs::directory_iterator(hub / entry / "snapshots", ec)) {
      std::ifstream in(snapshot.path() / "config.json");
      std::stringstream text;
      text << in.rdbuf();
      try {
        const Json config = json_parse(text.str());
        layers = config.value("num_hidden_layers", 0.0);
        hidden = config.value("hidden_size", 0.0);
        inner = config.value("intermediate_size", 0.0);
      } catch (const std::exception&) {
        // not a model's config: reported as absent
      }
      // One snapshot per entry is enough, whichever the directory lists first.
      break;
    }
    state.counters[prefix + "_layers"] = layers;
    state.counters[prefix + "_hidden"] = hidden;
    state.counters[prefix + "_inner"] = inner;
  };
  report("models--cross-encoder--ms-marco-MiniLM-L-6-v2", "cross");
  report("models--sentence-transformers--all-MiniLM-L6-v2", "embed");
}

// Puts a space between characters: 407 becomes "4 0 7", and -5 becomes "- 5".
std::string spelt(int number) {
  std::string out;
  for (char digit : std::to_string(number)) {
    if (!out.empty()) out += ' ';
    out += digit;
  }
  return out;
}

}  // namespace vorna::bench
