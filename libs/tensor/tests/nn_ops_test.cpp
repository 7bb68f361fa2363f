// The network ops against plain double-precision references, at every
// instruction-set level this CPU runs.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"

using namespace tensor;

namespace {

// The levels compare in ascending order, so the test against detected_isa() keeps Scalar up to the
// best level of this CPU. A level above it would run instructions the CPU lacks.
std::vector<kern::Isa> levels() {
  std::vector<kern::Isa> v;
  for (kern::Isa isa : {kern::Isa::Scalar, kern::Isa::Avx2, kern::Isa::Avx512})
    if (isa <= kern::detected_isa()) v.push_back(isa);
  return v;
}

const char* isa_name(kern::Isa isa) {
  return isa == kern::Isa::Avx512 ? "avx512" : isa == kern::Isa::Avx2 ? "avx2" : "scalar";
}

// A fixed seed makes the values the same on each call with the same arguments. The scale is
// applied before the offset, so scale is the spread and offset the mean.
std::vector<float> randv(size_t n, uint32_t seed, float scale = 1.0f, float offset = 0.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng) * scale + offset;
  return v;
}

Tensor randn(Shape shape, uint32_t seed, float scale = 1.0f, float offset = 0.0f) {
  return Tensor::from_f32(randv(static_cast<size_t>(shape_numel(shape)), seed, scale, offset), shape);
}

// The activations in double, written straight from their formulas. Large inputs need no special
// case: for Silu at -1e30 the exponential becomes infinity and the quotient zero, and the cube in
// Gelu, about 1e90, still fits a double.
double act_ref(Act a, double x) {
  switch (a) {
    case Act::None: return x;
    case Act::Silu: return x / (1 + std::exp(-x));
    case Act::QuickGelu: return x / (1 + std::exp(-1.702 * x));
    case Act::Gelu: return 0.5 * x * (1 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
    case Act::GeluErf: return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
  }
  // Reached only for a value outside the cases above.
  return 0;
}

// max |got − want| / max |want|, the measure the reference outputs use.
double rel_err(const std::vector<float>& got, const std::vector<double>& want) {
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The loop below
  // therefore stops at the shorter length, so a size mismatch is reported without reading past an
  // end.
  EXPECT_EQ(got.size(), want.size());
  // The tiny starting magnitude keeps the division defined when the wanted values are all zero.
  double err = 0, mag = 1e-30;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    err = std::max(err, std::fabs(got[i] - want[i]));
    mag = std::max(mag, std::fabs(want[i]));
  }
  return err / mag;
}

}  // namespace

TEST(RowKernels, ActivationsMatchDoublePrecision) {
  // Dense over the range where outputs are of the input's size, plus tails
  // and saturating values.
  std::vector<float> x;
  // About 820 points, counted up in float.
  for (float v = -8.0f; v <= 8.0f; v += 0.01953f) x.push_back(v);
  // At ±1e30 a cube does not fit in a float, so a kernel that evaluates the Gelu polynomial as
  // written would overflow there while the reference does not.
  for (float v : {0.0f, -0.0f, 1e-6f, -1e-6f, 30.0f, -30.0f, 90.0f, -90.0f, 1e30f, -1e30f}) x.push_back(v);
  for (kern::Isa isa : levels()) {
    for (Act a : {Act::None, Act::Silu, Act::Gelu, Act::GeluErf, Act::QuickGelu}) {
      SCOPED_TRACE(fmt::format("{} act {}", isa_name(isa), static_cast<int>(a)));
      // Lengths around the vector widths exercise the tails.
      for (int64_t n : {int64_t{1}, int64_t{7}, int64_t{17}, static_cast<int64_t>(x.size())}) {
        // An element the kernel fails to write stays NaN, and ASSERT_NEAR fails on NaN.
        std::vector<float> y(n, NAN);
        kern::act_row(a, x.data(), y.data(), n, isa);
        for (int64_t i = 0; i < n; ++i) {
          const double want = act_ref(a, x[i]);
          // Float evaluation of the published formulas loses a few parts in a
          // million where the result is tiny against the input (x ≤ −6).
          const double tol = std::fabs(x[i]) <= 6.0f ? 4e-6 * std::fabs(want) + 1e-37 : 1e-6 * std::fabs(x[i]);
          // Past |x| = 6 the tolerance scales with x instead of the result: Silu at -30 is about
          // -2.8e-12 and the tolerance 3e-5, so there the check asks for a value that is
          // negligible next to the input.
          ASSERT_NEAR(y[i], want, tol) << "x = " << x[i];
        }
      }
    }
  }
}

