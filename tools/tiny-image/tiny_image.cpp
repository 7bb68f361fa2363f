/*
 * Generates random-weight image models whose tensor names and shapes follow the SDXL and FLUX
 * layouts, together with tokenizers that fit them. A network function walks a shape description
 * and announces tensors to a Builder, which either draws their values and later saves them as
 * safetensors, or just records a plan from which the GGUF writer makes quantized tensors. The
 * public writers hand each network a path, a dtype and a seed. The directory and hub writers for a
 * model share one routine and differ in the callback that turns a part name into a path. The CLIP
 * and T5 tokenizers are built from the same prompt word list.
 */
#include "tiny_image.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "fake_hub.h"
#include "../tiny-llm/tiny_llm.h"
#include "core/download.h"
#include "tensor/gguf.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"
#include "tensor/tensor.h"

namespace tiny_image {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

// Collects named random tensors; the scales keep activations near unit size
// through any depth (weights ~ 1/sqrt(fan-in), norms near 1, small biases).
class Builder {
 public:
  // The generator advances with each tensor drawn, so values depend on the seed and on the order
  // of calls: inserting a tensor in a network changes the values of the ones after it. Drawn
  // tensors stay in memory until the Builder is destroyed, so a network needs room for its full
  // size.
  Builder(uint64_t seed, DType dtype) : rng_(seed), dtype_(dtype) {}

  // Every tensor of the network with its shape and scale, for writers that
  // make their own values (write_flux_gguf).
  struct Planned {
    std::string name;
    Shape shape;
    float sd, mean;
  };
  // With a plan set, random() appends name, shape and scales and returns before drawing, so no
  // weights are allocated and write() would have no entries. Set it before running the network
  // function. The vector is borrowed and must outlive those calls.
  void plan_only(std::vector<Planned>* plan) { plan_ = plan; }

