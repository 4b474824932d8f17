#include "vorna/core/materialize.h"

#include <fmt/format.h>

#include "vorna/core/engine_node.h"

namespace vorna::core {

namespace {

// The opening of the per-node sealed placeholder.
constexpr std::string_view F18_PREFIX = "[ENCRYPTED:";

}  // namespace

bool is_unreadable(std::string_view content) noexcept {
  if (content.empty()) return true;
  if (content == ENCRYPTED_CONTENT_SENTINEL) return true;
  return content.starts_with(F18_PREFIX);
}

double MaterializeStats::unreadable_share() const noexcept {
  if (total == 0) return 0.0;
  return static_cast<double>(unreadable) / static_cast<double>(total);
}

bool MaterializeStats::provisional() const noexcept {
  return unreadable_share() > MAX_UNREADABLE_SHARE;
}

std::string MaterializeStats::describe() const {
  std::string out = fmt::format("{} read, {} unreadable ({:.1f}%), {} materialized", total,
                                unreadable, unreadable_share() * 100.0, materialized);
  if (provisional()) out += " -- PROVISIONAL";
  return out;
}

std::optional<std::string> readable_content(const MemoryNode& node, NodeLookup* graph,
                                            MaterializeStats* stats) {
  if (stats != nullptr) stats->total += 1;
  if (!is_unreadable(node.content)) return node.content;

  const bool budget_left = stats == nullptr || stats->materialized < stats->budget;
  if (graph != nullptr && budget_left) {
    if (stats != nullptr) stats->materialized += 1;  // counted whatever the outcome
    std::shared_ptr<MemoryNode> loaded = graph->get_node(node.id);
    if (loaded && !is_unreadable(loaded->content)) return loaded->content;
  }
  if (stats != nullptr) stats->unreadable += 1;
  return std::nullopt;
}

}  // namespace vorna::core
