#pragma once

#include <cstddef>

namespace vorna::embeddings::kernels {

// The element-wise steps of the encoder's forward pass. Each is compiled for
// AVX-512, AVX2+FMA and the portable baseline; a call runs the form of
// scan::active_isa() (the widest the processor supports, or the one a
// ScopedIsaOverride forces). Thread-safe: they touch only their arguments.

// erf(z), from piecewise polynomial fits in double precision: relative error
// below 1e-10 everywhere (erf(±inf) = ±1; NaN gives NaN).
double erf_approx(double z);

// exp(y) for y <= 0, relative error below 1e-14 down to y = -708; below
// that, about 3e-308 (never 0, never a subnormal). NaN gives NaN.
double exp_nonpositive(double y);

// v[i] = 0.5 v (1 + erf(v / sqrt 2)), the exact (erf) form of GELU that BERT
// was trained with, evaluated in double and rounded once to float. For
// negative inputs 1 + erf is formed as erfc directly, so small outputs keep
// their relative precision.
void gelu(float* v, std::size_t n);

// Each of `rows` rows of `len` floats (the first at `data`, the next `stride`
// floats further) replaced by its softmax.
void softmax_rows(float* data, std::size_t rows, std::size_t len, std::size_t stride);

// One head of self-attention over a sequence of `len` tokens: row i of the
// output (d floats at out + i·out_stride) is Σ_j p_ij v_j, where p_i is the
// softmax over j of scale · (q_i · k_j). Query, key and value rows hold d
// floats each, `stride` apart. `scratch` holds attention_scratch(len, d)
// floats.
std::size_t attention_scratch(std::size_t len, std::size_t d);
void attention_head(const float* q, const float* k, const float* v, std::size_t stride, std::size_t len,
                    std::size_t d, float scale, float* out, std::size_t out_stride, float* scratch);

// Each of `rows` rows of `width` floats normalised to mean 0 and variance 1
// (biased variance, `eps` added), then scaled by gamma and shifted by beta,
// all in float.
void layer_norm_rows(float* data, std::size_t rows, std::size_t width, const float* gamma, const float* beta,
                     float eps);

}  // namespace vorna::embeddings::kernels
