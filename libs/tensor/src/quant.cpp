/*
 * Expands stored rows to floats and packs float rows into the types that have a quantizer. The
 * first call of dequantize_row picks one of three builds for the CPU and keeps it; all share the
 * switch in dequantize_any, but the AVX-512 build handles Q4_0 and Q8_0 with its own loops.
 * quantize_row checks type and length, then runs the matching packer. Block formats are processed
 * in whole blocks of QK or QK_K values, and each unpacker has to agree bit for bit with the layout
 * of its packer where there is one.
 */
#include "tensor/quant.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tensor {
namespace blocks {

// Unpacks sixteen 6-bit scales from 12 bytes. Bytes 0 to 7 hold the low four bits, scales 0 to 7
// in the low nibbles and 8 to 15 in the high ones; bytes 8 to 11 hold the top two bits, with j % 4
// choosing the byte and j / 4 the bit pair. Scale 9 takes the high nibble of s[1] and bits 4 and 5
// of s[9]. Subtracting 32 gives -32 to 31.
void q3k_scales(const uint8_t* s, int8_t out[16]) {
  for (int j = 0; j < 16; ++j) {
    const int low = j < 8 ? (s[j] & 0xF) : (s[j - 8] >> 4);
    const int high = (s[8 + j % 4] >> (2 * (j / 4))) & 3;
    out[j] = static_cast<int8_t>((low | (high << 4)) - 32);
  }
}

}  // namespace blocks

namespace {
using namespace blocks;

// Byte j holds element j in its low nibble and element j + 16 in its high one. Codes are offset by
// 8, so 0 decodes to -8d and 15 to 7d.
void deq_q4_0(const Q4_0* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const float d = f16_to_f32(x[i].d);
    for (int j = 0; j < QK / 2; ++j) {
      y[j] = static_cast<float>((x[i].qs[j] & 0xF) - 8) * d;
      y[j + QK / 2] = static_cast<float>((x[i].qs[j] >> 4) - 8) * d;
    }
  }
}

// Same nibble layout as Q4_0, but codes are unsigned steps above the block minimum: 0 gives m and
// 15 gives 15d + m.
void deq_q4_1(const Q4_1* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const float d = f16_to_f32(x[i].d), m = f16_to_f32(x[i].m);
    for (int j = 0; j < QK / 2; ++j) {
      y[j] = static_cast<float>(x[i].qs[j] & 0xF) * d + m;
      y[j + QK / 2] = static_cast<float>(x[i].qs[j] >> 4) * d + m;
    }
  }
}

// The low four bits are laid out as in the 4-bit formats, and the fifth bits sit together in one
// 32-bit word, bit j for element j. Element 20 joins the high nibble of qs[4] with bit 20 of qh.
// The memcpy reads the word without relying on its alignment.
template <class B>
int q5_value(const B& b, int j) {  // 5-bit value of element j (0..31)
  uint32_t qh;
  std::memcpy(&qh, b.qh, 4);
  const int low = j < 16 ? (b.qs[j] & 0xF) : (b.qs[j - 16] >> 4);
  return low | static_cast<int>(((qh >> j) & 1) << 4);
}

void deq_q5_0(const Q5_0* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const float d = f16_to_f32(x[i].d);
    // Codes 0 to 31 become -16 to 15 before scaling.
    for (int j = 0; j < QK; ++j) y[j] = static_cast<float>(q5_value(x[i], j) - 16) * d;
  }
}

void deq_q5_1(const Q5_1* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const float d = f16_to_f32(x[i].d), m = f16_to_f32(x[i].m);
    for (int j = 0; j < QK; ++j) y[j] = static_cast<float>(q5_value(x[i], j)) * d + m;
  }
}

void deq_q8_0(const Q8_0* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const float d = f16_to_f32(x[i].d);
    for (int j = 0; j < QK; ++j) y[j] = static_cast<float>(x[i].qs[j]) * d;
  }
}

