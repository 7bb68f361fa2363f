// Stored float values (F32, F16 or BF16) loaded as fp32 vectors: 16 lanes
// with AVX-512, 8 with AVX2. Callers built for a wider target inline them.
#pragma once

#include <immintrin.h>

#include <cstddef>

#include "tensor/dtype.h"

namespace tensor::kern {

template <DType T>
__attribute__((target("avx512f"))) inline __m512 load_lanes16(const std::byte* p) {
  if constexpr (T == DType::F32) return _mm512_loadu_ps(p);
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if constexpr (T == DType::F16) return _mm512_cvtph_ps(h);
  else return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

template <DType T>
__attribute__((target("avx2,f16c"))) inline __m256 load_lanes8(const std::byte* p) {
  if constexpr (T == DType::F32) return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (T == DType::F16) return _mm256_cvtph_ps(h);
  else return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

}  // namespace tensor::kern
