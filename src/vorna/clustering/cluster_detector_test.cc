/*
 * Checks the cluster detector by running its steps one at a time on small hand-built graphs, and
 * also as whole passes through detect(), auto_cluster and incremental_update. A peer struct opens
 * the detector's private maps and steps, and a fixture builds nodes and edges or plants ready-made
 * clusters straight in those maps, so a step can run without the steps before it. Expected values
 * depend on insertion order: nodes, edges and clusters are added in a fixed order because ties go
 * to whichever came first. Cluster ids vary from run to run, so whole passes are compared by
 * membership, name or count.
 */
#include "vorna/clustering/cluster_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "vorna/base/error.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_collaborators.h"
#include "vorna/core/graph_test_support.h"

namespace vorna::clustering {

// Reaches the detector's internal steps and maps.
struct ClusterDetectorTestPeer {
  // The three map accessors return references, so a test's inserts land in the detector's own
  // working state. The step wrappers further down return by value.
  static auto& clusters(ClusterDetector& d) { return d._clusters; }
  static auto& node_to_cluster(ClusterDetector& d) { return d._node_to_cluster; }
  static auto& boundaries(ClusterDetector& d) { return d._boundaries; }
  static auto communities(ClusterDetector& d) { return d._detect_communities(); }
  static auto components(ClusterDetector& d) { return d._detect_connected_components(); }
  static auto create(ClusterDetector& d, const Community& c, std::int64_t i) {
    return d._create_cluster_from_community(c, i);
  }
  static auto name(ClusterDetector& d, const Community& c, std::int64_t i) { return d._generate_cluster_name(c, i); }
  static auto tags(ClusterDetector& d, const Community& c) { return d._extract_domain_tags(c); }
  static auto key_terms(ClusterDetector& d, const Community& c) { return d._extract_key_terms(c); }
  static auto centroid(ClusterDetector& d, const Community& c) { return d._find_centroid(c); }
  static void statistics(ClusterDetector& d) { d._calculate_statistics(); }
  static auto depth(ClusterDetector& d, const std::string& id) { return d._calculate_depth(id); }
  static void gateways(ClusterDetector& d) { d._identify_gateways(); }
  static void boundaries_step(ClusterDetector& d) { d._create_boundaries(); }
  static void hierarchy(ClusterDetector& d) { d._detect_hierarchy(); }
  static void apply(ClusterDetector& d) { d._apply_to_graph(); }
  // The hook runs inside the protected region of an algorithm, so the throw is swallowed there and
  // the connected components come back instead of an error.
  static void fail_algorithms(ClusterDetector& d) {
    d._before_algorithm_for_tests = [](DetectionAlgorithm) { throw StateError("algorithm unavailable"); };
  }
  // Replaces the draw of the raw id, not the finished one: the detector still adds its prefix and
  // cuts the draw, so "cccccccc-2222" ends up as "cluster_cccccccc".
  static void id_source(ClusterDetector& d, std::function<std::string()> source) {
    d._id_source_for_tests = std::move(source);
  }
};

namespace {

using core::ClusterLevel;
using core::MemoryGraph;
using core::graph_testing::make_edge;
using core::graph_testing::make_node;
using Peer = ClusterDetectorTestPeer;

// Sorted members of each community, sorted: a partition compared without
// regard to order.
std::set<std::set<std::string>> partition(const std::vector<Community>& communities) {
  // Sets also collapse a member listed twice, so this comparison can't notice duplicates; tests
  // that care about order or repetition compare the vectors directly.
  std::set<std::set<std::string>> out;
  for (const auto& c : communities) out.emplace(c.begin(), c.end());
  return out;
}

// "cluster_" followed by 8 lower-case hexadecimal digits.
bool is_cluster_id(const std::string& id) {
  // 16 is the 8 characters of the prefix plus 8 digits. The size test comes first, which keeps
  // begin() + 8 inside the string on the next line.
  if (id.size() != 16 || id.rfind("cluster_", 0) != 0) return false;
  return std::all_of(id.begin() + 8, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Each test gets a new instance, so the graph starts empty and edge numbering restarts at e1.
// Detectors are made by the tests themselves and refer to this graph, which outlives them as a
// fixture member.
class GraphFixture : public ::testing::Test {
 protected:
  MemoryGraph graph;
  // Numbers the edge ids. Because the id does not depend on the endpoints, linking the same pair
  // several times gives separate parallel edges.
  int _edges = 0;

  // The default text contains the id, so each node's content is different; deduplication is
  // skipped as well, so similar texts can't merge nodes a test counts on.
  void node(const std::string& id, std::vector<std::string> domains = {}, const std::string& content = "") {
    graph.add_node(make_node(id, content.empty() ? "memory " + id : content, core::NodeState::ACTIVE,
                             std::move(domains)),
                   /*skip_dedup=*/true);
  }
  void link(const std::string& a, const std::string& b) {
    graph.add_edge(make_edge("e" + std::to_string(++_edges), a, b));
  }
  // Two triangles a-b-c and d-e-f joined by the edge c-d.
  void two_triangles() {
    // The insertion order fixes the vertex order, which later decides the order of communities,
    // the "_0" and "_1" in names, and which equally linked member becomes the centroid.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) node(id);
    link("a", "b");
    link("b", "c");
    link("c", "a");
    link("d", "e");
    link("e", "f");
    link("f", "d");
    link("c", "d");
  }
  // A cluster held by the detector with the given members and size.
  core::ClusterPtr put_cluster(ClusterDetector& d, const std::string& id, std::vector<std::string> members,
                               std::optional<std::int64_t> node_count = std::nullopt,
                               ClusterLevel level = ClusterLevel::TOPIC) {
    // Plants a cluster in the detector's maps only; the graph learns nothing of it until a
    // write-back. Members need not exist as nodes: a name may be a ghost or the id of another
    // cluster, which makes that cluster a child. Putting a node in a second cluster moves its
    // assignment to the later one, while the first cluster still lists it.
    auto cluster = std::make_shared<core::Cluster>();
    cluster->id = id;
    cluster->level = level;
    // A given node_count overrides the real member count, so size-based scores can be tested
    // without creating that many nodes. The default, like the assignments below, must be taken
    // before members is moved into child_ids, or it would see an emptied vector.
    cluster->node_count = node_count.value_or(static_cast<std::int64_t>(members.size()));
    for (const auto& m : members) Peer::node_to_cluster(d).insert_or_assign(m, id);
    cluster->child_ids = std::move(members);
    Peer::clusters(d).insert_or_assign(id, cluster);
    return cluster;
  }
};

// ---- Communities ----------------------------------------------------------------------------

TEST_F(GraphFixture, TwoTrianglesAreTwoCommunitiesAndOneComponent) {
  // Splitting at the bridge c-d is the better partition by modularity: with 7 edges, each triangle
  // has 3 inner edges and a degree sum of 7 out of 14, giving 2 * (3/7 - 1/4) = 5/14, against 0
  // for one community of six.
  two_triangles();
  const std::set<std::set<std::string>> expected = {{"a", "b", "c"}, {"d", "e", "f"}};
  for (auto algorithm : {DetectionAlgorithm::LOUVAIN, DetectionAlgorithm::GREEDY_MODULARITY,
                         DetectionAlgorithm::LABEL_PROPAGATION}) {
    SCOPED_TRACE(std::string(core::to_string(algorithm)));
    ClusterDetectorConfig config;
    config.algorithm = algorithm;
    ClusterDetector detector(graph, &config);
    const auto communities = Peer::communities(detector);
    EXPECT_EQ(partition(communities), expected);
    // Communities in the order of their first vertex, members in vertex order.
    ASSERT_EQ(communities.size(), 2u);
    EXPECT_EQ(communities[0], (Community{"a", "b", "c"}));
  }
  // Connectivity alone can't cut the bridge, so the components put all six nodes together. This
  // difference is what lets the fallback test tell the two results apart.
  ClusterDetector detector(graph);
  EXPECT_EQ(Peer::components(detector), (std::vector<Community>{{"a", "b", "c", "d", "e", "f"}}));
}

TEST_F(GraphFixture, LouvainIsRepeatableAndResolutionSteersIt) {
  // A ring of five triangles: the same graph always gives the same communities.
  for (int i = 0; i < 15; ++i) node("n" + std::to_string(i));
  for (int t = 0; t < 5; ++t) {
    link("n" + std::to_string(t * 3), "n" + std::to_string(t * 3 + 1));
    link("n" + std::to_string(t * 3 + 1), "n" + std::to_string(t * 3 + 2));
    link("n" + std::to_string(t * 3 + 2), "n" + std::to_string(t * 3));
    // Joins the last node of each triangle to the first of the next; the modulo closes the ring
    // with n14-n0. That makes 15 triangle edges and 5 ring edges, 20 in all.
    link("n" + std::to_string(t * 3 + 2), "n" + std::to_string(((t + 1) % 5) * 3));
  }
  ClusterDetector first(graph);
  ClusterDetector second(graph);
  const auto a = Peer::communities(first);
  // Compares the plain vectors, so the order of communities and members must repeat too. The
  // second detector and the second run on the first one show that neither a new object nor an
  // earlier run shifts the result.
  EXPECT_EQ(a, Peer::communities(second));
  EXPECT_EQ(a, Peer::communities(first));

  // Joining two neighbouring triangles changes the modularity by 1/20 - resolution * 2 * (8/40)^2,
  // which is 0.05 - 0.08 * resolution. At 1.0 that is -0.03 and the triangles stay apart; at 0.01
  // it is about +0.049 and merging pays, so fewer communities come out.
  ClusterDetectorConfig coarse;
  coarse.resolution = 0.01;
  ClusterDetector low(graph, &coarse);
  EXPECT_LT(Peer::communities(low).size(), a.size());
}

TEST_F(GraphFixture, AFailingAlgorithmFallsBackToComponents) {
  two_triangles();
  // Adds a second component of one node. The fallback then yields two communities, but the single
  // node is under the minimum cluster size of 2, which is why detect() reports 1 below.
  node("lonely");
  for (auto algorithm : {DetectionAlgorithm::LOUVAIN, DetectionAlgorithm::GREEDY_MODULARITY,
                         DetectionAlgorithm::LABEL_PROPAGATION}) {
    SCOPED_TRACE(std::string(core::to_string(algorithm)));
    ClusterDetectorConfig config;
    config.algorithm = algorithm;
    ClusterDetector detector(graph, &config);
    Peer::fail_algorithms(detector);
    EXPECT_EQ(Peer::communities(detector), Peer::components(detector));
    EXPECT_EQ(detector.detect(), 1);
    // The cluster records the configured algorithm, not the fallback.
    EXPECT_EQ(detector.clusters()[0]->detection_algorithm, std::string(core::to_string(algorithm)));
  }
}

TEST(CommunitiesTest, EmptyAndIsolatedGraphs) {
  // With no nodes at all, both the algorithm path and the component path give an empty list
  // instead of an error.
  MemoryGraph graph;
  ClusterDetector detector(graph);
  EXPECT_TRUE(Peer::communities(detector).empty());
  EXPECT_TRUE(Peer::components(detector).empty());
  for (const char* id : {"p", "q", "r", "s", "t"}) {
    graph.add_node(make_node(id, std::string("isolated ") + id), true);
  }
  for (auto algorithm : {DetectionAlgorithm::LOUVAIN, DetectionAlgorithm::GREEDY_MODULARITY,
                         DetectionAlgorithm::LABEL_PROPAGATION}) {
    SCOPED_TRACE(std::string(core::to_string(algorithm)));
    ClusterDetectorConfig config;
    config.algorithm = algorithm;
    ClusterDetector d(graph, &config);
    // Five nodes just meet the default minimum for a pass, so detection really runs and finds five
    // communities of one. All of them fall below the minimum cluster size, so the pass returns 0
    // and, as checked after the loop, leaves no cluster and no assignment in the graph.
    EXPECT_EQ(Peer::communities(d).size(), 5u);
    EXPECT_EQ(d.detect(), 0);
  }
  EXPECT_EQ(graph.cluster_count(), 0u);
  EXPECT_FALSE(graph.get_node("p")->cluster_id.has_value());
}

// ---- The detection pass ----------------------------------------------------------------------

TEST_F(GraphFixture, AutoClusterWritesClustersAssignmentsAndBoundaries) {
  two_triangles();
  ClusterDetectorConfig config;
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // arguments at the comma between the template arguments.
  EXPECT_EQ((graph.auto_cluster<ClusterDetector, ClusterDetectorConfig>(&config)), 2);
  ASSERT_EQ(graph.cluster_count(), 2u);
  const auto clusters = graph.list_clusters();
  for (const auto& cluster : clusters) {
    EXPECT_TRUE(is_cluster_id(cluster->id)) << cluster->id;
    EXPECT_EQ(cluster->node_count, 3);
    EXPECT_EQ(cluster->edge_count, 3);
    // Three nodes have three possible pairs and all are linked, so 3 / 3 is exactly 1.0 and plain
    // equality works. The bridge c-d counts for neither cluster, since neither holds both of its
    // ends.
    EXPECT_EQ(cluster->coherence_score, 1.0);
    EXPECT_EQ(cluster->level, ClusterLevel::TOPIC);
    EXPECT_EQ(cluster->detection_algorithm, "louvain");
    EXPECT_TRUE(cluster->gateway_ids.empty());  // one crossing neighbour is below the threshold 2
  }
  // The nodes carry no domains, so the name falls back to the node kind followed by the
  // community's index, here 0 and then 1.
  EXPECT_EQ(clusters[0]->name, "semantic_0");
  EXPECT_EQ(clusters[1]->name, "semantic_1");
  // Every member has two links inside its triangle: the first is the centroid.
  EXPECT_EQ(clusters[0]->centroid_node_id, "a");
  EXPECT_EQ(clusters[1]->centroid_node_id, "d");
  EXPECT_EQ(graph.get_node("a")->cluster_id, clusters[0]->id);
  EXPECT_EQ(graph.get_cluster_for_node("f"), clusters[1]);
  const auto boundary = graph.get_cluster_boundary(clusters[0]->id, clusters[1]->id);
  ASSERT_NE(boundary, nullptr);
  // A boundary lists the end nodes of its crossing edges whatever the gateway threshold is, so c
  // and d appear here although neither cluster has a gateway of its own.
  EXPECT_EQ(boundary->crossing_edge_count, 1);
  EXPECT_EQ(std::set<std::string>(boundary->gateway_node_ids.begin(), boundary->gateway_node_ids.end()),
            (std::set<std::string>{"c", "d"}));
}

TEST_F(GraphFixture, SizeGateAndAccumulatingPasses) {
  // The edges give the groups a-b and, once e is added, c-d-e, with nothing joining them. Each
  // later pass therefore finds two clusters, and the counts below grow only through what earlier
  // passes left behind.
  for (const char* id : {"a", "b", "c", "d"}) node(id);
  link("a", "b");
  link("c", "d");
  ClusterDetector detector(graph);
  EXPECT_EQ(to_string(detector), "ClusterDetector(clusters=0, boundaries=0, algorithm=louvain)");
  EXPECT_EQ(detector.detect(), 0);  // 4 nodes: below the minimum of 5

  node("e");
  link("d", "e");
  EXPECT_EQ(detector.detect(), 2);
  const auto first = detector.clusters();
  EXPECT_EQ(detector.detect(false), 4);  // the new pass adds beside the old clusters
  EXPECT_EQ(graph.cluster_count(), 4u);
  // Each pass draws new cluster ids, so the graph sees two more clusters: 2, then 4, then 6.
  // Clearing empties the detector's maps, not the graph.
  EXPECT_EQ(detector.detect(true), 2);
  EXPECT_EQ(graph.cluster_count(), 6u);  // write-back never removes

  // Below the gate even a clearing pass leaves the state alone.
  graph.remove_node("e");
  graph.remove_node("d");
  // Only a, b and c remain. The size gate is tested before anything is cleared, so the call
  // returns 0 while the detector goes on holding its two clusters; the return value is not the
  // held count in this case.
  EXPECT_EQ(detector.detect(true), 0);
  EXPECT_EQ(detector.clusters().size(), 2u);
  EXPECT_EQ(to_string(detector), "ClusterDetector(clusters=2, boundaries=0, algorithm=louvain)");
  // The elements are shared pointers, so this compares identity: the clearing pass replaced the
  // records of the first pass by new ones, although both lists have two entries.
  EXPECT_NE(detector.clusters(), first);
}

TEST_F(GraphFixture, ACommunityBelowTheMinimumSizeIsDropped) {
  two_triangles();
  node("solo");
  ClusterDetectorConfig config;
  config.min_cluster_size = 3;
  ClusterDetector detector(graph, &config);
  EXPECT_EQ(detector.detect(), 2);
  EXPECT_EQ(detector.get_cluster_for_node("solo"), nullptr);
  EXPECT_NE(detector.get_cluster_for_node("a"), nullptr);
  // The first detector copied its settings, so this change reaches only the one built next. For it
  // both triangles, with 3 members, are too small.
  config.min_cluster_size = 4;
  ClusterDetector strict(graph, &config);
  EXPECT_EQ(strict.detect(), 0);
}

// ---- Construction and statistics ---------------------------------------------------------------

TEST_F(GraphFixture, LevelFollowsTheCommunitySize) {
  ClusterDetector detector(graph);
  struct Case {
    std::size_t members;
    ClusterLevel level;
  };
  // The limits belong to the lower level: 50 members are still a TOPIC and 51 a DOMAIN, 500 still
  // a DOMAIN and 501 an AREA. The members are names without nodes, so the level can come only from
  // the length of the community.
  for (const Case& c : {Case{2, ClusterLevel::TOPIC}, Case{50, ClusterLevel::TOPIC}, Case{51, ClusterLevel::DOMAIN},
                        Case{500, ClusterLevel::DOMAIN}, Case{501, ClusterLevel::AREA}}) {
    SCOPED_TRACE(c.members);
    Community community;
    for (std::size_t i = 0; i < c.members; ++i) community.push_back("ghost" + std::to_string(i));
    const auto cluster = Peer::create(detector, community, 0);
    EXPECT_EQ(cluster->level, c.level);
    EXPECT_EQ(cluster->node_count, static_cast<std::int64_t>(c.members));
    EXPECT_EQ(cluster->child_ids, community);
    // No member exists: the name falls through to the index, the centroid
    // to the first member, and there are no tags.
    EXPECT_EQ(cluster->name, "cluster_0");
    EXPECT_EQ(cluster->centroid_node_id, "ghost0");
    EXPECT_TRUE(cluster->domain_tags.empty());
    EXPECT_TRUE(cluster->auto_detected);
    EXPECT_LE(cluster->created_at, cluster->last_updated);
  }
}

TEST_F(GraphFixture, ARepeatedIdIsDrawnAgain) {
  ClusterDetector detector(graph);
  auto held = std::make_shared<core::Cluster>();
  held->id = "cluster_aaaaaaaa";
  // The first drawn id is taken in the graph and the second in the detector, so both places must
  // be searched before an id counts as new. Missing the graph would let a later write-back hit a
  // cluster that belongs to an earlier pass.
  graph.add_cluster(held);
  put_cluster(detector, "cluster_bbbbbbbb", {"x"});
  std::vector<std::string> draws = {"aaaaaaaa-0000", "bbbbbbbb-1111", "cccccccc-2222"};
  std::size_t next = 0;
  // at() throws once the list is used up, so a detector that kept drawing would fail the test
  // instead of reading past the end.
  Peer::id_source(detector, [&] { return draws.at(next++); });
  EXPECT_EQ(Peer::create(detector, {"x"}, 0)->id, "cluster_cccccccc");
  EXPECT_EQ(next, 3u);
}

TEST_F(GraphFixture, StatisticsCountInducedEdges) {
  for (const char* id : {"t1", "t2", "t3", "c1", "c2", "c3", "p1", "p2", "p3", "p4", "s1", "s2"}) node(id);
  link("t1", "t2");
  link("t2", "t3");
  link("t3", "t1");
  link("c1", "c2");
  link("c2", "c3");
  for (const char* a : {"p1", "p2", "p3", "p4"}) {
    for (const char* b : {"p1", "p2", "p3", "p4"}) {
      // Building a string makes this a comparison of text, not of pointers. It also lets each
      // unordered pair through once and no node with itself, so the four nodes get 6 edges.
      if (std::string(a) < b) link(a, b);
    }
  }
  link("s1", "s2");
  ClusterDetector detector(graph);
  put_cluster(detector, "triangle", {"t1", "t2", "t3"});
  put_cluster(detector, "chain", {"c1", "c2", "c3"});
  put_cluster(detector, "sub", {"s1", "s2"});
  put_cluster(detector, "parent", {"p1", "p2", "p3", "p4", "sub"});
  // t1 is now assigned to this cluster, yet "triangle" still counts 3 edges below: the statistics
  // work from each cluster's member list, not from the node assignments. The depth of 7 is a
  // marker that shows whether the step touches a cluster with a single member.
  auto single = put_cluster(detector, "single", {"t1"});
  single->depth = 7;
  const auto before = single->last_updated;
  Peer::statistics(detector);

  struct Case {
    const char* id;
    std::int64_t edges;
    double coherence;
    std::int64_t depth;
  };
  // Coherence is edges over possible pairs. The chain has 2 of 3. The parent has five entries,
  // four nodes and the cluster "sub", so its 6 edges are set against 5 * 4 / 2 = 10 pairs, giving
  // 0.6; its nested cluster also gives it depth 1. The single-member cluster keeps its depth of 7
  // and, as checked after the loop, its timestamp.
  for (const Case& c : {Case{"triangle", 3, 1.0, 0}, Case{"chain", 2, 2.0 / 3.0, 0}, Case{"parent", 6, 0.6, 1},
                        Case{"single", 0, 1.0, 7}}) {
    SCOPED_TRACE(c.id);
    const auto& cluster = *Peer::clusters(detector).get(std::string(c.id));
    EXPECT_EQ(cluster->edge_count, c.edges);
    EXPECT_DOUBLE_EQ(cluster->coherence_score, c.coherence);
    EXPECT_EQ(cluster->depth, c.depth);
  }
  EXPECT_EQ(single->last_updated, before);
  // An id the detector doesn't hold, such as a plain node in a child list, has depth 0; that ends
  // the recursion.
  EXPECT_EQ(Peer::depth(detector, "nowhere"), 0);

  // A cycle A -> B -> A: A has depth 2.
  put_cluster(detector, "A", {"B"});
  put_cluster(detector, "B", {"A"});
  // Each step down adds 1 and a cluster already visited gives 0, so A counts 1 for itself, 1 for B
  // and 0 for the second A. Without the visited set the recursion would never end.
  EXPECT_EQ(Peer::depth(detector, "A"), 2);
}

TEST_F(GraphFixture, CentroidIsTheBestLinkedMember) {
  for (const char* id : {"a", "b", "c", "d"}) node(id);
  link("a", "b");
  link("b", "c");
  link("b", "d");
  ClusterDetector detector(graph);
  // Only links inside the community count: b has two, a and c have one each. The link b-d plays no
  // part because d is not a member.
  EXPECT_EQ(Peer::centroid(detector, {"a", "b", "c"}), "b");
  EXPECT_EQ(Peer::centroid(detector, {"a", "c", "d"}), "a");  // no inner links: the first vertex
  // Names without a node are passed over as long as one member exists. If none does, the first
  // name is used, and only an empty community has no centroid.
  EXPECT_EQ(Peer::centroid(detector, {"ghost", "c"}), "c");
  EXPECT_EQ(Peer::centroid(detector, {"ghost1", "ghost2"}), "ghost1");
  EXPECT_EQ(Peer::centroid(detector, {"ghost"}), "ghost");
  EXPECT_EQ(Peer::centroid(detector, {}), std::nullopt);
}

// ---- Naming ------------------------------------------------------------------------------------

TEST_F(GraphFixture, NamesAndTagsComeFromDomainsThenKinds) {
  node("t1", {"travel"});
  node("t2", {"travel", "budget"});
  node("t3", {"budget"});
  node("u1", {"Travel"});
  node("u2", {"travel"});
  node("plain1");
  node("plain2");
  ClusterDetector detector(graph);
  // travel and budget are each counted twice here, so member order decides: t1 brings travel in
  // first, while the reversed list starts with t3 and budget. The index 2 is not used, as a domain
  // was found.
  EXPECT_EQ(Peer::name(detector, {"t1", "t2", "t3"}, 2), "travel");
  EXPECT_EQ(Peer::name(detector, {"t3", "t2", "t1"}, 2), "budget");  // the tie goes to the first counted
  EXPECT_EQ(Peer::tags(detector, {"t1", "t2", "t3"}), (std::vector<std::string>{"travel", "budget"}));
  // Domains are compared as written, so two spellings that differ in case remain two tags.
  EXPECT_EQ(Peer::tags(detector, {"u1", "u2"}), (std::vector<std::string>{"Travel", "travel"}));
  EXPECT_EQ(Peer::name(detector, {"plain1", "plain2"}, 4), "semantic_4");
  EXPECT_EQ(Peer::name(detector, {"ghost"}, 0), "cluster_0");

  for (int i = 0; i < 7; ++i) node("many" + std::to_string(i), {"d" + std::to_string(i)});
  Community many;
  for (int i = 0; i < 7; ++i) many.push_back("many" + std::to_string(i));
  // The extraction returns all seven domains; the cut to five happens when the cluster is created,
  // so callers of the step itself must expect longer lists.
  EXPECT_EQ(Peer::tags(detector, many).size(), 7u);
  EXPECT_EQ(Peer::create(detector, many, 0)->domain_tags.size(), 5u);
}

TEST(ClusterNamingTest, KeyTermsKeepAlphanumericWordsOfFourOrMore) {
  MemoryGraph graph;
  // Punctuation is removed without splitting, so "Travel-Budget," becomes one word and "don't"
  // becomes "dont", which just reaches four characters. "?!" leaves nothing. "WOULD" and "Through"
  // are long enough but still missing from the result, so certain words are left out besides the
  // short ones.
  graph.add_node(make_node("k1", "The Travel-Budget, for 2024! ?! WOULD Through don't"), true);
  // Lower-casing has to reach beyond ASCII: the two spellings add up to a count of 2 for "größe",
  // and "ÜBER" is found as "über".
  graph.add_node(make_node("k2", "Größe größe ÜBER"), true);
  ClusterDetector detector(graph);
  const auto terms = Peer::key_terms(detector, {"k1", "ghost", "k2"});
  std::vector<std::pair<std::string, std::int64_t>> got(terms.begin(), terms.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"travelbudget", 1}, {"2024", 1}, {"dont", 1}, {"größe", 2}, {"über", 1}}));
}

TEST(ClusterNamingTest, SealedMembersLendNoWords) {
  auto sealer = std::make_shared<core::testing::FakeSealer>();
  MemoryGraph graph(nullptr, sealer);
  auto secret = make_node("secret", "confidential password material");
  // The sensitivity is set before add_node, so the graph has it when it takes the node in. All
  // three words of this text are long enough to count, so if the content were read they would show
  // up in the terms.
  secret->sensitivity = "critical";
  graph.add_node(secret, true);
  graph.add_node(make_node("open", "ordinary shopping list"), true);
  ClusterDetector detector(graph);
  const auto terms = Peer::key_terms(detector, {"secret", "open"});
  EXPECT_EQ(terms.keys(), (std::vector<std::string>{"ordinary", "shopping", "list"}));
}

// ---- Gateways and boundaries ----------------------------------------------------------------------

TEST_F(GraphFixture, GatewaysCountNeighboursInOtherClusters) {
  // Gateway status depends on the number of distinct neighbours assigned to another cluster.
  // Unclustered neighbours such as "free" don't count, and parallel edges count once.
  for (const char* id : {"a1", "a2", "a3", "b1", "b2", "c1", "free"}) node(id);
  link("a1", "b1");
  link("a1", "b2");  // a1: two neighbours in B -> gateway
  link("a2", "b1");
  link("a2", "free");  // a2: one in B and one unclustered -> not
  link("a3", "b1");
  link("a3", "c1");  // a3: one in B and one in C -> gateway
  for (int i = 0; i < 3; ++i) link("b2", "c1");  // parallel edges: one neighbour, three crossings
  ClusterDetector detector(graph);
  // "sub-cluster" is a child entry without a node, as a hierarchy step would leave behind. The
  // gateway step must pass over it and still handle the real members.
  auto a = put_cluster(detector, "A", {"a1", "a2", "a3", "sub-cluster"});
  auto b = put_cluster(detector, "B", {"b1", "b2"});
  auto c = put_cluster(detector, "C", {"c1"});
  Peer::gateways(detector);
  EXPECT_EQ(a->gateway_ids, (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(a->connected_cluster_ids, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(b->gateway_ids, (std::vector<std::string>{"b1", "b2"}));  // b1: three in A; b2: one in A, one in C
  EXPECT_EQ(b->connected_cluster_ids, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(c->gateway_ids, (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(graph.get_node("a1")->is_gateway);
  EXPECT_FALSE(graph.get_node("a2")->is_gateway);

  ClusterDetectorConfig strict;
  // The largest number of foreign neighbours is 3, at b1, so a threshold of 4 leaves no gateway.
  // The connected clusters stay empty too, because they are gathered from gateways and not from
  // every crossing edge.
  strict.gateway_threshold = 4;
  ClusterDetector high(graph, &strict);
  put_cluster(high, "A", {"a1", "a2", "a3"});
  auto b_high = put_cluster(high, "B", {"b1", "b2"});
  put_cluster(high, "C", {"c1"});
  Peer::gateways(high);
  EXPECT_TRUE(b_high->gateway_ids.empty());
  EXPECT_TRUE(b_high->connected_cluster_ids.empty());  // connections only through gateways

  // Boundaries count edges where gateways count neighbours: the three parallel edges b2-c1 are 3
  // crossings here but were one neighbour above. The lookup accepts the ids in either order, while
  // the record keeps them ascending, hence B as the first.
  Peer::boundaries_step(detector);
  const auto bc = detector.get_boundary("C", "B");
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->cluster_a_id, "B");
  EXPECT_EQ(bc->crossing_edge_count, 3);
  EXPECT_EQ(bc->gateway_node_ids, (std::vector<std::string>{"b2", "c1"}));
  EXPECT_EQ(detector.get_boundary("A", "B")->crossing_edge_count, 4);
  EXPECT_EQ(detector.get_boundary("A", "nowhere"), nullptr);
}

TEST_F(GraphFixture, GatewaysThresholdIsInclusive) {
  for (const char* id : {"x", "y1", "y2", "z"}) node(id);
  link("x", "y1");
  link("x", "y2");
  link("z", "y1");
  ClusterDetectorConfig config;
  ClusterDetector detector(graph, &config);
  auto home = put_cluster(detector, "H", {"x", "z"});
  put_cluster(detector, "Y", {"y1", "y2"});
  Peer::gateways(detector);
  EXPECT_EQ(home->gateway_ids, (std::vector<std::string>{"x"}));  // 2 == threshold; z has 1
  EXPECT_FALSE(graph.get_node("z")->is_gateway);
}

TEST_F(GraphFixture, BoundaryScoresFollowSizesAndCrossings) {
  struct Case {
    std::int64_t n_a, n_b, crossings;
    double permeability, affinity;
  };
  // In all rows the affinity is crossings over the node pairs of the larger cluster, at least 1,
  // capped at 1.0: sizes 10 and 8 give 4 / (10 * 9 / 2) = 4 / 45. The permeability fits the base
  // 0.5 plus 2 * crossings / (n_a * n_b), also capped: 0.5 + 8 / 80 = 0.6. A size of 0 leaves the
  // plain base, which avoids a division by zero.
  const Case cases[] = {
      {10, 8, 4, 0.6, 4.0 / 45.0},
      {3, 4, 3, 1.0, 0.5},
      {0, 4, 2, 0.5, 2.0 / 6.0},
      {1, 1, 2, 1.0, 1.0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    MemoryGraph g;
    ClusterDetector detector(g);
    std::vector<std::string> a_members, b_members;
    for (std::int64_t i = 0; i < c.crossings; ++i) {
      // Each crossing has its own pair of nodes, so the number of crossing edges equals the loop
      // count, independent of the cluster sizes set below through node_count.
      const std::string a = "a" + std::to_string(i), b = "b" + std::to_string(i);
      g.add_node(make_node(a, "left " + a), true);
      g.add_node(make_node(b, "right " + b), true);
      // Alternate directions: the key is the ascending pair either way.
      g.add_edge(i % 2 == 0 ? make_edge("e" + std::to_string(i), a, b) : make_edge("e" + std::to_string(i), b, a));
      a_members.push_back(a);
      b_members.push_back(b);
    }
    // The cluster planted first has the id that sorts last, so the check for "AA" as cluster_a_id
    // shows that the order comes from the ids and not from insertion.
    put_cluster(detector, "ZZ", a_members, c.n_a);
    put_cluster(detector, "AA", b_members, c.n_b);
    Peer::boundaries_step(detector);
    const auto boundary = detector.get_boundary("ZZ", "AA");
    ASSERT_NE(boundary, nullptr);
    EXPECT_EQ(boundary->cluster_a_id, "AA");
    EXPECT_EQ(boundary->crossing_edge_count, c.crossings);
    EXPECT_DOUBLE_EQ(boundary->permeability, c.permeability);
    EXPECT_DOUBLE_EQ(boundary->affinity_score, c.affinity);
    ++round;
  }
}

TEST_F(GraphFixture, AnInvalidPermeabilityBaseEndsThePass) {
  node("a");
  node("b");
  link("a", "b");
  ClusterDetectorConfig config;
  config.permeability_base = -0.5;
  ClusterDetector detector(graph, &config);
  // Sizes of 0 make the permeability the bare base of -0.5, with no share for the crossing edge
  // that could lift it back into range. The boundary record rejects the value and the error passes
  // through the step to the caller.
  put_cluster(detector, "A", {"a"}, 0);
  put_cluster(detector, "B", {"b"}, 0);
  EXPECT_THROW(Peer::boundaries_step(detector), core::ValidationError);
}

// ---- Hierarchy and write-back ---------------------------------------------------------------------

std::vector<std::string> ids(const std::string& prefix, int from, int to) {
  // The range is half-open: from 0 to 3 gives the numbers 0, 1 and 2, and an empty range gives an
  // empty list.
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(GraphFixture, HierarchyNestsAtSeventyPercentOverlap) {
  struct Case {
    int shared;
    bool nested;
  };
  for (const Case& c : {Case{7, true}, Case{6, false}}) {
    SCOPED_TRACE(c.shared);
    ClusterDetector detector(graph);
    auto small = put_cluster(detector, "S", ids("n", 0, 10));
    // The large cluster always ends up with 12 members, shared ones plus fillers. The overlap is
    // measured against the smaller cluster: 7 of 10 is 0.7 and nests, 6 of 10 does not. Measured
    // against the larger one, 7 of 12 would be about 0.58 and fail.
    std::vector<std::string> large_members = ids("n", 0, c.shared);
    for (const auto& extra : ids("m", 0, 12 - c.shared)) large_members.push_back(extra);
    auto large = put_cluster(detector, "L", large_members);
    Peer::hierarchy(detector);
    EXPECT_EQ(small->parent_cluster_id.has_value(), c.nested);
    EXPECT_EQ(large->has_child("S"), c.nested);
    EXPECT_EQ(large->level, c.nested ? ClusterLevel::DOMAIN : ClusterLevel::TOPIC);
  }
}

TEST_F(GraphFixture, HierarchyNeverNestsEqualSizesAndEmptyClustersNestFirst) {
  ClusterDetector detector(graph);
  // The twins overlap completely, but a parent must be strictly larger; otherwise each could
  // become the parent of the other.
  auto twin1 = put_cluster(detector, "T1", {"x", "y"});
  auto twin2 = put_cluster(detector, "T2", {"x", "y"});
  auto empty = put_cluster(detector, "E", {});
  auto big = put_cluster(detector, "BIG", {"p", "q", "r"});
  auto bigger = put_cluster(detector, "BIGGER", {"p", "q", "r", "s"});
  Peer::hierarchy(detector);
  EXPECT_FALSE(twin1->parent_cluster_id.has_value());
  EXPECT_FALSE(twin2->parent_cluster_id.has_value());
  EXPECT_EQ(empty->parent_cluster_id, "BIGGER");  // first in the walk from the largest
  EXPECT_EQ(big->parent_cluster_id, "BIGGER");
  // A nested cluster is appended to its parent's child list. The empty cluster also went into
  // BIGGER, so BIG standing last shows that smaller clusters are placed before larger ones.
  EXPECT_EQ(bigger->child_ids.back(), "BIG");
}

TEST_F(GraphFixture, HierarchyLevelsRespectMaxLevel) {
  struct Case {
    std::int64_t max_level;
    ClusterLevel child, container, expected;
  };
  // The container rises to one level above the child if it is lower, and the result is capped at
  // max_level. A META child would ask for level 5 and is held at 4. In the last row the cap also
  // pulls a container that was already AREA down to level 2, DOMAIN.
  const Case cases[] = {
      {4, ClusterLevel::TOPIC, ClusterLevel::TOPIC, ClusterLevel::DOMAIN},
      {4, ClusterLevel::DOMAIN, ClusterLevel::AREA, ClusterLevel::AREA},
      {4, ClusterLevel::META, ClusterLevel::TOPIC, ClusterLevel::META},
      {2, ClusterLevel::AREA, ClusterLevel::AREA, ClusterLevel::DOMAIN},
  };
  for (const Case& c : cases) {
    // Packs the child level and the cap into one number that differs for every row, so a failure
    // names its case.
    SCOPED_TRACE(core::to_int(c.child) * 10 + c.max_level);
    ClusterDetectorConfig config;
    config.max_level = c.max_level;
    ClusterDetector detector(graph, &config);
    put_cluster(detector, "S", {"a", "b"}, std::nullopt, c.child);
    auto large = put_cluster(detector, "L", {"a", "b", "c"}, std::nullopt, c.container);
    Peer::hierarchy(detector);
    EXPECT_EQ(large->level, c.expected);
  }
  ClusterDetectorConfig broken;
  // The setting is not checked when the detector is built. It matters only once a META child
  // pushes its container to 5, which is no ClusterLevel value, so the conversion throws in the
  // middle of the hierarchy step.
  broken.max_level = 5;
  ClusterDetector detector(graph, &broken);
  put_cluster(detector, "S", {"a", "b"}, std::nullopt, ClusterLevel::META);
  put_cluster(detector, "L", {"a", "b", "c"});
  EXPECT_THROW(Peer::hierarchy(detector), InvalidValueError);
}

TEST_F(GraphFixture, WriteBackTwiceUpdatesAndKeepsOlderBoundaries) {
  two_triangles();
  ClusterDetector detector(graph);
  // "gone" has no node in the graph; the write-back has to skip it and go on with the other
  // members and clusters.
  auto left = put_cluster(detector, "L", {"a", "b", "c", "gone"});
  auto right = put_cluster(detector, "R", {"d", "e", "f"});
  Peer::boundaries_step(detector);
  Peer::apply(detector);
  EXPECT_EQ(graph.get_cluster("L"), left);  // the graph shares the detector's records
  EXPECT_EQ(graph.get_node("c")->cluster_id, "L");
  EXPECT_EQ(graph.get_cluster_for_node("e"), right);
  EXPECT_EQ(graph.get_cluster_for_node("gone"), nullptr);
  const auto stored = graph.get_cluster_boundary("L", "R");
  ASSERT_NE(stored, nullptr);

  // Clears the marks of the first write-back, so the dirty clusters seen below come from the
  // second one alone.
  graph.clear_pending_changes();
  Peer::boundaries_step(detector);  // a fresh boundary record under the same key
  Peer::apply(detector);
  // The graph keeps the boundary object it stored first, although the detector now holds a
  // different one under the same key. From here on the two no longer share that record.
  EXPECT_EQ(graph.get_cluster_boundary("L", "R"), stored);
  EXPECT_EQ(graph.get_pending_changes().at("dirty_clusters"), (std::unordered_set<std::string>{"L", "R"}));
  EXPECT_EQ(graph.cluster_count(), 2u);
}

TEST(ClusterWriteBackTest, SealedNodesKeepTheirMarksOnTheHeldRecord) {
  auto sealer = std::make_shared<core::testing::FakeSealer>();
  MemoryGraph graph(nullptr, sealer);
  for (const char* id : {"s1", "s2", "s3", "o1", "o2", "o3"}) {
    auto node = make_node(id, std::string("content of ") + id);
    node->sensitivity = "critical";
    graph.add_node(node, true);
  }
  int n = 0;
  auto link = [&](const char* a, const char* b) { graph.add_edge(make_edge("e" + std::to_string(++n), a, b)); };
  link("s1", "s2");
  link("s2", "s3");
  link("s3", "s1");
  link("o1", "o2");
  link("o2", "o3");
  link("o3", "o1");
  // s1 now has two neighbours in the other triangle, which reaches the default threshold of 2,
  // while o1 and o2 have one foreign neighbour each. Two links are still too few to merge the
  // triangles.
  link("s1", "o1");
  link("s1", "o2");
  ClusterDetector detector(graph);
  ASSERT_EQ(detector.detect(), 2);
  // get_raw reaches the record the graph stores, whereas get_node gives the one readers see. For a
  // sealed node these differ, so a mark set on just one of them would be missing from the other;
  // both are checked.
  const auto held = graph.node_map().get_raw("s1");
  EXPECT_TRUE(held->is_gateway);
  EXPECT_EQ(held->cluster_id, detector.get_cluster_for_node("s1")->id);
  EXPECT_TRUE(graph.get_node("s1")->is_gateway);
}

// ---- Incremental assignment and suggestions -----------------------------------------------------

class IncrementalTest : public GraphFixture {
 protected:
  // Clusters A, B and C of two nodes each; "n" is new.
  void SetUp() override {
    // Only the nodes are made here, without edges. Each test plants the clusters in its own
    // detector and adds the links it needs.
    for (const char* id : {"a1", "a2", "b1", "b2", "c1", "c2"}) node(id);
  }
};

TEST_F(IncrementalTest, TheMajorityOfClusteredNeighboursWins) {
  struct Case {
    std::vector<std::string> neighbors;
    std::int64_t threshold;
    std::string cluster;
    bool gateway;
  };
  // Rows one and two tie at 2 to 2, and the cluster of the first linked neighbour wins. The
  // gateway flag follows the number of other clusters touched, not of foreign neighbours: row one
  // has two neighbours in B but touches one other cluster, below the threshold of 2, whereas row
  // four touches B and C and qualifies.
  const Case cases[] = {
      {{"a1", "a2", "b1", "b2"}, 2, "A", false},
      {{"b1", "a1", "a2", "b2"}, 2, "B", false},
      {{"a1", "a2", "a1x", "b1"}, 2, "A", false},
      {{"a1", "a2", "a1x", "b1", "c1"}, 2, "A", true},
      {{"a1", "b1"}, 1, "A", true},
      {{"a1", "a2"}, 1, "A", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    const std::string id = "n" + std::to_string(round++);
    node(id);
    if (!graph.has_node("a1x")) node("a1x");
    for (const auto& neighbor : c.neighbors) link(id, neighbor);
    ClusterDetectorConfig config;
    config.gateway_threshold = c.threshold;
    // A new detector per row resets the clusters, while the graph keeps the nodes and edges of
    // earlier rows. The new node therefore gets a fresh id each time, and a1x is added only once.
    ClusterDetector detector(graph, &config);
    put_cluster(detector, "A", {"a1", "a2", "a1x"});
    put_cluster(detector, "B", {"b1", "b2"});
    put_cluster(detector, "C", {"c1", "c2"});
    EXPECT_EQ(detector.incremental_update({id}), (std::vector<std::string>{id}));
    const auto cluster = detector.get_cluster_for_node(id);
    EXPECT_EQ(cluster->id, c.cluster);
    // The assignment raises the count by one: A starts with three members here and B with two.
    EXPECT_EQ(cluster->node_count, (c.cluster == "A" ? 4 : 3));
    EXPECT_EQ(graph.get_node(id)->cluster_id, c.cluster);
    EXPECT_EQ(graph.get_node(id)->is_gateway, c.gateway);
    EXPECT_EQ(cluster->is_gateway(id), c.gateway);
  }
}

TEST_F(IncrementalTest, NewNodesChainThroughEachOtherInOrder) {
  node("n1");
  node("n2");
  node("lonely");
  link("n1", "a1");
  link("n1", "n2");
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward);
    ClusterDetector detector(graph);
    put_cluster(detector, "A", {"a1", "a2"});
    const std::vector<std::string> order = forward ? std::vector<std::string>{"n1", "n2", "lonely", "ghost"}
                                                   : std::vector<std::string>{"n2", "n1", "lonely", "ghost"};
    // The list is walked once and each assignment counts for the nodes after it. Forward, n1 joins
    // A through a1 and then n2 joins through n1. Backward, n2 comes first, when n1 has no cluster
    // in this detector, and is not tried again, even though the graph still holds n1's assignment
    // from the forward round. "lonely" has no neighbours and "ghost" no node, so both are left
    // out.
    const auto assigned = detector.incremental_update(order);
    EXPECT_EQ(assigned, forward ? (std::vector<std::string>{"n1", "n2"}) : (std::vector<std::string>{"n1"}));
  }
  ClusterDetector detector(graph);
  auto a = put_cluster(detector, "A", {"a1", "a2"});
  // Repeated ids are not filtered: the node is reported twice and node_count grows twice, from 2
  // to 4, but the child list takes it once. After such a call the count and the list length no
  // longer agree.
  EXPECT_EQ(detector.incremental_update({"n1", "n1"}), (std::vector<std::string>{"n1", "n1"}));
  EXPECT_EQ(a->node_count, 4);
  EXPECT_EQ(std::count(a->child_ids.begin(), a->child_ids.end(), "n1"), 1);
}

TEST_F(IncrementalTest, WithoutClustersItRunsAFullPass) {
  link("a1", "a2");
  link("b1", "b2");
  ClusterDetector detector(graph);
  // The given ids play no part in this path; even one without a node is accepted. The result holds
  // the nodes the full pass clustered, without c1 and c2, which have no links and so form
  // communities that are too small.
  const auto assigned = detector.incremental_update({"unrelated"});
  EXPECT_EQ(std::set<std::string>(assigned.begin(), assigned.end()),
            (std::set<std::string>{"a1", "a2", "b1", "b2"}));
  EXPECT_EQ(graph.cluster_count(), 2u);
}

TEST_F(GraphFixture, SuggestionsUseStrictThresholds) {
  ClusterDetector detector(graph);
  auto add_boundary = [&](const std::string& a, const std::string& b, double affinity) {
    auto boundary = std::make_shared<core::ClusterBoundary>(a, b);
    boundary->affinity_score = affinity;
    Peer::boundaries(detector).insert_or_assign(boundary->get_boundary_key(), boundary);
  };
  add_boundary("A", "B", 0.7);
  add_boundary("A", "C", 0.71);
  add_boundary("B", "C", 0.9);
  add_boundary("C", "D", 0.71);
  // 0.7 itself is left out, as the limit is strict. The two boundaries at 0.71 keep their
  // insertion order behind 0.9.
  EXPECT_EQ(detector.suggest_merge(), (std::vector<std::tuple<std::string, std::string, double>>{
                                          {"B", "C", 0.9}, {"A", "C", 0.71}, {"C", "D", 0.71}}));

  struct Split {
    const char* id;
    std::int64_t nodes;
    double coherence;
  };
  // The size limit is inclusive and the coherence limit is not: 10 nodes at 0.29 are listed, 9
  // nodes at 0.1 are too few, and 10 nodes at exactly 0.3 are not loose enough.
  for (const Split& s : {Split{"big_loose", 10, 0.29}, Split{"small", 9, 0.1}, Split{"edge", 10, 0.3},
                         Split{"looser", 20, 0.05}}) {
    put_cluster(detector, s.id, {}, s.nodes)->coherence_score = s.coherence;
  }
  EXPECT_EQ(detector.suggest_split(),
            (std::vector<std::pair<std::string, double>>{{"looser", 0.05}, {"big_loose", 0.29}}));
  ClusterDetector empty(graph);
  EXPECT_TRUE(empty.suggest_merge().empty());
  EXPECT_TRUE(empty.suggest_split().empty());
}

// ---- Threads ----------------------------------------------------------------------------------------

TEST(ClusterDetectorThreadsTest, TwoDetectorsOnTwoThreadsMatchSequentialRuns) {
  // Builds six groups of four fully linked nodes, joined in a ring by one edge per neighbouring
  // pair: 6 * 6 + 6 = 42 edges. The offset goes into the ids, so the graphs of the two threads
  // share no node names.
  auto build = [](MemoryGraph& graph, int offset) {
    for (int t = 0; t < 6; ++t) {
      for (int i = 0; i < 4; ++i) {
        const std::string id = "g" + std::to_string(offset) + "_" + std::to_string(t * 4 + i);
        graph.add_node(make_node(id, "text " + id), true);
      }
    }
    int e = 0;
    auto id = [&](int n) { return "g" + std::to_string(offset) + "_" + std::to_string(n); };
    for (int t = 0; t < 6; ++t) {
      for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) graph.add_edge(make_edge("e" + std::to_string(++e), id(t * 4 + i), id(t * 4 + j)));
      }
      graph.add_edge(make_edge("e" + std::to_string(++e), id(t * 4), id(((t + 1) % 6) * 4 + 1)));
    }
  };
  auto run = [](MemoryGraph& graph, DetectionAlgorithm algorithm) {
    ClusterDetectorConfig config;
    config.algorithm = algorithm;
    // Taken before the detector is used and held until the member sets are copied out. The mutex
    // is re-entrant, so detect() can lock it again on the same thread, and the igraph lock is
    // still taken after it, which keeps one lock order across both threads.
    std::lock_guard lock(graph.access_mutex());
    ClusterDetector detector(graph, &config);
    detector.detect();
    std::set<std::set<std::string>> out;
    for (const auto& cluster : detector.clusters()) out.emplace(cluster->child_ids.begin(), cluster->child_ids.end());
    return out;
  };
  MemoryGraph g1, g2, s1, s2;
  build(g1, 1);
  build(g2, 2);
  build(s1, 1);
  build(s2, 2);
  // The expected results come from separate graphs with the same content and are computed before
  // any thread starts, so they can't be affected by the concurrent runs.
  const auto expected1 = run(s1, DetectionAlgorithm::LOUVAIN);
  const auto expected2 = run(s2, DetectionAlgorithm::GREEDY_MODULARITY);
  std::set<std::set<std::string>> got1, got2;
  std::thread t1([&] { got1 = run(g1, DetectionAlgorithm::LOUVAIN); });
  std::thread t2([&] { got2 = run(g2, DetectionAlgorithm::GREEDY_MODULARITY); });
  // Each thread writes only its own result set, and both are read after the joins, so they need no
  // lock of their own.
  t1.join();
  t2.join();
  EXPECT_EQ(got1, expected1);
  EXPECT_EQ(got2, expected2);
  EXPECT_EQ(expected1.size(), 6u);
}

}  // namespace
}  // namespace vorna::clustering
