// Hostile templates: each must end in an error value, never a crash or hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "base/stack.h"
#include "jinja/jinja.h"

namespace {

// Feeds the engine templates and inputs built to exhaust stack, memory or time, and checks that
// rendering comes back with a value or an error. Sources are mostly generated by repeating a short
// piece or by editing real templates at random. Cases where deep recursion is the danger run on a
// deliberately small stack, and jinja::Limits caps steps, output and depth so that a runaway
// template ends by count rather than by elapsed time.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JinjaLimits, HostileTemplatesFailCleanly) {
  struct Case {
    std::string name;
    std::string source;
    std::string error;  // expected message (substring)
  } cases[] = {
      {"deep parentheses", "{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}", "nesting too deep"},
      {"deep unary", "{{ " + repeat("-", 100000) + "1 }}", "nesting too deep"},
      {"deep blocks", repeat("{% if true %}", 50000) + repeat("{% endif %}", 50000), "nesting too deep"},
      {"deep lists", "{{ " + repeat("[", 50000) + repeat("]", 50000) + " }}", "nesting too deep"},
      // Chains are built without recursion but evaluated and freed with it.
      {"chain of sums", "{{ 1" + repeat("+1", 200000) + " }}", "expression nesting too deep"},
      {"chain of sums never evaluated", "{% if false %}{{ 1" + repeat("+1", 200000) + " }}{% endif %}",
       "expression nesting too deep"},
      {"chain of ands", "{{ a" + repeat(" and a", 200000) + " }}", "expression nesting too deep"},
      {"chain of ors", "{{ a" + repeat(" or a", 200000) + " }}", "expression nesting too deep"},
      {"chain of concatenations", "{{ x" + repeat("~x", 200000) + " }}", "expression nesting too deep"},
      {"chain of products", "{{ 2" + repeat("*2", 200000) + " }}", "expression nesting too deep"},
      {"chain of powers", "{{ 2" + repeat("**2", 200000) + " }}", "expression nesting too deep"},
      {"chain of subscripts", "{{ x" + repeat("[0]", 200000) + " }}", "expression nesting too deep"},
      {"chain of attributes", "{{ x" + repeat(".b", 200000) + " }}", "expression nesting too deep"},
      {"chain of calls", "{{ f" + repeat("()", 200000) + " }}", "expression nesting too deep"},
      {"chain of filters", "{{ x" + repeat("|string", 200000) + " }}", "expression nesting too deep"},
      {"chain of tests", "{{ x" + repeat(" is defined", 200000) + " }}", "expression nesting too deep"},
      {"chain of conditions", "{{ 1" + repeat(" if 1", 200000) + " }}", "expression nesting too deep"},
      {"chain in a set", "{% set y = 1" + repeat("+1", 200000) + " %}", "expression nesting too deep"},
      {"nested huge loops", "{% for i in range(1000000) %}{% for j in range(1000000) %}{% endfor %}{% endfor %}",
       "work limit"},
      {"range too large", "{{ range(10000000000)|length }}", "range too large"},
      {"list repetition", "{{ ([1] * 100000000)|length }}", "list too long"},
      {"string repetition", "{{ 'x' * 10000000000 }}", "string too long"},
      {"string doubling", "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       "string too long"},
      {"output flood", "{% for i in range(100000) %}{{ 'x' * 1000 }}{% endfor %}", "output too large"},
      {"endless macro recursion", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", "recursion depth"},
      {"recursion through caller", "{% macro f() %}{% call f() %}{% endcall %}{{ caller() }}{% endmacro %}{{ f() }}",
       "recursion depth"},
      {"quadratic scans", "{% set xs = range(1000000)|list %}{% for i in xs %}{{ i in xs }}{% endfor %}", "work limit"},
      {"wide format", "{{ '%999999999s' % 'x' }}", "format width too large"},
      {"wide indent", "{{ 'a\\nb'|indent(1000000000) }}", "indent width too large"},
      {"integer overflow", "{{ 9223372036854775807 + 1 }}", "integer overflow"},
      {"huge power", "{{ 10 ** 100 }}", "integer overflow"},
      {"self-containing namespace to JSON", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns|tojson }}",
       "not JSON serializable"},
  };
  // Smaller budgets than the defaults keep this quick under sanitizers; the
  // defaults behave the same, only later.
  jinja::Limits limits;
  // The nested loops would need 10^12 passes, so they can only end by reaching this budget.
  limits.max_steps = 1'000'000;
  // This is 4 MiB. The output flood would write 100,000 × 1,000 = 100,000,000 bytes, far beyond
  // it.
  limits.max_output = 4u << 20;
  for (const auto& c : cases) {
    // Compiling, rendering and freeing on a small stack: none of them may
    // recurse as deep as the text nests. The work itself is bounded by the
    // step and size limits, not by a clock.
    std::optional<base::Result<std::string>> rendered;
    // The stack is 512 KiB. Spread over 100,000 nested parentheses that is about 5 bytes per
    // level, less than any call frame, so code that recursed once per level would overflow here.
    // The optional carries the result out of the lambda.
    base::run_with_stack(512 << 10, [&] {
      rendered.emplace(jinja::render_string(c.source, nlohmann::ordered_json::object(), limits));
    });
    auto& out = *rendered;
    // Prints the size rather than the text, since a wrongly accepted case may have produced
    // megabytes. This assertion ends the test, while a wrong message below lets the remaining
    // cases run.
    ASSERT_FALSE(out) << c.name << " rendered " << out->size() << " bytes";
    // A substring match leaves room for whatever else full() puts around the message.
    EXPECT_NE(out.error().full().find(c.error), std::string::npos) << c.name << ": " << out.error().full();
  }
}

