#include "vorna/sensorial/constants.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace vorna::sensorial {
namespace {

template <class T, class V>
constexpr bool is_a(const V&) {
  return std::is_same_v<V, T>;
}

// Whole-valued reals stay reals and counts stay integers: a reader that
// divides by one of them relies on its type.
TEST(SensorialConstantsTest, KeepTheirDeclaredTypes) {
  static_assert(is_a<int>(MODEL_ENTRY_MAX_AGE_HOURS));
  static_assert(is_a<int>(DELTA_LEARNING_INTERVAL_SECONDS));
  static_assert(is_a<int>(OSCILLATION_REVERSAL_THRESHOLD));
  static_assert(is_a<int>(MAX_SIMULATION_REQUESTS_PER_CYCLE));
  static_assert(is_a<double>(MAX_SIMULATION_TIMEOUT_SECONDS));
  static_assert(is_a<double>(MAX_SIMULATION_TIME_HORIZON));
  static_assert(is_a<double>(ATTENTION_SENSORIAL_DOMAIN_BOOST));
  EXPECT_EQ(ATTENTION_SENSORIAL_DOMAIN_BOOST, 1.5);
  EXPECT_EQ(SIGNIFICANT_DIVERGENCE_THRESHOLD, NOTABLE_DIVERGENCE_THRESHOLD);
}

}  // namespace
}  // namespace vorna::sensorial
