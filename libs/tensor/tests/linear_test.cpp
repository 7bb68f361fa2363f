#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/thread_pool.h"

using namespace tensor;

namespace {

const DType kWeightTypes[] = {DType::F32,  DType::F16,  DType::BF16, DType::Q4_0, DType::Q4_1,
                              DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q2_K, DType::Q3_K,
                              DType::Q4_K, DType::Q5_K, DType::Q6_K};

std::vector<float> randn(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Weights of any type: quantized from random values where we can quantize,
// else random bits with sane block scales (K-quant storage types).
Tensor random_weights(DType t, int64_t rows, int64_t k, uint32_t seed) {
  const Tensor f = Tensor::from_f32(randn(static_cast<size_t>(rows * k), seed), {rows, k});
  if (can_quantize_to(t)) return f.to(t).value();
  Tensor w = Tensor::zeros({rows, k}, t);
  std::mt19937 rng(seed);
  auto* p = reinterpret_cast<uint8_t*>(w.raw_mut());
  for (size_t i = 0; i < w.nbytes(); ++i) p[i] = static_cast<uint8_t>(rng());
  // Offsets of the f16 scales inside each block.
  std::vector<size_t> halves;
  switch (t) {
    case DType::Q2_K: halves = {80, 82}; break;
    case DType::Q3_K: halves = {108}; break;
    case DType::Q4_K:
    case DType::Q5_K: halves = {0, 2}; break;
    case DType::Q6_K: halves = {208}; break;
    default: break;
  }
  std::uniform_real_distribution<float> scale(0.001f, 0.02f);
  const size_t nblocks = w.nbytes() / type_size(t);
  for (size_t b = 0; b < nblocks; ++b)
    for (size_t off : halves) {
      const uint16_t h = f32_to_f16(scale(rng));
      std::memcpy(p + b * type_size(t) + off, &h, 2);
    }
  return w;
}

// The interleaved kernels of a type at every level this CPU runs: AVX2
// without and with AVX-VNNI, AVX-512.
struct KernelLevel {
  std::string name;
  kern::DotX16Fn dot;
  kern::DotX16ManyFn many;
};
std::vector<KernelLevel> kernel_levels(DType t) {
  std::vector<KernelLevel> levels;
  if (kern::detected_isa() >= kern::Isa::Avx2) {
    levels.push_back({"avx2", kern::dot_x16_avx2(t, false), kern::dot_x16_many_avx2(t, false)});
    if (kern::avx_vnni()) levels.push_back({"avx2 vnni", kern::dot_x16_avx2(t, true), kern::dot_x16_many_avx2(t, true)});
  }
  if (kern::detected_isa() == kern::Isa::Avx512)
    levels.push_back({"avx512", kern::dot_x16_kernel(t, kern::Isa::Avx512), kern::dot_x16_many_kernel(t, kern::Isa::Avx512)});
  return levels;
}

}  // namespace

// Every SIMD dot kernel against the scalar reference on the same quantized
// activations: they differ only by summation order, so the gap is bounded by
// a small multiple of float rounding of the sum of |w·a|.
TEST(Kernels, DotRowsMatchScalarReference) {
  const int64_t rows = 7;
  // Even and odd block counts (kernels pair blocks up).
  for (int64_t blocks_per_row : {16, 3})
  for (DType t : kWeightTypes) {
    const int64_t k = blocks_per_row * std::max<int64_t>(32, block_size(t));
    const auto x = randn(static_cast<size_t>(k), 99);
    const Tensor w = random_weights(t, rows, k, 5);
    const auto f = kern::act_format(t);
    std::vector<std::byte> act(kern::act_row_bytes(f, k));
    kern::quantize_act_row(f, x.data(), act.data(), k);
    std::vector<float> ref(rows);
    kern::dot_rows_scalar(t)(w.raw(), row_bytes(t, k), rows, act.data(), k, ref.data());
    // Bound from the magnitudes involved.
    std::vector<float> wf = w.to_f32_vector();
    for (auto isa : {kern::Isa::Avx2, kern::Isa::Avx512}) {
      if (isa > kern::detected_isa()) continue;
      SCOPED_TRACE(fmt::format("{} k={} isa {}", name(t), k, static_cast<int>(isa)));
      std::vector<float> got(rows);
      kern::dot_rows_kernel(t, isa)(w.raw(), row_bytes(t, k), rows, act.data(), k, got.data());
      for (int64_t r = 0; r < rows; ++r) {
        double mag = 0;
        for (int64_t i = 0; i < k; ++i) mag += std::fabs(wf[r * k + i] * x[i]);
        ASSERT_NEAR(got[r], ref[r], 2e-5 * mag + 1e-6) << "row " << r;
      }
    }
  }
}

// The interleaved kernels at every level against the scalar row-major
// reference on the same activations (two groups, odd and even block counts).
TEST(Kernels, InterleavedKernelsMatchScalarAtEveryLevel) {
  const int64_t rows = 48;
  for (DType t : kWeightTypes)
  for (int64_t nb : {3, 4}) {
    // Float types: odd and even lengths past the unrolled steps.
    const int64_t k = nb * (kern::is_float_type(t) ? 13 : block_size(t));
    const Tensor w = random_weights(t, rows, k, 21);
    const InterleavedWeight packed = interleave_rows(WeightRef{t, w.raw(), rows, k, row_bytes(t, k)});
    if (packed.empty()) GTEST_SKIP() << "no interleaved kernels on this CPU";
    const auto x = randn(static_cast<size_t>(k), 22);
    const auto f = kern::act_format(t);
    std::vector<std::byte> act(kern::act_row_bytes(f, k));
    kern::quantize_act_row(f, x.data(), act.data(), k);
    std::vector<float> ref(rows);
    kern::dot_rows_scalar(t)(w.raw(), row_bytes(t, k), rows, act.data(), k, ref.data());
    const std::vector<float> wf = w.to_f32_vector();
    for (const KernelLevel& level : kernel_levels(t)) {
      SCOPED_TRACE(fmt::format("{} blocks={} {}", name(t), nb, level.name));
      const auto dot = level.dot;
      ASSERT_NE(dot, nullptr);
      const int64_t gbytes = k / block_size(t) * static_cast<int64_t>(kern::x16_group_bytes(t));
      auto group = [&](int64_t g) { return packed.data() + g * gbytes; };
      // One group at a time, then groups 0 and 2 side by side (1 alone).
      std::vector<float> got(rows), paired(rows);
      for (int64_t g = 0; g < rows / 16; ++g) {
        const std::byte* gs[1] = {group(g)};
        float* out[1] = {got.data() + 16 * g};
        dot(gs, 1, k / block_size(t), act.data(), out);
      }
      const std::byte* gs[2] = {group(0), group(2)};
      float* out[2] = {paired.data(), paired.data() + 32};
      dot(gs, 2, k / block_size(t), act.data(), out);
      gs[0] = group(1), out[0] = paired.data() + 16;
      dot(gs, 1, k / block_size(t), act.data(), out);
      for (int64_t r = 0; r < rows; ++r) {
        double mag = 0;
        for (int64_t i = 0; i < k; ++i) mag += std::fabs(wf[r * k + i] * x[i]);
        ASSERT_NEAR(got[r], ref[r], 2e-5 * mag + 1e-6) << "row " << r;
        ASSERT_EQ(paired[r], got[r]) << "row " << r << " read as a pair";
      }
    }
  }
}

// The many-row kernels unpack a group once for several activation rows:
// the same integer sums in the same float order as the single-row kernel,
// so the same bits, for every row count and row of the group.
TEST(Kernels, ManyRowKernelsMatchTheSingleRowOnes) {
  const int64_t rows = 16, acts = kern::kManyRows;
  for (DType t : kWeightTypes)
  for (const KernelLevel& level : kernel_levels(t)) {
    const auto many = level.many;
    if (many == nullptr) continue;
    SCOPED_TRACE(fmt::format("{} {}", name(t), level.name));
    const int64_t nb = 3, k = nb * block_size(t);
    const Tensor w = random_weights(t, rows, k, 31);
    const InterleavedWeight packed = interleave_rows(WeightRef{t, w.raw(), rows, k, row_bytes(t, k)});
    const auto x = randn(static_cast<size_t>(acts * k), 32);
    const auto f = kern::act_format(t);
    const size_t arb = kern::act_row_bytes(f, k);
    std::vector<std::byte> act(arb * acts);
    for (int64_t r = 0; r < acts; ++r) kern::quantize_act_row(f, x.data() + r * k, act.data() + r * arb, k);
    std::vector<float> one(static_cast<size_t>(acts * rows));
    const auto dot = level.dot;
    for (int64_t r = 0; r < acts; ++r) {
      const std::byte* gs[1] = {packed.data()};
      float* out[1] = {one.data() + r * rows};
      dot(gs, 1, nb, act.data() + r * arb, out);
    }
    for (int n = 1; n <= acts; ++n) {
      const int64_t ldo = rows + 5;
      std::vector<float> got(static_cast<size_t>(acts * ldo), -7.0f);
      many(packed.data(), nb, act.data() + (acts - n) * arb, arb, n, got.data(), ldo);
      for (int64_t r = 0; r < acts; ++r)
        for (int64_t j = 0; j < ldo; ++j)
          if (r < n && j < rows) ASSERT_EQ(got[r * ldo + j], one[(acts - n + r) * rows + j]) << n << ": " << r << ", " << j;
          else ASSERT_EQ(got[r * ldo + j], -7.0f) << n << ": " << r << ", " << j;
    }
  }
}

// Products at every instruction-set level, for B stored k×n and n×k, rows of
// A and C padded. A few rows (a decode step's attention, one row per query
// head of a key/value group) stream B without packing; more go through the
// tiled kernels, whose row tiles (and AVX2's passes of six rows over half a
// panel) leave ragged edges at 7, 13 and 30 rows; K spans two K blocks.
TEST(Kernels, ProductsMatchAtEveryLevel) {
  const int64_t N = 45, K = 300, lda = K + 3, ldc = N + 5;
  const auto a = randn(static_cast<size_t>(30 * lda), 1), b = randn(static_cast<size_t>(N * K), 2);
  std::vector<float> bt(b.size());  // the same B stored n×k
  for (int64_t n = 0; n < N; ++n)
    for (int64_t k = 0; k < K; ++k) bt[n * K + k] = b[k * N + n];
  for (kern::Isa isa : {kern::Isa::Scalar, kern::Isa::Avx2, kern::Isa::Avx512}) {
    if (isa > kern::detected_isa()) continue;
    for (int64_t M : {1, 2, 3, 4, 5, 7, 13, 30})
      for (bool transposed : {false, true}) {
        SCOPED_TRACE(fmt::format("isa {} rows {} transposed {}", static_cast<int>(isa), M, transposed));
        std::vector<float> c(static_cast<size_t>(M * ldc), -1.0f);
        const kern::GemmB gb = transposed ? kern::GemmB{bt.data(), 1, K} : kern::GemmB{b.data(), N, 1};
        kern::sgemm(M, N, K, a.data(), lda, gb, c.data(), ldc, isa);
        for (int64_t m = 0; m < M; ++m) {
          for (int64_t n = 0; n < N; ++n) {
            double want = 0;
            for (int64_t k = 0; k < K; ++k) want += double(a[m * lda + k]) * b[k * N + n];
            ASSERT_NEAR(c[m * ldc + n], want, 1e-4 * K) << m << ", " << n;
          }
          EXPECT_EQ(c[m * ldc + N], -1.0f);  // padding untouched
        }
      }
  }
}

// The vector activation quantizers write exactly the reference bytes.
TEST(Kernels, ActivationQuantizationIsBitExact) {
  if (kern::detected_isa() != kern::Isa::Avx512) GTEST_SKIP() << "no AVX-512";
  auto x = randn(1024, 41);
  x[5] = 0.0f, x[7] = 2.5f / 127, x[100] = -1e-30f;  // a tie and a tiny value
  std::fill(x.begin() + 256, x.begin() + 512, 0.0f);   // an all-zero block
  for (auto f : {kern::ActFormat::A8, kern::ActFormat::Q8K}) {
    std::vector<std::byte> ref(kern::act_row_bytes(f, 1024)), vec(ref.size());
    kern::quantize_act_row(f, x.data(), ref.data(), 1024);
    kern::quantize_act_row(f, x.data(), vec.data(), 1024, kern::Isa::Avx512);
    EXPECT_EQ(std::memcmp(ref.data(), vec.data(), ref.size()), 0);
  }
}

// linear() on both paths (few rows: quantized activations; many rows: fp32
// GEMM over expanded weights) against x · dequant(W)ᵀ in double.
// The products' side fetches walk runs of lines with a cursor shared by
// consecutive products: every line once, in order, and never past the runs.
TEST(Kernels, FetchCursorWalksEveryLineOnce) {
  alignas(64) static char mem[64 * 64];
  const std::vector<kern::FetchRun> runs = {{mem, 3}, {mem + 64 * 10, 1}, {mem + 64 * 20, 5}, {nullptr, 0}};
  std::vector<const char*> expected;
  for (const auto& r : runs)
    for (int64_t l = 0; l < r.lines; ++l) expected.push_back(r.first + 64 * l);
  for (const std::vector<int64_t>& takes : {std::vector<int64_t>{9}, {2, 2, 10}, {1, 3, 1, 4}, {4, 0, 20, 5}}) {
    kern::Fetch cursor = kern::Fetch::over(runs.data(), 9);
    std::vector<const char*> seen;
    for (int64_t n : takes) {
      kern::Fetch f = cursor.take(n);
      f.head = mem + 64 * 40;  // a product's own run comes first
      f.head_lines = 1;
      f.n += 1;
      EXPECT_EQ(f.next(), mem + 64 * 40);
      for (int64_t i = 1; i < f.n; ++i) seen.push_back(f.next());
    }
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(cursor.take(1).n, 0);
  }
}

TEST(Linear, MatchesDequantizedReference) {
  const int64_t N = 45, K = 512;
  for (DType t : kWeightTypes) {
    const Tensor w = random_weights(t, N, K, 17);
    const auto wf = w.to_f32_vector();
    for (int64_t M : {1, 3, 40, 80}) {  // 80: the many-row path for every type
      SCOPED_TRACE(fmt::format("{} M={}", name(t), M));
      const auto xv = randn(static_cast<size_t>(M * K), 23 + static_cast<uint32_t>(M));
      const Tensor y = linear(Tensor::from_f32(xv, {M, K}), w).value();
      ASSERT_EQ(y.shape(), (Shape{M, N}));
      const auto yv = y.to_f32_vector();
      // Block types: 8-bit activations cost up to half a step of 1/127 of
      // each block's largest magnitude. Float weights on the fp32 GEMM are
      // exact-ish.
      const bool quantized = kern::act_format(t) != kern::ActFormat::F32;
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
          double ref = 0, mag = 0;
          for (int64_t i = 0; i < K; ++i) {
            ref += double(wf[n * K + i]) * xv[m * K + i];
            mag += std::fabs(wf[n * K + i]) * 4.0;  // |x| ≲ 4 for these normals
          }
          const double tol = !quantized ? 1e-4 * mag + 1e-5 : mag / 254 + 1e-4;
          ASSERT_NEAR(yv[m * N + n], ref, tol) << m << "," << n;
        }
    }
  }
}

