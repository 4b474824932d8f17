// One decay cycle over a large graph must stay a background chore: its cost
// per memory and per edge against the bare arithmetic, the longest stretch
// it holds the graph mutex (what a recall waits behind), the resident
// memory it adds, and (at 100k) the time to persist what it changed. A hard
// expiry's removal costs what its cascade reaches, whatever the store's size.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio.h"
#include "temp_dir.h"
#include "vorna/agents/decay_agent.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/events/bus.h"
#include "vorna/security/crypto/in_memory.h"
#include "vorna/storage/sqlite_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorna::core::MemoryEdge;
using vorna::core::MemoryGraph;
using vorna::core::MemoryNode;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak resident set size (VmHWM) in bytes.
double peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  }
  return 0.0;
}

// Resets the peak to the present resident size (Linux 4.0 and later).
void reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::string node_id(std::int64_t i) { return "0000" + std::to_string(i) + "-node-id-of-uuid-length"; }

// With `sealer` the graph's node map is the sealed form, and every tenth
// memory's content is sealed in it.
std::unique_ptr<MemoryGraph> build_graph(std::int64_t count, bool stubs,
                                         std::shared_ptr<vorna::core::InMemoryEncryptionManager> sealer = nullptr) {
  auto graph = std::make_unique<MemoryGraph>(nullptr, sealer);
  std::lock_guard guard(graph->access_mutex());
  for (std::int64_t i = 0; i < count; ++i) {
    std::shared_ptr<MemoryNode> node;
    if (stubs) {
      node = vorna::core::node_from_stub(vorna::Json{{"id", node_id(i)}, {"state", "active"}});
    } else {
      node = std::make_shared<MemoryNode>();
      node->id = node_id(i);
      node->content = "memory number " + std::to_string(i);
      node->state = vorna::core::NodeState::ACTIVE;
    }
    if (sealer && i % 10 == 0) node->sensitivity = "critical";
    graph->add_node(node, true, false);
  }
  for (std::int64_t i = 0; i < count; ++i) {
    for (int k = 1; k <= 5; ++k) {
      graph->add_edge(std::make_shared<MemoryEdge>("e" + std::to_string(i) + "-" + std::to_string(k), node_id(i),
                                                   node_id((i + k) % count), vorna::core::RelationshipMetadata{},
                                                   vorna::core::WeightMetadata{}, vorna::core::DynamicsMetadata{}),
                      false);
    }
  }
  graph->clear_pending_changes();
  // As a booted graph holds them: edges (and stubs) as compact rows, so the
  // cycle's own record building shows in its resident growth.
  graph->_compact_edge_records();
  graph->_compact_node_records();
  return graph;
}

// Records the spacing of the chunk boundaries: each spacing is one chunk's
// hold of the graph mutex (the work between chunks takes no lock).
class TimedAgent : public vorna::agents::DecayAgent {
 public:
  using DecayAgent::DecayAgent;
  double longest_chunk = 0.0;

 protected:
  // The first boundary of a pass also counts the pass's snapshot and the
  // work before it, so only later boundaries are taken.
  void _after_chunk(std::string_view pass, std::size_t) override {
    const auto now = Clock::now();
    if (pass == _pass) longest_chunk = std::max(longest_chunk, std::chrono::duration<double>(now - _last).count());
    _pass = std::string(pass);
    _last = now;
  }

 private:
  std::string _pass;
  Clock::time_point _last = Clock::now();
};

// The same arithmetic over plain arrays: node decay at the composed base
// rate, and edge decay with the rate adaptation's exponential.
double bare_cycle(std::vector<double>& accessibility, std::vector<double>& current, std::vector<double>& structural,
                  std::vector<double>& rate, std::vector<double>& consistency) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < current.size(); ++i) {
    const double r = rate[i];
    current[i] = std::max(1e-9, current[i] * (1.0 - r));
    structural[i] = std::max(1e-9, structural[i] * (1.0 - r * 0.1));
    consistency[i] = std::max(0.0, std::min(1.0, 0.9 * consistency[i] + 0.1 * 0.5));
    const double raw = std::max(-10.0, std::min(10.0, 8.0 * (0.5 - consistency[i])));
    const double target = 0.001 + 0.099 / (1.0 + std::exp(-raw));
    rate[i] = std::max(0.001, std::min(0.5, 0.9 * r + 0.1 * target));
  }
  for (double& a : accessibility) a = std::max(1e-9, a * (1.0 - 0.005));
  benchmark::DoNotOptimize(accessibility.data());
  benchmark::DoNotOptimize(current.data());
  return seconds_since(start);
}

