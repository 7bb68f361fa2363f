// The generation loop, sampler, detokenizer and chat-model service on tiny
// generated models.
#include "core/llm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "../../tools/tiny-llm/tiny_llm.h"
#include "async/sync.h"
#include "support/temp_env.h"

namespace fw {
namespace {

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

// A directory with model.gguf and tokenizer.json.
struct ModelDir {
  testing::TempDir dir;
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

// ---------------------------------------------------------------- pure parts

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
  apply_repeat_penalty(logits, kRepeatPenalty, history);
  EXPECT_FLOAT_EQ(logits[0], 2.0f / 1.1f);  // once, however often it occurs
  EXPECT_FLOAT_EQ(logits[1], -2.0f * 1.1f);
  EXPECT_FLOAT_EQ(logits[2], 3.0f);
  EXPECT_FLOAT_EQ(logits[3], 1.0f);
}

// Logits whose temperature softmax is exactly `p`.
std::vector<float> logits_for(const std::vector<double>& p) {
  std::vector<float> l;
  for (double v : p) l.push_back(static_cast<float>(std::log(v) * kTemperature));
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

// ---------------------------------------------------------------- loading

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

// ---------------------------------------------------------------- generating

// Runs generate on this thread and collects the pieces.
struct Run {
  Result<void> result;
  std::vector<std::string> pieces;
};
Run run_generate(const Llm& llm, std::vector<uint32_t> prompt, size_t cap) {
  auto [tx, rx] = async::channel<std::string>();
  Run r{generate(llm.model(), llm.tokenizer(), Device::Cpu, std::move(prompt), llm.stop_tokens(), cap, std::move(tx), 5),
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
                      std::move(tx), 1);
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

// ---------------------------------------------------------------- the service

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

}  // namespace
}  // namespace fw
