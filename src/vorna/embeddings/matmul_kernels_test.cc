#include "vorna/embeddings/matmul_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vorna/base/error.h"
#include "vorna/embeddings/scan_kernels.h"

namespace vorna::embeddings::kernels {
namespace {

struct Shape {
  std::size_t n;
  int in, out;
};

std::vector<float> random_floats(std::size_t count, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Shapes that leave partial row runs in every form, partial panels, one
// output, and input counts past one block of the blocked loop.
constexpr Shape kShapes[] = {{1, 1, 1}, {5, 3, 33}, {13, 37, 47}, {29, 300, 63}, {16, 520, 32}, {3, 384, 1}};

TEST(MatmulKernelsTest, LinearMatchesADoubleReferenceInEveryForm) {
  std::mt19937 rng(3);
  for (const Shape& s : kShapes) {
    const auto x = random_floats(s.n * s.in, rng);
    const auto w = random_floats(static_cast<std::size_t>(s.out) * s.in, rng);
    const auto bias = random_floats(s.out, rng);
    const PackedWeights packed(w.data(), s.out, s.in);
    for (scan::Isa isa : scan::available_isas()) {
      SCOPED_TRACE(std::string(scan::isa_name(isa)) + " " + std::to_string(s.n) + "x" + std::to_string(s.in) + "x" +
                   std::to_string(s.out));
      scan::ScopedIsaOverride force(isa);
      // One extra row past the output catches a store beyond it.
      std::vector<float> y((s.n + 1) * s.out, 42.0f);
      linear(x.data(), s.n, packed, bias.data(), y.data());
      for (std::size_t r = 0; r < s.n; ++r) {
        for (int o = 0; o < s.out; ++o) {
          double want = bias[o], magnitude = std::abs(bias[o]);
          for (int k = 0; k < s.in; ++k) {
            const double term = static_cast<double>(x[r * s.in + k]) * w[static_cast<std::size_t>(o) * s.in + k];
            want += term;
            magnitude += std::abs(term);
          }
          ASSERT_NEAR(y[r * s.out + o], want, 1e-6 * magnitude + 1e-7) << r << "," << o;
        }
      }
      for (int o = 0; o < s.out; ++o) ASSERT_EQ(y[s.n * s.out + o], 42.0f) << "written past the last row";
    }
  }
}

// A row's result is the same bits whether it is multiplied alone or among
// others, whichever place it takes in a run of rows: a text's vector must not
// depend on the batch it was encoded in.
TEST(MatmulKernelsTest, ARowsResultDoesNotDependOnTheRowsBesideIt) {
  std::mt19937 rng(5);
  const std::size_t n = 31;
  const int in = 300, out = 40;
  const auto x = random_floats(n * in, rng);
  const auto w = random_floats(static_cast<std::size_t>(out) * in, rng);
  const auto bias = random_floats(out, rng);
  const PackedWeights packed(w.data(), out, in);
  for (scan::Isa isa : scan::available_isas()) {
    SCOPED_TRACE(scan::isa_name(isa));
    scan::ScopedIsaOverride force(isa);
    std::vector<float> all(n * out);
    linear(x.data(), n, packed, bias.data(), all.data());
    for (std::size_t r = 0; r < n; ++r) {
      std::vector<float> alone(out);
      linear(x.data() + r * in, 1, packed, bias.data(), alone.data());
      for (int o = 0; o < out; ++o) ASSERT_EQ(alone[o], all[r * out + o]) << r << "," << o;
    }
  }
}

// Outputs computed a range of panels at a time, on cuts that split a pair of
// panels and that leave the last partial panel alone, are the bits of the
// whole product, and a range touches no output outside it: a pass split by
// outputs over threads gives each text the vector it gets alone.
TEST(MatmulKernelsTest, PanelRangesGiveTheWholeProductsBitsAndTouchNothingElse) {
  struct Case {
    Shape shape;
    std::vector<int> cuts;  // range boundaries after 0, before the end
  };
  const Case cases[] = {
      {{13, 384, 1152}, {1, 4, 17, 35}},  // odd cuts split pairs of panels
      {{26, 1536, 384}, {2, 6, 10}},      // several input blocks
      {{5, 37, 100}, {1, 3}},             // the last panel partial
      {{1, 384, 64}, {1}},
  };
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    const Shape& s = c.shape;
    const auto x = random_floats(s.n * s.in, rng);
    const auto w = random_floats(static_cast<std::size_t>(s.out) * s.in, rng);
    const auto bias = random_floats(s.out, rng);
    const auto start = random_floats(s.n * s.out, rng);
    const PackedWeights packed(w.data(), s.out, s.in);
    std::vector<int> bounds{0};
    bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
    bounds.push_back(packed.panels());
    for (scan::Isa isa : scan::available_isas()) {
      SCOPED_TRACE(std::string(scan::isa_name(isa)) + " " + std::to_string(s.n) + "x" + std::to_string(s.in) + "x" +
                   std::to_string(s.out));
      scan::ScopedIsaOverride force(isa);
      std::vector<float> whole(s.n * s.out);
      linear(x.data(), s.n, packed, bias.data(), whole.data());
      std::vector<float> whole_added = start;
      std::vector<float> scratch(s.n * s.out);
      linear_add(x.data(), s.n, packed, bias.data(), whole_added.data(), scratch.data());

      const float untouched = -12345.0f;
      std::vector<float> pieces(s.n * s.out, untouched);
      std::vector<float> added = start;
      std::vector<float> piece_scratch(s.n * s.out);
      for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const PanelRange range{bounds[b], bounds[b + 1]};
        std::vector<float> one(s.n * s.out, untouched);
        linear(x.data(), s.n, packed, bias.data(), one.data(), range);
        for (std::size_t r = 0; r < s.n; ++r) {
          for (int o = 0; o < s.out; ++o) {
            const bool inside = o >= range.begin * PackedWeights::PANEL && o < range.end * PackedWeights::PANEL;
            const float v = one[r * s.out + o];
            if (inside) {
              pieces[r * s.out + o] = v;
            } else {
              ASSERT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(untouched)) << r << "," << o;
            }
          }
        }
        linear_add(x.data(), s.n, packed, bias.data(), added.data(), piece_scratch.data(), range);
      }
      for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(pieces[i]), std::bit_cast<std::uint32_t>(whole[i])) << i;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(added[i]), std::bit_cast<std::uint32_t>(whole_added[i])) << i;
      }
    }
  }
}

