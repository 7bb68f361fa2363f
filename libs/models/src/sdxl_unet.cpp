/*
 * Builds a text-conditioned denoising UNet from a weight file and runs it. Loading walks the down
 * path, the middle and the up path, takes widths and block counts from tensor shapes and names,
 * and keeps a stack of skip widths that must end empty. The forward pass repeats that walk with a
 * stack of skip tensors, so both must push and pop in the same order. Timestep, text embeds and
 * time ids merge into one embedding for the resnets, while the context goes to the transformers.
 * Failures travel up as Result errors through TRY.
 */
#include "models/sdxl_unet.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "layers.h"
#include "tensor/arena.h"

namespace models {

using layers::Conv2d;
using layers::GroupNorm;
using layers::LayerNorm;
using layers::Linear;
using tensor::Tensor;

// Keys that are absent keep their defaults. The parser is told not to throw, so bad syntax shows
// up as a discarded value; a key of the wrong type still throws from value() or get(), and the
// catch turns that into an error as well.
Result<SdxlUnetConfig> SdxlUnetConfig::from_json(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("UNet config is not a JSON object");
  SdxlUnetConfig c;
  try {
    c.groups = j.value("norm_num_groups", c.groups);
    c.eps = j.value("norm_eps", c.eps);
    c.time_id_dim = j.value("addition_time_embed_dim", c.time_id_dim);
    c.flip_sin_to_cos = j.value("flip_sin_to_cos", c.flip_sin_to_cos);
    c.freq_shift = j.value("freq_shift", c.freq_shift);
    // diffusers reads "attention_head_dim" as the head count when
    // "num_attention_heads" is absent (the SDXL files rely on that).
    const nlohmann::json* h = nullptr;
    // An explicit null counts as absent, so the second key still gets its turn.
    if (j.contains("num_attention_heads") && !j["num_attention_heads"].is_null()) h = &j["num_attention_heads"];
    else if (j.contains("attention_head_dim") && !j["attention_head_dim"].is_null()) h = &j["attention_head_dim"];
    // An array gives one head count per level, highest resolution first. A single number is
    // repeated for each entry of block_out_channels, so 8 with three entries becomes {8, 8, 8}.
    // Without that key the list has one entry, and deeper levels fall back to head_dim in
    // level_heads.
    if (h && h->is_array()) c.heads = h->get<std::vector<int64_t>>();
    else if (h) c.heads.assign(j.value("block_out_channels", std::vector<int64_t>(1)).size(), h->get<int64_t>());
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("UNet config: {}", e.what()));
  }
  // time_id_dim / 2 is the number of frequencies per id, so 2 is the smallest value that yields
  // one. head_dim is a divisor in level_heads.
  if (c.groups < 1 || c.time_id_dim < 2 || c.head_dim < 1)
    return base::Error("UNet config: norm_num_groups and addition_time_embed_dim must be positive");
  // Head counts become divisors during loading and in the attention scale, so a zero has to stop
  // here.
  for (int64_t n : c.heads)
    if (n < 1) return base::Error("UNet config: attention heads must be positive");
  return c;
}

// Returns an (n, dim) matrix with one row per value: sines and cosines of the value times
// geometrically falling frequencies. With dim 4 and shift 0 the frequencies are 1 and 0.01, so the
// value 100 gives the arguments 100 and 1. An odd dim leaves its last column at zero.
Tensor timestep_embedding(const std::vector<float>& values, int64_t dim, bool flip, float shift) {
  const int64_t half = dim / 2, n = static_cast<int64_t>(values.size());
  // Each step in f32, in the order of the published code, so the arguments
  // of sin and cos (up to ~1000 rad) round the same way.
  std::vector<float> freq(half);
  const float log_period = static_cast<float>(-std::log(10000.0));
  // shift sets where the range ends: with shift 1 the last frequency is 1/10000, with shift 0 the
  // series stops one step before that.
  for (int64_t i = 0; i < half; ++i)
    freq[i] = std::exp(log_period * static_cast<float>(i) / (static_cast<float>(half) - shift));
  Tensor out = Tensor::zeros({n, dim});
  float* o = out.data_mut<float>();
  for (int64_t r = 0; r < n; ++r) {
    float* row = o + r * dim;
    for (int64_t i = 0; i < half; ++i) {
      const float a = values[r] * freq[i];
      // With flip the cosines fill the first half of the row. For dim 4 they take columns 0 and 1,
      // and the sines columns 2 and 3.
      row[flip ? half + i : i] = std::sin(a);
      row[flip ? i : half + i] = std::cos(a);
    }
  }
  return out;
}

