// AVX2/FMA/F16C kernels. Each function carries its own target attribute, so
// this file builds for any x86-64 and is only entered when the CPU has them.
#include <immintrin.h>

#include <cstring>

#include "kernels.h"

namespace tensor::kern {
namespace avx2 {

#define KERNEL __attribute__((target("avx2,fma,f16c")))

KERNEL inline __m256i dot_u8s8(__m256i u, __m256i s) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}

KERNEL inline __m256i bits_to_bytes(uint32_t bits) {
  const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                        3, 3, 3, 3, 3, 3, 3);
  const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), shuf);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit), _mm256_set1_epi8(0x10));
}

#include "dot_body.inc"

// Two rows of C (4 vectors each) per pass keep 8 accumulators in registers.
template <int MR>
KERNEL void micro(int64_t kc, const float* a, const float* p, float* c, int64_t ldc, bool accumulate) {
  __m256 acc[MR][4];
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < 4; ++j) acc[i][j] = accumulate ? _mm256_loadu_ps(c + i * ldc + 8 * j) : _mm256_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const float* pk = p + k * kNR;
    const __m256 b0 = _mm256_loadu_ps(pk), b1 = _mm256_loadu_ps(pk + 8), b2 = _mm256_loadu_ps(pk + 16),
                 b3 = _mm256_loadu_ps(pk + 24);
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_broadcast_ss(a + k * kMR + i);
      acc[i][0] = _mm256_fmadd_ps(av, b0, acc[i][0]);
      acc[i][1] = _mm256_fmadd_ps(av, b1, acc[i][1]);
      acc[i][2] = _mm256_fmadd_ps(av, b2, acc[i][2]);
      acc[i][3] = _mm256_fmadd_ps(av, b3, acc[i][3]);
    }
  }
  for (int i = 0; i < MR; ++i)
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(c + i * ldc + 8 * j, acc[i][j]);
}

#undef KERNEL
}  // namespace avx2


DotRowsFn dot_rows_avx2(DType t) { return avx2::table(t); }

bool micro_avx2(int64_t mr, int64_t kc, const float* a, const float* p, float* c, int64_t ldc, bool accumulate) {
  int64_t i = 0;
  for (; i + 2 <= mr; i += 2) avx2::micro<2>(kc, a + i, p, c + i * ldc, ldc, accumulate);
  if (i < mr) avx2::micro<1>(kc, a + i, p, c + i * ldc, ldc, accumulate);
  return true;
}

}  // namespace tensor::kern
