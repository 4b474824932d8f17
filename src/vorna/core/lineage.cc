/*
 * Follows the supersession links around one memory in both directions and renders what it finds as
 * text. resolve_lineage reaches the graph only through the callables in LineageGraph: it follows
 * superseded_by as a single chain, then collects predecessors level by level, turning each id it
 * meets into a LineageHop. Hops copy the strings they show, so the finished LineageView keeps no
 * node alive and format_lineage needs no graph. An id that does not resolve still becomes a hop,
 * but the walk does not continue past it.
 */
#include "vorna/core/lineage.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "vorna/base/text.h"
#include "vorna/core/engine_node.h"
#include "vorna/base/time.h"
#include "vorna/core/graph.h"

namespace vorna::core {
namespace {

constexpr std::size_t kSnippetChars = 48;

// Line feeds become spaces and the ends are stripped before measuring, so outer white space does
// not use up the limit. A text of 49 characters keeps its first 45 and gains "...", which makes 48
// again.
std::string _snippet(const MemoryNode& node) {
  std::string content = node.content;
  std::replace(content.begin(), content.end(), '\n', ' ');
  std::string stripped = py_strip(content);
  if (utf8_length(stripped) <= kSnippetChars) return stripped;
  return utf8_cut(stripped, kSnippetChars - 3) + "...";
}

LineageHop _hop(const std::string& node_id, const MemoryNode* node) {
  if (node == nullptr) return LineageHop(node_id, false);
  return LineageHop(node_id, true, _snippet(*node), format_utc(node->temporal.created_at, "%Y-%m-%d"),
                    std::string(to_string(node->state)));
}

// The node's own link leads, then the finder's ids in the order given. Empty and repeated ids are
// dropped here, but the node's own id or one met on an earlier level can still come back; the
// caller's seen set removes those.
std::vector<std::string> _predecessor_ids(const LineageGraph& graph, const MemoryNode& node) {
  std::vector<std::string> ids;
  if (node.supersedes && !node.supersedes->empty()) ids.push_back(*node.supersedes);
  if (!graph.get_supersession_predecessors) return ids;
  for (std::string& id : graph.get_supersession_predecessors(node.id)) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

std::string _render_hop(const LineageHop& hop) {
  // Ids that share their first 8 characters look alike in the text; the hop itself keeps the full
  // id.
  std::string out = "[" + utf8_cut(hop.node_id(), 8) + "]";
  if (!hop.resolved()) return out + " UNRESOLVED (node not in graph)";
  if (!hop.created_at().empty()) out += " " + hop.created_at();
  std::string state = unicode_upper(hop.state());
  // ACTIVE is the ordinary case and stays unprinted; the comparison is made on the upper-cased
  // state.
  if (!hop.state().empty() && state != "ACTIVE") out += " " + state;
  if (!hop.snippet().empty()) out += " \"" + hop.snippet() + "\"";
  return out;
}

std::string render_hops(const std::vector<LineageHop>& hops) {
  std::string out;
  for (const LineageHop& hop : hops) {
    if (!out.empty()) out += " > ";
    out += _render_hop(hop);
  }
  return out;
}

}  // namespace

LineageHop::LineageHop(std::string node_id, bool resolved, std::string snippet, std::string created_at,
                       std::string state)
    : _node_id(std::move(node_id)),
      _resolved(resolved),
      _snippet(std::move(snippet)),
      _created_at(std::move(created_at)),
      _state(std::move(state)) {}

LineageView::LineageView(std::vector<LineageHop> forward, std::vector<LineageHop> backward, bool forward_truncated,
                         bool backward_truncated)
    : _forward(std::move(forward)),
      _backward(std::move(backward)),
      _forward_truncated(forward_truncated),
      _backward_truncated(backward_truncated) {}

bool LineageView::has_unresolved() const {
  auto unresolved = [](const LineageHop& hop) { return !hop.resolved(); };
  return std::any_of(_forward.begin(), _forward.end(), unresolved) ||
         std::any_of(_backward.begin(), _backward.end(), unresolved);
}

// Both callables capture the graph by reference, so the result must not outlive it.
LineageGraph LineageGraph::of(MemoryGraph& graph) {
  LineageGraph out;
  out.get_node = [&graph](const std::string& id) -> std::shared_ptr<const MemoryNode> { return graph.get_node(id); };
  out.get_supersession_predecessors = [&graph](const std::string& id) {
    return graph.get_supersession_predecessors(id);
  };
  return out;
}

std::optional<LineageView> resolve_lineage(const LineageGraph& graph, const MemoryNode* node, std::int64_t max_depth) {
  if (node == nullptr || max_depth < 1) return std::nullopt;
  if (!graph.get_node) return std::nullopt;

  // Forward along superseded_by; no record of visited ids, so a loop repeats
  // until the depth limit.
  std::vector<LineageHop> forward;
  bool forward_truncated = false;
  {
    // Owns the node that current points to once the walk has left the start node, which the caller
    // keeps alive.
    std::shared_ptr<const MemoryNode> holder;
    const MemoryNode* current = node;
    bool stopped = false;
    for (std::int64_t pass = 0; pass < max_depth; ++pass) {
      if (!current->superseded_by || current->superseded_by->empty()) {
        stopped = true;
        break;
      }
      std::string id = *current->superseded_by;
      std::shared_ptr<const MemoryNode> found = graph.get_node(id);
      forward.push_back(_hop(id, found.get()));
      if (!found) {
        stopped = true;
        break;
      }
      holder = std::move(found);
      current = holder.get();
    }
    // Reached with stopped false only when the depth ran out on a resolved node. For A, B, C in
    // succession, depth 1 lists B and reports truncation because B names C; depth 2 ends on C,
    // which has no successor. The further id is not looked up, so it counts even if it would not
    // resolve.
    if (!stopped) forward_truncated = current->superseded_by && !current->superseded_by->empty();
  }

  // Backward, breadth first.
  std::vector<LineageHop> backward;
  bool backward_truncated = false;
  {
    std::set<std::string> seen = {node->id};
    // The frontier holds raw pointers, so each resolved node is kept here until the walk ends.
    std::vector<std::shared_ptr<const MemoryNode>> owned;
    std::vector<const MemoryNode*> frontier = {node};
    bool stopped = false;
    for (std::int64_t level = 0; level < max_depth; ++level) {
      std::vector<const MemoryNode*> next;
      for (const MemoryNode* member : frontier) {
        for (const std::string& id : _predecessor_ids(graph, *member)) {
          // Ids are marked before the lookup, so loops end and an unresolved id reached by two
          // paths is listed once.
          if (!seen.insert(id).second) continue;
          std::shared_ptr<const MemoryNode> found = graph.get_node(id);
          backward.push_back(_hop(id, found.get()));
          if (found) {
            next.push_back(found.get());
            owned.push_back(std::move(found));
          }
        }
      }
      // Unresolved ids add nothing to next, so a level made up of them alone ends the walk without
      // truncation.
      if (next.empty()) {
        stopped = true;
        break;
      }
      frontier = std::move(next);
    }
    if (!stopped) {
      // The depth ran out with nodes still to expand. One more round of predecessor ids, without
      // resolving them, tells whether anything new lies beyond; links back to ids already seen do
      // not count.
      for (const MemoryNode* member : frontier) {
        std::vector<std::string> ids = _predecessor_ids(graph, *member);
        if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return seen.count(id) == 0; })) {
          backward_truncated = true;
          break;
        }
      }
    }
  }

  if (forward.empty() && backward.empty()) return std::nullopt;
  return LineageView(std::move(forward), std::move(backward), forward_truncated, backward_truncated);
}

std::string format_lineage(const LineageView& view, bool compact) {
  if (compact) {
    if (view.forward().empty() && view.backward().empty()) return "";
    // The compact form gives hop counts and marks unresolved hops with "!"; truncation is not
    // shown.
    return fmt::format("lin:>{}<{}{}", view.forward().size(), view.backward().size(),
                       view.has_unresolved() ? "!" : "");
  }
  std::vector<std::string> parts;
  if (!view.forward().empty()) {
    parts.push_back("superseded by " + render_hops(view.forward()) + (view.forward_truncated() ? " (+more)" : ""));
  }
  if (!view.backward().empty()) {
    parts.push_back("supersedes " + render_hops(view.backward()) + (view.backward_truncated() ? " (+more)" : ""));
  }
  if (parts.empty()) return "";
  std::string out = "lineage: " + parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "; " + parts[i];
  return out;
}

}  // namespace vorna::core
