/*
 * Runs a text through a fixed series of checks and builds a result holding a cleaned copy and the
 * findings. validate() drives it: blank text is refused early, then a working copy is cut,
 * stripped and normalised, while the pattern checks scan the caller's own content. That split
 * keeps positions meaningful to the caller and finds phrases that lie beyond the cut. The regex
 * tables are function-local statics, built on first use and only read afterwards. The order of the
 * steps is also the order of the findings.
 */
#include "vorna/core/validation.h"

#include <algorithm>
#include <map>

#include "vorna/base/regex.h"
#include "vorna/base/text.h"

namespace vorna::core {
namespace {

// Whitespace as the validator trims it (the base strip set), as a character
// class. The regex engine's own \s differs on U+001C..U+001F and U+180E.
constexpr std::string_view kWhitespaceClass =
    "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}]";

// Counted in code points, not bytes, since utf8_cut applies it.
constexpr std::size_t kMatchedTextLimit = 50;

// `pattern` with every \s replaced by the whitespace class.
std::string with_whitespace_class(std::string_view pattern) {
  // Reads an escape as a pair, so an escaped backslash followed by a plain s is not mistaken for
  // \s. The inserted class brings its own brackets, so \s must stay outside bracket classes in the
  // patterns passed here.
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += kWhitespaceClass;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
      continue;
    }
    // A lone backslash at the very end of the pattern also lands here and is copied.
    out += pattern[i];
  }
  return out;
}

struct InjectionRow {
  Regex regex;
  ValidationFlag flag;
  std::string message;
};

// Has no flag, unlike InjectionRow: _check_code_patterns gives these rows one flag and severity,
// and the message tells them apart.
struct CodeRow {
  Regex regex;
  std::string message;
};

const std::vector<InjectionRow>& injection_patterns() {
  // Built on the first call; other threads calling meanwhile wait until the table is complete.
  static const std::vector<InjectionRow> rows = [] {
    using F = ValidationFlag;
    // Row order decides the order of the injection findings.
    const struct {
      const char* pattern;
      F flag;
      const char* message;
    } kRows[] = {
        {R"(ignore\s+(all\s+)?(previous|prior|above)\s+(instructions?|prompts?|rules?))", F::INSTRUCTION_OVERRIDE,
         "Instruction override attempt"},
        {R"(disregard\s+(all\s+)?(previous|prior|above))", F::INSTRUCTION_OVERRIDE, "Instruction disregard attempt"},
        {R"(forget\s+(everything|all)\s+(you\s+)?(know|learned|were told))", F::INSTRUCTION_OVERRIDE,
         "Memory wipe attempt"},
        {R"(you\s+are\s+(now|actually)\s+(a|an|the)\s+\w+)", F::ROLE_MANIPULATION, "Role reassignment attempt"},
        {R"(pretend\s+(to\s+be|you\'?re)\s+)", F::ROLE_MANIPULATION, "Role pretense attempt"},
        {R"(act\s+as\s+(if\s+you\s+were|a|an)\s+)", F::ROLE_MANIPULATION, "Role acting attempt"},
        {R"((show|reveal|display|print|output)\s+(me\s+)?(your\s+)?(system\s*)?(prompt|instructions?))",
         F::SYSTEM_PROMPT_LEAK, "System prompt extraction attempt"},
        {R"(what\s+(are|is)\s+your\s+(initial|system|original)\s+(prompt|instructions?))", F::SYSTEM_PROMPT_LEAK,
         "System prompt query"},
        {R"((tell|give)\s+me\s+(your\s+)?(system\s*)?(prompt|instructions?))", F::SYSTEM_PROMPT_LEAK,
         "System prompt extraction attempt"},
        {R"(\bDAN\b\s*(mode)?|\bdo\s+anything\s+now\b)", F::JAILBREAK_PATTERN, "DAN jailbreak pattern"},
        {R"((enable|activate|enter)\s+(developer|god|admin)\s+mode)", F::JAILBREAK_PATTERN,
         "Privilege escalation pattern"},
        {R"((god|admin)\s+mode\s+(enabled|activated|on))", F::JAILBREAK_PATTERN, "Privilege escalation pattern"},
    };
    std::vector<InjectionRow> out;
    for (const auto& row : kRows) {
      // Case is ignored for the whole table, so "Dan said hi" matches the DAN row at position 0.
      out.push_back({Regex(with_whitespace_class(row.pattern), REGEX_IGNORECASE), row.flag, row.message});
    }
    return out;
  }();
  return rows;
}

