// Pattern-cluster extraction: a memory of its own for each group of at
// least three similar, confident memories.

#include <algorithm>
#include <unordered_set>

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

// Sets both how many nodes the candidate scan reads under one hold of the graph mutex and how many
// anchors pass between two looks at the stop event.
constexpr std::size_t STOP_POLL = 500;
// Counted in code points, not bytes, so the cut cannot split a multi-byte UTF-8 character.
constexpr std::size_t SNIPPET_CODE_POINTS = 120;
constexpr std::size_t QUOTED_PATTERNS = 5;
// Written into a cluster's domain and read back by the candidate scan, which is what keeps
// clusters from being clustered again. With another word here, clusters that carry the old one
// would pass that filter.
constexpr std::string_view PATTERN_DOMAIN = "pattern_cluster";
constexpr std::string_view PROVENANCE_SUFFIX = "\nprovenance: pattern_cluster:v1.0.0";

bool has_text(const std::vector<std::string>& items, std::string_view text) {
  return std::find(items.begin(), items.end(), text) != items.end();
}

}  // namespace

// The list must hold at least one node, since the session id comes from its front. Text, node and
// edges are made under one hold of the graph mutex; counters, event and log line follow after its
// release, and only for a node the graph accepted.
void ConsolidationAgent::_create_pattern_cluster(const std::vector<NodePtr>& source_nodes) {
  NodePtr node;
  double confidence = 0.0;
  {
    std::lock_guard guard(graph->access_mutex());
    std::string text = "[Pattern cluster from " + std::to_string(source_nodes.size()) + " similar nodes]\n";
    // Only the first five members are quoted, while the heading gives the full count: eight
    // members give "from 8 similar nodes" and Patterns 1 to 5.
    for (std::size_t k = 0; k < source_nodes.size() && k < QUOTED_PATTERNS; ++k) {
      // The content as the node map holds it: a sealed node shows its
      // placeholder, nothing is opened.
      const NodePtr held = graph->node_map().get_raw(source_nodes[k]->id);
      const std::u32string points = utf8_decode(held ? held->content : source_nodes[k]->content);
      std::string snippet = utf8_encode(std::u32string_view(points).substr(0, SNIPPET_CODE_POINTS));
      std::replace(snippet.begin(), snippet.end(), '\n', ' ');
      text += "\n  Pattern " + std::to_string(k + 1) + ": " + snippet;
    }
    for (const NodePtr& source : source_nodes) confidence += source->epistemic.confidence;
    // The plain mean of the members: 0.8, 0.9 and 1.0 give 0.9.
    confidence = source_nodes.empty() ? 0.9 : confidence / static_cast<double>(source_nodes.size());

    // Through the installed node class, so a host's own record type is kept.
    node = core::get_node_class().create(Json{{"content", text}});
    node->memory_kind = core::MemoryKind::SEMANTIC;
    node->state = core::NodeState::ACTIVE;
    node->epistemic = core::EpistemicMetadata{};
    node->epistemic.classification = core::EpistemicClassification::ASSUMPTION;
    node->epistemic.confidence = confidence;
    node->epistemic.source = core::SourceType::SYSTEM_INFERRED;
    node->context = core::ContextMetadata{};
    // The extraction puts the anchor first in the group, so the cluster takes the anchor's
    // session.
    node->context.session_id = source_nodes.front()->context.session_id;
    node->context.domain = {std::string(PATTERN_DOMAIN)};
    node->context.entities = {std::string(PATTERN_DOMAIN)};
    node->provenance.origin_type = core::OriginType::SYSTEM_DERIVED;
    // The suffix is added after creation but before add_node, so the graph receives the content
    // with its provenance line.
    node->content = text + std::string(PROVENANCE_SUFFIX);
    // A rejected node leaves both counters as they were, so it uses up none of the session's
    // allowance, and no event goes out.
    if (!graph->add_node(node)) {
      logger()->debug("Pattern cluster extraction: node rejected by dedup");
      return;
    }
    for (const NodePtr& source : source_nodes) {
      // Caught for each edge on its own: one failed link is logged, the remaining sources are
      // still linked and the cluster stays.
      try {
        core::RelationshipMetadata relationship;
        relationship.type = core::RelationshipType::DERIVES_FROM;
        core::WeightMetadata weight;
        weight.current = 0.9;
        weight.initial = 0.9;
        weight.structural = 0.9;
        graph->add_edge(std::make_shared<core::MemoryEdge>(node->id, source->id, relationship, weight));
      } catch (const std::exception& error) {
        logger()->warn("{}", "Pattern cluster extraction: failed to link cluster to source " + source->id.substr(0, 8) +
                                 ": " + error.what());
      }
    }
  }
  _pattern_clusters_extracted.fetch_add(1, std::memory_order_relaxed);
  _pattern_clusters_this_session.fetch_add(1, std::memory_order_relaxed);
  Json data = Json::object();
  data["agent_name"] = name;
  data["node_id"] = node->id;
  // Promotions of assumptions emit the same event type without this field, so a listener can tell
  // the two apart by it.
  data["extraction_type"] = PATTERN_DOMAIN;
  data["source_count"] = source_nodes.size();
  data["confidence"] = confidence;
  emit(events::create_event(events::EventType::NODE_PROMOTED, std::move(data), name));
  logger()->info("Pattern cluster extracted: {} from {} similar nodes (confidence={:.2f}, semantic, no spec)",
                 node->id.substr(0, 8), source_nodes.size(), confidence);
}

