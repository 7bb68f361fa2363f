// Random-weight Llama GGUF files with a matching tokenizer.json, for tests
// and benchmarks. Header-only so that test executables can include it.
//
//   tiny_llm::Spec spec;                 // 2 layers, hidden 64, F32 weights
//   spec.dtype = tensor::DType::Q4_0;
//   TRY(tiny_llm::write_model(dir / "model.gguf", spec));
//   TRY(tiny_llm::write_tokenizer(dir / "tokenizer.json"));
//
// The tokenizer is a byte-level BPE (Llama 3 style) over the 256 byte symbols,
// the words of `default_words()` (plain and with a leading space) and the
// special tokens of the Llama 3 and Mistral chat formats. Its vocabulary size
// is `tokenizer_vocab_size()`, which is the model's default vocabulary.
//
// Quantized matrices are written as random blocks directly (no quantizer
// pass), so real-sized files are produced quickly.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tensor/gguf.h"
#include "tensor/quant.h"

namespace tiny_llm {

using tensor::DType;

inline const std::vector<std::string>& default_words() {
  static const std::vector<std::string> w = {
      "Hello", "hello", "world", "the",   "a",    "cat",   "dog",   "sat",  "on",    "mat",  "is",   "was",
      "and",   "you",   "I",     "it",    "of",   "to",    "in",    "tea",  "hot",   "cold", "yes",  "no",
      "story", "night", "day",   "light", "dark", "smile", "walk",  "door", "open",  "sky",  "blue", "red",
      "user",  "assistant", "system", "ok", "fine", "time", "road", "home", "happy", "sad",  "rain", "sun"};
  return w;
}

inline const std::vector<std::string>& special_tokens() {
  static const std::vector<std::string> s = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>",
                                             "<|end_header_id|>", "<|eot_id|>",      "<s>",
                                             "</s>",              "[INST]",          "[/INST]"};
  return s;
}

