// The merge engine of the consolidation agent on a real graph and bus, the
// mock embedding provider, a fake clock and fixed memory probes.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/agents/attention_allocator_test_peer.h"
#include "vorna/agents/consolidation_agent.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"
#include "vorna/core/change_tracker.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/policy.h"
#include "vorna/core/record.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/service.h"
#include "vorna/events/bus.h"
#include "vorna/events/types.h"

namespace vorna::embeddings {
// A service whose index builds from a few vectors.
struct EmbeddingServicePeer {
  // Starts from the default Tuning and changes min_size alone, so the pairs-route test, which
  // passes 10, can build an index over its 500 vectors.
  static std::shared_ptr<EmbeddingService> make_small(EmbeddingProvider provider, std::int64_t min_size) {
    EmbeddingService::Tuning tuning;
    tuning.min_size = min_size;
    return std::shared_ptr<EmbeddingService>(new EmbeddingService(std::move(provider), tuning));
  }
};
}  // namespace vorna::embeddings

namespace vorna::agents {
namespace {

using core::EpistemicClassification;
using core::NodeState;
using events::EventType;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// SetUp raises this logger to debug, and lines() keeps records carrying exactly this name. If the
// two drifted apart, logged() would answer false everywhere, and checks that a line is absent
// would then pass for the wrong reason.
constexpr const char* LOGGER = "vorna.events.consolidation_agent";
// Length of the hand-written vectors and of what the mock provider returns. The two share one
// embedding matrix, so they have to agree. Three components leave one for the cosine with AXIS and
// two for the turn.
constexpr int DIM = 3;

// A unit vector whose cosine with (1, 0, 0) is `cosine`, turned about the
// first axis by `turn` so that two such vectors differ.
std::vector<float> with_cosine(double cosine, double turn = 0.0) {
  // The max keeps sqrt away from a tiny negative number when rounding pushes cosine * cosine past
  // 1, which would give NaN. With cosine 0.6 and no turn, s is 0.8 and the vector is (0.6, 0.8,
  // 0).
  const double s = std::sqrt(std::max(0.0, 1.0 - cosine * cosine));
  return {static_cast<float>(cosine), static_cast<float>(s * std::cos(turn)), static_cast<float>(s * std::sin(turn))};
}
// A unit vector whose similarity ((cos + 1) / 2) with (1, 0, 0) is `similarity`.
std::vector<float> at_similarity(double similarity, double turn = 0.0) { return with_cosine(2 * similarity - 1, turn); }
// The reference for both helpers above: at_similarity(0.95) has cosine 0.9 with it. Two helper
// vectors of the same cosine c whose turns differ by t have cosine c*c + (1 - c*c)*cos(t) with
// each other, which matters wherever a test stores several of them.
const std::vector<float> AXIS = {1.0F, 0.0F, 0.0F};

// A host's node class with one spec field.
class GoalNode : public core::MemoryNode {
 public:
  std::optional<std::string> goal_text;

  // The function-local static gives the class a single descriptor whose address serves as its
  // identity: the merged-form test compares &merged->node_class() with &GoalNode::cls().
  static const core::NodeClass& cls() {
    static const core::NodeClass c{"GoalNode", &core::memory_node_class(), {"goal_text"},
                                   [] { return std::make_shared<GoalNode>(); }, nullptr, nullptr};
    return c;
  }
  // Binds the name "goal_text" to the member. The same name is listed in cls(), so a rename has to
  // be made in both places.
  static const core::RecordSchema<GoalNode>& schema() {
    static const auto s = core::metadata_model<GoalNode>("GoalNode", {core::field("goal_text", &GoalNode::goal_text)});
    return s;
  }
  const core::NodeClass& node_class() const override { return cls(); }
  // Copies through the concrete type. Inheriting the base clone would drop goal_text and the
  // GoalNode class from the copy.
  NodePtr clone() const override { return std::make_shared<GoalNode>(*this); }
  std::optional<Json> get_field(std::string_view name) const override {
    // The class's own field is tried first and the base is asked when that lookup finds nothing,
    // so a field of this class would hide a base field of the same name.
    if (auto own = core::get_field(*this, name)) return own;
    return MemoryNode::get_field(name);
  }
  Json to_dict() const override {
    // The base fields are written first and the class's own are laid over them, so on an equal key
    // the value from this class wins.
    Json out = MemoryNode::to_dict();
    for (const auto& item : core::dump(*this).items()) out[item.key()] = item.value();
    return out;
  }
  void read_fields_from(const Json& values, core::FieldReader& reader) override {
    // Mirrors to_dict: base fields first, then this class's, both through the one reader. Without
    // the base call a node read back would hold nothing but goal_text.
    MemoryNode::read_fields_from(values, reader);
    core::read_fields(*this, values, reader);
  }
};

// The agent with the engine open. `refuse` makes _perform_merge answer null
// for pairs naming one of its ids; `script` replaces it whole; every call is
// recorded as "a+b".
class MergeAgent : public ConsolidationAgent {
 public:
  using ConsolidationAgent::ConsolidationAgent;
  using ConsolidationAgent::_absorb_in_place;
  using ConsolidationAgent::_attention_focused_count;
  using ConsolidationAgent::_create_merged_node;
  using ConsolidationAgent::_deep_gamma_nodes;
  using ConsolidationAgent::_edges_transferred;
  using ConsolidationAgent::_embedding_evidence_is_corrupt;
  using ConsolidationAgent::_find_cmo_partner;
  using ConsolidationAgent::_get_deep_candidates;
  using ConsolidationAgent::_get_flash_candidates;
  using ConsolidationAgent::_is_cmo_mergeable;
  using ConsolidationAgent::_merge_largest_product_bytes;
  using ConsolidationAgent::_merge_product_not_inherited;
  using ConsolidationAgent::_merge_similar_nodes;
  using ConsolidationAgent::_merge_stored_bytes_added;
  using ConsolidationAgent::_merges_into_oversize_survivor;
  using ConsolidationAgent::_merges_on_prefix_evidence;
  using ConsolidationAgent::_merges_refused_corrupt_embedding;
  using ConsolidationAgent::_merges_refused_illegal_supersession;
  using ConsolidationAgent::_merges_skipped_oversize;
  using ConsolidationAgent::_mode;
  using ConsolidationAgent::_nodes_merged;
  using ConsolidationAgent::_nodes_scanned;
  using ConsolidationAgent::_note_prefix_only_evidence;
  using ConsolidationAgent::_pairs_compared;
  using ConsolidationAgent::_pick_survivor;
  using ConsolidationAgent::_reembed_batch;
  using ConsolidationAgent::_reembed_node;
  using ConsolidationAgent::_stop_event;
  using ConsolidationAgent::_transfer_edges_in_place;
  using ConsolidationAgent::_try_ann_pair_collection;
  using ConsolidationAgent::_validate_deep_merge_pair;
  using ConsolidationAgent::MergePair;
  // Lets the concurrent test take _deep_gamma_nodes out of the agent while flash and optimizer
  // merges may still be running.
  std::recursive_mutex& merge_mutex() { return _merge_mutex; }

  // Matched against either node of the pair. A refused pair is still written to `merges`, so a
  // test can see that it was tried. Ignored while `script` is set.
  std::set<std::string> refuse;
  // Takes precedence over `refuse` when set. A script that returns a node without touching the
  // graph leaves both records active, so a test can count successful merges with no node being
  // retired.
  std::function<NodePtr(const NodePtr&, const NodePtr&, double)> script;
  // Runs after each call, refused ones included, and with record_mutex released, so a hook may
  // look at `merges`. The shutdown test sets its stop flag from here.
  std::function<void()> after_merge;
  // Attempts in call order, not successes. The two ids keep the order of the arguments, which the
  // tests rely on to tell candidate from new node.
  std::vector<std::string> merges;
  std::vector<std::string> reembedded;
  std::mutex record_mutex;  // merges run on several threads in one test

  NodePtr _perform_merge(const NodePtr& a, const NodePtr& b, double similarity) override {
    {
      // The entry is written before the outcome is known, so refused attempts count. The scope
      // closes before the engine runs: holding this lock across a merge would serialise the
      // threads and nest it around whatever locks the engine takes.
      std::lock_guard guard(record_mutex);
      merges.push_back(a->id + "+" + b->id);
    }
    // Stays null when `refuse` names either node, which the callers see as an ordinary refused
    // merge.
    NodePtr result;
    if (script) {
      result = script(a, b, similarity);
    } else if (!refuse.contains(a->id) && !refuse.contains(b->id)) {
      // The qualified name calls the base engine directly; an unqualified call would come back to
      // this override and recurse without end.
      result = ConsolidationAgent::_perform_merge(a, b, similarity);
    }
    if (after_merge) after_merge();
    return result;
  }
  // Counts the flash events handled, failures included.
  std::atomic<int> flash_done{0};
  // The increment sits in a destructor, so it happens on a normal return and also when the handler
  // throws. The concurrent test waits for this count to reach the number of new nodes and would
  // otherwise sit out its whole timeout after one failure.
  void _on_node_created_flash(const events::Event& event) override {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{flash_done};
    ConsolidationAgent::_on_node_created_flash(event);
  }
  void _reembed_node(const NodePtr& node) override {
    {
      // Noted before the engine runs, so an id stays listed even when the re-embedding throws, as
      // it does for a node the graph does not hold.
      std::lock_guard guard(record_mutex);
      reembedded.push_back(node->id);
    }
    ConsolidationAgent::_reembed_node(node);
  }
};

// Gives each test a fresh graph, bus, service and policy registry, plus memory probes it controls.
// Agents made here hold raw pointers to `clock` and `random`, so none may outlive the fixture.
// They are not started: most tests call the engine's methods on their own thread, and FlashTest
// starts its agent itself.
class MergeTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // The fixed seed makes whatever the agent draws the same in every run.
  std::mt19937_64 random{11};
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(2, true);
  // Built without the bus, whereas the concurrent test passes its bus in. The flash tests
  // therefore hand their events to the handler themselves.
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  // Tests may replace it, but must attach the graph again and do so before make_agent(), since
  // settings() copies the pointer that is current at that moment.
  std::shared_ptr<embeddings::EmbeddingService> service = std::make_shared<embeddings::EmbeddingService>(
      embeddings::EmbeddingProvider(std::make_shared<embeddings::MockEmbeddingProvider>(DIM)));
  std::shared_ptr<core::PolicyRegistry> policies = std::make_shared<core::PolicyRegistry>();
  // Counts reads of the process size. Zero after a pass shows that it returned before looking at
  // memory at all.
  std::atomic<int> rss_reads{0};
  // Switches the available-memory probe in mid-test. It is read each time the probe is called, so
  // the breaker sees the change without new probes being installed.
  std::atomic<bool> memory_low{false};
  LogCapture capture;

