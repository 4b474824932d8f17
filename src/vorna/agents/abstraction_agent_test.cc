/*
 * Checks the agent's settings, its whole cycle and its single steps against a real memory graph,
 * with a scripted model, a table of embeddings and a clock that the tests own. Most tests fill the
 * graph, queue the model's answers, build an agent through the fixture and then read back
 * counters, events, log lines and stored nodes. An agent takes the graph and provider that the
 * fixture holds at the moment it is built, so a case that swaps either one has to do so before it
 * builds its agent. Queued answers are consumed one per model call, which makes the order of the
 * calls part of what the tests fix. Some tests run a change to the graph inside a scripted answer,
 * to stand for a host acting while the model is thinking.
 */
#include "vorna/agents/abstraction_agent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/agents/attention_allocator_test_peer.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/core/record.h"
#include "vorna/embeddings/providers.h"
#include "vorna/events/bus.h"
#include "vorna/llm/fake_provider_for_tests.h"

namespace vorna::agents {
namespace {

using core::NodeState;
using core::RelationshipType;
using core::SourceType;
using events::EventType;
using llm::LLMResponse;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// Builds a response whose text is empty, since the tests put what the agent is to read in the JSON
// data. Passing success as false keeps the data in place, which lets a case show that the flag
// alone discards an otherwise usable answer.
LLMResponse reply(Json data, bool success = true, std::int64_t input_tokens = 0, std::int64_t output_tokens = 0) {
  LLMResponse response("");
  response.data = std::move(data);
  response.success = success;
  response.input_tokens = input_tokens;
  response.output_tokens = output_tokens;
  return response;
}

// A phase 1 answer. The confidence decides its fate under the default threshold of 0.75: 0.9 is
// stored, 0.2 is rejected. The graph refuses a second node with the same content, so a test that
// wants two abstractions stored must pass different texts.
LLMResponse proposal(double confidence, std::string type = "behavioral", std::string text = "Odalie walks daily") {
  return reply(Json{{"can_abstract", true},
                    {"abstraction", std::move(text)},
                    {"type", std::move(type)},
                    {"confidence", confidence},
                    {"reasoning", "all walks"}});
}

// A phase 3 answer for one reasoning path. The outcome text is also what gets embedded, so paths
// given the same text agree with one another.
LLMResponse path_answer(std::string outcome, double confidence) {
  return reply(Json{{"has_prediction", true}, {"outcome", std::move(outcome)}, {"confidence", confidence},
                    {"reasoning", "because"}});
}

// A provider whose answers a script gives, one step per call: a step
// either answers or throws.
class ScriptedProvider : public llm::RecordingProvider {
 public:
  // Complete the script before the agent starts calling, because answer, fail and direct pushes
  // append without taking the mutex that guards the reading side.
  std::vector<std::function<LLMResponse()>> steps;

  LLMResponse complete_json(const std::string& prompt, const llm::CompleteJsonOptions& options) override {
    // The base class runs first, so a call is recorded even when its step then throws. That is why
    // json_calls() can be larger than the agent's own count of calls made: five against four when
    // one of five paths fails.
    LLMResponse fallback = llm::RecordingProvider::complete_json(prompt, options);
    std::function<LLMResponse()> step;
    {
      // The lock covers the choice of the step and not its execution, because a step may itself
      // take the graph mutex or throw.
      std::lock_guard guard(_script_mutex);
      if (_next < steps.size()) step = steps[_next];
      // The position moves on even past the end of the script. A step appended after such an
      // overrun would land at an index already passed and would not be used, so tests that append
      // between cycles rely on exactly as many calls as steps so far.
      ++_next;
    }
    // An empty function means the script has run out, and the base provider's default answer
    // stands in.
    if (!step) return fallback;
    return step();
  }
  void answer(LLMResponse response) {
    // The step keeps its own copy of the response and returns a copy of that.
    steps.push_back([response] { return response; });
  }
  void fail(std::string message) {
    // The return type is spelled out because the lambda has no return statement to deduce it from,
    // and it would otherwise yield void and not fit the step type.
    steps.push_back([message]() -> LLMResponse { throw std::runtime_error(message); });
  }

 private:
  std::mutex _script_mutex;
  std::size_t _next = 0;
};

// Embeddings from a table of texts; an unknown text embeds to `fallback`
// (or throws when that is empty).
class TableEmbedder {
 public:
  std::map<std::string, embeddings::Embedding> table;
  embeddings::Embedding fallback = {1.0, 0.0};
  // While set, embedding throws for known and unknown texts alike, since the flag is tested before
  // the table is looked at.
  bool fail = false;

  int dimension() const { return 2; }
  std::string model_name() const { return "table"; }
  embeddings::Embedding embed(const std::string& text) const {
    if (fail) throw std::runtime_error("embedder offline");
    const auto it = table.find(text);
    return it == table.end() ? fallback : it->second;
  }
  // Goes through embed, so the fail flag and the fallback apply to a batch as they do to one text.
  // An empty batch gives an empty result even while fail is set.
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) const {
    std::vector<embeddings::Embedding> out;
    for (const auto& text : texts) out.push_back(embed(text));
    return out;
  }
};

// Makes protected members of the agent public through using declarations. No wrapper stands
// between a test and the agent, so the tests run the agent's own steps and can set its state by
// hand, for instance by filling _cycle_correlations to enter phase 3 without phase 2.
class TestAgent : public AbstractionAgent {
 public:
  using AbstractionAgent::AbstractionAgent;
  using AbstractionAgent::_are_different_domains;
  using AbstractionAgent::_attention_focused_count;
  using AbstractionAgent::_compute_abstraction_volume;
  using AbstractionAgent::_compute_structural_signature;
  using AbstractionAgent::_contract;
  using AbstractionAgent::_count_machine_generated_instances;
  using AbstractionAgent::_create_correlation_node;
  using AbstractionAgent::_cycle_correlations;
  using AbstractionAgent::_edge_type_cosine;
  using AbstractionAgent::_evaluate_interference;
  using AbstractionAgent::_find_shared_patterns;
  using AbstractionAgent::_find_similar_clusters;
  using AbstractionAgent::_get_abstraction_candidates;
  using AbstractionAgent::_get_embedding;
  using AbstractionAgent::_get_shared_domain;
  using AbstractionAgent::_jaccard_similarity;
  using AbstractionAgent::_node_similarity;
  using AbstractionAgent::_propose_abstraction;
  using AbstractionAgent::_record_learning_progress;
  using AbstractionAgent::_run_phase1_abstraction;
  using AbstractionAgent::_run_phase2_correlation;
  using AbstractionAgent::_run_phase3_hypothesis;
  using AbstractionAgent::_should_continue_abstracting;
  using AbstractionAgent::_signature_cache;
  using AbstractionAgent::_spawn_reasoning_paths;
  using AbstractionAgent::_structural_similarity;
  using AbstractionAgent::learning_monitor;
};

// Looks at the agent's own logger alone, so a line with the same words from another component does
// not count. The fragment may stand anywhere in the message, and no match gives an empty vector.
std::vector<std::string> messages_with(const LogCapture& capture, std::string_view fragment) {
  std::vector<std::string> out;
  for (const auto& m : capture.messages("vorna.events.abstraction_agent")) {
    if (m.find(fragment) != std::string::npos) out.push_back(m);
  }
  return out;
}

// The shared world of the tests. The members are plain and replaceable: table-driven tests assign
// a new graph or provider for each case so that nothing carries over, while the bus and its
// history stay unless a test clears them.
class AbstractionTest : public ::testing::Test {
 protected:
  // Agents keep a pointer to this clock. They are locals of the test bodies and so are gone before
  // the fixture destroys it. Time stands still unless a test moves it, which keeps a used-up rate
  // limit used up.
  FakeClock clock;
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<TableEmbedder> embedder = std::make_shared<TableEmbedder>();
  LogCapture capture;

  // Takes the provider the fixture holds now. Settings go through create, so a value out of range
  // throws here, before an agent exists.
  AbstractionAgentOptions options(Json config = Json::object()) {
    AbstractionAgentOptions o;
    o.llm_provider = provider;
    o.config = AbstractionConfig::create(config);
    o.clock = &clock;
    return o;
  }
  std::shared_ptr<TestAgent> make_agent(AbstractionAgentOptions o) {
    return std::make_shared<TestAgent>(graph, bus, std::move(o));
  }
  std::shared_ptr<TestAgent> make_agent(Json config = Json::object()) { return make_agent(options(std::move(config))); }

  // The provider is set on the current graph object and is not carried over when a test puts
  // another graph in its place; call this again after such a swap.
  void attach_embedder() {
    graph->set_embedding_provider(std::make_shared<const embeddings::EmbeddingProvider>(embedder));
  }

  // Stores what the graph holds and puts in its place the graph booted from
  // that store, demand-paged, every memory a stub; make agents after this.
  void boot_what_is_held() {
    std::vector<NodePtr> nodes;
    std::vector<std::shared_ptr<core::MemoryEdge>> edges;
    {
      // The lists are copied under the mutex and the guard ends with this block, so the graph is
      // not locked while the new one is booted from them.
      std::lock_guard guard(graph->access_mutex());
      nodes = graph->all_nodes();
      edges = graph->all_edges();
    }
    paged = vorna::testing::boot_demand_paged(nodes, edges);
    graph = paged->graph;
  }
  // Null until boot_what_is_held has run, so is_stub may be asked only after a boot.
  std::unique_ptr<vorna::testing::DemandPagedGraph> paged;

