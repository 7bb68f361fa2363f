// The KL autoencoder of SDXL and FLUX: pictures (B, 3, H, W) in [-1, 1] to a
// latent distribution at 1/8 the size, and latents back to pictures.
//
//   auto ae = TRY(models::Autoencoder::load(TRY(models::WeightFile::open(p)), models::AutoencoderConfig::sdxl()));
//   models::LatentDistribution d = TRY(ae.encode(image));
//   Tensor z = ae.to_scaled(TRY(d.sample(noise)));     // what the diffusion model works on
//   Tensor picture = TRY(ae.decode(ae.from_scaled(z)));
//
// Two namings are read, detected from the file: diffusers (SDXL:
// encoder.down_blocks.N.resnets.M..., mid_block.attentions.0.to_q,
// quant_conv/post_quant_conv) and the original latent-diffusion one (FLUX:
// encoder.down.N.block.M..., mid.attn_1.q as 1×1 convolutions, no quant
// convs). Channels per level, depth, latent channels and the quant convs come
// from the weights; group count, epsilon and the latent scale from the config.
#pragma once

#include <memory>

#include "models/common.h"
#include "models/schedulers.h"
#include "models/weights.h"

namespace models {

struct AutoencoderConfig {
  int64_t groups = 32;
  float eps = 1e-6f;
  // The diffusion model's latent z = scale · (x − shift) of the autoencoder's x.
  float scale = 0.13025f;
  float shift = 0.0f;

  static AutoencoderConfig sdxl() { return {}; }
  static AutoencoderConfig flux() { return {32, 1e-6f, 0.3611f, 0.1159f}; }
  // diffusers' config.json ("norm_num_groups", "scaling_factor", "shift_factor").
  static Result<AutoencoderConfig> from_json(std::string_view json_text);
};

struct LatentDistribution {
  tensor::Tensor mean;    // (B, C, h, w)
  tensor::Tensor logvar;  // clamped to [-30, 20]
  tensor::Tensor std() const;
  // mean + std · noise, for noise of the mean's shape.
  Result<tensor::Tensor> sample_with(const tensor::Tensor& noise) const;
  tensor::Tensor sample(NoiseGenerator& noise) const;
};

struct TileOptions {
  // Latent pixels per side of a tile; a picture within one tile is decoded whole.
  int64_t tile = 72;
  // Latent pixels that neighbouring tiles share at least; the picture fades
  // linearly from one tile to the next across them, so a tile's outer
  // pixels, which see zero padding where the picture goes on, get little
  // weight. The tiled steps' convolutions reach about 3 latent pixels (SDXL).
  int64_t overlap = 8;
  // The decoder's early steps run on the whole picture while their largest
  // activation stays within this many bytes (for SDXL at 1024 × 1024 up to
  // the second upsampler); only the later, larger steps are tiled.
  int64_t whole_bytes = int64_t{256} << 20;
};

class Autoencoder {
 public:
  static Result<Autoencoder> load(std::shared_ptr<const WeightFile> file, const AutoencoderConfig& config);

  const AutoencoderConfig& config() const;
  int64_t latent_channels() const;
  // Picture pixels per latent pixel along a side (8 for three downsamplings).
  int64_t factor() const;

  // Stage outputs go to `probe` under diffusers' module names
  // ("encoder.down_blocks.0", "encoder.mid_block", "quant_conv", "decoder.up_blocks.2", ...).
  Result<LatentDistribution> encode(const tensor::Tensor& image, const Probe& probe = {}) const;
  Result<tensor::Tensor> decode(const tensor::Tensor& latent, const Probe& probe = {}) const;
  // The same picture built from overlapping tiles, so the full-size
  // activations never exist at once. The mid-block (with its attention over
  // the whole latent) and the small early steps run untiled; in the tiled
  // steps each tile's group norms see that tile only, which with the zero
  // padding at its inner edges is where the result departs from decode().
  Result<tensor::Tensor> decode_tiled(const tensor::Tensor& latent, const TileOptions& tiles) const;

  tensor::Tensor to_scaled(const tensor::Tensor& x) const;    // scale · (x − shift)
  tensor::Tensor from_scaled(const tensor::Tensor& z) const;  // z / scale + shift

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace models
