// The attention allocator: intake, registry, signals, selection, focus
// nodes, damping, events, wake-ups, modulation and the cycle. Everything
// runs on the test thread against a fake clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>
#include <thread>

#include "graph_fixtures.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/agents/attention_allocator.h"
#include "vorna/agents/attention_allocator_test_peer.h"
#include "vorna/base/log.h"
#include "vorna/base/time.h"
#include "vorna/core/cognitive.h"
#include "vorna/core/graph.h"
#include "vorna/core/invariants.h"
#include "vorna/events/bus.h"

namespace vorna::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AllocatorPeer;
using testing::FakeAffect;
using testing::FakeAffectVector;
using testing::RecordingAgent;
using vorna::testing::make_node;
using events::Event;
using events::EventType;
using NodePtr = std::shared_ptr<core::MemoryNode>;
using Signal = AllocatorPeer::DomainSignal;

// lines() keeps records of this logger alone. If the name drifted from the allocator's logger, the
// checks that expect no lines would pass without testing anything.
constexpr std::string_view kLogger = "vorna.events.attention_allocator";

// Holds one graph, bus, fake clock and affect source, over which make() builds allocators. Several
// allocators made in one test share them, including the bus history, while each test starts with a
// new fixture.
class AllocatorTest : public ::testing::Test {
 protected:
  // Wake-ups and failed working memory walks are logged at debug, so the level is lowered to let
  // the capture see them. TearDown puts info back, because the logger is found by name and
  // outlives the fixture.
  void SetUp() override { get_logger(std::string(kLogger))->set_level(spdlog::level::debug); }
  void TearDown() override { get_logger(std::string(kLogger))->set_level(spdlog::level::info); }

