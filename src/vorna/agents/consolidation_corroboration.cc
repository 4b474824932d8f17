// Corroboration detection: supporting edges between memories that say
// nearly the same thing an hour or more apart.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "vorna/agents/consolidation_agent.h"
#include "vorna/base/log.h"
#include "vorna/core/edge.h"
#include "vorna/core/engine_node.h"
#include "vorna/core/graph.h"
#include "vorna/embeddings/matrix.h"

namespace vorna::agents {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = get_logger("vorna.events.consolidation_agent");
  return instance;
}

// What the pass needs of one candidate, copied under the graph mutex.
struct Candidate {
  std::string id;
  Timestamp created_at;
};

}  // namespace

void ConsolidationAgent::_detect_corroboration() {
  // This runs before the graph mutex is taken because it locks _merge_mutex itself; _perform_merge
  // takes _merge_mutex first and the graph mutex second, and the reverse order here could deadlock
  // against it.
  std::vector<NodePtr> nodes = _get_merge_candidates();
  {
    std::lock_guard guard(graph->access_mutex());
    nodes = _prioritize_by_workspace(_prioritize_by_attention(nodes));
  }
  if (nodes.size() < 2) return;
  const double upper = merge_threshold;
  const double floor = CORROBORATION_SIMILARITY_FLOOR;
  // The band is half open, [floor, upper): pairs at or above merge_threshold are left to merging.
  // When the floor reaches the threshold the band is empty, so the pass ends before the costly
  // product.
  if (floor >= upper) return;
  if (consolidation::_ram_breaker_trips("Corroboration")) return;
  // A negative maximum means no cap. The cut comes after both prioritisations, so it is the
  // lowest-ranked nodes that drop out.
  if (CORROBORATION_MAX_CANDIDATES >= 0 && nodes.size() > static_cast<std::size_t>(CORROBORATION_MAX_CANDIDATES)) {
    nodes.resize(static_cast<std::size_t>(CORROBORATION_MAX_CANDIDATES));
  }

  std::vector<Candidate> candidates;
  std::vector<std::vector<double>> vectors;
  candidates.reserve(nodes.size());
  vectors.reserve(nodes.size());
  {
    std::lock_guard guard(graph->access_mutex());
    for (const NodePtr& node : nodes) {
      // The mutex was released since the candidates were collected, so a vector may be gone by
      // now. Row k of the matrix must belong to candidate k, and the pass stops here rather than
      // continue without that row.
      if (!node->content_embedding) throw InvalidValueError("corroboration candidate " + node->id + " lost its embedding");
      candidates.push_back({node->id, node->temporal.created_at});
      vectors.emplace_back(node->content_embedding->begin(), node->content_embedding->end());
    }
  }
  nodes.clear();
  const embeddings::FloatMatrix matrix = embeddings::batch_pairwise_similarity(vectors);
  vectors.clear();

  const std::size_t n = candidates.size();
  const double min_separation = CORROBORATION_MIN_AGE_SEPARATION_S;
  std::int64_t emitted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (emitted >= MAX_CORROBORATION_PER_CYCLE) break;
    if (_stop_event.is_set()) {
      logger()->info("Corroboration loop interrupted by shutdown ({} edges emitted)", emitted);
      break;
    }
    const Candidate& anchor = candidates[i];
    // The mutex is held for one anchor at a time. Reading its edges and adding new ones under the
    // same hold keeps both sets true while the partners are tried, and other threads get a turn
    // between anchors.
    std::lock_guard guard(graph->access_mutex());
    std::unordered_set<std::string> contradicted;
    std::unordered_set<std::string> supported;
    for (const auto& edge : graph->get_edges_for_node(anchor.id)) {
      const std::string& other = edge->source_node == anchor.id ? edge->target_node : edge->source_node;
      if (edge->relationship.type == core::RelationshipType::CONTRADICTS) contradicted.insert(other);
      if (edge->relationship.type == core::RelationshipType::SUPPORTS) supported.insert(other);
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      if (emitted >= MAX_CORROBORATION_PER_CYCLE) break;
      const Candidate& partner = candidates[j];
      if (contradicted.contains(partner.id) || supported.contains(partner.id)) continue;
      // Cosine is mapped from [-1, 1] to [0, 1], the scale of both bounds: a cosine of 0.8 becomes
      // 0.9.
      const double similarity = (static_cast<double>(matrix.at(i, j)) + 1.0) / 2.0;
      if (similarity < floor || similarity >= upper) continue;
      if (std::abs(partner.created_at.seconds_since(anchor.created_at)) < min_separation) continue;
      // The edge runs from the older memory to the newer one; on equal times the anchor is the
      // source.
      const bool anchor_first = anchor.created_at <= partner.created_at;
      // A pair that fails to link is logged and passed over. It uses up none of the cycle's
      // budget, and the remaining partners are still tried.
      try {
        core::RelationshipMetadata relationship;
        relationship.type = core::RelationshipType::SUPPORTS;
        core::WeightMetadata weight;
        weight.current = similarity;
        weight.initial = similarity;
        weight.structural = similarity;
        auto edge = std::make_shared<core::MemoryEdge>(anchor_first ? anchor.id : partner.id,
                                                       anchor_first ? partner.id : anchor.id, relationship, weight);
        graph->add_edge(edge);
        supported.insert(partner.id);
        ++emitted;
        _corroboration_edges_emitted.fetch_add(1, std::memory_order_relaxed);
      } catch (const std::exception& error) {
        logger()->warn("Corroboration: failed to link {} <-> {}: {}", anchor.id.substr(0, 8), partner.id.substr(0, 8),
                       error.what());
      }
    }
  }
  if (emitted > 0) {
    logger()->info("Corroboration: emitted {} SUPPORTS edge(s) this cycle (band [{:.2f}, {:.2f}), {} candidates)",
                   emitted, floor, upper, n);
  }
}

}  // namespace vorna::agents
