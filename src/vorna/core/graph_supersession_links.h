#pragma once

// The memory graph's index of supersession pointers by the id they name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorna::core {

// For each id, the node slots whose `superseded_by` or `supersedes` names
// it, so that the nodes pointing at one memory are found without walking
// every node. Ids are filed by a hash of their text: a look-up answers a
// superset, which the caller checks against the pointers the node map holds
// (that check also passes over a record changed in place since it was
// filed). Costs nothing for a node without a supersession pointer.
// Owned by the graph, which files every node as it indexes it; thread-
// safety: none (the graph mutex guards it).
class SupersessionLinks {
 public:
  // Files `holder` under what its two pointers name, in place of what it
  // was filed under before.
  void set(std::uint32_t holder, const std::optional<std::string>& superseded_by,
           const std::optional<std::string>& supersedes);
  // Unfiles `holder`; nothing when it was not filed.
  void erase(std::uint32_t holder);
  void clear() noexcept;

  // Appends the slots filed with a `superseded_by` that may name `id`.
  void holders_superseded_by(std::string_view id, std::vector<std::uint32_t>& out) const;
  // Appends the slots filed with a `supersedes` that may name `id`.
  void holders_superseding(std::string_view id, std::vector<std::uint32_t>& out) const;
  // Slots filed with at least one pointer.
  std::size_t size() const noexcept { return _held.size(); }

 private:
  struct Filed {
    std::uint32_t successor_key = 0;
    std::uint32_t predecessor_key = 0;
    bool has_successor = false;
    bool has_predecessor = false;
  };
  static std::uint32_t key_of(std::string_view id) noexcept;
  static void unfile(std::unordered_multimap<std::uint32_t, std::uint32_t>& by_key, std::uint32_t key,
                     std::uint32_t holder);

  std::unordered_map<std::uint32_t, Filed> _held;  // by holder slot
  std::unordered_multimap<std::uint32_t, std::uint32_t> _by_successor;    // key of superseded_by -> holder
  std::unordered_multimap<std::uint32_t, std::uint32_t> _by_predecessor;  // key of supersedes -> holder
};

}  // namespace vorna::core
