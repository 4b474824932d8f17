#include "vorna/events/types.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/text.h"

namespace vorna::events {
namespace {

// ---- Kinds ------------------------------------------------------------------

TEST(EventTypeTest, EnumeratesEveryKindOnceInDeclarationOrder) {
  ASSERT_EQ(ALL_EVENT_TYPES.size(), 578U);
  std::set<std::string> names;
  for (std::size_t i = 0; i < ALL_EVENT_TYPES.size(); ++i) {
    const EventType kind = ALL_EVENT_TYPES[i];
    SCOPED_TRACE(to_string(kind));
    EXPECT_EQ(ordinal(kind), static_cast<int>(i) + 1);
    const std::string name = to_string(kind);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }));
    EXPECT_EQ(parse_event_type(name), kind);  // the name leads back to its kind
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 578U);  // no two kinds share a name
}

TEST(EventTypeTest, KindsSitAtTheirOrdinals) {
  struct Case {
    std::string_view name;
    int ordinal;
  };
  // The ends of the table, and kinds whose names are easy to confuse.
  constexpr Case kCases[] = {
      {"NODE_CREATED", 1},
      {"EDGE_DECAYED", 10},
      {"CLASSIFICATION_CHANGED", 11},
      {"SYNTHESIS_COMPLETED", 43},
      {"NODES_MERGED", 46},
      {"AGENT_CYCLE_COMPLETE", 48},
      {"PATTERN_DETECTED", 51},
      {"GOAL_CREATED", 53},
      {"GOAL_ACHIEVED", 57},
      {"OBJECTIVE_ACHIEVED", 65},
      {"NODE_MERGED", 28},
      {"BEHAVIORAL_PATTERN_DETECTED", 78},
      {"SECURITY_ANOMALY", 93},
      {"SENTINEL_HEARTBEAT_MISSED", 101},
      {"NODE_ADDED", 143},
      {"STREAM_GOAL_CREATED", 152},
      {"HEARTBEAT_MISSED", 161},
      {"STORAGE_DEK_ROTATED", 206},
      {"CHAOS_TEST_COMPLETED", 249},
      {"CHAOS_RECOVERY_COMPLETE", 254},
      {"INJECTION_DETECTED", 267},
      {"CALIBRATION_COMPLETED", 299},
      {"NI_PATTERN_DETECTED", 369},
      {"AE_GOAL_ACHIEVED", 411},
      {"MCP_TOOL_AUTHORIZED", 438},
      {"SECURITY_ANOMALY_DETECTED", 454},
      {"CD_INJECTION_DETECTED", 466},
      {"W07_CONTENT_SANITIZED", 469},
      {"QUORVAT_POSTURE_CHANGED", 473},
      {"MODEL_SCAN_COMPLETED", 479},
      {"MODEL_EVALUATION_COMPLETE", 489},
      {"CALIBRATION_UPDATE", 570},
      {"SWARM_TIER1_ACTIVATED", 573},
      {"OCI_INJECTION_RECOMMENDED", 578},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto kind = parse_event_type(c.name);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(ordinal(*kind), c.ordinal);
    EXPECT_EQ(ALL_EVENT_TYPES[static_cast<std::size_t>(c.ordinal - 1)], *kind);
  }
  EXPECT_EQ(ordinal(EventType::NODE_CREATED), 1);
  EXPECT_EQ(ordinal(EventType::OCI_INJECTION_RECOMMENDED), 578);
}

TEST(EventTypeTest, LookupByNameIsExact) {
  for (std::string_view bad : {"node_created", "Node_Created", "NODE_CREATED ", " NODE_CREATED", "NODE_CREATE",
                               "NODE_CREATEDS", "EventType.NODE_CREATED", "1", "0", "", "NODE CREATED"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_event_type(bad).has_value());
  }
  EXPECT_EQ(parse_event_type("NODE_CREATED"), EventType::NODE_CREATED);
}

TEST(EventTypeTest, AValueOutsideTheVocabularyStillHasAText) {
  EXPECT_EQ(to_string(static_cast<EventType>(900)), "EventType(900)");
}

// ---- Category sets -----------------------------------------------------------

struct NamedSet {
  std::string_view name;
  const EventTypeSet* kinds;
};

const std::vector<NamedSet>& named_sets() {
  static const std::vector<NamedSet> sets = {
#define VORNA_EVENT_CATEGORY(set_name, set_size, ...) {#set_name, &set_name},
#include "vorna/events/event_types.def"
  };
  return sets;
}

