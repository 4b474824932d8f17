/*
 * Tests a memory graph through its public calls and, by way of a test peer, through its private
 * indexes. Two oracle functions rebuild the expected indexes from the held nodes and edges alone
 * and compare them with the graph's own; a seeded random walk and the batch admission tests rely
 * on them. The other tests run a short series of operations on a small graph and check the
 * answers, the pending sets, the events or the log. Where a store is needed, a fake one holds the
 * records in a map and can be told to fail.
 */
#include "vorna/core/graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph_test_support.h"
#include "vorna/events/bus.h"

namespace vorna::core {
namespace {

using vorna::testing::FakeGraphStorage;
using graph_testing::make_edge;
using graph_testing::make_node;
using graph_testing::make_stub;

// Copies an IdSet into an ordered set of texts, so that comparisons do not depend on the index's
// own order and a failure prints readable ids.
std::set<std::string> ids_of(const IdSet& set) {
  std::set<std::string> out;
  for (const IdText& id : set) out.emplace(id);
  return out;
}

// ---- The randomised oracle ---------------------------------------------------------

// Recomputes the edge indexes and the adjacency from the edge map alone and
// compares them with what the graph maintains incrementally.
void expect_edge_indexes_match_oracle(MemoryGraph& graph) {
  std::map<RelationshipType, std::set<std::string>> by_type;
  std::map<std::string, std::set<std::string>> by_node;
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& edge : graph.all_edges()) {
    by_type[edge->relationship.type].insert(edge->id);
    by_node[edge->source_node].insert(edge->id);
    // A self-loop inserts its id twice under the same node, and the set keeps it once, as the
    // graph's own list must.
    by_node[edge->target_node].insert(edge->id);
    // std::minmax puts the smaller id first, so an edge from A to B and one from B to A give the
    // same pair, just as the adjacency keeps one link for both. A self-loop gives the pair (A, A).
    pairs.insert(std::minmax(edge->source_node, edge->target_node));
  }
  const auto& edges_by_type = MemoryGraphTestPeer::_edges_by_type(graph);
  // Goes through the bucket of each enum value rather than the types that were found, so an id
  // left behind in a bucket that should be empty shows too. Reading by_type for an absent type
  // makes the empty set to compare with.
  for (std::size_t i = 0; i < edges_by_type.size(); ++i) {
    auto key = EnumMap<RelationshipType, IdSet>::key_at(i);
    EXPECT_EQ(ids_of(edges_by_type[key]), by_type[key]) << "type " << i;
  }
  std::map<std::string, std::set<std::string>> indexed_by_node;
  for (const std::string& node_id : graph.node_ids()) {
    const auto ids = graph.edge_ids_at(node_id);
    // Nodes without edges are left out, because by_node has no entry for them and the maps are
    // compared whole.
    if (!ids.empty()) indexed_by_node[node_id] = std::set<std::string>(ids.begin(), ids.end());
  }
  EXPECT_EQ(indexed_by_node, by_node);

  // One link per joined pair, named after a held edge that joins it; one
  // vertex per held node.
  const Adjacency& adjacency = MemoryGraphTestPeer::_graph(graph);
  std::set<std::pair<std::string, std::string>> linked;
  adjacency.for_each_link([&](const std::string& a, const std::string& b, const std::string& edge_id) {
    linked.insert(std::minmax(a, b));
    const auto edge = graph.get_edge(edge_id);
    // A failed ASSERT_TRUE returns from the lambda only: the edge is not read through a null
    // pointer, and the walk over the remaining links goes on.
    ASSERT_TRUE(edge) << "link " << a << "-" << b << " names the absent edge " << edge_id;
    EXPECT_EQ(std::minmax(edge->source_node, edge->target_node), std::minmax(a, b));
  });
  EXPECT_EQ(linked, pairs);
  const auto vertices = adjacency.vertices();
  const auto ids = graph.node_ids();
  // Vertices are compared as a set with all held nodes, so a node without edges must have its
  // vertex too, and a removed node must not leave one behind.
  EXPECT_EQ(std::set<std::string>(vertices.begin(), vertices.end()), std::set<std::string>(ids.begin(), ids.end()));
}

// Recomputes every node index from the node map alone and compares it with
// what the graph maintains incrementally; then the edge indexes.
void expect_indexes_match_oracle(MemoryGraph& graph) {
  std::map<NodeState, std::set<std::string>> by_state;
  std::map<EpistemicClassification, std::set<std::string>> by_class;
  std::map<MemoryKind, std::set<std::string>> by_kind;
  std::set<std::string> retrievable, embedded, gateways, unconsolidated;
  std::map<std::string, std::set<std::string>> by_project, by_primary, by_any, by_spec_kind;
  for (const auto& node : graph.all_nodes()) {
    for (const std::string& kind : node->resolved_spec_kinds()) by_spec_kind[kind].insert(node->id);
    by_state[node->state].insert(node->id);
    by_class[node->epistemic.classification].insert(node->id);
    by_kind[node->memory_kind].insert(node->id);
    if (node->is_retrievable()) retrievable.insert(node->id);
    if (node->content_embedding) embedded.insert(node->id);
    if (node->is_gateway) gateways.insert(node->id);
    if (!node->temporal.consolidated_at) unconsolidated.insert(node->id);
    // A node with an empty project is expected nowhere in the project index, the same as a node
    // with none.
    if (node->provenance.source_project && !node->provenance.source_project->empty()) {
      by_project[*node->provenance.source_project].insert(node->id);
    }
    // The primary domain is the first entry of the list, even when it is empty. For the list {"",
    // "x"} the node is expected under "" in the primary index, while the index of any domain
    // passes over the empty entry and files it under "x" alone.
    if (!node->context.domain.empty()) by_primary[node->context.domain.front()].insert(node->id);
    for (const auto& d : node->context.domain) {
      if (!d.empty()) by_any[d].insert(node->id);
    }
  }
  for (std::size_t i = 0; i < MemoryGraphTestPeer::_nodes_by_state(graph).size(); ++i) {
    auto key = EnumMap<NodeState, IdSet>::key_at(i);
    EXPECT_EQ(ids_of(MemoryGraphTestPeer::_nodes_by_state(graph)[key]), by_state[key]) << "state " << i;
  }
  for (std::size_t i = 0; i < MemoryGraphTestPeer::_nodes_by_classification(graph).size(); ++i) {
    auto key = EnumMap<EpistemicClassification, IdSet>::key_at(i);
    EXPECT_EQ(ids_of(MemoryGraphTestPeer::_nodes_by_classification(graph)[key]), by_class[key]);
  }
  for (std::size_t i = 0; i < MemoryGraphTestPeer::_nodes_by_kind(graph).size(); ++i) {
    auto key = EnumMap<MemoryKind, IdSet>::key_at(i);
    EXPECT_EQ(ids_of(MemoryGraphTestPeer::_nodes_by_kind(graph)[key]), by_kind[key]);
  }
  EXPECT_EQ(ids_of(MemoryGraphTestPeer::_retrievable_node_ids(graph)), retrievable);
  // The public snapshot is compared as well as the private set, which shows a snapshot that was
  // not renewed after a change.
  EXPECT_EQ(ids_of(*graph.retrievable_ids_snapshot()), retrievable);
  EXPECT_EQ(ids_of(MemoryGraphTestPeer::_nodes_with_embeddings(graph)), embedded);
  EXPECT_EQ(ids_of(MemoryGraphTestPeer::_gateway_node_ids(graph)), gateways);
  EXPECT_EQ(ids_of(MemoryGraphTestPeer::_unconsolidated_node_ids(graph)), unconsolidated);
  // The maintained map may keep a bucket after its last id has left. Dropping empty buckets makes
  // the comparison depend on the filed ids alone.
  auto non_empty = [](const OrderedMap<std::string, IdSet>& map) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [key, bucket] : map) {
      if (!bucket.empty()) out[key] = ids_of(bucket);
    }
    return out;
  };
  EXPECT_EQ(non_empty(MemoryGraphTestPeer::_nodes_by_source_project(graph)), by_project);
  EXPECT_EQ(non_empty(MemoryGraphTestPeer::_nodes_by_primary_domain(graph)), by_primary);
  EXPECT_EQ(non_empty(MemoryGraphTestPeer::_nodes_by_any_domain(graph)), by_any);
  EXPECT_EQ(non_empty(MemoryGraphTestPeer::_nodes_by_spec_kind(graph)), by_spec_kind);

  // Fingerprints: every holder is a held ACTIVE node whose content gives
  // that fingerprint, the reverse map is the exact inverse and names the
  // map's key, and every held node whose content has a fingerprint is filed
  // under it, whichever node holds the same content beside it.
  std::map<std::string, std::string> reverse;
  for (const auto& [fingerprint, holder] : MemoryGraphTestPeer::_content_fingerprints(graph).items()) {
    auto node = graph.get_node_thin(holder);
    // A holder that is not held ends the whole function here, since the checks after this one read
    // the node.
    ASSERT_TRUE(node) << "fingerprint holder " << holder << " is not held";
    EXPECT_EQ(node->state, NodeState::ACTIVE);
    EXPECT_EQ(content_fingerprint(node->content), fingerprint);
    reverse[holder] = fingerprint;
  }
  std::map<std::string, std::string> by_node;
  for (const auto& [holder, fingerprint] : MemoryGraphTestPeer::_fingerprint_by_node(graph).items()) {
    // The reverse map holds the fingerprint in a form of its own; hex() turns it into the text
    // that the forward map's keys are compared with.
    by_node[holder] = fingerprint.hex();
  }
  EXPECT_EQ(by_node, reverse);
  std::map<std::string, std::string> filed;
  for (const auto& node : graph.all_nodes()) {
    // index_fingerprint decides which nodes belong in the index. Comparing both maps whole shows a
    // missing holder as well as one too many.
    if (const auto fingerprint = MemoryGraph::index_fingerprint(*node)) filed[node->id] = *fingerprint;
  }
  EXPECT_EQ(reverse, filed);

  // get_node answers with the very object the map holds (for a full node;
  // a stub is paged in, which the random walk does on its own).
  for (const auto& id : graph.node_ids()) {
    auto held = graph.get_node_thin(id);
    if (!held->_materialized) continue;
    EXPECT_EQ(graph.get_node(id).get(), held.get()) << id;
  }
  expect_edge_indexes_match_oracle(graph);
}

