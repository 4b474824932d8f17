#pragma once

// The least recursive retriever for deep recall: repeated recalls of the
// query through the host's GossipRetriever, with no query refinement and no
// LLM. It merges the unique nodes of every pass (with the passes each was found
// in) and stops after `max_passes`, at `max_total_results` nodes, or after a
// pass that found no new node. Its figures: `clusters_covered` are the
// distinct cluster ids of the nodes found; `cluster_coverage` is their number
// over the number of distinct cluster ids in the graph (0 when it has none);
// `topic_diversity` is clusters covered over nodes found (0 without nodes);
// `volume_achieved` is nodes found over `max_total_results`; termination
// reasons are "max_passes", "max_results" and "no_new_nodes"; the
// diminishing-returns flag is never set. One object serves one run, on the
// caller's thread, under the graph mutex the caller holds.

#include "vorna/core/memory_views.h"

namespace vorna::retrieval {

class PassRecallRetriever : public core::RecursiveRetriever {
 public:
  // `gossip_retriever` must not be null (StateError otherwise).
  PassRecallRetriever(GossipRetriever* gossip_retriever, core::MemoryGraph& graph,
                      const core::RecursiveRetrievalConfig& config);
  core::RecursiveRetrievalResult retrieve(const std::string& query) override;

 private:
  GossipRetriever* _gossip;
  core::MemoryGraph& _graph;
  core::RecursiveRetrievalConfig _config;
};

// Registers PassRecallRetriever as the factory run_recall_deep uses.
void register_default_recall_deep_retriever();

}  // namespace vorna::retrieval
