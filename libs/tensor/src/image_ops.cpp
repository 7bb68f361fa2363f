// Convolution, group norm and upsampling for the image networks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {

Result<Tensor> conv2d(const Tensor& x0, const Tensor& w0, const Tensor& bias, const Conv2dOptions& o) {
  if (x0.rank() != 4 || w0.rank() != 4)
    return Error(fmt::format("conv2d: input {} and weight {} must be 4-D", shape_str(x0.shape()), shape_str(w0.shape())));
  const int64_t N = x0.dim(0), C = x0.dim(1), H = x0.dim(2), W = x0.dim(3);
  const int64_t O = w0.dim(0), CG = w0.dim(1), KH = w0.dim(2), KW = w0.dim(3);
  if (o.groups < 1 || o.stride < 1 || o.dilation < 1 || o.padding < 0 || C % o.groups != 0 ||
      O % o.groups != 0 || CG != C / o.groups)
    return Error(fmt::format("conv2d: weight {} does not fit input {} with {} groups", shape_str(w0.shape()),
                             shape_str(x0.shape()), o.groups));
  if (bias.defined() && bias.numel() != O) return Error("conv2d: bias size differs from the output channels");
  const int64_t OH = (H + 2 * o.padding - o.dilation * (KH - 1) - 1) / o.stride + 1;
  const int64_t OW = (W + 2 * o.padding - o.dilation * (KW - 1) - 1) / o.stride + 1;
  if (OH <= 0 || OW <= 0) return Error(fmt::format("conv2d: input {} is smaller than the kernel", shape_str(x0.shape())));
  const Tensor x = to_f32(x0), w = to_f32(w0);
  const std::vector<float> b = bias.defined() ? bias.to_f32_vector() : std::vector<float>();
  Tensor out = Tensor::zeros({N, O, OH, OW});
  const int64_t OG = O / o.groups, KK = CG * KH * KW, P = OH * OW;
  const bool direct = KH == 1 && KW == 1 && o.stride == 1 && o.padding == 0;
  // Image columns in chunks of output positions bound the scratch memory.
  const int64_t chunk = std::max<int64_t>(64, std::min<int64_t>(P, (int64_t{16} << 20) / std::max<int64_t>(KK, 1)));
  std::vector<float> col(direct ? 0 : static_cast<size_t>(KK * chunk));
  const kern::Isa isa = kern::detected_isa();
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t g = 0; g < o.groups; ++g) {
      const float* xin = x.data<float>() + (n * C + g * CG) * H * W;
      const float* wg = w.data<float>() + g * OG * KK;
      float* og = out.data_mut<float>() + (n * O + g * OG) * P;
      for (int64_t p0 = 0; p0 < P; p0 += chunk) {
        const int64_t pc = std::min(chunk, P - p0);
        kern::GemmB gb{nullptr, 0, 1};
        if (direct) {
          gb = {xin + p0, H * W, 1};
        } else {
          parallel_for(KK, 8, [&](int64_t kb, int64_t ke) {
            for (int64_t kk = kb; kk < ke; ++kk) {
              const int64_t c = kk / (KH * KW), ky = (kk / KW) % KH, kx = kk % KW;
              float* dst = col.data() + kk * pc;
              for (int64_t p = 0; p < pc; ++p) {
                const int64_t oy = (p0 + p) / OW, ox = (p0 + p) % OW;
                const int64_t iy = oy * o.stride - o.padding + ky * o.dilation;
                const int64_t ix = ox * o.stride - o.padding + kx * o.dilation;
                dst[p] = (iy >= 0 && iy < H && ix >= 0 && ix < W) ? xin[(c * H + iy) * W + ix] : 0.0f;
              }
            }
          });
          gb = {col.data(), pc, 1};
        }
        kern::sgemm(OG, pc, KK, wg, KK, gb, og + p0, P, isa);
      }
      if (!b.empty())
        for (int64_t oc = 0; oc < OG; ++oc) {
          float* row = og + oc * P;
          const float bv = b[g * OG + oc];
          for (int64_t p = 0; p < P; ++p) row[p] += bv;
        }
    }
  }
  return out;
}

Result<Tensor> group_norm(const Tensor& x0, int64_t groups, const Tensor& weight, const Tensor& bias, float eps) {
  if (x0.rank() < 2 || groups < 1 || x0.dim(1) % groups != 0)
    return Error(fmt::format("group_norm: {} channels of {} do not split into {} groups", x0.dim(1),
                             shape_str(x0.shape()), groups));
  const int64_t N = x0.dim(0), C = x0.dim(1), S = x0.numel() / std::max<int64_t>(N * C, 1);
  if ((weight.defined() && weight.numel() != C) || (bias.defined() && bias.numel() != C))
    return Error("group_norm: weight or bias size differs from the channels");
  const Tensor x = to_f32(x0);
  const std::vector<float> w = weight.defined() ? weight.to_f32_vector() : std::vector<float>(C, 1.0f);
  const std::vector<float> b = bias.defined() ? bias.to_f32_vector() : std::vector<float>(C, 0.0f);
  Tensor out = Tensor::zeros(x0.shape());
  const int64_t CG = C / groups;
  parallel_for(N * groups, 1, [&](int64_t s, int64_t e) {
    for (int64_t ng = s; ng < e; ++ng) {
      const int64_t n = ng / groups, g = ng % groups;
      const float* src = x.data<float>() + (n * C + g * CG) * S;
      float* dst = out.data_mut<float>() + (n * C + g * CG) * S;
      double sum = 0, sq = 0;
      for (int64_t i = 0; i < CG * S; ++i) sum += src[i], sq += static_cast<double>(src[i]) * src[i];
      const double cnt = static_cast<double>(CG * S);
      const double mean = sum / cnt, var = std::max(0.0, sq / cnt - mean * mean);
      const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
      for (int64_t c = 0; c < CG; ++c) {
        const float scale = inv * w[g * CG + c], shift = b[g * CG + c] - static_cast<float>(mean) * scale;
        for (int64_t i = 0; i < S; ++i) dst[c * S + i] = src[c * S + i] * scale + shift;
      }
    }
  });
  return out;
}

