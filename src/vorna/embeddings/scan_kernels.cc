#include "vorna/embeddings/scan_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "vorna/base/error.h"
#include "vorna/base/helper_pool.h"
#include "vorna/base/thread.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VORNA_SCAN_X86 1
#else
#define VORNA_SCAN_X86 0
#endif

namespace vorna::embeddings::scan {

namespace {

constexpr std::size_t BLOCK_ROWS = 64;  // rows scored per kernel call of a fused scan
constexpr std::size_t GROUP_QUERIES = 16;  // queries of one form a shared pass scores together
constexpr std::size_t TILE_AHEAD = 16;     // rows ahead a tile of a shared pass prefetches

// ---- Portable form -----------------------------------------------------------
// Eight partial sums in fixed lanes: the compiler vectorises the inner loop
// with whatever the baseline target offers (SSE2 on x86-64).

float dot_portable(const float* a, const float* q, std::size_t dim) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += a[i + j] * q[i + j];
  }
  float tail = 0.0f;
  for (; i < dim; ++i) tail += a[i] * q[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

void dot_rows_portable(const float* const* rows, std::size_t count, std::size_t dim, const float* q, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_portable(rows[r], q, dim);
}

void score_block_portable(const float* rows, std::size_t count, std::size_t dim, const float* q, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = dot_portable(rows + r * dim, q, dim);
}

// 1 - dot, the inner-product distance of the HNSW graph (`dim` points to
// the length as a size_t).
float distance_portable(const void* a, const void* b, const void* dim) {
  return 1.0f - dot_portable(static_cast<const float*>(a), static_cast<const float*>(b),
                             *static_cast<const std::size_t*>(dim));
}

#if VORNA_SCAN_X86

// ---- AVX2 + FMA ------------------------------------------------------------------
// One accumulator per row; four rows share each load of the query. Every row
// goes through the same sequence of operations whether it is scored in a
// group of four or alone.

__attribute__((target("avx2,fma"))) inline float hsum_avx2(__m256 v) {
  const __m128 lo = _mm256_castps256_ps128(v);
  const __m128 hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) inline float tail_avx2(const float* a, const float* q, std::size_t from,
                                                            std::size_t dim) {
  float t = 0.0f;
  for (std::size_t i = from; i < dim; ++i) t += a[i] * q[i];
  return t;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* q, std::size_t dim) {
  const std::size_t body = dim & ~std::size_t{7};
  __m256 s = _mm256_setzero_ps();
  for (std::size_t i = 0; i < body; i += 8) s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i), s);
  return hsum_avx2(s) + tail_avx2(a, q, body, dim);
}

__attribute__((target("avx2,fma"))) void dot_rows_avx2(const float* const* rows, std::size_t count,
                                                        std::size_t dim, const float* q, float* out) {
  const std::size_t body = dim & ~std::size_t{7};
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* a0 = rows[r];
    const float* a1 = rows[r + 1];
    const float* a2 = rows[r + 2];
    const float* a3 = rows[r + 3];
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps();
    __m256 s3 = _mm256_setzero_ps();
    for (std::size_t i = 0; i < body; i += 8) {
      const __m256 x = _mm256_loadu_ps(q + i);
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + i), x, s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + i), x, s1);
      s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + i), x, s2);
      s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + i), x, s3);
    }
    out[r] = hsum_avx2(s0) + tail_avx2(a0, q, body, dim);
    out[r + 1] = hsum_avx2(s1) + tail_avx2(a1, q, body, dim);
    out[r + 2] = hsum_avx2(s2) + tail_avx2(a2, q, body, dim);
    out[r + 3] = hsum_avx2(s3) + tail_avx2(a3, q, body, dim);
  }
  for (; r < count; ++r) out[r] = dot_avx2(rows[r], q, dim);
}

// Rows of a contiguous block, one after the other, with the arithmetic of
// dot_avx2: the block is read as one forward stream, which the memory
// system serves much faster than rows read side by side (streams a row
// length apart defeat the hardware prefetcher). Unrolled so that fewer
// loop instructions stand between one row's chain of FMAs and the next
// row's loads.
__attribute__((target("avx2,fma"))) void score_block_avx2(const float* rows, std::size_t count, std::size_t dim,
                                                           const float* q, float* out) {
  const std::size_t body = dim & ~std::size_t{7};
  for (std::size_t r = 0; r < count; ++r) {
    const float* a = rows + r * dim;
    __m256 s = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (std::size_t i = 0; i < body; i += 8) s = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i), s);
    out[r] = hsum_avx2(s) + tail_avx2(a, q, body, dim);
  }
}

// A tile of the shared pass in the eight-lane form, as score_tile_avx512
// is in the sixteen-lane one: R rows (a row length apart from `a`) against
// J queries, one eight-lane sum for each pair held in registers, each step
// of the rows and queries loaded once for all of them and the rows
// TILE_AHEAD on prefetched. A pair's sum takes the very FMAs of
// score_block_avx2 and the same final sum and tail, so its score is the one
// a scan alone gives, bit for bit. The sixteen registers of the form hold
// three rows by four queries with the loads beside them.
template <int R, int J>
__attribute__((target("avx2,fma"))) inline void score_tile_avx2(const float* a, std::size_t dim, std::size_t body,
                                                                const float* const* q, float* const* out,
                                                                std::size_t at) {
  __m256 s[R][J];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) s[r][j] = _mm256_setzero_ps();
  }
  for (std::size_t i = 0; i < body; i += 8) {
    __m256 x[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      // One prefetch a cache line: every other step (see score_tile_avx512
      // for the integer address).
      if (i % 16 == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(a + r * dim + i) +
                                                   TILE_AHEAD * dim * sizeof(float)),
                     _MM_HINT_T0);
      }
      x[r] = _mm256_loadu_ps(a + r * dim + i);
    }
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) {
      const __m256 y = _mm256_loadu_ps(q[j] + i);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) s[r][j] = _mm256_fmadd_ps(x[r], y, s[r][j]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) out[j][at + r] = hsum_avx2(s[r][j]) + tail_avx2(a + r * dim, q[j], body, dim);
  }
}

