#include "core/scene_gen.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/llm.h"
#include "core/log.h"
#include "core/text.h"

namespace fw::scene_gen {

namespace {

constexpr std::u32string_view kPunctuationTail = U",.:;";
constexpr std::u32string_view kQuotes = U"\"'\u201C\u201D";
constexpr std::u32string_view kNameQuotes = U"\"'*\u201C\u201D";
constexpr std::u32string_view kNameTail = U",.!?:;";
// Names of 45 characters or more are cut to 44 and "…".
constexpr std::size_t kNameChars = 45;

std::string_view punctuation_tail(std::string_view s) { return text::trim_end_chars(s, kPunctuationTail); }

std::string_view quote_trim(std::string_view s) { return text::trim_chars(s, kQuotes); }

std::string_view clean_piece(std::string_view s) {
  return text::trim(punctuation_tail(quote_trim(text::trim(s))));
}

std::size_t count_commas(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), ',')); }

// Split around the first ':'; nullopt when there is none.
std::optional<std::pair<std::string_view, std::string_view>> split_label(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, colon), line.substr(colon + 1)};
}

}  // namespace

std::size_t word_limit(ImageArch arch) { return arch == ImageArch::Flux ? 150 : 45; }
std::size_t token_budget(ImageArch arch) { return arch == ImageArch::Flux ? 256 : 77; }

std::string truncate_words(std::string_view text, std::size_t max_words) {
  std::string joined;
  std::size_t taken = 0;
  for (std::string_view w : text::words(text)) {
    if (taken == max_words) break;
    if (taken++ > 0) joined += ' ';
    joined += w;
  }
  return std::string(punctuation_tail(joined));
}

std::string scene_prompt(std::string_view text, ImageArch arch, std::string_view prefix) {
  return fmt::format("{}{}", prefix, truncate_words(text::trim(text), word_limit(arch)));
}

std::string portrait_prompt(std::string_view appearance, ImageArch arch, std::string_view prefix,
                            std::string_view suffix) {
  return fmt::format("{}{}, {}", prefix, truncate_words(text::trim(appearance), word_limit(arch)), suffix);
}

std::string initial_scene_prompt(std::string_view appearance, std::string_view description, ImageArch arch,
                                 std::string_view prefix) {
  const auto clean = [](std::string_view s) { return text::trim(punctuation_tail(text::trim(s))); };
  const std::string_view a = clean(appearance);
  const std::string_view d = clean(description);
  const std::string body = d.empty() ? std::string(a) : fmt::format("{}, {}", a, d);
  return scene_prompt(body, arch, prefix);
}

std::string action_scene_prompt(std::string_view appearance, std::string_view action,
                                std::string_view description, ImageArch arch, std::string_view prefix) {
  const std::string_view a = clean_piece(appearance);
  const std::string_view d = clean_piece(description);
  const std::string_view x = clean_piece(action);

  // A rough token count: a word and each comma is about one token each,
  // plus a margin for the prefix and the joining commas.
  const std::int64_t used = 10 + static_cast<std::int64_t>(text::words(a).size() + count_commas(a) +
                                                           text::words(d).size() + count_commas(d));
  const std::int64_t left = std::max<std::int64_t>(static_cast<std::int64_t>(token_budget(arch)) - used, 0);
  const std::size_t budget = static_cast<std::size_t>(std::max<std::int64_t>(left, 8));

  std::string kept;
  std::size_t total = 0;
  bool any = false;
  for (std::string_view w : text::words(x)) {
    const std::size_t cost = 1 + count_commas(w);
    if (total + cost > budget && any) break;
    if (any) kept += ' ';
    kept += w;
    any = true;
    total += cost;
    if (total >= budget) break;
  }

  std::string body;
  for (std::string_view part : {punctuation_tail(kept), a, d}) {
    if (part.empty()) continue;
    if (!body.empty()) body += ", ";
    body += part;
  }
  return fmt::format("{}{}", prefix, body);
}

std::string extract_actions(std::string_view reply) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = reply.find('*', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = reply.find('*', open + 1);
    if (close == std::string_view::npos) break;  // an unclosed span is not an action
    std::string_view inner = reply.substr(open + 1, close - open - 1);
    inner = text::trim(text::trim_chars(text::trim(inner), U"*"));
    if (!inner.empty()) {
      if (!out.empty()) out += ", ";
      out += inner;
    }
    pos = close + 1;
  }
  return out;
}

std::string strip_actions(std::string_view reply) {
  std::string spoken;
  std::size_t pos = 0;
  while (pos < reply.size()) {
    const std::size_t open = reply.find('*', pos);
    if (open == std::string_view::npos) {
      spoken += reply.substr(pos);
      break;
    }
    const std::size_t close = reply.find('*', open + 1);
    if (close == std::string_view::npos) {
      spoken += reply.substr(pos);  // keeps the lone '*' and what follows
      break;
    }
    spoken += reply.substr(pos, open - pos);
    pos = close + 1;
  }

  std::string out;
  bool first = true;
  for (std::string_view line : text::lines(spoken)) {
    if (!first) out += '\n';
    first = false;
    out += text::join_words(line);
  }
  return std::string(text::trim(out));
}

std::vector<ActionSegment> action_segments(std::string_view text) {
  std::vector<ActionSegment> out;
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t star = text.find('*', start);
    const std::string_view piece = text.substr(start, star == std::string_view::npos ? text.npos : star - start);
    if (!piece.empty()) out.push_back({std::string(piece), index % 2 == 1});
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return out;
}

std::optional<std::string> clean_tag_line(std::string_view answer) {
  for (std::string_view raw : text::lines(answer)) {
    std::string_view line = text::trim(raw);
    if (line.empty()) continue;
    // A label of one or two words before ':' goes; a longer one is part of the text.
    if (auto parts = split_label(line); parts && text::words(parts->first).size() < 3) {
      line = text::trim(parts->second);
    }
    line = text::trim(quote_trim(line));
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

std::string clean_scene_name(std::string_view answer) {
  std::string_view line;
  for (std::string_view raw : text::lines(answer)) {
    line = text::trim(raw);
    if (!line.empty()) break;
  }
  if (line.empty()) return {};
  if (auto parts = split_label(line); parts && text::words(parts->first).size() == 1) {
    const std::string_view value = text::trim(parts->second);
    if (!value.empty()) line = value;
  }
  line = text::trim_chars(line, kNameQuotes);
  line = text::trim(text::trim_end_chars(line, kNameTail));
  return text::ellipsize(text::join_words(line), kNameChars);
}

async::Task<std::optional<std::string>> tag_action(std::shared_ptr<Llm> llm, std::string action_tagger,
                                                   std::string user_text, std::string reply) {
  std::string message = fmt::format("User said: {}\nCharacter replied: {}", text::trim(user_text), text::trim(reply));
  auto answer = co_await llm->complete_discardable(std::move(action_tagger), std::move(message));
  if (!answer) {
    log::core().debug("action tagger failed: {:#}", answer.error());
    co_return std::optional<std::string>();
  }
  if (!*answer) co_return std::optional<std::string>();  // superseded
  co_return clean_tag_line(**answer);
}

std::string scene_name(std::string_view setting, std::size_t number) {
  if (text::trim(setting).empty()) return fmt::format("Scene {}", number);
  return text::ellipsize(text::join_words(setting), kNameChars);
}

}  // namespace fw::scene_gen
