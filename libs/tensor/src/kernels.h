// Internal kernel interface: activation formats, dot products and the fp32
// matrix product, each with a scalar reference and SIMD variants chosen once
// at run time from the CPU's features.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/runtime.h"

namespace tensor {
struct WeightRef;
}

namespace tensor::kern {

enum class Isa { Scalar, Avx2, Avx512 };
// The widest level the CPU has, lowered by the runtime options' cap.
Isa detected_isa();
IsaCap runtime_isa_cap();

// Activation block for the 32-element weight types: scale, the sum of the
// quantized values (for the offset and min terms) and the values.
struct A8 {
  float d;
  int32_t sum;
  int8_t qs[32];
};
static_assert(sizeof(A8) == 40);

// Which activation format a weight type multiplies with.
enum class ActFormat { F32, A8, Q8K };
ActFormat act_format(DType weight);
// Bytes of one activation row of k elements in that format.
size_t act_row_bytes(ActFormat f, int64_t k);
// Scalar reference; the vector version gives identical bytes.
void quantize_act_row(ActFormat f, const float* x, void* out, int64_t k);
void quantize_act_row(ActFormat f, const float* x, void* out, int64_t k, Isa isa);
bool quantize_act_avx512(ActFormat f, const float* x, void* out, int64_t k);

// out[r] = dot(weight row r, activation row) for r in [0, rows): the rows are
// `row_stride` bytes apart, k elements long.
using DotRowsFn = void (*)(const std::byte* w, size_t row_stride, int64_t rows, const void* act, int64_t k,
                           float* out);

// The kernel for a weight type at an instruction-set level (falls back to a
// lower level where no specialised kernel exists). `isa` defaults to the best.
DotRowsFn dot_rows_kernel(DType weight, Isa isa);
DotRowsFn dot_rows_kernel(DType weight);

// Per-ISA tables; nullptr entries fall back to the next level down.
DotRowsFn dot_rows_scalar(DType weight);
DotRowsFn dot_rows_avx2(DType weight);
DotRowsFn dot_rows_avx512(DType weight);

// The vectorised exponentials (see exp_affine and silu_mul in ops.h) at a
// given instruction-set level.
float exp_affine(float* x, int64_t n, float scale, float shift, Isa isa);
// attention_f16_cache (ops.h) at a given instruction-set level.
void attention_f16_cache(const float* q, int64_t positions, int64_t heads, int64_t ldq, int64_t first,
                         const uint16_t* k, const uint16_t* v, int64_t d, float scale, float* out, int64_t ldo,
                         Isa isa);
void silu_mul(float* g, const float* u, int64_t n, Isa isa);

// C (M×N, row stride ldc) = A (M×K, row stride lda) · B where B is given by
// Bp(k, n) = b[k*bk + n*bn] (so both K×N and N×K layouts work); `accumulate`
// adds to C instead of overwriting.
struct GemmB {
  const float* b;
  int64_t bk, bn;
};
void sgemm(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, GemmB b, float* c, int64_t ldc,
           Isa isa);
// Weights interleaved by 16 rows (see interleave_rows). One group-block
// (the same block position of 16 rows) per type:
struct Q4KGroup {
  uint16_t d[16], dmin[16];
  uint8_t sc[8][16];           // scale of sub-block s, per row
  uint8_t mn[8][16];           // min of sub-block s, per row
  uint8_t q[8][4][16][4];      // sub-block s, chunk c, row j: byte i = element 8c+i | element 8c+4+i << 4
};
struct Q5KGroup {
  uint16_t d[16], dmin[16];
  uint8_t sc[8][16];
  uint8_t mn[8][16];
  uint8_t q[8][4][16][4];      // low four bits, as in Q4KGroup
  uint8_t qh[8][16][4];        // sub-block s, row j: bit 2c + h of byte i = fifth bit of element 8c + 4h + i
};
struct Q40Group {
  uint16_t d[16];
  uint8_t q[4][16][4];         // chunk c, row j: byte i = code 8c+i | code 8c+4+i << 4
};
// Q4_1, Q5_0, Q5_1: the Q4_0 code layout (low four bits), with the mins and
// the fifth bits (row j, byte i: bit 2c + h = fifth bit of element 8c + 4h + i).
struct Q41Group {
  uint16_t d[16], m[16];
  uint8_t q[4][16][4];
};
struct Q50Group {
  uint16_t d[16];
  uint8_t qh[16][4];
  uint8_t q[4][16][4];
};
struct Q51Group {
  uint16_t d[16], m[16];
  uint8_t qh[16][4];
  uint8_t q[4][16][4];
};
static_assert(sizeof(Q41Group) == 16 * sizeof(blocks::Q4_1) && sizeof(Q50Group) == 16 * sizeof(blocks::Q5_0) &&
              sizeof(Q51Group) == 16 * sizeof(blocks::Q5_1));
struct Q80Group {
  uint16_t d[16];
  uint8_t q[8][16][4];         // chunk c, row j: byte i = code 4c+i + 128 (unsigned)
};
struct Q6KGroup {
  uint16_t d[16];
  int8_t sc[16][16];           // scale of sub-block s (16 elements), per row
  struct Sub {
    uint8_t q[3][16][4];       // quad t, row j: byte i = code(e 4t+i) | bits 2t..2t+1 of code(e 12+i) << 6
  } q[16];
};
struct Q3KGroup {
  uint16_t d[16];
  int8_t sc[16][16];           // scale − 32 of sub-block s (16 elements), per row
  uint8_t q[16][16][4];        // sub-block s, row j: byte i = low2(e i) | low2(e 4+i) << 2 | … | low2(e 12+i) << 6
  uint8_t h[8][16][4];         // sub-blocks 2p, 2p+1; row j, byte i: bit t = high bit of e 4t+i of 2p, bit 4+t of 2p+1
};
static_assert(sizeof(Q3KGroup) == 1824);
struct Q2KGroup {
  uint16_t d[16], dmin[16];
  uint8_t scm[16][16];         // sub-block s, row j: scale | min << 4, as stored
  uint8_t q[16][16][4];        // as in Q3KGroup: byte i = code(e i) | code(e 4+i) << 2 | … | code(e 12+i) << 6
};
static_assert(sizeof(Q2KGroup) == 16 * sizeof(blocks::Q2_K));
static_assert(sizeof(Q4KGroup) == 2368 && sizeof(Q40Group) == 288 && sizeof(Q80Group) == 544 &&
              sizeof(Q6KGroup) == 16 * sizeof(blocks::Q6_K) && sizeof(Q5KGroup) == 2880);
// Float weights (F32, F16, BF16) go 16 rows to a group the same way, one
// element per group-block: 16 stored values, lane j = row j.
inline bool is_float_type(DType t) { return t == DType::F32 || t == DType::F16 || t == DType::BF16; }
// Bytes of one group-block, or 0 when the type is not interleaved.
size_t x16_group_bytes(DType t);
// Groups [g0, g1) of w as interleave_rows lays them out, group g0 first in
// `out` ((g1 - g0) · cols / block size group-blocks).
void interleave_groups(const WeightRef& w, int64_t g0, int64_t g1, std::byte* out);
// out[r][0..16) = the 16 rows of group r (nb group-blocks) against one
// activation row in the type's activation format, for r < n, n = 1 or 2.
// Two groups are read side by side: with a kernel's arithmetic between its
// loads, one stream per thread leaves memory idle that two streams keep
// busy. The K-quant kernels alternate per sub-block, the others per block,
// so that the two streams advance a few hundred bytes at a time.
using DotX16Fn = void (*)(const std::byte* const* groups, int n, int64_t nb, const void* act, float* const* out);
// A typed group kernel, F<1> and F<2> for one group and two, as a DotX16Fn.
template <class Group, class Act, void (*F1)(const Group* const*, int64_t, const Act*, float* const*),
          void (*F2)(const Group* const*, int64_t, const Act*, float* const*)>
void x16_entry(const std::byte* const* g, int n, int64_t nb, const void* act, float* const* out) {
  const Group* typed[2] = {reinterpret_cast<const Group*>(g[0]),
                           n > 1 ? reinterpret_cast<const Group*>(g[1]) : nullptr};
  (n > 1 ? F2 : F1)(typed, nb, static_cast<const Act*>(act), out);
}
// Several activation rows (n ≤ kManyRows, `act_bytes` apart) against one
// group, whose codes are unpacked once for up to MaxT of them at a time:
// out[t·ldo + j] is row j of the group times activation row t.
inline constexpr int kManyRows = 8;
using DotX16ManyFn = void (*)(const std::byte* group, int64_t nb, const void* act, size_t act_bytes, int n,
                              float* out, int64_t ldo);
template <class Group, class Act, template <int> class K, int MaxT>
void x16_many_entry(const std::byte* g, int64_t nb, const void* act, size_t act_bytes, int n, float* out,
                    int64_t ldo) {
  const auto* group = reinterpret_cast<const Group*>(g);
  const auto* a = static_cast<const Act*>(act);
  const auto astride = static_cast<int64_t>(act_bytes / sizeof(Act));
  for (; n > 0; n -= MaxT, a += MaxT * astride, out += MaxT * ldo) {
    switch (std::min(n, MaxT)) {
      case 1: K<1>::run(group, nb, a, astride, out, ldo); break;
      case 2: K<2>::run(group, nb, a, astride, out, ldo); break;
      case 3: K<3>::run(group, nb, a, astride, out, ldo); break;
      case 4: K<4>::run(group, nb, a, astride, out, ldo); break;
      case 5: if constexpr (MaxT >= 5) K<5>::run(group, nb, a, astride, out, ldo); break;
      case 6: if constexpr (MaxT >= 6) K<6>::run(group, nb, a, astride, out, ldo); break;
      case 7: if constexpr (MaxT >= 7) K<7>::run(group, nb, a, astride, out, ldo); break;
      default: if constexpr (MaxT >= 8) K<8>::run(group, nb, a, astride, out, ldo); break;
    }
  }
}
// nullptr for types without one (they loop the single-row kernel).
DotX16ManyFn dot_x16_many_avx512(DType t);
// AVX2 with or without AVX-VNNI (u8·s8 sums of four in one instruction,
// else maddubs pairs); the others at the level are the same either way.
DotX16ManyFn dot_x16_many_avx2(DType t, bool vnni);
// The many-row kernel at an instruction-set level, or nullptr.
DotX16ManyFn dot_x16_many_kernel(DType t, Isa isa);
DotX16Fn dot_x16_avx512(DType t);
DotX16Fn dot_x16_avx2(DType t, bool vnni);
// Whether the AVX2 kernels use AVX-VNNI: the CPU has it, and the runtime
// options' cap does not rule it out.
bool avx_vnni();
// The interleaved kernel for a type at an instruction-set level (the best
// one at or below it), or nullptr: then the type is not interleaved.
DotX16Fn dot_x16_kernel(DType t, Isa isa);
// Row `row` of an interleaved matrix, elements [k0, k0 + kc) (whole blocks), as floats.
void dequantize_interleaved(DType t, const std::byte* data, int64_t k, int64_t row, int64_t k0, int64_t kc,
                            float* out);
// One group-block (16 rows × one block) as floats in panel order:
// p[e * ldp + j] = element e of row j. Same values as dequantize_interleaved.
void x16_block_to_panel(DType t, const std::byte* group, float* p, int64_t ldp, Isa isa);
void x16_block_to_panel_avx512(DType t, const std::byte* group, float* p, int64_t ldp);
// The same for the types x16_panels_avx2 names (the interleaved block
// types); false, with nothing written, for the others.
bool x16_block_to_panel_avx2(DType t, const std::byte* group, float* p, int64_t ldp);
bool x16_panels_avx2(DType t);
// Elements [e0, e0 + n) of a float group as floats in panel order:
// p[e * ldp + j] = element e0 + e of row j.
void x16_floats_to_panel(DType t, const std::byte* group, int64_t e0, int64_t n, float* p, int64_t ldp, Isa isa);
void x16_floats_to_panel_avx512(DType t, const std::byte* group, int64_t e0, int64_t n, float* p, int64_t ldp);
void x16_floats_to_panel_avx2(DType t, const std::byte* group, int64_t e0, int64_t n, float* p, int64_t ldp);

// Same with B = rows of a stored weight W (N×K, any dtype): C = A · Wᵀ.
void sgemm_weight(int64_t M, int64_t N, int64_t K, const float* a, int64_t lda, DType wt, const std::byte* w,
                  size_t w_row_bytes, float* c, int64_t ldc, Isa isa, const std::byte* interleaved = nullptr);

// Cache lines a micro-kernel fetches into L2 on the side, one per step: what
// the next products read (the next A tile, the next panels' weights), spread
// over the products before them. They lie in runs of consecutive lines, so a
// fetch is a few pointers, not a list of every line: building such lists
// cost 5-8 % of a 64-row product.
struct FetchRun {
  const char* first;
  int64_t lines;
};
struct Fetch {
  const char* head = nullptr;  // a run fetched first
  int64_t head_lines = 0;
  // Then the runs from `run` on, from line `at`; the runs end with a
  // {nullptr, 0} sentinel.
  const char* at = nullptr;
  const char* end = nullptr;  // end of the current run
  const FetchRun* run = nullptr;
  int64_t left = 0;  // lines in the runs from `at` on
  int64_t n = 0;  // lines this product fetches

