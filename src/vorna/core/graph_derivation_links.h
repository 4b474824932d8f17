#pragma once

// The memory graph's index of declared derivations by the source they name.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorna::core {

// For each source id, the node slots whose `provenance.derived_from` names
// it, so that what was derived from a memory is found without walking every
// node. Sources are filed by a hash of their text: a look-up answers a
// superset, which the caller checks against the derivation the node holds.
// A holder is filed under what its record declared when the graph last
// indexed a record of it; a stub, which declares nothing, keeps the filing
// of the record it stands for, so a memory paged out is still found (and
// paged in to be judged). A stub the graph never held a record of is filed
// under what its stored record declares once the boot's index completion
// has read that record. Costs nothing for a node that declares no source.
// Owned by the graph, which files every node as it indexes it; thread-
// safety: none (the graph mutex guards it).
class DerivationLinks {
 public:
  // Files `holder` under `sources`, in place of what it was filed under
  // before; an empty list unfiles it.
  void set(std::uint32_t holder, const std::vector<std::string>& sources);
  // Unfiles `holder`; nothing when it was not filed.
  void erase(std::uint32_t holder);
  void clear() noexcept;

  // Appends the slots filed with a source that may be `id`, each once.
  void holders_derived_from(std::string_view id, std::vector<std::uint32_t>& out) const;
  // Whether `holder` is filed under a source.
  bool filed(std::uint32_t holder) const { return _held.contains(holder); }
  // Slots filed with at least one source.
  std::size_t size() const noexcept { return _held.size(); }

 private:
  static std::uint32_t key_of(std::string_view id) noexcept;

  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> _held;   // holder -> keys, each once
  std::unordered_multimap<std::uint32_t, std::uint32_t> _by_source;       // key of a source -> holder
};

}  // namespace vorna::core