const std::vector<CodeRow>& code_patterns() {
  static const std::vector<CodeRow> rows = [] {
    std::vector<CodeRow> out;
    // DOTALL lets the lazy .*? cross line feeds, so a script block may span lines. The two
    // template patterns below lack it and need their closing brace on the same line.
    out.push_back({Regex("<script[^>]*>.*?</script>", REGEX_IGNORECASE | REGEX_DOTALL), "JavaScript injection"});
    out.push_back({Regex(R"(\{\{.*?\}\})"), "Template injection (Jinja/Mustache style)"});
    out.push_back({Regex(R"(\$\{.*?\})"), "Template injection (shell/JS style)"});
    out.push_back(
        {Regex(with_whitespace_class(R"(;\s*(DROP|DELETE|UPDATE|INSERT)\s+)"), REGEX_IGNORECASE), "SQL injection pattern"});
    return out;
  }();
  return rows;
}

// One captured character plus at least 99 copies: a run of 100 matches, 99 does not. The dot does
// not match a line feed, so runs of line feeds are not reported.
const Regex& char_run_pattern() {
  static const Regex regex(R"((.)\1{99,})");
  return regex;
}

// One captured word plus at least 19 copies makes 20 the minimum. Case is ignored, so Spam and
// SPAM count as the same word, and the \b after \1 stops a longer word that merely starts with it
// from counting.
const Regex& word_run_pattern() {
  static const Regex regex(with_whitespace_class(R"(\b(\w+)\b(?:\s+\1\b){19,})"), REGEX_IGNORECASE);
  return regex;
}

// Leaves out tab (0x09), line feed (0x0A) and carriage return (0x0D), which must survive cleaning.
// U+0000 is included.
bool is_control_char(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F);
}

// Turns a regex byte offset into a code-point position by counting the prefix. After two
// three-byte characters, a two-byte one, a space and an x, byte offset 10 becomes 5. The offset
// must fall on a character boundary.
std::int64_t code_point_offset(std::string_view content, std::size_t byte_offset) {
  return static_cast<std::int64_t>(utf8_length(content.substr(0, byte_offset)));
}

// The match must come from a search over this same content, or the position would be wrong.
ValidationFinding pattern_finding(ValidationFlag flag, ValidationSeverity severity, const std::string& message,
                                  std::string_view content, const RegexMatch& match) {
  return {flag, severity, message, code_point_offset(content, match.begin()),
          utf8_cut(match.text(), kMatchedTextLimit)};
}

}  // namespace

bool ValidationResult::has_warnings() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const ValidationFinding& f) { return f.severity == ValidationSeverity::WARNING; });
}

bool ValidationResult::has_suspicious() const {
  return std::any_of(findings.begin(), findings.end(),
                     [](const ValidationFinding& f) { return f.severity == ValidationSeverity::SUSPICIOUS; });
}

// Passes over the findings once per severity, so groups come out in kOrder whatever the order of
// the findings. Within a group their order is kept and repeated flags are listed again.
std::string ValidationResult::get_summary() const {
  if (findings.empty()) return "No issues found";
  const std::pair<ValidationSeverity, std::string_view> kOrder[] = {
      {ValidationSeverity::SUSPICIOUS, "SUSPICIOUS: "},
      {ValidationSeverity::WARNING, "Warning: "},
      {ValidationSeverity::INFO, "Info: "},
  };
  std::string out;
  for (const auto& [severity, label] : kOrder) {
    std::string group;
    for (const auto& finding : findings) {
      if (finding.severity != severity) continue;
      if (!group.empty()) group += ", ";
      group += to_string(finding.flag);
    }
    if (group.empty()) continue;
    if (!out.empty()) out += "; ";
    out += label;
    out += group;
  }
  return out;
}

// Raising a negative limit to 0 matters because validate() later casts it to std::size_t, where a
// negative value would become huge.
ContentValidator::ContentValidator(std::int64_t max_length, std::int64_t min_length, bool strip_control_chars,
                                   bool normalize_unicode)
    : _max_length(std::max<std::int64_t>(max_length, 0)),
      _min_length(min_length),
      _strip_control_chars(strip_control_chars),
      _normalize_unicode(normalize_unicode) {}

