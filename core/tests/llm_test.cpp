// The generation loop, sampler, detokenizer and chat-model service on tiny
// generated models.
#include "core/llm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "../../tools/tiny-llm/tiny_llm.h"
#include "async/sync.h"
#include "support/temp_env.h"

namespace fw {
namespace {

namespace fs = std::filesystem;
using tensor::DType;

uint32_t tid(const std::string& text) {
  auto id = tiny_llm::token_id(text);
  EXPECT_TRUE(id.has_value()) << text;
  return id.value_or(0);
}

catalog::LlmModel llm_model(ChatTemplateKind kind = ChatTemplateKind::Llama3) {
  catalog::LlmModel m;
  m.id = "tiny";
  m.file = "model.gguf";
  m.chat_template = kind;
  return m;
}

// A directory with model.gguf and tokenizer.json, and a cache home of its
// own for the model's snapshots.
struct ModelDir {
  testing::TempDir dir;
  testing::TempDir cache;
  testing::ScopedEnv xdg{"XDG_CACHE_HOME", cache.path().string()};
  explicit ModelDir(const tiny_llm::Spec& spec) {
    EXPECT_TRUE(tiny_llm::write_tokenizer(dir.path() / "tokenizer.json").ok());
    auto r = tiny_llm::write_model(dir.path() / "model.gguf", spec);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  }
  std::shared_ptr<Llm> load(size_t context_len = 8192) const {
    auto l = Llm::load_blocking(llm_model(), dir.path(), context_len);
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().full());
    return l.ok() ? std::move(l).value() : nullptr;
  }
  std::filesystem::path snapshots() const {
    return cache.path() / "fablewick" / "llm-sessions" / llm_model().storage_key();
  }
};

tiny_llm::Spec favouring(const std::string& token) {
  tiny_llm::Spec s;
  s.favour_token = tid(token);
  return s;
}

std::shared_ptr<const tokenizer::Tokenizer> tiny_tokenizer() {
  static auto tok = std::make_shared<const tokenizer::Tokenizer>(
      tokenizer::Tokenizer::from_json(tiny_llm::tokenizer_layout().json.dump()).value());
  return tok;
}

// pure parts

TEST(Llm, AnswerCap) {
  struct Case {
    size_t prompt, context, cap;
  };
  for (auto c : {Case{7000, 8192, 1192}, Case{5000, 8192, 2048}, Case{9000, 8192, 0}, Case{8192, 8192, 0},
                 Case{8191, 8192, 1}, Case{0, 100, 100}}) {
    EXPECT_EQ(answer_cap(c.prompt, c.context), c.cap) << c.prompt << " of " << c.context;
  }
}

TEST(Llm, RepeatPenaltyCoversTheLast64DistinctIds) {
  std::vector<float> logits = {2.0f, -2.0f, 3.0f, 1.0f};
  std::vector<uint32_t> history = {2};  // 65 ids back: outside the window
  for (int i = 0; i < 64; ++i) history.push_back(i % 2);  // 0 and 1, each many times
  apply_repeat_penalty(logits, history);
  EXPECT_FLOAT_EQ(logits[0], 2.0f / 1.1f);  // once, however often it occurs
  EXPECT_FLOAT_EQ(logits[1], -2.0f * 1.1f);
  EXPECT_FLOAT_EQ(logits[2], 3.0f);
  EXPECT_FLOAT_EQ(logits[3], 1.0f);
}

// Logits whose temperature softmax is exactly `p`.
std::vector<float> logits_for(const std::vector<double>& p) {
  std::vector<float> l;
  for (double v : p) l.push_back(static_cast<float>(std::log(v) * kSampling.temperature));
  return l;
}

TEST(Llm, SamplerTopKThenNucleus) {
  // Nucleus: 0.94 is below 0.95, so 0.05 is still kept; 0.01 comes after the
  // running sum reached 0.95 and is never drawn.
  {
    Sampler s(1);
    std::map<uint32_t, int> n;
    auto l = logits_for({0.94, 0.05, 0.01});
    for (int i = 0; i < 3000; ++i) ++n[s.sample(l).value()];
    EXPECT_EQ(n[2], 0);
    EXPECT_GT(n[1], 50);
    EXPECT_GT(n[0], 2500);
  }
  // Top-k: 40 likely tokens sum to ≤ 0.95, so the draw stays among them and
  // the 5 less likely ones never come up.
  {
    std::vector<float> l(45, 0.0f);
    for (int i = 40; i < 45; ++i) l[i] = -1.0f;
    Sampler s(2);
    std::set<uint32_t> seen;
    for (int i = 0; i < 4000; ++i) seen.insert(s.sample(l).value());
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_LT(*seen.rbegin(), 40u);
  }
  // Same seed, same draws.
  {
    std::vector<float> l(100);
    for (size_t i = 0; i < l.size(); ++i) l[i] = std::sin(float(i)) * 3;
    Sampler a(42), b(42);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.sample(l).value(), b.sample(l).value());
  }
  EXPECT_FALSE(Sampler(1).sample(std::vector<float>{NAN, NAN}).ok());
}

TEST(Llm, SeedIsWallClockNanoseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const uint64_t s = generation_seed();
  EXPECT_GE(s, static_cast<uint64_t>(before));
}

// Feeds ids one by one; returns what each push released, then the flush.
std::vector<std::string> stream(const std::vector<uint32_t>& ids) {
  TokenOutputStream tos(tiny_tokenizer());
  std::vector<std::string> out;
  for (uint32_t id : ids) out.push_back(tos.next_token(id).value().value_or("<none>"));
  out.push_back(tos.decode_rest().value().value_or("<none>"));
  return out;
}

TEST(Llm, TokenOutputStreamCutsAfterLettersAndDigits) {
  // A word, a comma, a space and a second word.
  EXPECT_EQ(stream({tid("Hello"), tid(","), tid(" world")}),
            (std::vector<std::string>{"Hello", "<none>", ", world", "<none>"}));
  // Trailing punctuation leaves with the flush.
  EXPECT_EQ(stream({tid("Hello"), tid("!")}), (std::vector<std::string>{"Hello", "<none>", "!"}));
  // A two-byte character split over two byte tokens waits for its second byte;
  // special tokens decode to nothing.
  const auto sym = tiny_llm::byte_symbols();
  EXPECT_EQ(stream({tid("<|eot_id|>"), tid(sym[0xC3]), tid(sym[0xA9]), tid(" cat"), tid("7")}),
            (std::vector<std::string>{"<none>", "<none>", "é", " cat", "7", "<none>"}));
  // Nothing pushed, nothing flushed.
  EXPECT_EQ(stream({}), (std::vector<std::string>{"<none>"}));
}

// loading

TEST(Llm, LoadFailuresCarryTheirMessages) {
  testing::TempDir dir;
  const auto d = dir.path();
  auto err = [&] { return Llm::load_blocking(llm_model(), d, 8192).error().full(); };
  EXPECT_EQ(err().rfind(fmt::format("loading tokenizer {}: ", (d / "tokenizer.json").string()), 0), 0u) << err();

  ASSERT_TRUE(tiny_llm::write_tokenizer(d / "tokenizer.json").ok());
  EXPECT_EQ(err(), fmt::format("opening GGUF {}: No such file or directory", (d / "model.gguf").string()));

  std::ofstream(d / "model.gguf") << "not a gguf file at all";
  EXPECT_EQ(err().rfind(fmt::format("reading GGUF {}: ", (d / "model.gguf").string()), 0), 0u) << err();

  tiny_llm::Spec spec;
  spec.omit_keys = {"llama.block_count"};
  ASSERT_TRUE(tiny_llm::write_model(d / "model.gguf", spec).ok());
  EXPECT_EQ(err(), fmt::format("building model from {}: cannot find llama.block_count in metadata",
                               (d / "model.gguf").string()));
}

