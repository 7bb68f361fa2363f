// CLIP text encoder (transformers naming: text_model.embeddings...,
// text_model.encoder.layers.N..., text_model.final_layer_norm, and
// text_projection.weight when the file has the projection).
//
//   auto file = TRY(models::WeightFile::open(dir / "text_encoder_2.safetensors"));
//   auto enc = TRY(models::ClipTextEncoder::load(file, models::ClipTextConfig::vit_bigg14()));
//   models::ClipTextOutput o = TRY(enc.forward(ids));   // ids (B, T) integers
//   // o.penultimate: SDXL's conditioning; o.text_embeds: its pooled vector
//
// Width, depth, vocabulary, positions, feed-forward and projection sizes come
// from the weights; the config gives what they cannot tell.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/common.h"
#include "models/weights.h"

namespace models {

// Which position's final state is the pooled output.
enum class ClipPooling {
  LargestId,  // the largest token id (legacy configs, whose eos id reads 2: the first end-of-text)
  FirstEos,   // the first position holding eos_token_id (position 0 when there is none)
};

struct ClipTextConfig {
  int64_t heads = 12;
  float layer_norm_eps = 1e-5f;
  Activation activation = Activation::QuickGelu;
  ClipPooling pooling = ClipPooling::LargestId;
  int64_t eos_token_id = 49407;
  // Token the pipeline pads with; none means "<|endoftext|>".
  std::optional<std::string> pad_token;

  // OpenAI ViT-L/14 text tower: SDXL's first encoder and FLUX's CLIP.
  static ClipTextConfig vit_l14();
  // OpenCLIP ViT-bigG/14 text tower with projection: SDXL's second encoder.
  static ClipTextConfig vit_bigg14();
  // From a transformers config.json text ("num_attention_heads", "hidden_act",
  // "layer_norm_eps", "eos_token_id"; a text_config object inside is used when present).
  static Result<ClipTextConfig> from_json(std::string_view json_text);
};

struct ClipTextOutput {
  tensor::Tensor last_hidden_state;  // (B, T, D), after the final layer norm
  tensor::Tensor penultimate;        // (B, T, D), output of the second-to-last layer, no final norm
  tensor::Tensor pooled;             // (B, D), last_hidden_state at the pooled position
  tensor::Tensor text_embeds;        // (B, P), projected pooled; undefined without a projection
  std::vector<tensor::Tensor> hidden_states;  // embeddings, then each layer's output
};

class ClipTextEncoder {
 public:
  static Result<ClipTextEncoder> load(std::shared_ptr<const WeightFile> file, const ClipTextConfig& config);

  int64_t width() const;
  int64_t layers() const;
  int64_t max_positions() const;
  bool has_projection() const;
  const ClipTextConfig& config() const;

  // ids: integer tensor (B, T) with T ≤ max_positions(), or a single sequence.
  Result<ClipTextOutput> forward(const tensor::Tensor& ids) const;
  Result<ClipTextOutput> forward(const std::vector<uint32_t>& ids) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace models