// Drives one graph through 1700 random operations over 40 node ids and 60 edge ids, few enough
// that ids soon collide, leave and come back. The fixed seed draws the same operations on each
// run, and the trace of step, operation and id leads to the failing one. An operation whose
// condition does not hold, such as adding a held id, does nothing, but the step still counts.
TEST(GraphOracleTest, RandomOperationsKeepEveryIndexInStep) {
  std::mt19937 rng(20260102);
  auto storage = std::make_shared<FakeGraphStorage>();
  MemoryGraph graph;
  graph.set_graph_storage(storage);
  // The first two contents differ only in outer white space and so count as one; "short" has fewer
  // than ten characters and the bracketed text is a sentinel, so neither is refused as a
  // duplicate. The last one brings in characters of several bytes.
  const std::vector<std::string> contents = {"the cat sat on the mat", "  the cat sat on the mat ", "short",
                                             "a fact about databases", "[ENCRYPTED]", "üñíçødé memory text"};
  const std::vector<std::vector<std::string>> domain_lists = {{}, {"work"}, {"work", "home"}, {"", "x"}, {"home"}};
  const std::vector<NodeState> states = {NodeState::ACTIVE, NodeState::PENDING, NodeState::HISTORICAL,
                                         NodeState::RETRACTED, NodeState::QUARANTINED};
  const std::vector<RelationshipType> edge_types = {RelationshipType::SEMANTIC, RelationshipType::CAUSAL,
                                                    RelationshipType::SUPPORTS};
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  // Gives a node random values for the indexed fields. Optional fields that are not set are reset,
  // so that a node which is shaped again can leave an index as well as enter one.
  auto shape = [&](MemoryNode& node) {
    node.content = pick(contents);
    node.state = pick(states);
    node.context.domain = pick(domain_lists);
    node.memory_kind = pick(std::vector<MemoryKind>{MemoryKind::EPISODIC, MemoryKind::SEMANTIC});
    node.epistemic.classification = pick(std::vector{EpistemicClassification::FACT, EpistemicClassification::PENDING});
    node.is_gateway = rng() % 2 == 0;
    if (rng() % 3 == 0) node.content_embedding = std::vector<float>{1.0F, 2.0F};
    else node.content_embedding.reset();
    node.provenance.source_project = pick(std::vector<std::optional<std::string>>{std::nullopt, "alpha", "", "beta"});
    if (rng() % 4 == 0) node.temporal.consolidated_at = Timestamp::now();
    else node.temporal.consolidated_at.reset();
  };

  // Edge ids in the order they were admitted, as all_edges must list them.
  std::vector<std::string> edge_order;
  // Erasing by value keeps the order of the other ids. An id that is added again later goes to the
  // end, where all_edges must list it too.
  auto forget_edge = [&](const std::string& edge_id) { std::erase(edge_order, edge_id); };
  auto expect_edge_order = [&] {
    std::vector<std::string> listed;
    for (const auto& edge : graph.all_edges()) listed.push_back(edge->id);
    EXPECT_EQ(listed, edge_order);
  };

  // The record a node of the graph stands for: its own, or a stub's stored
  // one with the values the stub is the authority for (null when the store
  // holds none).
  auto record_of = [&](const std::string& id) -> NodePtr {
    NodePtr held = graph.get_node_thin(id);
    if (held->_materialized) return held;
    const auto stored = storage->nodes.find(id);
    if (stored == storage->nodes.end()) return nullptr;
    // Without the clone, setting the state would change the fake store's own record, and later
    // steps would page in a state that was never stored.
    NodePtr record = stored->second->clone();
    record->state = held->state;
    return record;
  };
  // Domains are compared as sets: neither their order nor a repeated entry makes two contents
  // different memories.
  auto domain_set = [](const MemoryNode& node) {
    return std::set<std::string>(node.context.domain.begin(), node.context.domain.end());
  };
  // Counts the refused writes, so that the end of the test can tell whether that branch was ever
  // reached.
  int refused = 0;

  for (int step = 0; step < 1700; ++step) {
    const std::string id = "n" + std::to_string(rng() % 40);
    const std::string other = "n" + std::to_string(rng() % 40);
    const std::string edge_id = "e" + std::to_string(rng() % 60);
    const int op = static_cast<int>(rng() % 9);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + id);
    if (op == 0 && !graph.has_node(id)) {
      auto node = make_node(id, "");
      shape(*node);
      // The duplicate check is skipped about half the time, which lets equal contents come to be
      // held side by side. When it is on, the write may be refused; the answer is not looked at
      // here, as operation 8 tests refusals exactly.
      graph.add_node(node, rng() % 2 == 0);
    } else if (op == 1 && !graph.has_node(id)) {
      // A stub whose stored record differs from it: half of them as the
      // boot makes stubs (these fold into compact rows), half with values a
      // row does not hold (these stay records).
      auto stored = make_node(id, "");
      shape(*stored);
      // The record goes into the store before the stub goes into the graph, so that any later
      // get_node has something to page in.
      storage->nodes[id] = stored;
      if (rng() % 2 == 0) {
        auto stub = node_from_stub(Json{{"id", id},
                                        {"state", std::string(to_string(pick(states)))},
                                        {"content", pick(contents)},
                                        {"is_gateway", rng() % 2 == 0}});
        stub->context.domain = pick(domain_lists);
        graph.add_node(stub, true);
      } else {
        graph.add_node(make_stub(id, pick(states)), true);
      }
    } else if (op == 2 && graph.has_node(id)) {
      // Paged in, changed in place, then committed: a stub itself is never
      // changed (the store could not save it).
      auto node = graph.get_node(id);
      ASSERT_TRUE(node->_materialized);
      shape(*node);
      graph.update_node(node);
    } else if (op == 3) {
      // The node's edge ids have to be read before the removal, which takes those edges along; the
      // expected order must lose them too.
      for (const std::string& edge_id : graph.edge_ids_at(id)) forget_edge(edge_id);
      graph.remove_node(id);
    } else if (op == 4) {
      graph.get_node(id);  // pages a stub in
    } else if (op == 5) {
      // Folding records back into rows, and a full rebuild, change no index.
      if (rng() % 10 == 0) {
        // Taken in about one of ten such steps; the others fold edge and node records.
        graph._rebuild_indexes();
      } else {
        graph._compact_edge_records();
        graph._compact_node_records();
      }
    } else if (op == 6 && graph.has_node(id) && graph.has_node(other) && !graph.has_edge(edge_id)) {
      // Parallel edges and self-loops included: the adjacency keeps one
      // link per pair however many edges join it. Half come in as stored
      // rows without a record.
      auto edge = make_edge(edge_id, id, other, pick(edge_types));
      if (rng() % 2 == 0) {
        graph.add_edge(edge);
      } else {
        std::vector<EdgeValues> rows{EdgeValues::of(*edge)};
        // The call returns the number of rows it admitted. Both ends are held and the id is free,
        // so it has to be one.
        ASSERT_EQ(graph._admit_stored_edges(rows), 1U);
      }
      edge_order.push_back(edge_id);
    } else if (op == 7) {
      if (graph.remove_edge(edge_id)) forget_edge(edge_id);
    } else if (op == 8 && !graph.has_node(id)) {
      // A write that must be refused exactly when a node filed under the
      // content holds it, ACTIVE, under the same domain set (a stub's
      // stored record decides for the stub).
      auto node = make_node(id, pick(contents));
      node->context.domain = pick(domain_lists);
      const auto fingerprint = MemoryGraph::index_fingerprint(*node);
      std::set<std::string> holders;
      for (const std::string& held_id : graph.node_ids()) {
        // When the new node has no fingerprint, held nodes without one pass this test; the next
        // condition asks for a fingerprint and turns them away. The set of holders then stays
        // empty and the write must be accepted.
        if (MemoryGraph::index_fingerprint(*graph.get_node_thin(held_id)) != fingerprint) continue;
        const NodePtr record = record_of(held_id);
        // A stub is filed by its own content but judged by its stored record, and here the two are
        // drawn separately. A stub can therefore be filed under the fingerprint and still not hold
        // the content.
        if (fingerprint && record && MemoryGraph::index_fingerprint(*record) == fingerprint &&
            domain_set(*record) == domain_set(*node)) {
          holders.insert(held_id);
        }
      }
      // The look-up comes before the write, because a node that was just stored would itself be a
      // holder afterwards.
      const NodePtr found = graph.find_active_duplicate(*node);
      EXPECT_EQ(found != nullptr, !holders.empty());
      if (found) {
        EXPECT_TRUE(holders.contains(found->id)) << found->id;
      }
      // add_node must agree with the look-up in both directions: false when some holder exists,
      // true when there is none.
      EXPECT_EQ(graph.add_node(node), holders.empty());
      if (!holders.empty()) ++refused;
    }
    // The full comparison reads every node and edge, so it runs on each 25th step and once more
    // after the loop.
    if (step % 25 == 0) {
      expect_indexes_match_oracle(graph);
      expect_edge_order();
    }
    // Ends the walk at the first failing step; the steps after it would start from a graph that is
    // already out of step.
    if (::testing::Test::HasFailure()) return;
  }
  expect_indexes_match_oracle(graph);
  expect_edge_order();
  // If no write was ever refused, the walk has shown nothing about duplicates, so at least one
  // refusal is required.
  EXPECT_GT(refused, 0);
}

// ---- Lifecycle and events -------------------------------------------------------------

std::vector<std::string> event_names(const events::EventBus& bus) {
  std::vector<std::string> out;
  // The limit of 1000 lies far above the few events that these tests raise, so none is cut from
  // the list.
  for (const auto& event : bus.get_history(std::nullopt, 1000)) out.push_back(events::to_string(event.type()));
  return out;
}

// clear drops the nodes, the edges, their pending marks and the hot cache, and raises the
// retrievable version by one. The clusters and the eight state buckets stay.
TEST(GraphLifecycleTest, ANewGraphIsEmptyAndClearKeepsClustersAndEnumBuckets) {
  MemoryGraph graph;
  EXPECT_EQ(to_string(graph), "MemoryGraph(nodes=0, edges=0)");
  graph.add_node(make_node("a", "alpha content here"));
  graph.add_node(make_node("b", "beta content here!"));
  graph.add_edge(make_edge("e", "a", "b"));
  auto cluster = std::make_shared<Cluster>();
  cluster->id = "c1";
  MemoryGraphTestPeer::_clusters(graph).insert_or_assign("c1", cluster);
  EXPECT_EQ(to_string(graph), "MemoryGraph(nodes=2, edges=1)");
  // Read after the nodes were added, so that the difference of one below comes from clear alone.
  const auto version = graph.retrievable_version();

  graph.clear();
  EXPECT_EQ(graph.size(), 0U);
  EXPECT_EQ(graph.edge_count(), 0U);
  EXPECT_EQ(MemoryGraphTestPeer::_clusters(graph).size(), 1U);
  EXPECT_EQ(graph.retrievable_version(), version + 1);
  // Clearing is not a deletion to be written: ids left in these sets would be taken for rows to
  // remove from the store.
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_nodes(graph).empty());
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_edges(graph).empty());
  EXPECT_EQ(MemoryGraphTestPeer::_nodes_by_state(graph).size(), 8U);
  EXPECT_EQ(graph.hot_cache().size(), 0U);
  // The content of a dropped node can be held again.
  graph.add_node(make_node("c", "alpha content here"));
  // The list names "c" alone. A fingerprint left over from "a" would have led to a second holder
  // here.
  EXPECT_EQ(MemoryGraphTestPeer::_content_fingerprints(graph).holders(content_fingerprint("alpha content here")),
            std::vector<std::string>{"c"});
}

