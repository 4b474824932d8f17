#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_node_map.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/graph_test_peer.h"
#include "vorna/core/graph_test_support.h"
#include "temp_dir.h"

namespace vorna::core {

class NodeMapTestPeer {
 public:
  static std::size_t entry_room(const NodeMap& map) { return map._entries.capacity(); }
  static std::size_t candidate_room(const NodeMap& map) { return map._fold_candidates.capacity(); }
};

namespace {

using vorna::testing::FakeGraphStorage;
using graph_testing::make_edge;
using graph_testing::make_node;
using graph_testing::make_stub;

// The fingerprint of a content named `name`, as a stored row carries one.
std::string fp(const std::string& name) { return content_fingerprint("content " + name); }

class GraphPagingTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeGraphStorage> storage = std::make_shared<FakeGraphStorage>();
  MemoryGraph graph;
  void SetUp() override { graph.set_graph_storage(storage); }
  // A stub in the graph whose full record the store holds.
  void stored_stub(const std::string& id, const std::string& content = "stored content") {
    storage->nodes[id] = make_node(id, content);
    graph.add_node(make_stub(id), true, false);
  }
};

TEST_F(GraphPagingTest, PrefetchAsksForTheNodeThenItsFirstFiveStubNeighbours) {
  stored_stub("hub");
  const std::vector<std::string> neighbours = {"f1", "f2", "s1", "s2", "s3", "s4", "s5", "s6"};
  for (const auto& id : neighbours) {
    if (id[0] == 'f') {
      graph.add_node(make_node(id, "full " + id));
    } else {
      stored_stub(id);
    }
    graph.add_edge(make_edge("e-" + id, "hub", id));
  }
  auto node = graph.get_node("hub");
  ASSERT_EQ(storage->batch_loads.size(), 1U);
  EXPECT_EQ(storage->batch_loads[0], (std::vector<std::string>{"hub", "s1", "s2", "s3", "s4", "s5"}));
  EXPECT_TRUE(node->_materialized);
  EXPECT_EQ(graph.get_node_thin("hub").get(), node.get());
  EXPECT_FALSE(MemoryGraphTestPeer::_materialized_ids(graph).contains("f1"));
  EXPECT_FALSE(graph.get_node_thin("s6")->_materialized);
  EXPECT_EQ(graph.materialized_count(), 6U);
  EXPECT_EQ(graph.get_node("hub").get(), node.get());  // from the cache now
  EXPECT_EQ(storage->batch_loads.size(), 1U);
}

TEST_F(GraphPagingTest, ABackendErrorLeavesTheGraphAsItWas) {
  stored_stub("a");
  graph.clear_pending_changes();
  auto stub = graph.get_node_thin("a");
  const auto version = graph.retrievable_version();
  storage->fail = {"load_node", "load_nodes_batch"};
  EXPECT_THROW(graph.get_node("a"), std::runtime_error);
  EXPECT_THROW(graph._ensure_materialized("a"), std::runtime_error);
  EXPECT_EQ(graph.get_node_thin("a").get(), stub.get());
  EXPECT_EQ(graph.retrievable_version(), version);
  EXPECT_EQ(graph.materialized_count(), 0U);
  EXPECT_FALSE(graph.has_pending_changes());
  // Not found in the store: the stub stays and is asked for again.
  storage->fail.clear();
  storage->nodes.erase("a");
  EXPECT_EQ(graph._ensure_materialized("a").get(), stub.get());
  EXPECT_EQ(graph._ensure_materialized("a").get(), stub.get());
  EXPECT_EQ(storage->single_loads.size(), 3U);
}

// A stub whose row the store no longer holds (its record did not open and
// was moved aside) is dropped with its edges by the read that meets it; one
// whose row is still stored, or that the store cannot answer for, stays.
TEST_F(GraphPagingTest, AStubWhoseRowIsGoneLeavesTheGraph) {
  struct Case {
    const char* name;
    bool stored;
    bool store_fails;
    bool dropped;
  };
  for (const Case& c : {Case{"row gone", false, false, true}, Case{"row kept, not opened", true, false, false},
                        Case{"store does not answer", false, true, false}}) {
    SCOPED_TRACE(c.name);
    storage = std::make_shared<FakeGraphStorage>();
    MemoryGraph local;
    local.set_graph_storage(storage);
    storage->nodes["keep"] = make_node("keep", "kept");
    local.add_node(make_stub("keep"), true, false);
    storage->nodes["x"] = make_node("x", "x");
    local.add_node(make_stub("x"), true, false);
    local.add_edge(make_edge("e", "keep", "x"));
    local.clear_pending_changes();
    if (!c.stored) storage->nodes.erase("x");
    storage->unreadable.insert("x");
    if (c.store_fails) storage->fail = {"node_exists"};
    if (c.dropped) {
      EXPECT_EQ(local.get_node("x"), nullptr);
      EXPECT_FALSE(local.has_node("x"));
      EXPECT_EQ(local.node_count(), 1U);
      EXPECT_EQ(local.edge_count(), 0U);
      EXPECT_FALSE(local.has_pending_changes());  // the store lost the row; nothing to write
    } else {
      EXPECT_NE(local.get_node("x"), nullptr);
      EXPECT_TRUE(local.has_node("x"));
      EXPECT_EQ(local.edge_count(), 1U);
    }
    EXPECT_EQ(local.get_node("keep")->content, "kept");
  }
}

TEST_F(GraphPagingTest, TheStubKeepsAuthorityOverLifecycleFields) {
  auto stored = make_node("a", "stored content", NodeState::ACTIVE);
  stored->epistemic.classification = EpistemicClassification::FACT;
  storage->nodes["a"] = stored;
  auto stub = make_stub("a", NodeState::HISTORICAL);
  stub->superseded_by = "S";
  stub->epistemic.classification = EpistemicClassification::ASSUMPTION;
  graph.add_node(stub, true);
  auto full = graph._ensure_materialized("a");
  EXPECT_EQ(full->content, "stored content");
  EXPECT_EQ(full->state, NodeState::HISTORICAL);
  EXPECT_EQ(full->superseded_by, "S");
  EXPECT_EQ(full->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_TRUE(MemoryGraphTestPeer::_nodes_by_state(graph)[NodeState::HISTORICAL].contains("a"));
  EXPECT_EQ(MemoryGraphTestPeer::_node_state_snapshot(graph).at("a"), NodeState::HISTORICAL);
}

TEST_F(GraphPagingTest, PagingInCancelsTheAdmissionMarkButNotALaterWrite) {
  stored_stub("admitted");
  stored_stub("written");
  graph.mark_node_for_persist("written");
  graph._batch_materialize({"admitted", "written"});
  EXPECT_FALSE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("admitted"));
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("written"));
  EXPECT_FALSE(MemoryGraphTestPeer::_added_nodes(graph).contains("admitted"));
}

