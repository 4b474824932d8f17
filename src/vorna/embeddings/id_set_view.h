#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <type_traits>
#include <variant>

#include "vorna/core/id_set.h"

namespace vorna::core {
class MemoryNode;
}

namespace vorna::embeddings {

// A set of node ids as the searches take it (membership tests only).
using NodeIdSet = std::unordered_set<std::string>;

// One candidate of a CandidateMap: its id text and the node pointer, both
// where the caller keeps them.
struct CandidateRef {
  const std::string* id = nullptr;
  const std::shared_ptr<core::MemoryNode>* node = nullptr;
};

// Candidate nodes by id, built per search without copying an id: each key
// views the id text of a candidate holding that id, so the candidates must
// outlive the map and keep their ids meanwhile.
using CandidateMap = std::unordered_map<std::string_view, CandidateRef>;

// A read-only view of a set of node ids, over a set of id texts, the
// graph's compact `core::IdSet` (the retrievable-id snapshot) or the keys of
// a CandidateMap, so that a caller's set reaches the scans without a copy. It offers what the scans
// use: size, membership and a walk over the members.
// Lifetime: refers to the set it was made from, which must outlive it.
// Thread-safety: that of the set it views; neither changes it.
class IdSetView {
 public:
  IdSetView(const NodeIdSet& ids) : _set(&ids) {}    // NOLINT: implicit on purpose
  IdSetView(const core::IdSet& ids) : _set(&ids) {}  // NOLINT: implicit on purpose
  IdSetView(const CandidateMap& ids) : _set(&ids) {}  // NOLINT: implicit on purpose

  std::size_t size() const {
    return std::visit([](const auto* set) { return static_cast<std::size_t>(set->size()); }, _set);
  }
  bool empty() const { return size() == 0; }

  bool contains(const std::string& id) const {
    return std::visit(
        [&id](const auto* set) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*set)>, CandidateMap>) {
            return set->contains(std::string_view(id));
          } else {
            return set->count(id) > 0;
          }
        },
        _set);
  }

  // Calls fn(const std::string&) for each member, in the set's own order.
  template <class F>
  void for_each(F&& fn) const {
    std::visit(
        [&fn](const auto* set) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*set)>, CandidateMap>) {
            for (const auto& entry : *set) fn(*entry.second.id);
          } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*set)>, core::IdSet>) {
            // The interner's names are views: one text buffer for the walk.
            std::string text;
            for (const core::IdText& id : *set) fn(static_cast<const std::string&>(text.assign(id)));
          } else {
            for (const std::string& id : *set) fn(id);
          }
        },
        _set);
  }

 private:
  std::variant<const NodeIdSet*, const core::IdSet*, const CandidateMap*> _set;
};

}  // namespace vorna::embeddings
