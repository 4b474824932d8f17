#pragma once

// Regular expressions (PCRE2 in UTF and Unicode-property mode): the
// Python-style syntax the engine's patterns are written in (named groups
// "(?P<name>...)", lookaround, lazy repetition; \w, \d, \s and \b are
// Unicode-aware). Offsets are byte offsets into the UTF-8 subject.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/error.h"

namespace vorna {

// A match ran into the match, depth or heap limit: the subject is too costly
// for the pattern. Nothing is known about whether it would have matched.
class RegexLimitError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Flags of a compiled pattern, combinable with |.
enum RegexFlags : unsigned {
  REGEX_NONE = 0,
  REGEX_IGNORECASE = 1U << 0,  // Unicode case folding
  REGEX_MULTILINE = 1U << 1,   // ^ and $ at every line
  REGEX_DOTALL = 1U << 2,      // . matches a newline too
  REGEX_VERBOSE = 1U << 3,     // white space and # comments in the pattern are ignored
};

// Limits of one match attempt; the defaults bound a pathological pattern to
// well under a second and a few megabytes.
struct RegexLimits {
  std::uint32_t match_limit = 5'000'000;
  std::uint32_t depth_limit = 250'000;
  std::uint32_t heap_limit_kib = 64 * 1024;
};

// One match: the whole span and every group's (nothing for a group that took
// no part). Views point into the subject, which must outlive the match.
class RegexMatch {
 public:
  std::size_t begin() const { return _groups[0]->first; }
  std::size_t end() const { return _groups[0]->second; }
  std::string_view text() const { return group(0).value(); }
  // The group's text (0 is the whole match), or nothing when it did not take part.
  std::optional<std::string_view> group(std::size_t index) const;
  std::optional<std::string_view> group(std::string_view name) const;
  std::optional<std::pair<std::size_t, std::size_t>> span(std::size_t index) const;
  std::size_t group_count() const { return _groups.size() - 1; }

 private:
  friend class Regex;
  std::string_view _subject;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> _groups;
  std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> _names;
};

// A compiled pattern. Immutable once built, so one object may be used by any
// number of threads at once. Copies share the compiled code.
class Regex {
 public:
  // Throws InvalidValueError with PCRE2's text and the offset
  // ("missing closing parenthesis at offset 3") when `pattern` does not
  // compile, or is not UTF-8.
  explicit Regex(std::string_view pattern, unsigned flags = REGEX_NONE, RegexLimits limits = {});

  const std::string& pattern() const;
  std::size_t group_count() const;

  // The first match at or after byte `start`, or nothing. A subject that is
  // not UTF-8 gives InvalidValueError; a match over the limits RegexLimitError.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // A match that begins at `start` (Python's re.match).
  std::optional<RegexMatch> match(std::string_view subject, std::size_t start = 0) const;
  // A match of the whole subject (re.fullmatch).
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  bool contains(std::string_view subject) const { return search(subject).has_value(); }

  // Every non-overlapping match, left to right (re.finditer); an empty match
  // is taken, and the next attempt starts one code point further on.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // `subject` with every match replaced by what `replacement` returns for it.
  std::string replace_all(std::string_view subject, const std::function<std::string(const RegexMatch&)>& replacement) const;
  // `subject` with every match replaced by `literal` (no group references).
  std::string replace_all(std::string_view subject, std::string_view literal) const;

  // The pieces between matches (re.split without groups and without limit).
  std::vector<std::string> split(std::string_view subject) const;

 private:
  struct Compiled;
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start, std::uint32_t options,
                                bool check_utf = true) const;
  std::shared_ptr<const Compiled> _code;
};

}  // namespace vorna