Result<Tensor> upsample_nearest2d(const Tensor& x0, int64_t out_h, int64_t out_w) {
  if (x0.rank() != 4 || out_h < 1 || out_w < 1)
    return Error(fmt::format("upsample_nearest2d: input {} must be 4-D and the size positive", shape_str(x0.shape())));
  const int64_t N = x0.dim(0), C = x0.dim(1), H = x0.dim(2), W = x0.dim(3);
  const Tensor x = to_f32(x0);
  Tensor out = Tensor::zeros({N, C, out_h, out_w});
  std::vector<int64_t> sx(static_cast<size_t>(out_w));
  for (int64_t j = 0; j < out_w; ++j) sx[j] = std::min(W - 1, j * W / out_w);
  parallel_for(N * C, 1, [&](int64_t s, int64_t e) {
    for (int64_t nc = s; nc < e; ++nc) {
      const float* src = x.data<float>() + nc * H * W;
      float* dst = out.data_mut<float>() + nc * out_h * out_w;
      for (int64_t i = 0; i < out_h; ++i) {
        const float* row = src + std::min(H - 1, i * H / out_h) * W;
        for (int64_t j = 0; j < out_w; ++j) dst[i * out_w + j] = row[sx[j]];
      }
    }
  });
  return out;
}

}  // namespace tensor

namespace tensor {

Result<Tensor> attention(const Tensor& q0, const Tensor& k0, const Tensor& v0, const Tensor& mask0, float scale) {
  if (q0.rank() < 2 || k0.rank() != q0.rank() || v0.rank() != q0.rank())
    return Error(fmt::format("attention: q {}, k {}, v {} need the same rank of at least 2", shape_str(q0.shape()),
                             shape_str(k0.shape()), shape_str(v0.shape())));
  const int r = q0.rank();
  const int64_t Tq = q0.dim(-2), D = q0.dim(-1), Tk = k0.dim(-2), Dv = v0.dim(-1);
  const Shape lead(q0.shape().begin(), q0.shape().end() - 2);
  if (Shape(k0.shape().begin(), k0.shape().end() - 2) != lead || Shape(v0.shape().begin(), v0.shape().end() - 2) != lead ||
      k0.dim(-1) != D || v0.dim(-2) != Tk)
    return Error(fmt::format("attention: q {}, k {}, v {} do not match", shape_str(q0.shape()), shape_str(k0.shape()),
                             shape_str(v0.shape())));
  Shape score_shape = lead;
  score_shape.push_back(Tq), score_shape.push_back(Tk);
  Tensor mask;
  if (mask0.defined()) mask = to_f32(TRY(to_f32(mask0).broadcast_to(score_shape)));
  const Tensor q = to_f32(q0), k = to_f32(k0), v = to_f32(v0);
  Shape out_shape = lead;
  out_shape.push_back(Tq), out_shape.push_back(Dv);
  Tensor out = Tensor::zeros(out_shape);
  const int64_t batch = shape_numel(lead);
  constexpr int64_t kBlock = 128;  // queries per block
  const int64_t qblocks = (Tq + kBlock - 1) / kBlock;
  const kern::Isa isa = kern::detected_isa();
  (void)r;
  parallel_for(batch * qblocks, 1, [&](int64_t s, int64_t e) {
    std::vector<float> scores;
    for (int64_t t = s; t < e; ++t) {
      const int64_t bi = t / qblocks, q0i = (t % qblocks) * kBlock, nq = std::min(kBlock, Tq - q0i);
      const float* qp = q.data<float>() + (bi * Tq + q0i) * D;
      const float* kp = k.data<float>() + bi * Tk * D;
      const float* vp = v.data<float>() + bi * Tk * Dv;
      scores.resize(static_cast<size_t>(nq * Tk));
      // scores = q · kᵀ: k's rows are the columns of B.
      kern::sgemm(nq, Tk, D, qp, D, kern::GemmB{kp, 1, D}, scores.data(), Tk, isa);
      for (int64_t i = 0; i < nq; ++i) {
        float* row = scores.data() + i * Tk;
        const float* m = mask.defined() ? mask.data<float>() + (bi * Tq + q0i + i) * Tk : nullptr;
        if (m != nullptr)
          for (int64_t j = 0; j < Tk; ++j)
            if (m[j] != 0.0f) row[j] = -INFINITY;
        softmax_row(row, Tk, scale);
      }
      kern::sgemm(nq, Dv, Tk, scores.data(), Tk, kern::GemmB{vp, Dv, 1}, out.data_mut<float>() + (bi * Tq + q0i) * Dv,
                  Dv, isa);
    }
  });
  return out;
}

}  // namespace tensor
