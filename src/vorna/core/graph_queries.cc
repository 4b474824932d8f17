// Index-backed node and edge queries: lists straight from the graph's
// secondary indexes, without scanning the node map, reading storage or
// paging anything in.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vorna/core/graph.h"

namespace vorna::core {

namespace {

// The bucket of `key` in an enumeration-keyed index; NotFoundError for a
// value outside the enumeration.
template <class E>
const IdSet& enum_bucket(const EnumMap<E, IdSet>& index, E key) {
  // The cast to an unsigned type lets one bound check catch both ends: a negative value becomes a
  // huge position and fails it too. With a 64-bit size_t, -1 turns into the largest position, and
  // the cast back to long long prints it as -1 in the message. The result is a reference into the
  // index, not a copy.
  const auto position = static_cast<std::size_t>(key);
  if (position >= EnumMap<E, IdSet>::size()) {
    throw NotFoundError(fmt::format("{} is not a {}", static_cast<long long>(position), EnumTraits<E>::type_name));
  }
  return index[key];
}

std::vector<std::pair<std::string, std::int64_t>> non_empty_counts(const OrderedMap<std::string, IdSet>& index) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (const auto& [key, bucket] : index) {
    // A key whose bucket is empty is left out, so callers never see a zero count. The order is
    // that of the index.
    if (!bucket.empty()) counts.emplace_back(key, static_cast<std::int64_t>(bucket.size()));
  }
  return counts;
}

}  // namespace