  // An active user memory with an embedding (none for an empty vector).
  NodePtr memory(const std::string& id, std::vector<float> embedding = {1.0F, 0.0F},
                 std::vector<std::string> domains = {}) {
    // The id is part of the content to keep memories distinct: the graph refuses a node whose
    // content it already holds.
    auto node = vorna::testing::make_node(id, "Odalie walked to the lake, note " + id, NodeState::ACTIVE,
                                          std::move(domains));
    if (!embedding.empty()) node->content_embedding = std::move(embedding);
    return node;
  }
  NodePtr add(NodePtr node) {
    // A refused node fails the test at once instead of showing up later as a puzzling count. The
    // pointer returned is the one given to the graph, and tests rely on this to change a node's
    // state, source or accessibility after it was added.
    EXPECT_TRUE(graph->add_node(node));
    return node;
  }
  void link(const std::string& id, const std::string& a, const std::string& b,
            RelationshipType type = RelationshipType::SEMANTIC) {
    graph->add_edge(vorna::testing::make_edge(id, a, b, type));
  }
  std::vector<events::Event> events_of(EventType type) {
    return bus->get_history(type);
  }
  // The types in the order of the bus's history, across all event types, for checks on sequence
  // and not just on presence.
  std::vector<EventType> event_types() {
    std::vector<EventType> out;
    for (const auto& e : bus->get_history()) out.push_back(e.type());
    return out;
  }
};

// ---- Declarations ------------------------------------------------------------------

TEST_F(AbstractionTest, SettingsBoundsAreInclusiveAndOneErrorNamesEveryBadField) {
  // Each of these values sits exactly on its limit, lower for the first five and upper for the
  // ratio of 1.0, so an exclusive comparison in the schema would make this call throw.
  const AbstractionConfig edges = AbstractionConfig::create(Json{{"min_instances_for_pattern", 2},
                                                                 {"volume_target_multiplier", 1.0},
                                                                 {"num_reasoning_paths", 3},
                                                                 {"sample_size", 10},
                                                                 {"instance_similarity_threshold", 0.0},
                                                                 {"min_interference_ratio", 1.0}});
  EXPECT_EQ(edges.min_instances_for_pattern, 2);
  EXPECT_EQ(edges.sample_size, 10);
  try {
    // The same six fields, each just outside: 1 below 2, 0.99 below 1.0, 2 below 3, 9 below 10,
    // -0.01 below 0 and 1.01 above 1.
    AbstractionConfig::create(Json{{"min_instances_for_pattern", 1},
                                   {"volume_target_multiplier", 0.99},
                                   {"num_reasoning_paths", 2},
                                   {"sample_size", 9},
                                   {"instance_similarity_threshold", -0.01},
                                   {"min_interference_ratio", 1.01}});
    // Reached only if create accepted the values; without it the test would pass when nothing is
    // thrown.
    FAIL() << "bad settings were accepted";
  } catch (const core::ValidationError& error) {
    const std::string text = error.what();
    for (const char* name : {"min_instances_for_pattern", "volume_target_multiplier", "num_reasoning_paths",
                             "sample_size", "instance_similarity_threshold", "min_interference_ratio"}) {
      SCOPED_TRACE(name);
      // All six names must be in one message, which fails if validation stops at the first bad
      // field.
      EXPECT_NE(text.find(name), std::string::npos);
    }
  }
  // The defaults are reachable by two ways, the schema and the member initialisers, and this keeps
  // the two equal.
  EXPECT_EQ(AbstractionConfig::create(), AbstractionConfig{});
  EXPECT_EQ(AbstractionConfig::description("num_reasoning_paths"), "Odd number for majority; Miller's lower bound");
  EXPECT_EQ(AbstractionConfig::description("nope"), "");
}

TEST(AbstractionTypeTest, LooksUpExactValueTexts) {
  EXPECT_EQ(abstraction_type_from("relational"), AbstractionType::RELATIONAL);
  EXPECT_EQ(abstraction_type_from("Relational"), std::nullopt);
  EXPECT_EQ(abstraction_type_from("spatial"), std::nullopt);
  EXPECT_EQ(to_string(AbstractionType::CAUSAL), "causal");
}

// The length and newline count pin the prompt's text, so an edit to the prompt must change these
// numbers too. Eighteen newlines with a closing brace as the last character mean nineteen lines
// and no newline at the end.
TEST(AbstractionPromptTest, SystemPromptsAreWholeAndUnterminated) {
  EXPECT_EQ(utf8_length(ABSTRACTION_SYSTEM_PROMPT), 938u);
  EXPECT_EQ(std::count(ABSTRACTION_SYSTEM_PROMPT.begin(), ABSTRACTION_SYSTEM_PROMPT.end(), '\n'), 18);
  EXPECT_TRUE(ABSTRACTION_SYSTEM_PROMPT.ends_with("}"));
  EXPECT_TRUE(HYPOTHESIS_SYSTEM_PROMPT.starts_with("You are a hypothesis generation agent"));
  EXPECT_TRUE(HYPOTHESIS_SYSTEM_PROMPT.ends_with("\"reasoning\": \"Explanation of the reasoning chain\"\n}"));
}

// ---- Construction and cycle ---------------------------------------------------------

TEST_F(AbstractionTest, ConstructionNamesTheAgentAndSetsItsDefaults) {
  // Built without options: no provider, no allocator and no gate. The rate limit compared below
  // reads as 10 calls and 20000 tokens a minute, then 200000 tokens and a cost of 1.0 an hour.
  auto agent = std::make_shared<TestAgent>(graph, bus);
  EXPECT_EQ(agent->name, "abstraction");
  EXPECT_EQ(agent->interval(), 7200.0);
  EXPECT_EQ(agent->config, AbstractionConfig{});
  EXPECT_EQ(agent->rate_limiter.config(), (llm::RateLimitConfig{10, 20000, 200000, 1.0}));
  EXPECT_EQ(agent->_attention_focused_count, 0);
  EXPECT_TRUE(agent->_signature_cache.empty());
  EXPECT_EQ(agent->get_abstraction_stats(), AbstractionStats{});
  EXPECT_THROW(TestAgent(nullptr, bus), InvalidValueError);
}

// With no phase to run, what is left is the frame of a cycle: gate, two events, one count. The
// gate is asked exactly once even though no phase would use the model.
TEST_F(AbstractionTest, CycleWithEveryPhaseOffEmitsBothEventsAndCounts) {
  int gate_calls = 0;
  auto o = options(Json{{"enable_phase1", false}, {"enable_phase2", false}, {"enable_phase3", false}});
  o.budget_gate = [&] {
    ++gate_calls;
    return true;
  };
  auto agent = make_agent(std::move(o));
  agent->process();
  EXPECT_EQ(gate_calls, 1);
  EXPECT_EQ(agent->get_abstraction_stats().cycles_completed, 1);
  EXPECT_EQ(event_types(), (std::vector<EventType>{EventType::ABSTRACTION_STARTED, EventType::ABSTRACTION_COMPLETED}));
  const auto started = events_of(EventType::ABSTRACTION_STARTED);
  EXPECT_EQ(started[0].source(), "abstraction");
  EXPECT_EQ(started[0].data(), (Json{{"agent_name", "abstraction"}}));
  const auto completed = events_of(EventType::ABSTRACTION_COMPLETED);
  // Comparing the dumped text fixes the order of the keys as well as their values, so moving a
  // field in the completion event breaks this check.
  EXPECT_EQ(json_dump(completed[0].data()),
            "{\"agent_name\": \"abstraction\", \"abstractions_created\": 0, \"correlations_found\": 0, "
            "\"hypotheses_generated\": 0, \"attention_focused_candidates\": 0, "
            "\"machine_generated_instances_abstracted\": 0}");
  // The line that says the guard holds needs at least one generalised instance; a cycle that did
  // nothing must not claim it.
  EXPECT_TRUE(messages_with(capture, "invariant holds").empty());
}

// The gate decides about the model phases alone. Phase 2 needs no model, so its correlation is
// found in all three cases, while phases 1 and 3 run when the gate throws or is absent and stay
// silent when it refuses.
TEST_F(AbstractionTest, BudgetGateRefusingThrowingOrAbsent) {
  struct Case {
    const char* label;
    std::function<bool()> gate;
    std::int64_t gated;
    std::size_t calls;  // the proposal and five reasoning paths, or none
  };
  const std::vector<Case> cases = {
      {"refuses", [] { return false; }, 1, 0},
      {"throws", []() -> bool { throw std::runtime_error("budget service down"); }, 0, 6},
      {"absent", nullptr, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    graph = std::make_shared<core::MemoryGraph>();
    provider = std::make_shared<ScriptedProvider>();
    // These three share one direction and form the single cluster. The memories x and y below are
    // at right angles to it, similarity 0.5 against the threshold 0.7, and opposite to each other,
    // so they join nothing in phase 1.
    for (const char* id : {"a", "b", "c"}) add(memory(id));
    // Two memories of different domains with matching structure: phase 2
    // finds them with or without the gate.
    add(memory("x", {0.0F, 1.0F}, {"cooking"}));
    add(memory("y", {0.0F, -1.0F}, {"physics"}));
    add(vorna::testing::make_node("x1"));
    add(vorna::testing::make_node("y1"));
    link("ex1", "x", "x1");
    link("ex2", "x", "x1");
    link("ey1", "y", "y1");
    link("ey2", "y", "y1");
    // One scripted step for phase 1. Its low confidence gets it rejected, and the five reasoning
    // paths that follow run on the provider's default answer, which makes six calls.
    provider->answer(proposal(0.2));
    auto o = options();
    o.budget_gate = c.gate;
    auto agent = make_agent(std::move(o));
    capture.clear();
    agent->process();
    const auto stats = agent->get_abstraction_stats();
    EXPECT_EQ(stats.budget_gated_cycles, c.gated);
    EXPECT_EQ(stats.cycles_completed, 1);
    EXPECT_EQ(stats.correlations_found, 1);
    EXPECT_EQ(provider->json_calls().size(), c.calls);
    // Phase 3 is what looks for triggers, so a refused cycle reports none although phase 2 found
    // the pair.
    EXPECT_EQ(stats.hypothesis_triggers_found, c.calls == 0 ? 0 : 1);
    // A throwing gate counts as permission, and the text of its error does not reach the captured
    // log.
    EXPECT_EQ(capture.contains("budget service down"), false);
  }
}

// Three similar memories would make a cluster, yet the count stays zero: without a provider phase
// 1 returns before it looks for clusters, and phase 3 does not look for triggers.
TEST_F(AbstractionTest, WithoutProviderPhaseOneAnswersZeroAndPhaseThreeIsNotCalled) {
  for (const char* id : {"a", "b", "c"}) add(memory(id));
  auto o = options();
  o.llm_provider = nullptr;
  auto agent = make_agent(std::move(o));
  agent->process();
  const auto stats = agent->get_abstraction_stats();
  EXPECT_EQ(stats.cycles_completed, 1);
  EXPECT_EQ(stats.clusters_found, 0);
  EXPECT_EQ(stats.hypothesis_triggers_found, 0);
}

// An error inside a phase leaves process as an exception. The cycle is then neither counted nor
// announced as completed, and no model call was made, so the script is still at its first step for
// the second run.
TEST_F(AbstractionTest, FailingPhaseOneEndsTheCycleAndTheNextStartsClean) {
  add(memory("a"));
  add(memory("b"));
  auto odd = add(memory("c", {1.0F, 0.0F, 0.0F}));
  auto agent = make_agent();
  EXPECT_THROW(agent->process(), InvalidValueError);  // embeddings of two lengths
  EXPECT_TRUE(events_of(EventType::ABSTRACTION_COMPLETED).empty());
  EXPECT_EQ(agent->get_abstraction_stats().cycles_completed, 0);

  // Changes the node in place through the pointer shared with the graph, so the same agent meets
  // three vectors of equal length in its next cycle.
  odd->content_embedding = std::vector<float>{1.0F, 0.0F};
  provider->answer(proposal(0.2));
  agent->process();
  EXPECT_EQ(agent->get_abstraction_stats().cycles_completed, 1);
  EXPECT_EQ(events_of(EventType::ABSTRACTION_COMPLETED).size(), 1u);
}

// Walks through the three outcomes: no provider on the graph, a vector, and a provider that
// throws. The first and last both give none, so a caller cannot tell them apart and has to manage
// without an embedding.
TEST_F(AbstractionTest, EmbeddingComesFromTheGraphsProvider) {
  auto agent = make_agent();
  EXPECT_EQ(agent->_get_embedding("text"), std::nullopt);
  attach_embedder();
  EXPECT_EQ(agent->_get_embedding("text"), (std::vector<double>{1.0, 0.0}));
  embedder->fail = true;
  EXPECT_EQ(agent->_get_embedding("text"), std::nullopt);
}

// ---- Invariant --------------------------------------------------------------------------

TEST_F(AbstractionTest, TwoOwnInstancesBreakTheGuard) {
  for (const char* id : {"own1", "own2"}) {
    auto node = add(memory(id));
    node->epistemic.source = SourceType::SYSTEM_INFERRED;
  }
  add(memory("user"));
  auto agent = make_agent();
  // Opens the contract's cycle by hand, as process is not called here.
  agent->_contract.begin_cycle();
  // Of the four ids, own1, own2 and user are in the graph and count as generalised instances,
  // which gives 3; the missing one is skipped. Two of the three come from the system itself, which
  // gives the 2 that breaks the bound of 0.
  agent->_count_machine_generated_instances({"own1", "user", "missing", "own2"});
  EXPECT_EQ(agent->get_abstraction_stats().instances_generalised, 3);
  EXPECT_EQ(agent->_contract.check("1 abstractions this cycle"),
            (std::vector<std::string>{"machine_generated_instances_abstracted"}));
  const auto broken = messages_with(capture, "[ABSTRACTION-INVARIANT BROKEN]");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_NE(broken[0].find("machine_generated_instances_abstracted = 2, bound 0 (1 abstractions this cycle)"),
            std::string::npos);
  EXPECT_NE(broken[0].find(ABSTRACTION_INVARIANTS[0].hurts()), std::string::npos);
  // The breach text must close the line, with one space before it, so text added after it in the
  // log format fails here.
  EXPECT_TRUE(broken[0].ends_with(" " + ABSTRACTION_INVARIANTS[0].breach()));
}

// The invariant's proof names a test of this program that exists.
TEST(AbstractionInvariantTest, TheProofNamesATestThatExists) {
  // The invariant names its proof as "abstraction_agent_test: Suite.Test". Renaming the test it
  // points to therefore needs the invariant's text changed along with it, and this check finds the
  // mismatch.
  const std::string proof = ABSTRACTION_INVARIANTS[0].proven_by();
  const std::string prefix = "abstraction_agent_test: ";
  ASSERT_TRUE(proof.starts_with(prefix)) << proof;
  const std::string named = proof.substr(prefix.size());
  bool found = false;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  // Searches the test framework's registry with total counts, which include tests that a filter
  // leaves out, so the answer does not depend on which tests were selected for this run.
  for (int i = 0; i < unit.total_test_suite_count() && !found; ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count() && !found; ++j) {
      found = named == std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
    }
  }
  EXPECT_TRUE(found) << named;
}

// Twenty-five cycles in which nothing is generalised must leave a single report. Running on past
// that report is what shows that it is not repeated in later cycles.
TEST_F(AbstractionTest, TwentyQuietCyclesReportTheGuardStuckOnce) {
  auto agent = make_agent(Json{{"enable_phase1", false}, {"enable_phase2", false}, {"enable_phase3", false}});
  for (int i = 0; i < 25; ++i) agent->process();
  const auto stuck = messages_with(capture, "[ABSTRACTION-INVARIANT STUCK]");
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_TRUE(stuck[0].ends_with(ABSTRACTION_INVARIANTS[0].proven_by()));
}

// Two cycles over the same cluster. The first answer, 0.2, is rejected, so no instance is counted
// and no line appears; the memories stay candidates, and the second answer, 0.9, generalises three
// user memories. Phase 2 is off, so phase 3 has no pair to ask about and each cycle uses exactly
// one scripted step.
TEST_F(AbstractionTest, HoldsLineOnlyOnceInstancesWereGeneralised) {
  for (const char* id : {"a", "b", "c"}) add(memory(id));
  for (int i = 0; i < 7; ++i) add(vorna::testing::make_node("filler" + std::to_string(i)));
  auto agent = make_agent(Json{{"enable_phase2", false}});
  provider->answer(proposal(0.2));
  agent->process();
  EXPECT_TRUE(messages_with(capture, "invariant holds").empty());
  provider->answer(proposal(0.9));
  agent->process();
  EXPECT_EQ(messages_with(capture, "invariant holds"),
            (std::vector<std::string>{"Abstraction invariant holds: 1 abstractions, 0 of its own products generalised"}));
}

// ---- Volume and learning ----------------------------------------------------------------

TEST_F(AbstractionTest, VolumeCountsActiveAbstractionsTwice) {
  struct Case {
    int active;
    int abstractions;
    double volume;
    bool go_on;
  };
  // The volume is twice the share of abstractions among active nodes, capped at 1: 2 of 10 gives
  // 0.4, 29 of 100 gives 0.58, and 3 of 4 would give 1.5 and is cut to 1.0. Work goes on at 0.58
  // and stops at 0.6. With no active node at all the volume is taken as 1.0, so an empty graph
  // asks for no abstraction.
  const std::vector<Case> cases = {{10, 2, 0.4, true}, {10, 3, 0.6, false}, {100, 29, 0.58, true}, {4, 3, 1.0, false},
                                   {0, 0, 1.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.abstractions) + "/" + std::to_string(c.active));
    graph = std::make_shared<core::MemoryGraph>();
    for (int i = 0; i < c.active; ++i) {
      auto node = add(vorna::testing::make_node("n" + std::to_string(i)));
      if (i < c.abstractions) node->provenance.derivation_method = core::DerivationMethod::ABSTRACTION;
    }
    // A historical abstraction in each case shows that inactive nodes enter neither side of the
    // fraction. Counted in, the first case would be 6/11 and not 0.4.
    auto old = add(vorna::testing::make_node("historical", std::nullopt, NodeState::HISTORICAL));
    old->provenance.derivation_method = core::DerivationMethod::ABSTRACTION;
    auto agent = make_agent();
    EXPECT_DOUBLE_EQ(agent->_compute_abstraction_volume(), c.volume);
    EXPECT_EQ(agent->_should_continue_abstracting(), c.go_on);
  }
}

