// The attention records and the attention-aware mixin.

#include "vorna/agents/attention_allocator.h"

#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_fixtures.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/agents/abstraction_agent.h"
#include "vorna/agents/attention_allocator_test_peer.h"
#include "vorna/agents/consolidation_agent.h"
#include "vorna/agents/synthesis_agent.h"
#include "vorna/base/time.h"
#include "vorna/core/graph.h"
#include "vorna/events/agents.h"
#include "vorna/events/bus.h"

namespace vorna::agents {
namespace {

using testing::AllocatorPeer;
using vorna::testing::make_node;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// ---- Settings -------------------------------------------------------------------------------------

TEST(AttentionConfigTest, SignalWeightsAreKeptOrRescaled) {
  // Each row pairs the four weights given to create() with the four it must hold afterwards, so a
  // row whose two halves match means the input was kept as it was.
  struct Case {
    double wm, events, goals, affect;
    double want_wm, want_events, want_goals, want_affect;
  };
  // Rescaling divides each weight by the sum of all four. In the second row the sum is 1.2, so 0.5
  // becomes 0.5 / 1.2, about 0.4167. In the third the sum is 0.5, so 0.3 doubles to 0.6. The first
  // row sums to 1.0 and the last to 1.0005, and both come back unchanged.
  const Case cases[] = {
      {0.43, 0.255, 0.17, 0.145, 0.43, 0.255, 0.17, 0.145},
      {0.5, 0.3, 0.2, 0.2, 0.5 / 1.2, 0.3 / 1.2, 0.2 / 1.2, 0.2 / 1.2},
      {0.3, 0.1, 0.1, 0.0, 0.6, 0.2, 0.2, 0.0},             // exactly 0.5: rescaled
      {1.0, 0.5, 0.0, 0.0, 1.0 / 1.5, 0.5 / 1.5, 0.0, 0.0},  // exactly 1.5: rescaled
      {0.25, 0.1, 0.0, 0.3, 0.25 / 0.65, 0.1 / 0.65, 0.0, 0.3 / 0.65},
      {0.43, 0.255, 0.17, 0.1455, 0.43, 0.255, 0.17, 0.1455},  // 1.0005: within tolerance
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wm << " " << c.events << " " << c.goals << " " << c.affect);
    // All four weights are passed each time, so the sum is the row's own and no default takes part
    // in it.
    const AttentionConfig config = AttentionConfig::create(
        {{"working_memory_weight", c.wm}, {"recent_events_weight", c.events}, {"active_goals_weight", c.goals},
         {"affect_weight", c.affect}});
    EXPECT_NEAR(config.working_memory_weight, c.want_wm, 1e-12);
    EXPECT_NEAR(config.recent_events_weight, c.want_events, 1e-12);
    EXPECT_NEAR(config.active_goals_weight, c.want_goals, 1e-12);
    EXPECT_NEAR(config.affect_weight, c.want_affect, 1e-12);
  }
  // The rescaled affect weight may lie above its own field's bound.
  EXPECT_NEAR(AttentionConfig::create({{"working_memory_weight", 0.25},
                                       {"recent_events_weight", 0.1},
                                       {"active_goals_weight", 0.0},
                                       {"affect_weight", 0.3}})
                  .affect_weight,
              0.4615, 1e-4);
  // With no overrides, create() must agree with plain default construction, so the default weights
  // have to pass validation without being rescaled.
  EXPECT_EQ(AttentionConfig::create(), AttentionConfig{});
}

TEST(AttentionConfigTest, WeightSumsFarFromOneAreRefusedWithTheirTotals) {
  struct Case {
    double wm, events, goals, affect;
    const char* message;
  };
  // Totals of 0.4 and 2.0 lie outside the span from 0.5 to 1.5 that the test above sees rescaled.
  // The all-zero row matters on its own: dividing by its sum would be a division by zero. The
  // messages pin the format too, with three decimals for the total and a whole weight printed as
  // 1.0.
  const Case cases[] = {
      {0.1, 0.1, 0.1, 0.1, "Signal weights sum to 0.400, expected ~1.0. WM=0.1, Events=0.1, Goals=0.1, Affect=0.1"},
      {1.0, 1.0, 0.0, 0.0, "Signal weights sum to 2.000, expected ~1.0. WM=1.0, Events=1.0, Goals=0.0, Affect=0.0"},
      {0.0, 0.0, 0.0, 0.0, "Signal weights sum to 0.000, expected ~1.0. WM=0.0, Events=0.0, Goals=0.0, Affect=0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      AttentionConfig::create({{"working_memory_weight", c.wm},
                               {"recent_events_weight", c.events},
                               {"active_goals_weight", c.goals},
                               {"affect_weight", c.affect}});
      ADD_FAILURE() << "accepted";
    } catch (const core::ValidationError& error) {
      // One bad sum gives one error, not one for each weight. The assertion is fatal because the
      // next line indexes the list.
      ASSERT_EQ(error.errors().size(), 1U);
      EXPECT_EQ(error.errors()[0].message, c.message);
      EXPECT_THAT(error.what(), ::testing::HasSubstr(c.message));
    }
  }
}

