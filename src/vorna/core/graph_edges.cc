// The edge store of MemoryGraph: adding, reading, weighting and removing edges.

#include "vorna/core/graph.h"

#include "vorna/base/text.h"

namespace vorna::core {

void MemoryGraph::remove_edge_from_sets(const std::string& edge_id) {
  _dirty_edges.erase(edge_id);
  _added_edges.erase(edge_id);
  _blob_changed_edges.erase(edge_id);
  _deleted_edges.insert(edge_id);
}

void MemoryGraph::add_edge(const EdgePtr& edge, bool emit_created) {
  if (!edge) throw InvalidValueError("edge must not be null");
  const std::string& eid = edge->id;
  if (_edges.contains(eid)) throw InvalidValueError("Edge with ID " + eid + " already exists");
  if (!_nodes.contains(edge->source_node)) throw NotFoundError("Source node " + edge->source_node + " not found");
  if (!_nodes.contains(edge->target_node)) throw NotFoundError("Target node " + edge->target_node + " not found");

  _edges.insert_or_assign(eid, edge);
  _graph.add_link(edge->source_node, edge->target_node, eid);
  _edge_weight_snapshot.insert_or_assign(eid, edge->weight.current);
  _index_edge_add(*edge);
  _dirty_edges.insert(eid);
  _added_edges.insert(eid);
  _deleted_edges.erase(eid);
  if (!emit_created || !_event_bus) return;

  Json created = Json::object();
  created["edge_id"] = eid;
  created["source_node"] = edge->source_node;
  created["target_node"] = edge->target_node;
  created["relationship_type"] = std::string(core::to_string(edge->relationship.type));
  created["weight"] = edge->weight.current;
  _emit_event(events::EventType::EDGE_CREATED, std::move(created));

  if (edge->relationship.type == RelationshipType::CONTRADICTS) {
    // The description shows what a reader of the graph may see: the
    // preview, which never opens a sealed content.
    std::vector<std::string> parts;
    for (const std::string* end : {&edge->source_node, &edge->target_node}) {
      if (NodePtr node = get_node(*end)) parts.push_back(utf8_cut(_get_content_preview(*end, *node), 80));
    }
    std::string description;
    if (parts.empty()) {
      description = "unknown";
    } else {
      description = parts.front();
      for (std::size_t i = 1; i < parts.size(); ++i) description += " vs " + parts[i];
    }
    Json data = Json::object();
    data["edge_id"] = eid;
    data["node_ids"] = Json::array({edge->source_node, edge->target_node});
    data["source_node"] = edge->source_node;
    data["target_node"] = edge->target_node;
    data["description"] = description;
    _emit_event(events::EventType::CONTRADICTION_DETECTED, std::move(data));
  }
}

MemoryGraph::EdgePtr MemoryGraph::get_edge(std::string_view edge_id) const {
  const EdgePtr* edge = _edges.get(edge_id);
  return edge ? *edge : nullptr;
}

MemoryGraph::EdgePtr MemoryGraph::get_edge_between(std::string_view node_a_id, std::string_view node_b_id) const {
  if (node_a_id == node_b_id) return nullptr;
  auto a = _edges_by_node.find(node_a_id);
  auto b = _edges_by_node.find(node_b_id);
  if (a == _edges_by_node.end() || b == _edges_by_node.end() || a->second.empty() || b->second.empty()) {
    return nullptr;
  }
  const IdSet& smaller = a->second.size() <= b->second.size() ? a->second : b->second;
  const IdSet& larger = &smaller == &a->second ? b->second : a->second;
  for (auto it = smaller.begin(); it != smaller.end(); ++it) {
    if (!larger.contains_slot(it.slot())) continue;
    if (const EdgePtr* edge = _edges.get(*it)) return *edge;
  }
  return nullptr;
}

void MemoryGraph::update_edge(const EdgePtr& edge, bool blob_changed, bool emit_events) {
  if (!edge) throw InvalidValueError("edge must not be null");
  const std::string eid = edge->id;
  EdgePtr* stored = _edges.get(eid);
  if (!stored) throw NotFoundError("Edge " + eid + " not found");
  std::optional<double> old_weight;
  if (auto it = _edge_weight_snapshot.find(eid); it != _edge_weight_snapshot.end()) old_weight = it->second;
  _index_edge_update(**stored, *edge);
  *stored = edge;
  _edge_weight_snapshot.insert_or_assign(eid, edge->weight.current);
  _dirty_edges.insert(eid);
  if (blob_changed) _blob_changed_edges.insert(eid);
  if (!emit_events || !_event_bus) return;

  Json updated = Json::object();
  updated["edge_id"] = eid;
  updated["source_node"] = edge->source_node;
  updated["target_node"] = edge->target_node;
  updated["weight"] = edge->weight.current;
  _emit_event(events::EventType::EDGE_UPDATED, std::move(updated));
  const double new_weight = edge->weight.current;
  if (old_weight && new_weight != *old_weight) {
    Json data = Json::object();
    data["edge_id"] = eid;
    data["old_weight"] = *old_weight;
    data["new_weight"] = new_weight;
    _emit_event(new_weight > *old_weight ? events::EventType::EDGE_STRENGTHENED : events::EventType::EDGE_DECAYED,
                std::move(data));
  }
}

MemoryGraph::EdgePtr MemoryGraph::set_edge_weight(std::string_view edge_id, double new_weight) {
  EdgePtr edge = get_edge(edge_id);
  if (!edge) throw NotFoundError("Edge " + std::string(edge_id) + " not found");
  edge->weight.current = new_weight;
  edge->weight.peak = std::max(edge->weight.peak, new_weight);
  update_edge(edge);
  return edge;
}

MemoryGraph::EdgePtr MemoryGraph::remove_edge(std::string_view edge_id) {
  const std::string eid(edge_id);
  auto popped = _edges.pop(eid);
  if (!popped) return nullptr;
  EdgePtr edge = *popped;
  _index_edge_remove(*edge);
  if (_graph.remove_link(edge->source_node, edge->target_node)) {
    // A parallel edge between the same pair keeps the pair linked.
    if (EdgePtr other = edge->source_node == edge->target_node
                            ? nullptr
                            : get_edge_between(edge->source_node, edge->target_node)) {
      _graph.add_link(other->source_node, other->target_node, other->id);
    } else if (edge->source_node == edge->target_node) {
      // A second self-loop of the same node keeps the self-link.
      if (auto it = _edges_by_node.find(edge->source_node); it != _edges_by_node.end()) {
        for (const std::string& other_id : it->second) {
          const EdgePtr* other = _edges.get(other_id);
          if (other && (*other)->source_node == (*other)->target_node) {
            _graph.add_link(edge->source_node, edge->source_node, other_id);
            break;
          }
        }
      }
    }
  }
  remove_edge_from_sets(eid);
  _edge_weight_snapshot.erase(eid);
  if (_event_bus) {
    Json data = Json::object();
    data["edge_id"] = eid;
    data["source_node"] = edge->source_node;
    data["target_node"] = edge->target_node;
    _emit_event(events::EventType::EDGE_REMOVED, std::move(data));
  }
  _release_unused_ids();
  return edge;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_neighbors(std::string_view node_id) const {
  std::vector<NodePtr> out;
  for (const std::string& id : _graph.neighbors(node_id)) {
    if (NodePtr node = _nodes.get(id)) out.push_back(std::move(node));
  }
  return out;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_edges_for_node(std::string_view node_id) const {
  std::vector<EdgePtr> out;
  auto it = _edges_by_node.find(node_id);
  if (it == _edges_by_node.end()) return out;
  out.reserve(it->second.size());
  for (const std::string& edge_id : it->second) {
    if (const EdgePtr* edge = _edges.get(edge_id)) out.push_back(*edge);
  }
  return out;
}

}  // namespace vorna::core