  void SetUp() override {
    // Many checks look for DEBUG lines, which an info-level logger would not emit. TearDown puts
    // the level back to info because the logger is shared by the whole process.
    get_logger(LOGGER)->set_level(spdlog::level::debug);
    service->attach_graph(graph.get());
    // The breaker's state is reached through free functions and outlives a fixture. Clearing it
    // keeps a breaker tripped by one test from stopping the merges of the next.
    consolidation::reset_ram_breaker_state();
    consolidation::RamBreakerProbes probes;
    // Low means 100 MiB (100 << 20 bytes) out of the 128 GiB total below, under a tenth of a
    // percent; otherwise 64 GiB, half of the total.
    probes.available_bytes = [this]() -> std::optional<std::int64_t> {
      return memory_low ? std::int64_t{100} << 20 : std::int64_t{64} << 30;
    };
    probes.total_bytes = []() -> std::optional<std::int64_t> { return std::int64_t{128} << 30; };
    // A constant size makes the cycle's log text exact: it reads "RSS=200 MB" at the start and
    // "delta=+0 MB" at the end.
    probes.process_rss_bytes = [this]() -> std::optional<std::int64_t> {
      ++rss_reads;
      return std::int64_t{200} << 20;
    };
    consolidation::install_ram_breaker_probes(std::move(probes));
  }
  void TearDown() override {
    get_logger(LOGGER)->set_level(spdlog::level::info);
    // Two of the installed probes captured `this`. They must be replaced before the fixture is
    // destroyed, or a later memory check in the same process would read a dead object.
    consolidation::install_ram_breaker_probes(consolidation::proc_ram_breaker_probes());
    consolidation::reset_ram_breaker_state();
  }

  // Without a service the embedding_service field stays empty, which is how the tests reach the
  // paths of an agent that cannot embed.
  ConsolidationSettings settings(bool with_service = true) {
    ConsolidationSettings s;
    s.clock = &clock;
    s.random = &random;
    if (with_service) s.embedding_service = service;
    s.spec_policies = policies;
    return s;
  }
  // Takes the graph as it is now. An agent made before boot() would go on working on the earlier
  // graph.
  std::shared_ptr<MergeAgent> make_agent(ConsolidationSettings s) {
    auto agent = std::make_shared<MergeAgent>(graph, bus, std::move(s));
    return agent;
  }
  std::shared_ptr<MergeAgent> make_agent() { return make_agent(settings()); }

  // A node `age_hours` old, not yet in the graph.
  NodePtr make(const std::string& id, const std::string& content, std::optional<std::vector<float>> vector,
               double age_hours = 48) {
    auto node = vorna::testing::make_node(id, content, NodeState::ACTIVE);
    node->content_embedding = std::move(vector);
    // Ages count back from the fake clock, so no real time enters: 48 hours becomes -172800
    // seconds. The default lies past the 24 hours that a deep pair needs from at least one of its
    // nodes.
    node->temporal.created_at = clock.now().plus_seconds(-age_hours * 3600.0);
    node->temporal.access_count = 1;
    return node;
  }
  NodePtr add(const NodePtr& node) {
    std::lock_guard guard(graph->access_mutex());
    // Deduplication is skipped because several tests store near or exact copies on purpose, such
    // as two nodes both reading "the same words". The graph keeps the very pointer that is passed
    // in, so fields changed on the returned node later change the held record.
    EXPECT_TRUE(graph->add_node(node, /*skip_dedup=*/true));
    return node;
  }
  NodePtr add(const std::string& id, const std::string& content, std::optional<std::vector<float>> vector,
              double age_hours = 48) {
    return add(make(id, content, std::move(vector), age_hours));
  }
  std::shared_ptr<core::MemoryEdge> link(const std::string& id, const std::string& from, const std::string& to,
                                         double current,
                                         core::RelationshipType type = core::RelationshipType::SEMANTIC) {
    auto edge = vorna::testing::make_edge(id, from, to);
    // Weight and type are set before add_edge, so the graph takes in the edge in its final form.
    edge->weight.current = current;
    edge->relationship.type = type;
    std::lock_guard guard(graph->access_mutex());
    graph->add_edge(edge);
    return edge;
  }
  // Reads the graph's own record, which may differ from a pointer the test kept: after boot()
  // tests hold thin nodes, and one test merges a detached clone.
  NodePtr held(const std::string& id) {
    std::lock_guard guard(graph->access_mutex());
    return graph->get_node(id);
  }
  std::vector<events::Event> published(EventType type) { return bus->get_history(type); }
  std::vector<std::string> lines(const std::string& level) {
    std::vector<std::string> out;
    // Both logger and level must match exactly. Levels are spelt in capitals here, as in "DEBUG"
    // and "WARNING".
    for (const auto& record : capture.records()) {
      if (record.logger == LOGGER && record.level == level) out.push_back(record.message);
    }
    return out;
  }
  // Searches everything captured since the test began or since capture.clear(). Inside a loop over
  // cases the fragment therefore needs something of the case in it, such as an id, to prove that
  // this round wrote the line.
  bool logged(const std::string& level, const std::string& fragment) {
    for (const auto& line : lines(level)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::string text(std::size_t length, char fill = 'x') { return std::string(length, fill); }

  // Stores the nodes and edges and makes the graph the one booted from the
  // store, demand-paged (every node a stub); make agents after this.
  void boot(const std::vector<NodePtr>& nodes, const std::vector<std::shared_ptr<core::MemoryEdge>>& edges = {}) {
    // The old graph is released once `graph` moves on, and the service was given a raw pointer to
    // it, so the new graph has to be attached at once.
    paged = vorna::testing::boot_demand_paged(nodes, edges);
    graph = paged->graph;
    service->attach_graph(graph.get());
  }
  // Owns the booted graph's support; tests use it for thin nodes and to ask whether a node is
  // still a stub.
  std::unique_ptr<vorna::testing::DemandPagedGraph> paged;
};

// ---- Merge execution ---------------------------------------------------------------

TEST_F(MergeTest, TheLongerContentSurvivesAndNodeAWinsOnEqualLengths) {
  struct Case {
    std::size_t length_a, length_b;
    bool a_survives;
  };
  int round = 0;
  for (const Case& c : {Case{300, 120, true}, Case{120, 300, false}, Case{200, 200, true}}) {
    SCOPED_TRACE(std::to_string(c.length_a) + " vs " + std::to_string(c.length_b));
    const std::string tag = std::to_string(round++);
    // The two vectors must differ. Equal vectors over different texts would be refused as corrupt
    // evidence before any survivor was kept.
    auto a = add("a" + tag, text(c.length_a, 'a'), at_similarity(0.99));
    auto b = add("b" + tag, text(c.length_b, 'b'), AXIS);
    auto agent = make_agent();
    const NodePtr survivor = agent->_perform_merge(a, b, 0.95);
    ASSERT_TRUE(survivor);
    const NodePtr& expected = c.a_survives ? a : b;
    const NodePtr& absorbed = c.a_survives ? b : a;
    EXPECT_EQ(survivor->id, expected->id);
    EXPECT_EQ(held(absorbed->id)->state, NodeState::HISTORICAL);
    EXPECT_EQ(held(absorbed->id)->superseded_by, expected->id);
    EXPECT_EQ(held(expected->id)->state, NodeState::ACTIVE);
  }
}

TEST_F(MergeTest, ACompletedMergeReportsItsEventGaugesAndProgress) {
  // One character past the 50 that the event's preview keeps, so it is cut and gets "...", while
  // the 21 characters of b stay whole. The same 51 bytes are the largest product expected below.
  auto a = add("alpha-node-1", text(51, 'a'), at_similarity(0.95));
  auto b = add("beta-node-22", "short content of beta", AXIS);
  auto x = add("xray-node-3", "a neighbour", at_similarity(0.1));
  a->cluster_id = "cluster-a";
  // The one edge of the absorbed node. It leads to a third node, so it is carried over and counts
  // as one transferred edge.
  link("e1", b->id, x->id, 0.6);
  auto agent = make_agent();
  // The step count is compared with its value before the merge, so the check does not depend on
  // where the monitor starts.
  const auto steps_before = agent->learning_monitor.compute_rate().total_steps;

  const NodePtr survivor = agent->_perform_merge(a, b, 0.9234);
  // Pointer equality: the survivor is the graph's existing record, changed in place, and not a
  // third node.
  ASSERT_EQ(survivor, held(a->id));
  // The counter rises by two per merge, one for each node of the pair. The concurrent test relies
  // on the same ratio.
  EXPECT_EQ(agent->_nodes_merged.load(), 2);
  EXPECT_EQ(agent->_edges_transferred.load(), 1);
  EXPECT_EQ(held(b->id)->state, NodeState::HISTORICAL);
  EXPECT_EQ(held(b->id)->superseded_by, a->id);
  // Nothing is added to storage because the surviving content was already stored, even though the
  // product itself measures 51 bytes.
  EXPECT_EQ(agent->_merge_stored_bytes_added(), 0);
  EXPECT_EQ(agent->_merge_largest_product_bytes(), 51);
  EXPECT_EQ(agent->_merge_product_not_inherited(), 0);
  EXPECT_EQ(agent->learning_monitor.compute_rate().total_steps, steps_before + 1);

  const auto events = published(EventType::NODES_MERGED);
  ASSERT_EQ(events.size(), 1U);
  const Json& data = events[0].data();
  // Keys are collected in iteration order and compared as a sequence, so both the names and their
  // order in the payload are fixed by this test.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"merged_node_ids", "new_node_id", "in_place", "absorbed_node_id",
                                            "stored_bytes_added", "similarity", "edges_transferred", "alpha_content",
                                            "beta_content", "gamma_content", "alpha_cluster_id", "beta_cluster_id",
                                            "mode"}));
  EXPECT_EQ(data["merged_node_ids"], Json::array({a->id, b->id}));
  EXPECT_EQ(data["new_node_id"], a->id);
  EXPECT_EQ(data["in_place"], true);
  EXPECT_EQ(data["absorbed_node_id"], b->id);
  EXPECT_EQ(data["stored_bytes_added"], 0);
  // The event carries the similarity as it was passed in; the log line rounds it to three places,
  // 0.923, and cuts each id to eight characters.
  EXPECT_EQ(data["similarity"], 0.9234);
  EXPECT_EQ(data["edges_transferred"], 1);
  EXPECT_EQ(data["alpha_content"], text(50, 'a') + "...");
  EXPECT_EQ(data["beta_content"], "short content of beta");
  EXPECT_EQ(data["alpha_cluster_id"], "cluster-a");
  EXPECT_TRUE(data["beta_cluster_id"].is_null());
  EXPECT_EQ(data["mode"], "standard");
  EXPECT_EQ(events[0].source(), "consolidation");
  EXPECT_TRUE(logged("INFO", "Merged nodes in place: beta-nod -> alpha-no (similarity=0.923, edges=1, +0 stored bytes)"));
}

