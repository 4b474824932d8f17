/*
 * Runs the decay agent on graphs under a fake clock and checks the accessibility, weights, events,
 * log lines and counters it leaves behind. Fakes for the engine, the gateway registry and the
 * policies feed the inputs a rate is built from, while SeamAgent opens single passes, lets a
 * removal fail and runs test code between chunks. A typical test fills a graph, runs one pass or a
 * full cycle, then reads the graph, the bus history and the captured log. Tests about paging boot
 * their graph from a store, so that memories start as stubs and a reboot shows what was really
 * written. Agents made in one test share the fixture's clock and bus but keep their own counters,
 * which a test sets back where a later pass must be counted alone.
 */
#include "vorna/agents/decay_agent.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graph_fixtures.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/agents/domain_registry.h"
#include "vorna/agents/temporal_homeostasis.h"
#include "vorna/base/log.h"
#include "vorna/core/graph.h"
#include "vorna/core/policy.h"
#include "vorna/events/bus.h"
#include "vorna/storage/auto_persist.h"

namespace vorna::agents {
namespace {

using core::NodeState;
using events::EventType;
using vorna::testing::make_edge;
using vorna::testing::make_node;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// ---- Fakes -----------------------------------------------------------------------------

// Corrections set by the test, with a count of reads.
class FakeEngine : public retrieval::HomeostasisEngineProtocol {
 public:
  // Counts the read before it takes the lock and hands out a copy, so a test can swap the
  // corrections with set() while an agent on another thread still works with the old ones. The
  // count is what lets a test state that the engine was not asked at all.
  retrieval::HomeostasisCorrections get_corrections() const override {
    reads.fetch_add(1);
    std::lock_guard guard(mutex);
    return corrections;
  }
  Json fast_state_details() const override { return Json::object(); }
  void set(retrieval::HomeostasisCorrections c) {
    std::lock_guard guard(mutex);
    corrections = std::move(c);
  }
  // Mutable because the protocol's getter is const, and atomic because it is raised outside the
  // mutex.
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mutex;
  retrieval::HomeostasisCorrections corrections;
};

// Wraps the details as the SLOW entry of the corrections. What the tests vary is inside the
// details: "speculation_drift" steers the rate of speculative memories and "density_drift" the
// edge multiplier. The outer magnitude stays 0.1 throughout, and no expected value below follows
// from it.
retrieval::HomeostasisCorrections slow_drift(Json details) {
  return {{retrieval::HomeostasisScale::SLOW, Json{{"type", "structural_alert"}, {"magnitude", 0.1}, {"details", details}}}};
}

// A domain that knows its gateways by exact id. Two domains may hold the same id, and each reports
// its own count, which the totals in the statistics test rely on.
class FakeDomain : public RegistryDomain {
 public:
  explicit FakeDomain(std::set<std::string> ids) : ids(std::move(ids)) {}
  bool contains_gateway(std::string_view id) const override { return ids.contains(std::string(id)); }
  std::size_t gateway_count() const override { return ids.size(); }
  std::set<std::string> ids;
};

class FakeRegistry : public DomainRegistry {
 public:
  // The call is counted before the failure is thrown, so a refused call counts as well. With fail
  // set, whoever asks for the domains gets a StateError, both in a decay pass and in the
  // statistics.
  std::vector<std::shared_ptr<const RegistryDomain>> list_domains() const override {
    calls.fetch_add(1);
    if (fail) throw StateError("registry down");
    return domains;
  }
  std::vector<std::shared_ptr<const RegistryDomain>> domains;
  bool fail = false;
  mutable std::atomic<int> calls{0};
};

// A policy whose rate comes from a function given by the test. An empty answer means the policy
// has no opinion and the agent works out its own rate, as the "silent" kind shows; a number
// replaces the agent's rate, usable or not. The second argument of decay_rate is ignored.
class FakePolicy : public core::SpecPolicy {
 public:
  explicit FakePolicy(std::function<std::optional<double>(const core::MemoryNode&)> answer)
      : answer(std::move(answer)) {}
  std::optional<double> decay_rate(const core::MemoryNode& node, double) override { return answer(node); }
  void on_consolidate(core::MemoryNode&, const std::vector<core::NodePtr>&) override {}
  std::function<std::optional<double>(const core::MemoryNode&)> answer;
};

// An agent whose removals can fail and whose chunks can run test code.
class SeamAgent : public DecayAgent {
 public:
  using DecayAgent::DecayAgent;
  using DecayAgent::_decay_clusters;
  using DecayAgent::_decay_edges;
  using DecayAgent::_decay_nodes;
  using DecayAgent::_get_msth_edge_multiplier;
  using DecayAgent::_get_msth_speculation_factor;
  using DecayAgent::_get_node_decay_rate;
  using DecayAgent::_process_expirations;
  using DecayAgent::_should_emit_decay_event;
  // Ids whose removal throws. The set is looked up at the moment of removal, so clearing it
  // between two cycles lets the same memory be deleted on the second try.
  std::set<std::string> failing_removals;
  // Called with the name of the pass and the number handled so far, which makes it the place to
  // change the graph while a pass is under way. The tests match on both values, for instance
  // "nodes" at 500, so the hook acts at one known point of the walk.
  std::function<void(std::string_view, std::size_t)> after_chunk;
  // Sets the stop event without starting or stopping a thread, so a pass called directly sees a
  // shutdown that was asked for before it began.
  void request_stop() { _stop_event.set(); }

 protected:
  // Throws before the base class is reached, so a refused memory is still whole in the graph and
  // no part of its removal has run.
  std::optional<Json> _remove_expired_node(const std::string& node_id, Timestamp at) override {
    if (failing_removals.contains(node_id)) throw StateError("store refused");
    return DecayAgent::_remove_expired_node(node_id, at);
  }
  void _after_chunk(std::string_view pass, std::size_t handled) override {
    if (after_chunk) after_chunk(pass, handled);
  }
};

// ---- Fixture ---------------------------------------------------------------------------

class DecayTest : public ::testing::Test {
 protected:
  // Several checks look for debug lines, such as the reason a homeostasis factor was dropped, so
  // the level has to be lowered before a test body runs.
  void SetUp() override { configure_logging("DEBUG"); }

  // Agents keep a pointer to this clock, so it has to outlive them. It is a member of the fixture
  // while the agents are locals of a test body, which gives that order.
  FakeClock clock;
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  core::MemoryGraph graph;
  LogCapture logs;

