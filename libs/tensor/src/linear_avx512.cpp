// AVX-512 (F, BW, VL, VNNI) kernels, entered only when the CPU has them.
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <vector>

#include "float_lanes.h"
#include "kernels.h"

// GCC 12 flags the intrinsics' undefined pass-through operand as uninitialized.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tensor::kern {
namespace avx512 {

#define KERNEL __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512dq,avx2,fma,f16c")))

KERNEL inline __m256i dot_u8s8(__m256i u, __m256i s) { return _mm256_dpbusd_epi32(_mm256_setzero_si256(), u, s); }

KERNEL inline __m256i bits_to_bytes(uint32_t bits) {
  return _mm256_maskz_mov_epi8(static_cast<__mmask32>(bits), _mm256_set1_epi8(0x10));
}

#include "dot_body.inc"

// Q8_0, two blocks per zmm.
//
// Per call the activations are laid out once for the pairs: their codes in
// the order the weight codes unpack to, the activation scale of each block
// broadcast over its 8 lanes, and the code offset folded into the initial
// value of the integer accumulator (lane 0 and 8: offset · Σa), so that each
// pair costs one VNNI product, one conversion and one FMA.

// Plain 64-byte rows: vector types must not cross into code built without
// AVX-512 (their by-value ABI differs), so the containers hold bytes.
struct alignas(64) Row64 {
  uint8_t b[64];
};
struct PairAct {
  std::vector<Row64> codes, init, scale;
};


KERNEL void prepare_pairs(const A8* a, int64_t pairs, int offset, PairAct& out) {
  out.codes.resize(static_cast<size_t>(pairs));
  out.init.resize(static_cast<size_t>(pairs));
  out.scale.resize(static_cast<size_t>(pairs));
  for (int64_t p = 0; p < pairs; ++p) {
    const A8& a0 = a[2 * p];
    const A8& a1 = a[2 * p + 1];
    alignas(64) int8_t c[64];
    std::memcpy(c, a0.qs, 32), std::memcpy(c + 32, a1.qs, 32);
    std::memcpy(out.codes[p].b, c, 64);
    alignas(64) int32_t init[16] = {};
    init[0] = offset * a0.sum;
    init[8] = offset * a1.sum;
    std::memcpy(out.init[p].b, init, 64);
    alignas(64) float sc[16];
    for (int j = 0; j < 8; ++j) sc[j] = a0.d, sc[j + 8] = a1.d;
    std::memcpy(out.scale[p].b, sc, 64);
  }
}

KERNEL inline __m512i ld_i(const Row64& r) { return _mm512_load_si512(r.b); }
KERNEL inline __m512 ld_f(const Row64& r) { return _mm512_load_ps(reinterpret_cast<const float*>(r.b)); }

KERNEL inline __m512 pair_scales(uint16_t d0, uint16_t d1) {
  const __m256i h = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(d0))),
                                            _mm_set1_epi16(static_cast<short>(d1)), 1);
  return _mm512_cvtph_ps(h);
}

template <class Block, class Codes>
KERNEL inline void pair_rows(const std::byte* w, size_t stride, int64_t rows, const PairAct& pa, int64_t nb,
                             const A8* a, int offset, float* out, Codes codes) {
  const int64_t pairs = nb / 2;
  for (int64_t r = 0; r < rows; ++r) {
    const Block* x = reinterpret_cast<const Block*>(w + r * static_cast<int64_t>(stride));
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    int64_t p = 0;
    for (; p + 1 < pairs; p += 2) {
      prefetch_ahead(x + 2 * p, 4 * sizeof(Block));
      const __m512i s0 = _mm512_dpbusd_epi32(ld_i(pa.init[p]), codes(x + 2 * p), ld_i(pa.codes[p]));
      const __m512i s1 = _mm512_dpbusd_epi32(ld_i(pa.init[p + 1]), codes(x + 2 * p + 2), ld_i(pa.codes[p + 1]));
      const __m512 f0 = _mm512_mul_ps(pair_scales(x[2 * p].d, x[2 * p + 1].d), ld_f(pa.scale[p]));
      const __m512 f1 = _mm512_mul_ps(pair_scales(x[2 * p + 2].d, x[2 * p + 3].d), ld_f(pa.scale[p + 1]));
      acc0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s0), f0, acc0);
      acc1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s1), f1, acc1);
    }
    for (; p < pairs; ++p) {
      const __m512i s0 = _mm512_dpbusd_epi32(ld_i(pa.init[p]), codes(x + 2 * p), ld_i(pa.codes[p]));
      acc0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s0), _mm512_mul_ps(pair_scales(x[2 * p].d, x[2 * p + 1].d), ld_f(pa.scale[p])),
                             acc0);
    }
    float s = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
    if (nb % 2) {  // a last odd block
      const int64_t b = nb - 1;
      float y[32];
      dequantize_row(DType::Q8_0, x + b, y, 32);
      (void)offset;
      for (int j = 0; j < 32; ++j) s += y[j] * a[b].d * static_cast<float>(a[b].qs[j]);
    }
    out[r] = s;
  }
}

thread_local PairAct t_pairs;

KERNEL void dot_q8_0_pairs(const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k, float* out) {
  const auto* a = static_cast<const A8*>(act);
  const int64_t nb = k / 32;
  // Signed codes become unsigned by flipping the top bit (w + 128); the
  // extra 128·Σa leaves through the initial value.
  prepare_pairs(a, nb / 2, -128, t_pairs);
  pair_rows<blocks::Q8_0>(w, stride, rows, t_pairs, nb, a, -128, out, [](const blocks::Q8_0* x) KERNEL {
    const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(load256(x[0].qs)), load256(x[1].qs), 1);
    return _mm512_xor_si512(v, _mm512_set1_epi8(static_cast<char>(0x80)));
  });
}

// Q4_0 and Q5_0 with few cross-lane shuffles (the port they share is
// what limits the pair kernel above). Two blocks per ymm: their low
// nibbles in one register, their high nibbles in another, matched by an
// activation copy in the same order.

struct NibbleAct {
  std::vector<Row64> codes;  // per pair: [a_b 0..15 | a_b+1 0..15 | a_b 16..31 | a_b+1 16..31]
  std::vector<Row64> init;   // per pair, first 32 bytes: lanes 0 and 4 = offset · Σa
  std::vector<float> da;     // per pair: the two activation scales, four lanes each
};

thread_local NibbleAct t_nib;

void prepare_nibbles(const A8* a, int64_t nb, int offset, NibbleAct& out) {
  const int64_t pairs = nb / 2;
  out.codes.resize(static_cast<size_t>(pairs));
  out.init.resize(static_cast<size_t>(pairs));
  out.da.resize(static_cast<size_t>(pairs) * 8);
  for (int64_t p = 0; p < pairs; ++p) {
    const A8& a0 = a[2 * p];
    const A8& a1 = a[2 * p + 1];
    uint8_t* c = out.codes[p].b;
    std::memcpy(c, a0.qs, 16), std::memcpy(c + 16, a1.qs, 16);
    std::memcpy(c + 32, a0.qs + 16, 16), std::memcpy(c + 48, a1.qs + 16, 16);
    int32_t init[16] = {};
    init[0] = offset * a0.sum;
    init[4] = offset * a1.sum;
    std::memcpy(out.init[p].b, init, 64);
    for (int j = 0; j < 4; ++j) out.da[8 * p + j] = a0.d, out.da[8 * p + 4 + j] = a1.d;
  }
}

template <class Block, bool Five>
KERNEL void dot_nibbles(const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k, float* out) {
  const auto* a = static_cast<const A8*>(act);
  const int64_t nb = k / 32, pairs = nb / 2;
  prepare_nibbles(a, nb, Five ? -16 : -8, t_nib);
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const float* const da = t_nib.da.data();
  const Row64* const codes = t_nib.codes.data();
  const Row64* const init = t_nib.init.data();
  // One pair of blocks: their codes against the activation copy, scaled.
  auto pair = [&](const Block* x, int64_t p, __m256 acc) KERNEL {
    const __m256i q = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[2 * p].qs))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[2 * p + 1].qs)), 1);
    __m256i lo = _mm256_and_si256(q, m4), hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
    if constexpr (Five) {
      uint32_t h0, h1;
      std::memcpy(&h0, x[2 * p].qh, 4);
      std::memcpy(&h1, x[2 * p + 1].qh, 4);
      const __m256i b5 = _mm256_set1_epi8(0x10);
      lo = _mm256_or_si256(lo, _mm256_maskz_mov_epi8((h0 & 0xFFFFu) | (h1 << 16), b5));
      hi = _mm256_or_si256(hi, _mm256_maskz_mov_epi8((h0 >> 16) | (h1 & 0xFFFF0000u), b5));
    }
    const uint8_t* c = codes[p].b;
    __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i*>(init[p].b));
    s = _mm256_dpbusd_epi32(s, lo, _mm256_load_si256(reinterpret_cast<const __m256i*>(c)));
    s = _mm256_dpbusd_epi32(s, hi, _mm256_load_si256(reinterpret_cast<const __m256i*>(c + 32)));
    // The two weight scales read where they lie: gathered ahead for a whole
    // row they cost as much as the products on AMD cores and made a second
    // pass over the row.
    const __m128i dh = _mm_blend_epi16(_mm_set1_epi16(static_cast<short>(x[2 * p].d)),
                                       _mm_set1_epi16(static_cast<short>(x[2 * p + 1].d)), 0xF0);
    const __m256 f = _mm256_mul_ps(_mm256_cvtph_ps(dh), _mm256_loadu_ps(da + 8 * p));
    return _mm256_fmadd_ps(_mm256_cvtepi32_ps(s), f, acc);
  };
  for (int64_t r = 0; r < rows; ++r) {
    const std::byte* row = w + r * static_cast<int64_t>(stride);
    const Block* x = reinterpret_cast<const Block*>(row);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int64_t p = 0;
    for (; p + 2 <= pairs; p += 2) {
      prefetch_ahead(x + 2 * p, 4 * sizeof(Block));
      acc0 = pair(x, p, acc0);
      acc1 = pair(x, p + 1, acc1);
    }
    if (p < pairs) acc0 = pair(x, p, acc0);
    float total = hsum8(_mm256_add_ps(acc0, acc1));
    if (nb % 2) {  // a last odd block
      const int64_t b = nb - 1;
      float y[32];
      dequantize_row(Five ? DType::Q5_0 : DType::Q4_0, x + b, y, 32);
      for (int j = 0; j < 32; ++j) total += y[j] * a[b].d * static_cast<float>(a[b].qs[j]);
    }
    out[r] = total;
  }
}

// K-quants, 64 elements per zmm. Scales are spread over int16 lanes with
// one permute per step; u8·s8 pairs go through maddubs/madd as in the ymm code.