  // Passing {} for the settings yields a JSON null, not an empty object, hence the conversion. The
  // affect source is handed over only on request, which lets a test cover an allocator without
  // one. The member keeps the latest allocator alive; an earlier one lives as long as the test
  // holds it.
  std::shared_ptr<AllocatorPeer> make(Json settings = Json::object(), bool with_affect = false) {
    if (settings.is_null()) settings = Json::object();
    _allocator = std::make_shared<AllocatorPeer>(_graph, _bus, AttentionConfig::create(settings),
                                                 DEFAULT_ATTENTION_INTERVAL, with_affect ? _affect : nullptr,
                                                 events::AgentOptions{}, _clock);
    return _allocator;
  }
  // An event of `type` stamped `age` seconds before the fake clock's now.
  Event event(EventType type, Json data, double age = 0.0) const {
    // A negative age stamps the event in the future, which the window test uses.
    return Event(type, std::move(data), "host", _clock.now().plus_seconds(-age));
  }
  // Takes the graph's mutex for the whole batch. The helper returns void because a fatal gtest
  // assertion requires it.
  void add_nodes(const std::vector<NodePtr>& nodes) {
    std::lock_guard guard(_graph->access_mutex());
    for (const auto& n : nodes) ASSERT_TRUE(_graph->add_node(n, true, false));
  }
  std::vector<std::string> lines(std::string_view level) const {
    std::vector<std::string> out;
    for (const LogRecord& r : _capture.records()) {
      if (r.logger == kLogger && r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // The slow-cycle lines alone.
  std::vector<std::string> cycle_lines() const {
    // Registration logs at INFO too, so the cycle lines are picked out by their prefix.
    std::vector<std::string> out;
    for (const std::string& line : lines("INFO")) {
      if (line.starts_with("[ATTENTION] cycle ")) out.push_back(line);
    }
    return out;
  }
  std::vector<Event> history(EventType type) const { return _bus->get_history(type); }
  // An agent the test holds, as a host holds its agents: the allocator's
  // registry does not keep them alive.
  std::shared_ptr<RecordingAgent> agent(const std::string& agent_name, double interval) {
    auto made = std::make_shared<RecordingAgent>(agent_name, _bus, interval);
    // This list is the strong reference. Without it an agent created inline in a register_agent
    // call would be destroyed at the end of the statement, and the allocator would find an expired
    // entry.
    _held_agents.push_back(made);
    return made;
  }
  std::vector<std::shared_ptr<RecordingAgent>> _held_agents;
  // The default relevance of 0.5 is the neutral point, where the interval multiplier is 1.0 at all
  // urgencies, so such an agent keeps its base interval.
  static AgentAttentionProfile profile(const std::string& agent_name, double base, double relevance = 0.5,
                                       bool modulatable = true) {
    return AgentAttentionProfile{agent_name, base, relevance, modulatable, false};
  }
  // Fills in just the domains and the urgency. Node ids, counts and timestamp keep their defaults,
  // which is enough for tests that drive a single stage without process().
  static std::shared_ptr<const AttentionContext> context(std::vector<DomainFocus> domains, AttentionUrgency urgency) {
    auto made = std::make_shared<AttentionContext>();
    made->focus_domains = std::move(domains);
    made->urgency = urgency;
    return made;
  }
  // A missing domain reads as 0.0, the same as a domain whose signal is 0, so a test that cares
  // about the difference checks the size or compares the whole map.
  static double get(const Signal& signal, const std::string& domain) {
    auto it = signal.find(domain);
    return it == signal.end() ? 0.0 : it->second;
  }

  LogCapture _capture;
  FakeClock _clock;
  std::shared_ptr<events::EventBus> _bus = std::make_shared<events::EventBus>(2, true);
  std::shared_ptr<core::MemoryGraph> _graph = std::make_shared<core::MemoryGraph>();
  std::shared_ptr<FakeAffect> _affect = std::make_shared<FakeAffect>();
  std::shared_ptr<AllocatorPeer> _allocator;
};

// ---- Construction, intake, registry, queries -------------------------------------------------------

TEST_F(AllocatorTest, ConstructionFixesTheNameAndTakesDefaults) {
  // Builds the real class, not the peer, to see the default configuration and interval that make()
  // would otherwise supply.
  auto plain = std::make_shared<AttentionAllocator>(_graph, _bus);
  EXPECT_EQ(plain->name, "attention_allocator");
  EXPECT_EQ(plain->interval(), 120.0);
  EXPECT_EQ(plain->config, AttentionConfig{});
  EXPECT_THROW(AttentionAllocator(nullptr, _bus), InvalidValueError);

  auto a = make();
  const AttentionContext before = a->get_context();
  EXPECT_EQ(before.urgency, AttentionUrgency::AMBIENT);
  // The context is stamped at construction, so a query before the first cycle already has a valid
  // time.
  EXPECT_EQ(before.computed_at, _clock.now());
  // Without focus any node counts as in focus, yet a domain's weight is still 0. The two queries
  // answer differently on purpose.
  EXPECT_TRUE(a->is_in_focus(*make_node("n", {}, core::NodeState::ACTIVE, {"x"})));
  EXPECT_EQ(a->get_domain_weight("x"), 0.0);
}

TEST_F(AllocatorTest, SetupSubscribesOnceAcrossRestarts) {
  auto a = make();
  // setup runs first on every start of the thread; stop waits for the thread.
  ASSERT_TRUE(a->start());
  // Each stop must succeed before the next start, and setup runs again on the restart. That second
  // run is the one that could subscribe twice.
  ASSERT_TRUE(a->stop());
  ASSERT_TRUE(a->restart());
  ASSERT_TRUE(a->stop());
  // Walks the allocator's own event table, so a type added there is covered as well. A second
  // handler would enter each event into the buffer twice and double its weight.
  for (const auto& [type, dimension] : AllocatorPeer::EVENT_TO_AFFECT_DIMENSION) {
    SCOPED_TRACE(events::to_string(type));
    EXPECT_EQ(_bus->get_handler_count(type), 1);
  }
  // Emitted synchronously so that the buffer can be read on the next line without waiting for a
  // bus worker.
  _bus->emit_sync(event(EventType::GOAL_CREATED, {{"domain", "health"}}));
  _bus->emit_sync(event(EventType::GOAL_UPDATED, {{"domain", "health"}}));  // not followed
  EXPECT_EQ(a->_recent_events_copy().size(), 1U);
}

TEST_F(AllocatorTest, TheBufferKeepsTheLastFiveHundredEventsInArrivalOrder) {
  auto a = make();
  // Events 0 to 500 make 501, one more than the buffer holds. Number 0 falls out, which leaves 1
  // at the front and 500 at the back.
  for (int i = 0; i < 501; ++i) a->_on_event(event(EventType::NODE_CREATED, {{"i", i}}));
  const auto buffered = a->_recent_events_copy();
  ASSERT_EQ(buffered.size(), 500U);
  EXPECT_EQ(buffered.front().data()["i"], 1);
  EXPECT_EQ(buffered.back().data()["i"], 500);
}

// Registers two agents under one name to show that the second replaces the first, and a third that
// is not modulatable to show where bulk restoring and unregistering differ.
TEST_F(AllocatorTest, RegistryReplacesRestoresAndLogs) {
  auto a = make();
  auto first = agent("decay", 600.0);
  auto second = agent("decay", 600.0);
  auto fixed = agent("fixed", 30.0);
  a->register_agent(first, profile("decay", 600.0, 0.5));
  a->register_agent(second, profile("decay", 300.0, 1.0));
  a->register_agent(fixed, profile("fixed", 60.0, 0.25, false));
  EXPECT_THAT(lines("INFO"), ElementsAre("Registered agent 'decay' for attention (relevance=0.5, modulatable=True)",
                                         "Registered agent 'decay' for attention (relevance=1.0, modulatable=True)",
                                         "Registered agent 'fixed' for attention (relevance=0.25, modulatable=False)"));
  // The values 1, 2 and 3 match none of the base intervals, so a restored interval can be told
  // from one left alone.
  first->set_interval(1.0);
  second->set_interval(2.0);
  fixed->set_interval(3.0);
  a->_restore_all_intervals();
  EXPECT_EQ(first->interval(), 1.0);  // replaced: never restored
  EXPECT_EQ(second->interval(), 300.0);
  EXPECT_EQ(fixed->interval(), 3.0);  // not modulatable

  // A null agent is refused with an exception, whereas unregistering an unknown name below is a
  // silent no-op.
  EXPECT_THROW(a->register_agent(nullptr, profile("ghost", 60.0)), InvalidValueError);
  _capture.clear();
  a->unregister_agent("nobody");
  EXPECT_TRUE(lines("INFO").empty());
  a->unregister_agent("fixed");  // restored all the same
  // Unregistering writes the base interval of 60 even for an agent that is not modulatable, which
  // the bulk restore above left at 3.
  EXPECT_EQ(fixed->interval(), 60.0);
  EXPECT_THAT(lines("INFO"), ElementsAre("Unregistered agent 'fixed', restored interval"));
}

// On the graph a host has, booted demand-paged from its store.
TEST_F(AllocatorTest, ABaseIntervalThatIsNoNumberOrIsNegativeIsRefusedAtRegistration) {
  const auto booted = vorna::testing::boot_demand_paged({make_node("n", "a stored memory")});
  _graph = booted->graph;
  auto a = make();
  auto steered = agent("decay", 600.0);
  // NaN needs its own case because it compares false with everything, so a plain "less than zero"
  // test would let it through.
  for (const double bad : {std::nan(""), -1.0, -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(a->register_agent(steered, profile("decay", bad)), InvalidValueError);
  }
  // A refused registration leaves no trace: neither a profile nor an agent entry remains from the
  // three attempts.
  EXPECT_EQ(a->_registered_agent_count(), 0U);
  // Zero is the lowest base interval accepted. Registering the same name again with 600 replaces
  // it, so the count below is 1 and the agent ends at 600.
  a->register_agent(steered, profile("decay", 0.0));
  a->register_agent(steered, profile("decay", 600.0));
  EXPECT_EQ(a->_registered_agent_count(), 1U);
  // The cycles run, and the host takes the agent back with its interval.
  a->_install_context(context({{"work", 0.7, "combined"}}, AttentionUrgency::URGENT));
  EXPECT_NO_THROW(a->process());
  EXPECT_NO_THROW(a->unregister_agent("decay"));
  EXPECT_EQ(steered->interval(), 600.0);
}

// Shows that process() prunes expired agents while those still held stay registered and under
// control.
TEST_F(AllocatorTest, ACycleForgetsTheAgentsTheHostDropped) {
  const auto booted = vorna::testing::boot_demand_paged({make_node("n", "a stored memory")});
  _graph = booted->graph;
  auto a = make();
  std::vector<std::shared_ptr<RecordingAgent>> steered;
  for (int i = 0; i < 200; ++i) {
    // Created directly and not through agent(), because the fixture's list would hold a second
    // reference and resetting the pointers below would drop nothing.
    steered.push_back(std::make_shared<RecordingAgent>("agent" + std::to_string(i), _bus, 600.0));
    a->register_agent(steered.back(), profile("agent" + std::to_string(i), 600.0));
  }
  a->process();
  EXPECT_EQ(a->_registered_agent_count(), 200U);
  // The host drops all but every tenth between two cycles.
  for (std::size_t i = 0; i < steered.size(); ++i) {
    if (i % 10 != 0) steered[i].reset();
  }
  a->process();
  // The indices 0, 10, ... 190 survive, which is 20 of the 200.
  EXPECT_EQ(a->_registered_agent_count(), 20U);
  // A survivor is still reachable through the registry after pruning: its interval is moved away
  // and comes back to its base.
  steered[10]->set_interval(1.0);
  a->_restore_all_intervals();
  EXPECT_EQ(steered[10]->interval(), 600.0);
}

// Covers the focused and the unfocused answers, and that callers get a copy they may change
// freely.
TEST_F(AllocatorTest, QueriesAnswerFromTheCurrentContextAndHandOutCopies) {
  auto a = make();
  a->_install_context(context({{"work", 0.7, "combined"}, {"home", 0.3, "combined"}}, AttentionUrgency::FOCUSED));
  EXPECT_EQ(a->get_domain_weight("home"), 0.3);
  EXPECT_TRUE(a->is_in_focus(*make_node("n", {}, core::NodeState::ACTIVE, {"x", "home"})));
  // While the allocator is focused, a node without domains is outside the focus. The same node
  // counts as inside once the ambient context is installed below.
  EXPECT_FALSE(a->is_in_focus(*make_node("m")));
  AttentionContext copy = a->get_context();
  // Changes the copy in two ways, then asks again: the stored context must show neither the added
  // node id nor the cleared domains.
  copy.focus_node_ids.insert("added");
  copy.focus_domains.clear();
  EXPECT_TRUE(a->get_context().focus_node_ids.empty());
  EXPECT_EQ(a->get_context().focus_domains.size(), 2U);

  a->_install_context(context({{"work", 1.0, "combined"}}, AttentionUrgency::AMBIENT));
  EXPECT_TRUE(a->is_in_focus(*make_node("m")));  // not focused: everything is in focus
}

// ---- Domain signals --------------------------------------------------------------------------------

TEST_F(AllocatorTest, WorkingMemoryCountsTheDomainsOfActiveCachedNodes) {
  // The stub carries a domain in its context without being materialized. It stands for a node
  // whose domains can be counted without loading the rest.
  auto stub = vorna::testing::make_stub("stub");
  stub->context.domain = {"s"};
  add_nodes({make_node("n1", {}, core::NodeState::ACTIVE, {"a"}), make_node("n2", {}, core::NodeState::ACTIVE, {"a", "b"}),
             make_node("n3"), make_node("old", {}, core::NodeState::HISTORICAL, {"a"}),
             make_node("n4", {}, core::NodeState::ACTIVE, {"", "c", "c"})});
  {
    std::lock_guard guard(_graph->access_mutex());
    _graph->hot_cache().put(stub);
  }
  auto a = make();
  const Signal signal = a->_compute_working_memory_domains();
  // a comes from n1 and n2, b from n2, c twice from n4 because repeats within a node count, and s
  // from the stub. The historical node, the empty name and the node without domains add nothing.
  EXPECT_EQ(signal, (Signal{{"a", 2.0}, {"b", 1.0}, {"c", 2.0}, {"s", 1.0}}));
  EXPECT_FALSE(stub->is_materialized());  // read as held, never paged in
  EXPECT_TRUE(lines("DEBUG").empty());

  // A node that cannot be read ends the walk with what was counted before it.
  a->hot_cache = [] {
    return std::vector<NodePtr>{make_node("x", {}, core::NodeState::ACTIVE, {"a"}),
                                make_node("y", {}, core::NodeState::ACTIVE, {"b"}), nullptr,
                                make_node("z", {}, core::NodeState::ACTIVE, {"c"})};
  };
  // The counts from x and y are kept and z is never reached, since the null entry ends the walk.
  // The failure shows up as a debug line and not as an exception.
  EXPECT_EQ(a->_compute_working_memory_domains(), (Signal{{"a", 1.0}, {"b", 1.0}}));
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Working memory domain extraction failed: the hot-node snapshot holds an "
                                          "empty entry"));
}

TEST_F(AllocatorTest, RecentEventsWeighDomainMentionsWithinTheWindow) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    Signal want;
  };
  // The rows fix the weights: a sensorial event gives 1.5 per name under "domain", and a name
  // under "domains" gives 1.0 even there, so y gets 1.5 + 1.0 = 2.5. Numbers, objects, empty names
  // and a bare string under "domains" are ignored. An event aged exactly 300 s is still inside the
  // window, one just past it is not, and one stamped in the future counts.
  const Case cases[] = {
      {"sensorial boost", {event(EventType::SENSORIAL_DELTA_SIGNIFICANT, {{"domain", "x"}})}, {{"x", 1.5}}},
      {"plain mention", {event(EventType::CONVERSATION_MESSAGE, {{"domain", "x"}})}, {{"x", 1.0}}},
      {"list and domains",
       {event(EventType::SENSORIAL_TEMPORAL_PATTERN, {{"domain", {"x", "y"}}, {"domains", {"y"}}})},
       {{"x", 1.5}, {"y", 2.5}}},
      {"odd forms",
       {event(EventType::NODE_CREATED, {{"domain", 3}}), event(EventType::NODE_CREATED, {{"domain", {{"k", 1}}}}),
        event(EventType::NODE_CREATED, {{"domains", "x"}}), event(EventType::NODE_CREATED, {{"domain", {"", 4, "z"}}})},
       {{"z", 1.0}}},
      {"window edges",
       {event(EventType::NODE_UPDATED, {{"domain", "edge"}}, 300.0),
        event(EventType::NODE_UPDATED, {{"domain", "late"}}, 300.000001),
        event(EventType::NODE_UPDATED, {{"domain", "future"}}, -10.0),
        event(EventType::GOAL_CREATED, {{"domain", "goal"}}, 400.0)},
       {{"edge", 1.0}, {"future", 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new allocator for each row, so that no events remain in the buffer from the row before.
    auto a = make();
    for (const Event& e : c.events) a->_on_event(e);
    EXPECT_EQ(a->_compute_recent_event_domains(), c.want);
  }
}

TEST_F(AllocatorTest, GoalEventsCountTheirDomainAndTagsWhileBuffered) {
  auto a = make();
  // One event with this data gives health 2, once as the domain and once as a tag, and sleep 1.
  // The empty tag and the number are skipped.
  const Json data = {{"domain", "health"}, {"tags", {"sleep", "", "health", 7}}};
  a->_on_event(event(EventType::GOAL_CREATED, data, 3600.0));  // older than the window: still counts
  EXPECT_EQ(a->_compute_active_goal_domains(), (Signal{{"health", 2.0}, {"sleep", 1.0}}));
  a->_on_event(event(EventType::GOAL_ACCEPTED, data));
  // Tags must be a list: the bare string "solo" adds nothing, and neither does the empty domain.
  a->_on_event(event(EventType::GOAL_CREATED, {{"domain", ""}, {"tags", "solo"}}));
  a->_on_event(event(EventType::GOAL_CREATED, {{"domain", {"list"}}}));  // a goal names one domain, as text
  // Carries the same data but is not a goal event, so the totals stay at those of the created and
  // the accepted goal.
  a->_on_event(event(EventType::CONVERSATION_MESSAGE, data));
  EXPECT_EQ(a->_compute_active_goal_domains(), (Signal{{"health", 4.0}, {"sleep", 2.0}}));
  // Five events are in the buffer already, and 496 more make 501. The first goal event is pushed
  // out, so one goal's worth remains. Goals thus expire by buffer position and not by age.
  for (int i = 0; i < 496; ++i) a->_on_event(event(EventType::NODE_CREATED, Json::object()));  // 501 in all
  EXPECT_EQ(a->_compute_active_goal_domains(), (Signal{{"health", 2.0}, {"sleep", 1.0}}));  // the oldest pushed out
}

// The caution factor here is 1 - 0.5 * 0.5 = 0.75. Domain a collects curiosity 0.5 and urgency
// 0.75, so 1.25 * 0.75 = 0.9375. Domain b gets urgency alone, 0.75 * 0.75 = 0.5625, and c gets
// caution, 0.5 * 0.75 = 0.375.
TEST_F(AllocatorTest, AffectWeighsWindowEventsByTheirDimensionAndCautionDampsIt) {
  auto a = make({{"caution_damping_factor", 0.5}}, true);
  _affect->vector = std::make_shared<FakeAffectVector>(
      std::map<std::string, std::optional<double>>{{"curiosity", 0.5}, {"urgency", 0.75}, {"caution", 0.5}});
  a->_on_event(event(EventType::NODE_CREATED, {{"domain", "a"}}));
  a->_on_event(event(EventType::GOAL_CREATED, {{"domain", "a"}, {"domains", {"b"}}}));
  a->_on_event(event(EventType::SENSORIAL_CROSS_MODAL_CONFLICT, {{"domain", {"c"}}}));
  a->_on_event(event(EventType::CONVERSATION_MESSAGE, {{"domain", "d"}}));  // no engagement level: nothing
  // At 301 s this event is just outside the window, so "old" must not appear among the three
  // domains.
  a->_on_event(event(EventType::NODE_CREATED, {{"domain", "old"}}, 301.0));
  const Signal signal = a->_compute_affect_domain_signal();
  EXPECT_EQ(signal.size(), 3U);
  EXPECT_DOUBLE_EQ(get(signal, "a"), 0.9375);
  EXPECT_DOUBLE_EQ(get(signal, "b"), 0.5625);
  EXPECT_DOUBLE_EQ(get(signal, "c"), 0.375);
  // The levels are read once for the whole pass and not per event, so all events in a cycle are
  // weighed by the same vector.
  EXPECT_EQ(_affect->vector_calls, 1);
}

TEST_F(AllocatorTest, AffectWithoutASourceOrWithoutCaution) {
  {
    SCOPED_TRACE("no manager");
    auto a = make();
    a->_on_event(event(EventType::NODE_CREATED, {{"domain", "a"}}));
    EXPECT_TRUE(a->_compute_affect_domain_signal().empty());
  }
  // This allocator and its one buffered event serve all the scopes below. From scope to scope only
  // the affect source changes, so each outcome is down to it.
  auto a = make({}, true);
  a->_on_event(event(EventType::NODE_CREATED, {{"domain", "a"}}));
  {
    SCOPED_TRACE("failing manager");
    _affect->fail_vector = true;
    EXPECT_TRUE(a->_compute_affect_domain_signal().empty());
    _affect->fail_vector = false;
  }
  {
    SCOPED_TRACE("no vector");
    EXPECT_TRUE(a->_compute_affect_domain_signal().empty());
  }
  {
    SCOPED_TRACE("caution missing, nothing to damp");
    // A created node is weighed by curiosity, which this vector lacks, so no domain gets a signal.
    // The missing caution is then never asked for and nothing throws.
    _affect->vector = std::make_shared<FakeAffectVector>(std::map<std::string, std::optional<double>>{{"urgency", 1.0}});
    EXPECT_TRUE(a->_compute_affect_domain_signal().empty());
  }
  {
    SCOPED_TRACE("caution missing under a signal fails the cycle");
    // Curiosity is present at 0.0, which is enough to give the domain an entry. Damping now needs
    // caution, and its absence throws.
    _affect->vector =
        std::make_shared<FakeAffectVector>(std::map<std::string, std::optional<double>>{{"curiosity", 0.0}});
    EXPECT_THROW(a->_compute_affect_domain_signal(), MissingKeyError);
  }
  {
    SCOPED_TRACE("a dimension without a value fails the cycle");
    // A dimension that is present but holds no value is treated as a fault, unlike the absent
    // dimension above, which is skipped.
    _affect->vector = std::make_shared<FakeAffectVector>(
        std::map<std::string, std::optional<double>>{{"curiosity", std::nullopt}, {"caution", 0.0}});
    EXPECT_THROW(a->_compute_affect_domain_signal(), MissingKeyError);
  }
  {
    SCOPED_TRACE("a level of 0 still names the domain");
    _affect->vector = std::make_shared<FakeAffectVector>(
        std::map<std::string, std::optional<double>>{{"curiosity", 0.0}, {"caution", 1.0}});
    // The entry stays with strength 0 and is not dropped, even with caution at its maximum.
    EXPECT_EQ(a->_compute_affect_domain_signal(), (Signal{{"a", 0.0}}));
  }
  // None of these cases writes a debug or warning line on the allocator's logger, the failing
  // manager included.
  EXPECT_TRUE(lines("DEBUG").empty());
  EXPECT_TRUE(lines("WARNING").empty());
}

TEST_F(AllocatorTest, CautionDampingFactorsAtTheirEnds) {
  struct Case {
    double factor, caution, want;
  };
  // The signal is curiosity * (1 - factor * caution). Factor 0 leaves 0.8 untouched, factor 1 with
  // full caution silences it, and factor 1 with caution 0.25 gives 0.8 * 0.75 = 0.6.
  for (const Case c : {Case{0.0, 1.0, 0.8}, Case{1.0, 1.0, 0.0}, Case{1.0, 0.25, 0.6}}) {
    SCOPED_TRACE(c.factor);
    auto a = make({{"caution_damping_factor", c.factor}}, true);
    _affect->vector = std::make_shared<FakeAffectVector>(
        std::map<std::string, std::optional<double>>{{"curiosity", 0.8}, {"caution", c.caution}});
    a->_on_event(event(EventType::NODE_CREATED, {{"domain", "a"}}));
    EXPECT_DOUBLE_EQ(get(a->_compute_affect_domain_signal(), "a"), c.want);
  }
}

// ---- Merge, selection, urgency ----------------------------------------------------------------------

TEST_F(AllocatorTest, MergeSelectionAndUrgencyWorkedExamples) {
  auto a = make();
  // Empty input has to pass through all three stages: no scores, no focus, and ambient urgency.
  EXPECT_TRUE(a->_merge_domain_signals({}, {}, {}, {}).empty());
  EXPECT_EQ(a->get_attention_stats().total_domain_scores_computed, 0);
  EXPECT_TRUE(a->_select_focus_domains({}).empty());
  EXPECT_EQ(a->_compute_urgency({}), AttentionUrgency::AMBIENT);

  const auto one = a->_merge_domain_signals({{"a", 3.0}, {"b", 1.0}}, {}, {}, {});
  ASSERT_EQ(one.size(), 2U);
  // Strengths are first turned into shares of their signal, 3 of 4 and 1 of 4, and then multiplied
  // by the working memory weight of 0.43: 0.3225 and 0.1075.
  EXPECT_DOUBLE_EQ(one[0].second, 0.3225);
  EXPECT_DOUBLE_EQ(one[1].second, 0.1075);
  EXPECT_EQ(a->get_attention_stats().total_domain_scores_computed, 2);
  const auto focus_one = a->_select_focus_domains(one);
  // b at 0.1075 is below the default threshold of 0.15. With a alone left, its weight is scaled to
  // 1.0, which makes the urgency urgent.
  ASSERT_EQ(focus_one.size(), 1U);
  EXPECT_EQ(focus_one[0], (DomainFocus{"a", 1.0, "combined"}));
  EXPECT_EQ(a->_compute_urgency(focus_one), AttentionUrgency::URGENT);

  const auto two = a->_merge_domain_signals({{"a", 2.0}, {"b", 2.0}}, {{"b", 1.0}}, {}, {});
  EXPECT_DOUBLE_EQ(two[0].second, 0.215);
  // b adds its working memory share, 0.215, to the whole event signal, weighted 0.255, which makes
  // 0.47.
  EXPECT_DOUBLE_EQ(two[1].second, 0.47);
  const auto focus_two = a->_select_focus_domains(two);
  ASSERT_EQ(focus_two.size(), 2U);
  // The merge lists domains by name, so a came first there. The selection orders them by strength
  // and puts b in front.
  EXPECT_EQ(focus_two[0].domain, "b");
  // The weights are shares of the kept scores: 0.47 / 0.685 and 0.215 / 0.685. The larger, 0.686,
  // is below 0.75, hence focused and not urgent.
  EXPECT_NEAR(focus_two[0].weight, 0.686, 1e-3);
  EXPECT_NEAR(focus_two[1].weight, 0.314, 1e-3);
  EXPECT_EQ(a->_compute_urgency(focus_two), AttentionUrgency::FOCUSED);
}

TEST_F(AllocatorTest, SelectionKeepsTheStrongestAboveTheThreshold) {
  auto a = make({{"max_focus_domains", 2}});
  // Three domains reach the threshold, but the limit of 2 cuts "at", the weakest. Weights are
  // taken over the kept ones, so x is 0.3 / 0.5 = 0.6.
  const auto kept = a->_select_focus_domains({{"at", 0.15}, {"low", 0.1499}, {"x", 0.3}, {"y", 0.2}});
  ASSERT_EQ(kept.size(), 2U);
  EXPECT_EQ(kept[0].domain, "x");
  EXPECT_DOUBLE_EQ(kept[0].weight, 0.6);
  EXPECT_EQ(kept[1].domain, "y");
  const auto with_edge = make()->_select_focus_domains({{"at", 0.15}, {"low", 0.1499}});
  ASSERT_EQ(with_edge.size(), 1U);  // the threshold itself passes
  EXPECT_EQ(with_edge[0].domain, "at");
  // A threshold of 0 lets zero scores through, and their sum of 0 cannot be shared out. The
  // selection answers with no focus at all.
  EXPECT_TRUE(make({{"focus_strength_threshold", 0.0}})->_select_focus_domains({{"a", 0.0}, {"b", 0.0}}).empty());
  // Equal scores split evenly, and a top weight of 0.5 lands exactly on the focused boundary.
  const auto tie = make()->_select_focus_domains({{"a", 0.4}, {"b", 0.4}});
  EXPECT_EQ(make()->_compute_urgency(tie), AttentionUrgency::FOCUSED);
  EXPECT_DOUBLE_EQ(tie[1].weight, 0.5);
}

TEST_F(AllocatorTest, UrgencyThresholdsAreInclusive) {
  auto a = make();
  struct Case {
    double weight;
    AttentionUrgency want;
  };
  for (const Case c : {Case{0.75, AttentionUrgency::URGENT}, Case{0.7499, AttentionUrgency::FOCUSED},
                       Case{0.5, AttentionUrgency::FOCUSED}, Case{0.3, AttentionUrgency::INTERESTED},
                       Case{0.2999, AttentionUrgency::AMBIENT}}) {
    SCOPED_TRACE(c.weight);
    // The deciding weight is placed second, behind a domain of 0.1, so the test fails if urgency
    // is read from the first entry and not from the highest weight.
    EXPECT_EQ(a->_compute_urgency({{"x", 0.1, "combined"}, {"y", c.weight, "combined"}}), c.want);
  }
}

TEST_F(AllocatorTest, HighAffectUrgencyLiftsOneStepAndAnnouncesIt) {
  {
    SCOPED_TRACE("no manager");
    EXPECT_EQ(make()->_apply_affect_urgency_escalation(AttentionUrgency::AMBIENT), AttentionUrgency::AMBIENT);
  }
  auto a = make({}, true);
  // A source that throws leaves the urgency as it was, and the cycle is not failed by it.
  _affect->fail_dimension = true;
  EXPECT_EQ(a->_apply_affect_urgency_escalation(AttentionUrgency::FOCUSED), AttentionUrgency::FOCUSED);
  _affect->fail_dimension = false;
  _affect->urgency = 0.6999;
  EXPECT_EQ(a->_apply_affect_urgency_escalation(AttentionUrgency::FOCUSED), AttentionUrgency::FOCUSED);
  _affect->urgency = 0.7;  // the threshold itself escalates
  EXPECT_EQ(a->_apply_affect_urgency_escalation(AttentionUrgency::AMBIENT), AttentionUrgency::INTERESTED);
  _affect->urgency = 0.91234;
  EXPECT_EQ(a->_apply_affect_urgency_escalation(AttentionUrgency::FOCUSED), AttentionUrgency::URGENT);
  // Urgent is the top step: the value stays, and since nothing changed no event is sent.
  EXPECT_EQ(a->_apply_affect_urgency_escalation(AttentionUrgency::URGENT), AttentionUrgency::URGENT);
  EXPECT_THAT(_affect->dimension_calls, ::testing::Each("urgency"));

  const auto events = history(EventType::AFFECT_URGENCY_OVERRIDE);
  // The two events come from ambient to interested and from focused to urgent.
  ASSERT_EQ(events.size(), 2U);  // none for URGENT, none below the threshold
  EXPECT_EQ(events[1].source(), "attention_allocator");
  // The comparison is on the dumped text, so it pins the order of the keys too, along with the
  // level rounded from 0.91234 to 0.912.
  EXPECT_EQ(json_dump(events[1].data()),
            R"({"old_urgency": "focused", "new_urgency": "urgent", "affect_urgency_level": 0.912, "threshold": 0.7})");
}

// ---- Focus nodes -----------------------------------------------------------------------------------

TEST_F(AllocatorTest, FocusNodesAreTheUnionOfOneQueryPerDistinctDomain) {
  add_nodes({make_node("w1", {}, core::NodeState::ACTIVE, {"work"}),
             make_node("both", {}, core::NodeState::ACTIVE, {"work", "home"}),
             make_node("h1", {}, core::NodeState::ACTIVE, {"home"}),
             make_node("gone", {}, core::NodeState::HISTORICAL, {"home"})});
  auto a = make();
  // process() normally opens the contract's cycle. Tests that call the stage directly do it
  // themselves before reading a measurement back.
  a->_contract_view().begin_cycle();
  // work is listed twice and must be queried once. art matches no node and must still appear in
  // the sizes with 0.
  const auto ids = a->_identify_focus_nodes(
      {{"work", 0.5, "combined"}, {"home", 0.3, "combined"}, {"work", 0.2, "combined"}, {"art", 0.1, "combined"}});
  EXPECT_EQ(ids, (std::unordered_set<std::string>{"w1", "both", "h1"}));
  EXPECT_THAT(a->domain_queries, ElementsAre("art", "home", "work"));
  EXPECT_EQ(a->_focus_domain_sizes_view(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"art", 0}, {"home", 2}, {"work", 2}}));
  // The sizes for home and work add up to 4, but the node "both" is in each of them, so the
  // measured union is 3.
  EXPECT_EQ(a->_contract_view().reading("focus_set_size")->value, 3.0);

  a->domain_queries.clear();
  // A second, unfocused cycle on the same allocator shows that the sizes of the first are cleared
  // and no query is sent.
  a->_contract_view().begin_cycle();
  EXPECT_TRUE(a->_identify_focus_nodes({}).empty());
  EXPECT_TRUE(a->domain_queries.empty());
  EXPECT_TRUE(a->_focus_domain_sizes_view().empty());
  const auto* reading = a->_contract_view().reading("focus_set_size");
  EXPECT_TRUE(reading->unknown);
  EXPECT_EQ(reading->unknown_reason, "unfocused cycle: no focus domains, no selection performed");
}

TEST_F(AllocatorTest, AFailingQueryEmptiesTheFocusSetAndLeavesItUnmeasured) {
  auto a = make();
  // The queries run in name order, so a succeeds, b throws and c is never asked, although c is
  // listed first. The id already found for a must not leak into the result.
  a->domain_ids = [](const std::string& domain) -> std::unordered_set<std::string> {
    if (domain == "b") throw StateError("index offline");
    return {domain + "1"};
  };
  a->_contract_view().begin_cycle();
  EXPECT_TRUE(a->_identify_focus_nodes({{"c", 0.4, "combined"}, {"a", 0.3, "combined"}, {"b", 0.3, "combined"}})
                  .empty());
  EXPECT_THAT(a->domain_queries, ElementsAre("a", "b"));
  EXPECT_TRUE(a->_focus_domain_sizes_view().empty());
  const auto* reading = a->_contract_view().reading("focus_set_size");
  EXPECT_TRUE(reading->unknown);
  EXPECT_EQ(reading->unknown_reason, "identification FAILED (StateError): the selection size is unmeasured, not zero");
  EXPECT_THAT(lines("WARNING"),
              ElementsAre("[ATTENTION] focus node identification FAILED (StateError: index offline) -- the focus set "
                          "is empty for this cycle, which is indistinguishable from 'no node matched' to every "
                          "consumer. This is a fault, not a quiet graph."));
}

TEST_F(AllocatorTest, TenThousandIdsHoldTenThousandAndOneBreak) {
  // The two sizes sit on either side of the bound: 10000 still holds and 10001 breaks it.
  for (const std::size_t size : {std::size_t{10000}, std::size_t{10001}}) {
    SCOPED_TRACE(size);
    auto a = make();
    a->domain_ids = [size](const std::string&) {
      std::unordered_set<std::string> ids;
      for (std::size_t i = 0; i < size; ++i) ids.insert("n" + std::to_string(i));
      return ids;
    };
    a->_contract_view().begin_cycle();
    // The full set is returned even past the bound. The invariant reports a breach and does not
    // trim the selection.
    EXPECT_EQ(a->_identify_focus_nodes({{"big", 1.0, "combined"}}).size(), size);
    const auto breached = a->_contract_view().check("ctx");
    EXPECT_EQ(breached.empty(), size == 10000);
  }
}

// ---- Damping and attention events -----------------------------------------------------------------

TEST_F(AllocatorTest, DampingBlendsTheNewWeightsWithThePreviousOnes) {
  auto a = make();
  const auto first = context({{"a", 0.5, "combined"}, {"c", 0.5, "combined"}}, AttentionUrgency::FOCUSED);
  // Compares the pointers, so this also proves that no copy is made when there is nothing to blend
  // with.
  EXPECT_EQ(a->_apply_damping(first), first);  // no previous focus: the same object
  a->_install_context(context({{"a", 0.6, "combined"}, {"b", 0.4, "combined"}}, AttentionUrgency::FOCUSED));
  const auto damped = a->_apply_damping(first);
  ASSERT_EQ(damped->focus_domains.size(), 2U);
  EXPECT_EQ(damped->focus_domains[0].domain, "a");
  // With the default damping of 0.3, a is 0.7 * 0.5 + 0.3 * 0.6 = 0.53. c had no previous weight
  // and gets 0.7 * 0.5 = 0.35. Both are divided by their total of 0.88, and b, absent from the new
  // focus, is gone.
  EXPECT_NEAR(damped->focus_domains[0].weight, 0.53 / 0.88, 1e-12);
  EXPECT_EQ(damped->focus_domains[1].domain, "c");
  EXPECT_NEAR(damped->focus_domains[1].weight, 0.35 / 0.88, 1e-12);
  EXPECT_EQ(damped->computed_at, first->computed_at);
  EXPECT_EQ(first->focus_domains[0].weight, 0.5);  // untouched

  auto none = make({{"damping_factor", 0.0}});
  none->_install_context(context({{"a", 1.0, "combined"}}, AttentionUrgency::URGENT));
  EXPECT_EQ(none->_apply_damping(first), first);

  // Full damping with no shared domain leaves all weights at 0. The check for exactly 0.0 would
  // fail on the NaN that dividing by a zero total gives.
  auto full = make({{"damping_factor", 1.0}});
  full->_install_context(context({{"z", 1.0, "combined"}}, AttentionUrgency::URGENT));
  const auto frozen = full->_apply_damping(first);
  EXPECT_EQ(frozen->focus_domains[0].weight, 0.0);
  EXPECT_EQ(frozen->focus_domains[1].weight, 0.0);
}

TEST_F(AllocatorTest, EventsAnnounceEveryContextAndCountShiftsAndUrgencyChanges) {
  auto a = make();
  const auto ab = context({{"a", 0.6, "combined"}, {"b", 0.4, "combined"}}, AttentionUrgency::FOCUSED);
  const auto ba = context({{"b", 0.7, "combined"}, {"a", 0.3, "combined"}}, AttentionUrgency::FOCUSED);
  const auto ac = context({{"a", 0.6, "combined"}, {"c", 0.4, "combined"}}, AttentionUrgency::FOCUSED);
  const auto c_urgent = context({{"c", 1.0, "combined"}}, AttentionUrgency::URGENT);

  // No shift is counted, yet the focus event is still sent, which the total of four events below
  // relies on.
  a->_emit_attention_events(*ab, *ba);  // same domains, other order and weights
  EXPECT_EQ(a->get_attention_stats().focus_shifts, 0);
  a->_emit_attention_events(*ab, *ac);
  EXPECT_EQ(a->get_attention_stats().focus_shifts, 1);
  EXPECT_TRUE(history(EventType::ATTENTION_URGENCY_CHANGED).empty());
  // Losing a is a shift just as gaining a domain is, and the urgency changes in the same call.
  a->_emit_attention_events(*ac, *c_urgent);
  const auto stats = a->get_attention_stats();
  EXPECT_EQ(stats.focus_shifts, 2);
  EXPECT_EQ(stats.urgency_changes, 1);

  const auto all = _bus->get_history();
  // Three focus events, one per call, and one urgency event, which follows the focus event of its
  // own call.
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[2].type(), EventType::ATTENTION_FOCUS_UPDATED);
  EXPECT_EQ(all[2].data(), c_urgent->to_event_data());
  EXPECT_EQ(all[3].type(), EventType::ATTENTION_URGENCY_CHANGED);
  EXPECT_EQ(all[3].source(), "attention_allocator");
  EXPECT_EQ(json_dump(all[3].data()), R"({"old_urgency": "focused", "new_urgency": "urgent", "focus_domains": ["c"]})");
}

