/*
 * Runs a CLIP text encoder over token ids and returns the hidden states, a pooled vector per
 * sequence and, when the file has a projection, its projected form. Loading takes width, layer
 * count and feed-forward size from the stored tensors; head count, activation, epsilon and pooling
 * rule must come from the config. A forward pass adds token and position embeddings, sends them
 * through causal pre-norm layers, and picks one position of each sequence from the final-normed
 * output.
 */
#include "models/clip.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "layers.h"

namespace models {

using layers::LayerNorm;
using layers::Linear;
using tensor::Tensor;

ClipTextConfig ClipTextConfig::vit_l14() { return ClipTextConfig{}; }

// Fields not set here keep the struct's defaults, which vit_l14 returns unchanged.
ClipTextConfig ClipTextConfig::vit_bigg14() {
  ClipTextConfig c;
  c.heads = 20;
  c.activation = Activation::Gelu;
  c.pooling = ClipPooling::FirstEos;
  c.pad_token = "!";
  return c;
}

Result<ClipTextConfig> ClipTextConfig::from_json(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("CLIP config is not a JSON object");
  // A combined config nests the text part. Assigning a child of j to j works because the json
  // assignment takes its argument by value, so the child is copied before j is replaced.
  if (j.contains("text_config") && j["text_config"].is_object()) j = j["text_config"];
  ClipTextConfig c;
  try {
    c.heads = j.value("num_attention_heads", c.heads);
    c.layer_norm_eps = j.value("layer_norm_eps", c.layer_norm_eps);
    const std::string act = j.value("hidden_act", std::string("quick_gelu"));
    auto a = activation_from_name(act);
    if (!a) return base::Error(fmt::format("CLIP config: unknown hidden_act \"{}\"", act));
    c.activation = *a;
    // A config without the key also gets 2 and with it the LargestId rule, under which forward
    // never compares against eos_token_id.
    c.eos_token_id = j.value("eos_token_id", int64_t{2});
    // transformers keeps the legacy rule for configs whose eos id is 2.
    c.pooling = c.eos_token_id == 2 ? ClipPooling::LargestId : ClipPooling::FirstEos;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("CLIP config: {}", e.what()));
  }
  if (c.heads < 1) return base::Error("CLIP config: num_attention_heads must be positive");
  return c;
}

// load fills this by position in an aggregate initializer, so the field order must match the order
// of its load calls; swapping two members of the same type would still compile.
struct ClipLayer {
  LayerNorm ln1, ln2;
  Linear q, k, v, out, fc1, fc2;
};

struct ClipTextEncoder::Impl {
  ClipTextConfig config;
  Tensor token_embedding, position_embedding;
  std::vector<ClipLayer> layers;
  LayerNorm final_norm;
  Linear projection;  // w undefined without one
  int64_t width = 0;
};

Result<ClipTextEncoder> ClipTextEncoder::load(std::shared_ptr<const WeightFile> file, const ClipTextConfig& config) {
  auto impl = std::make_shared<Impl>();
  impl->config = config;
  const Weights root(file), tm = root.sub("text_model.");
  const Shape tok = TRY(tm.shape_of("embeddings.token_embedding.weight"));
  if (tok.size() != 2) return tm.error("embeddings.token_embedding.weight", "is not a matrix");
  const int64_t d = tok[1];
  impl->width = d;
  if (config.heads < 1 || d % config.heads != 0)
    return tm.error("embeddings.token_embedding.weight",
                    fmt::format("has width {}, which does not split into {} heads", d, config.heads));
  impl->token_embedding = TRY(tm.get("embeddings.token_embedding.weight", {-1, d}));
  impl->position_embedding = TRY(tm.get("embeddings.position_embedding.weight", {-1, d}));
  const Weights enc = tm.sub("encoder.");
  const int64_t n = count_numbered(enc, "layers.");
  // forward returns the second-to-last hidden state as penultimate; with a single layer that would
  // be the bare embeddings.
  if (n < 2) return enc.error("layers.1.*", "is missing (a CLIP text encoder needs at least two layers)");
  for (int64_t i = 0; i < n; ++i) {
    const Weights l = enc.sub(fmt::format("layers.{}.", i));
    const Shape fc1 = TRY(l.shape_of("mlp.fc1.weight"));
    // Guards the index against an empty shape; ff then becomes 0 and is passed on to the checked
    // loads below.
    const int64_t ff = fc1.empty() ? 0 : fc1[0];
    impl->layers.push_back(ClipLayer{
        TRY(LayerNorm::load(l, "layer_norm1", d, config.layer_norm_eps)),
        TRY(LayerNorm::load(l, "layer_norm2", d, config.layer_norm_eps)),
        TRY(Linear::load(l, "self_attn.q_proj", d, d)),
        TRY(Linear::load(l, "self_attn.k_proj", d, d)),
        TRY(Linear::load(l, "self_attn.v_proj", d, d)),
        TRY(Linear::load(l, "self_attn.out_proj", d, d)),
        TRY(Linear::load(l, "mlp.fc1", d, ff)),
        TRY(Linear::load(l, "mlp.fc2", ff, d)),
    });
  }
  impl->final_norm = TRY(LayerNorm::load(tm, "final_layer_norm", d, config.layer_norm_eps));
  if (root.contains("text_projection.weight"))
    impl->projection = TRY(Linear::load(root, "text_projection", d, -1, /*bias=*/false));
  ClipTextEncoder e;
  e.impl_ = std::move(impl);
  return e;
}

