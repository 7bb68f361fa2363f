// 2-D convolution as an implicit matrix product: per image and group,
// out (O × positions) = W (O × C·KH·KW) · B, where B(k, p) is the input
// value under kernel tap k for output position p. W is packed once, when
// the weights are prepared; B is never unfolded whole: the product packs
// each panel of 32 positions straight from the image as it needs it, so the
// image stays in cache and no scratch the size of nine images exists. Bias,
// activation and a residual are applied to each block of output columns as
// soon as its sums are complete, while it is still in cache.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

struct Geometry {
  int64_t C = 0, H = 0, W = 0;    // input channels (of a group) and size
  int64_t up = 1;                 // nearest upsampling factor
  int64_t KH = 0, KW = 0, stride = 1, dilation = 1, pad_top = 0, pad_left = 0;
  int64_t OH = 0, OW = 0;
};

struct ConvB {
  const float* x;  // the group's first input channel
  Geometry g;
};

// Panel np of B for taps [k0, k0 + kc): p[k * kNR + j] = input under tap
// k0 + k at output position np * kNR + j.
void pack_conv(const void* ctx, int64_t np, int64_t k0, int64_t kc, int64_t N, float* p) {
  const ConvB& cb = *static_cast<const ConvB*>(ctx);
  const Geometry& g = cb.g;
  const int64_t n0 = np * kern::kNR, nr = std::min<int64_t>(kern::kNR, N - n0);
  const int64_t hu = g.H * g.up, wu = g.W * g.up;
  if (g.KH == 1 && g.KW == 1 && g.stride == 1 && g.up == 1 && g.pad_top == 0 && g.pad_left == 0 && g.OW == g.W) {
    // A 1×1 convolution reads the image as it lies.
    for (int64_t k = 0; k < kc; ++k) {
      std::memcpy(p + k * kern::kNR, cb.x + (k0 + k) * g.H * g.W + n0, static_cast<size_t>(nr) * 4);
      std::fill(p + k * kern::kNR + nr, p + (k + 1) * kern::kNR, 0.0f);
    }
    return;
  }
  // The panel's positions as runs along output rows.
  struct Run {
    int64_t j0, len, oy, ox0;
  } runs[kern::kNR];
  int nruns = 0;
  for (int64_t q = n0; q < n0 + nr;) {
    const int64_t oy = q / g.OW, ox = q % g.OW, len = std::min(g.OW - ox, n0 + nr - q);
    runs[nruns++] = {q - n0, len, oy, ox};
    q += len;
  }
  const int64_t taps = g.KH * g.KW;
  int64_t c = k0 / taps, ky = k0 % taps / g.KW, kx = k0 % g.KW;
  for (int64_t k = 0; k < kc; ++k) {
    float* dst = p + k * kern::kNR;
    std::fill(dst + nr, dst + kern::kNR, 0.0f);
    for (int r = 0; r < nruns; ++r) {
      const Run& run = runs[r];
      float* d = dst + run.j0;
      const int64_t iyu = run.oy * g.stride - g.pad_top + ky * g.dilation;
      if (iyu < 0 || iyu >= hu) {
        std::fill(d, d + run.len, 0.0f);
        continue;
      }
      const float* row = cb.x + (c * g.H + iyu / g.up) * g.W;
      // Upsampled column of position j: base + j·stride, inside for [lo, hi).
      const int64_t base = run.ox0 * g.stride - g.pad_left + kx * g.dilation;
      const int64_t lo = std::min(run.len, base >= 0 ? 0 : (-base + g.stride - 1) / g.stride);
      const int64_t hi = std::clamp<int64_t>(wu - base <= 0 ? 0 : (wu - base + g.stride - 1) / g.stride, lo, run.len);
      std::fill(d, d + lo, 0.0f);
      std::fill(d + hi, d + run.len, 0.0f);
      if (g.up == 1 && g.stride == 1) {
        std::memcpy(d + lo, row + base + lo, static_cast<size_t>(hi - lo) * 4);
      } else if (g.up == 1) {
        for (int64_t j = lo; j < hi; ++j) d[j] = row[base + j * g.stride];
      } else {
        for (int64_t j = lo; j < hi; ++j) d[j] = row[(base + j * g.stride) / g.up];
      }
    }
    if (++kx == g.KW) {
      kx = 0;
      if (++ky == g.KH) ky = 0, ++c;
    }
  }
}

struct ConvOut {
  float* y;  // the group's first output channel
  int64_t channels, positions;
  const float* bias;      // or null
  const float* residual;  // same layout as y, or null
  Act act;
  kern::Isa isa;
};

void conv_epilogue(const void* ctx, int64_t n0, int64_t n1) {
  const ConvOut& o = *static_cast<const ConvOut*>(ctx);
  if (o.bias == nullptr && o.act == Act::None && o.residual == nullptr) return;
  const float zero = 0.0f;
  for (int64_t ch = 0; ch < o.channels; ++ch) {
    float* row = o.y + ch * o.positions + n0;
    if (o.bias != nullptr || o.act != Act::None)
      kern::bias_act_row(o.act, row, o.bias != nullptr ? o.bias + ch : &zero, 0, row, n1 - n0, o.isa);
    if (o.residual != nullptr)
      kern::binary_row(kern::Bin::Add, row, 1, o.residual + ch * o.positions + n0, 1, row, n1 - n0, o.isa);
  }
}

}  // namespace

