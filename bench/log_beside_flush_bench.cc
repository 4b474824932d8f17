// How long the store's write-ahead log grows, and how long a host's write
// waits, while the host writes through the store beside whole-store
// flushes. An encrypted store of 100,000 memories with random unit 384-d
// vectors, booted demand-paged; each round changes every memory (a new
// accessibility, as a decay cycle does; a second variant writes every
// memory again whole as well) and flushes by hand, while a host thread
// writes a new memory every 5 ms (add_node and the store's save_node under
// the graph mutex, as a write-through remember does), during the flush and
// for a second after.
// Three runs, each of six rounds on a copy of the same store, twice: as the
// store does it, and as the baseline the same flushes on a store that
// begins its log again as an earlier build did (at each mark, the last
// frames copied and synced under the store's lock with no sync before it),
// built in this process. Per round: the log's file over the store's main
// file (the figure, from the second round on; the main file is its
// baseline), the host's longest write during the flush (beside the
// baseline's), and the host's first write once the flush returned over that
// longest one. After the last round, with the host stopped, an empty flush
// (as a write-behind host's next one) and then the store's close: the log's
// file is printed at both. Busy, three threads spin beside the host for the
// whole run.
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
#include <atomic>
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
#include "vorna/storage/encrypted_sqlite_backend_test_support.h"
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

// What one run of rounds saw, from the second round on.
struct RunFigures {
  std::vector<double> log_ratio;      // the log's file over the main file, per round
  std::vector<double> log_bytes;      // the log's file, per round
  std::vector<double> main_bytes;     // the main file, per round
  std::vector<double> longest_s;      // the host's longest write during the flush, per round
  std::vector<double> first_after;    // the first write after the flush / the longest during it
  std::vector<double> flush_s;        // every round's flush
  double quiet_ratio = 0.0;           // the log over the main file after the host stopped and an empty flush
  double closed_ratio = 0.0;          // the same once the store is closed
  std::string error;                  // set when a flush or a host write failed
};

// Threads that spin until destroyed: cores made busy beside the host.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      _threads.emplace_back([](std::stop_token stop) {
        volatile std::uint64_t spin = 0;
        while (!stop.stop_requested()) spin = spin + 1;
      });
    }
  }

 private:
  std::vector<std::jthread> _threads;
};

// A key manager with the store's data key (a closed store locks its own).
std::shared_ptr<vorna::storage::StorageEncryptionManager> unlocked_keys() {
  auto keys = std::make_shared<vorna::storage::StorageEncryptionManager>();
  vorna::storage::EncryptionManagerInternals::activate_dek(*keys, std::string(32, 'k'));
  return keys;
}