// Values a template nests in a loop, far deeper than any stack would hold if
// freeing them recursed: rendering ends, and everything is freed, on a small stack.
TEST(JinjaLimits, DeeplyNestedValuesAreFreedWithoutRecursion) {
  // Each loop wraps the previous value once more, 100,000 times. The outermost list or dict still
  // holds exactly one element, so its length prints as 1; the namespace variant prints a literal 1
  // instead.
  const char* sources[] = {
      "{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}{{ ns.x|length }}",
      "{% set ns = namespace(x={}) %}{% for i in range(100000) %}{% set ns.x = {'k': ns.x} %}{% endfor %}"
      "{{ ns.x|length }}",
      "{% set ns = namespace(x=none) %}{% for i in range(100000) %}{% set ns.x = namespace(y=ns.x) %}{% endfor %}1",
  };
  for (const char* src : sources) {
    std::optional<base::Result<std::string>> out;
    // The default limits apply here, and they must leave room for all 100,000 passes. Rendering
    // happens wholly inside the lambda, so values released before render_string returns are
    // released on the small stack.
    base::run_with_stack(512 << 10, [&] { out.emplace(jinja::render_string(src, {})); });
    ASSERT_TRUE(*out) << src << ": " << out->error().full();
    EXPECT_EQ(**out, "1") << src;
  }
}

TEST(JinjaLimits, SelfContainingNamespacePrintsWithoutRecursingForever) {
  auto out = jinja::render_string("{% set ns = namespace(a=1) %}{% set ns.me = ns %}{{ ns }}", {});
  ASSERT_TRUE(out) << out.error().full();
  // rfind with position 0 matches only at the start, so this is a prefix test. The namespace may
  // be expanded inside itself a few times, but the ellipsis checked next shows that the expansion
  // is cut off.
  EXPECT_EQ(out->rfind("<Namespace {'a': 1, 'me': <Namespace {'a': 1, 'me': ", 0), 0u);
  EXPECT_NE(out->find("..."), std::string::npos);
}

TEST(JinjaLimits, OversizedNumbersAreErrors) {
  // Twenty nines exceed the largest signed 64-bit integer, 9223372036854775807. The four sources
  // put the number where it is read differently: a literal, an index after a dot, an attribute
  // path given as a string, and a format field.
  for (const char* src : {"{{ 99999999999999999999 }}", "{{ x.99999999999999999999 }}",
                          "{{ [1]|map(attribute='0.99999999999999999999')|list }}",
                          "{{ '{99999999999999999999}'.format(1) }}"}) {
    auto out = jinja::render_string(src, {{"x", {1}}});
    EXPECT_FALSE(out) << src;
  }
}

