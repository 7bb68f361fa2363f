// Parity with Python's Jinja2: real chat templates and feature snippets,
// rendered by the reference (tools/jinja-golden) and compared byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "jinja/jinja.h"

namespace {

using json = nlohmann::ordered_json;

// Replays every case recorded in golden.json through jinja::Environment and compares the outcome
// with the recorded one. Both tests take the same path: make_env builds an environment,
// add_template compiles the source, render gives text or an error, and check turns the pair into
// an empty string or a description of the mismatch. Mismatches are added as failures while the
// loop goes on, so one run shows them all.
std::string data_path(const std::string& rel) { return std::string(TEST_SOURCE_DIR) + "/libs/jinja/tests/data/" + rel; }

// Binary mode keeps line endings as stored, which a byte comparison needs. A file that cannot be
// opened yields an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const json& golden() {
  static const json g = json::parse(read_file(data_path("golden.json")));
  return g;
}

jinja::Environment make_env() {
  jinja::Environment env;
  // Returning an error value is what ends the rendering; the message is the first argument as
  // text, or empty without one.
  env.add_function("raise_exception", [](const jinja::CallArgs& a) -> base::Result<jinja::Value> {
    return base::Error(a.positional.empty() ? std::string() : jinja::to_str(a.positional[0]));
  });
  return env;
}

// Compares one rendering with the reference's outcome; returns a description of a mismatch.
std::string check(const json& expected, const base::Result<std::string>& got) {
  if (expected.contains("output")) {
    if (!got) return "expected output, got error: " + got.error().full();
    if (*got != expected["output"].get<std::string>())
      return "output differs\n--- expected ---\n" + expected["output"].get<std::string>() + "\n--- got ---\n" + *got;
    return "";
  }
  if (got) return "expected error (" + expected["error"].get<std::string>() + "), got output:\n" + *got;
  // Only messages the template raised itself must match exactly; for other failures, failing at
  // all is enough.
  if (expected["raised"].get<bool>() && got.error().full() != expected["error"].get<std::string>())
    return "raise_exception message differs: " + got.error().full();
  return "";
}

TEST(JinjaGolden, RealChatTemplatesMatchTheReference) {
  const json& g = golden();
  ASSERT_GE(g["chat"].size(), 200u);
  // Keyed by template name, so a template is compiled once and reused for its other conversations.
  std::map<std::string, jinja::Environment> envs;
  int failures = 0;
  for (const auto& c : g["chat"]) {
    std::string name = c["template"];
    if (!envs.count(name)) {
      auto env = make_env();
      auto added = env.add_template("chat", read_file(data_path("chat_templates/" + name + ".jinja")));
      ASSERT_TRUE(added) << name << ": " << added.error().full();
      envs.emplace(name, std::move(env));
    }
    const json& conv = g["conversations"][c["conversation"].get<std::string>()];
    // A conversation is either a bare message list, wrapped here, or already an object of
    // variables. The copy keeps the shared golden data unchanged.
    json vars = conv.is_array() ? json{{"messages", conv}} : conv;
    vars["add_generation_prompt"] = c["add_generation_prompt"];
    vars["bos_token"] = c["bos_token"];
    vars["eos_token"] = c["eos_token"];
    std::string problem = check(c, envs.at(name).render("chat", vars));
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << name << " / " << c["conversation"].get<std::string>()
                    << (c["add_generation_prompt"].get<bool>() ? "" : " (no generation prompt)") << ": " << problem;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(JinjaGolden, SnippetsMatchTheReference) {
  int failures = 0;
  for (const auto& c : golden()["snippets"]) {
    auto env = make_env();
    std::string src = c["template"];
    auto added = env.add_template("t", src);
    // A compile error counts as the outcome too, so snippets with invalid syntax also go through
    // check.
    base::Result<std::string> got = added ? env.render("t", c["vars"]) : base::Result<std::string>(added.error());
    std::string problem = check(c, got);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "template: " << src << "\n" << problem;
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
