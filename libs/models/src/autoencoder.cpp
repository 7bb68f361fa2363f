/*
 * Turns pictures into latent distributions and latents back into pictures with a convolutional
 * autoencoder read from a weight file. Loading first settles which of two tensor namings the file
 * uses, then takes level and channel counts from the stored tensors. Encoding runs the down
 * levels, the mid-block and an output convolution whose channels split into mean and log-variance.
 * Decoding runs the mid-block on the whole latent, then a numbered list of steps that tiled
 * decoding cuts in two: early steps on the whole picture, later ones per tile with blended
 * overlaps. Neither direction applies scale or shift; that is left to to_scaled and from_scaled.
 */
#include "models/autoencoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "layers.h"

namespace models {

using layers::Conv2d;
using layers::GroupNorm;
using layers::Linear;
using tensor::Tensor;

Result<AutoencoderConfig> AutoencoderConfig::from_json(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value, tested below. The try
  // block is still needed because value() throws when a key holds the wrong type.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("autoencoder config is not a JSON object");
  AutoencoderConfig c;
  try {
    c.groups = j.value("norm_num_groups", c.groups);
    c.scale = j.value("scaling_factor", c.scale);
    // The key may be present but null, which value() would turn into an error, so anything but a
    // number leaves the default in place.
    if (j.contains("shift_factor") && j["shift_factor"].is_number()) c.shift = j["shift_factor"].get<float>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("autoencoder config: {}", e.what()));
  }
  if (c.groups < 1 || c.scale == 0.0f) return base::Error("autoencoder config: norm_num_groups and scaling_factor must be positive");
  return c;
}

namespace {

// Module names of the two namings.
struct Names {
  bool ldm = false;
  std::string enc_level(int64_t i) const { return (ldm ? "encoder.down." : "encoder.down_blocks.") + std::to_string(i) + "."; }
  // i counts in decoding order, deepest level first. The ldm naming counts the other way: with 4
  // levels, i = 0 is "decoder.up.3." and i = 3 is "decoder.up.0.".
  std::string dec_level(int64_t i, int64_t levels) const {
    return ldm ? fmt::format("decoder.up.{}.", levels - 1 - i) : fmt::format("decoder.up_blocks.{}.", i);
  }
  const char* resnets() const { return ldm ? "block." : "resnets."; }
  const char* downsample() const { return ldm ? "downsample.conv" : "downsamplers.0.conv"; }
  const char* upsample() const { return ldm ? "upsample.conv" : "upsamplers.0.conv"; }
  const char* mid() const { return ldm ? "mid." : "mid_block."; }
  std::string mid_resnet(int k) const { return ldm ? fmt::format("block_{}.", k + 1) : fmt::format("resnets.{}.", k); }
  const char* attn() const { return ldm ? "attn_1." : "attentions.0."; }
  const char* norm_out() const { return ldm ? "norm_out" : "conv_norm_out"; }
  const char* shortcut() const { return ldm ? "nin_shortcut" : "conv_shortcut"; }
};

struct Resnet {
  GroupNorm n1, n2;
  Conv2d c1, c2;
  Conv2d shortcut;  // w undefined when channels do not change

  // Only the input channel count is given; conv1's stored shape (-1 matches any size) yields the
  // output count, which Autoencoder::load reads back through c1.out() to chain the next block.
  static Result<Resnet> load(const Weights& w, const Names& nm, int64_t in, const AutoencoderConfig& c) {
    Resnet r;
    r.n1 = TRY(GroupNorm::load(w, "norm1", in, c.groups, c.eps));
    r.c1 = TRY(Conv2d::load(w, "conv1", in, -1, 3, {.padding = 1}));
    const int64_t out = r.c1.out();
    r.n2 = TRY(GroupNorm::load(w, "norm2", out, c.groups, c.eps));
    r.c2 = TRY(Conv2d::load(w, "conv2", out, out, 3, {.padding = 1}));
    // When the channel count changes, the residual cannot fit without this 1×1 convolution, so a
    // missing one is an error. One stored where the counts are equal is used as well.
    if (in != out || w.contains(std::string(nm.shortcut()) + ".weight"))
      r.shortcut = TRY(Conv2d::load(w, nm.shortcut(), in, out, 1));
    return r;
  }
  // x by value: once the shortcut has read it, its buffer can go (when the
  // caller moved it in), which matters most where the channels halve.
  Result<Tensor> operator()(Tensor x) const {
    // The first norm must leave x intact for the residual, while h is this call's own result, so
    // the second norm may overwrite it.
    Tensor h = TRY(c1(TRY(n1(x, tensor::Act::Silu))));
    TRY(n2.in_place(h, tensor::Act::Silu));
    if (shortcut.w.defined()) x = TRY(shortcut(x));
    return c2(h, tensor::Act::None, x);
  }
};

// Single-head self-attention over all positions, with a residual.
struct Attention {
  GroupNorm norm;
  Linear q, k, v, out;

