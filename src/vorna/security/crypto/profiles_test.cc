/*
 * Pins the shipped tables and each public function of profiles.h to exact texts, flags and record
 * addresses. The first tests fix the two constant tables, the later ones check the lookups,
 * explanations, keyword rules and encryption decisions built on them. No test changes shared
 * state, so they may run in any order. An edit to a shipped text or rule therefore needs the
 * matching edit here.
 */
#include "vorna/security/crypto/profiles.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/base/error.h"

namespace vorna::crypto {
namespace {

using L = SensitivityLevel;

TEST(SecurityProfilesTest, TheShippedTableHoldsTheExactProfiles) {
  // CRITICAL is compared as a whole record through the defaulted operator==, so a field added to
  // SecurityProfile joins this check by itself. The other three levels are compared field by field
  // below.
  const SecurityProfile& critical = SECURITY_PROFILES[L::CRITICAL];
  EXPECT_EQ(critical, (SecurityProfile{
                          .level = L::CRITICAL,
                          .encryption_required = true,
                          .double_encryption = "always",
                          .access_logging = true,
                          .display_name = "Critical",
                          .description = "Passwords, financial info, medical records - maximum protection",
                          .user_explanation =
                              "This is your most important data - passwords, financial info, medical records. "
                              "Maximum protection with double encryption that can't be turned off. Every access "
                              "is logged.",
                          .require_authentication = true,
                          .allow_export = false,
                          .allow_sharing = false,
                      }));
  struct Row {
    L level;
    std::string_view double_encryption;
    bool access_logging;
    std::string_view display_name;
    std::string_view description;
    bool allow_export;
    bool allow_sharing;
  };
  // Sharing is already off at SENSITIVE while export stays on; both are off only at CRITICAL. The
  // user explanations are left out of the rows and checked after the loop.
  const Row rows[] = {
      {L::PUBLIC, "never", false, "Public", "General information safe to mention in conversations", true, true},
      {L::INTERNAL, "never", false, "Internal", "Personal data with standard protection", true, true},
      {L::SENSITIVE, "optional", true, "Sensitive", "Private data like contacts, emails, addresses", true, false},
  };
  // SCOPED_TRACE puts the level name into each failure message, since the rows share the same
  // expectation lines.
  for (const Row& r : rows) {
    SCOPED_TRACE(to_string(r.level));
    const SecurityProfile& p = SECURITY_PROFILES[r.level];
    EXPECT_EQ(p.level, r.level);
    // Encryption is expected at every level, PUBLIC included; the levels differ in double
    // encryption, logging, export and sharing.
    EXPECT_TRUE(p.encryption_required);
    EXPECT_EQ(p.double_encryption, r.double_encryption);
    EXPECT_EQ(p.access_logging, r.access_logging);
    EXPECT_EQ(p.display_name, r.display_name);
    EXPECT_EQ(p.description, r.description);
    EXPECT_TRUE(p.require_authentication);
    EXPECT_EQ(p.allow_export, r.allow_export);
    EXPECT_EQ(p.allow_sharing, r.allow_sharing);
  }
  EXPECT_EQ(SECURITY_PROFILES[L::INTERNAL].user_explanation,
            "This is your personal stuff - protected, but not super secret. Standard encryption keeps it safe "
            "from unauthorized access.");
  EXPECT_EQ(SECURITY_PROFILES[L::SENSITIVE].user_explanation,
            "This is private - like your contacts or personal details. I keep track of when it's accessed. You "
            "can choose extra encryption for added security (recommended for high privacy needs).");
  EXPECT_EQ(SECURITY_PROFILES[L::PUBLIC].user_explanation,
            "This is general information that's safe to mention in conversations. It's still encrypted when "
            "stored, but doesn't need special handling.");
}

TEST(SecurityProfilesTest, ExplanationsHoldShortLongAndIconInThatOrder) {
  const auto& critical = SENSITIVITY_EXPLANATIONS[L::CRITICAL];
  // Comparing the key list as a vector checks the order as well as the presence of the texts,
  // which a lookup by key would not show.
  EXPECT_EQ(critical.keys(), (std::vector<std::string>{"short", "long", "icon"}));
  struct Row {
    L level;
    std::string_view short_text, icon;
  };
  for (const Row& r : {Row{L::PUBLIC, "General info - safe to mention", "globe"},
                       Row{L::INTERNAL, "Personal - standard protection", "user"},
                       Row{L::SENSITIVE, "Private - access tracked, extra encryption optional", "shield"},
                       Row{L::CRITICAL, "Maximum security - always double encrypted", "lock"}}) {
    SCOPED_TRACE(to_string(r.level));
    // The lookup yields a pointer that is dereferenced unchecked, so a missing "short" or "icon"
    // entry would end the run instead of failing one expectation.
    EXPECT_EQ(*SENSITIVITY_EXPLANATIONS[r.level].get(std::string_view("short")), r.short_text);
    EXPECT_EQ(*SENSITIVITY_EXPLANATIONS[r.level].get(std::string_view("icon")), r.icon);
  }
}

TEST(SecurityProfilesTest, LookupsMatchLevelTextsInAnyCaseAndNeverTrim) {
  const SecurityProfile& critical = get_profile_for_sensitivity(L::CRITICAL);
  // Addresses are compared, not values: EncryptionDecision holds a pointer to the profile and its
  // operator== compares that pointer, so a lookup that returned an equal copy would break
  // decisions.
  EXPECT_EQ(&critical, &SECURITY_PROFILES[L::CRITICAL]);
  EXPECT_EQ(&get_profile_for_sensitivity("CRITICAL"), &critical);
  EXPECT_EQ(&get_profile_for_sensitivity("Critical"), &critical);
  // None of these names a level. " critical" shows that a leading blank is not trimmed, and
  // "Optional" is a double-encryption setting rather than a level.
  for (std::string_view bad : {" critical", "Optional", "confidential", ""}) {
    SCOPED_TRACE(bad);
    try {
      get_profile_for_sensitivity(bad);
      // Reached only when the lookup does not throw. The try block is used in place of
      // EXPECT_THROW because the message is checked too, and it must repeat the text as given, not
      // lower-cased.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown sensitivity level: " + std::string(bad));
    }
  }
}

TEST(SecurityProfilesTest, DoubleEncryptionFollowsTheProfileAndThePreference) {
  for (bool pref : {false, true}) {
    SCOPED_TRACE(pref);
    EXPECT_FALSE(SECURITY_PROFILES[L::PUBLIC].requires_double_encryption(pref));
    EXPECT_FALSE(SECURITY_PROFILES[L::INTERNAL].requires_double_encryption(pref));
    // "optional" hands the choice to the user, so the result equals the preference: false gives
    // false, true gives true.
    EXPECT_EQ(SECURITY_PROFILES[L::SENSITIVE].requires_double_encryption(pref), pref);
    EXPECT_TRUE(SECURITY_PROFILES[L::CRITICAL].requires_double_encryption(pref));
    // Only the level is set here, so the expectations below fix the defaults of the record. The
    // default "never" holds even for a SENSITIVE level, because the answer comes from the text
    // field and not from the level.
    const SecurityProfile bare{.level = L::SENSITIVE};
    EXPECT_FALSE(bare.requires_double_encryption(pref));
    EXPECT_TRUE(bare.encryption_required && bare.require_authentication && bare.allow_export && bare.allow_sharing);
    EXPECT_FALSE(bare.access_logging);
    EXPECT_EQ(bare.double_encryption, "never");
    EXPECT_EQ(bare.display_name + bare.description + bare.user_explanation, "");
  }
  // The setting is compared exactly: "Always" with a capital is none of the known values and gives
  // false, even for CRITICAL with the preference set.
  EXPECT_FALSE((SecurityProfile{.level = L::CRITICAL, .double_encryption = "Always"}.requires_double_encryption(true)));
}

TEST(UserExplanationTest, LongTextsAndTheirTechnicalSuffixes) {
  // These long texts come from SENSITIVITY_EXPLANATIONS and differ from the user_explanation of
  // the profiles, so an edit to one table does not carry over to the other.
  EXPECT_EQ(get_user_explanation("Internal"),
            "This is your personal stuff - protected, but not super secret. Standard encryption keeps it safe.");
  const std::string critical_long =
      "This is your most important data - passwords, financial info, medical records. Maximum protection with "
      "mandatory double encryption. Every access is logged.";
  EXPECT_EQ(get_user_explanation(L::CRITICAL), critical_long);
  // The suffix keeps its trailing blank, since each technical sentence ends in one; trimming it
  // would fail this comparison.
  EXPECT_EQ(get_user_explanation("CRITICAL", true), critical_long +
                                                        "\n\nTechnical: Encryption: required. Double encryption: "
                                                        "always. Access logging: enabled. ");
  EXPECT_EQ(get_user_explanation(L::SENSITIVE, true),
            "This is private data like contacts or personal details. I keep track of when it's accessed. You can "
            "enable extra encryption for additional peace of mind.\n\nTechnical: Encryption: required. Double "
            "encryption: optional (your choice). Access logging: enabled. ");
  // For PUBLIC the suffix stops after the encryption sentence: double encryption is "never" and
  // logging is off, and neither case adds a sentence.
  EXPECT_EQ(get_user_explanation(L::PUBLIC, true),
            "This is general information that's safe to mention in conversations. Still encrypted when stored, but "
            "no special tracking.\n\nTechnical: Encryption: required. ");
  // The header promises InvalidEnumValue here; the check names InvalidValueError, which must also
  // catch it for this to pass.
  EXPECT_THROW(get_user_explanation("confidential"), InvalidValueError);
}

TEST(ClassifyContentTest, RulesApplyInTheirOrder) {
  using Hints = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string_view name;
    std::string content;
    std::vector<std::string> tags;
    Hints hints;
    L expected;
  };
  // Several cases set two rules against each other so that swapping them changes the result:
  // "email address" with category "medical" is CRITICAL only while the critical categories come
  // before the sensitive patterns. Tags are joined first, so "API" and "Key" match as "api key".
  // The Kelvin sign is U+212A, whose lower case is a plain "k", which ASCII lower-casing would
  // miss. Its literal is split before "EY" because E is a hex digit and would be taken into the
  // escape.
  const Case cases[] = {
      {"empty", "", {}, {}, L::INTERNAL},
      {"lower-cased content", "Password", {}, {}, L::CRITICAL},
      {"no blank, but 'private' inside", "private_key", {}, {}, L::SENSITIVE},
      {"pattern inside a word", "contacts", {}, {}, L::SENSITIVE},
      {"tags joined by a blank", "the weather", {"API", "Key"}, {}, L::CRITICAL},
      {"sensitive patterns before public ones", "open source email address", {}, {}, L::SENSITIVE},
      {"sensitive category before public patterns", "open source", {}, {{"category", "pii"}}, L::SENSITIVE},
      {"category lower-cased", "the weather", {}, {{"category", "Public"}}, L::PUBLIC},
      {"category untrimmed", "the weather", {}, {{"category", " financial"}}, L::INTERNAL},
      {"critical category before sensitive patterns", "email address", {}, {{"category", "medical"}}, L::CRITICAL},
      {"category by equality only", "the weather", {}, {{"category", "medical records"}}, L::INTERNAL},
      {"other hints are not read", "the weather", {}, {{"kind", "credentials"}}, L::INTERNAL},
      {"public pattern", "general knowledge about tides", {}, {}, L::PUBLIC},
      {"seed category", "the weather", {}, {{"category", "seed"}}, L::PUBLIC},
      {"full Unicode lower-casing (Kelvin sign)", "API \xE2\x84\xAA" "EY", {}, {}, L::CRITICAL},
      {"pattern in a tag", "the weather", {"Confidential"}, {}, L::SENSITIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_content(c.content, c.tags, c.hints), c.expected);
  }
}

TEST(DecideEncryptionTest, OutcomesAndReasons) {
  struct Case {
    L level;
    bool extra, force;
    bool double_encrypt;
    // Names the text expected after "; " in the reason; there is at most one.
    std::string_view second_reason;  // empty: none
  };
  // The rows fix which reason is named when several apply: mandatory for CRITICAL first, then the
  // user's wish, then force. INTERNAL with the wish alone stays single, because its profile says
  // "never"; with force added it is doubled and the wish is the reason given.
  const Case cases[] = {
      {L::PUBLIC, false, false, false, ""},
      {L::INTERNAL, true, false, false, ""},
      {L::PUBLIC, false, true, true, "double encryption forced"},
      {L::INTERNAL, true, true, true, "user opted for extra encryption"},
      {L::SENSITIVE, false, false, false, ""},
      {L::SENSITIVE, true, false, true, "user opted for extra encryption"},
      {L::SENSITIVE, true, true, true, "user opted for extra encryption"},
      {L::SENSITIVE, false, true, true, "double encryption forced"},
      {L::CRITICAL, false, false, true, "double encryption mandatory for CRITICAL data"},
      {L::CRITICAL, true, true, true, "double encryption mandatory for CRITICAL data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.level)) + " extra=" + std::to_string(c.extra) +
                 " force=" + std::to_string(c.force));
    const EncryptionDecision d = decide_encryption(c.level, c.extra, c.force);
    const SecurityProfile& profile = SECURITY_PROFILES[c.level];
    // For PUBLIC with force this builds "Public level requires encryption; double encryption
    // forced". The first part uses the display name, not the lower-case level text.
    std::string reason = profile.display_name + " level requires encryption";
    if (!c.second_reason.empty()) reason += "; " + std::string(c.second_reason);
    // One comparison covers all fields, including the pointer, which must be the address of the
    // table's own entry.
    EXPECT_EQ(d, (EncryptionDecision{true, c.double_encrypt, profile.access_logging, &profile, reason}));
  }
  // The text overload must pass the wish on: without it SENSITIVE would not be doubled and the
  // second reason would be missing.
  const EncryptionDecision by_text = decide_encryption("SENSITIVE", true);
  EXPECT_EQ(by_text.reason, "Sensitive level requires encryption; user opted for extra encryption");
  EXPECT_TRUE(by_text.double_encrypt && by_text.log_access);
  try {
    // The level text is resolved before any decision is made, so the message is the same one the
    // profile lookup gives.
    decide_encryption("Optional");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown sensitivity level: Optional");
  }
}

}  // namespace
}  // namespace vorna::crypto
