#include "vorna/embeddings/encoder_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "vorna/embeddings/scan_kernels.h"

namespace vorna::embeddings::kernels {
namespace {

// Every piece of the fit and the seams between them, far tails included.
TEST(EncoderKernelsTest, ErfAndExpAreAccurateEverywhere) {
  double worst_erf = 0.0;
  for (double z = -8.0; z <= 8.0; z += 1.0 / 4096.0) {
    for (double nudge : {0.0, 1e-9, -1e-9}) {
      const double x = z + nudge;
      const double want = std::erf(x);
      if (want == 0.0) continue;
      worst_erf = std::max(worst_erf, std::abs(erf_approx(x) - want) / std::abs(want));
    }
  }
  EXPECT_LT(worst_erf, 1e-7);
  for (double z : {1e-300, -1e-20, 1e-8}) EXPECT_NEAR(erf_approx(z) / z, 2.0 / std::sqrt(std::numbers::pi), 1e-12) << z;
  EXPECT_EQ(erf_approx(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(erf_approx(-std::numeric_limits<double>::infinity()), -1.0);
  EXPECT_TRUE(std::isnan(erf_approx(std::nan(""))));

  double worst_exp = 0.0;
  for (double y = -708.0; y <= 0.0; y += 0.0137) {
    worst_exp = std::max(worst_exp, std::abs(exp_nonpositive(y) - std::exp(y)) / std::exp(y));
  }
  EXPECT_LT(worst_exp, 1e-14);
  EXPECT_EQ(exp_nonpositive(0.0), 1.0);
  EXPECT_GT(exp_nonpositive(-1e6), 0.0);
  EXPECT_LT(exp_nonpositive(-1e6), 1e-300);
  EXPECT_TRUE(std::isnan(exp_nonpositive(std::nan(""))));
}

// GELU in every form against its double-precision definition, 1 + erf taken
// as erfc for negative inputs: one rounding to float and nothing more.
TEST(EncoderKernelsTest, GeluIsTheErfFormRoundedOnce) {
  std::vector<float> xs;
  for (float x = -12.0f; x <= 12.0f; x += 0.003f) xs.push_back(x);
  for (float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 50.0f, -50.0f, 1e30f, -1e30f}) xs.push_back(x);
  for (scan::Isa isa : scan::available_isas()) {
    SCOPED_TRACE(scan::isa_name(isa));
    scan::ScopedIsaOverride force(isa);
    std::vector<float> got = xs;
    gelu(got.data(), got.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double x = xs[i];
      const double z = x / std::sqrt(2.0);
      const double want = 0.5 * x * (z < 0 ? std::erfc(-z) : 1.0 + std::erf(z));
      const double tol = std::abs(want) * 1.2e-7 + 1e-44;
      ASSERT_NEAR(got[i], want, tol) << "x = " << xs[i];
    }
    std::vector<float> special = {std::numeric_limits<float>::infinity(), std::nanf("")};
    gelu(special.data(), special.size());
    EXPECT_EQ(special[0], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(special[1]));
  }
}

// GELU works through blocks of values and computes only the pieces a
// block's largest magnitude reaches: one value from another piece, at any
// place in a block of small ones, must still get the bits it gets alone.
TEST(EncoderKernelsTest, GeluGivesAValueTheSameBitsWhateverItsNeighbours) {
  const float inf = std::numeric_limits<float>::infinity();
  const float outliers[] = {1.5f, -2.0f, 3.6f, -3.6f, 8.0f, -30.0f, inf, -inf, std::nanf("")};
  for (scan::Isa isa : scan::available_isas()) {
    SCOPED_TRACE(scan::isa_name(isa));
    scan::ScopedIsaOverride force(isa);
    auto alone = [](float x) {
      gelu(&x, 1);
      return x;
    };
    for (float outlier : outliers) {
      for (std::size_t at = 0; at < 40; at += 3) {
        SCOPED_TRACE("outlier " + std::to_string(outlier) + " at " + std::to_string(at));
        std::vector<float> values(40);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.37f * static_cast<float>(i % 7) - 1.1f;
        values[at] = outlier;
        std::vector<float> got = values;
        gelu(got.data(), got.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
          const float want = alone(values[i]);
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got[i])) << i;
          } else {
            ASSERT_EQ(got[i], want) << i << ": " << values[i];
          }
        }
      }
    }
  }
}