int64_t ClipTextEncoder::width() const { return impl_->width; }
int64_t ClipTextEncoder::layers() const { return static_cast<int64_t>(impl_->layers.size()); }
int64_t ClipTextEncoder::max_positions() const { return impl_->position_embedding.dim(0); }
bool ClipTextEncoder::has_projection() const { return impl_->projection.w.defined(); }
const ClipTextConfig& ClipTextEncoder::config() const { return impl_->config; }

Result<ClipTextOutput> ClipTextEncoder::forward(const std::vector<uint32_t>& ids) const {
  // An empty list makes a (1, 0) tensor, which the other overload rejects by its length check.
  return forward(Tensor::from_u32(ids, {1, static_cast<int64_t>(ids.size())}));
}

Result<ClipTextOutput> ClipTextEncoder::forward(const Tensor& ids0) const {
  const Impl& m = *impl_;
  layers::PassArena pass;
  Tensor ids = ids0.rank() == 1 ? TRY(ids0.unsqueeze(0)) : ids0;
  if (ids.rank() != 2 || ids.dim(1) < 1 || ids.dim(1) > max_positions())
    return base::Error(fmt::format("CLIP text encoder: token ids {} must be (batch, 1..{})", tensor::shape_str(ids.shape()),
                                   max_positions()));
  const int64_t B = ids.dim(0), T = ids.dim(1), H = m.config.heads, d = m.width;
  Tensor x = TRY(tensor::embedding(m.token_embedding, ids));  // errors on ids outside the vocabulary
  // The first T position rows, shaped (T, d), broadcast over the batch. T is at most
  // max_positions() by the check above, so the narrow stays in range.
  x = TRY(tensor::add(x, TRY(m.position_embedding.narrow(0, 0, T))));

  // Causal: position i sees positions ≤ i.
  const tensor::AttentionOptions attn{.scale = 1.0f / std::sqrt(static_cast<float>(d / H)), .causal = true};

  ClipTextOutput out;
  out.hidden_states.push_back(x);
  for (const ClipLayer& l : m.layers) {
    const Tensor h = TRY(l.ln1(x));
    const Tensor q = TRY(layers::split_heads(TRY(l.q(h)), H));
    const Tensor k = TRY(layers::split_heads(TRY(l.k(h)), H));
    const Tensor v = TRY(layers::split_heads(TRY(l.v(h)), H));
    const Tensor a = TRY(layers::merge_heads(TRY(tensor::attention(q, k, v, attn))));
    x = TRY(tensor::add(x, TRY(l.out(a))));
    const Tensor f = layers::activate(TRY(l.fc1(TRY(l.ln2(x)))), m.config.activation);
    x = TRY(tensor::add(x, TRY(l.fc2(f))));
    out.hidden_states.push_back(x);
  }
  // The list holds the embeddings plus one entry per layer: with 12 layers it has 13, and index 11
  // is the output of the eleventh layer. Unlike last_hidden_state, it has not been through
  // final_norm.
  out.penultimate = out.hidden_states[out.hidden_states.size() - 2];
  out.last_hidden_state = TRY(m.final_norm(x));

  // Pooled rows.
  const std::vector<int64_t> v = ids.to_i64_vector();
  std::vector<Tensor> rows;
  for (int64_t b = 0; b < B; ++b) {
    const int64_t* seq = v.data() + b * T;
    int64_t pos = 0;
    for (int64_t t = 0; t < T; ++t) {
      // The strict comparison keeps the first of equal maxima, so padding with the end-of-text id
      // does not move the choice: 49406, 320, 49407, 49407 gives position 2. Under FirstEos a
      // sequence without the eos id stays at position 0.
      if (m.config.pooling == ClipPooling::LargestId ? seq[t] > seq[pos] : seq[t] == m.config.eos_token_id) {
        pos = t;
        if (m.config.pooling == ClipPooling::FirstEos) break;
      }
    }
    // Selecting batch entry b leaves (T, d) and the narrow keeps a (1, d) row, so the concat below
    // yields (B, d).
    rows.push_back(TRY(TRY(out.last_hidden_state.at(0, b)).narrow(0, pos, 1)));
  }
  out.pooled = TRY(tensor::concat(rows, 0));
  if (has_projection()) out.text_embeds = TRY(m.projection(out.pooled));
  return out;
}

}  // namespace models
