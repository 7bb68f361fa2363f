// Whole networks at full size: the SDXL VAE decoding a 1024 × 1024 picture
// and SDXL's two text encoders on one prompt. Without real weights, random
// ones at the published shapes are written once (f16, as the published fp16
// files) into the temporary directory and kept for the next run.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench_common.h"
#include "image_bench.h"
#include "models/autoencoder.h"
#include "models/clip.h"
#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/safetensors.h"
#include "tensor/thread_pool.h"

namespace image_bench {
namespace {

template <class T>
using Result = base::Result<T>;
namespace fs = std::filesystem;
using tensor::Shape;
using tensor::Tensor;

// Uniform values in [-scale, scale] as f16, from a fast generator: the
// text encoders hold 800 million of them.
Tensor random_f16(const Shape& shape, uint64_t seed, float scale) {
  Tensor t = Tensor::zeros(shape, tensor::DType::F16);
  auto* p = t.data_mut<uint16_t>();
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (int64_t i = 0; i < t.numel(); ++i) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    const float u = static_cast<float>(s >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f;
    p[i] = tensor::f32_to_f16(u * scale);
  }
  return t;
}

// Writes the file unless it is there already; returns its path.
Result<fs::path> cached(const std::string& name, const std::vector<std::pair<std::string, Shape>>& shapes) {
  const fs::path dir = fs::temp_directory_path() / "image-bench-weights";
  const fs::path path = dir / name;
  if (fs::exists(path)) return path;
  fs::create_directories(dir);
  fmt::print("writing random weights to {} ...\n", path.string());
  std::fflush(stdout);
  std::vector<tensor::SafetensorsEntry> entries;
  uint64_t seed = 1;
  for (const auto& [n, shape] : shapes) {
    // Norm weights near 1, everything else small: activations stay finite.
    const bool norm_weight = shape.size() == 1 && n.find("norm") != std::string::npos && n.ends_with(".weight");
    Tensor t = random_f16(shape, seed++, norm_weight ? 0.1f : 0.02f);
    if (norm_weight) t = tensor::add_scalar(t, 1.0f).to(tensor::DType::F16).value();
    entries.push_back({n, std::move(t)});
  }
  TRY(tensor::write_safetensors(path, entries));
  return path;
}

using Shapes = std::vector<std::pair<std::string, Shape>>;

void add_conv(Shapes& s, const std::string& name, int64_t out, int64_t in, int64_t k) {
  s.push_back({name + ".weight", {out, in, k, k}});
  s.push_back({name + ".bias", {out}});
}
void add_norm(Shapes& s, const std::string& name, int64_t ch) {
  s.push_back({name + ".weight", {ch}});
  s.push_back({name + ".bias", {ch}});
}
void add_linear(Shapes& s, const std::string& name, int64_t out, int64_t in, bool bias = true) {
  s.push_back({name + ".weight", {out, in}});
  if (bias) s.push_back({name + ".bias", {out}});
}
void add_resnet(Shapes& s, const std::string& p, int64_t in, int64_t out) {
  add_norm(s, p + "norm1", in);
  add_conv(s, p + "conv1", out, in, 3);
  add_norm(s, p + "norm2", out);
  add_conv(s, p + "conv2", out, out, 3);
  if (in != out) add_conv(s, p + "conv_shortcut", out, in, 1);
}
void add_mid(Shapes& s, const std::string& p, int64_t ch) {
  add_resnet(s, p + "resnets.0.", ch, ch);
  add_resnet(s, p + "resnets.1.", ch, ch);
  add_norm(s, p + "attentions.0.group_norm", ch);
  for (const char* n : {"to_q", "to_k", "to_v", "to_out.0"}) add_linear(s, p + "attentions.0." + n, ch, ch);
}

// The SDXL VAE in diffusers naming: 128/256/512/512 channels, two resnets a
// level down, three up.
Shapes sdxl_vae() {
  Shapes s;
  const int64_t ch[] = {128, 256, 512, 512};
  add_conv(s, "encoder.conv_in", 128, 3, 3);
  int64_t c = 128;
  for (int i = 0; i < 4; ++i) {
    const std::string p = fmt::format("encoder.down_blocks.{}.", i);
    add_resnet(s, p + "resnets.0.", c, ch[i]);
    add_resnet(s, p + "resnets.1.", ch[i], ch[i]);
    c = ch[i];
    if (i < 3) add_conv(s, p + "downsamplers.0.conv", c, c, 3);
  }
  add_mid(s, "encoder.mid_block.", 512);
  add_norm(s, "encoder.conv_norm_out", 512);
  add_conv(s, "encoder.conv_out", 8, 512, 3);
  add_conv(s, "quant_conv", 8, 8, 1);
  add_conv(s, "post_quant_conv", 4, 4, 1);
  add_conv(s, "decoder.conv_in", 512, 4, 3);
  add_mid(s, "decoder.mid_block.", 512);
  c = 512;
  for (int i = 0; i < 4; ++i) {
    const std::string p = fmt::format("decoder.up_blocks.{}.", i);
    const int64_t out = ch[3 - i];
    for (int j = 0; j < 3; ++j) add_resnet(s, fmt::format("{}resnets.{}.", p, j), j == 0 ? c : out, out);
    c = out;
    if (i < 3) add_conv(s, p + "upsamplers.0.conv", c, c, 3);
  }
  add_norm(s, "decoder.conv_norm_out", 128);
  add_conv(s, "decoder.conv_out", 3, 128, 3);
  return s;
}

// A CLIP text tower in transformers naming.
Shapes clip(int64_t width, int64_t layers, int64_t ff, int64_t projection) {
  Shapes s;
  s.push_back({"text_model.embeddings.token_embedding.weight", {49408, width}});
  s.push_back({"text_model.embeddings.position_embedding.weight", {77, width}});
  for (int64_t l = 0; l < layers; ++l) {
    const std::string p = fmt::format("text_model.encoder.layers.{}.", l);
    add_norm(s, p + "layer_norm1", width);
    add_norm(s, p + "layer_norm2", width);
    for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) add_linear(s, p + "self_attn." + n, width, width);
    add_linear(s, p + "mlp.fc1", ff, width);
    add_linear(s, p + "mlp.fc2", width, ff);
  }
  add_norm(s, "text_model.final_layer_norm", width);
  if (projection > 0) add_linear(s, "text_projection", projection, width, false);
  return s;
}

Result<fs::path> weights(const std::string& file, const Shapes& shapes, const std::string& random_name) {
  if (!settings.model_dir.empty()) return fs::path(settings.model_dir) / file;
  return cached(random_name, shapes);
}

// Resident bytes now, and the most since the last reset (Linux reports both
// in /proc/self/status; writing 5 to clear_refs resets the peak).
int64_t status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F>
double seconds(F&& f) {
  const double t0 = now();
  f();
  return now() - t0;
}

}  // namespace

