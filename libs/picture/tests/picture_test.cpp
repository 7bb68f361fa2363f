/*
 * Tests PNG reading and writing and the resize functions against pictures made in memory. The PNG
 * tests pass files through a temporary directory, have libpng write other pixel formats, and
 * damage good bytes to provoke errors. The resize tests use flat, ramp and striped pictures whose
 * results follow from arithmetic, so no reference files are needed.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "picture/picture.h"

using picture::Image;
namespace fs = std::filesystem;

namespace {

// The process id keeps test processes running at once apart. Tests within one process share the
// directory, and each one that uses it removes it at its end.
fs::path temp_dir() {
  fs::path d = fs::temp_directory_path() / ("picture_test_" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// The stream is a temporary, so it is closed by the end of the statement and the bytes can be read
// back at once.
void write_bytes(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The channels follow different formulas in x and y, so swapped channels, shifted rows or
// exchanged axes change the picture.
Image pattern(int w, int h) {
  Image img = Image::blank(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 7 + y), p[1] = static_cast<uint8_t>(y * 13), p[2] = static_cast<uint8_t>(x ^ y);
    }
  return img;
}

// PNG bytes in another pixel format, written by libpng itself.
std::vector<uint8_t> encode_as(uint32_t format, int w, int h, const std::vector<uint8_t>& px, const void* colormap = nullptr,
                               uint32_t entries = 0) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w, img.height = h, img.format = format, img.colormap_entries = entries;
  png_alloc_size_t size = 0;
  // A stride of 0 means rows without padding. For a colormap format, `px` holds palette indices
  // instead of colours.
  EXPECT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, colormap));
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, colormap));
  out.resize(size);
  return out;
}

// The CRC-32 that PNG chunks carry, one bit at a time. `0u - (c & 1u)` is all ones when the low
// bit is set and zero otherwise, so it switches the polynomial on or off without a branch.
uint32_t crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG whose header claims w × h (with a valid checksum) over `good`'s data.
std::vector<uint8_t> with_header_size(std::vector<uint8_t> good, uint32_t w, uint32_t h) {
  auto put = [&](size_t at, uint32_t v) {
    // Big-endian, as PNG stores its integers: 100000 is written as 00 01 86 A0.
    for (int i = 0; i < 4; ++i) good[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // Both sizes go in before the checksum is taken, since it covers them. The chunk type starts at
  // 12, and 4 + 13 = 17 bytes on comes the checksum at 29.
  put(16, w), put(20, h);                 // IHDR data starts at 16 (8 signature + length + type)
  put(29, crc(good.data() + 12, 17));     // CRC over type + 13 data bytes
  return good;
}

}  // namespace

TEST(Png, RoundTripsAndReadsOtherFormatsAsRgb) {
  const fs::path dir = temp_dir();
  const Image img = pattern(7, 5);
  ASSERT_TRUE(picture::write_png(dir / "a.png", img).ok());
  EXPECT_FALSE(fs::exists(dir / "a.png.tmp"));
  auto back = picture::read_png(dir / "a.png");
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, img);

  // Grey: each sample repeated; RGBA: alpha dropped, colours as stored (not composited).
  std::vector<uint8_t> grey = {0, 100, 255, 7};
  auto g = picture::decode_png(encode_as(PNG_FORMAT_GRAY, 2, 2, grey));
  ASSERT_TRUE(g.ok()) << g.error().full();
  EXPECT_EQ(g->pixels, (std::vector<uint8_t>{0, 0, 0, 100, 100, 100, 255, 255, 255, 7, 7, 7}));
  std::vector<uint8_t> rgba = {10, 20, 30, 0, 40, 50, 60, 128};
  auto a = picture::decode_png(encode_as(PNG_FORMAT_RGBA, 2, 1, rgba));
  ASSERT_TRUE(a.ok()) << a.error().full();
  EXPECT_EQ(a->pixels, (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
  // Palette.
  const uint8_t cmap[6] = {200, 0, 0, 0, 0, 200};
  // Indices 1, 0, 1 pick blue, red, blue from the two entries.
  auto p = picture::decode_png(encode_as(PNG_FORMAT_RGB_COLORMAP, 3, 1, {1, 0, 1}, cmap, 2));
  ASSERT_TRUE(p.ok()) << p.error().full();
  EXPECT_EQ(p->pixels, (std::vector<uint8_t>{0, 0, 200, 200, 0, 0, 0, 0, 200}));
  fs::remove_all(dir);
}

TEST(Png, BadFilesGiveErrorsNamingThePath) {
  const fs::path dir = temp_dir();
  const std::vector<uint8_t> good = *picture::encode_png(pattern(16, 16));
  std::vector<uint8_t> flipped = good;
  // The closing IEND chunk takes 12 bytes and the checksum before it 4, so 20 from the end still
  // lies in the image data.
  flipped[good.size() - 20] ^= 0xFF;  // inside the compressed data
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* expect;
  } cases[] = {
      {"empty.png", {}, "not a PNG file"},
      {"text.png", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a PNG file"},
      {"signature_only.png", std::vector<uint8_t>(good.begin(), good.begin() + 8), "corrupt PNG"},
      {"truncated.png", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), "corrupt PNG"},
      {"flipped.png", flipped, "corrupt PNG"},
      {"zero.png", with_header_size(good, 0, 0), ""},
      {"huge.png", with_header_size(good, 100000, 100000), "larger than"},
  };
  // huge.png claims 10^10 pixels against a limit of 2^27, about 134 million, so its header alone
  // gets it refused.
  for (const auto& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    auto r = picture::read_png(dir / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find((dir / c.name).string()), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
  // A missing file and a directory fail before decoding, hence the different wording.
  for (const fs::path& p : {dir / "missing.png", dir}) {
    auto r = picture::read_png(p);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("cannot read " + p.string()), std::string::npos) << r.error().message();
  }
  fs::remove_all(dir);
}

TEST(Png, WriteRefusesEmptyOrMismatchedBuffersAndLeavesNoFile) {
  const fs::path dir = temp_dir();
  Image wrong = pattern(4, 4);
  // Leaves 47 bytes where 4 x 4 RGB needs 48.
  wrong.pixels.pop_back();
  for (const Image& img : {Image{}, wrong}) {
    auto r = picture::write_png(dir / "x.png", img);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find("x.png"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "x.png"));
  }
  // This picture is valid, so encoding succeeds and it is opening the temporary file that fails.
  EXPECT_FALSE(picture::write_png(dir / "no_such_dir" / "x.png", pattern(2, 2)).ok());
  fs::remove_all(dir);
}

TEST(Resize, KeepsFlatPicturesFlatAndLinearRampsLinear) {
  // Flat colour stays flat at every ratio; a ramp stays the ramp sampled at
  // output pixel centres (a half-pixel slip or an unnormalised filter shows).
  for (auto [w, h] : {std::pair{10, 10}, {3, 17}, {64, 48}, {1, 1}}) {
    // From 32 x 24 the sizes shrink unevenly, double, and collapse to one pixel.
    Image flat = Image::blank(32, 24);
    for (size_t i = 0; i < flat.pixels.size(); i += 3) flat.pixels[i] = 90, flat.pixels[i + 1] = 160, flat.pixels[i + 2] = 250;
    auto r = picture::resize(flat, w, h);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < r->pixels.size(); i += 3)
      ASSERT_EQ((std::vector<uint8_t>(r->pixels.begin() + i, r->pixels.begin() + i + 3)), (std::vector<uint8_t>{90, 160, 250}));
  }
  Image ramp = Image::blank(100, 4);
  // The ramp ends at 20 + 2 * 99 = 218, so no value wraps in its byte.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 100; ++x) ramp.at(x, y)[0] = static_cast<uint8_t>(20 + 2 * x);
  for (int out : {40, 50, 170}) {
    auto r = picture::resize(ramp, out, 4);
    ASSERT_TRUE(r.ok());
    // Near the borders the window is cut and the ramp bends, so those columns are skipped. The
    // margin is the filter's reach, with half a pixel to spare, turned into output pixels: 3.5 for
    // width 50, where x runs from 4 to 45.
    const double ratio = 100.0 / out, margin = 3.5 * std::max(ratio, 1.0) / ratio;
    for (int x = static_cast<int>(margin) + 1; x < out - margin - 1; ++x) {
      // The ramp is indexed by pixel, not by pixel centre, hence the final 0.5. At width 50, x =
      // 10 falls on 10.5 * 2 - 0.5 = 20.5 and expects 61.
      const double expect = 20 + 2 * ((x + 0.5) * ratio - 0.5);
      EXPECT_NEAR(r->at(x, 2)[0], expect, 1.0) << "width " << out << " x " << x;
    }
  }
}

TEST(Resize, FillCoversAndCropsTheCentre) {
  // Three stripes across (left red, middle green, right blue); filling a
  // narrow target keeps the middle stripe, filling a wide one keeps all three.
  Image wide = Image::blank(300, 100);
  // x / 100 is both the stripe number and the channel set to 255.
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 300; ++x) wide.at(x, y)[x / 100] = 255;
  auto narrow = picture::resize_to_fill(wide, 40, 50);  // cover: 150 x 50, crop 55 from each side
  ASSERT_TRUE(narrow.ok());
  ASSERT_EQ(narrow->width, 40);
  ASSERT_EQ(narrow->height, 50);
  // The crop keeps columns 55 to 94 and green spans 50 to 99. The outermost centres lie 5.5 pixels
  // from a stripe edge, beyond the filter's reach of 3, so they stay pure green.
  for (int x : {0, 20, 39}) EXPECT_EQ(narrow->at(x, 25)[1], 255) << x;
  EXPECT_LT(narrow->at(20, 25)[0], 5);

  auto tall = picture::resize_to_fill(wide, 60, 80);  // cover: 240 x 80, crop 90 from each side
  ASSERT_TRUE(tall.ok());
  EXPECT_EQ(tall->at(30, 40)[1], 255);
  auto same = picture::resize_to_fill(wide, 30, 10);  // same aspect: no crop
  ASSERT_TRUE(same.ok());
  // Each stripe is now 10 columns wide, and columns 2 and 27 lie well inside the outer two.
  EXPECT_GT(same->at(2, 5)[0], 250);
  EXPECT_GT(same->at(27, 5)[2], 250);

  // Odd overflow: 5 columns of 1-pixel bars into 4 columns drops the last one.
  Image bars = Image::blank(5, 1);
  for (int x = 0; x < 5; ++x) bars.at(x, 0)[0] = static_cast<uint8_t>(x * 50);
  // The height ratio is 1, so nothing is resampled; the offset 1 / 2 gives 0, and column 3 keeps 3
  // * 50 = 150.
  auto cut = picture::resize_to_fill(bars, 4, 1);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->at(0, 0)[0], 0);
  EXPECT_EQ(cut->at(3, 0)[0], 150);

  EXPECT_FALSE(picture::resize_to_fill(wide, 0, 10).ok());
  // An empty source must be refused before the ratios divide by its size.
  EXPECT_FALSE(picture::resize_to_fill(Image{}, 10, 10).ok());
}
