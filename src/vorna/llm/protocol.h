#pragma once

// The boundary to a language-model provider that the host supplies: the
// records that cross it, the model identifiers known by name, the abstract
// provider with its default operations, and the normalisation of an
// assistant turn given in a vendor's response shape.
//
// The system holds no provider: a host builds one and hands it to the agents
// that consult a model. This module writes no log.

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/base/enum_map.h"
#include "vorna/base/error.h"
#include "vorna/base/json.h"
#include "vorna/base/time.h"

namespace vorna::llm {

// ---- Model identifiers --------------------------------------------------------

// The model identifiers the system knows by name. A member stands for its
// text: it compares equal to it, and `to_string` gives it. CLAUDE_OPUS is a
// second name of CLAUDE_OPUS_4_5, not a member of its own, so the table
// (and enum_members) lists ten members.
enum class LLMModel {
  CLAUDE_OPUS_4_5,
  CLAUDE_OPUS = CLAUDE_OPUS_4_5,
  CLAUDE_SONNET,
  CLAUDE_HAIKU,
  GPT_4O,
  GPT_4O_MINI,
  GPT_4_TURBO,
  GEMINI_25_PRO,
  GEMINI_35_FLASH,
  GEMINI_25_FLASH,
  DEFAULT,
};

}  // namespace vorna::llm

namespace vorna {
template <>
struct EnumTraits<llm::LLMModel> {
  using E = llm::LLMModel;
  static constexpr std::string_view type_name = "LLMModel";
  static constexpr std::array<std::pair<E, std::string_view>, 10> values = {{
      {E::CLAUDE_OPUS_4_5, "claude-opus-4-5-20251101"},
      {E::CLAUDE_SONNET, "claude-sonnet-4-6"},
      {E::CLAUDE_HAIKU, "claude-3-5-haiku-20241022"},
      {E::GPT_4O, "gpt-4o"},
      {E::GPT_4O_MINI, "gpt-4o-mini"},
      {E::GPT_4_TURBO, "gpt-4-turbo"},
      {E::GEMINI_25_PRO, "gemini-2.5-pro"},
      {E::GEMINI_35_FLASH, "gemini-3.5-flash"},
      {E::GEMINI_25_FLASH, "gemini-2.5-flash"},
      {E::DEFAULT, "default"},
  }};
};
}  // namespace vorna

namespace vorna::llm {

using vorna::to_string;

constexpr bool operator==(LLMModel model, std::string_view text) { return to_string(model) == text; }

// The member whose text is `text`. Throws InvalidEnumValue
// ("'x' is not a valid LLMModel") for any other text.
LLMModel parse_model(std::string_view text);

// ---- Errors ---------------------------------------------------------------------

// What kind of failure kept a provider from reaching its model.
enum class LLMTransportKind { CONNECTION, TIMEOUT, IO };

}  // namespace vorna::llm

namespace vorna {
template <>
struct EnumTraits<llm::LLMTransportKind> {
  using E = llm::LLMTransportKind;
  static constexpr std::string_view type_name = "LLMTransportKind";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::CONNECTION, "connection"},
      {E::TIMEOUT, "timeout"},
      {E::IO, "io"},
  }};
};
}  // namespace vorna

namespace vorna::llm {

// Thrown by a provider whose model could not be reached: a refused or
// dropped connection, a time-out, another network or file I/O failure.
// Callers that stop consulting an unreachable model catch this kind; every
// other error of a provider call is an ordinary failure of that call.
class LLMTransportError : public Error {
 public:
  LLMTransportError(LLMTransportKind kind, const std::string& message) : Error(message), _kind(kind) {}
  LLMTransportKind kind() const noexcept { return _kind; }

 private:
  LLMTransportKind _kind;
};

// An assistant turn held a value of the wrong kind where its vendor shape
// needs a map or a list (an OpenAI tool-call entry that is no map, a
// "function" or "call_id_map" that is set but no map, "tool_calls" or
// "parts" that cannot be walked, a function name that is a list or a map).
class TurnShapeError : public WrongTypeError {
 public:
  using WrongTypeError::WrongTypeError;
};

// ---- Records --------------------------------------------------------------------
//
// Plain value records with public fields that may be changed after
// construction. A field that must be given is a constructor parameter; every
// other field takes its default and is set by name afterwards (or, for the
// records without a required field, by designated initialisers). Every list
// and map default is a new empty container. Two records are equal when all
// their fields are. Maps are Json objects; lists of any values are
// std::vector<Json>.

// The result of one completion.
struct LLMResponse {
  explicit LLMResponse(std::string content_) : content(std::move(content_)) {}

  std::string content;
  Json data = Json::object();  // the JSON object a complete_json answer gave
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double latency_ms = 0.0;
  Timestamp timestamp = Timestamp::now();  // UTC, taken when the record is built
  bool success = true;
  std::optional<std::string> error;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_5m_input_tokens = 0;
  std::int64_t cache_creation_1h_input_tokens = 0;
  std::int64_t reasoning_tokens = 0;

