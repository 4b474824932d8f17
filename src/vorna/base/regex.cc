// Wraps PCRE2's 8-bit library, whose header needs the code unit width defined before it is
// included. The constructor compiles a pattern once into a shared block, and the matching calls
// all go through run(), which turns PCRE2's result codes into a match, nothing or an exception.
// find_all() steps through a subject with run(), and replace_all() and split() are built on its
// list. Matches hold byte offsets and a view of the subject, not a copy.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "vorna/base/regex.h"

#include <pcre2.h>

#include <fmt/format.h>

namespace vorna {

// Owns the PCRE2 objects. Both free functions accept null, so a constructor that throws halfway
// still releases what it had made. The names sit behind their own shared pointer because each
// match holds them too, and so can look up a name after the Regex is gone.
struct Regex::Compiled {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  std::shared_ptr<std::vector<std::pair<std::string, std::size_t>>> names =
      std::make_shared<std::vector<std::pair<std::string, std::size_t>>>();
  std::size_t groups = 0;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative result means that the code is unknown or the text did not fit the buffer; the bare
  // number is given instead.
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t code_point_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // The high bits of the first byte give the length: "é" starts with 0xC3, and 0xC3 & 0xE0 is
  // 0xC0, so 2 bytes.
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // Any other byte counts as 1, so a caller that steps by this length always moves on.
  return 1;
}

}  // namespace

std::optional<std::string_view> RegexMatch::group(std::size_t index) const {
  if (index >= _groups.size() || !_groups[index]) return std::nullopt;
  return _subject.substr(_groups[index]->first, _groups[index]->second - _groups[index]->first);
}

// Unlike an index out of range, which gives nothing, a name that the pattern does not have throws.
// A known name whose group took no part still gives nothing.
std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  for (const auto& [n, index] : *_names) {
    if (n == name) return group(index);
  }
  throw MissingKeyError(fmt::format("no such group: {}", name));
}

std::optional<std::pair<std::size_t, std::size_t>> RegexMatch::span(std::size_t index) const {
  if (index >= _groups.size()) return std::nullopt;
  return _groups[index];
}

Regex::Regex(std::string_view pattern, unsigned flags, RegexLimits limits) {
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & REGEX_IGNORECASE) options |= PCRE2_CASELESS;
  if (flags & REGEX_MULTILINE) options |= PCRE2_MULTILINE;
  if (flags & REGEX_DOTALL) options |= PCRE2_DOTALL;
  if (flags & REGEX_VERBOSE) options |= PCRE2_EXTENDED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                 &offset, nullptr);
  if (!compiled->code) {
    throw InvalidValueError(fmt::format("{} at offset {}", pcre2_message(error), static_cast<std::size_t>(offset)));
  }
  compiled->context = pcre2_match_context_create(nullptr);
  if (!compiled->context) throw StateError("cannot allocate a PCRE2 match context");
  pcre2_set_match_limit(compiled->context, limits.match_limit);
  pcre2_set_depth_limit(compiled->context, limits.depth_limit);
  pcre2_set_heap_limit(compiled->context, limits.heap_limit_kib);
  // A failure here is not an error: pcre2_match() then runs the pattern in the interpreter.
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;

  std::uint32_t capture_count = 0;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  compiled->groups = capture_count;
  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMETABLE, &table);
  // Entries have a fixed size: two bytes of group number, high byte first, then the name ending in
  // a zero byte. Bytes 0 and 1 before "year" give group 1; bytes 1 and 4 would give 260.
  for (std::uint32_t i = 0; i < name_count; ++i) {
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    compiled->names->emplace_back(reinterpret_cast<const char*>(entry + 2), index);
  }
  _code = std::move(compiled);
}

const std::string& Regex::pattern() const { return _code->pattern; }

std::size_t Regex::group_count() const { return _code->groups; }

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, std::uint32_t options,
                                     bool check_utf) const {
  if (start > subject.size()) return std::nullopt;
  // PCRE2's behaviour is undefined for malformed UTF-8 when the check is off, so a caller may pass
  // false only for a subject that an earlier call has checked.
  if (!check_utf) options |= PCRE2_NO_UTF_CHECK;
  // Match data is made for each call, since PCRE2 writes its results there; the compiled code is
  // only read, which lets threads share it.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(_code->code, nullptr), &pcre2_match_data_free);
  if (!data) throw StateError("cannot allocate PCRE2 match data");
  const auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(_code->code, subject_ptr, subject.size(), start, options, data.get(), _code->context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The machine-code matcher's stack is small; the interpreter has the
    // depth and heap limits instead.
    rc = pcre2_match(_code->code, subject_ptr, subject.size(), start, options | PCRE2_NO_JIT, data.get(),
                     _code->context);
  }
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return std::nullopt;
  // These codes are negative too, so they must be picked out before the general test below.
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    throw RegexLimitError(fmt::format("regular expression {}", pcre2_message(rc)));
  }
  if (rc < 0) throw InvalidValueError(fmt::format("regular expression: {}", pcre2_message(rc)));

  RegexMatch match;
  match._subject = subject;
  match._names = _code->names;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  match._groups.resize(_code->groups + 1);
  for (std::size_t i = 0; i <= _code->groups; ++i) {
    // rc is one more than the highest group that took part. For three groups with the last one
    // unused rc is 3, so slot 3 stays empty; an unused group below that is marked PCRE2_UNSET.
    if (i < static_cast<std::size_t>(rc) && ovector[2 * i] != PCRE2_UNSET) {
      match._groups[i] = std::pair{static_cast<std::size_t>(ovector[2 * i]), static_cast<std::size_t>(ovector[2 * i + 1])};
    }
  }
  return match;
}

// The whole subject is passed along with the offset, not a cut piece, so lookbehind and \b still
// see what comes before `start`.
std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, std::size_t start) const {
  return run(subject, start, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// For \w* on "ab cd": "ab" ends at 2, an empty match follows at 2, the retry there fails on the
// blank and pos becomes 3; then come "cd" and an empty match at 5, the end. An exception at a
// later step discards the matches already found.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    // After an empty match, first look for a non-empty one at the same
    // place; only then move one code point on.
    // The subject is checked for UTF-8 once, not at every step: `pos` is
    // always at a code point boundary.
    const bool check = pos == 0 && !after_empty;
    std::optional<RegexMatch> m = after_empty
                                      ? run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED, check)
                                      : run(subject, pos, 0, check);
    if (!m && after_empty) {
      if (pos >= subject.size()) break;
      pos += code_point_length(static_cast<unsigned char>(subject[pos]));
      after_empty = false;
      continue;
    }
    if (!m) break;
    pos = m->end();
    after_empty = m->begin() == m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

// All matches are found before the first replacement is made, so inserted text is never searched
// again. The callback runs once for each match, from left to right.
std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& replacement) const {
  std::string out;
  std::size_t copied = 0;
  for (const RegexMatch& m : find_all(subject)) {
    out.append(subject.substr(copied, m.begin() - copied));
    out += replacement(m);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view literal) const {
  return replace_all(subject, [literal](const RegexMatch&) { return std::string(literal); });
}

// n matches give n + 1 pieces, some of them possibly empty: a match at the very start gives an
// empty first piece, and an empty subject without a match gives one empty piece.
std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t copied = 0;
  for (const RegexMatch& m : find_all(subject)) {
    out.emplace_back(subject.substr(copied, m.begin() - copied));
    copied = m.end();
  }
  out.emplace_back(subject.substr(copied));
  return out;
}

}  // namespace vorna
