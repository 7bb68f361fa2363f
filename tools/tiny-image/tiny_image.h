// Random-weight SDXL and FLUX.1 models in the files and tensor names the
// Hugging Face Hub serves, small enough that a picture paints in about a
// second, for tests, end-to-end runs and benchmarks.
//
//   tiny_image::SdxlSpec sdxl;
//   TRY(tiny_image::write_sdxl_dir(dir, sdxl));             // a prepared directory, six files
//   TRY(tiny_image::write_sdxl_hub(hub.root(), "tiny/sdxl", sdxl));   // what the download fetches
//   tiny_image::FluxSpec flux;
//   TRY(tiny_image::write_flux_sources(dir, flux));         // sources placed by hand, before conversion
//   TRY(tiny_image::write_flux_hub(hub.root(), "tiny/flux", "flux1-dev.sft", flux));
//
// Names and layouts follow the published files: CLIP text encoders in the
// transformers naming (the second with text_projection), the SDXL UNet and
// VAE in the diffusers naming, the FLUX transformer in the original naming
// (as flux1-dev.safetensors), the FLUX autoencoder in the latent-diffusion
// naming, T5 in the transformers naming with its decoder and lm_head (as
// google/t5-v1_1-xxl's model.safetensors) and its config.json. Only the
// widths and depths are small; what the pipelines' fixed presets assume
// (CLIP heads 12 and 20, UNet head size 64, 32 norm groups, time ids of 256,
// FLUX head size 128 with rope axes 16/56/56, three downsamplings in the
// autoencoders, CLIP's special token ids 49406/49407) is kept.
//
// The tokenizers are small ones in the real formats: CLIP's byte-level BPE
// with "</w>" word ends, lower-casing and its start/end tokens, and T5's
// Unigram with "▁" word starts, "</s>" appended, pad 0, eos 1, unk 2 and the
// 100 sentinel tokens. Both know the words of `prompt_words()` whole.
//
// The Hub layout is the fake Hub's (tools/fake-hub): {root}/{repo}/{path} at
// "main", {root}/{repo}@{revision}/{path} otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "tensor/dtype.h"

namespace tiny_image {

namespace fs = std::filesystem;
template <class T>
using Result = base::Result<T>;

inline constexpr int64_t kClipVocab = 49408;  // <|startoftext|> 49406, <|endoftext|> 49407

struct ClipShape {
  int64_t vocab = kClipVocab;
  int64_t width = 48;       // multiple of the preset's heads (12 for ViT-L, 20 for bigG)
  int64_t layers = 2;
  int64_t ff = 96;
  int64_t positions = 77;
  int64_t projection = 0;  // > 0: with text_projection.weight (projection, width)
};

struct UnetShape {
  std::vector<int64_t> channels = {32, 64, 64};  // per level; attending levels in multiples of 64
  std::vector<int64_t> depth = {0, 1, 2};        // transformer blocks per level (0: no attention); mid = last
  int64_t layers_per_block = 2;
  int64_t time_id_dim = 256;  // sinusoidal width of each of the six time ids
};

struct AutoencoderShape {
  std::vector<int64_t> channels = {32, 32, 64, 64};  // four levels: pictures are 8× the latents
  int64_t layers_per_block = 2;
  int64_t latent_channels = 4;
};

struct T5Shape {
  int64_t vocab = 0;  // 0: t5_vocab()
  int64_t d_model = 64;
  int64_t d_kv = 16;
  int64_t heads = 4;
  int64_t d_ff = 128;
  int64_t layers = 2;
  int64_t decoder_layers = 1;  // written and dropped by the conversion, as the real decoder
};

struct FluxShape {
  int64_t heads = 2;
  int64_t head_dim = 128;  // width = heads × head_dim
  int64_t double_blocks = 2;
  int64_t single_blocks = 2;
  int64_t mlp_ratio = 4;
};

struct SdxlSpec {
  ClipShape clip_l{kClipVocab, 48, 2, 96, 77, 0};
  ClipShape clip_g{kClipVocab, 40, 2, 80, 77, 32};
  UnetShape unet;
  AutoencoderShape vae;
  uint64_t seed = 11;

