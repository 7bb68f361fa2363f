#include "image_gen_flux.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "core/llm.h"
#include "core/log.h"
#include "image_gen_common.h"
#include "models/schedulers.h"
#include "models/tokens.h"
#include "tensor/ops.h"

namespace fw::image_gen {

namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

FluxInner::~FluxInner() { log::core().info("image_gen: FluxInner dropped (Flux components + device released)"); }

size_t flux_start_index(size_t m, float strength) {
  if (m < 2) return 0;
  const double k = std::round(static_cast<double>(m) * (1.0 - static_cast<double>(strength)));
  return static_cast<size_t>(std::clamp(k, 0.0, static_cast<double>(m - 2)));
}

namespace {

Result<std::shared_ptr<const tokenizer::Tokenizer>> load_tokenizer(const fs::path& p, const char* what) {
  auto t = tokenizer::Tokenizer::from_file(p);
  if (!t) return Error(fmt::format("loading {} tokenizer: {:#}", what, t.error()));
  return std::make_shared<const tokenizer::Tokenizer>(std::move(*t));
}

// The model's files in load order, each checked to be a regular file before
// it is read and read only when its component is not loaded.
Result<void> load_components(FluxInner& f) {
  auto require = [&](const char* file) -> Result<fs::path> {
    const fs::path p = f.dir / file;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
      return Error(fmt::format("Flux model `{}` is missing {} (run scripts/prepare_flux_model)", f.model_name,
                               p.string()));
    return p;
  };
  const fs::path transformer = TRY(require("transformer.gguf"));
  if (!f.transformer) {
    auto file = TRY(models::WeightFile::open(transformer).context("loading Flux transformer GGUF"));
    f.transformer =
        TRY(models::FluxTransformer::load(file, models::FluxConfig::dev()).context("building Flux transformer"));
    if (!f.transformer->has_guidance()) return Error("building Flux transformer: the model has no guidance embedding");
  }
  const fs::path config = TRY(require("t5_config.json"));
  if (!f.t5_config) {
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    auto c = models::T5Config::from_json(text.str());
    if (!c) return std::move(c).error().context(config.string()).context("parsing T5 config");
    f.t5_config = *c;
  }
  const fs::path t5 = TRY(require("t5xxl.gguf"));
  {
    std::lock_guard lock(f.t5_mutex);
    if (!f.t5) {
      auto file = TRY(models::WeightFile::open(t5).context("loading T5 GGUF"));
      f.t5 = TRY(models::T5Encoder::load(file, *f.t5_config).context("building T5 encoder"));
    }
  }
  const fs::path t5_tok = TRY(require("t5_tokenizer.json"));
  if (!f.t5_tokenizer) f.t5_tokenizer = TRY(load_tokenizer(t5_tok, "T5"));
  const fs::path clip = TRY(require("clip_l.safetensors"));
  if (!f.clip) {
    auto file = TRY(models::WeightFile::open(clip).context("building CLIP-L"));
    f.clip = TRY(models::ClipTextEncoder::load(file, models::ClipTextConfig::vit_l14()).context("building CLIP-L"));
  }
  const fs::path clip_tok = TRY(require("clip_tokenizer.json"));
  if (!f.clip_tokenizer) f.clip_tokenizer = TRY(load_tokenizer(clip_tok, "CLIP"));
  const fs::path ae = TRY(require("ae.safetensors"));
  if (!f.ae) {
    auto file = TRY(models::WeightFile::open(ae).context("building Flux VAE"));
    f.ae = TRY(models::Autoencoder::load(file, models::AutoencoderConfig::flux()).context("building Flux VAE"));
  }
  if (f.ae->latent_channels() * 4 != f.transformer->in_channels())
    return Error(fmt::format("the Flux transformer takes tokens of {} values and the autoencoder makes {} channels",
                             f.transformer->in_channels(), f.ae->latent_channels()));
  if (f.t5->width() != f.transformer->context_dim() || f.clip->width() != f.transformer->pooled_dim())
    return Error(fmt::format("the Flux transformer reads text of width {} and a pooled vector of {}; T5 gives {} and "
                             "CLIP {}",
                             f.transformer->context_dim(), f.transformer->pooled_dim(), f.t5->width(),
                             f.clip->width()));
  return {};
}

// T5's last hidden state and CLIP's pooled output for the prompt.
struct TextConditioning {
  Tensor t5, pooled;
};

Result<TextConditioning> encode_text(FluxInner& f, const std::string& prompt) {
  TextConditioning c;
  auto t5_ids = models::pad_tokens(*f.t5_tokenizer, prompt, kFluxT5Tokens, 0);
  if (!t5_ids) return Error(fmt::format("tokenizing T5 prompt: {:#}", t5_ids.error()));
  {
    std::lock_guard lock(f.t5_mutex);
    c.t5 = TRY(f.t5->forward(*t5_ids));
  }
  auto clip_ids = models::cut_tokens(*f.clip_tokenizer, prompt, kFluxClipTokens);
  if (!clip_ids) return Error(fmt::format("tokenizing CLIP prompt: {:#}", clip_ids.error()));
  c.pooled = TRY(f.clip->forward(*clip_ids)).pooled;
  return c;
}

// The mean of the baselines' latents, each fitted to width × height.
Result<Tensor> encode_baselines(const FluxInner& f, const std::vector<fs::path>& paths, uint64_t width,
                                uint64_t height, models::NoiseGenerator& noise) {
  if (paths.empty()) return Error("no baseline images to encode");
  Tensor sum;
  for (const fs::path& p : paths) {
    const models::LatentDistribution d = TRY(f.ae->encode(TRY(baseline_tensor(p, width, height))));
    const Tensor z = f.ae->to_scaled(d.sample(noise));
    sum = sum.defined() ? TRY(tensor::add(sum, z)) : z;
  }
  return tensor::mul_scalar(sum, 1.0f / static_cast<float>(paths.size()));
}

}  // namespace

Result<std::unique_ptr<FluxInner>> load_flux(const catalog::ImageModel& model, const fs::path& dir, uint64_t steps,
                                             double guidance) {
  if (steps == 0) return Error(fmt::format("image model `{}` has 0 denoising steps; it needs at least 1", model.name));
  auto f = std::make_unique<FluxInner>();
  f->model_name = model.name;
  f->dir = dir;
  f->steps = steps;
  f->guidance = guidance;
  f->width = model.width;
  f->height = model.height;
  log::core().warn("image: using CPU device (no GPU backend), generation will be slow");
  TRY(load_components(*f));
  return f;
}

Result<void> run_flux(FluxInner& f, const std::string& prompt, const fs::path& out, uint64_t width, uint64_t height,
                      const std::vector<fs::path>& baselines, const ProgressSender& progress, float strength,
                      const RunOptions& options) {
  if (width == 0 || height == 0) return Error(fmt::format("cannot paint {} x {} pixels", width, height));
  TRY(load_components(f));  // those an earlier run released
  models::NoiseGenerator noise(options.seed.value_or(generation_seed()));
  StageTimes scratch;
  StageTimes& times = options.times ? *options.times : scratch;

  auto t = Clock::now();
  const TextConditioning text = TRY(encode_text(f, prompt));
  {
    std::lock_guard lock(f.t5_mutex);
    f.t5.reset();
  }
  f.clip.reset();
  times.text = since(t);

  // Pictures come out at the next multiple of 16 on each side.
  const Shape shape = models::flux_latent_shape(static_cast<int64_t>(height), static_cast<int64_t>(width),
                                                f.ae->latent_channels());
  const int64_t lh = shape[2], lw = shape[3];
  const std::vector<float> ts = models::flux_schedule(static_cast<int64_t>(f.steps), (lh / 2) * (lw / 2));
  const size_t m = ts.size();
  const Tensor start_noise = noise.randn(shape);
  Tensor latent = start_noise;
  size_t k = 0;
  if (!baselines.empty()) {
    t = Clock::now();
    const Tensor base = TRY(encode_baselines(f, baselines, static_cast<uint64_t>(lw * 8), static_cast<uint64_t>(lh * 8),
                                             noise));
    times.baselines = since(t);
    k = flux_start_index(m, strength);
    latent = TRY(tensor::add(tensor::mul_scalar(base, 1.0f - ts[k]), tensor::mul_scalar(start_noise, ts[k])));
  }

  Tensor img = TRY(models::flux_pack(latent));
  const Tensor img_ids = models::flux_image_ids(lh, lw), txt_ids = models::flux_text_ids(text.t5.dim(1));
  const Tensor guidance = Tensor::full({1}, static_cast<float>(f.guidance));
  for (size_t idx = k, i = 1; idx + 1 < m; ++idx, ++i) {
    t = Clock::now();
    const models::FluxInputs in{img, img_ids, text.t5, txt_ids, Tensor::full({1}, ts[idx]), text.pooled, guidance};
    const Tensor velocity = TRY(f.transformer->forward(in));
    img = TRY(tensor::add(img, tensor::mul_scalar(velocity, ts[idx + 1] - ts[idx])));
    times.steps.push_back(since(t));
    progress.send(static_cast<float>(i) / static_cast<float>(m - k - 1));
  }
  f.transformer.reset();

  t = Clock::now();
  // In tiles: a whole 1024 x 1024 decode would need over 5 GB.
  const Tensor decoded = TRY(f.ae->decode_tiled(f.ae->from_scaled(TRY(models::flux_unpack(img, lh, lw))), {}));
  const picture::Image picture = TRY(to_picture(decoded));
  TRY(picture::write_png(out, picture));
  times.decode = since(t);
  return {};
}

}  // namespace fw::image_gen
