// Weight matrices interleaved by 16 rows for the few-row products (decode):
// the row-major kernels spend most of their instructions spreading each
// row's block scales and summing lanes; with 16 rows side by side one
// vector lane is one row and those steps vanish, so the kernels keep up
// with memory. Many-row products gain too: a group is already in the
// column-panel order of the matrix product, so expanding it needs no
// transpose (float weights are then a plain copy or conversion).
#include <cstring>
#include <type_traits>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// Eight 4-bit codes at a time: the bytes of `v` hold two codes each; `high`
// picks their high nibbles. Result byte i = code i | code i+4 << 4.
inline uint32_t nibble_pairs(uint64_t v, bool high) {
  return high ? static_cast<uint32_t>(((v >> 4) & 0x0F0F0F0Fu) | ((v >> 32) & 0xF0F0F0F0u))
              : static_cast<uint32_t>((v & 0x0F0F0F0Fu) | ((v >> 28) & 0xF0F0F0F0u));
}

// Four bytes at a time: the fills below work on 32-bit words, a byte per
// element (the byte-by-byte loops made interleaving a group cost more than
// multiplying it by 64 activation rows).
inline uint32_t ld32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void st32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
constexpr uint32_t kLow2 = 0x03030303u, kLow4 = 0x0F0F0F0Fu, kBit0 = 0x01010101u;

// Bits 0, 4, 8, …, 28 of v as bits 0..7 of a byte.
inline uint8_t every_fourth_bit(uint32_t v) {
  v &= 0x11111111u;
  v = (v | v >> 3) & kLow2;
  v = (v | v >> 6) & 0x000F000Fu;
  return static_cast<uint8_t>(v | v >> 12);
}

// Q4_K and Q5_K (which adds the fifth bits, eight per byte in the order the
// kernels consume them: chunk c, nibble half h at bit 2c + h).
template <class Block, class Group>
void fill_k45(const Block& x, Group& G, int j) {
  G.d[j] = x.d;
  G.dmin[j] = x.dmin;
  for (int s = 0; s < 8; ++s) blocks::k4_scale_min(s, x.scales, G.sc[s][j], G.mn[s][j]);
  // Element e of sub-block s is nibble s % 2 of qs[32 * (s / 2) + e].
  for (int t = 0; t < 4; ++t)
    for (int c = 0; c < 4; ++c) {
      uint64_t v;
      std::memcpy(&v, x.qs + 32 * t + 8 * c, 8);
      const uint32_t even = nibble_pairs(v, false), odd = nibble_pairs(v, true);
      std::memcpy(G.q[2 * t][c][j], &even, 4);
      std::memcpy(G.q[2 * t + 1][c][j], &odd, 4);
    }
  if constexpr (std::is_same_v<Block, blocks::Q5_K>) {
    // Element e of sub-block s has its fifth bit at bit s of qh[e]; byte i
    // of word n is element 4n + i, n = 2c + h.
    uint32_t w[8];
    for (int n = 0; n < 8; ++n) w[n] = ld32(x.qh + 4 * n);
    for (int s = 0; s < 8; ++s) {
      uint32_t v = 0;
      for (int n = 0; n < 8; ++n) v |= ((w[n] >> s) & kBit0) << n;
      st32(G.qh[s][j], v);
    }
  }
}

// The 32-element types Q4_0, Q4_1, Q5_0, Q5_1: the low four bits of each
// code (0..15 are the low nibbles of qs, 16..31 the high ones), then the
// min and the fifth bits where the type has them.
template <class Block, class Group>
void fill_legacy(const Block& x, Group& G, int j) {
  G.d[j] = x.d;
  if constexpr (requires { x.m; }) G.m[j] = x.m;
  for (int c = 0; c < 4; ++c) {
    uint64_t v;
    std::memcpy(&v, x.qs + 8 * (c % 2), 8);
    const uint32_t w = nibble_pairs(v, c >= 2);
    std::memcpy(G.q[c][j], &w, 4);
  }
  if constexpr (requires { x.qh; }) {
    const uint32_t qh = ld32(x.qh);
    for (int i = 0; i < 4; ++i) G.qh[j][i] = every_fourth_bit(qh >> i);
  }
}

void fill_q80(const blocks::Q8_0& x, kern::Q80Group& G, int j) {
  G.d[j] = x.d;
  for (int c = 0; c < 8; ++c) st32(G.q[c][j], ld32(x.qs + 4 * c) ^ 0x80808080u);
}

