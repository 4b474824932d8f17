/*
 * Checks the recall path with small hand-set vectors and graphs, so that expected activations can
 * be worked out on paper. The stage tests call seeding, spreading, combination, harvest and fusion
 * directly with factors switched off one by one, and the recall tests run whole recalls over a
 * chain of three nodes. Recalls over a filled graph run with the graph's access mutex held,
 * exclusively or shared. The embedding fake logs and can fail its calls, which lets a test tell a
 * cache hit from a search. The last part covers threads, the hand-over from a shared to an
 * exclusive hold, and the real embedding service.
 */
#include "vorna/retrieval/gossip_retriever.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <cmath>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/vector_math.h"
#include "vorna/agents/temporal_homeostasis.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_collaborators.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/embeddings/service.h"
#include "vorna/retrieval/hubness.h"

namespace vorna::retrieval {
namespace {

using core::graph_testing::make_edge;
using core::graph_testing::make_node;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// Hand-set 4-d vectors: texts map to vectors, nodes carry their own. Every
// call is logged; `fail_embed` / `fail_search_after` make calls throw.
class FakeEmbeddings : public EmbeddingServiceProtocol {
 public:
  // A text that was not registered here makes at() throw, so each query a test uses needs its
  // vector first.
  std::map<std::string, std::vector<double>> texts;
  // Entries are "embed" or "search:" followed by the requested count. They are added before a call
  // can fail, so failed attempts are logged too.
  std::vector<std::string> calls;
  bool fail_embed = false;
  int fail_search_from = -1;  // 0-based search call index from which searches throw
  int searches = 0;

  std::vector<double> embed_text(const std::string& text) override {
    calls.push_back("embed");
    if (fail_embed) throw StateError("provider down");
    return texts.at(text);
  }
  ScoredNodes search_by_text(const std::string& query, std::span<const NodePtr> candidates, std::int64_t top_k,
                             double threshold, const embeddings::IdSetView* candidate_ids,
                             const core::NodeMap* node_lookup) override {
    calls.push_back("search:" + std::to_string(top_k));
    if (fail_search_from >= 0 && searches >= fail_search_from) {
      // A failing search counts as well, so later searches keep failing once the chosen index is
      // reached.
      ++searches;
      throw StateError("index down");
    }
    ++searches;
    const auto q = texts.at(query);
    std::vector<NodePtr> pool;
    // Ids and the lookup come first if both are given. Otherwise the candidate nodes themselves
    // are scanned.
    if (candidate_ids && node_lookup) {
      candidate_ids->for_each([&](const std::string& id) {
        if (auto n = node_lookup->get_raw(id)) pool.push_back(n);
      });
    } else {
      pool.assign(candidates.begin(), candidates.end());
    }
    ScoredNodes out;
    for (const auto& n : pool) {
      if (!n->content_embedding) continue;
      std::vector<double> v(n->content_embedding->begin(), n->content_embedding->end());
      // Maps the cosine from -1..1 to 0..1. The same direction gives 1.0, a right angle 0.5 and
      // the opposite direction 0.0, which is where the 0.5 for node c in the recall tests comes
      // from.
      const double sim = (cosine_similarity(q, v) + 1.0) / 2.0;
      if (sim >= threshold) out.emplace_back(n, sim);
    }
    // The stable sort leaves equally similar nodes in pool order, so repeated searches over the
    // same pool answer alike.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (static_cast<std::int64_t>(out.size()) > top_k) out.resize(static_cast<std::size_t>(top_k));
    return out;
  }
};

// At the default accessibility of 1.0 a seed's activation equals its similarity. Tests lower it to
// bring a node under the activation threshold.
NodePtr vec_node(const std::string& id, std::vector<float> v, double accessibility = 1.0,
                 core::NodeState state = core::NodeState::ACTIVE) {
  auto n = make_node(id, "content of " + id, state);
  n->content_embedding = std::move(v);
  n->accessibility = accessibility;
  return n;
}

// An edge with retrieval weight exactly 1.0.
std::shared_ptr<core::MemoryEdge> full_edge(const std::string& id, const std::string& s, const std::string& t,
                                            core::RelationshipType type = core::RelationshipType::SEMANTIC) {
  auto e = make_edge(id, s, t, type, 1.0);
  // Replaces the weight that make_edge set, so a one-hop result contains just the decay and the
  // factor under test.
  e->weight = core::WeightMetadata{1.0, 1.0, 1.0, 1.0, 0.5};
  return e;
}

class RetrieverTest : public ::testing::Test {
 protected:
  // Debug level is needed because several tests look for debug messages in the captured log.
  void SetUp() override { configure_logging("DEBUG"); }
  std::shared_ptr<FakeEmbeddings> service = std::make_shared<FakeEmbeddings>();
  core::MemoryGraph graph;
  void add(const NodePtr& n) { graph.add_node(n, true, false); }
  GossipRetriever make() { return GossipRetriever(service); }
};

// ---- Seeding --------------------------------------------------------------------------

TEST_F(RetrieverTest, SeedRescueBudgetAndEqualities) {
  GossipRetriever retriever(service);
  // Expected values follow from these limits: a seed needs a similarity of 0.3, is rescued below
  // an activation of 0.1 if its similarity reaches 0.7, and no more than three are rescued.
  RetrievalContext ctx;
  ctx.seed_threshold = 0.3;
  ctx.activation_threshold = 0.1;
  ctx.strong_cue_similarity = 0.7;
  ctx.rescue_max_per_query = 3;
  ctx.seed_count = 10;
  GossipRetriever::ScoredNodes pre;
  // Each of the four has activation 0.8 x 0.1 = 0.08 and a strong similarity of 0.8, so each would
  // be rescued if the budget allowed.
  for (int i = 0; i < 4; ++i) pre.emplace_back(vec_node("floor" + std::to_string(i), {1, 0, 0, 0}, 0.1), 0.8);
  pre.emplace_back(vec_node("edge_thr", {1, 0, 0, 0}, 0.25), 0.4);    // 0.4 x 0.25 = 0.1: not a floor node
  // Its activation is 0.7 x 0.01 = 0.007 and its similarity equals the strong cue, so the spent
  // budget is the one thing that stops the rescue. The list is not sorted by similarity, as
  // _find_seeds takes pairs in the given order.
  pre.emplace_back(vec_node("cue_eq", {1, 0, 0, 0}, 0.01), 0.7);      // rescued would be 5th: budget spent
  pre.emplace_back(vec_node("at_seed_thr", {1, 0, 0, 0}), 0.3);       // passes the seed threshold
  pre.emplace_back(vec_node("below", {1, 0, 0, 0}), 0.29);
  const auto seeds = retriever._find_seeds("q", {}, ctx, nullptr, nullptr, &pre);
  // Eight pairs go in, and just the one at 0.29 is under the seed threshold.
  ASSERT_EQ(seeds.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    const auto* e = seeds.get("floor" + std::to_string(i));
    EXPECT_TRUE(e->rescued);
    EXPECT_EQ(e->activation, 0.8);
    EXPECT_EQ(e->activation_sources, (std::vector<std::string>{"query", "query_rescue"}));
  }
  EXPECT_FALSE(seeds.get("floor3")->rescued);
  // The fourth keeps its product of 0.8 x 0.1, which shows that the budget goes to the first three
  // in list order.
  EXPECT_DOUBLE_EQ(seeds.get("floor3")->activation, 0.08);
  EXPECT_FALSE(seeds.get("edge_thr")->rescued);
  EXPECT_FALSE(seeds.get("cue_eq")->rescued);
  EXPECT_TRUE(seeds.contains("at_seed_thr"));
  EXPECT_TRUE(service->calls.empty());  // prescored: no search

  // HISTORICAL damping after the rescue.
  ctx.superseded_seed_factor = 0.5;
  // The activation of 0.009 is rescued to 0.9 and then halved to 0.45. Damping before the rescue
  // would have ended at 0.9.
  GossipRetriever::ScoredNodes hist{{vec_node("h", {1, 0, 0, 0}, 0.01, core::NodeState::HISTORICAL), 0.9}};
  const auto damped = retriever._find_seeds("q", {}, ctx, nullptr, nullptr, &hist);
  EXPECT_TRUE(damped.get("h")->rescued);
  EXPECT_DOUBLE_EQ(damped.get("h")->activation, 0.45);
}

// The homeostasis arm over the real engine: once the fast scale calls for a
// rebalance, seeds of under-represented domains are raised.
TEST_F(RetrieverTest, HomeostasisBoostFromTheRealEngine) {
  GossipRetriever retriever(service);
  RetrievalContext ctx;
  ctx.seed_threshold = 0.3;
  // Builds new nodes on each call, so nothing from an earlier seeding carries over. Two seeds
  // share the domain alpha and one has beta.
  auto seeded = [&] {
    GossipRetriever::ScoredNodes pre;
    for (const auto& [id, domain] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "alpha"}, {"a2", "alpha"}, {"b1", "beta"}}) {
      auto n = vec_node(id, {1, 0, 0, 0});
      n->context.domain = {domain};
      pre.emplace_back(n, 0.8);
    }
    return retriever._find_seeds("q", {}, ctx, nullptr, nullptr, &pre);
  };
  auto engine = std::make_shared<agents::MSTHEngine>(graph, nullptr, std::mt19937_64(2));
  retriever.set_msth_engine(engine);
  // Compared exactly, since without a correction the activation must not be touched at all.
  EXPECT_EQ(seeded().get("b1")->activation, 0.8);  // a new engine calls for nothing

