// The transformer against a plain float reference written here from the
// model's definition: no quantization, no cache, full recomputation, an
// explicit −∞ mask; only keys and values are rounded to half precision, as
// the cache keeps them.
#include "core/quantized_llm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "../../tools/tiny-llm/tiny_llm.h"
#include "tensor/quant.h"
#include "support/temp_env.h"

namespace fw::quantized_llm {
namespace {

using tensor::DType;
using tensor::GgufFile;

// reference

struct Ref {
  const GgufFile& f;
  int64_t H, nh, nkv, hd, experts, used;
  float eps, base;

  std::vector<float> w(const std::string& name) const { return f.tensor(name).value().to_f32_vector(); }
  int64_t rows(const std::string& name) const { return f.tensor(name).value().dim(0); }

  // y = x · Wᵀ for x (n, in)
  std::vector<float> lin(const std::string& name, const std::vector<float>& x, int64_t n) const {
    auto t = f.tensor(name).value();
    auto W = t.to_f32_vector();
    const int64_t out = t.dim(0), in = t.dim(1);
    std::vector<float> y(static_cast<size_t>(n * out));
    for (int64_t r = 0; r < n; ++r)
      for (int64_t o = 0; o < out; ++o) {
        double s = 0;
        for (int64_t i = 0; i < in; ++i) s += double(x[r * in + i]) * W[o * in + i];
        y[r * out + o] = float(s);
      }
    return y;
  }
  std::vector<float> norm(const std::vector<float>& x, int64_t n, const std::string& name) const {
    auto g = w(name);
    std::vector<float> y(x.size());
    for (int64_t r = 0; r < n; ++r) {
      double ss = 0;
      for (int64_t j = 0; j < H; ++j) ss += double(x[r * H + j]) * x[r * H + j];
      const double inv = 1.0 / std::sqrt(ss / H + eps);
      for (int64_t j = 0; j < H; ++j) y[r * H + j] = float(x[r * H + j] * inv * g[j]);
    }
    return y;
  }
  void rope(std::vector<float>& v, int64_t n, int64_t heads) const {
    for (int64_t p = 0; p < n; ++p)
      for (int64_t h = 0; h < heads; ++h)
        for (int64_t i = 0; i < hd / 2; ++i) {
          const double theta = 1.0 / std::pow(double(base), 2.0 * i / hd);
          const double c = std::cos(p * theta), s = std::sin(p * theta);
          float* x = &v[(p * heads + h) * hd + 2 * i];
          const double a = x[0], b = x[1];
          x[0] = float(a * c - b * s);
          x[1] = float(a * s + b * c);
        }
  }
  std::vector<float> mlp(const std::string& p, const std::string& sfx, const std::vector<float>& h, int64_t n) const {
    auto g = lin(p + ".ffn_gate" + sfx + ".weight", h, n);
    auto u = lin(p + ".ffn_up" + sfx + ".weight", h, n);
    for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1 + std::exp(-g[i])) * u[i];
    return lin(p + ".ffn_down" + sfx + ".weight", g, n);
  }
  // Logits of the last position of `ids`, computed from scratch.
  std::vector<float> logits(const std::vector<uint32_t>& ids) const {
    const int64_t n = static_cast<int64_t>(ids.size());
    auto E = w("token_embd.weight");
    std::vector<float> x(static_cast<size_t>(n * H));
    for (int64_t r = 0; r < n; ++r) std::copy_n(&E[ids[r] * H], H, &x[r * H]);
    for (int64_t l = 0; f.find_tensor(fmt::format("blk.{}.attn_q.weight", l)); ++l) {
      const std::string p = fmt::format("blk.{}", l);
      auto h = norm(x, n, p + ".attn_norm.weight");
      auto q = lin(p + ".attn_q.weight", h, n), k = lin(p + ".attn_k.weight", h, n), v = lin(p + ".attn_v.weight", h, n);
      rope(q, n, nh);
      rope(k, n, nkv);
      for (auto* kv : {&k, &v})
        for (auto& e : *kv) e = tensor::f16_to_f32(tensor::f32_to_f16(e));
      std::vector<float> att(static_cast<size_t>(n * nh * hd));
      for (int64_t head = 0; head < nh; ++head) {
        const int64_t kvh = head / (nh / nkv);
        for (int64_t i = 0; i < n; ++i) {
          std::vector<double> sc(static_cast<size_t>(n));
          double mx = -INFINITY;
          for (int64_t j = 0; j < n; ++j) {
            double d = 0;
            for (int64_t e = 0; e < hd; ++e) d += double(q[(i * nh + head) * hd + e]) * k[(j * nkv + kvh) * hd + e];
            sc[j] = j > i ? -INFINITY : d / std::sqrt(double(hd));
            mx = std::max(mx, sc[j]);
          }
          double sum = 0;
          for (auto& s : sc) sum += (s = std::exp(s - mx));
          for (int64_t j = 0; j < n; ++j)
            for (int64_t e = 0; e < hd; ++e) att[(i * nh + head) * hd + e] += float(sc[j] / sum * v[(j * nkv + kvh) * hd + e]);
        }
      }
      auto o = lin(p + ".attn_output.weight", att, n);
      for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
      h = norm(x, n, p + ".ffn_norm.weight");
      std::vector<float> ff(x.size(), 0.0f);
      if (experts >= 2) {
        auto logit = lin(p + ".ffn_gate_inp.weight", h, n);
        for (int64_t r = 0; r < n; ++r) {
          std::vector<double> pr(static_cast<size_t>(experts));
          double mx = -INFINITY, sum = 0;
          for (int64_t e = 0; e < experts; ++e) mx = std::max(mx, double(logit[r * experts + e]));
          for (int64_t e = 0; e < experts; ++e) sum += (pr[e] = std::exp(logit[r * experts + e] - mx));
          std::vector<int64_t> order(static_cast<size_t>(experts));
          std::iota(order.begin(), order.end(), 0);
          std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return pr[a] > pr[b]; });
          double s = 0;
          for (int64_t c = 0; c < used; ++c) s += pr[order[c]];
          std::vector<float> row(h.begin() + r * H, h.begin() + (r + 1) * H);
          for (int64_t c = 0; c < used; ++c) {
            auto y = mlp(p, fmt::format(".{}", order[c]), row, 1);
            for (int64_t j = 0; j < H; ++j) ff[r * H + j] += float(y[j] * pr[order[c]] / s);
          }
        }
      } else {
        ff = mlp(p, "", h, n);
      }
      for (size_t i = 0; i < x.size(); ++i) x[i] += ff[i];
    }
    x = norm(x, n, "output_norm.weight");
    std::vector<float> last(x.end() - H, x.end());
    return lin(f.find_tensor("output.weight") ? "output.weight" : "token_embd.weight", last, 1);
  }
};

