// Derivation, supersession, cascade collection and erasure.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/log.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/graph_semantics_test_support.h"
#include "vorna/core/materialization_release.h"
#include "vorna/events/bus.h"

namespace vorna::core {
namespace {

using testing::add;
using testing::derive;
using vorna::testing::FakeIndexedGraphStorage;
using vorna::testing::FakeGraphStorage;
using testing::link;
using testing::make_node;
using testing::stub_of;

// Keeps the order of the edges, so a test can compare it with the order in which an erasure
// reports them.
std::vector<std::string> ids_of(const std::vector<std::shared_ptr<MemoryEdge>>& edges) {
  std::vector<std::string> ids;
  for (const auto& e : edges) ids.push_back(e->id);
  return ids;
}

// Counts the graph logger's captured lines that contain the fragment. A line that holds it twice
// still counts once.
int count_lines(const LogCapture& capture, std::string_view fragment) {
  int n = 0;
  for (const auto& m : capture.messages("vorna.core.graph")) n += m.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

// ---- Derivation ----------------------------------------------------------------

TEST(RecordDerivationTest, StampsProvenanceAndLinksEachHeldSourceOnce) {
  // The derived_from column is what the child records about itself, and edge_targets is what the
  // graph links. They differ where a source is repeated or is not held.
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::vector<std::string> derived_from;
    std::vector<std::string> edge_targets;
    int warnings;
  };
  // A self-citation is dropped before anything is recorded and gives one warning, even when it
  // occurs twice. A repeated source stays repeated in the record but gets one edge. An unknown
  // source is recorded without an edge.
  const Case cases[] = {
      {"self-citation dropped", {"child-0001", "b", "child-0001"}, {"b"}, {"b"}, 1},
      {"only self", {"child-0001"}, {}, {}, 1},
      {"duplicate source", {"b", "b"}, {"b", "b"}, {"b"}, 0},
      {"unknown source listed, not linked", {"ghost", "b"}, {"ghost", "b"}, {"b"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    add(graph, make_node("b"));
    // The id is longer than eight characters because the log shows only the first eight,
    // "child-00".
    auto child = add(graph, make_node("child-0001"));
    LogCapture capture;
    auto edges = graph.record_derivation(child, c.sources, DerivationMethod::EXTRACTION);
    EXPECT_EQ(child->provenance.derived_from, c.derived_from);
    EXPECT_EQ(child->provenance.provenance_chain, c.derived_from);
    EXPECT_EQ(child->provenance.derivation_method, DerivationMethod::EXTRACTION);
    // No origin type was passed, so this is the default of the call.
    EXPECT_EQ(child->provenance.origin_type, OriginType::SYSTEM_DERIVED);
    std::vector<std::string> targets;
    for (const auto& e : edges) {
      targets.push_back(e->target_node);
      EXPECT_EQ(e->source_node, "child-0001");
      EXPECT_EQ(e->relationship.type, RelationshipType::DERIVES_FROM);
      EXPECT_EQ(e->relationship.subtype, "extraction");
      EXPECT_FALSE(e->relationship.bidirectional);
      // The edges returned are already in the graph; the caller does not have to add them.
      EXPECT_TRUE(graph.has_edge(e->id));
    }
    EXPECT_EQ(targets, c.edge_targets);
    EXPECT_EQ(count_lines(capture, "dropping self-citation for child-00 --"), c.warnings);
  }
}

TEST(RecordDerivationTest, AnExistingLinkOrAMissingChildSuppressesTheEdge) {
  MemoryGraph graph;
  add(graph, make_node("b"));
  auto child = add(graph, make_node("c"));
  // The link runs from the source to the child and is of another type. It is enough to suppress
  // the derivation edge, since the check looks at the pair of nodes and not at the direction or
  // type.
  link(graph, "b", "c", RelationshipType::CAUSAL);
  EXPECT_TRUE(graph.record_derivation(child, {"b"}, DerivationMethod::SYNTHESIS, OriginType::LLM_GENERATED).empty());
  EXPECT_EQ(child->provenance.derived_from, std::vector<std::string>{"b"});
  EXPECT_EQ(child->provenance.origin_type, OriginType::LLM_GENERATED);

  // A child the graph does not hold is still stamped with its source, but it gets no edge, because
  // an edge needs both ends in the graph.
  auto outsider = make_node("never-added");
  EXPECT_TRUE(graph.record_derivation(outsider, {"b"}, DerivationMethod::SYNTHESIS).empty());
  EXPECT_EQ(outsider->provenance.derived_from, std::vector<std::string>{"b"});
}

// A derivation recorded on a memory the graph holds is a change of it like
// any other: the next flush writes it (a page-out keeps it meanwhile), and
// with a sealed node map the held entry, not only the caller's opened copy,
// carries it.
TEST(RecordDerivationTest, AHeldNodeIsCommittedForTheNextFlush) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed node map" : "plain node map");
    auto sealer = std::make_shared<testing::FakeSealer>();
    // The same steps run with and without a sealer, so the plain graph serves as the reference for
    // the sealed one.
    MemoryGraph graph(nullptr, sealed ? sealer : nullptr);
    add(graph, make_node("s"));
    auto x = make_node("x");
    x->sensitivity = "critical";
    add(graph, x);
    link(graph, "x", "s");  // no DERIVES_FROM edge is made beside it
    // Adding the nodes and the link left changes pending. Clearing them makes the dirty mark on
    // "x" below the work of the derivation alone.
    graph.clear_pending_changes();

    // The node is passed as get_node hands it out, which with a sealed map is an opened copy. A
    // stamp left only on that copy would be lost to the graph.
    graph.record_derivation(graph.get_node("x"), {"s"}, DerivationMethod::SUMMARIZATION);
    EXPECT_TRUE(graph.get_pending_changes().at("dirty_nodes").contains("x"));
    const auto dirty = graph.get_dirty_nodes();
    ASSERT_EQ(dirty.size(), 1U);
    EXPECT_EQ(dirty[0]->provenance.derived_from, std::vector<std::string>{"s"});
    // Reads the held entry itself, not what the caller stamped.
    EXPECT_EQ(graph.get_node_thin("x")->provenance.derived_from, std::vector<std::string>{"s"});
    // "x" has no DERIVES_FROM edge, so the collection can only find it through the source it
    // declares.
    EXPECT_EQ(graph.collect_cascade_targets("s"), (std::vector<std::string>{"s", "x"}));
  }
}

// A memory an agent makes is announced once, by its creation: stamping its
// derivation commits it for the next flush without a NODE_UPDATED of its own.
TEST(RecordDerivationTest, StampingADerivationIsNotAnnouncedAsAnUpdate) {
  MemoryGraph graph;
  auto bus = std::make_shared<events::EventBus>(1, true);
  graph.set_event_bus(bus);
  add(graph, make_node("s"));
  auto x = add(graph, make_node("x"));
  // Drops the events of creating the nodes, so the history holds only what the derivation caused.
  bus->clear_history();
  graph.record_derivation(x, {"s"}, DerivationMethod::EXTRACTION);
  std::vector<std::string> names;
  for (const auto& event : bus->get_history(std::nullopt, 100)) names.push_back(events::to_string(event.type()));
  // The new edge is announced, the stamped node is not. The check on pending changes below shows
  // that the silence does not mean the node was left unsaved.
  EXPECT_EQ(names, std::vector<std::string>{"EDGE_CREATED"});
  EXPECT_TRUE(graph.get_pending_changes().at("dirty_nodes").contains("x"));
  // A change through update_node is still told.
  graph.update_node(x);
  EXPECT_EQ(bus->get_history(std::nullopt, 100).back().type(), events::EventType::NODE_UPDATED);
}

// A derivation recorded again takes back the DERIVES_FROM edges to the
// sources the node no longer names, so that neither a cascade nor an erasure
// of an earlier source carries it off; the edges to a source it still names,
// links of other kinds and a derivation edge it never declared stay.
TEST(RecordDerivationTest, ADerivationRecordedAgainTakesBackTheEdgesOfSourcesItNoLongerNames) {
  MemoryGraph graph;
  for (const char* id : {"s", "y", "kept", "causal", "cluster"}) add(graph, make_node(id));
  auto x = add(graph, make_node("x"));
  // This link exists before the derivation that names "causal", so no DERIVES_FROM edge is made
  // for that source.
  link(graph, "x", "causal", RelationshipType::CAUSAL);
  // An edge of the derivation type that no call to record_derivation declared. The second
  // recording must not mistake it for one of its own.
  const EdgePtr undeclared = link(graph, "x", "cluster", RelationshipType::DERIVES_FROM);
  const auto first = graph.record_derivation(x, {"s", "kept", "causal"}, DerivationMethod::SUMMARIZATION);
  ASSERT_EQ(first.size(), 2U);  // s and kept; causal already has a link
  // Cleared so that the deletion found below belongs to the second recording.
  graph.clear_pending_changes();

  const auto second = graph.record_derivation(x, {"y", "kept"}, DerivationMethod::SUMMARIZATION);
  // Only the edge to "y" is new. The one to "kept" is already there and is neither returned nor
  // made again.
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(second[0]->target_node, "y");
  EXPECT_FALSE(graph.has_edge(first[0]->id));  // to s
  // The edge to "s" is noted as deleted, so the next flush removes it from the store as well.
  EXPECT_TRUE(graph.get_pending_changes().at("deleted_edges").contains(first[0]->id));
  EXPECT_TRUE(graph.has_edge(first[1]->id));  // to kept
  EXPECT_TRUE(graph.get_edge_between("x", "causal"));
  EXPECT_TRUE(graph.has_edge(undeclared->id));
  // "x" no longer follows "s", neither by an edge nor by what it declares; it follows "y" instead.
  EXPECT_EQ(graph.collect_cascade_targets("s"), std::vector<std::string>{"s"});
  EXPECT_EQ(graph.collect_cascade_targets("y"), (std::vector<std::string>{"y", "x"}));

  // The cascade reaches only what still derives from "s", so "x" outlives its former source.
  const ErasureResult erased = graph.forget("s", /*cascade=*/true);
  EXPECT_EQ(erased.erased_node_ids, std::vector<std::string>{"s"});
  EXPECT_TRUE(graph.has_node("x"));
}

// A stub's record cannot be written: a derivation stamped on it would be
// lost at its page-in, so it is refused before anything changes.
TEST(RecordDerivationTest, AStubTheGraphHoldsIsRefused) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  add(graph, make_node("s"));
  auto full = make_node("x");
  store->put(full);
  // The stub is the object the graph holds, and the full record exists only in the store. Nothing
  // here pages it in.
  auto stub = add(graph, stub_of(*full));
  graph.clear_pending_changes();
  EXPECT_THROW(graph.record_derivation(stub, {"s"}, DerivationMethod::SUMMARIZATION), InvalidValueError);
  // The refusal comes before the stamp, the edge and the change marks, so the graph is as it was.
  EXPECT_TRUE(stub->provenance.derived_from.empty());
  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(graph.edge_count(), 0U);
}

// ---- Supersession ----------------------------------------------------------------

TEST(SupersedeTest, RefusalsLeaveBothNodesUnchanged) {
  struct Case {
    const char* predecessor;
    const char* successor;
    int self_warnings;
  };
  // An empty id on either side, a node superseding itself and an unknown predecessor are all
  // refused with false and no exception. Only the self-supersession is logged.
  const Case cases[] = {{"", "s", 0}, {"p", "", 0}, {"p", "p", 1}, {"ghost", "s", 0}};
  for (const auto& c : cases) {
    // The first operand is made a string because two character pointers cannot be joined with a
    // plus sign.
    SCOPED_TRACE(std::string(c.predecessor) + " -> " + c.successor);
    MemoryGraph graph;
    auto p = add(graph, make_node("p"));
    auto s = add(graph, make_node("s"));
    // Adding the nodes left changes pending; without this the check for none below would fail for
    // that reason.
    graph.clear_pending_changes();
    LogCapture capture;
    EXPECT_FALSE(graph.supersede(c.predecessor, c.successor));
    EXPECT_EQ(p->state, NodeState::ACTIVE);
    EXPECT_FALSE(p->superseded_by);
    EXPECT_FALSE(s->supersedes);
    EXPECT_FALSE(graph.has_pending_changes());
    EXPECT_EQ(count_lines(capture, "refusing self-supersession for p"), c.self_warnings);
  }
}

TEST(SupersedeTest, AnUnknownSuccessorIsAnErrorNamingIt) {
  MemoryGraph graph;
  auto p = add(graph, make_node("p"));
  // The id is longer than the eight characters used in log lines, so the test shows that the error
  // carries it in full.
  const std::string missing = "0123456789abcdef-successor";
  try {
    // An unknown predecessor only gives false, as tested above, but an unknown successor throws.
    // The predecessor must stay ACTIVE, or it would be retired in favour of nothing.
    graph.supersede("p", missing);
    FAIL() << "expected InvalidValueError";
  } catch (const InvalidValueError& e) {
    EXPECT_NE(std::string(e.what()).find("supersede: successor " + missing + " is not in the graph"),
              std::string::npos);
  }
  EXPECT_EQ(p->state, NodeState::ACTIVE);
}

TEST(SupersedeTest, TheSuccessorsDeclaredDerivationDecides) {
  struct Case {
    const char* name;
    DerivationMethod method;
    bool from_predecessor;
    bool successor_is_stub;
    bool linked;
  };
  // What decides is the method together with the source. An abstraction of or inference from the
  // predecessor does not replace it and is refused. An extraction of it may replace it, and so may
  // an abstraction of some other node. Holding the successor as a stub must not change the
  // outcome.
  const Case cases[] = {
      {"abstraction of it", DerivationMethod::ABSTRACTION, true, false, false},
      {"inference from it", DerivationMethod::INFERENCE, true, false, false},
      {"abstraction of it, held as a stub", DerivationMethod::ABSTRACTION, true, true, false},
      {"extraction of it", DerivationMethod::EXTRACTION, true, false, true},
      {"extraction of it, held as a stub", DerivationMethod::EXTRACTION, true, true, true},
      {"abstraction of another node", DerivationMethod::ABSTRACTION, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    auto store = std::make_shared<FakeGraphStorage>();
    graph.set_graph_storage(store);
    // Both ids start with eight equal letters, so the shortened forms in the log line are easy to
    // tell apart.
    auto p = add(graph, make_node("pppppppp-1"));
    add(graph, make_node("other"));
    auto full_s = make_node("ssssssss-1");
    // The derivation is written on the record alone and no edge is made, so the decision has to
    // come from what the successor declares.
    full_s->set_derived_provenance({c.from_predecessor ? "pppppppp-1" : "other"}, c.method);
    store->put(full_s);
    add(graph, c.successor_is_stub ? stub_of(*full_s) : full_s);
    // The check reports what happened since it was last called. This call sets the starting point
    // for the one after the supersession.
    graph.check_supersession_invariant();
    LogCapture capture;

    EXPECT_EQ(graph.supersede("pppppppp-1", "ssssssss-1"), c.linked);
    auto s = graph.get_node_thin("ssssssss-1");
    // A stub has to be paged in before its derivation can be judged, so after the call it is
    // materialized in the linked and in the refused cases.
    EXPECT_TRUE(s->_materialized);
    auto breached = graph.check_supersession_invariant();
    if (c.linked) {
      EXPECT_EQ(graph.get_node_thin("pppppppp-1")->state, NodeState::HISTORICAL);
      EXPECT_EQ(s->supersedes, "pppppppp-1");
      EXPECT_TRUE(breached.empty());
    } else {
      EXPECT_EQ(p->state, NodeState::ACTIVE);
      EXPECT_FALSE(p->superseded_by);
      EXPECT_FALSE(s->supersedes);
      // The refusal is counted as well as logged, so it shows up in the next invariant check even
      // if nobody reads the log.
      EXPECT_EQ(breached, std::vector<std::string>{"illegal_supersessions_refused"});
      EXPECT_EQ(count_lines(capture, "supersede: REFUSED pppppppp -> ssssssss. The successor declares it was derived "
                                     "from this belief by " +
                                         std::string(core::to_string(c.method))),
                1);
      // The refusal was reported once by the check before, so a second check finds nothing new.
      EXPECT_TRUE(graph.check_supersession_invariant().empty());
    }
  }
}

TEST(SupersedeTest, RetiresThePredecessorAndClosesItsWindow) {
  // The three times are far apart and in the order preset, observed, created, so the value found
  // in the predecessor tells which rule supplied it.
  const Timestamp created = Timestamp::from_micros(1'700'000'000'000'000);
  const Timestamp observed = Timestamp::from_micros(1'690'000'000'000'000);
  const Timestamp preset = Timestamp::from_micros(1'600'000'000'000'000);
  struct Case {
    const char* name;
    bool successor_observed;
    bool predecessor_has_end;
    bool successor_supersedes_q;
    Timestamp valid_to;
  };
  // The predecessor's window ends when the successor was observed, or when it was created if no
  // observation is given. An end that was already set is not overwritten, although here it is
  // earlier than both.
  const Case cases[] = {
      {"ends where the successor was observed", true, false, false, observed},
      {"ends where the successor was created", false, false, false, created},
      {"a given end stays", true, true, false, preset},
      {"the first back pointer stays", false, false, true, created},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    add(graph, make_node("q"));
    auto p = add(graph, make_node("p"));
    auto s = add(graph, make_node("s"));
    s->temporal.created_at = created;
    if (c.successor_observed) s->temporal.observed_at = observed;
    if (c.predecessor_has_end) p->temporal.valid_to = preset;
    // The successor already points back at "q". That pointer stays, while "p" still gets its
    // forward pointer to "s".
    if (c.successor_supersedes_q) s->supersedes = "q";
    // The setup is cleared away so that the marks below come from the supersession.
    graph.clear_pending_changes();

    ASSERT_TRUE(graph.supersede("p", "s"));
    EXPECT_EQ(p->state, NodeState::HISTORICAL);
    EXPECT_EQ(p->superseded_by, "s");
    EXPECT_EQ(p->temporal.valid_to, c.valid_to);
    EXPECT_EQ(s->supersedes, c.successor_supersedes_q ? "q" : "p");
    // The index by state has to move with the field, or a query for HISTORICAL nodes would miss
    // "p".
    EXPECT_TRUE(MemoryGraphTestPeer::_nodes_by_state(graph)[NodeState::HISTORICAL].contains("p"));
    EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("p"));
    // A state change is tracked apart from the dirty mark, and a retirement must set both.
    EXPECT_TRUE(MemoryGraphTestPeer::_state_changed_nodes(graph).contains("p"));
    // The successor is stored only when its back pointer was written.
    EXPECT_EQ(MemoryGraphTestPeer::_dirty_nodes(graph).contains("s"), !c.successor_supersedes_q);
  }
}

TEST(SupersedeTest, AStubPredecessorIsPagedInSoItsRetirementIsStoredWhole) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  auto full_p = make_node("p", "the stored body of p");
  // The tag serves as proof: it is read from the store, so finding it afterwards shows that the
  // whole record was paged in.
  full_p->data_type_tags = {"note"};
  store->put(full_p);
  add(graph, stub_of(*full_p));
  add(graph, make_node("s"));

  ASSERT_TRUE(graph.supersede("p", "s"));
  auto p = graph.get_node_thin("p");
  // The retirement marks "p" for storing. Had it stayed a stub, the record to be written would
  // lack the body and the tags.
  EXPECT_TRUE(p->_materialized);
  EXPECT_EQ(p->data_type_tags, std::vector<std::string>{"note"});
  EXPECT_EQ(p->state, NodeState::HISTORICAL);
  EXPECT_TRUE(p->temporal.valid_to.has_value());
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("p"));
}

TEST(SupersedeTest, ChainsCanBeFollowedBothWays) {
  MemoryGraph graph;
  add(graph, make_node("q"));
  auto p = add(graph, make_node("p"));
  auto r = add(graph, make_node("r"));
  auto s = add(graph, make_node("s"));
  // "s" takes over from "q", and then "p" is superseded twice, first by "r" and later by "s".
  // Forward pointers follow the latest call, back pointers keep the first.
  ASSERT_TRUE(graph.supersede("q", "s"));
  ASSERT_TRUE(graph.supersede("p", "r"));
  ASSERT_TRUE(graph.supersede("p", "s"));
  EXPECT_EQ(p->superseded_by, "s");
  EXPECT_EQ(r->supersedes, "p");  // never rewritten
  EXPECT_EQ(s->supersedes, "q");
  // Predecessors are found by their forward pointer: both "q" and "p" name "s". So "p" is listed
  // although the back pointer of "s" names only "q".
  EXPECT_EQ(graph.get_supersession_predecessors("s"), (std::vector<std::string>{"q", "p"}));
  // Successors are found by their back pointer. Only "r" points back at "p", so "s" is not listed
  // even though "p" now names it.
  EXPECT_EQ(graph.get_supersession_successors("p"), std::vector<std::string>{"r"});
  // An empty id has no predecessors. It must not match the nodes that have no forward pointer at
  // all.
  EXPECT_TRUE(graph.get_supersession_predecessors("").empty());
}

// A sealed node map answers the links around a memory from the pointers
// filed under the id they name, in map order, as a plain one does: it
// opens no sealed content to find them.
TEST(SupersedeTest, ASealedNodeMapFollowsChainsWithoutOpeningContents) {
  auto sealer = std::make_shared<testing::FakeSealer>();
  MemoryGraph graph(nullptr, sealer);
  for (const char* id : {"q", "p", "r", "s", "bystander"}) {
    auto node = make_node(id);
    // Only with a sensitivity that calls for sealing does the sealer come into play for these
    // nodes.
    node->sensitivity = "critical";
    add(graph, node);
  }
  ASSERT_TRUE(graph.supersede("q", "s"));
  ASSERT_TRUE(graph.supersede("p", "r"));
  ASSERT_TRUE(graph.supersede("p", "s"));
  // Plain removal leaves the back pointer of "s" in place; it still names "q", which is what the
  // lookup of successors at the end relies on.
  graph.remove_node("q");
  auto again = make_node("q");
  again->sensitivity = "critical";
  again->superseded_by = "s";
  add(graph, again);  // made again: last in map order
  // Forgets the openings of the setup, so that the list shows only what the lookups opened.
  sealer->openings.clear();
  // "q" was made again and now comes after "p". In the test above, with the same chain and no
  // removal, it came first.
  EXPECT_EQ(graph.get_supersession_predecessors("s"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(graph.get_supersession_successors("p"), std::vector<std::string>{"r"});
  EXPECT_EQ(graph.get_supersession_successors("q"), std::vector<std::string>{"s"});
  EXPECT_TRUE(sealer->openings.empty());
}

TEST(SupersedeTest, PredecessorsComeFromTheStoreWhenItOffersTheLookup) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeIndexedGraphStorage>();
  graph.set_graph_storage(store);
  // This node is put in the store and never added to the graph, so only the store's lookup can
  // find it.
  auto stored_p = make_node("p", std::nullopt, NodeState::HISTORICAL);
  stored_p->superseded_by = "s";
  store->put(stored_p);
  add(graph, make_node("s"));
  EXPECT_EQ(graph.get_supersession_predecessors("s"), std::vector<std::string>{"p"});
  EXPECT_TRUE(graph.get_supersession_predecessors("").empty());
  // The lookup count is still one after two calls: an empty id is answered without asking the
  // store.
  EXPECT_EQ(store->lookups, 1);

  store->fail_lookup = true;
  LogCapture capture;
  auto logger = MemoryGraph::_logger();
  const auto level = logger->level();
  // The failure is logged at debug level, so the level is lowered for this one call. It is put
  // back afterwards because other tests use the same logger.
  logger->set_level(spdlog::level::debug);
  // A failing lookup gives an empty list and not an exception. "p" is unknown to the graph's own
  // nodes, so there is nothing else to report.
  EXPECT_TRUE(graph.get_supersession_predecessors("s").empty());
  logger->set_level(level);
  EXPECT_EQ(count_lines(capture, "AXA-6 predecessor lookup failed for s"), 1);
}

// ---- Cascade targets ----------------------------------------------------------------

TEST(CascadeTargetsTest, AChainIsCollectedBreadthFirstFromEachStart) {
  MemoryGraph graph;
  auto a = add(graph, make_node("a"));
  auto b = add(graph, make_node("b"));
  auto c = add(graph, make_node("c"));
  // The chain is a, then b, then c. Only "b" names "a", so "c" can be reached only by going
  // through "b".
  derive(graph, b, {"a"}, DerivationMethod::SYNTHESIS);
  derive(graph, c, {"b"}, DerivationMethod::SYNTHESIS);
  // The start comes first in its own result, and a start without derivations is collected alone.
  EXPECT_EQ(graph.collect_cascade_targets("a"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(graph.collect_cascade_targets("b"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(graph.collect_cascade_targets("c"), std::vector<std::string>{"c"});
}

TEST(CascadeTargetsTest, ARefusedChildIsAdmittedThroughASecondParent) {
  MemoryGraph graph;
  add(graph, make_node("a"));
  auto b = add(graph, make_node("b"));
  auto x = add(graph, make_node("x"));
  auto y = add(graph, make_node("y"));
  // "x" is first met as a child of "a" and refused, because an inference does not carry its source
  // along. It is met again through "b", this time by an edge it does not declare, and admitted.
  // "y" can follow only after that.
  derive(graph, b, {"a"}, DerivationMethod::SYNTHESIS);
  derive(graph, x, {"a"}, DerivationMethod::INFERENCE);  // does not carry a's content
  link(graph, "x", "b", RelationshipType::DERIVES_FROM);   // but also derives from b, undeclared
  derive(graph, y, {"x"}, DerivationMethod::SUMMARIZATION);
  add(graph, make_node("z"));
  link(graph, "a", "z", RelationshipType::DERIVES_FROM);  // what the start derives from stays
  // "z" is missing because its edge runs the other way: "a" derives from it. The collection goes
  // from sources to what was made from them and never back.
  EXPECT_EQ(graph.collect_cascade_targets("a"), (std::vector<std::string>{"a", "b", "x", "y"}));
}

TEST(CascadeTargetsTest, CyclesEndAndUnknownStartsStillFindTheirDerivations) {
  MemoryGraph graph;
  auto a = add(graph, make_node("a"));
  auto b = add(graph, make_node("b"));
  derive(graph, b, {"a"}, DerivationMethod::EXTRACTION);
  link(graph, "a", "b", RelationshipType::DERIVES_FROM);  // a derives from b too
  // Each of the two now derives from the other. An id already collected is not taken again, so the
  // walk ends with each listed once.
  EXPECT_EQ(graph.collect_cascade_targets("a"), (std::vector<std::string>{"a", "b"}));

  auto orphan = add(graph, make_node("orphan"));
  // The source "gone" was never held, so no edge exists and only the declaration connects the two.
  derive(graph, orphan, {"gone"}, DerivationMethod::SYNTHESIS);
  // The start is listed although the graph has no such node. Callers must not take each collected
  // id for a node that is held.
  EXPECT_EQ(graph.collect_cascade_targets("gone"), (std::vector<std::string>{"gone", "orphan"}));
}

TEST(CascadeTargetsTest, AStubChildIsJudgedByItsStoredDerivation) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  add(graph, make_node("a"));
  auto full = make_node("abstract");
  full->set_derived_provenance({"a"}, DerivationMethod::ABSTRACTION);
  store->put(full);
  add(graph, stub_of(*full));
  // The edge makes the stub a candidate, but the edge does not tell how it was derived. That is
  // only in the stored record.
  link(graph, "abstract", "a", RelationshipType::DERIVES_FROM);
  EXPECT_EQ(graph.collect_cascade_targets("a"), std::vector<std::string>{"a"});
  // The stub was paged in to be judged and then left out, since an abstraction does not go with
  // its source.
  EXPECT_TRUE(graph.get_node_thin("abstract")->_materialized);
}

// "c" is tied to its sources by other links, so no DERIVES_FROM edge is
// made for its derivation: the collection finds it by what it declares,
// as the graph pages it in and out and as its declaration changes.
TEST(CascadeTargetsTest, ADeclaredDerivationIsFoundAsTheGraphChangesIt) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  add(graph, make_node("a"));
  add(graph, make_node("b"));
  auto full = make_node("c");
  full->set_derived_provenance({"b"}, DerivationMethod::SYNTHESIS);
  store->put(full);
  // The graph gets the stub, so at first the declared source is known to the store alone.
  add(graph, stub_of(*full));
  link(graph, "c", "a");
  link(graph, "c", "b");
  graph.clear_pending_changes();
  using Ids = std::vector<std::string>;

  // A stub admitted as a boot admits it declares nothing until paged in.
  EXPECT_EQ(graph.collect_cascade_targets("b"), Ids{"b"});
  // Paging in through get_node files "c" under its declared source, and the next collection finds
  // it.
  ASSERT_TRUE(graph.get_node("c")->_materialized);
  EXPECT_EQ(graph.collect_cascade_targets("b"), (Ids{"b", "c"}));

  // Paged out again, it is still found, and paged in to be judged.
  graph.hot_cache().invalidate("c");
  MaterializationReleasePolicy release(graph, {.enabled = true});
  // Exactly one node is released, which is "c". The check after it makes sure that the collection
  // really starts from a stub again.
  ASSERT_EQ(release.run().released, 1);
  ASSERT_FALSE(graph.get_node_thin("c")->_materialized);
  EXPECT_EQ(graph.collect_cascade_targets("b"), (Ids{"b", "c"}));
  // The collection had to page the stub in to judge it, so it is left materialized.
  EXPECT_TRUE(graph.get_node_thin("c")->_materialized);

  // Derived again from another source, by record_derivation and by a
  // record stored through update_node.
  derive(graph, graph.get_node("c"), {"a"}, DerivationMethod::SUMMARIZATION);
  // The new derivation files "c" under "a" and takes it away from "b". A filing that only grew
  // would let it be erased with a source it no longer names.
  EXPECT_EQ(graph.collect_cascade_targets("a"), (Ids{"a", "c"}));
  EXPECT_EQ(graph.collect_cascade_targets("b"), Ids{"b"});
  // A clone is changed, not the held node, so that update_node still sees the old sources beside
  // the new ones.
  auto replaced = graph.get_node("c")->clone();
  replaced->provenance.derived_from = {"b"};
  graph.update_node(replaced);
  EXPECT_EQ(graph.collect_cascade_targets("a"), Ids{"a"});
  EXPECT_EQ(graph.collect_cascade_targets("b"), (Ids{"b", "c"}));

  // Removed, and a memory that declares nothing made under its id.
  graph.remove_node("c");
  // Removal clears the filing as well. The new "c" that is made next declares nothing and must not
  // inherit the old one's source.
  EXPECT_EQ(graph.collect_cascade_targets("b"), Ids{"b"});
  add(graph, make_node("c"));
  EXPECT_EQ(graph.collect_cascade_targets("b"), Ids{"b"});
}

// A stub admitted as a boot admits it declares nothing: the boot's index
// completion files it under the sources its stored record declares, so a
// stub tied to its source by no DERIVES_FROM edge is still found (and paged
// in to be judged). A record the graph held keeps its own filing.
TEST(CascadeTargetsTest, AStubIsFoundByTheSourcesItsStoredRecordDeclares) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  add(graph, make_node("s"));
  add(graph, make_node("t"));
  // The chain in the store is s, d, e, while "held" also derives from "s" for now. The comparison
  // with a string is there to compare text and not pointers.
  for (const char* id : {"d", "e", "held"}) {
    auto full = make_node(id);
    full->set_derived_provenance({id == std::string("e") ? "d" : "s"}, DerivationMethod::SUMMARIZATION);
    store->put(full);
    add(graph, stub_of(*full));
  }
  link(graph, "d", "s");  // a link of another kind: no DERIVES_FROM edge
  // Paged in and changed to derive from "t" before the completion reads
  // the stored record, which still names "s".
  auto held = graph.get_node("held");
  held->provenance.derived_from = {"t"};
  // The update files "held" under "t" in memory, while its stored record goes on naming "s".
  graph.update_node(held);
  using Ids = std::vector<std::string>;
  // Before the completion neither stub has told the graph of its sources, so the collection finds
  // only the start, and "d" has not been paged in.
  ASSERT_EQ(graph.collect_cascade_targets("s"), Ids{"s"});
  ASSERT_FALSE(graph.get_node_thin("d")->_materialized);

  std::vector<IndexFieldRow> rows;
  // Plays the part of a boot that reads index fields for the stored records. Only the id and the
  // declared sources are filled from the record.
  for (const auto& [id, record] : store->nodes) {
    IndexFieldRow row{id, std::vector<std::string>{}, std::nullopt, std::nullopt};
    row.derived_from = record->provenance.derived_from;
    rows.push_back(std::move(row));
  }
  graph.complete_cold_blob_indexes(rows);
  // "d" is found under "s" and "e" in turn under "d". The row for "held" also names "s", but the
  // graph already had a filing for it and keeps "t".
  EXPECT_EQ(graph.collect_cascade_targets("s"), (Ids{"s", "d", "e"}));
  EXPECT_EQ(graph.collect_cascade_targets("t"), (Ids{"t", "held"}));
}

// The sealed node map answers the cascade in the order of a plain one,
// from the derivations filed under each source, not by a walk of every
// node: a memory removed and made again goes to the end of map order, one
// replaced in place keeps its place.
TEST(CascadeTargetsTest, ASealedNodeMapCollectsInThePlainOrder) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed node map" : "plain node map");
    auto sealer = std::make_shared<testing::FakeSealer>();
    MemoryGraph graph(nullptr, sealed ? sealer : nullptr);
    add(graph, make_node("a"));
    // Builds nodes with only a declared source; no edge is made, so the collection depends
    // entirely on the filing.
    auto derived_from_a = [](const std::string& id, const std::string& source) {
      auto node = make_node(id);
      node->sensitivity = "critical";
      node->set_derived_provenance({source}, DerivationMethod::SYNTHESIS);
      return node;
    };
    for (const char* id : {"c1", "c2", "c3"}) add(graph, derived_from_a(id, "a"));
    add(graph, derived_from_a("g1", "c2"));
    // "c1" is removed and added again and so moves behind the others, while "c2" is replaced by an
    // update and keeps its place.
    graph.remove_node("c1");
    add(graph, derived_from_a("c1", "a"));
    graph.update_node(derived_from_a("c2", "a"));
    ASSERT_EQ(graph.edge_count(), 0U);  // found by what they declare alone
    // The bystanders derive from another source. They are there so that a walk over all nodes
    // would have many contents to open.
    for (int i = 0; i < 20; ++i) add(graph, derived_from_a("bystander-" + std::to_string(i), "elsewhere"));
    sealer->openings.clear();
    // The direct children come first, in map order: c2, c3, c1. "g1" derives from "c2" and belongs
    // to the second round, so it comes last even though it was added before the new "c1".
    EXPECT_EQ(graph.collect_cascade_targets("a"), (std::vector<std::string>{"a", "c2", "c3", "c1", "g1"}));
    // The collection judges derivations, which are never sealed: it opens
    // no content, of the memories it takes or of any other.
    EXPECT_TRUE(sealer->openings.empty());
  }
}

// ---- Erasure -------------------------------------------------------------------------

TEST(ForgetTest, AnUnknownIdGivesAnEmptyResult) {
  MemoryGraph graph;
  add(graph, make_node("a"));
  // Even with cascade asked for, an unknown id is no error; the result equals a default one and
  // the graph keeps its node.
  const ErasureResult result = graph.forget("ghost", true);
  EXPECT_EQ(result, ErasureResult{});
  EXPECT_EQ(result.total_erased() + result.total_restored() + result.total_blocked(), 0);
  EXPECT_EQ(graph.node_count(), 1U);
}

TEST(ForgetTest, WithoutCascadeOnlyTheNodeAndItsEdgesGo) {
  MemoryGraph graph;
  add(graph, make_node("a"));
  auto b = add(graph, make_node("b"));
  // Calls record_derivation directly because the ids of the returned edges are needed below.
  auto edges = graph.record_derivation(b, {"a"}, DerivationMethod::SYNTHESIS);
  const ErasureResult result = graph.forget("a");
  EXPECT_EQ(result.erased_node_ids, std::vector<std::string>{"a"});
  // The edge goes with the node, since it cannot stand with one end missing, and its id is
  // reported.
  EXPECT_EQ(result.erased_edge_ids, ids_of(edges));
  // Without cascade a derivation outlives its source. Both the node and the edge are marked as
  // deleted, so the next flush can remove them from the store.
  EXPECT_TRUE(graph.has_node("b"));
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_nodes(graph).contains("a"));
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_edges(graph).contains(edges.front()->id));
}