KERNEL inline __m512i load512(const void* p) { return _mm512_loadu_si512(p); }

// 16 int16 scales (ymm, widened) -> 32 lanes: lanes 8i..8i+7 = scale[first + i], i < 4.
KERNEL inline __m512i spread4(__m256i scales16, int first) {
  const __m512i idx = _mm512_add_epi16(
      _mm512_set_epi16(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0),
      _mm512_set1_epi16(static_cast<short>(first)));
  return _mm512_permutexvar_epi16(idx, _mm512_castsi256_si512(scales16));
}
// lanes 0..15 = scale[first], lanes 16..31 = scale[first + 1] (32-element sub-blocks).
KERNEL inline __m512i spread2(__m256i scales16, int first) {
  const __m512i idx = _mm512_add_epi16(
      _mm512_set_epi16(1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
      _mm512_set1_epi16(static_cast<short>(first)));
  return _mm512_permutexvar_epi16(idx, _mm512_castsi256_si512(scales16));
}

KERNEL inline int hsum16i(__m512i v) { return _mm512_reduce_add_epi32(v); }

// Scales (bytes 0..7) and mins (8..15) of a Q4_K block in vector registers;
// reads 16 bytes from the 12 of `scales` (the codes follow in the block).
KERNEL inline __m128i k4_unpack_vec(const uint8_t* scales) {
  const __m128i m6 = _mm_set1_epi8(0x3f), m4 = _mm_set1_epi8(0x0f), m2 = _mm_set1_epi8(0x03);
  const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scales));
  const __m128i p = _mm_shuffle_epi32(u, _MM_SHUFFLE(2, 1, 2, 0));  // u0 u2 u1 u2
  const __m128i even = _mm_and_si128(p, m6);                        // lanes 0, 2: sc0..3, m0..3
  const __m128i low = _mm_and_si128(_mm_srlv_epi32(p, _mm_setr_epi32(0, 0, 0, 4)), m4);
  const __m128i high = _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(p, 6), m2), 4);
  const __m128i odd = _mm_or_si128(low, _mm_shuffle_epi32(high, _MM_SHUFFLE(2, 2, 0, 0)));  // lanes 1, 3
  return _mm_blend_epi32(even, odd, 0b1010);
}

// Q4_K (and Q5_K, whose fifth bits are merged in): 64 bytes of codes give
// two zmm of nibbles, [sub-block 0 | 2] and [1 | 3] (then 4..7), so the
// activation codes are reordered once per call
// to match. The u8·s8 pair sums are scaled by their sub-block's 6-bit scale
// and summed in one VNNI step (vpdpwssd). Shuffle-port work is what limits
// this loop, so scale vectors are built by broadcast loads and blends.
struct Q4KAct {
  std::vector<Row64> codes;  // 4 per block
  std::vector<Row64> pairs;  // per block, int16 lanes 8..15: Σa over each 32-element sub-block
};
thread_local Q4KAct t_q4k;

template <class Block, bool Five>
KERNEL void dot_k45_512(const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k, float* out) {
  const int64_t nb = k / QK_K;
  const auto* a = static_cast<const blocks::Q8_K*>(act);
  Q4KAct& pa = t_q4k;
  pa.codes.resize(static_cast<size_t>(nb * 4));
  pa.pairs.resize(static_cast<size_t>(nb));
  for (int64_t b = 0; b < nb; ++b) {
    static constexpr int kOrder[8] = {0, 2, 1, 3, 4, 6, 5, 7};
    for (int c = 0; c < 8; ++c) std::memcpy(pa.codes[b * 4 + c / 2].b + 32 * (c % 2), a[b].qs + 32 * kOrder[c], 32);
    int16_t pr[32] = {};
    for (int j = 0; j < 8; ++j) pr[8 + j] = static_cast<int16_t>(a[b].bsums[2 * j] + a[b].bsums[2 * j + 1]);
    std::memcpy(pa.pairs[b].b, pr, 64);
  }
  const Row64* const codes = pa.codes.data();
  const Row64* const pairs = pa.pairs.data();
  const __m512i m4 = _mm512_set1_epi8(0x0F);
  auto bits = [](char lo, char hi) KERNEL {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi8(lo)), _mm256_set1_epi8(hi), 1);
  };
  [[maybe_unused]] const __m512i bit02 = bits(0x01, 0x04), bit13 = bits(0x02, 0x08), bit46 = bits(0x10, 0x40),
                                 bit57 = bits(0x20, static_cast<char>(0x80));
  for (int64_t r = 0; r < rows; ++r) {
    const auto* x = reinterpret_cast<const Block*>(w + r * static_cast<int64_t>(stride));
    __m512 acc = _mm512_setzero_ps();
    __m256 mins = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      prefetch_ahead(x + b, sizeof(Block));
      // d and dmin share the block's first dword.
      uint32_t ddm;
      std::memcpy(&ddm, &x[b], 4);
      const __m128 dd = _mm_mul_ps(_mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(ddm))), _mm_set1_ps(a[b].d));
      const __m256i sc16 = _mm256_cvtepu8_epi16(k4_unpack_vec(x[b].scales));
      const __m256i msum = _mm256_madd_epi16(sc16, load256(pairs[b].b));
      mins = _mm256_fmadd_ps(_mm256_cvtepi32_ps(msum), _mm256_broadcastss_ps(_mm_movehdup_ps(dd)), mins);
      // Each scale twice in a dword, so one broadcast load fills 16 int16 lanes.
      alignas(32) int32_t dup[8];
      const __m128i s8 = _mm256_castsi256_si128(sc16);
      _mm_store_si128(reinterpret_cast<__m128i*>(dup), _mm_unpacklo_epi16(s8, s8));
      _mm_store_si128(reinterpret_cast<__m128i*>(dup + 4), _mm_unpackhi_epi16(s8, s8));
      // Keeps the broadcasts as loads: built from registers they would
      // queue on the shuffle port like the permutes they replace.
      asm volatile("" ::: "memory");
      auto spread = [&](int lo, int hi) KERNEL {
        return _mm512_mask_blend_epi32(0xFF00, _mm512_set1_epi32(dup[lo]), _mm512_set1_epi32(dup[hi]));
      };
      const __m512i q0 = load512(x[b].qs), q1 = load512(x[b].qs + 64);
      const Row64* ab = codes + b * 4;
      __m512i c0 = _mm512_and_si512(q0, m4), c1 = _mm512_and_si512(_mm512_srli_epi16(q0, 4), m4);
      __m512i c2 = _mm512_and_si512(q1, m4), c3 = _mm512_and_si512(_mm512_srli_epi16(q1, 4), m4);
      if constexpr (Five) {
        // Sub-block s takes bit s of qh[l] as its fifth bit (+16).
        const __m256i h = load256(x[b].qh);
        const __m512i hh = _mm512_inserti64x4(_mm512_castsi256_si512(h), h, 1);
        const __m512i b16 = _mm512_set1_epi8(0x10);
        c0 = _mm512_or_si512(c0, _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(hh, bit02), b16));
        c1 = _mm512_or_si512(c1, _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(hh, bit13), b16));
        c2 = _mm512_or_si512(c2, _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(hh, bit46), b16));
        c3 = _mm512_or_si512(c3, _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(hh, bit57), b16));
      }
      __m512i s0 = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_maddubs_epi16(c0, ld_i(ab[0])), spread(0, 2));
      __m512i s1 = _mm512_dpwssd_epi32(_mm512_setzero_si512(), _mm512_maddubs_epi16(c1, ld_i(ab[1])), spread(1, 3));
      s0 = _mm512_dpwssd_epi32(s0, _mm512_maddubs_epi16(c2, ld_i(ab[2])), spread(4, 6));
      s1 = _mm512_dpwssd_epi32(s1, _mm512_maddubs_epi16(c3, ld_i(ab[3])), spread(5, 7));
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(s0, s1)), _mm512_broadcastss_ps(dd), acc);
    }
    out[r] = _mm512_reduce_add_ps(acc) - hsum8(mins);
  }
}

KERNEL void dot_q6_k_512(const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k, float* out) {
  const int64_t nb = k / QK_K;
  const auto* a = static_cast<const blocks::Q8_K*>(act);
  const __m512i m4 = _mm512_set1_epi8(0x0F), m2 = _mm512_set1_epi8(3);
  for (int64_t r = 0; r < rows; ++r) {
    const auto* x = reinterpret_cast<const blocks::Q6_K*>(w + r * static_cast<int64_t>(stride));
    __m512 acc = _mm512_setzero_ps();
    float corr = 0.0f;
    for (int64_t b = 0; b < nb; ++b) {
      prefetch_ahead(x + b, sizeof(blocks::Q6_K));
      const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x[b].scales)));
      const int off = hsum8i(_mm256_madd_epi16(sc16, load256(a[b].bsums)));
      __m512i isum = _mm512_setzero_si512();
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        const __m512i l = load512(x[b].ql + 64 * h);  // [ql 0..31 | ql 32..63]
        const __m256i qh = load256(x[b].qh + 32 * h);
        const __m512i h01 = _mm512_inserti64x4(_mm512_castsi256_si512(qh), _mm256_srli_epi16(qh, 2), 1);
        const __m512i h23 = _mm512_srli_epi16(h01, 4);
        const __m512i c01 = _mm512_or_si512(_mm512_and_si512(l, m4), _mm512_slli_epi16(_mm512_and_si512(h01, m2), 4));
        const __m512i c23 = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(l, 4), m4),
                                            _mm512_slli_epi16(_mm512_and_si512(h23, m2), 4));
        const int8_t* av = a[b].qs + 128 * h;
        isum = _mm512_add_epi32(isum, _mm512_madd_epi16(_mm512_maddubs_epi16(c01, load512(av)), spread4(sc16, 8 * h)));
        isum = _mm512_add_epi32(isum,
                                _mm512_madd_epi16(_mm512_maddubs_epi16(c23, load512(av + 64)), spread4(sc16, 8 * h + 4)));
      }
      const float d = h2f(x[b].d) * a[b].d;
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_set1_ps(d), acc);
      corr += 32.0f * d * static_cast<float>(off);
    }
    out[r] = _mm512_reduce_add_ps(acc) - corr;
  }
}