// GPT-2's byte to printable-character table (as UTF-8 strings).
inline std::vector<std::string> byte_symbols() {
  std::vector<int> cps(256, -1);
  for (int b = '!'; b <= '~'; ++b) cps[b] = b;
  for (int b = 0xA1; b <= 0xAC; ++b) cps[b] = b;
  for (int b = 0xAE; b <= 0xFF; ++b) cps[b] = b;
  int n = 0;
  for (int b = 0; b < 256; ++b)
    if (cps[b] < 0) cps[b] = 256 + n++;
  std::vector<std::string> out;
  for (int cp : cps) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

struct TokenizerLayout {
  nlohmann::json json;
  std::map<std::string, uint32_t> ids;  // every token text (byte-level form) to its id
  uint32_t vocab_size = 0;
};

inline TokenizerLayout tokenizer_layout(const std::vector<std::string>& words = default_words()) {
  const auto sym = byte_symbols();
  std::vector<std::string> vocab(sym.begin(), sym.end());
  std::set<std::string> known(vocab.begin(), vocab.end());
  std::vector<std::pair<std::string, std::string>> merges;
  auto add_word = [&](const std::string& bytes) {
    // Build the word from the left, one byte symbol at a time.
    std::string prefix = sym[static_cast<unsigned char>(bytes[0])];
    for (size_t i = 1; i < bytes.size(); ++i) {
      const std::string& next = sym[static_cast<unsigned char>(bytes[i])];
      const std::string joined = prefix + next;
      if (!known.count(joined)) {
        merges.emplace_back(prefix, next);
        known.insert(joined);
        vocab.push_back(joined);
      }
      prefix = joined;
    }
  };
  for (const auto& w : words) {
    add_word(w);
    add_word(" " + w);
  }
  TokenizerLayout t;
  nlohmann::json v = nlohmann::json::object();
  for (size_t i = 0; i < vocab.size(); ++i) {
    v[vocab[i]] = i;
    t.ids[vocab[i]] = static_cast<uint32_t>(i);
  }
  nlohmann::json added = nlohmann::json::array();
  uint32_t id = static_cast<uint32_t>(vocab.size());
  for (const auto& s : special_tokens()) {
    added.push_back({{"id", id},
                     {"content", s},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
    t.ids[s] = id++;
  }
  t.vocab_size = id;
  nlohmann::json m = nlohmann::json::array();
  for (const auto& [a, b] : merges) m.push_back(a + " " + b);
  t.json = {{"version", "1.0"},
            {"truncation", nullptr},
            {"padding", nullptr},
            {"added_tokens", added},
            {"normalizer", nullptr},
            {"pre_tokenizer",
             {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
            {"post_processor", nullptr},
            {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
            {"model",
             {{"type", "BPE"},
              {"dropout", nullptr},
              {"unk_token", nullptr},
              {"continuing_subword_prefix", nullptr},
              {"end_of_word_suffix", nullptr},
              {"fuse_unk", false},
              {"byte_fallback", false},
              {"vocab", v},
              {"merges", m}}}};
  return t;
}

inline uint32_t tokenizer_vocab_size() { return tokenizer_layout().vocab_size; }

// Id of a token text as the tokenizer sees it: words with a leading space use
// the byte-level form ("Ġworld"); pass the plain text (" world").
inline std::optional<uint32_t> token_id(const std::string& text) {
  static const TokenizerLayout t = tokenizer_layout();
  static const auto sym = byte_symbols();
  auto it = t.ids.find(text);
  if (it != t.ids.end()) return it->second;
  std::string bl;
  for (unsigned char c : text) bl += sym[c];
  it = t.ids.find(bl);
  if (it != t.ids.end()) return it->second;
  return std::nullopt;
}

inline base::Result<void> write_tokenizer(const std::filesystem::path& path) {
  std::ofstream f(path, std::ios::binary);
  f << tokenizer_layout().json.dump();
  if (!f) return base::Error(fmt::format("writing {}", path.string()));
  return {};
}

struct Spec {
  uint32_t vocab = 0;  // 0: the tokenizer's vocabulary size
  uint32_t hidden = 64;
  uint32_t layers = 2;
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t head_dim = 0;  // 0: hidden / heads
  uint32_t ff = 128;
  uint32_t experts = 0;  // 0: dense; "llama.expert_count" is written only when > 0
  uint32_t experts_used = 0;
  DType dtype = DType::F32;       // every weight matrix
  DType embd_dtype = DType::F32;  // token_embd.weight
  bool output_weight = true;      // false: tied embeddings
  bool key_length = true;         // write "llama.attention.key_length"
  bool freq_base = true;          // write "llama.rope.freq_base"
  float rope_base = 500000.0f;
  float rms_eps = 1e-5f;
  std::optional<std::string> chat_template;
  std::vector<std::string> omit_keys;     // metadata keys to leave out
  std::vector<std::string> omit_tensors;  // tensors to leave out
  // When set, the model strongly prefers this token after every input: the
  // last hidden dimension carries a large constant that only this token's
  // output row reads. Needs output_weight and F32/F16 weights.
  std::optional<uint32_t> favour_token;
  // With favour_token: pairs (a, b) after whose first the model prefers the
  // second instead, so that a test can script what the model writes ("*"
  // then " cat" then "*"...). Each pair takes one more hidden dimension in
  // the same way; an `a` appears once.
  std::vector<std::pair<uint32_t, uint32_t>> successors;
  uint64_t seed = 7;
};

namespace detail {

inline uint16_t half(float v) { return tensor::f32_to_f16(v); }

// A random (rows, cols) matrix of the given type whose values have roughly
// standard deviation `sd`.
inline tensor::Tensor random_matrix(std::mt19937_64& rng, DType dt, int64_t rows, int64_t cols, float sd) {
  tensor::Tensor t = tensor::Tensor::zeros({rows, cols}, dt);
  std::byte* p = t.raw_mut();
  const int64_t n = rows * cols;
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float a = sd * std::sqrt(3.0f);
  auto bytes = [&](uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; i += 8) {
      uint64_t r = rng();
      std::memcpy(dst + i, &r, std::min<size_t>(8, count - i));
    }
  };
  namespace tb = tensor::blocks;
  switch (dt) {
    case DType::F32: {
      auto* f = reinterpret_cast<float*>(p);
      for (int64_t i = 0; i < n; ++i) f[i] = u(rng) * a;
      break;
    }
    case DType::F16: {
      auto* h = reinterpret_cast<uint16_t*>(p);
      for (int64_t i = 0; i < n; ++i) h[i] = half(u(rng) * a);
      break;
    }
    case DType::Q8_0: {
      auto* b = reinterpret_cast<tb::Q8_0*>(p);
      for (int64_t i = 0; i < n / 32; ++i) {
        b[i].d = half(sd / 73.0f);
        bytes(reinterpret_cast<uint8_t*>(b[i].qs), 32);
        for (auto& q : b[i].qs)
          if (q == -128) q = -127;
      }
      break;
    }
    case DType::Q4_0: {
      auto* b = reinterpret_cast<tb::Q4_0*>(p);
      for (int64_t i = 0; i < n / 32; ++i) {
        b[i].d = half(sd / 4.6f);
        bytes(b[i].qs, 16);
      }
      break;
    }
    case DType::Q4_K: {
      auto* b = reinterpret_cast<tb::Q4_K*>(p);
      for (int64_t i = 0; i < n / 256; ++i) {
        b[i].d = half(sd / (4.6f * 48.0f));
        b[i].dmin = half(sd / (4.6f * 48.0f));
        bytes(b[i].scales, 12);
        // scales 32..63, mins 0..15: keep the 6-bit fields in range.
        for (int j = 0; j < 4; ++j) {
          b[i].scales[j] = static_cast<uint8_t>(32 | (b[i].scales[j] & 0xDF));
          b[i].scales[j + 4] &= 0xCF;
        }
        bytes(b[i].qs, 128);
      }
      break;
    }
    case DType::Q5_K: {
      auto* b = reinterpret_cast<tb::Q5_K*>(p);
      for (int64_t i = 0; i < n / 256; ++i) {
        b[i].d = half(sd / (9.2f * 48.0f));
        b[i].dmin = half(sd / (9.2f * 48.0f));
        bytes(b[i].scales, 12);
        for (int j = 0; j < 4; ++j) {  // as for Q4_K
          b[i].scales[j] = static_cast<uint8_t>(32 | (b[i].scales[j] & 0xDF));
          b[i].scales[j + 4] &= 0xCF;
        }
        bytes(b[i].qh, 32);
        bytes(b[i].qs, 128);
      }
      break;
    }
    case DType::Q3_K: {
      // Codes −4..3 (sd 2.3) times 6-bit scales −32..31 (sd 18.5).
      auto* b = reinterpret_cast<tb::Q3_K*>(p);
      for (int64_t i = 0; i < n / 256; ++i) {
        bytes(b[i].hmask, 32);
        bytes(b[i].qs, 64);
        bytes(b[i].scales, 12);
        b[i].d = half(sd / (2.3f * 18.5f));
      }
      break;
    }
    case DType::Q2_K: {
      // Codes 0..3 (sd 1.1) times 4-bit scales, less 4-bit mins: mean near 0.
      auto* b = reinterpret_cast<tb::Q2_K*>(p);
      for (int64_t i = 0; i < n / 256; ++i) {
        bytes(b[i].scales, 16);
        bytes(b[i].qs, 64);
        b[i].d = half(sd / (1.1f * 8.8f));
        b[i].dmin = half(1.5f * sd / (1.1f * 8.8f));
      }
      break;
    }
    case DType::Q6_K: {
      auto* b = reinterpret_cast<tb::Q6_K*>(p);
      for (int64_t i = 0; i < n / 256; ++i) {
        bytes(b[i].ql, 128);
        bytes(b[i].qh, 64);
        for (auto& s : b[i].scales) s = static_cast<int8_t>(16 + rng() % 48);
        b[i].d = half(sd / (18.5f * 40.0f));
      }
      break;
    }
    default: {
      // Any other type: random floats through the library's quantizer.
      std::vector<float> f(static_cast<size_t>(n));
      for (auto& v : f) v = u(rng) * a;
      auto r = tensor::Tensor::from_f32(f, {rows, cols}).to(dt);
      return r ? std::move(r).value() : tensor::Tensor();
    }
  }
  return t;
}

inline tensor::Tensor norm_weight(std::mt19937_64& rng, int64_t n) {
  std::uniform_real_distribution<float> u(0.8f, 1.2f);
  std::vector<float> w(static_cast<size_t>(n));
  for (auto& v : w) v = u(rng);
  return tensor::Tensor::from_f32(w, {n});
}

inline void set_f(tensor::Tensor& t, int64_t r, int64_t c, float v) {
  if (t.dtype() == DType::F32)
    t.data_mut<float>()[r * t.dim(1) + c] = v;
  else
    t.data_mut<uint16_t>()[r * t.dim(1) + c] = half(v);
}

}  // namespace detail

inline base::Result<void> write_model(const std::filesystem::path& path, const Spec& s) {
  std::mt19937_64 rng(s.seed);
  const uint32_t vocab = s.vocab ? s.vocab : tokenizer_vocab_size();
  const uint32_t hd = s.head_dim ? s.head_dim : s.hidden / s.heads;
  const int64_t q_out = static_cast<int64_t>(s.heads) * hd, kv_out = static_cast<int64_t>(s.kv_heads) * hd;
  std::vector<std::pair<std::string, tensor::GgufValue>> md;
  auto put = [&](const std::string& k, tensor::GgufValue v) {
    if (std::find(s.omit_keys.begin(), s.omit_keys.end(), k) == s.omit_keys.end()) md.emplace_back(k, std::move(v));
  };
  put("general.architecture", std::string("llama"));
  put("general.name", std::string("tiny-llm"));
  put("llama.block_count", s.layers);
  put("llama.context_length", uint32_t{8192});
  put("llama.embedding_length", s.hidden);
  put("llama.feed_forward_length", s.ff);
  put("llama.attention.head_count", s.heads);
  put("llama.attention.head_count_kv", s.kv_heads);
  put("llama.rope.dimension_count", hd);
  put("llama.attention.layer_norm_rms_epsilon", s.rms_eps);
  if (s.key_length) put("llama.attention.key_length", hd);
  if (s.freq_base) put("llama.rope.freq_base", s.rope_base);
  if (s.experts > 0) {
    put("llama.expert_count", s.experts);
    put("llama.expert_used_count", s.experts_used);
  }
  put("llama.vocab_size", vocab);
  if (s.chat_template) put("tokenizer.chat_template", *s.chat_template);

  std::vector<tensor::GgufTensorEntry> ts;
  auto mat = [&](const std::string& name, DType dt, int64_t rows, int64_t cols) -> tensor::Tensor& {
    ts.push_back({name, detail::random_matrix(rng, dt, rows, cols, 1.0f / std::sqrt(static_cast<float>(cols)))});
    return ts.back().tensor;
  };
  const bool favour = s.favour_token.has_value();
  const int64_t H = s.hidden;
  if (!s.successors.empty() && (!favour || s.successors.size() + 1 >= static_cast<size_t>(H)))
    return base::Error("successors need favour_token and fewer pairs than hidden dimensions");
  // The hidden dimensions that carry the preferences, kept clean of the
  // layers' outputs: H - 1 for the favoured token, one below it per pair.
  std::vector<int64_t> clean;
  if (favour)
    for (size_t i = 0; i <= s.successors.size(); ++i) clean.push_back(H - 1 - static_cast<int64_t>(i));
  {
    auto& e = mat("token_embd.weight", s.embd_dtype, vocab, H);
    for (int64_t r = 0; r < vocab; ++r)
      for (int64_t c : clean) detail::set_f(e, r, c, c == H - 1 ? 8.0f : 0.0f);
    for (size_t i = 0; i < s.successors.size(); ++i) {
      detail::set_f(e, s.successors[i].first, H - 1, 0.0f);
      detail::set_f(e, s.successors[i].first, H - 2 - static_cast<int64_t>(i), 8.0f);
    }
  }
  ts.push_back({"output_norm.weight", detail::norm_weight(rng, H)});
  if (s.output_weight) {
    auto& o = mat("output.weight", s.dtype, vocab, H);
    if (favour) {
      for (int64_t r = 0; r < vocab; ++r)
        for (int64_t c : clean) detail::set_f(o, r, c, 0.0f);
      detail::set_f(o, *s.favour_token, H - 1, 4.0f);
      for (size_t i = 0; i < s.successors.size(); ++i)
        detail::set_f(o, s.successors[i].second, H - 2 - static_cast<int64_t>(i), 4.0f);
    }
  }
  for (uint32_t l = 0; l < s.layers; ++l) {
    const std::string p = fmt::format("blk.{}", l);
    mat(p + ".attn_q.weight", s.dtype, q_out, H);
    mat(p + ".attn_k.weight", s.dtype, kv_out, H);
    mat(p + ".attn_v.weight", s.dtype, kv_out, H);
    auto& ao = mat(p + ".attn_output.weight", s.dtype, H, q_out);
    for (int64_t r : clean)
      for (int64_t c = 0; c < q_out; ++c) detail::set_f(ao, r, c, 0.0f);
    auto dense = [&](const std::string& suffix) {
      mat(p + ".ffn_gate" + suffix + ".weight", s.dtype, s.ff, H);
      auto& d = mat(p + ".ffn_down" + suffix + ".weight", s.dtype, H, s.ff);
      for (int64_t r : clean)
        for (int64_t c = 0; c < s.ff; ++c) detail::set_f(d, r, c, 0.0f);
      mat(p + ".ffn_up" + suffix + ".weight", s.dtype, s.ff, H);
    };
    if (s.experts >= 2) {
      mat(p + ".ffn_gate_inp.weight", DType::F32, s.experts, H);
      for (uint32_t e = 0; e < s.experts; ++e) dense(fmt::format(".{}", e));
    } else {
      dense("");
    }
    ts.push_back({p + ".attn_norm.weight", detail::norm_weight(rng, H)});
    ts.push_back({p + ".ffn_norm.weight", detail::norm_weight(rng, H)});
  }
  std::erase_if(ts, [&](const tensor::GgufTensorEntry& t) {
    return std::find(s.omit_tensors.begin(), s.omit_tensors.end(), t.name) != s.omit_tensors.end();
  });
  for (const auto& t : ts)
    if (!t.tensor.defined()) return base::Error(fmt::format("cannot produce {} as {}", t.name, tensor::name(s.dtype)));
  return tensor::write_gguf_file(path, md, ts);
}

}  // namespace tiny_llm
