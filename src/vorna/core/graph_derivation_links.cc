/*
 * Files a holder in two maps that must change together, _held from holder to keys and _by_source
 * from key to holder, so that erase can undo exactly what set filed.
 */
#include "vorna/core/graph_derivation_links.h"

#include <algorithm>

#include "vorna/core/id_set.h"

namespace vorna::core {

std::uint32_t DerivationLinks::key_of(std::string_view id) noexcept { return IdInterner::hash(id); }

void DerivationLinks::set(std::uint32_t holder, const std::vector<std::string>& sources) {
  erase(holder);
  if (sources.empty()) return;
  std::vector<std::uint32_t> keys;
  keys.reserve(sources.size());
  for (const std::string& source : sources) keys.push_back(key_of(source));
  // A source named twice leaves one key: for a, b, a with different hashes the holder gets two
  // pairs, and a look-up of a yields it once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::uint32_t key : keys) _by_source.emplace(key, holder);
  _held.emplace(holder, std::move(keys));
}

void DerivationLinks::erase(std::uint32_t holder) {
  const auto found = _held.find(holder);
  if (found == _held.end()) return;
  for (const std::uint32_t key : found->second) {
    auto [it, end] = _by_source.equal_range(key);
    for (; it != end; ++it) {
      // Other holders may share the key. The loop stops here because the erased iterator cannot be
      // advanced.
      if (it->second == holder) {
        _by_source.erase(it);
        break;
      }
    }
  }
  _held.erase(found);
}

void DerivationLinks::clear() noexcept {
  _held.clear();
  _by_source.clear();
}

void DerivationLinks::holders_derived_from(std::string_view id, std::vector<std::uint32_t>& out) const {
  auto [it, end] = _by_source.equal_range(key_of(id));
  for (; it != end; ++it) out.push_back(it->second);
}

}  // namespace vorna::core