  // All 100 counts lie in one of ten domains, which is as uneven as this distribution can be.
  std::map<std::string, std::int64_t> skewed{{"d0", 100}};
  for (int i = 1; i < 10; ++i) skewed["d" + std::to_string(i)] = 0;
  for (int i = 0; i < 3; ++i) engine->update_fast(skewed);
  const auto corrections = engine->get_corrections();
  ASSERT_TRUE(corrections.contains(HomeostasisScale::FAST));
  // Read from the engine and not fixed here, so the test checks how the retriever uses the
  // magnitude and not how the engine computes it.
  const double magnitude = corrections.at(HomeostasisScale::FAST)["magnitude"].get<double>();
  const auto boosted = seeded();
  EXPECT_EQ(boosted.get("a1")->activation, 0.8);
  // Beta has one seed against alpha's two, so its fraction is 1 - 1/2 = 0.5. Alpha leads with a
  // fraction of 0 and keeps exactly 0.8.
  EXPECT_DOUBLE_EQ(boosted.get("b1")->activation, 0.8 * (1.0 + 0.5 * magnitude * MSTH_DOMAIN_BOOST_MAX));
}

// ---- One hop by hand ------------------------------------------------------------------

class SpreadTest : public RetrieverTest {
 protected:
  // Builds a seed map by hand and skips _find_seeds, so the starting activation is exactly the
  // given number. The node must already be in the fixture's graph.
  ActivationMap seed(const std::string& id, double activation) {
    ActivationMap seeds;
    ActivatedNode e;
    e.node = graph.get_node(id);
    e.activation = activation;
    e.is_seed = true;
    seeds.insert_or_assign(id, e);
    return seeds;
  }
  // Leaves decay as the main factor: one round, no normalisation, no supralinear combination and a
  // threshold that drops nothing. A seed at 1.0 then gives 0.5 to a neighbour over a full edge,
  // and each test switches on the factor it wants to see.
  RetrievalContext plain() {
    RetrievalContext ctx;
    ctx.degree_normalization = false;
    ctx.decay_factor = 0.5;
    ctx.activation_threshold = 0.0;
    ctx.max_iterations = 1;
    ctx.supralinear_enabled = false;
    return ctx;
  }
};

TEST_F(SpreadTest, DegreeNormalisationCausalAndEdgeTypes) {
  // s has degree 4, n has degree 9: the edge s-n scales by 1/6.
  for (const char* id : {"s", "n"}) add(vec_node(id, {1, 0, 0, 0}));
  graph.add_edge(full_edge("sn", "s", "n"), false);
  // The edge to n and these three give s a degree of 4. The edge to s and the eight below give n a
  // degree of 9.
  for (int i = 0; i < 3; ++i) {
    add(vec_node("a" + std::to_string(i), {1, 0, 0, 0}));
    graph.add_edge(full_edge("ea" + std::to_string(i), "s", "a" + std::to_string(i)), false);
  }
  for (int i = 0; i < 8; ++i) {
    add(vec_node("b" + std::to_string(i), {1, 0, 0, 0}));
    graph.add_edge(full_edge("eb" + std::to_string(i), "n", "b" + std::to_string(i)), false);
  }
  auto retriever = make();
  auto ctx = plain();
  ctx.degree_normalization = true;
  auto out = retriever._spread_activation(seed("s", 1.0), graph, ctx);
  // The decay of 0.5 times (4 x 9) to the power -1/2, which is 1/6.
  EXPECT_DOUBLE_EQ(out.activation_map.get("n")->activation, 0.5 / 6.0);
  EXPECT_EQ(out.activation_map.get("n")->hops_from_seed, 1);
  EXPECT_EQ(out.activation_map.get("n")->activation_sources, std::vector<std::string>{"s"});

  // Causal: walking a CAUSAL edge from its target is backward.
  core::MemoryGraph g2;
  g2.add_node(vec_node("cause", {1, 0, 0, 0}), true, false);
  g2.add_node(vec_node("effect", {1, 0, 0, 0}), true, false);
  g2.add_edge(full_edge("c", "cause", "effect", core::RelationshipType::CAUSAL), false);
  // The factor column is what remains after dividing the result by the decay of 0.5.
  struct Case {
    CausalIntent intent;
    const char* from;
    const char* to;
    double factor;
  };
  // The first two rows walk the same edge the same way and differ only in the intent. That shows
  // that the match depends on both the direction and the question.
  const Case cases[] = {{CausalIntent::UPSTREAM, "effect", "cause", 1.5},
                        {CausalIntent::DOWNSTREAM, "effect", "cause", 0.7},
                        {CausalIntent::DOWNSTREAM, "cause", "effect", 1.5},
                        {CausalIntent::NEUTRAL, "cause", "effect", 1.0}};
  for (const auto& c : cases) {
    // Names the starting node in a failure message, since the checks are the same for each row.
    SCOPED_TRACE(c.from);
    auto cctx = plain();
    cctx.causal_intent = c.intent;
    ActivationMap seeds;
    ActivatedNode e;
    e.node = g2.get_node(c.from);
    e.activation = 1.0;
    seeds.insert_or_assign(c.from, e);
    auto r = retriever._spread_activation(seeds, g2, cctx);
    EXPECT_DOUBLE_EQ(r.activation_map.get(c.to)->activation, 0.5 * c.factor);
  }
  auto typed = plain();
  // The key is the relationship type in its written form. The intent is left neutral here, so the
  // type weight acts alone: 0.5 x 1.6 = 0.8.
  typed.edge_type_weights.insert_or_assign("causal", 1.6);
  ActivationMap seeds;
  ActivatedNode e;
  e.node = g2.get_node("cause");
  e.activation = 1.0;
  seeds.insert_or_assign("cause", e);
  EXPECT_DOUBLE_EQ(retriever._spread_activation(seeds, g2, typed).activation_map.get("effect")->activation, 0.8);
}

