// Attention in blocks of queries and keys with a running softmax: per
// block of queries, each block of keys gives scores (q · kᵀ, in cache),
// the row maxima so far rescale what the earlier blocks summed, and the
// exponentiated scores times the block's values are added to the output.
// q, k and v are read where they lie (any strides, the last dimension
// contiguous), so transposed head views and heads packed side by side in
// the projections' rows need no copies.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// A (…, T, D) operand: the batch entry's first row and the row stride.
struct Rows {
  const float* base;
  Shape lead_strides;  // per leading dimension
  int64_t row_stride;
  const float* at(const Shape& lead, int64_t b) const {
    int64_t off = 0;
    for (int d = static_cast<int>(lead.size()) - 1; d >= 0; --d) {
      off += b % lead[d] * lead_strides[d];
      b /= lead[d];
    }
    return base + off;
  }
};

// An F32 view of x whose last dimension is contiguous (x itself when it is).
Tensor rows_view(const Tensor& x) {
  if (x.dtype() == DType::F32 && (x.strides().back() == 1 || x.dim(-1) == 1)) return x;
  return to_f32(x);
}

Rows rows_of(const Tensor& x) {
  const int r = x.rank();
  return {x.data<float>(), Shape(x.strides().begin(), x.strides().end() - 2), x.strides()[r - 2]};
}

struct Job {
  Shape lead;
  int64_t Tq, Tk, D, Dv;
  Rows q, k, v, out;
  // Broadcast (…, Tq, Tk) views, or undefined.
  Tensor mask, bias;
  float scale;
  bool causal;
  kern::Isa isa;
};

constexpr int64_t kQueryBlock = 64;
constexpr int64_t kKeyBlock = 512;

