// Contradictions and epistemic integrity: the classification lists, facts
// that contradict each other, their resolution and demotion, and the
// memories due for verification.

#include <string>
#include <tuple>
#include <vector>

#include "vorna/core/graph.h"

namespace vorna::core {

// Answers lookups by classification, state and edge type, and handles facts joined by CONTRADICTS
// edges. The search for contradicting facts yields triples of two nodes and their edge, on which
// both the integrity report and the bulk demotion build. Resolving settles one edge in favour of a
// winner and removes it, whereas bulk demotion picks no winner, lowers both ends to ASSUMPTION and
// leaves the edge in place. Both change fetched records and then pass them to update_node.
std::vector<MemoryGraph::NodePtr> MemoryGraph::get_facts() const {
  return get_nodes_by_classification(EpistemicClassification::FACT);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_assumptions() const {
  return get_nodes_by_classification(EpistemicClassification::ASSUMPTION);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_speculations() const {
  return get_nodes_by_classification(EpistemicClassification::SPECULATION);
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_contested_nodes() const {
  return get_nodes_by_state(NodeState::CONTESTED);
}

std::vector<MemoryGraph::EdgePtr> MemoryGraph::get_contradiction_edges() const {
  return get_edges_by_type(RelationshipType::CONTRADICTS);
}

// Judged by what the nodes are now: once either end stops being a FACT, the pair drops out even
// though its edge remains. Two such edges between the same nodes give two triples.
std::vector<std::tuple<MemoryGraph::NodePtr, MemoryGraph::NodePtr, MemoryGraph::EdgePtr>>
MemoryGraph::find_fact_contradictions() {
  std::vector<std::tuple<NodePtr, NodePtr, EdgePtr>> found;
  for (const EdgePtr& edge : get_contradiction_edges()) {
    NodePtr node_a = get_node(edge->source_node);
    NodePtr node_b = get_node(edge->target_node);
    if (!node_a || !node_b) continue;
    if (node_a->epistemic.classification == EpistemicClassification::FACT &&
        node_b->epistemic.classification == EpistemicClassification::FACT) {
      found.emplace_back(std::move(node_a), std::move(node_b), edge);
    }
  }
  return found;
}

// Runs two independent checks, so one FACT can appear under both: through a contradicting edge and
// through its own contradiction count.
Json MemoryGraph::validate_epistemic_integrity() {
  Json violations = Json::array();
  for (const auto& [node_a, node_b, edge] : find_fact_contradictions()) {
    Json violation = Json::object();
    violation["type"] = "fact_contradiction";
    violation["message"] = "Two FACTs contradict each other";
    violation["node_a_id"] = node_a->id;
    violation["node_b_id"] = node_b->id;
    violation["edge_id"] = edge->id;
    violations.push_back(std::move(violation));
  }
  // This pass needs no edge: a FACT with a count above zero is reported even after the edge behind
  // it has been removed.
  for (const std::string& id : _nodes_by_classification[EpistemicClassification::FACT].to_vector()) {
    NodePtr node = _nodes.get(id);
    if (!node || node->epistemic.contradiction_count <= 0) continue;
    Json violation = Json::object();
    violation["type"] = "fact_with_contradictions";
    violation["message"] = "FACT has unresolved contradiction history";
    violation["node_id"] = node->id;
    violation["contradiction_count"] = node->epistemic.contradiction_count;
    violations.push_back(std::move(violation));
  }
  Json report = Json::object();
  // Has to be read before the next line moves the array away.
  report["valid"] = violations.empty();
  report["violations"] = std::move(violations);
  return report;
}

// Returns false before changing anything when the edge is missing or of another type, when the
// winner is at neither end, or when either node cannot be fetched.
bool MemoryGraph::resolve_contradiction(std::string_view edge_id, std::string_view winner_id, bool demote_loser) {
  EdgePtr edge = get_edge(edge_id);
  if (!edge || edge->relationship.type != RelationshipType::CONTRADICTS) return false;
  std::string loser_id;
  if (winner_id == edge->source_node) {
    loser_id = edge->target_node;
  } else if (winner_id == edge->target_node) {
    loser_id = edge->source_node;
  } else {
    return false;
  }
  NodePtr winner = get_node(winner_id);
  NodePtr loser = get_node(loser_id);
  if (!winner || !loser) return false;

  // Copies, since the caller's views may point into the edge itself, and both ids are still needed
  // after the edge is removed.
  const std::string edge_key(edge_id);
  const std::string winner_key(winner_id);
  if (demote_loser) {
    // A refused supersession does not stop the resolution.
    supersede(loser_id, winner_key);
    // supersede may have stored a new record under either id; go on with
    // the records the graph holds now, so no change is made to a copy
    // that update_node would then put back over a newer one.
    if (NodePtr held = _nodes.get(loser_id)) loser = held;
    if (NodePtr held = _nodes.get(winner_key)) winner = held;
    loser->epistemic.record_contradiction();
  }
  // A leftover count would keep the winner in the integrity report as a fact with contradictions.
  // Any other contradicting edges it has are still found by the edge check.
  if (winner->epistemic.contradiction_count > 0) winner->epistemic.contradiction_count = 0;
  update_node(winner);
  update_node(loser);
  remove_edge(edge_key);

  // Sent last, once both nodes are updated and the edge is gone.
  Json data = Json::object();
  data["edge_id"] = edge_key;
  data["winner_id"] = winner_key;
  data["loser_id"] = loser_id;
  data["demoted"] = demote_loser;
  _emit_event(events::EventType::CONTRADICTION_RESOLVED, std::move(data));
  return true;
}

// The returned ids follow the triples and can repeat: the pairs A-B and A-C give A, B, A, C, with
// a contradiction recorded on A for each pair.
std::vector<std::string> MemoryGraph::demote_contradicted_facts() {
  std::vector<std::string> demoted;
  // Gathered in full before the first demotion. Otherwise demoting A for A-B would hide the pair
  // A-C, and C would stay a FACT.
  const auto triples = find_fact_contradictions();
  auto demote = [](MemoryNode& node) {
    node.epistemic.classification = EpistemicClassification::ASSUMPTION;
    node.epistemic.record_contradiction();
    // A retired or retracted memory must not come back as CONTESTED,
    // which is retrievable.
    if (node.state == NodeState::ACTIVE || node.state == NodeState::CONTESTED) node.state = NodeState::CONTESTED;
  };
  for (const auto& [node_a, node_b, edge] : triples) {
    demote(*node_a);
    demote(*node_b);
    update_node(node_a);
    update_node(node_b);
    demoted.push_back(node_a->id);
    demoted.push_back(node_b->id);
  }
  return demoted;
}

std::vector<MemoryGraph::NodePtr> MemoryGraph::get_nodes_needing_verification(double max_age_hours,
                                                                              bool include_facts) const {
  // With max_age_hours 24 the cutoff lies 86400 seconds back: a memory verified 30 hours ago is
  // due, one verified 20 hours ago is not, and one verified exactly at the cutoff is not either.
  const Timestamp cutoff = record_now().plus_seconds(-max_age_hours * 3600.0);
  std::vector<NodePtr> due;
  for (const std::string& id : _retrievable_node_ids.to_vector()) {
    NodePtr node = _nodes.get(id);
    if (!node) continue;
    // Tested ahead of the fact filter, so a FACT that was never verified is due even when
    // include_facts is false.
    if (!node->epistemic.last_verified) {
      due.push_back(std::move(node));
      continue;
    }
    if (node->epistemic.classification == EpistemicClassification::FACT && !include_facts) continue;
    if (*node->epistemic.last_verified < cutoff) due.push_back(std::move(node));
  }
  return due;
}

}  // namespace vorna::core