// Q3_K: 64 codes per zmm (two 32-element groups of one 2-bit plane), the
// high bit merged through a byte mask; codes are taken +4 and the offset
// leaves through the activation sums. Scales duplicated into dwords once
// per block, spread with one vpermd per zmm.
KERNEL void dot_q3_k_512(const std::byte* w, size_t stride, int64_t rows, const void* act, int64_t k, float* out) {
  const int64_t nb = k / QK_K;
  const auto* a = static_cast<const blocks::Q8_K*>(act);
  const __m512i m3 = _mm512_set1_epi8(3), b4 = _mm512_set1_epi8(4);
  auto quarters = [](int first) KERNEL {
    return _mm512_add_epi32(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3), _mm512_set1_epi32(first));
  };
  auto bits = [](int lo, int hi) KERNEL {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi8(static_cast<char>(1 << lo))),
                              _mm256_set1_epi8(static_cast<char>(1 << hi)), 1);
  };
  for (int64_t r = 0; r < rows; ++r) {
    const auto* x = reinterpret_cast<const blocks::Q3_K*>(w + r * static_cast<int64_t>(stride));
    __m512 acc = _mm512_setzero_ps();
    float corr = 0.0f;
    for (int64_t b = 0; b < nb; ++b) {
      prefetch_ahead(x + b, sizeof(blocks::Q3_K));
      const __m128i s8 = q3k_scales_vec(x[b].scales);
      const int off = hsum8i(_mm256_madd_epi16(_mm256_cvtepi8_epi16(s8), load256(a[b].bsums)));
      const __m512i s32 = _mm512_cvtepi8_epi32(s8);
      const __m512i dup = _mm512_or_si512(_mm512_and_si512(s32, _mm512_set1_epi32(0xFFFF)), _mm512_slli_epi32(s32, 16));
      const __m256i hm = load256(x[b].hmask);
      const __m512i hh = _mm512_inserti64x4(_mm512_castsi256_si512(hm), hm, 1);
      __m512i isum = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) {  // g = 2h + p: plane pair p of half h
        const int h = g / 2, sh = 2 * (2 * (g % 2));
        const __m256i q = load256(x[b].qs + 32 * h);
        __m512i codes = _mm512_and_si512(
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_srli_epi16(q, sh)), _mm256_srli_epi16(q, sh + 2), 1), m3);
        codes = _mm512_or_si512(codes, _mm512_maskz_mov_epi8(_mm512_test_epi8_mask(hh, bits(2 * g, 2 * g + 1)), b4));
        const __m512i p = _mm512_maddubs_epi16(codes, load512(a[b].qs + 64 * g));
        isum = _mm512_dpwssd_epi32(isum, p, _mm512_permutexvar_epi32(quarters(4 * g), dup));
      }
      const float d = h2f(x[b].d) * a[b].d;
      acc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum), _mm512_set1_ps(d), acc);
      corr += 4.0f * d * static_cast<float>(off);
    }
    out[r] = _mm512_reduce_add_ps(acc) - corr;
  }
}

// Four activation codes broadcast to every lane (folds into the dot
// instruction's memory operand; a copy of the block to the stack first cost
// two instructions per 8 bytes).
KERNEL inline __m512i bcast4(const int8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm512_set1_epi32(v);
}

// Bit From of every byte moved to bit To (other bits left for the caller to mask).
template <int From, int To = 4>
KERNEL inline __m512i move_bit(__m512i h) {
  if constexpr (From < To) return _mm512_slli_epi16(h, To - From);
  else if constexpr (From == To) return h;
  else return _mm512_srli_epi16(h, From - To);
}

// Interleaved Q4_K: lane j of every vector is row j of the group. Per chunk
// of 8 elements, one load of 16 rows' codes and two vpdpbusd against the
// broadcast activation dwords; the sub-block scale multiplies the lane sums
// once per 32 elements, the mins of two sub-blocks go through one vpdpwssd
// against their activation sums.
// Q5_K adds the fifth bits, merged into the nibble codes.
template <class Group, int R>
KERNEL void dot_q45k_x16(const Group* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  constexpr bool kFive = std::is_same_v<Group, Q5KGroup>;
  const __m512i m4 = _mm512_set1_epi8(0x0F), m10 = _mm512_set1_epi8(0x10);
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* aq = a[b].qs;
    __m512i tot[R];
    for (int r = 0; r < R; ++r) tot[r] = _mm512_setzero_si512();
    // Two sub-blocks per pass: with all eight unrolled the compiler kept the
    // activation broadcasts in registers and spilled (+15 % in cache for
    // Q4_K, +6 % for Q5_K, against unrolling 8; 4 gained half as much).
#pragma GCC unroll 1
    for (int s0 = 0; s0 < 8; s0 += 2)
#pragma GCC unroll 2
    for (int s = s0; s < s0 + 2; ++s)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const Group& g = G[r][b];
      prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Group) * s / 8, sizeof(Group) / 8);
      __m512i dot = _mm512_setzero_si512();
      if constexpr (!kFive) {
        // High nibbles in place (16 × code): one instruction less per 64
        // bytes; their sum is a multiple of 16, shifted back exactly.
        const __m512i mf0 = _mm512_set1_epi8(static_cast<char>(0xF0));
        __m512i dot_hi = _mm512_setzero_si512();
        for (int c = 0; c < 4; ++c) {
          const __m512i v = _mm512_loadu_si512(g.q[s][c]);
          dot = _mm512_dpbusd_epi32(dot, _mm512_and_si512(v, m4), bcast4(aq + 4 * (8 * s + 2 * c)));
          dot_hi = _mm512_dpbusd_epi32(dot_hi, _mm512_and_si512(v, mf0), bcast4(aq + 4 * (8 * s + 2 * c + 1)));
        }
        dot = _mm512_add_epi32(dot, _mm512_srai_epi32(dot_hi, 4));
      } else {
        __m512i codes[8];
        for (int c = 0; c < 4; ++c) {
          const __m512i v = _mm512_loadu_si512(g.q[s][c]);
          codes[2 * c] = _mm512_and_si512(v, m4);
          codes[2 * c + 1] = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
        }
        // a | (b & c): the fifth bit at bit 4.
        const __m512i h = _mm512_loadu_si512(g.qh[s]);
        codes[0] = _mm512_ternarylogic_epi32(codes[0], move_bit<0>(h), m10, 0xF8);
        codes[1] = _mm512_ternarylogic_epi32(codes[1], move_bit<1>(h), m10, 0xF8);
        codes[2] = _mm512_ternarylogic_epi32(codes[2], move_bit<2>(h), m10, 0xF8);
        codes[3] = _mm512_ternarylogic_epi32(codes[3], move_bit<3>(h), m10, 0xF8);
        codes[4] = _mm512_ternarylogic_epi32(codes[4], move_bit<4>(h), m10, 0xF8);
        codes[5] = _mm512_ternarylogic_epi32(codes[5], move_bit<5>(h), m10, 0xF8);
        codes[6] = _mm512_ternarylogic_epi32(codes[6], move_bit<6>(h), m10, 0xF8);
        codes[7] = _mm512_ternarylogic_epi32(codes[7], move_bit<7>(h), m10, 0xF8);
        for (int c = 0; c < 8; ++c) dot = _mm512_dpbusd_epi32(dot, codes[c], bcast4(aq + 4 * (8 * s + c)));
      }
      const __m512i sc = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
      tot[r] = _mm512_add_epi32(tot[r], _mm512_mullo_epi32(dot, sc));
    }
    for (int r = 0; r < R; ++r) {
      const Group& g = G[r][b];
      __m512i msum = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int p = 0; p < 4; ++p) {
        const int lo = a[b].bsums[4 * p] + a[b].bsums[4 * p + 1], hi = a[b].bsums[4 * p + 2] + a[b].bsums[4 * p + 3];
        const int pair = static_cast<int>((static_cast<uint32_t>(lo) & 0xFFFFu) | (static_cast<uint32_t>(hi) << 16));
        const __m512i m0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.mn[2 * p])));
        const __m512i m1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.mn[2 * p + 1])));
        msum = _mm512_dpwssd_epi32(msum, _mm512_or_si512(m0, _mm512_slli_epi32(m1, 16)), _mm512_set1_epi32(pair));
      }
      const __m512 da = _mm512_set1_ps(a[b].d);
      const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(load256(g.d)), da);
      const __m512 dm = _mm512_mul_ps(_mm512_cvtph_ps(load256(g.dmin)), da);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[r]), d, acc[r]);
      acc[r] = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(msum), dm, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(out[r], acc[r]);
}

// Interleaved Q6_K: the three loads of a sub-block give the codes of its
// first three quads in bits 0-5 and, two bits in each, the fourth quad's in
// bits 6-7 (see Q6KGroup). The codes are unsigned (value + 32); the offset
// leaves through the activation sum of the sub-block, which Q8_K keeps.
KERNEL inline void q6_codes(const Q6KGroup::Sub& q, __m512i c[4]) {
  const __m512i v0 = _mm512_loadu_si512(q.q[0]), v1 = _mm512_loadu_si512(q.q[1]), v2 = _mm512_loadu_si512(q.q[2]);
  const __m512i m3f = _mm512_set1_epi8(0x3F);
  c[0] = _mm512_and_si512(v0, m3f), c[1] = _mm512_and_si512(v1, m3f), c[2] = _mm512_and_si512(v2, m3f);
  // Ternary-logic table 0xE4 is c ? a : b: bits 0-1 from v0's top, 2-3 from
  // v1's, 4-5 from v2's (the 16-bit shifts bring the next byte into the
  // top bits, cleared last).
  const __m512i lo =
      _mm512_ternarylogic_epi32(_mm512_srli_epi16(v0, 6), _mm512_srli_epi16(v1, 4), _mm512_set1_epi8(3), 0xE4);
  c[3] = _mm512_and_si512(_mm512_ternarylogic_epi32(lo, _mm512_srli_epi16(v2, 2), _mm512_set1_epi8(0x0F), 0xE4), m3f);
}

template <int R>
KERNEL void dot_q6k_x16(const Q6KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const int8_t* aq = a[b].qs;
    __m512i tot[R];
    for (int r = 0; r < R; ++r) tot[r] = _mm512_setzero_si512();
    // Four sub-blocks per pass, two chains of dot instructions each: with
    // all sixteen unrolled the compiler kept the activation broadcasts in
    // registers and spilled (+30 % in cache).
#pragma GCC unroll 1
    for (int s0 = 0; s0 < 16; s0 += 4)
#pragma GCC unroll 4
      for (int s = s0; s < s0 + 4; ++s) {
        const __m512i off = _mm512_set1_epi32(-32 * a[b].bsums[s]);
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) {
          const Q6KGroup& g = G[r][b];
          prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q6KGroup) * s / 16, sizeof(Q6KGroup) / 16);
          __m512i c[4];
          q6_codes(g.q[s], c);
          __m512i d0 = _mm512_dpbusd_epi32(off, c[0], bcast4(aq + 4 * (4 * s)));
          __m512i d1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), c[2], bcast4(aq + 4 * (4 * s + 2)));
          d0 = _mm512_dpbusd_epi32(d0, c[1], bcast4(aq + 4 * (4 * s + 1)));
          d1 = _mm512_dpbusd_epi32(d1, c[3], bcast4(aq + 4 * (4 * s + 3)));
          const __m512i sc = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
          tot[r] = _mm512_add_epi32(tot[r], _mm512_mullo_epi32(_mm512_add_epi32(d0, d1), sc));
        }
      }
    for (int r = 0; r < R; ++r) {
      const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(load256(G[r][b].d)), _mm512_set1_ps(a[b].d));
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[r]), d, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(out[r], acc[r]);
}

