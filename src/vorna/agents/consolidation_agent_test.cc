/*
 * Checks the consolidation agent pass by pass and as a whole cycle, against a real graph, event
 * bus and log. A test fills the fixture's graph, builds an agent over that graph and bus, then
 * runs either one pass through a run_ method or a full cycle through process(). Results are read
 * back from three places: the graph, the bus history and the captured log lines. Time and
 * randomness come from a fake clock and a seeded generator that the fixture owns and the agents
 * point to. The graph must be in its final form before the agent is built, because the agent keeps
 * the graph it was given.
 */
#include "vorna/agents/consolidation_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/agents/attention_allocator.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"
#include "vorna/core/change_tracker.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/policy.h"
#include "vorna/core/workspace.h"
#include "vorna/events/bus.h"
#include "vorna/events/types.h"

namespace vorna::agents {
namespace {

using core::EpistemicClassification;
using core::NodeState;
using events::EventType;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// Has to equal the name the agent logs under, because lines() drops records of other loggers. With
// a wrong name the checks for a missing line would pass without proving anything.
constexpr const char* LOGGER = "vorna.events.consolidation_agent";

// The agent with its protected members open; the passes that tests replace
// count their calls and may fail.
class TestAgent : public ConsolidationAgent {
 public:
  using ConsolidationAgent::ConsolidationAgent;
  using ConsolidationAgent::_calculate_similarity;
  using ConsolidationAgent::_compute_consolidation_volume;
  using ConsolidationAgent::_compute_diversity_ratio;
  using ConsolidationAgent::_compute_understanding_from_consolidation;
  using ConsolidationAgent::_consolidation_immune_reason;
  using ConsolidationAgent::_contract_gauges;
  using ConsolidationAgent::_contract_observe;
  using ConsolidationAgent::_cycle_dirty_ids;
  using ConsolidationAgent::_cycle_is_incremental;
  using ConsolidationAgent::_edges_structural_updated;
  using ConsolidationAgent::_get_merge_candidates;
  using ConsolidationAgent::_merge_largest_product_bytes;
  using ConsolidationAgent::_merge_product_not_inherited;
  using ConsolidationAgent::_merge_stored_bytes_added;
  using ConsolidationAgent::_merges_into_oversize_survivor;
  using ConsolidationAgent::_merges_skipped_oversize;
  using ConsolidationAgent::_nodes_merged;
  using ConsolidationAgent::_nodes_scanned;
  using ConsolidationAgent::_should_continue_consolidating;
  using ConsolidationAgent::_stop_event;
  using ConsolidationAgent::_update_structural_weights;
  using ConsolidationAgent::_compose_promotion_assessment;
  using ConsolidationAgent::_count_supporting_edges;
  using ConsolidationAgent::_nodes_promoted;
  using ConsolidationAgent::_should_promote;

  // The qualified call skips virtual dispatch, so the real pass runs even though the override
  // below merely notes its name. The run_ methods leave `calls` untouched for the same reason.
  void run_corroboration() { ConsolidationAgent::_detect_corroboration(); }
  using ConsolidationAgent::_corroboration_edges_emitted;
  void run_clusters() { ConsolidationAgent::_pattern_cluster_extraction(); }
  using ConsolidationAgent::_pattern_clustered_ids;
  using ConsolidationAgent::_pattern_clusters_extracted;
  using ConsolidationAgent::_pattern_clusters_this_session;
  void run_promotion() { ConsolidationAgent::_promote_validated_assumptions(); }

  // Merges the pass scripts: each adds 2 to the merged nodes and observes
  // a survivor of `survivor_bytes`.
  int scripted_merges = 0;
  // The bound on the largest survivor is 999999, so the default of 100 keeps a scripted cycle
  // within the merge invariants unless a test raises it.
  double survivor_bytes = 100;
  // When set, the structural pass throws a runtime_error with this text, after noting its call and
  // before any weight moves.
  std::optional<std::string> structural_failure;
  // Names of the replaced passes in the order the cycle reached them, which is how the cycle tests
  // check order and skipped passes.
  std::vector<std::string> calls;

  // One merge as the merge engine makes it: counters and gauges under the
  // merge lock, as a whole.
  void scripted_merge(double bytes) {
    // The lock spans the counter and the three gauges, so a cycle that opens or closes its window
    // under the same mutex sees the merge entirely or not at all.
    std::lock_guard guard(_merge_mutex);
    // One merge counts as two nodes, here and in the scripted pass. A cycle of three merges
    // therefore reports nodes_merged 6, while its log line speaks of 3 merges.
    _nodes_merged.fetch_add(2);
    _contract_observe("merge_stored_bytes_added", 0);
    _contract_observe("merge_largest_product_bytes", bytes);
    _contract_observe("merge_product_not_inherited", 0);
    // Also serves as a sign of life: the concurrency test waits on the learning monitor's size to
    // know that merges are happening.
    record_consolidation_progress("merge", true, Json{{"similarity", 0.93}});
  }
  // Runs inside the merge pass, before the scripted merges, and so within the window whose merges
  // the cycle counts. When empty it is skipped.
  std::function<void()> during_merge_pass;

  // Going through the override would add "structural" to the calls and honour structural_failure;
  // this runs the base pass alone.
  void run_structural() { ConsolidationAgent::_update_structural_weights(); }

 protected:
  // Stands in for the search and merging of similar nodes: it moves the counter and gauges as that
  // many merges would, without touching the graph. This lets the cycle tests fix the number of
  // merges exactly.
  void _merge_similar_nodes() override {
    calls.push_back("merge");
    if (during_merge_pass) during_merge_pass();
    for (int i = 0; i < scripted_merges; ++i) {
      _nodes_merged.fetch_add(2);
      _contract_observe("merge_stored_bytes_added", 0);
      _contract_observe("merge_largest_product_bytes", survivor_bytes);
      _contract_observe("merge_product_not_inherited", 0);
      std::lock_guard guard(_merge_mutex);
      // Each scripted merge leaves one survivor in this list. In deep mode the cycle passes the
      // list to _reembed_batch, so three merges show up as the call "reembed 3".
      _deep_gamma_nodes.push_back(vorna::testing::make_node("gamma" + std::to_string(i)));
    }
  }
  // Claims success for the whole batch. The returned count is the one the cycle prints in its
  // "re-embedded" line.
  std::int64_t _reembed_batch(const std::vector<NodePtr>& nodes) override {
    calls.push_back("reembed " + std::to_string(nodes.size()));
    return static_cast<std::int64_t>(nodes.size());
  }
  // This and the next two overrides do nothing but note their turn, so a cycle test sees the order
  // of the passes without their effects on the graph.
  void _detect_corroboration() override { calls.push_back("corroboration"); }
  void _promote_validated_assumptions() override { calls.push_back("promotion"); }
  void _pattern_cluster_extraction() override { calls.push_back("clusters"); }
  // Unlike the other replaced passes this one goes on to the real work, so a full cycle still
  // moves edge weights. The call is noted first, which keeps a failing pass visible in `calls`.
  void _update_structural_weights() override {
    calls.push_back("structural");
    if (structural_failure) throw std::runtime_error(*structural_failure);
    ConsolidationAgent::_update_structural_weights();
  }
};

// Shared ground for the tests. The agents hold raw pointers to `clock` and `random`, so no agent
// may outlive the fixture; the tests keep their agents as locals, which are gone before it is
// destroyed.
class ConsolidationTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // The fixed seed makes sampling repeatable. The agents of a test share this one generator, so a
  // test can tell from its state whether anything was drawn.
  std::mt19937_64 random{7};
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  // Gathers records over the whole test. Where cases run in a loop and a later one expects a line
  // to be missing, clear() has to come between them.
  LogCapture capture;

  // Many expected lines are at debug level and would be filtered out at info. The logger is found
  // by name and outlives the fixture, so TearDown puts the level back for the tests that follow.
  void SetUp() override { get_logger(LOGGER)->set_level(spdlog::level::debug); }
  void TearDown() override { get_logger(LOGGER)->set_level(spdlog::level::info); }

  // Returns a fresh copy each time, so a test can change fields for one agent without affecting
  // the next. The two pointers are what tie an agent to the fake time and the seeded generator.
  ConsolidationSettings settings() {
    ConsolidationSettings s;
    s.clock = &clock;
    s.random = &random;
    return s;
  }
  // Uses whatever `graph` points to at this moment. A test that swaps the graph for a new one must
  // do so before calling this, or the agent works on the old one.
  std::shared_ptr<TestAgent> make_agent(ConsolidationSettings s) {
    return std::make_shared<TestAgent>(graph, bus, std::move(s));
  }
  std::shared_ptr<TestAgent> make_agent() { return make_agent(settings()); }

  // Puts a node straight into the fixture's graph, taking the access mutex itself. Without an
  // embedding the node counts for the volume but gives the diversity measure nothing to compare.
  NodePtr add(const std::string& id, NodeState state = NodeState::ACTIVE,
              EpistemicClassification kind = EpistemicClassification::PENDING,
              std::optional<std::vector<float>> embedding = std::nullopt) {
    // The id is part of the text so that no two nodes share their content; a node the graph
    // refuses fails the test at the add_node check.
    auto node = vorna::testing::make_node(id, "memory number " + id + " of the consolidation tests", state);
    node->epistemic.classification = kind;
    node->content_embedding = std::move(embedding);
    std::lock_guard guard(graph->access_mutex());
    EXPECT_TRUE(graph->add_node(node));
    return node;
  }
  // Sets both weights before the edge enters the graph. The structural pass moves `structural`
  // towards `current`, so a test chooses the gap between them here.
  std::shared_ptr<core::MemoryEdge> link(const std::string& id, const std::string& a, const std::string& b,
                                         double current, double structural) {
    auto edge = vorna::testing::make_edge(id, a, b);
    edge->weight.current = current;
    edge->weight.structural = structural;
    std::lock_guard guard(graph->access_mutex());
    graph->add_edge(edge);
    return edge;
  }
  // The history is in order of publication, and tests use back() for the latest event of a type.
  std::vector<events::Event> published(EventType type) { return bus->get_history(type); }
  // Keeps the agent's own records at exactly the given level, in the order they were logged. A
  // warning is not found by asking for "INFO".
  std::vector<std::string> lines(const std::string& level) {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.logger == LOGGER && record.level == level) out.push_back(record.message);
    }
    return out;
  }
  // Compares the whole line, so the wording and the number format are part of what is checked.
  // Tests that care about a prefix or a fragment go through lines() instead.
  bool logged(const std::string& level, const std::string& text) {
    for (const auto& line : lines(level)) {
      if (line == text) return true;
    }
    return false;
  }
};