// ---- Wake-ups and modulation ----------------------------------------------------------------------

TEST_F(AllocatorTest, WakeUpsFollowRisingUrgencyOrNewDomainsWithinTheirFloors) {
  auto a = make();
  const auto ambient = context({}, AttentionUrgency::AMBIENT);
  const auto interested = context({{"work", 0.4, "combined"}, {"home", 0.3, "combined"}, {"x", 0.3, "combined"}},
                                  AttentionUrgency::INTERESTED);
  const auto widened = context({{"work", 0.4, "combined"}, {"health", 0.3, "combined"}, {"art", 0.3, "combined"}},
                               AttentionUrgency::INTERESTED);
  a->_wake_relevant_agents(*ambient, *interested);  // nobody registered
  EXPECT_TRUE(lines("DEBUG").empty());

  // The three profiles cover the rules: zeta has no relevance and is not modulatable, alpha sits
  // exactly on the relevance threshold of 0.3, and mid is just under it at 0.29. Escalation wakes
  // all of them regardless.
  a->register_agent(agent("zeta", 600.0), profile("zeta", 600.0, 0.0, false));
  a->register_agent(agent("alpha", 600.0), profile("alpha", 600.0, 0.3));
  a->register_agent(agent("mid", 600.0), profile("mid", 600.0, 0.29));
  a->_wake_relevant_agents(*ambient, *interested);
  // zeta was registered first, but the line lists the names in order.
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Sentinel wake: alpha, mid, zeta (urgency:ambient->interested)"));
  EXPECT_EQ(a->get_attention_stats().agents_woken, 3);

  _capture.clear();
  _clock.advance(100.0);  // inside the 150 s floor of every agent
  a->_wake_relevant_agents(*ambient, *interested);
  EXPECT_TRUE(lines("DEBUG").empty());

  _clock.advance(50.0);  // exactly the floor: woken again
  a->_wake_relevant_agents(*interested, *widened);
  // The urgency is unchanged, so relevance decides and only alpha qualifies. The new domains are
  // listed by name, art before health, and work is left out because it was in focus already.
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Sentinel wake: alpha (new_domains:art,health)"));

  _capture.clear();
  _clock.advance(1000.0);
  a->_wake_relevant_agents(*widened, *context({{"work", 1.0, "combined"}}, AttentionUrgency::URGENT));
  // The domain art is new here and would wake alpha, but alpha was woken a moment ago by the call
  // above. Its floor holds, so a single line is expected.
  a->_wake_relevant_agents(*context({{"work", 1.0, "combined"}}, AttentionUrgency::URGENT),
                           *context({{"work", 0.6, "combined"}, {"art", 0.4, "combined"}}, AttentionUrgency::FOCUSED));
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Sentinel wake: alpha, mid, zeta (urgency:interested->urgent)"));

  // A fall of urgency, a weight change and a domain leaving wake nobody, floors or not.
  _capture.clear();
  _clock.advance(1000.0);
  const auto urgent_pair = context({{"work", 0.8, "combined"}, {"art", 0.2, "combined"}}, AttentionUrgency::URGENT);
  // The urgency falls and the same two domains change weight: neither is a reason to wake,
  // although all floors have long passed.
  a->_wake_relevant_agents(*urgent_pair,
                           *context({{"work", 0.6, "combined"}, {"art", 0.4, "combined"}}, AttentionUrgency::FOCUSED));
  a->_wake_relevant_agents(*urgent_pair, *context({{"work", 1.0, "combined"}}, AttentionUrgency::URGENT));
  EXPECT_TRUE(lines("DEBUG").empty());

  // Unregistering forgets the wake time: the next wake has no floor.
  a->_wake_relevant_agents(*ambient, *interested);
  _capture.clear();
  // Unregistering and registering under the same name is the only difference between zeta and the
  // other two, which are still inside their floors and stay asleep.
  a->unregister_agent("zeta");
  a->register_agent(agent("zeta", 600.0), profile("zeta", 600.0, 0.0));
  a->_wake_relevant_agents(*ambient, *interested);
  EXPECT_THAT(lines("DEBUG"), ElementsAre("Sentinel wake: zeta (urgency:ambient->interested)"));
}