// Emitting an event must never make a graph operation fail. Without a bus, with an unknown name or
// with a closed bus the call returns normally; only the valid name sent to the open bus reaches
// the history, which therefore holds one event.
TEST(GraphLifecycleTest, EventsFlowOnlyWithABusAndBadNamesAreDropped) {
  MemoryGraph graph;
  graph._emit_event("NODE_CREATED", Json::object());  // no bus: nothing, no error
  auto bus = std::make_shared<events::EventBus>(1, true);
  graph.set_event_bus(bus);
  graph._emit_event("NOT_A_KIND", Json::object());
  graph._emit_event("NODE_CREATED", Json{{"node_id", "x"}});
  auto history = bus->get_history();
  ASSERT_EQ(history.size(), 1U);
  EXPECT_EQ(history[0].source(), "memory_graph");
  EXPECT_EQ(history[0].data()["node_id"], "x");
  bus->close();
  graph._emit_event("NODE_CREATED", Json::object());  // closed bus: swallowed
}

// The preview is cut by characters, not bytes. Each "é" takes two bytes in UTF-8, so a cut after
// 100 bytes would leave 50 of them, while the expected text has 100 characters in 200 bytes. An
// empty content gives an empty preview.
TEST(GraphLifecycleTest, ContentPreviewIsTheFirstHundredCharacters) {
  MemoryGraph graph;
  std::string long_text;
  for (int i = 0; i < 250; ++i) long_text += "é";
  auto node = make_node("a", long_text);
  std::string first_hundred;
  for (int i = 0; i < 100; ++i) first_hundred += "é";
  EXPECT_EQ(graph._get_content_preview("a", *node), first_hundred);
  EXPECT_EQ(graph._get_content_preview("a", *make_node("b", "")), "");
}

// ---- Admission ------------------------------------------------------------------------------

TEST(GraphAdmissionTest, DuplicateRefusalTable) {
  // Each row describes a first node, which must be stored, and a second one written after it with
  // the duplicate check on; "refused" says whether the second has to be turned away.
  struct Case {
    const char* name;
    std::string first_content;
    std::vector<std::string> first_domains;
    NodeState first_state;
    std::string second_content;
    std::vector<std::string> second_domains;
    NodeState second_state;
    bool refused;
  };
  // A refusal needs equal text of at least ten code points once outer white space is stripped, a
  // text that is not a sentinel, equal domain sets, and both nodes ACTIVE. The accepted rows each
  // break one of these. "dix carés!" has ten code points in eleven bytes, and twelve blanks strip
  // to nothing.
  const std::vector<Case> cases = {
      {"surrounding white space", "ten chars!", {}, NodeState::ACTIVE, "  ten chars!\n", {}, NodeState::ACTIVE, true},
      {"nine characters", "nine char", {}, NodeState::ACTIVE, "nine char", {}, NodeState::ACTIVE, false},
      {"ten code points", "dix carés!", {}, NodeState::ACTIVE, "dix carés!", {}, NodeState::ACTIVE, true},
      {"domain sets equal", "same words here", {"a", "b"}, NodeState::ACTIVE, "same words here", {"b", "a", "a"},
       NodeState::ACTIVE, true},
      {"domain sets differ", "same words here", {"a"}, NodeState::ACTIVE, "same words here", {"a", "b"},
       NodeState::ACTIVE, false},
      {"letter case", "Same Words Here", {}, NodeState::ACTIVE, "same words here", {}, NodeState::ACTIVE, false},
      {"inner white space", "same words here", {}, NodeState::ACTIVE, "same  words here", {}, NodeState::ACTIVE,
       false},
      {"new node pending", "same words here", {}, NodeState::ACTIVE, "same words here", {}, NodeState::PENDING, false},
      {"holder not active", "same words here", {}, NodeState::PENDING, "same words here", {}, NodeState::ACTIVE,
       false},
      {"sentinel", "[ENCRYPTED]", {}, NodeState::ACTIVE, "[ENCRYPTED]", {}, NodeState::ACTIVE, false},
      {"blank", "            ", {}, NodeState::ACTIVE, "            ", {}, NodeState::ACTIVE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    ASSERT_TRUE(graph.add_node(make_node("first-node-id", c.first_content, c.first_state, c.first_domains)));
    // The capture begins after the first write, so the lines read below belong to the second one.
    LogCapture logs;
    const bool stored = graph.add_node(make_node("second-node-id", c.second_content, c.second_state, c.second_domains));
    EXPECT_EQ(stored, !c.refused);
    EXPECT_EQ(graph.has_node("second-node-id"), !c.refused);
    if (c.refused) {
      // Both ids appear cut to eight characters: "second-node-id" becomes "second-n" and
      // "first-node-id" becomes "first-no".
      EXPECT_TRUE(logs.contains("new=second-n, existing=first-no"));
      // The log may name ids but never the text of a memory. The content is searched for in its
      // stripped form, so that added white space cannot hide a match.
      for (const auto& line : logs.messages("vorna.core.graph")) {
        EXPECT_EQ(line.find(py_strip(c.second_content)), std::string::npos) << "content in the log: " << line;
      }
      // A refused node must leave no mark behind, or a flush would look for a node that the graph
      // does not hold.
      EXPECT_FALSE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("second-node-id"));
    }
  }
}

// A write of `content` under `domains` as remember makes it, with the id
// `id`: the id of the node that holds the content afterwards (the new one
// when it was stored).
std::string remember_into(MemoryGraph& graph, const std::string& id, const std::string& content,
                          const std::vector<std::string>& domains) {
  // The same node object serves for the write and, after a refusal, for the look-up, so both judge
  // the same content and domains.
  auto node = make_node(id, content, NodeState::ACTIVE, domains);
  if (graph.add_node(node)) return id;
  const auto holder = graph.find_active_duplicate(*node);
  // A refusal without a holder to be found gives a text that equals no id, so the caller's
  // comparison fails instead of a null pointer being read.
  return holder ? holder->id : "<refused, no holder>";
}

// Copies of one content under several domain sets, entered as each boot
// road enters stored memories: every copy is found by a write of its own
// domain set, whichever the index filed first, and a content under a new
// domain set (or a case or Unicode variant of it) is stored once and then
// found, however often it is written.
TEST(GraphAdmissionTest, EveryCopyOfAContentIsFoundWhicheverWasFiledFirst) {
  const std::string content = "the heron nests by the old mill";
  const std::string fingerprint = content_fingerprint(content);
  struct Stored {
    std::string id;
    std::vector<std::string> domains;
  };
  const std::vector<Stored> stored = {{"mem-1", {"work"}}, {"mem-2", {}}, {"mem-3", {"work", "home"}}};
  const std::vector<std::string> ids = {"mem-1", "mem-2", "mem-3"};
  // A road is one way for stored copies to enter a graph. Each one runs on a new graph with a new
  // store and must leave the three copies held.
  struct Road {
    const char* name;
    std::function<void(MemoryGraph&, FakeGraphStorage&)> boot;
  };
  // Puts each copy into the store and admits a stub for it. The duplicate check is skipped, as the
  // copies share one content, and the stored record is what a later comparison of domains reads.
  auto admit_stubs = [&](MemoryGraph& graph, FakeGraphStorage& storage) {
    for (const Stored& s : stored) {
      storage.nodes[s.id] = make_node(s.id, content, NodeState::ACTIVE, s.domains);
      ASSERT_TRUE(graph.add_node(make_stub(s.id), /*skip_dedup=*/true));
    }
  };
  // The row hands over the id, the domains and the fingerprint without the content, so the index
  // can be completed without opening the record.
  auto row_of = [&](const Stored& s) { return IndexFieldRow{s.id, s.domains, std::nullopt, fingerprint}; };
  const std::vector<Road> roads = {
      {"a full boot",
       [&](MemoryGraph& graph, FakeGraphStorage&) {
         std::vector<MemoryGraph::NodePtr> records;
         for (const Stored& s : stored) records.push_back(make_node(s.id, content, NodeState::ACTIVE, s.domains));
         // All three are admitted although their content is the same, since stored memories are
         // taken as they are on this road.
         ASSERT_EQ(graph.admit_stored_nodes(records), 3u);
       }},
      {"stubs completed from their stored rows",
       [&](MemoryGraph& graph, FakeGraphStorage& storage) {
         admit_stubs(graph, storage);
         std::vector<IndexFieldRow> rows;
         for (const Stored& s : stored) rows.push_back(row_of(s));
         graph.complete_cold_blob_indexes(rows);
       }},
      {"stubs right after a start, filed from the store's look-up",
       [&](MemoryGraph& graph, FakeGraphStorage& storage) {
         admit_stubs(graph, storage);
         EXPECT_TRUE(graph.claim_stored_fingerprint(fingerprint, ids));
         EXPECT_FALSE(graph.claim_stored_fingerprint(fingerprint, ids));  // each is filed once
       }},
      {"stubs during the completion: its first row, then the look-up",
       [&](MemoryGraph& graph, FakeGraphStorage& storage) {
         admit_stubs(graph, storage);
         // The first row files "mem-1" only. The look-up that follows must file the other two
         // beside it, and not stop because the fingerprint already has a holder.
         graph.complete_cold_blob_indexes(std::vector<IndexFieldRow>{row_of(stored[0])});
         EXPECT_TRUE(graph.claim_stored_fingerprint(fingerprint, ids));
       }},
  };
  struct Write {
    const char* name;
    std::string content;
    std::vector<std::string> domains;
    std::string holder;  // the id that answers every write; "" for the first write's own node
  };
  // As a set, {"home", "work", "home"} equals the domains of "mem-3", while {"home"} alone matches
  // no copy and is stored as "new-3-0", which then answers the next two writes. The accent as a
  // combining mark and the accent as one composed character give different bytes and are kept as
  // two contents, so no Unicode normalisation is expected.
  const std::vector<Write> writes = {
      {"no domain", content, {}, "mem-2"},
      {"the first filed copy's domains", "  " + content + "\n", {"work"}, "mem-1"},
      {"two domains in another order", content, {"home", "work", "home"}, "mem-3"},
      {"a domain set no copy has", content, {"home"}, ""},
      {"another letter case", "The Heron nests by the old mill", {}, ""},
      {"a decomposed accent", "the heron nests by the old mill, cafe\xcc\x81", {}, ""},
      {"the composed accent beside it", "the heron nests by the old mill, caf\xc3\xa9", {}, ""},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    auto storage = std::make_shared<FakeGraphStorage>();
    MemoryGraph graph;
    graph.set_graph_storage(storage);
    road.boot(graph, *storage);
    ASSERT_EQ(graph.node_count(), 3u);
    std::size_t count = 3;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const Write& write = writes[w];
      SCOPED_TRACE(write.name);
      const std::string fresh = "new-" + std::to_string(w) + "-";
      const std::string holder = write.holder.empty() ? fresh + "0" : write.holder;
      // A row without a named holder adds one node, on the first of its three writes; the other
      // rows add none. The count checked below shows that repeated writes store nothing more.
      if (write.holder.empty()) ++count;
      for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(remember_into(graph, fresh + std::to_string(again), write.content, write.domains), holder);
      }
      EXPECT_EQ(graph.node_count(), count);
    }
  }
}

