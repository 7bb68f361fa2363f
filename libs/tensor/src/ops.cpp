/*
 * Joins, picks, adds up and rotates tensor data, with each operation building a new tensor for its
 * result. Arguments are checked first, and an Error is returned before any output is allocated.
 * Concat and index_select copy raw bytes and keep the element type, so quantized rows move whole
 * and cannot be cut or joined along the last dimension. Embedding, index_add and rope_interleaved
 * produce floats instead. Index tensors go through read_ids, which lets the copy loops use the
 * indices without further tests.
 */
#include "tensor/ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tensor/quant.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// Widens the ids to int64 and accepts only 0 to limit - 1. Negative ids are errors and do not
// count from the end, unlike negative dimensions.
Result<std::vector<int64_t>> read_ids(const Tensor& ids, int64_t limit, std::string_view op) {
  if (ids.dtype() != DType::U32 && ids.dtype() != DType::I32 && ids.dtype() != DType::I64 && ids.dtype() != DType::U8)
    return Error(fmt::format("{}: ids must be integers, got {}", op, name(ids.dtype())));
  std::vector<int64_t> v = ids.to_i64_vector();
  for (int64_t i : v)
    if (i < 0 || i >= limit) return Error(fmt::format("{}: index {} is out of range for size {}", op, i, limit));
  return v;
}

// Maps -1 at rank 3 to 2. The result may still be out of range, so callers test it before use.
int norm_dim(int d, int rank) { return d < 0 ? d + rank : d; }

}  // namespace

Result<Tensor> concat(const std::vector<Tensor>& parts, int dim) {
  if (parts.empty()) return Error("concat: no tensors");
  const Tensor& first = parts[0];
  const int rank = first.rank();
  const int d = norm_dim(dim, rank);
  if (d < 0 || d >= rank) return Error(fmt::format("concat: dimension {} out of range for {}", dim, shape_str(first.shape())));
  Shape shape = first.shape();
  // The joined dimension starts at 0 and grows by each part's size: [2, 3] and [5, 3] along
  // dimension 0 give [7, 3].
  shape[d] = 0;
  for (const auto& p : parts) {
    if (p.rank() != rank || p.dtype() != first.dtype())
      return Error(fmt::format("concat: {} {} does not match {} {}", name(p.dtype()), shape_str(p.shape()),
                               name(first.dtype()), shape_str(first.shape())));
    for (int i = 0; i < rank; ++i)
      if (i != d && p.shape()[i] != first.shape()[i])
        return Error(fmt::format("concat: shapes {} and {} differ outside dimension {}", shape_str(p.shape()),
                                 shape_str(first.shape()), d));
    shape[d] += p.shape()[d];
  }
  if (is_quantized(first.dtype()) && d == rank - 1) return Error("concat: cannot join quantized rows");
  Tensor out = Tensor::zeros(shape, first.dtype());
  int64_t outer = 1;
  for (int i = 0; i < d; ++i) outer *= shape[i];
  // Bytes of one slice below dimension d, per unit of dimension d.
  const int64_t last = shape.back();
  // For F32 [2, 3, 4] and d = 0, a row takes 16 bytes and 12 / 4 = 3 rows lie below, so unit is
  // 48; for the last dimension it is one element, 4 bytes. The max avoids dividing by an empty
  // last dimension.
  const size_t unit = d == rank - 1 ? type_size(first.dtype())
                                    : row_bytes(first.dtype(), last) * static_cast<size_t>(shape_numel(Shape(shape.begin() + d + 1, shape.end())) / std::max<int64_t>(last, 1));
  const size_t out_row = unit * static_cast<size_t>(shape[d]);
  size_t at = 0;
  for (const auto& p : parts) {
    // The offsets below assume packed rows, so a strided part has to be made contiguous first.
    const Tensor c = p.contiguous();
    const size_t part_row = unit * static_cast<size_t>(p.shape()[d]);
    // Each part fills its own column of bytes in every outer row. Joining F32 [2, 3] and [2, 1]
    // along dimension 1 gives out_row = 16; the second part starts at = 12 and lands at bytes 12
    // and 28.
    for (int64_t o = 0; o < outer; ++o)
      std::memcpy(out.raw_mut() + o * out_row + at, c.raw() + o * part_row, part_row);
    at += part_row;
  }
  return out;
}

Result<Tensor> embedding(const Tensor& table, const Tensor& ids) {
  if (table.rank() != 2) return Error(fmt::format("embedding: table must be 2-D, got {}", shape_str(table.shape())));
  const std::vector<int64_t> v = TRY(read_ids(ids, table.dim(0), "embedding"));
  const int64_t h = table.dim(1);
  // The row width is appended to the shape of the ids: ids [2, 5] and a table [100, 64] give [2,
  // 5, 64].
  Shape shape = ids.shape();
  shape.push_back(h);
  Tensor out = Tensor::zeros(shape);
  const Tensor t = table.contiguous();
  const size_t rb = row_bytes(t.dtype(), h);
  float* d = out.data_mut<float>();
  // Only the rows asked for are decoded, straight from their stored type; a repeated id is decoded
  // again.
  for (size_t i = 0; i < v.size(); ++i) dequantize_row(t.dtype(), t.raw() + v[i] * static_cast<int64_t>(rb), d + i * h, h);
  return out;
}

