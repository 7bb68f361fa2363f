// The fp32 matrix product behind matmul and many-row linear layers.
//
// Blocked for the caches: K in blocks of kKC, B packed into panels of kNR
// columns (P[k][j]; interleaved float weights already are panels: the first
// product that reads them stores them converted for the others); the
// micro-kernel keeps a kMR × kNR tile of C in
// registers and, on the side, fetches what the next products will read.
// Products where one side is only a few dozen rows (or columns) take
// broadcast tiles instead, which pack nothing of the other side (see below).
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "float_lanes.h"
#include "kernels.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace tensor::kern {
namespace {

static_assert(kKC % 256 == 0);  // a multiple of every block size

// A thread's scratch for packed operands, kept between products (a prompt's
// layers all need the same sizes: fresh pages would be faulted in and zeroed
// every time). It always sits on huge pages, 2 MiB at least: the kernels read
// it in tiles spread over megabytes, and on 4 KiB pages (heap memory, which
// the system only backs with huge pages on request) products ran 3-8 %
// slower with packed weights and up to a quarter slower with packed A on the
// tiles. Let go past 64 MiB.
class Scratch {
 public:
  template <class T>
  T* get(size_t n) {
    if (!s_ || s_->size() < n * sizeof(T)) {
      s_.reset();
      s_ = Storage::allocate(std::max(n * sizeof(T), size_t{2} << 20));
    }
    return reinterpret_cast<T*>(s_->data());
  }
  void trim() {
    if (s_ && s_->size() > (size_t{64} << 20)) s_.reset();
  }

 private:
  std::shared_ptr<Storage> s_;
};

void micro_scalar(int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate) {
  for (int64_t i = 0; i < mr; ++i) {
    float acc[kNR];
    for (int j = 0; j < kNR; ++j) acc[j] = accumulate ? c[i * ldc + j] : 0.0f;
    for (int64_t k = 0; k < kc; ++k) {
      const float av = a[k * kMR + i];
      for (int j = 0; j < 16; ++j) acc[j] += av * p.lo[k * p.ld + j];
      for (int j = 0; j < 16; ++j) acc[16 + j] += av * p.hi[k * p.ld + j];
    }
    for (int j = 0; j < kNR; ++j) c[i * ldc + j] = acc[j];
  }
}

void micro(Isa isa, int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
           const Fetch& fetch) {
  if (isa == Isa::Avx512 && micro_avx512(mr, kc, a, p, c, ldc, accumulate, fetch)) return;
  if (isa >= Isa::Avx2 && micro_avx2(mr, kc, a, p, c, ldc, accumulate, fetch)) return;
  micro_scalar(mr, kc, a, p, c, ldc, accumulate);
}

// The same panel for the micro-kernels: packed into `p`, or read in place.
using PanelFn = Panel (*)(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p);
// Packs panel `np` of the current K block: P[k][j] = B(k0 + k, np*kNR + j).
using PackFn = void (*)(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p);
template <PackFn Pack>
Panel packed_panel(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p) {
  Pack(ctx, np, k0, kc, N, p);
  return {p, p + 16, kNR};
}
// Appends the cache lines that packing the same panel reads, so that they
// can be fetched while the panels before it are multiplied: left to demand
// misses, a pack of weights from memory stalls the thread between products.
using SourceFn = void (*)(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N,
                          std::vector<FetchRun>& runs);

void add_run(const std::byte* p, int64_t bytes, std::vector<FetchRun>& runs) {
  if (bytes <= 0) return;
  const auto* b = reinterpret_cast<const char*>(p);
  const char* first = b - reinterpret_cast<uintptr_t>(b) % 64;
  const int64_t lines = (b + bytes - first + 63) / 64;
  if (!runs.empty() && runs.back().first + 64 * runs.back().lines == first)
    runs.back().lines += lines;
  else
    runs.push_back({first, lines});
}

// Ends the runs with the sentinel; a cursor at their first line.
Fetch close_runs(std::vector<FetchRun>& runs) {
  int64_t lines = 0;
  for (const FetchRun& r : runs) lines += r.lines;
  runs.push_back({nullptr, 0});
  return Fetch::over(runs.data(), lines);
}

}  // namespace

Fetch Fetch::over(const FetchRun* runs, int64_t lines) {
  Fetch f;
  f.run = runs;
  f.at = runs->first;
  f.end = f.at + 64 * runs->lines;
  f.left = lines;
  return f;
}

Fetch Fetch::take(int64_t count) {
  Fetch f = *this;
  f.n = std::min(count, left);
  left -= f.n;
  for (int64_t k = f.n; k > 0;) {
    const int64_t in_run = (end - at) / 64;
    if (k < in_run) {
      at += 64 * k;
      break;
    }
    k -= in_run;
    ++run;
    at = run->first;
    end = at + 64 * run->lines;
  }
  return f;
}

