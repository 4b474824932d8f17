// Erasure: forgetting a memory (and, with cascade, what was derived from
// it by content-carrying derivation), with crime evidence kept and the
// supersession links around each erased memory repaired.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"

namespace vorna::core {

bool ErasureResult::operator==(const ErasureResult& other) const {
  if (erased_node_ids != other.erased_node_ids || erased_edge_ids != other.erased_edge_ids ||
      blocked_node_ids != other.blocked_node_ids || restored_node_ids != other.restored_node_ids ||
      cleared_node_ids != other.cleared_node_ids || refused_node_ids != other.refused_node_ids ||
      content_previews.size() != other.content_previews.size()) {
    return false;
  }
  return std::equal(content_previews.begin(), content_previews.end(), other.content_previews.begin(),
                    [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; });
}

namespace {

std::string erasure_preview(const std::string& content) {
  if (utf8_length(content) > ERASURE_PREVIEW_CHARS) return utf8_cut(content, ERASURE_PREVIEW_CHARS) + "...";
  return content;
}

}  // namespace

bool MemoryGraph::_is_crime_evidence(const MemoryNode& node) {
  const auto& tags = node.data_type_tags;
  return std::find(tags.begin(), tags.end(), CRIME_EVIDENCE_TAG) != tags.end();
}

ErasureResult MemoryGraph::forget(std::string_view node_id, bool cascade, const StoredErasure& erase_stored) {
  ErasureResult result;
  if (!_nodes.contains(node_id)) return result;

  const std::vector<std::string> targets =
      cascade ? collect_cascade_targets(node_id) : std::vector<std::string>{std::string(node_id)};

  // The cached retrievable list may hold the records about to be erased.
  _retrievable_cache.reset();

  // Every target is examined before any is erased, so that the store can
  // refuse an erasure while the graph is still whole.
  std::vector<std::pair<std::string, NodePtr>> erasable;
  for (const std::string& nid : targets) {
    NodePtr node = _nodes.get(nid);
    if (!node) continue;
    // The preview and the tag test must see the stored content and tags. A
    // node whose record cannot be read is never erased unexamined.
    if (!node->_materialized) {
      try {
        if (NodePtr full = _ensure_materialized(nid)) node = full;
      } catch (const std::exception& error) {
        _logger()->warn("forget: node {} could not be paged in: {}", short_id(nid), error.what());
      }
      if (!node->_materialized) {
        result.unreadable_node_ids.push_back(nid);
        continue;
      }
    }

    result.content_previews.insert_or_assign(nid, erasure_preview(node->content));
    if (_is_crime_evidence(*node)) {
      result.blocked_node_ids.push_back(nid);
      continue;
    }
    erasable.emplace_back(nid, std::move(node));
  }

  // The supersession links around each target are repaired first, in memory,
  // so that the store takes the deletions and the repaired nodes as one
  // write. A refusal undoes the repairs: each is known by its kind and the
  // target it was made for.
  const std::unordered_set<std::string> also_erasing(targets.begin(), targets.end());
  struct Repair {
    std::string node_id;
    std::string erased_id;
    bool restored;  // retired behind the erased node, else pointing back at it
  };
  std::vector<Repair> repairs;
  for (auto& [nid, node] : erasable) {
    const std::size_t cleared_before = result.cleared_node_ids.size();
    for (std::string& restored : _repair_inbound_supersessions(nid, also_erasing, result.cleared_node_ids)) {
      repairs.push_back({restored, nid, true});
      result.restored_node_ids.push_back(std::move(restored));
    }
    for (std::string& cleared : _clear_outbound_supersedes(nid, also_erasing)) {
      result.cleared_node_ids.push_back(std::move(cleared));
    }
    for (std::size_t i = cleared_before; i < result.cleared_node_ids.size(); ++i) {
      repairs.push_back({result.cleared_node_ids[i], nid, false});
    }
  }

  if (erase_stored && !erasable.empty()) {
    std::vector<std::string> ids;
    ids.reserve(erasable.size());
    for (const auto& [nid, node] : erasable) ids.push_back(nid);
    std::vector<NodePtr> repaired;
    std::unordered_set<std::string> listed;
    for (const Repair& repair : repairs) {
      if (!listed.insert(repair.node_id).second) continue;
      if (NodePtr held = _nodes.get(repair.node_id)) repaired.push_back(std::move(held));
    }
    if (!erase_stored(ids, repaired)) {
      for (auto it = repairs.rbegin(); it != repairs.rend(); ++it) {
        NodePtr held = _nodes.get(it->node_id);
        if (!held) continue;
        if (it->restored) {
          held->state = NodeState::HISTORICAL;
          held->superseded_by = it->erased_id;
        } else {
          held->supersedes = it->erased_id;
        }
        update_node(held);
      }
      result.restored_node_ids.clear();
      result.cleared_node_ids.clear();
      result.refused_node_ids = std::move(ids);
      _retrievable_cache.reset();
      return result;
    }
  }

  for (auto& [nid, node] : erasable) {
    node->content_embedding.reset();
    for (std::string& edge_id : edge_ids_at(nid)) result.erased_edge_ids.push_back(std::move(edge_id));
    NodePtr removed = remove_node(nid);
    // No erased text stays reachable through a record someone still holds.
    for (const NodePtr& record : {node, removed}) {
      if (!record) continue;
      record->content.clear();
      record->content_embedding.reset();
    }
    result.erased_node_ids.push_back(nid);
  }

  _retrievable_cache.reset();
  return result;
}

std::vector<std::string> MemoryGraph::_repair_inbound_supersessions(const std::string& erased_id,
                                                                    const std::unordered_set<std::string>& also_erasing,
                                                                    std::vector<std::string>& cleared_ids) {
  std::vector<std::string> restored;

  // The store answers for what was saved; a supersession recorded in memory
  // and not saved yet is found in the node map.
  std::vector<std::string> predecessors = get_supersession_predecessors(erased_id);
  std::unordered_set<std::string> listed(predecessors.begin(), predecessors.end());
  for (std::string& id : _nodes_pointing_at(erased_id, /*successors=*/false)) {
    if (listed.insert(id).second) predecessors.push_back(std::move(id));
  }

  for (const std::string& pred_id : predecessors) {
    if (also_erasing.contains(pred_id) || !_nodes.contains(pred_id)) continue;
    // A stub is paged in before it is changed: a stored stub is written
    // without its body, so a change made to it alone would be lost.
    NodePtr pred = _ensure_materialized(pred_id);
    if (!pred) continue;
    if (pred->state != NodeState::HISTORICAL) continue;
    // A stored pointer may be stale: a node retired since behind another
    // successor keeps that retirement.
    if (!pred->superseded_by || *pred->superseded_by != erased_id) continue;
    pred->state = NodeState::ACTIVE;
    pred->superseded_by.reset();
    update_node(pred);
    restored.push_back(pred_id);
  }

  // The erased node's own successor drops its back pointer to it.
  NodePtr erased = _nodes.get(erased_id);
  if (erased && erased->superseded_by && !erased->superseded_by->empty()) {
    const std::string successor_id = *erased->superseded_by;
    if (!also_erasing.contains(successor_id) && _nodes.contains(successor_id)) {
      NodePtr successor = _ensure_materialized(successor_id);
      if (successor && successor->supersedes && *successor->supersedes == erased_id) {
        successor->supersedes.reset();
        update_node(successor);
        cleared_ids.push_back(successor_id);
      }
    }
  }
  return restored;
}

std::vector<std::string> MemoryGraph::_clear_outbound_supersedes(const std::string& erased_id,
                                                                 const std::unordered_set<std::string>& also_erasing) {
  std::vector<std::string> cleared;
  for (const std::string& holder_id : get_supersession_successors(erased_id)) {
    if (also_erasing.contains(holder_id) || holder_id == erased_id) continue;
    if (!_nodes.contains(holder_id)) continue;
    NodePtr holder = _ensure_materialized(holder_id);
    if (!holder || !holder->supersedes || *holder->supersedes != erased_id) continue;
    holder->supersedes.reset();
    update_node(holder);
    cleared.push_back(holder_id);
    _logger()->info("erasure: cleared {}.supersedes -> {} (target erased)", short_id(holder_id),
                    short_id(erased_id));
  }
  return cleared;
}

}  // namespace vorna::core
