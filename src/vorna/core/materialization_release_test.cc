/*
 * Checks the release policy end to end on real graphs backed by a fake store. The fixture brings
 * nodes into the one condition in which they may be released: stored, materialized, out of the hot
 * cache, with no pending change and no outside holder. A test then disturbs one of these
 * conditions, or the cursor, budget or node class, runs the policy and reads the report together
 * with the graph's own state. MemoryGraphTestPeer opens the graph's internal sets for that, and
 * LogCapture shows the messages.
 */
#include "vorna/core/materialization_release.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "vorna/base/log.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_test_peer.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/core/projection_layer.h"

namespace vorna::core {
namespace {

using vorna::testing::FakeGraphStorage;
using graph_testing::make_node;
using graph_testing::make_stub;

// A graph over a recording fake store whose nodes are stored, paged in and
// out of the hot cache: each is releasable unless a test holds or marks it.
class ReleaseTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeGraphStorage> storage = std::make_shared<FakeGraphStorage>();
  MemoryGraph graph;
  void SetUp() override { graph.set_graph_storage(storage); }

  // The full record goes into the store and the graph gets a stub of the same id, so the first
  // get_node has to page it in. The 64 floats give the full record a size the stub lacks.
  void stored(const std::string& id, std::vector<std::string> domains = {}) {
    auto full = make_node(id, "stored content of " + id, NodeState::ACTIVE, std::move(domains));
    full->provenance.source_project = "proj";
    full->content_embedding = std::vector<float>(64, 0.5f);
    storage->nodes[id] = full;
    graph.add_node(make_stub(id), true, false);
    // Adding a node leaves it pending, and the policy would skip it as unpersisted.
    graph.clear_pending_changes();
  }
  // Pages the node in and takes it out of the hot cache again.
  void resident(const std::string& id) {
    // The returned pointer is gone at the end of this statement, so it does not count as a holder
    // when the policy runs.
    ASSERT_TRUE(graph.get_node(id));
    graph.hot_cache().invalidate(id);
  }
  void stored_resident(int count) {
    // Nodes are added in the order n0, n1, and so on, and the cursor tests rely on the node map
    // keeping that order.
    for (int i = 0; i < count; ++i) {
      stored(name(i));
      resident(name(i));
    }
  }
  static std::string name(int i) { return "n" + std::to_string(i); }
  // Looks with get_node_thin, since get_node would page the node in and change the very thing
  // being asked.
  bool is_stub(const std::string& id) { return !graph.get_node_thin(id)->_materialized; }
  // One letter per node in order, S for a stub and m for a materialized record: "SSmS" says that
  // only n2 kept its record.
  std::string stubs(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += is_stub(name(i)) ? "S" : "m";
    return out;
  }
};

TEST(ReleasePolicyTest, RefusesABudgetOrScanLimitBelowOne) {
  MemoryGraph graph;
  struct Case {
    std::int64_t budget, scan_limit;
    std::string message;
  };
  const Case cases[] = {{0, 10, "budget must be >= 1, got 0"},
                        {0, 0, "budget must be >= 1, got 0"},
                        {5, -5, "scan_limit must be >= 1, got -5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      MaterializationReleasePolicy policy(graph, {.budget = c.budget, .scan_limit = c.scan_limit});
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  MaterializationReleasePolicy policy(graph);
  EXPECT_FALSE(policy.enabled);
  const auto invariants = policy.contract().invariants();
  ASSERT_EQ(invariants.size(), 2u);
  EXPECT_EQ(invariants[0].name(), "release_reentry_pct");
  EXPECT_EQ(invariants[0].bound(), 25.0);
  EXPECT_EQ(invariants[0].reduce(), "last");
  EXPECT_EQ(invariants[1].name(), "released_unpersisted_nodes");
  EXPECT_EQ(invariants[1].reduce(), "sum");
  // rfind with position 0 matches at the start or not at all, so this is a test for a prefix.
  EXPECT_EQ(invariants[1].breach().rfind("S1468: 44,189 beliefs were lost", 0), 0u);
}

TEST_F(ReleaseTest, DisabledOrWithoutStorageARunChangesNothing) {
  stored_resident(3);
  MaterializationReleasePolicy disabled(graph);
  // Puts a known value into the gauge, so that a new cycle begun by the disabled run would show as
  // a changed reading.
  disabled.contract().begin_cycle();
  disabled.contract().observe("release_reentry_pct", 7.0);
  const Json gauges = disabled.gauges();
  const ReleaseReport report = disabled.run();
  EXPECT_EQ(report.scanned, 0);
  EXPECT_TRUE(report.breached.empty());
  EXPECT_EQ(disabled.gauges(), gauges);  // no cycle began
  EXPECT_EQ(gauges["release_reentry_pct"], 7);

  // A second graph without storage, with the policy enabled, so that the storage check is what
  // stops the run.
  MemoryGraph bare;
  bare.add_node(make_node("x", "content"), true);
  MaterializationReleasePolicy policy(bare, {.enabled = true});
  LogCapture log;
  spdlog::level::level_enum before = get_logger("vorna.core.materialization_release")->level();
  // The message is written at debug level. The logger is shared, so its old level is put back
  // after the run.
  get_logger("vorna.core.materialization_release")->set_level(spdlog::level::debug);
  EXPECT_EQ(policy.run().scanned, 0);
  get_logger("vorna.core.materialization_release")->set_level(before);
  EXPECT_TRUE(log.contains("[IBA-22] release skipped: graph has no storage backend"));
  EXPECT_EQ(stubs(3), "mmm");
}

TEST_F(ReleaseTest, ReleasesUnheldNodesEvenAfterARecallCachedTheRetrievableList) {
  stored_resident(4);
  // The cached list adds a holder to each node: map, working reference, cache and the added 1 make
  // 4, above the baseline of 3. Without the reset in run(), not one of the four could be released.
  ASSERT_EQ(graph.get_retrievable_nodes()->size(), 4u);  // a recall's cached list holds all four
  // This pointer lives to the end of the test and keeps n2 at 4 holders even after the cache is
  // dropped.
  const auto held = graph.get_node_thin("n2");           // a caller still holds n2
  MaterializationReleasePolicy policy(graph, {.enabled = true});
  const ReleaseReport report = policy.run();
  EXPECT_EQ(report.scanned, 4);
  EXPECT_EQ(report.released, 3);
  EXPECT_EQ(report.skipped_referenced, 1);
  EXPECT_GT(report.bytes_released, 64 * 4);  // at least the embedding
  EXPECT_EQ(stubs(4), "SSmS");
  EXPECT_TRUE(report.breached.empty());
}

TEST_F(ReleaseTest, AReleasedNodeKeepsItsIndexesAndPagesTheSameRecordBack) {
  stored("a", {"Work", "ml"});
  resident("a");
  MaterializationReleasePolicy policy(graph, {.enabled = true});
  ASSERT_EQ(policy.run().released, 1);

  auto stub = graph.get_node_thin("a");
  EXPECT_FALSE(stub->_materialized);
  // The swap has to leave the graph's bookkeeping as if the node had been a stub all along: not
  // listed as materialized, not dirty, with its state and classification still in the snapshots.
  EXPECT_FALSE(MemoryGraphTestPeer::_materialized_ids(graph).contains("a"));
  EXPECT_FALSE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("a"));
  EXPECT_EQ(MemoryGraphTestPeer::_node_state_snapshot(graph).at("a"), NodeState::ACTIVE);
  EXPECT_EQ(MemoryGraphTestPeer::_node_classification_snapshot(graph).at("a"), stub->epistemic.classification);
  EXPECT_EQ(stub->context.domain, (std::vector<std::string>{"Work", "ml"}));
  EXPECT_EQ(stub->provenance.source_project, "proj");
  EXPECT_EQ(stub->content, "stored content of a");

  // What the graph keeps incrementally equals a rebuild from the node map.
  const auto snapshot = [&] {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [key, bucket] : MemoryGraphTestPeer::_nodes_by_any_domain(graph)) {
      for (const auto& id : bucket) out["domain:" + key].emplace(id);
    }
    for (const auto& [key, bucket] : MemoryGraphTestPeer::_nodes_by_source_project(graph)) {
      for (const auto& id : bucket) out["project:" + key].emplace(id);
    }
    for (const auto& id : MemoryGraphTestPeer::_retrievable_node_ids(graph)) out["retrievable"].emplace(id);
    for (const auto& id : MemoryGraphTestPeer::_nodes_with_embeddings(graph)) out["embedded"].emplace(id);
    return out;
  };
  const auto kept = snapshot();
  // The rebuild starts from the node map alone, so an entry the release forgot to remove or to add
  // again shows up as a difference.
  graph._rebuild_indexes();
  EXPECT_EQ(kept, snapshot());
  EXPECT_TRUE(kept.at("domain:Work").contains("a"));
  // The key is created only when some node is listed with an embedding, and the stub has none.
  EXPECT_FALSE(kept.contains("embedded"));

  const auto back = graph.get_node("a");
  EXPECT_TRUE(back->_materialized);
  EXPECT_EQ(back->content_embedding, storage->nodes["a"]->content_embedding);
  // One load came from resident() at the start and one from get_node above. Single and batch loads
  // are added up, as either way of reading is accepted.
  EXPECT_EQ(storage->single_loads.size() + storage->batch_loads.size(), 2u);
}

TEST_F(ReleaseTest, TheCursorWrapsAndTheBudgetStopsBeforeTheNextId) {
  stored_resident(10);
  // The budget of 4 is below the scan limit of 5, so it ends the first two runs, while the limit
  // ends the later ones.
  MaterializationReleasePolicy policy(graph, {.budget = 4, .scan_limit = 5, .enabled = true});
  ReleaseReport report = policy.run();  // 0..3, stopped by the budget
  EXPECT_EQ(report.scanned, 4);
  EXPECT_EQ(stubs(10), "SSSSmmmmmm");
  report = policy.run();  // 4..7: the cursor is now 8
  EXPECT_EQ(report.scanned, 4);
  report = policy.run();  // 8, 9, 0, 1, 2
  EXPECT_EQ(report.scanned, 5);
  // Only n8 and n9 still had records; n0, n1 and n2 were stubs already and raise `scanned` alone.
  // The cursor is then (8 + 5) % 10 = 3.
  EXPECT_EQ(report.released, 2);
  EXPECT_EQ(stubs(10), "SSSSSSSSSS");
  resident("n3");
  resident("n8");
  report = policy.run();  // starts at 3: 3..7
  EXPECT_EQ(report.scanned, 5);
  // n3 lies within 3 to 7 and is released again; n8 is one past the end and keeps its record.
  EXPECT_EQ(report.released, 1);
  EXPECT_EQ(stubs(10), "SSSSSSSSmS");
}

TEST_F(ReleaseTest, ACursorBeyondAShrunkMapStartsOver) {
  stored_resident(15);
  MaterializationReleasePolicy policy(graph, {.scan_limit = 6, .enabled = true});
  policy.run();
  policy.run();  // the cursor is now 12
  // Ten ids remain, so a cursor of 12 now points past the end.
  for (int i = 10; i < 15; ++i) graph.remove_node(name(i));
  graph.clear_pending_changes();
  // These two tell a restart from a plain wrap: from 0 the run covers 0 to 5 and releases n0,
  // whereas 12 % 10 = 2 would cover 2 to 7 and release n6 instead.
  resident("n0");
  resident("n6");
  const ReleaseReport report = policy.run();  // 0..5
  EXPECT_EQ(report.scanned, 6);
  EXPECT_EQ(report.released, 1);
  EXPECT_EQ(stubs(10), "SSSSSSmSSS");
}

// Nodes that meet two guards at once show which one is asked first, because a node is counted
// under a single reason.
TEST_F(ReleaseTest, GuardsApplyInTheirOrder) {
  stored_resident(5);
  graph.hot_cache().put(graph.get_node_thin("n0"));
  MemoryGraphTestPeer::_dirty_nodes(graph).insert("n0");  // hot and pending: hot
  MemoryGraphTestPeer::_added_nodes(graph).insert("n1");
  graph.get_node_thin("n1")->spec = NodeSpec{};  // pending and spec: pending
  graph.get_node_thin("n2")->episodic_context = EpisodicContext{};  // episodic only: spec
  graph.get_node_thin("n3")->_materialized = false;                 // a stub: scanned only
  graph.remove_node("n4");
  graph.clear_pending_changes();
  // The marks are set after clear_pending_changes, which is there to drop what the removal of n4
  // left pending.
  MemoryGraphTestPeer::_added_nodes(graph).insert("n1");
  MemoryGraphTestPeer::_dirty_nodes(graph).insert("n0");
  MaterializationReleasePolicy policy(graph, {.enabled = true});
  const ReleaseReport r = policy.run();
  // n4 is gone and not examined. n3 is examined but has no record to release, so it appears in no
  // other counter.
  EXPECT_EQ(r.scanned, 4);
  EXPECT_EQ(r.skipped_hot, 1);
  EXPECT_EQ(r.skipped_unpersisted, 1);
  EXPECT_EQ(r.skipped_spec, 1);
  // A zero sum shows that no node slipped past its intended guard into a later one.
  EXPECT_EQ(r.released + r.skipped_referenced + r.skipped_encrypted, 0);
}

TEST(ReleaseSealedTest, SealedOrUnjudgedNodesStay) {
  auto sealer = std::make_shared<testing::FakeSealer>();
  MemoryGraph graph(nullptr, sealer);
  auto storage = std::make_shared<FakeGraphStorage>();
  graph.set_graph_storage(storage);
  for (const char* id : {"open", "sealed"}) {
    // Local to the loop body, so the graph is left as the holder once the iteration ends.
    auto node = make_node(id, std::string("content ") + id);
    // The two nodes differ in sensitivity, which is what the policy passes to should_encrypt;
    // "open" has to be released from the same graph.
    if (std::string(id) == "sealed") node->sensitivity = "critical";
    graph.add_node(node, true, false);
  }
  graph.clear_pending_changes();
  // Clears the cache for both nodes, as the hot guard comes before the encryption guard and would
  // hide its verdict.
  graph.hot_cache().clear();
  MaterializationReleasePolicy policy(graph, {.enabled = true});
  ReleaseReport r = policy.run();
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(r.skipped_encrypted, 1);
}

TEST(ReleaseReentryTest, ReentryAboveTheBoundIsBreached) {
  struct Case {
    int back;
    double pct;
    bool breached;
  };
  // One of four back is 25.0, equal to the bound and no breach; two of four is 50.0 and breaches.
  // Each case builds a graph and policy of its own, so nothing tracked carries over.
  for (const Case c : {Case{1, 25.0, false}, Case{2, 50.0, true}}) {
    SCOPED_TRACE(c.back);
    auto storage = std::make_shared<FakeGraphStorage>();
    MemoryGraph graph;
    graph.set_graph_storage(storage);
    const auto page_in = [&](const std::string& id) {
      ASSERT_TRUE(graph.get_node(id));
      graph.hot_cache().invalidate(id);
    };
    for (int i = 0; i < 4; ++i) {
      const std::string id = "n" + std::to_string(i);
      storage->nodes[id] = make_node(id, "stored " + id);
      graph.add_node(make_stub(id), true, false);
      graph.clear_pending_changes();
      page_in(id);
    }
    MaterializationReleasePolicy policy(graph, {.enabled = true});
    ASSERT_EQ(policy.run().released, 4);
    for (int i = 0; i < c.back; ++i) page_in("n" + std::to_string(i));
    // n3 is not among the nodes paged back in either case. It must still count in the 4 tracked,
    // or the share would be 1 of 3.
    graph.remove_node("n3");  // gone from the graph: tracked, not back
    graph.clear_pending_changes();
    LogCapture log;
    const ReleaseReport r = policy.run();
    EXPECT_EQ(r.tracked, 4);
    EXPECT_EQ(r.reentered, c.back);
    EXPECT_EQ(r.reentry_pct, c.pct);
    EXPECT_EQ(r.breached, c.breached ? std::vector<std::string>{"release_reentry_pct"} : std::vector<std::string>{});
    if (c.breached) {
      // The log line is built from the second run, which releases the returned nodes again while
      // reporting how many had come back.
      EXPECT_TRUE(log.contains(std::to_string(r.released) + " released, " + std::to_string(r.bytes_released) +
                               " B, 2/4 back"));
    }
  }
}

// Marks every node it sees added as owing storage a blob: the release's
// own re-index then leaves a pending change behind.
class MarkingHooks : public ProjectionHooks {
 public:
  explicit MarkingHooks(MemoryGraph& graph) : _graph(graph) {}
  void on_node_added(const std::shared_ptr<MemoryNode>& node) override {
    // Only stubs are marked. During a release the stub is indexed after the guards have passed the
    // node, so the mark arrives too late for the unpersisted guard and is left for the check that
    // follows the swap.
    if (!node->_materialized) MemoryGraphTestPeer::_blob_changed_nodes(_graph).insert(node->id);
  }
  void on_node_removed(const std::string&, const std::shared_ptr<MemoryNode>&) override {}
  void on_node_full_remove(const std::string&) override {}
  void reset_read_models() override {}

