// AVX2/FMA/F16C kernels. Each function carries its own target attribute, so
// this file builds for any x86-64 and is only entered when the CPU has them.
#include <cpuid.h>
#include <immintrin.h>

#include <cstring>
#include <type_traits>
#include <utility>

#include "float_lanes.h"
#include "kernels.h"

namespace tensor::kern {
namespace avx2 {

// The intrinsics used below can be inlined only into a function whose target set contains theirs,
// so helpers and kernels carry this attribute, and so do the lambdas inside them, since a lambda's
// call operator is a function of its own that does not take over the attribute around it. The
// plain functions at the end of the file go without it and can be called on a CPU that lacks these
// extensions.
#define KERNEL __attribute__((target("avx2,fma,f16c")))

// Each 32-bit lane of the result is the sum of four u8·s8 products. The first step adds
// neighbouring products into 16 bits with saturation, the second widens pairs of those to 32 bits.
// Callers must keep a pair sum within 16 bits: two products of 255·127 make 64770 and would clip
// to 32767, while 128·127 twice makes 32512 and fits.
KERNEL inline __m256i dot_u8s8(__m256i u, __m256i s) {
  return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
}

// Turns bit i of the mask into byte i of the result, 0x10 if it is set and 0 if not, which is the
// place of a code's fifth bit. For bits = 0x200 only bit 9 is set: byte 9 receives mask byte 1
// (0x02), its test pattern is also 0x02, so byte 9 alone becomes 0x10.
KERNEL inline __m256i bits_to_bytes(uint32_t bits) {
  // The byte shuffle works inside each 128-bit half. Indices 2 and 3 in the upper half still find
  // their bytes because the 32-bit mask was broadcast to every lane first.
  const __m256i shuf = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3,
                                        3, 3, 3, 3, 3, 3, 3);
  const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), shuf);
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  // The compare yields 0xFF or 0 per byte, and the final AND cuts that down to the single bit that
  // can be OR-ed onto a 4-bit code.
  return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(v, bit), bit), _mm256_set1_epi8(0x10));
}

#include "dot_body.inc"

// Up to six rows × one 16-column half of the panel per pass: 12 accumulators,
// two panel vectors and a broadcast fill the 16 registers, and each step's
// 12 FMAs need 8 loads (two rows × 32 columns took 6 loads for 8 FMAs and
// ran at ~40 % of the FMA rate).
template <int MR>
KERNEL void micro(int64_t kc, const float* a, const float* p, int64_t ldp, float* c, int64_t ldc, bool accumulate,
                  const Fetch& fetch_in) {
  // Working copy: the parameter is const, and the loop advances the prefetch position through
  // next().
  Fetch fetch = fetch_in;
  // Columns 0-7 of each result row live in c0, columns 8-15 in c1. Both arrays are meant to stay
  // in registers for the whole loop, which is why the row count is a template argument and the row
  // loops are unrolled.
  __m256 c0[MR], c1[MR];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    // Without accumulate the old contents of c are not read, so c may be uninitialised. It follows
    // that kc = 0 writes zeros in that case and leaves the values of c as they were when
    // accumulating.
    c0[i] = accumulate ? _mm256_loadu_ps(c + i * ldc) : _mm256_setzero_ps();
    c1[i] = accumulate ? _mm256_loadu_ps(c + i * ldc + 8) : _mm256_setzero_ps();
  }
  for (int64_t k = 0; k < kc; ++k) {
    // The half-panel streams from L2, a line per step: fetch it 8 steps ahead.
    _mm_prefetch(reinterpret_cast<const char*>(p + (k + 8) * ldp), _MM_HINT_T0);
    // At most one line of the caller's prefetch list is requested per step, so a list longer than
    // kc is cut off at kc lines. The T1 hint aims at the second-level cache and leaves the first
    // level to the panel in use.
    if (k < fetch.n) _mm_prefetch(fetch.next(), _MM_HINT_T1);
    // ldp counts floats, and a step reads 16 consecutive ones from p + k·ldp. The loads are
    // unaligned, so the panel needs no special alignment.
    const __m256 b0 = _mm256_loadu_ps(p + k * ldp), b1 = _mm256_loadu_ps(p + k * ldp + 8);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      // The packed left-hand block advances by kMR floats per step whatever MR is. A call for
      // fewer rows therefore reads the same layout and simply skips the rest, and micro_avx2
      // reaches later rows by passing a + i.
      const __m256 av = _mm256_broadcast_ss(a + k * kMR + i);
      c0[i] = _mm256_fmadd_ps(av, b0, c0[i]);
      c1[i] = _mm256_fmadd_ps(av, b1, c1[i]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    _mm256_storeu_ps(c + i * ldc, c0[i]);
    _mm256_storeu_ps(c + i * ldc + 8, c1[i]);
  }
}

// Weights interleaved by 16 rows (see interleave.cpp): lane j of a ymm is
// row j of one half of the group, so each group runs twice, once per 8 rows
// (the second pass finds it in cache; the first prefetches ahead).
// Without VNNI the u8·s8 products go through maddubs, whose 16-bit pair sums
// are added up only while they cannot saturate.

KERNEL inline __m256i bcast4(const int8_t* p) {
  // Four activation bytes are repeated in all eight lanes, so that lane j multiplies them with the
  // four codes of row j. The memcpy makes the read valid at any alignment and free of aliasing
  // trouble.
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm256_set1_epi32(v);
}
// Eight per-row bytes, each as the same 16-bit value in both halves of its lane.
template <bool Signed>
KERNEL inline __m256i pair16(const void* p) {
  // Reads eight bytes, one per row. Used as the second operand of madd it gives scale·(low sum +
  // high sum), which finishes the 16-bit sums of a row and applies its scale in one instruction.
  const __m128i b = _mm_loadl_epi64(static_cast<const __m128i*>(p));
  const __m256i v = Signed ? _mm256_cvtepi8_epi32(b) : _mm256_cvtepu8_epi32(b);
  // The mask matters for negative values: -3 widens to 0xFFFFFFFD, whose upper half would corrupt
  // the OR. Masked and shifted it becomes 0xFFFDFFFD, that is -3 in both halves.
  return _mm256_or_si256(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(v, 16));
}
// Lanes: the value at p for sub-block s0 in the low half, s1 in the high half.
template <bool Signed>
KERNEL inline __m256i two16(const void* p0, const void* p1) {
  // Counterpart of pair_set: a madd of the two gives p0[j]·lo + p1[j]·hi for row j, so two
  // sub-blocks are weighted by their activation sums at once. Eight bytes are read from each
  // pointer.
  const __m128i b0 = _mm_loadl_epi64(static_cast<const __m128i*>(p0));
  const __m128i b1 = _mm_loadl_epi64(static_cast<const __m128i*>(p1));
  const __m256i v0 = Signed ? _mm256_cvtepi8_epi32(b0) : _mm256_cvtepu8_epi32(b0);
  const __m256i v1 = Signed ? _mm256_cvtepi8_epi32(b1) : _mm256_cvtepu8_epi32(b1);
  return _mm256_or_si256(_mm256_and_si256(v0, _mm256_set1_epi32(0xFFFF)), _mm256_slli_epi32(v1, 16));
}
// Both arguments must fit a signed 16-bit value. The callers pass sums of 16 or 32 activation
// bytes, at most 32·128 = 4096 in magnitude. The mask keeps the sign bits of a negative lo out of
// the upper half, and the unsigned casts avoid shifting a negative number.
KERNEL inline __m256i pair_set(int lo, int hi) {
  return _mm256_set1_epi32(static_cast<int>((static_cast<uint32_t>(lo) & 0xFFFFu) | (static_cast<uint32_t>(hi) << 16)));
}
// Eight half-precision row scales, starting at d, are widened to float and multiplied by the
// activation block's scale. The product turns an integer dot product of that block directly into
// its share of the result.
KERNEL inline __m256 half_scales(const uint16_t* d, float a) {
  return _mm256_mul_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d))), _mm256_set1_ps(a));
}

// Q4_K: per sub-block eight maddubs sums (each <= 2·15·127) fit 16 bits; one
// madd against the row scales finishes the sub-block. Q5_K codes reach 31,
// so its sub-blocks sum in two halves of four.
// Bit From of every byte moved to bit To (other bits left for the caller to mask).
template <int From, int To = 4>
KERNEL inline __m256i move_bit(__m256i h) {
  // There are no 8-bit shifts in AVX2, so whole 16-bit units are shifted and bits of the
  // neighbouring byte may slide in. With From = 7 and To = 4 the shift is right by 3, with From =
  // 0 it is left by 4; the caller's mask then keeps the one wanted bit.
  if constexpr (From < To) return _mm256_slli_epi16(h, To - From);
  else if constexpr (From == To) return h;
  else return _mm256_srli_epi16(h, From - To);
}

