#pragma once

// The check an agent makes when a model's answer arrives, before it builds
// a memory on the sources it asked about: the answer may come long after
// the question, and a source may have been forgotten, retracted, made
// historical, quarantined or otherwise taken out of the active memories
// meanwhile.

#include <optional>
#include <string>
#include <vector>

namespace vorna::core {
class MemoryGraph;
class MemoryNode;
}

namespace vorna::agents {

// Why nothing may be derived from `source_ids` any more: the first of them
// that the graph no longer holds, or holds in a state other than ACTIVE (the
// only state the agents' candidate scans take a source in), named with the
// reason a rejection reports ("Source x is no longer in the graph", "Source x
// was retracted", "Source x is historical", and "Source x is " followed by
// the state's value for the others, as in "Source x is quarantined").
// Nothing when every source may still be built on. Reads the held records as they are (a stub
// is not paged in). Requires the graph mutex, held across the check and the
// add it guards.
std::optional<std::string> unusable_source_reason(const core::MemoryGraph& graph,
                                                  const std::vector<std::string>& source_ids);

// Gives `derived` the earliest hard expiry among its sources (its time and
// the HARD_DELETE policy) unless it has an earlier hard expiry itself; it
// replaces a soft expiry of its own (a memory holds one). What is
// made from a memory the system deletes at a set time does not keep that
// memory's content past it. Sources with no hard expiry, and ids the graph
// does not hold, change nothing. Reads the held records as they are.
// Requires the graph mutex, held on to the add of `derived`.
void inherit_hard_expiry(const core::MemoryGraph& graph, const std::vector<std::string>& source_ids,
                         core::MemoryNode& derived);

}  // namespace vorna::agents
