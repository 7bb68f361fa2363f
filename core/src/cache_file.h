// Helpers of the cache files under the XDG cache directory (conversation
// snapshots, prepared weight layouts): a fast checksum, fixed-width fields,
// whole reads and writes on a descriptor.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/error.h"

namespace fw::cache_file {

// A 64-bit checksum over a byte stream: four independent multiply-rotate
// lanes over 32-byte stripes (several GB/s, so that checking a snapshot
// costs a fraction of reading it), mixed with the length and the tail.
class Checksum {
 public:
  void update(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    total_ += n;
    if (held_ > 0) {
      const size_t take = std::min(n, sizeof(buf_) - held_);
      std::memcpy(buf_ + held_, p, take);
      held_ += take, p += take, n -= take;
      if (held_ < sizeof(buf_)) return;
      stripe(buf_);
      held_ = 0;
    }
    for (; n >= sizeof(buf_); p += sizeof(buf_), n -= sizeof(buf_)) stripe(p);
    std::memcpy(buf_, p, n);
    held_ = n;
  }

  uint64_t digest() const {
    uint64_t h = std::rotl(lane_[0], 1) + std::rotl(lane_[1], 7) + std::rotl(lane_[2], 12) + std::rotl(lane_[3], 18);
    for (uint64_t l : lane_) h = (h ^ round(0, l)) * kP1 + kP4;
    h += total_;
    size_t i = 0;
    for (; i + 8 <= held_; i += 8) h = std::rotl(h ^ round(0, load(buf_ + i)), 27) * kP1 + kP4;
    for (; i < held_; ++i) h = std::rotl(h ^ (buf_[i] * kP5), 11) * kP1;
    h ^= h >> 33, h *= kP2, h ^= h >> 29, h *= kP3, h ^= h >> 32;
    return h;
  }

 private:
  static constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull, kP2 = 0xC2B2AE3D27D4EB4Full, kP3 = 0x165667B19E3779F9ull,
                            kP4 = 0x85EBCA77C2B2AE63ull, kP5 = 0x27D4EB2F165667C5ull;
  static uint64_t load(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  static uint64_t round(uint64_t acc, uint64_t w) { return std::rotl(acc + w * kP2, 31) * kP1; }
  void stripe(const unsigned char* p) {
    for (int l = 0; l < 4; ++l) lane_[l] = round(lane_[l], load(p + 8 * l));
  }

  uint64_t lane_[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  unsigned char buf_[32] = {};
  size_t held_ = 0;
  uint64_t total_ = 0;
};

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
T take(const unsigned char*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// Whole reads and writes (short counts and interruptions retried).
inline bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, std::min<size_t>(n, size_t{1} << 30));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r);
  }
  return true;
}

inline Result<void> write_full(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t{1} << 30));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error(std::strerror(errno));
    p += w, n -= static_cast<size_t>(w);
  }
  return {};
}

inline Result<void> pwrite_full(int fd, const void* buf, size_t n, uint64_t offset) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, std::min<size_t>(n, size_t{1} << 30), static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error(std::strerror(errno));
    p += w, n -= static_cast<size_t>(w), offset += static_cast<uint64_t>(w);
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace fw::cache_file
