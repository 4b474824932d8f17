#pragma once

// Fixtures for the tests of the graph's semantic half: the shared node
// builders under the names these tests use, and small graph edits.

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
#include "graph_fixtures.h"

namespace vorna::core::testing {

using NodePtr = std::shared_ptr<MemoryNode>;
using EdgePtr = std::shared_ptr<MemoryEdge>;

using vorna::testing::make_node;
using vorna::testing::stub_of;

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

}  // namespace vorna::core::testing