// The residual form gives the bits of the product followed by the addition,
// for one input block and for several, whatever the residual holds.
TEST(MatmulKernelsTest, LinearAddIsTheProductThenTheAddition) {
  std::mt19937 rng(11);
  for (const Shape& s : kShapes) {
    const auto x = random_floats(s.n * s.in, rng);
    const auto w = random_floats(static_cast<std::size_t>(s.out) * s.in, rng);
    const auto bias = random_floats(s.out, rng);
    auto start = random_floats(s.n * s.out, rng);
    start[0] = -0.0f;
    const PackedWeights packed(w.data(), s.out, s.in);
    for (scan::Isa isa : scan::available_isas()) {
      SCOPED_TRACE(std::string(scan::isa_name(isa)) + " " + std::to_string(s.n) + "x" + std::to_string(s.in) + "x" +
                   std::to_string(s.out));
      scan::ScopedIsaOverride force(isa);
      std::vector<float> y(s.n * s.out);
      linear(x.data(), s.n, packed, bias.data(), y.data());
      auto expected = start;
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] += y[i];
      auto residual = start;
      std::vector<float> scratch(s.n * s.out, std::nanf(""));
      linear_add(x.data(), s.n, packed, bias.data(), residual.data(), scratch.data());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(expected[i]), std::bit_cast<std::uint32_t>(residual[i])) << i;
      }
    }
  }
}

// The vector forms compute each sum as one fused multiply-add per input, in
// input order, from the bias: exactly the plain loop below, whichever tile
// (one panel or a pair of whole panels side by side) a row run and a panel
// fall into. Shapes: one row, row counts that leave partial runs of either
// tile, pairs of panels with a whole or partial odd panel after them, a last
// panel with its first sixteen outputs whole and the rest partial or none
// (56, 48, 44: the whole and the masked halves of a panel side by side), and
// inputs past one block of the blocked loop.
TEST(MatmulKernelsTest, VectorFormsAreAFusedMultiplyAddChainInInputOrder) {
  constexpr Shape kWideShapes[] = {{1, 5, 64},     {6, 17, 128},  {7, 600, 96},  {13, 384, 130}, {20, 520, 192},
                                   {5, 3, 65},     {1, 1536, 384}, {31, 40, 160}, {9, 70, 56},    {7, 530, 48},
                                   {4, 33, 44}};
  std::mt19937 rng(17);
  for (const Shape& s : kWideShapes) {
    const auto x = random_floats(s.n * s.in, rng);
    const auto w = random_floats(static_cast<std::size_t>(s.out) * s.in, rng);
    const auto bias = random_floats(s.out, rng);
    const auto start = random_floats(s.n * s.out, rng);
    std::vector<float> want(s.n * s.out);
    for (std::size_t r = 0; r < s.n; ++r) {
      for (int o = 0; o < s.out; ++o) {
        float acc = bias[o];
        for (int k = 0; k < s.in; ++k) acc = std::fma(x[r * s.in + k], w[static_cast<std::size_t>(o) * s.in + k], acc);
        want[r * s.out + o] = acc;
      }
    }
    const PackedWeights packed(w.data(), s.out, s.in);
    for (scan::Isa isa : scan::available_isas()) {
      if (isa == scan::Isa::PORTABLE) continue;  // plain multiplies and adds, checked above
      SCOPED_TRACE(std::string(scan::isa_name(isa)) + " " + std::to_string(s.n) + "x" + std::to_string(s.in) + "x" +
                   std::to_string(s.out));
      scan::ScopedIsaOverride force(isa);
      std::vector<float> y((s.n + 1) * s.out, 42.0f);
      linear(x.data(), s.n, packed, bias.data(), y.data());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(want[i]), std::bit_cast<std::uint32_t>(y[i])) << i;
      }
      for (int o = 0; o < s.out; ++o) ASSERT_EQ(y[s.n * s.out + o], 42.0f) << "written past the last row";
      auto residual = start;
      std::vector<float> scratch(s.n * s.out, std::nanf(""));
      linear_add(x.data(), s.n, packed, bias.data(), residual.data(), scratch.data());
      for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(start[i] + want[i]), std::bit_cast<std::uint32_t>(residual[i])) << i;
      }
    }
  }
}

TEST(MatmulKernelsTest, AnEmptyWeightMatrixIsRefused) {
  const float w = 1.0f;
  EXPECT_THROW(PackedWeights(&w, 0, 1), InvalidValueError);
  EXPECT_THROW(PackedWeights(&w, 1, 0), InvalidValueError);
  EXPECT_THROW(PackedWeights(&w, -3, 2), InvalidValueError);
}

}  // namespace
}  // namespace vorna::embeddings::kernels
