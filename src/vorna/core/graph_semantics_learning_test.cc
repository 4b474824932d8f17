// Connection learning, contradictions, the deduplication sweep and the
// collaborator entries.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/time.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_collaborators.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/graph_semantics_test_support.h"
#include "vorna/events/bus.h"

namespace vorna::core {
namespace {

using testing::add;
using vorna::testing::FakeGraphStorage;
using testing::link;
using testing::make_node;
using testing::stub_of;

// A graph whose events are recorded in its bus's history.
struct EventedGraph {
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  // Declared after the bus because members are built in declaration order and this initializer
  // copies the bus pointer; swapping the two would hand the graph an empty pointer.
  MemoryGraph graph{bus};

  std::vector<events::Event> events_of(events::EventType type) const { return bus->get_history(type, 1000); }
  // Names of the recorded events of all types, in history order, for tests that check the exact
  // sequence and not just one type.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : bus->get_history(std::nullopt, 1000)) out.push_back(events::to_string(e.type()));
    return out;
  }
};

// ---- Strengthening, co-access and decay ---------------------------------------------

TEST(ConnectionLearningTest, StrengtheningChangesAnExistingEdgeInPlace) {
  struct Case {
    double initial;
    double amount;
    double expected;
    bool marked;
  };
  // The sum is capped at 1.0: 0.97 + 0.1 would be 1.07 and ends at 1.0, which still counts as a
  // change. 1.0 + 0.1 and 0.5 + 0.0 leave the weight as it was, so they neither mark the edge nor
  // raise an event, although the call still returns true.
  const Case cases[] = {{0.5, 0.1, 0.6, true}, {0.97, 0.1, 1.0, true}, {1.0, 0.1, 1.0, false}, {0.5, 0.0, 0.5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + " + " + std::to_string(c.amount));
    EventedGraph g;
    add(g.graph, make_node("a"));
    add(g.graph, make_node("b"));
    // The edge runs from b to a while the call below names a first, so the lookup has to find the
    // pair against the order of its ends. The type shows that a contradiction edge is strengthened
    // like others.
    auto edge = link(g.graph, "b", "a", RelationshipType::CONTRADICTS, c.initial);
    // Adding the edge marks it as dirty by itself; without this reset the rows that expect no mark
    // would fail.
    g.graph.clear_pending_changes();
    EXPECT_TRUE(g.graph.strengthen_connection("a", "b", c.amount));
    EXPECT_DOUBLE_EQ(edge->weight.current, c.expected);
    EXPECT_GE(edge->weight.peak, c.expected);
    EXPECT_EQ(MemoryGraphTestPeer::_dirty_edges(g.graph).contains(edge->id), c.marked);
    // Strengthening marks the edge in the blob set as well as the dirty set, unlike decay, which
    // marks only the dirty set.
    EXPECT_EQ(MemoryGraphTestPeer::_blob_changed_edges(g.graph).contains(edge->id), c.marked);
    auto strengthened = g.events_of(events::EventType::EDGE_STRENGTHENED);
    ASSERT_EQ(strengthened.size(), c.marked ? 1U : 0U);
    if (c.marked) {
      EXPECT_EQ(strengthened[0].data()["edge_id"], edge->id);
      EXPECT_DOUBLE_EQ(strengthened[0].data()["old_weight"].get<double>(), c.initial);
      EXPECT_DOUBLE_EQ(strengthened[0].data()["new_weight"].get<double>(), c.expected);
    }
  }
}

TEST(ConnectionLearningTest, ACoAccessEdgeIsCreatedOnlyOnRequest) {
  EventedGraph g;
  add(g.graph, make_node("a"));
  add(g.graph, make_node("b"));
  // A node is never connected to itself, even when creation is requested; the next call shows that
  // without the request a missing edge is reported as false and not made.
  EXPECT_FALSE(g.graph.strengthen_connection("a", "a", 0.1, true));
  EXPECT_FALSE(g.graph.strengthen_connection("a", "b"));
  EXPECT_EQ(g.graph.edge_count(), 0U);

  // A new edge starts at the amount itself, under the same cap as strengthening: 0.1 gives 0.1,
  // and 1.5 gives 1.0. Current, initial and peak weight all begin at that capped value.
  for (const auto& [amount, weight] : {std::pair{0.1, 0.1}, std::pair{1.5, 1.0}}) {
    SCOPED_TRACE(amount);
    MemoryGraph graph;
    add(graph, make_node("a"));
    add(graph, make_node("b"));
    EXPECT_TRUE(graph.strengthen_connection("a", "b", amount, true));
    ASSERT_EQ(graph.edge_count(), 1U);
    auto edge = graph.all_edges().front();
    EXPECT_EQ(edge->source_node, "a");
    EXPECT_EQ(edge->target_node, "b");
    EXPECT_EQ(edge->relationship.type, RelationshipType::SEMANTIC);
    EXPECT_EQ(edge->relationship.subtype, "co_access");
    EXPECT_TRUE(edge->relationship.bidirectional);
    EXPECT_DOUBLE_EQ(edge->weight.current, weight);
    EXPECT_DOUBLE_EQ(edge->weight.initial, weight);
    EXPECT_DOUBLE_EQ(edge->weight.peak, weight);
    EXPECT_TRUE(MemoryGraphTestPeer::_dirty_edges(graph).contains(edge->id));
    EXPECT_TRUE(MemoryGraphTestPeer::_added_edges(graph).contains(edge->id));
    // A new edge is tracked as dirty and added; the blob set is for changes to an edge that
    // already existed.
    EXPECT_FALSE(MemoryGraphTestPeer::_blob_changed_edges(graph).contains(edge->id));
  }
  // Creation is announced as EDGE_CREATED alone, so a listener that counts strengthenings does not
  // see the first co-access.
  EXPECT_TRUE(g.graph.strengthen_connection("a", "b", 0.1, true));
  EXPECT_EQ(g.events_of(events::EventType::EDGE_CREATED).size(), 1U);
  EXPECT_TRUE(g.events_of(events::EventType::EDGE_STRENGTHENED).empty());
  // With creation requested, a missing end is an error and not a false result, since there is
  // nothing to attach the edge to.
  EXPECT_THROW(g.graph.strengthen_connection("a", "ghost", 0.1, true), NotFoundError);
}

TEST(ConnectionLearningTest, CoAccessVisitsEveryPairInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto pairs_of = [](const MemoryGraph& graph) {
    Pairs out;
    for (const auto& e : graph.all_edges()) out.emplace_back(e->source_node, e->target_node);
    return out;
  };
  {
    MemoryGraph graph;
    for (const char* id : {"a", "b", "c"}) add(graph, make_node(id));
    // Three ids give the pairs (a,b), (a,c) and (b,c), each earlier id with each later one. No
    // edge exists yet, so the order in which the graph lists its edges shows the order of the
    // visits.
    EXPECT_EQ(graph.record_co_access({"a", "b", "c"}, 0.05, true), 3);
    EXPECT_EQ(pairs_of(graph), (Pairs{{"a", "b"}, {"a", "c"}, {"b", "c"}}));
  }
  {
    MemoryGraph graph;
    for (const char* id : {"a", "b", "c"}) add(graph, make_node(id));
    auto ac = link(graph, "a", "c");
    // Without the creation flag only pairs that already have an edge count: of the three pairs
    // just (a,c) does. One default step takes it from 0.5 to 0.55.
    EXPECT_EQ(graph.record_co_access({"a", "b", "c"}), 1);
    EXPECT_DOUBLE_EQ(ac->weight.current, 0.55);
    EXPECT_EQ(graph.edge_count(), 1U);
  }
  {
    MemoryGraph graph;
    add(graph, make_node("a"));
    add(graph, make_node("b"));
    auto ab = link(graph, "a", "b");
    // Repeated ids are not collapsed. (a,b) and (b,a) reach the same edge and each adds a step,
    // 0.5 + 0.05 + 0.05 = 0.6, while (a,a) does nothing and is left out of the count.
    EXPECT_EQ(graph.record_co_access({"a", "b", "a"}), 2);  // (a,b), (a,a), (b,a)
    EXPECT_DOUBLE_EQ(ab->weight.current, 0.6);
    EXPECT_EQ(graph.record_co_access({}), 0);
    EXPECT_EQ(graph.record_co_access({"a"}), 0);
  }
}

TEST(ConnectionLearningTest, DecayStepsDownToTheFloorAndRemovesOnlyOnRequest) {
  struct Case {
    bool remove;
    std::vector<double> after;  // nan-free: a removed edge is marked -1
    std::int64_t decayed;
    std::int64_t removed;
  };
  // With a step of 0.01 and a floor of 0.1, 0.5 becomes 0.49 and 0.105 would become 0.095 but
  // stops at 0.1. An edge already at 0.1 does not change and is not counted. The edge at 0.05 is
  // raised to the floor and counted as decayed, or removed when removal is on. Removal looks at
  // the weight before the step, which is why 0.105 survives.
  const Case cases[] = {{false, {0.49, 0.1, 0.1, 0.1}, 3, 0}, {true, {0.49, 0.1, 0.1, -1}, 2, 1}};
  const std::vector<double> before = {0.5, 0.105, 0.1, 0.05};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remove ? "removing" : "decaying");
    EventedGraph g;
    std::vector<std::shared_ptr<MemoryEdge>> edges;
    for (std::size_t i = 0; i < before.size(); ++i) {
      add(g.graph, make_node("s" + std::to_string(i)));
      add(g.graph, make_node("t" + std::to_string(i)));
      edges.push_back(link(g.graph, "s" + std::to_string(i), "t" + std::to_string(i), RelationshipType::SEMANTIC,
                           before[i]));
    }
    g.graph.clear_pending_changes();
    // kinds() below compares the whole history, so events from building the graph must be gone
    // before the decay runs.
    g.bus->clear_history();
    EXPECT_EQ(g.graph.decay_unused_connections(0.01, 0.1, c.remove), std::make_pair(c.decayed, c.removed));
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (c.after[i] < 0) {
        // The vector shares ownership of the edges, so the id can still be read after the graph
        // has dropped its own reference.
        EXPECT_FALSE(g.graph.has_edge(edges[i]->id));
        EXPECT_TRUE(MemoryGraphTestPeer::_deleted_edges(g.graph).contains(edges[i]->id));
      } else {
        EXPECT_DOUBLE_EQ(edges[i]->weight.current, c.after[i]);
        // Only an edge whose weight moved is dirty, so the one that sat exactly on the floor
        // causes no save.
        EXPECT_EQ(MemoryGraphTestPeer::_dirty_edges(g.graph).contains(edges[i]->id), before[i] != c.after[i]);
        EXPECT_FALSE(MemoryGraphTestPeer::_blob_changed_edges(g.graph).contains(edges[i]->id));
      }
    }
    // The edge below the floor is raised, and says so.
    if (!c.remove) {
      // The edge at 0.05 was linked last and the walk follows that order, so its event is the last
      // one in the history.
      auto raised = g.events_of(events::EventType::EDGE_DECAYED).back();
      EXPECT_DOUBLE_EQ(raised.data()["old_weight"].get<double>(), 0.05);
      EXPECT_DOUBLE_EQ(raised.data()["new_weight"].get<double>(), 0.1);
    } else {
      // The edge at the floor is silent, and the removed edge reports its removal without a decay
      // event before it.
      EXPECT_EQ(g.kinds(), (std::vector<std::string>{"EDGE_DECAYED", "EDGE_DECAYED", "EDGE_REMOVED"}));
    }
  }
  MemoryGraph empty;
  EXPECT_EQ(empty.decay_unused_connections(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

// ---- Contradictions ------------------------------------------------------------------

std::shared_ptr<MemoryNode> fact(MemoryGraph& graph, const std::string& id, NodeState state = NodeState::ACTIVE,
                                 double confidence = 0.9) {
  // Classification and confidence are set before the node is added, so it enters the graph already
  // as a fact.
  auto n = make_node(id, std::nullopt, state);
  n->epistemic.classification = EpistemicClassification::FACT;
  n->epistemic.confidence = confidence;
  return add(graph, n);
}

TEST(ContradictionTest, DemotionCountsOncePerContradiction) {
  MemoryGraph graph;
  auto a = fact(graph, "a");
  auto b = fact(graph, "b");
  auto c = fact(graph, "c");
  auto assumption = add(graph, make_node("d"));
  // Contradictions count only between two facts, so the edge from d to c must leave c with a
  // single contradiction.
  assumption->epistemic.classification = EpistemicClassification::ASSUMPTION;
  graph.add_edge(create_contradiction_edge("a", "b"));
  graph.add_edge(create_contradiction_edge("a", "c"));
  graph.add_edge(create_contradiction_edge("d", "c"));

  // Node a is in two contradictions and appears twice in the result. The second one still counts
  // although the first has already turned a into an assumption, so the pairs must not be filtered
  // again while nodes are being demoted. Each contradiction takes 0.3 of confidence: a goes 0.9,
  // 0.6, 0.3, and b goes 0.9, 0.6.
  auto ids = graph.demote_contradicted_facts();
  // Sorted because this test fixes how often each id is returned, not the order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(a->epistemic.contradiction_count, 2);
  EXPECT_NEAR(a->epistemic.confidence, 0.3, 1e-9);
  EXPECT_EQ(b->epistemic.contradiction_count, 1);
  EXPECT_NEAR(b->epistemic.confidence, 0.6, 1e-9);
  for (const auto& n : {a, b, c}) {
    EXPECT_EQ(n->epistemic.classification, EpistemicClassification::ASSUMPTION);
    EXPECT_EQ(n->state, NodeState::CONTESTED);
    EXPECT_TRUE(MemoryGraphTestPeer::_classification_changed_nodes(graph).contains(n->id));
  }
  // Demotion leaves the contradiction edges in place. A second call finds nothing all the same,
  // because no end is a fact any more, so repeating the call does not lower confidence again.
  EXPECT_EQ(graph.get_contradiction_edges().size(), 3U);
  EXPECT_TRUE(graph.demote_contradicted_facts().empty());
}

TEST(ContradictionTest, OnlyLiveEndsBecomeContested) {
  struct Case {
    NodeState before;
    NodeState after;
  };
  // Only the state change depends on the state before. A historical or retracted fact is demoted
  // and counted like a live one, but turning it contested would undo its retirement or retraction.
  const Case cases[] = {{NodeState::ACTIVE, NodeState::CONTESTED},
                        {NodeState::CONTESTED, NodeState::CONTESTED},
                        {NodeState::HISTORICAL, NodeState::HISTORICAL},
                        {NodeState::RETRACTED, NodeState::RETRACTED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::to_string(c.before)));
    MemoryGraph graph;
    auto old = fact(graph, "old", c.before);
    fact(graph, "new");
    graph.add_edge(create_contradiction_edge("old", "new"));
    EXPECT_EQ(graph.demote_contradicted_facts().size(), 2U);
    EXPECT_EQ(old->state, c.after);
    EXPECT_EQ(old->epistemic.classification, EpistemicClassification::ASSUMPTION);
    EXPECT_EQ(old->epistemic.contradiction_count, 1);
    // Historical nodes stay retrievable; of the states in this table only a retracted one does
    // not.
    EXPECT_EQ(old->is_retrievable(), c.after != NodeState::RETRACTED);
  }
}

TEST(ContradictionTest, ResolutionSettlesForTheWinner) {
  struct Case {
    const char* name;
    const char* winner;
    bool demote;
    bool winner_abstracts_loser;  // the supersession is then refused
    bool resolved;
    NodeState loser_state;
    std::int64_t loser_count;
  };
  // The edge runs from s to t, so t winning makes s the loser. If the supersession is refused, the
  // contradiction is still resolved: s stays active but its count rises to 1. A winner that is
  // neither end changes nothing and keeps the edge.
  const Case cases[] = {
      {"target wins", "t", true, false, true, NodeState::HISTORICAL, 1},
      {"no demotion", "t", false, false, true, NodeState::ACTIVE, 0},
      {"refused supersession", "t", true, true, true, NodeState::ACTIVE, 1},
      {"winner is neither end", "x", true, false, false, NodeState::ACTIVE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventedGraph g;
    auto s = fact(g.graph, "s");
    auto t = fact(g.graph, "t");
    fact(g.graph, "x");
    // Starts above one to show that winning resets the whole count to 0 and does not just take off
    // this contradiction.
    t->epistemic.contradiction_count = 2;
    // Deriving t from s by abstraction is what makes the graph refuse to let t supersede s.
    if (c.winner_abstracts_loser) t->set_derived_provenance({"s"}, DerivationMethod::ABSTRACTION);
    auto edge = create_contradiction_edge("s", "t");
    g.graph.add_edge(edge);
    g.graph.clear_pending_changes();

    EXPECT_EQ(g.graph.resolve_contradiction(edge->id, c.winner, c.demote), c.resolved);
    EXPECT_EQ(s->state, c.loser_state);
    EXPECT_EQ(s->epistemic.contradiction_count, c.loser_count);
    EXPECT_EQ(g.graph.has_edge(edge->id), !c.resolved);
    auto resolved = g.events_of(events::EventType::CONTRADICTION_RESOLVED);
    ASSERT_EQ(resolved.size(), c.resolved ? 1U : 0U);
    if (!c.resolved) {
      EXPECT_EQ(t->epistemic.contradiction_count, 2);
      continue;
    }
    // The event's demoted field repeats the caller's request, not the outcome: it is true in the
    // refused row even though s stayed active.
    EXPECT_EQ(t->epistemic.contradiction_count, 0);
    EXPECT_EQ(resolved[0].data().dump(),
              Json({{"edge_id", edge->id}, {"winner_id", "t"}, {"loser_id", "s"}, {"demoted", c.demote}}).dump());
    // Both ends are marked for saving in each resolved row, including the one without demotion,
    // where the loser's state and count are unchanged.
    for (const char* id : {"s", "t"}) {
      EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(g.graph).contains(id));
      EXPECT_TRUE(MemoryGraphTestPeer::_blob_changed_nodes(g.graph).contains(id));
    }
  }
}

TEST(ContradictionTest, ResolutionRefusesOtherEdgesAndMissingEnds) {
  MemoryGraph graph;
  fact(graph, "a");
  fact(graph, "b");
  auto plain = link(graph, "a", "b");
  // An edge of another kind and an unknown edge id both give false, without an exception.
  EXPECT_FALSE(graph.resolve_contradiction(plain->id, "a"));
  EXPECT_FALSE(graph.resolve_contradiction("no-such-edge", "a"));
  auto edge = create_contradiction_edge("a", "b");
  graph.add_edge(edge);
  // Taking the node straight out of the map leaves the edge behind with one end gone. The cache
  // entry is dropped too, so that no lookup can still find b there.
  MemoryGraphTestPeer::_nodes(graph).pop("b");  // an end the graph no longer holds
  graph.hot_cache().invalidate("b");
  EXPECT_FALSE(graph.resolve_contradiction(edge->id, "a"));
  EXPECT_TRUE(graph.has_edge(edge->id));
  // The search for contradicting facts skips an edge whose end is missing; it does not fail on it.
  EXPECT_TRUE(graph.find_fact_contradictions().empty());
}

TEST(ContradictionTest, TheReportListsBothKindsOfViolation) {
  MemoryGraph graph;
  fact(graph, "a");
  fact(graph, "b");
  // This fact has a contradiction count but no contradiction edge, so only the second kind of
  // violation applies to it.
  fact(graph, "scarred")->epistemic.contradiction_count = 3;
  EXPECT_EQ(graph.validate_epistemic_integrity().dump(),
            Json({{"valid", false},
                  {"violations",
                   Json::array({Json({{"type", "fact_with_contradictions"},
                                      {"message", "FACT has unresolved contradiction history"},
                                      {"node_id", "scarred"},
                                      {"contradiction_count", 3}})})}})
                .dump());
  auto edge = create_contradiction_edge("a", "b");
  graph.add_edge(edge);
  const Json report = graph.validate_epistemic_integrity();
  // Pairs of facts come first and facts with a history after them. There are two entries and not
  // four because adding the edge does not raise the counts of a and b; that happens only when they
  // are demoted.
  ASSERT_EQ(report["violations"].size(), 2U);
  EXPECT_EQ(report["violations"][0].dump(), Json({{"type", "fact_contradiction"},
                                                  {"message", "Two FACTs contradict each other"},
                                                  {"node_a_id", "a"},
                                                  {"node_b_id", "b"},
                                                  {"edge_id", edge->id}})
                                                .dump());
}

TEST(ContradictionTest, VerificationIsDueWhenMissingOrStale) {
  FakeClock clock;
  // Ages are measured against this fixed clock, so the hours in the table are exact. The clock is
  // a local object, and the pointer must be reset before the test ends or later tests would read a
  // destroyed clock.
  set_record_clock(&clock);
  const Timestamp now = clock.now();
  struct Case {
    const char* id;
    EpistemicClassification classification;
    NodeState state;
    std::optional<double> verified_hours_ago;
    bool due;
  };
  const Case cases[] = {
      {"fact-never", EpistemicClassification::FACT, NodeState::ACTIVE, std::nullopt, true},
      {"fact-stale", EpistemicClassification::FACT, NodeState::ACTIVE, 48.0, false},
      {"assumption-stale", EpistemicClassification::ASSUMPTION, NodeState::ACTIVE, 48.0, true},
      {"fresh", EpistemicClassification::ASSUMPTION, NodeState::ACTIVE, 1.0, false},
      {"pending-never", EpistemicClassification::ASSUMPTION, NodeState::PENDING, std::nullopt, false},
      {"retracted-never", EpistemicClassification::FACT, NodeState::RETRACTED, std::nullopt, false},
  };
  MemoryGraph graph;
  for (const auto& c : cases) {
    auto n = make_node(c.id, "", c.state);
    n->epistemic.classification = c.classification;
    // Hours are turned into seconds before now: 48 hours gives an offset of -172800.
    if (c.verified_hours_ago) n->epistemic.last_verified = now.plus_seconds(-*c.verified_hours_ago * 3600);
    add(graph, n);
  }
  std::vector<std::string> due;
  // The limit is 24 hours, and false leaves out facts whose check is merely stale; a fact that was
  // never verified is still due.
  for (const auto& n : graph.get_nodes_needing_verification(24.0, false)) due.push_back(n->id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(std::find(due.begin(), due.end(), c.id) != due.end(), c.due);
  }
  // With a limit of zero hours and the default second argument, all four active nodes are due, the
  // stale fact included. The pending and retracted ones stay out whatever their age.
  EXPECT_EQ(graph.get_nodes_needing_verification(0.0).size(), 4U);
  set_record_clock(nullptr);
}

// ---- Deduplication sweep -------------------------------------------------------------

TEST(DeduplicationSweepTest, OnlyActiveCopiesOfTheSameReadableContentGroup) {
  struct Copy {
    std::string content;
    NodeState state;
    std::vector<std::string> domains;
  };
  struct Case {
    const char* name;
    std::vector<Copy> copies;
    std::int64_t groups;
  };
  const std::string ten = "1234567\xc3\xa9\xc3\xa9\xc3\xa9";  // 10 code points, 13 bytes
  // Contents are compared after trimming the outer white space, while letter case and inner
  // spacing count. The minimum of ten characters applies to the trimmed text: " 123456789" has ten
  // characters but only nine after trimming, so it forms no group. Domains play no part.
  const Case cases[] = {
      {"outer white space", {{"  same words here\n", NodeState::ACTIVE, {}}, {"same words here", NodeState::ACTIVE, {}}}, 1},
      {"letter case", {{"Same words here", NodeState::ACTIVE, {}}, {"same words here", NodeState::ACTIVE, {}}}, 0},
      {"inner white space", {{"same  words here", NodeState::ACTIVE, {}}, {"same words here", NodeState::ACTIVE, {}}}, 0},
      {"nine characters", {{"123456789", NodeState::ACTIVE, {}}, {" 123456789", NodeState::ACTIVE, {}}}, 0},
      {"ten characters", {{ten, NodeState::ACTIVE, {}}, {ten + " ", NodeState::ACTIVE, {}}}, 1},
      {"sealed", {{"[ENCRYPTED:abcdef0123]", NodeState::ACTIVE, {}}, {"[ENCRYPTED:abcdef0123]", NodeState::ACTIVE, {}}}, 0},
      {"one not active", {{"same words here", NodeState::ACTIVE, {}}, {"same words here", NodeState::HISTORICAL, {}}}, 0},
      {"domains differ", {{"same words here", NodeState::ACTIVE, {"a"}}, {"same words here", NodeState::ACTIVE, {"b"}}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    for (std::size_t i = 0; i < c.copies.size(); ++i) {
      auto n = make_node("n" + std::to_string(i), c.copies[i].content, c.copies[i].state);
      n->context.domain = c.copies[i].domains;
      add(graph, n);
    }
    const Json report = graph.deduplicate_sweep();
    EXPECT_EQ(report["groups_found"], c.groups);
    // Each group here is a pair, and one copy of a group is kept, so the number to retract equals
    // the number of groups.
    EXPECT_EQ(report["would_retract"], c.groups);
    EXPECT_EQ(report["nodes_retracted"], 0);
    EXPECT_EQ(report["dry_run"], true);
    EXPECT_EQ(report["details"].size(), static_cast<std::size_t>(c.groups));
  }
}

TEST(DeduplicationSweepTest, TheBestConnectedCopyIsKept) {
  MemoryGraph graph;
  const std::string content = "   " + std::string(90, 'w');
  // The best connected copy is added second, so it cannot win by being met first.
  for (const char* id : {"copy-two-edges-1", "copy-five-edges", "copy-two-edges-2"}) add(graph, make_node(id, content));
  for (int i = 0; i < 5; ++i) add(graph, make_node("x" + std::to_string(i)));
  for (int i = 0; i < 5; ++i) link(graph, "copy-five-edges", "x" + std::to_string(i));
  for (int i = 0; i < 2; ++i) link(graph, "copy-two-edges-1", "x" + std::to_string(i));
  for (int i = 0; i < 2; ++i) link(graph, "copy-two-edges-2", "x" + std::to_string(i));
  graph.clear_pending_changes();

  const Json dry = graph.deduplicate_sweep();
  // The sweep is a dry run unless told otherwise, and a dry run must leave nothing to save.
  EXPECT_FALSE(graph.has_pending_changes());
  // The preview is the first 80 characters of the untrimmed content, 3 spaces and 77 letters. Ids
  // are cut to eight characters, so both retracted copies show as the same text and cannot be told
  // apart in the report.
  const Json expected_detail = {{"content_preview", "   " + std::string(77, 'w')},
                                {"copies", 3},
                                {"kept", "copy-fiv"},
                                {"retracted", Json::array({"copy-two", "copy-two"})}};
  EXPECT_EQ(dry["details"][0].dump(), expected_detail.dump());
  EXPECT_EQ(dry["would_retract"], 2);

  const Json real = graph.deduplicate_sweep(false);
  EXPECT_EQ(real["nodes_retracted"], 2);
  for (const char* id : {"copy-two-edges-1", "copy-two-edges-2"}) {
    auto n = graph.get_node_thin(id);
    EXPECT_EQ(n->state, NodeState::RETRACTED);
    EXPECT_FALSE(MemoryGraphTestPeer::_retrievable_node_ids(graph).contains(id));
    // Retraction takes the node out of the retrievable set but keeps its edges.
    EXPECT_EQ(graph.get_edges_for_node(id).size(), 2U);
  }
  EXPECT_EQ(graph.get_node_thin("copy-five-edges")->state, NodeState::ACTIVE);
  EXPECT_EQ(graph.deduplicate_sweep(false)["groups_found"], 0);
}

TEST(DeduplicationSweepTest, AllGroupsActButOnlyFiftyAreDetailed) {
  MemoryGraph graph;
  for (int g = 0; g < 60; ++g) {
    for (int copy = 0; copy < 2; ++copy) {
      add(graph, make_node("g" + std::to_string(g) + "-" + std::to_string(copy), "group content " + std::to_string(g)));
    }
  }
  // The limit of 50 applies to the details only; all 60 groups are acted on, and the counts cover
  // all of them.
  const Json report = graph.deduplicate_sweep(false);
  EXPECT_EQ(report["groups_found"], 60);
  EXPECT_EQ(report["details"].size(), 50U);
  EXPECT_EQ(report["would_retract"], 60);
  EXPECT_EQ(report["nodes_retracted"], 60);
  EXPECT_EQ(graph.get_nodes_by_state(NodeState::RETRACTED).size(), 60U);
  // Equal edges and trust: the copy met first stays.
  EXPECT_EQ(graph.get_node_thin("g59-0")->state, NodeState::ACTIVE);
}

TEST(DeduplicationSweepTest, TheKeptCopyHoldsTheFingerprintAfterwards) {
  MemoryGraph graph;
  const std::string content = "remember to water the plants";
  add(graph, make_node("first", content));
  add(graph, make_node("linked", content));
  add(graph, make_node("other"));
  // One edge makes the copy added later the better connected one, so the sweep retracts the copy
  // that was added first.
  link(graph, "linked", "other");
  graph.deduplicate_sweep(false);
  ASSERT_EQ(graph.get_node_thin("first")->state, NodeState::RETRACTED);
  // Retracting a copy gives up its hold on the fingerprint. The kept copy must hold it afterwards,
  // or the add below would let the same content in again.
  EXPECT_EQ(MemoryGraphTestPeer::_content_fingerprints(graph).holders(MemoryGraph::_content_fingerprint(content)),
            std::vector<std::string>{"linked"});
  EXPECT_FALSE(graph.add_node(make_node("later", content)));
}

TEST(DeduplicationSweepTest, AStubCopyIsPagedInBeforeItIsRetracted) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  const std::string content = "the same stored words";
  add(graph, make_node("kept", content));
  add(graph, make_node("x"));
  // This edge makes the full copy win, so the stub is the one to be retracted.
  link(graph, "kept", "x");
  auto full = make_node("stubbed", content);
  full->data_type_tags = {"body"};
  store->put(full);
  add(graph, stub_of(*full));
  graph.deduplicate_sweep(false);
  auto copy = graph.get_node_thin("stubbed");
  // Retraction changes and saves a node, so the stub has to be filled from the store first; the
  // tag set on the stored record shows that its body was read.
  EXPECT_TRUE(copy->_materialized);
  EXPECT_EQ(copy->data_type_tags, std::vector<std::string>{"body"});
  EXPECT_EQ(copy->state, NodeState::RETRACTED);
}

// ---- Connect-on-add and retrieve -----------------------------------------------------

struct ConnectSettings {
  // The value is not read by the fakes; the struct only gives them a settings type, and the tests
  // compare its address.
  int depth = 1;
};

// Proposes a fixed list of edges and records what it was given.
struct FakeConnector {
  int calls = 0;
  std::vector<std::string> candidate_ids;
  std::vector<std::shared_ptr<MemoryEdge>> proposals;
  const ConnectSettings* seen_context = nullptr;

  std::pair<ConnectionResult, std::vector<std::shared_ptr<MemoryEdge>>> connect(
      const std::shared_ptr<MemoryNode>& node, const std::vector<std::shared_ptr<MemoryNode>>& candidates,
      const std::vector<std::shared_ptr<MemoryEdge>>&, const ConnectSettings* context) {
    ++calls;
    seen_context = context;
    // The ids are those of the latest call only, while the call counter keeps growing.
    candidate_ids.clear();
    for (const auto& c : candidates) candidate_ids.push_back(c->id);
    ConnectionResult result;
    result.source_node_id = node->id;
    // Reports the number of proposals, before the graph tries to add them, so it can exceed the
    // number of edges that end up in the graph.
    result.edges_created = static_cast<std::int64_t>(proposals.size());
    return {result, proposals};
  }
};

TEST(ConnectOnAddTest, TheConnectorIsCalledOnlyWhenThereIsSomethingToConnect) {
  MemoryGraph graph;
  FakeConnector connector;
  auto first = make_node("first", "a first memory to keep");
  // The graph was empty, so there are no candidates and the connector is skipped. The result then
  // equals a default one with only the source id set.
  auto [node, result] = graph.add_and_connect_node(first, connector);
  EXPECT_EQ(node, first);
  ConnectionResult empty;
  empty.source_node_id = "first";
  EXPECT_EQ(result, empty);
  EXPECT_EQ(connector.calls, 0);

  auto copy = make_node("copy", "a first memory to keep");
  // For duplicate content the call returns the node that already holds it, names that node in the
  // result and leaves the new one out.
  auto [holder, dup_result] = graph.add_and_connect_node(copy, connector);
  EXPECT_EQ(holder, first);
  EXPECT_EQ(dup_result.source_node_id, "first");
  EXPECT_FALSE(graph.has_node("copy"));
  // An id that is already taken is an error, unlike duplicate content, and it is raised before the
  // connector is reached.
  EXPECT_THROW(graph.add_and_connect_node(make_node("first"), connector), InvalidValueError);
  EXPECT_EQ(connector.calls, 0);

  ConnectSettings settings;
  auto stub = make_node("stub");
  stub->_materialized = false;
  add(graph, stub);
  auto [second, second_result] = graph.add_and_connect_node(make_node("second"), connector, &settings);
  EXPECT_EQ(connector.calls, 1);
  EXPECT_EQ(connector.seen_context, &settings);
  // The candidates leave out the new node itself but include a node whose body is not loaded. The
  // settings arrive as the caller's own pointer, not as a copy.
  EXPECT_EQ(connector.candidate_ids, (std::vector<std::string>{"first", "stub"}));
  EXPECT_EQ(second_result.source_node_id, "second");
}

TEST(ConnectOnAddTest, ProposedEdgesAreAddedUntilOneFails) {
  MemoryGraph graph;
  FakeConnector connector;
  // The node is looked up before the connector is called, so an unknown id costs no connection
  // pass.
  EXPECT_THROW(graph.connect_node("ghost", connector), NotFoundError);
  EXPECT_EQ(connector.calls, 0);

  for (const char* id : {"a", "b", "c"}) add(graph, make_node(id));
  auto good = std::make_shared<MemoryEdge>("a", "b");
  auto bad = std::make_shared<MemoryEdge>("a", "ghost");
  auto later = std::make_shared<MemoryEdge>("a", "c");
  // The edges are added in the order proposed. The second names a node that does not exist and
  // throws; the first stays in the graph, since nothing is rolled back, and the third is never
  // tried.
  connector.proposals = {good, bad, later};
  EXPECT_THROW(graph.connect_node("a", connector), NotFoundError);
  EXPECT_TRUE(graph.has_edge(good->id));
  EXPECT_FALSE(graph.has_edge(later->id));

  connector.proposals = {later};
  EXPECT_EQ(graph.connect_node("a", connector).edges_created, 1);
  EXPECT_TRUE(graph.has_edge(later->id));
}

// Records the recalls it is asked for.
struct FakeRetriever {
  std::vector<std::string> calls;
  std::string retrieve(const std::string& query, MemoryGraph& graph, const ConnectSettings*) {
    calls.push_back("query:" + query);
    // The node count shows that the retriever got the caller's graph, and the graph hands back
    // whatever type the retriever returns.
    return std::to_string(graph.node_count());
  }
  std::string retrieve_from_node(const std::string& node_id, MemoryGraph&, const ConnectSettings*) {
    calls.push_back("node:" + node_id);
    return node_id;
  }
};

TEST(RetrieveEntriesTest, RecallsAreHandedToTheRetriever) {
  MemoryGraph graph;
  FakeRetriever retriever;
  auto stub = make_node("stub");
  stub->_materialized = false;
  add(graph, stub);
  EXPECT_EQ(graph.retrieve("tea", retriever), "1");
  // An unknown node is refused before the retriever is asked, so the call list below has no entry
  // for it. A node whose body is not loaded is accepted as a seed.
  EXPECT_THROW(graph.retrieve_related("ghost", retriever), NotFoundError);
  EXPECT_EQ(graph.retrieve_related("stub", retriever), "stub");
  EXPECT_EQ(retriever.calls, (std::vector<std::string>{"query:tea", "node:stub"}));
}

}  // namespace
}  // namespace vorna::core
