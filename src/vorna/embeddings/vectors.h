#pragma once

#include <vector>

#include "vorna/base/error.h"
#include "vorna/base/vector_math.h"

namespace vorna::embeddings {

// One embedding vector: double-precision components, as many as the
// dimension of the provider that made it. Receivers treat it as read-only.
using Embedding = std::vector<double>;


// The vector helpers live in base so the core can use them without linking
// this library; they are offered here under their usual names.
using vorna::cosine_similarity;
using vorna::normalize_embedding;

}  // namespace vorna::embeddings