void copy_store(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir) {
  std::filesystem::create_directories(to_dir);
  for (const auto& entry : std::filesystem::directory_iterator(from_dir)) {
    std::filesystem::copy_file(entry.path(), to_dir / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Six rounds on the store at `path`: each changes every memory (and, when
// `whole`, writes each again whole), then flushes with the host writing
// beside; `earlier`, the store begins its log again as the earlier build did.
RunFigures run_rounds(const std::filesystem::path& path, bool whole, bool earlier, const char* name, int run) {
  RunFigures figures;
  const auto keys = unlocked_keys();
  std::shared_ptr<vorna::storage::EncryptedSQLiteBackend> store = vorna::storage::EncryptedSQLiteBackend::open(path, keys);
  if (earlier) vorna::storage::EncryptedSQLiteBackendTestPeer(*store).set_earlier_log_restarts();
  vorna::storage::DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<vorna::core::MemoryGraph> graph(store->load_graph_demand_paged(options));
  // Declared after the graph and the store, so it is destroyed (and its
  // last flush made) before them, whichever way this returns.
  auto persist = std::make_unique<vorna::storage::AutoPersistManager>(*graph, *store, vorna::storage::PersistMode::MANUAL);
  std::vector<std::string> ids;
  {
    std::lock_guard guard(graph->access_mutex());
    ids = graph->node_ids();
  }
  HostWriter host(*graph, *store);
  std::mt19937 rng(13);
  constexpr int ROUNDS = 6;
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
    const vorna::storage::FlushResult flushed = persist->flush();
    const auto returned = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto& writes = host.stop();
    if (!flushed.success() || host.refused()) {
      figures.error = "the flush or a host write failed: " + flushed.to_string();
      break;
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
      figures.error = "the host wrote nothing after the flush";
      break;
    }
    const auto log = static_cast<double>(vorna::testing::file_size_or_zero(path.string() + "-wal"));
    const auto main = static_cast<double>(vorna::testing::file_size_or_zero(path));
    std::fprintf(stderr,
                 "run %d %s round %d: log %.1f MB / main %.1f MB = %.3f; longest host write during the flush "
                 "%.2f ms, first after %.2f ms; flush %.1f s\n",
                 run, name, round + 1, log / 1e6, main / 1e6, log / main, during * 1e3, *first * 1e3,
                 flushed.duration_ms / 1000.0);
    figures.flush_s.push_back(flushed.duration_ms / 1000.0);
    if (round == 0) continue;
    figures.log_ratio.push_back(log / main);
    figures.log_bytes.push_back(log);
    figures.main_bytes.push_back(main);
    figures.longest_s.push_back(during);
    figures.first_after.push_back(*first / std::max(during, 1e-6));
  }
  const auto log_over_main = [&] {
    const auto main = static_cast<double>(vorna::testing::file_size_or_zero(path));
    return static_cast<double>(vorna::testing::file_size_or_zero(path.string() + "-wal")) / std::max(main, 1.0);
  };
  if (figures.error.empty()) {
    persist->flush();  // nothing pending: the host is quiet
    figures.quiet_ratio = log_over_main();
  }
  persist->close();
  persist.reset();
  graph.reset();
  store->close();
  figures.closed_ratio = log_over_main();
  std::fprintf(stderr, "run %d %s: log / main %.3f after the host stopped, %.3f at close\n", run, name,
               figures.quiet_ratio, figures.closed_ratio);
  return figures;
}

double max_of(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void min_median_max(benchmark::State& state, const std::string& prefix, const std::vector<double>& values) {
  if (values.empty()) return;
  state.counters[prefix + "_min"] = *std::min_element(values.begin(), values.end());
  state.counters[prefix + "_median"] = vorna::bench::median(values);
  state.counters[prefix + "_max"] = max_of(values);
}

// Args: memories; whether each round writes every memory again whole (a
// new text and vector: every body sealed and written again, in the flush's
// slices under the graph mutex) besides its new accessibility; and whether
// three busy loops run beside the host.
void BM_LogBesideFlushesVsStore(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool whole = state.range(1) != 0;
  const bool busy = state.range(2) != 0;
  vorna::configure_logging("WARNING");
  vorna::testing::TempDir dir;
  const std::filesystem::path made = dir / "made";
  std::filesystem::create_directories(made);
  {
    std::shared_ptr<vorna::storage::SQLiteBackend> store =
        vorna::storage::EncryptedSQLiteBackend::open(made / "store.db", unlocked_keys());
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
    store->execute_raw("PRAGMA wal_checkpoint(TRUNCATE)");
    store->close();
  }

  constexpr int RUNS = 3;
  std::vector<double> log_bare;        // the baseline's log ratio, every round of every run
  std::vector<double> log_bytes;       // the same in bytes, beside the main file's
  std::vector<double> main_bytes;
  std::vector<double> longest_ours;    // each run's longest host write during a flush, ms
  std::vector<double> longest_bare;
  std::vector<double> rounds_ours;     // every round's longest host write during its flush, ms
  std::vector<double> rounds_bare;
  std::vector<double> first_after;
  std::vector<double> flush_s;
  std::vector<double> flush_bare_s;
  std::vector<double> quiet_ours;     // each run's log over the main file once the host stopped
  std::vector<double> quiet_bare;
  std::vector<double> closed_ours;    // the same at close
  std::vector<double> log_ours;       // the log's ratio, every round of every run
  for (auto _ : state) {
    std::optional<BusyLoops> loops;
    if (busy) loops.emplace(3);
    for (int run = 1; run <= RUNS; ++run) {
      for (const bool restarts : {true, false}) {
        const std::filesystem::path copy = dir / "run";
        copy_store(made, copy);
        const RunFigures figures =
            run_rounds(copy / "store.db", whole, !restarts, restarts ? "store" : "baseline", run);
        std::filesystem::remove_all(copy);
        if (!figures.error.empty()) {
          state.SkipWithError(figures.error.c_str());
          return;
        }
        auto& longest = restarts ? longest_ours : longest_bare;
        auto& rounds = restarts ? rounds_ours : rounds_bare;
        longest.push_back(max_of(figures.longest_s) * 1e3);
        for (const double s : figures.longest_s) rounds.push_back(s * 1e3);
        if (!restarts) {
          log_bare.insert(log_bare.end(), figures.log_ratio.begin(), figures.log_ratio.end());
          flush_bare_s.insert(flush_bare_s.end(), figures.flush_s.begin(), figures.flush_s.end());
          quiet_bare.push_back(figures.quiet_ratio);
          continue;
        }
        quiet_ours.push_back(figures.quiet_ratio);
        closed_ours.push_back(figures.closed_ratio);
        log_ours.insert(log_ours.end(), figures.log_ratio.begin(), figures.log_ratio.end());
        log_bytes.insert(log_bytes.end(), figures.log_bytes.begin(), figures.log_bytes.end());
        main_bytes.insert(main_bytes.end(), figures.main_bytes.begin(), figures.main_bytes.end());
        first_after.insert(first_after.end(), figures.first_after.begin(), figures.first_after.end());
        flush_s.insert(flush_s.end(), figures.flush_s.begin(), figures.flush_s.end());
      }
      std::fprintf(stderr, "run %d: longest host write during a flush %.1f ms, baseline %.1f ms = %.2f; load %.1f\n",
                   run, longest_ours.back(), longest_bare.back(), longest_ours.back() / std::max(longest_bare.back(), 1e-3),
                   vorna::bench::load_average());
    }
  }
  state.counters["memories"] = static_cast<double>(count);
  state.counters["flush_s"] = vorna::bench::median(flush_s);
  state.counters["flush_bare_s"] = vorna::bench::median(flush_bare_s);
  min_median_max(state, "log_ratio", log_ours);
  min_median_max(state, "log_quiet_ratio", quiet_ours);
  min_median_max(state, "log_quiet_ratio_bare", quiet_bare);
  min_median_max(state, "log_closed_ratio", closed_ours);
  min_median_max(state, "write_ratio", first_after);
  // The host's longest write during a flush: per run (ours over the
  // baseline's of the same run), and per round.
  vorna::bench::report_round_ratios(state, "host_longest_ratio", longest_ours, longest_bare);
  min_median_max(state, "host_longest_ms", longest_ours);
  min_median_max(state, "host_longest_bare_ms", longest_bare);
  min_median_max(state, "host_round_ms", rounds_ours);
  min_median_max(state, "host_round_bare_ms", rounds_bare);
  min_median_max(state, "log_ratio_bare", log_bare);
  vorna::bench::report_ratio_rounds(state, log_bytes, main_bytes, "bytes of the log / bytes of the main file");
}

BENCHMARK(BM_LogBesideFlushesVsStore)
    ->Args({20000, 0, 0})
    ->Args({20000, 0, 1})
    ->Args({100000, 0, 0})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 0})
    ->Args({100000, 1, 1})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