// Args: memories, stubs (1) or materialized (0).
void BM_DecayCycle(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool stubs = state.range(1) == 1;
  auto graph = build_graph(count, stubs);
  auto bus = std::make_shared<vorna::events::EventBus>(1);
  auto agent = std::make_shared<TimedAgent>(*graph, bus);

  double snapshot_hold = 0.0;
  double cycle = 0.0;
  double peak_growth = 0.0;
  for (auto _ : state) {
    {
      const auto start = Clock::now();
      std::lock_guard guard(graph->access_mutex());
      benchmark::DoNotOptimize(graph->edge_ids());
      snapshot_hold = std::max(snapshot_hold, seconds_since(start));
    }
    reset_peak_resident();
    const double resident_before = peak_resident_bytes();
    const auto start = Clock::now();
    agent->process();
    cycle = seconds_since(start);
    peak_growth = std::max(peak_growth, peak_resident_bytes() - resident_before);
  }
  std::vector<double> accessibility(static_cast<std::size_t>(count), 1.0);
  std::vector<double> current(static_cast<std::size_t>(count) * 5, 0.5);
  std::vector<double> structural(current.size(), 0.5);
  std::vector<double> rate(current.size(), 0.01);
  std::vector<double> consistency(current.size(), 0.5);
  const double bare = bare_cycle(accessibility, current, structural, rate, consistency);

  const double items = static_cast<double>(count) * 6.0;  // one node and five edges each
  vorna::bench::report_ratio(state, cycle * 1e9 / items, bare * 1e9 / items, "ns per node or edge");
  state.counters["cycle_ms"] = cycle * 1e3;
  state.counters["longest_hold_ms"] = std::max(agent->longest_chunk, snapshot_hold) * 1e3;
  state.counters["peak_growth_mb"] = peak_growth / (1024.0 * 1024.0);

  if (count <= 100000) {
    // Every edge (and every materialized memory) is dirty after the cycle.
    vorna::testing::TempDir dir;
    auto store = vorna::storage::SQLiteBackend::open(dir / "decay.db");
    std::vector<vorna::core::NodePtr> nodes;
    std::vector<vorna::core::EdgePtr> edges;
    {
      std::lock_guard guard(graph->access_mutex());
      nodes = graph->all_nodes();
    }
    store->save_nodes_bulk(nodes);
    {
      std::lock_guard guard(graph->access_mutex());
      nodes = stubs ? std::vector<vorna::core::NodePtr>{} : graph->get_dirty_nodes();
      edges = graph->get_dirty_edges();
    }
    // A stub's decay is written with its counters, its record untouched.
    std::vector<vorna::core::CounterUpdate> counters;
    if (stubs) {
      std::lock_guard guard(graph->access_mutex());
      for (const std::string& id : graph->get_dirty_access_counter_ids()) {
        const auto node = graph->get_node_thin(id);
        counters.push_back({id, node->temporal.access_count, vorna::format_iso(node->temporal.last_accessed),
                            node->accessibility});
      }
    }
    const auto start = Clock::now();
    if (!nodes.empty()) store->save_nodes_bulk(nodes);
    if (!counters.empty()) store->batch_update_counters(counters);
    store->save_edges_bulk(edges);
    state.counters["persist_ms"] = seconds_since(start) * 1e3;
    state.counters["dirty_edges"] = static_cast<double>(edges.size());
    state.counters["stub_counters_written"] = static_cast<double>(counters.size());
  }
}
BENCHMARK(BM_DecayCycle)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Exposes the hard expiry's removal of one memory, as the expiration pass
// runs it for each memory due.
class RemovalAgent : public vorna::agents::DecayAgent {
 public:
  using DecayAgent::_remove_expired_node;
  using DecayAgent::DecayAgent;
};

constexpr int EXPIRING = 500;

std::string expiring_id(int i) { return "expiring-" + std::to_string(i) + "-of-uuid-length-text"; }
std::string derived_id(int i) { return "derived-" + std::to_string(i) + "-of-uuid-length-texts"; }