TEST_F(SpreadTest, GatesPermeabilityRaiseRuleAndColdStart) {
  auto cluster = [&](const std::string& id, std::optional<std::string> parent) {
    auto c = std::make_shared<core::Cluster>();
    c->id = id;
    c->parent_cluster_id = std::move(parent);
    graph.add_cluster(c);
  };
  // The parent is added before its children. c1 and c2 are then siblings, two steps apart through
  // top.
  cluster("top", std::nullopt);
  cluster("c1", "top");
  cluster("c2", "top");
  auto boundary = std::make_shared<core::ClusterBoundary>("c1", "c2");
  boundary->permeability = 0.5;
  graph.add_cluster_boundary(boundary);
  add(vec_node("x", {1, 0, 0, 0}));
  add(vec_node("y", {1, 0, 0, 0}));
  auto edge = full_edge("xy", "x", "y");
  // The nodes themselves belong to no cluster, so the crossing is described on the edge, which is
  // where the spreading loop reads it.
  edge->cross_cluster = true;
  edge->source_cluster_id = "c1";
  edge->target_cluster_id = "c2";
  graph.add_edge(edge, false);
  auto retriever = make();
  auto ctx = plain();
  ctx.phase_gating_enabled = false;  // flat 0.7 x permeability 0.5
  auto out = retriever._spread_activation(seed("x", 1.0), graph, ctx);
  // Decay 0.5, flat dampening 0.7 and permeability 0.5 multiply to 0.175. With gating on, the gate
  // of 0.5 takes the place of the 0.7 and the result is 0.125.
  EXPECT_DOUBLE_EQ(out.activation_map.get("y")->activation, 0.5 * 0.7 * 0.5);
  EXPECT_EQ(out.cross_cluster_spreads, 1);
  ctx.phase_gating_enabled = true;  // siblings: distance 2, gate 0.5, then permeability
  EXPECT_DOUBLE_EQ(retriever._spread_activation(seed("x", 1.0), graph, ctx).activation_map.get("y")->activation,
                   0.5 * 0.5 * 0.5);
  ctx.phase_gates = {};  // an unvalidated copy without gates: the flat dampening
  EXPECT_DOUBLE_EQ(retriever._spread_activation(seed("x", 1.0), graph, ctx).activation_map.get("y")->activation,
                   0.5 * 0.7 * 0.5);

  // The 1.1x rule: y (a seed at 1.0) receives exactly 0.1 from x: no raise.
  auto raise = plain();
  raise.decay_factor = 0.2;
  // Switches off the cross-cluster factors, since the edge between x and y is still marked as
  // crossing.
  raise.cluster_aware = false;
  ActivationMap both = seed("x", 0.5);
  ActivatedNode y;
  y.node = graph.get_node("y");
  y.activation = 1.0;
  both.insert_or_assign("y", y);
  // Both nodes send in the same round from their starting values. x gives y 0.5 x 0.2 = 0.1, and y
  // gives x 1.0 x 0.2 = 0.2.
  auto r = retriever._spread_activation(both, graph, raise);
  EXPECT_EQ(r.activation_map.get("y")->activation, 1.0);
  // x rises from 0.5 to 0.7, well over its limit of 0.55, while y would reach just 1.1, its limit,
  // and stays.
  EXPECT_EQ(r.trace[0].updates, 1);  // x itself is raised by y's 0.2

  // Cold start at 49 and 50 candidates.
  RetrievalContext dflt;
  EXPECT_FALSE(GossipRetriever::_cold_start_ctx(dflt, 49).degree_normalization);
  EXPECT_TRUE(GossipRetriever::_cold_start_ctx(dflt, 50).degree_normalization);
  // Built through create so that the field counts as set by the caller. The value is the same true
  // as in the default context above, and being set is what keeps it on.
  auto explicit_on = RetrievalContext::create(Json{{"degree_normalization", true}});
  EXPECT_TRUE(GossipRetriever::_cold_start_ctx(explicit_on, 10).degree_normalization);
}

TEST_F(SpreadTest, SupralinearRrfAndDemotion) {
  auto c = std::make_shared<core::Cluster>();
  c->id = "k";
  graph.add_cluster(c);
  for (const char* id : {"p", "q", "solo"}) {
    auto n = vec_node(id, {1, 0, 0, 0});
    // p and q share cluster k and can amplify each other. solo stays outside any cluster.
    if (std::string(id) != "solo") n->cluster_id = "k";
    add(n);
  }
  auto retriever = make();
  RetrievalContext ctx;
  // Shared by both calls below, as it is shared by the rounds of one walk.
  std::unordered_map<std::string, std::optional<std::string>> cache;
  auto [total, insights] = retriever._supralinear_combine({{"p", 0.1}, {"q", 0.1}}, graph, ctx, cache);
  // The two contributions add up to 0.2 from one cluster, and raising that sum to the default
  // gamma gives about 0.29 instead of 0.2.
  EXPECT_NEAR(total, 0.2896, 5e-5);
  EXPECT_EQ(insights, 1);
  auto [t2, i2] = retriever._supralinear_combine({{"p", 0.1}, {"q", 0.04}}, graph, ctx, cache);
  // The same two sources, but 0.14 does not pass the insight threshold, so the plain sum comes
  // back and no insight is counted.
  EXPECT_DOUBLE_EQ(t2, 0.14);
  EXPECT_EQ(i2, 0);

  // RRF: gossip rank 0 plus coverage rank 0 is 2/60; a historical
  // coverage-only node at rank 0 scores 1/85 and ranks below 1/60.
  auto g = vec_node("g", {1, 0, 0, 0});
  auto h = vec_node("h", {1, 0, 0, 0}, 1.0, core::NodeState::HISTORICAL);
  auto o = vec_node("o", {1, 0, 0, 0});
  ActivatedNode gr;
  gr.node = g;
  gr.activation = 0.9;
  RetrievalContext fctx;
  // The coverage ranks run from the head of this list: h is 0, g is 1 and o is 2. g adds 1/61 to
  // its 1/60 from the gossip list, and o scores 1/62.
  auto fused = retriever._coverage_union({gr}, {{h, 0.9}, {g, 0.8}, {o, 0.5}}, fctx);
  ASSERT_EQ(fused.fused.size(), 3u);
  EXPECT_EQ(fused.fused[0].node->id, "g");
  EXPECT_EQ(fused.fused[1].node->id, "o");  // 1/61 beats 1/85
  EXPECT_EQ(fused.fused[2].node->id, "h");
  // h and o are missing from the gossip list. g is in both and is not counted.
  EXPECT_EQ(fused.coverage_only, 2);
  EXPECT_EQ(fused.fused[1].activation_sources, std::vector<std::string>{"coverage"});

  // Demotion: a lone HISTORICAL node moves P - 1 places.
  ActivationMap map;
  for (int i = 0; i < 6; ++i) {
    ActivatedNode e;
    e.node = vec_node("r" + std::to_string(i), {1, 0, 0, 0}, 1.0,
                      i == 0 ? core::NodeState::HISTORICAL : core::NodeState::ACTIVE);
    e.node->temporal.consolidated_at = Timestamp::now();  // long-term: no boost
    // The activations fall from 1.0 to 0.5 in steps of 0.1, so the order before demotion is r0 to
    // r5.
    e.activation = 1.0 - 0.1 * i;
    map.insert_or_assign(e.node->id, e);
  }
  RetrievalContext hctx;
  hctx.superseded_rank_penalty = 3;
  // Without trust weighting the activations stay as set, and the order depends on the demotion
  // alone.
  hctx.source_trust_weight = 0.0;
  auto ranked = retriever._harvest_results(map, ActivationMap{}, hctx);
  ASSERT_EQ(ranked.size(), 6u);
  // The keys are 3 for r0, 1 for r1, 2 for r2 and 3 for r3. r0 wins the tie with r3 by its earlier
  // place, so the order starts r1, r2, r0, r3.
  EXPECT_EQ(ranked[2].node->id, "r0");
}

