#include "vorna/agents/synthesis_agent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graph_fixtures.h"
#include "vorna/agents/demand_paged_test_support.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/base/time.h"
#include "vorna/core/change_tracker.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"
#include "vorna/embeddings/providers.h"
#include "vorna/embeddings/service.h"
#include "vorna/events/bus.h"
#include "vorna/llm/batch_types.h"
#include "vorna/llm/fake_provider_for_tests.h"

namespace vorna::agents {
namespace {

using core::RelationshipType;
using events::EventType;
using llm::LLMResponse;
using llm::RecordingProvider;
using NodePtr = std::shared_ptr<core::MemoryNode>;

// The default token counts add up to 150, the figure the answer table expects in the rate limiter
// after one call. Changing either default breaks that check.
LLMResponse reply(Json data, bool success = true, std::optional<std::string> error = std::nullopt,
                  std::int64_t input_tokens = 100, std::int64_t output_tokens = 50) {
  LLMResponse response("");
  response.data = std::move(data);
  response.success = success;
  response.error = std::move(error);
  response.input_tokens = input_tokens;
  response.output_tokens = output_tokens;
  return response;
}

// Confidence is a Json and not a double so that rows can pass a text such as "0.9" or a null, as a
// model might. The default synthesis text is shared by several tests, and the concurrency test
// counts nodes by exactly this text.
Json answer(Json confidence, std::string synthesis = "Sleep helps memory") {
  return Json{{"can_synthesize", true}, {"synthesis", synthesis}, {"confidence", std::move(confidence)}};
}

// A 2-d unit vector whose [0, 1] similarity to (1, 0) is `similarity`.
// The bounds 0.35 and 0.85 come out exactly (cosines -3/10 and 7/10).
std::vector<float> at_similarity(double similarity) {
  // The four whole numbers have squares summing to 100, so the norm is exactly 10 and no component
  // is rounded when stored as a float. The first component over the norm gives cosine -0.3, and
  // (-0.3 + 1) / 2 = 0.35. The general formula below would round, and a bound tested for equality
  // could then fall on the wrong side.
  if (similarity == 0.35) return {-3.0f, 9.0f, 3.0f, 1.0f};
  if (similarity == 0.85) return {7.0f, 7.0f, 1.0f, 1.0f};
  // Inverts similarity = (cosine + 1) / 2. For 0.6 the cosine is 0.2 and the second component is
  // sqrt(0.96), about 0.98; for 1.0 the result is the first axis itself. The max keeps a tiny
  // negative rounding error from reaching sqrt and turning the embedding into NaN.
  const double cosine = 2.0 * similarity - 1.0;
  return {static_cast<float>(cosine), static_cast<float>(std::sqrt(std::max(0.0, 1.0 - cosine * cosine))), 0.0f, 0.0f};
}

// Texts embedded by a table; unknown texts embed as (0, 0, 0, 1); "fail"
// throws.
class TableEmbedder {
 public:
  // Entries are matched by the exact text. A text without an entry lands on the fourth axis, at
  // similarity 0.5 to the vectors from the general formula and 0.55 to the one built for 0.85, so
  // it stays under the default novelty threshold of 0.85.
  std::unordered_map<std::string, std::vector<double>> table;
  int dimension() const { return 4; }
  std::string model_name() const { return "table"; }
  embeddings::Embedding embed(const std::string& text) const {
    if (text == "fail") throw std::runtime_error("embedder down");
    const auto found = table.find(text);
    return found == table.end() ? embeddings::Embedding{0.0, 0.0, 0.0, 1.0} : found->second;
  }
  // Goes through embed for each text, so a single "fail" makes the whole batch throw and no
  // partial result comes back.
  std::vector<embeddings::Embedding> embed_batch(const std::vector<std::string>& texts) const {
    std::vector<embeddings::Embedding> out;
    for (const auto& text : texts) out.push_back(embed(text));
    return out;
  }
};

// Accepts batches without answering them: a test holds the callbacks and decides when, from which
// thread and how often each one fires. Requests and callbacks are appended together, so the same
// index refers to one submission. The vectors have no lock, so submissions must come from one
// thread at a time.
class BatchProvider : public RecordingProvider, public llm::BatchSubmitter {
 public:
  std::vector<llm::BatchRequest> requests;
  std::vector<llm::BatchCallback> callbacks;
  bool fire_inside = false;
  std::shared_ptr<llm::BatchTicket> inside_ticket;

  std::shared_ptr<llm::BatchTicket> submit_batch(const llm::BatchRequest& request,
                                                 llm::BatchCallback callback) override {
    requests.push_back(request);
    callbacks.push_back(callback);
    auto ticket = std::make_shared<llm::BatchTicket>(request.custom_id);
    // Delivers the result before submit_batch has returned, the earliest moment a callback can
    // arrive. The agent must not lose a result that comes before it has the ticket in hand.
    if (fire_inside && inside_ticket) callback(inside_ticket);
    return ticket;
  }
};

// Tickets made here carry the id "x" whatever request they answer. Results therefore have to be
// matched by the key bound into the callback and not by the ticket's own id.
std::shared_ptr<llm::BatchTicket> done_ticket(const std::string& content) {
  auto ticket = std::make_shared<llm::BatchTicket>("x");
  ticket->complete(llm::BatchStatus::COMPLETED, LLMResponse(content), std::nullopt);
  return ticket;
}

// Records a product before giving its verdict, so products also holds those that were refused. Set
// accept to false to act as a full queue.
class RecordingQueue : public ReviewQueue {
 public:
  bool accept = true;
  std::vector<std::shared_ptr<WorkProduct>> products;
  bool submit(std::shared_ptr<WorkProduct> product) override {
    products.push_back(std::move(product));
    return accept;
  }
};

// Lets the base record the call and then raises from inside it, as a provider does when the
// failure is an exception and not an unsuccessful response. The thrower must be set: calling an
// empty std::function throws std::bad_function_call, which would hide the intended error.
class ThrowingProvider : public RecordingProvider {
 public:
  std::function<void()> thrower;
  LLMResponse complete_json(const std::string& prompt, const llm::CompleteJsonOptions& options) override {
    RecordingProvider::complete_json(prompt, options);
    thrower();
    return reply(Json::object());
  }
};

// The using declarations make protected members of the agent callable from tests, and the last one
// inherits its constructors. The pair memories and counters are private in the base and stay out
// of reach here, so tests read those through the public accessors.
class Peer : public SynthesisAgent {
 public:
  using SynthesisAgent::_attempt_synthesis;
  using SynthesisAgent::_attempt_synthesis_batched;
  using SynthesisAgent::_calculate_similarity;
  using SynthesisAgent::_can_batch;
  using SynthesisAgent::_collect_batch_results;
  using SynthesisAgent::_compose_candidate_assessment;
  using SynthesisAgent::_create_synthesis_prompt;
  using SynthesisAgent::_create_synthesized_node;
  using SynthesisAgent::_cycle_dirty_ids;
  using SynthesisAgent::_cycle_is_incremental;
  using SynthesisAgent::_get_candidate_pairs;
  using SynthesisAgent::_get_edge_strength;
  using SynthesisAgent::_get_eligible_nodes;
  using SynthesisAgent::_is_duplicate;
  using SynthesisAgent::_is_llm_available;
  using SynthesisAgent::_last_failure_is_llm_error;
  using SynthesisAgent::_on_conversation_node_created;
  using SynthesisAgent::_process_llm_response;
  using SynthesisAgent::_reject_synthesis;
  using SynthesisAgent::_sanitize_for_logging;
  using SynthesisAgent::_should_continue_synthesizing;
  using SynthesisAgent::SynthesisAgent;
};

// Common ground for the tests: one clock, bus, graph and provider, plus a log capture. GoogleTest
// builds a new fixture object for each test, but blocks and rows within a test share it, which is
// why they use distinct ids, clear the history or replace a member. The helpers read the members
// when called, so a test that swaps graph or provider must do so before it builds the agent.
class SynthesisTest : public ::testing::Test {
 protected:
  FakeClock clock;
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>(1, true);
  std::shared_ptr<core::MemoryGraph> graph = std::make_shared<core::MemoryGraph>();
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  LogCapture capture;

  // Debug lines must reach the capture, because tests assert on messages as well as events. The
  // logger is fetched by name and outlives the fixture, so TearDown puts the level back to info
  // for the tests that follow.
  void SetUp() override { get_logger("vorna.events.synthesis_agent")->set_level(spdlog::level::debug); }
  void TearDown() override { get_logger("vorna.events.synthesis_agent")->set_level(spdlog::level::info); }

