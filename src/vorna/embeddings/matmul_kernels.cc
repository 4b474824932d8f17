#include "vorna/embeddings/matmul_kernels.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "vorna/base/error.h"
#include "vorna/embeddings/scan_kernels.h"

// The product is blocked the usual way for a small register tile: the inputs
// are taken KC at a time, and for each block every panel of the weights
// meets every run of MR rows of x in a tile that keeps MR × PANEL sums in
// registers. A panel's block (KC × PANEL floats, 64 KiB) stays in the
// second-level cache while the row runs stream past it; the rows are read
// where they lie (a packed copy measured no faster, and costs a pass over x).
// A block as long as a whole hidden row (384 inputs in the small sentence
// models) makes one pass, with no partial sums stored and read back between
// blocks: about a tenth faster on AVX-512 than blocks that fit the
// first-level cache, which the streaming loads did not need. The first
// input block starts from the bias, the next ones from what the previous
// block stored, so each sum runs over the inputs in order, one multiply-add
// at a time, whatever the number of rows.
//
// Where a form has a wider tile (AVX-512: two panels side by side), the
// panels are taken in pairs: a row's broadcast input then feeds four
// multiply-adds rather than two, and x is streamed half as often; each sum
// still starts from the same value and gains the same products in the same
// order, so the bits are those of the one-panel tile. A pair needs both
// panels whole; a last, odd or partial panel runs in the one-panel tile.

namespace vorna::embeddings::kernels {

PackedWeights::PackedWeights(const float* w, int out, int in) : _out(out), _in(in) {
  if (out <= 0 || in <= 0) throw InvalidValueError("a weight matrix has no rows or no columns");
  _data.assign(static_cast<std::size_t>(panels()) * in * PANEL, 0.0f);
  for (int o = 0; o < out; ++o) {
    float* dst = _data.data() + static_cast<std::size_t>(o / PANEL) * in * PANEL + o % PANEL;
    const float* src = w + static_cast<std::size_t>(o) * in;
    for (int k = 0; k < in; ++k) dst[static_cast<std::size_t>(k) * PANEL] = src[k];
  }
}

namespace {

constexpr int PANEL = PackedWeights::PANEL;
constexpr int KC = 512;

// One tile: ROWS × `cols` sums (ROWS at most MR, `cols` at most PANEL)
// start from `init` (rows `ld_init` apart; 0 repeats the bias row), gain the
// products of the rows at `a` (`lda` apart) with the panel block `b` over kc
// inputs, and are stored at `c` (rows `ldc` apart), each with the value at
// the same place of `add` added first when `add` is not null (it may be c
// itself). The row count is a template argument so that every sum has a
// register of its own; a form provides tile<1> … tile<MR>.
using TileFn = void (*)(int kc, const float* a, std::size_t lda, const float* b, const float* init,
                        std::size_t ld_init, float* c, std::size_t ldc, int cols, const float* add);

template <class Form, int... R>
constexpr std::array<TileFn, sizeof...(R)> tiles_of(std::integer_sequence<int, R...>) {
  return {&Form::template tile<R + 1>...};
}

// A tile of two whole panels side by side: ROWS × 2·PANEL sums, as TileFn
// with the second panel's block `ldb` floats past the first's (b) and every
// column in use.
using WideTileFn = void (*)(int kc, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                            const float* init, std::size_t ld_init, float* c, std::size_t ldc, const float* add);

template <class Form, int... R>
constexpr std::array<WideTileFn, sizeof...(R)> wide_tiles_of(std::integer_sequence<int, R...>) {
  return {&Form::template wide_tile<R + 1>...};
}

// The rows cut into as few runs of at most `most` as cover them, of sizes
// that differ by one at most (the longer first). A short batch then has no
// run of a row or two, whose tile keeps too few sums in flight to hide the
// multiply-add's latency: 26 rows run as 6 6 5 5 5 rather than 6 6 6 6 2.
// Which tile a row runs in changes no bit of its sums.
struct RowRuns {
  std::size_t count, base, longer;
  RowRuns(std::size_t n, int most)
      : count((n + static_cast<std::size_t>(most) - 1) / static_cast<std::size_t>(most)),
        base(count == 0 ? 0 : n / count),
        longer(count == 0 ? 0 : n % count) {}
  std::size_t rows(std::size_t i) const { return base + (i < longer ? 1 : 0); }
};

// `residual` null: y = bias + x·wᵀ. Otherwise the finished sums are added
// to `residual` in place, and y holds the partial sums of all but the last
// input block (it is not touched when one block covers the inputs).
// Only the outputs of panels [p_begin, p_end) are computed and stored.
template <class Form>
inline void linear_blocked(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* y,
                           float* residual, int p_begin, int p_end) {
  constexpr int MR = Form::MR;
  static constexpr auto tiles = tiles_of<Form>(std::make_integer_sequence<int, MR>());
  const int in = w.in();
  const std::size_t out = static_cast<std::size_t>(w.out());
  const RowRuns runs(n, MR);
  for (int k0 = 0; k0 < in; k0 += KC) {
    const int kc = std::min(KC, in - k0);
    const bool first = k0 == 0;
    const bool last = k0 + kc == in;
    int p = p_begin;
    if constexpr (requires { Form::WIDE_MR; }) {
      constexpr int WR = Form::WIDE_MR;
      static constexpr auto wide = wide_tiles_of<Form>(std::make_integer_sequence<int, WR>());
      const std::size_t ldb = static_cast<std::size_t>(in) * PANEL;
      for (; p + 2 <= p_end && (p + 2) * PANEL <= w.out(); p += 2) {
        const float* b = w.panel(p) + static_cast<std::size_t>(k0) * PANEL;
        const int j0 = p * PANEL;
        const RowRuns wide_runs(n, WR);
        for (std::size_t i = 0, r0 = 0; i < wide_runs.count; r0 += wide_runs.rows(i), ++i) {
          const std::size_t rows = wide_runs.rows(i);
          float* c = y + r0 * out + j0;
          const float* init = first ? bias + j0 : c;
          if (residual != nullptr && last) {
            float* r = residual + r0 * out + j0;
            wide[rows - 1](kc, x + r0 * in + k0, in, b, ldb, init, first ? 0 : out, r, out, r);
          } else {
            wide[rows - 1](kc, x + r0 * in + k0, in, b, ldb, init, first ? 0 : out, c, out, nullptr);
          }
        }
      }
    }
    for (; p < p_end; ++p) {
      const float* b = w.panel(p) + static_cast<std::size_t>(k0) * PANEL;
      const int j0 = p * PANEL;
      const int cols = std::min(PANEL, w.out() - j0);
      for (std::size_t i = 0, r0 = 0; i < runs.count; r0 += runs.rows(i), ++i) {
        const std::size_t rows = runs.rows(i);
        float* c = y + r0 * out + j0;
        const float* init = first ? bias + j0 : c;
        if (residual != nullptr && last) {
          float* r = residual + r0 * out + j0;
          tiles[rows - 1](kc, x + r0 * in + k0, in, b, init, first ? 0 : out, r, out, cols, r);
        } else {
          tiles[rows - 1](kc, x + r0 * in + k0, in, b, init, first ? 0 : out, c, out, cols, nullptr);
        }
      }
    }
  }
}

// The portable form: plain loops over a PANEL-wide row of sums, which the
// compiler vectorises for the baseline instruction set.
struct Portable {
  static constexpr int MR = 4;