  static Result<Attention> load(const Weights& w, const Names& nm, int64_t ch, const AutoencoderConfig& c) {
    Attention a;
    a.norm = TRY(GroupNorm::load(w, nm.ldm ? "norm" : "group_norm", ch, c.groups, c.eps));
    // Older diffusers files name the projections query/key/value/proj_attn.
    const bool legacy = !nm.ldm && !w.contains("to_q.weight") && w.contains("query.weight");
    auto pick = [&](const char* ldm, const char* cur, const char* old) { return nm.ldm ? ldm : legacy ? old : cur; };
    a.q = TRY(Linear::load(w, pick("q", "to_q", "query"), ch, ch));
    a.k = TRY(Linear::load(w, pick("k", "to_k", "key"), ch, ch));
    a.v = TRY(Linear::load(w, pick("v", "to_v", "value"), ch, ch));
    a.out = TRY(Linear::load(w, pick("proj_out", "to_out.0", "proj_attn"), ch, ch));
    return a;
  }
  // Each of the H·W positions becomes a token of C channels: (B, C, H, W) is flattened to (B, C,
  // H·W), then transposed to (B, H·W, C). A 64×64 latent gives 4096 tokens. The output is
  // transposed back before the reshape, or positions and channels would be mixed up.
  Result<Tensor> operator()(const Tensor& x) const {
    const int64_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
    const Tensor h = TRY(TRY(TRY(norm(x)).reshape({B, C, H * W})).transpose(1, 2)).contiguous();
    // A single head spans all C channels, so the usual 1/√d factor uses C: 512 channels give about
    // 0.044.
    const Tensor a = TRY(tensor::attention(TRY(q(h)), TRY(k(h)), TRY(v(h)), {.scale = 1.0f / std::sqrt(static_cast<float>(C))}));
    const Tensor o = TRY(TRY(out(a)).transpose(1, 2)).contiguous();
    return tensor::add(x, TRY(o.reshape({B, C, H, W})));
  }
};

// The attention ties each position to all others, so the result depends on the whole latent;
// decode_tiled therefore runs the decoder's mid-block before it cuts tiles.
struct Mid {
  Resnet r0;
  Attention attn;
  Resnet r1;
  static Result<Mid> load(const Weights& w, const Names& nm, int64_t ch, const AutoencoderConfig& c) {
    const Weights m = w.sub(nm.mid());
    return Mid{TRY(Resnet::load(m.sub(nm.mid_resnet(0)), nm, ch, c)), TRY(Attention::load(m.sub(nm.attn()), nm, ch, c)),
               TRY(Resnet::load(m.sub(nm.mid_resnet(1)), nm, ch, c))};
  }
  Result<Tensor> operator()(const Tensor& x) const { return r1(TRY(attn(TRY(r0(x))))); }
};

struct Level {
  std::vector<Resnet> resnets;
  Conv2d resample;  // down- or upsampling convolution; undefined at the last level
};

void emit(const Probe& probe, std::string_view name, const Tensor& t) {
  if (probe) probe(name, t);
}

}  // namespace

struct Autoencoder::Impl {
  AutoencoderConfig config;
  Conv2d enc_in, enc_out, dec_in, dec_out, quant, post_quant;
  std::vector<Level> down, up;  // up in decoding order (deepest first)
  Mid enc_mid, dec_mid;
  GroupNorm enc_norm, dec_norm;
  int64_t latent_channels = 0;