// The tiles of one R-row stretch against `m` queries, four at a time and
// the one to three left over.
template <int R>
__attribute__((target("avx2,fma"))) inline void score_tiles_avx2(const float* a, std::size_t dim, std::size_t body,
                                                                 const float* const* q, std::size_t m,
                                                                 float* const* out, std::size_t at) {
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) score_tile_avx2<R, 4>(a, dim, body, q + j, out + j, at);
  switch (m - j) {
    case 3:
      return score_tile_avx2<R, 3>(a, dim, body, q + j, out + j, at);
    case 2:
      return score_tile_avx2<R, 2>(a, dim, body, q + j, out + j, at);
    case 1:
      return score_tile_avx2<R, 1>(a, dim, body, q + j, out + j, at);
    default:
      return;
  }
}

// score_block_avx2 for the `m` queries q[0..m-1] at once, their scores to
// out[0..m-1], each the same bit for bit as its own pass gives: three rows
// at a time against every query, as score_block_many_avx512 goes.
__attribute__((target("avx2,fma"))) void score_block_many_avx2(const float* rows, std::size_t count,
                                                                std::size_t dim, const float* const* q,
                                                                std::size_t m, float* const* out) {
  const std::size_t body = dim & ~std::size_t{7};
  std::size_t r = 0;
  for (; r + 3 <= count; r += 3) score_tiles_avx2<3>(rows + r * dim, dim, body, q, m, out, r);
  switch (count - r) {
    case 2:
      return score_tiles_avx2<2>(rows + r * dim, dim, body, q, m, out, r);
    case 1:
      return score_tiles_avx2<1>(rows + r * dim, dim, body, q, m, out, r);
    default:
      return;
  }
}

// The graph's distance: one pair of vectors at a time, mostly from cache,
// so four partial sums keep the FMA units busy instead of waiting on one
// chain.
__attribute__((target("avx2,fma"))) float distance_avx2(const void* pa, const void* pb, const void* pdim) {
  const auto* a = static_cast<const float*>(pa);
  const auto* b = static_cast<const float*>(pb);
  const std::size_t dim = *static_cast<const std::size_t*>(pdim);
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= dim; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  const float sum = hsum_avx2(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  return 1.0f - (sum + tail_avx2(a, b, i, dim));
}

// ---- AVX-512 ---------------------------------------------------------------------
// As the AVX2 form, sixteen lanes wide; the last partial vector is read under
// a mask, which never touches memory past the row.

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register and its warnings flag that as uninitialised
// (GCC bug 105593); nothing here reads an undefined value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The sum of the sixteen lanes.
__attribute__((target("avx512f,avx2,fma"))) inline float hsum_avx512(__m512 v) {
  const __m256 lo = _mm512_castps512_ps256(v);
  const __m256 hi = _mm512_castps512_ps256(_mm512_shuffle_f32x4(v, v, 0xEE));
  return hsum_avx2(_mm256_add_ps(lo, hi));
}

__attribute__((target("avx512f,avx2,fma"))) float dot_avx512(const float* a, const float* q, std::size_t dim) {
  const std::size_t body = dim & ~std::size_t{15};
  const auto tail = static_cast<__mmask16>((1u << (dim - body)) - 1u);
  __m512 s = _mm512_setzero_ps();
  for (std::size_t i = 0; i < body; i += 16) s = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(q + i), s);
  if (tail != 0) {
    s = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + body), _mm512_maskz_loadu_ps(tail, q + body), s);
  }
  return hsum_avx512(s);
}

__attribute__((target("avx512f,avx2,fma"))) void dot_rows_avx512(const float* const* rows, std::size_t count,
                                                                  std::size_t dim, const float* q, float* out) {
  const std::size_t body = dim & ~std::size_t{15};
  const auto tail = static_cast<__mmask16>((1u << (dim - body)) - 1u);
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) {
    const float* a0 = rows[r];
    const float* a1 = rows[r + 1];
    const float* a2 = rows[r + 2];
    const float* a3 = rows[r + 3];
    __m512 s0 = _mm512_setzero_ps();
    __m512 s1 = _mm512_setzero_ps();
    __m512 s2 = _mm512_setzero_ps();
    __m512 s3 = _mm512_setzero_ps();
    for (std::size_t i = 0; i < body; i += 16) {
      const __m512 x = _mm512_loadu_ps(q + i);
      s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a0 + i), x, s0);
      s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a1 + i), x, s1);
      s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a2 + i), x, s2);
      s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a3 + i), x, s3);
    }
    if (tail != 0) {
      const __m512 x = _mm512_maskz_loadu_ps(tail, q + body);
      s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a0 + body), x, s0);
      s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a1 + body), x, s1);
      s2 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a2 + body), x, s2);
      s3 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a3 + body), x, s3);
    }
    out[r] = hsum_avx512(s0);
    out[r + 1] = hsum_avx512(s1);
    out[r + 2] = hsum_avx512(s2);
    out[r + 3] = hsum_avx512(s3);
  }
  for (; r < count; ++r) out[r] = dot_avx512(rows[r], q, dim);
}

