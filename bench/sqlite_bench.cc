// SQLite store engine: bulk-session inserts, single-row commits and the
// reopen of a large store.
#include <benchmark/benchmark.h>

#include "temp_dir.h"
#include "vorna/storage/sqlite_test_support.h"

namespace {

using vorna::storage::BulkWriteSession;
using vorna::storage::NodePtr;
using vorna::storage::testing::make_node;
using vorna::storage::testing::open_test_store;

void BM_BulkSessionRowInserts(benchmark::State& state) {
  // The directory is declared before the store, so the store is destroyed first and its file still
  // has a home while it closes.
  vorna::testing::TempDir dir;
  auto store = open_test_store(dir / "bench.db");
  const auto batch = static_cast<int>(state.range(0));
  // Runs on across iterations, so no id repeats: with a batch of 1000 the second pass writes
  // node-1000 to node-1999. Restarting at 0 would write over ids already stored, and the table
  // grows as the run goes on.
  std::int64_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();  // building the records is not the store's cost
    std::vector<NodePtr> nodes;
    nodes.reserve(static_cast<std::size_t>(batch));
    for (int i = 0; i < batch; ++i) nodes.push_back(make_node("node-" + std::to_string(next++)));
    state.ResumeTiming();
    store->bulk_write_session([&](BulkWriteSession& s) { s.write_nodes(nodes); });
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_BulkSessionRowInserts)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SingleRowCommits(benchmark::State& state) {
  vorna::testing::TempDir dir;
  auto store = open_test_store(dir / "bench.db");
  std::int64_t i = 0;
  for (auto _ : state) {
    // Keys wrap after 1000 while values keep changing: pass 1000 writes "1000" to key-0 again. The
    // run thus touches at most 1000 distinct keys, however many iterations it gets.
    store->set_meta_value("key-" + std::to_string(i % 1000), std::to_string(i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowCommits)->Unit(benchmark::kMicrosecond);

void BM_ReopenLargeStore(benchmark::State& state) {
  vorna::testing::TempDir dir;
  const auto rows = state.range(0);
  {
    // The inner block ends this store's lifetime before timing begins, so the loop does not open
    // the file beside a live writer.
    auto store = open_test_store(dir / "bench.db");
    store->_transaction([&](vorna::storage::Connection& c) {
      for (std::int64_t i = 0; i < rows; ++i) {
        c.run("INSERT INTO nodes (id, content, data, created_at) VALUES (?, 'memory text of moderate length', "
              "'{\"content\": \"memory text of moderate length\"}', '2026-01-01T00:00:00+00:00')",
              vorna::storage::sql_params("node-" + std::to_string(i)));
      }
    });
  }
  for (auto _ : state) {
    auto store = open_test_store(dir / "bench.db");
    store->close();
  }
}
BENCHMARK(BM_ReopenLargeStore)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