namespace {

// GCC 12 flags the intrinsics' undefined pass-through operand as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
// Register transposes: on return r[k] holds element k of every input
// r[j] (lanes j). The plain loop stores to a different cache line every
// element.
__attribute__((target("avx512f"))) inline void transpose16_regs(__m512* r) {
  __m512 t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {  // columns 4l + 0..3 of rows i..i+3, per 128-bit lane l
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int q = 0; q < 4; ++q) {
    t[q] = _mm512_shuffle_f32x4(r[q], r[q + 4], 0x88);
    t[q + 4] = _mm512_shuffle_f32x4(r[q], r[q + 4], 0xDD);
    t[q + 8] = _mm512_shuffle_f32x4(r[q + 8], r[q + 12], 0x88);
    t[q + 12] = _mm512_shuffle_f32x4(r[q + 8], r[q + 12], 0xDD);
  }
  for (int q = 0; q < 4; ++q) {
    r[q] = _mm512_shuffle_f32x4(t[q], t[q + 8], 0x88);
    r[q + 8] = _mm512_shuffle_f32x4(t[q], t[q + 8], 0xDD);
    r[q + 4] = _mm512_shuffle_f32x4(t[q + 4], t[q + 12], 0x88);
    r[q + 12] = _mm512_shuffle_f32x4(t[q + 4], t[q + 12], 0xDD);
  }
}

__attribute__((target("avx2"))) inline void transpose8_regs(__m256* r) {
  __m256 t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {  // columns q and q + 4 of rows i..i+3, in t[i + q]
    const __m256 a = t[i], b = t[i + 1], c = t[i + 2], d = t[i + 3];
    t[i] = _mm256_shuffle_ps(a, c, 0x44);
    t[i + 1] = _mm256_shuffle_ps(a, c, 0xEE);
    t[i + 2] = _mm256_shuffle_ps(b, d, 0x44);
    t[i + 3] = _mm256_shuffle_ps(b, d, 0xEE);
  }
  for (int q = 0; q < 4; ++q) {
    r[q] = _mm256_permute2f128_ps(t[q], t[q + 4], 0x20);
    r[q + 4] = _mm256_permute2f128_ps(t[q], t[q + 4], 0x31);
  }
}

// dst[k * kNR + j] = element k of row j (rows `row_bytes` apart, stored as
// T) for a 16×16 tile.
template <DType T>
__attribute__((target("avx512f"))) void transpose16(const std::byte* src, int64_t row_bytes, float* dst) {
  __m512 r[16];
  for (int i = 0; i < 16; ++i) r[i] = load_lanes16<T>(src + i * row_bytes);
  transpose16_regs(r);
  for (int k = 0; k < 16; ++k) _mm512_storeu_ps(dst + k * kNR, r[k]);
}

// The same for an 8×8 tile with AVX2.
template <DType T>
__attribute__((target("avx2,f16c"))) void transpose8(const std::byte* src, int64_t row_bytes, float* dst) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = load_lanes8<T>(src + i * row_bytes);
  transpose8_regs(r);
  for (int k = 0; k < 8; ++k) _mm256_storeu_ps(dst + k * kNR, r[k]);
}

// A tile of kMR rows packed as ap[k * kMR + i] = row i at k, for k below
// kc / 16 * 16 (returned); `rows` holds kMR row pointers.
__attribute__((target("avx512f"))) int64_t pack_a_avx512(const float* const* rows, int64_t kc, float* ap) {
  static_assert(kMR <= 16);
  int64_t k = 0;
  for (; k + 16 <= kc; k += 16) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i) r[i] = _mm512_loadu_ps(rows[std::min<int>(i, kMR - 1)] + k);
    transpose16_regs(r);
    for (int q = 0; q < 16; ++q) _mm512_mask_storeu_ps(ap + (k + q) * kMR, (1u << kMR) - 1, r[q]);
  }
  return k;
}

// The same with AVX2, eight rows at a time, for k below kc / 8 * 8.
__attribute__((target("avx2"))) int64_t pack_a_avx2(const float* const* rows, int64_t kc, float* ap) {
  static_assert(kMR > 8 && kMR <= 16);
  int64_t k = 0;
  for (; k + 8 <= kc; k += 8)
    for (int i0 = 0; i0 < kMR; i0 += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(rows[std::min<int>(i0 + i, kMR - 1)] + k);
      transpose8_regs(r);
      const int n = std::min(8, kMR - i0);
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      for (int q = 0; q < 8; ++q) _mm256_maskstore_ps(ap + (k + q) * kMR + i0, mask, r[q]);
    }
  return k;
}
#pragma GCC diagnostic pop

// P[k][j] = element k of row j for j < nr (rows `row_bytes` apart, stored
// as T), zero for nr <= j < kNR.
template <DType T = DType::F32>
void pack_transposed(const std::byte* src, int64_t row_bytes, int64_t nr, int64_t kc, float* p) {
  constexpr int64_t kSize = T == DType::F32 ? 4 : 2;
  int64_t j0 = 0, k0 = 0;
  if (detected_isa() == Isa::Avx512) {
    for (; j0 + 16 <= nr; j0 += 16)
      for (int64_t k = 0; k + 16 <= kc; k += 16)
        transpose16<T>(src + j0 * row_bytes + k * kSize, row_bytes, p + k * kNR + j0);
    k0 = kc / 16 * 16;
  } else if (detected_isa() == Isa::Avx2) {
    for (; j0 + 8 <= nr; j0 += 8)
      for (int64_t k = 0; k + 8 <= kc; k += 8)
        transpose8<T>(src + j0 * row_bytes + k * kSize, row_bytes, p + k * kNR + j0);
    k0 = kc / 8 * 8;
  }
  for (int64_t k = 0; k < kc; ++k) {
    float* dst = p + k * kNR;
    for (int64_t j = k < k0 ? j0 : 0; j < nr; ++j) {
      const std::byte* v = src + j * row_bytes + k * kSize;
      if constexpr (T == DType::F32) {
        std::memcpy(&dst[j], v, 4);
      } else {
        uint16_t h;
        std::memcpy(&h, v, 2);
        dst[j] = T == DType::F16 ? f16_to_f32(h) : bf16_to_f32(h);
      }
    }
    std::fill(dst + nr, dst + kNR, 0.0f);
  }
}
void pack_transposed(const float* src, int64_t lds, int64_t nr, int64_t kc, float* p) {
  pack_transposed(reinterpret_cast<const std::byte*>(src), lds * 4, nr, kc, p);
}

// n whole panel rows (kNR floats each, `lds` apart in the source).
__attribute__((target("avx2"))) void copy_panel_rows(const float* src, int64_t lds, int64_t n, float* dst) {
  for (int64_t k = 0; k < n; ++k)
    for (int j = 0; j < kNR; j += 8) _mm256_storeu_ps(dst + k * kNR + j, _mm256_loadu_ps(src + k * lds + j));
}

void pack_f32(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p) {
  const GemmB& b = *static_cast<const GemmB*>(ctx);
  const int64_t n0 = np * kNR, nr = std::min<int64_t>(kNR, N - n0);
  if (b.bn == 1 && nr == kNR && detected_isa() != Isa::Scalar) {
    // Whole rows of the panel: a library call per row cost 9 % of x·V.
    copy_panel_rows(b.b + k0 * b.bk + n0, b.bk, kc, p);
  } else if (b.bn == 1) {
    for (int64_t k = 0; k < kc; ++k) {
      const float* src = b.b + (k0 + k) * b.bk + n0;
      float* dst = p + k * kNR;
      std::copy(src, src + nr, dst);
      std::fill(dst + nr, dst + kNR, 0.0f);
    }
  } else if (b.bk == 1) {
    pack_transposed(b.b + n0 * b.bn + k0, b.bn, nr, kc, p);
  } else {
    if (nr < kNR) std::fill(p, p + kc * kNR, 0.0f);
    for (int64_t j = 0; j < nr; ++j) {
      const float* src = b.b + (n0 + j) * b.bn + k0 * b.bk;
      for (int64_t k = 0; k < kc; ++k) p[k * kNR + j] = src[k * b.bk];
    }
  }
}

