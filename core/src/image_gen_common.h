// Pieces both image pipelines use: pictures in and out of tensors, the
// baselines fitted to the picture, stage timing.
#pragma once

#include <chrono>
#include <filesystem>

#include "core/error.h"
#include "picture/picture.h"
#include "tensor/tensor.h"

namespace fw::image_gen {

using Clock = std::chrono::steady_clock;
inline double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// (1, 3, height, width) in [-1, 1] from 8-bit RGB: v / 127.5 − 1.
tensor::Tensor picture_tensor(const picture::Image& img);
// A baseline picture resized to fill width × height, as a tensor
// ("opening baseline image {}" when it cannot be read).
Result<tensor::Tensor> baseline_tensor(const std::filesystem::path& path, uint64_t width, uint64_t height);
// First picture of the batch as 8-bit RGB: clamp(x / 2 + 0.5, 0, 1) · 255,
// truncated ("decoded image buffer size mismatch" for anything but (B, 3, H, W)).
Result<picture::Image> to_picture(const tensor::Tensor& decoded);

}  // namespace fw::image_gen