Result<Tensor> index_select(const Tensor& x, const Tensor& ids, int dim) {
  const int d = norm_dim(dim, x.rank());
  if (d < 0 || d >= x.rank()) return Error(fmt::format("index_select: dimension {} out of range for {}", dim, shape_str(x.shape())));
  if (ids.rank() != 1) return Error("index_select: ids must be 1-D");
  if (is_quantized(x.dtype()) && d == x.rank() - 1) return Error("index_select: cannot pick inside quantized rows");
  const std::vector<int64_t> v = TRY(read_ids(ids, x.dim(d), "index_select"));
  Shape shape = x.shape();
  shape[d] = static_cast<int64_t>(v.size());
  Tensor out = Tensor::zeros(shape, x.dtype());
  const Tensor c = x.contiguous();
  int64_t outer = 1;
  for (int i = 0; i < d; ++i) outer *= shape[i];
  const int64_t last = x.shape().back();
  const size_t unit = d == x.rank() - 1 ? type_size(x.dtype())
                                        : row_bytes(x.dtype(), last) * static_cast<size_t>(shape_numel(Shape(shape.begin() + d + 1, shape.end())) / std::max<int64_t>(last, 1));
  // Output follows the order of ids, repeats included. For shape [2, 3], dim 1 and ids {2, 0}, the
  // step o = 1, i = 0 copies element 1 * 3 + 2 = 5 to element 1 * 2 + 0 = 2.
  for (int64_t o = 0; o < outer; ++o)
    for (size_t i = 0; i < v.size(); ++i)
      std::memcpy(out.raw_mut() + (o * static_cast<int64_t>(v.size()) + static_cast<int64_t>(i)) * unit,
                  c.raw() + (o * x.dim(d) + v[i]) * unit, unit);
  return out;
}

Result<Tensor> index_add(const Tensor& dst, const Tensor& ids, const Tensor& src, int dim) {
  const int d = norm_dim(dim, dst.rank());
  if (d < 0 || d >= dst.rank()) return Error(fmt::format("index_add: dimension {} out of range", dim));
  if (ids.rank() != 1) return Error("index_add: ids must be 1-D");
  const std::vector<int64_t> v = TRY(read_ids(ids, dst.dim(d), "index_add"));
  Shape want = dst.shape();
  want[d] = static_cast<int64_t>(v.size());
  if (src.shape() != want)
    return Error(fmt::format("index_add: source {} should be {}", shape_str(src.shape()), shape_str(want)));
  // The sums go into a clone, so dst keeps its values; the result is F32 whatever type dst has.
  Tensor out = to_f32(dst).clone();
  const Tensor s = to_f32(src);
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < d; ++i) outer *= dst.shape()[i];
  for (int i = d + 1; i < dst.rank(); ++i) inner *= dst.shape()[i];
  float* o = out.data_mut<float>();
  const float* sp = s.data<float>();
  const int64_t n = static_cast<int64_t>(v.size());
  // Repeated ids accumulate, since each source slice is added in turn. For dst [2, 4, 3] and dim
  // 1, b = 1 and index 2 address the slice at (1 * 4 + 2) * 3 = 18.
  for (int64_t b = 0; b < outer; ++b)
    for (int64_t i = 0; i < n; ++i) {
      float* dr = o + (b * dst.dim(d) + v[i]) * inner;
      const float* sr = sp + (b * n + i) * inner;
      for (int64_t j = 0; j < inner; ++j) dr[j] += sr[j];
    }
  return out;
}

Result<Tensor> rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.rank() < 2 || x.dim(-1) % 2 != 0)
    return Error(fmt::format("rope: input {} needs (…, T, D) with D even", shape_str(x.shape())));
  const int64_t T = x.dim(-2), D = x.dim(-1);
  if (cos.rank() != 2 || cos.dim(0) != T || cos.dim(1) != D / 2 || sin.shape() != cos.shape())
    return Error(fmt::format("rope: cos {} and sin {} should be [{}, {}]", shape_str(cos.shape()),
                             shape_str(sin.shape()), T, D / 2));
  const Tensor xf = to_f32(x), cf = to_f32(cos), sf = to_f32(sin);
  Tensor out = Tensor::zeros(x.shape());
  const int64_t rows = x.numel() / D;
  const float* s = xf.data<float>();
  const float* cp = cf.data<float>();
  const float* sp = sf.data<float>();
  float* o = out.data_mut<float>();
  parallel_for(rows, 64, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      // Rows run through all positions before the next leading index, so the position is r mod T
      // and the tables are shared by the leading dimensions: with T = 4, row 9 uses table row 1.
      const int64_t t = r % T;
      const float* xr = s + r * D;
      float* orow = o + r * D;
      const float* c = cp + t * (D / 2);
      const float* sn = sp + t * (D / 2);
      for (int64_t i = 0; i < D / 2; ++i) {
        // Neighbouring values form one pair, turned by the angle for this position and pair. With
        // cos 0 and sin 1, (1, 2) becomes (-2, 1).
        const float x0 = xr[2 * i], x1 = xr[2 * i + 1];
        orow[2 * i] = x0 * c[i] - x1 * sn[i];
        orow[2 * i + 1] = x0 * sn[i] + x1 * c[i];
      }
    }
  });
  return out;
}

}  // namespace tensor