// Q6_K: per sub-block and row, three dwords: bytes of quads 0-2 hold their
// 6-bit codes whole, and two bits each of quad 3's on top, so that the first
// three quads need one mask and only the fourth is assembled.
void fill_q6k(const blocks::Q6_K& x, kern::Q6KGroup& G, int j) {
  G.d[j] = x.d;
  uint8_t code[256];
  for (int n = 0; n < 2; ++n)
    for (int l = 0; l < 32; l += 4) {
      const uint32_t a = ld32(x.ql + 64 * n + l), b = ld32(x.ql + 64 * n + l + 32), h = ld32(x.qh + 32 * n + l);
      uint8_t* c = code + 128 * n + l;
      st32(c, (a & kLow4) | (h & kLow2) << 4);
      st32(c + 32, (b & kLow4) | (h >> 2 & kLow2) << 4);
      st32(c + 64, (a >> 4 & kLow4) | (h >> 4 & kLow2) << 4);
      st32(c + 96, (b >> 4 & kLow4) | (h >> 6 & kLow2) << 4);
    }
  for (int s = 0; s < 16; ++s) {
    G.sc[s][j] = x.scales[s];
    const uint8_t* e = code + 16 * s;
    for (int t = 0; t < 3; ++t) st32(G.q[s].q[t][j], ld32(e + 4 * t) | (ld32(e + 12) >> 2 * t & kLow2) << 6);
  }
}

// Q3_K: 3-bit codes (value + 4, so unsigned), the low two bits four to a
// byte and the high bits of two sub-blocks in one byte per four elements,
// so that per four elements one shift and mask give the low bits and one
// shift and merge the high bit.
void fill_q3k(const blocks::Q3_K& x, kern::Q3KGroup& G, int j) {
  G.d[j] = x.d;
  int8_t sc[16];
  blocks::q3k_scales(x.scales, sc);
  uint8_t code[256];
  for (int s = 0; s < 16; ++s) {
    const int half = s / 8, shift = (s % 8) / 2, part = s % 2;
    for (int l = 0; l < 16; l += 4) {
      const int k = 16 * part + l;
      const uint32_t low = ld32(x.qs + 32 * half + k) >> (2 * shift) & kLow2;
      const uint32_t high = ld32(x.hmask + k) >> (4 * half + shift) & kBit0;
      st32(code + 16 * s + l, low | high << 2);
    }
  }
  for (int s = 0; s < 16; ++s) {
    G.sc[s][j] = sc[s];
    const uint8_t* e = code + 16 * s;
    st32(G.q[s][j], (ld32(e) & kLow2) | (ld32(e + 4) & kLow2) << 2 | (ld32(e + 8) & kLow2) << 4 |
                        (ld32(e + 12) & kLow2) << 6);
  }
  for (int p = 0; p < 8; ++p) {
    uint32_t v = 0;
    for (int t = 0; t < 4; ++t)
      v |= (ld32(code + 32 * p + 4 * t) >> 2 & kBit0) << t | (ld32(code + 32 * p + 16 + 4 * t) >> 2 & kBit0) << (4 + t);
    st32(G.h[p][j], v);
  }
}

// Q2_K: the codes four to a byte as in Q3_K, the packed scale and min bytes as stored.
void fill_q2k(const blocks::Q2_K& x, kern::Q2KGroup& G, int j) {
  G.d[j] = x.d;
  G.dmin[j] = x.dmin;
  for (int s = 0; s < 16; ++s) {
    G.scm[s][j] = x.scales[s];
    const int half = s / 8, shift = 2 * ((s % 8) / 2), part = s % 2;
    const uint8_t* q = x.qs + 32 * half + 16 * part;
    uint32_t v = 0;
    for (int t = 0; t < 4; ++t) v |= (ld32(q + 4 * t) >> shift & kLow2) << (2 * t);
    st32(G.q[s][j], v);
  }
}

// Float types: element e of row j goes to lane j of group-block e.
template <class T>
struct FloatGroup {
  T v[16];
};
template <class T>
void fill_float(const T& x, FloatGroup<T>& G, int j) {
  G.v[j] = x;
}