struct WeightB {
  DType type;
  const std::byte* w;
  size_t row_bytes;
  const std::byte* interleaved;  // read instead of w when set
  int64_t k;
  Isa isa;  // of the micro-kernels the panels go to
};

void pack_weight(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p) {
  const WeightB& wb = *static_cast<const WeightB*>(ctx);
  const int64_t n0 = np * kNR, nr = std::min<int64_t>(kNR, N - n0);
  if (wb.interleaved != nullptr && is_float_type(wb.type)) {
    // Interleaved float rows are already in panel order: a copy (or conversion).
    const auto gbytes = static_cast<int64_t>(x16_group_bytes(wb.type));
    for (int64_t half = 0; half < kNR; half += 16) {
      if (half < nr)
        x16_floats_to_panel(wb.type, wb.interleaved + (n0 + half) / 16 * wb.k * gbytes, k0, kc, p + half, kNR,
                            detected_isa());
      else
        for (int64_t k = 0; k < kc; ++k) std::fill(p + k * kNR + half, p + k * kNR + half + 16, 0.0f);
    }
    return;
  }
  if (is_float_type(wb.type)) {
    const std::byte* src = wb.w + n0 * static_cast<int64_t>(wb.row_bytes) + row_bytes(wb.type, k0);
    const auto rb = static_cast<int64_t>(wb.row_bytes);
    if (wb.type == DType::F32) pack_transposed<DType::F32>(src, rb, nr, kc, p);
    else if (wb.type == DType::F16) pack_transposed<DType::F16>(src, rb, nr, kc, p);
    else pack_transposed<DType::BF16>(src, rb, nr, kc, p);
    return;
  }
  if (wb.interleaved != nullptr && (wb.isa == Isa::Avx512 || (wb.isa == Isa::Avx2 && x16_panels_avx2(wb.type)))) {
    // Interleaved rows come 16 to a group, already in panel order.
    const int64_t bs = block_size(wb.type), nb = wb.k / bs;
    const auto gbytes = static_cast<int64_t>(x16_group_bytes(wb.type));
    for (int64_t half = 0; half < kNR; half += 16) {
      if (half >= nr) {
        for (int64_t k = 0; k < kc; ++k) std::fill(p + k * kNR + half, p + k * kNR + half + 16, 0.0f);
        continue;
      }
      const std::byte* group = wb.interleaved + (n0 + half) / 16 * nb * gbytes;
      for (int64_t b = k0 / bs; b < (k0 + kc) / bs; ++b)
        x16_block_to_panel(wb.type, group + b * gbytes, p + (b * bs - k0) * kNR + half, kNR, wb.isa);
    }
    return;
  }
  // Expand the panel's rows, then transpose them into place.
  alignas(64) float rows[kNR * kKC];
  for (int64_t j = 0; j < nr; ++j) {
    if (wb.interleaved != nullptr) {
      dequantize_interleaved(wb.type, wb.interleaved, wb.k, n0 + j, k0, kc, rows + j * kc);
      continue;
    }
    const std::byte* src = wb.w + (n0 + j) * static_cast<int64_t>(wb.row_bytes) + row_bytes(wb.type, k0);
    dequantize_row(wb.type, src, rows + j * kc, kc);
  }
  pack_transposed(rows, kc, nr, kc, p);
}

// Interleaved float weights need no packing pass: with AVX-512 the first
// product reads the two 16-row groups of a full panel where they lie and
// stores them (converted) into the panel for the others (+2-6 % for fp32 over
// every product reading them in place); with AVX2 fp32 ones are read in place.
Panel weight_panel(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p) {
  const WeightB& wb = *static_cast<const WeightB*>(ctx);
  const int64_t n0 = np * kNR;
  if (is_float_type(wb.type) && wb.interleaved != nullptr && n0 + kNR <= N && wb.isa == Isa::Avx512) {
    const int64_t es = wb.type == DType::F32 ? 4 : 2;
    const std::byte* g = wb.interleaved + (n0 * wb.k + k0 * 16) * es;
    return {p, p + 16, kNR, g, g + 16 * wb.k * es, wb.type, p};
  }
  if (wb.type == DType::F32 && wb.interleaved != nullptr && n0 + kNR <= N) {
    const auto* g = reinterpret_cast<const float*>(wb.interleaved);
    return {g + n0 * wb.k + k0 * 16, g + (n0 + 16) * wb.k + k0 * 16, 16};
  }
  pack_weight(ctx, np, k0, kc, N, p);
  return {p, p + 16, kNR};
}

void weight_source(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, std::vector<FetchRun>& runs) {
  const WeightB& wb = *static_cast<const WeightB*>(ctx);
  const int64_t n0 = np * kNR, nr = std::min<int64_t>(kNR, N - n0);
  if (wb.interleaved != nullptr) {
    const int64_t bs = block_size(wb.type), nb = wb.k / bs;
    const auto gbytes = static_cast<int64_t>(x16_group_bytes(wb.type));
    for (int64_t half = 0; half < nr; half += 16)
      add_run(wb.interleaved + ((n0 + half) / 16 * nb + k0 / bs) * gbytes, kc / bs * gbytes, runs);
    return;
  }
  for (int64_t j = 0; j < nr; ++j)
    add_run(wb.w + (n0 + j) * static_cast<int64_t>(wb.row_bytes) + static_cast<int64_t>(row_bytes(wb.type, k0)),
            static_cast<int64_t>(row_bytes(wb.type, kc)), runs);
}

