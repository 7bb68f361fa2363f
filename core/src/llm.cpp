/*
 * Runs a chat model from prompt to streamed text. A chat call passes a gate, renders and tokenizes
 * its turns, and starts generation on a blocking thread, which holds the model lock for the whole
 * answer and sends text pieces back through a channel. Under that lock a prompt continues the
 * cache of its conversation, so only the tokens after the shared start are read; the least
 * recently used conversation makes way when memory holds too many. Conversation caches can be
 * saved as snapshots and read back later. The loading code puts weights, tokenizer, template and
 * stop tokens together.
 */
#include "core/llm.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <numeric>
#include <unordered_set>

#include "async/blocking.h"
#include "base/utf8.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/prepared_layout.h"

namespace fw {
namespace {

// Unicode letter or digit (alphabetic, or a number of any kind).
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The last code point of UTF-8 text, or nothing when the text ends inside a
// sequence (the decoder then shows a replacement character, not a letter).
std::optional<char32_t> last_char(const std::string& s) {
  if (s.empty()) return std::nullopt;
  const base::Utf8Char c = base::decode_utf8_before(s, s.size());
  return c.valid ? std::optional<char32_t>(c.code) : std::nullopt;
}

// The text after `prev` within `text`. When `text` does not begin with `prev`,
// the byte cut is moved forward to the next character boundary.
std::string tail_after(const std::string& text, const std::string& prev) {
  // Both callers make sure that text is longer than prev, so the cut lies inside it. Bytes of the
  // form 10xxxxxx continue a character, and the loop steps over them.
  size_t cut = prev.size();
  if (text.compare(0, cut, prev) != 0)
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return text.substr(cut);
}

}  // namespace

// settings

uint64_t generation_seed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return ns < 0 ? kFallbackSeed : static_cast<uint64_t>(ns);
}

// With a context of 4096, a prompt of 4000 tokens leaves at most 96 for the answer, or fewer if
// the settings allow fewer. A prompt that fills the context gives 0, which also keeps the unsigned
// subtraction from wrapping.
size_t answer_cap(size_t prompt_len, size_t context_len, const SamplingSettings& settings) {
  if (prompt_len >= context_len) return 0;
  return std::min(settings.max_answer_tokens, context_len - prompt_len);
}

// Makes recently seen tokens less likely. Only the last repeat_last_n entries of the history
// count, and a token is penalized once however often it occurs there.
void apply_repeat_penalty(std::vector<float>& logits, std::span<const uint32_t> history,
                          const SamplingSettings& settings) {
  const size_t from = history.size() > settings.repeat_last_n ? history.size() - settings.repeat_last_n : 0;
  const float penalty = settings.repeat_penalty;
  std::unordered_set<uint32_t> seen;
  for (size_t i = from; i < history.size(); ++i) {
    const uint32_t id = history[i];
    if (id >= logits.size() || !seen.insert(id).second) continue;
    float& l = logits[id];
    // Both branches lower the logit when the penalty is above 1: at 1.1, 2.2 becomes 2.0 and -1.0
    // becomes -1.1. Dividing a negative one would raise it.
    l = l >= 0.0f ? l / penalty : l * penalty;
  }
}

Result<void> check_logits_finite(std::span<const float> logits, size_t position) {
  for (size_t i = 0; i < logits.size(); ++i)
    if (!std::isfinite(logits[i]))
      return Error(fmt::format("the model produced a non-finite logit ({}) for token {} at position {}; its weights "
                               "or settings are broken",
                               logits[i], i, position));
  return {};
}

// sampling