// The sixteen-lane form over a contiguous block, one row after the other
// (see score_block_avx2). Each sixteen-lane sum is held as its two
// eight-lane halves, the last partial vector read under a mask: the same
// lane-wise FMAs and the same final sum as dot_avx512, so the scores are
// the same bit for bit, but read with 256-bit loads, which stream from
// memory faster than 512-bit ones, above all when the rows do not start on
// a cache line (the row store promises only 16-byte alignment).
__attribute__((target("avx2,fma"))) void score_block_avx512(const float* rows, std::size_t count, std::size_t dim,
                                                             const float* q, float* out) {
  const std::size_t body = dim & ~std::size_t{15};
  const auto rest = static_cast<int>(dim - body);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask_lo = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest), lane);
  const __m256i mask_hi = _mm256_cmpgt_epi32(_mm256_set1_epi32(rest - 8), lane);
  __m256 q_lo = _mm256_setzero_ps();
  __m256 q_hi = _mm256_setzero_ps();
  if (rest != 0) {
    q_lo = _mm256_maskload_ps(q + body, mask_lo);
    q_hi = _mm256_maskload_ps(q + body + 8, mask_hi);
  }
  for (std::size_t r = 0; r < count; ++r) {
    const float* a = rows + r * dim;
    __m256 lo = _mm256_setzero_ps();
    __m256 hi = _mm256_setzero_ps();
#pragma GCC unroll 2
    for (std::size_t i = 0; i < body; i += 16) {
      lo = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(q + i), lo);
      hi = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(q + i + 8), hi);
    }
    if (rest != 0) {
      lo = _mm256_fmadd_ps(_mm256_maskload_ps(a + body, mask_lo), q_lo, lo);
      hi = _mm256_fmadd_ps(_mm256_maskload_ps(a + body + 8, mask_hi), q_hi, hi);
    }
    out[r] = hsum_avx2(_mm256_add_ps(lo, hi));
  }
}

// A tile of the shared pass in the sixteen-lane form: R rows (a row
// length apart from `a`) against J queries, one sixteen-lane sum for each
// of the R x J pairs, held in registers while each step of the R rows and
// the J queries is loaded once for all of them. Lanes 0-7 of a sum take the
// very FMAs of score_block_avx512's `lo` and lanes 8-15 those of its `hi`,
// in the same order, the masked last step included, and the final sum is
// the same: every pair's score is the one a scan alone gives, bit for bit.
// With many queries in the pass the step's loads, not the multiply-adds,
// bound a kernel that holds one row's sums only; R rows at once share
// each query's load among them.
template <int R, int J>
__attribute__((target("avx512f,avx2,fma"))) inline void score_tile_avx512(const float* a, std::size_t dim,
                                                                          std::size_t body, __mmask16 tail,
                                                                          const float* const* q, float* const* out,
                                                                          std::size_t at) {
  __m512 s[R][J];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) s[r][j] = _mm512_setzero_ps();
  }
  for (std::size_t i = 0; i < body; i += 16) {
    __m512 x[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      // The rows TILE_AHEAD on, while the multiply-adds run: the tile reads
      // R streams a row apart, which the hardware prefetcher follows poorly.
      // The address is made as an integer, since it may lie past the block,
      // where a prefetch reads nothing and never faults.
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(a + r * dim + i) +
                                                 TILE_AHEAD * dim * sizeof(float)),
                   _MM_HINT_T0);
      x[r] = _mm512_loadu_ps(a + r * dim + i);
    }
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) {
      const __m512 y = _mm512_loadu_ps(q[j] + i);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) s[r][j] = _mm512_fmadd_ps(x[r], y, s[r][j]);
    }
  }
  if (tail != 0) {
    __m512 x[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) x[r] = _mm512_maskz_loadu_ps(tail, a + r * dim + body);
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) {
      const __m512 y = _mm512_maskz_loadu_ps(tail, q[j] + body);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) s[r][j] = _mm512_fmadd_ps(x[r], y, s[r][j]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) out[j][at + r] = hsum_avx512(s[r][j]);
  }
}

// The tiles of one R-row stretch against `m` queries, four at a time and
// the one to three left over.
template <int R>
__attribute__((target("avx512f,avx2,fma"))) inline void score_tiles_avx512(const float* a, std::size_t dim,
                                                                           std::size_t body, __mmask16 tail,
                                                                           const float* const* q, std::size_t m,
                                                                           float* const* out, std::size_t at) {
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) score_tile_avx512<R, 4>(a, dim, body, tail, q + j, out + j, at);
  switch (m - j) {
    case 3:
      return score_tile_avx512<R, 3>(a, dim, body, tail, q + j, out + j, at);
    case 2:
      return score_tile_avx512<R, 2>(a, dim, body, tail, q + j, out + j, at);
    case 1:
      return score_tile_avx512<R, 1>(a, dim, body, tail, q + j, out + j, at);
    default:
      return;
  }
}

// score_block_avx512 for the `m` queries q[0..m-1] at once, their scores
// to out[0..m-1], each the same bit for bit as its own pass gives. The rows
// go four at a time against every query, so those four rows and the
// queries stay in the first-level cache while all their pairs are scored.
__attribute__((target("avx512f,avx2,fma"))) void score_block_many_avx512(const float* rows, std::size_t count,
                                                                          std::size_t dim, const float* const* q,
                                                                          std::size_t m, float* const* out) {
  const std::size_t body = dim & ~std::size_t{15};
  const auto tail = static_cast<__mmask16>((1u << (dim - body)) - 1u);
  std::size_t r = 0;
  for (; r + 4 <= count; r += 4) score_tiles_avx512<4>(rows + r * dim, dim, body, tail, q, m, out, r);
  switch (count - r) {
    case 3:
      return score_tiles_avx512<3>(rows + r * dim, dim, body, tail, q, m, out, r);
    case 2:
      return score_tiles_avx512<2>(rows + r * dim, dim, body, tail, q, m, out, r);
    case 1:
      return score_tiles_avx512<1>(rows + r * dim, dim, body, tail, q, m, out, r);
    default:
      return;
  }
}

