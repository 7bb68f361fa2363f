// Layers shared by the networks: each loads its weights through a checked
// Weights view (so shapes are verified once, at load) and applies itself with
// the tensor library's ops. Weights stay in their stored dtype.
#pragma once

#include <string_view>

#include "models/common.h"
#include "models/weights.h"
#include "tensor/arena.h"
#include "tensor/ops.h"

namespace models::layers {

using tensor::Tensor;

// y = x · wᵀ (+ b); w (out, in).
struct Linear {
  Tensor w, b;
  static Result<Linear> load(const Weights& w, std::string_view name, int64_t in, int64_t out, bool bias = true,
                             Quantized q = Quantized::No);
  Result<Tensor> operator()(const Tensor& x, tensor::Act act = tensor::Act::None) const {
    return tensor::linear(x, w, b, act);
  }
  int64_t out() const { return w.dim(0); }
};

struct LayerNorm {
  Tensor w, b;
  float eps = 1e-5f;
  static Result<LayerNorm> load(const Weights& w, std::string_view name, int64_t dim, float eps);
  Result<Tensor> operator()(const Tensor& x) const { return tensor::layer_norm(x, w, b, eps); }
};

// Scale only, no mean removal.
struct RmsNorm {
  Tensor w;
  float eps = 1e-6f;
  static Result<RmsNorm> load(const Weights& w, std::string_view name, int64_t dim, float eps);
  Result<Tensor> operator()(const Tensor& x) const { return tensor::rms_norm(x, w, eps); }
};

struct GroupNorm {
  Tensor w, b;
  int64_t groups = 32;
  float eps = 1e-6f;
  static Result<GroupNorm> load(const Weights& w, std::string_view name, int64_t channels, int64_t groups, float eps);
  Result<Tensor> operator()(const Tensor& x, tensor::Act act = tensor::Act::None) const {
    return tensor::group_norm(x, groups, w, b, eps, act);
  }
  // Over x itself, for an activation nothing reads afterwards.
  Result<void> in_place(Tensor& x, tensor::Act act = tensor::Act::None) const {
    return tensor::group_norm_in_place(x, groups, w, b, eps, act);
  }
};

struct Conv2d {
  Tensor w, b;
  tensor::Conv2dWeight prepared;
  tensor::Conv2dOptions opt;
  // Kernel size read from the file; `out` < 0 accepts any output channel count.
  static Result<Conv2d> load(const Weights& w, std::string_view name, int64_t in, int64_t out, int64_t kernel,
                             tensor::Conv2dOptions opt = {});
  Result<Tensor> operator()(const Tensor& x) const { return tensor::conv2d(x, prepared, opt); }
  // With an activation after the bias and a residual added last.
  Result<Tensor> operator()(const Tensor& x, tensor::Act act, const Tensor& residual) const {
    tensor::Conv2dOptions o = opt;
    o.act = act;
    o.residual = residual;
    return tensor::conv2d(x, prepared, o);
  }
  int64_t out() const { return w.dim(0); }
};

// Opened at the start of a forward pass: the pass's activations come from one
// arena, so ops of the same sizes (layers, tiles) reuse blocks instead of
// mapping and zeroing fresh ones; everything goes back when the pass ends.
struct PassArena {
  tensor::Arena arena;
  tensor::ArenaScope scope{arena};
};

tensor::Act act(Activation a);
Tensor activate(const Tensor& x, Activation a);

// (B, T, H·D) -> (B, H, T, D) and back.
Result<Tensor> split_heads(const Tensor& x, int64_t heads);
Result<Tensor> merge_heads(const Tensor& x);

}  // namespace models::layers