  // Builds an agent on the fixture's graph and bus. The clock is overwritten whatever the caller
  // put in the config, so expiry is judged by the fake time. Tests that use another graph
  // construct SeamAgent themselves and have to set the clock by hand.
  std::shared_ptr<SeamAgent> make(DecayAgentConfig config = {}, events::AgentOptions options = {}) {
    config.clock = &clock;
    return std::make_shared<SeamAgent>(graph, bus, std::move(config), std::move(options));
  }
  // Returns the same object the graph holds, so a test may set an expiry, a spec or a resistance
  // on it after it was added and the next pass sees the change. Accessibility is set before the
  // add, so the graph is not told of a later change.
  NodePtr add(const std::string& id, double accessibility = 1.0, NodeState state = NodeState::ACTIVE) {
    auto node = make_node(id, std::nullopt, state);
    node->accessibility = accessibility;
    std::lock_guard guard(graph.access_mutex());
    graph.add_node(node, true, false);
    return node;
  }
  // All edges made here join the same two memories, "ea" and "eb", which are created on first use.
  // A test can thus make 1200 edges on two nodes. The two endpoints are ordinary memories and
  // would decay too if a node pass were run.
  std::shared_ptr<core::MemoryEdge> add_edge(const std::string& id, double current, double structural,
                                             double rate = 0.01) {
    std::lock_guard guard(graph.access_mutex());
    if (!graph.has_node("ea")) graph.add_node(make_node("ea"), true, false);
    if (!graph.has_node("eb")) graph.add_node(make_node("eb"), true, false);
    auto edge = make_edge(id, "ea", "eb");
    edge->weight.current = current;
    edge->weight.structural = structural;
    edge->dynamics.adaptive_decay_rate = rate;
    graph.add_edge(edge, false);
    return edge;
  }
  // The name is built from the id but differs from it, so a test can tell whether a log line or an
  // event carries the name or the id. Parent and child ids are stored as given and need not belong
  // to a cluster in the graph: the tests name children such as "other" and "x" that do not exist.
  core::ClusterPtr add_cluster(const std::string& id, double accessibility = 1.0,
                               core::ClusterState state = core::ClusterState::ACTIVE,
                               std::optional<std::string> parent = std::nullopt,
                               std::vector<std::string> children = {}) {
    auto cluster = std::make_shared<core::Cluster>();
    cluster->id = id;
    cluster->name = "name of " + id;
    cluster->accessibility = accessibility;
    cluster->state = state;
    cluster->parent_cluster_id = std::move(parent);
    cluster->child_ids = std::move(children);
    std::lock_guard guard(graph.access_mutex());
    graph.add_cluster(cluster);
    return cluster;
  }
  std::vector<events::Event> events_of(EventType type) { return bus->get_history(type); }
  std::vector<std::string> lines() { return logs.messages("vorna.events.decay_agent"); }
  // Looks for a fragment anywhere in a line of the decay agent's own logger. Lines of other
  // loggers do not count, and a fragment can match more than the intended line, so negative checks
  // use short fragments and positive ones long ones.
  bool logged(std::string_view fragment) {
    for (const auto& line : lines()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

// ---- Rates and bands -------------------------------------------------------------------

TEST_F(DecayTest, NodeRateTable) {
  // The gateway "gw" is in the second domain, so the agent has to go past a domain that does not
  // hold the id before it finds the match.
  auto engine = std::make_shared<FakeEngine>();
  auto registry = std::make_shared<FakeRegistry>();
  registry->domains = {std::make_shared<FakeDomain>(std::set<std::string>{"other"}),
                       std::make_shared<FakeDomain>(std::set<std::string>{"gw"})};
  auto policies = std::make_shared<core::PolicyRegistry>();
  policies->register_policy("goal", std::make_shared<FakePolicy>([](const core::MemoryNode&) { return 0.02; }));
  policies->register_policy("silent", std::make_shared<FakePolicy>([](const core::MemoryNode&) {
                              return std::optional<double>();
                            }));
  DecayAgentConfig config;
  config.domain_registry = registry;
  config.spec_policies = policies;
  auto agent = make(config);
  agent->set_msth_engine(engine);

  // One row of inputs for the rate of a single memory. The defaults describe a plain active
  // memory, so a row names just what differs. Designated initializers have to follow the order of
  // these fields, which matters when a field is added or moved.
  struct Case {
    const char* name;
    std::string id = "n";
    NodeState state = NodeState::ACTIVE;
    std::optional<double> streaming{};
    bool speculative = false;
    std::optional<Json> drift_details{};  // SLOW details; none: no SLOW entry
    double resistance = 1.0;
    std::optional<std::string> kind{};
    double rate = 0.0;
  };
  // The base rate is 0.005 and the factors multiply. Streaming scales by its rate over 0.5: 0.25
  // gives 0.005 * 0.5 = 0.0025. The three inactive states multiply by 5. Speculation drift adds up
  // to 2 to a factor of 1 and is full at 0.05: 0.025 gives 2, 0.05 and 0.1 both give 3, zero or
  // less gives 1. A gateway divides by 3, and the memory's own resistance divides again: 0.005 / 3
  // / 2 = 0.00083. With everything at once, 0.005 * 2 * 5 * 3 = 0.15. A policy's 0.02 skips the
  // state and gateway factors but is still divided by resistance 2.
  const Case cases[] = {
      {.name = "plain", .rate = 0.005},
      {.name = "streaming 0.25", .streaming = 0.25, .rate = 0.0025},
      {.name = "streaming 1.0", .streaming = 1.0, .rate = 0.01},
      {.name = "retracted", .state = NodeState::RETRACTED, .rate = 0.025},
      {.name = "historical", .state = NodeState::HISTORICAL, .rate = 0.025},
      {.name = "decayed", .state = NodeState::DECAYED, .rate = 0.025},
      {.name = "drift 0.025", .speculative = true, .drift_details = Json{{"speculation_drift", 0.025}}, .rate = 0.01},
      {.name = "drift 0.05", .speculative = true, .drift_details = Json{{"speculation_drift", 0.05}}, .rate = 0.015},
      {.name = "drift 0.1", .speculative = true, .drift_details = Json{{"speculation_drift", 0.1}}, .rate = 0.015},
      {.name = "drift 0", .speculative = true, .drift_details = Json{{"speculation_drift", 0.0}}, .rate = 0.005},
      {.name = "drift -0.02", .speculative = true, .drift_details = Json{{"speculation_drift", -0.02}},
       .rate = 0.005},
      {.name = "no drift key", .speculative = true, .drift_details = Json::object(), .rate = 0.005},
      {.name = "no SLOW entry", .speculative = true, .rate = 0.005},
      {.name = "not speculative", .drift_details = Json{{"speculation_drift", 0.1}}, .rate = 0.005},
      {.name = "gateway", .id = "gw", .rate = 0.0016666666666666668},
      {.name = "gateway, resistance 2", .id = "gw", .resistance = 2.0, .rate = 0.0008333333333333334},
      {.name = "retracted gateway", .id = "gw", .state = NodeState::RETRACTED, .rate = 0.008333333333333333},
      {.name = "everything at once", .state = NodeState::RETRACTED, .streaming = 1.0, .speculative = true,
       .drift_details = Json{{"speculation_drift", 0.5}}, .rate = 0.15},
      {.name = "policy answers", .id = "gw", .state = NodeState::RETRACTED, .resistance = 2.0, .kind = "goal",
       .rate = 0.01},
      {.name = "policy passes", .kind = "silent", .rate = 0.005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without drift details the engine returns no entry at all, which differs from a SLOW entry
    // whose details lack the key. Both have to leave the rate at 0.005.
    engine->set(c.drift_details ? slow_drift(*c.drift_details) : retrieval::HomeostasisCorrections{});
    // The node is never put in the graph: the rate is worked out from the memory passed in, the
    // registry, the policies and the engine.
    auto node = make_node(c.id, std::nullopt, c.state);
    node->temporal.streaming_decay_rate = c.streaming;
    node->decay_resistance = c.resistance;
    if (c.speculative) node->epistemic.classification = core::EpistemicClassification::SPECULATION;
    if (c.kind) {
      core::NodeSpec spec;
      spec.kind = *c.kind;
      node->spec = spec;
    }
    // The agent is shared by all rows, so its counters are set back to make each expected value a
    // plain 0 or 1.
    for (auto* counter : {&agent->_gateways_protected, &agent->_nodes_with_spec_policy_decay,
                          &agent->_nodes_with_msth_speculation_decay}) {
      counter->store(0);
    }
    const int registry_calls = registry->calls.load();
    const int engine_reads = engine->reads.load();
    // Compared exactly, not within a tolerance. Changing the order in which the factors are
    // multiplied can move the last digit and fail a row although the formula is mathematically the
    // same.
    EXPECT_EQ(agent->_get_node_decay_rate(*node), c.rate);
    const bool policy_answered = c.kind == std::optional<std::string>("goal");
    EXPECT_EQ(agent->_nodes_with_spec_policy_decay.load(), policy_answered ? 1 : 0);
    EXPECT_EQ(agent->_gateways_protected.load(), c.id == "gw" && !policy_answered ? 1 : 0);
    // The speculation counter rises just when the drift really sped the memory up. A speculative
    // memory with a drift of 0 or -0.02 keeps 0.005 and is not counted, nor is one that is not
    // speculative.
    EXPECT_EQ(agent->_nodes_with_msth_speculation_decay.load(), c.rate > 0.005 && c.speculative ? 1 : 0);
    // A policy that answers ends the matter: neither the gateway registry nor the engine is asked.
    // That is also why the "policy answers" row, whose id is "gw", does not count as a protected
    // gateway.
    if (policy_answered) {
      EXPECT_EQ(registry->calls.load(), registry_calls);
      EXPECT_EQ(engine->reads.load(), engine_reads);
    }
    // The engine is read for speculative memories alone, so a pass over ordinary ones costs no
    // reads.
    if (!c.speculative) {
      EXPECT_EQ(engine->reads.load(), engine_reads);
    }
  }

  // A SLOW entry without details: the factor is neutral and a debug line says why.
  engine->set({{retrieval::HomeostasisScale::SLOW, Json{{"magnitude", 0.1}}}});
  EXPECT_EQ(agent->_get_msth_speculation_factor(), 1.0);
  EXPECT_TRUE(logged("MSTH speculation factor failed (non-critical): "));
  // A gateway factor under 1.0 cancels the memory's own resistance, never more.
  agent->gateway_decay_resistance = 0.5;
  auto resistant_gateway = make_node("gw");
  resistant_gateway->decay_resistance = 2.0;
  agent->_gateways_protected = 0;
  // The two resistances multiply to 2.0 * 0.5 = 1.0, which leaves the base rate of 0.005. The
  // memory still counts as a protected gateway, since the counter follows membership and not the
  // size of the effect.
  EXPECT_EQ(agent->_get_node_decay_rate(*resistant_gateway), 0.005);
  EXPECT_EQ(agent->_gateways_protected.load(), 1);
  // With gateway resistance off the registry is never asked.
  agent->enable_gateway_resistance = false;
  const int before = registry->calls.load();
  // With the gateway part off, the memory's own resistance still applies: 0.005 / 2 = 0.0025.
  EXPECT_EQ(agent->_get_node_decay_rate(*resistant_gateway), 0.0025);
  EXPECT_EQ(registry->calls.load(), before);
}

// An event is due when the old and the new accessibility fall in different bands of the emit
// threshold's width. The band is the whole part of the floating-point quotient, so some round
// values land one lower than on paper: 0.3 / 0.1 is 2.9999999999999996 and belongs to band 2, as
// 0.6 belongs to 5 and 0.7 to 6, while 0.9 / 0.1 gives a full 9.
TEST_F(DecayTest, BandBuckets) {
  auto agent = make();
  const double values[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0};
  const int buckets[] = {0, 1, 2, 2, 4, 5, 5, 6, 8, 9, 10};
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(values[i]);
    // For 0.3 the middle of band 2 is 0.25, so no event is due, and 0.35 lies in band 3, so one
    // is. Using the middle keeps the second value away from the rounding at the edges, leaving the
    // first value as the one under test.
    const double inside = (buckets[i] + 0.5) * 0.1;  // squarely inside the expected band
    EXPECT_FALSE(agent->_should_emit_decay_event(values[i], inside));
    EXPECT_TRUE(agent->_should_emit_decay_event(values[i], inside + 0.1));
  }
  EXPECT_FALSE(agent->_should_emit_decay_event(0.3, 0.2985));  // both in band 2
  // A width of zero has no bands, and values that are not finite have no band number. Both raise
  // InvalidValueError instead of giving an arbitrary yes or no; the node pass turns that into a
  // log line for the one memory.
  agent->emit_threshold = 0.0;
  EXPECT_THROW(agent->_should_emit_decay_event(0.5, 0.4), InvalidValueError);
  agent->emit_threshold = 0.1;
  EXPECT_THROW(agent->_should_emit_decay_event(std::nan(""), 0.4), InvalidValueError);
  EXPECT_THROW(agent->_should_emit_decay_event(std::numeric_limits<double>::infinity(), 0.4), InvalidValueError);
}

// ---- Node pass -------------------------------------------------------------------------

struct RecordingDag : events::CognitiveDAG {
  // Counts the events and keeps none of them; the contents are checked through the fields the
  // factory collected.
  void add_event(const std::shared_ptr<events::CognitiveEvent>&) override { ++added; }
  std::atomic<int> added{0};
};
// The smallest event the factory can hand back. Its hash is the same for all instances, so a test
// must not use it to tell two events apart.
struct HashOnlyEvent : events::CognitiveEvent {
  std::string hash() const override { return "h"; }
};

TEST_F(DecayTest, FreshMemoryAnnouncesItsFirstDecayWithACognitiveRecord) {
  std::vector<events::CognitiveEventFields> made;
  std::mutex made_mutex;
  // The factory is installed for the whole process, not for one agent. It takes its own lock
  // around the list, so it works from whatever thread a pass runs on.
  events::install_cognitive_event_factory([&](events::CognitiveEventFields fields) {
    std::lock_guard guard(made_mutex);
    made.push_back(fields);
    return std::make_shared<HashOnlyEvent>();
  });
  auto dag = std::make_shared<RecordingDag>();
  events::AgentOptions options;
  options.cognitive_dag = dag;
  auto agent = make({}, options);
  add("fresh");
  add("quiet", 0.3);  // 0.3 -> 0.2985 stays in band 2
  agent->_decay_nodes();
  // Removed before the first assertion, because the lambda refers to locals of this test. A
  // failing ASSERT returns from the body at once, and a factory left in place would then point at
  // variables that are gone.
  events::install_cognitive_event_factory({});

  EXPECT_EQ(graph.get_node_thin("fresh")->accessibility, 0.995);
  // Both memories decayed, though a single event went out: counting follows the change, announcing
  // follows the band. "fresh" moves from 1.0 in band 10 to 0.995 in band 9.
  EXPECT_EQ(agent->_nodes_decayed.load(), 2);
  // The sum of accessibility as it stood before the decay, 1.0 + 0.3. It is the base against which
  // a cycle measures the fraction it removed.
  EXPECT_EQ(agent->_accessibility_before, 1.3);
  const auto decayed = events_of(EventType::NODE_DECAYED);
  ASSERT_EQ(decayed.size(), 1u);
  EXPECT_EQ(decayed[0].source(), "decay");
  // The text is compared whole, so the order of the keys and the form of the numbers are part of
  // what the event promises.
  EXPECT_EQ(json_dump(decayed[0].data()),
            "{\"node_id\": \"fresh\", \"old_accessibility\": 1.0, \"new_accessibility\": 0.995, \"state\": \"active\", "
            "\"accelerated\": false}");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].event_type, events::CognitiveEventType::DECAY);
  EXPECT_EQ(made[0].target_node_id, "fresh");
  EXPECT_EQ(json_dump(made[0].assessment),
            "{\"old_accessibility\": 1.0, \"new_accessibility\": 0.995, \"accelerated\": false}");
  EXPECT_EQ(dag->added.load(), 1);
  // Stored quietly: pending, not blob-changed.
  std::lock_guard guard(graph.access_mutex());
  const auto pending = graph.get_pending_changes();
  EXPECT_TRUE(pending.at("dirty_nodes").contains("fresh"));
  EXPECT_FALSE(pending.at("blob_changed").contains("fresh"));
}

// Follows memories at, below and just above the floor through one pass, then a stub, then a
// registry that fails. The floor limits how far decay may go; it does not lift a memory that
// already lies under it.
TEST_F(DecayTest, NodePassFloorsStubsAndFailures) {
  auto registry = std::make_shared<FakeRegistry>();
  DecayAgentConfig config;
  config.min_accessibility = 0.05;
  auto agent = make(config);
  add("at_floor", 0.05);
  add("below_raised_floor", 0.01);
  // 0.0501 * 0.995 is about 0.04985, under the floor of 0.05, so the result is held at 0.05.
  add("to_floor", 0.0501);
  auto stub = vorna::testing::make_stub("stub");
  stub->accessibility = 0.8;
  {
    std::lock_guard guard(graph.access_mutex());
    graph.add_node(stub, true, false);
    // Adding the memories left entries among the pending changes. They are cleared so that what is
    // found after the pass was put there by the pass.
    graph.clear_pending_changes();
  }
  agent->_decay_nodes();
  EXPECT_EQ(graph.get_node_thin("below_raised_floor")->accessibility, 0.01);  // never raised
  EXPECT_EQ(graph.get_node_thin("to_floor")->accessibility, 0.05);
  // "at_floor", "below_raised_floor" and "to_floor". The last is counted twice over, at the floor
  // and among the decayed, because it moved and then reached the floor; the other decayed memory
  // is the stub.
  EXPECT_EQ(agent->_nodes_at_floor.load(), 3);
  EXPECT_EQ(agent->_nodes_decayed.load(), 2);
  // The stub decays where it is held: not paged in, its record not marked
  // for a save, its accessibility waiting with its counters.
  EXPECT_DOUBLE_EQ(graph.get_node_thin("stub")->accessibility, 0.8 * (1 - 0.005));
  EXPECT_FALSE(graph.get_node_thin("stub")->is_materialized());
  {
    std::lock_guard guard(graph.access_mutex());
    EXPECT_FALSE(graph.get_pending_changes().at("dirty_nodes").contains("stub"));
    EXPECT_TRUE(graph.get_dirty_access_counter_ids().contains("stub"));
  }

  // A failing registry fails each memory that reaches the gateway test.
  registry->fail = true;
  agent->set_domain_registry(registry);
  // "at_floor" and "to_floor" sit exactly at the old floor of 0.05 and would be passed over before
  // a rate is needed. Lowering the floor makes them decay candidates again, so they reach the
  // failing registry.
  agent->min_accessibility = 1e-9;
  agent->_nodes_decayed = 0;
  agent->_decay_nodes();
  EXPECT_EQ(agent->_nodes_decayed.load(), 0);
  EXPECT_TRUE(logged("Decay failed for node to_floor: vorna::StateError: registry down"));
  // One failure per memory is caught and logged and the walk goes on, so both names turn up. The
  // rate is worked out before the memory is touched, which is why "to_floor" keeps its 0.05.
  EXPECT_TRUE(logged("Decay failed for node stub: vorna::StateError: registry down"));
  EXPECT_EQ(graph.get_node_thin("to_floor")->accessibility, 0.05);
}

// Three policies answer with rates outside 0 to 1. NaN is refused with an error for that memory, a
// negative rate counts as 0 so that decay cannot raise accessibility, and 1.5 takes everything and
// ends at the default floor of 1e-9. The last two count as decayed, NaN does not.
TEST_F(DecayTest, NodePassRatesThatAreNotUsable) {
  auto policies = std::make_shared<core::PolicyRegistry>();
  policies->register_policy("nan", std::make_shared<FakePolicy>([](const core::MemoryNode&) { return std::nan(""); }));
  policies->register_policy("neg", std::make_shared<FakePolicy>([](const core::MemoryNode&) { return -0.5; }));
  policies->register_policy("all", std::make_shared<FakePolicy>([](const core::MemoryNode&) { return 1.5; }));
  DecayAgentConfig config;
  config.spec_policies = policies;
  auto agent = make(config);
  for (const char* kind : {"nan", "neg", "all"}) {
    auto node = add(kind, 0.6);
    core::NodeSpec spec;
    spec.kind = kind;
    node->spec = spec;
  }
  agent->_decay_nodes();
  EXPECT_EQ(graph.get_node_thin("nan")->accessibility, 0.6);
  EXPECT_TRUE(logged("Decay failed for node nan: vorna::InvalidValueError: decay rate is not a number"));
  EXPECT_EQ(graph.get_node_thin("neg")->accessibility, 0.6);  // counts as 0
  EXPECT_EQ(graph.get_node_thin("all")->accessibility, 1e-9);
  EXPECT_EQ(agent->_nodes_decayed.load(), 2);

  // A zero band width: decayed and stored, then the band test fails.
  const auto announced = events_of(EventType::NODE_DECAYED).size();
  // The band test comes after the new value is stored, so its failure costs the event and not the
  // decay. "all" already lies at the floor, and "neg" is the memory that gets as far as the band
  // test here.
  agent->emit_threshold = 0.0;
  agent->_decay_nodes();
  EXPECT_TRUE(logged("Decay failed for node neg: vorna::InvalidValueError: float division by zero"));
  EXPECT_EQ(events_of(EventType::NODE_DECAYED).size(), announced);
}

// Memories are walked in chunks of 500 over a list of ids taken at the start. Two consequences are
// checked: an id may be gone when its turn comes, and a shutdown is noticed at the end of a chunk.
TEST_F(DecayTest, NodePassStopsAtAChunkAndSkipsRemovedMemories) {
  auto agent = make();
  // The ids run from "n1000" to "n2199", all four digits long, so insertion order and text order
  // agree. "n1499" is the last of the first chunk and "n1600" lies in the second.
  for (int i = 0; i < 1200; ++i) add("n" + std::to_string(1000 + i));
  // Removed after the snapshot, while the first chunk was handled.
  agent->after_chunk = [&](std::string_view pass, std::size_t handled) {
    if (pass == "nodes" && handled == 500) {
      std::lock_guard guard(graph.access_mutex());
      graph.remove_node("n1600");
      // Clears the hook after its one use, so the second pass below does not try to remove "n1600"
      // again.
      agent->after_chunk = nullptr;
    }
  };
  agent->_decay_nodes();
  // 1200 less the one removed. Missing memories are skipped quietly, without a failure line.
  EXPECT_EQ(agent->_nodes_decayed.load(), 1199);
  EXPECT_FALSE(logged("Decay failed"));

  agent->_nodes_decayed = 0;
  agent->request_stop();
  agent->_decay_nodes();
  // The stop was set before the pass began, yet a full chunk is handled, because the request is
  // looked at after a chunk and not before the first one.
  EXPECT_EQ(agent->_nodes_decayed.load(), 500);
  EXPECT_TRUE(logged("DecayAgent._decay_nodes interrupted by shutdown (processed 500 nodes)"));
  EXPECT_EQ(graph.get_node_thin("n1499")->accessibility, 0.995 * (1.0 - 0.005));  // handled twice
  EXPECT_EQ(graph.get_node_thin("n1500")->accessibility, 0.995);                  // once
}

// ---- Edge pass -------------------------------------------------------------------------

retrieval::HomeostasisCorrections medium_gain(double gain) {
  // The magnitude of the MEDIUM entry is the gain itself, and the edge pass uses its inverse:
  // weights that ought to shrink, a gain of 0.5, decay twice as fast.
  return {{retrieval::HomeostasisScale::MEDIUM, Json{{"type", "weight_gain_normalization"}, {"magnitude", gain}}}};
}

TEST_F(DecayTest, EdgeMultiplierTable) {
  auto engine = std::make_shared<FakeEngine>();
  auto agent = make();
  EXPECT_EQ(agent->_get_msth_edge_multiplier(), 1.0);  // no engine
  agent->set_msth_engine(engine);
  struct Case {
    std::optional<double> gain;
    std::optional<double> drift;
    double multiplier;
  };
  // Inverse gain times a density factor. Drift within 0.1 either way does nothing, beyond that the
  // factor is 1 + drift, held between 0.7 and 1.5. The product is held between 0.5 and 2.0: a gain
  // of 0.5 with a drift of 0.8 makes 2 * 1.5 = 3 and ends at 2.0, and 2.0 with -0.5 makes 0.35 and
  // ends at 0.5. A gain of 0.01 or -3 is ignored altogether, giving 1.0 and not the upper limit.
  const Case cases[] = {{2.0, {}, 0.5},        {0.8, {}, 1.25},      {1.25, {}, 0.8},   {0.8, 0.3, 1.25 * 1.3},
                        {{}, 0.8, 1.5},        {{}, -0.2, 0.8},      {{}, -0.5, 0.7},   {0.5, 0.8, 2.0},
                        {2.0, -0.5, 0.5},      {{}, 0.1, 1.0},       {{}, -0.1, 1.0},   {0.01, {}, 1.0},
                        {-3.0, {}, 1.0},       {{}, {}, 1.0}};
  for (const auto& c : cases) {
    // The -99 marks an absent value in the trace text and does not enter the calculation.
    SCOPED_TRACE(::testing::Message() << c.gain.value_or(-99) << " / " << c.drift.value_or(-99));
    retrieval::HomeostasisCorrections corrections;
    if (c.gain) corrections = medium_gain(*c.gain);
    // The two scales are different keys, so merging puts the SLOW entry beside the MEDIUM one and
    // replaces nothing.
    if (c.drift) corrections.merge(slow_drift(Json{{"density_drift", *c.drift}}));
    engine->set(corrections);
    EXPECT_DOUBLE_EQ(agent->_get_msth_edge_multiplier(), c.multiplier);
  }
  // A MEDIUM entry without "magnitude" drops the density factor with it.
  auto broken = slow_drift(Json{{"density_drift", 0.3}});
  broken[retrieval::HomeostasisScale::MEDIUM] = Json{{"type", "weight_gain_normalization"}};
  engine->set(broken);
  // The drift of 0.3 would have given 1.3 by itself. The result is neutral because one broken
  // entry abandons the whole calculation.
  EXPECT_EQ(agent->_get_msth_edge_multiplier(), 1.0);
  EXPECT_TRUE(logged("MSTH edge multiplier failed (non-critical): "));
}

TEST_F(DecayTest, EdgeCorrectionWorkedExamples) {
  struct Case {
    double gain;  // the multiplier is its inverse
    double rate;
    double weight;
    bool corrected;
  };
  // Each edge starts at 0.5 and loses weight * rate * multiplier. A gain of 0.5 doubles 0.01 to
  // 0.02, leaving 0.49; a gain of 2.0 halves it to 0.005, leaving 0.4975. The corrected rate has
  // limits: 0.4 doubled would be 0.8 but is held at 0.5, leaving 0.25, and 0.001 halved is held at
  // 0.001, leaving 0.4995. A gain of 1.0 asks for no correction and is not counted.
  const Case cases[] = {{1.0, 0.01, 0.495, false}, {0.5, 0.01, 0.49, true},  {2.0, 0.01, 0.4975, true},
                        {0.5, 0.4, 0.25, true},    {2.0, 0.001, 0.4995, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gain << " at " << c.rate);
    // A graph and an agent of its own for each row, so the counters and the single edge start
    // fresh. The agent is built by hand because make() would tie it to the fixture's graph.
    core::MemoryGraph local;
    auto edge = make_edge("e", "a", "b");
    edge->weight.current = 0.5;
    edge->dynamics.adaptive_decay_rate = c.rate;
    {
      std::lock_guard guard(local.access_mutex());
      local.add_node(make_node("a"), true, false);
      local.add_node(make_node("b"), true, false);
      local.add_edge(edge, false);
    }
    DecayAgentConfig config;
    config.clock = &clock;
    auto agent = std::make_shared<SeamAgent>(local, bus, config);
    auto engine = std::make_shared<FakeEngine>();
    engine->set(medium_gain(c.gain));
    agent->set_msth_engine(engine);
    agent->_decay_edges();
    std::lock_guard guard(local.access_mutex());
    EXPECT_NEAR(local.get_edge("e")->weight.current, c.weight, 1e-15);
    EXPECT_EQ(agent->_edges_with_msth_gain.load(), c.corrected ? 1 : 0);
    EXPECT_EQ(agent->_edges_adapted.load(), 1);
    EXPECT_NE(local.get_edge("e")->dynamics.adaptive_decay_rate, c.rate);  // adapted after the correction
    // The multiplier is fetched once for the pass and not per edge, so all edges of a pass are
    // treated with the same correction even if the engine changes meanwhile.
    EXPECT_EQ(engine->reads.load(), 1);
  }
}

// Four edges stand on different sides of the raised min_weight of 0.4. An edge is passed over when
// both its weights are under the floor, the engine's correction is left out once the current
// weight falls under it, and the edges that decayed share one event.
TEST_F(DecayTest, EdgePassFloorsAggregateEventAndRemovedEdges) {
  DecayAgentConfig config;
  config.min_weight = 0.4;
  auto agent = make(config);
  add_edge("both_floor", 0.3, 0.2);
  add_edge("current_floor", 0.3, 0.9);   // decays its structural weight only
  add_edge("crosses", 0.401, 0.9);       // apply_decay takes it under min_weight
  add_edge("plain", 0.8, 0.8);
  {
    std::lock_guard guard(graph.access_mutex());
    graph.clear_pending_changes();
  }
  auto engine = std::make_shared<FakeEngine>();
  engine->set(medium_gain(0.5));
  agent->set_msth_engine(engine);
  // Set by hand because the edge pass is called directly and not through process(). The number
  // comes back in the event's "cycle" field.
  agent->_cycle_count = 7;
  agent->_decay_edges();
  {
    std::lock_guard guard(graph.access_mutex());
    EXPECT_EQ(graph.get_edge("both_floor")->weight.current, 0.3);
    // 0.401 * 0.99 is 0.39699. With the correction, a multiplier of 2, it would have been about
    // 0.393, so the value shows that the plain decay was left as it was.
    EXPECT_NEAR(graph.get_edge("crosses")->weight.current, 0.401 * 0.99, 1e-15);  // no correction under the floor
    const auto pending = graph.get_pending_changes();
    EXPECT_FALSE(pending.at("dirty_edges").contains("both_floor"));
    EXPECT_TRUE(pending.at("dirty_edges").contains("crosses"));
    EXPECT_FALSE(pending.at("blob_changed_edges").contains("crosses"));
  }
  // "both_floor", "current_floor" and "crosses" count at the floor. The decayed are
  // "current_floor", "crosses" and "plain", so two edges appear in both counts.
  EXPECT_EQ(agent->_edges_at_floor.load(), 3);
  EXPECT_EQ(agent->_edges_decayed.load(), 3);
  EXPECT_EQ(agent->_edges_with_msth_gain.load(), 1);  // "plain" only
  const auto decayed = events_of(EventType::EDGE_DECAYED);
  ASSERT_EQ(decayed.size(), 1u);
  EXPECT_EQ(decayed[0].source(), "decay");
  // "current_floor" kept 0.3 at the floor (MIN_WEIGHT_THRESHOLD floors apply_decay,
  // not min_weight), so its weight dropped too.
  EXPECT_EQ(json_dump(decayed[0].data()),
            "{\"aggregate\": true, \"aggregate_count\": 3, \"edges_decayed\": 3, \"cycle\": 7}");

  // An edge removed between two chunks is passed over; a graph without
  // weakened edges sends no event.
  core::MemoryGraph big;
  {
    std::lock_guard guard(big.access_mutex());
    big.add_node(make_node("a"), true, false);
    big.add_node(make_node("b"), true, false);
    for (int i = 0; i < 600; ++i) {
      auto e = make_edge("e" + std::to_string(i), "a", "b");
      big.add_edge(e, false);
    }
    std::vector<std::string> from_records;
    for (const auto& e : big.all_edges()) from_records.push_back(e->id);
    // The pass walks ids, and listing the ids alone has to give the order of the records, so that
    // walking by id visits the edges as walking the records would.
    EXPECT_EQ(big.edge_ids(), from_records);
  }
  DecayAgentConfig plain_config;
  plain_config.clock = &clock;
  auto second = std::make_shared<SeamAgent>(big, bus, plain_config);
  second->after_chunk = [&](std::string_view pass, std::size_t handled) {
    // At 500 the pass still has 100 of its 600 ids to go. An edge removed now has been listed but
    // not handled yet, which gives the 599 below.
    if (pass != "edges" || handled != 500) return;
    std::lock_guard guard(big.access_mutex());
    big.remove_edge("e550");
  };
  second->_decay_edges();
  EXPECT_EQ(second->_edges_decayed.load(), 599);
  EXPECT_FALSE(logged("Decay failed for edge"));
}

// As with memories, a stop takes effect after the first chunk. The edges handled until then are
// still announced, so the event says 500 and not 1200, and no decay goes unreported because of a
// shutdown.
TEST_F(DecayTest, EdgePassStopsAtAChunk) {
  auto agent = make();
  for (int i = 0; i < 1200; ++i) add_edge("e" + std::to_string(i), 0.5, 0.5);
  agent->request_stop();
  agent->_decay_edges();
  EXPECT_EQ(agent->_edges_decayed.load(), 500);
  EXPECT_TRUE(logged("DecayAgent._decay_edges interrupted by shutdown (processed 500 edges)"));
  ASSERT_EQ(events_of(EventType::EDGE_DECAYED).size(), 1u);
  EXPECT_EQ(events_of(EventType::EDGE_DECAYED)[0].data()["aggregate_count"], 500);
}

// A store booted demand-paged, as the engine boots it: every memory comes
// up a stub. Decay and expiry reach them all, the statistics count them, and
// only a memory whose soft expiry changes its state is paged in; the
// lowered accessibility reaches the store with the counters.
TEST_F(DecayTest, DecayAndExpiryReachStubsWithoutPagingThemIn) {
  const Timestamp now = clock.now();
  const Timestamp hour_ago = now.plus_seconds(-3600.0);
  std::vector<NodePtr> nodes;
  auto plain = make_node("plain");
  nodes.push_back(plain);
  auto resistant = make_node("resistant", std::nullopt, NodeState::RETRACTED);
  resistant->accessibility = 0.6;
  // The retracted state speeds the decay up and the resistance slows it down. A stub has to carry
  // state, accessibility and resistance for the right result to come out without paging the memory
  // in.
  resistant->decay_resistance = 2.0;
  nodes.push_back(resistant);
  auto soft = make_node("soft");
  soft->set_expiration(hour_ago);
  nodes.push_back(soft);
  auto hard = make_node("hard");
  hard->set_expiration(hour_ago, core::ExpirationPolicy::HARD_DELETE);
  nodes.push_back(hard);
  auto later = make_node("later");
  later->set_expiration(now.plus_seconds(3600.0));
  nodes.push_back(later);
  auto paged = vorna::testing::boot_demand_paged(nodes);
  core::MemoryGraph& booted = *paged->graph;
  // The rest of the test means little unless all five begin as stubs, so this is asserted first.
  for (const auto& node : nodes) ASSERT_TRUE(paged->is_stub(node->id)) << node->id;
  DecayAgentConfig config;
  config.clock = &clock;
  auto agent = std::make_shared<SeamAgent>(booted, bus, std::move(config));

  // Counted from stubs: "soft", "hard" and "later" have an expiry, the first two are due, and
  // "resistant" alone has a resistance.
  const Json before = agent->get_decay_stats();
  EXPECT_EQ(before["nodes_with_expiration"], 3);
  EXPECT_EQ(before["nodes_pending_expiration"], 2);
  EXPECT_EQ(before["nodes_with_resistance"], 1);

  // Expiry runs before decay. "soft" is then already at the floor and "hard" is gone, which leaves
  // "plain", "resistant" and "later" for the decay pass. In the other order both would have been
  // decayed just before they expired.
  agent->_process_expirations();
  agent->_decay_nodes();
  EXPECT_EQ(agent->_nodes_expired.load(), 2);
  EXPECT_EQ(agent->_nodes_hard_deleted.load(), 1);
  EXPECT_EQ(agent->_nodes_decayed.load(), 3);  // "soft" expired to the floor
  EXPECT_EQ(events_of(EventType::NODE_EXPIRED).size(), 2U);
  {
    std::lock_guard guard(booted.access_mutex());
    EXPECT_FALSE(booted.has_node("hard"));
    EXPECT_EQ(booted.materialized_ids().size(), 1U);  // "soft" alone, for its new state
    EXPECT_EQ(booted.get_node_thin("soft")->state, NodeState::DECAYED);
    EXPECT_TRUE(booted.get_pending_changes().at("dirty_nodes").contains("soft"));
  }
  EXPECT_TRUE(paged->is_stub("later"));
  EXPECT_DOUBLE_EQ(paged->thin("plain")->accessibility, 1.0 * (1 - 0.005));
  // Retracted: the rate is sped up five times and halved by the resistance.
  const double resistant_after = 0.6 * (1 - 0.005 * 5.0 / 2.0);
  EXPECT_DOUBLE_EQ(paged->thin("resistant")->accessibility, resistant_after);
  EXPECT_EQ(agent->get_decay_stats()["nodes_pending_expiration"], 0);

  // Paged in before the counters are written, the record keeps the decay.
  {
    std::lock_guard guard(booted.access_mutex());
    // The stored record still says 0.6 at this point. Paging the memory in must not bring that
    // value back over the decay the stub has taken.
    EXPECT_DOUBLE_EQ(booted.get_node("resistant")->accessibility, resistant_after);
    // The three are the memories the decay pass lowered. "soft" is not among them: it was paged in
    // and waits as a changed record instead.
    EXPECT_EQ(booted.flush_access_counters(), 3);
  }
  // Boots again from the store, so the values below are those that were written and not those the
  // first graph still holds.
  const auto restarted = paged->reboot();
  std::lock_guard guard(restarted->access_mutex());
  EXPECT_DOUBLE_EQ(restarted->get_node_thin("plain")->accessibility, 1.0 * (1 - 0.005));
  EXPECT_DOUBLE_EQ(restarted->get_node("resistant")->accessibility, resistant_after);
  EXPECT_DOUBLE_EQ(restarted->get_node("later")->accessibility, 1.0 * (1 - 0.005));
}

// A memory that decays at a streaming rate of its own decays at it whether
// it is held as a stub or paged in: the stub takes the rate from the store
// at boot. The host reads one of two such memories before the pass.
TEST_F(DecayTest, AStubDecaysAtItsOwnStreamingRate) {
  std::vector<NodePtr> nodes;
  for (const char* id : {"left-a-stub", "read-by-the-host"}) {
    auto node = make_node(id);
    node->temporal.streaming_decay_rate = 0.9;
    nodes.push_back(node);
  }
  nodes.push_back(make_node("plain"));
  auto paged = vorna::testing::boot_demand_paged(nodes);
  core::MemoryGraph& booted = *paged->graph;
  {
    std::lock_guard guard(booted.access_mutex());
    // Getting the full node pages it in, and it stays paged in for the pass, so the two streaming
    // memories differ in nothing but how they are held.
    ASSERT_TRUE(booted.get_node("read-by-the-host"));
  }
  ASSERT_TRUE(paged->is_stub("left-a-stub"));
  DecayAgentConfig config;
  config.clock = &clock;
  auto agent = std::make_shared<SeamAgent>(booted, bus, std::move(config));
  agent->_decay_nodes();
  // 0.005 * 0.9 / 0.5 = 0.009, leaving 0.991, against 0.995 for the plain memory. A stub that lost
  // its streaming rate would show the second figure.
  const double streaming = 1.0 * (1 - 0.005 * 0.9 / 0.5);
  EXPECT_DOUBLE_EQ(paged->thin("read-by-the-host")->accessibility, streaming);
  EXPECT_DOUBLE_EQ(paged->thin("left-a-stub")->accessibility, streaming);
  EXPECT_DOUBLE_EQ(paged->thin("plain")->accessibility, 1.0 * (1 - 0.005));
  EXPECT_TRUE(paged->is_stub("left-a-stub"));
}

// ---- Expirations -----------------------------------------------------------------------

TEST_F(DecayTest, ExpirySoftHardAndTheBoundary) {
  // Covers both policies, the exact moment of expiry and memories that were already marked
  // decayed. A memory is due when its time lies strictly before now, and one that is decayed and
  // at the floor counts as done, whatever its policy.
  auto agent = make();
  const Timestamp now = clock.now();
  // One microsecond back is the smallest step of the timestamp, so "soft-node-1" and "at-now"
  // stand directly on either side of the limit.
  const Timestamp before = Timestamp::from_micros(now.micros() - 1);
  auto soft = add("soft-node-1", 0.7, NodeState::HISTORICAL);
  // Longer than the preview in the event, which is cut to 100 characters. The empty content of the
  // hard memory checks the other end: it gives an empty preview.
  soft->content = std::string(150, 'x');
  soft->set_expiration(before);
  auto at_now = add("at-now", 0.7);
  at_now->set_expiration(now);
  auto hard = add("hard-node-1", 0.7);
  hard->content = "";
  hard->set_expiration(before, core::ExpirationPolicy::HARD_DELETE);
  auto hard_floor = add("hard-floor", 1e-9, NodeState::DECAYED);
  hard_floor->set_expiration(before, core::ExpirationPolicy::HARD_DELETE);
  // Marked decayed, but at 0.5 and so not at the floor. It is expired once more and brought down
  // to 1e-9, with "decayed" as both the old and the new state.
  auto raised = add("raised", 0.5, NodeState::DECAYED);
  raised->set_expiration(before);
  agent->_process_expirations();

  // "soft-node-1", "raised" and "hard-node-1". Of these the last alone was deleted, and the
  // destroyed gauge further down counts that one too.
  EXPECT_EQ(agent->_nodes_expired.load(), 3);
  EXPECT_EQ(agent->_nodes_hard_deleted.load(), 1);
  EXPECT_FALSE(graph.has_node("hard-node-1"));
  EXPECT_TRUE(graph.has_node("hard-floor"));  // already expired softly: skipped
  EXPECT_EQ(graph.get_node_thin("at-now")->state, NodeState::ACTIVE);
  EXPECT_EQ(graph.get_node_thin("soft-node-1")->state, NodeState::DECAYED);
  EXPECT_EQ(graph.get_node_thin("soft-node-1")->accessibility, 1e-9);
  EXPECT_EQ(graph.get_node_thin("raised")->accessibility, 1e-9);
  // A hard expiry is announced once the memory is gone, after the walk.
  const auto expired = events_of(EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 3u);
  const std::string stamp = format_iso(before);
  EXPECT_EQ(json_dump(expired[0].data()), "{\"node_id\": \"soft-node-1\", \"content_preview\": \"" +
                                              std::string(100, 'x') + "\", \"expires_at\": \"" + stamp +
                                              "\", \"policy\": \"mark_decayed\", \"old_state\": \"historical\", "
                                              "\"new_state\": \"decayed\", \"hard_deleted\": false}");
  EXPECT_EQ(json_dump(expired[2].data()), "{\"node_id\": \"hard-node-1\", \"content_preview\": \"\", "
                                              "\"expires_at\": \"" + stamp +
                                              "\", \"policy\": \"hard_delete\", \"old_state\": \"active\", "
                                              "\"new_state\": \"deleted\", \"hard_deleted\": true}");
  EXPECT_EQ(expired[1].data()["old_state"], "decayed");
  EXPECT_EQ(expired[1].data()["new_state"], "decayed");
  // Log lines shorten ids to their first eight characters, hence "soft-nod". Ids that share those
  // eight cannot be told apart in the log.
  EXPECT_TRUE(logged("Node soft-nod expired (soft): historical -> decayed"));
  EXPECT_TRUE(logged("Node hard-nod expired (hard delete): removing from graph"));
  EXPECT_EQ(agent->contract().gauges()["nodes_destroyed"], 1);
}

// One removal that fails must not hold up the next, and a memory that could not be removed must
// not be reported as gone. The retracted memory keeps its state when it expires, so being at the
// floor is what marks it as done.
TEST_F(DecayTest, ExpiryFailingRemovalAndRetractedMemoryExpiredOnce) {
  auto agent = make();
  const Timestamp before = Timestamp::from_micros(clock.now().micros() - 1000);
  for (const char* id : {"first-hard", "second-hard"}) {
    add(id)->set_expiration(before, core::ExpirationPolicy::HARD_DELETE);
  }
  agent->failing_removals = {"first-hard"};
  auto retracted = add("retracted", 0.8, NodeState::RETRACTED);
  retracted->set_expiration(before);
  agent->_process_expirations();
  EXPECT_TRUE(graph.has_node("first-hard"));
  EXPECT_FALSE(graph.has_node("second-hard"));
  EXPECT_EQ(agent->contract().gauges()["nodes_destroyed"], 1);
  // Only the removal that happened is counted and announced.
  EXPECT_EQ(agent->_nodes_hard_deleted.load(), 1);
  // "retracted" and "second-hard". "first-hard" is still in the graph and is left out of the
  // count, the gauge and the events.
  EXPECT_EQ(agent->_nodes_expired.load(), 2);
  EXPECT_TRUE(logged("Failed to delete expired node first-ha: store refused"));
  EXPECT_EQ(graph.get_node_thin("retracted")->state, NodeState::RETRACTED);
  const auto expired = events_of(EventType::NODE_EXPIRED);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].data()["new_state"], "retracted");  // the state the memory really has
  EXPECT_EQ(expired[1].data()["node_id"], "second-hard");