TEST_F(GraphPagingTest, ABatchInstallsOnlyWhatItAskedFor) {
  stored_stub("a");
  graph.add_node(make_node("full", "already full"));
  storage->extra_batch_entries.emplace_back("stranger", make_node("stranger", "not admitted"));
  EXPECT_EQ(graph._batch_materialize({"a", "full", "absent", "a"}), 1);
  EXPECT_EQ(storage->batch_loads[0], (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(graph.has_node("stranger"));
  EXPECT_EQ(graph._batch_materialize({"a", "full"}), 0);
  EXPECT_EQ(storage->batch_loads.size(), 1U);
}

// Records read with the mutex let go are installed only over stubs that
// nothing reached meanwhile: a forgotten node stays gone, a written or
// counted one keeps what the graph holds, one paged in since keeps its
// record, and an id that was not asked for is not let in.
TEST_F(GraphPagingTest, RecordsReadBesideTheGraphGoInOnlyOverUntouchedStubs) {
  for (const char* id : {"kept", "forgotten", "written", "counted", "paged"}) stored_stub(id, std::string("stored ") + id);
  graph.clear_pending_changes();
  const std::vector<std::string> asked = {"kept", "forgotten", "written", "counted", "paged"};
  std::vector<std::pair<std::string, MemoryGraph::NodePtr>> loaded;
  for (const auto& id : asked) loaded.emplace_back(id, make_node(id, "stored " + id));
  loaded.emplace_back("stranger", make_node("stranger", "not asked for"));
  // What writers did while the records were read.
  graph.remove_node("forgotten");
  graph.mark_node_for_persist("written");
  graph.record_node_access("counted");
  const auto paged = graph.get_node("paged");
  const std::size_t loads = storage->batch_loads.size() + storage->single_loads.size();

  EXPECT_EQ(graph.install_paged_records(asked, loaded), 1);
  EXPECT_TRUE(graph.get_node_thin("kept")->_materialized);
  EXPECT_EQ(graph.get_node_thin("kept")->content, "stored kept");
  EXPECT_FALSE(graph.has_node("forgotten"));
  EXPECT_FALSE(graph.has_node("stranger"));
  EXPECT_FALSE(graph.get_node_thin("written")->_materialized);
  EXPECT_FALSE(graph.get_node_thin("counted")->_materialized);
  EXPECT_EQ(graph.get_node_thin("paged").get(), paged.get());
  // Installing read nothing more from the store.
  EXPECT_EQ(storage->batch_loads.size() + storage->single_loads.size(), loads);
}

TEST_F(GraphPagingTest, ColdBlobRowsFillOnlyWhatIsMissing) {
  graph.add_node(make_stub("a"), true);
  graph.add_node(make_stub("p", NodeState::PENDING), true);
  graph.add_node(make_node("holder", "content held already"));
  using Row = core::IndexFieldRow;
  using Domains = std::vector<std::string>;
  const std::string fp_a = content_fingerprint("content of a");
  const std::string fp_p = content_fingerprint("content of p");
  const std::vector<Row> rows = {
      {"a", Domains{"", "A", "B"}, "proj", fp_a},
      {"a", Domains{"C"}, "other", content_fingerprint("other content")},  // second row for a: nothing new
      {"gone", Domains{"A"}, std::nullopt, std::nullopt},
      {"p", std::nullopt, "proj", fp_p},          // unreadable record
      {"p", Domains{}, std::nullopt, fp_p},        // not ACTIVE: no fingerprint
      {"holder", Domains{}, std::nullopt, content_fingerprint("content held already")},
  };
  Json counters = graph.complete_cold_blob_indexes(rows);
  EXPECT_EQ(json_dump(counters),
            "{\"rows_seen\": 6, \"nodes_indexed\": 1, \"domains_found\": 1, \"projects_found\": 1, "
            "\"fingerprints_found\": 1, \"failures\": 1, \"not_in_graph\": 1}");
  EXPECT_EQ(MemoryGraphTestPeer::_primary_domain_by_node(graph).at("a"), "");
  EXPECT_EQ(MemoryGraphTestPeer::_domains_by_node(graph).at("a"), (Domains{"A", "B"}));
  EXPECT_EQ(MemoryGraphTestPeer::_content_fingerprints(graph).holders(fp_a), std::vector<std::string>{"a"});
  EXPECT_FALSE(MemoryGraphTestPeer::_content_fingerprints(graph).contains(fp_p));
}

// ---- Cross-process pick-up -------------------------------------------------------------------

TEST_F(GraphPagingTest, PickedUpWritesAreHeldAsStoredAndKeepTheirProject) {
  graph.set_client_project("mine");
  auto theirs = make_node("theirs", "written by another process");
  theirs->provenance.source_project = "theirs-project";
  storage->nodes["theirs"] = theirs;
  storage->nodes["b"] = make_node("b", "another external write");
  storage->edges.push_back(make_edge("e", "theirs", "b"));
  storage->edges.push_back(make_edge("x", "theirs", "unknown"));
  storage->recent = {"theirs", "b"};
  storage->count = 2;
  EXPECT_EQ(graph.sync_external_writes(1000, /*heal_edges=*/true, /*cheap_gate=*/true), 2);
  EXPECT_EQ(graph.get_node_thin("theirs")->provenance.source_project, "theirs-project");
  EXPECT_TRUE(graph.has_edge("e"));
  EXPECT_FALSE(graph.has_edge("x"));
  EXPECT_FALSE(graph.has_pending_changes());
  // Same stored count: the gate answers without listing.
  const int listed = storage->recent_calls;
  EXPECT_EQ(graph.sync_external_writes(1000, false, true), 0);
  EXPECT_EQ(storage->recent_calls, listed);
}

TEST_F(GraphPagingTest, AFailedPickUpIsTriedAgainAtTheSameCount) {
  storage->nodes["n"] = make_node("n", "external write here");
  storage->recent = {"n"};
  storage->count = 1;
  storage->fail = {"load_nodes_batch"};
  EXPECT_EQ(graph.sync_external_writes(1000, false, true), 0);
  storage->fail.clear();
  EXPECT_EQ(graph.sync_external_writes(1000, false, true), 1);
}

TEST_F(GraphPagingTest, TheFullReconcileEvictsUpToTheCeilingAndNoMore) {
  struct Case {
    int ghosts;
    std::int64_t removed;
  };
  for (const Case c : {Case{200, 200}, Case{201, 0}}) {
    SCOPED_TRACE(c.ghosts);
    MemoryGraph g;
    auto store = std::make_shared<FakeGraphStorage>();
    g.set_graph_storage(store);
    for (int i = 0; i < 5000; ++i) {
      const std::string id = "n" + std::to_string(i);
      g.add_node(make_node(id, ""), true, false);
      if (i >= c.ghosts) store->recent.push_back(id);
    }
    g.add_node(make_node("dirty-ghost", ""), true, false);  // never saved: kept
    g.clear_pending_changes();
    g.mark_node_for_persist("dirty-ghost");
    LogCapture logs;
    EXPECT_EQ(g.reconcile_external_deletes(), c.removed);
    EXPECT_EQ(g.node_count(), 5001U - static_cast<std::size_t>(c.removed));
    EXPECT_TRUE(g.has_node("dirty-ghost"));
    if (c.removed == 0) {
      EXPECT_TRUE(logs.contains("ghost set 201 exceeds ceiling 200"));
    }
    // An eviction is not a deletion this process writes.
    EXPECT_TRUE(MemoryGraphTestPeer::_deleted_nodes(g).empty());
  }
}

TEST_F(GraphPagingTest, TargetedEvictionAsksOnlyAboutCleanHeldNodes) {
  graph.add_node(make_node("ghost", "deleted elsewhere"));
  graph.add_node(make_node("dirty", "local change pending"));
  graph.add_node(make_node("alive", "still stored here"));
  storage->nodes["alive"] = graph.get_node_thin("alive");
  graph.clear_pending_changes();
  graph.mark_node_for_persist("dirty");
  EXPECT_EQ(graph.sync_external_deletes({"ghost", "dirty", "alive", "", "unknown"}), 1);
  EXPECT_FALSE(graph.has_node("ghost"));
  EXPECT_TRUE(graph.has_node("dirty"));
  EXPECT_FALSE(MemoryGraphTestPeer::_deleted_nodes(graph).contains("ghost"));
}

// ---- Graph JSON document ---------------------------------------------------------------------

TEST_F(GraphPagingTest, TheDocumentRoundTripLosesNothing) {
  vorna::testing::TempDir dir;
  auto a = make_node("a", "Grüße aus Köln — 東京 🎉", NodeState::ACTIVE, {"trip"});
  a->content_embedding = std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.5F};
  a->cluster_id = "c1";
  graph.add_node(a);
  // A second holder of the same content, admitted with the test off: the
  // document keeps both, and both come back.
  auto twin = make_node("twin", "Grüße aus Köln — 東京 🎉", NodeState::ACTIVE, {"trip"});
  graph.add_node(twin, /*skip_dedup=*/true);
  stored_stub("s", "paged in for export");
  graph.add_edge(make_edge("e", "a", "s", RelationshipType::CAUSAL, 0.25));
  auto cluster = std::make_shared<Cluster>();
  cluster->id = "c1";
  MemoryGraphTestPeer::_clusters(graph).insert_or_assign("c1", cluster);
  auto boundary = std::make_shared<ClusterBoundary>("z9", "c1");
  MemoryGraphTestPeer::_cluster_boundaries(graph).insert_or_assign(boundary->get_boundary_key(), boundary);

  const auto path = graph.save_to_file(dir / "sub" / "graph.json");
  const std::string text = vorna::testing::read_file(path);
  EXPECT_EQ(text.find("Grüße"), std::string::npos);
  EXPECT_NE(text.find("Gr\\u00fc\\u00dfe"), std::string::npos);
  EXPECT_NE(text.find("NaN"), std::string::npos);
  EXPECT_NE(text.find("\"key\": \"c1|z9\""), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto loaded = MemoryGraph::load_from_file(path);
  ASSERT_EQ(loaded->node_count(), 3U);
  EXPECT_EQ(loaded->get_node_thin("a")->content, a->content);
  EXPECT_TRUE(std::isnan((*loaded->get_node_thin("a")->content_embedding)[0]));
  EXPECT_EQ(loaded->get_node_thin("s")->content, "paged in for export");
  EXPECT_TRUE(loaded->has_node("twin"));
  EXPECT_EQ(loaded->get_edge("e")->weight.current, 0.25);
  EXPECT_EQ(*MemoryGraphTestPeer::_node_to_cluster(*loaded).get("a"), "c1");
  EXPECT_EQ(MemoryGraphTestPeer::_cluster_boundaries(*loaded).size(), 1U);
  EXPECT_EQ(MemoryGraphTestPeer::_clusters(*loaded).size(), 1U);
}

TEST_F(GraphPagingTest, AStubThatCannotBePagedInIsNotExported) {
  vorna::testing::TempDir dir;
  graph.add_node(make_stub("lost"), true);
  vorna::testing::write_file(dir / "graph.json", "previous");
  EXPECT_THROW(graph.save_to_file(dir / "graph.json"), InvalidValueError);
  EXPECT_EQ(vorna::testing::read_file(dir / "graph.json"), "previous");
  EXPECT_THROW(graph.save_to_file(dir / "missing" / "graph.json", 2, /*ensure_dir=*/false), std::exception);
}

// A change the store cannot save (it writes nothing for a stub) is never
// accepted: a stub is paged in before it is changed, or refused.
TEST_F(GraphPagingTest, StubsArePagedInBeforeAnyInPlaceChange) {
  stored_stub("a", "a stored memory in a cluster");
  stored_stub("unfillable");
  storage->nodes.erase("unfillable");
  auto cluster = std::make_shared<Cluster>();
  cluster->id = "c1";
  graph.add_cluster(cluster);
  graph.clear_pending_changes();

  graph.assign_node_to_cluster("a", "c1");
  const NodePtr held = graph.get_node_thin("a");
  EXPECT_TRUE(held->_materialized) << "the record the store will write is the full one";
  EXPECT_EQ(held->cluster_id, "c1");
  EXPECT_EQ(held->content, "a stored memory in a cluster");
  EXPECT_TRUE(graph.get_pending_changes().at("dirty_nodes").contains("a"));

  EXPECT_THROW(graph.assign_node_to_cluster("unfillable", "c1"), InvalidValueError);
  EXPECT_FALSE(graph.get_node_thin("unfillable")->cluster_id);
  EXPECT_THROW(graph.update_node(graph.get_node_thin("unfillable")), InvalidValueError);
  EXPECT_FALSE(graph.get_pending_changes().at("dirty_nodes").contains("unfillable"));

  stored_stub("b", "another stored memory");
  const auto full = graph.materialized_nodes(graph.all_nodes());
  ASSERT_EQ(full.size(), 2u);
  for (const auto& node : full) EXPECT_TRUE(node->_materialized) << node->id;
}

// A ranged value the graph let drift is clamped on reading, never a refusal
// of the whole document.
TEST(GraphDocumentTest, ADriftedRangedValueReadsBackClamped) {
  vorna::testing::TempDir dir;
  MemoryGraph graph;
  auto drifted = make_node("a", "a memory whose accessibility drifted");
  drifted->accessibility = 1.5;
  graph.add_node(drifted);
  graph.add_node(make_node("b", "a memory that stayed in range"));
  graph.save_to_file(dir / "graph.json");

  LogCapture logs;
  auto loaded = MemoryGraph::load_from_file(dir / "graph.json");
  ASSERT_EQ(loaded->node_count(), 2u);
  EXPECT_DOUBLE_EQ(loaded->get_node("a")->accessibility, 1.0);
  EXPECT_FALSE(logs.records().empty()) << "the clamp is warned about";
}

TEST(GraphDocumentTest, MalformedDocumentsAreRefused) {
  for (const char* text : {"[]", "{\"nodes\": null}", "{\"nodes\": [1]}", "{\"edges\": {}}"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(MemoryGraph::from_dict(json_parse(text)), InvalidValueError);
  }
  EXPECT_EQ(MemoryGraph::from_dict(Json::object())->node_count(), 0U);
}

// ---- Admission and index completion in batches ------------------------------------------------

// Everything the admission and the blob-index completion fill, as text:
// ids in map order with each node's per-node index entries, the fingerprint
// map in its order, the buckets and the pending sets.
std::string index_picture(const MemoryGraph& graph) {
  using Peer = MemoryGraphTestPeer;
  std::string out;
  auto text_of = [](const auto* value) { return value ? "\"" + std::string(*value) + "\"" : std::string("-"); };
  for (const std::string& id : graph.node_map().keys()) {
    out += id;
    out += " state=" + std::string(to_string(*Peer::_node_state_snapshot(graph).find(id)));
    out += " primary=" + text_of(Peer::_primary_domain_by_node(graph).find(id));
    out += " project=" + text_of(Peer::_source_project_by_node(graph).find(id));
    const Fingerprint* fingerprint = Peer::_fingerprint_by_node(graph).find(id);
    out += " fingerprint=" + (fingerprint ? "\"" + fingerprint->hex() + "\"" : std::string("-"));
    out += " domains=";
    if (const auto* domains = Peer::_domains_by_node(graph).find(id)) {
      for (const std::string& domain : *domains) out += domain + ",";
    }
    out += "\n";
  }
  for (const auto& [fingerprint, id] : Peer::_content_fingerprints(graph).items()) {
    out += "fp " + fingerprint + " " + id + "\n";
  }
  auto buckets = [&](const char* name, const auto& map) {
    for (const auto& [key, ids] : map) {
      out += std::string(name) + " " + key + ":";
      for (const IdText& id : ids) out += " " + id.str();
      out += "\n";
    }
  };
  buckets("primary", Peer::_nodes_by_primary_domain(graph));
  buckets("any", Peer::_nodes_by_any_domain(graph));
  buckets("project", Peer::_nodes_by_source_project(graph));
  auto members = [&](const char* name, const IdSet& ids) {
    out += std::string(name) + ":";
    for (const IdText& id : ids) out += " " + id.str();
    out += "\n";
  };
  members("dirty", Peer::_dirty_nodes(graph));
  members("added", Peer::_added_nodes(graph));
  members("stub-admitted", Peer::_stub_admission_dirty(graph));
  members("retrievable", Peer::_retrievable_node_ids(graph));
  members("active", Peer::_nodes_by_state(graph)[NodeState::ACTIVE]);
  members("pending", Peer::_nodes_by_state(graph)[NodeState::PENDING]);
  members("retracted", Peer::_nodes_by_state(graph)[NodeState::RETRACTED]);
  members("quarantined", Peer::_nodes_by_state(graph)[NodeState::QUARANTINED]);
  members("decayed", Peer::_nodes_by_state(graph)[NodeState::DECAYED]);
  members("assumption", Peer::_nodes_by_classification(graph)[EpistemicClassification::ASSUMPTION]);
  members("fact", Peer::_nodes_by_classification(graph)[EpistemicClassification::FACT]);
  members("semantic", Peer::_nodes_by_kind(graph)[MemoryKind::SEMANTIC]);
  members("episodic", Peer::_nodes_by_kind(graph)[MemoryKind::EPISODIC]);
  members("procedural", Peer::_nodes_by_kind(graph)[MemoryKind::PROCEDURAL]);
  members("gateway", Peer::_gateway_node_ids(graph));
  members("unconsolidated", Peer::_unconsolidated_node_ids(graph));
  members("with-vectors", Peer::_nodes_with_embeddings(graph));
  out += "count " + std::to_string(graph.node_count()) + "\n";
  return out;
}

// Stored records as the boot reads them, enough of them that the checks run
// on several threads: stubs sharing content (the first keeps the
// fingerprint), inactive ones, short content, bare stubs, a full record, a
// gap.
std::vector<NodePtr> stored_nodes(std::size_t count) {
  std::vector<NodePtr> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "n" + std::to_string(100000 + i);
    if (i % 997 == 5) {
      out.push_back(nullptr);
      continue;
    }
    if (i % 1000 == 7) {
      out.push_back(make_node(id, "a full record " + id, NodeState::ACTIVE, {"full"}));
      continue;
    }
    const NodeState state = i % 11 == 3 ? NodeState::PENDING : NodeState::ACTIVE;
    if (i % 7 == 2) {  // a stub whose index fields come from its stored row
      out.push_back(make_stub(id, state));
      continue;
    }
    const std::string content = i % 13 == 0 ? "shared content of many rows" : i % 17 == 0 ? "short" : "content of " + id;
    NodePtr node = make_node(id, content, state, {"d" + std::to_string(i % 5), i % 3 == 0 ? "" : "e"});
    node->_materialized = false;
    out.push_back(std::move(node));
  }
  return out;
}

TEST(GraphBatchAdmissionTest, StoredNodesAdmittedTogetherAreAdmittedAsOneByOne) {
  const std::vector<NodePtr> nodes = stored_nodes(6000);
  MemoryGraph together;
  MemoryGraph one_by_one;
  together.set_client_project("proj");
  one_by_one.set_client_project("proj");
  // A graph that holds nodes already, and one that starts empty.
  for (MemoryGraph* graph : {&together, &one_by_one}) {
    graph->add_node(make_node("a-held", "shared content of many rows"));
  }
  std::size_t admitted = 0;
  for (const NodePtr& node : stored_nodes(6000)) {
    if (node && one_by_one.add_node(node, /*skip_dedup=*/true, /*emit_created=*/false)) ++admitted;
  }
  EXPECT_EQ(together.admit_stored_nodes(nodes), admitted);
  EXPECT_EQ(index_picture(together), index_picture(one_by_one));
  EXPECT_EQ(*together.get_node_thin("n100007")->provenance.source_project, "proj");
  EXPECT_EQ(together.get_node_thin("n100013")->_materialized, false);

  MemoryGraph empty_together;
  MemoryGraph empty_one_by_one;
  empty_together.admit_stored_nodes(stored_nodes(6000));
  for (const NodePtr& node : stored_nodes(6000)) {
    if (node) empty_one_by_one.add_node(node, true, false);
  }
  EXPECT_EQ(index_picture(empty_together), index_picture(empty_one_by_one));
}

// A boot admits its stubs in batches and folds their records once they
// are in: the node map then keeps room for about the nodes it holds, not
// twice that, nor the fold's list of a whole batch.
TEST(GraphBatchAdmissionTest, StubsAdmittedInBatchesLeaveTheRoomTheyFillAndAnswerAll) {
  struct Case {
    const char* name;
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {"equal batches", std::vector<std::size_t>(12, 2500)},
      {"a large first batch, then small ones", {20000, 700, 700, 700, 700, 700, 700, 700, 700, 700, 700}},
      {"growing batches", {500, 1000, 2000, 4000, 8000, 16000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    std::size_t total = 0;
    for (std::size_t batch : c.batches) {
      std::vector<NodePtr> nodes;
      for (std::size_t i = 0; i < batch; ++i, ++total) {
        const std::string id = "m" + std::to_string(100000 + total);
        NodePtr node = make_node(id, "content of " + id, NodeState::ACTIVE, {"d" + std::to_string(total % 5)});
        node->_materialized = false;
        nodes.push_back(std::move(node));
      }
      ASSERT_EQ(graph.admit_stored_nodes(nodes), batch);
    }
    graph.clear_pending_changes();
    ASSERT_EQ(graph.node_count(), total);
    for (std::size_t i = 0; i < total; i += 7) {
      const std::string id = "m" + std::to_string(100000 + i);
      const NodePtr node = graph.get_node_thin(id);
      ASSERT_TRUE(node) << id;
      EXPECT_EQ(node->content, "content of " + id);
    }
    const NodeMap& map = MemoryGraphTestPeer::_nodes(graph);
    EXPECT_LE(NodeMapTestPeer::entry_room(map), total * 3 / 2 + 16);
    EXPECT_LE(NodeMapTestPeer::candidate_room(map), std::size_t{8192});
  }
}

TEST(GraphBatchAdmissionTest, ARefusedNodeStopsTheBatchWithAddNodesErrorKeepingThoseBefore) {
  struct Case {
    const char* name;
    std::size_t at;
    std::function<void(std::vector<NodePtr>&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"content not UTF-8", 4500, [](auto& nodes) { nodes[4500]->content = "bad \xff text"; },
       "Node n104500: content is not valid UTF-8"},
      {"id not UTF-8", 10, [](auto& nodes) { nodes[10]->id = "n\xc3"; }, "Node id is not valid UTF-8"},
      {"id twice", 5200, [](auto& nodes) { nodes[5200]->id = "n100001"; }, "Node with ID n100001 already exists"},
      {"id held before", 3000, [](auto& nodes) { nodes[3000]->id = "a-held"; }, "Node with ID a-held already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NodePtr> nodes = stored_nodes(6000);
    c.spoil(nodes);
    MemoryGraph together;
    together.add_node(make_node("a-held", "held before the batch"));
    try {
      together.admit_stored_nodes(nodes);
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    MemoryGraph one_by_one;
    one_by_one.add_node(make_node("a-held", "held before the batch"));
    std::vector<NodePtr> again = stored_nodes(6000);
    c.spoil(again);
    for (std::size_t i = 0; i < c.at; ++i) {
      if (again[i]) one_by_one.add_node(again[i], true, false);
    }
    EXPECT_THROW(one_by_one.add_node(again[c.at], true, false), InvalidValueError);
    EXPECT_EQ(index_picture(together), index_picture(one_by_one));
  }
}

// Index rows for the batch tests: every kind of row, repeated ids and
// fingerprints among them, in one walk long enough for several threads.
std::vector<core::IndexFieldRow> index_rows(std::size_t count) {
  using Domains = std::vector<std::string>;
  std::vector<core::IndexFieldRow> rows;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = "n" + std::to_string(100000 + i % 6100);  // some ids twice, some not held
    if (i % 19 == 4) {
      rows.push_back({id, std::nullopt, "proj", fp("unread")});
      continue;
    }
    std::optional<std::string> project;
    if (i % 4 == 1) project = i % 8 == 1 ? "p1" : "";
    rows.push_back({id, Domains{i % 6 == 0 ? "" : "d" + std::to_string(i % 4), "x"}, project,
                    i % 9 == 0 ? std::optional<std::string>(fp("shared")) : fp(std::to_string(i % 5000))});
  }
  return rows;
}

// The rows one by one, failing when it reaches row `fail_at`.
class RowsCursor final : public core::RowCursor<core::IndexFieldRow> {
 public:
  explicit RowsCursor(std::vector<core::IndexFieldRow> rows, std::size_t fail_at = SIZE_MAX)
      : _rows(std::move(rows)), _fail_at(fail_at) {}
  std::optional<core::IndexFieldRow> next() override {
    if (_pos == _fail_at) throw Error("walk failed");
    if (_pos == _rows.size()) return std::nullopt;
    return std::move(_rows[_pos++]);
  }

 private:
  std::vector<core::IndexFieldRow> _rows;
  std::size_t _fail_at;
  std::size_t _pos = 0;
};

TEST(GraphBatchAdmissionTest, BlobIndexRowsInLargeBatchesFillAsInSmallOnes) {
  auto make_graph = [] {
    auto graph = std::make_unique<MemoryGraph>();
    graph->admit_stored_nodes(stored_nodes(6000));
    return graph;
  };
  const std::vector<core::IndexFieldRow> rows = index_rows(20000);
  auto large = make_graph();
  RowsCursor cursor(rows);
  const Json large_counts = large->complete_cold_blob_indexes(cursor);
  // Slices below the size at which look-ups share threads.
  auto small = make_graph();
  Json small_counts = Json::object();
  for (std::size_t begin = 0; begin < rows.size(); begin += 1000) {
    const std::vector<core::IndexFieldRow> slice(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                                                    rows.begin() + static_cast<std::ptrdiff_t>(begin + 1000));
    const Json counts = small->complete_cold_blob_indexes(slice);
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      const std::int64_t before = small_counts.contains(it.key()) ? small_counts[it.key()].get<std::int64_t>() : 0;
      small_counts[it.key()] = before + it->get<std::int64_t>();
    }
  }
  EXPECT_EQ(json_dump(large_counts), json_dump(small_counts));
  EXPECT_EQ(index_picture(*large), index_picture(*small));
  // Every kind of outcome came up.
  for (const char* key : {"nodes_indexed", "domains_found", "projects_found", "fingerprints_found", "failures",
                          "not_in_graph"}) {
    EXPECT_GT(large_counts[key].get<std::int64_t>(), 0) << key;
  }
}

// Index rows over the nodes of stored_nodes(6000), one per node in id order
// from `first` on (wrapping), each made by `make` from its number.
std::vector<core::IndexFieldRow> rows_over_nodes(std::size_t count, std::size_t first,
                                                    const std::function<core::IndexFieldRow(std::size_t)>& make) {
  std::vector<core::IndexFieldRow> rows;
  for (std::size_t k = 0; k < count; ++k) rows.push_back(make((first + k) % 6000));
  return rows;
}

std::string stored_id(std::size_t i) { return "n" + std::to_string(100000 + i); }

// A large batch fills what the same rows given one at a time fill: the
// entries per node, the buckets and their orders, the fingerprint map and
// its order, and the counts; on the plain and on the encrypted node form.
TEST(GraphBatchAdmissionTest, ALargeBatchOfBlobIndexRowsFillsAsRowsOneByOne) {
  using Row = core::IndexFieldRow;
  using Domains = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<Row> before;  // filled first, in both graphs, one row at a time
  };
  // Every node once: shared domains and projects, empty domain texts and
  // projects, no domains, unreadable rows, and fingerprints that earlier
  // rows (of ACTIVE and of PENDING nodes) or stored records hold already.
  auto mixed = [](std::size_t i) {
    if (i % 23 == 9) return Row{stored_id(i), std::nullopt, "p-unread", fp("unread")};
    Domains domains;
    if (i % 5 != 4) domains = {i % 6 == 0 ? "" : "d" + std::to_string(i % 7), "shared", i % 3 == 0 ? "" : "x"};
    std::optional<std::string> project;
    if (i % 4 == 1) project = i % 8 == 1 ? "p" + std::to_string(i % 3) : "";
    std::optional<std::string> fingerprint;
    if (i % 10 != 3) fingerprint = i % 11 == 0 ? fp("shared") : fp(std::to_string(i % 2500));
    if (i % 50 == 7) fingerprint = content_fingerprint("content of " + stored_id(i + 1));
    return Row{stored_id(i), domains, project, fingerprint};
  };
  const std::vector<Case> cases = {
      {"every node once", rows_over_nodes(6000, 0, mixed), {}},
      {"one row below the threshold", rows_over_nodes(4095, 17, mixed), {}},
      {"at the threshold", rows_over_nodes(4096, 17, mixed), {}},
      {"one row above the threshold", rows_over_nodes(4097, 17, mixed), {}},
      // A node twice: the fingerprint of its first row is the one it is
      // filed under; its second row leaves that filing as it is.
      {"nodes twice",
       [&] {
         std::vector<Row> rows = rows_over_nodes(6000, 0, mixed);
         for (std::size_t i = 0; i < 6000; i += 3) {
           rows.push_back({stored_id(i), Domains{"late", "d1"}, "p-late", fp("late-" + std::to_string(i))});
         }
         return rows;
       }(),
       {}},
      {"rows of nodes not in the graph",
       [&] {
         std::vector<Row> rows = rows_over_nodes(5000, 0, mixed);
         for (std::size_t i = 0; i < 3000; ++i) rows.push_back({"gone-" + std::to_string(i), Domains{"d1"}, "p1", fp("1")});
         return rows;
       }(),
       {}},
      {"nodes with entries already", rows_over_nodes(6000, 0, mixed),
       rows_over_nodes(2000, 1000, [](std::size_t i) {
         return Row{stored_id(i), i % 2 == 0 ? Domains{"early"} : Domains{"", "early"},
                    i % 3 == 0 ? std::optional<std::string>("p-early") : std::nullopt, fp(std::to_string(i % 2500))};
       })},
  };
  auto one_by_one = [](MemoryGraph& graph, const std::vector<Row>& rows) {
    Json counts = Json::object();
    for (const Row& row : rows) {
      const Json added = graph.complete_cold_blob_indexes(std::vector<Row>{row});
      for (auto it = added.begin(); it != added.end(); ++it) {
        const std::int64_t held = counts.contains(it.key()) ? counts[it.key()].get<std::int64_t>() : 0;
        counts[it.key()] = held + it->get<std::int64_t>();
      }
    }
    return counts;
  };
  for (const bool sealed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sealed ? " (encrypted node form)" : ""));
      auto make_graph = [&] {
        auto graph = sealed ? std::make_unique<MemoryGraph>(nullptr, std::make_shared<testing::FakeSealer>())
                            : std::make_unique<MemoryGraph>();
        graph->admit_stored_nodes(stored_nodes(6000));
        one_by_one(*graph, c.before);
        return graph;
      };
      auto batch = make_graph();
      auto expected = make_graph();
      const Json counts = batch->complete_cold_blob_indexes(c.rows);
      EXPECT_EQ(json_dump(counts), json_dump(one_by_one(*expected, c.rows)));
      EXPECT_EQ(index_picture(*batch), index_picture(*expected));
    }
  }
}

