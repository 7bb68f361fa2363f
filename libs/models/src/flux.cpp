/*
 * Runs a transformer over image and text tokens and converts latents to and from its token form.
 * The loader takes its layer sizes from the weight shapes and checks them against the rope axes of
 * the config; forward then reads that state without changing it. Timestep, optional guidance and
 * pooled vector merge into one conditioning vector that modulates each block. Double blocks keep
 * image and text in separate streams that meet in a joint attention, then single blocks run on the
 * concatenation. Text precedes image wherever the two are joined, and the position ids have to
 * follow the same order.
 */
#include "models/flux.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <numeric>

#include "layers.h"

namespace models {

using layers::Linear;
using tensor::Act;
using tensor::Shape;
using tensor::Tensor;

Result<FluxConfig> FluxConfig::from_json(std::string_view text) {
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value; the try below covers only the typed reads.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("FLUX config is not a JSON object");
  // Settings may sit one level down. The json assignment takes its argument by value, so the
  // nested object is copied before j, which owns it, is replaced.
  if (j.contains("bfl_flux_params") && j["bfl_flux_params"].is_object()) j = j["bfl_flux_params"];
  // A setting absent from the text keeps the default it has here. eps is not read from the text,
  // so it stays at its default.
  FluxConfig c;
  try {
    c.theta = j.value("theta", c.theta);
    // Two spellings of the same list are accepted; axes_dim wins when both are present.
    if (j.contains("axes_dim")) c.axes_dim = j["axes_dim"].get<std::vector<int64_t>>();
    else if (j.contains("axes_dims_rope")) c.axes_dim = j["axes_dims_rope"].get<std::vector<int64_t>>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("FLUX config: {}", e.what()));
  }
  if (c.axes_dim.empty() || c.theta <= 0)
    return base::Error("FLUX config: axes_dim must list the rope axes and theta be positive");
  // An axis of size d gets d/2 angles, one for each pair of head channels. An odd size such as 3
  // would give a single angle and leave the rope tables short of head_dim / 2 columns.
  for (int64_t a : c.axes_dim)
    if (a < 2 || a % 2 != 0) return base::Error(fmt::format("FLUX config: rope axis of {} is not even", a));
  return c;
}

namespace {

constexpr int64_t kTimeDim = 256;

// Two linear layers with SiLU between them. The activation is handed to the first linear call, so
// it is applied as part of that op and not as a separate pass.
struct MlpEmbedder {
  Linear in, out;
  static Result<MlpEmbedder> load(const Weights& w, std::string_view name, int64_t in, int64_t width) {
    const std::string n(name);
    return MlpEmbedder{TRY(Linear::load(w, n + ".in_layer", in, width, true, Quantized::Allowed)),
                       TRY(Linear::load(w, n + ".out_layer", width, width, true, Quantized::Allowed))};
  }
  Result<Tensor> operator()(const Tensor& x) const { return out(TRY(tensor::linear(x, in.w, in.b, Act::Silu))); }
};

// One stream of a double block.
struct Stream {
  Linear mod, qkv, proj, mlp0, mlp2;
  Tensor q_scale, k_scale;
};

// linear1 yields query, key, value and the MLP input in one projection; linear2 takes the
// attention result and the activated MLP part together back to the model width.
struct SingleBlock {
  Linear mod, linear1, linear2;
  Tensor q_scale, k_scale;
};

// Sinusoidal embedding of t · 1000 for each value, cosines first, in float
// arithmetic as the reference computes it.
Tensor timestep_embedding(const std::vector<float>& values, int64_t dim) {
  // Row b holds half cosines and then half sines: with dim 256, columns 0 to 127 and 128 to 255. A
  // value of 0 gives a row of 128 ones followed by 128 zeros.
  const int64_t half = dim / 2;
  std::vector<float> out(values.size() * static_cast<size_t>(dim));
  const float log_period = static_cast<float>(-std::log(10000.0));
  for (size_t b = 0; b < values.size(); ++b) {
    const float t = values[b] * 1000.0f;
    for (int64_t i = 0; i < half; ++i) {
      // Frequencies fall geometrically from 1 at i = 0 towards 1/10000, which is not reached
      // because i stops at half - 1.
      const float freq = std::exp(log_period * static_cast<float>(i) / static_cast<float>(half));
      const float arg = t * freq;
      out[b * dim + i] = static_cast<float>(std::cos(static_cast<double>(arg)));
      out[b * dim + half + i] = static_cast<float>(std::sin(static_cast<double>(arg)));
    }
  }
  return Tensor::from_f32(out, {static_cast<int64_t>(values.size()), dim});
}

}  // namespace

