// Forgetting as the daemon does it, on encrypted stores the daemon wrote
// through remember_batch and booted demand-paged (mock provider: a forget
// embeds nothing).
//
// - BM_ForgetAt100kVs10k: the time of one forget on a store of 100k memories
//   against one of 10k, in alternating rounds of the same run (a warm-up
//   round, then 5 measured ones of 8 forgets on each store); "ratio" is the
//   100k store's median over the 10k store's, with the rounds' own ratios.
//   A forget that grows with the store (a rewrite of the whole file) shows
//   as a ratio near 10; "vacuum_100k_s" is one such rewrite of the 100k
//   store, timed once after the rounds.
// - BM_ForgetAt1MVs100k/1000000: the same with a store of 1M memories
//   against one of 100k (about 5 GB and 0.5 GB of disk). With
//   VORNA_BENCH_STORE_DIR set, the stores are written there once
//   ("forget_100000", "forget_1000000") and booted again by later runs;
//   they are left there for the caller to remove.
// - BM_ForgetAndRememberBesideRecall/memories: p95 of forget and of remember
//   while 16 threads recall without pause (reranking off), against their p95
//   with nothing else running, in alternating rounds; "ratio" is the forget
//   p95's, "remember_ratio" the remember p95's.
//
//   vorna_bench --benchmark_filter='BM_Forget'
//   VORNA_BENCH_STORE_DIR=/tmp/stores vorna_bench --benchmark_filter='BM_ForgetAt1MVs100k/1000000'

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon_store.h"
#include "ratio.h"
#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/base/json.h"
#include "vorna/server/engine.h"
#include "vorna/storage/protocol.h"