TEST_F(MergeTest, IdenticalVectorsOverDifferentContentsAreRefusedAsCorrupt) {
  auto agent = make_agent();
  auto a = add("a", "the first content", AXIS);
  auto b = add("b", "another content entirely", AXIS);
  // The similarity of 1.0 does not help the pair. Two different texts with one and the same vector
  // mean that a vector cannot belong to its text, so the score says nothing about them.
  EXPECT_FALSE(agent->_perform_merge(a, b, 1.0));
  EXPECT_EQ(agent->_merges_refused_corrupt_embedding.load(), 1);
  // Still zero: a refused merge does not enter the product-size gauge.
  EXPECT_EQ(agent->_merge_largest_product_bytes(), 0);
  EXPECT_EQ(held("b")->state, NodeState::ACTIVE);
  EXPECT_TRUE(logged("WARNING", "Merge REFUSED: a and b carry BYTE-IDENTICAL embeddings"));
  EXPECT_TRUE(published(EventType::NODES_MERGED).empty());

  // A true duplicate merges.
  auto c = add("c", "the same words", AXIS);
  auto d = add("d", "the same words", AXIS);
  EXPECT_TRUE(agent->_perform_merge(c, d, 1.0));
  EXPECT_EQ(agent->_merges_refused_corrupt_embedding.load(), 1);

  // The evidence test alone.
  struct Case {
    std::optional<std::vector<float>> va, vb;
    std::string ca, cb;
    bool corrupt;
  };
  // The table fixes what "identical" means. Floats compare by value, so NaN differs from itself
  // and the pair passes, while 0.0 equals -0.0 and is corrupt. Two empty vectors are equal,
  // vectors of different lengths are not, and a missing vector is no evidence. Equal contents
  // clear the pair, empty ones included.
  const float nan = std::nanf("");
  for (const Case& k : {Case{AXIS, std::nullopt, "x", "y", false}, Case{AXIS, AXIS, "x", "x", false},
                        Case{std::vector<float>{}, std::vector<float>{}, "x", "y", true},
                        Case{std::vector<float>{nan}, std::vector<float>{nan}, "x", "y", false},
                        Case{std::vector<float>{0.0F}, std::vector<float>{-0.0F}, "x", "y", true},
                        Case{AXIS, std::vector<float>{1, 0}, "x", "y", false}, Case{AXIS, AXIS, "", "", false}}) {
    core::MemoryNode na, nb;
    na.content_embedding = k.va;
    nb.content_embedding = k.vb;
    na.content = k.ca;
    nb.content = k.cb;
    EXPECT_EQ(MergeAgent::_embedding_evidence_is_corrupt(na, nb), k.corrupt) << k.ca << "/" << k.cb;
  }
}

TEST_F(MergeTest, AnOversizeProductIsRefusedOnlyWhenTheSurvivorWouldBeANewNode) {
  auto agent = make_agent();
  // Outside the graph, exactly at the alarm line: refused, nothing changed.
  auto outside = make("outside", text(1000000), at_similarity(0.99));
  auto inside = add("inside", "a small node", AXIS);
  EXPECT_FALSE(agent->_perform_merge(outside, inside, 0.99));
  EXPECT_EQ(agent->_merges_skipped_oversize.load(), 1);
  EXPECT_EQ(held("inside")->state, NodeState::ACTIVE);
  EXPECT_TRUE(logged("WARNING", "[IBA-15] merge REFUSED: product would ADD 1000000 bytes (bound 1000000)"));
  EXPECT_EQ(agent->_merge_largest_product_bytes(), 0);

  // Held by the graph: merged into it, zero bytes added.
  auto big = add("big", text(1000000), at_similarity(0.99));
  // The same size is accepted here because the survivor is already stored. `inside` can be used
  // again since the refusal above left it active; a retired node would have been skipped.
  EXPECT_EQ(agent->_perform_merge(big, inside, 0.99), held("big"));
  EXPECT_EQ(agent->_merges_into_oversize_survivor.load(), 1);
  EXPECT_EQ(agent->_merge_stored_bytes_added(), 0);
  EXPECT_EQ(agent->_merge_largest_product_bytes(), 1000000);
  // The share comes from 1000 characters out of 1000000, which is 0.1 percent.
  EXPECT_TRUE(logged("WARNING", "first ~1000 characters (0.1000% of it)"));
}

// Derivation is read from the records the merge pages in: a stub carries
// no provenance.
TEST_F(MergeTest, NeitherNodeOfADerivationAbsorbsTheOther) {
  struct Case {
    const char* name;
    core::DerivationMethod method;
    // The longer content survives, so this flag decides which side of the derivation would be kept
    // and which retired.
    bool child_longer;  // the derived node would survive
    bool by_edge;       // only a DERIVES_FROM edge says it, no provenance
    const char* warning;
  };
  // Expected in the one case where an inferred node would outlive the source it names. The other
  // eight give the general text about linked nodes.
  const char* const content_losing = "declares it was derived from";
  const char* const linked = "are linked by derivation";
  const std::vector<Case> cases = {
      {"inference, derived survives", core::DerivationMethod::INFERENCE, true, false, content_losing},
      {"inference, source survives", core::DerivationMethod::INFERENCE, false, false, linked},
      {"synthesis, derived survives", core::DerivationMethod::SYNTHESIS, true, false, linked},
      {"synthesis, source survives", core::DerivationMethod::SYNTHESIS, false, false, linked},
      {"summarization, source survives", core::DerivationMethod::SUMMARIZATION, false, false, linked},
      {"extraction, derived survives", core::DerivationMethod::EXTRACTION, true, false, linked},
      {"no method, source survives", core::DerivationMethod::NONE, false, false, linked},
      {"an edge alone, derived survives", core::DerivationMethod::NONE, true, true, linked},
      {"an edge alone, source survives", core::DerivationMethod::NONE, false, true, linked},
  };
  std::vector<NodePtr> nodes;
  std::vector<std::shared_ptr<core::MemoryEdge>> edges;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string tag = std::to_string(i);
    auto parent = make("parent" + tag, c.child_longer ? "short" : "the longer source content", AXIS);
    auto child = make("child" + tag, c.child_longer ? "the longer derived content" : "short", at_similarity(0.98));
    if (c.by_edge) {
      // The edge runs from the derived node to its source, the direction in which the derivation
      // is read.
      auto edge = vorna::testing::make_edge("derives" + tag, child->id, parent->id);
      edge->relationship.type = core::RelationshipType::DERIVES_FROM;
      edges.push_back(edge);
    } else {
      child->provenance.derived_from = {parent->id};
      child->provenance.derivation_method = c.method;
    }
    nodes.push_back(parent);
    nodes.push_back(child);
  }
  // All pairs are stored and booted once, and each round then works on its own tag. Booting
  // replaces the graph, so it has to come before the agents are made.
  boot(nodes, edges);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(i);
    // Proves that the child has not been loaded yet. The thin nodes passed to the merge cannot
    // show the derivation, so a refusal means the engine fetched the full record.
    ASSERT_TRUE(paged->is_stub("child" + tag));
    // A new agent per case starts its counters at zero, so each case can expect exactly one
    // refusal.
    auto agent = make_agent();
    EXPECT_FALSE(agent->_perform_merge(paged->thin("parent" + tag), paged->thin("child" + tag), 0.98));
    EXPECT_EQ(agent->_merges_refused_illegal_supersession.load(), 1);
    EXPECT_EQ(agent->_nodes_merged.load(), 0);
    EXPECT_EQ(held("parent" + tag)->state, NodeState::ACTIVE);
    EXPECT_EQ(held("child" + tag)->state, NodeState::ACTIVE);
    // The warning opens with the node that would have survived: the child when it is the longer
    // one, otherwise the parent.
    EXPECT_TRUE(logged("WARNING", std::string("Merge REFUSED: ") + (c.child_longer ? "child" : "parent") + tag));
    EXPECT_TRUE(logged("WARNING", c.warning));
  }
  EXPECT_TRUE(published(EventType::NODES_MERGED).empty());
}

// An abstraction over three instances, booted from a store: merged with one
// of its instances, it is neither retired behind it nor does the instance
// take its derivation edges to the other two.
TEST_F(MergeTest, AnAbstractionAndItsInstanceStayApart) {
  std::vector<NodePtr> nodes;
  std::vector<std::shared_ptr<core::MemoryEdge>> edges;
  auto pattern = make("pattern", "short", at_similarity(0.99));
  pattern->provenance.derived_from = {"one", "two", "three"};
  pattern->provenance.derivation_method = core::DerivationMethod::INFERENCE;
  nodes.push_back(pattern);
  for (const std::string id : {"one", "two", "three"}) {
    // Longer than "short", so the instance would win and the pattern be retired, which is the
    // outcome this test rules out.
    nodes.push_back(make(id, "an instance that is longer than the pattern: " + id, AXIS));
    auto edge = vorna::testing::make_edge("derives-" + id, "pattern", id);
    edge->relationship.type = core::RelationshipType::DERIVES_FROM;
    edges.push_back(edge);
  }
  boot(nodes, edges);
  auto agent = make_agent();
  EXPECT_FALSE(agent->_perform_merge(paged->thin("one"), paged->thin("pattern"), 0.99));
  EXPECT_EQ(held("pattern")->state, NodeState::ACTIVE);
  EXPECT_FALSE(held("pattern")->superseded_by);
  std::lock_guard guard(graph->access_mutex());
  // Moving the pattern's edges onto "one" would have linked it to the other two instances, so the
  // absence of both edges shows that no transfer took place.
  EXPECT_FALSE(graph->get_edge_between("one", "two"));
  EXPECT_FALSE(graph->get_edge_between("one", "three"));
}

// A chain of derivations booted from the store, the nodes between the
// pair left stubs: the pair two or three steps apart stays apart, four
// steps apart it may merge. The host records the last link after the pair
// was taken.
TEST_F(MergeTest, NodesAFewDerivationsApartStayApart) {
  struct Case {
    const char* name;
    // Counts the links from top to base. A chain of n steps has n - 1 nodes in between; the walk
    // refuses pairs up to three steps apart and lets the pair four steps apart merge.
    int steps;
    bool by_edge;  // the stored links are edges alone, no provenance
    bool refused;
  };
  const std::vector<Case> cases = {
      {"two steps by provenance", 2, false, true}, {"three steps by provenance", 3, false, true},
      {"two steps by edges", 2, true, true},       {"three steps by edges", 3, true, true},
      {"four steps", 4, false, false},
  };
  std::vector<NodePtr> nodes;
  std::vector<std::shared_ptr<core::MemoryEdge>> edges;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string tag = std::to_string(i) + "-";
    // top -> link1 -> ... -> base: each derived from the next one down.
    nodes.push_back(make(tag + "top", "the longer abstraction at the top of the chain", at_similarity(0.99)));
    for (int step = 1; step < c.steps; ++step) {
      // Placed well away from both ends, since the links serve as the path between top and base
      // and are not merged themselves.
      auto middle = make(tag + "link" + std::to_string(step), "a link of the chain", at_similarity(0.2, 1.0));
      // The last link points at the base. With three steps, link1 is derived from link2 (2 < 3)
      // and link2 from the base (3 < 3 fails).
      const std::string below = step + 1 < c.steps ? tag + "link" + std::to_string(step + 1) : tag + "base";
      if (c.by_edge) {
        auto edge = vorna::testing::make_edge(tag + "derives" + std::to_string(step), middle->id, below);
        edge->relationship.type = core::RelationshipType::DERIVES_FROM;
        edges.push_back(edge);
      } else {
        middle->provenance.derived_from = {below};
        middle->provenance.derivation_method = core::DerivationMethod::ABSTRACTION;
      }
      nodes.push_back(middle);
    }
    nodes.push_back(make(tag + "base", "an instance", AXIS));
  }
  boot(nodes, edges);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(i) + "-";
    const NodePtr top = paged->thin(tag + "top");
    const NodePtr base = paged->thin(tag + "base");
    ASSERT_TRUE(paged->is_stub(tag + "link1"));
    {
      std::lock_guard guard(graph->access_mutex());
      // Closes the chain after the test has taken its pair, so a derivation check based on those
      // two thin nodes alone would miss it. This link is recorded the same way in the edge cases
      // too; there only the lower links are bare edges.
      graph->record_derivation(graph->get_node(tag + "top"), {tag + "link1"}, core::DerivationMethod::ABSTRACTION);
    }
    // Checked again because recording the derivation named link1 and might have loaded it. The
    // merge still has to walk through a node that is a stub.
    ASSERT_TRUE(paged->is_stub(tag + "link1"));
    auto agent = make_agent();
    const NodePtr survivor = agent->_perform_merge(top, base, 0.99);
    EXPECT_EQ(survivor == nullptr, c.refused);
    if (c.refused) {
      EXPECT_EQ(held(tag + "base")->state, NodeState::ACTIVE);
      EXPECT_TRUE(logged("WARNING", "derives from " + tag + "base in " + std::to_string(c.steps) +
                                        " steps"));
    } else {
      EXPECT_EQ(held(tag + "base")->state, NodeState::HISTORICAL);
    }
  }
}

