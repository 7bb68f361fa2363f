// The chat model: a Llama-style decoder-only transformer read from one GGUF
// file, its weights kept in their stored (usually block-quantized) types.
//
//   auto file = TRY(tensor::GgufFile::open(path));
//   auto model = TRY(quantized_llm::ModelWeights::from_gguf(file, file, Device::Cpu));
//   auto logits = TRY(model.forward(tensor::Tensor::from_u32(ids, {1, n}), 0));
//   ... then one token at a time: model.forward(next, n), model.forward(next2, n + 1), ...
//
// Only the "llama." metadata keys are read, whatever architecture the file
// declares. forward keeps a key/value cache per layer: a call at start 0
// begins a new sequence; each later call must continue where the last ended.
// Not safe for concurrent use (the generation loop keeps it behind a mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "core/error.h"
#include "tensor/gguf.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"

namespace fw {

// The compute device; only the CPU exists.
enum class Device { Cpu };

namespace quantized_llm {

inline constexpr int64_t kRopePositions = 32768;

// One weight matrix (out, in) in its GGUF storage type, applied as x · Wᵀ.
// Usually a view into the model file's mapping (no copy).
class QMatMul {
 public:
  QMatMul() = default;
  static Result<QMatMul> from_qtensor(tensor::Tensor w);
  // A packed matrix at `data`, kept alive by `owner`.
  static QMatMul from_raw(std::shared_ptr<const void> owner, const std::byte* data, tensor::DType dtype, int64_t out,
                          int64_t in);

  // x (…, in) of F32 -> (…, out) F32.
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
  // y (rows, out) = x (rows, in) · Wᵀ on packed float buffers.
  Result<void> forward_raw(const float* x, int64_t rows, float* y) const;
  // The matrix for the tensor library's raw products.
  tensor::WeightRef weight() const;

  int64_t in_features() const { return in_; }
  int64_t out_features() const { return out_; }
  tensor::DType dtype() const { return dtype_; }
  const std::byte* data() const { return data_; }
  // Bytes a product reads: the interleaved copy's when there is one.
  uint64_t nbytes() const;
  bool interleaved() const { return interleaved_ != nullptr; }
  // Builds the interleaved copy the decode kernels read, where they have
  // one for this matrix; the original's file pages are then given back.
  void interleave();

 private:
  std::shared_ptr<const void> owner_;
  std::shared_ptr<const tensor::InterleavedWeight> interleaved_;
  const std::byte* data_ = nullptr;
  tensor::DType dtype_ = tensor::DType::F32;
  int64_t in_ = 0;
  int64_t out_ = 0;
  bool mapped_ = false;  // data_ lies in a private file mapping
};

struct RmsNorm {
  std::vector<float> weight;
  float eps = 1e-5f;
};

struct Mlp {
  QMatMul gate;
  QMatMul down;
  QMatMul up;
};

struct Moe {
  QMatMul gate_inp;
  std::vector<Mlp> experts;
  uint32_t n_expert_used = 0;
};

using MlpOrMoe = std::variant<Mlp, Moe>;

// cos/sin of p·θᵢ for every position p < kRopePositions, row-major (p, i).
struct RopeTables {
  int64_t half = 0;  // rope dimension / 2, rounded up
  std::vector<float> cos;
  std::vector<float> sin;
};

// Keys and values of every position fed since the last start-0 call: one
// (position, head_dim) buffer per batch row and key/value head,
// k[b * n_kv_head + h], so that a head's attention streams one contiguous
// array.
struct KvCache {
  int64_t positions = 0;
  std::vector<std::vector<float>> k;
  std::vector<std::vector<float>> v;
};

struct LayerWeights {
  QMatMul attn_q, attn_k, attn_v, attn_output;
  RmsNorm attn_norm;
  MlpOrMoe ffn;
  RmsNorm ffn_norm;
  uint32_t n_head = 0;
  uint32_t n_kv_head = 0;
  uint32_t head_dim = 0;
  std::shared_ptr<const RopeTables> rope;
  KvCache kv_cache;
};

// Routing of one batch of rows through a mixture of experts: for each expert,
// the rows sent to it and their mixing weights (renormalised by the sum of
// the chosen weights). `probs` is a rows × experts table of softmax weights.
struct ExpertRoute {
  std::vector<int64_t> rows;
  std::vector<float> weights;
};
std::vector<ExpertRoute> route_experts(const std::vector<float>& probs, int64_t rows, int64_t n_experts,
                                       uint32_t n_used);

class ModelWeights {
 public:
  // `content` is the parsed header and `reader` the open file; with the
  // mapped reader of the tensor library both are the same object. Tensors
  // stay views into the file's mapping (no copy); their pages are read in
  // before this returns.
  static Result<ModelWeights> from_gguf(const tensor::GgufFile& content, const tensor::GgufFile& reader,
                                        Device device);

  // tokens (batch, seq) U32 ids at absolute positions start … start+seq−1 ->
  // logits (batch, vocabulary) of the last position.
  Result<tensor::Tensor> forward(const tensor::Tensor& tokens, size_t start);
  // The same for batch 1 on plain vectors.
  Result<std::vector<float>> forward(const std::vector<uint32_t>& tokens, size_t start);

  int64_t vocab_size() const { return vocab_; }
  int64_t hidden_size() const { return hidden_; }
  size_t layer_count() const { return layers_.size(); }
  const std::vector<LayerWeights>& layers() const { return layers_; }
  // Bytes of weight data one decode step reads (all matrices but the experts
  // not chosen; for a mixture of experts this counts every expert).
  uint64_t weight_bytes() const;

 private:
  Result<void> forward_rows(const uint32_t* ids, int64_t batch, int64_t seq, size_t start, float* logits);

  // vocab × hidden floats, on huge pages: 4 KiB pages made loading fault a
  // quarter of a million times for a 1 GB table.
  std::shared_ptr<tensor::Storage> token_embd_;
  int64_t vocab_ = 0;
  int64_t hidden_ = 0;
  std::vector<LayerWeights> layers_;
  RmsNorm output_norm_;
  QMatMul output_;
  std::shared_ptr<const RopeTables> rope_;
};

}  // namespace quantized_llm
}  // namespace fw
