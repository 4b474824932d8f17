#include "model_fixture.h"

#include <chrono>
#include <string>
#include <vector>

#include "vorna/base/env.h"
#include "vorna/base/error.h"
#include "vorna/base/process.h"

namespace vorna::bench {

namespace fs = std::filesystem;

fs::path source_dir() {
  if (auto dir = env_get("VORNA_SOURCE_DIR"); dir && !dir->empty()) return *dir;
  return fs::path(__FILE__).parent_path().parent_path();
}

fs::path fixture_model(std::string_view kind, std::string_view hub_entry, std::string_view dir_name) {
  const fs::path out = fs::temp_directory_path() / dir_name;
  const fs::path snapshot = out / "hub" / hub_entry / "snapshots" / "0123456789abcdef0123456789abcdef01234567";
  if (fs::exists(snapshot / "model.safetensors")) return snapshot;
  fs::remove_all(out);
  RunOptions options;
  options.timeout = std::chrono::minutes(10);
  try {
    const auto run = run_process({"/usr/bin/python3",
                                  (source_dir() / "src/vorna/embeddings/testdata/make_fixture.py").string(), "--out",
                                  out.string(), "--kind", std::string(kind)},
                                 options);
    if (run.ok()) return snapshot;
  } catch (const Error&) {
    // no interpreter: no fixture
  }
  fs::remove_all(out);
  return {};
}

}  // namespace vorna::bench
