// Time to ready of `vorna start`: the whole launcher call, from its first
// probe through the spawn of the real vorna-server to the first "ping"
// answer, on encrypted stores of 0, 10,000 and 100,000 memories (384-d
// vectors, two links each), with the default models as fixtures in a
// temporary model cache. Beside it, the unlock alone (Argon2id and the key
// unwrap, as the daemon does it) on the same store, for the share of the
// start that unlocking takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/security/crypto/memory_protection.h"
#include "vorna/server/setup.h"
#include "vorna/launcher/launcher.h"
#include "vorna/storage/protocol.h"
#include "vorna/storage/unlock.h"
#include "model_fixture.h"
#include "vorna_daemon.h"

namespace {

namespace fs = std::filesystem;
using vorna::launcher::Launcher;

constexpr const char* kPass = "bench passphrase";

// The environment a user's start would have: the passphrase, the fixture
// models at the default models' shapes offline, no scheduled backups.
void prepare_environment() {
  static const bool done = [] {
    vorna::configure_logging("WARNING");
    vorna::env_set("HF_HOME", vorna::testing::default_shape_hf_home().string());
    vorna::env_set("HF_HUB_OFFLINE", "1");
    vorna::env_set("VORNA_STORAGE_PASSWORD", kPass);
    vorna::env_set("VORNA_BACKUP_DISABLED", "1");
    return true;
  }();
  (void)done;
}

// The launcher on string streams, the daemon program of this build, and a
// readiness pause of `poll_s`.
Launcher bench_launcher(std::ostringstream& out, std::ostringstream& err, double poll_s) {
  Launcher launcher = Launcher::process();
  launcher.out = &out;
  launcher.err = &err;
  launcher.timing.poll_s = poll_s;
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" / "vorna-server";
  launcher.server_command = [program] { return std::vector<std::string>{program.string()}; };
  return launcher;
}

vorna::core::NodePtr bench_node(std::int64_t i, std::mt19937& rng) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = "node-" + std::to_string(1000000000 + i);
  n->content = "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
  n->state = vorna::core::NodeState::ACTIVE;
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(384);
  for (auto& x : v) x = dist(rng);
  n->content_embedding = std::move(v);
  return n;
}

// A data directory whose encrypted store holds `n` memories; made on first
// use: the daemon sets the store up (first boot, embedding model recorded),
// then the memories are written through the unlocked encrypted backend.
fs::path data_dir_of(std::int64_t n) {
  static vorna::testing::TempDir root;
  static std::map<std::int64_t, fs::path> dirs;
  auto& dir = dirs[n];
  if (!dir.empty()) return dir;
  prepare_environment();
  dir = root / ("store-" + std::to_string(n));
  std::ostringstream out, err;
  const Launcher launcher = bench_launcher(out, err, 0.25);
  if (vorna::launcher::start(dir.string(), std::nullopt, launcher) != 0) throw vorna::Error("start failed: " + err.str());
  vorna::launcher::stop(dir.string(), launcher);
  if (n == 0) return dir;

  auto boot = vorna::server::open_server_storage(vorna::launcher::resolve_paths(dir.string()).db_path.string());
  std::mt19937 rng(7);
  constexpr std::int64_t kChunk = 5000;
  for (std::int64_t start = 0; start < n; start += kChunk) {
    const std::int64_t end = std::min(n, start + kChunk);
    std::vector<vorna::core::NodePtr> nodes;
    for (std::int64_t i = start; i < end; ++i) nodes.push_back(bench_node(i, rng));
    boot->backend->save_nodes_bulk(nodes);
    std::vector<vorna::core::EdgePtr> edges;
    for (std::int64_t i = start; i < end; ++i) {
      for (int k = 1; k <= 2; ++k) {
        const std::int64_t target = (i * 2654435761LL + k * 40503LL) % end;
        auto e = std::make_shared<vorna::core::MemoryEdge>(nodes[i - start]->id,
                                                           "node-" + std::to_string(1000000000 + target));
        e->id = "edge-" + std::to_string(1000000000 + i * 2 + k);
        edges.push_back(e);
      }
    }
    boot->backend->save_edges_bulk(edges);
  }
  boot->backend->close();
  return dir;
}

// Args: memories, readiness pause in ms (250: the launcher's own, as a
// user sees it; 5: closer to the moment the daemon first answers).
void BM_TimeToReady(benchmark::State& state) {
  const fs::path dir = data_dir_of(state.range(0));
  std::ostringstream out, err;
  const Launcher launcher = bench_launcher(out, err, static_cast<double>(state.range(1)) / 1000.0);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int code = vorna::launcher::start(dir.string(), std::nullopt, launcher);
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    vorna::launcher::stop(dir.string(), launcher);
    if (code != 0) {
      state.SkipWithError(("vorna start failed: " + err.str()).c_str());
      break;
    }
  }
  state.counters["memories"] = static_cast<double>(state.range(0));
  vorna::bench::report_model_shapes(state, vorna::testing::default_shape_hf_home() / "hub");
}
BENCHMARK(BM_TimeToReady)
    ->Args({0, 250})
    ->Args({0, 5})
    ->Args({10000, 250})
    ->Args({10000, 5})
    ->Args({100000, 5})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The unlock alone, as the daemon's storage boot does it: the store's key
// rows read, Argon2id over the passphrase, the data key unwrapped.
void BM_TimeToReadyUnlockShare(benchmark::State& state) {
  const fs::path db = vorna::launcher::resolve_paths(data_dir_of(0).string()).db_path;
  for (auto _ : state) {
    auto manager = vorna::storage::unlock_from_db_metadata(db.string(), vorna::crypto::PasswordInput::text(kPass));
    benchmark::DoNotOptimize(manager);
  }
}
BENCHMARK(BM_TimeToReadyUnlockShare)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