// Row m of y = x · wᵀ (N columns, block type t) as the many-row path gives
// it: the activations stay 8-bit, each value off by at most half a step of
// 1/127 of its block's largest magnitude.
void expect_many_rows_row(DType t, const std::vector<float>& y, const std::vector<float>& wf,
                          const std::vector<float>& xv, int64_t m, int64_t N, int64_t K) {
  const int64_t ab = kern::act_format(t) == kern::ActFormat::A8 ? 32 : 256;
  std::vector<double> step(static_cast<size_t>(K / ab));
  for (int64_t b = 0; b < K / ab; ++b)
    for (int64_t i = b * ab; i < (b + 1) * ab; ++i) step[b] = std::max<double>(step[b], std::fabs(xv[m * K + i]) / 127);
  for (int64_t n = 0; n < N; ++n) {
    double ref = 0, prod = 0, quant = 0;
    for (int64_t i = 0; i < K; ++i) {
      ref += double(wf[n * K + i]) * xv[m * K + i];
      prod += std::fabs(double(wf[n * K + i]) * xv[m * K + i]);
      quant += std::fabs(double(wf[n * K + i])) * step[i / ab] / 2;
    }
    const double tol = quant + prod * 1e-6 + 1e-5;
    ASSERT_NEAR(y[m * N + n], ref, tol) << m << "," << n;
  }
}