// A created abstraction is worth half its confidence, so 0.8 gives 0.4. A rejected one gives a
// flat 0.05 whatever its confidence was, here 0.9. A creation recorded without a confidence uses
// the default of 0 and so adds nothing.
TEST_F(AbstractionTest, LearningProgressDeltas) {
  auto agent = make_agent();
  agent->_record_learning_progress(true, 0.8);
  agent->_record_learning_progress(false, 0.9);
  agent->_record_learning_progress(true);
  const Json history = agent->learning_monitor.to_dict()["history"];
  ASSERT_EQ(history.size(), 3u);
  EXPECT_DOUBLE_EQ(history[0]["understanding_delta"].get<double>(), 0.4);
  EXPECT_DOUBLE_EQ(history[1]["understanding_delta"].get<double>(), 0.05);
  EXPECT_DOUBLE_EQ(history[2]["understanding_delta"].get<double>(), 0.0);
  EXPECT_EQ(history[0]["context"], "abstraction");
  EXPECT_EQ(history[0]["effort"], 1.0);
}

// ---- Clusters --------------------------------------------------------------------------

TEST_F(AbstractionTest, CandidatesSkipOwnStubsAndDormantNodes) {
  // Seven nodes, two of which qualify. The others fall out for one reason each: made by the
  // system, no embedding, accessibility 0.09 under the minimum of 0.1, pending state, or being a
  // stub. The node at exactly 0.1 stays, so the minimum is inclusive, and the survivors keep the
  // order in which they were added.
  add(memory("user"));
  auto own = add(memory("own"));
  own->epistemic.source = SourceType::SYSTEM_INFERRED;
  add(memory("bare", {}));
  auto dormant = add(memory("dormant"));
  dormant->accessibility = 0.09;
  auto edge = add(memory("edge"));
  edge->accessibility = 0.1;
  add(memory("pending"))->state = NodeState::PENDING;
  auto stub = vorna::testing::stub_of(*memory("stub"));
  ASSERT_TRUE(graph->add_node(stub, true));
  auto agent = make_agent();
  std::vector<std::string> ids;
  for (const auto& node : agent->_get_abstraction_candidates()) ids.push_back(node->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"user", "edge"}));
}