TEST(Llm, StopTokensAndTemplateComeFromTheFiles) {
  ModelDir md{tiny_llm::Spec{}};
  auto llm = md.load();
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->stop_tokens(), (std::vector<uint32_t>{tid("<|eot_id|>"), tid("<|end_of_text|>"), tid("</s>")}));
  EXPECT_FALSE(llm->chat_template().has_jinja());  // no "tokenizer.chat_template"
  std::vector<ChatTurn> turns{ChatTurn{"Hi", Role::User}};
  EXPECT_EQ(llm->chat_template().render("S", turns), render_fallback(ChatTemplateKind::Llama3, "S", turns));

  // A vocabulary without "</s>" and "<|end_of_turn|>" stops on the other two only.
  auto layout = tiny_llm::tokenizer_layout();
  auto& added = layout.json["added_tokens"];
  for (auto it = added.begin(); it != added.end(); ++it)
    if ((*it)["content"] == "</s>") {
      added.erase(it);
      break;
    }
  std::ofstream(md.dir.path() / "tokenizer.json") << layout.json.dump();
  tiny_llm::Spec with_template;
  with_template.chat_template = "{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}";
  ASSERT_TRUE(tiny_llm::write_model(md.dir.path() / "model.gguf", with_template).ok());
  auto llm2 = md.load();
  ASSERT_TRUE(llm2);
  EXPECT_EQ(llm2->stop_tokens(), (std::vector<uint32_t>{tid("<|eot_id|>"), tid("<|end_of_text|>")}));
  EXPECT_EQ(llm2->chat_template().render("S", turns), "system: S\nuser: Hi\n");
}

// generating

// Runs generate on this thread and collects the pieces.
struct Run {
  Result<void> result;
  std::vector<std::string> pieces;
};
Run run_generate(const Llm& llm, std::vector<uint32_t> prompt, size_t cap) {
  auto [tx, rx] = async::channel<std::string>();
  Run r{generate(llm.model(), llm.tokenizer(), Device::Cpu, std::move(prompt), llm.stop_tokens(), cap, std::move(tx),
                {.seed = 5}),
        {}};
  while (auto p = rx.try_recv()) r.pieces.push_back(*p);
  return r;
}

std::vector<uint32_t> prompt_ids(size_t n) {
  std::vector<uint32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(tid(i % 2 ? " dog" : " sat"));
  return p;
}

TEST(Llm, GenerateDeliversExactlyTheCapAndStopsOnStopTokens) {
  ModelDir md{favouring(" cat")};
  auto llm = md.load();
  ASSERT_TRUE(llm);
  for (size_t cap : {0u, 1u, 5u}) {
    auto r = run_generate(*llm, prompt_ids(6), cap);
    ASSERT_TRUE(r.result.ok()) << r.result.error().full();
    std::string all;
    for (auto& p : r.pieces) all += p;
    std::string want;
    for (size_t i = 0; i < cap; ++i) want += " cat";
    EXPECT_EQ(all, want) << "cap " << cap;
    EXPECT_EQ(r.pieces.size(), cap);  // each word leaves as soon as it is complete
  }

  ModelDir stop{favouring("<|eot_id|>")};
  auto llm2 = stop.load();
  ASSERT_TRUE(llm2);
  auto r = run_generate(*llm2, prompt_ids(6), 50);
  ASSERT_TRUE(r.result.ok());
  EXPECT_TRUE(r.pieces.empty());
}