  Fetch() = default;
  // Field by field through registers: a copy made of 16-byte moves right
  // after the fields' 8-byte stores cannot take them from the store buffer,
  // and stalled every micro-kernel call (4-9 % of products with short K).
  Fetch(const Fetch& o)
      : head(pass(o.head)), head_lines(pass(o.head_lines)), at(pass(o.at)), end(pass(o.end)), run(pass(o.run)),
        left(pass(o.left)), n(pass(o.n)) {}
  Fetch& operator=(const Fetch& o) {
    head = pass(o.head), head_lines = pass(o.head_lines), at = pass(o.at), end = pass(o.end), run = pass(o.run);
    left = pass(o.left), n = pass(o.n);
    return *this;
  }

  template <class T>
  static T pass(T v) {
    asm("" : "+r"(v));
    return v;
  }

  // A cursor at the first of `lines` lines in runs ending with the sentinel.
  static Fetch over(const FetchRun* runs, int64_t lines);
  // The next n lines (fewer when fewer are left), for one product; this
  // cursor moves past them.
  Fetch take(int64_t n);
  // The next line: a product calls this n times.
  const char* next() {
    if (head_lines > 0) {
      --head_lines;
      const char* line = head;
      head += 64;
      return line;
    }
    const char* line = at;
    at += 64;
    if (at == end) {
      ++run;
      at = run->first;
      end = at + 64 * run->lines;
    }
    return line;
  }
};
// A panel of kNR columns of B: column j < 16 of step k at lo[k*ld + j], column
// 16 + j at hi[k*ld + j]. Packed panels are {p, p + 16, kNR}; interleaved
// float weights are read in place, one 16-row group per half.
struct Panel {
  const float* lo;
  const float* hi;
  int64_t ld;
  // Interleaved float weights (AVX-512 only): the two 16-row groups (16
  // values a step), which the first product reads in place, converting them
  // into `fill` (a packed panel: lo == fill, hi == fill + 16) for the
  // products after it. Converted in a pass of their own, half-precision ones
  // cost 15 % of a 64-row product: the pass waits on memory with nothing to
  // overlap it.
  const std::byte* group_lo = nullptr;
  const std::byte* group_hi = nullptr;
  DType group_type = DType::F32;
  float* fill = nullptr;
};
// Micro-kernels: C[mr×kNR] (+)= A · P, with A packed as a[k*kMR + i] (rows
// i < mr). Return false when the ISA has no kernel.
bool micro_avx512(int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
                  const Fetch& fetch = {});
bool micro_avx2(int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc, bool accumulate,
                const Fetch& fetch = {});
inline constexpr int kNR = 32;  // panel width shared by all micro-kernels
inline constexpr int kMR = 12;

// Broadcast tiles: out_i (+)= Σ_{k<kc} row_i(k) · vecs_k for kBcastRows rows
// (type F32, F16 or BF16) and mv ≤ 4 vectors of 16 values a step, each
// value of a row broadcast where it lies. For products whose other operand
// has only a few dozen rows or columns: packing either would cost more than
// the products that share it. kc is a multiple of 16 for half-precision rows.
inline constexpr int kBcastRows = 6;
struct BcastTile {
  const std::byte* rows[kBcastRows];  // at the tile's first k
  const std::byte* next[kBcastRows];  // the next tile's rows, fetched into L2 on the way (or null)
  const float* vecs;  // step k's 16·mv values at vecs + k·ldv
  int64_t ldv;
  float* out;  // row i's 16·mv sums at out + i·ldo
  int64_t ldo;
};
void bcast_tile_avx512(DType t, int mv, const BcastTile& tile, int64_t kc, bool accumulate);

}  // namespace tensor::kern