TEST_F(MergeTest, AStalePairMergesTheGraphsRecordsOrNothing) {
  auto agent = make_agent();
  auto x = add("x", "the node x, somewhat longer", at_similarity(0.99));
  auto y = add("y", "the node y", AXIS);
  // Two passes saw (x, y) and (y, x) from one snapshot.
  ASSERT_TRUE(agent->_perform_merge(x, y, 0.99));
  // y was retired by the merge before. Letting it absorb x in turn would make each node point at
  // the other as its successor.
  EXPECT_FALSE(agent->_perform_merge(y, x, 0.99));
  EXPECT_EQ(agent->_nodes_merged.load(), 2);
  EXPECT_EQ(published(EventType::NODES_MERGED).size(), 1U);
  EXPECT_EQ(held("x")->state, NodeState::ACTIVE);
  EXPECT_EQ(held("y")->superseded_by, "x");
  EXPECT_TRUE(logged("DEBUG", "Merge skipped: y is no longer active"));

  // A detached copy of a held node: the change lands on the graph's record.
  auto z = add("z", "the node z, longer than w", at_similarity(0.98));
  auto w = add("w", "the node w", at_similarity(0.97, 1.0));
  // A stand-alone copy with the same id. The engine has to look the id up again and retire the
  // held record, which is why the copy is still active at the end.
  const NodePtr copy = w->clone();
  ASSERT_EQ(agent->_perform_merge(z, copy, 0.97), held("z"));
  EXPECT_EQ(held("w")->state, NodeState::HISTORICAL);
  EXPECT_EQ(copy->state, NodeState::ACTIVE);
}

// A pair taken before one of its nodes was forgotten or retracted: the
// other node is left as it was, and nothing reports a merge.
TEST_F(MergeTest, AForgottenOrRetractedPartnerIsNoMerge) {
  const std::vector<std::string> cases = {"forgotten", "retracted"};
  std::vector<NodePtr> nodes;
  for (const std::string& c : cases) {
    auto keeper = make("keeper-" + c, "the memory that stays, and is the longer one", at_similarity(0.97));
    // The keeper is weaker than its partner on classification and confidence, so folding the
    // partner in would show: 0.4 would become 0.97 and the assumption a fact. Unchanged values
    // prove that the check came before anything was combined.
    keeper->epistemic.classification = EpistemicClassification::ASSUMPTION;
    keeper->epistemic.confidence = 0.4;
    keeper->accessibility = 0.5;
    auto partner = make("partner-" + c, "its near copy", AXIS);
    partner->epistemic.classification = EpistemicClassification::FACT;
    partner->epistemic.confidence = 0.97;
    nodes.push_back(keeper);
    nodes.push_back(partner);
  }
  boot(nodes);
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // Both nodes are taken while the partner is still whole; the change that follows makes the
    // pair stale.
    const NodePtr keeper = paged->thin("keeper-" + c);
    const NodePtr partner = paged->thin("partner-" + c);
    {
      std::lock_guard guard(graph->access_mutex());
      if (c == "forgotten") {
        graph->forget(partner->id);
      } else {
        const NodePtr record = graph->get_node(partner->id);
        record->state = NodeState::RETRACTED;
        graph->update_node(record);
      }
    }
    auto agent = make_agent();
    EXPECT_FALSE(agent->_perform_merge(keeper, partner, 0.97));
    EXPECT_EQ(agent->_nodes_merged.load(), 0);
    const NodePtr kept = held(keeper->id);
    EXPECT_EQ(kept->state, NodeState::ACTIVE);
    EXPECT_EQ(kept->epistemic.classification, EpistemicClassification::ASSUMPTION);
    EXPECT_DOUBLE_EQ(kept->epistemic.confidence, 0.4);
    EXPECT_DOUBLE_EQ(kept->accessibility, 0.5);
  }
  EXPECT_TRUE(published(EventType::NODES_MERGED).empty());
  // Log lines cut ids to eight characters, so "partner-forgotten" appears as "partner-".
  EXPECT_TRUE(logged("DEBUG", "Merge skipped: partner- is no longer in the graph"));
}

// ---- Merged form ------------------------------------------------------------------

TEST_F(MergeTest, TheMergedFormCombinesBothNodesOnTheSurvivorsClass) {
  auto agent = make_agent();
  auto a = make("a", text(40), AXIS);
  auto goal = std::make_shared<GoalNode>();
  goal->id = "b";
  goal->content = text(90);
  goal->state = NodeState::ACTIVE;
  goal->content_embedding = at_similarity(0.9);
  goal->goal_text = "the goal";
  goal->temporal.created_at = clock.now();
  a->accessibility = 0.9;
  goal->accessibility = 0.3;
  a->decay_resistance = 2.0;
  // The longer goal is passed second and still becomes the primary: class, content, vector and
  // goal_text come from it. Accessibility and decay resistance take the higher of the two values,
  // here both from `a`.
  const NodePtr merged = agent->_create_merged_node(a, goal);
  EXPECT_EQ(&merged->node_class(), &GoalNode::cls());
  EXPECT_EQ(merged->content, goal->content);
  EXPECT_EQ(merged->content_embedding, goal->content_embedding);
  EXPECT_EQ(merged->state, NodeState::ACTIVE);
  // The merged form is a scratch node with an id of its own. In an in-place merge its values are
  // written onto the survivor and it does not enter the graph.
  EXPECT_NE(merged->id, goal->id);
  EXPECT_EQ(std::static_pointer_cast<GoalNode>(merged)->goal_text, "the goal");
  EXPECT_EQ(merged->accessibility, 0.9);
  EXPECT_EQ(merged->decay_resistance, 2.0);
  // Writing to the merged node must not reach the goal, which would happen if the two shared their
  // epistemic record.
  merged->epistemic.confidence = 0.01;  // a copy of its own
  EXPECT_NE(goal->epistemic.confidence, 0.01);

  // The suffix _p stands for the primary, the longer content of 60 characters, and _s for the
  // secondary of 30.
  struct Case {
    const char* name;
    double conf_p;
    EpistemicClassification class_p;
    double conf_s;
    EpistemicClassification class_s;
    double conf;
    EpistemicClassification classification;
  };
  const auto A = EpistemicClassification::ASSUMPTION;
  const auto S = EpistemicClassification::SPECULATION;
  const auto F = EpistemicClassification::FACT;
  // The higher confidence brings its classification along, and a tie stays with the primary. A
  // fact wins even with the lower confidence and lifts the result to at least 0.85: 0.5 becomes
  // 0.85, while 0.95 stands.
  for (const Case& c : {Case{"stronger secondary", 0.6, A, 0.8, S, 0.8, S}, Case{"equal", 0.7, A, 0.7, S, 0.7, A},
                        Case{"fact floor", 0.6, A, 0.5, F, 0.85, F}, Case{"strong fact", 0.6, A, 0.95, F, 0.95, F}}) {
    SCOPED_TRACE(c.name);
    auto primary = make("p", text(60), AXIS);
    auto secondary = make("s", text(30), AXIS);
    primary->epistemic.confidence = c.conf_p;
    primary->epistemic.classification = c.class_p;
    secondary->epistemic.confidence = c.conf_s;
    secondary->epistemic.classification = c.class_s;
    // The shorter node is passed first, so the expected results also show that length and not
    // position picks the primary.
    const NodePtr m = agent->_create_merged_node(secondary, primary);
    EXPECT_DOUBLE_EQ(m->epistemic.confidence, c.conf);
    EXPECT_EQ(m->epistemic.classification, c.classification);
  }

  // Creation times are instants: 23:00 at +02:00 the day before (21:00 UTC)
  // is earlier than midnight UTC.
  auto early = make("early", text(10), AXIS);
  auto late = make("late", text(80), AXIS);
  late->temporal.created_at = parse_iso("2026-01-01T00:00:00").value();
  early->temporal.created_at = parse_iso("2025-12-31T23:00:00+02:00").value();
  EXPECT_EQ(agent->_create_merged_node(late, early)->temporal.created_at,
            parse_iso("2025-12-31T21:00:00+00:00").value());
}

class ReplacingPolicy : public core::SpecPolicy {
 public:
  int calls = 0;
  std::optional<double> decay_rate(const core::MemoryNode&, double) override { return std::nullopt; }
  void on_consolidate(core::MemoryNode& primary, const std::vector<NodePtr>& merged) override {
    // Counted so that the tests can tell a policy that was not consulted from one that was and
    // changed nothing.
    ++calls;
    // The policy is handed both nodes of the pair, not just the one absorbed.
    EXPECT_EQ(merged.size(), 2U);
    // Dereferences the spec, so this policy suits nodes that have one. It is registered under the
    // kind "plan", and a survivor without a spec does not reach it.
    primary.spec->data = Json{{"merged", true}};
  }
};

TEST_F(MergeTest, TheAbsorptionWritesOnlyWhatChangedAndAPolicyMayChangeTheSpec) {
  auto policy = std::make_shared<ReplacingPolicy>();
  policies->register_policy("plan", policy);
  auto agent = make_agent();

  // Nothing to raise: no update, a debug line.
  auto a = add("a", "the surviving content", at_similarity(0.99));
  auto b = add("b", "absorbed", AXIS);
  // Levels every value the absorption could raise, so the merged form brings nothing new to the
  // survivor.
  b->temporal.created_at = a->temporal.created_at;
  b->accessibility = a->accessibility;
  b->decay_resistance = a->decay_resistance;
  b->epistemic = a->epistemic;
  {
    // _absorb_in_place is called directly here, so the test takes the graph mutex itself and holds
    // it from building the merged form to reading the result.
    std::lock_guard guard(graph->access_mutex());
    const NodePtr merged = agent->_create_merged_node(a, b);
    const auto updates = published(EventType::NODE_UPDATED).size();
    // False says that the survivor was not rewritten, which spares the graph a needless update.
    EXPECT_FALSE(agent->_absorb_in_place(*merged, a, *b));
    EXPECT_EQ(published(EventType::NODE_UPDATED).size(), updates);
  }
  EXPECT_TRUE(logged("DEBUG", "In-place merge: a absorbed b and raised nothing -- survivor not rewritten"));
  EXPECT_EQ(policy->calls, 0);

  // A spec whose policy rewrites it, and a raised accessibility.
  auto c = add("c", "a planned survivor", at_similarity(0.99));
  auto d = add("d", "plan", AXIS);
  c->spec = core::NodeSpec();
  c->spec->kind = "plan";
  c->accessibility = 0.3;
  d->accessibility = 0.9;
  ASSERT_TRUE(agent->_perform_merge(c, d, 0.99));
  // Called once, for a survivor of kind "plan". Both its replaced spec data and the accessibility
  // raised from 0.3 to 0.9 must land on the held record.
  EXPECT_EQ(policy->calls, 1);
  EXPECT_EQ(held("c")->spec->data, (Json{{"merged", true}}));
  EXPECT_EQ(held("c")->accessibility, 0.9);
}

