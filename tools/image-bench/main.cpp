// The image networks' ops at their real shapes: convolutions at SDXL's
// widths and the VAE decoder's, attention at 4096 and 1024 tokens (self and
// over 77 text keys), group norm; GFLOP/s against the fp32 FMA peak (GB/s
// against the read bandwidth for group norm), each measured just before its
// cell (on a shared machine both move within seconds). Then whole networks
// at full size: the SDXL VAE decoding a 1024 × 1024 picture (time and
// working memory) and SDXL's two text encoders on one prompt.
//
//   image-bench [--quick] [--threads N | --cpu] [--conv | --attention | --norm | --vae | --text]
//               [--only TEXT] [--model-dir DIR] [--tile LATENT_PIXELS --overlap LATENT_PIXELS] [--compare]
//   FABLEWICK_ISA=avx2 image-bench   (the kernels of CPUs without AVX-512)
//
// --cpu runs one thread and times it by its own CPU time, peak included:
// on a machine shared with busy neighbours that shows the kernels' speed
// where wall time mostly shows the neighbours. --only runs the rows whose
// name holds TEXT. The networks use random weights at the published shapes
// unless --model-dir names a directory with vae.safetensors,
// text_encoder.safetensors and text_encoder_2.safetensors; --tile and --overlap
// set the VAE's tiles (its defaults otherwise); --compare also decodes the
// picture whole and prints how far the tiled one departs from it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_common.h"
#include "core/kernel_env.h"
#include "image_bench.h"
#include "tensor/arena.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"
#include "tool_args.h"

using namespace tensor;