// Dot products of one activation row with R groups of 16 weight rows, written to out[r][0..15]. A
// weight is d·sc·code - dmin·mn, so each block keeps two integer totals per row: codes weighted by
// sc, and activation sums weighted by mn. They are converted to float once per block. With nb = 0
// the outputs become zero.
template <class Group, int R>
KERNEL void dot_q45k_x16(const Group* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  constexpr bool kFive = std::is_same_v<Group, Q5KGroup>;
  const __m256i m4 = _mm256_set1_epi8(0x0F), m10 = _mm256_set1_epi8(0x10);
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      // The activation block is shared by the R groups. Handling the groups side by side inside
      // the sub-block loop lets the additions of one overlap the latency of the other.
      const int8_t* aq = a[b].qs;
      __m256i tot[R];
      for (int r = 0; r < R; ++r) tot[r] = _mm256_setzero_si256();
      for (int s = 0; s < 8; ++s)
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        const Group& g = G[r][b];
        // Only the first of the two passes prefetches, and each sub-block asks for one eighth of
        // the group so that the requests are spread evenly over the block.
        if (h == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Group) * s / 8, sizeof(Group) / 8);
        __m256i hb = _mm256_setzero_si256();
        // Lane j holds the 32 fifth bits of row j in this sub-block. Byte i of the lane serves
        // position i of each quad, its bits 2c and 2c+1 belonging to the low and high nibbles of
        // chunk c.
        if constexpr (kFive) hb = load256(g.qh[s][r0]);
        __m256i sum[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        for (int c = 0; c < 4; ++c) {
          const __m256i v = load256(g.q[s][c][r0]);
          // The 16-bit shift drags bits of the neighbouring byte into the upper nibble, and the
          // mask removes them.
          __m256i lo = _mm256_and_si256(v, m4), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
          if constexpr (kFive) {
            // move_bit needs its bit numbers at compile time, hence one case per chunk. In chunk
            // 1, bit 2 extends the low nibbles and bit 3 the high ones: nibble 5 with its bit set
            // becomes 0x15 = 21.
            switch (c) {
              case 0: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<0>(hb), m10));
                      hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<1>(hb), m10)); break;
              case 1: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<2>(hb), m10));
                      hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<3>(hb), m10)); break;
              case 2: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<4>(hb), m10));
                      hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<5>(hb), m10)); break;
              default: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<6>(hb), m10));
                       hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<7>(hb), m10)); break;
            }
          }
          // Overflow decides the split. Eight Q4_K pair sums reach 8·2·15·128 = 30720 and fit 16
          // bits, whereas eight with codes up to 31 would reach 63488. Two halves of four stay at
          // 31744.
          __m256i& acc16 = sum[kFive ? c / 2 : 0];
          // Low nibbles hold elements 32s + 8c to 32s + 8c + 3, high nibbles the next four. For s
          // = 1 and c = 2 the low codes meet activations 48-51 and the high codes 52-55.
          acc16 = _mm256_add_epi16(acc16, _mm256_maddubs_epi16(lo, bcast4(aq + 4 * (8 * s + 2 * c))));
          acc16 = _mm256_add_epi16(acc16, _mm256_maddubs_epi16(hi, bcast4(aq + 4 * (8 * s + 2 * c + 1))));
        }
        // Scales are unsigned here. Even at 255 the eight sub-blocks of a Q5_K block add up to
        // about 260 million, well inside 32 bits.
        const __m256i sc = pair16<false>(g.sc[s] + r0);
        tot[r] = _mm256_add_epi32(tot[r], _mm256_madd_epi16(sum[0], sc));
        if constexpr (kFive) tot[r] = _mm256_add_epi32(tot[r], _mm256_madd_epi16(sum[1], sc));
      }
      for (int r = 0; r < R; ++r) {
        const Group& g = G[r][b];
        __m256i msum = _mm256_setzero_si256();
        for (int p = 0; p < 4; ++p) {
          // Each bsums entry covers 16 activations while a sub-block here has 32, so two entries
          // are added per sub-block. For p = 1, entries 4 and 5 go with the min of sub-block 2,
          // entries 6 and 7 with that of sub-block 3.
          const int lo = a[b].bsums[4 * p] + a[b].bsums[4 * p + 1], hi = a[b].bsums[4 * p + 2] + a[b].bsums[4 * p + 3];
          msum = _mm256_add_epi32(msum, _mm256_madd_epi16(two16<false>(g.mn[2 * p] + r0, g.mn[2 * p + 1] + r0),
                                                          pair_set(lo, hi)));
        }
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[r]), half_scales(g.d + r0, a[b].d), acc[r]);
        // The min part is subtracted, because the weights are scale·code minus min. Since min is
        // constant over a sub-block, it needs only the activation sums and not the codes.
        acc[r] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(msum), half_scales(g.dmin + r0, a[b].d), acc[r]);
      }
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Interleaved Q6_K: the four code vectors (quad t = elements 4t..4t+3) of
// one sub-block for rows r0..r0+7. The first three quads' codes are bits
// 0-5 of the three loads; the fourth's are their bits 6-7 (see Q6KGroup),
// masked before shifting so that nothing crosses into the next byte.
KERNEL inline void q6_codes(const Q6KGroup::Sub& q, int r0, __m256i c[4]) {
  const __m256i v0 = load256(q.q[0][r0]), v1 = load256(q.q[1][r0]), v2 = load256(q.q[2][r0]);
  const __m256i m3f = _mm256_set1_epi8(0x3F), mc0 = _mm256_set1_epi8(static_cast<char>(0xC0));
  c[0] = _mm256_and_si256(v0, m3f), c[1] = _mm256_and_si256(v1, m3f), c[2] = _mm256_and_si256(v2, m3f);
  // The three 2-bit pieces are gathered in place first: those of v2 stay at bits 6-7, those of v1
  // move to 4-5 and those of v0 to 2-3.
  __m256i top = _mm256_or_si256(_mm256_and_si256(v2, mc0), _mm256_srli_epi16(_mm256_and_si256(v1, mc0), 2));
  top = _mm256_or_si256(top, _mm256_srli_epi16(_mm256_and_si256(v0, mc0), 4));
  // The lowest two bits of every byte are zero by now, so this shift carries nothing into a
  // neighbour. With top bits 1, 2 and 3 in v0, v1 and v2 the gathered byte is 0xE4, and shifted it
  // is 0x39 = 57 = 1 + 2·4 + 3·16.
  c[3] = _mm256_srli_epi16(top, 2);
}

// Q6_K: codes up to 63, so only two maddubs sums share 16 bits; the +32
// offset leaves through the sub-block activation sums, weighted by the scales.
template <int R>
KERNEL void dot_q6k_x16(const Q6KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  // Same frame as dot_q45k_x16, one pass per eight rows, but with sixteen sub-blocks of 16
  // elements and signed scales. There is no min term; the offset in the codes is taken out per
  // block before the conversion to float.
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      const int8_t* aq = a[b].qs;
      __m256i tot[R];
      for (int r = 0; r < R; ++r) tot[r] = _mm256_setzero_si256();
      for (int s = 0; s < 16; ++s)
#pragma GCC unroll 2
      for (int r = 0; r < R; ++r) {
        const Q6KGroup& g = G[r][b];
        if (h == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q6KGroup) * s / 16, sizeof(Q6KGroup) / 16);
        __m256i c[4];
        q6_codes(g.q[s], r0, c);
        // Two pair sums reach 2·2·63·128 = 32256 and just fit 16 bits; a third would overflow.
        // That is why s01 and s23 are kept apart until madd has widened them.
        const __m256i s01 = _mm256_add_epi16(_mm256_maddubs_epi16(c[0], bcast4(aq + 16 * s)),
                                             _mm256_maddubs_epi16(c[1], bcast4(aq + 16 * s + 4)));
        const __m256i s23 = _mm256_add_epi16(_mm256_maddubs_epi16(c[2], bcast4(aq + 16 * s + 8)),
                                             _mm256_maddubs_epi16(c[3], bcast4(aq + 16 * s + 12)));
        const __m256i sc = pair16<true>(g.sc[s] + r0);
        tot[r] = _mm256_add_epi32(tot[r], _mm256_add_epi32(_mm256_madd_epi16(s01, sc), _mm256_madd_epi16(s23, sc)));
      }
      for (int r = 0; r < R; ++r) {
        const Q6KGroup& g = G[r][b];
        __m256i corr = _mm256_setzero_si256();
        // Collects scale·activation sum over the sixteen sub-blocks, two per madd. Here a bsums
        // entry matches a sub-block exactly, so no entries have to be added together.
        for (int p = 0; p < 8; ++p)
          corr = _mm256_add_epi32(corr, _mm256_madd_epi16(two16<true>(g.sc[2 * p] + r0, g.sc[2 * p + 1] + r0),
                                                          pair_set(a[b].bsums[2 * p], a[b].bsums[2 * p + 1])));
        // The shift by 5 multiplies by 32, the offset of the codes. A code of 35 stands for 3:
        // with activation 10 and scale 2 the total holds 700, the correction 20·32 = 640, and 60 =
        // 3·10·2 remains.
        const __m256i t = _mm256_sub_epi32(tot[r], _mm256_slli_epi32(corr, 5));
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(t), half_scales(g.d + r0, a[b].d), acc[r]);
      }
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Q3_K and Q2_K: per sub-block four maddubs sums (each <= 2·7·128) fit 16
// bits; one madd against the row scales finishes the sub-block. Q3_K's high
// bit is shifted to bit 2 and merged; its offset 4 and Q2_K's mins go
// through the activation sums.
template <bool High, int S>
KERNEL inline __m256i q23_sub_sum(__m256i v, __m256i h, const int8_t* aq) {
  // h is used only when High is set; aq points at the start of the activation block, and S selects
  // the 16 bytes of the sub-block. The result holds two 16-bit partial sums per row, which the
  // caller must still combine with a madd by the scales.
  const __m256i m3 = _mm256_set1_epi8(3), m4 = _mm256_set1_epi8(4);
  auto code = [&](int t, __m256i high) KERNEL {
    // Each byte packs four 2-bit codes, one for each quad t, at bit 2t. The shift crosses byte
    // borders, and the mask by 3 discards what came from the neighbour.
    const __m256i low = _mm256_and_si256(t == 0 ? v : _mm256_srli_epi16(v, 2 * t), m3);
    return High ? _mm256_or_si256(low, _mm256_and_si256(high, m4)) : low;
  };
  // Two sub-blocks share one vector of high bits. Even S uses bits 0-3 of each byte and odd S bits
  // 4-7, one bit per quad, so S = 5 and quad 1 take bit 5.
  const __m256i s01 = _mm256_add_epi16(_mm256_maddubs_epi16(code(0, move_bit<4 * (S % 2) + 0, 2>(h)), bcast4(aq + 16 * S)),
                                       _mm256_maddubs_epi16(code(1, move_bit<4 * (S % 2) + 1, 2>(h)), bcast4(aq + 16 * S + 4)));
  const __m256i s23 = _mm256_add_epi16(_mm256_maddubs_epi16(code(2, move_bit<4 * (S % 2) + 2, 2>(h)), bcast4(aq + 16 * S + 8)),
                                       _mm256_maddubs_epi16(code(3, move_bit<4 * (S % 2) + 3, 2>(h)), bcast4(aq + 16 * S + 12)));
  return _mm256_add_epi16(s01, s23);
}

// Integer total of one Q3_K block for eight rows, codes still carrying their offset of 4. The
// sub-block number must be a compile-time constant for the shifts in q23_sub_sum, so a fold over
// the index sequence calls the lambda once per S, in ascending order, instead of a plain loop.
template <int... S>
KERNEL inline __m256i q3_block(const Q3KGroup& g, const int8_t* aq, int r0, bool fetch,
                               std::integer_sequence<int, S...>) {
  __m256i tot = _mm256_setzero_si256();
  (
      [&]() KERNEL {
        if (fetch) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q3KGroup) * S / 16, sizeof(Q3KGroup) / 16);
        const __m256i sum = q23_sub_sum<true, S>(load256(g.q[S][r0]), load256(g.h[S / 2][r0]), aq);
        // Scales are signed, which pair16<true> preserves in both halves of the lane.
        tot = _mm256_add_epi32(tot, _mm256_madd_epi16(sum, pair16<true>(g.sc[S] + r0)));
      }(),
      ...);
  return tot;
}

// One activation row against R groups of Q3_K. q3_block supplies the raw total, and this function
// removes the code offset, applies the float scales and stores eight rows per pass.
template <int R>
KERNEL void dot_q3k_x16(const Q3KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const Q3KGroup& g = G[r][b];
      __m256i tot = q3_block(g, a[b].qs, r0, h == 0, std::make_integer_sequence<int, 16>{});
      __m256i corr = _mm256_setzero_si256();
      for (int p = 0; p < 8; ++p)
        corr = _mm256_add_epi32(corr, _mm256_madd_epi16(two16<true>(g.sc[2 * p] + r0, g.sc[2 * p + 1] + r0),
                                                        pair_set(a[b].bsums[2 * p], a[b].bsums[2 * p + 1])));
      // The shift by 2 multiplies the scale-weighted activation sums by 4, the offset of the
      // codes. Codes 0 to 7 thereby count as -4 to 3 without a subtraction per element.
      tot = _mm256_sub_epi32(tot, _mm256_slli_epi32(corr, 2));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot), half_scales(g.d + r0, a[b].d), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Eight rows' packed scale|min bytes of a Q2_K sub-block, one field widened.