TEST(Llm, DroppedReceiverStopsTheWorkerAndFreesTheModel) {
  ModelDir md{favouring(" cat")};
  auto llm = md.load();
  ASSERT_TRUE(llm);
  auto [tx, rx] = async::channel<std::string>();
  Result<void> result = Error("not run");
  std::thread worker([&, tx = std::move(tx)]() mutable {
    result = generate(llm->model(), llm->tokenizer(), Device::Cpu, prompt_ids(4), llm->stop_tokens(), 2000,
                      std::move(tx), {.seed = 1});
  });
  EXPECT_EQ(rx.recv_blocking(), std::optional<std::string>(" cat"));
  rx.close();
  worker.join();  // returns long before 2000 tokens
  EXPECT_TRUE(result.ok());
  ASSERT_TRUE(llm->model()->mutex.try_lock());
  llm->model()->mutex.unlock();
  auto again = run_generate(*llm, prompt_ids(4), 3);
  EXPECT_TRUE(again.result.ok());
  EXPECT_EQ(again.pieces.size(), 3u);
}

TEST(Llm, ForwardFailuresAreReturnedAndReleaseTheModel) {
  tiny_llm::Spec small;
  small.vocab = 256;  // the tokenizer's special tokens lie beyond the model's vocabulary
  ModelDir md{small};
  auto llm = md.load();
  ASSERT_TRUE(llm);
  auto bad = run_generate(*llm, {tid("<|begin_of_text|>"), 5}, 4);
  ASSERT_FALSE(bad.result.ok());
  EXPECT_NE(bad.result.error().full().find("out of range"), std::string::npos) << bad.result.error().full();
  auto good = run_generate(*llm, {5, 6, 7}, 2);
  EXPECT_TRUE(good.result.ok());

  // Through the service: the error reaches the asker as a value.
  async::ManualExecutor ex;
  auto answer = ex.block_on(llm->complete("S", "Hello"));
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().full().find("out of range"), std::string::npos);
}

// A FIFO where a file belongs is refused instead of waited on, and a model
// whose numbers are broken stops with an error instead of emitting ids.
TEST(Llm, HostileModelFiles) {
  testing::TempDir dir;
  const auto d = dir.path();
  auto err = [&] { return Llm::load_blocking(llm_model(), d, 8192).error().full(); };
  ASSERT_EQ(mkfifo((d / "tokenizer.json").c_str(), 0600), 0);
  EXPECT_NE(err().find("tokenizer.json is not a regular file"), std::string::npos) << err();
  fs::remove(d / "tokenizer.json");
  ASSERT_TRUE(tiny_llm::write_tokenizer(d / "tokenizer.json").ok());
  ASSERT_EQ(mkfifo((d / "model.gguf").c_str(), 0600), 0);
  EXPECT_NE(err().find("model.gguf is not a regular file"), std::string::npos) << err();

  tiny_llm::Spec nan_eps;
  nan_eps.rms_eps = std::nanf("");
  ModelDir md{nan_eps};
  auto llm = md.load();
  ASSERT_TRUE(llm);
  auto r = run_generate(*llm, prompt_ids(3), 4);
  ASSERT_FALSE(r.result.ok());
  EXPECT_NE(r.result.error().full().find("non-finite logit (nan) for token 0 at position 2"), std::string::npos)
      << r.result.error().full();
  EXPECT_TRUE(r.pieces.empty());
}

// the service

