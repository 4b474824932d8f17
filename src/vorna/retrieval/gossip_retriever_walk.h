#pragma once

// A recall's reads of the graph while it holds the graph mutex shared
// (GossipRetriever::RecallInputs::exclusive): what the walk would change in
// the graph it keeps as state of its own, which the recall hands to the
// graph once it holds the mutex exclusively.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/core/cognitive.h"
#include "vorna/core/graph.h"
#include "vorna/core/materialize.h"
#include "vorna/retrieval/gossip_retriever_kernel.h"

namespace vorna::retrieval {

class GossipRetriever;

// Thrown by a SharedWalk that meets what it cannot read beside the other
// readers; the recall then runs again, from its start, under the
// exclusive hold. Nothing was changed before it is thrown.
struct SharedWalkRefused {};

// Lookups that change nothing the graph holds. A node is peeked; a stub
// the walk needs whole is read from the store (MemoryGraph::
// read_stubs_beside) into a record of the recall's own, kept to be
// installed later. A stub with changes pending (whose stored record lacks
// them), or one the store does not hold, refuses the walk
// (SharedWalkRefused): the exclusive path pages it in as it always has.
// The volume test's learning steps go to a copy of the retriever's
// monitor, taken when the walk starts, and are recorded in the
// retriever's own at the hand-over, in their order.
// Thread-safety: one recall's; used under its caller's shared hold, then
// (install) under the exclusive one.
class SharedWalk final : public core::NodeLookup, public SpreadProgressHost {
 public:
  using NodePtr = std::shared_ptr<core::MemoryNode>;

  SharedWalk(core::MemoryGraph& graph, GossipRetriever& retriever, const core::LearningRateMonitor& monitor);

  // The node as the graph's get_node would hand it out, changing nothing;
  // null when the graph holds no such node. Throws SharedWalkRefused.
  NodePtr get_node(std::string_view node_id) override;
  // The whole records of the stubs among `ids`, read in one store call;
  // kept here and answered by get_node. Throws SharedWalkRefused.
  void read_stubs(const std::vector<std::string>& ids);
  // Whether `node` is a record this walk read itself.
  bool owns(const NodePtr& node) const;

  // The spread's volume test, on the walk's own copy of the monitor.
  void record_retrieval_progress(std::int64_t iteration, std::int64_t new_activations, std::int64_t total_activated,
                                 std::int64_t total_candidates) override;
  bool _should_continue_retrieving(double current_volume, const RetrievalContext& context) override;
  double _compute_retrieval_volume(std::int64_t activated_nodes, std::int64_t total_candidates,
                                   double avg_activation) const override;

  // Under the exclusive hold: installs the records read (those still
  // untouched stubs; see MemoryGraph::install_paged_records) and records
  // the learning steps in the retriever's monitor.
  void hand_over(core::LearningRateMonitor& monitor);

 private:
  core::MemoryGraph& _graph;
  GossipRetriever& _retriever;
  core::LearningRateMonitor _monitor;
  std::vector<core::LearningStep> _steps;
  std::unordered_map<std::string, NodePtr> _read;
  std::vector<std::string> _asked;
  std::vector<std::pair<std::string, NodePtr>> _loaded;
};

}  // namespace vorna::retrieval