  // The agent keeps a pointer to the fixture's clock, so an agent built from these settings must
  // not outlive the fixture. Time then moves just when a test advances it, which makes cooldowns
  // and trigger intervals exact.
  SynthesisSettings settings() {
    SynthesisSettings s;
    s.llm_provider = provider;
    s.clock = &clock;
    return s;
  }
  std::shared_ptr<Peer> make(SynthesisSettings s) { return std::make_shared<Peer>(graph, bus, std::move(s)); }
  std::shared_ptr<Peer> make() { return make(settings()); }

  // An eligible node with an embedding at `similarity` to (1, 0).
  NodePtr add(const std::string& id, double similarity = 1.0, double confidence = 0.8,
              std::vector<std::string> domains = {}) {
    // The defaults give a node that passes the eligibility check: confidence 0.8 against a minimum
    // of 0.7, classified FACT, with an embedding. The graph holds the same object that is
    // returned, so a test can alter the node afterwards and the agent sees the change. Ids must be
    // new to the graph, or the expectation on add_node fails.
    auto node = testing::make_node(id, std::nullopt, core::NodeState::ACTIVE, std::move(domains));
    node->epistemic.confidence = confidence;
    node->epistemic.classification = core::EpistemicClassification::FACT;
    node->content_embedding = at_similarity(similarity);
    std::lock_guard guard(graph->access_mutex());
    EXPECT_TRUE(graph->add_node(node));
    return node;
  }
  void link(const std::string& a, const std::string& b, RelationshipType type = RelationshipType::SEMANTIC,
            double weight = 0.5) {
    std::lock_guard guard(graph->access_mutex());
    // The running number keeps edge ids unique even between the same two nodes. In the candidate
    // test the two hub-temporal edges follow four others and become "hub-temporal-4" and
    // "hub-temporal-5", so both can exist side by side.
    graph->add_edge(testing::make_edge(a + "-" + b + "-" + std::to_string(edge_count++), a, b, type, weight));
  }
  std::vector<events::Event> history(EventType type) { return bus->get_history(type); }
  std::shared_ptr<embeddings::EmbeddingService> attach_service(std::shared_ptr<TableEmbedder> embedder) {
    auto service = std::make_shared<embeddings::EmbeddingService>(embeddings::EmbeddingProvider(embedder));
    // Until this is called the graph has no embedding service, and the duplicate check then
    // answers false for lack of anything to compare with.
    graph->set_embedding_service(service);
    return service;
  }
  int edge_count = 0;
};

// ---- Construction and prompts
// -----------------------------------------------------

TEST_F(SynthesisTest, ConstructionDefaults) {
  SynthesisSettings s;
  // Uses bare settings and not the fixture's helper, so the values checked here are the real
  // defaults, including the absent provider that repr shows as llm=no.
  auto agent = std::make_shared<Peer>(graph, bus, s);
  EXPECT_EQ(agent->name, "synthesis");
  EXPECT_EQ(agent->repr(), "SynthesisAgent(running=False, llm=no, max_syntheses=5)");
  const llm::RateLimitConfig config = agent->rate_limiter.config();
  EXPECT_EQ(config.max_calls_per_minute, 10);
  EXPECT_EQ(config.max_tokens_per_minute, 20000);
  EXPECT_EQ(config.max_tokens_per_hour, 200000);
  EXPECT_DOUBLE_EQ(config.max_cost_per_hour, 1.0);
  EXPECT_EQ(agent->syntheses_created() + agent->syntheses_rejected() + agent->llm_calls_made(), 0);
  EXPECT_TRUE(agent->synthesized_pairs().empty());
  EXPECT_FALSE(agent->_last_failure_is_llm_error);
  // Both orders give one key with the smaller id first. The pair memories depend on this: a pair
  // rejected as (b, a) must also be found when it is offered as (a, b).
  EXPECT_EQ(SynthesisAgent::pair_key("beta", "alpha"), SynthesisAgent::pair_key("alpha", "beta"));
  EXPECT_EQ(SynthesisAgent::pair_key("beta", "alpha").first, "alpha");
  EXPECT_THROW(Peer(nullptr, bus), InvalidValueError);

  const Json stats = agent->get_synthesis_stats();
  std::vector<std::string> keys;
  // Collects the keys in iteration order and compares them as a sequence. The expected list is not
  // alphabetical, so the test also fixes the order in which the statistics are written, and a new
  // statistic has to be added at the matching place.
  for (const auto& [key, value] : stats.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "nodes_scanned", "pairs_considered", "syntheses_created", "syntheses_rejected", "llm_calls_made",
                      "llm_calls_skipped", "min_source_confidence", "max_syntheses_per_cycle", "novelty_threshold",
                      "rate_limit_status", "learning_rate", "current_volume", "target_volume", "diminishing_returns",
                      "attention_focused_eligible", "has_attention_allocator"}));
  EXPECT_EQ(stats["target_volume"], 0.6);
  EXPECT_EQ(stats["has_attention_allocator"], false);
}

