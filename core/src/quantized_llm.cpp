/*
 * Runs a Llama-style transformer on the CPU from quantized GGUF weights. ModelWeights::from_gguf
 * validates the metadata, loads the matrices as views of the file and then has them interleaved
 * for the kernels; forward turns token ids into logits for the last position. What changes between
 * calls lives in the Session: a half-precision key/value cache and the list of tokens it covers.
 * forward cuts the session back to the start position, reserves room and feeds the tokens chunk by
 * chunk, and each chunk appends its tokens only once all layers have written their cache rows.
 */
#include "core/quantized_llm.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include <sys/mman.h>
#include <unistd.h>

#include "tensor/ops.h"
#include "tensor/quant.h"
#include "tensor/thread_pool.h"

namespace fw::quantized_llm {
namespace {

using tensor::DType;
using tensor::GgufFile;
using tensor::Tensor;

// metadata

Result<const tensor::GgufValue*> md_get(const GgufFile& f, const std::string& key) {
  const auto* v = f.find(key);
  if (v == nullptr) return Error(fmt::format("cannot find {} in metadata", key));
  return v;
}

Result<uint32_t> md_u32(const GgufFile& f, const std::string& key) {
  const auto* v = TRY(md_get(f, key));
  return v->to_u32();
}

// Falls back not only when the key is missing but also when it holds a type other than uint32_t,
// whereas md_u32 fails on a missing key and leaves conversion to to_u32.
uint32_t md_u32_or(const GgufFile& f, const std::string& key, uint32_t fallback) {
  const auto* v = f.find(key);
  if (v == nullptr) return fallback;
  if (const auto* u = v->get_if<uint32_t>()) return *u;
  return fallback;
}

// tensors

Result<Tensor> load_tensor(const GgufFile& reader, const std::string& name) {
  auto t = reader.tensor(name);
  if (!t) return std::move(t).error();
  // Row addresses are later computed from the row size alone, so the rows must follow each other
  // without gaps.
  if (!t->is_contiguous()) return Error(fmt::format("tensor {} is not packed", name));
  return std::move(t).value();
}

// Shapes are [outputs, inputs]. A negative out or in accepts any size, for dimensions that the
// file itself decides.
Result<void> check_matrix(const std::string& name, const tensor::Shape& shape, int64_t out, int64_t in) {
  if (shape.size() != 2 || (out >= 0 && shape[0] != out) || (in >= 0 && shape[1] != in))
    return Error(fmt::format("tensor {} has shape {}, expected [{}, {}]", name, tensor::shape_str(shape),
                             out < 0 ? std::string("*") : std::to_string(out), in));
  return {};
}

Result<Tensor> load_matrix(const GgufFile& reader, const std::string& name, int64_t out, int64_t in) {
  Tensor t = TRY(load_tensor(reader, name));
  TRY(check_matrix(name, t.shape(), out, in));
  return t;
}

// A view of the file's mapping; interleaved once all are loaded.
Result<QMatMul> load_qmatmul(const GgufFile& reader, const std::string& name, int64_t out, int64_t in) {
  return QMatMul::from_qtensor(TRY(load_matrix(reader, name, out, in)));
}

Result<RmsNorm> load_norm(const GgufFile& reader, const std::string& name, int64_t hidden, float eps) {
  Tensor t = TRY(load_tensor(reader, name));
  // Compares the element count, not the shape, so a [1, hidden] tensor passes as well.
  if (t.numel() != hidden)
    return Error(fmt::format("tensor {} has shape {}, expected [{}]", name, tensor::shape_str(t.shape()), hidden));
  return RmsNorm{t.to_f32_vector(), eps};
}

// Reads one byte of every page so the weights are resident when loading ends
// (an interleaved copy is resident already: it was just written).
void prefault(const QMatMul& q) {
  if (q.interleaved()) return;
  const auto* p = reinterpret_cast<const volatile unsigned char*>(q.data());
  const size_t n = q.nbytes();
  // The volatile pointer keeps the compiler from dropping reads whose result is unused.
  for (size_t i = 0; i < n; i += 4096) (void)p[i];
  // The data may start in the middle of a page, so the stride can miss the last one: 5000 bytes
  // starting 4000 bytes into a page are read at 4000 and 8096, while the end at 8999 lies on a
  // third page.
  if (n > 0) (void)p[n - 1];
}

// Precomputes cosine and sine for each position and each pair of components, laid out as
// [position][pair]. Pair i turns by base^(-2i/dim) per position: with dim 4 and base 10000 the
// rates are 1 and 0.01, so position 3 has the angles 3 and 0.03.
std::shared_ptr<const RopeTables> rope_tables(uint32_t dim, float base) {
  auto t = std::make_shared<RopeTables>();
  const int64_t half = (static_cast<int64_t>(dim) + 1) / 2;
  t->half = half;
  std::vector<float> theta(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i)
    theta[i] = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(dim));
  t->cos.resize(static_cast<size_t>(kRopePositions * half));
  t->sin.resize(t->cos.size());
  for (int64_t p = 0; p < kRopePositions; ++p)
    for (int64_t i = 0; i < half; ++i) {
      const float a = static_cast<float>(p) * theta[i];
      t->cos[p * half + i] = std::cos(a);
      t->sin[p * half + i] = std::sin(a);
    }
  return t;
}

// numerics on packed rows

void rms_norm_rows(const float* x, int64_t rows, int64_t h, const RmsNorm& n, float* out) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* xr = x + r * h;
    float* o = out + r * h;
    // Summed in double so that small squares are not lost when a wide row is added up.
    double ss = 0.0;
    for (int64_t j = 0; j < h; ++j) ss += static_cast<double>(xr[j]) * xr[j];
    // A positive eps keeps an all-zero row from dividing by zero.
    const float scale = 1.0f / std::sqrt(static_cast<float>(ss / static_cast<double>(h)) + n.eps);
    for (int64_t j = 0; j < h; ++j) o[j] = xr[j] * scale * n.weight[j];
  }
}