TEST(AttentionConfigTest, FieldRangesAreCheckedAtTheirEdges) {
  struct Case {
    const char* field;
    Json value;
    bool accepted;
  };
  // Most rows sit just outside a bound and the accepted ones on it, such as 0 and 8 refused while
  // 1 and 7 pass. The affect bound applies to the value as given: 0.3 is accepted as input above
  // and may then be rescaled to 0.4615, while 0.31 is refused here. The last row gives a string
  // where a number is needed, which must surface as a ValidationError like the others.
  const Case cases[] = {
      {"max_focus_domains", 0, false},          {"max_focus_domains", 8, false},
      {"max_focus_domains", 1, true},           {"max_focus_domains", 7, true},
      {"affect_weight", 0.31, false},           {"urgency_affect_threshold", 0.29, false},
      {"context_window_seconds", 29.9, false},  {"context_window_seconds", 86400.0, true},
      {"min_interval_multiplier", 0.09, false}, {"max_interval_multiplier", 10.5, false},
      {"damping_factor", "high", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + "=" + c.value.dump());
    if (c.accepted) {
      EXPECT_NO_THROW(AttentionConfig::create({{c.field, c.value}}));
      continue;
    }
    try {
      AttentionConfig::create({{c.field, c.value}});
      ADD_FAILURE() << "accepted";
    } catch (const core::ValidationError& error) {
      // Checking that the error names the field keeps a row from passing because some other field
      // or the weight sum was refused.
      EXPECT_TRUE(error.names(c.field)) << error.what();
    }
  }
  EXPECT_EQ(AttentionConfig::description("max_focus_domains"), "Maximum concurrent focus domains (Cowan's limit)");
  EXPECT_THAT(std::string(AttentionConfig::description("affect_weight")),
              ::testing::StartsWith("Weight of affect-modulated domains in attention"));
  EXPECT_EQ(AttentionConfig::description("nothing"), "");
}

TEST(AttentionRecordsTest, FocusEntriesAndProfilesAreValidated) {
  // The source was not given, so this also pins its default.
  EXPECT_EQ(DomainFocus::create({{"domain", "a"}, {"weight", 0.5}}).source, "combined");
  // Values a hundredth beyond either end of 0 to 1.
  for (double bad : {1.01, -0.01}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(DomainFocus::create({{"domain", "a"}, {"weight", bad}}), core::ValidationError);
  }
  try {
    // An empty object lacks both required fields, and a single error must name the two of them:
    // validation gathers its findings and does not stop at the first.
    DomainFocus::create(Json::object());
    ADD_FAILURE() << "accepted";
  } catch (const core::ValidationError& error) {
    EXPECT_TRUE(error.names("domain"));
    EXPECT_TRUE(error.names("weight"));
  }

  // Only the two required fields are given, so the three expectations below pin the defaults of
  // the rest.
  const auto profile = AgentAttentionProfile::create({{"agent_name", "decay"}, {"base_interval", 600.0}});
  EXPECT_EQ(profile.domain_relevance, 0.5);
  EXPECT_TRUE(profile.interval_modulatable);
  EXPECT_FALSE(profile.content_filterable);
  // The name is valid here, so the refusal comes from the interval of 0.5. The next check reverses
  // this, with a good interval and no name.
  EXPECT_THROW(AgentAttentionProfile::create({{"agent_name", "decay"}, {"base_interval", 0.5}}),
               core::ValidationError);
  EXPECT_THROW(AgentAttentionProfile::create({{"base_interval", 5.0}}), core::ValidationError);
}