TEST_F(SynthesisTest, SystemPromptsAndUserPrompt) {
  const std::string prompt(synthesis::SYNTHESIS_SYSTEM_PROMPT);
  // 77 line feeds separate 78 lines, and the next check makes sure none trails. The batch prompt
  // below is this text plus a suffix that begins with its own blank line, so a trailing line feed
  // would shift the join.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 77);  // 78 lines
  EXPECT_NE(prompt.back(), '\n');
  EXPECT_TRUE(
      prompt.starts_with("You are a knowledge synthesis agent for a "
                         "cognitive memory system.\n\n"));
  EXPECT_NE(prompt.find("A \u2192 B \u2192 Conclusion."), std::string::npos);
  EXPECT_NE(prompt.find("(A \u2227 B \u2192 C)"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Help us distinguish high-confidence from low-confidence results."));
  EXPECT_EQ(synthesis::batch_system_prompt(), prompt +
                                                  "\n\nIMPORTANT: Respond with valid JSON only. No "
                                                  "markdown, no explanation.");

  auto agent = make();
  // These two nodes are never added to the graph, so the prompt has to come from the nodes alone.
  // The line break in the first content must appear unescaped inside the quotes, and confidences
  // are written with two decimals: 1.0 as 1.00 and 0.333 as 0.33.
  auto a = testing::make_node("a", "line one\nline two");
  auto b = testing::make_node("b", "other");
  a->epistemic.confidence = 1.0;
  b->epistemic.confidence = 0.333;
  EXPECT_EQ(agent->_create_synthesis_prompt(*a, *b),
            "Knowledge A (confidence: 1.00):\n\"line one\nline two\"\n\nKnowledge B "
            "(confidence: 0.33):\n\"other\"\n\n"
            "Can you derive a new, meaningful insight from combining these two "
            "pieces of knowledge?\n"
            "If so, what is it? If not, explain why no synthesis is warranted.");
}

// ---- Answers
// ------------------------------------------------------------------------

TEST_F(SynthesisTest, AnswerTable) {
  // Two results are tested apart: the reason given for the rejection, and whether the failure
  // counts as an unreachable model. The second flag matters to a cycle, which stops after three
  // such errors in a row, while an ordinary refusal lets it go on.
  struct Row {
    std::string name;
    LLMResponse response;
    std::optional<std::string> reason;  // none: a node is created
    bool llm_error;
  };
  // The error texts decide the flag. "TIMED OUT" counts although it is in capitals, whereas "404
  // Not Found" counts and "model not found" does not, so that phrase depends on its case. The
  // minimum confidence of 0.4 is inclusive, and the comparison uses the unrounded value: 0.399 is
  // refused although the message prints it as 0.40.
  std::vector<Row> rows = {
      {"failed", reply(Json::object(), false, "Cannot connect to host"), "LLM call failed: Cannot connect to host",
       true},
      {"empty data", reply(Json::object()), "LLM call failed: No data returned", false},
      {"timed out caps", reply(Json::object(), false, "request TIMED OUT"), "LLM call failed: request TIMED OUT", true},
      {"not found lower", reply(Json::object(), false, "model not found"), "LLM call failed: model not found", false},
      {"Not Found", reply(Json::object(), false, "404 Not Found"), "LLM call failed: 404 Not Found", true},
      {"declined", reply(Json{{"can_synthesize", false}}), "No synthesis warranted", false},
      {"declined with reasons", reply(Json{{"can_synthesize", false}, {"reasoning", "unrelated"}}), "unrelated", false},
      {"text confidence", reply(answer("0.9")), std::nullopt, false},
      {"null confidence", reply(answer(nullptr)), "float() argument must be a string or a real number, not 'NoneType'",
       false},
      {"empty synthesis", reply(answer(0.9, "")), "Empty synthesis content", false},
      {"equal to minimum", reply(answer(0.4, "Low but fine")), std::nullopt, false},
      {"just below", reply(answer(0.399)), "Confidence too low: 0.40", false},
      // A synthesis that is not text is refused, never stored as its JSON.
      {"number synthesis", reply(Json{{"can_synthesize", true}, {"synthesis", 42}, {"confidence", 0.9}}),
       "content: Input should be a valid string, got 42", false},
      {"map synthesis", reply(Json{{"can_synthesize", true}, {"synthesis", {{"k", "v"}}}, {"confidence", 0.9}}),
       "content: Input should be a valid string, got {'k': 'v'}", false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    bus->clear_history();
    // A new agent for each row starts with zero counters and an unused rate limiter, which lets
    // the checks below use fixed numbers. The graph is shared between rows, hence the row name in
    // the node ids.
    auto agent = make();
    auto a = add("a-" + row.name);
    auto b = add("b-" + row.name);
    provider->answer_with(row.response);
    const NodePtr node = agent->_attempt_synthesis(a, b);
    EXPECT_EQ(agent->llm_calls_made(), 1);
    // 100 input and 50 output tokens are charged in all rows, the failed ones too: a response that
    // came back has been paid for whether or not it was usable.
    EXPECT_EQ(agent->rate_limiter.get_status().tokens_this_minute, 150);
    EXPECT_EQ(agent->_last_failure_is_llm_error, row.llm_error);
    if (row.reason) {
      EXPECT_EQ(node, nullptr);
      const auto rejected = history(EventType::SYNTHESIS_REJECTED);
      ASSERT_EQ(rejected.size(), 1u);
      EXPECT_EQ(rejected[0].data()["reason"], *row.reason);
      // The event lists the sources in the order they were passed, while the memory of rejected
      // pairs is looked up with the sorted key.
      EXPECT_EQ(rejected[0].data()["source_ids"], Json::array({a->id, b->id}));
      EXPECT_EQ(agent->rejected_pairs().count(SynthesisAgent::pair_key(a->id, b->id)), 1u);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_TRUE(agent->rejected_pairs().empty());
    }
  }
  const auto calls = provider->json_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].options.system_prompt, std::string(synthesis::SYNTHESIS_SYSTEM_PROMPT));
  // Compares the whole map of extra options, so adding another one fails here as surely as
  // changing the temperature.
  EXPECT_EQ(calls[0].options.extra, (Json{{"temperature", 0.5}}));
}

TEST_F(SynthesisTest, TextConfidenceMakesAnInferenceNode) {
  auto agent = make();
  auto a = add("a");
  auto b = add("b");
  provider->answer_with(reply(answer("0.9")));
  const NodePtr node = agent->_attempt_synthesis(a, b);
  ASSERT_NE(node, nullptr);
  EXPECT_DOUBLE_EQ(node->epistemic.confidence, 0.9);
  // A derived memory is an assumption even when the model is 0.9 sure. The eligibility check
  // accepts assumptions, so such a node is not barred by its class from becoming a source later.
  EXPECT_EQ(node->epistemic.classification, core::EpistemicClassification::ASSUMPTION);
  const auto made = history(EventType::KNOWLEDGE_SYNTHESIZED);
  ASSERT_EQ(made.size(), 1u);
  // The answer has neither a type nor reasoning; these are the values that stand in for them.
  EXPECT_EQ(made[0].data()["synthesis_type"], "inference");
  EXPECT_EQ(made[0].data()["reasoning"], "");
  EXPECT_FALSE(capture.contains("Sleep helps memory"));  // content stays out of the log
}

TEST_F(SynthesisTest, FailuresRaisedByTheProvider) {
  // std::system_error derives from std::runtime_error, yet the two must be told apart: a refused
  // connection counts as an unreachable model, a plain runtime_error does not. A handler that
  // catches the base class first would merge the two cases.
  struct Row {
    std::string name;
    std::function<void()> thrower;
    bool llm_error;
  };
  const std::vector<Row> rows = {
      {"transport", [] { throw llm::LLMTransportError(llm::LLMTransportKind::TIMEOUT, "slow"); }, true},
      {"system error", [] { throw std::system_error(std::make_error_code(std::errc::connection_refused)); }, true},
      {"ordinary", [] { throw std::runtime_error("bad request"); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto throwing = std::make_shared<ThrowingProvider>();
    throwing->thrower = row.thrower;
    SynthesisSettings s = settings();
    s.llm_provider = throwing;
    auto agent = make(s);
    auto a = add("a-" + row.name);
    auto b = add("b-" + row.name);
    EXPECT_EQ(agent->_attempt_synthesis(a, b), nullptr);
    EXPECT_EQ(agent->_last_failure_is_llm_error, row.llm_error);
    // The call counter moves only once a call has returned. A throwing call leaves it at 0 but
    // still rejects the pair, in contrast to an unsuccessful response, which counts as a call
    // made.
    EXPECT_EQ(agent->llm_calls_made(), 0);
    EXPECT_EQ(agent->syntheses_rejected(), 1);
    EXPECT_TRUE(capture.contains("Synthesis failed for "));
  }
  // A list as the answer fails in the handling: rejected, not unreachable.
  auto agent = make();
  auto a = add("la");
  auto b = add("lb");
  // The response is successful but its data is a list, so reading named fields from it fails. That
  // is a fault of the answer and not of the connection, and it must not push the cycle towards its
  // stop after three connection errors.
  provider->answer_with(reply(Json::array({1, 2})));
  EXPECT_EQ(agent->_attempt_synthesis(a, b), nullptr);
  EXPECT_FALSE(agent->_last_failure_is_llm_error);
  EXPECT_EQ(agent->syntheses_rejected(), 1);
}

TEST_F(SynthesisTest, RejectionSanitisesAndLogsNoContent) {
  auto agent = make();
  auto a = add("private-node-1", 1.0, 0.8, {"Private-Notes"});
  auto b = add("b");
  {
    std::lock_guard guard(graph->access_mutex());
    b->content = std::string(100, 'x');
  }
  // A node in a private domain is shown by the first 8 characters of its id and none of its
  // content. Other nodes show at most 60 characters of content, and one without content falls back
  // to 8 characters of the id, "emptycon" here.
  EXPECT_EQ(agent->_sanitize_for_logging(*a), "[conversation:private-]");
  EXPECT_EQ(agent->_sanitize_for_logging(*b), std::string(60, 'x'));
  auto empty = testing::make_node("emptycontent", "");
  EXPECT_EQ(agent->_sanitize_for_logging(*empty), "emptycon");

  // The same pair is rejected in both orders, ten seconds apart. The counter reaches 2, but one
  // entry remains under the sorted key and carries the later time, so a repeated rejection starts
  // the cooldown afresh.
  agent->_reject_synthesis(b, a, "why not");
  clock.advance(10);
  agent->_reject_synthesis(a, b, "the model's own words", true);
  EXPECT_EQ(agent->syntheses_rejected(), 2);
  const auto rejected = agent->rejected_pairs();
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected.begin()->second, clock.now());
  const auto events = history(EventType::SYNTHESIS_REJECTED);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data()["source_ids"], Json::array({"b", "private-node-1"}));
  // The event carries the shortened content, whereas the log line names the sources by 8
  // characters of their ids. The two checks on the capture below hold this line: neither the
  // node's text nor the model's own reasoning, 21 characters long here, may appear in the log.
  EXPECT_EQ(events[0].data()["source_a_content"], std::string(60, 'x'));
  EXPECT_TRUE(capture.contains("Synthesis rejected: why not | sources: b + private-"));
  EXPECT_TRUE(
      capture.contains("Synthesis rejected: model reasoning (21 chars) "
                       "| sources: private- + b"));
  EXPECT_FALSE(capture.contains("xxxxxxxx"));
  EXPECT_FALSE(capture.contains("own words"));
}

// ---- Score and pairs
// -----------------------------------------------------------------

TEST_F(SynthesisTest, AssessmentWorkedExamples) {
  auto agent = make();
  auto a = add("a", 1.0, 0.8);
  auto b = add("b", 0.6, 0.9);
  a->accessibility = 0.5;
  b->accessibility = 0.7;
  b->epistemic.source = core::SourceType::EXTERNAL;
  // The edge is TEMPORAL, a type the candidate scan does not take, so this example tests the score
  // on its own, for a pair the scan would never hand over.
  link("a", "b", RelationshipType::TEMPORAL, 0.5);
  {
    // The similarity of the two embeddings is 0.6 up to float rounding.
    EXPECT_NEAR(agent->_compose_candidate_assessment(*a, *b), 0.82, 1e-6);
  }
  auto c = add("c", 1.0, 0.7);
  auto d = add("d", 0.7, 0.7);
  c->accessibility = 0.3;
  d->accessibility = 0.3;
  EXPECT_NEAR(agent->_compose_candidate_assessment(*c, *d), 0.555, 1e-6);
  // c and d have no edge between them. The strength then falls back to the middle value 0.5, and
  // the score above already includes it.
  EXPECT_DOUBLE_EQ(agent->_get_edge_strength("c", "d"), 0.5);
  // The cosine is mapped from [-1, 1] to [0, 1]: opposite vectors give 0 and orthogonal ones 0.5.
  // Thresholds elsewhere are on this scale, so 0.35 stands for a cosine of -0.3.
  EXPECT_DOUBLE_EQ(Peer::_calculate_similarity({1.0f, 0.0f}, {-1.0f, 0.0f}), 0.0);
  EXPECT_DOUBLE_EQ(Peer::_calculate_similarity({1.0f, 0.0f}, {0.0f, 1.0f}), 0.5);
}

TEST_F(SynthesisTest, EligibilityTable) {
  auto agent = make();
  // Each row changes an otherwise eligible node in the respect it names, so a failure points at
  // one rule. Both minimums are inclusive: confidence 0.7 and accessibility 0.3 pass, 0.69 and
  // 0.29 do not.
  struct Row {
    std::string id;
    std::function<void(core::MemoryNode&)> change;
    bool eligible;
  };
  const std::vector<Row> rows = {
      {"plain", [](core::MemoryNode&) {}, true},
      {"at bounds",
       [](core::MemoryNode& n) {
         n.epistemic.confidence = 0.7;
         n.accessibility = 0.3;
       },
       true},
      {"low confidence", [](core::MemoryNode& n) { n.epistemic.confidence = 0.69; }, false},
      {"low access", [](core::MemoryNode& n) { n.accessibility = 0.29; }, false},
      {"no embedding", [](core::MemoryNode& n) { n.content_embedding.reset(); }, false},
      {"speculation",
       [](core::MemoryNode& n) { n.epistemic.classification = core::EpistemicClassification::SPECULATION; }, false},
      {"pending", [](core::MemoryNode& n) { n.epistemic.classification = core::EpistemicClassification::PENDING; },
       false},
      {"assumption",
       [](core::MemoryNode& n) { n.epistemic.classification = core::EpistemicClassification::ASSUMPTION; }, true},
      {"historical", [](core::MemoryNode& n) { n.state = core::NodeState::HISTORICAL; }, false},
  };
  // The change is applied after the node has joined the graph, through the shared object. No other
  // thread is running, so the graph mutex is not taken.
  for (const auto& row : rows) row.change(*add(row.id));
  std::set<std::string> got;
  for (const auto& node : agent->_get_eligible_nodes()) got.insert(node->id);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(got.contains(row.id), row.eligible);
  }
  // The counter records the nodes that passed, three of the nine rows, and not the number of nodes
  // looked at.
  EXPECT_EQ(agent->nodes_scanned(), static_cast<std::int64_t>(got.size()));
}

