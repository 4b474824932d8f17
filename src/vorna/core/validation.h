#pragma once

// The content validator: checks a text a host is about to store as a memory
// and returns a cleaned copy with an ordered list of findings (length bound,
// null and control characters, canonical composition, prompt-injection
// phrases, code and template injection, excessive repetition). It refuses only
// empty or whitespace-only content; everything else is reported and the
// caller decides. Nothing in the engine calls it; hosts drive it directly.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/core/record.h"

namespace vorna::core {

enum class ValidationSeverity { INFO, WARNING, SUSPICIOUS };

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::ValidationSeverity> {
  using E = core::ValidationSeverity;
  static constexpr std::string_view type_name = "ValidationSeverity";
  static constexpr std::array<std::pair<E, std::string_view>, 3> values = {{
      {E::INFO, "info"},
      {E::WARNING, "warning"},
      {E::SUSPICIOUS, "suspicious"},
  }};
};
}  // namespace vorna

namespace vorna::core {

enum class ValidationFlag {
  CONTENT_TOO_LONG,
  CONTENT_EMPTY,
  CONTROL_CHARS_FOUND,
  NULL_BYTES_FOUND,
  INSTRUCTION_OVERRIDE,
  ROLE_MANIPULATION,
  SYSTEM_PROMPT_LEAK,
  JAILBREAK_PATTERN,
  CODE_INJECTION,
  EXCESSIVE_REPETITION,
  UNICODE_ABUSE,
};

}  // namespace vorna::core

namespace vorna {
template <>
struct EnumTraits<core::ValidationFlag> {
  using E = core::ValidationFlag;
  static constexpr std::string_view type_name = "ValidationFlag";
  static constexpr std::array<std::pair<E, std::string_view>, 11> values = {{
      {E::CONTENT_TOO_LONG, "content_too_long"},
      {E::CONTENT_EMPTY, "content_empty"},
      {E::CONTROL_CHARS_FOUND, "control_chars_found"},
      {E::NULL_BYTES_FOUND, "null_bytes_found"},
      {E::INSTRUCTION_OVERRIDE, "instruction_override"},
      {E::ROLE_MANIPULATION, "role_manipulation"},
      {E::SYSTEM_PROMPT_LEAK, "system_prompt_leak"},
      {E::JAILBREAK_PATTERN, "jailbreak_pattern"},
      {E::CODE_INJECTION, "code_injection"},
      {E::EXCESSIVE_REPETITION, "excessive_repetition"},
      {E::UNICODE_ABUSE, "unicode_abuse"},
  }};
};
}  // namespace vorna

namespace vorna::core {

// One finding. `position` is a code-point offset into the content as the
// caller passed it; `matched_text` holds at most 50 code points.
struct ValidationFinding {
  ValidationFlag flag;
  ValidationSeverity severity;
  std::string message;
  std::optional<std::int64_t> position;
  std::optional<std::string> matched_text;

  bool operator==(const ValidationFinding&) const = default;
};

// The outcome of one validation; lengths count code points.
struct ValidationResult {
  bool is_valid = false;
  std::string sanitized_content;
  std::int64_t original_length = 0;
  std::int64_t sanitized_length = 0;
  std::vector<ValidationFinding> findings;

  bool operator==(const ValidationResult&) const = default;

  // At least one WARNING finding (SUSPICIOUS ones do not count).
  bool has_warnings() const;
  bool has_suspicious() const;
  std::int64_t finding_count() const { return static_cast<std::int64_t>(findings.size()); }
  // "No issues found", or the flag values grouped by severity:
  // "SUSPICIOUS: a, b; Warning: c; Info: d".
  std::string get_summary() const;
};

// A validator with fixed settings. Immutable, so one object may serve any
// number of threads at once; the pattern tables are compiled once per process.
class ContentValidator {
 public:
  static constexpr std::int64_t DEFAULT_MAX_LENGTH = 51200;
  static constexpr std::int64_t DEFAULT_MIN_LENGTH = 1;

  // Stores the settings unchecked; `min_length` is kept for hosts and read by
  // no step. A negative `max_length` behaves as 0.
  explicit ContentValidator(std::int64_t max_length = DEFAULT_MAX_LENGTH,
                            std::int64_t min_length = DEFAULT_MIN_LENGTH, bool strip_control_chars = true,
                            bool normalize_unicode = true);

  std::int64_t max_length() const { return _max_length; }
  std::int64_t min_length() const { return _min_length; }
  bool strip_control_chars() const { return _strip_control_chars; }
  bool normalize_unicode() const { return _normalize_unicode; }

  // Validates `content`. Throws InvalidValueError when `content` is not
  // valid UTF-8, and RegexLimitError when a pattern scan exceeds the regex
  // engine's limits on hostile input (no result is returned then).
  ValidationResult validate(std::string_view content) const;

  // The three pattern checks; each appends its findings to `findings`.
  void _check_injection_patterns(std::string_view content, std::vector<ValidationFinding>& findings) const;
  void _check_code_patterns(std::string_view content, std::vector<ValidationFinding>& findings) const;
  void _check_repetition(std::string_view content, std::vector<ValidationFinding>& findings) const;

 private:
  std::int64_t _max_length;
  std::int64_t _min_length;
  bool _strip_control_chars;
  bool _normalize_unicode;
};

// The shared validator with default settings.
const ContentValidator& default_validator();

// default_validator().validate(content).
ValidationResult validate_content(std::string_view content);
// The cleaned text of default_validator().validate(content) alone.
std::string sanitize_content(std::string_view content);

}  // namespace vorna::core