template <bool Min>
KERNEL inline __m256i q2_field(const uint8_t* p) {
  // The low nibble is the scale and the high nibble the min: 0x53 yields scale 3 and min 5.
  // Widening to 32 bits first means that the shift needs no mask.
  const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  return Min ? _mm256_srli_epi32(v, 4) : _mm256_and_si256(v, _mm256_set1_epi32(0xF));
}

// Q2_K version of q3_block: no high-bit vector, so a zero is passed and ignored, and the scales
// come from the packed nibbles. The codes carry no offset; the caller subtracts the mins.
template <int... S>
KERNEL inline __m256i q2_block(const Q2KGroup& g, const int8_t* aq, int r0, bool fetch,
                               std::integer_sequence<int, S...>) {
  __m256i tot = _mm256_setzero_si256();
  (
      [&]() KERNEL {
        if (fetch) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q2KGroup) * S / 16, sizeof(Q2KGroup) / 16);
        const __m256i sum = q23_sub_sum<false, S>(load256(g.q[S][r0]), _mm256_setzero_si256(), aq);
        const __m256i sc = q2_field<false>(g.scm[S] + r0);
        // A scale is at most 15, so it can be copied to the upper half without the masking that
        // pair16 needs for signed values.
        tot = _mm256_add_epi32(tot, _mm256_madd_epi16(sum, _mm256_or_si256(sc, _mm256_slli_epi32(sc, 16))));
      }(),
      ...);
  return tot;
}

// One activation row against R groups of Q2_K, with the weight formed as d·scale·code - dmin·min.
// The code total comes from q2_block, the min total is built here from the activation sums.
template <int R>
KERNEL void dot_q2k_x16(const Q2KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const Q2KGroup& g = G[r][b];
      const __m256i tot = q2_block(g, a[b].qs, r0, h == 0, std::make_integer_sequence<int, 16>{});
      __m256i msum = _mm256_setzero_si256();
      for (int p = 0; p < 8; ++p) {
        // Mins of sub-blocks 2p and 2p+1 go to the low and high half of each lane, in the order in
        // which pair_set lays out the two activation sums.
        const __m256i mins = _mm256_or_si256(q2_field<true>(g.scm[2 * p] + r0),
                                             _mm256_slli_epi32(q2_field<true>(g.scm[2 * p + 1] + r0), 16));
        msum = _mm256_add_epi32(msum, _mm256_madd_epi16(mins, pair_set(a[b].bsums[2 * p], a[b].bsums[2 * p + 1])));
      }
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot), half_scales(g.d + r0, a[b].d), acc[r]);
      acc[r] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(msum), half_scales(g.dmin + r0, a[b].d), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Q4_0: nibble codes, offset 8 through the block's activation sum.
template <int R>
KERNEL void dot_q40_x16(const Q40Group* const* G, int64_t nb, const A8* a, float* const* out) {
  // ones turns madd into a plain widening addition of neighbouring 16-bit sums; this format has
  // one scale per row and block, so no integer scale is applied.
  const __m256i m4 = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const Q40Group& g = G[r][b];
      if (h == 0) prefetch_ahead(&g, sizeof(Q40Group));
      const int8_t* aq = a[b].qs;
      __m256i sum = _mm256_setzero_si256();
      for (int c = 0; c < 4; ++c) {
        const __m256i v = load256(g.q[c][r0]);
        // All eight pair sums of the block share one 16-bit accumulator: 8·2·15·128 = 30720 still
        // fits. Larger codes would need the earlier widening of legacy_chunk.
        sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(_mm256_and_si256(v, m4), bcast4(aq + 8 * c)));
        sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), m4), bcast4(aq + 8 * c + 4)));
      }
      // The correction is the same for all rows because it depends only on the activations. Code
      // 11 stands for 3: with activation 5 the raw product is 55, minus 8·5 leaves 15.
      const __m256i dot = _mm256_sub_epi32(_mm256_madd_epi16(sum, ones), _mm256_set1_epi32(8 * a[b].sum));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), half_scales(g.d + r0, a[b].d), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Q4_1, Q5_0, Q5_1: the Q4_0 codes with the fifth bits merged. Codes reach
// 31, so each chunk's two maddubs sums (<= 4·31·128) are widened at once.
template <class Group, int C>
KERNEL inline __m256i legacy_chunk(const Group& g, int r0, const int8_t* aq, __m256i h) {
  // Returns the 32-bit sums of chunk C, activations 8C to 8C + 7, for eight rows. Codes stay
  // unsigned, and removing an offset or adding a min is left to the caller.
  const __m256i m4 = _mm256_set1_epi8(0x0F), m10 = _mm256_set1_epi8(0x10);
  const __m256i v = load256(g.q[C][r0]);
  __m256i lo = _mm256_and_si256(v, m4), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
  // The group type itself decides: a type with a qh member has fifth bits to merge, and for one
  // without it this branch is not compiled and h is ignored.
  if constexpr (requires { g.qh; }) {
    lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<2 * C>(h), m10));
    hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<2 * C + 1>(h), m10));
  }
  const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(lo, bcast4(aq + 8 * C)), _mm256_maddubs_epi16(hi, bcast4(aq + 8 * C + 4)));
  return _mm256_madd_epi16(s, _mm256_set1_epi16(1));
}

template <class Group, int R>
KERNEL void dot_legacy_x16(const Group* const* G, int64_t nb, const A8* a, float* const* out) {
  // The members present select the arithmetic. Q4_1 has m only, Q5_0 has qh only and Q5_1 has
  // both. A new group type passed here is classified the same way, so its member names matter.
  constexpr bool kMin = requires(Group g) { g.m; }, kFive = requires(Group g) { g.qh; };
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const Group& g = G[r][b];
      if (h == 0) prefetch_ahead(&g, sizeof(Group));
      __m256i qh = _mm256_setzero_si256();
      if constexpr (kFive) qh = load256(g.qh[r0]);
      const int8_t* aq = a[b].qs;
      __m256i dot = _mm256_add_epi32(_mm256_add_epi32(legacy_chunk<Group, 0>(g, r0, aq, qh), legacy_chunk<Group, 1>(g, r0, aq, qh)),
                                     _mm256_add_epi32(legacy_chunk<Group, 2>(g, r0, aq, qh), legacy_chunk<Group, 3>(g, r0, aq, qh)));
      // Only Q5_0 takes this path: its codes are value + 16, so 16 times the activation sum comes
      // off. Types with a min have the shift of their range expressed by m instead.
      if constexpr (kFive && !kMin) dot = _mm256_sub_epi32(dot, _mm256_set1_epi32(16 * a[b].sum));
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), half_scales(g.d + r0, a[b].d), acc[r]);
      // The min is added here, unlike dmin of the K types, which is subtracted. Being constant
      // over the block it contributes m·d·sum, with d and sum from the activation block.
      if constexpr (kMin)
        acc[r] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.m + r0))),
                              _mm256_set1_ps(a[b].d * static_cast<float>(a[b].sum)), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Q8_0: the stored codes are value + 128; back to signed, then the usual
// sign trick (|w| · sign(a, w)) keeps maddubs from saturating.
template <int R>
KERNEL void dot_q80_x16(const Q80Group* const* G, int64_t nb, const A8* a, float* const* out) {
  // Flipping the top bit converts value + 128 to two's complement: 131 (0x83) becomes 3, and 126
  // (0x7E) becomes 0xFE, that is -2.
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80)), ones = _mm256_set1_epi16(1);
  for (int h = 0; h < 2; ++h) {
    const int r0 = 8 * h;
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b)
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const Q80Group& g = G[r][b];
      if (h == 0) prefetch_ahead(&g, sizeof(Q80Group));
      const int8_t* aq = a[b].qs;
      __m256i dot = _mm256_setzero_si256();
      for (int c = 0; c < 8; ++c) {
        const __m256i w = _mm256_xor_si256(load256(g.q[c][r0]), flip);
        // maddubs wants an unsigned first operand, so the sign of w is moved to the activation,
        // which leaves the product unchanged. This needs activations of -127 to 127, since a byte
        // cannot hold the negation of -128. A pair sum then stays within 2·128·127 = 32512.
        const __m256i p = _mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(bcast4(aq + 4 * c), w));
        // One pair sum nearly fills 16 bits, so every chunk is widened to 32 bits before it is
        // added.
        dot = _mm256_add_epi32(dot, _mm256_madd_epi16(p, ones));
      }
      acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), half_scales(g.d + r0, a[b].d), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// interleaved float weights: 16 rows in two vectors, one element per step.

