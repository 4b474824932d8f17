// The provider's ready-made operations: epistemic classification, entity
// extraction and introspection, each one call of the provider's own
// completions.

#include <string_view>

#include "vorna/base/numbers.h"
#include "vorna/llm/protocol.h"

namespace vorna::llm {

namespace {

// The keys named here are the ones classify_epistemic reads back, so renaming one means changing
// both places. The ranges are only a request to the model: the reader checks neither the three
// classification words nor the 0.0-1.0 limits.
constexpr std::string_view CLASSIFIER_SYSTEM_PROMPT =
    "You are an epistemic classifier. Analyze the given content and determine its certainty level.\n"
    "\n"
    "Classifications:\n"
    "- fact: Verified or directly stated truth. High confidence (>0.85). Verifiable.\n"
    "- assumption: Working belief, not fully verified. Medium confidence (0.5-0.85).\n"
    "- speculation: Exploratory idea, uncertain. Low confidence (<0.5).\n"
    "\n"
    "Memory types:\n"
    "- semantic: General knowledge, facts, concepts (context-free)\n"
    "- episodic: Personal experiences, events (who, when, where context)\n"
    "- procedural: Skills, how-to knowledge, capabilities\n"
    "\n"
    "Guidelines:\n"
    "1. Be conservative: prefer 'assumption' over 'fact' unless clearly verified\n"
    "2. Look for hedging language (\"I think\", \"probably\") -> assumption\n"
    "3. Look for exploratory language (\"what if\", \"imagine\") -> speculation\n"
    "4. External sources should be 'assumption' until verified\n"
    "\n"
    "Return a JSON object:\n"
    "{\n"
    "    \"classification\": \"fact\" | \"assumption\" | \"speculation\",\n"
    "    \"confidence\": 0.0-1.0,\n"
    "    \"reasoning\": \"brief explanation\",\n"
    "    \"memory_kind\": \"semantic\" | \"episodic\" | \"procedural\",\n"
    "    \"entities\": [\"extracted\", \"entities\"],\n"
    "    \"domains\": [\"relevant\", \"domains\"],\n"
    "    \"needs_clarification\": false,\n"
    "    \"clarification_question\": \"\"\n"
    "}";

// extract_entities reads these three keys. The three-element form of a relationship matters,
// because lists of another length are dropped when the answer is read.
constexpr std::string_view EXTRACTOR_SYSTEM_PROMPT =
    "You are an entity and concept extractor. Analyze the given content and extract:\n"
    "\n"
    "1. Named entities (people, places, organizations, specific things)\n"
    "2. Abstract concepts (ideas, themes, topics)\n"
    "3. Relationships between entities (subject, predicate, object)\n"
    "\n"
    "Return a JSON object:\n"
    "{\n"
    "    \"entities\": [\"entity1\", \"entity2\"],\n"
    "    \"concepts\": [\"concept1\", \"concept2\"],\n"
    "    \"relationships\": [[\"subject\", \"predicate\", \"object\"]]\n"
    "}";

// Sent with a plain text completion, so it asks for no JSON shape and nothing parses the answer.
constexpr std::string_view INTROSPECTION_SYSTEM_PROMPT =
    "You are helping a cognitive memory system introspect about itself.\n"
    "\n"
    "The system has provided you with its self-observations - things it has learned,\n"
    "questions it has answered, and capabilities it has discovered.\n"
    "\n"
    "Answer the introspection query based on this self-knowledge. Be accurate and\n"
    "don't claim knowledge that isn't evidenced in the observations.\n"
    "\n"
    "Speak in first person as the system (\"I know...\", \"I have learned...\", \"I can...\").";

constexpr double CLASSIFY_TEMPERATURE = 0.3;
constexpr double EXTRACT_TEMPERATURE = 0.3;
constexpr double INTROSPECT_TEMPERATURE = 0.5;

// The answer counts as failed when the call failed or gave no data.
bool answer_failed(const LLMResponse& response) { return !response.success || !json_truthy(response.data); }

// The answer's data as a map; a set value of another kind is refused.
const Json& answer_map(const LLMResponse& response, std::string_view operation) {
  // Reached only with data that counts as non-empty, so this catches values such as the list [1,
  // 2]. The reference returned below points into the response, which must stay alive and unmoved
  // while it is used.
  if (!response.data.is_object()) {
    throw WrongTypeError(std::string(operation) + ": the answer's data is not a map");
  }
  return response.data;
}

// The value under `key`, or nothing when the key is missing. The record
// fields read through this are texts, lists and flags, which cannot hold a
// null: a null value counts as missing and gives the field's default.
const Json* member(const Json& map, std::string_view key) {
  auto it = map.find(std::string(key));
  // The pointer leads into the map itself and is valid only as long as the map is left unchanged.
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// The fallback replaces a missing or null value only. An empty text that the model did give is
// kept, so "classification": "" yields an empty classification, not "assumption".
std::string text_field(const Json& map, std::string_view key, std::string_view fallback) {
  const Json* value = member(map, key);
  if (value == nullptr) return std::string(fallback);
  if (!value->is_string()) {
    throw WrongTypeError("the answer's \"" + std::string(key) + "\" is not a text");
  }
  return value->get<std::string>();
}

std::vector<std::string> text_list_field(const Json& map, std::string_view key) {
  const Json* value = member(map, key);
  if (value == nullptr) return {};
  if (!value->is_array()) {
    throw WrongTypeError("the answer's \"" + std::string(key) + "\" is not a list");
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& item : *value) {
    // One item of the wrong kind refuses the whole list; nothing is skipped or converted, so a
    // caller never gets a silently shortened list.
    if (!item.is_string()) {
      throw WrongTypeError("the answer's \"" + std::string(key) + "\" holds a value that is not a text");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A number by its value (a boolean as 1 or 0, an integer too large for 64
// bits by its digits), a text read as a decimal number; anything else is
// refused, null included. Messages name the field, never the model's text.
double confidence_field(const Json& map) {
  // Looks the key up directly instead of through member(), which would turn a null into "missing".
  // Here a missing confidence gives 0.5, while an explicit null runs past every case below and is
  // refused.
  auto it = map.find("confidence");
  if (it == map.end()) return 0.5;
  const Json* value = &*it;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) return value->get<double>();
  // Tested before the plain text case, so that an integer beyond 64 bits is converted from its
  // digits to the nearest double it can be given.
  if (const std::string big = json_big_integer(*value); !big.empty()) return parse_python_float(big).value_or(0.0);
  if (value->is_string()) {
    // "0.8" and " 0.25 " are accepted as 0.8 and 0.25, while "high" is an error. The result is not
    // limited to 0.0-1.0.
    if (auto parsed = parse_python_float(value->get_ref<const std::string&>())) return *parsed;
    throw InvalidValueError("the answer's \"confidence\" is a text that reads as no number");
  }
  throw WrongTypeError("the answer's \"confidence\" is neither a number nor a text");
}

bool flag_field(const Json& map, std::string_view key) {
  const Json* value = member(map, key);
  if (value == nullptr) return false;
  // No truthiness is applied: 1 or "true" is refused, only a real JSON boolean passes.
  if (!value->is_boolean()) {
    throw WrongTypeError("the answer's \"" + std::string(key) + "\" is not a flag");
  }
  return value->get<bool>();
}

}  // namespace

ClassificationResult LLMProvider::classify_epistemic(const std::string& content,
                                                     const std::optional<std::string>& context) {
  std::string prompt = "Classify this content:\n\n" + content;
  // An empty context is treated like none, so the prompt never ends in a bare "Context:" heading.
  if (context && !context->empty()) prompt += "\n\nContext:\n" + *context;

  CompleteJsonOptions options;
  options.system_prompt = std::string(CLASSIFIER_SYSTEM_PROMPT);
  // CompleteJsonOptions has no temperature field, so the value travels in extra.
  options.extra["temperature"] = CLASSIFY_TEMPERATURE;
  // A virtual call to the concrete provider. Whatever it throws, LLMTransportError included,
  // passes through; the fallback below covers only answers that came back.
  LLMResponse response = complete_json(prompt, options);

  if (answer_failed(response)) {
    // Copies the error text out, because response is moved into the result a few lines further
    // down. An error that is set but empty reads as "No data returned".
    const std::string why = response.error && !response.error->empty() ? *response.error : "No data returned";
    ClassificationResult result("assumption", 0.5);
    result.reasoning = "Classification failed: " + why;
    result.raw_response = std::move(response);
    return result;
  }
  // data refers into response, so every field must be read before response is moved into
  // raw_response at the end.
  const Json& data = answer_map(response, "classify_epistemic");
  // The two arguments are evaluated in no fixed order: when both fields are bad, either error may
  // be the one that reaches the caller.
  ClassificationResult result(text_field(data, "classification", "assumption"), confidence_field(data));
  result.reasoning = text_field(data, "reasoning", "");
  result.memory_kind = text_field(data, "memory_kind", "semantic");
  result.entities = text_list_field(data, "entities");
  result.domains = text_list_field(data, "domains");
  result.needs_clarification = flag_field(data, "needs_clarification");
  result.clarification_question = text_field(data, "clarification_question", "");
  result.raw_response = std::move(response);
  return result;
}

ExtractionResult LLMProvider::extract_entities(const std::string& content,
                                               const std::optional<std::vector<std::string>>& existing_entities) {
  std::string prompt = "Extract entities from:\n\n" + content;
  // An empty list adds no heading, just like no list at all.
  if (existing_entities && !existing_entities->empty()) {
    prompt += "\n\nKnown entities to look for: ";
    for (std::size_t i = 0; i < existing_entities->size(); ++i) {
      // The separator goes before every name but the first: {"Ana", "Bo"} gives "Ana, Bo".
      if (i > 0) prompt += ", ";
      prompt += (*existing_entities)[i];
    }
  }

  CompleteJsonOptions options;
  options.system_prompt = std::string(EXTRACTOR_SYSTEM_PROMPT);
  options.extra["temperature"] = EXTRACT_TEMPERATURE;
  LLMResponse response = complete_json(prompt, options);

  ExtractionResult result;
  // Unlike classify_epistemic there is no reasoning text to fill: the lists stay empty, and only
  // raw_response tells a failed call from content in which nothing was found.
  if (answer_failed(response)) {
    result.raw_response = std::move(response);
    return result;
  }
  const Json& data = answer_map(response, "extract_entities");
  // Missing or null relationships leave the list empty. This field is read before the other two,
  // so its errors surface first.
  if (const Json* relationships = member(data, "relationships")) {
    if (!relationships->is_array()) {
      throw WrongTypeError("the answer's \"relationships\" is not a list");
    }
    for (const Json& item : *relationships) {
      // A wrong shape is skipped, but a wrong kind inside a right shape is an error: ["a", "b"] is
      // dropped, while ["Ana", "met", 3] makes the whole extraction throw.
      if (!item.is_array() || item.size() != 3) continue;
      Relationship triple;
      for (std::size_t i = 0; i < 3; ++i) {
        if (!item[i].is_string()) {
          throw WrongTypeError("the answer's \"relationships\" holds a value that is not a text");
        }
        triple[i] = item[i].get<std::string>();
      }
      result.relationships.push_back(std::move(triple));
    }
  }
  result.entities = text_list_field(data, "entities");
  result.concepts = text_list_field(data, "concepts");
  // Moved last, since data still refers into response up to this point.
  result.raw_response = std::move(response);
  return result;
}

LLMResponse LLMProvider::introspect(const std::string& query, const std::vector<std::string>& self_knowledge) {
  std::string knowledge;
  for (std::size_t i = 0; i < self_knowledge.size(); ++i) {
    // Puts a newline between observations but none after the last; the blank line before the query
    // comes from the prompt text below. Without observations the heading is followed directly by
    // that blank space.
    if (i > 0) knowledge += '\n';
    knowledge += "- " + self_knowledge[i];
  }
  const std::string prompt = "My self-observations:\n" + knowledge + "\n\nIntrospection query: " + query;

  CompleteOptions options;
  options.system_prompt = std::string(INTROSPECTION_SYSTEM_PROMPT);
  // CompleteOptions has its own temperature field, so extra stays empty here, unlike in the two
  // JSON operations. The other options, such as max_tokens 1024, keep their defaults.
  options.temperature = INTROSPECT_TEMPERATURE;
  // The response is not inspected, so an unsuccessful one goes back to the caller as it is.
  return complete(prompt, options);
}

}  // namespace vorna::llm