bool vae_decode() {
  const int64_t side = settings.quick ? 512 : 1024;
  const std::string what = fmt::format("SDXL VAE decode, {0}x{0}", side);
  if (skip(what)) return true;
  auto run = [&]() -> Result<void> {
    const fs::path path = TRY(weights("vae.safetensors", sdxl_vae(), "sdxl-vae-f16.safetensors"));
    tensor::set_num_threads(settings.threads);
    const auto vae = TRY(models::Autoencoder::load(TRY(models::WeightFile::open(path)), models::AutoencoderConfig::sdxl()));
    models::NoiseGenerator noise(7);
    const Tensor latent = noise.randn({1, 4, side / 8, side / 8});
    models::TileOptions tiles;
    if (settings.tile > 0) tiles.tile = settings.tile;
    if (settings.overlap >= 0) tiles.overlap = settings.overlap;
    // One decode first: the weights' pages come in, the pool and scratch grow.
    (void)TRY(vae.decode_tiled(latent, tiles));
    const int64_t base_kb = status_kb("VmRSS:");
    reset_peak_rss();
    double best = 1e30, cpu = 0;
    for (int r = 0; r < (settings.quick ? 2 : 1); ++r) {
      Result<Tensor> pic = Tensor();
      const double c0 = bench::process_cpu_seconds();
      const double s = seconds([&] { pic = vae.decode_tiled(latent, tiles); });
      if (s < best) best = s, cpu = bench::process_cpu_seconds() - c0;
      TRY(std::move(pic));
    }
    const double working = static_cast<double>(status_kb("VmHWM:") - base_kb) * 1024.0;
    fmt::print("\n{} (tiles of {} latent pixels overlapping by {}), {} threads: {:.1f} s, {:.1f} CPU s (target 45 s at 1024 on 2 threads), "
               "working memory {:.2f} GB (target 1.5 GB); FMA peak {:.0f} GFLOP/s\n",
               what, tiles.tile, tiles.overlap, settings.threads, best, cpu, working / 1e9, peak());
    if (settings.compare) {
      // Largest difference over the largest magnitude of the whole decode.
      const auto tiled = TRY(vae.decode_tiled(latent, tiles)).to_f32_vector();
      const auto whole = TRY(vae.decode(latent)).to_f32_vector();
      double diff = 0, mag = 0, sum = 0;
      for (size_t i = 0; i < whole.size(); ++i) {
        const double e = std::fabs(double(tiled[i]) - whole[i]);
        diff = std::max(diff, e), sum += e, mag = std::max(mag, std::fabs(double(whole[i])));
      }
      fmt::print("tiled vs whole: max difference {:.4f}, mean {:.5f}, largest value {:.3f}\n", diff,
                 sum / static_cast<double>(whole.size()), mag);
    }
    return {};
  };
  if (auto r = run(); !r.ok()) {
    fmt::print(stderr, "image-bench: {}: {}\n", what, r.error().message());
    return false;
  }
  return true;
}

