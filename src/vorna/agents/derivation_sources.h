#pragma once

// The check an agent makes when a model's answer arrives, before it builds
// a memory on the sources it asked about: the answer may come long after
// the question, and a source may have been forgotten, retracted or made
// historical meanwhile.

#include <optional>
#include <string>
#include <vector>

namespace vorna::core {
class MemoryGraph;
}

namespace vorna::agents {

// Why nothing may be derived from `source_ids` any more: the first of them
// that the graph no longer holds, or holds as retracted or historical, named
// with the reason a rejection reports ("Source x is no longer in the graph",
// "Source x was retracted", "Source x is historical"). Nothing when every
// source may still be built on. Reads the held records as they are (a stub
// is not paged in). Requires the graph mutex, held across the check and the
// add it guards.
std::optional<std::string> unusable_source_reason(const core::MemoryGraph& graph,
                                                  const std::vector<std::string>& source_ids);

}  // namespace vorna::agents
