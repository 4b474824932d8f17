// The edge store of MemoryGraph: adding, reading, weighting and removing edges.

#include "vorna/core/graph.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "vorna/base/slices.h"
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
  // Interned before the checks: an id refused below is released by the
  // next reclaim like any id nobody holds.
  const std::uint32_t slot = _edge_names->intern(eid);
  if (_edges.contains_slot(slot)) throw InvalidValueError("Edge with ID " + eid + " already exists");
  const auto source = _nodes.present_slot(edge->source_node);
  if (!source) throw NotFoundError("Source node " + edge->source_node + " not found");
  const auto target = _nodes.present_slot(edge->target_node);
  if (!target) throw NotFoundError("Target node " + edge->target_node + " not found");

  _edges.insert(edge, slot, *source, *target);
  link_and_index_edge(slot);
  _edges.set_committed_weight(slot, edge->weight.current);
  _dirty_edges.insert_slot(slot);
  _added_edges.insert_slot(slot);
  _deleted_edges.erase_slot(slot);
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

void MemoryGraph::link_and_index_edge(std::uint32_t edge_slot) {
  _graph.add_link_slots(_edges.source_slot(edge_slot), _edges.target_slot(edge_slot), edge_slot);
  _index_edge_add(edge_slot);
}

void MemoryGraph::_index_edge_add(std::uint32_t edge_slot) {
  _edges_by_type[_edges.type(edge_slot)].insert_slot(edge_slot);
  const std::uint32_t source = _edges.source_slot(edge_slot);
  const std::uint32_t target = _edges.target_slot(edge_slot);
  _edges_by_node.add(source, edge_slot);
  if (target != source) _edges_by_node.add(target, edge_slot);
}

void MemoryGraph::_index_edge_remove(std::uint32_t edge_slot) {
  _edges_by_type[_edges.type(edge_slot)].erase_slot(edge_slot);
  _edges_by_node.remove(_edges.source_slot(edge_slot), edge_slot);
  _edges_by_node.remove(_edges.target_slot(edge_slot), edge_slot);
}

void MemoryGraph::_index_edge_retype(std::uint32_t edge_slot, RelationshipType new_type) {
  const RelationshipType old_type = _edges.type(edge_slot);
  if (old_type == new_type) return;
  _edges_by_type[old_type].erase_slot(edge_slot);
  _edges_by_type[new_type].insert_slot(edge_slot);
  _edges.set_type(edge_slot, new_type);
}

std::size_t MemoryGraph::_admit_stored_edges(std::vector<EdgeValues>& edges) {
  std::vector<std::vector<EdgeValues>> parts(1);
  parts.front().swap(edges);
  const std::size_t admitted = _admit_stored_edges(parts);
  edges.swap(parts.front());
  return admitted;
}

