/*
 * Implements tensors as views: a shared storage plus a dtype, shape, strides and an offset, the
 * last two counted in elements rather than bytes. Shape operations such as narrow, transpose and
 * broadcast_to copy the view and edit those fields, so their results alias the source's memory.
 * Code that needs packed rows goes through contiguous(), which copies only when the strides demand
 * it. Block-quantized types add one rule throughout: the last dimension stays packed in whole
 * blocks, so operations that would cut or move it return an error.
 */
#include "tensor/tensor.h"

#include <fmt/ranges.h>

#include <cstring>

#include "tensor/quant.h"
#include "tensor/thread_pool.h"

namespace tensor {

std::string shape_str(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// An empty shape gives 1, so a scalar has one element; a zero in any dimension gives 0.
int64_t shape_numel(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Row-major strides in elements, built from the last dimension backwards: [2, 3, 4] gives [12, 4,
// 1].
Shape contiguous_strides(const Shape& shape) {
  Shape s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    acc *= shape[i];
  }
  return s;
}

struct TensorAccess {
  // Assembles a view without checking it: the caller must make sure that every index the shape
  // allows lands inside the storage. The offset counts elements, so a byte position has to be
  // converted first.
  static Tensor make(std::shared_ptr<Storage> st, DType dt, Shape shape, Shape strides, int64_t offset) {
    Tensor t;
    t.storage_ = std::move(st);
    t.dtype_ = dt;
    t.shape_ = std::move(shape);
    t.strides_ = std::move(strides);
    t.offset_ = offset;
    return t;
  }
};

namespace {

Tensor fresh(DType dt, const Shape& shape) {
  const int64_t n = shape_numel(shape);
  const int64_t last = shape.empty() ? 1 : shape.back();
  // Sized as whole rows, because block types are measured per row. A last dimension of 0 is
  // handled apart, since it would otherwise be the divisor; a zero elsewhere makes n / last zero
  // rows.
  const size_t bytes = last == 0 ? 0 : row_bytes(dt, last) * static_cast<size_t>(n / last);
  return TensorAccess::make(Storage::allocate(bytes), dt, shape, contiguous_strides(shape), 0);
}

// Byte offset of element index e; e is a block boundary for block types.
size_t byte_at(DType dt, int64_t e) {
  // Divides before multiplying, so an index inside a block would silently round down to the
  // block's start. With blocks of 32 elements in 18 bytes, element 64 is at 64 / 32 * 18 = byte
  // 36.
  return static_cast<size_t>(e / block_size(dt)) * type_size(dt);
}

// Alignment that in-place reads of an element or block need: its widest field.
size_t access_alignment(DType dt) {
  using namespace blocks;
  // The flat answer of 2 below holds only while these block layouts keep that alignment; the
  // assertion stops the build if a changed field breaks it.
  static_assert(alignof(Q4_0) == 2 && alignof(Q4_1) == 2 && alignof(Q5_0) == 2 && alignof(Q5_1) == 2 &&
                alignof(Q8_0) == 2 && alignof(Q2_K) == 2 && alignof(Q3_K) == 2 && alignof(Q4_K) == 2 &&
                alignof(Q5_K) == 2 && alignof(Q6_K) == 2);
  if (dt == DType::Q8_K) return alignof(Q8_K);
  return is_quantized(dt) ? 2 : type_size(dt);
}

// Counts negative dimensions from the end: -1 at rank 3 is 2. The result is not range-checked, so
// -4 at rank 3 comes back as -1 and callers must test both bounds.
int norm_dim(int d, int rank) { return d < 0 ? d + rank : d; }

// Copies a strided view into packed memory, innermost dimension contiguous in dst.
template <size_t ES>
void copy_strided(const std::byte* src, std::byte* dst, const Shape& shape, const Shape& strides) {
  const int rank = static_cast<int>(shape.size());
  if (rank == 0) {
    std::memcpy(dst, src, ES);
    return;
  }
  const int64_t inner = shape.back();
  const int64_t is = strides.back();
  // The divisor is raised to 1 because this runs before the check for an empty inner dimension.
  const int64_t outer = shape_numel(shape) / std::max<int64_t>(inner, 1);
  if (inner == 0) return;
  // idx counts through the outer dimensions like an odometer, last one fastest, while dst only
  // moves forward. For shape [2, 3] with strides [1, 2], the first row reads elements 0, 2, 4 and
  // the second 1, 3, 5.
  std::vector<int64_t> idx(rank, 0);
  for (int64_t o = 0; o < outer; ++o) {
    int64_t off = 0;
    for (int d = 0; d < rank - 1; ++d) off += idx[d] * strides[d];
    const std::byte* s = src + off * static_cast<int64_t>(ES);
    if (is == 1) {
      std::memcpy(dst, s, static_cast<size_t>(inner) * ES);
    } else {
      for (int64_t i = 0; i < inner; ++i) std::memcpy(dst + i * ES, s + i * is * static_cast<int64_t>(ES), ES);
    }
    dst += inner * static_cast<int64_t>(ES);
    for (int d = rank - 2; d >= 0; --d) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
}

}  // namespace

Tensor Tensor::zeros(const Shape& shape, DType dtype) { return fresh(dtype, shape); }

// Like zeros, but the memory may hold anything, so the caller has to write each element before
// reading it.
Tensor Tensor::empty(const Shape& shape, DType dtype) {
  const int64_t n = shape_numel(shape);
  const int64_t last = shape.empty() ? 1 : shape.back();
  const size_t bytes = last == 0 ? 0 : row_bytes(dtype, last) * static_cast<size_t>(n / last);
  return TensorAccess::make(Storage::allocate_uninit(bytes), dtype, shape, contiguous_strides(shape), 0);
}

Tensor Tensor::full(const Shape& shape, float value) {
  Tensor t = fresh(DType::F32, shape);
  float* p = t.data_mut<float>();
  std::fill(p, p + t.numel(), value);
  return t;
}

// Copies as many values as both sides hold. Surplus values are ignored, and missing ones stay zero
// because fresh() returns zeroed memory: three values in shape [2, 2] leave the last element 0.
Tensor Tensor::from_f32(std::span<const float> values, const Shape& shape) {
  Tensor t = fresh(DType::F32, shape);
  const size_t n = std::min(values.size(), static_cast<size_t>(t.numel()));
  if (n > 0) std::memcpy(t.raw_mut(), values.data(), n * 4);
  return t;
}

Tensor Tensor::from_u32(std::span<const uint32_t> values, const Shape& shape) {
  Tensor t = fresh(DType::U32, shape);
  const size_t n = std::min(values.size(), static_cast<size_t>(t.numel()));
  if (n > 0) std::memcpy(t.raw_mut(), values.data(), n * 4);
  return t;
}

Tensor Tensor::scalar(float value) { return full({}, value); }

Tensor Tensor::arange(int64_t n) {
  Tensor t = fresh(DType::F32, {n});
  float* p = t.data_mut<float>();
  for (int64_t i = 0; i < n; ++i) p[i] = static_cast<float>(i);
  return t;
}

// Checks a shape and position against a buffer before building a view on it. The result shares the
// buffer's memory unless the data is misaligned, in which case it owns a copy and later writes to
// one are not seen in the other.
Result<Tensor> Tensor::from_storage(std::shared_ptr<Storage> storage, size_t byte_offset, DType dtype,
                                    const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d < 0) return Error(fmt::format("negative dimension in shape {}", shape_str(shape)));
    // The cap on the element count also leaves room for the byte arithmetic below, which
    // multiplies by the type size.
    if (__builtin_mul_overflow(n, d, &n) || n > (int64_t{1} << 52))
      return Error(fmt::format("shape {} is too large", shape_str(shape)));
  }
  const int64_t last = shape.empty() ? 1 : shape.back();
  if (last % block_size(dtype) != 0)
    return Error(fmt::format("last dimension {} of a {} tensor is not a multiple of the block size {}", last,
                             name(dtype), block_size(dtype)));
  const size_t bytes = static_cast<size_t>(n / block_size(dtype)) * type_size(dtype);
  // Written as a subtraction, after the first test has shown it cannot wrap; byte_offset + bytes
  // could overflow and pass.
  if (byte_offset > storage->size() || bytes > storage->size() - byte_offset)
    return Error(fmt::format("tensor data ({} bytes at {}) lies outside its {}-byte buffer", bytes, byte_offset,
                             storage->size()));
  if (byte_offset % access_alignment(dtype) != 0) {
    // Misaligned data would need unaligned loads everywhere: copy it.
    auto copy = Storage::copy_of(storage->data() + byte_offset, bytes);
    return TensorAccess::make(std::move(copy), dtype, shape, contiguous_strides(shape), 0);
  }
  // Only block types get here: for the others the alignment tested above is the type size itself,
  // so their offset is already a whole number of elements.
  if (byte_offset % type_size(dtype) != 0) {
    // Offsets count elements, so a block type that starts between block
    // boundaries of the storage views a slice that starts where it does.
    auto slice = Storage::slice(std::move(storage), byte_offset, bytes);
    return TensorAccess::make(std::move(slice), dtype, shape, contiguous_strides(shape), 0);
  }
  // Bytes to elements, the reverse of byte_at: an F32 tensor at byte 40 starts at element 10, and
  // 18-byte blocks of 32 at byte 72 start at element 128.
  const int64_t off = static_cast<int64_t>(byte_offset / type_size(dtype)) * block_size(dtype);
  return TensorAccess::make(std::move(storage), dtype, shape, contiguous_strides(shape), off);
}

// A dimension out of range yields 0 instead of an error, so callers cannot tell it from an empty
// dimension.
int64_t Tensor::dim(int d) const {
  const int i = norm_dim(d, rank());
  if (i < 0 || i >= rank()) return 0;
  return shape_[i];
}

bool Tensor::is_contiguous() const {
  int64_t acc = 1;
  for (size_t i = shape_.size(); i-- > 0;) {
    // The stride of a size-1 dimension is never stepped over, so any value passes. The offset is
    // not looked at either: a run of rows narrowed out of a larger tensor still counts as
    // contiguous.
    if (shape_[i] != 1 && strides_[i] != acc) return false;
    acc *= shape_[i];
  }
  return true;
}

size_t Tensor::nbytes() const {
  const int64_t last = shape_.empty() ? 1 : shape_.back();
  if (last == 0) return 0;
  return row_bytes(dtype_, last) * static_cast<size_t>(numel() / last);
}

const std::byte* Tensor::raw() const { return storage_->data() + byte_at(dtype_, offset_); }
std::byte* Tensor::raw_mut() const { return storage_->data() + byte_at(dtype_, offset_); }

// Returns the same view, sharing memory, when it is already packed; only otherwise is there a
// copy. Use clone() where the result must be independent.
Tensor Tensor::contiguous() const {
  if (is_contiguous()) return *this;
  Tensor out = fresh(dtype_, shape_);
  const std::byte* base = storage_->data();
  if (is_quantized(dtype_)) {
    // Rows stay packed; copy row by row.
    const int64_t last = shape_.back();
    const size_t rb = row_bytes(dtype_, last);
    const int64_t rows = numel() / std::max<int64_t>(last, 1);
    std::vector<int64_t> idx(rank(), 0);
    std::byte* dst = out.raw_mut();
    for (int64_t r = 0; r < rows; ++r) {
      int64_t off = offset_;
      // The last dimension is left out of the sum: its elements stay packed, so each row starts on
      // a block boundary, as byte_at requires.
      for (int d = 0; d < rank() - 1; ++d) off += idx[d] * strides_[d];
      std::memcpy(dst + r * static_cast<int64_t>(rb), base + byte_at(dtype_, off), rb);
      for (int d = rank() - 2; d >= 0; --d) {
        if (++idx[d] < shape_[d]) break;
        idx[d] = 0;
      }
    }
    return out;
  }
  const std::byte* src = base + byte_at(dtype_, offset_);
  switch (type_size(dtype_)) {
    case 1: copy_strided<1>(src, out.raw_mut(), shape_, strides_); break;
    case 2: copy_strided<2>(src, out.raw_mut(), shape_, strides_); break;
    case 4: copy_strided<4>(src, out.raw_mut(), shape_, strides_); break;
    default: copy_strided<8>(src, out.raw_mut(), shape_, strides_); break;
  }
  return out;
}

Tensor Tensor::clone() const {
  Tensor c = contiguous();
  // A different storage means contiguous() has already copied. If it is the same one, the view is
  // packed and a single memcpy of nbytes() from its start covers it.
  if (c.storage_ != storage_) return c;
  Tensor out = fresh(dtype_, shape_);
  if (nbytes() > 0) std::memcpy(out.raw_mut(), raw(), nbytes());
  return out;
}

std::vector<float> Tensor::to_f32_vector() const {
  if (!defined()) return {};
  Tensor c = contiguous();
  std::vector<float> out(static_cast<size_t>(numel()));
  if (!out.empty()) dequantize_row(dtype_, c.raw(), out.data(), numel());
  return out;
}

std::vector<int64_t> Tensor::to_i64_vector() const {
  Tensor c = contiguous();
  const int64_t n = numel();
  std::vector<int64_t> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    switch (dtype_) {
      case DType::U32: out[i] = c.data<uint32_t>()[i]; break;
      case DType::I32: out[i] = c.data<int32_t>()[i]; break;
      case DType::I64: out[i] = c.data<int64_t>()[i]; break;
      case DType::U8: out[i] = c.data<uint8_t>()[i]; break;
      default: {
        float v;
        dequantize_row(dtype_ == DType::F32 ? DType::F32 : dtype_, c.raw() + i * type_size(dtype_), &v, 1);
        out[i] = static_cast<int64_t>(v);
      }
    }
  }
  return out;
}

Result<float> Tensor::item() const {
  if (numel() != 1) return Error(fmt::format("item() needs one element, the shape is {}", shape_str(shape_)));
  return to_f32_vector()[0];
}

// Accepts one -1, whose size is worked out from the others: 12 elements as [3, -1] give 12 / 3 =
// 4. The result shares memory with this tensor if that is contiguous, and is a copy otherwise.
Result<Tensor> Tensor::reshape(Shape shape) const {
  int infer = -1;
  int64_t known = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) return Error("reshape: more than one dimension is -1");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      return Error(fmt::format("reshape: invalid shape {}", shape_str(shape)));
    } else {
      known *= shape[i];
    }
  }
  if (infer >= 0) {
    // With a zero among the known dimensions any size would fit the -1, and the division would
    // fail.
    if (known == 0 || numel() % known != 0)
      return Error(fmt::format("reshape: cannot infer a dimension of {} for {} elements", shape_str(shape), numel()));
    shape[infer] = numel() / known;
  }
  if (shape_numel(shape) != numel())
    return Error(fmt::format("reshape: {} has {} elements, {} needs {}", shape_str(shape_), numel(),
                             shape_str(shape), shape_numel(shape)));
  if (is_quantized(dtype_) && (shape.empty() || shape.back() % block_size(dtype_) != 0))
    return Error(fmt::format("reshape: last dimension of {} must be whole {} blocks", shape_str(shape), name(dtype_)));
  // The new strides assume packed elements in row-major order, so strided views must be packed
  // before the shape is replaced.
  Tensor c = contiguous();
  c.strides_ = contiguous_strides(shape);
  c.shape_ = std::move(shape);
  return c;
}