// Rows taken a batch at a time, with the caller called between batches,
// fill the indexes as one pass does; a memory removed between two batches
// is left out of the later ones, as if it had gone after the whole pass.
TEST(GraphBatchAdmissionTest, BlobIndexRowsFilledBetweenOtherWorkFillAsOnePass) {
  const std::vector<core::IndexFieldRow> rows = index_rows(40000);
  MemoryGraph whole;
  whole.admit_stored_nodes(stored_nodes(6000));
  RowsCursor all(rows);
  const Json whole_counts = whole.complete_cold_blob_indexes(all);

  MemoryGraph stepped;
  stepped.admit_stored_nodes(stored_nodes(6000));
  RowsCursor each(rows);
  int between = 0;
  const Json stepped_counts = stepped.complete_cold_blob_indexes(each, [&] { ++between; });
  EXPECT_EQ(json_dump(stepped_counts), json_dump(whole_counts));
  EXPECT_EQ(index_picture(stepped), index_picture(whole));
  EXPECT_GE(between, 1);

  // n100010 has rows in every batch.
  MemoryGraph changed;
  changed.admit_stored_nodes(stored_nodes(6000));
  RowsCursor again(rows);
  changed.complete_cold_blob_indexes(again, [&] {
    if (changed.has_node("n100010")) changed.remove_node("n100010");
  });
  EXPECT_FALSE(changed.has_node("n100010"));
  whole.remove_node("n100010");
  EXPECT_EQ(index_picture(changed), index_picture(whole));
}