// A block is sixteen runs of 16 values. Each run has one byte in scales: the low nibble multiplies
// d to give the step, the high nibble multiplies dmin to give the amount subtracted.
void deq_q2_k(const Q2_K* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(x[i].d), dmin = f16_to_f32(x[i].dmin);
    const uint8_t* q = x[i].qs;
    int is = 0;
    for (int half = 0; half < 2; ++half, q += 32) {
      // One byte carries four values that lie 32 apart, so each shift step walks the same 32 bytes
      // again. Value 70 of a block is in the first half at shift 4, byte q[6], and uses scales[4].
      for (int shift = 0; shift < 8; shift += 2) {
        for (int part = 0; part < 2; ++part) {
          const uint8_t sc = x[i].scales[is++];
          const float dl = d * static_cast<float>(sc & 0xF), ml = dmin * static_cast<float>(sc >> 4);
          for (int l = 0; l < 16; ++l) *y++ = dl * static_cast<float>((q[l + 16 * part] >> shift) & 3) - ml;
        }
      }
    }
  }
}

void deq_q3_k(const Q3_K* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(x[i].d);
    int8_t sc[16];
    q3k_scales(x[i].scales, sc);
    const uint8_t* q = x[i].qs;
    // m selects the bit in hmask for the current 32 values. It moves on through both halves
    // without a reset, because the same 32 mask bytes serve all 256 values: value 130 uses
    // hmask[2] with m = 16.
    uint8_t m = 1;
    int is = 0;
    for (int half = 0; half < 2; ++half, q += 32) {
      for (int shift = 0; shift < 8; shift += 2, m <<= 1) {
        for (int part = 0; part < 2; ++part) {
          const float dl = d * static_cast<float>(sc[is++]);
          for (int l = 0; l < 16; ++l) {
            const int k = l + 16 * part;
            // A clear mask bit subtracts 4, so the range is -4 to 3. Low bits 1 give -3 with the
            // bit clear and 1 with it set.
            const int v = ((q[k] >> shift) & 3) - ((x[i].hmask[k] & m) ? 0 : 4);
            *y++ = dl * static_cast<float>(v);
          }
        }
      }
    }
  }
}

// A block has eight runs of 32 values, each with its own scale and minimum. Every 32 bytes serve
// two runs, run j in the low nibbles and run j + 1 in the high ones.
void deq_q4_k(const Q4_K* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(x[i].d), dmin = f16_to_f32(x[i].dmin);
    const uint8_t* q = x[i].qs;
    for (int j = 0; j < 8; j += 2, q += 32) {
      uint8_t sc, m;
      // sc and m are overwritten by the second call, so d1 and m1 have to be worked out before it.
      k4_scale_min(j, x[i].scales, sc, m);
      const float d1 = d * sc, m1 = dmin * m;
      k4_scale_min(j + 1, x[i].scales, sc, m);
      const float d2 = d * sc, m2 = dmin * m;
      for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0xF) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    }
  }
}

void deq_q5_k(const Q5_K* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(x[i].d), dmin = f16_to_f32(x[i].dmin);
    const uint8_t* ql = x[i].qs;
    // The fifth bits of run j are bit j of the 32 bytes in qh. u1 and u2 mark the bits of the even
    // and odd run and move up two places per pair: 1 and 2, then 4 and 8, up to 64 and 128.
    uint8_t u1 = 1, u2 = 2;
    for (int j = 0; j < 8; j += 2, ql += 32, u1 <<= 2, u2 <<= 2) {
      uint8_t sc, m;
      k4_scale_min(j, x[i].scales, sc, m);
      const float d1 = d * sc, m1 = dmin * m;
      k4_scale_min(j + 1, x[i].scales, sc, m);
      const float d2 = d * sc, m2 = dmin * m;
      // Low bits 3 with the qh bit set make the code 19.
      for (int l = 0; l < 32; ++l)
        *y++ = d1 * static_cast<float>((ql[l] & 0xF) + ((x[i].qh[l] & u1) ? 16 : 0)) - m1;
      for (int l = 0; l < 32; ++l)
        *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((x[i].qh[l] & u2) ? 16 : 0)) - m2;
    }
  }
}

