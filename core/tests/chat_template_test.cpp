#include "core/chat_template.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/stack.h"

namespace fw {
namespace {

using K = ChatTemplateKind;

ChatTurn user(std::string s) { return {std::move(s), Role::User}; }
ChatTurn assistant(std::string s) { return {std::move(s), Role::Assistant}; }

std::string jinja_data(const std::string& name) {
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/libs/jinja/tests/data/chat_templates/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ChatTemplateFallback, Llama3Layout) {
  EXPECT_EQ(render_fallback(K::Llama3, "S", {user("Hi")}),
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
  EXPECT_EQ(render_fallback(K::Llama3, "", {}), "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\n");
  // Special-token text in a turn is passed through as it is.
  EXPECT_EQ(render_fallback(K::Llama3, "", {assistant("a<|eot_id|>b"), user("")}),
            "<|begin_of_text|><|start_header_id|>assistant<|end_header_id|>\n\na<|eot_id|>b<|eot_id|>"
            "<|start_header_id|>user<|end_header_id|>\n\n<|eot_id|>"
            "<|start_header_id|>assistant<|end_header_id|>\n\n");
}

TEST(ChatTemplateFallback, MistralLayout) {
  struct Case {
    std::string system;
    std::vector<ChatTurn> turns;
    std::string expected;
  } cases[] = {
      {"S", {user("A"), assistant("B"), user("C")}, "<s>[INST] S\n\nA [/INST] B</s>[INST] C [/INST]"},
      // The system prompt goes before the first user turn, wherever it is.
      {"S", {assistant("B"), user("C"), user("D")}, "<s> B</s>[INST] S\n\nC [/INST][INST] D [/INST]"},
      // No user turn: the system prompt does not appear.
      {"S", {assistant("B")}, "<s> B</s>"},
      {"", {user("A")}, "<s>[INST] A [/INST]"},
      {"S", {}, "<s>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_fallback(K::Mistral, c.system, c.turns), c.expected);
}

// Prints exactly what the template is given.
constexpr const char* kEcho =
    "{{ bos_token }}|{% for m in messages %}{{ m.role }}={{ m.content }};{% endfor %}"
    "{{ add_generation_prompt }}|{{ eos_token }}|{{ extra is defined }}";

TEST(ChatTemplate, JinjaFormGetsMessagesAndTheKindsTokens) {
  ChatTemplate llama(kEcho, K::Llama3);
  ASSERT_TRUE(llama.has_jinja());
  EXPECT_EQ(llama.render("Sys", {user("u1"), assistant("a1")}),
            "<|begin_of_text|>|system=Sys;user=u1;assistant=a1;True|<|eot_id|>|False");
  // An empty system prompt adds no system message.
  ChatTemplate mistral(kEcho, K::Mistral);
  EXPECT_EQ(mistral.render("", {user("x")}), "<s>|user=x;True|</s>|False");
}

TEST(ChatTemplate, RaiseExceptionFallsBackForThatCallOnly) {
  const std::string tpl = jinja_data("mixtral-8x7b-instruct-v0.1.jinja");
  ChatTemplate t(tpl, K::Mistral);
  ASSERT_TRUE(t.has_jinja());
  // Roles do not alternate: the template raises, the built-in layout is used.
  EXPECT_EQ(t.render("S", {user("A"), user("B")}), render_fallback(K::Mistral, "S", {user("A"), user("B")}));
  // The next call tries the template again.
  EXPECT_EQ(t.render("", {user("A"), assistant("B")}), "<s>[INST] A [/INST]B</s>");
}

TEST(ChatTemplate, UnusableTemplatesSelectTheBuiltInForm) {
  const std::vector<ChatTurn> turns{user("Hi")};
  for (const char* bad : {"{% if %}", "{{ messages", "{% for m in messages %}no end", "{% unknowntag %}"}) {
    ChatTemplate t(bad, K::Llama3);
    EXPECT_FALSE(t.has_jinja()) << bad;
    EXPECT_EQ(t.render("S", turns), render_fallback(K::Llama3, "S", turns)) << bad;
    EXPECT_EQ(t.render("", turns), render_fallback(K::Llama3, "", turns)) << bad;
  }
  // A chain of 200,000 sums, never evaluated, built to exhaust the stack when
  // the template is compiled or freed: one more template that does not compile.
  std::string chain = "{% if false %}{{ 1";
  for (int i = 0; i < 200000; ++i) chain += "+1";
  chain += " }}{% endif %}";
  base::run_with_stack(256 << 10, [&] {
    ChatTemplate t(chain, K::Llama3);
    EXPECT_FALSE(t.has_jinja());
    EXPECT_EQ(t.render("S", turns), render_fallback(K::Llama3, "S", turns));
  });
  ChatTemplate none(std::nullopt, K::Mistral);
  EXPECT_FALSE(none.has_jinja());
  EXPECT_EQ(none.render("S", turns), "<s>[INST] S\n\nHi [/INST]");
  // Runtime failures (unknown filter, type errors, runaway recursion) fall back too.
  for (const char* failing : {"{{ messages | nosuchfilter }}", "{{ 1 + messages }}",
                              "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}"}) {
    ChatTemplate t(failing, K::Llama3);
    EXPECT_TRUE(t.has_jinja()) << failing;
    EXPECT_EQ(t.render("S", turns), render_fallback(K::Llama3, "S", turns)) << failing;
  }
}

TEST(ChatTemplate, RealLlama3TemplateMatchesTheBuiltInLayout) {
  const std::string tpl = jinja_data("npm-llama3.jinja");
  ASSERT_FALSE(tpl.empty());
  ChatTemplate t(tpl, K::Llama3);
  ASSERT_TRUE(t.has_jinja());
  std::vector<ChatTurn> turns{user("Hello there"), assistant("*bows* Greetings."), user("Sit down?")};
  EXPECT_EQ(t.render("You are Mira.", turns), render_fallback(K::Llama3, "You are Mira.", turns));
  EXPECT_EQ(t.render("", turns), render_fallback(K::Llama3, "", turns));
}

TEST(ChatTemplate, RendersConcurrently) {
  ChatTemplate t(jinja_data("npm-llama3.jinja"), K::Llama3);
  std::vector<ChatTurn> turns{user("a"), assistant("b"), user("c")};
  const std::string expected = render_fallback(K::Llama3, "S", turns);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        if (t.render("S", turns) != expected) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace fw