  template <int ROWS>
  static void tile(int kc, const float* a, std::size_t lda, const float* b, const float* init, std::size_t ld_init,
                   float* c, std::size_t ldc, int cols, const float* add) {
    float acc[ROWS][PANEL] = {};
    for (int r = 0; r < ROWS; ++r) std::copy_n(init + r * ld_init, cols, acc[r]);
    for (int k = 0; k < kc; ++k) {
      for (int r = 0; r < ROWS; ++r) {
        const float av = a[r * lda + k];
        for (int j = 0; j < PANEL; ++j) acc[r][j] += av * b[j];
      }
      b += PANEL;
    }
    if (add != nullptr) {
      for (int r = 0; r < ROWS; ++r) {
        for (int j = 0; j < cols; ++j) acc[r][j] += add[r * ldc + j];
      }
    }
    for (int r = 0; r < ROWS; ++r) std::copy_n(acc[r], cols, c + r * ldc);
  }
};

#if defined(__x86_64__) || defined(__i386__)

// AVX2: six rows by sixteen outputs in twelve registers; a PANEL-wide tile
// is two of them side by side. A half tile whose sixteen outputs are all in
// use loads and stores them whole: on some cores (AMD's Zen among them) a
// masked store costs many times a plain one, and a tile stores twelve per
// pass over its inputs.
struct Avx2 {
  static constexpr int MR = 6;