namespace {

void emit(const Probe& probe, std::string_view name, const Tensor& t) {
  if (probe) probe(name, t);
}

// Counts multiply-adds as the layers run (for the speed figures).
struct Cost {
  double macs = 0;
};

// linear_1 -> SiLU -> linear_2.
struct Embedding {
  Linear l1, l2;
  static Result<Embedding> load(const Weights& w, int64_t in, int64_t out) {
    Embedding e;
    e.l1 = TRY(Linear::load(w, "linear_1", in, out));
    e.l2 = TRY(Linear::load(w, "linear_2", out, out));
    return e;
  }
  Result<Tensor> operator()(const Tensor& x) const { return l2(TRY(l1(x, tensor::Act::Silu))); }
};

// Residual block that adds the projected time embedding between its two convolutions. Height and
// width stay the same; only the channel count may change.
struct Resnet {
  GroupNorm n1, n2;
  Conv2d c1, c2;
  Conv2d shortcut;  // w undefined when the channels do not change
  Linear temb;

  int64_t out() const { return c1.out(); }

  static Result<Resnet> load(const Weights& w, int64_t in, int64_t emb_dim, const SdxlUnetConfig& c) {
    Resnet r;
    r.n1 = TRY(GroupNorm::load(w, "norm1", in, c.groups, c.eps));
    // The -1 accepts whatever output width the file has, and that width then fixes the sizes
    // demanded of the layers loaded after it.
    r.c1 = TRY(Conv2d::load(w, "conv1", in, -1, 3, {.padding = 1}));
    const int64_t out = r.c1.out();
    r.temb = TRY(Linear::load(w, "time_emb_proj", emb_dim, out));
    r.n2 = TRY(GroupNorm::load(w, "norm2", out, c.groups, c.eps));
    r.c2 = TRY(Conv2d::load(w, "conv2", out, out, 3, {.padding = 1}));
    // A change of width cannot do without the shortcut, so its absence is then an error. With
    // equal widths it is loaded only if the file carries one.
    if (in != out || w.contains("conv_shortcut.weight")) r.shortcut = TRY(Conv2d::load(w, "conv_shortcut", in, out, 1));
    return r;
  }
  // emb_act: SiLU of the time embedding, (B, E).
  Result<Tensor> operator()(const Tensor& x, const Tensor& emb_act) const {
    Tensor h = TRY(c1(TRY(n1(x, tensor::Act::Silu))));
    // One value per image and channel; the two trailing 1s let the addition broadcast it over
    // height and width.
    const Tensor t = TRY(TRY(temb(emb_act)).reshape({x.dim(0), out(), 1, 1}));
    h = TRY(n2(TRY(tensor::add(h, t)), tensor::Act::Silu));
    // The residual is handed to c2 as an argument: x itself, or its 1×1 projection when a shortcut
    // was loaded.
    return c2(h, tensor::Act::None, shortcut.w.defined() ? TRY(shortcut(x)) : x);
  }
  // hw is the number of pixels. A 3×3 convolution costs 9 × its input channels per output value,
  // the 1×1 shortcut just its input channels. For hw 4096, in 320, out 640 and a shortcut that is
  // 4096 × 640 × (2880 + 5760 + 320), about 23.5e9. Norms and the time projection are left out.
  void cost(Cost& k, int64_t hw) const {
    const int64_t in = c1.w.dim(1);
    k.macs += static_cast<double>(hw) * out() * (in * 9 + out() * 9 + (shortcut.w.defined() ? in : 0));
  }
};

// Multi-head attention of x over itself or over a context.
struct Attention {
  Linear q, k, v, out;
  int64_t heads = 1;

