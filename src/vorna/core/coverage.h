#pragma once

// The coverage block of a recall reply: whether the best match strength
// among the recalled memories reaches the match gate.

#include <string_view>
#include <vector>

#include "vorna/base/json.h"

namespace vorna::core {

inline constexpr std::string_view MATCH_GATE_THRESHOLD_ENV = "VORNA_MATCH_GATE_THRESHOLD";
inline constexpr double DEFAULT_MATCH_GATE_THRESHOLD = 0.6438;

// The gate, read from VORNA_MATCH_GATE_THRESHOLD at every call: absent,
// empty or blank gives the default silently; a value that is not a number
// or lies outside [0.0, 1.0] gives the default with a warning on
// "vorna.core.coverage". Never throws. Any thread.
double match_gate_threshold();

// {"verdict": "covered" | "none" | "unknown", "best_match_strength": number
// or null} of the reply rows: "none" for no rows, "unknown" when no row
// carries a "match_strength", else "covered" when the best strength reaches
// the gate. The gate is read only in that last case. The rows are not changed.
// With `vectors_waiting` (memories of the store have no vector yet, so the
// recall could not compare them) a verdict that would be "none" is
// "unknown": what the store holds on the question is not known yet.
Json coverage_block(const std::vector<Json>& nodes, bool vectors_waiting = false);

}  // namespace vorna::core