// a few dozen rows of A against B given as rows (row-major weights)
//
// With this few rows to share them, B's transposed panels cost a sixth of
// the product (at 64 rows, a 16×16 transpose per 256 values for six tiles of
// A). Instead C is made transposed, a tile at a time: each value of B is
// broadcast from its row, read in place, against vectors of 16 rows of Aᵀ,
// which is packed once.

constexpr int64_t kBcastMaxRows = 256;
// For B already in cache (attention's keys), whose panels cost less.
constexpr int64_t kBcastMaxRowsInCache = 64;
constexpr int64_t kBcastGroup = 8;  // tiles that share a K block of Aᵀ in L2

// Rows [m0 + 16v, m0 + 16v + 16) of A (zero past M), transposed into lane
// order: at[k·16·mv + 16v + l] = A(m0 + 16v + l, k), for K a multiple of 16.
__attribute__((target("avx512f"))) void pack_at(const float* a, int64_t lda, int64_t M, int64_t m0, int mv, int v,
                                                int64_t K, float* at) {
  for (int64_t k = 0; k < K; k += 16) {
    __m512 r[16];
    for (int i = 0; i < 16; ++i) {
      const int64_t m = m0 + 16 * v + i;
      r[i] = m < M ? _mm512_loadu_ps(a + m * lda + k) : _mm512_setzero_ps();
    }
    transpose16_regs(r);
    for (int q = 0; q < 16; ++q) _mm512_storeu_ps(at + (k + q) * 16 * mv + 16 * v, r[q]);
  }
}

// The sums of a group of tiles into C (`cols` columns from `c` on): each
// tile's vectors (a column of C for 16 rows) transposed 16 columns at a time.
__attribute__((target("avx512f"))) void write_tiles(const float* part, int64_t tile_floats, int64_t M, int64_t cols,
                                                    float* c, int64_t ldc) {
  for (int64_t m0 = 0; m0 < M; m0 += 16) {
    const int64_t ch = m0 / 64, v = m0 % 64 / 16, mv = std::min<int64_t>(4, (M + 15) / 16 - 4 * ch);
    const int64_t rows = std::min<int64_t>(16, M - m0);
    for (int64_t j0 = 0; j0 < cols; j0 += 16) {
      __m512 r[16];
      for (int64_t j = 0; j < 16; ++j) {
        const int64_t col = j0 + j, t = col / kBcastRows, i = col % kBcastRows;
        r[j] = col < cols ? _mm512_loadu_ps(part + t * tile_floats + ch * kBcastRows * 64 + (i * mv + v) * 16)
                          : _mm512_setzero_ps();
      }
      transpose16_regs(r);
      const auto mask = static_cast<__mmask16>((1u << std::min<int64_t>(16, cols - j0)) - 1);
      for (int64_t l = 0; l < rows; ++l) _mm512_mask_storeu_ps(c + (m0 + l) * ldc + j0, mask, r[l]);
    }
  }
}

// C (M×N) = A · Bᵀ with B as N rows of K values of type `bt`, `rb` bytes
// apart. Needs AVX-512, 16 <= M <= kBcastMaxRows and K a multiple of 16.
void sgemm_bcast(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, DType bt, const std::byte* b,
                 int64_t rb, float* c, int64_t ldc) {
  const int64_t es = bt == DType::F32 ? 4 : 2;
  const int64_t vecs = (M + 15) / 16, chunks = (vecs + 3) / 4;  // chunks of 64 rows
  const auto chunk_vecs = [&](int64_t ch) { return static_cast<int>(std::min<int64_t>(4, vecs - 4 * ch)); };
  thread_local Scratch atbuf;
  float* const at = atbuf.get<float>(static_cast<size_t>(vecs * 16 * K));  // workers must not name it
  parallel_for(vecs, 1, [&](int64_t v0, int64_t v1) {
    for (int64_t v = v0; v < v1; ++v)
      pack_at(a, lda, M, v / 4 * 64, chunk_vecs(v / 4), static_cast<int>(v % 4), K, at + v / 4 * 64 * K);
  });
  // K in blocks whose Aᵀ (every row) fits in half of L2, of near-equal length.
  const int64_t most = std::max<int64_t>(256, (int64_t{512} << 10) / (vecs * 64) / 16 * 16);
  const int64_t nkb = (K + most - 1) / most;
  const int64_t kb_len = ((K + nkb - 1) / nkb + 15) / 16 * 16;
  const int64_t tiles = (N + kBcastRows - 1) / kBcastRows;
  constexpr int64_t kTileFloats = kBcastMaxRows / 64 * kBcastRows * 64;
  parallel_for(tiles, 1, [&](int64_t t0, int64_t t1) {
    alignas(64) float part[kBcastGroup * kTileFloats];
    const auto rows_of = [&](int64_t t, int64_t k0, const std::byte** rows) {
      // A short last tile repeats its last row; those sums are not stored.
      for (int i = 0; i < kBcastRows; ++i)
        rows[i] = b + std::min<int64_t>(t * kBcastRows + i, N - 1) * rb + k0 * es;
    };
    for (int64_t g0 = t0; g0 < t1; g0 += kBcastGroup) {
      const int64_t g1 = std::min(t1, g0 + kBcastGroup);
      for (int64_t k0 = 0; k0 < K; k0 += kb_len) {
        const int64_t kc = std::min(kb_len, K - k0);
        for (int64_t t = g0; t < g1; ++t) {
          BcastTile tile{};
          rows_of(t, k0, tile.rows);
          // The tile after this one: the group's next, or its first at the
          // next K block, or the next group's first.
          const int64_t next = t + 1 < g1 ? t + 1 : k0 + kc < K ? g0 : g1;
          if (next < t1) rows_of(next, next == g0 ? k0 + kc : next == g1 ? 0 : k0, tile.next);
          for (int64_t ch = 0; ch < chunks; ++ch) {
            const int mv = chunk_vecs(ch);
            tile.vecs = at + ch * 64 * K + k0 * 16 * mv;
            tile.out = part + (t - g0) * kTileFloats + ch * kBcastRows * 64;
            tile.ldv = tile.ldo = 16 * mv;
            bcast_tile_avx512(bt, mv, tile, kc, k0 > 0);
            tile.next[0] = nullptr;  // the same rows again
          }
        }
      }
      write_tiles(part, kTileFloats, M, std::min(N, g1 * kBcastRows) - g0 * kBcastRows, c + g0 * kBcastRows, ldc);
    }
  });
  atbuf.trim();
}