Ref make_ref(const GgufFile& f, const tiny_llm::Spec& s) {
  const int64_t hd = s.head_dim ? s.head_dim : s.hidden / s.heads;
  return Ref{f,  s.hidden, s.heads, s.kv_heads, hd, s.experts, s.experts_used, s.rms_eps,
             s.freq_base ? s.rope_base : 10000.0f};
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float d = std::fabs(got[i] - want[i]) / (1.0f + std::fabs(want[i]));
    if (!(d <= worst)) worst = d, at = i;
  }
  EXPECT_LE(worst, tol) << what << ": logit " << at << " is " << got[at] << ", reference " << want[at];
}

struct Loaded {
  testing::TempDir dir;
  std::optional<GgufFile> file;
  std::optional<ModelWeights> model;
  Session session;
  Result<std::vector<float>> forward(std::span<const uint32_t> ids, size_t start) {
    return model->forward(session, ids, start);
  }
};

std::unique_ptr<Loaded> load(const tiny_llm::Spec& spec) {
  auto l = std::make_unique<Loaded>();
  auto path = l->dir.path() / "m.gguf";
  auto w = tiny_llm::write_model(path, spec);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().full());
  l->file.emplace(GgufFile::open(path).value());
  auto m = ModelWeights::from_gguf(*l->file, *l->file, Device::Cpu);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().full());
  if (m.ok()) {
    l->model.emplace(std::move(m).value());
    l->session = Session(*l->model, 64);
  }
  return l;
}

const std::vector<uint32_t> kPrompt = {5, 17, 99, 3, 250, 41, 7, 64, 128};
// Float sums in another order, and keys or values that round to the
// neighbouring half where the reference's differ in their last bits (one
// half-precision step is 1e-3 of the value).
constexpr float kTol = 1e-3f;

// tests

