/*
 * Checks cosine_similarity and normalize_embedding through the names vectors.h offers, on
 * ordinary, empty, zero, NaN and mismatched input.
 */
#include "vorna/embeddings/vectors.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorna::embeddings {
namespace {

TEST(CosineSimilarityTest, GivesTheRawCosine) {
  struct Case {
    const char* name;
    Embedding a;
    Embedding b;
    double expected;
  };
  const Case cases[] = {
      {"both empty", {}, {}, 0.0},
      {"zero against itself", {0, 0, 0}, {0, 0, 0}, 0.0},
      {"zero against non-zero", {0, 0}, {1, 2}, 0.0},
      {"non-zero against zero", {1, 2}, {0, 0}, 0.0},
      {"itself", {0.3, -1.2, 4.0}, {0.3, -1.2, 4.0}, 1.0},
      {"negation", {0.3, -1.2, 4.0}, {-0.3, 1.2, -4.0}, -1.0},
      {"orthogonal", {1, 0}, {0, 7}, 0.0},
      {"scaled second argument", {1, 0}, {5, 5}, std::sqrt(0.5)},
      {"unscaled second argument", {1, 0}, {1, 1}, std::sqrt(0.5)},
      {"scaled first argument", {40, 0}, {1, 1}, std::sqrt(0.5)},
  };
  // The scaled cases show that length cancels out: {1, 0} with {5, 5} gives 5 / (1 * sqrt(50)) =
  // sqrt(0.5), as with {1, 1}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-12);
  }
}

TEST(CosineSimilarityTest, RefusesDifferentLengthsNamingFirstThenSecond) {
  struct Case {
    std::size_t a;
    std::size_t b;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, "Embedding dimensions don't match: 0 vs 1"},
      {384, 768, "Embedding dimensions don't match: 384 vs 768"},
      {768, 384, "Embedding dimensions don't match: 768 vs 384"},
      // A zero vector does not escape the check: the lengths come first.
      {3, 2, "Embedding dimensions don't match: 3 vs 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // Parentheses matter here: Embedding(3, 0.0) is three zeros, while braces would make a
      // two-element vector.
      cosine_similarity(Embedding(c.a, 0.0), Embedding(c.b, 1.0));
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CosineSimilarityTest, IsNotClampedAndPropagatesNaN) {
  EXPECT_TRUE(std::isnan(cosine_similarity(Embedding{1.0, NAN}, Embedding{1.0, 1.0})));
  // Large components: no overflow guard is promised, but ordinary magnitudes
  // must stay within rounding of the range.
  const Embedding v{1e-3, 7.0, -2.5, 1e3};
  // The tolerance allows only a few rounding steps, since neighbouring doubles just above 1.0 lie
  // about 2.2e-16 apart.
  EXPECT_NEAR(cosine_similarity(v, v), 1.0, 1e-15);
}

TEST(NormalizeEmbeddingTest, ScalesToUnitLength) {
  // The length of {3, 4} is 5, so the components become 3/5 and 4/5.
  const Embedding out = normalize_embedding(Embedding{3, 4});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0], 0.6);
  EXPECT_DOUBLE_EQ(out[1], 0.8);

  const Embedding v{0.1, -7.25, 3.0, 1e-4, 42.0};
  const Embedding once = normalize_embedding(v);
  double sum = 0;
  for (double x : once) sum += x * x;
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-15);
  // A vector that already has unit length must come back the same, apart from the rounding left in
  // its length.
  const Embedding twice = normalize_embedding(once);
  for (std::size_t i = 0; i < once.size(); ++i) EXPECT_NEAR(twice[i], once[i], 1e-15);
}

TEST(NormalizeEmbeddingTest, HandsBackEmptyAndZeroVectorsUnchanged) {
  EXPECT_TRUE(normalize_embedding(Embedding{}).empty());
  // Dividing by a length of 0 would give NaN, which equals nothing, so this comparison would fail.
  EXPECT_EQ(normalize_embedding(Embedding{0, 0, 0}), (Embedding{0, 0, 0}));
  // One NaN makes the whole length NaN, so dividing by it turns the finite component into NaN as
  // well.
  const Embedding nan_out = normalize_embedding(Embedding{NAN, 1.0});
  EXPECT_TRUE(std::isnan(nan_out[0]) && std::isnan(nan_out[1]));
}

}  // namespace
}  // namespace vorna::embeddings
