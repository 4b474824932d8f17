/*
 * Tells whether a question asks for the causes of something or for its effects, and hands back the
 * words that gave it away. classify repairs malformed UTF-8, then runs two ordered lists of
 * regular expressions over the query, causes first, and stops at the first hit. The lists are
 * compiled once, on first use, and then shared read-only, while the state of a search belongs to
 * its call. An empty query, or one that no pattern matches, gives a default-constructed
 * CausalIntentMatch.
 */
#include "vorna/agents/causal_intent.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/text.h"

namespace vorna::agents {

namespace {

// Order matters here: it decides which of several matches is reported, and the 1-based position is
// part of the result, so an entry inserted in the middle renumbers those after it.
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

// The lazy gap in the first entry takes 1 to 80 characters: "what does smoking cause" matches
// whole with a gap of 7, while a longer subject does not match.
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

// Bounds the backtracking of one search; the patterns need far less.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* ctx) const noexcept { pcre2_match_context_free(ctx); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;

// One compiled list. Case-insensitive, Unicode-aware (UTF + UCP), and "."
// stops only at a line feed.
std::vector<Code> compile_list(const char* const* patterns, std::size_t count) {
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> ctx(pcre2_compile_context_create(nullptr),
                                                                               pcre2_compile_context_free);
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  std::vector<Code> out;
  for (std::size_t i = 0; i < count; ++i) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(patterns[i]), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, ctx.get());
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof(message));
      throw InvalidValueError(std::string("causal intent pattern: ") + reinterpret_cast<const char*>(message));
    }
    out.emplace_back(code);
  }
  return out;
}

struct PatternLists {
  std::vector<Code> upstream = compile_list(UPSTREAM_PATTERNS, std::size(UPSTREAM_PATTERNS));
  std::vector<Code> downstream = compile_list(DOWNSTREAM_PATTERNS, std::size(DOWNSTREAM_PATTERNS));
};

const PatternLists& patterns() {
  static const PatternLists lists;
  return lists;
}

// The first pattern of `list` that matches anywhere in `text`, as the whole
// matched text; nothing when none matches (a search that fails for any
// other reason counts as no match).
std::optional<std::pair<std::string, int>> first_match(const std::vector<Code>& list, std::string_view text) {
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> mctx(pcre2_match_context_create(nullptr));
  pcre2_set_match_limit(mctx.get(), MATCH_LIMIT);
  // List order beats position in the text: in "source of the root cause" the third upstream entry
  // wins with "root cause", although "source of", the tenth, stands earlier.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& code = list[i];
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                               mctx.get());
    if (rc < 0) continue;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    return std::pair{std::string(text.substr(ovector[0], ovector[1] - ovector[0])), static_cast<int>(i) + 1};
  }
  return std::nullopt;
}

}  // namespace

CausalIntentMatch classify(std::string_view query) {
  if (query.empty()) return {};
  std::string repaired;
  // Under PCRE2_UTF a search of malformed text returns an error, which first_match would take for
  // no match. repaired lives outside the block because query points into it from here on.
  if (!utf8_valid(query)) {
    repaired = utf8_sanitize(query);
    query = repaired;
  }
  const auto& lists = patterns();
  // Upstream wins when both lists match: "effects of the root cause" comes back as UPSTREAM with
  // "root cause" and 3, without a search of the downstream list.
  if (auto m = first_match(lists.upstream, query)) return {CausalIntent::UPSTREAM, std::move(m->first), m->second};
  if (auto m = first_match(lists.downstream, query)) return {CausalIntent::DOWNSTREAM, std::move(m->first), m->second};
  return {};
}

}  // namespace vorna::agents