// ---- Entry and finish -------------------------------------------------------------------

class RecallTest : public RetrieverTest {
 protected:
  void SetUp() override {
    RetrieverTest::SetUp();
    service->texts["query"] = {1, 0, 0, 0};
    // The same vector as for "query", so any difference between the two recalls comes from the
    // wording and not from the similarities.
    service->texts["what caused the outage"] = {1, 0, 0, 0};
    add(vec_node("a", {1, 0, 0, 0}));
    add(vec_node("b", {0.9f, 0.1f, 0, 0}));
    add(vec_node("c", {0, 1, 0, 0}));
    graph.add_edge(full_edge("ab", "a", "b"), false);
    graph.add_edge(full_edge("bc", "b", "c"), false);
  }
};

TEST_F(RecallTest, FullRecallRowsAndNoQueryTextInLogs) {
  LogCapture logs;
  auto retriever = make();
  // Taken by the test because the recall reads and changes the graph and expects its caller to
  // hold the mutex.
  std::lock_guard lock(graph.access_mutex());
  // The cast gives the null a definite pointer type for the call, which then runs with the default
  // context.
  auto result = graph.retrieve(std::string("what caused the outage"), retriever, static_cast<const RetrievalContext*>(nullptr));
  ASSERT_EQ(result->nodes.size(), 3u);  // a and b seeded, c reached through b
  EXPECT_EQ(result->iterations_run, static_cast<std::int64_t>(result->activation_trace.size()));
  const Json row = result->nodes[0].to_json();
  // A row of a text recall has 12 fields. A recall that starts from a node gives 9, as checked
  // further down.
  EXPECT_EQ(row.size(), 12u);
  EXPECT_FALSE(row["raw_similarity"].is_null());
  EXPECT_GT(result->seeds_found, 0);
  EXPECT_TRUE(logs.contains("[retrieve] CRT-2 classified causal_intent=upstream pattern=1"));
  // A word of the query stands in for its text here. The classification line just checked reports
  // the intent and a pattern number and leaves the wording out.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("outage"), std::string::npos) << line;
  // The access record raised the returned nodes.
  EXPECT_GT(graph.get_node("a")->temporal.access_count, 0);
}

// Rows that neither the seed search nor a fused ranking scored get their
// similarity from the backfill, each its own node's, whether the query is
// neutral or names a causal intent.
TEST_F(RecallTest, EveryRowReportsItsOwnNodesSimilarity) {
  // For b the cosine is 0.9 / sqrt(0.82) = 0.9939, and (0.9939 + 1) / 2 = 0.9969. c is at a right
  // angle to the query and gets 0.5.
  const std::map<std::string, double> expected = {{"a", 1.0}, {"b", 0.9969}, {"c", 0.5}};
  for (const char* query : {"query", "what caused the outage"}) {
    SCOPED_TRACE(query);
    auto retriever = make();
    std::lock_guard lock(graph.access_mutex());
    auto result = retriever.retrieve(query, graph);
    ASSERT_EQ(result->nodes.size(), 3u);
    for (const auto& row : result->nodes) {
      SCOPED_TRACE(row.node_id);
      // Asserted before the value is read, since reading an empty optional is undefined.
      ASSERT_TRUE(row.raw_similarity.has_value());
      EXPECT_NEAR(*row.raw_similarity, expected.at(row.node_id), 1e-4);
    }
  }
}

TEST_F(RecallTest, FailedBackfillGivesNullSimilarities) {
  LogCapture logs;
  auto retriever = make();
  // The calls are counted from 0, so search 0 finds the seeds and search 1, the backfill, throws.
  service->fail_search_from = 1;  // the seed search works, the backfill fails
  std::lock_guard lock(graph.access_mutex());
  auto result = retriever.retrieve("query", graph);
  ASSERT_FALSE(result->nodes.empty());
  // The recall still returns its rows. An unknown similarity is reported as absent and not as 0,
  // which would read as a real score.
  for (const auto& row : result->nodes) EXPECT_FALSE(row.raw_similarity.has_value());
  int errors = 0;
  for (const auto& rec : logs.records()) {
    if (rec.level == "ERROR" && rec.message.find("raw-similarity backfill FAILED") != std::string::npos) ++errors;
  }
  // One failed backfill logs one error, not one per row.
  EXPECT_EQ(errors, 1);
}

