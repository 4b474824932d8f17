// Index queries, the cluster registry, search and similarity.

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/core/graph.h"
#include "vorna/core/graph_collaborators.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/graph_semantics_test_support.h"

namespace vorna::core {
namespace {

using testing::add;
using vorna::testing::FakeGraphStorage;
using testing::link;
using testing::make_node;
using testing::stub_of;

// Sorting lets a test compare sets of ids where the order of the answer is not the point; tests
// that check order read the nodes directly. Duplicates are kept, so a node returned twice still
// fails the comparison.
std::vector<std::string> sorted_ids(const std::vector<std::shared_ptr<MemoryNode>>& nodes) {
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(n->id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- Index queries -----------------------------------------------------------------

TEST(GraphQueriesTest, AnEmptyGraphAnswersEmptyEverywhere) {
  // Nothing has been added, so each query has to answer from its starting state: an empty list, a
  // zero count or an empty project list, without throwing.
  MemoryGraph graph;
  for (NodeState state : enum_members<NodeState>()) EXPECT_TRUE(graph.get_nodes_by_state(state).empty());
  for (auto kind : enum_members<MemoryKind>()) EXPECT_TRUE(graph.get_nodes_by_memory_kind(kind).empty());
  for (auto type : enum_members<RelationshipType>()) EXPECT_TRUE(graph.get_edges_by_type(type).empty());
  EXPECT_TRUE(graph.get_goal_nodes().empty());
  EXPECT_TRUE(graph.get_nodes_by_source_project("p").empty());
  EXPECT_EQ(graph.count_unconsolidated_nodes(), 0);
  EXPECT_TRUE(graph.count_nodes_by_primary_domain().empty());
  EXPECT_TRUE(graph.list_source_projects().empty());
  auto first = graph.get_retrievable_nodes();
  EXPECT_TRUE(first->empty());
  // The two results are compared as pointers, not by content: even the empty list is kept and
  // handed out again.
  EXPECT_EQ(graph.get_retrievable_nodes(), first);
}

// Walking the enumerations instead of naming members means that a member added later is covered
// here too. The trace names the member when a lookup throws or answers with something.
TEST(GraphQueriesTest, EveryMemberOfTheEnumerationsHasABucketFromTheStart) {
  MemoryGraph graph;
  for (NodeState state : enum_members<NodeState>()) {
    SCOPED_TRACE(to_string(state));
    EXPECT_TRUE(graph.get_nodes_by_state(state).empty());
  }
  for (RelationshipType type : enum_members<RelationshipType>()) {
    SCOPED_TRACE(to_string(type));
    EXPECT_TRUE(graph.get_edges_by_type(type).empty());
  }
}

// The list comes as a shared pointer, so equality here means the same list object. Callers may
// hold on to it, which is why a change has to produce a new list and leave the old one alone.
TEST(GraphQueriesTest, TheRetrievableListIsSharedUntilTheSetMoves) {
  MemoryGraph graph;
  auto a = add(graph, make_node("a"));
  auto list = graph.get_retrievable_nodes();
  EXPECT_EQ(graph.get_retrievable_nodes(), list);

  // The node map grows here, but the set of retrievable nodes does not, so the list made before
  // stays valid.
  add(graph, make_node("pending", std::nullopt, NodeState::PENDING));
  EXPECT_EQ(graph.get_retrievable_nodes(), list) << "a node that is not retrievable leaves the key";

  // Each step holds a closure over the one graph, so the steps build on each other and their order
  // matters: "b" must be added before it can be removed, and "pending" is still held from above
  // when its removal runs.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // A new list is made even where its ids would be the same. Updating "a" leaves it retrievable
  // and removing "pending" takes nothing out of the list, yet both must replace it.
  const Step steps[] = {
      {"an ACTIVE node is added", [&] { add(graph, make_node("b")); }},
      {"a PENDING node is removed", [&] { graph.remove_node("pending"); }},
      {"a node is updated", [&] { graph.update_node(a); }},
      {"a node is removed", [&] { graph.remove_node("b"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto next = graph.get_retrievable_nodes();
    // The old list is still held by the variable while the new one is made, so the new one cannot
    // be given its address. Different pointers therefore prove a different list.
    EXPECT_NE(next, list);
    EXPECT_EQ(graph.get_retrievable_nodes(), next);
    // Carrying the new list forward makes each step prove its own change instead of the first
    // one's.
    list = next;
  }
}

TEST(GraphQueriesTest, SourceProjectLimitsCutTheWholeList) {
  MemoryGraph graph;
  for (int i = 0; i < 5; ++i) {
    auto n = make_node("n" + std::to_string(i));
    // The project is set before the node is added, since no update_node follows that would tell
    // the graph of a later change.
    n->provenance.source_project = "atlas";
    add(graph, n);
  }
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t expected;
  };
  // With five nodes held, no limit and a negative limit both give all five, 0 gives none, 2 cuts
  // the list to two, and 10 is more than there is and gives five.
  for (const Case c : {Case{std::nullopt, 5}, Case{-1, 5}, Case{0, 0}, Case{2, 2}, Case{10, 5}}) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    EXPECT_EQ(graph.get_nodes_by_source_project("atlas", c.limit).size(), c.expected);
  }
  // Project names match by exact case: "Atlas" is another project than "atlas" and has no nodes.
  EXPECT_TRUE(graph.get_nodes_by_source_project("Atlas").empty());
  EXPECT_EQ(graph.list_source_projects(), (std::vector<std::pair<std::string, std::int64_t>>{{"atlas", 5}}));
  // When the last node of a project goes, the project leaves the listing; it does not stay behind
  // with a count of zero.
  for (int i = 0; i < 5; ++i) graph.remove_node("n" + std::to_string(i));
  EXPECT_TRUE(graph.list_source_projects().empty());
}

TEST(GraphQueriesTest, StubsAreReturnedAsHeld) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  // With a store attached and the full record in it, the query could page the stub in. That makes
  // the zero load count below mean something.
  graph.set_graph_storage(store);
  auto full = make_node("s");
  store->put(full);
  // Only the stub enters the graph; the full node lives in the store alone.
  add(graph, stub_of(*full));
  auto active = graph.get_active_nodes();
  ASSERT_EQ(active.size(), 1U);
  EXPECT_FALSE(active.front()->_materialized);
  // A query by state hands out the stub as it is. A caller that needs the body has to page the
  // node in itself.
  EXPECT_EQ(store->load_calls(), 0u);
}

TEST(GraphQueriesTest, DesignNodesAreSemanticThenProceduralBySpec) {
  MemoryGraph graph;
  // Builds a node with a given kind and, when one is passed, a spec of that kind. Passing nullopt
  // leaves the node without a spec, which is not the same as a spec of another kind.
  auto with_spec = [&](const std::string& id, MemoryKind kind, std::optional<std::string> spec) {
    auto n = make_node(id);
    n->memory_kind = kind;
    if (spec) {
      NodeSpec s;
      s.kind = *spec;
      n->spec = s;
    }
    return add(graph, n);
  };
  // The procedural node is added first on purpose. The expected order, "sem" before "proc", can
  // then only come from the query and not from the order of insertion.
  with_spec("proc", MemoryKind::PROCEDURAL, "design");
  with_spec("epi", MemoryKind::EPISODIC, "design");
  with_spec("sem", MemoryKind::SEMANTIC, "design");
  with_spec("plain", MemoryKind::SEMANTIC, std::nullopt);
  with_spec("goal", MemoryKind::SEMANTIC, "goal");
  auto design = graph.get_design_nodes();
  // The size is asserted, not just expected, because the next lines index into the list. The
  // episodic node with a design spec, the one without a spec and the goal are the three left out.
  ASSERT_EQ(design.size(), 2U);
  EXPECT_EQ(design[0]->id, "sem");
  EXPECT_EQ(design[1]->id, "proc");
  EXPECT_EQ(sorted_ids(graph.get_goal_nodes()), std::vector<std::string>{"goal"});
  // Skills are the procedural nodes under another name: "proc" is found here by its memory kind,
  // whatever its spec says.
  EXPECT_EQ(sorted_ids(graph.get_skills()), sorted_ids(graph.get_procedural_nodes()));
}

TEST(GraphQueriesTest, ActiveIdsInDomainsAreActiveHeldAndListedOnce) {
  MemoryGraph graph;
  // Domains and state are set before the node is added, so the graph sees them together on
  // admission.
  auto in = [&](const std::string& id, std::vector<std::string> domains, NodeState state) {
    auto n = make_node(id, std::nullopt, state);
    n->context.domain = std::move(domains);
    add(graph, n);
  };
  in("both", {"work", "home"}, NodeState::ACTIVE);
  in("work-only", {"work"}, NodeState::ACTIVE);
  in("old", {"garden"}, NodeState::HISTORICAL);
  // Asking for no domains matches no node; an empty filter does not mean "all domains".
  EXPECT_TRUE(graph.get_active_node_ids_in_domains({}).empty());
  // "both" belongs to two of the domains asked for and still appears once, as the result is a set.
  // The unknown domain "nowhere" adds nothing and raises no error.
  EXPECT_EQ(graph.get_active_node_ids_in_domains({"work", "home", "nowhere"}),
            (std::unordered_set<std::string>{"both", "work-only"}));
  // "old" is in this domain but HISTORICAL, and only ACTIVE nodes count for this query.
  EXPECT_TRUE(graph.get_active_node_ids_in_domains({"garden"}).empty());
  // Each node counts once, under the first domain in its list. "both" lists work before home, so
  // work has 2 and home does not appear. The count takes in the HISTORICAL node, unlike the query
  // above.
  EXPECT_EQ(graph.count_nodes_by_primary_domain(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"work", 2}, {"garden", 1}}));
  // A domain whose last node goes is dropped from the counts, as the projects are.
  graph.remove_node("old");
  EXPECT_EQ(graph.count_nodes_by_primary_domain(), (std::vector<std::pair<std::string, std::int64_t>>{{"work", 2}}));
}

// ---- Cluster registry ---------------------------------------------------------------

ClusterPtr make_cluster(const std::string& id, std::int64_t node_count = 0) {
  auto c = std::make_shared<Cluster>();
  c->id = id;
  c->node_count = node_count;
  return c;
}

TEST(ClusterRegistryTest, AddAndUpdateRefuseTheWrongIds) {
  MemoryGraph graph;
  auto first = make_cluster("x");
  // The id is planted among the deleted clusters, as if "x" had been removed before. Adding it
  // again must take the mark away, or the same id would be pending both as a deletion and as a
  // live cluster.
  MemoryGraphTestPeer::_deleted_clusters(graph).insert("x");
  graph.add_cluster(first);
  EXPECT_FALSE(MemoryGraphTestPeer::_deleted_clusters(graph).contains("x"));
  graph.add_cluster(make_cluster("y"));
  // The try block is used where the text of the error matters. FAIL records a failure and returns
  // from the test; it throws nothing, so the catch below cannot hide it.
  try {
    graph.add_cluster(make_cluster("x"));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Cluster with ID x already exists");
  }
  // Pointer equality shows that the refused duplicate did not replace the cluster already
  // registered.
  EXPECT_EQ(graph.get_cluster("x"), first);
  try {
    graph.update_cluster(make_cluster("z"));
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Cluster z not found");
  }
  // An update never registers a new cluster: the failed call leaves "z" unknown.
  EXPECT_FALSE(graph.has_cluster("z"));
  auto replacement = make_cluster("x");
  // Clearing first means that the dirty mark checked below can only come from the update.
  graph.clear_pending_changes();
  graph.update_cluster(replacement);
  // The replacement takes over the place of "x" ahead of "y"; an erase followed by an insert would
  // have moved it to the end.
  EXPECT_EQ(graph.list_clusters(), (std::vector<ClusterPtr>{replacement, graph.get_cluster("y")}));
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_clusters(graph).contains("x"));
  EXPECT_EQ(graph.cluster_count(), 2U);
}

TEST(ClusterRegistryTest, AssigningMovesTheNodeAndItsCounts) {
  // The expected counts are those of the cluster the node leaves and the one it joins. When both
  // are the same cluster, the two columns describe one object and must agree.
  struct Case {
    const char* name;
    std::int64_t old_count;
    bool update_stats;
    bool same_cluster;
    std::int64_t expected_old;
    std::int64_t expected_new;
  };
  // With stats on, the old cluster loses one, but not below zero, and then the new one gains one.
  // A move takes 3 to 2 and 0 to 1. Within one cluster, 3 goes to 2 and back to 3, while 0 stays
  // at 0 and then rises to 1.
  const Case cases[] = {
      {"move with stats", 3, true, false, 2, 1},
      {"move without stats", 3, false, false, 3, 0},
      {"old count stays at zero", 0, true, false, 0, 1},
      {"same cluster", 3, true, true, 3, 3},
      {"same cluster from zero", 0, true, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    auto node = add(graph, make_node("n"));
    add(graph, make_node("m"));
    auto x = make_cluster("x", c.old_count);
    // "m" is there as a sibling that must survive when "n" is taken out of the list.
    x->child_ids = {"n", "m"};
    graph.add_cluster(x);
    // In the same-cluster cases y is just another pointer to x, and it is not added again, because
    // the registry refuses an id it already has.
    auto y = c.same_cluster ? x : make_cluster("y");
    if (!c.same_cluster) graph.add_cluster(y);
    // The node is put in its old cluster by setting its own field, so that the assignment has a
    // cluster to move it from.
    node->cluster_id = "x";
    graph.clear_pending_changes();

    graph.assign_node_to_cluster("n", y->id, c.update_stats);
    EXPECT_EQ(x->node_count, c.expected_old);
    EXPECT_EQ(y->node_count, c.expected_new);
    EXPECT_EQ(node->cluster_id, y->id);
    EXPECT_EQ(*MemoryGraphTestPeer::_node_to_cluster(graph).get("n"), y->id);
    // Assigning removes the id and then appends it. Within one cluster that turns n, m into m, n
    // and leaves no duplicate.
    EXPECT_EQ(x->child_ids, c.same_cluster ? (std::vector<std::string>{"m", "n"}) : std::vector<std::string>{"m"});
    if (!c.same_cluster) {
      EXPECT_EQ(y->child_ids, std::vector<std::string>{"n"});
    }
    // The node has to be marked both as dirty and as changed in its blob, and both clusters as
    // dirty. This holds without stats too, since the member lists changed.
    EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("n"));
    EXPECT_TRUE(MemoryGraphTestPeer::_blob_changed_nodes(graph).contains("n"));
    EXPECT_TRUE(MemoryGraphTestPeer::_dirty_clusters(graph).contains("x"));
    EXPECT_TRUE(MemoryGraphTestPeer::_dirty_clusters(graph).contains(y->id));
  }
}

TEST(ClusterRegistryTest, AssigningChecksTheNodeFirst) {
  MemoryGraph graph;
  add(graph, make_node("n"));
  try {
    // Both ids are unknown here, so the error that comes out shows which check runs first.
    graph.assign_node_to_cluster("ghost", "nowhere");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Node ghost not found");
  }
  try {
    graph.assign_node_to_cluster("n", "nowhere");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Cluster nowhere not found");
  }
  // Both checks come before any write: a refused assignment leaves no dirty cluster and no entry
  // in the map from nodes to clusters.
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_clusters(graph).empty());
  EXPECT_EQ(MemoryGraphTestPeer::_node_to_cluster(graph).size(), 0U);
}

