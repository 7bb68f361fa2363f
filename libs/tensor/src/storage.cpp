#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "tensor/tensor.h"

namespace tensor {

std::shared_ptr<Storage> Storage::allocate(size_t bytes) {
  auto s = std::shared_ptr<Storage>(new Storage());
  const size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded > 0) {
    s->data_ = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (s->data_ == nullptr) throw std::bad_alloc();
    std::memset(s->data_, 0, rounded);
  }
  s->size_ = bytes;
  return s;
}

std::shared_ptr<Storage> Storage::copy_of(const void* data, size_t bytes) {
  auto s = allocate(bytes);
  if (bytes > 0) std::memcpy(s->data_, data, bytes);
  return s;
}

std::shared_ptr<Storage> Storage::slice(std::shared_ptr<Storage> parent, size_t offset, size_t bytes) {
  if (offset > parent->size_ || bytes > parent->size_ - offset)
    throw std::out_of_range(fmt::format("slice of {} bytes at {} lies outside a {}-byte storage", bytes, offset,
                                        parent->size_));
  auto s = std::shared_ptr<Storage>(new Storage());
  s->data_ = parent->data_ + offset;
  s->size_ = bytes;
  s->mapped_ = parent->mapped_;
  // Point at the owner directly so slices of slices do not form chains.
  s->parent_ = parent->parent_ ? parent->parent_ : std::move(parent);
  return s;
}

Result<std::shared_ptr<Storage>> Storage::map_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("opening {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Error(fmt::format("stat {}: {}", path.string(), std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("{} is not a regular file", path.string()));
  }
  auto s = std::shared_ptr<Storage>(new Storage());
  s->size_ = static_cast<size_t>(st.st_size);
  s->mapped_ = true;
  if (s->size_ > 0) {
    // Private and writable: pages are copied on write, the file never changes.
    void* p = ::mmap(nullptr, s->size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int e = errno;
      ::close(fd);
      return Error(fmt::format("mmap {}: {}", path.string(), std::strerror(e)));
    }
    s->data_ = static_cast<std::byte*>(p);
    s->map_len_ = s->size_;
  }
  ::close(fd);
  return s;
}

Storage::~Storage() {
  if (parent_) return;  // the parent frees the memory
  if (mapped_) {
    if (data_ != nullptr) ::munmap(data_, map_len_);
  } else {
    std::free(data_);
  }
}

}  // namespace tensor
