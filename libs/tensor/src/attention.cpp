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
  // Each batch entry's keys as panels of kNR keys (kᵀ: D values per key
  // lane), packed once for every block of queries.
  const float* key_panels;
  int64_t panels;  // per batch entry
  // And, when Dv is whole panels, the values as panels of kNR columns
  // (rows contiguous: read in place with the heads' stride, every row would
  // fall in the same few sets of L1).
  const float* value_panels;
};

constexpr int64_t kQueryBlock = 96;  // whole tiles of 12 rows
constexpr int64_t kKeyBlock = 512;
constexpr int64_t NR = kern::kNR;

void pack_keys(const Job& j, int64_t b, float* out) {
  const float* k = j.k.at(j.lead, b);
  for (int64_t p = 0; p < j.panels; ++p)
    kern::pack_rows_to_panel(k + p * NR * j.k.row_stride, j.k.row_stride, std::min(NR, j.Tk - p * NR), j.D,
                             out + p * NR * j.D);
}

void pack_values(const Job& j, int64_t b, float* out) {
  const float* v = j.v.at(j.lead, b);
  for (int64_t c0 = 0; c0 < j.Dv; c0 += NR)
    for (int64_t k = 0; k < j.Tk; ++k) std::copy(v + k * j.v.row_stride + c0, v + k * j.v.row_stride + c0 + NR, out + (c0 * j.Tk + k * NR));
}

// Offset of row qi, column k0 of a broadcast (…, Tq, Tk) view for batch entry b.
const float* score_row(const Tensor& t, const Shape& lead, int64_t b, int64_t qi, int64_t k0) {
  int64_t off = qi * t.strides()[t.rank() - 2] + k0 * t.strides().back();
  for (int d = static_cast<int>(lead.size()) - 1; d >= 0; --d) {
    off += b % lead[d] * t.strides()[d];
    b /= lead[d];
  }
  return t.data<float>() + off;
}

struct Scratch {
  std::vector<float> q, scores, part, mx, sum;
};