 private:
  MemoryGraph& _graph;
};

TEST_F(ReleaseTest, AReleaseOfAPendingChangeIsObserved) {
  stored_resident(2);
  graph.set_projection_layer(std::make_shared<MarkingHooks>(graph));
  MaterializationReleasePolicy policy(graph, {.enabled = true});
  const ReleaseReport r = policy.run();
  // The mark does not undo the release: both nodes count as released, and the two observations of
  // 1 add up to 2 against a bound of 0.
  EXPECT_EQ(r.released, 2);
  EXPECT_EQ(r.breached, std::vector<std::string>{"released_unpersisted_nodes"});
  EXPECT_EQ(policy.gauges()["released_unpersisted_nodes"], 2);
}

// A host node class whose stubs cannot be built.
class NoStubNode;
// Declared ahead because the class returns this NodeClass and the function's factory needs the
// finished class.
const NodeClass& no_stub_class();
class NoStubNode : public MemoryNode {
 public:
  // _release asks the node for its class, so this override is what leads it to the throwing stub
  // builder below.
  const NodeClass& node_class() const override { return no_stub_class(); }
  NodePtr clone() const override { return std::make_shared<NoStubNode>(*this); }
};
const NodeClass& no_stub_class() {
  static const NodeClass cls = [] {
    NodeClass c;
    c.name = "NoStubNode";
    c.base = &memory_node_class();
    c.factory = [] { return std::make_shared<NoStubNode>(); };
    // Stands for a host class that fails here; the exception must be caught in _release and not
    // end the run.
    c.custom_from_stub = [](const Json&) -> NodePtr { throw InvalidValueError("no stub for this class"); };
    return c;
  }();
  return cls;
}

TEST_F(ReleaseTest, AStubThatCannotBeBuiltLeavesTheNodeMaterialized) {
  auto node = std::make_shared<NoStubNode>();
  node->id = "0123456789abcdef";
  node->content = "kept";
  node->state = NodeState::ACTIVE;
  graph.add_node(node, true, false);
  // The test's own pointer would count as an outside holder, and the node would be skipped before
  // a stub was tried.
  node.reset();
  graph.clear_pending_changes();
  graph.hot_cache().clear();
  MaterializationReleasePolicy policy(graph, {.enabled = true});
  LogCapture log;
  const ReleaseReport r = policy.run();
  EXPECT_EQ(r.scanned, 1);
  // A failed stub shows in no counter but `scanned`, so the log line is the sign of it.
  EXPECT_EQ(r.released + r.skipped_hot + r.skipped_referenced + r.skipped_spec + r.skipped_unpersisted, 0);
  EXPECT_TRUE(graph.get_node_thin("0123456789abcdef")->_materialized);
  const auto messages = log.messages("vorna.core.materialization_release");
  ASSERT_EQ(messages.size(), 1u);
  // The id is cut to its first 8 characters, 01234567 out of 16, and the exception's text follows
  // on the next line.
  EXPECT_EQ(messages[0].rfind("[IBA-22] could not project a stub for 01234567; left materialized\n", 0), 0u);
  EXPECT_NE(messages[0].find("no stub for this class"), std::string::npos);
  // The node was not added to the released ids, so the next run has nothing to track.
  EXPECT_EQ(policy.run().tracked, 0);
}

TEST_F(ReleaseTest, WithoutMeasuringBytesNothingIsCounted) {
  stored_resident(2);
  MaterializationReleasePolicy policy(graph, {.enabled = true, .measure_bytes = false});
  const ReleaseReport r = policy.run();
  EXPECT_EQ(r.released, 2);
  // The release returns 0 bytes here, which must not be taken for a failed release.
  EXPECT_EQ(r.bytes_released, 0);
}

TEST(ProjectStubTest, CarriesTheNineteenSummaryFields) {
  auto node = make_node("id-1", "text");
  node->temporal.created_at = Timestamp::from_micros(1740821400250000);
  node->temporal.last_accessed = Timestamp::from_micros(1740821400000000);
  node->temporal.access_count = 7;
  node->is_gateway = true;
  node->cluster_id = "c1";
  const Json stub = MaterializationReleasePolicy::_project_stub(*node);
  std::vector<std::string> keys;
  for (const auto& [key, value] : stub.items()) keys.push_back(key);
  // The order is compared as well as the names, so moving a field in _project_stub changes this
  // result.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "memory_kind", "epistemic_classification", "state",
                                            "created_at", "accessibility", "salience_score", "cluster_id",
                                            "is_gateway", "last_accessed", "access_count", "superseded_by",
                                            "supersedes", "significant", "decay_resistance", "has_spec",
                                            "sensitivity", "consolidated_at"}));
  EXPECT_EQ(stub["created_at"], "2025-03-01T09:30:00.250000+00:00");
  // Flags are written as the integers 1 and 0, not as truth values.
  EXPECT_EQ(stub["is_gateway"], 1);
  EXPECT_EQ(stub["state"], "active");
  EXPECT_EQ(stub["consolidated_at"], nullptr);
  // Reading the map back checks that from_stub understands the names and forms written here.
  const auto back = memory_node_class().from_stub(stub);
  EXPECT_EQ(back->temporal.access_count, 7);
  EXPECT_EQ(back->cluster_id, "c1");
  EXPECT_TRUE(back->is_gateway);
}

}  // namespace
}  // namespace vorna::core
