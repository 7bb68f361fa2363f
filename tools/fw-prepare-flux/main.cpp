// fw-prepare-flux CONFIG
//
// Makes the FLUX model of a configuration ready, exactly as the app's
// download job does: fetches what is missing from the Hub, converts the
// transformer and T5 weights to GGUF and deletes the sources. CONFIG is an
// installed configuration's id or a configuration file (.toml). Weights
// placed by hand go into the directory printed first, as
// source_transformer.safetensors (and optionally source_t5xxl.safetensors).
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async/task.h"
#include "core/download.h"
#include "core/model_config.h"
#include "core/paths.h"

namespace {

namespace fs = std::filesystem;
using fw::Result;

Result<fw::catalog::ImageModelRef> image_model(const std::string& arg) {
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    std::ifstream in(arg, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const auto file = TRY(fw::model_config::parse_and_validate(bytes.str()).context(fmt::format("reading {}", arg)));
    fw::catalog::Registry registry;
    fw::model_config::register_into(registry, file);
    return registry.image_models.front();
  }
  auto model = fw::model_config::image_by_id(arg);
  if (!model) return fw::Error(fmt::format("no configuration `{}` is installed (nor is it a file)", arg));
  return model;
}

Result<void> prepare(const std::string& arg) {
  const auto model = TRY(image_model(arg));
  if (model->arch != fw::ImageArch::Flux || !std::holds_alternative<fw::catalog::FluxConvert>(model->source))
    return fw::Error(fmt::format("`{}` has no FLUX model to prepare (its image model is `{}`)", arg, model->name));
  const fs::path dir = TRY(fw::paths::image_model_dir(model->storage_key()));
  fmt::print("preparing `{}` in {}\n", model->name, dir.string());
  std::string last;
  fw::download::Progress progress = [&](std::string label, uint64_t done, std::optional<uint64_t> total) {
    // One line per file, then one per tenth of it.
    const int tenth = total && *total ? static_cast<int>(10 * done / *total) : -1;
    const std::string key = fmt::format("{} {}", label, tenth);
    if (key == last) return;
    last = key;
    if (total) fmt::print("{}: {} of {}\n", label, done, *total);
    else fmt::print("{}: {}\n", label, done);
    std::fflush(stdout);
  };
  const fs::path ready = TRY(async::block_on(fw::download::ensure_image_model(*model, progress)));
  fmt::print("ready: {}\n", ready.string());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: fw-prepare-flux CONFIG_ID|CONFIG.toml\n");
    return 2;
  }
  auto r = prepare(argv[1]);
  if (!r) {
    fmt::print(stderr, "fw-prepare-flux: {:#}\n", r.error());
    return 1;
  }
  return 0;
}
