// The row kernels of rows_body.inc at each instruction-set level.
#include <cmath>

#include "kernels.h"
#include "simd.h"

#pragma GCC diagnostic ignored "-Wuninitialized"

namespace tensor::kern {

namespace v512 {
// KERNEL is the function attribute for the level being built. Because the include sits inside
// v512, names such as V and kLanes resolve to the 16-lane ones from simd.h. It has to be undefined
// before the next block gives it another value.
#define KERNEL TENSOR_AVX512
#include "rows_body.inc"
#undef KERNEL
}  // namespace v512

namespace v256 {
#define KERNEL TENSOR_AVX2
#include "rows_body.inc"
#undef KERNEL
}  // namespace v256

namespace v1 {
#define KERNEL
#include "rows_body.inc"
#undef KERNEL
}  // namespace v1

// Every branch returns, so the macro is a wrapper's whole body and serves kernels with or without
// a result. The level is chosen once per call, not per element. An isa other than the two named
// cases runs the one-lane build. CPU support is not checked here, so the caller must pass a level
// the machine can execute.
#define TENSOR_DISPATCH(isa, fn, ...)                                   \
  switch (isa) {                                                        \
    case Isa::Avx512: return v512::fn(__VA_ARGS__);                     \
    case Isa::Avx2: return v256::fn(__VA_ARGS__);                       \
    default: return v1::fn(__VA_ARGS__);                                \
  }

// Wrapper and kernel share a name; the namespace qualifier added by the macro keeps this from
// calling itself.
void act_row(Act act, const float* x, float* y, int64_t n, Isa isa) { TENSOR_DISPATCH(isa, act_row, act, x, y, n) }
void bias_act_row(Act act, const float* x, const float* b, int64_t sb, float* y, int64_t n, Isa isa) {
  TENSOR_DISPATCH(isa, bias_act_row, act, x, b, sb, y, n)
}
void gated_row(Act act, const float* g, const float* u, float* y, int64_t n, Isa isa) {
  TENSOR_DISPATCH(isa, gated_row, act, g, u, y, n)
}
void affine_act_row(Act act, const float* x, float scale, float shift, float* y, int64_t n, Isa isa) {
  TENSOR_DISPATCH(isa, affine_act_row, act, x, scale, shift, y, n)
}
void binary_row(Bin op, const float* a, int64_t sa, const float* b, int64_t sb, float* y, int64_t n, Isa isa) {
  TENSOR_DISPATCH(isa, binary_row, op, a, sa, b, sb, y, n)
}
void modulate_row(const float* x, const float* shift, int64_t s_shift, const float* scale, int64_t s_scale, float* y,
                  int64_t n, Isa isa) {
  TENSOR_DISPATCH(isa, modulate_row, x, shift, s_shift, scale, s_scale, y, n)
}
void map_row(Map op, float k, const float* x, float* y, int64_t n, Isa isa) {
  TENSOR_DISPATCH(isa, map_row, op, k, x, y, n)
}
void shifted_sums(const float* x, int64_t n, float shift, double* s1, double* s2, Isa isa) {
  TENSOR_DISPATCH(isa, shifted_sums, x, n, shift, s1, s2)
}
void normalize_row(const float* x, float mean, float inv, const float* w, const float* b, float* y, int64_t n,
                   Isa isa) {
  TENSOR_DISPATCH(isa, normalize_row, x, mean, inv, w, b, y, n)
}
float row_max(const float* x, int64_t n, Isa isa) { TENSOR_DISPATCH(isa, row_max, x, n) }

}  // namespace tensor::kern
