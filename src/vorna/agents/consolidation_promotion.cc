// Promotion of validated assumptions to facts.

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
// Pages of candidates in a row that promote nothing before the walk ends.
constexpr int PROMOTION_FRUITLESS_PAGES = 3;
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

double ConsolidationAgent::_promotion_assessment_bound(const core::MemoryNode& stub) const {
  // The same terms in the same order as the assessment: each is at least
  // the record's own, so the sum is too.
  const double age_days = std::max(0.0, _clock.now().seconds_since(stub.temporal.created_at) / 86400.0);
  const std::int64_t supports = _count_supporting_edges(stub);
  const double support = supports >= 3 ? 1.0 : supports >= 1 ? 0.5 : 0.0;
  const double survival = std::min(1.0, age_days / 7.0);
  const double access =
      std::min(1.0, std::log10(static_cast<double>(std::max<std::int64_t>(1, stub.temporal.access_count))));
  double score = 0.0;
  score += 0.25 * 1.0;
  score += 0.25 * support;
  score += 0.2 * survival;
  score += 0.2 * access;
  score += 0.1 * 1.0;
  return score;
}

ConsolidationAgent::PromotionMade ConsolidationAgent::_apply_promotion(const NodePtr& node) {
  PromotionMade made;
  const core::EpistemicClassification old_classification = node->epistemic.classification;
  const double old_confidence = node->epistemic.confidence;
  node->epistemic.classification = core::EpistemicClassification::FACT;
  node->epistemic.confidence = std::max(old_confidence, PROMOTED_CONFIDENCE_FLOOR);
  node->epistemic.verified = true;
  node->epistemic.last_verified = _clock.now();
  graph->update_node(node);
  made.confidence = node->epistemic.confidence;
  made.accesses = node->temporal.access_count;
  made.data = Json::object();
  made.data["node_id"] = node->id;
  made.data["old_classification"] = std::string(to_string(old_classification));
  made.data["new_classification"] = std::string(to_string(core::EpistemicClassification::FACT));
  made.data["access_count"] = made.accesses;
  made.data["old_confidence"] = old_confidence;
  made.data["confidence"] = made.confidence;
  made.data["content_preview"] = _content_preview(node->id, 50);
  return made;
}

void ConsolidationAgent::_announce_promotion(const std::string& node_id, PromotionMade made) {
  _nodes_promoted.fetch_add(1, std::memory_order_relaxed);
  emit(events::create_event(events::EventType::NODE_PROMOTED, std::move(made.data), name));
  logger()->info("Promoted ASSUMPTION to FACT: {} (accesses={}, confidence={:.2f})", node_id.substr(0, 8),
                 made.accesses, made.confidence);
  record_consolidation_progress("promotion", true,
                                Json{{"confidence", made.confidence}, {"access_count", made.accesses}});
}

void ConsolidationAgent::_promote_node(const NodePtr& node) {
  PromotionMade made;
  {
    std::lock_guard guard(graph->access_mutex());
    made = _apply_promotion(node);
  }
  _announce_promotion(node->id, std::move(made));
}

namespace {

// The scan's eligibility, on what the node map holds.
bool promotion_eligible(const core::MemoryNode& node, double min_accessibility) {
  if (node.epistemic.classification != core::EpistemicClassification::ASSUMPTION) return false;
  if (node.state != core::NodeState::ACTIVE || !node.is_retrievable()) return false;
  return node.accessibility >= min_accessibility;
}

}  // namespace