TEST_F(AllocatorTest, MultipliersFollowUrgencyAndRelevance) {
  struct Case {
    AttentionUrgency urgency;
    double relevance, want;
  };
  // Ambient ignores relevance, and 0.5 gives 1.0 at focused too. For urgent at 0.3, t is 0.6 and
  // 0.25 + 0.6 * 0.75 = 0.7. For interested at 0.25, t is 0.5, halfway from 2/3 to 1, which is
  // 5/6.
  const Case cases[] = {
      {AttentionUrgency::AMBIENT, 0.0, 1.0},      {AttentionUrgency::AMBIENT, 1.0, 1.0},
      {AttentionUrgency::INTERESTED, 0.0, 2.0 / 3}, {AttentionUrgency::INTERESTED, 0.25, 5.0 / 6},
      {AttentionUrgency::INTERESTED, 0.75, 1.25}, {AttentionUrgency::FOCUSED, 0.3, 0.8},
      {AttentionUrgency::FOCUSED, 0.5, 1.0},      {AttentionUrgency::FOCUSED, 1.0, 2.0},
      {AttentionUrgency::URGENT, 0.0, 0.25},      {AttentionUrgency::URGENT, 0.3, 0.7},
      {AttentionUrgency::URGENT, 0.75, 2.5},      {AttentionUrgency::URGENT, 1.0, 4.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << to_string(c.urgency) << " " << c.relevance);
    EXPECT_NEAR(AllocatorPeer::_urgency_to_multiplier(c.urgency, c.relevance), c.want, 1e-12);
  }
}

