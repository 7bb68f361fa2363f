// One vector type per instruction-set level, with the same operations, so
// that the element-wise and norm kernels are written once (rows_body.inc)
// and built three times: 16 lanes (AVX-512), 8 (AVX2 + FMA) and 1 (plain C++,
// the reference the others are tested against).
//
// Exponentials reduce x = n·ln2 + r, evaluate a degree-6 polynomial for e^r
// and scale by 2^n; they stay within 2 ulp of expf over the whole float range.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "tensor/ops.h"

// GCC 12 flags the intrinsics' undefined pass-through operand as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

#define TENSOR_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,fma,f16c")))
#define TENSOR_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace tensor::kern {

namespace exp_consts {
// Inputs are clamped to where e^x is a finite float or a subnormal; NaN
// passes through (the max/min return their second operand on NaN).
inline constexpr float kHi = 88.7228391f, kLo = -104.0f;
inline constexpr float kLog2e = 1.44269504088896341f;
// ln 2 in two parts, the first exact in few bits, for an exact n·ln2.
inline constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
inline constexpr float kP[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
}  // namespace exp_consts

TENSOR_AVX512 inline __m512 exp512(__m512 x) {
  using namespace exp_consts;
  x = _mm512_min_ps(_mm512_set1_ps(kHi), _mm512_max_ps(_mm512_set1_ps(kLo), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kP[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP[i]));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_scalef_ps(p, n);
}

// 2^e for e in the normal exponent range.
TENSOR_AVX2 inline __m256 pow2_256(__m256i e) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(e, _mm256_set1_epi32(127)), 23));
}

TENSOR_AVX2 inline __m256 exp256(__m256 x) {
  using namespace exp_consts;
  x = _mm256_min_ps(_mm256_set1_ps(kHi), _mm256_max_ps(_mm256_set1_ps(kLo), x));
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

inline __mmask16 tail_mask16(int64_t left) {
  return left >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << left) - 1);
}

namespace v512 {
#define KERNEL TENSOR_AVX512
inline constexpr int64_t kLanes = 16;
struct V {
  __m512 v;
};
KERNEL inline V load(const float* p) { return {_mm512_loadu_ps(p)}; }
KERNEL inline V load(const float* p, int64_t n) { return {_mm512_maskz_loadu_ps(tail_mask16(n), p)}; }
KERNEL inline void store(float* p, V x) { _mm512_storeu_ps(p, x.v); }
KERNEL inline void store(float* p, V x, int64_t n) { _mm512_mask_storeu_ps(p, tail_mask16(n), x.v); }
KERNEL inline V splat(float f) { return {_mm512_set1_ps(f)}; }
KERNEL inline V operator+(V a, V b) { return {_mm512_add_ps(a.v, b.v)}; }
KERNEL inline V operator-(V a, V b) { return {_mm512_sub_ps(a.v, b.v)}; }
KERNEL inline V operator*(V a, V b) { return {_mm512_mul_ps(a.v, b.v)}; }
KERNEL inline V operator/(V a, V b) { return {_mm512_div_ps(a.v, b.v)}; }
KERNEL inline V operator-(V a) { return {_mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(a.v), _mm512_set1_epi32(INT32_MIN)))}; }
KERNEL inline V fma(V a, V b, V c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
KERNEL inline V vmax(V a, V b) { return {_mm512_max_ps(a.v, b.v)}; }
KERNEL inline V vabs(V a) { return {_mm512_abs_ps(a.v)}; }
KERNEL inline V vsqrt(V a) { return {_mm512_sqrt_ps(a.v)}; }
KERNEL inline V vexp(V a) { return {exp512(a.v)}; }
// if_neg where x has its sign bit set, else otherwise.
KERNEL inline V select_neg(V x, V if_neg, V otherwise) {
  const __mmask16 neg = _mm512_movepi32_mask(_mm512_castps_si512(x.v));
  return {_mm512_mask_blend_ps(neg, otherwise.v, if_neg.v)};
}
KERNEL inline float hsum(V a) { return _mm512_reduce_add_ps(a.v); }
KERNEL inline float hmax(V a) { return _mm512_reduce_max_ps(a.v); }
#include "simd_common.inc"
#undef KERNEL
}  // namespace v512

