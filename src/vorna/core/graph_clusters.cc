// The cluster registry: clusters, the boundaries between them, node
// membership, the lazy walk and the connected components of the adjacency.

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"

namespace vorna::core {

// Clusters and the boundaries between them are held in maps, while a node's membership is kept in
// three places that assignment updates together: the node's own cluster_id, the cluster's children
// and the _node_to_cluster map. Adding, updating and assigning mark the touched ids dirty. Each
// registration also bumps a counter, which a lazy walk compares, along with the registry size, to
// throw rather than go on over a changed registry. The connected components at the end do not use
// the registry: they are computed afresh from the graph's links with a union-find.
void ClusterWalk::check() const {
  if (*_additions != _expected_additions || _clusters->size() != _expected_size) {
    throw ClusterRegistryChangedError("cluster registry changed during iteration");
  }
}

void MemoryGraph::add_cluster(const ClusterPtr& cluster) {
  if (_clusters.contains(cluster->id)) {
    throw InvalidValueError("Cluster with ID " + cluster->id + " already exists");
  }
  _clusters.insert_or_assign(cluster->id, cluster);
  // Size alone would miss one cluster removed and another added, which leaves it equal; the grown
  // counter still makes a walk in progress throw at its next check.
  ++_cluster_additions;
  _dirty_clusters.insert(cluster->id);
  // An id that was deleted and is now registered again must leave the deleted set, or it would be
  // marked both dirty and deleted.
  _deleted_clusters.erase(cluster->id);
}

ClusterPtr MemoryGraph::get_cluster(std::string_view cluster_id) const {
  const ClusterPtr* cluster = _clusters.get(cluster_id);
  return cluster == nullptr ? nullptr : *cluster;
}

// Swaps the pointer under an id that is already registered. Neither the size nor the addition
// counter moves, so a walk in progress carries on.
void MemoryGraph::update_cluster(const ClusterPtr& cluster) {
  ClusterPtr* stored = _clusters.get(cluster->id);
  if (stored == nullptr) throw NotFoundError("Cluster " + cluster->id + " not found");
  *stored = cluster;
  _dirty_clusters.insert(cluster->id);
}

bool MemoryGraph::has_cluster(std::string_view cluster_id) const { return _clusters.contains(cluster_id); }

std::vector<ClusterPtr> MemoryGraph::list_clusters() const { return _clusters.values(); }

// Both ids are looked up before anything changes, so an unknown one throws with membership intact.
// With update_cluster_stats false the membership still moves, but node_count stays as it was on
// both clusters.
void MemoryGraph::assign_node_to_cluster(std::string_view node_id, std::string_view cluster_id,
                                         bool update_cluster_stats) {
  if (!_nodes.contains(node_id)) throw NotFoundError("Node " + std::string(node_id) + " not found");
  ClusterPtr* target = _clusters.get(cluster_id);
  if (target == nullptr) throw NotFoundError("Cluster " + std::string(cluster_id) + " not found");

  // A stub is paged in first: the store writes nothing for a stub, so a
  // change made to one would be lost at the next restart.
  if (NodePtr held = _nodes.get_raw(node_id); held && is_stub(*held)) _ensure_materialized(node_id);
  // The held record itself (a sealed node's copy would not keep the field).
  NodePtr node = _nodes.get_raw(node_id);
  if (is_stub(*node)) {
    throw InvalidValueError("Node " + std::string(node_id) + " cannot be read from storage; not assigned to a cluster");
  }
  // Own copies, because a caller's view may point into the cluster_id field that is overwritten
  // below.
  const std::string id(node_id);
  const std::string new_cluster(cluster_id);
  // Assigning a node to the cluster it is already in runs both halves: a node_count of 5 drops to
  // 4 here and returns to 5 below. An old cluster that is no longer registered is skipped.
  if (node->cluster_id && !node->cluster_id->empty()) {
    const std::string old_id = *node->cluster_id;
    if (ClusterPtr* old_cluster = _clusters.get(old_id)) {
      (*old_cluster)->remove_child(id);
      if (update_cluster_stats) (*old_cluster)->node_count = std::max<std::int64_t>(0, (*old_cluster)->node_count - 1);
      _dirty_clusters.insert(old_id);
    }
  }
  node->cluster_id = new_cluster;
  (*target)->add_child(id);
  _node_to_cluster.insert_or_assign(id, new_cluster);
  if (update_cluster_stats) (*target)->node_count += 1;
  _dirty_nodes.insert(id);
  _blob_changed_nodes.insert(id);
  _dirty_clusters.insert(new_cluster);
}

// The map is asked first and the node's own field only when the map has no entry or an empty one.
// A mapped id that is not registered gives null without trying the field.
ClusterPtr MemoryGraph::get_cluster_for_node(std::string_view node_id) const {
  if (const std::string* mapped = _node_to_cluster.get(node_id); mapped != nullptr && !mapped->empty()) {
    return get_cluster(*mapped);
  }
  NodePtr node = _nodes.get_raw(node_id);
  if (node && node->cluster_id && !node->cluster_id->empty()) return get_cluster(*node->cluster_id);
  return nullptr;
}

// An absent or empty cluster id means the gateways of the whole graph; an unknown one gives an
// empty list. Gateway ids without a held node are left out.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_gateway_nodes(std::optional<std::string_view> cluster_id) const {
  std::vector<NodePtr> nodes;
  if (cluster_id && !cluster_id->empty()) {
    const ClusterPtr* cluster = _clusters.get(*cluster_id);
    if (cluster == nullptr) return nodes;
    const std::vector<std::string> gateway_ids = (*cluster)->gateway_ids;
    for (const std::string& id : gateway_ids) {
      if (NodePtr node = _nodes.get(id)) nodes.push_back(std::move(node));
    }
    return nodes;
  }
  return nodes_of_bucket(_gateway_node_ids);
}

