/*
 * Runs a T5 encoder: token ids go in, one normalized vector per token comes out. The config gives
 * head count, head width and activation, while the model width, feed-forward width and number of
 * blocks are read from the weight file. Position enters only through a learned bias on the
 * attention scores, built once per pass from distance buckets and used by each block. The overload
 * for a plain id list wraps it as a batch of one and calls the batch version.
 */
#include "models/t5.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "layers.h"

namespace models {

using layers::Linear;
using layers::RmsNorm;
using tensor::Tensor;

Result<T5Config> T5Config::from_json(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("T5 config is not a JSON object");
  T5Config c;
  // The sizes no default can stand in for.
  for (const char* key : {"d_kv", "num_heads"})
    if (!j.contains(key)) return base::Error(fmt::format("T5 config: missing \"{}\"", key));
  try {
    c.d_kv = j.value("d_kv", c.d_kv);
    c.heads = j.value("num_heads", c.heads);
    c.relative_buckets = j.value("relative_attention_num_buckets", c.relative_buckets);
    c.relative_max_distance = j.value("relative_attention_max_distance", c.relative_max_distance);
    c.eps = j.value("layer_norm_epsilon", c.eps);
    // "gated-gelu" means gelu_new (tanh); "relu" and "gated-relu" do not occur in the encoders we load.
    std::string ff = j.value("feed_forward_proj", std::string("gated-gelu"));
    // rfind with position 0 is a starts-with test. "gated-gelu" thus sets gated and leaves "gelu"
    // as the activation name.
    c.gated = ff.rfind("gated-", 0) == 0;
    std::string act = c.gated ? ff.substr(6) : ff;
    if (act == "gelu") act = "gelu_new";
    // Read after the renaming above, so a "gelu" given in dense_act_fn stays "gelu". It replaces
    // the activation but leaves the gating as it was.
    act = j.value("dense_act_fn", act);
    auto a = activation_from_name(act);
    if (!a) return base::Error(fmt::format("T5 config: unsupported activation \"{}\"", act));
    c.activation = *a;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("T5 config: {}", e.what()));
  }
  // t5_relative_bucket takes the logarithm of max_distance over buckets / 4 as a divisor, so that
  // ratio must exceed 1. Four buckets are the fewest that make buckets / 4 at least 1.
  if (c.d_kv < 1 || c.heads < 1 || c.relative_buckets < 4 || c.relative_max_distance <= c.relative_buckets / 4)
    return base::Error("T5 config: d_kv, num_heads and the relative attention sizes must be positive and consistent");
  return c;
}

// rel is key position minus query position. Keys after the query use the upper half of the
// buckets, the others the lower half. Within a half, short distances get a bucket each and longer
// ones share buckets that widen logarithmically. With 32 buckets and a max_distance of 128, rel -3
// gives 3, rel 3 gives 19, and rel 20 gives 16 + 8 + 2 = 26.
int64_t t5_relative_bucket(int64_t rel, int64_t buckets, int64_t max_distance) {
  const int64_t half = buckets / 2;
  int64_t bucket = rel > 0 ? half : 0;
  const int64_t n = std::abs(rel), exact = half / 2;
  if (n < exact) return bucket + n;
  // float32 arithmetic, truncated, as the reference computes it.
  const float scaled = std::log(static_cast<float>(n) / static_cast<float>(exact)) /
                       static_cast<float>(std::log(static_cast<double>(max_distance) / static_cast<double>(exact))) *
                       static_cast<float>(half - exact);
  // From max_distance on, the logarithmic part would leave its half, so such distances share the
  // half's last bucket: 15 or 31 out of 32.
  return bucket + std::min(exact + static_cast<int64_t>(scaled), half - 1);
}

// Weights of one block: self-attention and feed-forward, each with a norm in front. Without
// gating, wi0 is the single input projection and wi1 stays unloaded.
struct T5Block {
  RmsNorm attn_norm, ff_norm;
  Linear q, k, v, o, wi0, wi1, wo;
};

struct T5Encoder::Impl {
  T5Config config;
  Tensor embedding;
  Tensor relative_bias;  // (buckets, heads)
  std::vector<T5Block> blocks;
  RmsNorm final_norm;
  int64_t width = 0;
};

