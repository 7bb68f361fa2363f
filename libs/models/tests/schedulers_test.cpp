/*
 * Checks that noise repeats for a seed and is roughly standard normal, and that both samplers
 * return errors for step indices or shapes that do not fit.
 */
#include <gtest/gtest.h>

#include "models/schedulers.h"

using models::NoiseGenerator;
using tensor::Tensor;

TEST(Noise, SeededStandardNormal) {
  NoiseGenerator a(42), b(42), c(43);
  const std::vector<float> va = a.randn({4096}).to_f32_vector();
  EXPECT_EQ(va, b.randn({4096}).to_f32_vector());
  EXPECT_NE(va, c.randn({4096}).to_f32_vector());
  double sum = 0, sq = 0;
  for (float v : va) sum += v, sq += v * v;
  const double mean = sum / va.size(), var = sq / va.size() - mean * mean;
  // For 4096 draws the standard error is about 0.016 for the mean and 0.022 for the variance, so
  // both bounds lie over three of them out.
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(var, 1.0, 0.08);
}

TEST(Samplers, RejectBadStepsAndShapes) {
  const models::Ddim ddim(models::sdxl_betas(), 4);
  const models::EulerAncestral euler(models::sdxl_betas(), 4);
  const Tensor x = Tensor::zeros({1, 4, 2, 3}), other = Tensor::zeros({1, 4, 3, 2});
  EXPECT_FALSE(ddim.step(x, 4, x).ok());
  EXPECT_FALSE(ddim.step(other, 0, x).ok());
  EXPECT_FALSE(ddim.add_noise(x, other, 0).ok());
  EXPECT_FALSE(euler.step_with_noise(x, 4, x, x).ok());
  EXPECT_FALSE(euler.step_with_noise(x, 0, x, other).ok());
  EXPECT_FALSE(euler.add_noise(x, x, 9).ok());
  // Four steps are numbered 0 to 3, so the last one passes.
  EXPECT_TRUE(ddim.step(x, 3, x).ok());
}