TEST(RowKernels, FusedRowsMatchDoublePrecision) {
  const int64_t n = 37;  // two vectors and a tail at every width
  const auto a = randv(n, 1), b = randv(n, 2), c = randv(n, 3);
  for (kern::Isa isa : levels()) {
    SCOPED_TRACE(isa_name(isa));
    std::vector<float> y(n);
    // Compares the shared y with want(i), so it must run right after the kernel call it checks,
    // before the next one overwrites y. The 1 + |want| factor makes the tolerance absolute near
    // zero and relative for large values. A failed ASSERT leaves the lambda, not the test, so the
    // later kernels still run.
    auto check = [&](auto&& want, double tol = 2e-6) {
      for (int64_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], want(i), tol * (1 + std::fabs(want(i)))) << i;
    };
    kern::bias_act_row(Act::GeluErf, a.data(), b.data(), 1, y.data(), n, isa);
    check([&](int64_t i) { return act_ref(Act::GeluErf, double(a[i]) + b[i]); });
    // The argument after the bias pointer is its stride: 0 repeats b[5] along the row, where the 1
    // above steps through b.
    kern::bias_act_row(Act::Silu, a.data(), b.data() + 5, 0, y.data(), n, isa);  // one bias value for the row
    check([&](int64_t i) { return act_ref(Act::Silu, double(a[i]) + b[5]); });
    kern::gated_row(Act::Gelu, a.data(), b.data(), y.data(), n, isa);
    check([&](int64_t i) { return act_ref(Act::Gelu, a[i]) * b[i]; });
    kern::affine_act_row(Act::Silu, a.data(), 1.5f, -0.25f, y.data(), n, isa);
    check([&](int64_t i) { return act_ref(Act::Silu, a[i] * 1.5 - 0.25); });
    // Shift and scale have strides of their own: here the shift b varies along the row while the
    // scale stays at c[2], giving a * (1 + c[2]) + b.
    kern::modulate_row(a.data(), b.data(), 1, c.data() + 2, 0, y.data(), n, isa);
    check([&](int64_t i) { return double(a[i]) * (1 + c[2]) + b[i]; });
    // sa and sb are the operand strides, 1 to step through the row and 0 to repeat its first
    // element. The cases cover both operands varying, a constant left one and a constant right
    // one; f is the same operation in double.
    struct BinCase {
      kern::Bin op;
      int64_t sa, sb;
      double (*f)(double, double);
    };
    for (const BinCase bc : {BinCase{kern::Bin::Add, 1, 1, [](double p, double q) { return p + q; }},
                             BinCase{kern::Bin::Sub, 0, 1, [](double p, double q) { return p - q; }},
                             BinCase{kern::Bin::Mul, 1, 0, [](double p, double q) { return p * q; }},
                             BinCase{kern::Bin::Div, 1, 1, [](double p, double q) { return p / q; }}}) {
      kern::binary_row(bc.op, a.data(), bc.sa, b.data(), bc.sb, y.data(), n, isa);
      check([&](int64_t i) { return bc.f(a[i * bc.sa], b[i * bc.sb]); }, 1e-6);
    }
    kern::map_row(kern::Map::Sigmoid, 0, a.data(), y.data(), n, isa);
    check([&](int64_t i) { return 1 / (1 + std::exp(-double(a[i]))); });
    kern::map_row(kern::Map::Exp, 0, a.data(), y.data(), n, isa);
    check([&](int64_t i) { return std::exp(double(a[i])); });
    // Exact equality holds because a maximum is one of the inputs and involves no rounding.
    EXPECT_EQ(kern::row_max(c.data(), n, isa), *std::max_element(c.begin(), c.end()));
    // With three negative values, a lane filled with zero would give 0 instead of -5.
    std::vector<float> neg(n, -5.0f);
    EXPECT_EQ(kern::row_max(neg.data(), 3, isa), -5.0f);  // padding lanes never win
  }
}

