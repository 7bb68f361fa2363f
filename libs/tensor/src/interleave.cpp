// Q4_K matrices interleaved by 16 rows for the few-row products (decode):
// the row-major kernels spend most of their instructions spreading each
// row's sub-block scales and summing lanes; with 16 rows side by side one
// vector lane is one row and those steps vanish, so the kernel keeps up
// with memory.
#include <cstring>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {

InterleavedWeight interleave_rows(const WeightRef& w) {
  if (w.dtype != DType::Q4_K || w.rows <= 0 || w.rows % 16 != 0 || w.cols % blocks::QK_K != 0 ||
      w.data == nullptr || kern::detected_isa() != kern::Isa::Avx512)
    return {};
  const int64_t nb = w.cols / blocks::QK_K, groups = w.rows / 16;
  InterleavedWeight out;
  out.size = static_cast<size_t>(groups * nb) * sizeof(kern::Q4KGroup);
  out.bytes.reset(new std::byte[out.size]);
  auto* dst = reinterpret_cast<kern::Q4KGroup*>(out.bytes.get());
  parallel_for(groups, 1, [&](int64_t g0, int64_t g1) {
  for (int64_t g = g0; g < g1; ++g)
    for (int64_t j = 0; j < 16; ++j) {
      const auto* row = reinterpret_cast<const blocks::Q4_K*>(w.data + (g * 16 + j) * static_cast<int64_t>(w.row_stride));
      for (int64_t b = 0; b < nb; ++b) {
        const blocks::Q4_K& x = row[b];
        kern::Q4KGroup& G = dst[g * nb + b];
        G.d[j] = x.d;
        G.dmin[j] = x.dmin;
        uint8_t sc[8], mn[8];
        for (int s = 0; s < 8; ++s) blocks::k4_scale_min(s, x.scales, sc[s], mn[s]);
        for (int s = 0; s < 8; ++s) G.sc[s][j] = sc[s];
        for (int s = 0; s < 8; ++s) G.mn[s][j] = mn[s];
        // Element e of sub-block s is nibble s % 2 of qs[32 * (s / 2) + e];
        // eight of them at a time, as one word.
        for (int t = 0; t < 4; ++t)
          for (int c = 0; c < 4; ++c) {
            uint64_t v;
            std::memcpy(&v, x.qs + 32 * t + 8 * c, 8);
            const auto even = static_cast<uint32_t>((v & 0x0F0F0F0Fu) | ((v >> 28) & 0xF0F0F0F0u));
            const auto odd = static_cast<uint32_t>(((v >> 4) & 0x0F0F0F0Fu) | ((v >> 32) & 0xF0F0F0F0u));
            std::memcpy(G.q[2 * t][c][j], &even, 4);
            std::memcpy(G.q[2 * t + 1][c][j], &odd, 4);
          }
      }
    }
  });
  return out;
}

namespace kern {

void dequantize_interleaved(const std::byte* data, int64_t k, int64_t row, int64_t k0, int64_t kc, float* out) {
  const int64_t nb = k / blocks::QK_K, j = row % 16;
  const auto* G = reinterpret_cast<const Q4KGroup*>(data) + (row / 16) * nb;
  for (int64_t b = k0 / blocks::QK_K; b < (k0 + kc) / blocks::QK_K; ++b) {
    const Q4KGroup& g = G[b];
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
    out += blocks::QK_K;
  }
}

}  // namespace kern
}  // namespace tensor