// When the copy of a domain set leaves the content's holders (retracted,
// superseded, forgotten, rewritten), a write of that domain set is stored
// once and then found, and the other copies are still found; a copy made
// ACTIVE again, or released and paged back in, is found again.
TEST(GraphAdmissionTest, ACopyThatLeavesOrComesBackIsFollowedByTheOthers) {
  const std::string content = "the heron nests by the old mill";
  struct Case {
    const char* name;
    std::function<void(MemoryGraph&)> change;  // done to "bare", the copy without a domain
    bool bare_holds;                           // whether "bare" still holds the content afterwards
  };
  // Returns a change that moves "bare" to the given state. The state is captured by value, because
  // the returned function runs after this call has ended.
  auto set_state = [](NodeState state) {
    return [state](MemoryGraph& graph) { graph.transition_node_state("bare", state); };
  };
  const std::vector<Case> cases = {
      {"retracted", set_state(NodeState::RETRACTED), false},
      {"superseded", set_state(NodeState::HISTORICAL), false},
      {"forgotten", [](MemoryGraph& graph) { graph.remove_node("bare"); }, false},
      {"its content rewritten",
       [](MemoryGraph& graph) {
         // The held object itself is changed, so its old text is gone before update_node runs; the
         // commit still has to take the node off the old fingerprint and file it under the new
         // one.
         auto node = graph.get_node("bare");
         node->content = "the heron left the old mill";
         graph.update_node(node, true, true);
       },
       false},
      {"retracted and made ACTIVE again",
       [&](MemoryGraph& graph) {
         // Leaving and returning must end where it began: the first step takes the copy out of the
         // content's holders and the second files it again.
         set_state(NodeState::RETRACTED)(graph);
         set_state(NodeState::ACTIVE)(graph);
       },
       true},
      {"its full indexes rebuilt", [](MemoryGraph& graph) { graph._rebuild_indexes(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    // As an import writes them: no refusal between the copies.
    ASSERT_TRUE(graph.add_node(make_node("work", content, NodeState::ACTIVE, {"work"}), /*skip_dedup=*/true));
    ASSERT_TRUE(graph.add_node(make_node("bare", content), /*skip_dedup=*/true));
    ASSERT_TRUE(graph.add_node(make_node("home", content, NodeState::ACTIVE, {"home"}), /*skip_dedup=*/true));
    c.change(graph);
    // Counted after the change, because forgetting "bare" takes one node out of the graph.
    const std::size_t count = graph.node_count();
    // When "bare" no longer holds the content, the first write is stored as "again-0", and the two
    // writes after it must find that node.
    const std::string bare_holder = c.bare_holds ? "bare" : "again-0";
    for (int again = 0; again < 3; ++again) {
      EXPECT_EQ(remember_into(graph, "again-" + std::to_string(again), content, {}), bare_holder);
    }
    EXPECT_EQ(graph.node_count(), count + (c.bare_holds ? 0 : 1));
    // The copies under other domains must answer as before, whatever happened to the one without a
    // domain.
    EXPECT_EQ(remember_into(graph, "w", content, {"work"}), "work");
    EXPECT_EQ(remember_into(graph, "h", content, {"home"}), "home");
  }
}

TEST(GraphAdmissionTest, AHolderThatLeftOrWasRetiredRefusesNothing) {
  MemoryGraph graph;
  graph.add_node(make_node("a", "the same content"));
  auto holder = graph.get_node("a");
  holder->state = NodeState::HISTORICAL;  // in place, not committed: the index still names it
  // The index still names "a", but the check reads the state of the holder itself, finds it
  // HISTORICAL and lets "b" in.
  EXPECT_TRUE(graph.add_node(make_node("b", "the same content")));
  // By now "b" holds the content and is ACTIVE, so it is skip_dedup that lets "c" in.
  EXPECT_TRUE(graph.add_node(make_node("c", "the same content"), /*skip_dedup=*/true));
  // A held id is an error and not a duplicate to be turned away with false: the call throws
  // although the content is new.
  EXPECT_THROW(graph.add_node(make_node("a", "other")), InvalidValueError);
}

TEST(GraphAdmissionTest, AStubHolderIsPagedInBeforeComparing) {
  auto storage = std::make_shared<FakeGraphStorage>();
  // The domain "d" is set on the stored record, not on the stub made below, so equality of domains
  // can be judged only from the store.
  storage->nodes["holder"] = make_node("holder", "stored content text", NodeState::ACTIVE, {"d"});
  MemoryGraph graph;
  graph.set_graph_storage(storage);
  graph.add_node(make_stub("holder"), true);
  // The boot completes the stub's fingerprint from its stored row.
  graph.complete_cold_blob_indexes(
      std::vector<core::IndexFieldRow>{{"holder", std::vector<std::string>{"d"}, std::nullopt,
                                           content_fingerprint("stored content text")}});
  // The refusal rests on the stored domains {"d"}; the next check shows that the comparison paged
  // the stub in and that the graph keeps the full record.
  EXPECT_FALSE(graph.add_node(make_node("new", "stored content text", NodeState::ACTIVE, {"d"})));
  EXPECT_TRUE(graph.get_node_thin("holder")->_materialized);
  // A PENDING probe finds the holder as well, since the look-up asks only for the holder's state.
  // add_node goes further and stores a PENDING copy without refusal.
  EXPECT_EQ(graph.find_active_duplicate(*make_node("p", "stored content text", NodeState::PENDING, {"d"}))->id,
            "holder");
  // Five characters are too few for a fingerprint, so there is nothing to look up and the answer
  // is null.
  EXPECT_EQ(graph.find_active_duplicate(*make_node("p", "short", NodeState::ACTIVE)), nullptr);
}

// A full node counts as new work of this process: it takes the client's project and is marked as
// added. A stub stands for a row that is already stored, so it keeps its own project, is marked
// dirty but not added, and stays out of the hot cache.
TEST(GraphAdmissionTest, StubsAndFullNodesAreRecordedDifferently) {
  MemoryGraph graph;
  graph.set_client_project("proj");
  auto full = make_node("full", "some content");
  full->provenance.source_project = "elsewhere";
  auto stub = make_stub("stub");
  stub->provenance.source_project = "stored";
  graph.add_node(full);
  graph.add_node(stub);
  EXPECT_EQ(full->provenance.source_project, "proj");
  EXPECT_EQ(stub->provenance.source_project, "stored");
  EXPECT_TRUE(MemoryGraphTestPeer::_nodes_by_source_project(graph).get("proj")->contains("full"));
  EXPECT_TRUE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("stub"));
  EXPECT_FALSE(MemoryGraphTestPeer::_added_nodes(graph).contains("stub"));
  EXPECT_TRUE(MemoryGraphTestPeer::_added_nodes(graph).contains("full"));
  EXPECT_FALSE(graph.hot_cache().contains("stub"));
  graph.remove_node("full");
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_nodes(graph).contains("full"));
  // Adding the id again has to withdraw the pending deletion, or the next flush would have the
  // same row both to write and to delete.
  graph.add_node(make_node("full", "some content"));
  EXPECT_FALSE(MemoryGraphTestPeer::_deleted_nodes(graph).contains("full"));
}

// ---- Update and removal ------------------------------------------------------------------

TEST(GraphUpdateTest, EventsComeInOrderAndFollowTheSnapshots) {
  MemoryGraph graph;
  auto bus = std::make_shared<events::EventBus>(1, true);
  graph.set_event_bus(bus);
  auto node = make_node("a", "content of a");
  node->epistemic.classification = EpistemicClassification::PENDING;
  graph.add_node(node);
  // The graph holds this very object, so the old values are overwritten here. update_node can name
  // them in its events only from the snapshots it keeps itself.
  node->state = NodeState::RETRACTED;
  node->epistemic.classification = EpistemicClassification::FACT;
  graph.update_node(node);
  auto history = bus->get_history(std::nullopt, 10);
  // The update is announced first, then the change of state, then that of the classification; the
  // indexes into the history below rely on this order.
  ASSERT_EQ(event_names(*bus),
            (std::vector<std::string>{"NODE_CREATED", "NODE_UPDATED", "NODE_STATE_CHANGED", "CLASSIFICATION_CHANGED"}));
  EXPECT_EQ(history[2].data()["old_state"], "active");
  EXPECT_EQ(history[2].data()["new_state"], "retracted");
  EXPECT_EQ(history[3].data()["new_classification"], "fact");
  EXPECT_FALSE(graph.retrievable_ids().contains("a"));
  EXPECT_TRUE(MemoryGraphTestPeer::_state_changed_nodes(graph).contains("a"));

  bus->clear_history();
  // A transition to the state the node already has is still an update, but it must not be
  // announced as a change of state.
  graph.transition_node_state("a", NodeState::RETRACTED);  // same state
  EXPECT_EQ(event_names(*bus), (std::vector<std::string>{"NODE_UPDATED"}));

  const auto version = node->ownership.version;
  // Rewriting the content raises the version by one and marks the blob as changed, even though
  // blob_changed is passed as false.
  graph.update_node(node, /*blob_changed=*/false, /*content_rewritten=*/true);
  EXPECT_EQ(node->ownership.version, version + 1);
  EXPECT_TRUE(MemoryGraphTestPeer::_blob_changed_nodes(graph).contains("a"));
  // An update never adds: for an id that is not held it throws.
  EXPECT_THROW(graph.update_node(make_node("zz", "x")), NotFoundError);
}

TEST(GraphUpdateTest, RemovalTakesEdgesAlongAndAnnouncesThemFirst) {
  MemoryGraph graph;
  auto bus = std::make_shared<events::EventBus>(1, true);
  for (const char* id : {"a", "b", "c", "d"}) graph.add_node(make_node(id, std::string("content ") + id));
  graph.add_edge(make_edge("ab", "a", "b"));
  graph.add_edge(make_edge("ca", "c", "a"));
  graph.add_edge(make_edge("ad", "a", "d"));
  graph.add_edge(make_edge("bc", "b", "c"));
  // The bus is attached only now, so the history begins with the removal and not with the nodes
  // and edges added above.
  graph.set_event_bus(bus);
  // Removing an id that is not held gives null and raises no event, as the exact list of events
  // below confirms.
  EXPECT_EQ(graph.remove_node("zz"), nullptr);
  ASSERT_NE(graph.remove_node("a"), nullptr);
  // Three edges touch "a", so three EDGE_REMOVED events come before NODE_REMOVED, and a listener
  // sees the edges go while the node has not yet been announced as gone. "bc" does not touch "a"
  // and stays.
  EXPECT_EQ(event_names(*bus),
            (std::vector<std::string>{"EDGE_REMOVED", "EDGE_REMOVED", "EDGE_REMOVED", "NODE_REMOVED"}));
  for (const char* edge : {"ab", "ca", "ad"}) {
    SCOPED_TRACE(edge);
    // These edges were added and never flushed. After the removal they may count as deletions
    // only, since a mark as dirty or added would ask for an edge that no longer exists.
    EXPECT_TRUE(MemoryGraphTestPeer::_deleted_edges(graph).contains(edge));
    EXPECT_FALSE(MemoryGraphTestPeer::_dirty_edges(graph).contains(edge));
    EXPECT_FALSE(MemoryGraphTestPeer::_added_edges(graph).contains(edge));
    EXPECT_FALSE(graph.has_edge(edge));
  }
  // "b" had two edges, "ab" and "bc"; only "bc" is left, and with it one connection.
  EXPECT_EQ(graph.get_edges_for_node("b").size(), 1U);
  EXPECT_EQ(graph.get_connection_count("b"), 1U);
  EXPECT_FALSE(MemoryGraphTestPeer::_dirty_nodes(graph).contains("a"));
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_nodes(graph).contains("a"));
}

