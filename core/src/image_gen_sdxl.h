// The SDXL pipeline behind image_gen::Backend.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/image_gen.h"
#include "models/autoencoder.h"
#include "models/clip.h"
#include "models/sdxl_unet.h"
#include "tokenizer/tokenizer.h"

namespace fw::image_gen {

enum class SdxlPreset {
  Base,   // DDIM: SDXL base
  Turbo,  // Euler ancestral, trailing timesteps: SDXL-Turbo
};

// The latent scale of the SDXL VAE, base and Turbo alike.
inline constexpr float kSdxlVaeScale = 0.13025f;

struct SdxlInner {
  std::string model_name;
  std::filesystem::path dir;
  SdxlPreset preset = SdxlPreset::Base;
  uint64_t steps = 0;
  double guidance = 0;
  float vae_scale = kSdxlVaeScale;
  std::string negative_prompt;
  uint64_t width = 0, height = 0;

  // Each component is released when its stage of a run is over and loaded
  // again by the next run, so one stage's weights never sit beside another's.
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer1, tokenizer2;
  std::optional<models::ClipTextEncoder> text_encoder1, text_encoder2;
  std::optional<models::Autoencoder> vae;
  std::optional<models::SdxlUnet> unet;

  SdxlInner() = default;
  SdxlInner(const SdxlInner&) = delete;
  SdxlInner& operator=(const SdxlInner&) = delete;
  ~SdxlInner();
};

Result<std::unique_ptr<SdxlInner>> load_sdxl(const catalog::ImageModel& model, const std::filesystem::path& dir,
                                             uint64_t steps, double guidance);
Result<void> run_sdxl(SdxlInner& s, const std::string& prompt, const std::filesystem::path& out, uint64_t width,
                      uint64_t height, const std::vector<std::filesystem::path>& baselines,
                      const ProgressSender& progress, float strength, const RunOptions& options);

}  // namespace fw::image_gen