TEST(ForgetTest, CrimeEvidenceInTheMiddleOfACascadeStaysWhileItsDerivationsGo) {
  MemoryGraph graph;
  add(graph, make_node("a"));
  auto b = add(graph, make_node("b", "evidence of b"));
  // The tag is set on the held node after it was added, and erasure reads it from there.
  b->data_type_tags = {"photo", "crime_evidence"};
  auto c = add(graph, make_node("c"));
  auto d = add(graph, make_node("d"));
  derive(graph, b, {"a"}, DerivationMethod::SYNTHESIS);
  derive(graph, c, {"b"}, DerivationMethod::SYNTHESIS);
  link(graph, "c", "d");  // an edge between two targets...
  derive(graph, d, {"c"}, DerivationMethod::SYNTHESIS);  // ...is listed once

  const ErasureResult result = graph.forget("a", true);
  // A blocked node does not stop the cascade: "b" stays, but "c" and "d", which are reached
  // through it, are erased.
  EXPECT_EQ(result.erased_node_ids, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(result.blocked_node_ids, std::vector<std::string>{"b"});
  // Previews cover the blocked node as well, in the order of collection, so a caller can show what
  // was kept.
  EXPECT_EQ(result.content_previews.keys(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(*result.content_previews.get("b"), "evidence of b");
  // A sorted copy puts equal ids side by side, so the search for neighbours that match finds any
  // edge reported twice.
  std::vector<std::string> sorted = result.erased_edge_ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(sorted.size(), 3U);  // b->a, c->b and c-d (d declares its derivation over that link)
  EXPECT_TRUE(graph.has_node("b"));
  // The blocked node loses its edges to the erased ones, but its own state is not touched.
  EXPECT_EQ(graph.get_node_thin("b")->state, NodeState::ACTIVE);
}

TEST(ForgetTest, OnlyTheExactTagBlocks) {
  struct Case {
    std::vector<std::string> tags;
    bool blocked;
  };
  // The tag has to match whole and in the same case. Another case or a longer tag that starts with
  // it does not block the erasure.
  const Case cases[] = {{{"crime_evidence"}, true},
                        {{"Crime_Evidence"}, false},
                        {{"crime_evidence_photo"}, false},
                        {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags.empty() ? "no tags" : c.tags.front());
    MemoryGraph graph;
    add(graph, make_node("a"))->data_type_tags = c.tags;
    const ErasureResult result = graph.forget("a");
    EXPECT_EQ(result.total_blocked(), c.blocked ? 1 : 0);
    // Blocked and erased exclude each other: the one node counts in exactly one of the two totals.
    EXPECT_EQ(result.total_erased(), c.blocked ? 0 : 1);
    EXPECT_EQ(graph.has_node("a"), c.blocked);
  }
}

TEST(ForgetTest, AStoredStubIsPagedInBeforeTheTagTestAndThePreview) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  auto full = make_node("e", "stored evidence");
  // The tag is set on the record before it is stored. If the stub were judged as held, the node
  // could be erased as if it were no evidence.
  full->data_type_tags = {"crime_evidence"};
  store->put(full);
  add(graph, stub_of(*full));
  const ErasureResult result = graph.forget("e");
  EXPECT_EQ(result.blocked_node_ids, std::vector<std::string>{"e"});
  // The preview also comes from the stored record, which shows that paging happened before both
  // steps.
  EXPECT_EQ(*result.content_previews.get("e"), "stored evidence");
}

// A stub paging cannot fill might be evidence: it is kept and reported.
TEST(ForgetTest, AStubThatCannotBeReadIsKeptAndReported) {
  MemoryGraph graph;
  auto store = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(store);
  // This record is never put in the store, so an attempt to page the stub in finds nothing.
  auto full = make_node("lost", "a record the store no longer has");
  add(graph, stub_of(*full));
  const ErasureResult result = graph.forget("lost");
  // The unreadable stub has a list of its own and is not counted as blocked by its tag, since the
  // tag could not be read.
  EXPECT_EQ(result.unreadable_node_ids, std::vector<std::string>{"lost"});
  EXPECT_TRUE(result.erased_node_ids.empty());
  EXPECT_TRUE(graph.has_node("lost"));
}

TEST(ForgetTest, PreviewsCutAtFiftyCodePoints) {
  const std::string fifty = std::string(48, 'x') + "\xc3\xa9\xc3\xa9";  // 50 code points, 52 bytes
  struct Case {
    std::string content;
    std::string preview;
  };
  // Fifty code points are left whole although they take 52 bytes, so the limit does not count
  // bytes. With one more, the first fifty are kept and three dots are added. Shorter text stays as
  // it is.
  const Case cases[] = {{fifty, fifty}, {fifty + "\xc3\xa9", fifty + "..."}, {"short", "short"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    MemoryGraph graph;
    add(graph, make_node("a", c.content));
    EXPECT_EQ(*graph.forget("a").content_previews.get("a"), c.preview);
  }
}

TEST(ForgetTest, ForgettingTheSuccessorRestoresItsPredecessorThroughUpdate) {
  MemoryGraph graph;
  auto p = add(graph, make_node("p"));
  add(graph, make_node("s"));
  ASSERT_TRUE(graph.supersede("p", "s"));
  // The supersession itself marked "p". Clearing that leaves only the marks that the restoration
  // sets.
  graph.clear_pending_changes();

  const ErasureResult result = graph.forget("s");
  EXPECT_EQ(result.restored_node_ids, std::vector<std::string>{"p"});
  EXPECT_EQ(result.total_restored(), 1);
  // "p" was retired only in favour of "s". With "s" gone it becomes ACTIVE again and its forward
  // pointer is cleared.
  EXPECT_EQ(p->state, NodeState::ACTIVE);
  EXPECT_FALSE(p->superseded_by);
  EXPECT_TRUE(MemoryGraphTestPeer::_nodes_by_state(graph)[NodeState::ACTIVE].contains("p"));
  // The index has to let go of the old state too, or "p" would be listed under both.
  EXPECT_FALSE(MemoryGraphTestPeer::_nodes_by_state(graph)[NodeState::HISTORICAL].contains("p"));
  // Stored like any other change, so the caller saves it with the deletes.
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("p"));
  EXPECT_TRUE(MemoryGraphTestPeer::_state_changed_nodes(graph).contains("p"));
}

TEST(ForgetTest, ForgettingThePredecessorClearsTheBackPointerSilently) {
  MemoryGraph graph;
  add(graph, make_node("p"));
  auto s = add(graph, make_node("s"));
  ASSERT_TRUE(graph.supersede("p", "s"));
  graph.clear_pending_changes();
  LogCapture capture;
  const ErasureResult result = graph.forget("p");
  EXPECT_TRUE(result.restored_node_ids.empty());
  // "s" is reported as cleared, not restored: it was ACTIVE all along and only loses its pointer
  // to the erased node.
  EXPECT_EQ(result.cleared_node_ids, std::vector<std::string>{"s"});
  EXPECT_FALSE(s->supersedes);
  // The cleared pointer has to be stored as well, or "s" would come back from the store naming a
  // node that is gone.
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("s"));
  EXPECT_EQ(count_lines(capture, "erasure: cleared"), 0);
}

TEST(ForgetTest, OtherHoldersOfABackPointerAreClearedWithALogLine) {
  MemoryGraph graph;
  add(graph, make_node("p"));
  add(graph, make_node("s"));
  auto t = add(graph, make_node("tttttttt-holder"));
  // The holder names "s" as what it supersedes, but "s" does not name it in return. It is a
  // one-sided pointer outside the pair of "p" and "s".
  t->supersedes = "s";
  graph.update_node(t);
  ASSERT_TRUE(graph.supersede("p", "s"));
  LogCapture capture;
  const ErasureResult result = graph.forget("s");
  // "p" is not in this list, as it is restored. Only the holder of a leftover back pointer is
  // cleared here, and the log line shows the first eight characters of its id.
  EXPECT_EQ(result.cleared_node_ids, std::vector<std::string>{"tttttttt-holder"});
  EXPECT_FALSE(t->supersedes);
  EXPECT_EQ(count_lines(capture, "erasure: cleared tttttttt.supersedes -> s (target erased)"), 1);
}

TEST(ForgetTest, APredecessorInTheSameCascadeIsErasedNotRestored) {
  struct Case {
    bool blocked;
  };
  // Both runs put "p" and "s" under the same source, so the cascade takes in the predecessor along
  // with its successor. They differ only in the tag on "p".
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.blocked ? "blocked predecessor" : "erased predecessor");
    MemoryGraph graph;
    add(graph, make_node("a"));
    auto p = add(graph, make_node("p"));
    auto s = add(graph, make_node("s"));
    derive(graph, s, {"a"}, DerivationMethod::SYNTHESIS);
    derive(graph, p, {"a"}, DerivationMethod::SYNTHESIS);
    if (c.blocked) p->data_type_tags = {"crime_evidence"};
    ASSERT_TRUE(graph.supersede("p", "s"));
    const ErasureResult result = graph.forget("a", true);
    // A predecessor that is itself a target of the erasure is not brought back, whether it is
    // erased or blocked.
    EXPECT_TRUE(result.restored_node_ids.empty());
    EXPECT_EQ(graph.has_node("p"), c.blocked);
    if (c.blocked) {
      // The blocked node is kept just as it was: still retired, and still naming the erased
      // successor.
      EXPECT_EQ(p->state, NodeState::HISTORICAL);
      EXPECT_EQ(p->superseded_by, "s");
    }
  }
}