  // SDXL base's shapes (CLIP ViT-L/14 and ViT-bigG/14, the UNet of
  // 320/640/1280 channels with 0/2/10 transformer blocks, the VAE of
  // 128/256/512/512): random weights of the real size, for benchmarks.
  static SdxlSpec published() {
    SdxlSpec s;
    s.clip_l = {kClipVocab, 768, 12, 3072, 77, 0};
    s.clip_g = {kClipVocab, 1280, 32, 5120, 77, 1280};
    s.unet = {{320, 640, 1280}, {0, 2, 10}, 2, 256};
    s.vae = {{128, 256, 512, 512}, 2, 4};
    return s;
  }
};

struct FluxSpec {
  FluxShape transformer;
  T5Shape t5;
  ClipShape clip_l{kClipVocab, 48, 2, 96, 77, 0};
  AutoencoderShape ae{{32, 32, 64, 64}, 2, 16};
  tensor::DType transformer_dtype = tensor::DType::BF16;  // as flux1-dev.sft
  uint64_t seed = 13;
};

// Which weight files a diffusers repository offers: the Hub has half-precision
// variants for SDXL ("model.fp16.safetensors") beside the full ones.
enum class Variants { Both, HalfOnly, FullOnly };

// "text_encoder.safetensors", "text_encoder_2.safetensors", "unet.safetensors",
// "vae.safetensors", "tokenizer.json", "tokenizer_2.json" in `dir`; the
// weights in F16 as the half-precision variants.
Result<void> write_sdxl_dir(const fs::path& dir, const SdxlSpec& spec);
// The repository `repo` (text_encoder/, text_encoder_2/, unet/, vae/) and the
// two CLIP tokenizer repositories under `root`.
Result<void> write_sdxl_hub(const fs::path& root, const std::string& repo, const SdxlSpec& spec,
                            Variants variants = Variants::Both);

// A FLUX model directory before conversion: "source_transformer.safetensors",
// "source_t5xxl.safetensors", "t5_config.json", "t5_tokenizer.json",
// "clip_l.safetensors", "clip_tokenizer.json", "ae.safetensors".
Result<void> write_flux_sources(const fs::path& dir, const FluxSpec& spec);
// The same files in the repositories the FLUX preparation downloads from,
// the transformer as `transformer_file` of `transformer_repo`.
Result<void> write_flux_hub(const fs::path& root, const std::string& transformer_repo,
                            const std::string& transformer_file, const FluxSpec& spec);

// A transformer.gguf as the conversion writes it (matrices whose rows are
// whole 32-blocks in `quant`, everything else F16), filled with random
// blocks directly so that real sizes are written in seconds: for benchmarks
// at the published shapes (`flux_dev()`), not for numbers that mean anything.
Result<void> write_flux_gguf(const fs::path& path, const FluxShape& shape, int64_t context, int64_t pooled,
                             tensor::DType quant, uint64_t seed = 17);
// FLUX.1-dev: 24 heads of 128, 19 double and 38 single blocks; T5-XXL text
// (4096) and CLIP-L pooled (768) widths.
inline FluxShape flux_dev() { return {24, 128, 19, 38, 4}; }
inline constexpr int64_t kFluxDevContext = 4096, kFluxDevPooled = 768;

// The words both tokenizers hold whole.
const std::vector<std::string>& prompt_words();
std::string clip_tokenizer_json();
std::string t5_tokenizer_json();
int64_t t5_vocab();                           // the embedding's rows (more than the tokenizer's ids, as in T5)
// transformers' config.json of the T5 encoder-decoder.
std::string t5_config_json(const T5Shape& shape);

// One network's weight file, for checking its names and shapes against a
// published file of other sizes. `context` is the text encoders' width the
// network reads, `pooled` the pooled text vector's.
struct NetworkFile {
  fs::path path;
  tensor::DType dtype = tensor::DType::F32;
  uint64_t seed = 1;
};
Result<void> write_clip_text(const NetworkFile& f, const ClipShape& shape);
Result<void> write_sdxl_unet(const NetworkFile& f, const UnetShape& shape, int64_t context, int64_t pooled);
Result<void> write_sdxl_vae(const NetworkFile& f, const AutoencoderShape& shape);
Result<void> write_flux_ae(const NetworkFile& f, const AutoencoderShape& shape);
Result<void> write_t5(const NetworkFile& f, const T5Shape& shape);
Result<void> write_flux_transformer(const NetworkFile& f, const FluxShape& shape, int64_t context, int64_t pooled);

}  // namespace tiny_image