namespace forget_bench {
namespace {

using vorna::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

std::string memory_text(std::int64_t i) {
  return "memory " + std::to_string(i) + " about topic " + std::to_string(i / 50) + " and theme " +
         std::to_string(i % 97) + ", written for the forget benchmark with some more words in it";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using vorna::bench::p95;

// A store of `memories` written and booted as the daemon does, with the ids
// it holds in a random order for the forgets to take.
struct ForgetStore {
  std::optional<vorna::testing::TempDir> dir;
  std::shared_ptr<vorna::server::VornaEngine> engine;
  std::vector<std::string> ids;
  std::int64_t file_bytes = 0;

  std::string take() {
    std::string id = std::move(ids.back());
    ids.pop_back();
    return id;
  }
};

std::unique_ptr<ForgetStore> forget_store(std::int64_t memories) {
  auto s = std::make_unique<ForgetStore>();
  std::filesystem::path folder;
  if (const auto kept = vorna::env_get("VORNA_BENCH_STORE_DIR"); kept && !kept->empty()) {
    folder = std::filesystem::path(*kept) / ("forget_" + std::to_string(memories));
  } else {
    folder = s->dir.emplace().path();
  }
  const auto db = folder / "db" / "vorna_memory.db";
  // A kept store is complete once its marker is there.
  const auto written = folder / "written";
  if (!std::filesystem::exists(written)) {
    std::filesystem::remove_all(folder / "db");
    if (!vorna::bench::write_daemon_store(db, memories, "mock", {}, memory_text).empty()) return nullptr;
    std::ofstream(written) << memories << "\n";
  }
  s->engine = vorna::bench::boot_daemon_engine(db, "mock");
  s->engine->wait_vectors_filled();
  const auto recent = s->engine->storage()->get_recent_node_ids(4000);
  s->ids.assign(recent.begin(), recent.end());
  std::shuffle(s->ids.begin(), s->ids.end(), std::mt19937(11));
  s->file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(db));
  return s;
}

// The seconds of one forget; negative when it did not erase the memory.
double timed_forget(ForgetStore& s) {
  const std::string id = s.take();
  const auto start = Clock::now();
  const Json reply = s.engine->forget(id);
  const double took = seconds_since(start);
  const auto erased = reply.find("erased_node_ids");
  return erased != reply.end() && erased->size() == 1 ? took : -1.0;
}

// One forget on a store of `large_n` memories against one on a store of
// `small_n`, in alternating rounds; the names name the sizes in the
// counters. Returns the large store, or nothing when the run failed.
std::unique_ptr<ForgetStore> forget_large_vs_small(benchmark::State& state, std::int64_t small_n, std::int64_t large_n,
                           const std::string& small_name, const std::string& large_name) {
  vorna::ScopedEnv env;
  env.set("VORNA_RERANK", "0");
  const auto small = forget_store(small_n);
  auto large = forget_store(large_n);
  if (!small || !large) {
    state.SkipWithError("a store could not be written");
    return nullptr;
  }
  std::vector<double> at_large, at_small, all_large;
  for (auto _ : state) {
    for (int r = 0; r <= kRounds; ++r) {
      std::vector<double> round_large, round_small;
      for (int i = 0; i < 8; ++i) {
        const double a = timed_forget(*large);
        const double b = timed_forget(*small);
        if (a < 0.0 || b < 0.0) {
          state.SkipWithError("a forget did not erase its memory");
          return nullptr;
        }
        round_large.push_back(a);
        round_small.push_back(b);
      }
      if (r == 0) continue;  // warm-up: the first forgets page their nodes in
      at_large.push_back(vorna::bench::median(round_large));
      at_small.push_back(vorna::bench::median(round_small));
      all_large.insert(all_large.end(), round_large.begin(), round_large.end());
    }
  }
  vorna::bench::report_ratio_rounds(state, at_large, at_small,
                                    "s per forget, " + large_name + " store over " + small_name +
                                        ", lower is better; daemon-written encrypted stores, mock provider");
  state.counters["target"] = 3.0;
  state.counters["p95_" + large_name + "_s"] = p95(all_large);
  state.counters["file_mb_" + small_name] = static_cast<double>(small->file_bytes) / 1e6;
  state.counters["file_mb_" + large_name] = static_cast<double>(large->file_bytes) / 1e6;
  return large;
}

void BM_ForgetAt100kVs10k(benchmark::State& state) {
  const auto large = forget_large_vs_small(state, 10000, 100000, "10k", "100k");
  if (!large) return;
  // What each forget cost before: one rebuild of the whole 100k store.
  const auto vacuum_start = Clock::now();
  large->engine->storage()->vacuum();
  state.counters["vacuum_100k_s"] = seconds_since(vacuum_start);
}

void BM_ForgetAt1MVs100k(benchmark::State& state) {
  (void)forget_large_vs_small(state, 100000, state.range(0), "100k", "1M");
}

// Forgets and remembers a round: enough that a round's p95 is its third
// slowest, not its slowest alone.
constexpr int kWritesPerRound = 60;

// One round: kWritesPerRound forgets and as many remembers, one after
// another, with `recallers` threads recalling meanwhile. Their latencies go
// into the lists.
bool write_round(ForgetStore& s, int recallers, int round, std::vector<double>& forgets,
                 std::vector<double>& remembers) {
  std::atomic<bool> done{false};
  std::atomic<int> serial{0};
  std::vector<std::jthread> threads;
  for (int c = 0; c < recallers; ++c) {
    threads.emplace_back([&, c] {
      while (!done.load()) {
        const int n = serial.fetch_add(1);
        s.engine->recall("what about topic " + std::to_string(n % 2000) + " and theme " + std::to_string(c), 10);
      }
    });
  }
  if (recallers > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool ok = true;
  for (int i = 0; i < kWritesPerRound && ok; ++i) {
    const double f = timed_forget(s);
    const auto start = Clock::now();
    const Json reply = s.engine->remember("a new memory of round " + std::to_string(round) + " number " +
                                          std::to_string(i) + " with " + std::to_string(recallers) + " recallers");
    const double m = seconds_since(start);
    ok = f >= 0.0 && !reply.contains("error");
    forgets.push_back(f);
    remembers.push_back(m);
  }
  done = true;
  return ok;
}

void BM_ForgetAndRememberBesideRecall(benchmark::State& state) {
  vorna::ScopedEnv env;
  env.set("VORNA_RERANK", "0");
  const auto store = forget_store(state.range(0));
  if (!store) {
    state.SkipWithError("the store could not be written");
    return;
  }
  std::vector<double> forget_busy, forget_alone, remember_busy, remember_alone;
  for (auto _ : state) {
    for (int r = 0; r <= kRounds; ++r) {
      std::vector<double> fb, fa, mb, ma;
      if (!write_round(*store, 16, r, fb, mb) || !write_round(*store, 0, r, fa, ma)) {
        state.SkipWithError("a forget or a remember failed");
        return;
      }
      if (r == 0) continue;
      forget_busy.push_back(p95(fb));
      forget_alone.push_back(p95(fa));
      remember_busy.push_back(p95(mb));
      remember_alone.push_back(p95(ma));
    }
  }
  vorna::bench::report_ratio_rounds(state, forget_busy, forget_alone,
                                    "s, forget p95 beside 16 recalling threads over none, rerank off");
  state.counters["target"] = 3.0;
  state.counters["remember_p95_busy_s"] = vorna::bench::median(remember_busy);
  state.counters["remember_p95_alone_s"] = vorna::bench::median(remember_alone);
  const double alone = vorna::bench::median(remember_alone);
  state.counters["remember_ratio"] = alone > 0.0 ? vorna::bench::median(remember_busy) / alone : 0.0;
}

}  // namespace
}  // namespace forget_bench

using forget_bench::BM_ForgetAndRememberBesideRecall;
using forget_bench::BM_ForgetAt100kVs10k;
using forget_bench::BM_ForgetAt1MVs100k;

BENCHMARK(BM_ForgetAt100kVs10k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForgetAt1MVs100k)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ForgetAndRememberBesideRecall)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