// The pair is taken from the booted store; the host then records that one
// was derived from the other. The merge is refused before the host's spec
// policy hears of it, since the policy may change the records it is given.
TEST_F(MergeTest, ASpecPolicyIsToldOnlyOfAMergeThatPassesEveryRefusal) {
  auto policy = std::make_shared<ReplacingPolicy>();
  policies->register_policy("plan", policy);
  auto planned = make("planned", "a planned survivor, the longer one", at_similarity(0.99));
  planned->spec = core::NodeSpec();
  planned->spec->kind = "plan";
  planned->spec->data = Json{{"steps", 3}};
  auto source = make("source", "plan", AXIS);
  boot({planned, source});
  auto agent = make_agent();
  const NodePtr a = paged->thin("planned");
  const NodePtr b = paged->thin("source");
  {
    std::lock_guard guard(graph->access_mutex());
    // Recorded after the pair was taken, so the refusal depends on the full records. Had the
    // policy run first, the steps would already have been replaced although no merge took place.
    graph->record_derivation(graph->get_node("planned"), {"source"}, core::DerivationMethod::SYNTHESIS);
  }
  EXPECT_FALSE(agent->_perform_merge(a, b, 0.99));
  EXPECT_EQ(agent->_merges_refused_illegal_supersession.load(), 1);
  EXPECT_EQ(policy->calls, 0);
  EXPECT_EQ(held("planned")->spec->data, (Json{{"steps", 3}}));
}

// ---- Edge transfer ----------------------------------------------------------------

TEST_F(MergeTest, EdgesAreCopiedToTheSurvivorOncePerNeighbour) {
  struct Case {
    const char* name;
    // Edges before the transfer: (from, to, current). "A" absorbed, "S" survivor.
    std::vector<std::tuple<std::string, std::string, double>> edges;
    bool drop_x = false;
    // New edges on the survivor. Raising the weight of an edge it already has counts as zero.
    std::int64_t added;
    // The survivor's edge to X afterwards: (source, current), or none.
    std::optional<std::pair<std::string, double>> survivor_edge;
    core::RelationshipType type = core::RelationshipType::SEMANTIC;
  };
  // An edge between the two nodes, a loop and a derivation are not carried over. A neighbour the
  // survivor already knows, in either direction, gets no second edge, just the higher weight. In
  // "both directions" A to X is copied at 0.3, then X to A finds that copy and lifts it to 0.8:
  // one edge added, source S.
  const std::vector<Case> cases = {
      {"no edges", {}, false, 0, std::nullopt},
      {"absorbed to survivor", {{"A", "S", 0.5}, {"S", "A", 0.5}}, false, 0, std::nullopt},
      {"a loop", {{"A", "A", 0.5}}, false, 0, std::nullopt},
      {"a vanished neighbour", {{"A", "X", 0.5}}, true, 0, std::nullopt},
      {"outgoing copied", {{"A", "X", 0.5}}, false, 1, std::make_pair(std::string("S"), 0.5)},
      {"incoming copied", {{"X", "A", 0.5}}, false, 1, std::make_pair(std::string("X"), 0.5)},
      {"existing raised", {{"X", "S", 0.4}, {"A", "X", 0.7}}, false, 0, std::make_pair(std::string("X"), 0.7)},
      {"existing kept (equal)", {{"X", "S", 0.4}, {"A", "X", 0.4}}, false, 0, std::make_pair(std::string("X"), 0.4)},
      {"existing kept (lower)", {{"X", "S", 0.4}, {"A", "X", 0.3}}, false, 0, std::make_pair(std::string("X"), 0.4)},
      {"both directions", {{"A", "X", 0.3}, {"X", "A", 0.8}}, false, 1, std::make_pair(std::string("S"), 0.8)},
      // The absorbed node's derivations are its own.
      {"a derivation out", {{"A", "X", 0.5}}, false, 0, std::nullopt, core::RelationshipType::DERIVES_FROM},
      {"a derivation in", {{"X", "A", 0.5}}, false, 0, std::nullopt, core::RelationshipType::DERIVES_FROM},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(round++) + "-";
    // Prefixes each name with the round, since all cases share one graph.
    const auto id = [&](const std::string& name) { return tag + name; };
    // Absorbed and survivor share a vector over different texts, a pair _perform_merge would
    // refuse. The transfer is called on its own, so that check does not come into play.
    add(id("A"), "absorbed", AXIS);
    add(id("S"), "survivor", AXIS);
    add(id("X"), "neighbour", AXIS);
    int edge_no = 0;
    for (const auto& [from, to, current] : c.edges) {
      link(tag + "e" + std::to_string(edge_no++), id(from), id(to), current, c.type);
    }
    // The transfer copies and does not move, so the absorbed node has to end up with the same
    // edges it began with. This list is what the check at the end compares against.
    std::vector<std::string> absorbed_edges_before;
    {
      std::lock_guard guard(graph->access_mutex());
      for (const auto& edge : graph->get_edges_for_node(id("A"))) absorbed_edges_before.push_back(edge->id);
      if (c.drop_x) {
        // The neighbour went, its edge record stays with the absorbed node.
        const auto edges = graph->get_edges_for_node(id("A"));
        graph->remove_node(id("X"));
        for (const auto& edge : edges) {
          // Removing the neighbour may take its edges along. Those are struck from the expected
          // list, so that a loss caused by the removal is not blamed on the transfer.
          if (!graph->has_edge(edge->id)) absorbed_edges_before.erase(
              std::remove(absorbed_edges_before.begin(), absorbed_edges_before.end(), edge->id),
              absorbed_edges_before.end());
        }
      }
    }
    auto agent = make_agent();
    // Held to the end of the round: the transfer works on records borrowed from the graph, and the
    // checks after it read the same edges.
    std::lock_guard guard(graph->access_mutex());
    EXPECT_EQ(agent->_transfer_edges_in_place(*graph->get_node(id("A")), *graph->get_node(id("S"))), c.added);
    const auto edge = graph->get_edge_between(id("S"), id("X"));
    if (c.survivor_edge) {
      ASSERT_TRUE(edge);
      EXPECT_EQ(edge->source_node, id(c.survivor_edge->first));
      EXPECT_DOUBLE_EQ(edge->weight.current, c.survivor_edge->second);
    } else {
      EXPECT_FALSE(edge);
    }
    EXPECT_FALSE(graph->get_edge_between(id("S"), id("S")));
    std::vector<std::string> absorbed_edges_after;
    for (const auto& e : graph->get_edges_for_node(id("A"))) absorbed_edges_after.push_back(e->id);
    EXPECT_EQ(absorbed_edges_after, absorbed_edges_before);
    if (edge && c.added == 1) {
      // The copy shares no record with the absorbed node's edge.
      edge->weight.current = 0.01;
      for (const auto& e : graph->get_edges_for_node(id("A"))) EXPECT_NE(e->weight.current, 0.01);
    }
  }
}

// ---- The merge pass ---------------------------------------------------------------

TEST_F(MergeTest, TheMatrixRouteIsFirstFitAndCountsEveryAttempt) {
  // Row 0 reaches 3 and 7 (7 more similar): 0 merges with 3, and 7 stays free.
  for (int i = 0; i < 8; ++i) {
    // The background nodes lie far from AXIS, so row 0 can reach just n3 and n7. They may still
    // pair among themselves, which is why the checks look at the first entry and at n0+n7 rather
    // than at the whole list.
    std::vector<float> v = at_similarity(0.1, i);
    if (i == 0) v = AXIS;
    if (i == 3) v = at_similarity(0.95, 0.0);
    if (i == 7) v = at_similarity(0.99, 2.0);
    add("n" + std::to_string(i), "memory " + std::to_string(i), v);
  }
  auto agent = make_agent();
  // Every merge fails, yet n0 is not offered n7 afterwards: the first partner over the threshold
  // ends the row, whether or not the merge succeeds.
  agent->script = [](const NodePtr&, const NodePtr&, double) { return nullptr; };
  agent->_merge_similar_nodes();
  ASSERT_FALSE(agent->merges.empty());
  EXPECT_EQ(agent->merges[0], "n0+n3");
  EXPECT_EQ(std::count(agent->merges.begin(), agent->merges.end(), "n0+n7"), 0);

  // A refused merge uses up the limit.
  agent->merges.clear();
  agent->max_merges_per_cycle = 1;
  agent->_pairs_compared = 0;
  agent->_merge_similar_nodes();
  EXPECT_EQ(agent->merges, std::vector<std::string>{"n0+n3"});
  // Row 0 compares n1, n2 and n3, tries n3 and uses up the limit of one, so the pass stops after
  // three comparisons. The closing log line likewise counts the refused attempt as a merge.
  EXPECT_EQ(agent->_pairs_compared.load(), 3);
  EXPECT_TRUE(logged("DEBUG", "Consolidation merge cycle end: RSS=200 MB (delta=+0 MB), merges=1"));
}

TEST_F(MergeTest, ASimilarityEqualToTheThresholdMerges) {
  add("a", "the first memory", AXIS);
  add("b", "the second memory", at_similarity(0.93));
  // Runs the pair through the library's matrix function to get its single-precision cosine. A
  // literal 0.93 as threshold could land on either side of that rounded value.
  const auto matrix = embeddings::batch_pairwise_similarity({{1, 0, 0}, {at_similarity(0.93)[0], at_similarity(0.93)[1], at_similarity(0.93)[2]}});
  auto agent = make_agent();
  agent->merge_threshold = (static_cast<double>(matrix.at(0, 1)) + 1.0) / 2.0;
  agent->_merge_similar_nodes();
  EXPECT_EQ(agent->merges, std::vector<std::string>{"a+b"});
  EXPECT_EQ(agent->_nodes_merged.load(), 2);
  agent->merges.clear();
  // Moves the threshold up by the smallest step a double can take; 2.0 only gives the direction.
  // The same similarity now falls short, so the comparison includes equality and nothing below it.
  agent->merge_threshold = std::nextafter(agent->merge_threshold, 2.0);
  add("c", "the third memory", AXIS);
  add("d", "the fourth memory", at_similarity(0.93, 3.0));
  agent->_merge_similar_nodes();
  EXPECT_TRUE(agent->merges.empty());
}

TEST_F(MergeTest, TheDeepPassValidatesAgesAndCollectsSurvivors) {
  add("young1", "the first young memory", AXIS, 23);
  add("young2", "the second young memory", at_similarity(0.99), 23);
  auto agent = make_agent();
  agent->configure_mode(ConsolidationMode::DEEP);
  agent->_merge_similar_nodes();
  // The pair counts as compared although it is turned down: similarity comes first, and then the
  // age check rejects two nodes of 23 hours.
  EXPECT_EQ(agent->_pairs_compared.load(), 1);
  EXPECT_TRUE(agent->merges.empty());

  // At 25 hours it makes a valid pair with either young node, and as the longest content it
  // survives. One merge is possible, because the two young ones may not merge with each other.
  add("old", "an old memory, the longest of them all", at_similarity(0.995), 25);
  agent->_pairs_compared = 0;
  agent->_merge_similar_nodes();
  ASSERT_EQ(agent->merges.size(), 1U);
  ASSERT_EQ(agent->_deep_gamma_nodes.size(), 1U);
  // The deep pass gathers its survivors here rather than embedding them on the spot; the
  // concurrent test takes the list and re-embeds it in one batch.
  EXPECT_EQ(agent->_deep_gamma_nodes[0]->id, "old");
}