// Seven identical memories do not become one big cluster. The first seed stops at four members,
// itself and three more, and the remaining three just reach the minimum of three. A memory belongs
// to one cluster at most, which is why the two id lists do not overlap.
TEST_F(AbstractionTest, SevenSimilarNodesGiveFourThenThree) {
  for (int i = 0; i < 7; ++i) add(memory("m" + std::to_string(i)));
  auto agent = make_agent();
  const auto clusters = agent->_find_similar_clusters();
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].node_ids, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(clusters[1].node_ids, (std::vector<std::string>{"m4", "m5", "m6"}));
  EXPECT_DOUBLE_EQ(clusters[0].avg_similarity, 1.0);
  // Without an allocator nothing is counted as focused.
  EXPECT_EQ(agent->_attention_focused_count, 0);
}

TEST_F(AbstractionTest, FreeSeedJoinsALaterCluster) {
  // "lone" is similar only to "hub"; hub gathers lone and two others.
  add(memory("lone", {0.0F, 1.0F}));
  // At 45 degrees to both axes the cosine is about 0.7071, mapped to (0.7071 + 1) / 2 = 0.8536,
  // just over the threshold of 0.85. As a seed, "lone" finds only this node and falls short of
  // three members, so it must stay free; hub then gathers it first, because it comes first in the
  // list.
  add(memory("hub", {0.70710678F, 0.70710678F}));
  add(memory("p", {1.0F, 0.0F}));
  add(memory("q", {1.0F, 0.0F}));
  auto agent = make_agent(Json{{"instance_similarity_threshold", 0.85}});
  const auto clusters = agent->_find_similar_clusters();
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(clusters[0].node_ids, (std::vector<std::string>{"hub", "lone", "p", "q"}));
}

// The focus does two things to the candidates: it moves those of a focused domain to the front and
// it sets how many are counted as focused. With an allocator that has no context the graph's order
// stays and all three are counted.
TEST_F(AbstractionTest, FocusOrdersAndCountsTheCandidates) {
  add(memory("plain", {1.0F, 0.0F}));
  add(memory("other", {1.0F, 0.0F}, {"errands"}));
  add(memory("walk", {1.0F, 0.0F}, {"walks"}));
  auto allocator = std::make_shared<testing::AllocatorPeer>(graph, bus);
  auto focused = std::make_shared<AttentionContext>();
  focused->focus_domains = {DomainFocus{"walks", 0.9}};
  focused->urgency = AttentionUrgency::FOCUSED;
  struct Case {
    const char* label;
    std::shared_ptr<const AttentionContext> context;
    std::vector<std::string> order;
    std::int64_t counted;
  };
  const std::vector<Case> cases = {
      {"focused", focused, {"walk", "plain", "other"}, 1},
      {"no context", nullptr, {"plain", "other", "walk"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The callable refers to the loop's current case, which is enough because the agent that asks
    // for it lives and dies inside the same iteration.
    allocator->snapshot = [&c] { return c.context; };
    auto o = options();
    o.attention_allocator = allocator;
    auto agent = make_agent(std::move(o));
    const auto clusters = agent->_find_similar_clusters();
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].node_ids, c.order);
    EXPECT_EQ(agent->_attention_focused_count, c.counted);
  }
}

TEST_F(AbstractionTest, SharedDomainTable) {
  add(memory("ab", {1.0F, 0.0F}, {"a", "b"}));
  add(memory("bc", {1.0F, 0.0F}, {"b", "c"}));
  add(memory("b", {1.0F, 0.0F}, {"b"}));
  add(memory("a", {1.0F, 0.0F}, {"a"}));
  add(memory("c", {1.0F, 0.0F}, {"c"}));
  add(memory("none1"));
  add(memory("none2"));
  auto agent = make_agent();
  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> domain;
  };
  // A shared domain has to be held by each memory that has domains at all. Memories without any
  // domain, and ids not in the graph, do not stand in the way: "a" with two bare memories still
  // gives "a". Two memories with one different domain each give none, and of the two domains
  // shared in the last case one is answered.
  const std::vector<Case> cases = {
      {{"ab", "bc", "b"}, "b"},   {{"a", "c"}, std::nullopt},     {{"a", "none1", "none2"}, "a"},
      {{"missing", "c"}, "c"},    {{"none1", "none2"}, std::nullopt}, {{"ab", "none1", "ab"}, "a"},
  };
  // The method expects its caller to hold the graph mutex.
  std::lock_guard guard(graph->access_mutex());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids[0] + "," + c.ids[1]);
    EXPECT_EQ(agent->_get_shared_domain(c.ids), c.domain);
  }
}

// Similarity is (cosine + 1) / 2, so right angles give 0.5 and not 0. A zero vector is treated as
// having cosine 0 and also lands on 0.5, whereas a missing embedding gives 0.0, the value of
// opposite vectors. Thresholds in these tests are on this scale.
TEST_F(AbstractionTest, NodeSimilarityMapsTheCosineToZeroOne) {
  auto a = memory("a", {1.0F, 0.0F});
  auto b = memory("b", {0.0F, 1.0F});
  auto zero = memory("z", {0.0F, 0.0F});
  auto bare = memory("bare", {});
  EXPECT_DOUBLE_EQ(TestAgent::_node_similarity(*a, *a), 1.0);
  EXPECT_DOUBLE_EQ(TestAgent::_node_similarity(*a, *b), 0.5);
  EXPECT_DOUBLE_EQ(TestAgent::_node_similarity(*a, *zero), 0.5);
  EXPECT_DOUBLE_EQ(TestAgent::_node_similarity(*a, *bare), 0.0);
}

// ---- Phase 1 -----------------------------------------------------------------------------

TEST_F(AbstractionTest, ProposalPromptNumbersGatheredContents) {
  add(memory("a"));
  add(memory("c"));
  // The minimum is lowered to 2 because only two of the three ids in the cluster can be read.
  auto agent = make_agent(Json{{"min_instances_for_pattern", 2}});
  provider->answer(proposal(0.9));
  const auto candidate = agent->_propose_abstraction(PatternCluster({"a", "gone", "c"}, 0.9, "walks"));
  ASSERT_TRUE(candidate);
  // The candidate keeps the cluster's ids as they were, the unreadable one included, while the
  // prompt numbers only the contents it found, 1 and 2, without a gap.
  EXPECT_EQ(candidate->instance_node_ids, (std::vector<std::string>{"a", "gone", "c"}));
  const auto calls = provider->json_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt,
            "Analyze these similar memory instances and create a general abstraction:\n\n"
            "Instance 1: Odalie walked to the lake, note a\n"
            "Instance 2: Odalie walked to the lake, note c\n"
            "\nNumber of instances: 2\nDomain: walks");
  EXPECT_EQ(calls[0].options.system_prompt, std::string(ABSTRACTION_SYSTEM_PROMPT));
  EXPECT_EQ(calls[0].options.extra, (Json{{"temperature", 0.5}}));
  EXPECT_EQ(calls[0].options.model, std::nullopt);
  EXPECT_EQ(calls[0].options.schema, std::nullopt);

  // With the default minimum of three, two readable contents are too few. The agent gives up
  // before asking, so the recorded calls stay at one.
  auto strict = make_agent();
  EXPECT_FALSE(strict->_propose_abstraction(PatternCluster({"a", "gone", "c"}, 0.9)));
  EXPECT_EQ(provider->json_calls().size(), 1u);
}

TEST_F(AbstractionTest, ProposalAnswerTable) {
  for (const char* id : {"a", "b", "c"}) add(memory(id));
  struct Case {
    const char* label;
    LLMResponse response;
    std::optional<AbstractionType> type;  // none: no candidate
    std::string content;
    double confidence;
    bool warns;
  };
  // Tells apart answers that are repaired, declined or broken. An unknown or null type becomes
  // factual, an absent text or confidence becomes empty or 0.0, and a numeric string such as "
  // 0.8" is read as a number. A missing go-ahead, an unsuccessful response or empty data ends
  // quietly without a candidate. Values that cannot be read, such as "high", a null abstraction or
  // a list in place of an object, also give none but leave a warning.
  const std::vector<Case> cases = {
      {"capital type", reply(Json{{"can_abstract", true}, {"abstraction", "x"}, {"type", "CAUSAL"}}),
       AbstractionType::FACTUAL, "x", 0.0, false},
      {"null type", reply(Json{{"can_abstract", true}, {"type", nullptr}}), AbstractionType::FACTUAL, "", 0.0, false},
      {"text confidence", reply(Json{{"can_abstract", 1}, {"type", "temporal"}, {"confidence", " 0.8"}}),
       AbstractionType::TEMPORAL, "", 0.8, false},
      {"wordy confidence", reply(Json{{"can_abstract", true}, {"confidence", "high"}}), std::nullopt, "", 0.0, true},
      {"no go-ahead", reply(Json{{"abstraction", "x"}}), std::nullopt, "", 0.0, false},
      {"false go-ahead", reply(Json{{"can_abstract", false}}), std::nullopt, "", 0.0, false},
      {"null abstraction", reply(Json{{"can_abstract", true}, {"abstraction", nullptr}}), std::nullopt, "", 0.0, true},
      {"unsuccessful", reply(Json{{"can_abstract", true}}, false), std::nullopt, "", 0.0, false},
      {"empty data", reply(Json::object()), std::nullopt, "", 0.0, false},
      {"list data", reply(Json::array({1})), std::nullopt, "", 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    provider = std::make_shared<ScriptedProvider>();
    provider->answer(c.response);
    auto agent = make_agent();
    capture.clear();
    const auto candidate = agent->_propose_abstraction(PatternCluster({"a", "b", "c"}, 1.0));
    // A call counts as made once the model has answered, however useless the answer. The failing
    // provider after the loop shows the other side: an exception leaves the counter at 0.
    EXPECT_EQ(agent->get_abstraction_stats().llm_calls_made, 1);
    EXPECT_EQ(!messages_with(capture, "LLM abstraction failed: ").empty(), c.warns);
    ASSERT_EQ(candidate.has_value(), c.type.has_value());
    if (!candidate) continue;
    EXPECT_EQ(candidate->abstraction_type, *c.type);
    EXPECT_EQ(candidate->proposed_content, c.content);
    EXPECT_DOUBLE_EQ(candidate->confidence, c.confidence);
  }
  provider = std::make_shared<ScriptedProvider>();
  provider->fail("model offline");
  auto agent = make_agent();
  capture.clear();
  EXPECT_FALSE(agent->_propose_abstraction(PatternCluster({"a", "b", "c"}, 1.0)));
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_made, 0);
  EXPECT_EQ(messages_with(capture, "LLM abstraction failed: model offline").size(), 1u);
}