namespace image_bench {

Settings settings;

double now() {
  if (settings.cpu_time) return bench::thread_cpu_seconds();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double peak() { return bench::fma_peak(settings.threads, 0.3, settings.cpu_time); }

bool skip(const std::string& row) { return !settings.only.empty() && row.find(settings.only) == std::string::npos; }

}  // namespace image_bench

namespace {

using namespace image_bench;

// Seconds per call: the best of `rounds` timed calls after one warm-up
// (more of them when timing CPU time: the best is then the kernels' own).
template <class F>
double time_best(F&& fn, int rounds) {
  if (settings.cpu_time) rounds *= 3;
  fn();
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

double read_bandwidth() {
  set_num_threads(settings.threads);
  static const Tensor buf = Tensor::full({int64_t{64} << 20}, 1.0f);  // 256 MiB
  std::atomic<float> sink{0};
  const double t = time_best(
      [&] {
        parallel_for(buf.numel() / 4096, 64, [&](int64_t b, int64_t e) {
          float s = 0;
          const float* p = buf.data<float>();
          for (int64_t i = b * 4096; i < e * 4096; i += 16) s += p[i];
          sink = sink + s;
        });
      },
      3);
  return static_cast<double>(buf.nbytes()) / t / 1e9;
}

Tensor randn(Shape shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(static_cast<size_t>(shape_numel(shape)));
  for (auto& x : v) x = d(rng) * 0.1f;
  return Tensor::from_f32(v, shape);
}

std::string cell(double value, double bound) { return fmt::format("{:8.1f} ({:3.0f} %)", value, 100 * value / bound); }

void conv_table(Arena& arena) {
  fmt::print("\nconv2d 3x3, padding 1, stride 1, f16 weights: GFLOP/s (% of the FMA peak measured just before)\n");
  fmt::print("{:<36} {:>10} {:>18}\n", "shape", "GFLOP", fmt::format("{} threads", settings.threads));
  struct Case {
    const char* what;
    int64_t c, o, h, w;
    int64_t upsample = 1;
  };
  std::vector<Case> cases = {
      {"SDXL UNet 320 ch, 128x128", 320, 320, 128, 128},
      {"SDXL UNet 640 ch, 64x64", 640, 640, 64, 64},
      {"SDXL UNet 1280 ch, 32x32", 1280, 1280, 32, 32},
      {"VAE decoder 512 ch, 128x128", 512, 512, 128, 128},
      {"VAE decoder 512 ch, 256x256", 512, 512, 256, 256},
      {"VAE decoder 512 -> 256 ch, 512x512", 512, 256, 512, 512},
      {"VAE decoder 256 ch, 512x512", 256, 256, 512, 512},
      {"VAE decoder 256 -> 128 ch, 1024x1024", 256, 128, 1024, 1024},
      {"VAE decoder 128 ch, 1024x1024", 128, 128, 1024, 1024},
      {"VAE upsampler 512 ch, 256 -> 512", 512, 512, 256, 256, 2},
  };
  if (settings.quick)  // a quarter of the rows: the same widths, a quarter of the work
    for (Case& c : cases) c.h = std::max<int64_t>(8, c.h / 4);
  for (const Case& c : cases) {
    if (skip(c.what)) continue;
    const Tensor x = randn({1, c.c, c.h, c.w}, 1);
    const Conv2dWeight w = prepare_conv2d(randn({c.o, c.c, 3, 3}, 2).to(DType::F16).value(), randn({c.o}, 3)).value();
    Conv2dOptions o;
    o.padding = 1, o.upsample = c.upsample;
    const double flop = 2.0 * static_cast<double>(c.o) * c.c * 9 * (c.h * c.upsample) * (c.w * c.upsample);
    const double pk = peak();
    set_num_threads(settings.threads);
    ArenaScope use(arena);
    const double s = time_best([&] { (void)conv2d(x, w, o).value(); }, flop > 1e11 ? 1 : 3);
    fmt::print("{:<36} {:>10.1f} {:>18}\n", c.what, flop / 1e9, cell(flop / s / 1e9, pk));
  }
}

void attention_table(Arena& arena) {
  fmt::print("\nattention, heads packed in rows (B, T, H·D): GFLOP/s (% of the FMA peak)\n");
  fmt::print("{:<36} {:>10} {:>18}\n", "shape", "GFLOP", fmt::format("{} threads", settings.threads));
  struct Case {
    const char* what;
    int64_t tq, tk, heads, d;
  };
  const Case cases[] = {
      {"self, 4096 tokens, 10 heads x 64", 4096, 4096, 10, 64},
      {"self, 1024 tokens, 20 heads x 64", 1024, 1024, 20, 64},
      {"cross, 4096 x 77 keys, 10 heads x 64", 4096, 77, 10, 64},
      {"cross, 1024 x 77 keys, 20 heads x 64", 1024, 77, 20, 64},
      {"VAE mid-block, 16384 tokens, 1 x 512", 16384, 16384, 1, 512},
  };
  for (const Case& c : cases) {
    if (skip(c.what)) continue;
    const int64_t tq = settings.quick ? c.tq / 4 : c.tq;
    const Tensor q = randn({1, tq, c.heads * c.d}, 4), k = randn({1, c.tk, c.heads * c.d}, 5),
                 v = randn({1, c.tk, c.heads * c.d}, 6);
    AttentionOptions o;
    o.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    const double flop = 4.0 * static_cast<double>(tq) * c.tk * c.d * c.heads;
    const double pk = peak();
    set_num_threads(settings.threads);
    ArenaScope use(arena);
    const double s = time_best([&] { (void)multi_head_attention(q, k, v, c.heads, o).value(); }, 3);
    fmt::print("{:<36} {:>10.1f} {:>18}\n", c.what, flop / 1e9, cell(flop / s / 1e9, pk));
  }
}

void norm_table(Arena& arena) {
  fmt::print("\ngroup norm (32 groups) + SiLU: GB/s read and written (% of the read bandwidth measured just before)\n");
  fmt::print("{:<36} {:>10} {:>18}\n", "shape", "MB", fmt::format("{} threads", settings.threads));
  struct Case {
    int64_t c, h, w;
  };
  for (const Case& c : {Case{320, 128, 128}, Case{640, 64, 64}, Case{1280, 32, 32}, Case{512, 256, 256},
                        Case{128, settings.quick ? 256 : 1024, 1024}}) {
    const std::string what = fmt::format("{} ch, {}x{}", c.c, c.h, c.w);
    if (skip(what)) continue;
    const Tensor x = randn({1, c.c, c.h, c.w}, 7), w = randn({c.c}, 8), b = randn({c.c}, 9);
    const double bytes = 2.0 * static_cast<double>(x.nbytes());
    const double bw = read_bandwidth();
    set_num_threads(settings.threads);
    ArenaScope use(arena);
    const double s = time_best([&] { (void)group_norm(x, 32, w, b, 1e-6f, Act::Silu).value(); }, 5);
    fmt::print("{:<36} {:>10.1f} {:>18}\n", what, x.nbytes() / 1e6, cell(bytes / s / 1e9, bw));
  }
}

}  // namespace

int main(int argc, char** argv) {
  fw::apply_kernel_env();
  bool conv = true, attn = true, norm = true, vae = true, text = true;
  settings.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool picked = false;  // the first section named drops the others
  const auto only_section = [&](bool& keep) {
    if (!picked) conv = attn = norm = vae = text = false;
    picked = keep = true;
  };
  const tool_args::Args args(
      argc, argv,
      "usage: image-bench [--quick] [--threads N | --cpu] [--conv | --attention | --norm | --vae | --text]\n"
      "                   [--only TEXT] [--model-dir DIR] [--tile LATENT_PIXELS --overlap LATENT_PIXELS] [--compare]\n");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") settings.quick = true;
    else if (a == "--conv") only_section(conv);
    else if (a == "--attention") only_section(attn);
    else if (a == "--norm") only_section(norm);
    else if (a == "--vae") only_section(vae);
    else if (a == "--text") only_section(text);
    else if (a == "--threads") settings.threads = args.integer<int>(i, 1, 1024);
    else if (a == "--cpu") settings.cpu_time = true;
    else if (a == "--only") settings.only = args.value(i);
    else if (a == "--model-dir") settings.model_dir = args.value(i);
    else if (a == "--tile") settings.tile = args.integer<int64_t>(i, 1, 1 << 20);
    else if (a == "--overlap") settings.overlap = args.integer<int64_t>(i, 0, 1 << 20);
    else if (a == "--compare") settings.compare = true;
    else args.fail("unknown argument " + a);
  }
  if (settings.cpu_time) settings.threads = 1;
  fmt::print("image-bench: {} threads{}{}; fp32 FMA peak {:.1f} GFLOP/s, read bandwidth {:.1f} GB/s\n",
             settings.threads, settings.quick ? " --quick" : "", settings.cpu_time ? ", thread CPU time" : "", peak(),
             read_bandwidth());
  Arena arena;  // as a forward pass holds its activations
  if (conv) conv_table(arena);
  if (attn) attention_table(arena);
  if (norm) norm_table(arena);
  if (vae && !vae_decode()) return 1;
  if (text && !text_encoders()) return 1;
  return 0;
}
