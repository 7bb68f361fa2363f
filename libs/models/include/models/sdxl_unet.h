// The SDXL denoising UNet (diffusers naming: conv_in, time_embedding,
// add_embedding, down_blocks.N, mid_block, up_blocks.N, conv_norm_out,
// conv_out), with the text-and-time added conditioning.
//
//   auto unet = TRY(models::SdxlUnet::load(TRY(models::WeightFile::open(dir / "unet.safetensors")),
//                                          models::SdxlUnetConfig::sdxl()));
//   models::UnetConditioning cond{context, text_embeds, time_ids};  // (B, 77, 2048), (B, 1280), (B, 6)
//   Tensor eps = TRY(unet.forward(latents, 999.0f, cond));          // latents (B, 4, h, w)
//
// Channels per level, resnets and transformer blocks per level, the context
// width and which levels attend all come from the weights; weights stay in
// their stored dtype (F16 as published) and the arithmetic is F32. Heads per
// level, normalisation and the width of the time-id embedding come from the
// config, as the file cannot tell them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "models/common.h"
#include "models/weights.h"

namespace models {

struct SdxlUnetConfig {
  int64_t groups = 32;
  float eps = 1e-5f;
  // Attention heads of each level, in downward order; a level not named
  // gets one head per head_dim channels (at least one).
  std::vector<int64_t> heads;
  int64_t head_dim = 64;
  // Sinusoidal width of each of the six time ids.
  int64_t time_id_dim = 256;
  bool flip_sin_to_cos = true;
  float freq_shift = 0.0f;

  // The published SDXL base and Turbo files.
  static SdxlUnetConfig sdxl() { return {}; }
  // diffusers' config.json ("norm_num_groups", "norm_eps", "num_attention_heads"
  // or, as diffusers reads it, "attention_head_dim", "addition_time_embed_dim",
  // "flip_sin_to_cos", "freq_shift").
  static Result<SdxlUnetConfig> from_json(std::string_view json_text);
};

// What the text encoders and the picture size contribute.
struct UnetConditioning {
  tensor::Tensor context;      // (B, T, context_dim()): encoder hidden states
  tensor::Tensor text_embeds;  // (B, text_embeds_dim()): pooled text projection
  tensor::Tensor time_ids;     // (B, 6): original h, w, crop top, left, target h, w
};

class SdxlUnet {
 public:
  static Result<SdxlUnet> load(std::shared_ptr<const WeightFile> file, const SdxlUnetConfig& config);

  const SdxlUnetConfig& config() const;
  int64_t in_channels() const;
  int64_t out_channels() const;
  int64_t context_dim() const;
  int64_t text_embeds_dim() const;
  // Channels of each level, downward.
  const std::vector<int64_t>& level_channels() const;
  // Multiply-adds of one forward pass of one sample at this latent size and
  // context length (for reporting speed).
  double multiply_adds(int64_t height, int64_t width, int64_t context_len) const;

  // sample (B, in_channels, h, w), one timestep for the whole batch -> (B,
  // out_channels, h, w). Stage outputs go to `probe` under diffusers' module
  // names: "time_embedding", "add_embedding", "conv_in", "down_blocks.N",
  // "mid_block", "up_blocks.N", "conv_norm_out".
  Result<tensor::Tensor> forward(const tensor::Tensor& sample, float timestep, const UnetConditioning& cond,
                                 const Probe& probe = {}) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Sinusoidal embedding of each value (N values -> (N, dim)), as the UNet
// embeds its timestep and time ids.
tensor::Tensor timestep_embedding(const std::vector<float>& values, int64_t dim, bool flip_sin_to_cos,
                                  float freq_shift);

}  // namespace models