// ---- Contexts ----------------------------------------------------------------------------------------

AttentionContext focused(std::vector<DomainFocus> domains, AttentionUrgency urgency = AttentionUrgency::FOCUSED,
                         std::unordered_set<std::string> ids = {}) {
  // The counts and computed_at keep their defaults, so a test that prints or compares them has to
  // set them itself.
  AttentionContext context;
  context.focus_domains = std::move(domains);
  context.urgency = urgency;
  context.focus_node_ids = std::move(ids);
  return context;
}

TEST(AttentionContextTest, QueriesFollowTheFocusList) {
  const AttentionContext empty;
  EXPECT_FALSE(empty.is_focused());
  EXPECT_FALSE(empty.get_top_domain().has_value());
  EXPECT_EQ(empty.get_domain_weight("a"), 0.0);
  EXPECT_FALSE(empty.is_domain_in_focus("a"));

  // Being focused takes both a non-empty domain list and an urgency above ambient. Each of these
  // two lines supplies one and withholds the other.
  EXPECT_FALSE(focused({}, AttentionUrgency::FOCUSED).is_focused());
  EXPECT_FALSE(focused({{"a", 1.0, "combined"}}, AttentionUrgency::AMBIENT).is_focused());

  // A domain listed twice answers with its first entry: 0.4, neither the later 0.2 nor the sum
  // 0.6.
  const AttentionContext twice = focused({{"Work", 0.4, "combined"}, {"Work", 0.2, "combined"}});
  EXPECT_TRUE(twice.is_focused());
  EXPECT_EQ(twice.get_domain_weight("Work"), 0.4);
  EXPECT_EQ(twice.get_top_domain(), "Work");
  EXPECT_EQ(twice.get_domain_weight("work"), 0.0);  // exact, case-sensitive text
  EXPECT_FALSE(twice.is_domain_in_focus("work"));
}

TEST(AttentionContextTest, EventFormHasTheEightKeysInOrder) {
  // The three node ids show up in the event only as a count. They live in an unordered set, so
  // printing them would make the text depend on hash order.
  AttentionContext context = focused({{"a", 0.75, "combined"}, {"b", 0.25, "combined"}}, AttentionUrgency::URGENT,
                                     {"n1", "n2", "n3"});
  // A quarter of a second past the full second, so the fraction is printed with six digits. The
  // fresh context below uses the whole second, where the fraction is left out entirely.
  context.computed_at = Timestamp::from_micros(1767225600250000);
  context.working_memory_node_count = 3;
  context.recent_event_count = 2;
  context.active_goal_count = 1;
  // The whole text is compared, so reordering, renaming or adding a key fails here. The affect
  // count was not set above and must still appear, as 0.
  EXPECT_EQ(json_dump(context.to_event_data()),
            R"({"focus_domains": [{"domain": "a", "weight": 0.75, "source": "combined"}, )"
            R"({"domain": "b", "weight": 0.25, "source": "combined"}], "urgency": "urgent", )"
            R"("focus_node_count": 3, "computed_at": "2026-01-01T00:00:00.250000+00:00", )"
            R"("working_memory_node_count": 3, "recent_event_count": 2, "active_goal_count": 1, )"
            R"("affect_event_count": 0})");

  AttentionContext fresh;
  fresh.computed_at = Timestamp::from_micros(1767225600000000);
  EXPECT_EQ(json_dump(fresh.to_event_data()),
            R"({"focus_domains": [], "urgency": "ambient", "focus_node_count": 0, )"
            R"("computed_at": "2026-01-01T00:00:00+00:00", "working_memory_node_count": 0, )"
            R"("recent_event_count": 0, "active_goal_count": 0, "affect_event_count": 0})");
}

TEST(AttentionStatsTest, ACopyHasAListOfItsOwn) {
  AttentionAllocatorStats stats;
  stats.current_focus_domains = {"a"};
  // Changing the copy's list must leave the original's alone; a list shared between the two would
  // show "b" in both.
  AttentionAllocatorStats copy = stats.copy();
  copy.current_focus_domains.push_back("b");
  EXPECT_EQ(stats.current_focus_domains, std::vector<std::string>{"a"});
  EXPECT_EQ(stats.current_urgency, "ambient");
}