  static Result<Attention> load(const Weights& w, int64_t dim, int64_t kv_dim, int64_t heads) {
    Attention a;
    a.heads = heads;
    a.q = TRY(Linear::load(w, "to_q", dim, dim, false));
    // A negative kv_dim means self-attention, where keys and values are made from tokens of width
    // dim.
    a.k = TRY(Linear::load(w, "to_k", kv_dim < 0 ? dim : kv_dim, dim, false));
    // Keys and values read the same context, so v must accept the input width that k turned out to
    // have.
    a.v = TRY(Linear::load(w, "to_v", a.k.w.dim(1), dim, false));
    a.out = TRY(Linear::load(w, "to_out.0", dim, dim));
    return a;
  }
  Result<Tensor> operator()(const Tensor& x, const Tensor& ctx) const {
    // One over the square root of the width of one head: 640 channels in 10 heads give 64 and a
    // scale of 0.125. SpatialTransformer::load has made sure that the division leaves no
    // remainder.
    const float scale = 1.0f / std::sqrt(static_cast<float>(q.out() / heads));
    return out(TRY(tensor::multi_head_attention(TRY(q(x)), TRY(k(ctx)), TRY(v(ctx)), heads, {.scale = scale})));
  }
  // tq and tk count query and key tokens. The q and out projections together cost 2 · tq · dim², k
  // and v cost 2 · tk · kv · dim, and scoring and then weighting the values cost tq · tk · dim
  // each.
  void cost(Cost& c, int64_t tq, int64_t tk) const {
    const double dim = static_cast<double>(q.out()), kv = static_cast<double>(k.w.dim(1));
    c.macs += tq * dim * dim * 2 + tk * kv * dim * 2 + 2.0 * tq * tk * dim;
  }
};

// Self-attention, cross-attention to the context and a gated feed-forward, in that order. Each
// part normalizes its input first and is added back to the input as it was before the norm.
struct TransformerBlock {
  LayerNorm n1, n2, n3;
  Attention self, cross;
  Linear ff_in, ff_out;  // GEGLU: ff_in gives (value, gate) halves

  static Result<TransformerBlock> load(const Weights& w, int64_t dim, int64_t heads) {
    TransformerBlock b;
    b.n1 = TRY(LayerNorm::load(w, "norm1", dim, 1e-5f));
    b.self = TRY(Attention::load(w.sub("attn1."), dim, -1, heads));
    b.n2 = TRY(LayerNorm::load(w, "norm2", dim, 1e-5f));
    // The context width is taken from the stored key projection. SdxlUnet::load later reads it
    // back from the middle block to set context_dim.
    b.cross = TRY(Attention::load(w.sub("attn2."), dim, TRY(w.shape_of("attn2.to_k.weight")).at(1), heads));
    b.n3 = TRY(LayerNorm::load(w, "norm3", dim, 1e-5f));
    // The projection may have any even width. ff_out then takes half of it, so 5120 rows here call
    // for 2560 input columns there.
    b.ff_in = TRY(Linear::load(w, "ff.net.0.proj", dim, -1));
    if (b.ff_in.out() % 2 != 0) return w.error("ff.net.0.proj.weight", "has an odd row count, not GEGLU halves");
    b.ff_out = TRY(Linear::load(w, "ff.net.2", b.ff_in.out() / 2, dim));
    return b;
  }
  Result<Tensor> operator()(const Tensor& x0, const Tensor& ctx) const {
    const Tensor n = TRY(n1(x0));
    Tensor x = TRY(tensor::add(TRY(self(n, n)), x0));
    x = TRY(tensor::add(TRY(cross(TRY(n2(x)), ctx)), x));
    const Tensor g = TRY(tensor::glu(TRY(ff_in(TRY(n3(x)))), tensor::Act::GeluErf));
    return tensor::add(TRY(ff_out(g)), x);
  }
  void cost(Cost& c, int64_t t, int64_t tctx) const {
    self.cost(c, t, t);
    cross.cost(c, t, tctx);
    // Each token passes once through both feed-forward matrices, so their element counts are the
    // cost per token.
    c.macs += static_cast<double>(t) * (ff_in.w.dim(0) * ff_in.w.dim(1) + ff_out.w.dim(0) * ff_out.w.dim(1));
  }
};

// Group norm, projection to tokens, transformer blocks, projection back, residual.
struct SpatialTransformer {
  GroupNorm norm;
  Linear proj_in, proj_out;
  std::vector<TransformerBlock> blocks;