TEST(GraphUpdateTest, RetirementIsAuditedAgainstTheSuccessor) {
  // "dangling" and "illegal" are the readings expected of two counters of the supersession
  // contract after the retirement has been committed.
  struct Case {
    const char* name;
    std::optional<std::string> successor;
    bool successor_held;
    std::optional<DerivationMethod> method;  // the successor's derivation from the retired node
    double dangling;
    double illegal;
  };
  // An absent successor counts as dangling. A held one counts as illegal only when it declares
  // that it was derived from the retired node by a method that does not carry the content; a
  // successor that declares no derivation is accepted.
  const std::vector<Case> cases = {
      {"no pointer", std::nullopt, false, std::nullopt, 0, 0},
      {"absent successor", "succ-0000-x", false, std::nullopt, 1, 0},
      {"synthesis carries content", "succ-0000-x", true, DerivationMethod::SYNTHESIS, 0, 0},
      {"not derived", "succ-0000-x", true, std::nullopt, 0, 0},
      {"inference does not", "succ-0000-x", true, DerivationMethod::INFERENCE, 0, 1},
      {"abstraction does not", "succ-0000-x", true, DerivationMethod::ABSTRACTION, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    auto old = make_node("old-0000-y", "old belief");
    graph.add_node(old);
    if (c.successor_held) {
      auto succ = make_node(*c.successor, "new belief");
      if (c.method) succ->set_derived_provenance({"old-0000-y"}, *c.method);
      graph.add_node(succ);
    }
    LogCapture logs;
    // The retirement is set on the record and committed directly. supersede() would refuse an
    // illegal pair, whereas on this road the write goes through and update_node counts it.
    old->state = NodeState::HISTORICAL;
    old->superseded_by = c.successor;
    graph.update_node(old);
    auto value = [&](const char* name) { return MemoryGraphTestPeer::_supersession_contract(graph).reading(name)->value; };
    EXPECT_EQ(value("dangling_supersessions"), c.dangling);
    EXPECT_EQ(value("illegal_supersessions_written"), c.illegal);
    if (c.dangling > 0) {
      // Ids are cut to eight characters in the log, so "succ-0000-x" appears as "succ-000".
      EXPECT_TRUE(logs.contains("old-0000 retired pointing at absent successor succ-000"));
    }
    graph.update_node(old);  // already HISTORICAL: no second audit
    EXPECT_EQ(value("dangling_supersessions") + value("illegal_supersessions_written"), c.dangling + c.illegal);
  }
}

// ---- Edges --------------------------------------------------------------------------------------

TEST(GraphEdgeTest, OppositeEdgesShareOneLinkAndRemovingOneKeepsIt) {
  MemoryGraph graph;
  graph.add_node(make_node("A", "node A content"));
  graph.add_node(make_node("B", "node B content"));
  graph.add_edge(make_edge("ab", "A", "B"));
  graph.add_edge(make_edge("ba", "B", "A"));
  EXPECT_EQ(graph.get_edges_for_node("A").size(), 2U);
  EXPECT_EQ(graph.get_edges_for_node("B").size(), 2U);
  // The link carries the id of the edge that was added last, here "ba", although "ab" joined the
  // pair first.
  EXPECT_EQ(MemoryGraphTestPeer::_graph(graph).link_edge_id("A", "B"), "ba");
  // Connections are counted by link: two opposite edges between one pair make one connection and
  // one neighbour.
  EXPECT_EQ(graph.get_connection_count("A"), 1U);
  ASSERT_EQ(graph.get_neighbors("A").size(), 1U);
  EXPECT_EQ(graph.get_neighbors("A")[0]->id, "B");
  EXPECT_NE(graph.get_edge_between("A", "B"), nullptr);
  EXPECT_NE(graph.get_edge_between("B", "A"), nullptr);

  // The link is named after "ba". Removing that edge must hand the link on to "ab" and not drop it
  // while an edge still joins the pair.
  graph.remove_edge("ba");
  EXPECT_EQ(MemoryGraphTestPeer::_graph(graph).link_edge_id("A", "B"), "ab");
  EXPECT_EQ(graph.get_connection_count("A"), 1U);
  graph.remove_edge("ab");
  EXPECT_FALSE(MemoryGraphTestPeer::_graph(graph).has_link("A", "B"));
  // The last edge takes the link away, but the vertex stays for as long as its node is held.
  EXPECT_TRUE(MemoryGraphTestPeer::_graph(graph).has_vertex("A"));
  EXPECT_TRUE(graph.get_edges_for_node("A").empty());
  EXPECT_TRUE(MemoryGraphTestPeer::_deleted_edges(graph).contains("ab"));
  EXPECT_FALSE(MemoryGraphTestPeer::_added_edges(graph).contains("ab"));
}

// A self-loop is listed once among the node's edges, makes the node its own neighbour and adds two
// to the connection count, one for each end.
TEST(GraphEdgeTest, ASelfLoopIsItsOwnNeighbourAndCountsTwice) {
  MemoryGraph graph;
  graph.add_node(make_node("A", "node A content"));
  graph.add_edge(make_edge("aa", "A", "A"));
  // Asking for the edge between a node and itself gives null even though the self-loop is held.
  EXPECT_EQ(graph.get_edge_between("A", "A"), nullptr);
  EXPECT_EQ(graph.get_edges_for_node("A").size(), 1U);
  ASSERT_EQ(graph.get_neighbors("A").size(), 1U);
  EXPECT_EQ(graph.get_neighbors("A")[0]->id, "A");
  EXPECT_EQ(graph.get_connection_count("A"), 2U);
  graph.remove_edge("aa");
  EXPECT_EQ(graph.get_connection_count("A"), 0U);
  EXPECT_EQ(graph.edge_count_at("A"), 0U);
}

TEST(GraphEdgeTest, RefusalsChangeNothing) {
  MemoryGraph graph;
  graph.add_node(make_node("A", "node A content"));
  graph.add_edge(make_edge("e", "A", "A"));
  graph.clear_pending_changes();
  // Pairs an edge that must be refused with the exact message of the error.
  struct Case {
    std::shared_ptr<MemoryEdge> edge;
    const char* message;
  };
  // The source is looked up before the target: with both absent the message names X, and Y is
  // named only when the source is held.
  const std::vector<Case> cases = {
      {make_edge("e", "A", "A"), "Edge with ID e already exists"},
      {make_edge("f", "X", "Y"), "Source node X not found"},
      {make_edge("f", "A", "Y"), "Target node Y not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      graph.add_edge(c.edge);
      // Reached only if add_edge did not throw. ADD_FAILURE does not leave the test, so the checks
      // on the unchanged graph still run.
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(graph.edge_count(), 1U);
    // The pending marks were cleared before the loop, so any mark found here would come from the
    // refused edge.
    EXPECT_FALSE(graph.has_pending_changes());
  }
}

TEST(GraphEdgeTest, WeightChangesAreJudgedAgainstTheSnapshot) {
  MemoryGraph graph;
  auto bus = std::make_shared<events::EventBus>(1, true);
  graph.add_node(make_node("A", "node A content"));
  graph.add_node(make_node("B", "node B content"));
  auto edge = make_edge("e", "A", "B", RelationshipType::SUPPORTS, 0.4);
  graph.add_edge(edge);
  graph.set_event_bus(bus);
  edge->weight.current = 0.6;  // in place
  graph.update_edge(edge);
  EXPECT_EQ(event_names(*bus), (std::vector<std::string>{"EDGE_UPDATED", "EDGE_STRENGTHENED"}));
  // The object already reads 0.6, so the old weight of 0.4 can come only from the snapshot taken
  // when the edge was added.
  EXPECT_EQ(bus->get_history()[1].data()["old_weight"], 0.4);
  bus->clear_history();
  edge->weight.peak = 0.7;
  // 0.2 lies below the last committed weight of 0.6, so the edge decays. The peak of 0.7 that was
  // set in place must survive a lower weight.
  graph.set_edge_weight("e", 0.2);
  EXPECT_EQ(event_names(*bus), (std::vector<std::string>{"EDGE_UPDATED", "EDGE_DECAYED"}));
  EXPECT_EQ(edge->weight.peak, 0.7);
  // 1.5 lies above the peak of 0.7, so the peak rises with the weight.
  graph.set_edge_weight("e", 1.5);
  EXPECT_EQ(edge->weight.peak, 1.5);

  auto retyped = make_edge("e", "A", "B", RelationshipType::CONTRADICTS);
  // Another object with the same id and a new kind takes the edge's place. The index by type must
  // move the id from SUPPORTS to CONTRADICTS although events are switched off.
  graph.update_edge(retyped, /*blob_changed=*/false, /*emit_events=*/false);
  EXPECT_FALSE(MemoryGraphTestPeer::_edges_by_type(graph)[RelationshipType::SUPPORTS].contains("e"));
  EXPECT_TRUE(MemoryGraphTestPeer::_edges_by_type(graph)[RelationshipType::CONTRADICTS].contains("e"));
  EXPECT_THROW(graph.set_edge_weight("none", 1.0), NotFoundError);
}

// An edge with every optional value set, so a lost field shows.
std::shared_ptr<MemoryEdge> full_edge(const std::string& id, const std::string& source, const std::string& target) {
  auto edge = make_edge(id, source, target, RelationshipType::CAUSAL, 0.3);
  edge->relationship.subtype = "sequence";
  edge->relationship.bidirectional = false;
  // The five values are all different, so two that were swapped show as clearly as one that was
  // lost.
  edge->weight = WeightMetadata{0.3, 0.2, 0.9, 0.4, -0.1};
  // The times end in odd microseconds, so that rounding to milliseconds or seconds on the way into
  // a row and back would show.
  edge->dynamics.created_at = Timestamp::from_micros(1700000000123456);
  edge->dynamics.last_activated = Timestamp::from_micros(1700000100654321);
  edge->dynamics.activation_count = 7;
  edge->dynamics.decay_rate = 0.2;
  edge->dynamics.adaptive_decay_rate = 0.3;
  edge->dynamics.access_consistency = 0.8;
  edge->cross_cluster = true;
  edge->source_cluster_id = "c1";
  edge->target_cluster_id = "c2";
  return edge;
}

TEST(GraphEdgeTest, AHandedOutRecordStaysLiveAndAFoldedOneComesBackEqual) {
  MemoryGraph graph;
  for (const char* id : {"A", "B"}) graph.add_node(make_node(id, std::string("node ") + id + " content"));
  const EdgeTable& table = MemoryGraphTestPeer::_edges(graph);
  // The temporary pointer is gone once the call returns, which leaves the graph as the only holder
  // of the record, the condition for folding it.
  graph.add_edge(full_edge("e", "A", "B"));
  graph.clear_pending_changes();
  EXPECT_EQ(table.record_count(), 0U) << "a record only the graph holds is folded into its row";

  // From here on the test holds the record too. Folding it now would split the edge into a row and
  // a record that could drift apart, so the graph must keep answering with this object.
  auto held = graph.get_edge("e");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->to_dict(), full_edge("e", "A", "B")->to_dict());
  graph.clear_pending_changes();
  EXPECT_EQ(graph.get_edge("e"), held) << "a held record is the live edge";
  EXPECT_EQ(graph.get_edges_for_node("A").front(), held);
  EXPECT_EQ(graph.all_edges().front(), held);

  // Changed in place and let go without a commit: the change stays.
  held->weight.current = 0.65;
  held->dynamics.activation_count = 8;
  // The expected values are taken as data, because keeping the pointer would prevent the fold that
  // is tested next.
  const Json changed = held->to_dict();
  held.reset();
  graph.clear_pending_changes();
  EXPECT_EQ(table.record_count(), 0U);
  EXPECT_EQ(graph.get_edge("e")->to_dict(), changed);

  // The weight snapshot is the last committed weight, not the folded one.
  auto bus = std::make_shared<events::EventBus>(1, true);
  graph.set_event_bus(bus);
  auto edge = graph.get_edge("e");
  graph.update_edge(edge);
  // The record reads 0.65 while the last committed weight is 0.3, so the commit raises a weight
  // event after the update event, two in all.
  ASSERT_EQ(bus->get_history().size(), 2U);
  EXPECT_EQ(bus->get_history()[1].data()["old_weight"], 0.3);

  // A kind changed in place without a commit keeps the record: the
  // indexes still file the edge under its committed kind.
  edge->relationship.type = RelationshipType::SUPPORTS;
  edge.reset();
  graph.clear_pending_changes();
  EXPECT_EQ(table.record_count(), 1U);
  // Until a commit, the index answers by the committed kind CAUSAL while the record itself reads
  // SUPPORTS.
  EXPECT_EQ(graph.get_edges_by_type(RelationshipType::CAUSAL).size(), 1U);
  EXPECT_EQ(graph.get_edge("e")->relationship.type, RelationshipType::SUPPORTS);
}

TEST(GraphEdgeTest, StoredEdgesAreAdmittedAsRowsWithoutRecordsOrPendingChanges) {
  MemoryGraph graph;
  for (const char* id : {"A", "B", "C"}) graph.add_node(make_node(id, std::string("node ") + id + " content"));
  graph.add_edge(make_edge("held", "A", "C"));
  graph.clear_pending_changes();

  std::vector<EdgeValues> rows;
  rows.push_back(EdgeValues::of(*full_edge("e1", "A", "B")));
  rows.push_back(EdgeValues::of(*make_edge("lost", "A", "gone")));
  rows.push_back(EdgeValues::of(*make_edge("held", "B", "C")));
  rows.push_back(EdgeValues::of(*make_edge("loop", "C", "C", RelationshipType::SUPPORTS)));
  // Two of the four rows are admitted: "lost" ends at a node that is not held, and the id "held"
  // already belongs to an edge of the graph.
  EXPECT_EQ(graph._admit_stored_edges(rows), 2U);

  EXPECT_FALSE(graph.has_pending_changes());
  EXPECT_EQ(MemoryGraphTestPeer::_edges(graph).record_count(), 0U);
  EXPECT_EQ(graph.get_edge("e1")->to_dict(), full_edge("e1", "A", "B")->to_dict());
  EXPECT_EQ(graph.get_edge("held")->target_node, "C") << "a held id keeps its edge";
  EXPECT_FALSE(graph.has_edge("lost"));
  std::vector<std::string> order;
  for (const auto& edge : graph.all_edges()) order.push_back(edge->id);
  // The edge held before comes first, then the admitted rows in the order in which they were
  // handed over.
  EXPECT_EQ(order, (std::vector<std::string>{"held", "e1", "loop"}));
  EXPECT_EQ(graph.get_edge_between("B", "A")->id, "e1");
  // "held" joins C to A and counts once; the self-loop counts twice.
  EXPECT_EQ(graph.get_connection_count("C"), 3U);
  expect_edge_indexes_match_oracle(graph);

  graph.remove_node("A");
  // "e1" came in as a stored row without any pending mark, yet its removal has to be recorded,
  // since the store still has the row. "loop" does not touch A and stays.
  EXPECT_EQ(graph.get_pending_changes().at("deleted_edges"), (std::unordered_set<std::string>{"held", "e1"}));
  expect_edge_indexes_match_oracle(graph);
}

// A large batch is admitted in steps over all its rows (its ends looked
// up and its ids hashed on several threads, the ids interned in one run,
// the rows filled on several threads, the per-node lists, links and end
// references filled on several threads by runs of nodes of about equal
// joins, the links' references counted after, by runs of edge slots when
// there are many); the graph it leaves must be the one that admitting its
// rows one at a time leaves: the same slots, order, adjacency, indexes and
// held ids, also once nodes leave again.
TEST(GraphEdgeTest, BatchAdmissionLeavesTheGraphThatOneRowAtATimeLeaves) {
  // Describes one batch and the graph it meets. The same rows go into one graph in large parts and
  // into another one at a time, and the two graphs are then compared.
  struct Case {
    std::string name;
    std::size_t nodes;
    std::size_t edges;
    std::size_t parts;
    bool one_call;  // the parts handed over together
    bool empty_parts = false;  // with empty parts first, between and last
    std::size_t hub_every = 0;  // every so many rows join the node n1 (0: none)
    bool churn = false;  // edges added and removed before, leaving slots for reuse
    bool held = true;  // the graph holds an edge before the rows come
    bool repeats = true;  // some rows repeat an earlier row's id
    bool distinct_pairs = false;  // no two rows join one pair of nodes (no link changes its edge)
  };
  // By the names of the cases, 4096 rows is the size from which a batch is admitted in steps, so
  // 4095 and 4096 test both sides of that limit. The other cases vary the number of parts, heavily
  // joined nodes, reused slots and repeated ids.
  const std::vector<Case> cases = {
      {"small batch", 6, 40, 1, false},
      {"large batch", 400, 30000, 1, false},
      {"large batch in several parts", 300, 24000, 3, false},
      {"large batch over many nodes", 6000, 30000, 2, false},
      {"several parts in one call", 500, 24000, 4, true},
      {"small parts in one call", 50, 6000, 6, true},
      {"parts and empty parts in one call", 200, 9000, 3, true, true},
      {"one row below the large batch", 300, 4095, 1, false},
      {"the smallest large batch", 300, 4096, 1, false},
      {"the smallest large batch in parts", 300, 4096, 5, true},
      {"a node in half the rows", 3000, 20000, 3, true, false, 2},
      {"a node in most rows", 800, 12000, 1, false, false, 1},
      {"slots of removed edges reused", 400, 20000, 4, true, false, 0, true},
      {"large batch into a graph without edges", 400, 30000, 1, false, false, 0, false, false},
      {"parts into a graph without edges", 500, 24000, 4, true, true, 0, false, false},
      {"no id repeated, into a graph without edges", 300, 20000, 3, true, false, 0, false, false, false},
      // Enough link ends that their references are counted on several threads.
      {"many link ends", 2000, 50000, 2, true},
      {"many link ends, each pair once", 2000, 50000, 2, true, false, 0, false, true, true, true},
      {"many link ends, each pair once, into a graph without edges", 2000, 50000, 1, false, false, 0, false, false,
       false, true},
  };
  const std::vector<RelationshipType> types = {RelationshipType::SEMANTIC, RelationshipType::CAUSAL,
                                               RelationshipType::SUPPORTS, RelationshipType::CONTRADICTS};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same seed, so its rows do not depend on the cases that ran before
    // it.
    std::mt19937 rng(11);
    // Ends drawn from the nodes and a few ids no node has (dangling rows),
    // ids that repeat (a later row with a held id is skipped), self-edges
    // and parallel edges between one pair.
    auto end_id = [&] {
      // With 300 nodes k runs from 0 to 330, and the values from 300 upwards become ids that no
      // node has, about one end in eleven. The added one keeps at least one such id for very small
      // graphs: with 6 nodes, k = 6.
      const std::size_t k = rng() % (c.nodes + c.nodes / 10 + 1);
      return k < c.nodes ? "n" + std::to_string(k) : "gone" + std::to_string(k);
    };
    std::vector<EdgePtr> rows;
    std::set<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < c.edges; ++i) {
      // i > 0 is tested before rng() % i is taken, which would be a division by zero on the first
      // row.
      const std::string id = c.repeats && rng() % 20 == 0 && i > 0 ? rows[rng() % i]->id : "e" + std::to_string(i);
      std::string source = end_id();
      std::string target = rng() % 15 == 0 ? source : end_id();
      // The conditional names one of the two strings, and "n1" is written over it. With hub_every
      // 2 about half the rows get this end, with 1 each row does.
      if (c.hub_every != 0 && rng() % c.hub_every == 0) (rng() % 2 == 0 ? source : target) = "n1";
      // Only the target is drawn again until the pair is new. This ends because the cases that ask
      // for it have 2000 nodes for 50000 rows, which leaves each source plenty of free partners.
      if (c.distinct_pairs) {
        while (!pairs.insert(std::minmax(source, target)).second) target = end_id();
      } else if (rng() % 10 == 0 && i > 0) {
        // The pair of an earlier row, the other way round.
        const EdgePtr& earlier = rows[rng() % i];
        source = earlier->target_node;
        target = earlier->source_node;
      }
      // Each seventh row carries all the optional values, so that times, cluster ids and decay
      // rates are compared in bulk as well.
      auto edge = i % 7 == 0 ? full_edge(id, source, target) : make_edge(id, source, target, types[rng() % types.size()]);
      // The weights run from 0.00 to 0.99, so rows that repeat an id mostly differ, and taking the
      // later row in place of the first would show.
      edge->weight.current = 0.01 * static_cast<double>(rng() % 100);
      rows.push_back(std::move(edge));
    }
    // Its id is one that the rows use as well, so in graphs that hold it the row "e3" must be
    // skipped.
    const EdgePtr held = full_edge("e3", "n0", "n1");  // an id held before the rows come
    // Edges held before whose ids the rows reuse, and others let go before,
    // whose slots the batch's new ids take again.
    std::vector<EdgePtr> churn;
    // Without churn the condition is false at once and the list stays empty. With it, each third
    // edge takes an id such as "e0", "e21" or "e42", which a batch row may carry too; the others
    // are named "old1", "old2" and so on.
    for (std::size_t k = 0; c.churn && k < 300; ++k) {
      const std::string id = k % 3 == 0 ? "e" + std::to_string(k * 7) : "old" + std::to_string(k);
      churn.push_back(make_edge(id, "n" + std::to_string(k % c.nodes), "n2"));
    }
    // Both graphs are built by the same steps, so a difference found later can come only from the
    // way the rows were admitted.
    auto fresh_graph = [&] {
      auto graph = std::make_unique<MemoryGraph>();
      for (std::size_t k = 0; k < c.nodes; ++k) graph->add_node(make_node("n" + std::to_string(k), "node " + std::to_string(k)));
      // Each graph gets a copy of its own, since a shared object would be one live record
      // belonging to two graphs.
      if (c.held) graph->add_edge(std::make_shared<MemoryEdge>(*held));
      if (c.churn) {
        for (const EdgePtr& edge : churn) graph->add_edge(std::make_shared<MemoryEdge>(*edge));
        // Of the even numbers, those divisible by three have no "old" edge, and the call finds
        // nothing to remove for them.
        for (std::size_t k = 0; k < 300; k += 2) graph->remove_edge("old" + std::to_string(k));
        // Reclaiming has to follow the removals, so that the slots of the removed ids are free
        // before the batch asks for new ones.
        MemoryGraphTestPeer::_edge_names(*graph)->reclaim();
      }
      graph->clear_pending_changes();
      return graph;
    };
    auto batched = fresh_graph();
    auto single = fresh_graph();
    std::size_t admitted_batched = 0;
    std::size_t admitted_single = 0;
    // Rounded up, so that no row is left over: 4096 rows in 5 parts give 820 to a part, and 816 to
    // the last.
    const std::size_t per_part = (rows.size() + c.parts - 1) / c.parts;
    std::vector<std::vector<EdgeValues>> parts;
    for (std::size_t start = 0; start < rows.size(); start += per_part) {
      std::vector<EdgeValues> part;
      for (std::size_t i = start; i < std::min(rows.size(), start + per_part); ++i) part.push_back(EdgeValues::of(*rows[i]));
      if (c.one_call) {
        parts.push_back(std::move(part));
      } else {
        // Parts handed over one by one are added up here; with one_call the parts are collected
        // and a single call returns the total.
        admitted_batched += batched->_admit_stored_edges(part);
        EXPECT_EQ(part.capacity(), 0U);  // its memory given back, not only its rows
      }
    }
    if (c.empty_parts) {
      // Three parts become [empty, first, second, third]. Two empty parts then go in at index 2,
      // between the first and the second, and one more goes to the end. This needs one_call,
      // because otherwise the list is empty here and begin() + 2 would lie past its end.
      parts.insert(parts.begin(), std::vector<EdgeValues>{});
      parts.insert(parts.begin() + 2, 2, std::vector<EdgeValues>{});
      parts.emplace_back();
    }
    if (c.one_call) {
      admitted_batched = batched->_admit_stored_edges(parts);
      for (const auto& part : parts) EXPECT_EQ(part.capacity(), 0U);
    }
    for (const EdgePtr& edge : rows) {
      // The call takes its rows by reference and gives their memory back, so each edge gets a new
      // one-row vector made from the record.
      std::vector<EdgeValues> one{EdgeValues::of(*edge)};
      admitted_single += single->_admit_stored_edges(one);
    }
    EXPECT_EQ(admitted_batched, admitted_single);
    EXPECT_GT(admitted_single, 0U);
    // Each case has rows with absent ends, so admitting all of them would mean that the skipping
    // no longer works.
    EXPECT_LT(admitted_single, rows.size());
    EXPECT_FALSE(batched->has_pending_changes());

    const std::vector<std::string> ids = single->edge_ids();
    // The loops below go by these ids, so a different list or order ends the test here.
    ASSERT_EQ(batched->edge_ids(), ids);
    const auto& batched_names = MemoryGraphTestPeer::_edge_names(*batched);
    const auto& single_names = MemoryGraphTestPeer::_edge_names(*single);
    for (const std::string& id : ids) {
      // find gives the slot of an id: the batch must hand out the same slots as single admission,
      // not just hold the same ids.
      EXPECT_EQ(batched_names->find(id), single_names->find(id)) << id;
      EXPECT_EQ(batched->get_edge(id)->to_dict(), single->get_edge(id)->to_dict()) << id;
    }
    for (std::size_t k = 0; k < c.nodes; ++k) {
      const std::string id = "n" + std::to_string(k);
      EXPECT_EQ(batched->edge_ids_at(id), single->edge_ids_at(id)) << id;
      std::vector<std::string> batched_neighbors;
      std::vector<std::string> single_neighbors;
      for (const auto& node : batched->get_neighbors(id)) batched_neighbors.push_back(node->id);
      for (const auto& node : single->get_neighbors(id)) single_neighbors.push_back(node->id);
      EXPECT_EQ(batched_neighbors, single_neighbors) << id;
      EXPECT_EQ(batched->get_connection_count(id), single->get_connection_count(id)) << id;
      // Comparing all pairs would grow with the square of the nodes, 36 million for 6000 of them.
      // Each node is instead tried with "n0" and with the node at half its number; an empty text
      // stands for no edge.
      for (const std::string& other : {std::string("n0"), "n" + std::to_string(k / 2)}) {
        const EdgePtr a = batched->get_edge_between(id, other);
        const EdgePtr b = single->get_edge_between(id, other);
        EXPECT_EQ(a ? a->id : "", b ? b->id : "") << id << " " << other;
      }
    }
    for (RelationshipType type : types) {
      std::vector<std::string> batched_typed;
      std::vector<std::string> single_typed;
      for (const auto& edge : batched->get_edges_by_type(type)) batched_typed.push_back(edge->id);
      for (const auto& edge : single->get_edges_by_type(type)) single_typed.push_back(edge->id);
      // Compared as lists, so the order within a type has to agree and not only the ids.
      EXPECT_EQ(batched_typed, single_typed);
    }
    EXPECT_EQ(MemoryGraphTestPeer::_graph(*batched).link_count(), MemoryGraphTestPeer::_graph(*single).link_count());
    expect_edge_indexes_match_oracle(*batched);

    // The links' references: once nodes leave with their edges, the same
    // edge ids are let go, and the ids left keep their slots.
    for (MemoryGraph* graph : {batched.get(), single.get()}) {
      // Each third node leaves, from n0 on, and takes its edges along in both graphs.
      for (std::size_t k = 0; k < c.nodes; k += 3) graph->remove_node("n" + std::to_string(k));
      graph->clear_pending_changes();
      MemoryGraphTestPeer::_edge_names(*graph)->reclaim();
      MemoryGraphTestPeer::_node_names(*graph)->reclaim();
    }
    EXPECT_EQ(batched_names->live(), single_names->live());
    // Every name still alive must belong to an edge still held. A link reference counted once too
    // often would keep a name alive, and the number would lie above the edge count.
    EXPECT_EQ(batched_names->live(), batched->edge_count());
    // The rows' references on their ends: a node that left is let go in
    // both, one that stays keeps its slot.
    const auto& batched_nodes = MemoryGraphTestPeer::_node_names(*batched);
    const auto& single_nodes = MemoryGraphTestPeer::_node_names(*single);
    EXPECT_EQ(batched_nodes->live(), single_nodes->live());
    for (std::size_t k = 0; k < c.nodes; ++k) {
      const std::string id = "n" + std::to_string(k);
      EXPECT_EQ(batched_nodes->find(id), single_nodes->find(id)) << id;
      // The nodes removed above are those whose number is divisible by three, so exactly these
      // must have lost their slot.
      EXPECT_EQ(batched_nodes->find(id).has_value(), k % 3 != 0) << id;
    }
    ASSERT_EQ(batched->edge_ids(), single->edge_ids());
    for (const std::string& id : batched->edge_ids()) EXPECT_EQ(batched_names->find(id), single_names->find(id)) << id;
    EXPECT_EQ(MemoryGraphTestPeer::_graph(*batched).link_count(), MemoryGraphTestPeer::_graph(*single).link_count());
    expect_edge_indexes_match_oracle(*batched);
    // A failing case can report thousands of ids, so the remaining cases are not run after it.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(GraphEdgeTest, AContradictionDescribesBothSidesWithoutOpeningMoreThanAPreview) {
  MemoryGraph graph;
  auto bus = std::make_shared<events::EventBus>(1, true);
  graph.set_event_bus(bus);
  graph.add_node(make_node("A", "the sky is blue"));
  graph.add_node(make_node("B", std::string(100, 'x')));
  graph.add_edge(make_edge("c", "A", "B", RelationshipType::CONTRADICTS));
  auto history = bus->get_history(events::EventType::CONTRADICTION_DETECTED);
  ASSERT_EQ(history.size(), 1U);
  // Each side is cut to 80 characters: the 15 of A stay whole, and of the 100 in B the first 80
  // are left.
  EXPECT_EQ(history[0].data()["description"], "the sky is blue vs " + std::string(80, 'x'));
}

