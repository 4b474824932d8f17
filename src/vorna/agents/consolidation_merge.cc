// The merge engine's half of the consolidation agent: candidate selection
// and similarity. The merges themselves (periodic, flash, re-embedding and
// the optimizer's increment) merge nothing yet.

#include <algorithm>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/vector_math.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"

namespace vorna::agents {

namespace {

bool contains_text(const std::vector<std::string>& items, std::string_view text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

}  // namespace

std::optional<std::string> ConsolidationAgent::_consolidation_immune_reason(const core::MemoryNode& node) const {
  if (node.provenance.origin_type == core::OriginType::KNOWLEDGE_PACKAGE) return "knowledge_package";
  if (node.epistemic.classification == core::EpistemicClassification::SPECULATION) return "speculation";
  if (contains_text(node.context.domain, "session_checkpoint")) return "session_checkpoint";
  if (contains_text(node.context.entities, "session_checkpoint")) return "session_checkpoint";
  return std::nullopt;
}

std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::_get_merge_candidates() {
  std::vector<std::string> ids;
  {
    std::lock_guard merge_guard(_merge_mutex);
    if (_cycle_is_incremental.load(std::memory_order_relaxed) && _cycle_dirty_ids && !_cycle_dirty_ids->empty()) {
      ids.assign(_cycle_dirty_ids->begin(), _cycle_dirty_ids->end());
    }
  }
  const bool whole_graph = ids.empty();
  if (whole_graph) {
    std::lock_guard guard(graph->access_mutex());
    ids = graph->node_ids();
  }
  std::vector<NodePtr> candidates;
  for (std::size_t start = 0; start < ids.size(); start += consolidation::SCAN_CHUNK) {
    const std::size_t end = std::min(ids.size(), start + consolidation::SCAN_CHUNK);
    std::lock_guard guard(graph->access_mutex());
    for (std::size_t i = start; i < end; ++i) {
      // A dirty id is looked up as the graph holds it (paging a stub in);
      // the whole-graph walk reads what the node map holds, so a stub (no
      // embedding) is no candidate until it is paged in.
      const NodePtr node = whole_graph ? graph->get_node_thin(ids[i]) : graph->get_node(ids[i]);
      if (!node) continue;
      if (node->state != core::NodeState::ACTIVE || !node->content_embedding || !node->is_retrievable()) continue;
      if (_consolidation_immune_reason(*node)) continue;
      if (node->accessibility < min_accessibility) continue;
      candidates.push_back(node);
    }
  }
  _nodes_scanned.store(static_cast<std::int64_t>(candidates.size()), std::memory_order_relaxed);
  return candidates;
}

double ConsolidationAgent::_calculate_similarity(const core::MemoryNode& node_a, const core::MemoryNode& node_b) const {
  if (!node_a.content_embedding || !node_b.content_embedding) return 0.0;
  const std::vector<double> a(node_a.content_embedding->begin(), node_a.content_embedding->end());
  const std::vector<double> b(node_b.content_embedding->begin(), node_b.content_embedding->end());
  return (cosine_similarity(a, b) + 1.0) / 2.0;
}

void ConsolidationAgent::_merge_similar_nodes() {}

ConsolidationAgent::NodePtr ConsolidationAgent::_perform_merge(const NodePtr& /*node_a*/, const NodePtr& /*node_b*/,
                                                               double /*similarity*/) {
  return nullptr;
}

std::int64_t ConsolidationAgent::_reembed_batch(const std::vector<NodePtr>& /*nodes*/) { return 0; }

void ConsolidationAgent::_on_node_created_flash(const events::Event& /*event*/) {}

Json ConsolidationAgent::run_cmo_increment(EventFlag* /*stop_event*/) {
  Json result = Json::object();
  result["dirty"] = 0;
  result["candidates"] = 0;
  result["merges"] = 0;
  result["skipped_overflow"] = 0;
  result["ram_skipped"] = false;
  bool tracked = false;
  {
    std::lock_guard guard(graph->access_mutex());
    tracked = graph->change_tracker() != nullptr;
  }
  result["reason"] = !_embedding_service ? "no_embedding_service" : !tracked ? "no_change_tracker" : "ok";
  return result;
}

}  // namespace vorna::agents