Result<uint32_t> Sampler::sample(const std::vector<float>& logits) {
  const size_t n = logits.size();
  if (n == 0) return Error("sampling: empty logits");
  // softmax(logits / temperature)
  std::vector<float> probs(n);
  float mx = -INFINITY;
  for (size_t i = 0; i < n; ++i) {
    probs[i] = static_cast<float>(logits[i] / settings_.temperature);
    mx = std::max(mx, probs[i]);
  }
  // Catches +inf and all -inf. A NaN is passed over by std::max, but it spreads through the sum to
  // every probability and fails the total check in draw.
  if (!std::isfinite(mx)) return Error("sampling: logits are not finite");
  float sum = 0.0f;
  // With the maximum taken off, the largest exponent is 0, so exp cannot overflow.
  for (auto& p : probs) sum += (p = std::exp(p - mx));
  for (auto& p : probs) p /= sum;

  std::vector<uint32_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0u);
  auto by_prob = [&](uint32_t a, uint32_t b) { return probs[a] > probs[b]; };
  // The weights need not add up to 1, as u is drawn from 0 to their own total. With weights 0.5,
  // 0.3 and 0, u = 0.6 passes 0.5 and stops at 0.8, the second token.
  auto draw = [&](const std::vector<uint32_t>& set, const std::vector<float>& w) -> Result<uint32_t> {
    double total = 0;
    for (float v : w) total += v;
    if (!(total > 0) || !std::isfinite(total)) return Error("sampling: no token has a positive probability");
    const double u = std::uniform_real_distribution<double>(0.0, total)(rng_);
    double acc = 0;
    size_t last = 0;
    for (size_t i = 0; i < set.size(); ++i) {
      if (w[i] <= 0) continue;
      last = i;
      acc += w[i];
      if (u < acc) return set[i];
    }
    // Reached only when rounding puts u at the total itself; the last token with a positive weight
    // is taken.
    return set[last];
  };

  const size_t top_k = settings_.top_k;
  if (n > top_k) {
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(top_k), idx.end(), by_prob);
    idx.resize(top_k);
    double kept = 0;
    for (uint32_t i : idx) kept += probs[i];
    // The kept tokens together do not exceed top_p, so the nucleus step would have nothing to cut
    // off.
    if (kept <= settings_.top_p) {
      std::vector<float> w;
      for (uint32_t i : idx) w.push_back(probs[i]);
      return draw(idx, w);
    }
  } else {
    std::sort(idx.begin(), idx.end(), by_prob);
  }
  // Nucleus: tokens visited once the running sum has reached top-p drop out.
  std::vector<float> w;
  double running = 0;
  for (uint32_t i : idx) {
    // The token that crosses top_p is still kept: with 0.5, 0.3, 0.2 and a top_p of 0.7, the sum
    // is 0.5 before the second token and 0.8 before the third, so only the third gets weight 0.
    if (running >= settings_.top_p) {
      w.push_back(0.0f);
    } else {
      w.push_back(probs[i]);
      running += probs[i];
    }
  }
  return draw(idx, w);
}

// detokenization

Result<std::string> TokenOutputStream::decode(std::span<const uint32_t> ids) const {
  auto r = tok_->decode(ids, /*skip_special_tokens=*/true);
  if (!r) return Error(fmt::format("detokenize: {:#}", r.error()));
  return std::move(r).value();
}

// Decodes a window of tokens instead of the new one alone, because a token's text can depend on
// its neighbours and a character can be spread over several. The window starts with the tokens
// behind the last piece sent; what the longer text adds to theirs is new.
Result<std::optional<std::string>> TokenOutputStream::next_token(uint32_t id) {
  std::string prev;
  if (!tokens_.empty())
    prev = TRY(decode(std::span(tokens_).subspan(window_start_, window_end_ - window_start_)));
  tokens_.push_back(id);
  const std::string text = TRY(decode(std::span(tokens_).subspan(window_start_)));
  const auto last = last_char(text);
  // Text is held back until it ends in a letter or digit. After "Hello" has gone out, "," yields
  // nothing, and " world" then yields ", world".
  if (text.size() > prev.size() && last && is_alphanumeric(*last)) {
    std::string piece = tail_after(text, prev);
    window_start_ = window_end_;
    window_end_ = tokens_.size();
    return std::optional<std::string>(std::move(piece));
  }
  return std::optional<std::string>();
}

