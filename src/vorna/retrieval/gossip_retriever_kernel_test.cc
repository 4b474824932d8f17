/*
 * Checks how a sparse matrix built from memory edges carries activation between nodes, from single
 * matrix entries up to the full iteration loop. The first tests build kernels from short id and
 * edge lists, read entries through a helper and compare one-hop results and log text. A randomised
 * test then sets the hop against a dense product, and another test counts parent links between
 * clusters. The last tests run the loop over a fake node lookup and a host double that records
 * progress and can end the run at a chosen call. Matrix values are single precision, so expected
 * doubles are widened floats, as 0.30000001192092896 is for 0.3.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/retrieval/gossip_retriever.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"

namespace vorna::retrieval {
namespace {

using EdgePtr = std::shared_ptr<core::MemoryEdge>;
using Frontier = std::vector<std::pair<std::string, double>>;
using Spread = std::vector<std::pair<std::string, double>>;

// An edge whose retrieval weight (`effective("retrieval")`) is exactly
// `retrieval_weight` (1.0 or 0.5).
EdgePtr edge(const std::string& s, const std::string& t, double retrieval_weight = 1.0, bool cross = false) {
  // Only an argument equal to 1.0 replaces the default weight. Any other argument keeps the
  // default, so passing 0.25 would still give the 0.5 edge.
  core::WeightMetadata w;
  if (retrieval_weight == 1.0) w = core::WeightMetadata{1.0, 1.0, 1.0, 1.0, 0.5};
  auto e = std::make_shared<core::MemoryEdge>(s, t, core::RelationshipMetadata{}, w);
  e->cross_cluster = cross;
  return e;
}

// Scans the row between its two indptr bounds for the wanted column. A missing entry and a stored
// zero both read as 0.0f, while an id the kernel does not know makes at() throw.
float value_at(const SpreadKernel& k, const std::string& row, const std::string& col) {
  const auto r = static_cast<std::size_t>(k.node_index().at(row));
  const auto c = k.node_index().at(col);
  for (auto i = k.csr().indptr[r]; i < k.csr().indptr[r + 1]; ++i) {
    if (k.csr().indices[static_cast<std::size_t>(i)] == c) return k.csr().data[static_cast<std::size_t>(i)];
  }
  return 0.0f;
}

TEST(SpreadKernelTest, PathWithAndWithoutNormalisation) {
  LogCapture logs;
  auto k = SpreadKernel::build_from({"a", "b", "c"}, {edge("a", "b"), edge("b", "c")}, 0.3, 0.7, true);
  ASSERT_TRUE(k);
  // One edge fills both directions: a to b here and c to b on the next line, although the edges
  // were given as a-b and b-c. Two edges therefore make four stored entries.
  EXPECT_EQ(value_at(*k, "a", "b"), 0.3f);
  EXPECT_EQ(value_at(*k, "c", "b"), 0.3f);
  EXPECT_TRUE(logs.contains("PF-3: SpreadKernel built -- 3 nodes, 2 edges, 4 nnz"));
  EXPECT_EQ(logs.messages().back(), "PF-3: SpreadKernel built -- 3 nodes, 2 edges, 4 nnz");
  EXPECT_EQ(k->spread(Frontier{{"a", 1.0}}, 0.1), (Spread{{"b", 0.30000001192092896}}));
  // The threshold is inclusive in effect here: 0.3f widened to double is slightly above 0.3, so
  // the value passes, while 0.31 drops it.
  EXPECT_EQ(k->spread(Frontier{{"a", 1.0}}, 0.3), (Spread{{"b", 0.30000001192092896}}));
  EXPECT_TRUE(k->spread(Frontier{{"a", 1.0}}, 0.31).empty());
  EXPECT_EQ(k->spread(Frontier{{"b", 1.0}}, 0.1), (Spread{{"a", 0.30000001192092896}, {"c", 0.30000001192092896}}));
  EXPECT_TRUE(k->spread(Frontier{}, 0.1).empty());
  // An unknown frontier id is skipped without an error, and even a negative threshold does not
  // bring up untouched nodes.
  EXPECT_TRUE(k->spread(Frontier{{"zz", 1.0}}, -1.0).empty());
  // A threshold at or below zero still returns no zero values.
  EXPECT_EQ(k->spread(Frontier{{"a", 1.0}}, -5.0).size(), 1u);

  // The divisor comes from the degrees of both ends: a has one edge and b has two, so 0.3 / sqrt(1
  // x 2) gives about 0.2121.
  auto norm = SpreadKernel::build_from({"a", "b", "c"}, {edge("a", "b"), edge("b", "c")}, 0.3, 0.7, true, true, 1.0);
  EXPECT_EQ(norm->spread(Frontier{{"a", 1.0}}, 0.1), (Spread{{"b", 0.2121320366859436}}));
  EXPECT_EQ(logs.messages().back(), "PF-3: SpreadKernel built -- 3 nodes, 2 edges, 4 nnz, degree_norm=on(exp=1.0)");
  // An exponent of zero makes the divisor 1, so the entry stays 0.3f, yet the log line still
  // reports normalisation as on.
  auto zero_exp = SpreadKernel::build_from({"a", "b", "c"}, {edge("a", "b"), edge("b", "c")}, 0.3, 0.7, true, true, 0.0);
  EXPECT_EQ(value_at(*zero_exp, "a", "b"), 0.3f);
  EXPECT_EQ(logs.messages().back(), "PF-3: SpreadKernel built -- 3 nodes, 2 edges, 4 nnz, degree_norm=on(exp=0.0)");
}

TEST(SpreadKernelTest, ParallelEdgesSelfLoopsAndSkippedEnds) {
  LogCapture logs;
  // Parallel edges add up whichever way each one points: 1.0 + 0.5 = 1.5 in both directions. The
  // log counts two edges but only two stored entries, since they share the same cells.
  auto both = SpreadKernel::build_from({"a", "b"}, {edge("a", "b", 1.0), edge("b", "a", 0.5)}, 1.0, 0.7, true);
  EXPECT_EQ(value_at(*both, "a", "b"), 1.5f);
  EXPECT_EQ(value_at(*both, "b", "a"), 1.5f);
  EXPECT_EQ(logs.messages().back(), "PF-3: SpreadKernel built -- 2 nodes, 2 edges, 2 nnz");
  auto both_norm = SpreadKernel::build_from({"a", "b"}, {edge("a", "b", 1.0), edge("b", "a", 0.5)}, 1.0, 0.7, true, true);
  // Degrees count edges and not their weights. Both ends have two, so 1.5 / sqrt(2 x 2) = 0.75;
  // weighted degrees of 1.5 would have given 1.0.
  EXPECT_EQ(value_at(*both_norm, "a", "b"), 0.75f);

  auto loop = SpreadKernel::build_from({"a"}, {edge("a", "a")}, 1.0, 0.7, true);
  // A self-loop is entered once for each direction into the same cell, which doubles it to 2.0. It
  // also adds two to the degree of its node, so the normalised value below is 2.0 / 2 = 1.0.
  EXPECT_EQ(value_at(*loop, "a", "a"), 2.0f);
  EXPECT_EQ(loop->spread(Frontier{{"a", 1.0}}, 0.1), (Spread{{"a", 2.0}}));
  auto loop_norm = SpreadKernel::build_from({"a"}, {edge("a", "a")}, 1.0, 0.7, true, true);
  EXPECT_EQ(value_at(*loop_norm, "a", "a"), 1.0f);

  // An edge to an unlisted node makes no entry; a listed node without
  // edges is still a row.
  auto skipped = SpreadKernel::build_from({"a", "b", "lone"}, {edge("a", "b"), edge("a", "ghost")}, 1.0, 0.7, true);
  EXPECT_EQ(skipped->node_count(), 3);
  EXPECT_EQ(logs.messages().back(), "PF-3: SpreadKernel built -- 3 nodes, 1 edges, 2 nnz");
  // No kernel is made when no edge has both ends listed, so callers must be ready for a null
  // result.
  EXPECT_EQ(SpreadKernel::build_from({"a"}, {edge("a", "ghost")}, 1.0, 0.7, true), nullptr);
  EXPECT_EQ(SpreadKernel::build_from({}, {}, 1.0, 0.7, true), nullptr);
}

// An edge is scaled by 0.7 only when it is flagged as cross-cluster and the kernel is built
// cluster-aware. The same flagged edge keeps its full 1.0 in the first check because the flag
// argument is false.
TEST(SpreadKernelTest, CrossClusterDampeningOnlyWhenClusterAware) {
  std::vector<EdgePtr> edges = {edge("a", "b", 1.0, true)};
  EXPECT_EQ(value_at(*SpreadKernel::build_from({"a", "b"}, edges, 1.0, 0.7, false), "a", "b"), 1.0f);
  EXPECT_EQ(value_at(*SpreadKernel::build_from({"a", "b"}, edges, 1.0, 0.7, true), "a", "b"), 0.7f);
  // Dampening comes before normalisation (both degrees 1 here).
  EXPECT_EQ(value_at(*SpreadKernel::build_from({"a", "b"}, edges, 1.0, 0.7, true, true), "a", "b"), 0.7f);
}

TEST(SpreadKernelTest, BuildsFromTheMemoryGraph) {
  core::MemoryGraph graph;
  for (const char* id : {"a", "b", "c"}) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = id;
    graph.add_node(node, true, false);
  }
  graph.add_edge(edge("a", "b"), false);
  auto k = SpreadKernel::build(graph, 0.3, 0.7, true);
  ASSERT_TRUE(k);
  // The index order follows the order in which the nodes were added, and c has a row although no
  // edge touches it.
  EXPECT_EQ(k->idx_to_id(), (std::vector<std::string>{"a", "b", "c"}));
  core::MemoryGraph empty;
  EXPECT_EQ(SpreadKernel::build(empty, 0.3, 0.7, true), nullptr);
}

// Decides whether a built kernel still fits a context's normalisation settings. With both sides
// off the exponents are ignored, so 1.0 against 0.5 matches; with both on they must be equal; on
// against off does not match. The kernels hold no nodes, as only their last two arguments matter
// here.
TEST(SpreadKernelTest, MatchesDegreeNormalisation) {
  struct Case {
    bool kernel_on;
    double kernel_exp;
    bool ctx_on;
    double ctx_exp;
    bool match;
  };
  const Case cases[] = {{false, 1.0, false, 0.5, true}, {true, 1.0, true, 1.0, true},
                        {true, 1.0, true, 0.5, false},  {true, 1.0, false, 1.0, false}};
  for (const auto& c : cases) {
    SpreadKernel k({}, {}, {}, c.kernel_on, c.kernel_exp);
    RetrievalContext ctx;
    ctx.degree_normalization = c.ctx_on;
    ctx.degree_norm_exponent = c.ctx_exp;
    EXPECT_EQ(k.matches_degree_normalization(ctx), c.match);
  }
}

// The sparse hop against a dense single-precision product over every row.
TEST(SpreadKernelTest, SpreadEqualsADenseReferenceBitForBit) {
  // A fixed seed keeps the drawn graphs and frontiers the same from run to run, so a failing round
  // can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const int n = 30 + round * 7;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
    std::uniform_int_distribution<int> pick(0, n - 1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<EdgePtr> edges;
    for (int e = 0; e < n * 3; ++e) {
      // Ends are drawn independently, so self-loops and parallel edges can turn up. The weight is
      // overwritten on the next line, after construction.
      auto ed = edge(ids[static_cast<std::size_t>(pick(rng))], ids[static_cast<std::size_t>(pick(rng))], 0.5);
      ed->weight.current = unit(rng);
      ed->cross_cluster = unit(rng) < 0.3;
      edges.push_back(ed);
    }
    auto k = SpreadKernel::build_from(ids, edges, 0.37, 0.7, true, round % 2 == 0, 0.8);
    ASSERT_TRUE(k);
    // The dense matrix is copied from the kernel's own entries, so this test checks the
    // multiplication and not how the entries were built.
    std::vector<std::vector<float>> dense(static_cast<std::size_t>(n), std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    for (std::size_t r = 0; r < static_cast<std::size_t>(n); ++r) {
      for (auto i = k->csr().indptr[r]; i < k->csr().indptr[r + 1]; ++i) {
        dense[r][static_cast<std::size_t>(k->csr().indices[static_cast<std::size_t>(i)])] = k->csr().data[static_cast<std::size_t>(i)];
      }
    }
    Frontier frontier;
    std::vector<float> v(static_cast<std::size_t>(n), 0.0f);
    for (int f = 0; f < 1 + round % 9; ++f) {
      const int row = pick(rng);
      const double a = unit(rng);
      frontier.emplace_back(ids[static_cast<std::size_t>(row)], a);
      // A row drawn twice keeps its later value here and is not summed, although the frontier then
      // lists the id twice. The sparse hop has to treat duplicates the same way to match.
      v[static_cast<std::size_t>(row)] = static_cast<float>(a);
    }
    const double threshold = round % 3 == 0 ? 0.0 : 0.01;
    Spread expected;
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
      float r = 0.0f;
      // Rows are added in ascending order in single precision. Float addition depends on order, so
      // the sparse hop must accumulate in the same order for an exact match.
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) r += dense[i][j] * v[i];
      // The sum is widened before the comparison, and exact zeros are dropped separately because a
      // threshold of 0.0 would let them through. Results stay in index order, which the vector
      // comparison also checks.
      if (static_cast<double>(r) < threshold || r == 0.0f) continue;
      expected.emplace_back(ids[j], static_cast<double>(r));
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(k->spread(frontier, threshold), expected);
  }
}

TEST(ClusterDistanceTest, DistanceCountsParentLinksToTheNearestCommonAncestor) {
  // parent links: leaf1 -> mid -> top; leaf2 -> mid; deep chain d0 -> d1 -> ... -> d7;
  // e0 -> e1 -> e2 -> e3 and f0 -> f1 -> f2 -> e3; self -> self; child -> self.
  std::map<std::string, std::string> parents = {
      {"leaf1", "mid"}, {"leaf2", "mid"}, {"mid", "top"}, {"kid1", "leaf1"}, {"kid2", "leaf2"},
      {"e0", "e1"},     {"e1", "e2"},     {"e2", "e3"},   {"f0", "f1"},      {"f1", "f2"},
      {"f2", "e3"},     {"self", "self"}, {"child", "self"}, {"root1", ""},  {"root2", ""},
      {"d0", "d1"},     {"d1", "d2"},     {"d2", "d3"},   {"d3", "d4"},      {"d4", "d5"},
      {"d5", "d6"},     {"g0", "d6"},
  };
  int lookups = 0;
  // A root and an unknown id both give an empty parent, so the distance code cannot tell them
  // apart. The counter shows whether a lookup took place at all.
  auto parent_of = [&](const std::string& id) -> std::string {
    ++lookups;
    auto it = parents.find(id);
    return it == parents.end() ? std::string() : it->second;
  };
  struct Case {
    std::string a, b;
    std::int64_t distance;
  };
  // The value 5 stands for pairs with an empty id or no common ancestor. It is not a cap on the
  // sum: e0 and f0 each climb three links to e3 and give 6. The climb itself is limited, since d0
  // needs six links to reach d6 and its pair with g0 falls back to 5.
  const Case cases[] = {
      {"", "", 5},          {"leaf1", "", 5},       {"", "leaf1", 5},       {"leaf1", "mid", 1},
      {"mid", "leaf1", 1},  {"leaf1", "leaf2", 2},  {"leaf1", "top", 2},    {"kid1", "kid2", 4},
      {"root1", "root2", 5}, {"e0", "f0", 6},       {"d0", "g0", 5},        {"self", "root1", 5},
      {"self", "child", 5}, {"child", "self", 6},   {"unknown", "leaf1", 5}, {"leaf1", "unknown", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(cluster_distance_by_parents(parent_of, c.a, c.b), c.distance);
  }
  lookups = 0;
  EXPECT_EQ(cluster_distance_by_parents(parent_of, "mid", "mid"), 0);
  // Equal ids are answered as 0 before a parent is asked for.
  EXPECT_EQ(lookups, 0);
}

// ---- Kernel-driven spreading ----------------------------------------------------------

class FakeLookup : public core::NodeLookup {
 public:
  std::map<std::string, std::shared_ptr<core::MemoryNode>> nodes;
  // Stores the node under its id, replacing an earlier one, and returns the shared pointer so a
  // test can go on changing the same object.
  std::shared_ptr<core::MemoryNode> add(const std::string& id, double accessibility = 1.0,
                                        core::NodeState state = core::NodeState::ACTIVE) {
    auto node = std::make_shared<core::MemoryNode>();
    node->id = id;
    node->accessibility = accessibility;
    node->state = state;
    nodes[id] = node;
    return node;
  }
  std::shared_ptr<core::MemoryNode> get_node(std::string_view id) override {
    auto it = nodes.find(std::string(id));
    return it == nodes.end() ? nullptr : it->second;
  }
};

// Stands in for the host that the loop reports to. It keeps the progress calls in order and ends
// the run by call count alone, whatever the volume.
class RecordingHost : public SpreadProgressHost {
 public:
  struct Progress {
    std::int64_t iteration, new_activations, total_activated, total_candidates;
  };
  std::vector<Progress> progress;
  // The counter starts at zero and is raised before the comparison, so -1 is not reached and the
  // run is not stopped from here.
  int stop_at_call = -1;  // the 1-based stop-test call that says stop
  int stop_calls = 0;
  void record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations, std::int64_t total_activated,
                                 std::int64_t total_candidates) override {
    progress.push_back({iteration, new_activations, total_activated, total_candidates});
  }
  double _compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                   double) const override {
    // Divides without a guard, so the loop must not ask for a volume when there are no candidates.
    return static_cast<double>(activated_nodes) / static_cast<double>(total_candidates);
  }
  bool _should_continue_retrieving(double, const RetrievalContext&) override { return ++stop_calls != stop_at_call; }
};

ActivationMap seeds_of(FakeLookup& g, std::initializer_list<std::pair<const char*, double>> seeds) {
  ActivationMap map;
  for (const auto& [id, a] : seeds) {
    ActivatedNode entry;
    // A node already in the lookup is reused with its state and accessibility, so tests can add
    // special nodes first. Others are created as active with accessibility 1.0.
    entry.node = g.nodes.count(id) ? g.nodes[id] : g.add(id);
    entry.activation = a;
    entry.is_seed = true;
    entry.activation_sources = {"query"};
    map.insert_or_assign(std::string(id), entry);
  }
  return map;
}

TEST(KernelSpreadingTest, EmptySeedsAndTerminalSeeds) {
  configure_logging("DEBUG");
  LogCapture logs;
  FakeLookup g;
  RecordingHost host;
  auto k = SpreadKernel::build_from({"a", "b"}, {edge("a", "b")}, 1.0, 0.7, true);
  RetrievalContext ctx;
  auto empty = spread_activation_kernel(k.get(), ActivationMap{}, g, ctx, 0, host);
  EXPECT_EQ(empty.iterations, 0);
  EXPECT_TRUE(empty.activation_map.empty());
  EXPECT_EQ(logs.messages().back(), "PF-3 kernel: 0 iters, 0 activated, kernel=0.0ms");

  g.add("a", 1.0, core::NodeState::HISTORICAL);
  g.add("b", 1.0, core::NodeState::QUARANTINED);
  auto terminal = spread_activation_kernel(k.get(), seeds_of(g, {{"a", 1.0}, {"b", 1.0}}), g, ctx, 10, host);
  ASSERT_EQ(terminal.iterations, 1);
  // Both seeds count as sources of the first pass, but neither may spread from its terminal state.
  // The run ends there with volume 0.0 and no progress call, even though ten candidates were
  // given.
  EXPECT_EQ(terminal.trace[0], (TraceRow{1, 2, 0, 0, 0.0, 0, 0}));
  EXPECT_TRUE(host.progress.empty());
  // A null kernel is refused even when there are no seeds to spread.
  EXPECT_THROW(spread_activation_kernel(nullptr, ActivationMap{}, g, ctx, 0, host), StateError);
}

TEST(KernelSpreadingTest, RaiseRuleHopsAndAccessibility) {
  FakeLookup g;
  RecordingHost host;
  g.add("a");
  g.add("b");
  g.add("half", 0.5);
  // Every kernel value is 1.0.
  auto k = SpreadKernel::build_from({"a", "b", "half", "ghost"},
                                    {edge("a", "b"), edge("b", "half", 1.0), edge("ghost", "b")}, 1.0, 0.7, true);
  RetrievalContext ctx;
  ctx.max_iterations = 1;
  const ActivationMap seeds = seeds_of(g, {{"a", 10.0}, {"b", 1.0}});
  auto out = spread_activation_kernel(k.get(), seeds, g, ctx, 0, host);
  // b sends exactly 1.0 to a: 11 is not above 1.1 x 10, so a stays; a's 10
  // raises b; "ghost" is unknown to the graph and skipped.
  ASSERT_EQ(out.trace.size(), 1u);
  EXPECT_EQ(out.trace[0].updates, 1);
  EXPECT_EQ(out.activation_map.get("a")->activation, 10.0);
  EXPECT_EQ(out.activation_map.get("b")->activation, 11.0);
  // Raising a seed changes its activation only; it stays a seed and keeps its original source
  // list.
  EXPECT_TRUE(out.activation_map.get("b")->is_seed);
  EXPECT_EQ(out.activation_map.get("b")->activation_sources, std::vector<std::string>{"query"});
  // half receives b's activation from the start of the pass, 1.0, and not the 11.0 that b reaches
  // in the same pass. Values raised in a pass do not feed others until the next one.
  EXPECT_EQ(out.activation_map.get("half")->hops_from_seed, 1);
  EXPECT_EQ(out.activation_map.get("half")->activation, 0.5);  // 1.0 incoming x accessibility 0.5
  EXPECT_FALSE(out.activation_map.contains("ghost"));
  EXPECT_EQ(out.trace[0].new_activations, 1);
  EXPECT_EQ(seeds.get("b")->activation, 1.0);  // the caller's map is untouched

  // 0.4 onto a node of accessibility 0.5 is entered at 0.2 even under a 0.3 threshold.
  FakeLookup g2;
  g2.add("s");
  g2.add("t", 0.5);
  auto k2 = SpreadKernel::build_from({"s", "t"}, {edge("s", "t")}, 0.4, 0.7, true);
  RetrievalContext ctx2;
  ctx2.activation_threshold = 0.3;
  auto out2 = spread_activation_kernel(k2.get(), seeds_of(g2, {{"s", 1.0}}), g2, ctx2, 0, host);
  // The kernel stores 0.4 as a float, so the expected value widens that float before the
  // accessibility factor. The threshold was tested on the incoming 0.4, not on the scaled 0.2.
  EXPECT_EQ(out2.activation_map.get("t")->activation, static_cast<double>(0.4f) * 0.5);
  // Iteration 2: t spreads back to s (0.4 x 0.2 = 0.08 < 0.3 threshold): empty result, no row 3.
  EXPECT_EQ(out2.iterations, 2);
}

TEST(KernelSpreadingTest, ProgressVolumeAndStopAfterTheThirdPass) {
  FakeLookup g;
  std::vector<std::string> ids;
  std::vector<EdgePtr> edges;
  for (int i = 0; i < 6; ++i) {
    ids.push_back("p" + std::to_string(i));
    g.add(ids.back());
    if (i > 0) edges.push_back(edge(ids[static_cast<std::size_t>(i - 1)], ids.back()));
  }
  // The six nodes form a chain, so each pass can reach at most one new node. Five passes are
  // allowed, which leaves the host's third answer to end the run.
  auto k = SpreadKernel::build_from(ids, edges, 0.9, 0.7, true);
  RetrievalContext ctx;
  ctx.max_iterations = 5;
  RecordingHost host;
  host.stop_at_call = 3;
  auto out = spread_activation_kernel(k.get(), seeds_of(g, {{"p0", 1.0}}), g, ctx, 10, host);
  EXPECT_EQ(out.iterations, 3);
  ASSERT_EQ(host.progress.size(), 3u);
  EXPECT_EQ(host.progress[0].iteration, 1);
  EXPECT_EQ(host.progress[0].total_candidates, 10);
  // The volume is taken after the third pass has entered its nodes, so it agrees with the size of
  // the final map.
  EXPECT_EQ(out.trace[2].volume, static_cast<double>(out.activation_map.size()) / 10.0);
  EXPECT_EQ(out.cross_cluster_spreads, 0);
  EXPECT_EQ(out.consensus_lookups, 0);

  // With zero candidates the loop neither reports progress nor computes a volume, and each row
  // keeps 0.0.
  RecordingHost quiet;
  auto no_candidates = spread_activation_kernel(k.get(), seeds_of(g, {{"p0", 1.0}}), g, ctx, 0, quiet);
  EXPECT_TRUE(quiet.progress.empty());
  for (const auto& row : no_candidates.trace) EXPECT_EQ(row.volume, 0.0);
}

}  // namespace
}  // namespace vorna::retrieval
