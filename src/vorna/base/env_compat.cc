#include "vorna/base/env_compat.h"

#include <memory>
#include <mutex>

#include "vorna/base/env.h"

namespace vorna {

namespace {

// The resolver slot: replaced under a short lock and read once per call, so
// a resolver removed meanwhile is called once or not at all.
std::mutex& resolver_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const LegacyResolver>& resolver_slot() {
  static std::shared_ptr<const LegacyResolver> slot;
  return slot;
}

}  // namespace

std::optional<std::string> read_env(const std::string& primary_name, const ReadEnvOptions& options) {
  std::optional<std::string> value;
  if (options.source != nullptr) {
    auto it = options.source->find(primary_name);
    if (it != options.source->end()) value = it->second;
  } else {
    value = env_get(primary_name);
    if (!value) {
      std::shared_ptr<const LegacyResolver> resolver;
      {
        std::lock_guard lock(resolver_mutex());
        resolver = resolver_slot();
      }
      if (resolver && *resolver) value = (*resolver)(primary_name);
    }
  }
  if (value) return value;
  return options.default_value;
}

std::optional<std::string> read_env(const std::string& primary_name, std::optional<std::string> default_value) {
  return read_env(primary_name, ReadEnvOptions{std::move(default_value), nullptr});
}

void set_legacy_resolver(LegacyResolver resolver) {
  auto next = resolver ? std::make_shared<const LegacyResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(resolver_mutex());
  resolver_slot() = std::move(next);
}

}  // namespace vorna