  __attribute__((target("avx2,fma"))) static __m256i lanes_below(int cols) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(cols), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }

  // Eight floats at p: whole when FULL, else the lanes of `mask` (zero in
  // the others).
  template <bool FULL>
  __attribute__((target("avx2,fma"))) static __m256 load8(const float* p, __m256i mask) {
    if constexpr (FULL) {
      return _mm256_loadu_ps(p);
    } else {
      return _mm256_maskload_ps(p, mask);
    }
  }

  template <bool FULL>
  __attribute__((target("avx2,fma"))) static void store8(float* p, __m256i mask, __m256 v) {
    if constexpr (FULL) {
      _mm256_storeu_ps(p, v);
    } else {
      _mm256_maskstore_ps(p, mask, v);
    }
  }

  template <int ROWS, bool FULL>
  __attribute__((target("avx2,fma"))) static void half_tile_of(int kc, const float* a, std::size_t lda,
                                                               const float* b, const float* init,
                                                               std::size_t ld_init, float* c, std::size_t ldc,
                                                               int cols, const float* add) {
    const __m256i m0 = lanes_below(cols);
    const __m256i m1 = lanes_below(cols - 8);
    __m256 acc0[ROWS], acc1[ROWS];
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
      acc0[r] = load8<FULL>(init + r * ld_init, m0);
      acc1[r] = load8<FULL>(init + r * ld_init + 8, m1);
    }
    for (int k = 0; k < kc; ++k) {
      const __m256 b0 = _mm256_loadu_ps(b);
      const __m256 b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 8
      for (int r = 0; r < ROWS; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r * lda + k);
        acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
        acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
      }
      b += PANEL;
    }
    if (add != nullptr) {
#pragma GCC unroll 8
      for (int r = 0; r < ROWS; ++r) {
        acc0[r] = _mm256_add_ps(acc0[r], load8<FULL>(add + r * ldc, m0));
        acc1[r] = _mm256_add_ps(acc1[r], load8<FULL>(add + r * ldc + 8, m1));
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
      store8<FULL>(c + r * ldc, m0, acc0[r]);
      store8<FULL>(c + r * ldc + 8, m1, acc1[r]);
    }
  }

  template <int ROWS>
  __attribute__((target("avx2,fma"))) static void half_tile(int kc, const float* a, std::size_t lda, const float* b,
                                                            const float* init, std::size_t ld_init, float* c,
                                                            std::size_t ldc, int cols, const float* add) {
    if (cols >= 16) {
      half_tile_of<ROWS, true>(kc, a, lda, b, init, ld_init, c, ldc, 16, add);
    } else {
      half_tile_of<ROWS, false>(kc, a, lda, b, init, ld_init, c, ldc, cols, add);
    }
  }

  template <int ROWS>
  __attribute__((target("avx2,fma"))) static void tile(int kc, const float* a, std::size_t lda, const float* b,
                                                       const float* init, std::size_t ld_init, float* c,
                                                       std::size_t ldc, int cols, const float* add) {
    half_tile<ROWS>(kc, a, lda, b, init, ld_init, c, ldc, std::min(cols, 16), add);
    if (cols > 16) {
      half_tile<ROWS>(kc, a, lda, b + 16, init + 16, ld_init, c + 16, ldc, cols - 16,
                      add == nullptr ? nullptr : add + 16);
    }
  }
};

// AVX-512: fourteen rows by PANEL outputs in 28 of the 32 registers, and
// six rows by two panels in 24 (the four panel vectors and the broadcast
// take five more). On the encoder's four products (a batch of ~370 rows) the
// wide tile measured 3 to 4% faster on one core: fewer broadcasts and passes
// over x per multiply-add.
struct Avx512 {
  static constexpr int MR = 14;
  static constexpr int WIDE_MR = 6;

  __attribute__((target("avx512f,avx2,fma"))) static __mmask16 mask_below(int cols) {
    return cols >= 16 ? static_cast<__mmask16>(0xFFFF)
                      : static_cast<__mmask16>(cols <= 0 ? 0u : (1u << cols) - 1u);
  }

