// The rotation-policy enforcer's state document: any text gives an enforcer
// or a vorna::Error, and an enforcer read from it writes a document that
// reads back to the same document.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/security/crypto/rotation_policy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorna::crypto::PolicyEnforcer;
  static const vorna::FakeClock clock;
  try {
    PolicyEnforcer enforcer = PolicyEnforcer::from_json(vorna::fuzz::as_text(data, size), clock);
    const std::string text = enforcer.to_json();
    if (PolicyEnforcer::from_json(text, clock).to_json() != text) std::abort();
    std::vector<vorna::crypto::ComplianceKeyEntry> keys;
    for (const auto& policy : enforcer.list_policies()) {
      keys.push_back({policy->policy_id, policy->key_type, policy->created_at, policy->updated_at});
    }
    try {
      enforcer.generate_compliance_report(keys);
    } catch (const vorna::InvalidValueError&) {
      // A deadline past the calendar.
    }
  } catch (const vorna::Error&) {
  }
  return 0;
}
