/*
 * Maps a sensitivity level to its handling rules, guesses a level from content, and turns a level
 * plus the caller's wishes into an encryption decision. Two constant tables, one of profiles and
 * one of user-facing texts, are built at startup and only read afterwards. classify_content yields
 * a level, which a caller can pass to decide_encryption; that looks up the profile and returns a
 * decision pointing into the table. The overloads taking text lowercase the name, convert it to a
 * level and hand over to the enum versions.
 */
#include "vorna/security/crypto/profiles.h"

#include <algorithm>

#include "vorna/base/error.h"
#include "vorna/base/text.h"
#include "vorna/security/crypto/package.h"

namespace vorna::crypto {

namespace {

using L = SensitivityLevel;

// Each entry's level field must equal its key, because decide_encryption by name reads the level
// back from the profile. The double_encryption words are compared as exact text: "always" and
// "optional" have an effect, and any other word, such as "never", means no double encryption
// unless it is forced.
EnumMap<SensitivityLevel, SecurityProfile> build_profiles() {
  EnumMap<SensitivityLevel, SecurityProfile> out;
  out[L::PUBLIC] = SecurityProfile{
      .level = L::PUBLIC,
      .encryption_required = true,
      .double_encryption = "never",
      .access_logging = false,
      .display_name = "Public",
      .description = "General information safe to mention in conversations",
      .user_explanation = "This is general information that's safe to mention in conversations. It's still "
                          "encrypted when stored, but doesn't need special handling.",
      .require_authentication = true,
      .allow_export = true,
      .allow_sharing = true,
  };
  out[L::INTERNAL] = SecurityProfile{
      .level = L::INTERNAL,
      .encryption_required = true,
      .double_encryption = "never",
      .access_logging = false,
      .display_name = "Internal",
      .description = "Personal data with standard protection",
      .user_explanation = "This is your personal stuff - protected, but not super secret. Standard encryption "
                          "keeps it safe from unauthorized access.",
      .require_authentication = true,
      .allow_export = true,
      .allow_sharing = true,
  };
  // From this level up access is logged and sharing is off; export stays allowed until CRITICAL.
  out[L::SENSITIVE] = SecurityProfile{
      .level = L::SENSITIVE,
      .encryption_required = true,
      .double_encryption = "optional",
      .access_logging = true,
      .display_name = "Sensitive",
      .description = "Private data like contacts, emails, addresses",
      .user_explanation = "This is private - like your contacts or personal details. I keep track of when it's "
                          "accessed. You can choose extra encryption for added security (recommended for high "
                          "privacy needs).",
      .require_authentication = true,
      .allow_export = true,
      .allow_sharing = false,
  };
  // "always" makes the user's preference irrelevant: requires_double_encryption returns true
  // whatever is passed.
  out[L::CRITICAL] = SecurityProfile{
      .level = L::CRITICAL,
      .encryption_required = true,
      .double_encryption = "always",
      .access_logging = true,
      .display_name = "Critical",
      .description = "Passwords, financial info, medical records - maximum protection",
      .user_explanation = "This is your most important data - passwords, financial info, medical records. "
                          "Maximum protection with double encryption that can't be turned off. Every access is "
                          "logged.",
      .require_authentication = true,
      .allow_export = false,
      .allow_sharing = false,
  };
  return out;
}

// Keys are inserted in the order short, long, icon. get_user_explanation looks up "long" by name,
// so renaming that key would make it return its fallback text.
core::OrderedMap<std::string, std::string> explanation(std::string short_text, std::string long_text,
                                                       std::string icon) {
  core::OrderedMap<std::string, std::string> out;
  out.insert_or_assign(std::string("short"), std::move(short_text));
  out.insert_or_assign(std::string("long"), std::move(long_text));
  out.insert_or_assign(std::string("icon"), std::move(icon));
  return out;
}

EnumMap<SensitivityLevel, core::OrderedMap<std::string, std::string>> build_explanations() {
  EnumMap<SensitivityLevel, core::OrderedMap<std::string, std::string>> out;
  out[L::PUBLIC] = explanation("General info - safe to mention",
                               "This is general information that's safe to mention in conversations. Still "
                               "encrypted when stored, but no special tracking.",
                               "globe");
  out[L::INTERNAL] = explanation(
      "Personal - standard protection",
      "This is your personal stuff - protected, but not super secret. Standard encryption keeps it safe.", "user");
  out[L::SENSITIVE] = explanation("Private - access tracked, extra encryption optional",
                                  "This is private data like contacts or personal details. I keep track of when "
                                  "it's accessed. You can enable extra encryption for additional peace of mind.",
                                  "shield");
  out[L::CRITICAL] = explanation("Maximum security - always double encrypted",
                                 "This is your most important data - passwords, financial info, medical records. "
                                 "Maximum protection with mandatory double encryption. Every access is logged.",
                                 "lock");
  return out;
}

// Patterns are matched against lowercased text, so an entry with a capital letter would never
// match. Several overlap with the sensitive list: "private key" also contains "private", and comes
// out as CRITICAL because this list is tested first.
constexpr std::string_view kCriticalPatterns[] = {
    "password",       "api key",        "secret key",   "private key",  "credit card", "bank account",
    "routing number", "ssn",            "social security", "medical record", "diagnosis", "prescription",
    "pin code",       "access token",   "oauth",        "jwt",
};
constexpr std::string_view kSensitivePatterns[] = {
    "email address", "phone number", "home address", "birth date", "contact", "personal", "private", "confidential",
};
constexpr std::string_view kPublicPatterns[] = {"public info", "general knowledge", "open source"};

// Categories are compared as whole words with the lowercased "category" hint, unlike the patterns
// above, which may occur anywhere in the text.
constexpr std::string_view kCriticalCategories[] = {"credentials", "financial", "medical"};
constexpr std::string_view kSensitiveCategories[] = {"pii", "contact"};
constexpr std::string_view kPublicCategories[] = {"public", "general", "seed"};

// A plain substring search, so "password" also matches "passwords". A pattern must lie wholly in
// the content or wholly in the tag text; it is not matched across the two. N is deduced from the
// array, so a list can grow without a count to update.
template <std::size_t N>
bool any_in(const std::string_view (&patterns)[N], std::string_view content, std::string_view tag_text) {
  return std::any_of(std::begin(patterns), std::end(patterns), [&](std::string_view p) {
    return content.find(p) != std::string_view::npos || tag_text.find(p) != std::string_view::npos;
  });
}

template <std::size_t N>
bool one_of(const std::string_view (&values)[N], std::string_view value) {
  return std::find(std::begin(values), std::end(values), value) != std::end(values);
}

}  // namespace

// Both tables are filled during static initialization, so static initializers in other source
// files cannot rely on them being ready. References and pointers to entries stay valid while the
// program runs.
const EnumMap<SensitivityLevel, SecurityProfile> SECURITY_PROFILES = build_profiles();
const EnumMap<SensitivityLevel, core::OrderedMap<std::string, std::string>> SENSITIVITY_EXPLANATIONS =
    build_explanations();

// The preference counts only for "optional": with user_preference true, SENSITIVE gives true while
// PUBLIC and INTERNAL still give false.
bool SecurityProfile::requires_double_encryption(bool user_preference) const noexcept {
  if (double_encryption == "always") return true;
  if (double_encryption == "optional") return user_preference;
  return false;
}

const SecurityProfile& get_profile_for_sensitivity(SensitivityLevel sensitivity) {
  // Every level has its entry in the fixed table.
  return SECURITY_PROFILES[sensitivity];
}

const SecurityProfile& get_profile_for_sensitivity(std::string_view sensitivity) {
  const auto level = parse<SensitivityLevel>(unicode_lower(sensitivity));
  // The message quotes the name as the caller wrote it, not the lowercased form.
  if (!level) throw InvalidValueError("Unknown sensitivity level: " + std::string(sensitivity));
  return get_profile_for_sensitivity(*level);
}

std::string get_user_explanation(SensitivityLevel sensitivity, bool include_technical) {
  // get returns a pointer that is null when the key is missing, hence the fallback text.
  const std::string* long_text = SENSITIVITY_EXPLANATIONS[sensitivity].get(std::string_view("long"));
  std::string text = long_text ? *long_text : std::string("Unknown sensitivity level");
  if (include_technical) {
    const SecurityProfile& profile = SECURITY_PROFILES[sensitivity];
    text += "\n\nTechnical: ";
    // Fixed text, true for all four profiles since each sets encryption_required. For SENSITIVE
    // the sentences about optional double encryption and access logging follow; for PUBLIC nothing
    // does.
    text += "Encryption: required. ";
    if (profile.double_encryption == "always") {
      text += "Double encryption: always. ";
    } else if (profile.double_encryption == "optional") {
      text += "Double encryption: optional (your choice). ";
    }
    if (profile.access_logging) text += "Access logging: enabled. ";
  }
  return text;
}

std::string get_user_explanation(std::string_view sensitivity, bool include_technical) {
  return get_user_explanation(enum_from_value<SensitivityLevel>(unicode_lower(sensitivity)), include_technical);
}

// Content, tags and the category hint are lowercased, then tested from the strictest level down,
// and the first match decides. Content "open source" with the category "pii" is therefore
// SENSITIVE, not PUBLIC. Without any match, or with empty input, the result is INTERNAL.
SensitivityLevel classify_content(std::string_view content, const std::vector<std::string>& tags,
                                  const std::map<std::string, std::string, std::less<>>& hints) {
  (void)crypto_package();
  const std::string text = unicode_lower(content);
  std::string tag_text;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The joining space lets a pattern of two words match neighbouring tags: "api" and "key"
    // become "api key", which is CRITICAL.
    if (i > 0) tag_text += ' ';
    tag_text += unicode_lower(tags[i]);
  }
  std::string category;
  // Without the hint the category stays empty, which equals no listed category.
  if (auto it = hints.find(std::string_view("category")); it != hints.end()) category = unicode_lower(it->second);