// ---- The mixin -------------------------------------------------------------------------------------

class MixinAgent : public AttentionAwareMixin {
 public:
  // The constructor fills the mixin's own allocator member, and a null pointer is allowed: the
  // mixin then works without attention. The using-declarations below open the mixin's methods to
  // the tests.
  explicit MixinAgent(std::shared_ptr<AttentionAllocator> allocator) { _attention_allocator = std::move(allocator); }
  using AttentionAwareMixin::_attention_relevance;
  using AttentionAwareMixin::_filter_by_attention;
  using AttentionAwareMixin::_get_attention_context;
  using AttentionAwareMixin::_prioritize_by_attention;
};

// Supplies a peer allocator over an empty graph. The tests never start it: they install a context
// by hand and read it back through a MixinAgent, so no computation cycle can replace the context
// under them.
class MixinTest : public ::testing::Test {
 protected:
  std::shared_ptr<AllocatorPeer> allocator() {
    auto made = std::make_shared<AllocatorPeer>(_graph, _bus, std::nullopt, DEFAULT_ATTENTION_INTERVAL, nullptr,
                                                events::AgentOptions{}, _clock);
    return made;
  }
  // Puts the context in place directly, skipping the stages that would derive one from the graph
  // and events. It is wrapped as a shared pointer to const, so readers share it and cannot change
  // it.
  void focus(AllocatorPeer& peer, AttentionContext context) {
    peer._install_context(std::make_shared<const AttentionContext>(std::move(context)));
  }
  static std::vector<std::string> ids(const std::vector<NodePtr>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->id);
    return out;
  }

  FakeClock _clock;
  std::shared_ptr<events::EventBus> _bus = std::make_shared<events::EventBus>(1);
  std::shared_ptr<core::MemoryGraph> _graph = std::make_shared<core::MemoryGraph>();
};

TEST_F(MixinTest, WithoutFocusEveryNodeIsRelevantAndListsKeepTheirOrder) {
  // The order is chosen to expose ranking: if the ambient context below were applied, "y" would
  // score 1.0 through domain "a" and move ahead of "x".
  const std::vector<NodePtr> nodes = {make_node("x", {}, core::NodeState::ACTIVE, {"b"}),
                                      make_node("y", {}, core::NodeState::ACTIVE, {"a"})};
  auto failing = allocator();
  // The peer's snapshot hook throws on each read. The mixin must absorb that and act as if it had
  // no allocator, so a failing allocator cannot stop an agent's own work.
  failing->snapshot = []() -> std::shared_ptr<const AttentionContext> { throw std::runtime_error("gone"); };
  auto ambient = allocator();
  focus(*ambient, focused({{"a", 1.0, "combined"}}, AttentionUrgency::AMBIENT, {"x"}));
  struct Case {
    const char* name;
    std::shared_ptr<AttentionAllocator> allocator;
  };
  const Case cases[] = {{"no allocator", nullptr}, {"failing allocator", failing}, {"ambient context", ambient}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MixinAgent agent(c.allocator);
    // The ambient case does return a context, just one that is not focused, so the null check
    // covers the other two only.
    if (c.allocator != ambient) {
      EXPECT_EQ(agent._get_attention_context(), nullptr);
    }
    for (const auto& n : nodes) EXPECT_EQ(agent._attention_relevance(*n), 1.0);
    EXPECT_EQ(ids(agent._prioritize_by_attention(nodes)), ids(nodes));
    // A threshold of 2.0 exceeds the full relevance of 1.0, so keeping every node proves that
    // filtering is skipped without focus, not merely passed.
    EXPECT_EQ(ids(agent._filter_by_attention(nodes, 2.0)), ids(nodes));
  }
}