// Interleaved Q3_K: per four elements of a sub-block, the low bits by one
// shift and mask of the code bytes, the high bit shifted to bit 2 and merged;
// the codes are unsigned (value + 4), the offset leaves through the
// sub-block's activation sum.
// The codes of elements 4T..4T+3 of sub-block S.
template <int S, int T>
KERNEL inline __m512i q3_codes(__m512i v, __m512i h) {
  const __m512i low = _mm512_and_si512(T == 0 ? v : _mm512_srli_epi16(v, 2 * T), _mm512_set1_epi8(3));
  // low | (high & 4): ternary-logic table 0xF8 is a | (b & c).
  const __m512i high = move_bit<4 * (S % 2) + T, 2>(h);  // clang's intrinsic is a macro: no commas in its arguments
  return _mm512_ternarylogic_epi32(low, high, _mm512_set1_epi8(4), 0xF8);
}

template <int Parity>
KERNEL inline __m512i q3_sub(const Q3KGroup& g, const blocks::Q8_K& a, int s, __m512i tot) {
  prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q3KGroup) * s / 16, sizeof(Q3KGroup) / 16);
  const __m512i v = _mm512_loadu_si512(g.q[s]), h = _mm512_loadu_si512(g.h[s / 2]);
  __m512i dot = _mm512_set1_epi32(-4 * a.bsums[s]);
  dot = _mm512_dpbusd_epi32(dot, q3_codes<Parity, 0>(v, h), bcast4(a.qs + 16 * s));
  dot = _mm512_dpbusd_epi32(dot, q3_codes<Parity, 1>(v, h), bcast4(a.qs + 16 * s + 4));
  dot = _mm512_dpbusd_epi32(dot, q3_codes<Parity, 2>(v, h), bcast4(a.qs + 16 * s + 8));
  dot = _mm512_dpbusd_epi32(dot, q3_codes<Parity, 3>(v, h), bcast4(a.qs + 16 * s + 12));
  const __m512i sc = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
  return _mm512_add_epi32(tot, _mm512_mullo_epi32(dot, sc));
}

template <int R>
KERNEL void dot_q3k_x16(const Q3KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    __m512i tot[R];
    for (int r = 0; r < R; ++r) tot[r] = _mm512_setzero_si512();
    // A pair of sub-blocks (they share the high-bit bytes) per pass: all
    // sixteen unrolled spilled.
#pragma GCC unroll 1
    for (int s = 0; s < 16; s += 2)
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        tot[r] = q3_sub<0>(G[r][b], a[b], s, tot[r]);
        tot[r] = q3_sub<1>(G[r][b], a[b], s + 1, tot[r]);
      }
    for (int r = 0; r < R; ++r) {
      const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(load256(G[r][b].d)), _mm512_set1_ps(a[b].d));
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[r]), d, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(out[r], acc[r]);
}

// Interleaved Q2_K: the codes as in Q3_K without the high bit. A sub-block's
// sum (|sum| < 2^15) times its scale, and its min times the activation sum,
// each in one vpdpwssd on the low halves of the lanes.
KERNEL inline void q2_sub(const Q2KGroup& g, const blocks::Q8_K& a, int s, __m512i& tot, __m512i& msum) {
  const __m512i m3 = _mm512_set1_epi8(3), low16 = _mm512_set1_epi32(0xFFFF);
  prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q2KGroup) * s / 16, sizeof(Q2KGroup) / 16);
  const __m512i v = _mm512_loadu_si512(g.q[s]);
  __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_and_si512(v, m3), bcast4(a.qs + 16 * s));
  dot = _mm512_dpbusd_epi32(dot, _mm512_and_si512(_mm512_srli_epi16(v, 2), m3), bcast4(a.qs + 16 * s + 4));
  dot = _mm512_dpbusd_epi32(dot, _mm512_and_si512(_mm512_srli_epi16(v, 4), m3), bcast4(a.qs + 16 * s + 8));
  dot = _mm512_dpbusd_epi32(dot, _mm512_and_si512(_mm512_srli_epi16(v, 6), m3), bcast4(a.qs + 16 * s + 12));
  const __m512i scm = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.scm[s])));
  tot = _mm512_dpwssd_epi32(tot, _mm512_and_si512(dot, low16), _mm512_and_si512(scm, _mm512_set1_epi32(0xF)));
  msum = _mm512_dpwssd_epi32(msum, _mm512_srli_epi32(scm, 4), _mm512_set1_epi32(static_cast<uint16_t>(a.bsums[s])));
}

template <int R>
KERNEL void dot_q2k_x16(const Q2KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    __m512i tot[R], msum[R];
    for (int r = 0; r < R; ++r) tot[r] = msum[r] = _mm512_setzero_si512();
    // Two sub-blocks per pass: all sixteen unrolled spilled.
#pragma GCC unroll 1
    for (int s = 0; s < 16; s += 2)
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        q2_sub(G[r][b], a[b], s, tot[r], msum[r]);
        q2_sub(G[r][b], a[b], s + 1, tot[r], msum[r]);
      }
    const __m512 da = _mm512_set1_ps(a[b].d);
    for (int r = 0; r < R; ++r) {
      const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(load256(G[r][b].d)), da);
      const __m512 dm = _mm512_mul_ps(_mm512_cvtph_ps(load256(G[r][b].dmin)), da);
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[r]), d, acc[r]);
      acc[r] = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(msum[r]), dm, acc[r]);
    }
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(out[r], acc[r]);
}

// Interleaved Q4_0 and Q8_0: as above, one block scale per lane; the codes
// are unsigned (Q4_0 nibbles, Q8_0 values + 128), so their offset leaves
// through the activation block's sum.
template <class Group, int R>
KERNEL void dot_32_x16(const Group* const* G, int64_t nb, const A8* a, float* const* out) {
  constexpr bool kNibbles = std::is_same_v<Group, Q40Group>;
  const __m512i m4 = _mm512_set1_epi8(0x0F), mf0 = _mm512_set1_epi8(static_cast<char>(0xF0));
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r) {
    const Group& g = G[r][b];
    prefetch_ahead(&g, sizeof(Group));
    const int8_t* aq = a[b].qs;
    // Two sums: one chain of eight dependent dot instructions per block
    // held the loop to their latency.
    __m512i dot = _mm512_set1_epi32((kNibbles ? -8 : -128) * a[b].sum), dot2 = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int c = 0; c < (kNibbles ? 4 : 8); ++c) {
      const __m512i v = _mm512_loadu_si512(g.q[c]);
      if constexpr (kNibbles) {
        dot = _mm512_dpbusd_epi32(dot, _mm512_and_si512(v, m4), bcast4(aq + 4 * (2 * c)));
        dot2 = _mm512_dpbusd_epi32(dot2, _mm512_and_si512(v, mf0), bcast4(aq + 4 * (2 * c + 1)));
      } else if (c % 2 == 0) {
        dot = _mm512_dpbusd_epi32(dot, v, bcast4(aq + 4 * c));
      } else {
        dot2 = _mm512_dpbusd_epi32(dot2, v, bcast4(aq + 4 * c));
      }
    }
    // Q4_0 high nibbles stay in place (16 × code): shifted back exactly.
    dot = _mm512_add_epi32(dot, kNibbles ? _mm512_srai_epi32(dot2, 4) : dot2);
    const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(load256(g.d)), _mm512_set1_ps(a[b].d));
    acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), d, acc[r]);
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(out[r], acc[r]);
}

// Interleaved Q4_1, Q5_0, Q5_1: the Q4_0 codes with the fifth bits merged
// (Q5_0's offset 16 through the activation sum) and the mins times the
// activation sum.
template <class Group, int C>
KERNEL inline void legacy_chunk(const Group& g, const int8_t* aq, __m512i h, __m512i& dot, __m512i& dot2) {
  const __m512i m4 = _mm512_set1_epi8(0x0F), m10 = _mm512_set1_epi8(0x10);
  const __m512i v = _mm512_loadu_si512(g.q[C]);
  __m512i lo = _mm512_and_si512(v, m4), hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
  if constexpr (requires { g.qh; }) {
    lo = _mm512_ternarylogic_epi32(lo, move_bit<2 * C>(h), m10, 0xF8);
    hi = _mm512_ternarylogic_epi32(hi, move_bit<2 * C + 1>(h), m10, 0xF8);
  }
  dot = _mm512_dpbusd_epi32(dot, lo, bcast4(aq + 8 * C));
  dot2 = _mm512_dpbusd_epi32(dot2, hi, bcast4(aq + 8 * C + 4));
}

template <class Group, int R>
KERNEL void dot_legacy_x16(const Group* const* G, int64_t nb, const A8* a, float* const* out) {
  constexpr bool kMin = requires(Group g) { g.m; }, kFive = requires(Group g) { g.qh; };
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
  for (int r = 0; r < R; ++r) {
    const Group& g = G[r][b];
    prefetch_ahead(&g, sizeof(Group));
    __m512i h = _mm512_setzero_si512();
    if constexpr (kFive) h = _mm512_loadu_si512(g.qh);
    __m512i dot = _mm512_set1_epi32(kFive && !kMin ? -16 * a[b].sum : 0), dot2 = _mm512_setzero_si512();
    legacy_chunk<Group, 0>(g, a[b].qs, h, dot, dot2);
    legacy_chunk<Group, 1>(g, a[b].qs, h, dot, dot2);
    legacy_chunk<Group, 2>(g, a[b].qs, h, dot, dot2);
    legacy_chunk<Group, 3>(g, a[b].qs, h, dot, dot2);
    const __m512 d = _mm512_mul_ps(_mm512_cvtph_ps(load256(g.d)), _mm512_set1_ps(a[b].d));
    acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(dot, dot2)), d, acc[r]);
    if constexpr (kMin)
      acc[r] = _mm512_fmadd_ps(_mm512_cvtph_ps(load256(g.m)), _mm512_set1_ps(a[b].d * static_cast<float>(a[b].sum)),
                               acc[r]);
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(out[r], acc[r]);
}

// many activation rows against one interleaved group: the group's codes
// are loaded and unpacked once per step for all of them (the single-row
// kernels above redo that per row; it is most of their work). Row t of the
// activations is `act` + t · `astride` blocks; out[t · ldo + j] is row j of
// the group times activation row t.

