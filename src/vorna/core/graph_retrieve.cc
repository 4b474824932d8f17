// The non-template halves of connect-on-add and the retrieve entries (the
// templates are in graph_collaborators.h).

#include <string>
#include <vector>

#include "vorna/core/graph.h"

namespace vorna::core {

MemoryGraph::ConnectionInputs MemoryGraph::connection_inputs(std::string_view node_id) {
  ConnectionInputs inputs;
  inputs.node = get_node_or_raise(node_id);
  // Every other node, of any state; stubs as held.
  inputs.candidates.reserve(_nodes.size());
  _nodes.for_each([&](std::string_view id, const NodePtr& node) {
    if (id != node_id) inputs.candidates.push_back(node);
  });
  inputs.existing_edges = get_edges_for_node(node_id);
  return inputs;
}

void MemoryGraph::add_connection_edges(const std::vector<EdgePtr>& edges) {
  for (const EdgePtr& edge : edges) add_edge(edge);
}

void MemoryGraph::require_node_held(std::string_view node_id) const {
  if (!_nodes.contains(node_id)) throw NotFoundError("Node " + std::string(node_id) + " not found");
}

}  // namespace vorna::core