TEST(EventCategoryTest, TotalsOverTheNamedSets) {
  ASSERT_EQ(named_sets().size(), 86U);
  std::map<EventType, int> memberships;
  std::size_t total = 0;
  for (const NamedSet& set : named_sets()) {
    SCOPED_TRACE(set.name);
    EXPECT_FALSE(set.kinds->empty());
    EXPECT_EQ(static_cast<std::size_t>(std::distance(set.kinds->begin(), set.kinds->end())), set.kinds->size());
    for (EventType kind : *set.kinds) ++memberships[kind];
    total += set.kinds->size();
  }
  EXPECT_EQ(total, 573U);
  EXPECT_EQ(memberships.size(), 543U);
  const auto in_two = std::count_if(memberships.begin(), memberships.end(), [](auto& m) { return m.second == 2; });
  const auto in_more = std::count_if(memberships.begin(), memberships.end(), [](auto& m) { return m.second > 2; });
  EXPECT_EQ(in_two, 30);
  EXPECT_EQ(in_more, 0);

  std::vector<std::string> in_none;
  for (EventType kind : ALL_EVENT_TYPES) {
    if (memberships.count(kind) == 0) in_none.push_back(to_string(kind));
  }
  const std::vector<std::string> expected_in_none = {
      "STRATEGY_ADJUSTMENT_APPLIED", "COGNITIVE_HEALTH_REPORTED", "PATTERN_DETECTED", "TRIGGER_FIRED",
      "BEHAVIORAL_SIGNAL_RECORDED", "BEHAVIORAL_PATTERN_DETECTED", "BEHAVIORAL_PATTERN_UPDATED",
      "BEHAVIORAL_PATTERN_RETIRED", "CURIOSITY_FALLBACK", "NODE_ADDED", "STORAGE_DEK_ROTATED",
      "STORAGE_KEK_ROTATED", "STORAGE_ROTATION_OVERDUE", "STORAGE_ROTATION_FAILED", "LLM_ALL_PROVIDERS_DOWN",
      "MDL_AUTO_ROUTING_RESULT", "UI_PROPOSAL_APPROVED", "UI_PROPOSAL_REJECTED", "UI_APPROVED_BUILD_COMPLETED",
      "UI_APPROVED_BUILD_FAILED", "MDL_ROLE_ROLLBACK_PROPOSED", "WAKE_WORD_DETECTED", "OUTREACH_ITEM_QUEUED",
      "OUTREACH_DELIVERED", "OUTREACH_EXPIRED", "KAIZEN_CYCLE_STARTED", "KAIZEN_DATA_GATHERED",
      "KAIZEN_PROPOSAL_CREATED", "KAIZEN_BIOS_CHECKED", "KAIZEN_IMPROVEMENT_APPLIED",
      "KAIZEN_IMPROVEMENT_REJECTED", "KAIZEN_CYCLE_COMPLETED", "PARTNER_MESSAGE_RECEIVED",
      "PARTNER_PP_INSIGHTS_AVAILABLE", "OCI_INJECTION_RECOMMENDED"};
  EXPECT_EQ(in_none, expected_in_none);
}

TEST(EventCategoryTest, AllEventsHoldsEveryKind) {
  EXPECT_EQ(ALL_EVENTS.size(), 578U);
  std::vector<EventType> walked(ALL_EVENTS.begin(), ALL_EVENTS.end());
  EXPECT_TRUE(std::equal(walked.begin(), walked.end(), ALL_EVENT_TYPES.begin(), ALL_EVENT_TYPES.end()));
  EXPECT_FALSE(ALL_EVENTS.contains(static_cast<EventType>(578)));  // one past the last kind
}