TEST_F(MergeTest, FewerThanTwoCandidatesAndTheCapAreReported) {
  auto agent = make_agent();
  add("only", "the only memory", AXIS);
  agent->_merge_similar_nodes();
  EXPECT_TRUE(logged("DEBUG", "Not enough candidates for merge consideration"));
  // The pass gives up on too few candidates before it reads the process size.
  EXPECT_EQ(rss_reads.load(), 0);
  EXPECT_EQ(agent->_attention_focused_count.load(), 0);

  // With "only" this makes 5001 nodes, one over the cap.
  for (int i = 0; i < 5000; ++i) add("m" + std::to_string(i), "memory " + std::to_string(i), at_similarity(0.5, i));
  // No merges allowed, so the pass shows its capping and its start line without doing the merging
  // work.
  agent->max_merges_per_cycle = 0;
  agent->_merge_similar_nodes();
  EXPECT_TRUE(logged("INFO", "Consolidation: capping candidates 5001 -> 5000 (RAM-bounded matmul)"));
  EXPECT_TRUE(logged("DEBUG", "Consolidation merge cycle start: RSS=200 MB, candidates=5000"));

  memory_low = true;
  // The start line of the earlier pass is still captured and would defeat the check that a stopped
  // pass does not log one.
  capture.clear();
  // Raised from zero again, so an empty merge list is the breaker's doing and not the limit's.
  agent->max_merges_per_cycle = 50;
  agent->_merge_similar_nodes();
  EXPECT_FALSE(logged("DEBUG", "Consolidation merge cycle start"));
  EXPECT_TRUE(agent->merges.empty());
}

TEST_F(MergeTest, ThePairsRouteRunsOverABuiltIndexFromFiveHundredCandidates) {
#if defined(__SANITIZE_THREAD__)
  // hnswlib's parallel insertion races inside the library (an unguarded
  // random engine, locks in varying order); the sanitizer would report it.
  GTEST_SKIP() << "builds the real index library";
#endif
  // Swapped in before make_agent(), because the settings copy the service pointer.
  service = embeddings::EmbeddingServicePeer::make_small(
      embeddings::EmbeddingProvider(std::make_shared<embeddings::MockEmbeddingProvider>(DIM)), 10);
  service->attach_graph(graph.get());
  // 500 points spread over the sphere (neighbours about 0.16 rad apart),
  // and p1 a hair from p0.
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 500; ++i) {
    // Steps y evenly from 0.998 down to -0.998, and r keeps every point on the unit sphere.
    // Neighbours 0.16 rad apart have a similarity of about 0.994, under the 0.999 used below, so
    // p0 and p1 are the one pair above it.
    const double y = 1.0 - 2.0 * (i + 0.5) / 500.0;
    const double r = std::sqrt(1.0 - y * y);
    const double phi = i * 2.399963229728653;
    std::vector<float> v = {static_cast<float>(r * std::cos(phi)), static_cast<float>(y),
                            static_cast<float>(r * std::sin(phi))};
    if (i == 1) {
      v = *nodes[0]->content_embedding;
      v[1] += 0.01F;
    }
    nodes.push_back(add("p" + std::to_string(i), "pooled memory " + std::to_string(i), v));
    // The index is built from this matrix, so each vector has to be in it before build() is
    // called.
    service->embedding_matrix().add(nodes.back()->id, *nodes.back()->content_embedding);
  }
  ASSERT_TRUE(service->ann_index().build(service->embedding_matrix()));
  ASSERT_TRUE(service->ann_index().is_usable());
  auto agent = make_agent();

  // A finding B and B finding A: one pair, from the first in order.
  const auto pairs = agent->_try_ann_pair_collection(nodes, 0.999);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 1U);
  EXPECT_EQ((*pairs)[0].node_a->id, "p0");
  EXPECT_EQ((*pairs)[0].node_b->id, "p1");
  // One candidate fewer, 499, and the route declines with no value at all. That differs from an
  // empty list, which means the index was asked and found nothing.
  EXPECT_FALSE(agent->_try_ann_pair_collection(std::vector<NodePtr>(nodes.begin(), nodes.end() - 1), 0.5));

  // An empty list: no matrix, nothing compared.
  agent->merge_threshold = 1.01;
  agent->_merge_similar_nodes();
  EXPECT_EQ(agent->_pairs_compared.load(), 0);
  EXPECT_TRUE(agent->merges.empty());
  EXPECT_TRUE(logged("DEBUG", "merges=0"));

  agent->merge_threshold = 0.999;
  agent->_merge_similar_nodes();
  // Only the pair the index returned is counted; the matrix would have gone through up to 124750
  // pairs for 500 candidates.
  EXPECT_EQ(agent->_pairs_compared.load(), 1);
  EXPECT_EQ(agent->merges, std::vector<std::string>{"p0+p1"});
}

TEST_F(MergeTest, AFocusedAllocatorOrdersAndCountsTheCandidates) {
  for (const auto& [id, domain] : std::vector<std::pair<std::string, std::string>>{
           {"play1", "play"}, {"bare", ""}, {"work1", "work"}, {"play2", "play"}}) {
    // All four lie within a similarity of 0.99 of one another, so the candidate order alone
    // decides which pair is tried first.
    auto node = make(id, "memory of " + id, at_similarity(0.99, static_cast<double>(id.size())));
    if (!domain.empty()) node->context.domain = {domain};
    add(node);
  }
  auto allocator = std::make_shared<testing::AllocatorPeer>(graph, bus);
  auto s = settings();
  s.attention_allocator = allocator;
  auto agent = make_agent(s);
  agent->script = [](const NodePtr&, const NodePtr&, double) { return nullptr; };

  // A context without focus: every relevance is 1.0, the order stays.
  agent->_merge_similar_nodes();
  EXPECT_EQ(agent->_attention_focused_count.load(), 4);
  ASSERT_FALSE(agent->merges.empty());
  EXPECT_EQ(agent->merges[0], "play1+bare");

  auto context = std::make_shared<AttentionContext>();
  context->urgency = AttentionUrgency::FOCUSED;
  // "work" outranks "play", and the node without a domain matches neither.
  context->focus_domains = {DomainFocus{"work", 0.9}, DomainFocus{"play", 0.4}};
  allocator->_install_context(context);
  agent->merges.clear();
  agent->_merge_similar_nodes();
  // The count is set anew by each pass: the three nodes with a matching domain, after four in the
  // pass before. The new order puts work1 first, followed by play1.
  EXPECT_EQ(agent->_attention_focused_count.load(), 3);
  ASSERT_FALSE(agent->merges.empty());
  EXPECT_EQ(agent->merges[0], "work1+play1");
}

TEST_F(MergeTest, DeepCandidatesAreOrderedByPriorityAndFilteredByAgeAndUse) {
  auto agent = make_agent();
  // The figure of 0.55 given below fits 0.5 * 0.5 for 84 hours out of a week of 168, 0.3 * 0.8 for
  // ten of fifty uses and 0.2 * 0.3 for a salience of 0.7. A higher salience thus lowers the
  // priority.
  auto worked = add("worked", "a memory 84 hours old", AXIS, 84);
  worked->temporal.access_count = 10;
  worked->salience.score = 0.7;
  auto oldest = add("oldest", "a memory two weeks old", AXIS, 24 * 14);
  oldest->temporal.access_count = 49;
  // The age limit includes its edge: exactly one hour is in, 59 minutes are out. The use limit
  // excludes its own: 49 accesses are in, 50 are out.
  add("hour", "exactly an hour old", AXIS, 1);
  add("minutes", "59 minutes old", AXIS, 59.0 / 60.0);
  auto used = add("used", "accessed fifty times", AXIS, 100);
  used->temporal.access_count = 50;
  const auto candidates = agent->_get_deep_candidates();
  std::vector<std::string> ids;
  for (const auto& node : candidates) ids.push_back(node->id);
  // oldest: 0.5 + 0.3 * 0.02 + 0.2 * 0.5 = 0.606; worked: 0.55; hour: ~0.40.
  EXPECT_EQ(ids, (std::vector<std::string>{"oldest", "worked", "hour"}));
  EXPECT_EQ(agent->_nodes_scanned.load(), 3);

  struct Case {
    double age_a, age_b;
    bool valid;
  };
  // One node of at least 24 hours is enough, so 24 with 1 passes and 23 with 23 does not.
  for (const Case& c : {Case{23, 25, true}, Case{23, 23, false}, Case{24, 1, true}}) {
    EXPECT_EQ(agent->_validate_deep_merge_pair(make("x", "x", AXIS, c.age_a), make("y", "y", AXIS, c.age_b)), c.valid)
        << c.age_a << " " << c.age_b;
  }
}

// ---- Flash merges -----------------------------------------------------------------

class FlashTest : public MergeTest {
 protected:
  std::shared_ptr<MergeAgent> agent;
  void SetUp() override {
    MergeTest::SetUp();
    agent = make_agent();
    // Cleared before start(), so the agent's own cycle cannot merge the test's nodes in the
    // background.
    agent->boot_gate().clear();  // the loop waits after setup
    ASSERT_TRUE(agent->start());
  }
  void TearDown() override {
    // The agent is stopped while the fixture's probes are still installed; its thread must not
    // outlive what the base TearDown replaces.
    agent->stop();
    MergeTest::TearDown();
  }
  void created(const std::string& id) {
    agent->_on_node_created_flash(events::Event(EventType::NODE_CREATED, Json{{"node_id", id}}));
  }
};

TEST_F(FlashTest, ANewNodeThatMayNotMergeIsLeftAlone) {
  // Shares its vector with every new node below. Each of them would find this partner, so an empty
  // merge list is due to the change made to the new node.
  add("existing", "an existing memory", AXIS);
  struct Case {
    const char* name;
    std::function<void(core::MemoryNode&)> change;
  };
  const std::vector<Case> cases = {
      {"pending", [](core::MemoryNode& n) { n.state = NodeState::PENDING; }},
      {"critical", [](core::MemoryNode& n) { n.sensitivity = "critical"; }},
      {"package", [](core::MemoryNode& n) { n.provenance.origin_type = core::OriginType::KNOWLEDGE_PACKAGE; }},
      {"speculation", [](core::MemoryNode& n) { n.epistemic.classification = EpistemicClassification::SPECULATION; }},
      {"consolidated", [](core::MemoryNode& n) { n.provenance.origin_type = core::OriginType::SYSTEM_CONSOLIDATED; }},
      {"no embedding", [](core::MemoryNode& n) { n.content_embedding.reset(); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = make("new" + std::to_string(round++), "a new memory", AXIS);
    c.change(*node);
    add(node);
    created(node->id);
  }
  // Events without a node id, with an empty one and with an id the graph does not hold must pass
  // without a merge and without an exception.
  agent->_on_node_created_flash(events::Event(EventType::NODE_CREATED, Json::object()));
  agent->_on_node_created_flash(events::Event(EventType::NODE_CREATED, Json{{"node_id", ""}}));
  created("unknown");
  EXPECT_TRUE(agent->merges.empty());
  EXPECT_TRUE(logged("DEBUG", "Flash merge: node new5 has no embedding"));
}

TEST_F(FlashTest, TheFirstCandidateWhoseMergeSucceedsIsTheOnlyMerge) {
  add("best", "the best candidate", at_similarity(0.99, 1.0));
  add("second", "the second candidate", at_similarity(0.95, 2.0));
  add("third", "the third candidate", at_similarity(0.92, 3.0));
  add("fresh", "a fresh memory", AXIS);
  // The nearest candidate fails, so the handler moves on to the second and stops there. "third" is
  // above the line as well but is not tried.
  agent->refuse = {"best"};
  created("fresh");
  EXPECT_EQ(agent->merges, (std::vector<std::string>{"best+fresh", "second+fresh"}));
  // Only the survivor of the merge that succeeded is embedded again. "second" survives because its
  // 20 characters outweigh the 14 of "fresh".
  EXPECT_EQ(agent->reembedded, std::vector<std::string>{"second"});
  EXPECT_EQ(held("fresh")->superseded_by, "second");
  EXPECT_TRUE(logged("INFO", "Flash merge: second + fresh -> second (sim=0.950)"));
}

TEST_F(FlashTest, CandidatesStopAtTheFirstBelowPointNine) {
  add("q", "the query", AXIS);
  // The small margin keeps the value above 0.9 after rounding to single precision.
  add("in", "just in", at_similarity(0.9 + 1e-6, 1.0));
  add("out", "just out", at_similarity(0.8999, 2.0));
  add("skipped", "inactive", at_similarity(0.95, 3.0))->state = NodeState::HISTORICAL;
  // Listed among the candidates even though it is critical: this step filters by state and
  // similarity and leaves sensitivity to later checks.
  add("critical", "a critical one", at_similarity(0.91, 4.0))->sensitivity = "critical";
  const auto candidates = agent->_get_flash_candidates(held("q"));
  std::vector<std::string> ids;
  for (const auto& [node, similarity] : candidates) ids.push_back(node->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"critical", "in"}));
  // Once stopped, the handler ignores events, although q has two candidates waiting.
  agent->stop();
  created("q");
  EXPECT_TRUE(agent->merges.empty());
}

