// libFuzzer target for the PNG reader: any bytes give a picture or an error.
#include <cstddef>
#include <cstdint>

#include "picture/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = picture::decode_png({data, size});
  if (img && img->pixels.size() != static_cast<size_t>(img->width) * img->height * 3) __builtin_trap();
  if (img && img->width <= 64 && img->height <= 64) {
    auto again = picture::encode_png(*img);
    if (!again) __builtin_trap();
    auto back = picture::decode_png(*again);
    if (!back || !(*back == *img)) __builtin_trap();
  }
  return 0;
}