TEST(RowKernels, MomentsSurviveALargeOffset) {
  // Values around 1000 with spread 1e-2: the variance is a millionth of
  // the squares' mean, so sums of squares taken about zero would lose it.
  const int64_t n = 100'003;
  const auto x = randv(n, 4, 0.01f, 1000.0f);
  // The reference takes two passes in double: the mean first, then the squared distances from it,
  // so no large squares cancel.
  double mean = 0, var = 0;
  for (float v : x) mean += v;
  mean /= n;
  for (float v : x) var += (v - mean) * (v - mean);
  var /= n;
  for (kern::Isa isa : levels()) {
    SCOPED_TRACE(isa_name(isa));
    // One of the values themselves serves as the shift, which leaves differences of about 0.01
    // whose squares are near 1e-4 instead of 1e6.
    const float shift = x[0];
    double s1 = 0, s2 = 0;
    kern::shifted_sums(x.data(), n, shift, &s1, &s2, isa);
    // With s1 the sum of (x - shift) and s2 that of its squares, the mean is shift + s1 / n and
    // the variance s2 / n - (s1 / n)². Moving the values by a constant does not change the
    // variance.
    const double m = s1 / n;
    EXPECT_NEAR(shift + m, mean, 1e-7 * 1000);
    EXPECT_NEAR(s2 / n - m * m, var, 1e-4 * var);
    // And through group_norm, whose groups are longer than a cached row.
    const Tensor t = Tensor::from_f32(x, {1, 1, n});
    // Without weight and bias and with a zero epsilon, the result is plain (x - mean) / sqrt(var),
    // which the reference moments above give directly.
    const auto y = group_norm(t, 1, Tensor(), Tensor(), 0.0f).value().to_f32_vector();
    for (int64_t i : {int64_t{0}, int64_t{7}, n - 1}) EXPECT_NEAR(y[i], (x[i] - mean) / std::sqrt(var), 2e-3) << i;
  }
}

TEST(Elementwise, BroadcastLayoutsMatchElementByElement) {
  // Each case: operand shapes (and whether b is a transposed view), checked
  // element by element against the broadcast indices.
  struct Case {
    // out is the broadcast shape the result must have. With b_transposed, b has the same shape but
    // is a view whose neighbouring elements are not adjacent in memory.
    Shape a, b, out;
    bool b_transposed;
  };
  const Case cases[] = {
      {{2, 3, 4, 5}, {1, 3, 1, 1}, {2, 3, 4, 5}, false},  // per-channel bias, NCHW
      {{7, 40}, {40}, {7, 40}, false},                    // bias over rows
      {{6, 1}, {1, 9}, {6, 9}, false},                    // outer product
      {{3, 70000}, {3, 70000}, {3, 70000}, false},        // rows longer than a piece of work
      {{2, 33, 17}, {2, 33, 17}, {2, 33, 17}, true},      // strided operand, gathered
      {{5}, {}, {5}, false},                              // scalar
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_str(c.a) + " " + shape_str(c.b));
    const Tensor a = randn(c.a, 5);
    Tensor b = randn(c.b, 6);
    if (c.b_transposed) {
      // The tensor is made with its last two dimensions swapped and then transposed back: {2, 17,
      // 33} becomes a {2, 33, 17} view, so the shape is that of the case and only the strides
      // differ.
      Shape sw = c.b;
      std::swap(sw[1], sw[2]);
      b = randn(sw, 6).transpose(1, 2).value();
    }
    // The subtraction takes the operands the other way round, so the smaller shape is also tried
    // on the left, with an operation where a mix-up of the operands shows.
    const Tensor y = mul(a, b).value(), z = sub(b, a).value();
    ASSERT_EQ(y.shape(), c.out);
    ASSERT_EQ(z.shape(), c.out);
    // Expanding both operands to the output shape and making them contiguous puts their elements
    // in output order, so one flat index serves for all the vectors below.
    const auto av = a.broadcast_to(c.out).value().contiguous().to_f32_vector();
    const auto bv = b.broadcast_to(c.out).value().contiguous().to_f32_vector();
    const auto yv = y.to_f32_vector(), zv = z.to_f32_vector();
    for (size_t i = 0; i < av.size(); ++i) {
      // One float operation is correctly rounded, so the kernel and this line must agree to the
      // bit and no tolerance is needed.
      ASSERT_EQ(yv[i], av[i] * bv[i]) << i;
      ASSERT_EQ(zv[i], bv[i] - av[i]) << i;
    }
  }
}

TEST(Elementwise, FusedOpsEqualTheirComposition) {
  const Tensor x = randn({3, 5, 24}, 7), up = randn({3, 5, 24}, 8), bias = randn({24}, 9);
  // One shift and one scale row per entry of the first dimension, broadcast over its 5 rows.
  const Tensor shift = randn({3, 1, 24}, 10), scale = randn({3, 1, 24}, 11);
  const auto near = [](const Tensor& got, const Tensor& want) {
    const auto g = got.to_f32_vector(), w = want.to_f32_vector();
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < g.size(); ++i) ASSERT_NEAR(g[i], w[i], 1e-6f * (1 + std::fabs(w[i]))) << i;
  };
  near(bias_act(x, bias, Act::QuickGelu).value(), activation(add(x, bias).value(), Act::QuickGelu));
  near(gated(x, up, Act::Gelu).value(), mul(gelu(x), up).value());
  // GEGLU: value half times the activated gate half.
  const Tensor both = concat({up, x}, 2).value();
  near(glu(both, Act::GeluErf).value(), mul(up, gelu_erf(x)).value());
  near(modulate(x, shift, scale).value(), add(mul(x, add_scalar(scale, 1)).value(), shift).value());
  // Three values cannot be split into two halves, a bias of 5 does not fit a width of 24, and
  // gated() refuses a second operand that would need broadcasting.
  EXPECT_FALSE(glu(randn({2, 3}, 1), Act::Silu).ok());
  EXPECT_FALSE(bias_act(x, randn({5}, 1), Act::None).ok());
  EXPECT_FALSE(gated(x, bias, Act::Silu).ok());
}