// ---- Lookup, pending changes, counters ------------------------------------------------------

TEST(GraphLookupTest, SnapshotsAreSharedUntilTheRetrievableSetChanges) {
  MemoryGraph graph;
  graph.add_node(make_node("a", "content a here"));
  auto first = graph.retrievable_ids_snapshot();
  // The same object comes back while nothing has changed, so repeated reads do not copy the set.
  EXPECT_EQ(graph.retrievable_ids_snapshot().get(), first.get());
  graph.add_node(make_node("b", "content b here"));
  auto second = graph.retrievable_ids_snapshot();
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(second->contains("b"));
  // The older snapshot is left as it was: a reader that still holds it keeps a consistent set
  // while the graph goes on.
  EXPECT_FALSE(first->contains("b"));
  EXPECT_THROW(graph.get_node_or_raise("zz"), NotFoundError);
  auto ids = graph.node_ids();
  // node_ids returns a list of its own, and adding to it must leave the graph at two nodes.
  ids.push_back("zz");
  EXPECT_EQ(graph.node_count(), 2U);
}

TEST(GraphPendingTest, PersistedReportsRemoveOnlyWhatWasWritten) {
  MemoryGraph graph;
  graph.add_node(make_node("a", "content a here"));
  // Taken before "b" is added, as when a write to the store is under way while the graph changes.
  // Clearing by this list must leave "b" pending.
  auto taken = graph.get_pending_changes();
  graph.add_node(make_node("b", "content b here"));
  graph.clear_persisted_changes(taken);
  EXPECT_EQ(graph.get_pending_changes().at("dirty_nodes"), (std::unordered_set<std::string>{"b"}));
  // An id that is not pending and a set name that is unknown are both passed over, so the one
  // pending change remains.
  graph.clear_persisted_changes(PersistedIds{{"dirty_nodes", {"zz"}}, {"unknown", {"b"}}});
  EXPECT_EQ(graph.get_pending_change_counts()["total"], 1);
  // A mark for an id the graph does not hold counts as pending but leads to no node: two marks,
  // one dirty node.
  graph.mark_node_for_persist("ghost");
  EXPECT_EQ(graph.get_pending_change_counts()["dirty_nodes"], 2);
  EXPECT_EQ(graph.get_dirty_nodes().size(), 1U);
  graph.clear_pending_changes();
  EXPECT_FALSE(graph.has_pending_changes());
}