namespace tensor::kern {
// products with A packed once (a convolution's weights) and B packed
// a block of panels at a time on the way (an image read as the product
// needs it).
// Packs panels [p0, p0 + np) of a K block, panel j at p + j·kNR·kc:
// P[k][l] = B(k0 + k, (p0 + j)·kNR + l) for k < kc (zero past column N).
using BlockPackFn = void (*)(const void* ctx, int64_t p0, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p);
// Appends the cache lines that packing the same panels reads, so that they
// are fetched while the panels before them are multiplied.
using BlockSourceFn = void (*)(const void* ctx, int64_t p0, int64_t np, int64_t k0, int64_t kc, int64_t N,
                               std::vector<FetchRun>& runs);
// Appends the lines of [p, p + bytes) to runs (joined to the last when adjacent).
void add_fetch_run(const void* p, int64_t bytes, std::vector<FetchRun>& runs);
// Called once the sums of columns [n0, n1) of C are complete (every row).
using EpilogueFn = void (*)(const void* ctx, int64_t n0, int64_t n1);
// Floats of A (M × K) packed by pack_a: tile mt (kMR rows, near-equal
// heights) of K block kb (kKC values) at (kb · tiles + mt) · kMR · kKC.
inline constexpr int64_t kKC = 256;
size_t packed_a_floats(int64_t M, int64_t K);
void pack_a(int64_t M, int64_t K, const float* a, int64_t lda, float* out, Isa isa);
// C (M × N, rows ldc apart) = A · B, the column blocks spread on the pool;
// A packed by pack_a, its values stored as a_type (F32, or F16 / BF16 with
// the same layout, expanded a tile at a time); `source` and `epilogue` may
// be null.
void sgemm_packed(int64_t M, int64_t N, int64_t K, const void* apacked, DType a_type, BlockPackFn pack,
                  BlockSourceFn source, const void* pctx, float* c, int64_t ldc, EpilogueFn epilogue, const void* ectx,
                  Isa isa);
// Rows [first, first + count) of tile mt of an M-row A packed by pack_a.
std::pair<int64_t, int64_t> tile_rows(int64_t M, int64_t mt);
// One micro-kernel call at a level: C[mr × kNR] (+)= A tile · panel.
void micro_tile(Isa isa, int64_t mr, int64_t kc, const float* a, const Panel& p, float* c, int64_t ldc,
                bool accumulate);
// nr ≤ kNR rows (ld apart) of kc values as a panel: p[k·kNR + j] = rows[j·ld + k], zero for j ≥ nr.
void pack_rows_to_panel(const float* rows, int64_t ld, int64_t nr, int64_t kc, float* p);
}  // namespace tensor::kern

