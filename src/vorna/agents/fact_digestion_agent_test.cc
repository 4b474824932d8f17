/*
 * Tests an agent that reads memories out of a graph, asks a language model for the facts in them
 * and adds each fact as a new node linked to its source. The fixture owns a graph, an event bus, a
 * scripted provider and a log capture, and each agent is built on them. Most tests add memories,
 * queue the provider's answers, then call process() or one protected step, and compare the
 * statistics, the log lines, the checkpoint or the graph. The watermark ties these together:
 * selection starts after it, a completed cycle moves it, and save_state() and restore_state()
 * carry it. Graph or provider must be replaced before an agent is made, since the agent is given
 * them at construction.
 */
#include "vorna/agents/fact_digestion_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/fake_sealer_for_tests.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/events/bus.h"
#include "vorna/llm/fake_provider_for_tests.h"

namespace vorna::agents {
namespace {

using core::MemoryKind;
using core::NodeState;
using core::OriginType;
using llm::LLMResponse;
using llm::RecordingProvider;
using NodePtr = std::shared_ptr<core::MemoryNode>;

constexpr std::int64_t T0 = 1767225600000000;  // 2026-01-01T00:00:00+00:00

// Node times are offsets from T0, so an expected watermark can be read off the call: at(2) prints
// as 00:00:02 and at(40, 1) lies one microsecond after at(40).
Timestamp at(std::int64_t seconds, std::int64_t micros = 0) {
  return Timestamp::from_micros(T0 + seconds * 1000000 + micros);
}

// The agent takes facts from data, so the response text stays empty. The defaults describe a
// successful call that used no tokens.
LLMResponse reply(Json data, bool success = true, std::int64_t input_tokens = 0, std::int64_t output_tokens = 0) {
  LLMResponse response("");
  response.data = std::move(data);
  response.success = success;
  response.input_tokens = input_tokens;
  response.output_tokens = output_tokens;
  return response;
}

// An empty list is a successful answer too, and lets a cycle move its watermark without adding a
// node to the graph.
LLMResponse facts(std::vector<std::string> items) {
  Json list = Json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return reply(Json{{"facts", std::move(list)}});
}

// A provider whose calls all fail.
class RaisingProvider : public RecordingProvider {
 public:
  // The base call comes first so that the prompt is recorded even though no answer comes back; its
  // result is discarded.
  LLMResponse complete_json(const std::string& prompt, const llm::CompleteJsonOptions& options) override {
    RecordingProvider::complete_json(prompt, options);
    throw std::runtime_error("model offline");
  }
};

// A provider that reports what its last call cost, or fails to.
class CostingProvider : public RecordingProvider, public llm::CallCostReporter {
 public:
  // Empty means that the provider has no figure, which the agent adds as nothing rather than as an
  // error.
  std::optional<double> cost;
  bool cost_fails = false;
  // The throw happens after complete_json() has returned, so it puts an error between a model call
  // that worked and the facts made from it.
  std::optional<double> last_call_cost_usd() override {
    if (cost_fails) throw std::runtime_error("no cost figure");
    return cost;
  }
};

// The agent with its protected members open, a node without a creation
// time on request, and a derivation link that can be made to fail.
class TestAgent : public FactDigestionAgent {
 public:
  using FactDigestionAgent::FactDigestionAgent;
  using FactDigestionAgent::_create_fact_node;
  using FactDigestionAgent::_extract_facts;
  using FactDigestionAgent::_fact_hash;
  using FactDigestionAgent::_fact_hash_count;
  using FactDigestionAgent::_get_digestible_sources;
  using FactDigestionAgent::_is_llm_available;
  using FactDigestionAgent::_is_salient;
  using FactDigestionAgent::_last_scan_counts;
  using FactDigestionAgent::_node_created_at;

  // Ids for which _node_created_at() gives no time. Such a node is scanned but never reaches the
  // watermark comparison as a candidate.
  std::set<std::string> without_creation_time;
  // Makes the step after the fact node's insertion throw, which shows whether the node survives a
  // missing link.
  bool fail_links = false;

 protected:
  std::optional<Timestamp> _node_created_at(const core::MemoryNode& node) const override {
    if (without_creation_time.contains(node.id)) return std::nullopt;
    return FactDigestionAgent::_node_created_at(node);
  }
  // With fail_links unset this is the agent's own linking, so edges in the other tests are real
  // ones.
  void _record_derivation(const NodePtr& fact, const std::string& source_id) override {
    if (fail_links) throw std::runtime_error("edge table is full");
    FactDigestionAgent::_record_derivation(fact, source_id);
  }
};

// Keeps the order of the input, so a comparison of ids checks the selection order as well as its
// members.
std::vector<std::string> ids_of(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node->id);
  return out;
}

// Shared members start fresh for each test. Agents made in a test body are gone before the fixture
// is, which matters because they hold a raw pointer to the clock.
class FactDigestionTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  LogCapture capture;

  // Reads the provider member at the time of the call, so a test or a derived SetUp() that swaps
  // the provider must do so before calling this.
  FactDigestionSettings settings() {
    FactDigestionSettings s;
    s.llm_provider = provider;
    s.clock = &clock;
    return s;
  }
  // The graph and the bus come from the fixture as they stand now; the settings can therefore be
  // reused for several agents with different values.
  std::shared_ptr<TestAgent> make_agent(FactDigestionSettings s) {
    return std::make_shared<TestAgent>(graph, bus, std::move(s));
  }
  std::shared_ptr<TestAgent> make_agent() { return make_agent(settings()); }

  // With a one-letter id the text has 44 characters, above the default minimum of 40, and the id
  // keeps the contents distinct. A shorter sentence would make most of the nodes here fail the
  // salience rules.
  static std::string text_of(const std::string& id) { return "Odalie told us at length about her memory " + id + "."; }

  // Builds a node without adding it, so that a test can still change it. The defaults, an episodic
  // memory from the user with full accessibility, pass every salience rule.
  NodePtr memory(const std::string& id, std::int64_t second, MemoryKind kind = MemoryKind::EPISODIC,
                 OriginType origin = OriginType::USER, double accessibility = 1.0) {
    auto node = vorna::testing::make_node(id, text_of(id));
    node->memory_kind = kind;
    node->provenance.origin_type = origin;
    node->accessibility = accessibility;
    node->temporal.created_at = at(second);
    return node;
  }
  // Takes the graph mutex itself and fails the test if the graph refuses the node, so a fixture
  // that never arrived cannot go unnoticed.
  NodePtr add(const NodePtr& node) {
    std::lock_guard guard(graph->access_mutex());
    EXPECT_TRUE(graph->add_node(node));
    return node;
  }
  NodePtr add_memory(const std::string& id, std::int64_t second) { return add(memory(id, second)); }

  // Recognises the agent's nodes by their domain list, which must be exactly the one entry. The
  // result follows the order of all_nodes(), on which a test below relies to match facts with
  // their sources.
  std::vector<NodePtr> fact_nodes() {
    std::lock_guard guard(graph->access_mutex());
    std::vector<NodePtr> out;
    for (const auto& node : graph->all_nodes()) {
      if (node->context.domain == std::vector<std::string>{"fact_digestion"}) out.push_back(node);
    }
    return out;
  }
  // Filters by logger and level, so lines written by the graph or at other levels do not disturb
  // the exact comparisons.
  std::vector<std::string> info_lines() {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.logger == "vorna.events.fact_digestion_agent" && record.level == "INFO") out.push_back(record.message);
    }
    return out;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& record : capture.records()) {
      if (record.logger == "vorna.events.fact_digestion_agent" && record.level == "WARNING") {
        out.push_back(record.message);
      }
    }
    return out;
  }
};

// ---- Construction, statistics, text form ------------------------------------------