TEST_F(RecallTest, RetrievalCacheHitFailedEmbedAndAuxSeeds) {
  // Time stands under the test's control, so no entry can expire because the test runs slowly.
  FakeClock clock;
  auto cache = std::make_shared<RetrievalCache>(64, 0.88, 300.0, &clock);
  auto retriever = make();
  retriever.set_retrieval_cache(cache);
  std::lock_guard lock(graph.access_mutex());
  auto first = retriever.retrieve("query", graph);
  EXPECT_EQ(cache->size(), 1u);
  // Cleared so that the check below sees just the calls of the second recall.
  service->calls.clear();
  auto second = retriever.retrieve("query", graph);
  EXPECT_EQ(second, first);  // the stored record itself
  // A hit still embeds the query, because the vector is needed for the lookup, but it makes no
  // search.
  EXPECT_EQ(service->calls, std::vector<std::string>{"embed"});

  // A hit naming a node that is no longer retrievable is a miss.
  graph.transition_node_state("a", core::NodeState::RETRACTED);
  auto third = retriever.retrieve("query", graph);
  EXPECT_NE(third, first);
  for (const auto& row : third->nodes) EXPECT_NE(row.node_id, "a");

  // A failed embed stores nothing.
  cache->invalidate();
  service->fail_embed = true;
  // A failing embed does not fail the recall, which goes on without the cache.
  auto fourth = retriever.retrieve("query", graph);
  EXPECT_EQ(cache->size(), 0u);
  service->fail_embed = false;

  // Aux seeds bypass the cache both ways.
  RetrievalContext aux;
  // The optional has to hold a map before a seed can be put into it.
  aux.aux_seeds = WeightMap{};
  aux.aux_seeds->insert_or_assign("c", 0.4);
  service->calls.clear();
  auto fifth = retriever.retrieve("query", graph, &aux);
  EXPECT_EQ(cache->size(), 0u);
  // Even the embedding is skipped, as the vector would serve just the cache lookup.
  EXPECT_EQ(std::count(service->calls.begin(), service->calls.end(), "embed"), 0);
}

TEST_F(RecallTest, WindowBoostsAndRetractedNeighbourLeftOut) {
  // 30 extra nodes all linked to a; window 20.
  for (int i = 0; i < 30; ++i) {
    const std::string id = "w" + std::to_string(i);
    // These nodes carry the query's own vector and so match it at 1.0. They become seeds by
    // similarity, without needing an edge.
    add(vec_node(id, {1, 0, 0, 0}));
  }
  // Its vector matches perfectly and it neighbours the best seed, so both the seed search and the
  // spreading have a reason to bring it in. Its state alone keeps it out.
  add(vec_node("gone", {1, 0, 0, 0}, 1.0, core::NodeState::RETRACTED));
  graph.add_edge(full_edge("ag", "a", "gone"), false);
  auto retriever = make();
  RetrievalContext ctx;
  // Room for all 33 live nodes, so the cut to 20 comes from max_results and not from seeding.
  ctx.seed_count = 40;
  ctx.max_results = 20;
  std::lock_guard lock(graph.access_mutex());
  const double before = graph.get_node("w0")->accessibility;
  graph.get_node("w0")->accessibility = 0.5;
  auto result = retriever.retrieve("query", graph, &ctx);
  EXPECT_EQ(result->nodes.size(), 20u);
  // Counts the nodes activated before the cut, which is why it can exceed the 20 returned rows.
  EXPECT_GE(result->total_activated, 30);
  for (const auto& row : result->nodes) EXPECT_NE(row.node_id, "gone");
  (void)before;
}

TEST_F(RecallTest, NoCandidatesAndNodeStartedRecall) {
  core::MemoryGraph empty;
  auto retriever = make();
  auto none = retriever.retrieve("query", empty);
  EXPECT_TRUE(none->nodes.empty());
  // The query is embedded even if there is nothing to search, and the result says so.
  EXPECT_TRUE(none->query_embedding_generated);

  std::lock_guard lock(graph.access_mutex());
  // Starts from the node itself and takes the place of a query: one seed, no embedding, and a
  // label made from the node's id.
  auto related = retriever.retrieve_from_node("a", graph);
  EXPECT_EQ(related->query, "node:a");
  EXPECT_FALSE(related->query_embedding_generated);
  EXPECT_EQ(related->seeds_found, 1);
  ASSERT_FALSE(related->nodes.empty());
  for (const auto& row : related->nodes) {
    // The starting node is left out of its own related nodes.
    EXPECT_NE(row.node_id, "a");
    EXPECT_EQ(row.to_json().size(), 9u);
  }
  // An unknown id gives a result without seeds and no exception.
  auto missing = retriever.retrieve_from_node("zz", graph);
  EXPECT_EQ(missing->seeds_found, 0);
}

TEST_F(RecallTest, LearningStatusAndFactory) {
  auto retriever = make();
  const Json fresh = retriever.get_learning_status();
  EXPECT_EQ(fresh["total_steps"], 0);
  // Before the first recorded step the rate is 1.0, so a new session does not look exhausted.
  EXPECT_EQ(fresh["rate"].get<double>(), 1.0);
  // Written as the same expression as in the method, so exact comparison holds. The value is 0.25.
  EXPECT_EQ(GossipRetriever::_compute_understanding_from_iteration(10, 60), std::min(1.0, 0.15 * (10.0 / 60.0) * 10));
  // 0.6 x 50/100 + 0.4 x 0.8 = 0.62. The same number is then used as a volume that ends a walk,
  // while 0.38 lets it go on.
  EXPECT_DOUBLE_EQ(retriever._compute_retrieval_volume(50, 100, 0.8), 0.62);
  RetrievalContext ctx;
  EXPECT_FALSE(retriever._should_continue_retrieving(0.62, ctx));
  EXPECT_TRUE(retriever._should_continue_retrieving(0.38, ctx));
  // Asking for the adaptive policy where none can be provided throws at creation and does not
  // yield a retriever without one.
  EXPECT_THROW(create_gossip_retriever(service, true), AdaptivePolicyUnavailableError);
  EXPECT_NE(create_gossip_retriever(service, false), nullptr);
}

TEST_F(RecallTest, DomainScopeSeedsOnlyFromTheScope) {
  LogCapture logs;
  auto retriever = make();
  std::lock_guard lock(graph.access_mutex());
  RetrievalContext scoped;
  // The unknown id is dropped, which leaves the single candidate named in the log line below.
  scoped.domain_scope_node_ids = std::set<std::string>{"c", "no-such-node"};
  auto result = retriever.retrieve("query", graph, &scoped);
  EXPECT_TRUE(result->domain_scoped_seeds);
  EXPECT_TRUE(logs.contains("RV-1: Domain-scoped seeding with 1 candidates (full graph: 3)"));
  for (const auto& row : result->nodes) {
    // The scope limits the seeds and not the spread, so rows from outside it are allowed as long
    // as they are not seeds.
    if (row.is_seed) {
      EXPECT_EQ(row.node_id, "c");
    }
  }
  RetrievalContext outside;
  outside.domain_scope_node_ids = std::set<std::string>{"no-such-node"};
  // A scope that names no existing node falls back to the whole graph, and the flag then reports
  // that no scoping took place.
  EXPECT_FALSE(retriever.retrieve("query", graph, &outside)->domain_scoped_seeds);
  EXPECT_TRUE(logs.contains("RV-1: Domain scope empty, falling back to global (3 candidates)"));
}

// A retriever whose lexical arm answers a fixed list, or fails.
class FixedLexicalRetriever : public GossipRetriever {
 public:
  using GossipRetriever::GossipRetriever;
  std::vector<std::string> ids;
  bool fail = false;

 protected:
  std::vector<std::string> lexical_ids(core::MemoryGraph&, const std::string&, std::int64_t) override {
    if (fail) throw StateError("index broken");
    return ids;
  }
};

