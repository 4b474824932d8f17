#include "vorna/embeddings/encoder_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "vorna/embeddings/scan_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The loops below are written so that the compiler vectorises them: no
// branches in the element code (every piece is computed and one is picked),
// no library calls, and sums kept in fixed lanes (reassociating a float sum
// is not allowed without fast-math, lanes make the order explicit). Each
// body is inlined into one function per instruction set, and the calls pick
// the form of scan::active_isa(). (GCC's target_clones would pick through an
// ifunc resolver, which runs before the thread sanitizer's runtime is up and
// crashes such builds at load.) VORNA_KERNEL_FORMS_OF names the body of
// each form, for a kernel whose forms differ in more than their target.
#if defined(__x86_64__) || defined(__i386__)
#define VORNA_KERNEL_FORMS_OF(name, params, args, avx512_body, avx2_body, portable_body)   \
  __attribute__((target("avx512f,avx2,fma"))) void name##_avx512 params { avx512_body args; } \
  __attribute__((target("avx2,fma"))) void name##_avx2 params { avx2_body args; }             \
  void name##_portable params { portable_body args; }                                       \
  void (*name##_form(scan::Isa isa)) params {                                               \
    switch (isa) {                                                                          \
      case scan::Isa::AVX512:                                                               \
        return name##_avx512;                                                               \
      case scan::Isa::AVX2:                                                                 \
        return name##_avx2;                                                                 \
      default:                                                                              \
        return name##_portable;                                                             \
    }                                                                                       \
  }