Result<Tensor> Tensor::narrow(int d, int64_t start, int64_t len) const {
  const int i = norm_dim(d, rank());
  if (i < 0 || i >= rank()) return Error(fmt::format("narrow: dimension {} out of range for shape {}", d, shape_str(shape_)));
  if (start < 0 || len < 0 || start > shape_[i] || len > shape_[i] - start)
    return Error(fmt::format("narrow: range {}..{} is out of bounds for dimension {} of shape {}", start,
                             start + len, i, shape_str(shape_)));
  if (is_quantized(dtype_) && i == rank() - 1 && (start % block_size(dtype_) != 0 || len % block_size(dtype_) != 0))
    return Error(fmt::format("narrow: a {} row can only be cut at block boundaries", name(dtype_)));
  // Only the start and one length change; strides stay those of the full tensor. Narrowing [4, 5]
  // to rows 1..3 moves the offset by 1 * 5 and gives [2, 5] on the same memory.
  Tensor t = *this;
  t.offset_ += start * strides_[i];
  t.shape_[i] = len;
  return t;
}

Result<Tensor> Tensor::at(int d, int64_t index) const {
  const int i = norm_dim(d, rank());
  Tensor t = TRY(narrow(d, index, 1));
  if (is_quantized(dtype_) && i == rank() - 1) return Error("at: cannot index inside a quantized row");
  // narrow has checked the index and left this dimension at size 1, with the offset already on the
  // chosen entry, so it can simply be dropped.
  t.shape_.erase(t.shape_.begin() + i);
  t.strides_.erase(t.strides_.begin() + i);
  return t;
}