void deq_q6_k(const Q6_K* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i) {
    const float d = f16_to_f32(x[i].d);
    const uint8_t* ql = x[i].ql;
    const uint8_t* qh = x[i].qh;
    const int8_t* sc = x[i].scales;
    // Each half of a block covers 128 values with 64 bytes of low bits, 32 bytes of high bits and
    // 8 scales, so the four pointers must advance together.
    for (int n = 0; n < 2; ++n, y += 128, ql += 64, qh += 32, sc += 8) {
      for (int l = 0; l < 32; ++l) {
        // Four values 32 apart share the byte qh[l], two bits each, and every 16 values have their
        // own scale. For l = 20, is = 1, so y[84] uses sc[5], which matches 84 / 16 = 5.
        const int is = l / 16;
        const int q1 = ((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
        const int q2 = ((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
        const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        // Scale and code are multiplied as integers, which is exact, before the conversion to
        // float.
        y[l] = d * static_cast<float>(sc[is] * q1);
        y[l + 32] = d * static_cast<float>(sc[is + 2] * q2);
        y[l + 64] = d * static_cast<float>(sc[is + 4] * q3);
        y[l + 96] = d * static_cast<float>(sc[is + 6] * q4);
      }
    }
  }
}

void deq_q8_k(const Q8_K* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i)
    for (int j = 0; j < QK_K; ++j) *y++ = x[i].d * static_cast<float>(x[i].qs[j]);
}

// quantizers; the Q*_0/Q*_1 ones follow the GGUF reference rounding exactly.

// The element of largest magnitude, with its sign (first one on ties).
float signed_absmax(const float* x, int n) {
  float amax = 0.0f, max = 0.0f;
  for (int j = 0; j < n; ++j) {
    // NaN fails this comparison and is passed over; a block of zeros leaves max at 0.
    if (amax < std::fabs(x[j])) {
      amax = std::fabs(x[j]);
      max = x[j];
    }
  }
  return max;
}

void q_q4_0(const float* x, Q4_0* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK) {
    // Dividing by -8 sends the largest element to code 0, the end of the range that reaches a full
    // 8 steps. With a largest value of 4, d is -0.5 and 4 gets code 0, which decodes to -8 * -0.5
    // = 4.
    const float d = signed_absmax(x, QK) / -8;
    // In a block of zeros id is 0, so every code is 8 and decodes back to 0.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = f32_to_f16(d);
    for (int j = 0; j < QK / 2; ++j) {
      // Adding 8.5 applies the offset of 8 and rounds by truncation. The value opposite the
      // largest can reach 16, so it is capped: with d = -0.5, -4 gets 15 and decodes to -3.5.
      const uint8_t a = std::min<uint8_t>(15, static_cast<uint8_t>(static_cast<int8_t>(x[j] * id + 8.5f)));
      const uint8_t b = std::min<uint8_t>(15, static_cast<uint8_t>(static_cast<int8_t>(x[j + 16] * id + 8.5f)));
      y[i].qs[j] = static_cast<uint8_t>(a | (b << 4));
    }
  }
}

void q_q4_1(const float* x, Q4_1* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK) {
    float mn = std::numeric_limits<float>::max(), mx = -std::numeric_limits<float>::max();
    for (int j = 0; j < QK; ++j) {
      if (x[j] < mn) mn = x[j];
      if (x[j] > mx) mx = x[j];
    }
    // The span from minimum to maximum is cut into 15 steps. For -1 to 2, d is 0.2 and 0 gets code
    // 5, which decodes to 5 * 0.2 - 1 = 0. A constant block has d = 0, so all codes are 0 and
    // decode to m.
    const float d = (mx - mn) / 15;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = f32_to_f16(d);
    y[i].m = f32_to_f16(mn);
    for (int j = 0; j < QK / 2; ++j) {
      const uint8_t a = std::min<uint8_t>(15, static_cast<uint8_t>(static_cast<int8_t>((x[j] - mn) * id + 0.5f)));
      const uint8_t b =
          std::min<uint8_t>(15, static_cast<uint8_t>(static_cast<int8_t>((x[j + 16] - mn) * id + 0.5f)));
      y[i].qs[j] = static_cast<uint8_t>(a | (b << 4));
    }
  }
}