// Filled once by load. The sizes are derived from the weights and describe the layers stored
// beside them, so neither may change without the other.
struct FluxTransformer::Impl {
  FluxConfig config;
  int64_t width = 0, head_dim = 0, heads = 0, in_channels = 0, context = 0, pooled = 0, mlp = 0;
  Linear img_in, txt_in, final_mod, final_linear;
  MlpEmbedder time_in, vector_in, guidance_in;
  bool guidance = false;
  std::vector<std::pair<Stream, Stream>> doubles;  // (img, txt)
  std::vector<SingleBlock> singles;
};

// Sizes are settled first, from a few key tensors, and then every layer is loaded against them, so
// a file whose tensors disagree fails here and not in the middle of a forward pass. The
// transformer object is only assembled once all loads have succeeded.
Result<FluxTransformer> FluxTransformer::load(std::shared_ptr<const WeightFile> file, const FluxConfig& c) {
  auto impl = std::make_shared<Impl>();
  Impl& m = *impl;
  m.config = c;
  const Weights w(file);
  const auto q = Quantized::Allowed;
  const Shape img_in = TRY(w.shape_of("img_in.weight"));
  if (img_in.size() != 2) return w.error("img_in.weight", "is not a matrix");
  // Linear weights are stored as (out, in), so the rows of img_in give the model width and its
  // columns the channels of an image token.
  const int64_t h = m.width = img_in[0];
  m.in_channels = img_in[1];
  // Either kind of block may be absent, but not both, because the head size has to come from a
  // norm scale in one of them.
  const int64_t n_double = count_numbered(w, "double_blocks."), n_single = count_numbered(w, "single_blocks.");
  if (n_double + n_single == 0) return w.error("double_blocks.0.*", "is missing");
  const char* qn = n_double > 0 ? "double_blocks.0.img_attn.norm.query_norm.scale" : "single_blocks.0.norm.query_norm.scale";
  const Shape qs = TRY(w.shape_of(qn));
  // The query norm has one scale per head channel, so its length is the head size. A scale of
  // another rank gives 0, which the next check rejects before it is used as a divisor.
  m.head_dim = qs.size() == 1 ? qs[0] : 0;
  if (m.head_dim < 2 || h % m.head_dim != 0)
    return w.error(qn, fmt::format("has shape {}, which does not split the width {} into heads", tensor::shape_str(qs), h));
  m.heads = h / m.head_dim;
  // The rope axes share out the channels of a head between them, so their sizes must add up to it
  // exactly: axes of 16, 56 and 56 fit a head of 128.
  const int64_t axes = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), int64_t{0});
  if (axes != m.head_dim)
    return w.error(qn, fmt::format("gives a head size of {}, but the rope axes add up to {}", m.head_dim, axes));

  m.img_in = TRY(Linear::load(w, "img_in", m.in_channels, h, true, q));
  const Shape txt_in = TRY(w.shape_of("txt_in.weight"));
  m.context = txt_in.size() == 2 ? txt_in[1] : -1;
  m.txt_in = TRY(Linear::load(w, "txt_in", m.context, h, true, q));
  m.time_in = TRY(MlpEmbedder::load(w, "time_in", kTimeDim, h));
  const Shape vec_in = TRY(w.shape_of("vector_in.in_layer.weight"));
  m.pooled = vec_in.size() == 2 ? vec_in[1] : -1;
  m.vector_in = TRY(MlpEmbedder::load(w, "vector_in", m.pooled, h));
  // Guidance is an optional part of the model, recognised by the presence of its weights. forward
  // asks for guidance values only when this is set.
  m.guidance = w.contains("guidance_in.in_layer.weight");
  if (m.guidance) m.guidance_in = TRY(MlpEmbedder::load(w, "guidance_in", kTimeDim, h));

  // Without double blocks the MLP width is worked out from linear1, whose output is 3·h for query,
  // key and value plus the MLP part. With h = 3072 and 21504 rows, 21504 - 9216 = 12288 remains.
  const Shape mlp0 = n_double > 0 ? TRY(w.shape_of("double_blocks.0.img_mlp.0.weight"))
                                  : Shape{TRY(w.shape_of("single_blocks.0.linear1.weight"))[0] - 3 * h};
  m.mlp = mlp0.empty() ? 0 : mlp0[0];
  for (int64_t i = 0; i < n_double; ++i) {
    auto stream = [&](const char* s) -> Result<Stream> {
      // The prefix ends in an underscore that joins the stream name to the layer name: block 0
      // with "img" and "attn.qkv" reads double_blocks.0.img_attn.qkv.weight.
      const Weights b = w.sub(fmt::format("double_blocks.{}.{}_", i, s));
      // Six chunks of width h: shift, scale and gate for the attention, then the same three for
      // the MLP. forward picks them by position, as chunks 0 to 2 and 3 to 5.
      return Stream{TRY(Linear::load(b, "mod.lin", h, 6 * h, true, q)),
                    TRY(Linear::load(b, "attn.qkv", h, 3 * h, true, q)),
                    TRY(Linear::load(b, "attn.proj", h, h, true, q)),
                    TRY(Linear::load(b, "mlp.0", h, m.mlp, true, q)),
                    TRY(Linear::load(b, "mlp.2", m.mlp, h, true, q)),
                    TRY(b.get("attn.norm.query_norm.scale", {m.head_dim})),
                    TRY(b.get("attn.norm.key_norm.scale", {m.head_dim}))};
    };
    Stream img = TRY(stream("img"));
    m.doubles.emplace_back(std::move(img), TRY(stream("txt")));
  }
  for (int64_t i = 0; i < n_single; ++i) {
    const Weights b = w.sub(fmt::format("single_blocks.{}.", i));
    // A single block has one residual branch, hence three modulation chunks where a double block
    // stream has six.
    m.singles.push_back(SingleBlock{TRY(Linear::load(b, "modulation.lin", h, 3 * h, true, q)),
                                    TRY(Linear::load(b, "linear1", h, 3 * h + m.mlp, true, q)),
                                    TRY(Linear::load(b, "linear2", h + m.mlp, h, true, q)),
                                    TRY(b.get("norm.query_norm.scale", {m.head_dim})),
                                    TRY(b.get("norm.key_norm.scale", {m.head_dim}))});
  }
  // Two chunks only, shift and scale, since the final layer has no residual to gate.
  m.final_mod = TRY(Linear::load(w, "final_layer.adaLN_modulation.1", h, 2 * h, true, q));
  m.final_linear = TRY(Linear::load(w, "final_layer.linear", h, m.in_channels, true, q));
  FluxTransformer t;
  t.impl_ = std::move(impl);
  return t;
}