// A unit vector at `degrees` in the plane of the first two axes.
std::vector<float> at_angle(double degrees) {
  // The angle between two such vectors is the difference of their degrees, which makes
  // similarities easy to choose: 0 and 90 have cosine 0 and similarity (0 + 1) / 2 = 0.5.
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0F};
}

// ---- Construction and modes ------------------------------------------------------

TEST_F(ConsolidationTest, AFreshAgentHasItsDefaultsAndTheStandardTarget) {
  // Built without settings on purpose, since settings() would replace the clock and generator and
  // the check is about untouched defaults.
  auto agent = std::make_shared<TestAgent>(graph, bus);
  EXPECT_EQ(agent->name, "consolidation");
  EXPECT_EQ(agent->interval(), 3600.0);
  EXPECT_EQ(agent->merge_threshold, 0.92);
  EXPECT_EQ(agent->max_merges_per_cycle, 50);
  EXPECT_EQ(agent->min_accessibility, 0.1);
  EXPECT_EQ(agent->mode(), ConsolidationMode::STANDARD);
  EXPECT_EQ(agent->consolidation_target.calculate(), 0.75);
  EXPECT_EQ(agent->repr(), "ConsolidationAgent(running=False, merge_threshold=0.92, max_merges=50)");
  EXPECT_EQ(agent->PROMOTION_SCORE_THRESHOLD, 0.6);
  EXPECT_EQ(agent->CORROBORATION_MAX_CANDIDATES, 800);
  // A missing graph is refused in the constructor and not at the first cycle.
  EXPECT_THROW(TestAgent(nullptr, bus), InvalidValueError);

  // The entries are checked by index, so their order counts as well as their content; adding or
  // moving an invariant has to be reflected here.
  const auto& invariants = consolidation::MERGE_INVARIANTS();
  ASSERT_EQ(invariants.size(), 3U);
  EXPECT_EQ(invariants[0].name(), "merge_product_not_inherited");
  EXPECT_EQ(invariants[1].name(), "merge_largest_product_bytes");
  EXPECT_EQ(invariants[1].bound(), 999999);
  // With "max" the cycle is judged by its largest survivor, so one oversize merge among many small
  // ones still breaks the bound.
  EXPECT_EQ(invariants[1].reduce(), "max");
  EXPECT_EQ(invariants[2].name(), "merge_stored_bytes_added");
  EXPECT_TRUE(invariants[0].breach().starts_with("S1480: 66x in six cycles"));
  EXPECT_TRUE(invariants[2].hurts().ends_with("54 readings, all +0, zero variance."));
}

TEST_F(ConsolidationTest, AnEmptyRegistryIsReplacedAndOneWithAKindIsKept) {
  // The least a policy can be: it gives no decay rate and does nothing on consolidation. It exists
  // to give a registry one kind, which is what separates the two cases.
  class NoPolicy : public core::SpecPolicy {
   public:
    std::optional<double> decay_rate(const core::MemoryNode&, double) override { return std::nullopt; }
    void on_consolidate(core::MemoryNode&, const std::vector<core::NodePtr>&) override {}
  };
  auto empty = std::make_shared<core::PolicyRegistry>();
  auto s = settings();
  s.spec_policies = empty;
  auto agent = make_agent(s);
  // Compares pointers, not contents. The replacement is empty as well, so the size alone could not
  // show that a different registry is in use.
  EXPECT_NE(agent->spec_policies(), empty);
  EXPECT_EQ(agent->spec_policies()->size(), 0U);

  auto one = std::make_shared<core::PolicyRegistry>();
  one->register_policy("goal", std::make_shared<NoPolicy>());
  s.spec_policies = one;
  // make_agent takes the settings by value, so `s` is still intact here and the agent must hold
  // the very registry that was passed in.
  EXPECT_EQ(make_agent(s)->spec_policies(), one);
  EXPECT_NE(make_agent()->spec_policies(), nullptr);
}

// The active values are a snapshot taken by configure_mode and are separate from the
// merge_threshold field. Flash mode sets 0.9 and 2 as the active pair and leaves the field at
// 0.92.
TEST_F(ConsolidationTest, ConfigureModeRecordsTheModesNominalSettingsAtTheTimeOfTheCall) {
  auto agent = make_agent();
  agent->configure_mode(ConsolidationMode::FLASH);
  EXPECT_EQ(agent->mode(), ConsolidationMode::FLASH);
  EXPECT_EQ(agent->active_merge_threshold(), 0.9);
  EXPECT_EQ(agent->active_max_merges(), 2);
  EXPECT_EQ(agent->merge_threshold, 0.92);
  EXPECT_TRUE(logged("DEBUG", "Consolidation mode -> flash (threshold=0.9, max_merges=2)"));

  agent->configure_mode(ConsolidationMode::DEEP);
  EXPECT_EQ(agent->active_merge_threshold(), 0.87);
  EXPECT_EQ(agent->active_max_merges(), 50);

  // Standard mode takes its threshold from the field at the moment of the call, so the new 0.95
  // reaches the active value through the configure_mode call that follows.
  agent->merge_threshold = 0.95;
  agent->configure_mode(ConsolidationMode::STANDARD);
  EXPECT_EQ(agent->active_merge_threshold(), 0.95);
  EXPECT_EQ(json_dump(agent->get_consolidation_stats()["merge_threshold"]), "0.95");
}

TEST_F(ConsolidationTest, SetupSubscribesTheFlashHandlerOnceAndItDoesNotWakeTheAgent) {
  auto agent = make_agent();
  // Counted relative to the start, so handlers that are already on the bus do not matter. A second
  // subscription would make one created node be handled twice.
  const std::int64_t before = bus->get_handler_count(events::EventKey(EventType::NODE_CREATED));
  agent->setup();
  agent->setup();
  EXPECT_EQ(bus->get_handler_count(events::EventKey(EventType::NODE_CREATED)), before + 1);
}

TEST_F(ConsolidationTest, TheGaugeAccessorsReadTheContractAndTheLargestSurvivorBoundIsInclusive) {
  // The two values sit on either side of the bound: 999999 is still allowed, 1000000 is the first
  // to log a warning.
  for (const double bytes : {999999.0, 1000000.0}) {
    SCOPED_TRACE(bytes);
    auto agent = make_agent();
    agent->scripted_merges = 1;
    agent->survivor_bytes = bytes;
    // The default classification is PENDING, so the active share is 1 and the share of facts 0,
    // which averages to 0.5. With a volume of 0.75 or more the gate would refuse the cycle and the
    // gauges would not be observed.
    add("a", NodeState::ACTIVE);  // volume 0.5: the cycle runs
    agent->process();
    EXPECT_EQ(agent->_merge_largest_product_bytes(), static_cast<std::int64_t>(bytes));
    EXPECT_EQ(agent->_merge_stored_bytes_added(), 0);
    EXPECT_EQ(agent->_merge_product_not_inherited(), 0);
    const bool broke = !lines("WARNING").empty();
    EXPECT_EQ(broke, bytes >= 1000000.0);
    // The graph and the capture are shared by both rounds. Without removing "a" the next add()
    // would offer the same node again, and without the clear a warning could be charged to the
    // wrong round.
    capture.clear();
    std::lock_guard guard(graph->access_mutex());
    graph->remove_node("a");
  }
}

// ---- Volume, gate and learning ---------------------------------------------------

TEST_F(ConsolidationTest, VolumeTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<NodeState, EpistemicClassification>> nodes;
    double volume;
  };
  const std::vector<Case> cases = {
      {"empty graph", {}, 1.0},
      {"all inactive", {{NodeState::HISTORICAL, EpistemicClassification::FACT}, {NodeState::DECAYED, {}}}, 0.0},
      {"facts only", {{NodeState::ACTIVE, EpistemicClassification::FACT}, {NodeState::ACTIVE,
                                                                           EpistemicClassification::FACT}}, 1.0},
      {"assumptions only", {{NodeState::ACTIVE, EpistemicClassification::ASSUMPTION}}, 0.5},
      {"half active, one fact of two beliefs",
       {{NodeState::ACTIVE, EpistemicClassification::FACT},
        {NodeState::ACTIVE, EpistemicClassification::ASSUMPTION},
        {NodeState::HISTORICAL, EpistemicClassification::FACT},
        {NodeState::DECAYED, EpistemicClassification::FACT}},
       0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids start again at n0 in each case, so each needs an empty graph, and it must be in
    // place before the agent is made.
    graph = std::make_shared<core::MemoryGraph>();
    int i = 0;
    for (const auto& [state, kind] : c.nodes) add("n" + std::to_string(i++), state, kind);
    auto agent = make_agent();
    EXPECT_DOUBLE_EQ(agent->_compute_consolidation_volume(), c.volume);
    // No value, as opposed to zero, is what keeps diversity out of the average. A ratio of 0 would
    // pull the volume of the facts-only case below 1.
    EXPECT_FALSE(agent->_compute_diversity_ratio().has_value());
  }
}

TEST_F(ConsolidationTest, TheGateStopsAtTheTargetAndSaysWhy) {
  auto agent = make_agent();
  // An empty graph has volume 1.0, which already meets the 0.75 target, so there is nothing to
  // consolidate.
  EXPECT_FALSE(agent->_should_continue_consolidating());
  EXPECT_TRUE(logged("DEBUG",
                     "Consolidation stopping: Volume target met (1.000 >= 0.750) (volume=1.000, target=0.750)"));
  // One active assumption brings the volume down to 0.5. The same agent then answers differently,
  // since the volume is computed anew on each call, and the missing 0.250 appears in its log line.
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  EXPECT_TRUE(agent->_should_continue_consolidating());
  EXPECT_TRUE(logged("DEBUG", "Consolidation continuing: Continue: need 0.250 more volume, rate=1.000"));
}

