// Element-wise ops: operands broadcast to the output's shape, dimensions
// merged wherever every operand runs on contiguously, then vectorised row
// kernels (rows.cpp) over pieces of rows spread on the thread pool.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

Result<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  const size_t r = std::max(a.size(), b.size());
  Shape out(r, 1);
  for (size_t i = 0; i < r; ++i) {
    const int64_t da = i + a.size() >= r ? a[i + a.size() - r] : 1;
    const int64_t db = i + b.size() >= r ? b[i + b.size() - r] : 1;
    if (da != db && da != 1 && db != 1)
      return Error(fmt::format("shapes {} and {} do not broadcast", shape_str(a), shape_str(b)));
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Operands at the output's shape with their dimensions merged: an outer
// index space and an inner row, each operand with its strides.
template <size_t N>
struct Walk {
  Shape shape;  // merged, outermost first, at least one dimension
  std::array<Shape, N> strides;
  std::array<const float*, N> base;
};

// `in` are F32 views broadcast to `shape`.
template <size_t N>
Walk<N> make_walk(const Shape& shape, const std::array<Tensor, N>& in) {
  Walk<N> w;
  for (size_t k = 0; k < N; ++k) w.base[k] = in[k].template data<float>();
  for (int d = static_cast<int>(shape.size()) - 1; d >= 0; --d) {
    if (shape[d] == 1) continue;
    bool merge = !w.shape.empty();
    for (size_t k = 0; k < N && merge; ++k) merge = in[k].strides()[d] == w.strides[k].back() * w.shape.back();
    if (merge) {
      w.shape.back() *= shape[d];
      continue;
    }
    w.shape.push_back(shape[d]);
    for (size_t k = 0; k < N; ++k) w.strides[k].push_back(in[k].strides()[d]);
  }
  if (w.shape.empty()) {
    w.shape.push_back(1);
    for (size_t k = 0; k < N; ++k) w.strides[k].push_back(0);
  }
  std::reverse(w.shape.begin(), w.shape.end());
  for (auto& s : w.strides) std::reverse(s.begin(), s.end());
  return w;
}

// Calls row(p, s, y, n) for pieces of the output's rows: p[k] the operands'
// first values, s[k] their strides (0: one value for the whole piece; 1:
// contiguous; others are gathered first), y the output (packed).
template <size_t N, class Row>
void run_walk(const Walk<N>& w, float* out, Row&& row) {
  const int rank = static_cast<int>(w.shape.size());
  const int64_t inner = w.shape.back();
  const int64_t rows = shape_numel(w.shape) / std::max<int64_t>(inner, 1);
  if (inner == 0 || rows == 0) return;
  constexpr int64_t kPiece = 16384;
  const int64_t piece = std::min(inner, kPiece), pieces = (inner + piece - 1) / piece;
  parallel_for(rows * pieces, std::max<int64_t>(1, kPiece / piece), [&](int64_t b, int64_t e) {
    std::vector<int64_t> idx(static_cast<size_t>(rank), 0);
    std::array<std::vector<float>, N> gathered;
    int64_t r = b / pieces;
    for (int d = rank - 2; d >= 0; --d) {
      idx[d] = r % w.shape[d];
      r /= w.shape[d];
    }
    for (int64_t t = b; t < e; ++t) {
      const int64_t ri = t / pieces, s0 = (t % pieces) * piece, n = std::min(piece, inner - s0);
      if (t > b && s0 == 0) {
        for (int d = rank - 2; d >= 0; --d) {
          if (++idx[d] < w.shape[d]) break;
          idx[d] = 0;
        }
      }
      std::array<const float*, N> p;
      std::array<int64_t, N> s;
      for (size_t k = 0; k < N; ++k) {
        int64_t off = 0;
        for (int d = 0; d < rank - 1; ++d) off += idx[d] * w.strides[k][d];
        const int64_t is = w.strides[k].back();
        p[k] = w.base[k] + off + s0 * is;
        s[k] = is;
        if (is != 0 && is != 1) {
          gathered[k].resize(static_cast<size_t>(n));
          for (int64_t i = 0; i < n; ++i) gathered[k][i] = p[k][i * is];
          p[k] = gathered[k].data();
          s[k] = 1;
        }
      }
      row(p.data(), s.data(), out + ri * inner + s0, n);
    }
  });
}

// Runs `row` over the operands broadcast together; the result has their shape.
template <size_t N, class Row>
Result<Tensor> broadcast_op(const std::array<const Tensor*, N>& operands, Row&& row) {
  Shape shape = operands[0]->shape();
  for (size_t k = 1; k < N; ++k) shape = TRY(broadcast_shape(shape, operands[k]->shape()));
  std::array<Tensor, N> in;
  for (size_t k = 0; k < N; ++k) in[k] = TRY(to_f32(*operands[k]).broadcast_to(shape));
  Tensor out = Tensor::empty(shape);
  run_walk(make_walk(shape, in), out.data_mut<float>(), row);
  return out;
}

Result<Tensor> binary(const Tensor& a, const Tensor& b, kern::Bin op) {
  const kern::Isa isa = kern::detected_isa();
  return broadcast_op<2>({&a, &b}, [&](const float* const* p, const int64_t* s, float* y, int64_t n) {
    kern::binary_row(op, p[0], s[0], p[1], s[1], y, n, isa);
  });
}

// A one-operand op over a packed copy of x.
template <class Row>
Tensor map_op(const Tensor& x, Row&& row) {
  const Tensor xf = to_f32(x);
  Tensor out = Tensor::empty(x.shape());
  run_walk(make_walk<1>({xf.numel()}, {xf.reshape({xf.numel()}).value()}), out.data_mut<float>(),
           [&](const float* const* p, const int64_t*, float* y, int64_t n) { row(p[0], y, n); });
  return out;
}

Tensor map(const Tensor& x, kern::Map op, float k = 0.0f) {
  const kern::Isa isa = kern::detected_isa();
  return map_op(x, [&](const float* s, float* y, int64_t n) { kern::map_row(op, k, s, y, n, isa); });
}

}  // namespace

