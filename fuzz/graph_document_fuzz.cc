// The graph document (what save_to_file writes): any JSON gives a graph or
// a vorna::Error, read strictly or leniently. The document a built graph
// writes reads back leniently, as load_from_file reads it, to a graph of
// the same nodes, edges and clusters.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/core/graph.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorna::Json document;
  try {
    document = vorna::json_parse(vorna::fuzz::as_text(data, size));
  } catch (const vorna::JsonError&) {
    return 0;
  }
  for (bool lenient : {false, true}) {
    std::unique_ptr<vorna::core::MemoryGraph> graph;
    try {
      graph = vorna::core::MemoryGraph::from_dict(document, vorna::core::ReadOptions{.lenient = lenient});
    } catch (const vorna::Error&) {
      continue;
    }
    const vorna::Json written = graph->to_dict();
    const auto again = vorna::core::MemoryGraph::from_dict(written, vorna::core::ReadOptions{.lenient = true});
    if (again->node_count() != graph->node_count() || again->edge_count() != graph->edge_count() ||
        again->cluster_count() != graph->cluster_count()) {
      std::abort();
    }
  }
  return 0;
}