// ---- The optimizer's increment ----------------------------------------------------

class CmoTest : public MergeTest {
 protected:
  std::shared_ptr<core::ChangeTracker> tracker = std::make_shared<core::ChangeTracker>();
  void SetUp() override {
    MergeTest::SetUp();
    std::lock_guard guard(graph->access_mutex());
    // Set while the graph is still empty, so each node a test adds or updates is seen by the
    // tracker.
    graph->set_change_tracker(tracker);
  }
  void touch(const std::string& id) {
    std::lock_guard guard(graph->access_mutex());
    // Writes the record back unchanged, which is enough to mark the id as dirty for the next tick.
    graph->update_node(graph->get_node(id));
  }
};

TEST_F(CmoTest, EveryTickSaysWhyItEnded) {
  auto no_service = make_agent(settings(false));
  EXPECT_EQ(no_service->run_cmo_increment()["reason"], "no_embedding_service");
  // The missing service is noticed before the tick registers with the tracker, so no change list
  // builds up for an agent that cannot use it.
  EXPECT_FALSE(tracker->is_registered("cmo"));

  auto agent = make_agent();
  add("young", "a young memory", AXIS, 1);
  // The first tick registers the consumer "cmo". "young" was added before that, so the tick has
  // nothing to look at, and other tests run one tick up front for the same reason.
  Json tick = agent->run_cmo_increment();
  std::vector<std::string> keys;
  for (auto it = tick.begin(); it != tick.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dirty", "candidates", "merges", "skipped_overflow", "ram_skipped", "reason"}));
  EXPECT_EQ(tick["reason"], "idle_clean");

  add("spec", "a speculation", AXIS)->epistemic.classification = EpistemicClassification::SPECULATION;
  tick = agent->run_cmo_increment();
  EXPECT_EQ(tick["reason"], "no_mergeable_dirty");
  EXPECT_EQ(tick["dirty"], 1);

  add("young2", "another young memory", at_similarity(0.99), 1);
  // Only young2 is dirty, since earlier ticks drained the rest. It finds "young" as a partner, but
  // both are an hour old and the pair is too young to merge.
  tick = agent->run_cmo_increment();
  EXPECT_EQ(tick["reason"], "ok");  // both young: no merge
  EXPECT_EQ(tick["merges"], 0);
  EXPECT_EQ(tick["candidates"], 1);

  memory_low = true;
  touch("young");
  tick = agent->run_cmo_increment();
  EXPECT_EQ(tick["reason"], "ram_breaker");
  EXPECT_EQ(tick["ram_skipped"], true);
  EXPECT_EQ(tick["dirty"], 1);
  memory_low = false;
  // The tick stopped by the breaker had already drained its ids, and they do not come back once
  // memory recovers.
  EXPECT_EQ(agent->run_cmo_increment()["reason"], "idle_clean");  // drained ids are gone

  std::lock_guard guard(graph->access_mutex());
  graph->set_change_tracker(nullptr);
  EXPECT_EQ(agent->run_cmo_increment()["reason"], "no_change_tracker");
}

TEST_F(CmoTest, ATickExaminesAtMostTwoHundredIds) {
  auto agent = make_agent();
  agent->run_cmo_increment();
  for (int i = 0; i < 250; ++i) {
    // Nodes without a vector cannot merge, so the tick ends after its filter and the figures show
    // just the cap: 250 dirty, 200 examined, 50 left over.
    add("d" + std::to_string(i), "memory " + std::to_string(i), std::nullopt);
  }
  const Json tick = agent->run_cmo_increment();
  EXPECT_EQ(tick["dirty"], 250);
  EXPECT_EQ(tick["skipped_overflow"], 50);
  EXPECT_EQ(tick["reason"], "no_mergeable_dirty");
  EXPECT_TRUE(logged("INFO", "CMO: dirty set 250 > cap 200; processing 200 this tick, 50 deferred to the sleep-cycle full deep pass"));
}

TEST_F(CmoTest, ThePartnerIsTheBestMergeableOfTheEightNearest) {
  auto agent = make_agent();
  auto anchor = add("anchor", "the anchor", AXIS);
  add("close-critical", "closest but critical", at_similarity(0.99, 1.0))->sensitivity = "critical";
  add("merged", "already merged", at_similarity(0.98, 2.0));
  add("at", "at the line", at_similarity(0.87 + 1e-6, 3.0));
  // The closest node is critical and the next is in the set of already merged ids, so the choice
  // falls on the third, just above 0.87.
  auto [partner, similarity] = agent->_find_cmo_partner(anchor, {"merged"});
  ASSERT_TRUE(partner);
  EXPECT_EQ(partner->id, "at");

  // Moves the partner just below the line. With "later" lower still, nothing qualifies.
  held("at")->content_embedding = at_similarity(0.8699, 3.0);
  add("later", "mergeable but lower", at_similarity(0.86, 4.0));
  EXPECT_FALSE(agent->_find_cmo_partner(anchor, {"merged"}).first);

  // A mergeable node ranked ninth is never seen.
  auto anchor2 = add("anchor2", "the second anchor", std::vector<float>{0.0F, 0.0F, 1.0F});
  for (int i = 0; i < 8; ++i) {
    add("crit" + std::to_string(i), "critical " + std::to_string(i),
        std::vector<float>{0.01F * static_cast<float>(i), 0.0F, 1.0F})->sensitivity = "critical";
  }
  // Its similarity to anchor2 is about 0.99, well above the line. It is missed because eight
  // critical nodes are nearer and the search looks no further than those.
  add("ninth", "ninth", std::vector<float>{0.2F, 0.0F, 1.0F});
  EXPECT_FALSE(agent->_find_cmo_partner(anchor2, {}).first);

  struct Case {
    const char* name;
    std::function<void(core::MemoryNode&)> change;
    bool mergeable;
  };
  // The accessibility floor includes its edge: 0.1 may merge and 0.0999 may not.
  for (const Case& c : std::vector<Case>{
           {"plain", [](core::MemoryNode&) {}, true},
           {"at the floor", [](core::MemoryNode& n) { n.accessibility = 0.1; }, true},
           {"below the floor", [](core::MemoryNode& n) { n.accessibility = 0.0999; }, false},
           {"historical", [](core::MemoryNode& n) { n.state = NodeState::HISTORICAL; }, false},
           {"no vector", [](core::MemoryNode& n) { n.content_embedding.reset(); }, false},
           {"package", [](core::MemoryNode& n) { n.provenance.origin_type = core::OriginType::KNOWLEDGE_PACKAGE; }, false}}) {
    auto node = make("m", "m", AXIS);
    c.change(*node);
    EXPECT_EQ(agent->_is_cmo_mergeable(*node), c.mergeable) << c.name;
  }
}

TEST_F(CmoTest, MergesAreCappedStoppedAndTheirSurvivorsReembedded) {
  auto agent = make_agent();
  agent->run_cmo_increment();
  // Mutual anchors: one merge.
  add("m1", "the first of a mutual pair", AXIS, 1);
  // Both nodes are dirty and each is the other's best partner. After the first merge the pair is
  // used up, so the second anchor does not merge it again. At 48 hours this node also makes the
  // pair old enough.
  add("m2", "the second of a pair", at_similarity(0.99), 48);
  Json tick = agent->run_cmo_increment();
  EXPECT_EQ(tick["merges"], 1);
  EXPECT_EQ(agent->merges.size(), 1U);
  EXPECT_EQ(agent->reembedded, std::vector<std::string>{"m1"});
  EXPECT_TRUE(logged("INFO", "CMO: 1 merge(s) over 2 dirty candidate(s) (threshold=0.87)"));
  // Embedding the survivor marks it dirty again. Draining that here keeps it out of the counts
  // that follow.
  agent->run_cmo_increment();  // the re-embedded survivor

  // 30 separate pairs, scripted: the cap stops at 20.
  agent->merges.clear();
  agent->reembedded.clear();
  for (int i = 0; i < 30; ++i) {
    // Pairs sit 0.1 rad apart on a circle, and the two nodes of a pair share one vector, so each
    // finds its twin first. The real engine would refuse equal vectors over different texts, which
    // is why the merges are scripted.
    const std::vector<float> base = {0.0F, std::cos(0.1F * static_cast<float>(i)), std::sin(0.1F * static_cast<float>(i))};
    add("pa" + std::to_string(i), "pair a " + std::to_string(i), base, 48);
    add("pb" + std::to_string(i), "pair b " + std::to_string(i), base, 48);
  }
  // The partner comes first and the dirty anchor second. Returning the partner reports success
  // without changing a record.
  agent->script = [](const NodePtr& partner, const NodePtr&, double) { return partner; };
  tick = agent->run_cmo_increment();
  EXPECT_EQ(tick["merges"], 20);
  EXPECT_EQ(agent->reembedded.size(), 20U);

  // A stop after three merges: the three survivors are still re-embedded.
  agent->merges.clear();
  agent->reembedded.clear();
  for (int i = 0; i < 30; ++i) touch("pa" + std::to_string(i));
  EventFlag stop;
  agent->after_merge = [&] {
    // Set from inside the third merge. The tick checks the flag between merges, so a fourth is not
    // begun, while the three survivors already made still get their vectors.
    if (agent->merges.size() == 3) stop.set();
  };
  tick = agent->run_cmo_increment(&stop);
  EXPECT_EQ(tick["merges"], 3);
  EXPECT_EQ(tick["reason"], "ok");
  EXPECT_EQ(agent->reembedded.size(), 3U);
  EXPECT_TRUE(logged("INFO", "CMO: interrupted by shutdown (3 merges done)"));
}

// ---- Re-embedding and the graph mutex ---------------------------------------------

// A provider that notes every embedding made while another thread cannot
// take the graph mutex (so, in these single-threaded tests, while the
// calling thread holds it).
class RecordingProvider {
 public:
  // Keeps a reference, so the mutex, and with it the graph, must outlive the provider.
  explicit RecordingProvider(SharedRecursiveMutex& mutex) : _mutex(mutex) {}
  int dimension() const { return DIM; }
  std::string model_name() const { return "recording"; }
  embeddings::Embedding embed(const std::string& text) {
    note();
    return _mock.embed(text);
  }
  // A batch counts as one call, however many texts it holds.
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) {
    note();
    return _mock.embed_batch(texts);
  }
  std::atomic<int> calls{0};
  std::atomic<int> under_mutex{0};

 private:
  void note() {
    ++calls;
    bool free = false;
    // The attempt has to come from another thread. The mutex is recursive, so the calling thread
    // could take it again even while holding it and the test would see nothing. The join comes
    // before `free` is read, which makes the plain bool sufficient.
    std::thread probe([&] {
      free = _mutex.try_lock();
      if (free) _mutex.unlock();
    });
    probe.join();
    if (!free) ++under_mutex;
  }
  SharedRecursiveMutex& _mutex;
  embeddings::MockEmbeddingProvider _mock{DIM};
};

