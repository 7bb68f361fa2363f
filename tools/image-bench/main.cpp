// The image networks' ops at their real shapes: convolutions at SDXL's
// widths and the VAE decoder's, attention at 4096 and 1024 tokens (self and
// over 77 text keys), group norm; GFLOP/s against the fp32 FMA peak (GB/s
// against the read bandwidth for group norm), each measured just before its
// cell (on a shared machine both move within seconds).
//
//   image-bench [--quick] [--threads N | --cpu] [--conv | --attention | --norm] [--only TEXT]
//   FABLEWICK_ISA=avx2 image-bench   (the kernels of CPUs without AVX-512)
//
// --cpu runs one thread and times it by its own CPU time, peak included:
// on a machine shared with busy neighbours that shows the kernels' speed
// where wall time mostly shows the neighbours.
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "tensor/arena.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"
#include "tool_args.h"

using namespace tensor;
using Clock = std::chrono::steady_clock;

namespace {

bool quick = false;
bool cpu_time = false;
std::string only;  // run only the rows whose name contains this

bool skip(const std::string& row) { return !only.empty() && row.find(only) == std::string::npos; }

double now() {
  if (cpu_time) {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Seconds per call: the best of `rounds` timed calls after one warm-up
// (more of them when timing CPU time: the best is then the kernels' own).
template <class F>
double time_best(F&& fn, int rounds) {
  if (cpu_time) rounds *= 3;
  fn();
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = now();
    fn();
    best = std::min(best, now() - t0);
  }
  return best;
}

// Twelve independent FMA chains per thread, kept in registers.
__attribute__((target("avx512f"))) float fma_loop512(int64_t iters) {
  __m512 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm512_set1_ps(static_cast<float>(i));
  const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
  for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm512_fmadd_ps(a[i], x, y);
  }
  __m512 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm512_add_ps(s, a[i]);
  return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"))) float fma_loop256(int64_t iters) {
  __m256 a[12];
  for (int i = 0; i < 12; ++i) a[i] = _mm256_set1_ps(static_cast<float>(i));
  const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
  for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 12
    for (int i = 0; i < 12; ++i) a[i] = _mm256_fmadd_ps(a[i], x, y);
  }
  __m256 s = a[0];
  for (int i = 1; i < 12; ++i) s = _mm256_add_ps(s, a[i]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  return lanes[0];
}

bool avx512() {
  const char* cap = std::getenv("FABLEWICK_ISA");
  return __builtin_cpu_supports("avx512f") && (cap == nullptr || std::strncmp(cap, "avx2", 4) != 0);
}

// GFLOP/s of the widest FMA the kernels use, on `threads` threads.
double fma_peak(int threads) {
  set_num_threads(threads);
  const int64_t iters = 1'000'000;
  const int lanes = avx512() ? 16 : 8;
  std::atomic<float> sink{0};
  const double t = time_best(
      [&] {
        parallel_for(threads, 1, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) sink = sink + (avx512() ? fma_loop512(iters) : fma_loop256(iters));
        });
      },
      5);
  return static_cast<double>(threads) * iters * 12 * lanes * 2 / t / 1e9;
}

