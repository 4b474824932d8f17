// Node update, state transition and removal of MemoryGraph.

#include "vorna/core/graph.h"

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {

// The announcing form of _commit_node(). Only the NODE_UPDATED event depends on that flag; a
// commit without it still emits events for a changed state or classification.
void MemoryGraph::update_node(const NodePtr& node, bool blob_changed, bool content_rewritten) {
  _commit_node(node, blob_changed, content_rewritten, /*announce=*/true);
}

// Finds what changed by comparing the node with the snapshots, not with the record in _nodes.
// Callers may edit the shared node in place, as transition_node_state() does, and then the held
// record already shows the new values. All checks come before the first write, so a rejected node
// leaves the indexes and change sets as they were.
void MemoryGraph::_commit_node(const NodePtr& node, bool blob_changed, bool content_rewritten, bool announce) {
  if (!node) throw InvalidValueError("node must not be null");
  const std::string nid = node->id;
  if (!_nodes.contains(nid)) throw NotFoundError("Node " + nid + " not found");
  _require_valid_text(*node);
  // The store writes nothing for a stub: a change to one could not be saved.
  if (is_stub(*node)) {
    throw InvalidValueError("Node " + nid + " is not materialized; page it in (get_node) before changing it");
  }
  // A content rewrite always counts as a blob change, whatever the caller passed for blob_changed.
  // The version is raised on the caller's own object, from 3 to 4 for example.
  if (content_rewritten) {
    node->ownership.version += 1;
    blob_changed = true;
  }
  // Copied out now because the snapshots are overwritten below. An id without a snapshot leaves
  // the old value empty, and then no state or classification change is reported.
  std::optional<NodeState> old_state;
  if (const NodeState* held = _node_state_snapshot.find(nid)) old_state = *held;
  std::optional<EpistemicClassification> old_classification;
  if (const EpistemicClassification* held = _node_classification_snapshot.find(nid)) old_classification = *held;

  // Removal goes by id alone, since the node may already carry its new values; it must run before
  // the add, which files the node under those values.
  _index_node_full_remove(nid);
  _index_node_add(node);
  _nodes.set(nid, node);
  if (!is_stub(*node)) _hot_cache.put(node);
  _node_state_snapshot.insert_or_assign(nid, node->state);
  _node_classification_snapshot.insert_or_assign(nid, node->epistemic.classification);

  // Runs only on the step into HISTORICAL, so later updates of a retired node are not counted
  // again. A missing old state counts as such a step. Both findings are only recorded and logged;
  // the commit goes on.
  if (node->state == NodeState::HISTORICAL && old_state != NodeState::HISTORICAL) {
    const std::optional<std::string>& successor = node->superseded_by;
    if (successor && !successor->empty()) {
      if (!_nodes.contains(*successor)) {
        _supersession_contract.observe("dangling_supersessions", 1);
        _logger()->warn("supersession: {} retired pointing at absent successor {}", short_id(nid),
                        short_id(*successor));
      } else if (!_cascades_from(*successor, nid)) {
        _supersession_contract.observe("illegal_supersessions_written", 1);
        _logger()->error(
            "supersession: {} was RETIRED behind {}, which claims to derive from it by a method that does not "
            "carry its content (i-0116). This writer bypassed supersede().",
            short_id(nid), short_id(*successor));
      }
    }
  }

  _dirty_nodes.insert(nid);
  _stub_admission_dirty.erase(nid);
  if (blob_changed) _blob_changed_nodes.insert(nid);
  if (_change_tracker) _change_tracker->notify_updated(nid);
  if (_event_bus && announce) {
    Json data = Json::object();
    data["node_id"] = nid;
    data["content"] = _get_content_preview(nid, *node);
    _emit_event(events::EventType::NODE_UPDATED, std::move(data));
  }
  // Follows NODE_UPDATED, so a listener hears of the update first. The id enters the change set
  // even when no event bus is attached.
  if (old_state && node->state != *old_state) {
    _state_changed_nodes.insert(nid);
    if (_event_bus) {
      Json data = Json::object();
      data["node_id"] = nid;
      data["old_state"] = std::string(core::to_string(*old_state));
      data["new_state"] = std::string(core::to_string(node->state));
      _emit_event(events::EventType::NODE_STATE_CHANGED, std::move(data));
    }
  }
  const EpistemicClassification new_classification = node->epistemic.classification;
  if (old_classification && *old_classification != new_classification) {
    _classification_changed_nodes.insert(nid);
    if (_event_bus) {
      Json data = Json::object();
      data["node_id"] = nid;
      data["old_classification"] = std::string(core::to_string(*old_classification));
      data["new_classification"] = std::string(core::to_string(new_classification));
      _emit_event(events::EventType::CLASSIFICATION_CHANGED, std::move(data));
    }
  }
}

// Setting the state a node already has still marks it dirty and emits NODE_UPDATED, but no state
// change event.
MemoryGraph::NodePtr MemoryGraph::transition_node_state(std::string_view node_id, NodeState new_state) {
  NodePtr node = get_node_or_raise(node_id);
  node->state = new_state;
  update_node(node, /*blob_changed=*/false);
  return node;
}

// Takes the node out together with its edges and returns it, or returns null and changes nothing
// when the id is not held.
MemoryGraph::NodePtr MemoryGraph::remove_node(std::string_view node_id) {
  const std::string nid(node_id);
  NodePtr node = _nodes.pop(nid);
  if (!node) return nullptr;
  _hot_cache.invalidate(nid);
  _index_node_remove(node);
  _graph.remove_vertex(nid);

  const auto node_slot = _node_names->find(nid);
  // The slots are held in a local list because the loop drops the edges they stand for. A slot
  // whose edge is already gone is skipped, so no edge is announced twice.
  const std::vector<std::uint32_t> edge_slots = edge_slots_at(nid);
  for (std::uint32_t edge_slot : edge_slots) {
    if (!_edges.contains_slot(edge_slot)) continue;
    // The id is copied while the slot still holds the edge; the change sets and the event need it
    // after the drop.
    const std::string edge_id(_edges.id(edge_slot));
    _index_edge_remove(edge_slot);
    _edges.drop(edge_slot);
    remove_edge_from_sets(edge_id);
    if (_event_bus) {
      Json data = Json::object();
      data["edge_id"] = edge_id;
      _emit_event(events::EventType::EDGE_REMOVED, std::move(data));
    }
  }
  if (node_slot) _edges_by_node.drop(*node_slot);
  // Pending update and addition marks give way to a deletion mark, even for a node that was still
  // listed as added.
  _dirty_nodes.erase(nid);
  _stub_admission_dirty.erase(nid);
  _added_nodes.erase(nid);
  _deleted_nodes.insert(nid);
  if (_logging_removals) _removals_logged.push_back(nid);
  _node_state_snapshot.erase(nid);
  _node_classification_snapshot.erase(nid);
  // The id holds no record any more; a later node under it starts unknown.
  _materialized_ids.erase(nid);
  if (_change_tracker) _change_tracker->notify_removed(nid);
  // Comes after the EDGE_REMOVED events. The preview is built from the popped node, as _nodes no
  // longer has it.
  if (_event_bus) {
    Json data = Json::object();
    data["node_id"] = nid;
    data["content"] = _get_content_preview(nid, *node);
    _emit_event(events::EventType::NODE_REMOVED, std::move(data));
  }
  // Kept last, after the node's and edges' slots have been dropped and no slot is read here any
  // more.
  _release_unused_ids();
  return node;
}

}  // namespace vorna::core