int64_t FluxTransformer::width() const { return impl_->width; }
int64_t FluxTransformer::heads() const { return impl_->heads; }
int64_t FluxTransformer::in_channels() const { return impl_->in_channels; }
int64_t FluxTransformer::context_dim() const { return impl_->context; }
int64_t FluxTransformer::pooled_dim() const { return impl_->pooled; }
int64_t FluxTransformer::double_blocks() const { return static_cast<int64_t>(impl_->doubles.size()); }
int64_t FluxTransformer::single_blocks() const { return static_cast<int64_t>(impl_->singles.size()); }
bool FluxTransformer::has_guidance() const { return impl_->guidance; }

// Estimates the cost of one forward pass for one sample from the matrix products alone. Embedders
// of the conditioning vector, modulation layers, norms and activations are left out.
double FluxTransformer::multiply_adds(int64_t image_tokens, int64_t text_tokens) const {
  const Impl& m = *impl_;
  const double h = static_cast<double>(m.width), mlp = static_cast<double>(m.mlp);
  const double L = static_cast<double>(image_tokens), T = static_cast<double>(text_tokens), S = L + T;
  // The product of queries and keys costs S·S·h over all heads together, and applying the weights
  // to the values costs the same again.
  const double attention = 2 * S * S * h;
  double n = L * m.in_channels * h + T * m.context * h;
  // Per token, 4·h·h is qkv (3·h·h) plus proj (h·h), and 2·h·mlp is the two MLP layers. Each
  // stream has its own weights, but every token passes through just one stream, so the sum runs
  // over S once.
  n += static_cast<double>(double_blocks()) * (S * (4 * h * h + 2 * h * mlp) + attention);
  n += static_cast<double>(single_blocks()) * (S * (h * (3 * h + mlp) + (h + mlp) * h) + attention);
  n += L * h * m.in_channels;
  return n;
}