#else
#define VORNA_KERNEL_FORMS_OF(name, params, args, avx512_body, avx2_body, portable_body) \
  void name##_portable params { portable_body args; }                                    \
  void (*name##_form(scan::Isa)) params { return name##_portable; }
#endif
#define VORNA_KERNEL_FORMS(name, params, args) \
  VORNA_KERNEL_FORMS_OF(name, params, args, name##_body, name##_body, name##_body)

namespace vorna::embeddings::kernels {

namespace {

constexpr int LANES = 16;

// `len` rounded up to whole LANES-wide blocks.
inline std::size_t padded(std::size_t len) { return (len + LANES - 1) / LANES * LANES; }

// erf(a) / a for a in [0, 1], as a polynomial in a².
constexpr double ERF_SMALL[] = {
    1.1283791670946937,      -0.37612638889869177,     0.11283791313495485,
    -0.026866133625132536,   0.00522378500553877,      -0.0008542670531747364,
    0.00011956946365943857,  -1.3911698132981756e-05,  1.059526781728567e-06,
};
// erfc(a) exp(a²) for a in [1, 2.5], as a polynomial in a - 1.75.
constexpr double ERFC_MID[] = {
    0.2849722347375899,     -0.13097634548818027,    0.05576363006038344,    -0.02225999654580197,
    0.008404319963969802,   -0.003020956198241506,   0.001039196495019031,   -0.0003436449373157796,
    0.00010954573465673522, -3.342909324329635e-05,  9.982632352120443e-06,  -3.3797795275484443e-06,
    9.580836064727164e-07,
};
// a erfc(a) exp(a²) for a >= 2.5, as a polynomial in 1/a.
constexpr double ERFC_TAIL[] = {
    0.5641895835486413,  -8.676479332533306e-10, -0.2820946511730958, -8.936765490570849e-06,
    0.42343661809058264, -0.0057471422157098695, -0.9865254226682632, -0.5810500664968071,
    6.790312139115775,   -9.925441971737731,     -3.6053411992587696, 27.9518975508193,
    -33.699202270106106, 14.387328422086451,
};

template <std::size_t N>
inline double horner(const double (&c)[N], double x) {
  double r = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) r = r * x + c[i];
  return r;
}

inline double exp_nonpos(double y) {
  constexpr double LOG2E = 1.4426950408889634;
  constexpr double LN2_HI = 0.6931471803691238;   // ln 2 split so that n * LN2_HI is exact
  constexpr double LN2_LO = 1.9082149292705877e-10;
  constexpr double SHIFTER = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
  y = y < -708.0 ? -708.0 : y;
  const double shifted = y * LOG2E + SHIFTER;
  const double n = shifted - SHIFTER;
  const double r = (y - n * LN2_HI) - n * LN2_LO;  // |r| <= ln2 / 2
  // Taylor to r^11: the next term is below 2e-16 of the value.
  double p = 2.505210838544172e-08;
  p = p * r + 2.755731922398589e-07;
  p = p * r + 2.7557319223985893e-06;
  p = p * r + 2.48015873015873e-05;
  p = p * r + 0.0001984126984126984;
  p = p * r + 0.001388888888888889;
  p = p * r + 0.008333333333333333;
  p = p * r + 0.041666666666666664;
  p = p * r + 0.16666666666666666;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^n from n's bits in the shifted value's low mantissa.
  const std::int64_t bits = std::bit_cast<std::int64_t>(shifted) - std::bit_cast<std::int64_t>(SHIFTER);
  return p * std::bit_cast<double>((bits + 1023) << 52);
}

// erfc(a) for a >= 1 (any value where a < 1; the caller picks).
inline double erfc_from_one(double a) {
  const double tail = horner(ERFC_TAIL, 1.0 / a) / a;
  const double mid = horner(ERFC_MID, a - 1.75);
  return exp_nonpos(-a * a) * (a < 2.5 ? mid : tail);
}

// 1 + erf(z), with erfc(-z) formed directly for z <= -1.
inline double one_plus_erf(double z) {
  const double a = std::fabs(z);
  const double a_big = a < 1.0 ? 1.0 : a;  // keeps the unused branch finite
  const double small = z * horner(ERF_SMALL, z * z);
  const double erfc_a = erfc_from_one(a_big);
  const double big = z < 0.0 ? erfc_a : 2.0 - erfc_a;
  return a < 1.0 ? 1.0 + small : big;
}

}  // namespace

double erf_approx(double z) {
  if (std::isnan(z)) return z;
  const double a = std::fabs(z);
  if (a < 1.0) return z * horner(ERF_SMALL, z * z);
  if (a > 6.0) return z > 0 ? 1.0 : -1.0;
  const double e = erfc_from_one(a);
  return z > 0 ? 1.0 - e : e - 1.0;
}

std::size_t attention_scratch(std::size_t len, std::size_t d) {
  return padded(len) * (d + LANES) + (len + LANES) * LANES;
}

double exp_nonpositive(double y) {
  if (std::isnan(y)) return y;
  return exp_nonpos(y);
}

namespace {

constexpr double INV_SQRT2 = 0.70710678118654752440;

// GELU of one value with 1 + erf(z) computed by `one_plus` (one of the
// forms below). Beyond |z| = 27 erfc underflows in double; the clamp keeps
// the polynomial in range and changes nothing visible in float.
// `clamp` false: the caller knows |z| < 27, where the clamp changes nothing.
template <double (*one_plus)(double), bool clamp = true>
__attribute__((always_inline)) inline float gelu_one(float value) {
  const double x = value;
  double z = x * INV_SQRT2;
  if constexpr (clamp) z = z < -27.0 ? -27.0 : (z > 27.0 ? 27.0 : z);
  return static_cast<float>(0.5 * x * one_plus(z));
}

// one_plus_erf for |z| < 1 and for |z| < 2.5 only: the same operations as
// its pieces for those arguments, so the same bits, without the pieces the
// argument does not pick.
inline double one_plus_erf_small(double z) { return 1.0 + z * horner(ERF_SMALL, z * z); }

inline double one_plus_erf_mid(double z) {
  const double a = std::fabs(z);
  const double a_big = a < 1.0 ? 1.0 : a;
  const double small = z * horner(ERF_SMALL, z * z);
  const double erfc_a = exp_nonpos(-a_big * a_big) * horner(ERFC_MID, a_big - 1.75);
  const double big = z < 0.0 ? erfc_a : 2.0 - erfc_a;
  return a < 1.0 ? 1.0 + small : big;
}

// Values are taken GELU_BLOCK at a time, and a block computes only the
// pieces its largest magnitude reaches: activations mostly lie within
// |x| < sqrt 2, where the erfc pieces (the tail's two divisions and the
// exponential) are not needed, and rarely reach the tail. Every value gets
// the bits the full form gives it.
constexpr std::size_t GELU_BLOCK = 16;

__attribute__((always_inline)) inline void gelu_body(float* v, std::size_t n) {
  std::size_t i = 0;
  for (; i + GELU_BLOCK <= n; i += GELU_BLOCK) {
    float* block = v + i;
    // The largest magnitude, as bits: non-negative floats order as their
    // bit patterns do, and an integer maximum vectorises (a float one does
    // not without fast-math). A NaN orders above infinity and so takes the
    // full form, as an infinity does.
    std::uint32_t top = 0;
    for (std::size_t l = 0; l < GELU_BLOCK; ++l) {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(block[l]) & 0x7FFFFFFFu;
      top = bits > top ? bits : top;
    }
    // |z| is |x| / sqrt 2 rounded the way gelu_one rounds it; the clamp only
    // lowers values that are past 2.5 either way.
    const double reach = static_cast<double>(std::bit_cast<float>(top)) * INV_SQRT2;
    if (reach < 1.0) {
      for (std::size_t l = 0; l < GELU_BLOCK; ++l) block[l] = gelu_one<one_plus_erf_small, false>(block[l]);
    } else if (reach < 2.5) {
      for (std::size_t l = 0; l < GELU_BLOCK; ++l) block[l] = gelu_one<one_plus_erf_mid, false>(block[l]);
    } else {
      for (std::size_t l = 0; l < GELU_BLOCK; ++l) block[l] = gelu_one<one_plus_erf>(block[l]);
    }
  }
  for (; i < n; ++i) v[i] = gelu_one<one_plus_erf>(v[i]);
}

__attribute__((always_inline)) inline void softmax_rows_body(float* data, std::size_t rows, std::size_t len,
                                                             std::size_t stride) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = data + r * stride;
    float top = row[0];
    for (std::size_t j = 1; j < len; ++j) top = row[j] > top ? row[j] : top;
    float lanes[LANES] = {};
    std::size_t j = 0;
    for (; j + LANES <= len; j += LANES) {
      for (int l = 0; l < LANES; ++l) {
        const auto e = static_cast<float>(exp_nonpos(static_cast<double>(row[j + l]) - top));
        row[j + l] = e;
        lanes[l] += e;
      }
    }
    if (j < len) {
      // The last, partial block runs as a whole one: its unused lanes take
      // exp(-1000), far below the smallest float, and so add exact zeros.
      const std::size_t n = len - j;
      float block[LANES] = {};
      for (std::size_t l = 0; l < n; ++l) block[l] = row[j + l];
      for (int l = 0; l < LANES; ++l) {
        const double y = static_cast<std::size_t>(l) < n ? static_cast<double>(block[l]) - top : -1000.0;
        block[l] = static_cast<float>(exp_nonpos(y));
        lanes[l] += block[l];
      }
      for (std::size_t l = 0; l < n; ++l) row[j + l] = block[l];
    }
    float sum = 0.0f;
    for (float s : lanes) sum += s;
    const float inv = 1.0f / sum;
    for (std::size_t k = 0; k < len; ++k) row[k] *= inv;
  }
}

// Key rows (and query rows, when weighing the values) are taken
// ATTENTION_ROWS at a time: each sum is a chain of dependent multiply-adds,
// and four chains side by side keep the multiply-add units busy where one
// waits on each result in turn. The grouped loops are written out for four
// rows (a two-dimensional accumulator array is not kept in registers by the
// compiler). A sum runs in the same order either way.
constexpr std::size_t ATTENTION_ROWS = 4;

// Queries are taken LANES at a time, as the lanes of one vector: the scores
// of a block lie key by key, LANES queries side by side, so that the softmax
// over a query's keys runs down the block for every query at once instead
// of along a short row, one dependent step after another. Each query's
// maximum, exponentials and sums are taken in the order softmax_rows takes
// them along a row: its exponentials summed in LANES running sums (key j in
// sum j mod LANES), the sums then added in turn.

// Scores of one key row `kj` against the block's queries (`qt`: d rows of
// LANES transposed queries, `lp` apart) into `s` (LANES floats).
__attribute__((always_inline)) inline void score_key(const float* kj, const float* qt, std::size_t lp, std::size_t d,
                                                     float scale, float* s) {
  float acc[LANES] = {};
  for (std::size_t c = 0; c < d; ++c) {
    const float kc = kj[c];
    const float* qc = qt + c * lp;
    for (int l = 0; l < LANES; ++l) acc[l] += kc * qc[l];
  }
  for (int l = 0; l < LANES; ++l) s[l] = acc[l] * scale;
}

// The same for four key rows from `k` (`stride` apart) into four rows of
// LANES scores from `s`.
__attribute__((always_inline)) inline void score_four_keys(const float* k, std::size_t stride, const float* qt,
                                                           std::size_t lp, std::size_t d, float scale, float* s) {
  const float* k0 = k;
  const float* k1 = k + stride;
  const float* k2 = k + 2 * stride;
  const float* k3 = k + 3 * stride;
  float a0[LANES] = {}, a1[LANES] = {}, a2[LANES] = {}, a3[LANES] = {};
  for (std::size_t c = 0; c < d; ++c) {
    const float* qc = qt + c * lp;
    const float x0 = k0[c], x1 = k1[c], x2 = k2[c], x3 = k3[c];
    for (int l = 0; l < LANES; ++l) {
      a0[l] += x0 * qc[l];
      a1[l] += x1 * qc[l];
      a2[l] += x2 * qc[l];
      a3[l] += x3 * qc[l];
    }
  }
  for (int l = 0; l < LANES; ++l) {
    s[l] = a0[l] * scale;
    s[LANES + l] = a1[l] * scale;
    s[2 * LANES + l] = a2[l] * scale;
    s[3 * LANES + l] = a3[l] * scale;
  }
}

// The block's `len` rows of scores `s` replaced by the weights: for each
// lane, the softmax of its column. `part` holds LANES × LANES floats.
__attribute__((always_inline)) inline void softmax_keys(float* s, std::size_t len, float* part) {
  float top[LANES];
  for (int l = 0; l < LANES; ++l) top[l] = s[l];
  for (std::size_t j = 1; j < len; ++j) {
    const float* sj = s + j * LANES;
    for (int l = 0; l < LANES; ++l) top[l] = sj[l] > top[l] ? sj[l] : top[l];
  }
  for (std::size_t m = 0; m < static_cast<std::size_t>(LANES) * LANES; ++m) part[m] = 0.0f;
  for (std::size_t j = 0; j < len; ++j) {
    float* sj = s + j * LANES;
    float* pj = part + (j % LANES) * LANES;
    for (int l = 0; l < LANES; ++l) {
      const auto e = static_cast<float>(exp_nonpos(static_cast<double>(sj[l]) - top[l]));
      sj[l] = e;
      pj[l] += e;
    }
  }
  // softmax_rows also adds exp(-1000) for each key short of a whole block:
  // that is +0 in float and leaves a sum unchanged.
  float sum[LANES] = {};
  for (int m = 0; m < LANES; ++m) {
    for (int l = 0; l < LANES; ++l) sum[l] += part[m * LANES + l];
  }
  float inv[LANES];
  for (int l = 0; l < LANES; ++l) inv[l] = 1.0f / sum[l];
  for (std::size_t j = 0; j < len; ++j) {
    float* sj = s + j * LANES;
    for (int l = 0; l < LANES; ++l) sj[l] *= inv[l];
  }
}

// The weighing loops read query r's weight of key j at p[r·rs + j·js]: the
// whole LANES-wide column blocks read the block's weights where softmax_keys
// left them, and the columns past the last whole block (a head width that
// LANES does not divide) read them laid out along rows, the form whose
// vectorised sums those columns have always been computed with.

// Output row `o` from the weights `p` of one query, the whole column blocks
// below `whole`.
__attribute__((always_inline)) inline void weigh_row(const float* p, std::size_t js, const float* v,
                                                     std::size_t stride, std::size_t len, std::size_t whole,
                                                     float* o) {
  for (std::size_t c0 = 0; c0 < whole; c0 += LANES) {
    float acc[LANES] = {};
    for (std::size_t j = 0; j < len; ++j) {
      const float pj = p[j * js];
      const float* vj = v + j * stride + c0;
      for (int l = 0; l < LANES; ++l) acc[l] += pj * vj[l];
    }
    for (int l = 0; l < LANES; ++l) o[c0 + l] = acc[l];
  }
}

// Columns c0 … d - 1 of output row `o` from the weights `p` of one query,
// laid out along a row.
__attribute__((always_inline)) inline void weigh_tail(const float* p, const float* v, std::size_t stride,
                                                      std::size_t len, std::size_t d, std::size_t c0, float* o) {
  for (; c0 < d; ++c0) {
    float acc = 0.0f;
    for (std::size_t j = 0; j < len; ++j) acc += p[j] * v[j * stride + c0];
    o[c0] = acc;
  }
}

// Four output rows from `out` (out_stride apart) from the weights of four
// queries, for the LANES columns at c0.
__attribute__((always_inline)) inline void weigh_four_rows(const float* p, std::size_t rs, std::size_t js,
                                                           const float* v, std::size_t stride, std::size_t len,
                                                           std::size_t c0, float* out, std::size_t out_stride) {
  float a0[LANES] = {}, a1[LANES] = {}, a2[LANES] = {}, a3[LANES] = {};
  for (std::size_t j = 0; j < len; ++j) {
    const float* vj = v + j * stride + c0;
    const float* pj = p + j * js;
    const float p0 = pj[0], p1 = pj[rs], p2 = pj[2 * rs], p3 = pj[3 * rs];
    for (int l = 0; l < LANES; ++l) {
      a0[l] += p0 * vj[l];
      a1[l] += p1 * vj[l];
      a2[l] += p2 * vj[l];
      a3[l] += p3 * vj[l];
    }
  }
  for (int l = 0; l < LANES; ++l) {
    out[c0 + l] = a0[l];
    out[out_stride + c0 + l] = a1[l];
    out[2 * out_stride + c0 + l] = a2[l];
    out[3 * out_stride + c0 + l] = a3[l];
  }
}

// The `len` query rows at q (`stride` apart, d floats each) transposed into
// qt: d rows of lp floats, zero past len. Element by element, for any form.
struct ScalarTranspose {
  __attribute__((always_inline)) static void run(const float* q, std::size_t stride, std::size_t len,
                                                 std::size_t d, std::size_t lp, float* qt) {
    for (std::size_t c = 0; c < d; ++c) {
      float* tail = qt + c * lp + (lp - LANES);
      for (int l = 0; l < LANES; ++l) tail[l] = 0.0f;
    }
    for (std::size_t c = 0; c < d; ++c) {
      for (std::size_t i = 0; i < len; ++i) qt[c * lp + i] = q[i * stride + c];
    }
  }
};

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register and its warnings flag that as uninitialised (GCC bug
// 105593), also where the transposition is inlined into the head's form;
// nothing here reads an undefined value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__x86_64__) || defined(__i386__)
// The same in registers, 16 × 16 floats at a time, for head widths that 16
// divides (others go element by element): rows past len load as zeros. The
// element-wise form's strided loads and single stores took about a quarter
// of a head's time.
struct Avx512Transpose {
  __attribute__((target("avx512f,avx2,fma"))) static void run(const float* q, std::size_t stride,
                                                                std::size_t len, std::size_t d, std::size_t lp,
                                                                float* qt) {
    static_assert(LANES == 16, "a block is one 16-float vector");
    if (d % 16 != 0) return ScalarTranspose::run(q, stride, len, d, lp, qt);
    for (std::size_t ib = 0; ib < lp; ib += 16) {
      for (std::size_t c0 = 0; c0 < d; c0 += 16) {
        __m512 r[16], t[16], u[16];
#pragma GCC unroll 16
        for (std::size_t i = 0; i < 16; ++i) {
          const __mmask16 m = ib + i < len ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>(0);
          r[i] = _mm512_maskz_loadu_ps(m, q + (ib + i) * stride + c0);
        }
        // Within each 128-bit lane j: t[2i] holds rows 2i, 2i+1 of columns
        // 4j, 4j+1 interleaved, t[2i+1] those of 4j+2, 4j+3; u[4i+m] then
        // holds rows 4i … 4i+3 of column 4j+m.
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
          t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
          t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
        }
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
          const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
          const __m512d c = _mm512_castps_pd(t[4 * i + 2]), e = _mm512_castps_pd(t[4 * i + 3]);
          u[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
          u[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
          u[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, e));
          u[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, e));
        }
        // Column 4j+m gathers lane j of u[m], u[4+m], u[8+m], u[12+m].
#pragma GCC unroll 4
        for (int m = 0; m < 4; ++m) {
          const __m512 even01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0x88);  // lanes 0, 2 of each
          const __m512 odd01 = _mm512_shuffle_f32x4(u[m], u[4 + m], 0xDD);   // lanes 1, 3 of each
          const __m512 even23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0x88);
          const __m512 odd23 = _mm512_shuffle_f32x4(u[8 + m], u[12 + m], 0xDD);
          float* col = qt + (c0 + m) * lp + ib;
          _mm512_storeu_ps(col, _mm512_shuffle_f32x4(even01, even23, 0x88));
          _mm512_storeu_ps(col + 4 * lp, _mm512_shuffle_f32x4(odd01, odd23, 0x88));
          _mm512_storeu_ps(col + 8 * lp, _mm512_shuffle_f32x4(even01, even23, 0xDD));
          _mm512_storeu_ps(col + 12 * lp, _mm512_shuffle_f32x4(odd01, odd23, 0xDD));
        }
      }
    }
  }
};
#endif