Result<Tensor> Tensor::transpose(int d0, int d1) const {
  const int a = norm_dim(d0, rank()), b = norm_dim(d1, rank());
  if (a < 0 || b < 0 || a >= rank() || b >= rank())
    return Error(fmt::format("transpose: dimensions {} and {} out of range for shape {}", d0, d1, shape_str(shape_)));
  if (a == b) return *this;
  if (is_quantized(dtype_) && (a == rank() - 1 || b == rank() - 1))
    return Error(fmt::format("transpose: cannot move the packed last dimension of a {} tensor", name(dtype_)));
  Tensor t = *this;
  std::swap(t.shape_[a], t.shape_[b]);
  std::swap(t.strides_[a], t.strides_[b]);
  return t;
}

Result<Tensor> Tensor::permute(const std::vector<int>& order) const {
  if (static_cast<int>(order.size()) != rank())
    return Error(fmt::format("permute: {} dimensions given for shape {}", order.size(), shape_str(shape_)));
  // As many entries as dimensions, each in range and none repeated, is exactly a permutation.
  // Order {2, 0, 1} turns [2, 3, 4] with strides [12, 4, 1] into [4, 2, 3] with [1, 12, 4].
  std::vector<bool> seen(rank(), false);
  Tensor t = *this;
  for (int k = 0; k < rank(); ++k) {
    const int src = norm_dim(order[k], rank());
    if (src < 0 || src >= rank() || seen[src]) return Error("permute: order is not a permutation");
    seen[src] = true;
    t.shape_[k] = shape_[src];
    t.strides_[k] = strides_[src];
  }
  if (is_quantized(dtype_) && norm_dim(order.back(), rank()) != rank() - 1)
    return Error("permute: cannot move the packed last dimension of a quantized tensor");
  return t;
}