TEST_F(FactDigestionTest, AFreshAgentHasTheDefaultsAndEmptyStatistics) {
  // Built without settings, so the values below are the agent's own defaults and no provider is
  // present.
  auto agent = std::make_shared<TestAgent>(graph, bus);
  EXPECT_EQ(agent->name, "fact_digestion");
  EXPECT_EQ(agent->interval(), 3600.0);
  EXPECT_EQ(agent->max_digests_per_cycle, 20);
  EXPECT_EQ(agent->min_content_length, 40);
  EXPECT_EQ(agent->min_accessibility, 0.2);
  EXPECT_EQ(agent->fact_confidence, 0.75);
  EXPECT_TRUE(agent->enable_digestion);
  EXPECT_FALSE(agent->model_hint.has_value());
  EXPECT_EQ(agent->llm_provider, nullptr);
  EXPECT_EQ(agent->rate_limiter.config(), llm::RateLimitConfig{});
  // Compared as text, which fixes the order of the keys and the number forms too: a cost of zero
  // prints as 0.0 and a missing watermark as null.
  EXPECT_EQ(json_dump(agent->get_digestion_stats()),
            R"({"sources_digested": 0, "facts_created": 0, "total_cost_usd": 0.0, "llm_calls": 0, )"
            R"("watermark": null, "fact_hash_cache": 0, "last_cycle_sources": 0, "last_cycle_facts": 0, )"
            R"("enabled": true, "llm_available": false})");
  EXPECT_EQ(agent->repr(), "FactDigestionAgent(facts=0, sources=0, enabled=True, llm=no)");
  // The graph is required at construction; without one the agent refuses to exist rather than
  // failing in its first cycle.
  EXPECT_THROW(TestAgent(nullptr, bus), InvalidValueError);
}

// Two views of one state: the statistics ask the provider whether it is available, while the text
// form only looks at whether one is set. Hence the same agent reports false in one and yes in the
// other.
TEST_F(FactDigestionTest, StatisticsRoundTheCostAndAskTheProviderWhileTheTextFormDoesNot) {
  auto s = settings();
  s.enable_digestion = false;
  s.rate_limit_config = llm::RateLimitConfig{.max_calls_per_minute = 5};
  auto agent = make_agent(s);
  EXPECT_EQ(agent->rate_limiter.config().max_calls_per_minute, 5);
  // A restore is the short way to set the counters without running cycles. The cost has seven
  // decimals, so rounding to six must change it: 0.1234567 becomes 0.123457.
  agent->restore_state(Json{{"fact_digestion", {{"total_cost_usd", 0.1234567}, {"sources_digested", 12},
                                                {"facts_created", 30}}}});
  provider->metadata.is_available = false;
  const Json stats = agent->get_digestion_stats();
  EXPECT_EQ(json_dump(stats["total_cost_usd"]), "0.123457");
  EXPECT_EQ(stats["llm_available"], false);
  EXPECT_EQ(stats["enabled"], false);
  EXPECT_EQ(provider->metadata_calls(), 1);
  EXPECT_EQ(agent->repr(), "FactDigestionAgent(facts=30, sources=12, enabled=False, llm=yes)");
  // Still one call: the text form did not reach the provider, so logging an agent costs no
  // request.
  EXPECT_EQ(provider->metadata_calls(), 1);
  // The unrounded cost stays in the checkpoint.
  EXPECT_EQ(agent->save_state()["fact_digestion"]["total_cost_usd"].get<double>(), 0.1234567);
}

TEST_F(FactDigestionTest, AvailabilityFollowsTheProviderAndAFailingAskIsUnavailable) {
  // Throws where the provider is asked for its availability. The agent must turn that into a plain
  // no, since process() asks the same question before it selects anything.
  class FailingMetadata : public RecordingProvider {
   public:
    llm::LLMMetadata get_metadata() override { throw std::runtime_error("no route"); }
  };
  auto s = settings();
  EXPECT_TRUE(make_agent(s)->_is_llm_available());
  provider->metadata.is_available = false;
  EXPECT_FALSE(make_agent(s)->_is_llm_available());
  s.llm_provider = std::make_shared<FailingMetadata>();
  EXPECT_FALSE(make_agent(s)->_is_llm_available());
  s.llm_provider = nullptr;
  EXPECT_FALSE(make_agent(s)->_is_llm_available());
}

// ---- Salience -----------------------------------------------------------------------

TEST_F(FactDigestionTest, TheSalienceRules) {
  const std::string forty(40, 'x');
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "\xc3\xa9";  // 40 code points, 80 bytes
  // Has 48 characters, which is over the minimum of 40, so the length rule cannot be what rejects
  // it.
  const std::string sealed = "[ENCRYPTED:" + std::string(36, 'a') + "]";
  struct Case {
    const char* label;
    NodeState state;
    std::string content;
    MemoryKind kind;
    OriginType origin;
    double accessibility;
    std::int64_t min_length;
    bool salient;
  };
  // Each row lets one rule decide. A node must be active and its content long enough in code
  // points, not empty and no placeholder. Derived, consolidated and package origins are refused
  // even when the memory is episodic. After that, episodic and user memories pass at any
  // accessibility, and the rest need the floor: 0.2 passes, 0.19 does not.
  const Case cases[] = {
      {"episodic, no accessibility", NodeState::ACTIVE, forty, MemoryKind::EPISODIC, OriginType::EXTERNAL_API, 0.0,
       40, true},
      {"user semantic, no accessibility", NodeState::ACTIVE, forty, MemoryKind::SEMANTIC, OriginType::USER, 0.0, 40,
       true},
      {"other origin at the floor", NodeState::ACTIVE, forty, MemoryKind::SEMANTIC, OriginType::EXTERNAL_API, 0.2, 40,
       true},
      {"other origin below the floor", NodeState::ACTIVE, forty, MemoryKind::SEMANTIC, OriginType::EXTERNAL_API,
       0.19, 40, false},
      {"unknown origin", NodeState::ACTIVE, forty, MemoryKind::PROCEDURAL, OriginType::UNKNOWN, 0.5, 40, true},
      {"episodic consolidated", NodeState::ACTIVE, forty, MemoryKind::EPISODIC, OriginType::SYSTEM_CONSOLIDATED, 1.0,
       40, false},
      {"episodic knowledge package", NodeState::ACTIVE, forty, MemoryKind::EPISODIC, OriginType::KNOWLEDGE_PACKAGE,
       1.0, 40, false},
      {"user derived", NodeState::ACTIVE, forty, MemoryKind::SEMANTIC, OriginType::SYSTEM_DERIVED, 1.0, 40, false},
      {"historical", NodeState::HISTORICAL, forty, MemoryKind::EPISODIC, OriginType::USER, 1.0, 40, false},
      {"pending", NodeState::PENDING, forty, MemoryKind::EPISODIC, OriginType::USER, 1.0, 40, false},
      {"retracted", NodeState::RETRACTED, forty, MemoryKind::EPISODIC, OriginType::USER, 1.0, 40, false},
      {"40 code points of two bytes", NodeState::ACTIVE, forty_wide, MemoryKind::EPISODIC, OriginType::USER, 1.0, 40,
       true},
      {"39 characters", NodeState::ACTIVE, std::string(39, 'x'), MemoryKind::EPISODIC, OriginType::USER, 1.0, 40,
       false},
      {"empty, no minimum", NodeState::ACTIVE, "", MemoryKind::EPISODIC, OriginType::USER, 1.0, 0, false},
      {"the sealed marker", NodeState::ACTIVE, "[ENCRYPTED]", MemoryKind::EPISODIC, OriginType::USER, 1.0, 0, false},
      {"a node's placeholder", NodeState::ACTIVE, sealed, MemoryKind::EPISODIC, OriginType::USER, 1.0, 40, false},
      {"an unclosed placeholder", NodeState::ACTIVE, "[ENCRYPTED:" + forty, MemoryKind::EPISODIC, OriginType::USER,
       1.0, 40, false},
      {"bracketed text that is no placeholder", NodeState::ACTIVE, "[ENCRYPTED] " + forty, MemoryKind::EPISODIC,
       OriginType::USER, 1.0, 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = settings();
    // The minimum is an agent setting, so each row needs an agent of its own. A minimum of 0
    // switches the length rule off and shows that empty content and the bare marker are refused
    // for themselves.
    s.min_content_length = c.min_length;
    auto agent = make_agent(s);
    // The node never enters the graph: the decision is made from the node and the settings alone.
    auto node = vorna::testing::make_node("n", c.content, c.state);
    node->memory_kind = c.kind;
    node->provenance.origin_type = c.origin;
    node->accessibility = c.accessibility;
    EXPECT_EQ(agent->_is_salient(*node), c.salient);
  }
}

// ---- Source selection ------------------------------------------------------------

TEST_F(FactDigestionTest, SelectionTakesTheOldestAfterTheWatermarkUpToTheCap) {
  // Inserted out of time order, so that the expected result can only come from sorting by creation
  // time.
  add_memory("late", 30);
  add_memory("timeless", 1);
  add_memory("early", 10);
  add_memory("middle", 20);
  add(memory("faint", 15, MemoryKind::SEMANTIC, OriginType::EXTERNAL_API, 0.1));
  auto s = settings();
  // Three nodes qualify, so a cap of 2 must leave out the newest one, "late".
  s.max_digests_per_cycle = 2;
  auto agent = make_agent(s);
  agent->without_creation_time = {"timeless"};
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"early", "middle"}));
  // The counts are scanned, past the watermark and salient. Of five nodes, "timeless" drops out at
  // the second count and "faint", at 0.1 below the floor of 0.2, at the third. The cap does not
  // lower the last count: 3 are salient though 2 were taken.
  EXPECT_EQ(agent->_last_scan_counts(), (FactDigestionAgent::LastScan{5, 4, 3}));

  // A node created exactly at the watermark counts as digested; one a
  // microsecond later does not.
  add(memory("at-mark", 40));
  auto just_after = memory("just-after", 40);
  just_after->temporal.created_at = at(40, 1);
  add(just_after);
  // Given without an id, so the whole instant of second 40 is covered and "at-mark" is left
  // behind.
  agent->restore_state(Json{{"fact_digestion", {{"watermark", "2026-01-01T00:00:40+00:00"}}}});
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"just-after"}));
  // Seven nodes are in the graph by now, and just one lies after the mark.
  EXPECT_EQ(agent->_last_scan_counts(), (FactDigestionAgent::LastScan{7, 1, 1}));

  // A watermark read with another offset compares as its instant.
  agent->restore_state(Json{{"fact_digestion", {{"watermark", "2026-01-01T02:00:20+02:00"}}}});
  // 02:00:20 at +02:00 is second 20, so "middle" is exactly at the mark and is skipped. Three
  // nodes remain behind it, and the cap of 2 cuts off "just-after".
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"late", "at-mark"}));
}

