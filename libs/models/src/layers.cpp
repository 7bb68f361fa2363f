/*
 * Loads shared layers by name from a weight file and reshapes tensors for multi-head attention.
 * Each loader asks for its tensors with the shape it expects and passes on the first error, so a
 * layer exists only when all its weights were found. Activations go from a config name to an enum
 * and from there to the tensor library's own constant.
 */
#include "layers.h"

namespace models {

// Unknown names give nullopt, leaving the caller to decide whether that is an error.
std::optional<Activation> activation_from_name(std::string_view n) {
  if (n == "quick_gelu") return Activation::QuickGelu;
  if (n == "gelu") return Activation::Gelu;
  if (n == "gelu_new" || n == "gelu_pytorch_tanh" || n == "gelu_fast") return Activation::GeluTanh;
  if (n == "silu" || n == "swish") return Activation::Silu;
  return std::nullopt;
}

namespace layers {

Result<Linear> Linear::load(const Weights& w, std::string_view name, int64_t in, int64_t out, bool bias, Quantized q) {
  const std::string n(name);
  Linear l;
  l.w = TRY(w.get(n + ".weight", {out, in}, q));
  // Sized from the weight just loaded, so the bias has to match its actual row count.
  if (bias) l.b = TRY(w.get(n + ".bias", {l.w.dim(0)}));
  return l;
}

Result<LayerNorm> LayerNorm::load(const Weights& w, std::string_view name, int64_t dim, float eps) {
  const std::string n(name);
  return LayerNorm{TRY(w.get(n + ".weight", {dim})), TRY(w.get(n + ".bias", {dim})), eps};
}

Result<RmsNorm> RmsNorm::load(const Weights& w, std::string_view name, int64_t dim, float eps) {
  return RmsNorm{TRY(w.get(std::string(name) + ".weight", {dim})), eps};
}

Result<GroupNorm> GroupNorm::load(const Weights& w, std::string_view name, int64_t channels, int64_t groups, float eps) {
  const std::string n(name);
  // The lower bound is tested first, so the remainder never divides by zero.
  if (groups < 1 || channels % groups != 0)
    return w.error(n + ".weight", fmt::format("has {} channels, which do not split into {} groups", channels, groups));
  return GroupNorm{TRY(w.get(n + ".weight", {channels})), TRY(w.get(n + ".bias", {channels})), groups, eps};
}

Result<Conv2d> Conv2d::load(const Weights& w, std::string_view name, int64_t in, int64_t out, int64_t kernel,
                            tensor::Conv2dOptions opt) {
  const std::string n(name);
  Conv2d c;
  c.w = TRY(w.get(n + ".weight", {out, in, kernel, kernel}));
  c.b = TRY(w.get(n + ".bias", {c.w.dim(0)}));
  // Convolutions run from this prepared form, so changing w or b afterwards would have no effect
  // on them.
  c.prepared = TRY(tensor::prepare_conv2d(c.w, c.b));
  c.opt = opt;
  return c;
}

tensor::Act act(Activation a) {
  switch (a) {
    case Activation::QuickGelu: return tensor::Act::QuickGelu;
    // The names cross over here: the library's plain Gelu is the tanh approximation, and the exact
    // form is GeluErf.
    case Activation::Gelu: return tensor::Act::GeluErf;
    case Activation::GeluTanh: return tensor::Act::Gelu;
    case Activation::Silu: return tensor::Act::Silu;
  }
  return tensor::Act::None;
}

Tensor activate(const Tensor& x, Activation a) { return tensor::activation(x, act(a)); }

Result<Tensor> split_heads(const Tensor& x, int64_t heads) {
  if (x.rank() != 3 || x.dim(2) % heads != 0)
    return base::Error(fmt::format("cannot split {} into {} heads", tensor::shape_str(x.shape()), heads));
  Tensor r = TRY(x.reshape({x.dim(0), x.dim(1), heads, x.dim(2) / heads}));
  // The transpose leaves the data out of order, so it is packed again: (2, 10, 64) with 8 heads
  // ends as (2, 8, 10, 8).
  return TRY(r.transpose(1, 2)).contiguous();
}

Result<Tensor> merge_heads(const Tensor& x) {
  Tensor t = TRY(x.transpose(1, 2)).contiguous();
  // x still has the split layout, so its axes 1 and 3 are heads and head size.
  return t.reshape({x.dim(0), x.dim(2), x.dim(1) * x.dim(3)});
}

}  // namespace layers
}  // namespace models