// Groups [g0, g1) of w into `out` (which receives group g0 first).
template <class Block, class Group, void (*Fill)(const Block&, Group&, int)>
void interleave(const WeightRef& w, int64_t g0, int64_t g1, std::byte* out) {
  const int64_t nb = w.cols / block_size(w.dtype);
  const Block zero{};  // the rows that pad the last group: all values 0
  for (int64_t g = g0; g < g1; ++g) {
    Group* dst = reinterpret_cast<Group*>(out) + (g - g0) * nb;
    for (int j = 0; j < 16; ++j) {
      if (g * 16 + j >= w.rows) {
        for (int64_t b = 0; b < nb; ++b) Fill(zero, dst[b], j);
        continue;
      }
      const auto* row = reinterpret_cast<const Block*>(w.data + (g * 16 + j) * static_cast<int64_t>(w.row_stride));
      for (int64_t b = 0; b < nb; ++b) Fill(row[b], dst[b], j);
    }
  }
}

// Lane j of one float group-block.
float float_lane(DType t, const std::byte* v, int j) {
  if (t == DType::F32) {
    float f;
    std::memcpy(&f, v + 4 * j, 4);
    return f;
  }
  uint16_t h;
  std::memcpy(&h, v + 2 * j, 2);
  return t == DType::F16 ? f16_to_f32(h) : bf16_to_f32(h);
}

}  // namespace