namespace {

// The rope rotation of each token: cos and sin (S, D/2), the axes one after
// another, angles in double as the reference computes them.
struct Rope {
  Tensor cos, sin;
};

// The ids carry a batch size of 1, so one table serves all samples. Its rows are text tokens
// followed by image tokens and have to match the order in which forward joins the queries and
// keys.
Result<Rope> rope_tables(const Tensor& txt_ids, const Tensor& img_ids, const FluxConfig& c, int64_t head_dim) {
  const Tensor ids = TRY(tensor::concat({txt_ids, img_ids}, 1));
  if (ids.rank() != 3 || ids.dim(0) != 1 || ids.dim(2) != static_cast<int64_t>(c.axes_dim.size()))
    return base::Error(fmt::format("FLUX transformer: position ids {} must be (1, tokens, {})",
                                   tensor::shape_str(ids.shape()), c.axes_dim.size()));
  const std::vector<float> pos = ids.to_f32_vector();
  const int64_t S = ids.dim(1), half = head_dim / 2, A = ids.dim(2);
  std::vector<float> cs(static_cast<size_t>(S * half)), sn(cs.size());
  for (int64_t s = 0; s < S; ++s) {
    // k runs on across the axes, so each axis fills its own range of columns. For axes 16, 56 and
    // 56 these are 0 to 7, 8 to 35 and 36 to 63, which fills half = 64 exactly because load has
    // checked the sum.
    int64_t k = 0;
    for (int64_t a = 0; a < A; ++a) {
      const int64_t d = c.axes_dim[a];
      for (int64_t j = 0; j < d / 2; ++j, ++k) {
        // The first pair of an axis turns by the position itself (omega = 1); later pairs turn
        // ever more slowly when theta is above 1.
        const double omega = 1.0 / std::pow(c.theta, static_cast<double>(2 * j) / static_cast<double>(d));
        const double angle = static_cast<double>(pos[s * A + a]) * omega;
        cs[s * half + k] = static_cast<float>(std::cos(angle));
        sn[s * half + k] = static_cast<float>(std::sin(angle));
      }
    }
  }
  return Rope{Tensor::from_f32(cs, {S, half}), Tensor::from_f32(sn, {S, half})};
}

// Chunk k of a modulation (B, n·H) as (B, 1, H), to broadcast over tokens.
Result<Tensor> chunk(const Tensor& mod, int64_t k, int64_t h) {
  return TRY(mod.narrow(1, k * h, h)).contiguous().unsqueeze(1);
}

struct Modulation {
  Tensor shift, scale, gate;
};
// Three consecutive chunks starting at `first`, in the stored order shift, scale, gate.
Result<Modulation> modulation(const Tensor& mod, int64_t first, int64_t h) {
  return Modulation{TRY(chunk(mod, first, h)), TRY(chunk(mod, first + 1, h)), TRY(chunk(mod, first + 2, h))};
}

// Heads of part `which` (query, key, value) of packed projections (B, S, parts·H) -> (B, heads, S, D).
Result<Tensor> heads_of(const Tensor& packed, int64_t which, int64_t h, int64_t heads) {
  // The last dimension may be longer than 3·H: single blocks pass the whole linear1 output, and
  // the MLP part behind the value chunk is simply not selected.
  return layers::split_heads(TRY(packed.narrow(2, which * h, h)).contiguous(), heads);
}

// Queries and keys RMS-normed and rotated, values as they are.
struct Qkv {
  Tensor q, k, v;
};
Result<Qkv> prepare_qkv(const Tensor& packed, const Tensor& q_scale, const Tensor& k_scale, int64_t h, int64_t heads,
                        float eps) {
  Qkv r;
  r.q = TRY(tensor::rms_norm(TRY(heads_of(packed, 0, h, heads)), q_scale, eps));
  r.k = TRY(tensor::rms_norm(TRY(heads_of(packed, 1, h, heads)), k_scale, eps));
  r.v = TRY(heads_of(packed, 2, h, heads));
  return r;
}

// Rotating queries and keys by the same table makes their dot products depend on the difference
// between positions. Values need no rotation, since they are only averaged with the resulting
// weights.
Result<Tensor> attend(const Qkv& x, const Rope& rope) {
  const Tensor q = TRY(tensor::rope_interleaved(x.q, rope.cos, rope.sin));
  const Tensor k = TRY(tensor::rope_interleaved(x.k, rope.cos, rope.sin));
  // One over the root of the head size, not of the model width: for heads of 64 channels the scale
  // is 1/8.
  const float scale = 1.0f / std::sqrt(static_cast<float>(x.q.dim(-1)));
  return layers::merge_heads(TRY(tensor::attention(q, k, x.v, {.scale = scale})));
}

// x + gate · y
Result<Tensor> gated_residual(const Tensor& x, const Tensor& gate, const Tensor& y) {
  return tensor::add(x, TRY(tensor::mul(y, gate)));
}

}  // namespace

