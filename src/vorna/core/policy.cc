/*
 * Keeps the table from kind to policy behind a shared mutex: registration locks it exclusively,
 * lookups share it. An empty or absent kind is turned away before the lock is taken. Results are
 * copies, so a caller never holds a reference into the table.
 */
#include "vorna/core/policy.h"

#include <mutex>

namespace vorna::core {

void PolicyRegistry::register_policy(std::optional<std::string_view> kind, std::shared_ptr<SpecPolicy> policy) {
  if (!kind || kind->empty()) throw InvalidValueError("spec policy kind must be a non-empty string");
  std::unique_lock guard(_lock);
  _policies.insert_or_assign(std::string(*kind), std::move(policy));
}

std::shared_ptr<SpecPolicy> PolicyRegistry::get(std::optional<std::string_view> kind) const {
  if (!kind || kind->empty()) return nullptr;
  std::shared_lock guard(_lock);
  auto it = _policies.find(*kind);
  // The copied pointer shares ownership, so a policy replaced later stays alive for a caller still
  // using it.
  return it == _policies.end() ? nullptr : it->second;
}

std::unordered_set<std::string> PolicyRegistry::kinds() const {
  std::shared_lock guard(_lock);
  std::unordered_set<std::string> out;
  out.reserve(_policies.size());
  for (const auto& [kind, policy] : _policies) out.insert(kind);
  return out;
}

std::size_t PolicyRegistry::size() const {
  std::shared_lock guard(_lock);
  return _policies.size();
}

bool PolicyRegistry::contains(std::optional<std::string_view> kind) const {
  if (!kind || kind->empty()) return false;
  std::shared_lock guard(_lock);
  return _policies.find(*kind) != _policies.end();
}

}  // namespace vorna::core