TEST_F(FactDigestionTest, ACapOfZeroSelectsNothingButCountsTheWalk) {
  auto storage = std::make_shared<vorna::testing::FakeGraphStorage>();
  graph->set_graph_storage(storage);
  add_memory("a", 1);
  add_memory("b", 2);
  {
    auto full = memory("stub", 3);
    storage->put(full);
    // The creation time is set by hand because the walk compares it before anything is paged in.
    auto stub = vorna::testing::stub_of(*full);
    stub->temporal.created_at = full->temporal.created_at;
    std::lock_guard guard(graph->access_mutex());
    graph->add_node(stub, true, false);
  }
  auto s = settings();
  s.max_digests_per_cycle = 0;
  auto agent = make_agent(s);
  EXPECT_TRUE(agent->_get_digestible_sources().empty());
  // The stub is counted as salient from what it shows without being loaded.
  EXPECT_EQ(agent->_last_scan_counts(), (FactDigestionAgent::LastScan{3, 3, 3}));
  // With nothing to select there is no reason to page, so the storage must stay untouched.
  EXPECT_EQ(storage->load_calls(), 0U);
}

// Nodes of one instant are ordered by id, and the watermark is the pair of time and id. With the
// time alone, a cut inside such a group would lose the rest of it for good.
TEST_F(FactDigestionTest, ATieAtTheCutLeavesTheRestForTheNextCycle) {
  // Answers without facts keep derived nodes out of the graph, so only the four memories play a
  // part.
  provider->set_default_answer(facts({}));
  for (const char* id : {"c", "a", "d", "b"}) add_memory(id, 5);
  auto s = settings();
  s.max_digests_per_cycle = 2;
  auto agent = make_agent(s);
  agent->process();
  // The first cycle took "a" and "b". Their time is also that of "c" and "d", so the id is what
  // tells the digested ones from those still open.
  EXPECT_EQ(agent->save_state()["fact_digestion"]["watermark_id"], "b");
  EXPECT_EQ(agent->get_digestion_stats()["watermark"], "2026-01-01T00:00:05+00:00");
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"c", "d"}));
  agent->process();
  EXPECT_EQ(agent->get_digestion_stats()["sources_digested"], 4);
  EXPECT_TRUE(agent->_get_digestible_sources().empty());

  // A checkpoint without the id counts every node of its time as digested.
  auto restored = make_agent(s);
  restored->restore_state(Json{{"fact_digestion", {{"watermark", "2026-01-01T00:00:05+00:00"}}}});
  EXPECT_TRUE(restored->_get_digestible_sources().empty());
  // With the id "c" the nodes up to and including it are done, which leaves "d" alone.
  restored->restore_state(
      Json{{"fact_digestion", {{"watermark", "2026-01-01T00:00:05+00:00"}, {"watermark_id", "c"}}}});
  EXPECT_EQ(ids_of(restored->_get_digestible_sources()), (std::vector<std::string>{"d"}));
}

// The graph after a demand-paged boot: every stored node is held as a stub
// whose provenance is a placeholder until it is paged in.
class FactDigestionPagingTest : public FactDigestionTest {
 protected:
  std::shared_ptr<vorna::testing::FakeGraphStorage> storage = std::make_shared<vorna::testing::FakeGraphStorage>();
  void SetUp() override { graph->set_graph_storage(storage); }
  // Puts the full node into the storage and only its stub into the graph. Creation time and
  // accessibility are copied onto the stub, since both are read from it before it is paged in.
  void stored(const NodePtr& full) {
    storage->put(full);
    auto stub = vorna::testing::stub_of(*full);
    stub->temporal.created_at = full->temporal.created_at;
    stub->accessibility = full->accessibility;
    std::lock_guard guard(graph->access_mutex());
    graph->add_node(stub, true, false);
  }
};

// The stub hides that the node is derived, so it looks like a source at first. Salience has to be
// judged again once the real provenance has been loaded, or facts would be made out of facts.
TEST_F(FactDigestionPagingTest, AFactNodeHeldAsAStubIsNotDigestedAgain) {
  auto fact = memory("fact", 2, MemoryKind::SEMANTIC, OriginType::SYSTEM_DERIVED);
  fact->context.domain = {"fact_digestion"};
  stored(memory("source", 1));
  stored(fact);
  auto agent = make_agent();
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"source"}));
  // Both pass the watermark, but after loading the fact falls out of the salient count: 2, 2, 1.
  EXPECT_EQ(agent->_last_scan_counts(), (FactDigestionAgent::LastScan{2, 2, 1}));
  ASSERT_EQ(storage->batch_loads.size(), 1U);
  // One load for both, oldest first. A load for each stub would show up here as two batches.
  EXPECT_EQ(storage->batch_loads[0], (std::vector<std::string>{"source", "fact"}));
}