Result<T5Encoder> T5Encoder::load(std::shared_ptr<const WeightFile> file, const T5Config& c) {
  auto impl = std::make_shared<Impl>();
  impl->config = c;
  const Weights root(file), enc = root.sub("encoder.");
  const char* emb_name = root.contains("shared.weight") ? "shared.weight" : "encoder.embed_tokens.weight";
  const Shape es = TRY(root.shape_of(emb_name));
  if (es.size() != 2) return root.error(emb_name, "is not a matrix");
  // inner is the width of all heads together. It need not equal d, which is why o maps from inner
  // back to d.
  const int64_t d = es[1], inner = c.heads * c.d_kv;
  impl->width = d;
  // The -1 leaves the vocabulary size open.
  impl->embedding = TRY(root.get(emb_name, {-1, d}, Quantized::Allowed));
  const int64_t n = count_numbered(enc, "block.");
  if (n < 1) return enc.error("block.0.*", "is missing");
  const auto q = Quantized::Allowed;
  for (int64_t i = 0; i < n; ++i) {
    const Weights a = enc.sub(fmt::format("block.{}.layer.0.", i)), f = enc.sub(fmt::format("block.{}.layer.1.", i));
    const Shape wi = TRY(f.shape_of(c.gated ? "DenseReluDense.wi_0.weight" : "DenseReluDense.wi.weight"));
    // Keeps wi[0] from being read when the tensor has no dimensions.
    const int64_t ff = wi.empty() ? 0 : wi[0];
    T5Block b;
    b.attn_norm = TRY(RmsNorm::load(a, "layer_norm", d, c.eps));
    b.q = TRY(Linear::load(a, "SelfAttention.q", d, inner, false, q));
    b.k = TRY(Linear::load(a, "SelfAttention.k", d, inner, false, q));
    b.v = TRY(Linear::load(a, "SelfAttention.v", d, inner, false, q));
    b.o = TRY(Linear::load(a, "SelfAttention.o", inner, d, false, q));
    b.ff_norm = TRY(RmsNorm::load(f, "layer_norm", d, c.eps));
    if (c.gated) {
      b.wi0 = TRY(Linear::load(f, "DenseReluDense.wi_0", d, ff, false, q));
      b.wi1 = TRY(Linear::load(f, "DenseReluDense.wi_1", d, ff, false, q));
    } else {
      b.wi0 = TRY(Linear::load(f, "DenseReluDense.wi", d, ff, false, q));
    }
    b.wo = TRY(Linear::load(f, "DenseReluDense.wo", ff, d, false, q));
    impl->blocks.push_back(std::move(b));
  }
  // Only block 0 is asked for this table, since forward applies the same one in each block.
  impl->relative_bias =
      TRY(enc.get("block.0.layer.0.SelfAttention.relative_attention_bias.weight", {c.relative_buckets, c.heads}));
  impl->final_norm = TRY(RmsNorm::load(enc, "final_layer_norm", d, c.eps));
  T5Encoder e;
  e.impl_ = std::move(impl);
  return e;
}

int64_t T5Encoder::width() const { return impl_->width; }
int64_t T5Encoder::layers() const { return static_cast<int64_t>(impl_->blocks.size()); }

Result<Tensor> T5Encoder::forward(const std::vector<uint32_t>& ids) const {
  return forward(Tensor::from_u32(ids, {1, static_cast<int64_t>(ids.size())}));
}

// hidden, if given, is appended to: first the embeddings, then the output of each block, the last
// of which is replaced by the normalized result. A model of 12 blocks adds 13 tensors.
Result<Tensor> T5Encoder::forward(const Tensor& ids0, std::vector<Tensor>* hidden) const {
  const Impl& m = *impl_;
  layers::PassArena pass;
  const T5Config& c = m.config;
  const Tensor ids = ids0.rank() == 1 ? TRY(ids0.unsqueeze(0)) : ids0;
  if (ids.rank() != 2 || ids.dim(1) < 1)
    return base::Error(fmt::format("T5 encoder: token ids {} must be (batch, length)", tensor::shape_str(ids.shape())));
  const int64_t T = ids.dim(1), H = c.heads;
  Tensor x = TRY(tensor::embedding(m.embedding, ids));
  if (hidden) hidden->push_back(x);

  // bias (1, H, T, T)[h, q, k] = table[bucket(k − q), h], shared by every block.
  const std::vector<float> table = m.relative_bias.to_f32_vector();
  std::vector<float> bias(static_cast<size_t>(H * T * T));
  for (int64_t qi = 0; qi < T; ++qi)
    for (int64_t ki = 0; ki < T; ++ki) {
      const int64_t bucket = t5_relative_bucket(ki - qi, c.relative_buckets, c.relative_max_distance);
      // bias is laid out by head, query and key. With T = 4, the entry for h = 1, q = 2, k = 3 is
      // at (1 · 4 + 2) · 4 + 3 = 27. The table has one row per bucket and one column per head.
      for (int64_t h = 0; h < H; ++h) bias[static_cast<size_t>((h * T + qi) * T + ki)] = table[static_cast<size_t>(bucket * H + h)];
    }
  const Tensor pos_bias = Tensor::from_f32(bias, {1, H, T, T});

  // Each half of a block normalizes its input and adds its result to the unnormalized x. No mask
  // is passed to the attention, so padding tokens take part like the rest.
  for (const T5Block& b : m.blocks) {
    const Tensor h = TRY(b.attn_norm(x));
    const Tensor q = TRY(layers::split_heads(TRY(b.q(h)), H));
    const Tensor k = TRY(layers::split_heads(TRY(b.k(h)), H));
    const Tensor v = TRY(layers::split_heads(TRY(b.v(h)), H));
    // No 1/sqrt(d) scaling in T5; the bias is added to the raw scores.
    const Tensor a = TRY(layers::merge_heads(TRY(tensor::attention(q, k, v, {.scale = 1.0f, .bias = pos_bias}))));
    x = TRY(tensor::add(x, TRY(b.o(a))));
    const Tensor f = TRY(b.ff_norm(x));
    const Tensor g = c.gated ? TRY(tensor::gated(TRY(b.wi0(f)), TRY(b.wi1(f)), layers::act(c.activation)))
                             : layers::activate(TRY(b.wi0(f)), c.activation);
    x = TRY(tensor::add(x, TRY(b.wo(g))));
    if (hidden) hidden->push_back(x);
  }
  x = TRY(m.final_norm(x));
  if (hidden) hidden->back() = x;
  return x;
}

}  // namespace models
