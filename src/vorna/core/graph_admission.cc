// Node admission of MemoryGraph: add_node and the duplicate-content refusal.

#include "vorna/core/graph.h"

#include <set>

#include "vorna/base/log.h"
#include "vorna/base/text.h"

namespace vorna::core {

namespace {

std::set<std::string> domain_set(const MemoryNode& node) {
  return {node.context.domain.begin(), node.context.domain.end()};
}

bool dedup_eligible(const std::string& stripped) {
  return !is_unreadable(stripped) && utf8_length(stripped) >= MemoryGraph::MIN_FINGERPRINT_CHARS;
}

}  // namespace

MemoryGraph::NodePtr MemoryGraph::duplicate_holder(const MemoryNode& node, const std::string& stripped) {
  const std::string* holder_id = _content_fingerprints.get(_content_fingerprint(stripped));
  if (!holder_id || !_nodes.contains(*holder_id)) return nullptr;
  const std::string id = *holder_id;  // paging may rewrite the fingerprint map
  NodePtr holder = _nodes.get(id);
  if (is_stub(*holder)) {
    if (NodePtr paged = _ensure_materialized(id)) holder = paged;
  }
  if (holder->state != NodeState::ACTIVE) return nullptr;
  if (domain_set(node) != domain_set(*holder)) return nullptr;
  return holder;
}

bool MemoryGraph::add_node(const NodePtr& node, bool skip_dedup, bool emit_created) {
  return admit_node(node, skip_dedup, emit_created, /*stamp_project=*/true);
}

bool MemoryGraph::admit_node(const NodePtr& node, bool skip_dedup, bool emit_created, bool stamp_project) {
  if (!node) throw InvalidValueError("node must not be null");
  _require_valid_text(*node);
  const std::string& nid = node->id;
  if (_nodes.contains(nid)) throw InvalidValueError("Node with ID " + nid + " already exists");

  const std::string stripped = py_strip(node->content);
  if (!skip_dedup && node->state == NodeState::ACTIVE && dedup_eligible(stripped)) {
    if (NodePtr holder = duplicate_holder(*node, stripped)) {
      // Ids only: the log is plain text beside an encrypted store, and even
      // a digest of the content would let a reader confirm a guess at it.
      _logger()->info("S866-DEDUP: Rejected duplicate content (new={}, existing={})", short_id(nid),
                      short_id(holder->id));
      return false;
    }
  }

  const bool materialized = !is_stub(*node);
  if (stamp_project && _client_project && materialized) node->provenance.source_project = _client_project;
  // One interning serves every slot-keyed structure below.
  const std::uint32_t slot = _node_names->intern(nid);
  _nodes.set(nid, node);
  _graph.add_vertex_slot(slot);
  if (materialized) _hot_cache.put(node);
  _node_state_snapshot.insert_or_assign_slot(slot, node->state);
  _node_classification_snapshot.insert_or_assign_slot(slot, node->epistemic.classification);
  _index_node_add(node, slot);
  _dirty_nodes.insert_slot(slot);
  if (materialized) {
    _added_nodes.insert_slot(slot);
    _stub_admission_dirty.erase_slot(slot);
  } else {
    _stub_admission_dirty.insert_slot(slot);
  }
  _deleted_nodes.erase_slot(slot);
  if (_change_tracker) _change_tracker->notify_created(nid);
  if (emit_created && _event_bus) {
    Json data = Json::object();
    data["node_id"] = nid;
    data["content"] = _get_content_preview(nid, *node);
    data["classification"] = std::string(core::to_string(node->epistemic.classification));
    data["memory_kind"] = std::string(core::to_string(node->memory_kind));
    _emit_event(events::EventType::NODE_CREATED, std::move(data));
  }
  return true;
}

MemoryGraph::NodePtr MemoryGraph::find_active_duplicate(const MemoryNode& node) {
  if (!utf8_valid(node.content)) return nullptr;
  const std::string stripped = py_strip(node.content);
  if (!dedup_eligible(stripped)) return nullptr;
  return duplicate_holder(node, stripped);
}

}  // namespace vorna::core
