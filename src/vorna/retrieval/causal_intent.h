#pragma once

// Causal-intent classification of a recall query: does it ask for causes
// (upstream), for effects (downstream), or for neither? Decided from the
// text alone by two fixed, ordered lists of case-insensitive patterns.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorna/core/record.h"

namespace vorna::retrieval {

enum class CausalIntent { UPSTREAM, DOWNSTREAM, NEUTRAL };

// True for every member but NEUTRAL.
constexpr bool is_directional(CausalIntent intent) { return intent != CausalIntent::NEUTRAL; }

// The intent of one query and the text that decided it.
struct CausalIntentMatch {
  CausalIntent intent = CausalIntent::NEUTRAL;
  // The whole match of the deciding pattern as it occurs in the query;
  // absent for NEUTRAL.
  std::optional<std::string> matched_phrase;
  // Which pattern decided, numbered from 1 within its list; 0 for NEUTRAL.
  // Log lines name it instead of the phrase, which is query text.
  int pattern_number = 0;

  bool operator==(const CausalIntentMatch&) const = default;
};

// Classifies `query`: the first upstream pattern that matches anywhere
// decides UPSTREAM, else the first downstream pattern DOWNSTREAM, else
// NEUTRAL. An empty query is NEUTRAL. Never throws on any text (invalid
// UTF-8 is read with its bad bytes replaced). Thread-safe: the compiled
// patterns are shared read-only.
CausalIntentMatch classify(std::string_view query);

}  // namespace vorna::retrieval

namespace vorna {
template <>
struct EnumTraits<retrieval::CausalIntent> {
  static constexpr std::string_view type_name = "CausalIntent";
  static constexpr std::array values = {
      std::pair{retrieval::CausalIntent::UPSTREAM, std::string_view("upstream")},
      std::pair{retrieval::CausalIntent::DOWNSTREAM, std::string_view("downstream")},
      std::pair{retrieval::CausalIntent::NEUTRAL, std::string_view("neutral")},
  };
};
}  // namespace vorna
