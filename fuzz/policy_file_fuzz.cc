// The rotation-policy file readers: any bytes, read as a YAML and as a JSON
// policy file, give a validated file record or a vorna::Error, and a YAML
// value written back reads as the same value.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/security/crypto/policy_config.h"
#include "vorna/security/crypto/rotation_policy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

namespace {

void merge(const vorna::crypto::PolicyConfigFile& config) {
  vorna::crypto::PolicyEnforcer enforcer;
  enforcer.add_policy(vorna::crypto::create_default_signing_policy());
  try {
    vorna::crypto::apply_config_to_enforcer(enforcer, config);
  } catch (const vorna::InvalidValueError&) {
    // A refused entry: the enforcer must be as it was.
    if (enforcer.list_policies().size() != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vorna::fuzz::as_text(data, size);
  const auto& dir = vorna::fuzz::scratch_dir();
  vorna::fuzz::write_file(dir / "p.yaml", text);
  vorna::fuzz::write_file(dir / "p.json", text);
  for (const char* name : {"p.yaml", "p.json"}) {
    try {
      merge(vorna::crypto::load_policies_from_file(dir / name));
    } catch (const vorna::Error&) {
    }
  }
  try {
    const vorna::Json value = vorna::crypto::yaml_parse(text);
    const vorna::Json again = vorna::crypto::yaml_parse(vorna::crypto::yaml_dump(value));
    // Compared as text: NaN, the one value unequal to itself, writes as one token.
    if (vorna::json_dump(again) != vorna::json_dump(value)) std::abort();
  } catch (const vorna::crypto::YamlError&) {
  }
  return 0;
}