struct Variant {
  const char* name;
  tiny_llm::Spec spec;
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  tiny_llm::Spec base;
  v.push_back({"dense_gqa", base});
  auto s = base;
  s.output_weight = false;
  v.push_back({"tied_embeddings", s});
  s = base;
  s.freq_base = false;  // must fall back to 10000, not the 500000 the generator would write
  v.push_back({"no_freq_base", s});
  s = base;
  s.key_length = false;
  s.heads = 8, s.kv_heads = 8;
  v.push_back({"no_key_length_mha", s});
  s = base;
  s.head_dim = 32;  // key_length differs from hidden / heads
  s.heads = 4, s.kv_heads = 1;
  v.push_back({"key_length_wider_heads", s});
  s = base;
  s.experts = 1, s.experts_used = 1;
  v.push_back({"one_expert_is_dense", s});
  s = base;
  s.experts = 4, s.experts_used = 2;
  v.push_back({"mixture_of_experts", s});
  s = base;
  s.dtype = DType::F16, s.embd_dtype = DType::F16;
  v.push_back({"f16_weights", s});
  return v;
}

TEST(QuantizedLlm, ForwardMatchesReferenceAcrossVariants) {
  for (const auto& [name, spec] : variants()) {
    SCOPED_TRACE(name);
    auto l = load(spec);
    ASSERT_TRUE(l->model);
    Ref ref = make_ref(*l->file, spec);
    // Whole prompt in one call.
    auto first = l->forward(kPrompt, 0).value();
    expect_close(first, ref.logits(kPrompt), kTol, "prompt");
    // Then token by token: each step equals full recomputation.
    std::vector<uint32_t> seq = kPrompt;
    for (uint32_t t : {11u, 200u, 3u}) {
      seq.push_back(t);
      auto step = l->forward(std::vector<uint32_t>{t}, seq.size() - 1).value();
      expect_close(step, ref.logits(seq), kTol, fmt::format("step at {}", seq.size() - 1));
    }
    EXPECT_EQ(l->session.tokens(), seq);
    // start 0 discards the cache: the same prompt gives the same logits again.
    EXPECT_EQ(l->forward(kPrompt, 0).value(), first);
  }
}

TEST(QuantizedLlm, ContinuationsRewindsAndLongInputs) {
  tiny_llm::Spec spec;
  auto l = load(spec);
  ASSERT_TRUE(l->model);
  Ref ref = make_ref(*l->file, spec);
  auto& m = *l->model;
  std::vector<uint32_t> head(kPrompt.begin(), kPrompt.begin() + 3), tail(kPrompt.begin() + 3, kPrompt.end());
  ASSERT_TRUE(l->forward(head, 0).ok());
  auto chunk = l->forward(tail, 3).value();  // S = 6 at start 3
  expect_close(chunk, ref.logits(kPrompt), kTol, "continuation chunk");
  // A chunk long enough for the matrix-product attention, after one cached position.
  ASSERT_TRUE(l->forward(std::vector<uint32_t>(kPrompt.begin(), kPrompt.begin() + 1), 0).ok());
  expect_close(l->forward(std::vector<uint32_t>(kPrompt.begin() + 1, kPrompt.end()), 1).value(), ref.logits(kPrompt),
               kTol, "long continuation chunk");
  // Back to an earlier position: what follows it is dropped, what precedes it kept.
  std::vector<uint32_t> other = head;
  other.insert(other.end(), {40, 41});
  expect_close(l->forward(std::vector<uint32_t>{40, 41}, 3).value(), ref.logits(other), kTol, "rewind");
  EXPECT_EQ(l->session.tokens(), other);

  // An input longer than a forward chunk, into a session reserved for far
  // fewer positions; then steps past it.
  std::vector<uint32_t> many(330);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>((i * 37 + 5) % m.vocab_size());
  Session small(m, 4);
  ASSERT_TRUE(m.forward(small, std::span(many).first(300), 0).ok());
  std::vector<float> last;
  for (size_t p = 300; p < many.size(); ++p) last = m.forward(small, std::span(many).subspan(p, 1), p).value();
  expect_close(last, ref.logits(many), kTol, "across chunks and cache growth");
  EXPECT_EQ(small.tokens(), many);
  EXPECT_GE(small.capacity(), many.size());

  // A stop requested before a long input: it ends after a whole chunk, which
  // stays cached, and a later call goes on from there.
  std::stop_source stop;
  stop.request_stop();
  Session s(m, 512);
  s.set_stop(stop.get_token());
  auto stopped = m.forward(s, std::span(many).first(300), 0);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->empty());
  ASSERT_GT(s.positions(), 0u);
  ASSERT_LT(s.positions(), 300u);
  EXPECT_TRUE(std::equal(s.tokens().begin(), s.tokens().end(), many.begin()));
  s.set_stop({});
  const size_t done = s.positions();
  expect_close(m.forward(s, std::span(many).subspan(done, 300 - done), done).value(),
               ref.logits(std::vector<uint32_t>(many.begin(), many.begin() + 300)), kTol, "after a stop");

  // The tensor form: (1, S) ids in, (1, vocab) logits of the last position out.
  auto t = m.forward(l->session, tensor::Tensor::from_u32(kPrompt, {1, static_cast<int64_t>(kPrompt.size())}), 0)
               .value();
  ASSERT_EQ(t.shape(), (tensor::Shape{1, m.vocab_size()}));
  EXPECT_EQ(t.to_f32_vector(), l->forward(kPrompt, 0).value());
}

