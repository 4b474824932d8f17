#include "vorna/base/vector_math.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "vorna/base/error.h"

namespace vorna {

namespace {

double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

double norm(std::span<const double> v) { return std::sqrt(dot(v, v)); }

}  // namespace

double cosine_similarity(std::span<const double> a, std::span<const double> b) {
  // The length check comes first, so an empty side against a non-empty one
  // is refused rather than answered with 0.0.
  if (a.size() != b.size()) {
    throw InvalidValueError(fmt::format("Embedding dimensions don't match: {} vs {}", a.size(), b.size()));
  }
  if (a.empty()) return 0.0;
  const double norm_a = norm(a);
  const double norm_b = norm(b);
  // Exact comparison on purpose: only a true zero vector has no direction.
  if (norm_a == 0.0 || norm_b == 0.0) return 0.0;
  return dot(a, b) / (norm_a * norm_b);
}

std::vector<double> normalize_embedding(std::span<const double> embedding) {
  std::vector<double> out(embedding.begin(), embedding.end());
  if (out.empty()) return out;
  const double n = norm(embedding);
  if (n == 0.0) return out;
  for (double& x : out) x /= n;
  return out;
}

}  // namespace vorna
