// The FLUX.1 pipeline behind image_gen::Backend.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/image_gen.h"
#include "models/autoencoder.h"
#include "models/clip.h"
#include "models/flux.h"
#include "models/t5.h"
#include "tokenizer/tokenizer.h"

namespace fw::image_gen {

// Text tokens T5 reads, cut or padded with id 0; CLIP's cut, never padded.
inline constexpr size_t kFluxT5Tokens = 256, kFluxClipTokens = 77;

struct FluxInner {
  std::string model_name;
  std::filesystem::path dir;
  uint64_t steps = 0;
  double guidance = 0;
  uint64_t width = 0, height = 0;

  // As for SDXL, each component is released when its stage of a run is over
  // and loaded again by the next run: T5's and the transformer's weights are
  // never mapped at once.
  std::optional<models::FluxTransformer> transformer;
  std::optional<models::T5Config> t5_config;
  std::mutex t5_mutex;  // guards t5
  std::optional<models::T5Encoder> t5;
  std::shared_ptr<const tokenizer::Tokenizer> t5_tokenizer, clip_tokenizer;
  std::optional<models::ClipTextEncoder> clip;
  std::optional<models::Autoencoder> ae;

  FluxInner() = default;
  FluxInner(const FluxInner&) = delete;
  FluxInner& operator=(const FluxInner&) = delete;
  ~FluxInner();
};

Result<std::unique_ptr<FluxInner>> load_flux(const catalog::ImageModel& model, const std::filesystem::path& dir,
                                             uint64_t steps, double guidance);
Result<void> run_flux(FluxInner& f, const std::string& prompt, const std::filesystem::path& out, uint64_t width,
                      uint64_t height, const std::vector<std::filesystem::path>& baselines,
                      const ProgressSender& progress, float strength, const RunOptions& options);

// First timestep index of a FLUX painting over baselines with m timesteps:
// round(m · (1 − strength)), at most m − 2, so at least one step runs.
size_t flux_start_index(size_t m, float strength);

}  // namespace fw::image_gen
