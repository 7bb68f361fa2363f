#include "image_gen_sdxl.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "core/llm.h"
#include "core/log.h"
#include "image_gen_common.h"
#include "models/schedulers.h"
#include "models/tokens.h"
#include "picture/picture.h"
#include "tensor/ops.h"

namespace fw::image_gen {

namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

SdxlInner::~SdxlInner() { log::core().info("image_gen: SdxlInner dropped (SDXL components + Metal device released)"); }

namespace {


// The model's files in load order. Each is checked to be a regular file
// before it is read, and read only when its component is not loaded.
Result<void> load_components(SdxlInner& s) {
  auto require = [&](const char* file) -> Result<fs::path> {
    const fs::path p = s.dir / file;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
      return Error(fmt::format("image model `{}` is missing {} (run the download first)", s.model_name, p.string()));
    return p;
  };
  auto weights = [](const fs::path& p) { return models::WeightFile::open(p); };

  const fs::path te1 = TRY(require("text_encoder.safetensors"));
  if (!s.text_encoder1) {
    auto f = weights(te1);
    auto e = f ? models::ClipTextEncoder::load(*f, models::ClipTextConfig::vit_l14())
               : Result<models::ClipTextEncoder>(std::move(f).error());
    if (!e) return std::move(e).error().context("loading text_encoder");
    s.text_encoder1 = std::move(*e);
  }
  const fs::path te2 = TRY(require("text_encoder_2.safetensors"));
  if (!s.text_encoder2) {
    auto f = weights(te2);
    auto e = f ? models::ClipTextEncoder::load(*f, models::ClipTextConfig::vit_bigg14())
               : Result<models::ClipTextEncoder>(std::move(f).error());
    if (!e) return std::move(e).error().context("loading text_encoder_2");
    s.text_encoder2 = std::move(*e);
  }
  const fs::path tok1 = TRY(require("tokenizer.json"));
  if (!s.tokenizer1) {
    auto t = tokenizer::Tokenizer::from_file(tok1);
    if (!t) return Error(fmt::format("loading CLIP tokenizer: {:#}", t.error()));
    s.tokenizer1 = std::make_shared<const tokenizer::Tokenizer>(std::move(*t));
  }
  const fs::path tok2 = TRY(require("tokenizer_2.json"));
  if (!s.tokenizer2) {
    auto t = tokenizer::Tokenizer::from_file(tok2);
    if (!t) return Error(fmt::format("loading CLIP2 tokenizer: {:#}", t.error()));
    s.tokenizer2 = std::make_shared<const tokenizer::Tokenizer>(std::move(*t));
  }
  const fs::path vae = TRY(require("vae.safetensors"));
  if (!s.vae) {
    models::AutoencoderConfig config = models::AutoencoderConfig::sdxl();
    config.scale = s.vae_scale;
    auto f = weights(vae);
    auto e = f ? models::Autoencoder::load(*f, config) : Result<models::Autoencoder>(std::move(f).error());
    if (e && e->factor() != 8)
      e = Error(fmt::format("the VAE scales pictures by {}, and SDXL latents are 1/8 of the picture", e->factor()));
    if (!e) return std::move(e).error().context("loading VAE");
    s.vae = std::move(*e);
  }
  const fs::path unet = TRY(require("unet.safetensors"));
  if (!s.unet) {
    auto f = weights(unet);
    auto e = f ? models::SdxlUnet::load(*f, models::SdxlUnetConfig::sdxl()) : Result<models::SdxlUnet>(std::move(f).error());
    if (e && (e->in_channels() != s.vae->latent_channels() || e->out_channels() != s.vae->latent_channels()))
      e = Error(fmt::format("the UNet takes {} latent channels and the VAE makes {}", e->in_channels(),
                            s.vae->latent_channels()));
    if (!e) return std::move(e).error().context("loading UNet");
    s.unet = std::move(*e);
  }
  return {};
}

// The sampler of the preset, behind one interface.
class Scheduler {
 public:
  Scheduler(SdxlPreset preset, int64_t steps) : s_(make(preset, steps)) {}
  const std::vector<int64_t>& timesteps() const {
    return std::visit([](const auto& s) -> const std::vector<int64_t>& { return s.timesteps(); }, s_);
  }
  float init_noise_sigma() const {
    return std::visit([](const auto& s) { return s.init_noise_sigma(); }, s_);
  }
  Tensor scale_model_input(const Tensor& x, size_t i) const {
    return std::visit([&](const auto& s) { return s.scale_model_input(x, i); }, s_);
  }
  Result<Tensor> add_noise(const Tensor& x, const Tensor& noise, size_t i) const {
    return std::visit([&](const auto& s) { return s.add_noise(x, noise, i); }, s_);
  }
  Result<Tensor> step(const Tensor& eps, size_t i, const Tensor& x, models::NoiseGenerator& noise) const {
    if (const auto* d = std::get_if<models::Ddim>(&s_)) return TRY(d->step(eps, i, x)).prev_sample;
    return TRY(std::get<models::EulerAncestral>(s_).step(eps, i, x, noise)).prev_sample;
  }

