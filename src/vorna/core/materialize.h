#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vorna/core/sealing.h"

namespace vorna::core {

class MemoryNode;

// Share of unreadable content above which a pass is provisional.
inline constexpr double MAX_UNREADABLE_SHARE = 0.02;
// Materializations one MaterializeStats allows unless told otherwise.
inline constexpr std::int64_t DEFAULT_MATERIALIZE_BUDGET = 25000;

// True when `content` cannot be used as text: empty, the plain marker
// "[ENCRYPTED]", or anything that begins with "[ENCRYPTED:" (a per-node
// sealed placeholder, closed or not). Comparisons are exact: no trimming,
// no case folding. No allocation; never throws.
bool is_unreadable(std::string_view content) noexcept;
// Absent content is unreadable.
inline bool is_unreadable(std::nullopt_t) noexcept { return true; }
template <class T>
  requires std::same_as<std::remove_cvref_t<T>, std::optional<std::string>> ||
           std::same_as<std::remove_cvref_t<T>, std::optional<std::string_view>>
bool is_unreadable(T&& content) noexcept {
  return !content.has_value() || is_unreadable(std::string_view(*content));
}

// Where `readable_content` materializes a node whose own content is sealed:
// the memory graph's node lookup.
class NodeLookup {
 public:
  virtual ~NodeLookup() = default;
  // The node held under `id`, materialized from storage where it was a
  // stub, or null when none is held. Storage errors pass through.
  virtual std::shared_ptr<MemoryNode> get_node(std::string_view id) = 0;
};

// What one pass over many nodes read: calls, calls that gave no content,
// materializations attempted, and the most materializations it allows.
// Thread-safety: a plain value; a record shared between threads needs the
// caller's serialisation.
struct MaterializeStats {
  std::int64_t total = 0;
  std::int64_t unreadable = 0;
  std::int64_t materialized = 0;
  std::int64_t budget = DEFAULT_MATERIALIZE_BUDGET;

  // unreadable / total; 0.0 when total is 0.
  double unreadable_share() const noexcept;
  // unreadable_share strictly above MAX_UNREADABLE_SHARE.
  bool provisional() const noexcept;
  // "200 read, 5 unreadable (2.5%), 12 materialized -- PROVISIONAL".
  std::string describe() const;

  bool operator==(const MaterializeStats&) const = default;
};

// The node's readable content, or nothing. When the node's own content is
// unreadable and `graph` is given, the node is looked up there once (within
// `stats->budget` when `stats` is given) and the returned node's content is
// used; `node` itself is never changed. Counts into `stats` when given:
// total per call, materialized before each attempt, unreadable per call that
// returns nothing. Errors of `graph->get_node` pass through (total and
// materialized already counted).
std::optional<std::string> readable_content(const MemoryNode& node, NodeLookup* graph = nullptr,
                                            MaterializeStats* stats = nullptr);

}  // namespace vorna::core
