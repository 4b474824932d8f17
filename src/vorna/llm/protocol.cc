/*
 * Gives the provider base its small operations that consult no model: the refusal of tool calls,
 * two shortcuts into get_metadata, and the class name shown in the refusal. The name comes from
 * the run-time type, so a derived provider is named correctly without overriding anything. Each
 * shortcut makes its own virtual get_metadata call, so reading both type and model costs two
 * calls.
 */
#include "vorna/llm/protocol.h"

#include <typeinfo>

#include "vorna/base/log.h"

namespace vorna::llm {

namespace {

// The last component of a qualified C++ name: "Provider" of
// "vorna::hosts::Provider", "Box<a::B>" of "x::Box<a::B>". Qualifiers
// inside template arguments or parentheses are kept.
std::string unqualified(const std::string& name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      // In "x::Box<a::B>" the outer "::" sets start to 3; the inner one is met at depth 1 and
      // passed over.
      start = i + 2;
      ++i;
    }
  }
  return name.substr(start);
}

}  // namespace

LLMModel parse_model(std::string_view text) { return enum_from_value<LLMModel>(text); }

ToolCallingResponse LLMProvider::complete_with_tools(const std::vector<Json>& /*messages*/,
                                                     const std::vector<Json>& /*tools*/,
                                                     const ToolOptions& /*options*/) {
  throw NotImplementedError(class_name() +
                            " does not support tool-calling. Use AnthropicProvider, OpenAIProvider, or "
                            "GeminiProvider for agentic loops.");
}

std::string LLMProvider::provider_type() { return get_metadata().provider_type; }

std::string LLMProvider::model() { return get_metadata().model; }

std::string LLMProvider::class_name() const { return unqualified(demangled_type_name(typeid(*this))); }

}  // namespace vorna::llm
