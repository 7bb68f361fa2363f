// T5 encoder (v1.1 style: gated-GELU feed-forward, RMS norms, no biases, a
// relative attention bias learnt in the first block and shared by all).
// Weights in transformers naming: shared.weight (or encoder.embed_tokens.weight),
// encoder.block.N.layer.0.SelfAttention.{q,k,v,o}.weight,
// encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight,
// encoder.block.N.layer.1.DenseReluDense.{wi_0,wi_1,wo}.weight, the layer
// norms and encoder.final_layer_norm.weight; from safetensors or GGUF, whose
// block-quantized matrices stay quantized.
//
//   auto config = TRY(models::T5Config::from_json(text_of("t5_config.json")));
//   auto t5 = TRY(models::T5Encoder::load(TRY(models::WeightFile::open(path)), config));
//   Tensor h = TRY(t5.forward(ids));   // (B, T) -> (B, T, d_model)
#pragma once

#include <memory>
#include <vector>

#include "models/common.h"
#include "models/weights.h"

namespace models {

struct T5Config {
  int64_t d_kv = 64;
  int64_t heads = 64;
  int64_t relative_buckets = 32;
  int64_t relative_max_distance = 128;
  float eps = 1e-6f;
  Activation activation = Activation::GeluTanh;
  bool gated = true;

  // transformers' config.json ("d_kv", "num_heads", "relative_attention_num_buckets",
  // "relative_attention_max_distance", "layer_norm_epsilon", "feed_forward_proj").
  static Result<T5Config> from_json(std::string_view json_text);
};

// Bidirectional bucket of a relative position (key − query): exact below
// buckets/4, logarithmic up to max_distance, each sign in its own half.
int64_t t5_relative_bucket(int64_t relative_position, int64_t buckets, int64_t max_distance);

class T5Encoder {
 public:
  static Result<T5Encoder> load(std::shared_ptr<const WeightFile> file, const T5Config& config);

  int64_t width() const;
  int64_t layers() const;

  // ids (B, T) integers; every position attends to every other (no mask).
  // `hidden`, when given, receives the embeddings and each block's output
  // (the last one after the final norm).
  Result<tensor::Tensor> forward(const tensor::Tensor& ids, std::vector<tensor::Tensor>* hidden = nullptr) const;
  Result<tensor::Tensor> forward(const std::vector<uint32_t>& ids) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace models