// C (M×N) = A · B for B (K×N) given as rows of N values, ldb apart, N a
// multiple of 16 and at most kBcastMaxCols: attention's scores times values.
// With so few columns to share them, A's packed tiles would cost an eighth of
// the product; instead its rows are broadcast where they lie, six at a time,
// against B's rows, and C is made in place.
constexpr int64_t kBcastMaxCols = 128;
void sgemm_rows_bcast(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, const float* b, int64_t ldb,
                      float* c, int64_t ldc) {
  const auto* ab = reinterpret_cast<const std::byte*>(a);
  // K in blocks whose rows of B fit in half of L2 (C's tiles accumulate).
  const int64_t most = std::max<int64_t>(256, (int64_t{512} << 10) / (N * 4));
  const int64_t nkb = (K + most - 1) / most, kb_len = (K + nkb - 1) / nkb;
  const int64_t tiles = (M + kBcastRows - 1) / kBcastRows;
  parallel_for(tiles, 1, [&](int64_t t0, int64_t t1) {
    const auto rows_of = [&](int64_t t, int64_t k0, const std::byte** rows) {
      for (int i = 0; i < kBcastRows; ++i)
        rows[i] = ab + (std::min<int64_t>(t * kBcastRows + i, M - 1) * lda + k0) * 4;
    };
    // The short last tile's sums, kept here between K blocks.
    alignas(64) float last[kBcastRows * kBcastMaxCols];
    for (int64_t k0 = 0; k0 < K; k0 += kb_len) {
      const int64_t kc = std::min(kb_len, K - k0);
      for (int64_t t = t0; t < t1; ++t) {
        BcastTile tile{};
        rows_of(t, k0, tile.rows);
        if (t + 1 < t1) rows_of(t + 1, k0, tile.next);
        const int64_t nr = std::min<int64_t>(kBcastRows, M - t * kBcastRows);
        float* const ct = c + t * kBcastRows * ldc;
        for (int64_t j0 = 0; j0 < N; j0 += 64) {
          const int mv = static_cast<int>(std::min<int64_t>(64, N - j0) / 16);
          tile.vecs = b + k0 * ldb + j0;
          tile.ldv = ldb;
          tile.out = nr < kBcastRows ? last + j0 : ct + j0;
          tile.ldo = nr < kBcastRows ? N : ldc;
          bcast_tile_avx512(DType::F32, mv, tile, kc, k0 > 0);
          tile.next[0] = nullptr;
        }
        if (nr < kBcastRows)
          for (int64_t i = 0; i < nr; ++i) std::memcpy(ct + i * ldc, last + i * N, static_cast<size_t>(N) * 4);
      }
    }
  });
}

// From 16 rows (one vector of Aᵀ) to `max_rows`; K at least 128: with
// shorter rows, setting up and writing out the tiles outweighs the transposes
// saved.
bool bcast_suits(Isa isa, int64_t M, int64_t K, int64_t max_rows) {
  return isa == Isa::Avx512 && M >= 16 && M <= max_rows && K >= 128 && K % 16 == 0;
}

// a few rows of A: c = a · B

constexpr int64_t kFewRows = 4;

void row_times_scalar(int64_t N, int64_t K, const float* a, GemmB b, float* c) {
  for (int64_t n = 0; n < N; ++n) {
    double s = 0;
    for (int64_t k = 0; k < K; ++k) s += static_cast<double>(a[k]) * b.b[k * b.bk + n * b.bn];
    c[n] = static_cast<float>(s);
  }
}

// B is K×N row-major: accumulate scaled rows of B into R rows of c at once,
// so each row of B is read once for all of them.
template <int R>
__attribute__((target("avx512f"))) void rows_times_kn_avx512(int64_t N, int64_t K, const float* a, int64_t lda,
                                                             GemmB b, float* c, int64_t ldc) {
  for (int64_t n0 = 0; n0 < N; n0 += 64) {
    const int64_t nn = std::min<int64_t>(64, N - n0);
    __mmask16 m[4];
    for (int v = 0; v < 4; ++v) {
      const int64_t left = std::clamp<int64_t>(nn - 16 * v, 0, 16);
      m[v] = static_cast<__mmask16>((1u << left) - 1);
    }
    __m512 acc[R][4];
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
    for (int64_t k = 0; k < K; ++k) {
      const float* br = b.b + k * b.bk + n0;
      __m512 bv[4];
      for (int v = 0; v < 4; ++v) bv[v] = _mm512_maskz_loadu_ps(m[v], br + 16 * v);
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(a[r * lda + k]);
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < 4; ++v) _mm512_mask_storeu_ps(c + r * ldc + n0 + 16 * v, m[v], acc[r][v]);
  }
}

// Lane j of the result: the sum of the lanes of v[j].
__attribute__((target("avx512f"))) inline __m512 sum_lanes16(const __m512* v) {
  __m512 a[8], b[4];
  for (int i = 0; i < 8; ++i)
    a[i] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * i], v[2 * i + 1]), _mm512_unpackhi_ps(v[2 * i], v[2 * i + 1]));
  for (int i = 0; i < 4; ++i)
    b[i] = _mm512_add_ps(_mm512_shuffle_ps(a[2 * i], a[2 * i + 1], 0x44), _mm512_shuffle_ps(a[2 * i], a[2 * i + 1], 0xEE));
  // b[i], 128-bit part p: partial sums of v[4i..4i+3]; add the four parts.
  const __m512 d0 = _mm512_add_ps(_mm512_shuffle_f32x4(b[0], b[1], 0x88), _mm512_shuffle_f32x4(b[0], b[1], 0xDD));
  const __m512 d1 = _mm512_add_ps(_mm512_shuffle_f32x4(b[2], b[3], 0x88), _mm512_shuffle_f32x4(b[2], b[3], 0xDD));
  return _mm512_add_ps(_mm512_shuffle_f32x4(d0, d1, 0x88), _mm512_shuffle_f32x4(d0, d1, 0xDD));
}