  template <int ROWS>
  __attribute__((target("avx512f,avx2,fma"))) static void tile(int kc, const float* a, std::size_t lda,
                                                                const float* b, const float* init,
                                                                std::size_t ld_init, float* c, std::size_t ldc,
                                                                int cols, const float* add) {
    const __mmask16 m0 = mask_below(cols);
    const __mmask16 m1 = mask_below(cols - 16);
    __m512 acc0[ROWS], acc1[ROWS];
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
      acc0[r] = _mm512_maskz_loadu_ps(m0, init + r * ld_init);
      acc1[r] = _mm512_maskz_loadu_ps(m1, init + r * ld_init + 16);
    }
    for (int k = 0; k < kc; ++k) {
      const __m512 b0 = _mm512_loadu_ps(b);
      const __m512 b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 16
      for (int r = 0; r < ROWS; ++r) {
        const __m512 av = _mm512_set1_ps(a[r * lda + k]);
        acc0[r] = _mm512_fmadd_ps(av, b0, acc0[r]);
        acc1[r] = _mm512_fmadd_ps(av, b1, acc1[r]);
      }
      b += PANEL;
    }
    if (add != nullptr) {
#pragma GCC unroll 16
      for (int r = 0; r < ROWS; ++r) {
        acc0[r] = _mm512_add_ps(acc0[r], _mm512_maskz_loadu_ps(m0, add + r * ldc));
        acc1[r] = _mm512_add_ps(acc1[r], _mm512_maskz_loadu_ps(m1, add + r * ldc + 16));
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
      _mm512_mask_storeu_ps(c + r * ldc, m0, acc0[r]);
      _mm512_mask_storeu_ps(c + r * ldc + 16, m1, acc1[r]);
    }
  }

  template <int ROWS>
  __attribute__((target("avx512f,avx2,fma"))) static void wide_tile(int kc, const float* a, std::size_t lda,
                                                                     const float* b, std::size_t ldb,
                                                                     const float* init, std::size_t ld_init,
                                                                     float* c, std::size_t ldc, const float* add) {
    constexpr int V = 2 * PANEL / 16;  // vectors across the tile
    static_assert(V == 4, "the loop below names the four vectors of two 32-wide panels");
    __m512 acc[ROWS][V];
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 4
      for (int q = 0; q < V; ++q) acc[r][q] = _mm512_loadu_ps(init + r * ld_init + 16 * q);
    }
    const float* b2 = b + ldb;
    for (int k = 0; k < kc; ++k) {
      const __m512 w0 = _mm512_loadu_ps(b);
      const __m512 w1 = _mm512_loadu_ps(b + 16);
      const __m512 w2 = _mm512_loadu_ps(b2);
      const __m512 w3 = _mm512_loadu_ps(b2 + 16);
#pragma GCC unroll 8
      for (int r = 0; r < ROWS; ++r) {
        const __m512 av = _mm512_set1_ps(a[r * lda + k]);
        acc[r][0] = _mm512_fmadd_ps(av, w0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(av, w1, acc[r][1]);
        acc[r][2] = _mm512_fmadd_ps(av, w2, acc[r][2]);
        acc[r][3] = _mm512_fmadd_ps(av, w3, acc[r][3]);
      }
      b += PANEL;
      b2 += PANEL;
    }
    if (add != nullptr) {
#pragma GCC unroll 8
      for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 4
        for (int q = 0; q < V; ++q) acc[r][q] = _mm512_add_ps(acc[r][q], _mm512_loadu_ps(add + r * ldc + 16 * q));
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 4
      for (int q = 0; q < V; ++q) _mm512_storeu_ps(c + r * ldc + 16 * q, acc[r][q]);
    }
  }
};

#endif

}  // namespace

namespace {

void linear_any(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* y, float* residual,
                PanelRange panels) {
  const int p_begin = std::clamp(panels.begin, 0, w.panels());
  const int p_end = std::clamp(panels.end, p_begin, w.panels());
  if (n == 0 || p_begin == p_end) return;
  switch (scan::active_isa()) {
#if defined(__x86_64__) || defined(__i386__)
    case scan::Isa::AVX512:
      return linear_blocked<Avx512>(x, n, w, bias, y, residual, p_begin, p_end);
    case scan::Isa::AVX2:
      return linear_blocked<Avx2>(x, n, w, bias, y, residual, p_begin, p_end);
#endif
    default:
      return linear_blocked<Portable>(x, n, w, bias, y, residual, p_begin, p_end);
  }
}

}  // namespace

void linear(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* y, PanelRange panels) {
  linear_any(x, n, w, bias, y, nullptr, panels);
}

void linear_add(const float* x, std::size_t n, const PackedWeights& w, const float* bias, float* residual,
                float* scratch, PanelRange panels) {
  linear_any(x, n, w, bias, scratch, residual, panels);
}

}  // namespace vorna::embeddings::kernels
