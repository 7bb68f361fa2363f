#include "core/image_gen.h"

#include <algorithm>
#include <cmath>

#include "async/blocking.h"
#include "image_gen_flux.h"
#include "image_gen_sdxl.h"

namespace fw::image_gen {

namespace fs = std::filesystem;

std::pair<uint64_t, uint64_t> portrait(uint64_t w, uint64_t h) { return {std::min(w, h), std::min(w, h)}; }
std::pair<uint64_t, uint64_t> landscape(uint64_t w, uint64_t h) { return {std::max(w, h), std::min(w, h)}; }

size_t start_index(size_t n, float strength) {
  if (n == 0) return 0;
  const double k = std::round(static_cast<double>(n) * (1.0 - static_cast<double>(strength)));
  return static_cast<size_t>(std::clamp(k, 0.0, static_cast<double>(n - 1)));
}

Backend::Backend(std::unique_ptr<SdxlInner> sdxl) : inner_(std::move(sdxl)) {}
Backend::Backend(std::unique_ptr<FluxInner> flux) : inner_(std::move(flux)) {}
Backend::Backend(Backend&&) noexcept = default;
Backend& Backend::operator=(Backend&&) noexcept = default;
Backend::~Backend() = default;

Result<Backend> Backend::load(const catalog::ImageModel& model, const fs::path& dir, uint64_t steps, double guidance) {
  switch (model.arch) {
    case ImageArch::Sdxl: return Backend(TRY(load_sdxl(model, dir, steps, guidance)));
    case ImageArch::Flux: return Backend(TRY(load_flux(model, dir, steps, guidance)));
  }
  return Error(fmt::format("image model `{}`: unknown architecture", model.name));
}

Result<void> Backend::run(const std::string& prompt, const fs::path& out, uint64_t width, uint64_t height,
                          const std::vector<fs::path>& baselines, const ProgressSender& progress, float strength,
                          const RunOptions& options) {
  if (auto* sdxl = std::get_if<std::unique_ptr<SdxlInner>>(&inner_))
    return run_sdxl(**sdxl, prompt, out, width, height, baselines, progress, strength, options);
  return run_flux(*std::get<std::unique_ptr<FluxInner>>(inner_), prompt, out, width, height, baselines, progress,
                  strength, options);
}

std::string Backend::preset_name() const {
  if (auto* sdxl = std::get_if<std::unique_ptr<SdxlInner>>(&inner_))
    return (*sdxl)->preset == SdxlPreset::Base ? "base" : "turbo";
  return "flux-dev";
}
bool Backend::uses_guidance() const {
  if (auto* sdxl = std::get_if<std::unique_ptr<SdxlInner>>(&inner_)) return (*sdxl)->guidance > 1.0;
  return true;  // FLUX.1-dev embeds the guidance scale
}
float Backend::vae_scale() const {
  if (auto* sdxl = std::get_if<std::unique_ptr<SdxlInner>>(&inner_)) return (*sdxl)->vae_scale;
  return models::AutoencoderConfig::flux().scale;
}

}  // namespace fw::image_gen

namespace fw {

namespace fs = std::filesystem;

ImageGen::ImageGen(catalog::ImageModel model, image_gen::Backend backend)
    : model_(std::make_shared<const catalog::ImageModel>(std::move(model))),
      backend_(std::make_shared<async::Locked<image_gen::Backend>>(std::move(backend))),
      gate_(std::make_shared<coordinate::LatestGate>()) {}

async::Task<ImageGen> ImageGen::load(catalog::ImageModel model, fs::path dir, uint64_t steps, double guidance) {
  auto job = [model, dir, steps, guidance] { return image_gen::Backend::load(model, dir, steps, guidance); };
  auto backend = co_await async::run_blocking("image load task panicked", std::move(job));
  if (!backend) co_return std::move(backend).error();
  co_return ImageGen(std::move(model), std::move(*backend));
}

async::Task<void> ImageGen::paint(std::string prompt, fs::path out, std::pair<uint64_t, uint64_t> size,
                                  std::vector<fs::path> baselines, image_gen::ProgressSender progress, float strength,
                                  image_gen::RunOptions options, const char* panic_context) {
  auto locked = co_await backend_->lock();
  if (!locked) co_return std::move(locked).error();
  const std::string full = model_->prompt_prefix + prompt;
  // The job owns the lock and a share of the backend: if this task is
  // dropped mid-painting, the run still finishes before the next one starts.
  // It lets go of both before it reports, so the backend normally goes with
  // its ImageGen, on the caller's thread (not on a pool thread racing the
  // process's exit).
  using Guard = async::Locked<image_gen::Backend>::Guard;
  auto job = [shared = backend_, guard = std::make_shared<Guard>(std::move(*locked)), full, out, size, baselines,
              progress = std::move(progress), strength, options]() mutable {
    auto result = (*guard)->run(full, out, size.first, size.second, baselines, progress, strength, options);
    guard.reset();
    shared.reset();
    return result;
  };
  co_return co_await async::run_blocking(panic_context, std::move(job));
}

async::Task<void> ImageGen::generate_portrait(std::string prompt, fs::path out, image_gen::ProgressSender progress,
                                              image_gen::RunOptions options) {
  const auto size = image_gen::portrait(model_->width, model_->height);
  co_return co_await paint(std::move(prompt), std::move(out), size, {}, std::move(progress), 1.0f, options,
                           "portrait generation task panicked");
}

async::Task<void> ImageGen::generate_scene(std::string prompt, fs::path out, std::vector<fs::path> baselines,
                                           image_gen::ProgressSender progress, image_gen::RunOptions options) {
  // Only the newest of the scene requests that wait here paints.
  auto entered = co_await gate_->enter();
  if (!entered) co_return std::move(entered).error();
  if (!*entered) co_return {};
  const auto size = image_gen::landscape(model_->width, model_->height);
  co_return co_await paint(std::move(prompt), std::move(out), size, std::move(baselines), std::move(progress),
                           image_gen::kSceneStrength, options, "image generation task panicked");
}

}  // namespace fw
