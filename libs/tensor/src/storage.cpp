#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "arena_pool.h"
#include "tensor/tensor.h"

namespace tensor {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// n bytes of zeroed anonymous memory starting on a 2 MiB boundary, asking
// for huge pages: weights and activations are streamed whole, and on 4 KiB
// pages a plain read runs about 20 % slower here (a page walk per 4 KiB).
std::byte* map_anonymous(size_t n, size_t& mapped, bool huge = true) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (!huge) {
    mapped = (n + page - 1) / page * page;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_NOHUGEPAGE
    (void)::madvise(raw, mapped, MADV_NOHUGEPAGE);  // also where the system uses them by default
#endif
    return static_cast<std::byte*>(raw);
  }
  const size_t span = n + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t begin = (at + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (begin + n + page - 1) / page * page;
  if (begin > at) ::munmap(raw, begin - at);
  if (at + span > end) ::munmap(reinterpret_cast<void*>(end), at + span - end);
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  mapped = end - begin;
  return reinterpret_cast<std::byte*>(begin);
}

}  // namespace

std::shared_ptr<Storage> Storage::allocate(size_t bytes) {
  auto s = std::shared_ptr<Storage>(new Storage());
  const size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded >= kHugePage) {
    s->data_ = map_anonymous(rounded, s->map_len_);
  } else if (rounded > 0) {
    s->data_ = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (s->data_ == nullptr) throw std::bad_alloc();
    std::memset(s->data_, 0, rounded);
  }
  s->size_ = bytes;
  return s;
}

std::shared_ptr<Storage> Storage::allocate_sparse(size_t bytes) {
  auto s = std::shared_ptr<Storage>(new Storage());
  if (bytes > 0) s->data_ = map_anonymous(bytes, s->map_len_, /*huge=*/false);
  s->size_ = bytes;
  return s;
}

std::shared_ptr<Storage> Storage::allocate_uninit(size_t bytes) {
  const size_t rounded = (bytes + 63) / 64 * 64;
  if (rounded >= kHugePage) {
    if (detail::ArenaPool* pool = detail::ArenaPool::current()) return pool->lend(bytes);
    return allocate(bytes);  // a fresh mapping is zero anyway
  }
  auto s = std::shared_ptr<Storage>(new Storage());
  if (rounded > 0) {
    s->data_ = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (s->data_ == nullptr) throw std::bad_alloc();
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
  // Point at the owner directly so slices of slices do not form chains; a
  // block lent by an arena stays the parent, so that it goes back only
  // once every view of it has gone.
  s->parent_ = parent->parent_ && !parent->lent_ ? parent->parent_ : std::move(parent);
  return s;
}

Result<std::shared_ptr<Storage>> Storage::map_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO fails the regular-file check below instead of
  // hanging the open; it changes nothing for a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  if (lent_) {
    if (auto pool = pool_.lock()) pool->give_back(std::move(parent_));
    return;
  }
  if (parent_) return;  // the parent frees the memory
  if (map_len_ > 0) {
    ::munmap(data_, map_len_);
  } else {
    std::free(data_);
  }
}

}  // namespace tensor
