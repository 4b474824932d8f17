#pragma once

// Spec policies: a host's hooks for the nodes whose spec carries one kind,
// and the registry that maps kinds to policies. Hosts build a registry,
// register their policies and hand it (as a shared pointer) to the decay and
// consolidation agents, which only read it. Nothing in the system registers
// a policy itself.

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/base/string_hash.h"
#include "vorna/core/engine_node.h"

namespace vorna::core {

// The hooks of one spec kind. Calls come from the agents' own threads.
class SpecPolicy {
 public:
  virtual ~SpecPolicy() = default;
  // The decay rate of `node`, on the scale of `base_rate` (the decay agent's
  // configured node decay rate), or nothing to leave the node to the agent's
  // ordinary computation.
  virtual std::optional<double> decay_rate(const MemoryNode& node, double base_rate) = 0;
  // Told once per merge of the consolidation agent, after the merged node is
  // complete: `primary` is the surviving node, `merged` the two nodes of the
  // merge in the order the merge took them (`primary` among them).
  virtual void on_consolidate(MemoryNode& primary, const std::vector<NodePtr>& merged) = 0;
};

// The conformance test: whether a type offers both operations by name
// (their arguments are not looked at). The registry does not apply it.
template <class T>
concept SpecPolicyShaped = requires {
  &T::decay_rate;
  &T::on_consolidate;
};

template <class T>
constexpr bool conforms_to_spec_policy() {
  return SpecPolicyShaped<T>;
}

namespace detail {

// Lets a host object that has the shape of a policy, without deriving from
// SpecPolicy, stand in the registry.
template <class T>
class ShapedSpecPolicy final : public SpecPolicy {
 public:
  explicit ShapedSpecPolicy(std::shared_ptr<T> target) : _target(std::move(target)) {}
  std::optional<double> decay_rate(const MemoryNode& node, double base_rate) override {
    return _target->decay_rate(node, base_rate);
  }
  void on_consolidate(MemoryNode& primary, const std::vector<NodePtr>& merged) override {
    _target->on_consolidate(primary, merged);
  }

 private:
  std::shared_ptr<T> _target;
};

}  // namespace detail

// Maps spec kinds to policies; at most one policy per kind, the empty text
// never a key. Policies are only added or replaced, never removed.
//
// Thread-safety: every operation is indivisible with respect to the others
// (a reader sees the policy from before or after a registration, never a
// half-made entry), so agents may read while the host still registers.
//
// Emptiness is `empty()`. Holders that are handed a registry keep it even
// while it is empty: a host may register its policies after building them.
class PolicyRegistry {
 public:
  PolicyRegistry() = default;
  PolicyRegistry(const PolicyRegistry&) = delete;
  PolicyRegistry& operator=(const PolicyRegistry&) = delete;

  // Stores `policy` under `kind`, silently replacing an earlier one. Throws
  // InvalidValueError ("spec policy kind must be a non-empty string") for
  // an empty or absent kind; nothing is stored then. (Named for the
  // registration operation; `register` itself is a reserved word.)
  void register_policy(std::optional<std::string_view> kind, std::shared_ptr<SpecPolicy> policy);
  // As above for a host type that has the policy's shape without deriving
  // from SpecPolicy.
  template <class T>
    requires(SpecPolicyShaped<T> && !std::derived_from<T, SpecPolicy>)
  void register_policy(std::optional<std::string_view> kind, std::shared_ptr<T> policy) {
    register_policy(kind, policy ? std::make_shared<detail::ShapedSpecPolicy<T>>(std::move(policy))
                                 : std::shared_ptr<SpecPolicy>());
  }

  // The policy registered under `kind`; nothing (a null pointer) for an
  // absent or empty kind or one never registered. Never throws.
  std::shared_ptr<SpecPolicy> get(std::optional<std::string_view> kind) const;
  // A snapshot of the registered kinds, in no order.
  std::unordered_set<std::string> kinds() const;
  // The number of registered kinds.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Whether `kind` is registered; false for an absent or empty kind.
  bool contains(std::optional<std::string_view> kind) const;

 private:

  mutable std::shared_mutex _lock;
  std::unordered_map<std::string, std::shared_ptr<SpecPolicy>, TransparentStringHash, std::equal_to<>> _policies;
};

}  // namespace vorna::core