Result<Conv2dWeight> prepare_conv2d(const Tensor& weight, const Tensor& bias, int64_t groups) {
  if (weight.rank() != 4)
    return Error(fmt::format("conv2d: weight {} must be 4-D", shape_str(weight.shape())));
  const int64_t O = weight.dim(0), CG = weight.dim(1), KH = weight.dim(2), KW = weight.dim(3);
  if (groups < 1 || O % groups != 0 || O == 0 || CG == 0 || KH == 0 || KW == 0)
    return Error(fmt::format("conv2d: weight {} does not split into {} groups", shape_str(weight.shape()), groups));
  if (bias.defined() && bias.numel() != O)
    return Error(fmt::format("conv2d: bias {} does not match {} output channels", shape_str(bias.shape()), O));
  const Tensor w = to_f32(weight);
  Conv2dWeight cw;
  cw.out_channels = O, cw.in_channels = CG * groups, cw.kh = KH, cw.kw = KW, cw.groups = groups;
  const int64_t OG = O / groups, KK = CG * KH * KW;
  const size_t per_group = kern::packed_a_floats(OG, KK);
  auto packed = std::make_shared<std::vector<float>>(per_group * static_cast<size_t>(groups));
  for (int64_t g = 0; g < groups; ++g)
    kern::pack_a(OG, KK, w.data<float>() + g * OG * KK, KK, packed->data() + g * per_group, kern::detected_isa());
  cw.packed = std::move(packed);
  if (bias.defined()) cw.bias = bias.to_f32_vector();
  return cw;
}

namespace kern {
Result<Tensor> conv2d_at(const Tensor& x0, const Conv2dWeight& w, const Conv2dOptions& o, Isa isa) {
  if (!w.defined()) return Error("conv2d: weights not prepared");
  if (x0.rank() != 4 || x0.dim(1) != w.in_channels)
    return Error(fmt::format("conv2d: input {} does not match weights [{}, {}, {}, {}]", shape_str(x0.shape()),
                             w.out_channels, w.in_channels / w.groups, w.kh, w.kw));
  if (o.stride < 1 || o.dilation < 1 || o.padding < 0 || o.padding_end < -1 || o.upsample < 1 || o.groups != w.groups)
    return Error(fmt::format("conv2d: bad options (stride {}, padding {}/{}, dilation {}, upsample {}, groups {} for "
                             "weights of {})", o.stride, o.padding, o.padding_end, o.dilation, o.upsample, o.groups,
                             w.groups));
  const int64_t N = x0.dim(0), H = x0.dim(2), W = x0.dim(3), O = w.out_channels;
  const int64_t pad_end = o.padding_end >= 0 ? o.padding_end : o.padding;
  const int64_t span_h = H * o.upsample + o.padding + pad_end - o.dilation * (w.kh - 1) - 1;
  const int64_t span_w = W * o.upsample + o.padding + pad_end - o.dilation * (w.kw - 1) - 1;
  if (span_h < 0 || span_w < 0)
    return Error(fmt::format("conv2d: input {} is smaller than the kernel", shape_str(x0.shape())));
  const int64_t OH = span_h / o.stride + 1, OW = span_w / o.stride + 1, P = OH * OW;
  if (o.residual.defined() && o.residual.shape() != Shape{N, O, OH, OW})
    return Error(fmt::format("conv2d: residual {} differs from the output [{}, {}, {}, {}]",
                             shape_str(o.residual.shape()), N, O, OH, OW));
  const Tensor x = to_f32(x0);
  const Tensor residual = o.residual.defined() ? to_f32(o.residual) : Tensor();
  Tensor out = Tensor::empty({N, O, OH, OW});
  const int64_t CG = w.in_channels / w.groups, OG = O / w.groups, KK = CG * w.kh * w.kw;
  const size_t per_group = packed_a_floats(OG, KK);
  Geometry geo{CG, H, W, o.upsample, w.kh, w.kw, o.stride, o.dilation, o.padding, o.padding, OH, OW};
  for (int64_t n = 0; n < N; ++n)
    for (int64_t g = 0; g < w.groups; ++g) {
      const ConvB cb{x.data<float>() + (n * w.in_channels + g * CG) * H * W, geo};
      const int64_t first = (n * O + g * OG) * P;
      const ConvOut co{out.data_mut<float>() + first, OG, P, w.bias.empty() ? nullptr : w.bias.data() + g * OG,
                       residual.defined() ? residual.data<float>() + first : nullptr, o.act, isa};
      sgemm_packed(OG, P, KK, w.packed->data() + g * per_group, &pack_conv, &cb, co.y, P, &conv_epilogue, &co, isa);
    }
  return out;
}
}  // namespace kern

Result<Tensor> conv2d(const Tensor& x, const Conv2dWeight& w, const Conv2dOptions& options) {
  return kern::conv2d_at(x, w, options, kern::detected_isa());
}

Result<Tensor> conv2d(const Tensor& x, const Tensor& weight, const Tensor& bias, const Conv2dOptions& options) {
  const Conv2dWeight w = TRY(prepare_conv2d(weight, bias, options.groups));
  return conv2d(x, w, options);
}

}  // namespace tensor