// A snapshot of the pending sets is taken under the mutex and turned into
// texts after it, while the graph goes on: its ids keep their names after
// the graph let them go and handed their slots' room to new ids, for each
// way an id's name is kept (inline, packed as a UUID, out of line).
TEST(GraphPendingTest, ASnapshotNamesItsIdsAfterTheGraphLetThemGo) {
  // One id for each way of keeping a name: a short one, a UUID of 36 characters, and one of 53
  // characters.
  const std::vector<std::string> ids = {"a", "0f8fad5b-d9cb-469f-a165-70867728950e", std::string(48, 'x') + "-long"};
  MemoryGraph graph;
  for (const std::string& id : ids) {
    graph.add_node(make_node(id, "content of " + id + " " + std::to_string(id.size())));
  }
  graph.add_edge(make_edge("e", ids[0], ids[1], RelationshipType::SEMANTIC));
  graph.remove_node(ids[2]);
  const PendingChanges expected = graph.get_pending_changes();
  ASSERT_EQ(expected.at("dirty_nodes").size(), 2U);
  ASSERT_EQ(expected.at("deleted_nodes"), (std::unordered_set<std::string>{ids[2]}));
  ASSERT_EQ(expected.at("dirty_edges"), (std::unordered_set<std::string>{"e"}));

  // Taken while the three ids still have their names. Everything below changes the graph but must
  // leave what this object reads unchanged.
  const PendingSnapshot snapshot = graph.snapshot_pending_changes();
  EXPECT_EQ(snapshot.size(), [&] {
    std::size_t total = 0;
    for (const auto& [key, set] : expected.sets) total += set.size();
    return total;
  }());
  const auto same_as_expected = [&](const PendingChanges& read) {
    ASSERT_EQ(read.sets.size(), expected.sets.size());
    for (std::size_t i = 0; i < read.sets.size(); ++i) {
      SCOPED_TRACE(expected.sets[i].first);
      EXPECT_EQ(read.sets[i], expected.sets[i]);
    }
  };
  // Read on another thread while the graph forgets every id it held and
  // takes new ones in their place, then once more after.
  PendingChanges read_beside;
  // The reader touches only the snapshot and read_beside. The latter is not read on this thread
  // before join, so the two threads never use it at the same time.
  std::thread reader([&] { read_beside = snapshot.to_changes(); });
  graph.remove_node(ids[0]);
  graph.remove_node(ids[1]);
  graph.clear_pending_changes();
  for (int i = 0; i < 8; ++i) {
    graph.add_node(make_node("n" + std::to_string(i), "a memory that came after, number " + std::to_string(i)));
    // The last character of the UUID is replaced by a digit, which again gives 36 characters in
    // UUID form, and none of the eight equals the old id, which ends in "e".
    graph.add_node(
        make_node(ids[1].substr(0, 35) + std::to_string(i), "an id of a UUID's length, number " + std::to_string(i)));
  }
  reader.join();
  same_as_expected(read_beside);
  same_as_expected(snapshot.to_changes());
  // The graph's own pending set has moved on, which shows that the snapshot did not simply read it
  // again.
  EXPECT_FALSE(graph.get_pending_changes().at("dirty_nodes").contains(ids[0]));
}