// Enough rows for the many-row path to take them in several blocks: rows on
// both sides of the 1024th.
TEST(Linear, ManyRowsAcrossRowBlocks) {
  const int64_t N = 40, K = 4096, M = 1100;
  const Tensor w = random_weights(DType::Q8_0, N, K, 3);
  const auto wf = w.to_f32_vector();
  const auto xv = randn(static_cast<size_t>(M * K), 4);
  const auto y = linear(Tensor::from_f32(xv, {M, K}), w).value().to_f32_vector();
  for (int64_t m : {0, 1023, 1024, 1099}) expect_many_rows_row(DType::Q8_0, y, wf, xv, m, N, K);
}

// The many-row path takes K in blocks and keeps partial sums of C between
// them: a short last block (K = 320), ragged row tiles, and (on one thread)
// groups of eight panels, the last group short and its last panel partial.
TEST(Linear, ManyRowsWithAShortLastKBlock) {
  const int64_t N = 37 * 32 + 7, K = 320, M = 70;
  const int threads = num_threads();
  set_num_threads(1);
  for (DType t : {DType::Q4_0, DType::Q8_0}) {
    SCOPED_TRACE(std::string(name(t)));
    const Tensor w = random_weights(t, N, K, 5);
    const auto wf = w.to_f32_vector();
    const auto xv = randn(static_cast<size_t>(M * K), 6);
    const auto y = linear(Tensor::from_f32(xv, {M, K}), w).value().to_f32_vector();
    for (int64_t m = 0; m < M; ++m) expect_many_rows_row(t, y, wf, xv, m, N, K);
  }
  set_num_threads(threads);
}