// A walk that fails at a row: the rows before it are filled in, then the
// error goes on.
TEST(GraphBatchAdmissionTest, AWalkThatFailsKeepsWhatCameBefore) {
  const std::vector<core::IndexFieldRow> rows = index_rows(20000);
  MemoryGraph failed;
  failed.admit_stored_nodes(stored_nodes(6000));
  RowsCursor cursor(rows, 17000);
  EXPECT_THROW(failed.complete_cold_blob_indexes(cursor), Error);
  MemoryGraph expected;
  expected.admit_stored_nodes(stored_nodes(6000));
  expected.complete_cold_blob_indexes(std::vector<core::IndexFieldRow>(rows.begin(), rows.begin() + 17000));
  EXPECT_EQ(index_picture(failed), index_picture(expected));
}

// Stored stubs as the boot's read gives them, enough that the checks run on
// several threads: every state, kind and classification, gateways,
// consolidated ones, the rarely present texts, shared, short and empty
// content.
std::vector<StoredStub> stored_stubs(std::size_t count) {
  constexpr std::array STATES = {NodeState::ACTIVE, NodeState::PENDING, NodeState::RETRACTED, NodeState::QUARANTINED,
                                 NodeState::DECAYED};
  constexpr std::array KINDS = {MemoryKind::SEMANTIC, MemoryKind::EPISODIC, MemoryKind::PROCEDURAL};
  constexpr std::array CLASSES = {EpistemicClassification::ASSUMPTION, EpistemicClassification::FACT};
  std::vector<StoredStub> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    StoredStub& stub = out[i];
    stub.id = "s" + std::to_string(200000 + (i * 7919) % 100000);
    StubTable::Row& row = stub.row;
    row.content = i % 13 == 0 ? "shared content of many rows" : i % 17 == 0 ? "short" : i % 19 == 0 ? "" : "content of " + stub.id;
    row.state = static_cast<std::uint8_t>(STATES[i % STATES.size()]);
    row.memory_kind = static_cast<std::uint8_t>(KINDS[i % KINDS.size()]);
    row.classification = static_cast<std::uint8_t>(CLASSES[i % CLASSES.size()]);
    row.created_at = 1767225600000000 + static_cast<std::int64_t>(i);
    row.last_accessed = row.created_at + 5;
    row.consolidated = i % 4 == 1;
    row.consolidated_at = row.consolidated ? row.created_at + 9 : 0;
    row.access_count = static_cast<std::int64_t>(i % 6);
    row.salience_score = 0.25;
    row.is_gateway = i % 23 == 2;
    row.significant = i % 29 == 3;
    if (i % 31 == 4) stub.extras = std::make_unique<StubTable::Extras>(StubTable::Extras{"s1", std::nullopt, "c-2", "private"});
  }
  return out;
}