TEST(EventCategoryTest, MembershipOfKindsThatAreEasyToMisplace) {
  struct Case {
    const char* label;
    const EventTypeSet& set;
    EventType kind;
    bool member;
  };
  const Case kCases[] = {
      {"GRAPH has NODE_CREATED", GRAPH_EVENTS, EventType::NODE_CREATED, true},
      {"DOMAIN has NODE_CREATED", DOMAIN_EVENTS, EventType::NODE_CREATED, true},
      {"GRAPH lacks NODE_ADDED", GRAPH_EVENTS, EventType::NODE_ADDED, false},
      {"ALL has NODE_ADDED", ALL_EVENTS, EventType::NODE_ADDED, true},
      {"GRAPH lacks NODE_PROMOTED", GRAPH_EVENTS, EventType::NODE_PROMOTED, false},
      {"CONSOLIDATION has NODE_PROMOTED", CONSOLIDATION_EVENTS, EventType::NODE_PROMOTED, true},
      {"CONSOLIDATION has NODES_MERGED", CONSOLIDATION_EVENTS, EventType::NODES_MERGED, true},
      {"CONSOLIDATION has NODE_MERGED", CONSOLIDATION_EVENTS, EventType::NODE_MERGED, true},
      {"CONNECTION has CLUSTER_FORMED", CONNECTION_EVENTS, EventType::CLUSTER_FORMED, true},
      {"CONNECTION lacks CLUSTER_DECAYED", CONNECTION_EVENTS, EventType::CLUSTER_DECAYED, false},
      {"CONNECTION lacks CLUSTER_ACTIVATED", CONNECTION_EVENTS, EventType::CLUSTER_ACTIVATED, false},
      {"CLUSTER has CLUSTER_DORMANT", CLUSTER_EVENTS, EventType::CLUSTER_DORMANT, true},
      {"SYSTEM has AGENT_STARTED", SYSTEM_EVENTS, EventType::AGENT_STARTED, true},
      {"SYSTEM has ERROR_OCCURRED", SYSTEM_EVENTS, EventType::ERROR_OCCURRED, true},
      {"SYSTEM lacks AGENT_CYCLE_COMPLETE", SYSTEM_EVENTS, EventType::AGENT_CYCLE_COMPLETE, false},
      {"AGENT has AGENT_CYCLE_COMPLETE", AGENT_EVENTS, EventType::AGENT_CYCLE_COMPLETE, true},
      {"QUORVAT has MCP_TOOL_AUTHORIZED", QUORVAT_EVENTS, EventType::MCP_TOOL_AUTHORIZED, true},
      {"QUORVAT has MCP_TOOL_BLOCKED", QUORVAT_EVENTS, EventType::MCP_TOOL_BLOCKED, true},
      {"LLM lacks LLM_ALL_PROVIDERS_DOWN", LLM_EVENTS, EventType::LLM_ALL_PROVIDERS_DOWN, false},
      {"CURIOSITY lacks CURIOSITY_FALLBACK", CURIOSITY_EVENTS, EventType::CURIOSITY_FALLBACK, false},
      {"FAILURE_INVESTIGATION has GOAL_ABANDONED", FAILURE_INVESTIGATION_EVENTS, EventType::GOAL_ABANDONED, true},
      {"SECURITY has RED_TEAM_VULNERABILITY_FOUND", SECURITY_EVENTS, EventType::RED_TEAM_VULNERABILITY_FOUND, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.set.contains(c.kind), c.member);
  }
}

TEST(EventCategoryTest, SetsThatLieWhollyInsideAnother) {
  struct Case {
    const char* label;
    const EventTypeSet& inner;
    const EventTypeSet& outer;
    std::size_t inner_size;
  };
  const Case kCases[] = {
      {"GOAL_SCHEDULE in GOAL", GOAL_SCHEDULE_EVENTS, GOAL_EVENTS, 4},
      {"PROXY_HEALTH in SECURITY", PROXY_HEALTH_EVENTS, SECURITY_EVENTS, 3},
      {"CODE_INTEGRITY in SECURITY", CODE_INTEGRITY_EVENTS, SECURITY_EVENTS, 2},
      {"SUPPLY_CHAIN in SECURITY", SUPPLY_CHAIN_EVENTS, SECURITY_EVENTS, 2},
      {"SECURITY_STREAM in SECURITY", SECURITY_STREAM_EVENTS, SECURITY_EVENTS, 1},
      {"MCP_AUTH in QUORVAT", MCP_AUTH_EVENTS, QUORVAT_EVENTS, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.inner.size(), c.inner_size);
    for (EventType kind : c.inner) EXPECT_TRUE(c.outer.contains(kind)) << to_string(kind);
  }
}

// ---- Events ------------------------------------------------------------------

bool looks_like_uuid4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return id[14] == '4';
}

TEST(CreateEventTest, FillsTheDefaults) {
  const Timestamp before = Timestamp::now();
  const Event event = create_event(EventType::NODE_CREATED);
  const Timestamp after = Timestamp::now();
  EXPECT_EQ(event.type(), EventType::NODE_CREATED);
  EXPECT_EQ(event.data(), Json::object());
  EXPECT_TRUE(event.data().is_object());
  EXPECT_EQ(event.source(), "unknown");
  EXPECT_FALSE(event.correlation_id().has_value());
  EXPECT_TRUE(looks_like_uuid4(event.event_id())) << event.event_id();
  EXPECT_LE(before, event.timestamp());
  EXPECT_LE(event.timestamp(), after);
  EXPECT_NE(create_event(EventType::NODE_CREATED).event_id(), event.event_id());
}