template <class Group, int T>
KERNEL void dot_q45k_x16_many(const Group* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                              int64_t ldo) {
  constexpr bool kFive = std::is_same_v<Group, Q5KGroup>;
  const __m512i m4 = _mm512_set1_epi8(0x0F), mf0 = _mm512_set1_epi8(static_cast<char>(0xF0)),
                m10 = _mm512_set1_epi8(0x10);
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const Group& g = g0[b];
    __m512i tot[T];
    for (int t = 0; t < T; ++t) tot[t] = _mm512_setzero_si512();
#pragma GCC unroll 1
    for (int s = 0; s < 8; ++s) {
      prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Group) * s / 8, sizeof(Group) / 8);
      // Q4_K keeps high nibbles in place (16 × code), shifted back exactly
      // after the sum; Q5_K merges its fifth bits, so shifts them down.
      __m512i codes[8];
      for (int c = 0; c < 4; ++c) {
        const __m512i v = _mm512_loadu_si512(g.q[s][c]);
        codes[2 * c] = _mm512_and_si512(v, m4);
        codes[2 * c + 1] = kFive ? _mm512_and_si512(_mm512_srli_epi16(v, 4), m4) : _mm512_and_si512(v, mf0);
      }
      if constexpr (kFive) {
        const __m512i h = _mm512_loadu_si512(g.qh[s]);
        codes[0] = _mm512_ternarylogic_epi32(codes[0], move_bit<0>(h), m10, 0xF8);
        codes[1] = _mm512_ternarylogic_epi32(codes[1], move_bit<1>(h), m10, 0xF8);
        codes[2] = _mm512_ternarylogic_epi32(codes[2], move_bit<2>(h), m10, 0xF8);
        codes[3] = _mm512_ternarylogic_epi32(codes[3], move_bit<3>(h), m10, 0xF8);
        codes[4] = _mm512_ternarylogic_epi32(codes[4], move_bit<4>(h), m10, 0xF8);
        codes[5] = _mm512_ternarylogic_epi32(codes[5], move_bit<5>(h), m10, 0xF8);
        codes[6] = _mm512_ternarylogic_epi32(codes[6], move_bit<6>(h), m10, 0xF8);
        codes[7] = _mm512_ternarylogic_epi32(codes[7], move_bit<7>(h), m10, 0xF8);
      }
      const __m512i sc = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        const int8_t* aq = a[t * astride + b].qs + 32 * s;
        __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
        for (int c = 0; c < 4; ++c) {
          lo = _mm512_dpbusd_epi32(lo, codes[2 * c], bcast4(aq + 8 * c));
          hi = _mm512_dpbusd_epi32(hi, codes[2 * c + 1], bcast4(aq + 8 * c + 4));
        }
        const __m512i dot = _mm512_add_epi32(lo, kFive ? hi : _mm512_srai_epi32(hi, 4));
        tot[t] = _mm512_add_epi32(tot[t], _mm512_mullo_epi32(dot, sc));
      }
    }
    // Mins of two sub-blocks per lane pair, against their activation sums.
    __m512i mins[4];
    for (int p = 0; p < 4; ++p) {
      const __m512i m0 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.mn[2 * p])));
      const __m512i m1 = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.mn[2 * p + 1])));
      mins[p] = _mm512_or_si512(m0, _mm512_slli_epi32(m1, 16));
    }
    const __m512 d = _mm512_cvtph_ps(load256(g.d)), dmin = _mm512_cvtph_ps(load256(g.dmin));
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const blocks::Q8_K& at = a[t * astride + b];
      __m512i msum = _mm512_setzero_si512();
      for (int p = 0; p < 4; ++p) {
        const int lo = at.bsums[4 * p] + at.bsums[4 * p + 1], hi = at.bsums[4 * p + 2] + at.bsums[4 * p + 3];
        const int pair = static_cast<int>((static_cast<uint32_t>(lo) & 0xFFFFu) | (static_cast<uint32_t>(hi) << 16));
        msum = _mm512_dpwssd_epi32(msum, mins[p], _mm512_set1_epi32(pair));
      }
      const __m512 da = _mm512_set1_ps(at.d);
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[t]), _mm512_mul_ps(d, da), acc[t]);
      acc[t] = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(msum), _mm512_mul_ps(dmin, da), acc[t]);
    }
  }
  for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * ldo, acc[t]);
}

template <int T>
KERNEL void dot_q6k_x16_many(const Q6KGroup* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                             int64_t ldo) {
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const Q6KGroup& g = g0[b];
    __m512i tot[T];
    for (int t = 0; t < T; ++t) tot[t] = _mm512_setzero_si512();
#pragma GCC unroll 1
    for (int s = 0; s < 16; ++s) {
      prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q6KGroup) * s / 16, sizeof(Q6KGroup) / 16);
      __m512i c[4];
      q6_codes(g.q[s], c);
      const __m512i sc = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        const blocks::Q8_K& at = a[t * astride + b];
        const int8_t* aq = at.qs + 16 * s;
        __m512i d0 = _mm512_dpbusd_epi32(_mm512_set1_epi32(-32 * at.bsums[s]), c[0], bcast4(aq));
        __m512i d1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), c[2], bcast4(aq + 8));
        d0 = _mm512_dpbusd_epi32(d0, c[1], bcast4(aq + 4));
        d1 = _mm512_dpbusd_epi32(d1, c[3], bcast4(aq + 12));
        tot[t] = _mm512_add_epi32(tot[t], _mm512_mullo_epi32(_mm512_add_epi32(d0, d1), sc));
      }
    }
    const __m512 d = _mm512_cvtph_ps(load256(g.d));
    for (int t = 0; t < T; ++t)
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[t]), _mm512_mul_ps(d, _mm512_set1_ps(a[t * astride + b].d)),
                               acc[t]);
  }
  for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * ldo, acc[t]);
}

template <class Group, int T>
KERNEL void dot_32_x16_many(const Group* g0, int64_t nb, const A8* a, int64_t astride, float* out, int64_t ldo) {
  constexpr bool kNibbles = std::is_same_v<Group, Q40Group>;
  const __m512i m4 = _mm512_set1_epi8(0x0F), mf0 = _mm512_set1_epi8(static_cast<char>(0xF0));
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
#pragma GCC unroll 1
  for (int64_t b = 0; b < nb; ++b) {
    const Group& g = g0[b];
    prefetch_ahead(&g, sizeof(Group));
    __m512i codes[8];
    for (int c = 0; c < 8; ++c)
      codes[c] = kNibbles ? _mm512_and_si512(_mm512_loadu_si512(g.q[c / 2]), c % 2 ? mf0 : m4)
                          : _mm512_loadu_si512(g.q[c]);
    const __m512 d = _mm512_cvtph_ps(load256(g.d));
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const A8& at = a[t * astride + b];
      // Q4_0: even codes are low nibbles, odd ones high nibbles in place.
      __m512i dot = _mm512_set1_epi32((kNibbles ? -8 : -128) * at.sum), dot2 = _mm512_setzero_si512();
      for (int c = 0; c < 8; c += 2) {
        const int lo = kNibbles ? 8 * (c / 2) : 4 * c;
        dot = _mm512_dpbusd_epi32(dot, codes[c], bcast4(at.qs + lo));
        dot2 = _mm512_dpbusd_epi32(dot2, codes[c + 1], bcast4(at.qs + lo + 4));
      }
      dot = _mm512_add_epi32(dot, kNibbles ? _mm512_srai_epi32(dot2, 4) : dot2);
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_mul_ps(d, _mm512_set1_ps(at.d)), acc[t]);
    }
  }
  for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * ldo, acc[t]);
}

// Q3_K: a pair of sub-blocks per step (they share the high-bit bytes and
// differ in where their bits sit).
template <int Parity, int T>
KERNEL inline void q3_many_sub(const Q3KGroup& g, const blocks::Q8_K* a, int64_t astride, int64_t b, int s,
                               __m512i* tot) {
  const __m512i v = _mm512_loadu_si512(g.q[s]), h = _mm512_loadu_si512(g.h[s / 2]);
  const __m512i c0 = q3_codes<Parity, 0>(v, h), c1 = q3_codes<Parity, 1>(v, h), c2 = q3_codes<Parity, 2>(v, h),
                c3 = q3_codes<Parity, 3>(v, h);
  const __m512i sc = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
#pragma GCC unroll 8
  for (int t = 0; t < T; ++t) {
    const blocks::Q8_K& at = a[t * astride + b];
    const int8_t* aq = at.qs + 16 * s;
    __m512i d0 = _mm512_dpbusd_epi32(_mm512_set1_epi32(-4 * at.bsums[s]), c0, bcast4(aq));
    __m512i d1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), c2, bcast4(aq + 8));
    d0 = _mm512_dpbusd_epi32(d0, c1, bcast4(aq + 4));
    d1 = _mm512_dpbusd_epi32(d1, c3, bcast4(aq + 12));
    tot[t] = _mm512_add_epi32(tot[t], _mm512_mullo_epi32(_mm512_add_epi32(d0, d1), sc));
  }
}

template <int T>
KERNEL void dot_q3k_x16_many(const Q3KGroup* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                             int64_t ldo) {
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const Q3KGroup& g = g0[b];
    __m512i tot[T];
    for (int t = 0; t < T; ++t) tot[t] = _mm512_setzero_si512();
#pragma GCC unroll 1
    for (int s = 0; s < 16; s += 2) {
      prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q3KGroup) * s / 16, sizeof(Q3KGroup) / 8);
      q3_many_sub<0, T>(g, a, astride, b, s, tot);
      q3_many_sub<1, T>(g, a, astride, b, s + 1, tot);
    }
    const __m512 d = _mm512_cvtph_ps(load256(g.d));
    for (int t = 0; t < T; ++t)
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[t]), _mm512_mul_ps(d, _mm512_set1_ps(a[t * astride + b].d)),
                               acc[t]);
  }
  for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * ldo, acc[t]);
}

// Q2_K: as the single-row kernel, each sub-block's sum times its scale and
// its min times the activation sum in vpdpwssd steps.
template <int T>
KERNEL void dot_q2k_x16_many(const Q2KGroup* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                             int64_t ldo) {
  const __m512i m3 = _mm512_set1_epi8(3), low16 = _mm512_set1_epi32(0xFFFF), m15 = _mm512_set1_epi32(0xF);
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
  for (int64_t b = 0; b < nb; ++b) {
    const Q2KGroup& g = g0[b];
    __m512i tot[T], msum[T];
    for (int t = 0; t < T; ++t) tot[t] = msum[t] = _mm512_setzero_si512();
#pragma GCC unroll 1
    for (int s = 0; s < 16; ++s) {
      prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q2KGroup) * s / 16, sizeof(Q2KGroup) / 16);
      const __m512i v = _mm512_loadu_si512(g.q[s]);
      const __m512i c0 = _mm512_and_si512(v, m3), c1 = _mm512_and_si512(_mm512_srli_epi16(v, 2), m3),
                    c2 = _mm512_and_si512(_mm512_srli_epi16(v, 4), m3), c3 = _mm512_and_si512(_mm512_srli_epi16(v, 6), m3);
      const __m512i scm = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.scm[s])));
      const __m512i sc = _mm512_and_si512(scm, m15), mn = _mm512_srli_epi32(scm, 4);