template <DType T, int R>
KERNEL void dot_float_x16(const std::byte* const* G, int64_t n, const float* x, float* const* out) {
  // kBytes is the size of one element for all 16 rows: 16·4 bytes for F32 and 16·2 for the two
  // half-size formats. kHalf is the step from rows 0-7 to rows 8-15.
  constexpr int64_t kBytes = T == DType::F32 ? 64 : 32, kHalf = kBytes / 2;
  // Two elements in flight per half: one chain would wait on the FMA latency.
  // Per group: [0] and [1] the low and high rows of even elements, [2] and
  // [3] of odd ones.
  __m256 acc[R][4];
  for (int r = 0; r < R; ++r)
    for (int i = 0; i < 4; ++i) acc[r][i] = _mm256_setzero_ps();
  int64_t e = 0;
  // Activations are plain floats here, so there are no blocks and no scales. The loop takes
  // elements in pairs and all 16 rows in one pass, unlike the quantised kernels, which run once
  // per eight rows.
  for (; e + 2 <= n; e += 2) {
    const __m256 x0 = _mm256_set1_ps(x[e]), x1 = _mm256_set1_ps(x[e + 1]);
#pragma GCC unroll 2
    for (int r = 0; r < R; ++r) {
      const std::byte* g = G[r] + e * kBytes;
      prefetch_ahead(g, 2 * kBytes);
      acc[r][0] = _mm256_fmadd_ps(load_lanes8<T>(g), x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(load_lanes8<T>(g + kHalf), x0, acc[r][1]);
      acc[r][2] = _mm256_fmadd_ps(load_lanes8<T>(g + kBytes), x1, acc[r][2]);
      acc[r][3] = _mm256_fmadd_ps(load_lanes8<T>(g + kBytes + kHalf), x1, acc[r][3]);
    }
  }
  // An odd n leaves one element, which joins the even-element accumulators: for n = 7 the loop
  // handles elements 0 to 5 and this step element 6.
  if (e < n)
    for (int r = 0; r < R; ++r) {
      const __m256 x0 = _mm256_set1_ps(x[e]);
      acc[r][0] = _mm256_fmadd_ps(load_lanes8<T>(G[r] + e * kBytes), x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(load_lanes8<T>(G[r] + e * kBytes + kHalf), x0, acc[r][1]);
    }
  for (int r = 0; r < R; ++r) {
    // The even and odd chains meet only here, so the order of the float additions differs from a
    // simple left-to-right sum and rounding may differ with it.
    _mm256_storeu_ps(out[r], _mm256_add_ps(acc[r][0], acc[r][2]));
    _mm256_storeu_ps(out[r] + 8, _mm256_add_ps(acc[r][1], acc[r][3]));
  }
}

// Expands n elements of a float group to a panel: element e becomes 16 consecutive floats at p +
// e·ldp, one for each row. ldp must be at least 16, or a later element would overwrite part of an
// earlier one.
template <DType T>
KERNEL void floats_to_panel(const std::byte* g, int64_t n, float* p, int64_t ldp) {
  constexpr int64_t kBytes = T == DType::F32 ? 64 : 32;
  for (int64_t e = 0; e < n; ++e) {
    _mm256_storeu_ps(p + e * ldp, load_lanes8<T>(g + e * kBytes));
    _mm256_storeu_ps(p + e * ldp + 8, load_lanes8<T>(g + e * kBytes + kBytes / 2));
  }
}

// Rows r..r+7 of a Q4_1, Q5_0 or Q5_1 group-block in panel order.
template <class Group>
KERNEL void legacy_to_panel(const Group& g, int r, float* p, int64_t ldp) {
  // Widens every code to a 32-bit lane, one element per step for eight rows, and writes it to
  // columns r to r + 7. The caller runs it for r = 0 and r = 8 to fill a full panel line.
  const __m256i m4 = _mm256_set1_epi32(0x0F), one = _mm256_set1_epi32(1);
  const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.d + r)));
  __m256i h = _mm256_setzero_si256();
  if constexpr (requires { g.qh; }) h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.qh[r]));
  for (int c = 0; c < 4; ++c) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.q[c][r]));
    for (int i = 0; i < 4; ++i)
      for (int half = 0; half < 2; ++half) {
        // Byte i and the chosen nibble select the element: i = 2 with half = 1 shifts by 20 and
        // leaves bits 20-23. The matching fifth bit sits at 8i + 2c + half of h and is moved to
        // bit 4 below.
        __m256i q = _mm256_and_si256(_mm256_srlv_epi32(v, _mm256_set1_epi32(8 * i + 4 * half)), m4);
        if constexpr (requires { g.qh; })
          q = _mm256_or_si256(q, _mm256_slli_epi32(
                                     _mm256_and_si256(_mm256_srlv_epi32(h, _mm256_set1_epi32(8 * i + 2 * c + half)), one), 4));
        __m256 value;
        // A type with m is scaled and then shifted by its min. The other branch subtracts 16,
        // which fits Q5_0, the one type among the callers' three without m; a four-bit type
        // without m must not be sent here.
        if constexpr (requires { g.m; })
          value = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(q), d),
                                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.m + r))));
        else
          value = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(q, _mm256_set1_epi32(16))), d);
        // Low nibbles come first within a chunk: c = 1, half = 1, i = 2 is element 14. The order
        // has to match the one used by the dot kernels, where high nibbles meet the activations
        // four places further on.
        _mm256_storeu_ps(p + (8 * c + 4 * half + i) * ldp + r, value);
      }
  }
}

// One group-block in panel order (see x16_block_to_panel), eight rows (one
// half of the group) at a time; the AVX-512 expansion's steps on half the
// lanes, so the values are the scalar routine's. False for the types left
// to the scalar routine.
KERNEL bool x16_to_panel(DType t, const std::byte* gp, float* p, int64_t ldp) {
  const __m256i m4 = _mm256_set1_epi32(0x0F), m3 = _mm256_set1_epi32(3), mff = _mm256_set1_epi32(0xFF);
  // Extracts one bit field from each lane. A lane holds 32 bits of one row, so the shift selects
  // the element and the result is the same element of eight rows.
  auto field = [](__m256i v, int shift, __m256i mask) KERNEL {
    return _mm256_and_si256(_mm256_srlv_epi32(v, _mm256_set1_epi32(shift)), mask);
  };
  auto load = [](const void* q) KERNEL { return _mm256_loadu_si256(static_cast<const __m256i*>(q)); };
  auto f16 = [](const uint16_t* h) KERNEL {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
  };
  auto u8 = [](const uint8_t* b) KERNEL {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
  };
  // The type is examined again for each half. An unsupported type returns in the first pass,
  // before anything has been written to p.
  for (int h = 0; h < 2; ++h) {
    const int r = 8 * h;  // first row of this half
    // Eight values of element e go to panel line e, columns r to r + 7. Two passes complete the 16
    // columns, and lines are ldp floats apart.
    auto put = [&](int e, __m256 v) KERNEL { _mm256_storeu_ps(p + e * ldp + r, v); };
    switch (t) {
      case DType::Q4_0: {
        const auto& g = *reinterpret_cast<const Q40Group*>(gp);
        const __m256 d = f16(g.d + r);
        for (int c = 0; c < 4; ++c) {
          const __m256i v = load(g.q[c][r]);
          for (int i = 0; i < 4; ++i) {
            // Bits 8i to 8i + 3 give element 8c + i and the next four bits element 8c + 4 + i.
            // Subtracting 8 maps codes 0-15 to -8..7.
            const __m256i lo = _mm256_sub_epi32(field(v, 8 * i, m4), _mm256_set1_epi32(8));
            const __m256i hi = _mm256_sub_epi32(field(v, 8 * i + 4, m4), _mm256_set1_epi32(8));
            put(8 * c + i, _mm256_mul_ps(d, _mm256_cvtepi32_ps(lo)));
            put(8 * c + 4 + i, _mm256_mul_ps(d, _mm256_cvtepi32_ps(hi)));
          }
        }
        break;
      }
      case DType::Q8_0: {
        const auto& g = *reinterpret_cast<const Q80Group*>(gp);
        const __m256 d = f16(g.d + r);
        for (int c = 0; c < 8; ++c) {
          const __m256i v = load(g.q[c][r]);
          // Stored bytes are value + 128, so the whole byte is taken and 128 is subtracted in 32
          // bits, where it cannot wrap.
          for (int i = 0; i < 4; ++i)
            put(4 * c + i,
                _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_sub_epi32(field(v, 8 * i, mff), _mm256_set1_epi32(128)))));
        }
        break;
      }
      case DType::Q4_K:
      case DType::Q5_K: {
        // Q5_K is read through the Q4_K type for everything but its fifth bits. That holds only
        // while Q5KGroup keeps d, dmin, sc, mn and q at the same offsets as Q4KGroup; moving one
        // of them breaks this case.
        const auto& g = *reinterpret_cast<const Q4KGroup*>(gp);
        const auto* g5 = t == DType::Q5_K ? reinterpret_cast<const Q5KGroup*>(gp) : nullptr;
        const __m256 d = f16(g.d + r), dmin = f16(g.dmin + r);
        for (int s = 0; s < 8; ++s) {
          // Scale and min are constant over the 32 elements of a sub-block, so their float
          // products are formed once here and not once per element.
          const __m256 ds = _mm256_mul_ps(d, u8(g.sc[s] + r)), ms = _mm256_mul_ps(dmin, u8(g.mn[s] + r));
          const __m256i hb = g5 != nullptr ? load(g5->qh[s][r]) : _mm256_setzero_si256();
          for (int c = 0; c < 4; ++c) {
            const __m256i v = load(g.q[s][c][r]);
            for (int i = 0; i < 4; ++i) {
              __m256i lo = field(v, 8 * i, m4), hi = field(v, 8 * i + 4, m4);
              if (g5 != nullptr) {
                // Bit 8i + 2c belongs to the low nibble and the next bit to the high one, the same
                // assignment as in the dot kernels. For c = 3 and i = 1 these are bits 14 and 15.
                lo = _mm256_or_si256(lo, _mm256_slli_epi32(field(hb, 8 * i + 2 * c, _mm256_set1_epi32(1)), 4));
                hi = _mm256_or_si256(hi, _mm256_slli_epi32(field(hb, 8 * i + 2 * c + 1, _mm256_set1_epi32(1)), 4));
              }
              // The min is subtracted after scaling. Sub-block, chunk and position add up to the
              // element number: s = 2, c = 1, i = 3 gives element 75, and its high nibble element
              // 79.
              put(32 * s + 8 * c + i, _mm256_sub_ps(_mm256_mul_ps(ds, _mm256_cvtepi32_ps(lo)), ms));
              put(32 * s + 8 * c + 4 + i, _mm256_sub_ps(_mm256_mul_ps(ds, _mm256_cvtepi32_ps(hi)), ms));
            }
          }
        }
        break;
      }
      case DType::Q6_K: {
        const auto& g = *reinterpret_cast<const Q6KGroup*>(gp);
        const __m256 d = f16(g.d + r);
        const __m256i m3f = _mm256_set1_epi32(0x3F);
        for (int s = 0; s < 16; ++s) {
          const __m256i sc = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.sc[s] + r)));
          const __m256i v[3] = {load(g.q[s].q[0][r]), load(g.q[s].q[1][r]), load(g.q[s].q[2][r])};
          for (int q = 0; q < 4; ++q)
            for (int i = 0; i < 4; ++i) {
              // Quads 0 to 2 use the low six bits of their own vector. Quad 3 is put together from
              // bits 6-7 of the three vectors, lowest piece from v[0], which must agree with
              // q6_codes.
              const __m256i code =
                  q < 3 ? field(v[q], 8 * i, m3f)
                        : _mm256_or_si256(field(v[0], 8 * i + 6, m3),
                                          _mm256_or_si256(_mm256_slli_epi32(field(v[1], 8 * i + 6, m3), 2),
                                                          _mm256_slli_epi32(field(v[2], 8 * i + 6, m3), 4)));
              // Scale and code are multiplied as integers and converted once: scale -3 with code
              // 40 gives -3·8 = -24. The name v hides the array of loaded vectors from here to the
              // end of the inner loop.
              const __m256i v = _mm256_mullo_epi32(sc, _mm256_sub_epi32(code, _mm256_set1_epi32(32)));
              put(16 * s + 4 * q + i, _mm256_mul_ps(d, _mm256_cvtepi32_ps(v)));
            }
        }
        break;
      }
      case DType::Q3_K: {
        const auto& g = *reinterpret_cast<const Q3KGroup*>(gp);
        const __m256 d = f16(g.d + r);
        for (int sb = 0; sb < 16; ++sb) {
          const __m256 ds = _mm256_mul_ps(
              d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.sc[sb] + r)))));
          // One vector of high bits covers two sub-blocks, hence sb / 2 here and the extra shift
          // of 4 for odd sb below.
          const __m256i v = load(g.q[sb][r]), hb = load(g.h[sb / 2][r]);
          for (int q = 0; q < 4; ++q)
            for (int i = 0; i < 4; ++i) {
              // Two low bits and one high bit form the code. For sb = 5, q = 1, i = 2 the low bits
              // are at 18 of v and the high bit at 21 of h[2], and the value goes to element 86.
              const __m256i code = _mm256_or_si256(
                  field(v, 8 * i + 2 * q, m3), _mm256_slli_epi32(field(hb, 8 * i + 4 * (sb % 2) + q, _mm256_set1_epi32(1)), 2));
              put(16 * sb + 4 * q + i, _mm256_mul_ps(ds, _mm256_cvtepi32_ps(_mm256_sub_epi32(code, _mm256_set1_epi32(4)))));
            }
        }
        break;
      }
      case DType::Q2_K: {
        const auto& g = *reinterpret_cast<const Q2KGroup*>(gp);
        const __m256 d = f16(g.d + r), dmin = f16(g.dmin + r);
        for (int sb = 0; sb < 16; ++sb) {
          // One byte per row carries both nibbles, scale below and min above, split as in
          // q2_field.
          const __m256i scm = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.scm[sb] + r)));
          const __m256 ds = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_and_si256(scm, m4)));
          const __m256 ms = _mm256_mul_ps(dmin, _mm256_cvtepi32_ps(_mm256_srli_epi32(scm, 4)));
          const __m256i v = load(g.q[sb][r]);
          for (int q = 0; q < 4; ++q)
            for (int i = 0; i < 4; ++i)
              put(16 * sb + 4 * q + i, _mm256_sub_ps(_mm256_mul_ps(ds, _mm256_cvtepi32_ps(field(v, 8 * i + 2 * q, m3))), ms));
        }
        break;
      }
      // The three older formats share one template. Its row argument is this pass's r, so they too
      // are filled in halves.
      case DType::Q4_1: legacy_to_panel(*reinterpret_cast<const Q41Group*>(gp), r, p, ldp); break;
      case DType::Q5_0: legacy_to_panel(*reinterpret_cast<const Q50Group*>(gp), r, p, ldp); break;
      case DType::Q5_1: legacy_to_panel(*reinterpret_cast<const Q51Group*>(gp), r, p, ldp); break;
      // Lets the caller fall back to the scalar routine; p is untouched at this point.
      default: return false;
    }
  }
  return true;
}