  // input_tokens + output_tokens; the cache and reasoning counts are not added.
  std::int64_t total_tokens() const { return input_tokens + output_tokens; }

  bool operator==(const LLMResponse&) const = default;
};

// The epistemic classification of a piece of content.
struct ClassificationResult {
  ClassificationResult(std::string classification_, double confidence_)
      : classification(std::move(classification_)), confidence(confidence_) {}

  std::string classification;  // "fact", "assumption" or "speculation" (not checked)
  double confidence;           // 0.0 to 1.0 (not clamped)
  std::string reasoning;
  std::string memory_kind = "semantic";
  std::vector<std::string> entities;
  std::vector<std::string> domains;
  bool needs_clarification = false;
  std::string clarification_question;
  std::optional<LLMResponse> raw_response;

  bool operator==(const ClassificationResult&) const = default;
};

// One (subject, predicate, object) relationship.
using Relationship = std::array<std::string, 3>;

// Entities, concepts and relationships taken from a piece of content.
struct ExtractionResult {
  std::vector<std::string> entities;
  std::vector<std::string> concepts;
  std::vector<Relationship> relationships;
  std::optional<LLMResponse> raw_response;

  bool operator==(const ExtractionResult&) const = default;
};

// What a provider reports about itself.
struct LLMMetadata {
  LLMMetadata(std::string provider_type_, std::string model_)
      : provider_type(std::move(provider_type_)), model(std::move(model_)) {}

  std::string provider_type;
  std::string model;
  std::optional<std::string> api_base;
  bool is_available = true;
  std::optional<std::int64_t> rate_limit_remaining;
  std::int64_t total_calls = 0;
  std::int64_t total_tokens = 0;
  Json extra = Json::object();

  bool operator==(const LLMMetadata&) const = default;
};

// The result of one tool-calling completion.
struct ToolCallingResponse {
  std::string text;
  std::vector<Json> tool_calls;  // maps
  std::string stop_reason;
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double latency_ms = 0.0;
  bool success = true;
  std::optional<std::string> error;
  std::vector<Json> raw_content;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::optional<Json> data;  // a map, when the provider has one
  std::int64_t cache_creation_5m_input_tokens = 0;
  std::int64_t cache_creation_1h_input_tokens = 0;

  bool operator==(const ToolCallingResponse&) const = default;
};

// One piece of a streamed completion; filled by a host's provider.
struct StreamChunk {
  explicit StreamChunk(std::string type_) : type(std::move(type_)) {}

  std::string type;
  std::string text;
  std::string tool_name;
  std::string tool_id;
  Json tool_input = Json::object();
  std::string model;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string stop_reason;
  std::string error;  // empty: no error
  std::vector<Json> raw_content;
  std::vector<Json> tool_calls;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_5m_input_tokens = 0;
  std::int64_t cache_creation_1h_input_tokens = 0;

  bool operator==(const StreamChunk&) const = default;
};

// ---- Options of the completion operations ---------------------------------------

// The parameters of `complete` besides the prompt. `extra` is a Json object
// of further named options, handed to the provider unchanged.
struct CompleteOptions {
  std::optional<std::string> system_prompt;
  double temperature = 0.7;
  std::int64_t max_tokens = 1024;
  std::optional<std::string> model;  // none: the provider's choice
  std::optional<std::vector<Json>> prior_turns;
  Json extra = Json::object();

  bool operator==(const CompleteOptions&) const = default;
};

// The parameters of `complete_json` besides the prompt. There is no
// temperature parameter: callers that set one put "temperature" (a real
// number) in `extra`.
struct CompleteJsonOptions {
  std::optional<std::string> system_prompt;
  std::optional<Json> schema;
  std::optional<std::string> model;  // none: the provider's choice
  Json extra = Json::object();

  bool operator==(const CompleteJsonOptions&) const = default;
};

// The parameters of `complete_with_tools` besides the messages and tools.
struct ToolOptions {
  std::optional<std::string> system_prompt;
  double temperature = 0.7;
  std::int64_t max_tokens = 4096;
  std::optional<std::string> model;

  bool operator==(const ToolOptions&) const = default;
};

// ---- The provider -----------------------------------------------------------------

// The abstract base every language-model provider implements. A concrete
// provider supplies complete, complete_json and get_metadata; it may replace
// every other operation. The default operations (classify_epistemic,
// extract_entities, introspect) are written on the provider's own completions,
// so a provider that overrides those changes them too.
// Thread-safety: the base holds no state and takes no lock; a provider that a
// host gives to several agents is called from several threads at once, so a
// concrete provider must be safe for that.
class LLMProvider {
 public:
  virtual ~LLMProvider() = default;