double read_bandwidth(int threads) {
  set_num_threads(threads);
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

void conv_table(int threads, Arena& arena) {
  fmt::print("\nconv2d 3x3, padding 1, stride 1, f16 weights: GFLOP/s (% of the FMA peak measured just before)\n");
  fmt::print("{:<34} {:>10} {:>18}\n", "shape", "GFLOP", fmt::format("{} threads", threads));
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
  if (quick)  // a quarter of the rows: the same widths, a quarter of the work
    for (Case& c : cases) c.h = std::max<int64_t>(8, c.h / 4);
  for (const Case& c : cases) {
    if (skip(c.what)) continue;
    const Tensor x = randn({1, c.c, c.h, c.w}, 1);
    const Conv2dWeight w = prepare_conv2d(randn({c.o, c.c, 3, 3}, 2).to(DType::F16).value(), randn({c.o}, 3)).value();
    Conv2dOptions o;
    o.padding = 1, o.upsample = c.upsample;
    const double flop = 2.0 * static_cast<double>(c.o) * c.c * 9 * (c.h * c.upsample) * (c.w * c.upsample);
    const double peak = fma_peak(threads);
    set_num_threads(threads);
    ArenaScope use(arena);
    const double s = time_best([&] { (void)conv2d(x, w, o).value(); }, flop > 1e11 ? 1 : 3);
    fmt::print("{:<34} {:>10.1f} {:>18}\n", c.what, flop / 1e9, cell(flop / s / 1e9, peak));
  }
}

void attention_table(int threads, Arena& arena) {
  fmt::print("\nattention, head size 64, heads packed in rows (B, T, H·64): GFLOP/s (% of the FMA peak)\n");
  fmt::print("{:<34} {:>10} {:>18}\n", "shape", "GFLOP", fmt::format("{} threads", threads));
  struct Case {
    const char* what;
    int64_t tq, tk, heads;
  };
  std::vector<Case> cases = {
      {"self, 4096 tokens, 10 heads", 4096, 4096, 10},
      {"self, 1024 tokens, 20 heads", 1024, 1024, 20},
      {"cross, 4096 x 77 keys, 10 heads", 4096, 77, 10},
      {"cross, 1024 x 77 keys, 20 heads", 1024, 77, 20},
      {"VAE mid-block, 16384 tokens, 1 x 512", 16384, 16384, 1},
  };
  for (const Case& c : cases) {
    if (skip(c.what)) continue;
    const int64_t d = c.what[0] == 'V' ? 512 : 64;
    const int64_t tq = quick ? c.tq / 4 : c.tq;
    const Tensor q = randn({1, tq, c.heads * d}, 4), k = randn({1, c.tk, c.heads * d}, 5), v = randn({1, c.tk, c.heads * d}, 6);
    AttentionOptions o;
    o.scale = 1.0f / std::sqrt(static_cast<float>(d));
    const double flop = 4.0 * static_cast<double>(tq) * c.tk * d * c.heads;
    const double peak = fma_peak(threads);
    set_num_threads(threads);
    ArenaScope use(arena);
    const double s = time_best([&] { (void)multi_head_attention(q, k, v, c.heads, o).value(); }, 3);
    fmt::print("{:<34} {:>10.1f} {:>18}\n", c.what, flop / 1e9, cell(flop / s / 1e9, peak));
  }
}

void norm_table(int threads, Arena& arena) {
  fmt::print("\ngroup norm (32 groups) + SiLU: GB/s read and written (% of the read bandwidth measured just before)\n");
  fmt::print("{:<34} {:>10} {:>18}\n", "shape", "MB", fmt::format("{} threads", threads));
  struct Case {
    int64_t c, h, w;
  };
  for (const Case& c : {Case{320, 128, 128}, Case{640, 64, 64}, Case{1280, 32, 32}, Case{512, 256, 256},
                        Case{128, quick ? 256 : 1024, 1024}}) {
    if (skip(fmt::format("{} ch, {}x{}", c.c, c.h, c.w))) continue;
    const Tensor x = randn({1, c.c, c.h, c.w}, 7), w = randn({c.c}, 8), b = randn({c.c}, 9);
    const double bytes = 2.0 * static_cast<double>(x.nbytes());
    const double bw = read_bandwidth(threads);
    set_num_threads(threads);
    ArenaScope use(arena);
    const double s = time_best([&] { (void)group_norm(x, 32, w, b, 1e-6f, Act::Silu).value(); }, 5);
    fmt::print("{:<34} {:>10.1f} {:>18}\n", fmt::format("{} ch, {}x{}", c.c, c.h, c.w), x.nbytes() / 1e6,
               cell(bytes / s / 1e9, bw));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool conv = true, attn = true, norm = true;
  int threads = std::max(1u, std::thread::hardware_concurrency());
  const tool_args::Args args(
      argc, argv, "usage: image-bench [--quick] [--threads N | --cpu] [--conv | --attention | --norm] [--only TEXT]\n");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") quick = true;
    else if (a == "--conv") attn = norm = false;
    else if (a == "--attention") conv = norm = false;
    else if (a == "--norm") conv = attn = false;
    else if (a == "--threads") threads = args.integer<int>(i, 1, 1024);
    else if (a == "--cpu") cpu_time = true;
    else if (a == "--only") only = args.value(i);
    else args.fail("unknown argument " + a);
  }
  if (cpu_time) threads = 1;
  fmt::print("image-bench: {} threads{}{}; fp32 FMA peak {:.1f} GFLOP/s, read bandwidth {:.1f} GB/s\n", threads,
             quick ? " --quick" : "", cpu_time ? ", thread CPU time" : "", fma_peak(threads), read_bandwidth(threads));
  Arena arena;  // as a forward pass holds its activations
  if (conv) conv_table(threads, arena);
  if (attn) attention_table(threads, arena);
  if (norm) norm_table(threads, arena);
  return 0;
}