// many activation rows against one group without VNNI: the decode
// kernels' maddubs sums above, with the group's codes unpacked once per step
// for up to four activation rows (see kernels.h).

template <class Group, int T>
KERNEL void q45k_many_mb(const Group* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                         int64_t ldo) {
  // One weight group against T activation rows. Row t's block b is a[t·astride + b], and its 16
  // results go to out + t·ldo. Loading and unpacking the codes is paid once per step and shared by
  // the T rows; the arithmetic and the offsets are those of dot_q45k_x16.
  constexpr bool kFive = std::is_same_v<Group, Q5KGroup>;
  const __m256i m4 = _mm256_set1_epi8(0x0F), m10 = _mm256_set1_epi8(0x10);
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      const Group& g = g0[b];
      __m256i tot[T];
      for (int t = 0; t < T; ++t) tot[t] = _mm256_setzero_si256();
#pragma GCC unroll 1
      for (int s = 0; s < 8; ++s) {
        if (r0 == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Group) * s / 8, sizeof(Group) / 8);
        __m256i hb = _mm256_setzero_si256();
        if constexpr (kFive) hb = load256(g.qh[s][r0]);
        // Q5_K needs two 16-bit sums per activation row for the overflow reason given in
        // dot_q45k_x16. Q4_K uses the first and leaves the second at zero.
        __m256i sum[T][2];
        for (int t = 0; t < T; ++t) sum[t][0] = sum[t][1] = _mm256_setzero_si256();
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          const __m256i v = load256(g.q[s][c][r0]);
          __m256i lo = _mm256_and_si256(v, m4), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
          if constexpr (kFive) {
            switch (c) {
              case 0: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<0>(hb), m10));
                      hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<1>(hb), m10)); break;
              case 1: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<2>(hb), m10));
                      hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<3>(hb), m10)); break;
              case 2: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<4>(hb), m10));
                      hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<5>(hb), m10)); break;
              default: lo = _mm256_or_si256(lo, _mm256_and_si256(move_bit<6>(hb), m10));
                       hi = _mm256_or_si256(hi, _mm256_and_si256(move_bit<7>(hb), m10)); break;
            }
          }
#pragma GCC unroll 4
          for (int t = 0; t < T; ++t) {
            // Only this pointer differs between the activation rows. The codes in lo and hi are
            // the same for all of them, so the row loop has to be the innermost one for the
            // sharing to pay.
            const int8_t* aq = a[t * astride + b].qs + 32 * s + 8 * c;
            __m256i& acc16 = sum[t][kFive ? c / 2 : 0];
            acc16 = _mm256_add_epi16(acc16, _mm256_maddubs_epi16(lo, bcast4(aq)));
            acc16 = _mm256_add_epi16(acc16, _mm256_maddubs_epi16(hi, bcast4(aq + 4)));
          }
        }
        const __m256i sc = pair16<false>(g.sc[s] + r0);
        for (int t = 0; t < T; ++t) {
          tot[t] = _mm256_add_epi32(tot[t], _mm256_madd_epi16(sum[t][0], sc));
          if constexpr (kFive) tot[t] = _mm256_add_epi32(tot[t], _mm256_madd_epi16(sum[t][1], sc));
        }
      }
      // Mins are unpacked before the row loop because they belong to the weight group; the rows
      // differ only in the activation sums that multiply them.
      __m256i mins[4];
      for (int p = 0; p < 4; ++p) mins[p] = two16<false>(g.mn[2 * p] + r0, g.mn[2 * p + 1] + r0);
      for (int t = 0; t < T; ++t) {
        const blocks::Q8_K& at = a[t * astride + b];
        __m256i msum = _mm256_setzero_si256();
        for (int p = 0; p < 4; ++p)
          msum = _mm256_add_epi32(
              msum, _mm256_madd_epi16(mins[p], pair_set(at.bsums[4 * p] + at.bsums[4 * p + 1],
                                                        at.bsums[4 * p + 2] + at.bsums[4 * p + 3])));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[t]), half_scales(g.d + r0, at.d), acc[t]);
        acc[t] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(msum), half_scales(g.dmin + r0, at.d), acc[t]);
      }
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// Many-row form of dot_q6k_x16: codes and scales of a sub-block are prepared once, then applied to
// T activation rows. Layout of a and out is as in q45k_many_mb.
template <int T>
KERNEL void q6k_many_mb(const Q6KGroup* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                        int64_t ldo) {
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      const Q6KGroup& g = g0[b];
      __m256i tot[T];
      for (int t = 0; t < T; ++t) tot[t] = _mm256_setzero_si256();
#pragma GCC unroll 1
      for (int s = 0; s < 16; ++s) {
        if (r0 == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q6KGroup) * s / 16, sizeof(Q6KGroup) / 16);
        __m256i c[4];
        q6_codes(g.q[s], r0, c);
        const __m256i sc = pair16<true>(g.sc[s] + r0);
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
          const int8_t* aq = a[t * astride + b].qs + 16 * s;
          const __m256i s01 = _mm256_add_epi16(_mm256_maddubs_epi16(c[0], bcast4(aq)),
                                               _mm256_maddubs_epi16(c[1], bcast4(aq + 4)));
          const __m256i s23 = _mm256_add_epi16(_mm256_maddubs_epi16(c[2], bcast4(aq + 8)),
                                               _mm256_maddubs_epi16(c[3], bcast4(aq + 12)));
          tot[t] = _mm256_add_epi32(tot[t], _mm256_add_epi32(_mm256_madd_epi16(s01, sc), _mm256_madd_epi16(s23, sc)));
        }
      }
      for (int t = 0; t < T; ++t) {
        const blocks::Q8_K& at = a[t * astride + b];
        __m256i corr = _mm256_setzero_si256();
        for (int p = 0; p < 8; ++p)
          corr = _mm256_add_epi32(corr, _mm256_madd_epi16(two16<true>(g.sc[2 * p] + r0, g.sc[2 * p + 1] + r0),
                                                          pair_set(at.bsums[2 * p], at.bsums[2 * p + 1])));
        // An integer vector despite its name: the block's total without the 32-offset. It has to
        // be corrected before the conversion, while the arithmetic is still exact.
        const __m256i d = _mm256_sub_epi32(tot[t], _mm256_slli_epi32(corr, 5));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(d), half_scales(g.d + r0, at.d), acc[t]);
      }
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// Q4_0 (nibbles, offset 8 through the activation sum) and Q8_0 (the sign
// trick of its decode kernel: |w| once per step, the signs per row).
template <class Group, int T>
KERNEL void q32_many_mb(const Group* g0, int64_t nb, const A8* a, int64_t astride, float* out, int64_t ldo) {
  // Selects between the two formats at compile time. Both end with one 32-bit total per activation
  // row in dot, which a common last step scales by the weight and activation factors.
  constexpr bool kNibbles = std::is_same_v<Group, Q40Group>;
  const __m256i m4 = _mm256_set1_epi8(0x0F), flip = _mm256_set1_epi8(static_cast<char>(0x80)),
                ones = _mm256_set1_epi16(1);
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
#pragma GCC unroll 1
    for (int64_t b = 0; b < nb; ++b) {
      const Group& g = g0[b];
      if (r0 == 0) prefetch_ahead(&g, sizeof(Group));
      __m256i dot[T];
      if constexpr (kNibbles) {
        // Codes are stored in element order, low nibbles at even and high nibbles at odd indices,
        // so codes[j] belongs to activation bytes 4j to 4j + 3.
        __m256i codes[8];
        for (int c = 0; c < 4; ++c) {
          const __m256i v = load256(g.q[c][r0]);
          codes[2 * c] = _mm256_and_si256(v, m4);
          codes[2 * c + 1] = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
          const int8_t* aq = a[t * astride + b].qs;
          __m256i sum = _mm256_setzero_si256();
          for (int c = 0; c < 4; ++c) {
            sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(codes[2 * c], bcast4(aq + 8 * c)));
            sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(codes[2 * c + 1], bcast4(aq + 8 * c + 4)));
          }
          // Here the offset correction differs between rows, since each activation block has its
          // own sum.
          dot[t] = _mm256_sub_epi32(_mm256_madd_epi16(sum, ones), _mm256_set1_epi32(8 * a[t * astride + b].sum));
        }
      } else {
        for (int t = 0; t < T; ++t) dot[t] = _mm256_setzero_si256();
#pragma GCC unroll 2
        for (int c = 0; c < 8; ++c) {
          // The absolute value depends only on the weights and is computed once. The signs must be
          // applied to the activations inside the row loop.
          const __m256i w = _mm256_xor_si256(load256(g.q[c][r0]), flip), aw = _mm256_abs_epi8(w);
#pragma GCC unroll 4
          for (int t = 0; t < T; ++t) {
            const __m256i p = _mm256_maddubs_epi16(aw, _mm256_sign_epi8(bcast4(a[t * astride + b].qs + 4 * c), w));
            dot[t] = _mm256_add_epi32(dot[t], _mm256_madd_epi16(p, ones));
          }
        }
      }
      for (int t = 0; t < T; ++t)
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[t]), half_scales(g.d + r0, a[t * astride + b].d), acc[t]);
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// Q4_1, Q5_0, Q5_1: the decode kernel's chunks, codes unpacked once.
template <class Group, int T>
KERNEL void legacy_many_mb(const Group* g0, int64_t nb, const A8* a, int64_t astride, float* out, int64_t ldo) {
  // As in dot_legacy_x16, the presence of m and qh tells Q4_1, Q5_0 and Q5_1 apart.
  constexpr bool kMin = requires(Group g) { g.m; }, kFive = requires(Group g) { g.qh; };
  const __m256i m4 = _mm256_set1_epi8(0x0F), m10 = _mm256_set1_epi8(0x10), ones = _mm256_set1_epi16(1);
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
#pragma GCC unroll 1
    for (int64_t b = 0; b < nb; ++b) {
      const Group& g = g0[b];
      if (r0 == 0) prefetch_ahead(&g, sizeof(Group));
      __m256i qh = _mm256_setzero_si256();
      if constexpr (kFive) qh = load256(g.qh[r0]);
      // Eight vectors of codes stay available for the T rows of this block, so the nibble split
      // and the merging of fifth bits are not repeated per row.
      __m256i lo[4], hi[4];
      for (int c = 0; c < 4; ++c) {
        const __m256i v = load256(g.q[c][r0]);
        lo[c] = _mm256_and_si256(v, m4), hi[c] = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
      }
      // Chunk c takes bits 2c and 2c + 1 of each byte of qh. Written out because move_bit needs
      // constant bit numbers.
      if constexpr (kFive) {
        lo[0] = _mm256_or_si256(lo[0], _mm256_and_si256(move_bit<0>(qh), m10));
        hi[0] = _mm256_or_si256(hi[0], _mm256_and_si256(move_bit<1>(qh), m10));
        lo[1] = _mm256_or_si256(lo[1], _mm256_and_si256(move_bit<2>(qh), m10));
        hi[1] = _mm256_or_si256(hi[1], _mm256_and_si256(move_bit<3>(qh), m10));
        lo[2] = _mm256_or_si256(lo[2], _mm256_and_si256(move_bit<4>(qh), m10));
        hi[2] = _mm256_or_si256(hi[2], _mm256_and_si256(move_bit<5>(qh), m10));
        lo[3] = _mm256_or_si256(lo[3], _mm256_and_si256(move_bit<6>(qh), m10));
        hi[3] = _mm256_or_si256(hi[3], _mm256_and_si256(move_bit<7>(qh), m10));
      }
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) {
        const A8& at = a[t * astride + b];
        __m256i dot = _mm256_setzero_si256();
        for (int c = 0; c < 4; ++c)
          dot = _mm256_add_epi32(dot, _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo[c], bcast4(at.qs + 8 * c)),
                                                                         _mm256_maddubs_epi16(hi[c], bcast4(at.qs + 8 * c + 4))),
                                                        ones));
        // Applies to Q5_0 alone; in the other two types the min term below does the corresponding
        // work.
        if constexpr (kFive && !kMin) dot = _mm256_sub_epi32(dot, _mm256_set1_epi32(16 * at.sum));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), half_scales(g.d + r0, at.d), acc[t]);
        if constexpr (kMin)
          acc[t] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g.m + r0))),
                                   _mm256_set1_ps(at.d * static_cast<float>(at.sum)), acc[t]);
      }
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// Q3_K and Q2_K: sub-block S of every activation row against one group's
// codes, unpacked once (see q23_sub_sum).
template <class Group, int T, int... S>
KERNEL inline void q23_many_block(const Group& g, const blocks::Q8_K* a, int64_t astride, int64_t b, int r0,
                                  bool fetch, __m256i* tot, std::integer_sequence<int, S...>) {
  // Adds the sixteen sub-blocks of block b into tot, one vector per activation row. tot must be
  // zeroed by the caller. For Q3_K the totals still contain the offset of 4, and for Q2_K the min
  // part is left out; q23_many_mb settles both.
  constexpr bool kThree = std::is_same_v<Group, Q3KGroup>;
  (
      [&]() KERNEL {
        if (fetch) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Group) * S / 16, sizeof(Group) / 16);
        const __m256i m3 = _mm256_set1_epi8(3), m4 = _mm256_set1_epi8(4);
        const __m256i v = load256(g.q[S][r0]);
        __m256i h = _mm256_setzero_si256();
        if constexpr (kThree) h = load256(g.h[S / 2][r0]);
        // The t here is the quad within a byte, not the activation row of the loop further down.
        // For Q2_K the high argument is ignored.
        auto code = [&](int t, __m256i high) KERNEL {
          const __m256i low = _mm256_and_si256(t == 0 ? v : _mm256_srli_epi16(v, 2 * t), m3);
          return kThree ? _mm256_or_si256(low, _mm256_and_si256(high, m4)) : low;
        };
        const __m256i c0 = code(0, move_bit<4 * (S % 2) + 0, 2>(h)), c1 = code(1, move_bit<4 * (S % 2) + 1, 2>(h));
        const __m256i c2 = code(2, move_bit<4 * (S % 2) + 2, 2>(h)), c3 = code(3, move_bit<4 * (S % 2) + 3, 2>(h));
        // Both branches leave the scale in the two halves of each lane, so the madd in the row
        // loop is the same for both formats.
        __m256i sc;
        if constexpr (kThree) {
          sc = pair16<true>(g.sc[S] + r0);
        } else {
          const __m256i f = q2_field<false>(g.scm[S] + r0);
          sc = _mm256_or_si256(f, _mm256_slli_epi32(f, 16));
        }
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
          const int8_t* aq = a[t * astride + b].qs + 16 * S;
          const __m256i s01 = _mm256_add_epi16(_mm256_maddubs_epi16(c0, bcast4(aq)), _mm256_maddubs_epi16(c1, bcast4(aq + 4)));
          const __m256i s23 = _mm256_add_epi16(_mm256_maddubs_epi16(c2, bcast4(aq + 8)), _mm256_maddubs_epi16(c3, bcast4(aq + 12)));
          // The four pair sums fit 16 bits together because codes are at most 7: 4·2·7·128 = 7168.
          // One madd per sub-block and row is therefore enough.
          tot[t] = _mm256_add_epi32(tot[t], _mm256_madd_epi16(_mm256_add_epi16(s01, s23), sc));
        }
      }(),
      ...);
}