TEST(Norms, MatchDoublePrecision) {
  // Layer norm over rows with a large offset, RMS norm, group norm with a
  // fused SiLU over odd sizes.
  const Tensor x = randn({5, 67}, 12, 0.5f, 300.0f), w = randn({67}, 13), b = randn({67}, 14);
  const auto xv = x.to_f32_vector(), wv = w.to_f32_vector(), bv = b.to_f32_vector();
  std::vector<double> ln, rms;
  for (int r = 0; r < 5; ++r) {
    double mean = 0, var = 0, sq = 0;
    // One loop gathers both the plain sum, for layer norm, and the sum of squares, for RMS norm.
    for (int i = 0; i < 67; ++i) mean += xv[r * 67 + i], sq += double(xv[r * 67 + i]) * xv[r * 67 + i];
    mean /= 67;
    for (int i = 0; i < 67; ++i) var += std::pow(xv[r * 67 + i] - mean, 2);
    var /= 67;
    for (int i = 0; i < 67; ++i) {
      // The epsilon is added to the variance inside the root. The RMS line below divides by the
      // root of the mean square instead, subtracts no mean and adds no bias.
      ln.push_back((xv[r * 67 + i] - mean) / std::sqrt(var + 1e-5) * wv[i] + bv[i]);
      rms.push_back(xv[r * 67 + i] / std::sqrt(sq / 67 + 1e-6) * wv[i]);
    }
  }
  // The limit is looser than for the RMS norm because subtracting a mean near 300 from values that
  // spread by 0.5 cancels leading digits and magnifies rounding.
  EXPECT_LT(rel_err(layer_norm(x, w, b, 1e-5f).value().to_f32_vector(), ln), 2e-5);
  EXPECT_LT(rel_err(rms_norm(x, w, 1e-6f).value().to_f32_vector(), rms), 1e-6);

  const int64_t N = 2, C = 6, S = 5 * 7, G = 3;
  const Tensor g = randn({N, C, 5, 7}, 15, 2.0f, 1.0f), gw = randn({C}, 16), gb = randn({C}, 17);
  const auto gv = g.to_f32_vector(), gwv = gw.to_f32_vector(), gbv = gb.to_f32_vector();
  std::vector<double> want(gv.size());
  for (int64_t n = 0; n < N; ++n)
    for (int64_t grp = 0; grp < G; ++grp) {
      // Six channels in three groups give two channels, or 70 values, per group. For n = 1 and grp
      // = 2 the group starts at (6 + 4) * 35 = 350 and ends at 420, the size of the tensor.
      const int64_t first = (n * C + grp * 2) * S, len = 2 * S;
      double mean = 0, var = 0;
      for (int64_t i = 0; i < len; ++i) mean += gv[first + i];
      mean /= len;
      for (int64_t i = 0; i < len; ++i) var += std::pow(gv[first + i] - mean, 2);
      var /= len;
      for (int64_t i = 0; i < len; ++i) {
        // Statistics are shared by a group, but weight and bias belong to a channel: in group 1, i
        // = 40 lies in its second plane, so c = 2 + 40 / 35 = 3.
        const int64_t c = grp * 2 + i / S;
        want[first + i] = act_ref(Act::Silu, (gv[first + i] - mean) / std::sqrt(var + 1e-6) * gwv[c] + gbv[c]);
      }
    }
  EXPECT_LT(rel_err(group_norm(g, G, gw, gb, 1e-6f, Act::Silu).value().to_f32_vector(), want), 2e-6);
  // Six channels do not divide into 4 groups, and a weight of 66 does not fit rows of 67.
  EXPECT_FALSE(group_norm(g, 4, gw, gb, 1e-6f).ok());
  EXPECT_FALSE(layer_norm(x, randn({66}, 1), Tensor(), 1e-5f).ok());
}

