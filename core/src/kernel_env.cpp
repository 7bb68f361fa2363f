/*
 * Takes the thread count and instruction set cap of the tensor runtime from the environment. A
 * value that does not parse, or a thread count outside 1 to 256, leaves that option at its
 * default.
 */
#include "core/kernel_env.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace fw {

tensor::RuntimeOptions kernel_options_from_env() {
  tensor::RuntimeOptions options;
  if (const char* env = std::getenv("FABLEWICK_THREADS")) {
    int n = 0;
    const char* end = env + std::strlen(env);
    if (auto [p, ec] = std::from_chars(env, end, n); ec == std::errc() && p == end && n >= 1 && n <= 256)
      options.threads = n;
  }
  if (const char* env = std::getenv("FABLEWICK_ISA"))
    if (auto cap = tensor::parse_isa_cap(env)) options.isa_cap = *cap;
  return options;
}

void apply_kernel_env() { tensor::set_runtime_options(kernel_options_from_env()); }

}  // namespace fw
