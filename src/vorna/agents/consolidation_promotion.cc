// Promotion of validated assumptions to facts.

#include <algorithm>
#include <cmath>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/events/types.h"

namespace vorna::agents {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.consolidation_agent");
  return instance;
}

constexpr std::size_t STOP_POLL = 500;
constexpr double PROMOTED_CONFIDENCE_FLOOR = 0.85;

}  // namespace

std::string ConsolidationAgent::_content_preview(const std::string& node_id, std::size_t limit) const {
  const NodePtr held = graph->node_map().get_raw(node_id);
  if (!held) return "";
  const std::u32string points = utf8_decode(held->content);
  if (points.size() <= limit) return held->content;
  return utf8_encode(std::u32string_view(points).substr(0, limit)) + "...";
}

std::int64_t ConsolidationAgent::_count_supporting_edges(const core::MemoryNode& node) const {
  std::int64_t count = 0;
  for (const auto& edge : graph->get_edges_for_node(node.id)) {
    if (edge->relationship.type == core::RelationshipType::SUPPORTS) ++count;
  }
  return count;
}

double ConsolidationAgent::_compose_promotion_assessment(const core::MemoryNode& node) const {
  const double age_days = std::max(0.0, _clock.now().seconds_since(node.temporal.created_at) / 86400.0);
  const std::int64_t supports = _count_supporting_edges(node);
  const double support = supports >= 3 ? 1.0 : supports >= 1 ? 0.5 : 0.0;
  const double survival = std::min(1.0, age_days / 7.0);
  const double access =
      std::min(1.0, std::log10(static_cast<double>(std::max<std::int64_t>(1, node.temporal.access_count))));
  const double verification = node.epistemic.verified ? 1.0 : 0.0;
  double score = 0.0;
  score += 0.25 * node.epistemic.confidence;
  score += 0.25 * support;
  score += 0.2 * survival;
  score += 0.2 * access;
  score += 0.1 * verification;
  return score;
}

bool ConsolidationAgent::_should_promote(const core::MemoryNode& node) {
  if (node.epistemic.contradiction_count > 0) return false;
  const std::int64_t supports = _count_supporting_edges(node);
  const bool corroborated = supports >= 1 || node.epistemic.verified ||
                            node.temporal.access_count >= PROMOTION_CORROBORATION_ACCESS_MIN;
  if (!corroborated) return false;
  return _compose_promotion_assessment(node) >= PROMOTION_SCORE_THRESHOLD;
}

void ConsolidationAgent::_promote_node(const NodePtr& node) {
  Json data = Json::object();
  double confidence = 0.0;
  std::int64_t accesses = 0;
  {
    std::lock_guard guard(graph->access_mutex());
    const core::EpistemicClassification old_classification = node->epistemic.classification;
    const double old_confidence = node->epistemic.confidence;
    node->epistemic.classification = core::EpistemicClassification::FACT;
    node->epistemic.confidence = std::max(old_confidence, PROMOTED_CONFIDENCE_FLOOR);
    node->epistemic.verified = true;
    node->epistemic.last_verified = _clock.now();
    graph->update_node(node);
    confidence = node->epistemic.confidence;
    accesses = node->temporal.access_count;
    data["node_id"] = node->id;
    data["old_classification"] = std::string(to_string(old_classification));
    data["new_classification"] = std::string(to_string(core::EpistemicClassification::FACT));
    data["access_count"] = accesses;
    data["old_confidence"] = old_confidence;
    data["confidence"] = confidence;
    data["content_preview"] = _content_preview(node->id, 50);
  }
  _nodes_promoted.fetch_add(1, std::memory_order_relaxed);
  emit(events::create_event(events::EventType::NODE_PROMOTED, std::move(data), name));
  logger()->info("Promoted ASSUMPTION to FACT: {} (accesses={}, confidence={:.2f})", node->id.substr(0, 8), accesses,
                 confidence);
  record_consolidation_progress("promotion", true, Json{{"confidence", confidence}, {"access_count", accesses}});
}

void ConsolidationAgent::_promote_validated_assumptions() {
  std::vector<std::string> ids;
  {
    std::lock_guard merge_guard(_merge_mutex);
    if (_cycle_is_incremental.load(std::memory_order_relaxed) && _cycle_dirty_ids && !_cycle_dirty_ids->empty()) {
      ids.assign(_cycle_dirty_ids->begin(), _cycle_dirty_ids->end());
    }
  }
  if (ids.empty()) {
    std::lock_guard guard(graph->access_mutex());
    ids = graph->node_ids();
  }
  // Eligibility reads what the node map holds (a stub shows its state,
  // classification and accessibility); the decision and the change use the
  // paged-in record.
  std::vector<std::string> eligible;
  for (std::size_t start = 0; start < ids.size(); start += STOP_POLL) {
    if (_stop_event.is_set()) {
      logger()->info("Promotion scan interrupted by shutdown (scanned {}/{} nodes)", start, ids.size());
      break;
    }
    const std::size_t end = std::min(ids.size(), start + STOP_POLL);
    std::lock_guard guard(graph->access_mutex());
    for (std::size_t i = start; i < end; ++i) {
      const NodePtr node = graph->get_node_thin(ids[i]);
      if (!node) continue;
      if (node->epistemic.classification != core::EpistemicClassification::ASSUMPTION) continue;
      if (node->state != core::NodeState::ACTIVE || !node->is_retrievable()) continue;
      if (node->accessibility < min_accessibility) continue;
      eligible.push_back(ids[i]);
    }
  }
  // Page the eligible records in (a stub carries placeholder counters and
  // update_node refuses it), then order them as the focus asks.
  std::vector<NodePtr> nodes;
  for (std::size_t start = 0; start < eligible.size(); start += STOP_POLL) {
    const std::size_t end = std::min(eligible.size(), start + STOP_POLL);
    const std::vector<std::string> chunk(eligible.begin() + static_cast<std::ptrdiff_t>(start),
                                         eligible.begin() + static_cast<std::ptrdiff_t>(end));
    std::lock_guard guard(graph->access_mutex());
    graph->_batch_materialize(chunk);
    for (const std::string& id : chunk) {
      if (NodePtr node = graph->get_node(id)) nodes.push_back(std::move(node));
    }
  }
  {
    std::lock_guard guard(graph->access_mutex());
    nodes = _prioritize_by_workspace(_prioritize_by_attention(nodes));
  }
  std::int64_t promoted = 0;
  for (const NodePtr& node : nodes) {
    if (promoted >= MAX_PROMOTIONS_PER_CYCLE) break;
    bool promote = false;
    {
      std::lock_guard guard(graph->access_mutex());
      promote = _should_promote(*node);
    }
    if (!promote) continue;
    _promote_node(node);
    ++promoted;
  }
}

}  // namespace vorna::agents
