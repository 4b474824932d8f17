/*
 * Copies a graph's ids and visits them in slices, taking the graph mutex anew for each slice and
 * reading the stop flag while it is free.
 */
#include "vorna/agents/graph_walk.h"

#include <algorithm>
#include <mutex>

#include "vorna/base/event_flag.h"
#include "vorna/core/graph.h"

namespace vorna::agents {

std::vector<std::string> snapshot_node_ids(core::MemoryGraph& graph) {
  std::lock_guard guard(graph.access_mutex());
  return graph.node_ids();
}

namespace graph_walk_detail {

ChunkedWalkResult walk(core::MemoryGraph& graph, const std::vector<std::string>& ids,
                       const ChunkedWalkOptions& options, const ChunkVisitor& visit, const AfterChunk& after_chunk) {
  const std::size_t chunk = std::max<std::size_t>(1, options.chunk_size);
  ChunkedWalkResult result;
  for (std::size_t start = 0; start < ids.size(); start += chunk) {
    // With start at 0 the flag counts only if stop_before_first is set.
    if (options.stop != nullptr && (start != 0 || options.stop_before_first) && options.stop->is_set()) {
      result.walked = start;
      result.stopped = true;
      return result;
    }
    const std::size_t end = std::min(ids.size(), start + chunk);
    bool go_on = true;
    {
      std::lock_guard guard(graph.access_mutex());
      for (std::size_t i = start; i < end && go_on; ++i) go_on = visit(ids[i]);
    }
    // Set to the chunk's end even when the visitor ended early: for 7 ids in chunks of 3, ending
    // at the fifth gives 6.
    result.walked = end;
    if (after_chunk) after_chunk(end);
    if (!go_on) break;
  }
  return result;
}

}  // namespace graph_walk_detail

}  // namespace vorna::agents