// Drives q23_many_block over the blocks and then handles what depends on the activation sums. Q3_K
// subtracts four times the scale-weighted sums, Q2_K subtracts the sums weighted by its mins and
// dmin.
template <class Group, int T>
KERNEL void q23_many_mb(const Group* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out,
                        int64_t ldo) {
  constexpr bool kThree = std::is_same_v<Group, Q3KGroup>;
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
#pragma GCC unroll 1
    for (int64_t b = 0; b < nb; ++b) {
      const Group& g = g0[b];
      __m256i tot[T];
      for (int t = 0; t < T; ++t) tot[t] = _mm256_setzero_si256();
      q23_many_block<Group, T>(g, a, astride, b, r0, r0 == 0, tot, std::make_integer_sequence<int, 16>{});
      // Per pair of sub-blocks: Q3_K's scales (for its offset 4), Q2_K's mins.
      __m256i w[8];
      // Depends on the weights only and so sits outside the row loop. The low half belongs to
      // sub-block 2p and the high half to 2p + 1, matching pair_set.
      for (int p = 0; p < 8; ++p) {
        if constexpr (kThree)
          w[p] = two16<true>(g.sc[2 * p] + r0, g.sc[2 * p + 1] + r0);
        else
          w[p] = _mm256_or_si256(q2_field<true>(g.scm[2 * p] + r0), _mm256_slli_epi32(q2_field<true>(g.scm[2 * p + 1] + r0), 16));
      }
      for (int t = 0; t < T; ++t) {
        const blocks::Q8_K& at = a[t * astride + b];
        __m256i s = _mm256_setzero_si256();
        for (int p = 0; p < 8; ++p)
          s = _mm256_add_epi32(s, _mm256_madd_epi16(w[p], pair_set(at.bsums[2 * p], at.bsums[2 * p + 1])));
        // Q3_K's correction shares the scale d and can be subtracted as an integer. Q2_K's mins
        // have a scale of their own, dmin, so they need a separate float step.
        if constexpr (kThree) {
          acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(tot[t], _mm256_slli_epi32(s, 2))),
                                   half_scales(g.d + r0, at.d), acc[t]);
        } else {
          acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[t]), half_scales(g.d + r0, at.d), acc[t]);
          acc[t] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(s), half_scales(g.dmin + r0, at.d), acc[t]);
        }
      }
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

#undef KERNEL
// many activation rows against one group with AVX-VNNI (u8·s8 sums of
// four in one instruction, as on AVX-512): the AVX-512 kernels' scheme, one
// 8-row half of the group per pass; see kernels.h.

#define VNNI __attribute__((target("avx2,fma,f16c,avxvnni")))

// Adds four u8·s8 products to each 32-bit lane with no 16-bit stage in between, so the saturation
// limits of the maddubs kernels do not apply. u must hold the unsigned codes and s the
// activations. KERNEL helpers can be inlined into these functions because the target set here
// contains theirs.
VNNI inline __m256i dpbusd(__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_avx_epi32(acc, u, s); }

// Q5_K: the fifth bits merged into both nibbles' codes (high ones shifted down).
template <int C>
VNNI inline void q5_codes(__m256i v, __m256i qh, __m256i& l, __m256i& h) {
  // Both outputs are codes 0 to 31 at bit 0. Unlike Q4_K's high nibbles, h is not left scaled by
  // 16, because the fifth bit would not fit above it in a byte.
  const __m256i m4 = _mm256_set1_epi8(0x0F), m10 = _mm256_set1_epi8(0x10);
  l = _mm256_or_si256(_mm256_and_si256(v, m4), _mm256_and_si256(move_bit<2 * C>(qh), m10));
  h = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), m4), _mm256_and_si256(move_bit<2 * C + 1>(qh), m10));
}

