#pragma once

// The shared reader of settings from the environment.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

using LegacyResolver = std::function<std::optional<std::string>(const std::string& name)>;

struct ReadEnvOptions {
  // Returned when the variable is absent (never for a variable set to "").
  std::optional<std::string> default_value;
  // Read in place of the process environment when given; the legacy
  // resolver is then never asked.
  const std::map<std::string, std::string>* source = nullptr;
};

// The value of `primary_name` (exact name), from `options.source` or the
// process environment at the moment of the call; for a variable missing from
// the environment, the installed legacy resolver's answer; else the default.
// A present value is returned unchanged, the empty text included. Errors of
// the resolver reach the caller. Any thread may call it.
std::optional<std::string> read_env(const std::string& primary_name, const ReadEnvOptions& options = {});
// Convenience: read_env with a default.
std::optional<std::string> read_env(const std::string& primary_name, std::optional<std::string> default_value);

// Installs the fallback resolver (an empty function empties the slot).
void set_legacy_resolver(LegacyResolver resolver);

}  // namespace vorna