class PhaseOneTest : public AbstractionTest {
 protected:
  // Two clusters of three in a graph large enough that two abstractions
  // stay below the volume target.
  void SetUp() override {
    // The two groups point in opposite directions, so their similarity is (-1 + 1) / 2 = 0 and
    // they cannot mix. The group added first is also asked about first, which is how the tests
    // know which scripted answer belongs to which cluster.
    for (const char* id : {"a1", "a2", "a3"}) add(memory(id, {1.0F, 0.0F}));
    for (const char* id : {"b1", "b2", "b3"}) add(memory(id, {-1.0F, 0.0F}));
    for (int i = 0; i < 14; ++i) add(vorna::testing::make_node("filler" + std::to_string(i)));
  }
};

TEST_F(PhaseOneTest, ThresholdEqualityAcceptsAndBelowRejectsWithReason) {
  // Exactly the default threshold, so the comparison must accept equality. The second answer's
  // 0.6234 falls below it and appears rounded to two places in the reason.
  provider->answer(proposal(0.75, "behavioral", "Odalie walks to the lake daily"));
  provider->answer(proposal(0.6234, "factual", "Something else entirely here"));
  auto agent = make_agent();
  EXPECT_EQ(agent->_run_phase1_abstraction(), 1);
  const auto stats = agent->get_abstraction_stats();
  EXPECT_EQ(stats.clusters_found, 2);
  EXPECT_EQ(stats.abstractions_created, 1);
  EXPECT_EQ(stats.abstractions_rejected, 1);
  // Only the accepted cluster's three memories count; the rejected cluster adds nothing here.
  EXPECT_EQ(stats.instances_generalised, 3);
  const auto rejected = events_of(EventType::ABSTRACTION_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].data(), (Json{{"cluster_size", 3}, {"reason", "Confidence 0.62 < 0.75"}}));
  const auto abstracted = events_of(EventType::PATTERN_ABSTRACTED);
  ASSERT_EQ(abstracted.size(), 1u);
  const std::string id = abstracted[0].data()["abstract_node_id"];
  EXPECT_EQ(abstracted[0].data()["instance_count"], 3);
  EXPECT_EQ(abstracted[0].data()["abstraction_type"], "behavioral");
  std::lock_guard guard(graph->access_mutex());
  const auto node = graph->get_node(id);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->epistemic.source, SourceType::SYSTEM_INFERRED);
  EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::ASSUMPTION);
  EXPECT_DOUBLE_EQ(node->accessibility, 0.7);
  EXPECT_EQ(node->provenance.derivation_method, core::DerivationMethod::ABSTRACTION);
  EXPECT_EQ(node->provenance.derived_from, (std::vector<std::string>{"a1", "a2", "a3"}));
  // One edge to each of the three instances, matching the list in derived_from.
  EXPECT_EQ(graph->get_edges_for_node(id).size(), 3u);
}

TEST_F(PhaseOneTest, AnAnswerAboutAnInstanceGoneMeanwhileIsRejected) {
  struct Case {
    const char* how;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"forget", "Source a1 is no longer in the graph"},
                                         {"retract", "Source a1 was retracted"},
                                         {"supersede", "Source a1 is historical"},
                                         {"quarantined", "Source a1 is quarantined"},
                                         {"contested", "Source a1 is contested"},
                                         {"decayed", "Source a1 is decayed"},
                                         {"pending", "Source a1 is pending"},
                                         {"contextual", "Source a1 is contextual"}}) {
    SCOPED_TRACE(c.how);
    graph = std::make_shared<core::MemoryGraph>();
    provider = std::make_shared<ScriptedProvider>();
    bus->clear_history();
    // The fixture's setup is repeated because the graph it first filled has just been replaced by
    // an empty one.
    SetUp();
    boot_what_is_held();
    {
      // The instances paged in, as the host's reads leave them (a stub holds
      // no embedding and is no candidate); the fillers stay stubs.
      std::lock_guard guard(graph->access_mutex());
      for (const char* id : {"a1", "a2", "a3", "b1", "b2", "b3"}) ASSERT_TRUE(graph->get_node(id));
    }
    ASSERT_TRUE(paged->is_stub("filler0"));
    // The model answers about the first cluster after the host changed a1.
    provider->steps.push_back([this, how = std::string(c.how)] {
      // Taking the graph mutex here works as it would for a host, because the agent does not hold
      // it during a model call.
      std::lock_guard guard(graph->access_mutex());
      if (how == "forget") graph->forget("a1");
      if (how == "retract") graph->transition_node_state("a1", NodeState::RETRACTED);
      if (how == "supersede") {
        EXPECT_TRUE(graph->supersede("a1", "filler0"));
      }
      // Just one branch acts for each case: the names of states parse and lead to a plain
      // transition, while the three verbs handled above are no state's text.
      if (const auto state = parse<NodeState>(how)) graph->transition_node_state("a1", *state);
      return proposal(0.9, "behavioral", "Odalie walks to the lake daily");
    });
    auto agent = make_agent(Json{{"max_abstractions_per_cycle", 1}});
    EXPECT_EQ(agent->_run_phase1_abstraction(), 0);
    EXPECT_TRUE(events_of(EventType::PATTERN_ABSTRACTED).empty());
    const auto rejected = events_of(EventType::ABSTRACTION_REJECTED);
    // There may be more than one rejection. The cap counts abstractions created, and the first
    // cluster created none, so the second cluster can be asked as well and is then answered by the
    // provider's default. Only the first event is checked for the reason.
    ASSERT_GE(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].data(), (Json{{"cluster_size", 3}, {"reason", c.reason}}));
    const auto stats = agent->get_abstraction_stats();
    EXPECT_EQ(stats.abstractions_created, 0);
    EXPECT_EQ(stats.abstractions_rejected, static_cast<std::int64_t>(rejected.size()));
    EXPECT_EQ(stats.instances_generalised, 0);
    std::lock_guard guard(graph->access_mutex());
    // Looks for leftovers: a rejected answer must not leave an abstract node behind, not even one
    // without an event.
    for (const auto& node : graph->all_nodes()) {
      EXPECT_NE(node->provenance.derivation_method, core::DerivationMethod::ABSTRACTION) << node->id;
    }
  }
}

// The cap ends the phase before the second question is put. A cluster left out for this reason is
// not a skipped call; that counter is for refusals by the rate limiter.
TEST_F(PhaseOneTest, CapOfOneLeavesTheSecondClusterUnasked) {
  provider->answer(proposal(0.9));
  provider->answer(proposal(0.9, "factual", "never asked"));
  auto agent = make_agent(Json{{"max_abstractions_per_cycle", 1}});
  EXPECT_EQ(agent->_run_phase1_abstraction(), 1);
  EXPECT_EQ(provider->json_calls().size(), 1u);
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_skipped, 0);
}

TEST_F(PhaseOneTest, LimiterRefusalIsCountedOnce) {
  auto o = options();
  // One call per minute and zeros for the other limits, which then do not restrict. The usage
  // recorded below spends that one call, and the clock stands still, so it is not given back.
  o.rate_limit_config = llm::RateLimitConfig{1, 0, 0, 0.0};
  auto agent = make_agent(std::move(o));
  agent->rate_limiter.record_usage(1, 1);
  EXPECT_EQ(agent->_run_phase1_abstraction(), 0);
  // Two clusters are waiting but one skip is counted, because the first refusal ends the phase.
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_skipped, 1);
  EXPECT_TRUE(provider->json_calls().empty());
}

// The first answer repeats the content of a node already in the graph, so the graph refuses the
// new one. That is neither a creation nor a rejection: no event, no counter, no learning entry.
// The single rejection and the single learning entry both come from the second cluster's 0.1.
TEST_F(PhaseOneTest, DuplicateRefusedByTheGraphLeavesNoTrace) {
  add(vorna::testing::make_node("twin", "Odalie walks to the lake daily"));
  provider->answer(proposal(0.9, "behavioral", "Odalie walks to the lake daily"));
  provider->answer(proposal(0.1));
  auto agent = make_agent();
  EXPECT_EQ(agent->_run_phase1_abstraction(), 0);
  EXPECT_TRUE(events_of(EventType::PATTERN_ABSTRACTED).empty());
  EXPECT_EQ(agent->get_abstraction_stats().abstractions_rejected, 1);  // only the second cluster
  EXPECT_EQ(agent->learning_monitor.size(), 1u);
}

