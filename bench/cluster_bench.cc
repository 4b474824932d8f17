// One cluster detection pass (Louvain) over a graph of materialized
// memories: the seconds each step of the pass takes, and the peak memory
// that the throw-away igraph snapshot adds while communities are found.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "vorna/clustering/cluster_detector.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"

namespace vorna::clustering {

// Runs the steps of one pass one by one, so each can be timed.
struct ClusterDetectorTestPeer {
  static std::vector<Community> communities(ClusterDetector& d) { return d._detect_communities(); }
  // Each kept community's position in the list is passed on as its number, and both of the
  // detector's maps are filled together so that every member id leads to a cluster id present in
  // the first map. An id that occurred in two communities would end up under the later one.
  static void build(ClusterDetector& d, const std::vector<Community>& kept) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      auto cluster = d._create_cluster_from_community(kept[i], static_cast<std::int64_t>(i));
      d._clusters.insert_or_assign(cluster->id, cluster);
      for (const auto& id : kept[i]) d._node_to_cluster.insert_or_assign(id, cluster->id);
    }
  }
  static void gateways(ClusterDetector& d) { d._identify_gateways(); }
  static void boundaries(ClusterDetector& d) { d._create_boundaries(); }
  static void hierarchy(ClusterDetector& d) { d._detect_hierarchy(); }
  static void statistics(ClusterDetector& d) { d._calculate_statistics(); }
  static void apply(ClusterDetector& d) { d._apply_to_graph(); }
};

}  // namespace vorna::clustering

namespace {

using vorna::clustering::ClusterDetector;
using vorna::clustering::ClusterDetectorTestPeer;
using vorna::clustering::Community;
using vorna::core::MemoryEdge;
using vorna::core::MemoryGraph;
using vorna::core::MemoryNode;

// A /proc/self/status field in bytes ("VmRSS", "VmHWM").
double status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The colon check stops a field name from matching a longer one that begins with it, and the
    // size check keeps the index in range. The figure is in kB, and stod skips the padding and
    // stops at the unit: "VmRSS:   2048 kB" gives 2097152.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::stod(line.substr(n + 1)) * 1024.0;
    }
  }
  // Zero stands for a field that is absent or a file that could not be opened, so callers can't
  // tell it from a real zero.
  return 0.0;
}

// Lets VmHWM start again from the present resident size.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    // The "5" sits in the stream's buffer until this close writes it out, so the reset has
    // happened by the time the function returns.
    std::fclose(f);
  }
}

std::string node_id(std::int64_t i) { return "node-" + std::to_string(i); }

// N materialized memories in groups of 100; each node has 5 edges: four to
// random members of its own group and one to a random node anywhere.
std::unique_ptr<MemoryGraph> planted_graph(std::int64_t count) {
  auto graph = std::make_unique<MemoryGraph>();
  // The fixed seed gives the same edges on every run, so timings of different runs are for the
  // same graph.
  std::mt19937_64 random(7);
  for (std::int64_t i = 0; i < count; ++i) {
    auto node = std::make_shared<MemoryNode>();
    node->id = node_id(i);
    node->content = "memory number " + std::to_string(i) + " about topic " + std::to_string(i / 100);
    node->state = vorna::core::NodeState::ACTIVE;
    node->context.domain = {"topic-" + std::to_string(i / 100)};
    graph->add_node(node, true, false);
  }
  std::int64_t edges = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    // Integer division rounds down to the group's first index: node 257 gets 200, and its four
    // local targets fall in 200 to 299.
    const std::int64_t group = i / 100 * 100;
    for (int k = 0; k < 5; ++k) {
      std::int64_t target = k < 4 ? group + static_cast<std::int64_t>(random() % 100) : static_cast<std::int64_t>(random() % count);
      // Matters only when the last group is partial: with 250 nodes, a draw of 280 becomes 249.
      if (target >= count) target = count - 1;
      // Replaces a self-loop with an edge to the next node, wrapping from the last to 0. For the
      // last member of a group this edge leaves the group: 199 goes to 200.
      if (target == i) target = (i + 1) % count;
      auto edge = std::make_shared<MemoryEdge>(node_id(i), node_id(target));
      edge->id = "edge-" + std::to_string(++edges);
      graph->add_edge(edge, false);
    }
  }
  graph->clear_pending_changes();
  return graph;
}

void BM_ClusterDetectionLouvainPass(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  auto graph = planted_graph(count);
  for (auto _ : state) {
    // Taken before any step's clock starts and held to the end of the iteration, so waiting for it
    // is in none of the step times.
    std::lock_guard lock(graph->access_mutex());
    auto seconds = [](auto&& step) {
      const auto start = std::chrono::steady_clock::now();
      step();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };

    ClusterDetector detector(*graph);
    std::vector<Community> communities;
    // The resident size is read before the reset and the peak right after the step. Without the
    // reset, a higher peak left from building the graph would be reported instead. The difference
    // also covers the returned communities, which are still alive then.
    const double before = status_bytes("VmRSS");
    reset_peak();
    const double communities_s = seconds([&] { communities = ClusterDetectorTestPeer::communities(detector); });
    const double snapshot_peak = status_bytes("VmHWM") - before;
    std::vector<Community> kept;
    for (auto& c : communities) {
      // Moving leaves the chosen entries of communities empty or unspecified, so only kept may be
      // used from here on. This filtering falls between the timed steps and is in none of their
      // figures.
      if (static_cast<std::int64_t>(c.size()) >= detector.config.min_cluster_size) kept.push_back(std::move(c));
    }
    const double build_s = seconds([&] { ClusterDetectorTestPeer::build(detector, kept); });
    const double gateways_s = seconds([&] { ClusterDetectorTestPeer::gateways(detector); });
    const double boundaries_s = seconds([&] { ClusterDetectorTestPeer::boundaries(detector); });
    const double hierarchy_s = seconds([&] { ClusterDetectorTestPeer::hierarchy(detector); });
    const double statistics_s = seconds([&] { ClusterDetectorTestPeer::statistics(detector); });
    const double apply_s = seconds([&] { ClusterDetectorTestPeer::apply(detector); });

    state.counters["clusters"] = static_cast<double>(kept.size());
    state.counters["boundaries"] = static_cast<double>(detector.boundaries().size());
    state.counters["s_communities"] = communities_s;
    state.counters["s_construction"] = build_s;
    state.counters["s_gateways"] = gateways_s;
    state.counters["s_boundaries"] = boundaries_s;
    state.counters["s_hierarchy"] = hierarchy_s;
    state.counters["s_statistics"] = statistics_s;
    state.counters["s_write_back"] = apply_s;
    state.counters["snapshot_peak_bytes"] = snapshot_peak;
  }
}
// The counters are overwritten on each pass, so they describe a single pass, here over 100000
// nodes and 500000 edges. The benchmark's own time also includes the untimed work between steps.
BENCHMARK(BM_ClusterDetectionLouvainPass)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
