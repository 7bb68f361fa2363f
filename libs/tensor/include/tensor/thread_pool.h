// One process-wide pool of worker threads, created on first use and kept.
//
//   parallel_for(rows, 16, [&](int64_t begin, int64_t end) { ... });
//
// The calling thread takes part in the work. A parallel_for issued from inside
// a worker, or while another thread is using the pool, runs on the calling
// thread alone, so nested and concurrent callers never deadlock or oversubscribe.
#pragma once

#include <cstdint>
#include <utility>

namespace tensor {

// Threads the kernels use (the caller plus workers). Defaults to the number
// of hardware threads, or RuntimeOptions::threads when that is set.
int num_threads();
// Lowers or raises the count, up to the pool's size; for benchmarks and tests.
void set_num_threads(int n);
// Bytes of the largest cache level (0 when the system does not say): reads
// that must come from memory, as in benchmarks, need buffers well past it.
int64_t last_level_cache_bytes();

namespace detail {
using RangeFn = void (*)(void* ctx, int64_t begin, int64_t end);
void parallel_for_impl(int64_t n, int64_t min_chunk, RangeFn fn, void* ctx);
void parallel_chunks_impl(int64_t n, int64_t chunk, RangeFn fn, void* ctx);
template <class F>
void* context(F& fn) {
  return const_cast<void*>(static_cast<const void*>(&fn));
}
template <class F>
void call(void* ctx, int64_t b, int64_t e) {
  (*static_cast<F*>(ctx))(b, e);
}
}  // namespace detail

// Calls fn(begin, end) on disjoint chunks covering [0, n), each at least
// min_chunk long (except the last), and returns when all have run.
template <class F>
void parallel_for(int64_t n, int64_t min_chunk, F&& fn) {
  detail::parallel_for_impl(n, min_chunk, &detail::call<std::remove_reference_t<F>>, detail::context(fn));
}

// Like parallel_for, but in chunks of exactly `chunk` (the last may be
// shorter), however many there are: for streams whose grab size matters,
// such as weights read once, where large grabs leave one thread idle at the end.
template <class F>
void parallel_chunks(int64_t n, int64_t chunk, F&& fn) {
  detail::parallel_chunks_impl(n, chunk, &detail::call<std::remove_reference_t<F>>, detail::context(fn));
}

}  // namespace tensor
