// Exponentials over float rows (softmax, SiLU): a prompt's attention takes
// billions of them, and the C library's scalar expf costs ~20 cycles each.
// The vector form reduces x = n·ln2 + r, evaluates a degree-6 polynomial
// for e^r and scales by 2^n; it stays within 2 ulp of expf over the whole
// float range.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "kernels.h"
#include "tensor/ops.h"

// GCC 12 flags the reductions' undefined pass-through operand as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tensor {
namespace {

// Inputs are clamped to where e^x is a finite float or a subnormal; NaN
// passes through (the max/min below return their second operand on NaN).
constexpr float kExpHi = 88.7228391f, kExpLo = -104.0f;
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 in two parts, the first exact in few bits, for an exact n·ln2.
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kP[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                         4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

__attribute__((target("avx512f"))) inline __m512 exp512(__m512 x) {
  x = _mm512_min_ps(_mm512_set1_ps(kExpHi), _mm512_max_ps(_mm512_set1_ps(kExpLo), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kP[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

// 2^e for e in the normal exponent range.
__attribute__((target("avx2,fma"))) inline __m256 pow2_256(__m256i e) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
}

__attribute__((target("avx2,fma"))) inline __m256 exp256(__m256 x) {
  x = _mm256_min_ps(_mm256_set1_ps(kExpHi), _mm256_max_ps(_mm256_set1_ps(kExpLo), x));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kP[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP[i]));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n in two steps, so that n down to −150 (subnormal results) works.
  const __m256i ni = _mm256_cvtps_epi32(n);
  const __m256i half = _mm256_srai_epi32(ni, 1);
  return _mm256_mul_ps(_mm256_mul_ps(p, pow2_256(half)), pow2_256(_mm256_sub_epi32(ni, half)));
}

inline __mmask16 tail_mask(int64_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

__attribute__((target("avx512f"))) float exp_affine_avx512(float* x, int64_t n, float scale, float shift) {
  const __m512 s = _mm512_set1_ps(scale), c = _mm512_set1_ps(shift);
  __m512 sum = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(n - i);
    const __m512 e = exp512(_mm512_fmsub_ps(_mm512_maskz_loadu_ps(m, x + i), s, c));
    _mm512_mask_storeu_ps(x + i, m, e);
    sum = _mm512_mask_add_ps(sum, m, sum, e);
  }
  return _mm512_reduce_add_ps(sum);
}

__attribute__((target("avx2,fma"))) float exp_affine_avx2(float* x, int64_t n, float scale, float shift) {
  const __m256 s = _mm256_set1_ps(scale), c = _mm256_set1_ps(shift);
  __m256 sum = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp256(_mm256_fmsub_ps(_mm256_loadu_ps(x + i), s, c));
    _mm256_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  float total = 0.0f;
  for (float v : lanes) total += v;
  for (; i < n; ++i) total += x[i] = std::exp(x[i] * scale - shift);
  return total;
}

__attribute__((target("avx512f"))) void silu_mul_avx512(float* g, const float* u, int64_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask(n - i);
    const __m512 gv = _mm512_maskz_loadu_ps(m, g + i);
    const __m512 e = exp512(_mm512_sub_ps(_mm512_setzero_ps(), gv));
    const __m512 y = _mm512_div_ps(_mm512_mul_ps(gv, _mm512_maskz_loadu_ps(m, u + i)), _mm512_add_ps(one, e));
    _mm512_mask_storeu_ps(g + i, m, y);
  }
}

__attribute__((target("avx2,fma"))) void silu_mul_avx2(float* g, const float* u, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 gv = _mm256_loadu_ps(g + i);
    const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), gv));
    _mm256_storeu_ps(g + i, _mm256_div_ps(_mm256_mul_ps(gv, _mm256_loadu_ps(u + i)), _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) g[i] = g[i] * u[i] / (1.0f + std::exp(-g[i]));
}

__attribute__((target("avx512f"))) float max_avx512(const float* x, int64_t n) {
  __m512 mx = _mm512_set1_ps(-INFINITY);
  for (int64_t i = 0; i < n; i += 16) mx = _mm512_mask_max_ps(mx, tail_mask(n - i), mx, _mm512_maskz_loadu_ps(tail_mask(n - i), x + i));
  return _mm512_reduce_max_ps(mx);
}

}  // namespace

namespace kern {

float exp_affine(float* x, int64_t n, float scale, float shift, Isa isa) {
  if (n <= 0) return 0.0f;
  if (isa == Isa::Avx512) return exp_affine_avx512(x, n, scale, shift);
  if (isa == Isa::Avx2) return exp_affine_avx2(x, n, scale, shift);
  float total = 0.0f;
  for (int64_t i = 0; i < n; ++i) total += x[i] = std::exp(x[i] * scale - shift);
  return total;
}

void silu_mul(float* g, const float* u, int64_t n, Isa isa) {
  if (n <= 0) return;
  if (isa == Isa::Avx512) return silu_mul_avx512(g, u, n);
  if (isa == Isa::Avx2) return silu_mul_avx2(g, u, n);
  for (int64_t i = 0; i < n; ++i) g[i] = g[i] * u[i] / (1.0f + std::exp(-g[i]));
}

}  // namespace kern

float exp_affine(float* x, int64_t n, float scale, float shift) {
  return kern::exp_affine(x, n, scale, shift, kern::detected_isa());
}

void softmax_row(float* x, int64_t n, float scale) {
  if (n <= 0) return;
  if (!(scale > 0.0f)) {  // rare: scale first, so the maximum below is the scaled one
    for (int64_t i = 0; i < n; ++i)
      if (x[i] != -INFINITY) x[i] *= scale;
    scale = 1.0f;
  }
  float mx = -INFINITY;
  if (kern::detected_isa() == kern::Isa::Avx512) {
    mx = max_avx512(x, n);
  } else {
    for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
  }
  if (mx == -INFINITY) {  // nothing visible: no weight anywhere
    std::fill(x, x + n, 0.0f);
    return;
  }
  const float inv = 1.0f / exp_affine(x, n, scale, scale * mx);
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

void silu_mul(float* g, const float* u, int64_t n) { kern::silu_mul(g, u, n, kern::detected_isa()); }

}  // namespace tensor
