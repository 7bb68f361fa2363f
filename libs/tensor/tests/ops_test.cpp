/*
 * Checks tensor operators and the kern math kernels against hand-computed values or slow reference
 * loops. Inputs come from literals through t or from seeded noise through randn, and tensor
 * results are mostly compared by expect_near, which flattens them to f32 in logical order, so
 * views and packed tensors compare alike. The kernel tests work on raw float buffers that are
 * overwritten in place, so their references come from a copy or are computed before the call. Bad
 * shapes and indices are expected to come back as failed results, read through ok() or error().
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"

using namespace tensor;

namespace {

Tensor randn(Shape shape, uint32_t seed) {
  // A fixed seed repeats the same values on each run, so a failure can be reproduced; distinct
  // seeds keep two operands from being equal.
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(static_cast<size_t>(shape_numel(shape)));
  for (auto& x : v) x = d(rng);
  return Tensor::from_f32(v, shape);
}

Tensor t(std::vector<float> v, Shape shape) { return Tensor::from_f32(v, shape); }

void expect_near(const Tensor& a, const std::vector<float>& want, float tol = 1e-5f) {
  const auto got = a.to_f32_vector();
  ASSERT_EQ(got.size(), want.size());
  // Equal values skip the tolerance check because two matching infinities differ by NaN, which no
  // tolerance accepts. The masked_fill test relies on this for its -INFINITY entries. A NaN result
  // still reaches the check and fails.
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      EXPECT_NEAR(got[i], want[i], tol) << "index " << i;
    }
}

// Naive batched product for reference.
std::vector<float> naive_matmul(const std::vector<float>& a, const std::vector<float>& b, int64_t batch, int64_t M,
                                int64_t K, int64_t N) {
  std::vector<float> c(static_cast<size_t>(batch * M * N));
  for (int64_t z = 0; z < batch; ++z)
    for (int64_t i = 0; i < M; ++i)
      for (int64_t j = 0; j < N; ++j) {
        // Summing in double keeps the reference's own rounding well below the error allowed for
        // the f32 product.
        double s = 0;
        for (int64_t k = 0; k < K; ++k) s += double(a[(z * M + i) * K + k]) * b[(z * K + k) * N + j];
        c[(z * M + i) * N + j] = static_cast<float>(s);
      }
  return c;
}

}  // namespace

TEST(Ops, BroadcastingElementwise) {
  const Tensor a = t({1, 2, 3, 4, 5, 6}, {2, 3});
  expect_near(add(a, t({10, 20, 30}, {3})).value(), {11, 22, 33, 14, 25, 36});
  expect_near(mul(a, t({2, 3}, {2, 1})).value(), {2, 4, 6, 12, 15, 18});
  // The transposed view reads as 1, 4, 2, 5, 3, 6, so an operator that walked memory order instead
  // of strides would fail here.
  expect_near(sub(a.transpose(0, 1).value(), t({1}, {1})).value(), {0, 3, 1, 4, 2, 5});
  expect_near(div(a, Tensor::scalar(2)).value(), {0.5f, 1, 1.5f, 2, 2.5f, 3});
  // Both operands grow: {3} repeats down two rows and {2, 1} across three columns.
  EXPECT_EQ(add(t({1, 2, 3}, {3}), t({1, 2}, {2, 1})).value().shape(), (Shape{2, 3}));
  EXPECT_EQ(add(a, t({1, 2}, {2})).error().message(), "shapes [2, 3] and [2] do not broadcast");
  // F16 inputs are computed in f32.
  expect_near(add(a.to(DType::F16).value(), a).value(), {2, 4, 6, 8, 10, 12});
}

TEST(Ops, Activations) {
  const Tensor x = t({-2, 0, 1.5f}, {3});
  expect_near(silu(x), {-2 / (1 + std::exp(2.0f)), 0, 1.5f / (1 + std::exp(-1.5f))});
  // At 1.5 the expected values of the two gelu forms differ by 2.1e-4, twice the tolerance, so
  // swapping the functions would fail there. At -2 the gap is only about 1e-4.
  expect_near(gelu_erf(x), {-0.04550026f, 0, 1.39978f}, 1e-4f);
  expect_near(gelu(x), {-0.04540231f, 0, 1.39957f}, 1e-4f);
  expect_near(mul_scalar(add_scalar(x, 1), 2), {-2, 2, 5});
}

// Distance in units in the last place between two floats of the same sign.
int64_t ulps(float a, float b) {
  // Bit patterns of same-sign floats are ordered like their magnitudes, so neighbouring floats
  // differ by 1 as integers. Widening before the subtraction avoids 32-bit overflow.
  const auto ia = std::bit_cast<int32_t>(a), ib = std::bit_cast<int32_t>(b);
  return std::abs(static_cast<int64_t>(ia) - ib);
}

TEST(VecMath, ExponentialsMatchTheLibraryAtEveryLevel) {
  // The whole input range, where results are normal, subnormal or overflow.
  std::vector<float> xs;
  for (float x = -110.0f; x < 88.7f; x += 0.00731f) xs.push_back(x);
  for (float x : {0.0f, -0.0f, 1e-30f, -1e-8f, 88.72f, -87.33f, -100.0f, -103.9f, -200.0f}) xs.push_back(x);
  for (kern::Isa isa : {kern::Isa::Scalar, kern::Isa::Avx2, kern::Isa::Avx512}) {
    // Relies on the Isa values being ordered from least to most capable; running a level above the
    // detected one could execute unsupported instructions.
    if (isa > kern::detected_isa()) continue;
    SCOPED_TRACE(static_cast<int>(isa));
    std::vector<float> e = xs;
    kern::exp_affine(e.data(), static_cast<int64_t>(e.size()), 1.0f, 0.0f, isa);
    for (size_t i = 0; i < xs.size(); ++i) {
      const float want = std::exp(xs[i]);
      // 1.1754944e-38 is the smallest normal float. From there up the error limit is relative, 2
      // units in the last place; below it the limit is absolute, about one subnormal step. ASSERT
      // stops at the first miss instead of reporting thousands of points.
      if (want >= 1.1754944e-38f) ASSERT_LE(ulps(e[i], want), 2) << xs[i];
      else ASSERT_NEAR(e[i], want, 2e-45f) << xs[i];  // subnormal, or flushed
    }
    std::vector<float> z(1001);
    double want_sum = 0;
    // The comma makes z[i] hold its new value before its exponential is added. The inputs run from
    // -10 to 10, and 1001 elements leave a remainder for vectors of 8 or 16 floats.
    for (size_t i = 0; i < z.size(); ++i) z[i] = static_cast<float>(i) / 50.0f - 10.0f, want_sum += std::exp(z[i]);
    // exp_affine also returns the sum of the exponentials it writes; the ratio turns the limit
    // into a relative one.
    EXPECT_NEAR(kern::exp_affine(z.data(), static_cast<int64_t>(z.size()), 1.0f, 0.0f, isa) / want_sum, 1.0, 1e-6);
    // Scale, shift, a NaN and a tail shorter than a vector.
    std::vector<float> y = {2.0f, NAN, -1.0f, 0.5f, 3.0f};
    // The shift is subtracted after scaling: 2.0 becomes exp(2 * 0.25 - 1) = exp(-0.5).
    kern::exp_affine(y.data(), 5, 0.25f, 1.0f, isa);
    EXPECT_TRUE(std::isnan(y[1]));
    // Index 1 held the NaN, so it is skipped and its 0 in the reference list is only a filler.
    for (int i : {0, 2, 3, 4}) EXPECT_LE(ulps(y[i], std::exp(std::vector<float>{2, 0, -1, 0.5f, 3}[i] * 0.25f - 1)), 2);
    // silu(g) · u, with saturating gates.
    std::vector<float> g = {-100.0f, -5.0f, -0.5f, 0.0f, 0.25f, 3.0f, 20.0f, 100.0f, 1.5f}, u(g.size()), want(g.size());
    for (size_t i = 0; i < g.size(); ++i) u[i] = 0.5f - static_cast<float>(i), want[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
    kern::silu_mul(g.data(), u.data(), static_cast<int64_t>(g.size()), isa);
    // At g = -100 the reference's float exponential overflows and want becomes zero, so the
    // absolute 1e-30 leaves room for a kernel that returns a tiny nonzero value.
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], want[i], 4e-7f * std::fabs(want[i]) + 1e-30f) << i;
  }
}

TEST(VecMath, SoftmaxRow) {
  std::vector<float> x(37);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i)) * 9.0f;
  x[3] = -INFINITY;  // not visible
  std::vector<double> want(x.size());
  double total = 0;
  // The reference must be taken before softmax_row overwrites x. The masked entry contributes
  // exp(-inf) = 0.
  for (size_t i = 0; i < x.size(); ++i) total += want[i] = std::exp(0.125 * x[i]);
  softmax_row(x.data(), static_cast<int64_t>(x.size()), 0.125f);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], want[i] / total, 1e-6 * want[i] / total) << i;
  EXPECT_EQ(x[3], 0.0f);
  std::vector<float> neg = {1.0f, -INFINITY, 2.0f};
  // A negative scale would turn -INFINITY into +INFINITY if simply multiplied, yet the entry must
  // stay masked. The others weigh exp(-1) and exp(-2), giving about 0.731 for the first.
  softmax_row(neg.data(), 3, -1.0f);
  EXPECT_NEAR(neg[0], 1 / (1 + std::exp(-1.0)), 1e-6);
  EXPECT_EQ(neg[1], 0.0f);
  std::vector<float> none(5, -INFINITY);
  // With every entry masked the total is zero, and the row must become zeros rather than the NaN
  // of 0/0.
  softmax_row(none.data(), 5);
  EXPECT_EQ(none, std::vector<float>(5, 0.0f));
}

TEST(Ops, SoftmaxAndNorms) {
  const Tensor x = t({1, 2, 3, -INFINITY, 0, 1000}, {2, 3});
  const float e1 = std::exp(1.0f), e2 = std::exp(2.0f), e3 = std::exp(3.0f), s = e1 + e2 + e3;
  expect_near(softmax_last_dim(x), {e1 / s, e2 / s, e3 / s, 0, 0, 1});  // masked and huge values stay finite

  const Tensor h = t({1, 2, 3, 4}, {1, 4});
  const float rms = std::sqrt((1 + 4 + 9 + 16) / 4.0f + 1e-5f);
  // The weight is applied after dividing by the root mean square, so the third entry is 3 * 2 /
  // rms.
  expect_near(rms_norm(h, t({1, 1, 2, 2}, {4}), 1e-5f).value(), {1 / rms, 2 / rms, 6 / rms, 8 / rms});
  EXPECT_FALSE(rms_norm(h, t({1, 1}, {2}), 1e-5f).ok());
  const auto ln = layer_norm(h, Tensor(), Tensor(), 0).value().to_f32_vector();
  // The mean is 2.5 and the variance, divided by n rather than n - 1, is 1.25, so the first entry
  // is -1.5 / sqrt(1.25).
  EXPECT_NEAR(ln[0], -1.3416408f, 1e-5f);
  expect_near(sum_last_dim(h), {10});
  expect_near(max_last_dim(x), {3, 1000});
}

TEST(Ops, MatmulMatchesNaiveForLayoutsAndBatches) {
  struct Case { int64_t batch, M, K, N; };
  for (const Case c : {Case{1, 1, 7, 5}, Case{1, 9, 300, 33}, Case{3, 17, 64, 40}, Case{2, 70, 257, 65},
                    Case{1, 150, 600, 300},  // several row and column blocks
                    Case{1, 40, 128, 50},
                    // Few columns: rows of A broadcast in place, a short last
                    // tile of them, K not a multiple of 16 and in two blocks.
                    Case{2, 70, 300, 48}, Case{1, 70, 2100, 64}}) {
    SCOPED_TRACE(fmt::format("{}x{}x{}x{}", c.batch, c.M, c.K, c.N));
    const Tensor a = randn({c.batch, c.M, c.K}, 1), b = randn({c.batch, c.K, c.N}, 2);
    const auto want = naive_matmul(a.to_f32_vector(), b.to_f32_vector(), c.batch, c.M, c.K, c.N);
    // Rounding errors of K random terms partly cancel and grow roughly with the square root of K,
    // so the tolerance does too.
    const float tol = 1e-4f * std::sqrt(float(c.K));
    expect_near(matmul(a, b).value(), want, tol);
    // B given as a transposed view of an N×K tensor (attention's q·kᵀ).
    const Tensor bt = b.transpose(1, 2).value().contiguous().transpose(1, 2).value();
    // Packing the transposed data and transposing back restores the logical shape with the last
    // two strides swapped, so the expected product is unchanged.
    expect_near(matmul(a, bt).value(), want, tol);
    // A given as a transposed view.
    const Tensor at = a.transpose(1, 2).value().contiguous().transpose(1, 2).value();
    expect_near(matmul(at, b).value(), want, tol);
  }
  // Batch broadcasting: one B for every batch entry.
  const Tensor a = randn({4, 3, 8}, 3), b = randn({8, 5}, 4);
  // Writes out four real copies of b, the explicit equivalent of the broadcast.
  const Tensor bb = b.unsqueeze(0).value().broadcast_to({4, 8, 5}).value().contiguous();
  expect_near(matmul(a, b).value(), matmul(a, bb).value().to_f32_vector());
  EXPECT_FALSE(matmul(a, randn({7, 5}, 5)).ok());
}

TEST(Ops, ConcatGatherScatter) {
  const Tensor a = t({1, 2, 3, 4}, {2, 2}), b = t({5, 6}, {2, 1});
  expect_near(concat({a, b}, 1).value(), {1, 2, 5, 3, 4, 6});
  expect_near(concat({a, t({7, 8}, {1, 2})}, 0).value(), {1, 2, 3, 4, 7, 8});
  // Joining along dimension 0 needs equal widths, and these are 2 and 1.
  EXPECT_FALSE(concat({a, b}, 0).ok());

  const Tensor table = t({0, 1, 10, 11, 20, 21}, {3, 2});
  const Tensor ids = Tensor::from_u32(std::vector<uint32_t>{2, 0, 2}, {1, 3});
  const Tensor e = embedding(table, ids).value();
  EXPECT_EQ(e.shape(), (Shape{1, 3, 2}));
  expect_near(e, {20, 21, 0, 1, 20, 21});
  EXPECT_EQ(embedding(table, Tensor::from_u32(std::vector<uint32_t>{3}, {1})).error().message(),
            "embedding: index 3 is out of range for size 3");
  // A quantized table is dequantized row by row.
  const Tensor qt = randn({3, 32}, 9);
  // The expected row goes through the same quantization, so precision lost there does not count as
  // a lookup error.
  expect_near(embedding(qt.to(DType::Q8_0).value(), Tensor::from_u32(std::vector<uint32_t>{1}, {1})).value(),
              qt.narrow(0, 1, 1).value().to(DType::Q8_0).value().to_f32_vector());

  const Tensor rows = Tensor::from_u32(std::vector<uint32_t>{2, 0}, {2});
  expect_near(index_select(table, rows, 0).value(), {20, 21, 0, 1});
  expect_near(index_select(table, Tensor::from_u32(std::vector<uint32_t>{1}, {1}), 1).value(), {1, 11, 21});

  // Repeated ids accumulate.
  const Tensor dst = Tensor::zeros({3, 2});
  const Tensor src = t({1, 1, 2, 2, 3, 3}, {3, 2});
  // Source rows 0 and 1 both land in row 1, giving 1 + 2 = 3; source row 2 lands in row 0, and row
  // 2 stays zero.
  expect_near(index_add(dst, Tensor::from_u32(std::vector<uint32_t>{1, 1, 0}, {3}), src, 0).value(), {3, 3, 3, 3, 0, 0});
  EXPECT_FALSE(index_add(dst, Tensor::from_u32(std::vector<uint32_t>{1}, {1}), src, 0).ok());
}

TEST(Ops, WhereAndMaskedFill) {
  const Tensor mask = Tensor::from_f32(std::vector<float>{0, 1, 0, 0}, {2, 2});
  const Tensor scores = t({1, 2, 3, 4, 5, 6, 7, 8}, {2, 2, 2});  // mask broadcasts over the first dim
  // A nonzero mask entry selects the fill, so mask position [0][1] hits flat positions 1 and 5.
  expect_near(masked_fill(scores, mask, -INFINITY).value(), {1, -INFINITY, 3, 4, 5, -INFINITY, 7, 8});
  expect_near(where(mask, t({9}, {1}), t({1, 2, 3, 4}, {2, 2})).value(), {1, 9, 3, 4});
  EXPECT_FALSE(masked_fill(t({1, 2}, {2}), mask, 0).ok());  // mask larger than x
}

TEST(Ops, RopeInterleavedRotatesPairs) {
  // x (B=1, H=2, T=2, D=4); angles per position t and pair i.
  const Tensor x = randn({1, 2, 2, 4}, 11);
  const std::vector<float> ang = {0.0f, 0.5f, 1.0f, 0.25f};  // [t][i]
  std::vector<float> c(4), s(4);
  for (int i = 0; i < 4; ++i) c[i] = std::cos(ang[i]), s[i] = std::sin(ang[i]);
  const Tensor out = rope_interleaved(x, t(c, {2, 2}), t(s, {2, 2})).value();
  const auto xv = x.to_f32_vector(), ov = out.to_f32_vector();
  for (int h = 0; h < 2; ++h)
    for (int tt = 0; tt < 2; ++tt)
      for (int i = 0; i < 2; ++i) {
        // Picks the four-value vector for head h and position tt, then the pair within it: h = 1,
        // tt = 0, i = 1 gives 2 * 4 + 2 = 10.
        const int base = (h * 2 + tt) * 4 + 2 * i;
        const float a = ang[tt * 2 + i];
        EXPECT_NEAR(ov[base], xv[base] * std::cos(a) - xv[base + 1] * std::sin(a), 1e-6f);
        EXPECT_NEAR(ov[base + 1], xv[base] * std::sin(a) + xv[base + 1] * std::cos(a), 1e-6f);
      }
  // Works on a transposed (non-contiguous) input too.
  const Tensor xt = x.transpose(1, 2).value().contiguous().transpose(1, 2).value();
  expect_near(rope_interleaved(xt, t(c, {2, 2}), t(s, {2, 2})).value(), ov);
  // {1, 4} holds as many angles as {2, 2}, so the rejection must come from the shape, not the
  // element count.
  EXPECT_FALSE(rope_interleaved(x, t(c, {1, 4}), t(s, {1, 4})).ok());
}

TEST(ImageOps, UpsampleNearest) {
  // The two 4s are output height and width, not scale factors; each source pixel fills a 2 by 2
  // block.
  const Tensor u = upsample_nearest2d(t({1, 2, 3, 4}, {1, 1, 2, 2}), 4, 4).value();
  expect_near(u, {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4});
}
