// Causal attention against a key/value cache kept in half precision.
//
// A decoder reads its whole cache once per token, so the cache's size is
// read time: halves read half the bytes of floats. One decoding step (the
// query heads that share a key/value head, at one position) reads the halves
// directly, converting as it goes; several positions (a prompt chunk)
// convert the visible keys and values to floats once and go through the
// matrix product, where the conversion is amortised over the rows.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/quant.h"

// GCC 12 flags the reductions' undefined pass-through operand as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tensor {
namespace {

// Query heads a decoding step takes at once (their sums stay in registers).
constexpr int64_t kDirectRows = 8;
// Query rows per block of the matrix-product path.
constexpr int64_t kQueryBlock = 64;

// s (rows × n, rows lds apart) = q · kᵀ, k packed n × d halves

void scores_scalar(const float* q, int64_t rows, int64_t ldq, const uint16_t* k, int64_t n, int64_t d, float* s,
                   int64_t lds) {
  // Each key is converted once and then used for every query row.
  std::vector<float> kt(static_cast<size_t>(d));
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t e = 0; e < d; ++e) kt[e] = f16_to_f32(k[t * d + e]);
    for (int64_t r = 0; r < rows; ++r) {
      float acc = 0.0f;
      for (int64_t e = 0; e < d; ++e) acc += q[r * ldq + e] * kt[e];
      s[r * lds + t] = acc;
    }
  }
}

// R is a compile-time count so that the accumulators can live in registers: 8 rows need 8 of them
// plus one for the converted key. The loads take 16 elements at a time with no tail loop, so d
// must be a multiple of 16, which usable_isa checks before this is picked.
template <int R>
__attribute__((target("avx512f"))) void scores_avx512(const float* q, int64_t ldq, const uint16_t* k, int64_t n,
                                                      int64_t d, float* s, int64_t lds) {
  for (int64_t t = 0; t < n; ++t) {
    const uint16_t* kt = k + t * d;
    __m512 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
    for (int64_t e = 0; e < d; e += 16) {
      const __m512 kv = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(kt + e)));
      for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(_mm512_loadu_ps(q + r * ldq + e), kv, acc[r]);
    }
    // The lanes are added only at the end, an order of additions that differs from the scalar
    // loop's, so the last bits of a score can differ between instruction sets.
    for (int r = 0; r < R; ++r) s[r * lds + t] = _mm512_reduce_add_ps(acc[r]);
  }
}

// Folds the vector in half three times. For lanes 1 to 8 the upper four are added to the lower
// four, giving 6, 8, 10, 12; then 16 and 20 in the low two lanes; then 36.
__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

// The same scheme with 8 lanes; d must be a multiple of 8.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void scores_avx2(const float* q, int64_t ldq, const uint16_t* k, int64_t n,
                                                           int64_t d, float* s, int64_t lds) {
  for (int64_t t = 0; t < n; ++t) {
    const uint16_t* kt = k + t * d;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t e = 0; e < d; e += 8) {
      const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kt + e)));
      for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(q + r * ldq + e), kv, acc[r]);
    }
    for (int r = 0; r < R; ++r) s[r * lds + t] = hsum256(acc[r]);
  }
}

// out (rows × d, rows ldo apart) = p · v, p rows × n (rows ldp apart), v packed n × d halves

void weighted_scalar(const float* p, int64_t rows, int64_t ldp, const uint16_t* v, int64_t n, int64_t d, float* out,
                     int64_t ldo) {
  // The loops below add into out, so what the caller left there has to be cleared first. The
  // vector versions start from zeroed registers and overwrite out instead.
  for (int64_t r = 0; r < rows; ++r) std::fill(out + r * ldo, out + r * ldo + d, 0.0f);
  std::vector<float> vt(static_cast<size_t>(d));
  for (int64_t t = 0; t < n; ++t) {
    for (int64_t e = 0; e < d; ++e) vt[e] = f16_to_f32(v[t * d + e]);
    for (int64_t r = 0; r < rows; ++r) {
      const float w = p[r * ldp + t];
      for (int64_t e = 0; e < d; ++e) out[r * ldo + e] += w * vt[e];
    }
  }
}