TEST_F(SynthesisTest, CandidateBoundsTypesAndCooldown) {
  auto agent = make();
  add("hub", 1.0);
  // The four values bracket both bounds of the similarity window. 0.35 and 0.85 are built without
  // rounding, so they test that the bounds themselves are inside.
  const std::vector<std::pair<std::string, double>> neighbours = {
      {"s035", 0.35}, {"s085", 0.85}, {"s034", 0.34}, {"s086", 0.86}};
  for (const auto& [id, sim] : neighbours) {
    add(id, sim);
    link("hub", id);
  }
  // TEMPORAL first, then SEMANTIC between the same nodes: the first decides.
  add("temporal", 0.6);
  // This neighbour's similarity of 0.6 is well within the window, so its edge type alone can
  // exclude it. The SEMANTIC edge added second must not bring the pair back.
  link("hub", "temporal", RelationshipType::TEMPORAL);
  link("hub", "temporal", RelationshipType::SEMANTIC);
  const auto pairs = agent->_get_candidate_pairs();
  std::set<std::string> others;
  // The order within a pair is left open, so this takes whichever side is not the hub.
  for (const auto& [a, b] : pairs) others.insert(a->id == "hub" ? b->id : a->id);
  EXPECT_TRUE(others.contains("s035"));
  EXPECT_TRUE(others.contains("s085"));
  EXPECT_FALSE(others.contains("s034"));
  EXPECT_FALSE(others.contains("s086"));
  EXPECT_FALSE(others.contains("temporal"));
  EXPECT_EQ(agent->pairs_considered(), static_cast<std::int64_t>(pairs.size()));
  // The two are s034 and s086. The temporal pair is turned away because of its edge and does not
  // enter this count.
  EXPECT_TRUE(capture.contains("2 rejected by similarity (range 0.35-0.85)"));

  // Cooldown: 23 h skips and keeps the entry, 24 h offers and deletes it.
  auto hub = graph->get_node("hub");
  auto s035 = graph->get_node("s035");
  // Starts the cooldown for one of the offered pairs. At 23 hours the scan returns one pair fewer;
  // after one more hour the age equals the 24-hour limit and the pair is offered again, so the
  // cooldown ends at the limit and not after it. The scan itself removes the expired entry.
  agent->_reject_synthesis(hub, s035, "no");
  clock.advance(23 * 3600);
  auto again = agent->_get_candidate_pairs();
  EXPECT_EQ(again.size(), pairs.size() - 1);
  EXPECT_EQ(agent->rejected_pairs().size(), 1u);
  clock.advance(3600);
  again = agent->_get_candidate_pairs();
  EXPECT_EQ(again.size(), pairs.size());
  EXPECT_TRUE(agent->rejected_pairs().empty());
}

TEST_F(SynthesisTest, SampleSizeCapsPairs) {
  // Five pairs qualify in each round. A size of 3 cuts them to three, and 0 yields none: zero is a
  // real limit and does not mean unlimited. The graph is replaced in each round because the same
  // node ids are added again.
  for (std::int64_t size : {3, 0}) {
    SCOPED_TRACE(size);
    graph = std::make_shared<core::MemoryGraph>();
    SynthesisSettings s = settings();
    s.sample_size = size;
    auto agent = make(s);
    add("first", 1.0);
    for (int i = 0; i < 5; ++i) {
      add("n" + std::to_string(i), 0.6);
      link("first", "n" + std::to_string(i));
    }
    const auto pairs = agent->_get_candidate_pairs();
    EXPECT_EQ(pairs.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(agent->pairs_considered(), size);
  }
}

// ---- Duplicates
// -----------------------------------------------------------------------

TEST_F(SynthesisTest, DuplicateCheck) {
  auto agent = make();
  EXPECT_FALSE(agent->_is_duplicate("anything", {}));  // no service
  auto embedder = std::make_shared<TableEmbedder>();
  embedder->table["same"] = {1.0, 0.0, 0.0, 0.0};
  attach_service(embedder);
  add("source", 1.0);
  add("other", 0.85);
  // The node named "source" matches perfectly but is excluded, as the sources of an insight are
  // expected to resemble it. What remains is "other" at exactly 0.85, so reaching the threshold is
  // enough to be a duplicate. With both excluded, nothing is left to match.
  EXPECT_TRUE(agent->_is_duplicate("same", {"source"}));  // 0.85 equals the threshold
  EXPECT_FALSE(agent->_is_duplicate("same", {"source", "other"}));
  EXPECT_FALSE(agent->_is_duplicate("different", {}));
  // A failing search falls back to the scan, which embeds through the same
  // service.
  capture.clear();
  // Both ways of checking need the embedding, and both fail here. The answer is then false: a
  // broken embedder does not block new insights, it leaves one warning for each failed attempt.
  EXPECT_FALSE(agent->_is_duplicate("fail", {}));
  EXPECT_TRUE(capture.contains("Matrix-based duplicate check failed, falling back: embedder down"));
  EXPECT_TRUE(capture.contains("Failed to get embedding: embedder down"));
}

// ---- Node creation and review
// ------------------------------------------------------

TEST_F(SynthesisTest, ReviewThresholdAndRefusingQueue) {
  auto queue = std::make_shared<RecordingQueue>();
  SynthesisSettings s = settings();
  s.review_queue = queue;
  auto agent = make(s);
  auto a = add("a");
  auto b = add("b");
  // 0.74 lies under the review threshold of 0.75, so the product goes to the queue and no node is
  // made. The null result is therefore no sign of rejection: neither created nor rejected memory
  // follows from it, and a review event is emitted in place of a synthesis event.
  EXPECT_EQ(agent->_create_synthesized_node("low one", {a, b}, 0.74, "r", "inference"), nullptr);
  ASSERT_EQ(queue->products.size(), 1u);
  EXPECT_EQ(queue->products[0]->task_description, "Synthesize knowledge from 2 sources (inference)");
  EXPECT_EQ(queue->products[0]->artifact_data["source_node_ids"], Json::array({"a", "b"}));
  EXPECT_FALSE(queue->products[0]->id.empty());
  EXPECT_EQ(agent->syntheses_created(), 0);
  const auto submitted = history(EventType::REVIEW_SUBMITTED);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].data()["work_product_id"], queue->products[0]->id);
  EXPECT_TRUE(capture.contains("Synthesis submitted for review: conf=0.74 < threshold=0.75"));

  // The threshold is exclusive for review: at exactly 0.75 the node is created directly and the
  // queue still holds one product.
  EXPECT_NE(agent->_create_synthesized_node("at threshold", {a, b}, 0.75, "r", "inference"), nullptr);
  EXPECT_EQ(queue->products.size(), 1u);

  // A queue that refuses does not cost the insight: the agent adds the node itself, even at 0.5.
  // With the previous one this makes two created nodes, since the product waiting for review is
  // not counted.
  queue->accept = false;
  EXPECT_NE(agent->_create_synthesized_node("refused", {a, b}, 0.5, "r", "inference"), nullptr);
  EXPECT_TRUE(capture.contains("Review queue full, adding low-confidence synthesis directly"));
  EXPECT_EQ(agent->syntheses_created(), 2);
}