TEST_F(MixinTest, RelevanceIsTheStrongestLinkToTheFocus) {
  auto peer = allocator();
  focus(*peer, focused({{"A", 0.5, "combined"}, {"B", 0.3, "combined"}}, AttentionUrgency::FOCUSED, {"focus-b"}));
  MixinAgent agent(peer);
  const AttentionContext strong = focused({{"C", 0.9, "combined"}}, AttentionUrgency::URGENT, {"focus-c"});
  struct Case {
    NodePtr node;
    const AttentionContext* context;  // nullptr: the allocator's own
    double relevance;
  };
  // Domains count by their maximum: "mixed" gets 0.5 from A, not 0.5 + 0.3. Being a focus node
  // acts as a floor of 0.8: "focus-b" rises from its domain's 0.3 to 0.8, while "focus-c" keeps
  // the 0.9 its domain already gives.
  const Case cases[] = {
      {make_node("plain"), nullptr, 0.0},
      {make_node("mixed", {}, core::NodeState::ACTIVE, {"B", "X", "A"}), nullptr, 0.5},
      {make_node("focus-b", {}, core::NodeState::ACTIVE, {"B"}), nullptr, 0.8},
      {make_node("focus-c", {}, core::NodeState::ACTIVE, {"C"}), &strong, 0.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node->id);
    // A null row must use the one-argument call. Passing the null on would mean "no context" and
    // yield 1.0 instead of consulting the allocator.
    const double got = c.context == nullptr ? agent._attention_relevance(*c.node)
                                            : agent._attention_relevance(*c.node, c.context);
    EXPECT_DOUBLE_EQ(got, c.relevance);
  }
  // An explicit "no context" is full relevance, whatever the allocator holds.
  EXPECT_EQ(agent._attention_relevance(*make_node("plain"), nullptr), 1.0);
}

TEST_F(MixinTest, OrderingIsStableAndFilteringKeepsTheGivenOrder) {
  auto peer = allocator();
  focus(*peer, focused({{"hi", 0.8, "combined"}, {"mid", 0.5, "combined"}, {"lo", 0.2, "combined"}}));
  MixinAgent agent(peer);
  // "first" and "second" tie at 0.2 with a stronger node between them, so an unstable sort could
  // swap them. "none" has no domain and scores 0.0.
  const std::vector<NodePtr> nodes = {
      make_node("first", {}, core::NodeState::ACTIVE, {"lo"}), make_node("top", {}, core::NodeState::ACTIVE, {"hi"}),
      make_node("second", {}, core::NodeState::ACTIVE, {"lo"}), make_node("half", {}, core::NodeState::ACTIVE, {"mid"}),
      make_node("none")};
  EXPECT_THAT(ids(agent._prioritize_by_attention(nodes)),
              ::testing::ElementsAre("top", "half", "first", "second", "none"));
  EXPECT_EQ(ids(nodes), (std::vector<std::string>{"first", "top", "second", "half", "none"}));  // untouched
  EXPECT_TRUE(agent._prioritize_by_attention({}).empty());

  // The threshold is inclusive: at 0.0 the node "none", scoring exactly 0.0, stays. Likewise
  // "half" stays at 0.5 below.
  EXPECT_EQ(ids(agent._filter_by_attention(nodes, 0.0)), ids(nodes));
  EXPECT_EQ(ids(agent._filter_by_attention(nodes, -1.0)), ids(nodes));
  EXPECT_THAT(ids(agent._filter_by_attention(nodes, 0.5)), ::testing::ElementsAre("top", "half"));
  // With focus in force a threshold above every score empties the list, unlike the unfocused case,
  // where 2.0 keeps everything.
  EXPECT_TRUE(agent._filter_by_attention(nodes, 1.01).empty());
}

// ---- Ownership ------------------------------------------------------------------------------