#pragma GCC unroll 8
      for (int t = 0; t < T; ++t) {
        const blocks::Q8_K& at = a[t * astride + b];
        const int8_t* aq = at.qs + 16 * s;
        __m512i d0 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), c0, bcast4(aq));
        __m512i d1 = _mm512_dpbusd_epi32(_mm512_setzero_si512(), c2, bcast4(aq + 8));
        d0 = _mm512_dpbusd_epi32(d0, c1, bcast4(aq + 4));
        d1 = _mm512_dpbusd_epi32(d1, c3, bcast4(aq + 12));
        tot[t] = _mm512_dpwssd_epi32(tot[t], _mm512_and_si512(_mm512_add_epi32(d0, d1), low16), sc);
        msum[t] = _mm512_dpwssd_epi32(msum[t], mn, _mm512_set1_epi32(static_cast<uint16_t>(at.bsums[s])));
      }
    }
    const __m512 d = _mm512_cvtph_ps(load256(g.d)), dmin = _mm512_cvtph_ps(load256(g.dmin));
    for (int t = 0; t < T; ++t) {
      const __m512 da = _mm512_set1_ps(a[t * astride + b].d);
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(tot[t]), _mm512_mul_ps(d, da), acc[t]);
      acc[t] = _mm512_fnmadd_ps(_mm512_cvtepi32_ps(msum[t]), _mm512_mul_ps(dmin, da), acc[t]);
    }
  }
  for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * ldo, acc[t]);
}

// Q4_1, Q5_0, Q5_1: the codes of legacy_chunk, unpacked once per block.
template <class Group, int T>
KERNEL void dot_legacy_x16_many(const Group* g0, int64_t nb, const A8* a, int64_t astride, float* out, int64_t ldo) {
  constexpr bool kMin = requires(Group g) { g.m; }, kFive = requires(Group g) { g.qh; };
  const __m512i m4 = _mm512_set1_epi8(0x0F), m10 = _mm512_set1_epi8(0x10);
  __m512 acc[T];
  for (int t = 0; t < T; ++t) acc[t] = _mm512_setzero_ps();
#pragma GCC unroll 1
  for (int64_t b = 0; b < nb; ++b) {
    const Group& g = g0[b];
    prefetch_ahead(&g, sizeof(Group));
    __m512i codes[8], h = _mm512_setzero_si512();
    if constexpr (kFive) h = _mm512_loadu_si512(g.qh);
    for (int c = 0; c < 4; ++c) {
      const __m512i v = _mm512_loadu_si512(g.q[c]);
      codes[2 * c] = _mm512_and_si512(v, m4);
      codes[2 * c + 1] = _mm512_and_si512(_mm512_srli_epi16(v, 4), m4);
    }
    if constexpr (kFive) {
      codes[0] = _mm512_ternarylogic_epi32(codes[0], move_bit<0>(h), m10, 0xF8);
      codes[1] = _mm512_ternarylogic_epi32(codes[1], move_bit<1>(h), m10, 0xF8);
      codes[2] = _mm512_ternarylogic_epi32(codes[2], move_bit<2>(h), m10, 0xF8);
      codes[3] = _mm512_ternarylogic_epi32(codes[3], move_bit<3>(h), m10, 0xF8);
      codes[4] = _mm512_ternarylogic_epi32(codes[4], move_bit<4>(h), m10, 0xF8);
      codes[5] = _mm512_ternarylogic_epi32(codes[5], move_bit<5>(h), m10, 0xF8);
      codes[6] = _mm512_ternarylogic_epi32(codes[6], move_bit<6>(h), m10, 0xF8);
      codes[7] = _mm512_ternarylogic_epi32(codes[7], move_bit<7>(h), m10, 0xF8);
    }
    const __m512 d = _mm512_cvtph_ps(load256(g.d));
    __m512 mins = _mm512_setzero_ps();
    if constexpr (kMin) mins = _mm512_cvtph_ps(load256(g.m));
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const A8& at = a[t * astride + b];
      __m512i dot = _mm512_set1_epi32(kFive && !kMin ? -16 * at.sum : 0), dot2 = _mm512_setzero_si512();
      for (int c = 0; c < 4; ++c) {
        dot = _mm512_dpbusd_epi32(dot, codes[2 * c], bcast4(at.qs + 8 * c));
        dot2 = _mm512_dpbusd_epi32(dot2, codes[2 * c + 1], bcast4(at.qs + 8 * c + 4));
      }
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(dot, dot2)), _mm512_mul_ps(d, _mm512_set1_ps(at.d)),
                               acc[t]);
      if constexpr (kMin) acc[t] = _mm512_fmadd_ps(mins, _mm512_set1_ps(at.d * static_cast<float>(at.sum)), acc[t]);
    }
  }
  for (int t = 0; t < T; ++t) _mm512_storeu_ps(out + t * ldo, acc[t]);
}

template <class Group>
struct LegacyMany {
  template <int T>
  struct K {
    static constexpr auto run = &dot_legacy_x16_many<Group, T>;
  };
};
template <int T>
struct Q3Many {
  static constexpr auto run = &dot_q3k_x16_many<T>;
};
template <int T>
struct Q2Many {
  static constexpr auto run = &dot_q2k_x16_many<T>;
};
template <class Group>
struct Q45Many {
  template <int T>
  struct K {
    static constexpr auto run = &dot_q45k_x16_many<Group, T>;
  };
};
template <int T>
struct Q6Many {
  static constexpr auto run = &dot_q6k_x16_many<T>;
};
template <class Group>
struct Many32 {
  template <int T>
  struct K {
    static constexpr auto run = &dot_32_x16_many<Group, T>;
  };
};

// activation quantization, bit-identical to the scalar routines (same
// scale arithmetic, round-to-nearest-even conversion).

KERNEL void quantize_a8(const float* x, A8* y, int64_t k) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  for (int64_t b = 0; b < k / 32; ++b, x += 32) {
    const __m512 v0 = _mm512_loadu_ps(x), v1 = _mm512_loadu_ps(x + 16);
    const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_andnot_ps(sign, v0), _mm512_andnot_ps(sign, v1)));
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    const __m512i q0 = _mm512_cvtps_epi32(_mm512_mul_ps(v0, _mm512_set1_ps(id)));
    const __m512i q1 = _mm512_cvtps_epi32(_mm512_mul_ps(v1, _mm512_set1_ps(id)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y[b].qs), _mm512_cvtepi32_epi8(q0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y[b].qs + 16), _mm512_cvtepi32_epi8(q1));
    y[b].d = d;
    y[b].sum = _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1));
  }
}

KERNEL void quantize_q8k(const float* x, blocks::Q8_K* y, int64_t k) {
  const __m512 sign = _mm512_set1_ps(-0.0f);
  for (int64_t b = 0; b < k / QK_K; ++b, x += QK_K) {
    __m512 m = _mm512_setzero_ps();
    for (int j = 0; j < QK_K; j += 16) m = _mm512_max_ps(m, _mm512_andnot_ps(sign, _mm512_loadu_ps(x + j)));
    const float d = _mm512_reduce_max_ps(m) / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[b].d = d;
    for (int j = 0; j < QK_K; j += 16) {
      const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x + j), _mm512_set1_ps(id)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y[b].qs + j), _mm512_cvtepi32_epi8(q));
      y[b].bsums[j / 16] = static_cast<int16_t>(_mm512_reduce_add_epi32(q));
    }
  }
}

// MR rows × 32 columns of C in 2·MR zmm accumulators. With Fill set, the
// panel is read from the two 16-row groups of interleaved weights of type T
// and stored (converted) into the packed panel on the way.
template <int MR, bool Fill, DType T = DType::F32>
KERNEL void micro(int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
                  const Fetch& fetch_in) {
  Fetch fetch = fetch_in;
  __m512 c0[MR], c1[MR];
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i) {
    c0[i] = accumulate ? _mm512_loadu_ps(c + i * ldc) : _mm512_setzero_ps();
    c1[i] = accumulate ? _mm512_loadu_ps(c + i * ldc + 16) : _mm512_setzero_ps();
  }
  constexpr int64_t step = T == DType::F32 ? 64 : 32;  // bytes of a group per k
  for (int64_t k = 0; k < kc; ++k) {
    __m512 b0, b1;
    if constexpr (!Fill) {
      // The panel streams from L2, two lines per step: fetch them 8 steps ahead.
      _mm_prefetch(reinterpret_cast<const char*>(p.lo + (k + 8) * p.ld), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p.hi + (k + 8) * p.ld), _MM_HINT_T0);
      b0 = _mm512_loadu_ps(p.lo + k * p.ld);
      b1 = _mm512_loadu_ps(p.hi + k * p.ld);
    } else {
      _mm_prefetch(reinterpret_cast<const char*>(p.group_lo + k * step + 512), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(p.group_hi + k * step + 512), _MM_HINT_T0);
      b0 = load_lanes16<T>(p.group_lo + k * step);
      b1 = load_lanes16<T>(p.group_hi + k * step);
      _mm512_storeu_ps(p.fill + k * kNR, b0);
      _mm512_storeu_ps(p.fill + k * kNR + 16, b1);
    }
    if (k < fetch.n) _mm_prefetch(fetch.next(), _MM_HINT_T1);
#pragma GCC unroll 16
    for (int i = 0; i < MR; ++i) {
      const __m512 av = _mm512_set1_ps(a[k * kMR + i]);
      c0[i] = _mm512_fmadd_ps(av, b0, c0[i]);
      c1[i] = _mm512_fmadd_ps(av, b1, c1[i]);
    }
  }
#pragma GCC unroll 16
  for (int i = 0; i < MR; ++i) {
    _mm512_storeu_ps(c + i * ldc, c0[i]);
    _mm512_storeu_ps(c + i * ldc + 16, c1[i]);
  }
}

template <bool Fill, DType T>
void micro_rows(int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
                const Fetch& fetch) {
  switch (mr) {
    case 12: micro<12, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 11: micro<11, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 10: micro<10, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 9: micro<9, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 8: micro<8, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 7: micro<7, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 6: micro<6, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 5: micro<5, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 4: micro<4, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 3: micro<3, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    case 2: micro<2, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
    default: micro<1, Fill, T>(kc, a, p, c, ldc, accumulate, fetch); break;
  }
}