// B given as N rows of K (B(k, n) = b[n*bn + k]): dot products of each of the
// R rows of A with 16 rows of B at a time, their lanes summed together.
template <int R>
__attribute__((target("avx512f"))) void rows_times_nk_avx512(int64_t N, int64_t K, const float* a, int64_t lda,
                                                             GemmB b, float* c, int64_t ldc) {
  int64_t n0 = 0;
  for (; n0 + 16 <= N; n0 += 16) {
    const float* br = b.b + n0 * b.bn;
    for (int r = 0; r < R; ++r) {
      __m512 acc[16];
      for (int j = 0; j < 16; ++j) acc[j] = _mm512_setzero_ps();
      for (int64_t k = 0; k < K; k += 16) {
        const __mmask16 m = K - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (K - k)) - 1);
        const __m512 av = _mm512_maskz_loadu_ps(m, a + r * lda + k);
        for (int j = 0; j < 16; ++j) acc[j] = _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(m, br + j * b.bn + k), acc[j]);
      }
      _mm512_storeu_ps(c + r * ldc + n0, sum_lanes16(acc));
    }
  }
  for (int64_t n = n0; n < N; ++n) {
    const float* br = b.b + n * b.bn;
    __m512 s[R];
    for (int r = 0; r < R; ++r) s[r] = _mm512_setzero_ps();
    for (int64_t k = 0; k < K; k += 16) {
      const __mmask16 m = K - k >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (K - k)) - 1);
      const __m512 bv = _mm512_maskz_loadu_ps(m, br + k);
      for (int r = 0; r < R; ++r) s[r] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + r * lda + k), bv, s[r]);
    }
    for (int r = 0; r < R; ++r) c[r * ldc + n] = _mm512_reduce_add_ps(s[r]);
  }
}

// Up to four rows of A in one pass over B.
__attribute__((target("avx512f"))) void few_rows_avx512(int64_t M, int64_t N, int64_t K, const float* a,
                                                        int64_t lda, GemmB b, float* c, int64_t ldc) {
  const bool kn = b.bn == 1;
  switch (M) {
    case 1: kn ? rows_times_kn_avx512<1>(N, K, a, lda, b, c, ldc) : rows_times_nk_avx512<1>(N, K, a, lda, b, c, ldc); break;
    case 2: kn ? rows_times_kn_avx512<2>(N, K, a, lda, b, c, ldc) : rows_times_nk_avx512<2>(N, K, a, lda, b, c, ldc); break;
    case 3: kn ? rows_times_kn_avx512<3>(N, K, a, lda, b, c, ldc) : rows_times_nk_avx512<3>(N, K, a, lda, b, c, ldc); break;
    default: kn ? rows_times_kn_avx512<4>(N, K, a, lda, b, c, ldc) : rows_times_nk_avx512<4>(N, K, a, lda, b, c, ldc); break;
  }
}

// The same two for AVX2: 32 columns (or one dot product) at a time, scalar tails.
__attribute__((target("avx2,fma"))) void row_times_kn_avx2(int64_t N, int64_t K, const float* a, GemmB b, float* c) {
  int64_t n0 = 0;
  for (; n0 + 32 <= N; n0 += 32) {
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
    for (int64_t k = 0; k < K; ++k) {
      const float* br = b.b + k * b.bk + n0;
      const __m256 av = _mm256_set1_ps(a[k]);
      c0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br), c0);
      c1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 8), c1);
      c2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 16), c2);
      c3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(br + 24), c3);
    }
    _mm256_storeu_ps(c + n0, c0);
    _mm256_storeu_ps(c + n0 + 8, c1);
    _mm256_storeu_ps(c + n0 + 16, c2);
    _mm256_storeu_ps(c + n0 + 24, c3);
  }
  for (int64_t n = n0; n < N; ++n) {
    float s = 0.0f;
    for (int64_t k = 0; k < K; ++k) s += a[k] * b.b[k * b.bk + n];
    c[n] = s;
  }
}

__attribute__((target("avx2,fma"))) void row_times_nk_avx2(int64_t N, int64_t K, const float* a, GemmB b, float* c) {
  for (int64_t n = 0; n < N; ++n) {
    const float* br = b.b + n * b.bn;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    int64_t k = 0;
    for (; k + 16 <= K; k += 16) {
      s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(br + k), s0);
      s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(br + k + 8), s1);
    }
    const __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    float total = _mm_cvtss_f32(h);
    for (; k < K; ++k) total += a[k] * br[k];
    c[n] = total;
  }
}

// Columns of C are split into blocks, one task each, so a task packs (and,
// for stored weights, expands) its own part of B with no hand-over between
// threads, and the whole product is one pass of the pool. A is packed once
// up front, the tiles of one K block side by side (a K-block stride would put
// them all in the same cache sets). Inside a task: per K block, its B panels
// sit in L2; each kMR-row tile of A stays in L1 while it meets every panel
// (a 32 KB panel held in L1 against streamed A tiles left the micro-kernel
// waiting on L2 at 4096 rows).

// Tiles of near-equal height: a short last tile runs its few rows at about
// half the FMA rate. Rows [first, first + count) of tile mt.
}  // namespace

std::pair<int64_t, int64_t> tile_rows(int64_t M, int64_t mt) {
  const int64_t mtiles = (M + kMR - 1) / kMR;
  return {mt * M / mtiles, (mt + 1) * M / mtiles - mt * M / mtiles};
}