TEST(Conv2d, MatchesDirectSumsAtEveryLevel) {
  // Sizes are batch, input channels, height, width, output channels and the side of a square
  // kernel. The residual is only a flag here, since its shape follows from the output size
  // computed in the loop.
  struct Case {
    const char* what;
    int64_t n, c, h, w, o, k;
    Conv2dOptions opt;
    bool bias = true, residual = false;
    DType weights = DType::F16;  // kept half-size, expanded a tile at a time
  };
  // A pad_end of -1 stands for the same padding at the bottom and right as at the top and left;
  // the loop below resolves it the same way for its reference.
  auto opts = [](int64_t stride, int64_t pad, int64_t pad_end = -1, int64_t up = 1, int64_t dil = 1,
                 int64_t groups = 1, Act act = Act::None) {
    Conv2dOptions o;
    o.stride = stride, o.padding = pad, o.padding_end = pad_end, o.upsample = up, o.dilation = dil;
    o.groups = groups, o.act = act;
    return o;
  };
  const Case cases[] = {
      {"3x3 same, odd channels", 1, 3, 9, 7, 5, 3, opts(1, 1)},
      {"rows wider than a panel, several K blocks and row tiles", 1, 40, 6, 45, 27, 3, opts(1, 1)},
      {"stride 2", 2, 4, 9, 8, 6, 3, opts(2, 1)},
      {"stride 2, bottom/right padding only", 1, 5, 8, 10, 7, 3, opts(2, 0, 1)},
      {"upsampled input", 1, 6, 5, 7, 4, 3, opts(1, 1, -1, 2), true, true},
      {"1x1, f32 weights", 2, 8, 5, 6, 4, 1, opts(1, 0), false, false, DType::F32},
      {"1x1 upsampled", 1, 3, 3, 4, 2, 1, opts(1, 0, -1, 2)},
      {"dilation and groups, bf16 weights", 1, 4, 10, 10, 6, 3, opts(1, 2, -1, 1, 2, 2), true, false, DType::BF16},
      {"activation and residual", 1, 7, 6, 6, 9, 3, opts(1, 1, -1, 1, 1, 1, Act::Silu), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Conv2dOptions& o = c.opt;
    // Input and output channels per group.
    const int64_t cg = c.c / o.groups, og = c.o / o.groups, pe = o.padding_end >= 0 ? o.padding_end : o.padding;
    const int64_t hu = c.h * o.upsample, wu = c.w * o.upsample;
    // A kernel spans dilation * (k - 1) + 1 inputs, and the division rounds down, dropping a last
    // step that does not fit. With height 8, stride 2 and padding 0 before and 1 after, a 3x3
    // kernel gives (8 + 0 + 1 - 2 - 1) / 2 + 1 = 4 rows.
    const int64_t oh = (hu + o.padding + pe - o.dilation * (c.k - 1) - 1) / o.stride + 1;
    const int64_t ow = (wu + o.padding + pe - o.dilation * (c.k - 1) - 1) / o.stride + 1;
    // The reference later reads the weights back from the converted tensor, so rounding to half
    // precision affects both sides alike and is not counted as an error of the kernel.
    const Tensor x = randn({c.n, c.c, c.h, c.w}, 31), w = randn({c.o, cg, c.k, c.k}, 32).to(c.weights).value();
    const Tensor b = c.bias ? randn({c.o}, 33) : Tensor();
    Conv2dOptions run = o;
    if (c.residual) run.residual = randn({c.n, c.o, oh, ow}, 34);
    const auto xv = x.to_f32_vector(), wv = w.to_f32_vector();
    const auto bv = c.bias ? b.to_f32_vector() : std::vector<float>(c.o, 0.0f);
    const auto rv = c.residual ? run.residual.to_f32_vector() : std::vector<float>();
    std::vector<double> want(static_cast<size_t>(c.n * c.o * oh * ow));
    for (int64_t n = 0; n < c.n; ++n)
      for (int64_t oc = 0; oc < c.o; ++oc)
        for (int64_t i = 0; i < oh; ++i)
          for (int64_t j = 0; j < ow; ++j) {
            double s = bv[oc];
            // An output channel sees just the inputs of its own group: with 4 inputs, 6 outputs
            // and 2 groups, output 4 is in group 1 and reads input channels 2 and 3.
            const int64_t g = oc / og;
            for (int64_t ci = 0; ci < cg; ++ci)
              for (int64_t ky = 0; ky < c.k; ++ky)
                for (int64_t kx = 0; kx < c.k; ++kx) {
                  // Coordinates in the upsampled input, negative inside the top or left padding.
                  const int64_t iy = i * o.stride - o.padding + ky * o.dilation;
                  const int64_t ix = j * o.stride - o.padding + kx * o.dilation;
                  // Padding counts as zeros, so positions outside the input are skipped.
                  if (iy < 0 || iy >= hu || ix < 0 || ix >= wu) continue;
                  // Dividing by the factor repeats the nearest source pixel: at a factor of 2,
                  // upsampled rows 0 and 1 both read source row 0. Bounds are checked before this
                  // division, since -1 / 2 is 0 in C++ and would pass for a valid row.
                  s += double(xv[((n * c.c + g * cg + ci) * c.h + iy / o.upsample) * c.w + ix / o.upsample]) *
                       wv[((oc * cg + ci) * c.k + ky) * c.k + kx];
                }
            const size_t at = static_cast<size_t>(((n * c.o + oc) * oh + i) * ow + j);
            // The order matters: the bias is already in the sum, the activation comes next, and
            // the residual is added last without being activated.
            want[at] = act_ref(o.act, s) + (c.residual ? rv[at] : 0.0);
          }
    // Prepared once and used at all the levels, so the prepared form must not depend on the level
    // that runs it.
    const Conv2dWeight prepared = prepare_conv2d(w, b, o.groups).value();
    EXPECT_EQ(prepared.dtype, c.weights);
    for (kern::Isa isa : levels()) {
      SCOPED_TRACE(isa_name(isa));
      const Tensor y = kern::conv2d_at(x, prepared, run, isa).value();
      ASSERT_EQ(y.shape(), (Shape{c.n, c.o, oh, ow}));
      EXPECT_LT(rel_err(y.to_f32_vector(), want), 1e-6);
    }
  }
  // Shapes that do not fit, and a residual of the wrong shape.
  EXPECT_FALSE(conv2d(randn({1, 3, 4, 4}, 1), randn({2, 2, 3, 3}, 2), Tensor()).ok());
  // A 3x3 kernel does not fit into a 2x2 input without padding.
  EXPECT_FALSE(conv2d(randn({1, 2, 2, 2}, 1), randn({2, 2, 3, 3}, 2), Tensor()).ok());
  Conv2dOptions bad;
  // The 4x4 input gives a 2x2 output here, so a 3x3 residual cannot be added.
  bad.residual = randn({1, 2, 3, 3}, 3);
  EXPECT_FALSE(conv2d(randn({1, 2, 4, 4}, 1), randn({2, 2, 3, 3}, 2), Tensor(), bad).ok());
}

namespace {

// softmax(q·kᵀ·scale + bias, masked) · v per batch entry, in double; rows
// that see nothing are zeros.
std::vector<double> attention_ref(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  const Tensor qc = q.contiguous(), kc = k.contiguous(), vc = v.contiguous();
  // B multiplies the leading dimensions together, so batch and heads are walked as one flat index.
  const int64_t Tq = q.dim(-2), Tk = k.dim(-2), D = q.dim(-1), Dv = v.dim(-1), B = q.numel() / (Tq * D);
  Shape scores(q.shape().begin(), q.shape().end() - 2);
  scores.push_back(Tq), scores.push_back(Tk);
  const auto qv = qc.to_f32_vector(), kv = kc.to_f32_vector(), vv = vc.to_f32_vector();
  // Bias and mask may have fewer dimensions than the scores; expanding them lets one index address
  // both. An empty vector stands for an absent one.
  const auto bias = o.bias.defined() ? o.bias.broadcast_to(scores).value().contiguous().to_f32_vector() : std::vector<float>();
  const auto mask = o.mask.defined() ? o.mask.broadcast_to(scores).value().contiguous().to_f32_vector() : std::vector<float>();
  std::vector<double> out(static_cast<size_t>(B * Tq * Dv)), s(static_cast<size_t>(Tk));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t i = 0; i < Tq; ++i) {
      double mx = -INFINITY;
      for (int64_t j = 0; j < Tk; ++j) {
        double dot = 0;
        for (int64_t d = 0; d < D; ++d) dot += double(qv[(b * Tq + i) * D + d]) * kv[(b * Tk + j) * D + d];
        const size_t at = static_cast<size_t>((b * Tq + i) * Tk + j);
        s[j] = dot * o.scale + (bias.empty() ? 0.0 : bias[at]);
        // A nonzero mask entry hides its key. In the causal case the queries line up with the last
        // Tq keys: with 70 queries and 600 keys, query 0 sees keys 0 to 530 and query 69 sees up
        // to 599.
        if ((!mask.empty() && mask[at] != 0) || (o.causal && j > i + Tk - Tq)) s[j] = -INFINITY;
        mx = std::max(mx, s[j]);
      }
      double sum = 0;
      // Subtracting the largest score makes the largest term 1, so the exponentials cannot
      // overflow. A row with nothing visible has mx = -infinity, where the subtraction would give
      // NaN; its terms are set to zero, and the sum of 0 then selects the zero output below.
      for (int64_t j = 0; j < Tk; ++j) sum += s[j] = mx == -INFINITY ? 0.0 : std::exp(s[j] - mx);
      for (int64_t d = 0; d < Dv; ++d) {
        double acc = 0;
        for (int64_t j = 0; j < Tk; ++j) acc += s[j] * vv[(b * Tk + j) * Dv + d];
        out[(b * Tq + i) * Dv + d] = sum > 0 ? acc / sum : 0.0;
      }
    }
  return out;
}

}  // namespace

