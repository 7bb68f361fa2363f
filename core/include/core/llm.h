// A loaded chat model ready to answer: the quantized transformer, its
// tokenizer, its chat template, the ids that end an answer, the gate that
// lets one generation run at a time, and the caches of its conversations.
//
//   std::shared_ptr<Llm> llm = co_await Llm::load(model, paths::llm_model_dir(model), 8192);
//   std::string sheet = CO_TRY(co_await llm->complete(system, brief));
//   std::stop_source stop;  // stop.request_stop() from a button
//   auto reply = co_await llm->stream_chat(system, turns, [&](const std::string& piece) { show(piece); },
//                                          {.conversation = ConversationTag{character_id, scene_id},
//                                           .stop = stop.get_token()});
//
// The numeric work runs on the blocking pool; pieces of text come back over
// an unbounded channel. Dropping the asking task drops the receiver, and the
// worker stops at its next piece. Every Llm method may be called from any
// executor; hold the Llm through its shared_ptr while a call runs.
//
// Conversations. A reply that names its conversation (ChatOptions) continues
// that conversation's key/value cache: the longest token prefix the new
// prompt shares with the cache is kept, and only the rest is run through the
// model; the answer is the one a fresh run gives. The few most recent
// conversations stay in memory (kMaxConversations); one-off requests
// (complete, complete_discardable, or no conversation named) share a
// scratch cache of their own.
//
// Snapshots. Before the model is unloaded, save_snapshots() writes every
// changed conversation cache to a file (kv_snapshot.h, under
// paths::llm_snapshot_dir(storage key)); after the next load, the first
// reply of a conversation reads its snapshot back. A conversation pushed out
// of memory by newer ones is written the same way. Snapshots are bounded
// and checked on every read; a bad one is removed and ignored.
//
// Deleting. When a scene, a character or all data are deleted, call
// forget(scope) on the loaded model (if any) and then
// remove_conversation_snapshots(scope): the first drops the caches in
// memory (so that no later save writes them again), the second the files.
//
// Stop. A requested stop ends the answer within one token (or between two
// prompt chunks, while the prompt is read); the text delivered so far is
// the answer, returned as success, and the cache covers everything the model
// read, so the next prompt reuses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "async/channel.h"
#include "async/task.h"
#include "core/catalog.h"
#include "core/chat_template.h"
#include "core/coordinate.h"
#include "core/error.h"
#include "core/kv_snapshot.h"
#include "core/quantized_llm.h"
#include "tokenizer/tokenizer.h"

namespace fw {

using kv_snapshot::ConversationTag;

// How answers are sampled.
struct SamplingSettings {
  double temperature;
  size_t top_k;
  double top_p;
  float repeat_penalty;
  size_t repeat_last_n;      // ids of prompt and answer the penalty looks back on
  size_t max_answer_tokens;  // and never more than the context leaves
};
// The settings every answer uses.
inline constexpr SamplingSettings kSampling{0.8, 40, 0.95, 1.1f, 64, 2048};
inline constexpr uint64_t kFallbackSeed = 299792458;

// Wall-clock nanoseconds since 1970, or kFallbackSeed before 1970.
uint64_t generation_seed();
// min(max_answer_tokens, context_len − prompt_len), 0 when the prompt fills the context.
size_t answer_cap(size_t prompt_len, size_t context_len, const SamplingSettings& settings = kSampling);
// Every distinct id among the last repeat_last_n of `history`: a logit ≥ 0 is
// divided by repeat_penalty, a negative one multiplied.
void apply_repeat_penalty(std::vector<float>& logits, std::span<const uint32_t> history,
                          const SamplingSettings& settings = kSampling);
// An error when a logit is NaN or infinite (a model with broken weights or
// norms); `position` is that of the token the logits follow.
Result<void> check_logits_finite(std::span<const float> logits, size_t position);

// Temperature, then top-k, then nucleus sampling, with one generator per
// generation.
class Sampler {
 public:
  explicit Sampler(uint64_t seed, const SamplingSettings& settings = kSampling) : rng_(seed), settings_(settings) {}
  Result<uint32_t> sample(const std::vector<float>& logits);