// Paging stops as soon as the cap is filled, so a small cap does not pull the whole store into
// memory.
TEST_F(FactDigestionPagingTest, OnlyTheStubsTheCapNeedsArePagedIn) {
  stored(memory("s1", 1));
  stored(memory("s2", 2));
  stored(memory("s3", 3));
  add_memory("full", 4);
  auto s = settings();
  s.max_digests_per_cycle = 1;
  auto agent = make_agent(s);
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"s1"}));
  // "s1" is the oldest and turns out salient when loaded, which fills the cap of 1.
  EXPECT_EQ(storage->batch_loads, (std::vector<std::vector<std::string>>{{"s1"}}));
  // The two stubs left unpaged count by what they show.
  EXPECT_EQ(agent->_last_scan_counts(), (FactDigestionAgent::LastScan{4, 4, 4}));
  std::lock_guard guard(graph->access_mutex());
  // Looked up thinly so that the check does not itself page the stub in; with "s2" that would
  // spoil the answer.
  EXPECT_TRUE(graph->get_node_thin("s1")->is_materialized());
  EXPECT_FALSE(graph->get_node_thin("s2")->is_materialized());
}

TEST_F(FactDigestionTest, ASealedMemoryIsNeitherSelectedNorOpened) {
  auto sealer = std::make_shared<core::testing::FakeSealer>();
  // Replaces the fixture's graph by one with a sealer. This has to come before the first add and
  // before the agent is made, or both would work on the old graph.
  graph = std::make_shared<core::MemoryGraph>(nullptr, sealer);
  auto sealed = memory("sealed", 1);
  sealed->sensitivity = "critical";
  add(sealed);
  add_memory("plain", 2);
  // Confirms that adding the critical memory did seal it; without this the rest of the test could
  // pass for the wrong reason.
  ASSERT_EQ(sealer->entries.size(), 1U);
  auto agent = make_agent();
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"plain"}));
  // The sealed node is scanned and lies past the watermark, and is dropped at the salience step.
  EXPECT_EQ(agent->_last_scan_counts(), (FactDigestionAgent::LastScan{2, 2, 1}));
  // The decision is made on the placeholder, so sealed content is never opened just to find out
  // whether it qualifies.
  EXPECT_TRUE(sealer->openings.empty());
}

// ---- Checkpoint -----------------------------------------------------------------------

TEST_F(FactDigestionTest, TheCheckpointRoundTrips) {
  auto costing = std::make_shared<CostingProvider>();
  costing->cost = 0.25;
  costing->set_default_answer(facts({"Odalie's home country is Sweden."}));
  add_memory("m", 3);
  auto s = settings();
  s.llm_provider = costing;
  auto agent = make_agent(s);
  // Runs one real cycle, so that every field of the section holds a value that differs from its
  // default.
  agent->process();
  const Json saved = agent->save_state();
  const Json& section = saved["fact_digestion"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : section.items()) keys.push_back(key);
  // The order is part of the expectation: watermark_id comes last, behind the other fields.
  EXPECT_EQ(keys, (std::vector<std::string>{"watermark", "fact_hashes", "sources_digested", "facts_created",
                                            "total_cost_usd", "watermark_id"}));
  EXPECT_EQ(section["watermark"], "2026-01-01T00:00:03+00:00");
  EXPECT_EQ(section["fact_hashes"], Json::array({TestAgent::_fact_hash("Odalie's home country is Sweden.")}));
  EXPECT_EQ(section["sources_digested"], 1);
  EXPECT_EQ(section["facts_created"], 1);
  EXPECT_EQ(section["total_cost_usd"], 0.25);
  EXPECT_EQ(section["watermark_id"], "m");
  EXPECT_EQ(saved["stats"]["cycles_completed"], 0);  // process() was driven directly

  auto copy = make_agent();
  copy->restore_state(saved);
  // Compared as text, so key order and number forms have to survive as well as the values.
  EXPECT_EQ(json_dump(copy->save_state()), json_dump(saved));
  // The restored pair of time and id covers "m" itself, so a restart does not send it to the model
  // again.
  EXPECT_TRUE(copy->_get_digestible_sources().empty());
}

// Three outcomes: an absent, null, empty, zero or false value keeps the watermark the agent has, a
// readable time replaces it, and other values clear it to null, after which selection starts from
// the beginning.
TEST_F(FactDigestionTest, RestoringAWatermark) {
  struct Case {
    const char* section;
    const char* watermark;  // the statistics' value afterwards, as JSON
  };
  // Among the readable times, one without an offset is taken as UTC, a fraction is printed with
  // six digits (.250 becomes .250000), and a +02:00 offset is kept in the output rather than
  // converted.
  const Case cases[] = {
      {R"({"watermark": null})", R"("2026-01-01T00:00:00+00:00")"},
      {R"({"watermark": ""})", R"("2026-01-01T00:00:00+00:00")"},
      {R"({"watermark": 0})", R"("2026-01-01T00:00:00+00:00")"},
      {R"({"watermark": 0.0})", R"("2026-01-01T00:00:00+00:00")"},
      {R"({"watermark": false})", R"("2026-01-01T00:00:00+00:00")"},
      {R"({"facts_created": 2})", R"("2026-01-01T00:00:00+00:00")"},
      {R"({"watermark": "2026-01-02T03:04:05"})", R"("2026-01-02T03:04:05+00:00")"},
      {R"({"watermark": "2026-01-02T03:04:05.250Z"})", R"("2026-01-02T03:04:05.250000+00:00")"},
      {R"({"watermark": "2026-01-02T05:04:05+02:00"})", R"("2026-01-02T05:04:05+02:00")"},
      {R"({"watermark": 5})", "null"},
      {R"({"watermark": true})", "null"},
      {R"({"watermark": "yesterday"})", "null"},
      {R"({"watermark": ["2026-01-02"]})", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto agent = make_agent();
    // A known watermark is put in place first; otherwise a value that was kept could not be told
    // from one that was cleared.
    agent->restore_state(Json{{"fact_digestion", {{"watermark", "2026-01-01T00:00:00+00:00"}}}});
    agent->restore_state(Json{{"fact_digestion", json_parse(c.section)}});
    EXPECT_EQ(json_dump(agent->get_digestion_stats()["watermark"]), c.watermark);
    EXPECT_EQ(json_dump(agent->save_state()["fact_digestion"]["watermark"]), c.watermark);
  }
}

TEST_F(FactDigestionTest, RestoringTheRestOfTheSection) {
  auto agent = make_agent();
  // The hash list is cleaned, not refused: 5 and null are skipped and the second "h1" adds
  // nothing, which leaves two. The cost is given as an integer, which is accepted for a decimal
  // field.
  agent->restore_state(Json{{"fact_digestion",
                             {{"watermark", "2026-01-01T00:00:00+00:00"},
                              {"fact_hashes", Json::array({"h1", 5, nullptr, "h2", "h1"})},
                              {"sources_digested", 4},
                              {"facts_created", 9},
                              {"total_cost_usd", 2}}}});
  EXPECT_EQ(agent->save_state()["fact_digestion"]["fact_hashes"], Json::array({"h1", "h2"}));
  EXPECT_EQ(agent->get_digestion_stats()["fact_hash_cache"], 2);

  // A map without the section, or with an empty one, restores only the
  // base's statistics.
  for (const char* text : {R"({"stats": {"cycles_completed": 4}})",
                           R"({"stats": {"cycles_completed": 4}, "fact_digestion": {}})",
                           R"({"stats": {"cycles_completed": 4}, "fact_digestion": null})"}) {
    SCOPED_TRACE(text);
    // All three texts run on the same agent, so the values of the first restore must survive each
    // of them.
    agent->restore_state(json_parse(text));
    const Json saved = agent->save_state();
    EXPECT_EQ(saved["stats"]["cycles_completed"], 4);
    EXPECT_EQ(saved["fact_digestion"]["facts_created"], 9);
    EXPECT_EQ(saved["fact_digestion"]["watermark"], "2026-01-01T00:00:00+00:00");
  }

  // Absent values restore their defaults.
  agent->restore_state(Json{{"fact_digestion", {{"watermark", nullptr}}}});
  const Json section = agent->save_state()["fact_digestion"];
  EXPECT_EQ(section["fact_hashes"], Json::array());
  EXPECT_EQ(section["sources_digested"], 0);
  EXPECT_EQ(section["total_cost_usd"], 0.0);
  EXPECT_EQ(section["watermark"], "2026-01-01T00:00:00+00:00");
}

TEST_F(FactDigestionTest, ACheckpointOfTheWrongShapeIsRefusedAndChangesNothing) {
  // Most rows carry a new watermark beside one bad field. If fields were applied one after the
  // other, that watermark would stay behind after the throw. The integer row exceeds the 64-bit
  // range, and the row with bad base statistics shows that they too are checked before the section
  // takes effect.
  const char* refused[] = {
      R"({"fact_digestion": []})",
      R"({"fact_digestion": "section"})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "fact_hashes": "abc"}})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "sources_digested": "3"}})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "facts_created": 1.5}})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "facts_created": true}})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "sources_digested": null}})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "total_cost_usd": "x"}})",
      R"({"fact_digestion": {"watermark": "2026-02-01", "sources_digested": 99999999999999999999}})",
      R"({"stats": {"cycles_completed": "x"}, "fact_digestion": {"watermark": "2026-02-01"}})",
      R"([1, 2])",
  };
  auto agent = make_agent();
  // A state with values in both the base statistics and the section, so that a partial change to
  // either would be visible in the saved text.
  agent->restore_state(json_parse(
      R"({"stats": {"cycles_completed": 2}, "fact_digestion": {"watermark": "2026-01-01T00:00:00+00:00", )"
      R"("fact_hashes": ["h"], "facts_created": 1}})"));
  const std::string before = json_dump(agent->save_state());
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_THROW(agent->restore_state(json_parse(text)), WrongTypeError);
    // The agent is reused for the next row, so this also guarantees that each row starts from the
    // same state.
    EXPECT_EQ(json_dump(agent->save_state()), before);
  }
}