// Greedy grouping in one pass: collect eligible nodes in chunks, then let each unused candidate in
// turn be an anchor and gather the later ones similar to it. A stop request or a full session ends
// the pass; clusters already made stay.
void ConsolidationAgent::_pattern_cluster_extraction() {
  const auto session_full = [this] {
    return _pattern_clusters_this_session.load(std::memory_order_relaxed) >= PATTERN_CLUSTER_MAX_PER_SESSION;
  };
  if (session_full()) return;
  std::vector<std::string> ids;
  {
    std::lock_guard guard(graph->access_mutex());
    // A snapshot of ids only. The mutex is released before the scan, so a node may be gone by its
    // turn, hence the null check below.
    ids = graph->node_ids();
  }
  // What the node map holds: a stub carries no embedding, so it waits
  // until it is paged in.
  std::vector<NodePtr> candidates;
  // 1200 ids are read as 0-499, 500-999 and 1000-1199, with the mutex released between chunks so
  // other threads can get in.
  for (std::size_t start = 0; start < ids.size(); start += STOP_POLL) {
    if (_stop_event.is_set()) {
      logger()->info("Pattern-cluster candidate scan interrupted by shutdown (scanned {} nodes)", start);
      return;
    }
    const std::size_t end = std::min(ids.size(), start + STOP_POLL);
    std::lock_guard guard(graph->access_mutex());
    for (std::size_t i = start; i < end; ++i) {
      const NodePtr node = graph->get_node_thin(ids[i]);
      if (!node || node->state != core::NodeState::ACTIVE) continue;
      if (_pattern_clustered_ids.contains(node->id)) continue;
      if (!node->content_embedding) continue;
      if (node->epistemic.confidence < PATTERN_CLUSTER_MIN_CONFIDENCE) continue;
      if (_consolidation_immune_reason(*node)) continue;
      if (node->memory_kind == core::MemoryKind::PROCEDURAL) continue;
      if (has_text(node->context.domain, PATTERN_DOMAIN)) continue;
      candidates.push_back(node);
    }
  }
  if (static_cast<std::int64_t>(candidates.size()) < PATTERN_CLUSTER_MIN_FREQUENCY) return;

  std::unordered_set<std::string> used;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i % STOP_POLL == 0 && _stop_event.is_set()) {
      logger()->info("Pattern-cluster outer loop interrupted by shutdown (anchor {}/{})", i, candidates.size());
      return;
    }
    const NodePtr& anchor = candidates[i];
    if (used.contains(anchor->id)) continue;
    // Checked again for each anchor, because every cluster created below raises the count.
    if (session_full()) return;
    std::vector<NodePtr> group{anchor};
    {
      std::lock_guard guard(graph->access_mutex());
      for (std::size_t j = i + 1; j < candidates.size(); ++j) {
        if (used.contains(candidates[j]->id)) continue;
        // Members are compared with the anchor only. If B and C each resemble A, all three form a
        // group even when B and C are less alike.
        if (_calculate_similarity(*anchor, *candidates[j]) >= PATTERN_CLUSTER_SIMILARITY) group.push_back(candidates[j]);
      }
    }
    // The anchor counts towards the minimum. Members of a group that is too small stay unmarked,
    // so later ones can still be an anchor or join another group.
    if (static_cast<std::int64_t>(group.size()) < PATTERN_CLUSTER_MIN_FREQUENCY) continue;
    _create_pattern_cluster(group);
    // Marked even when the graph rejected the cluster, so the same group is not tried again. The
    // local set serves this pass; the member set outlives the call and filters later scans.
    for (const NodePtr& member : group) {
      used.insert(member->id);
      _pattern_clustered_ids.insert(member->id);
    }
  }
}

}  // namespace vorna::agents