// R rows of weights against C vectors of columns starting at column e0.
template <int R, int C>
__attribute__((target("avx512f"))) void weighted_avx512_block(const float* p, int64_t ldp, const uint16_t* v,
                                                              int64_t n, int64_t d, int64_t e0, float* out,
                                                              int64_t ldo) {
  // The sums of all n values stay in registers and reach memory once, after the loop. With 4 rows
  // and 4 vectors that is 16 accumulators, 4 converted values and 1 weight, 21 of the 32 AVX-512
  // registers.
  __m512 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
  for (int64_t t = 0; t < n; ++t) {
    // Successive values lie d halves apart, so each call walks down one strip of columns over all
    // n rows.
    const uint16_t* vt = v + t * d + e0;
    __m512 vv[C];
    for (int c = 0; c < C; ++c)
      vv[c] = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(vt + 16 * c)));
    for (int r = 0; r < R; ++r) {
      const __m512 w = _mm512_set1_ps(p[r * ldp + t]);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm512_fmadd_ps(w, vv[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm512_storeu_ps(out + r * ldo + e0 + 16 * c, acc[r][c]);
}

// Cuts the columns into strips of 64, then of 16: d = 80 gives one strip at 0 and one at 64. The
// second loop ends exactly at d only when d is a multiple of 16; otherwise it would read and write
// past the row.
template <int R>
__attribute__((target("avx512f"))) void weighted_avx512_rows(const float* p, int64_t ldp, const uint16_t* v,
                                                             int64_t n, int64_t d, float* out, int64_t ldo) {
  int64_t e0 = 0;
  for (; e0 + 64 <= d; e0 += 64) weighted_avx512_block<R, 4>(p, ldp, v, n, d, e0, out, ldo);
  for (; e0 < d; e0 += 16) weighted_avx512_block<R, 1>(p, ldp, v, n, d, e0, out, ldo);
}

// AVX2 has 16 vector registers, so a strip is at most 2 vectors wide: 4 rows take 8 accumulators,
// 2 converted values and 1 weight, 11 in all.
template <int R, int C>
__attribute__((target("avx2,fma,f16c"))) void weighted_avx2_block(const float* p, int64_t ldp, const uint16_t* v,
                                                                  int64_t n, int64_t d, int64_t e0, float* out,
                                                                  int64_t ldo) {
  __m256 acc[R][C];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_setzero_ps();
  for (int64_t t = 0; t < n; ++t) {
    const uint16_t* vt = v + t * d + e0;
    __m256 vv[C];
    for (int c = 0; c < C; ++c) vv[c] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vt + 8 * c)));
    for (int r = 0; r < R; ++r) {
      const __m256 w = _mm256_set1_ps(p[r * ldp + t]);
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(w, vv[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(out + r * ldo + e0 + 8 * c, acc[r][c]);
}

// Strips of 16 columns, then of 8; d = 24 gives one of each. d must be a multiple of 8.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void weighted_avx2_rows(const float* p, int64_t ldp, const uint16_t* v,
                                                                 int64_t n, int64_t d, float* out, int64_t ldo) {
  int64_t e0 = 0;
  for (; e0 + 16 <= d; e0 += 16) weighted_avx2_block<R, 2>(p, ldp, v, n, d, e0, out, ldo);
  for (; e0 < d; e0 += 8) weighted_avx2_block<R, 1>(p, ldp, v, n, d, e0, out, ldo);
}

// Dispatch on the row count (1 … kDirectRows), the accumulators held in
// registers: scores up to 8 rows at once, weighted sums 4 (their columns
// take several registers a row).
template <template <int> class K, int Max, class... A>
void by_rows(int64_t rows, A... args) {
  // Turns the run-time row count into a template argument, so each count runs a kernel with
  // fixed-size loops.
  auto one = [&]<int R>(std::integral_constant<int, R>) { K<R>::run(args...); };
  static_assert(Max == 8 || Max == 4);
  switch (rows) {
    case 1: one(std::integral_constant<int, 1>{}); break;
    case 2: one(std::integral_constant<int, 2>{}); break;
    case 3: one(std::integral_constant<int, 3>{}); break;
    case 4: one(std::integral_constant<int, 4>{}); break;
    // The constexpr tests keep kernels for 5 to 8 rows from being instantiated when Max is 4. A
    // count outside 1 to Max matches no kernel and writes nothing, so callers must split their
    // rows first.
    case 5: if constexpr (Max >= 5) one(std::integral_constant<int, 5>{}); break;
    case 6: if constexpr (Max >= 6) one(std::integral_constant<int, 6>{}); break;
    case 7: if constexpr (Max >= 7) one(std::integral_constant<int, 7>{}); break;
    case 8: if constexpr (Max >= 8) one(std::integral_constant<int, 8>{}); break;
    default: break;
  }
}

// These structs wrap the kernels because by_rows takes a class template as its parameter, and a
// function template cannot be passed that way.
template <int R>
struct Scores512 {
  static void run(const float* q, int64_t ldq, const uint16_t* k, int64_t n, int64_t d, float* s, int64_t lds) {
    scores_avx512<R>(q, ldq, k, n, d, s, lds);
  }
};
template <int R>
struct Scores256 {
  static void run(const float* q, int64_t ldq, const uint16_t* k, int64_t n, int64_t d, float* s, int64_t lds) {
    scores_avx2<R>(q, ldq, k, n, d, s, lds);
  }
};
template <int R>
struct Weighted512 {
  static void run(const float* p, int64_t ldp, const uint16_t* v, int64_t n, int64_t d, float* out, int64_t ldo) {
    weighted_avx512_rows<R>(p, ldp, v, n, d, out, ldo);
  }
};
template <int R>
struct Weighted256 {
  static void run(const float* p, int64_t ldp, const uint16_t* v, int64_t n, int64_t d, float* out, int64_t ldo) {
    weighted_avx2_rows<R>(p, ldp, v, n, d, out, ldo);
  }
};

// The vector width the kernels can use for rows of d elements at `isa`.
kern::Isa usable_isa(int64_t d, kern::Isa isa) {
  // The kernels have no tail loops, so the width must divide d. Under Avx512, d = 64 keeps 512-bit
  // vectors, d = 24 drops to AVX2 and d = 20 to the scalar code.
  if (isa == kern::Isa::Avx512 && d % 16 == 0) return isa;
  if (isa >= kern::Isa::Avx2 && d % 8 == 0) return kern::Isa::Avx2;
  return kern::Isa::Scalar;
}

// Takes at most 8 rows at a time, the limit of by_rows here; the decoding step cuts its heads into
// groups of kDirectRows to respect it. The scalar version takes any number.
void scores(const float* q, int64_t rows, int64_t ldq, const uint16_t* k, int64_t n, int64_t d, float* s,
            int64_t lds, kern::Isa isa) {
  switch (usable_isa(d, isa)) {
    case kern::Isa::Avx512: return by_rows<Scores512, 8>(rows, q, ldq, k, n, d, s, lds);
    case kern::Isa::Avx2: return by_rows<Scores256, 8>(rows, q, ldq, k, n, d, s, lds);
    case kern::Isa::Scalar: return scores_scalar(q, rows, ldq, k, n, d, s, lds);
  }
}

void weighted(const float* p, int64_t rows, int64_t ldp, const uint16_t* v, int64_t n, int64_t d, float* out,
              int64_t ldo, kern::Isa isa) {
  const kern::Isa use = usable_isa(d, isa);
  if (use == kern::Isa::Scalar) return weighted_scalar(p, rows, ldp, v, n, d, out, ldo);
  // Splits the rows into groups of 4, so 7 rows run as 4 and 3. Each group reads and converts the
  // values again, the price of keeping its sums in registers.
  for (int64_t r0 = 0; r0 < rows; r0 += 4) {
    const int64_t r = std::min<int64_t>(4, rows - r0);
    if (use == kern::Isa::Avx512)
      by_rows<Weighted512, 4>(r, p + r0 * ldp, ldp, v, n, d, out + r0 * ldo, ldo);
    else
      by_rows<Weighted256, 4>(r, p + r0 * ldp, ldp, v, n, d, out + r0 * ldo, ldo);
  }
}

// Unlike the score and sum kernels, this takes any n: the elements left after the last full vector
// are converted one by one.
__attribute__((target("avx512f"))) void to_f32_avx512(const uint16_t* h, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i))));
  for (; i < n; ++i) out[i] = f16_to_f32(h[i]);
}