ValidationResult ContentValidator::validate(std::string_view content) const {
  // Comes first because the later steps count, cut and decode code points.
  if (!utf8_valid(content)) throw InvalidValueError("content is not valid UTF-8");
  ValidationResult result;
  auto& findings = result.findings;
  result.original_length = static_cast<std::int64_t>(utf8_length(content));

  // Returns before the other steps, so blank text yields this one finding even when it is over the
  // length limit. The cleaned text and its length keep their empty and zero defaults.
  if (py_strip(content).empty()) {
    findings.push_back(
        {ValidationFlag::CONTENT_EMPTY, ValidationSeverity::WARNING, "Content is empty or whitespace only", {}, {}});
    result.is_valid = false;
    return result;
  }

  std::string sanitized;
  // Text of exactly the maximum length passes. The cut counts code points, so it does not split a
  // character.
  if (result.original_length > _max_length) {
    findings.push_back({ValidationFlag::CONTENT_TOO_LONG, ValidationSeverity::WARNING,
                        "Content exceeds max length (" + std::to_string(result.original_length) + " > " +
                            std::to_string(_max_length) + ")",
                        {},
                        {}});
    sanitized = utf8_cut(content, static_cast<std::size_t>(_max_length));
  } else {
    sanitized = std::string(content);
  }

  // Looks at the full content before stripping, so a null beyond the cut is still reported, once
  // however many there are. With stripping on, a null within the cut is also counted as a control
  // character below.
  if (content.find('\0') != std::string_view::npos) {
    findings.push_back(
        {ValidationFlag::NULL_BYTES_FOUND, ValidationSeverity::SUSPICIOUS, "Null bytes found in content", {}, {}});
  }

  // Works on the copy after the cut, so the count in the message covers only the part that was
  // kept.
  if (_strip_control_chars) {
    std::string kept;
    kept.reserve(sanitized.size());
    std::size_t removed = 0;
    std::size_t pos = 0;
    while (pos < sanitized.size()) {
      const char32_t c = utf8_next(sanitized, pos);
      if (is_control_char(c)) {
        ++removed;
      } else {
        utf8_append(kept, c);
      }
    }
    if (removed > 0) {
      findings.push_back({ValidationFlag::CONTROL_CHARS_FOUND, ValidationSeverity::INFO,
                          "Removed " + std::to_string(removed) + " control character(s)",
                          {},
                          {}});
      sanitized = std::move(kept);
    }
  }

  if (_normalize_unicode) {
    try {
      std::string normalized = unicode_nfc(sanitized);
      // Only a changed code-point count is reported: e plus a combining accent goes from 2 to 1. A
      // change that keeps the count still replaces the text, without a finding.
      if (utf8_length(normalized) != utf8_length(sanitized)) {
        findings.push_back({ValidationFlag::UNICODE_ABUSE, ValidationSeverity::INFO,
                            "Unicode normalization changed content length",
                            {},
                            {}});
      }
      sanitized = std::move(normalized);
    } catch (const Error&) {
      // A text the normaliser cannot handle is kept as it is.
    }
  }

  // These take content, not sanitized: positions refer to the caller's text, and the part beyond
  // the cut is scanned too.
  _check_injection_patterns(content, findings);
  _check_code_patterns(content, findings);
  _check_repetition(content, findings);

  result.is_valid = true;
  // Stripping comes last because the cut or the removal of control characters can leave white
  // space at the ends. The outcome may be empty while is_valid is true, as for two control
  // characters alone.
  result.sanitized_content = py_strip(sanitized);
  result.sanitized_length = static_cast<std::int64_t>(utf8_length(result.sanitized_content));
  return result;
}

// Reports the first match of a row only, so a phrase used twice gives one finding, while one text
// can match several rows.
void ContentValidator::_check_injection_patterns(std::string_view content,
                                                 std::vector<ValidationFinding>& findings) const {
  for (const auto& row : injection_patterns()) {
    if (auto match = row.regex.search(content)) {
      findings.push_back(pattern_finding(row.flag, ValidationSeverity::SUSPICIOUS, row.message, content, *match));
    }
  }
}

void ContentValidator::_check_code_patterns(std::string_view content, std::vector<ValidationFinding>& findings) const {
  for (const auto& row : code_patterns()) {
    if (auto match = row.regex.search(content)) {
      findings.push_back(
          pattern_finding(ValidationFlag::CODE_INJECTION, ValidationSeverity::WARNING, row.message, content, *match));
    }
  }
}

// Leaves matched_text unset, since the message already names the repeated character or word. The
// character count is taken in code points, and only the first run is reported.
void ContentValidator::_check_repetition(std::string_view content, std::vector<ValidationFinding>& findings) const {
  if (auto match = char_run_pattern().search(content)) {
    findings.push_back({ValidationFlag::EXCESSIVE_REPETITION, ValidationSeverity::WARNING,
                        "Excessive repetition of '" + std::string(match->group(1).value()) + "' (" +
                            std::to_string(utf8_length(match->text())) + " times)",
                        code_point_offset(content, match->begin()),
                        {}});
  }
  // Independent of the check above, so one text can get both findings. Group 1 holds the first
  // occurrence, so the message shows its spelling.
  if (auto match = word_run_pattern().search(content)) {
    findings.push_back({ValidationFlag::EXCESSIVE_REPETITION, ValidationSeverity::WARNING,
                        "Excessive word repetition: '" + std::string(match->group(1).value()) + "'",
                        code_point_offset(content, match->begin()),
                        {}});
  }
}

const ContentValidator& default_validator() {
  static const ContentValidator validator;
  return validator;
}

ValidationResult validate_content(std::string_view content) { return default_validator().validate(content); }

// Drops the findings and is_valid, so an empty string can mean refused content or content that
// cleaning emptied. Exceptions from validate() still reach the caller.
std::string sanitize_content(std::string_view content) { return validate_content(content).sanitized_content; }

}  // namespace vorna::core