TEST_F(SynthesisTest, CreatedNodeEdgesAndMissingSource) {
  auto agent = make();
  auto a = add("a");
  auto b = add("b");
  // The reasoning is one character longer than the event keeps, so the check on the event below
  // sees it cut from 101 to 100. No review queue is set, so the confidence has no bearing on the
  // route.
  const NodePtr node = agent->_create_synthesized_node("new insight", {a, b}, 0.8, std::string(101, 'r'), "x");
  ASSERT_NE(node, nullptr);
  {
    std::lock_guard guard(graph->access_mutex());
    std::vector<std::string> causal_sources;
    for (const auto& edge : graph->get_edges_for_node(node->id)) {
      // Just the causal edges record the derivation. They run from each source to the new node,
      // and both their current and initial weights equal the synthesis confidence, 0.8. The ids
      // are sorted before the comparison because edge order is not part of the contract.
      if (edge->relationship.type != RelationshipType::CAUSAL) continue;
      causal_sources.push_back(edge->source_node);
      EXPECT_EQ(edge->target_node, node->id);
      EXPECT_DOUBLE_EQ(edge->weight.current, 0.8);
      EXPECT_DOUBLE_EQ(edge->weight.initial, 0.8);
      EXPECT_TRUE(edge->relationship.bidirectional);
    }
    std::sort(causal_sources.begin(), causal_sources.end());
    EXPECT_EQ(causal_sources, (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(node->provenance.derived_from, (std::vector<std::string>{"a", "b"}));
  const auto made = bus->get_history(EventType::KNOWLEDGE_SYNTHESIZED);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].data()["reasoning"], std::string(100, 'r'));

  // A source the graph does not hold drops the synthesis before anything
  // is added: no memory derived from what is not there.
  const std::size_t before = graph->node_ids().size();
  // The ghost node exists as an object but was never added to the graph. The valid source comes
  // first, so the check must cover both sources before anything is written; otherwise a node or an
  // edge from "a" would be left behind.
  auto ghost = testing::make_node("ghost-source");
  EXPECT_EQ(agent->_create_synthesized_node("another insight", {a, ghost}, 0.8, "", "inference"), nullptr);
  EXPECT_EQ(graph->node_ids().size(), before);
  const auto rejected = bus->get_history(EventType::SYNTHESIS_REJECTED);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].data()["reason"], "Source ghost-source is no longer in the graph");
  EXPECT_EQ(bus->get_history(EventType::KNOWLEDGE_SYNTHESIZED).size(), 1u);

  // A confidence the node record refuses fails before anything is added.
  EXPECT_ANY_THROW(agent->_create_synthesized_node("too sure", {a}, 1.5, "", "inference"));
  EXPECT_EQ(graph->node_ids().size(), before);
}

// ---- Late answers
// ---------------------------------------------------------------------------

// A provider during whose call the host changes the graph: the answer
// arrives after the sources were read.
class LateProvider : public RecordingProvider {
 public:
  std::function<void()> meanwhile;
  LLMResponse complete_json(const std::string& prompt, const llm::CompleteJsonOptions& options) override {
    LLMResponse response = RecordingProvider::complete_json(prompt, options);
    // Runs after the answer has been fixed but before the agent receives it. The changes used
    // below lock the graph mutex, in keeping with the agent's rule of not holding it across a
    // provider call.
    if (meanwhile) meanwhile();
    return response;
  }
};

// The graph a host has: booted demand-paged from its store, each memory a
// stub until something pages it in.
class LateAnswerTest : public SynthesisTest {
 protected:
  void SetUp() override {
    SynthesisTest::SetUp();
    std::vector<NodePtr> stored;
    for (const char* id : {"src-a", "src-b", "successor"}) {
      auto node = testing::make_node(id, std::string("stored memory ") + id);
      node->epistemic.classification = core::EpistemicClassification::FACT;
      node->epistemic.confidence = 0.8;
      stored.push_back(node);
    }
    // Boots into a local first, so that graph already points to the new graph when the assignment
    // to booted lets go of the previous one. This matters because the tests call SetUp again for
    // each case.
    auto next = testing::boot_demand_paged(stored);
    graph = next->graph;
    booted = std::move(next);
    provider = late;
  }
  NodePtr held(const std::string& id) {
    std::lock_guard guard(graph->access_mutex());
    // The thin lookup returns the node without paging in its content, which keeps it a stub. The
    // direct-answer test asserts this, since an ordinary lookup could hide a problem that occurs
    // with stubs alone.
    return graph->get_node_thin(id);
  }
  // What the host may do to a source while the model thinks.
  std::function<void()> change(const std::string& how) {
    // Captures the name by value because the closure runs later, in the middle of a provider call
    // or between submission and collection. ASSERT_TRUE is allowed inside since the lambda returns
    // nothing; a failure there leaves the lambda but not the test.
    return [this, how] {
      std::lock_guard guard(graph->access_mutex());
      if (how == "forget") graph->forget("src-a");
      if (how == "retract") graph->transition_node_state("src-a", core::NodeState::RETRACTED);
      if (how == "supersede") {
        ASSERT_TRUE(graph->supersede("src-a", "successor"));
      }
      // Any other: the state of that name, which no candidate scan takes.
      if (const auto state = parse<core::NodeState>(how)) graph->transition_node_state("src-a", *state);
    };
  }
  std::unique_ptr<testing::DemandPagedGraph> booted;
  std::shared_ptr<LateProvider> late = std::make_shared<LateProvider>();

  struct Case {
    std::string how;
    std::string reason;
  };
  // Each way of losing a source has its own wording, and the reason always names the source.
  // Superseding turns the old node historical, which is why that row expects the state's text and
  // not one about its successor.
  const std::vector<Case> cases = {
      {"forget", "Source src-a is no longer in the graph"},
      {"retract", "Source src-a was retracted"},
      {"supersede", "Source src-a is historical"},
      {"quarantined", "Source src-a is quarantined"},
      {"contested", "Source src-a is contested"},
      {"decayed", "Source src-a is decayed"},
      {"pending", "Source src-a is pending"},
      {"contextual", "Source src-a is contextual"},
  };

  // Checks that a late answer is dropped without trace in the graph yet remembered as rejected, so
  // the pair enters its cooldown. The comparison of node counts allows fewer nodes because the
  // forget case removes one itself.
  void expect_dropped(const Peer& agent, const std::string& reason, std::size_t nodes_before) {
    const auto rejected = history(EventType::SYNTHESIS_REJECTED);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].data()["reason"], reason);
    EXPECT_EQ(rejected[0].data()["source_ids"], Json::array({"src-a", "src-b"}));
    EXPECT_TRUE(history(EventType::KNOWLEDGE_SYNTHESIZED).empty());
    EXPECT_EQ(agent.syntheses_created(), 0);
    EXPECT_EQ(agent.syntheses_rejected(), 1);
    EXPECT_EQ(agent.rejected_pairs().count(SynthesisAgent::pair_key("src-a", "src-b")), 1u);
    std::lock_guard guard(graph->access_mutex());
    EXPECT_LE(graph->node_count(), nodes_before);  // nothing was added
    // src-b stays in the graph in all cases, so an edge written before the check on src-a would
    // still be found here.
    for (const auto& edge : graph->get_edges_for_node("src-b")) {
      EXPECT_NE(edge->relationship.type, RelationshipType::CAUSAL);
    }
  }
};

