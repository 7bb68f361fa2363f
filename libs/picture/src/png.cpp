// PNG through libpng's simplified API, which reports errors through the
// png_image structure instead of longjmp-ing across our frames.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "picture/picture.h"

namespace picture {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Frees libpng's state on every return path.
struct ImageGuard {
  png_image image{};
  // The simplified API wants a zeroed structure with its version set before the first call.
  ImageGuard() { image.version = PNG_IMAGE_VERSION; }
  ~ImageGuard() { png_image_free(&image); }
};

// Uses the fallback when libpng left its message empty, so an error always names some fault.
std::string libpng_message(const png_image& image, const char* fallback) {
  return image.message[0] != '\0' ? std::string(image.message) : std::string(fallback);
}

// Loads the whole file. Its errors hold the fault alone, because read_png puts the path in front.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on POSIX systems and fail only at the first read,
  // so it is ruled out first. With `ec` a failed query does not throw; it counts as "not a
  // directory" and the open below reports the fault.
  if (std::filesystem::is_directory(path, ec)) return base::Error("is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Error("read error");
  return bytes;
}

}  // namespace

// Works in two stages: the begin call parses the header and fills in size and format, and the
// finish call decodes the pixels. The size checks must stay between them, so that no buffer is
// allocated for a size not yet checked.
Result<Image> decode_png(std::span<const uint8_t> bytes) {
  // The length is tested first, so memcmp does not read past the end of a short input.
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return base::Error("not a PNG file");
  ImageGuard g;
  if (!png_image_begin_read_from_memory(&g.image, bytes.data(), bytes.size()))
    return base::Error(fmt::format("corrupt PNG: {}", libpng_message(g.image, "unreadable header")));
  // Held in 64 bits because the product can exceed 32: 100000 x 100000 is 10^10.
  const int64_t w = g.image.width, h = g.image.height;
  if (w == 0 || h == 0) return base::Error(fmt::format("PNG has no pixels ({} x {})", w, h));
  if (w * h > kMaxPixels)
    return base::Error(fmt::format("PNG of {} x {} pixels is larger than the {} pixels allowed", w, h, kMaxPixels));
  // 16-bit files without colour-space chunks hold sRGB values, not linear ones.
  g.image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  // Read with alpha when there is one and drop it after: the colours stay as
  // stored instead of being composited onto a background.
  const bool alpha = (g.image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Setting the format tells libpng what to convert to; palette, grey and 16-bit files all arrive
  // as 8-bit RGB or RGBA.
  g.image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const size_t channels = alpha ? 4 : 3;
  std::vector<uint8_t> buf(static_cast<size_t>(w * h) * channels);
  // The stride counts components, which are single bytes here. It fits 32 bits because w is at
  // most 2^27, and times 4 that is 2^29.
  if (!png_image_finish_read(&g.image, nullptr, buf.data(), static_cast<png_int_32>(w * channels), nullptr))
    return base::Error(fmt::format("corrupt PNG: {}", libpng_message(g.image, "unreadable image data")));
  Image out = Image::blank(static_cast<int>(w), static_cast<int>(h));
  if (!alpha) {
    out.pixels = std::move(buf);
  } else {
    // Copies the first three of every four bytes: pixel 2 moves from bytes 8-10 to bytes 6-8.
    for (size_t i = 0, n = static_cast<size_t>(w * h); i < n; ++i) std::memcpy(&out.pixels[i * 3], &buf[i * 4], 3);
  }
  return out;
}

Result<Image> read_png(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return base::Error(fmt::format("cannot read {}: {}", path.string(), bytes.error().message()));
  auto img = decode_png(*bytes);
  if (!img) return base::Error(fmt::format("{}: {}", path.string(), img.error().message()));
  return img;
}

Result<std::vector<uint8_t>> encode_png(const Image& image) {
  if (image.width <= 0 || image.height <= 0)
    return base::Error(fmt::format("cannot write a PNG of {} x {} pixels", image.width, image.height));
  // libpng gets a bare pointer and reads height * stride bytes, so a shorter buffer must be
  // stopped here.
  if (image.pixels.size() != static_cast<size_t>(image.width) * image.height * 3)
    return base::Error(fmt::format("picture buffer holds {} bytes, {} x {} RGB needs {}", image.pixels.size(),
                                   image.width, image.height, static_cast<size_t>(image.width) * image.height * 3));
  ImageGuard g;
  g.image.width = static_cast<png_uint_32>(image.width);
  g.image.height = static_cast<png_uint_32>(image.height);
  g.image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  const png_int_32 stride = image.width * 3;
  // With a null buffer this call only works out the size; the second call fills a buffer of that
  // size.
  if (!png_image_write_to_memory(&g.image, nullptr, &size, 0, image.pixels.data(), stride, nullptr))
    return base::Error(fmt::format("encoding PNG: {}", libpng_message(g.image, "size query failed")));
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&g.image, out.data(), &size, 0, image.pixels.data(), stride, nullptr))
    return base::Error(fmt::format("encoding PNG: {}", libpng_message(g.image, "write failed")));
  // `size` now holds the number of bytes written.
  out.resize(size);
  return out;
}

Result<void> write_png(const std::filesystem::path& path, const Image& image) {
  // Encoding comes before any file is opened, so a picture that is refused leaves nothing on disk.
  auto bytes = encode_png(image);
  if (!bytes) return std::move(bytes).error().context(fmt::format("writing {}", path.string()));
  std::filesystem::path tmp = path;
  // "a.png" becomes "a.png.tmp" in the same directory, which keeps the rename within one
  // directory.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return base::Error(fmt::format("writing {}: {}", path.string(), std::strerror(errno)));
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffered bytes, so a full disk may show only now; the stream must be
    // tested after this, not just after the write.
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return base::Error(fmt::format("writing {}: write failed", path.string()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return base::Error(fmt::format("writing {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace picture
