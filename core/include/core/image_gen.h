// Painting with a local image model: a text prompt (and, for backdrops, earlier
// pictures to continue from) becomes a PNG file.
//
//   auto gen = CO_TRY(co_await ImageGen::load(model, dir, steps, guidance));
//   auto [tx, rx] = async::channel<float>();
//   ... co_await gen.generate_scene(prompt, out, baselines, std::move(tx));   // progress on rx
//
// ImageGen is the front: it runs loading and painting on the blocking pool,
// one painting at a time, and lets a newer scene request supersede an older
// one that is still waiting. image_gen::Backend is the pipeline behind it, one
// variant per architecture (SDXL and FLUX.1), usable directly from a plain thread
// (fw-paint does). The picture file appears only at the end of a successful
// run, written under a temporary name and renamed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/channel.h"
#include "async/sync.h"
#include "async/task.h"
#include "core/catalog.h"
#include "core/coordinate.h"
#include "core/error.h"

namespace fw::image_gen {

// Picture sizes (width, height) for a model of width w and height h.
std::pair<uint64_t, uint64_t> portrait(uint64_t w, uint64_t h);   // (min, min)
std::pair<uint64_t, uint64_t> landscape(uint64_t w, uint64_t h);  // (max, min)

// Strength of the noise a backdrop adds to its baselines (1 repaints all).
inline constexpr float kSceneStrength = 0.7f;

using ProgressSender = async::Sender<float>;

// First step of the schedule a painting of `strength` over baselines starts
// from: round(n · (1 − strength)), at most n − 1.
size_t start_index(size_t n, float strength);

// How a run went, for the tools that print it.
struct StageTimes {
  double text = 0;                // text encoding
  double baselines = 0;           // encoding the baselines
  std::vector<double> steps;      // each denoising step
  double decode = 0;              // decoding and writing the picture
};

struct RunOptions {
  std::optional<uint64_t> seed;  // default: the clock
  StageTimes* times = nullptr;   // filled when set
};

struct SdxlInner;
struct FluxInner;

class Backend {
 public:
  // Checks and loads the model's files from `dir` (architecture by model.arch).
  static Result<Backend> load(const catalog::ImageModel& model, const std::filesystem::path& dir, uint64_t steps,
                              double guidance);
  // Paints `prompt` at width × height into `out`, continuing from the
  // baselines when there are any, and sends (steps done) ÷ (steps run) after
  // each denoising step.
  Result<void> run(const std::string& prompt, const std::filesystem::path& out, uint64_t width, uint64_t height,
                   const std::vector<std::filesystem::path>& baselines, const ProgressSender& progress, float strength,
                   const RunOptions& options = {});

  Backend(Backend&&) noexcept;
  Backend& operator=(Backend&&) noexcept;
  ~Backend();

  // For tests and tools: which preset was chosen ("base" or "turbo" for
  // SDXL, "flux-dev"), whether guidance is applied, the latent scale.
  std::string preset_name() const;
  bool uses_guidance() const;
  float vae_scale() const;

 private:
  explicit Backend(std::unique_ptr<SdxlInner> sdxl);
  explicit Backend(std::unique_ptr<FluxInner> flux);
  std::variant<std::unique_ptr<SdxlInner>, std::unique_ptr<FluxInner>> inner_;
};

}  // namespace fw::image_gen

namespace fw {

// A loaded image model, shared by the tasks that paint with it.
class ImageGen {
 public:
  // image_gen::Backend::load on the blocking pool ("image load task panicked: {}").
  static async::Task<ImageGen> load(catalog::ImageModel model, std::filesystem::path dir, uint64_t steps,
                                    double guidance);

  // A square picture at portrait() of the model's size, no baselines.
  async::Task<void> generate_portrait(std::string prompt, std::filesystem::path out, image_gen::ProgressSender progress,
                                      image_gen::RunOptions options = {});
  // A wide picture at landscape() of the model's size, continuing from the
  // baselines (may be empty). Returns without painting when a newer scene
  // request arrives while this one waits.
  async::Task<void> generate_scene(std::string prompt, std::filesystem::path out,
                                   std::vector<std::filesystem::path> baselines, image_gen::ProgressSender progress,
                                   image_gen::RunOptions options = {});

  const catalog::ImageModel& model() const { return *model_; }
  coordinate::LatestGate& gate() { return *gate_; }

 private:
  ImageGen(catalog::ImageModel model, image_gen::Backend backend);
  async::Task<void> paint(std::string prompt, std::filesystem::path out, std::pair<uint64_t, uint64_t> size,
                          std::vector<std::filesystem::path> baselines, image_gen::ProgressSender progress,
                          float strength, image_gen::RunOptions options, const char* panic_context);

  std::shared_ptr<const catalog::ImageModel> model_;
  std::shared_ptr<async::Locked<image_gen::Backend>> backend_;
  std::shared_ptr<coordinate::LatestGate> gate_;
};

}  // namespace fw