// The limit of 10000 is applied to the copy that is saved. Of h0 to h10000, which are 10001
// hashes, the oldest is left out, and the list in the agent keeps its length.
TEST_F(FactDigestionTest, SavingKeepsTheNewestHashesWithinTheLimit) {
  Json hashes = Json::array();
  for (int i = 0; i <= 10000; ++i) hashes.push_back("h" + std::to_string(i));
  auto agent = make_agent();
  agent->restore_state(Json{{"fact_digestion", {{"fact_hashes", hashes}}}});
  EXPECT_EQ(agent->_fact_hash_count(), 10001U);  // a restore applies no bound
  const Json saved = agent->save_state()["fact_digestion"]["fact_hashes"];
  ASSERT_EQ(saved.size(), 10000U);
  EXPECT_EQ(saved.front(), "h1");
  EXPECT_EQ(saved.back(), "h10000");
  EXPECT_EQ(agent->_fact_hash_count(), 10001U);
}

// ---- Extraction ---------------------------------------------------------------------

TEST_F(FactDigestionTest, TheProviderGetsTheExactPromptsWithTheContentUnchanged) {
  // Braces are placed in the memory in forms that a template engine would replace. They must reach
  // the model as typed, so the content may not pass through formatting.
  const std::string content = "Odalie's {name} is {{Odalie}}; {content} and {0} stay as written.";
  auto node = memory("m", 1);
  node->content = content;
  add(node);
  auto s = settings();
  s.model_hint = "small-model";
  auto agent = make_agent(s);
  // The return value does not matter here; the recorded call is what is checked.
  agent->_extract_facts(node);
  const std::vector<std::string> lines = {
      "Extract every durable fact worth remembering from the MEMORY below, as SHORT, SELF-CONTAINED declarative "
      "statements phrased as ANSWERS.",
      "",
      "Rules:",
      "- Each fact must stand ALONE: use the person/entity name, never \"she\"/\"he\"/\"it\"/\"they\".",
      "- State it directly, as an ANSWER (\"Odalie's home country is Sweden\", NOT \"Odalie mentioned her home "
      "country\").",
      "- Prefer SPECIFIC over vague: name the country, title, number, exact date.",
      "- Cover: attributes (origin, role, identity), relationships, events + their dates, decisions, plans, "
      "preferences, possessions.",
      "- If a fact has a date, include it in the statement.",
      "- Skip conversational filler and opinions. Only durable, checkable facts.",
      "- If the memory contains no durable fact, return an empty list.",
      "",
      "Return JSON: {\"facts\": [\"<fact 1>\", \"<fact 2>\", ...]}",
      "",
      "MEMORY:",
      content,
  };
  std::string expected;
  // Joined by line breaks with none at the end, so the prompt finishes with the memory's own last
  // character.
  for (std::size_t i = 0; i < lines.size(); ++i) expected += (i ? "\n" : "") + lines[i];
  const auto calls = provider->json_calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].prompt, expected);
  llm::CompleteJsonOptions options;
  options.system_prompt =
      "You extract durable, answer-shaped facts from a memory, to build a long-term index that must answer "
      "questions later. Return ONLY JSON.";
  options.model = "small-model";
  // The whole options value is compared, so any field not set above must have its default.
  EXPECT_EQ(calls[0].options, options);
}

TEST_F(FactDigestionTest, ExtractionCleansTheItemsOfTheReply) {
  struct Case {
    const char* label;
    LLMResponse answer;
    std::vector<std::string> expected;
  };
  // White space, dashes and asterisks are stripped from both ends but kept inside a fact. What is
  // left needs at least 9 code points: " -123456789" passes as 9, while four two-byte letters and
  // "xxxx" are 12 bytes but only 8 code points. Items that are not texts are skipped one by one,
  // and a reply of the wrong shape gives no facts at all.
  const Case cases[] = {
      {"list markers and white space",
       reply(Json{{"facts", Json::array({"- * Odalie lives in Oslo", "\u3000\t*-Odalie-Lund is a *chemist* by trade-*\n "})}}),
       {"Odalie lives in Oslo", "Odalie-Lund is a *chemist* by trade"}},
      {"8 against 9 characters", facts({"12345678", " -123456789", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xxxx"}),
       {"123456789"}},
      {"non-texts", reply(json_parse(R"({"facts": [12, {"fact": "Odalie lives in Oslo"}, null, true, ["x"],
                                                  "Odalie lives in Oslo"]})")),
       {"Odalie lives in Oslo"}},
      {"repeats stay", facts({"Odalie lives in Oslo", "Odalie lives in Oslo"}),
       {"Odalie lives in Oslo", "Odalie lives in Oslo"}},
      {"no facts key", reply(Json{{"fact", Json::array({"Odalie lives in Oslo"})}}), {}},
      {"facts not a list", reply(Json{{"facts", "Odalie lives in Oslo"}}), {}},
      {"data not a map", reply(Json::array({"Odalie lives in Oslo"})), {}},
      {"unsuccessful", reply(Json{{"facts", Json::array({"Odalie lives in Oslo"})}}, false), {}},
  };
  auto node = add_memory("m", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new agent for each row starts llm_calls at zero, so the count of 1 belongs to this row. A
    // reply that is useless still counts as a call.
    auto agent = make_agent();
    provider->answer_with(c.answer);
    EXPECT_EQ(agent->_extract_facts(node), c.expected);
    EXPECT_EQ(agent->get_digestion_stats()["llm_calls"], 1);
  }
}

TEST_F(FactDigestionTest, ACallThatReturnedCountsItsCostAndUsageEvenWhenItFailed) {
  auto costing = std::make_shared<CostingProvider>();
  auto s = settings();
  s.llm_provider = costing;
  auto agent = make_agent(s);
  auto node = add_memory("m", 1);
  costing->cost = 0.5;
  // Unsuccessful, but it came back: its 150 tokens and its cost are charged all the same.
  costing->answer_with(reply(Json::object(), false, 100, 50));
  EXPECT_TRUE(agent->_extract_facts(node).empty());
  costing->cost = std::nullopt;  // none adds nothing
  costing->answer_with(reply(Json::object(), true, 7, 3));
  agent->_extract_facts(node);
  const llm::RateLimitStatus status = agent->rate_limiter.get_status();
  EXPECT_EQ(status.calls_this_minute, 2);
  // 100 + 50 from the failed reply and 7 + 3 from the good one.
  EXPECT_EQ(status.tokens_this_minute, 160);
  const Json stats = agent->get_digestion_stats();
  EXPECT_EQ(stats["llm_calls"], 2);
  EXPECT_EQ(stats["total_cost_usd"], 0.5);

  // A provider that fails its call counts nothing and logs the node's short id.
  auto raising = std::make_shared<RaisingProvider>();
  s.llm_provider = raising;
  auto failing = make_agent(s);
  auto long_id = add(memory("0123456789abcdef", 2));
  // The exception is absorbed and becomes an empty list, so one failing source does not end the
  // cycle. Nothing is charged to the limiter or the statistics.
  EXPECT_TRUE(failing->_extract_facts(long_id).empty());
  EXPECT_EQ(failing->get_digestion_stats()["llm_calls"], 0);
  EXPECT_EQ(failing->rate_limiter.get_status().calls_this_minute, 0);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"[fact_digestion] extraction call failed for 01234567: model offline"}));
}