// One block of queries of one batch entry.
void attend(const Job& j, int64_t b, int64_t q0, int64_t nq, std::vector<float>& scratch) {
  const float* q = j.q.at(j.lead, b) + q0 * j.q.row_stride;
  const float* k = j.k.at(j.lead, b);
  const float* v = j.v.at(j.lead, b);
  float* out = const_cast<float*>(j.out.at(j.lead, b)) + q0 * j.out.row_stride;
  const int64_t ldo = j.out.row_stride;
  // Keys past the last one any query of the block sees are skipped.
  const int64_t shift = j.Tk - j.Tq;
  const int64_t key_end = j.causal ? std::clamp<int64_t>(q0 + nq + shift, 0, j.Tk) : j.Tk;
  const int64_t kb = std::min(kKeyBlock, std::max<int64_t>(key_end, 1));
  scratch.resize(static_cast<size_t>(nq * kb + nq * j.Dv + 2 * nq));
  float* scores = scratch.data();
  float* part = scores + nq * kb;
  float* mx = part + nq * j.Dv;  // running maximum of the scaled scores per query
  float* sum = mx + nq;          // running sum of their exponentials
  std::fill(mx, mx + nq, -INFINITY);
  std::fill(sum, sum + nq, 0.0f);
  for (int64_t i = 0; i < nq; ++i) std::fill(out + i * ldo, out + i * ldo + j.Dv, 0.0f);
  const bool shaped = j.mask.defined() || j.bias.defined() || j.causal || !(j.scale > 0.0f);
  for (int64_t k0 = 0; k0 < key_end; k0 += kb) {
    const int64_t nk = std::min(kb, key_end - k0);
    kern::sgemm(nq, nk, j.D, q, j.q.row_stride, kern::GemmB{k + k0 * j.k.row_stride, 1, j.k.row_stride}, scores, nk,
                j.isa);
    for (int64_t i = 0; i < nq; ++i) {
      float* row = scores + i * nk;
      float scale = j.scale;
      if (shaped) {
        // Scaled, biased and masked here; the exponentials then take them as they are.
        const int64_t qi = q0 + i;
        const int64_t visible = j.causal ? std::clamp<int64_t>(qi + shift + 1 - k0, 0, nk) : nk;
        const float* bias = nullptr;
        const float* mask = nullptr;
        int64_t bs = 0, ms = 0;
        if (j.bias.defined()) {
          bias = j.bias.data<float>();
          int64_t off = qi * j.bias.strides()[j.bias.rank() - 2] + k0 * j.bias.strides().back();
          int64_t bb = b;
          for (int d = static_cast<int>(j.lead.size()) - 1; d >= 0; --d) off += bb % j.lead[d] * j.bias.strides()[d], bb /= j.lead[d];
          bias += off;
          bs = j.bias.strides().back();
        }
        if (j.mask.defined()) {
          mask = j.mask.data<float>();
          int64_t off = qi * j.mask.strides()[j.mask.rank() - 2] + k0 * j.mask.strides().back();
          int64_t bb = b;
          for (int d = static_cast<int>(j.lead.size()) - 1; d >= 0; --d) off += bb % j.lead[d] * j.mask.strides()[d], bb /= j.lead[d];
          mask += off;
          ms = j.mask.strides().back();
        }
        for (int64_t c = 0; c < visible; ++c) {
          float s = row[c] * scale;
          if (bias != nullptr) s += bias[c * bs];
          if (mask != nullptr && mask[c * ms] != 0.0f) s = -INFINITY;
          row[c] = s;
        }
        std::fill(row + visible, row + nk, -INFINITY);
        scale = 1.0f;
      }
      const float block_max = kern::row_max(row, nk, j.isa) * scale;
      const float m = std::max(mx[i], block_max);
      if (m == -INFINITY) {  // nothing visible yet: no weight anywhere
        std::fill(row, row + nk, 0.0f);
        continue;
      }
      // Rescale what earlier blocks summed to the new maximum.
      if (mx[i] != m && mx[i] != -INFINITY) {
        const float f = std::exp(mx[i] - m);
        sum[i] *= f;
        for (int64_t c = 0; c < j.Dv; ++c) out[i * ldo + c] *= f;
      }
      mx[i] = m;
      sum[i] += kern::exp_affine(row, nk, scale, m, j.isa);
    }
    kern::sgemm(nq, j.Dv, nk, scores, nk, kern::GemmB{v + k0 * j.v.row_stride, j.v.row_stride, 1}, part, j.Dv, j.isa);
    for (int64_t i = 0; i < nq; ++i)
      kern::binary_row(kern::Bin::Add, out + i * ldo, 1, part + i * j.Dv, 1, out + i * ldo, j.Dv, j.isa);
  }
  for (int64_t i = 0; i < nq; ++i) {
    const float inv = sum[i] > 0.0f ? 1.0f / sum[i] : 0.0f;
    kern::map_row(kern::Map::MulScalar, inv, out + i * ldo, out + i * ldo, j.Dv, j.isa);
  }
}

// Checks shapes, takes F32 row views and runs every block; `out` has the
// query rows' layout described by `out_rows`.
Result<void> run(const Tensor& q0, const Tensor& k0, const Tensor& v0, const AttentionOptions& o, const Rows& out_rows,
                 kern::Isa isa) {
  const Shape lead(q0.shape().begin(), q0.shape().end() - 2);
  Job j;
  j.lead = lead;
  j.Tq = q0.dim(-2), j.D = q0.dim(-1), j.Tk = k0.dim(-2), j.Dv = v0.dim(-1);
  const Tensor q = rows_view(q0), k = rows_view(k0), v = rows_view(v0);
  j.q = rows_of(q), j.k = rows_of(k), j.v = rows_of(v), j.out = out_rows;
  Shape scores = lead;
  scores.push_back(j.Tq), scores.push_back(j.Tk);
  for (const auto& [src, dst, what] : {std::tuple{&o.mask, &j.mask, "mask"}, std::tuple{&o.bias, &j.bias, "bias"}}) {
    if (!src->defined()) continue;
    auto b = to_f32(*src).broadcast_to(scores);
    if (!b.ok())
      return Error(fmt::format("attention: {} {} does not broadcast to the scores {}", what, shape_str(src->shape()),
                               shape_str(scores)));
    *dst = std::move(b).value();
  }
  j.scale = o.scale, j.causal = o.causal, j.isa = isa;
  const int64_t batch = shape_numel(lead), qblocks = (j.Tq + kQueryBlock - 1) / kQueryBlock;
  if (batch == 0 || j.Tq == 0 || j.Dv == 0) return {};
  parallel_for(batch * qblocks, 1, [&](int64_t s, int64_t e) {
    std::vector<float> scratch;
    for (int64_t t = s; t < e; ++t) {
      const int64_t q0i = t % qblocks * kQueryBlock;
      attend(j, t / qblocks, q0i, std::min(kQueryBlock, j.Tq - q0i), scratch);
    }
  });
  return {};
}

}  // namespace