TEST(Attention, MatchesDoublePrecisionAtEveryLevel) {
  struct Case {
    const char* what;
    // Batch, heads, query and key counts, then the head widths of queries and keys (d) and of
    // values (dv), which may differ.
    int64_t b, h, tq, tk, d, dv;
    bool causal = false, bias = false, mask = false;
    float scale = 0.125f;
  };
  const Case cases[] = {
      {"several query and key blocks (running softmax)", 1, 2, 130, 1100, 16, 8},
      {"causal, cache longer than the queries", 1, 2, 70, 600, 32, 32, true},
      {"cross-attention over 77 keys", 2, 3, 100, 77, 64, 64},
      {"additive bias per head, no scaling (T5)", 1, 4, 33, 33, 8, 8, false, true, false, 1.0f},
      {"mask hiding whole rows", 1, 1, 20, 19, 16, 16, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Heads as transposed views of (B, T, H, D), read in place.
    auto heads = [&](int64_t t, int64_t d, uint32_t seed) {
      return randn({c.b, t, c.h, d}, seed).transpose(1, 2).value();
    };
    const Tensor q = heads(c.tq, c.d, 1), k = heads(c.tk, c.d, 2), v = heads(c.tk, c.dv, 3);
    AttentionOptions o;
    o.scale = c.scale, o.causal = c.causal;
    if (c.bias) o.bias = randn({1, c.h, c.tq, c.tk}, 4, 3.0f);
    if (c.mask) {
      std::vector<float> m(static_cast<size_t>(c.tq * c.tk));
      // Rows 0, 5, 10 and 15 are hidden entirely and must come out as zeros; the others lose one
      // key in three.
      for (int64_t i = 0; i < c.tq; ++i)
        for (int64_t j = 0; j < c.tk; ++j) m[i * c.tk + j] = (i % 5 == 0 || (i + j) % 3 == 0) ? 1.0f : 0.0f;
      // Without batch and head dimensions, the mask is broadcast over both.
      o.mask = Tensor::from_f32(m, {c.tq, c.tk});
    }
    const auto want = attention_ref(q, k, v, o);
    for (kern::Isa isa : levels()) {
      SCOPED_TRACE(isa_name(isa));
      const Tensor y = kern::attention_at(q, k, v, o, isa).value();
      ASSERT_EQ(y.shape(), (Shape{c.b, c.h, c.tq, c.dv}));
      EXPECT_LT(rel_err(y.to_f32_vector(), want), 2e-6);
    }
    // The same heads packed side by side, as projections give them.
    auto packed = [&](const Tensor& x) { return x.transpose(1, 2).value().contiguous().reshape({c.b, x.dim(2), -1}).value(); };
    const Tensor mh = multi_head_attention(packed(q), packed(k), packed(v), c.h, o).value();
    const Tensor per_head = attention(q, k, v, o).value();
    // The two entry points must agree to the bit, not merely within a tolerance.
    EXPECT_EQ(mh.to_f32_vector(), packed(per_head).to_f32_vector());
  }
  const Tensor q = randn({1, 4, 8}, 1);
  // Five values for four keys.
  EXPECT_FALSE(attention(q, q, randn({1, 5, 8}, 2)).ok());
  AttentionOptions bad;
  // Three rows cannot be broadcast to the scores of four queries.
  bad.bias = randn({3, 4}, 3);
  EXPECT_FALSE(attention(q, q, q, bad).ok());
  // A width of 8 does not divide into 3 heads.
  EXPECT_FALSE(multi_head_attention(q, q, q, 3).ok());
}

TEST(Linear, BiasAndActivationFollowTheProduct) {
  const Tensor x = randn({2, 9, 64}, 21), b = randn({48}, 23);
  for (DType wt : {DType::F32, DType::F16, DType::Q8_0}) {
    SCOPED_TRACE(name(wt));
    const Tensor w = randn({48, 64}, 22).to(wt).value();
    // The product without bias and activation is the baseline, so errors from quantizing the
    // weights appear on both sides and the tolerance covers just the added steps.
    const Tensor plain = linear(x, w).value();
    const auto got = linear(x, w, b, Act::GeluErf).value().to_f32_vector();
    const auto want = bias_act(plain, b, Act::GeluErf).value().to_f32_vector();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6f * (1 + std::fabs(want[i]))) << i;
  }
  // The bias needs one value per output column, 48 here.
  EXPECT_FALSE(linear(x, randn({48, 64}, 22), randn({47}, 1)).ok());
}