TEST(GraphCountersTest, FlushWritesOneBatchAndKeepsWhatWasNotWritten) {
  auto storage = std::make_shared<FakeGraphStorage>();
  MemoryGraph graph;
  auto node = make_node("a", "content a here");
  // Starts just below the top, so that the two accesses run into the upper bound of 1.0 instead of
  // passing it.
  node->accessibility = 0.95;
  graph.add_node(node);
  graph.add_node(make_node("gone", "content gone"));
  const auto count = node->temporal.access_count;
  graph.record_node_access("a");
  graph.record_node_access("a");
  graph.record_node_access("gone");
  // An id that is not held leaves no trace: the list of dirty counters below has two entries, "a"
  // and "gone".
  graph.record_node_access("absent");
  graph.remove_node("gone");
  EXPECT_EQ(node->temporal.access_count, count + 2);
  EXPECT_EQ(node->accessibility, 1.0);
  // No store: nothing written, nothing dropped.
  EXPECT_EQ(graph.flush_access_counters(), 0);
  // Removing a node does not take its id off this list; the next successful flush does.
  EXPECT_EQ(graph.get_dirty_access_counter_ids().size(), 2U);

  graph.set_graph_storage(storage);
  storage->fail.insert("batch_update_counters");
  // When the store fails, the exception reaches the caller and both ids stay listed, so the next
  // flush tries them again.
  EXPECT_THROW(graph.flush_access_counters(), std::runtime_error);
  EXPECT_EQ(graph.get_dirty_access_counter_ids().size(), 2U);
  storage->fail.clear();
  // Two ids are settled but only one is written: "gone" has no node left to read a counter from,
  // and it is dropped from the list with the others.
  EXPECT_EQ(graph.flush_access_counters(), 2);
  ASSERT_EQ(storage->counter_writes.size(), 1U);
  ASSERT_EQ(storage->counter_writes[0].size(), 1U);
  EXPECT_EQ(storage->counter_writes[0][0].access_count, count + 2);
  // The time is handed to the store as ISO text, so the expected value is formatted in the same
  // way.
  EXPECT_EQ(storage->counter_writes[0][0].last_accessed, format_iso(node->temporal.last_accessed));
  EXPECT_TRUE(graph.get_dirty_access_counter_ids().empty());
}

// ---- Text that is not valid UTF-8 ---------------------------------------------------

// Outside input with bad text is refused before anything changes; a node
// whose held text went bad in place still leaves the graph whole.
TEST(GraphBadTextTest, EveryOperationLeavesTheGraphAsItWasOrWhole) {
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text. The id "n\xc3" further down is bad in
  // another way: it ends inside a two-byte sequence.
  const std::string bad = std::string("a remembered fact \xff\xfe that is cut");
  struct Case {
    const char* name;
    std::function<void(MemoryGraph&)> operation;
  };
  // Covers both parts of the input, the content and the id, on both roads in. Skipping the
  // duplicate check must not skip the check of the text.
  const std::vector<Case> refused = {
      {"add_node", [&](MemoryGraph& g) { g.add_node(make_node("new", bad)); }},
      {"add_node skip_dedup", [&](MemoryGraph& g) { g.add_node(make_node("new", bad), /*skip_dedup=*/true); }},
      {"add_node bad id", [&](MemoryGraph& g) { g.add_node(make_node("n\xc3", "a perfectly fine text")); }},
      {"update_node", [&](MemoryGraph& g) { g.update_node(make_node("a", bad)); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    MemoryGraph graph;
    graph.add_node(make_node("a", "the first remembered fact"));
    graph.add_node(make_node("b", "the second remembered fact"));
    graph.add_edge(make_edge("ab", "a", "b"));
    graph.clear_pending_changes();
    const auto fingerprints = graph.content_fingerprints().size();

    // The refusal has to come before the first change: the node count, the held content, the
    // fingerprints and the pending sets are all compared with what they were before the call.
    EXPECT_THROW(c.operation(graph), InvalidValueError);
    EXPECT_EQ(graph.node_count(), 2u);
    EXPECT_FALSE(graph.has_node("new"));
    EXPECT_EQ(graph.get_node("a")->content, "the first remembered fact");
    EXPECT_EQ(graph.content_fingerprints().size(), fingerprints);
    EXPECT_FALSE(graph.has_pending_changes());
  }

  // Text changed in place behind the graph's back: removal still completes.
  MemoryGraph graph;
  auto held = make_node("a", "the first remembered fact");
  graph.add_node(held);
  graph.add_node(make_node("b", "the second remembered fact"));
  graph.add_edge(make_edge("ab", "a", "b"));
  graph.clear_pending_changes();
  // Written straight into the held object, so no check sees it. Removal must not depend on
  // computing the old fingerprint from the text as it is now.
  held->content = bad;
  ASSERT_NE(graph.remove_node("a"), nullptr);
  EXPECT_FALSE(graph.has_node("a"));
  EXPECT_FALSE(graph.has_edge("ab"));
  const auto pending = graph.get_pending_changes();
  EXPECT_EQ(pending.at("deleted_nodes"), std::unordered_set<std::string>{"a"});
  EXPECT_EQ(pending.at("deleted_edges"), std::unordered_set<std::string>{"ab"});
  // Only the fingerprint of "b" is left. That of "a" was taken out although its present text no
  // longer leads to it.
  EXPECT_TRUE(graph.content_fingerprints().size() == 1u);
}

}  // namespace
}  // namespace vorna::core