// Gives what next_token still holds back, such as a closing full stop. It moves no window, so a
// second call would return the same text again.
Result<std::optional<std::string>> TokenOutputStream::decode_rest() const {
  std::string prev;
  if (!tokens_.empty())
    prev = TRY(decode(std::span(tokens_).subspan(window_start_, window_end_ - window_start_)));
  const std::string text = TRY(decode(std::span(tokens_).subspan(window_start_)));
  if (text.size() > prev.size()) return std::optional<std::string>(tail_after(text, prev));
  return std::optional<std::string>();
}

// the generation loop

namespace {

// Writes a conversation's snapshot when it changed since the last one.
void save_snapshot(Conversations& c, Conversations::Entry& e) {
  // The changed mark is cleared only by a successful save, so a failed one is tried again at the
  // next occasion.
  if (!e.changed || !c.snapshots || e.session.positions() == 0) return;
  if (auto r = c.snapshots->save(e.tag, e.session); !r)
    log::core().warn("conversation snapshot not written: {:#}", r.error());
  else
    e.changed = false;
}

// The cache a prompt continues: the conversation's own (read back from its
// snapshot when it is not in memory), or the scratch one. Called under the
// model lock.
quantized_llm::Session& session_for(LockedModel& m, const std::optional<ConversationTag>& tag,
                                    std::span<const uint32_t> prompt, PromptReuse& reuse) {
  // Entries are ordered from least to most recently used, and the entry of a tagged prompt ends up
  // last. The returned reference holds only until the entries change again, which is why the
  // caller keeps the model lock.
  auto& c = m.conversations;
  if (!tag) {
    if (c.scratch.layer_count() == 0) c.scratch = quantized_llm::Session(m.weights, m.context_len);
    return c.scratch;
  }
  auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const auto& e) { return e.tag == *tag; });
  if (it != c.entries.end()) {
    std::rotate(it, it + 1, c.entries.end());  // now the most recently used
  } else {
    if (c.entries.size() >= kMaxConversations) {
      // Saved before it goes, so a later prompt of that conversation can restore it.
      save_snapshot(c, c.entries.front());
      c.entries.erase(c.entries.begin());
    }
    quantized_llm::Session s(m.weights, m.context_len);
    if (c.snapshots) reuse.restored = c.snapshots->restore(*tag, prompt, s);
    c.entries.push_back({*tag, std::move(s), false});
  }
  c.entries.back().changed = true;
  return c.entries.back().session;
}

