// fw-paint: paints one picture from a model directory without the window, or
// times one denoising step.
//
//   fw-paint --model-dir DIR --arch sdxl|flux --steps N --guidance G --prompt TEXT --out FILE
//            [--baseline FILE]... [--portrait] [--width W --height H] [--seed S]
//   fw-paint --model-dir DIR --arch sdxl|flux --bench [--width W --height H] [--batch B]
//
// Painting prints each progress fraction as it arrives and the time of each
// stage (text encoding, each step, decode). --bench runs the denoising
// network once on random inputs at the picture size and batch (2 is an SDXL
// step with guidance; FLUX reads 256 text tokens), after one warm-up run,
// and prints its GFLOP/s beside the FMA peak measured just before, and the
// peak resident memory.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "async/channel.h"
#include "bench_common.h"
#include "core/image_gen.h"
#include "core/kernel_env.h"
#include "models/flux.h"
#include "models/schedulers.h"
#include "models/sdxl_unet.h"
#include "tensor/thread_pool.h"
#include "tool_args.h"

namespace {

using Clock = std::chrono::steady_clock;
using tensor::Tensor;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Filled by main and read by one of the three modes. A width or height of 0 means not given, and
// each mode then puts in its own size: 1024 for painting and the SDXL benchmark, 512 for the FLUX
// one.
struct Options {
  std::string model_dir, arch = "sdxl", prompt, out;
  std::vector<std::string> baselines;
  uint64_t steps = 30;
  double guidance = 5.0;
  bool portrait = false, bench = false;
  int64_t width = 0, height = 0, batch = 1;
  uint64_t seed = 0;
  // Kept beside seed because 0 is a seed the user may ask for, so the value alone can't tell
  // whether --seed was given.
  bool has_seed = false;
};

base::Result<void> bench_sdxl(const Options& o) {
  const int64_t w = o.width ? o.width : 1024, h = o.height ? o.height : 1024;
  // The network works on latents an eighth of the picture size, so a remainder would be cut off by
  // the divisions below. 1024 gives 128; 1020 leaves 4 and is refused before the weights are
  // opened.
  if (w % 8 != 0 || h % 8 != 0) return base::Error(fmt::format("the size {}x{} is not a multiple of 8", w, h));
  const auto t0 = Clock::now();
  const auto unet = TRY(models::SdxlUnet::load(TRY(models::WeightFile::open(o.model_dir + "/unet.safetensors")),
                                               models::SdxlUnetConfig::sdxl()));
  fmt::print("load {:.2f} s ({:.2f} CPU s)  {:.0f} GFLOP a step\n", since(t0), bench::process_cpu_seconds(),
             2 * unet.multiply_adds(h / 8, w / 8, 77) * static_cast<double>(o.batch) / 1e9);
  // A fixed seed gives the same inputs on every start, so timings of two builds compare like with
  // like.
  models::NoiseGenerator noise(1);
  const int64_t B = o.batch;
  const Tensor sample = noise.randn({B, unet.in_channels(), h / 8, w / 8});
  // 77 text positions here must match the 77 given to multiply_adds, or the printed GFLOP/s would
  // describe another amount of work. The six time ids per picture are 1024 whatever size was asked
  // for.
  const models::UnetConditioning cond{noise.randn({B, 77, unet.context_dim()}),
                                      noise.randn({B, unet.text_embeds_dim()}),
                                      Tensor::from_f32(std::vector<float>(static_cast<size_t>(B) * 6, 1024.0f), {B, 6})};
  // Each multiply-add counts as two operations, and the count for one picture is scaled by the
  // batch.
  const double flops = 2 * unet.multiply_adds(h / 8, w / 8, 77) * static_cast<double>(B);
  const int threads = tensor::num_threads();
  for (int run = 0; run < 2; ++run) {
    // Measured again before each run and ahead of the timer, so the percentage compares readings
    // taken close together and the step time doesn't include the measurement.
    const double peak = bench::fma_peak(threads, 0.3);
    const auto t = Clock::now();
    const double cpu0 = bench::process_cpu_seconds();
    TRY(unet.forward(sample, 500.0f, cond));
    // CPU time over wall time shows how many threads were busy: 16 CPU s in a 2 s step means about
    // eight.
    const double s = since(t), cpu = bench::process_cpu_seconds() - cpu0;
    fmt::print("{} {}x{} batch {}  threads {}  step {:.2f} s ({:.2f} CPU s)  {:.1f} GFLOP/s ({:.0f} % of the FMA "
               "peak {:.1f})  peak rss {:.2f} GiB\n",
               run == 0 ? "warm-up" : "step   ", w, h, B, threads, s, cpu, flops / s / 1e9,
               100 * flops / s / 1e9 / peak, peak, bench::peak_rss_bytes() / (1 << 30));
  }
  return {};
}

// One FLUX transformer step at the picture size with 256 text tokens.
base::Result<void> bench_flux(const Options& o) {
  const int64_t w = o.width ? o.width : 512, h = o.height ? o.height : 512;
  const auto t0 = Clock::now();
  const auto flux = TRY(models::FluxTransformer::load(TRY(models::WeightFile::open(o.model_dir + "/transformer.gguf")),
                                                      models::FluxConfig::dev()));
  const tensor::Shape latent = models::flux_latent_shape(h, w);
  // A token covers a 2x2 patch of the latent, so a 64x64 latent makes 32 * 32 = 1024 image tokens.
  const int64_t tokens = (latent[2] / 2) * (latent[3] / 2), text = 256;
  const double flops = 2 * flux.multiply_adds(tokens, text) * static_cast<double>(o.batch);
  fmt::print("load {:.2f} s ({:.2f} CPU s)  {} image + {} text tokens  {:.0f} GFLOP a step  rss {:.2f} GiB\n",
             since(t0), bench::process_cpu_seconds(), tokens, text, flops / 1e9, bench::peak_rss_bytes() / (1 << 30));
  models::NoiseGenerator noise(1);
  const int64_t B = o.batch;
  // The fields are filled by position, so their order must follow the struct. Both id tensors are
  // built without the batch size; the others carry B as their first dimension.
  const models::FluxInputs in{TRY(models::flux_pack(noise.randn({B, latent[1], latent[2], latent[3]}))),
                              models::flux_image_ids(latent[2], latent[3]),
                              noise.randn({B, text, flux.context_dim()}),
                              models::flux_text_ids(text),
                              Tensor::full({B}, 0.7f),
                              noise.randn({B, flux.pooled_dim()}),
                              Tensor::full({B}, 3.5f)};
  const int threads = tensor::num_threads();
  for (int run = 0; run < 2; ++run) {
    const double peak = bench::fma_peak(threads, 0.3);
    const auto t = Clock::now();
    const double cpu0 = bench::process_cpu_seconds();
    TRY(flux.forward(in));
    const double s = since(t), cpu = bench::process_cpu_seconds() - cpu0;
    fmt::print("{} {}x{} batch {}  threads {}  step {:.2f} s ({:.2f} CPU s)  {:.1f} GFLOP/s ({:.0f} % of the FMA "
               "peak {:.1f})  peak rss {:.2f} GiB\n",
               run == 0 ? "warm-up" : "step   ", w, h, B, threads, s, cpu, flops / s / 1e9,
               100 * flops / s / 1e9 / peak, peak, bench::peak_rss_bytes() / (1 << 30));
  }
  return {};
}

// The model record a configuration would give, from the command line.
fw::catalog::ImageModel image_model(const Options& o) {
  fw::catalog::ImageModel m;
  // A path ending in a slash has an empty filename: "models/flux" is named "flux", while
  // "models/flux/" falls back to the whole path.
  m.name = std::filesystem::path(o.model_dir).filename().string();
  if (m.name.empty()) m.name = o.model_dir;
  m.arch = o.arch == "flux" ? fw::ImageArch::Flux : fw::ImageArch::Sdxl;
  m.default_steps = o.steps;
  m.guidance_scale = o.guidance;
  m.width = static_cast<uint64_t>(o.width ? o.width : 1024);
  m.height = static_cast<uint64_t>(o.height ? o.height : 1024);
  return m;
}

// Loads the backend, runs it on a worker thread while this one prints progress, then reports the
// stage times the run left in times. The argument checks come first so that a bad command fails
// before the load.
base::Result<void> paint(const Options& o) {
  if (o.out.empty()) return base::Error("--out FILE is needed to paint");
  if (o.portrait && !o.baselines.empty()) return base::Error("a portrait is painted without baselines");
  const fw::catalog::ImageModel model = image_model(o);
  auto t = Clock::now();
  auto backend = TRY(fw::image_gen::Backend::load(model, o.model_dir, o.steps, o.guidance));
  fmt::print("load {:.2f} s  preset {}{}\n", since(t), backend.preset_name(),
             backend.uses_guidance() ? " with guidance" : "");
  // The size painted is what these helpers return for the requested one, so the summary prints w
  // and h and not the options.
  const auto [w, h] = o.portrait ? fw::image_gen::portrait(model.width, model.height)
                                 : fw::image_gen::landscape(model.width, model.height);
  const std::vector<std::filesystem::path> baselines(o.baselines.begin(), o.baselines.end());
  const float strength = o.portrait ? 1.0f : fw::image_gen::kSceneStrength;
  auto [tx, rx] = async::channel<float>();
  fw::image_gen::StageTimes times;
  fw::image_gen::RunOptions options;
  // The run writes through this pointer into the local above, which has to live until the worker
  // is joined.
  options.times = &times;
  if (o.has_seed) options.seed = o.seed;
  // The run on its own thread; this one prints each fraction as it arrives.
  t = Clock::now();
  // A plain object shared with the worker: it is written there before done is set and read here
  // only after join.
  base::Result<void> result;
  std::atomic<bool> done{false};
  std::thread worker([&, tx = std::move(tx)] {
    result = backend.run(o.prompt, o.out, w, h, baselines, tx, strength, options);
    done = true;
  });
  for (bool finished = false; !finished;) {
    // The flag is read before the channel is drained. Fractions sent before done was set are then
    // still picked up by this last pass; reading it afterwards could end the loop with a late one
    // unprinted.
    finished = done.load();
    while (auto f = rx.try_recv()) {
      fmt::print("PROGRESS {}  at {:.2f} s\n", *f, since(t));
      std::fflush(stdout);
    }
    // Polling every 10 ms means a printed time can lag the fraction's arrival by about that much.
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Join must come before the TRY below, since returning with a joinable std::thread would
  // terminate the program.
  worker.join();
  TRY(std::move(result));
  // The clock was restarted just before the worker, so the total leaves out the load time printed
  // earlier.
  const double total = since(t);
  fmt::print("text encoding {:.2f} s\n", times.text);
  if (!baselines.empty()) fmt::print("baselines {:.2f} s\n", times.baselines);
  for (size_t i = 0; i < times.steps.size(); ++i) fmt::print("step {} {:.2f} s\n", i + 1, times.steps[i]);
  fmt::print("decode {:.2f} s\ntotal {:.2f} s  {}x{}  peak rss {:.2f} GiB  -> {}\n", times.decode, total, w, h,
             bench::peak_rss_bytes() / (1 << 30), o.out);
  return {};
}

constexpr const char* kUsage =
    "usage: fw-paint --model-dir DIR --arch sdxl|flux --steps N --guidance G --prompt TEXT --out FILE\n"
    "                [--baseline FILE]... [--portrait] [--width W --height H] [--seed S]\n"
    "       fw-paint --model-dir DIR --arch sdxl|flux --bench [--width W --height H] [--batch B]\n";

}  // namespace

int main(int argc, char** argv) {
  fw::apply_kernel_env();
  Options o;
  const tool_args::Args args(argc, argv, kUsage);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bench") o.bench = true;
    else if (a == "--portrait") o.portrait = true;
    else if (a == "--model-dir") o.model_dir = args.value(i);
    else if (a == "--arch") o.arch = args.value(i);
    else if (a == "--steps") o.steps = args.integer<uint64_t>(i, 1, 10000);
    else if (a == "--guidance") o.guidance = args.number(i, 0, 100);
    else if (a == "--prompt") o.prompt = args.value(i);
    else if (a == "--out") o.out = args.value(i);
    else if (a == "--baseline") o.baselines.push_back(args.value(i));
    else if (a == "--width") o.width = args.integer<int64_t>(i, 0, 16384);
    else if (a == "--height") o.height = args.integer<int64_t>(i, 0, 16384);
    else if (a == "--batch") o.batch = args.integer<int64_t>(i, 1, 64);
    else if (a == "--seed") o.seed = args.integer<uint64_t>(i), o.has_seed = true;
    else args.fail("unknown argument " + a);
  }
  if (o.model_dir.empty()) args.fail("--model-dir is required");
  // Needed because image_model and the benchmark choice below take anything other than "flux" as
  // SDXL, so a typing error would otherwise pick the wrong network.
  if (o.arch != "sdxl" && o.arch != "flux") args.fail("--arch takes sdxl or flux, not \"" + o.arch + "\"");
  // Without --bench the architecture is settled inside paint through the model record. The batch
  // counts only for the benchmarks, while steps, guidance, prompt and seed count only for
  // painting.
  const base::Result<void> r = !o.bench ? paint(o) : o.arch == "flux" ? bench_flux(o) : bench_sdxl(o);
  if (!r) {
    fmt::print(stderr, "fw-paint: {:#}\n", r.error());
    return 1;
  }
  return 0;
}