std::size_t MemoryGraph::_admit_stored_edges(std::vector<std::vector<EdgeValues>>& parts) {
  constexpr std::uint32_t ABSENT = 0xFFFFFFFFU;
  // Rows this many look their ends up on several threads, size the
  // per-node lists and fill them and the links on several threads.
  constexpr std::size_t LARGE = 4096;
  std::size_t count = 0;
  for (const auto& part : parts) count += part.size();
  const bool large = count >= LARGE;

  // The node slots of every row's ends, part after part (ABSENT for an end
  // not in the node map; a missing source leaves the target unread). The
  // look-ups only read the node map and its interner, and the writer waits
  // for them, so nothing changes either meanwhile. The encrypted node form
  // answers on this thread only.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends(count, {ABSENT, ABSENT});
  {
    // Where each part's rows start among all rows: the threads take slices
    // of all rows at once, across the parts' bounds.
    std::vector<std::size_t> starts;
    starts.reserve(parts.size() + 1);
    starts.push_back(0);
    for (const auto& part : parts) starts.push_back(starts.back() + part.size());
    auto resolve = [&](std::size_t begin, std::size_t end) {
      std::size_t p = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
      for (std::size_t at = begin; at < end; ++at) {
        while (at >= starts[p + 1]) ++p;
        const EdgeValues& row = parts[p][at - starts[p]];
        const auto source = _nodes.present_slot(row.source_node);
        if (!source) continue;
        const auto target = _nodes.present_slot(row.target_node);
        if (!target) continue;
        ends[at] = {*source, *target};
      }
    };
    if (large && !_nodes.encrypted()) {
      run_in_slices(count, default_slice_workers(), LARGE, "vorna-edge-ends", resolve);
    } else {
      resolve(0, count);
    }
  }

  // For a large batch, how many rows join each node slot: a bound on what
  // its edge list and links grow by (a held id or a repeated pair takes
  // less). Every end in the node map is a vertex already; each end the rows
  // reach gets its edge list here, so the threads below only fill lists
  // that exist.
  std::vector<std::uint32_t> joins;
  if (large) {
    joins.assign(_node_names->size(), 0);
    for (const auto& [source, target] : ends) {
      if (source == ABSENT) continue;
      ++joins[source];
      if (target != source) ++joins[target];
    }
    for (std::uint32_t slot = 0; slot < joins.size(); ++slot) {
      if (joins[slot] == 0) continue;
      _graph.add_vertex_slot(slot);
      _edges_by_node.make(slot);
    }
    _edge_names->reserve(count);
    // The rows of the slots the batch may take, made on several threads.
    _edges.make_rows(_edge_names->size() + count, default_slice_workers());
  }

  // The admitted edges of a large batch in admission order, with their
  // ends, for the per-node lists and links, which are filled after the loop.
  struct Admitted {
    std::uint32_t edge;
    std::uint32_t source;
    std::uint32_t target;
  };
  std::vector<Admitted> admitted_edges;
  if (large) admitted_edges.reserve(count);
  std::size_t admitted = 0;
  _edges.reserve(count);
  std::size_t offset = 0;
  for (std::vector<EdgeValues>& part : parts) {
    const std::size_t rows = part.size();
    // The rows' ids lie all over memory: the loop starts loading the table
    // bucket of a later row while it works on this one.
    constexpr std::size_t AHEAD = 8;
    for (std::size_t i = 0; i < rows; ++i) {
      if (large && i + AHEAD < rows && ends[offset + i + AHEAD].first != ABSENT) {
        _edge_names->prefetch(part[i + AHEAD].id);
        // The ends' reference counts, which the row's admission raises.
        _node_names->prefetch_ref(ends[offset + i + AHEAD].first);
        _node_names->prefetch_ref(ends[offset + i + AHEAD].second);
      }
      const auto [source, target] = ends[offset + i];
      if (source == ABSENT) continue;
      EdgeValues& values = part[i];
      const std::uint32_t slot = _edge_names->intern(values.id);
      if (_edges.contains_slot(slot)) continue;
      const double weight = values.weight.current;
      _edges.insert(std::move(values), slot, source, target);
      if (large) {
        _edges_by_type[_edges.type(slot)].insert_slot(slot);
        admitted_edges.push_back({slot, source, target});
      } else {
        link_and_index_edge(slot);
      }
      _edges.set_committed_weight(slot, weight);
      ++admitted;
    }
    offset += rows;
  }
  // What the rows keep after the loop (their ends' ids) is freed on a
  // thread per part: the parts were made on threads of their own.
  run_in_slices(parts.size(), large ? parts.size() : 1, 1, "vorna-edge-free", [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) parts[p] = {};
  });

  if (large && !admitted_edges.empty()) {
    // Each thread fills the edge lists and links of its own range of node
    // slots, taking the edges in admission order as the loop above would
    // have: every list and link ends as add_link_slots and the edge index
    // leave them. The threads touch only their own vertices and lists; the
    // references the links take are counted once they are joined.
    constexpr std::size_t NODES_PER_THREAD = 1024;
    std::mutex pending_mutex;
    std::vector<Adjacency::PendingLinks> pending;
    run_in_slices(joins.size(), default_slice_workers(), NODES_PER_THREAD, "vorna-edge-lists",
                  [&](std::size_t begin, std::size_t end) {
                    for (std::size_t slot = begin; slot < end; ++slot) {
                      if (joins[slot] == 0) continue;
                      const auto at = static_cast<std::uint32_t>(slot);
                      _edges_by_node.reserve(at, joins[slot]);
                      _graph.reserve_links(at, joins[slot]);
                    }
                    Adjacency::PendingLinks mine;
                    for (const Admitted& row : admitted_edges) {
                      if (row.source >= begin && row.source < end) {
                        _edges_by_node.add(row.source, row.edge);
                        _graph.link_end(row.source, row.target, row.edge, mine);
                      }
                      if (row.target != row.source && row.target >= begin && row.target < end) {
                        _edges_by_node.add(row.target, row.edge);
                        _graph.link_end(row.target, row.source, row.edge, mine);
                      }
                    }
                    const std::lock_guard lock(pending_mutex);
                    pending.push_back(std::move(mine));
                  });
    for (Adjacency::PendingLinks& part : pending) _graph.settle(part);
  }
  return admitted;
}

MemoryGraph::EdgePtr MemoryGraph::get_edge(std::string_view edge_id) const { return _edges.get(edge_id); }