void MemoryGraph::add_cluster_boundary(const BoundaryPtr& boundary) {
  BoundaryKey key = boundary->get_boundary_key();
  if (_cluster_boundaries.contains(key)) {
    throw InvalidValueError("Boundary between " + key.first + " and " + key.second + " already exists");
  }
  _cluster_boundaries.insert_or_assign(std::move(key), boundary);
}

MemoryGraph::BoundaryPtr MemoryGraph::get_cluster_boundary(std::string_view cluster_a,
                                                           std::string_view cluster_b) const {
  // The smaller id goes first, so (b, a) and (a, b) both look up (a, b). This has to match the
  // order of get_boundary_key, under which boundaries are filed.
  BoundaryKey key = cluster_a <= cluster_b ? BoundaryKey(cluster_a, cluster_b) : BoundaryKey(cluster_b, cluster_a);
  const BoundaryPtr* boundary = _cluster_boundaries.get(key);
  return boundary == nullptr ? nullptr : *boundary;
}

std::vector<MemoryGraph::BoundaryPtr> MemoryGraph::list_cluster_boundaries() const {
  return _cluster_boundaries.values();
}

// The walk refers to the live registry and counter, unlike the list from list_clusters, so it must
// not outlive the graph.
ClusterWalk MemoryGraph::all_clusters() const { return ClusterWalk(_clusters, _cluster_additions); }

std::vector<std::unordered_set<std::string>> MemoryGraph::get_clusters() const {
  // Components are computed from copies of the vertices and links taken in
  // one step, so nothing the computation reads can change under it.
  const std::vector<std::string> vertices = _graph.vertices();
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(vertices.size());
  for (std::size_t i = 0; i < vertices.size(); ++i) position.emplace(vertices[i], i);

  std::vector<std::size_t> parent(vertices.size());
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t v) {
    while (parent[v] != v) {
      // Each step points a vertex at its grandparent, which shortens later searches: with the
      // chain 3, 2, 1, 0, find(3) leaves 3 pointing at 1 and returns 0.
      parent[v] = parent[parent[v]];
      v = parent[v];
    }
    return v;
  };
  _graph.for_each_link([&](const std::string& a, const std::string& b, const std::string&) {
    auto ia = position.find(a);
    auto ib = position.find(b);
    if (ia == position.end() || ib == position.end()) return;
    std::size_t ra = find(ia->second);
    std::size_t rb = find(ib->second);
    if (ra == rb) return;
    // The root with the earlier vertex leads, so components come out in
    // the order of their first vertex.
    if (rb < ra) std::swap(ra, rb);
    // A root is thus the lowest index of its component. For vertices a, b, c, d with links c-b and
    // then a-c, c goes under b and b under a, giving {a, b, c} and {d}.
    parent[rb] = ra;
  });

  std::vector<std::unordered_set<std::string>> components;
  std::unordered_map<std::size_t, std::size_t> component_of_root;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    const std::size_t root = find(i);
    // The current size is the index the next component will get, so a new root claims it and a
    // known root keeps its own. A vertex without links ends up alone in a component.
    auto [it, inserted] = component_of_root.try_emplace(root, components.size());
    if (inserted) components.emplace_back();
    components[it->second].insert(vertices[i]);
  }
  return components;
}

}  // namespace vorna::core