  // The decoder after its mid-block as steps: per level its resnets, then
  // its upsampler (when it has one); the last step is the output norm and
  // convolution. Steps [first, last) run on h.
  size_t steps() const { return 2 * up.size() + 1; }
  // With 4 levels there are 9 steps: s = 2i runs the resnets of level i, s = 2i + 1 its upsampler,
  // and s = 8 the output. Apart from h no activation passes between steps, so the range can be cut
  // at any step and continued in a second call.
  Result<Tensor> decode_steps(Tensor h, size_t first, size_t last, const Probe& probe, layers::PassArena& pass) const {
    for (size_t s = first; s < last; ++s) {
      const size_t i = s / 2;
      if (i == up.size()) {
        TRY(dec_norm.in_place(h, tensor::Act::Silu));
        h = TRY(dec_out(h));
      } else if (s % 2 == 0) {
        for (const Resnet& r : up[i].resnets) h = TRY(r(std::move(h)));
      } else if (up[i].resample.w.defined()) {
        h = TRY(up[i].resample(h));  // upsamples its input ×2 on the way
      }
      // A level is reported after its odd step, even the last level, where that step changes
      // nothing. The name counts in decoding order whichever naming the file uses.
      if (s % 2 == 1) emit(probe, fmt::format("decoder.up_blocks.{}", i), h);
      // Each level's sizes are four times the last one's, so the blocks a
      // step leaves idle are freed rather than held to the end.
      pass.arena.release_idle();
    }
    return h;
  }
  // Bytes of the largest activation of step s for a (B, ·, H, W) latent.
  int64_t step_bytes(size_t s, int64_t B, int64_t H, int64_t W) const {
    // The output step has no level of its own and is counted with the last one. An odd step is
    // measured after its upsampling: of 4 levels, s = 3 gives i = 1 and side = 1 << 2 = 4. The cap
    // stops the last level's empty odd step from doubling again.
    const size_t i = std::min(s / 2, up.size() - 1);
    const int64_t side = int64_t{1} << std::min(i + (s % 2), up.size() - 1);
    int64_t ch = 0;
    for (const Resnet& r : up[i].resnets) ch = std::max({ch, r.c1.prepared.in_channels, r.c1.out()});
    // Counts four bytes per value: B = 1, ch = 512, H = W = 64 and side = 4 give 512 · 256 · 256 ·
    // 4 = 134,217,728 bytes.
    return B * ch * H * side * W * side * 4;
  }
  Result<Tensor> decode_to_mid(const Tensor& latent, const Probe& probe) const {
    Tensor z = latent;
    if (post_quant.w.defined()) {
      z = TRY(post_quant(z));
      emit(probe, "post_quant_conv", z);
    }
    Tensor h = TRY(dec_in(z));
    emit(probe, "decoder.conv_in", h);
    h = TRY(dec_mid(h));
    emit(probe, "decoder.mid_block", h);
    return h;
  }
};

