// Readings the benchmarks set their figures against.
#pragma once

namespace bench {

// f32 fused multiply-add throughput of `threads` threads on the shared pool,
// in GFLOP/s (two per multiply-add), best of a few rounds over `seconds`.
// AVX-512 when the CPU has it, else AVX2; 0 without either.
double fma_peak(int threads, double seconds = 0.5);

// CPU seconds this process has used (user and system, every thread).
double process_cpu_seconds();

// Peak resident memory of this process so far, in bytes.
double peak_rss_bytes();

}  // namespace bench
