#include "bench_common.h"

#include <immintrin.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tensor/runtime.h"
#include "tensor/thread_pool.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Twelve independent FMA chains (more than latency × throughput), written out
// so they stay in registers; V is the vector type, set/fma its intrinsics.
#define FMA_CHAINS(V, set, fma, reduce)                                                                         \
  V a0 = set(0), a1 = set(1), a2 = set(2), a3 = set(3), a4 = set(4), a5 = set(5), a6 = set(6), a7 = set(7),  \
    a8 = set(8), a9 = set(9), a10 = set(10), a11 = set(11);                                                   \
  const V x = set(0.999999f), y = set(1e-7f);                                                                 \
  for (int64_t it = 0; it < iters; ++it) {                                                                    \
    a0 = fma(a0, x, y), a1 = fma(a1, x, y), a2 = fma(a2, x, y), a3 = fma(a3, x, y), a4 = fma(a4, x, y);       \
    a5 = fma(a5, x, y), a6 = fma(a6, x, y), a7 = fma(a7, x, y), a8 = fma(a8, x, y), a9 = fma(a9, x, y);       \
    a10 = fma(a10, x, y), a11 = fma(a11, x, y);                                                               \
  }                                                                                                           \
  return reduce(fma(a0, a1, fma(a2, a3, fma(a4, a5, fma(a6, a7, fma(a8, a9, fma(a10, a11, y)))))));

__attribute__((target("avx512f"))) float run512(int64_t iters) {
  FMA_CHAINS(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_reduce_add_ps)
}
__attribute__((target("avx2,fma"))) float reduce256(__m256 v) { return _mm256_cvtss_f32(v); }
__attribute__((target("avx2,fma"))) float run256(int64_t iters) {
  FMA_CHAINS(__m256, _mm256_set1_ps, _mm256_fmadd_ps, reduce256)
}
#undef FMA_CHAINS

}  // namespace

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double fma_peak(int threads, double seconds, bool cpu_time) {
  // The peak of the instructions the kernels may use (the program set the cap).
  const tensor::IsaCap cap = tensor::runtime_options().isa_cap;
  if (cap == tensor::IsaCap::Scalar) return 0;
  const bool avx512 = __builtin_cpu_supports("avx512f") && cap == tensor::IsaCap::Best;
  if (!avx512 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) return 0;
  const int lanes = avx512 ? 16 : 8;
  const int before = tensor::num_threads();
  tensor::set_num_threads(threads);
  const int64_t iters = 1'000'000;
  std::vector<float> sink(static_cast<size_t>(threads));
  double best = 1e30;
  const auto start = Clock::now();
  if (cpu_time) threads = 1;
  do {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    tensor::parallel_for(threads, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) sink[static_cast<size_t>(i)] = avx512 ? run512(iters) : run256(iters);
    });
    best = std::min(best, cpu_time ? thread_cpu_seconds() - c0 : std::chrono::duration<double>(Clock::now() - t0).count());
  } while (std::chrono::duration<double>(Clock::now() - start).count() < seconds);
  tensor::set_num_threads(before);
  return static_cast<double>(threads) * iters * 12 * lanes * 2 / best / 1e9;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;
}

}  // namespace bench
