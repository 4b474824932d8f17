#pragma once

// Fixtures every directory's tests share to build graph content: one node
// builder (full nodes and stubs), one edge builder, and one fake of the
// graph's storage view that records what the graph asks of it.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/core/edge.h"
#include "vorna/core/graph_storage.h"
#include "vorna/core/engine_node.h"

namespace vorna::testing {

// A full node. Without content it reads "memory <id>", so that nodes built
// apart never collide in the duplicate refusal; an explicit "" stays empty.
inline std::shared_ptr<core::MemoryNode> make_node(const std::string& id,
                                                   std::optional<std::string> content = std::nullopt,
                                                   core::NodeState state = core::NodeState::ACTIVE,
                                                   std::vector<std::string> domains = {}) {
  auto node = std::make_shared<core::MemoryNode>();
  node->id = id;
  node->content = content ? std::move(*content) : "memory " + id;
  node->state = state;
  node->context.domain = std::move(domains);
  return node;
}

// The stub form of a stored node as the demand-paged boot admits it: the
// stub row's fields only (no provenance, no tags, no embedding).
inline std::shared_ptr<core::MemoryNode> stub_of(const core::MemoryNode& full) {
  auto stub = std::make_shared<core::MemoryNode>();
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

// A bare stub: id and state, no content (the boot completes its index
// fields from the stored row).
inline std::shared_ptr<core::MemoryNode> make_stub(const std::string& id,
                                                   core::NodeState state = core::NodeState::ACTIVE) {
  auto node = make_node(id, "", state);
  node->_materialized = false;
  return node;
}

inline std::shared_ptr<core::MemoryEdge> make_edge(const std::string& id, const std::string& source,
                                                   const std::string& target,
                                                   core::RelationshipType type = core::RelationshipType::SEMANTIC,
                                                   double weight = 0.5) {
  core::RelationshipMetadata relationship;
  relationship.type = type;
  auto edge = std::make_shared<core::MemoryEdge>(source, target, relationship, core::WeightMetadata{});
  edge->id = id;
  edge->weight.current = weight;
  return edge;
}

// The graph's storage view, answering from maps the test fills and
// recording every call. Loads hand out copies, as a real store does.
// `fail` names operations that throw.
class FakeGraphStorage : public core::GraphStorage {
 public:
  std::map<std::string, std::shared_ptr<core::MemoryNode>> nodes;  // stored full records
  std::vector<std::shared_ptr<core::MemoryEdge>> edges;
  std::vector<std::string> recent;  // what get_recent_node_ids answers
  std::optional<std::int64_t> count;
  std::set<std::string> fail;
  // Stored ids whose record does not load (a row kept but not opened).
  std::set<std::string> unreadable;
  // Extra entries a batch answer carries (a store answering more than asked).
  std::vector<std::pair<std::string, std::shared_ptr<core::MemoryNode>>> extra_batch_entries;

  std::vector<std::string> single_loads;
  std::vector<std::vector<std::string>> batch_loads;
  std::vector<std::vector<core::CounterUpdate>> counter_writes;
  int recent_calls = 0;

  // Stores a copy of `node`.
  void put(const std::shared_ptr<core::MemoryNode>& node) { nodes[node->id] = node->clone(); }
  // Loads of any kind so far.
  std::size_t load_calls() const { return single_loads.size() + batch_loads.size(); }

  void maybe_fail(const std::string& op) const {
    if (fail.contains(op)) throw std::runtime_error(op + " failed");
  }
  std::shared_ptr<core::MemoryNode> load_node(const std::string& node_id) override {
    single_loads.push_back(node_id);
    maybe_fail("load_node");
    auto it = nodes.find(node_id);
    return it == nodes.end() || unreadable.contains(node_id) ? nullptr : it->second->clone();
  }
  std::vector<std::pair<std::string, std::shared_ptr<core::MemoryNode>>> load_nodes_batch(
      const std::vector<std::string>& node_ids) override {
    batch_loads.push_back(node_ids);
    maybe_fail("load_nodes_batch");
    std::vector<std::pair<std::string, std::shared_ptr<core::MemoryNode>>> out;
    for (const auto& id : node_ids) {
      if (auto it = nodes.find(id); it != nodes.end() && !unreadable.contains(id)) {
        out.emplace_back(id, it->second->clone());
      }
    }
    for (const auto& entry : extra_batch_entries) out.push_back(entry);
    return out;
  }
  std::int64_t count_nodes() override {
    maybe_fail("count_nodes");
    return count.value_or(static_cast<std::int64_t>(nodes.size()));
  }
  std::unordered_set<std::string> get_recent_node_ids(std::int64_t limit) override {
    ++recent_calls;
    maybe_fail("get_recent_node_ids");
    std::unordered_set<std::string> out;
    for (const auto& id : recent) {
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      out.insert(id);
    }
    return out;
  }
  std::vector<std::shared_ptr<core::MemoryEdge>> load_edges_for_node(const std::string& node_id) override {
    maybe_fail("load_edges_for_node");
    std::vector<std::shared_ptr<core::MemoryEdge>> out;
    for (const auto& edge : edges) {
      if (edge->source_node == node_id || edge->target_node == node_id) out.push_back(edge);
    }
    return out;
  }
  bool node_exists(const std::string& node_id) override {
    maybe_fail("node_exists");
    return nodes.contains(node_id);
  }
  std::int64_t batch_update_counters(const std::vector<core::CounterUpdate>& updates) override {
    maybe_fail("batch_update_counters");
    counter_writes.push_back(updates);
    return static_cast<std::int64_t>(updates.size());
  }
};

// The fake that also answers the supersession predecessor lookup from its
// stored `superseded_by` pointers (or fails it on request).
class FakeIndexedGraphStorage : public FakeGraphStorage, public core::SupersessionPredecessorLookup {
 public:
  bool fail_lookup = false;
  int lookups = 0;

  std::vector<std::string> find_supersession_predecessors(const std::string& node_id) override {
    ++lookups;
    if (fail_lookup) throw std::runtime_error("store is locked");
    std::vector<std::string> ids;
    for (const auto& [id, node] : nodes) {
      if (node->superseded_by && *node->superseded_by == node_id) ids.push_back(id);
    }
    return ids;
  }
};

}  // namespace vorna::testing
