#pragma once

// The demand-paged boot's choice of recently read nodes to page in first.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorna/base/time.h"

namespace vorna::core {
class MemoryGraph;
}

namespace vorna::storage {

// The ids of the `limit` nodes of `graph` last read after `cutoff`
// (exclusive), newest first, equal times in map order. Materialized nodes
// and the ids in `never_accessed` (stubs stored without a last access,
// whose records carry a filled-in one) are left out. Reads the graph only,
// building no record for a stub held as a row: its owner serialises the
// call with every change.
std::vector<std::string> recent_warmup_candidates(const core::MemoryGraph& graph,
                                                  const std::unordered_set<std::string>& never_accessed,
                                                  Timestamp cutoff, std::size_t limit);

}  // namespace vorna::storage