// A confidence of 1.2 passes the threshold and fails only when the node is built. The error stays
// with its cluster as one warning, and the phase goes on to store the second.
TEST_F(PhaseOneTest, ConfidenceAboveOneIsDroppedWithAWarning) {
  provider->answer(proposal(1.2));
  provider->answer(proposal(0.9, "factual", "Odalie also swims in the lake"));
  auto agent = make_agent();
  EXPECT_EQ(agent->_run_phase1_abstraction(), 1);
  EXPECT_EQ(messages_with(capture, "Failed to create abstract node: ").size(), 1u);
  EXPECT_EQ(agent->get_abstraction_stats().abstractions_created, 1);
}

// The event carries the first 100 of 250 characters, so a listener that needs the whole text has
// to read the node by its id.
TEST_F(PhaseOneTest, LongContentIsCutInTheEvent) {
  provider->answer(proposal(0.9, "causal", std::string(250, 'w')));
  auto agent = make_agent(Json{{"max_abstractions_per_cycle", 1}});
  agent->_run_phase1_abstraction();
  const auto abstracted = events_of(EventType::PATTERN_ABSTRACTED);
  ASSERT_EQ(abstracted.size(), 1u);
  EXPECT_EQ(abstracted[0].data()["content"], std::string(100, 'w'));
}

// ---- Signatures ------------------------------------------------------------------------

TEST_F(AbstractionTest, SignatureDensityByNeighbourCount) {
  struct Case {
    int neighbours;
    double density;
  };
  // The values fit n edges over the n(n-1)/2 possible pairs of neighbours: 3/3 is 1, 4/6, 5/10 is
  // 0.5 and 11/55 is 0.2. A single neighbour has no pair and is set to 1.0, and a node without
  // edges to 0.0.
  for (const Case& c : std::vector<Case>{{0, 0.0}, {1, 1.0}, {3, 1.0}, {4, 4.0 / 6.0}, {5, 0.5}, {11, 0.2}}) {
    SCOPED_TRACE(c.neighbours);
    graph = std::make_shared<core::MemoryGraph>();
    add(memory("hub"));
    for (int i = 0; i < c.neighbours; ++i) {
      const std::string id = "n" + std::to_string(i);
      add(vorna::testing::make_node(id));
      link("e" + std::to_string(i), "hub", id);
    }
    auto agent = make_agent();
    std::lock_guard guard(graph->access_mutex());
    const auto& signature = agent->_compute_structural_signature(*graph->get_node("hub"));
    EXPECT_EQ(signature.total_edges, c.neighbours);
    EXPECT_DOUBLE_EQ(signature.local_density, c.density);
    // A leaf's one edge leads back to the hub, yet it still yields a pattern, so the second hop
    // may use the edge by which it came.
    EXPECT_EQ(signature.chain_patterns.empty(), c.neighbours == 0);
  }
}

TEST_F(AbstractionTest, ChainPatternsPairEveryEdgeAndAreCutAtTwenty) {
  add(memory("hub", {1.0F, 0.0F}, {"a"}));
  add(vorna::testing::make_node("n"));
  link("e1", "hub", "n", RelationshipType::SEMANTIC);
  link("e2", "hub", "n", RelationshipType::CAUSAL);
  // Runs towards the hub and still counts among its three edges, so direction does not matter.
  // Three types on the hub's side paired with the same three on the neighbour's side give the nine
  // patterns expected below.
  link("e3", "n", "hub", RelationshipType::SUPPORTS);
  auto agent = make_agent();
  {
    std::lock_guard guard(graph->access_mutex());
    const auto& signature = agent->_compute_structural_signature(*graph->get_node("hub"));
    EXPECT_EQ(signature.total_edges, 3);
    EXPECT_DOUBLE_EQ(signature.local_density, 1.0);
    EXPECT_EQ(signature.chain_patterns.size(), 9u);
    EXPECT_EQ(signature.domains, (std::vector<std::string>{"a"}));
    // The cache answers even after an edge was added.
    add(vorna::testing::make_node("m"));
    link("e4", "hub", "m", RelationshipType::TEMPORAL);
    // Four edges are there by now, but the cached signature still says three. Whoever needs a
    // fresh value within the same cycle must not expect one from this method.
    EXPECT_EQ(agent->_compute_structural_signature(*graph->get_node("hub")).total_edges, 3);
  }

  // Five types on the node and five on the neighbour give 25 patterns; 20 stay.
  graph = std::make_shared<core::MemoryGraph>();
  add(memory("hub"));
  add(vorna::testing::make_node("n"));
  add(vorna::testing::make_node("o"));
  const std::vector<RelationshipType> types = {RelationshipType::SEMANTIC, RelationshipType::CAUSAL,
                                               RelationshipType::SUPPORTS, RelationshipType::TEMPORAL,
                                               RelationshipType::PART_OF};
  for (std::size_t i = 0; i < types.size(); ++i) link("h" + std::to_string(i), "hub", "n", types[i]);
  for (std::size_t i = 0; i < types.size(); ++i) link("o" + std::to_string(i), "n", "o", types[i]);
  // A new agent is needed, since the first one keeps the graph it was built with and already holds
  // a cached signature under the id "hub".
  auto second = make_agent();
  std::lock_guard guard(graph->access_mutex());
  EXPECT_EQ(second->_compute_structural_signature(*graph->get_node("hub")).chain_patterns.size(), 20u);
}

TEST(AbstractionSimilarityTest, EdgeCosineJaccardAndWeightedSum) {
  // Empty inputs must give exactly 0 and not a division by zero.
  EXPECT_EQ(TestAgent::_edge_type_cosine({}, {}), 0.0);
  EXPECT_EQ(TestAgent::_edge_type_cosine({{"semantic", 1}}, {}), 0.0);
  EXPECT_DOUBLE_EQ(TestAgent::_edge_type_cosine({{"semantic", 2}, {"causal", 1}}, {{"semantic", 1}, {"supports", 1}}),
                   2.0 / std::sqrt(10.0));
  EXPECT_EQ(TestAgent::_jaccard_similarity({}, {}), 0.0);
  EXPECT_EQ(TestAgent::_jaccard_similarity({"a"}, {}), 0.0);

  StructuralSignature a("a");
  StructuralSignature b("b");
  // Two memories without edges still reach 0.2, the whole density share, because equal densities
  // count as full agreement. That is far below the default threshold of 0.7.
  EXPECT_DOUBLE_EQ(TestAgent::_structural_similarity(a, b), 0.2);
  a.edge_type_counts = {{"semantic", 2}, {"causal", 1}};
  b.edge_type_counts = {{"semantic", 1}, {"supports", 1}};
  a.chain_patterns = {"semantic->semantic", "causal->semantic"};
  b.chain_patterns = {"semantic->semantic", "semantic->supports"};
  a.local_density = 0.5;
  b.local_density = 1.0;
  // The weights are 0.5 for the cosine of edge types, 0.3 for the overlap of patterns and 0.2 for
  // closeness of density. Here the cosine is 2/sqrt(10), about 0.632, one pattern of three is
  // shared, and the densities differ by 0.5: 0.316 + 0.1 + 0.1 is about 0.516.
  EXPECT_DOUBLE_EQ(TestAgent::_structural_similarity(a, b), 0.5 * 2 / std::sqrt(10.0) + 0.3 / 3 + 0.2 * 0.5);
  EXPECT_EQ(TestAgent::_find_shared_patterns(a, b), (std::vector<std::string>{"semantic->semantic"}));

  a.domains = {"a"};
  // A memory without domains does not count as being from a different one, and neither does a pair
  // that shares one of several. Only two non-empty lists with nothing in common qualify.
  EXPECT_FALSE(TestAgent::_are_different_domains(a, b));
  a.domains = {"a", "b"};
  b.domains = {"b", "c"};
  EXPECT_FALSE(TestAgent::_are_different_domains(a, b));
  a.domains = {"a"};
  b.domains = {"b"};
  EXPECT_TRUE(TestAgent::_are_different_domains(a, b));
}

// ---- Phase 2 ------------------------------------------------------------------------------

class PhaseTwoTest : public AbstractionTest {
 protected:
  // Memories of their own domain, each with two semantic edges to a leaf of its own.
  void structured(const std::vector<std::string>& ids) {
    // Two edges are what the default setting asks of a signature. All memories built here have the
    // same shape, so any pair scores 1.0, and their leaves carry no domain and therefore match
    // nothing.
    for (const std::string& id : ids) {
      add(memory(id, {1.0F, 0.0F}, {"d" + id}));
      add(vorna::testing::make_node(id + "-leaf"));
      link(id + "-e1", id, id + "-leaf");
      link(id + "-e2", id, id + "-leaf");
    }
  }
};

TEST_F(PhaseTwoTest, PairsAreWalkedInListOrder) {
  structured({"A", "B", "C", "D"});
  // Four memories make 4 * 3 / 2 = 6 pairs, so a cap of 10 leaves the walk to end by itself.
  auto agent = make_agent(Json{{"max_correlations_per_cycle", 10}});
  EXPECT_EQ(agent->_run_phase2_correlation(), 6);
  std::vector<std::string> pairs;
  for (const auto& match : agent->_cycle_correlations) pairs.push_back(match.node_a_id + "-" + match.node_b_id);
  EXPECT_EQ(pairs, (std::vector<std::string>{"A-B", "A-C", "A-D", "B-C", "B-D", "C-D"}));
  // Four and not twelve: each memory takes part in three pairs but its signature is computed once.
  EXPECT_EQ(agent->get_abstraction_stats().signatures_computed, 4);
  const auto events = events_of(EventType::CROSS_DOMAIN_CORRELATION);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(json_dump(events[0].data()),
            "{\"node_a_id\": \"A\", \"node_b_id\": \"B\", \"domain_a\": \"dA\", \"domain_b\": \"dB\", "
            "\"similarity\": 1.0, \"shared_patterns\": [\"semantic->semantic\"]}");
  std::lock_guard guard(graph->access_mutex());
  bool found = false;
  // The event does not give the id of the correlation node, so the node is found by its exact
  // content.
  for (const auto& node : graph->all_nodes()) {
    if (node->content ==
        "Cross-domain structural correlation: dA and dB share similar structure (similarity: 1.00). Shared "
        "patterns: semantic->semantic.") {
      found = true;
      EXPECT_DOUBLE_EQ(node->accessibility, 0.6);
      EXPECT_EQ(node->provenance.derived_from, (std::vector<std::string>{"A", "B"}));
      EXPECT_EQ(graph->get_edges_for_node(node->id).size(), 2u);
    }
  }
  EXPECT_TRUE(found);
}

