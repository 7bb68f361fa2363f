// Prints, side by side: measured memory read bandwidth and FMA peak, quantized
// matrix-vector throughput (GB/s of weight bytes) and matrix-matrix GFLOP/s,
// on 1 and 2 threads; then a prompt's attention products on one thread.
//
//   tensor-bench [--quick] [--matvec | --matmul]   (one table group only)
//   FABLEWICK_ISA=avx2 tensor-bench                (the kernels of CPUs without AVX-512)
//   FABLEWICK_ISA=avx2-novnni tensor-bench         (… and without AVX-VNNI)
//
// Each cell is set against a bandwidth or FMA-peak reading taken just before
// it (on a shared machine both move within seconds).
//
// Matrix-vector runs cycle through enough weight copies to exceed the caches,
// as a decode step does (each weight is read once per token); the "x16"
// rows are the same types interleaved by 16 rows, as the chat model holds them.
#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench_common.h"
#include "core/kernel_env.h"
#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/thread_pool.h"

using namespace tensor;
using Clock = std::chrono::steady_clock;

namespace {

bool quick = false;

// Bytes a stream from memory covers: four times the last-level cache (which
// is shared and large on servers), at least 1 GiB; a quick run takes 256 MiB.
size_t stream_bytes() {
  if (quick) return size_t{256} << 20;
  return std::max<size_t>(size_t{1} << 30, 4 * static_cast<size_t>(last_level_cache_bytes()));
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Repeats fn until min_time has passed; returns seconds per call (best of 3 rounds).
template <class F>
double time_it(F&& fn, double min_time) {
  fn();  // warm up
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    int n = 0;
    const auto t0 = Clock::now();
    do {
      fn();
      ++n;
    } while (seconds_since(t0) < min_time / 3);
    best = std::min(best, seconds_since(t0) / n);
  }
  return best;
}

__attribute__((target("avx512f"))) float read_sum(const float* p, size_t n, int64_t ahead_bytes) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 64 <= n; i += 64) {
    // Prefetched into L2 as the matrix-vector kernels do.
    const char* ahead = reinterpret_cast<const char*>(p + i) + ahead_bytes;
    for (int l = 0; l < 4; ++l) _mm_prefetch(ahead + 64 * l, _MM_HINT_T1);
    a0 = _mm512_add_ps(a0, _mm512_load_ps(p + i));
    a1 = _mm512_add_ps(a1, _mm512_load_ps(p + i + 16));
    a2 = _mm512_add_ps(a2, _mm512_load_ps(p + i + 32));
    a3 = _mm512_add_ps(a3, _mm512_load_ps(p + i + 48));
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
}

// The read buffer is kept: each table cell takes its own reading just before
// it runs, since on a shared machine the bandwidth moves within seconds. The
// reading is the fastest of three prefetch distances: the reference is the
// best plain read, not one the kernels can beat.
double read_bandwidth(int threads, double seconds) {
  set_num_threads(threads);
  static const Tensor buf = Tensor::full({static_cast<int64_t>(stream_bytes() / 4)}, 1.0f);
  const size_t n = static_cast<size_t>(buf.numel());
  const float* p = buf.data<float>();
  std::atomic<float> sink{0};
  double best = 1e30;
  for (const int64_t ahead : {1024, 2048, 4096}) {
    best = std::min(best, time_it(
                              [&] {
                                parallel_for(static_cast<int64_t>(n / 4096), 64, [&](int64_t b, int64_t e) {
                                  sink = sink + read_sum(p + b * 4096, static_cast<size_t>(e - b) * 4096, ahead);
                                });
                              },
                              seconds / 3));
  }
  return static_cast<double>(n) * 4 / best / 1e9;
}

Tensor random_matrix(int64_t rows, int64_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(static_cast<size_t>(rows * cols));
  for (auto& x : v) x = d(rng);
  return Tensor::from_f32(v, {rows, cols});
}