std::vector<StoredStub*> pointers_to(std::vector<StoredStub>& stubs) {
  std::vector<StoredStub*> out;
  for (StoredStub& stub : stubs) out.push_back(&stub);
  return out;
}

// Every node's record as text, in map order.
std::string records_picture(MemoryGraph& graph) {
  std::string out;
  for (const std::string& id : graph.node_map().keys()) {
    const NodePtr node = graph.get_node_thin(id);
    out += json_dump(node->to_dict()) + " materialized=" + std::to_string(node->_materialized) + "\n";
  }
  return out;
}

TEST(GraphBatchAdmissionTest, StoredStubsAreAdmittedAsTheirRecordsAre) {
  struct Case {
    const char* name;
    bool sealed;  // the node map keeps records, sealed
    bool held;    // the graph holds a node before
  };
  const std::vector<Case> cases = {
      {"an empty graph", false, false},
      {"a graph holding a node that claims a shared content", false, true},
      {"the encrypted node form", true, true},
  };
  // The first difference of two pictures, line by line.
  auto first_difference = [](const std::string& a, const std::string& b) {
    std::istringstream in_a(a);
    std::istringstream in_b(b);
    std::string line_a;
    std::string line_b;
    while (true) {
      const bool more_a = static_cast<bool>(std::getline(in_a, line_a));
      const bool more_b = static_cast<bool>(std::getline(in_b, line_b));
      if (!more_a && !more_b) return std::string();
      if (more_a != more_b || line_a != line_b) return line_a + "\n  against\n" + line_b;
    }
  };
  const NodePtr held = make_node("a-held", "shared content of many rows");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto make_graph = [&] {
      auto graph = c.sealed ? std::make_unique<MemoryGraph>(nullptr, std::make_shared<testing::FakeSealer>())
                            : std::make_unique<MemoryGraph>();
      if (c.held) graph->add_node(std::make_shared<MemoryNode>(*held));
      return graph;
    };
    auto as_stubs = make_graph();
    auto as_records = make_graph();
    std::vector<StoredStub> stubs = stored_stubs(6000);
    std::vector<NodePtr> records;
    for (const StoredStub& stub : stubs) records.push_back(StubTable::record_of(stub));
    std::vector<StoredStub*> admitted = pointers_to(stubs);
    admitted.insert(admitted.begin() + 100, nullptr);  // a refused stub is passed over
    EXPECT_EQ(as_stubs->admit_stored_stubs(admitted), stubs.size());
    EXPECT_EQ(as_records->admit_stored_nodes(records), stubs.size());
    records.clear();
    EXPECT_EQ(first_difference(index_picture(*as_stubs), index_picture(*as_records)), "");
    EXPECT_EQ(first_difference(records_picture(*as_stubs), records_picture(*as_records)), "");
    EXPECT_EQ(as_stubs->materialized_ids().size(), as_records->materialized_ids().size());
    // Paging a stub in reads its record from the graph's storage: without
    // one, both give the same answer.
    EXPECT_EQ(as_stubs->get_node("s200000") != nullptr, as_records->get_node("s200000") != nullptr);
  }
}