  // The next cycle expires the retracted memory no more; the hard one whose
  // removal failed comes up again.
  agent->failing_removals.clear();
  // Counted afresh so that the second cycle can be read alone: "first-hard" is the one memory
  // still due. The bus history is not cleared, so it grows from two events to three.
  agent->_nodes_expired = 0;
  agent->_process_expirations();
  EXPECT_EQ(agent->_nodes_expired.load(), 1);
  EXPECT_FALSE(graph.has_node("first-hard"));
  EXPECT_EQ(events_of(EventType::NODE_EXPIRED).size(), 3u);
}

// A store of memories expired a minute ago, booted demand-paged; the host
// renews one, removes another's expiry and forgets a third after the walk
// has seen them all and before the deletions run.
TEST_F(DecayTest, HardExpiryDeletesOnlyWhatIsStillDueWhenItIsRemoved) {
  // The walk collects hard-expired memories and deletes them afterwards. Between the two the host
  // may act, so a collected id is a candidate and not a decision: the expiry has to be looked at
  // again when the memory is removed.
  const Timestamp minute_ago = clock.now().plus_seconds(-60.0);
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 1200; ++i) {
    auto node = make_node("m" + std::to_string(i));
    node->set_expiration(minute_ago, core::ExpirationPolicy::HARD_DELETE);
    nodes.push_back(node);
  }
  auto paged = vorna::testing::boot_demand_paged(nodes);
  core::MemoryGraph& booted = *paged->graph;
  ASSERT_TRUE(paged->is_stub("m0"));
  DecayAgentConfig config;
  config.clock = &clock;
  auto agent = std::make_shared<SeamAgent>(booted, bus, std::move(config));
  const Timestamp next_year = clock.now().plus_seconds(365.0 * 86400.0);
  agent->after_chunk = [&](std::string_view pass, std::size_t handled) {
    // Waits for the call that reports all 1200 memories handled. By then all of them have been
    // seen as due and none has been deleted, which is the gap under test.
    if (pass != "expirations" || handled != nodes.size()) return;
    std::lock_guard guard(booted.access_mutex());
    // Fetching the node pages it in from its stub, and the renewed expiry is set on that full
    // record. The removal has to judge by this record and not by what the stub said during the
    // walk.
    auto renewed = booted.get_node("m0");
    renewed->set_expiration(next_year, core::ExpirationPolicy::HARD_DELETE);
    booted.update_node(renewed, false);
    auto kept = booted.get_node("m1");
    kept->clear_expiration();
    booted.update_node(kept, false);
    booted.forget("m2");
  };
  agent->_process_expirations();

