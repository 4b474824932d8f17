// The deduplication sweep: after-the-fact removal of ACTIVE memories that
// hold the same content, keeping the best-connected copy of each group.

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"

namespace vorna::core {

namespace {

// Groups beyond this many are counted and acted on but not detailed.
constexpr std::size_t MAX_DEDUP_DETAILS = 50;
constexpr std::size_t DEDUP_PREVIEW_CHARS = 80;
constexpr double DEFAULT_DEDUP_TRUST = 0.5;

// The trust of a copy: a host node class's `trust_score` (a number, or a
// record with a numeric "score"), else 0.5. Throws InvalidValueError for
// a trust value that is not a number.
double dedup_trust(const MemoryNode& node) {
  const std::optional<Json> trust = node.get_field("trust_score");
  if (!trust) return DEFAULT_DEDUP_TRUST;
  const Json* value = &*trust;
  if (value->is_object()) {
    if (auto score = value->find("score"); score != value->end()) value = &*score;
  }
  if (!value->is_number()) {
    throw InvalidValueError("trust_score of node " + node.id + " is not a number");
  }
  return value->get<double>();
}

}  // namespace

Json MemoryGraph::deduplicate_sweep(bool dry_run) {
  // Collect: fingerprint -> ids in the order met. The walk ends before
  // anything changes.
  OrderedMap<std::string, std::vector<std::string>> fp_groups;
  for (const std::string& id : _nodes_by_state[NodeState::ACTIVE].to_vector()) {
    NodePtr node = _nodes.get(id);
    if (!node) continue;
    const std::string stripped = py_strip(node->content);
    if (is_unreadable(stripped) || utf8_length(stripped) < MIN_FINGERPRINT_CHARS) continue;
    fp_groups[_content_fingerprint(stripped)].push_back(id);
  }

  Json details = Json::array();
  std::int64_t groups_found = 0;
  std::int64_t would_retract = 0;
  std::int64_t total_retracted = 0;
  for (const auto& [fingerprint, ids] : fp_groups) {
    if (ids.size() < 2) continue;
    ++groups_found;

    // (edge count, trust, id); the stable sort keeps the collection order
    // among copies equal in both.
    std::vector<std::tuple<std::int64_t, double, std::string>> scored;
    for (const std::string& id : ids) {
      NodePtr node = _nodes.get(id);
      if (!node) continue;
      const auto edge_count = static_cast<std::int64_t>(edge_count_at(id));
      scored.emplace_back(edge_count, dedup_trust(*node), id);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
    });
    if (scored.empty()) continue;
    const std::string keep_id = std::get<2>(scored.front());
    std::vector<std::string> retract_ids;
    for (std::size_t i = 1; i < scored.size(); ++i) retract_ids.push_back(std::get<2>(scored[i]));

    Json retracted = Json::array();
    for (const std::string& id : retract_ids) retracted.push_back(short_id(id));
    would_retract += static_cast<std::int64_t>(retract_ids.size());
    if (details.size() < MAX_DEDUP_DETAILS) {
      NodePtr kept = _nodes.get(keep_id);
      Json detail = Json::object();
      detail["content_preview"] = kept ? utf8_cut(kept->content, DEDUP_PREVIEW_CHARS) : std::string();
      detail["copies"] = static_cast<std::int64_t>(scored.size());
      detail["kept"] = short_id(keep_id);
      detail["retracted"] = std::move(retracted);
      details.push_back(std::move(detail));
    }

    if (dry_run) continue;
    for (const std::string& id : retract_ids) {
      if (!_nodes.contains(id)) continue;
      // A stub is paged in before it is changed: a stored stub is written
      // without its body, so the retraction alone would be lost.
      NodePtr copy = _ensure_materialized(id);
      if (!copy) continue;
      copy->retract();
      update_node(copy);
      ++total_retracted;
    }
    // The retracted copies left the fingerprint's holders. When none is
    // left filed under it (the kept copy a stub the completion has not
    // filed yet), the kept copy is indexed again, so later writes of the
    // same content are still refused.
    if (!_content_fingerprints.contains(fingerprint) && _nodes.contains(keep_id)) {
      _index_node_full_remove(keep_id);
      _index_node_add(_nodes.get_raw(keep_id));
    }
  }

  Json result = Json::object();
  result["groups_found"] = groups_found;
  result["nodes_retracted"] = dry_run ? 0 : total_retracted;
  result["would_retract"] = would_retract;
  result["dry_run"] = dry_run;
  result["details"] = std::move(details);
  return result;
}

}  // namespace vorna::core