  // A plain text completion.
  virtual LLMResponse complete(const std::string& prompt, const CompleteOptions& options = {}) = 0;

  // A completion whose answer is a JSON object, handed back in the
  // response's `data`.
  virtual LLMResponse complete_json(const std::string& prompt, const CompleteJsonOptions& options = {}) = 0;

  // A completion in which the model may ask for tool calls. The base throws
  // NotImplementedError: class_name() followed by " does not support
  // tool-calling. Use AnthropicProvider, OpenAIProvider, or GeminiProvider
  // for agentic loops."
  virtual ToolCallingResponse complete_with_tools(const std::vector<Json>& messages, const std::vector<Json>& tools,
                                                  const ToolOptions& options = {});

  // Asks the model (complete_json, temperature 0.3) how certain `content`
  // is. An unsuccessful or empty answer gives the "assumption"/0.5 fallback
  // with the response in raw_response; errors of the call and of reading
  // the answer (a confidence that reads as no number, a `data` that is not
  // a map, a field of the wrong kind) reach the caller.
  virtual ClassificationResult classify_epistemic(const std::string& content,
                                                  const std::optional<std::string>& context = std::nullopt);

  // Asks the model (complete_json, temperature 0.3) for the entities,
  // concepts and relationships of `content`; relationships that are not
  // lists of three are dropped. Failure handling as classify_epistemic.
  virtual ExtractionResult extract_entities(const std::string& content,
                                            const std::optional<std::vector<std::string>>& existing_entities =
                                                std::nullopt);

  // Asks the model (complete, temperature 0.5) `query` over the system's
  // own self-observations; returns the response unchanged.
  virtual LLMResponse introspect(const std::string& query, const std::vector<std::string>& self_knowledge);

  // The provider's report on itself.
  virtual LLMMetadata get_metadata() = 0;

  // Releases what the provider holds. The base does nothing; may be called
  // any number of times.
  virtual void close() {}

  // get_metadata().provider_type and .model, read anew at every call; an
  // error of get_metadata reaches the caller.
  std::string provider_type();
  std::string model();

  // The provider's class name as messages show it. The default is the
  // demangled name of the concrete type without its namespaces.
  virtual std::string class_name() const;
};

// Runs `body(provider)` and then calls provider.close() once, on every path.
// An error of the body still reaches the caller; an error of close()
// replaces it. Returns what the body returns.
template <class Body>
auto with_provider(LLMProvider& provider, Body&& body) {
  if constexpr (std::is_void_v<decltype(body(provider))>) {
    try {
      body(provider);
    } catch (...) {
      provider.close();
      throw;
    }
    provider.close();
  } else {
    auto result = [&] {
      try {
        return body(provider);
      } catch (...) {
        provider.close();
        throw;
      }
    }();
    provider.close();
    return result;
  }
}

// Implemented by a provider that knows what its last call cost; callers ask
// with dynamic_cast. Thread-safety: the provider's.
class CallCostReporter {
 public:
  virtual ~CallCostReporter() = default;
  // The cost in US dollars of the provider's last call, or nothing.
  virtual std::optional<double> last_call_cost_usd() = 0;
};

// ---- Assistant turns ----------------------------------------------------------------

// The text that marks a failed tool result: the bracketed words and one blank.
inline constexpr std::string_view TOOL_ERROR_PREFIX = "[TOOL ERROR] ";

// A vendor client's content-block object, whose fields are read by name.
class FieldObject {
 public:
  virtual ~FieldObject() = default;
  // The field `name`, or nothing when the object has no such field.
  virtual std::optional<Json> field(std::string_view name) const = 0;
};

// One element of an assistant turn's content list: a JSON value (a map, a
// bare text, anything) or a provider object.
using TurnBlock = std::variant<Json, std::shared_ptr<const FieldObject>>;

// Turns one assistant turn, in the Anthropic, OpenAI or Gemini shape, into
// the neutral map {"text": ..., "tool_calls": [{"id", "name", "input"}...]}.
// A map whose "__openai__" is set (alone or first in a list) is an OpenAI
// message; one whose "__gemini__" is set, a Gemini turn; any other list (a
// lone map counting as a list of one) is a list of Anthropic content blocks.
// A text is the turn's text; null, a number, a boolean and an empty list give
// their text form (null: the empty text). Throws TurnShapeError for a value
// of the wrong kind inside a vendor shape. Pure; any thread.
Json normalize_assistant_turn(const Json& content);

// The same for a content list whose blocks may be provider objects. An
// empty list gives the text form of an empty list.
Json normalize_assistant_turn(const std::vector<TurnBlock>& content);

// The text of a tool result (`content` as it is when it is a text, else its
// text form), with TOOL_ERROR_PREFIX in front when `is_error` and the text
// does not already begin with it. Pure; any thread.
std::string mark_tool_result_error(const Json& content, bool is_error);

}  // namespace vorna::llm