TEST_F(LateAnswerTest, ADirectAnswerAboutASourceGoneMeanwhileIsRejected) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // GoogleTest has already run SetUp once; calling it again gives each case an untouched graph.
    // The bus is not replaced, so its history has to be cleared for the count of exactly one
    // rejection to hold.
    SetUp();
    bus->clear_history();
    // These handles are taken before the change and remain valid afterwards: after forget, the
    // shared pointer still keeps src-a alive. Looking at the handle is thus not enough, and the
    // agent has to ask the graph again once the answer is there.
    const NodePtr a = held("src-a");
    const NodePtr b = held("src-b");
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(a->_materialized);  // a stub, as the boot left it
    const std::size_t before = graph->node_count();
    auto agent = make();
    late->answer_with(reply(answer(0.9, "A new insight")));
    late->meanwhile = change(c.how);
    EXPECT_EQ(agent->_attempt_synthesis(a, b), nullptr);
    expect_dropped(*agent, c.reason, before);
  }
}

TEST_F(LateAnswerTest, ABatchAnswerAboutASourceGoneMeanwhileIsRejected) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    SetUp();
    bus->clear_history();
    auto batch = std::make_shared<BatchProvider>();
    SynthesisSettings s = settings();
    s.llm_provider = batch;
    s.enable_batch_synthesis = true;
    auto agent = make(s);
    const std::size_t before = graph->node_count();
    // The order is the point: submit, change the graph, deliver the answer, collect. The sources
    // are checked when the result is collected, since the submission happened while both were
    // still good.
    agent->_attempt_synthesis_batched(held("src-a"), held("src-b"));
    change(c.how)();
    batch->callbacks.at(0)(done_ticket("{\"can_synthesize\": true, \"synthesis\": \"A new insight\", "
                                       "\"confidence\": 0.9}"));
    agent->_collect_batch_results();
    EXPECT_EQ(agent->pending_batch_count(), 0u);
    expect_dropped(*agent, c.reason, before);
    // A dropped answer must not mark the pair as synthesized, a memory that has no cooldown. It
    // belongs in the rejected pairs, where it can be offered again later.
    EXPECT_TRUE(agent->synthesized_pairs().empty());
  }
}

// The counterpart to the two tests above: with nothing changed, the same stubs and the same answer
// do produce a node. Without it, an agent that rejected all stubs would pass those tests.
TEST_F(LateAnswerTest, AnAnswerAboutSourcesStillHeldMakesItsMemory) {
  auto agent = make();
  late->answer_with(reply(answer(0.9, "A new insight")));
  const NodePtr node = agent->_attempt_synthesis(held("src-a"), held("src-b"));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->provenance.derived_from, (std::vector<std::string>{"src-a", "src-b"}));
  EXPECT_TRUE(history(EventType::SYNTHESIS_REJECTED).empty());
}

// ---- Batches
// -------------------------------------------------------------------------

TEST_F(SynthesisTest, BatchCollection) {
  auto batch = std::make_shared<BatchProvider>();
  SynthesisSettings s = settings();
  s.llm_provider = batch;
  s.enable_batch_synthesis = true;
  auto agent = make(s);
  struct Row {
    std::string name;
    std::shared_ptr<llm::BatchTicket> ticket;
    std::optional<std::string> reason_prefix;  // none: a node is created
  };
  // Completed without a response or an error text, so the rejection has to fall back to a generic
  // reason.
  auto failed = std::make_shared<llm::BatchTicket>("x");
  failed->complete(llm::BatchStatus::FAILED, std::nullopt, std::nullopt);
  // Covers what can come back as text: JSON in a code fence, the same fence left unclosed, blanks,
  // a failed ticket, a confidence that is no number and a list in place of a map. The first two
  // give nodes, the other four rejections. Reasons are compared by prefix because their tails hold
  // parser details.
  const std::vector<Row> rows = {
      {"fenced",
       done_ticket("```json\n{\"can_synthesize\": true, \"synthesis\": "
                   "\"fenced one\", \"confidence\": 0.8}\n```"),
       std::nullopt},
      {"unclosed",
       done_ticket("```json\n{\"can_synthesize\": true, \"synthesis\": \"open "
                   "one\", \"confidence\": 0.8}"),
       std::nullopt},
      {"empty", done_ticket("   "), "Batch response JSON parse error: "},
      {"failed", failed, "Batch request failed"},
      {"bad answer",
       done_ticket("{\"can_synthesize\": true, \"synthesis\": \"s\", "
                   "\"confidence\": \"high\"}"),
       "could not convert string to float"},
      {"not a map", done_ticket("[1]"), "synthesis answer must be a JSON object"},
  };
  ASSERT_TRUE(agent->_can_batch());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto a = add("ba" + std::to_string(i));
    auto b = add("bb" + std::to_string(i));
    agent->_attempt_synthesis_batched(a, b);
  }
  // A batch call counts as made on submission, before any result is in.
  EXPECT_EQ(agent->llm_calls_made(), static_cast<std::int64_t>(rows.size()));
  EXPECT_EQ(agent->pending_batch_count(), rows.size());
  ASSERT_EQ(batch->requests.size(), rows.size());
  EXPECT_EQ(batch->requests[0].custom_id.size(), 22u);
  EXPECT_EQ(batch->requests[0].model, std::string(llm::BATCH_DEFAULT_MODEL));
  EXPECT_EQ(batch->requests[0].max_tokens, 1024);
  EXPECT_EQ(batch->requests[0].metadata, (Json{{"node_a_id", "ba0"}, {"node_b_id", "bb0"}}));
  // Callbacks from another thread; the first fires twice.
  std::thread provider_thread([&] {
    for (std::size_t i = 0; i < rows.size(); ++i) batch->callbacks[i](rows[i].ticket);
    // Delivers the first result a second time. Collection removes the pending entry with the first
    // delivery, so the repeat finds nothing to apply to; otherwise three nodes would be counted
    // below, not two.
    batch->callbacks[0](rows[0].ticket);
  });
  provider_thread.join();
  // Runs after the join, so all seven deliveries are in the hand-over queue. The callbacks
  // themselves have changed no node and no counter; this call does that work on the agent's side.
  agent->_collect_batch_results();
  EXPECT_EQ(agent->pending_batch_count(), 0u);
  const auto rejected = history(EventType::SYNTHESIS_REJECTED);
  // Rejections must appear in the order of the callbacks. The index advances only on rows that
  // expect one, and the final size check catches any surplus.
  std::size_t r = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.reason_prefix) continue;
    ASSERT_LT(r, rejected.size());
    EXPECT_TRUE(rejected[r].data()["reason"].get<std::string>().starts_with(*row.reason_prefix))
        << rejected[r].data()["reason"];
    ++r;
  }
  EXPECT_EQ(rejected.size(), r);
  EXPECT_EQ(agent->synthesized_pairs().size(), 2u);
  EXPECT_EQ(agent->syntheses_created(), 2);
  // The message counts the nodes made, not the six results taken from the queue. The learning
  // monitor likewise stands at two, although four more answers were rejected.
  EXPECT_TRUE(capture.contains("[batch-synthesis] Collected 2 results from previous cycle"));
  EXPECT_EQ(agent->learning_monitor.size(), 2u);
}

TEST_F(SynthesisTest, BatchCallbackInsideSubmitAndUnfinishedTicket) {
  auto batch = std::make_shared<BatchProvider>();
  SynthesisSettings s = settings();
  s.llm_provider = batch;
  // The batch switch is left off: calling the submission step directly does not consult it. The
  // hint replaces the default model name in the request.
  s.model_hint = "mine";
  auto agent = make(s);
  batch->fire_inside = true;
  batch->inside_ticket = done_ticket("{\"can_synthesize\": false}");
  agent->_attempt_synthesis_batched(add("a"), add("b"));
  EXPECT_EQ(batch->requests[0].model, "mine");
  batch->fire_inside = false;
  // This ticket's callback fires while the ticket is still unfinished. The first collection must
  // keep both the pending entry and the queued ticket, because no second callback will announce
  // it; once the ticket is completed, the next collection picks it up and rejects the pair.
  agent->_attempt_synthesis_batched(add("c"), add("d"));
  auto unfinished = std::make_shared<llm::BatchTicket>("y");
  batch->callbacks[1](unfinished);
  agent->_collect_batch_results();
  EXPECT_EQ(agent->syntheses_rejected(), 1);    // the first, declined
  EXPECT_EQ(agent->pending_batch_count(), 1u);  // the unfinished one waits
  unfinished->complete(llm::BatchStatus::FAILED, std::nullopt, "quota");
  agent->_collect_batch_results();
  EXPECT_EQ(agent->pending_batch_count(), 0u);
  EXPECT_EQ(agent->syntheses_rejected(), 2);
  // A late callback after the agent is gone is harmless.
  auto late = batch->callbacks[0];
  // Drops the test's reference to the agent while a copied callback survives. The callback shares
  // ownership of the result queue and does not refer to the agent, so the delivery ends in a queue
  // nobody reads.
  agent.reset();
  late(done_ticket("{}"));
}