TEST_F(RecallTest, CoverageFusionWithTheLexicalChannel) {
  add(vec_node("lex", {-1, 0, 0, 0}));  // similarity 0.0: found only lexically
  LogCapture logs;
  FixedLexicalRetriever retriever(service);
  // The unknown id cannot be resolved to a node, so two lexical candidates remain of the three
  // ids.
  retriever.ids = {"lex", "no-such-node", "a"};
  RetrievalContext ctx;
  ctx.coverage_harvest = true;
  std::lock_guard lock(graph.access_mutex());
  auto fused = retriever.retrieve("query", graph, &ctx);
  EXPECT_TRUE(fused->coverage_harvest_applied);
  EXPECT_TRUE(fused->lexical_channel_applied);
  EXPECT_EQ(fused->lexical_only_added, 0);  // the coverage list already ranks every candidate
  EXPECT_TRUE(logs.contains("[retrieve] lexical channel: 2 BM25 candidates (limit 20)"));

  retriever.fail = true;
  // A failing lexical channel is logged as an error and left out, while the coverage fusion is
  // still applied.
  auto soft = retriever.retrieve("query", graph, &ctx);
  EXPECT_FALSE(soft->lexical_channel_applied);
  EXPECT_TRUE(soft->coverage_harvest_applied);
  bool error_logged = false;
  for (const auto& rec : logs.records()) {
    if (rec.level == "ERROR" && rec.message.find("lexical channel FAILED") != std::string::npos) error_logged = true;
  }
  EXPECT_TRUE(error_logged);

  // The real BM25 arm over this graph runs without failing the recall.
  service->texts["content"] = {0, 0, 1, 0};
  GossipRetriever real(service);
  auto with_bm25 = real.retrieve("content", graph, &ctx);
  EXPECT_TRUE(with_bm25->coverage_harvest_applied);
}

// The graph's projection layer with an activation cache.
class FakeProjection : public core::ProjectionHooks, public ProjectionActivationCache {
 public:
  std::map<std::string, RetrievalResultPtr> stored;
  // Counted on hits and misses alike, so a test can show that a recall did not ask at all.
  int lookups = 0;
  void on_node_added(const std::shared_ptr<core::MemoryNode>&) override {}
  void on_node_removed(const std::string&, const std::shared_ptr<core::MemoryNode>&) override {}
  void on_node_full_remove(const std::string&) override {}
  void reset_read_models() override {}
  RetrievalResultPtr get_cached_activation(const std::string& key) override {
    ++lookups;
    auto it = stored.find(key);
    // Null is the answer for a miss.
    return it == stored.end() ? nullptr : it->second;
  }
  void cache_activation(const std::string& key, RetrievalResultPtr result) override { stored[key] = result; }
};

TEST_F(RecallTest, ProjectionCacheHitReturnsTheStoredRecord) {
  auto layer = std::make_shared<FakeProjection>();
  graph.set_projection_layer(layer);
  auto retriever = make();
  std::lock_guard lock(graph.access_mutex());
  auto first = retriever.retrieve("query", graph);
  ASSERT_EQ(layer->stored.size(), 1u);
  const std::string key = layer->stored.begin()->first;
  EXPECT_EQ(key.size(), 16u);
  // The key is the first 16 hex digits of a SHA-256 over the query, a zero byte and the shape of
  // the context. The zero byte marks where the query ends, and a change in the context's shape
  // gives another key.
  EXPECT_EQ(key, sha256_hex(std::string("query") + std::string(1, '\0') + context_shape_key(RetrievalContext())).substr(0, 16));
  service->calls.clear();
  auto second = retriever.retrieve("query", graph);
  // Compares pointers: the stored record comes back, not an equal copy. Unlike a hit in the
  // retrieval cache, this one does not even embed the query.
  EXPECT_EQ(second, first);
  EXPECT_TRUE(service->calls.empty());  // no seed search, no backfill
  // Aux seeds: the layer is neither asked nor written.
  RetrievalContext aux;
  aux.aux_seeds = WeightMap{};
  aux.aux_seeds->insert_or_assign("c", 0.4);
  const int lookups = layer->lookups;
  retriever.retrieve("query", graph, &aux);
  // Extra seeds change the outcome but are not what the entry was stored for, so neither a lookup
  // nor a store may happen.
  EXPECT_EQ(layer->lookups, lookups);
  EXPECT_EQ(layer->stored.size(), 1u);
}

TEST_F(RecallTest, AccessibilityBoostsRescuedAndOrdinary) {
  graph.get_node("a")->accessibility = 0.05;  // similarity 1.0 x 0.05: rescued
  // At similarity 0.997 the activation is about 0.5, well above the threshold, so b is an ordinary
  // result that is strengthened and not restored.
  graph.get_node("b")->accessibility = 0.5;
  auto retriever = make();
  std::lock_guard lock(graph.access_mutex());
  auto result = retriever.retrieve("query", graph);
  EXPECT_EQ(result->rescued_count, 1);
  // Restore (0.3) or strengthen amount (0.05), then the access record (0.1).
  EXPECT_DOUBLE_EQ(graph.get_node("a")->accessibility, 0.05 + 0.3 + 0.1);
  EXPECT_DOUBLE_EQ(graph.get_node("b")->accessibility, 0.5 + 0.05 + 0.1);

  // A single returned record: only a rescued node is restored.
  core::MemoryGraph lone;
  lone.add_node(vec_node("solo", {1, 0, 0, 0}, 0.5), true, false);
  std::lock_guard lone_lock(lone.access_mutex());
  auto one = retriever.retrieve("query", lone);
  ASSERT_EQ(one->nodes.size(), 1u);
  // Strengthening works on pairs of returned nodes. A lone node has no partner, so the access
  // record's 0.1 is its one gain.
  EXPECT_EQ(one->edges_strengthened, 0);
  EXPECT_DOUBLE_EQ(lone.get_node("solo")->accessibility, 0.5 + 0.1);
}

// A seed that the node map holds as a stub is paged in before its row and
// boost are made: the row reports the stored provenance, not the stub's
// placeholder, and the boost lands on the full record the map now holds.
TEST_F(RecallTest, StubSeedsArePagedInBeforeRowsAndBoosts) {
  auto storage = std::make_shared<vorna::testing::FakeGraphStorage>();
  graph.set_graph_storage(storage);
  auto full = vec_node("stub", {1, 0, 0, 0}, 0.5);
  // Differs from what the stub carries, so a row that says "user" must come from the stored
  // record.
  full->provenance.origin_type = core::OriginType::USER;
  storage->nodes["stub"] = full;
  auto stub = core::graph_testing::make_stub("stub");
  // The fake search passes over nodes without a vector, so the stub needs its own to become a
  // seed.
  stub->content_embedding = std::vector<float>{1, 0, 0, 0};
  stub->accessibility = 0.5;
  add(stub);
  auto retriever = make();
  std::lock_guard lock(graph.access_mutex());
  auto result = retriever.retrieve("query", graph);
  const ResultRow* row = nullptr;
  for (const auto& r : result->nodes) {
    if (r.node_id == "stub") row = &r;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->origin_type, "user");
  EXPECT_EQ(row->content, "content of stub");
  // Looks at what the map itself holds after the recall. The boost must be on this object, since
  // raising a separate copy would be lost.
  auto held = graph.node_map().get_raw("stub");
  EXPECT_TRUE(held->_materialized);
  EXPECT_GT(held->accessibility, 0.5);
}

