// Pictures as 8-bit RGB buffers: PNG files in and out (through libpng), and
// the Lanczos3 resize used to fit a picture to a target size.
//
//   picture::Image img = TRY(picture::read_png(path));          // any PNG -> RGB8
//   picture::Image fit = TRY(picture::resize_to_fill(img, 1024, 768));
//   TRY(picture::write_png(out_path, fit));
//
// Reading accepts every PNG colour type and depth (palette, grey, alpha,
// 16-bit) and returns RGB8: alpha is dropped, 16-bit samples become 8-bit.
// Errors name the file and the fault ("{path}: not a PNG file"); a corrupt,
// truncated, 0 × 0 or absurdly large file is an error, never a crash.
// Everything here is a pure function of its inputs and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"

namespace picture {

template <class T>
using Result = base::Result<T>;

// Row-major, top row first, 3 bytes (R, G, B) per pixel, no row padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width · height · 3 bytes

  static Image blank(int width, int height) {
    return {width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  }
  uint8_t* at(int x, int y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const uint8_t* at(int x, int y) const { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
  bool operator==(const Image&) const = default;
};

// Pictures with more pixels than this are refused when read (a hostile header
// must not make us allocate gigabytes).
inline constexpr int64_t kMaxPixels = int64_t{1} << 27;

// A PNG file's picture as RGB8.
Result<Image> read_png(const std::filesystem::path& path);
// The same from bytes in memory; errors do not name a file.
Result<Image> decode_png(std::span<const uint8_t> bytes);

// PNG bytes of the picture (8-bit RGB). A 0 × 0 picture or a buffer of the
// wrong size is an error.
Result<std::vector<uint8_t>> encode_png(const Image& image);
// Writes the PNG under a temporary name beside `path` and renames it at the
// end, so the file is either whole or absent.
Result<void> write_png(const std::filesystem::path& path, const Image& image);

// Resampled to exactly width × height with a Lanczos3 filter (separable,
// widened by the scale when shrinking).
Result<Image> resize(const Image& image, int width, int height);
// Scaled to cover width × height with the aspect ratio kept, then the overflow
// cropped equally from both sides (the odd pixel from the far side).
Result<Image> resize_to_fill(const Image& image, int width, int height);

}  // namespace picture