// The encoder is read first because its output sets latent_channels, against which the decoder's
// first convolution is checked. ch carries the channel count out of one block into the check of
// the next, so blocks must be loaded in the order data flows through them.
Result<Autoencoder> Autoencoder::load(std::shared_ptr<const WeightFile> file, const AutoencoderConfig& c) {
  auto m = std::make_shared<Impl>();
  m->config = c;
  const Weights root(file);
  Names nm;
  // A file with neither name counts as diffusers, finds no level and fails just below with the
  // missing name.
  nm.ldm = !root.contains("encoder.down_blocks.0.resnets.0.conv1.weight") && root.contains("encoder.down.0.block.0.conv1.weight");
  const int64_t levels = count_numbered(root.sub("encoder."), nm.ldm ? "down." : "down_blocks.");
  if (levels < 1) return root.error(nm.enc_level(0) + "*", "is missing");

  // Encoder.
  const Weights enc = root.sub("encoder.");
  m->enc_in = TRY(Conv2d::load(enc, "conv_in", 3, -1, 3, {.padding = 1}));
  int64_t ch = m->enc_in.out();
  // Each level but the last halves the side: with one zero row and column added, a kernel of 3 at
  // stride 2 turns 512 into (512 + 1 − 3) / 2 + 1 = 256.
  for (int64_t i = 0; i < levels; ++i) {
    const Weights lw = root.sub(nm.enc_level(i));
    Level l;
    const int64_t n = count_numbered(lw, nm.resnets());
    if (n < 1) return lw.error(std::string(nm.resnets()) + "0.*", "is missing");
    for (int64_t j = 0; j < n; ++j) {
      l.resnets.push_back(TRY(Resnet::load(lw.sub(fmt::format("{}{}.", nm.resnets(), j)), nm, ch, c)));
      ch = l.resnets.back().c1.out();
    }
    // Stride 2 with a zero row below and a zero column to the right.
    if (i + 1 < levels)
      l.resample = TRY(Conv2d::load(lw, nm.downsample(), ch, ch, 3, {.stride = 2, .padding = 0, .padding_end = 1}));
    m->down.push_back(std::move(l));
  }
  m->enc_mid = TRY(Mid::load(enc, nm, ch, c));
  m->enc_norm = TRY(GroupNorm::load(enc, nm.norm_out(), ch, c.groups, c.eps));
  m->enc_out = TRY(Conv2d::load(enc, "conv_out", ch, -1, 3, {.padding = 1}));
  const int64_t moments = m->enc_out.out();
  // Mean and log-variance share the output channels equally, so the count must be even: 8 channels
  // make a 4-channel latent.
  if (moments % 2 != 0) return enc.error("conv_out.weight", fmt::format("has {} output channels, not mean and log-variance", moments));
  m->latent_channels = moments / 2;
  if (root.contains("quant_conv.weight")) m->quant = TRY(Conv2d::load(root, "quant_conv", moments, moments, 1));
  if (root.contains("post_quant_conv.weight"))
    m->post_quant = TRY(Conv2d::load(root, "post_quant_conv", m->latent_channels, m->latent_channels, 1));

  // Decoder.
  const Weights dec = root.sub("decoder.");
  m->dec_in = TRY(Conv2d::load(dec, "conv_in", m->latent_channels, -1, 3, {.padding = 1}));
  ch = m->dec_in.out();
  m->dec_mid = TRY(Mid::load(dec, nm, ch, c));
  const int64_t up_levels = count_numbered(dec, nm.ldm ? "up." : "up_blocks.");
  // dec_level reverses its index using levels, and factor() counts the encoder's levels only, so a
  // decoder of another depth would break both.
  if (up_levels != levels)
    return dec.error(nm.ldm ? "up.*" : "up_blocks.*", fmt::format("has {} levels, the encoder {}", up_levels, levels));
  for (int64_t i = 0; i < levels; ++i) {
    const Weights lw = root.sub(nm.dec_level(i, levels));
    Level l;
    const int64_t n = count_numbered(lw, nm.resnets());
    if (n < 1) return lw.error(std::string(nm.resnets()) + "0.*", "is missing");
    for (int64_t j = 0; j < n; ++j) {
      l.resnets.push_back(TRY(Resnet::load(lw.sub(fmt::format("{}{}.", nm.resnets(), j)), nm, ch, c)));
      ch = l.resnets.back().c1.out();
    }
    if (i + 1 < levels) l.resample = TRY(Conv2d::load(lw, nm.upsample(), ch, ch, 3, {.padding = 1, .upsample = 2}));
    m->up.push_back(std::move(l));
  }
  m->dec_norm = TRY(GroupNorm::load(dec, nm.norm_out(), ch, c.groups, c.eps));
  m->dec_out = TRY(Conv2d::load(dec, "conv_out", ch, 3, 3, {.padding = 1}));
  Autoencoder a;
  a.impl_ = std::move(m);
  return a;
}

const AutoencoderConfig& Autoencoder::config() const { return impl_->config; }
int64_t Autoencoder::latent_channels() const { return impl_->latent_channels; }
// One halving per level except the last: 4 levels give 1 << 3 = 8 picture pixels per latent pixel
// along a side. load refuses a file without levels, so the shift is never negative.
int64_t Autoencoder::factor() const { return int64_t{1} << (impl_->down.size() - 1); }

Tensor LatentDistribution::std() const {
  return tensor::exp(tensor::mul_scalar(logvar, 0.5f));
}

Result<Tensor> LatentDistribution::sample_with(const Tensor& noise) const {
  if (noise.shape() != mean.shape())
    return base::Error(fmt::format("latent noise {} does not match the latent {}", tensor::shape_str(noise.shape()),
                                   tensor::shape_str(mean.shape())));
  return tensor::add(mean, TRY(tensor::mul(std(), noise)));
}

Tensor LatentDistribution::sample(NoiseGenerator& noise) const { return *sample_with(noise.randn(mean.shape())); }