// ---- The cycle
// -----------------------------------------------------------------------

TEST_F(SynthesisTest, GatesCollectBatchesButEmitNothing) {
  SynthesisSettings s = settings();
  s.llm_provider = nullptr;
  auto agent = make(s);
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  agent->process();
  EXPECT_TRUE(history(EventType::SYNTHESIS_STARTED).empty());
  EXPECT_TRUE(capture.contains("Synthesis skipped: No LLM provider configured"));
  // Without a provider the cycle stops before it registers with the change tracker. The changes
  // are not drained and thrown away for a cycle that could not use them.
  EXPECT_FALSE(tracker->is_registered("synthesis"));

  // Once the volume target is met the learning gate stops every cycle.
  auto full = make();
  // Nine confident, novel syntheses bring the session past the volume target of 0.6. The gate then
  // stays shut for later cycles until the learning session is reset, which the end of the test
  // shows.
  for (int i = 0; i < 9; ++i) full->record_synthesis_progress(true, 0.75, 0.9);
  EXPECT_FALSE(full->_should_continue_synthesizing());
  full->process();
  EXPECT_TRUE(history(EventType::SYNTHESIS_STARTED).empty());
  EXPECT_TRUE(capture.contains("Synthesis cycle skipped - diminishing returns (Veroviv'a Vevo)"));
  full->reset_learning_session();
  EXPECT_TRUE(full->_should_continue_synthesizing());
}

TEST_F(SynthesisTest, CycleOffStillDrainsAndReports) {
  SynthesisSettings s = settings();
  s.enable_synthesis = false;
  auto agent = make(s);
  auto tracker = std::make_shared<core::ChangeTracker>();
  graph->set_change_tracker(tracker);
  agent->process();
  EXPECT_TRUE(tracker->is_registered("synthesis"));
  EXPECT_FALSE(agent->_cycle_is_incremental);  // first drain: full scan
  // The id need not exist in the graph, since it is the tracker that reports it. The first drain
  // had no earlier point to compare with and asked for a full scan; from the second on, the cycle
  // gets the set of changed ids. This goes on with synthesis switched off, so switching it on
  // later does not start from a backlog.
  tracker->notify_created("x");
  agent->process();
  EXPECT_TRUE(agent->_cycle_is_incremental);
  ASSERT_TRUE(agent->_cycle_dirty_ids);
  EXPECT_TRUE(agent->_cycle_dirty_ids->contains("x"));
  const auto done = history(EventType::SYNTHESIS_COMPLETED);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].data()["syntheses_created"], 0);
  EXPECT_EQ(history(EventType::AGENT_CYCLE_COMPLETE).size(), 2u);
  EXPECT_TRUE(
      capture.contains("Synthesis cycle complete: 0 created, 0 "
                       "rejected, 0 skipped (rate limit)"));
}

TEST_F(SynthesisTest, CycleCapsAndUnreachableModel) {
  add("hub", 1.0);
  // Seven neighbours give seven candidates, more than the cap of five, the queue of five errors
  // and the single allowed call, so each limit below stops the cycle before the pairs run out.
  for (int i = 0; i < 7; ++i) {
    add("n" + std::to_string(i), 0.6);
    link("hub", "n" + std::to_string(i));
  }
  {
    SCOPED_TRACE("cap 5");
    auto agent = make();
    // Each answer has its own text, so none of them is a repeat of an insight already in the
    // graph. Two of the seven remain unused when the cap of five ends the cycle.
    for (int i = 0; i < 7; ++i) provider->answer_with(reply(answer(0.8, "insight " + std::to_string(i))));
    agent->process();
    EXPECT_EQ(agent->syntheses_created(), 5);
    EXPECT_EQ(agent->synthesized_pairs().size(), 5u);
    EXPECT_TRUE(capture.contains("Max syntheses per cycle reached (cost backstop)"));
    EXPECT_EQ(agent->learning_monitor.size(), 5u);
  }
  {
    SCOPED_TRACE("cap 0");
    SynthesisSettings s = settings();
    s.max_syntheses_per_cycle = 0;
    auto agent = make(s);
    // The provider is shared with the block above, so the test compares call counts before and
    // after. A cap of 0 has to stop the cycle ahead of the first call and not after it.
    const std::size_t calls = provider->json_calls().size();
    agent->process();
    EXPECT_EQ(provider->json_calls().size(), calls);
  }
  {
    SCOPED_TRACE("three unreachable");
    // Replaces the provider because the former one still has two good answers queued, which would
    // break the run of errors.
    provider = std::make_shared<RecordingProvider>();
    auto agent = make();
    capture.clear();
    for (int i = 0; i < 5; ++i) provider->answer_with(reply(Json::object(), false, "Cannot connect"));
    agent->process();
    EXPECT_TRUE(capture.contains("Stopping synthesis cycle -- LLM unreachable (3 consecutive errors)"));
    EXPECT_EQ(agent->llm_calls_made(), 3);
    // Three calls were made but two outcomes recorded: the third error ends the cycle before it is
    // passed to the learning monitor.
    EXPECT_EQ(agent->learning_monitor.size(), 2u);
  }
  {
    SCOPED_TRACE("rate refusal");
    SynthesisSettings s = settings();
    llm::RateLimitConfig limit;
    limit.max_calls_per_minute = 1;
    s.rate_limit_config = limit;
    auto agent = make(s);
    // Uses up the one call allowed this minute. The cycle then ends at its first refusal, so one
    // skip is counted and not one for each of the waiting pairs.
    agent->rate_limiter.record_usage(1, 1);
    agent->process();
    EXPECT_EQ(agent->llm_calls_skipped(), 1);
    // Takes the last event, because the earlier blocks have put their own completions into the
    // same history.
    EXPECT_EQ(history(EventType::SYNTHESIS_COMPLETED).back().data()["llm_calls_skipped"], 1);
  }
}

// ---- Checkpoint
// ----------------------------------------------------------------------