  {
    std::lock_guard guard(booted.access_mutex());
    EXPECT_TRUE(booted.has_node("m0"));
    EXPECT_TRUE(booted.has_node("m1"));
    EXPECT_FALSE(booted.has_node("m2"));
    EXPECT_EQ(booted.node_count(), 2U);
  }
  // 1200 less the one renewed, the one without an expiry and the one forgotten. "m2" is gone as
  // well, but the host removed it, so it is not counted or announced as an expiry.
  EXPECT_EQ(agent->_nodes_hard_deleted.load(), 1197);
  EXPECT_EQ(agent->_nodes_expired.load(), 1197);
  EXPECT_EQ(agent->contract().gauges()["nodes_destroyed"], 1197);
  // The history keeps the latest events: none of them names a kept memory.
  const auto expired = events_of(EventType::NODE_EXPIRED);
  ASSERT_FALSE(expired.empty());
  for (const auto& event : expired) {
    const std::string id = event.data()["node_id"];
    EXPECT_TRUE(id != "m0" && id != "m1" && id != "m2") << id;
  }
}

// A successor removed by its hard expiry gives its predecessor back, as a
// forget does: whether the supersession was stored before the boot or made
// by the host while the walk ran.
TEST_F(DecayTest, HardExpiryOfASuccessorGivesItsPredecessorBack) {
  // In the first round the link between the two memories comes from the store, in the second it is
  // made after the walk has passed both. The removal has to read the link as it stands at that
  // time, or the second round would leave the predecessor pointing at a memory that no longer
  // exists.
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "made meanwhile");
    bus->clear_history();
    auto predecessor = make_node("predecessor");
    auto successor = make_node("successor");
    successor->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
    if (stored) {
      predecessor->state = NodeState::HISTORICAL;
      predecessor->superseded_by = "successor";
      successor->supersedes = "predecessor";
    }
    std::vector<NodePtr> nodes = {predecessor, successor};
    // The fillers carry no expiry. They bring the graph to 602 memories, and the hook below waits
    // until all of them have been handled.
    for (int i = 0; i < 600; ++i) nodes.push_back(make_node("filler" + std::to_string(i)));
    auto paged = vorna::testing::boot_demand_paged(nodes);
    core::MemoryGraph& booted = *paged->graph;
    DecayAgentConfig config;
    config.clock = &clock;
    auto agent = std::make_shared<SeamAgent>(booted, bus, std::move(config));
    agent->after_chunk = [&](std::string_view pass, std::size_t handled) {
      if (stored || pass != "expirations" || handled != nodes.size()) return;
      std::lock_guard guard(booted.access_mutex());
      ASSERT_TRUE(booted.supersede("predecessor", "successor"));
    };
    agent->_process_expirations();
    EXPECT_EQ(agent->_nodes_hard_deleted.load(), 1);
    std::lock_guard guard(booted.access_mutex());
    EXPECT_FALSE(booted.has_node("successor"));
    // The predecessor is usable again: active, and with no trace of the successor in
    // superseded_by. If the field stayed set, it would name an id the graph does not hold.
    const auto back = booted.get_node("predecessor");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, NodeState::ACTIVE);
    EXPECT_FALSE(back->superseded_by.has_value());
  }
}

