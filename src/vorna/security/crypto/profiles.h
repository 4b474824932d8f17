#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/enum_map.h"
#include "vorna/core/ordered_map.h"

// Sensitivity levels of memory content, the fixed protection profile and
// the user-facing explanations of each level, keyword classification of
// content into a level, and the encryption decision for a level. Offered
// to hosts; the tables are built once and never change, so every function
// here may run on any thread without a lock.
namespace vorna::crypto {

// From least to most protected.
enum class SensitivityLevel { PUBLIC, INTERNAL, SENSITIVE, CRITICAL };

}  // namespace vorna::crypto

namespace vorna {
template <>
struct EnumTraits<crypto::SensitivityLevel> {
  using E = crypto::SensitivityLevel;
  static constexpr std::string_view type_name = "SensitivityLevel";
  static constexpr std::array<std::pair<E, std::string_view>, 4> values = {{
      {E::PUBLIC, "public"},
      {E::INTERNAL, "internal"},
      {E::SENSITIVE, "sensitive"},
      {E::CRITICAL, "critical"},
  }};
};
}  // namespace vorna

namespace vorna::crypto {

// The protections of one level. A plain record; only the table below is
// shipped, and nothing in the system enforces the three permissions.
struct SecurityProfile {
  SensitivityLevel level;
  bool encryption_required = true;
  std::string double_encryption = "never";  // "never", "optional" or "always"
  bool access_logging = false;
  std::string display_name{};
  std::string description{};
  std::string user_explanation{};
  bool require_authentication = true;
  bool allow_export = true;
  bool allow_sharing = true;

  // True for "always"; `user_preference` for "optional"; false for any
  // other value (compared exactly).
  bool requires_double_encryption(bool user_preference = false) const noexcept;

  friend bool operator==(const SecurityProfile&, const SecurityProfile&) = default;
};

// One profile per level, in level order.
extern const EnumMap<SensitivityLevel, SecurityProfile> SECURITY_PROFILES;

// Per level the texts "short", "long" and "icon", in that order.
extern const EnumMap<SensitivityLevel, core::OrderedMap<std::string, std::string>> SENSITIVITY_EXPLANATIONS;

// The table's own profile of the level: the same record on every call.
const SecurityProfile& get_profile_for_sensitivity(SensitivityLevel sensitivity);
// The same for a level text, any letter case, untrimmed. Throws
// InvalidValueError "Unknown sensitivity level: <text as given>".
const SecurityProfile& get_profile_for_sensitivity(std::string_view sensitivity);

// The level's "long" explanation; with `include_technical`, followed by
// "\n\nTechnical: Encryption: required. " and, from the profile, the
// double-encryption and access-logging sentences (each ending in a blank).
std::string get_user_explanation(SensitivityLevel sensitivity, bool include_technical = false);
// The same for a level text, any letter case. Throws InvalidEnumValue
// ("'<lower-cased text>' is not a valid SensitivityLevel") for a text that
// names no level.
std::string get_user_explanation(std::string_view sensitivity, bool include_technical = false);

// The level of `content` by keyword rules: critical patterns, the critical
// categories, sensitive patterns, the sensitive categories, public
// patterns, the public categories, else INTERNAL. Content, tags and the
// "category" entry of `hints` are lower-cased (full Unicode); patterns
// match as plain substrings of the content or of the tags joined by blanks.
SensitivityLevel classify_content(std::string_view content, const std::vector<std::string>& tags = {},
                                  const std::map<std::string, std::string, std::less<>>& hints = {});

// What to do with content of one level. A plain record.
struct EncryptionDecision {
  bool encrypt;
  bool double_encrypt;
  bool log_access;
  const SecurityProfile* profile;  // the table's own entry
  std::string reason;

  friend bool operator==(const EncryptionDecision&, const EncryptionDecision&) = default;
};

// The decision for a level: encryption and access logging from its
// profile, double encryption when forced or when the profile asks for it
// (given the user's wish), and the reasons joined by "; ".
EncryptionDecision decide_encryption(SensitivityLevel sensitivity, bool user_wants_extra = false,
                                     bool force_double = false);
// The same for a level text. Throws InvalidValueError as
// get_profile_for_sensitivity does, before anything else.
EncryptionDecision decide_encryption(std::string_view sensitivity, bool user_wants_extra = false,
                                     bool force_double = false);

}  // namespace vorna::crypto
