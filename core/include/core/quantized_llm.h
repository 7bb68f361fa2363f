// The chat model: a Llama-style decoder-only transformer read from one GGUF
// file, its weights kept in their stored (usually block-quantized) types.
//
//   auto file = TRY(tensor::GgufFile::open(path));
//   auto model = TRY(quantized_llm::ModelWeights::from_gguf(file, file, Device::Cpu));
//   quantized_llm::Session session(model, 8192);
//   auto logits = TRY(model.forward(session, ids, 0));
//   ... then one token at a time: model.forward(session, {next}, n), model.forward(session, {next2}, n + 1), ...
//
// Only the "llama." metadata keys are read, whatever architecture the file
// declares. The weights never change after loading; the state of one
// sequence (its key/value cache and the tokens it covers) is a Session, so
// one model serves several conversations, one forward call at a time per
// session. A call at start 0 begins a new sequence; a call at start n keeps
// the session's first n positions and continues from there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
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
  // Takes an interleaved copy built elsewhere (tensor::interleave_rows'
  // layout of weight()), likewise giving the original's pages back.
  void use_interleaved(std::shared_ptr<const tensor::InterleavedWeight> copy);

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

struct LayerWeights {
  QMatMul attn_q, attn_k, attn_v, attn_output;
  RmsNorm attn_norm;
  MlpOrMoe ffn;
  RmsNorm ffn_norm;
  uint32_t n_head = 0;
  uint32_t n_kv_head = 0;
  uint32_t head_dim = 0;
  std::shared_ptr<const RopeTables> rope;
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

class ModelWeights;

// The state of one sequence: the keys and values of every layer at the
// positions fed so far, in half precision, and the token ids at those
// positions. Room for `capacity` positions is reserved once (address space
// only: memory is taken as positions fill); a sequence that outgrows it
// moves to a larger reservation.
//
// A stop token, when set, is checked by forward between prompt chunks and by
// the generation loop after every token.
class Session {
 public:
  Session() = default;
  Session(const ModelWeights& model, size_t capacity);
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  Session(const Session&) = delete;  // the cache is one sequence's own
  Session& operator=(const Session&) = delete;

  // The ids whose keys and values are cached, in position order.
  const std::vector<uint32_t>& tokens() const { return tokens_; }
  size_t positions() const { return tokens_.size(); }
  size_t capacity() const { return capacity_; }
  // Keeps the first n positions (n ≥ positions() keeps all).
  void truncate(size_t n);

  void set_stop(std::stop_token stop) { stop_ = std::move(stop); }
  bool stop_requested() const { return stop_.stop_requested(); }

  // The cache's shape, and one layer's keys (values) of one key/value head:
  // capacity() rows of head_dim() halves, row p holding position p.
  size_t layer_count() const { return layers_; }
  size_t kv_heads() const { return kv_heads_; }
  size_t head_dim() const { return head_dim_; }
  uint16_t* keys(size_t layer, size_t head) { return rows(layer, head, 0); }
  uint16_t* values(size_t layer, size_t head) { return rows(layer, head, 1); }
  const uint16_t* keys(size_t layer, size_t head) const { return rows(layer, head, 0); }
  const uint16_t* values(size_t layer, size_t head) const { return rows(layer, head, 1); }

  // Makes room for n positions, keeping what is cached.
  void reserve(size_t n);
  // Declares positions 0 … ids.size()−1 filled (forward, or a reader that
  // wrote their rows itself) and covering these ids.
  void set_tokens(std::vector<uint32_t> ids);
  // Appends ids whose rows were just written at the following positions.
  void append_tokens(std::span<const uint32_t> ids);

 private:
  uint16_t* rows(size_t layer, size_t head, int which) const;

  std::shared_ptr<tensor::Storage> cache_;
  size_t layers_ = 0, kv_heads_ = 0, head_dim_ = 0, capacity_ = 0;
  std::vector<uint32_t> tokens_;
  std::stop_token stop_;
};

// Gives the matrices their interleaved copies (QMatMul::use_interleaved), in
// one call for all, so that the copies can come from one file (see
// prepared_layout.h). The matrices come in a fixed order for a given file.
using Interleaver = std::function<void(std::span<QMatMul* const>)>;

class ModelWeights {
 public:
  // `content` is the parsed header and `reader` the open file; with the
  // mapped reader of the tensor library both are the same object. Tensors
  // stay views into the file's mapping (no copy); their pages are read in
  // before this returns. Without `interleaver`, each matrix builds its
  // interleaved copy in memory (QMatMul::interleave).
  static Result<ModelWeights> from_gguf(const tensor::GgufFile& content, const tensor::GgufFile& reader,
                                        Device device, const Interleaver& interleaver = {});

  // Feeds `tokens` at positions start … start+n−1 of the session, after
  // dropping its positions from `start` on (start ≤ session.positions()),
  // and returns the logits (vocabulary) of the last one. Long inputs go
  // through in chunks; when the session's stop is requested between two
  // chunks the call returns an empty vector, the chunks done stay cached.
  Result<std::vector<float>> forward(Session& session, std::span<const uint32_t> tokens, size_t start) const;
  // The same on a (1, seq) U32 tensor -> (1, vocabulary) logits. One
  // sequence per session: a batch of several rows is refused.
  Result<tensor::Tensor> forward(Session& session, const tensor::Tensor& tokens, size_t start) const;

  int64_t vocab_size() const { return vocab_; }
  uint32_t kv_heads() const { return layers_.empty() ? 0 : layers_[0].n_kv_head; }
  uint32_t head_dim() const { return layers_.empty() ? 0 : layers_[0].head_dim; }
  int64_t hidden_size() const { return hidden_; }
  size_t layer_count() const { return layers_.size(); }
  const std::vector<LayerWeights>& layers() const { return layers_; }
  // Bytes of weight data one decode step reads (all matrices but the experts
  // not chosen; for a mixture of experts this counts every expert).
  uint64_t weight_bytes() const;

 private:
  // One chunk at the session's end; logits of its last position when asked.
  Result<void> forward_chunk(Session& s, std::span<const uint32_t> ids, float* logits) const;

  // vocab × hidden in the file's type: only the rows a prompt uses are
  // expanded, when it uses them.
  QMatMul token_embd_;
  int64_t vocab_ = 0;
  int64_t hidden_ = 0;
  std::vector<LayerWeights> layers_;
  RmsNorm output_norm_;
  QMatMul output_;
  std::shared_ptr<const RopeTables> rope_;
};

}  // namespace quantized_llm
}  // namespace fw
