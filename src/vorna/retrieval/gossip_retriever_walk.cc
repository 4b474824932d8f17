// The reads of a recall under a shared hold of the graph mutex.

#include "vorna/retrieval/gossip_retriever_walk.h"

#include "vorna/retrieval/gossip_retriever.h"

namespace vorna::retrieval {

SharedWalk::SharedWalk(core::MemoryGraph& graph, GossipRetriever& retriever, const core::LearningRateMonitor& monitor)
    : _graph(graph), _retriever(retriever), _monitor(monitor) {}

// A null or already materialized node goes back just as the graph holds it. A stub is answered
// from `_read` and loaded there on its first request, so repeated lookups of a stub return one and
// the same record. The final `at` cannot miss, because read_stubs either stores the id or throws.
SharedWalk::NodePtr SharedWalk::get_node(std::string_view node_id) {
  NodePtr node = _graph.peek_node(node_id);
  if (!node || node->_materialized) return node;
  if (auto it = _read.find(std::string(node_id)); it != _read.end()) return it->second;
  read_stubs({std::string(node_id)});
  return _read.at(std::string(node_id));
}

void SharedWalk::read_stubs(const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  for (const std::string& id : ids) {
    if (!_read.contains(id)) wanted.push_back(id);
  }
  if (wanted.empty()) return;
  std::unordered_map<std::string, NodePtr> loaded;
  for (auto& [id, record] : _graph.read_stubs_beside(wanted)) loaded.emplace(std::move(id), std::move(record));
  // Every id is checked before a member changes, so a refusal leaves `_read`, `_asked` and
  // `_loaded` as they were.
  for (const std::string& id : wanted) {
    if (!loaded.contains(id)) throw SharedWalkRefused{};
  }
  for (const std::string& id : wanted) {
    NodePtr& record = loaded.at(id);
    // Copied here before the move below; the other way round `_read` would hold null.
    _read.emplace(id, record);
    _asked.push_back(id);
    _loaded.emplace_back(id, std::move(record));
  }
}

bool SharedWalk::owns(const NodePtr& node) const {
  if (!node) return false;
  const auto it = _read.find(node->id);
  // Pointers are compared, not just ids, so a different node object under the same id does not
  // count.
  return it != _read.end() && it->second == node;
}

void SharedWalk::record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations,
                                           std::int64_t total_activated, std::int64_t total_candidates) {
  // With 50 candidates and 42 activated this is 8; with all 50 activated the floor of 1 applies.
  const std::int64_t remaining = std::max<std::int64_t>(1, total_candidates - total_activated);
  const double understanding = GossipRetriever::_compute_understanding_from_iteration(new_activations, remaining);
  core::LearningStep step(understanding, 1.0, std::nullopt, "iteration_" + std::to_string(iteration));
  _monitor.record(step);
  // Moved only now, because recording the step above still needs it whole.
  _steps.push_back(std::move(step));
}

bool SharedWalk::_should_continue_retrieving(double current_volume, const RetrievalContext& context) {
  return _retriever.continue_retrieving(_monitor, current_volume, context);
}

double SharedWalk::_compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                             double avg_activation) const {
  return _retriever._compute_retrieval_volume(activated_nodes, total_candidates, avg_activation);
}

void SharedWalk::hand_over(core::LearningRateMonitor& monitor) {
  if (!_loaded.empty()) _graph.install_paged_records(_asked, _loaded);
  for (core::LearningStep& step : _steps) monitor.record(std::move(step));
  // The moved-from steps are dropped so that a later call cannot record them again.
  _steps.clear();
}

}  // namespace vorna::retrieval