// Random codes with small block scales for the K-quant types we cannot quantize to.
Tensor weights(DType t, int64_t rows, int64_t cols, uint32_t seed) {
  if (can_quantize_to(t)) return random_matrix(rows, cols, seed).to(t).value();
  Tensor w = Tensor::zeros({rows, cols}, t);
  std::mt19937 rng(seed);
  auto* p = reinterpret_cast<uint8_t*>(w.raw_mut());
  for (size_t i = 0; i < w.nbytes(); ++i) p[i] = static_cast<uint8_t>(rng());
  // Offsets of the f16 block scales.
  std::vector<size_t> scales;
  switch (t) {
    case DType::Q2_K: scales = {80, 82}; break;
    case DType::Q3_K: scales = {108}; break;
    case DType::Q6_K: scales = {208}; break;
    default: scales = {0, 2}; break;  // Q4_K, Q5_K: d, dmin
  }
  const uint16_t h = f32_to_f16(0.01f);
  for (size_t b = 0; b < w.nbytes() / type_size(t); ++b)
    for (size_t at : scales) std::memcpy(p + b * type_size(t) + at, &h, 2);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  fw::apply_kernel_env();
  bool matvec = true, matmul = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--matvec") == 0) matmul = false;
    else if (std::strcmp(argv[i], "--matmul") == 0) matvec = false;
    else {
      fmt::print(stderr, "usage: tensor-bench [--quick] [--matvec | --matmul]\n");
      return 2;
    }
  }
  const int hw = std::max(1u, std::thread::hardware_concurrency());
  const std::vector<int> thread_counts = hw >= 2 ? std::vector<int>{1, 2} : std::vector<int>{1};

  fmt::print("tensor-bench ({} hardware threads){}\n\n", hw, quick ? " --quick" : "");
  std::vector<double> bw(3), peak(3);
  for (int t : thread_counts) {
    bw[t] = read_bandwidth(t, quick ? 0.3 : 1.0);
    peak[t] = bench::fma_peak(t);
    fmt::print("threads {}: memory read {:6.1f} GB/s   fp32 FMA peak {:6.1f} GFLOP/s\n", t, bw[t], peak[t]);
  }

  if (matvec) {
    fmt::print("\nmatrix-vector x·Wᵀ (GB/s of weight bytes, % of the read bandwidth measured just before);\n"
               "x16: interleaved by 16 rows (interleave_rows), the layout models decode with; plain: rows as stored\n");
    fmt::print("{:<6} {:>12} {:>10} {:>20} {:>20}\n", "type", "shape", "MB", "1 thread", "2 threads");
    const DType types[] = {DType::Q4_0, DType::Q8_0, DType::Q4_K, DType::Q6_K};
    const std::pair<int64_t, int64_t> shapes[] = {{4096, 4096}, {14336, 4096}};
    for (DType t : types) {
      for (auto [n, k] : shapes) {
        // Enough distinct copies to exceed the last-level cache.
        const Tensor w0 = weights(t, n, k, 1);
        const size_t bytes = w0.nbytes();
        const int copies = static_cast<int>(std::max<size_t>(2, stream_bytes() / bytes));
        std::vector<Tensor> ws{w0};
        for (int c = 1; c < copies; ++c) ws.push_back(w0.clone());
        const Tensor x = random_matrix(1, k, 2);
        std::string cells;
        for (int th : thread_counts) {
          set_num_threads(th);
          size_t next = 0;
          const double b = read_bandwidth(th, 0.3);
          const double s = time_it([&] { (void)linear(x, ws[next++ % ws.size()]).value(); }, quick ? 0.3 : 1.0);
          const double gbs = static_cast<double>(bytes) / s / 1e9;
          cells += fmt::format(" {:>10.1f} ({:>4.0f} %)", gbs, 100 * gbs / b);
        }
        fmt::print("{:<6} {:>12} {:>10.1f}{}\n", name(t), fmt::format("{}x{}", n, k), bytes / 1e6, cells);
      }
    }

    // The types the chat model interleaves by 16 rows for decoding, so held.
    for (DType t : {DType::Q4_0, DType::Q8_0, DType::Q4_K, DType::Q6_K})
    for (auto [n, k] : shapes) {
      const Tensor w0 = weights(t, n, k, 1);
      const size_t rb = row_bytes(t, k);
      const WeightRef ref{t, w0.raw(), n, k, rb};
      const InterleavedWeight first = interleave_rows(ref);
      if (first.empty()) break;  // not on this CPU
      const int copies = static_cast<int>(std::max<size_t>(2, stream_bytes() / first.size));
      std::vector<InterleavedWeight> ws;
      for (int c = 0; c < copies; ++c) ws.push_back(interleave_rows(ref));
      const Tensor x = random_matrix(1, k, 2);
      std::vector<float> y(static_cast<size_t>(n));
      std::string cells;
      for (int th : thread_counts) {
        set_num_threads(th);
        size_t next = 0;
        const double b = read_bandwidth(th, 0.3);
        const double s = time_it(
            [&] {
              WeightRef r = ref;
              r.interleaved = ws[next++ % ws.size()].data();
              const LinearTarget t{r, y.data(), n};
              (void)linear_into(x.data<float>(), 1, k, std::span(&t, 1));
            },
            quick ? 0.3 : 1.0);
        const double gbs = static_cast<double>(first.size) / s / 1e9;
        cells += fmt::format(" {:>10.1f} ({:>4.0f} %)", gbs, 100 * gbs / b);
      }
      fmt::print("{:<6} {:>12} {:>10.1f}{}\n", fmt::format("{}x16", name(t)), fmt::format("{}x{}", n, k),
                 first.size / 1e6, cells);
    }

    // On a shared machine wall time mostly measures the neighbours; the CPU
    // time of one thread on cache-resident weights shows the kernels' own speed.
    fmt::print("\nkernel speed, 1 thread, weights in cache, by thread CPU time (GB/s of weight bytes)\n");
    fmt::print("{:<6} {:>10} {:>10}\n", "type", "row-major", "x16");
    set_num_threads(1);
    const Tensor x = random_matrix(1, 4096, 6);
    std::vector<float> y(256);
    for (DType t : {DType::Q4_0, DType::Q4_1, DType::Q5_0, DType::Q5_1, DType::Q8_0, DType::Q2_K, DType::Q3_K,
                    DType::Q4_K, DType::Q5_K, DType::Q6_K, DType::F16}) {
      const Tensor w = weights(t, 256, 4096, 5);
      WeightRef ref{t, w.raw(), 256, 4096, row_bytes(t, 4096)};
      const InterleavedWeight packed = interleave_rows(ref);
      auto speed = [&](const WeightRef& r, size_t bytes) {
        const LinearTarget target{r, y.data(), 256};
        double best = 1e30;
        for (int trial = 0; trial < 7; ++trial) {
          const double t0 = thread_cpu_seconds();
          for (int i = 0; i < 100; ++i) (void)linear_into(x.data<float>(), 1, 4096, std::span(&target, 1));
          best = std::min(best, (thread_cpu_seconds() - t0) / 100);
        }
        return fmt::format("{:10.1f}", static_cast<double>(bytes) / best / 1e9);
      };
      WeightRef inter = ref;
      inter.interleaved = packed.data();
      fmt::print("{:<6} {} {}\n", name(t), speed(ref, w.nbytes()),
                 packed.empty() ? fmt::format("{:>10}", "-") : speed(inter, packed.size));
    }
  }

  if (matmul) {
    fmt::print("\nmatrix-matrix x (M×4096) · Wᵀ (4096×4096): GFLOP/s (% of the FMA peak measured just before),\n"
               "medians of three\n");
    fmt::print("{:<7} {:>6} {:>22} {:>22}\n", "W", "M", "1 thread", "2 threads");
    const int64_t K = 4096, N = 4096;
    std::vector<int64_t> ms = quick ? std::vector<int64_t>{64, 256} : std::vector<int64_t>{64, 256, 1024, 4096};
    // Each type row-major as given, then interleaved by 16 rows as loaded
    // models hold their weights: fp32 ones are then read in place and the
    // others expanded without a transpose.
    std::vector<std::pair<DType, bool>> rows;
    for (DType t : {DType::F32, DType::F16, DType::Q4_0, DType::Q8_0, DType::Q4_K})
      for (bool x16 : {false, true}) rows.emplace_back(t, x16);
    for (auto [t, x16] : rows) {
      const Tensor w = weights(t, N, K, 3);
      WeightRef ref{t, w.raw(), N, K, row_bytes(t, K)};
      const InterleavedWeight packed = x16 ? interleave_rows(ref) : InterleavedWeight{};
      if (x16 && packed.empty()) continue;  // not on this CPU
      ref.interleaved = packed.data();
      for (int64_t m : ms) {
        const Tensor x = random_matrix(m, K, 4);
        std::vector<float> y(static_cast<size_t>(m * N));
        const LinearTarget target{ref, y.data(), N};
        std::string cells;
        for (int th : thread_counts) {
          // The peak moves by ±30 % within seconds here: three product
          // timings, each right after its own peak reading; the medians.
          std::vector<double> gfs, shares;
          for (int round = 0; round < 3; ++round) {
            const double pk = bench::fma_peak(th, 0.15);
            set_num_threads(th);
            const double s = time_it([&] { (void)linear_into(x.data<float>(), m, K, std::span(&target, 1)); },
                                     m >= 1024 ? 0.6 : 0.25);
            gfs.push_back(2.0 * static_cast<double>(m) * N * K / s / 1e9);
            shares.push_back(gfs.back() / pk);
          }
          std::sort(gfs.begin(), gfs.end());
          std::sort(shares.begin(), shares.end());
          cells += fmt::format(" {:>12.1f} ({:>4.0f} %)", gfs[1], 100 * shares[1]);
        }
        fmt::print("{:<7} {:>6}{}\n", x16 ? fmt::format("{}x16", name(t)) : std::string(name(t)), m, cells);
      }
    }
  }
  if (matmul) {
    // A prompt's attention per head and block of 64 query rows: scores
    // q·kᵀ against the cached keys (B given as n×k), then scores·V (k×n).
    fmt::print("\nattention products, 64 query rows, one thread (as inside a pool task): GFLOP/s (% of the FMA peak)\n");
    fmt::print("{:<6} {:>6} {:>22} {:>22}\n", "head", "keys", "q·kᵀ", "scores·V");
    set_num_threads(1);
    for (int64_t hd : {64, 128})
      for (int64_t keys : quick ? std::vector<int64_t>{2048} : std::vector<int64_t>{512, 2048}) {
        const int64_t m = 64;
        const Tensor q = random_matrix(m, hd, 5), kc = random_matrix(keys, hd, 6), vc = random_matrix(keys, hd, 7);
        std::vector<float> scores(static_cast<size_t>(m * keys)), out(static_cast<size_t>(m * hd));
        const double pk = bench::fma_peak(1, 0.15);
        const double t_qk = time_it([&] { gemm_f32(m, keys, hd, q.data<float>(), hd, kc.data<float>(), 1, hd, scores.data(), keys); }, 0.25);
        const double t_sv = time_it([&] { gemm_f32(m, hd, keys, scores.data(), keys, vc.data<float>(), hd, 1, out.data(), hd); }, 0.25);
        const double flop = 2.0 * static_cast<double>(m * keys * hd) / 1e9;
        fmt::print("{:<6} {:>6} {:>12.1f} ({:>4.0f} %) {:>12.1f} ({:>4.0f} %)\n", hd, keys, flop / t_qk, 100 * flop / t_qk / pk,
                   flop / t_sv, 100 * flop / t_sv / pk);
      }
  }
  set_num_threads(hw);
  return 0;
}
