#pragma once

#include <cstddef>
#include <limits>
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

// The panels [begin, end) of a weight matrix: outputs begin·PANEL up to
// end·PANEL (or the last one). The whole matrix by default; a range beyond
// the panels is cut to them. The products of one call can be split into
// ranges run on several threads: every output's sum is the same bits
// whichever range it falls in.
struct PanelRange {
  int begin = 0;
  int end = std::numeric_limits<int>::max();
};

// y[n × out] = bias + x[n × in] · wᵀ, for `n` rows of x (`in` floats each,
// rows `in` apart) and y (rows `out` apart); `bias` holds out floats. The
// form of scan::active_isa() runs; each form sums a row's products in the
// same order for every n, so a row's result does not depend on the rows
// beside it. y must not overlap x. Thread-safe for distinct outputs.
// Only the outputs of `panels` are stored; the rest of y is not touched.
void linear(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* y,
            PanelRange panels = {});

// residual[i] += y[i] for the y linear computes, without storing y: each
// finished sum is added to its place of `residual` (rows `out` apart) while
// it is still in a register, giving the bits of linear followed by the
// addition. `scratch` holds n × out floats for the partial sums of a long
// input row (more than one block of the blocked loop); it is unused
// otherwise. Neither may overlap x. Only the outputs of `panels` (their
// places of residual and scratch) are touched.
void linear_add(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* residual,
                float* scratch, PanelRange panels = {});

}  // namespace vorna::embeddings::kernels