  void random(const std::string& name, const Shape& shape, float sd, float mean = 0) {
    if (plan_) {
      plan_->push_back({name, shape, sd, mean});
      return;
    }
    int64_t n = 1;
    for (int64_t d : shape) n *= d;
    std::vector<float> v(static_cast<size_t>(n));
    // The standard leaves this distribution's algorithm to the library, so one seed repeats
    // exactly with one standard library but may give other values with another.
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // A uniform spread over [-a, a] has standard deviation a / sqrt(3), so this factor yields the
    // requested sd. For sd 0.125 the values stay within about 0.217 of the mean.
    const float a = sd * std::sqrt(3.0f);
    for (float& x : v) x = mean + a * u(rng_);
    Tensor t = Tensor::from_f32(v, shape);
    // Values are drawn as floats whatever the dtype, so one seed gives the same numbers in F16 and
    // F32 files, up to rounding.
    if (dtype_ != DType::F32) t = t.to(dtype_).value();
    entries_.push_back({name, std::move(t)});
  }
  // Weights have PyTorch's {out, in} shape, so the fan-in is the second dimension: in = 64 gives a
  // standard deviation of 1/8.
  void linear(const std::string& name, int64_t out, int64_t in, bool bias = true) {
    random(name + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
    if (bias) random(name + ".bias", {out}, 0.02f);
  }
  // Each output value sums over in * k * k weights, which is the fan-in here: 4 input channels
  // with a 3x3 kernel make 36, so sd is 1/6.
  void conv(const std::string& name, int64_t out, int64_t in, int64_t k) {
    random(name + ".weight", {out, in, k, k}, 1.0f / std::sqrt(static_cast<float>(in * k * k)));
    random(name + ".bias", {out}, 0.02f);
  }
  // Layer and group norms: weight and bias.
  void norm(const std::string& name, int64_t n) {
    random(name + ".weight", {n}, 0.1f, 1.0f);
    random(name + ".bias", {n}, 0.02f);
  }
  // RMS norm scales under their full name.
  void scale(const std::string& name, int64_t n) { random(name, {n}, 0.1f, 1.0f); }

  // A failure to create the directory is not reported here but left to the write that follows.
  // This also lets a bare file name through, whose parent path is empty and cannot be created.
  Result<void> write(const fs::path& path) const {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    return tensor::write_safetensors(path, entries_).context(fmt::format("writing {}", path.string()));
  }

 private:
  std::mt19937_64 rng_;
  DType dtype_;
  std::vector<tensor::SafetensorsEntry> entries_;
  std::vector<Planned>* plan_ = nullptr;
};

Result<void> write_text(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing before the test flushes the buffer, so an error that shows up only at the flush, such
  // as a full disk, still sets the stream state and is returned.
  f.close();
  if (!f) return base::Error(fmt::format("writing {}", path.string()));
  return {};
}

// Networks

void clip_text(Builder& b, const ClipShape& s) {
  const std::string m = "text_model.";
  b.random(m + "embeddings.token_embedding.weight", {s.vocab, s.width}, 0.02f);
  b.random(m + "embeddings.position_embedding.weight", {s.positions, s.width}, 0.01f);
  for (int64_t i = 0; i < s.layers; ++i) {
    const std::string l = fmt::format("{}encoder.layers.{}.", m, i);
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) b.linear(l + "self_attn." + p, s.width, s.width);
    b.norm(l + "layer_norm1", s.width);
    b.linear(l + "mlp.fc1", s.ff, s.width);
    b.linear(l + "mlp.fc2", s.width, s.ff);
    b.norm(l + "layer_norm2", s.width);
  }
  b.norm(m + "final_layer_norm", s.width);
  // The projection sits outside the text_model. prefix and exists just for encoders that have one;
  // a projection of 0 leaves the tensor out.
  if (s.projection > 0) b.random("text_projection.weight", {s.projection, s.width}, 1.0f / std::sqrt(float(s.width)));
}

// diffusers' ResnetBlock2D; `temb` 0 for the autoencoder's.
void resnet(Builder& b, const std::string& p, int64_t in, int64_t out, int64_t temb, const char* shortcut) {
  b.norm(p + "norm1", in);
  b.conv(p + "conv1", out, in, 3);
  if (temb > 0) b.linear(p + "time_emb_proj", out, temb);
  b.norm(p + "norm2", out);
  b.conv(p + "conv2", out, out, 3);
  // The residual sum needs equal channel counts, so a 1x1 convolution is added where they differ
  // and no tensor is written where they match. The caller passes the shortcut's name because the
  // diffusers and latent-diffusion layouts name it differently.
  if (in != out) b.conv(p + shortcut, out, in, 1);
}

// diffusers' Transformer2DModel with linear projections (SDXL).
void spatial_transformer(Builder& b, const std::string& p, int64_t ch, int64_t depth, int64_t context) {
  b.norm(p + "norm", ch);
  b.linear(p + "proj_in", ch, ch);
  for (int64_t k = 0; k < depth; ++k) {
    const std::string t = fmt::format("{}transformer_blocks.{}.", p, k);
    for (int a = 1; a <= 2; ++a) {
      const std::string at = fmt::format("{}attn{}.", t, a);
      // attn1 is self-attention and takes keys and values from the image channels; attn2 is
      // cross-attention and takes them from the text, so only its to_k and to_v have the context
      // width as input.
      const int64_t kv_in = a == 1 ? ch : context;
      b.linear(at + "to_q", ch, ch, false);
      b.linear(at + "to_k", ch, kv_in, false);
      b.linear(at + "to_v", ch, kv_in, false);
      b.linear(at + "to_out.0", ch, ch);
    }
    for (const char* n : {"norm1", "norm2", "norm3"}) b.norm(t + n, ch);
    b.linear(t + "ff.net.0.proj", 8 * ch, ch);  // GEGLU: value and gate halves
    // GEGLU multiplies its two halves together, so the 8 * ch outputs of the layer before arrive
    // here as 4 * ch.
    b.linear(t + "ff.net.2", ch, 4 * ch);
  }
  b.linear(p + "proj_out", ch, ch);
}

// s.channels must not be empty, and s.depth needs an entry for each channel level. A depth of 0
// means that level has no attention modules on the way down or up. The middle block takes the last
// level's depth and always gets its attention module.
void sdxl_unet(Builder& b, const UnetShape& s, int64_t context, int64_t text_embeds) {
  const auto& ch = s.channels;
  const int64_t n = static_cast<int64_t>(ch.size()), temb = 4 * ch[0];
  b.conv("conv_in", ch[0], 4, 3);
  b.linear("time_embedding.linear_1", temb, ch[0]);
  b.linear("time_embedding.linear_2", temb, temb);
  // The added conditioning joins six embedded size and crop numbers with the pooled text vector.
  // With a time_id_dim of 256 and 1280 pooled values the input is 6 * 256 + 1280 = 2816 wide.
  b.linear("add_embedding.linear_1", temb, 6 * s.time_id_dim + text_embeds);
  b.linear("add_embedding.linear_2", temb, temb);
  for (int64_t i = 0; i < n; ++i) {
    const std::string p = fmt::format("down_blocks.{}.", i);
    for (int64_t j = 0; j < s.layers_per_block; ++j) {
      // Only a level's first resnet changes the channel count, coming from the level before; level
      // 0 starts from conv_in, which already gives ch[0].
      const int64_t in = j > 0 ? ch[i] : i > 0 ? ch[i - 1] : ch[0];
      resnet(b, fmt::format("{}resnets.{}.", p, j), in, ch[i], temb, "conv_shortcut");
      if (s.depth[i] > 0) spatial_transformer(b, fmt::format("{}attentions.{}.", p, j), ch[i], s.depth[i], context);
    }
    if (i < n - 1) b.conv(p + "downsamplers.0.conv", ch[i], ch[i], 3);
  }
  const int64_t last = ch.back();
  resnet(b, "mid_block.resnets.0.", last, last, temb, "conv_shortcut");
  spatial_transformer(b, "mid_block.attentions.0.", last, s.depth.back(), context);
  resnet(b, "mid_block.resnets.1.", last, last, temb, "conv_shortcut");
  for (int64_t i = 0; i < n; ++i) {
    // Up blocks run from the deepest level outwards. prev is what the preceding up block put out;
    // block 0 follows the middle block, so the max() keeps it on the deepest level.
    const int64_t out = ch[n - 1 - i], prev = ch[n - 1 - std::max<int64_t>(i - 1, 0)];
    // skip_in is the width of the next shallower level, and the min() holds the last block at
    // level 0. It is needed because each down level's stack of skips begins with a tensor still at
    // the previous level's width.
    const int64_t skip_in = ch[n - 1 - std::min(i + 1, n - 1)], depth = s.depth[n - 1 - i];
    const std::string p = fmt::format("up_blocks.{}.", i);
    // Up blocks have one resnet more than down blocks because conv_in and the downsamplers leave
    // skips too. Three levels of two layers save 1 + 6 + 2 = 9 skips, which three blocks of three
    // resnets consume.
    for (int64_t j = 0; j <= s.layers_per_block; ++j) {
      // The input is the running tensor joined with one skip. For channels 320, 640, 1280 and two
      // layers, up block 0 takes 1280 + 1280, 1280 + 1280 and 1280 + 640; block 1 takes 1280 +
      // 640, 640 + 640 and 640 + 320.
      const int64_t in = (j == 0 ? prev : out) + (j == s.layers_per_block ? skip_in : out);
      resnet(b, fmt::format("{}resnets.{}.", p, j), in, out, temb, "conv_shortcut");
      if (depth > 0) spatial_transformer(b, fmt::format("{}attentions.{}.", p, j), out, depth, context);
    }
    if (i < n - 1) b.conv(p + "upsamplers.0.conv", out, out, 3);
  }
  b.norm("conv_norm_out", ch[0]);
  b.conv("conv_out", 4, ch[0], 3);
}

// Encoder and decoder mirror each other, with one more resnet per level in the decoder. There are
// no skips between them, so resnet inputs here are plain channel counts, unlike in the UNet. The
// temb of 0 leaves out the time projections.
void sdxl_vae(Builder& b, const AutoencoderShape& s) {
  const auto& ch = s.channels;
  const int64_t n = static_cast<int64_t>(ch.size()), last = ch.back(), z = s.latent_channels;
  auto mid = [&](const std::string& p) {
    resnet(b, p + "resnets.0.", last, last, 0, "conv_shortcut");
    b.norm(p + "attentions.0.group_norm", last);
    for (const char* l : {"to_q", "to_k", "to_v", "to_out.0"}) b.linear(p + "attentions.0." + l, last, last);
    resnet(b, p + "resnets.1.", last, last, 0, "conv_shortcut");
  };
  b.conv("encoder.conv_in", ch[0], 3, 3);
  for (int64_t i = 0; i < n; ++i) {
    const std::string p = fmt::format("encoder.down_blocks.{}.", i);
    for (int64_t j = 0; j < s.layers_per_block; ++j)
      resnet(b, fmt::format("{}resnets.{}.", p, j), j > 0 ? ch[i] : ch[std::max<int64_t>(i - 1, 0)], ch[i], 0,
             "conv_shortcut");
    if (i < n - 1) b.conv(p + "downsamplers.0.conv", ch[i], ch[i], 3);
  }
  mid("encoder.mid_block.");
  b.norm("encoder.conv_norm_out", last);
  // The encoder puts out a mean and a log variance for each latent channel, hence 2 * z; the
  // decoder side takes a sampled latent of z channels.
  b.conv("encoder.conv_out", 2 * z, last, 3);
  b.conv("quant_conv", 2 * z, 2 * z, 1);
  b.conv("post_quant_conv", z, z, 1);
  b.conv("decoder.conv_in", last, z, 3);
  mid("decoder.mid_block.");
  for (int64_t i = 0; i < n; ++i) {
    // As in the UNet, prev is the width left by the block before. Channels 128, 256, 512, 512 give
    // blocks of 512 to 512, 512 to 512, 512 to 256 and 256 to 128.
    const int64_t out = ch[n - 1 - i], prev = ch[n - 1 - std::max<int64_t>(i - 1, 0)];
    const std::string p = fmt::format("decoder.up_blocks.{}.", i);
    for (int64_t j = 0; j <= s.layers_per_block; ++j)
      resnet(b, fmt::format("{}resnets.{}.", p, j), j == 0 ? prev : out, out, 0, "conv_shortcut");
    if (i < n - 1) b.conv(p + "upsamplers.0.conv", out, out, 3);
  }
  b.norm("decoder.conv_norm_out", ch[0]);
  b.conv("decoder.conv_out", 3, ch[0], 3);
}

// The original latent-diffusion naming of the FLUX autoencoder (no quant convs).
void flux_ae(Builder& b, const AutoencoderShape& s) {
  const auto& ch = s.channels;
  const int64_t n = static_cast<int64_t>(ch.size()), last = ch.back(), z = s.latent_channels;
  auto mid = [&](const std::string& p) {
    resnet(b, p + "block_1.", last, last, 0, "nin_shortcut");
    b.norm(p + "attn_1.norm", last);
    // In this layout the attention projections are 1x1 convolutions with four-dimensional weights,
    // where the diffusers layout has linear layers.
    for (const char* l : {"q", "k", "v", "proj_out"}) b.conv(p + "attn_1." + l, last, last, 1);
    resnet(b, p + "block_2.", last, last, 0, "nin_shortcut");
  };
  b.conv("encoder.conv_in", ch[0], 3, 3);
  for (int64_t i = 0; i < n; ++i) {
    const std::string p = fmt::format("encoder.down.{}.", i);
    for (int64_t j = 0; j < s.layers_per_block; ++j)
      resnet(b, fmt::format("{}block.{}.", p, j), j > 0 ? ch[i] : ch[std::max<int64_t>(i - 1, 0)], ch[i], 0,
             "nin_shortcut");
    if (i < n - 1) b.conv(p + "downsample.conv", ch[i], ch[i], 3);
  }
  mid("encoder.mid.");
  b.norm("encoder.norm_out", last);
  b.conv("encoder.conv_out", 2 * z, last, 3);
  b.conv("decoder.conv_in", last, z, 3);
  mid("decoder.mid.");
  // up.i serves level i; the decoder runs them from the last level down.
  for (int64_t i = n - 1; i >= 0; --i) {
    // The index is the level itself, so the first resnet takes its input from level i + 1 and the
    // deepest level from the middle block. Level 0 is at full resolution and so has no upsample.
    // The reversed loop affects just the order in which values are drawn, since the names carry
    // the level.
    const std::string p = fmt::format("decoder.up.{}.", i);
    for (int64_t j = 0; j <= s.layers_per_block; ++j)
      resnet(b, fmt::format("{}block.{}.", p, j), j == 0 ? ch[std::min(i + 1, n - 1)] : ch[i], ch[i], 0,
             "nin_shortcut");
    if (i > 0) b.conv(p + "upsample.conv", ch[i], ch[i], 3);
  }
  b.norm("decoder.norm_out", ch[0]);
  b.conv("decoder.conv_out", 3, ch[0], 3);
}

constexpr int64_t kT5Buckets = 32;

// heads * d_kv need not equal d_model, so the attention layers map from d to inner and back. A
// vocab of 0 in the shape means the size that fits the generated tokenizer.
void t5(Builder& b, const T5Shape& s) {
  const int64_t d = s.d_model, inner = s.heads * s.d_kv, vocab = s.vocab > 0 ? s.vocab : t5_vocab();
  b.random("shared.weight", {vocab, d}, 1.0f);
  auto attention = [&](const std::string& p, bool relative) {
    for (const char* l : {"q", "k", "v"}) b.linear(p + l, inner, d, false);
    b.linear(p + "o", d, inner, false);
    // T5 computes the position bias once per stack and shares it among the blocks, so only block 0
    // of the encoder and of the decoder has this table. Cross-attention has none.
    if (relative) b.random(p + "relative_attention_bias.weight", {kT5Buckets, s.heads}, 0.5f);
  };
  auto feed_forward = [&](const std::string& p) {
    b.linear(p + "DenseReluDense.wi_0", s.d_ff, d, false);
    b.linear(p + "DenseReluDense.wi_1", s.d_ff, d, false);
    b.linear(p + "DenseReluDense.wo", d, s.d_ff, false);
    b.scale(p + "layer_norm.weight", d);
  };
  for (int64_t i = 0; i < s.layers; ++i) {
    const std::string p = fmt::format("encoder.block.{}.layer.", i);
    attention(p + "0.SelfAttention.", i == 0);
    b.scale(p + "0.layer_norm.weight", d);
    feed_forward(p + "1.");
  }
  b.scale("encoder.final_layer_norm.weight", d);
  for (int64_t i = 0; i < s.decoder_layers; ++i) {
    const std::string p = fmt::format("decoder.block.{}.layer.", i);
    attention(p + "0.SelfAttention.", i == 0);
    b.scale(p + "0.layer_norm.weight", d);
    // The decoder has cross-attention as its layer 1, which moves its feed-forward part to index
    // 2; in the encoder that part is index 1.
    attention(p + "1.EncDecAttention.", false);
    b.scale(p + "1.layer_norm.weight", d);
    feed_forward(p + "2.");
  }
  b.scale("decoder.final_layer_norm.weight", d);
  b.linear("lm_head", vocab, d, false);
}

// The token width is both the input of img_in and the output of final_layer.linear, so the
// transformer returns tokens of the width it takes. Time and guidance embeddings share the second
// constant.
constexpr int64_t kFluxLatentTokenWidth = 64, kFluxTimeDim = 256;

void flux_transformer(Builder& b, const FluxShape& s, int64_t context, int64_t pooled) {
  const int64_t h = s.heads * s.head_dim, mlp = s.mlp_ratio * h;
  auto mlp_embedder = [&](const std::string& p, int64_t in) {
    b.linear(p + ".in_layer", h, in);
    b.linear(p + ".out_layer", h, h);
  };
  b.linear("img_in", h, kFluxLatentTokenWidth);
  b.linear("txt_in", h, context);
  mlp_embedder("time_in", kFluxTimeDim);
  mlp_embedder("vector_in", pooled);
  // The guidance embedder is written for every shape, which makes this the layout of FLUX.1-dev.
  mlp_embedder("guidance_in", kFluxTimeDim);
  for (int64_t i = 0; i < s.double_blocks; ++i)
    for (const char* stream : {"img", "txt"}) {
      const std::string p = fmt::format("double_blocks.{}.{}_", i, stream);
      // Each stream gets a shift, a scale and a gate for its attention and the same for its MLP:
      // six vectors of width h. Single blocks have one set, so 3 * h.
      b.linear(p + "mod.lin", 6 * h, h);
      b.linear(p + "attn.qkv", 3 * h, h);
      // The query and key norms work on one head at a time, hence head_dim and not h.
      b.scale(p + "attn.norm.query_norm.scale", s.head_dim);
      b.scale(p + "attn.norm.key_norm.scale", s.head_dim);
      b.linear(p + "attn.proj", h, h);
      b.linear(p + "mlp.0", mlp, h);
      b.linear(p + "mlp.2", h, mlp);
    }
  for (int64_t i = 0; i < s.single_blocks; ++i) {
    const std::string p = fmt::format("single_blocks.{}.", i);
    // Single blocks compute attention and MLP side by side: linear1 puts out query, key, value and
    // the MLP input together, and linear2 takes the attention result joined with the MLP result.
    // With h = 3072 and a ratio of 4, that is 9216 + 12288 = 21504 out and 3072 + 12288 = 15360
    // in.
    b.linear(p + "linear1", 3 * h + mlp, h);
    b.linear(p + "linear2", h, h + mlp);
    b.scale(p + "norm.query_norm.scale", s.head_dim);
    b.scale(p + "norm.key_norm.scale", s.head_dim);
    b.linear(p + "modulation.lin", 3 * h, h);
  }
  b.linear("final_layer.adaLN_modulation.1", 2 * h, h);
  b.linear("final_layer.linear", kFluxLatentTokenWidth, h);
}

// Tokenizers

// GPT-2's byte-to-character table in its own order (printable bytes first),
// which is the order of the first 256 entries of CLIP's vocabulary.
std::vector<std::string> byte_chars() {
  std::vector<int> bs;
  for (int c = '!'; c <= '~'; ++c) bs.push_back(c);
  for (int c = 0xA1; c <= 0xAC; ++c) bs.push_back(c);
  // 0xAD, the soft hyphen, is skipped between the two ranges because it is not printable. The
  // three ranges keep 94 + 12 + 82 = 188 bytes as themselves.
  for (int c = 0xAE; c <= 0xFF; ++c) bs.push_back(c);
  std::vector<int> cs = bs;
  std::set<int> seen(bs.begin(), bs.end());
  int extra = 0;
  // The other 68 bytes get code points from 256 upwards in byte order. The space is the 33rd of
  // them, so it becomes 256 + 32 = 288.
  for (int c = 0; c < 256; ++c)
    if (!seen.count(c)) bs.push_back(c), cs.push_back(256 + extra++);
  std::vector<std::string> out(cs.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    const int cp = cs[i];
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      // Two UTF-8 bytes are enough because the highest code point is 323, far below 0x800. For 288
      // they are 0xC4 and 0xA0.
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out[i] = s;
  }
  return out;
}

nlohmann::json added_token(uint32_t id, const std::string& content, bool normalized) {
  return {{"id", id},         {"content", content}, {"single_word", false}, {"lstrip", false},
          {"rstrip", false},  {"normalized", normalized}, {"special", true}};
}

}  // namespace