// The cap ends the walk itself, so the match list holds two pairs as well and not the full six.
TEST_F(PhaseTwoTest, CapStopsThePairWalk) {
  structured({"A", "B", "C", "D"});
  auto agent = make_agent(Json{{"max_correlations_per_cycle", 2}});
  EXPECT_EQ(agent->_run_phase2_correlation(), 2);
  EXPECT_EQ(agent->_cycle_correlations.size(), 2u);
}

TEST_F(PhaseTwoTest, RepeatedCorrelationIsRefusedButStillFeedsPhaseThree) {
  structured({"A", "B"});
  // The memory an earlier cycle stored for the same pair.
  add(vorna::testing::make_node("earlier",
                                "Cross-domain structural correlation: dA and dB share similar structure (similarity: "
                                "1.00). Shared patterns: semantic->semantic."));
  // The text of the node above has to equal what phase 2 writes for this pair, similarity and
  // patterns included; a change of that wording would let the new node in and break this test.
  auto agent = make_agent(Json{{"enable_phase1", false}});
  agent->process();
  const auto stats = agent->get_abstraction_stats();
  EXPECT_EQ(stats.correlations_found, 0);
  // The pair is kept for phase 3 even though its node was refused. A known correlation can
  // therefore be reasoned about again in a later cycle, while the found counter and the event
  // stand for newly stored nodes.
  EXPECT_EQ(agent->_cycle_correlations.size(), 1u);
  EXPECT_EQ(stats.hypothesis_triggers_found, 1);
  EXPECT_TRUE(events_of(EventType::CROSS_DOMAIN_CORRELATION).empty());
  std::lock_guard guard(graph->access_mutex());
  EXPECT_EQ(graph->get_edges_for_node("A").size(), 2u);
}

TEST_F(PhaseTwoTest, FailingSecondEdgeKeepsTheNodeUncounted) {
  structured({"A"});
  auto agent = make_agent();
  // The node and its edge to A go in first, and the edge to the absent memory then fails. The
  // error is logged and the caller receives null, so nothing is counted for this pair.
  EXPECT_EQ(agent->_create_correlation_node(CrossDomainMatch("A", "gone", "dA", "dG", 0.8)), nullptr);
  EXPECT_EQ(messages_with(capture, "Failed to create correlation node: ").size(), 1u);
  std::lock_guard guard(graph->access_mutex());
  EXPECT_EQ(graph->get_edges_for_node("A").size(), 3u);  // its two own and the first correlation edge
}

// ---- Phase 3 and paths -------------------------------------------------------------------

class PhaseThreeTest : public PhaseTwoTest {
 protected:
  // Replaces the setup of the base class and prepares the two sources that match() names. The
  // embedder is needed for comparing outcomes; with its fallback, unknown texts all get the same
  // vector and so agree.
  void SetUp() override {
    structured({"A", "B"});
    attach_embedder();
  }
  // Made by hand and not by phase 2, so tests choose the patterns freely. It relies on A and B
  // being in the graph.
  CrossDomainMatch match(std::vector<std::string> patterns = {"semantic->semantic"}) {
    return CrossDomainMatch("A", "B", "dA", "dB", 0.9, std::move(patterns));
  }
};

// A setting of 8 still gives five calls, so five is the upper limit whatever the configuration
// says. Four patterns are passed in and the prompt names the first three.
TEST_F(PhaseThreeTest, PathCountFollowsTheSettingUpToFive) {
  for (const auto& [setting, calls] : std::vector<std::pair<int, std::size_t>>{{3, 3}, {8, 5}}) {
    SCOPED_TRACE(setting);
    provider = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < 5; ++i) provider->answer(path_answer("it grows", 0.8));
    auto agent = make_agent(Json{{"num_reasoning_paths", setting}});
    const auto paths = agent->_spawn_reasoning_paths(match({"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(paths.size(), calls);
    const auto recorded = provider->json_calls();
    ASSERT_EQ(recorded.size(), calls);
    EXPECT_EQ(recorded[2].options.extra, (Json{{"temperature", 0.7}}));
    EXPECT_EQ(recorded[0].options.system_prompt, std::string(HYPOTHESIS_SYSTEM_PROMPT));
    EXPECT_EQ(recorded[0].prompt,
              "Consider two concepts from different domains:\n\nDomain A (dA): Odalie walked to the lake, note A"
              "\nDomain B (dB): Odalie walked to the lake, note B\n\nThese share structural similarities: p1, p2, p3."
              "\n\nWhat would happen if we applied the principles/patterns from Domain A to Domain B?");
  }
}

// Two calls fit into the minute and the third is refused. The two answers already received are
// returned, and the skip is counted once although three paths were still to come.
TEST_F(PhaseThreeTest, RefusalBeforeTheThirdCallEndsTheTrigger) {
  for (int i = 0; i < 5; ++i) provider->answer(path_answer("it grows", 0.8));
  auto o = options();
  o.rate_limit_config = llm::RateLimitConfig{2, 0, 0, 0.0};
  auto agent = make_agent(std::move(o));
  EXPECT_EQ(agent->_spawn_reasoning_paths(match()).size(), 2u);
  EXPECT_EQ(provider->json_calls().size(), 2u);
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_skipped, 1);
}

TEST_F(PhaseThreeTest, RaisingSecondCallCostsOnlyItsPath) {
  provider->answer(path_answer("one", 0.8));
  provider->fail("model overloaded");
  for (int i = 0; i < 3; ++i) provider->answer(path_answer("more", 0.8));
  auto agent = make_agent();
  std::vector<std::int64_t> indices;
  for (const auto& path : agent->_spawn_reasoning_paths(match())) indices.push_back(path.path_index);
  // A path keeps the index of its call, so the failed one leaves a gap instead of shifting the
  // later ones.
  EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 2, 3, 4}));
  EXPECT_EQ(messages_with(capture, "Reasoning path 1 failed: model overloaded").size(), 1u);
  EXPECT_EQ(agent->get_abstraction_stats().llm_calls_made, 4);
}

TEST_F(PhaseThreeTest, MissingNodeOrEmptyOutcomeGivesNoPath) {
  provider->answer(reply(Json{{"has_prediction", true}, {"outcome", ""}}));
  provider->answer(reply(Json{{"has_prediction", false}, {"outcome", "x"}}));
  provider->answer(reply(Json{{"has_prediction", true}, {"outcome", "x"}, {"confidence", 1.7}}));
  auto agent = make_agent(Json{{"num_reasoning_paths", 3}});
  // A missing source is noticed before the first question, so none of the scripted answers is used
  // up and all three are left for the next call.
  EXPECT_TRUE(agent->_spawn_reasoning_paths(CrossDomainMatch("A", "gone", "dA", "dG", 0.9)).empty());
  EXPECT_TRUE(provider->json_calls().empty());
  const auto paths = agent->_spawn_reasoning_paths(match());
  ASSERT_EQ(paths.size(), 1u);
  // The value is passed on as the model gave it, outside 0 to 1. It is only refused later, when a
  // node is built from it.
  EXPECT_EQ(paths[0].confidence, 1.7);
  EXPECT_EQ(paths[0].reasoning, "");
  EXPECT_TRUE(messages_with(capture, "Reasoning path").empty());
}

TEST_F(PhaseThreeTest, InterferenceTable) {
  auto agent = make_agent();
  const std::vector<double> east = {1.0, 0.0};
  const std::vector<double> north_east = {0.70710678, 0.70710678};
  const std::vector<double> north = {0.0, 1.0};
  // A-B and B-C reach the threshold 0.85, A-C does not.
  auto chained = make_agent(Json{{"outcome_clustering_threshold", 0.85}});
  const auto chain = chained->_evaluate_interference({ReasoningPath(0, 0.3, "A", 0.9, "", east),
                                                      ReasoningPath(1, 0.5, "B", 0.7, "", north_east),
                                                      ReasoningPath(2, 0.7, "C", 0.2, "", north)});
  // On the mapped scale A-B and B-C are 0.8536 and A-C is 0.5. C is left out although it is close
  // to B, so closeness does not pass along a chain, and the dominant cluster is two of three.
  EXPECT_DOUBLE_EQ(chain.interference_ratio, 2.0 / 3.0);
  EXPECT_EQ(chain.destructive_paths, 1);
  EXPECT_EQ(chain.predicted_outcome, "A");
  // The mean over all three paths, (0.9 + 0.7 + 0.2) / 3, and not just over the two that agree,
  // which would be 0.8.
  EXPECT_DOUBLE_EQ(chain.overall_confidence, 0.6);

  std::vector<ReasoningPath> bare;
  // Paths without embeddings cannot be compared, so each stands alone and the ratio is 1/5. With
  // five clusters of equal size the first wins: the outcome is o0 although its confidence, 0.1, is
  // the lowest.
  for (int i = 0; i < 5; ++i) bare.emplace_back(i, 0.3, "o" + std::to_string(i), 0.1 * (i + 1), "");
  const auto apart = agent->_evaluate_interference(bare);
  EXPECT_DOUBLE_EQ(apart.interference_ratio, 0.2);
  EXPECT_EQ(apart.predicted_outcome, "o0");
  EXPECT_DOUBLE_EQ(apart.overall_confidence, 0.3);
  EXPECT_EQ(apart.constructive_paths + apart.destructive_paths, apart.total_paths);

  // No paths at all must give an empty result and not a division by zero.
  const auto none = agent->_evaluate_interference({});
  EXPECT_EQ(none.predicted_outcome, "");
  EXPECT_EQ(none.total_paths, 0);
}