// Sleeps for `d` unless a stop is requested first.
void pause(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

Result<void> generate_locked(LockedModel& m, std::shared_ptr<const tokenizer::Tokenizer> tok,
                             const std::vector<uint32_t>& prompt, const std::vector<uint32_t>& stop, size_t cap,
                             const PieceSender& pieces, const GenerateOptions& options) {
  Sampler sampler(options.seed.value_or(generation_seed()));
  TokenOutputStream out(std::move(tok));
  std::vector<uint32_t> history = prompt;

  PromptReuse reuse{prompt.size()};
  quantized_llm::Session& session = session_for(m, options.conversation, prompt, reuse);
  session.set_stop(options.stop);
  const auto& cached = session.tokens();
  // The length of the shared start. With 120 tokens cached and a prompt of 150 that agrees in the
  // first 100, the remaining 50 are read from position 100 on.
  reuse.reused = static_cast<size_t>(std::mismatch(cached.begin(), cached.end(), prompt.begin(), prompt.end()).first -
                                     cached.begin());
  // The last prompt position runs again even when cached: its logits are not kept.
  if (reuse.reused == prompt.size() && reuse.reused > 0) --reuse.reused;
  m.last_reuse = reuse;
  log::core().debug("llm: prompt of {} tokens, {} taken from the cache ({} from a snapshot)", reuse.prompt_tokens,
                    reuse.reused, reuse.restored);

  auto read = m.weights.forward(session, std::span(prompt).subspan(reuse.reused), reuse.reused);
  if (!read) return std::move(read).error().context(fmt::format("reading a prompt of {} tokens", prompt.size()));
  std::vector<float> logits = std::move(read).value();
  if (logits.empty()) return {};  // stopped while reading the prompt
  TRY(check_logits_finite(logits, prompt.size() - 1));
  uint32_t next = TRY(sampler.sample(logits));
  if (cap > 0) {
    for (size_t iter = 1;; ++iter) {
      // Tested before anything is sent or recorded, so a stop token never reaches the text.
      if (std::find(stop.begin(), stop.end(), next) != stop.end()) break;
      history.push_back(next);
      if (auto piece = TRY(out.next_token(next))) {
        if (!pieces.send(std::move(*piece))) return {};  // nobody listens any more
        if (options.piece_pause.count() > 0) pause(options.piece_pause, options.stop);
      }
      if (options.stop.stop_requested()) break;
      // The first sampled token follows the prompt, so it takes position prompt.size(): after 10
      // prompt tokens, iter 1 runs at position 10.
      logits = TRY(m.weights.forward(session, std::span(&next, 1), prompt.size() + iter - 1));
      TRY(check_logits_finite(logits, prompt.size() + iter - 1));
      apply_repeat_penalty(logits, history);
      next = TRY(sampler.sample(logits));
      // By now iter tokens have been accepted, so the newest sample is dropped and the answer ends
      // at cap tokens.
      if (iter == cap) break;
    }
  }
  if (auto rest = TRY(out.decode_rest())) (void)pieces.send(std::move(*rest));
  return {};
}

}  // namespace

LockedModel::LockedModel(quantized_llm::ModelWeights w, size_t context, std::optional<kv_snapshot::Store> snapshots)
    : weights(std::move(w)), context_len(context) {
  conversations.snapshots = std::move(snapshots);
}

// Runs one answer and holds the model lock throughout. An error result leaves the model open to
// later calls; an exception may have left the cache half written, so it poisons the model and
// later calls are refused.
Result<void> generate(std::shared_ptr<LockedModel> model, std::shared_ptr<const tokenizer::Tokenizer> tokenizer,
                      Device /*device*/, std::vector<uint32_t> prompt_ids, std::vector<uint32_t> stop_ids, size_t cap,
                      PieceSender pieces, GenerateOptions options) {
  std::unique_lock lock(model->mutex);
  if (model->poisoned) return Error("model mutex poisoned");
  try {
    auto r = generate_locked(*model, std::move(tokenizer), prompt_ids, stop_ids, cap, pieces, options);
    // Unlocked before the channel is closed, so whoever sees the end of the answer finds the lock
    // already released by this run.
    lock.unlock();
    pieces.close();
    return r;
  } catch (...) {
    model->poisoned = true;
    throw;
  }
}

// Works on the files of all models, loaded or not. Caches in memory are dropped by Llm::forget;
// one left there could be written to disk again by a later save.
Result<void> remove_conversation_snapshots(const kv_snapshot::Scope& scope) {
  return kv_snapshot::remove(TRY(paths::llm_snapshots_dir()), scope);
}

// loading

Llm::Llm(std::shared_ptr<LockedModel> model, std::shared_ptr<const tokenizer::Tokenizer> tok, ChatTemplate tmpl,
         std::vector<uint32_t> stop_tokens, size_t context_len)
    : stop_tokens_(std::move(stop_tokens)),
      template_(std::move(tmpl)),
      model_(std::move(model)),
      tokenizer_(std::move(tok)),
      context_len_(context_len) {}

