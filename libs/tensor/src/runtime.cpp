/*
 * Keeps the process-wide thread count and instruction-set cap in two independent atomics, written
 * and read together as one options struct, with the cap also readable alone from kern.
 */
#include "tensor/runtime.h"

#include <atomic>

#include "kernels.h"

namespace tensor {

namespace {
std::atomic<int> g_threads{0};
std::atomic<IsaCap> g_isa_cap{IsaCap::Best};
}  // namespace

void set_runtime_options(const RuntimeOptions& options) {
  // Zero and negative counts are both stored as 0, so -3 reads back as 0.
  g_threads.store(options.threads > 0 ? options.threads : 0, std::memory_order_relaxed);
  g_isa_cap.store(options.isa_cap, std::memory_order_relaxed);
}

RuntimeOptions runtime_options() {
  return {.threads = g_threads.load(std::memory_order_relaxed), .isa_cap = g_isa_cap.load(std::memory_order_relaxed)};
}

// Matching is exact and case-sensitive: "AVX2" gives nullopt.
std::optional<IsaCap> parse_isa_cap(std::string_view name) {
  if (name == "best") return IsaCap::Best;
  if (name == "avx2") return IsaCap::Avx2;
  if (name == "avx2-novnni") return IsaCap::Avx2NoVnni;
  if (name == "scalar") return IsaCap::Scalar;
  return std::nullopt;
}

namespace kern {
IsaCap runtime_isa_cap() { return g_isa_cap.load(std::memory_order_relaxed); }
}  // namespace kern

}  // namespace tensor
