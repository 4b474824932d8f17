#pragma once

// The supersession lineage of one memory: what replaced it and what it
// replaced, walked a bounded distance through the graph in both directions
// and rendered as one line of text. Offered to hosts; nothing in the system
// calls it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace vorna::core {

class MemoryNode;

class MemoryGraph;

// One node met on a walk. Immutable.
class LineageHop {
 public:
  LineageHop(std::string node_id, bool resolved, std::string snippet = "", std::string created_at = "",
             std::string state = "");

  // The id as it was referenced (a superseded_by value or a predecessor id).
  const std::string& node_id() const { return _node_id; }
  // The graph returned a node for node_id.
  bool resolved() const { return _resolved; }
  const std::string& snippet() const { return _snippet; }
  // "%Y-%m-%d" of the node's creation, or empty.
  const std::string& created_at() const { return _created_at; }
  // The node's state value as it holds it ("historical"), or empty.
  const std::string& state() const { return _state; }

  bool operator==(const LineageHop&) const = default;

 private:
  std::string _node_id;
  bool _resolved;
  std::string _snippet;
  std::string _created_at;
  std::string _state;
};

// The resolved neighbourhood of one node. Immutable.
class LineageView {
 public:
  LineageView(std::vector<LineageHop> forward = {}, std::vector<LineageHop> backward = {},
              bool forward_truncated = false, bool backward_truncated = false);

  // Successors along superseded_by, nearest first.
  const std::vector<LineageHop>& forward() const { return _forward; }
  // Predecessors breadth first, nearest level first.
  const std::vector<LineageHop>& backward() const { return _backward; }
  bool forward_truncated() const { return _forward_truncated; }
  bool backward_truncated() const { return _backward_truncated; }
  // Some hop of either list is unresolved.
  bool has_unresolved() const;

  bool operator==(const LineageView&) const = default;

 private:
  std::vector<LineageHop> _forward;
  std::vector<LineageHop> _backward;
  bool _forward_truncated;
  bool _backward_truncated;
};

// What the walk needs of a graph. Either member may be empty: without
// get_node nothing is resolved; without the predecessor finder
// predecessors come from `supersedes` alone.
struct LineageGraph {
  std::function<std::shared_ptr<const MemoryNode>(const std::string& node_id)> get_node;
  std::function<std::vector<std::string>(const std::string& node_id)> get_supersession_predecessors;

  // The memory graph's own lookups. The caller holds the graph mutex
  // MemoryGraph::access_mutex() while it resolves (lookups may page stubs in).
  static LineageGraph of(MemoryGraph& graph);
};

// The lineage of `node` up to `max_depth` hops forward and levels backward,
// or nothing when there is nothing to show (no node, max_depth < 1, no
// get_node, no neighbour on either side). Errors of the graph's lookups
// reach the caller.
std::optional<LineageView> resolve_lineage(const LineageGraph& graph, const MemoryNode* node,
                                           std::int64_t max_depth = 2);

// "lineage: superseded by [b7e41c09] 2024-05-02 \"...\"; supersedes ..." or,
// compact, "lin:>1<2!"; empty text for a view without hops.
std::string format_lineage(const LineageView& view, bool compact = false);

}  // namespace vorna::core
