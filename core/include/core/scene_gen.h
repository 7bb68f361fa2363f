// Scene prompt craft: turns the chat model's prose into image prompts, scene
// names and the spoken part of a reply. Pure text functions, except
// tag_action, which asks the chat model.
//
// White space is Unicode white space; "characters" are Unicode scalar values.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "core/model_enums.h"

namespace fw {
class Llm;
}

namespace fw::scene_gen {

// Word limit of a prompt's main text and token budget of the text encoder.
std::size_t word_limit(ImageArch arch);    // Flux 150, Sdxl 45
std::size_t token_budget(ImageArch arch);  // Flux 256, Sdxl 77

// The first max_words words joined by single spaces, without trailing ",.:;".
std::string truncate_words(std::string_view text, std::size_t max_words);

// prefix directly followed by the text cut to the arch's word limit.
std::string scene_prompt(std::string_view text, ImageArch arch, std::string_view prefix);

// "{prefix}{appearance cut to the word limit}, {suffix}"; the ", " is always there.
std::string portrait_prompt(std::string_view appearance, ImageArch arch, std::string_view prefix,
                            std::string_view suffix);

// Opening backdrop: "{appearance}, {description}" (or the appearance alone).
std::string initial_scene_prompt(std::string_view appearance, std::string_view description, ImageArch arch,
                                 std::string_view prefix);

// Turn backdrop: the action cut to what the encoder has left after the
// appearance and the description, which are never cut.
std::string action_scene_prompt(std::string_view appearance, std::string_view action,
                                std::string_view description, ImageArch arch, std::string_view prefix);

// The texts between pairs of asterisks joined by ", " (empty when none).
std::string extract_actions(std::string_view reply);

// The reply without its *action* spans, white space tidied line by line.
std::string strip_actions(std::string_view reply);

struct ActionSegment {
  std::string text;
  bool is_action = false;
  bool operator==(const ActionSegment&) const = default;
};
// The non-empty pieces between asterisks; odd pieces are actions.
std::vector<ActionSegment> action_segments(std::string_view text);

// The first usable line of a short model answer, without a short label and quotes.
std::optional<std::string> clean_tag_line(std::string_view answer);

// A scene name out of the namer's answer; empty when nothing usable.
std::string clean_scene_name(std::string_view answer);

// What a turn changed, in one line: asks the model (system prompt
// `action_tagger`, user message "User said: {}\nCharacter replied: {}") as
// housekeeping work that a newer request supersedes. Nothing when it was
// superseded, failed or gave no usable line; never an error.
async::Task<std::optional<std::string>> tag_action(std::shared_ptr<Llm> llm, std::string action_tagger,
                                                   std::string user_text, std::string reply);

// The fallback name of a new scene: "Scene {number}" for an empty setting,
// else the setting's words, cut to 44 characters and "…" at 45 or more.
// The backend's scene_name forwards here.
std::string scene_name(std::string_view setting, std::size_t number);

}  // namespace fw::scene_gen