__attribute__((target("avx512f,avx2,fma"))) float distance_avx512(const void* pa, const void* pb,
                                                                    const void* pdim) {
  const auto* a = static_cast<const float*>(pa);
  const auto* b = static_cast<const float*>(pb);
  const std::size_t dim = *static_cast<const std::size_t*>(pdim);
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 64 <= dim; i += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= dim; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  if (i < dim) {
    const auto tail = static_cast<__mmask16>((1u << (dim - i)) - 1u);
    s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(tail, a + i), _mm512_maskz_loadu_ps(tail, b + i), s1);
  }
  return 1.0f - hsum_avx512(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

#pragma GCC diagnostic pop

#endif  // VORNA_SCAN_X86

bool detect(Isa isa) {
  switch (isa) {
    case Isa::PORTABLE:
      return true;
#if VORNA_SCAN_X86
    // __builtin_cpu_supports also checks that the operating system saves
    // the wider registers.
    case Isa::AVX2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::AVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    case Isa::AVX2:
    case Isa::AVX512:
      return false;
#endif
  }
  return false;
}

Isa widest() {
  if (detect(Isa::AVX512)) return Isa::AVX512;
  if (detect(Isa::AVX2)) return Isa::AVX2;
  return Isa::PORTABLE;
}

// The override of ScopedIsaOverride, or -1 for none.
std::atomic<int>& override_slot() {
  static std::atomic<int> slot{-1};
  return slot;
}

// Scores rows 0 .. count-1 of the contiguous block `rows` as dot() would.
void score_block(Isa isa, const float* rows, std::size_t count, std::size_t dim, const float* query, float* out) {
  switch (isa) {
#if VORNA_SCAN_X86
    case Isa::AVX512:
      return score_block_avx512(rows, count, dim, query, out);
    case Isa::AVX2:
      return score_block_avx2(rows, count, dim, query, out);
#endif
    default:
      return score_block_portable(rows, count, dim, query, out);
  }
}

// score_block for the `m` queries q[0..m-1] of form `isa` at once (m at
// least 1), their scores to out[0..m-1], each the same bit for bit as its
// own score_block gives: the vector forms in tiles of rows by queries, the
// portable form one by one.
void score_block_group(Isa isa, std::size_t m, const float* rows, std::size_t count, std::size_t dim,
                       const float* const* q, float* const* out) {
  if (m == 1) return score_block(isa, rows, count, dim, q[0], out[0]);
  switch (isa) {
#if VORNA_SCAN_X86
    case Isa::AVX512:
      return score_block_many_avx512(rows, count, dim, q, m, out);
    case Isa::AVX2:
      return score_block_many_avx2(rows, count, dim, q, m, out);
#endif
    default:
      for (std::size_t i = 0; i < m; ++i) score_block(isa, rows, count, dim, q[i], out[i]);
  }
}

}  // namespace

std::string_view isa_name(Isa isa) {
  switch (isa) {
    case Isa::PORTABLE:
      return "portable";
    case Isa::AVX2:
      return "avx2";
    case Isa::AVX512:
      return "avx512";
  }
  return "unknown";
}

bool isa_available(Isa isa) {
  static const bool avx2 = detect(Isa::AVX2);
  static const bool avx512 = detect(Isa::AVX512);
  switch (isa) {
    case Isa::PORTABLE:
      return true;
    case Isa::AVX2:
      return avx2;
    case Isa::AVX512:
      return avx512;
  }
  return false;
}

std::vector<Isa> available_isas() {
  std::vector<Isa> out;
  for (Isa isa : {Isa::PORTABLE, Isa::AVX2, Isa::AVX512}) {
    if (isa_available(isa)) out.push_back(isa);
  }
  return out;
}

Isa active_isa() {
  static const Isa best = widest();
  const int forced = override_slot().load(std::memory_order_relaxed);
  return forced < 0 ? best : static_cast<Isa>(forced);
}

ScopedIsaOverride::ScopedIsaOverride(Isa isa) : _previous(override_slot().load()) {
  if (!isa_available(isa)) {
    throw InvalidValueError(fmt::format("instruction set {} is not available on this processor", isa_name(isa)));
  }
  override_slot().store(static_cast<int>(isa));
}

ScopedIsaOverride::~ScopedIsaOverride() { override_slot().store(_previous); }

void dot_rows(Isa isa, const float* const* rows, std::size_t count, std::size_t dim, const float* query,
              float* out) {
  switch (isa) {
#if VORNA_SCAN_X86
    case Isa::AVX512:
      return dot_rows_avx512(rows, count, dim, query, out);
    case Isa::AVX2:
      return dot_rows_avx2(rows, count, dim, query, out);
#endif
    default:
      return dot_rows_portable(rows, count, dim, query, out);
  }
}

float dot(Isa isa, const float* a, const float* b, std::size_t dim) {
  switch (isa) {
#if VORNA_SCAN_X86
    case Isa::AVX512:
      return dot_avx512(a, b, dim);
    case Isa::AVX2:
      return dot_avx2(a, b, dim);
#endif
    default:
      return dot_portable(a, b, dim);
  }
}

DistanceFn inner_product_distance(Isa isa) {
  switch (isa) {
#if VORNA_SCAN_X86
    case Isa::AVX512:
      return distance_avx512;
    case Isa::AVX2:
      return distance_avx2;
#endif
    default:
      return distance_portable;
  }
}

namespace {

// The k first entries in ranking order among the rows offered to it, block
// by block in ascending row order. A selection that is a large share of
// its rows keeps every accepted hit and sorts at the end, where a heap
// far with the worst on top. A selection over n rows that is one of several
// over a block of `block_rows` (merged afterwards) takes its form from the
// block's share, since the merge wants only k entries from each. Such a
// selection may also be given a floor: the rank_key of the k-th of k
// entries of the same query already found in other ranges of the block. A
// row whose rank_key is below it is in no merged answer and is never kept
// (rows at the floor are, since they may rank first by their lower index);
// the merge gives the same list.
class Selection {
 public:
  Selection(std::size_t k, std::size_t n, std::size_t block_rows = 0,
            float floor = -std::numeric_limits<float>::infinity())
      : _k(k), _all(k >= std::max(n, block_rows) / 16), _floor(floor) {
    _hits.reserve(_all ? n : std::min(k, n));
  }

