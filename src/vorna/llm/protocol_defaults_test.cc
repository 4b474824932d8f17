/*
 * Checks the provider's default operations from both ends: what they send to the model and what
 * they make of its answer. Each test runs an operation on a RecordingProvider, which stores the
 * prompt and options and replies with a queued response. Where a test queues nothing, the default
 * response with empty data leads to the fallback result, so the operation still completes and the
 * record can be examined. Responses carry a construction timestamp that takes part in equality, so
 * comparisons use copies of one response, not two built alike.
 */
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorna/base/error.h"
#include "vorna/llm/fake_provider_for_tests.h"
#include "vorna/llm/protocol.h"

namespace vorna::llm {
namespace {

using ::testing::ElementsAre;

// Joins with newlines and adds none at the end, matching prompts that end without one; an empty
// part gives a blank line.
std::string lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// Written out a second time on purpose of comparison: the constant in the implementation has
// internal linkage and cannot be named here. Any change of wording there must be repeated here, or
// the equality check on the options fails.
const std::string kClassifierPrompt = lines({
    "You are an epistemic classifier. Analyze the given content and determine its certainty level.",
    "",
    "Classifications:",
    "- fact: Verified or directly stated truth. High confidence (>0.85). Verifiable.",
    "- assumption: Working belief, not fully verified. Medium confidence (0.5-0.85).",
    "- speculation: Exploratory idea, uncertain. Low confidence (<0.5).",
    "",
    "Memory types:",
    "- semantic: General knowledge, facts, concepts (context-free)",
    "- episodic: Personal experiences, events (who, when, where context)",
    "- procedural: Skills, how-to knowledge, capabilities",
    "",
    "Guidelines:",
    "1. Be conservative: prefer 'assumption' over 'fact' unless clearly verified",
    R"(2. Look for hedging language ("I think", "probably") -> assumption)",
    R"(3. Look for exploratory language ("what if", "imagine") -> speculation)",
    "4. External sources should be 'assumption' until verified",
    "",
    "Return a JSON object:",
    "{",
    R"(    "classification": "fact" | "assumption" | "speculation",)",
    R"(    "confidence": 0.0-1.0,)",
    R"(    "reasoning": "brief explanation",)",
    R"(    "memory_kind": "semantic" | "episodic" | "procedural",)",
    R"(    "entities": ["extracted", "entities"],)",
    R"(    "domains": ["relevant", "domains"],)",
    R"(    "needs_clarification": false,)",
    R"(    "clarification_question": "")",
    "}",
});

// Must match the extractor's system prompt character by character, including the four-space indent
// of the JSON example.
const std::string kExtractorPrompt = lines({
    "You are an entity and concept extractor. Analyze the given content and extract:",
    "",
    "1. Named entities (people, places, organizations, specific things)",
    "2. Abstract concepts (ideas, themes, topics)",
    "3. Relationships between entities (subject, predicate, object)",
    "",
    "Return a JSON object:",
    "{",
    R"(    "entities": ["entity1", "entity2"],)",
    R"(    "concepts": ["concept1", "concept2"],)",
    R"(    "relationships": [["subject", "predicate", "object"]])",
    "}",
});

// Compared through CompleteOptions rather than CompleteJsonOptions, since introspection uses the
// plain completion.
const std::string kIntrospectionPrompt = lines({
    "You are helping a cognitive memory system introspect about itself.",
    "",
    "The system has provided you with its self-observations - things it has learned,",
    "questions it has answered, and capabilities it has discovered.",
    "",
    "Answer the introspection query based on this self-knowledge. Be accurate and",
    "don't claim knowledge that isn't evidenced in the observations.",
    "",
    R"(Speak in first person as the system ("I know...", "I have learned...", "I can...").)",
});

// The content text is a mere filler, as the operations read only data, success and error. Success
// keeps its default of true, so tests of failure change it afterwards.
LLMResponse answer(Json data) {
  LLMResponse r("{}");
  r.data = std::move(data);
  return r;
}

// The options a default operation hands to complete_json: the system
// prompt and the temperature among the further options, nothing else.
CompleteJsonOptions json_options(const std::string& system_prompt, double temperature) {
  // Schema and model are left unset, so comparing against this value also proves that the
  // operation sets neither.
  CompleteJsonOptions o;
  o.system_prompt = system_prompt;
  o.extra = Json::object();
  o.extra["temperature"] = temperature;
  return o;
}

TEST(ClassifyEpistemicTest, SendsThePromptsAndTemperature) {
  struct Case {
    std::optional<std::string> context;
    std::string expected_prompt;
  };
  // The first two cases share one expected prompt: an empty context must leave no trace.
  const Case cases[] = {
      {std::nullopt, "Classify this content:\n\nThe sky is blue"},
      {std::string(""), "Classify this content:\n\nThe sky is blue"},
      {std::string("said by Ana"), "Classify this content:\n\nThe sky is blue\n\nContext:\nsaid by Ana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prompt);
    // A new provider for each case keeps the record at exactly one call.
    RecordingProvider provider;
    // Nothing is queued, so the result is the fallback; only the recorded call matters here.
    provider.classify_epistemic("The sky is blue", c.context);
    const auto calls = provider.json_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(provider.complete_calls().empty());
    EXPECT_EQ(calls[0].prompt, c.expected_prompt);
    EXPECT_EQ(calls[0].options, json_options(kClassifierPrompt, 0.3));
  }
}

TEST(ClassifyEpistemicTest, FailedAnswersGiveTheFallback) {
  struct Case {
    const char* name;
    bool success;
    Json data;
    std::optional<std::string> error;
    std::string reasoning;
  };
  // The rows separate the two causes of failure. Empty or null data fails although the call
  // succeeded, and an unsuccessful call fails even when it carries usable data, so "fact" in the
  // last row must not come through.
  const Case cases[] = {
      {"empty data", true, Json::object(), std::nullopt, "Classification failed: No data returned"},
      {"null data", true, nullptr, std::nullopt, "Classification failed: No data returned"},
      {"empty error", true, Json::object(), std::string(""), "Classification failed: No data returned"},
      {"failed call", false, Json::object(), std::string("HTTP 500"), "Classification failed: HTTP 500"},
      {"failed call with data", false, Json{{"classification", "fact"}}, std::string("boom"),
       "Classification failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProvider provider;
    LLMResponse r = answer(c.data);
    r.success = c.success;
    r.error = c.error;
    // Queues a copy of r, so the same r, timestamp included, can serve as the expected
    // raw_response below.
    provider.answer_with(r);
    const ClassificationResult result = provider.classify_epistemic("x");
    ClassificationResult expected("assumption", 0.5);
    expected.reasoning = c.reasoning;
    expected.raw_response = r;
    EXPECT_EQ(result, expected);
  }
}

TEST(ClassifyEpistemicTest, ReadsTheAnswerWithPerFieldDefaults) {
  RecordingProvider provider;
  // Only the classification is given, so every other field must take its default, such as
  // confidence 0.5 and memory kind "semantic".
  provider.answer_with(answer({{"classification", "fact"}}));
  const ClassificationResult sparse = provider.classify_epistemic("x");
  ClassificationResult expected("fact", 0.5);
  // The response was built inline and its timestamp is not at hand, so it is taken from the
  // result. The comparison then says nothing about raw_response, which is why its presence is
  // asserted separately.
  expected.raw_response = sparse.raw_response;
  EXPECT_EQ(sparse, expected);
  ASSERT_TRUE(sparse.raw_response.has_value());

  provider.answer_with(answer({{"classification", "speculation"},
                               {"confidence", 1.7},  // kept as given, not clamped
                               {"reasoning", "hedged"},
                               {"memory_kind", "episodic"},
                               {"entities", Json::array({"Ana"})},
                               {"domains", {"weather", "sky"}},
                               {"needs_clarification", true},
                               {"clarification_question", "When?"}}));
  // Uses up the second queued answer; the first was removed from the queue by the earlier call.
  const ClassificationResult full = provider.classify_epistemic("x");
  EXPECT_EQ(full.classification, "speculation");
  EXPECT_DOUBLE_EQ(full.confidence, 1.7);
  EXPECT_EQ(full.reasoning, "hedged");
  EXPECT_EQ(full.memory_kind, "episodic");
  EXPECT_THAT(full.entities, ElementsAre("Ana"));
  EXPECT_THAT(full.domains, ElementsAre("weather", "sky"));
  EXPECT_TRUE(full.needs_clarification);
  EXPECT_EQ(full.clarification_question, "When?");
}

TEST(ClassifyEpistemicTest, ConfidenceConversion) {
  struct Case {
    Json value;
    double expected;
  };
  // Texts go through the decimal parser, which accepts surrounding blanks and exponents: " 0.25 "
  // gives 0.25 and "1e-1" gives 0.1. The integer 1 and true take separate branches and both end as
  // 1.0.
  const Case cases[] = {{"0.8", 0.8}, {" 0.25 ", 0.25}, {1, 1.0}, {0.1, 0.1}, {true, 1.0}, {"1e-1", 0.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(json_dump(c.value));
    RecordingProvider provider;
    provider.answer_with(answer({{"confidence", c.value}}));
    EXPECT_DOUBLE_EQ(provider.classify_epistemic("x").confidence, c.expected);
  }
}

TEST(ClassifyEpistemicTest, UnreadableAnswersReachTheCaller) {
  struct Case {
    const char* name;
    Json data;
  };
  // Each row stops at a different check or value: "high" parses as no number, null and [1] match
  // no accepted kind, the list [1, 2] is no map, and the last two rows hold the wrong kind for a
  // list field and a text field.
  const Case cases[] = {
      {"confidence text", {{"confidence", "high"}}},
      {"confidence null", {{"confidence", nullptr}}},
      {"confidence list", {{"confidence", Json::array({1})}}},
      {"data a list", Json::array({1, 2})},
      {"entities a text", {{"entities", "Ana"}}},
      {"classification a number", {{"classification", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingProvider provider;
    provider.answer_with(answer(c.data));
    // Expects the common base Error because the rows throw different kinds: the unreadable text is
    // an InvalidValueError, the others are WrongTypeError.
    EXPECT_THROW(provider.classify_epistemic("x"), Error);
  }
}

TEST(ExtractEntitiesTest, SendsThePromptsAndTemperature) {
  struct Case {
    std::optional<std::vector<std::string>> known;
    std::string expected_prompt;
  };
  // No list and an empty list must give the same prompt, without the "Known entities" heading.
  const Case cases[] = {
      {std::nullopt, "Extract entities from:\n\nAna met Bo"},
      {std::vector<std::string>{}, "Extract entities from:\n\nAna met Bo"},
      {std::vector<std::string>{"Ana", "Bo"}, "Extract entities from:\n\nAna met Bo\n\nKnown entities to look for: Ana, Bo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prompt);
    RecordingProvider provider;
    provider.extract_entities("Ana met Bo", c.known);
    const auto calls = provider.json_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].prompt, c.expected_prompt);
    EXPECT_EQ(calls[0].options, json_options(kExtractorPrompt, 0.3));
  }
}

TEST(ExtractEntitiesTest, KeepsOnlyTriplesAsRelationships) {
  RecordingProvider provider;
  // Of the four relationships only the first has three elements. The pair, the list of four and
  // the bare text are dropped without an error, and the missing concepts give an empty list.
  provider.answer_with(answer({{"entities", {"Ana", "Bo"}},
                               {"relationships", {{"Ana", "met", "Bo"}, {"a", "b"}, {"a", "b", "c", "d"}, "loose"}}}));
  const ExtractionResult result = provider.extract_entities("Ana met Bo");
  EXPECT_THAT(result.entities, ElementsAre("Ana", "Bo"));
  EXPECT_TRUE(result.concepts.empty());
  ASSERT_EQ(result.relationships.size(), 1u);
  EXPECT_EQ(result.relationships[0], (Relationship{"Ana", "met", "Bo"}));
  ASSERT_TRUE(result.raw_response.has_value());
}

TEST(ExtractEntitiesTest, AFailedAnswerKeepsOnlyTheResponse) {
  RecordingProvider provider;
  // Carries an entity on purpose, to show that the data of an unsuccessful call is not read.
  LLMResponse failed = answer({{"entities", Json::array({"Ana"})}});
  failed.success = false;
  provider.answer_with(failed);
  ExtractionResult expected;
  expected.raw_response = failed;
  EXPECT_EQ(provider.extract_entities("x"), expected);

  // The counterpart to dropped entries: when the field itself is no list, the call throws instead
  // of returning an empty result.
  provider.answer_with(answer({{"relationships", "not a list"}}));
  EXPECT_THROW(provider.extract_entities("x"), WrongTypeError);
}

TEST(IntrospectTest, SendsThePromptsAndReturnsTheResponse) {
  struct Case {
    std::vector<std::string> knowledge;
    std::string expected_prompt;
  };
  // With no observations, the newline after the heading and the two before the query stand
  // together as three.
  const Case cases[] = {
      {{}, "My self-observations:\n\n\nIntrospection query: what do I know?"},
      {{"I learn fast", "I forget slowly"},
       "My self-observations:\n- I learn fast\n- I forget slowly\n\nIntrospection query: what do I know?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prompt);
    RecordingProvider provider;
    // An unsuccessful response shows that introspect adds no fallback of its own: the equality
    // below covers every field, so the flag, the error text and the timestamp must all come back
    // unchanged.
    LLMResponse failed("");
    failed.success = false;
    failed.error = "down";
    provider.answer_with(failed);
    EXPECT_EQ(provider.introspect("what do I know?", c.knowledge), failed);
    const auto calls = provider.complete_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(provider.json_calls().empty());
    EXPECT_EQ(calls[0].prompt, c.expected_prompt);
    // Fields not set here keep their defaults, so the comparison also fails if introspect starts
    // to set a model, prior turns, a token limit or extra options.
    CompleteOptions expected;
    expected.system_prompt = kIntrospectionPrompt;
    expected.temperature = 0.5;
    EXPECT_EQ(calls[0].options, expected);
  }
}

}  // namespace
}  // namespace vorna::llm
