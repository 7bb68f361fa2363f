/*
 * Checks the shape arithmetic around Flux latents: picture size to latent grid, then packing into
 * tokens, its inverse and the position ids.
 */
#include <gtest/gtest.h>

#include "models/flux.h"

using tensor::Shape;
using tensor::Tensor;

// Pictures come out at the next multiple of 16: 2 latent pixels per 16.
TEST(Flux, LatentGridAndPacking) {
  struct Case {
    int64_t height, width;
    Shape want;
  };
  // 500 x 333 rounds up to 512 x 336, which gives a 64 x 42 grid.
  for (const Case& c : {Case{512, 512, {1, 16, 64, 64}}, Case{500, 333, {1, 16, 64, 42}}, Case{1, 17, {1, 16, 2, 4}},
                        Case{768, 1024, {1, 16, 96, 128}}})
    EXPECT_EQ(models::flux_latent_shape(c.height, c.width), c.want) << c.height << "x" << c.width;

  const Tensor latent = *Tensor::arange(16 * 6 * 4).reshape({1, 16, 6, 4});
  const Tensor packed = *models::flux_pack(latent);
  // Patches of 2 x 2 make 3 x 2 = 6 tokens of 16 * 4 = 64 values.
  EXPECT_EQ(packed.shape(), (Shape{1, 6, 64}));
  EXPECT_EQ(models::flux_unpack(packed, 6, 4)->to_f32_vector(), latent.to_f32_vector());
  // Three values per token: 0, row, column.
  EXPECT_EQ(models::flux_image_ids(6, 4).to_f32_vector(),
            (std::vector<float>{0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 1}));
  EXPECT_FALSE(models::flux_unpack(packed, 4, 4));  // 6 tokens are not a 4 × 4 latent
  EXPECT_FALSE(models::flux_pack(*Tensor::zeros({1, 16, 3, 4}).reshape({1, 16, 3, 4})));
}