bool ConsolidationAgent::_promote_if_still_due(const std::string& node_id) {
  PromotionMade made;
  {
    // The decision and the change under one hold: a merge, a forget or a
    // retraction between them would otherwise be promoted over.
    std::lock_guard guard(graph->access_mutex());
    const NodePtr node = graph->get_node(node_id);
    if (!node || !node->is_materialized()) return false;
    if (!promotion_eligible(*node, min_accessibility) || !_should_promote(*node)) return false;
    made = _apply_promotion(node);
  }
  _announce_promotion(node_id, std::move(made));
  return true;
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
  // classification and accessibility); a stub whose best possible score
  // stays below the threshold is no candidate. Nothing is paged in here.
  std::vector<NodePtr> candidates;
  for (std::size_t start = 0; start < ids.size(); start += STOP_POLL) {
    if (_stop_event.is_set()) {
      logger()->info("Promotion scan interrupted by shutdown (scanned {}/{} nodes)", start, ids.size());
      break;
    }
    const std::size_t end = std::min(ids.size(), start + STOP_POLL);
    std::lock_guard guard(graph->access_mutex());
    for (std::size_t i = start; i < end; ++i) {
      NodePtr node = graph->get_node_thin(ids[i]);
      if (!node || !promotion_eligible(*node, min_accessibility)) continue;
      if (!node->is_materialized() && _promotion_assessment_bound(*node) < PROMOTION_SCORE_THRESHOLD) continue;
      candidates.push_back(std::move(node));
    }
  }
  {
    std::lock_guard guard(graph->access_mutex());
    candidates = _prioritize_by_workspace(_by_attention_from_domain_index(candidates));
  }
  // In order, each page of candidates no larger than the promotions still
  // allowed: when every candidate qualifies, only those promoted are paged
  // in. A run of pages that promote nothing ends the walk: the candidates
  // left wait for a later cycle instead of all being paged in for nothing.
  std::int64_t promoted = 0;
  std::size_t next = 0;
  int fruitless_pages = 0;
  while (next < candidates.size() && promoted < MAX_PROMOTIONS_PER_CYCLE) {
    if (fruitless_pages >= PROMOTION_FRUITLESS_PAGES) {
      logger()->debug("Promotion walk ended after {} pages without a promotion ({}/{} candidates looked at)",
                      fruitless_pages, next, candidates.size());
      break;
    }
    const std::int64_t promoted_before = promoted;
    const auto room = static_cast<std::size_t>(MAX_PROMOTIONS_PER_CYCLE - promoted);
    const std::size_t end = std::min(candidates.size(), next + room);
    {
      std::vector<std::string> stubs;
      for (std::size_t i = next; i < end; ++i) {
        if (!candidates[i]->is_materialized()) stubs.push_back(candidates[i]->id);
      }
      std::lock_guard guard(graph->access_mutex());
      if (!stubs.empty()) graph->_batch_materialize(stubs);
    }
    for (std::size_t i = next; i < end && promoted < MAX_PROMOTIONS_PER_CYCLE; ++i) {
      if (_promote_if_still_due(candidates[i]->id)) ++promoted;
    }
    fruitless_pages = promoted == promoted_before ? fruitless_pages + 1 : 0;
    next = end;
  }
}

std::vector<ConsolidationAgent::NodePtr> ConsolidationAgent::_by_attention_from_domain_index(
    const std::vector<NodePtr>& candidates) const {
  const auto context = _get_attention_context();
  if (!context || !context->is_focused()) return candidates;
  // The relevance the attention order gives a record (its best focus-domain
  // weight, at least 0.8 for a focus node), with the domains read from the
  // graph's domain index, which the boot fills for stubs too: no candidate
  // is paged in to be ordered.
  std::unordered_map<std::string, double> weight_of;
  for (const DomainFocus& focus : context->focus_domains) {
    const double weight = context->get_domain_weight(focus.domain);
    for (const std::string& id : graph->get_active_node_ids_in_domains({focus.domain})) {
      double& best = weight_of[id];
      best = std::max(best, weight);
    }
  }
  std::vector<std::pair<double, std::size_t>> scored;
  scored.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& id = candidates[i]->id;
    const auto found = weight_of.find(id);
    double relevance = found == weight_of.end() ? 0.0 : found->second;
    if (context->focus_node_ids.contains(id)) relevance = std::max(relevance, 0.8);
    scored.emplace_back(relevance, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<NodePtr> out;
  out.reserve(candidates.size());
  for (const auto& [relevance, index] : scored) out.push_back(candidates[index]);
  return out;
}

}  // namespace vorna::agents