Result<Tensor> Tensor::unsqueeze(int d) const {
  // There is one more place to insert than there are dimensions, hence the + 1: -1 appends after
  // the last one.
  const int i = d < 0 ? d + rank() + 1 : d;
  if (i < 0 || i > rank()) return Error(fmt::format("unsqueeze: dimension {} out of range for shape {}", d, shape_str(shape_)));
  Tensor t = *this;
  const int64_t stride = i < rank() ? strides_[i] * shape_[i] : 1;
  t.shape_.insert(t.shape_.begin() + i, 1);
  t.strides_.insert(t.strides_.begin() + i, stride);
  return t;
}

Result<Tensor> Tensor::squeeze(int d) const {
  const int i = norm_dim(d, rank());
  if (i < 0 || i >= rank() || shape_[i] != 1)
    return Error(fmt::format("squeeze: dimension {} of shape {} is not 1", d, shape_str(shape_)));
  Tensor t = *this;
  t.shape_.erase(t.shape_.begin() + i);
  t.strides_.erase(t.strides_.begin() + i);
  return t;
}

Result<Tensor> Tensor::broadcast_to(const Shape& shape) const {
  if (shape.size() < shape_.size())
    return Error(fmt::format("cannot broadcast {} to {}", shape_str(shape_), shape_str(shape)));
  if (is_quantized(dtype_)) return Error("broadcast_to: quantized tensors cannot be broadcast");
  Tensor t = *this;
  // Shapes are aligned at their last dimensions, and new leading ones keep stride 0. Broadcasting
  // [3, 1] to [2, 3, 4] gives strides [0, 1, 0], so many indices share one element and the view
  // should not be written through.
  const size_t extra = shape.size() - shape_.size();
  t.shape_ = shape;
  t.strides_.assign(shape.size(), 0);
  for (size_t k = 0; k < shape_.size(); ++k) {
    const size_t o = k + extra;
    if (shape_[k] == shape[o]) {
      t.strides_[o] = strides_[k];
    } else if (shape_[k] == 1) {
      t.strides_[o] = 0;
    } else {
      return Error(fmt::format("cannot broadcast {} to {}", shape_str(shape_), shape_str(shape)));
    }
  }
  return t;
}