TEST_F(MergeTest, SurvivorsAreReembeddedWithoutTheGraphMutex) {
  auto provider = std::make_shared<RecordingProvider>(graph->access_mutex());
  service = std::make_shared<embeddings::EmbeddingService>(embeddings::EmbeddingProvider(provider));
  service->attach_graph(graph.get());
  auto agent = make_agent();
  auto one = add("one", "the first survivor", AXIS);
  auto two = add("two", "the second survivor", AXIS);
  auto critical = add("critical", "a critical survivor", AXIS);
  critical->sensitivity = "critical";
  auto gone = make("gone", "a survivor the graph does not hold", AXIS);

  agent->_reembed_node(one);
  EXPECT_TRUE(one->content_embedding);
  // A changed vector proves that the text really was embedded again. The matrix has to hold the
  // node too, or later searches would miss it.
  EXPECT_NE(*one->content_embedding, AXIS);
  EXPECT_TRUE(service->embedding_matrix().has("one"));
  // Two of three: the critical node counts as handled because its vector is cleared rather than
  // made anew, and the node missing from the graph is skipped.
  EXPECT_EQ(agent->_reembed_batch({two, critical, gone}), 2);
  EXPECT_TRUE(two->content_embedding);
  EXPECT_FALSE(critical->content_embedding);
  EXPECT_TRUE(logged("DEBUG", "Reembed skipped: node gone not in graph (DEDUP-rejected gamma)"));
  // The single form throws for an unknown node, while the batch form logs and goes on, so one
  // missing survivor does not cost the others their vectors.
  EXPECT_THROW(agent->_reembed_node(gone), core::NotFoundError);
  EXPECT_EQ(agent->_reembed_batch({}), 0);
  // Guards the check below, which would hold trivially if the provider had not been called.
  EXPECT_GE(provider->calls.load(), 3);
  EXPECT_EQ(provider->under_mutex.load(), 0);

  auto no_service = make_agent(settings(false));
  auto three = add("three", "untouched", AXIS);
  // Without a service re-embedding does nothing and leaves the old vector in place; the batch form
  // reports zero.
  no_service->_reembed_node(three);
  EXPECT_EQ(three->content_embedding, AXIS);
  EXPECT_EQ(no_service->_reembed_batch({three}), 0);
}

// ---- Prefix-only evidence ---------------------------------------------------------

TEST_F(MergeTest, LongContentsAreCountedAsPrefixOnlyEvidence) {
  auto agent = make_agent();
  struct Case {
    std::string a, b;
    std::int64_t counted;
  };
  // Long texts with no word in common, so the logged token overlap comes out as exactly 0.000.
  const std::string words_a = [] {
    std::string s;
    while (s.size() < 5000) s += "alpha ";
    return s;
  }();
  const std::string words_b = [] {
    std::string s;
    while (s.size() < 5000) s += "beta ";
    return s;
  }();
  // One long side is enough: 1000 characters are read in full, 1001 are not. The third text mixes
  // 500 ASCII characters with one two-byte letter and stays well under the line.
  for (const Case& c : {Case{text(1000), text(40), 0}, Case{text(1001), text(40), 1},
                        Case{std::string(1001 / 2, 'x') + "\xc3\xa9", text(10), 0}, Case{words_a, words_b, 1}}) {
    // The counter runs on through all cases, so each is judged by the difference it makes.
    const auto before = agent->_merges_on_prefix_evidence.load();
    core::MemoryNode a, b;
    a.content = c.a;
    b.content = c.b;
    agent->_note_prefix_only_evidence(a, b);
    EXPECT_EQ(agent->_merges_on_prefix_evidence.load() - before, c.counted);
  }
  EXPECT_TRUE(logged("DEBUG", "full-content token overlap 0.000 (embedder reads ~1000 chars)"));
}

// ---- Merges on several threads at once --------------------------------------------

// A deep pass on one thread, flash merges of new near-duplicates on four
// bus threads, optimizer ticks on another and a reader under the graph
// mutex: afterwards every retired node points at a node that exists, no
// supersession chain loops, and the counters agree with the events.
TEST(ConcurrentMergeTest, MergesOnManyThreadsLeaveSoundSupersessionChains) {
  constexpr int dim = 16;
  constexpr int base_nodes = 2000;
  constexpr int new_nodes = 200;
  FakeClock clock;
  auto bus = std::make_shared<events::EventBus>(4, true, 1000000);
  // The graph gets the bus here, so nodes added by the writer raise the events that start the
  // flash merges.
  auto graph = std::make_shared<core::MemoryGraph>(bus);
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  auto service = std::make_shared<embeddings::EmbeddingService>(
      embeddings::EmbeddingProvider(std::make_shared<embeddings::MockEmbeddingProvider>(dim)));
  service->attach_graph(graph.get());
  consolidation::RamBreakerProbes probes;
  probes.available_bytes = []() -> std::optional<std::int64_t> { return std::int64_t{64} << 30; };
  probes.total_bytes = []() -> std::optional<std::int64_t> { return std::int64_t{128} << 30; };
  probes.process_rss_bytes = []() -> std::optional<std::int64_t> { return std::int64_t{200} << 20; };
  consolidation::install_ram_breaker_probes(std::move(probes));

  // 100 groups of near-duplicates, two days old.
  std::mt19937_64 gen(5);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(100, std::vector<float>(dim));
  for (auto& centre : centres) {
    for (float& x : centre) x = normal(gen);
  }
  // Draws from the shared generator, which has no lock. The main thread uses it before the threads
  // start, and after that only the writer does.
  const auto near = [&](int group) {
    std::vector<float> v = centres[static_cast<std::size_t>(group)];
    for (float& x : v) x += 0.05F * normal(gen);
    return v;
  };
  {
    std::lock_guard guard(graph->access_mutex());
    for (int i = 0; i < base_nodes; ++i) {
      // Zero to six added plus signs vary the lengths, so which node of a pair survives is not
      // settled by its position.
      auto node = vorna::testing::make_node("base" + std::to_string(i),
                                            "base memory " + std::to_string(i) + std::string(i % 7, '+'));
      node->content_embedding = near(i % 100);
      node->temporal.created_at = clock.now().plus_seconds(-48 * 3600.0);
      // The base nodes raise no created event, so flash_done counts the writer's 200 nodes and
      // nothing else.
      graph->add_node(node, true, /*emit_created=*/false);
    }
  }
  ConsolidationSettings settings;
  // Nothing draws on the fixture here: this test stands alone, so clock, service, tracker and
  // probes are its own.
  settings.clock = &clock;
  settings.embedding_service = service;
  auto agent = std::make_shared<MergeAgent>(graph, bus, settings);
  agent->configure_mode(ConsolidationMode::DEEP);
  agent->boot_gate().clear();
  ASSERT_TRUE(agent->start());
  agent->setup();  // the flash subscription, made once
  // Registered before the threads start, so the optimizer's first tick already sees the writer's
  // nodes as changes.
  agent->run_cmo_increment();  // registers "cmo"

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // The pause lies outside the lock and gives the merging threads a chance at the mutex.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard guard(graph->access_mutex());
      std::size_t total = 0;
      for (const auto& node : graph->all_nodes()) {
        // Touches the contents, vectors and successor ids that merges rewrite. A write made
        // without the graph mutex would collide with these reads, which a thread sanitizer can
        // report.
        total += node->content.size() + (node->content_embedding ? node->content_embedding->size() : 0);
        if (node->superseded_by) total += node->superseded_by->size();
      }
      EXPECT_GT(total, 0U);
    }
  });
  std::thread deep([&] {
    agent->_merge_similar_nodes();
    std::vector<NodePtr> survivors;
    {
      // Flash and optimizer merges share the engine, so the list is taken under its mutex. The
      // swap keeps that hold short, and the slow embedding follows with the lock released.
      std::lock_guard guard(agent->merge_mutex());
      survivors.swap(agent->_deep_gamma_nodes);
    }
    agent->_reembed_batch(survivors);
  });
  std::thread optimizer([&] {
    for (int tick = 0; tick < 5; ++tick) agent->run_cmo_increment();
  });
  std::thread writer([&] {
    for (int i = 0; i < new_nodes; ++i) {
      auto node = vorna::testing::make_node("new" + std::to_string(i), "new memory " + std::to_string(i));
      // The vector is made before the lock is taken, which keeps the writer's hold on the graph
      // down to the insertion.
      node->content_embedding = near(i % 100);
      std::lock_guard guard(graph->access_mutex());
      graph->add_node(node, true);
    }
  });
  writer.join();
  deep.join();
  optimizer.join();
  // Joining the writer does not mean its events have been handled. The loop waits up to 12000 * 10
  // ms, two minutes, and the check after it turns a timeout into a failure.
  for (int wait = 0; wait < 12000 && agent->flash_done < new_nodes; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(agent->flash_done.load(), new_nodes);
  // Must come before the join, since the reader loops until it sees this flag.
  done = true;
  reader.join();
  agent->stop();
  consolidation::install_ram_breaker_probes(consolidation::proc_ram_breaker_probes());

  std::lock_guard guard(graph->access_mutex());
  std::int64_t historical = 0;
  for (const auto& node : graph->all_nodes()) {
    if (node->state != NodeState::HISTORICAL) continue;
    ++historical;
    ASSERT_TRUE(node->superseded_by) << node->id;
    ASSERT_TRUE(graph->has_node(*node->superseded_by)) << node->id;
    // Follows the chain from each retired node to the first one that is not retired. Each id goes
    // into `seen`, so a loop shows up as an insertion that fails instead of a walk without end.
    std::set<std::string> seen{node->id};
    std::string at = *node->superseded_by;
    while (true) {
      ASSERT_TRUE(seen.insert(at).second) << "a supersession cycle through " << at;
      const NodePtr next = graph->get_node_thin(at);
      ASSERT_TRUE(next);
      if (next->state != NodeState::HISTORICAL) break;
      at = *next->superseded_by;
    }
  }
  // The limit is given explicitly and lies far above the number of merges possible here, so the
  // count covers all of them.
  const auto merged_events = static_cast<std::int64_t>(bus->get_history(EventType::NODES_MERGED, 1000000).size());
  EXPECT_GT(merged_events, 0);
  // Each merge adds two to the counter, publishes one event and retires one node. A merge counted
  // twice, or a node retired by two merges at once, would break one of these two equalities.
  EXPECT_EQ(agent->_nodes_merged.load(), 2 * merged_events);
  EXPECT_EQ(historical, merged_events);
}

}  // namespace
}  // namespace vorna::agents