Result<LatentDistribution> Autoencoder::encode(const Tensor& image, const Probe& probe) const {
  const Impl& m = *impl_;
  layers::PassArena pass;
  if (image.rank() != 4 || image.dim(1) != 3 || image.dim(2) < 1 || image.dim(3) < 1)
    return base::Error(fmt::format("autoencoder: picture {} must be (batch, 3, height, width)", tensor::shape_str(image.shape())));
  Tensor h = TRY(m.enc_in(image));
  for (size_t i = 0; i < m.down.size(); ++i) {
    for (const Resnet& r : m.down[i].resnets) h = TRY(r(h));
    if (m.down[i].resample.w.defined()) h = TRY(m.down[i].resample(h));
    emit(probe, fmt::format("encoder.down_blocks.{}", i), h);
  }
  h = TRY(m.enc_mid(h));
  emit(probe, "encoder.mid_block", h);
  h = TRY(m.enc_out(TRY(m.enc_norm(h, tensor::Act::Silu))));
  emit(probe, "encoder.conv_out", h);
  if (m.quant.w.defined()) {
    h = TRY(m.quant(h));
    emit(probe, "quant_conv", h);
  }
  const int64_t L = m.latent_channels;
  LatentDistribution d;
  d.mean = TRY(h.narrow(1, 0, L)).contiguous();
  std::vector<float> lv = TRY(h.narrow(1, L, L)).to_f32_vector();
  // Bounds the deviation that std() derives: it stays between exp(−15) ≈ 3.1e-7 and exp(10) ≈
  // 22026.
  for (float& v : lv) v = std::clamp(v, -30.0f, 20.0f);
  d.logvar = Tensor::from_f32(lv, d.mean.shape());
  return d;
}

Result<Tensor> Autoencoder::decode(const Tensor& latent, const Probe& probe) const {
  layers::PassArena pass;
  if (latent.rank() != 4 || latent.dim(1) != latent_channels())
    return base::Error(fmt::format("autoencoder: latent {} must be (batch, {}, height, width)",
                                   tensor::shape_str(latent.shape()), latent_channels()));
  return impl_->decode_steps(TRY(impl_->decode_to_mid(latent, probe)), 0, impl_->steps(), probe, pass);
}

namespace {

// Tiles along one side of n latent pixels: `count` spans of `size` (the
// last ones may share more than `overlap`), evenly spread from 0 to n.
struct Spans {
  std::vector<int64_t> start;
  int64_t size = 0;
};
// A side that fits gives one tile of its own length. Otherwise count is (n − overlap) / (tile −
// overlap) rounded up, at least 2 here, so count − 1 is never zero. For n = 100, tile = 64 and
// overlap = 16 that is (84 + 47) / 48 = 2 tiles, starting at 0 and 36 and sharing 28.
Spans spans(int64_t n, const TileOptions& t) {
  if (n <= t.tile) return {{0}, n};
  const int64_t count = (n - t.overlap + (t.tile - t.overlap) - 1) / (t.tile - t.overlap);
  Spans s{{}, t.tile};
  // Multiplying before dividing puts the last start at exactly n − tile, so the tiles end flush
  // with the side.
  for (int64_t i = 0; i < count; ++i) s.start.push_back(i * (n - t.tile) / (count - 1));
  return s;
}

// Per picture pixel along one side, each tile's share: tiles rise linearly
// from their edge across what they share with the tile before, fall across
// what they share with the next, and the shares at every pixel sum to 1.
std::vector<std::vector<float>> shares(const Spans& s, int64_t f) {
  const size_t k = s.start.size();
  const int64_t side = (s.start.back() + s.size) * f;
  std::vector<std::vector<float>> w(k, std::vector<float>(static_cast<size_t>(s.size * f), 1.0f));
  std::vector<float> sum(static_cast<size_t>(side), 0.0f);
  for (size_t i = 0; i < k; ++i) {
    const int64_t begin = s.start[i] * f, end = begin + s.size * f;
    const int64_t rise = i > 0 ? s.start[i - 1] * f + s.size * f - begin : 0;
    const int64_t fall = i + 1 < k ? end - s.start[i + 1] * f : 0;
    for (int64_t p = 0; p < s.size * f; ++p) {
      float v = 1.0f;
      // The half-pixel offset keeps shares above zero and makes neighbouring ramps mirror each
      // other: over 2 shared pixels one tile falls 0.75, 0.25 while the next rises 0.25, 0.75.
      if (p < rise) v = std::min(v, (static_cast<float>(p) + 0.5f) / static_cast<float>(rise));
      if (p >= s.size * f - fall) v = std::min(v, (static_cast<float>(s.size * f - p) - 0.5f) / static_cast<float>(fall));
      w[i][static_cast<size_t>(p)] = v;
      sum[static_cast<size_t>(begin + p)] += v;
    }
  }
  // Where a wide overlap lets three tiles cover a pixel, the ramps alone do not sum to 1, so each
  // share is divided by the total there. That total is complete only once all tiles have been
  // added, hence the second loop.
  for (size_t i = 0; i < k; ++i)
    for (int64_t p = 0; p < s.size * f; ++p) w[i][static_cast<size_t>(p)] /= sum[static_cast<size_t>(s.start[i] * f + p)];
  return w;
}

}  // namespace

