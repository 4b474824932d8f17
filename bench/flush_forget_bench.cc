// What a host's forgets cost beside a large deletion flush: a plaintext
// store booted demand-paged holds a chain of revisions (each link retiring
// the one before) and 3,000 other memories; the host forgets the whole
// chain, newest first, and flushes by hand, while a host thread forgets one
// of the other memories every 3 ms (and, once they are gone, goes on taking
// the graph mutex at that pace). Reported: that thread's longest wait for
// the graph mutex and its waits over 50 ms, min/median/max over the rounds,
// and the flush's time against the baseline, the same flush with a thread
// beside it that takes the mutex at the same pace and forgets nothing.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/sqlite_backend.h"

namespace flush_forget_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int OTHERS = 3000;
constexpr auto PACE = std::chrono::milliseconds(3);
constexpr double LONG_WAIT_MS = 50.0;

std::shared_ptr<vorna::core::MemoryNode> memory(const std::string& id, const std::string& content) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = id;
  n->content = content;
  return n;
}

// Takes the graph mutex every PACE while it lives, forgetting one of the
// other memories each time when `forgets`, and keeps its longest wait for
// the mutex and its waits over LONG_WAIT_MS.
class Beside {
 public:
  Beside(vorna::core::MemoryGraph& graph, bool forgets)
      : _thread([this, &graph, forgets](std::stop_token stop) {
          int next = 0;
          while (!stop.stop_requested()) {
            const auto asked = Clock::now();
            {
              std::lock_guard hold(graph.access_mutex());
              const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
              longest_ms = std::max(longest_ms.load(), waited);
              if (waited > LONG_WAIT_MS) ++long_waits;
              if (forgets && next < OTHERS) {
                graph.forget("o" + std::to_string(next++));
                ++forgotten;
              }
            }
            std::this_thread::sleep_for(PACE);
          }
        }) {}
  std::atomic<double> longest_ms{0.0};
  std::atomic<int> long_waits{0};
  std::atomic<int> forgotten{0};

 private:
  std::jthread _thread;
};

struct Round {
  double flush_s = 0.0;
  double longest_ms = 0.0;
  int long_waits = 0;
  int forgotten = 0;
};

// One round: the store built and saved, the chain forgotten, then the
// flush timed beside a thread that forgets (or only takes the mutex).
Round flush_round(int links, bool forgets) {
  vorna::testing::TempDir dir;
  std::shared_ptr<vorna::storage::SQLiteBackend> store = vorna::storage::SQLiteBackend::open(dir / "store.db");
  vorna::storage::DemandPagedOptions options;
  options.extended_warmup = false;
  std::unique_ptr<vorna::core::MemoryGraph> graph(store->load_graph_demand_paged(options));
  const auto link = [](int i) { return "v" + std::to_string(i); };
  {
    std::lock_guard guard(graph->access_mutex());
    for (int i = 0; i < OTHERS; ++i) graph->add_node(memory("o" + std::to_string(i), "another memory " + std::to_string(i)));
    for (int i = 0; i < links; ++i) {
      graph->add_node(memory(link(i), "the value is " + std::to_string(i)));
      if (i > 0) graph->supersede(link(i - 1), link(i));
    }
  }
  vorna::storage::AutoPersistManager manager(*graph, *store, vorna::storage::PersistMode::MANUAL);
  if (!manager.flush().success()) throw std::runtime_error("the saving flush failed");
  {
    std::lock_guard guard(graph->access_mutex());
    for (int i = links - 1; i >= 0; --i) graph->forget(link(i));
  }
  Round round;
  {
    Beside beside(*graph, forgets);
    const auto start = Clock::now();
    const vorna::storage::FlushResult result = manager.flush();
    round.flush_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.success()) throw std::runtime_error("the deleting flush failed: " + result.to_string());
    round.longest_ms = beside.longest_ms.load();
    round.long_waits = beside.long_waits.load();
    round.forgotten = beside.forgotten.load();
  }
  manager.flush();  // what the forgets beside left
  return round;
}

void BM_ForgetsBesideADeletionFlush(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  std::vector<double> ours, baseline, longest, longest_bare, long_waits;
  double forgotten = 0.0;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      const Round bare = flush_round(links, /*forgets=*/false);
      const Round with = flush_round(links, /*forgets=*/true);
      baseline.push_back(bare.flush_s);
      ours.push_back(with.flush_s);
      longest_bare.push_back(bare.longest_ms);
      longest.push_back(with.longest_ms);
      long_waits.push_back(with.long_waits);
      forgotten += with.forgotten;
    }
  }
  const auto min_median_max = [&](const std::string& name, const std::vector<double>& values) {
    state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
    state.counters[name + "_median"] = vorna::bench::median(values);
    state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
  };
  min_median_max("longest_wait_ms", longest);
  min_median_max("bare_longest_wait_ms", longest_bare);
  min_median_max("waits_over_50ms", long_waits);
  min_median_max("flush_s", ours);
  min_median_max("bare_flush_s", baseline);
  state.counters["forgotten_per_round"] = forgotten / static_cast<double>(ours.size());
  vorna::bench::report_ratio_rounds(state, ours, baseline, "s per flush with forgets / s per flush without");
}

BENCHMARK(BM_ForgetsBesideADeletionFlush)
    ->Args({200000, 3})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace flush_forget_bench