// Outputs large enough for streaming stores: each row streams its whole
// 64-byte lines, and the partial lines at either end (rows that start
// unaligned, the partial last panel) go through the cache; columns past N
// stay untouched.
TEST(Linear, LargeOutputsMatchWhateverTheirAlignment) {
  // 6.7 MB of output on one thread (streamed where the tiles take it).
  const int64_t N = 820 * 32 + 13, K = 64, M = 64;
  const int threads = num_threads();
  set_num_threads(1);
  const Tensor w = random_weights(DType::Q4_0, N, K, 11);
  const auto wf = w.to_f32_vector();
  const auto xv = randn(static_cast<size_t>(M * K), 12);
  const WeightRef ref{DType::Q4_0, w.raw(), N, K, row_bytes(DType::Q4_0, K)};
  for (int64_t ldy : {N + 19, N + 1}) {  // rows 64-byte aligned, then not
    SCOPED_TRACE(ldy);
    Tensor out = Tensor::full({M, ldy}, -7.0f);  // allocator storage: 64-byte aligned
    float* y = out.data_mut<float>();
    const LinearTarget t{ref, y, ldy};
    ASSERT_TRUE(linear_into(xv.data(), M, K, std::span(&t, 1)).ok());
    std::vector<float> rows(static_cast<size_t>(M * N));
    for (int64_t m = 0; m < M; ++m) {
      std::copy(y + m * ldy, y + m * ldy + N, rows.begin() + m * N);
      for (int64_t n = N; n < ldy; ++n) ASSERT_EQ(y[m * ldy + n], -7.0f);
    }
    for (int64_t m = 0; m < M; ++m) expect_many_rows_row(DType::Q4_0, rows, wf, xv, m, N, K);
  }
  set_num_threads(threads);
}

