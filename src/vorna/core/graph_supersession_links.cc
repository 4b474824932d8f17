/*
 * Keeps, for each filed holder slot, the keys it was filed under, and two multimaps from key to
 * holder that answer the reverse question. Filing first unfiles the holder through its stored
 * keys, so the three containers agree after each call. Both look-ups append to the caller's vector
 * without clearing it.
 */
#include "vorna/core/graph_supersession_links.h"

#include "vorna/core/id_set.h"

namespace vorna::core {

std::uint32_t SupersessionLinks::key_of(std::string_view id) noexcept { return IdInterner::hash(id); }

void SupersessionLinks::unfile(std::unordered_multimap<std::uint32_t, std::uint32_t>& by_key, std::uint32_t key,
                               std::uint32_t holder) {
  // Different ids can share a key, so the entry is matched by holder and only that one is erased.
  auto [it, end] = by_key.equal_range(key);
  for (; it != end; ++it) {
    if (it->second == holder) {
      by_key.erase(it);
      return;
    }
  }
}

void SupersessionLinks::set(std::uint32_t holder, const std::optional<std::string>& superseded_by,
                            const std::optional<std::string>& supersedes) {
  erase(holder);
  if (!superseded_by && !supersedes) return;
  Filed filed;
  if (superseded_by) {
    filed.has_successor = true;
    filed.successor_key = key_of(*superseded_by);
    _by_successor.emplace(filed.successor_key, holder);
  }
  if (supersedes) {
    filed.has_predecessor = true;
    filed.predecessor_key = key_of(*supersedes);
    _by_predecessor.emplace(filed.predecessor_key, holder);
  }
  _held.emplace(holder, filed);
}

void SupersessionLinks::erase(std::uint32_t holder) {
  const auto found = _held.find(holder);
  if (found == _held.end()) return;
  const Filed& filed = found->second;
  // The keys come from the stored record, as the pointers may have changed since they were filed;
  // both unfilings must precede the erase, which ends the reference.
  if (filed.has_successor) unfile(_by_successor, filed.successor_key, holder);
  if (filed.has_predecessor) unfile(_by_predecessor, filed.predecessor_key, holder);
  _held.erase(found);
}

void SupersessionLinks::clear() noexcept {
  _held.clear();
  _by_successor.clear();
  _by_predecessor.clear();
}

void SupersessionLinks::holders_superseded_by(std::string_view id, std::vector<std::uint32_t>& out) const {
  auto [it, end] = _by_successor.equal_range(key_of(id));
  for (; it != end; ++it) out.push_back(it->second);
}

void SupersessionLinks::holders_superseding(std::string_view id, std::vector<std::uint32_t>& out) const {
  auto [it, end] = _by_predecessor.equal_range(key_of(id));
  for (; it != end; ++it) out.push_back(it->second);
}

}  // namespace vorna::core