TEST(QuantizedLlm, PositionErrors) {
  auto l = load(tiny_llm::Spec{});
  ASSERT_TRUE(l->model);
  auto& m = *l->model;
  // Beyond the rotary table.
  EXPECT_FALSE(l->forward(std::vector<uint32_t>{1}, kRopePositions).ok());
  // The cache holds 2 positions, a call at 5 cannot continue it.
  ASSERT_TRUE(l->forward(std::vector<uint32_t>{1, 2}, 0).ok());
  EXPECT_FALSE(l->forward(std::vector<uint32_t>{3}, 5).ok());
  EXPECT_EQ(l->session.tokens(), (std::vector<uint32_t>{1, 2}));
  // Ids beyond the vocabulary; the cache keeps what it had.
  EXPECT_FALSE(l->forward(std::vector<uint32_t>{static_cast<uint32_t>(m.vocab_size())}, 2).ok());
  EXPECT_EQ(l->session.tokens(), (std::vector<uint32_t>{1, 2}));
  // Two sequences at once, and a session shaped for another model.
  EXPECT_FALSE(m.forward(l->session, tensor::Tensor::from_u32(std::vector<uint32_t>{1, 2}, {2, 1}), 0).ok());
  tiny_llm::Spec wide;
  wide.kv_heads = 4;
  auto other = load(wide);
  ASSERT_TRUE(other->model);
  EXPECT_FALSE(m.forward(other->session, std::vector<uint32_t>{1}, 0).ok());
}

TEST(QuantizedLlm, MissingRequiredMetadataIsNamed) {
  for (const char* key : {"llama.attention.head_count", "llama.attention.head_count_kv", "llama.block_count",
                          "llama.embedding_length", "llama.rope.dimension_count",
                          "llama.attention.layer_norm_rms_epsilon"}) {
    SCOPED_TRACE(key);
    testing::TempDir dir;
    tiny_llm::Spec spec;
    spec.omit_keys = {key};
    ASSERT_TRUE(tiny_llm::write_model(dir.path() / "m.gguf", spec).ok());
    auto f = GgufFile::open(dir.path() / "m.gguf").value();
    auto m = ModelWeights::from_gguf(f, f, Device::Cpu);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().full(), fmt::format("cannot find {} in metadata", key));
  }
}

TEST(QuantizedLlm, MissingTensorsAndInvalidHeadsFailTheLoad) {
  testing::TempDir dir;
  tiny_llm::Spec spec;
  spec.omit_tensors = {"blk.1.ffn_up.weight"};
  ASSERT_TRUE(tiny_llm::write_model(dir.path() / "m.gguf", spec).ok());
  auto f = GgufFile::open(dir.path() / "m.gguf").value();
  auto m = ModelWeights::from_gguf(f, f, Device::Cpu);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().full().find("blk.1.ffn_up.weight"), std::string::npos) << m.error().full();

  tiny_llm::Spec bad;
  bad.heads = 4, bad.kv_heads = 3;  // not a divisor
  ASSERT_TRUE(tiny_llm::write_model(dir.path() / "bad.gguf", bad).ok());
  auto fb = GgufFile::open(dir.path() / "bad.gguf").value();
  EXPECT_FALSE(ModelWeights::from_gguf(fb, fb, Device::Cpu).ok());
}