// A memory derived from a source, made before the source was given a hard
// expiry, goes with the source when that expiry removes it, unless another
// source it was derived from is still held: the derived copy would keep the
// deleted content alive with no expiry of its own.
TEST_F(DecayTest, HardExpiryOfASourceTakesWhatWasDerivedFromItAlone) {
  auto agent = make();
  auto source = add("door-code");
  source->content = "The user's one-time door code is 4417";
  auto other = add("other-source");
  auto alone = make_node("derived-alone");
  alone->content = "The user's one-time door code is 4417";
  auto shared = make_node("derived-shared");
  {
    std::lock_guard guard(graph.access_mutex());
    graph.add_node(alone, true, false);
    graph.add_node(shared, true, false);
    graph.record_derivation(alone, {"door-code"}, core::DerivationMethod::SUMMARIZATION);
    graph.record_derivation(shared, {"door-code", "other-source"}, core::DerivationMethod::SUMMARIZATION);
    // The expiry comes after the derivations: nothing was inherited.
    source->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
    graph.update_node(source);
  }
  // The copy has no expiry of its own, so when it disappears below that can come from its source
  // alone.
  EXPECT_FALSE(alone->temporal.expires_at.has_value());
  agent->_process_expirations();
  std::lock_guard guard(graph.access_mutex());
  EXPECT_FALSE(graph.has_node("door-code"));
  EXPECT_FALSE(graph.has_node("derived-alone"));
  EXPECT_TRUE(graph.has_node("derived-shared"));
  EXPECT_TRUE(graph.has_node("other-source"));
  // The source and the copy made from it alone. The copies removed along with a source count as
  // hard deletions in the same way as the memory whose time had come.
  EXPECT_EQ(agent->_nodes_hard_deleted.load(), 2);
}

// A memory derived from a source and later derived again from another
// declares only the other: the source's hard expiry leaves it, whether that
// other is still held, removed or forgotten, and whether the link the first
// derivation made was taken back or is still there (a store written by an
// older build keeps it). One that still declares the source goes with it.
TEST_F(DecayTest, HardExpiryLeavesAMemoryDerivedAgainFromAnotherSource) {
  // Six rounds: three fates of the new source, each with and without the old link. The outcome is
  // the same in all, because what a memory declares as its sources decides, and neither a
  // left-over edge nor the absence of the new source changes that declaration.
  for (const char* fate : {"held", "removed", "forgotten"}) {
    for (const bool old_link_kept : {false, true}) {
      SCOPED_TRACE(std::string("the new source ") + fate + (old_link_kept ? ", the old link kept" : ""));
      core::MemoryGraph built;
      {
        std::lock_guard guard(built.access_mutex());
        for (const char* id : {"source", "other", "rederived", "still-derived"}) {
          built.add_node(make_node(id), true, false);
        }
        built.record_derivation(built.get_node("rederived"), {"source"}, core::DerivationMethod::SUMMARIZATION);
        built.record_derivation(built.get_node("still-derived"), {"source"}, core::DerivationMethod::SUMMARIZATION);
        // Recording a second derivation replaces the declared sources, so "rederived" now names
        // "other" alone. "still-derived" has a single derivation and serves as the control.
        built.record_derivation(built.get_node("rederived"), {"other"}, core::DerivationMethod::SUMMARIZATION);
        if (old_link_kept) {
          // Rebuilds by hand the edge from "rederived" to "source" that the second derivation took
          // back. Following edges alone would now lead from the source to a memory that no longer
          // declares it.
          core::RelationshipMetadata relationship;
          relationship.type = core::RelationshipType::DERIVES_FROM;
          relationship.subtype = "summarization";
          relationship.bidirectional = false;
          built.add_edge(std::make_shared<core::MemoryEdge>("rederived", "source", relationship));
        }
        if (std::string_view(fate) == "removed") {
          ASSERT_TRUE(built.remove_node("other"));
        } else if (std::string_view(fate) == "forgotten") {
          // One memory erased means that forgetting "other" did not take "rederived" along, so it
          // enters the expiry with a declared source that is not held any more.
          ASSERT_EQ(built.forget("other").total_erased(), 1);
        }
        auto source = built.get_node("source");
        source->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
        built.update_node(source);
      }
      DecayAgentConfig config;
      config.clock = &clock;
      auto agent = std::make_shared<SeamAgent>(built, bus, std::move(config));
      agent->_process_expirations();

      std::lock_guard guard(built.access_mutex());
      EXPECT_FALSE(built.has_node("source"));
      EXPECT_FALSE(built.has_node("still-derived"));
      EXPECT_TRUE(built.has_node("rederived"));
      EXPECT_EQ(built.has_node("other"), std::string_view(fate) == "held");
      EXPECT_EQ(agent->_nodes_hard_deleted.load(), 2);
    }
  }
}