namespace kern {

void interleave_groups(const WeightRef& w, int64_t g0, int64_t g1, std::byte* out) {
  switch (w.dtype) {
    case DType::Q4_K: interleave<blocks::Q4_K, Q4KGroup, fill_k45>(w, g0, g1, out); break;
    case DType::Q4_0: interleave<blocks::Q4_0, Q40Group, fill_legacy>(w, g0, g1, out); break;
    case DType::Q6_K: interleave<blocks::Q6_K, Q6KGroup, fill_q6k>(w, g0, g1, out); break;
    case DType::Q5_K: interleave<blocks::Q5_K, Q5KGroup, fill_k45>(w, g0, g1, out); break;
    case DType::Q3_K: interleave<blocks::Q3_K, Q3KGroup, fill_q3k>(w, g0, g1, out); break;
    case DType::Q2_K: interleave<blocks::Q2_K, Q2KGroup, fill_q2k>(w, g0, g1, out); break;
    case DType::Q4_1: interleave<blocks::Q4_1, Q41Group, fill_legacy>(w, g0, g1, out); break;
    case DType::Q5_0: interleave<blocks::Q5_0, Q50Group, fill_legacy>(w, g0, g1, out); break;
    case DType::Q5_1: interleave<blocks::Q5_1, Q51Group, fill_legacy>(w, g0, g1, out); break;
    case DType::Q8_0: interleave<blocks::Q8_0, Q80Group, fill_q80>(w, g0, g1, out); break;
    case DType::F32: interleave<float, FloatGroup<float>, fill_float>(w, g0, g1, out); break;
    case DType::F16:
    case DType::BF16: interleave<uint16_t, FloatGroup<uint16_t>, fill_float>(w, g0, g1, out); break;
    default: break;
  }
}

size_t x16_group_bytes(DType t) {
  switch (t) {
    case DType::Q4_K: return sizeof(Q4KGroup);
    case DType::Q4_0: return sizeof(Q40Group);
    case DType::Q8_0: return sizeof(Q80Group);
    case DType::Q6_K: return sizeof(Q6KGroup);
    case DType::Q5_K: return sizeof(Q5KGroup);
    case DType::Q3_K: return sizeof(Q3KGroup);
    case DType::Q2_K: return sizeof(Q2KGroup);
    case DType::Q4_1: return sizeof(Q41Group);
    case DType::Q5_0: return sizeof(Q50Group);
    case DType::Q5_1: return sizeof(Q51Group);
    case DType::F32: return 64;
    case DType::F16:
    case DType::BF16: return 32;
    default: return 0;
  }
}

void dequantize_interleaved(DType t, const std::byte* data, int64_t k, int64_t row, int64_t k0, int64_t kc,
                            float* out) {
  const int64_t bs = block_size(t), nb = k / bs, j = row % 16;
  const std::byte* first = data + (row / 16) * nb * static_cast<int64_t>(x16_group_bytes(t));
  if (is_float_type(t)) {
    for (int64_t e = k0; e < k0 + kc; ++e) *out++ = float_lane(t, first + e * static_cast<int64_t>(x16_group_bytes(t)), j);
    return;
  }
  for (int64_t b = k0 / bs; b < (k0 + kc) / bs; ++b, out += bs) {
    const std::byte* gb = first + b * static_cast<int64_t>(x16_group_bytes(t));
    if (t == DType::Q4_K) {
      const auto& g = *reinterpret_cast<const Q4KGroup*>(gb);
      const float d = f16_to_f32(g.d[j]), dmin = f16_to_f32(g.dmin[j]);
      for (int s = 0; s < 8; ++s) {
        const float ds = d * g.sc[s][j], ms = dmin * g.mn[s][j];
        for (int c = 0; c < 4; ++c)
          for (int i = 0; i < 4; ++i) {
            const uint8_t byte = g.q[s][c][j][i];
            out[32 * s + 8 * c + i] = ds * static_cast<float>(byte & 15) - ms;
            out[32 * s + 8 * c + 4 + i] = ds * static_cast<float>(byte >> 4) - ms;
          }
      }
    } else if (t == DType::Q5_K) {
      const auto& g = *reinterpret_cast<const Q5KGroup*>(gb);
      const float d = f16_to_f32(g.d[j]), dmin = f16_to_f32(g.dmin[j]);
      for (int s = 0; s < 8; ++s) {
        const float ds = d * g.sc[s][j], ms = dmin * g.mn[s][j];
        for (int c = 0; c < 4; ++c)
          for (int i = 0; i < 4; ++i) {
            const uint8_t byte = g.q[s][c][j][i], hb = g.qh[s][j][i];
            out[32 * s + 8 * c + i] = ds * static_cast<float>((byte & 15) | ((hb >> (2 * c)) & 1) << 4) - ms;
            out[32 * s + 8 * c + 4 + i] = ds * static_cast<float>((byte >> 4) | ((hb >> (2 * c + 1)) & 1) << 4) - ms;
          }
      }
    } else if (t == DType::Q6_K) {
      const auto& g = *reinterpret_cast<const Q6KGroup*>(gb);
      const float d = f16_to_f32(g.d[j]);
      for (int s = 0; s < 16; ++s)
        for (int t = 0; t < 4; ++t)
          for (int i = 0; i < 4; ++i) {
            const auto& q = g.q[s].q;
            const int code =
                t < 3 ? q[t][j][i] & 63 : q[0][j][i] >> 6 | (q[1][j][i] >> 6) << 2 | (q[2][j][i] >> 6) << 4;
            out[16 * s + 4 * t + i] = d * static_cast<float>(g.sc[s][j] * (code - 32));
          }
    } else if (t == DType::Q3_K) {
      // As the row-major expansion: (d · scale) · value.
      const auto& g = *reinterpret_cast<const Q3KGroup*>(gb);
      const float d = f16_to_f32(g.d[j]);
      for (int s = 0; s < 16; ++s) {
        const float ds = d * static_cast<float>(g.sc[s][j]);
        for (int t = 0; t < 4; ++t)
          for (int i = 0; i < 4; ++i) {
            const int code = ((g.q[s][j][i] >> (2 * t)) & 3) | ((g.h[s / 2][j][i] >> (4 * (s % 2) + t)) & 1) << 2;
            out[16 * s + 4 * t + i] = ds * static_cast<float>(code - 4);
          }
      }
    } else if (t == DType::Q2_K) {
      const auto& g = *reinterpret_cast<const Q2KGroup*>(gb);
      const float d = f16_to_f32(g.d[j]), dmin = f16_to_f32(g.dmin[j]);
      for (int s = 0; s < 16; ++s) {
        const float ds = d * static_cast<float>(g.scm[s][j] & 0xF), ms = dmin * static_cast<float>(g.scm[s][j] >> 4);
        for (int t = 0; t < 4; ++t)
          for (int i = 0; i < 4; ++i) out[16 * s + 4 * t + i] = ds * static_cast<float>((g.q[s][j][i] >> (2 * t)) & 3) - ms;
      }
    } else if (t == DType::Q4_1 || t == DType::Q5_0 || t == DType::Q5_1) {
      // As the row-major expansion: value · d (+ m).
      const auto legacy = [&](const auto& g) {
        const float d = f16_to_f32(g.d[j]);
        for (int c = 0; c < 4; ++c)
          for (int i = 0; i < 4; ++i)
            for (int h = 0; h < 2; ++h) {
              int q = (g.q[c][j][i] >> (4 * h)) & 15;
              float& o = out[8 * c + 4 * h + i];
              if constexpr (requires { g.qh; }) q |= ((g.qh[j][i] >> (2 * c + h)) & 1) << 4;
              if constexpr (requires { g.m; }) o = static_cast<float>(q) * d + f16_to_f32(g.m[j]);
              else o = static_cast<float>(q - 16) * d;
            }
      };
      if (t == DType::Q4_1) legacy(*reinterpret_cast<const Q41Group*>(gb));
      else if (t == DType::Q5_0) legacy(*reinterpret_cast<const Q50Group*>(gb));
      else legacy(*reinterpret_cast<const Q51Group*>(gb));
    } else if (t == DType::Q4_0) {
      const auto& g = *reinterpret_cast<const Q40Group*>(gb);
      const float d = f16_to_f32(g.d[j]);
      for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 4; ++i) {
          const uint8_t byte = g.q[c][j][i];
          out[8 * c + i] = d * static_cast<float>((byte & 15) - 8);
          out[8 * c + 4 + i] = d * static_cast<float>((byte >> 4) - 8);
        }
    } else {
      const auto& g = *reinterpret_cast<const Q80Group*>(gb);
      const float d = f16_to_f32(g.d[j]);
      for (int c = 0; c < 8; ++c)
        for (int i = 0; i < 4; ++i) out[4 * c + i] = d * static_cast<float>(static_cast<int8_t>(g.q[c][j][i] ^ 0x80));
    }
  }
}