// kBcastRows rows × MV vectors (16 values each) in kBcastRows·MV
// accumulators: each value of a row is broadcast from where it lies.
// Half-precision rows are converted 16 values at a time into a small buffer,
// a step ahead of the products that read it.
template <int MV, DType T>
KERNEL void bcast_tile(const BcastTile& t, int64_t kc, bool accumulate) {
  constexpr int NR = kBcastRows;
  constexpr int64_t es = T == DType::F32 ? 4 : 2;
  __m512 acc[NR][MV];
#pragma GCC unroll 8
  for (int i = 0; i < NR; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < MV; ++v) acc[i][v] = accumulate ? _mm512_loadu_ps(t.out + i * t.ldo + v * 16) : _mm512_setzero_ps();
  // One step: value k of every row (`wk`, fp32, unaligned) times the vectors.
  const auto step = [&](const std::byte* const* wk, int64_t k, const float* x) KERNEL {
    __m512 xv[MV];
#pragma GCC unroll 4
    for (int v = 0; v < MV; ++v) xv[v] = _mm512_loadu_ps(x + v * 16);
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i) {
      float value;  // mapped files need not align their floats
      std::memcpy(&value, wk[i] + k * 4, 4);
      const __m512 b = _mm512_set1_ps(value);
#pragma GCC unroll 4
      for (int v = 0; v < MV; ++v) acc[i][v] = _mm512_fmadd_ps(b, xv[v], acc[i][v]);
    }
  };
  alignas(64) float buf[2][NR][16];
  const auto convert = [&](int slot, int64_t k) KERNEL {
#pragma GCC unroll 8
    for (int i = 0; i < NR; ++i) _mm512_store_ps(buf[slot][i], load_lanes16<T>(t.rows[i] + k * es));
  };
  if constexpr (T != DType::F32) convert(0, 0);
  const int64_t whole = kc / 16 * 16;
  for (int64_t k0 = 0; k0 < whole; k0 += 16) {
    const std::byte* wk[NR];  // 16 fp32 values of each row
    if constexpr (T == DType::F32) {
      for (int i = 0; i < NR; ++i) wk[i] = t.rows[i] + k0 * 4;
    } else {
      const int cur = static_cast<int>(k0 / 16) & 1;
      if (k0 + 16 < kc) convert(cur ^ 1, k0 + 16);
      for (int i = 0; i < NR; ++i) wk[i] = reinterpret_cast<const std::byte*>(buf[cur][i]);
    }
    // The next tile's rows into L2, a line of each as this tile uses one.
    if (t.next[0] != nullptr && k0 * es % 64 == 0)
      for (int i = 0; i < NR; ++i) _mm_prefetch(reinterpret_cast<const char*>(t.next[i] + k0 * es), _MM_HINT_T1);
    // Not unrolled: GCC keeps the accumulators in registers only this way.
#pragma GCC unroll 1
    for (int k = 0; k < 16; ++k) step(wk, k, t.vecs + (k0 + k) * t.ldv);
  }
  if constexpr (T == DType::F32)
    for (int64_t k = whole; k < kc; ++k) step(t.rows, k, t.vecs + k * t.ldv);
#pragma GCC unroll 8
  for (int i = 0; i < NR; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < MV; ++v) _mm512_storeu_ps(t.out + i * t.ldo + v * 16, acc[i][v]);
}

template <DType T>
void bcast_tile_mv(int mv, const BcastTile& t, int64_t kc, bool accumulate) {
  switch (mv) {
    case 1: bcast_tile<1, T>(t, kc, accumulate); break;
    case 2: bcast_tile<2, T>(t, kc, accumulate); break;
    case 3: bcast_tile<3, T>(t, kc, accumulate); break;
    default: bcast_tile<4, T>(t, kc, accumulate); break;
  }
}

// interleaved weights expanded for the matrix-matrix products: lane j
// of every vector is row j, so element e of 16 rows is one store into the
// panel, with no transpose. Integer steps first and the float ones in the
// scalar routine's order, so the values are identical.

template <class Group>
KERNEL void legacy_to_panel(const Group& g, float* p, int64_t ldp) {
  const __m512i m4 = _mm512_set1_epi32(0x0F), one = _mm512_set1_epi32(1);
  const __m512 d = _mm512_cvtph_ps(load256(g.d));
  __m512i h = _mm512_setzero_si512();
  if constexpr (requires { g.qh; }) h = _mm512_loadu_si512(g.qh);
  for (int c = 0; c < 4; ++c) {
    const __m512i v = _mm512_loadu_si512(g.q[c]);
    for (int i = 0; i < 4; ++i)
      for (int half = 0; half < 2; ++half) {
        __m512i q = _mm512_and_si512(_mm512_srlv_epi32(v, _mm512_set1_epi32(8 * i + 4 * half)), m4);
        if constexpr (requires { g.qh; })
          q = _mm512_or_si512(q, _mm512_slli_epi32(
                                     _mm512_and_si512(_mm512_srlv_epi32(h, _mm512_set1_epi32(8 * i + 2 * c + half)), one), 4));
        __m512 value;
        if constexpr (requires { g.m; })
          value = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(q), d), _mm512_cvtph_ps(load256(g.m)));
        else
          value = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(q, _mm512_set1_epi32(16))), d);
        _mm512_storeu_ps(p + (8 * c + 4 * half + i) * ldp, value);
      }
  }
}

KERNEL void x16_to_panel(DType t, const std::byte* gp, float* p, int64_t ldp) {
  const __m512i m4 = _mm512_set1_epi32(0x0F), m3 = _mm512_set1_epi32(3), mff = _mm512_set1_epi32(0xFF);
  auto put = [&](int e, __m512 v) KERNEL { _mm512_storeu_ps(p + e * ldp, v); };
  auto field = [](__m512i v, int shift, __m512i mask) KERNEL {
    return _mm512_and_si512(_mm512_srlv_epi32(v, _mm512_set1_epi32(shift)), mask);
  };
  auto f16 = [](const uint16_t* h) KERNEL { return _mm512_cvtph_ps(load256(h)); };
  auto u8 = [](const uint8_t* b) KERNEL {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b))));
  };
  switch (t) {
    case DType::Q4_0: {
      const auto& g = *reinterpret_cast<const Q40Group*>(gp);
      const __m512 d = f16(g.d);
      for (int c = 0; c < 4; ++c) {
        const __m512i v = _mm512_loadu_si512(g.q[c]);
        for (int i = 0; i < 4; ++i) {
          const __m512i lo = _mm512_sub_epi32(field(v, 8 * i, m4), _mm512_set1_epi32(8));
          const __m512i hi = _mm512_sub_epi32(field(v, 8 * i + 4, m4), _mm512_set1_epi32(8));
          put(8 * c + i, _mm512_mul_ps(d, _mm512_cvtepi32_ps(lo)));
          put(8 * c + 4 + i, _mm512_mul_ps(d, _mm512_cvtepi32_ps(hi)));
        }
      }
      return;
    }
    case DType::Q8_0: {
      const auto& g = *reinterpret_cast<const Q80Group*>(gp);
      const __m512 d = f16(g.d);
      for (int c = 0; c < 8; ++c) {
        const __m512i v = _mm512_loadu_si512(g.q[c]);
        for (int i = 0; i < 4; ++i)
          put(4 * c + i, _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_sub_epi32(field(v, 8 * i, mff), _mm512_set1_epi32(128)))));
      }
      return;
    }
    case DType::Q4_K:
    case DType::Q5_K: {
      // Both groups start with the same fields; Q5_K adds the fifth bits.
      const auto& g = *reinterpret_cast<const Q4KGroup*>(gp);
      const auto* g5 = t == DType::Q5_K ? reinterpret_cast<const Q5KGroup*>(gp) : nullptr;
      const __m512 d = f16(g.d), dmin = f16(g.dmin);
      for (int s = 0; s < 8; ++s) {
        const __m512 ds = _mm512_mul_ps(d, u8(g.sc[s])), ms = _mm512_mul_ps(dmin, u8(g.mn[s]));
        const __m512i h = g5 != nullptr ? _mm512_loadu_si512(g5->qh[s]) : _mm512_setzero_si512();
        for (int c = 0; c < 4; ++c) {
          const __m512i v = _mm512_loadu_si512(g.q[s][c]);
          for (int i = 0; i < 4; ++i) {
            __m512i lo = field(v, 8 * i, m4), hi = field(v, 8 * i + 4, m4);
            if (g5 != nullptr) {
              lo = _mm512_or_si512(lo, _mm512_slli_epi32(field(h, 8 * i + 2 * c, _mm512_set1_epi32(1)), 4));
              hi = _mm512_or_si512(hi, _mm512_slli_epi32(field(h, 8 * i + 2 * c + 1, _mm512_set1_epi32(1)), 4));
            }
            put(32 * s + 8 * c + i, _mm512_sub_ps(_mm512_mul_ps(ds, _mm512_cvtepi32_ps(lo)), ms));
            put(32 * s + 8 * c + 4 + i, _mm512_sub_ps(_mm512_mul_ps(ds, _mm512_cvtepi32_ps(hi)), ms));
          }
        }
      }
      return;
    }
    case DType::Q6_K: {
      const auto& g = *reinterpret_cast<const Q6KGroup*>(gp);
      const __m512 d = f16(g.d);
      const __m512i m3f = _mm512_set1_epi32(0x3F);
      for (int s = 0; s < 16; ++s) {
        const __m512i sc = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])));
        const __m512i v[3] = {_mm512_loadu_si512(g.q[s].q[0]), _mm512_loadu_si512(g.q[s].q[1]),
                              _mm512_loadu_si512(g.q[s].q[2])};
        for (int q = 0; q < 4; ++q)
          for (int i = 0; i < 4; ++i) {
            const __m512i code =
                q < 3 ? field(v[q], 8 * i, m3f)
                      : _mm512_or_si512(field(v[0], 8 * i + 6, m3),
                                        _mm512_or_si512(_mm512_slli_epi32(field(v[1], 8 * i + 6, m3), 2),
                                                        _mm512_slli_epi32(field(v[2], 8 * i + 6, m3), 4)));
            const __m512i v = _mm512_mullo_epi32(sc, _mm512_sub_epi32(code, _mm512_set1_epi32(32)));
            put(16 * s + 4 * q + i, _mm512_mul_ps(d, _mm512_cvtepi32_ps(v)));
          }
      }
      return;
    }
    case DType::Q3_K: {
      const auto& g = *reinterpret_cast<const Q3KGroup*>(gp);
      const __m512 d = f16(g.d);
      for (int s = 0; s < 16; ++s) {
        const __m512 ds = _mm512_mul_ps(
            d, _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.sc[s])))));
        const __m512i v = _mm512_loadu_si512(g.q[s]), h = _mm512_loadu_si512(g.h[s / 2]);
        for (int q = 0; q < 4; ++q)
          for (int i = 0; i < 4; ++i) {
            const __m512i code = _mm512_or_si512(field(v, 8 * i + 2 * q, m3),
                                                 _mm512_slli_epi32(field(h, 8 * i + 4 * (s % 2) + q, _mm512_set1_epi32(1)), 2));
            put(16 * s + 4 * q + i, _mm512_mul_ps(ds, _mm512_cvtepi32_ps(_mm512_sub_epi32(code, _mm512_set1_epi32(4)))));
          }
      }
      return;
    }
    case DType::Q2_K: {
      const auto& g = *reinterpret_cast<const Q2KGroup*>(gp);
      const __m512 d = f16(g.d), dmin = f16(g.dmin);
      for (int s = 0; s < 16; ++s) {
        const __m512i scm = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.scm[s])));
        const __m512 ds = _mm512_mul_ps(d, _mm512_cvtepi32_ps(_mm512_and_si512(scm, m4)));
        const __m512 ms = _mm512_mul_ps(dmin, _mm512_cvtepi32_ps(_mm512_srli_epi32(scm, 4)));
        const __m512i v = _mm512_loadu_si512(g.q[s]);
        for (int q = 0; q < 4; ++q)
          for (int i = 0; i < 4; ++i)
            put(16 * s + 4 * q + i, _mm512_sub_ps(_mm512_mul_ps(ds, _mm512_cvtepi32_ps(field(v, 8 * i + 2 * q, m3))), ms));
      }
      return;
    }
    case DType::Q4_1: return legacy_to_panel(*reinterpret_cast<const Q41Group*>(gp), p, ldp);
    case DType::Q5_0: return legacy_to_panel(*reinterpret_cast<const Q50Group*>(gp), p, ldp);
    case DType::Q5_1: return legacy_to_panel(*reinterpret_cast<const Q51Group*>(gp), p, ldp);
    default: return;
  }
}

