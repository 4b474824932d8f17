#pragma once

// Fixtures for the tests of the graph's semantic half: node and stub
// builders, and fake stores that page nodes in and (optionally) answer the
// supersession predecessor lookup.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/core/graph.h"
#include "vorna/core/graph_test_peer.h"
#include "vorna/core/graph_semantics.h"

namespace vorna::core::testing {

using NodePtr = std::shared_ptr<MemoryNode>;
using EdgePtr = std::shared_ptr<MemoryEdge>;

// A full node with the given id, content and state.
inline NodePtr make_node(const std::string& id, const std::string& content = "", NodeState state = NodeState::ACTIVE) {
  auto node = std::make_shared<MemoryNode>();
  node->id = id;
  node->content = content.empty() ? "memory " + id : content;
  node->state = state;
  return node;
}

// The stub form of a stored node: the stub row's fields only (no
// provenance, no tags, no embedding), not materialized.
inline NodePtr stub_of(const MemoryNode& full) {
  auto stub = std::make_shared<MemoryNode>();
  stub->id = full.id;
  stub->content = full.content;
  stub->memory_kind = full.memory_kind;
  stub->epistemic.classification = full.epistemic.classification;
  stub->state = full.state;
  stub->superseded_by = full.superseded_by;
  stub->supersedes = full.supersedes;
  stub->cluster_id = full.cluster_id;
  stub->is_gateway = full.is_gateway;
  stub->_materialized = false;
  return stub;
}

// Admits `node` with the duplicate refusal off; returns it.
inline NodePtr add(MemoryGraph& graph, const NodePtr& node) {
  graph.add_node(node, /*skip_dedup=*/true);
  return node;
}

// Adds an edge from `source` to `target`.
inline EdgePtr link(MemoryGraph& graph, const std::string& source, const std::string& target,
                    RelationshipType type = RelationshipType::SEMANTIC, double weight = 0.5) {
  RelationshipMetadata relationship;
  relationship.type = type;
  WeightMetadata w;
  w.current = weight;
  auto edge = std::make_shared<MemoryEdge>(source, target, relationship, w);
  graph.add_edge(edge);
  return edge;
}

// Declares `child` derived from `parents` by `method`, in provenance and by
// DERIVES_FROM edges.
inline void derive(MemoryGraph& graph, const NodePtr& child, const std::vector<std::string>& parents,
                   DerivationMethod method) {
  graph.record_derivation(child, parents, method);
}

// A store that pages in copies of the nodes it holds and counts the loads.
class FakeStore : public GraphStorage {
 public:
  std::map<std::string, NodePtr> stored;
  int loads = 0;

  void put(const NodePtr& node) { stored[node->id] = node->clone(); }

  NodePtr load_node(const std::string& node_id) override {
    ++loads;
    auto it = stored.find(node_id);
    return it == stored.end() ? nullptr : it->second->clone();
  }
  std::vector<std::pair<std::string, NodePtr>> load_nodes_batch(const std::vector<std::string>& node_ids) override {
    std::vector<std::pair<std::string, NodePtr>> out;
    for (const auto& id : node_ids) {
      if (NodePtr node = load_node(id)) out.emplace_back(id, node);
    }
    return out;
  }
  std::int64_t count_nodes() override { return static_cast<std::int64_t>(stored.size()); }
  std::unordered_set<std::string> get_recent_node_ids(std::int64_t) override { return {}; }
  std::vector<EdgePtr> load_edges_for_node(const std::string&) override { return {}; }
  bool node_exists(const std::string& node_id) override { return stored.contains(node_id); }
  std::int64_t batch_update_counters(const std::vector<storage::CounterUpdate>&) override { return 0; }
};

// A store that also answers the predecessor lookup from its stored
// `superseded_by` pointers (or fails it on request).
class FakeIndexedStore : public FakeStore, public SupersessionPredecessorLookup {
 public:
  bool fail_lookup = false;
  int lookups = 0;

  std::vector<std::string> find_supersession_predecessors(const std::string& node_id) override {
    ++lookups;
    if (fail_lookup) throw std::runtime_error("store is locked");
    std::vector<std::string> ids;
    for (const auto& [id, node] : stored) {
      if (node->superseded_by && *node->superseded_by == node_id) ids.push_back(id);
    }
    return ids;
  }
};

}  // namespace vorna::core::testing