TEST_F(PhaseThreeTest, LowRatioIsRejectedWithItsReason) {
  // The first two outcomes share a direction and the others are at right angles or opposite to it,
  // under the default clustering threshold of 0.8. Two of five agree, and 0.40 is below the
  // required 0.6 despite the high confidence of 0.9.
  embedder->table = {{"o0", {1.0, 0.0}}, {"o1", {1.0, 0.0}}, {"o2", {0.0, 1.0}}, {"o3", {-1.0, 0.0}},
                     {"o4", {0.0, -1.0}}};
  for (int i = 0; i < 5; ++i) provider->answer(path_answer("o" + std::to_string(i), 0.9));
  auto agent = make_agent();
  agent->_cycle_correlations.push_back(match());
  EXPECT_EQ(agent->_run_phase3_hypothesis(), 0);
  const auto rejected = events_of(EventType::HYPOTHESIS_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].data()["reason"], "Ratio 0.40 < 0.6");
  EXPECT_EQ(agent->get_abstraction_stats().hypotheses_rejected, 1);
}

TEST_F(PhaseThreeTest, AcceptedHypothesisBecomesANodeWithCausalEdges) {
  for (int i = 0; i < 5; ++i) provider->answer(path_answer("Recipes gain structure", 0.8));
  auto agent = make_agent();
  // Takes the place of phase 2, as phase 3 draws its triggers from this list.
  agent->_cycle_correlations.push_back(match({"p1", "p2", "p3"}));
  EXPECT_EQ(agent->_run_phase3_hypothesis(), 1);
  const auto generated = events_of(EventType::HYPOTHESIS_GENERATED);
  ASSERT_EQ(generated.size(), 1u);
  const std::string id = generated[0].data()["hypothesis_node_id"];
  std::lock_guard guard(graph->access_mutex());
  const auto node = graph->get_node(id);
  ASSERT_TRUE(node);
  // The content records the evidence as well as the claim: how many paths agreed and their mean
  // confidence to two places.
  EXPECT_EQ(node->content, "Hypothesis (dA -> dB): Recipes gain structure [QED: 5/5 paths agree, confidence 0.80]");
  EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::SPECULATION);
  EXPECT_EQ(node->provenance.derived_from, (std::vector<std::string>{"A", "B"}));
  const auto edges = graph->get_edges_for_node(id);
  ASSERT_EQ(edges.size(), 2u);
  for (const auto& edge : edges) EXPECT_EQ(edge->relationship.type, RelationshipType::CAUSAL);
}

TEST_F(PhaseThreeTest, EmitterGivesANodeNothingOrOneAlreadyInTheGraph) {
  struct Case {
    const char* label;
    int mode;  // 0: a fresh node, 1: nothing, 2: a node it already added
    std::int64_t created;
    bool warns;
  };
  // A node already in the graph is left as it is: no warning, and its
  // provenance is not stamped as if the agent had made it.
  for (const Case& c : std::vector<Case>{{"node", 0, 1, false}, {"nothing", 1, 0, false}, {"placed", 2, 0, false}}) {
    SCOPED_TRACE(c.label);
    provider = std::make_shared<ScriptedProvider>();
    for (int i = 0; i < 5; ++i) provider->answer(path_answer("Recipes gain structure", 0.8));
    std::vector<HypothesisPayload> seen;
    NodePtr placed;
    auto o = options();
    o.hypothesis_emitter = [&](const HypothesisPayload& payload) -> NodePtr {
      seen.push_back(payload);
      if (c.mode == 1) return nullptr;
      auto node = vorna::testing::make_node(std::string("host-") + c.label,
                                            std::string("host hypothesis, ") + c.label + ": " + payload.prediction);
      if (c.mode == 2) {
        // The emitter may lock the graph itself because the agent calls it with no graph mutex
        // held.
        std::lock_guard guard(graph->access_mutex());
        graph->add_node(node);
        placed = node;
      }
      return node;
    };
    auto agent = make_agent(std::move(o));
    capture.clear();
    agent->_cycle_correlations.push_back(match({}));
    EXPECT_EQ(agent->_run_phase3_hypothesis(), c.created);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rationale, "dA <-> dB: structural similarity");
    EXPECT_EQ(seen[0].source_node_ids, (std::vector<std::string>{"A", "B"}));
    // Present because the setup attached an embedder to the graph; the payload's field is
    // optional.
    EXPECT_TRUE(seen[0].content_embedding.has_value());
    EXPECT_EQ(!messages_with(capture, "Failed to create hypothesis node: ").empty(), c.warns);
    if (placed) {
      std::lock_guard guard(graph->access_mutex());
      EXPECT_TRUE(placed->provenance.derived_from.empty());
      EXPECT_NE(placed->provenance.derivation_method, core::DerivationMethod::ABSTRACTION);
      // For a node the host placed itself the agent adds no source edges either, so linking it is
      // left to the host.
      EXPECT_TRUE(graph->get_edges_for_node(placed->id).empty());
    }
  }
}

TEST_F(PhaseThreeTest, AnAnswerAboutASourceGoneMeanwhileIsRejected) {
  struct Case {
    const char* how;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"forget", "Source A is no longer in the graph"},
                                         {"retract", "Source A was retracted"},
                                         {"supersede", "Source A is historical"},
                                         {"quarantined", "Source A is quarantined"},
                                         {"contested", "Source A is contested"},
                                         {"decayed", "Source A is decayed"},
                                         {"pending", "Source A is pending"},
                                         {"contextual", "Source A is contextual"}}) {
    SCOPED_TRACE(c.how);
    graph = std::make_shared<core::MemoryGraph>();
    provider = std::make_shared<ScriptedProvider>();
    bus->clear_history();
    SetUp();
    // The successor that the supersede case needs. It exists in all cases, so the graphs differ
    // only in what happens to A.
    add(memory("A-next", {1.0F, 0.0F}, {"dA"}));
    boot_what_is_held();
    // Booting replaced the graph, and the embedder was attached to the one before it.
    attach_embedder();
    ASSERT_TRUE(paged->is_stub("A"));
    // The last of the five paths comes back after the host changed A.
    for (int i = 0; i < 4; ++i) provider->answer(path_answer("Recipes gain structure", 0.8));
    provider->steps.push_back([this, how = std::string(c.how)] {
      std::lock_guard guard(graph->access_mutex());
      if (how == "forget") graph->forget("A");
      if (how == "retract") graph->transition_node_state("A", NodeState::RETRACTED);
      if (how == "supersede") {
        EXPECT_TRUE(graph->supersede("A", "A-next"));
      }
      if (const auto state = parse<NodeState>(how)) graph->transition_node_state("A", *state);
      return path_answer("Recipes gain structure", 0.8);
    });
    auto agent = make_agent();
    agent->_cycle_correlations.push_back(match());
    const std::size_t before = graph->node_count();
    EXPECT_EQ(agent->_run_phase3_hypothesis(), 0);
    EXPECT_TRUE(events_of(EventType::HYPOTHESIS_GENERATED).empty());
    const auto rejected = events_of(EventType::HYPOTHESIS_REJECTED);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].data()["reason"], c.reason);
    EXPECT_EQ(agent->get_abstraction_stats().hypotheses_rejected, 1);
    // Not an equality, because forgetting A leaves one node fewer than before.
    EXPECT_LE(graph->node_count(), before);
  }
}

// The mean of 1.7 clears the minimum confidence, and the full agreement clears the ratio. The bad
// value stops at the building of the node, which costs this hypothesis and a warning but does not
// end the phase with an exception.
TEST_F(PhaseThreeTest, PathConfidenceAboveOneDropsTheHypothesisWithAWarning) {
  for (int i = 0; i < 5; ++i) provider->answer(path_answer("Recipes gain structure", 1.7));
  auto agent = make_agent();
  agent->_cycle_correlations.push_back(match());
  EXPECT_EQ(agent->_run_phase3_hypothesis(), 0);
  EXPECT_EQ(messages_with(capture, "Failed to create hypothesis node: ").size(), 1u);
  EXPECT_TRUE(events_of(EventType::HYPOTHESIS_GENERATED).empty());
}

// ---- Threads ------------------------------------------------------------------------------

TEST_F(AbstractionTest, CycleRunsBesideAHostThreadChangingTheGraph) {
  for (int i = 0; i < 6; ++i) add(memory("m" + std::to_string(i), {1.0F, 0.0F}, {"d" + std::to_string(i % 2)}));
  for (int i = 0; i < 6; ++i) link("e" + std::to_string(i), "m" + std::to_string(i), "m" + std::to_string((i + 1) % 6));
  // A default answer is used because the number of calls depends on how many memories the host
  // thread gets in, so a script of fixed length would not fit.
  provider->set_default_answer(proposal(0.9));
  auto agent = make_agent();
  std::atomic<bool> done{false};
  std::thread host([&] {
    int n = 0;
    while (!done.load()) {
      {
        // The guard covers the change to the graph alone. The counters are then read without it,
        // in parallel with the cycle, which the atomics allow.
        std::lock_guard guard(graph->access_mutex());
        graph->add_node(memory("host" + std::to_string(n++)));
      }
      (void)agent->get_abstraction_stats();
    }
  });
  for (int i = 0; i < 3; ++i) agent->process();
  // Must come before join: the host loop ends only when it sees this flag.
  done = true;
  host.join();
  // How the two threads interleave differs from run to run, so the number of completed cycles is
  // the one result that can be fixed here.
  EXPECT_EQ(agent->get_abstraction_stats().cycles_completed, 3);
}

}  // namespace
}  // namespace vorna::agents