// The attention-aware agents hold their allocator and the allocator's
// registry names them: a host that lets go of all of them frees them all.
TEST(AttentionOwnershipTest, DroppingTheHostsReferencesFreesGraphAllocatorAndAgents) {
  // The bus is declared outside the block and outlives it, so a subscription that owned its agent
  // would keep that agent alive and fail the checks at the end.
  auto bus = std::make_shared<events::EventBus>(1, true);
  // Weak pointers observe without owning. A strong one here would itself keep the objects alive.
  std::weak_ptr<core::MemoryGraph> graph_seen;
  std::vector<std::weak_ptr<events::CognitiveAgent>> agents_seen;
  {
    auto graph = std::make_shared<core::MemoryGraph>();
    auto allocator = std::make_shared<AttentionAllocator>(graph, bus);
    ConsolidationSettings consolidation_settings;
    consolidation_settings.attention_allocator = allocator;
    SynthesisSettings synthesis_settings;
    synthesis_settings.attention_allocator = allocator;
    AbstractionAgentOptions abstraction_options;
    abstraction_options.attention_allocator = allocator;
    const std::vector<std::shared_ptr<events::CognitiveAgent>> steered = {
        std::make_shared<ConsolidationAgent>(graph, bus, consolidation_settings),
        std::make_shared<SynthesisAgent>(graph, bus, synthesis_settings),
        std::make_shared<AbstractionAgent>(graph, bus, abstraction_options),
    };
    for (const auto& agent : steered) {
      // Registration closes the loop: each agent already holds the allocator through its settings,
      // and the allocator now knows the agent. If both directions owned, the reference counts
      // would never reach zero. The profile takes its name from the agent so that the two match.
      allocator->register_agent(agent, AgentAttentionProfile::create(
                                           Json{{"agent_name", agent->name}, {"base_interval", 60.0}}));
      agents_seen.push_back(agent);
    }
    agents_seen.push_back(allocator);
    graph_seen = graph;
    // Each thread started and stopped once, so that their subscriptions
    // on the bus are made too.
    for (const auto& agent : agents_seen) {
      // The strong reference lasts for one iteration only, so none is left when the block ends.
      const auto live = agent.lock();
      ASSERT_TRUE(live->start());
      ASSERT_TRUE(live->stop(60.0));
      EXPECT_FALSE(live->is_running());
    }
  }
  // By now the block's locals are gone, and only an ownership cycle or a reference kept by the bus
  // could still hold an agent.
  for (const auto& agent : agents_seen) EXPECT_TRUE(agent.expired());
  EXPECT_TRUE(graph_seen.expired());
}

// A host that drops its agent manager with the agents running, on the
// graph it booted demand-paged from its store: the manager stops them, and
// nothing keeps the graph, the allocator or the agents alive after it.
TEST(AttentionOwnershipTest, DroppingAManagerWithItsAgentsRunningStopsAndFreesThem) {
  auto bus = std::make_shared<events::EventBus>(1, true);
  std::weak_ptr<core::MemoryGraph> graph_seen;
  std::vector<std::weak_ptr<events::CognitiveAgent>> agents_seen;
  {
    auto booted = vorna::testing::boot_demand_paged({make_node("stored", "a stored memory")});
    // Moving the graph out leaves `booted` without it, so the local is the host's only handle.
    // `booted` is declared first and therefore destroyed after that handle.
    auto graph = std::move(booted->graph);
    auto manager = std::make_unique<events::AgentManager>(bus);
    {
      // The very short interval of 0.01 lets the allocator cycle while the host writes and the
      // manager is dropped.
      auto allocator = std::make_shared<AttentionAllocator>(graph, bus, AttentionConfig{}, 0.01);
      ConsolidationSettings consolidation_settings;
      consolidation_settings.attention_allocator = allocator;
      auto consolidation = std::make_shared<ConsolidationAgent>(graph, bus, consolidation_settings);
      allocator->register_agent(consolidation, AgentAttentionProfile::create(
                                                   Json{{"agent_name", consolidation->name}, {"base_interval", 1.0}}));
      manager->add(allocator);
      manager->add(consolidation);
      // Once this inner block ends the test holds no strong reference to either agent; the
      // manager's keep them alive.
      agents_seen = {allocator, consolidation};
    }
    graph_seen = graph;
    ASSERT_EQ(manager->start_all(), 2);
    {
      // The host writes meanwhile.
      std::lock_guard guard(graph->access_mutex());
      ASSERT_TRUE(graph->add_node(make_node("written", "written while the agents run")));
    }
    // Dereferencing the locked pointer without a check relies on the manager still owning both
    // agents.
    for (const auto& agent : agents_seen) EXPECT_TRUE(agent.lock()->is_running());
    // No stop call comes first: destroying the manager is what has to stop the running agents.
    manager.reset();
    for (const auto& agent : agents_seen) {
      const auto live = agent.lock();
      // An agent may already be freed here, which is fine. One that still exists must at least
      // have stopped.
      if (live) {
        EXPECT_FALSE(live->is_running()) << live->name;
      }
    }
  }
  // With the host's graph handle gone as well, nothing may survive, so the check is now strict.
  for (const auto& agent : agents_seen) EXPECT_TRUE(agent.expired());
  EXPECT_TRUE(graph_seen.expired());
}

}  // namespace
}  // namespace vorna::agents
