#pragma once

#include <cstddef>
#include <vector>

namespace vorna::embeddings::kernels {

// The weight matrix of a linear layer (out × in, row-major as a model file
// stores it), rearranged once at load time into panels of PANEL outputs:
// panel p holds, for each input k in order, the PANEL weights of outputs
// p·PANEL … p·PANEL + PANEL - 1 side by side (zero past `out`). A product
// then streams each panel front to back, and no weight is copied per call.
// Immutable once built; shared freely between threads.
class PackedWeights {
 public:
  static constexpr int PANEL = 32;

  PackedWeights() = default;
  // `w` holds out × in floats. Throws InvalidValueError on a zero or
  // negative size.
  PackedWeights(const float* w, int out, int in);

  int out() const { return _out; }
  int in() const { return _in; }
  int panels() const { return (_out + PANEL - 1) / PANEL; }
  // Panel p: in × PANEL floats.
  const float* panel(int p) const { return _data.data() + static_cast<std::size_t>(p) * _in * PANEL; }

 private:
  int _out = 0;
  int _in = 0;
  std::vector<float> _data;
};

// y[n × out] = bias + x[n × in] · wᵀ, for `n` rows of x (`in` floats each,
// rows `in` apart) and y (rows `out` apart); `bias` holds out floats. The
// form of scan::active_isa() runs; each form sums a row's products in the
// same order for every n, so a row's result does not depend on the rows
// beside it. y must not overlap x. Thread-safe for distinct outputs.
void linear(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* y);

// residual[i] += y[i] for the y linear computes, without storing y: each
// finished sum is added to its place of `residual` (rows `out` apart) while
// it is still in a register, giving the bits of linear followed by the
// addition. `scratch` holds n × out floats for the partial sums of a long
// input row (more than one block of the blocked loop); it is unused
// otherwise. Neither may overlap x.
void linear_add(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* residual,
                float* scratch);

}  // namespace vorna::embeddings::kernels
