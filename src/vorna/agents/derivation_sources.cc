#include "vorna/agents/derivation_sources.h"

#include <string>

#include "vorna/core/engine_node.h"

#include "vorna/core/graph.h"

namespace vorna::agents {

std::optional<std::string> unusable_source_reason(const core::MemoryGraph& graph,
                                                  const std::vector<std::string>& source_ids) {
  for (const std::string& id : source_ids) {
    // A stub carries the state the store holds, so no page-in is needed.
    const auto node = graph.get_node_thin(id);
    if (!node) return "Source " + id + " is no longer in the graph";
    if (node->state == core::NodeState::RETRACTED) return "Source " + id + " was retracted";
    if (node->state == core::NodeState::HISTORICAL) return "Source " + id + " is historical";
    // Quarantined, contested, decayed, pending or contextual: not a memory a
    // scan would have offered, so not one to build an active memory on.
    if (node->state != core::NodeState::ACTIVE) return "Source " + id + " is " + std::string(to_string(node->state));
  }
  return std::nullopt;
}

void inherit_hard_expiry(const core::MemoryGraph& graph, const std::vector<std::string>& source_ids,
                         core::MemoryNode& derived) {
  for (const std::string& id : source_ids) {
    // A stub carries its expiry and policy, as the decay's expiry pass reads them.
    const auto source = graph.get_node_thin(id);
    if (!source || !source->temporal.expires_at ||
        source->temporal.expiration_policy != core::ExpirationPolicy::HARD_DELETE) {
      continue;
    }
    const Timestamp at = *source->temporal.expires_at;
    const bool hard = derived.temporal.expiration_policy == core::ExpirationPolicy::HARD_DELETE;
    if (derived.temporal.expires_at && hard && *derived.temporal.expires_at <= at) continue;
    // A memory holds one expiry: the deletion of the source's content wins
    // over a soft expiry of the derived memory's own.
    derived.temporal.expires_at = at;
    derived.temporal.expiration_policy = core::ExpirationPolicy::HARD_DELETE;
  }
}

}  // namespace vorna::agents