namespace {

// A packed for the micro-kernels: tile mt of K block kb at
// (kb * mtiles + mt) * kMR * kKC, as ap[k * kMR + i] = row i at k (the tiles
// of one K block side by side: a K-block stride would put them all in the
// same cache sets).
void pack_a_tiles(int64_t M, int64_t K, const float* a, int64_t lda, float* apk, Isa isa) {
  const int64_t mtiles = (M + kMR - 1) / kMR, nkb = (K + kKC - 1) / kKC, tile = kMR * kKC;
  parallel_for(mtiles, 1, [&](int64_t b, int64_t e) {
    for (int64_t mt = b; mt < e; ++mt) {
      const auto [m0, mr] = tile_rows(M, mt);
      for (int64_t kb = 0; kb < nkb; ++kb) {
        const int64_t k0 = kb * kKC, kc = std::min(kKC, K - k0);
        float* ap = apk + (kb * mtiles + mt) * tile;
        const float* rows[kMR];
        for (int64_t i = 0; i < kMR; ++i) rows[i] = a + (m0 + std::min(i, mr - 1)) * lda + k0;
        const int64_t done = isa == Isa::Avx512 ? pack_a_avx512(rows, kc, ap)
                             : isa == Isa::Avx2 ? pack_a_avx2(rows, kc, ap)
                                                : 0;
        for (int64_t i = 0; i < kMR; ++i)
          for (int64_t k = done; k < kc; ++k) ap[k * kMR + i] = rows[i][k];
      }
    }
  });
}

// n half-precision values (F16 or BF16) as floats.
template <DType T>
__attribute__((target("avx512f"))) void expand_avx512(const std::byte* s, float* d, int64_t n) {
  for (int64_t i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(d + i, load_lanes16<T>(s + 2 * i));
}
template <DType T>
__attribute__((target("avx2,f16c"))) void expand_avx2(const std::byte* s, float* d, int64_t n) {
  for (int64_t i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(d + i, load_lanes8<T>(s + 2 * i));
}
void expand_halves(DType t, const std::byte* s, float* d, int64_t n, Isa isa) {
  int64_t done = 0;
  if (isa == Isa::Avx512) {
    t == DType::F16 ? expand_avx512<DType::F16>(s, d, n) : expand_avx512<DType::BF16>(s, d, n);
    done = n / 16 * 16;
  } else if (isa == Isa::Avx2) {
    t == DType::F16 ? expand_avx2<DType::F16>(s, d, n) : expand_avx2<DType::BF16>(s, d, n);
    done = n / 8 * 8;
  }
  const auto* h = reinterpret_cast<const uint16_t*>(s);
  for (int64_t i = done; i < n; ++i) d[i] = t == DType::F16 ? f16_to_f32(h[i]) : bf16_to_f32(h[i]);
}

// What a product does beyond C = A · B: A already packed (pack_a_tiles), B
// packed a block of panels at a time (instead of `panel` and `source`), and
// a pass over each column block of C once its sums are complete.
struct DriverExtras {
  const void* apacked = nullptr;
  DType a_type = DType::F32;  // of apacked: F32, F16 or BF16 (expanded a tile at a time)
  BlockPackFn block_pack = nullptr;
  BlockSourceFn block_source = nullptr;
  EpilogueFn epilogue = nullptr;
  const void* ectx = nullptr;
};

void gemm_driver(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, PanelFn panel, SourceFn source,
                 const void* pctx, float* c, int64_t ldc, Isa isa, const DriverExtras& extras = {}) {
  const int64_t panels = (N + kNR - 1) / kNR;
  const int64_t mtiles = (M + kMR - 1) / kMR;
  const int64_t nkb = (K + kKC - 1) / kKC;
  const int64_t tile = kMR * kKC;
  thread_local Scratch apacked;
  const float* apk = static_cast<const float*>(extras.apacked);
  const auto* apk_half = static_cast<const std::byte*>(extras.apacked);
  const bool half_a = extras.a_type != DType::F32;
  if (apk == nullptr) {
    float* const fresh = apacked.get<float>(static_cast<size_t>(mtiles * nkb * tile));  // workers must not name it
    pack_a_tiles(M, K, a, lda, fresh, isa);
    apk = fresh;
  }
  // Enough column blocks for every thread to have a few, of at most 8
  // panels; 16 once a K block of A (every row) outgrows L2, since each column
  // block streams all of A again (+3-7 % at 4096 rows; at 64 rows 16 cost 5 %).
  constexpr int64_t kMaxPanels = 16;
  const int64_t threads = num_threads();
  // Images packed a block at a time spread their per-row work over 16.
  const int64_t max_panels =
      M * kKC * 4 > (int64_t{1} << 20) || extras.block_pack != nullptr ? kMaxPanels : kMaxPanels / 2;
  const int64_t per_block = std::clamp<int64_t>(panels / (threads * 3), 1, max_panels);
  const int64_t nblocks = (panels + per_block - 1) / per_block;
  parallel_for(nblocks, 1, [&](int64_t b, int64_t e) {
    thread_local Scratch packed_b;
    float* const packed = packed_b.get<float>(static_cast<size_t>(per_block * kNR * kKC));
    float tmp[kMR * kNR];
    alignas(64) float atile[half_a ? kMR * kKC : 1];
    std::vector<FetchRun> runs;
    for (int64_t blk = b; blk < e; ++blk) {
      const int64_t p0 = blk * per_block, np = std::min(per_block, panels - p0);
      for (int64_t kb = 0; kb < nkb; ++kb) {
        const int64_t k0 = kb * kKC, kc = std::min(kKC, K - k0);
        const bool acc = kb > 0;
        Panel pan[kMaxPanels];
        if (extras.block_pack != nullptr) {
          extras.block_pack(pctx, p0, np, k0, kc, N, packed);
          for (int64_t j = 0; j < np; ++j) pan[j] = {packed + j * kNR * kc, packed + j * kNR * kc + 16, kNR};
        } else {
          for (int64_t j = 0; j < np; ++j) pan[j] = panel(pctx, p0 + j, k0, kc, N, packed + j * kNR * kc);
        }
        // The next pack's source, spread evenly over this block's products.
        runs.clear();
        const int64_t next_blk = kb + 1 < nkb ? blk : blk + 1, next_kb = kb + 1 < nkb ? kb + 1 : 0;
        if (next_blk < e) {
          const int64_t q0 = next_blk * per_block, nq = std::min(per_block, panels - q0);
          const int64_t nk0 = next_kb * kKC, nkc = std::min(kKC, K - nk0);
          if (extras.block_source != nullptr) extras.block_source(pctx, q0, nq, nk0, nkc, N, runs);
          else if (source != nullptr)
            for (int64_t j = 0; j < nq; ++j) source(pctx, q0 + j, nk0, nkc, N, runs);
        }
        Fetch source_lines = close_runs(runs);
        const int64_t quota = std::min<int64_t>(kc, (source_lines.left + mtiles * np - 1) / (mtiles * np));
        for (int64_t mt = 0; mt < mtiles; ++mt) {
          const auto [m0, mr] = tile_rows(M, mt);
          const float* at;
          if (half_a) {
            // Half-precision A stays so in memory; each tile is expanded
            // here, once for all the block's panels.
            expand_halves(extras.a_type, apk_half + (kb * mtiles + mt) * tile * 2, atile, kMR * kc, isa);
            at = atile;
          } else {
            at = apk + (kb * mtiles + mt) * tile;
          }
          // The next A tile comes from memory (all of packed A is far larger
          // than the caches): fetch it into L2 a slice per panel meanwhile,
          // with this step's share of the next pack's source. The micro-kernel
          // spreads them over its steps: issued in a burst, they stalled the
          // thread on full fill buffers.
          const int64_t a_bytes = tile * (half_a ? 2 : 4);
          const char* next_a = half_a ? reinterpret_cast<const char*>(apk_half + (kb * mtiles + mt + 1) * a_bytes)
                                      : reinterpret_cast<const char*>(at + tile);
          const int64_t slice = (a_bytes + np - 1) / np;
          for (int64_t j = 0; j < np; ++j) {
            const int64_t head_bytes = std::min<int64_t>((j + 1) * slice, a_bytes) - j * slice;
            const int64_t head = mt + 1 < mtiles ? std::clamp<int64_t>((head_bytes + 63) / 64, 0, kc) : 0;
            Fetch fetch = source_lines.take(std::min(quota, kc - head));
            fetch.head = next_a + j * slice;
            fetch.head_lines = head;
            fetch.n += head;
            const int64_t n0 = (p0 + j) * kNR, nr = std::min<int64_t>(kNR, N - n0);
            float* ct = c + m0 * ldc + n0;
            if (nr == kNR) {
              micro(isa, mr, kc, at, pan[j], ct, ldc, acc, fetch);
              pan[j].group_lo = pan[j].group_hi = nullptr;
            } else {
              for (int64_t i = 0; i < mr; ++i)
                for (int64_t q = 0; q < kNR; ++q) tmp[i * kNR + q] = acc && q < nr ? ct[i * ldc + q] : 0.0f;
              micro(isa, mr, kc, at, pan[j], tmp, kNR, acc, fetch);
              for (int64_t i = 0; i < mr; ++i) std::memcpy(ct + i * ldc, tmp + i * kNR, static_cast<size_t>(nr) * 4);
            }
          }
        }
      }
      if (extras.epilogue != nullptr) extras.epilogue(extras.ectx, p0 * kNR, std::min(N, (p0 + np) * kNR));
    }
  });
  apacked.trim();
}

}  // namespace

void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, GemmB b, float* c, int64_t ldc, Isa isa) {
  if (M == 0 || N == 0) return;
  if (K == 0) {
    for (int64_t i = 0; i < M; ++i) std::fill(c + i * ldc, c + i * ldc + N, 0.0f);
    return;
  }
  if (isa == Isa::Avx512 && M <= kFewRows && (b.bn == 1 || b.bk == 1)) {
    // A decode step's attention (one query row per head of a key/value
    // group): stream B once, no packing.
    few_rows_avx512(M, N, K, a, lda, b, c, ldc);
    return;
  }
  if (M == 1 && (b.bn == 1 || b.bk == 1)) {
    if (isa == Isa::Avx2) {
      if (b.bn == 1) row_times_kn_avx2(N, K, a, b, c);
      else row_times_nk_avx2(N, K, a, b, c);
    } else {
      row_times_scalar(N, K, a, b, c);
    }
    return;
  }
  if (b.bn == 1 && isa == Isa::Avx512 && N % 16 == 0 && N <= kBcastMaxCols && M >= kBcastRows) {
    sgemm_rows_bcast(M, N, K, a, lda, b.b, b.bk, c, ldc);
    return;
  }
  if (b.bk == 1 && bcast_suits(isa, M, K, kBcastMaxRowsInCache)) {
    sgemm_bcast(M, N, K, a, lda, DType::F32, reinterpret_cast<const std::byte*>(b.b), b.bn * 4, c, ldc);
    return;
  }
  gemm_driver(M, N, K, a, lda, &packed_panel<pack_f32>, nullptr, &b, c, ldc, isa);
}

size_t packed_a_floats(int64_t M, int64_t K) {
  return static_cast<size_t>((M + kMR - 1) / kMR * ((K + kKC - 1) / kKC) * kMR * kKC);
}

void pack_a(int64_t M, int64_t K, const float* a, int64_t lda, float* out, Isa isa) {
  pack_a_tiles(M, K, a, lda, out, isa);
}

void add_fetch_run(const void* p, int64_t bytes, std::vector<FetchRun>& runs) {
  add_run(static_cast<const std::byte*>(p), bytes, runs);
}

void micro_tile(Isa isa, int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc,
                bool accumulate) {
  micro(isa, mr, kc, a, p, c, ldc, accumulate, Fetch{});
}

void pack_rows_to_panel(const float* rows, int64_t ld, int64_t nr, int64_t kc, float* p) {
  pack_transposed(rows, ld, nr, kc, p);
}

void sgemm_packed(int64_t M, int64_t N, int64_t K, const void* apacked, DType a_type, BlockPackFn pack,
                  BlockSourceFn source, const void* pctx, float* c, int64_t ldc, EpilogueFn epilogue, const void* ectx,
                  Isa isa) {
  if (M == 0 || N == 0) return;
  gemm_driver(M, N, K, nullptr, 0, nullptr, nullptr, pctx, c, ldc, isa,
              {apacked, a_type, pack, source, epilogue, ectx});
}

void sgemm_weight(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, DType wt, const std::byte* w,
                  size_t w_row_bytes, float* c, int64_t ldc, Isa isa, const std::byte* interleaved) {
  if (M == 0 || N == 0) return;
  if (interleaved == nullptr && is_float_type(wt) && bcast_suits(isa, M, K, kBcastMaxRows)) {
    sgemm_bcast(M, N, K, a, lda, wt, w, static_cast<int64_t>(w_row_bytes), c, ldc);
    return;
  }
  const WeightB wb{wt, w, w_row_bytes, interleaved, K, isa};
  gemm_driver(M, N, K, a, lda, &weight_panel, &weight_source, &wb, c, ldc, isa);
}

}  // namespace tensor::kern
