#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "vorna/core/id_set.h"

namespace vorna::embeddings {

// A set of node ids as the searches take it (membership tests only).
using NodeIdSet = std::unordered_set<std::string>;

// A read-only view of a set of node ids, over either a set of id texts or
// the graph's compact `core::IdSet` (the retrievable-id snapshot), so that a
// caller's set reaches the scans without a copy. It offers what the scans
// use: size, membership and a walk over the members.
// Lifetime: refers to the set it was made from, which must outlive it.
// Thread-safety: that of the set it views; neither changes it.
class IdSetView {
 public:
  IdSetView(const NodeIdSet& ids) : _set(&ids) {}    // NOLINT: implicit on purpose
  IdSetView(const core::IdSet& ids) : _set(&ids) {}  // NOLINT: implicit on purpose

  std::size_t size() const {
    return std::visit([](const auto* set) { return static_cast<std::size_t>(set->size()); }, _set);
  }
  bool empty() const { return size() == 0; }

  bool contains(const std::string& id) const {
    return std::visit([&id](const auto* set) { return set->count(id) > 0; }, _set);
  }

  // Calls fn(const std::string&) for each member, in the set's own order.
  template <class F>
  void for_each(F&& fn) const {
    std::visit(
        [&fn](const auto* set) {
          for (const std::string& id : *set) fn(id);
        },
        _set);
  }

 private:
  std::variant<const NodeIdSet*, const core::IdSet*> _set;
};

}  // namespace vorna::embeddings