// Recalls under the graph mutex while other threads swap arms, detect hubs
// (holding the graph mutex, as previews read the graph) and read the status
// and the learning status. Run under ThreadSanitizer.
TEST_F(RecallTest, ConcurrentRecallsArmsAndHubDetection) {
  // One retriever is shared by all threads, since the swapping of its arms during recalls is what
  // is tested.
  auto retriever = std::make_shared<GossipRetriever>(service);
  auto tracker = std::make_shared<retrieval::HubnessTracker>(&graph, 200, 1.0, 0.2, 50, 5, 0.0);
  auto cache = std::make_shared<RetrievalCache>();
  auto kernel = SpreadKernel::build(graph, 0.3, 0.7, true);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        // Taken anew on each pass, so the recalls take turns with the hub detection instead of
        // holding it off to the end.
        std::lock_guard lock(graph.access_mutex());
        auto result = retriever->retrieve("query", graph);
        EXPECT_FALSE(result->nodes.empty());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Runs without the graph mutex. On even passes the kernel is installed without a tracker, on
      // odd ones the tracker without a kernel, so recalls meet both kinds of walk. The cache
      // changes in a rhythm of three to mix with either.
      retriever->set_hubness_tracker(i % 2 ? tracker : nullptr);
      retriever->set_retrieval_cache(i % 3 ? cache : nullptr);
      retriever->set_spread_kernel(i % 2 ? nullptr : kernel);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      {
        std::lock_guard lock(graph.access_mutex());
        tracker->detect_hubs(true);
      }
      (void)tracker->get_status();
      (void)retriever->get_learning_status();
      (void)cache->stats();
    }
  });
  // The recall threads end by themselves and are joined first. The other two loop until stop is
  // set, so joining them earlier would wait forever.
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  // 80 recalls have recorded progress, yet the history stays bounded.
  EXPECT_LE(retriever->learning_monitor().to_dict()["history"].size(), 15u);
}


// ---- Under a shared hold -----------------------------------------------------------------

// The graph of RecallTest, with a stored memory the node map holds as a
// stub: "stub" is seeded by the query, "far" is reached only by spreading
// from b. `touched` gives the stub an access not yet flushed, so its stored
// record is not all there is.
void add_stubbed(core::MemoryGraph& graph, const std::shared_ptr<vorna::testing::FakeGraphStorage>& storage,
                 const std::string& which, bool touched) {
  // The storage is attached before any stub is added, so that the stub has a place to be loaded
  // from.
  graph.set_graph_storage(storage);
  graph.add_node(vec_node("a", {1, 0, 0, 0}), true, false);
  graph.add_node(vec_node("b", {0.9f, 0.1f, 0, 0}), true, false);
  graph.add_node(vec_node("c", {0, 1, 0, 0}), true, false);
  graph.add_edge(full_edge("ab", "a", "b"), false);
  graph.add_edge(full_edge("bc", "b", "c"), false);
  if (which.empty()) return;
  // The vector of "stub" lies close to the query's, while that of "far" is at a right angle to it
  // and scores just 0.5.
  const std::vector<float> vector = which == "stub" ? std::vector<float>{0.95f, 0.05f, 0, 0} : std::vector<float>{0, 0, 1, 0};
  auto full = vec_node(which, vector, 0.5);
  full->provenance.origin_type = core::OriginType::USER;
  // The full record goes to the store and the stub to the graph. Both have accessibility 0.5, so
  // paging in does not change the number.
  storage->nodes[which] = full;
  auto stub = core::graph_testing::make_stub(which);
  stub->content_embedding = vector;
  stub->accessibility = 0.5;
  graph.add_node(stub, true, false);
  if (which == "far") graph.add_edge(full_edge("bf", "b", "far"), false);
  graph.clear_pending_changes();  // as written to the store
  // Sets the value it already has, so the visible state stays the same while a change is left
  // pending.
  if (touched) graph.update_node_accessibility(which, 0.5);
}

// What the graph holds of each node that matters to a recall.
std::string graph_state(const core::MemoryGraph& graph) {
  std::string out = "materialized=" + std::to_string(graph.materialized_count()) +
                    " pending=" + std::to_string(graph.pending_access_counter_count());
  for (const char* id : {"a", "b", "c", "stub", "far"}) {
    const auto node = graph.peek_node(id);
    if (!node) continue;
    out += std::string(" ") + id + ":" + std::to_string(node->accessibility) + "/" +
           std::to_string(node->temporal.access_count) + "/" + (node->_materialized ? "full" : "stub");
  }
  return out;
}

// Joins the complete rows in order, so one comparison covers fields, values and ranking.
std::string rows_of(const RetrievalResult& result) {
  std::string out;
  for (const auto& row : result.nodes) {
    out += json_dump(row.to_json()) + " ";
  }
  return out;
}