// Softmax and layer norm against double references in every form, over
// lengths on and off the vector width, with a stride wider than the rows.
TEST(EncoderKernelsTest, SoftmaxAndLayerNormMatchDoubleReferences) {
  std::mt19937 rng(4);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  for (scan::Isa isa : scan::available_isas()) {
    scan::ScopedIsaOverride force(isa);
    for (std::size_t len : {1u, 5u, 16u, 17u, 33u, 384u, 385u}) {
      SCOPED_TRACE(std::string(scan::isa_name(isa)) + " len " + std::to_string(len));
      const std::size_t rows = 3, stride = len + 2;
      std::vector<float> data(rows * stride);
      for (auto& x : data) x = dist(rng);
      data[len / 2] = 80.0f;  // a large score must not overflow
      std::vector<float> soft = data;
      softmax_rows(soft.data(), rows, len, stride);
      std::vector<float> norm = data;
      std::vector<float> gamma(len), beta(len);
      for (auto& x : gamma) x = dist(rng);
      for (auto& x : beta) x = dist(rng);
      std::vector<float> normed(rows * len);
      for (std::size_t r = 0; r < rows; ++r) std::copy_n(data.begin() + r * stride, len, normed.begin() + r * len);
      layer_norm_rows(normed.data(), rows, len, gamma.data(), beta.data(), 1e-12f);
      for (std::size_t r = 0; r < rows; ++r) {
        const float* in = data.data() + r * stride;
        double top = in[0], sum = 0.0, mean = 0.0, var = 0.0;
        for (std::size_t j = 0; j < len; ++j) top = std::max(top, static_cast<double>(in[j]));
        for (std::size_t j = 0; j < len; ++j) sum += std::exp(in[j] - top);
        for (std::size_t j = 0; j < len; ++j) mean += in[j];
        mean /= static_cast<double>(len);
        for (std::size_t j = 0; j < len; ++j) var += (in[j] - mean) * (in[j] - mean);
        var /= static_cast<double>(len);
        for (std::size_t j = 0; j < len; ++j) {
          const double p = std::exp(in[j] - top) / sum;
          EXPECT_NEAR(soft[r * stride + j], p, 1e-6 * p + 1e-12) << r << "," << j;
          const double ln = (in[j] - mean) / std::sqrt(var + 1e-12) * gamma[j] + beta[j];
          EXPECT_NEAR(normed[r * len + j], ln, 1e-5 * (1.0 + std::abs(ln))) << r << "," << j;
        }
        // The gap between rows is left alone.
        if (r + 1 < rows) {
          EXPECT_EQ(soft[r * stride + len], data[r * stride + len]);
        }
      }
    }
  }
}

// One head of `len` rows and width `d`, its queries, keys and values in rows
// `stride` apart (exactly the rows of the sequence, so the address sanitizer
// sees a load reach past them), written to rows `out_stride` apart, against
// the plain definition in double; the gap after each output row is left
// alone.
void expect_attention_head_matches_the_definition(std::mt19937& rng, std::size_t len, std::size_t d,
                                                  std::size_t stride, std::size_t out_stride) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> qkv(len * stride);
  for (auto& x : qkv) x = dist(rng);
  const float* q = qkv.data();
  const float* k = q + d;
  const float* v = q + 2 * d;
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  std::vector<float> out(len * out_stride, -7.0f);
  std::vector<float> scratch(attention_scratch(len, d), std::nanf(""));
  attention_head(q, k, v, stride, len, d, scale, out.data(), out_stride, scratch.data());
  for (std::size_t i = 0; i < len; ++i) {
    std::vector<double> p(len);
    double top = -1e300, sum = 0.0;
    for (std::size_t j = 0; j < len; ++j) {
      double dot = 0.0;
      for (std::size_t c = 0; c < d; ++c) dot += static_cast<double>(q[i * stride + c]) * k[j * stride + c];
      p[j] = dot * scale;
      top = std::max(top, p[j]);
    }
    for (auto& x : p) sum += (x = std::exp(x - top));
    for (std::size_t c = 0; c < d; ++c) {
      double want = 0.0;
      for (std::size_t j = 0; j < len; ++j) want += p[j] / sum * v[j * stride + c];
      ASSERT_NEAR(out[i * out_stride + c], want, 1e-5) << i << "," << c;
    }
    for (std::size_t c = d; c < out_stride; ++c) ASSERT_EQ(out[i * out_stride + c], -7.0f) << "gap written";
  }
}

// One head of attention against a double reference in every form: lengths
// below, on and past the padded block, head widths on and off it, rows
// interleaved with other heads' values as in the encoder's stacked layout.
TEST(EncoderKernelsTest, AttentionHeadMatchesADoubleReference) {
  std::mt19937 rng(9);
  for (scan::Isa isa : scan::available_isas()) {
    scan::ScopedIsaOverride force(isa);
    for (std::size_t len : {1u, 5u, 16u, 17u, 40u}) {
      for (std::size_t d : {8u, 20u, 32u}) {
        SCOPED_TRACE(std::string(scan::isa_name(isa)) + " len " + std::to_string(len) + " d " + std::to_string(d));
        expect_attention_head_matches_the_definition(rng, len, d, 3 * d + 5, d + 3);
      }
    }
  }
}

// The queries of a head are transposed in 16 × 16 register blocks where 16
// divides the head width: widths of one to four blocks and lengths on and
// around a block edge, against the plain definition in every form.
TEST(EncoderKernelsTest, AttentionHeadMatchesTheDefinitionForWholeVectorHeadWidths) {
  std::mt19937 rng(21);
  for (scan::Isa isa : scan::available_isas()) {
    scan::ScopedIsaOverride force(isa);
    for (std::size_t len : {1u, 12u, 15u, 16u, 17u, 33u}) {
      for (std::size_t d : {16u, 32u, 48u, 64u}) {
        SCOPED_TRACE(std::string(scan::isa_name(isa)) + " len " + std::to_string(len) + " d " + std::to_string(d));
        expect_attention_head_matches_the_definition(rng, len, d, 3 * d + 7, d + 1);
      }
    }
  }
}

}  // namespace
}  // namespace vorna::embeddings::kernels
