// Readings the benchmarks set their figures against.
#pragma once

namespace bench {

// f32 fused multiply-add throughput of `threads` threads on the shared pool,
// in GFLOP/s (two per multiply-add), best of a few rounds over `seconds`.
// AVX-512 when the CPU has it and the kernels' instruction-set cap allows it,
// else AVX2; 0 without either or under the scalar cap. With `cpu_time` one thread is
// timed by its own CPU time: on a machine shared with busy neighbours that
// is its speed, where wall time mostly shows the neighbours.
double fma_peak(int threads, double seconds = 0.5, bool cpu_time = false);

// CPU seconds the calling thread has used.
double thread_cpu_seconds();

// CPU seconds this process has used (user and system, every thread).
double process_cpu_seconds();

// Peak resident memory of this process so far, in bytes.
double peak_rss_bytes();

}  // namespace bench
