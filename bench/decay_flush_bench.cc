// What one decay cycle costs a host that persists with the library's
// driver: the cycle over 100,000 paged-out memories of an encrypted store
// plus the flush that carries their new accessibility to the store, against
// a bare UPDATE of the same rows' counter columns on a plain SQLite
// connection to the same file, in one transaction. Beside each flush a
// host thread pages a paged-out memory in every 5 ms; the longest such
// page-in (its wait for the graph mutex included) is reported beside the
// longest with no flush running, with the longest wait for the graph
// mutex, for the store's lock and for the read itself apart. A second
// variant also writes a new memory every 5 ms beside the flush and for a
// second after it, as a write-through host does, and reports its longest
// write during the flush the same way, beside the first write made once
// the flush has returned (which once paid for copying the whole flush's
// log back), the ratio of the two per round and the longest write in that
// second. The same runs on a plaintext store as well.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/agents/decay_agent.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/events/bus.h"
#include "vorna/storage/auto_persist.h"
#include "vorna/storage/encrypted_sqlite_backend.h"
#include "vorna/storage/encryption.h"
#include "vorna/storage/sqlite_util.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The baseline: the counter columns of every given row set in one
// transaction over a connection of its own, one prepared statement. The
// connection is opened once, with the store connection's own settings
// (page cache, memory map, sync level, secure delete), and warmed by one
// untimed pass, so both sides write through a warm cache.
class BareUpdate {
 public:
  BareUpdate(const std::string& path, vorna::storage::SQLiteBackend& store) {
    check(sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE, nullptr), _db, "open");
    sqlite3_busy_timeout(_db, 30000);
    for (const char* pragma : {"cache_size", "mmap_size", "synchronous", "secure_delete", "foreign_keys", "wal_autocheckpoint"}) {
      const auto rows = store.execute_raw(std::string("PRAGMA ") + pragma);
      if (rows.empty()) continue;
      const std::string value = vorna::storage::sql_as_text(rows[0].at(0)).value_or("");
      check(sqlite3_exec(_db, (std::string("PRAGMA ") + pragma + " = " + value).c_str(), nullptr, nullptr, nullptr),
            _db, pragma);
    }
    check(sqlite3_prepare_v2(_db, "UPDATE nodes SET access_count = ?, last_accessed = ?, accessibility = ? WHERE id = ?",
                             -1, &_stmt, nullptr),
          _db, "prepare");
  }
  ~BareUpdate() {
    sqlite3_finalize(_stmt);
    sqlite3_close(_db);
  }
  BareUpdate(const BareUpdate&) = delete;
  BareUpdate& operator=(const BareUpdate&) = delete;

  // Empties the write-ahead log into the store file (untimed), so that
  // neither side pays for copying back what the other wrote.
  void checkpoint() { check(sqlite3_exec(_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), _db, "checkpoint"); }

  // Writes new values into the rows' counter columns: an accessibility a
  // little below the one stored and the next access count, so that every
  // row really changes, as a decay changes it (an UPDATE that writes a row
  // as it was costs SQLite almost nothing). Neither is a value the next
  // decay cycle writes, so that cycle changes every row again.
  double seconds(const std::vector<vorna::core::CounterUpdate>& rows) {
    checkpoint();
    const auto start = Clock::now();
    check(sqlite3_exec(_db, "BEGIN", nullptr, nullptr, nullptr), _db, "begin");
    for (const auto& row : rows) {
      sqlite3_bind_int64(_stmt, 1, row.access_count + 1);
      sqlite3_bind_text(_stmt, 2, row.last_accessed.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(_stmt, 3, row.accessibility.value_or(1.0) * 0.9999);
      sqlite3_bind_text(_stmt, 4, row.node_id.c_str(), -1, SQLITE_TRANSIENT);
      check(sqlite3_step(_stmt), _db, "update");
      sqlite3_reset(_stmt);
    }
    check(sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr), _db, "commit");
    return seconds_since(start);
  }

 private:
  sqlite3* _db = nullptr;
  sqlite3_stmt* _stmt = nullptr;
};

