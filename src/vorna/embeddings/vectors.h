#pragma once

#include <span>
#include <vector>

#include "vorna/base/error.h"

namespace vorna::embeddings {

// One embedding vector: double-precision components, as many as the
// dimension of the provider that made it. Receivers treat it as read-only.
using Embedding = std::vector<double>;

// An argument the embedding layer cannot work with: vectors of different
// lengths, an unknown provider type word, a setting that is not an integer.
class InvalidArgumentError : public vorna::Error {
 public:
  using Error::Error;
};

// The raw cosine of the angle between `a` and `b`, not clamped (it lies in
// [-1, 1] up to rounding). 0.0 when both are empty or either has norm 0.
// A NaN component gives NaN. Throws InvalidArgumentError
// ("Embedding dimensions don't match: 384 vs 768") when the lengths differ.
// Thread-safe: depends on its arguments alone.
double cosine_similarity(std::span<const double> a, std::span<const double> b);

// `embedding` scaled to unit Euclidean length. An empty vector, or one whose
// norm is 0, comes back unchanged. Thread-safe.
Embedding normalize_embedding(std::span<const double> embedding);

}  // namespace vorna::embeddings
