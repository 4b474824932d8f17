#include "vorna/retrieval/causal_intent.h"

#include <vector>

#include "vorna/base/regex.h"
#include "vorna/base/text.h"

namespace vorna::retrieval {

namespace {

constexpr const char* UPSTREAM_PATTERNS[] = {
    R"(\bwhat\s+caused\b)",
    R"(\bwhy\s+(did|does|is|was|are|were)\b)",
    R"(\b(root|underlying|original)\s+cause\b)",
    R"(\bcause\s+of\b)",
    R"(\bcauses\s+of\b)",
    R"(\borigin\s+of\b)",
    R"(\bwhat\s+led\s+to\b)",
    R"(\breason\s+(for|behind|why)\b)",
    R"(\btrace\s+back\b)",
    R"(\bsource\s+of\b)",
    R"(\bdue\s+to\s+what\b)",
};

constexpr const char* DOWNSTREAM_PATTERNS[] = {
    R"(\bwhat\s+does\s+.{1,80}?\s+(cause|trigger|produce|lead|leads)\b)",
    R"(\bconsequences?\s+of\b)",
    R"(\beffects?\s+of\b)",
    R"(\bimpact\s+of\b)",
    R"(\bresults?\s+(from|of)\b)",
    R"(\boutcome\s+of\b)",
    R"(\bleads?\s+to\s+what\b)",
    R"(\bfollow(s|-on)?\s+from\b)",
    R"(\bwhat\s+(happens|follows)\s+(when|after|if)\b)",
    R"(\bdownstream\s+(of|from)\b)",
};

// One list, compiled case-insensitive and Unicode-aware ("." stops at a
// line feed, the library's newline).
std::vector<Regex> compile_list(const char* const* patterns, std::size_t count) {
  std::vector<Regex> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(patterns[i], REGEX_IGNORECASE);
  return out;
}

struct PatternLists {
  std::vector<Regex> upstream = compile_list(UPSTREAM_PATTERNS, std::size(UPSTREAM_PATTERNS));
  std::vector<Regex> downstream = compile_list(DOWNSTREAM_PATTERNS, std::size(DOWNSTREAM_PATTERNS));
};

const PatternLists& patterns() {
  static const PatternLists lists;
  return lists;
}

// The first pattern of `list` that matches anywhere in `text` (valid UTF-8):
// its whole match and its 1-based number. A search over the match limits
// counts as no match for that pattern.
std::optional<std::pair<std::string, int>> first_match(const std::vector<Regex>& list, std::string_view text) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      if (auto m = list[i].search(text)) return std::pair{std::string(m->text()), static_cast<int>(i) + 1};
    } catch (const RegexLimitError&) {
      continue;
    }
  }
  return std::nullopt;
}

}  // namespace

CausalIntentMatch classify(std::string_view query) {
  if (query.empty()) return {};
  std::string repaired;
  if (!utf8_valid(query)) {
    repaired = utf8_sanitize(query);
    query = repaired;
  }
  const auto& lists = patterns();
  if (auto m = first_match(lists.upstream, query)) return {CausalIntent::UPSTREAM, std::move(m->first), m->second};
  if (auto m = first_match(lists.downstream, query)) return {CausalIntent::DOWNSTREAM, std::move(m->first), m->second};
  return {};
}

}  // namespace vorna::retrieval
