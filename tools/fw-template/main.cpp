// fw-template TEMPLATE_FILE CONTEXT_JSON_FILE [--kind llama3|mistral]
//
// Renders the Jinja template with the variables of the JSON object (messages,
// add_generation_prompt, bos_token, eos_token and whatever else the template
// reads) and prints the text exactly, with no added newline. A rendering
// error goes to standard error with exit status 1.
//
// With --kind the messages go through the application's ChatTemplate instead:
// a leading "system" message is the system prompt, the rest are the turns,
// and the built-in layout of the kind stands in when the template fails.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/chat_template.h"
#include "jinja/jinja.h"
#include "tool_args.h"

namespace {

constexpr const char* kUsage = "usage: fw-template TEMPLATE_FILE CONTEXT_JSON_FILE [--kind llama3|mistral]\n";

// The whole file; anything but a readable regular file is a bad argument.
std::string read_file(const tool_args::Args& args, const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) args.fail(path + ": " + ec.message());
  if (std::filesystem::is_directory(status)) args.fail(path + " is a directory, not a file");
  if (!std::filesystem::is_regular_file(status)) args.fail(path + " is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) args.fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 1;
}

base::Result<std::string> render_with_kind(const std::string& tpl, const nlohmann::ordered_json& vars,
                                           fw::ChatTemplateKind kind) {
  std::string system;
  std::vector<fw::ChatTurn> turns;
  if (vars.contains("messages")) {
    const auto& messages = vars["messages"];
    if (!messages.is_array()) return base::Error("\"messages\" must be a list");
    for (size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      if (!m.is_object() || !m.contains("role") || !m["role"].is_string() || !m.contains("content") ||
          !m["content"].is_string())
        return base::Error(fmt::format("message {} needs string \"role\" and \"content\"", i));
      std::string role = m["role"];
      std::string content = m["content"];
      if (role == "system" && i == 0) {
        system = content;
      } else if (role == "user" || role == "assistant") {
        turns.push_back({content, fw::role_from_text(role)});
      } else {
        return base::Error(fmt::format("message {}: role \"{}\" is not supported with --kind", i, role));
      }
    }
  }
  return fw::ChatTemplate(tpl, kind).render(system, turns);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::optional<fw::ChatTemplateKind> kind;
  const tool_args::Args args(argc, argv, kUsage);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kind" || a.rfind("--kind=", 0) == 0) {
      const std::string value = a == "--kind" ? args.value(i) : a.substr(7);
      kind = fw::chat_template_kind_from(value);
      if (!kind) args.fail(fmt::format("unknown kind \"{}\" (expected llama3 or mistral)", value));
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) args.fail("expected a template file and a context file");

  const std::string tpl = read_file(args, files[0]);
  // A NUL byte means the file is not a template (and would cut it wherever C strings carry it).
  if (size_t nul = tpl.find('\0'); nul != std::string::npos)
    return fail(fmt::format("{}: the template holds a NUL byte (at byte {}); a template is text", files[0], nul));
  const std::string ctx_text = read_file(args, files[1]);
  nlohmann::ordered_json vars;
  try {
    vars = nlohmann::ordered_json::parse(ctx_text);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("{}: invalid JSON: {}", files[1], e.what()));
  }
  if (!vars.is_object()) return fail(fmt::format("{}: expected a JSON object", files[1]));

  base::Result<std::string> out = std::string();
  if (kind) {
    out = render_with_kind(tpl, vars, *kind);
  } else {
    jinja::Environment env;
    env.add_function("raise_exception", [](const jinja::CallArgs& a) -> base::Result<jinja::Value> {
      return base::Error(a.positional.empty() ? std::string() : jinja::to_str(a.positional[0]));
    });
    auto added = env.add_template("template", tpl);
    out = added ? env.render("template", vars) : base::Result<std::string>(added.error());
  }
  if (!out) return fail(fmt::format("{:#}", out.error()));
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