// The inverse of q5_value, so the two must change together. Value 21 at j = 3 puts 5 in the low
// nibble of qs[3] and sets bit 3 of qh.
template <class B>
void pack_q5(B& b, const uint8_t* v) {  // v: 32 five-bit values
  uint32_t qh = 0;
  for (int j = 0; j < QK / 2; ++j) {
    b.qs[j] = static_cast<uint8_t>((v[j] & 0xF) | ((v[j + 16] & 0xF) << 4));
    qh |= static_cast<uint32_t>((v[j] >> 4) & 1) << j;
    qh |= static_cast<uint32_t>((v[j + 16] >> 4) & 1) << (j + 16);
  }
  std::memcpy(b.qh, &qh, 4);
}

void q_q5_0(const float* x, Q5_0* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK) {
    // As in q_q4_0 with twice the levels: the largest element gets code 0, and a value equally
    // large on the other side would get 32 and is capped at 31.
    const float d = signed_absmax(x, QK) / -16;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = f32_to_f16(d);
    uint8_t v[QK];
    for (int j = 0; j < QK; ++j)
      v[j] = std::min<uint8_t>(31, static_cast<uint8_t>(static_cast<int8_t>(x[j] * id + 16.5f)));
    pack_q5(y[i], v);
  }
}

void q_q5_1(const float* x, Q5_1* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK) {
    float mn = std::numeric_limits<float>::max(), mx = -std::numeric_limits<float>::max();
    for (int j = 0; j < QK; ++j) {
      if (x[j] < mn) mn = x[j];
      if (x[j] > mx) mx = x[j];
    }
    const float d = (mx - mn) / 31;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = f32_to_f16(d);
    y[i].m = f32_to_f16(mn);
    uint8_t v[QK];
    // The quotient peaks at about 31 for the maximum, and adding 0.5 still truncates to 31, so
    // this needs no cap.
    for (int j = 0; j < QK; ++j) v[j] = static_cast<uint8_t>((x[j] - mn) * id + 0.5f);
    pack_q5(y[i], v);
  }
}

void q_q8_0(const float* x, Q8_0* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK) {
    float amax = 0.0f;
    for (int j = 0; j < QK; ++j) amax = std::max(amax, std::fabs(x[j]));
    // The largest magnitude maps to 127 or -127, so zero stays exact and -128 is not used. With
    // amax = 2.54, d is 0.02 and 1.0 becomes 50.
    const float d = amax / 127;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = f32_to_f16(d);
    for (int j = 0; j < QK; ++j) y[i].qs[j] = static_cast<int8_t>(std::round(x[j] * id));
  }
}

// Unlike q_q8_0, this keeps d as a full float and rounds with nearbyint, which sends ties to even
// in the default rounding mode: 2.5 becomes 2, where std::round gives 3.
void q_q8_k(const float* x, Q8_K* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, x += QK_K) {
    float amax = 0.0f;
    for (int j = 0; j < QK_K; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d = amax / 127;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y[i].d = d;
    for (int j = 0; j < QK_K; ++j) y[i].qs[j] = static_cast<int8_t>(std::nearbyint(x[j] * id));
    // Stores the sum of every 16 codes next to them. The sum is at most 16 * 127 = 2032 in
    // magnitude, so it fits int16_t; changing qs later would require new sums.
    for (int g = 0; g < QK_K / 16; ++g) {
      int s = 0;
      for (int l = 0; l < 16; ++l) s += y[i].qs[g * 16 + l];
      y[i].bsums[g] = static_cast<int16_t>(s);
    }
  }
}

