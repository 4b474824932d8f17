#pragma once

// Thresholds shared by the records of the memory graph.

namespace vorna::core {

inline constexpr double FACT_CONFIDENCE_THRESHOLD = 0.85;
inline constexpr double ASSUMPTION_CONFIDENCE_FLOOR = 0.5;
inline constexpr double STRONG_CONNECTION_THRESHOLD = 0.7;
inline constexpr double WEAK_CONNECTION_THRESHOLD = 0.3;
inline constexpr double NEUTRAL_VALENCE_THRESHOLD = 0.1;
inline constexpr double SCOPE_DRIFT_HORN_THRESHOLD = 0.5;

}  // namespace vorna::core