// interleaved float weights: 16 rows per vector, one element per step.

template <DType T, int R>
KERNEL void dot_float_x16(const std::byte* const* G, int64_t n, const float* x, float* const* out) {
  constexpr int64_t kBytes = T == DType::F32 ? 64 : 32;
  // Four sums per group: one chain would wait on the FMA latency every element.
  __m512 acc[R][4];
  for (int r = 0; r < R; ++r)
    for (int i = 0; i < 4; ++i) acc[r][i] = _mm512_setzero_ps();
  int64_t e = 0;
  for (; e + 4 <= n; e += 4)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      prefetch_ahead(G[r] + e * kBytes, 4 * kBytes);
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i)
        acc[r][i] = _mm512_fmadd_ps(load_lanes16<T>(G[r] + (e + i) * kBytes), _mm512_set1_ps(x[e + i]), acc[r][i]);
    }
  for (; e < n; ++e)
    for (int r = 0; r < R; ++r)
      acc[r][0] = _mm512_fmadd_ps(load_lanes16<T>(G[r] + e * kBytes), _mm512_set1_ps(x[e]), acc[r][0]);
  for (int r = 0; r < R; ++r)
    _mm512_storeu_ps(out[r], _mm512_add_ps(_mm512_add_ps(acc[r][0], acc[r][1]), _mm512_add_ps(acc[r][2], acc[r][3])));
}

template <DType T>
KERNEL void floats_to_panel(const std::byte* g, int64_t n, float* p, int64_t ldp) {
  constexpr int64_t kBytes = T == DType::F32 ? 64 : 32;
  for (int64_t e = 0; e < n; ++e) _mm512_storeu_ps(p + e * ldp, load_lanes16<T>(g + e * kBytes));
}

#undef KERNEL
}  // namespace avx512

void x16_floats_to_panel_avx512(DType t, const std::byte* group, int64_t e0, int64_t n, float* p, int64_t ldp) {
  const std::byte* g = group + e0 * static_cast<int64_t>(x16_group_bytes(t));
  if (t == DType::F32) avx512::floats_to_panel<DType::F32>(g, n, p, ldp);
  else if (t == DType::F16) avx512::floats_to_panel<DType::F16>(g, n, p, ldp);
  else avx512::floats_to_panel<DType::BF16>(g, n, p, ldp);
}

void x16_block_to_panel_avx512(DType t, const std::byte* group, float* p, int64_t ldp) {
  avx512::x16_to_panel(t, group, p, ldp);
}

bool quantize_act_avx512(ActFormat f, const float* x, void* out, int64_t k) {
  if (f == ActFormat::A8) {
    avx512::quantize_a8(x, static_cast<A8*>(out), k);
    return true;
  }
  if (f == ActFormat::Q8K) {
    avx512::quantize_q8k(x, static_cast<blocks::Q8_K*>(out), k);
    return true;
  }
  return false;
}

DotX16Fn dot_x16_avx512(DType t) {
  switch (t) {
    case DType::Q4_K: return &x16_entry<Q4KGroup, blocks::Q8_K, avx512::dot_q45k_x16<Q4KGroup, 1>,
                                 avx512::dot_q45k_x16<Q4KGroup, 2>>;
    case DType::Q5_K: return &x16_entry<Q5KGroup, blocks::Q8_K, avx512::dot_q45k_x16<Q5KGroup, 1>,
                                 avx512::dot_q45k_x16<Q5KGroup, 2>>;
    case DType::Q6_K: return &x16_entry<Q6KGroup, blocks::Q8_K, avx512::dot_q6k_x16<1>, avx512::dot_q6k_x16<2>>;
    case DType::Q3_K: return &x16_entry<Q3KGroup, blocks::Q8_K, avx512::dot_q3k_x16<1>, avx512::dot_q3k_x16<2>>;
    case DType::Q2_K: return &x16_entry<Q2KGroup, blocks::Q8_K, avx512::dot_q2k_x16<1>, avx512::dot_q2k_x16<2>>;
    case DType::Q4_1: return &x16_entry<Q41Group, A8, avx512::dot_legacy_x16<Q41Group, 1>,
                                 avx512::dot_legacy_x16<Q41Group, 2>>;
    case DType::Q5_0: return &x16_entry<Q50Group, A8, avx512::dot_legacy_x16<Q50Group, 1>,
                                 avx512::dot_legacy_x16<Q50Group, 2>>;
    case DType::Q5_1: return &x16_entry<Q51Group, A8, avx512::dot_legacy_x16<Q51Group, 1>,
                                 avx512::dot_legacy_x16<Q51Group, 2>>;
    case DType::Q4_0: return &x16_entry<Q40Group, A8, avx512::dot_32_x16<Q40Group, 1>, avx512::dot_32_x16<Q40Group, 2>>;
    case DType::Q8_0: return &x16_entry<Q80Group, A8, avx512::dot_32_x16<Q80Group, 1>, avx512::dot_32_x16<Q80Group, 2>>;
    case DType::F32: return &x16_entry<std::byte, float, avx512::dot_float_x16<DType::F32, 1>,
                                 avx512::dot_float_x16<DType::F32, 2>>;
    case DType::F16: return &x16_entry<std::byte, float, avx512::dot_float_x16<DType::F16, 1>,
                                 avx512::dot_float_x16<DType::F16, 2>>;
    case DType::BF16: return &x16_entry<std::byte, float, avx512::dot_float_x16<DType::BF16, 1>,
                                 avx512::dot_float_x16<DType::BF16, 2>>;
    default: return nullptr;
  }
}

DotX16ManyFn dot_x16_many_avx512(DType t) {
  // Eight rows a call: +11-27 % over four (the codes are unpacked half as often).
  constexpr int MT = 8;
  switch (t) {
    case DType::Q4_K: return &x16_many_entry<Q4KGroup, blocks::Q8_K, avx512::Q45Many<Q4KGroup>::K, MT>;
    case DType::Q5_K: return &x16_many_entry<Q5KGroup, blocks::Q8_K, avx512::Q45Many<Q5KGroup>::K, MT>;
    case DType::Q6_K: return &x16_many_entry<Q6KGroup, blocks::Q8_K, avx512::Q6Many, MT>;
    case DType::Q3_K: return &x16_many_entry<Q3KGroup, blocks::Q8_K, avx512::Q3Many, MT>;
    case DType::Q2_K: return &x16_many_entry<Q2KGroup, blocks::Q8_K, avx512::Q2Many, MT>;
    case DType::Q4_1: return &x16_many_entry<Q41Group, A8, avx512::LegacyMany<Q41Group>::K, MT>;
    case DType::Q5_0: return &x16_many_entry<Q50Group, A8, avx512::LegacyMany<Q50Group>::K, MT>;
    case DType::Q5_1: return &x16_many_entry<Q51Group, A8, avx512::LegacyMany<Q51Group>::K, MT>;
    case DType::Q4_0: return &x16_many_entry<Q40Group, A8, avx512::Many32<Q40Group>::K, MT>;
    case DType::Q8_0: return &x16_many_entry<Q80Group, A8, avx512::Many32<Q80Group>::K, MT>;
    default: return nullptr;
  }
}


DotRowsFn dot_rows_avx512(DType t) {
  switch (t) {
    case DType::Q4_0: return &avx512::dot_nibbles<blocks::Q4_0, false>;
    case DType::Q5_0: return &avx512::dot_nibbles<blocks::Q5_0, true>;
    case DType::Q8_0: return &avx512::dot_q8_0_pairs;
    case DType::Q4_K: return &avx512::dot_k45_512<blocks::Q4_K, false>;
    case DType::Q5_K: return &avx512::dot_k45_512<blocks::Q5_K, true>;
    case DType::Q3_K: return &avx512::dot_q3_k_512;
    case DType::Q6_K: return &avx512::dot_q6_k_512;
    default: return avx512::table(t);
  }
}

void bcast_tile_avx512(DType t, int mv, const BcastTile& tile, int64_t kc, bool accumulate) {
  if (t == DType::F32) avx512::bcast_tile_mv<DType::F32>(mv, tile, kc, accumulate);
  else if (t == DType::F16) avx512::bcast_tile_mv<DType::F16>(mv, tile, kc, accumulate);
  else avx512::bcast_tile_mv<DType::BF16>(mv, tile, kc, accumulate);
}

bool micro_avx512(int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
                  const Fetch& fetch) {
  if (p.group_lo == nullptr) avx512::micro_rows<false, DType::F32>(mr, kc, a, p, c, ldc, accumulate, fetch);
  else if (p.group_type == DType::F32) avx512::micro_rows<true, DType::F32>(mr, kc, a, p, c, ldc, accumulate, fetch);
  else if (p.group_type == DType::F16) avx512::micro_rows<true, DType::F16>(mr, kc, a, p, c, ldc, accumulate, fetch);
  else avx512::micro_rows<true, DType::BF16>(mr, kc, a, p, c, ldc, accumulate, fetch);
  return true;
}

}  // namespace tensor::kern
