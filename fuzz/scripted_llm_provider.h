#pragma once

#include <string>

#include "vorna/llm/protocol.h"

// The language model of the agents' fuzz targets: it answers every
// completion with the reply the input scripts (an empty text until then).
// Header-only, for the targets that link the agents; fuzz_support stays on
// the base library alone.
namespace vorna::fuzz {

class ScriptedProvider : public vorna::llm::LLMProvider {
 public:
  vorna::llm::LLMResponse answer{""};
  vorna::llm::LLMResponse complete(const std::string&, const vorna::llm::CompleteOptions&) override { return answer; }
  vorna::llm::LLMResponse complete_json(const std::string&, const vorna::llm::CompleteJsonOptions&) override {
    return answer;
  }
  vorna::llm::LLMMetadata get_metadata() override { return {"scripted", "fuzz"}; }
};

}  // namespace vorna::fuzz