Tensor to_f32(const Tensor& x) {
  if (x.dtype() == DType::F32) return x.contiguous();
  Tensor c = x.contiguous();
  Tensor out = Tensor::empty(x.shape());
  if (x.numel() > 0) {
    const int64_t last = x.rank() == 0 ? 1 : x.shape().back();
    const int64_t rows = x.numel() / last;
    const size_t rb = row_bytes(x.dtype(), last);
    float* d = out.data_mut<float>();
    parallel_for(rows, std::max<int64_t>(1, 16384 / last), [&](int64_t b, int64_t e) {
      for (int64_t r = b; r < e; ++r) dequantize_row(x.dtype(), c.raw() + r * static_cast<int64_t>(rb), d + r * last, last);
    });
  }
  return out;
}

Result<Tensor> add(const Tensor& a, const Tensor& b) { return binary(a, b, kern::Bin::Add); }
Result<Tensor> sub(const Tensor& a, const Tensor& b) { return binary(a, b, kern::Bin::Sub); }
Result<Tensor> mul(const Tensor& a, const Tensor& b) { return binary(a, b, kern::Bin::Mul); }
Result<Tensor> div(const Tensor& a, const Tensor& b) { return binary(a, b, kern::Bin::Div); }
Tensor add_scalar(const Tensor& x, float v) { return map(x, kern::Map::AddScalar, v); }
Tensor mul_scalar(const Tensor& x, float v) { return map(x, kern::Map::MulScalar, v); }
Tensor exp(const Tensor& x) { return map(x, kern::Map::Exp); }
Tensor neg(const Tensor& x) { return map(x, kern::Map::Neg); }
Tensor sqrt(const Tensor& x) { return map(x, kern::Map::Sqrt); }
Tensor sigmoid(const Tensor& x) { return map(x, kern::Map::Sigmoid); }
Tensor tanh(const Tensor& x) {
  return map_op(x, [](const float* s, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = std::tanh(s[i]);
  });
}

Tensor activation(const Tensor& x, Act act) {
  const kern::Isa isa = kern::detected_isa();
  return map_op(x, [&](const float* s, float* y, int64_t n) { kern::act_row(act, s, y, n, isa); });
}
Tensor silu(const Tensor& x) { return activation(x, Act::Silu); }
Tensor gelu(const Tensor& x) { return activation(x, Act::Gelu); }
Tensor gelu_erf(const Tensor& x) { return activation(x, Act::GeluErf); }