// Shapes are checked before any layer runs, so a wrong input is reported in terms of the model's
// own sizes. The optional probe sees intermediate results under stage names that differ from the
// weight names.
Result<Tensor> FluxTransformer::forward(const FluxInputs& in, const Probe& probe) const {
  const Impl& m = *impl_;
  const int64_t h = m.width, heads = m.heads;
  const float eps = m.config.eps;
  auto show = [&](std::string_view stage, const Tensor& t) {
    if (probe) probe(stage, t);
  };
  if (in.img.rank() != 3 || in.img.dim(2) != m.in_channels || in.txt.rank() != 3 || in.txt.dim(2) != m.context ||
      in.txt.dim(0) != in.img.dim(0))
    return base::Error(fmt::format("FLUX transformer: image tokens {} and text {} must be (B, L, {}) and (B, T, {})",
                                   tensor::shape_str(in.img.shape()), tensor::shape_str(in.txt.shape()),
                                   m.in_channels, m.context));
  const int64_t B = in.img.dim(0), T = in.txt.dim(1), L = in.img.dim(1);
  if (in.timestep.numel() != B || in.y.rank() != 2 || in.y.dim(0) != B || in.y.dim(1) != m.pooled)
    return base::Error(fmt::format("FLUX transformer: timestep {} and pooled vector {} must be ({}) and ({}, {})",
                                   tensor::shape_str(in.timestep.shape()), tensor::shape_str(in.y.shape()), B, B,
                                   m.pooled));
  // A model without guidance weights ignores in.guidance, whatever it holds.
  if (m.guidance && in.guidance.numel() != B)
    return base::Error(fmt::format("FLUX transformer: the model embeds a guidance scale; got {} values for {} samples",
                                   in.guidance.numel(), B));

  Tensor img = TRY(m.img_in(in.img));
  show("x_embedder", img);
  // The embedding multiplies by 1000 itself, so timesteps are passed on the 0 to 1 scale that
  // flux_schedule produces. Guidance goes through the same function: 3.5 is embedded as 3500.
  Tensor vec = TRY(m.time_in(timestep_embedding(in.timestep.to_f32_vector(), kTimeDim)));
  if (m.guidance) vec = TRY(tensor::add(vec, TRY(m.guidance_in(timestep_embedding(in.guidance.to_f32_vector(), kTimeDim)))));
  vec = TRY(tensor::add(vec, TRY(m.vector_in(in.y))));
  show("time_text_embed", vec);
  Tensor txt = TRY(m.txt_in(in.txt));
  show("context_embedder", txt);
  const Rope rope = TRY(rope_tables(in.txt_ids, in.img_ids, m.config, m.head_dim));
  // rope_tables checks the layout of the ids but does not know the token counts, so their number
  // is compared here, before the first attention uses the table.
  if (rope.cos.dim(0) != T + L)
    return base::Error(fmt::format("FLUX transformer: {} position ids for {} tokens", rope.cos.dim(0), T + L));
  // Every modulation layer takes the activated vector, so the activation is computed once for all
  // blocks and the final layer.
  const Tensor act_vec = tensor::silu(vec);

  for (size_t i = 0; i < m.doubles.size(); ++i) {
    const auto& [si, st] = m.doubles[i];
    const Tensor mod_i = TRY(si.mod(act_vec)), mod_t = TRY(st.mod(act_vec));
    const Modulation ia = TRY(modulation(mod_i, 0, h)), im = TRY(modulation(mod_i, 3, h));
    const Modulation ta = TRY(modulation(mod_t, 0, h)), tm = TRY(modulation(mod_t, 3, h));
    // The norm has no learned weight or bias of its own; shift and scale from the conditioning
    // vector take their place.
    const Tensor img_x = TRY(tensor::modulate(TRY(tensor::layer_norm(img, {}, {}, eps)), ia.shift, ia.scale));
    const Tensor txt_x = TRY(tensor::modulate(TRY(tensor::layer_norm(txt, {}, {}, eps)), ta.shift, ta.scale));
    const Qkv qi = TRY(prepare_qkv(TRY(si.qkv(img_x)), si.q_scale, si.k_scale, h, heads, eps));
    const Qkv qt = TRY(prepare_qkv(TRY(st.qkv(txt_x)), st.q_scale, st.k_scale, h, heads, eps));
    // The tensors are (B, heads, S, D) here, so tokens are joined along axis 2. Text goes first to
    // agree with the rows of the rope table.
    const Qkv joint{TRY(tensor::concat({qt.q, qi.q}, 2)), TRY(tensor::concat({qt.k, qi.k}, 2)),
                    TRY(tensor::concat({qt.v, qi.v}, 2))};
    const Tensor a = TRY(attend(joint, rope));
    // merge_heads has put the tokens back on axis 1: the first T rows are text, the next L are
    // image. Each part goes through its own stream's projection before it is added.
    img = TRY(gated_residual(img, ia.gate, TRY(si.proj(TRY(a.narrow(1, T, L)).contiguous()))));
    txt = TRY(gated_residual(txt, ta.gate, TRY(st.proj(TRY(a.narrow(1, 0, T)).contiguous()))));
    auto mlp = [&](const Stream& s, const Tensor& x, const Modulation& mo) -> Result<Tensor> {
      const Tensor n = TRY(tensor::modulate(TRY(tensor::layer_norm(x, {}, {}, eps)), mo.shift, mo.scale));
      return s.mlp2(TRY(tensor::linear(n, s.mlp0.w, s.mlp0.b, Act::Gelu)));
    };
    // Runs on the stream that already includes the attention result, so this must stay after the
    // two updates above.
    img = TRY(gated_residual(img, im.gate, TRY(mlp(si, img, im))));
    txt = TRY(gated_residual(txt, tm.gate, TRY(mlp(st, txt, tm))));
    show(fmt::format("transformer_blocks.{}", i), txt);
  }

  Tensor x = TRY(tensor::concat({txt, img}, 1));
  for (size_t i = 0; i < m.singles.size(); ++i) {
    const SingleBlock& s = m.singles[i];
    const Modulation mo = TRY(modulation(TRY(s.mod(act_vec)), 0, h));
    const Tensor xm = TRY(tensor::modulate(TRY(tensor::layer_norm(x, {}, {}, eps)), mo.shift, mo.scale));
    // One projection of the modulated input feeds both branches, so attention and MLP run in
    // parallel here, unlike in the double blocks, where the MLP follows the attention.
    const Tensor l1 = TRY(s.linear1(xm));
    const Tensor a = TRY(attend(TRY(prepare_qkv(l1, s.q_scale, s.k_scale, h, heads, eps)), rope));
    const Tensor mlp = tensor::gelu(TRY(l1.narrow(2, 3 * h, m.mlp)).contiguous());
    // The order of the concatenation is fixed by the weights of linear2: h attention channels
    // first, then the MLP channels.
    x = TRY(gated_residual(x, mo.gate, TRY(s.linear2(TRY(tensor::concat({a, mlp}, 2))))));
    show(fmt::format("single_transformer_blocks.{}", i), x);
  }

  // Text tokens have served their purpose as context and are dropped; only the L image tokens
  // behind them become output.
  img = TRY(x.narrow(1, T, L)).contiguous();
  const Tensor fm = TRY(m.final_mod(act_vec));
  img = TRY(tensor::modulate(TRY(tensor::layer_norm(img, {}, {}, eps)), TRY(chunk(fm, 0, h)), TRY(chunk(fm, 1, h))));
  show("norm_out", img);
  return m.final_linear(img);
}

