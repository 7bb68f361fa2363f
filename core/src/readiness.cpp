// Which files make a model usable, and how the missing ones are fetched and
// prepared.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "async/blocking.h"
#include "async/channel.h"
#include "core/download.h"
#include "core/paths.h"

#include "core/flux_prep.h"

// GCC 12 cannot compile a co_await inside a statement expression (CO_TRY),
// so awaited steps whose value is not needed go through this.
#define AWAIT_OK(...)                                  \
  do {                                                 \
    auto await_ok_ = co_await __VA_ARGS__;             \
    if (!await_ok_) co_return std::move(await_ok_).error(); \
  } while (0)

namespace fw::download {

namespace {

// Stored name and its candidates in a diffusers repository, half precision first.
struct DiffusersFile {
  const char* stored;
  const char* half;
  const char* full;
};
constexpr DiffusersFile kDiffusersWeights[] = {
    {"text_encoder.safetensors", "text_encoder/model.fp16.safetensors", "text_encoder/model.safetensors"},
    {"text_encoder_2.safetensors", "text_encoder_2/model.fp16.safetensors", "text_encoder_2/model.safetensors"},
    {"unet.safetensors", "unet/diffusion_pytorch_model.fp16.safetensors", "unet/diffusion_pytorch_model.safetensors"},
    {"vae.safetensors", "vae/diffusion_pytorch_model.fp16.safetensors", "vae/diffusion_pytorch_model.safetensors"},
};

constexpr const char* kSourceTransformer = "source_transformer.safetensors";
constexpr const char* kSourceT5 = "source_t5xxl.safetensors";

bool all_present(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!file_present(dir / n)) return false;
  return true;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

Result<fs::path> image_dir(const catalog::ImageModel& m) { return paths::image_model_dir(m.storage_key()); }

// Converts `source` into `target` through a temporary name, so that a killed
// conversion never leaves a file the presence test takes as complete; then
// drops the source (a failed deletion is ignored).
async::Task<void> convert(fs::path dir, const char* source, const char* target, std::string quant,
                          std::vector<std::string> strip, std::vector<std::string> keep, Progress& progress) {
  fs::path final_path = dir / target;
  fs::path tmp = part_path(final_path);
  AWAIT_OK(quantize_with_progress(dir / source, tmp, std::move(quant), std::move(strip), std::move(keep),
                                         target, progress));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    co_return Error(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::error_code ec;
  fs::remove(dir / source, ec);
  co_return {};
}

async::Task<fs::path> ensure_diffusers(catalog::ImageModel model, catalog::DiffusersRepo src, Progress& progress) {
  fs::path dir = CO_TRY(image_dir(model));
  for (const auto& f : kDiffusersWeights) {
    std::vector<std::string> candidates = {f.half, f.full};
    AWAIT_OK(download_hf_file_try(src.repo, std::move(candidates), dir / f.stored, progress));
  }
  AWAIT_OK(download_hf_file(kClipLRepo, "tokenizer.json", dir / "tokenizer.json", progress));
  AWAIT_OK(download_hf_file(kClipBigGRepo, "tokenizer.json", dir / "tokenizer_2.json", progress));
  co_return dir;
}

async::Task<fs::path> ensure_converted(catalog::ImageModel model, catalog::ConvertRequired src) {
  fs::path dir = CO_TRY(paths::models_dir()) / src.dir;
  if (is_dir(dir) && is_dir(dir / "unet")) co_return dir;
  co_return Error(fmt::format(
      "Image model `{}` needs a local diffusers-layout directory at {}, which is missing or incomplete. {}",
      model.name, dir.string(), src.notes));
}

// A preparation that ended between a conversion's rename and the removal of
// its source leaves the source (gigabytes for the published models) behind.
void drop_converted_sources(const fs::path& dir) {
  std::error_code ec;
  if (file_present(dir / "transformer.gguf")) fs::remove(dir / kSourceTransformer, ec);
  if (file_present(dir / "t5xxl.gguf")) fs::remove(dir / kSourceT5, ec);
}

async::Task<fs::path> ensure_flux(catalog::ImageModel model, catalog::FluxConvert src, Progress& progress) {
  fs::path dir = CO_TRY(image_dir(model));
  drop_converted_sources(dir);
  if (all_present(dir, flux_files())) co_return dir;

  bool need_transformer = !file_present(dir / "transformer.gguf");
  if (need_transformer && !file_present(dir / kSourceTransformer)) {
    if (src.transformer_repo.empty())
      co_return Error(fmt::format("Flux model `{}`: {} (expected at {})", model.name, src.notes,
                                  (dir / kSourceTransformer).string()));
    AWAIT_OK(download_hf_file(src.transformer_repo, src.transformer_file, dir / kSourceTransformer, progress));
  }
  bool need_t5 = !file_present(dir / "t5xxl.gguf");
  if (need_t5 && !file_present(dir / kSourceT5))
    AWAIT_OK(download_hf_file_rev(kT5Repo, "model.safetensors", kT5Revision, dir / kSourceT5, progress));

  AWAIT_OK(download_hf_file_rev(kT5Repo, "config.json", kT5Revision, dir / "t5_config.json", progress));
  AWAIT_OK(download_hf_file(kT5TokenizerRepo, "t5-v1_1-xxl.tokenizer.json", dir / "t5_tokenizer.json",
                                   progress));
  AWAIT_OK(download_hf_file(kClipLRepo, "model.safetensors", dir / "clip_l.safetensors", progress));
  AWAIT_OK(download_hf_file(kClipLRepo, "tokenizer.json", dir / "clip_tokenizer.json", progress));
  AWAIT_OK(download_hf_file(kFluxAeRepo, "ae.safetensors", dir / "ae.safetensors", progress));

  if (need_transformer) {
    std::vector<std::string> strip = {"model.diffusion_model."};
    AWAIT_OK(convert(dir, kSourceTransformer, "transformer.gguf", src.quant, std::move(strip), {}, progress));
  }
  if (need_t5) {
    std::vector<std::string> keep = {"shared.", "encoder."};
    AWAIT_OK(convert(dir, kSourceT5, "t5xxl.gguf", src.quant, {}, std::move(keep), progress));
  }
  co_return dir;
}

}  // namespace

const std::vector<std::string>& diffusers_files() {
  static const std::vector<std::string> names = {"text_encoder.safetensors", "text_encoder_2.safetensors",
                                                 "unet.safetensors",         "vae.safetensors",
                                                 "tokenizer.json",           "tokenizer_2.json"};
  return names;
}

const std::vector<std::string>& flux_files() {
  static const std::vector<std::string> names = {"transformer.gguf",   "t5xxl.gguf",          "t5_config.json",
                                                 "t5_tokenizer.json",  "clip_l.safetensors",  "clip_tokenizer.json",
                                                 "ae.safetensors"};
  return names;
}

bool llm_is_downloaded(const catalog::LlmModel& model) {
  auto dir = paths::llm_model_dir(model.storage_key());
  if (!dir) return false;
  return file_present(*dir / model.file) && file_present(*dir / "tokenizer.json");
}

bool image_is_downloaded(const catalog::ImageModel& model) {
  if (const auto* src = std::get_if<catalog::ConvertRequired>(&model.source)) {
    auto models = paths::models_dir();
    if (!models) return false;
    fs::path dir = *models / src->dir;
    for (const char* sub : {"unet", "vae", "text_encoder", "text_encoder_2"})
      if (!is_dir(dir / sub)) return false;
    return true;
  }
  auto dir = image_dir(model);
  if (!dir) return false;
  bool flux = std::holds_alternative<catalog::FluxConvert>(model.source);
  return all_present(*dir, flux ? flux_files() : diffusers_files());
}

async::Task<fs::path> ensure_llm_model(catalog::LlmModel model, Progress& progress) {
  fs::path dir = CO_TRY(paths::llm_model_dir(model.storage_key()));
  AWAIT_OK(download_hf_file(model.repo, model.file, dir / model.file, progress));
  AWAIT_OK(download_hf_file(model.tokenizer_repo, "tokenizer.json", dir / "tokenizer.json", progress));
  co_return dir;
}

async::Task<fs::path> ensure_image_model(catalog::ImageModel model, Progress& progress) {
  if (const auto* s = std::get_if<catalog::DiffusersRepo>(&model.source)) {
    auto src = *s;
    co_return co_await ensure_diffusers(std::move(model), std::move(src), progress);
  }
  if (const auto* s = std::get_if<catalog::ConvertRequired>(&model.source)) {
    auto src = *s;
    co_return co_await ensure_converted(std::move(model), std::move(src));
  }
  auto src = std::get<catalog::FluxConvert>(model.source);
  co_return co_await ensure_flux(std::move(model), std::move(src), progress);
}

async::Task<void> quantize_with_progress(fs::path source, fs::path target, std::string quant,
                                         std::vector<std::string> strip_prefixes,
                                         std::vector<std::string> keep_prefixes, std::string label,
                                         Progress& progress) {
  struct Step {
    size_t done, total;
  };
  auto [tx, rx] = async::channel<Step>();
  auto job = async::spawn_blocking([=, tx = std::move(tx)]() mutable -> Result<void> {
    // Closed however the conversion ends (an exception included), so that
    // the relay loop below always finishes.
    struct CloseOnExit {
      async::Sender<Step>& tx;
      ~CloseOnExit() { tx.close(); }
    } close_on_exit{tx};
    return flux_prep::quantize_to_gguf(source, target, quant, strip_prefixes, keep_prefixes,
                                       [&](size_t done, size_t total) { (void)tx.send({done, total}); });
  });
  std::string text = fmt::format("{} (quantizing)", label);
  while (auto step = co_await rx.recv()) progress(text, step->done, step->total);
  auto joined = co_await job;
  if (!joined) co_return Error(fmt::format("quantize task panicked: {}", joined.error()));
  co_return std::move(*joined);
}

}  // namespace fw::download