// Row-major float weights with a few dozen to a few hundred rows of x: C is
// made six weight rows at a time against x transposed in chunks of 64 rows,
// K in blocks. Rows not a multiple of 16 (a padded vector) nor of 64 (a
// short chunk), columns not a multiple of six (a short tile) nor of 48 (a
// short group of tiles), several K blocks, one and two threads, weights at
// an address no float aligns to (as in a mapped file); columns past N stay
// untouched.
TEST(Linear, RowMajorFloatWeightsAtManyRows) {
  struct Case {
    DType t;
    int64_t M, N, K;
    int threads;
  };
  const int threads = num_threads();
  for (const Case c : {Case{DType::F32, 200, 100, 1024, 1}, Case{DType::F16, 17, 53, 8192, 2},
                       Case{DType::BF16, 64, 13, 256, 2}, Case{DType::F32, 256, 49, 2048, 2}}) {
    SCOPED_TRACE(fmt::format("{} {}x{}x{}, {} threads", name(c.t), c.M, c.N, c.K, c.threads));
    set_num_threads(c.threads);
    const Tensor w = random_weights(c.t, c.N, c.K, 31);
    const auto wf = w.to_f32_vector();
    std::vector<std::byte> shifted(w.nbytes() + 2);
    std::memcpy(shifted.data() + 2, w.raw(), w.nbytes());
    const WeightRef ref{c.t, shifted.data() + 2, c.N, c.K, row_bytes(c.t, c.K)};
    const auto xv = randn(static_cast<size_t>(c.M * c.K), 32);
    const int64_t ldy = c.N + 5;
    std::vector<float> y(static_cast<size_t>(c.M * ldy), -7.0f);
    const LinearTarget target{ref, y.data(), ldy};
    ASSERT_TRUE(linear_into(xv.data(), c.M, c.K, std::span(&target, 1)).ok());
    for (int64_t m = 0; m < c.M; ++m) {
      for (int64_t n = 0; n < c.N; ++n) {
        double ref_sum = 0, prod = 0;
        for (int64_t i = 0; i < c.K; ++i) {
          ref_sum += double(wf[n * c.K + i]) * xv[m * c.K + i];
          prod += std::fabs(double(wf[n * c.K + i]) * xv[m * c.K + i]);
        }
        ASSERT_NEAR(y[m * ldy + n], ref_sum, 1e-6 * prod + 1e-5) << m << ", " << n;
      }
      for (int64_t n = c.N; n < ldy; ++n) ASSERT_EQ(y[m * ldy + n], -7.0f) << m << ", " << n;
    }
  }
  set_num_threads(threads);
}

