// Tensor: an n-dimensional view (shape, strides, offset, dtype) over shared
// storage, which is either 64-byte-aligned heap memory or a memory-mapped file.
//
//   Tensor x = Tensor::from_f32(values, {2, 3});
//   Tensor row = TRY(x.narrow(0, 1, 1));      // a view, no copy
//   Tensor t = TRY(x.transpose(0, 1));        // a view with swapped strides
//   Tensor c = t.contiguous();                // a packed copy
//
// Shapes are row-major: the last dimension is the innermost. Strides and the
// offset count elements. Block-quantized tensors (Q4_0, ...) keep their rows
// packed: their last dimension must stay contiguous and views may cut it only
// at block boundaries.
//
// Copies of a Tensor share storage (like a shared_ptr). Ops never write into
// their inputs; the *_mut accessors are for code that fills a fresh tensor.
// Mapped storage is mapped copy-on-write, so a stray write never reaches
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "tensor/dtype.h"

namespace tensor {

namespace detail {
class ArenaPool;
}

using base::Error;
template <class T>
using Result = base::Result<T>;

using Shape = std::vector<int64_t>;

// "[2, 3, 4]"
std::string shape_str(const Shape& shape);
// Product of the dims; 1 for a scalar shape.
int64_t shape_numel(const Shape& shape);

// Bytes that tensors view: owned heap memory, a file mapping, or a slice of
// another Storage (which it keeps alive).
class Storage {
 public:
  // Zero-filled, 64-byte aligned; from 2 MiB on, on huge pages where the
  // system allows them.
  static std::shared_ptr<Storage> allocate(size_t bytes);
  // Zero-filled address space on small pages, resident only where written:
  // for a buffer reserved far beyond what it usually holds (a key/value
  // cache sized for a whole context window). Huge pages would make the first
  // write to every 2 MiB resident in full.
  static std::shared_ptr<Storage> allocate_sparse(size_t bytes);
  // The same with contents undefined, from the calling thread's arena when
  // one is in scope (see arena.h): for results an op writes in full.
  static std::shared_ptr<Storage> allocate_uninit(size_t bytes);
  // Whole file, read-only on disk (private copy-on-write mapping).
  static Result<std::shared_ptr<Storage>> map_file(const std::filesystem::path& path);
  // A heap copy of the given bytes.
  static std::shared_ptr<Storage> copy_of(const void* data, size_t bytes);
  // Bytes [offset, offset + bytes) of `parent`, no copy. Throws std::out_of_range
  // when the range does not fit.
  static std::shared_ptr<Storage> slice(std::shared_ptr<Storage> parent, size_t offset, size_t bytes);

  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  bool is_mapped() const { return mapped_; }  // also true for a slice of a mapping

 private:
  friend class detail::ArenaPool;
  Storage() = default;
  std::shared_ptr<Storage> parent_;  // set for a slice, which owns no memory itself
  // Set for a block lent by an arena (parent_ is the block): handed back
  // when this goes, or freed if the arena has gone.
  std::weak_ptr<detail::ArenaPool> pool_;
  bool lent_ = false;
  std::byte* data_ = nullptr;
  size_t size_ = 0;
  size_t map_len_ = 0;  // bytes to unmap: a file mapping or a large allocation
  bool mapped_ = false;
};

class Tensor {
 public:
  Tensor() = default;  // undefined; defined() is false

  // ---- creation (contiguous, on the heap)
  static Tensor zeros(const Shape& shape, DType dtype = DType::F32);
  // Contents undefined, from the thread's arena when one is in scope: for
  // code that writes every element.
  static Tensor empty(const Shape& shape, DType dtype = DType::F32);
  static Tensor full(const Shape& shape, float value);
  static Tensor from_f32(std::span<const float> values, const Shape& shape);
  static Tensor from_u32(std::span<const uint32_t> values, const Shape& shape);
  static Tensor scalar(float value);  // shape []
  // 0, 1, ..., n-1 as F32.
  static Tensor arange(int64_t n);
  // A contiguous tensor over existing storage; checks that it fits. Views the
  // bytes in place (through a Storage::slice when a block type starts off the
  // storage's block grid) unless they are misaligned for the dtype: then copies.
  static Result<Tensor> from_storage(std::shared_ptr<Storage> storage, size_t byte_offset, DType dtype,
                                     const Shape& shape);

  // ---- properties
  bool defined() const { return storage_ != nullptr; }
  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  const Shape& strides() const { return strides_; }
  int rank() const { return static_cast<int>(shape_.size()); }
  // Size of dimension d; negative d counts from the end (-1 is the last).
  int64_t dim(int d) const;
  int64_t numel() const { return shape_numel(shape_); }
  bool is_contiguous() const;
  // Bytes of the elements (packed size, whatever the layout).
  size_t nbytes() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  int64_t offset() const { return offset_; }

  // ---- raw access (to the first element of the view)
  const std::byte* raw() const;
  std::byte* raw_mut() const;
  template <class T>
  const T* data() const { return reinterpret_cast<const T*>(raw()); }
  template <class T>
  T* data_mut() const { return reinterpret_cast<T*>(raw_mut()); }

  // All elements in row-major order converted to f32 (dequantized if needed).
  std::vector<float> to_f32_vector() const;
  // All elements of a U32/I32/I64/U8 tensor as integers.
  std::vector<int64_t> to_i64_vector() const;
  // The value of a one-element tensor.
  Result<float> item() const;

  // ---- views (no copy unless stated)
  // One dimension may be -1. Copies when the layout does not allow a view.
  Result<Tensor> reshape(Shape shape) const;
  Result<Tensor> narrow(int dim, int64_t start, int64_t len) const;
  // Index `i` of dimension `dim`, which is removed.
  Result<Tensor> at(int dim, int64_t i) const;
  Result<Tensor> transpose(int d0, int d1) const;
  Result<Tensor> permute(const std::vector<int>& order) const;
  Result<Tensor> unsqueeze(int dim) const;
  Result<Tensor> squeeze(int dim) const;
  // Numpy broadcasting to `shape` with zero strides (no copy).
  Result<Tensor> broadcast_to(const Shape& shape) const;
  Result<Tensor> flatten_to_2d() const;  // (product of leading dims, last dim)

  // ---- copies
  // Packed row-major copy (this tensor itself when already packed).
  Tensor contiguous() const;
  // A packed copy that never shares storage.
  Tensor clone() const;
  // Conversion between any dtypes: float widths, integers, quantize and
  // dequantize (quantized targets need the last dim to be whole blocks).
  Result<Tensor> to(DType dtype) const;

 private:
  friend struct TensorAccess;
  std::shared_ptr<Storage> storage_;
  DType dtype_ = DType::F32;
  Shape shape_;
  Shape strides_;
  int64_t offset_ = 0;
};

// Row-major strides of a packed tensor.
Shape contiguous_strides(const Shape& shape);

}  // namespace tensor
