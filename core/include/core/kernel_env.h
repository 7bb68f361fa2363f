// The model kernels' runtime options from the environment, for every program
// that runs models (the application, its render worker and the tools):
//   FABLEWICK_THREADS  threads the kernels use, 1 to 256 (default: one per hardware thread)
//   FABLEWICK_ISA      avx2, avx2-novnni or scalar: run the kernels of smaller CPUs
// Values out of range or unknown are ignored, as if unset.
#pragma once

#include "tensor/runtime.h"

namespace fw {

tensor::RuntimeOptions kernel_options_from_env();
// Sets them; call first thing in main, before any kernel runs.
void apply_kernel_env();

}  // namespace fw