TEST(ClusterRegistryTest, LookupsPreferTheRegistryEntryAndNeverPage) {
  MemoryGraph graph;
  graph.add_cluster(make_cluster("real"));
  auto mapped = add(graph, make_node("mapped"));
  mapped->cluster_id = "real";
  // The map entry and the node's own field now disagree. The map entry wins even though it names
  // no registered cluster, so the answer is null and not "real".
  MemoryGraphTestPeer::_node_to_cluster(graph).insert_or_assign(std::string("mapped"), std::string("unregistered"));
  // This node has no map entry, so the lookup falls back on the cluster id that the node carries
  // itself.
  add(graph, make_node("own"))->cluster_id = "real";
  EXPECT_EQ(graph.get_cluster_for_node("mapped"), nullptr);
  EXPECT_EQ(graph.get_cluster_for_node("own"), graph.get_cluster("real"));
  EXPECT_EQ(graph.get_cluster_for_node("ghost"), nullptr);

  auto gw = add(graph, make_node("gw"));
  gw->is_gateway = true;
  // The flag was set after the node was added, so the graph learns of it through this update.
  graph.update_node(gw);
  // "missing" names no node in the graph. It is skipped, and the gateways that can be found are
  // still returned.
  graph.get_cluster("real")->gateway_ids = {"gw", "missing"};
  EXPECT_EQ(sorted_ids(graph.get_gateway_nodes("real")), std::vector<std::string>{"gw"});
  // An unknown cluster has no gateways; this is an empty answer and not an error. The call without
  // an id, below, lists the gateways of the whole graph.
  EXPECT_TRUE(graph.get_gateway_nodes("unregistered").empty());
  EXPECT_EQ(sorted_ids(graph.get_gateway_nodes()), std::vector<std::string>{"gw"});
}