Result<Tensor> Autoencoder::decode_tiled(const Tensor& latent, const TileOptions& t) const {
  layers::PassArena pass;  // the tiles' activations reuse one another's blocks
  // An overlap below the tile size keeps tile − overlap, the divisor in spans, positive.
  if (t.tile < 1 || t.overlap < 0 || t.overlap >= t.tile)
    return base::Error(fmt::format("autoencoder: tiles of {} overlapping by {} are not possible", t.tile, t.overlap));
  if (latent.rank() != 4 || latent.dim(1) != latent_channels())
    return base::Error(fmt::format("autoencoder: latent {} must be (batch, {}, height, width)",
                                   tensor::shape_str(latent.shape()), latent_channels()));
  const Impl& m = *impl_;
  const int64_t B = latent.dim(0), H = latent.dim(2), W = latent.dim(3), f = factor();
  Tensor whole = TRY(m.decode_to_mid(latent, {}));
  if (H <= t.tile && W <= t.tile) return m.decode_steps(std::move(whole), 0, m.steps(), {}, pass);
  // The first steps, while small enough, run on the whole picture: their
  // group norms see all of it, and only the large late steps are tiled.
  size_t split = 0;
  while (split + 1 < m.steps() && m.step_bytes(split, B, H, W) <= t.whole_bytes) ++split;
  // The loop above stops short of the output step, so the tiles have at least one step to run.
  // With split = 0 this call returns whole unchanged.
  whole = TRY(m.decode_steps(std::move(whole), 0, split, {}, pass));
  // Upsamplers that have already run have enlarged whole: with several levels, split = 3 includes
  // one, so s is 2. Tile positions are in latent pixels and must be multiplied by it to cut from
  // whole.
  const int64_t s = whole.dim(2) / H;  // its pixels per latent pixel

  // Each tile is decoded on its own and added into the picture weighted by
  // its shares, so seams fade across the overlaps instead of showing.
  const Spans ys = spans(H, t), xs = spans(W, t);
  const auto wy = shares(ys, f), wx = shares(xs, f);
  const int64_t OH = H * f, OW = W * f;
  // Must start at zero, because overlapping tiles add into the same pixels.
  Tensor out = Tensor::zeros({B, 3, OH, OW});
  float* d = out.data_mut<float>();
  for (size_t i = 0; i < ys.start.size(); ++i)
    for (size_t j = 0; j < xs.start.size(); ++j) {
      Tensor part = TRY(TRY(whole.narrow(2, ys.start[i] * s, ys.size * s)).narrow(3, xs.start[j] * s, xs.size * s)).contiguous();
      const Tensor pic = TRY(m.decode_steps(std::move(part), split, m.steps(), {}, pass));
      const float* p = pic.data<float>();
      const int64_t ph = pic.dim(2), pw = pic.dim(3), y0 = ys.start[i] * f, x0 = xs.start[j] * f;
      // Batch and channel are walked as one index over B · 3 planes. A pixel's weight is its row
      // share times its column share; as the shares along each side sum to 1, so do these products
      // over the tiles covering the pixel.
      for (int64_t bc = 0; bc < B * 3; ++bc)
        for (int64_t y = 0; y < ph; ++y) {
          const float sy = wy[i][static_cast<size_t>(y)];
          const float* src = p + (bc * ph + y) * pw;
          float* dst = d + (bc * OH + y0 + y) * OW + x0;
          for (int64_t x = 0; x < pw; ++x) dst[x] += sy * wx[j][static_cast<size_t>(x)] * src[x];
        }
    }
  return out;
}

Tensor Autoencoder::to_scaled(const Tensor& x) const {
  return tensor::mul_scalar(tensor::add_scalar(x, -impl_->config.shift), impl_->config.scale);
}

// Undoes to_scaled in reverse order, dividing before the shift is added back. With scale 0.5 and
// shift 1, x = 3 becomes 1, and 1 / 0.5 + 1 is 3 again.
Tensor Autoencoder::from_scaled(const Tensor& z) const {
  return tensor::add_scalar(*tensor::div(z, Tensor::scalar(impl_->config.scale)), impl_->config.shift);
}

}  // namespace models
