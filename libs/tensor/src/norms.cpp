// Reductions and normalisations: statistics in float lanes over short
// blocks, added in double; then one vectorised pass that applies them.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// f(src_row, dst_row, n) for every row of the last dimension, in parallel;
// the result's last dimension is out_last.
template <class F>
Tensor per_row(const Tensor& x, int64_t out_last, F&& f) {
  const Tensor xf = to_f32(x);
  // A scalar counts as one row of one value; its empty shape is kept, so the result is a scalar
  // too.
  const int64_t last = x.rank() == 0 ? 1 : x.shape().back();
  Shape shape = x.shape();
  if (!shape.empty()) shape.back() = out_last;
  Tensor out = Tensor::empty(shape);
  // Rows without values still give output when out_last is 1: shape [3, 0] becomes [3, 1] filled
  // with 0. Returning here also keeps last out of the divisions below.
  if (last == 0) {
    std::fill(out.data_mut<float>(), out.data_mut<float>() + out.numel(), 0.0f);
    return out;
  }
  const int64_t rows = xf.numel() / last;
  const float* s = xf.data<float>();
  float* d = out.data_mut<float>();
  // The second argument shrinks as rows grow, 16384 / last but at least 1: 4 rows for last = 4096,
  // 1 row for last = 100000.
  parallel_for(rows, std::max<int64_t>(1, 16384 / last), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) f(s + r * last, d + r * out_last, last);
  });
  return out;
}

// Statistics of one row or one group, in the form the second pass applies them: (x - mean) *
// inv_std.
struct Moments {
  float mean, inv_std;
};

// Mean and 1/sqrt(var + eps) of n values. Sums are taken about a shift near
// the mean (that of the first values), so that the variance does not come
// from the difference of two large sums; rows short enough to sit in cache
// take the exact mean first.
Moments moments(const float* x, int64_t n, float eps, kern::Isa isa) {
  double s1 = 0, s2 = 0;
  const int64_t head = n <= 65536 ? n : 1024;
  // This pass only finds the shift, so its s2 is dropped and both sums restart from zero for the
  // real pass.
  kern::shifted_sums(x, head, 0.0f, &s1, &s2, isa);
  const auto shift = static_cast<float>(s1 / static_cast<double>(head));
  s1 = s2 = 0;
  kern::shifted_sums(x, n, shift, &s1, &s2, isa);
  // s1 and s2 are now sums of (x - shift) and its square. For {1001, 1003} the shift is 1002, s1 =
  // 0 and s2 = 2, so var = 1 and the mean returned is 1002 + 0.
  const double m1 = s1 / static_cast<double>(n);
  // Rounding can push the difference slightly below zero, and the square root must not see that. A
  // constant row has var 0 and gets inv_std = 1 / sqrt(eps).
  const double var = std::max(0.0, s2 / static_cast<double>(n) - m1 * m1);
  return {static_cast<float>(shift + m1), static_cast<float>(1.0 / std::sqrt(var + eps))};
}

std::vector<float> values_or(const Tensor& t, int64_t n, float fill) {
  return t.defined() ? t.to_f32_vector() : std::vector<float>(static_cast<size_t>(n), fill);
}

}  // namespace

Tensor softmax_last_dim(const Tensor& x) {
  return per_row(x, x.rank() == 0 ? 1 : x.shape().back(), [](const float* s, float* d, int64_t n) {
    std::memcpy(d, s, static_cast<size_t>(n) * 4);
    softmax_row(d, n);
  });
}

// Keeps the last dimension with size 1, so [2, 3] gives [2, 1]. With a shift of 0, s1 is the plain
// sum, held in double until the final cast; s2 is not used.
Tensor sum_last_dim(const Tensor& x) {
  const kern::Isa isa = kern::detected_isa();
  return per_row(x, 1, [&](const float* s, float* d, int64_t n) {
    double s1 = 0, s2 = 0;
    kern::shifted_sums(s, n, 0.0f, &s1, &s2, isa);
    d[0] = static_cast<float>(s1);
  });
}