  static Result<SpatialTransformer> load(const Weights& w, int64_t ch, int64_t heads, const SdxlUnetConfig& c) {
    SpatialTransformer s;
    // This norm has a fixed epsilon of 1e-6, unlike the resnet norms, which take c.eps.
    s.norm = TRY(GroupNorm::load(w, "norm", ch, c.groups, 1e-6f));
    s.proj_in = TRY(Linear::load(w, "proj_in", ch, -1));
    const int64_t inner = s.proj_in.out();
    // level_heads made sure that heads divides ch, but attention splits the token width, which may
    // differ, so that is checked separately.
    if (inner % heads != 0)
      return w.error("proj_in.weight", fmt::format("has width {}, which does not split into {} heads", inner, heads));
    // Depth comes from the tensor names, so each level can have its own number of blocks.
    const int64_t n = count_numbered(w, "transformer_blocks.");
    if (n < 1) return w.error("transformer_blocks.0.*", "is missing");
    for (int64_t i = 0; i < n; ++i)
      s.blocks.push_back(TRY(TransformerBlock::load(w.sub(fmt::format("transformer_blocks.{}.", i)), inner, heads)));
    s.proj_out = TRY(Linear::load(w, "proj_out", inner, ch));
    return s;
  }
  Result<Tensor> operator()(const Tensor& x, const Tensor& ctx) const {
    const int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
    // Each position becomes a token: (B, C, H, W) turns into (B, H·W, C), so a 64×64 map gives
    // 4096 tokens. The linear layers work on the last dimension, hence the transpose that puts the
    // channels there.
    const Tensor n = TRY(TRY(TRY(norm(x)).reshape({B, C, H * W})).transpose(1, 2)).contiguous();
    Tensor h = TRY(proj_in(n));
    for (const TransformerBlock& b : blocks) h = TRY(b(h, ctx));
    // The way back: channels move in front of the positions again, and the data is made contiguous
    // so that the positions can be reshaped into rows and columns.
    const Tensor o = TRY(TRY(proj_out(h)).transpose(1, 2)).contiguous();
    return tensor::add(TRY(o.reshape({B, C, H, W})), x);
  }
  void cost(Cost& c, int64_t hw, int64_t tctx) const {
    c.macs += static_cast<double>(hw) * (proj_in.w.dim(0) * proj_in.w.dim(1) + proj_out.w.dim(0) * proj_out.w.dim(1));
    for (const TransformerBlock& b : blocks) b.cost(c, hw, tctx);
  }
};

// One level of either path: resnets, each followed by its transformer when
// the level attends, then the resampling convolution (absent at the end).
struct Level {
  std::vector<Resnet> resnets;
  std::vector<SpatialTransformer> attentions;  // empty or one per resnet
  Conv2d resample;
  // Width after the last resnet, which is also the input and output width of resample;
  // multiply_adds needs it there.
  int64_t channels = 0;
};

// One head per head_dim channels (at least one) unless the config names them.
Result<int64_t> level_heads(const SdxlUnetConfig& c, size_t level, int64_t channels, const Weights& w) {
  // Level 0 has the highest resolution. Where the list has no entry, a head_dim of 64 gives 640
  // channels 10 heads, and fewer than 64 channels get one head.
  const int64_t heads = level < c.heads.size() ? c.heads[level] : std::max<int64_t>(1, channels / c.head_dim);
  if (channels % heads != 0)
    return w.error("proj_in.weight", fmt::format("has {} channels, which do not split into {} heads", channels, heads));
  return heads;
}

}  // namespace

