// How long the store's write-ahead log grows while a host writes through
// the store beside whole-store flushes. An encrypted store of 100,000
// memories with random unit 384-d vectors, booted demand-paged; each round
// changes every memory (a new accessibility, as a decay cycle does; a
// second variant writes every memory again whole as well) and flushes by
// hand, while a host thread writes a new memory every 5 ms (add_node and
// the store's save_node under the graph mutex, as a write-through remember
// does), during the flush and for a second after.
// After each round: the log's file over the store's main file (the figure,
// from the second round on; the main file is the baseline), beside the
// host's first write once the flush returned over its longest write during
// the flush (that first write once paid for copying the flush's log back).
//
//   vorna_bench --benchmark_filter='BM_LogBesideFlushesVsStore'

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encryption.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(384);
  double sum = 0.0;
  for (float& x : v) {
    x = normal(rng);
    sum += static_cast<double>(x) * x;
  }
  const auto norm = static_cast<float>(std::sqrt(sum));
  for (float& x : v) x /= norm;
  return v;
}

// The host: every 5 ms a new memory, under the graph mutex, into the graph
// and through the store; each write's start and length are kept.
class HostWriter {
 public:
  struct Write {
    Clock::time_point began;
    double seconds;
  };
  HostWriter(vorna::core::MemoryGraph& graph, vorna::storage::SQLiteBackend& store) : _graph(graph), _store(store) {}
  void start() {
    _writes.clear();
    _thread = std::jthread([this](std::stop_token stop) {
      std::mt19937 rng(static_cast<unsigned>(_next));
      while (!stop.stop_requested()) {
        auto node = std::make_shared<vorna::core::MemoryNode>();
        node->id = "host-" + std::to_string(_next);
        node->content = "memory " + std::to_string(_next) + " that the host writes beside the flush";
        node->content_embedding = random_unit(rng);
        node->state = vorna::core::NodeState::ACTIVE;
        ++_next;
        const auto began = Clock::now();
        {
          std::lock_guard guard(_graph.access_mutex());
          _graph.add_node(node);
          if (!_store.save_node(node)) _refused = true;
        }
        _writes.push_back(Write{began, seconds_since(began)});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Stops the thread; the writes since start(), in order.
  const std::vector<Write>& stop() {
    _thread.request_stop();
    _thread.join();
    return _writes;
  }
  bool refused() const { return _refused; }

 private:
  vorna::core::MemoryGraph& _graph;
  vorna::storage::SQLiteBackend& _store;
  std::int64_t _next = 0;
  bool _refused = false;         // written by the thread, read after the join
  std::vector<Write> _writes;    // the same
  std::jthread _thread;
};

// Args: memories, and whether each round writes every memory again whole
// (a new text and vector: every body sealed and written again, in the
// flush's slices under the graph mutex) besides its new accessibility.
// Six rounds; the figures are of the second round on.
void BM_LogBesideFlushesVsStore(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool whole = state.range(1) != 0;
  vorna::configure_logging("WARNING");
  vorna::testing::TempDir dir;
  const std::filesystem::path path = dir / "store.db";
  auto manager = std::make_shared<vorna::storage::StorageEncryptionManager>();
  vorna::storage::EncryptionManagerInternals::activate_dek(*manager, std::string(32, 'k'));
  std::shared_ptr<vorna::storage::SQLiteBackend> store = vorna::storage::EncryptedSQLiteBackend::open(path, manager);
  {
    std::mt19937 rng(7);
    for (std::int64_t start = 0; start < count; start += 10000) {
      std::vector<vorna::storage::NodePtr> batch;
      for (std::int64_t i = start; i < std::min(count, start + 10000); ++i) {
        auto node = std::make_shared<vorna::core::MemoryNode>();
        node->id = "node-" + std::to_string(1000000000 + i);
        node->content = "memory " + std::to_string(i) + " about the garden, the weather and the plans for week " +
                        std::to_string(i % 52);
        node->content_embedding = random_unit(rng);
        node->state = vorna::core::NodeState::ACTIVE;
        batch.push_back(std::move(node));
      }
      store->save_nodes_bulk(batch);
    }
  }
  store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
  vorna::storage::DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<vorna::core::MemoryGraph> graph(store->load_graph_demand_paged(options));
  vorna::storage::AutoPersistManager persist(*graph, *store, vorna::storage::PersistMode::MANUAL);
  std::vector<std::string> ids;
  {
    std::lock_guard guard(graph->access_mutex());
    ids = graph->node_ids();
  }
  HostWriter host(*graph, *store);
  std::mt19937 rng(13);

  constexpr int ROUNDS = 6;
  std::vector<double> log_bytes;    // the log's file after each round from the second on
  std::vector<double> main_bytes;   // the main file's, the same
  std::vector<double> first_after;  // the first write after the flush / the longest during it, per round
  std::vector<double> flush_s;
  for (auto _ : state) {
    for (int round = 0; round < ROUNDS; ++round) {
      {
        std::lock_guard guard(graph->access_mutex());
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (whole) {
            auto node = std::make_shared<vorna::core::MemoryNode>();
            node->id = ids[i];
            node->content = "memory " + std::to_string(i) + " as round " + std::to_string(round) + " left it";
            node->content_embedding = random_unit(rng);
            node->state = vorna::core::NodeState::ACTIVE;
            graph->update_node(node);
          }
          graph->update_node_accessibility(ids[i], 0.9 - 0.01 * round);
        }
      }
      host.start();
      const vorna::storage::FlushResult flushed = persist.flush();
      const auto returned = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto& writes = host.stop();
      if (!flushed.success() || host.refused()) {
        state.SkipWithError(("the flush or a host write failed: " + flushed.to_string()).c_str());
        return;
      }
      double during = 0.0;
      std::optional<double> first;
      for (const auto& write : writes) {
        if (write.began < returned) {
          during = std::max(during, write.seconds);
        } else if (!first) {
          first = write.seconds;
        }
      }
      if (!first) {
        state.SkipWithError("the host wrote nothing after the flush");
        return;
      }
      const auto log = static_cast<double>(vorna::testing::file_size_or_zero(path.string() + "-wal"));
      const auto main = static_cast<double>(vorna::testing::file_size_or_zero(path));
      const double write_ratio = *first / std::max(during, 1e-6);
      std::fprintf(stderr,
                   "round %d: log %.1f MB / main %.1f MB = %.3f; first write after %.2f ms / longest during %.2f ms "
                   "= %.3f; flush %.1f s\n",
                   round + 1, log / 1e6, main / 1e6, log / main, *first * 1e3, during * 1e3, write_ratio,
                   flushed.duration_ms / 1000.0);
      state.counters["round" + std::to_string(round + 1) + "_log_ratio"] = log / main;
      state.counters["round" + std::to_string(round + 1) + "_write_ratio"] = write_ratio;
      flush_s.push_back(flushed.duration_ms / 1000.0);
      if (round == 0) continue;
      log_bytes.push_back(log);
      main_bytes.push_back(main);
      first_after.push_back(write_ratio);
    }
  }
  state.counters["memories"] = static_cast<double>(count);
  state.counters["flush_s"] = vorna::bench::median(flush_s);
  state.counters["write_ratio_min"] = *std::min_element(first_after.begin(), first_after.end());
  state.counters["write_ratio_median"] = vorna::bench::median(first_after);
  state.counters["write_ratio_max"] = *std::max_element(first_after.begin(), first_after.end());
  vorna::bench::report_ratio_rounds(state, log_bytes, main_bytes, "bytes of the log / bytes of the main file");
  persist.close();
  // The manager goes first as the scope ends (it was made last), before
  // the graph and the store it writes into, as its header asks.
}

BENCHMARK(BM_LogBesideFlushesVsStore)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