namespace v256 {
#define KERNEL TENSOR_AVX2
inline constexpr int64_t kLanes = 8;
struct V {
  __m256 v;
};
KERNEL inline __m256i tail_mask8(int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n < 8 ? n : 8)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
KERNEL inline V load(const float* p) { return {_mm256_loadu_ps(p)}; }
KERNEL inline V load(const float* p, int64_t n) { return {_mm256_maskload_ps(p, tail_mask8(n))}; }
KERNEL inline void store(float* p, V x) { _mm256_storeu_ps(p, x.v); }
KERNEL inline void store(float* p, V x, int64_t n) { _mm256_maskstore_ps(p, tail_mask8(n), x.v); }
KERNEL inline V splat(float f) { return {_mm256_set1_ps(f)}; }
KERNEL inline V operator+(V a, V b) { return {_mm256_add_ps(a.v, b.v)}; }
KERNEL inline V operator-(V a, V b) { return {_mm256_sub_ps(a.v, b.v)}; }
KERNEL inline V operator*(V a, V b) { return {_mm256_mul_ps(a.v, b.v)}; }
KERNEL inline V operator/(V a, V b) { return {_mm256_div_ps(a.v, b.v)}; }
KERNEL inline V operator-(V a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
KERNEL inline V fma(V a, V b, V c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
KERNEL inline V vmax(V a, V b) { return {_mm256_max_ps(a.v, b.v)}; }
KERNEL inline V vabs(V a) { return {_mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v)}; }
KERNEL inline V vsqrt(V a) { return {_mm256_sqrt_ps(a.v)}; }
KERNEL inline V vexp(V a) { return {exp256(a.v)}; }
KERNEL inline V select_neg(V x, V if_neg, V otherwise) { return {_mm256_blendv_ps(otherwise.v, if_neg.v, x.v)}; }
KERNEL inline float hsum(V a) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
KERNEL inline float hmax(V a) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(a.v), _mm256_extractf128_ps(a.v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
#include "simd_common.inc"
#undef KERNEL
}  // namespace v256

namespace v1 {
#define KERNEL
inline constexpr int64_t kLanes = 1;
struct V {
  float v;
};
inline V load(const float* p) { return {*p}; }
inline V load(const float* p, int64_t) { return {*p}; }
inline void store(float* p, V x) { *p = x.v; }
inline void store(float* p, V x, int64_t) { *p = x.v; }
inline V splat(float f) { return {f}; }
inline V operator+(V a, V b) { return {a.v + b.v}; }
inline V operator-(V a, V b) { return {a.v - b.v}; }
inline V operator*(V a, V b) { return {a.v * b.v}; }
inline V operator/(V a, V b) { return {a.v / b.v}; }
inline V operator-(V a) { return {-a.v}; }
inline V fma(V a, V b, V c) { return {std::fma(a.v, b.v, c.v)}; }
inline V vmax(V a, V b) { return {a.v < b.v ? b.v : a.v}; }
inline V vabs(V a) { return {std::fabs(a.v)}; }
inline V vsqrt(V a) { return {std::sqrt(a.v)}; }
inline V vexp(V a) { return {std::exp(a.v)}; }
inline V select_neg(V x, V if_neg, V otherwise) { return std::signbit(x.v) ? if_neg : otherwise; }
inline float hsum(V a) { return a.v; }
inline float hmax(V a) { return a.v; }
#include "simd_common.inc"
#undef KERNEL
}  // namespace v1

}  // namespace tensor::kern

#pragma GCC diagnostic pop