TEST(Llm, StreamChatDeliversPiecesInOrder) {
  ModelDir md{favouring(" cat")};
  auto llm = md.load(/*context_len=*/128);
  ASSERT_TRUE(llm);
  async::ManualExecutor ex;
  std::vector<std::string> pieces;
  std::vector<ChatTurn> turns{ChatTurn{"Hello", Role::User}, ChatTurn{"Hi", Role::Assistant},
                              ChatTurn{"cat?", Role::User}};
  auto out = ex.block_on(llm->stream_chat("S", turns, [&](const std::string& p) { pieces.push_back(p); }));
  ASSERT_TRUE(out.ok()) << out.error().full();
  ASSERT_FALSE(pieces.empty());
  std::string joined;
  for (auto& p : pieces) joined += p;
  EXPECT_EQ(joined, *out);
  EXPECT_EQ(out->substr(0, 8), " cat cat");

  // A prompt as long as the context window gives an empty answer.
  auto tight = md.load(/*context_len=*/4);
  auto empty = ex.block_on(tight->complete("S", "Hello"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(Llm, DiscardableRequestsGiveWayToNewerOnes) {
  ModelDir md{favouring(" cat")};
  auto llm = md.load(/*context_len=*/64);  // short answers
  ASSERT_TRUE(llm);
  async::ManualExecutor ex;
  async::Scope scope(ex.executor());
  async::Notify release;
  bool holding = false;
  auto holder = [](std::shared_ptr<Llm> llm, async::Notify& release, bool& holding) -> async::Task<void> {
    auto guard = co_await llm->gate().enter_priority();
    holding = true;
    auto n = release.notified();
    co_await std::move(n);
    co_return {};
  };
  auto p = scope.spawn(holder(llm, release, holding));
  ex.run_until_idle();
  ASSERT_TRUE(holding);
  auto first = scope.spawn(llm->complete_discardable("S", "one"));
  ex.run_until_idle();
  EXPECT_FALSE(first.done());
  auto second = scope.spawn(llm->complete_discardable("S", "two"));
  ex.run_until_idle();
  ASSERT_TRUE(first.done());  // superseded as soon as the second entered
  auto r1 = first.try_take();
  ASSERT_TRUE(r1 && r1->ok());
  EXPECT_EQ(r1->value(), std::nullopt);
  EXPECT_FALSE(second.done());  // waits behind the priority holder

  release.notify_all();
  ASSERT_TRUE(ex.run_until([&] { return second.done(); }, std::chrono::seconds(30)));
  auto r2 = second.try_take();
  ASSERT_TRUE(r2 && r2->ok()) << (r2 && !r2->ok() ? r2->error().full() : "");
  ASSERT_TRUE(r2->value().has_value());
  EXPECT_EQ(r2->value()->substr(0, 4), " cat");
}

TEST(Llm, AbandonedStreamStopsAndTheNextRequestWorks) {
  ModelDir md{favouring(" cat")};
  auto llm = md.load();
  ASSERT_TRUE(llm);
  async::ManualExecutor ex;
  int pieces = 0;
  {
    async::Scope scope(ex.executor());
    auto h = scope.spawn(llm->stream_chat("S", {ChatTurn{"Hello", Role::User}}, [&](const std::string&) { ++pieces; }));
    ASSERT_TRUE(ex.run_until([&] { return pieces > 0; }, std::chrono::seconds(30)));
  }  // the scope drops the task: its receiver goes, the worker stops at its next piece
  auto next = ex.block_on(llm->complete("S", "Hello"));
  ASSERT_TRUE(next.ok()) << next.error().full();
  EXPECT_EQ(next->substr(0, 4), " cat");
}

TEST(Llm, LoadRunsOnTheBlockingPool) {
  ModelDir md{tiny_llm::Spec{}};
  async::ManualExecutor ex;
  auto llm = ex.block_on(Llm::load(llm_model(), md.dir.path(), 8192));
  ASSERT_TRUE(llm.ok()) << llm.error().full();
  EXPECT_EQ((*llm)->context_len(), 8192u);
  auto missing = ex.block_on(Llm::load(llm_model(), md.dir.path() / "nope", 8192));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("loading tokenizer", 0), 0u);
  auto thrown = ex.block_on(Llm::load_on_pool([]() -> Result<std::shared_ptr<Llm>> { throw std::bad_alloc(); }));
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message().rfind("llm load task panicked: ", 0), 0u) << thrown.error().message();
}

// conversations

namespace fs = std::filesystem;

std::vector<uint32_t> ids_of(const Llm& llm, const std::vector<ChatTurn>& turns) {
  return llm.tokenizer()->encode(llm.chat_template().render("You are a cat.", turns), false).value();
}

struct Answer {
  std::string text;
  PromptReuse reuse;
};
Answer ask(const Llm& llm, const std::vector<uint32_t>& prompt, std::optional<ConversationTag> tag, uint64_t seed,
           std::stop_token stop = {}) {
  auto [tx, rx] = async::channel<std::string>();
  auto r = generate(llm.model(), llm.tokenizer(), Device::Cpu, prompt, llm.stop_tokens(), 40, std::move(tx),
                    {tag, std::move(stop), seed});
  EXPECT_TRUE(r.ok()) << r.error().full();
  Answer a;
  while (auto p = rx.try_recv()) a.text += *p;
  std::lock_guard lock(llm.model()->mutex);
  a.reuse = llm.model()->last_reuse;
  return a;
}

size_t common_prefix(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return static_cast<size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

TEST(Llm, ConversationReuseGivesTheAnswersOfFreshRuns) {
  ModelDir c{tiny_llm::Spec{}};  // random weights: answers vary from token to token
  auto llm = c.load();
  ASSERT_TRUE(llm);
  const ConversationTag tag{1, 2};
  // The conversation grows; then an earlier turn is asked again differently
  // (a rewind into the cache), then the long form once more.
  std::vector<ChatTurn> t1{{"Hello there", Role::User}};
  const auto p1 = ids_of(*llm, t1);
  const auto a1 = ask(*llm, p1, tag, 11);
  EXPECT_EQ(a1.reuse.reused, 0u);
  auto t2 = t1;
  t2.push_back({a1.text, Role::Assistant});
  t2.push_back({"the cat sat on the mat", Role::User});
  std::vector<ChatTurn> t3{{"Hello", Role::User}};
  std::vector<uint32_t> before = p1;
  uint64_t seed = 12;
  for (const auto& turns : {t2, t3, t2}) {
    const auto prompt = ids_of(*llm, turns);
    const auto reused = ask(*llm, prompt, tag, seed);
    EXPECT_EQ(reused.reuse.reused, std::min(common_prefix(before, prompt), prompt.size() - 1));
    EXPECT_GT(reused.reuse.reused, 0u);
    EXPECT_FALSE(reused.text.empty());
    // The same prompt and seed in a conversation that has nothing cached.
    const auto fresh = ask(*llm, prompt, ConversationTag{99, static_cast<int64_t>(seed)}, seed);
    EXPECT_EQ(fresh.reuse.reused, 0u);
    EXPECT_EQ(reused.text, fresh.text) << "seed " << seed;
    before = prompt;
    ++seed;
  }
  // The grown conversation reused the whole first prompt, and at least as
  // much as the tokens the answer re-encodes to the same ids.
  EXPECT_GE(common_prefix(p1, ids_of(*llm, t2)), p1.size());
}

TEST(Llm, SnapshotsCarryAConversationAcrossLoads) {
  ModelDir c{tiny_llm::Spec{}};  // random weights: answers vary from token to token
  const ConversationTag tag{3, 4};
  std::vector<ChatTurn> turns{{"Hello there", Role::User}};
  std::vector<uint32_t> p1, p2;
  {
    auto llm = c.load();
    ASSERT_TRUE(llm);
    p1 = ids_of(*llm, turns);
    turns.push_back({ask(*llm, p1, tag, 21).text, Role::Assistant});
    turns.push_back({"and the dog", Role::User});
    p2 = ids_of(*llm, turns);
    async::ManualExecutor ex;
    ASSERT_TRUE(ex.block_on(llm->save_snapshots()).ok());
  }
  const fs::path file = c.snapshots() / "c3-s4.kv";
  ASSERT_TRUE(fs::exists(file));
  auto fresh = c.load();
  const auto want = ask(*fresh, p2, ConversationTag{99, 99}, 22);

  // Damaged, foreign or misshapen snapshots are removed, never trusted: the
  // answer is the fresh run's either way.
  const std::string good = [&] {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  const auto cached = [&](const tiny_llm::Spec& spec) {
    testing::TempDir d;
    EXPECT_TRUE(tiny_llm::write_model(d.path() / "m.gguf", spec).ok());
    auto g = tensor::GgufFile::open(d.path() / "m.gguf").value();
    auto m = quantized_llm::ModelWeights::from_gguf(g, g, Device::Cpu).value();
    quantized_llm::Session s(m, 16);
    EXPECT_TRUE(m.forward(s, p1, 0).ok());
    return s;
  };
  tiny_llm::Spec wide;
  wide.kv_heads = 4;
  const auto same_shape = cached(tiny_llm::Spec{}), other_shape = cached(wide);
  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  auto write = [&](std::string bytes) { std::ofstream(file, std::ios::binary) << bytes; };
  const Damage damages[] = {
      {"a flipped bit in the values", [&] { auto b = good; b[b.size() - 20] ^= 0x10; write(b); }},
      {"a flipped bit in the tokens", [&] { auto b = good; b[56 + llm_model().storage_key().size() + 4 * 5] ^= 0x01; write(b); }},
      {"cut short", [&] { write(good.substr(0, good.size() - 1)); }},
      {"not a snapshot", [&] { write("hello"); }},
      {"another model's", [&] { ASSERT_TRUE(kv_snapshot::Store(c.snapshots(), "another").save(tag, same_shape).ok()); }},
      {"another shape", [&] { ASSERT_TRUE(kv_snapshot::Store(c.snapshots(), llm_model().storage_key()).save(tag, other_shape).ok()); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    d.apply();
    auto llm = c.load();
    const auto got = ask(*llm, p2, tag, 22);
    EXPECT_EQ(got.reuse.restored, 0u);
    EXPECT_EQ(got.reuse.reused, 0u);
    EXPECT_EQ(got.text, want.text);
    EXPECT_FALSE(fs::exists(file));
  }

  // Intact, it is read back: the history is not run again.
  write(good);
  auto llm = c.load();
  const auto got = ask(*llm, p2, tag, 22);
  EXPECT_GE(got.reuse.restored, p1.size());
  EXPECT_EQ(got.reuse.reused, got.reuse.restored);
  EXPECT_EQ(got.text, want.text);
}

TEST(Llm, StopKeepsThePartialAnswerAndTheCache) {
  ModelDir cats{favouring(" cat")};
  auto llm = cats.load();
  ASSERT_TRUE(llm);
  const ConversationTag tag{5, 6};
  std::vector<ChatTurn> turns{{"Hello", Role::User}};
  std::stop_source stop;
  std::vector<std::string> pieces;
  async::ManualExecutor ex;
  // Asked while a stop is already requested, the answer ends after its first
  // token (checked after every token), and is returned as the answer.
  stop.request_stop();
  auto partial = ex.block_on(llm->stream_chat("You are a cat.", turns, [&](const std::string& p) { pieces.push_back(p); },
                                              {tag, stop.get_token()}));
  ASSERT_TRUE(partial.ok()) << partial.error().full();
  EXPECT_EQ(*partial, " cat");
  EXPECT_EQ(pieces, std::vector<std::string>{" cat"});

  // The player's next line continues the cached conversation.
  turns.push_back({*partial, Role::Assistant});
  turns.push_back({"more", Role::User});
  auto next = ex.block_on(llm->stream_chat("You are a cat.", turns, nullptr, {tag, {}}));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->substr(0, 8), " cat cat");
  std::lock_guard lock(llm->model()->mutex);
  EXPECT_GE(llm->model()->last_reuse.reused,
            ids_of(*llm, {turns.begin(), turns.begin() + 1}).size());
}

TEST(Llm, SnapshotsGoWithTheirSceneCharacterOrAll) {
  ModelDir c{tiny_llm::Spec{}};  // random weights: answers vary from token to token
  auto llm = c.load();
  ASSERT_TRUE(llm);
  const auto prompt = ids_of(*llm, {{"Hello", Role::User}});
  async::ManualExecutor ex;
  auto file = [&](int ch, int sc) { return c.snapshots() / fmt::format("c{}-s{}.kv", ch, sc); };
  ask(*llm, prompt, ConversationTag{1, 10}, 1);
  ask(*llm, prompt, ConversationTag{1, 11}, 1);
  EXPECT_FALSE(fs::exists(file(1, 10)));
  ask(*llm, prompt, ConversationTag{2, 20}, 1);  // pushes the least recent out of memory, to its file
  EXPECT_TRUE(fs::exists(file(1, 10)));
  ASSERT_TRUE(ex.block_on(llm->save_snapshots()).ok());
  EXPECT_TRUE(fs::exists(file(1, 11)) && fs::exists(file(2, 20)));

  // A deleted scene: dropped from memory, so no later save writes it again.
  ASSERT_TRUE(ex.block_on(llm->forget(kv_snapshot::Scope::scene(11))).ok());
  ASSERT_TRUE(remove_conversation_snapshots(kv_snapshot::Scope::scene(11)).ok());
  ask(*llm, prompt, ConversationTag{2, 20}, 1);
  ASSERT_TRUE(ex.block_on(llm->save_snapshots()).ok());
  EXPECT_FALSE(fs::exists(file(1, 11)));
  EXPECT_TRUE(fs::exists(file(1, 10)) && fs::exists(file(2, 20)));

  ASSERT_TRUE(remove_conversation_snapshots(kv_snapshot::Scope::character(1)).ok());
  EXPECT_FALSE(fs::exists(file(1, 10)));
  EXPECT_TRUE(fs::exists(file(2, 20)));
  ASSERT_TRUE(ex.block_on(llm->forget(kv_snapshot::Scope::all())).ok());
  ASSERT_TRUE(remove_conversation_snapshots(kv_snapshot::Scope::all()).ok());
  EXPECT_TRUE(fs::is_empty(c.snapshots()));
  ASSERT_TRUE(ex.block_on(llm->save_snapshots()).ok());
  EXPECT_TRUE(fs::is_empty(c.snapshots()));
}

TEST(Llm, SnapshotsStayWithinTheirBounds) {
  testing::TempDir root;
  using namespace std::chrono_literals;
  const auto now = fs::file_time_type::clock::now();
  // Model a: six snapshots, oldest first; model b: three sparse ones whose
  // sizes alone pass the total; a temporary file left by a dead write.
  auto make = [&](const std::string& model, const std::string& name, uint64_t bytes, fs::file_time_type when) {
    fs::create_directories(root.path() / model);
    const auto p = root.path() / model / name;
    std::ofstream(p) << "x";
    fs::resize_file(p, bytes);
    fs::last_write_time(p, when);
    return p;
  };
  std::vector<fs::path> a;
  for (int i = 0; i < 6; ++i) a.push_back(make("a", fmt::format("c1-s{}.kv", i), 1000, now - (10h - i * 1h)));
  std::vector<fs::path> b;
  for (int i = 0; i < 3; ++i)
    b.push_back(make("b", fmt::format("c2-s{}.kv", i), kv_snapshot::kMaxTotalBytes / 5 * 2, now - (5h - i * 1h)));
  const auto stale = make("a", "c1-s9.kv.tmp.77", 10, now - 2h);
  const auto writing = make("a", "c1-s8.kv.tmp.78", 10, now);
  kv_snapshot::trim(root.path(), a[0]);
  // a keeps the file asked for and the three most recent; b the two most
  // recent that fit the total.
  std::vector<bool> kept;
  for (const auto& p : a) kept.push_back(fs::exists(p));
  EXPECT_EQ(kept, (std::vector<bool>{true, false, false, true, true, true}));
  kept.clear();
  for (const auto& p : b) kept.push_back(fs::exists(p));
  EXPECT_EQ(kept, (std::vector<bool>{false, true, true}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(writing));
}

}  // namespace
}  // namespace fw