// element-wise and normalisation rows (rows.cpp), at a given level.
// Operands with stride 0 are one value broadcast along the row.
namespace tensor::kern {
enum class Bin { Add, Sub, Mul, Div };
enum class Map { AddScalar, MulScalar, Exp, Neg, Sqrt, Sigmoid };
// y = act(x)
void act_row(Act act, const float* x, float* y, int64_t n, Isa isa);
// y = act(x + b)
void bias_act_row(Act act, const float* x, const float* b, int64_t sb, float* y, int64_t n, Isa isa);
// y = act(g) · u
void gated_row(Act act, const float* g, const float* u, float* y, int64_t n, Isa isa);
// y = act(x · scale + shift)
void affine_act_row(Act act, const float* x, float scale, float shift, float* y, int64_t n, Isa isa);
void binary_row(Bin op, const float* a, int64_t sa, const float* b, int64_t sb, float* y, int64_t n, Isa isa);
// y = x · (1 + scale) + shift
void modulate_row(const float* x, const float* shift, int64_t s_shift, const float* scale, int64_t s_scale, float* y,
                  int64_t n, Isa isa);
// y = op(x) (k: the scalar of AddScalar and MulScalar)
void map_row(Map op, float k, const float* x, float* y, int64_t n, Isa isa);
// Adds Σ(x − shift) and Σ(x − shift)² to *s1 and *s2.
void shifted_sums(const float* x, int64_t n, float shift, double* s1, double* s2, Isa isa);
// y = (x − mean) · inv · w + b; w and b may be null.
void normalize_row(const float* x, float mean, float inv, const float* w, const float* b, float* y, int64_t n, Isa isa);
float row_max(const float* x, int64_t n, Isa isa);
}  // namespace tensor::kern

namespace tensor::kern {
// conv2d with the products at a given instruction-set level.
Result<Tensor> conv2d_at(const Tensor& x, const Conv2dWeight& w, const Conv2dOptions& o, Isa isa);
}  // namespace tensor::kern

namespace tensor::kern {
// attention with the kernels of a given instruction-set level.
Result<Tensor> attention_at(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o, Isa isa);
}  // namespace tensor::kern