// Both tokenizers take their vocabularies from this list and its order: token ids, merge ranks and
// T5 scores follow from it, so an edit shifts them and can change the T5 vocabulary size. The
// words must be ASCII, as the CLIP builder splits them byte by byte.
const std::vector<std::string>& prompt_words() {
  static const std::vector<std::string> w = {
      "a",        "an",      "the",     "of",      "in",      "on",       "with",    "and",     "at",
      "portrait", "scene",   "woman",   "man",     "girl",    "boy",      "knight",  "wizard",  "cat",
      "dog",      "dragon",  "red",     "blue",    "green",   "golden",   "dark",    "old",     "young",
      "hair",     "eyes",    "cloak",   "sword",   "smiling", "standing", "sitting", "forest",  "castle",
      "tavern",   "city",    "street",  "room",    "window",  "garden",   "river",   "mountain", "sky",
      "night",    "rain",    "snow",    "sun",     "light",   "detailed", "painting", "anime",   "style",
      "digital",  "art",     "cinematic", "soft",  "warm",    "background"};
  return w;
}

std::string clip_tokenizer_json() {
  const std::vector<std::string> bytes = byte_chars();
  nlohmann::json vocab = nlohmann::json::object();
  uint32_t next = 0;
  for (const auto& c : bytes) vocab[c] = next++;
  // Plain characters take ids 0 to 255 and their word-end forms 256 to 511, so the merged tokens
  // start at 512. A one-letter word such as "a" is already covered and adds no merge.
  for (const auto& c : bytes) vocab[c + "</w>"] = next++;
  // Each word is built from its first letter onwards; its last letter carries
  // the word end, as CLIP's merges do.
  nlohmann::json merges = nlohmann::json::array();
  for (const auto& word : prompt_words()) {
    std::string left(1, word[0]);
    for (size_t i = 1; i < word.size(); ++i) {
      std::string right(1, word[i]);
      if (i + 1 == word.size()) right += "</w>";
      const std::string joined = left + right;
      // Words with a common beginning share their first merges, and a second entry would give one
      // token two ids. "an" adds "an</w>" as 512; "the" adds "th" as 513 and "the</w>" as 514. The
      // order of the merges is their priority in BPE.
      if (!vocab.contains(joined)) {
        merges.push_back(left + " " + right);
        vocab[joined] = next++;
      }
      left = joined;
    }
  }
  // The two specials take the last ids of the fixed vocabulary size, leaving unused ids below
  // them. The word list must stay small enough that next does not reach kClipVocab - 2.
  vocab["<|startoftext|>"] = kClipVocab - 2;
  vocab["<|endoftext|>"] = kClipVocab - 1;
  const nlohmann::json j = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens",
       {added_token(kClipVocab - 2, "<|startoftext|>", true), added_token(kClipVocab - 1, "<|endoftext|>", false)}},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers",
         {{{"type", "NFC"}},
          {{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", " "}},
          {{"type", "Lowercase"}}}}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"},
           {"pattern",
            {{"Regex",
              "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}}},
           {"behavior", "Removed"},
           {"invert", true}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", false}}}}}},
      {"post_processor",
       {{"type", "RobertaProcessing"},
        {"sep", {"<|endoftext|>", kClipVocab - 1}},
        {"cls", {"<|startoftext|>", kClipVocab - 2}},
        {"trim_offsets", false},
        {"add_prefix_space", false}}},
      {"decoder", {{"type", "BPEDecoder"}, {"suffix", "</w>"}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", "<|endoftext|>"},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", "</w>"},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", merges}}}};
  return j.dump();
}

namespace {

constexpr int kT5Sentinels = 100;

// Pieces after the three specials: the word-start mark, single characters,
// whole words; the sentinels close the list.
std::vector<std::pair<std::string, double>> t5_pieces() {
  // The position in this list is the token id. The tokenizer and the T5 config use 0 for padding,
  // 1 for the end and 2 for unknown text, so these three must stay first.
  std::vector<std::pair<std::string, double>> v = {{"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0}, {"\u2581", -3.0}};
  std::string chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:!?'\"-()";
  for (char c : chars) v.push_back({std::string(1, c), -10.0});
  for (char c : chars) v.push_back({"\u2581" + std::string(1, c), -9.0});
  // One-letter words are skipped since the loop above has already added them with the word-start
  // mark. Scores fall by 0.01 per piece, from -7.5 for "an" at index 150 to -8.08 for the last
  // word. A Unigram model picks the split with the highest total, so a whole word beats its
  // letters: "an" as a mark with "a" and then "n" would total -19.
  for (const auto& w : prompt_words())
    if (w.size() > 1) v.push_back({"\u2581" + w, -6.0 - 0.01 * static_cast<double>(v.size())});
  // Counting down makes <extra_id_0> the last piece, the order T5 uses.
  for (int i = kT5Sentinels - 1; i >= 0; --i) v.push_back({fmt::format("<extra_id_{}>", i), 0.0});
  return v;
}

}  // namespace

int64_t t5_vocab() {
  const auto n = static_cast<int64_t>(t5_pieces().size());
  // Rounded up to a multiple of 128: 150 marks, specials and characters, 59 words and 100
  // sentinels make 309 pieces, so the result is 384. The ids above the last piece have embedding
  // rows but no text.
  return (n + 127) / 128 * 128;
}

std::string t5_tokenizer_json() {
  const auto pieces = t5_pieces();
  nlohmann::json vocab = nlohmann::json::array();
  // Because vocab is an array, the braces append a [piece, score] pair. Unigram stores no ids, so
  // the order must stay that of t5_pieces().
  for (const auto& [p, score] : pieces) vocab.push_back({p, score});
  nlohmann::json added = {added_token(0, "<pad>", false), added_token(1, "</s>", false),
                          added_token(2, "<unk>", false)};
  // The sentinels are the last 100 pieces, here ids 209 to 308, and are registered as special so
  // that they are matched whole.
  for (size_t i = pieces.size() - kT5Sentinels; i < pieces.size(); ++i)
    added.push_back(added_token(static_cast<uint32_t>(i), pieces[i].first, false));
  const nlohmann::json metaspace = {
      {"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}, {"prepend_scheme", "always"}};
  const nlohmann::json j = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers", {{{"type", "NFKC"}}, {{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}}}}},
      {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", {{{"type", "WhitespaceSplit"}}, metaspace}}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"pair",
         {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "B"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {1}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", metaspace},
      {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}, {"byte_fallback", false}}}};
  return j.dump();
}

std::string t5_config_json(const T5Shape& s) {
  // The token ids here must agree with the first pieces of t5_pieces(). Untied embeddings go with
  // the separate lm_head that t5() writes.
  const nlohmann::json j = {{"architectures", {"T5ForConditionalGeneration"}},
                            {"d_ff", s.d_ff},
                            {"d_kv", s.d_kv},
                            {"d_model", s.d_model},
                            {"decoder_start_token_id", 0},
                            {"dropout_rate", 0.1},
                            {"eos_token_id", 1},
                            {"feed_forward_proj", "gated-gelu"},
                            {"initializer_factor", 1.0},
                            {"is_encoder_decoder", true},
                            {"layer_norm_epsilon", 1e-06},
                            {"model_type", "t5"},
                            {"num_decoder_layers", s.decoder_layers},
                            {"num_heads", s.heads},
                            {"num_layers", s.layers},
                            {"output_past", true},
                            {"pad_token_id", 0},
                            {"relative_attention_num_buckets", kT5Buckets},
                            {"tie_word_embeddings", false},
                            {"vocab_size", t5_vocab()}};
  return j.dump(2);
}

// Files

namespace {

// Builds one network fully in memory and then saves it. fill is any callable that announces its
// tensors to the Builder, so the writers below differ only in the network function they call.
template <class Fill>
Result<void> write_network(const NetworkFile& f, Fill fill) {
  Builder b(f.seed, f.dtype);
  fill(b);
  return b.write(f.path);
}

}  // namespace

Result<void> write_clip_text(const NetworkFile& f, const ClipShape& s) {
  return write_network(f, [&](Builder& b) { clip_text(b, s); });
}
Result<void> write_sdxl_unet(const NetworkFile& f, const UnetShape& s, int64_t context, int64_t pooled) {
  return write_network(f, [&](Builder& b) { sdxl_unet(b, s, context, pooled); });
}
Result<void> write_sdxl_vae(const NetworkFile& f, const AutoencoderShape& s) {
  return write_network(f, [&](Builder& b) { sdxl_vae(b, s); });
}
Result<void> write_flux_ae(const NetworkFile& f, const AutoencoderShape& s) {
  return write_network(f, [&](Builder& b) { flux_ae(b, s); });
}
Result<void> write_t5(const NetworkFile& f, const T5Shape& s) {
  return write_network(f, [&](Builder& b) { t5(b, s); });
}
Result<void> write_flux_transformer(const NetworkFile& f, const FluxShape& s, int64_t context, int64_t pooled) {
  return write_network(f, [&](Builder& b) { flux_transformer(b, s, context, pooled); });
}

// Takes names, shapes and scales from a dry run of flux_transformer(), so the GGUF file cannot
// drift from the safetensors layout. The values come from a generator of its own and differ from
// those write_flux_transformer() makes for the same seed. All tensors are held in memory until the
// final write.
Result<void> write_flux_gguf(const fs::path& path, const FluxShape& shape, int64_t context, int64_t pooled,
                             DType quant, uint64_t seed) {
  std::vector<Builder::Planned> plan;
  Builder b(seed, DType::F32);
  b.plan_only(&plan);
  flux_transformer(b, shape, context, pooled);
  std::mt19937_64 rng(seed);
  std::vector<tensor::GgufTensorEntry> entries;
  for (const auto& p : plan) {
    // The ggml quantized formats pack 32 neighbouring values of a row into a block, so the row
    // length must be a multiple of 32. Biases and norm scales have one dimension and become F16,
    // as does a matrix with another row length.
    const bool quantized = p.shape.size() == 2 && p.shape[1] % 32 == 0;
    if (quantized) {
      entries.push_back({p.name, tiny_llm::detail::random_matrix(rng, quant, p.shape[0], p.shape[1], p.sd)});
    } else {
      const int64_t n = tensor::shape_numel(p.shape);
      // Made as a single row of n values and reshaped below, since the helper produces matrices.
      Tensor t = tiny_llm::detail::random_matrix(rng, DType::F16, 1, n, p.sd);
      // The helper is given no mean, so it is added afterwards. Only the norm scales have a mean
      // other than 0, and they are one-dimensional, so the quantized branch needs no such step.
      if (p.mean != 0) t = tensor::add_scalar(t, p.mean).to(DType::F16).value();
      entries.push_back({p.name, t.reshape(p.shape).value()});
    }
    // Stops at the first tensor that could not be made in its type, before the output file is
    // touched.
    if (!entries.back().tensor.defined())
      return base::Error(fmt::format("cannot make {} as {}", p.name, tensor::name(quant)));
  }
  // Sorted as the conversion writes them.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  return tensor::write_gguf_file(path, {}, entries, {.version = 2});
}

namespace {

// The SDXL weight files in `dtype`, each where `where(part)` says.
Result<void> write_sdxl_weights(const SdxlSpec& s, DType dtype, const std::function<fs::path(const char*)>& where) {
  // Consecutive seeds give the networks different values, above all the two text encoders. Writing
  // stops at the first failure and leaves the earlier files in place.
  TRY(write_clip_text({where("text_encoder"), dtype, s.seed}, s.clip_l));
  TRY(write_clip_text({where("text_encoder_2"), dtype, s.seed + 1}, s.clip_g));
  // SDXL joins the hidden states of both encoders along the width, so the context is their sum,
  // such as 768 + 1280 = 2048. The pooled vector comes from the second encoder alone and has its
  // projection width.
  TRY(write_sdxl_unet({where("unet"), dtype, s.seed + 2}, s.unet, s.clip_l.width + s.clip_g.width, s.clip_g.projection));
  return write_sdxl_vae({where("vae"), dtype, s.seed + 3}, s.vae);
}

fs::path hub_path(const fs::path& root, std::string_view repo, std::string_view file, std::string_view rev = "main") {
  return fw::fakehub::hub_file_path(root, repo, file, rev);
}

}  // namespace

Result<void> write_sdxl_dir(const fs::path& dir, const SdxlSpec& s) {
  TRY(write_sdxl_weights(s, DType::F16, [&](const char* part) { return dir / (std::string(part) + ".safetensors"); }));
  TRY(write_text(dir / "tokenizer.json", clip_tokenizer_json()));
  return write_text(dir / "tokenizer_2.json", clip_tokenizer_json());
}

Result<void> write_sdxl_hub(const fs::path& root, const std::string& repo, const SdxlSpec& s, Variants variants) {
  // Weights live in text_encoder/model*.safetensors and {unet,vae}/diffusion_pytorch_model*.safetensors.
  auto file = [&](const char* part, const char* variant) {
    // The prefix test covers text_encoder and text_encoder_2. With the variant ".fp16", the first
    // becomes text_encoder/model.fp16.safetensors and the UNet
    // unet/diffusion_pytorch_model.fp16.safetensors.
    const std::string stem = std::string_view(part).starts_with("text_encoder") ? "model" : "diffusion_pytorch_model";
    return hub_path(root, repo, fmt::format("{}/{}{}.safetensors", part, stem, variant));
  };
  // Each precision is left out only when the other alone is wanted, so Both writes two sets. They
  // use the same seeds and therefore hold the same weights up to rounding.
  if (variants != Variants::FullOnly)
    TRY(write_sdxl_weights(s, DType::F16, [&](const char* part) { return file(part, ".fp16"); }));
  if (variants != Variants::HalfOnly)
    TRY(write_sdxl_weights(s, DType::F32, [&](const char* part) { return file(part, ""); }));
  // The tokenizers go to the CLIP repositories and not to the model's own, so models under one
  // root share them. Rewriting them is harmless, as their content does not depend on the spec.
  TRY(write_text(hub_path(root, fw::download::kClipLRepo, "tokenizer.json"), clip_tokenizer_json()));
  return write_text(hub_path(root, fw::download::kClipBigGRepo, "tokenizer.json"), clip_tokenizer_json());
}

namespace {

// The FLUX sources, each where `where(stored name)` says.
Result<void> write_flux_files(const FluxSpec& s, const std::function<fs::path(const std::string&)>& where) {
  // The transformer's text inputs are tied to the encoders written below: its context has the T5
  // width and its pooled vector the CLIP width. Taking both from the spec keeps a changed encoder
  // size consistent.
  TRY(write_flux_transformer({where("source_transformer.safetensors"), s.transformer_dtype, s.seed}, s.transformer,
                             s.t5.d_model, s.clip_l.width));
  TRY(write_t5({where("source_t5xxl.safetensors"), DType::F32, s.seed + 1}, s.t5));
  TRY(write_clip_text({where("clip_l.safetensors"), DType::F32, s.seed + 2}, s.clip_l));
  TRY(write_flux_ae({where("ae.safetensors"), DType::F32, s.seed + 3}, s.ae));
  TRY(write_text(where("t5_config.json"), t5_config_json(s.t5)));
  TRY(write_text(where("t5_tokenizer.json"), t5_tokenizer_json()));
  return write_text(where("clip_tokenizer.json"), clip_tokenizer_json());
}

}  // namespace

Result<void> write_flux_sources(const fs::path& dir, const FluxSpec& s) {
  return write_flux_files(s, [&](const std::string& name) { return dir / name; });
}

Result<void> write_flux_hub(const fs::path& root, const std::string& transformer_repo,
                            const std::string& transformer_file, const FluxSpec& s) {
  namespace dl = fw::download;
  // Maps each stored name to the repository and file it is downloaded from. The T5 weights and
  // config sit under a fixed revision, the rest under main. ae.safetensors has no test of its own
  // and takes the final return, so a name added to write_flux_files() needs a line here or it
  // would land on the autoencoder's path.
  return write_flux_files(s, [&](const std::string& name) {
    if (name == "source_transformer.safetensors") return hub_path(root, transformer_repo, transformer_file);
    if (name == "source_t5xxl.safetensors") return hub_path(root, dl::kT5Repo, "model.safetensors", dl::kT5Revision);
    if (name == "t5_config.json") return hub_path(root, dl::kT5Repo, "config.json", dl::kT5Revision);
    if (name == "t5_tokenizer.json") return hub_path(root, dl::kT5TokenizerRepo, "t5-v1_1-xxl.tokenizer.json");
    if (name == "clip_l.safetensors") return hub_path(root, dl::kClipLRepo, "model.safetensors");
    if (name == "clip_tokenizer.json") return hub_path(root, dl::kClipLRepo, "tokenizer.json");
    return hub_path(root, dl::kFluxAeRepo, "ae.safetensors");
  });
}

}  // namespace tiny_image