// Against double sums over the same halves, at every level, for decoding steps
// (one position, heads side by side) and prompt chunks (several positions,
// more than one query block), with head widths that fit no vector width.
TEST(Attention, HalfPrecisionCacheMatchesDoublePrecision) {
  struct Case {
    // first is the number of cache entries that precede the positions being computed.
    int64_t positions, heads, first, d;
  };
  for (const Case c : {Case{1, 4, 0, 128}, Case{1, 4, 299, 128}, Case{1, 11, 40, 64}, Case{1, 1, 7, 40},
                       Case{1, 3, 20, 12}, Case{3, 2, 5, 16}, Case{130, 4, 20, 64}, Case{70, 1, 0, 24}}) {
    // The cache holds first + positions entries. Rows of q and of the output are padded by
    // different amounts, so a kernel that mixes up the two strides or assumes tight rows fails.
    const int64_t n = c.first + c.positions, ldq = c.heads * c.d + 5, ldo = c.heads * c.d + 3;
    std::mt19937 rng(static_cast<uint32_t>(n * 31 + c.d));
    std::normal_distribution<float> nd;
    std::vector<float> q(static_cast<size_t>(c.positions * ldq));
    for (auto& x : q) x = nd(rng);
    // One key and value cache serves all the heads: the heads differ only in their slice of the
    // query row.
    std::vector<uint16_t> k(static_cast<size_t>(n * c.d)), v(k.size());
    for (auto& x : k) x = f32_to_f16(nd(rng) * 2.0f);
    for (auto& x : v) x = f32_to_f16(nd(rng));
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    std::vector<double> want(static_cast<size_t>(c.positions * ldo), 0.0);
    for (int64_t p = 0; p < c.positions; ++p)
      for (int64_t h = 0; h < c.heads; ++h) {
        // Position p sees the cache up to and including its own entry. With first = 5 and 3
        // positions, the first sees 6 entries and the last all 8; with first = 0, position 0 sees
        // only itself and must return its own value row.
        const int64_t seen = c.first + p + 1;
        std::vector<double> s(static_cast<size_t>(seen));
        double mx = -INFINITY, total = 0;
        for (int64_t t = 0; t < seen; ++t) {
          for (int64_t e = 0; e < c.d; ++e) s[t] += double(q[p * ldq + h * c.d + e]) * f16_to_f32(k[t * c.d + e]);
          // Scaling happens inside the comparison, so mx is the largest scaled score, as the
          // exponentials below need.
          mx = std::max(mx, s[t] *= scale);
        }
        for (auto& x : s) total += (x = std::exp(x - mx));
        for (int64_t t = 0; t < seen; ++t)
          for (int64_t e = 0; e < c.d; ++e) want[p * ldo + h * c.d + e] += s[t] / total * f16_to_f32(v[t * c.d + e]);
      }
    for (kern::Isa isa : levels()) {
      SCOPED_TRACE(testing::Message() << isa_name(isa) << ", " << c.positions << " positions × "
                                      << c.heads << " heads from " << c.first << ", d " << c.d);
      // The fill value marks the padding columns, which the kernel must leave alone; the check
      // below requires it there unchanged.
      std::vector<float> out(want.size(), -7.0f);
      kern::attention_f16_cache(q.data(), c.positions, c.heads, ldq, c.first, k.data(), v.data(), c.d, scale,
                                out.data(), ldo, isa);
      for (int64_t p = 0; p < c.positions; ++p)
        for (int64_t j = 0; j < ldo; ++j) {
          const size_t i = static_cast<size_t>(p * ldo + j);
          if (j >= c.heads * c.d) {
            ASSERT_EQ(out[i], -7.0f) << "wrote past the heads at " << p << ", " << j;
          } else {
            // The absolute part covers outputs near zero, where values of opposite sign cancel and
            // a relative limit alone would be too strict.
            ASSERT_NEAR(out[i], want[i], 2e-5 + 2e-5 * std::fabs(want[i])) << p << ", " << j;
          }
        }
    }
  }
}