TEST_F(FactDigestionTest, TheFactHash) {
  const std::string hello = sha256_hex("hello world");
  struct Case {
    const char* text;
    std::string hash;
  };
  // The text is lower-cased, runs of white space become one space and the ends are trimmed before
  // hashing. Punctuation counts, so a final full stop makes another fact. The last row needs full
  // lower-casing, where one capital letter turns into two code points.
  const Case cases[] = {
      {"hello world", hello},
      {"  Hello\t\n WORLD  ", hello},
      {"HELLO\u2003\u00a0world", hello},  // Unicode white space
      {"hello world.", sha256_hex("hello world.")},
      {"", sha256_hex("")},
      {" \t ", sha256_hex("")},
      {"\xc4\xb0stanbul", sha256_hex("i\xcc\x87stanbul")},  // full lower-casing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TestAgent::_fact_hash(c.text), c.hash);
  }
  EXPECT_EQ(hello.size(), 64U);
}

// ---- Fact nodes -------------------------------------------------------------------------

TEST_F(FactDigestionTest, AFactNodeIsAnActiveSemanticFactDerivedFromItsSource) {
  // The two sources differ in their session id, one set and one empty, to show that an empty one
  // is carried over as it is.
  auto with_session = memory("with-session", 1);
  with_session->context.session_id = "s-1";
  add(with_session);
  auto without = memory("without", 2);
  without->context.session_id = "";
  add(without);
  auto s = settings();
  // Differs from the default of 0.75, so the node's confidence must come from the setting.
  s.fact_confidence = 0.6;
  auto agent = make_agent(s);
  ASSERT_TRUE(agent->_create_fact_node("Odalie's home country is Sweden.", with_session));
  ASSERT_TRUE(agent->_create_fact_node("Odalie works as a chemist in Lund.", without));
  auto made = fact_nodes();
  ASSERT_EQ(made.size(), 2U);
  std::lock_guard guard(graph->access_mutex());
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto& node = made[i];
    // Matches facts to sources by position, which holds because the nodes come back in the order
    // in which they were created.
    const std::string source = i == 0 ? "with-session" : "without";
    SCOPED_TRACE(source);
    EXPECT_EQ(node->memory_kind, MemoryKind::SEMANTIC);
    EXPECT_EQ(node->state, NodeState::ACTIVE);
    EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::FACT);
    EXPECT_EQ(node->epistemic.confidence, 0.6);
    EXPECT_EQ(node->epistemic.source, core::SourceType::SYSTEM_INFERRED);
    EXPECT_EQ(node->context.session_id, std::optional<std::string>(i == 0 ? "s-1" : ""));
    EXPECT_EQ(node->context.entities, std::vector<std::string>{"fact_digestion"});
    EXPECT_EQ(node->provenance.origin_type, OriginType::SYSTEM_DERIVED);
    EXPECT_EQ(node->provenance.derived_from, std::vector<std::string>{source});
    EXPECT_EQ(node->provenance.derivation_method, core::DerivationMethod::EXTRACTION);
    const auto edge = graph->get_edge_between(node->id, source);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->relationship.type, core::RelationshipType::DERIVES_FROM);
    // The direction matters: the edge leaves the fact and points at its source.
    EXPECT_EQ(edge->source_node, node->id);
  }
  EXPECT_EQ(made[0]->content, "Odalie's home country is Sweden.");
  // The source itself stays digestible only by its own rules: a fact never is.
  EXPECT_FALSE(agent->_is_salient(*made[0]));
}

// A fact restated from a memory the system deletes at a set time is
// deleted with it: it takes its source's hard expiry. A soft expiry, or
// none, leaves the fact without one.
TEST_F(FactDigestionTest, AFactTakesTheHardExpiryOfItsSource) {
  // Taken from the real time and not from the fixture's clock, so that the expiry still lies ahead
  // when the cases run.
  const Timestamp soon = Timestamp::now().plus_seconds(2.0);
  struct Case {
    const char* name;
    std::optional<Timestamp> expires_at;
    core::ExpirationPolicy policy;
    bool inherited;
  };
  // The soft case has the same time as the hard one, so only the policy can explain the
  // difference.
  const Case cases[] = {
      {"hard expiry", soon, core::ExpirationPolicy::HARD_DELETE, true},
      {"soft expiry", soon, core::ExpirationPolicy::MARK_DECAYED, false},
      {"no expiry", std::nullopt, core::ExpirationPolicy::MARK_DECAYED, false},
  };
  auto agent = make_agent(settings());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = memory(std::string("source-") + std::to_string(n), 10 + n);
    // The number makes each content distinct, since all three sources go into the same graph and
    // the graph refuses repeated content.
    source->content = "the one-time door code is 4417, valid for two seconds only " + std::to_string(n);
    source->temporal.expires_at = c.expires_at;
    source->temporal.expiration_policy = c.policy;
    add(source);
    // The counter moves on here, after the source's id, time and content have used it, so a source
    // and its fact share one number.
    const std::string fact = "The user's one-time door code is 4417, case " + std::to_string(n++) + ".";
    ASSERT_TRUE(agent->_create_fact_node(fact, source));
    // fact_nodes() below locks the same mutex again on this thread, which works only because the
    // mutex can be taken recursively.
    std::lock_guard guard(graph->access_mutex());
    NodePtr made;
    for (const auto& node : fact_nodes()) {
      if (node->content == fact) made = node;
    }
    ASSERT_TRUE(made);
    if (c.inherited) {
      EXPECT_EQ(made->temporal.expires_at, c.expires_at);
      EXPECT_EQ(made->temporal.expiration_policy, core::ExpirationPolicy::HARD_DELETE);
    } else {
      EXPECT_FALSE(made->temporal.expires_at);
    }
  }
}

TEST_F(FactDigestionTest, ARefusedFactIsRememberedAndNotOfferedAgain) {
  auto source = add_memory("m", 1);
  // Put into the graph directly, so the agent's hash cache knows nothing of it and the graph has
  // to be the one that refuses.
  auto existing = vorna::testing::make_node("existing", "Odalie's home country is Sweden.");
  existing->context.domain = {"fact_digestion"};
  add(existing);
  auto agent = make_agent();
  // Drops the lines logged while the fixtures were added, so that only the agent's attempts are
  // counted.
  capture.clear();
  EXPECT_FALSE(agent->_create_fact_node("Odalie's home country is Sweden.", source));
  EXPECT_EQ(agent->_fact_hash_count(), 1U);
  // Other case and spacing, but the same hash. The cache stops it before it reaches the graph.
  EXPECT_FALSE(agent->_create_fact_node("odalie's  HOME country is sweden.", source));
  int refusals = 0;
  for (const auto& message : capture.messages("vorna.core.graph")) refusals += message.starts_with("S866-DEDUP");
  // The graph refused once though two facts were offered: the first refusal was remembered.
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(fact_nodes().size(), 1U);
}

