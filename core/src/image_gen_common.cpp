#include "image_gen_common.h"

#include <algorithm>

namespace fw::image_gen {

using tensor::Tensor;

Tensor picture_tensor(const picture::Image& img) {
  const int64_t h = img.height, w = img.width;
  Tensor t = Tensor::zeros({1, 3, h, w});
  float* d = t.data_mut<float>();
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int64_t c = 0; c < 3; ++c)
        d[(c * h + y) * w + x] = static_cast<float>(img.pixels[static_cast<size_t>((y * w + x) * 3 + c)]) / 127.5f - 1.0f;
  return t;
}

Result<Tensor> baseline_tensor(const std::filesystem::path& path, uint64_t width, uint64_t height) {
  auto img = picture::read_png(path);
  if (!img) return std::move(img).error().context(fmt::format("opening baseline image {}", path.string()));
  return picture_tensor(TRY(picture::resize_to_fill(*img, static_cast<int>(width), static_cast<int>(height))));
}

Result<picture::Image> to_picture(const Tensor& decoded) {
  if (decoded.rank() != 4 || decoded.dim(1) != 3) return Error("decoded image buffer size mismatch");
  const int64_t h = decoded.dim(2), w = decoded.dim(3);
  const Tensor first = TRY(decoded.narrow(0, 0, 1)).contiguous();
  const std::vector<float> v = first.to_f32_vector();
  picture::Image img = picture::Image::blank(static_cast<int>(w), static_cast<int>(h));
  if (img.pixels.size() != v.size()) return Error("decoded image buffer size mismatch");
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int64_t c = 0; c < 3; ++c) {
        const float u = std::clamp(v[static_cast<size_t>((c * h + y) * w + x)] / 2.0f + 0.5f, 0.0f, 1.0f) * 255.0f;
        img.pixels[static_cast<size_t>((y * w + x) * 3 + c)] = static_cast<uint8_t>(u);
      }
  return img;
}

}  // namespace fw::image_gen
