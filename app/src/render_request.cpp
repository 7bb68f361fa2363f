/*
 * Turns a render request into JSON and back, and a progress fraction into a text line and back.
 * Parsing reads the document first and then checks the fields one by one, so the first missing or
 * mistyped field decides the error. Failures come back as values: the JSON reader's exceptions are
 * caught and become errors, and an unreadable progress line gives nullopt.
 */
#include "render_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace fw::render_subprocess {

namespace {

using base::Error;
using nlohmann::json;

// The pointer leads into `obj` and is valid only as long as that document lives and stays
// unchanged.
base::Result<const json*> field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Error(fmt::format("missing field `{}`", key));
  return &*it;
}

Error wrong_type(const char* key, const char* expected) {
  return Error(fmt::format("invalid type for field `{}`: expected {}", key, expected));
}

base::Result<std::string> string_field(const json& obj, const char* key) {
  const json* v = TRY(field(obj, key));
  if (!v->is_string()) return wrong_type(key, "a string");
  return v->get<std::string>();
}

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string reader_message(const json::exception& e) {
  // This view points into the exception's own text, so the result is copied into a string before
  // it is returned.
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// A fixed set, unlike std::isspace, which depends on the locale and is undefined for negative char
// values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

base::Result<RenderRequest> parse_request(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // Every reader failure, a number beyond the double range included.
    return Error(reader_message(e));
  }
  if (!doc.is_object()) return Error("invalid type: expected a JSON object with the render request");
  RenderRequest r;
  r.model_id = TRY(string_field(doc, "model_id"));
  {
    const json* v = TRY(field(doc, "steps"));
    // The reader stores integers without a minus sign as unsigned, so 4 passes while -1 and 4.0
    // are refused.
    if (!v->is_number_unsigned()) return wrong_type("steps", "an unsigned integer");
    r.steps = v->get<uint64_t>();
  }
  {
    const json* v = TRY(field(doc, "guidance"));
    // Integers count as numbers too: a guidance of 7 is read as 7.0.
    if (!v->is_number()) return wrong_type("guidance", "a number");
    r.guidance = v->get<double>();
  }
  r.prompt = TRY(string_field(doc, "prompt"));
  r.out = TRY(string_field(doc, "out"));
  {
    const json* v = TRY(field(doc, "baselines"));
    if (!v->is_array()) return wrong_type("baselines", "an array of strings");
    // An empty array is valid and leaves the baselines empty; a single element of another type
    // refuses the whole request.
    for (const auto& b : *v) {
      if (!b.is_string()) return wrong_type("baselines", "an array of strings");
      r.baselines.push_back(b.get<std::string>());
    }
  }
  {
    const json* v = TRY(field(doc, "portrait"));
    if (!v->is_boolean()) return wrong_type("portrait", "a boolean");
    r.portrait = v->get<bool>();
  }
  return r;
}

std::string to_json(const RenderRequest& r) {
  // The ordered variant writes keys as they are inserted; plain json would sort them by name.
  nlohmann::ordered_json j;
  j["model_id"] = r.model_id;
  j["steps"] = r.steps;
  j["guidance"] = r.guidance;
  j["prompt"] = r.prompt;
  j["out"] = r.out;
  j["baselines"] = r.baselines;
  j["portrait"] = r.portrait;
  // The indent of -1 puts everything on one line. The replace handler matters because the default
  // one throws on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string progress_line(float fraction) { return fmt::format("PROGRESS {}", fraction); }

std::optional<float> parse_progress_line(std::string_view line) {
  constexpr std::string_view kPrefix = "PROGRESS ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);  // from_chars takes no sign but '-'
  float value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The number must use up the whole rest: "PROGRESS 0.5" gives 0.5, while "PROGRESS 0.5x", a
  // blank rest and a value out of float's range give none.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace fw::render_subprocess
