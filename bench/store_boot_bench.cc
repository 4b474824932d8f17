// The demand-paged boot of a large store against a plain read of the same
// rows from the same file, measured side by side in one run.
//
//   vorna_bench --benchmark_filter='BM_DemandPagedBootVsPlainRead/100000'
//   vorna_bench --benchmark_filter='BM_DemandPagedBootVsPlainRead/1000000'
//
// The store (N memories with 384-d vectors, 5 edges each) is written once
// per process into a temporary directory. The baseline reads every node row
// (id, content, body, vector) and every edge row (all columns) through a
// bare connection and touches their bytes. Counters: boot_s and plain_s
// (wall), boot_cpu_s and plain_cpu_s (process CPU, all threads), ratio and
// cpu_ratio (boot / plain), the phases of the boot as it logs them
// (stubs_s, indexes_s, edges_s), nodes, edges and load1.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>

#include "temp_dir.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

using vorna::storage::BulkWriteSession;
using vorna::storage::EdgePtr;
using vorna::storage::NodePtr;
using vorna::storage::SQLiteBackend;
using Clock = std::chrono::steady_clock;

constexpr int EDGES_PER_NODE = 5;

NodePtr boot_bench_node(std::int64_t i, std::mt19937& rng) {
  auto n = std::make_shared<vorna::core::MemoryNode>();
  n->id = "node-" + std::to_string(1000000000 + i);
  n->content = "memory " + std::to_string(i) + " about the garden, the weather and the plans for the week";
  n->context.domain = {"home", "garden-" + std::to_string(i % 40)};
  n->context.entities = {"tomatoes", "rain", "saturday"};
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(384);
  for (auto& x : v) x = dist(rng);
  n->content_embedding = std::move(v);
  return n;
}

// A store of `count` memories and 5 edges each, written once per size.
const std::filesystem::path& boot_store(std::int64_t count) {
  static vorna::testing::TempDir dir;
  static std::map<std::int64_t, std::filesystem::path> made;
  auto it = made.find(count);
  if (it != made.end()) return it->second;
  const auto path = dir / ("boot-" + std::to_string(count) + ".db");
  auto store = SQLiteBackend::open(path);
  std::mt19937 rng(7);
  const std::int64_t chunk = 5000;
  std::int64_t edge_no = 0;
  for (std::int64_t start = 0; start < count; start += chunk) {
    const std::int64_t end = std::min(count, start + chunk);
    std::vector<NodePtr> nodes;
    for (std::int64_t i = start; i < end; ++i) nodes.push_back(boot_bench_node(i, rng));
    std::vector<EdgePtr> edges;
    for (std::int64_t i = start; i < end; ++i) {
      for (int k = 1; k <= EDGES_PER_NODE; ++k) {
        // Targets among the rows written so far (the foreign keys refuse others).
        const std::int64_t target = (i * 2654435761LL + k * 40503LL) % end;
        auto e = std::make_shared<vorna::core::MemoryEdge>(nodes[static_cast<std::size_t>(i - start)]->id,
                                                          "node-" + std::to_string(1000000000 + target));
        e->id = "edge-" + std::to_string(1000000000 + edge_no++);
        e->weight.current = 0.25 + 0.5 * static_cast<double>(k) / EDGES_PER_NODE;
        edges.push_back(std::move(e));
      }
    }
    store->bulk_write_session([&](BulkWriteSession& s) {
      s.write_nodes(nodes);
      s.write_edges(edges);
    });
  }
  store->close();
  return made.emplace(count, path).first->second;
}

double process_cpu_s() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double load1() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

// Reads every node and edge row of `path` through a bare connection; answers
// the bytes seen so the reads cannot be dropped.
std::int64_t plain_read(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the store");
  }
  std::int64_t bytes = 0;
  auto scan = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_BLOB) {
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
          const int n = sqlite3_column_bytes(stmt, c);
          bytes += n > 0 ? p[n - 1] : 0;
        } else {
          const auto* p = sqlite3_column_text(stmt, c);
          const int n = sqlite3_column_bytes(stmt, c);
          bytes += n > 0 && p != nullptr ? p[n - 1] : 0;
        }
      }
    }
    sqlite3_finalize(stmt);
  };
  scan("SELECT id, content, data, embedding FROM nodes");
  scan("SELECT id, source_node, target_node, relationship_type, weight, data FROM edges");
  sqlite3_close(db);
  return bytes;
}

// The number written right after `marker` in `text`, when both are there.
std::optional<double> seconds_after(const std::string& text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(text.substr(at + marker.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Collects the boot's phase times from its log lines.
class PhaseSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::map<std::string, double> phases;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string text(msg.payload.data(), msg.payload.size());
    if (text.find("Demand-paged:") == std::string::npos) return;
    for (const auto& [marker, phase] : {std::pair{" stubs loaded in ", "stubs_s"},
                                        std::pair{"blob-index completion in ", "indexes_s"},
                                        std::pair{" edges loaded in ", "edges_s"}}) {
      if (auto seconds = seconds_after(text, marker)) phases[phase] = *seconds;
    }
  }
  void flush_() override {}
};

void BM_DemandPagedBootVsPlainRead(benchmark::State& state) {
  const auto& path = boot_store(state.range(0));
  auto sink = std::make_shared<PhaseSink>();
  auto log = vorna::get_logger("vorna.storage.protocol");
  log->sinks().push_back(sink);
  double boot_s = 0, plain_s = 0, boot_cpu = 0, plain_cpu = 0;
  std::int64_t nodes = 0, edges = 0;
  for (auto _ : state) {
    // The baseline first: both then read a file the page cache holds.
    double c0 = process_cpu_s();
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(plain_read(path.string()));
    plain_s += std::chrono::duration<double>(Clock::now() - t0).count();
    plain_cpu += process_cpu_s() - c0;

    c0 = process_cpu_s();
    t0 = Clock::now();
    {
      auto store = std::shared_ptr<SQLiteBackend>(SQLiteBackend::open(path));
      auto graph = store->load_graph_demand_paged();
      nodes = static_cast<std::int64_t>(graph->node_count());
      edges = static_cast<std::int64_t>(graph->edge_count());
      boot_s += std::chrono::duration<double>(Clock::now() - t0).count();
      boot_cpu += process_cpu_s() - c0;
    }
  }
  log->sinks().pop_back();
  const double n = static_cast<double>(state.iterations());
  state.counters["boot_s"] = boot_s / n;
  state.counters["plain_s"] = plain_s / n;
  state.counters["ratio"] = boot_s / plain_s;
  state.counters["boot_cpu_s"] = boot_cpu / n;
  state.counters["plain_cpu_s"] = plain_cpu / n;
  state.counters["cpu_ratio"] = boot_cpu / plain_cpu;
  for (const auto& [name, seconds] : sink->phases) state.counters[name] = seconds;
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["load1"] = load1();
}
BENCHMARK(BM_DemandPagedBootVsPlainRead)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