// A stub the graph refuses stops the admission there, with add_node's
// error, as its record would; the stubs before it stay.
TEST(GraphBatchAdmissionTest, AStoredStubRefusedStopsTheAdmissionAsItsRecordWould) {
  struct Case {
    const char* name;
    std::function<void(StoredStub&)> spoil;
  };
  const std::vector<Case> cases = {
      {"an id held already", [](StoredStub& stub) { stub.id = "s200000"; }},
      {"content that is not UTF-8", [](StoredStub& stub) { stub.row.content = "bad \xC3\x28 text"; }},
      {"an id that is not UTF-8", [](StoredStub& stub) { stub.id = "s\xFF"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StoredStub> stubs = stored_stubs(3000);
    c.spoil(stubs[2500]);
    std::vector<NodePtr> records;
    for (const StoredStub& stub : stubs) records.push_back(StubTable::record_of(stub));
    MemoryGraph as_stubs;
    MemoryGraph as_records;
    std::string stub_error;
    std::string record_error;
    try {
      as_stubs.admit_stored_stubs(pointers_to(stubs));
    } catch (const InvalidValueError& error) {
      stub_error = error.what();
    }
    try {
      as_records.admit_stored_nodes(records);
    } catch (const InvalidValueError& error) {
      record_error = error.what();
    }
    EXPECT_FALSE(stub_error.empty());
    EXPECT_EQ(stub_error, record_error);
    EXPECT_EQ(as_stubs.node_count(), 2500U);
    EXPECT_EQ(index_picture(as_stubs), index_picture(as_records));
  }
}

// The nodes whose supersession pointers name an id, as the node map holds
// them: what the graph's link index must answer, walked the slow way.
std::vector<std::string> walked_pointing_at(const MemoryGraph& graph, const std::string& target, bool successors) {
  std::vector<std::string> found;
  MemoryGraphTestPeer::_nodes(graph).for_each_supersession_link(
      [&](std::string_view id, const std::optional<std::string>& superseded_by,
          const std::optional<std::string>& supersedes) {
        const std::optional<std::string>& pointer = successors ? supersedes : superseded_by;
        if (pointer && *pointer == target) found.emplace_back(id);
      });
  return found;
}

// The links around a memory are looked up by the id they name, not found by
// walking every node: the look-ups must keep agreeing with such a walk, in
// map order, as stubs are admitted as rows, paged in, changed, superseded,
// removed and forgotten, and once the graph is cleared.
TEST_F(GraphPagingTest, SupersessionLinksAreFoundByTheIdTheyNameAsNodesChange) {
  const std::vector<std::string> targets = {"t1", "t2", "r3", "absent", ""};
  const auto expect_agreement = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      EXPECT_EQ(graph.get_supersession_successors(target), walked_pointing_at(graph, target, true));
      if (!target.empty()) {
        EXPECT_EQ(graph.get_supersession_predecessors(target), walked_pointing_at(graph, target, false));
      }
    }
  };
  graph.add_node(make_node("t1"));
  graph.add_node(make_node("t2"));
  // Stubs held as rows, their pointers in the rows' extras; each one's
  // stored record has the same pointers, for paging it in.
  std::vector<StoredStub> stubs(10);
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    StoredStub& stub = stubs[i];
    stub.id = "r" + std::to_string(i);
    stub.row.content = "row " + stub.id;
    std::optional<std::string> superseded_by = i % 2 == 0 ? std::optional<std::string>("t1") : std::nullopt;
    std::optional<std::string> supersedes =
        i % 3 == 0 ? std::optional<std::string>("t2") : i == 5 ? std::optional<std::string>("r3") : std::nullopt;
    if (superseded_by) stub.row.state = static_cast<std::uint8_t>(NodeState::HISTORICAL);
    if (superseded_by || supersedes) {
      stub.extras = std::make_unique<StubTable::Extras>(StubTable::Extras{superseded_by, supersedes, {}, {}});
    }
    auto stored = make_node(stub.id, stub.row.content, static_cast<NodeState>(stub.row.state));
    stored->superseded_by = superseded_by;
    stored->supersedes = supersedes;
    storage->nodes[stub.id] = stored;
  }
  ASSERT_EQ(graph.admit_stored_stubs(pointers_to(stubs)), stubs.size());
  auto retired = make_node("m1", "retired record", NodeState::HISTORICAL);
  retired->superseded_by = "t1";
  graph.add_node(retired);
  auto pointing_back = make_node("m2", "pointing back");
  pointing_back->supersedes = "t1";
  graph.add_node(pointing_back);
  expect_agreement("admitted");

  graph.add_node(make_node("a"));
  ASSERT_TRUE(graph.supersede("a", "t1"));
  expect_agreement("superseded");

  ASSERT_TRUE(graph.get_node("r2"));
  ASSERT_TRUE(graph.get_node("r5"));
  expect_agreement("paged in");

  retired->superseded_by = "t2";
  graph.update_node(retired);
  NodePtr r5 = graph.get_node("r5");
  r5->supersedes.reset();
  graph.update_node(r5);
  expect_agreement("changed");

  graph.remove_node("r4");
  graph.remove_node("r3");
  expect_agreement("removed");

  const ErasureResult erased = graph.forget("t1");
  ASSERT_EQ(erased.erased_node_ids, std::vector<std::string>{"t1"});
  EXPECT_EQ(erased.restored_node_ids, (std::vector<std::string>{"r0", "r2", "r6", "r8", "a"}));
  EXPECT_EQ(erased.cleared_node_ids, std::vector<std::string>{"m2"});
  expect_agreement("forgotten");
  EXPECT_TRUE(graph.get_supersession_predecessors("t1").empty());

  graph.clear();
  graph.add_node(make_node("t1"));
  expect_agreement("cleared");
  EXPECT_TRUE(graph.get_supersession_successors("t2").empty());
}

}  // namespace
}  // namespace vorna::core
