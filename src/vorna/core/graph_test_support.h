#pragma once

// Fixtures shared by the memory graph's tests: node builders and a
// recording fake of the graph's storage view.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorna/core/graph.h"
#include "vorna/core/graph_test_peer.h"

namespace vorna::core::graph_testing {

inline std::shared_ptr<MemoryNode> make_node(const std::string& id, const std::string& content,
                                             NodeState state = NodeState::ACTIVE,
                                             std::vector<std::string> domains = {}) {
  auto node = std::make_shared<MemoryNode>();
  node->id = id;
  node->content = content;
  node->state = state;
  node->context.domain = std::move(domains);
  return node;
}

// A stub as the demand-paged boot admits it: index fields only.
inline std::shared_ptr<MemoryNode> make_stub(const std::string& id, NodeState state = NodeState::ACTIVE) {
  auto node = make_node(id, "", state);
  node->_materialized = false;
  return node;
}

inline std::shared_ptr<MemoryEdge> make_edge(const std::string& id, const std::string& source,
                                             const std::string& target,
                                             RelationshipType type = RelationshipType::SEMANTIC, double weight = 0.5) {
  RelationshipMetadata relationship;
  relationship.type = type;
  auto edge = std::make_shared<MemoryEdge>(source, target, relationship, WeightMetadata{});
  edge->id = id;
  edge->weight.current = weight;
  return edge;
}

// Records every call; answers from maps the test fills. `fail` makes the
// named operation throw.
class FakeStorage : public GraphStorage {
 public:
  std::map<std::string, std::shared_ptr<MemoryNode>> nodes;  // stored full records
  std::vector<std::shared_ptr<MemoryEdge>> edges;
  std::vector<std::string> recent;  // what get_recent_node_ids answers
  std::optional<std::int64_t> count;
  std::set<std::string> fail;
  // Extra entries a batch answer carries (a store answering more than asked).
  std::vector<std::pair<std::string, std::shared_ptr<MemoryNode>>> extra_batch_entries;

  std::vector<std::string> single_loads;
  std::vector<std::vector<std::string>> batch_loads;
  std::vector<std::vector<storage::CounterUpdate>> counter_writes;
  int recent_calls = 0;

  void maybe_fail(const std::string& op) const {
    if (fail.contains(op)) throw std::runtime_error(op + " failed");
  }
  std::shared_ptr<MemoryNode> load_node(const std::string& node_id) override {
    single_loads.push_back(node_id);
    maybe_fail("load_node");
    auto it = nodes.find(node_id);
    return it == nodes.end() ? nullptr : it->second->clone();
  }
  std::vector<std::pair<std::string, std::shared_ptr<MemoryNode>>> load_nodes_batch(
      const std::vector<std::string>& node_ids) override {
    batch_loads.push_back(node_ids);
    maybe_fail("load_nodes_batch");
    std::vector<std::pair<std::string, std::shared_ptr<MemoryNode>>> out;
    for (const auto& id : node_ids) {
      if (auto it = nodes.find(id); it != nodes.end()) out.emplace_back(id, it->second->clone());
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
  std::vector<std::shared_ptr<MemoryEdge>> load_edges_for_node(const std::string& node_id) override {
    maybe_fail("load_edges_for_node");
    std::vector<std::shared_ptr<MemoryEdge>> out;
    for (const auto& edge : edges) {
      if (edge->source_node == node_id || edge->target_node == node_id) out.push_back(edge);
    }
    return out;
  }
  bool node_exists(const std::string& node_id) override {
    maybe_fail("node_exists");
    return nodes.contains(node_id);
  }
  std::int64_t batch_update_counters(const std::vector<storage::CounterUpdate>& updates) override {
    maybe_fail("batch_update_counters");
    counter_writes.push_back(updates);
    return static_cast<std::int64_t>(updates.size());
  }
};

}  // namespace vorna::core::graph_testing