// Blocking work from start to end. A bad tokenizer, GGUF file or set of weights fails the load,
// while trouble with the layout cache or the snapshots only warns and turns that feature off.
Result<std::shared_ptr<Llm>> Llm::load_blocking(const catalog::LlmModel& model, const std::filesystem::path& dir,
                                                size_t context_len) {
  const auto tok_path = dir / "tokenizer.json";
  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok) return Error(fmt::format("loading tokenizer {}: {:#}", tok_path.string(), tok.error()));
  auto tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(tok).value());

  log::core().warn("llm: using CPU device (no GPU backend)");
  const Device device = Device::Cpu;

  const auto gguf_path = dir / model.file;
  {
    // Non-blocking: a FIFO in the model's place must not hang the load.
    const int fd = ::open(gguf_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error(std::strerror(errno)).context(fmt::format("opening GGUF {}", gguf_path.string()));
    ::close(fd);
  }
  auto storage = tensor::Storage::map_file(gguf_path);
  if (!storage) return std::move(storage).error().context(fmt::format("opening GGUF {}", gguf_path.string()));
  auto content = tensor::GgufFile::parse(std::move(storage).value());
  if (!content) return std::move(content).error().context(fmt::format("reading GGUF {}", gguf_path.string()));

  std::optional<std::string> template_text;
  if (const auto* v = content->find("tokenizer.chat_template"))
    if (const auto* s = v->get_if<std::string>()) template_text = *s;

  // The decode layout of the weights comes from a file prepared by the
  // first load; without a cache directory it is built in memory.
  quantized_llm::Interleaver interleaver;
  if (auto layout = paths::llm_layout_path(model.storage_key()); !layout) {
    log::core().warn("prepared weight layouts off: {:#}", layout.error());
  } else if (auto id = prepared_layout::source_identity(model.storage_key(), gguf_path, content->data_offset());
             !id) {
    log::core().warn("prepared weight layouts off: {:#}", id.error());
  } else {
    interleaver = prepared_layout::interleaver(std::move(layout).value(), std::move(id).value());
  }
  auto weights = quantized_llm::ModelWeights::from_gguf(*content, *content, device, interleaver);
  if (!weights) return std::move(weights).error().context(fmt::format("building model from {}", gguf_path.string()));

  ChatTemplate tmpl(template_text ? std::optional<std::string_view>(*template_text) : std::nullopt,
                    model.chat_template);

  // End markers of several model families; those the tokenizer does not know are left out.
  std::vector<uint32_t> stops;
  for (const char* t : {"<|eot_id|>", "<|end_of_text|>", "<|end_of_turn|>", "</s>"})
    if (auto id = tokenizer->token_to_id(t)) stops.push_back(*id);

  std::optional<kv_snapshot::Store> snapshots;
  const std::string key = model.storage_key();
  // This dir is the snapshot directory and hides the parameter of the same name until the end of
  // the else branch.
  if (auto dir = paths::llm_snapshot_dir(key))
    snapshots.emplace(std::move(dir).value(), key);
  else
    log::core().warn("conversation snapshots off: {:#}", dir.error());

  return std::make_shared<Llm>(
      std::make_shared<LockedModel>(std::move(weights).value(), context_len, std::move(snapshots)),
      std::move(tokenizer), std::move(tmpl), std::move(stops), context_len);
}

async::Task<std::shared_ptr<Llm>> Llm::load(catalog::LlmModel model, std::filesystem::path dir, size_t context_len) {
  // Named first: g++ 12 destroys a lambda built inside a co_await twice.
  std::function<Result<std::shared_ptr<Llm>>()> job = [model = std::move(model), dir = std::move(dir), context_len] {
    return load_blocking(model, dir, context_len);
  };
  co_return co_await load_on_pool(std::move(job));
}

async::Task<std::shared_ptr<Llm>> Llm::load_on_pool(std::function<Result<std::shared_ptr<Llm>>()> job) {
  co_return co_await async::run_blocking("llm load task panicked", std::move(job));
}

// asking

