// The encrypted store: the decryption pool over sealed ~1 KB records, the
// demand-paged boot of an encrypted store against the plain one (phase by
// phase, one decryption thread against the default), and the sealed writes
// against the plain store's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>

#include "temp_dir.h"
#include "vorna/base/env.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/boot_profile.h"
#include "vorna/storage/encrypted_sqlite_backend.h"

namespace {

using vorna::storage::DecryptOutcome;
using vorna::storage::EncryptedSQLiteBackend;
using vorna::storage::EncryptionManagerInternals;
using vorna::storage::SealedRow;
using vorna::storage::SQLiteBackend;
using vorna::storage::StorageEncryptionManager;
using Clock = std::chrono::steady_clock;

// Each call hands out a separate manager holding the same fixed 32-byte key, so records sealed
// under one can be opened under another. The benchmarks rely on this: rows are sealed by a manager
// that is then dropped, and stores are reopened with fresh ones.
std::shared_ptr<StorageEncryptionManager> bench_manager() {
  auto m = std::make_shared<StorageEncryptionManager>();
  EncryptionManagerInternals::activate_dek(*m, std::string(32, 'k'));
  return m;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in kilobytes, so this gives megabytes. The value is a high-water mark
  // for the whole process and never falls, so a run also shows the peak of whatever ran before it.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ---- decryption pool -------------------------------------------------------------

// 100,000 node records of about 1 KB, sealed once per process.
const std::vector<SealedRow>& sealed_rows() {
  static const std::vector<SealedRow> rows = [] {
    auto m = bench_manager();
    std::vector<SealedRow> out;
    out.reserve(100000);
    const std::string body = "{\"content\": \"" + std::string(1000, 'x') + "\"}";
    for (int i = 0; i < 100000; ++i) {
      const std::string id = "node-" + std::to_string(i);
      // The table name and id sealed with here have to stay in step with the "nodes" argument and
      // the row id that the decryption benchmark passes back.
      out.emplace_back(id, m->encrypt_record(body, "nodes", id));
    }
    return out;
  }();
  return rows;
}

// Args: records (100,000 or 1,000,000: the 100,000 sealed rows opened ten
// times over), workers, chunked (1: 1000-row calls as the batch load makes;
// 0: one call per 100,000 rows).
void BM_ParallelDecryptRows(benchmark::State& state) {
  // Static and fetched before the loop, so neither key setup nor the sealing of the rows is timed.
  static const auto manager = bench_manager();
  const auto& rows = sealed_rows();
  const std::int64_t records = state.range(0);
  const std::int64_t workers = state.range(1);
  const bool chunked = state.range(2) == 1;
  for (auto _ : state) {
    // Each pass opens the full row set: 1,000,000 records make ten passes over 100,000 rows.
    // Record counts must be multiples of the row count; 150,000 would run two passes but be
    // reported as 150,000 items.
    for (std::int64_t done = 0; done < records; done += static_cast<std::int64_t>(rows.size())) {
      if (chunked) {
        for (std::size_t start = 0; start < rows.size(); start += 1000) {
          // Copying the 1000 rows falls inside the timed region, while the unchunked branch passes
          // the shared vector directly. The end iterator stays in range because 100,000 is a
          // multiple of 1000.
          std::vector<SealedRow> chunk(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                       rows.begin() + static_cast<std::ptrdiff_t>(start + 1000));
          benchmark::DoNotOptimize(vorna::storage::_parallel_decrypt_rows(*manager, chunk, "nodes", workers));
        }
      } else {
        benchmark::DoNotOptimize(vorna::storage::_parallel_decrypt_rows(*manager, rows, "nodes", workers));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * records);
}
// The first product crosses four worker counts with both call shapes; the second adds the long
// chunked runs at 1 and 8 workers. Wall-clock time is used because CPU time would by default cover
// the calling thread alone and miss work done on the pool.
BENCHMARK(BM_ParallelDecryptRows)
    ->ArgsProduct({{100000}, {1, 2, 4, 8}, {0, 1}})
    ->ArgsProduct({{1000000}, {1, 8}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The cost of making and joining one pool: 1000 rows of no work, on the
// pool (Arg workers) against the calling thread (Arg 1).
void BM_PoolSetupPerChunk(benchmark::State& state) {
  std::vector<SealedRow> rows(1000, SealedRow{"id", "x"});
  // Copies the id and leaves both optionals empty, so nearly all the measured time is the slicing
  // and thread handling.
  auto one = [](const SealedRow& row) { return DecryptOutcome{row.first, std::nullopt, std::nullopt}; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorna::storage::_run_decrypt_slices(rows, one, state.range(0), 64));
  }
}
BENCHMARK(BM_PoolSetupPerChunk)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- demand-paged boot -------------------------------------------------------------

struct BuiltStore {
  vorna::testing::TempDir dir;
  std::string path;
  std::shared_ptr<StorageEncryptionManager> manager;
};

// A store of `nodes` nodes with 384-d vectors and 5 edges each, built once
// per (size, kind) and kept for the process.
BuiltStore& built_store(std::int64_t nodes, bool encrypted) {
  // A null slot means the store has not been built, as operator[] inserts an empty pointer for a
  // new key. The stores sit on the heap, so returned references stay valid when later sizes are
  // added. The worker count is not part of the key, so runs that differ only in it share one file.
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<BuiltStore>> stores;
  auto& slot = stores[{nodes, encrypted}];
  if (slot) return *slot;
  slot = std::make_unique<BuiltStore>();
  slot->path = (slot->dir / "boot.db").string();
  slot->manager = bench_manager();
  std::unique_ptr<SQLiteBackend> store;
  if (encrypted) {
    store = EncryptedSQLiteBackend::open(slot->path, slot->manager);
  } else {
    store = SQLiteBackend::open(slot->path);
  }
  std::vector<float> vector(384, 0.25f);
  for (std::int64_t start = 0; start < nodes; start += 10000) {
    std::vector<vorna::storage::NodePtr> batch;
    for (std::int64_t i = start; i < std::min(nodes, start + 10000); ++i) {
      auto n = std::make_shared<vorna::core::MemoryNode>();
      n->id = "node-" + std::to_string(i);
      n->content = "memory number " + std::to_string(i) + " with a sentence or two of ordinary text in it";
      n->content_embedding = vector;
      n->context.domain = {"work"};
      batch.push_back(n);
    }
    store->bulk_write_session([&](vorna::storage::BulkWriteSession& s) { s.write_nodes(batch); });
  }
  // Edges wait for a second pass because a target may lie in a later batch than its source; by now
  // every node is written.
  for (std::int64_t start = 0; start < nodes; start += 10000) {
    std::vector<vorna::storage::EdgePtr> edges;
    for (std::int64_t i = start; i < std::min(nodes, start + 10000); ++i) {
      for (int k = 1; k <= 5; ++k) {
        // The modulo wraps targets back into the stored range. With 10,000 nodes, node-0 links to
        // 7919, 5838, 3757, 1676 and 9595: five distinct targets and no self-loop. Another store
        // size needs the same check.
        auto e = std::make_shared<vorna::core::MemoryEdge>("node-" + std::to_string(i),
                                                           "node-" + std::to_string((i + k * 7919) % nodes));
        e->id = "edge-" + std::to_string(i) + "-" + std::to_string(k);
        edges.push_back(e);
      }
    }
    store->bulk_write_session([&](vorna::storage::BulkWriteSession& s) { s.write_edges(edges); });
  }
  store->close();  // wipes this manager; every reopen takes a new one with the same key
  return *slot;
}

std::shared_ptr<SQLiteBackend> open_built(BuiltStore& built, bool encrypted) {
  if (!encrypted) return std::shared_ptr<SQLiteBackend>(SQLiteBackend::open(built.path));
  return std::shared_ptr<SQLiteBackend>(EncryptedSQLiteBackend::open(built.path, bench_manager()));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Args: nodes, encrypted (0/1), one decryption worker (1) or the default (0).
// Counters: the boot's phases walked one by one (stubs, index-field scan,
// all edges, a 500-node batch as the warm-up loads), then the whole
// demand-paged boot as the iteration time, and the peak resident size.
void BM_DemandPagedBoot(benchmark::State& state) {
  const std::int64_t nodes = state.range(0);
  const bool encrypted = state.range(1) == 1;
  vorna::ScopedEnv env;
  // The variable is settled before this run opens any store. Clearing it in the other case keeps a
  // value inherited from the shell out of the default figures.
  if (state.range(2) == 1) {
    env.set("VORNA_DECRYPT_WORKERS", "1");
  } else {
    env.unset("VORNA_DECRYPT_WORKERS");
  }
  BuiltStore& built = built_store(nodes, encrypted);
  double stubs_ms = 0, scan_ms = 0, edges_ms = 0, warm_ms = 0;
  for (auto _ : state) {
    // The phase walk runs with the benchmark timer stopped and is timed by hand with Clock, so it
    // reaches the counters but not the iteration time.
    state.PauseTiming();
    {
      auto store = open_built(built, encrypted);
      auto t = Clock::now();
      auto stubs = store->iter_node_stubs();
      // The empty body drains the iterator; the phase is complete only once next() returns false.
      while (stubs->next()) {
      }
      stubs_ms += ms_since(t);
      t = Clock::now();
      auto fields = store->iter_node_index_fields();
      while (fields->next()) {
      }
      scan_ms += ms_since(t);
      t = Clock::now();
      benchmark::DoNotOptimize(store->load_all_edges());
      edges_ms += ms_since(t);
      std::vector<std::string> ids;
      // Spreads the 500 ids evenly over the store: 10,000 nodes give a stride of 20, from node-0
      // to node-9980. Below 500 nodes the stride would be 0 and each id would be node-0.
      for (int i = 0; i < 500; ++i) ids.push_back("node-" + std::to_string(i * (nodes / 500)));
      t = Clock::now();
      benchmark::DoNotOptimize(store->load_nodes_batch(ids));
      warm_ms += ms_since(t);
      store->close();
    }
    // A second open gives the timed boot a backend that has not served the walk above. The
    // operating system's file cache is probably still warm from it, so this is not a cold-disk
    // figure.
    auto store = open_built(built, encrypted);
    state.ResumeTiming();
    auto graph = store->load_graph_demand_paged();
    benchmark::DoNotOptimize(graph.get());
    state.PauseTiming();
    // The graph is released while the store it was loaded from is still open, and both steps stay
    // untimed.
    graph.reset();
    store->close();
    // The timer must be running when the loop ends, because the library stops it there itself.
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["stubs_ms"] = stubs_ms / n;
  state.counters["index_scan_ms"] = scan_ms / n;
  state.counters["edges_ms"] = edges_ms / n;
  state.counters["warmup_batch_ms"] = warm_ms / n;
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
// Plain stores run only with the default worker setting, encrypted ones with both. The iteration
// count is fixed at two, so the untimed walk and reopening are not repeated as often as automatic
// tuning might ask.
BENCHMARK(BM_DemandPagedBoot)
    ->ArgsProduct({{10000, 100000}, {0}, {0}})
    ->ArgsProduct({{10000, 100000}, {1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// ---- writes -------------------------------------------------------------------------

std::unique_ptr<SQLiteBackend> open_fresh(const vorna::testing::TempDir& dir, bool encrypted) {
  // The file lives in the caller's directory, so callers declare the TempDir before the store and
  // it is destroyed after it.
  if (encrypted) return EncryptedSQLiteBackend::open(dir / "w.db", bench_manager());
  return SQLiteBackend::open(dir / "w.db");
}

vorna::storage::NodePtr write_node(std::int64_t i) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = "node-" + std::to_string(i);
  n->content = "memory number " + std::to_string(i) + " with a sentence or two of ordinary text in it";
  n->content_embedding = std::vector<float>(384, 0.5f);
  return n;
}

// Arg: encrypted (0/1). One committed save per iteration.
void BM_SaveNodeCommit(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = open_fresh(dir, state.range(0) == 1);
  std::int64_t i = 0;
  // Ids repeat after 5000 saves, so iteration 5000 writes node-0 again: early saves add nodes,
  // later ones hit existing ids and the node count stops growing. Building the node is timed for
  // both kinds of store.
  for (auto _ : state) benchmark::DoNotOptimize(store->save_node(write_node(i++ % 5000)));
  state.SetItemsProcessed(state.iterations());
  store->close();
}
BENCHMARK(BM_SaveNodeCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Arg: encrypted (0/1). 1000 nodes per bulk session.
void BM_BulkSessionNodes(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = open_fresh(dir, state.range(0) == 1);
  // Runs on across iterations without wrapping, so each session writes unseen ids (0 to 999, then
  // 1000 to 1999) into a growing store.
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vorna::storage::NodePtr> nodes;
    for (int i = 0; i < 1000; ++i) nodes.push_back(write_node(next++));
    state.ResumeTiming();
    store->bulk_write_session([&](vorna::storage::BulkWriteSession& s) { s.write_nodes(nodes); });
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  store->close();
}
BENCHMARK(BM_BulkSessionNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Arg: encrypted (0/1). One committed edge save per iteration.
void BM_SaveEdge(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = open_fresh(dir, state.range(0) == 1);
  // Both endpoints are stored first, since every edge below joins this one pair and differs only
  // in its id.
  store->save_node(write_node(0));
  store->save_node(write_node(1));
  std::int64_t i = 0;
  for (auto _ : state) {
    auto e = std::make_shared<vorna::core::MemoryEdge>("node-0", "node-1");
    e->id = "edge-" + std::to_string(i++ % 5000);
    benchmark::DoNotOptimize(store->save_edge(e));
  }
  state.SetItemsProcessed(state.iterations());
  store->close();
}
BENCHMARK(BM_SaveEdge)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Arg: encrypted (0/1). A flush of 1000 counter updates; items are updates.
void BM_CounterUpdates(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = open_fresh(dir, state.range(0) == 1);
  std::vector<vorna::storage::NodePtr> nodes;
  for (int i = 0; i < 1000; ++i) nodes.push_back(write_node(i));
  // Stored ahead of the loop so that each update below names an existing node.
  store->save_nodes_bulk(nodes);
  std::int64_t round = 0;
  for (auto _ : state) {
    std::vector<vorna::storage::CounterUpdate> updates;
    for (int i = 0; i < 1000; ++i) {
      // The counter rises with every update, not every flush: node-0 gets 1 in the first flush and
      // 1001 in the second, so no flush repeats a value already written. Building the list is part
      // of the timed work.
      updates.push_back({"node-" + std::to_string(i), ++round, "2026-01-02T03:04:05+00:00"});
    }
    benchmark::DoNotOptimize(store->batch_update_counters(updates));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  store->close();
}
BENCHMARK(BM_CounterUpdates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