TEST_F(ConsolidationTest, DiversityComparesTheSampleInclusivelyAtTheThreshold) {
  // Facts only: active 1, certainty 1; the volume is (2 + diversity) / 3.
  const auto fact = EpistemicClassification::FACT;
  // A single embedding forms no pair, so there is no ratio yet; the first value appears with the
  // second node.
  add("a", NodeState::ACTIVE, fact, at_angle(0));
  EXPECT_FALSE(make_agent()->_compute_diversity_ratio().has_value());
  add("b", NodeState::ACTIVE, fact, at_angle(0));
  EXPECT_EQ(make_agent()->_compute_diversity_ratio(), 0.0);  // identical: redundant
  add("c", NodeState::ACTIVE, fact, at_angle(180));
  // Pairs ab (redundant), ac and bc (cosine -1).
  EXPECT_DOUBLE_EQ(*make_agent()->_compute_diversity_ratio(), 1.0 - 1.0 / 3.0);
  // Now that a ratio exists it joins the average as a third term: active share 1, fact share 1 and
  // diversity 2/3 give 8/9.
  EXPECT_DOUBLE_EQ(make_agent()->_compute_consolidation_volume(), (2.0 + 2.0 / 3.0) / 3.0);

  // A stored cosine of exactly 0.7 in single precision is just below it.
  graph = std::make_shared<core::MemoryGraph>();
  // The new graph holds this pair alone, so the ratio can be just 0 or 1 and shows directly which
  // side of the threshold the pair falls on.
  add("x", NodeState::ACTIVE, fact, std::vector<float>{1.0F, 0.0F});
  add("y", NodeState::ACTIVE, fact, std::vector<float>{0.7F, std::sqrt(1.0F - 0.7F * 0.7F)});
  const float cosine = 0.7F;
  // Similarity maps a cosine c to (c + 1) / 2, so 0.85 corresponds to a cosine of 0.7. Widened to
  // double, 0.7F is about 0.69999999, which gives roughly 0.849999994 and misses the threshold.
  // Using the same casts here keeps the expectation in line with single-precision storage.
  const bool redundant = (static_cast<double>(cosine) + 1.0) / 2.0 >= 0.85;
  EXPECT_EQ(*make_agent()->_compute_diversity_ratio(), redundant ? 0.0 : 1.0);
}

TEST_F(ConsolidationTest, FiftyQualifyingNodesAreComparedWholeAndFiftyOneAreSampled) {
  for (int i = 0; i < 50; ++i) {
    add("n" + std::to_string(i), NodeState::ACTIVE, EpistemicClassification::FACT, at_angle(i * 3.6));
  }
  // A copy of the generator's full state. Comparing it later reveals even a single draw, which a
  // check of the ratio alone would not.
  const std::mt19937_64 before = random;
  auto agent = make_agent();
  ASSERT_TRUE(agent->_compute_diversity_ratio().has_value());
  EXPECT_EQ(random, before);  // nothing drawn
  // The fifty-first qualifying node passes the limit up to which all pairs are compared, so from
  // here the sample is drawn from the shared generator.
  add("n50", NodeState::ACTIVE, EpistemicClassification::FACT, at_angle(1));
  ASSERT_TRUE(agent->_compute_diversity_ratio().has_value());
  EXPECT_NE(random, before);
}

// A successful step is worth its confidence times 0.05. A merge takes the confidence from
// "similarity", or 0.95 if it is missing, and a promotion without details uses 0.85. A failed
// step, or one of another type, is worth nothing whatever its details say.
TEST_F(ConsolidationTest, UnderstandingTableAndTheRecordedSteps) {
  struct Case {
    const char* type;
    bool success;
    Json details;
    double understanding;
  };
  const std::vector<Case> cases = {
      {"merge", true, Json{{"similarity", 0.92}}, 0.92 * 0.05},
      {"merge", true, Json::object(), 0.95 * 0.05},
      {"promotion", true, Json::object(), 0.85 * 0.05},
      {"promotion", false, Json{{"confidence", 0.9}}, 0.0},
      {"decay", true, Json{{"similarity", 0.9}}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_DOUBLE_EQ(TestAgent::_compute_understanding_from_consolidation(c.type, c.success, c.details),
                     c.understanding);
  }
  auto agent = make_agent();
  agent->record_consolidation_progress("merge", true);
  agent->record_consolidation_progress("promotion", false, Json{{"confidence", 0.9}});
  // A null Json is accepted in place of an object; the step is still recorded, with the default
  // effort and context.
  agent->record_consolidation_progress("decay", true, nullptr);
  const Json history = agent->learning_monitor.to_dict()["history"];
  ASSERT_EQ(history.size(), 3U);
  // A merge without details: 0.95 * 0.05 = 0.0475.
  EXPECT_DOUBLE_EQ(history[0]["understanding_delta"].get<double>(), 0.0475);
  EXPECT_EQ(history[0]["effort"], 1.0);
  EXPECT_EQ(history[0]["context"], "merge:success");
  EXPECT_EQ(history[1]["context"], "promotion:failed");
  EXPECT_EQ(history[2]["context"], "decay:success");
}

TEST_F(ConsolidationTest, LearningStatusAndStatisticsOfAFreshAgent) {
  auto agent = make_agent();
  // The dump is compared as text, so the order of keys and the difference between 0 and 0.0 are
  // part of the expected result.
  EXPECT_EQ(json_dump(agent->get_learning_status()),
            R"j({"learning_rate": 1.0, "should_terminate": false, "reason": "Insufficient history (0 < 15 steps)", )j"
            R"("total_steps": 0, "recent_efficiency": 0.0, "earlier_efficiency": 0.0, "total_understanding": 0.0, )"
            R"("current_volume": 1.0, "volume_target": 0.75, "dark_spot_override": true})");
  // The statistics below still show 0.92 and 50 although flash mode works with 0.9 and 2: they
  // report the configured fields, not the active values.
  agent->configure_mode(ConsolidationMode::FLASH);
  EXPECT_EQ(json_dump(agent->get_consolidation_stats()),
            R"({"nodes_scanned": 0, "pairs_compared": 0, "nodes_merged": 0, "nodes_promoted": 0, )"
            R"("edges_transferred": 0, "corroboration_edges_emitted": 0, "merge_threshold": 0.92, )"
            R"("max_merges_per_cycle": 50, "promotion_access_threshold": 10, )"
            R"("promotion_confidence_threshold": 0.85, "attention_focused_candidates": 0, )"
            R"("has_attention_allocator": false, "gabriels_horn": {"learning_rate": 1.0, "current_volume": 1.0, )"
            R"("volume_target": 0.75, "should_terminate": false, "total_steps": 0}})");
  agent->record_consolidation_progress("merge", true);
  EXPECT_EQ(agent->get_learning_status()["total_steps"], 1);
  // Clears the recorded steps, so the learning rate and its reasons start again as for a new
  // agent.
  agent->reset_learning_session();
  EXPECT_EQ(agent->get_learning_status()["total_steps"], 0);
  EXPECT_TRUE(logged("DEBUG", "ConsolidationAgent learning session reset"));
}

// ---- Immunity and merge candidates -------------------------------------------------

TEST_F(ConsolidationTest, ImmunityTable) {
  struct Case {
    const char* name;
    std::function<void(core::MemoryNode&)> change;
    // No value means that the node may be merged; otherwise the text names the rule that exempts
    // it.
    std::optional<std::string> reason;
  };
  // The checkpoint tag counts in either the domain or the entities, and it may stand beside other
  // tags, but it must match an element as a whole: "session_checkpoints" does not.
  const std::vector<Case> cases = {
      {"plain", [](core::MemoryNode&) {}, std::nullopt},
      {"package", [](core::MemoryNode& n) { n.provenance.origin_type = core::OriginType::KNOWLEDGE_PACKAGE; },
       "knowledge_package"},
      {"speculation", [](core::MemoryNode& n) { n.epistemic.classification = EpistemicClassification::SPECULATION; },
       "speculation"},
      {"domain", [](core::MemoryNode& n) { n.context.domain = {"work", "session_checkpoint"}; },
       "session_checkpoint"},
      {"entity", [](core::MemoryNode& n) { n.context.entities = {"session_checkpoint"}; }, "session_checkpoint"},
      {"substring only", [](core::MemoryNode& n) { n.context.domain = {"session_checkpoints"}; }, std::nullopt},
  };
  auto agent = make_agent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = vorna::testing::make_node("n");
    c.change(*node);
    EXPECT_EQ(agent->_consolidation_immune_reason(*node), c.reason);
  }
}

// Each node that must be left out has exactly one thing against it and otherwise looks like "a",
// so a rule that stops working shows up as one extra id.
TEST_F(ConsolidationTest, MergeCandidatesAndSimilarity) {
  add("a", NodeState::ACTIVE, EpistemicClassification::FACT, at_angle(0));
  add("b", NodeState::ACTIVE, EpistemicClassification::FACT, at_angle(90));
  add("plain", NodeState::ACTIVE, EpistemicClassification::FACT);                    // no embedding
  add("old", NodeState::HISTORICAL, EpistemicClassification::FACT, at_angle(0));     // not active
  add("spec", NodeState::ACTIVE, EpistemicClassification::SPECULATION, at_angle(0));  // immune
  auto dim = add("dim", NodeState::ACTIVE, EpistemicClassification::FACT, at_angle(0));
  // Below the agent's min_accessibility of 0.1. The pointer returned by add() is the node the
  // graph holds, so changing it here is enough.
  dim->accessibility = 0.05;
  auto agent = make_agent();
  std::vector<std::string> ids;
  for (const auto& node : agent->_get_merge_candidates()) ids.push_back(node->id);
  // Sorted because the check is about which nodes are chosen, not in what order they are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // Counts the nodes that passed the filters, 2 of the 6 in the graph.
  EXPECT_EQ(agent->_nodes_scanned.load(), 2);

  std::lock_guard guard(graph->access_mutex());
  const auto& a = *graph->get_node_thin("a");
  EXPECT_DOUBLE_EQ(agent->_calculate_similarity(a, *graph->get_node_thin("b")), 0.5);
  EXPECT_DOUBLE_EQ(agent->_calculate_similarity(a, a), 1.0);
  // A missing embedding gives similarity 0 and no error, unlike embeddings of different lengths,
  // which are refused below.
  EXPECT_EQ(agent->_calculate_similarity(a, *graph->get_node_thin("plain")), 0.0);
  core::MemoryNode longer;
  longer.content_embedding = std::vector<float>{1, 0, 0, 0};
  EXPECT_THROW(agent->_calculate_similarity(a, longer), InvalidValueError);
}

// ---- Structural weights -----------------------------------------------------------