// AVX-VNNI form of q45k_many_mb with the same arguments and results. Low and high codes are summed
// in two separate 32-bit accumulators per row, joined once per sub-block and then multiplied by
// the scale.
template <class Group, int T>
VNNI void q45k_many(const Group* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out, int64_t ldo) {
  constexpr bool kFive = std::is_same_v<Group, Q5KGroup>;
  const __m256i m4 = _mm256_set1_epi8(0x0F), mf0 = _mm256_set1_epi8(static_cast<char>(0xF0));
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      const Group& g = g0[b];
      __m256i tot[T];
      for (int t = 0; t < T; ++t) tot[t] = _mm256_setzero_si256();
#pragma GCC unroll 1
      for (int s = 0; s < 8; ++s) {
        if (r0 == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Group) * s / 8, sizeof(Group) / 8);
        __m256i lo[T], hi[T];
        for (int t = 0; t < T; ++t) lo[t] = hi[t] = _mm256_setzero_si256();
        __m256i qh = _mm256_setzero_si256();
        if constexpr (kFive) qh = load256(g.qh[s][r0]);
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
          // Q4_K: high nibbles in place (16 × code), shifted back exactly after the sum.
          const __m256i v = load256(g.q[s][c][r0]);
          // Used by Q4_K; for Q5_K the switch below overwrites both values.
          __m256i l = _mm256_and_si256(v, m4), h = _mm256_and_si256(v, mf0);
          if constexpr (kFive) {
            switch (c) {
              case 0: q5_codes<0>(v, qh, l, h); break;
              case 1: q5_codes<1>(v, qh, l, h); break;
              case 2: q5_codes<2>(v, qh, l, h); break;
              default: q5_codes<3>(v, qh, l, h); break;
            }
          }
#pragma GCC unroll 4
          for (int t = 0; t < T; ++t) {
            const int8_t* aq = a[t * astride + b].qs + 32 * s + 8 * c;
            lo[t] = dpbusd(lo[t], l, bcast4(aq));
            hi[t] = dpbusd(hi[t], h, bcast4(aq + 4));
          }
        }
        // The scale is widened to 32 bits because the sub-block sum can pass 16 bits: 32·15·128 =
        // 61440. The madd trick of the maddubs kernels is not possible on such a sum.
        const __m256i sc = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.sc[s] + r0)));
        // Q4_K's high sum is a multiple of 16, so the arithmetic shift loses nothing and keeps the
        // sign. Code 11 in place is 176; times -5 it is -880, and shifted by 4 it is -55 =
        // 11·(-5).
        for (int t = 0; t < T; ++t)
          tot[t] = _mm256_add_epi32(
              tot[t], _mm256_mullo_epi32(_mm256_add_epi32(lo[t], kFive ? hi[t] : _mm256_srai_epi32(hi[t], 4)), sc));
      }
      __m256i mins[4];
      for (int p = 0; p < 4; ++p) mins[p] = two16<false>(g.mn[2 * p] + r0, g.mn[2 * p + 1] + r0);
      for (int t = 0; t < T; ++t) {
        const blocks::Q8_K& at = a[t * astride + b];
        __m256i msum = _mm256_setzero_si256();
        for (int p = 0; p < 4; ++p)
          msum = _mm256_add_epi32(
              msum, _mm256_madd_epi16(mins[p], pair_set(at.bsums[4 * p] + at.bsums[4 * p + 1],
                                                        at.bsums[4 * p + 2] + at.bsums[4 * p + 3])));
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[t]), half_scales(g.d + r0, at.d), acc[t]);
        acc[t] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(msum), half_scales(g.dmin + r0, at.d), acc[t]);
      }
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// AVX-VNNI form of q6k_many_mb. It has no correction loop after the sub-blocks, since the offset
// is already taken out when each sum is started.
template <int T>
VNNI void q6k_many(const Q6KGroup* g0, int64_t nb, const blocks::Q8_K* a, int64_t astride, float* out, int64_t ldo) {
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      const Q6KGroup& g = g0[b];
      __m256i tot[T];
      for (int t = 0; t < T; ++t) tot[t] = _mm256_setzero_si256();
#pragma GCC unroll 1
      for (int s = 0; s < 16; ++s) {
        if (r0 == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q6KGroup) * s / 16, sizeof(Q6KGroup) / 16);
        __m256i c[4];
        q6_codes(g.q[s], r0, c);
        const __m256i sc = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.sc[s] + r0)));
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
          const blocks::Q8_K& at = a[t * astride + b];
          const int8_t* aq = at.qs + 16 * s;
          // Codes are value + 32: the offset leaves through the sub-block sum.
          __m256i d0 = dpbusd(_mm256_set1_epi32(-32 * at.bsums[s]), c[0], bcast4(aq));
          // Two accumulators per row keep two dependency chains in flight. Only d0 starts with the
          // offset; it covers all four quads of the sub-block, so d1 must start at zero.
          __m256i d1 = dpbusd(_mm256_setzero_si256(), c[2], bcast4(aq + 8));
          d0 = dpbusd(d0, c[1], bcast4(aq + 4));
          d1 = dpbusd(d1, c[3], bcast4(aq + 12));
          // The offset is gone before the scale is applied, so tot holds the finished integer
          // value: with an activation sum of 10 the start value was -320, which cancels the 32 in
          // every code.
          tot[t] = _mm256_add_epi32(tot[t], _mm256_mullo_epi32(_mm256_add_epi32(d0, d1), sc));
        }
      }
      for (int t = 0; t < T; ++t)
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[t]), half_scales(g.d + r0, a[t * astride + b].d), acc[t]);
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// Q4_0 and Q8_0: unsigned codes (nibbles, value + 128), offset through the
// activation block's sum.
template <class Group, int T>
VNNI void q32_many(const Group* g0, int64_t nb, const A8* a, int64_t astride, float* out, int64_t ldo) {
  // Q8_0 needs no sign trick here: the stored bytes are already unsigned, as dpbusd requires, and
  // the sum cannot saturate.
  constexpr bool kNibbles = std::is_same_v<Group, Q40Group>;
  const __m256i m4 = _mm256_set1_epi8(0x0F), mf0 = _mm256_set1_epi8(static_cast<char>(0xF0));
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[T];
    for (int t = 0; t < T; ++t) acc[t] = _mm256_setzero_ps();
#pragma GCC unroll 1
    for (int64_t b = 0; b < nb; ++b) {
      const Group& g = g0[b];
      if (r0 == 0) prefetch_ahead(&g, sizeof(Group));
      __m256i codes[8];
      // For nibble codes two entries come from each loaded vector, the even one masked low and the
      // odd one left in place as 16 × code. The constant condition means that g.q[c] with c above
      // 3 is not evaluated for Q4_0.
      for (int c = 0; c < 8; ++c)
        codes[c] = kNibbles ? _mm256_and_si256(load256(g.q[c / 2][r0]), c % 2 ? mf0 : m4) : load256(g.q[c][r0]);
#pragma GCC unroll 4
      for (int t = 0; t < T; ++t) {
        const A8& at = a[t * astride + b];
        // The offset goes into dot and not into dot2, because dot2 is shifted right by 4 for
        // nibble codes and must hold nothing but multiples of 16.
        __m256i dot = _mm256_set1_epi32((kNibbles ? -8 : -128) * at.sum), dot2 = _mm256_setzero_si256();
        for (int c = 0; c < 8; c += 2) {
          // c is even, so both forms give byte 4c: for c = 6 the even vector meets activations
          // 24-27 and the odd one 28-31.
          const int lo = kNibbles ? 8 * (c / 2) : 4 * c;
          dot = dpbusd(dot, codes[c], bcast4(at.qs + lo));
          dot2 = dpbusd(dot2, codes[c + 1], bcast4(at.qs + lo + 4));
        }
        dot = _mm256_add_epi32(dot, kNibbles ? _mm256_srai_epi32(dot2, 4) : dot2);
        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), half_scales(g.d + r0, at.d), acc[t]);
      }
    }
    for (int t = 0; t < T; ++t) _mm256_storeu_ps(out + t * ldo + r0, acc[t]);
  }
}

// Single activation row, two groups side by side: the decode kernels above
// with VNNI in place of maddubs (in memory, one thread: Q4_K +8 %, Q6_K +7 %).
template <int R>
VNNI void q4k_pairs(const Q4KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  // R groups share one activation row, as in dot_q45k_x16, but sums are 32-bit from the start.
  // High nibbles stay in place and their sum is shifted back by 4 before the scale is applied.
  const __m256i m4 = _mm256_set1_epi8(0x0F), mf0 = _mm256_set1_epi8(static_cast<char>(0xF0));
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      __m256i tot[R];
      for (int r = 0; r < R; ++r) tot[r] = _mm256_setzero_si256();
#pragma GCC unroll 1
      for (int s = 0; s < 8; ++s)
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) {
          const Q4KGroup& g = G[r][b];
          if (r0 == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q4KGroup) * s / 8, sizeof(Q4KGroup) / 8);
          const int8_t* aq = a[b].qs + 32 * s;
          __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
          for (int c = 0; c < 4; ++c) {
            const __m256i v = load256(g.q[s][c][r0]);
            lo = dpbusd(lo, _mm256_and_si256(v, m4), bcast4(aq + 8 * c));
            hi = dpbusd(hi, _mm256_and_si256(v, mf0), bcast4(aq + 8 * c + 4));
          }
          const __m256i sc = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.sc[s] + r0)));
          // The two sums are joined before the multiplication so that the scale costs one 32-bit
          // multiply per group and sub-block.
          tot[r] = _mm256_add_epi32(tot[r], _mm256_mullo_epi32(_mm256_add_epi32(lo, _mm256_srai_epi32(hi, 4)), sc));
        }
      for (int r = 0; r < R; ++r) {
        const Q4KGroup& g = G[r][b];
        __m256i msum = _mm256_setzero_si256();
        // Two 16-element sums are added for each 32-element sub-block, and two sub-blocks are
        // handled per madd, exactly as in the maddubs version.
        for (int p = 0; p < 4; ++p)
          msum = _mm256_add_epi32(msum, _mm256_madd_epi16(two16<false>(g.mn[2 * p] + r0, g.mn[2 * p + 1] + r0),
                                                          pair_set(a[b].bsums[4 * p] + a[b].bsums[4 * p + 1],
                                                                   a[b].bsums[4 * p + 2] + a[b].bsums[4 * p + 3])));
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[r]), half_scales(g.d + r0, a[b].d), acc[r]);
        acc[r] = _mm256_fnmadd_ps(_mm256_cvtepi32_ps(msum), half_scales(g.dmin + r0, a[b].d), acc[r]);
      }
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Single-row counterpart of q6k_many: the loop runs over R weight groups instead of activation
// rows, so codes are unpacked for each group and the activation pointers are shared.
template <int R>
VNNI void q6k_pairs(const Q6KGroup* const* G, int64_t nb, const blocks::Q8_K* a, float* const* out) {
  for (int r0 = 0; r0 < 16; r0 += 8) {
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
      __m256i tot[R];
      for (int r = 0; r < R; ++r) tot[r] = _mm256_setzero_si256();
#pragma GCC unroll 1
      for (int s = 0; s < 16; ++s)
#pragma GCC unroll 2
        for (int r = 0; r < R; ++r) {
          const Q6KGroup& g = G[r][b];
          if (r0 == 0) prefetch_ahead(reinterpret_cast<const char*>(&g) + sizeof(Q6KGroup) * s / 16, sizeof(Q6KGroup) / 16);
          __m256i c[4];
          q6_codes(g.q[s], r0, c);
          const int8_t* aq = a[b].qs + 16 * s;
          // Starts at minus 32 times the activation sum of this sub-block, which removes the code
          // offset while summing. d1 carries no offset.
          __m256i d0 = dpbusd(_mm256_set1_epi32(-32 * a[b].bsums[s]), c[0], bcast4(aq));
          __m256i d1 = dpbusd(_mm256_setzero_si256(), c[2], bcast4(aq + 8));
          d0 = dpbusd(d0, c[1], bcast4(aq + 4));
          d1 = dpbusd(d1, c[3], bcast4(aq + 12));
          const __m256i sc = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.sc[s] + r0)));
          tot[r] = _mm256_add_epi32(tot[r], _mm256_mullo_epi32(_mm256_add_epi32(d0, d1), sc));
        }
      for (int r = 0; r < R; ++r)
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(tot[r]), half_scales(G[r][b].d + r0, a[b].d), acc[r]);
    }
    for (int r = 0; r < R; ++r) _mm256_storeu_ps(out[r] + r0, acc[r]);
  }
}

