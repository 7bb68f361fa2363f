// The FLUX.1 transformer (original naming: img_in, txt_in, time_in,
// vector_in, guidance_in, double_blocks.N.{img,txt}_{mod,attn,mlp},
// single_blocks.N, final_layer), and the latent packing around it.
//
//   auto file = TRY(models::WeightFile::open(dir / "transformer.gguf"));
//   auto flux = TRY(models::FluxTransformer::load(file, models::FluxConfig::dev()));
//   Tensor img = TRY(models::flux_pack(latent));                 // (1, 16, h, w) -> (1, h/2·w/2, 64)
//   models::FluxInputs in{img, models::flux_image_ids(h, w), txt, models::flux_text_ids(256), t, pooled, guidance};
//   Tensor velocity = TRY(flux.forward(in));                     // like img
//
// Width, head size (and so the head count), depths, the text and pooled
// widths and whether a guidance embedding is present come from the weights;
// block-quantized matrices (GGUF Q8_0, Q5_0, Q4_0, ...) stay quantized and
// are multiplied by the quantized kernels. The rope axes and the norm
// epsilon come from the config.
#pragma once

#include <memory>
#include <vector>

#include "models/common.h"
#include "models/weights.h"

namespace models {

struct FluxConfig {
  double theta = 10000;
  std::vector<int64_t> axes_dim = {16, 56, 56};  // rope over (unused, row, column); sums to the head size
  float eps = 1e-6f;                             // layer norms and query/key RMS norms

  // FLUX.1-dev and -schnell.
  static FluxConfig dev() { return {}; }
  // The original code's parameters ("theta", "axes_dim") or diffusers'
  // config.json ("axes_dims_rope"); a "bfl_flux_params" object inside is used when present.
  static Result<FluxConfig> from_json(std::string_view json_text);
};

struct FluxInputs {
  tensor::Tensor img;       // (B, L, in_channels): packed latent tokens
  tensor::Tensor img_ids;   // (1, L, 3): (0, row, column) of each token
  tensor::Tensor txt;       // (B, T, context_dim()): T5's last hidden state
  tensor::Tensor txt_ids;   // (1, T, 3): zeros
  tensor::Tensor timestep;  // (B): t in [0, 1]
  tensor::Tensor y;         // (B, pooled_dim()): CLIP's pooled output
  tensor::Tensor guidance;  // (B): the guidance scale; needed by models with a guidance embedding
};

class FluxTransformer {
 public:
  static Result<FluxTransformer> load(std::shared_ptr<const WeightFile> file, const FluxConfig& config);

  int64_t width() const;
  int64_t heads() const;
  int64_t in_channels() const;
  int64_t context_dim() const;
  int64_t pooled_dim() const;
  int64_t double_blocks() const;
  int64_t single_blocks() const;
  bool has_guidance() const;
  // Multiply-adds of one forward pass of one sample (for reporting speed).
  double multiply_adds(int64_t image_tokens, int64_t text_tokens) const;

  // The predicted velocity, shaped like in.img. Stage outputs go to `probe`
  // under diffusers' module names: "x_embedder", "context_embedder",
  // "time_text_embed", "transformer_blocks.N" (the text stream),
  // "single_transformer_blocks.N" (text and image tokens), "norm_out".
  Result<tensor::Tensor> forward(const FluxInputs& in, const Probe& probe = {}) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Noise shape of one picture: `channels` on a grid of 2·ceil(size / 16) per
// side, so that pictures come out at the next multiple of 16.
tensor::Shape flux_latent_shape(int64_t height, int64_t width, int64_t channels = 16);
// (B, C, H, W) with H and W even -> (B, H/2 · W/2, 4C): each 2 × 2 patch one
// token, channel-major within it, tokens in row order.
Result<tensor::Tensor> flux_pack(const tensor::Tensor& latent);
// The inverse, for a latent of `height` × `width`.
Result<tensor::Tensor> flux_unpack(const tensor::Tensor& tokens, int64_t height, int64_t width);
// Position ids of the packed tokens of a latent of height × width: (1, H/2 · W/2, 3).
tensor::Tensor flux_image_ids(int64_t height, int64_t width);
// Position ids of `tokens` text tokens: (1, tokens, 3), zeros.
tensor::Tensor flux_text_ids(int64_t tokens);

}  // namespace models