  // Offers rows first .. first+count-1 with their scores; rows refused by
  // `keep` (when given) are never kept.
  void offer(const float* scores, std::size_t first, std::size_t count, const RowFilter& keep) {
    if (_k == 0) return;
    if (_all) {
      for (std::size_t j = 0; j < count; ++j) {
        if (rank_key(scores[j]) < _floor) continue;
        if (!keep || keep(first + j)) _hits.push_back({scores[j], first + j});
      }
      return;
    }
    // Rows arrive in ascending order, so a later row that only ties the
    // worst never ranks before it: a row enters when its score beats the
    // worst's.
    std::size_t j = 0;
    for (; j < count && _hits.size() < _k; ++j) {
      if (rank_key(scores[j]) < _floor) continue;
      if (keep && !keep(first + j)) continue;
      _hits.push_back({scores[j], first + j});
      std::push_heap(_hits.begin(), _hits.end(), RanksBefore{});
      if (_hits.size() == _k) _threshold = rank_key(_hits.front().score);
    }
    for (; j < count; ++j) {
      if (!(scores[j] > _threshold)) continue;
      if (keep && !keep(first + j)) continue;
      std::pop_heap(_hits.begin(), _hits.end(), RanksBefore{});
      _hits.back() = {scores[j], first + j};
      std::push_heap(_hits.begin(), _hits.end(), RanksBefore{});
      _threshold = rank_key(_hits.front().score);
    }
  }

  // The kept entries in ranking order; the selection is spent. The answer
  // holds room for its entries alone: a caller may keep it long after the
  // scan (the matrix keeps its last scans), and a selection of all rows
  // had room for every row.
  std::vector<Hit> finish() {
    if (_all) {
      if (_k < _hits.size()) {
        std::nth_element(_hits.begin(), _hits.begin() + static_cast<std::ptrdiff_t>(_k), _hits.end(), RanksBefore{});
        _hits.resize(_k);
      }
      std::sort(_hits.begin(), _hits.end(), RanksBefore{});
      _hits.shrink_to_fit();
    } else {
      std::sort_heap(_hits.begin(), _hits.end(), RanksBefore{});
    }
    return std::move(_hits);
  }

 private:
  std::size_t _k;
  bool _all;
  float _floor;
  std::vector<Hit> _hits;
  float _threshold = 0.0f;  // rank_key of the worst kept score, once k are kept (heap form)
};

std::vector<Hit> top_k_rows_serial(Isa isa, const float* rows, std::size_t n, std::size_t dim, const float* query,
                                   std::size_t k, const RowFilter& keep) {
  if (n == 0 || k == 0) return {};
  Selection selection(k, n);
  float scores[BLOCK_ROWS];
  for (std::size_t start = 0; start < n; start += BLOCK_ROWS) {
    const std::size_t count = std::min(BLOCK_ROWS, n - start);
    score_block(isa, rows + start * dim, count, dim, query, scores);
    selection.offer(scores, start, count, keep);
  }
  return selection.finish();
}

// The k first of lists that are each in ranking order, in ranking order,
// in room for those alone (the parts' other entries leave no room behind).
std::vector<Hit> merge_parts(const std::vector<std::vector<Hit>>& found, std::size_t k) {
  std::size_t total = 0;
  for (const auto& hits : found) total += hits.size();
  std::vector<Hit> merged;
  merged.reserve(total);
  for (const auto& hits : found) merged.insert(merged.end(), hits.begin(), hits.end());
  if (merged.size() > k) {
    std::nth_element(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(k), merged.end(), RanksBefore{});
    merged.resize(k);
    merged.shrink_to_fit();
  }
  std::sort(merged.begin(), merged.end(), RanksBefore{});
  return merged;
}

// Runs body(part) for parts 0 .. parts-1 on the calling thread and up to
// parts-1 of the process's helper threads, each part once, taken in order by
// whichever thread comes free (a thread that is late to wake leaves its
// part to the others), and rethrows the first part's failure.
template <class Body>
void run_parts(std::size_t parts, const Body& body) {
  std::vector<std::exception_ptr> failures(parts);
  std::atomic<std::size_t> next{0};
  const std::function<void()> share = [&]() noexcept {
    for (std::size_t part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) {
      try {
        body(part);
      } catch (...) {
        failures[part] = std::current_exception();
      }
    }
  };
  helper_pool().run(share, parts - 1);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

// On the cores not lent to a background build (CoresLent).
std::size_t scan_parts(std::size_t n, std::size_t dim) {
  const std::size_t bytes = n * dim * sizeof(float);
  return std::clamp<std::size_t>(bytes / PARALLEL_SCAN_BYTES, 1, foreground_cores());
}

std::vector<Hit> top_k_rows_in_parts(Isa isa, const float* rows, std::size_t n, std::size_t dim, const float* query,
                                     std::size_t k, std::size_t parts, const RowFilter& keep) {
  if (n == 0 || k == 0) return {};
  parts = std::clamp<std::size_t>(parts, 1, n);
  if (parts == 1) return top_k_rows_serial(isa, rows, n, dim, query, k, keep);

  std::vector<std::vector<Hit>> found(parts);
  run_parts(parts, [&](std::size_t part) {
    const std::size_t begin = n * part / parts;
    const std::size_t end = n * (part + 1) / parts;
    RowFilter shifted;
    if (keep) shifted = [&keep, begin](std::size_t row) { return keep(begin + row); };
    found[part] = top_k_rows_serial(isa, rows + begin * dim, end - begin, dim, query, k, shifted);
    for (Hit& hit : found[part]) hit.index += begin;
  });
  return merge_parts(found, k);
}

std::vector<Hit> top_k_rows(Isa isa, const float* rows, std::size_t n, std::size_t dim, const float* query,
                            std::size_t k, const RowFilter& keep) {
  return top_k_rows_in_parts(isa, rows, n, dim, query, k, scan_parts(n, dim), keep);
}

std::vector<Hit> top_k_scores(const float* scores, std::size_t n, std::size_t k) {
  if (n == 0 || k == 0) return {};
  std::vector<Hit> hits(n);
  for (std::size_t i = 0; i < n; ++i) hits[i] = {scores[i], i};
  if (k < n) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), RanksBefore{});
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), RanksBefore{});
  return hits;
}