// Rounds to the nearest integer and clamps to the range of T, with NaN becoming 0. For uint8_t,
// 300 gives 255, -3 gives 0 and 2.5 gives 2 in the default rounding mode.
template <class T>
T saturate(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::nearbyint(static_cast<double>(v));
  if (r <= static_cast<double>(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  // The maximum of int64_t turns into 2^63 as a double, one above the real limit. Testing with >=
  // catches that value too, so the cast below only sees numbers that fit.
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

namespace {

// The body of dequantize_row; instantiated once per instruction-set level
// below, so the block loops are vectorised for each (the many-row products
// expand every weight through here). Chosen by hand rather than with
// target_clones, whose load-time resolver runs before a sanitizer runtime.
__attribute__((always_inline)) inline void dequantize_any(DType type, const void* src, float* dst, int64_t n) {
  // For block types n has to be a multiple of the block size, since the division drops a partial
  // block.
  const int64_t nb = n / block_size(type);
  switch (type) {
    case DType::F32: std::memcpy(dst, src, static_cast<size_t>(n) * 4); break;
    case DType::F16: {
      auto* s = static_cast<const uint16_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = f16_to_f32(s[i]);
      break;
    }
    case DType::BF16: {
      auto* s = static_cast<const uint16_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = bf16_to_f32(s[i]);
      break;
    }
    case DType::F64: {
      auto* s = static_cast<const double*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
      break;
    }
    // A float holds 24 significant bits, so larger integers may be rounded here, as in the 32-bit
    // cases below.
    case DType::I64: {
      auto* s = static_cast<const int64_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
      break;
    }
    case DType::I32: {
      auto* s = static_cast<const int32_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
      break;
    }
    case DType::U32: {
      auto* s = static_cast<const uint32_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
      break;
    }
    case DType::U8: {
      auto* s = static_cast<const uint8_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(s[i]);
      break;
    }
    case DType::F8_E4M3: {
      auto* s = static_cast<const uint8_t*>(src);
      for (int64_t i = 0; i < n; ++i) dst[i] = f8e4m3_to_f32(s[i]);
      break;
    }
    case DType::Q4_0: deq_q4_0(static_cast<const Q4_0*>(src), dst, nb); break;
    case DType::Q4_1: deq_q4_1(static_cast<const Q4_1*>(src), dst, nb); break;
    case DType::Q5_0: deq_q5_0(static_cast<const Q5_0*>(src), dst, nb); break;
    case DType::Q5_1: deq_q5_1(static_cast<const Q5_1*>(src), dst, nb); break;
    case DType::Q8_0: deq_q8_0(static_cast<const Q8_0*>(src), dst, nb); break;
    case DType::Q2_K: deq_q2_k(static_cast<const Q2_K*>(src), dst, nb); break;
    case DType::Q3_K: deq_q3_k(static_cast<const Q3_K*>(src), dst, nb); break;
    case DType::Q4_K: deq_q4_k(static_cast<const Q4_K*>(src), dst, nb); break;
    case DType::Q5_K: deq_q5_k(static_cast<const Q5_K*>(src), dst, nb); break;
    case DType::Q6_K: deq_q6_k(static_cast<const Q6_K*>(src), dst, nb); break;
    case DType::Q8_K: deq_q8_k(static_cast<const Q8_K*>(src), dst, nb); break;
  }
}

// Lets the functions marked with it use these instructions while the rest is built for the
// baseline CPU. They may run only after the CPU test in dequantize_row.
#define AVX512_DEQ __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

// Q4_0 and Q8_0 by hand: the compiler's vector code for their loops ran at
// about one value per cycle, and many-row products with row-major weights
// spent more time here than in their tile products. Same values as the
// plain loops: one exact conversion and one rounding each.
AVX512_DEQ void deq_q4_0_avx512(const Q4_0* x, float* y, int64_t nb) {
  const __m128i m4 = _mm_set1_epi8(0x0F);
  const __m512i eight = _mm512_set1_epi32(8);
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const __m512 d = _mm512_set1_ps(_cvtsh_ss(x[i].d));
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].qs));
    const __m512i lo = _mm512_cvtepu8_epi32(_mm_and_si128(q, m4));
    // There is no shift for single bytes, so 16-bit lanes are shifted and the mask removes the
    // bits that crossed over from the neighbour: 0xA5C3 becomes 0x0A5C, then 0x0A0C.
    const __m512i hi = _mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(q, 4), m4));
    _mm512_storeu_ps(y, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(lo, eight)), d));
    _mm512_storeu_ps(y + QK / 2, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(hi, eight)), d));
  }
}

AVX512_DEQ void deq_q8_0_avx512(const Q8_0* x, float* y, int64_t nb) {
  for (int64_t i = 0; i < nb; ++i, y += QK) {
    const __m512 d = _mm512_set1_ps(_cvtsh_ss(x[i].d));
    for (int h = 0; h < 2; ++h) {
      // Sixteen signed bytes widen to 32 bits and fill one 512-bit register, so a block takes two
      // rounds.
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x[i].qs + 16 * h));
      _mm512_storeu_ps(y + 16 * h, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), d));
    }
  }
}