// Latent packing

Shape flux_latent_shape(int64_t height, int64_t width, int64_t channels) {
  // Takes a size in pixels and rounds up to whole blocks of 16, each giving two latent cells. 1024
  // gives 128, and 1000 gives 2·63 = 126. The result is always even, as flux_pack requires.
  return {1, channels, 2 * ((height + 15) / 16), 2 * ((width + 15) / 16)};
}

// Each 2×2 patch of the latent becomes one token, patches in row order. Inside a token, channel c
// at patch row i and column j lands at index 4·c + 2·i + j. A (1, 16, 128, 128) latent becomes (1,
// 4096, 64).
Result<Tensor> flux_pack(const Tensor& latent) {
  if (latent.rank() != 4 || latent.dim(2) % 2 != 0 || latent.dim(3) % 2 != 0)
    return base::Error(fmt::format("flux_pack: latent {} must be (B, C, H, W) with H and W even",
                                   tensor::shape_str(latent.shape())));
  const int64_t B = latent.dim(0), C = latent.dim(1), H = latent.dim(2) / 2, W = latent.dim(3) / 2;
  // (B, C, H, 2, W, 2) -> (B, H, W, C, 2, 2)
  const Tensor x = TRY(latent.contiguous().reshape({B, C, H, 2, W, 2}));
  const Tensor p = TRY(x.permute({0, 2, 4, 1, 3, 5})).contiguous();
  return p.reshape({B, H * W, C * 4});
}

