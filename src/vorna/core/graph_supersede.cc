// Supersession: retiring a memory behind its successor, the supersession
// contract's window, and the lookups that follow the relation both ways.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorna/base/log.h"
#include "vorna/base/text.h"
#include "vorna/core/graph.h"
#include "vorna/core/graph_semantics.h"

namespace vorna::core {

bool MemoryGraph::supersede(std::string_view predecessor_id, std::string_view successor_id) {
  if (predecessor_id.empty() || successor_id.empty()) return false;
  if (predecessor_id == successor_id) {
    _logger()->warn("supersede: refusing self-supersession for {}", short_id(predecessor_id));
    return false;
  }
  NodePtr successor = _nodes.get(successor_id);
  if (!successor) {
    throw InvalidValueError("supersede: successor " + std::string(successor_id) +
                               " is not in the graph -- refusing to write a dangling superseded_by pointer. "
                               "Add the successor node before recording the supersession.");
  }
  if (!_nodes.contains(predecessor_id)) return false;

  // The legality test must see the successor's declared derivation, which
  // a stub does not carry.
  if (NodePtr full = _ensure_materialized(successor_id)) successor = full;

  if (!_cascades_from(successor_id, predecessor_id)) {
    _supersession_contract.observe("illegal_supersessions_refused", 1);
    _logger()->error(
        "supersede: REFUSED {} -> {}. The successor declares it was derived from this belief by {}, which does not "
        "carry the belief's content, so it cannot replace it (i-0116). The derivation stands; the retirement does "
        "not.",
        short_id(predecessor_id), short_id(successor_id), core::to_string(successor->provenance.derivation_method));
    return false;
  }

  // The predecessor is changed in place and stored: a stub would be stored
  // without its body (and its closed window would be lost when paged in),
  // so it is paged in first.
  NodePtr predecessor = _ensure_materialized(predecessor_id);
  if (!predecessor) predecessor = _nodes.get(predecessor_id);

  const std::string successor_key(successor_id);
  predecessor->mark_historical(successor_key);
  if (!successor->supersedes) {
    successor->supersedes = std::string(predecessor_id);
    update_node(successor);
  }
  _close_valid_window(*predecessor, *successor);
  update_node(predecessor);
  return true;
}

std::vector<std::string> MemoryGraph::repair_supersessions_before_removal(std::string_view node_id) {
  const std::string id(node_id);
  if (!_nodes.contains(id)) return {};
  const std::unordered_set<std::string> alone{id};
  std::vector<std::string> cleared;
  std::vector<std::string> restored = _repair_inbound_supersessions(id, alone, cleared);
  _clear_outbound_supersedes(id, alone);
  return restored;
}

void MemoryGraph::_close_valid_window(MemoryNode& predecessor, const MemoryNode& successor) {
  // An end of validity given by the writer is never replaced.
  if (predecessor.temporal.valid_to) return;
  predecessor.temporal.valid_to =
      successor.temporal.observed_at ? *successor.temporal.observed_at : successor.temporal.created_at;
}

std::vector<std::string> MemoryGraph::check_supersession_invariant() {
  std::vector<std::string> breached = _supersession_contract.check();
  _supersession_contract.begin_cycle();
  return breached;
}

std::size_t MemoryGraph::observe_loaded_supersessions() {
  std::vector<std::pair<std::string, std::string>> dangling;
  _nodes.for_each_supersession_link([&](std::string_view id, const std::optional<std::string>& superseded_by,
                                        const std::optional<std::string>&) {
    if (superseded_by && !superseded_by->empty() && !_nodes.contains(*superseded_by)) {
      dangling.emplace_back(id, *superseded_by);
    }
  });
  // A memory retracted after its retirement keeps the pointer, inert: only
  // a retired (historical) one stands behind its successor.
  std::erase_if(dangling, [&](const auto& link) {
    const NodePtr held = _nodes.get(link.first);
    return !held || held->state != NodeState::HISTORICAL;
  });
  for (const auto& [id, successor] : dangling) {
    _supersession_contract.observe("dangling_supersessions", 1);
    _logger()->warn("supersession: {} was loaded retired behind absent successor {}", short_id(id),
                    short_id(successor));
  }
  // A correction beside the belief it replaced, both active, the belief
  // never retired: a write torn between the two records, the correction's
  // stored and the belief's retirement lost.
  std::vector<std::pair<std::string, std::string>> unretired;
  _nodes.for_each_supersession_link([&](std::string_view id, const std::optional<std::string>&,
                                        const std::optional<std::string>& supersedes) {
    if (supersedes && !supersedes->empty() && *supersedes != id) unretired.emplace_back(id, *supersedes);
  });
  std::erase_if(unretired, [&](const auto& link) {
    const NodePtr successor = _nodes.get(link.first);
    const NodePtr predecessor = _nodes.get(link.second);
    return !successor || !predecessor || successor->state != NodeState::ACTIVE ||
           predecessor->state != NodeState::ACTIVE ||
           (predecessor->superseded_by && !predecessor->superseded_by->empty()) ||
           _was_retired(link.second, *predecessor);
  });
  for (const auto& [id, predecessor] : unretired) {
    _supersession_contract.observe("unretired_supersessions", 1);
    _logger()->warn("supersession: {} was loaded active beside {}, which it supersedes and which is active",
                    short_id(id), short_id(predecessor));
  }
  return dangling.size() + unretired.size();
}

bool MemoryGraph::_was_retired(const std::string& node_id, const MemoryNode& held) const {
  // A retirement closes the memory's validity window and a later give-back
  // keeps it closed: several successors in turn, then the last one
  // forgotten, leave the memory active beside the earlier ones, which
  // still name it. A torn write leaves the record from before the
  // retirement, whose window is open (or closed by its writer: that
  // shape cannot be told from a given-back one). A stub carries no window;
  // its stored record is read, not paged in.
  if (held.temporal.valid_to) return true;
  if (held._materialized || !_graph_storage) return false;
  try {
    const NodePtr stored = _graph_storage->load_node(node_id);
    return stored && stored->temporal.valid_to.has_value();
  } catch (const std::exception& error) {
    _logger()->debug("supersession: record of {} unreadable while its links were checked: {}", short_id(node_id),
                     error.what());
    return false;
  }
}

std::vector<std::string> MemoryGraph::get_supersession_predecessors(std::string_view node_id) {
  if (node_id.empty()) return {};
  // The graph's storage view offers the lookup when its store has an
  // indexed column for it.
  SupersessionPredecessorLookup* lookup = _graph_storage ? _graph_storage->supersession_predecessor_lookup() : nullptr;
  if (lookup) {
    try {
      return lookup->find_supersession_predecessors(std::string(node_id));
    } catch (const std::exception& error) {
      _logger()->debug("AXA-6 predecessor lookup failed for {}: {}", node_id, error.what());
      return {};
    }
  }
  return _nodes_pointing_at(node_id, /*successors=*/false);
}

std::vector<std::string> MemoryGraph::get_supersession_successors(std::string_view node_id) const {
  return _nodes_pointing_at(node_id, /*successors=*/true);
}

std::vector<std::string> MemoryGraph::_nodes_pointing_at(std::string_view target, bool successors) const {
  std::vector<std::string> found;
  std::vector<std::uint32_t> candidates;
  if (successors) {
    _supersession_links.holders_superseding(target, candidates);
  } else {
    _supersession_links.holders_superseded_by(target, candidates);
  }
  // The index answers by a hash of the id: each candidate's own pointer,
  // as the map holds it now, decides. Both forms of the node map answer a
  // slot's pointers and place without a walk (the sealed one opens nothing).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> matching;  // (map place, slot)
  for (const std::uint32_t slot : candidates) {
    const auto links = _nodes.supersession_at(slot);
    if (!links) continue;
    const std::optional<std::string>& pointer = successors ? links->second : links->first;
    if (!pointer || *pointer != target) continue;
    if (const std::optional<std::uint64_t> place = _nodes.place_at(slot)) matching.emplace_back(*place, slot);
  }
  std::sort(matching.begin(), matching.end());
  found.reserve(matching.size());
  for (const auto& [place, slot] : matching) {
    const IdText id = _nodes.id_at(slot);
    found.emplace_back(id.view());
  }
  return found;
}

}  // namespace vorna::core