// "mixed" is derived from an expiring source and from the end of a chain
// derived from that source alone: once the chain goes it carries nothing
// but the source's content, so it goes too, whichever derivation was
// recorded first and however deep the chain, in a graph held in memory and
// in one booted demand-paged from a store. "kept" has a source that stays.
TEST_F(DecayTest, HardExpiryTakesWhatIsDerivedOnlyFromWhatItRemovesInAnyOrder) {
  // Every combination of chain length, recording order and way of holding the graph, eight rounds
  // in all. With a chain of four, "mixed" can be reached from the source directly, long before the
  // last link it also depends on is known to go.
  struct Case {
    int chain;
    bool mixed_first;
    bool booted;
  };
  std::vector<Case> cases;
  for (const bool booted : {false, true}) {
    for (const int chain : {1, 4}) {
      for (const bool mixed_first : {true, false}) cases.push_back({chain, mixed_first, booted});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.booted ? "booted" : "in memory") + ", chain " + std::to_string(c.chain) +
                 (c.mixed_first ? ", mixed recorded first" : ", mixed recorded last"));
    bus->clear_history();
    auto built = std::make_shared<core::MemoryGraph>();
    std::vector<std::string> chain;
    for (int i = 1; i <= c.chain; ++i) chain.push_back("chain-" + std::to_string(i));
    {
      std::lock_guard guard(built->access_mutex());
      for (const char* id : {"source", "other", "mixed", "kept"}) built->add_node(make_node(id), true, false);
      for (const std::string& id : chain) built->add_node(make_node(id), true, false);
      auto derive = [&](const std::string& id, std::vector<std::string> sources) {
        built->record_derivation(built->get_node(id), sources, core::DerivationMethod::SUMMARIZATION);
      };
      auto derive_mixed = [&] {
        // At first "mixed" seems to have a second source, the end of the chain. It can be judged
        // rightly only after the whole chain is marked for removal, so a search that looks at each
        // memory once, in the order found, would keep it.
        derive("mixed", {"source", chain.back()});
        derive("kept", {"source", "other"});
      };
      if (c.mixed_first) derive_mixed();
      // The first link is derived from the source and each later one from the link before it, so
      // no link has a source outside the cascade.
      for (std::size_t i = 0; i < chain.size(); ++i) derive(chain[i], {i == 0 ? "source" : chain[i - 1]});
      if (!c.mixed_first) derive_mixed();
      auto source = built->get_node("source");
      source->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
      built->update_node(source);
    }
    std::unique_ptr<vorna::testing::DemandPagedGraph> paged;
    std::shared_ptr<core::MemoryGraph> target = built;
    if (c.booted) {
      paged = vorna::testing::boot_demand_paged(built->all_nodes(), built->all_edges());
      target = paged->graph;
      // Confirms that the booted rounds start with "mixed" unpaged, so its sources have to be
      // found without the host having read it.
      ASSERT_TRUE(paged->is_stub("mixed"));
    }
    DecayAgentConfig config;
    config.clock = &clock;
    auto agent = std::make_shared<SeamAgent>(*target, bus, std::move(config));
    agent->_process_expirations();

    std::lock_guard guard(target->access_mutex());
    // Sorted because the test is about which memories remain and not about the order in which the
    // graph lists them.
    std::vector<std::string> left = target->node_ids();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"kept", "other"}));
    // The chain, the source and "mixed". For a chain of four that is 6, and the counter, the
    // events and the gauge have to agree on it.
    EXPECT_EQ(agent->_nodes_hard_deleted.load(), c.chain + 2);
    EXPECT_EQ(events_of(EventType::NODE_EXPIRED).size(), static_cast<std::size_t>(c.chain + 2));
    EXPECT_EQ(agent->contract().gauges()["nodes_destroyed"], c.chain + 2);
  }
}

// Two memories derived from each other, one also from the expiring source:
// neither has a source outside what the expiry removes, so both carry
// nothing but its content and go with it.
TEST_F(DecayTest, HardExpiryTakesACycleOfDerivationsWithItsSource) {
  // Neither memory could go first if each waited for all its sources to be gone, so the cascade
  // has to judge the two as a group.
  auto agent = make();
  auto source = add("source");
  auto first = add("first");
  auto second = add("second");
  {
    std::lock_guard guard(graph.access_mutex());
    graph.record_derivation(first, {"source", "second"}, core::DerivationMethod::SUMMARIZATION);
    graph.record_derivation(second, {"first"}, core::DerivationMethod::SUMMARIZATION);
    source->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
    graph.update_node(source);
    // The expected list is fixed in its order too: the expiring source first, then the memories
    // that follow from it. It is asked for before the expiry runs, while all three are still held.
    ASSERT_EQ(graph.collect_cascade_targets("source"), (std::vector<std::string>{"source", "first", "second"}));
  }
  agent->_process_expirations();
  std::lock_guard guard(graph.access_mutex());
  EXPECT_EQ(graph.node_count(), 0U);
  EXPECT_EQ(agent->_nodes_hard_deleted.load(), 3);
}

// The memories that carry an expiring source's content go with it, in a
// graph held in memory and in one booted demand-paged from its store,
// where each is a stub until paged in: "summary" is tied to the source by
// a semantic link, so its derivation has no DERIVES_FROM edge, and "digest"
// is derived from it; "cycle-a" and "cycle-b" are derived from the source
// and from each other; "self" names itself beside the source. "mixed" has
// a source outside the cascade, so it and "mixed-digest" stay.
TEST_F(DecayTest, HardExpiryFindsEveryCopyOfItsContentAfterARestart) {
  for (const bool booted : {false, true}) {
    SCOPED_TRACE(booted ? "booted demand-paged" : "in memory");
    bus->clear_history();
    auto built = std::make_shared<core::MemoryGraph>();
    {
      std::lock_guard guard(built->access_mutex());
      for (const char* id : {"source", "outside", "summary", "digest", "cycle-a", "cycle-b", "mixed", "mixed-digest"}) {
        built->add_node(make_node(id), true, false);
      }
      auto self = make_node("self");
      // Provenance is written straight onto the node before it is added. Counting itself as a
      // source must not keep "self" alive, since that source goes at the same moment.
      self->set_derived_provenance({"source", "self"}, core::DerivationMethod::SUMMARIZATION);
      built->add_node(self, true, false);
      // The semantic link has to exist before the derivation is recorded. The two memories are
      // then already joined, and no DERIVES_FROM edge appears between them, as the assertion below
      // confirms.
      built->add_edge(make_edge("summary-link", "summary", "source"));
      auto derive = [&](const std::string& id, std::vector<std::string> sources) {
        built->record_derivation(built->get_node(id), sources, core::DerivationMethod::SUMMARIZATION);
      };
      derive("summary", {"source"});
      ASSERT_NE(built->get_edge_between("summary", "source")->relationship.type,
                core::RelationshipType::DERIVES_FROM);
      derive("digest", {"summary"});
      derive("cycle-a", {"source", "cycle-b"});
      derive("cycle-b", {"source", "cycle-a"});
      // "outside" keeps "mixed", and "mixed" in turn keeps "mixed-digest", although the content of
      // both leads back to the source through "summary".
      derive("mixed", {"summary", "outside"});
      derive("mixed-digest", {"mixed"});
      auto source = built->get_node("source");
      source->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
      built->update_node(source);
    }
    std::unique_ptr<vorna::testing::DemandPagedGraph> paged;
    std::shared_ptr<core::MemoryGraph> target = built;
    if (booted) {
      std::vector<std::shared_ptr<core::MemoryNode>> nodes;
      std::vector<std::shared_ptr<core::MemoryEdge>> edges;
      {
        std::lock_guard guard(built->access_mutex());
        nodes = built->all_nodes();
        edges = built->all_edges();
      }
      paged = vorna::testing::boot_demand_paged(nodes, edges);
      target = paged->graph;
      // A sample of the copies is checked to be unpaged, among them the one without a DERIVES_FROM
      // edge, since these are the ones the expiry has to find on what a stub and the store offer.
      for (const char* id : {"summary", "digest", "cycle-a", "self"}) ASSERT_TRUE(paged->is_stub(id)) << id;
    }
    DecayAgentConfig config;
    config.clock = &clock;
    auto agent = std::make_shared<SeamAgent>(*target, bus, std::move(config));
    agent->_process_expirations();

    std::lock_guard guard(target->access_mutex());
    std::vector<std::string> left = target->node_ids();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"mixed", "mixed-digest", "outside"}));
    // "source", "summary", "digest", "cycle-a", "cycle-b" and "self".
    EXPECT_EQ(agent->_nodes_hard_deleted.load(), 6);
    EXPECT_EQ(events_of(EventType::NODE_EXPIRED).size(), 6U);
  }
}

// A derivation recorded on a memory paged in after a boot is written by the
// next flush like any change, so the expiry of its source after the next
// restart still finds the memory, though only a semantic link joins them.
TEST_F(DecayTest, ADerivationRecordedAfterABootReachesTheStore) {
  auto source = make_node("source");
  // The source is already due at the first boot, but no agent is run on that graph, so nothing
  // expires until after the reboot.
  source->set_expiration(clock.now().plus_seconds(-60.0), core::ExpirationPolicy::HARD_DELETE);
  auto paged = vorna::testing::boot_demand_paged({source, make_node("summary"), make_node("other")},
                                                 {make_edge("summary-link", "summary", "source")});
  {
    std::lock_guard guard(paged->graph->access_mutex());
    // Paging "summary" in and recording the derivation changes the memory in the graph alone.
    // Until the flush below, the store holds it without a source.
    paged->graph->record_derivation(paged->graph->get_node("summary"), {"source"},
                                    core::DerivationMethod::SUMMARIZATION);
  }
  // In manual mode writing is left to the explicit flush, so the test decides when the change goes
  // to the store.
  storage::AutoPersistManager persist(*paged->graph, *paged->store, storage::PersistMode::MANUAL);
  ASSERT_TRUE(persist.flush().success());
  const auto stored = paged->store->load_node("summary");
  ASSERT_TRUE(stored);
  // Read back from the store directly, which separates two possible failures: the derivation not
  // being written, and the expiry not finding it after the reboot.
  EXPECT_EQ(stored->provenance.derived_from, std::vector<std::string>{"source"});

  const auto restarted = paged->reboot();
  DecayAgentConfig config;
  config.clock = &clock;
  auto agent = std::make_shared<SeamAgent>(*restarted, bus, std::move(config));
  agent->_process_expirations();
  std::lock_guard guard(restarted->access_mutex());
  EXPECT_EQ(restarted->node_ids(), std::vector<std::string>{"other"});
}

// ---- Clusters --------------------------------------------------------------------------

TEST_F(DecayTest, ClustersGoDormantAtTheirPass) {
  // Counts the passes a cluster needs to fall under the default threshold of 0.1. At 0.003 per
  // pass, 0.997 to the power 766 is still above it and to the power 767 below. The child decays
  // 1.5 times as fast, at 0.0045, and gets there after 511.
  auto agent = make();
  auto root = add_cluster("root-cluster");
  auto parent = add_cluster("parent", 1.0, core::ClusterState::DORMANT, std::nullopt, {"other"});
  auto child = add_cluster("child", 1.0, core::ClusterState::ACTIVE, "parent");
  int root_pass = 0;
  int child_pass = 0;
  // Runs until the root is dormant, which comes after the child. The limit of 800 keeps a wrong
  // rate from looping on; the pass number then stays 0 and the check below fails.
  for (int pass = 1; pass <= 800 && root_pass == 0; ++pass) {
    agent->_decay_clusters();
    if (root_pass == 0 && root->state == core::ClusterState::DORMANT) root_pass = pass;
    if (child_pass == 0 && child->state == core::ClusterState::DORMANT) child_pass = pass;
  }
  EXPECT_EQ(root_pass, 767);
  EXPECT_EQ(child_pass, 511);
  EXPECT_NEAR(root->accessibility, 0.0998, 1e-4);
  // The line shows three decimals, so a step from about 0.1001 to 0.0998 prints as the same number
  // twice. The id is cut to eight characters, and the cluster's name is kept out of the log.
  EXPECT_TRUE(logged("Cluster root-clu became dormant (accessibility: 0.100 -> 0.100)"));
  EXPECT_FALSE(logged("name of root-cluster"));
}