std::vector<std::uint32_t> MemoryGraph::edge_slots_at(std::string_view node_id) const {
  auto slot = _node_names->find(node_id);
  if (!slot) return {};
  return _edges_by_node.at(*slot);
}

std::size_t MemoryGraph::edge_count_at(std::string_view node_id) const {
  auto slot = _node_names->find(node_id);
  return slot ? _edges_by_node.count(*slot) : 0;
}

std::vector<std::string> MemoryGraph::edge_ids_at(std::string_view node_id) const {
  std::vector<std::string> out;
  auto slot = _node_names->find(node_id);
  if (!slot) return out;
  const auto& list = _edges_by_node.at(*slot);
  out.reserve(list.size());
  for (std::uint32_t edge_slot : list) out.emplace_back(_edges.id(edge_slot));
  return out;
}

namespace {

// The first slot of the smaller sorted list that the other holds too.
std::optional<std::uint32_t> first_common_slot(const std::vector<std::uint32_t>& a,
                                               const std::vector<std::uint32_t>& b) {
  const auto& smaller = a.size() <= b.size() ? a : b;
  const auto& larger = &smaller == &a ? b : a;
  for (std::uint32_t slot : smaller) {
    if (std::binary_search(larger.begin(), larger.end(), slot)) return slot;
  }
  return std::nullopt;
}

}  // namespace

MemoryGraph::EdgePtr MemoryGraph::get_edge_between(std::string_view node_a_id, std::string_view node_b_id) const {
  if (node_a_id == node_b_id) return nullptr;
  auto a = _node_names->find(node_a_id);
  auto b = _node_names->find(node_b_id);
  if (!a || !b) return nullptr;
  auto common = first_common_slot(_edges_by_node.at(*a), _edges_by_node.at(*b));
  return common ? _edges.get(*common) : nullptr;
}

void MemoryGraph::update_edge(const EdgePtr& edge, bool blob_changed, bool emit_events) {
  if (!edge) throw InvalidValueError("edge must not be null");
  const std::string eid = edge->id;
  const auto slot = _edges.slot_of(eid);
  if (!slot) throw NotFoundError("Edge " + eid + " not found");
  const double old_weight = _edges.committed_weight(*slot);
  _index_edge_retype(*slot, edge->relationship.type);
  _edges.replace_record(*slot, edge);
  _edges.set_committed_weight(*slot, edge->weight.current);
  _dirty_edges.insert_slot(*slot);
  if (blob_changed) _blob_changed_edges.insert(eid);
  if (!emit_events || !_event_bus) return;

  Json updated = Json::object();
  updated["edge_id"] = eid;
  updated["source_node"] = edge->source_node;
  updated["target_node"] = edge->target_node;
  updated["weight"] = edge->weight.current;
  _emit_event(events::EventType::EDGE_UPDATED, std::move(updated));
  const double new_weight = edge->weight.current;
  if (new_weight != old_weight) {
    Json data = Json::object();
    data["edge_id"] = eid;
    data["old_weight"] = old_weight;
    data["new_weight"] = new_weight;
    _emit_event(new_weight > old_weight ? events::EventType::EDGE_STRENGTHENED : events::EventType::EDGE_DECAYED,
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
  const auto slot = _edges.slot_of(eid);
  if (!slot) return nullptr;
  EdgePtr edge = _edges.get(*slot);
  const std::uint32_t source = _edges.source_slot(*slot);
  const std::uint32_t target = _edges.target_slot(*slot);
  _index_edge_remove(*slot);
  _edges.drop(*slot);
  if (_graph.remove_link_slots(source, target)) {
    if (source != target) {
      // A parallel edge between the same pair keeps the pair linked.
      if (auto other = first_common_slot(_edges_by_node.at(source), _edges_by_node.at(target))) {
        _graph.add_link_slots(_edges.source_slot(*other), _edges.target_slot(*other), *other);
      }
    } else {
      // A second self-loop of the same node keeps the self-link.
      for (std::uint32_t other : _edges_by_node.at(source)) {
        if (_edges.source_slot(other) == _edges.target_slot(other)) {
          _graph.add_link_slots(source, source, other);
          break;
        }
      }
    }
  }
  remove_edge_from_sets(eid);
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
  auto slot = _node_names->find(node_id);
  if (!slot) return out;
  const auto& list = _edges_by_node.at(*slot);
  out.reserve(list.size());
  for (std::uint32_t edge_slot : list) out.push_back(_edges.get(edge_slot));
  return out;
}

}  // namespace vorna::core