TEST_F(SynthesisTest, CheckpointRoundTripAndCooldownEdges) {
  auto agent = make();
  EXPECT_EQ(agent->save_state()["synthesis_pairs"],
            (Json{{"synthesized", Json::array()}, {"rejected", Json::array()}}));
  auto a = add("a");
  auto b = add("b");
  agent->_reject_synthesis(b, a, "no");
  Json state = agent->save_state();
  // Two well-formed pairs, then a list of three and a plain text, which are passed over without an
  // error. The pair z, w is deliberately unsorted to show that restoring keeps ids as they were
  // stored.
  state["synthesis_pairs"]["synthesized"] =
      Json::array({Json::array({"x", "y"}), Json::array({"z", "w"}), Json::array({"1", "2", "3"}), "text"});
  const Timestamp now = clock.now();
  auto iso = [&](std::int64_t seconds_back) {
    return format_iso(Timestamp::from_micros(now.micros() - seconds_back * 1000000));
  };
  // Brackets the cooldown at load: an age of exactly 24 hours has expired, one second less is
  // still active. A time in the future has a negative age and stays active too. The entries with
  // an unreadable, missing or numeric time are left out and not counted as expired, which leaves
  // four active and one expired.
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"old", "pair", iso(24 * 3600)}));
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"young", "pair", iso(24 * 3600 - 1)}));
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"future", "pair", iso(-3600)}));
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"zoned", "pair", "2026-01-01T02:00:00+02:00"}));
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"bad", "pair", "yesterday"}));
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"short", "pair"}));
  state["synthesis_pairs"]["rejected"].push_back(Json::array({"num", "pair", 5}));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto fresh = make();
    fresh->restore_state(state);
    // The second round restores the same state twice. Pairs are added to sets and maps by key, so
    // the sizes must not grow.
    if (round == 1) fresh->restore_state(state);  // restoring twice changes nothing
    const auto synthesized = fresh->synthesized_pairs();
    EXPECT_EQ(synthesized.size(), 2u);
    EXPECT_TRUE(synthesized.contains({"z", "w"}));  // kept in the stored order
    const auto rejected = fresh->rejected_pairs();
    EXPECT_EQ(rejected.size(), 4u);
    EXPECT_TRUE(rejected.contains({"a", "b"}));
    EXPECT_TRUE(rejected.contains({"young", "pair"}));
    EXPECT_TRUE(rejected.contains({"future", "pair"}));
    EXPECT_FALSE(rejected.contains({"old", "pair"}));
    EXPECT_TRUE(
        capture.contains("Restored synthesis pair memory: 2 synthesized, 4 "
                         "rejected-cooldowns active (1 expired on load)"));
    // An offset time is held as its instant and written back in UTC.
    const Json saved = fresh->save_state()["synthesis_pairs"]["rejected"];
    bool found = false;
    for (const Json& element : saved) {
      if (element[0] == "zoned") {
        // 02:00 at an offset of two hours is midnight UTC. The saved form changes, but the
        // instant, and so the end of the cooldown, does not.
        EXPECT_EQ(element[2], "2026-01-01T00:00:00+00:00");
        found = true;
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(SynthesisTest, CheckpointShapes) {
  struct Row {
    std::string name;
    Json section;
    bool throws;
    std::size_t synthesized;
  };
  // Separates what is tolerated from what throws. A missing or false section counts as empty, and
  // a text where a list belongs yields no pairs, but a number or null there is an error. A number
  // as an id is accepted, while a list as an id is not.
  const std::vector<Row> rows = {
      {"missing", nullptr, false, 0},
      {"empty map", Json::object(), false, 0},
      {"false", false, false, 0},
      {"a list", Json::array({1}), true, 0},
      {"synthesized a number", Json{{"synthesized", 3}}, true, 0},
      {"synthesized null", Json{{"synthesized", nullptr}}, true, 0},
      {"synthesized a text", Json{{"synthesized", "ab"}}, false, 0},
      {"list id", Json{{"synthesized", Json::array({Json::array({Json::array({1}), "b"})})}}, true, 0},
      {"number id", Json{{"synthesized", Json::array({Json::array({7, "b"})})}}, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto agent = make();
    Json state = agent->save_state();
    // A null in the table means that the key is removed altogether. It is a marker for this test
    // and does not check a stored null.
    if (row.section.is_null()) {
      state.erase("synthesis_pairs");
    } else {
      state["synthesis_pairs"] = row.section;
    }
    if (row.throws) {
      EXPECT_THROW(agent->restore_state(state), WrongTypeError);
    } else {
      agent->restore_state(state);
    }
    // Also holds for the rows that throw: none of them has a valid pair ahead of the bad value, so
    // nothing may have been added.
    EXPECT_EQ(agent->synthesized_pairs().size(), row.synthesized);
  }
}

// ---- Trigger
// -------------------------------------------------------------------------

events::Event node_event(Json domains, std::string id = "conversation-node") {
  // Holds just the parts of a node's record used here, its id and its domains. No such node is
  // added to the graph, so the trigger has to decide from the event alone.
  return events::Event(EventType::NODE_CREATED, Json{{"node", {{"id", id}, {"context", {{"domain", domains}}}}}});
}

TEST_F(SynthesisTest, ConversationTrigger) {
  auto agent = make();
  const struct {
    std::string name;
    Json domains;
    bool starts;
  } rows[] = {
      {"client support", Json::array({"Client-Support"}), true},
      {"CHAT", Json::array({"CHAT"}), true},
      {"work", Json::array({"work", "research"}), false},
      {"none", Json::array(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bus->clear_history();
    // Ten seconds exceed the minimum interval of five between triggered cycles. A row that starts
    // nothing is therefore due to its domain and not to the row before it.
    clock.advance(10);
    agent->_on_conversation_node_created(node_event(row.domains));
    EXPECT_EQ(history(EventType::SYNTHESIS_STARTED).size(), row.starts ? 1u : 0u);
  }
  bus->clear_history();
  clock.advance(10);
  agent->_on_conversation_node_created(node_event(Json::array({"chat"})));
  // At 4.9 seconds the event is ignored; 0.1 later the gap is exactly 5 and a cycle starts. So the
  // interval is inclusive, and an ignored event does not restart it: the time runs from the last
  // cycle that was started.
  clock.advance(4.9);
  agent->_on_conversation_node_created(node_event(Json::array({"chat"})));
  EXPECT_EQ(history(EventType::SYNTHESIS_STARTED).size(), 1u);
  clock.advance(0.1);
  agent->_on_conversation_node_created(node_event(Json::array({"chat"})));
  EXPECT_EQ(history(EventType::SYNTHESIS_STARTED).size(), 2u);

  // A busy gate: no second cycle, one skip counted.
  clock.advance(10);
  // Holds the cycle gate as a running cycle would. The event must return without waiting and
  // without a second cycle; end_cycle then reopens the gate, which a later trigger would otherwise
  // find closed.
  ASSERT_TRUE(agent->begin_cycle("test"));
  agent->_on_conversation_node_created(node_event(Json::array({"chat"})));
  agent->end_cycle();
  EXPECT_EQ(history(EventType::SYNTHESIS_STARTED).size(), 2u);
  EXPECT_EQ(agent->get_stats().to_dict()["cycles_skipped"], 1);

  // A domain that is not a text is caught and logged.
  clock.advance(10);
  // The first domain would match, but the number behind it cannot be read as text. The handler
  // normally runs on a bus worker, so the error has to end in the log and not leave the handler.
  agent->_on_conversation_node_created(node_event(Json::array({"chat", 5})));
  EXPECT_TRUE(capture.contains("Error in event-triggered synthesis handler: "));
}

}  // namespace
}  // namespace vorna::agents

namespace vorna::agents {
namespace {

// Cycles on one thread, checkpoints on another, triggers from the bus's
// workers and batch callbacks from a provider thread, all at once.
TEST_F(SynthesisTest, ConcurrentCyclesCheckpointsTriggersAndCallbacks) {
  auto batch = std::make_shared<BatchProvider>();
  // A default answer is set because the number of calls depends on how the threads interleave, and
  // a fixed list of answers could run out.
  batch->set_default_answer(reply(answer(0.8)));
  SynthesisSettings s = settings();
  s.llm_provider = batch;
  auto agent = make(s);
  add("hub", 1.0);
  for (int i = 0; i < 6; ++i) {
    add("n" + std::to_string(i), 0.6);
    link("hub", "n" + std::to_string(i));
  }
  // A second bus and a second agent on the same graph. The first agent never calls setup, so
  // events reach the triggered one alone, while both write to one graph with separate pair
  // memories.
  auto multi_bus = std::make_shared<events::EventBus>(3);
  auto triggered = std::make_shared<Peer>(graph, multi_bus, s);
  triggered->setup();
  triggered->setup();  // subscribes once
  EXPECT_EQ(multi_bus->get_handler_count(EventType::NODE_CREATED), 1);

  std::atomic<bool> stop{false};
  std::thread cycles([&] {
    for (int i = 0; i < 20; ++i) {
      // The gate has to be taken around process, as the runtime does; process is called here
      // directly and does not claim it. The loop simply passes when the gate is closed.
      if (agent->begin_cycle("test")) {
        agent->process();
        agent->end_cycle();
      }
    }
    stop = true;
  });
  std::thread checkpoints([&] {
    while (!stop) {
      const Json state = agent->save_state();
      auto other = make(s);
      other->restore_state(state);
      // Restores into the agent whose cycles are running, not just into a fresh one. Both pair
      // memories are then read and written from two threads, which is what their lock is for.
      agent->restore_state(state);
    }
  });
  std::thread callbacks([&] {
    auto queue_owner = make(s);
    NodePtr hub;
    NodePtr n0;
    {
      std::lock_guard guard(graph->access_mutex());
      hub = graph->get_node("hub");
      n0 = graph->get_node("n0");
    }
    queue_owner->_attempt_synthesis_batched(hub, n0);
    // The other agents leave batching off, so this thread is the sole user of the unlocked
    // callback vector, and its last entry is the submission made just above.
    for (int i = 0; i < 50; ++i) batch->callbacks.back()(done_ticket("{}"));
  });
  for (int i = 0; i < 30; ++i) {
    // Six seconds per event is more than the trigger interval, so the interval holds none of them
    // back; a busy gate still can.
    clock.advance(6);
    multi_bus->emit(node_event(Json::array({"chat"}), "c" + std::to_string(i)));
  }
  // All threads are joined and the bus is closed before the graph is read, so that no cycle can
  // add a node during the count.
  cycles.join();
  checkpoints.join();
  callbacks.join();
  multi_bus->close();
  // Every answer says the same: however the cycles interleave, the graph
  // holds that insight once.
  std::lock_guard guard(graph->access_mutex());
  int copies = 0;
  // The two agents do not share their memory of synthesized pairs, and no embedding service is
  // attached. The repeated text therefore has to be recognised against the graph itself, at a
  // moment when no other thread can add it in between.
  for (const auto& node : graph->all_nodes()) copies += node->content == "Sleep helps memory" ? 1 : 0;
  EXPECT_EQ(copies, 1);
}

}  // namespace
}  // namespace vorna::agents