// Inverse of flux_pack; height and width are those of the latent, not of the image in pixels.
Result<Tensor> flux_unpack(const Tensor& tokens, int64_t height, int64_t width) {
  const int64_t H = height / 2, W = width / 2;
  if (tokens.rank() != 3 || height % 2 != 0 || width % 2 != 0 || tokens.dim(1) != H * W || tokens.dim(2) % 4 != 0)
    return base::Error(fmt::format("flux_unpack: tokens {} do not make a latent of {} × {}",
                                   tensor::shape_str(tokens.shape()), height, width));
  const int64_t B = tokens.dim(0), C = tokens.dim(2) / 4;
  const Tensor x = TRY(tokens.contiguous().reshape({B, H, W, C, 2, 2}));
  // Back to (B, C, H, 2, W, 2), so that the patch rows and columns lie next to the axes they merge
  // into.
  const Tensor p = TRY(x.permute({0, 3, 1, 4, 2, 5})).contiguous();
  return p.reshape({B, C, height, width});
}

// Takes the latent size and numbers patches in the order of flux_pack: token r·W + c gets (0, r,
// c). For a 128 × 128 latent the last of 4096 tokens gets (0, 63, 63). With three values per
// token, the config must list three rope axes.
Tensor flux_image_ids(int64_t height, int64_t width) {
  const int64_t H = height / 2, W = width / 2;
  std::vector<float> ids(static_cast<size_t>(H * W * 3), 0.0f);
  for (int64_t r = 0; r < H; ++r)
    for (int64_t c = 0; c < W; ++c) {
      ids[(r * W + c) * 3 + 1] = static_cast<float>(r);
      ids[(r * W + c) * 3 + 2] = static_cast<float>(c);
    }
  return Tensor::from_f32(ids, {1, H * W, 3});
}

// All-zero positions give angles of 0, so cos is 1, sin is 0 and the text tokens are not rotated
// at all.
Tensor flux_text_ids(int64_t tokens) { return Tensor::zeros({1, tokens, 3}); }

}  // namespace models
