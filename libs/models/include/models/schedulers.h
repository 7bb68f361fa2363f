// Samplers of the diffusion pipelines: DDIM and Euler ancestral over the
// SDXL training betas, the FLUX time schedule, and a seedable noise source.
//
//   models::Ddim ddim(models::sdxl_betas(), 30);        // SDXL base
//   Tensor x = noise.randn({1, 4, h, w});               // × ddim.init_noise_sigma()
//   for (size_t i = 0; i < ddim.timesteps().size(); ++i) {
//     Tensor in = ddim.scale_model_input(x, i);
//     Tensor eps = unet(in, ddim.timesteps()[i], ...);
//     x = TRY(ddim.step(eps, i, x)).prev_sample;
//   }
//
// Steps are addressed by their index in timesteps(), never by timestep
// value. Model outputs are noise predictions (epsilon). All tensors F32.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/tensor.h"

namespace models {

using tensor::Shape;
using tensor::Tensor;
template <class T>
using Result = base::Result<T>;

// Standard normal samples from a seeded generator; the same seed gives the
// same numbers on every machine (no library distribution in between).
class NoiseGenerator {
 public:
  explicit NoiseGenerator(uint64_t seed);
  Tensor randn(const Shape& shape);
  float next_normal();

 private:
  uint64_t next_u64();
  uint64_t s_[4];
  bool has_spare_ = false;
  float spare_ = 0;
};

// Training noise levels of the diffusion model.
struct Betas {
  int64_t train_steps = 1000;
  double beta_start = 0.00085, beta_end = 0.012;  // "scaled_linear": linear in sqrt(beta)
};
inline Betas sdxl_betas() { return {}; }
// Cumulative products of 1 − beta, as the float32 table the samplers index.
std::vector<float> alphas_cumprod(const Betas& b);

struct StepResult {
  Tensor prev_sample;
  Tensor pred_original;  // the denoised estimate x₀
};

// DDIM, deterministic (eta 0), "leading" timesteps with offset 1, the last
// step landing on the first cumulative alpha (no "alpha one"), no clipping.
class Ddim {
 public:
  Ddim(const Betas& betas, int64_t steps);
  const std::vector<int64_t>& timesteps() const { return timesteps_; }
  float init_noise_sigma() const { return 1.0f; }
  Tensor scale_model_input(const Tensor& sample, size_t step) const;
  Result<StepResult> step(const Tensor& model_output, size_t step, const Tensor& sample) const;
  // The sample diffused to the noise level of timesteps()[step].
  Result<Tensor> add_noise(const Tensor& original, const Tensor& noise, size_t step) const;

 private:
  std::vector<float> ac_;
  std::vector<int64_t> timesteps_;
  int64_t stride_ = 1;
};

// Euler ancestral, "trailing" timesteps (SDXL-Turbo).
class EulerAncestral {
 public:
  EulerAncestral(const Betas& betas, int64_t steps);
  const std::vector<int64_t>& timesteps() const { return timesteps_; }
  // One more than timesteps(), ending at 0.
  const std::vector<float>& sigmas() const { return sigmas_; }
  float init_noise_sigma() const { return init_sigma_; }
  Tensor scale_model_input(const Tensor& sample, size_t step) const;
  // Draws the step's fresh noise from `noise`.
  Result<StepResult> step(const Tensor& model_output, size_t step, const Tensor& sample, NoiseGenerator& noise) const;
  // Same with the fresh noise given (for reproducing a reference run).
  Result<StepResult> step_with_noise(const Tensor& model_output, size_t step, const Tensor& sample,
                                     const Tensor& step_noise) const;
  Result<Tensor> add_noise(const Tensor& original, const Tensor& noise, size_t step) const;

 private:
  std::vector<int64_t> timesteps_;
  std::vector<float> sigmas_;
  float init_sigma_ = 1;
};

// FLUX: steps + 1 times from 1 down to 0, shifted towards 1 for longer image
// sequences: t' = e^mu / (e^mu + 1/t − 1), with mu linear in the sequence
// length through (256, base_shift) and (4096, max_shift).
struct FluxShift {
  double base_shift = 0.5, max_shift = 1.15;
};
double flux_mu(int64_t image_seq_len, const FluxShift& shift = {});
std::vector<float> flux_schedule(int64_t steps, int64_t image_seq_len, const FluxShift& shift = {});

}  // namespace models