bool text_encoders() {
  const std::string what = "SDXL text encoders, one prompt of 77 tokens";
  if (skip(what)) return true;
  auto run = [&]() -> Result<void> {
    const fs::path p1 = TRY(weights("text_encoder.safetensors", clip(768, 12, 3072, 0), "sdxl-clip-l-f16.safetensors"));
    const fs::path p2 =
        TRY(weights("text_encoder_2.safetensors", clip(1280, 32, 5120, 1280), "sdxl-clip-g-f16.safetensors"));
    tensor::set_num_threads(settings.threads);
    const auto te1 = TRY(models::ClipTextEncoder::load(TRY(models::WeightFile::open(p1)), models::ClipTextConfig::vit_l14()));
    const auto te2 =
        TRY(models::ClipTextEncoder::load(TRY(models::WeightFile::open(p2)), models::ClipTextConfig::vit_bigg14()));
    std::vector<uint32_t> ids(77, 49407);
    ids[0] = 49406;
    for (uint32_t i = 1; i < 20; ++i) ids[i] = 320 + 37 * i;
    const auto both = [&]() -> Result<void> {
      TRY(te1.forward(ids));
      TRY(te2.forward(ids));
      return {};
    };
    TRY(both());  // the weights' pages come in
    double best = 1e30, cpu = 0;
    for (int r = 0; r < 3; ++r) {
      Result<void> ok;
      const double c0 = bench::process_cpu_seconds();
      const double s = seconds([&] { ok = both(); });
      if (s < best) best = s, cpu = bench::process_cpu_seconds() - c0;
      TRY(std::move(ok));
    }
    fmt::print("\n{}, {} threads: {:.2f} s, {:.2f} CPU s (target 2 s); FMA peak {:.0f} GFLOP/s\n", what,
               settings.threads, best, cpu, peak());
    return {};
  };
  if (auto r = run(); !r.ok()) {
    fmt::print(stderr, "image-bench: {}: {}\n", what, r.error().message());
    return false;
  }
  return true;
}

}  // namespace image_bench