// Filled in by load and only read afterwards, except for the arena, which forward works in.
struct SdxlUnet::Impl {
  SdxlUnetConfig config;
  Conv2d conv_in, conv_out;
  Embedding time_embedding, add_embedding;
  std::vector<Level> down, up;  // up deepest first
  Resnet mid_r0, mid_r1;
  SpatialTransformer mid_attn;
  GroupNorm norm_out;
  // Both are derived from weight shapes, and forward demands them of its inputs.
  int64_t context_dim = 0, text_embeds_dim = 0;
  std::vector<int64_t> channels;
  // Activation blocks kept between passes: every step has the same sizes.
  std::unique_ptr<tensor::Arena> arena = std::make_unique<tensor::Arena>();
};

// The steps follow the data path, because ch carries the width from one layer to the next and each
// layer is loaded against it. Moving a step would change which widths are demanded.
Result<SdxlUnet> SdxlUnet::load(std::shared_ptr<const WeightFile> file, const SdxlUnetConfig& c) {
  auto m = std::make_shared<Impl>();
  m->config = c;
  const Weights root(file);
  m->conv_in = TRY(Conv2d::load(root, "conv_in", -1, -1, 3, {.padding = 1}));
  const int64_t c0 = m->conv_in.out();
  const Shape t1 = TRY(root.shape_of("time_embedding.linear_1.weight"));
  if (t1.size() != 2) return root.error("time_embedding.linear_1.weight", "is not a matrix");
  const int64_t emb = t1[0];
  m->time_embedding = TRY(Embedding::load(root.sub("time_embedding."), c0, emb));
  const Shape a1 = TRY(root.shape_of("add_embedding.linear_1.weight"));
  // add_embedding reads the text embeds followed by six embedded time ids, so what its input has
  // beyond 6 × time_id_dim is the text width: 2816 columns with 256 per id leave 1280. An input of
  // exactly 6 × time_id_dim is refused too, since no text would fit.
  if (a1.size() != 2 || a1[1] <= 6 * c.time_id_dim)
    return root.error("add_embedding.linear_1.weight",
                      fmt::format("has shape {}, too narrow for six time ids of {}", tensor::shape_str(a1), c.time_id_dim));
  m->text_embeds_dim = a1[1] - 6 * c.time_id_dim;
  m->add_embedding = TRY(Embedding::load(root.sub("add_embedding."), a1[1], emb));

  const int64_t levels = count_numbered(root, "down_blocks.");
  if (levels < 1) return root.error("down_blocks.0.*", "is missing");
  // Up level i mirrors down level levels - 1 - i and picks its head count by that, so the two
  // counts have to agree.
  if (count_numbered(root, "up_blocks.") != levels)
    return root.error("up_blocks.*", fmt::format("has {} levels, the down path {}", count_numbered(root, "up_blocks."), levels));

  // Down path; the skip widths are remembered for the up path.
  std::vector<int64_t> skips = {c0};
  int64_t ch = c0;
  for (int64_t i = 0; i < levels; ++i) {
    const Weights lw = root.sub(fmt::format("down_blocks.{}.", i));
    Level l;
    const int64_t n = count_numbered(lw, "resnets.");
    if (n < 1) return lw.error("resnets.0.*", "is missing");
    const int64_t na = count_numbered(lw, "attentions.");
    // forward indexes the transformers with the resnet's number, so a level needs none or exactly
    // one per resnet.
    if (na != 0 && na != n) return lw.error("attentions.*", fmt::format("number {}, the resnets {}", na, n));
    for (int64_t j = 0; j < n; ++j) {
      l.resnets.push_back(TRY(Resnet::load(lw.sub(fmt::format("resnets.{}.", j)), ch, emb, c)));
      ch = l.resnets.back().out();
      if (na) {
        const Weights aw = lw.sub(fmt::format("attentions.{}.", j));
        l.attentions.push_back(TRY(SpatialTransformer::load(aw, ch, TRY(level_heads(c, i, ch, aw)), c)));
      }
      // One width for each tensor that forward pushes: after each resnet, with its transformer if
      // there is one, and once more after the downsampling. Two resnets and a downsampler thus add
      // three entries.
      skips.push_back(ch);
    }
    // The presence of this tensor decides whether the level lowers the resolution; the config has
    // no say in it.
    if (lw.contains("downsamplers.0.conv.weight")) {
      l.resample = TRY(Conv2d::load(lw, "downsamplers.0.conv", ch, ch, 3, {.stride = 2, .padding = 1}));
      skips.push_back(ch);
    }
    l.channels = ch;
    m->channels.push_back(ch);
    m->down.push_back(std::move(l));
  }

  const Weights mw = root.sub("mid_block.");
  m->mid_r0 = TRY(Resnet::load(mw.sub("resnets.0."), ch, emb, c));
  const Weights maw = mw.sub("attentions.0.");
  // The middle runs at the resolution of the deepest level, so it shares that level's head count.
  m->mid_attn = TRY(SpatialTransformer::load(maw, ch, TRY(level_heads(c, levels - 1, ch, maw)), c));
  m->mid_r1 = TRY(Resnet::load(mw.sub("resnets.1."), ch, emb, c));

  for (int64_t i = 0; i < levels; ++i) {
    const Weights lw = root.sub(fmt::format("up_blocks.{}.", i));
    Level l;
    const int64_t n = count_numbered(lw, "resnets.");
    if (n < 1) return lw.error("resnets.0.*", "is missing");
    const int64_t na = count_numbered(lw, "attentions.");
    if (na != 0 && na != n) return lw.error("attentions.*", fmt::format("number {}, the resnets {}", na, n));
    for (int64_t j = 0; j < n; ++j) {
      // back() on an empty vector is undefined, so this is tested before each resnet. Together
      // with the test after the loop it proves that pushes and pops balance, which is why forward
      // can take skips without checking.
      if (skips.empty()) return lw.error(fmt::format("resnets.{}.*", j), "has no skip connection left to take");
      const Weights rw = lw.sub(fmt::format("resnets.{}.", j));
      // The input is the running map joined with the newest skip, so the widths add up: 1280
      // channels and a skip of 640 need a resnet that takes 1920.
      l.resnets.push_back(TRY(Resnet::load(rw, ch + skips.back(), emb, c)));
      skips.pop_back();
      ch = l.resnets.back().out();
      if (na) {
        const Weights aw = lw.sub(fmt::format("attentions.{}.", j));
        // up_blocks.0 is the deepest level while head counts are listed from the other end: with
        // three levels, i = 0 reads entry 2.
        l.attentions.push_back(TRY(SpatialTransformer::load(aw, ch, TRY(level_heads(c, levels - 1 - i, ch, aw)), c)));
      }
    }
    if (lw.contains("upsamplers.0.conv.weight"))
      l.resample = TRY(Conv2d::load(lw, "upsamplers.0.conv", ch, ch, 3, {.padding = 1}));
    l.channels = ch;
    m->up.push_back(std::move(l));
  }
  if (!skips.empty()) return root.error("up_blocks.*", fmt::format("leave {} skip connections unused", skips.size()));

  m->norm_out = TRY(GroupNorm::load(root, "conv_norm_out", ch, c.groups, c.eps));
  m->conv_out = TRY(Conv2d::load(root, "conv_out", ch, -1, 3, {.padding = 1}));
  // front() exists here, because SpatialTransformer::load refuses a transformer without blocks.
  m->context_dim = m->mid_attn.blocks.front().cross.k.w.dim(1);
  SdxlUnet u;
  u.impl_ = std::move(m);
  return u;
}