// Being forced inline, dequantize_any is compiled again inside this function with AVX-512 enabled,
// which is what speeds up the types without a loop of their own.
AVX512_DEQ void dequantize_avx512(DType type, const void* src, float* dst, int64_t n) {
  if (type == DType::Q4_0) return deq_q4_0_avx512(static_cast<const Q4_0*>(src), dst, n / QK);
  if (type == DType::Q8_0) return deq_q8_0_avx512(static_cast<const Q8_0*>(src), dst, n / QK);
  dequantize_any(type, src, dst, n);
}
#undef AVX512_DEQ
__attribute__((target("avx2,fma,f16c"))) void dequantize_avx2(DType type, const void* src, float* dst, int64_t n) {
  dequantize_any(type, src, dst, n);
}
void dequantize_plain(DType type, const void* src, float* dst, int64_t n) { dequantize_any(type, src, dst, n); }

}  // namespace

void dequantize_row(DType type, const void* src, float* dst, int64_t n) {
  using Fn = void (*)(DType, const void*, float*, int64_t);
  // The static is initialised once, even when several threads arrive together, and later calls
  // cost only an indirect call.
  static const Fn fn = [] {
    // Needed in case the first call comes during static initialisation, before the CPU data has
    // been set up.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
      return &dequantize_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return &dequantize_avx2;
    return &dequantize_plain;
  }();
  fn(type, src, dst, n);
}

// The types listed can be read but not written here. A type added to DType falls under the
// default, so it also needs a case in quantize_row, which otherwise returns false.
bool can_quantize_to(DType type) {
  switch (type) {
    case DType::Q2_K:
    case DType::Q3_K:
    case DType::Q4_K:
    case DType::Q5_K:
    case DType::Q6_K:
    case DType::F8_E4M3: return false;
    default: return true;
  }
}

bool quantize_row(DType type, const float* src, void* dst, int64_t n) {
  // Refuses before the first write, so dst is untouched when the type has no quantizer or n would
  // leave a partial block.
  if (!can_quantize_to(type) || n % block_size(type) != 0) return false;
  const int64_t nb = n / block_size(type);
  switch (type) {
    case DType::F32: std::memcpy(dst, src, static_cast<size_t>(n) * 4); break;
    case DType::F16: {
      auto* d = static_cast<uint16_t*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = f32_to_f16(src[i]);
      break;
    }
    case DType::BF16: {
      auto* d = static_cast<uint16_t*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = f32_to_bf16(src[i]);
      break;
    }
    case DType::F64: {
      auto* d = static_cast<double*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = src[i];
      break;
    }
    case DType::I64: {
      auto* d = static_cast<int64_t*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = saturate<int64_t>(src[i]);
      break;
    }
    // Values beyond the target range end at its limits instead of overflowing: 1e10 is stored as
    // 2147483647.
    case DType::I32: {
      auto* d = static_cast<int32_t*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = saturate<int32_t>(src[i]);
      break;
    }
    case DType::U32: {
      auto* d = static_cast<uint32_t*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = saturate<uint32_t>(src[i]);
      break;
    }
    case DType::U8: {
      auto* d = static_cast<uint8_t*>(dst);
      for (int64_t i = 0; i < n; ++i) d[i] = saturate<uint8_t>(src[i]);
      break;
    }
    case DType::Q4_0: q_q4_0(src, static_cast<Q4_0*>(dst), nb); break;
    case DType::Q4_1: q_q4_1(src, static_cast<Q4_1*>(dst), nb); break;
    case DType::Q5_0: q_q5_0(src, static_cast<Q5_0*>(dst), nb); break;
    case DType::Q5_1: q_q5_1(src, static_cast<Q5_1*>(dst), nb); break;
    case DType::Q8_0: q_q8_0(src, static_cast<Q8_0*>(dst), nb); break;
    case DType::Q8_K: q_q8_k(src, static_cast<Q8_K*>(dst), nb); break;
    default: return false;
  }
  return true;
}

}  // namespace tensor