TEST(QuantizedLlm, ExpertRouting) {
  // 8 experts, 2 used: top weights 0.6 and 0.2 mix as 0.75 and 0.25.
  std::vector<float> p = {0.05f, 0.6f, 0.02f, 0.2f, 0.03f, 0.04f, 0.03f, 0.03f};
  auto r = route_experts(p, 1, 8, 2);
  ASSERT_EQ(r[1].rows, std::vector<int64_t>{0});
  ASSERT_EQ(r[3].rows, std::vector<int64_t>{0});
  EXPECT_NEAR(r[1].weights[0], 0.75f, 1e-6f);
  EXPECT_NEAR(r[3].weights[0], 0.25f, 1e-6f);
  for (int e : {0, 2, 4, 5, 6, 7}) EXPECT_TRUE(r[e].rows.empty()) << e;

  // Ties go to the smaller index; rows accumulate per expert in row order;
  // more experts used than exist takes them all.
  std::vector<float> t = {0.25f, 0.25f, 0.25f, 0.25f,  // row 0: all equal
                          0.1f,  0.4f,  0.1f,  0.4f};  // row 1: tie between 1 and 3
  auto rt = route_experts(t, 2, 4, 2);
  EXPECT_EQ(rt[0].rows, std::vector<int64_t>{0});
  EXPECT_EQ(rt[1].rows, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(rt[3].rows, std::vector<int64_t>{1});
  EXPECT_TRUE(rt[2].rows.empty());
  auto all = route_experts(std::vector<float>{0.5f, 0.3f, 0.2f}, 1, 3, 5);
  for (int e = 0; e < 3; ++e) EXPECT_EQ(all[e].rows.size(), 1u);
  EXPECT_NEAR(all[2].weights[0], 0.2f, 1e-6f);
}

// The quantized products against the dequantized weights in float, for one
// activation row (decode), a few, and enough for the many-row path (prompt).
TEST(QuantizedLlm, QuantizedMatmulMatchesDequantizedWeights) {
  std::mt19937_64 rng(3);
  std::normal_distribution<float> nd;
  for (DType dt : {DType::Q8_0, DType::Q4_0, DType::Q4_K, DType::Q6_K, DType::F16, DType::Q5_0, DType::Q5_K, DType::Q3_K,
                   DType::Q2_K}) {
    SCOPED_TRACE(std::string(tensor::name(dt)));
    const int64_t out = 48, in = 512;  // 16-row groups: every type is interleaved
    auto w = tiny_llm::detail::random_matrix(rng, dt, out, in, 0.05f);
    ASSERT_TRUE(w.defined());
    auto W = w.to_f32_vector();
    auto q = QMatMul::from_qtensor(w).value();
    q.interleave();
    for (int64_t rows : {1, 6, 70}) {
      std::vector<float> x(static_cast<size_t>(rows * in));
      for (auto& v : x) v = nd(rng);
      std::vector<float> y(static_cast<size_t>(rows * out));
      ASSERT_TRUE(q.forward_raw(x.data(), rows, y.data()));
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < out; ++o) {
          double ref = 0, mag = 0;
          for (int64_t i = 0; i < in; ++i) {
            ref += double(x[r * in + i]) * W[o * in + i];
            mag += std::fabs(double(x[r * in + i]) * W[o * in + i]);
          }
          // Activations are rounded to 8 bits: allow 1 % of the magnitude.
          ASSERT_NEAR(y[r * out + o], ref, 0.01 * mag + 1e-5) << "rows " << rows << " row " << r << " out " << o;
        }
    }
  }
}

TEST(QuantizedLlm, QuantizedModelsRunAndStayClose) {
  // A Q8_0 model stays close to the float reference of its own weights.
  tiny_llm::Spec spec;
  spec.dtype = DType::Q8_0;
  spec.embd_dtype = DType::Q8_0;
  spec.output_weight = false;  // the quantized embedding doubles as the output matrix
  auto l = load(spec);
  ASSERT_TRUE(l->model);
  Ref ref = make_ref(*l->file, spec);
  expect_close(l->forward(kPrompt, 0).value(), ref.logits(kPrompt), 0.05f, "q8_0");

  // K-quants need rows of 256. Q4_K layers here are interleaved for the
  // few-row kernels (on AVX-512) and their file pages given back; both
  // paths, a short prompt and a long one, match the reference.
  tiny_llm::Spec k;
  k.hidden = 256, k.ff = 256, k.heads = 4, k.kv_heads = 2, k.layers = 1;
  k.dtype = DType::Q4_K;
  auto lk = load(k);
  ASSERT_TRUE(lk->model);
  Ref rk = make_ref(*lk->file, k);
  expect_close(lk->forward(kPrompt, 0).value(), rk.logits(kPrompt), 0.05f, "q4_k");
  std::vector<uint32_t> longer;
  for (int i = 0; i < 40; ++i) longer.push_back(kPrompt[i % kPrompt.size()] + static_cast<uint32_t>(i));
  expect_close(lk->forward(longer, 0).value(), rk.logits(longer), 0.05f, "q4_k, many rows");
}

}  // namespace
}  // namespace fw::quantized_llm