// A host thread that, every 5 ms, does one thing under the graph mutex as
// a host does (pages one memory in, or writes one), and keeps the longest
// such call it saw, and the longest of each of its parts: the wait for the
// graph mutex, the wait for the store's lock inside the call, and the rest
// (the read or the write itself). It keeps when each call began and how
// long it took as well.
class PageInProbe {
 public:
  struct Longest {
    double total = 0.0;
    double graph_wait = 0.0;
    double store_wait = 0.0;
    double read = 0.0;
  };
  // `step(i)` is the i-th call's work, run under the graph mutex.
  PageInProbe(vorna::core::MemoryGraph& graph, std::function<void(std::size_t)> step,
              vorna::storage::InstrumentedRLock& store_lock)
      : _graph(graph), _step(std::move(step)), _store_lock(store_lock) {}
  struct Call {
    Clock::time_point began;
    double seconds;
  };
  void start() {
    _longest = Longest{};
    _calls.clear();
    _thread = std::jthread([this](std::stop_token stop) {
      _store_lock.measure_current_thread();
      while (!stop.stop_requested()) {
        const std::size_t call = _next++;
        const auto start = Clock::now();
        double graph_wait = 0.0;
        double store_wait = 0.0;
        {
          std::lock_guard guard(_graph.access_mutex());
          graph_wait = seconds_since(start);
          const double before = std::get<0>(_store_lock.thread_totals());
          _step(call);
          store_wait = std::get<0>(_store_lock.thread_totals()) - before;
        }
        const double total = seconds_since(start);
        _calls.push_back(Call{start, total});
        _longest.total = std::max(_longest.total, total);
        _longest.graph_wait = std::max(_longest.graph_wait, graph_wait);
        _longest.store_wait = std::max(_longest.store_wait, store_wait);
        _longest.read = std::max(_longest.read, total - graph_wait - store_wait);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Every call since start(), in order; read after stop().
  const std::vector<Call>& calls() const { return _calls; }
  // Stops the thread; the longest page-in (and parts) since start(), in seconds.
  Longest stop() {
    _thread.request_stop();
    _thread.join();
    return _longest;
  }

 private:
  vorna::core::MemoryGraph& _graph;
  std::function<void(std::size_t)> _step;
  vorna::storage::InstrumentedRLock& _store_lock;
  std::size_t _next = 0;
  Longest _longest;  // written by the thread, read after the join
  std::vector<Call> _calls;  // the same
  std::jthread _thread;
};

// Args: memories, and whether a second host thread writes a new memory
// every 5 ms beside the flush and for a second after it, under the graph
// mutex as a write-through remember does (its longest write during the
// flush is reported as the page-in's is, and the page-ins wait behind it
// as well; its first write once the flush returned and its longest in the
// second after apart). Five rounds of (decay cycle + flush) against the
// bare UPDATE, side by side; the store is written once per process.
void decay_cycle_and_flush(benchmark::State& state, bool encrypted) {
  const std::int64_t count = state.range(0);
  const bool writes = state.range(1) != 0;
  vorna::testing::TempDir dir;
  const std::string path = (dir / "decay.db").string();
  std::shared_ptr<vorna::storage::SQLiteBackend> store;
  if (encrypted) {
    auto manager = std::make_shared<vorna::storage::StorageEncryptionManager>();
    vorna::storage::EncryptionManagerInternals::activate_dek(*manager, std::string(32, 'k'));
    store = vorna::storage::EncryptedSQLiteBackend::open(path, manager);
  } else {
    store = vorna::storage::SQLiteBackend::open(path);
  }
  {
    const std::vector<float> vector(384, 0.05f);
    for (std::int64_t start = 0; start < count; start += 10000) {
      std::vector<vorna::storage::NodePtr> batch;
      for (std::int64_t i = start; i < std::min(count, start + 10000); ++i) {
        auto node = std::make_shared<vorna::core::MemoryNode>();
        node->id = "node-" + std::to_string(1000000000 + i);
        node->content = "memory number " + std::to_string(i) + " with a sentence or two of ordinary text in it";
        node->content_embedding = vector;
        node->state = vorna::core::NodeState::ACTIVE;
        batch.push_back(std::move(node));
      }
      store->save_nodes_bulk(batch);
    }
  }
  vorna::storage::DemandPagedOptions options;
  options.extended_warmup = false;
  std::shared_ptr<vorna::core::MemoryGraph> graph(store->load_graph_demand_paged(options));
  auto bus = std::make_shared<vorna::events::EventBus>(1, true);
  vorna::agents::DecayAgentConfig config;
  config.enable_cluster_decay = false;
  vorna::agents::DecayAgent agent(*graph, bus, config);
  auto persist = vorna::storage::create_auto_persist_manager(*graph, *store, "manual");

  auto counters = [&] {
    std::lock_guard guard(graph->access_mutex());
    return graph->access_counter_updates(graph->node_ids());
  };
  BareUpdate bare(path, *store);
  bare.seconds(counters());  // warms the bare connection's cache
  std::vector<std::string> page_ins;  // every 7th memory, each paged in once at most
  for (std::int64_t i = 0; i < count; i += 7) page_ins.push_back("node-" + std::to_string(1000000000 + i));
  PageInProbe probe(
      *graph, [&](std::size_t call) { benchmark::DoNotOptimize(graph->get_node(page_ins[call % page_ins.size()])); },
      store->db_lock());
  const std::vector<float> written_vector(384, 0.04f);
  PageInProbe writer(
      *graph,
      [&](std::size_t call) {
        auto node = std::make_shared<vorna::core::MemoryNode>();
        node->id = "written-" + std::to_string(call);
        node->content = "a memory the host writes beside the flush, number " + std::to_string(call);
        node->content_embedding = written_vector;
        node->state = vorna::core::NodeState::ACTIVE;
        if (!store->save_node(node)) throw std::runtime_error("the probe's write was refused");
      },
      store->db_lock());
  probe.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double idle_page_in = probe.stop().total;
  std::vector<double> write_waits;
  std::vector<double> first_after;         // the first write once the flush returned, per round
  std::vector<double> first_after_ratio;   // that write / the longest write during the flush
  std::vector<double> after_waits;         // the longest write in the second after the flush, per round
  PageInProbe::Longest write_parts;
  std::vector<double> page_in_waits;
  PageInProbe::Longest parts;
  std::vector<double> ours;
  std::vector<double> baseline;
  std::vector<double> cycles;
  std::vector<double> flush_s;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      bare.checkpoint();
      const auto start = Clock::now();
      agent.process();
      cycles.push_back(seconds_since(start));
      probe.start();
      if (writes) writer.start();
      const vorna::storage::FlushResult flushed = persist->flush();
      const auto returned = Clock::now();
      ours.push_back(seconds_since(start));
      const PageInProbe::Longest longest = probe.stop();
      if (writes) {
        // The host goes on writing for a second once the flush is done.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const PageInProbe::Longest written = writer.stop();
        double during = 0.0;
        double after = 0.0;
        std::optional<double> first;
        for (const auto& call : writer.calls()) {
          if (call.began < returned) {
            during = std::max(during, call.seconds);
            continue;
          }
          if (!first) first = call.seconds;
          after = std::max(after, call.seconds);
        }
        if (!first) throw std::runtime_error("the host wrote nothing after the flush");
        first_after.push_back(*first);
        first_after_ratio.push_back(*first / std::max(during, 1e-6));
        after_waits.push_back(after);
        write_waits.push_back(during);
        write_parts.graph_wait = std::max(write_parts.graph_wait, written.graph_wait);
        write_parts.store_wait = std::max(write_parts.store_wait, written.store_wait);
      }
      page_in_waits.push_back(longest.total);
      parts.graph_wait = std::max(parts.graph_wait, longest.graph_wait);
      parts.store_wait = std::max(parts.store_wait, longest.store_wait);
      parts.read = std::max(parts.read, longest.read);
      flush_s.push_back(flushed.duration_ms / 1000.0);
      if (!flushed.success()) state.SkipWithError(flushed.to_string().c_str());
      baseline.push_back(bare.seconds(counters()));

    }
  }
  state.counters["memories"] = static_cast<double>(count);
  state.counters["flush_s"] = vorna::bench::median(flush_s);  // of ours, the flush alone
  state.counters["cycle_s"] = vorna::bench::median(cycles);  // of ours, the decay cycle alone
  // The longest page-in beside a flush, over the rounds, and with none running.
  state.counters["page_in_max_ms"] = *std::max_element(page_in_waits.begin(), page_in_waits.end()) * 1000.0;
  state.counters["page_in_min_round_max_ms"] = *std::min_element(page_in_waits.begin(), page_in_waits.end()) * 1000.0;
  state.counters["page_in_median_round_max_ms"] = vorna::bench::median(page_in_waits) * 1000.0;
  // Where the longest waits were, over the rounds (each the longest of its
  // kind, not necessarily of the same page-in).
  state.counters["page_in_graph_wait_max_ms"] = parts.graph_wait * 1000.0;
  state.counters["page_in_store_wait_max_ms"] = parts.store_wait * 1000.0;
  state.counters["page_in_read_max_ms"] = parts.read * 1000.0;
  state.counters["page_in_idle_max_ms"] = idle_page_in * 1000.0;
  if (writes) {
    // The longest node write beside a flush, over the rounds, and where its
    // longest waits were.
    state.counters["write_max_ms"] = *std::max_element(write_waits.begin(), write_waits.end()) * 1000.0;
    state.counters["write_median_round_max_ms"] = vorna::bench::median(write_waits) * 1000.0;
    state.counters["write_graph_wait_max_ms"] = write_parts.graph_wait * 1000.0;
    state.counters["write_store_wait_max_ms"] = write_parts.store_wait * 1000.0;
    // The first write once the flush returned, over the rounds, and its
    // ratio to the longest write during the same round's flush.
    state.counters["first_write_after_max_ms"] = *std::max_element(first_after.begin(), first_after.end()) * 1000.0;
    state.counters["first_write_after_median_ms"] = vorna::bench::median(first_after) * 1000.0;
    state.counters["first_after_vs_during_min"] = *std::min_element(first_after_ratio.begin(), first_after_ratio.end());
    state.counters["first_after_vs_during_median"] = vorna::bench::median(first_after_ratio);
    state.counters["first_after_vs_during_max"] = *std::max_element(first_after_ratio.begin(), first_after_ratio.end());
    // The longest write in the second after the flush, over the rounds.
    state.counters["write_after_max_ms"] = *std::max_element(after_waits.begin(), after_waits.end()) * 1000.0;
    state.counters["write_after_median_round_max_ms"] = vorna::bench::median(after_waits) * 1000.0;
  }
  vorna::bench::report_ratio_rounds(state, ours, baseline, "s per cycle+flush / s per bare UPDATE");
  persist.reset();
  graph.reset();
  store->close();
}

void BM_DecayCycleAndFlushEncrypted(benchmark::State& state) { decay_cycle_and_flush(state, /*encrypted=*/true); }
void BM_DecayCycleAndFlushPlaintext(benchmark::State& state) { decay_cycle_and_flush(state, /*encrypted=*/false); }

BENCHMARK(BM_DecayCycleAndFlushEncrypted)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_DecayCycleAndFlushPlaintext)
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