namespace {

// ---- Narrow rows ---------------------------------------------------------------
// query . codes for int8 codes: each code widened to float32 and multiplied
// into the sum. The sum's rounding differs between the forms; the caller's
// slack covers any order of a dim-term sum.

float narrow_dot_portable(const std::int8_t* c, const float* q, std::size_t dim) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += static_cast<float>(c[i + j]) * q[i + j];
  }
  float tail = 0.0f;
  for (; i < dim; ++i) tail += static_cast<float>(c[i]) * q[i];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7])) + tail;
}

#if VORNA_SCAN_X86

// GCC's AVX-512 headers trip its uninitialised-value warnings, as above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx2,fma"))) float narrow_dot_avx2(const std::int8_t* c, const float* q, std::size_t dim) {
  __m256 s0 = _mm256_setzero_ps();
  __m256 s1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    s0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b)), _mm256_loadu_ps(q + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8))), _mm256_loadu_ps(q + i + 8),
                         s1);
  }
  float tail = 0.0f;
  for (; i < dim; ++i) tail += static_cast<float>(c[i]) * q[i];
  return hsum_avx2(_mm256_add_ps(s0, s1)) + tail;
}

__attribute__((target("avx512f,avx2,fma"))) float narrow_dot_avx512(const std::int8_t* c, const float* q,
                                                                     std::size_t dim) {
  __m512 s0 = _mm512_setzero_ps();
  __m512 s1 = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dim; i += 32) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16));
    s0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b0)), _mm512_loadu_ps(q + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b1)), _mm512_loadu_ps(q + i + 16), s1);
  }
  for (; i + 16 <= dim; i += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    s0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), _mm512_loadu_ps(q + i), s0);
  }
  float tail = 0.0f;
  for (; i < dim; ++i) tail += static_cast<float>(c[i]) * q[i];
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1)) + tail;
}

#pragma GCC diagnostic pop

#endif  // VORNA_SCAN_X86

using NarrowDot = float (*)(const std::int8_t*, const float*, std::size_t);

NarrowDot narrow_dot(Isa isa) {
  switch (isa) {
#if VORNA_SCAN_X86
    case Isa::AVX512:
      return narrow_dot_avx512;
    case Isa::AVX2:
      return narrow_dot_avx2;
#endif
    default:
      return narrow_dot_portable;
  }
}

std::vector<Hit> narrow_bounds_serial(NarrowDot dot, const NarrowBlock& rows, std::size_t begin, std::size_t end,
                                      const NarrowQuery& query, std::size_t k, const RowFilter& keep) {
  const std::size_t n = end - begin;
  if (n == 0 || k == 0) return {};
  Selection selection(k, n);
  float bounds[BLOCK_ROWS];
  for (std::size_t start = begin; start < end; start += BLOCK_ROWS) {
    const std::size_t count = std::min(BLOCK_ROWS, end - start);
    for (std::size_t r = 0; r < count; ++r) {
      const std::size_t row = start + r;
      bounds[r] = query.base + rows.scale[row] * dot(rows.codes + row * rows.dim, query.query, rows.dim) +
                  query.along * rows.along[row] + query.across * rows.across[row];
    }
    selection.offer(bounds, start, count, keep);
  }
  return selection.finish();
}

}  // namespace

std::vector<Hit> top_k_narrow_bounds(Isa isa, const NarrowBlock& rows, const NarrowQuery& query, std::size_t k,
                                     const RowFilter& keep) {
  if (rows.n == 0 || k == 0) return {};
  const NarrowDot dot = narrow_dot(isa);
  // Split as a float block of a quarter of the rows would be: the same bytes.
  const std::size_t parts = std::clamp<std::size_t>(scan_parts((rows.n + 3) / 4, rows.dim), 1, rows.n);
  if (parts == 1) return narrow_bounds_serial(dot, rows, 0, rows.n, query, k, keep);
  std::vector<std::vector<Hit>> found(parts);
  run_parts(parts, [&](std::size_t part) {
    found[part] = narrow_bounds_serial(dot, rows, rows.n * part / parts, rows.n * (part + 1) / parts, query, k, keep);
  });
  return merge_parts(found, k);
}