Result<Tensor> Tensor::flatten_to_2d() const {
  if (rank() == 0) return reshape({1, 1});
  return reshape({numel() / std::max<int64_t>(shape_.back(), 1), shape_.back()});
}

// Converts row by row, through a float buffer unless the source is F32 already. Asking for the
// current dtype returns a view of the same memory, not a copy.
Result<Tensor> Tensor::to(DType dt) const {
  if (dt == dtype_) return *this;
  if (!can_quantize_to(dt)) return Error(fmt::format("cannot convert {} to {}", name(dtype_), name(dt)));
  const int64_t last = shape_.empty() ? 1 : shape_.back();
  if (last % block_size(dt) != 0)
    return Error(fmt::format("cannot convert a tensor of shape {} to {}: the last dimension is not a multiple of {}",
                             shape_str(shape_), name(dt), block_size(dt)));
  Tensor src = contiguous();
  Tensor out = fresh(dt, shape_);
  const int64_t rows = last == 0 ? 0 : numel() / last;
  const size_t sb = row_bytes(dtype_, last), db = row_bytes(dt, last);
  // Grains of about 65536 elements keep small tensors on one thread: rows of 4096 are dealt out at
  // least 16 at a time. Each row is written by one task alone, so no locking is needed, and the
  // buffer is per task.
  parallel_for(rows, std::max<int64_t>(1, 65536 / std::max<int64_t>(last, 1)), [&](int64_t b, int64_t e) {
    std::vector<float> buf(dtype_ == DType::F32 ? 0 : static_cast<size_t>(last));
    for (int64_t r = b; r < e; ++r) {
      const std::byte* s = src.raw() + r * static_cast<int64_t>(sb);
      std::byte* d = out.raw_mut() + r * static_cast<int64_t>(db);
      if (dtype_ == DType::F32) {
        quantize_row(dt, reinterpret_cast<const float*>(s), d, last);
      } else {
        dequantize_row(dtype_, s, buf.data(), last);
        quantize_row(dt, buf.data(), d, last);
      }
    }
  });
  return out;
}

}  // namespace tensor