// Real templates with random edits: whatever comes out, it is a value, not a crash.
TEST(JinjaLimits, MutatedTemplatesNeverCrash) {
  namespace fs = std::filesystem;
  std::vector<std::string> sources;
  for (const auto& entry : fs::directory_iterator(std::string(TEST_SOURCE_DIR) + "/libs/jinja/tests/data/chat_templates")) {
    if (entry.path().extension() != ".jinja") continue;
    std::ifstream in(entry.path());
    std::stringstream ss;
    ss << in.rdbuf();
    sources.push_back(ss.str());
  }
  // An empty list would make the modulo below divide by zero.
  ASSERT_FALSE(sources.empty());
  // Mostly delimiters and keywords, which change how the rest of the template parses more often
  // than random letters would.
  const std::string pieces[] = {"{{", "}}", "{%", "%}", "{#", "#}", "-", "(", ")", "[", "]", "'", "\"", "|",
                                " if ", " else ", " for ", " in ", " is ", ".", ",", "~", "*", "loop", "ns", "\\"};
  auto vars = nlohmann::ordered_json::parse(R"({"messages": [{"role": "system", "content": "S"},
      {"role": "user", "content": "A"}, {"role": "assistant", "content": "B"}], "add_generation_prompt": true,
      "bos_token": "<s>", "eos_token": "</s>"})");
  // The fixed seed repeats the same sequence of choices on each run; which template an index picks
  // still depends on the order in which the directory is listed.
  std::mt19937 rng(1234);
  jinja::Limits limits;
  // An edit can turn a loop into a very long one; the step budget keeps each of the 3,000 rounds
  // short.
  limits.max_steps = 200'000;
  int rendered = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string src = sources[rng() % sources.size()];
    int edits = 1 + int(rng() % 4);
    // Each round makes one to four edits. Erasing can empty the source, and the position could not
    // be drawn from a size of zero, hence the second condition.
    for (int e = 0; e < edits && !src.empty(); ++e) {
      size_t at = rng() % src.size();
      switch (rng() % 3) {
        // Removes one to eight characters; erase stops at the end of the string when fewer remain.
        case 0: src.erase(at, 1 + rng() % 8); break;
        case 1: src.insert(at, pieces[rng() % std::size(pieces)]); break;
        // Codes 32 to 126, the printable ASCII characters.
        default: src[at] = char(32 + rng() % 95);
      }
    }
    auto out = jinja::render_string(src, vars, limits);
    if (out) ++rendered;
  }
  // If every mutant were rejected, the rounds would never have exercised a rendering through to
  // its end.
  EXPECT_GT(rendered, 0);
}

TEST(JinjaLimits, LimitsAreConfigurable) {
  jinja::Limits small;
  small.max_output = 10;
  // The output limit is inclusive: ten bytes pass with a limit of 10, and the eleventh fails.
  EXPECT_TRUE(jinja::render_string("0123456789", {}, small));
  EXPECT_FALSE(jinja::render_string("0123456789A", {}, small));
  // Resetting to the defaults before each part means that only the limit under test can cause the
  // error.
  small = {};
  small.max_depth = 20;
  EXPECT_FALSE(jinja::render_string("{{ " + repeat("(", 30) + "1" + repeat(")", 30) + " }}", {}, small));
  small = {};
  small.max_steps = 100;
  // 50 passes fit into 100 steps and 500 do not; the exact cost of a pass is left open.
  EXPECT_TRUE(jinja::render_string("{% for i in range(50) %}{% endfor %}", {}, small));
  EXPECT_FALSE(jinja::render_string("{% for i in range(500) %}{% endfor %}", {}, small));
}

TEST(JinjaLimits, DeepJsonInputIsAnError) {
  nlohmann::ordered_json deep = 1;
  // Wraps the number 1 in 1,000 arrays. The explicit array() call makes each pass add a level,
  // where plain braces around a single JSON value may just copy it.
  for (int i = 0; i < 1000; ++i) deep = nlohmann::ordered_json::array({deep});
  // The template itself has no nesting, so the depth error can only come from the variable passed
  // in.
  auto out = jinja::render_string("{{ x }}", {{"x", deep}});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().full().find("nesting too deep"), std::string::npos) << out.error().full();
}

}  // namespace