// Weights interleaved by 16 rows give the row-major results: the few-row
// kernels (same integer sums, other float order) and the many-row path,
// which expands rows from the interleaved copy. The row count is not a
// multiple of 16: the last group is padded, and only real rows are written.
TEST(Linear, InterleavedMatchesRowMajor) {
  const int64_t N = 45, K = 512;
  for (DType t : kWeightTypes) {
    SCOPED_TRACE(std::string(name(t)));
    const Tensor w = random_weights(t, N, K, 9);
    WeightRef ref{t, w.raw(), N, K, row_bytes(t, K)};
    const InterleavedWeight packed = interleave_rows(ref);
    if (kern::detected_isa() == kern::Isa::Scalar) {
      EXPECT_TRUE(packed.empty());
      continue;
    }
    ASSERT_FALSE(packed.empty());
    WeightRef inter = ref;
    inter.interleaved = packed.data();
    // A group-block in panel order (for the many-row path) holds exactly
    // the values of the rows it interleaves, at every level.
    const int64_t bs = block_size(t), nb = K / bs;
    const std::byte* block = packed.data() + (nb + nb - 1) * static_cast<int64_t>(kern::x16_group_bytes(t));
    std::vector<float> rows(static_cast<size_t>(16 * bs));
    for (int64_t j = 0; j < 16; ++j) kern::dequantize_interleaved(t, packed.data(), K, 16 + j, K - bs, bs, &rows[j * bs]);
    for (kern::Isa isa : {kern::Isa::Scalar, kern::Isa::Avx2, kern::Isa::Avx512}) {
      if (isa > kern::detected_isa()) continue;
      std::vector<float> panel(static_cast<size_t>(bs * 20), -1.0f);
      kern::x16_block_to_panel(t, block, panel.data(), 20, isa);
      for (int64_t e = 0; e < bs; ++e)
        for (int64_t j = 0; j < 16; ++j) ASSERT_EQ(panel[e * 20 + j], rows[j * bs + e]) << e << ", " << j;
    }
    for (int64_t M : {1, 3, 6, 40}) {
      SCOPED_TRACE(fmt::format("M={}", M));
      const auto xv = randn(static_cast<size_t>(M * K), 10);
      const int64_t ldy = N + 3;  // the columns past N must stay untouched
      std::vector<float> want(static_cast<size_t>(M * N)), got(static_cast<size_t>(M * ldy), -7.0f);
      // Where the interleaved rows stay on the many-row integer kernels,
      // the row-major ones give the same sums a row at a time.
      const bool integer = kern::dot_x16_many_kernel(t, kern::detected_isa()) != nullptr;
      for (int64_t r = 0; r < M; r += integer ? 1 : M) {
        const LinearTarget a{ref, want.data() + r * N, N};
        ASSERT_TRUE(linear_into(xv.data() + r * K, integer ? 1 : M, K, std::span(&a, 1)));
      }
      // The row-major weights with all rows at once too: on the many-row
      // kernels they are regrouped on the way (a padded last group here).
      for (const WeightRef& w : {inter, ref}) {
        std::fill(got.begin(), got.end(), -7.0f);
        const LinearTarget b{w, got.data(), ldy};
        ASSERT_TRUE(linear_into(xv.data(), M, K, std::span(&b, 1)));
        for (int64_t r = 0; r < M; ++r) {
          for (int64_t n = 0; n < N; ++n)
            ASSERT_NEAR(got[r * ldy + n], want[r * N + n], 1e-4f * (1 + std::fabs(want[r * N + n])))
                << (w.interleaved != nullptr ? "interleaved " : "row-major ") << r << ", " << n;
          for (int64_t n = N; n < ldy; ++n) ASSERT_EQ(got[r * ldy + n], -7.0f) << r << ", " << n;
        }
      }
    }
  }
}