// The high rate of 0.2 makes single steps large enough to follow by hand. A cluster turns dormant
// when it falls strictly below the threshold, and one that is archived keeps its state however low
// it gets.
TEST_F(DecayTest, ClusterThresholdArchivedChildrenAndEventOrder) {
  DecayAgentConfig config;
  config.cluster_decay_rate = 0.2;
  config.cluster_dormant_threshold = 0.4;
  auto agent = make(config);
  auto exact = add_cluster("exact", 0.5);  // 0.5 -> 0.4: not strictly below
  add_cluster("parent", 0.05, core::ClusterState::ARCHIVED, std::nullopt, {"x"});
  auto archived_child = add_cluster("archived-child", 0.9, core::ClusterState::ARCHIVED, "parent");
  // 0.49 * 0.8 = 0.392, under the threshold of 0.4, so this is the one cluster that turns dormant
  // and has both kinds of event.
  auto falls = add_cluster("falls", 0.49);
  add_cluster("floor", MIN_CLUSTER_ACCESSIBILITY);
  agent->_decay_clusters();
  EXPECT_EQ(exact->state, core::ClusterState::ACTIVE);
  EXPECT_EQ(exact->accessibility, 0.4);
  // The rate becomes 0.2 * 1.5 * 2.0 = 0.6, so 0.9 falls to 0.36. That lies under the threshold
  // too, and the cluster stays archived nevertheless.
  EXPECT_NEAR(archived_child->accessibility, 0.9 * (1.0 - 0.2 * 1.5 * 2.0), 1e-15);
  EXPECT_EQ(archived_child->state, core::ClusterState::ARCHIVED);
  EXPECT_EQ(agent->_clusters_with_hierarchical_decay.load(), 1);
  EXPECT_EQ(agent->_clusters_at_floor.load(), 1);
  EXPECT_EQ(agent->_clusters_became_dormant.load(), 1);
  EXPECT_EQ(falls->state, core::ClusterState::DORMANT);

  const auto history = bus->get_history();
  std::vector<std::string> order;
  for (const auto& e : history) {
    const std::string type = events::to_string(e.type());
    if (e.data().contains("cluster_id") && e.data()["cluster_id"] == "falls") order.push_back(type);
  }
  // The change of state is announced before the decay that caused it, and the decay event already
  // carries the new state "dormant". Listeners that rely on this order would notice if the two
  // were swapped.
  EXPECT_EQ(order, (std::vector<std::string>{"CLUSTER_DORMANT", "CLUSTER_DECAYED"}));
  for (const auto& e : history) {
    if (e.type() == EventType::CLUSTER_DECAYED && e.data()["cluster_id"] == "falls") {
      EXPECT_EQ(json_dump(e.data()),
                "{\"cluster_id\": \"falls\", \"cluster_name\": \"name of falls\", \"old_accessibility\": 0.49, "
                "\"new_accessibility\": " + python_float_repr(0.49 * 0.8) +
                    ", \"state\": \"dormant\", \"level\": 1, \"hierarchical_decay\": false}");
    }
    if (e.type() == EventType::CLUSTER_DORMANT) {
      EXPECT_EQ(json_dump(e.data()),
                "{\"cluster_id\": \"falls\", \"cluster_name\": \"name of falls\", \"old_accessibility\": 0.49, "
                "\"new_accessibility\": " + python_float_repr(0.49 * 0.8) +
                    ", \"node_count\": 0, \"level\": 1, \"child_count\": 0}");
    }
  }

  // A stop asked before the pass changes no cluster.
  agent->request_stop();
  const double kept = exact->accessibility;
  agent->_decay_clusters();
  EXPECT_EQ(exact->accessibility, kept);
  EXPECT_TRUE(logged("DecayAgent._decay_clusters skipped (shutdown in progress)"));
}

TEST_F(DecayTest, ReactivationTable) {
  auto agent = make();
  struct Case {
    core::ClusterState state;
    bool woken;
  };
  // The return value tells whether a sleeping cluster was woken. A cluster that was not asleep
  // still ends up active with full accessibility, a consolidating one included, but yields false,
  // no event and no count.
  const Case cases[] = {{core::ClusterState::DORMANT, true},
                        {core::ClusterState::ARCHIVED, true},
                        {core::ClusterState::ACTIVE, false},
                        {core::ClusterState::CONSOLIDATING, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "cluster-" + std::to_string(n++);
    SCOPED_TRACE(id);
    auto cluster = add_cluster(id, 0.4, c.state);
    const auto events_before = events_of(EventType::CLUSTER_ACTIVATED).size();
    EXPECT_EQ(agent->reactivate_cluster(id), c.woken);
    EXPECT_EQ(cluster->state, core::ClusterState::ACTIVE);
    EXPECT_EQ(cluster->accessibility, 1.0);
    EXPECT_EQ(events_of(EventType::CLUSTER_ACTIVATED).size(), events_before + (c.woken ? 1 : 0));
  }
  EXPECT_FALSE(agent->reactivate_cluster("unknown"));
  EXPECT_EQ(agent->_clusters_reactivated.load(), 2);
  // Index 1 is the second cluster woken, the archived one, since the dormant one came first. The
  // event gives the state and accessibility from before the change, so they have to be noted
  // before the cluster is overwritten.
  EXPECT_EQ(json_dump(events_of(EventType::CLUSTER_ACTIVATED)[1].data()),
            "{\"cluster_id\": \"cluster-1\", \"cluster_name\": \"name of cluster-1\", \"old_state\": "
            "\"archived\", \"old_accessibility\": 0.4, \"new_accessibility\": 1.0}");
  EXPECT_TRUE(logged("Cluster cluster- reactivated: archived -> active"));
}

// ---- Cycle, statistics, text form --------------------------------------------------------

TEST_F(DecayTest, CycleEventGaugesAndLines) {
  auto agent = make();
  // The default ceiling is the largest rate the agent's own factors can produce: 0.005 * 5 for the
  // state, * 2 for streaming, * 3 for speculation, which is 0.15.
  EXPECT_EQ(agent->accessibility_ceiling(), 0.15);
  // With nothing to decay there is no base to divide by. The event then reports 0, and no line
  // claims that the invariant held.
  agent->process();  // an empty graph: no fraction observed
  auto cycle = events_of(EventType::AGENT_CYCLE_COMPLETE);
  ASSERT_EQ(cycle.size(), 1u);
  EXPECT_EQ(json_dump(cycle[0].data()),
            "{\"agent_name\": \"decay\", \"edges_decayed\": 0, \"edges_adapted\": 0, \"nodes_decayed\": 0, "
            "\"nodes_expired\": 0, \"clusters_decayed\": 0, \"edges_with_msth_gain\": 0, "
            "\"nodes_with_msth_speculation_decay\": 0, \"accessibility_fraction_lost\": 0, \"nodes_destroyed\": 0}");
  EXPECT_TRUE(logged("Decay cycle complete: 0 edges, 0 nodes decayed. Floor: 0 edges, 0 nodes."));
  EXPECT_FALSE(logged("Decay invariant holds"));

  // Everything lost: the fraction is the integer 1.
  auto policies = std::make_shared<core::PolicyRegistry>();
  policies->register_policy("all", std::make_shared<FakePolicy>([](const core::MemoryNode&) { return 1.0; }));
  DecayAgentConfig config;
  config.spec_policies = policies;
  // The floor is set to zero so that a rate of 1.0 can take all of the accessibility; with the
  // usual 1e-9 the fraction lost would stay just under 1.
  config.min_accessibility = 0.0;
  auto harsh = make(config);
  auto node = add("doomed");
  core::NodeSpec spec;
  spec.kind = "all";
  node->spec = spec;
  harsh->process();
  cycle = events_of(EventType::AGENT_CYCLE_COMPLETE);
  // A policy's rate is not bound by the ceiling of 0.15, so this cycle breaches it. The agent
  // reports the breach; it does not cut the loss back.
  EXPECT_EQ(json_dump(cycle.back().data()["accessibility_fraction_lost"]), "1");
  EXPECT_TRUE(logged("DECAY"));  // the broken line of the breached ceiling

  // A plain cycle that holds.
  {
    std::lock_guard guard(graph.access_mutex());
    // "doomed" carries a spec and has nothing left to lose, so it is taken out to let the next
    // cycle be counted on "fine" and "expired" alone.
    graph.remove_node("doomed");
  }
  add("fine");
  auto expired = add("expired", 0.5);
  expired->set_expiration(Timestamp::from_micros(clock.now().micros() - 1));
  agent->process();
  // Just "fine" enters the fraction: 0.005 of 1.0 is 0.5 percent. What "expired" lost, from 0.5 to
  // the floor, happened in the expiry pass and is not held against the decay; the memory shows up
  // as the one at the floor instead.
  EXPECT_TRUE(logged("Decay invariant holds: 1 nodes, 0.5000% of accessibility removed (ceiling 15.0000%), 0 nodes "
                     "destroyed"));
  EXPECT_TRUE(logged("Decay cycle complete: 0 edges, 1 nodes decayed. Floor: 0 edges, 1 nodes. Expired: 1 "
                     "(deleted: 0)."));
  // The harsh agent's cycle is not included, since each agent counts its own.
  EXPECT_EQ(agent->_cycle_count.load(), 2);
}

TEST_F(DecayTest, CeilingIsFixedAtConstruction) {
  DecayAgentConfig config;
  config.accelerated_factor = 0.5;
  auto agent = make(config);
  // An acceleration under 1 does not lower the ceiling. It counts as 1, because active memories
  // decay at the plain rate anyway, which leaves 2 for streaming and 3 for speculation: 0.005 * 6
  // = 0.03.
  EXPECT_EQ(agent->accessibility_ceiling(), 0.005 * 6.0);
  agent->node_decay_rate = 0.5;
  // Raising the rate of a running agent does not raise its limit. The bound stays as it was at
  // construction, so a rate changed by mistake shows up as a breach.
  EXPECT_EQ(agent->contract().invariants().front().bound(), 0.005 * 6.0);
  EXPECT_EQ(agent->contract().invariants().back().name(), "nodes_destroyed");
}

TEST_F(DecayTest, StatisticsKeysAndTotals) {
  auto registry = std::make_shared<FakeRegistry>();
  registry->domains = {std::make_shared<FakeDomain>(std::set<std::string>{"a", "b", "c"}),
                       std::make_shared<FakeDomain>(std::set<std::string>{"c", "d"})};
  auto policies = std::make_shared<core::PolicyRegistry>();
  for (const char* kind : {"zeta", "alpha", "Mid"}) {
    policies->register_policy(kind, std::make_shared<FakePolicy>([](const core::MemoryNode&) { return 0.1; }));
  }
  DecayAgentConfig config;
  config.domain_registry = registry;
  config.spec_policies = policies;
  auto agent = make(config);
  add("plain");
  add("resistant")->decay_resistance = 2.0;
  const Timestamp now = clock.now();
  add("exp-now")->set_expiration(now);                                      // not yet pending
  add("exp-past", 1.0, NodeState::HISTORICAL)->set_expiration(Timestamp::from_micros(now.micros() - 1));
  // Already marked decayed, so it counts among the memories with an expiry but not among the
  // pending ones. That leaves "exp-past" as the single pending memory.
  add("exp-decayed", 1.0, NodeState::DECAYED)->set_expiration(Timestamp::from_micros(now.micros() - 1));
  add_cluster("c1");
  add_cluster("c2", 0.5, core::ClusterState::ARCHIVED);
  const Json stats = agent->get_decay_stats();
  std::vector<std::string> keys;
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  // The list fixes the order of the keys as well as their names, so a new statistic has to be
  // added here in the place where it appears.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "edges_decayed", "nodes_decayed", "edges_at_floor", "nodes_at_floor", "edge_decay_rate",
                      "node_decay_rate", "accelerated_factor", "nodes_with_resistance", "nodes_expired",
                      "nodes_hard_deleted", "nodes_with_expiration", "nodes_pending_expiration", "gateways_protected",
                      "total_gateway_nodes", "enable_gateway_resistance", "gateway_decay_resistance",
                      "has_domain_registry", "nodes_with_spec_policy_decay", "registered_spec_policy_kinds",
                      "total_goal_nodes", "nodes_with_streaming_decay", "clusters_decayed", "clusters_became_dormant",
                      "clusters_reactivated", "clusters_at_floor", "clusters_with_hierarchical_decay",
                      "total_clusters", "dormant_clusters", "cluster_decay_rate", "cluster_dormant_threshold",
                      "enable_hierarchical_decay", "hierarchical_decay_factor", "enable_cluster_decay",
                      "edges_adapted", "cycle_count", "edges_with_msth_gain", "nodes_with_msth_speculation_decay",
                      "has_msth_engine"}));
  EXPECT_EQ(stats["nodes_with_resistance"], 1);
  EXPECT_EQ(stats["nodes_with_expiration"], 3);
  EXPECT_EQ(stats["nodes_pending_expiration"], 1);
  // The sum of the domains' own counts, 3 + 2. The gateway "c" is in both and is counted twice, so
  // the figure can exceed the number of distinct gateways.
  EXPECT_EQ(stats["total_gateway_nodes"], 5);
  // Sorted by character code, which places the capital in "Mid" before the lower-case names
  // whatever the order of registration.
  EXPECT_EQ(stats["registered_spec_policy_kinds"], (Json{"Mid", "alpha", "zeta"}));
  EXPECT_EQ(stats["total_clusters"], 2);
  // The archived cluster counts as dormant here; the graph holds none in the dormant state proper.
  EXPECT_EQ(stats["dormant_clusters"], 1);
  EXPECT_EQ(stats["has_domain_registry"], true);
  EXPECT_EQ(stats["has_msth_engine"], false);
  EXPECT_EQ(stats["cycle_count"], 0);
  EXPECT_EQ(stats["edge_decay_rate"], 0.01);

  // An empty registry handed in is not kept.
  auto empty = std::make_shared<core::PolicyRegistry>();
  DecayAgentConfig later;
  later.spec_policies = empty;
  auto other = make(later);
  empty->register_policy("late", std::make_shared<FakePolicy>([](const core::MemoryNode&) { return 0.1; }));
  EXPECT_EQ(other->get_decay_stats()["registered_spec_policy_kinds"], Json::array());
  registry->fail = true;
  // A failing registry reaches the caller of the statistics as an exception, whereas the node pass
  // catches it memory by memory.
  EXPECT_THROW(agent->get_decay_stats(), StateError);
}