async::Task<std::string> Llm::stream_generate(std::string system, std::vector<ChatTurn> turns, OnPiece on_piece,
                                              ChatOptions options) {
  const std::string prompt = template_.render(system, turns);
  // The tokenizer adds no special tokens of its own here, so any the model needs must come from
  // the template.
  auto ids = tokenizer_->encode(prompt, /*add_special_tokens=*/false);
  if (!ids) co_return Error(fmt::format("tokenizing prompt: {:#}", ids.error()));
  const size_t cap = answer_cap(ids->size(), context_len_);

  // The sender moves into the job, so the receive loop below ends once generate closes or drops
  // it.
  auto [tx, rx] = async::channel<std::string>();
  GenerateOptions gen{options.conversation, std::move(options.stop), std::nullopt,
                      options.piece_pause.value_or(std::chrono::milliseconds(0))};
  auto job = async::spawn_blocking([model = model_, tok = tokenizer_, device = device_, ids = std::move(ids).value(),
                                    stop = stop_tokens_, cap, tx = std::move(tx), gen = std::move(gen)]() mutable {
    return generate(std::move(model), std::move(tok), device, std::move(ids), std::move(stop), cap, std::move(tx),
                    std::move(gen));
  });
  std::string answer;
  while (auto piece = co_await rx.recv()) {
    answer += *piece;
    if (on_piece) on_piece(*piece);
  }
  auto joined = co_await job;
  // The outer result tells whether the job ran to its end, the inner one whether generation
  // succeeded. On failure the collected answer is discarded, though on_piece has already had its
  // pieces.
  if (!joined) co_return Error(fmt::format("generation task panicked: {}", joined.error()));
  CO_TRY(std::move(joined).value());
  co_return answer;
}

async::Task<std::string> Llm::complete(std::string system, std::string user) {
  // The guard lives until the answer is complete, so the gate stays taken throughout.
  auto guard = co_await gate_.enter_priority();
  std::vector<ChatTurn> turns{ChatTurn{std::move(user), Role::User}};
  co_return co_await stream_generate(std::move(system), std::move(turns), nullptr);
}

async::Task<std::optional<std::string>> Llm::complete_discardable(std::string system, std::string user) {
  auto entered = co_await gate_.enter();
  auto guard = CO_TRY(std::move(entered));
  // No guard means that the gate turned this request away; the empty optional tells the caller so,
  // apart from an error.
  if (!guard) co_return std::optional<std::string>();
  std::vector<ChatTurn> turns{ChatTurn{std::move(user), Role::User}};
  auto answer = co_await stream_generate(std::move(system), std::move(turns), nullptr);
  if (!answer) co_return std::move(answer).error();
  co_return std::optional<std::string>(std::move(answer).value());
}

async::Task<std::string> Llm::stream_chat(std::string system, std::vector<ChatTurn> turns, OnPiece on_piece,
                                          ChatOptions options) {
  auto guard = co_await gate_.enter_priority();
  co_return co_await stream_generate(std::move(system), std::move(turns), std::move(on_piece), std::move(options));
}

// conversation caches

async::Task<void> Llm::save_snapshots() {
  // Waits for a running answer to finish, as generate holds the same lock. Entries unchanged since
  // their last save are skipped by save_snapshot.
  std::function<void()> job = [model = model_] {
    std::lock_guard lock(model->mutex);
    auto& c = model->conversations;
    if (model->poisoned) return;
    for (auto& e : c.entries) save_snapshot(c, e);
  };
  auto joined = co_await async::spawn_blocking(std::move(job));
  if (!joined) log::core().warn("conversation snapshots not written: {}", joined.error());
  co_return {};
}

async::Task<void> Llm::forget(kv_snapshot::Scope scope) {
  std::function<void()> job = [model = model_, scope] {
    std::lock_guard lock(model->mutex);
    auto& c = model->conversations;
    std::erase_if(c.entries, [&](const Conversations::Entry& e) { return scope.covers(e.tag); });
    // The scratch cache carries no tag, so only a scope over everything reaches it. The empty
    // session makes session_for build a new one.
    if (scope.covers_everything()) c.scratch = quantized_llm::Session();
  };
  co_return co_await async::run_blocking("forgetting conversations", std::move(job));
}

}  // namespace fw