const SdxlUnetConfig& SdxlUnet::config() const { return impl_->config; }
// Dimension 1 of a convolution weight is its input width.
int64_t SdxlUnet::in_channels() const { return impl_->conv_in.w.dim(1); }
int64_t SdxlUnet::out_channels() const { return impl_->conv_out.out(); }
int64_t SdxlUnet::context_dim() const { return impl_->context_dim; }
int64_t SdxlUnet::text_embeds_dim() const { return impl_->text_embeds_dim; }
const std::vector<int64_t>& SdxlUnet::level_channels() const { return impl_->channels; }

// Follows the route of forward for one image of h × w and tctx context tokens without running a
// layer. The norms and the two embeddings are not counted. h and w are overwritten on the way, so
// they hold the current level's size.
double SdxlUnet::multiply_adds(int64_t h, int64_t w, int64_t tctx) const {
  const Impl& m = *impl_;
  Cost c;
  c.macs += static_cast<double>(h) * w * m.conv_in.out() * m.conv_in.w.dim(1) * 9;
  std::vector<std::pair<int64_t, int64_t>> sizes;
  for (const Level& l : m.down) {
    for (size_t j = 0; j < l.resnets.size(); ++j) {
      l.resnets[j].cost(c, h * w);
      if (!l.attentions.empty()) l.attentions[j].cost(c, h * w, tctx);
    }
    // Recorded before the downsampling, so the entry is the size this level worked at and the one
    // the up path comes back to.
    sizes.push_back({h, w});
    if (l.resample.w.defined()) {
      // A 3×3 kernel with stride 2 and padding 1 rounds odd sizes up, so 65 becomes 33. The
      // convolution is then charged for its output positions.
      h = (h + 1) / 2, w = (w + 1) / 2;
      c.macs += static_cast<double>(h) * w * l.channels * l.channels * 9;
    }
  }
  m.mid_r0.cost(c, h * w);
  m.mid_attn.cost(c, h * w, tctx);
  m.mid_r1.cost(c, h * w);
  for (const Level& l : m.up) {
    for (size_t j = 0; j < l.resnets.size(); ++j) {
      l.resnets[j].cost(c, h * w);
      if (!l.attentions.empty()) l.attentions[j].cost(c, h * w, tctx);
    }
    if (l.resample.w.defined() && !sizes.empty()) {
      // The top entry is the size just finished, so it is dropped before the next one is read.
      // With 128, 64 and 32 recorded, the first upsampling drops 32 and goes on at 64.
      sizes.pop_back();
      std::tie(h, w) = sizes.back();
      c.macs += static_cast<double>(h) * w * l.channels * l.channels * 9;
    }
  }
  c.macs += static_cast<double>(h) * w * m.conv_out.out() * m.conv_out.w.dim(1) * 9;
  return c.macs;
}