// Turns ids into records for most of the node queries here. The bucket size is only an upper
// bound, since ids without a record are dropped, and the result keeps the bucket's order.
std::vector<MemoryGraph::NodePtr> MemoryGraph::nodes_of_bucket(const IdSet& bucket) const {
  std::vector<NodePtr> nodes;
  nodes.reserve(bucket.size());
  for (const std::string& id : bucket.to_vector()) {
    if (NodePtr node = _nodes.get(id)) nodes.push_back(std::move(node));
  }
  return nodes;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::nodes_of_spec_kind(std::string_view kind) const {
  // A kind with no bucket gives an empty list, whereas enum_bucket throws for a value outside its
  // enumeration.
  const IdSet* bucket = _nodes_by_spec_kind.get(kind);
  return bucket == nullptr ? std::vector<NodePtr>{} : nodes_of_bucket(*bucket);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_state(NodeState state) const {
  return nodes_of_bucket(enum_bucket(_nodes_by_state, state));
}

std::vector<std::pair<std::uint32_t, std::string>> MemoryGraph::state_ids_from(NodeState state, std::uint32_t from,
                                                                             std::size_t limit) const {
  std::vector<std::pair<std::uint32_t, std::string>> page;
  // The callback appends before it tests the limit, so without this return a limit of 0 would
  // still yield one entry.
  if (limit == 0) return page;
  const IdSet& bucket = enum_bucket(_nodes_by_state, state);
  bucket.for_each_slot_from(from, [&](std::uint32_t slot) {
    const IdText name = _node_names->name(slot);
    page.emplace_back(slot, name.str());
    // Returning false stops the walk. With a limit of 2, the first entry gives 1 < 2 and goes on,
    // and the second gives 2 < 2 and ends the page. Each entry carries its slot, which tells the
    // caller how far the page got.
    return page.size() < limit;
  });
  return page;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_classification(
    EpistemicClassification classification) const {
  return nodes_of_bucket(enum_bucket(_nodes_by_classification, classification));
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_active_nodes() const { return get_nodes_by_state(NodeState::ACTIVE); }

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_goal_nodes() const { return nodes_of_spec_kind("goal"); }

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_expectation_nodes() const {
  return nodes_of_spec_kind("expectation");
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_capability_nodes() const { return nodes_of_spec_kind("capability"); }

std::int64_t MemoryGraph::count_nodes_by_classification(EpistemicClassification classification) const {
  return static_cast<std::int64_t>(enum_bucket(_nodes_by_classification, classification).size());
}

// This is the size of the bucket, with no record looked up, so it can exceed the length of
// get_nodes_by_state, which drops ids without a record.
std::int64_t MemoryGraph::count_nodes_by_state(NodeState state) const {
  return static_cast<std::int64_t>(enum_bucket(_nodes_by_state, state).size());
}

std::int64_t MemoryGraph::count_unconsolidated_nodes() const {
  return static_cast<std::int64_t>(_unconsolidated_node_ids.size());
}

std::vector<std::pair<std::string, std::int64_t>> MemoryGraph::count_nodes_by_primary_domain() const {
  return non_empty_counts(_nodes_by_primary_domain);
}

// A node is returned if it is active, held and in at least one of the domains. The result is a
// set, so a node in two of the domains appears once. Unknown domains add nothing.
std::unordered_set<std::string> MemoryGraph::get_active_node_ids_in_domains(
    const std::unordered_set<std::string>& domains) const {
  std::unordered_set<std::string> result;
  if (domains.empty()) return result;
  const IdSet& active = _nodes_by_state[NodeState::ACTIVE];
  for (const std::string& domain : domains) {
    const IdSet* bucket = _nodes_by_any_domain.get(domain);
    if (bucket == nullptr || bucket->empty()) continue;
    // to_vector gives a list of its own, so moving strings out of it leaves the index intact.
    for (std::string& id : bucket->to_vector()) {
      if (active.contains(id) && _nodes.contains(id)) result.insert(std::move(id));
    }
  }
  return result;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_source_project(std::string_view project,
                                                                           std::optional<std::int64_t> limit) const {
  const IdSet* bucket = _nodes_by_source_project.get(project);
  std::vector<NodePtr> nodes = bucket == nullptr ? std::vector<NodePtr>{} : nodes_of_bucket(*bucket);
  // A missing or negative limit returns everything, and 0 returns an empty list. With 5 nodes, a
  // limit of 2 keeps the first two in bucket order and a limit of 9 keeps all 5. The cut comes
  // after the records are gathered, so it does not save that work.
  if (limit && *limit >= 0 && static_cast<std::size_t>(*limit) < nodes.size()) {
    nodes.resize(static_cast<std::size_t>(*limit));
  }
  return nodes;
}

std::vector<std::pair<std::string, std::int64_t>> MemoryGraph::list_source_projects() const {
  return non_empty_counts(_nodes_by_source_project);
}

// Hands out one shared read-only list until the version or the size of the id set changes. A
// caller's pointer keeps its list alive after the cache is replaced. Code that swaps one
// retrievable id for another leaves the size equal, so it has to change _retrievable_version for
// the cache to notice.
std::shared_ptr<const std::vector<MemoryGraph::NodePtr>> MemoryGraph::get_retrievable_nodes() {
  const std::int64_t version = _retrievable_version;
  const std::size_t size = _retrievable_node_ids.size();
  if (_retrievable_cache && _retrievable_cache->version == version && _retrievable_cache->size == size) {
    return _retrievable_cache->nodes;
  }
  auto nodes = std::make_shared<const std::vector<NodePtr>>(nodes_of_bucket(_retrievable_node_ids));
  // The stored size is that of the id set, not of the list, which can be shorter when ids have no
  // record; comparing against the list would then miss every time.
  _retrievable_cache = RetrievableNodesCache{version, size, nodes};
  return nodes;
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_edges_by_type(RelationshipType relationship_type) const {
  const IdSet& bucket = enum_bucket(_edges_by_type, relationship_type);
  std::vector<EdgePtr> edges;
  edges.reserve(bucket.size());
  bucket.for_each_slot([&](std::uint32_t slot) {
    if (_edges.contains_slot(slot)) edges.push_back(_edges.get(slot));
  });
  return edges;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_by_memory_kind(MemoryKind kind) const {
  return nodes_of_bucket(enum_bucket(_nodes_by_kind, kind));
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_episodic_nodes() const {
  return get_nodes_by_memory_kind(MemoryKind::EPISODIC);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_semantic_nodes() const {
  return get_nodes_by_memory_kind(MemoryKind::SEMANTIC);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_procedural_nodes() const {
  return get_nodes_by_memory_kind(MemoryKind::PROCEDURAL);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_skills() const { return get_procedural_nodes(); }

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_design_nodes() const {
  // Semantic nodes come first and procedural ones after them, and the result keeps that order.
  // Nodes of other memory kinds are not considered.
  std::vector<NodePtr> candidates = get_semantic_nodes();
  for (NodePtr& node : get_procedural_nodes()) candidates.push_back(std::move(node));
  std::vector<NodePtr> design;
  for (NodePtr& node : candidates) {
    const std::vector<std::string> kinds = node->resolved_spec_kinds();
    for (const std::string& kind : kinds) {
      if (kind == "design") {
        design.push_back(std::move(node));
        // The node has just been moved from, so the loop must end here; a second "design" entry
        // would push an empty pointer.
        break;
      }
    }
  }
  return design;
}

}  // namespace vorna::core