// Adapter for x16_many_entry, which takes a class template over one int. Fixing Group in the outer
// struct leaves the inner K with just the row count, and run points to the matching kernel
// instance.
template <class Group>
struct Q45Many {
  template <int T>
  struct K {
    static constexpr auto run = &q45k_many<Group, T>;
  };
};
// Q6_K has a single group type, so the row count is the only parameter and no nested template is
// needed.
template <int T>
struct Q6KMany {
  static constexpr auto run = &q6k_many<T>;
};
template <class Group>
struct Q32Many {
  template <int T>
  struct K {
    static constexpr auto run = &q32_many<Group, T>;
  };
};
// The Mb adapters from here on do the same for the maddubs kernels. They are usable without
// AVX-VNNI.
template <class Group>
struct Q45ManyMb {
  template <int T>
  struct K {
    static constexpr auto run = &q45k_many_mb<Group, T>;
  };
};
template <int T>
struct Q6KManyMb {
  static constexpr auto run = &q6k_many_mb<T>;
};
template <class Group>
struct LegacyManyMb {
  template <int T>
  struct K {
    static constexpr auto run = &legacy_many_mb<Group, T>;
  };
};
template <class Group>
struct Q23ManyMb {
  template <int T>
  struct K {
    static constexpr auto run = &q23_many_mb<Group, T>;
  };
};
template <class Group>
struct Q32ManyMb {
  template <int T>
  struct K {
    static constexpr auto run = &q32_many_mb<Group, T>;
  };
};
#undef VNNI

}  // namespace avx2

// The type test comes first, so unsupported types return false without entering AVX2 code. False
// means that nothing was written and the caller has to expand the block another way.
bool x16_block_to_panel_avx2(DType t, const std::byte* group, float* p, int64_t ldp) {
  return x16_panels_avx2(t) && avx2::x16_to_panel(t, group, p, ldp);
}

// Q8_K is excluded because it serves as the activation format of the K kernels and has no case in
// x16_to_panel. The answer should stay in step with that switch when a type is added.
bool x16_panels_avx2(DType t) { return is_quantized(t) && t != DType::Q8_K; }

// Starts at element e0 of the group and expands n elements. The offset treats x16_group_bytes as
// the bytes of one element across the 16 rows. Any type other than F32 and F16 is decoded as BF16,
// so the caller must pass one of these three.
void x16_floats_to_panel_avx2(DType t, const std::byte* group, int64_t e0, int64_t n, float* p, int64_t ldp) {
  const std::byte* g = group + e0 * static_cast<int64_t>(x16_group_bytes(t));
  if (t == DType::F32) avx2::floats_to_panel<DType::F32>(g, n, p, ldp);
  else if (t == DType::F16) avx2::floats_to_panel<DType::F16>(g, n, p, ldp);
  else avx2::floats_to_panel<DType::BF16>(g, n, p, ldp);
}

DotRowsFn dot_rows_avx2(DType t) { return avx2::table(t); }

// Picks the kernel for many activation rows against one group, or nullptr if there is none for the
// type. vnni may be true only on a CPU with AVX-VNNI, as the kernels chosen then use its
// instructions.
DotX16ManyFn dot_x16_many_avx2(DType t, bool vnni) {
  // Four rows a call: more do not fit the sixteen registers. These types
  // take maddubs either way, as their decode kernels do.
  switch (t) {
    case DType::Q4_1: return &x16_many_entry<Q41Group, A8, avx2::LegacyManyMb<Q41Group>::K, 4>;
    case DType::Q5_0: return &x16_many_entry<Q50Group, A8, avx2::LegacyManyMb<Q50Group>::K, 4>;
    case DType::Q5_1: return &x16_many_entry<Q51Group, A8, avx2::LegacyManyMb<Q51Group>::K, 4>;
    case DType::Q3_K: return &x16_many_entry<Q3KGroup, blocks::Q8_K, avx2::Q23ManyMb<Q3KGroup>::K, 4>;
    case DType::Q2_K: return &x16_many_entry<Q2KGroup, blocks::Q8_K, avx2::Q23ManyMb<Q2KGroup>::K, 4>;
    default: break;
  }
  // These five formats have two versions with the same signature; float types and Q8_K end in
  // nullptr on either path.
  if (!vnni) {
    switch (t) {
      case DType::Q4_K: return &x16_many_entry<Q4KGroup, blocks::Q8_K, avx2::Q45ManyMb<Q4KGroup>::K, 4>;
      case DType::Q5_K: return &x16_many_entry<Q5KGroup, blocks::Q8_K, avx2::Q45ManyMb<Q5KGroup>::K, 4>;
      case DType::Q6_K: return &x16_many_entry<Q6KGroup, blocks::Q8_K, avx2::Q6KManyMb, 4>;
      case DType::Q4_0: return &x16_many_entry<Q40Group, A8, avx2::Q32ManyMb<Q40Group>::K, 4>;
      case DType::Q8_0: return &x16_many_entry<Q80Group, A8, avx2::Q32ManyMb<Q80Group>::K, 4>;
      default: return nullptr;
    }
  }
  switch (t) {
    case DType::Q4_K: return &x16_many_entry<Q4KGroup, blocks::Q8_K, avx2::Q45Many<Q4KGroup>::K, 4>;
    case DType::Q5_K: return &x16_many_entry<Q5KGroup, blocks::Q8_K, avx2::Q45Many<Q5KGroup>::K, 4>;
    case DType::Q6_K: return &x16_many_entry<Q6KGroup, blocks::Q8_K, avx2::Q6KMany, 4>;
    case DType::Q4_0: return &x16_many_entry<Q40Group, A8, avx2::Q32Many<Q40Group>::K, 4>;
    case DType::Q8_0: return &x16_many_entry<Q80Group, A8, avx2::Q32Many<Q80Group>::K, 4>;
    default: return nullptr;
  }
}

// Picks the kernel for a single activation row, given as one instance for one group and one for
// two groups side by side. The vnni flag changes the choice for Q4_K and Q6_K and is ignored for
// the rest. nullptr means no kernel for the type.
DotX16Fn dot_x16_avx2(DType t, bool vnni) {
  switch (t) {
    case DType::Q4_K:
      if (vnni) return &x16_entry<Q4KGroup, blocks::Q8_K, avx2::q4k_pairs<1>, avx2::q4k_pairs<2>>;
      return &x16_entry<Q4KGroup, blocks::Q8_K, avx2::dot_q45k_x16<Q4KGroup, 1>,
                                 avx2::dot_q45k_x16<Q4KGroup, 2>>;
    case DType::Q5_K: return &x16_entry<Q5KGroup, blocks::Q8_K, avx2::dot_q45k_x16<Q5KGroup, 1>,
                                 avx2::dot_q45k_x16<Q5KGroup, 2>>;
    case DType::Q6_K:
      if (vnni) return &x16_entry<Q6KGroup, blocks::Q8_K, avx2::q6k_pairs<1>, avx2::q6k_pairs<2>>;
      return &x16_entry<Q6KGroup, blocks::Q8_K, avx2::dot_q6k_x16<1>, avx2::dot_q6k_x16<2>>;
    case DType::Q4_0: return &x16_entry<Q40Group, A8, avx2::dot_q40_x16<1>, avx2::dot_q40_x16<2>>;
    case DType::Q8_0: return &x16_entry<Q80Group, A8, avx2::dot_q80_x16<1>, avx2::dot_q80_x16<2>>;
    case DType::Q3_K: return &x16_entry<Q3KGroup, blocks::Q8_K, avx2::dot_q3k_x16<1>, avx2::dot_q3k_x16<2>>;
    case DType::Q2_K: return &x16_entry<Q2KGroup, blocks::Q8_K, avx2::dot_q2k_x16<1>, avx2::dot_q2k_x16<2>>;
    case DType::Q4_1: return &x16_entry<Q41Group, A8, avx2::dot_legacy_x16<Q41Group, 1>,
                                 avx2::dot_legacy_x16<Q41Group, 2>>;
    case DType::Q5_0: return &x16_entry<Q50Group, A8, avx2::dot_legacy_x16<Q50Group, 1>,
                                 avx2::dot_legacy_x16<Q50Group, 2>>;
    case DType::Q5_1: return &x16_entry<Q51Group, A8, avx2::dot_legacy_x16<Q51Group, 1>,
                                 avx2::dot_legacy_x16<Q51Group, 2>>;
    // Float weights work on raw bytes and unquantised float activations, so the element type of
    // the activations changes here along with the kernel.
    case DType::F32: return &x16_entry<std::byte, float, avx2::dot_float_x16<DType::F32, 1>,
                                 avx2::dot_float_x16<DType::F32, 2>>;
    case DType::F16: return &x16_entry<std::byte, float, avx2::dot_float_x16<DType::F16, 1>,
                                 avx2::dot_float_x16<DType::F16, 2>>;
    case DType::BF16: return &x16_entry<std::byte, float, avx2::dot_float_x16<DType::BF16, 1>,
                                 avx2::dot_float_x16<DType::BF16, 2>>;
    default: return nullptr;
  }
}

// Covers mr rows by 32 columns with passes of up to six rows by 16 columns. mr = 14 is done as 6,
// 6 and 2 rows, each for both halves of the panel. Rows are addressed by a + i within the packed
// block, so mr must not exceed its row count kMR.
bool micro_avx2(int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
                const Fetch& first_fetch) {
  using avx2::micro;
  Fetch fetch = first_fetch;  // all of it in the first pass
  for (int64_t i = 0; i < mr; i += 6)
    for (int half = 0; half < 2; ++half, fetch = {}) {
      const float* ph = half == 0 ? p.lo : p.hi;
      // The second half writes 16 floats further along the same result rows, while its weights
      // come from a separate pointer, so the two panel halves need not be adjacent in memory.
      float* ch = c + i * ldc + 16 * half;
      // Turns the run-time row count into the template argument that micro needs for its register
      // use; the default case is the one-row remainder.
      switch (std::min<int64_t>(6, mr - i)) {
        case 6: micro<6>(kc, a + i, ph, p.ld, ch, ldc, accumulate, fetch); break;
        case 5: micro<5>(kc, a + i, ph, p.ld, ch, ldc, accumulate, fetch); break;
        case 4: micro<4>(kc, a + i, ph, p.ld, ch, ldc, accumulate, fetch); break;
        case 3: micro<3>(kc, a + i, ph, p.ld, ch, ldc, accumulate, fetch); break;
        case 2: micro<2>(kc, a + i, ph, p.ld, ch, ldc, accumulate, fetch); break;
        default: micro<1>(kc, a + i, ph, p.ld, ch, ldc, accumulate, fetch); break;
      }
    }
  return true;
}

}  // namespace tensor::kern