// A sequence is short (a dozen tokens is common), so a block of queries is
// a whole vector even when fewer queries are left: the spare lanes score
// zero queries, and their weights are never used.
template <class Transpose>
__attribute__((always_inline)) inline void attention_head_body(const float* q, const float* k, const float* v,
                                                               std::size_t stride, std::size_t len, std::size_t d,
                                                               float scale, float* out, std::size_t out_stride,
                                                               float* scratch) {
  if (len == 0) return;
  const std::size_t lp = padded(len);
  float* qt = scratch;             // the queries transposed: d rows of lp, zero past len
  float* s = qt + d * lp;          // one block's scores, then weights: len rows of LANES
  float* part = s + len * LANES;   // LANES × LANES running sums
  float* w = part + LANES * LANES;  // the block's weights query by query: LANES rows of lp
  Transpose::run(q, stride, len, d, lp, qt);
  const std::size_t whole = d / LANES * LANES;  // columns in whole LANES-wide blocks
  for (std::size_t ib = 0; ib < len; ib += LANES) {
    const float* qb = qt + ib;
    std::size_t j = 0;
    for (; j + ATTENTION_ROWS <= len; j += ATTENTION_ROWS) {
      score_four_keys(k + j * stride, stride, qb, lp, d, scale, s + j * LANES);
    }
    for (; j < len; ++j) score_key(k + j * stride, qb, lp, d, scale, s + j * LANES);
    softmax_keys(s, len, part);
    const std::size_t rows = std::min<std::size_t>(LANES, len - ib);
    const bool tail = whole < d;
    if (tail) {
      for (std::size_t r = 0; r < rows; ++r) {
        for (j = 0; j < len; ++j) w[r * lp + j] = s[j * LANES + r];
      }
    }
    float* ob = out + ib * out_stride;
    std::size_t r = 0;
    for (; r + ATTENTION_ROWS <= rows; r += ATTENTION_ROWS) {
      for (std::size_t c0 = 0; c0 < whole; c0 += LANES) {
        weigh_four_rows(s + r, 1, LANES, v, stride, len, c0, ob + r * out_stride, out_stride);
      }
    }
    for (; r < rows; ++r) weigh_row(s + r, LANES, v, stride, len, whole, ob + r * out_stride);
    if (tail) {
      for (r = 0; r < rows; ++r) weigh_tail(w + r * lp, v, stride, len, d, whole, ob + r * out_stride);
    }
  }
}

