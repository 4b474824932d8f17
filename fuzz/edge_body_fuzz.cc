// The boot's fast reader of stored edge bodies against validated reading:
// whatever body the fast reader accepts, validated (lenient) reading of the
// same text must accept too and give the same edge map.
#include <cstdlib>

#include "fuzz_support.h"
#include "vorna/base/json.h"
#include "vorna/core/edge.h"
#include "vorna/storage/edge_body.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorna::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = vorna::fuzz::as_text(data, size);
  const auto values = vorna::storage::read_edge_body(body);
  if (!values) return 0;
  vorna::core::EdgePtr validated;
  try {
    validated = vorna::core::MemoryEdge::from_dict(vorna::json_parse(body), vorna::core::ReadOptions{.lenient = true});
  } catch (const vorna::Error&) {
    std::abort();
  }
  vorna::core::MemoryEdge fast(values->id, values->source_node, values->target_node, values->relationship,
                               values->weight, values->dynamics);
  fast.cross_cluster = values->cross_cluster;
  fast.source_cluster_id = values->source_cluster_id;
  fast.target_cluster_id = values->target_cluster_id;
  if (vorna::json_dump(fast.to_dict()) != vorna::json_dump(validated->to_dict())) std::abort();
  return 0;
}
