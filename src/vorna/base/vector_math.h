#pragma once

#include <span>
#include <vector>

namespace vorna {

// The raw cosine of the angle between `a` and `b`, not clamped (it lies in
// [-1, 1] up to rounding). 0.0 when both are empty or either has norm 0.
// A NaN component gives NaN. Throws InvalidValueError
// ("Embedding dimensions don't match: 384 vs 768") when the lengths differ.
// Thread-safe: depends on its arguments alone.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// `embedding` scaled to unit Euclidean length. An empty vector, or one whose
// norm is 0, comes back unchanged. Thread-safe.
std::vector<double> normalize_embedding(std::span<const double> embedding);

}  // namespace vorna