TEST(CreateEventTest, AbsentOrEmptyPayloadBecomesAnEmptyMap) {
  for (const Json& given : {Json(nullptr), Json::object()}) {
    SCOPED_TRACE(given.dump());
    const Event event = create_event(EventType::EDGE_CREATED, given, "graph", "corr-1");
    EXPECT_TRUE(event.data().is_object());
    EXPECT_TRUE(event.data().empty());
    EXPECT_EQ(event.source(), "graph");
    EXPECT_EQ(event.correlation_id(), "corr-1");
  }
}

TEST(CreateEventTest, PayloadIsFrozenAtCreationAndSharedByCopies) {
  Json payload = {{"node_id", "n1"}};
  const Event event = create_event(EventType::NODE_UPDATED, payload);
  payload["added_later"] = true;  // the creator's map moves on; the event does not
  EXPECT_EQ(event.data(), (Json{{"node_id", "n1"}}));
  const Event copy = event;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&copy.data(), &event.data());
  EXPECT_EQ(copy, event);
}

TEST(EventTest, EqualOnlyWhenAllSixFieldsAre) {
  const Timestamp at = Timestamp::from_micros(1767225600000000);
  const Event base(EventType::NODE_CREATED, Json{{"a", 1}}, "graph", at, "id-1", "c-1");
  EXPECT_EQ(base, Event(EventType::NODE_CREATED, Json{{"a", 1}}, "graph", at, "id-1", "c-1"));
  struct Case {
    const char* label;
    Event other;
  };
  const Case kCases[] = {
      {"type", Event(EventType::NODE_UPDATED, Json{{"a", 1}}, "graph", at, "id-1", "c-1")},
      {"data", Event(EventType::NODE_CREATED, Json{{"a", 2}}, "graph", at, "id-1", "c-1")},
      {"source", Event(EventType::NODE_CREATED, Json{{"a", 1}}, "agent", at, "id-1", "c-1")},
      {"timestamp", Event(EventType::NODE_CREATED, Json{{"a", 1}}, "graph", at.plus_seconds(1e-6), "id-1", "c-1")},
      {"event_id", Event(EventType::NODE_CREATED, Json{{"a", 1}}, "graph", at, "id-2", "c-1")},
      {"correlation_id", Event(EventType::NODE_CREATED, Json{{"a", 1}}, "graph", at, "id-1", std::nullopt)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(base == c.other);
  }
}

TEST(EventTest, DisplayTextCutsThePayloadAfterFiftyCodePoints) {
  // "{'k': '" + value + "'}" is 9 code points longer than the value.
  const std::string e_acute = "\xc3\xa9";
  std::string fifty_three_accents;
  for (int i = 0; i < 53; ++i) fifty_three_accents += e_acute;
  std::string forty_three_accents;
  for (int i = 0; i < 43; ++i) forty_three_accents += e_acute;

  struct Case {
    const char* label;
    Json data;
    std::string source;
    std::string expected;
  };
  const Case kCases[] = {
      {"empty payload", Json::object(), "unknown", "Event(NODE_CREATED, {}, src=unknown)"},
      {"exactly 50 shown whole", Json{{"k", std::string(41, 'x')}}, "graph",
       "Event(NODE_CREATED, {'k': '" + std::string(41, 'x') + "'}, src=graph)"},
      {"51 cut to 50 and marked", Json{{"k", std::string(42, 'x')}}, "graph",
       "Event(NODE_CREATED, {'k': '" + std::string(42, 'x') + "'..., src=graph)"},
      {"cut by characters, not bytes", Json{{"k", fifty_three_accents}}, "graph",
       "Event(NODE_CREATED, {'k': '" + forty_three_accents + "..., src=graph)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string text = to_string(create_event(EventType::NODE_CREATED, c.data, c.source));
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(utf8_valid(text));
  }
}

// ---- Handlers -----------------------------------------------------------------

TEST(EventHandlerTest, IdentityFollowsTheObjectNotTheCallable) {
  auto noop = [](const Event&) {};
  const EventHandler a(noop);
  const EventHandler same = a;
  const EventHandler b(noop);
  EXPECT_EQ(a, same);
  EXPECT_EQ(std::hash<EventHandler>{}(a), std::hash<EventHandler>{}(same));
  EXPECT_FALSE(a == b);
  EXPECT_NE(a.name(), b.name());
  EXPECT_TRUE(starts_with(a.name(), "EventHandler#"));
  EXPECT_EQ(EventHandler(noop, "decay.on_edge").name(), "decay.on_edge");
}

}  // namespace
}  // namespace vorna::events