TEST_F(FactDigestionTest, AFailedDerivationLinkKeepsTheNode) {
  auto source = add(memory("0123456789abcdef", 1));
  auto agent = make_agent();
  agent->fail_links = true;
  // The node is already in the graph when the link fails, so the fact counts as created and the
  // failure is only a warning.
  EXPECT_TRUE(agent->_create_fact_node("Odalie's home country is Sweden.", source));
  const auto made = fact_nodes();
  ASSERT_EQ(made.size(), 1U);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"[fact_digestion] derivation link failed for " +
                                                  short_id(made[0]->id) + " -> 01234567: edge table is full"}));
}

// ---- The cycle -------------------------------------------------------------------------

TEST_F(FactDigestionTest, ACycleDigestsItsSourcesAndMovesTheWatermark) {
  add_memory("first", 1);
  add_memory("second", 2);
  // The second item equals the first once normalised, so this source yields two facts. The next
  // answer repeats one of them and adds one new fact, which makes three in all.
  provider->answer_with(facts({"Odalie's home country is Sweden.", "ODALIE'S home  country is Sweden.",
                               "Odalie works as a chemist in Lund."}));
  provider->answer_with(facts({"Odalie's home country is Sweden.", "Odalie was born on 3 May 1990."}));
  auto agent = make_agent();
  agent->process();
  const Json stats = agent->get_digestion_stats();
  EXPECT_EQ(stats["sources_digested"], 2);
  EXPECT_EQ(stats["facts_created"], 3);
  EXPECT_EQ(stats["last_cycle_sources"], 2);
  EXPECT_EQ(stats["last_cycle_facts"], 3);
  EXPECT_EQ(stats["fact_hash_cache"], 3);
  EXPECT_EQ(stats["watermark"], "2026-01-01T00:00:02+00:00");
  EXPECT_EQ(fact_nodes().size(), 3U);
  EXPECT_EQ(info_lines(), (std::vector<std::string>{
                              "[fact_digestion] cycle: scanned=2 salient=2, digested=2 -> 3 facts (lifetime 3 facts, "
                              "$0.0000); watermark=2026-01-01T00:00:02+00:00"}));
  EXPECT_TRUE(bus->get_history().empty());  // the agent publishes nothing of its own

  // The next cycle finds the facts (derived) and the digested sources behind
  // the watermark; its counts start from zero.
  capture.clear();
  agent->process();
  // Five nodes are scanned: two sources and three facts. The facts lie past the watermark but are
  // derived, so none is salient.
  EXPECT_EQ(info_lines(), (std::vector<std::string>{"[fact_digestion] cycle: 0 digestible sources (scanned=5, "
                                                    "past-watermark=3, salient=0); watermark=2026-01-01T00:00:02+00:00"}));
  EXPECT_EQ(agent->get_digestion_stats()["last_cycle_sources"], 0);
  // Still the two calls of the first cycle: without a source the model is not asked.
  EXPECT_EQ(provider->json_calls().size(), 2U);
}

TEST_F(FactDigestionTest, DisabledOrWithoutAProviderACycleOnlyResetsItsCounts) {
  add_memory("m", 1);
  auto s = settings();
  s.enable_digestion = false;
  auto disabled = make_agent(s);
  disabled->process();
  // The switch is tested first, so a disabled agent does not even ask the provider about itself,
  // and it writes no line.
  EXPECT_EQ(provider->metadata_calls(), 0);
  EXPECT_TRUE(info_lines().empty());

  provider->metadata.is_available = false;
  auto unavailable = make_agent();
  unavailable->process();
  // The cycle ended before the walk, so the counts are zero although a memory is waiting.
  EXPECT_EQ(unavailable->_last_scan_counts(), FactDigestionAgent::LastScan{});
  EXPECT_TRUE(provider->json_calls().empty());
  EXPECT_EQ(info_lines(), (std::vector<std::string>{"[fact_digestion] skipped: LLM provider not available"}));
}

// A failed call still uses up its source. The watermark passes both, and neither is tried again in
// a later cycle.
TEST_F(FactDigestionTest, ARaisingProviderStillMovesTheWatermark) {
  auto raising = std::make_shared<RaisingProvider>();
  add(memory("aaaaaaaa-1", 1));
  add(memory("bbbbbbbb-2", 2));
  auto s = settings();
  s.llm_provider = raising;
  auto agent = make_agent(s);
  agent->process();
  EXPECT_EQ(warnings(), (std::vector<std::string>{"[fact_digestion] extraction call failed for aaaaaaaa: model offline",
                                                  "[fact_digestion] extraction call failed for bbbbbbbb: model offline"}));
  const Json stats = agent->get_digestion_stats();
  EXPECT_EQ(stats["sources_digested"], 2);
  EXPECT_EQ(stats["llm_calls"], 0);
  EXPECT_EQ(stats["watermark"], "2026-01-01T00:00:02+00:00");
  EXPECT_TRUE(agent->_get_digestible_sources().empty());
}

TEST_F(FactDigestionTest, AnErrorMidCycleKeepsTheWatermarkAndTheCache) {
  auto costing = std::make_shared<CostingProvider>();
  costing->set_default_answer(facts({"Odalie's home country is Sweden."}));
  add_memory("first", 1);
  add_memory("second", 2);
  auto s = settings();
  s.llm_provider = costing;
  auto agent = make_agent(s);
  Json hashes = Json::array();
  // Exactly at the limit of 10000, so the first new fact goes over it.
  for (int i = 0; i < 10000; ++i) hashes.push_back("h" + std::to_string(i));
  agent->restore_state(Json{{"fact_digestion", {{"watermark", "2026-01-01T00:00:00+00:00"}, {"fact_hashes", hashes}}}});
  // The first source's fact makes 10001 hashes; the completed cycle cuts
  // them back to the newest 10000.
  agent->process();
  EXPECT_EQ(agent->_fact_hash_count(), 10000U);
  const Json kept = agent->save_state()["fact_digestion"]["fact_hashes"];
  EXPECT_EQ(kept.front(), "h1");
  // The new fact is last and h0 is gone: the cut removes the oldest entries. The second source
  // gave the same fact and added no hash.
  EXPECT_EQ(kept.back(), TestAgent::_fact_hash("Odalie's home country is Sweden."));

  add_memory("third", 3);
  add_memory("fourth", 4);
  costing->set_default_answer(facts({"Odalie works as a chemist in Lund."}));
  // From here the answer arrives but reading its cost throws. Unlike a failed model call, this
  // error is not absorbed and leaves process().
  costing->cost_fails = true;
  EXPECT_THROW(agent->process(), std::runtime_error);
  // The error came before any fact was made from the answer, so the cache has not grown.
  EXPECT_EQ(agent->_fact_hash_count(), 10000U);
  const Json stats = agent->get_digestion_stats();
  EXPECT_EQ(stats["watermark"], "2026-01-01T00:00:02+00:00");
  EXPECT_EQ(stats["llm_calls"], 3);  // counted before the cost failed
  // Both are selected again, including "third", whose call had already been made. The watermark
  // moves at the end of a cycle, so an interrupted one is repeated rather than skipped.
  EXPECT_EQ(ids_of(agent->_get_digestible_sources()), (std::vector<std::string>{"third", "fourth"}));
}