void x16_floats_to_panel(DType t, const std::byte* group, int64_t e0, int64_t n, float* p, int64_t ldp, Isa isa) {
  if (isa == Isa::Avx512) return x16_floats_to_panel_avx512(t, group, e0, n, p, ldp);
  if (isa == Isa::Avx2) return x16_floats_to_panel_avx2(t, group, e0, n, p, ldp);
  const auto gbytes = static_cast<int64_t>(x16_group_bytes(t));
  for (int64_t e = 0; e < n; ++e)
    for (int j = 0; j < 16; ++j) p[e * ldp + j] = float_lane(t, group + (e0 + e) * gbytes, j);
}

void x16_block_to_panel(DType t, const std::byte* group, float* p, int64_t ldp, Isa isa) {
  if (is_float_type(t)) return x16_floats_to_panel(t, group, 0, 1, p, ldp, isa);
  if (isa == Isa::Avx512) return x16_block_to_panel_avx512(t, group, p, ldp);
  if (isa == Isa::Avx2 && x16_block_to_panel_avx2(t, group, p, ldp)) return;
  const int64_t bs = block_size(t);
  float row[256];
  for (int64_t j = 0; j < 16; ++j) {
    dequantize_interleaved(t, group, bs, j, 0, bs, row);
    for (int64_t e = 0; e < bs; ++e) p[e * ldp + j] = row[e];
  }
}

}  // namespace kern

size_t interleaved_group_bytes(const WeightRef& w) {
  const size_t gbytes = kern::x16_group_bytes(w.dtype);
  if (gbytes == 0 || w.rows <= 0 || w.cols % block_size(w.dtype) != 0 || w.data == nullptr ||
      kern::dot_x16_kernel(w.dtype, kern::detected_isa()) == nullptr)
    return 0;
  return static_cast<size_t>(w.cols / block_size(w.dtype)) * gbytes;
}

void interleave_row_groups(const WeightRef& w, int64_t g0, int64_t g1, std::byte* out) {
  const size_t gbytes = interleaved_group_bytes(w);
  if (gbytes == 0) return;
  parallel_for(g1 - g0, 1, [&](int64_t b, int64_t e) {
    kern::interleave_groups(w, g0 + b, g0 + e, out + static_cast<size_t>(b) * gbytes);
  });
}

InterleavedWeight interleave_rows(const WeightRef& w) {
  const size_t gbytes = interleaved_group_bytes(w);
  if (gbytes == 0) return {};
  InterleavedWeight out;
  out.size = static_cast<size_t>(interleaved_groups(w)) * gbytes;
  out.bytes = Storage::allocate(out.size);
  interleave_row_groups(w, 0, interleaved_groups(w), out.bytes->data());
  return out;
}

}  // namespace tensor
