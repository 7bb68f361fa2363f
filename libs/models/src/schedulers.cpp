/*
 * Supplies the numeric side of diffusion sampling: reproducible noise, noise level tables and the
 * update that takes a sample from one level to the next. The DDIM and Euler ancestral samplers
 * both build their tables from the same cumulative products at construction, and their step
 * methods then only read them, addressed by step index and not by timestep. The Euler sampler also
 * needs fresh noise at each step, drawn from a generator whose state the caller keeps. The FLUX
 * functions are independent of these tables and just compute a shifted list of times.
 */
#include "models/schedulers.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace models {
namespace {

Result<void> same_shape(const Tensor& a, const Tensor& b, const char* what) {
  if (a.shape() != b.shape())
    return base::Error(fmt::format("{}: shapes {} and {} differ", what, tensor::shape_str(a.shape()),
                                   tensor::shape_str(b.shape())));
  return {};
}

// out[i] = f(a[i], b[i]) over packed F32 copies.
template <class F>
Tensor zip(const Tensor& a0, const Tensor& b0, F&& f) {
  // The loop below walks both buffers with one index, so they must be packed floats. Shapes are
  // not compared here: callers run same_shape first or pass the same tensor twice.
  const Tensor a = a0.dtype() == tensor::DType::F32 ? a0.contiguous() : *a0.to(tensor::DType::F32);
  const Tensor b = b0.dtype() == tensor::DType::F32 ? b0.contiguous() : *b0.to(tensor::DType::F32);
  Tensor out = Tensor::zeros(a.shape());
  const float* pa = a.data<float>();
  const float* pb = b.data<float>();
  float* po = out.data_mut<float>();
  for (int64_t i = 0, n = a.numel(); i < n; ++i) po[i] = f(pa[i], pb[i]);
  return out;
}

Result<void> check_step(size_t step, size_t n) {
  if (step >= n) return base::Error(fmt::format("step {} is out of range for {} timesteps", step, n));
  return {};
}

uint64_t splitmix64(uint64_t& x) {
  // x is advanced through the reference, so consecutive calls on one seed return different words.
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

// noise: xoshiro256** with Box–Muller pairs

NoiseGenerator::NoiseGenerator(uint64_t seed) {
  for (uint64_t& s : s_) s = splitmix64(seed);
}

uint64_t NoiseGenerator::next_u64() {
  // The result comes from the state before it is advanced. The xor steps below depend on each
  // other's updates, so reordering them would change the whole noise sequence.
  const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0], s_[3] ^= s_[1], s_[1] ^= s_[2], s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

float NoiseGenerator::next_normal() {
  // Each pair of uniforms yields two normals; the second is kept for the next call. The spare
  // outlives a randn call, so an odd-sized tensor affects the first value of the next one.
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // u1 in (0, 1] so the logarithm is finite.
  const double u1 = (static_cast<double>(next_u64() >> 11) + 1.0) * 0x1.0p-53;
  // The top 53 bits fill a double's precision exactly, giving values in [0, 1).
  const double u2 = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  const double r = std::sqrt(-2.0 * std::log(u1)), a = 2.0 * M_PI * u2;
  spare_ = static_cast<float>(r * std::sin(a));
  has_spare_ = true;
  return static_cast<float>(r * std::cos(a));
}

Tensor NoiseGenerator::randn(const Shape& shape) {
  Tensor t = Tensor::zeros(shape);
  float* p = t.data_mut<float>();
  for (int64_t i = 0, n = t.numel(); i < n; ++i) p[i] = next_normal();
  return t;
}

// betas

std::vector<float> alphas_cumprod(const Betas& b) {
  // sqrt(beta) spaced in float32 from both ends towards the middle, squared
  // in float32; the running product kept in double and rounded per entry:
  // the reference tables are made this way.
  const int64_t n = b.train_steps;
  const float lo = static_cast<float>(std::sqrt(b.beta_start)), hi = static_cast<float>(std::sqrt(b.beta_end));
  const float step = n > 1 ? (hi - lo) / static_cast<float>(n - 1) : 0.0f;
  std::vector<float> ac(static_cast<size_t>(n));
  double prod = 1.0;
  for (int64_t i = 0; i < n; ++i) {
    // Counting from the nearer end makes the first root exactly lo and, for n above 1, the last
    // exactly hi: with n = 1000, entries 0 to 499 count up from lo and 500 to 999 count down from
    // hi.
    const float root = i < n / 2 ? lo + step * static_cast<float>(i) : hi - step * static_cast<float>(n - 1 - i);
    const float beta = root * root;
    prod *= static_cast<double>(1.0f - beta);
    ac[static_cast<size_t>(i)] = static_cast<float>(prod);
  }
  return ac;
}

// DDIM

Ddim::Ddim(const Betas& betas, int64_t steps) : ac_(alphas_cumprod(betas)) {
  steps = std::clamp<int64_t>(steps, 1, betas.train_steps);
  // Integer division, so the spacing is rounded down: 1000 training steps in 30 steps give a
  // stride of 33, and the first timestep is 29·33 + 1 = 958.
  stride_ = betas.train_steps / steps;
  // "leading": 0, stride, 2·stride, ... reversed, each plus the offset 1.
  for (int64_t i = steps - 1; i >= 0; --i) timesteps_.push_back(i * stride_ + 1);
}

Tensor Ddim::scale_model_input(const Tensor& sample, size_t) const { return sample; }

Result<StepResult> Ddim::step(const Tensor& eps, size_t step, const Tensor& sample) const {
  TRY(check_step(step, timesteps_.size()));
  TRY(same_shape(eps, sample, "ddim step"));
  const int64_t t = timesteps_[step], prev = t - stride_;
  const float at = ac_[static_cast<size_t>(t)];
  // The final step would look before the start of the table, so it uses entry 0: with a stride of
  // 50 the last timestep is 1 and prev is -49.
  const float ap = prev >= 0 ? ac_[static_cast<size_t>(prev)] : ac_[0];
  const float sqrt_bt = std::sqrt(1.0f - at), sqrt_at = std::sqrt(at);
  const float sqrt_ap = std::sqrt(ap), dir = std::sqrt(1.0f - ap);
  // Solves sample = sqrt(at)·x0 + sqrt(1 - at)·eps for x0. The next line mixes x0 and the same eps
  // again at the level of prev, with no new noise, so the step is deterministic.
  Tensor x0 = zip(sample, eps, [&](float x, float e) { return (x - sqrt_bt * e) / sqrt_at; });
  Tensor prev_sample = zip(x0, eps, [&](float x, float e) { return sqrt_ap * x + dir * e; });
  return StepResult{std::move(prev_sample), std::move(x0)};
}

Result<Tensor> Ddim::add_noise(const Tensor& original, const Tensor& noise, size_t step) const {
  TRY(check_step(step, timesteps_.size()));
  TRY(same_shape(original, noise, "ddim add_noise"));
  const float a = ac_[static_cast<size_t>(timesteps_[step])];
  const float sa = std::sqrt(a), sb = std::sqrt(1.0f - a);
  return zip(original, noise, [&](float x, float n) { return sa * x + sb * n; });
}

// Euler ancestral

EulerAncestral::EulerAncestral(const Betas& betas, int64_t steps) {
  const std::vector<float> ac = alphas_cumprod(betas);
  steps = std::clamp<int64_t>(steps, 1, betas.train_steps);
  // "trailing": train_steps, train_steps − ratio, ... (ratio fractional), rounded, minus 1.
  const double ratio = static_cast<double>(betas.train_steps) / static_cast<double>(steps);
  for (int64_t i = 0; i < steps; ++i)
    timesteps_.push_back(static_cast<int64_t>(std::nearbyint(static_cast<double>(betas.train_steps) - i * ratio)) - 1);
  for (int64_t t : timesteps_) {
    const float a = ac[static_cast<size_t>(t)];
    // The ratio of noise to signal at timestep t, which is the noise level once the sample is
    // rescaled to unit signal.
    sigmas_.push_back(std::sqrt((1.0f - a) / a));
  }
  // One more entry than there are timesteps, so that a step can read the level after its own; the
  // last step ends at zero noise.
  sigmas_.push_back(0.0f);
  init_sigma_ = *std::max_element(sigmas_.begin(), sigmas_.end());
}

Tensor EulerAncestral::scale_model_input(const Tensor& sample, size_t step) const {
  // An index past the end falls on the closing 0, which makes the divisor 1.
  const float s = sigmas_[std::min(step, sigmas_.size() - 1)];
  const float div = std::sqrt(s * s + 1.0f);
  return zip(sample, sample, [div](float x, float) { return x / div; });
}

Result<StepResult> EulerAncestral::step_with_noise(const Tensor& eps, size_t step, const Tensor& sample,
                                                   const Tensor& step_noise) const {
  TRY(check_step(step, timesteps_.size()));
  TRY(same_shape(eps, sample, "euler ancestral step"));
  TRY(same_shape(step_noise, sample, "euler ancestral step noise"));
  const float from = sigmas_[step], to = sigmas_[step + 1];
  // Splits the target level into a part reached by the Euler step and a part added as noise, with
  // up² + down² = to². From 2 to 1, up is 0.866, down is 0.5 and dt is -1.5. On the last step `to`
  // is 0, both parts vanish and the result is x0.
  const float up = std::sqrt(to * to * (from * from - to * to) / (from * from));
  const float down = std::sqrt(to * to - up * up);
  const float dt = down - from;
  Tensor x0 = zip(sample, eps, [&](float x, float e) { return x - from * e; });
  Tensor moved = zip(sample, x0, [&](float x, float o) { return x + (x - o) / from * dt; });
  Tensor prev = zip(moved, step_noise, [&](float x, float n) { return x + n * up; });
  return StepResult{std::move(prev), std::move(x0)};
}

Result<StepResult> EulerAncestral::step(const Tensor& eps, size_t step, const Tensor& sample,
                                        NoiseGenerator& noise) const {
  // Noise is drawn on the last step too, where its factor is 0, so the generator advances equally
  // on every successful step.
  return step_with_noise(eps, step, sample, noise.randn(sample.shape()));
}

Result<Tensor> EulerAncestral::add_noise(const Tensor& original, const Tensor& noise, size_t step) const {
  TRY(check_step(step, timesteps_.size()));
  TRY(same_shape(original, noise, "euler ancestral add_noise"));
  const float s = sigmas_[step];
  // Noise is added without scaling the original down, unlike in Ddim::add_noise; scale_model_input
  // makes up for the larger range.
  return zip(original, noise, [s](float x, float n) { return x + n * s; });
}

// FLUX

double flux_mu(int64_t image_seq_len, const FluxShift& shift) {
  // A straight line through base_shift at 256 tokens and max_shift at 4096. Lengths outside that
  // range are extrapolated, not clamped.
  const double m = (shift.max_shift - shift.base_shift) / (4096.0 - 256.0);
  return m * static_cast<double>(image_seq_len) + (shift.base_shift - m * 256.0);
}

std::vector<float> flux_schedule(int64_t steps, int64_t image_seq_len, const FluxShift& shift) {
  steps = std::max<int64_t>(steps, 1);
  const double e = std::exp(flux_mu(image_seq_len, shift));
  std::vector<float> ts;
  for (int64_t i = 0; i <= steps; ++i) {
    const double t = 1.0 - static_cast<double>(i) / static_cast<double>(steps);
    // Returns steps + 1 times from 1 down to 0. A larger e holds the times near 1 for longer: with
    // e = 2, the midpoint 0.5 becomes 2 / (2 + 1) = 0.667. The end is set to 0 directly because
    // 1/t has no value there.
    ts.push_back(t <= 0.0 ? 0.0f : static_cast<float>(e / (e + (1.0 / t - 1.0))));
  }
  return ts;
}

}  // namespace models