TEST(ClusterRegistryTest, ABoundaryAndItsMirrorShareOneKey) {
  MemoryGraph graph;
  // A boundary has no direction: a-b and b-a are one entry. The refused pair was given as b, a,
  // yet the message names it in the order a, b.
  auto ab = std::make_shared<ClusterBoundary>("a", "b");
  graph.add_cluster_boundary(ab);
  try {
    graph.add_cluster_boundary(std::make_shared<ClusterBoundary>("b", "a"));
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Boundary between a and b already exists");
  }
  EXPECT_EQ(graph.get_cluster_boundary("b", "a"), ab);
  EXPECT_EQ(graph.list_cluster_boundaries().size(), 1U);
}

TEST(ClusterRegistryTest, TheWalkAllowsReplacementButFailsAfterAnAddition) {
  MemoryGraph graph;
  graph.add_cluster(make_cluster("a"));
  graph.add_cluster(make_cluster("b"));
  auto replacement = make_cluster("b");
  std::vector<ClusterPtr> seen;
  for (const ClusterPtr& c : graph.all_clusters()) {
    // The replacement happens while the walk stands on "a", before it reaches "b". The walk then
    // yields the new "b", so it reads an entry on arrival and not from a copy taken at the start.
    if (c->id == "a") graph.update_cluster(replacement);
    seen.push_back(c);
  }
  EXPECT_EQ(seen, (std::vector<ClusterPtr>{graph.get_cluster("a"), replacement}));

  // The walk has its own variable because the iterator is used after this statement.
  auto walk = graph.all_clusters();
  auto it = walk.begin();
  graph.add_cluster(make_cluster("c"));
  // The addition itself succeeds. It is the next step of the older walk that notices the registry
  // has grown and throws.
  EXPECT_THROW(++it, ClusterRegistryChangedError);
}