// A recall whose caller holds the graph mutex shared answers as one under
// the exclusive hold and leaves the graph as that one does, and nothing it
// changes is changed before it asks for the exclusive hold, once: the
// stubs it meets (seeded, or reached by spreading) are read beside and
// paged in at the hand-over. A stub with an access pending falls back to
// the exclusive path from the start.
TEST_F(RecallTest, ARecallUnderASharedHoldAnswersAsUnderTheExclusiveOne) {
  struct Case {
    const char* name;
    std::string stub;
    bool touched;
  };
  const Case cases[] = {
      {"every node paged in", "", false},
      {"a stub among the seeds", "stub", false},
      {"a stub reached by spreading", "far", false},
      {"a stub with an access pending", "stub", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each side has its own store, graph and retriever, so neither recall can see or warm up
    // anything for the other.
    auto exclusive_store = std::make_shared<vorna::testing::FakeGraphStorage>();
    core::MemoryGraph exclusive_graph;
    add_stubbed(exclusive_graph, exclusive_store, c.stub, c.touched);
    auto shared_store = std::make_shared<vorna::testing::FakeGraphStorage>();
    core::MemoryGraph shared_graph;
    add_stubbed(shared_graph, shared_store, c.stub, c.touched);

    GossipRetriever exclusive_retriever(service);
    RetrievalResultPtr expected;
    {
      std::lock_guard lock(exclusive_graph.access_mutex());
      // These inputs are built as on the shared side but without an exclusive callback, as the
      // caller already holds the mutex exclusively.
      expected = exclusive_retriever.retrieve("query", exclusive_graph, nullptr,
                                              GossipRetriever::recall_inputs("query", nullptr));
    }

    GossipRetriever shared_retriever(service);
    const std::string before = graph_state(shared_graph);
    auto inputs = GossipRetriever::recall_inputs("query", nullptr);
    std::shared_lock shared(shared_graph.access_mutex());
    // Declared outside the callback so that the hold outlives it. The recall makes its changes
    // after the callback returns, and these need the mutex until retrieve ends.
    std::unique_lock<SharedRecursiveMutex> exclusive;
    int trades = 0;
    std::string at_trade;
    std::size_t loads_at_trade = 0;
    // Called when the recall is about to change the graph. State and load count are noted first,
    // while the shared hold still keeps writers out.
    inputs.exclusive = [&] {
      ++trades;
      at_trade = graph_state(shared_graph);
      loads_at_trade = shared_store->load_calls();
      // The shared hold must go before the exclusive one is requested, as a thread waiting for
      // exclusive access while holding its own shared lock would wait for itself.
      shared.unlock();
      exclusive = std::unique_lock(shared_graph.access_mutex());
    };
    const RetrievalResultPtr got = shared_retriever.retrieve("query", shared_graph, nullptr, inputs);
    // Exactly one hand-over is expected, also in the case without stubs, since each recall records
    // accesses and boosts.
    EXPECT_EQ(trades, 1);
    // Nothing the recall did up to the hand-over may show in the graph.
    EXPECT_EQ(at_trade, before);
    EXPECT_TRUE(exclusive.owns_lock());
    EXPECT_EQ(rows_of(*got), rows_of(*expected));
    EXPECT_EQ(got->edges_strengthened, expected->edges_strengthened);
    EXPECT_EQ(graph_state(shared_graph), graph_state(exclusive_graph));
    // The learning progress must be recorded as often as under the exclusive hold, neither lost at
    // the hand-over nor written twice.
    EXPECT_EQ(shared_retriever.learning_monitor().to_dict()["history"].size(),
              exclusive_retriever.learning_monitor().to_dict()["history"].size());
    if (!c.stub.empty() && !c.touched) {
      // Read beside, in one batch, and installed rather than read again.
      EXPECT_EQ(loads_at_trade, 1u);
      EXPECT_EQ(shared_store->load_calls(), 1u);
    } else if (c.touched) {
      // Traded before anything was read.
      EXPECT_EQ(loads_at_trade, 0u);
    }
  }
}

// Two recalls whose callers hold the graph mutex shared are inside their
// walks at once: each one's seed search waits, for a bounded time, until
// the other's has begun. Run under ThreadSanitizer.
TEST_F(RecallTest, RecallsUnderSharedHoldsWalkTogether) {
  // Makes each of the first two searches wait for the other. If the recalls ran one after the
  // other, the first would find no partner within the time limit, and the test would fail but not
  // hang.
  class MeetingEmbeddings final : public FakeEmbeddings {
   public:
    ScoredNodes search_by_text(const std::string& query, std::span<const NodePtr> candidates, std::int64_t top_k,
                               double threshold, const embeddings::IdSetView* candidate_ids,
                               const core::NodeMap* node_lookup) override {
      {
        std::unique_lock lock(mutex);
        // Only the first two searches take part. Later ones, such as a backfill, go straight on.
        if (++arrived <= 2) {
          // The wait stands on the left of the && so that it takes place even if met_all is
          // already false. It releases the mutex while waiting, which is what lets the second
          // search in.
          met_all = meeting.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= 2; }) && met_all;
          meeting.notify_all();
        }
      }
      // The base class writes its call log and counter without a lock, so the actual searches are
      // run one at a time once both have met.
      std::lock_guard lock(mutex);
      return FakeEmbeddings::search_by_text(query, candidates, top_k, threshold, candidate_ids, node_lookup);
    }
    std::mutex mutex;
    std::condition_variable meeting;
    int arrived = 0;
    bool met_all = true;
  };
  auto meeting = std::make_shared<MeetingEmbeddings>();
  // Copied because SetUp registered the query vectors with the fixture's own service, which this
  // retriever does not use.
  meeting->texts = service->texts;
  auto retriever = std::make_shared<GossipRetriever>(meeting);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      auto inputs = GossipRetriever::recall_inputs("query", nullptr);
      // Each thread has its own shared hold, its own exclusive lock and its own inputs, so a
      // hand-over in one does not release the other's.
      std::shared_lock shared(graph.access_mutex());
      std::unique_lock<SharedRecursiveMutex> exclusive;
      inputs.exclusive = [&] {
        // Released before asking for the exclusive hold. If both threads kept their shared holds
        // while asking, each would wait for the other.
        shared.unlock();
        exclusive = std::unique_lock(graph.access_mutex());
      };
      auto result = retriever->retrieve("query", graph, nullptr, inputs);
      EXPECT_FALSE(result->nodes.empty());
    });
  }
  for (auto& t : threads) t.join();
  // Read after the joins, so no lock is needed.
  EXPECT_TRUE(meeting->met_all);
}

// ---- Over the embedding service ------------------------------------------------------

// A host whose nodes carry their own vectors while the service's matrix is
// empty (as over a JSON store): the service scans the candidate nodes, so
// the recall must hand them over rather than only their ids.
TEST(RetrieverOverServiceTest, SeedsFromTheNodesOwnVectorsWhenTheMatrixIsEmpty) {
  std::shared_ptr<embeddings::EmbeddingService> service =
      embeddings::create_embedding_service("mock", "test-model", {.dimension = 16});
  core::MemoryGraph graph;
  std::vector<NodePtr> nodes;
  for (const char* text : {"the heron nests by the old mill", "tide tables for the northern harbour",
                           "a recipe for rye bread"}) {
    // The third letter of each text makes the id: n-e, n-d and n-r. A new text needs another third
    // letter, or two nodes would share an id.
    auto node = make_node(std::string("n-") + text[2], text);
    // Calls the provider directly, so the vector ends up on the node alone and the service's
    // matrix stays empty, as asserted below.
    const auto vector = service->provider.embed(text);
    node->content_embedding = std::vector<float>(vector.begin(), vector.end());
    graph.add_node(node, true, false);
    nodes.push_back(node);
  }
  // A retracted node in a domain scope is no candidate either.
  auto retracted = make_node("gone", "the heron nests by the old mill, retracted", core::NodeState::RETRACTED);
  // Shares the best match's vector, so it would tie for first place if a retracted node were let
  // in.
  retracted->content_embedding = nodes[0]->content_embedding;
  graph.add_node(retracted, true, false);
  ASSERT_EQ(service->embedding_matrix().count(), 0u);
  // Establishes first that the service finds the right node when given the nodes themselves. A
  // failure further down then points at how the recall passes its candidates.
  const auto direct = service->search_by_text("the heron nests by the old mill", nodes, 1);
  ASSERT_EQ(direct.size(), 1u);
  ASSERT_EQ(direct[0].first->id, nodes[0]->id);

  GossipRetriever retriever(std::make_shared<EmbeddingServiceAdapter>(*service));
  RetrievalContext scoped;
  scoped.domain_scope_node_ids = std::set<std::string>{nodes[0]->id, nodes[1]->id, "gone"};
  // The null context takes the candidates from the whole graph, the other from a scope that also
  // names the retracted node. Both must hand over nodes and leave the retracted one out.
  const RetrievalContext* contexts[] = {nullptr, &scoped};
  for (const RetrievalContext* ctx : contexts) {
    SCOPED_TRACE(ctx ? "domain scope" : "whole graph");
    std::lock_guard lock(graph.access_mutex());
    const auto result = retriever.retrieve("the heron nests by the old mill", graph, ctx);
    ASSERT_FALSE(result->nodes.empty());
    EXPECT_EQ(result->nodes[0].node_id, nodes[0]->id);
    EXPECT_GT(result->seeds_found, 0);
    for (const auto& row : result->nodes) EXPECT_NE(row.node_id, "gone");
  }
}

}  // namespace
}  // namespace vorna::retrieval