TEST_F(AllocatorTest, ModulationRetimesAgentsAndReportsChangesAboveHalfASecond) {
  auto a = make();
  auto fast = agent("fast", 600.0);
  auto slow = agent("slow", 600.0);
  // Starts 0.4 s away from its base on purpose, below the half second that makes a change worth an
  // event.
  auto steady = agent("steady", 600.4);
  auto fixed = agent("fixed", 77.0);
  a->register_agent(fast, profile("fast", 600.0, 1.0));
  a->register_agent(slow, profile("slow", 600.0, 0.3));
  a->register_agent(steady, profile("steady", 600.0, 0.5));
  a->register_agent(fixed, profile("fixed", 600.0, 1.0, false));
  const auto urgent = context({{"work", 1.0, "combined"}}, AttentionUrgency::URGENT);
  a->_modulate_agents(*urgent);
  // Relevance 1.0 at urgent divides the base by 4, giving 150 s. Relevance 0.3 divides it by 0.7,
  // so slow runs less often than before.
  EXPECT_DOUBLE_EQ(fast->interval(), 150.0);
  EXPECT_NEAR(slow->interval(), 857.142857, 1e-6);
  EXPECT_EQ(steady->interval(), 600.0);  // written, but 0.4 s is no change worth reporting
  EXPECT_EQ(fixed->interval(), 77.0);
  auto events = history(EventType::ATTENTION_AGENT_MODULATED);
  ASSERT_EQ(events.size(), 2U);
  // The interval is rounded to one decimal in the event alone: the agent itself was set to
  // 857.142857 and the event says 857.1.
  EXPECT_EQ(json_dump(events[1].data()),
            R"({"agent_name": "slow", "old_interval": 600.0, "new_interval": 857.1, "relevance": 0.3, )"
            R"("urgency": "urgent"})");
  EXPECT_EQ(a->get_attention_stats().agents_modulated, 2);

  // Intervals are derived from the base each time. If they were derived from the current interval,
  // this second call would shorten fast again and report it.
  a->_modulate_agents(*urgent);  // the same urgency again: same values, nothing reported
  EXPECT_EQ(history(EventType::ATTENTION_AGENT_MODULATED).size(), 2U);

  // Now 0.6 s away from the base, just over the limit, so the same correction that was silent
  // before is reported.
  steady->set_interval(599.4);
  a->_modulate_agents(*urgent);
  events = history(EventType::ATTENTION_AGENT_MODULATED);
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[2].data()["old_interval"], 599.4);
  EXPECT_EQ(events[2].data()["new_interval"], 600.0);

  // An ambient context restores the base intervals even though it names a domain. Restoring sends
  // no modulation event, although fast moves by 450 s.
  a->_modulate_agents(*context({{"work", 1.0, "combined"}}, AttentionUrgency::AMBIENT));
  EXPECT_EQ(fast->interval(), 600.0);
  EXPECT_EQ(slow->interval(), 600.0);
  EXPECT_EQ(fixed->interval(), 77.0);
  EXPECT_EQ(history(EventType::ATTENTION_AGENT_MODULATED).size(), 3U);

  auto narrow = make({{"min_interval_multiplier", 0.5}, {"max_interval_multiplier", 2.0}});
  narrow->register_agent(fast, profile("fast", 600.0, 1.0));
  narrow->register_agent(slow, profile("slow", 600.0, 0.0));
  narrow->_modulate_agents(*urgent);
  // The limits override the computed values: 600 / 4 = 150 is raised to 300, and 600 / 0.25 = 2400
  // is cut to 1200.
  EXPECT_EQ(fast->interval(), 300.0);
  EXPECT_EQ(slow->interval(), 1200.0);
}