// Interleaved weights with many rows stay on the VNNI integer kernels where
// there are some, several activation rows to a call in blocks of 64 rows, and
// must give what each row gives alone (elsewhere the fp32 GEMM takes them,
// within its rounding of the activations).
TEST(Linear, InterleavedManyRowsMatchRowByRow) {
  const int64_t N = 45, K = 512, M = 70;
  for (DType t : {DType::Q4_0, DType::Q4_K, DType::Q6_K}) {
    SCOPED_TRACE(std::string(name(t)));
    const bool integer = kern::dot_x16_many_kernel(t, kern::detected_isa()) != nullptr;
    const Tensor w = random_weights(t, N, K, 41);
    WeightRef ref{t, w.raw(), N, K, row_bytes(t, K)};
    const InterleavedWeight packed = interleave_rows(ref);
    if (packed.empty()) GTEST_SKIP() << "no interleaved kernels on this CPU";
    ref.interleaved = packed.data();
    const auto xv = randn(static_cast<size_t>(M * K), 42);
    std::vector<float> want(static_cast<size_t>(M * N)), got(static_cast<size_t>(M * N));
    for (int64_t r = 0; r < M; ++r) {
      const LinearTarget one{ref, want.data() + r * N, N};
      ASSERT_TRUE(linear_into(xv.data() + r * K, 1, K, std::span(&one, 1)));
    }
    const LinearTarget all{ref, got.data(), N};
    ASSERT_TRUE(linear_into(xv.data(), M, K, std::span(&all, 1)));
    const auto wf = w.to_f32_vector();
    for (int64_t r = 0; r < M; ++r)
      for (int64_t n = 0; n < N; ++n) {
        double mag = 0;
        for (int64_t i = 0; i < K; ++i) mag += std::fabs(wf[n * K + i]) * 4.0;  // |x| ≲ 4
        const double tol = integer ? 1e-5 * (1 + std::fabs(want[r * N + n])) : mag / 127;
        ASSERT_NEAR(got[r * N + n], want[r * N + n], tol) << r << ", " << n;
      }
  }
}

TEST(Linear, ShapesAndErrors) {
  const Tensor w = random_weights(DType::Q8_0, 8, 64, 1);
  EXPECT_EQ(linear(Tensor::zeros({2, 3, 64}), w).value().shape(), (Shape{2, 3, 8}));
  EXPECT_EQ(linear(Tensor::zeros({2, 63}), w).error().message(), "linear: input [2, 63] does not match weight [8, 64]");
  EXPECT_FALSE(linear(Tensor::zeros({64}), Tensor::zeros({64})).ok());
}