TEST_F(ConsolidationTest, StructuralWeightsMoveOneStepAndOnlyChangedEdgesCount) {
  add("a");
  add("b");
  auto moving = link("e1", "a", "b", 0.9, 0.5);
  auto equal_high = link("e2", "b", "a", 0.85, 0.85);
  auto equal_half = link("e3", "a", "b", 0.5, 0.5);
  auto agent = make_agent();
  agent->run_structural();
  EXPECT_DOUBLE_EQ(moving->weight.structural, 0.52);
  // Both weights are 0.85, yet the weighted sum rounds up in the last digit. The result differs
  // from the stored value and so counts as a change, which is why the total is 2; 0.5 comes out
  // exactly and is not counted.
  EXPECT_EQ(equal_high->weight.structural, 0.8500000000000001);
  EXPECT_EQ(equal_half->weight.structural, 0.5);
  EXPECT_EQ(agent->_edges_structural_updated.load(), 2);
}

TEST_F(ConsolidationTest, TheStructuralPassNoticesAStopAtEachFiveHundredthEdge) {
  add("a");
  add("b");
  auto edge = link("e1", "a", "b", 0.9, 0.5);
  auto agent = make_agent();
  // Set before the pass begins, so the check at edge 0 already sees it and no weight is moved.
  agent->_stop_event.set();
  agent->run_structural();
  EXPECT_EQ(edge->weight.structural, 0.5);
  EXPECT_TRUE(logged("INFO", "Consolidation Phase 3 (structural EMA) interrupted by shutdown (processed 0 edges)"));
}

// ---- Promotion -----------------------------------------------------------------

struct Belief {
  // The defaults qualify on age and use but lack a support and verification. Tests fill this
  // struct by position, as in {0.65, 1, 10, 12}, so the order of the fields must not change.
  double confidence = 0.65;
  // Used by belief(), which creates that many SUPPORTS edges; unheld_belief() ignores it.
  int supports = 0;
  double age_days = 10;
  std::int64_t accesses = 12;
  bool verified = false;
  std::int64_t contradictions = 0;
};

class PromotionTest : public ConsolidationTest {
 protected:
  // Runs on across all beliefs of a test, so the supporting nodes and their edges have distinct
  // ids in the shared graph.
  int next_support = 0;
  // The assumption `b` describes, not yet in any graph (its supports are
  // the caller's to add).
  NodePtr unheld_belief(const std::string& id, const Belief& b, std::optional<std::string> content = std::nullopt) {
    auto node = vorna::testing::make_node(id, content.value_or("assumption " + id + " held by the promotion tests"));
    node->epistemic.classification = EpistemicClassification::ASSUMPTION;
    node->epistemic.confidence = b.confidence;
    node->epistemic.verified = b.verified;
    node->epistemic.contradiction_count = b.contradictions;
    node->temporal.access_count = b.accesses;
    // Counted back from the fake clock, so the age is exact. A negative age_days puts the creation
    // in the future, which one of the table's cases relies on.
    node->temporal.created_at = Timestamp::from_micros(clock.now().micros() -
                                                       static_cast<std::int64_t>(b.age_days * 86400.0 * 1e6));
    return node;
  }
  // Stores the nodes and makes the graph the one booted from the store,
  // demand-paged (every node a stub); make agents after this.
  void boot(const std::vector<NodePtr>& nodes) {
    // Held by the fixture so that what the boot returned lives on after this call. `graph` now
    // points to the booted graph, and an agent made earlier would still work on the former one.
    paged = vorna::testing::boot_demand_paged(nodes);
    graph = paged->graph;
  }
  std::unique_ptr<vorna::testing::DemandPagedGraph> paged;

  NodePtr belief(const std::string& id, const Belief& b, std::optional<std::string> content = std::nullopt) {
    auto node = unheld_belief(id, b, std::move(content));
    {
      // The block ends the lock before the loop below, because add() takes the same mutex itself.
      std::lock_guard guard(graph->access_mutex());
      EXPECT_TRUE(graph->add_node(node));
    }
    for (int i = 0; i < b.supports; ++i) {
      const std::string other = "support" + std::to_string(next_support++);
      // The supporting nodes are facts, so they are not candidates for promotion themselves, but
      // they do count among the scanned nodes.
      add(other, NodeState::ACTIVE, EpistemicClassification::FACT);
      // Both directions count.
      auto edge = i % 2 == 0 ? vorna::testing::make_edge("e-" + other, other, id, core::RelationshipType::SUPPORTS)
                             : vorna::testing::make_edge("e-" + other, id, other, core::RelationshipType::SUPPORTS);
      std::lock_guard guard(graph->access_mutex());
      graph->add_edge(edge);
    }
    return node;
  }
};

TEST_F(PromotionTest, AssessmentAndDecisionTable) {
  struct Case {
    const char* name;
    Belief belief;
    double score;
    bool promotes;
  };
  // The score adds 0.25 * confidence, 0.125 for one support or 0.25 for three, 0.2 * age / 7 days
  // and 0.2 * log10(accesses), both held between 0 and 0.2, and 0.1 if verified. First row: 0.1625
  // + 0.125 + 0.2 + 0.2 = 0.6875, above the threshold of 0.6. A future creation time scores 0 for
  // age.
  const std::vector<Case> cases = {
      {"supported", {0.65, 1, 10, 12}, 0.6875, true},
      {"five accesses", {1.0, 0, 7, 5}, 0.25 + 0.2 + 0.2 * std::log10(5.0), false},
      {"six accesses", {1.0, 0, 7, 6}, 0.25 + 0.2 + 0.2 * std::log10(6.0), true},
      {"verified, young", {0.9, 0, 1, 1, true}, 0.225 + 0.2 / 7.0 + 0.1, false},
      {"three supports, new", {0.8, 3, 0, 1}, 0.45, false},
      {"not corroborated", {1.0, 0, 100, 4}, 0.25 + 0.2 + 0.2 * std::log10(4.0), false},
      {"contradicted", {0.65, 1, 10, 12, false, 1}, 0.6875, false},
      {"created in the future", {0.65, 1, -2, 12}, 0.1625 + 0.125 + 0.2, false},
  };
  auto agent = make_agent();
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = belief("b" + std::to_string(i++), c.belief);
    std::lock_guard guard(graph->access_mutex());
    EXPECT_NEAR(agent->_compose_promotion_assessment(*node), c.score, 1e-12);
    // The score does not decide alone: the contradicted case has the same 0.6875 as the first one
    // and is still refused.
    EXPECT_EQ(agent->_should_promote(*node), c.promotes);
  }
  // These three spell out the table's sums as decimals, to show which side of 0.6 they fall on:
  // five accesses fall just short and six just pass.
  EXPECT_NEAR(0.25 + 0.2 + 0.2 * std::log10(5.0), 0.5898, 1e-4);
  EXPECT_NEAR(0.25 + 0.2 + 0.2 * std::log10(6.0), 0.6056, 1e-4);
  EXPECT_NEAR(0.225 + 0.2 / 7.0 + 0.1, 0.3536, 1e-4);
}

TEST_F(PromotionTest, APromotionRaisesTheConfidenceReportsAndRecords) {
  // Fifty-one characters, one more than the preview holds, so it is cut to 50 and gets "..."; the
  // fifty of the next belief are shown whole.
  belief("aaaaaaaa-low", {0.7, 1, 10, 12}, std::string(51, 'x'));
  belief("bbbbbbbb-high", {0.95, 1, 10, 12}, std::string(50, 'y'));
  auto agent = make_agent();
  agent->run_promotion();
  EXPECT_EQ(agent->_nodes_promoted.load(), 2);
  // Collected by id so that the check does not depend on the order in which the two were promoted.
  std::map<std::string, Json> by_id;
  for (const auto& event : published(EventType::NODE_PROMOTED)) by_id[event.data()["node_id"]] = event.data();
  ASSERT_EQ(by_id.size(), 2U);
  EXPECT_EQ(json_dump(by_id["aaaaaaaa-low"]),
            R"({"node_id": "aaaaaaaa-low", "old_classification": "assumption", "new_classification": "fact", )"
            R"("access_count": 12, "old_confidence": 0.7, "confidence": 0.85, "content_preview": ")" +
                std::string(50, 'x') + R"(..."})");
  // A promotion raises the confidence to at least 0.85 and never lowers it: 0.7 becomes 0.85,
  // while 0.95 stays.
  EXPECT_EQ(by_id["bbbbbbbb-high"]["confidence"], 0.95);
  EXPECT_EQ(by_id["bbbbbbbb-high"]["content_preview"], std::string(50, 'y'));
  // The log line shortens the id to its first 8 characters, whereas the event carries it in full.
  EXPECT_TRUE(logged("INFO", "Promoted ASSUMPTION to FACT: aaaaaaaa (accesses=12, confidence=0.85)"));
  std::lock_guard guard(graph->access_mutex());
  const auto node = graph->get_node_thin("aaaaaaaa-low");
  EXPECT_EQ(node->epistemic.classification, EpistemicClassification::FACT);
  EXPECT_TRUE(node->epistemic.verified);
  EXPECT_EQ(node->epistemic.last_verified, clock.now());
  // Each promotion is also a learning step, which feeds the same monitor that the gate consults.
  const Json history = agent->learning_monitor.to_dict()["history"];
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[0]["context"], "promotion:success");
}

TEST_F(PromotionTest, SixtyCandidatesGiveFiftyInNodeOrder) {
  // Unsupported but verified: 0.1625 + 0.2 + 0.2 + 0.1 = 0.6625, so all sixty qualify and the cap
  // of 50 alone decides.
  for (int i = 0; i < 60; ++i) belief("n" + std::to_string(100 + i), {0.65, 0, 10, 12, true});
  auto agent = make_agent();
  agent->run_promotion();
  EXPECT_EQ(agent->_nodes_promoted.load(), 50);
  std::lock_guard guard(graph->access_mutex());
  const auto ids = graph->node_ids();
  // Walks the graph in its own order. The first assumption met must already have fifty facts
  // before it, or the cap was not applied from the front.
  int facts_seen = 0;
  for (const auto& id : ids) {
    const bool fact = graph->get_node_thin(id)->epistemic.classification == EpistemicClassification::FACT;
    if (fact) ++facts_seen;
    else EXPECT_EQ(facts_seen, 50) << id;  // every assumption left comes after the fifty
  }
}