  if (any_in(kCriticalPatterns, text, tag_text)) return L::CRITICAL;
  if (one_of(kCriticalCategories, category)) return L::CRITICAL;
  if (any_in(kSensitivePatterns, text, tag_text)) return L::SENSITIVE;
  if (one_of(kSensitiveCategories, category)) return L::SENSITIVE;
  if (any_in(kPublicPatterns, text, tag_text)) return L::PUBLIC;
  if (one_of(kPublicCategories, category)) return L::PUBLIC;
  return L::INTERNAL;
}

EncryptionDecision decide_encryption(SensitivityLevel sensitivity, bool user_wants_extra, bool force_double) {
  (void)crypto_package();
  const SecurityProfile& profile = get_profile_for_sensitivity(sensitivity);
  // force_double overrides even a "never" profile, while the user's wish passes through the
  // profile's own rule.
  const bool double_encrypt = force_double || profile.requires_double_encryption(user_wants_extra);
  std::vector<std::string> reasons;
  if (profile.encryption_required) reasons.push_back(profile.display_name + " level requires encryption");
  if (double_encrypt) {
    // At most one of these reasons is given, the mandatory one first. SENSITIVE with
    // user_wants_extra gives "Sensitive level requires encryption; user opted for extra
    // encryption"; PUBLIC with only force_double ends in "double encryption forced".
    if (profile.double_encryption == "always") {
      reasons.emplace_back("double encryption mandatory for CRITICAL data");
    } else if (user_wants_extra) {
      reasons.emplace_back("user opted for extra encryption");
    } else if (force_double) {
      reasons.emplace_back("double encryption forced");
    }
  }
  std::string reason;
  for (const std::string& r : reasons) {
    if (!reason.empty()) reason += "; ";
    reason += r;
  }
  if (reasons.empty()) reason = "standard encryption";
  return EncryptionDecision{.encrypt = profile.encryption_required,
                            .double_encrypt = double_encrypt,
                            .log_access = profile.access_logging,
                            .profile = &profile,
                            .reason = std::move(reason)};
}

// Resolving the name through the profile lookup makes an unknown one throw InvalidValueError
// before anything is decided.
EncryptionDecision decide_encryption(std::string_view sensitivity, bool user_wants_extra, bool force_double) {
  return decide_encryption(get_profile_for_sensitivity(sensitivity).level, user_wants_extra, force_double);
}

}  // namespace vorna::crypto