// The two sizes straddle the limit: 9999 + 1 is exactly 10000 and keeps h0, while 10000 + 1 is one
// too many and loses it.
TEST_F(FactDigestionTest, TheCacheIsCutOnlyAboveTheLimit) {
  for (const std::size_t restored : {9999U, 10000U}) {
    SCOPED_TRACE(restored);
    // A graph for each round, because the first one would already hold both the memory and its
    // fact and would refuse them the second time.
    auto g = std::make_shared<core::MemoryGraph>();
    {
      std::lock_guard guard(g->access_mutex());
      g->add_node(memory("m", 1));
    }
    provider->set_default_answer(facts({"Odalie's home country is Sweden."}));
    auto agent = std::make_shared<TestAgent>(g, bus, settings());
    Json hashes = Json::array();
    for (std::size_t i = 0; i < restored; ++i) hashes.push_back("h" + std::to_string(i));
    agent->restore_state(Json{{"fact_digestion", {{"fact_hashes", hashes}}}});
    agent->process();
    EXPECT_EQ(agent->_fact_hash_count(), 10000U);
    EXPECT_EQ(agent->save_state()["fact_digestion"]["fact_hashes"].front(), restored == 9999U ? "h0" : "h1");
  }
}

// ---- Late answers ---------------------------------------------------------------------------

// A provider during whose call the host changes the graph: the answer
// arrives after the source was read.
class LateProvider : public RecordingProvider {
 public:
  // Runs inside the model call, after the request has been recorded and before the agent gets the
  // answer. When empty, the provider answers as usual.
  std::function<void()> meanwhile;
  LLMResponse complete_json(const std::string& prompt, const llm::CompleteJsonOptions& options) override {
    LLMResponse response = RecordingProvider::complete_json(prompt, options);
    if (meanwhile) meanwhile();
    return response;
  }
};

// The graph a host has: booted demand-paged from its store, each memory a
// stub until something pages it in.
class FactDigestionLateAnswerTest : public FactDigestionTest {
 protected:
  std::shared_ptr<LateProvider> late = std::make_shared<LateProvider>();
  std::unique_ptr<vorna::testing::DemandPagedGraph> booted;

  // Called again by the tests for each of their cases, so it must rebuild all that a case can
  // change. The provider object stays the same throughout.
  void SetUp() override {
    booted = vorna::testing::boot_demand_paged({memory("source", 1), memory("other", 2)});
    graph = booted->graph;
    provider = late;
  }
  // What the host may do to the source while the model thinks.
  void change(const std::string& how) {
    // Other than "forget", the argument must be the name of a node state, since the parsed value
    // is used without a check.
    std::lock_guard guard(graph->access_mutex());
    if (how == "forget") {
      graph->forget("source");
    } else {
      graph->transition_node_state("source", *parse<NodeState>(how));
    }
  }
  struct Case {
    std::string how;
    std::string reason;
  };
  // The reason is the exact tail of the log line, so the agent has to tell these four cases apart.
  const std::vector<Case> cases = {
      {"forget", "Source source is no longer in the graph"},
      {"retracted", "Source source was retracted"},
      {"quarantined", "Source source is quarantined"},
      {"contested", "Source source is contested"},
  };
  std::vector<std::string> fact_texts() {
    std::vector<std::string> out;
    for (const auto& node : fact_nodes()) out.push_back(node->content);
    return out;
  }
};

TEST_F(FactDigestionLateAnswerTest, AnAnswerAboutASourceGoneMeanwhileMakesNoFact) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The test framework has already run this once. It is repeated because the previous case left
    // the source forgotten or in another state.
    SetUp();
    capture.clear();
    ASSERT_TRUE(booted->is_stub("source"));
    auto s = settings();
    // Only "source", the older of the two, is digested, so the single queued answer is enough and
    // belongs to it.
    s.max_digests_per_cycle = 1;
    auto agent = make_agent(s);
    late->answer_with(facts({"The user's home address is 12 Elm Street."}));
    // Captures the loop variable by reference, which holds because process() runs it within the
    // same round and the next round replaces it.
    late->meanwhile = [&] { change(c.how); };
    agent->process();
    // The source is checked again after the answer, not only at selection, so content withdrawn in
    // between does not live on as a fact.
    EXPECT_TRUE(fact_texts().empty());
    EXPECT_EQ(agent->get_digestion_stats()["facts_created"], 0);
    // The call returned, so it counts, and the source counts as digested.
    EXPECT_EQ(agent->get_digestion_stats()["llm_calls"], 1);
    EXPECT_EQ(agent->get_digestion_stats()["sources_digested"], 1);
    const auto lines = info_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[fact_digestion] facts of source dropped: " + c.reason),
              lines.end());
  }
}

TEST_F(FactDigestionLateAnswerTest, AFactIsAddedOnlyWhileItsSourceIsActive) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SetUp();
    auto agent = make_agent();
    NodePtr source;
    {
      std::lock_guard guard(graph->access_mutex());
      // This pages the source in. The test keeps the pointer through the change, as the agent does
      // while it works through an answer.
      source = graph->get_node("source");
    }
    ASSERT_TRUE(source);
    // The host acts between the answer and the add of its second fact.
    ASSERT_TRUE(agent->_create_fact_node("Odalie's home country is Sweden.", source));
    change(c.how);
    // The pointer is still valid even after a forget, so the refusal has to come from looking at
    // the graph again for each fact.
    EXPECT_FALSE(agent->_create_fact_node("The user's home address is 12 Elm Street.", source));
    EXPECT_EQ(fact_texts(), std::vector<std::string>{"Odalie's home country is Sweden."});
    // Unremembered: the same fact from a source that stays is still taken.
    NodePtr other;
    {
      std::lock_guard guard(graph->access_mutex());
      other = graph->get_node("other");
    }
    // Had the refused text been put in the hash cache, this would return false and the fact would
    // be lost for a source that may give it.
    EXPECT_TRUE(agent->_create_fact_node("The user's home address is 12 Elm Street.", other));
  }
}

TEST_F(FactDigestionLateAnswerTest, AnAnswerAboutAnActiveSourceMakesItsFact) {
  auto agent = make_agent();
  late->answer_with(facts({"The user's home address is 12 Elm Street."}));
  // The default cap covers both memories, so "other" needs an answer as well.
  late->answer_with(facts({}));
  agent->process();
  EXPECT_EQ(fact_texts(), std::vector<std::string>{"The user's home address is 12 Elm Street."});
}

// ---- Threads --------------------------------------------------------------------------------

// Host threads read and replace the checkpoint and read the statistics
// while cycles run and another thread adds memories under the graph mutex.
TEST_F(FactDigestionTest, HostCallsDuringCyclesAreSafe) {
  // Every memory yields the same fact, so any number of cycles may leave one fact node and no
  // more.
  provider->set_default_answer(facts({"Odalie's home country is Sweden."}));
  auto agent = make_agent();
  std::atomic<bool> writing{true};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // The node is built before the lock is taken, which keeps the mutex free for the cycles in
      // the meantime.
      auto node = memory("w" + std::to_string(i), i);
      std::lock_guard guard(graph->access_mutex());
      graph->add_node(node);
    }
    writing = false;
  });
  std::thread host([&] {
    while (!done) {
      const Json saved = agent->save_state();
      agent->get_digestion_stats();
      agent->repr();
      // Puts back a state that a running cycle may have passed already, so the watermark can move
      // backwards and sources be digested twice.
      agent->restore_state(saved);
    }
  });
  // Runs at least 20 cycles and goes on until the writer has finished, so that cycles and writes
  // overlap whichever is faster.
  for (int cycle = 0; cycle < 20 || writing; ++cycle) agent->process();
  // Set before the joins: the host thread loops until it sees this, and joining it first would
  // never return.
  done = true;
  writer.join();
  host.join();
  // However the host's restores moved the watermark and the hashes back,
  // the graph holds the fact once.
  agent->process();
  // A restore can remove the hash from the cache, and the graph's own refusal of repeated content
  // then keeps the fact single.
  EXPECT_EQ(fact_nodes().size(), 1U);
}

}  // namespace
}  // namespace vorna::agents