// All four beliefs score 0.6875, so what separates them is the filter and not the assessment. An
// accessibility of exactly 0.1 is still accepted, 0.0999 is not.
TEST_F(PromotionTest, CandidatesAreActiveRetrievableAssumptionsAtTheAccessibilityFloor) {
  auto at_floor = belief("at-floor", {0.65, 1, 10, 12});
  at_floor->accessibility = 0.1;
  auto below = belief("below", {0.65, 1, 10, 12});
  below->accessibility = 0.0999;
  auto pending = belief("pending", {0.65, 1, 10, 12});
  pending->state = NodeState::PENDING;
  auto speculation = belief("speculation", {0.65, 1, 10, 12});
  speculation->epistemic.classification = EpistemicClassification::SPECULATION;
  auto agent = make_agent();
  agent->run_promotion();
  std::vector<std::string> promoted;
  for (const auto& event : published(EventType::NODE_PROMOTED)) promoted.push_back(event.data()["node_id"]);
  EXPECT_EQ(promoted, (std::vector<std::string>{"at-floor"}));
}

TEST_F(PromotionTest, AStopEndsTheScanAtIndexZero) {
  belief("a", {0.65, 1, 10, 12});
  auto agent = make_agent();
  agent->_stop_event.set();
  agent->run_promotion();
  EXPECT_EQ(agent->_nodes_promoted.load(), 0);
  // The total of 2 is the belief and its supporting node. The stop is looked at before the first
  // of them, hence 0 scanned.
  EXPECT_TRUE(logged("INFO", "Promotion scan interrupted by shutdown (scanned 0/2 nodes)"));
}

// A store booted demand-paged: a stub whose known fields (age, accesses,
// edges) already keep it below the threshold is never paged in, and of the
// qualifying ones only as many as may still be promoted are.
TEST_F(PromotionTest, OnlyTheStubsThatArePromotedArePagedIn) {
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 60; ++i) nodes.push_back(unheld_belief("q" + std::to_string(100 + i), {0.65, 0, 10, 12, true}));
  // Young and never used: at best 0.25 + 0.1, whatever their records say.
  for (int i = 0; i < 40; ++i) nodes.push_back(unheld_belief("y" + std::to_string(100 + i), {1.0, 0, 0, 1, true}));
  boot(nodes);
  auto agent = make_agent();
  agent->run_promotion();
  EXPECT_EQ(agent->_nodes_promoted.load(), 50);
  std::lock_guard guard(graph->access_mutex());
  // Ten further nodes qualify but exceed the cap, and reading them would be wasted work, so they
  // must remain stubs along with the forty young ones.
  EXPECT_EQ(graph->materialized_count(), 50U);
  const auto dirty = graph->get_pending_changes().at("dirty_nodes");
  for (int i = 0; i < 60; ++i) {
    const std::string id = "q" + std::to_string(100 + i);
    SCOPED_TRACE(id);
    // The thin lookup returns a stub as it is, without paging it in; otherwise the lookup would
    // itself change what the next line checks.
    const NodePtr node = graph->get_node_thin(id);
    EXPECT_EQ(node->is_materialized(), i < 50);
    EXPECT_EQ(node->epistemic.classification,
              i < 50 ? EpistemicClassification::FACT : EpistemicClassification::ASSUMPTION);
    // Promoted nodes have to be marked as changed so that they are written back, and nodes that
    // were passed over must not be.
    EXPECT_EQ(dirty.contains(id), i < 50);
  }
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(graph->get_node_thin("y" + std::to_string(100 + i))->is_materialized());
}

// A workspace whose view, read while the promotion orders its candidates,
// runs what the test gives it: there the graph changes after the scan.
class MidPromotionWorkspace : public core::WorkspaceManager {
 public:
  // Runs at most once. Tests use it to change the graph at a fixed point between the scan and the
  // promotions, with no second thread and no timing involved.
  std::function<void()> on_view;
  core::WorkspaceView view() const override {
    // The function is taken out of the member before it is called, so a later view(), or one made
    // from inside the hook, finds nothing to run. The cast is needed because view() is const.
    if (on_view) std::exchange(const_cast<MidPromotionWorkspace*>(this)->on_view, nullptr)();
    return {};
  }
};