// ---- The cycle -------------------------------------------------------------------------------------

// A cycle's focus from conversation events alone: with a threshold of 0
// every named domain is a focus domain, weighted by its share of mentions.
class CycleTest : public AllocatorTest {
 protected:
  // Damping is off so that a second cycle is weighted by its own signals alone, and both data
  // sources are replaced so that a test controls the counts and the duration.
  std::shared_ptr<AllocatorPeer> cycle_allocator() {
    auto a = make({{"focus_strength_threshold", 0.0}, {"damping_factor", 0.0}});
    // The sizes are looked up when the query runs, not when the allocator is built, and a domain
    // without an entry counts as 0. The ids carry the domain name, so the domains here do not
    // overlap and the union equals the sum.
    a->domain_ids = [this](const std::string& domain) {
      std::unordered_set<std::string> ids;
      for (std::int64_t i = 0; i < sizes[domain]; ++i) ids.insert(domain + std::to_string(i));
      return ids;
    };
    // Every cycle lasts `cycle_seconds` on the fake clock.
    a->hot_cache = [this] {
      // The working memory signal reads this inside the cycle, after the start time was taken, so
      // the advance shows up as the cycle's duration. The empty result leaves working memory
      // without a signal.
      _clock.advance(cycle_seconds);
      return std::vector<NodePtr>{};
    };
    return a;
  }
  // A conversation message weighs 1.0, so domains mentioned equally often share the focus equally.
  void mention(AllocatorPeer& a, const std::string& domain) {
    a._on_event(event(EventType::CONVERSATION_MESSAGE, {{"domain", domain}}));
  }

