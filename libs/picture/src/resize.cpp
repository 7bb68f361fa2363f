// Lanczos3 resampling, one axis at a time: each output sample is a normalised
// weighted sum of the inputs within 3 source pixels of its centre (3 output
// pixels' worth when shrinking, so the filter also low-passes).
#include <algorithm>
#include <cmath>

#include "picture/picture.h"

namespace picture {
namespace {

// At 0 the formula would divide 0 by 0, so its limit is returned.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}

// The weight is 1 at distance 0 and practically 0 at other whole distances; between them it can be
// negative.
double lanczos3(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Weights of the source samples [first, first + weights.size()) for one output sample.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// Finds the source window and weights for each output position along one axis. Shrinking 100 to 50
// gives ratio 2 and support 6: output 0 has its centre at 1.0, and its window of -5 to 7 is cut to
// the samples 0 to 6. When enlarging, stretch stays 1 and the support 3.
std::vector<Taps> taps(int in, int out) {
  const double ratio = static_cast<double>(in) / out;
  const double stretch = std::max(ratio, 1.0);
  const double support = 3.0 * stretch;
  std::vector<Taps> all(static_cast<size_t>(out));
  for (int o = 0; o < out; ++o) {
    // Pixel i covers i to i + 1 with its centre at i + 0.5, in source and output alike.
    const double centre = (o + 0.5) * ratio;
    const int left = std::clamp(static_cast<int>(std::floor(centre - support)), 0, in - 1);
    // `right` is exclusive. As `left` is at most in - 1, the window keeps at least one sample and
    // stays inside the picture.
    const int right = std::clamp(static_cast<int>(std::ceil(centre + support)), left + 1, in);
    Taps& t = all[static_cast<size_t>(o)];
    t.first = left;
    double sum = 0;
    std::vector<double> w;
    for (int i = left; i < right; ++i) {
      w.push_back(lanczos3((i + 0.5 - centre) / stretch));
      sum += w.back();
    }
    // Dividing by the sum makes the weights add up to 1 even where the border cuts the window, so
    // flat areas keep their value.
    for (double v : w) t.weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
  }
  return all;
}

// Negative weights can push a sum below 0 or above 255 near sharp edges; it is clamped before
// narrowing, or it would wrap.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Result<Image> resize(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0)
    return base::Error(fmt::format("cannot resize {} x {} pixels to {} x {}", image.width, image.height, width, height));
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3)
    return base::Error("resize: picture buffer size does not match its dimensions");
  if (static_cast<int64_t>(width) * height > kMaxPixels)
    return base::Error(fmt::format("cannot resize to {} x {} pixels: too large", width, height));
  if (width == image.width && height == image.height) return image;
  // Rows first into floats, then columns into bytes: one rounding at the end.
  const std::vector<Taps> ty = taps(image.height, height), tx = taps(image.width, width);
  const size_t in_row = static_cast<size_t>(image.width) * 3;
  // Input width by output height; the sums below rely on its starting at zero.
  std::vector<float> mid(in_row * height);
  for (int y = 0; y < height; ++y) {
    const Taps& t = ty[static_cast<size_t>(y)];
    float* dst = mid.data() + y * in_row;
    for (size_t k = 0; k < t.weights.size(); ++k) {
      const uint8_t* src = image.pixels.data() + (t.first + k) * in_row;
      const float w = t.weights[k];
      for (size_t i = 0; i < in_row; ++i) dst[i] += w * src[i];
    }
  }
  Image out = Image::blank(width, height);
  for (int y = 0; y < height; ++y) {
    const float* src = mid.data() + y * in_row;
    for (int x = 0; x < width; ++x) {
      const Taps& t = tx[static_cast<size_t>(x)];
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = src + (t.first + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
      }
      uint8_t* d = out.at(x, y);
      for (int c = 0; c < 3; ++c) d[c] = to_byte(acc[c]);
    }
  }
  return out;
}

Result<Image> resize_to_fill(const Image& image, int width, int height) {
  if (width <= 0 || height <= 0 || image.width <= 0 || image.height <= 0)
    return base::Error(fmt::format("cannot fill {} x {} pixels from {} x {}", width, height, image.width, image.height));
  // The larger ratio covers both sides: 1000 x 500 into 100 x 100 takes 0.2, not 0.1, and gives
  // 200 x 100.
  const double ratio = std::max(static_cast<double>(width) / image.width, static_cast<double>(height) / image.height);
  const int sw = std::max(1, static_cast<int>(std::lround(image.width * ratio)));
  const int sh = std::max(1, static_cast<int>(std::lround(image.height * ratio)));
  // The maxima keep the crop offsets from going negative if rounding falls short. The pixel limit
  // in resize applies to this uncropped picture, so a very long, thin source can fail even for a
  // small target.
  const Image scaled = TRY(resize(image, std::max(sw, width), std::max(sh, height)));
  const int x0 = (scaled.width - width) / 2, y0 = (scaled.height - height) / 2;
  Image out = Image::blank(width, height);
  for (int y = 0; y < height; ++y)
    std::copy_n(scaled.at(x0, y0 + y), static_cast<size_t>(width) * 3, out.at(0, y));
  return out;
}

}  // namespace picture