// Candidates that a merge retires, or a host forgets or retracts, after the
// scan chose them are left alone; the others are promoted as usual.
TEST_F(PromotionTest, ACandidateChangedAfterTheScanIsLookedAtAgain) {
  const std::vector<std::string> changed = {"retired", "forgotten", "retracted"};
  std::vector<NodePtr> nodes;
  // Each scores 0.6625 and would be promoted if nothing happened to it, so a missing promotion can
  // be put down to the change alone.
  for (const std::string& id : changed) nodes.push_back(unheld_belief(id, {0.65, 0, 10, 12, true}));
  nodes.push_back(unheld_belief("kept", {0.65, 0, 10, 12, true}));
  nodes.push_back(vorna::testing::make_node("successor", "the memory that absorbed the retired one"));
  boot(nodes);
  auto workspace = std::make_shared<MidPromotionWorkspace>();
  workspace->on_view = [&] {
    std::lock_guard guard(graph->access_mutex());
    // A failed ASSERT leaves this lambda and not the test, so the checks after the promotion still
    // run.
    ASSERT_TRUE(graph->supersede("retired", "successor"));
    graph->forget("forgotten");
    const NodePtr record = graph->get_node("retracted");
    record->state = NodeState::RETRACTED;
    graph->update_node(record);
  };
  auto agent = make_agent();
  // The promotion has to know the workspace to ask for its view; without this call the hook would
  // not run.
  agent->set_workspace_manager(workspace);
  agent->run_promotion();
  std::vector<std::string> promoted;
  for (const auto& event : published(EventType::NODE_PROMOTED)) promoted.push_back(event.data()["node_id"]);
  // The three changed nodes were valid candidates when scanned. Each must be checked again just
  // before its promotion, or a superseded or retracted memory would become a fact.
  EXPECT_EQ(promoted, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(agent->_nodes_promoted.load(), 1);
  std::lock_guard guard(graph->access_mutex());
  EXPECT_FALSE(graph->has_node("forgotten"));
  for (const std::string id : {"retired", "retracted"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(graph->get_node(id)->epistemic.classification, EpistemicClassification::ASSUMPTION);
  }
}

// Under an attention focus, on a store booted demand-paged: the candidates
// are ordered by the domain index, not paged in for it, and once a few
// pages in a row promote nothing the walk ends. The host forgets a
// candidate while the promotion orders them.
class FocusedAllocator : public AttentionAllocator {
 public:
  using AttentionAllocator::_install_context;
  using AttentionAllocator::AttentionAllocator;
};

TEST_F(PromotionTest, AFocusedPromotionPagesInOnlyTheCandidatesItLooksAt) {
  std::vector<NodePtr> nodes;
  // The duds come first in node order and the good ones last, so a walk that ignored the focus
  // would use up its pages on duds.
  for (int i = 0; i < 1000; ++i) {
    // Their stubs could qualify (verified, at best); their records do not.
    auto dud = unheld_belief("dud" + std::to_string(1000 + i), {0.65, 0, 10, 12, false});
    dud->context.domain = {"home"};
    nodes.push_back(dud);
  }
  for (int i = 0; i < 6; ++i) {
    auto good = unheld_belief("good" + std::to_string(i), {0.65, 0, 10, 12, true});
    good->context.domain = {"work"};
    nodes.push_back(good);
  }
  boot(nodes);
  auto allocator = std::make_shared<FocusedAllocator>(graph, bus);
  auto focus = std::make_shared<AttentionContext>();
  focus->focus_domains = {DomainFocus{"work", 0.9, "combined"}};
  focus->urgency = AttentionUrgency::FOCUSED;
  // Puts the focus in place directly, so the test does not depend on how the allocator would
  // arrive at one.
  allocator->_install_context(focus);
  auto workspace = std::make_shared<MidPromotionWorkspace>();
  workspace->on_view = [&] {
    std::lock_guard guard(graph->access_mutex());
    graph->forget("good5");
  };
  auto s = settings();
  s.attention_allocator = allocator;
  auto agent = make_agent(s);
  agent->set_workspace_manager(workspace);
  agent->run_promotion();
  std::set<std::string> promoted;
  for (const auto& event : published(EventType::NODE_PROMOTED)) promoted.insert(event.data()["node_id"]);
  EXPECT_EQ(promoted, (std::set<std::string>{"good0", "good1", "good2", "good3", "good4"}));
  std::lock_guard guard(graph->access_mutex());
  // The first page (the five, then duds) and three pages of duds.
  EXPECT_LE(graph->materialized_count(), 50U + 3 * 45U);
}

// ---- Corroboration ---------------------------------------------------------------

class CorroborationTest : public ConsolidationTest {
 protected:
  // An embedded fact created `seconds` after the clock's start.
  NodePtr memory(const std::string& id, double degrees, double seconds) {
    auto node = add(id, NodeState::ACTIVE, EpistemicClassification::FACT, at_angle(degrees));
    // Set after the node is in the graph, through the shared pointer. The pass reads it to check
    // the hour between two memories and to decide the direction of the edge.
    node->temporal.created_at = Timestamp::from_micros(clock.now().micros() + static_cast<std::int64_t>(seconds * 1e6));
    return node;
  }
  std::vector<std::shared_ptr<core::MemoryEdge>> supports() {
    std::lock_guard guard(graph->access_mutex());
    return graph->get_edges_by_type(core::RelationshipType::SUPPORTS);
  }
  void SetUp() override {
    ConsolidationTest::SetUp();
    // The breaker reads fake figures with room to spare.
    consolidation::reset_ram_breaker_state();
    consolidation::RamBreakerProbes probes;
    probes.available_bytes = [] { return std::optional<std::int64_t>(8LL << 30); };
    probes.total_bytes = [] { return std::optional<std::int64_t>(16LL << 30); };
    consolidation::install_ram_breaker_probes(std::move(probes));
  }
  void TearDown() override {
    // The system's own probes go back first and the state is cleared after that, so no verdict
    // reached on fake figures is carried into later tests.
    consolidation::install_ram_breaker_probes(consolidation::proc_ram_breaker_probes());
    consolidation::reset_ram_breaker_state();
    ConsolidationTest::TearDown();
  }
};

// An angle of about 41.4 degrees, not a cosine. Two memories this far apart fall inside the
// default band from 0.85 up to, but not including, 0.92.
const double COS_075 = std::acos(0.75) * 180.0 / M_PI;  // similarity 0.875

TEST_F(CorroborationTest, PairsInTheBandAnHourApartAreLinkedEarlierToLater) {
  struct Case {
    const char* name;
    double separation;
    // The flag says which way the existing edge points. Both directions are tried because a
    // SUPPORTS or CONTRADICTS edge either way must prevent a new link, while a SEMANTIC one must
    // not.
    std::optional<std::pair<core::RelationshipType, bool>> existing;  // type, from the later node
    bool linked;
  };
  const std::vector<Case> cases = {
      {"two hours", 7200, std::nullopt, true},
      {"3599 s", 3599, std::nullopt, false},
      {"3600 s", 3600, std::nullopt, true},
      {"supported", 7200, std::pair{core::RelationshipType::SUPPORTS, false}, false},
      {"supported back", 7200, std::pair{core::RelationshipType::SUPPORTS, true}, false},
      {"contradicted", 7200, std::pair{core::RelationshipType::CONTRADICTS, false}, false},
      {"contradicted back", 7200, std::pair{core::RelationshipType::CONTRADICTS, true}, false},
      {"semantic only", 7200, std::pair{core::RelationshipType::SEMANTIC, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    graph = std::make_shared<core::MemoryGraph>();
    // The later memory comes first in the candidate order.
    memory("later", COS_075, c.separation);
    memory("earlier", 0, 0);
    if (c.existing) {
      auto edge = c.existing->second ? vorna::testing::make_edge("old", "later", "earlier", c.existing->first)
                                     : vorna::testing::make_edge("old", "earlier", "later", c.existing->first);
      std::lock_guard guard(graph->access_mutex());
      graph->add_edge(edge);
    }
    // Cases with an existing SUPPORTS edge already start at 1, so what counts is the increase.
    const std::size_t before = supports().size();
    auto agent = make_agent();
    agent->run_corroboration();
    const auto edges = supports();
    ASSERT_EQ(edges.size() - before, c.linked ? 1U : 0U);
    EXPECT_EQ(agent->_corroboration_edges_emitted.load(), c.linked ? 1 : 0);
    if (c.linked) {
      const auto& edge = edges.back();
      EXPECT_EQ(edge->source_node, "earlier");
      EXPECT_EQ(edge->target_node, "later");
      // The embeddings are stored in single precision, which is why this is approximate, while the
      // three weights must agree with each other exactly.
      EXPECT_NEAR(edge->weight.current, 0.875, 1e-6);
      EXPECT_EQ(edge->weight.initial, edge->weight.current);
      EXPECT_EQ(edge->weight.structural, edge->weight.current);
      // A second pass adds nothing.
      agent->run_corroboration();
      EXPECT_EQ(supports().size(), edges.size());
    }
  }
  EXPECT_TRUE(logged("INFO", "Corroboration: emitted 1 SUPPORTS edge(s) this cycle (band [0.85, 0.92), 2 candidates)"));
}

TEST_F(CorroborationTest, TheFloorIsInclusiveAndTheMergeThresholdExclusive) {
  memory("a", 0, 0);
  memory("b", 90, 7200);      // similarity exactly 0.5 against a
  memory("c", 0, 2 * 7200);   // similarity exactly 1.0 against a
  auto s = settings();
  // With 1.0 as the upper end, the identical pair a and c lands right on the excluded limit, just
  // as the pairs at 90 degrees land right on the included floor of 0.5.
  s.merge_threshold = 1.0;
  auto agent = make_agent(s);
  agent->CORROBORATION_SIMILARITY_FLOOR = 0.5;
  agent->run_corroboration();
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& edge : supports()) pairs.insert({edge->source_node, edge->target_node});
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{{"a", "b"}, {"b", "c"}}));

  // A band that is empty: nothing happens and the breaker is not asked.
  capture.clear();
  // Floor and ceiling are now both 0.5, so no similarity can qualify. The pass must return before
  // it logs anything at all.
  agent->merge_threshold = 0.5;
  agent->run_corroboration();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(CorroborationTest, TheCapsBoundEdgesAndCandidates) {
  // Twelve memories alternating between two directions 41.4 degrees apart:
  // 36 qualifying pairs.
  for (int i = 0; i < 12; ++i) memory("m" + std::to_string(10 + i), i % 2 == 0 ? 0 : COS_075, i * 7200.0);
  auto agent = make_agent();
  agent->run_corroboration();
  // The pass stops at 30 new edges, which leaves 6 of the 36 for the next run.
  EXPECT_EQ(agent->_corroboration_edges_emitted.load(), 30);
  EXPECT_TRUE(logged("INFO", "Corroboration: emitted 30 SUPPORTS edge(s) this cycle (band [0.85, 0.92), 12 candidates)"));
  // The pairs the cap left over are linked by the next pass.
  agent->run_corroboration();
  EXPECT_EQ(supports().size(), 36U);

  graph = std::make_shared<core::MemoryGraph>();
  for (int i = 0; i < 12; ++i) memory("m" + std::to_string(10 + i), i % 2 == 0 ? 0 : COS_075, i * 7200.0);
  auto capped = make_agent();
  // The four chosen memories are split two and two between the directions, which leaves 2 * 2 = 4
  // pairs. The edge cap is not reached, so this shows the candidate cap alone.
  capped->CORROBORATION_MAX_CANDIDATES = 4;
  capped->run_corroboration();
  EXPECT_EQ(capped->_corroboration_edges_emitted.load(), 4);
  EXPECT_TRUE(logged("INFO", "Corroboration: emitted 4 SUPPORTS edge(s) this cycle (band [0.85, 0.92), 4 candidates)"));
}

TEST_F(CorroborationTest, AStopEndsTheLoopBeforeTheFirstAnchor) {
  memory("a", 0, 0);
  memory("b", COS_075, 7200);
  auto agent = make_agent();
  agent->_stop_event.set();
  agent->run_corroboration();
  EXPECT_TRUE(supports().empty());
  EXPECT_TRUE(logged("INFO", "Corroboration loop interrupted by shutdown (0 edges emitted)"));
  // An interrupted run reports the interruption in place of its usual summary, not in addition to
  // it.
  for (const auto& line : lines("INFO")) EXPECT_FALSE(line.starts_with("Corroboration: emitted"));
}

TEST_F(CorroborationTest, ATrippedBreakerLinksNothing) {
  memory("a", 0, 0);
  memory("b", COS_075, 7200);
  consolidation::RamBreakerProbes low;
  // 100 MiB available out of 8 GiB trips the breaker. These probes replace the roomy ones from
  // SetUp, and TearDown removes them again.
  low.available_bytes = [] { return std::optional<std::int64_t>(100LL << 20); };
  low.total_bytes = [] { return std::optional<std::int64_t>(8LL << 30); };
  consolidation::install_ram_breaker_probes(std::move(low));
  auto agent = make_agent();
  agent->run_corroboration();
  EXPECT_TRUE(supports().empty());
  // One warning for the whole pass, not one per anchor or pair.
  EXPECT_EQ(lines("WARNING").size(), 1U);
}

// ---- Pattern clusters ------------------------------------------------------------

class PatternClusterTest : public ConsolidationTest {
 protected:
  // Builds a node that meets the cluster pass's conditions by default; a test lowers the
  // confidence or changes the returned node to make it ineligible.
  NodePtr confident(const std::string& id, double degrees, std::string content, double confidence = 0.95) {
    auto node = vorna::testing::make_node(id, std::move(content));
    node->epistemic.classification = EpistemicClassification::FACT;
    node->epistemic.confidence = confidence;
    node->content_embedding = at_angle(degrees);
    std::lock_guard guard(graph->access_mutex());
    EXPECT_TRUE(graph->add_node(node, true));
    return node;
  }
  std::vector<NodePtr> clusters() {
    std::lock_guard guard(graph->access_mutex());
    std::vector<NodePtr> out;
    for (const auto& node : graph->all_nodes()) {
      // Matches the complete domain list, so a node that merely has the tag among others would not
      // be taken for a cluster.
      if (node->context.domain == std::vector<std::string>{"pattern_cluster"}) out.push_back(node);
    }
    return out;
  }
};

TEST_F(PatternClusterTest, ThreeSimilarMemoriesGiveOneClusterNodeWithItsGoldenContent) {
  // The first member's session is the one that the cluster node takes over.
  auto first = confident("a1", 0, "alpha");
  first->context.session_id = "s-7";
  confident("a2", 5, "beta\ngamma", 0.9);  // exactly the floor
  confident("a3", 10, "");
  confident("far", 90, "somewhere else entirely");
  auto agent = make_agent();
  agent->run_clusters();
  const auto made = clusters();
  ASSERT_EQ(made.size(), 1U);
  const auto& node = made[0];
  // Line feeds inside a member become spaces, so each pattern stays on one line, and an empty
  // member still keeps its number.
  EXPECT_EQ(node->content,
            "[Pattern cluster from 3 similar nodes]\n\n  Pattern 1: alpha\n  Pattern 2: beta gamma\n  Pattern 3: \n"
            "provenance: pattern_cluster:v1.0.0");
  EXPECT_EQ(node->context.session_id, "s-7");
  EXPECT_EQ(node->context.entities, std::vector<std::string>{"pattern_cluster"});
  EXPECT_EQ(node->epistemic.classification, EpistemicClassification::ASSUMPTION);
  EXPECT_EQ(node->epistemic.source, core::SourceType::SYSTEM_INFERRED);
  EXPECT_EQ(node->provenance.origin_type, core::OriginType::SYSTEM_DERIVED);
  EXPECT_EQ(node->memory_kind, core::MemoryKind::SEMANTIC);
  // The cluster takes the mean of its members' confidences, 2.8 / 3 or about 0.933, which the log
  // line below shows as 0.93.
  EXPECT_DOUBLE_EQ(node->epistemic.confidence, (0.95 + 0.9 + 0.95) / 3.0);
  {
    std::lock_guard guard(graph->access_mutex());
    const auto edges = graph->get_edges_for_node(node->id);
    ASSERT_EQ(edges.size(), 3U);
    for (const auto& edge : edges) {
      EXPECT_EQ(edge->source_node, node->id);
      EXPECT_EQ(edge->relationship.type, core::RelationshipType::DERIVES_FROM);
      EXPECT_EQ(edge->weight.current, 0.9);
    }
  }
  EXPECT_EQ(agent->_pattern_clusters_extracted.load(), 1);
  EXPECT_EQ(agent->_pattern_clusters_this_session.load(), 1);
  const auto events = published(EventType::NODE_PROMOTED);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].data()["extraction_type"], "pattern_cluster");
  EXPECT_EQ(events[0].data()["source_count"], 3);
  // Iterating gives the keys in the order they were inserted, and that order is checked here too.
  std::vector<std::string> keys;
  for (auto it = events[0].data().begin(); it != events[0].data().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_name", "node_id", "extraction_type", "source_count", "confidence"}));
  EXPECT_TRUE(logged("INFO", "Pattern cluster extracted: " + node->id.substr(0, 8) +
                                 " from 3 similar nodes (confidence=0.93, semantic, no spec)"));
  // The cluster node and its members are never candidates again.
  agent->run_clusters();
  EXPECT_EQ(clusters().size(), 1U);
}

// A host's own record type, installed as the node class.
class HostNode : public core::MemoryNode {
 public:
  static const core::NodeClass& cls() {
    // A static, so its address stays the same for the whole run. Node classes are compared by
    // address, and the factory in it creates the host's type.
    static const core::NodeClass c{"HostNode", &core::memory_node_class(), {},
                                   [] { return std::make_shared<HostNode>(); }, nullptr, nullptr};
    return c;
  }
  const core::NodeClass& node_class() const override { return cls(); }
  // Copies as HostNode; the inherited version would not be bound to keep the derived type.
  NodePtr clone() const override { return std::make_shared<HostNode>(*this); }
};

TEST_F(PatternClusterTest, TheClusterNodeIsOfTheInstalledNodeClass) {
  for (int i = 0; i < 3; ++i) confident("h" + std::to_string(i), i, "host member " + std::to_string(i));
  struct Restore {
    // The installed class applies to the whole process. Resetting it in a destructor also covers
    // the early return of a failed ASSERT.
    ~Restore() { core::set_node_class(&core::memory_node_class()); }
  } restore;
  core::set_node_class(&HostNode::cls());
  make_agent()->run_clusters();
  const auto made = clusters();
  ASSERT_EQ(made.size(), 1U);
  EXPECT_NE(std::dynamic_pointer_cast<HostNode>(made[0]), nullptr);
  EXPECT_EQ(&made[0]->node_class(), &HostNode::cls());
  EXPECT_TRUE(made[0]->content.ends_with("provenance: pattern_cluster:v1.0.0"));
}

// The quoting limit of five concerns the text alone: all seven members keep their edge, so the
// origin of the cluster stays complete.
TEST_F(PatternClusterTest, AGroupOfSevenQuotesFiveAndLinksSeven) {
  for (int i = 0; i < 7; ++i) confident("g" + std::to_string(i), i, "pattern member " + std::to_string(i));
  auto agent = make_agent();
  agent->run_clusters();
  const auto made = clusters();
  ASSERT_EQ(made.size(), 1U);
  EXPECT_TRUE(made[0]->content.starts_with("[Pattern cluster from 7 similar nodes]"));
  EXPECT_NE(made[0]->content.find("Pattern 5: pattern member 4"), std::string::npos);
  EXPECT_EQ(made[0]->content.find("Pattern 6"), std::string::npos);
  std::lock_guard guard(graph->access_mutex());
  EXPECT_EQ(graph->get_edges_for_node(made[0]->id).size(), 7U);
}

TEST_F(PatternClusterTest, ASnippetIsCutAtOneHundredTwentyCodePointsBeforeItsLineFeeds) {
  // 118 letters, one accented letter and the line feed make 120 code points but 121 bytes. The
  // line feed is the last one kept and then becomes a space. Cutting by bytes, or replacing before
  // cutting "tail" off at the wrong place, would change the expected text.
  const std::string long_text = std::string(118, 'x') + "\u00e9\n" + "tail";
  confident("a", 0, long_text);
  confident("b", 1, "short\r\ttext");
  confident("c", 2, "third");
  make_agent()->run_clusters();
  const auto made = clusters();
  ASSERT_EQ(made.size(), 1U);
  EXPECT_NE(made[0]->content.find("Pattern 1: " + std::string(118, 'x') + "\u00e9 \n"), std::string::npos);
  // Line feeds are the one thing replaced; a carriage return or a tab stays as it is.
  EXPECT_NE(made[0]->content.find("Pattern 2: short\r\ttext"), std::string::npos);
}

TEST_F(PatternClusterTest, APairStaysFreeAndIneligibleNodesNeverJoin) {
  confident("p1", 0, "first of a pair");
  confident("p2", 1, "second of a pair");
  // This node and the two below lie as close to the pair as a real third member would, so their
  // low confidence, kind or classification is what keeps them out.
  confident("low", 2, "not confident enough", 0.89);
  auto procedural = confident("proc", 2, "a procedure");
  procedural->memory_kind = core::MemoryKind::PROCEDURAL;
  auto immune = confident("spec", 2, "a speculation");
  immune->epistemic.classification = EpistemicClassification::SPECULATION;
  auto agent = make_agent();
  agent->run_clusters();
  EXPECT_TRUE(clusters().empty());
  // A pair must not be marked as used, or the third member added next could not form a group with
  // it.
  EXPECT_TRUE(agent->_pattern_clustered_ids.empty());
  // A later anchor takes the pair into a group of three.
  confident("p3", 2, "third of a trio");
  agent->run_clusters();
  EXPECT_EQ(clusters().size(), 1U);
}

TEST_F(PatternClusterTest, ARefusedDuplicateStillMarksItsMembers) {
  for (int i = 0; i < 3; ++i) confident("d" + std::to_string(i), i, "repeated belief " + std::to_string(i));
  make_agent()->run_clusters();
  ASSERT_EQ(clusters().size(), 1U);
  // The marks belong to the agent object, so a new agent starts with none and proposes the cluster
  // that the graph already holds.
  auto second = make_agent();  // a new object forms the same group again
  second->run_clusters();
  EXPECT_EQ(clusters().size(), 1U);
  EXPECT_EQ(second->_pattern_clusters_this_session.load(), 0);
  // The members are marked even though nothing was stored. Otherwise the same group would be
  // formed and refused again in each later cycle.
  EXPECT_EQ(second->_pattern_clustered_ids.size(), 3U);
  EXPECT_TRUE(logged("DEBUG", "Pattern cluster extraction: node rejected by dedup"));
}

TEST_F(PatternClusterTest, OneAgentStoresAtMostFiveInItsLifetime) {
  for (int group = 0; group < 6; ++group) {
    for (int i = 0; i < 3; ++i) {
      // The groups lie 60 degrees apart, a similarity of 0.75 between their first members, while
      // members of one group are at most 2 degrees apart.
      confident("c" + std::to_string(group) + std::to_string(i), group * 60 + i,
                "group " + std::to_string(group) + " member " + std::to_string(i));
    }
  }
  auto agent = make_agent();
  agent->run_clusters();
  EXPECT_EQ(clusters().size(), 5U);
  EXPECT_EQ(agent->_pattern_clusters_this_session.load(), 5);
  // The cap covers the agent's lifetime and not one pass, so the sixth group stays unstored
  // although its members are still free.
  agent->run_clusters();
  EXPECT_EQ(clusters().size(), 5U);
}

TEST_F(PatternClusterTest, AStopEndsTheScanAtZero) {
  confident("a", 0, "one");
  auto agent = make_agent();
  agent->_stop_event.set();
  agent->run_clusters();
  EXPECT_TRUE(logged("INFO", "Pattern-cluster candidate scan interrupted by shutdown (scanned 0 nodes)"));
}

// ---- The cycle --------------------------------------------------------------------

TEST_F(ConsolidationTest, ARefusedCycleSendsOneHeartbeatAnHour) {
  auto agent = make_agent();  // empty graph: volume 1.0
  agent->process();
  // Too soon after the first heartbeat, so this second refusal goes unreported.
  clock.advance(600);
  agent->process();
  auto beats = published(EventType::AGENT_CYCLE_COMPLETE);
  ASSERT_EQ(beats.size(), 1U);
  EXPECT_EQ(json_dump(beats[0].data()),
            R"({"agent_name": "consolidation", "skipped": true, "skip_reason": "volume_target_met", )"
            R"("current_volume": 1.0, "volume_target": 0.75})");
  EXPECT_EQ(beats[0].source(), "consolidation");
  // 600 + 3000 puts the clock exactly 3600 s past the first heartbeat, which is enough: the
  // interval is inclusive.
  clock.advance(3000);  // 3600 s after the first
  agent->process();
  EXPECT_EQ(published(EventType::AGENT_CYCLE_COMPLETE).size(), 2U);
  EXPECT_TRUE(published(EventType::CONSOLIDATION_STARTED).empty());
  // A refused cycle returns before it announces a start and before any pass runs.
  EXPECT_TRUE(agent->calls.empty());
  EXPECT_TRUE(logged("DEBUG", "Consolidation cycle skipped - diminishing returns (Veroviv'a Vevo)"));
}

TEST_F(ConsolidationTest, ACycleRunsItsPassesInOrderAndReportsThem) {
  // One active assumption gives a volume of 0.5, below the target. The cycle tests add it so that
  // the gate lets them through.
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto agent = make_agent();
  agent->scripted_merges = 3;
  agent->process();
  // Merging comes first, so the later passes see its results. In standard mode there is no
  // re-embedding step between the first two.
  EXPECT_EQ(agent->calls,
            (std::vector<std::string>{"merge", "corroboration", "promotion", "clusters", "structural"}));
  ASSERT_EQ(published(EventType::CONSOLIDATION_STARTED).size(), 1U);
  const auto completed = published(EventType::CONSOLIDATION_COMPLETED);
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(json_dump(completed[0].data()),
            R"({"agent_name": "consolidation", "mode": "standard", "nodes_scanned": 0, "pairs_compared": 0, )"
            R"("nodes_merged": 6, "nodes_promoted": 0, "edges_transferred": 0, "attention_focused_candidates": 0, )"
            R"("edges_structural_updated": 0, "pattern_clusters_extracted": 0, "merge_product_not_inherited": 0, )"
            R"("merge_largest_product_bytes": 100, "merge_stored_bytes_added": 0, "merges_on_prefix_evidence": 0, )"
            R"("merges_refused_illegal_supersession": 0, "merges_refused_corrupt_embedding": 0, )"
            R"("merges_skipped_oversize": 0, "merges_into_oversize_survivor": 0})");
  const auto cycle = published(EventType::AGENT_CYCLE_COMPLETE);
  ASSERT_EQ(cycle.size(), 1U);
  EXPECT_EQ(json_dump(cycle[0].data()),
            R"({"agent_name": "consolidation", "mode": "standard", "nodes_merged": 6, "nodes_promoted": 0, )"
            R"("attention_focused_candidates": 0, "pattern_clusters_extracted": 0})");
  // The number of merges is half of nodes_merged: 6 nodes are 3 merges.
  EXPECT_TRUE(logged("INFO", "Merge invariant holds: 3 merges IN PLACE, +0 stored bytes, largest survivor 100 bytes"));
  EXPECT_TRUE(logged("DEBUG", "Consolidation cycle complete: 6 merged, 0 promoted"));
  EXPECT_TRUE(lines("WARNING").empty());
}

TEST_F(ConsolidationTest, FlagsOffStillRunClustersAndStructuralWeightsWithoutAHoldsLine) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto s = settings();
  // Just these three passes have a switch here; the cluster and structural passes run regardless.
  s.enable_merge = s.enable_corroboration = s.enable_promotion = false;
  auto agent = make_agent(s);
  agent->process();
  EXPECT_EQ(agent->calls, (std::vector<std::string>{"clusters", "structural"}));
  EXPECT_EQ(published(EventType::CONSOLIDATION_COMPLETED).size(), 1U);
  EXPECT_EQ(published(EventType::AGENT_CYCLE_COMPLETE).size(), 1U);
  // With no merge in the cycle there is nothing to confirm, so the line is left out rather than
  // printed with zeros.
  for (const auto& line : lines("INFO")) EXPECT_FALSE(line.starts_with("Merge invariant holds"));
  EXPECT_TRUE(logged("DEBUG", "Consolidation cycle complete: 0 merged, 0 promoted"));
}