Result<Tensor> bias_act(const Tensor& x, const Tensor& bias, Act act) {
  if (!bias.defined()) return activation(x, act);
  if (TRY(broadcast_shape(bias.shape(), x.shape())) != x.shape())
    return Error(fmt::format("bias_act: bias {} does not broadcast to {}", shape_str(bias.shape()), shape_str(x.shape())));
  const kern::Isa isa = kern::detected_isa();
  return broadcast_op<2>({&x, &bias}, [&](const float* const* p, const int64_t* s, float* y, int64_t n) {
    if (s[0] == 0) {  // x itself broadcast along the row: rare, one value
      for (int64_t i = 0; i < n; ++i) kern::bias_act_row(act, p[0], p[1] + i * s[1], 0, y + i, 1, isa);
      return;
    }
    kern::bias_act_row(act, p[0], p[1], s[1], y, n, isa);
  });
}

Result<Tensor> gated(const Tensor& gate, const Tensor& up, Act act) {
  if (gate.shape() != up.shape())
    return Error(fmt::format("gated: gate {} and up {} differ", shape_str(gate.shape()), shape_str(up.shape())));
  const Tensor g = to_f32(gate), u = to_f32(up);
  Tensor out = Tensor::empty(gate.shape());
  const kern::Isa isa = kern::detected_isa();
  const Shape flat = {g.numel()};
  run_walk(make_walk<2>(flat, {g.reshape(flat).value(), u.reshape(flat).value()}), out.data_mut<float>(),
           [&](const float* const* p, const int64_t*, float* y, int64_t n) { kern::gated_row(act, p[0], p[1], y, n, isa); });
  return out;
}

Result<Tensor> glu(const Tensor& x, Act act) {
  if (x.rank() == 0 || x.dim(-1) % 2 != 0)
    return Error(fmt::format("glu: the last dimension of {} does not split in halves", shape_str(x.shape())));
  const Tensor xf = to_f32(x);
  const int64_t f = x.dim(-1) / 2, rows = f == 0 ? 0 : xf.numel() / (2 * f);
  Shape shape = x.shape();
  shape.back() = f;
  Tensor out = Tensor::empty(shape);
  const float* s = xf.data<float>();
  float* d = out.data_mut<float>();
  const kern::Isa isa = kern::detected_isa();
  parallel_for(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(f, 1)), [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) kern::gated_row(act, s + r * 2 * f + f, s + r * 2 * f, d + r * f, f, isa);
  });
  return out;
}

Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  for (const Tensor* t : {&shift, &scale})
    if (TRY(broadcast_shape(t->shape(), x.shape())) != x.shape())
      return Error(fmt::format("modulate: {} does not broadcast to {}", shape_str(t->shape()), shape_str(x.shape())));
  const kern::Isa isa = kern::detected_isa();
  return broadcast_op<3>({&x, &shift, &scale}, [&](const float* const* p, const int64_t* s, float* y, int64_t n) {
    if (s[0] == 0) {
      for (int64_t i = 0; i < n; ++i) kern::modulate_row(p[0], p[1] + i * s[1], 0, p[2] + i * s[2], 0, y + i, 1, isa);
      return;
    }
    kern::modulate_row(p[0], p[1], s[1], p[2], s[2], y, n, isa);
  });
}

Result<Tensor> where(const Tensor& cond, const Tensor& on_true, const Tensor& on_false) {
  return broadcast_op<3>({&cond, &on_true, &on_false}, [](const float* const* p, const int64_t* s, float* y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = p[0][i * s[0]] != 0.0f ? p[1][i * s[1]] : p[2][i * s[2]];
  });
}

Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, float value) {
  if (TRY(broadcast_shape(mask.shape(), x.shape())) != x.shape())
    return Error(fmt::format("masked_fill: mask {} does not broadcast to {}", shape_str(mask.shape()),
                             shape_str(x.shape())));
  return where(mask, Tensor::scalar(value), x);
}

}  // namespace tensor