Tensor max_last_dim(const Tensor& x) {
  const kern::Isa isa = kern::detected_isa();
  return per_row(x, 1, [&](const float* s, float* d, int64_t n) { d[0] = kern::row_max(s, n, isa); });
}

Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps) {
  const int64_t h = x.dim(-1);
  if (x.rank() == 0 || weight.numel() != h)
    return Error(fmt::format("rms_norm: weight {} does not match input {}", shape_str(weight.shape()),
                             shape_str(x.shape())));
  const std::vector<float> w = weight.to_f32_vector();
  const kern::Isa isa = kern::detected_isa();
  return per_row(x, h, [&](const float* s, float* d, int64_t n) {
    double s1 = 0, s2 = 0;
    kern::shifted_sums(s, n, 0.0f, &s1, &s2, isa);
    // The mean is not removed, so s2 / n is the mean square. Row {3, 4} has s2 = 25 and mean
    // square 12.5, so inv is about 0.283 when eps is negligible.
    const auto inv = static_cast<float>(1.0 / std::sqrt(s2 / static_cast<double>(n) + eps));
    kern::normalize_row(s, 0.0f, inv, w.data(), nullptr, d, n, isa);
  });
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  const int64_t h = x.dim(-1);
  if (x.rank() == 0 || (weight.defined() && weight.numel() != h) || (bias.defined() && bias.numel() != h))
    return Error(fmt::format("layer_norm: weight or bias does not match input {}", shape_str(x.shape())));
  // An empty vector stands for an absent weight or bias and reaches the kernel as nullptr; the two
  // are optional independently of each other.
  const std::vector<float> w = weight.defined() ? weight.to_f32_vector() : std::vector<float>();
  const std::vector<float> b = bias.defined() ? bias.to_f32_vector() : std::vector<float>();
  const kern::Isa isa = kern::detected_isa();
  return per_row(x, h, [&](const float* s, float* d, int64_t n) {
    const Moments m = moments(s, n, eps, isa);
    kern::normalize_row(s, m.mean, m.inv_std, w.empty() ? nullptr : w.data(), b.empty() ? nullptr : b.data(), d, n, isa);
  });
}

namespace {

// out may be x itself: each row is read before it is written.
void group_norm_rows(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, float eps, Act act,
                     Tensor& out) {
  // S is the number of values per channel, 1 for a rank 2 input. Both callers skip empty tensors,
  // so S and CG are at least 1 where they divide below.
  const int64_t N = x.dim(0), C = x.dim(1), S = x.numel() / std::max<int64_t>(N * C, 1);
  const std::vector<float> w = values_or(weight, C, 1.0f), b = values_or(bias, C, 0.0f);
  const int64_t CG = C / groups;
  const kern::Isa isa = kern::detected_isa();
  std::vector<Moments> stats(static_cast<size_t>(N * groups));
  // All statistics must be complete before the second pass writes: in place, a channel written
  // early would spoil the sums of its own group. A group's channels lie side by side, so one call
  // covers its CG * S values.
  parallel_for(N * groups, 1, [&](int64_t s, int64_t e) {
    for (int64_t ng = s; ng < e; ++ng) stats[ng] = moments(x.data<float>() + ng * CG * S, CG * S, eps, isa);
  });
  // Per channel: y = act(x · scale + shift).
  parallel_for(N * C, std::max<int64_t>(1, 16384 / S), [&](int64_t s, int64_t e) {
    for (int64_t nc = s; nc < e; ++nc) {
      const int64_t c = nc % C;
      // With C = 8 and groups = 2, CG is 4; nc = 13 is batch 1, channel 5, group 1, so it reads
      // stats[1 * 2 + 1].
      const Moments& m = stats[nc / C * groups + c / CG];
      // Folds ((x - mean) * inv_std) * w + b into one multiply and one add. Mean 2, inv_std 0.5, w
      // 3 and b 1 give scale 1.5 and shift -2, so x = 4 maps to 4 either way.
      const float scale = m.inv_std * w[c], shift = b[c] - m.mean * scale;
      kern::affine_act_row(act, x.data<float>() + nc * S, scale, shift, out.data_mut<float>() + nc * S, S, isa);
    }
  });
}

Result<void> check_group_norm(const Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias) {
  // The order matters: the rank is tested before dim(1) is read, and groups before it is used as a
  // divisor.
  if (x.rank() < 2 || groups < 1 || x.dim(1) % groups != 0)
    return Error(fmt::format("group_norm: {} channels of {} do not split into {} groups", x.rank() < 2 ? 0 : x.dim(1),
                             shape_str(x.shape()), groups));
  const int64_t C = x.dim(1);
  if ((weight.defined() && weight.numel() != C) || (bias.defined() && bias.numel() != C))
    return Error("group_norm: weight or bias size differs from the channels");
  return {};
}

}  // namespace

Result<Tensor> group_norm(const Tensor& x0, int64_t groups, const Tensor& weight, const Tensor& bias, float eps,
                          Act act) {
  TRY(check_group_norm(x0, groups, weight, bias));
  const Tensor x = to_f32(x0);
  Tensor out = Tensor::empty(x0.shape());
  if (out.numel() > 0) group_norm_rows(x, groups, weight, bias, eps, act, out);
  return out;
}

Result<void> group_norm_in_place(Tensor& x, int64_t groups, const Tensor& weight, const Tensor& bias, float eps,
                                 Act act) {
  TRY(check_group_norm(x, groups, weight, bias));
  // Rows are addressed by plain float offsets into x's own storage, so other types or strided
  // views cannot be handled. The test comes before any write, so x is unchanged on error.
  if (x.dtype() != DType::F32 || !x.is_contiguous())
    return Error(fmt::format("group_norm_in_place: {} must be contiguous F32", shape_str(x.shape())));
  if (x.numel() > 0) group_norm_rows(x, groups, weight, bias, eps, act, x);
  return {};
}

}  // namespace tensor