TEST_F(ConsolidationTest, DeepModeReembedsTheSurvivorsOnce) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto agent = make_agent();
  agent->scripted_merges = 3;
  agent->configure_mode(ConsolidationMode::DEEP);
  agent->process();
  // Directly after the merge pass, so the passes that follow work with the new embeddings.
  EXPECT_EQ(agent->calls[1], "reembed 3");
  EXPECT_TRUE(logged("INFO", "Deep consolidation: re-embedded 3 merged node(s)"));
  EXPECT_EQ(json_dump(published(EventType::CONSOLIDATION_COMPLETED)[0].data()["mode"]), R"("deep")");

  // Outside deep mode the survivors are never re-embedded.
  agent->calls.clear();
  // scripted_merges is still 3, so this cycle leaves survivors too; the mode alone keeps them from
  // being re-embedded.
  agent->configure_mode(ConsolidationMode::FLASH);
  agent->process();
  for (const auto& call : agent->calls) EXPECT_FALSE(call.starts_with("reembed"));
}

TEST_F(ConsolidationTest, ABreachIsLoggedWithoutAHoldsLineAndTheCycleEnds) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto agent = make_agent();
  agent->scripted_merges = 2;
  agent->survivor_bytes = 2000000;
  // A broken invariant is reported and does not throw: the cycle goes on and sends its closing
  // event.
  agent->process();
  const auto warnings = lines("WARNING");
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].starts_with("[MERGE-INVARIANT BROKEN] merge_largest_product_bytes = 2000000, bound 999999"));
  EXPECT_NE(warnings[0].find("(2 merges this cycle)"), std::string::npos);
  for (const auto& line : lines("INFO")) EXPECT_FALSE(line.starts_with("Merge invariant holds"));
  EXPECT_EQ(published(EventType::AGENT_CYCLE_COMPLETE).size(), 1U);
  EXPECT_TRUE(logged("DEBUG", "Consolidation cycle complete: 4 merged, 0 promoted"));
}