// One timestep serves the whole batch, while context, text_embeds and time_ids need a row per
// image. Their shapes are checked before the first layer runs.
Result<Tensor> SdxlUnet::forward(const Tensor& sample, float timestep, const UnetConditioning& cond,
                                 const Probe& probe) const {
  const Impl& m = *impl_;
  const SdxlUnetConfig& c = m.config;
  tensor::ArenaScope arena(*m.arena);
  if (sample.rank() != 4 || sample.dim(1) != in_channels())
    return base::Error(fmt::format("UNet: sample has shape {}, expected [B, {}, h, w]", tensor::shape_str(sample.shape()),
                                   in_channels()));
  const int64_t B = sample.dim(0);
  const auto expect = [&](const Tensor& t, const char* what, Shape want) -> Result<void> {
    if (!t.defined() || t.shape() != want)
      return base::Error(fmt::format("UNet: {} has shape {}, expected {}", what,
                                     t.defined() ? tensor::shape_str(t.shape()) : "none", tensor::shape_str(want)));
    return {};
  };
  // The length of a three-dimensional context is taken as it comes, so it is free. In the other
  // cases 77 merely fills in the message, since the check that follows is bound to fail.
  const int64_t T = cond.context.defined() && cond.context.rank() == 3 ? cond.context.dim(1) : 77;
  TRY(expect(cond.context, "the context", {B, T, m.context_dim}));
  TRY(expect(cond.text_embeds, "text_embeds", {B, m.text_embeds_dim}));
  TRY(expect(cond.time_ids, "time_ids", {B, 6}));

  // Time embedding plus the added text-and-time embedding.
  Tensor emb = TRY(m.time_embedding(
      timestep_embedding(std::vector<float>(B, timestep), m.conv_in.out(), c.flip_sin_to_cos, c.freq_shift)));
  emit(probe, "time_embedding", emb);
  // The ids are embedded as one flat list of 6B values, and the reshape below joins the six
  // vectors of an image into one row: with 256 per id, (6B, 256) becomes (B, 1536).
  const Tensor ids = timestep_embedding(cond.time_ids.to_f32_vector(), c.time_id_dim, c.flip_sin_to_cos, c.freq_shift);
  // The order matters: the weights of add_embedding expect the text embeds first and the time ids
  // after them.
  const Tensor added = TRY(tensor::concat({tensor::to_f32(cond.text_embeds), TRY(ids.reshape({B, 6 * c.time_id_dim}))}, 1));
  const Tensor aug = TRY(m.add_embedding(added));
  emit(probe, "add_embedding", aug);
  emb = TRY(tensor::add(emb, aug));
  const Tensor emb_act = tensor::silu(emb);  // every resnet projects SiLU(emb)
  const Tensor& ctx = cond.context;

  Tensor h = TRY(m.conv_in(sample));
  emit(probe, "conv_in", h);
  std::vector<Tensor> skips = {h};
  for (size_t i = 0; i < m.down.size(); ++i) {
    const Level& l = m.down[i];
    for (size_t j = 0; j < l.resnets.size(); ++j) {
      h = TRY(l.resnets[j](h, emb_act));
      if (!l.attentions.empty()) h = TRY(l.attentions[j](h, ctx));
      // The skip is taken after the transformer. That keeps to the width noted in load, as a
      // transformer returns the shape it was given.
      skips.push_back(h);
    }
    if (l.resample.w.defined()) {
      h = TRY(l.resample(h));
      skips.push_back(h);
    }
    emit(probe, fmt::format("down_blocks.{}", i), h);
  }

  // Read it from the inside out: resnet, transformer, resnet. The skip stack is not touched here.
  h = TRY(m.mid_r1(TRY(m.mid_attn(TRY(m.mid_r0(h, emb_act)), ctx)), emb_act));
  emit(probe, "mid_block", h);

  for (size_t i = 0; i < m.up.size(); ++i) {
    const Level& l = m.up[i];
    for (size_t j = 0; j < l.resnets.size(); ++j) {
      // Dimension 1 holds the channels. h has to come before the skip, because the resnet's
      // weights are laid out for that order; swapping them would pass the shape checks and give
      // wrong results.
      h = TRY(l.resnets[j](TRY(tensor::concat({h, skips.back()}, 1)), emb_act));
      skips.pop_back();
      if (!l.attentions.empty()) h = TRY(l.attentions[j](h, ctx));
    }
    // For example, a height of 65 went down to 33. Doubling would give 66, which cannot be joined
    // with the waiting skip of 65, so the skip's own size is used.
    if (l.resample.w.defined()) {
      // To the size of the skip it meets next: twice this one unless the
      // downsampling rounded an odd size up.
      const int64_t oh = skips.empty() ? h.dim(2) * 2 : skips.back().dim(2);
      const int64_t ow = skips.empty() ? h.dim(3) * 2 : skips.back().dim(3);
      h = TRY(l.resample(TRY(tensor::upsample_nearest2d(h, oh, ow))));
    }
    emit(probe, fmt::format("up_blocks.{}", i), h);
  }

  // The probe gets the norm without its activation. That takes a second run of the norm, made only
  // when a probe is set.
  if (probe) emit(probe, "conv_norm_out", TRY(m.norm_out(h)));
  return m.conv_out(TRY(m.norm_out(h, tensor::Act::Silu)));
}

}  // namespace models