namespace {

// Each query's selection over rows begin .. end-1 of the block (a hit's
// index is its row in the block). Each block of rows is read from memory
// once and scored against every query while it is in cache, the queries of
// one form together (see score_block_group).
// `floors`, when given, holds each query's floor (see Selection).
std::vector<std::vector<Hit>> scan_range_together(const float* rows, std::size_t begin, std::size_t end,
                                                  std::size_t dim, std::span<const SharedQuery> queries,
                                                  std::size_t block_rows = 0, std::span<const float> floors = {}) {
  const std::size_t m = queries.size();
  static const RowFilter every_row;
  const auto keep_of = [&](std::size_t q) -> const RowFilter& {
    return queries[q].keep != nullptr ? *queries[q].keep : every_row;
  };
  // The queries that keep rows, by form, in groups of up to GROUP_QUERIES
  // of one form: a group's queries are scored together, each row loaded
  // once for them.
  struct Group {
    Isa isa;
    std::size_t size;
    std::array<std::size_t, GROUP_QUERIES> members;
  };
  std::vector<Group> groups;
  for (Isa isa : {Isa::PORTABLE, Isa::AVX2, Isa::AVX512}) {
    Group group{isa, 0, {}};
    for (std::size_t q = 0; q < m; ++q) {
      if (queries[q].k == 0 || queries[q].isa != isa) continue;
      group.members[group.size++] = q;
      if (group.size == GROUP_QUERIES) {
        groups.push_back(group);
        group.size = 0;
      }
    }
    if (group.size > 0) groups.push_back(group);
  }
  std::vector<Selection> selections;
  selections.reserve(m);
  for (std::size_t q = 0; q < m; ++q) {
    selections.emplace_back(queries[q].k, end - begin, block_rows,
                            floors.empty() ? -std::numeric_limits<float>::infinity() : floors[q]);
  }
  float scores[GROUP_QUERIES][BLOCK_ROWS];
  float* outs[GROUP_QUERIES];
  for (std::size_t i = 0; i < GROUP_QUERIES; ++i) outs[i] = scores[i];
  for (std::size_t start = begin; start < end; start += BLOCK_ROWS) {
    const std::size_t count = std::min(BLOCK_ROWS, end - start);
    const float* block = rows + start * dim;
    for (const Group& group : groups) {
      const float* qs[GROUP_QUERIES] = {};
      for (std::size_t i = 0; i < group.size; ++i) qs[i] = queries[group.members[i]].query;
      score_block_group(group.isa, group.size, block, count, dim, qs, outs);
      for (std::size_t i = 0; i < group.size; ++i) {
        selections[group.members[i]].offer(scores[i], start, count, keep_of(group.members[i]));
      }
    }
  }
  std::vector<std::vector<Hit>> found(m);
  for (std::size_t q = 0; q < m; ++q) found[q] = selections[q].finish();
  return found;
}

}  // namespace

std::vector<std::vector<Hit>> top_k_rows_together(const float* rows, std::size_t n, std::size_t dim,
                                                  std::span<const SharedQuery> queries) {
  return top_k_rows_together_in_parts(rows, n, dim, queries, scan_parts(n, dim));
}

std::vector<std::vector<Hit>> top_k_rows_together_in_parts(const float* rows, std::size_t n, std::size_t dim,
                                                           std::span<const SharedQuery> queries,
                                                           std::size_t parts) {
  const std::size_t m = queries.size();
  std::vector<std::vector<Hit>> out(m);
  if (n == 0 || m == 0) return out;
  parts = std::clamp<std::size_t>(parts, 1, n);
  // found[part * m + q]: query q's selection over that part's rows.
  std::vector<std::vector<Hit>> found(parts * m);
  run_parts(parts, [&](std::size_t part) {
    auto of_part = scan_range_together(rows, n * part / parts, n * (part + 1) / parts, dim, queries);
    for (std::size_t q = 0; q < m; ++q) found[part * m + q] = std::move(of_part[q]);
  });
  std::vector<std::vector<Hit>> per_part(parts);
  for (std::size_t q = 0; q < m; ++q) {
    for (std::size_t part = 0; part < parts; ++part) per_part[part] = std::move(found[part * m + q]);
    out[q] = merge_parts(per_part, queries[q].k);
  }
  return out;
}

// ---- Shared scans ------------------------------------------------------------------------

// One scan in the ring, on its caller's stack. `query`, the ticket range
// and `shares` are fixed once it joins; `_mutex` guards the rest.
struct ScanCombiner::Request {
  SharedQuery query;
  std::uint64_t first = 0;              // the tickets of its shares: first .. end-1
  std::uint64_t end = 0;
  std::size_t shares = 0;               // shares it is scored on
  std::vector<Hit> best;                // the k first of the shares scored so far, in ranking order
  std::size_t done = 0;                 // shares scored
  bool working = false;                 // its caller is scoring shares
  bool shared = false;                  // a share was scored with another scan
  std::exception_ptr error;
  std::condition_variable changed;

  // The floor of its shares scored from now on (see Selection): the
  // rank_key of the k-th entry of `best` once it holds k.
  float floor() const {
    return best.size() == query.k ? rank_key(best.back().score) : -std::numeric_limits<float>::infinity();
  }
};

std::size_t ScanCombiner::_lone_threads() const {
  return _streaming ? std::min(_parts, STREAMING_SCAN_THREADS) : _parts;
}

std::size_t ScanCombiner::_threads_wanted() const {
  // A lone scan's threads, or one per caller in the ring up to
  // STREAMING_SCAN_THREADS, whichever is more, at most one a core: callers
  // beyond them wait for their shares to be scored by the threads at work
  // rather than read the same bytes beside them.
  return std::min(_cores, std::max(_lone_threads(), std::min(_members, STREAMING_SCAN_THREADS)));
}