// Positions per forward chunk: bounds a prompt's activations (its
// feed-forward rows are tens of MiB per 256 positions on an 8B model) and
// how long a requested stop waits, while staying long enough for the
// many-row kernels to read each weight once for many rows.
constexpr size_t kPromptChunk = 256;
// Query positions per attention task of a prompt chunk.
constexpr int64_t kQueryBlock = 64;

// Interleaved rotary embedding of `heads` vectors of width hd at position pos.
void rope_row(float* v, int64_t heads, int64_t hd, const RopeTables& t, int64_t pos) {
  const float* c = t.cos.data() + pos * t.half;
  const float* s = t.sin.data() + pos * t.half;
  for (int64_t h = 0; h < heads; ++h) {
    float* x = v + h * hd;
    for (int64_t i = 0; i < hd / 2; ++i) {
      // Both results need both old values, so the pair is copied before it is overwritten.
      // Position 0 has cosine 1 and sine 0 and leaves the vector unchanged.
      const float a = x[2 * i], b = x[2 * i + 1];
      x[2 * i] = a * c[i] - b * s[i];
      x[2 * i + 1] = a * s[i] + b * c[i];
    }
  }
}

void softmax_inplace(float* x, int64_t n) {
  float mx = -INFINITY;
  for (int64_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest term exp(0) = 1, so finite scores cannot overflow
    // and the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, then about 0.731 and
    // 0.269.
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  const float inv = 1.0f / sum;
  for (int64_t i = 0; i < n; ++i) x[i] *= inv;
}

// IEEE 754 total order as an integer key (−NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN).
inline int32_t total_order_key(float f) {
  const auto i = std::bit_cast<int32_t>(f);
  // For a positive float the mask is 0 and the bits already sort correctly. For a negative one it
  // is 0x7fffffff, which reverses the order of magnitudes and keeps the sign: -0.0 (0x80000000)
  // becomes -1, just below +0.0 at 0.
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// Feed-forward buffers shared by the layers of one forward call: a prompt's
// are tens of MiB, which fresh allocations would fault in for every layer.
struct FfnScratch {
  std::vector<float> g, u;
};

// Computes down(silu(gate(h)) * up(h)) for packed rows. out must hold rows times the output width
// of down and must not overlap the scratch buffers, which are overwritten.
Result<void> mlp_rows(const Mlp& m, const float* h, int64_t rows, float* out, FfnScratch& scratch) {
  const int64_t ff = m.gate.out_features();
  auto& g = scratch.g;
  auto& u = scratch.u;
  // resize keeps the capacity when shrinking, so later layers and experts reuse memory that is
  // already resident.
  g.resize(static_cast<size_t>(rows * ff));
  u.resize(g.size());
  const tensor::LinearTarget gate_up[2] = {{m.gate.weight(), g.data(), ff}, {m.up.weight(), u.data(), ff}};
  // Gate and up read the same input, so they go through one call as two targets.
  TRY(tensor::linear_into(h, rows, m.gate.in_features(), gate_up));
  tensor::parallel_for(rows, 4, [&](int64_t b, int64_t e) {
    // The product replaces g, which is what down reads below.
    tensor::silu_mul(&g[b * ff], &u[b * ff], (e - b) * ff);
  });
  return m.down.forward_raw(g.data(), rows, out);
}

// Scores the experts per row, then runs each chosen expert once over all rows routed to it, so its
// weights serve a batch rather than one row at a time. Each row of out ends up as the weighted sum
// of its experts' outputs.
Result<void> moe_rows(const Moe& moe, const float* h, int64_t rows, int64_t hidden, float* out,
                      FfnScratch& scratch) {
  const int64_t ne = static_cast<int64_t>(moe.experts.size());
  std::vector<float> probs(static_cast<size_t>(rows * ne));
  TRY(moe.gate_inp.forward_raw(h, rows, probs.data()));
  for (int64_t r = 0; r < rows; ++r) softmax_inplace(probs.data() + r * ne, ne);
  const auto routes = route_experts(probs, rows, ne, moe.n_expert_used);
  // The experts add their shares into out, so it has to start at zero.
  std::fill(out, out + rows * hidden, 0.0f);
  std::vector<float> xs, ys;
  for (int64_t e = 0; e < ne; ++e) {
    const auto& rt = routes[e];
    if (rt.rows.empty()) continue;
    const auto n = static_cast<int64_t>(rt.rows.size());
    xs.resize(static_cast<size_t>(n * hidden));
    ys.resize(xs.size());
    // Gathers the routed rows into one packed block, because mlp_rows expects consecutive rows;
    // the loop after the call scatters the results back by the same indices.
    for (int64_t i = 0; i < n; ++i) std::memcpy(&xs[i * hidden], h + rt.rows[i] * hidden, hidden * sizeof(float));
    TRY(mlp_rows(moe.experts[e], xs.data(), n, ys.data(), scratch));
    for (int64_t i = 0; i < n; ++i) {
      float* o = out + rt.rows[i] * hidden;
      const float w = rt.weights[i];
      for (int64_t j = 0; j < hidden; ++j) o[j] += ys[i * hidden + j] * w;
    }
  }
  return {};
}

uint64_t qbytes(const QMatMul& m) { return m.nbytes(); }

}  // namespace

// QMatMul

Result<QMatMul> QMatMul::from_qtensor(Tensor w) {
  // Takes the tensor over and keeps it behind a shared owner, so copies of the QMatMul share the
  // same bytes and the raw pointer stays valid as long as one of them lives.
  if (w.rank() != 2) return Error(fmt::format("a weight matrix needs two dimensions, got {}", tensor::shape_str(w.shape())));
  if (!w.is_contiguous()) w = w.contiguous();
  auto owner = std::make_shared<Tensor>(std::move(w));
  QMatMul m = from_raw(owner, owner->raw(), owner->dtype(), owner->dim(0), owner->dim(1));
  // Tells use_interleaved whether the pages can be dropped, which is sound only when the file can
  // supply them again.
  m.mapped_ = owner->storage()->is_mapped();
  return m;
}

void QMatMul::interleave() {
  // A matrix that already has a copy is left alone, so a repeated call costs nothing.
  if (interleaved_) return;
  tensor::InterleavedWeight packed = tensor::interleave_rows(weight());
  // An empty result means there is no interleaved form to use; the matrix goes on working from its
  // original rows.
  if (packed.empty()) return;
  use_interleaved(std::make_shared<const tensor::InterleavedWeight>(std::move(packed)));
}

void QMatMul::use_interleaved(std::shared_ptr<const tensor::InterleavedWeight> copy) {
  interleaved_ = std::move(copy);
  // Dropping pages of ordinary private memory would bring them back as zeros, so only mapped
  // matrices go further.
  if (!mapped_) return;
  // Whole pages inside the matrix only: the edges may hold a neighbour's
  // bytes. The mapping is private and never written, so a page read again
  // later comes back from the file.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The start rounds up and the end rounds down. With 4096-byte pages, a matrix at 5000..20000
  // gives back 8192..16384.
  const auto begin = (reinterpret_cast<uintptr_t>(data_) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(data_) + tensor::row_bytes(dtype_, in_) * out_) / page * page;
  // A matrix that covers no whole page gives end <= begin, and nothing is released. data_ stays
  // usable afterwards, which the embedding lookup relies on when it shares these bytes with the
  // output layer.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// Wraps memory without copying it: owner keeps data alive, and data must hold out packed rows of
// in elements of dtype.
QMatMul QMatMul::from_raw(std::shared_ptr<const void> owner, const std::byte* data, DType dtype, int64_t out,
                          int64_t in) {
  QMatMul m;
  m.owner_ = std::move(owner);
  m.data_ = data;
  m.dtype_ = dtype;
  m.out_ = out;
  m.in_ = in;
  return m;
}

// Once an interleaved copy exists its size is reported in place of the original's, not on top of
// it.
uint64_t QMatMul::nbytes() const {
  if (interleaved_) return interleaved_->size;
  return data_ == nullptr ? 0 : tensor::row_bytes(dtype_, in_) * static_cast<uint64_t>(out_);
}

// The result only borrows pointers, so it must not outlive the matrix, and one taken before
// use_interleaved does not know about the copy.
tensor::WeightRef QMatMul::weight() const {
  return {dtype_, data_, out_, in_, data_ == nullptr ? 0 : tensor::row_bytes(dtype_, in_),
          interleaved_ ? interleaved_->data() : nullptr};
}

// The caller provides the space: x holds rows * in_ floats and y receives rows * out_.
Result<void> QMatMul::forward_raw(const float* x, int64_t rows, float* y) const {
  const tensor::LinearTarget t{weight(), y, out_};
  return tensor::linear_into(x, rows, in_, std::span(&t, 1));
}

Result<Tensor> QMatMul::forward(const Tensor& x) const {
  if (x.rank() < 1 || x.dim(-1) != in_)
    return Error(fmt::format("matmul: input {} does not fit weight [{}, {}]", tensor::shape_str(x.shape()), out_, in_));
  Tensor xf = x.dtype() == DType::F32 ? x.contiguous() : TRY(x.to(DType::F32)).contiguous();
  tensor::Shape shape = x.shape();
  // Only the last dimension changes; the leading ones are flattened into rows. An input of [2, 3,
  // in_] is run as 6 rows and returned as [2, 3, out_].
  shape.back() = out_;
  Tensor y = Tensor::zeros(shape);
  TRY(forward_raw(xf.data<float>(), x.numel() / in_, y.data_mut<float>()));
  return y;
}

// routing

std::vector<ExpertRoute> route_experts(const std::vector<float>& probs, int64_t rows, int64_t n_experts,
                                       uint32_t n_used) {
  // Turns the choice around: instead of experts per row, each expert gets the ascending list of
  // its rows with a weight for each, the form moe_rows batches by.
  std::vector<ExpertRoute> routes(static_cast<size_t>(n_experts));
  std::vector<int64_t> order(static_cast<size_t>(n_experts));
  const int64_t k = std::min<int64_t>(n_used, n_experts);
  for (int64_t r = 0; r < rows; ++r) {
    const float* p = probs.data() + r * n_experts;
    // Restarting from 0, 1, 2, ... for each row makes the stable sort settle ties in favour of the
    // lower expert index, whatever the previous row's order was.
    std::iota(order.begin(), order.end(), 0);
    // The integer keys give a consistent order even with NaN, where comparing the floats directly
    // would break the sort's requirements.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return total_order_key(p[a]) > total_order_key(p[b]); });
    float s = 0.0f;
    for (int64_t i = 0; i < k; ++i) s += p[order[i]];
    for (int64_t i = 0; i < k; ++i) {
      routes[order[i]].rows.push_back(r);
      // The kept weights are rescaled to sum to 1: from 0.5, 0.3 and 0.2 with two experts used,
      // the first two get 0.625 and 0.375.
      routes[order[i]].weights.push_back(p[order[i]] / s);
    }
  }
  return routes;
}

// loading

Result<ModelWeights> ModelWeights::from_gguf(const GgufFile& content, const GgufFile& reader, Device /*device*/,
                                             const Interleaver& interleaver) {
  // Files without experts lack these keys and get 0. A count below 2 loads as a plain feed-forward
  // network.
  const uint32_t n_expert = md_u32_or(content, "llama.expert_count", 0);
  const uint32_t n_expert_used = md_u32_or(content, "llama.expert_used_count", 0);
  const uint32_t head_count = TRY(md_u32(content, "llama.attention.head_count"));
  const uint32_t head_count_kv = TRY(md_u32(content, "llama.attention.head_count_kv"));
  const uint32_t block_count = TRY(md_u32(content, "llama.block_count"));
  const uint32_t embedding_length = TRY(md_u32(content, "llama.embedding_length"));
  const uint32_t rope_dim = TRY(md_u32(content, "llama.rope.dimension_count"));
  const float rms_eps = TRY(TRY(md_get(content, "llama.attention.layer_norm_rms_epsilon"))->to_f32());
  float rope_base = 10000.0f;
  if (const auto* v = content.find("llama.rope.freq_base"))
    if (const auto* f = v->get_if<float>()) rope_base = *f;

  // Zero is ruled out first because the checks below divide by both counts.
  if (head_count == 0 || head_count_kv == 0)
    return Error(fmt::format("invalid head counts {} / {}", head_count, head_count_kv));
  // Each key/value head serves an equal group of query heads, and forward_chunk takes that group
  // size from an exact division.
  if (head_count % head_count_kv != 0)
    return Error(fmt::format("head count {} is not a multiple of the key/value head count {}", head_count,
                             head_count_kv));
  // Normally the embedding is split evenly, such as 4096 / 32 = 128; a nonzero key_length in the
  // file overrides that.
  uint32_t head_dim = embedding_length / head_count;
  if (const auto* v = content.find("llama.attention.key_length"))
    if (const auto* u = v->get_if<uint32_t>(); u != nullptr && *u > 0) head_dim = *u;
  // The rotary embedding turns components in pairs, so the width must be even.
  if (head_dim == 0 || head_dim % 2 != 0)
    return Error(fmt::format("invalid head width {}", head_dim));
  // One table serves all heads, so its number of pairs has to match half the head width that
  // rope_row walks through.
  if (rope_dim != head_dim)
    return Error(fmt::format("rope dimension {} differs from the head width {}", rope_dim, head_dim));
  if (n_expert >= 2 && n_expert_used == 0) return Error("llama.expert_used_count is 0 in a mixture of experts");

  ModelWeights m;
  const int64_t hidden = embedding_length;
  m.hidden_ = hidden;
  m.rope_ = rope_tables(rope_dim, rope_base);

  // The embedding table stays in the file's type (rows are expanded as a
  // prompt uses them); it doubles as the output layer when the file has no
  // "output.weight".
  m.token_embd_ = TRY(QMatMul::from_qtensor(TRY(load_matrix(reader, "token_embd.weight", -1, hidden))));
  // The vocabulary size comes from the rows of the embedding table, and a separate output matrix
  // is then required to match it.
  m.vocab_ = m.token_embd_.out_features();
  m.output_norm_ = TRY(load_norm(reader, "output_norm.weight", hidden, rms_eps));
  if (reader.find_tensor("output.weight") != nullptr) {
    m.output_ = TRY(load_qmatmul(reader, "output.weight", m.vocab_, hidden));
  } else {
    m.output_ = m.token_embd_;  // once interleaved, the embedding rows are read back from the file
  }

  // With a key_length from the file, the heads together can be wider or narrower than the hidden
  // size, so this width is computed rather than assumed equal to it.
  const int64_t q_out = static_cast<int64_t>(head_count) * head_dim;
  const int64_t kv_out = static_cast<int64_t>(head_count_kv) * head_dim;
  m.layers_.reserve(block_count);
  for (uint32_t i = 0; i < block_count; ++i) {
    const std::string p = fmt::format("blk.{}", i);
    LayerWeights l;
    l.attn_q = TRY(load_qmatmul(reader, p + ".attn_q.weight", q_out, hidden));
    l.attn_k = TRY(load_qmatmul(reader, p + ".attn_k.weight", kv_out, hidden));
    l.attn_v = TRY(load_qmatmul(reader, p + ".attn_v.weight", kv_out, hidden));
    l.attn_output = TRY(load_qmatmul(reader, p + ".attn_output.weight", hidden, q_out));
    // The gate is loaded first because its row count sets the inner width that down and up are
    // checked against.
    auto load_mlp = [&](const std::string& suffix) -> Result<Mlp> {
      Mlp mlp;
      mlp.gate = TRY(load_qmatmul(reader, p + ".ffn_gate" + suffix + ".weight", -1, hidden));
      const int64_t ff = mlp.gate.out_features();
      mlp.down = TRY(load_qmatmul(reader, p + ".ffn_down" + suffix + ".weight", hidden, ff));
      mlp.up = TRY(load_qmatmul(reader, p + ".ffn_up" + suffix + ".weight", ff, hidden));
      return mlp;
    };
    if (n_expert >= 2) {
      Moe moe;
      moe.gate_inp = TRY(load_qmatmul(reader, p + ".ffn_gate_inp.weight", n_expert, hidden));
      moe.n_expert_used = n_expert_used;
      for (uint32_t e = 0; e < n_expert; ++e) moe.experts.push_back(TRY(load_mlp(fmt::format(".{}", e))));
      l.ffn = std::move(moe);
    } else {
      l.ffn = TRY(load_mlp(""));
    }
    l.attn_norm = TRY(load_norm(reader, p + ".attn_norm.weight", hidden, rms_eps));
    l.ffn_norm = TRY(load_norm(reader, p + ".ffn_norm.weight", hidden, rms_eps));
    l.n_head = head_count;
    l.n_kv_head = head_count_kv;
    l.head_dim = head_dim;
    l.rope = m.rope_;
    m.layers_.push_back(std::move(l));
  }

  // These are pointers into m, so they are collected only after the last layer is in place; adding
  // layers later could move them. The embedding table is left out because its rows are expanded
  // one at a time from the file's layout.
  std::vector<QMatMul*> matrices{&m.output_};
  for (auto& l : m.layers_) {
    matrices.insert(matrices.end(), {&l.attn_q, &l.attn_k, &l.attn_v, &l.attn_output});
    if (auto* d = std::get_if<Mlp>(&l.ffn)) {
      matrices.insert(matrices.end(), {&d->gate, &d->down, &d->up});
    } else {
      auto& moe = std::get<Moe>(l.ffn);
      matrices.push_back(&moe.gate_inp);
      for (auto& e : moe.experts) matrices.insert(matrices.end(), {&e.gate, &e.down, &e.up});
    }
  }
  // A given interleaver takes over the whole step. A matrix it leaves without a copy still works
  // from its original rows.
  if (interleaver) {
    interleaver(matrices);
  } else {
    for (auto* q : matrices) q->interleave();
  }
  // Eager load: bring every weight page in now rather than at the first token.
  for (const auto* q : matrices) prefault(*q);
  return m;
}

// Adds up the same matrices that from_gguf interleaves, each at the size of its copy where it has
// one. Normalisation weights are not included.
uint64_t ModelWeights::weight_bytes() const {
  uint64_t n = qbytes(output_);
  for (const auto& l : layers_) {
    n += qbytes(l.attn_q) + qbytes(l.attn_k) + qbytes(l.attn_v) + qbytes(l.attn_output);
    if (const auto* d = std::get_if<Mlp>(&l.ffn)) {
      n += qbytes(d->gate) + qbytes(d->up) + qbytes(d->down);
    } else {
      const auto& moe = std::get<Moe>(l.ffn);
      n += qbytes(moe.gate_inp);
      for (const auto& e : moe.experts) n += qbytes(e.gate) + qbytes(e.up) + qbytes(e.down);
    }
  }
  return n;
}

// sessions

Session::Session(const ModelWeights& model, size_t capacity)
    : layers_(model.layer_count()), kv_heads_(model.kv_heads()), head_dim_(model.head_dim()) {
  // Allocates even for a capacity of 0, since there is no cache yet, so rows() has a block to
  // point into.
  reserve(capacity);
}

uint16_t* Session::rows(size_t layer, size_t head, int which) const {
  // [layer][head][keys, values][capacity][head_dim]
  auto* base = reinterpret_cast<uint16_t*>(cache_->data());
  // With 8 key/value heads, the values of layer 1, head 0 start after (1 * 8 + 0) * 2 + 1 = 17
  // blocks of capacity_ * head_dim_ numbers. The pointer becomes stale when reserve replaces the
  // cache.
  return base + ((layer * kv_heads_ + head) * 2 + static_cast<size_t>(which)) * capacity_ * head_dim_;
}

void Session::reserve(size_t n) {
  // Capacity does not shrink. Going from 100 positions to 101 allocates 150, whereas a request for
  // 400 gets exactly 400.
  if (n <= capacity_ && cache_) return;
  // Grow by half at least, so that a sequence creeping past its reservation
  // does not copy itself at every step.
  const size_t cap = std::max(n, capacity_ + capacity_ / 2);
  // Address space only: rows become resident as positions are written.
  auto fresh = tensor::Storage::allocate_sparse(std::max<size_t>(1, layers_ * kv_heads_ * 2 * cap * head_dim_) *
                                                sizeof(uint16_t));
  if (cache_) {
    auto* dst = reinterpret_cast<uint16_t*>(fresh->data());
    // The distance between blocks depends on the capacity, so each block is copied to its new
    // place separately, and only the rows of recorded tokens are carried over.
    for (size_t b = 0; b < layers_ * kv_heads_ * 2; ++b)
      std::memcpy(dst + b * cap * head_dim_, reinterpret_cast<const uint16_t*>(cache_->data()) + b * capacity_ * head_dim_,
                  tokens_.size() * head_dim_ * sizeof(uint16_t));
  }
  cache_ = std::move(fresh);
  capacity_ = cap;
}

void Session::truncate(size_t n) {
  // Only the token list gets shorter. The cache rows behind it stay until new positions overwrite
  // them, and an n beyond the end changes nothing.
  if (n < tokens_.size()) tokens_.resize(n);
}

void Session::set_tokens(std::vector<uint32_t> ids) {
  // Must come before the assignment: reserve copies as many rows as tokens_ counts, and the new
  // list may be longer than the old cache. No rows are written here; the list only declares which
  // positions count as cached.
  reserve(ids.size());
  tokens_ = std::move(ids);
}

void Session::append_tokens(std::span<const uint32_t> ids) {
  reserve(tokens_.size() + ids.size());
  tokens_.insert(tokens_.end(), ids.begin(), ids.end());
}

// forward

Result<Tensor> ModelWeights::forward(Session& session, const Tensor& tokens, size_t start) const {
  if (tokens.rank() != 2) return Error(fmt::format("forward: tokens must be (batch, seq), got {}", tensor::shape_str(tokens.shape())));
  if (tokens.dim(0) != 1) return Error(fmt::format("forward: batch of {} sequences; a session holds one", tokens.dim(0)));
  std::vector<uint32_t> ids;
  ids.reserve(static_cast<size_t>(tokens.numel()));
  for (int64_t v : tokens.to_i64_vector()) {
    if (v < 0 || v > UINT32_MAX) return Error(fmt::format("forward: token id {} out of range", v));
    ids.push_back(static_cast<uint32_t>(v));
  }
  auto logits = TRY(forward(session, ids, start));
  // The other overload signals a requested stop with an empty vector, which becomes an error here
  // because there are no logits to return.
  if (logits.empty()) return Error("forward: stopped");
  return Tensor::from_f32(logits, {1, vocab_});
}

Result<std::vector<float>> ModelWeights::forward(Session& session, std::span<const uint32_t> tokens,
                                                 size_t start) const {
  if (tokens.empty()) return Error("forward: empty token batch");
  if (session.layer_count() != layers_.size() || session.kv_heads() != kv_heads() || session.head_dim() != head_dim())
    return Error(fmt::format("forward: a session of {} layers × {} heads × {} does not fit this model",
                             session.layer_count(), session.kv_heads(), session.head_dim()));
  // A start below the cached length is allowed and rewinds the session; one above it would leave
  // positions without keys and values.
  if (start > session.positions())
    return Error(fmt::format("forward: start {} does not continue the {} cached positions", start,
                             session.positions()));
  if (start + tokens.size() > static_cast<size_t>(kRopePositions))
    return Error(fmt::format("forward: positions {}..{} out of range for the rotary table of {} positions", start,
                             start + tokens.size(), kRopePositions));
  // Cutting back first means that a growing reserve copies only the rows that are kept.
  session.truncate(start);
  session.reserve(start + tokens.size());
  std::vector<float> logits(static_cast<size_t>(vocab_));
  for (size_t c = 0; c < tokens.size(); c += kPromptChunk) {
    // A stop is noticed only between chunks, so the first one runs regardless. Finished chunks
    // stay in the session, and a later call can continue from there.
    if (c > 0 && session.stop_requested()) return std::vector<float>();
    const size_t n = std::min(kPromptChunk, tokens.size() - c);
    // 600 tokens run as 256, 256 and 88, and only the last chunk is given a place for logits.
    TRY(forward_chunk(session, tokens.subspan(c, n), c + n == tokens.size() ? logits.data() : nullptr));
  }
  return logits;
}

Result<void> ModelWeights::forward_chunk(Session& session, std::span<const uint32_t> ids, float* logits) const {
  // The first position is taken from the session, so its token list must stay untouched until the
  // layers are done.
  const auto start = static_cast<int64_t>(session.positions());
  const auto seq = static_cast<int64_t>(ids.size());
  const int64_t H = hidden_;
  std::vector<float> x(static_cast<size_t>(seq * H));
  const size_t embd_row = tensor::row_bytes(token_embd_.dtype(), H);
  for (int64_t r = 0; r < seq; ++r) {
    // Checked before the row address is formed. Failing here leaves the cache and the token list
    // as they were.
    if (ids[r] >= vocab_) return Error(fmt::format("embedding: token id {} out of range for vocabulary {}", ids[r], vocab_));
    tensor::dequantize_row(token_embd_.dtype(), token_embd_.data() + ids[r] * embd_row, &x[r * H], H);
  }

  std::vector<float> h(x.size()), tmp(x.size());
  std::vector<float> q, k, v, att;
  FfnScratch ffn;
  for (size_t li = 0; li < layers_.size(); ++li) {
    const auto& l = layers_[li];
    // With 32 query heads and 8 key/value heads, group is 4: four query heads share one set of
    // keys and values.
    const int64_t nh = l.n_head, nkv = l.n_kv_head, hd = l.head_dim, group = nh / nkv;
    rms_norm_rows(x.data(), seq, H, l.attn_norm, h.data());
    q.resize(static_cast<size_t>(seq * nh * hd));
    k.resize(static_cast<size_t>(seq * nkv * hd));
    v.resize(k.size());
    const tensor::LinearTarget qkv[3] = {{l.attn_q.weight(), q.data(), nh * hd},
                                         {l.attn_k.weight(), k.data(), nkv * hd},
                                         {l.attn_v.weight(), v.data(), nkv * hd}};
    // Queries, keys and values share one input, so a single call computes all three.
    TRY(tensor::linear_into(h.data(), seq, H, qkv));
    for (int64_t s = 0; s < seq; ++s) {
      // Positions count from the start of the sequence, not of the chunk, so cached keys and new
      // queries agree. Values are not rotated.
      rope_row(&q[s * nh * hd], nh, hd, *l.rope, start + s);
      rope_row(&k[s * nkv * hd], nkv, hd, *l.rope, start + s);
    }
    // The new positions' keys and values join the cache, in half precision.
    for (int64_t g = 0; g < nkv; ++g) {
      uint16_t* kc = session.keys(li, g) + start * hd;
      uint16_t* vc = session.values(li, g) + start * hd;
      for (int64_t s = 0; s < seq; ++s)
        for (int64_t e = 0; e < hd; ++e) {
          // The fresh rows are ordered [position][head], the cache [head][position], so that each
          // head finds its keys in one consecutive run.
          kc[s * hd + e] = tensor::f32_to_f16(k[(s * nkv + g) * hd + e]);
          vc[s * hd + e] = tensor::f32_to_f16(v[(s * nkv + g) * hd + e]);
        }
    }

    // Attention of each key/value head's query heads against the cache; a
    // prompt chunk goes in blocks of positions, each against only the keys
    // it can see (a masked score would weigh exactly 0 after the softmax).
    att.resize(q.size());
    const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(hd)));
    const int64_t blocks = (seq + kQueryBlock - 1) / kQueryBlock;
    tensor::parallel_for(nkv * blocks, 1, [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end; ++t) {
        // A task is a pair of head group and position block. With 256 positions there are 4
        // blocks, so task 13 is group 3 on positions 64..127; with 100 positions the second block
        // has only 36 rows.
        const int64_t g = t / blocks, p0 = t % blocks * kQueryBlock, rows = std::min(kQueryBlock, seq - p0);
        // Tasks write to separate parts of att, so they need no locking.
        const int64_t at = (p0 * nh + g * group) * hd;
        tensor::attention_f16_cache(&q[at], rows, group, nh * hd, start + p0, session.keys(li, g),
                                    session.values(li, g), hd, scale, &att[at], nh * hd);
      }
    });
    TRY(l.attn_output.forward_raw(att.data(), seq, tmp.data()));
    // The attention result is added to x rather than replacing it, and the feed-forward step then
    // normalises that sum.
    for (size_t i = 0; i < x.size(); ++i) x[i] += tmp[i];

    rms_norm_rows(x.data(), seq, H, l.ffn_norm, h.data());
    if (const auto* mlp = std::get_if<Mlp>(&l.ffn))
      TRY(mlp_rows(*mlp, h.data(), seq, tmp.data(), ffn));
    else
      TRY(moe_rows(std::get<Moe>(l.ffn), h.data(), seq, H, tmp.data(), ffn));
    for (size_t i = 0; i < x.size(); ++i) x[i] += tmp[i];
  }
  // Done only after all layers succeeded. If one fails, the rows already written are not counted
  // as cached, and the next call overwrites them.
  session.append_tokens(ids);
  // Earlier chunks of a prompt are run only to fill the cache, so they skip the final norm and the
  // output matrix.
  if (logits == nullptr) return {};

  // Only the last position goes through the head.
  std::vector<float> last(static_cast<size_t>(H));
  rms_norm_rows(&x[(seq - 1) * H], 1, H, output_norm_, last.data());
  return output_.forward_raw(last.data(), 1, logits);
}

}  // namespace fw::quantized_llm