namespace kern {
Result<Tensor> attention_at(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o, Isa isa) {
  if (q.rank() < 2 || k.rank() != q.rank() || v.rank() != q.rank())
    return Error(fmt::format("attention: q {}, k {}, v {} need the same rank of at least 2", shape_str(q.shape()),
                             shape_str(k.shape()), shape_str(v.shape())));
  const Shape lead(q.shape().begin(), q.shape().end() - 2);
  if (Shape(k.shape().begin(), k.shape().end() - 2) != lead || Shape(v.shape().begin(), v.shape().end() - 2) != lead ||
      k.dim(-1) != q.dim(-1) || v.dim(-2) != k.dim(-2))
    return Error(fmt::format("attention: q {}, k {}, v {} do not match", shape_str(q.shape()), shape_str(k.shape()),
                             shape_str(v.shape())));
  Shape out_shape = lead;
  out_shape.push_back(q.dim(-2)), out_shape.push_back(v.dim(-1));
  Tensor out = Tensor::empty(out_shape);
  const Shape strides = contiguous_strides(out_shape);
  TRY(run(q, k, v, o, Rows{out.data<float>(), Shape(strides.begin(), strides.end() - 2), v.dim(-1)}, isa));
  return out;
}
}  // namespace kern

Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& options) {
  return kern::attention_at(q, k, v, options, kern::detected_isa());
}

Result<Tensor> multi_head_attention(const Tensor& q, const Tensor& k, const Tensor& v, int64_t heads,
                                    const AttentionOptions& options) {
  if (q.rank() != 3 || k.rank() != 3 || v.rank() != 3 || heads < 1 || q.dim(0) != k.dim(0) || q.dim(0) != v.dim(0) ||
      q.dim(2) % heads != 0 || k.dim(2) != q.dim(2) || v.dim(2) % heads != 0 || v.dim(1) != k.dim(1))
    return Error(fmt::format("multi_head_attention: q {}, k {}, v {} do not split into {} heads", shape_str(q.shape()),
                             shape_str(k.shape()), shape_str(v.shape()), heads));
  const int64_t B = q.dim(0), Tq = q.dim(1), dv = v.dim(2) / heads;
  // (B, T, H·D) -> (B, H, T, D) views.
  auto split = [&](const Tensor& x) -> Result<Tensor> {
    const Tensor r = TRY(x.reshape({x.dim(0), x.dim(1), heads, x.dim(2) / heads}));
    return r.transpose(1, 2);
  };
  Tensor out = Tensor::empty({B, Tq, heads * dv});
  // Output rows (b, t) hold the heads side by side.
  const Rows out_rows{out.data<float>(), {Tq * heads * dv, dv}, heads * dv};
  TRY(run(TRY(split(q)), TRY(split(k)), TRY(split(v)), options, out_rows, kern::detected_isa()));
  return out;
}

}  // namespace tensor