std::vector<Hit> ScanCombiner::top_k_rows(Isa isa, const float* rows, std::size_t n, std::size_t dim,
                                          const float* query, std::size_t k, const RowFilter& keep) {
  if (n == 0 || k == 0) return {};
  Request request;
  request.query = SharedQuery{isa, query, k, keep ? &keep : nullptr};
  const Clock::time_point began = _now ? _now() : Clock::now();
  std::unique_lock lock(_mutex);
  // A block that grew by rows appended after the ring's (its owner appends
  // beside the scans in flight): the ring's rows are scored in the ring,
  // the rows after them by this caller alone.
  const bool longer = _members > 0 && rows == _rows && dim == _dim && n > _n;
  const std::size_t ring_rows = longer ? _n : n;
  if (_members > 0 && (rows != _rows || ring_rows != _n || dim != _dim)) {
    lock.unlock();
    return scan::top_k_rows(isa, rows, n, dim, query, k, keep);
  }
  if (_members == 0) {
    _rows = rows;
    _n = n;
    _dim = dim;
    _parts = scan_parts(n, dim);
    _cores = foreground_cores();
    _streaming = _last_ended != Clock::time_point{} && (_now ? _now() : Clock::now()) - _last_ended < _last_scan;
    // Shares of about `_chunk_bytes`, as many as a multiple of a lone
    // scan's threads, so that each of them scores as many.
    const std::size_t bytes = n * dim * sizeof(float);
    std::size_t shares = std::max<std::size_t>(1, (bytes + _chunk_bytes / 2) / std::max<std::size_t>(1, _chunk_bytes));
    shares = std::min(n, (shares + _parts - 1) / _parts * _parts);
    _chunk_rows = (n + shares - 1) / shares;
    _chunks = (n + _chunk_rows - 1) / _chunk_rows;
  } else {
    _streaming = true;
  }
  const std::size_t chunks = _chunks;
  request.first = _next;
  request.end = _next + chunks;
  request.shares = chunks;
  request.best.reserve(std::min(k, n));
  _claiming.push_back(&request);
  ++_members;
  const auto caller = std::this_thread::get_id();
  const std::function<void()> share = [&]() noexcept { _work(request, std::this_thread::get_id() == caller); };
  while (request.done < chunks) {
    if (_next < request.end && _workers < _threads_wanted()) {
      // Score shares (its own and those of every scan in the ring with it)
      // until its own are all handed out, with the scan threads a lone scan
      // would take when the ring has too few.
      ++_workers;
      request.working = true;
      const std::size_t lone = _lone_threads();
      const std::size_t helpers = lone > _workers ? lone - _workers : 0;
      lock.unlock();
      helper_pool().run(share, helpers);
      lock.lock();
      request.working = false;
      continue;
    }
    request.changed.wait(lock);
  }
  const Clock::time_point ended = _now ? _now() : Clock::now();
  _last_scan = ended - began;
  if (--_members == 0) _last_ended = ended;
  if (request.shared) ++_shared_scans;
  lock.unlock();
  if (request.error) std::rethrow_exception(request.error);
  if (ring_rows < n) {
    // A row scores the same in any range, and the lists merge by the one
    // ranking: the answer is that of one scan over all n rows.
    const std::vector<std::vector<Hit>> parts{
        std::move(request.best),
        std::move(scan_range_together(rows, ring_rows, n, dim, {&request.query, 1}, n).front())};
    return merge_parts(parts, k);
  }
  return std::move(request.best);
}

void ScanCombiner::_work(Request& lead, bool caller) noexcept {
  std::unique_lock lock(_mutex);
  if (!caller) {
    if (_claiming.empty() || lead.done == lead.shares || _workers >= _threads_wanted()) return;
    ++_workers;
  }
  std::vector<Request*> members;
  std::vector<SharedQuery> queries;
  std::vector<float> floors;
  std::vector<std::exception_ptr> failures;
  // Until `lead`'s shares are all handed out, and then, while its last ones
  // are still being scored elsewhere, on the shares of the scans after it
  // (rather than sleeping, and waking another thread to take them): at most
  // one share more than its own answer needs. `lead` lives until this
  // returns (its caller waits for its helpers), and keeps the ring on its
  // block until it is answered.
  std::vector<std::vector<Hit>> found;
  std::vector<Hit> merged;
  while (_next < lead.end || (!_claiming.empty() && lead.done < lead.shares)) {
    const std::uint64_t ticket = _next++;
    // Every scan with shares still to hand out is scored on this one; a scan
    // whose last share this is leaves the claiming list.
    members.assign(_claiming.begin(), _claiming.end());
    while (!_claiming.empty() && _claiming.front()->end == _next) _claiming.pop_front();
    if (members.size() > 1) {
      for (Request* r : members) r->shared = true;
    }
    const std::size_t chunk = static_cast<std::size_t>(ticket % _chunks);
    const float* rows = _rows;
    const std::size_t dim = _dim;
    const std::size_t block_rows = _n;
    const std::size_t begin = chunk * _chunk_rows;
    const std::size_t end = std::min(_n, begin + _chunk_rows);
    queries.clear();
    floors.clear();
    for (const Request* r : members) {
      queries.push_back(r->query);
      floors.push_back(r->floor());
    }
    lock.unlock();

    failures.assign(members.size(), nullptr);
    found.resize(members.size());
    try {
      found = scan_range_together(rows, begin, end, dim, queries, block_rows, floors);
    } catch (...) {
      // A filter threw, or memory ran out: each scan scores this share
      // alone, so each caller meets its own answer or failure.
      for (std::size_t i = 0; i < members.size(); ++i) {
        found[i].clear();
        try {
          auto alone = scan_range_together(rows, begin, end, dim, {&queries[i], 1}, block_rows, {&floors[i], 1});
          found[i] = std::move(alone.at(0));
        } catch (...) {
          failures[i] = std::current_exception();
        }
      }
    }

    lock.lock();
    for (std::size_t i = 0; i < members.size(); ++i) {
      Request& r = *members[i];
      if (failures[i] && !r.error) r.error = failures[i];
      const std::vector<Hit>& hits = found[i];
      if (!hits.empty() && (r.best.size() < r.query.k || ranks_before(hits.front(), r.best.back()))) {
        // Both lists are in ranking order: the k first of the two.
        try {
          merged.clear();
          merged.reserve(std::min(r.query.k, r.best.size() + hits.size()));
          auto a = r.best.cbegin();
          auto h = hits.cbegin();
          while (merged.size() < r.query.k && (a != r.best.cend() || h != hits.cend())) {
            merged.push_back(h == hits.cend() || (a != r.best.cend() && ranks_before(*a, *h)) ? *a++ : *h++);
          }
          r.best.swap(merged);
        } catch (...) {
          if (!r.error) r.error = std::current_exception();
        }
      }
      if (++r.done == r.shares) r.changed.notify_one();
    }
  }
  --_workers;
  // A thread is free: scans with shares still to hand out may take it.
  for (Request* r : _claiming) {
    if (!r->working) r->changed.notify_one();
  }
}

std::size_t ScanCombiner::scanning() const {
  std::lock_guard lock(_mutex);
  return _members;
}

std::uint64_t ScanCombiner::shared_scans() const {
  std::lock_guard lock(_mutex);
  return _shared_scans;
}

}  // namespace vorna::embeddings::scan
