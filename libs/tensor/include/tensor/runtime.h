// How the kernels run in this process: how many threads, and the widest
// instruction set they may use. The library reads no environment; the program
// decides and sets these once, before the first kernel runs.
//
//   tensor::set_runtime_options({.threads = 4, .isa_cap = tensor::IsaCap::Avx2});
#pragma once

#include <optional>
#include <string_view>

namespace tensor {

// The widest kernels allowed. A lower cap runs the kernels of smaller CPUs on
// a bigger one, to measure or test what those machines get.
enum class IsaCap {
  Best,        // whatever the CPU has
  Avx2,        // no AVX-512
  Avx2NoVnni,  // no AVX-512 and no AVX-VNNI (maddubs pairs in place of VNNI sums)
  Scalar,      // no SIMD kernels
};

struct RuntimeOptions {
  int threads = 0;  // the caller plus workers; 0 = one per hardware thread
  IsaCap isa_cap = IsaCap::Best;
};

// Takes effect for kernels picked afterwards; the thread count is fixed when
// the pool starts (the first parallel kernel), so set it before any work.
void set_runtime_options(const RuntimeOptions& options);
RuntimeOptions runtime_options();

// "avx2", "avx2-novnni" or "scalar" ("best" for no cap); nothing for other text.
std::optional<IsaCap> parse_isa_cap(std::string_view name);

}  // namespace tensor
