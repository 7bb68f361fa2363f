// Exponentials over float rows (softmax, SiLU): a prompt's attention takes
// billions of them, and the C library's scalar expf costs ~20 cycles each
// (the vector form is in simd.h).
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "kernels.h"
#include "simd.h"
#include "tensor/ops.h"

// GCC 12 flags the reductions' undefined pass-through operand as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tensor {
namespace {

using kern::exp256;
using kern::exp512;
using kern::tail_mask16;

// Replaces x by exp(x * scale - shift) and returns the sum, sparing softmax a second pass. The
// mask limits loads and stores to the row: with n = 20 the second step touches 4 lanes.
TENSOR_AVX512 float exp_affine_avx512(float* x, int64_t n, float scale, float shift) {
  const __m512 s = _mm512_set1_ps(scale), c = _mm512_set1_ps(shift);
  __m512 sum = _mm512_setzero_ps();
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask16(n - i);
    const __m512 e = exp512(_mm512_fmsub_ps(_mm512_maskz_loadu_ps(m, x + i), s, c));
    _mm512_mask_storeu_ps(x + i, m, e);
    // The add must be masked too: unused lanes were loaded as zero and hold exp(-shift), which
    // would inflate the sum.
    sum = _mm512_mask_add_ps(sum, m, sum, e);
  }
  return _mm512_reduce_add_ps(sum);
}

// Whole vectors of 8, then a scalar tail: n = 20 takes two vectors and four single steps. The
// additions are grouped differently from the other variants, so the sums can differ in the last
// bits.
TENSOR_AVX2 float exp_affine_avx2(float* x, int64_t n, float scale, float shift) {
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

// Computes g * u / (1 + exp(-g)) into g; u is only read.
TENSOR_AVX512 void silu_mul_avx512(float* g, const float* u, int64_t n) {
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = tail_mask16(n - i);
    const __m512 gv = _mm512_maskz_loadu_ps(m, g + i);
    const __m512 e = exp512(_mm512_sub_ps(_mm512_setzero_ps(), gv));
    const __m512 y = _mm512_div_ps(_mm512_mul_ps(gv, _mm512_maskz_loadu_ps(m, u + i)), _mm512_add_ps(one, e));
    _mm512_mask_storeu_ps(g + i, m, y);
  }
}

TENSOR_AVX2 void silu_mul_avx2(float* g, const float* u, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 gv = _mm256_loadu_ps(g + i);
    const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), gv));
    _mm256_storeu_ps(g + i, _mm256_div_ps(_mm256_mul_ps(gv, _mm256_loadu_ps(u + i)), _mm256_add_ps(one, e)));
  }
  for (; i < n; ++i) g[i] = g[i] * u[i] / (1.0f + std::exp(-g[i]));
}

TENSOR_AVX512 float max_avx512(const float* x, int64_t n) {
  __m512 mx = _mm512_set1_ps(-INFINITY);
  // Unused lanes load as zero, which would beat the true maximum of an all-negative row; the mask
  // makes them keep the earlier mx.
  for (int64_t i = 0; i < n; i += 16) mx = _mm512_mask_max_ps(mx, tail_mask16(n - i), mx, _mm512_maskz_loadu_ps(tail_mask16(n - i), x + i));
  return _mm512_reduce_max_ps(mx);
}

}  // namespace

namespace kern {

// The instruction set is the caller's choice and must be one the CPU supports. An empty row sums
// to 0.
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
  // A negative scale reverses the order, so the maximum must be taken afterwards: -1 turns [1, 3]
  // into [-1, -3], whose maximum is -1. Entries of -INFINITY are left alone, as they would become
  // NaN at scale 0 and +INFINITY at a negative one.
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
  // Subtracting the scaled maximum makes the largest exponent 0, so no exponential overflows and
  // the sum is about 1 or more, never a zero divisor. For [1, 3] at scale 1 the terms are 0.135
  // and 1, giving weights of about 0.119 and 0.881.
  const float inv = 1.0f / exp_affine(x, n, scale, scale * mx);
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

void silu_mul(float* g, const float* u, int64_t n) { kern::silu_mul(g, u, n, kern::detected_isa()); }

}  // namespace tensor