TEST(ForgetTest, StoredAndUnsavedPredecessorsAreRestoredOnlyWhenStillRetiredBehindTheErasedNode) {
  MemoryGraph graph;
  // This kind of store offers the lookup by successor, so predecessors can come from the store as
  // well as from memory. Where the two disagree, memory decides.
  auto store = std::make_shared<FakeIndexedGraphStorage>();
  graph.set_graph_storage(store);
  add(graph, make_node("s"));
  add(graph, make_node("t"));
  // Stored as retired behind s, held as a stub: restored after paging in.
  auto stub_pred = make_node("stubbed", std::nullopt, NodeState::HISTORICAL);
  stub_pred->superseded_by = "s";
  store->put(stub_pred);
  add(graph, stub_of(*stub_pred));
  // Stored behind s, but re-retired behind t in memory: keeps that.
  auto moved = make_node("moved", std::nullopt, NodeState::HISTORICAL);
  moved->superseded_by = "s";
  store->put(moved);
  auto moved_now = add(graph, make_node("moved", std::nullopt, NodeState::HISTORICAL));
  // The store goes on answering that "moved" is behind "s", but the held node names "t".
  moved_now->superseded_by = "t";
  // Stored behind s, but retracted since: left alone.
  auto retracted = make_node("retracted", std::nullopt, NodeState::HISTORICAL);
  retracted->superseded_by = "s";
  store->put(retracted);
  // The held node still names "s", so the pointer alone would allow a restoration. Its state is
  // what rules that out.
  add(graph, make_node("retracted", std::nullopt, NodeState::RETRACTED))->superseded_by = "s";
  // Retired behind s in memory and not saved yet: restored.
  auto unsaved = add(graph, make_node("unsaved"));
  // This node has no record in the store, so the store's lookup cannot find it; only the graph's
  // own nodes can.
  ASSERT_TRUE(graph.supersede("unsaved", "s"));
  graph.clear_pending_changes();

  const ErasureResult result = graph.forget("s");
  // The ids are sorted because the test does not fix the order between those found in the store
  // and those found in memory.
  std::vector<std::string> restored = result.restored_node_ids;
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"stubbed", "unsaved"}));
  auto paged = graph.get_node_thin("stubbed");
  // The stub was paged in before its state changed, so the record marked for storing is complete.
  EXPECT_TRUE(paged->_materialized);
  EXPECT_EQ(paged->state, NodeState::ACTIVE);
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("stubbed"));
  EXPECT_EQ(moved_now->state, NodeState::HISTORICAL);
  EXPECT_EQ(moved_now->superseded_by, "t");
  EXPECT_EQ(graph.get_node_thin("retracted")->state, NodeState::RETRACTED);
}

TEST(ForgetTest, NoErasedTextStaysReachableThroughTheRetrievableCache) {
  MemoryGraph graph;
  auto a = add(graph, make_node("a", "a secret worth forgetting"));
  a->content_embedding = std::vector<float>{1.0F, 0.0F};
  add(graph, make_node("b"));
  // Holding this list keeps a pointer to "a" alive past the erasure, as a reader in the middle of
  // a query would.
  auto before = graph.get_retrievable_nodes();
  ASSERT_EQ(before->size(), 2U);
  graph.forget("a");
  // Dropping the node from the graph is not enough while others share it, so the erasure also
  // empties the text and the embedding in the object itself.
  EXPECT_TRUE(a->content.empty());
  EXPECT_FALSE(a->content_embedding);
  auto after = graph.get_retrievable_nodes();
  // The cached list has to be replaced too, or the next caller would still be handed the erased
  // node.
  EXPECT_NE(after, before);
  ASSERT_EQ(after->size(), 1U);
  EXPECT_EQ(after->front()->id, "b");
}

}  // namespace
}  // namespace vorna::core