 private:
  using Variant = std::variant<models::Ddim, models::EulerAncestral>;
  static Variant make(SdxlPreset preset, int64_t steps) {
    if (preset == SdxlPreset::Base) return models::Ddim(models::sdxl_betas(), steps);
    return models::EulerAncestral(models::sdxl_betas(), steps);
  }
  Variant s_;
};

// Encoder output for `text`: the prompt's ids cut or padded to the
// encoder's length (at most 77).
Result<models::ClipTextOutput> encode_text(const models::ClipTextEncoder& enc, const tokenizer::Tokenizer& tok,
                                           const std::string& text) {
  const uint32_t pad = TRY(models::clip_pad_id(tok, enc.config()));
  const size_t len = static_cast<size_t>(std::min<int64_t>(enc.max_positions(), 77));
  auto ids = models::pad_tokens(tok, text, len, pad);
  if (!ids) return std::move(ids).error().context("tokenizing CLIP prompt");
  return enc.forward(*ids);
}

// The UNet's conditioning for the prompt, with the negative prompt's stacked
// first when guidance is on.
Result<models::UnetConditioning> conditioning(const SdxlInner& s, const std::string& prompt, bool guidance,
                                              uint64_t width, uint64_t height) {
  std::vector<Tensor> contexts, pooled;
  for (const std::string* text : {&s.negative_prompt, &prompt}) {
    if (text == &s.negative_prompt && !guidance) continue;
    const models::ClipTextOutput a = TRY(encode_text(*s.text_encoder1, *s.tokenizer1, *text));
    const models::ClipTextOutput b = TRY(encode_text(*s.text_encoder2, *s.tokenizer2, *text));
    contexts.push_back(TRY(tensor::concat({a.penultimate, b.penultimate}, 2)));
    if (!b.text_embeds.defined()) return Error("text_encoder_2 has no text projection");
    pooled.push_back(b.text_embeds);
  }
  const int64_t batch = static_cast<int64_t>(contexts.size());
  const float h = static_cast<float>(height), w = static_cast<float>(width);
  std::vector<float> ids;
  for (int64_t i = 0; i < batch; ++i) ids.insert(ids.end(), {h, w, 0.0f, 0.0f, h, w});
  return models::UnetConditioning{TRY(tensor::concat(contexts, 0)), TRY(tensor::concat(pooled, 0)),
                                  Tensor::from_f32(ids, {batch, 6})};
}

// The mean of the baselines' latents, each fitted to width × height.
Result<Tensor> encode_baselines(const SdxlInner& s, const std::vector<fs::path>& paths, uint64_t width, uint64_t height,
                                models::NoiseGenerator& noise) {
  if (paths.empty()) return Error("no baseline images to encode");
  Tensor sum;
  for (const fs::path& p : paths) {
    const models::LatentDistribution d = TRY(s.vae->encode(TRY(baseline_tensor(p, width, height))));
    const Tensor z = s.vae->to_scaled(d.sample(noise));
    sum = sum.defined() ? TRY(tensor::add(sum, z)) : z;
  }
  return tensor::mul_scalar(sum, 1.0f / static_cast<float>(paths.size()));
}

}  // namespace

Result<std::unique_ptr<SdxlInner>> load_sdxl(const catalog::ImageModel& model, const fs::path& dir, uint64_t steps,
                                             double guidance) {
  if (model.width == 0 || model.height == 0 || model.width % 8 != 0 || model.height % 8 != 0)
    return Error(fmt::format("image model `{}` is {} x {} pixels; an SDXL model needs a width and height that are "
                             "multiples of 8",
                             model.name, model.width, model.height));
  if (steps == 0) return Error(fmt::format("image model `{}` has 0 denoising steps; it needs at least 1", model.name));
  auto s = std::make_unique<SdxlInner>();
  s->model_name = model.name;
  s->dir = dir;
  s->preset = guidance > 0 ? SdxlPreset::Base : SdxlPreset::Turbo;
  s->steps = steps;
  s->guidance = guidance;
  s->negative_prompt = model.negative_prompt;
  s->width = model.width;
  s->height = model.height;
  log::core().warn("image: using CPU device (no GPU backend), generation will be slow");
  TRY(load_components(*s));
  return s;
}

Result<void> run_sdxl(SdxlInner& s, const std::string& prompt, const fs::path& out, uint64_t width, uint64_t height,
                      const std::vector<fs::path>& baselines, const ProgressSender& progress, float strength,
                      const RunOptions& options) {
  if (width % 8 != 0 || height % 8 != 0 || width == 0 || height == 0)
    return Error(fmt::format("cannot paint {} x {} pixels with SDXL: both must be multiples of 8", width, height));
  TRY(load_components(s));  // those an earlier run released
  models::NoiseGenerator noise(options.seed.value_or(generation_seed()));
  const bool guidance = s.guidance > 1.0;
  StageTimes scratch;
  StageTimes& times = options.times ? *options.times : scratch;

  auto t = Clock::now();
  const models::UnetConditioning cond = TRY(conditioning(s, prompt, guidance, width, height));
  s.text_encoder1.reset();
  s.text_encoder2.reset();
  times.text = since(t);

  const Scheduler scheduler(s.preset, static_cast<int64_t>(s.steps));
  const size_t n = scheduler.timesteps().size();
  const Shape shape = {1, s.vae->latent_channels(), static_cast<int64_t>(height / 8), static_cast<int64_t>(width / 8)};
  Tensor latents;
  size_t k = 0;
  if (baselines.empty()) {
    latents = tensor::mul_scalar(noise.randn(shape), scheduler.init_noise_sigma());
  } else {
    t = Clock::now();
    const Tensor base = TRY(encode_baselines(s, baselines, width, height, noise));
    times.baselines = since(t);
    k = start_index(n, strength);
    latents = TRY(scheduler.add_noise(base, noise.randn(shape), k));
  }

  for (size_t idx = k, i = 1; idx < n; ++idx, ++i) {
    t = Clock::now();
    const Tensor input = guidance ? TRY(tensor::concat({latents, latents}, 0)) : latents;
    Tensor eps = TRY(s.unet->forward(scheduler.scale_model_input(input, idx),
                                     static_cast<float>(scheduler.timesteps()[idx]), cond));
    if (guidance) {
      const Tensor neg = TRY(eps.narrow(0, 0, 1)), pos = TRY(eps.narrow(0, 1, 1));
      eps = TRY(tensor::add(neg, tensor::mul_scalar(TRY(tensor::sub(pos, neg)), static_cast<float>(s.guidance))));
    }
    latents = TRY(scheduler.step(eps, idx, latents, noise));
    times.steps.push_back(since(t));
    progress.send(static_cast<float>(i) / static_cast<float>(n - k));
  }
  s.unet.reset();

  t = Clock::now();
  // In tiles: a whole 1024 x 1024 decode would need over 5 GB.
  const Tensor decoded = TRY(s.vae->decode_tiled(s.vae->from_scaled(latents), {}));
  const picture::Image img = TRY(to_picture(decoded));
  TRY(picture::write_png(out, img));
  times.decode = since(t);
  return {};
}

}  // namespace fw::image_gen