// Adds EXPIRING memories whose hard expiry has passed, each linked to five
// memories of the store and with one memory derived from it alone.
void add_expiring(MemoryGraph& graph, std::int64_t count, std::uint64_t seed) {
  std::lock_guard guard(graph.access_mutex());
  const auto past = vorna::Timestamp::now().plus_seconds(-60.0);
  for (int i = 0; i < EXPIRING; ++i) {
    auto source = std::make_shared<MemoryNode>();
    source->id = expiring_id(i);
    source->content = "expiring memory " + std::to_string(i) + " of round " + std::to_string(seed);
    source->set_expiration(past, vorna::core::ExpirationPolicy::HARD_DELETE);
    graph.add_node(source, true, false);
    auto derived = std::make_shared<MemoryNode>();
    derived->id = derived_id(i);
    derived->content = "summary of expiring memory " + std::to_string(i) + " of round " + std::to_string(seed);
    graph.add_node(derived, true, false);
    graph.record_derivation(derived, {source->id}, vorna::core::DerivationMethod::SUMMARIZATION);
    for (int k = 0; k < 5; ++k) {
      const auto other = static_cast<std::int64_t>((seed * 7919 + static_cast<std::uint64_t>(i) * 131 + k * 17) %
                                                   static_cast<std::uint64_t>(count));
      graph.add_edge(std::make_shared<MemoryEdge>("x" + std::to_string(i) + "-" + std::to_string(k), source->id,
                                                  node_id(other), vorna::core::RelationshipMetadata{},
                                                  vorna::core::WeightMetadata{}, vorna::core::DynamicsMetadata{}),
                     false);
    }
  }
  graph.clear_pending_changes();
}

// The cost of one hard expiry's removal (the memory, its links, the memory
// derived from it alone) in a graph of `count` memories, its node map plain
// or (second argument 1) sealed, against erasing the same two entries from
// a bare hash map of as many: 5 rounds, each on EXPIRING memories added
// again. It must not grow with the store, with either node map.
void BM_HardExpiryRemoval(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const bool sealed = state.range(1) != 0;
  // A line for each removal would be timed with it.
  vorna::configure_logging("WARNING");
  std::shared_ptr<vorna::crypto::InMemoryEncryptionManager> sealer;
  if (sealed) {
    sealer = std::make_shared<vorna::crypto::InMemoryEncryptionManager>();
    sealer->set_session_key(std::string(32, 'k'));
  }
  auto graph = build_graph(count, false, sealer);
  auto bus = std::make_shared<vorna::events::EventBus>(1);
  auto agent = std::make_shared<RemovalAgent>(*graph, bus);

  std::unordered_map<std::string, std::shared_ptr<MemoryNode>> bare;
  bare.reserve(static_cast<std::size_t>(count) + 2 * EXPIRING);
  for (std::int64_t i = 0; i < count; ++i) bare.emplace(node_id(i), std::make_shared<MemoryNode>());

  std::vector<double> ours;
  std::vector<double> baseline;
  for (auto _ : state) {
    for (std::uint64_t round = 0; round < 5; ++round) {
      add_expiring(*graph, count, round);
      const auto at = vorna::Timestamp::now();
      auto start = Clock::now();
      std::size_t removed = 0;
      for (int i = 0; i < EXPIRING; ++i) removed += agent->_remove_expired_node(expiring_id(i), at) ? 1 : 0;
      ours.push_back(seconds_since(start) * 1e3 / EXPIRING);
      {
        std::lock_guard guard(graph->access_mutex());
        if (removed != EXPIRING || graph->has_node(derived_id(0))) state.SkipWithError("an expiry was not removed");
      }

      for (int i = 0; i < EXPIRING; ++i) {
        bare.emplace(expiring_id(i), std::make_shared<MemoryNode>());
        bare.emplace(derived_id(i), std::make_shared<MemoryNode>());
      }
      start = Clock::now();
      for (int i = 0; i < EXPIRING; ++i) {
        bare.erase(expiring_id(i));
        bare.erase(derived_id(i));
      }
      baseline.push_back(seconds_since(start) * 1e3 / EXPIRING);
      benchmark::DoNotOptimize(bare.size());
    }
  }
  vorna::bench::report_ratio_rounds(state, ours, baseline, "ms per hard expiry (memory and one derived)");
  state.counters["ours_min_ms"] = *std::min_element(ours.begin(), ours.end());
  state.counters["ours_median_ms"] = vorna::bench::median(ours);
  state.counters["ours_max_ms"] = *std::max_element(ours.begin(), ours.end());
  state.counters["memories"] = static_cast<double>(count);
  state.counters["sealed_node_map"] = sealed ? 1.0 : 0.0;
}
BENCHMARK(BM_HardExpiryRemoval)
    ->Args({20000, 0})
    ->Args({100000, 0})
    ->Args({20000, 1})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