 private:
  std::mt19937_64 rng_;
  SamplingSettings settings_;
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

// Conversations kept in memory at once (besides the scratch cache).
inline constexpr size_t kMaxConversations = 2;

// How much of the last prompt was not run through the model again.
struct PromptReuse {
  size_t prompt_tokens = 0;
  size_t reused = 0;    // positions taken from a cache
  size_t restored = 0;  // of which read from a snapshot
};

// The caches of a loaded model's conversations.
struct Conversations {
  struct Entry {
    ConversationTag tag;
    quantized_llm::Session session;
    bool changed = false;  // since its snapshot was written
  };
  std::vector<Entry> entries;  // least recently used first
  quantized_llm::Session scratch;
  std::optional<kv_snapshot::Store> snapshots;  // none: no snapshots (no cache directory)
};

// The model behind its lock, with the caches of its conversations. A
// generation that dies while holding the lock poisons it: later generations
// fail with "model mutex poisoned".
struct LockedModel {
  LockedModel(quantized_llm::ModelWeights w, size_t context_len,
              std::optional<kv_snapshot::Store> snapshots = std::nullopt);
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex
  const quantized_llm::ModelWeights weights;
  const size_t context_len;     // positions each cache reserves
  Conversations conversations;  // guarded by mutex
  PromptReuse last_reuse;       // guarded by mutex
};

using PieceSender = async::Sender<std::string>;

// What one generation continues and how it may be stopped.
struct GenerateOptions {
  // The conversation whose cache the prompt continues; none: the scratch cache.
  std::optional<ConversationTag> conversation;
  // Checked after every token and between prompt chunks.
  std::stop_token stop;
  std::optional<uint64_t> seed;  // default generation_seed()
  // A pause after each piece sent; end-to-end runs slow a reply down so that
  // it can be stopped midway. Zero everywhere else.
  std::chrono::milliseconds piece_pause{0};
};

// The blocking generation loop: feeds the prompt (what a cache holds of it
// is not fed again), samples up to `cap` tokens, stops before a stop id,
// sends each releasable piece. Stops quietly when the receiver is gone or a
// stop is requested.
Result<void> generate(std::shared_ptr<LockedModel> model, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                      Device device, std::vector<uint32_t> prompt_ids, std::vector<uint32_t> stop_ids, size_t cap,
                      PieceSender pieces, GenerateOptions options = {});

// Removes the snapshot files of the conversations the scope covers, of every
// model (quick file removals; blocking).
Result<void> remove_conversation_snapshots(const kv_snapshot::Scope& scope);

class Llm {
 public:
  using OnPiece = std::function<void(const std::string&)>;
  // Which conversation a reply continues, and how the player stops it.
  struct ChatOptions {
    std::optional<ConversationTag> conversation;
    std::stop_token stop;
    std::optional<std::chrono::milliseconds> piece_pause;  // as GenerateOptions::piece_pause
  };

  // load_blocking on the blocking pool; "llm load task panicked: {}" when the
  // worker dies.
  static async::Task<std::shared_ptr<Llm>> load(catalog::LlmModel model, std::filesystem::path dir,
                                                size_t context_len);
  // Runs a loading job on the blocking pool, as load does; an exception in
  // it (an allocation the machine cannot make, say) becomes the error above.
  static async::Task<std::shared_ptr<Llm>> load_on_pool(std::function<Result<std::shared_ptr<Llm>>()> job);
  // `dir` holds the GGUF file named by model.file and "tokenizer.json".
  // Snapshots go to paths::llm_snapshot_dir(model.storage_key()); without a
  // cache directory there are none.
  static Result<std::shared_ptr<Llm>> load_blocking(const catalog::LlmModel& model, const std::filesystem::path& dir,
                                                    size_t context_len);

  // One answer to one user text (priority work).
  async::Task<std::string> complete(std::string system, std::string user);
  // The same as housekeeping work: nothing when a newer request superseded it
  // before it could start.
  async::Task<std::optional<std::string>> complete_discardable(std::string system, std::string user);
  // An answer to a conversation, delivered piece by piece to on_piece (on the
  // asking task); returns the whole answer (priority work). A stopped answer
  // returns what was delivered.
  async::Task<std::string> stream_chat(std::string system, std::vector<ChatTurn> turns, OnPiece on_piece,
                                       ChatOptions options = {});
  // The shared engine of the three above; the caller holds the gate.
  async::Task<std::string> stream_generate(std::string system, std::vector<ChatTurn> turns, OnPiece on_piece,
                                           ChatOptions options = {});

  // Writes the snapshot of every conversation cache changed since its last
  // one; call before unloading. Waits for a running generation. Failures are
  // logged (WARN), never returned: unloading goes on.
  async::Task<void> save_snapshots();
  // Drops the in-memory caches of the conversations the scope covers (the
  // whole scope also drops the scratch cache). Waits for a running generation.
  async::Task<void> forget(kv_snapshot::Scope scope);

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