__attribute__((always_inline)) inline void layer_norm_rows_body(float* data, std::size_t rows, std::size_t width,
                                                                const float* gamma, const float* beta, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* v = data + r * width;
    float lanes[LANES] = {};
    std::size_t i = 0;
    for (; i + LANES <= width; i += LANES) {
      for (int l = 0; l < LANES; ++l) lanes[l] += v[i + l];
    }
    float sum = 0.0f;
    for (; i < width; ++i) sum += v[i];
    for (float s : lanes) sum += s;
    const float mean = sum / static_cast<float>(width);
    float sq[LANES] = {};
    i = 0;
    for (; i + LANES <= width; i += LANES) {
      for (int l = 0; l < LANES; ++l) {
        const float d = v[i + l] - mean;
        sq[l] += d * d;
      }
    }
    float var = 0.0f;
    for (; i < width; ++i) var += (v[i] - mean) * (v[i] - mean);
    for (float s : sq) var += s;
    var /= static_cast<float>(width);
    const float inv = 1.0f / std::sqrt(var + eps);
    for (std::size_t k = 0; k < width; ++k) v[k] = (v[k] - mean) * inv * gamma[k] + beta[k];
  }
}

VORNA_KERNEL_FORMS(gelu, (float* v, std::size_t n), (v, n))
VORNA_KERNEL_FORMS(softmax_rows, (float* data, std::size_t rows, std::size_t len, std::size_t stride),
                   (data, rows, len, stride))