__attribute__((target("avx2,f16c"))) void to_f32_avx2(const uint16_t* h, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
  for (; i < n; ++i) out[i] = f16_to_f32(h[i]);
}

void to_f32(const uint16_t* h, int64_t n, float* out, kern::Isa isa) {
  if (isa == kern::Isa::Avx512) return to_f32_avx512(h, n, out);
  if (isa == kern::Isa::Avx2) return to_f32_avx2(h, n, out);
  for (int64_t i = 0; i < n; ++i) out[i] = f16_to_f32(h[i]);
}

}  // namespace

namespace kern {

// The query of head h at position p starts at q + p * ldq + h * d, and its result goes to the same
// place in out with ldo. Both k and v must hold first + positions packed rows of d halves.
// Position p sees rows 0 to first + p, itself included, so the rows for the new positions must be
// in the cache before the call.
void attention_f16_cache(const float* q, int64_t positions, int64_t heads, int64_t ldq, int64_t first,
                         const uint16_t* k, const uint16_t* v, int64_t d, float scale, float* out, int64_t ldo,
                         Isa isa) {
  if (positions <= 0 || heads <= 0) return;
  // A caller may ask for a narrower instruction set, but a wider one than detected is lowered.
  if (isa > detected_isa()) isa = detected_isa();
  // Kept per thread so that a call for each token need not allocate. Resizing can leave old
  // numbers in it, which the score computation overwrites before they are read.
  thread_local std::vector<float> s;
  if (positions == 1) {
    // One decoding step: every head sees every key, the rows lie d apart.
    const int64_t n = first + 1;
    // With one position there is nothing later to hide, so no mask is needed. 12 heads run as
    // groups of 8 and 4, and ldq and ldo play no part, since heads follow each other d floats
    // apart.
    for (int64_t h0 = 0; h0 < heads; h0 += kDirectRows) {
      const int64_t rows = std::min(kDirectRows, heads - h0);
      s.resize(static_cast<size_t>(rows * n));
      scores(q + h0 * d, rows, d, k, n, d, s.data(), n, isa);
      // The scores become weights in place, row by row, with the scale applied in this step rather
      // than in the products before it.
      for (int64_t r = 0; r < rows; ++r) softmax_row(s.data() + r * n, n, scale);
      weighted(s.data(), rows, n, v, n, d, out + h0 * d, d, isa);
    }
    return;
  }
  const int64_t n = first + positions;
  thread_local std::vector<float> kf, vf;
  // Both buffers grow to the largest call a thread has made and keep that capacity. 4096 keys of
  // 64 elements take 1 MiB in each.
  kf.resize(static_cast<size_t>(n * d));
  vf.resize(kf.size());
  // Converted before the loop over heads, because all the heads share the same keys and values.
  to_f32(k, n * d, kf.data(), isa);
  to_f32(v, n * d, vf.data(), isa);
  for (int64_t h = 0; h < heads; ++h)
    for (int64_t p0 = 0; p0 < positions; p0 += kQueryBlock) {
      // Each block against only the keys its last position sees.
      const int64_t rows = std::min(kQueryBlock, positions - p0), keys = first + p0 + rows;
      s.resize(static_cast<size_t>(rows * keys));
      // The strides 1 and d read the keys transposed: element e of key t lies at t * d + e. The
      // values below are read with d and 1, as they are stored.
      gemm_f32(rows, keys, d, q + p0 * ldq + h * d, ldq, kf.data(), 1, d, s.data(), keys);
      for (int64_t i = 0; i < rows; ++i) {
        float* row = s.data() + i * keys;
        // In the example's second block, row 0 is position 64 and sees 10 + 64 + 0 + 1 = 75 of the
        // 110 keys; the last row sees all of them.
        const int64_t visible = first + p0 + i + 1;
        softmax_row(row, visible, scale);
        // The product below runs over all keys of the block, so the hidden ones need weight zero.
        // Left alone, their raw scores would mix later positions into this row.
        std::fill(row + visible, row + keys, 0.0f);
      }
      gemm_f32(rows, d, keys, s.data(), keys, vf.data(), d, 1, out + p0 * ldo + h * d, ldo);
    }
}

}  // namespace kern

// The entry point without an instruction-set argument: it runs with the widest set detected.
void attention_f16_cache(const float* q, int64_t positions, int64_t heads, int64_t ldq, int64_t first,
                         const uint16_t* k, const uint16_t* v, int64_t d, float scale, float* out, int64_t ldo) {
  kern::attention_f16_cache(q, positions, heads, ldq, first, k, v, d, scale, out, ldo, kern::detected_isa());
}

}  // namespace tensor
