// A loaded chat model ready to answer: the quantized transformer, its
// tokenizer, its chat template, the ids that end an answer, and the gate that
// lets one generation run at a time.
//
//   std::shared_ptr<Llm> llm = co_await Llm::load(model, paths::llm_model_dir(model), 8192);
//   std::string sheet = CO_TRY(co_await llm->complete(system, brief));
//   auto reply = co_await llm->stream_chat(system, turns, [&](const std::string& piece) { show(piece); });
//
// The numeric work runs on the blocking pool; pieces of text come back over
// an unbounded channel. Dropping the asking task drops the receiver, and the
// worker stops at its next piece. Every Llm method may be called from any
// executor; hold the Llm through its shared_ptr while a call runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "async/channel.h"
#include "async/task.h"
#include "core/catalog.h"
#include "core/chat_template.h"
#include "core/coordinate.h"
#include "core/error.h"
#include "core/quantized_llm.h"
#include "tokenizer/tokenizer.h"

namespace fw {

// Fixed sampling settings.
inline constexpr double kTemperature = 0.8;
inline constexpr size_t kTopK = 40;
inline constexpr double kTopP = 0.95;
inline constexpr float kRepeatPenalty = 1.1f;
inline constexpr size_t kRepeatLastN = 64;
inline constexpr size_t kMaxAnswerTokens = 2048;
inline constexpr uint64_t kFallbackSeed = 299792458;

// Wall-clock nanoseconds since 1970, or kFallbackSeed before 1970.
uint64_t generation_seed();
// min(2048, context_len − prompt_len), 0 when the prompt fills the context.
size_t answer_cap(size_t prompt_len, size_t context_len);
// Every distinct id among the last kRepeatLastN of `history`: a logit ≥ 0 is
// divided by `penalty`, a negative one multiplied.
void apply_repeat_penalty(std::vector<float>& logits, float penalty, std::span<const uint32_t> history);

// Temperature, then top-k, then nucleus sampling, with one generator per
// generation.
class Sampler {
 public:
  explicit Sampler(uint64_t seed) : rng_(seed) {}
  Result<uint32_t> sample(const std::vector<float>& logits);

 private:
  std::mt19937_64 rng_;
};

// Incremental detokenizer: releases text only where it ends in a letter or
// digit, so spaces, punctuation and partial characters wait for the next word.
class TokenOutputStream {
 public:
  explicit TokenOutputStream(std::shared_ptr<const tokenizer::Tokenizer> tok) : tok_(std::move(tok)) {}

  // The piece that becomes releasable with `id`, if any.
  Result<std::optional<std::string>> next_token(uint32_t id);
  // What is left unreleased at the end.
  Result<std::optional<std::string>> decode_rest() const;
  // Special tokens skipped; failure "detokenize: {}".
  Result<std::string> decode(std::span<const uint32_t> ids) const;
  const std::vector<uint32_t>& tokens() const { return tokens_; }

 private:
  std::shared_ptr<const tokenizer::Tokenizer> tok_;
  std::vector<uint32_t> tokens_;
  size_t window_start_ = 0;
  size_t window_end_ = 0;
};

// The model behind its lock. A generation that dies while holding the lock
// poisons it: later generations fail with "model mutex poisoned".
struct LockedModel {
  explicit LockedModel(quantized_llm::ModelWeights w) : weights(std::move(w)) {}
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  quantized_llm::ModelWeights weights;
};

using PieceSender = async::Sender<std::string>;

// The blocking generation loop: feeds the prompt, samples up to `cap` tokens,
// stops before a stop id, sends each releasable piece. Stops quietly when the
// receiver is gone. `seed` defaults to generation_seed().
Result<void> generate(std::shared_ptr<LockedModel> model, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                      Device device, std::vector<uint32_t> prompt_ids, std::vector<uint32_t> stop_ids, size_t cap,
                      PieceSender pieces, std::optional<uint64_t> seed = std::nullopt);

class Llm {
 public:
  using OnPiece = std::function<void(const std::string&)>;

  // load_blocking on the blocking pool; "llm load task panicked: {}" when the
  // worker dies.
  static async::Task<std::shared_ptr<Llm>> load(catalog::LlmModel model, std::filesystem::path dir,
                                                size_t context_len);
  // Runs a loading job on the blocking pool, as load does; an exception in
  // it (an allocation the machine cannot make, say) becomes the error above.
  static async::Task<std::shared_ptr<Llm>> load_on_pool(std::function<Result<std::shared_ptr<Llm>>()> job);
  // `dir` holds the GGUF file named by model.file and "tokenizer.json".
  static Result<std::shared_ptr<Llm>> load_blocking(const catalog::LlmModel& model, const std::filesystem::path& dir,
                                                    size_t context_len);

  // One answer to one user text (priority work).
  async::Task<std::string> complete(std::string system, std::string user);
  // The same as housekeeping work: nothing when a newer request superseded it
  // before it could start.
  async::Task<std::optional<std::string>> complete_discardable(std::string system, std::string user);
  // An answer to a conversation, delivered piece by piece to on_piece (on the
  // asking task); returns the whole answer (priority work).
  async::Task<std::string> stream_chat(std::string system, std::vector<ChatTurn> turns, OnPiece on_piece);
  // The shared engine of the three above; the caller holds the gate.
  async::Task<std::string> stream_generate(std::string system, std::vector<ChatTurn> turns, OnPiece on_piece);

  const std::vector<uint32_t>& stop_tokens() const { return stop_tokens_; }
  const ChatTemplate& chat_template() const { return template_; }
  const std::shared_ptr<const tokenizer::Tokenizer>& tokenizer() const { return tokenizer_; }
  const std::shared_ptr<LockedModel>& model() const { return model_; }
  size_t context_len() const { return context_len_; }
  coordinate::LatestGate& gate() { return gate_; }
  Device device() const { return device_; }

  Llm(std::shared_ptr<LockedModel> model, std::shared_ptr<const tokenizer::Tokenizer> tok, ChatTemplate tmpl,
      std::vector<uint32_t> stop_tokens, size_t context_len);

 private:
  std::vector<uint32_t> stop_tokens_;
  ChatTemplate template_;
  std::shared_ptr<LockedModel> model_;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
  size_t context_len_;
  coordinate::LatestGate gate_;
  Device device_ = Device::Cpu;
};

}  // namespace fw