  std::map<std::string, std::int64_t> sizes;
  double cycle_seconds = 0.25;
};

TEST_F(CycleTest, TheSlowCycleLineListsDomainsByCount) {
  struct Case {
    const char* name;
    std::vector<std::string> mentions;
    std::map<std::string, std::int64_t> sizes;
    const char* line;
  };
  // The rows cover an unfocused cycle, a domain that matched nothing but is still listed, and the
  // order: by count downwards, and by name where counts are equal, as for art and travel with 3
  // each.
  const Case cases[] = {
      {"none", {}, {}, "[ATTENTION] cycle 250ms focus_set raw=0 domains=none"},
      {"one", {"travel"}, {{"travel", 14}}, "[ATTENTION] cycle 250ms focus_set raw=14 domains=travel:14"},
      {"two", {"art", "music"}, {{"art", 0}, {"music", 5}}, "[ATTENTION] cycle 250ms focus_set raw=5 domains=music:5,art:0"},
      {"three",
       {"art", "music", "travel"},
       {{"art", 3}, {"music", 7}, {"travel", 3}},
       "[ATTENTION] cycle 250ms focus_set raw=13 domains=music:7,art:3,travel:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _capture.clear();
    sizes = c.sizes;
    auto a = cycle_allocator();
    for (const auto& domain : c.mentions) mention(*a, domain);
    a->process();
    EXPECT_THAT(cycle_lines(), ElementsAre(c.line));
  }
}

TEST_F(CycleTest, OnlyCyclesOfAtLeastTheThresholdAreLogged) {
  // A quarter of a second is exactly the threshold of 250 ms and is logged. A tenth of a
  // millisecond less is not.
  for (const double seconds : {0.25, 0.2499}) {
    SCOPED_TRACE(seconds);
    _capture.clear();
    cycle_seconds = seconds;
    auto a = cycle_allocator();
    a->process();
    EXPECT_EQ(cycle_lines().size(), seconds == 0.25 ? 1U : 0U);
  }
}

TEST_F(CycleTest, ABreachNamesTheCycleByDomain) {
  // Neither domain breaks the bound of 10000 alone; the 12000 of the union does. The breach text
  // gives the share of each domain.
  sizes = {{"art", 6000}, {"music", 6000}};
  cycle_seconds = 0.0;
  auto a = cycle_allocator();
  // Mentioned in reverse of the expected order: with equal counts the breach text lists them by
  // name.
  mention(*a, "music");
  mention(*a, "art");
  a->process();
  const auto warnings = lines("WARNING");
  ASSERT_EQ(warnings.size(), 1U);
  EXPECT_THAT(warnings[0], HasSubstr("[ATTENTION-INVARIANT BROKEN] focus_set_size = 12000, bound 10000 "
                                     "(2 focus domain(s), urgency focused; by domain: art=6000, music=6000)"));
}

// Runs a full cycle over three kinds of events and follows it through the stored context, the
// statistics, the registered agent, the bus and the learning monitor.
TEST_F(CycleTest, ACycleStoresPublishesCountsAndLearns) {
  sizes = {{"work", 2}};
  auto a = cycle_allocator();
  auto worker = agent("worker", 600.0);
  a->register_agent(worker, profile("worker", 600.0, 1.0));
  mention(*a, "work");
  a->_on_event(event(EventType::SENSORIAL_DELTA_SIGNIFICANT, {{"domain", "work"}}));
  a->_on_event(event(EventType::GOAL_CREATED, {{"domain", "work"}, {"tags", {"deadline"}}}));
  a->process();

  const AttentionContext current = a->get_context();
  EXPECT_EQ(current.urgency, AttentionUrgency::URGENT);
  // deadline is in focus through the goal's tag alone. It has no entry in the sizes, so it adds no
  // node ids to the set checked below.
  ASSERT_EQ(current.focus_domains.size(), 2U);
  EXPECT_EQ(current.focus_domains[0].domain, "work");
  EXPECT_EQ(current.focus_node_ids, (std::unordered_set<std::string>{"work0", "work1"}));
  EXPECT_EQ(current.recent_event_count, 4);  // 1.0 + 1.5 + 1.0 (the goal's domain), halves to even
  // The single goal counts twice, once for its domain and once for its tag, since the count is
  // over mentions.
  EXPECT_EQ(current.active_goal_count, 2);
  EXPECT_EQ(current.working_memory_node_count, 0);
  // The clock moves only while the working memory signal is read, which is before the context is
  // stamped, so the stamp equals the present time.
  EXPECT_EQ(current.computed_at, _clock.now());

  const auto stats = a->get_attention_stats();
  EXPECT_EQ(stats.cycles_processed, 1);
  EXPECT_EQ(stats.current_urgency, "urgent");
  EXPECT_EQ(stats.current_focus_domains, (std::vector<std::string>{"work", "deadline"}));
  EXPECT_EQ(stats.urgency_changes, 1);
  EXPECT_EQ(stats.agents_woken, 1);
  EXPECT_EQ(stats.agents_modulated, 1);
  // The rise from ambient to urgent wakes the worker, and with relevance 1.0 its interval becomes
  // 600 / 4 = 150.
  EXPECT_EQ(worker->interval(), 150.0);
  EXPECT_EQ(history(EventType::ATTENTION_FOCUS_UPDATED).size(), 1U);
  EXPECT_EQ(a->_learning_monitor_view().size(), 1U);
  // The step records the number of focus domains, 2 here.
  EXPECT_DOUBLE_EQ(a->_learning_monitor_view().get_total_understanding(), 2.0);

  a->process();  // one step per cycle
  EXPECT_EQ(a->_learning_monitor_view().size(), 2U);
}

TEST_F(CycleTest, EventCountsRoundHalvesToEven) {
  struct Case {
    std::vector<std::pair<EventType, std::string>> events;
    std::int64_t want;
  };
  // Both rows are needed to fix the rule: rounding halves up would turn 2.5 into 3, and truncation
  // would turn 3.5 into 3.
  const Case cases[] = {
      {{{EventType::CONVERSATION_MESSAGE, "a"}, {EventType::SENSORIAL_TEMPORAL_PATTERN, "b"}}, 2},  // 2.5
      {{{EventType::SENSORIAL_TEMPORAL_PATTERN, "a"}, {EventType::CONVERSATION_MESSAGE, "b"},
        {EventType::CONVERSATION_MESSAGE, "b"}},
       4},  // 3.5
  };
  for (const Case& c : cases) {
    auto a = cycle_allocator();
    for (const auto& [type, domain] : c.events) a->_on_event(event(type, {{"domain", domain}}));
    a->process();
    EXPECT_EQ(a->get_context().recent_event_count, c.want);
  }
  // The affect levels add up to 0.4 and 0.7, which round to 0 and 1. Truncating would give 0 for
  // both. Caution is set to 0.0 so that it is present but damps nothing.
  for (const auto& [levels, want] : std::vector<std::pair<std::pair<double, double>, std::int64_t>>{
           {{0.3, 0.1}, 0}, {{0.4, 0.3}, 1}}) {
    auto a = make({}, true);
    _affect->vector = std::make_shared<FakeAffectVector>(std::map<std::string, std::optional<double>>{
        {"curiosity", levels.first}, {"engagement", levels.second}, {"caution", 0.0}});
    a->_on_event(event(EventType::NODE_CREATED, {{"domain", "a"}}));
    a->_on_event(event(EventType::CONVERSATION_MESSAGE, {{"domain", "b"}}));
    a->process();
    EXPECT_EQ(a->get_context().affect_event_count, want);
  }
}

TEST_F(CycleTest, AFailureBeforeTheStoreLeavesThePreviousContext) {
  auto a = make({}, true);
  // Curiosity gives the event's domain a signal and the missing caution then throws. This happens
  // in the last of the four signals, well before the store.
  _affect->vector = std::make_shared<FakeAffectVector>(std::map<std::string, std::optional<double>>{{"curiosity", 1.0}});
  a->_on_event(event(EventType::NODE_CREATED, {{"domain", "a"}}));
  const AttentionContext before = a->get_context();
  EXPECT_THROW(a->process(), MissingKeyError);
  // The whole context is compared, so a partly replaced one would be noticed. The cycle also
  // leaves no count and no focus event behind.
  EXPECT_EQ(a->get_context(), before);
  EXPECT_EQ(a->get_attention_stats().cycles_processed, 0);
  EXPECT_TRUE(history(EventType::ATTENTION_FOCUS_UPDATED).empty());
}

// ---- Threads ----------------------------------------------------------------------------------------

// Bus workers feed events, host threads register and query, a writer adds
// nodes under the graph mutex and a cycle thread runs cycles, all at once.
TEST_F(AllocatorTest, ThreadsMeetOnlyThroughTheirLocks) {
  auto a = make({{"focus_strength_threshold", 0.0}});
  // Subscribes the handlers without starting the allocator's own thread. The thread below runs the
  // cycles in its place, since the current context may be replaced by one thread only.
  a->setup();
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread cycles([&] {
    for (int i = 0; i < kRounds; ++i) a->process();
    done = true;
  });
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The lock covers the lookup as well as the insertion, because other threads read the same
      // graph during their cycles.
      std::lock_guard guard(_graph->access_mutex());
      _graph->add_node(make_node("w" + std::to_string(i), {}, core::NodeState::ACTIVE, {i % 2 ? "odd" : "even"}),
                       true, false);
      // Fetches a node added earlier, so the graph sees lookups mixed with insertions.
      _graph->get_node("w" + std::to_string(i / 2));
    }
  });
  std::thread host([&] {
    auto steered = agent("steered", 60.0);
    const auto probe = make_node("probe", {}, core::NodeState::ACTIVE, {"odd"});
    for (int i = 0; i < kRounds; ++i) {
      // Registers the same agent again in each round with a changed relevance, so cycles meet
      // profiles replaced between their copy of the lists and their use.
      a->register_agent(steered, profile("steered", 60.0, i % 2 ? 1.0 : 0.2));
      static_cast<void>(a->get_context());
      static_cast<void>(a->is_in_focus(*probe));
      static_cast<void>(a->get_domain_weight("odd"));
      static_cast<void>(a->get_attention_stats());
      // Every third round takes the agent out again, so a cycle can also find it missing or about
      // to go.
      if (i % 3 == 0) a->unregister_agent("steered");
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Goes through the asynchronous path, unlike the emit_sync used elsewhere, so the handlers run
    // beside the cycles and not on this thread.
    _bus->emit(Event(i % 2 ? EventType::CONVERSATION_MESSAGE : EventType::GOAL_CREATED,
                     {{"domain", i % 3 ? "odd" : "even"}}, "host", _clock.now()));
  }
  cycles.join();
  writer.join();
  host.join();
  // Closed after the other threads have been joined and before the final checks, which read the
  // statistics and the buffer.
  _bus->close(true);
  EXPECT_TRUE(done);
  // Each cycle has to reach its statistics step for this to hold. An exception leaving the cycle
  // thread would end the whole program instead.
  EXPECT_EQ(a->get_attention_stats().cycles_processed, kRounds);
  // An upper bound and not an exact count: the cycles publish events on the same bus, and the
  // rounds alone stay below the buffer's limit.
  EXPECT_LE(a->_recent_events_copy().size(), RECENT_EVENT_BUFFER_SIZE);
}

}  // namespace
}  // namespace vorna::agents