// One block of queries of one batch entry.
void attend(const Job& j, int64_t b, int64_t q0, int64_t nq, Scratch& w) {
  const float* q = j.q.at(j.lead, b) + q0 * j.q.row_stride;
  const float* v = j.v.at(j.lead, b);
  const float* panels = j.key_panels + b * j.panels * NR * j.D;
  float* out = const_cast<float*>(j.out.at(j.lead, b)) + q0 * j.out.row_stride;
  const int64_t ldo = j.out.row_stride;
  // Keys past the last one any query of the block sees are skipped.
  const int64_t shift = j.Tk - j.Tq;
  const int64_t key_end = j.causal ? std::clamp<int64_t>(q0 + nq + shift, 0, j.Tk) : j.Tk;
  const int64_t kb = std::min(kKeyBlock, (key_end + NR - 1) / NR * NR);
  const int64_t mtiles = (nq + kern::kMR - 1) / kern::kMR, dblocks = (j.D + kern::kKC - 1) / kern::kKC;
  w.q.resize(kern::packed_a_floats(nq, j.D));
  kern::pack_a(nq, j.D, q, j.q.row_stride, w.q.data(), j.isa);
  w.scores.resize(static_cast<size_t>(nq * std::max<int64_t>(kb, 1)));
  w.mx.assign(static_cast<size_t>(nq), -INFINITY);  // running maximum of the scaled scores per query
  w.sum.assign(static_cast<size_t>(nq), 0.0f);      // running sum of their exponentials
  float* scores = w.scores.data();
  for (int64_t i = 0; i < nq; ++i) std::fill(out + i * ldo, out + i * ldo + j.Dv, 0.0f);
  const bool shaped = j.mask.defined() || j.bias.defined() || j.causal || !(j.scale > 0.0f);
  for (int64_t k0 = 0; k0 < key_end; k0 += kb) {
    const int64_t nk = std::min(kb, key_end - k0), np = (nk + NR - 1) / NR;
    // scores = q · kᵀ, a tile of queries against a panel of keys at a time.
    for (int64_t mt = 0; mt < mtiles; ++mt) {
      const auto [m0, mr] = kern::tile_rows(nq, mt);
      for (int64_t p = 0; p < np; ++p) {
        const float* panel = panels + (k0 / NR + p) * NR * j.D;
        for (int64_t db = 0; db < dblocks; ++db) {
          const int64_t d0 = db * kern::kKC, dc = std::min(kern::kKC, j.D - d0);
          const kern::Panel pan{panel + d0 * NR, panel + d0 * NR + 16, NR};
          kern::micro_tile(j.isa, mr, dc, w.q.data() + (db * mtiles + mt) * kern::kMR * kern::kKC, pan,
                           scores + m0 * kb + p * NR, kb, db > 0);
        }
      }
    }
    for (int64_t i = 0; i < nq; ++i) {
      float* row = scores + i * kb;
      float scale = j.scale;
      if (shaped) {
        // Scaled, biased and masked here; the exponentials then take them as they are.
        const int64_t qi = q0 + i;
        const int64_t visible = j.causal ? std::clamp<int64_t>(qi + shift + 1 - k0, 0, nk) : nk;
        const float* bias = j.bias.defined() ? score_row(j.bias, j.lead, b, qi, k0) : nullptr;
        const float* mask = j.mask.defined() ? score_row(j.mask, j.lead, b, qi, k0) : nullptr;
        const int64_t bs = bias != nullptr ? j.bias.strides().back() : 0;
        const int64_t ms = mask != nullptr ? j.mask.strides().back() : 0;
        if (bias == nullptr && mask == nullptr) {
          kern::map_row(kern::Map::MulScalar, scale, row, row, visible, j.isa);
        } else {
          for (int64_t c = 0; c < visible; ++c) {
            float s = row[c] * scale;
            if (bias != nullptr) s += bias[c * bs];
            if (mask != nullptr && mask[c * ms] != 0.0f) s = -INFINITY;
            row[c] = s;
          }
        }
        std::fill(row + visible, row + nk, -INFINITY);
        scale = 1.0f;
      }
      const float block_max = kern::row_max(row, nk, j.isa) * scale;
      const float m = std::max(w.mx[i], block_max);
      if (m == -INFINITY) {  // nothing visible yet: no weight anywhere
        std::fill(row, row + nk, 0.0f);
        continue;
      }
      // Rescale what earlier blocks summed to the new maximum.
      if (w.mx[i] != m && w.mx[i] != -INFINITY) {
        const float f = std::exp(w.mx[i] - m);
        w.sum[i] *= f;
        kern::map_row(kern::Map::MulScalar, f, out + i * ldo, out + i * ldo, j.Dv, j.isa);
      }
      w.mx[i] = m;
      w.sum[i] += kern::exp_affine(row, nk, scale, m, j.isa);
    }
    const float* vk = v + k0 * j.v.row_stride;
    if (j.value_panels != nullptr) {
      // out += weights · v: the weights packed as tiles against the value
      // panels, summed straight into the output rows.
      const float* vp = j.value_panels + b * j.Tk * j.Dv;
      const int64_t kblocks = (nk + kern::kKC - 1) / kern::kKC;
      w.part.resize(kern::packed_a_floats(nq, nk));
      kern::pack_a(nq, nk, scores, kb, w.part.data(), j.isa);
      for (int64_t mt = 0; mt < mtiles; ++mt) {
        const auto [m0, mr] = kern::tile_rows(nq, mt);
        for (int64_t c0 = 0; c0 < j.Dv; c0 += NR)
          for (int64_t kbi = 0; kbi < kblocks; ++kbi) {
            const float* vr = vp + c0 * j.Tk + (k0 + kbi * kern::kKC) * NR;
            kern::micro_tile(j.isa, mr, std::min(kern::kKC, nk - kbi * kern::kKC),
                             w.part.data() + (kbi * mtiles + mt) * kern::kMR * kern::kKC,
                             kern::Panel{vr, vr + 16, NR}, out + m0 * ldo + c0, ldo, true);
          }
      }
    } else {
      w.part.resize(static_cast<size_t>(nq * j.Dv));
      float* part = w.part.data();
      kern::sgemm(nq, j.Dv, nk, scores, kb, kern::GemmB{vk, j.v.row_stride, 1}, part, j.Dv, j.isa);
      for (int64_t i = 0; i < nq; ++i)
        kern::binary_row(kern::Bin::Add, out + i * ldo, 1, part + i * j.Dv, 1, out + i * ldo, j.Dv, j.isa);
    }
  }
  for (int64_t i = 0; i < nq; ++i) {
    const float inv = w.sum[i] > 0.0f ? 1.0f / w.sum[i] : 0.0f;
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
  j.panels = (j.Tk + NR - 1) / NR;
  const Tensor keys = Tensor::empty({batch, std::max<int64_t>(j.panels, 1) * NR * j.D});
  j.key_panels = keys.data<float>();
  const Tensor values = j.Dv % NR == 0 ? Tensor::empty({batch, j.Tk * j.Dv}) : Tensor();
  j.value_panels = values.defined() ? values.data<float>() : nullptr;
  parallel_for(batch, 1, [&](int64_t s, int64_t e) {
    for (int64_t b = s; b < e; ++b) {
      pack_keys(j, b, keys.data_mut<float>() + b * j.panels * NR * j.D);
      if (values.defined()) pack_values(j, b, values.data_mut<float>() + b * j.Tk * j.Dv);
    }
  });
  parallel_for(batch * qblocks, 1, [&](int64_t s, int64_t e) {
    Scratch scratch;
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