TEST_F(ConsolidationTest, TheSummaryLineNamesTheOversizeRefusalsFirst) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  // Reports refusals and absorptions instead of merges. The values are stored inside the pass,
  // when the cycle's window is already open, so they belong to this cycle.
  struct Refusing : TestAgent {
    using TestAgent::TestAgent;
    std::int64_t skipped = 0;
    std::int64_t into = 0;
    void _merge_similar_nodes() override {
      _merges_skipped_oversize.store(skipped);
      _merges_into_oversize_survivor.store(into);
    }
  };
  // The first case sets both counters and expects the refusal alone, so a refusal takes precedence
  // over absorbed merges. The second has no refusals, and the absorptions are named instead.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string>> cases = {
      {1, 2, "INFO",
       "Consolidation cycle complete: 0 merged, 0 promoted, 1 merge(s) REFUSED as oversize (IBA-15: would have ADDED "
       "at least 1000000 bytes, i.e. a clone was minted; sources left ACTIVE and intact)"},
      {0, 2, "INFO",
       "Consolidation cycle complete: 0 merged, 0 promoted, 2 merge(s) absorbed a belief INTO an oversize survivor "
       "(IBA-15: zero bytes added; the S1480 fold cohort consolidating at last)"},
  };
  for (const auto& [skipped, into, level, line] : cases) {
    SCOPED_TRACE(line);
    // Built directly, as make_agent() would return a plain TestAgent without the override.
    auto agent = std::make_shared<Refusing>(graph, bus, settings());
    agent->skipped = skipped;
    agent->into = into;
    agent->process();
    EXPECT_TRUE(logged(level, line));
    // The summary is raised to INFO in place of the DEBUG line; a cycle must not produce both.
    for (const auto& other : lines("DEBUG")) EXPECT_FALSE(other.starts_with("Consolidation cycle complete"));
    capture.clear();
  }
}

TEST_F(ConsolidationTest, AFailingStructuralPassEndsTheCycleBeforeItsReports) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto agent = make_agent();
  agent->structural_failure = "edge table locked";
  // The exception leaves process() as it is. The start event has gone out by then, but neither
  // closing event follows, so a listener cannot count on a completion for each start.
  EXPECT_THROW(agent->process(), std::runtime_error);
  EXPECT_EQ(published(EventType::CONSOLIDATION_STARTED).size(), 1U);
  EXPECT_TRUE(published(EventType::CONSOLIDATION_COMPLETED).empty());
  EXPECT_TRUE(published(EventType::AGENT_CYCLE_COMPLETE).empty());
}

TEST_F(ConsolidationTest, AMergeFromAnotherThreadInsideTheWindowIsCountedAndJudged) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto agent = make_agent();
  agent->during_merge_pass = [&] {
    std::thread flash([&] { agent->scripted_merge(1500000); });
    // Joining here places the merge firmly inside the window. It also means that the cycle must
    // not hold the merge mutex while this pass runs: the other thread needs it, and the join would
    // wait forever.
    flash.join();
  };
  agent->process();
  const auto completed = published(EventType::CONSOLIDATION_COMPLETED);
  ASSERT_EQ(completed.size(), 1U);
  EXPECT_EQ(completed[0].data()["nodes_merged"], 2);
  EXPECT_EQ(completed[0].data()["merge_largest_product_bytes"], 1500000);
  ASSERT_FALSE(lines("WARNING").empty());
  EXPECT_NE(lines("WARNING")[0].find("(1 merges this cycle)"), std::string::npos);

  // One made between cycles is discarded by the next window unjudged.
  capture.clear();
  // With the hook gone, the single merge below happens between two cycles and not within one.
  agent->during_merge_pass = nullptr;
  agent->scripted_merge(1500000);
  agent->process();
  // Each window starts its gauges afresh, so the 1500000 observed before it opened is not charged
  // to this cycle.
  EXPECT_EQ(published(EventType::CONSOLIDATION_COMPLETED).back().data()["merge_largest_product_bytes"], 0);
  for (const auto& line : lines("WARNING")) EXPECT_EQ(line.find("INVARIANT BROKEN"), std::string::npos);
}

TEST_F(ConsolidationTest, MergesFromBusAndOptimizerThreadsDuringCyclesStayWhole) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto agent = make_agent();
  std::atomic<bool> done{false};
  std::vector<std::thread> mergers;
  for (int t = 0; t < 2; ++t) {
    mergers.emplace_back([&] {
      while (!done.load()) agent->scripted_merge(100);
    });
  }
  // Both threads are merging before the first cycle starts.
  while (agent->learning_monitor.size() < 2) std::this_thread::yield();
  // Cycles open and close their windows here while other threads merge, and the statistics are
  // read in between, so the shared counters and gauges are used from several threads at once.
  for (int cycle = 0; cycle < 20; ++cycle) {
    agent->process();
    (void)agent->get_consolidation_stats();
  }
  // Must be set before the joins, since the threads loop until they see it. Leaving the test
  // earlier would destroy threads that are still joinable, which ends the program.
  done = true;
  for (auto& thread : mergers) thread.join();
  for (const auto& event : published(EventType::CONSOLIDATION_COMPLETED)) {
    // How many merges fall into a cycle differs from run to run. What has to hold is that the
    // total is a multiple of 2, the step of one merge.
    EXPECT_EQ(event.data()["nodes_merged"].get<std::int64_t>() % 2, 0);
  }
}

TEST_F(ConsolidationTest, WithATrackerTheFirstAndEveryTenthCycleAreFull) {
  add("a", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
  auto tracker = std::make_shared<core::ChangeTracker>();
  // The tracker is in place before the agent exists and before "b" is added. "a" was added
  // earlier, which does no harm because the first cycle looks at the whole graph.
  graph->set_change_tracker(tracker);
  auto agent = make_agent();
  std::vector<bool> incremental;
  for (int cycle = 0; cycle < 11; ++cycle) {
    // Added just before the fourth cycle, so it is the one change since the third, and the dirty
    // set must hold it and not "a". Two assumptions still give a volume of 0.5, so the gate stays
    // open.
    if (cycle == 3) add("b", NodeState::ACTIVE, EpistemicClassification::ASSUMPTION);
    agent->process();
    incremental.push_back(agent->_cycle_is_incremental.load());
    if (cycle == 3) {
      ASSERT_TRUE(agent->_cycle_dirty_ids.has_value());
      EXPECT_EQ(*agent->_cycle_dirty_ids, (std::unordered_set<std::string>{"b"}));
    }
  }
  EXPECT_TRUE(tracker->is_registered("consolidation"));
  // The cycles at index 0 and 10 are full and the nine between them incremental, so a change the
  // tracker missed would wait at most until the next full cycle.
  EXPECT_EQ(incremental, (std::vector<bool>{false, true, true, true, true, true, true, true, true, true, false}));
  // The last cycle was a full one, and a full cycle has no dirty set at all, which differs from an
  // empty set meaning that nothing changed.
  EXPECT_FALSE(agent->_cycle_dirty_ids.has_value());
}

}  // namespace
}  // namespace vorna::agents