// The fused raw entry point gives the same numbers as one product per weight,
// writes only its own columns of a wider output, and checks its inputs.
TEST(Linear, FusedTargetsMatchSeparateProducts) {
  const int64_t K = 512;
  const Tensor ws[] = {random_weights(DType::Q8_0, 40, K, 1), random_weights(DType::Q4_K, 24, K, 2),
                       random_weights(DType::F16, 8, K, 3), Tensor::zeros({0, K}, DType::Q4_0)};
  for (int64_t M : {1, 3, 20}) {
    SCOPED_TRACE(fmt::format("M={}", M));
    const auto xv = randn(static_cast<size_t>(M * K), 5);
    const int64_t ld = 100;
    std::vector<float> out(static_cast<size_t>(M * ld), -7.0f);
    std::vector<LinearTarget> targets;
    int64_t col = 0;
    for (const Tensor& w : ws) {
      targets.push_back({{w.dtype(), w.raw(), w.dim(0), K, row_bytes(w.dtype(), K)}, out.data() + col, ld});
      col += w.dim(0);
    }
    ASSERT_TRUE(linear_into(xv.data(), M, K, targets));
    col = 0;
    for (const Tensor& w : ws) {
      const auto ref = linear(Tensor::from_f32(xv, {M, K}), w).value().to_f32_vector();
      for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < w.dim(0); ++n) ASSERT_EQ(out[m * ld + col + n], ref[m * w.dim(0) + n]) << m << "," << n;
      col += w.dim(0);
    }
    for (int64_t m = 0; m < M; ++m)
      for (int64_t n = col; n < ld; ++n) ASSERT_EQ(out[m * ld + n], -7.0f);
  }
  float y[8];
  const Tensor& w = ws[0];
  const LinearTarget narrow{{w.dtype(), w.raw(), w.dim(0), K, row_bytes(w.dtype(), K)}, y, 8};
  std::vector<float> x(K + 32);
  EXPECT_EQ(linear_into(x.data(), 1, K + 32, std::span(&narrow, 1)).error().message(),
            "linear: input width 544 does not match weight [40, 512]");
  const LinearTarget odd{{DType::Q8_0, w.raw(), 1, 48, 64}, y, 8};
  EXPECT_FALSE(linear_into(x.data(), 1, 48, std::span(&odd, 1)).ok());
}

TEST(ThreadPool, CoversRangeOnceAndNests) {
  std::vector<std::atomic<int>> hits(1000);
  parallel_for(1000, 7, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      hits[i]++;
      if (i % 100 == 0) parallel_for(10, 1, [](int64_t, int64_t) {});  // nested runs inline
    }
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  // Exact chunks: every one `chunk` long and on the chunk grid, but the last.
  for (const int64_t n : {1, 999, 1000, 4096}) {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> seen_chunks;
    parallel_chunks(n, 10, [&](int64_t b, int64_t e) {
      std::lock_guard lk(mu);
      seen_chunks.emplace_back(b, e);
    });
    std::sort(seen_chunks.begin(), seen_chunks.end());
    ASSERT_EQ(static_cast<int64_t>(seen_chunks.size()), (n + 9) / 10) << n;
    for (size_t i = 0; i < seen_chunks.size(); ++i)
      EXPECT_EQ(seen_chunks[i], std::make_pair(static_cast<int64_t>(i) * 10, std::min<int64_t>(n, (i + 1) * 10)));
  }
  // Jobs flush denormals to zero (they are slow); the caller's own float
  // mode is restored afterwards.
  volatile float tiny = 1e-30f;
  std::vector<float> seen(64, -1.0f);
  parallel_for(64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) seen[i] = tiny * 1e-10f;
  });
  for (float v : seen) EXPECT_EQ(v, 0.0f);
  EXPECT_GT(tiny * 1e-10f, 0.0f);
  const int before = num_threads();
  set_num_threads(1);
  EXPECT_EQ(num_threads(), 1);
  set_num_threads(before);
}