// The AVX-512 form transposes its queries in registers.
VORNA_KERNEL_FORMS_OF(attention_head,
                      (const float* q, const float* k, const float* v, std::size_t stride, std::size_t len,
                       std::size_t d, float scale, float* out, std::size_t out_stride, float* scratch),
                      (q, k, v, stride, len, d, scale, out, out_stride, scratch),
                      attention_head_body<Avx512Transpose>, attention_head_body<ScalarTranspose>,
                      attention_head_body<ScalarTranspose>)
#pragma GCC diagnostic pop
VORNA_KERNEL_FORMS(layer_norm_rows,
                   (float* data, std::size_t rows, std::size_t width, const float* gamma, const float* beta,
                    float eps),
                   (data, rows, width, gamma, beta, eps))

}  // namespace

void gelu(float* v, std::size_t n) { gelu_form(scan::active_isa())(v, n); }

void softmax_rows(float* data, std::size_t rows, std::size_t len, std::size_t stride) {
  softmax_rows_form(scan::active_isa())(data, rows, len, stride);
}

void attention_head(const float* q, const float* k, const float* v, std::size_t stride, std::size_t len,
                    std::size_t d, float scale, float* out, std::size_t out_stride, float* scratch) {
  attention_head_form(scan::active_isa())(q, k, v, stride, len, d, scale, out, out_stride, scratch);
}

void layer_norm_rows(float* data, std::size_t rows, std::size_t width, const float* gamma, const float* beta,
                     float eps) {
  layer_norm_rows_form(scan::active_isa())(data, rows, width, gamma, beta, eps);
}

}  // namespace vorna::embeddings::kernels