TEST_F(DecayTest, TextForm) {
  auto agent = make();
  EXPECT_EQ(agent->repr(), "DecayAgent(running=False, edge_rate=0.01, node_rate=0.005, cluster_rate=0.003, "
                           "gateway_resistance=True, cluster_decay=True)");
  // Small numbers take the short form 1e-05, and flags read True and False, so the text stays in
  // one fixed notation.
  agent->edge_decay_rate = 1e-05;
  agent->enable_cluster_decay = false;
  EXPECT_EQ(agent->repr(), "DecayAgent(running=False, edge_rate=1e-05, node_rate=0.005, cluster_rate=0.003, "
                           "gateway_resistance=True, cluster_decay=False)");
  // A long interval, set before the start, keeps the agent from running one cycle after another
  // while its text is read.
  agent->set_interval(3600.0);
  ASSERT_TRUE(agent->start());
  EXPECT_NE(agent->repr().find("running=True"), std::string::npos);
  agent->stop();
}

// ---- The retriever's and the agent's view of the real engine ------------------------------

TEST_F(DecayTest, RealEngineCorrectionsReachTheAgent) {
  // The generator has a fixed seed and the clock is the fake one, so a run can be repeated with
  // the same result.
  auto engine = std::make_shared<MSTHEngine>(graph, nullptr, std::mt19937_64(5), &clock);
  auto agent = make();
  agent->set_msth_engine(engine);
  EXPECT_EQ(agent->_get_msth_edge_multiplier(), 1.0);  // a new engine calls for nothing
  for (int i = 0; i < 12; ++i) add("n" + std::to_string(i));
  {
    std::lock_guard guard(graph.access_mutex());
    for (int i = 0; i < 30; ++i) {
      auto edge = make_edge("w" + std::to_string(i), "n" + std::to_string(i % 12), "n" + std::to_string((i + 5) % 12));
      // The weights alternate between the two ends of the range, 0.02 and 0.98. Their mean is 0.5,
      // so it is the spread and not the average that calls for a correction.
      const double w = i % 2 == 0 ? 0.02 : 0.98;
      edge->weight = core::WeightMetadata{w, w, w, w, w - 0.5};
      graph.add_edge(edge, false);
    }
  }
  // Widely spread weights push the medium gain below 1.
  for (int i = 0; i < 200; ++i) engine->update_medium();
  const auto corrections = engine->get_corrections();
  ASSERT_TRUE(corrections.contains(retrieval::HomeostasisScale::MEDIUM));
  const double gain = corrections.at(retrieval::HomeostasisScale::MEDIUM)["magnitude"].get<double>();
  EXPECT_LT(gain, 0.95);
  // Matches the plain inverse because no slow update was run, so no density factor joins in, and
  // because the inverse stays within the multiplier's limit of 2.0.
  EXPECT_DOUBLE_EQ(agent->_get_msth_edge_multiplier(), 1.0 / gain);
}

// ---- Threads -----------------------------------------------------------------------------

TEST_F(DecayTest, HostThreadsWhileCyclesRun) {
  // Five threads use the agent, the engine and the graph at once while six cycles run. The checks
  // at the end are few: the point is that the threads finish and that no cycle is lost.
  auto engine = std::make_shared<MSTHEngine>(graph, nullptr, std::mt19937_64(9), &clock);
  auto registry = std::make_shared<FakeRegistry>();
  registry->domains = {std::make_shared<FakeDomain>(std::set<std::string>{"n3"})};
  DecayAgentConfig config;
  config.domain_registry = registry;
  auto agent = make(config);
  agent->set_msth_engine(engine);
  for (int i = 0; i < 700; ++i) {
    auto node = add("n" + std::to_string(i));
    // Every third memory is speculative, so the node pass really reads the engine while the feeder
    // thread is updating it.
    if (i % 3 == 0) node->epistemic.classification = core::EpistemicClassification::SPECULATION;
  }
  {
    std::lock_guard guard(graph.access_mutex());
    for (int i = 0; i < 600; ++i) {
      graph.add_edge(make_edge("e" + std::to_string(i), "n" + std::to_string(i), "n" + std::to_string(i + 1)), false);
    }
  }
  for (int i = 0; i < 4; ++i) add_cluster("c" + std::to_string(i), 0.5, core::ClusterState::DORMANT);

  std::atomic<bool> done{false};
  std::thread cycles([&] {
    for (int i = 0; i < 6; ++i) agent->process();
    // Ends the other four loops. It is set after the last cycle, so all of them stay busy for as
    // long as cycles run.
    done = true;
  });
  std::thread host([&] {
    int i = 0;
    while (!done) {
      agent->reactivate_cluster("c" + std::to_string(i++ % 4));
      // Rates, switches and the registry change in the middle of passes. A pass has to cope with a
      // registry that is there for one memory and gone for the next.
      agent->node_decay_rate = i % 2 ? 0.004 : 0.006;
      agent->enable_cluster_decay = i % 3 != 0;
      agent->set_domain_registry(i % 2 ? registry : nullptr);
      (void)agent->get_decay_stats();
    }
  });
  std::thread feeder([&] {
    int i = 0;
    while (!done) {
      engine->update_fast(std::map<std::string, std::int64_t>{{"a", i++}, {"b", 1}});
      engine->update_medium();
      engine->update_slow();
    }
  });
  std::thread recall([&] {
    // The engine is read with the graph mutex held here, while the feeder updates the engine
    // without taking it first. Code in the engine that took the two locks in opposite orders could
    // make these threads wait for each other.
    while (!done) {
      // As the retriever reads it: under the graph mutex.
      std::lock_guard guard(graph.access_mutex());
      (void)engine->get_corrections();
      (void)engine->fast_state_details();
      (void)engine->get_report().to_dict();
    }
  });
  std::thread writer([&] {
    int i = 0;
    while (!done) {
      std::lock_guard guard(graph.access_mutex());
      // New memories arrive while a pass is walking the list it took at its start. They get fresh
      // ids and are picked up by a later pass.
      graph.add_node(make_node("late" + std::to_string(i++)), true, false);
    }
  });
  cycles.join();
  host.join();
  feeder.join();
  recall.join();
  writer.join();
  EXPECT_EQ(agent->_cycle_count.load(), 6);
  EXPECT_GE(engine->fast_state().data_points, 1);
}

// On a graph booted from its store, the passes lower and expire stubs while
// a host pages memories in, forgets and retracts others, and writes the
// counters: every memory still held as a stub is stored with the
// accessibility the graph holds for it, and a record paged in keeps the
// decay its stub took. The memories the host leaves alone stay stubs.
TEST_F(DecayTest, StubsDecayAndExpireWhileTheHostPagesInForgetsAndRetracts) {
  // The last digit of the number gives each memory its part: 1 expires softly, 2 is deleted by
  // expiry, 3 is forgotten, 4 retracted, 5 paged in by the host. The remaining five groups are
  // touched by the agent alone, apart from the writing of the counters.
  const Timestamp hour_ago = clock.now().plus_seconds(-3600.0);
  std::vector<NodePtr> nodes;
  for (int i = 0; i < 300; ++i) {
    auto node = make_node("s" + std::to_string(i));
    if (i % 10 == 1) node->set_expiration(hour_ago);
    if (i % 10 == 2) node->set_expiration(hour_ago, core::ExpirationPolicy::HARD_DELETE);
    nodes.push_back(node);
  }
  auto paged = vorna::testing::boot_demand_paged(nodes);
  core::MemoryGraph& booted = *paged->graph;
  DecayAgentConfig config;
  config.clock = &clock;
  auto agent = std::make_shared<SeamAgent>(booted, bus, std::move(config));

  std::atomic<bool> done{false};
  std::thread cycles([&] {
    for (int i = 0; i < 4; ++i) {
      agent->_process_expirations();
      agent->_decay_nodes();
    }
    done = true;
  });
  std::thread host([&] {
    // Steps of 7 around 300 reach every index before one repeats, because the two numbers share no
    // divisor. The host thus jumps between the groups instead of working through them one after
    // another.
    for (int i = 0; !done; i = (i + 7) % 300) {
      const std::string id = "s" + std::to_string(i);
      std::lock_guard guard(booted.access_mutex());
      if (i % 10 == 3) {
        booted.forget(id);
      } else if (i % 10 == 4 && booted.has_node(id)) {
        booted.transition_node_state(id, NodeState::RETRACTED);
      } else if (i % 10 == 5) {
        (void)booted.get_node(id);
      }
      if (i % 5 == 0) booted.flush_access_counters();
    }
  });
  std::thread stats([&] {
    while (!done) (void)agent->get_decay_stats();
  });
  cycles.join();
  host.join();
  stats.join();

  std::map<std::string, double> stubs;
  {
    std::lock_guard guard(booted.access_mutex());
    // Writes what the last pass lowered after the host's final flush. Without it the store could
    // lag behind the graph and the comparison after the reboot would fail.
    booted.flush_access_counters();
    for (const std::string& id : booted.node_ids()) {
      const NodePtr node = booted.get_node_thin(id);
      // All memories began at 1.0 and none that is left may still be there, whichever way it was
      // held when the passes reached it.
      EXPECT_LT(node->accessibility, 1.0) << id;  // each pass reached it
      if (!node->is_materialized()) stubs[id] = node->accessibility;
    }
    for (int i = 2; i < 300; i += 10) EXPECT_FALSE(booted.has_node("s" + std::to_string(i)));
  }
  // The counters of this group were flushed again and again by the host. Writing them must not
  // page a memory in, so all thirty are still stubs.
  for (int i = 0; i < 300; i += 10) EXPECT_TRUE(stubs.contains("s" + std::to_string(i)));
  const auto restarted = paged->reboot();
  std::lock_guard guard(restarted->access_mutex());
  for (const auto& [id, accessibility] : stubs) {
    const NodePtr stored = restarted->get_node_thin(id);
    ASSERT_TRUE(stored) << id;
    // The values noted from the first graph are compared with those a new boot reads, so an
    // accessibility that was lowered in the graph but not written would show here.
    EXPECT_DOUBLE_EQ(stored->accessibility, accessibility) << id;
  }
}

}  // namespace
}  // namespace vorna::agents