TEST(ClusterRegistryTest, ComponentsFollowTheAdjacency) {
  MemoryGraph graph;
  EXPECT_TRUE(graph.get_clusters().empty());
  add(graph, make_node("a"));
  add(graph, make_node("b"));
  // "lone" is added before "c", so the component of "a" must gather "c" out of insertion order,
  // and "lone" still comes second.
  add(graph, make_node("lone"));
  add(graph, make_node("c"));
  link(graph, "a", "b");
  // "c" points at "b" while "a" points to it too. No path along the arrows joins "a" and "c", so a
  // single component shows that direction is ignored.
  link(graph, "c", "b");
  auto components = graph.get_clusters();
  ASSERT_EQ(components.size(), 2U);
  EXPECT_EQ(components[0], (std::unordered_set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(components[1], std::unordered_set<std::string>{"lone"});
}

// A detector that registers one new cluster per run over all nodes.
struct FakeDetector {
  struct Config {
    std::int64_t min_nodes = 2;
  };
  // The counter is shared by all detectors, so that each run gets a fresh cluster id; the registry
  // would refuse a repeated one. It is never reset, so tests should count clusters and not rely on
  // the names.
  static inline int runs = 0;
  MemoryGraph& graph;
  std::int64_t min_nodes;
  // A null config stands for the default minimum of 2 nodes.
  FakeDetector(MemoryGraph& g, const Config* config) : graph(g), min_nodes(config ? config->min_nodes : 2) {}
  std::int64_t detect(bool) {
    if (static_cast<std::int64_t>(graph.node_count()) < min_nodes) return 0;
    graph.add_cluster(make_cluster("run-" + std::to_string(++runs)));
    return 1;
  }
};

TEST(ClusterRegistryTest, EachAutoClusterRunUsesANewDetector) {
  MemoryGraph graph;
  add(graph, make_node("a"));
  // With one node against a minimum of 5 the detector returns 0 and registers nothing, which shows
  // that the config reached it.
  FakeDetector::Config strict{5};
  EXPECT_EQ(graph.auto_cluster<FakeDetector>(&strict), 0);
  EXPECT_EQ(graph.cluster_count(), 0U);
  add(graph, make_node("b"));
  EXPECT_EQ(graph.auto_cluster<FakeDetector>(), 1);
  // A bare nullptr does not tell the compiler the config type, so it is named here. The extra
  // parentheses keep the comma in the template arguments from splitting the macro's arguments.
  EXPECT_EQ((graph.auto_cluster<FakeDetector, FakeDetector::Config>(nullptr, false)), 1);
  EXPECT_EQ(graph.cluster_count(), 2U);
}

// ---- Search --------------------------------------------------------------------------

TEST(GraphSearchTest, ContentSearchLowerCasesFullUnicode) {
  MemoryGraph graph;
  // The literal is split before "BER" because B and E are hex digits and would otherwise be read
  // as part of the escape.
  add(graph, make_node("a", "Trip to \xc4\xb0stanbul and \xc3\x9c" "BER-cities"));  // İstanbul, ÜBER
  struct Case {
    const char* query;
    bool case_sensitive;
    bool found;
  };
  // The plain "istanbul" finds nothing because the lower-cased text has a combining dot between
  // the i and the s. The empty query is part of any text and so finds the node.
  const Case cases[] = {
      {"i\xcc\x87stanbul", false, true},   // İ lower-cases to i + combining dot
      {"istanbul", false, false},
      {"\xc3\xbc" "ber", false, true},     // über
      {"\xc3\xbc" "ber", true, false},
      {"\xc3\x9c" "BER", true, true},
      {"trip to", false, true},
      {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(graph.search_by_content(c.query, c.case_sensitive).size(), c.found ? 1U : 0U);
  }
}

TEST(GraphSearchTest, RetrievableOnlyLeavesOutUnretrievableStates) {
  MemoryGraph graph;
  for (NodeState state : enum_members<NodeState>()) {
    // The state's name doubles as the node's id, so the ids in the result tell directly which
    // states came through.
    add(graph, make_node(std::string(core::to_string(state)), "shared words", state));
  }
  // All eight nodes hold the word, but by default only those in the five retrievable states are
  // returned. Passing false as the third argument gives all eight.
  EXPECT_EQ(sorted_ids(graph.search_by_content("shared")),
            (std::vector<std::string>{"active", "contested", "contextual", "decayed", "historical"}));
  EXPECT_EQ(graph.search_by_content("shared", false, false).size(), 8U);
}

TEST(GraphSearchTest, DomainEntityAndSessionMatchWholeTexts) {
  MemoryGraph graph;
  auto a = make_node("a");
  a->context.domain = {"cooking"};
  a->context.entities = {"Ann", "Bob", "Cy"};
  a->context.session_id = "s1";
  EpisodicContext episode;
  episode.session_id = "s2";
  // Node "a" now has two sessions: "s1" in its context and "s2" in its episode. A search for
  // either must find it.
  a->episodic_context = episode;
  add(graph, a);
  auto b = make_node("b");
  b->context.entities = {"Ann"};
  b->context.session_id = "s2";
  add(graph, b);

  EXPECT_EQ(graph.search_by_domain("cooking").size(), 1U);
  // Neither a prefix nor another case matches a domain.
  EXPECT_TRUE(graph.search_by_domain("coo").empty());
  EXPECT_TRUE(graph.search_by_domain("Cooking").empty());

  struct Case {
    std::vector<std::string> entities;
    bool match_all;
    std::vector<std::string> found;
  };
  // An empty list finds nothing even with match_all, where every node would otherwise pass for
  // lack of a condition. "Bob" given twice still asks for one entity, so "a" matches.
  const Case cases[] = {
      {{}, true, {}},
      {{"Ann", "Bob"}, true, {"a"}},
      {{"Ann", "Bob"}, false, {"a", "b"}},
      {{"Bob", "Bob"}, true, {"a"}},
      {{"ann"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entities));
    EXPECT_EQ(sorted_ids(graph.search_by_entities(c.entities, c.match_all)), c.found);
  }
  EXPECT_EQ(sorted_ids(graph.search_by_session("s1")), std::vector<std::string>{"a"});
  EXPECT_EQ(sorted_ids(graph.search_by_session("s2")), (std::vector<std::string>{"a", "b"}));
}

// A host's skill node with a capability record.
class SkillNode : public MemoryNode {
 public:
  std::optional<std::string> capability_name;
  // Answers the one extra field itself and leaves the others to the base class. A skill without a
  // name gives a JSON null, not a missing field, so the name search has to cope with a capability
  // that is not an object.
  std::optional<Json> get_field(std::string_view name) const override {
    if (name != "capability") return MemoryNode::get_field(name);
    if (!capability_name) return Json(nullptr);
    Json capability = Json::object();
    capability["name"] = *capability_name;
    return capability;
  }
};

TEST(GraphSearchTest, SkillsMatchByCapabilityNameWhateverTheirState) {
  MemoryGraph graph;
  auto skill = [&](const std::string& id, std::optional<std::string> name, NodeState state) {
    auto n = std::make_shared<SkillNode>();
    n->id = id;
    n->content = "skill " + id;
    n->memory_kind = MemoryKind::PROCEDURAL;
    n->state = state;
    n->capability_name = std::move(name);
    add(graph, n);
  };
  // The matching skill is RETRACTED, so finding it shows that the name search does not filter by
  // state.
  skill("deploy", "Deploy Service", NodeState::RETRACTED);
  skill("nameless", std::nullopt, NodeState::ACTIVE);
  // An ordinary node of the procedural kind, without the class's extra field; it must be passed
  // over without an error.
  add(graph, make_node("plain"))->memory_kind = MemoryKind::PROCEDURAL;
  // By default a part of the name in another case is enough: "deploy" finds "Deploy Service". With
  // the flag set in the next call it no longer does.
  EXPECT_EQ(sorted_ids(graph.get_skills_by_name("deploy")), std::vector<std::string>{"deploy"});
  EXPECT_TRUE(graph.get_skills_by_name("deploy", true).empty());
  // An empty name matches any skill that has a name; the nameless and the plain one stay out.
  EXPECT_EQ(sorted_ids(graph.get_skills_by_name("")), std::vector<std::string>{"deploy"});
}

// ---- Similarity and coverage -------------------------------------------------------------

TEST(GraphSimilarityTest, CosineIsMappedOntoZeroToOne) {
  struct Case {
    const char* name;
    std::vector<double> query;
    std::vector<float> stored;
    double similarity;
  };
  // The similarity is (cosine + 1) / 2: a cosine of 1 gives 1.0, 0 gives 0.5 and -1 gives 0.0. A
  // vector of length zero has no direction and is treated as cosine 0, so it gives 0.5 and not a
  // division by zero.
  const Case cases[] = {
      {"same", {1, 2, 3}, {1, 2, 3}, 1.0},
      {"positive multiple", {2, 4, 6}, {1, 2, 3}, 1.0},
      {"negation", {-1, -2, -3}, {1, 2, 3}, 0.0},
      {"orthogonal", {1, 0, 0}, {0, 1, 0}, 0.5},
      {"zero query", {0, 0, 0}, {1, 2, 3}, 0.5},
      {"zero stored", {1, 2, 3}, {0, 0, 0}, 0.5},
      {"both empty", {}, {}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    add(graph, make_node("n"))->content_embedding = c.stored;
    // The embedding was set on a node already added, so the update tells the graph about it before
    // the search.
    graph.update_node(graph.get_node_thin("n"));
    auto hits = graph.search_by_similarity(c.query);
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_NEAR(hits[0].second, c.similarity, 1e-9);
  }
}

TEST(GraphSimilarityTest, ThresholdTopKAndStatesShapeTheHits) {
  MemoryGraph graph;
  // Unlike the test above, the embedding is set before the node is added, so no update is needed.
  auto with = [&](const std::string& id, std::vector<float> e, NodeState state = NodeState::ACTIVE) {
    auto n = make_node(id, std::nullopt, state);
    n->content_embedding = std::move(e);
    add(graph, n);
  };
  with("same", {1, 0});
  with("ortho", {0, 1});
  // Twice as long as "ortho" but just as orthogonal to the query: both score 0.5, and the tie is
  // listed in the order they were added.
  with("ortho2", {0, 2});
  with("pending", {1, 0}, NodeState::PENDING);
  auto ids = [](const auto& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.first->id);
    return out;
  };
  // The threshold is inclusive: a score of 0.5 passes 0.5 and fails 0.51.
  EXPECT_EQ(ids(graph.search_by_similarity({1, 0}, 10, 0.5)), (std::vector<std::string>{"same", "ortho", "ortho2"}));
  EXPECT_EQ(ids(graph.search_by_similarity({1, 0}, 10, 0.51)), std::vector<std::string>{"same"});
  EXPECT_TRUE(graph.search_by_similarity({1, 0}, 0).empty());
  // Passing false lets the PENDING node in. It ties with "same" at 1.0, while the orthogonal ones
  // score 0.5 and fall below 0.9.
  EXPECT_EQ(ids(graph.search_by_similarity({1, 0}, 10, 0.9, false)), (std::vector<std::string>{"same", "pending"}));
}

TEST(GraphSimilarityTest, AnotherLengthEndsTheSearch) {
  MemoryGraph graph;
  add(graph, make_node("n"))->content_embedding = std::vector<float>{1, 0, 0};
  graph.update_node(graph.get_node_thin("n"));
  try {
    // A stored vector of another length is an error that ends the search, not a node to be
    // skipped. The message gives the length of the query first and that of the stored vector
    // second.
    graph.search_by_similarity({1, 0});
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Embedding dimensions don't match: 2 vs 3");
  }
}

TEST(GraphSimilarityTest, AStubIsNoHitUntilPagedIn) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  auto full = make_node("stub");
  full->content_embedding = std::vector<float>{1, 0};
  store->put(full);
  // The graph holds only the stub; the embedding is in the store.
  add(graph, stub_of(*full));
  auto other = make_node("other");
  other->content_embedding = std::vector<float>{1, 1};
  add(graph, other);
  auto plain = add(graph, make_node("plain"));

  // The search does not page anything in, so only "other" can be a hit. The stub is counted as
  // unjudged, and it is not listed among nodes without an embedding, because that is not known
  // yet.
  EXPECT_EQ(graph.search_by_similarity({1, 0}).size(), 1U);
  EXPECT_EQ(graph.count_nodes_unjudged_for_embedding(), 1);
  EXPECT_EQ(sorted_ids(graph.get_nodes_without_embeddings()), std::vector<std::string>{"plain"});

  // Asking for neighbours of the stub pages it in to get its vector. The node itself is left out
  // of the hits, and the unjudged count drops to 0.
  auto similar = graph.find_similar_to_node("stub", 3);
  ASSERT_EQ(similar.size(), 1U);
  EXPECT_EQ(similar[0].first->id, "other");
  EXPECT_EQ(graph.count_nodes_unjudged_for_embedding(), 0);
  // The largest count asks for every hit; it must not wrap when one more is
  // asked to make room for the node itself.
  EXPECT_EQ(graph.find_similar_to_node("stub", std::numeric_limits<std::int64_t>::max()).size(), 1U);
  // With self-exclusion off, the node is its own best match at 1.0 and takes the only place.
  auto with_self = graph.find_similar_to_node("stub", 1, 0.0, false);
  ASSERT_EQ(with_self.size(), 1U);
  EXPECT_EQ(with_self[0].first->id, "stub");
  EXPECT_NEAR(with_self[0].second, 1.0, 1e-9);

  EXPECT_THROW(graph.find_similar_to_node("ghost"), NotFoundError);
  try {
    graph.find_similar_to_node("plain");
    FAIL();
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Node plain has no embedding");
  }
}

TEST(GraphSimilarityTest, MostConnectedCountsLinksNotEdges) {
  MemoryGraph graph;
  for (const char* id : {"a", "b", "c", "lone"}) add(graph, make_node(id));
  // Three edges run between "a" and "b", in both directions and of two types, but they make one
  // link. "b" is also linked to "c", so it has 2 and not 4.
  link(graph, "a", "b");
  link(graph, "b", "a");
  link(graph, "a", "b", RelationshipType::CAUSAL);
  link(graph, "c", "b");
  using Ranked = std::vector<std::pair<std::string, std::int64_t>>;
  // A node without links is still listed, with zero. The limit cuts the list after ranking.
  EXPECT_EQ(graph.get_most_connected_nodes(), (Ranked{{"b", 2}, {"a", 1}, {"c", 1}, {"lone", 0}}));
  EXPECT_EQ(graph.get_most_connected_nodes(2), (Ranked{{"b", 2}, {"a", 1}}));
  EXPECT_TRUE(graph.get_most_connected_nodes(0).empty());
}

}  // namespace
}  // namespace vorna::core
